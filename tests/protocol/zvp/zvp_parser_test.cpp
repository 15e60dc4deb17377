// zvp parser: creation, framing across blocks, status words, notifications, response decoding.
#include "foundation/qivra_build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/protocol/zvp/parser_fixture.h"
#include "tests/support/common/pattern.h"

namespace {

using wire::bytes;
using wire::message;
using wire::writer;

// Checks that zvp_parser_error_name gives each code from 0 to 21 its enumerator spelling, in enum
// order. Values just past either end, 22 and -1, get the shared fallback text instead of reading
// outside the table.
TEST(ZvpParser, ErrorNamesCoverEveryValue) {
    const char *expect[] = {
        "ZVP_PARSER_ERROR_NO_ERROR", "ZVP_PARSER_ERROR_NEED_MORE_DATA", "ZVP_PARSER_ERROR_UNKNOWN",
        "ZVP_PARSER_ERROR_BUFFER_TOO_SMALL", "ZVP_PARSER_ERROR_MESSAGE_TOO_BIG", "ZVP_PARSER_ERROR_PROTOCOL",
        "ZVP_PARSER_ERROR_INVALID_PARAMETER", "ZVP_PARSER_ERROR_PROTOCOL_LEGACY_BAD_FORMAT",
        "ZVP_PARSER_ERROR_PROTOCOL_LEGACY_MISSING_UPGRADE", "ZVP_PARSER_ERROR_PROTOCOL_UNKNOWN_OPERATION",
        "ZVP_PARSER_ERROR_PROTOCOL_UNSUPPORTED_OPERATION", "ZVP_PARSER_ERROR_PROTOCOL_OPERATION_FAILED",
        "ZVP_PARSER_ERROR_PROTOCOL_INVALID_PAYLOAD", "ZVP_PARSER_ERROR_PROTOCOL_UNKNOWN_ID",
        "ZVP_PARSER_ERROR_PROTOCOL_UNAUTHORIZED", "ZVP_PARSER_ERROR_PROTOCOL_EXTENSION_REQUIRED",
        "ZVP_PARSER_ERROR_PROTOCOL_INTERNAL_ERROR", "ZVP_PARSER_ERROR_PROTOCOL_STATE_ERROR",
        "ZVP_PARSER_ERROR_PROTOCOL_INVALID_PARAMETER", "ZVP_PARSER_ERROR_PROTOCOL_OPERATION_ABORTED",
        "ZVP_PARSER_ERROR_PROTOCOL_NOT_ENABLED", "ZVP_PARSER_ERROR_PROTOCOL_TOO_MANY_SUBSCRIBERS"};
    // The bound 22 is the length of expect. Adding an error code means growing both the array and
    // this bound; otherwise the probe at 22 on the next line no longer gets the fallback text and
    // fails.
    for (int i = 0; i < 22; ++i) EXPECT_STREQ(zvp_parser_error_name(i), expect[i]);
    EXPECT_STREQ(zvp_parser_error_name(22), "Unknown zvp_parser error");
    EXPECT_STREQ(zvp_parser_error_name(-1), "Unknown zvp_parser error");
}

// Each row pairs a protocol status word with the parser error it must translate to. Zero maps to
// NO_ERROR. Several distinct words share code 11. Any word not listed, including 1, 0xFFFFFFFF and
// two words next to listed ones, falls back to 2, which the name table above gives as
// ZVP_PARSER_ERROR_UNKNOWN.
TEST(ZvpParser, StatusWordTable) {
    const std::pair<uint32_t, int> table[] = {
        {0, 0},           {0x20000402, 7},  {0x2000040A, 8},  {0x20000500, 9},  {0x20000501, 10},
        {0x20000407, 11}, {0x20000502, 11}, {0x20000511, 11}, {0x20000512, 11}, {0x20000513, 11},
        {0x20000514, 11}, {0x20000503, 12}, {0x20000504, 13}, {0x20000505, 14}, {0x20000506, 15},
        {0x20000507, 16}, {0x20000508, 17}, {0x20000509, 18}, {0x20000510, 19}, {0x20000515, 20},
        {0x20000516, 21}, {0x20000517, 2},  {0x20000400, 2},  {1, 2},           {0xFFFFFFFF, 2}};
    // The status is printed in hex, so a failing row names the word as it is written in the table.
    for (auto [status, error] : table) EXPECT_EQ(zvp_parser_error_from_protocol_error(status), error) << std::hex << status;
}

// A null out-pointer, a null block and a block one byte under the minimum are each refused with
// UNKNOWN and each logged once. An exact-size block is accepted and holds the parser state at its
// very start.
TEST(ZvpParser, CreateChecksTheBlock) {
    // 2000 uint64_t elements make 16000 bytes, the size passed below. The element type makes
    // data() 8-byte aligned, which the later check on an offset block relies on.
    std::vector<uint64_t> block(2000);
    zvp_parser_t *p = nullptr;
    std::vector<std::string> lines;
    // Logging callback: appends each message text to the vector passed as the user pointer and
    // ignores the level argument.
    auto log = [](void *u, int, const char *t) { static_cast<std::vector<std::string> *>(u)->push_back(t); };
    const uint32_t need = zvp_parser_state_size();
    EXPECT_LE(need, 1216u);  // owners size their blocks by the documented minimum
    EXPECT_EQ(zvp_parser_create(nullptr, block.data(), 16000, log, &lines, nullptr, nullptr, nullptr), ZVP_PARSER_ERROR_UNKNOWN);
    EXPECT_EQ(zvp_parser_create(&p, nullptr, 16000, log, &lines, nullptr, nullptr, nullptr), ZVP_PARSER_ERROR_UNKNOWN);
    // need - 1 probes the boundary exactly: one byte short of zvp_parser_state_size must be
    // refused.
    EXPECT_EQ(zvp_parser_create(&p, block.data(), need - 1, log, &lines, nullptr, nullptr, nullptr), ZVP_PARSER_ERROR_UNKNOWN);
    // The three refused calls above each add exactly one line; lines[0] comes from the null
    // out-pointer call.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("in function \"zvp_parser_create\""), std::string::npos);
    ASSERT_EQ(zvp_parser_create(&p, block.data(), need, log, &lines, nullptr, nullptr, nullptr), ZVP_PARSER_ERROR_NO_ERROR);
    // With an aligned block the handle equals the block address, so the state takes no space
    // before the start of the block.
    EXPECT_EQ(static_cast<void *>(p), static_cast<void *>(block.data()));
    EXPECT_EQ(zvp_parser_destroy(p), ZVP_PARSER_ERROR_NO_ERROR);
    // A block that does not start aligned is used from its first aligned byte.
    auto *odd = reinterpret_cast<uint8_t *>(block.data()) + 3;
    // An 8-aligned address plus 3 rounds up to the next 8-aligned address, 5 bytes later. 8000
    // bytes still leave far more than need (at most 1216) after that skip.
    ASSERT_EQ(zvp_parser_create(&p, odd, 8000, log, &lines, nullptr, nullptr, nullptr), ZVP_PARSER_ERROR_NO_ERROR);
    // The handle must land on a uint64_t boundary, which proves the block start was rounded up
    // rather than used as given.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(uint64_t), 0u);
    EXPECT_EQ(zvp_parser_destroy(p), ZVP_PARSER_ERROR_NO_ERROR);
}

// A response carrying an error status still fills the header (transaction id and kind) with no
// fields, and the parse returns the mapped error. 0x20000501 maps to 10 in the table above, which
// is UNSUPPORTED_OPERATION.
TEST(ZvpParser, ErrorStatusFillsTheHeadAndReports) {
    parser_fixture f;
    zvp_message_t m{};
    ASSERT_EQ(f.parse_one(message('R', 42, 1350, 0x20000501, writer().u32(1).b), m),
              ZVP_PARSER_ERROR_PROTOCOL_UNSUPPORTED_OPERATION);
    EXPECT_EQ(m.transaction_id, 42u);
    EXPECT_EQ(m.kind, (uint32_t)ZVP_PACKET_RESPONSE);
    EXPECT_EQ(m.field_count, 0u);
    const qivra_test::pattern first(R"(zvp_parser\.cpp\(\d+\): error "ZVP protocol error" \(20000501\) in function "parse_message")");
    // A library build logs one line. A runtime build also logs the mapped error and then the
    // zvp_parser_parse frame, three lines in all.
    ASSERT_EQ(f.lines.size(), runtime_build ? 3u : 1u);
    EXPECT_TRUE(first.matches(f.lines[0])) << f.lines[0];
    if (runtime_build) {
        EXPECT_NE(f.lines[1].find("\"ZVP_PARSER_ERROR_PROTOCOL_UNSUPPORTED_OPERATION\" (0000000a) in function \"parse_message\""),
                  std::string::npos) << f.lines[1];
        EXPECT_NE(f.lines[2].find("in function \"zvp_parser_parse\""), std::string::npos);
    }
    // The failed message was consumed. The next parse asks for more data rather than reporting the
    // same error again.
    EXPECT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // A fresh fixture, so its log starts empty. 0x12345678 is not in the status table, so it maps
    // to UNKNOWN while the header is still filled in.
    parser_fixture g;
    ASSERT_EQ(g.parse_one(message('R', 7, 1000, 0x12345678, {}), m), ZVP_PARSER_ERROR_UNKNOWN);
    EXPECT_EQ(m.transaction_id, 7u);
    EXPECT_EQ(m.kind, (uint32_t)ZVP_PACKET_RESPONSE);
}

TEST(ZvpParser, KindsOtherThanResponsesNotificationsAndStreamsAreRefused) {
    // Each pair is a header letter and the kind number the parser must report for it. 'X' is not a
    // known letter and reports kind 0.
    const std::pair<char, uint32_t> kinds[] = {{'Q', 1}, {'L', 4}, {'C', 5}, {'X', 0}};
    for (auto [letter, kind] : kinds) {
        parser_fixture f;
        zvp_message_t m{};
        // Each of these kinds is refused with UNKNOWN, yet m.kind is still set and exactly two log
        // lines are written. A fresh fixture per letter keeps the line counts separate.
        EXPECT_EQ(f.parse_one(message(letter, 3, 1000, 0, {}), m), ZVP_PARSER_ERROR_UNKNOWN) << letter;
        EXPECT_EQ(m.kind, kind) << letter;
        EXPECT_EQ(f.lines.size(), 2u) << letter;
    }
}

TEST(ZvpParser, NotificationTable) {
    struct note {
        uint32_t id;
        uint32_t number;
        bytes fields;
        uint32_t field_count;
    };
    // Each row gives the wire id, the notification number expected, the payload, and the expected
    // field count. Id 9999 is not known: it succeeds with number 0 and its u32 payload yields no
    // field. In a runtime build, 3330 behaves the same way.
    const std::vector<note> notes = {
        {1040, 1, {}, 0},  {1050, 2, {}, 0},  {1240, 4, {}, 0},  {1250, 5, {}, 0},  {1260, 6, {}, 0},
        {1270, 7, {}, 0},  {1271, 8, {}, 0},  {1272, 9, {}, 0},  {1410, 10, {}, 0}, {3020, 13, {}, 0},
        {3030, 14, {}, 0},
        {1450, 11, writer().point3d(1, 2, 3).point3d(4, 5, 6).point3d(7, 8, 9).b, 3},
        {1640, 12, writer().f16(60).b, 1},
        {1680, 16, writer().pair(60, 120).b, 1},
        {3110, 15, writer().u32(1).b, 1},
        {3220, 17, writer().u32(5).b, 1},
        {3180, 18, writer().u32(2).b, 1},
        {3200, 19, writer().str("fault").b, 1},
        {3210, 20, writer().str("warning").b, 1},
        {3330, runtime_build ? 0u : 21u, writer().str("face").b, runtime_build ? 0u : 1u},
        {9999, 0, writer().u32(1).b, 0},
    };
    for (const note &n : notes) {
        // A fresh fixture for each row, so bytes left over from one row cannot shift the next.
        parser_fixture f;
        zvp_message_t m{};
        ASSERT_EQ(f.parse_one(message('N', 1, n.id, 0, n.fields), m), ZVP_PARSER_ERROR_NO_ERROR) << n.id;
        EXPECT_EQ(m.kind, (uint32_t)ZVP_PACKET_NOTIFICATION);
        EXPECT_EQ(m.notification, n.number) << n.id;
        EXPECT_EQ(m.field_count, n.field_count) << n.id;
    }
    // The table compares counts only. This repeats 1680 to check that the pair keeps its type and
    // its second value, 120.
    parser_fixture f;
    zvp_message_t m{};
    ASSERT_EQ(f.parse_one(message('N', 1, 1680, 0, writer().pair(60, 120).b), m), 0);
    EXPECT_EQ(m.fields[0].type, (uint32_t)ZVP_FIELD_U32_PAIR);
    EXPECT_EQ(m.fields[0].value.pair[1], 120u);
}

// Id 3110 expects field type 2 but receives a string, reported as type 20. The parse still
// succeeds with notification 15 and no fields, and the mismatch goes to stdout rather than to the
// log callback.
TEST(ZvpParser, UndecodableNotificationIsDeliveredWithoutFields) {
    parser_fixture f;
    zvp_message_t m{};
    testing::internal::CaptureStdout();
    ASSERT_EQ(f.parse_one(message('N', 1, 3110, 0, writer().str("x").b), m), ZVP_PARSER_ERROR_NO_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "E: Expected field type 2, but got 20\n");
    EXPECT_EQ(m.notification, 15u);
    EXPECT_EQ(m.field_count, 0u);
}

// One fixture serves every case. The parse after each case must report NEED_MORE_DATA, which shows
// parse_one consumed exactly one message and left nothing buffered for the next case.
TEST(ZvpParser, ResponseFieldTypes) {
    parser_fixture f;
    zvp_message_t m{};

    ASSERT_EQ(f.parse_one(message('R', 1, 1420, 0, writer().str("SN").str("model").str("gen").str("1.0").b), m), 0);
    ASSERT_EQ(m.field_count, 4u);
    EXPECT_STREQ(m.fields[3].value.text, "1.0");
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    writer box;
    // Eight points with y set to -i, so fields[7] must read back y as -7.
    for (int i = 0; i < 8; ++i) box.point3d(i, -i, 0.5);
    ASSERT_EQ(f.parse_one(message('R', 2, 1400, 0, box.b), m), 0);
    ASSERT_EQ(m.field_count, 8u);
    EXPECT_EQ(m.fields[7].type, (uint32_t)ZVP_FIELD_POINT3);
    EXPECT_EQ(m.fields[7].value.point3[1], -7.0f);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // 30, 60 and 120.5 are exact in float, so exact equality is meaningful here.
    ASSERT_EQ(f.parse_one(message('R', 3, 1630, 0, writer().f16_vec({30, 60, 120.5}).b), m), 0);
    EXPECT_EQ(m.fields[0].value.list.count, 3u);
    EXPECT_EQ(m.fields[0].value.list.items.floats[2], 120.5f);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    ASSERT_EQ(f.parse_one(message('R', 4, 2030, 0, writer().str_vec({"Default", "Bright"}).b), m), 0);
    EXPECT_EQ(m.fields[0].value.list.count, 2u);
    EXPECT_STREQ(m.fields[0].value.list.items.texts[1], "Bright");
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // Eleven names are refused with a nonzero error. The copy test below fills
    // ZVP_STRING_VECTOR_MAX names, described there as ten. The following parse confirms the
    // refused message was dropped whole.
    EXPECT_NE(f.parse_one(message('R', 5, 2030, 0, writer().str_vec(std::vector<std::string>(11, "m")).b), m), 0);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // One record: the key, three u32, then the value. The value string "on" ends up in the
    // confkey's own inline text buffer, not behind a pointer.
    ASSERT_EQ(f.parse_one(message('R', 6, 1310, 0, writer().prolog(6000, 5).str("k").u32(0).u32(0).u32(0).str("on").b), m), 0);
    EXPECT_EQ(m.fields[0].type, (uint32_t)ZVP_FIELD_CONFKEY);
    EXPECT_STREQ(m.fields[0].value.confkey.text, "on");
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // The same record declared with four elements and the value left out is refused rather than
    // decoded with an empty value.
    EXPECT_EQ(f.parse_one(message('R', 7, 1310, 0, writer().prolog(6000, 4).str("k").u32(0).u32(0).u32(0).b), m),
              ZVP_PARSER_ERROR_UNKNOWN);  // a key without a value
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // Two stream-type records. The first carries 1280 and reports stream type 1, as the streamed
    // message with id 1280 does below. The second carries 1234 and reports 0. Its 100-character
    // name is kept as its first 63 characters rather than refused.
    ASSERT_EQ(f.parse_one(message('R', 8, 1200, 0,
                                  writer().list(2, 0).prolog(5001, 4).u32(1280).str("gaze").str("g").u32(7)
                                      .prolog(5001, 4).u32(1234).str(std::string(100, 'n')).str("").u32(8).b), m), 0);
    ASSERT_EQ(m.fields[0].value.list.count, 2u);
    const zvp_stream_type_item_t *types = m.fields[0].value.list.items.stream_types;
    EXPECT_EQ(types[0].stream_type, 1u);
    EXPECT_EQ(types[0].value, 7u);
    EXPECT_STREQ(types[0].name, "gaze");
    EXPECT_EQ(types[1].stream_type, 0u);
    EXPECT_EQ(std::strlen(types[1].name), 63u);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // The record's first u32 becomes col.a and its last becomes col.c; its second string becomes
    // text2.
    ASSERT_EQ(f.parse_one(message('R', 9, 1210, 0,
                                  writer().list(1, 0).prolog(5000, 5).u32(7).str("validity").str("left").u32(2).u32(3).b), m), 0);
    const zvp_stream_column_item_t &col = m.fields[0].value.list.items.columns[0];
    EXPECT_EQ(col.a, 7u);
    EXPECT_EQ(col.c, 3u);
    EXPECT_STREQ(col.text2, "left");
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // An extension record: two u32, the name, then a u32 read back as c.
    ASSERT_EQ(f.parse_one(message('R', 10, 1810, 0, writer().list(1, 0).prolog(9000, 4).u32(1).u32(2).str("ext").u32(3).b), m), 0);
    EXPECT_STREQ(m.fields[0].value.list.items.extensions[0].name, "ext");
    EXPECT_EQ(m.fields[0].value.list.items.extensions[0].c, 3u);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // Three key/value pairs with no count in front are read until the payload ends. The
    // 200-character value is kept as its first 119 characters.
    ASSERT_EQ(f.parse_one(message('R', 11, 1330, 0, writer().kv(1, "true").kv(2, std::string(200, 'v')).kv(3, "x").b), m), 0);
    ASSERT_EQ(m.fields[0].value.list.count, 3u);
    EXPECT_EQ(m.fields[0].value.list.items.keyvalues[2].key, 3u);
    EXPECT_EQ(std::strlen(m.fields[0].value.list.items.keyvalues[1].value), 119u);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // Here the same pair encoding has an explicit count of two in front of it.
    ASSERT_EQ(f.parse_one(message('R', 12, 1350, 0, writer().list(2, 0).kv(5, "a").kv(6, "b").b), m), 0);
    EXPECT_EQ(m.fields[0].value.list.count, 2u);
    EXPECT_STREQ(m.fields[0].value.list.items.keyvalues[1].value, "b");
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    ASSERT_EQ(f.parse_one(message('R', 13, 1670, 0, writer().list(2, 0).pair(1, 60).pair(2, 120).b), m), 0);
    EXPECT_EQ(m.fields[0].value.list.items.pairs[1].second, 120u);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // A flat mix of five fields: a u32, two f16 values delivered as f32 (so -0.5 comes back
    // exactly), and two points.
    ASSERT_EQ(f.parse_one(message('R', 14, 2110, 0, writer().u32(1).f16(0.5).f16(-0.5).point3d(1, 2, 3).point3d(4, 5, 6).b), m), 0);
    ASSERT_EQ(m.field_count, 5u);
    EXPECT_EQ(m.fields[2].value.f32, -0.5f);
    EXPECT_EQ(m.fields[4].value.point3[2], 6.0f);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // The blob field points at the three payload bytes and keeps their size.
    ASSERT_EQ(f.parse_one(message('R', 15, 1100, 0, writer().blob({1, 2, 3}).b), m), 0);
    EXPECT_EQ(m.fields[0].value.blob.size, 3u);
    EXPECT_EQ(static_cast<const uint8_t *>(m.fields[0].value.blob.data)[2], 3);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // This u32 payload under id 1090 is refused with UNKNOWN. The check after it shows the stream
    // is ready for the next message.
    EXPECT_EQ(f.parse_one(message('R', 16, 1090, 0, writer().u32(1).b), m), ZVP_PARSER_ERROR_UNKNOWN);  // code 11
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    ASSERT_EQ(f.parse_one(message('R', 17, 1010, 0, {}), m), 0);  // no definition, no fields
    EXPECT_EQ(m.field_count, 0u);
}

#if !QIVRA_IS_CLIENT_BUILD
// One camera-mapping record of 26 elements, followed by a point list and an s32, gives three
// fields. The inner head declares element 25 as 4 count bytes plus 8 bytes per value for 70
// values. Only 64 are reported, and value i, written shifted left 42 bits, reads back as i.
TEST(ZvpParser, HardwareConfigurationCameraMappings) {
    parser_fixture f;
    writer w;
    // Record elements in order: s32 a, two f16, point d, then fifteen f22 that fill e[0..14].
    w.list(1, 0).prolog(13100, 26).s32(-1).f16(0.5).f16(1.5).point3d(1, 2, 3);
    for (int i = 0; i < 15; ++i) w.f22(i);
    // The last of these three s32 becomes h, hence the check for -6.
    w.s32(4).s32(5).s32(-6);
    w.head(25, 4 + 8 * 70).raw32(70);
    for (int i = 0; i < 70; ++i) w.raw64(static_cast<uint64_t>(i) << 42);
    // The second point becomes j, so j[0] reads 10; the final f22 becomes k.
    w.point3d(7, 8, 9).point3d(10, 11, 12).f22(0.25);
    w.list(1, 0).point3d(1, 1, 1).s32(3);
    zvp_message_t m{};
    ASSERT_EQ(f.parse_one(message('R', 1, 2120, 0, w.b), m), 0);
    ASSERT_EQ(m.field_count, 3u);
    const zvp_camera_mapping_item_t &c = m.fields[0].value.list.items.camera_mappings[0];
    EXPECT_EQ(c.a, -1);
    EXPECT_EQ(c.d[2], 3.0);
    EXPECT_EQ(c.e[14], 14.0);
    EXPECT_EQ(c.h, -6);
    EXPECT_EQ(c.count, 64);
    EXPECT_EQ(c.values[63], 63.0);
    EXPECT_EQ(c.j[0], 10.0);
    EXPECT_EQ(c.k, 0.25);
    EXPECT_EQ(m.fields[1].value.list.items.points[0].z, 1.0f);
    EXPECT_EQ(m.fields[2].value.s32, 3);
}
#endif

TEST(ZvpParser, ScratchAreaBoundsResponses) {
    // Skipped in library builds, where id 2120 is not handled.
    if (!runtime_build) GTEST_SKIP() << "the point-list response (2120) is runtime only; rows cover the library";
    // Room for the three fields and ten points, not twenty.
    const size_t size = zvp_parser_state_size() + 3 * sizeof(zvp_field_t) + 10 * sizeof(etp_point3d_f_t) + 16;
    writer w;
    // An empty first list, then a list announcing twenty points, so the point data alone outgrows
    // the area.
    w.list(0, 0).list(20, 0);
    for (int i = 0; i < 20; ++i) w.point3d(i, i, i);
    w.s32(1);
    parser_fixture f(size);
    zvp_message_t m{};
    // Overflowing the scratch area returns BUFFER_TOO_SMALL and logs that name. The message is
    // still consumed: the next parse waits for data, and the ten-point version then fits.
    EXPECT_EQ(f.parse_one(message('R', 1, 2120, 0, w.b), m), ZVP_PARSER_ERROR_BUFFER_TOO_SMALL);
    ASSERT_FALSE(f.lines.empty());
    EXPECT_NE(f.lines[0].find("ZVP_PARSER_ERROR_BUFFER_TOO_SMALL"), std::string::npos);
    EXPECT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);
    writer ten;
    ten.list(0, 0).list(10, 0);
    for (int i = 0; i < 10; ++i) ten.point3d(i, i, i);
    ten.s32(1);
    EXPECT_EQ(f.parse_one(message('R', 2, 2120, 0, ten.b), m), 0);
}

