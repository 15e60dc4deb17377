// zvp stream rows: every stream's column table, skipped columns, list columns and row bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/protocol/zvp/parser_fixture.h"

namespace {

using wire::bytes;
using wire::message;
using wire::writer;

// The wire shapes a test column can take. flag is written as a u32 but expected back as an S32
// field. p3f and p2f use the writer's _f point variants, and regions and leds are lists.
enum form { s64, u32, s32, p3, p3f, p2, p2f, f16, blob, flag, regions, leds };

// Maps a form to the field type the parser should report for it. s32 and flag both map to S32, and
// p3/p3f and p2/p2f share their point types.
uint32_t type_of(form f) {
    switch (f) {
    case s64: return ZVP_FIELD_S64;
    case u32: return ZVP_FIELD_U32;
    case s32: case flag: return ZVP_FIELD_S32;
    case p3: case p3f: return ZVP_FIELD_POINT3;
    case p2: case p2f: return ZVP_FIELD_POINT2;
    case f16: return ZVP_FIELD_FLOAT;
    case blob: return ZVP_FIELD_BLOB;
    case regions: return ZVP_FIELD_REGION_GROUP_CONFS;
    case leds: return ZVP_FIELD_LED_CONFS;
    }
    return 0;
}

// Writes one column value derived from seed, so that columns and rows differ. For example, s64
// with seed 7 writes -7, and p3 with seed 2 writes (2, 0.5, -1). flag always writes 77, blob
// always writes three bytes, regions writes a two-element list and leds a three-element one.
void put(writer &w, form f, uint32_t seed) {
    switch (f) {
    case s64: w.s64(-static_cast<int64_t>(seed)); break;
    case u32: w.u32(seed); break;
    case s32: w.s32(-static_cast<int32_t>(seed)); break;
    case flag: w.u32(77); break;
    case p3: w.point3d(seed, 0.5, -1); break;
    case p3f: w.point3d_f(seed, 0.5, -1); break;
    case p2: w.point2d(seed, 0.25); break;
    case p2f: w.point2d_f(seed, 0.25); break;
    case f16: w.f16(seed + 0.5); break;
    case blob: w.blob({1, 2, 3}); break;
    case regions: w.list(2, 0).region(1, 0.5, 1.5, 10).region(2, 0.5, 1.5, 20); break;
    case leds: w.list(3, 0).led(1, 2, 3, 0.5).led(4, 5, 6, 1.5).led(7, 8, 9, 2.5); break;
    }
}

struct column_case {
    uint32_t id;
    form f;
};

struct stream_case {
    const char *name;
    uint32_t stream_id;
    uint32_t stream_type;
    std::vector<column_case> columns;
};

// Appends the ids, all of one form, after `more`. Nested calls run innermost first, so the
// innermost ids come first. For example, with({1}, s64, with({2}, s32)) gives column 2 then column
// 1, and the rows are written in that order.
std::vector<column_case> with(std::initializer_list<uint32_t> ids, form f, std::vector<column_case> more = {}) {
    for (uint32_t id : ids) more.push_back({id, f});
    return more;
}

// Lists each stream's id, the stream_type the parser should report and its column table. The
// column order is the one that nesting produces.
std::vector<stream_case> streams() {
    std::vector<stream_case> s = {
        {"gaze", 1280, 1,
         with({1}, s64, with({7, 13, 14, 17, 20, 21, 22, 27, 103, 107}, u32,
              with({2, 3, 4, 8, 9, 10, 23, 24, 100, 102, 104, 106}, p3, with({5, 11, 28}, p2, with({6, 12}, f16)))))},
        {"image", 1281, 2, with({1}, s64, with({2, 3, 4}, u32, with({5}, blob)))},
        {"clean ir", 1282, 3, with({1}, s64, with({2, 3, 4}, u32, with({5}, blob, with({6}, flag))))},
        {"presence", 1284, 5, with({1}, s64, with({2}, s32))},
        {"wearable", 1285, 6,
         with({1}, s64, with({3, 5, 9, 11, 14, 15, 19, 21, 22, 24, 26, 27, 28}, u32,
              with({2, 4, 8, 10, 18, 20}, p3f, with({6, 7, 12, 13, 29}, f16, with({16, 17}, p2, with({23, 25}, p2f))))))},
        {"diagnostics image", 1286, 9, with({1}, s64, with({2, 3, 4, 5, 6}, u32, with({7}, blob)))},
        {"sync port", 1287, 10, with({1}, s64, with({2, 3}, u32))},
        {"image collection", 1288, 11,
         with({1}, s64, with({2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13}, u32, with({8}, regions, with({14}, leds, with({15}, blob)))))},
        {"custom", 6000, 8, with({1}, blob)},
    };
    // Streams 1291 and 1289 are only expected in the runtime build. In the library build they are
    // refused as unknown streams.
    if (runtime_build) {
        s.push_back({"limited image", 1291, 11, with({1}, s64, with({8}, regions, with({14}, leds, with({15}, blob))))});
        s.push_back({"foveated", 1289, 12, with({1}, s64, with({2}, u32, with({3, 4, 5}, p3f, with({6}, f16))))});
    }
    return s;
}

TEST(ZvpRows, EveryColumnTable) {
    for (const stream_case &sc : streams()) {
        // Every listed column, then column 0 and an unlisted id, which are consumed unread.
        writer w;
        // The announced count includes the two extra columns written after the table.
        w.row(static_cast<uint32_t>(sc.columns.size()) + 2);
        for (const column_case &c : sc.columns) put(w.column(c.id), c.f, c.id);
        w.column(0).point3d(1, 1, 1).column(99).str("unread");
        parser_fixture f;
        zvp_message_t m{};
        ASSERT_EQ(f.parse_one(message('S', 0, sc.stream_id, 0, w.b), m), 0) << sc.name;
        EXPECT_EQ(m.kind, (uint32_t)ZVP_PACKET_STREAM_DATA);
        EXPECT_EQ(m.stream_type, sc.stream_type) << sc.name;
        // The whole row arrives as one ROW field whose list count is the number of columns
        // written, read ones and skipped ones alike.
        ASSERT_EQ(m.field_count, 1u);
        ASSERT_EQ(m.fields[0].type, (uint32_t)ZVP_FIELD_ROW);
        const zvp_field_t &row = m.fields[0];
        ASSERT_EQ(row.value.list.count, sc.columns.size() + 2) << sc.name;
        for (size_t i = 0; i < sc.columns.size(); ++i) {
            const zvp_column_t &c = row.value.list.items.row[i];
            EXPECT_EQ(c.column_id, sc.columns[i].id) << sc.name;
            EXPECT_EQ(c.value.type, type_of(sc.columns[i].f)) << sc.name << " column " << c.column_id;
        }
        EXPECT_EQ(row.value.list.items.row[sc.columns.size()].value.type, 0u) << sc.name;
        EXPECT_EQ(row.value.list.items.row[sc.columns.size() + 1].value.type, 0u) << sc.name;
        EXPECT_TRUE(f.lines.empty()) << sc.name;
    }
}

TEST(ZvpRows, ColumnValues) {
    parser_fixture f;
    zvp_message_t m{};
    writer w;
    // Column 15 is written as a u32, but gaze's table does not list it, so it keeps a slot with
    // type 0.
    w.row(5).column(1).s64(-5).column(15).u32(1).column(107).u32(9).column(2).point3d(1.5, -2, 0.25).column(5).point2d(0.5, 0.75);
    ASSERT_EQ(f.parse_one(message('S', 0, 1280, 0, w.b), m), 0);
    const zvp_column_t *c = m.fields[0].value.list.items.row;
    EXPECT_EQ(c[0].value.value.s64, -5);
    EXPECT_EQ(c[1].value.type, 0u);  // gaze column 15 is not decoded
    EXPECT_EQ(c[2].value.value.u32, 9u);
    EXPECT_EQ(c[3].value.value.point3[0], 1.5f);
    EXPECT_EQ(c[3].value.value.point3[2], 0.25f);
    EXPECT_EQ(c[4].value.value.point2[1], 0.75f);
    // Only NEED_MORE_DATA is left after the message, so the fixture's buffer holds nothing more
    // before it is reused.
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // Clean IR column 6 reads as an s32 of 1 whatever the tracker sent.
    ASSERT_EQ(f.parse_one(message('S', 0, 1282, 0, writer().row(1).column(6).u32(0).b), m), 0);
    EXPECT_EQ(m.fields[0].value.list.items.row[0].value.value.s32, 1);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // Custom binary: column 2 skipped, column 1 the blob.
    ASSERT_EQ(f.parse_one(message('S', 0, 6000, 0, writer().row(2).column(2).blob({1}).column(1).blob({4, 5}).b), m), 0);
    c = m.fields[0].value.list.items.row;
    EXPECT_EQ(c[0].value.type, 0u);
    EXPECT_EQ(c[1].value.value.blob.size, 2u);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);

