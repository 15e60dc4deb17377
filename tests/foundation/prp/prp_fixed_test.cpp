// The fixed-layout path against the generic record chain, record by record of its table: the
// same bytes when encoding, the same message (every byte of it) when decoding, and every frame
// that differs from the table's layout in a length word left to the generic decoder, whose
// answer (refusal or acceptance) the public entry points then give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/prp/prp_fixed.h"
#include "prp_test_util.h"

using prpt::deserialize_v;
using prpt::serialize_v;

namespace {

using Bytes = std::vector<uint8_t>;

struct fixed_record {
    prp_operation_enum_t operation;
    uint32_t id;
    uint32_t length;
};

std::vector<fixed_record> table() {
    std::vector<fixed_record> out;
    auto add = [&](prp_operation_enum_t op, const auto &layouts) {
        for (uint32_t id = 0; id < layouts.size(); ++id)
            if (layouts[id].length != 0) out.push_back({op, id, layouts[id].length});
    };
    add(PRP_OPERATION_ENUM_STREAM_PACKAGE, prp_fixed::layouts.stream);
    add(PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE, prp_fixed::layouts.compound);
    add(PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, prp_fixed::layouts.property);
    return out;
}

std::string name(const fixed_record &r) {
    return "operation " + std::to_string(r.operation) + " id " + std::to_string(r.id);
}

void put(Bytes &b, uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

// A frame of the table's layout for `r`, its field words made of `seed`: time stamps, floats and
// ids take any bits, flag words any nonzero value.
struct frame_words {
    uint32_t root = 12, root_ext = 4, op_length = 8, op_ext = 4, record_ext = 4;
    int record_words_more = 0; // words added to (or taken from) the record's fixed part
    bool extra_record = false; // an empty record {4, 4} before the terminator
    bool trailing_word = false; // 4 bytes after the terminator
};

Bytes frame(const fixed_record &r, uint32_t seed, const frame_words &f = {}) {
    Bytes body;
    put(body, f.root);
    put(body, 0x01020304u ^ seed);
    put(body, r.operation);
    for (uint32_t k = 3; k < f.root / 4; ++k) put(body, 0xAB000000u + k);
    put(body, f.root_ext);
    for (uint32_t k = 4; k < f.root_ext; k += 4) put(body, 0);
    put(body, f.op_length);
    if (f.op_length >= 8) put(body, r.id);
    for (uint32_t k = 2; k < f.op_length / 4; ++k) put(body, 0xCD000000u + k);
    put(body, f.op_ext);
    const uint32_t length = uint32_t(int(r.length) + 4 * f.record_words_more);
    put(body, length);
    for (uint32_t k = 1; k < length / 4; ++k) put(body, (seed * 2654435761u) ^ (k * 0x9E3779B9u) ^ (k << 3));
    put(body, f.record_ext);
    for (uint32_t k = 4; k < f.record_ext; k += 4) put(body, 0);
    if (f.extra_record) {
        put(body, 4);
        put(body, 4);
    }
    put(body, 0);
    if (f.trailing_word) put(body, 0);
    Bytes out;
    put(out, PRP_FRAME_MAGIC);
    put(out, uint32_t(body.size()));
    put(out, uint32_t(body.size()) ^ PRP_FRAME_MAGIC);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

uint32_t word_at(const Bytes &b, size_t at) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t(b[at + k]) << (8 * k);
    return v;
}

// The same garbage in every message a case compares, so that bytes a decoder leaves alone
// compare equal and bytes it should not touch show.
void garble(prp_message_t &m) { std::memset(static_cast<void *>(&m), 0xA5, sizeof m); }

bool same(const prp_message_t &a, const prp_message_t &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The generic chain alone, as the codec runs it for everything off the table.
prp_error_t generic_decode(const Bytes &f, int32_t version, prp_message_t &m) {
    prp_wire::Decoder dec(f.data() + PRP_FRAME_HEADER_SIZE, word_at(f, 4), version);
    bool known = prp_io::message_body(dec, m);
    return known && dec.error() == PRP_ERROR_NO_ERROR && dec.rest_ends_at_terminator()
               ? PRP_ERROR_NO_ERROR
               : PRP_ERROR_INVALID_DATA;
}

Bytes generic_encode(const prp_message_t &m, int32_t version) {
    Bytes out(4096, 0xEE);
    prp_wire::Encoder enc(out.data(), uint32_t(out.size()), version);
    uint32_t size = 0;
    if (!prp_io::message_body(enc, m) || enc.error() != PRP_ERROR_NO_ERROR || !enc.finish(size))
        return {};
    out.resize(size);
    return out;
}

constexpr int32_t kVersions[] = {0, PRP_VERSION_NEWEST};

TEST(PrpFixedLayout, TableHoldsTheFixedRecordsAndNoOther) {
    std::set<std::pair<uint32_t, uint32_t>> got;
    for (const fixed_record &r : table()) got.insert({r.operation, r.id});
    const uint32_t S = PRP_OPERATION_ENUM_STREAM_PACKAGE, C = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE,
                   P = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
    std::set<std::pair<uint32_t, uint32_t>> want = {
        {S, PRP_STREAM_ENUM_INVALID}, {S, PRP_STREAM_ENUM_HEADPOSE}, {S, PRP_STREAM_ENUM_GAZE_POINT},
        {S, PRP_STREAM_ENUM_GAZE_ORIGIN}, {S, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED},
        {S, PRP_STREAM_ENUM_ADVANCED_GAZE}, {S, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION},
        {S, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION}, {S, PRP_STREAM_ENUM_WEARABLE_FOVEATED},
        {C, PRP_COMPOUND_STREAM_ENUM_INVALID}, {C, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ},
#if !PRP_CLIENT_MODEL
        {C, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER}, {C, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED},
#endif
    };
    // Every property value but the device name (a text) and the hardware configuration (lists).
    for (uint32_t p = 0; p < PRP_PROPERTYCOUNT; ++p)
        if (p != PRP_PROPERTY_ENUM_DEVICE_NAME && p != PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION)
            want.insert({P, p});
    EXPECT_EQ(got, want);
    EXPECT_EQ(prp_fixed::layouts.stream[PRP_STREAM_ENUM_GAZE_POINT].length, 24u);
    EXPECT_EQ(prp_fixed::layouts.stream[PRP_STREAM_ENUM_ADVANCED_GAZE].length, 164u);
    EXPECT_EQ(prp_fixed::layouts.property[PRP_PROPERTY_ENUM_USER_PRESENCE].length, 16u);
}

// Decoding a frame of the table's layout: the fixed path takes it and fills the message as the
// generic chain does, byte for byte; encoding that message again: the fixed path writes the
// generic chain's bytes and nothing past them, and leaves a buffer one byte short to it.
TEST(PrpFixedLayout, EachRecordMatchesTheGenericChainBothWays) {
    for (const fixed_record &r : table()) {
        for (int32_t version : kVersions) {
            SCOPED_TRACE(name(r) + " version " + std::to_string(version));
            const Bytes f = frame(r, r.id * 31u + r.operation);

            prp_message_t generic, fixed, pub;
            garble(generic), garble(fixed), garble(pub);
            ASSERT_EQ(generic_decode(f, version, generic), PRP_ERROR_NO_ERROR);
            ASSERT_TRUE(prp_fixed::deserialize(f.data(), uint32_t(f.size()), version, fixed));
            EXPECT_TRUE(same(fixed, generic));
            uint32_t consumed = 0;
            ASSERT_EQ(deserialize_v(version, f.data(), uint32_t(f.size()), &pub, &consumed), PRP_ERROR_NO_ERROR);
            EXPECT_EQ(consumed, f.size());
            EXPECT_TRUE(same(pub, generic));

            const Bytes want = generic_encode(generic, version);
            ASSERT_EQ(want.size(), f.size());
            Bytes out(want.size() + 4 + 16, 0xEE);
            uint32_t written = 0;
            const prp_fixed::layout *l = prp_fixed::find(generic);
            ASSERT_NE(l, nullptr);
            ASSERT_EQ(l->encode(generic, out.data(), version, written), PRP_ERROR_NO_ERROR);
            ASSERT_EQ(written, want.size());
            EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
            EXPECT_TRUE(std::all_of(out.begin() + written, out.end(), [](uint8_t b) { return b == 0xEE; }));
            Bytes pub_out(want.size() + 4);
            ASSERT_EQ(serialize_v(version, &generic, uint32_t(pub_out.size()), pub_out.data(), &written),
                      PRP_ERROR_NO_ERROR);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), pub_out.begin()));

            // The codec keeps 4 bytes of the buffer unused: one byte less is too small.
            EXPECT_EQ(serialize_v(version, &generic, uint32_t(want.size() + 3), out.data(), &written),
                      PRP_ERROR_BUFFER_TOO_SMALL);
        }
    }
}

