// Wire layouts of the stream and compound stream records, written once for both directions.
//
// Each visitor takes the codec (prp_wire::Encoder or Decoder) and the record (const when
// encoding); word numbers are those of the fixed part, w0 being its length word.
#ifndef QIVRA_FOUNDATION_PRP_STREAM_IO_H
#define QIVRA_FOUNDATION_PRP_STREAM_IO_H

#include "foundation/prp/prp_wire.h"

namespace prp_io {

// Lays out an 11-word, 44-byte record: w1–w2 hold the 64-bit timestamp, w3 the left flag, w4–w6
// left xyz, w7 the right flag and w8–w10 right xyz. Any record with these field names fits, so the
// compound user position guide reuses it too.
template <class C, class R> constexpr void gaze_origin(C &c, R &r) { // also eye position, position guide
    auto w = c.record(44, 44);
    w.i64(1, r.timestamp_us);
    w.flag(3, r.left_valid);
    w.floats(4, r.left_xyz);
    w.flag(7, r.right_valid);
    w.floats(8, r.right_xyz);
}

// One eye fills 19 words from word i: origin, eye position, gaze point, eyeball centre and pupil,
// each block behind its own flag word. With left at 3 (w3–w21) and right at 22 (w22–w40), the
// record is 41 words, 164 bytes.
template <class W, class E> constexpr void advanced_gaze_eye(W &w, int i, E &e) {
    w.flag(i, e.origin_valid);
    w.floats(i + 1, e.gaze_origin);
    w.floats(i + 4, e.eye_position_in_track_box);
    w.flag(i + 7, e.gaze_point_valid);
    w.floats(i + 8, e.gaze_point_3d);
    w.floats(i + 11, e.gaze_point_on_display);
    w.flag(i + 13, e.eyeball_center_valid);
    w.floats(i + 14, e.eyeball_center);
    w.flag(i + 17, e.pupil_valid);
    w.f32(i + 18, e.pupil_diameter);
}

// The fixed part is 20 words, 80 bytes: timestamp w1–w2, header w3–w8, region list w9–w10, trailer
// w11–w15, LED list w16–w17 and data w18–w19. Each list and the data take two words here, and
// their element sizes are given separately.
template <class C, class R> constexpr void image_collection(C &c, R &r) {
    auto w = c.record(80, 80);
    w.i64(1, r.timestamp_us);
    w.u32s(3, r.header);
    // Each region element is 9 words (index, two floats, six words), 36 bytes, and the count is
    // bounded by PRP_MAX_IMAGE_REGIONS.
    w.array(9, r.region_count, PRP_MAX_IMAGE_REGIONS, 36, [&](auto &e, uint32_t k) {
        e.u32(0, r.regions[k].camera_index);
        e.floats(1, r.regions[k].values);
        e.u32s(3, r.regions[k].words);
        return true;
    });
    w.u32s(11, r.trailer);
    // Each LED element is three words and one float, 16 bytes.
    w.array(16, r.led_count, PRP_MAX_IMAGE_LEDS, 16, [&](auto &e, uint32_t k) {
        e.u32s(0, r.leds[k].words);
        e.f32(3, r.leds[k].value);
        return true;
    });
    w.data(18, r.data);
}

template <class C, class R> constexpr void diagnostics_image(C &c, R &r) {
#if PRP_CLIENT_MODEL
    auto w = c.record(40, 40); // the client keeps the oldest layout
    w.i64(1, r.timestamp_us);
    w.u32(3, r.bits_per_pixel);
    w.u32(4, r.width);
    w.u32(5, r.height);
    w.u32(6, r.value);
    w.u32(7, r.image_type);
    w.data(8, r.data);
#else
    // At version 1 or later the record grows from 40 bytes (data ends at w9) to 52 bytes by adding
    // w10 and the region list at w11–w12. Version 0 keeps 40 bytes.
    auto w = c.record(c.version() >= 1 ? 52 : 40, 40);
    w.i64(1, r.timestamp_us);
    w.u32(3, r.bits_per_pixel);
    // The older layout's width, height and value words carry region 0's words 3, 4 and 0. A
    // version-0 peer therefore still sees the first region, and further regions travel only in the
    // version-1 list.
    w.u32(4, r.regions[0].words[3]);
    w.u32(5, r.regions[0].words[4]);
    w.u32(6, r.regions[0].words[0]);
    w.u32(7, r.image_type);
    w.data(8, r.data);
    if (w.present(1, 52)) {
        w.u32(10, r.reserved);
        // Each region is its 7 words, 28 bytes, with at most PRP_MAX_DIAGNOSTICS_REGIONS elements.
        w.array(11, r.region_count, PRP_MAX_DIAGNOSTICS_REGIONS, 28, [&](auto &e, uint32_t k) {
            e.u32s(0, r.regions[k].words);
            return true;
        });
    } else if constexpr (C::reading) {
        // An older record describes one region in three words.
        r.reserved = 0;
        r.region_count = 1;
        // Rebuilds the region as the inverse of the writes above: w6 goes to words[0], w4 to
        // words[3] and w5 to words[4]. A version-0 round trip thus keeps those three values and
        // zeroes the rest.
        r.regions[0] = prp_diagnostics_region_t{{w.word(6), 0, 0, w.word(4), w.word(5), 0, 0}};
    }
#endif
}

// Returns false for a stream id without a stream package of its own.
template <class C, class U> constexpr bool stream_record(C &c, prp_stream_enum_t stream, U &u) {
    // Each case binds the union member named by the stream id through c.fresh and lays it out. The
    // length passed to record is the word count times 4, so headpose's 13 words (timestamp, flag,
    // position, three rotation flags, rotation) give 52 bytes.
    switch (stream) {
    case PRP_STREAM_ENUM_INVALID:
        // An INVALID record is the length word alone, 4 bytes, and no union member is touched.
        c.record(4, 4);
        return true;
    case PRP_STREAM_ENUM_CUSTOM: {
        auto &r = c.fresh(u.custom);
        auto w = c.record(16, 16);
        // The custom record is w1 id plus w2–w3 data: 4 words, 16 bytes.
        w.u32(1, r.custom_stream_id);
        w.data(2, r.data);
        return true;
    }
    case PRP_STREAM_ENUM_HEADPOSE: {
        auto &r = c.fresh(u.headpose);
        auto w = c.record(52, 52);
        w.i64(1, r.timestamp_us);
        w.flag(3, r.position_valid);
        w.floats(4, r.position);
        // Each rotation axis has its own flag word (w7–w9), unlike position's single flag.
        for (int k = 0; k < 3; ++k) w.flag(7 + k, r.rotation_valid[k]);
        w.floats(10, r.rotation);
        return true;
    }
    case PRP_STREAM_ENUM_GAZE_POINT: {
        auto &r = c.fresh(u.gaze_point);
        auto w = c.record(24, 24);
        w.i64(1, r.timestamp_us);
        w.flag(3, r.valid);
        w.floats(4, r.position_xy);
        return true;
    }
    case PRP_STREAM_ENUM_GAZE_ORIGIN:
        gaze_origin(c, c.fresh(u.gaze_origin));
        return true;
    case PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED:
        gaze_origin(c, c.fresh(u.eye_position_normalized));
        return true;
    case PRP_STREAM_ENUM_ADVANCED_GAZE: {
        auto &r = c.fresh(u.advanced_gaze);
        auto w = c.record(164, 164);
        w.i64(1, r.timestamp_us);
        advanced_gaze_eye(w, 3, r.left);
        advanced_gaze_eye(w, 22, r.right);
        return true;
    }
    case PRP_STREAM_ENUM_IMAGE_COLLECTION:
        image_collection(c, c.fresh(u.image_collection));
        return true;
    case PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION:
    case PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION: {
        // Both ids share one record type, so the conditional yields a reference to the matching
        // member. The layout is 7 words, 28 bytes.
        auto &r = c.fresh(stream == PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION
                              ? u.low_frequency_head_position
                              : u.low_frequency_head_rotation);
        auto w = c.record(28, 28);
        w.i64(1, r.timestamp_us);
        w.flag(3, r.valid);
        w.floats(4, r.xyz);
        return true;
    }
    case PRP_STREAM_ENUM_MULTIPLE_FACES_POSITION: {
        auto &r = c.fresh(u.multiple_faces_position);
        auto w = c.record(20, 20);
        w.i64(1, r.timestamp_us);
        // The face list sits at w3–w4; each face is three floats, 12 bytes, and the count is
        // bounded by PRP_MAX_FACES.
        w.array(3, r.face_count, PRP_MAX_FACES, 12, [&](auto &e, uint32_t k) {
            e.floats(0, r.faces[k]);
            return true;
        });
        return true;
    }
    case PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE: {
        auto &r = c.fresh(u.wearable_limited_image);
        // Two images follow, each with width, height and two-word data: 12 words, 48 bytes.
        auto w = c.record(48, 48);
        w.i64(1, r.timestamp_us);
        w.u32(3, r.bits_per_pixel);
        w.u32(4, r.first_width);
        w.u32(5, r.first_height);
        w.data(6, r.first);
        w.u32(8, r.second_width);
        w.u32(9, r.second_height);
        w.data(10, r.second);
        return true;
    }
    case PRP_STREAM_ENUM_WEARABLE_FOVEATED: {
        auto &r = c.fresh(u.wearable_foveated);
        auto w = c.record(56, 56);
        w.i64(1, r.timestamp_us);
        w.u32(3, r.tracking_state);
        // The three points fill w4–w12 point by point, leaving w13 for the value: 14 words, 56
        // bytes.
        for (int k = 0; k < 3; ++k) w.floats(4 + 3 * k, r.points[k]);
        w.f32(13, r.value);
        return true;
    }
    case PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE:
        diagnostics_image(c, c.fresh(u.diagnostics_image));
        return true;
    case PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE: {
        auto &r = c.fresh(u.secondary_camera_image);
        // Timestamp, four words and two-word data make 9 words, 36 bytes.
        auto w = c.record(36, 36);
        w.i64(1, r.timestamp_us);
        w.u32(3, r.bits_per_pixel);
        w.u32(4, r.width);
        w.u32(5, r.height);
        w.u32(6, r.row_stride);
        w.data(7, r.data);
        return true;
    }
    default: // parts of compound streams only, or not a stream
        return false;
    }
}

// Gaze origin and direction (flag + three f each), shared by the wearable eye and combined blocks.
template <class W, class E> constexpr void origin_and_direction(W &w, int i, E &e) {
    // Fills 8 words from i: a flag, three origin floats, a flag, then three direction floats.
    w.flag(i, e.gaze_origin_valid);
    w.floats(i + 1, e.gaze_origin);
    w.flag(i + 4, e.gaze_direction_valid);
    w.floats(i + 5, e.gaze_direction);
}

// Fills 15 words from i: origin and direction, diameter, openness and a two-float pupil position,
// each behind a flag. Left at 5 spans w5–w19 and right at 20 spans w20–w34.
template <class W, class E> constexpr void wearable_eye(W &w, int i, E &e) {
    origin_and_direction(w, i, e);
    w.flag(i + 8, e.pupil_diameter_valid);
    w.f32(i + 9, e.pupil_diameter);
    w.flag(i + 10, e.eye_openness_valid);
    w.f32(i + 11, e.eye_openness);
    w.flag(i + 12, e.pupil_position_valid);
    w.floats(i + 13, e.pupil_position);
}

template <class C, class R> constexpr void compound_wearable(C &c, R &r) {
    // Byte lengths per layout version. 172 is 43 words, ending with the combined block at w35–w42.
    // Version 1 adds the guides (+6 words, 196), version 2 the tracking list and convergence (+4,
    // 212), and version 3 two flags (+2, 220).
    constexpr uint32_t length_by_version[] = {172, 196, 212, 220};
    // Clamps the version into the table's range: version 7 uses 220 and version -1 uses 172, so
    // the index stays within the four entries.
    int32_t v = c.version() < 0 ? 0 : c.version() > 3 ? 3 : c.version();
    auto w = c.record(length_by_version[v], 172);
    w.i64(1, r.timestamp_us);
    w.i32(3, r.frame_counter);
    w.i32(4, r.led_mode);
    wearable_eye(w, 5, r.left);
    wearable_eye(w, 20, r.right);
    origin_and_direction(w, 35, r.combined);
    // Position guides occupy w43–w48, following the version-0 words.
    if (w.present(1, 196)) {
        w.flag(43, r.left.position_guide_valid);
        w.floats(44, r.left.position_guide);
        w.flag(46, r.right.position_guide_valid);
        w.floats(47, r.right.position_guide);
    }
    if (w.present(2, 212)) {
        // Tracking improvements are a list of 4-byte words at w49–w50, followed by convergence at
        // w51–w52.
        w.array(49, r.tracking_improvement_count, PRP_MAX_TRACKING_IMPROVEMENTS, 4,
                [&](auto &e, uint32_t k) {
                    e.u32(0, r.tracking_improvements[k]);
                    return true;
                });
        w.flag(51, r.convergence_valid);
        w.f32(52, r.convergence_distance);
    }
    if (w.present(3, 220)) {
        w.flag(53, r.improve_user_position);
        w.flag(54, r.increase_eye_relief);
    }
}

#if !PRP_CLIENT_MODEL
// Fills 5 words from i: a flag, two floats and two more flags.
template <class W, class E> constexpr void consumer_eye(W &w, int i, E &e) {
    w.flag(i, e.valid_a);
    w.floats(i + 1, e.values);
    w.flag(i + 3, e.flag_b);
    w.flag(i + 4, e.flag_c);
}

// The layout is 25 words, 100 bytes: timestamp, eyes at w3–w7 and w8–w12, and the combined block
// at w13–w24.
template <class C, class R> constexpr void compound_wearable_consumer(C &c, R &r) {
    auto w = c.record(100, 100);
    w.i64(1, r.timestamp_us);
    consumer_eye(w, 3, r.left);
    consumer_eye(w, 8, r.right);
    w.flag(13, r.combined_valid_a);
    w.floats(14, r.combined_a);
    w.flag(17, r.combined_valid_b);
    w.floats(18, r.combined_b);
    w.flag(21, r.combined_valid_c);
    w.f32(22, r.combined_c);
    w.flag(23, r.combined_flag_d);
    w.flag(24, r.combined_flag_e);
}

// Fills 18 words from i, extending the 8 origin and direction words with diameter, pupil position,
// position guide and two flags.
template <class W, class E> constexpr void advanced_eye(W &w, int i, E &e) {
    origin_and_direction(w, i, e);
    w.flag(i + 8, e.pupil_diameter_valid);
    w.f32(i + 9, e.pupil_diameter);
    w.flag(i + 10, e.pupil_position_valid);
    w.floats(i + 11, e.pupil_position);
    w.flag(i + 13, e.position_guide_valid);
    w.floats(i + 14, e.position_guide);
    w.flag(i + 16, e.flag_a);
    w.flag(i + 17, e.flag_b);
}

// Eyes span w3–w20 and w21–w38, and the combined block w39–w50: 51 words, 204 bytes.
template <class C, class R> constexpr void compound_wearable_advanced(C &c, R &r) {
    auto w = c.record(204, 204);
    w.i64(1, r.timestamp_us);
    advanced_eye(w, 3, r.left);
    advanced_eye(w, 21, r.right);
    w.flag(39, r.combined_origin_valid);
    w.floats(40, r.combined_origin);
    w.flag(43, r.combined_direction_valid);
    w.floats(44, r.combined_direction);
    w.flag(47, r.combined_value_valid);
    w.f32(48, r.combined_value);
    w.flag(49, r.combined_flag_a);
    w.flag(50, r.combined_flag_b);
}
#endif

// Returns false for a compound stream id this build does not know.
template <class C, class U>
constexpr bool compound_record(C &c, prp_compound_stream_enum_t compound, U &u) {
    // Switching on the uint32_t value sends any id without a case here to default, which returns
    // false. In the client build this includes 3 and 4.
    switch (uint32_t(compound)) {
    case PRP_COMPOUND_STREAM_ENUM_INVALID:
        c.record(4, 4);
        return true;
    case PRP_COMPOUND_STREAM_ENUM_WEARABLE:
        compound_wearable(c, u.wearable);
        return true;
    case PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ:
        // The compound position guide is laid out exactly like the 44-byte gaze origin record.
        gaze_origin(c, u.user_position_guide_xyz);
        return true;
#if !PRP_CLIENT_MODEL
    case PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER:
        compound_wearable_consumer(c, u.wearable_consumer);
        return true;
    case PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED:
        compound_wearable_advanced(c, u.wearable_advanced);
        return true;
#endif
    default:
        return false;
    }
}

} // namespace prp_io

#endif
