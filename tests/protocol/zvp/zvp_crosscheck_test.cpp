// Second reading of the zvp/etp wire: hand-worked byte strings for requests, codec nodes and
// received messages, in both directions and both builds.
#include "foundation/qivra_build.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/zvp/etp.h"
#include "protocol/zvp/zvp_parser.h"
#include "protocol/zvp/zvp_requests.h"
#include "tests/protocol/zvp/parser_fixture.h"
#include "tests/protocol/zvp/hex_bytes.h"

namespace {

using bytes = std::vector<uint8_t>;

using hex_bytes::hex;

// The builder gets a 512-byte buffer prefilled with 0xEE. Only the byte count it returns is kept,
// and a return of zero or less gives an empty vector, which never equals a non-empty expectation.
template <typename Build>
bytes built(Build b, uint32_t size = 512) {
    bytes buf(size, 0xEE);
    int n = b(buf.data(), size);
    return n > 0 ? bytes(buf.begin(), buf.begin() + n) : bytes{};
}

// ---- requests --------------------------------------------------------------------------------

struct request_case {
    const char *name;
    bytes expected;
    bytes actual;
};

// hex() skips spaces and '|', so these only group the header words and fields for reading.
TEST(ZvpCrosscheck, RequestsByteForByte) {
    const float left[3] = {1.0f, 0.0f, -1.0f};
    const float right[3] = {0.5f, 2.0f, -0.25f};
    const uint32_t column[1] = {5};
    const uint32_t versions[2] = {3, 0x10000};
    const uint8_t content[3] = {0xDE, 0xAD, 0xBE};
    const request_case cases[] = {
        {"add point 3d: three fixed22x42 then the eye",
         hex("00000051 01020304 00000000 00000407 00000000 00000032 0000"
             "04 00000008 0000020000000000 | 04 00000008 ffffff0000000000 | 04 00000008 0000080000000000"
             "02 00000004 00000001"),
         built([](void *b, uint32_t n) { return zvp_calibration_add_point_3d(0x01020304, 0.5f, -0.25f, 2.0f, 1, b, n); })},
        {"framerate set: fixed16x16",
         hex("00000051 00000007 00000000 00000654 00000000 0000000b 0000 | 03 00000004 003c8000"),
         built([](void *b, uint32_t n) { return zvp_framerate_set(7, 60.5f, b, n); })},
        {"framerate set: negative fixed16x16",
         hex("00000051 00000008 00000000 00000654 00000000 0000000b 0000 | 03 00000004 ffff4000"),
         built([](void *b, uint32_t n) { return zvp_framerate_set(8, -0.75f, b, n); })},
        {"frequencies set: pair reversed on the wire",
         hex("00000051 00000009 00000000 0000067c 00000000 0000001d 0000"
             "05 00000004 00022af8 | 02 00000004 0000003c | 02 00000004 00000078"),
         built([](void *b, uint32_t n) { return zvp_frequencies_set(9, 120, 60, b, n); })},
        {"persistent file write: string then blob",
         hex("00000051 00000003 00000000 00000bfe 00000000 00000019 0000"
             "14 00000006 00000002 6162 | 15 00000007 00000003 deadbe"),
         built([&](void *b, uint32_t n) { return zvp_persistent_file_write(3, "ab", content, 3, b, n, nullptr); })},
        {"subscribe: converted stream id then a u32 vector",
         hex("00000051 a0b0c0d0 00000000 000004c4 00000000 00000018 0000"
             "02 00000004 00000506 | 17 00000008 00000001 00000005"),
         built([&](void *b, uint32_t n) { return zvp_xds_subscribe(0xA0B0C0D0u, 9, column, 1, b, n); })},
        {"unsubscribe custom stream: 6000",
         hex("00000051 00000002 00000000 000004ce 00000000 0000000b 0000 | 02 00000004 00001770"),
         built([](void *b, uint32_t n) { return zvp_xds_unsubscribe(2, 8, b, n); })},
        {"columns of stream type 7: 1290",
         hex("00000051 00000005 00000000 000004ba 00000000 0000000b 0000 | 02 00000004 0000050a"),
         built([](void *b, uint32_t n) { return zvp_xds_enumerate_stream_type_columns(5, 7, b, n, nullptr); })},
        {"upgrade channel protocol: u32 vector of two",
         hex("00000051 00000001 00000000 000003e8 00000000 00000013 0000"
             "17 0000000c 00000002 00000003 00010000"),
         built([&](void *b, uint32_t n) { return zvp_upgrade_channel_protocol(1, versions, 2, b, n, nullptr); })},
        {"illumination mode set: empty string",
         hex("00000051 00000002 00000000 000007e4 00000000 0000000b 0000 | 14 00000004 00000000"),
         built([](void *b, uint32_t n) { return zvp_diode_config_set(2, "", b, n); })},
        {"dump images: two u32 in order",
         hex("00000051 00000006 00000000 000005dc 00000000 00000014 0000"
             "02 00000004 00000002 | 02 00000004 0000001e"),
         built([](void *b, uint32_t n) { return zvp_diagnostics_dump_images(6, 2, 30, b, n); })},
        {"lens configuration set: two point3d nodes, floats widened",
         hex("00000051 00000004 00000000 000005be 00000000 00000062 0000"
             "05 00000004 00031f41 | 04 00000008 0000040000000000 | 04 00000008 0000000000000000"
             "04 00000008 fffffc0000000000"
             "05 00000004 00031f41 | 04 00000008 0000020000000000 | 04 00000008 0000080000000000"
             "04 00000008 ffffff0000000000"),
         built([&](void *b, uint32_t n) { return zvp_lens_configuration_set(4, left, right, b, n); })},
        {"pause state: all-ones transaction id",
         hex("00000051 ffffffff 00000000 00000c1c 00000000 0000000b 0000 | 02 00000004 00000001"),
         built([](void *b, uint32_t n) { return zvp_set_tracker_pause_state(0xFFFFFFFFu, 1, b, n); })},
        {"custom command: empty blob",
         hex("00000051 0000000a 00000000 00001388 00000000 0000000b 0000 | 15 00000004 00000000"),
         built([](void *b, uint32_t n) { return zvp_custom_command(10, nullptr, 0, b, n, nullptr); })},
        {"remote wake deactivate: header only",
         hex("00000051 0000000b 00000000 00000bea 00000000 00000000"),
         built([](void *b, uint32_t n) { return zvp_remote_wake_deactivate(11, b, n); })},
    };
    // The case name is printed with any mismatch.
    for (const request_case &c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// framerate_set needs 24 + 2 + 9 = 35 bytes. A buffer that is even one byte short is refused with
// 0, and no partial message is returned.
TEST(ZvpCrosscheck, RequestNeedsRoomForEveryByte) {
    auto frame = [](uint32_t size) {
        // At least one byte is allocated so that data() points at real storage.
        bytes buf(size ? size : 1);
        return zvp_framerate_set(7, 60.5f, buf.data(), size);
    };
    EXPECT_EQ(frame(35), 35);
    EXPECT_EQ(frame(34), 0);
    EXPECT_EQ(frame(26), 0);
    EXPECT_EQ(frame(25), 0);
    bytes buf(24);
    // A header-only request fits exactly in 24 bytes, while one that carries a field does not.
    EXPECT_EQ(zvp_remote_wake_deactivate(1, buf.data(), 24), 24);
    EXPECT_EQ(zvp_set_tracker_pause_state(1, 1, buf.data(), 24), 0);
}

// Filling the definition with 0xAB first shows any member the builder leaves unset.
TEST(ZvpCrosscheck, BuilderDefinitionsForThisBuild) {
    zvp_response_definition_t d;
    std::memset(&d, 0xAB, sizeof d);
    bytes buf(64);
    // An empty u32 vector is a 9-byte field (tag, length, count), so the request is 24 + 2 + 9 =
    // 35 bytes.
    ASSERT_EQ(zvp_upgrade_channel_protocol(1, nullptr, 0, buf.data(), 64, &d), 24 + 2 + 9);
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.field_id[0], 0u);
    EXPECT_EQ(d.type[0], 1u);
    std::memset(&d, 0xAB, sizeof d);
    ASSERT_GT(zvp_persistent_file_erase(1, "f", buf.data(), 64, &d), 0);
    EXPECT_EQ(d.count, 0u);

    struct expect_def {
        uint32_t id, count, field0, type0, field_last, type_last;
    };
    // Each row gives the request id, the number of response fields, and the field id and type of
    // the first and last field.
    const expect_def defs[] = {
        {2110, 5, 35, 1, 39, 10}, {1420, 4, 7, 7, 10, 7},  {3080, 2, 43, 7, 44, 13},
        {1480, 2, 19, 10, 20, 10}, {1090, 1, 1, 11, 1, 11}, {1670, 1, 48, 24, 48, 24},
        {1330, 1, 45, 21, 45, 21}, {1350, 1, 51, 22, 51, 22}, {3220, 1, 49, 1, 49, 1},
        {1640, 1, 23, 5, 23, 5},  {1630, 1, 24, 6, 24, 6},  {2030, 1, 33, 8, 33, 8},
    };
    for (const expect_def &e : defs) {
        zvp_response_definition(e.id, &d);
        ASSERT_EQ(d.count, e.count) << e.id;
        EXPECT_EQ(d.field_id[0], e.field0) << e.id;
        EXPECT_EQ(d.type[0], e.type0) << e.id;
        // Indexing with count - 1 relies on the ASSERT above having checked the count.
        EXPECT_EQ(d.field_id[e.count - 1], e.field_last) << e.id;
        EXPECT_EQ(d.type[e.count - 1], e.type_last) << e.id;
    }
    // Id 1351 has a response definition only in the runtime build, and 3330 only in the client
    // build.
    zvp_response_definition(1351, &d);
    EXPECT_EQ(d.count, runtime_build ? 1u : 0u);
    zvp_response_definition(3330, &d);
    EXPECT_EQ(d.count, runtime_build ? 0u : 1u);
    // Requests without a response definition: only their status matters.
    for (uint32_t id : {1010u, 1030u, 1110u, 1220u, 1440u, 1620u, 1660u, 1710u, 3070u, 3090u, 3100u}) {
        zvp_response_definition(id, &d);
        EXPECT_EQ(d.count, 0u) << id;
    }
}

// ---- codec nodes and fields ------------------------------------------------------------------

struct encoded {
    // The block is zero-initialised, and written() returns only the bytes up to the current write
    // position.
    std::array<uint8_t, 1024> block{};
    sbuff_t sb{};
    encoded() { sbuff_init_wr(&sb, block.data(), static_cast<uint32_t>(block.size())); }
    bytes written() const { return bytes(block.begin(), block.begin() + sb.write_pos); }
};

TEST(ZvpCrosscheck, NodeEncodingsByteForByte) {
    {
        encoded e;
        const etp_extension_t x{1, 2, 3, "x"};
        // The prolog and the four fields that follow are compared as one byte string.
        ASSERT_EQ(tree_encode_extension(&e.sb, &x), 0);
        EXPECT_EQ(e.written(), hex("05 00000004 00042328 | 02 00000004 00000001 | 02 00000004 00000002"
                                   "14 00000005 00000001 78 | 02 00000004 00000003"));
    }
    {
        encoded e;
        const etp_xds_sttype_t t{1280, 60, "g", ""};
        ASSERT_EQ(tree_encode_xds_sttype(&e.sb, &t), 0);
        EXPECT_EQ(e.written(), hex("05 00000004 00041389 | 02 00000004 00000500 | 14 00000005 00000001 67"
                                   "14 00000004 00000000 | 02 00000004 0000003c"));
    }
    {
        encoded e;
        const etp_xds_stcol_t c{7, 8, 9, "", "v"};
        ASSERT_EQ(tree_encode_xds_stcol(&e.sb, &c), 0);
        EXPECT_EQ(e.written(), hex("05 00000004 00051388 | 02 00000004 00000007 | 14 00000004 00000000"
                                   "14 00000005 00000001 76 | 02 00000004 00000008 | 02 00000004 00000009"));
    }
    {
        encoded e;
        const etp_led_conf_t l{1, 2, 3, 0.5f};
        ASSERT_EQ(tree_encode_led_conf(&e.sb, &l), 0);
        EXPECT_EQ(e.written(), hex("05 00000004 00042ee0 | 02 00000004 00000001 | 02 00000004 00000002"
                                   "02 00000004 00000003 | 03 00000004 00008000"));
    }
    {
        encoded e;
        const etp_region_group_conf_t r{4, -1.0f, 0.25f, {10, 11, 12, 13, 14, 15}};
        ASSERT_EQ(tree_encode_region_group_conf(&e.sb, &r), 0);
        EXPECT_EQ(e.written(), hex("05 00000004 000932c8 | 02 00000004 00000004 | 03 00000004 ffff0000"
                                   "03 00000004 00004000 | 02 00000004 0000000a | 02 00000004 0000000b"
                                   "02 00000004 0000000c | 02 00000004 0000000d | 02 00000004 0000000e"
                                   "02 00000004 0000000f"));
    }
    {
        encoded e;
        etp_confkey_t k{};
        k.name = "k";
        k.a = 1, k.b = 2, k.c = 3;
        k.value_kind = ETP_CONFKEY_DOUBLE;
        k.value.f64 = -2.0;
        ASSERT_EQ(tree_encode_confkey(&e.sb, &k), 0);
        EXPECT_EQ(e.written(), hex("05 00000004 00051770 | 14 00000005 00000001 6b | 02 00000004 00000001"
                                   "02 00000004 00000002 | 02 00000004 00000003 | 04 00000008 fffff80000000000"));
    }
    {
        encoded e;
        const etp_point2d_f_t p{-0.5f, 1.0f};
        const etp_point3d_f_t q{0.0f, 2.0f, -3.0f};
        // Using | rather than || runs both encoders, and any non-zero return fails the assertion.
        ASSERT_EQ(tree_encode_point2d_f(&e.sb, &p) | tree_encode_point3d_f(&e.sb, &q), 0);
        EXPECT_EQ(e.written(), hex("05 00000004 00021f43 | 03 00000004 ffff8000 | 03 00000004 00010000"
                                   "05 00000004 00031f42 | 03 00000004 00000000 | 03 00000004 00020000"
                                   "03 00000004 fffd0000"));
    }
    {
        encoded e;
        const etp_keyvaluepair_t kv{0x01020304, "ok"};
        // All four encoders write into the same buffer one after another, so their outputs must
        // follow each other with no gap.
        ASSERT_EQ(tree_encode_keyvaluepair(&e.sb, &kv) | tree_encode_list(&e.sb, 2, 7) | tree_encode_xds_row(&e.sb, 3) |
                      tree_encode_xds_column(&e.sb, 1024),
                  0);
        EXPECT_EQ(e.written(), hex("05 00000004 00022710 | 02 00000004 01020304 | 14 00000006 00000002 6f6b"
                                   "05 00000004 00030100 | 02 00000004 00000007"
                                   "05 00000004 00030bb8"
                                   "05 00000004 00020bb9 | 02 00000004 00000400"));
    }
    {
        encoded e;
        const char *texts[] = {"a", ""};
        const int32_t s[] = {-1, 2};
        // The string vector length 0x0d is the 4-byte count plus (4 + 1) for "a" plus (4 + 0) for
        // "".
        ASSERT_EQ(field_encode_string_vector(&e.sb, texts, 2) | field_encode_s32_vector(&e.sb, s, 2) |
                      field_encode_s64(&e.sb, -2) | field_encode_u64(&e.sb, 0x0102030405060708ull),
                  0);
        EXPECT_EQ(e.written(), hex("1a 0000000d 00000002 00000001 61 00000000"
                                   "16 0000000c 00000002 ffffffff 00000002"
                                   "06 00000008 fffffffffffffffe | 07 00000008 0102030405060708"));
    }
}

// -1.99999 × 65536 is about -131071.3, which truncates to -131071 = 0xFFFE0001. -1e-13 × 2^42 is
// about -0.44, which becomes 0. Decoding divides by the same powers of two.
TEST(ZvpCrosscheck, FixedPointTruncatesTowardZero) {
    encoded e;
    ASSERT_EQ(field_encode_fixed16x16(&e.sb, -1.99999f) | field_encode_fixed22x42(&e.sb, -1e-13) |
                  field_encode_fixed22x42(&e.sb, -1.0) | field_encode_fixed16x16(&e.sb, 32767.5f),
              0);
    // floor would give fffe0000 and ffffffffffffffff.
    EXPECT_EQ(e.written(), hex("03 00000004 fffe0001 | 04 00000008 0000000000000000 | 04 00000008 fffffc0000000000"
                               "03 00000004 7fff8000"));
    bytes in = hex("03 00000004 ffff8000 | 04 00000008 0000000000000001 | 03 00000004 00000001");
    sbuff_t rd;
    sbuff_init_rd(&rd, in.data(), static_cast<uint32_t>(in.size()));
    float f = 0;
    double d = 0;
    ASSERT_EQ(field_decode_fixed16x16(&rd, &f), 0);
    // 0xFFFF8000 is -32768, and -32768 / 65536 = -0.5.
    EXPECT_EQ(f, -0.5f);
    ASSERT_EQ(field_decode_fixed22x42(&rd, &d), 0);
    EXPECT_EQ(d, std::ldexp(1.0, -42));
    ASSERT_EQ(field_decode_fixed16x16(&rd, &f), 0);
    EXPECT_EQ(f, std::ldexp(1.0f, -16));
}

// The camera mapping node has 26 children: 1 + 2 + 1 + 15 + 3 + 1 + 2 + 1. Its encoded size adds
// up to 440 bytes.
TEST(ZvpCrosscheck, CameraMappingNodeLayout) {
    etp_camera_mapping_t m{};
    m.a = -1;
    m.b = 1.5f;
    m.c = -0.5f;
    m.d = {1.0, 2.0, 3.0};
    for (int i = 0; i < 15; ++i) m.e[i] = i;
    m.f = 640, m.g = 480, m.h = -7;
    m.count = 2;
    m.values[0] = 0.25, m.values[1] = -0.25;
    m.i = {0, 0, 1};
    m.j = {0, 1, 0};
    m.k = 4.5;
    encoded e;
    ASSERT_EQ(tree_encode_camera_mapping(&e.sb, &m), 0);
    bytes w = e.written();
    // prolog, s32, two fixed16x16, point3d, 15 fixed22x42, three s32, vector of two, two point3d,
    // fixed22x42.
    ASSERT_EQ(w.size(), 9u + 9 + 9 + 9 + 48 + 15 * 13 + 27 + (9 + 16) + 96 + 13);
    EXPECT_EQ(bytes(w.begin(), w.begin() + 27), hex("05 00000004 001a332c | 01 00000004 ffffffff | 03 00000004 00018000"));
    // The three s32 and the vector follow the 15 fixed22x42 values.
    size_t at = 9 + 9 + 9 + 9 + 48 + 15 * 13;
    EXPECT_EQ(bytes(w.begin() + at, w.begin() + at + 27 + 25),
              hex("01 00000004 00000280 | 01 00000004 000001e0 | 01 00000004 fffffff9"
                  "19 00000014 00000002 0000010000000000 ffffff0000000000"));
    // The last field is k = 4.5, and 4.5 × 2^42 = 0x120000000000.
    EXPECT_EQ(bytes(w.end() - 13, w.end()), hex("04 00000008 0000120000000000"));

    sbuff_t rd;
    sbuff_init_rd(&rd, w.data(), static_cast<uint32_t>(w.size()));
    etp_camera_mapping_t back{};
    ASSERT_EQ(tree_decode_camera_mapping(&rd, &back), 0);
    // Decoding must consume every encoded byte, so no child is skipped or read twice.
    EXPECT_EQ(rd.available, 0u);
    EXPECT_EQ(back.h, -7);
    EXPECT_EQ(back.count, 2u);
    EXPECT_EQ(back.values[1], -0.25);
    EXPECT_EQ(back.j.y, 1.0);
    EXPECT_EQ(back.k, 4.5);
}

// The outer key has six children: the name, three u32 and two nested keys, one of which holds a
// further folder.
TEST(ZvpCrosscheck, ConfkeyFolderIsSkippedWhole) {
    // A folder with two nested keys (one with a value, one holding a further folder), then a
    // u32 that must still be readable afterwards.
    bytes in = hex("05 00000004 00061770 | 14 00000005 00000001 66 | 02 00000004 00000000 | 02 00000004 00000000"
                   "02 00000004 00000000"
                   "  05 00000004 00051770 | 14 00000005 00000001 61 | 02 00000004 00000001"
                   "  02 00000004 00000000 | 02 00000004 00000000 | 01 00000004 fffffffe"
                   "  05 00000004 00051770 | 14 00000005 00000001 62 | 02 00000004 00000000"
                   "  02 00000004 00000000 | 02 00000004 00000000"
                   "    05 00000004 00041770 | 14 00000005 00000001 63 | 02 00000004 00000000"
                   "    02 00000004 00000000 | 02 00000004 00000000"
                   "02 00000004 0000abcd");
    sbuff_t rd;
    sbuff_init_rd(&rd, in.data(), static_cast<uint32_t>(in.size()));
    etp_confkey_t k{};
    ASSERT_EQ(tree_decode_confkey(&rd, &k), 0);
    EXPECT_EQ(k.value_kind, (uint32_t)ETP_CONFKEY_NONE);
    EXPECT_STREQ(k.name, "f");
    uint32_t tail = 0;
    // Reading the trailing u32 only works if decoding consumed every nested level of the folder.
    ASSERT_EQ(field_decode_u32(&rd, &tail), 0);
    EXPECT_EQ(tail, 0xABCDu);
}

// ---- received messages -----------------------------------------------------------------------

bytes response(uint32_t tid, uint32_t op, const std::string &payload_hex) {
    bytes fields = hex(payload_hex);
    bytes head = hex("00000052");
    for (uint32_t v : {tid, 0u, op, 0u, static_cast<uint32_t>(fields.size() + 2)})
        for (int s = 24; s >= 0; s -= 8) head.push_back(static_cast<uint8_t>(v >> s));
    head.push_back(0), head.push_back(0);
    head.insert(head.end(), fields.begin(), fields.end());
    return head;
}

// The length 0x7d = 125 is the 2-byte prefix plus 9 + 9 + 9 + 48 + 48 for a u32, two fixed16x16
// and two point3d.
TEST(ZvpCrosscheck, MountingResponseFromLiteralBytes) {
    bytes in = hex("00000052 00000011 00000000 0000083e 00000000 0000007d 0000"
                   "02 00000004 00000005 | 03 00000004 00004000 | 03 00000004 ffe20000"
                   "05 00000004 00031f41 | 04 00000008 0000040000000000 | 04 00000008 0000080000000000"
                   "04 00000008 00000c0000000000"
                   "05 00000004 00031f41 | 04 00000008 fffffc0000000000 | 04 00000008 fffff80000000000"
                   "04 00000008 fffffe0000000000");
    parser_fixture f;
    zvp_message_t m{};
    ASSERT_EQ(f.parse_one(in, m), 0);
    EXPECT_EQ(m.transaction_id, 0x11u);
    EXPECT_EQ(m.kind, (uint32_t)ZVP_PACKET_RESPONSE);
    ASSERT_EQ(m.field_count, 5u);
    EXPECT_EQ(m.fields[0].type, 1u);
    EXPECT_EQ(m.fields[0].value.u32, 5u);
    EXPECT_EQ(m.fields[1].type, 5u);
    EXPECT_EQ(m.fields[1].value.f32, 0.25f);
    // 0xFFE20000 is -30 × 65536.
    EXPECT_EQ(m.fields[2].value.f32, -30.0f);
    EXPECT_EQ(m.fields[3].type, 10u);
    EXPECT_EQ(m.fields[3].value.point3[2], 3.0f);
    EXPECT_EQ(m.fields[4].type, 10u);
    EXPECT_EQ(m.fields[4].value.point3[0], -1.0f);
    EXPECT_EQ(m.fields[4].value.point3[2], -0.5f);
    // Nothing is left buffered after the single message.
    EXPECT_EQ(zvp_parser_parse(f.p, &m), ZVP_PARSER_ERROR_NEED_MORE_DATA);
}

TEST(ZvpCrosscheck, ConfigKeyValues) {
    // The prolog announces five children but only four follow. Each case appends the fifth, the
    // value, which decides the confkey member that is filled.
    const std::string key = "05 00000004 00051770 | 14 00000005 00000001 6b | 02 00000004 00000003"
                            "02 00000004 00000000 | 02 00000004 00000000";
    {
        parser_fixture f;
        zvp_message_t m{};
        ASSERT_EQ(f.parse_one(response(1, 1310, key + "04 00000008 fffff80000000000"), m), 0);
        ASSERT_EQ(m.field_count, 1u);
        EXPECT_EQ(m.fields[0].type, 18u);
        EXPECT_EQ(m.fields[0].value.confkey.f64, -2.0);
    }
    {
        parser_fixture f;
        zvp_message_t m{};
        ASSERT_EQ(f.parse_one(response(1, 1310, key + "14 00000006 00000002 6869"), m), 0);
        EXPECT_EQ(m.fields[0].type, 18u);
        EXPECT_STREQ(m.fields[0].value.confkey.text, "hi");
    }
    {
        parser_fixture f;
        zvp_message_t m{};
        ASSERT_EQ(f.parse_one(response(1, 1310, key + "01 00000004 80000000"), m), 0);
        EXPECT_EQ(m.fields[0].value.confkey.s32, INT32_MIN);
    }
    // A key without a value, a folder, or a fifth child of another form: no value to give.
    const std::string refused[] = {
        "05 00000004 00041770 | 14 00000005 00000001 6b | 02 00000004 00000003"
        "02 00000004 00000000 | 02 00000004 00000000",
        key + "05 00000004 00041770 | 14 00000005 00000001 6a | 02 00000004 00000000"
              "02 00000004 00000000 | 02 00000004 00000000",
        key + "03 00000004 00010000",
    };
    // Each refused key gives an error and leaves no decoded field behind.
    for (const std::string &r : refused) {
        parser_fixture f;
        zvp_message_t m{};
        EXPECT_EQ(f.parse_one(response(1, 1310, r), m), ZVP_PARSER_ERROR_UNKNOWN) << r;
        EXPECT_EQ(m.field_count, 0u);
    }
}

TEST(ZvpCrosscheck, StreamTypeListConvertsEveryId) {
    auto sttype = [](const char *id_hex, const char *value_hex) {
        return std::string("05 00000004 00041389 | 02 00000004 ") + id_hex + "| 14 00000005 00000001 61" +
               "| 14 00000004 00000000 | 02 00000004 " + value_hex;
    };
    // 1291, 1290, 1289, 1283, 6000, 1279: types 13, 7, 12, 4, 8, 0 in both builds.
    std::string payload = "05 00000004 00070100 | 02 00000004 00000000" + sttype("0000050b", "00000001") +
                          sttype("0000050a", "00000002") + sttype("00000509", "00000003") +
                          sttype("00000503", "00000004") + sttype("00001770", "00000005") +
                          sttype("000004ff", "00000006");
    parser_fixture f;
    zvp_message_t m{};
    ASSERT_EQ(f.parse_one(response(2, 1200, payload), m), 0);
    ASSERT_EQ(m.field_count, 1u);
    ASSERT_EQ(m.fields[0].type, 14u);
    ASSERT_EQ(m.fields[0].value.list.count, 6u);
    const uint32_t types[] = {13, 7, 12, 4, 8, 0};
    for (uint32_t i = 0; i < 6; ++i) {
        const zvp_stream_type_item_t &t = m.fields[0].value.list.items.stream_types[i];
        EXPECT_EQ(t.stream_type, types[i]) << i;
        EXPECT_EQ(t.value, i + 1);
        EXPECT_STREQ(t.name, "a");
        EXPECT_STREQ(t.text2, "");
    }
}

TEST(ZvpCrosscheck, StatusWordOnEveryKind) {
    // The status is looked at before the kind: a notification or stream row with a status
    // carries the mapped error and no fields.
    struct status_case {
        const char *head;
        uint32_t kind, error;
    };
    const status_case cases[] = {
        {"0000004e 00000005 00000000 00000c1c 20000516 0000000b 0000 02 00000004 00000001",
         ZVP_PACKET_NOTIFICATION, ZVP_PARSER_ERROR_PROTOCOL_TOO_MANY_SUBSCRIBERS},
        {"00000053 00000006 00000000 00000500 20000402 00000000", ZVP_PACKET_STREAM_DATA,
         ZVP_PARSER_ERROR_PROTOCOL_LEGACY_BAD_FORMAT},
        {"00000052 00000007 00000000 000003e8 2000040a 00000000", ZVP_PACKET_RESPONSE,
         ZVP_PARSER_ERROR_PROTOCOL_LEGACY_MISSING_UPGRADE},
        {"00000052 00000008 00000000 000003e8 20000407 00000000", ZVP_PACKET_RESPONSE,
         ZVP_PARSER_ERROR_PROTOCOL_OPERATION_FAILED},
        {"00000052 00000009 00000000 000003e8 20000517 00000000", ZVP_PACKET_RESPONSE, ZVP_PARSER_ERROR_UNKNOWN},
        {"00000052 0000000a 00000000 000003e8 00000402 00000000", ZVP_PACKET_RESPONSE, ZVP_PARSER_ERROR_UNKNOWN},
    };
    for (const status_case &c : cases) {
        parser_fixture f;
        zvp_message_t m{};
        bytes in = hex(c.head);
        EXPECT_EQ(f.parse_one(in, m), (int)c.error) << c.head;
        EXPECT_EQ(m.kind, c.kind) << c.head;
        // Byte 7 is the low byte of the transaction id word, and the ids here are all below 256.
        EXPECT_EQ(m.transaction_id, static_cast<uint32_t>(in[7])) << c.head;
        EXPECT_EQ(m.field_count, 0u) << c.head;
        EXPECT_EQ(m.stream_type, 0u) << c.head;
        // Runtime: text, mapped name, mapped name again; client library: the text only.
        ASSERT_EQ(f.lines.size(), runtime_build ? 3u : 1u) << c.head;
        EXPECT_NE(f.lines[0].find("\"ZVP protocol error\""), std::string::npos) << f.lines[0];
        // Offset 36 in the head text skips four words of 8 digits plus a space each, which lands
        // on the status word. The first log line must contain it as hex text.
        EXPECT_NE(f.lines[0].find(c.head + 36, 0, 8), std::string::npos) << f.lines[0];
    }
}

// The client build refuses these rows, and its last log line names the subscription parser. The
// runtime build decodes a two-column row.
TEST(ZvpCrosscheck, RowsOfTheRuntimeOnlyStreams) {
    // 1289: foveated point3d_f and fixed16x16; 1291: the image-collection table.
    bytes foveated = hex("00000053 00000000 00000000 00000509 00000000 0000005c 0000"
                         "05 00000004 00020bb8"
                         "05 00000004 00020bb9 | 02 00000004 00000003"
                         "05 00000004 00031f42 | 03 00000004 00008000 | 03 00000004 ffff0000 | 03 00000004 00020000"
                         "05 00000004 00020bb9 | 02 00000004 00000006 | 03 00000004 0000c000");
    bytes limited = hex("00000053 00000000 00000000 0000050b 00000000 00000029 0000"
                        "05 00000004 00010bb8"
                        "05 00000004 00020bb9 | 02 00000004 0000000f | 15 00000007 00000003 010203");
    {
        parser_fixture f;
        zvp_message_t m{};
        int r = f.parse_one(foveated, m);
        if (!runtime_build) {
            EXPECT_EQ(r, ZVP_PARSER_ERROR_UNKNOWN);
            ASSERT_FALSE(f.lines.empty());
            EXPECT_NE(f.lines.back().find("\"parse_subscription\""), std::string::npos);
        } else {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(m.stream_type, 12u);
            // The row list is read before the count is asserted, but it is indexed only after the
            // assertion.
            const zvp_column_t *c = m.fields[0].value.list.items.row;
            ASSERT_EQ(m.fields[0].value.list.count, 2u);
            EXPECT_EQ(c[0].column_id, 3u);
            EXPECT_EQ(c[0].value.type, 10u);
            EXPECT_EQ(c[0].value.value.point3[0], 0.5f);
            EXPECT_EQ(c[0].value.value.point3[1], -1.0f);
            EXPECT_EQ(c[0].value.value.point3[2], 2.0f);
            EXPECT_EQ(c[1].value.type, 5u);
            EXPECT_EQ(c[1].value.value.f32, 0.75f);
        }
    }
    {
        parser_fixture f;
        zvp_message_t m{};
        int r = f.parse_one(limited, m);
        if (!runtime_build) {
            EXPECT_EQ(r, ZVP_PARSER_ERROR_UNKNOWN);
        } else {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(m.stream_type, 11u);
            const zvp_column_t &c = m.fields[0].value.list.items.row[0];
            EXPECT_EQ(c.value.type, 13u);
            ASSERT_EQ(c.value.value.blob.size, 3u);
            EXPECT_EQ(static_cast<const uint8_t *>(c.value.value.blob.data)[2], 3);
        }
    }
}

// A two-column row: column 8 holds a list of one region group configuration, and column 14 a list
// of two LED configurations.
TEST(ZvpCrosscheck, ImageCollectionListsFromLiteralBytes) {
    bytes in = hex("00000053 00000000 00000000 00000508 00000000 00000107 0000"
                   "05 00000004 00020bb8"
                   "05 00000004 00020bb9 | 02 00000004 00000008"
                   "  05 00000004 00020100 | 02 00000004 00000000"
                   "  05 00000004 000932c8 | 02 00000004 00000004 | 03 00000004 ffff0000 | 03 00000004 00004000"
                   "  02 00000004 0000000a | 02 00000004 0000000b | 02 00000004 0000000c | 02 00000004 0000000d"
                   "  02 00000004 0000000e | 02 00000004 0000000f"
                   "05 00000004 00020bb9 | 02 00000004 0000000e"
                   "  05 00000004 00030100 | 02 00000004 00000000"
                   "  05 00000004 00042ee0 | 02 00000004 00000001 | 02 00000004 00000002 | 02 00000004 00000003"
                   "  03 00000004 00008000"
                   "  05 00000004 00042ee0 | 02 00000004 00000004 | 02 00000004 00000005 | 02 00000004 00000006"
                   "  03 00000004 fffe0000");
    parser_fixture f;
    zvp_message_t m{};
    ASSERT_EQ(f.parse_one(in, m), 0);
    EXPECT_EQ(m.stream_type, 11u);
    ASSERT_EQ(m.fields[0].value.list.count, 2u);
    const zvp_column_t *c = m.fields[0].value.list.items.row;
    ASSERT_EQ(c[0].value.type, 26u);
    ASSERT_EQ(c[0].value.value.list.count, 1u);
    const etp_region_group_conf_t &g = c[0].value.value.list.items.region_groups[0];
    EXPECT_EQ(g.a, 4u);
    EXPECT_EQ(g.b, -1.0f);
    EXPECT_EQ(g.c, 0.25f);
    EXPECT_EQ(g.d[0], 10u);
    EXPECT_EQ(g.d[5], 15u);
    ASSERT_EQ(c[1].value.type, 25u);
    ASSERT_EQ(c[1].value.value.list.count, 2u);
    const etp_led_conf_t &l = c[1].value.value.list.items.leds[1];
    EXPECT_EQ(l.a, 4u);
    EXPECT_EQ(l.c, 6u);
    EXPECT_EQ(l.d, -2.0f);
    // The sizes are nine 4-byte members for a region group and four for an LED configuration. The
    // decoded lists are indexed with these strides.
    static_assert(sizeof(etp_region_group_conf_t) == 36 && sizeof(etp_led_conf_t) == 16, "list element sizes");
}

TEST(ZvpCrosscheck, DecodedItemLayouts) {
    // Items of char arrays and u32 only: the same on every target.
    EXPECT_EQ(sizeof(zvp_stream_type_item_t), 136u);
    // The offsets leave 64 bytes each for name and text2.
    EXPECT_EQ(offsetof(zvp_stream_type_item_t, name), 8u);
    EXPECT_EQ(offsetof(zvp_stream_type_item_t, text2), 72u);
    EXPECT_EQ(sizeof(zvp_stream_column_item_t), 140u);
    EXPECT_EQ(offsetof(zvp_stream_column_item_t, c), 8u);
    EXPECT_EQ(offsetof(zvp_stream_column_item_t, name), 12u);
    EXPECT_EQ(sizeof(zvp_extension_item_t), 76u);
    EXPECT_EQ(offsetof(zvp_extension_item_t, name), 8u);
    EXPECT_EQ(offsetof(zvp_extension_item_t, c), 72u);
    EXPECT_EQ(sizeof(zvp_keyvalue_item_t), 124u);
    // Items holding 8-byte values keep their stated size where those are 8-byte aligned.
    if (alignof(double) == 8 && alignof(uint64_t) == 8) {
        EXPECT_EQ(sizeof(zvp_field_t), 520u);
        EXPECT_EQ(offsetof(zvp_field_t, value), 8u);
        EXPECT_EQ(sizeof(zvp_column_t), 528u);
        EXPECT_EQ(sizeof(zvp_camera_mapping_item_t), 760u);
        EXPECT_EQ(offsetof(zvp_camera_mapping_item_t, d), 16u);
        EXPECT_EQ(offsetof(zvp_camera_mapping_item_t, f), 160u);
        EXPECT_EQ(offsetof(zvp_camera_mapping_item_t, count), 184u);
        EXPECT_EQ(offsetof(zvp_camera_mapping_item_t, values), 192u);
        EXPECT_EQ(offsetof(zvp_camera_mapping_item_t, i), 704u);
        EXPECT_EQ(offsetof(zvp_camera_mapping_item_t, k), 752u);
    }
}

TEST(ZvpCrosscheck, KindLetters) {
    // Q, L and C are refused like an unknown letter; the head still says which it was.
    const std::pair<const char *, uint32_t> kinds[] = {
        {"00000051", ZVP_PACKET_REQUEST}, {"0000004c", ZVP_PACKET_L}, {"00000043", ZVP_PACKET_C},
        {"00000072", ZVP_PACKET_UNKNOWN}, {"00000000", ZVP_PACKET_UNKNOWN}};
    for (const auto &[letter, kind] : kinds) {
        parser_fixture f;
        zvp_message_t m{};
        EXPECT_EQ(f.parse_one(hex(std::string(letter) + "00000003 00000000 000003e8 00000000 00000000"), m),
                  ZVP_PARSER_ERROR_UNKNOWN);
        EXPECT_EQ(m.kind, kind) << letter;
        EXPECT_EQ(m.transaction_id, 3u);
        // The error is logged twice, first by parse_message and then by zvp_parser_parse.
        ASSERT_EQ(f.lines.size(), 2u);
        EXPECT_NE(f.lines[0].find("\"parse_message\""), std::string::npos);
        EXPECT_NE(f.lines[1].find("\"zvp_parser_parse\""), std::string::npos);
    }
}

#if QIVRA_IS_CLIENT_BUILD
// Time sync packets are 18 bytes in host byte order, and this build is little-endian.
TEST(ZvpCrosscheck, TimesyncPacketsInHostOrder) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the literal bytes below are little-endian");
    bytes buf(20, 0xEE);
    ASSERT_EQ(zvp_timesync_version(0x01020304, buf.data(), 18), 18);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 18), hex("02000000 04030201 00000000 00000000 0000"));
    // The byte just after the 18 written ones must keep its 0xEE fill.
    EXPECT_EQ(buf[18], 0xEE);
    // A 17-byte buffer is one byte too small, so it is refused with 0.
    EXPECT_EQ(zvp_timesync_timestamp(1, buf.data(), 17), 0);

    bytes reply = hex("01000000 07000000 39300000 40420f00 0000");
    // Prefilling with 9s shows any member that the parse leaves unset.
    zvp_timesync_packet_t p{9, 9, 9, 9};
    ASSERT_EQ(zvp_timesync_parse(reply.data(), 18, &p), 0);
    EXPECT_EQ(p.kind, 1u);
    EXPECT_EQ(p.sequence, 7u);
    // 12345 = 0x3039, which appears in little-endian order as 39 30 00 00.
    EXPECT_EQ(p.first, 12345u);
    EXPECT_EQ(p.second, 1000000u);
    bytes big_endian = hex("00000001 00000007 00003039 000f4240 0000");
    // The same values in big-endian order are refused as a protocol error.
    EXPECT_EQ(zvp_timesync_parse(big_endian.data(), 18, &p), ZVP_PARSER_ERROR_PROTOCOL);
}
#endif

}  // namespace
