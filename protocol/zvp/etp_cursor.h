// Inline forms of the etp cursor (set-up, block copies, fixed-width reads and writes) and of the fixed-width field
// decoders and encoders (C++ only, internal to the codec). Each value is one load or store of
// its bytes and a byte swap: the row parser reads a handful per column, and a call per byte
// through the exported functions was most of its time. The exported sbuff_* and field_*
// functions are these, so both keep one behaviour.
#ifndef QIVRA_PROTOCOL_ZVP_ETP_CURSOR_H
#define QIVRA_PROTOCOL_ZVP_ETP_CURSOR_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "protocol/zvp/etp.h"

namespace etp_cursor {

inline uint8_t swap(uint8_t v) { return v; }
inline uint32_t swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap(uint64_t v) { return __builtin_bswap64(v); }

inline int init_wr(sbuff_t *sb, void *data, uint32_t size) {
    if (!sb || (!data && size)) return -1;
    *sb = sbuff_t{size, size, 0, 0, 0, static_cast<uint8_t *>(data)};
    return 0;
}

inline int init_rd(sbuff_t *sb, void *data, uint32_t size) {
    if (!sb || (!data && size)) return -1;
    *sb = sbuff_t{size, 0, size, size, 0, static_cast<uint8_t *>(data)};
    return 0;
}

inline int write_data(sbuff_t *sb, const void *bytes, uint32_t n) {
    if (!sb || sb->space < n || (!bytes && n)) return -1;
    if (n) std::memcpy(sb->data + sb->write_pos, bytes, n);
    sb->write_pos += n;
    sb->space -= n;
    sb->available += n;
    return 0;
}

// Big-endian read of one unsigned value; fails without moving the cursor.
template <typename U> inline int get_be(sbuff_t *sb, U *out) {
    if (!sb || !out || sb->available < sizeof(U)) return -1;
    U raw;
    std::memcpy(&raw, sb->data + sb->read_pos, sizeof raw);
    sb->read_pos += sizeof(U);
    sb->available -= static_cast<uint32_t>(sizeof(U));
    *out = swap(raw);
    return 0;
}

template <typename U> inline int put_be(sbuff_t *sb, U v) {
    if (!sb || sb->space < sizeof(U)) return -1;
    const U raw = swap(v);
    std::memcpy(sb->data + sb->write_pos, &raw, sizeof raw);
    sb->write_pos += sizeof(U);
    sb->space -= static_cast<uint32_t>(sizeof(U));
    sb->available += static_cast<uint32_t>(sizeof(U));
    return 0;
}

inline int read_s32(sbuff_t *sb, int32_t *out) {
    uint32_t v;
    if (!out || get_be(sb, &v)) return -1;
    *out = static_cast<int32_t>(v);
    return 0;
}
inline int read_s64(sbuff_t *sb, int64_t *out) {
    uint64_t v;
    if (!out || get_be(sb, &v)) return -1;
    *out = static_cast<int64_t>(v);
    return 0;
}
inline int write_s32(sbuff_t *sb, int32_t v) { return put_be(sb, static_cast<uint32_t>(v)); }
inline int write_s64(sbuff_t *sb, int64_t v) { return put_be(sb, static_cast<uint64_t>(v)); }

// Truncates toward zero and saturates: a caller's out-of-range or NaN value must not be
// undefined behaviour on the way to the wire.
template <typename Int> inline Int to_fixed(double scaled) {
    if (std::isnan(scaled)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    if (scaled <= lo) return std::numeric_limits<Int>::min();
    if (scaled >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int>(scaled);
}

// The wire's fixed-point values as the host's: every reader of them converts through these.
inline float from_fixed16x16(int32_t v) { return static_cast<float>(v) * (1.0f / 65536.0f); }
inline double from_fixed22x42(int64_t v) { return static_cast<double>(v) * (1.0 / 4398046511104.0); }

inline int write_fixed16x16(sbuff_t *sb, float v) {
    return write_s32(sb, to_fixed<int32_t>(static_cast<double>(v) * 65536.0));
}
inline int read_fixed16x16(sbuff_t *sb, float *out) {
    int32_t v;
    if (!out || read_s32(sb, &v)) return -1;
    *out = from_fixed16x16(v);
    return 0;
}
inline int write_fixed22x42(sbuff_t *sb, double v) { return write_s64(sb, to_fixed<int64_t>(v * 4398046511104.0)); }
inline int read_fixed22x42(sbuff_t *sb, double *out) {
    int64_t v;
    if (!out || read_s64(sb, &v)) return -1;
    *out = from_fixed22x42(v);
    return 0;
}

// Prints the decoders' wrong-tag line; kept out of line, it is the rare path.
void report_wrong_tag(uint8_t expected, uint8_t got);

// Tag and length; a failed part leaves what fit in the buffer (the caller drops the message).
inline int put_head(sbuff_t *sb, uint8_t tag, uint32_t length) {
    return (put_be(sb, tag) || put_be(sb, length)) ? -1 : 0;
}

// Reads the tag (consumed even when wrong) and the length word.
inline int get_head(sbuff_t *sb, uint8_t expected, uint32_t *length) {
    uint8_t tag;
    if (get_be(sb, &tag)) return -1;
    if (tag != expected) {
        report_wrong_tag(expected, tag);
        return -1;
    }
    return get_be(sb, length);
}

inline int get_fixed_head(sbuff_t *sb, uint8_t expected, uint32_t width) {
    uint32_t length;
    if (get_head(sb, expected, &length)) return -1;
    return length == width ? 0 : -1;
}

// One fixed-width field: head, then the value through `get` or `put`.
template <typename T, typename Get> inline int decode_fixed(sbuff_t *sb, uint8_t tag, uint32_t width, T *out, Get get) {
    return get_fixed_head(sb, tag, width) || get(sb, out) ? -1 : 0;
}
template <typename T, typename Put> inline int encode_fixed(sbuff_t *sb, uint8_t tag, uint32_t width, T v, Put put) {
    return put_head(sb, tag, width) || put(sb, v) ? -1 : 0;
}

inline int decode_s32(sbuff_t *sb, int32_t *out) { return decode_fixed(sb, ETP_TAG_S32, 4, out, read_s32); }
inline int decode_u32(sbuff_t *sb, uint32_t *out) { return decode_fixed(sb, ETP_TAG_U32, 4, out, get_be<uint32_t>); }
inline int decode_s64(sbuff_t *sb, int64_t *out) { return decode_fixed(sb, ETP_TAG_S64, 8, out, read_s64); }
inline int decode_u64(sbuff_t *sb, uint64_t *out) { return decode_fixed(sb, ETP_TAG_U64, 8, out, get_be<uint64_t>); }
inline int decode_prolog(sbuff_t *sb, uint32_t *out) { return decode_fixed(sb, ETP_TAG_PROLOG, 4, out, get_be<uint32_t>); }
inline int decode_fixed16x16(sbuff_t *sb, float *out) {
    return decode_fixed(sb, ETP_TAG_FIXED16X16, 4, out, read_fixed16x16);
}
inline int decode_fixed22x42(sbuff_t *sb, double *out) {
    return decode_fixed(sb, ETP_TAG_FIXED22X42, 8, out, read_fixed22x42);
}

inline int encode_s32(sbuff_t *sb, int32_t v) { return encode_fixed(sb, ETP_TAG_S32, 4, v, write_s32); }
inline int encode_u32(sbuff_t *sb, uint32_t v) { return encode_fixed(sb, ETP_TAG_U32, 4, v, put_be<uint32_t>); }
inline int encode_s64(sbuff_t *sb, int64_t v) { return encode_fixed(sb, ETP_TAG_S64, 8, v, write_s64); }
inline int encode_u64(sbuff_t *sb, uint64_t v) { return encode_fixed(sb, ETP_TAG_U64, 8, v, put_be<uint64_t>); }
inline int encode_prolog(sbuff_t *sb, uint32_t v) { return encode_fixed(sb, ETP_TAG_PROLOG, 4, v, put_be<uint32_t>); }
inline int encode_fixed16x16(sbuff_t *sb, float v) {
    return encode_fixed(sb, ETP_TAG_FIXED16X16, 4, v, write_fixed16x16);
}
inline int encode_fixed22x42(sbuff_t *sb, double v) {
    return encode_fixed(sb, ETP_TAG_FIXED22X42, 8, v, write_fixed22x42);
}

}  // namespace etp_cursor

#endif