// Frames that differ from the table's layout: the fixed path leaves each to the generic chain,
// and the public decoder answers as that chain does (a shorter record is refused, a longer one
// read without its extra words, a stray terminator refused, ...).
TEST(PrpFixedLayout, FramesOffTheLayoutGetTheGenericAnswer) {
    struct variant {
        const char *what;
        frame_words f;
        prp_error_t want;
    };
    const variant variants[] = {
        {"record a word short", {.record_words_more = -1}, PRP_ERROR_INVALID_DATA},
        {"record a word long", {.record_words_more = 1}, PRP_ERROR_NO_ERROR},
        {"record extension not empty", {.record_ext = 8}, PRP_ERROR_NO_ERROR},
        {"root record a word long", {.root = 16}, PRP_ERROR_NO_ERROR},
        {"root extension not empty", {.root_ext = 8}, PRP_ERROR_NO_ERROR},
        {"operation record a word long", {.op_length = 12}, PRP_ERROR_NO_ERROR},
        {"operation record a word short", {.op_length = 4}, PRP_ERROR_INVALID_DATA},
        {"a record more", {.extra_record = true}, PRP_ERROR_NO_ERROR},
        {"a word past the terminator", {.trailing_word = true}, PRP_ERROR_INVALID_DATA},
        {"record extension reaching the terminator", {.record_ext = 0}, PRP_ERROR_INVALID_DATA},
    };
    for (const fixed_record &r : table()) {
        for (const variant &v : variants) {
            if (v.f.record_words_more < 0 && r.length == 4) continue; // the empty record has no word to take
            SCOPED_TRACE(name(r) + ": " + v.what);
            const Bytes f = frame(r, r.id + 7u, v.f);
            prp_message_t generic, fixed, pub;
            garble(generic), garble(fixed), garble(pub);
            EXPECT_FALSE(prp_fixed::deserialize(f.data(), uint32_t(f.size()), PRP_VERSION_NEWEST, fixed));
            const prp_error_t g = generic_decode(f, PRP_VERSION_NEWEST, generic);
            EXPECT_EQ(g, v.want);
            uint32_t consumed = 0;
            EXPECT_EQ(deserialize_v(PRP_VERSION_NEWEST, f.data(), uint32_t(f.size()), &pub, &consumed), g);
            if (g == PRP_ERROR_NO_ERROR) {
                EXPECT_EQ(consumed, f.size());
                EXPECT_TRUE(same(pub, generic));
            }
        }
        // A header that does not hold is refused; a frame cut anywhere waits for the rest, and
        // the fixed path reads nothing past the bytes it was given (each cut is its own buffer).
        const Bytes f = frame(r, 3);
        prp_message_t m;
        uint32_t consumed = 0;
        for (size_t word : {size_t(0), size_t(8)}) {
            Bytes bad = f;
            bad[word] ^= 0x01;
            EXPECT_FALSE(prp_fixed::deserialize(bad.data(), uint32_t(bad.size()), PRP_VERSION_NEWEST, m));
            EXPECT_EQ(deserialize_v(PRP_VERSION_NEWEST, bad.data(), uint32_t(bad.size()), &m, &consumed),
                      PRP_ERROR_INVALID_DATA);
        }
        for (size_t cut : {size_t(1), size_t(13), size_t(prp_fixed::kLeastFrame - 1), size_t(prp_fixed::kLeastFrame),
                           f.size() / 2, f.size() - 1}) {
            const Bytes part(f.begin(), f.begin() + std::ptrdiff_t(cut));
            EXPECT_FALSE(prp_fixed::deserialize(part.data(), uint32_t(cut), PRP_VERSION_NEWEST, m));
            EXPECT_EQ(deserialize_v(PRP_VERSION_NEWEST, part.data(), uint32_t(cut), &m, &consumed),
                      PRP_ERROR_NEED_MORE_DATA);
        }
    }
}

} // namespace
