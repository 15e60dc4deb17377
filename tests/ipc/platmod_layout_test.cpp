// The platform-module interface byte by byte: every field offset of the records that cross
// between the module and its host, and the literal value of every identifier, error and level.
#include "ipc/platmod.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// One expected offset. actual comes from offsetof at compile time, expected is the hand-worked
// number, and field labels the failure message.
struct offset_row {
    const char *field;
    size_t actual;
    size_t expected;
};

// Uses EXPECT rather than ASSERT, so a single run reports every misplaced field instead of
// stopping at the first.
void expect_offsets(const std::vector<offset_row> &rows) {
    for (const offset_row &r : rows) {
        EXPECT_EQ(r.actual, r.expected) << r.field;
    }
}

// #field turns the member name into the label, so a failing row names its member. The record type
// is not part of the label, so each row list is easiest to read when grouped by record.
#define AT(record, field, expected) offset_row{#field, offsetof(record, field), expected}

// Worked out by hand: two u32, the 256-byte serial, the valid flag, six lists of 256 ids and a
// count (1,028 bytes each), 256 compound entries of 136 bytes and their count, the device
// information valid flag, five 256-byte and seven 128-byte strings in their order, the
// mounting valid flag and the 36-byte mounting record. Every field is 4-byte aligned, so the
// record has no padding on any target.
TEST(PlatmodLayout, DeviceListChangeRecordFieldByField) {
    using r = platmod_device_list_changed_data_t;
    // Each offset is the previous offset plus that field's size. For example, readable_properties
    // at 268 plus one 1,028-byte list gives 1296. compound_streams at 6436 plus 256 × 136 = 34,816
    // gives 41252 for the count.
    expect_offsets({
        AT(r, change, 0),
        AT(r, firmware_upgrading, 4),
        AT(r, device_serial_number, 8),
        AT(r, device_url, 8),
        AT(r, capabilities_valid, 264),
        AT(r, readable_properties, 268),
        AT(r, writable_properties, 1296),
        AT(r, subscribable_properties, 2324),
        AT(r, enumerable_properties, 3352),
        AT(r, streams, 4380),
        AT(r, commands, 5408),
        AT(r, compound_streams, 6436),
        AT(r, compound_stream_count, 41252),
        AT(r, device_info_valid, 41256),
        AT(r, serial_number, 41260),
        AT(r, model, 41516),
        AT(r, generation, 41772),
        AT(r, firmware_version, 42028),
        AT(r, reserved, 42284),
        AT(r, integration_type, 42412),
        AT(r, integration_id, 42668),
        AT(r, calibration_version, 42796),
        AT(r, calibration_date, 42924),
        AT(r, lot_id, 43052),
        AT(r, platform_type, 43180),
        AT(r, sub_platform_type, 43308),
        AT(r, geometry_mounting_valid, 43436),
        AT(r, geometry_mounting, 43440),
    });
    // The mounting record at 43440 plus its 36 bytes gives 43476, so the record has no tail
    // padding.
    EXPECT_EQ(sizeof(r), 43476u);
    // An alignment of 4 means no member needs 8-byte alignment. That is why this test runs without
    // the 64-bit skip used for the pointer-bearing records below.
    EXPECT_EQ(alignof(r), 4u);

    // The null pointer is only used inside sizeof, which does not evaluate its operand, so sizing
    // members this way reads no memory.
    const r *none = nullptr;
    const size_t string_sizes[] = {
        sizeof none->device_serial_number, sizeof none->serial_number, sizeof none->model,
        sizeof none->generation, sizeof none->firmware_version, sizeof none->reserved,
        sizeof none->integration_type, sizeof none->integration_id,
        sizeof none->calibration_version, sizeof none->calibration_date, sizeof none->lot_id,
        sizeof none->platform_type, sizeof none->sub_platform_type};
    // Listed in member order: the identity array, then serial number through firmware version at
    // 256, reserved at 128, integration type at 256, and the remaining six at 128. These sizes
    // step the offsets above; for example, reserved at 42284 + 128 gives 42412.
    const size_t expected_sizes[] = {256, 256, 256, 256, 256, 128, 256, 128, 128, 128, 128, 128, 128};
    for (size_t i = 0; i < std::size(string_sizes); ++i) {
        EXPECT_EQ(string_sizes[i], expected_sizes[i]) << "string " << i;
    }
}

