// The etp byte cursor: big-endian fixed-width values and fixed-point conversions.
#include <cmath>
#include <cstring>
#include <limits>

#include "protocol/zvp/etp.h"

namespace {

int write_be(sbuff_t *sb, uint64_t v, uint32_t width) {
    if (!sb || sb->space < width) return -1;
    for (uint32_t i = 0; i < width; ++i)
        sb->data[sb->write_pos + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    sb->write_pos += width;
    sb->space -= width;
    sb->available += width;
    return 0;
}

int read_be(sbuff_t *sb, uint64_t *v, uint32_t width) {
    if (!sb || !v || sb->available < width) return -1;
    uint64_t r = 0;
    for (uint32_t i = 0; i < width; ++i) r = (r << 8) | sb->data[sb->read_pos + i];
    sb->read_pos += width;
    sb->available -= width;
    *v = r;
    return 0;
}

// Truncates toward zero and saturates: a caller's out-of-range or NaN value must not be
// undefined behaviour on the way to the wire.
template <typename Int>
Int to_fixed(double scaled) {
    if (std::isnan(scaled)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    if (scaled <= lo) return std::numeric_limits<Int>::min();
    if (scaled >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int>(scaled);
}

}  // namespace

extern "C" {

int sbuff_init_wr(sbuff_t *sb, void *data, uint32_t size) {
    if (!sb || (!data && size)) return -1;
    *sb = sbuff_t{size, size, 0, 0, 0, static_cast<uint8_t *>(data)};
    return 0;
}

int sbuff_init_rd(sbuff_t *sb, void *data, uint32_t size) {
    if (!sb || (!data && size)) return -1;
    *sb = sbuff_t{size, 0, size, size, 0, static_cast<uint8_t *>(data)};
    return 0;
}

int sbuff_write_data(sbuff_t *sb, const void *bytes, uint32_t n) {
    if (!sb || sb->space < n || (!bytes && n)) return -1;
    if (n) std::memcpy(sb->data + sb->write_pos, bytes, n);
    sb->write_pos += n;
    sb->space -= n;
    sb->available += n;
    return 0;
}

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

int sbuff_write_u8(sbuff_t *sb, uint8_t v) { return write_be(sb, v, 1); }
int sbuff_write_u32(sbuff_t *sb, uint32_t v) { return write_be(sb, v, 4); }
int sbuff_write_s32(sbuff_t *sb, int32_t v) { return write_be(sb, static_cast<uint32_t>(v), 4); }
int sbuff_write_u64(sbuff_t *sb, uint64_t v) { return write_be(sb, v, 8); }
int sbuff_write_s64(sbuff_t *sb, int64_t v) { return write_be(sb, static_cast<uint64_t>(v), 8); }

int sbuff_read_u8(sbuff_t *sb, uint8_t *out) {
    uint64_t v;
    if (!out || read_be(sb, &v, 1)) return -1;
    *out = static_cast<uint8_t>(v);
    return 0;
}
int sbuff_read_u32(sbuff_t *sb, uint32_t *out) {
    uint64_t v;
    if (!out || read_be(sb, &v, 4)) return -1;
    *out = static_cast<uint32_t>(v);
    return 0;
}
int sbuff_read_s32(sbuff_t *sb, int32_t *out) {
    uint64_t v;
    if (!out || read_be(sb, &v, 4)) return -1;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return 0;
}
int sbuff_read_u64(sbuff_t *sb, uint64_t *out) {
    uint64_t v;
    if (!out || read_be(sb, &v, 8)) return -1;
    *out = v;
    return 0;
}
int sbuff_read_s64(sbuff_t *sb, int64_t *out) {
    uint64_t v;
    if (!out || read_be(sb, &v, 8)) return -1;
    *out = static_cast<int64_t>(v);
    return 0;
}

int sbuff_write_fixed16x16(sbuff_t *sb, float v) {
    return sbuff_write_s32(sb, to_fixed<int32_t>(static_cast<double>(v) * 65536.0));
}
int sbuff_read_fixed16x16(sbuff_t *sb, float *out) {
    int32_t v;
    if (!out || sbuff_read_s32(sb, &v)) return -1;
    *out = static_cast<float>(v) * (1.0f / 65536.0f);
    return 0;
}
int sbuff_write_fixed22x42(sbuff_t *sb, double v) {
    return sbuff_write_s64(sb, to_fixed<int64_t>(v * 4398046511104.0));
}
int sbuff_read_fixed22x42(sbuff_t *sb, double *out) {
    int64_t v;
    if (!out || sbuff_read_s64(sb, &v)) return -1;
    *out = static_cast<double>(v) * (1.0 / 4398046511104.0);
    return 0;
}

}  // extern "C"
