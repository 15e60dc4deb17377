// A small test-only PRP frame writer built straight from the wire rules, independent of the
// codec under test: records are lists of words plus extension bytes, chained and framed here.
#ifndef QIVRA_TESTS_PRP_FRAME_BUILDER_H
#define QIVRA_TESTS_PRP_FRAME_BUILDER_H

#include "tests/support/common/bytes.h"
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace prpt {

using Bytes = std::vector<uint8_t>;

inline uint32_t F(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline uint32_t hi(uint64_t v) { return uint32_t(v >> 32); }
inline uint32_t lo(uint64_t v) { return uint32_t(v); }
inline uint64_t D(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

inline void put32(Bytes &out, uint32_t v) { qivra_test::append_le32(out, v); }
inline uint32_t word_at(const Bytes &b, size_t offset) { return qivra_test::get_le32(&b[offset]); }
inline void set_word(Bytes &b, size_t offset, uint32_t v) { qivra_test::put_le32(&b[offset], v); }

// One record: its field words (w1...) and the bytes of its extension after the length word.
struct Rec {
    std::vector<uint32_t> words;
    Bytes ext;
    uint32_t fixed_length = 0; // 0: 4 + 4 * words.size()

    Rec() = default;
    Rec(std::initializer_list<uint32_t> w) : words(w) {}

    uint32_t here() const { return uint32_t(4 + ext.size()); }
    void pad() {
        while (ext.size() % 4) ext.push_back(0);
    }
    uint32_t text(std::string_view s) {
        uint32_t at = here();
        ext.insert(ext.end(), s.begin(), s.end());
        ext.push_back(0);
        pad();
        return at;
    }
    uint32_t bytes(const void *p, size_t n) {
        uint32_t at = here();
        auto b = static_cast<const uint8_t *>(p);
        ext.insert(ext.end(), b, b + n);
        pad();
        return at;
    }
    uint32_t list(const std::vector<uint32_t> &w) {
        uint32_t at = here();
        for (uint32_t v : w) put32(ext, v);
        return at;
    }
    Rec &add(std::initializer_list<uint32_t> w) {
        words.insert(words.end(), w);
        return *this;
    }
    Rec &add64(uint64_t v) { return add({hi(v), lo(v)}); }
};

inline Rec root(uint32_t transaction_id, uint32_t operation) { return Rec{transaction_id, operation}; }

// Header, the records in order, `extra` body bytes, the terminator.
inline Bytes frame(const std::vector<Rec> &records, const Bytes &extra = {}) {
    Bytes body;
    for (const Rec &r : records) {
        put32(body, r.fixed_length ? r.fixed_length : uint32_t(4 + 4 * r.words.size()));
        for (uint32_t w : r.words) put32(body, w);
        put32(body, uint32_t(4 + r.ext.size()));
        body.insert(body.end(), r.ext.begin(), r.ext.end());
    }
    body.insert(body.end(), extra.begin(), extra.end());
    put32(body, 0);
    Bytes out;
    put32(out, 0x50525051u);
    put32(out, uint32_t(body.size()));
    put32(out, uint32_t(body.size()) ^ 0x50525051u);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace prpt

#endif