// add_data refuses a null parser, null data or a zero length. It takes two whole messages in one
// call, which then come back in order from two parses.
TEST(ZvpParser, AddDataRules) {
    parser_fixture f;
    bytes two = message('R', 1, 1700, 0, writer().str("a").b);
    bytes second = message('R', 2, 1700, 0, writer().str("b").b);
    two.insert(two.end(), second.begin(), second.end());
    zvp_message_t m{};
    EXPECT_EQ(zvp_parser_add_data(nullptr, two.data(), 4), ZVP_PARSER_ERROR_UNKNOWN);
    EXPECT_EQ(zvp_parser_add_data(f.p, nullptr, 4), ZVP_PARSER_ERROR_UNKNOWN);
    EXPECT_EQ(zvp_parser_add_data(f.p, two.data(), 0), ZVP_PARSER_ERROR_UNKNOWN);
    ASSERT_EQ(zvp_parser_add_data(f.p, two.data(), static_cast<uint32_t>(two.size())), 0);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), 0);
    EXPECT_STREQ(m.fields[0].value.text, "a");
    ASSERT_EQ(zvp_parser_parse(f.p, &m), 0);
    EXPECT_EQ(m.transaction_id, 2u);
    // Both messages were returned, yet more data is refused until a parse has reported
    // NEED_MORE_DATA. Callers must drain with parse before adding.
    EXPECT_EQ(zvp_parser_add_data(f.p, two.data(), 4), ZVP_PARSER_ERROR_UNKNOWN);  // still pending
    EXPECT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);
    // After the drain, a four-byte fragment of a header is accepted.
    EXPECT_EQ(zvp_parser_add_data(f.p, two.data(), 4), 0);
    EXPECT_EQ(zvp_parser_parse(nullptr, &m), ZVP_PARSER_ERROR_UNKNOWN);
    EXPECT_EQ(zvp_parser_parse(f.p, nullptr), ZVP_PARSER_ERROR_UNKNOWN);
}