    // Image collection lists sit behind the columns.
    writer ic;
    ic.row(2).column(8);
    put(ic, regions, 0);
    ic.column(14);
    put(ic, leds, 0);
    ASSERT_EQ(f.parse_one(message('S', 0, 1288, 0, ic.b), m), 0);
    c = m.fields[0].value.list.items.row;
    ASSERT_EQ(c[0].value.value.list.count, 2u);
    EXPECT_EQ(c[0].value.value.list.items.region_groups[1].d[5], 25u);
    EXPECT_EQ(c[0].value.value.list.items.region_groups[1].c, 1.5f);
    ASSERT_EQ(c[1].value.value.list.count, 3u);
    // put wrote this LED as led(7, 8, 9, 2.5), so c and d are its third and fourth arguments.
    EXPECT_EQ(c[1].value.value.list.items.leds[2].c, 9u);
    EXPECT_EQ(c[1].value.value.list.items.leds[2].d, 2.5f);
}

TEST(ZvpRows, RefusedStreamsAndShapes) {
    struct refused {
        const char *what;
        uint32_t stream_id;
        bytes fields;
        int result;
        const char *function;
    };
    // Unknown stream ids are logged from parse_subscription, and malformed rows from the stream's
    // own function. A count of 4095 columns reports BUFFER_TOO_SMALL rather than UNKNOWN.
    std::vector<refused> cases = {
        {"stream 1283", 1283, writer().row(0).b, ZVP_PARSER_ERROR_UNKNOWN, "parse_subscription"},
        {"stream 1290", 1290, writer().row(0).b, ZVP_PARSER_ERROR_UNKNOWN, "parse_subscription"},
        {"no row node", 1280, writer().u32(1).b, ZVP_PARSER_ERROR_UNKNOWN, "parse_gazedata"},
        {"column not a column node", 1280, writer().row(1).u32(1).b, ZVP_PARSER_ERROR_UNKNOWN, "parse_gazedata"},
        {"wrong value type", 1280, writer().row(1).column(7).f16(1).b, ZVP_PARSER_ERROR_UNKNOWN, "parse_gazedata"},
        {"fewer columns than announced", 1284, writer().row(3).column(1).s64(1).b, ZVP_PARSER_ERROR_UNKNOWN,
         "parse_presence"},
        {"4095 announced columns", 1285, writer().row(4095).column(1).s64(1).b, ZVP_PARSER_ERROR_BUFFER_TOO_SMALL,
         "parse_wearable"},
    };
    if (!runtime_build) {
        cases.push_back({"foveated in the library", 1289, writer().row(0).b, ZVP_PARSER_ERROR_UNKNOWN, "parse_subscription"});
        cases.push_back({"limited image in the library", 1291, writer().row(0).b, ZVP_PARSER_ERROR_UNKNOWN,
                         "parse_subscription"});
    }
    for (const refused &r : cases) {
        parser_fixture f;
        zvp_message_t m{};
        // Anything printed while the message is refused is captured and discarded, keeping the
        // test output quiet.
        testing::internal::CaptureStdout();
        EXPECT_EQ(f.parse_one(message('S', 0, r.stream_id, 0, r.fields), m), r.result) << r.what;
        testing::internal::GetCapturedStdout();
        // Each refusal gives exactly one log line, and that line names the refusing function in
        // quotes.
        ASSERT_EQ(f.lines.size(), 1u) << r.what;
        EXPECT_NE(f.lines[0].find(std::string("in function \"") + r.function + "\""), std::string::npos) << f.lines[0];
        EXPECT_EQ(m.field_count, 0u) << r.what;
        // The stream stays in step: the next message parses.
        bytes next = message('N', 0, 1040, 0, {});
        EXPECT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);
        EXPECT_EQ(f.parse_one(next, m), 0) << r.what;
        EXPECT_EQ(m.notification, 1u);
    }
}

