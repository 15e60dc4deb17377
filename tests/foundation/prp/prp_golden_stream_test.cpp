// Golden frames of every stream and compound stream record, checked in both directions.
#include <gtest/gtest.h>

#include "prp_test_util.h"

using namespace prpt;

namespace {

// Each of the eight bytes differs, and ts_rec splits the value into hi(kTs) then lo(kTs), so a
// swapped word order would change the expected frame.
constexpr int64_t kTs = 0x0102030405060708;

// Every single-stream case starts from blank(0x11, STREAM_PACKAGE), so only the stream number and
// its data differ between cases.
prp_message_t package(prp_stream_enum_t stream) {
    prp_message_t m = blank(0x11, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    m.stream_package.stream = stream;
    return m;
}

// The expected frame is the root record built from the same 0x11 and 1, then a one-word record
// holding the stream number, then the stream's own record. The numbers passed below are the wire
// values, e.g. INVALID 0, CUSTOM 1, HEADPOSE 2, GAZE_POINT 3.
Bytes package_frame(uint32_t stream, const Rec &record) {
    return frame({root(0x11, 1), Rec{stream}, record});
}

// Every timestamped record starts with these two words, high half first.
Rec ts_rec() { return Rec{hi(kTs), lo(kTs)}; }

TEST(PrpGoldenStream, EmptyCustomAndSmallRecords) {
    // An INVALID stream carries no data, so its record is empty.
    prp_message_t m = package(PRP_STREAM_ENUM_INVALID);
    expect_golden(m, package_frame(0, Rec{}));

    static const char payload[] = "abcde";
    m = package(PRP_STREAM_ENUM_CUSTOM);
    m.stream_package.data.custom.custom_stream_id = 77;
    m.stream_package.data.custom.data = {payload, 5};
    Rec custom;
    // The value returned by bytes becomes the third word, after the stream id 77 and the byte
    // count 5, so the record refers to the payload through it.
    uint32_t at = custom.bytes(payload, 5);
    custom.words = {77, 5, at};
    // The callback runs same_binary on the payload field of both messages, because that field is a
    // pointer and a length rather than plain values.
    expect_golden(m, package_frame(1, custom), [](prp_message_t &d, const prp_message_t &o) {
        same_binary(d.stream_package.data.custom.data, o.stream_package.data.custom.data);
    });

    m = package(PRP_STREAM_ENUM_GAZE_POINT);
    auto &g = m.stream_package.data.gaze_point;
    g.timestamp_us = kTs;
    g.valid = true;
    g.position_xy[0] = 0.25f;
    g.position_xy[1] = 0.75f;
    // After the timestamp come the valid flag as 1, then the two coordinates as float bits.
    expect_golden(m, package_frame(3, ts_rec().add({1, F(0.25f), F(0.75f)})));

    m = package(PRP_STREAM_ENUM_HEADPOSE);
    auto &h = m.stream_package.data.headpose;
    h.timestamp_us = kTs;
    h.position_valid = true;
    h.position[0] = 1, h.position[1] = 2, h.position[2] = 3;
    h.rotation_valid[0] = true, h.rotation_valid[2] = true;
    h.rotation[0] = 4, h.rotation[1] = 5, h.rotation[2] = 6;
    // Only rotation_valid[0] and [2] are set, so the three rotation flags go out as 1, 0, 1
    // between the position and rotation triples.
    expect_golden(m, package_frame(2, ts_rec().add({1, F(1), F(2), F(3), 1, 0, 1, F(4), F(5), F(6)})));
}

TEST(PrpGoldenStream, EyePairsAndLowFrequencyHead) {
    struct Case {
        prp_stream_enum_t stream;
        // A member pointer into the stream union lets one loop drive both streams that share the
        // gaze-origin record type.
        prp_stream_gaze_origin_t prp_stream_union_t::*member;
    };
    for (Case c : {Case{PRP_STREAM_ENUM_GAZE_ORIGIN, &prp_stream_union_t::gaze_origin},
                   Case{PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED,
                        &prp_stream_union_t::eye_position_normalized}}) {
        prp_message_t m = package(c.stream);
        auto &r = m.stream_package.data.*c.member;
        r.timestamp_us = kTs;
        // left_valid is false, yet left_xyz is still expected on the wire, so coordinates are
        // encoded whatever their flag.
        r.left_valid = false;
        r.left_xyz[0] = 1, r.left_xyz[1] = 2, r.left_xyz[2] = 3;
        r.right_valid = true;
        r.right_xyz[0] = 4, r.right_xyz[1] = 5, r.right_xyz[2] = 6;
        // c.stream itself is the stream word, so the test never needs the numeric value of either
        // enumerator.
        expect_golden(m, package_frame(c.stream, ts_rec().add({0, F(1), F(2), F(3), 1, F(4), F(5), F(6)})));
    }
    for (auto stream : {PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION,
                        PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION}) {
        prp_message_t m = package(stream);
        // Both members must have one type for this conditional to yield a single reference usable
        // by the shared code below.
        auto &r = stream == PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION
                      ? m.stream_package.data.low_frequency_head_position
                      : m.stream_package.data.low_frequency_head_rotation;
        r.timestamp_us = -5;
        r.valid = true;
        r.xyz[0] = 7, r.xyz[1] = 8, r.xyz[2] = 9;
        // With timestamp -5 the high word is all ones and the low word is 0xFFFFFFFB, the two's
        // complement of -5 split in halves; ts_rec is bypassed so the sign handling is checked
        // directly.
        expect_golden(m, package_frame(stream, Rec{0xFFFFFFFFu, 0xFFFFFFFBu, 1, F(7), F(8), F(9)}));
    }
}

TEST(PrpGoldenStream, AdvancedGaze) {
    prp_message_t m = package(PRP_STREAM_ENUM_ADVANCED_GAZE);
    auto &r = m.stream_package.data.advanced_gaze;
    r.timestamp_us = kTs;
    Rec rec = ts_rec();
    // v counts up across both eyes, so every float has a distinct value and any misplaced field
    // changes the frame.
    float v = 1;
    // Left gets origin valid and gaze point invalid, and right gets the reverse, so each of those
    // flags is seen both set and clear.
    for (prp_advanced_gaze_eye_t *e : {&r.left, &r.right}) {
        bool left = e == &r.left;
        e->origin_valid = left;
        rec.add({left ? 1u : 0u});
        for (float &f : e->gaze_origin) rec.add({F(f = v++)});
        for (float &f : e->eye_position_in_track_box) rec.add({F(f = v++)});
        e->gaze_point_valid = !left;
        rec.add({left ? 0u : 1u});
        for (float &f : e->gaze_point_3d) rec.add({F(f = v++)});
        for (float &f : e->gaze_point_on_display) rec.add({F(f = v++)});
        e->eyeball_center_valid = true;
        rec.add({1});
        for (float &f : e->eyeball_center) rec.add({F(f = v++)});
        e->pupil_valid = true;
        rec.add({1, F(e->pupil_diameter = v++)});
    }
    // 40 words are the two timestamp words plus 19 per eye; this pins the sizes of the arrays the
    // loops walk.
    ASSERT_EQ(rec.words.size(), 40u);
    expect_golden(m, package_frame(6, rec));
}

TEST(PrpGoldenStream, ImageCollectionWithRegionsLedsAndData) {
    static const uint8_t pixels[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    prp_message_t m = package(PRP_STREAM_ENUM_IMAGE_COLLECTION);
    auto &r = m.stream_package.data.image_collection;
    r.timestamp_us = kTs;
    // Header 100..105, trailer 300..304, region words 200+10k+j and LED words 10+k and 20+k keep
    // every value distinct.
    for (uint32_t k = 0; k < 6; ++k) r.header[k] = 100 + k;
    r.region_count = 2;
    std::vector<uint32_t> regions;
    for (uint32_t k = 0; k < 2; ++k) {
        auto &g = r.regions[k];
        g.camera_index = k;
        g.values[0] = 0.5f + k, g.values[1] = 1.5f + k;
        // Each region goes into the list as camera index, two float values and six words, nine
        // words in all; region 1 is {1, F(1.5), F(2.5), 210..215}.
        regions.insert(regions.end(), {k, F(g.values[0]), F(g.values[1])});
        for (uint32_t j = 0; j < 6; ++j) regions.push_back(g.words[j] = 200 + 10 * k + j);
    }
    for (uint32_t k = 0; k < 5; ++k) r.trailer[k] = 300 + k;
    r.led_count = 3;
    std::vector<uint32_t> leds;
    for (uint32_t k = 0; k < 3; ++k) {
        auto &l = r.leds[k];
        l.words[0] = k, l.words[1] = 10 + k, l.words[2] = 20 + k, l.value = 2.5f * k;
        leds.insert(leds.end(), {k, 10 + k, 20 + k, F(l.value)});
    }
    r.data = {pixels, sizeof pixels};

    Rec rec = ts_rec();
    // The lists and the byte data are added first, and their returned values are then placed in
    // the record, each right after its count.
    uint32_t region_at = rec.list(regions);
    uint32_t led_at = rec.list(leds);
    uint32_t data_at = rec.bytes(pixels, sizeof pixels);
    // Order: six header words, region count and reference, five trailer words, LED count and
    // reference, byte count and data reference.
    rec.add({100, 101, 102, 103, 104, 105, 2, region_at, 300, 301, 302, 303, 304, 3, led_at,
             sizeof pixels, data_at});
    expect_golden(m, package_frame(7, rec), [](prp_message_t &d, const prp_message_t &o) {
        same_binary(d.stream_package.data.image_collection.data,
                    o.stream_package.data.image_collection.data);
    });
}

TEST(PrpGoldenStream, FacesLimitedImageFoveatedSecondaryCamera) {
    prp_message_t m = package(PRP_STREAM_ENUM_MULTIPLE_FACES_POSITION);
    auto &f = m.stream_package.data.multiple_faces_position;
    f.timestamp_us = kTs;
    f.face_count = 2;
    // k/3 and k%3 fill faces[0] with 1, 2, 3 and faces[1] with 4, 5, 6, the same order that is
    // given to list.
    for (int k = 0; k < 6; ++k) f.faces[k / 3][k % 3] = float(k + 1);
    Rec faces = ts_rec();
    uint32_t at = faces.list({F(1), F(2), F(3), F(4), F(5), F(6)});
    faces.add({2, at});
    expect_golden(m, package_frame(10, faces));

    static const uint8_t first[3] = {1, 2, 3}, second[5] = {4, 5, 6, 7, 8};
    m = package(PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE);
    auto &l = m.stream_package.data.wearable_limited_image;
    l.timestamp_us = kTs;
    l.bits_per_pixel = 8, l.first_width = 100, l.first_height = 101, l.first = {first, 3};
    l.second_width = 102, l.second_height = 103, l.second = {second, 5};
    Rec limited = ts_rec();
    uint32_t a1 = limited.bytes(first, 3), a2 = limited.bytes(second, 5);
    // Bits per pixel comes first; then each image has its width, height, byte count and reference:
    // 3 and a1 for first, 5 and a2 for second.
    limited.add({8, 100, 101, 3, a1, 102, 103, 5, a2});
    expect_golden(m, package_frame(11, limited), [](prp_message_t &d, const prp_message_t &o) {
        same_binary(d.stream_package.data.wearable_limited_image.first,
                    o.stream_package.data.wearable_limited_image.first);
        same_binary(d.stream_package.data.wearable_limited_image.second,
                    o.stream_package.data.wearable_limited_image.second);
    });

    m = package(PRP_STREAM_ENUM_WEARABLE_FOVEATED);
    auto &v = m.stream_package.data.wearable_foveated;
    v.timestamp_us = kTs;
    v.tracking_state = 2;
    Rec fov = ts_rec().add({2});
    // The nine points run from -4.5 to 3.5, row by row, each written as float bits after tracking
    // state 2.
    for (int k = 0; k < 9; ++k) fov.add({F(v.points[k / 3][k % 3] = float(k) - 4.5f)});
    fov.add({F(v.value = 0.125f)});
    expect_golden(m, package_frame(19, fov));

    static const uint8_t pix[4] = {9, 9, 9, 9};
    m = package(PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE);
    auto &s = m.stream_package.data.secondary_camera_image;
    s.timestamp_us = kTs;
    s.bits_per_pixel = 8, s.width = 2, s.height = 2, s.row_stride = 2, s.data = {pix, 4};
    Rec sec = ts_rec();
    at = sec.bytes(pix, 4);
    // Bits per pixel 8, then width, height and row stride of 2 each, then the byte count 4 and its
    // reference.
    sec.add({8, 2, 2, 2, 4, at});
    expect_golden(m, package_frame(23, sec), [](prp_message_t &d, const prp_message_t &o) {
        same_binary(d.stream_package.data.secondary_camera_image.data,
                    o.stream_package.data.secondary_camera_image.data);
    });
}

TEST(PrpGoldenStream, DiagnosticsImageByVersion) {
    static const uint8_t pix[6] = {1, 2, 3, 4, 5, 6};
    // One callback serves every diagnostics case below, since all of them carry the same six pixel
    // bytes.
    auto patch = [](prp_message_t &d, const prp_message_t &o) {
        same_binary(d.stream_package.data.diagnostics_image.data,
                    o.stream_package.data.diagnostics_image.data);
    };
    prp_message_t m = package(PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE);
    auto &r = m.stream_package.data.diagnostics_image;
    r.timestamp_us = kTs;
    r.bits_per_pixel = 8;
    r.image_type = 2;
    r.data = {pix, 6};
#if PRP_CLIENT_MODEL
    r.width = 640, r.height = 480, r.value = 3;
    // In the client model the frame does not depend on the version, so the same expected words are
    // checked for 0, 1 and the newest.
    for (int32_t version : {0, 1, PRP_VERSION_NEWEST}) {
        Rec rec = ts_rec();
        uint32_t at = rec.bytes(pix, 6);
        rec.add({8, 640, 480, 3, 2, 6, at});
        expect_golden(m, package_frame(22, rec), patch, version);
    }
#else
    // Oldest layout: one region in three words, read back as region 0 {w6, 0, 0, w4, w5, 0, 0}.
    r.region_count = 1;
    // These three region words equal the value, width and height in the old frame, so decoding
    // version 0 gives back this same region.
    r.regions[0].words[0] = 3, r.regions[0].words[3] = 640, r.regions[0].words[4] = 480;
    Rec old = ts_rec();
    uint32_t at = old.bytes(pix, 6);
    old.add({8, 640, 480, 3, 2, 6, at});
    expect_golden(m, package_frame(22, old), patch, 0);

    // Newer layout: the reserved word and a region array after the image data.
    r.reserved = 9;
    r.region_count = 2;
    for (uint32_t k = 0; k < 7; ++k) r.regions[1].words[k] = 50 + k;
    // words[1] is set only after the version 0 check, because that layout carries only words 0, 3
    // and 4 of region 0.
    r.regions[0].words[1] = 11;
    Rec rec = ts_rec();
    at = rec.bytes(pix, 6);
    // Region 0's seven words come first, with 11 at index 1, then region 1's words 50..56.
    uint32_t regions = rec.list({3, 11, 0, 640, 480, 0, 0, 50, 51, 52, 53, 54, 55, 56});
    // The seven old words stay in front; the reserved 9, region count 2 and region list reference
    // follow.
    rec.add({8, 640, 480, 3, 2, 6, at, 9, 2, regions});
    expect_golden(m, package_frame(22, rec), patch, 1);
    // Version 1 and the newest must give the same frame.
    expect_golden(m, package_frame(22, rec), patch, PRP_VERSION_NEWEST);
#endif
}

// The fields of the wearable record carried from `version` on, in wire order.
void fill_wearable(prp_compound_stream_wearable_t &r, Rec &rec, int version) {
    float v = 1;
    r.timestamp_us = kTs;
    r.frame_counter = -2, r.led_mode = 3;
    // frame_counter -2 goes out as 0xFFFFFFFE after the timestamp words, followed by led_mode 3.
    rec = ts_rec().add({0xFFFFFFFEu, 3});
    // Per eye: origin flag 1 and origin, 0 for the direction flag left clear and direction, then
    // flag and value for pupil diameter and for openness, then flag and pupil position.
    auto eye = [&](prp_wearable_eye_t &e) {
        rec.add({1});
        e.gaze_origin_valid = true;
        for (float &f : e.gaze_origin) rec.add({F(f = v++)});
        rec.add({0});
        for (float &f : e.gaze_direction) rec.add({F(f = v++)});
        e.pupil_diameter_valid = true;
        rec.add({1, F(e.pupil_diameter = v++)});
        e.eye_openness_valid = true;
        rec.add({1, F(e.eye_openness = v++)});
        e.pupil_position_valid = true;
        rec.add({1});
        for (float &f : e.pupil_position) rec.add({F(f = v++)});
    };
    eye(r.left);
    eye(r.right);
    r.combined.gaze_origin_valid = true;
    rec.add({1});
    for (float &f : r.combined.gaze_origin) rec.add({F(f = v++)});
    rec.add({0});
    for (float &f : r.combined.gaze_direction) rec.add({F(f = v++)});
    // Each later version only appends fields, so the record built for a lower version is a prefix
    // of the one built for a higher version.
    if (version >= 1) {
        for (prp_wearable_eye_t *e : {&r.left, &r.right}) {
            e->position_guide_valid = true;
            rec.add({1});
            for (float &f : e->position_guide) rec.add({F(f = v++)});
        }
    }
    if (version >= 2) {
        r.tracking_improvement_count = 3;
        r.tracking_improvements[0] = 1, r.tracking_improvements[1] = 4, r.tracking_improvements[2] = 5;
        // The three improvements are referenced by at, placed after their count 3; the convergence
        // flag 1 and 0.6 follow.
        uint32_t at = rec.list({1, 4, 5});
        r.convergence_valid = true;
        rec.add({3, at, 1, F(r.convergence_distance = 0.6f)});
    }
    if (version >= 3) {
        r.improve_user_position = true;
        r.increase_eye_relief = false;
        rec.add({1, 0});
    }
}

TEST(PrpGoldenStream, WearableCompoundEveryVersion) {
    // These are byte sizes for versions 0 to 3, each 4 plus 4 per record word. Version 0 has 42
    // words, version 1 adds 6 (per eye a flag and two guide floats), version 2 adds 4 and version
    // 3 adds 2; list contents are not counted in words.
    const uint32_t sizes[] = {172, 196, 212, 220};
    // Version 4 comes after the last layout change and must encode exactly like version 3, hence
    // the clamping.
    for (int version = 0; version <= 4; ++version) {
        SCOPED_TRACE(version);
        prp_message_t m = blank(0x22, PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE);
        m.compound_stream_package.compound_stream = PRP_COMPOUND_STREAM_ENUM_WEARABLE;
        Rec rec;
        fill_wearable(m.compound_stream_package.data.wearable, rec, version > 3 ? 3 : version);
        EXPECT_EQ(4 + 4 * rec.words.size(), sizes[version > 3 ? 3 : version]);
        // The compound frame uses root(0x22, 11) to go with blank(0x22, COMPOUND_STREAM_PACKAGE),
        // then the compound stream number as its own word; {} means no callback.
        expect_golden(m, frame({root(0x22, 11), Rec{1}, rec}), {}, version);
    }
}

TEST(PrpGoldenStream, OtherCompounds) {
    prp_message_t m = blank(0x22, PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE);
    // A blank compound package has stream 0 and an empty record.
    expect_golden(m, frame({root(0x22, 11), Rec{0}, Rec{}}));

    m.compound_stream_package.compound_stream = PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
    auto &u = m.compound_stream_package.data.user_position_guide_xyz;
    u.timestamp_us = kTs;
    u.left_valid = true, u.left_xyz[0] = 0.1f, u.left_xyz[1] = 0.2f, u.left_xyz[2] = 0.3f;
    // right_valid is false and only right_xyz[0] is set, so the record ends 0, F(0.4), 0, 0, with
    // the other two coordinates as zero words.
    u.right_valid = false, u.right_xyz[0] = 0.4f;
    expect_golden(m, frame({root(0x22, 11), Rec{2},
                            ts_rec().add({1, F(0.1f), F(0.2f), F(0.3f), 0, F(0.4f), 0, 0})}));
#if !PRP_CLIENT_MODEL
    m = blank(0x22, PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE);
    m.compound_stream_package.compound_stream = PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER;
    auto &c = m.compound_stream_package.data.wearable_consumer;
    c.timestamp_us = kTs;
    Rec rec = ts_rec();
    // v is not reset before the advanced case, so the values keep climbing across both records.
    float v = 1;
    for (prp_wearable_consumer_eye_t *e : {&c.left, &c.right}) {
        e->valid_a = true, e->flag_c = true;
        // Per eye the words are 1, two values, 0, 1; 100 bytes make 24 words: 2 timestamp, 10 for
        // the eyes and 12 for the combined fields.
        rec.add({1, F(e->values[0] = v++), F(e->values[1] = v++), 0, 1});
    }
    c.combined_valid_a = true;
    rec.add({1});
    for (float &f : c.combined_a) rec.add({F(f = v++)});
    rec.add({0});
    for (float &f : c.combined_b) rec.add({F(f = v++)});
    c.combined_valid_c = true, c.combined_flag_e = true;
    rec.add({1, F(c.combined_c = v++), 0, 1});
    EXPECT_EQ(4 + 4 * rec.words.size(), 100u);
    expect_golden(m, frame({root(0x22, 11), Rec{3}, rec}));

    m = blank(0x22, PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE);
    m.compound_stream_package.compound_stream = PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED;
    auto &a = m.compound_stream_package.data.wearable_advanced;
    a.timestamp_us = kTs;
    rec = ts_rec();
    for (prp_wearable_advanced_eye_t *e : {&a.left, &a.right}) {
        e->gaze_origin_valid = true;
        rec.add({1});
        for (float &f : e->gaze_origin) rec.add({F(f = v++)});
        rec.add({0});
        for (float &f : e->gaze_direction) rec.add({F(f = v++)});
        e->pupil_diameter_valid = true;
        rec.add({1, F(e->pupil_diameter = v++)});
        rec.add({0});
        for (float &f : e->pupil_position) rec.add({F(f = v++)});
        e->position_guide_valid = true;
        rec.add({1});
        for (float &f : e->position_guide) rec.add({F(f = v++)});
        e->flag_b = true;
        rec.add({0, 1});
    }
    a.combined_origin_valid = true;
    rec.add({1});
    for (float &f : a.combined_origin) rec.add({F(f = v++)});
    rec.add({0});
    for (float &f : a.combined_direction) rec.add({F(f = v++)});
    a.combined_value_valid = true, a.combined_flag_a = true;
    rec.add({1, F(a.combined_value = v++), 1, 0});
    // 204 bytes is 4 plus 50 record words.
    EXPECT_EQ(4 + 4 * rec.words.size(), 204u);
    expect_golden(m, frame({root(0x22, 11), Rec{4}, rec}));
#endif
}

} // namespace
