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

struct offset_row {
    const char *field;
    size_t actual;
    size_t expected;
};

void expect_offsets(const std::vector<offset_row> &rows) {
    for (const offset_row &r : rows) {
        EXPECT_EQ(r.actual, r.expected) << r.field;
    }
}

#define AT(record, field, expected) offset_row{#field, offsetof(record, field), expected}

// Worked out by hand: two u32, the 256-byte serial, the valid flag, six lists of 256 ids and a
// count (1,028 bytes each), 256 compound entries of 136 bytes and their count, the device
// information valid flag, five 256-byte and seven 128-byte strings in their order, the
// mounting valid flag and the 36-byte mounting record. Every field is 4-byte aligned, so the
// record has no padding on any target.
TEST(PlatmodLayout, DeviceListChangeRecordFieldByField) {
    using r = platmod_device_list_changed_data_t;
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
    EXPECT_EQ(sizeof(r), 43476u);
    EXPECT_EQ(alignof(r), 4u);

    const r *none = nullptr;
    const size_t string_sizes[] = {
        sizeof none->device_serial_number, sizeof none->serial_number, sizeof none->model,
        sizeof none->generation, sizeof none->firmware_version, sizeof none->reserved,
        sizeof none->integration_type, sizeof none->integration_id,
        sizeof none->calibration_version, sizeof none->calibration_date, sizeof none->lot_id,
        sizeof none->platform_type, sizeof none->sub_platform_type};
    const size_t expected_sizes[] = {256, 256, 256, 256, 256, 128, 256, 128, 128, 128, 128, 128, 128};
    for (size_t i = 0; i < std::size(string_sizes); ++i) {
        EXPECT_EQ(string_sizes[i], expected_sizes[i]) << "string " << i;
    }
}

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
    auto record = std::make_unique<platmod_device_list_changed_data_t>();
    std::memset(record.get(), 0, sizeof *record);
    record->change = PLATMOD_DEVICE_REMOVED;
    record->firmware_upgrading = 1;
    std::strcpy(record->device_serial_number, "KX9Q1-0042");
    record->commands.ids[0] = PLATMOD_COMMAND_LOG_FILES_RETRIEVE;
    record->commands.count = 1;
    record->compound_streams[1].compound_stream = PLATMOD_COMPOUND_STREAM_USER_POSITION_GUIDE;
    record->compound_streams[1].members[1] = PLATMOD_STREAM_USER_POSITION_GUIDE_Z;
    record->compound_streams[1].member_count = 2;
    record->compound_stream_count = 2;
    std::strcpy(record->sub_platform_type, "sub");
    record->geometry_mounting.first_value = 0x01020304;
    record->geometry_mounting.offset_after_rotation[2] = 1.0f;

    const auto *bytes = reinterpret_cast<const uint8_t *>(record.get());
    auto word = [&](size_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    EXPECT_EQ(word(0), 1u);
    EXPECT_EQ(word(4), 1u);
    EXPECT_EQ(std::memcmp(bytes + 8, "KX9Q1-0042\0", 11), 0);
    EXPECT_EQ(word(5408), 15u);
    EXPECT_EQ(word(5408 + 1024), 1u);
    EXPECT_EQ(word(6436 + 136), 3u);        // second entry: compound kind
    EXPECT_EQ(word(6436 + 136 + 8), 17u);   // its second member
    EXPECT_EQ(word(6436 + 136 + 132), 2u);  // its member count
    EXPECT_EQ(word(41252), 2u);
    EXPECT_EQ(std::memcmp(bytes + 43308, "sub\0", 4), 0);
    EXPECT_EQ(word(43440), 0x01020304u);
    EXPECT_EQ(word(43440 + 32), 0x3f800000u);  // 1.0f, last word of the record
}

TEST(PlatmodLayout, LogRecords) {
    EXPECT_EQ(offsetof(platmod_log_file_t, name), 0u);
    EXPECT_EQ(sizeof(platmod_log_file_t{}.name), 256u);
    EXPECT_EQ(offsetof(platmod_log_file_t, data), 256u);
    EXPECT_EQ(offsetof(platmod_log_file_t, size), 256u + sizeof(void *));
    EXPECT_EQ(sizeof(platmod_log_file_t{}.size), 8u);
    EXPECT_EQ(offsetof(platmod_log_file_list_t, count), 0u);
    EXPECT_EQ(offsetof(platmod_log_file_list_t, entries), sizeof(void *));
    // log, log-files provider, user: three words in this order.
    EXPECT_EQ(offsetof(platmod_log_t, log), 0u);
    EXPECT_EQ(offsetof(platmod_log_t, log_files_provider), sizeof(void *));
    EXPECT_EQ(offsetof(platmod_log_t, user), 2 * sizeof(void *));
    EXPECT_EQ(sizeof(platmod_log_t), 3 * sizeof(void *));
}

#if !defined(QIVRA_BUILD_CLIENT) || !QIVRA_BUILD_CLIENT
// Eighteen 64-bit words on the runtime's 64-bit target: two pointers, the u16 vendor id and the
// u32 the host sets to 1 in the third word, the product-id count and eight u16 ids from byte 24,
// the storage directory and the runtime version in words 6 and 7, ten zero words.
TEST(PlatmodLayout, CreateConfigurationOfEighteenWords) {
    if (sizeof(void *) != 8) {
        GTEST_SKIP() << "the runtime's module is built for 64-bit targets";
    }
    using c = platmod_create_config_t;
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
    EXPECT_EQ(sizeof(c), 18u * 8u);
    EXPECT_EQ(sizeof(c{}.product_ids), 16u);
}
#endif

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
    EXPECT_EQ(sizeof(platmod_device_handle_t), 8u);
    EXPECT_EQ(sizeof(platmod_property_t), 4u);
    EXPECT_EQ(sizeof(platmod_stream_t), 4u);
    EXPECT_EQ(sizeof(platmod_command_t), 4u);
}

struct id_row {
    uint32_t actual;
    uint32_t expected;
    const char *name;
};
#define ID(name, value) id_row{name, value, #name}

TEST(PlatmodValues, Identifiers) {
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