// These are the three sub-records the change record embeds, and their sizes are the strides used
// above. 256 four-byte ids plus a count make 1028, and a compound entry's members run from 4 to
// 132, where its count sits.
TEST(PlatmodLayout, ListCompoundAndMountingRecords) {
    expect_offsets({
        AT(platmod_id_list_t, ids, 0),
        AT(platmod_id_list_t, count, 1024),
        AT(platmod_compound_stream_entry_t, compound_stream, 0),
        AT(platmod_compound_stream_entry_t, members, 4),
        AT(platmod_compound_stream_entry_t, member_count, 132),
        AT(platmod_geometry_mounting_t, first_value, 0),
        AT(platmod_geometry_mounting_t, second_value, 4),
        AT(platmod_geometry_mounting_t, angle, 8),
        AT(platmod_geometry_mounting_t, offset_before_rotation, 12),
        AT(platmod_geometry_mounting_t, offset_after_rotation, 24),
    });
    EXPECT_EQ(sizeof(platmod_id_list_t), 1028u);
    EXPECT_EQ(sizeof(platmod_compound_stream_entry_t), 136u);
    EXPECT_EQ(sizeof(platmod_geometry_mounting_t), 36u);
}

// A record filled through its fields lands on the bytes a host reading the flat layout expects
// (little-endian u32 words at the offsets above).
TEST(PlatmodLayout, FilledRecordBytes) {
    // At 43,476 bytes the record is allocated on the heap. The memset zeroes every byte, so every
    // word not set below reads 0.
    auto record = std::make_unique<platmod_device_list_changed_data_t>();
    std::memset(record.get(), 0, sizeof *record);
    record->change = PLATMOD_DEVICE_REMOVED;
    record->firmware_upgrading = 1;
    // The string and its terminator take 11 bytes from offset 8, which the check below compares
    // with an explicit \0.
    std::strcpy(record->device_serial_number, "KX9Q1-0042");
    record->commands.ids[0] = PLATMOD_COMMAND_LOG_FILES_RETRIEVE;
    record->commands.count = 1;
    // Entry index 1 starts at 6436 + 136. Member index 1 sits 4 bytes after the first member,
    // which is at 4, so it lies 8 bytes into the entry.
    record->compound_streams[1].compound_stream = PLATMOD_COMPOUND_STREAM_USER_POSITION_GUIDE;
    record->compound_streams[1].members[1] = PLATMOD_STREAM_USER_POSITION_GUIDE_Z;
    record->compound_streams[1].member_count = 2;
    record->compound_stream_count = 2;
    std::strcpy(record->sub_platform_type, "sub");
    record->geometry_mounting.first_value = 0x01020304;
    // The three floats start at 24 in the mounting record, so element 2 sits at 32. That is 43472,
    // the record's last word.
    record->geometry_mounting.offset_after_rotation[2] = 1.0f;

    const auto *bytes = reinterpret_cast<const uint8_t *>(record.get());
    // Builds each word from single bytes, lowest first. The checks therefore pin little-endian
    // order rather than following the host's own byte order.
    auto word = [&](size_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    // Word 0 is the change kind, PLATMOD_DEVICE_REMOVED, whose value is 1. Word 4 is the upgrading
    // flag.
    EXPECT_EQ(word(0), 1u);
    EXPECT_EQ(word(4), 1u);
    EXPECT_EQ(std::memcmp(bytes + 8, "KX9Q1-0042\0", 11), 0);
    // 15 is PLATMOD_COMMAND_LOG_FILES_RETRIEVE in the commands list's first id. The list's count
    // follows its 1,024 bytes of ids.
    EXPECT_EQ(word(5408), 15u);
    EXPECT_EQ(word(5408 + 1024), 1u);
    EXPECT_EQ(word(6436 + 136), 3u);        // second entry: compound kind
    EXPECT_EQ(word(6436 + 136 + 8), 17u);   // its second member
    EXPECT_EQ(word(6436 + 136 + 132), 2u);  // its member count
    EXPECT_EQ(word(41252), 2u);
    EXPECT_EQ(std::memcmp(bytes + 43308, "sub\0", 4), 0);
    // Reading 0x01020304 back in little-endian order shows the value was stored low byte first.
    EXPECT_EQ(word(43440), 0x01020304u);
    EXPECT_EQ(word(43440 + 32), 0x3f800000u);  // 1.0f, last word of the record
}

// These records hold pointers, so their offsets are written with sizeof(void *) and the same
// checks hold on both 32- and 64-bit targets. For example, size lands at 264 on a 64-bit target
// and at 260 on a 32-bit one.
TEST(PlatmodLayout, LogRecords) {
    EXPECT_EQ(offsetof(platmod_log_file_t, name), 0u);
    EXPECT_EQ(sizeof(platmod_log_file_t{}.name), 256u);
    EXPECT_EQ(offsetof(platmod_log_file_t, data), 256u);
    EXPECT_EQ(offsetof(platmod_log_file_t, size), 256u + sizeof(void *));
    EXPECT_EQ(sizeof(platmod_log_file_t{}.size), 8u);
    EXPECT_EQ(offsetof(platmod_log_file_list_t, count), 0u);
    // The list's entries follow a count that takes one pointer-sized slot.
    EXPECT_EQ(offsetof(platmod_log_file_list_t, entries), sizeof(void *));
    // log, log-files provider, user: three words in this order.
    EXPECT_EQ(offsetof(platmod_log_t, log), 0u);
    EXPECT_EQ(offsetof(platmod_log_t, log_files_provider), sizeof(void *));
    EXPECT_EQ(offsetof(platmod_log_t, user), 2 * sizeof(void *));
    EXPECT_EQ(sizeof(platmod_log_t), 3 * sizeof(void *));
}

#if !QIVRA_IS_CLIENT_BUILD
// Eighteen 64-bit words on the runtime's 64-bit target: two pointers, the u16 vendor id and the
// u32 the host sets to 1 in the third word, the product-id count and eight u16 ids from byte 24,
// the storage directory and the runtime version in words 6 and 7, ten zero words.
TEST(PlatmodLayout, CreateConfigurationOfEighteenWords) {
    // Only 64-bit targets are checked. GTEST_SKIP marks the test as skipped rather than failed.
    if (sizeof(void *) != 8) {
        GTEST_SKIP() << "the runtime's module is built for 64-bit targets";
    }
    using c = platmod_create_config_t;
    // The eight u16 product ids run from 28 to 44. The storage directory pointer then starts at
    // the next 8-byte boundary, 48, and the reserved words fill 64 up to 144.
    expect_offsets({
        AT(c, model_name, 0),
        AT(c, serial_number_pattern, 8),
        AT(c, usb_vendor_id, 16),
        AT(c, reserved_one, 20),
        AT(c, product_id_count, 24),
        AT(c, product_ids, 28),
        AT(c, storage_directory, 48),
        AT(c, runtime_version, 56),
        AT(c, reserved, 64),
    });
    // 18 words × 8 bytes = 144 bytes.
    EXPECT_EQ(sizeof(c), 18u * 8u);
    EXPECT_EQ(sizeof(c{}.product_ids), 16u);
}
#endif

// The value records of the property operations, worked out by hand for the 64-bit targets: the
// hardware configuration follows the tracker library's record member by member (doubles and
// 64-bit integers 8-aligned).
TEST(PlatmodLayout, PropertyValueRecords) {
    if (sizeof(void *) != 8) {
        GTEST_SKIP() << "offsets worked out for 64-bit targets";
    }
    // top_right at 12 and bottom_left at 24 step by 12 bytes, and the record ends at 36.
    EXPECT_EQ(sizeof(platmod_display_area_t), 36u);
    EXPECT_EQ(offsetof(platmod_display_area_t, top_right), 12u);
    EXPECT_EQ(offsetof(platmod_display_area_t, bottom_left), 24u);
    EXPECT_EQ(sizeof(platmod_track_box_t), 96u);
    EXPECT_EQ(sizeof(platmod_lens_configuration_t), 24u);
    EXPECT_EQ(offsetof(platmod_lens_configuration_t, second), 12u);
    EXPECT_EQ(sizeof(platmod_enabled_eye_t), 4u);
    using cam = platmod_hardware_camera_t;
    using hw = platmod_hardware_configuration_t;
    // Two 760-byte camera records fill 8 to 1528. Both arrays start on 8-byte boundaries: cameras
    // at 8 after the count at 0, and points at 1536 after the count at 1528. A camera's values
    // span 192 to 704, which is 512 bytes.
    expect_offsets({
        AT(cam, a, 0), AT(cam, b, 4), AT(cam, c, 8), AT(cam, d, 16), AT(cam, e, 40),
        AT(cam, f, 160), AT(cam, g, 168), AT(cam, h, 176), AT(cam, value_count, 184),
        AT(cam, values, 192), AT(cam, i, 704), AT(cam, j, 728), AT(cam, k, 752),
        AT(hw, camera_count, 0), AT(hw, cameras, 8), AT(hw, point_count, 1528),
        AT(hw, points, 1536), AT(hw, last_value, 2496),
    });
    EXPECT_EQ(sizeof(cam), 760u);
    // The size of 2504 leaves 8 bytes for last_value at 2496.
    EXPECT_EQ(sizeof(hw), 2504u);
}

// Stream records every 64-bit host reads at these offsets.
TEST(PlatmodLayout, StreamRecords) {
    if (sizeof(void *) != 8) {
        GTEST_SKIP() << "offsets worked out for 64-bit targets";
    }
    using gp = platmod_stream_gaze_point_t;
    using go = platmod_stream_gaze_origin_t;
    using age = platmod_advanced_gaze_eye_t;
    using ag = platmod_stream_advanced_gaze_t;
    using up = platmod_stream_user_presence_t;
    using hp = platmod_stream_head_pose_t;
    using lf = platmod_stream_low_frequency_head_t;
    using mf = platmod_stream_multiple_faces_position_t;
    using cu = platmod_stream_custom_t;
    using li = platmod_limited_image_t;
    using wli = platmod_stream_wearable_limited_image_t;
    using sc = platmod_stream_secondary_camera_image_t;
    using fg = platmod_stream_wearable_foveated_gaze_t;
    // In gp, timestamp_us fills bytes 0 to 7 and y ends at 20, so the record is padded to 24. go,
    // ag, up, hp, lf, mf, wli, sc and fg likewise begin their listed fields at 8. cu and li start
    // theirs at 0.
    expect_offsets({
        AT(gp, timestamp_us, 0), AT(gp, validity, 8), AT(gp, x, 12), AT(gp, y, 16),
        AT(go, left_validity, 8), AT(go, left_xyz, 12), AT(go, right_validity, 24),
        AT(go, right_xyz, 28),
        AT(age, origin_validity, 0), AT(age, gaze_origin, 4), AT(age, eye_position_in_track_box, 16),
        AT(age, gaze_point_validity, 28), AT(age, gaze_point_3d, 32),
        AT(age, gaze_point_on_display, 44), AT(age, eyeball_center_validity, 52),
        AT(age, eyeball_center, 56), AT(age, pupil_validity, 68), AT(age, pupil_diameter, 72),
        AT(ag, left, 8), AT(ag, right, 84),
        AT(up, status, 8),
        AT(hp, position_validity, 8), AT(hp, position, 12), AT(hp, rotation_validity, 24),
        AT(hp, rotation, 36),
        AT(lf, validity, 8), AT(lf, xyz, 12),
        AT(mf, face_count, 8), AT(mf, faces, 12),
        AT(cu, custom_stream_id, 0), AT(cu, size, 4), AT(cu, data, 8),
        AT(li, width, 0), AT(li, height, 4), AT(li, size, 8), AT(li, data, 16),
        AT(wli, bits_per_pixel, 8), AT(wli, reserved, 12), AT(wli, first, 16), AT(wli, second, 40),
        AT(sc, bits_per_pixel, 8), AT(sc, width, 12), AT(sc, height, 16), AT(sc, row_stride, 20),
        AT(sc, data_size, 24),
        AT(fg, tracking_state, 8), AT(fg, points, 12), AT(fg, value, 48),
    });
    const size_t sizes[] = {sizeof(gp), sizeof(go), sizeof(age), sizeof(ag), sizeof(up),
                            sizeof(hp), sizeof(lf), sizeof(mf), sizeof(cu), sizeof(li),
                            sizeof(wli), sizeof(sc), sizeof(fg)};
    // Read these in the same order as sizes. For example, ag holds two 76-byte eye records at 8
    // and 84, ending at 160. wli holds two 24-byte limited images at 16 and 40, ending at 64.
    const size_t expected[] = {24, 40, 76, 160, 16, 48, 24, 784, 16, 24, 64, 32, 56};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        EXPECT_EQ(sizes[i], expected[i]) << "record " << i;
    }
    // The normalized eye position and the user position guide share the gaze-origin shape.
    EXPECT_EQ(sizeof(platmod_stream_eye_position_normalized_t), sizeof(go));
    EXPECT_EQ(sizeof(platmod_compound_stream_user_position_guide_t), sizeof(go));
}

