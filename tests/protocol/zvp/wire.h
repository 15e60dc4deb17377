// Test-side zvp/etp byte writer, written from the wire rules apart from the codec under test.
#ifndef QIVRA_TESTS_PROTOCOL_ZVP_WIRE_H
#define QIVRA_TESTS_PROTOCOL_ZVP_WIRE_H

#include <cstdint>
#include <string>
#include <vector>

namespace wire {

using bytes = std::vector<uint8_t>;

// Every field is a one-byte tag, a 4-byte big-endian length of the body, then the body.
struct writer {
    bytes b;

    writer &raw8(uint8_t v) { b.push_back(v); return *this; }
    writer &raw32(uint32_t v) {
        // The most significant byte goes first; 1010 is written as 00 00 03 F2.
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    // The high 32 bits are written first, so the 64-bit value is big-endian as a whole.
    writer &raw64(uint64_t v) { return raw32(static_cast<uint32_t>(v >> 32)).raw32(static_cast<uint32_t>(v)); }
    writer &raw(const bytes &more) { b.insert(b.end(), more.begin(), more.end()); return *this; }
    writer &head(uint8_t tag, uint32_t length) { return raw8(tag).raw32(length); }

    writer &s32(int32_t v) { return head(1, 4).raw32(static_cast<uint32_t>(v)); }
    writer &u32(uint32_t v) { return head(2, 4).raw32(v); }
    // The value is scaled by 2^16 and cast to int32, truncating toward zero; 60.5 gives 3964928 =
    // 0x003C8000.
    writer &f16(double v) { return head(3, 4).raw32(static_cast<uint32_t>(static_cast<int32_t>(v * 65536.0))); }
    // The value is scaled by 2^42 and cast to int64; 0.5 gives 2^41 = 0x0000020000000000.
    writer &f22(double v) { return head(4, 8).raw64(static_cast<uint64_t>(static_cast<int64_t>(v * 4398046511104.0))); }
    writer &s64(int64_t v) { return head(6, 8).raw64(static_cast<uint64_t>(v)); }
    writer &u64(uint64_t v) { return head(7, 8).raw64(v); }
    // The child count goes in the high 16 bits and the node type in the low 16. A point3d prolog
    // is 3 << 16 | 8001 = 0x00031F41.
    writer &prolog(uint32_t type, uint32_t children) { return head(5, 4).raw32(children << 16 | type); }
    // The length covers the 4-byte size word plus the characters, with no terminator; "abc"
    // becomes 14 00000007 00000003 616263.
    writer &str(const std::string &s) {
        head(20, static_cast<uint32_t>(s.size()) + 4).raw32(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Same layout as str, with tag 21.
    writer &blob(const bytes &v) {
        head(21, static_cast<uint32_t>(v.size()) + 4).raw32(static_cast<uint32_t>(v.size()));
        return raw(v);
    }
    writer &f16_vec(const std::vector<double> &v) {
        // The length is the 4-byte count plus 4 bytes per element.
        head(24, 4 + 4 * static_cast<uint32_t>(v.size())).raw32(static_cast<uint32_t>(v.size()));
        for (double x : v) raw32(static_cast<uint32_t>(static_cast<int32_t>(x * 65536.0)));
        return *this;
    }
    writer &str_vec(const std::vector<std::string> &v) {
        // The length starts at 4 for the count word, and each string adds its own 4-byte size word
        // and characters.
        uint32_t len = 4;
        for (auto &s : v) len += 4 + static_cast<uint32_t>(s.size());
        head(26, len).raw32(static_cast<uint32_t>(v.size()));
        for (auto &s : v) {
            raw32(static_cast<uint32_t>(s.size()));
            b.insert(b.end(), s.begin(), s.end());
        }
        return *this;
    }
    writer &point3d(double x, double y, double z) { return prolog(8001, 3).f22(x).f22(y).f22(z); }
    writer &point3d_f(double x, double y, double z) { return prolog(8002, 3).f16(x).f16(y).f16(z); }
    writer &point2d(double x, double y) { return prolog(8000, 2).f22(x).f22(y); }
    writer &point2d_f(double x, double y) { return prolog(8003, 2).f16(x).f16(y); }
    // A list node of type 256 has n + 1 children: the u32 value first, then the n items the caller
    // writes after it.
    writer &list(uint32_t n, uint32_t value) { return prolog(256, n + 1).u32(value); }
    // Only the row prolog is written; the caller follows it with the n column nodes.
    writer &row(uint32_t n) { return prolog(3000, n); }
    writer &column(uint32_t id) { return prolog(3001, 2).u32(id); }
    writer &pair(uint32_t a, uint32_t b2) { return prolog(11000, 2).u32(a).u32(b2); }
    writer &kv(uint32_t key, const std::string &v) { return prolog(10000, 2).u32(key).str(v); }
    writer &led(uint32_t a, uint32_t b2, uint32_t c, double d) { return prolog(12000, 4).u32(a).u32(b2).u32(c).f16(d); }
    // Nine children: one u32, two fixed16x16, then six u32 counting up from d0.
    writer &region(uint32_t a, double b2, double c, uint32_t d0) {
        prolog(13000, 9).u32(a).f16(b2).f16(c);
        for (uint32_t i = 0; i < 6; ++i) u32(d0 + i);
        return *this;
    }
};

// A whole zvp message; fields (if any) follow the two-byte zero prefix.
inline bytes message(char kind, uint32_t tid, uint32_t id, uint32_t status, const bytes &fields) {
    writer w;
    // A payload of one u32 field is 9 + 2 = 11 bytes. With no fields both the length and the
    // prefix are left out.
    uint32_t len = fields.empty() ? 0 : static_cast<uint32_t>(fields.size()) + 2;
    // The kind goes through uint8_t so that a char above 127 is not sign-extended into the high
    // bytes of the word.
    w.raw32(static_cast<uint8_t>(kind)).raw32(tid).raw32(0).raw32(id).raw32(status).raw32(len);
    if (!fields.empty()) w.raw8(0).raw8(0).raw(fields);
    return w.b;
}

}  // namespace wire

#endif
