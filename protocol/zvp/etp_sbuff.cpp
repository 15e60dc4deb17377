// The etp byte cursor: big-endian fixed-width values and fixed-point conversions (their inline
// forms are in etp_cursor.h).
#include "foundation/qivra_build.h"
#include <cstring>

#include "protocol/zvp/etp.h"
#include "protocol/zvp/etp_cursor.h"


extern "C" {

int sbuff_init_wr(sbuff_t *sb, void *data, uint32_t size) { return etp_cursor::init_wr(sb, data, size); }
int sbuff_init_rd(sbuff_t *sb, void *data, uint32_t size) { return etp_cursor::init_rd(sb, data, size); }
int sbuff_write_data(sbuff_t *sb, const void *bytes, uint32_t n) { return etp_cursor::write_data(sb, bytes, n); }

// Copies at most n bytes, clamped to what remains: with 3 bytes available and n = 10, take is 3
// and out_n reports 3. It always returns 0, so a short read shows only through out_n. A null sb
// reports 0 bytes, and a null out still advances the cursor, which discards the bytes.
int sbuff_read_data(sbuff_t *sb, void *out, uint32_t *out_n, uint32_t n) {
    uint32_t take = (sb && sb->available < n) ? sb->available : n;
    if (!sb) take = 0;
    if (take && out) std::memcpy(out, sb->data + sb->read_pos, take);
    if (sb) {
        sb->read_pos += take;
        sb->available -= take;
    }
    if (out_n) *out_n = take;
    return 0;
}

using namespace etp_cursor;

// put_be picks its width from the argument's type, so the u8, u32 and u64 writers differ only in
// the overload chosen. The get_be readers below mirror this.
int sbuff_write_u8(sbuff_t *sb, uint8_t v) { return put_be(sb, v); }
int sbuff_write_u32(sbuff_t *sb, uint32_t v) { return put_be(sb, v); }
int sbuff_write_s32(sbuff_t *sb, int32_t v) { return write_s32(sb, v); }
int sbuff_write_u64(sbuff_t *sb, uint64_t v) { return put_be(sb, v); }
int sbuff_write_s64(sbuff_t *sb, int64_t v) { return write_s64(sb, v); }
int sbuff_read_u8(sbuff_t *sb, uint8_t *out) { return get_be(sb, out); }
int sbuff_read_u32(sbuff_t *sb, uint32_t *out) { return get_be(sb, out); }
int sbuff_read_s32(sbuff_t *sb, int32_t *out) { return read_s32(sb, out); }
int sbuff_read_u64(sbuff_t *sb, uint64_t *out) { return get_be(sb, out); }
int sbuff_read_s64(sbuff_t *sb, int64_t *out) { return read_s64(sb, out); }
int sbuff_write_fixed16x16(sbuff_t *sb, float v) { return write_fixed16x16(sb, v); }
int sbuff_read_fixed16x16(sbuff_t *sb, float *out) { return read_fixed16x16(sb, out); }
int sbuff_write_fixed22x42(sbuff_t *sb, double v) { return write_fixed22x42(sb, v); }
int sbuff_read_fixed22x42(sbuff_t *sb, double *out) { return read_fixed22x42(sb, out); }

}  // extern "C"
