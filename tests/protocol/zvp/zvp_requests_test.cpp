// zvp request builders (golden bytes per family), response definitions, stream ids, both builds.
#include "foundation/qivra_build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/zvp/zvp_parser.h"
#include "protocol/zvp/zvp_requests.h"

// This is declared with C linkage so the test links against a routine built from plain C. The
// routine reports success with 0, which shows the headers compile and round-trip outside C++.
extern "C" int zvp_c_round_trip(void);

namespace {

TEST(ZvpCHeaders, RoundTripFromPlainC) { EXPECT_EQ(zvp_c_round_trip(), 0); }

using bytes = std::vector<uint8_t>;

#if !QIVRA_IS_CLIENT_BUILD
// Tests read this constant to pick per-build expected values in ordinary expressions. Only the
// test bodies that differ by build are wrapped in preprocessor branches.
constexpr bool runtime_build = true;
#else
constexpr bool runtime_build = false;
#endif

// The builder is called on a buffer filled with 0xEE. If the builder skipped a byte and relied on
// zeroed memory, the 0xEE would show up in the kept bytes. A result of zero or less becomes an
// empty vector, so a refused build never equals a golden sequence.
template <typename Build>
bytes built(Build b, uint32_t size = 1024) {
    std::vector<uint8_t> buf(size, 0xEE);
    int n = b(buf.data(), size);
    return n > 0 ? bytes(buf.begin(), buf.begin() + n) : bytes{};
}

// The builder's first argument shows up big-endian in header bytes 4 to 7: 5 here, and 7, 9 and 2
// in the golden cases. The last header word holds the payload length, which is zero for a request
// without fields.
TEST(ZvpRequests, HeaderOnlyRequest) {
    const bytes expect{0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x03, 0xF2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // A buffer of exactly 24 bytes is enough for this header-only request.
    EXPECT_EQ(built([](void *b, uint32_t n) { return zvp_calibration_start(5, b, n); }, 24), expect);
    uint8_t small[23];
    // A buffer one byte short of the 24-byte header makes the builder refuse and return 0 instead
    // of writing a partial request.
    EXPECT_EQ(zvp_calibration_start(5, small, sizeof small), 0);
}

TEST(ZvpRequests, GoldenBytesPerFamily) {
    struct golden {
        const char *what;
        int (*build)(void *, uint32_t);
        bytes expect;
    };
    // Each case covers one field encoding family and uses the default 1024-byte buffer. Every
    // expected sequence starts with the 24-byte header, whose last word equals the remaining
    // length: 35 - 24 = 11 (0x0B) in the first case.
    const golden cases[] = {
        {"u32 field: calibration_start_enabled_eye(5, 3)",
         [](void *b, uint32_t n) { return zvp_calibration_start_enabled_eye(5, 3, b, n); },
         {0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF3,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00,
          0x00, 0x00, 0x03}},
        {"point and eye: calibration_add_point(7, 0.5, -0.25, 3)",
         [](void *b, uint32_t n) { return zvp_calibration_add_point(7, 0.5f, -0.25f, 3, b, n); },
         {0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x06,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x25, 0x00, 0x00,
          0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x04, 0x00, 0x00, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03}},
        {"stream id and empty vector: xds_subscribe(9, gaze)",
         [](void *b, uint32_t n) { return zvp_xds_subscribe(9, 1, nullptr, 0, b, n); },
         {0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC4,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00,
          0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x05, 0x00,
          0x17, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {"string: config_get_key(2, \"ab\")",
         [](void *b, uint32_t n) { return zvp_config_get_key(2, "ab", b, n, nullptr); },
         {0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x1E,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00,
          0x14, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 0x61, 0x62}},
        {"blob: calibration_set_data(3, AA BB CC)",
         [](void *b, uint32_t n) {
             // The data lives inside the lambda, so the pointer passed to the builder is valid
             // only for that call.
             const uint8_t d[] = {0xAA, 0xBB, 0xCC};
             return zvp_calibration_set_data(3, d, 3, b, n);
         },
         {0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x56,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00,
          0x15, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC}},
        {"reversed pair: frequencies_set(4, 1, 2)",
         [](void *b, uint32_t n) { return zvp_frequencies_set(4, 1, 2, b, n); },
         {0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x7C,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1D, 0x00, 0x00,
          0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02, 0x2A, 0xF8,
          0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02,
          0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01}},
        {"float: framerate_set(6, 1.5)",
         [](void *b, uint32_t n) { return zvp_framerate_set(6, 1.5f, b, n); },
         {0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x54,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00,
          0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x80, 0x00}},
        {"u32 vector: upgrade_channel_protocol(1, {0x10000, 0x10008})",
         [](void *b, uint32_t n) {
             // The two values are encoded as a counted list of big-endian u32 words after their
             // own entry header.
             const uint32_t v[] = {0x10000, 0x10008};
             return zvp_upgrade_channel_protocol(1, v, 2, b, n, nullptr);
         },
         {0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00,
          0x17, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08}},
        {"string and blob: persistent_file_write(8, \"f\", 01)",
         [](void *b, uint32_t n) {
             const uint8_t d[] = {0x01};
             return zvp_persistent_file_write(8, "f", d, 1, b, n, nullptr);
         },
         {0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0xFE,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00,
          0x14, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x66,
          0x15, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x01}},
        {"two points: lens_configuration_set(1, (1, 0, -1), (0, 0, 0))",
         [](void *b, uint32_t n) {
             const float l[] = {1, 0, -1}, r[] = {0, 0, 0};
             return zvp_lens_configuration_set(1, l, r, b, n);
         },
         {0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xBE,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x62, 0x00, 0x00,
          0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 0x1F, 0x41,
          0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x04, 0x00, 0x00, 0x00, 0x08, 0xFF, 0xFF, 0xFC, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 0x1F, 0x41,
          0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    // The case label is streamed into the failure message so a mismatch names its family.
    for (const golden &g : cases) EXPECT_EQ(built(g.build), g.expect) << g.what;
}

TEST(ZvpRequests, XconfigSetEndsWithTheEmptyList) {
    const float c[] = {0, 0, 0};
    bytes b = built([&](void *buf, uint32_t n) { return zvp_xconfig_set(1, c, c, c, 0, 0, buf, n); });
    // The size is 24 header bytes, 2 leading bytes, one 48-byte block for each of the three
    // points, and an 18-byte tail. That gives a payload of 2 + 144 + 18 = 164, which matches the
    // 0xA4 checked next.
    ASSERT_EQ(b.size(), 24u + 2 + 3 * 48 + 18);
    const bytes header_tail{0x00, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA4};
    // Only bytes 12 to 23 are compared, which skips the transaction word and leaves the operation
    // code and payload length.
    EXPECT_EQ(bytes(b.begin() + 12, b.begin() + 24), header_tail);
    const bytes list{0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00,
                     0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x30, 0x39};
    // The tail is fixed and does not follow the two zero arguments passed to the builder.
    EXPECT_EQ(bytes(b.end() - 18, b.end()), list);
}

TEST(ZvpRequests, RefusedInputsBuildNothing) {
    uint8_t buf[256];
    // A null data pointer with a nonzero length is refused and builds nothing.
    EXPECT_EQ(zvp_calibration_set_data(1, nullptr, 4, buf, sizeof buf), 0);
    EXPECT_EQ(zvp_custom_command(1, nullptr, 4, buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(zvp_name_set(1, nullptr, buf, sizeof buf), 0);
    EXPECT_EQ(zvp_xconfig_set(1, nullptr, nullptr, nullptr, 0, 0, buf, sizeof buf), 0);
    // The request with a u32 field takes 35 bytes, the same length as its golden case, so 34 bytes
    // fails and exactly 35 succeeds.
    EXPECT_EQ(zvp_calibration_start_enabled_eye(1, 3, buf, 34), 0);  // one byte short
    EXPECT_EQ(zvp_calibration_start_enabled_eye(1, 3, buf, 35), 35);
    // A null pointer with zero length is accepted. It builds the header, the 2 leading bytes and a
    // 9-byte empty entry, 35 bytes in all.
    EXPECT_EQ(zvp_custom_command(1, nullptr, 0, buf, sizeof buf, nullptr), 24 + 2 + 9);
}

TEST(ZvpRequests, StreamTypeToStreamId) {
    struct conv {
        uint32_t type, id;
    };
    // These conversions hold in both builds. Type 0 and type 14 map to id 0, and type 8 is the one
    // value outside the 1280 to 1292 range.
    const conv both[] = {{0, 0},     {1, 1280},  {2, 1281},  {3, 1282},  {4, 1283},  {5, 1284}, {6, 1285},
                         {7, 1290},  {8, 6000},  {9, 1286},  {10, 1287}, {11, 1288}, {14, 0}};
    for (const conv &c : both) EXPECT_EQ(zvp_stream_id_from_xds(c.type), c.id) << c.type;
    // Types 12 and 13 get ids only in the runtime build and map to 0 in the client build.
    EXPECT_EQ(zvp_stream_id_from_xds(12), runtime_build ? 1289u : 0u);
    EXPECT_EQ(zvp_stream_id_from_xds(13), runtime_build ? 1291u : 0u);

    // The builders carry the conversion: stream type 13 in word 9 of xds_unsubscribe's field.
    bytes b = built([](void *buf, uint32_t n) { return zvp_xds_unsubscribe(1, 13, buf, n); });
    // An unsubscribe request is 35 bytes, and its last four bytes hold the converted id
    // big-endian: 0x050B is 1291 for type 13 in the runtime build.
    ASSERT_EQ(b.size(), 35u);
    const bytes id13 = runtime_build ? bytes{0x00, 0x00, 0x05, 0x0B} : bytes{0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(bytes(b.end() - 4, b.end()), id13);

    // The reverse table is the same in both builds. It maps 1289 and 1291 back to 12 and 13 even
    // though the client build never produces them, and it maps 1292 to type 0.
    const conv back[] = {{1, 1280}, {2, 1281},  {3, 1282},  {4, 1283},  {5, 1284}, {6, 1285}, {9, 1286},
                         {10, 1287}, {11, 1288}, {12, 1289}, {7, 1290},  {13, 1291}, {8, 6000}, {0, 1292}};
    for (const conv &c : back) EXPECT_EQ(zvp_xds_from_stream_id(c.id), c.type) << c.id;
}

// One expected definition is a response id plus its ordered pairs of field id and type code.
struct def_case {
    uint32_t id;
    std::vector<std::pair<uint32_t, uint32_t>> fields;  // field id, type code
};

const std::vector<def_case> &common_definitions() {
    // The function-local static is built once on first use and shared by every later call.
    static const std::vector<def_case> defs = {
        {1000, {{0, 1}}},  {1032, {{52, 1}}}, {1071, {{52, 1}}}, {1090, {{1, 11}}}, {1100, {{2, 13}}},
        {1200, {{3, 14}}}, {1210, {{4, 15}}}, {1310, {{32, 18}}}, {1330, {{45, 21}}}, {1350, {{51, 22}}},
        {1400, std::vector<std::pair<uint32_t, uint32_t>>(8, {6, 10})},
        {1420, {{7, 7}, {8, 7}, {9, 7}, {10, 7}}},
        {1430, {{14, 10}, {15, 10}, {16, 10}}}, {1450, {{14, 10}, {15, 10}, {16, 10}}},
        {1460, {{17, 1}}}, {1480, {{19, 10}, {20, 10}}}, {1485, {{21, 1}}}, {1490, {{46, 21}}},
        {1510, {{41, 13}}}, {1610, {{23, 5}}}, {1630, {{24, 6}}}, {1640, {{23, 5}}}, {1650, {{47, 23}}},
        {1670, {{48, 24}}}, {1680, {{47, 23}}}, {1700, {{25, 7}}}, {1810, {{26, 20}}}, {1820, {{27, 20}}},
        {1920, {{40, 1}}}, {2010, {{34, 7}}}, {2030, {{33, 8}}},
        {2110, {{35, 1}, {36, 5}, {37, 5}, {38, 10}, {39, 10}}},
        {3060, {{42, 8}}}, {3080, {{43, 7}, {44, 13}}}, {3110, {{31, 1}}}, {3170, {{50, 1}}}, {3180, {{50, 1}}},
        {3200, {{53, 7}}}, {3220, {{49, 1}}}, {5000, {{22, 13}}},
        // Operations and notifications without fields.
        {1010, {}}, {1070, {}}, {1110, {}}, {1220, {}}, {1440, {}}, {1040, {}}, {1240, {}}, {3070, {}},
        {3090, {}}, {3310, {}}, {9999, {}},
    };
    return defs;
}

void expect_definition(const def_case &c) {
    zvp_response_definition_t d;
    // Filling the struct with 0xAB makes any slot the definition function leaves unwritten keep a
    // known pattern.
    std::memset(&d, 0xAB, sizeof d);
    zvp_response_definition(c.id, &d);
    // ASSERT returns from this helper before the loop, so a wrong count never indexes past the
    // expected fields.
    ASSERT_EQ(d.count, c.fields.size()) << c.id;
    for (size_t i = 0; i < c.fields.size(); ++i) {
        EXPECT_EQ(d.field_id[i], c.fields[i].first) << c.id << " field " << i;
        EXPECT_EQ(d.type[i], c.fields[i].second) << c.id << " field " << i;
    }
    if (c.fields.empty()) {
        // For an empty definition only the count is written, so the first field slot still holds
        // the fill pattern.
        EXPECT_EQ(d.field_id[0], 0xABABABABu) << c.id;  // rest untouched
    }
}

TEST(ZvpDefinitions, EveryDefinition) {
    for (const def_case &c : common_definitions()) expect_definition(c);
    // The builds disagree on six ids. Ids 1351 and 2120 have fields only in the runtime build, and
    // 3300, 3320 and 3330 have fields only in the client build. Ids 3210, 3300, 3320 and 3330 use
    // different fields in each build.
    if (runtime_build) {
        for (const def_case &c : std::vector<def_case>{{1351, {{51, 22}}},
                                                       {2120, {{54, 27}, {55, 12}, {56, 2}}},
                                                       {3210, {{57, 7}}},
                                                       {3300, {}},
                                                       {3320, {}},
                                                       {3330, {}}})
            expect_definition(c);
    } else {
        for (const def_case &c : std::vector<def_case>{{1351, {}},
                                                       {2120, {}},
                                                       {3210, {{54, 7}}},
                                                       {3300, {{55, 7}}},
                                                       {3320, {{56, 8}}},
                                                       {3330, {{55, 7}}}})
            expect_definition(c);
    }
}

TEST(ZvpDefinitions, BuildersFillTheirDefinition) {
    uint8_t buf[128];
    zvp_response_definition_t d{};
    // The unit information request is header-only, 24 bytes, and it still fills a four-field
    // definition through the last argument.
    ASSERT_EQ(zvp_info_get_unit_information(1, buf, sizeof buf, &d), 24);
    EXPECT_EQ(d.count, 4u);
    // Setting the count to 77 first shows that the erase builder overwrites it with 0 for a
    // fieldless response.
    d.count = 77;
    ASSERT_GT(zvp_persistent_file_erase(1, "x", buf, sizeof buf, &d), 0);
    EXPECT_EQ(d.count, 0u);
    d.count = 77;
    // With 23 bytes the header cannot fit, so the builder returns 0 before touching the
    // definition.
    EXPECT_EQ(zvp_geometry_mounting_get(1, buf, 23, &d), 0);
    EXPECT_EQ(d.count, 77u);  // nothing built, nothing filled
}

#if !QIVRA_IS_CLIENT_BUILD
// These operations exist only in the runtime build, and each produces a header-only request.
TEST(ZvpRequests, RuntimeOnlyOperations) {
    EXPECT_EQ(built([](void *b, uint32_t n) { return zvp_get_capabilities_all(3, b, n, nullptr); }),
              (bytes{0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x47,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(built([](void *b, uint32_t n) { return zvp_hardware_configuration_get(3, b, n, nullptr); }),
              (bytes{0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x48,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // The runtime build returns one fixed version string. The client build checks only the
    // string's length.
    EXPECT_STREQ(etp_get_version(), "Jul 12 2019");
}
#else
TEST(ZvpRequests, ClientOnlyOperations) {
    // In the client build, a one-character string is encoded as an entry header, a big-endian
    // length of 1 and the byte itself, giving a 12-byte payload.
    EXPECT_EQ(built([](void *b, uint32_t n) { return zvp_face_type_set(1, "x", b, n); }),
              (bytes{0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0xEE,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00,
                     0x14, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x78}));
    EXPECT_EQ(built([](void *b, uint32_t n) { return zvp_face_type_get(2, b, n, nullptr); }),
              (bytes{0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0xE4,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(built([](void *b, uint32_t n) { return zvp_face_type_enumerate(2, b, n, nullptr); }),
              (bytes{0x00, 0x00, 0x00, 0x51, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0xF8,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(std::strlen(etp_get_version()), 11u);  // "Mmm dd yyyy"
}

TEST(ZvpTimesync, PacketsAndParsing) {
    uint8_t p[18];
    // A timestamp packet is 18 bytes: four 32-bit words in host byte order followed by two zero
    // bytes.
    ASSERT_EQ(zvp_timesync_timestamp(0x01020304, p, sizeof p), 18);
    uint32_t words[4];
    std::memcpy(words, p, 16);  // host order, unlike the zvp header
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 0x01020304u);
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(words[3], 0u);
    EXPECT_EQ(p[16] | p[17], 0);
    // The version builder refuses a 17-byte buffer and a null buffer, returning 0 in both cases.
    EXPECT_EQ(zvp_timesync_version(7, p, 17), 0);
    EXPECT_EQ(zvp_timesync_version(7, nullptr, 18), 0);

    // The second member starts as 0xDEAD so the test can see whether a parse overwrites it.
    zvp_timesync_packet_t out{0, 0, 0, 0xDEAD};
    // A null input or a null output is a parameter error. A short packet is a protocol error
    // instead.
    EXPECT_EQ(zvp_timesync_parse(nullptr, 18, &out), ZVP_PARSER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zvp_timesync_parse(p, 18, nullptr), ZVP_PARSER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zvp_timesync_parse(p, 17, &out), ZVP_PARSER_ERROR_PROTOCOL);
    uint32_t reply[4] = {3, 1, 2, 3};
    uint8_t raw[18] = {};
    std::memcpy(raw, reply, 16);
    // A first word of 3 is rejected as a protocol error even with a full 18-byte packet.
    EXPECT_EQ(zvp_timesync_parse(raw, 18, &out), ZVP_PARSER_ERROR_PROTOCOL);
    reply[0] = 2;
    std::memcpy(raw, reply, 16);
    // A first word of 2 is parsed as a version reply, which sets kind and first from the first two
    // words and leaves second unchanged.
    ASSERT_EQ(zvp_timesync_parse(raw, 18, &out), ZVP_PARSER_ERROR_NO_ERROR);
    EXPECT_EQ(out.kind, 2u);
    EXPECT_EQ(out.first, 2u);
    EXPECT_EQ(out.second, 0xDEADu);  // a version reply leaves it
    reply[0] = 1;
    std::memcpy(raw, reply, 16);
    // A first word of 1 is parsed as a timestamp reply, which sets second from the fourth word, 3
    // here.
    ASSERT_EQ(zvp_timesync_parse(raw, 18, &out), ZVP_PARSER_ERROR_NO_ERROR);
    EXPECT_EQ(out.second, 3u);
}
#endif

}  // namespace