// The image-collection record carries the tracker's record field by field; the runtime's module
// has a 64-bit size after four zero bytes, the legacy module the tracker's 32-bit size.
TEST(PlatmodLayout, ImageRecords) {
    if (sizeof(void *) != 8) {
        GTEST_SKIP() << "offsets worked out for 64-bit targets";
    }
    using rg = platmod_image_region_t;
    using ic = platmod_stream_image_collection_t;
    using di = platmod_stream_diagnostics_image_t;
    // regions run from 36 to 396, which is ten 36-byte regions. leds run from 420 to 1444, which
    // is sixty-four 16-byte entries. The fields after 1444 depend on the module kind.
    expect_offsets({
        AT(rg, camera_index, 0), AT(rg, values, 4), AT(rg, words, 12), AT(rg, width, 20),
        AT(rg, height, 24), AT(rg, row_stride, 28), AT(rg, data_offset, 32),
        AT(platmod_image_led_t, value, 12),
        AT(ic, header, 8), AT(ic, region_count, 32), AT(ic, regions, 36), AT(ic, trailer, 396),
        AT(ic, led_count, 416), AT(ic, leds, 420),
    });
    EXPECT_EQ(sizeof(rg), 36u);
    EXPECT_EQ(sizeof(platmod_image_led_t), 16u);
#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_RUNTIME
    // Runtime module: four reserved bytes at 1444 bring data_size to the 8-byte boundary at 1448.
    // The data pointer at 1456 then ends the record at 1464.
    expect_offsets({
        AT(ic, reserved, 1444), AT(ic, data_size, 1448), AT(ic, data, 1456),
        AT(di, bits_per_pixel, 8), AT(di, reserved, 12), AT(di, region_count, 16), AT(di, regions, 20),
        AT(di, image_type, 132), AT(di, data_size, 136), AT(di, data, 144),
    });
    EXPECT_EQ(sizeof(ic), 1464u);
    EXPECT_EQ(sizeof(di), 152u);
    // The five description words land on words 1, 4, 7 and 8 after the time stamp, the flag on
    // word 32.
    di record{};
    // Element 0 of the first region sits at 20, which is 8 + 3 × 4. Elements 3 and 4 follow at 32
    // and 36, which are the 8 + 6 × 4 and 8 + 7 × 4 reads below.
    record.regions[0].words[0] = 5;
    record.regions[0].words[3] = 2;
    record.regions[0].words[4] = 3;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
    // memcpy reads each word without a type-punned or unaligned access. The words are taken in
    // host byte order.
    uint32_t word = 0;
    std::memcpy(&word, bytes + 8 + 3 * 4, 4);
    EXPECT_EQ(word, 5u);
    std::memcpy(&word, bytes + 8 + 6 * 4, 4);
    EXPECT_EQ(word, 2u);
    std::memcpy(&word, bytes + 8 + 7 * 4, 4);
    EXPECT_EQ(word, 3u);
#else
    // Legacy module: a 32-bit data_size sits directly at 1444, and the pointer at 1448 ends the
    // record at 1456, 8 bytes shorter than the runtime module's.
    expect_offsets({
        AT(ic, data_size, 1444), AT(ic, data, 1448),
        AT(di, bits_per_pixel, 8), AT(di, width, 12), AT(di, height, 16), AT(di, value, 20),
        AT(di, image_type, 24), AT(di, data_size, 28), AT(di, data, 32),
    });
    EXPECT_EQ(sizeof(ic), 1456u);
    // The legacy record has width, height and a single value at 12 to 20 in place of a region
    // array. Its data pointer at 32 ends it at 40.
    EXPECT_EQ(sizeof(di), 40u);
#endif
}

