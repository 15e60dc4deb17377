// etp field encoders, decoders and peeking: tag, u32 length, value.
#include "foundation/qivra_build.h"
#include <atomic>
#include <cstdio>
#include <cstring>

#include "protocol/zvp/etp.h"
#include "protocol/zvp/etp_cursor.h"

using namespace etp_cursor;

namespace {
// Hook that replaces the default wrong-tag line when set; it is atomic so one thread can install
// it while decoders on other threads load it.
std::atomic<etp_wrong_tag_reporter_t> wrong_tag_reporter{nullptr};
} // namespace

// Passing null restores the printed line, because report_wrong_tag falls back to printf whenever
// the loaded hook is null.
void etp_set_wrong_tag_reporter(etp_wrong_tag_reporter_t reporter) { wrong_tag_reporter.store(reporter); }

void etp_cursor::report_wrong_tag(uint8_t expected, uint8_t got) {
    if (const etp_wrong_tag_reporter_t reporter = wrong_tag_reporter.load()) {
        reporter(expected, got);
        return;
    }
    std::printf("E: Expected field type %d, but got %d\n", expected, got);
}

namespace {

// Vector lengths are u32 on the wire: refuse counts whose byte length does not fit.
bool length_fits(uint64_t bytes) { return bytes <= 0xFFFFFFFFull; }

// The length word counts the 4-byte element count plus each element's width: three s32 values give
// 4 + 3*4 = 16, or 21 bytes in all with the tag and length. The product is formed in 64 bits so a
// large count cannot wrap past the fits check. A failure after the head leaves the bytes already
// written.
template <typename T, typename Put>
int encode_vector(sbuff_t *sb, uint8_t tag, const T *values, uint32_t count, uint32_t width, Put put) {
    if (!values && count) return -1;
    uint64_t length = 4 + static_cast<uint64_t>(count) * width;
    if (!length_fits(length)) return -1;
    if (put_head(sb, tag, static_cast<uint32_t>(length)) || put_be(sb, count)) return -1;
    for (uint32_t i = 0; i < count; ++i)
        if (put(sb, values[i])) return -1;
    return 0;
}

// At most max elements are stored and the rest are read into a throwaway, so on success the cursor
// ends after the field: n = 5 with max = 3 gives *count = 3 and two values skipped. The head's
// length is not consulted; the element count alone drives the reads. A failure after the head
// leaves the cursor moved.
template <typename T, typename Get>
int decode_vector(sbuff_t *sb, uint8_t tag, T *out, uint32_t *count, uint32_t max, Get get) {
    uint32_t length, n;
    if (!count || get_head(sb, tag, &length) || get_be(sb, &n)) return -1;
    uint32_t keep = n < max ? n : max;
    if (keep && !out) return -1;
    *count = keep;
    for (uint32_t i = 0; i < keep; ++i)
        if (get(sb, &out[i])) return -1;
    T discard;
    for (uint32_t i = keep; i < n; ++i)
        if (get(sb, &discard)) return -1;
    return 0;
}

// A string is u32 n and n bytes; the bytes move one place back over the n word's last byte so
// a NUL fits behind them without copying them out of the buffer.
int take_string(sbuff_t *sb, const char **text) {
    uint32_t n;
    // The byte count comes from the string's own word, not the head's length; the check keeps the
    // move within the readable bytes.
    if (get_be(sb, &n) || sb->available < n) return -1;
    char *start = reinterpret_cast<char *>(sb->data + sb->read_pos - 1);
    // The buffer is rewritten in place: for "ab" the bytes shift onto the last length byte and the
    // NUL lands where 'b' was. Re-reading the same bytes would therefore not give the same field,
    // and the pointer lives only as long as the buffer.
    std::memmove(start, start + 1, n);
    start[n] = '\0';
    sb->read_pos += n;
    sb->available -= n;
    *text = start;
    return 0;
}

}  // namespace

