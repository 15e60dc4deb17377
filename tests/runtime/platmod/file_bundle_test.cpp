// File-bundle unpacker against bundles packed by the simulated tracker's own writer.
#include "runtime/platmod/file_bundle.h"
#include "tests/support/simtracker/sim_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes_of(const std::string &text) { return {text.begin(), text.end()}; }

// The bundle unpacked from `bytes`, kept as plain entries; the bundle itself is freed.
struct unpacked_t {
    file_bundle_result_t result;
    uint32_t layout;
    std::vector<sim::bundle_entry> entries;
};

unpacked_t unpack(const std::vector<uint8_t> &bytes) {
    file_bundle_t bundle;
    unpacked_t out{};
    // An exact-size copy, so a read past the end of the block is an AddressSanitizer report.
    std::vector<uint8_t> exact(bytes);
    out.result = file_bundle_parse(&bundle, exact.empty() ? nullptr : exact.data(), exact.size());
    out.layout = bundle.layout;
    for (uint32_t i = 0; i < bundle.count; ++i) {
        const file_bundle_entry_t &e = bundle.entries[i];
        EXPECT_LT(std::strlen(e.name), 255u);
        EXPECT_EQ(e.data == nullptr, e.size == 0);
        sim::bundle_entry entry;
        entry.name = e.name;
        entry.data.assign(e.data, e.data + e.size);
        entry.error = e.error;
        out.entries.push_back(entry);
    }
    file_bundle_free(&bundle);
    EXPECT_EQ(bundle.count, 0u);
    EXPECT_EQ(bundle.entries, nullptr);
    return out;
}

void expect_entries(const std::vector<sim::bundle_entry> &got,
                    const std::vector<sim::bundle_entry> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].data, want[i].data);
        EXPECT_EQ(got[i].error, want[i].error);
    }
}

std::vector<sim::bundle_entry> sample_entries(size_t count) {
    std::vector<sim::bundle_entry> entries;
    for (size_t i = 0; i < count; ++i) {
        sim::bundle_entry e;
        e.name = "log" + std::to_string(i) + ".txt";
        e.data = bytes_of(std::string(i * 37 % 500, static_cast<char>('a' + i % 26)));
        e.error = i % 4 == 3 ? 5 : 0;
        entries.push_back(e);
    }
    return entries;
}