// The wearable record is 63 words in both modules; consumer and advanced records in the order
// the host converts them.
TEST(PlatmodLayout, CompoundStreamRecords) {
    using we = platmod_wearable_eye_t;
    using w = platmod_compound_stream_wearable_t;
    using ce = platmod_wearable_consumer_eye_t;
    using c = platmod_compound_stream_wearable_consumer_t;
    using ae = platmod_wearable_advanced_eye_t;
    using a = platmod_compound_stream_wearable_advanced_t;
    // Each per-eye record in w is 72 bytes: left at 16, right at 88, and the combined fields from
    // 160. tracking_improvements spans 200 to 240, where its count sits.
    expect_offsets({
        AT(we, gaze_origin, 4), AT(we, gaze_direction_validity, 16), AT(we, gaze_direction, 20),
        AT(we, pupil_diameter_validity, 32), AT(we, pupil_diameter, 36),
        AT(we, eye_openness_validity, 40), AT(we, eye_openness, 44),
        AT(we, pupil_position_validity, 48), AT(we, pupil_position, 52),
        AT(we, position_guide_validity, 60), AT(we, position_guide, 64),
        AT(w, frame_counter, 8), AT(w, led_mode, 12), AT(w, left, 16), AT(w, right, 88),
        AT(w, combined_origin_validity, 160), AT(w, combined_origin, 164),
        AT(w, combined_direction_validity, 176), AT(w, combined_direction, 180),
        AT(w, convergence_validity, 192), AT(w, convergence_distance, 196),
        AT(w, tracking_improvements, 200), AT(w, tracking_improvement_count, 240),
        AT(w, improve_user_position, 244), AT(w, increase_eye_relief, 248),
        AT(ce, values, 4), AT(ce, word_b, 12), AT(ce, word_c, 16),
        AT(c, left, 8), AT(c, right, 28), AT(c, combined_validity_a, 48), AT(c, combined_a, 52),
        AT(c, combined_validity_b, 64), AT(c, combined_b, 68), AT(c, combined_validity_c, 80),
        AT(c, combined_c, 84), AT(c, combined_flag_d, 88), AT(c, combined_flag_e, 92),
        AT(ae, gaze_direction_validity, 16), AT(ae, pupil_diameter_validity, 32),
        AT(ae, pupil_position_validity, 40), AT(ae, position_guide_validity, 52),
        AT(ae, flag_a, 64), AT(ae, flag_b, 68),
        AT(a, left, 8), AT(a, right, 80), AT(a, combined_origin_validity, 152),
        AT(a, combined_direction_validity, 168), AT(a, combined_value_validity, 184),
        AT(a, combined_value, 188), AT(a, combined_flag_a, 192), AT(a, combined_flag_b, 196),
    });
    EXPECT_EQ(sizeof(we), 72u);
    // increase_eye_relief at 248 plus 4 gives 252 bytes, which is 63 × 4.
    EXPECT_EQ(offsetof(w, increase_eye_relief) + 4, 63u * 4u);
    EXPECT_EQ(sizeof(ce), 20u);
    EXPECT_EQ(sizeof(c), 96u);
    EXPECT_EQ(sizeof(ae), 72u);
    EXPECT_EQ(sizeof(a), 200u);
    EXPECT_EQ(PLATMOD_WEARABLE_TRACKING_IMPROVEMENT_USER_POSITION_HMD, 0u);
    EXPECT_EQ(PLATMOD_WEARABLE_TRACKING_IMPROVEMENT_INCREASE_EYE_RELIEF, 4u);
}

