// Byte strings for wire tests: words in either byte order, texts, joins.
#ifndef QIVRA_TESTS_SUPPORT_COMMON_BYTES_H
#define QIVRA_TESTS_SUPPORT_COMMON_BYTES_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qivra_test {

using bytes = std::vector<uint8_t>;

// The least significant byte goes first, so 0x01020304 is written as 04 03 02 01. `p` must have
// room for four bytes.
inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// This is the inverse of put_le32, so bytes 04 03 02 01 read back as 0x01020304.
inline uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void append_le32(bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline bytes le32(uint32_t v) {
    bytes out;
    append_le32(out, v);
    return out;
}
// The most significant byte comes first, so 0x01020304 becomes 01 02 03 04.
inline bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// The parts are joined in the order given, and empty parts add nothing.
inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The text and its NUL.
inline bytes text0(std::string_view text) {
    // Any NUL already inside `text` is kept as it is.
    bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

}  // namespace qivra_test

#endif
