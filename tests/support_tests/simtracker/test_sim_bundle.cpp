// File bundles as the simulated tracker sends them, against the two scrambled layouts.
#include <gtest/gtest.h>

#include "runtime/platmod/file_bundle_constants.h"
#include "tests/support/simtracker/sim_bundle.h"

namespace {

// One entry "a" holding {0x00, 0xFF} gives 255 name bytes plus 8 bytes plus 2 data bytes, 265 in
// all. Zero padding XOR the name mask reads back as the mask itself.
TEST(SimBundle, LayoutOneScramblesNamesAndDataWithTheMasks) {
    std::vector<sim::bundle_entry> entries{{"a", {0x00, 0xFF}, 0}};
    auto b = sim::bundle_build(1, 0, entries);
    ASSERT_EQ(b.size(), 263u + 2);
    EXPECT_EQ(b[0], 'a' ^ QIVRA_BUNDLE_NAME_MASK);
    for (size_t i = 1; i < 255; ++i) ASSERT_EQ(b[i], QIVRA_BUNDLE_NAME_MASK) << i;
    // These 8 bytes are compared unmasked: they read 0,0,0,2 and then four zeros, matching the
    // entry's two data bytes and its error 0.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 255, b.begin() + 263),
              std::vector<uint8_t>({0, 0, 0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(b[263], 0x00 ^ QIVRA_BUNDLE_DATA_MASK);
    EXPECT_EQ(b[264], 0xFF ^ QIVRA_BUNDLE_DATA_MASK);
}

// Layout two puts 8 bytes in the clear, four fixed bytes then the seed big-endian. Every byte
// after them is XORed with an xorshift32 keystream.
TEST(SimBundle, LayoutTwoUsesXorshiftFromTheSeedOrTheFallback) {
    // Emits one key byte per body byte: the low byte of the state after each 13/17/5 shift round.
    auto stream = [](uint32_t x, size_t n) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            out.push_back(uint8_t(x));
        }
        return out;
    };
    std::vector<sim::bundle_entry> entries{{"log.txt", {'h', 'i'}, 0}};
    for (uint32_t seed : {0u, 0x12345678u}) {
        auto b = sim::bundle_build(2, seed, entries);
        ASSERT_EQ(b.size(), 8u + 263 + 2);
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 8),
                  std::vector<uint8_t>({0xF4, 0x87, 0xD3, 0x02, uint8_t(seed >> 24), uint8_t(seed >> 16),
                                        uint8_t(seed >> 8), uint8_t(seed)}));
        // A zero seed selects the fallback seed, because xorshift from 0 stays 0 and would give an
        // all-zero keystream.
        auto keys = stream(seed ? seed : QIVRA_BUNDLE_FALLBACK_SEED, b.size() - 8);
        std::vector<uint8_t> plain;
        for (size_t i = 8; i < b.size(); ++i) plain.push_back(b[i] ^ keys[i - 8]);
        EXPECT_EQ(std::string(plain.begin(), plain.begin() + 7), "log.txt");
        // The name is zero-terminated inside its 255-byte field.
        EXPECT_EQ(plain[7], 0);
        EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 255, plain.begin() + 263),
                  std::vector<uint8_t>({0, 0, 0, 2, 0, 0, 0, 0}));
        EXPECT_EQ(plain[263], 'h');
        EXPECT_EQ(plain[264], 'i');
    }
}

// The third entry has a 300-character name, 1000 data bytes and error 5, and it must come back
// from both layouts.
TEST(SimBundle, RoundTripsSeveralEntriesAndCutsLongNames) {
    std::string long_name(300, 'n');
    std::vector<sim::bundle_entry> entries{
        {"first", {1, 2, 3}, 0}, {"empty", {}, 0}, {long_name, std::vector<uint8_t>(1000, 7), 5}};
    for (uint32_t layout : {1u, 2u}) {
        auto b = sim::bundle_build(layout, 99, entries);
        std::vector<sim::bundle_entry> back;
        ASSERT_TRUE(sim::bundle_read(b, back)) << layout;
        ASSERT_EQ(back.size(), 3u);
        EXPECT_EQ(back[0].data, entries[0].data);
        EXPECT_TRUE(back[1].data.empty());
        // The 300-character name returns as 254 characters, leaving the field's last byte for the
        // terminating zero.
        EXPECT_EQ(back[2].name, std::string(254, 'n'));
        EXPECT_EQ(back[2].error, 5u);
        EXPECT_EQ(back[2].data.size(), 1000u);
        // A bundle cut inside its last entry is refused.
        b.pop_back();
        EXPECT_FALSE(sim::bundle_read(b, back));
    }
}

}  // namespace