TEST(PlatmodLayout, CommandRecords) {
    if (sizeof(void *) != 8) {
        GTEST_SKIP() << "offsets worked out for 64-bit targets";
    }
    // size and data take 8 bytes each, and type follows at 16 within a 32-byte record. The list's
    // entries start after an 8-byte slot for its count.
    expect_offsets({
        AT(platmod_diagnostic_image_t, size, 0),
        AT(platmod_diagnostic_image_t, data, 8),
        AT(platmod_diagnostic_image_t, type, 16),
        AT(platmod_diagnostic_image_list_t, count, 0),
        AT(platmod_diagnostic_image_list_t, entries, 8),
    });
    EXPECT_EQ(sizeof(platmod_diagnostic_image_t), 32u);
    EXPECT_EQ(PLATMOD_MAX_DIAGNOSTIC_IMAGES, 4);
    EXPECT_EQ(PLATMOD_DEVICE_NAME_SIZE, 64);
#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
    // Client module only: four members at consecutive 8-byte offsets, from 0 to 24.
    expect_offsets({
        AT(platmod_transports_t, tracker_client, 0),
        AT(platmod_transports_t, call_signal, 8),
        AT(platmod_transports_t, packet_signal, 16),
        AT(platmod_transports_t, service_wait_object, 24),
    });
#endif
}