// What a parse gave, to compare two parsers by: the result, the log lines and the printed lines,
// and for a row its columns' ids, types and value bytes.
struct parse_outcome {
    int result = 0;
    std::vector<std::string> lines;
    std::string printed;
    std::vector<uint32_t> ids, types;
    std::vector<bytes> values;

    // Defaulted member-wise comparison, so that two outcomes are equal only when every recorded
    // part matches.
    bool operator==(const parse_outcome &) const = default;
};

// Clears the fixture's log lines so that only this parse's lines are recorded. Columns are
// recorded only for a successful one-field result. Each column's value is compared through the
// first 16 bytes of its value member.
parse_outcome parse_and_record(parser_fixture &f, const bytes &input) {
    parse_outcome o;
    zvp_message_t m{};
    f.lines.clear();
    testing::internal::CaptureStdout();
    o.result = f.parse_one(input, m);
    o.printed = testing::internal::GetCapturedStdout();
    o.lines = f.lines;
    if (o.result == 0 && m.field_count == 1) {
        const zvp_field_t &row = m.fields[0];
        for (uint32_t i = 0; i < row.value.list.count; ++i) {
            const zvp_column_t &c = row.value.list.items.row[i];
            o.ids.push_back(c.column_id);
            o.types.push_back(c.value.type);
            const auto *v = reinterpret_cast<const uint8_t *>(&c.value.value);
            o.values.emplace_back(v, v + 16);
        }
    }
    // Reads on until NEED_MORE_DATA, so the fixture's next parse starts at a message boundary.
    while (zvp_parser_parse(f.p, &m) != ZVP_PARSER_ERROR_NEED_MORE_DATA) {
    }
    return o;
}