// One parse result, reduced to what the caller sees.
struct seen {
    int result;
    uint32_t tid, kind, stream_type, notification, field_count;
    std::string first;
    // Defaulted equality lets whole vectors of results be compared with a single EXPECT_EQ.
    bool operator==(const seen &) const = default;
};

// Feeds the stream in chunks of step bytes and records every parse result, errors included. first
// holds the first field's text, or a blob's size in decimal.
std::vector<seen> parse_in_steps(const bytes &stream, size_t step) {
    parser_fixture f;
    std::vector<seen> out;
    for (size_t at = 0; at < stream.size(); at += step) {
        // The last chunk is whatever remains: a 10-byte stream with step 4 is fed as 4, 4 and 2
        // bytes.
        size_t n = std::min(step, stream.size() - at);
        EXPECT_EQ(zvp_parser_add_data(f.p, stream.data() + at, static_cast<uint32_t>(n)), 0);
        // Parse until NEED_MORE_DATA before the next add, since add_data refuses new bytes until
        // the parser has said it needs more.
        for (;;) {
            // Reset for each result, so a failed parse reports zeros rather than the previous
            // message's values.
            zvp_message_t m{};
            int r = zvp_parser_parse(f.p, &m);
            if (r == ZVP_PARSER_ERROR_NEED_MORE_DATA) break;
            std::string first;
            if (r == 0 && m.field_count && m.fields[0].type == ZVP_FIELD_STRING) first = m.fields[0].value.text;
            if (r == 0 && m.field_count && m.fields[0].type == ZVP_FIELD_BLOB)
                first = std::to_string(m.fields[0].value.blob.size);
            out.push_back({r, m.transaction_id, m.kind, m.stream_type, m.notification, m.field_count, first});
        }
    }
    return out;
}