// Errors and levels must equal their positions in these arrays, 0 through 11 and 0 through 4. Any
// insertion into or reordering of the enumerations fails here.
TEST(PlatmodValues, ErrorsAndLevels) {
    const uint32_t errors[] = {
        PLATMOD_ERROR_NO_ERROR,           PLATMOD_ERROR_INTERNAL,
        PLATMOD_ERROR_INVALID_PARAMETER,  PLATMOD_ERROR_NOT_SUPPORTED,
        PLATMOD_ERROR_NOT_AVAILABLE,      PLATMOD_ERROR_ALREADY_SUBSCRIBED,
        PLATMOD_ERROR_NOT_SUBSCRIBED,     PLATMOD_ERROR_CONNECTION_FAILED,
        PLATMOD_ERROR_CALIBRATION_IN_PROGRESS, PLATMOD_ERROR_CALIBRATION_NOT_STARTED,
        PLATMOD_ERROR_OPERATION_FAILED,   PLATMOD_ERROR_UNAUTHORIZED,
    };
    for (uint32_t i = 0; i < std::size(errors); ++i) {
        EXPECT_EQ(errors[i], i);
    }
    const uint32_t levels[] = {PLATMOD_LOG_LEVEL_ERROR, PLATMOD_LOG_LEVEL_WARNING,
                               PLATMOD_LOG_LEVEL_INFO, PLATMOD_LOG_LEVEL_DEBUG,
                               PLATMOD_LOG_LEVEL_TRACE};
    for (uint32_t i = 0; i < std::size(levels); ++i) {
        EXPECT_EQ(levels[i], i);
    }
    EXPECT_EQ(PLATMOD_DEVICE_ADDED, 0u);
    EXPECT_EQ(PLATMOD_DEVICE_REMOVED, 1u);
    // The handle is 8 bytes, and the property, stream and command ids are 4 bytes each. That
    // matches the change record's id lists, which hold 256 ids in 1,024 bytes.
    EXPECT_EQ(sizeof(platmod_device_handle_t), 8u);
    EXPECT_EQ(sizeof(platmod_property_t), 4u);
    EXPECT_EQ(sizeof(platmod_stream_t), 4u);
    EXPECT_EQ(sizeof(platmod_command_t), 4u);
}