// Only streams whose columns are all of these forms take part in the test that follows. That is
// gaze, presence, wearable, sync port and, in the runtime build, foveated.
bool fixed_width(form f) { return f != blob && f != flag && f != regions && f != leds; }

TEST(ZvpRows, RowsAfterTheFirstOfAStreamReadAsAFreshParserReadsThem) {
    // A parser that has read a stream's row reads the rows after it through the columns it
    // learned. Every later row, whether it repeats those columns with new values, is one byte
    // off anywhere, or stops short anywhere, gives what a parser that never saw the stream gives.
    for (const stream_case &sc : streams()) {
        if (!std::all_of(sc.columns.begin(), sc.columns.end(), [](const column_case &c) { return fixed_width(c.f); }))
            continue;
        // Builds a full row in table order. Each value is seeded by its column id plus seed, so
        // row(7) differs from row(0) in every column.
        auto row = [&](uint32_t seed) {
            writer w;
            w.row(static_cast<uint32_t>(sc.columns.size()));
            for (const column_case &c : sc.columns) put(w.column(c.id), c.f, c.id + seed);
            return w.b;
        };
        const bytes first = row(0);
        // "a byte behind" is row(7) with one zero byte appended after the last column.
        std::vector<std::pair<std::string, bytes>> later = {{"new values", row(7)}, {"a byte behind", row(7)}};
        later[1].second.push_back(0);
        for (size_t at = 0; at < first.size(); ++at) {
            bytes b = row(7);
            b[at] ^= 0x41;
            later.push_back({"byte " + std::to_string(at) + " changed", b});
            later.push_back({"cut at " + std::to_string(at), bytes(b.begin(), b.begin() + static_cast<long>(at))});
        }
        size_t checked = 0;
        for (const auto &[what, fields] : later) {
            if (fields.empty()) continue;
            // Both parsers are new for every case, so the learned one knows only what `first`
            // taught it.
            parser_fixture learned, fresh;
            const parse_outcome seen = parse_and_record(learned, message('S', 0, sc.stream_id, 0, first));
            ASSERT_EQ(seen.result, 0) << sc.name;
            ASSERT_EQ(seen.ids.size(), sc.columns.size()) << sc.name;
            const bytes next = message('S', 0, sc.stream_id, 0, fields);
            const parse_outcome expected = parse_and_record(fresh, next);
            EXPECT_TRUE(parse_and_record(learned, next) == expected) << sc.name << ": " << what;
            ++checked;
        }
        // There are 2 + 2·size cases and only the empty cut is skipped. For a 40-byte row that
        // leaves 81 checked, which is more than 80.
        EXPECT_GT(checked, 2 * first.size()) << sc.name;
    }
}