TEST(FileBundle, BothLayoutsUnpackWhatTheTrackerPacked) {
    struct row {
        const char *what;
        uint32_t layout;
        uint32_t seed;
        size_t entries;
    };
    const row rows[] = {
        {"layout 1", 1, 0, 3},
        {"layout 2", 2, 0x12345678, 3},
        {"layout 2, seed 0 takes the fallback seed", 2, 0, 3},
        {"layout 1, more entries than the first list holds", 1, 0, 25},
        {"layout 2, more entries than the first list holds", 2, 99, 25},
        {"layout 2, one entry", 2, 1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<sim::bundle_entry> entries = sample_entries(r.entries);
        unpacked_t got = unpack(sim::bundle_build(r.layout, r.seed, entries));
        EXPECT_EQ(got.result, FILE_BUNDLE_OK);
        EXPECT_EQ(got.layout, r.layout);
        expect_entries(got.entries, entries);
    }
    // Seed 0 scrambles exactly as the fallback seed does.
    std::vector<sim::bundle_entry> entries = sample_entries(2);
    std::vector<uint8_t> zero = sim::bundle_build(2, 0, entries);
    std::vector<uint8_t> fallback = sim::bundle_build(2, QIVRA_BUNDLE_FALLBACK_SEED, entries);
    ASSERT_EQ(zero.size(), fallback.size());
    EXPECT_TRUE(std::equal(zero.begin() + 8, zero.end(), fallback.begin() + 8));
}

TEST(FileBundle, EdgesOfTheBlock) {
    sim::bundle_entry empty{"empty.bin", {}, 0};
    std::vector<uint8_t> one_header = sim::bundle_build(1, 0, {&empty, 1});
    ASSERT_EQ(one_header.size(), 263u);
    unpacked_t got = unpack(one_header);
    expect_entries(got.entries, {empty});

    for (uint32_t layout : {1u, 2u}) {
        SCOPED_TRACE(layout);
        std::vector<sim::bundle_entry> entries = sample_entries(3);
        std::vector<uint8_t> bytes = sim::bundle_build(layout, 7, entries);

        // Trailing bytes shorter than a header are ignored.
        std::vector<uint8_t> trailing = bytes;
        trailing.insert(trailing.end(), 262, 0x33);
        expect_entries(unpack(trailing).entries, entries);

        // A last entry that announces more bytes than remain stays, with size 0 and 0xffff.
        std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
        got = unpack(cut);
        EXPECT_EQ(got.result, FILE_BUNDLE_OK);
        std::vector<sim::bundle_entry> want = entries;
        want.back().data.clear();
        want.back().error = FILE_BUNDLE_ERROR_TRUNCATED;
        expect_entries(got.entries, want);
    }

    // Too short for one entry, in either layout; a tagged block is layout 2 even without entries.
    std::vector<uint8_t> tagged = sim::bundle_build(2, 3, {});
    tagged.resize(8 + 262, 0);
    got = unpack(tagged);
    EXPECT_EQ(got.layout, 2u);
    EXPECT_TRUE(got.entries.empty());
    for (size_t length : {size_t{0}, size_t{1}, size_t{4}, size_t{262}}) {
        std::vector<uint8_t> block(length, 0);
        std::copy_n(tagged.begin(), std::min<size_t>(length, 4), block.begin());
        got = unpack(block);
        EXPECT_EQ(got.layout, 1u);
        EXPECT_TRUE(got.entries.empty()) << length;
    }
}

// The name field holds 255 bytes; with no NUL among them the entry's name keeps 254.
TEST(FileBundle, NameOf255CharactersIsCutTo254) {
    sim::bundle_entry entry{std::string(254, 'n'), bytes_of("data"), 0};
    for (uint32_t layout : {1u, 2u}) {
        SCOPED_TRACE(layout);
        std::vector<uint8_t> bytes = sim::bundle_build(layout, 5, {&entry, 1});
        // The packer wrote NUL as the name's 255th byte; turn it into 'x' in the scrambled stream
        // (the same XOR holds for both layouts, since the plain byte was 0).
        bytes[(layout == 2 ? 8 : 0) + 254] ^= 'x';
        unpacked_t got = unpack(bytes);
        expect_entries(got.entries, {entry});
    }
}

TEST(FileBundle, HostileSizesAndArguments) {
    // A size field of 0xffffffff in layout 1 (plain field) on a short block.
    sim::bundle_entry entry{"big", bytes_of("xy"), 0};
    std::vector<uint8_t> bytes = sim::bundle_build(1, 0, {&entry, 1});
    bytes[255] = bytes[256] = bytes[257] = bytes[258] = 0xff;
    unpacked_t got = unpack(bytes);
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0].error, FILE_BUNDLE_ERROR_TRUNCATED);
    EXPECT_TRUE(got.entries[0].data.empty());

    file_bundle_t bundle;
    EXPECT_EQ(file_bundle_parse(nullptr, bytes.data(), bytes.size()), FILE_BUNDLE_INVALID_ARGUMENT);
    EXPECT_EQ(file_bundle_parse(&bundle, nullptr, 5), FILE_BUNDLE_INVALID_ARGUMENT);
    EXPECT_EQ(bundle.count, 0u);
    EXPECT_EQ(file_bundle_parse(&bundle, nullptr, 0), FILE_BUNDLE_OK);
    EXPECT_EQ(bundle.count, 0u);

    // Free takes every state: zeroed, initialised, parsed, freed before, and null.
    file_bundle_t zeroed{};
    file_bundle_free(&zeroed);
    file_bundle_init(&bundle);
    EXPECT_EQ(bundle.layout, 1u);
    file_bundle_free(&bundle);
    ASSERT_EQ(file_bundle_parse(&bundle, bytes.data(), bytes.size()), FILE_BUNDLE_OK);
    file_bundle_free(&bundle);
    file_bundle_free(&bundle);
    file_bundle_free(nullptr);
}

} // namespace