// actual holds the identifier's value, expected the literal it must have, and name the
// identifier's spelling for the failure message.
struct id_row {
    uint32_t actual;
    uint32_t expected;
    const char *name;
};
// Passes the identifier both as a value and, through #name, as its own spelling.
#define ID(name, value) id_row{name, value, #name}

TEST(PlatmodValues, Identifiers) {
    // Each group restarts at 0. PLATMOD_PROPERTY_COUNT and PLATMOD_STREAM_COUNT equal the number
    // of entries before them, 16 and 26. The command ids jump from 11 to 14.
    const id_row rows[] = {
        ID(PLATMOD_PROPERTY_DISPLAY_AREA, 0),
        ID(PLATMOD_PROPERTY_TRACK_BOX, 1),
        ID(PLATMOD_PROPERTY_DEVICE_PAUSED, 2),
        ID(PLATMOD_PROPERTY_DEVICE_NAME, 3),
        ID(PLATMOD_PROPERTY_LENS_CONFIGURATION, 4),
        ID(PLATMOD_PROPERTY_CALIBRATION_ACTIVE, 5),
        ID(PLATMOD_PROPERTY_CALIBRATION_ID, 6),
        ID(PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE, 7),
        ID(PLATMOD_PROPERTY_POWER_SAVE_ACTIVE, 8),
        ID(PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, 9),
        ID(PLATMOD_PROPERTY_HARDWARE_CONFIGURATION, 10),
        ID(PLATMOD_PROPERTY_ENABLED_EYE, 11),
        ID(PLATMOD_PROPERTY_FACE_ID_STATE, 12),
        ID(PLATMOD_PROPERTY_FACE_ID_PARAMETERS, 13),
        ID(PLATMOD_PROPERTY_EXCLUSIVE_MODE, 14),
        ID(PLATMOD_PROPERTY_WAKE_DISPLAY_ON_PRESENCE, 15),
        ID(PLATMOD_PROPERTY_COUNT, 16),

        ID(PLATMOD_STREAM_CUSTOM, 0),
        ID(PLATMOD_STREAM_HEAD_POSE, 1),
        ID(PLATMOD_STREAM_LOW_FREQUENCY_HEAD_POSITION, 2),
        ID(PLATMOD_STREAM_LOW_FREQUENCY_HEAD_ROTATION, 3),
        ID(PLATMOD_STREAM_GAZE_POINT, 4),
        ID(PLATMOD_STREAM_GAZE_ORIGIN, 5),
        ID(PLATMOD_STREAM_EYE_POSITION_NORMALIZED, 6),
        ID(PLATMOD_STREAM_ADVANCED_GAZE, 7),
        ID(PLATMOD_STREAM_USER_PRESENCE, 8),
        ID(PLATMOD_STREAM_WEARABLE_PUPIL_DIAMETER, 9),
        ID(PLATMOD_STREAM_WEARABLE_PUPIL_POSITION, 10),
        ID(PLATMOD_STREAM_WEARABLE_EYE_OPENNESS, 11),
        ID(PLATMOD_STREAM_WEARABLE_3D_GAZE_PER_EYE, 12),
        ID(PLATMOD_STREAM_WEARABLE_3D_GAZE_COMBINED, 13),
        ID(PLATMOD_STREAM_IMAGE_COLLECTION, 14),
        ID(PLATMOD_STREAM_MULTIPLE_FACES_POSITION, 15),
        ID(PLATMOD_STREAM_USER_POSITION_GUIDE_XY, 16),
        ID(PLATMOD_STREAM_USER_POSITION_GUIDE_Z, 17),
        ID(PLATMOD_STREAM_WEARABLE_LIMITED_IMAGE, 18),
        ID(PLATMOD_STREAM_DIAGNOSTICS_IMAGE, 19),
        ID(PLATMOD_STREAM_WEARABLE_FOVEATED_GAZE, 20),
        ID(PLATMOD_STREAM_WEARABLE_TRACKING_IMPROVEMENTS, 21),
        ID(PLATMOD_STREAM_WEARABLE_CONVERGENCE_DISTANCE, 22),
        ID(PLATMOD_STREAM_SECONDARY_CAMERA_IMAGE, 23),
        ID(PLATMOD_STREAM_WEARABLE_IMPROVE_USER_POSITION_HMD, 24),
        ID(PLATMOD_STREAM_WEARABLE_INCREASE_EYE_RELIEF, 25),
        ID(PLATMOD_STREAM_COUNT, 26),

        ID(PLATMOD_COMPOUND_STREAM_WEARABLE, 0),
        ID(PLATMOD_COMPOUND_STREAM_WEARABLE_CONSUMER, 1),
        ID(PLATMOD_COMPOUND_STREAM_WEARABLE_ADVANCED, 2),
        ID(PLATMOD_COMPOUND_STREAM_USER_POSITION_GUIDE, 3),

        ID(PLATMOD_COMMAND_CALIBRATION_RETRIEVE, 0),
        ID(PLATMOD_COMMAND_CALIBRATION_APPLY, 1),
        ID(PLATMOD_COMMAND_CALIBRATION_CLEAR, 2),
        ID(PLATMOD_COMMAND_CALIBRATION_START, 3),
        ID(PLATMOD_COMMAND_CALIBRATION_STOP, 4),
        ID(PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_2D, 5),
        ID(PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_2D, 6),
        ID(PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_3D, 7),
        ID(PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_3D, 8),
        ID(PLATMOD_COMMAND_CALIBRATION_COMPUTE_AND_APPLY, 9),
        ID(PLATMOD_COMMAND_CUSTOM_COMMAND, 10),
        ID(PLATMOD_COMMAND_TIMESTAMP_GET, 11),
        ID(PLATMOD_COMMAND_DIAGNOSTIC_IMAGES_RETRIEVE, 14),
        ID(PLATMOD_COMMAND_LOG_FILES_RETRIEVE, 15),
        ID(PLATMOD_COMMAND_FACE_ID_ENROLL_CLEAR, 16),
        ID(PLATMOD_COMMAND_FACE_ID_ENROLL, 17),
    };
    for (const id_row &r : rows) {
        EXPECT_EQ(r.actual, r.expected) << r.name;
    }
}

} // namespace