// Eight messages, including an error status, a malformed header and a bad stream row, must give
// identical results whether fed whole, byte by byte, or five bytes at a time. This shows framing
// does not depend on where chunks split.
TEST(ZvpParser, ByteAtATimeEqualsAllAtOnce) {
    bytes stream;
    auto add = [&](const bytes &b) { stream.insert(stream.end(), b.begin(), b.end()); };
    add(message('R', 1, 1700, 0, writer().str("name").b));
    add(message('N', 0, 3210, 0, writer().str("warn").b));
    add(message('S', 0, 1280, 0, writer().row(2).column(1).s64(99).column(7).u32(0).b));
    add(message('R', 2, 1100, 0, writer().blob(bytes(3000, 7)).b));  // large payload
    add(message('R', 3, 1010, 0x20000508, {}));
    wire::writer bad;
    // Hand-built so the payload does not match what the parser expects. The row reports 2 with
    // zero id and kind, and the next message still parses.
    bad.raw32('R').raw32(4).raw32(0).raw32(1700).raw32(0).raw32(3).raw8(0).raw8(1).raw8(0);  // bad prefix
    add(bad.b);
    add(message('S', 0, 1283, 0, writer().row(0).b));
    add(message('N', 0, 1040, 0, {}));
    // Columns: result, transaction id, kind, stream type, notification, field count, first. 3210
    // gives notification 20, 0x20000508 gives 17, and the empty 1283 row fails with 2 but keeps
    // kind 3.
    const std::vector<seen> expect = {
        {0, 1, 2, 0, 0, 1, "name"},  {0, 0, 6, 0, 20, 1, "warn"}, {0, 0, 3, 1, 0, 1, ""},
        {0, 2, 2, 0, 0, 1, "3000"},  {17, 3, 2, 0, 0, 0, ""},     {2, 0, 0, 0, 0, 0, ""},
        {2, 0, 3, 0, 0, 0, ""},      {0, 0, 6, 0, 1, 0, ""}};
    EXPECT_EQ(parse_in_steps(stream, stream.size()), expect);
    EXPECT_EQ(parse_in_steps(stream, 1), expect);
    EXPECT_EQ(parse_in_steps(stream, 5), expect);
}