TEST(ZvpRows, RowRoomIsTheScratchArea) {
    // Thirty decoded gaze columns need 520 + 30 x 528 bytes: a 24,016-byte block holds them,
    // a 12,000-byte one refuses the row instead of writing past it.
    const stream_case gaze = streams()[0];
    writer w;
    w.row(static_cast<uint32_t>(gaze.columns.size()) + 2);
    for (const column_case &c : gaze.columns) put(w.column(c.id), c.f, c.id);
    // Columns 15 and 16 are not in gaze's table. They take row slots undecoded, bringing the count
    // to 28 + 2 = 30.
    w.column(15).u32(0).column(16).u32(0);
    ASSERT_EQ(gaze.columns.size() + 2, 30u);
    EXPECT_EQ(ZVP_ROW_SCRATCH(30), 16360u);
    {
        parser_fixture big(24016);
        zvp_message_t m{};
        ASSERT_EQ(big.parse_one(message('S', 0, 1280, 0, w.b), m), 0);
        EXPECT_EQ(m.fields[0].value.list.count, 30u);
    }
    parser_fixture small(12000);
    zvp_message_t m{};
    EXPECT_EQ(small.parse_one(message('S', 0, 1280, 0, w.b), m), ZVP_PARSER_ERROR_BUFFER_TOO_SMALL);

    // Image collection list elements past the scratch end fail the row.
    const size_t size = zvp_parser_state_size() + ZVP_ROW_SCRATCH(1) + 2 * sizeof(etp_led_conf_t);
    parser_fixture tight(size);
    writer ic;
    ic.row(1).column(14);
    put(ic, leds, 0);
    EXPECT_EQ(tight.parse_one(message('S', 0, 1288, 0, ic.b), m), ZVP_PARSER_ERROR_BUFFER_TOO_SMALL);
}

TEST(ZvpRows, CopyingARowKeepsOnlyInlineColumns) {
    parser_fixture f;
    zvp_message_t m{};
    ASSERT_EQ(f.parse_one(message('S', 0, 1280, 0, writer().row(2).column(1).s64(3).column(7).u32(1).b), m), 0);
    zvp_field_t copy;
    ASSERT_EQ(copy_response_field(&copy, &m.fields[0], parser_fixture::alloc, parser_fixture::release, &f), 0);
    EXPECT_EQ(copy.value.list.items.row[1].value.value.u32, 1u);
    free_response_field(&copy, parser_fixture::release, &f);
    ASSERT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);
    ASSERT_EQ(f.parse_one(message('S', 0, 1281, 0, writer().row(1).column(5).blob({1}).b), m), 0);
    // A row holding a blob column is refused by copy_response_field. After that refusal, live of 0
    // shows that nothing allocated was left behind.
    EXPECT_EQ(copy_response_field(&copy, &m.fields[0], parser_fixture::alloc, parser_fixture::release, &f),
              ZVP_PARSER_ERROR_UNKNOWN);
    EXPECT_EQ(f.live, 0);
}

}  // namespace