extern "C" {

int field_encode_s32(sbuff_t *sb, int32_t v) { return encode_s32(sb, v); }
int field_encode_u32(sbuff_t *sb, uint32_t v) { return encode_u32(sb, v); }
int field_encode_s64(sbuff_t *sb, int64_t v) { return encode_s64(sb, v); }
int field_encode_u64(sbuff_t *sb, uint64_t v) { return encode_u64(sb, v); }
int field_encode_prolog(sbuff_t *sb, uint32_t w) { return encode_prolog(sb, w); }
int field_encode_fixed16x16(sbuff_t *sb, float v) { return encode_fixed16x16(sb, v); }
int field_encode_fixed22x42(sbuff_t *sb, double v) { return encode_fixed22x42(sb, v); }

int field_encode_string(sbuff_t *sb, const char *text) {
    if (!text) return -1;
    size_t n = std::strlen(text);
    // The length is the 4-byte count word plus the characters, so "abc" gives 7. No terminator is
    // written; the decoder adds one in place.
    if (!length_fits(static_cast<uint64_t>(n) + 4)) return -1;
    uint32_t n32 = static_cast<uint32_t>(n);
    return put_head(sb, ETP_TAG_STRING, n32 + 4) || put_be(sb, n32) ||
                   sbuff_write_data(sb, text, n32)
               ? -1
               : 0;
}

// A null pointer with a non-zero length would announce bytes that never follow; refused.
int field_encode_blob(sbuff_t *sb, const void *bytes, uint32_t n) {
    // A blob has the same shape as a string: length n + 4, then n, then the raw bytes.
    if ((!bytes && n) || !length_fits(static_cast<uint64_t>(n) + 4)) return -1;
    return put_head(sb, ETP_TAG_BLOB, n + 4) || put_be(sb, n) || sbuff_write_data(sb, bytes, n)
               ? -1
               : 0;
}

int field_encode_s32_vector(sbuff_t *sb, const int32_t *v, uint32_t count) {
    return encode_vector(sb, ETP_TAG_S32_VECTOR, v, count, 4, write_s32);
}
int field_encode_u32_vector(sbuff_t *sb, const uint32_t *v, uint32_t count) {
    return encode_vector(sb, ETP_TAG_U32_VECTOR, v, count, 4, put_be<uint32_t>);
}
int field_encode_fixed16x16_vector(sbuff_t *sb, const float *v, uint32_t count) {
    return encode_vector(sb, ETP_TAG_FIXED16X16_VECTOR, v, count, 4, write_fixed16x16);
}
int field_encode_fixed22x42_vector(sbuff_t *sb, const double *v, uint32_t count) {
    return encode_vector(sb, ETP_TAG_FIXED22X42_VECTOR, v, count, 8, write_fixed22x42);
}

int field_encode_string_vector(sbuff_t *sb, const char *const *texts, uint32_t count) {
    if (!texts && count) return -1;
    // Every element is checked and measured before anything is written, so a null entry fails with
    // the buffer untouched; {"a", "bc"} gives 4 + 5 + 6 = 15.
    uint64_t length = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (!texts[i]) return -1;
        length += 4 + static_cast<uint64_t>(std::strlen(texts[i]));
    }
    if (!length_fits(length)) return -1;
    if (put_head(sb, ETP_TAG_STRING_VECTOR, static_cast<uint32_t>(length)) || put_be(sb, count))
        return -1;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = static_cast<uint32_t>(std::strlen(texts[i]));
        if (put_be(sb, n) || sbuff_write_data(sb, texts[i], n)) return -1;
    }
    return 0;
}