TEST(ZvpParser, HostileLengthsNeitherCrashNorReserve) {
    parser_fixture f;
    zvp_message_t m{};
    // A declared gigabyte with a few bytes behind it: waits for more, having taken little.
    writer h;
    // The header declares 0x3FFFFFF0 payload bytes but only three follow. The parser waits, and no
    // hook allocation exceeds 64 KiB, so the declared size is not reserved up front.
    h.raw32('R').raw32(1).raw32(0).raw32(5000).raw32(0).raw32(0x3FFFFFF0).raw8(0).raw8(0).raw8(21);
    EXPECT_EQ(f.parse_one(h.b, m), ZVP_PARSER_ERROR_NEED_MORE_DATA);
    for (size_t n : f.allocations) EXPECT_LE(n, 64u * 1024);

    // Over the maximum: skipped once complete, then the stream goes on.
    parser_fixture g;
    writer over;
    // A length of 0xFFFFFFFF with no payload makes no allocation at all.
    over.raw32('R').raw32(1).raw32(0).raw32(5000).raw32(0).raw32(0xFFFFFFFF);
    EXPECT_EQ(g.parse_one(over.b, m), ZVP_PARSER_ERROR_NEED_MORE_DATA);
    EXPECT_TRUE(g.allocations.empty());
}

