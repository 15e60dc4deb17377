// File bundle writer (and a strict reader for tests) in the two scrambled layouts.
#include "tests/support/simtracker/sim_bundle.h"

#include <algorithm>
#include <cstring>

#include "runtime/platmod/file_bundle_constants.h"
#include "tests/support/simtracker/sim_wire.h"

namespace sim {
namespace {

// An xorshift32 generator used as a keystream: each next() shifts the state by 13, 17 and 5 and
// returns the state's low byte, so the writer and the reader produce the same byte sequence from
// the same seed.
class xorshift {
public:
    // A zero state would stay zero under these shifts, so seed 0 is replaced by the fallback seed.
    explicit xorshift(uint32_t seed) : x_(seed ? seed : QIVRA_BUNDLE_FALLBACK_SEED) {}
    uint8_t next() {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 17;
        x_ ^= x_ << 5;
        return uint8_t(x_);
    }

private:
    uint32_t x_;
};

}  // namespace

// Each entry becomes a record (name field, big-endian data size, big-endian error word, data). Any
// layout other than 2 masks the name and data in place. Layout 2 leaves them unmasked and
// scrambles the whole record stream with the keystream instead.
std::vector<uint8_t> bundle_build(uint32_t layout, uint32_t seed,
                                  std::span<const bundle_entry> entries) {
    writer plain;
    auto &p = plain.bytes;
    for (const auto &e : entries) {
        uint8_t name[QIVRA_BUNDLE_NAME_BYTES] = {};
        // Copies at most QIVRA_BUNDLE_NAME_BYTES - 1 bytes, so the zero-filled field always ends
        // in a zero byte; longer names are cut.
        std::memcpy(name, e.name.data(), std::min<size_t>(e.name.size(), QIVRA_BUNDLE_NAME_BYTES - 1));
        size_t start = p.size();
        plain.raw(name);
        // Any layout value other than 2, including 0 or 3, is treated here as layout 1.
        if (layout != 2)
            for (size_t i = start; i < p.size(); ++i) p[i] ^= QIVRA_BUNDLE_NAME_MASK;
        plain.be32(uint32_t(e.data.size()));
        plain.be32(e.error);
        start = p.size();
        plain.raw(e.data);
        if (layout != 2)
            for (size_t i = start; i < p.size(); ++i) p[i] ^= QIVRA_BUNDLE_DATA_MASK;
    }
    // The seed is unused in this layout.
    if (layout != 2) return std::move(p);
    writer out;
    out.bytes = {QIVRA_BUNDLE_TAG_0, QIVRA_BUNDLE_TAG_1, QIVRA_BUNDLE_TAG_2, QIVRA_BUNDLE_TAG_3};
    out.be32(seed);
    xorshift rng(seed);
    // The keystream covers every record byte (sizes and error words too) and starts after the 4
    // tag bytes and the 4 seed bytes.
    for (uint8_t b : p) out.bytes.push_back(b ^ rng.next());
    return std::move(out.bytes);
}

bool bundle_read(std::span<const uint8_t> bytes, std::vector<bundle_entry> &out) {
    out.clear();
    std::vector<uint8_t> plain;
    // Unmasked input that happens to begin with the four tag bytes is also read as layout 2.
    bool tagged = bytes.size() >= 8 && bytes[0] == QIVRA_BUNDLE_TAG_0 &&
                  bytes[1] == QIVRA_BUNDLE_TAG_1 && bytes[2] == QIVRA_BUNDLE_TAG_2 &&
                  bytes[3] == QIVRA_BUNDLE_TAG_3;
    if (tagged) {
        xorshift rng(load_be32(bytes.data() + 4));
        for (size_t i = 8; i < bytes.size(); ++i) plain.push_back(bytes[i] ^ rng.next());
    } else {
        plain.assign(bytes.begin(), bytes.end());
    }
    size_t pos = 0;
    // Records are taken while a full header remains. Leftover bytes shorter than a header end the
    // loop and make the final check fail.
    while (plain.size() - pos >= QIVRA_BUNDLE_HEADER_BYTES) {
        bundle_entry e;
        const uint8_t *h = plain.data() + pos;
        char name[QIVRA_BUNDLE_NAME_BYTES];
        for (size_t i = 0; i < sizeof name; ++i)
            name[i] = char(tagged ? h[i] : h[i] ^ QIVRA_BUNDLE_NAME_MASK);
        // Forces a terminator, so the name stops at its first zero byte or after 254 bytes.
        name[254] = 0;
        e.name = name;
        uint32_t size = load_be32(h + 255);
        e.error = load_be32(h + 259);
        pos += QIVRA_BUNDLE_HEADER_BYTES;
        // A declared size that runs past the end returns false, with the entries read so far left
        // in `out`.
        if (plain.size() - pos < size) return false;
        e.data.assign(plain.begin() + pos, plain.begin() + pos + size);
        if (!tagged)
            for (auto &b : e.data) b ^= QIVRA_BUNDLE_DATA_MASK;
        pos += size;
        out.push_back(std::move(e));
    }
    // True only when the last record ends exactly at the end of the input.
    return pos == plain.size();
}

}  // namespace sim
