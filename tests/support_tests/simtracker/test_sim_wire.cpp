// The simulator's own etp/zvp writer, reader and framer against literal bytes of the wire rules.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/simtracker/sim_wire.h"
#include "tests/support_tests/simtracker/sim_host.h"

using simtest::bytes;

namespace {

// Each case writes one field with a fresh writer and compares the whole buffer, so any change to a
// tag, a length or the byte order of a value fails the case named by `what`.
TEST(SimWire, FieldsMatchLiteralBytes) {
    struct example {
        const char *what;
        std::function<void(sim::writer &)> write;
        std::vector<uint8_t> expected;
    };
    // The labels give the value each row encodes; the expected bytes are the full field as it goes
    // on the wire, header and all.
    const example examples[] = {
        {"u32 0x01020304", [](sim::writer &w) { w.u32(0x01020304); },
         bytes({0x02, 0, 0, 0, 4, 0x01, 0x02, 0x03, 0x04})},
        {"s32 -2", [](sim::writer &w) { w.s32(-2); }, bytes({0x01, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFE})},
        {"fixed16x16 1.5", [](sim::writer &w) { w.fixed16(1.5f); },
         bytes({0x03, 0, 0, 0, 4, 0x00, 0x01, 0x80, 0x00})},
        {"fixed16x16 -1.5", [](sim::writer &w) { w.fixed16(-1.5f); },
         bytes({0x03, 0, 0, 0, 4, 0xFF, 0xFE, 0x80, 0x00})},
        {"fixed16x16 0.00001 is 0", [](sim::writer &w) { w.fixed16(0.00001f); },
         bytes({0x03, 0, 0, 0, 4, 0, 0, 0, 0})},
        {"fixed22x42 1.0", [](sim::writer &w) { w.fixed22(1.0); },
         bytes({0x04, 0, 0, 0, 8, 0, 0, 0x04, 0, 0, 0, 0, 0})},
        {"s64", [](sim::writer &w) { w.s64(0x0102030405060708); },
         bytes({0x06, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"string without NUL", [](sim::writer &w) { w.string("ab"); },
         bytes({0x14, 0, 0, 0, 6, 0, 0, 0, 2, 'a', 'b'})},
        {"blob", [](sim::writer &w) { const uint8_t b[] = {9, 8, 7}; w.blob(b); },
         bytes({0x15, 0, 0, 0, 7, 0, 0, 0, 3, 9, 8, 7})},
        {"u32 vector", [](sim::writer &w) { const uint32_t v[] = {0x10000, 0x10008}; w.u32_vec(v); },
         bytes({0x17, 0, 0, 0, 12, 0, 0, 0, 2, 0, 1, 0, 0, 0, 1, 0, 8})},
        {"empty string vector", [](sim::writer &w) { w.string_vec({}); },
         bytes({0x1A, 0, 0, 0, 4, 0, 0, 0, 0})},
        {"string vector", [](sim::writer &w) { const std::string s[] = {"a", "bc"}; w.string_vec(s); },
         bytes({0x1A, 0, 0, 0, 15, 0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 2, 'b', 'c'})},
        // The empty list that ends a display-area write: child count 1, list value 12345.
        {"empty list 12345", [](sim::writer &w) { w.list(0, 12345); },
         bytes({0x05, 0, 0, 0, 4, 0x00, 0x01, 0x01, 0x00, 0x02, 0, 0, 0, 4, 0, 0, 0x30, 0x39})},
        // Frequencies travel as (paired, output): the pair (60, 120) puts 60 first.
        {"u32 pair", [](sim::writer &w) { w.u32_pair(60, 120); },
         bytes({0x05, 0, 0, 0, 4, 0x00, 0x02, 0x2A, 0xF8, 0x02, 0, 0, 0, 4, 0, 0, 0, 60, 0x02, 0,
                0, 0, 4, 0, 0, 0, 120})},
        {"xds column prolog", [](sim::writer &w) { w.prolog(sim::node::column, 2); },
         bytes({0x05, 0, 0, 0, 4, 0x00, 0x02, 0x0B, 0xB9})},
    };
    // A new writer per case keeps the bytes of earlier cases out of the comparison.
    for (const auto &e : examples) {
        sim::writer w;
        e.write(w);
        EXPECT_EQ(w.bytes, e.expected) << e.what;
    }
}

// A message with no fields is only the 24-byte header, while one with fields gains a two-byte
// prefix ahead of them, and the header's payload length counts that prefix.
TEST(SimWire, MessageHeaderIsBigEndianAndPrefixOnlyWithFields) {
    // A request without fields is the 24 header bytes {81, 5, 0, 1010, 0, 0}.
    EXPECT_EQ(sim::message('Q', 5, 1010, 0, {}),
              bytes({0, 0, 0, 'Q', 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x03, 0xF2, 0, 0, 0, 0, 0, 0, 0, 0}));
    // With one u32 field the payload length is 11: prefix (2) + tag, length, value (9).
    sim::writer w;
    w.u32(3);
    auto m = sim::message('Q', 5, 1011, 0, w.bytes);
    // 24 header bytes, then the 2 prefix bytes, then the u32 field's 9 bytes (tag, length, value).
    ASSERT_EQ(m.size(), 24u + 2 + 9);
    EXPECT_EQ(sim::read_header(m.data()).payload_length, 11u);
    // Bytes 24 and 25 are the prefix, directly after the header; both are expected to be zero
    // here.
    EXPECT_EQ(m[24], 0);
    EXPECT_EQ(m[25], 0);
}

// The reader takes fields in sequence, so the reads below must come in the same order as these
// writes.
TEST(SimWire, ReaderRoundTripsEveryForm) {
    sim::writer w;
    w.u32(7);
    w.s32(-7);
    w.fixed16(2.25f);
    w.fixed22(-0.125);
    w.string("name");
    const uint8_t b[] = {1, 2};
    w.blob(b);
    const uint32_t v[] = {4, 5, 6};
    w.u32_vec(v);
    w.point3d(1.5, -2.5, 3.0);
    w.u32_pair(2, 1);
    w.list(0, 12345);
    sim::reader r(w.bytes);
    uint32_t u, n, value, first, second;
    int32_t s;
    float f;
    double d, x, y, z;
    std::string text;
    std::span<const uint8_t> blob;
    std::vector<uint32_t> vec;
    // Each check needs both the read to succeed and the value to match, so a read that succeeds
    // with a wrong value still fails.
    EXPECT_TRUE(r.u32(u) && u == 7);
    EXPECT_TRUE(r.s32(s) && s == -7);
    EXPECT_TRUE(r.fixed16(f) && f == 2.25f);
    EXPECT_TRUE(r.fixed22(d) && d == -0.125);
    EXPECT_TRUE(r.string(text) && text == "name");
    EXPECT_TRUE(r.blob(blob) && blob.size() == 2 && blob[1] == 2);
    // The cap of 10 is above the three elements written, so the vector is accepted.
    EXPECT_TRUE(r.u32_vec(vec, 10) && vec == std::vector<uint32_t>({4, 5, 6}));
    EXPECT_TRUE(r.point3d(x, y, z) && x == 1.5 && y == -2.5 && z == 3.0);
    EXPECT_TRUE(r.u32_pair(first, second) && first == 2 && second == 1);
    EXPECT_TRUE(r.list(n, value) && n == 0 && value == 12345);
    // Ending exactly at the end shows every read consumed its field fully and left nothing behind.
    EXPECT_TRUE(r.at_end());
}

// Each case must make its read return false and also leave the reader failed, so a caller that
// checks only `ok()` afterwards still sees the error.
TEST(SimWire, ReaderRefusesHostileFields) {
    struct example {
        const char *what;
        std::vector<uint8_t> bytes;
        // The read to attempt on `bytes`, returning what the reader method returned.
        std::function<bool(sim::reader &)> read;
    };
    const example examples[] = {
        {"wrong tag", bytes({0x02, 0, 0, 0, 4, 0, 0, 0, 1}),
         [](sim::reader &r) { int32_t v; return r.s32(v); }},
        {"fixed field with length 5", bytes({0x02, 0, 0, 0, 5, 0, 0, 0, 1, 0}),
         [](sim::reader &r) { uint32_t v; return r.u32(v); }},
        {"value cut short", bytes({0x02, 0, 0, 0, 4, 0, 0}),
         [](sim::reader &r) { uint32_t v; return r.u32(v); }},
        {"string longer than the bytes", bytes({0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 'a'}),
         [](sim::reader &r) { std::string s; return r.string(s); }},
        {"blob count disagrees with length", bytes({0x15, 0, 0, 0, 6, 0, 0, 0, 3, 1, 2}),
         [](sim::reader &r) { std::span<const uint8_t> b; return r.blob(b); }},
        {"vector count of 2^30", bytes({0x17, 0, 0, 0, 4, 0x40, 0, 0, 0}),
         [](sim::reader &r) { std::vector<uint32_t> v; return r.u32_vec(v, 1u << 31); }},
        {"vector above the caller's maximum", bytes({0x17, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 1}),
         [](sim::reader &r) { std::vector<uint32_t> v; return r.u32_vec(v, 0); }},
        {"point3d with 5 children", bytes({0x05, 0, 0, 0, 4, 0x00, 0x05, 0x1F, 0x41}),
         [](sim::reader &r) { double x, y, z; return r.point3d(x, y, z); }},
        {"prolog with high bits", bytes({0x05, 0, 0, 0, 4, 0x10, 0x01, 0x01, 0x00}),
         [](sim::reader &r) { uint32_t n, v; return r.list(n, v); }},
        {"skip into missing children", bytes({0x05, 0, 0, 0, 4, 0x0F, 0xFF, 0x01, 0x00}),
         [](sim::reader &r) { return r.skip(); }},
    };
    // Each case gets its own reader, so a failure in one case cannot carry over into the next.
    for (const auto &e : examples) {
        sim::reader r(e.bytes);
        EXPECT_FALSE(e.read(r)) << e.what;
        // `ok()` staying false after the failed read is what the test requires of every case.
        EXPECT_FALSE(r.ok()) << e.what;
    }
}

// Two messages are sent back to back in pieces of various sizes. The framer must give both whole,
// however the pieces fall.
TEST(SimWire, FramerJoinsSplitInputAndSeparatesMessages) {
    sim::writer w;
    w.u32(3);
    auto a = sim::message('Q', 1, 1011, 0, w.bytes);
    auto b = sim::message('Q', 2, 1010, 0, {});
    std::vector<uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    // 1 byte at a time, a split inside the 24-byte header, pieces of exactly one header, one byte
    // past a header, and the whole stream in one feed.
    for (size_t piece : {size_t(1), size_t(5), size_t(23), size_t(24), size_t(25), stream.size()}) {
        // A fresh framer per piece size, so buffered bytes from the previous run cannot help or
        // hurt.
        sim::framer f(1024);
        std::vector<sim::framer::message> out;
        for (size_t pos = 0; pos < stream.size(); pos += piece)
            f.feed({stream.data() + pos, std::min(piece, stream.size() - pos)}, out);
        ASSERT_EQ(out.size(), 2u) << piece;
        EXPECT_EQ(out[0].head.transaction, 1u);
        EXPECT_EQ(out[0].payload, w.bytes);
        EXPECT_FALSE(out[0].bad_prefix);
        EXPECT_EQ(out[1].head.id, 1010u);
        EXPECT_TRUE(out[1].payload.empty());
    }
}

// With a limit of 8 bytes, the 100-byte payload of `big` is over the limit. It is reported flagged
// with its payload dropped, and the framer still finds the messages after it.
TEST(SimWire, FramerSkipsOversizeAndFlagsBadPrefix) {
    sim::framer f(8);
    std::vector<sim::framer::message> out;
    auto big = sim::message('Q', 1, 5000, 0, std::vector<uint8_t>(100, 0xAB));
    // A one-byte payload cannot hold the prefix.
    auto one = sim::message('Q', 2, 1010, 0, {});
    // Setting the header's last byte and appending one byte makes a message whose payload is a
    // single byte, too short for the two-byte prefix.
    one[23] = 1;
    one.push_back(0);
    auto next = sim::message('Q', 3, 1020, 0, {});
    f.feed(big, out);
    f.feed(one, out);
    f.feed(next, out);
    // One output per input message shows that neither the oversize message nor the bad prefix
    // threw the framer off the message boundaries.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].oversize);
    EXPECT_TRUE(out[0].payload.empty());
    EXPECT_TRUE(out[1].bad_prefix);
    // The third message arriving with its own transaction proves parsing resumed cleanly after
    // both faults.
    EXPECT_EQ(out[2].head.transaction, 3u);
}

}  // namespace