TEST(ZvpParser, LargePayloadsUseTheHooksAndAreReleased) {
    parser_fixture f;
    zvp_message_t m{};
    // A 5000-byte blob is held in one hook allocation of 5000 + 2 + 9, that is 5011 bytes.
    ASSERT_EQ(f.parse_one(message('R', 1, 5000, 0, writer().blob(bytes(5000, 1)).b), m), 0);
    EXPECT_EQ(f.allocations, std::vector<size_t>{5000 + 2 + 9});
    EXPECT_EQ(f.live, 1);
    // The next parse releases that block, so a message's field pointers stay valid only until the
    // next parse. Callers who need them longer use copy_response_field.
    EXPECT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);
    EXPECT_EQ(f.live, 0);
    // A large message cut short is freed by destroy (checked by the fixture).
    bytes partial = message('R', 1, 5000, 0, writer().blob(bytes(5000, 1)).b);
    // Cut to 3000 bytes, the message waits with its block still live. The fixture's destroy check
    // covers releasing it.
    partial.resize(3000);
    EXPECT_EQ(f.parse_one(partial, m), ZVP_PARSER_ERROR_NEED_MORE_DATA);
    EXPECT_EQ(f.live, 1);
}

TEST(ZvpParser, CopiedFieldsOutliveTheNextParse) {
    parser_fixture f;
    zvp_message_t m{};
    ASSERT_EQ(f.parse_one(message('R', 1, 3080, 0, writer().str("file").blob({9, 8, 7}).b), m), 0);
    zvp_field_t name, data;
    // The two copies made through the fixture's hooks are counted in f.live. The string-vector
    // copy with null hooks is not counted, so live still returns to 0 after all three are freed.
    ASSERT_EQ(copy_response_field(&name, &m.fields[0], parser_fixture::alloc, parser_fixture::release, &f), 0);
    ASSERT_EQ(copy_response_field(&data, &m.fields[1], parser_fixture::alloc, parser_fixture::release, &f), 0);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);
    ASSERT_EQ(f.parse_one(message('R', 2, 2030, 0, writer().str_vec({"a", "bc"}).b), m), 0);
    zvp_field_t modes;
    ASSERT_EQ(copy_response_field(&modes, &m.fields[0], nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);
    // A longer string, parsed after two more parses, so the copies are checked after the parser
    // has reused its memory.
    ASSERT_EQ(f.parse_one(message('R', 3, 1700, 0, writer().str("zzzzzzzzzzzzzzzzzzzzzzzzzzzz").b), m), 0);
    EXPECT_STREQ(name.value.text, "file");
    EXPECT_EQ(static_cast<const uint8_t *>(data.value.blob.data)[0], 9);
    EXPECT_STREQ(modes.value.list.items.texts[1], "bc");
    free_response_field(&name, parser_fixture::release, &f);
    free_response_field(&data, parser_fixture::release, &f);
    free_response_field(&modes, nullptr, nullptr);
    EXPECT_EQ(f.live, 0);
}