// The fixed-width decoders share the inline path of etp_cursor; a wrong tag consumes the tag byte
// and fails.
int field_decode_s32(sbuff_t *sb, int32_t *out) { return decode_s32(sb, out); }
int field_decode_u32(sbuff_t *sb, uint32_t *out) { return decode_u32(sb, out); }
int field_decode_s64(sbuff_t *sb, int64_t *out) { return decode_s64(sb, out); }
int field_decode_u64(sbuff_t *sb, uint64_t *out) { return decode_u64(sb, out); }
int field_decode_fixed16x16(sbuff_t *sb, float *out) { return decode_fixed16x16(sb, out); }
int field_decode_fixed22x42(sbuff_t *sb, double *out) { return decode_fixed22x42(sb, out); }
int field_decode_prolog(sbuff_t *sb, uint32_t *word) { return decode_prolog(sb, word); }

int field_decode_string(sbuff_t *sb, const char **text) {
    uint32_t length;
    if (!text || get_head(sb, ETP_TAG_STRING, &length)) return -1;
    return take_string(sb, text);
}

// The returned pointer refers into the cursor's buffer with no copy and no terminator, and stays
// valid only while that buffer does.
int field_decode_blob(sbuff_t *sb, const void **bytes, uint32_t *n) {
    uint32_t length, size;
    if (!bytes || !n || get_head(sb, ETP_TAG_BLOB, &length) || get_be(sb, &size) ||
        sb->available < size)
        return -1;
    *bytes = sb->data + sb->read_pos;
    *n = size;
    sb->read_pos += size;
    sb->available -= size;
    return 0;
}

int field_decode_s32_vector(sbuff_t *sb, int32_t *out, uint32_t *count, uint32_t max) {
    return decode_vector(sb, ETP_TAG_S32_VECTOR, out, count, max, read_s32);
}
int field_decode_u32_vector(sbuff_t *sb, uint32_t *out, uint32_t *count, uint32_t max) {
    return decode_vector(sb, ETP_TAG_U32_VECTOR, out, count, max, get_be<uint32_t>);
}
int field_decode_fixed16x16_vector(sbuff_t *sb, float *out, uint32_t *count, uint32_t max) {
    return decode_vector(sb, ETP_TAG_FIXED16X16_VECTOR, out, count, max, read_fixed16x16);
}
int field_decode_fixed22x42_vector(sbuff_t *sb, double *out, uint32_t *count, uint32_t max) {
    return decode_vector(sb, ETP_TAG_FIXED22X42_VECTOR, out, count, max, read_fixed22x42);
}

// Unlike the numeric vectors, this does not truncate. *count is set to n before the limit check,
// so n = 4 with max = 2 fails and reports 4 as the room needed. Each string is terminated in place
// by take_string.
int field_decode_string_vector(sbuff_t *sb, const char **out, uint32_t *count, uint32_t max) {
    uint32_t length, n;
    if (!count || get_head(sb, ETP_TAG_STRING_VECTOR, &length) || get_be(sb, &n)) return -1;
    *count = n;
    if (n > max || (n && !out)) return -1;
    for (uint32_t i = 0; i < n; ++i)
        if (take_string(sb, &out[i])) return -1;
    return 0;
}

int field_peek_next(const sbuff_t *sb, etp_field_info_t *info) {
    // More than 8 bytes means the tag, the length and a prolog word are all present, so the
    // unchecked reads below cannot fail. They run on a copy, which leaves the caller's cursor
    // where it was.
    if (!sb || !info || sb->available <= 8) return -1;
    sbuff_t copy = *sb;
    uint8_t tag;
    uint32_t length, word = 0;
    get_be(&copy, &tag);
    get_be(&copy, &length);
    if (tag == ETP_TAG_PROLOG) get_be(&copy, &word);
    info->tag = tag;
    // The low 16 bits give the node type and bits 16 to 27 the child count: 0x00030007 gives type
    // 7 with 3 children. Any tag other than prolog reports both as zero.
    info->node_type = static_cast<uint16_t>(word & 0xFFFFu);
    info->child_count = static_cast<uint16_t>((word >> 16) & 0x0FFFu);
    return 0;
}

}  // extern "C"
