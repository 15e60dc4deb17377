// etp cursor, field and node codec: golden bytes, conversions, refused shapes, bounded skipping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/zvp/etp.h"
#include "tests/protocol/zvp/wire.h"

namespace {

using bytes = std::vector<uint8_t>;

struct write_cursor {
    bytes block;
    sbuff_t sb{};
    explicit write_cursor(uint32_t size = 256) : block(size) { sbuff_init_wr(&sb, block.data(), size); }
    bytes written() const { return bytes(block.begin(), block.begin() + sb.write_pos); }
};

struct read_cursor {
    bytes block;
    sbuff_t sb{};
    explicit read_cursor(bytes b) : block(std::move(b)) { sbuff_init_rd(&sb, block.data(), static_cast<uint32_t>(block.size())); }
};

TEST(EtpCursor, FixedWidthReadsAndWritesFailWithoutSideEffects) {
    write_cursor w(6);
    EXPECT_EQ(sbuff_write_u32(&w.sb, 0x01020304), 0);
    EXPECT_EQ(sbuff_write_u32(&w.sb, 1), -1);  // 2 bytes of space left
    EXPECT_EQ(w.sb.space, 2u);
    EXPECT_EQ(w.sb.available, 4u);
    EXPECT_EQ(w.written(), (bytes{1, 2, 3, 4}));
    uint64_t v64 = 0;
    EXPECT_EQ(sbuff_read_u64(&w.sb, &v64), -1);
    EXPECT_EQ(w.sb.available, 4u);
    uint32_t v = 0;
    EXPECT_EQ(sbuff_read_u32(&w.sb, &v), 0);
    EXPECT_EQ(v, 0x01020304u);

    uint8_t out[8];
    uint32_t got = 99;
    read_cursor r({9, 8, 7});
    EXPECT_EQ(sbuff_read_data(&r.sb, out, &got, 8), 0);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(r.sb.available, 0u);
}

TEST(EtpFields, GoldenBytes) {
    struct golden {
        const char *what;
        int (*encode)(sbuff_t *);
        bytes expect;
    };
    const golden cases[] = {
        {"u32", [](sbuff_t *s) { return field_encode_u32(s, 0x01020304); }, {0x02, 0, 0, 0, 4, 1, 2, 3, 4}},
        {"s32 -2", [](sbuff_t *s) { return field_encode_s32(s, -2); }, {0x01, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"f16 1.5", [](sbuff_t *s) { return field_encode_fixed16x16(s, 1.5f); }, {3, 0, 0, 0, 4, 0x00, 0x01, 0x80, 0x00}},
        {"f16 -1.5", [](sbuff_t *s) { return field_encode_fixed16x16(s, -1.5f); }, {3, 0, 0, 0, 4, 0xFF, 0xFE, 0x80, 0x00}},
        {"f16 below 2^-16", [](sbuff_t *s) { return field_encode_fixed16x16(s, 0.00001f); }, {3, 0, 0, 0, 4, 0, 0, 0, 0}},
        {"f22 1.0", [](sbuff_t *s) { return field_encode_fixed22x42(s, 1.0); }, {4, 0, 0, 0, 8, 0, 0, 0x04, 0, 0, 0, 0, 0}},
        {"f22 -1.0", [](sbuff_t *s) { return field_encode_fixed22x42(s, -1.0); },
         {4, 0, 0, 0, 8, 0xFF, 0xFF, 0xFC, 0, 0, 0, 0, 0}},
        {"u64", [](sbuff_t *s) { return field_encode_u64(s, 0x0102030405060708ull); }, {7, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"s64", [](sbuff_t *s) { return field_encode_s64(s, -1); }, {6, 0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"string", [](sbuff_t *s) { return field_encode_string(s, "ab"); }, {20, 0, 0, 0, 6, 0, 0, 0, 2, 'a', 'b'}},
        {"blob", [](sbuff_t *s) { const uint8_t d[] = {0xAA}; return field_encode_blob(s, d, 1); },
         {21, 0, 0, 0, 5, 0, 0, 0, 1, 0xAA}},
        {"null empty blob", [](sbuff_t *s) { return field_encode_blob(s, nullptr, 0); }, {21, 0, 0, 0, 4, 0, 0, 0, 0}},
        {"u32 vector", [](sbuff_t *s) { const uint32_t v[] = {1, 0x10008}; return field_encode_u32_vector(s, v, 2); },
         {23, 0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, 1, 0, 1, 0, 8}},
        {"empty string vector", [](sbuff_t *s) { return field_encode_string_vector(s, nullptr, 0); }, {26, 0, 0, 0, 4, 0, 0, 0, 0}},
        {"string vector", [](sbuff_t *s) { const char *t[] = {"a", ""}; return field_encode_string_vector(s, t, 2); },
         {26, 0, 0, 0, 13, 0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0}},
        {"list", [](sbuff_t *s) { return tree_encode_list(s, 0, 12345); },
         {5, 0, 0, 0, 4, 0x00, 0x01, 0x01, 0x00, 2, 0, 0, 0, 4, 0, 0, 0x30, 0x39}},
        {"u32 pair", [](sbuff_t *s) { etp_u32_pair_t p{7, 9}; return tree_encode_u32_pair(s, &p); },
         {5, 0, 0, 0, 4, 0x00, 0x02, 0x2A, 0xF8, 2, 0, 0, 0, 4, 0, 0, 0, 7, 2, 0, 0, 0, 4, 0, 0, 0, 9}},
        {"confkey without value", [](sbuff_t *s) { etp_confkey_t k{}; k.name = "k"; k.a = 1; return tree_encode_confkey(s, &k); },
         {5, 0, 0, 0, 4, 0x00, 0x04, 0x17, 0x70, 20, 0, 0, 0, 5, 0, 0, 0, 1, 'k', 2, 0, 0, 0, 4, 0, 0, 0, 1,
          2, 0, 0, 0, 4, 0, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 0}},
    };
    for (const golden &g : cases) {
        write_cursor w;
        EXPECT_EQ(g.encode(&w.sb), 0) << g.what;
        EXPECT_EQ(w.written(), g.expect) << g.what;
    }
}

TEST(EtpFields, RefusedEncodings) {
    write_cursor w;
    EXPECT_EQ(field_encode_blob(&w.sb, nullptr, 5), -1);
    EXPECT_EQ(field_encode_string(&w.sb, nullptr), -1);
    EXPECT_EQ(field_encode_u32_vector(&w.sb, nullptr, 2), -1);
    const char *texts[] = {"a", nullptr};
    EXPECT_EQ(field_encode_string_vector(&w.sb, texts, 2), -1);
    EXPECT_EQ(w.sb.write_pos, 0u);  // nothing announced that cannot follow
    EXPECT_EQ(field_encode_fixed16x16(&w.sb, 1e30f), 0);  // saturates instead of overflowing
    EXPECT_EQ(w.written(), (bytes{3, 0, 0, 0, 4, 0x7F, 0xFF, 0xFF, 0xFF}));
    write_cursor tiny(8);
    EXPECT_EQ(field_encode_u32(&tiny.sb, 1), -1);
}

TEST(EtpFields, DecodeRoundTripsAndFixedPoint) {
    wire::writer w;
    w.s32(-7).u32(9).f16(1.5).f16(-1.5).f22(1.0).f22(-0.25).s64(-5).u64(6);
    read_cursor r(w.b);
    int32_t s;
    uint32_t u;
    float f1, f2;
    double d1, d2;
    int64_t s6;
    uint64_t u6;
    ASSERT_EQ(field_decode_s32(&r.sb, &s), 0);
    ASSERT_EQ(field_decode_u32(&r.sb, &u), 0);
    ASSERT_EQ(field_decode_fixed16x16(&r.sb, &f1), 0);
    ASSERT_EQ(field_decode_fixed16x16(&r.sb, &f2), 0);
    ASSERT_EQ(field_decode_fixed22x42(&r.sb, &d1), 0);
    ASSERT_EQ(field_decode_fixed22x42(&r.sb, &d2), 0);
    ASSERT_EQ(field_decode_s64(&r.sb, &s6), 0);
    ASSERT_EQ(field_decode_u64(&r.sb, &u6), 0);
    EXPECT_EQ(s, -7);
    EXPECT_EQ(u, 9u);
    EXPECT_EQ(f1, 1.5f);
    EXPECT_EQ(f2, -1.5f);
    EXPECT_EQ(d1, 1.0);
    EXPECT_EQ(d2, -0.25);
    EXPECT_EQ(s6, -5);
    EXPECT_EQ(u6, 6u);
    EXPECT_EQ(r.sb.available, 0u);
}

TEST(EtpFields, WrongTagPrintsAndConsumesTheTag) {
    wire::writer w;
    w.u32(1);
    read_cursor r(w.b);
    int32_t s;
    testing::internal::CaptureStdout();
    EXPECT_EQ(field_decode_s32(&r.sb, &s), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "E: Expected field type 1, but got 2\n");
    EXPECT_EQ(r.sb.available, 8u);

    // A fixed-size field with another length fails silently.
    wire::writer bad;
    bad.head(2, 3).raw32(0);
    read_cursor r2(bad.b);
    uint32_t u;
    testing::internal::CaptureStdout();
    EXPECT_EQ(field_decode_u32(&r2.sb, &u), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(EtpFields, StringsAreTerminatedInPlace) {
    wire::writer w;
    w.str("hello").u32(3);
    read_cursor r(w.b);
    const char *text = nullptr;
    ASSERT_EQ(field_decode_string(&r.sb, &text), 0);
    EXPECT_STREQ(text, "hello");
    EXPECT_GE(reinterpret_cast<const uint8_t *>(text), r.block.data());
    EXPECT_LT(reinterpret_cast<const uint8_t *>(text), r.block.data() + r.block.size());
    uint32_t u;
    EXPECT_EQ(field_decode_u32(&r.sb, &u), 0);  // the next field is intact
    EXPECT_EQ(u, 3u);

    wire::writer shortw;
    shortw.head(20, 20).raw32(16).raw8('x');  // claims 16 bytes, one present
    read_cursor r2(shortw.b);
    EXPECT_EQ(field_decode_string(&r2.sb, &text), -1);
}

TEST(EtpFields, BlobsPointInPlaceAndNeverPastTheData) {
    wire::writer w;
    w.blob({1, 2, 3});
    read_cursor r(w.b);
    const void *data;
    uint32_t n;
    ASSERT_EQ(field_decode_blob(&r.sb, &data, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(data, r.block.data() + 9);

    wire::writer huge;
    huge.head(21, 4).raw32(0xFFFFFFF0u).raw8(1);
    read_cursor r2(huge.b);
    EXPECT_EQ(field_decode_blob(&r2.sb, &data, &n), -1);
}

TEST(EtpFields, VectorsKeepAtMostTheMaximum) {
    wire::writer w;
    std::vector<double> twelve(12);
    for (int i = 0; i < 12; ++i) twelve[i] = i;
    w.f16_vec(twelve).u32(77);
    read_cursor r(w.b);
    float out[10];
    uint32_t count = 0;
    ASSERT_EQ(field_decode_fixed16x16_vector(&r.sb, out, &count, 10), 0);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(out[9], 9.0f);
    uint32_t after;
    EXPECT_EQ(field_decode_u32(&r.sb, &after), 0);  // all twelve were consumed
    EXPECT_EQ(after, 77u);

    wire::writer sv;
    sv.str_vec(std::vector<std::string>(12, "s"));
    read_cursor r2(sv.b);
    const char *texts[10];
    EXPECT_EQ(field_decode_string_vector(&r2.sb, texts, &count, 10), -1);
    EXPECT_EQ(count, 12u);

    // A count far beyond the bytes present fails instead of reading past them.
    wire::writer lie;
    lie.head(23, 8).raw32(0x40000000u).raw32(1);
    read_cursor r3(lie.b);
    uint32_t u32s[4];
    EXPECT_EQ(field_decode_u32_vector(&r3.sb, u32s, &count, 4), -1);
}

TEST(EtpFields, PeekNeedsNineBytesAndConsumesNothing) {
    wire::writer w;
    w.prolog(8001, 3);
    read_cursor r(bytes(w.b.begin(), w.b.begin() + 8));
    etp_field_info_t info;
    EXPECT_EQ(field_peek_next(&r.sb, &info), -1);
    read_cursor full(w.b);
    ASSERT_EQ(field_peek_next(&full.sb, &info), 0);
    EXPECT_EQ(info.tag, 5);
    EXPECT_EQ(info.node_type, 8001);
    EXPECT_EQ(info.child_count, 3);
    EXPECT_EQ(full.sb.available, 9u);
}

TEST(EtpNodes, RecordsRoundTrip) {
    write_cursor w(4096);
    etp_point3d_t p3{1.0, -2.5, 0.25};
    etp_xds_stcol_t col{1, 2, 3, "name", "desc"};
    etp_xds_sttype_t st{1280, 5, "gaze", "g"};
    etp_extension_t ext{4, 5, 6, "ext"};
    etp_led_conf_t led{1, 2, 3, 0.5f};
    etp_region_group_conf_t rg{9, 1.5f, -0.5f, {1, 2, 3, 4, 5, 6}};
    etp_camera_mapping_t cam{};
    cam.a = -3;
    cam.b = 0.5f;
    cam.d = {1, 2, 3};
    cam.e[14] = 7;
    cam.h = 4;
    cam.count = 2;
    cam.values[1] = -1;
    cam.k = 0.125;
    ASSERT_EQ(tree_encode_point3d(&w.sb, &p3), 0);
    ASSERT_EQ(tree_encode_xds_stcol(&w.sb, &col), 0);
    ASSERT_EQ(tree_encode_xds_sttype(&w.sb, &st), 0);
    ASSERT_EQ(tree_encode_extension(&w.sb, &ext), 0);
    ASSERT_EQ(tree_encode_led_conf(&w.sb, &led), 0);
    ASSERT_EQ(tree_encode_region_group_conf(&w.sb, &rg), 0);
    ASSERT_EQ(tree_encode_camera_mapping(&w.sb, &cam), 0);

    etp_point3d_t p3r;
    etp_xds_stcol_t colr;
    etp_xds_sttype_t str;
    etp_extension_t extr;
    etp_led_conf_t ledr;
    etp_region_group_conf_t rgr;
    etp_camera_mapping_t camr{};
    ASSERT_EQ(tree_decode_point3d(&w.sb, &p3r), 0);
    ASSERT_EQ(tree_decode_xds_stcol(&w.sb, &colr), 0);
    ASSERT_EQ(tree_decode_xds_sttype(&w.sb, &str), 0);
    ASSERT_EQ(tree_decode_extension(&w.sb, &extr), 0);
    ASSERT_EQ(tree_decode_led_conf(&w.sb, &ledr), 0);
    ASSERT_EQ(tree_decode_region_group_conf(&w.sb, &rgr), 0);
    ASSERT_EQ(tree_decode_camera_mapping(&w.sb, &camr), 0);
    EXPECT_EQ(w.sb.available, 0u);
    EXPECT_EQ(p3r.y, -2.5);
    EXPECT_EQ(colr.c, 3u);
    EXPECT_STREQ(colr.s2, "desc");
    EXPECT_STREQ(str.s1, "gaze");
    EXPECT_EQ(str.b, 5u);
    EXPECT_STREQ(extr.name, "ext");
    EXPECT_EQ(extr.c, 6u);
    EXPECT_EQ(ledr.d, 0.5f);
    EXPECT_EQ(rgr.c, -0.5f);
    EXPECT_EQ(rgr.d[5], 6u);
    EXPECT_EQ(camr.a, -3);
    EXPECT_EQ(camr.e[14], 7.0);
    EXPECT_EQ(camr.count, 2u);
    EXPECT_EQ(camr.values[1], -1.0);
    EXPECT_EQ(camr.k, 0.125);
}

TEST(EtpNodes, ReaderChecksOfThePrologWord) {
    struct refused {
        const char *what;
        bytes input;
    };
    wire::writer p5, high, list0, notlist;
    p5.prolog(8001, 5).f22(1).f22(2).f22(3);
    high.head(5, 4).raw32(0x10031F41u).f22(1).f22(2).f22(3);  // bit 28 set
    list0.prolog(256, 0).u32(1);
    notlist.prolog(257, 1).u32(1);
    const refused cases[] = {{"point3d with 5 children", p5.b}, {"point3d with bit 28", high.b}};
    for (const refused &c : cases) {
        read_cursor r(c.input);
        etp_point3d_t p;
        EXPECT_EQ(tree_decode_point3d(&r.sb, &p), -1) << c.what;
    }
    uint32_t n, value;
    read_cursor r0(list0.b);
    EXPECT_EQ(tree_decode_list(&r0.sb, &n, &value), -1);
    read_cursor rn(notlist.b);
    EXPECT_EQ(tree_decode_list(&rn.sb, &n, &value), -1);
    wire::writer list1;
    list1.list(0, 42);
    read_cursor r1(list1.b);
    ASSERT_EQ(tree_decode_list(&r1.sb, &n, &value), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(value, 42u);
}

TEST(EtpNodes, ConfkeyValueKinds) {
    struct kcase {
        const char *what;
        bytes input;
        int result;
        uint32_t kind;
    };
    auto key = [](uint32_t children) {
        wire::writer w;
        w.prolog(6000, children).str("key").u32(1).u32(2).u32(3);
        return w;
    };
    kcase cases[] = {
        {"no value", key(4).b, 0, 0},
        {"u32", key(5).u32(8).b, 0, 1},
        {"s32", key(5).s32(-8).b, 0, 2},
        {"double", key(5).f22(0.5).b, 0, 3},
        {"text", key(5).str("v").b, 0, 4},
        {"fixed16x16 refused", key(5).f16(0.5).b, -1, 0},
        {"folder", key(6).raw(key(4).b).raw(key(5).u32(1).b).b, 0, 0},
        {"folder with a non-key", key(6).raw(key(4).b).u32(1).b, -1, 0},
    };
    for (const kcase &c : cases) {
        read_cursor r(c.input);
        etp_confkey_t k{};
        EXPECT_EQ(tree_decode_confkey(&r.sb, &k), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(k.value_kind, c.kind) << c.what;
            EXPECT_STREQ(k.name, "key");
            EXPECT_EQ(k.c, 3u);
        }
    }
    read_cursor r(key(5).str("v").b);
    etp_confkey_t k{};
    ASSERT_EQ(tree_decode_confkey(&r.sb, &k), 0);
    EXPECT_STREQ(k.value.text, "v");

    write_cursor w;
    etp_confkey_t bad{};
    bad.name = "k";
    bad.value_kind = 5;
    EXPECT_EQ(tree_encode_confkey(&w.sb, &bad), -1);
}

TEST(EtpNodes, SkippingConsumesWholeNodes) {
    wire::writer w;
    w.prolog(3000, 2).column(1).s64(5).column(2).point3d(1, 2, 3).u32(99);
    read_cursor r(w.b);
    ASSERT_EQ(tree_skip_next(&r.sb), 0);
    uint32_t after;
    ASSERT_EQ(field_decode_u32(&r.sb, &after), 0);
    EXPECT_EQ(after, 99u);

    wire::writer cut;
    cut.prolog(8001, 3).f22(1);  // two children missing
    read_cursor rc(cut.b);
    EXPECT_EQ(tree_skip_next(&rc.sb), -1);
}

TEST(EtpNodes, NestingDepthIsBounded) {
    auto nested = [](int depth) {
        wire::writer w;
        for (int i = 0; i < depth; ++i) w.prolog(256, 1);
        w.u32(1);
        return w.b;
    };
    read_cursor ok(nested(ETP_MAX_NODE_DEPTH));
    EXPECT_EQ(tree_skip_next(&ok.sb), 0);
    read_cursor deep(nested(100000));  // would exhaust the stack without a bound
    EXPECT_EQ(tree_skip_next(&deep.sb), -1);

    wire::writer keys;
    for (int i = 0; i < 100000; ++i) keys.prolog(6000, 5).str("k").u32(0).u32(0).u32(0);
    read_cursor rk(keys.b);
    EXPECT_EQ(tree_skip_confkey(&rk.sb), -1);
    read_cursor rk2(keys.b);
    etp_confkey_t k{};
    EXPECT_EQ(tree_decode_confkey(&rk2.sb, &k), -1);
}

}  // namespace