// Refuses its `fail_at`-th allocation (counting from 0) and knows every block it handed out, so
// a block released some other way stays live and a block it never gave is caught.
struct failing_hook {
    // -1 never matches, because calls starts at 0 and only grows.
    long fail_at = -1;
    long calls = 0;
    std::set<void *> live;
    // Counts release calls for blocks this hook never handed out.
    int foreign = 0;

    static void *alloc(void *user, size_t n) {
        auto *h = static_cast<failing_hook *>(user);
        // The post-increment counts the refused attempt too, so after a refusal calls exceeds
        // fail_at.
        if (h->calls++ == h->fail_at) return nullptr;
        void *p = std::malloc(n);
        h->live.insert(p);
        return p;
    }
    static void release(void *user, void *block) {
        auto *h = static_cast<failing_hook *>(user);
        // A block not in live was not allocated here, so it is counted and left alone rather than
        // freed.
        if (h->live.erase(block) == 0) {
            ++h->foreign;
            return;
        }
        std::free(block);
    }
};

// For each field kind, refuse allocation 0, then 1, and so on, until a run completes. A refused
// run must return UNKNOWN, give back every block and leave the destination bytes untouched. The
// finished run must be an equal, separate copy that free releases in full.
TEST(ZvpParser, CopyFailingAtEachAllocationGivesEveryBlockBackThroughTheHook) {
    // Ten long names: the list that did not fit an older tracker's response area.
    std::vector<std::string> names;
    const char *texts[ZVP_STRING_VECTOR_MAX];
    for (int i = 0; i < ZVP_STRING_VECTOR_MAX; ++i) {
        // Each name starts with its index and is 1300 letters long, so every element is distinct
        // and needs its own block.
        names.push_back(std::to_string(i) + std::string(1300, char('a' + i)));
        texts[i] = names.back().c_str();
    }
    // Room for four elements of the largest kind, in a pattern a copy must keep.
    alignas(8) uint8_t raw_items[4 * sizeof(zvp_camera_mapping_item_t)];
    for (size_t i = 0; i < sizeof raw_items; ++i) raw_items[i] = uint8_t(i * 13);
    zvp_column_t row[2] = {};
    row[0].column_id = 1;
    row[0].value.type = ZVP_FIELD_S64;
    row[0].value.value.s64 = -5;
    row[1].column_id = 2;
    row[1].value.type = ZVP_FIELD_POINT3;
    row[1].value.value.point3[2] = 1.5f;
    const uint8_t blob[3] = {9, 8, 7};

    struct copy_case {
        const char *what;
        zvp_field_t field;
        // Zero means the copy's bytes are not compared as one block: scalars, confkey and the
        // string cases are checked separately.
        size_t bytes; // what the copy's one block holds (lists of records and blobs)
    };
    // Builds a list field from a type, count and element pointer, leaving everything else zero.
    const auto list = [](uint32_t type, uint32_t count, const void *at) {
        zvp_field_t f{};
        f.type = type;
        f.value.list.count = count;
        f.value.list.items.any = at;
        return f;
    };
    std::vector<copy_case> cases;
    {
        zvp_field_t f{};
        f.type = ZVP_FIELD_U32;
        f.value.u32 = 7;
        cases.push_back({"u32", f, 0});
        f = {};
        f.type = ZVP_FIELD_CONFKEY;
        std::strcpy(f.value.confkey.text, "inline");
        cases.push_back({"confkey", f, 0});
        f = {};
        f.type = ZVP_FIELD_STRING;
        f.value.text = texts[3];
        cases.push_back({"string", f, 0});
        f = {};
        f.type = ZVP_FIELD_BLOB;
        f.value.blob.size = sizeof blob;
        f.value.blob.data = blob;
        cases.push_back({"blob", f, sizeof blob});
    }
    cases.push_back({"string vector", list(ZVP_FIELD_STRING_VECTOR, ZVP_STRING_VECTOR_MAX, texts), 0});
    cases.push_back({"floats", list(ZVP_FIELD_FLOAT_VECTOR, 4, raw_items), 4 * sizeof(float)});
    cases.push_back({"points", list(ZVP_FIELD_POINT3_LIST, 4, raw_items), 4 * sizeof(etp_point3d_f_t)});
    cases.push_back({"stream types", list(ZVP_FIELD_STREAM_TYPES, 4, raw_items), 4 * sizeof(zvp_stream_type_item_t)});
    cases.push_back(
        {"stream columns", list(ZVP_FIELD_STREAM_COLUMNS, 4, raw_items), 4 * sizeof(zvp_stream_column_item_t)});
    cases.push_back({"row", list(ZVP_FIELD_ROW, 2, row), sizeof row});
    cases.push_back({"extensions", list(ZVP_FIELD_EXTENSIONS, 4, raw_items), 4 * sizeof(zvp_extension_item_t)});
    cases.push_back({"key values to the end", list(ZVP_FIELD_KEYVALUES_TO_END, 4, raw_items),
                     4 * sizeof(zvp_keyvalue_item_t)});
    cases.push_back({"key values", list(ZVP_FIELD_KEYVALUES, 4, raw_items), 4 * sizeof(zvp_keyvalue_item_t)});
    cases.push_back({"u32 pairs", list(ZVP_FIELD_U32_PAIRS, 4, raw_items), 4 * sizeof(etp_u32_pair_t)});
    cases.push_back({"LED confs", list(ZVP_FIELD_LED_CONFS, 4, raw_items), 4 * sizeof(etp_led_conf_t)});
    cases.push_back({"region group confs", list(ZVP_FIELD_REGION_GROUP_CONFS, 4, raw_items),
                     4 * sizeof(etp_region_group_conf_t)});
    cases.push_back({"camera mappings", list(ZVP_FIELD_CAMERA_MAPPINGS, 4, raw_items),
                     4 * sizeof(zvp_camera_mapping_item_t)});

    for (const copy_case &c : cases) {
        for (long k = 0;; ++k) {
            SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(k) + " refused");
            failing_hook h;
            h.fail_at = k;
            zvp_field_t dst;
            // Filled with 0xA5, and untouched keeps that image, so any write by a failed copy is
            // detected.
            std::memset(&dst, 0xA5, sizeof dst);
            const zvp_field_t untouched = dst;
            const zvp_parser_error_t r =
                copy_response_field(&dst, &c.field, failing_hook::alloc, failing_hook::release, &h);
            EXPECT_EQ(h.foreign, 0);
            // The k-th allocation never happened, so nothing was refused. For example, a u32 copy
            // allocates nothing and finishes at k 0. A string copy with one allocation is refused
            // at k 0 (calls 1) and finishes at k 1.
            if (h.calls <= k) {
                // Nothing was refused: the copy is whole, in blocks of its own.
                ASSERT_EQ(r, ZVP_PARSER_ERROR_NO_ERROR);
                ASSERT_EQ(dst.type, c.field.type);
                if (c.field.type == ZVP_FIELD_STRING_VECTOR) {
                    ASSERT_EQ(dst.value.list.count, uint32_t(ZVP_STRING_VECTOR_MAX));
                    for (int i = 0; i < ZVP_STRING_VECTOR_MAX; ++i) EXPECT_EQ(dst.value.list.items.texts[i], names[i]);
                } else if (c.field.type == ZVP_FIELD_STRING) {
                    EXPECT_STREQ(dst.value.text, texts[3]);
                    // A different pointer with the same text shows the string was copied, not
                    // shared.
                    EXPECT_NE(dst.value.text, texts[3]);
                } else if (c.field.type == ZVP_FIELD_BLOB) {
                    EXPECT_EQ(std::memcmp(dst.value.blob.data, blob, sizeof blob), 0);
                } else if (c.bytes) {
                    // The records must sit in a new block with byte-equal contents.
                    EXPECT_NE(dst.value.list.items.any, c.field.value.list.items.any);
                    EXPECT_EQ(std::memcmp(dst.value.list.items.any, c.field.value.list.items.any, c.bytes), 0);
                } else {
                    // Kinds with nothing to allocate, u32 and the inline confkey, must come out
                    // identical to the source struct.
                    EXPECT_EQ(std::memcmp(&dst, &c.field, sizeof dst), 0);
                }
                free_response_field(&dst, failing_hook::release, &h);
                // Freeing must return every block through the hook; none is dropped or freed
                // another way.
                EXPECT_TRUE(h.live.empty());
                EXPECT_EQ(h.foreign, 0);
                break;
            }
            EXPECT_EQ(r, ZVP_PARSER_ERROR_UNKNOWN);
            EXPECT_TRUE(h.live.empty()) << h.live.size() << " blocks of the half-made copy kept";
            EXPECT_EQ(std::memcmp(&dst, &untouched, sizeof dst), 0) << "a failed copy leaves the destination alone";
            // Blocks a failed copy kept are freed here, so they do not leak.
            for (void *p : h.live) std::free(p);
        }
    }
}

}  // namespace
