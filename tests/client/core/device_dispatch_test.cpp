// Packages become public records on the application's clock; property notifications wait in the
// device's buffer until the next processing call.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/core/bare_device.h"

namespace {

using namespace qivra_device;

// Collects a copy of every record delivered to a slot. The user pointer given at subscription must
// be the capture itself, since the callback casts it back. Records are copied by value, so any
// pointer inside one, such as image data, still points at the test's own buffers.
template <typename Record> struct capture {
    std::vector<Record> records;
    static void callback(const Record *record, void *user) { static_cast<capture *>(user)->records.push_back(*record); }
};

// Each test gets a fresh bare device with no subscriptions and no timesync samples. The device
// pointer is read from bare in its initializer, which works only because bare is declared first
// and so is built first.
struct Dispatch : ::testing::Test {
    bare_device bare;
    qivra_device_t *device = bare.get();

    // Feeds one package straight to the device's stream callback, with the device as the user
    // argument. Stamping and delivery to the subscribed callback have happened by the time it
    // returns, so records can be checked right after.
    void stream(prp_stream_enum_t id, const prp_stream_union_t &package) {
        device_stream_data_callback(id, &package, device);
    }
    // The reset comes first so that samples from an earlier call play no part in choosing the
    // offset. With set_offset(-1500), a row made at device time 1,000,000 is stamped 998,500.
    void set_offset(int64_t offset) {
        device_timesync_reset(&device->timesync);
        // A zero round trip at application time `offset` with device time 0 gives exactly `offset`.
        ASSERT_TRUE(device_timesync_add_sample(&device->timesync, offset, offset, 0));
    }
};

// Both record kinds share one offset. The gaze point keeps only the shifted stamp. The gaze data
// keeps the device time 2,000,000 as its tracker stamp and gets 1,998,500 as its system stamp.
TEST_F(Dispatch, TimestampsAreDeviceTimePlusTheCurrentOffset) {
    capture<qivra_gaze_point_t> points;
    capture<qivra_gaze_data_t> data;
    bare.subscribe(SLOT_GAZE_POINT, capture<qivra_gaze_point_t>::callback, &points);
    bare.subscribe(SLOT_GAZE_DATA, capture<qivra_gaze_data_t>::callback, &data);
    // Zero-initialized so that fields the aggregate leaves out stay 0. The union is cleared again
    // before the advanced gaze member is written, so nothing of the gaze point is left in it.
    prp_stream_union_t package{};
    package.gaze_point = {1000000, true, {0.25f, 0.75f}};
    set_offset(-1500);
    stream(PRP_STREAM_ENUM_GAZE_POINT, package);
    package = {};
    package.advanced_gaze.timestamp_us = 2000000;
    stream(PRP_STREAM_ENUM_ADVANCED_GAZE, package);

    ASSERT_EQ(points.records.size(), 1u);
    EXPECT_EQ(points.records[0].timestamp_us, 1000000 - 1500);
    // The validity flag true arrives as 1, and the position is copied as given.
    EXPECT_EQ(points.records[0].validity, 1);
    EXPECT_FLOAT_EQ(points.records[0].position_xy[1], 0.75f);
    ASSERT_EQ(data.records.size(), 1u);
    EXPECT_EQ(data.records[0].tracker_timestamp_us, 2000000);
    EXPECT_EQ(data.records[0].system_timestamp_us, 2000000 - 1500);
}

// Before any exchange, what is known of the offset is that the row did not arrive before it was
// made: its stamp is its arrival, never the device's own time.
TEST_F(Dispatch, WithoutAnExchangeARowIsStampedByItsArrival) {
    capture<qivra_gaze_point_t> points;
    bare.subscribe(SLOT_GAZE_POINT, capture<qivra_gaze_point_t>::callback, &points);
    prp_stream_union_t package{};
    package.gaze_point = {1000000, true, {0.25f, 0.75f}};
    // The clock is read on each side of the call, so the stamp, which is the row's arrival, must
    // fall between the two readings whatever device time the row carries.
    int64_t before = 0, after = 0;
    qivra_system_clock(bare.api, &before);
    stream(PRP_STREAM_ENUM_GAZE_POINT, package);
    qivra_system_clock(bare.api, &after);
    ASSERT_EQ(points.records.size(), 1u);
    EXPECT_GE(points.records[0].timestamp_us, before);
    EXPECT_LE(points.records[0].timestamp_us, after);
}

// A better exchange that lowers the offset (here by 2 ms, more than the 833 us between two rows
// at 1,200 Hz) must not send a stream's stamps back; another stream starts from its own.
TEST_F(Dispatch, AStreamsStampsNeverGoBackWhenTheOffsetShrinks) {
    capture<qivra_gaze_point_t> points;
    capture<qivra_gaze_data_t> data;
    bare.subscribe(SLOT_GAZE_POINT, capture<qivra_gaze_point_t>::callback, &points);
    bare.subscribe(SLOT_GAZE_DATA, capture<qivra_gaze_data_t>::callback, &data);
    // Every time below is placed relative to the current application clock, so the sample and the
    // rows are only a few milliseconds old.
    int64_t now = 0;
    qivra_system_clock(bare.api, &now);
    constexpr int64_t behind = 1000000; // the device's clock is 1 s behind
    // Request 10 ms ago, answer 6 ms ago: the midpoint now - 8000, less the device time now - 8000
    // - behind, gives an offset of exactly behind. Its 4 ms round trip is short enough for the
    // sample to be kept.
    ASSERT_TRUE(device_timesync_add_sample(&device->timesync, now - 10000, now - 6000, now - 8000 - behind));
    prp_stream_union_t package{};
    // Stamped at made + behind = now - 5000, which is before its arrival, so the arrival bound
    // leaves the offset alone.
    const int64_t made = now - 5000 - behind; // made 5 ms ago
    package.gaze_point = {made, true, {0.5f, 0.5f}};
    stream(PRP_STREAM_ENUM_GAZE_POINT, package);
    // A quicker exchange: the device read its clock 2 ms earlier than the first one said.
    ASSERT_TRUE(device_timesync_add_sample(&device->timesync, now - 4000, now - 4000, now - 4000 - behind + 2000));
    package.gaze_point.timestamp_us = made + 100;
    // The newer sample has a zero round trip and an offset of behind - 2000, so it wins. This row
    // would get made + 100 + behind - 2000, which is 1,900 us before the first row's stamp, so it
    // is held at that stamp instead.
    stream(PRP_STREAM_ENUM_GAZE_POINT, package);
    package = {};
    package.advanced_gaze.timestamp_us = made + 100;
    // The gaze data stream has no earlier stamp of its own, so it takes the lowered offset as it
    // is: made + 100 + behind - 2000.
    stream(PRP_STREAM_ENUM_ADVANCED_GAZE, package);
    ASSERT_EQ(points.records.size(), 2u);
    EXPECT_EQ(points.records[0].timestamp_us, made + behind);
    EXPECT_EQ(points.records[1].timestamp_us, points.records[0].timestamp_us) << "held, not sent back";
    ASSERT_EQ(data.records.size(), 1u);
    EXPECT_EQ(data.records[0].system_timestamp_us, made + 100 + behind - 2000);
}

// The package reads as timestamp 5, an invalid position {1, 2, 3}, per-axis rotation validity with
// only z set, and rotation {4, 5, 6}. Only the rotation's z may reach the record; every other
// component stays 0.
TEST_F(Dispatch, HeadPoseCarriesOnlyTheValidParts) {
    capture<qivra_head_pose_t> poses;
    bare.subscribe(SLOT_HEAD_POSE, capture<qivra_head_pose_t>::callback, &poses);
    prp_stream_union_t package{};
    package.headpose = {5, false, {1, 2, 3}, {false, false, true}, {4, 5, 6}};
    stream(PRP_STREAM_ENUM_HEADPOSE, package);
    ASSERT_EQ(poses.records.size(), 1u);
    const qivra_head_pose_t &pose = poses.records[0];
    EXPECT_EQ(pose.position_validity, 0);
    EXPECT_EQ(pose.rotation_validity_xyz[0], 0);
    EXPECT_EQ(pose.rotation_validity_xyz[1], 0);
    EXPECT_EQ(pose.rotation_validity_xyz[2], 1);
    EXPECT_FLOAT_EQ(pose.rotation_xyz[2], 6);
    EXPECT_FLOAT_EQ(pose.position_xyz[0], 0) << "an invalid position is not copied";
    EXPECT_FLOAT_EQ(pose.rotation_xyz[0], 0);
}

// This goes through the compound stream callback, not the stream helper. Codes 1 and 5 come out as
// 0 and 4, one less each, and 6 comes out as the unknown marker, with the count of 3 kept.
// improve_user_position_hmd, which the package never sets, stays 0.
TEST_F(Dispatch, WearableImprovementCodesAreShiftedAndUnknownOnesMarked) {
    capture<qivra_wearable_data_t> wearable;
    bare.subscribe(SLOT_WEARABLE, capture<qivra_wearable_data_t>::callback, &wearable);
    prp_compound_stream_union_t package{};
    package.wearable.timestamp_us = 10;
    package.wearable.tracking_improvement_count = 3;
    package.wearable.tracking_improvements[0] = 1;
    package.wearable.tracking_improvements[1] = 5;
    package.wearable.tracking_improvements[2] = 6;
    package.wearable.convergence_valid = true;
    package.wearable.convergence_distance = 600;
    package.wearable.increase_eye_relief = true;
    device_compound_stream_callback(PRP_COMPOUND_STREAM_ENUM_WEARABLE, &package, device);
    ASSERT_EQ(wearable.records.size(), 1u);
    const qivra_wearable_data_t &w = wearable.records[0];
    EXPECT_EQ(w.tracking_improvements.count, 3u);
    EXPECT_EQ(w.tracking_improvements.improvements[0], 0u);
    EXPECT_EQ(w.tracking_improvements.improvements[1], 4u);
    EXPECT_EQ(w.tracking_improvements.improvements[2], QIVRA_TRACKING_IMPROVEMENT_UNKNOWN);
    EXPECT_EQ(w.combined.convergence_distance_validity, 1);
    EXPECT_FLOAT_EQ(w.combined.convergence_distance_mm, 600);
    EXPECT_EQ(w.increase_eye_relief, 1);
    EXPECT_EQ(w.improve_user_position_hmd, 0);
}

// Both frames are 100 by 50 over the same 10,000 bytes: 5,000 pixels at 2 bytes each is 16 bits
// stored, so the first frame's extra bits come out as 4. In the second frame the width of 0 leaves
// the extra bits at 0, and its sixth field of 1, where the first frame had 2, turns the flag from
// 1 to 0.
TEST_F(Dispatch, DiagnosticsImageExtraBitsAndFlag) {
    capture<qivra_diagnostics_image_t> images;
    bare.subscribe(SLOT_DIAGNOSTICS_IMAGE, capture<qivra_diagnostics_image_t>::callback, &images);
    // Static, so its address outlives the calls and can be compared with the record's data
    // pointer, which is passed through without a copy.
    static const uint8_t pixels[100 * 50 * 2] = {};
    prp_stream_union_t package{};
    package.diagnostics_image = {7, 12, 100, 50, 9, 2, {pixels, sizeof pixels}};
    stream(PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, package);
    package.diagnostics_image = {8, 12, 0, 50, 9, 1, {pixels, sizeof pixels}};
    stream(PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, package);
    ASSERT_EQ(images.records.size(), 2u);
    EXPECT_EQ(images.records[0].extra_bits_per_pixel, 4); // 16 bits stored for 12 used
    EXPECT_EQ(images.records[0].flag, 1);
    EXPECT_EQ(images.records[0].value, 9);
    EXPECT_EQ(images.records[0].data, pixels);
    EXPECT_EQ(images.records[1].extra_bits_per_pixel, 0) << "a width of 0 must not divide";
    EXPECT_EQ(images.records[1].flag, 0);
}

// Two packages are refused, one with 11 regions and one with 65 LEDs; each logs an internal error
// and delivers no record. The third, with 10 regions and 64 LEDs, is delivered, and the record's
// 64 regions are filled from the package's LEDs, the last one carrying 3.5.
TEST_F(Dispatch, OversizedImageCollectionIsLoggedAndNotDelivered) {
    capture<qivra_image_collection_t> collections;
    bare.subscribe(SLOT_IMAGE_COLLECTION, capture<qivra_image_collection_t>::callback, &collections);
    // make_unique value-initializes the union, so every count and entry starts at zero, and the
    // same package is then edited between calls.
    auto package = std::make_unique<prp_stream_union_t>();
    package->image_collection.region_count = 11;
    stream(PRP_STREAM_ENUM_IMAGE_COLLECTION, *package);
    package->image_collection.region_count = 10;
    package->image_collection.led_count = 65;
    stream(PRP_STREAM_ENUM_IMAGE_COLLECTION, *package);
    EXPECT_TRUE(collections.records.empty());
    // Only the first of the two logged lines is checked for the error name, code and function.
    auto lines = bare.log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text.find("error \"QIVRA_ERROR_INTERNAL\" (00000001) in function "
                                 "\"forward_image_collection_stream\""),
              std::string::npos)
        << lines[0].text;

    package->image_collection.led_count = 64;
    package->image_collection.leds[63].value = 3.5f;
    stream(PRP_STREAM_ENUM_IMAGE_COLLECTION, *package);
    ASSERT_EQ(collections.records.size(), 1u);
    EXPECT_EQ(collections.records[0].region_count, 64u);
    EXPECT_FLOAT_EQ(collections.records[0].regions[63].value, 3.5f);
}

// A face count of 70 is cut to 64. The entry at index 63, the last one kept, arrives with its z of
// 9.
TEST_F(Dispatch, MultipleFacesPastCapacityAreCut) {
    capture<qivra_multiple_faces_position_t> faces;
    bare.subscribe(SLOT_MULTIPLE_FACES_POSITION, capture<qivra_multiple_faces_position_t>::callback, &faces);
    auto package = std::make_unique<prp_stream_union_t>();
    package->multiple_faces_position.face_count = 70;
    package->multiple_faces_position.faces[63][2] = 9;
    stream(PRP_STREAM_ENUM_MULTIPLE_FACES_POSITION, *package);
    ASSERT_EQ(faces.records.size(), 1u);
    EXPECT_EQ(faces.records[0].count, 64);
    EXPECT_FLOAT_EQ(faces.records[0].faces_xyz[63][2], 9);
}

struct custom_hits {
    std::vector<std::pair<int, uint32_t>> hits;
};
// The template argument tells which table entry was called, and the recorded size shows that the
// package's byte count reached it.
template <int N> void custom_callback(const qivra_custom_stream_data_t *data, void *user) {
    static_cast<custom_hits *>(user)->hits.push_back({N, data->size});
}

// Entries 0 and 1 both carry id 5, and only the first one gets the package. Id 6 reaches entry 2.
// The expected pairs match each called entry with its package size.
TEST_F(Dispatch, CustomPackagesGoToTheFirstEntryWithTheirId) {
    custom_hits hits;
    device->custom_streams[0] = {5, custom_callback<1>, &hits};
    device->custom_streams[1] = {5, custom_callback<2>, &hits};
    device->custom_streams[2] = {6, custom_callback<3>, &hits};
    device->custom_stream_count = 3;
    static const uint8_t bytes[3] = {1, 2, 3};
    prp_stream_union_t package{};
    package.custom = {5, {bytes, 3}};
    stream(PRP_STREAM_ENUM_CUSTOM, package);
    package.custom = {7, {bytes, 2}}; // no entry: dropped
    stream(PRP_STREAM_ENUM_CUSTOM, package);
    package.custom = {6, {bytes, 1}};
    stream(PRP_STREAM_ENUM_CUSTOM, package);
    EXPECT_EQ(hits.hits, (std::vector<std::pair<int, uint32_t>>{{1, 3}, {3, 1}}));
}

// The presence slot's callback takes the status and the stamp as arguments instead of a record
// pointer, so it needs its own capture.
struct presence_capture {
    std::vector<std::pair<qivra_user_presence_status_t, int64_t>> calls;
    static void callback(qivra_user_presence_status_t status, int64_t timestamp, void *user) {
        static_cast<presence_capture *>(user)->calls.push_back({status, timestamp});
    }
};

// The offset of 100 stamps each presence change made at device time 50 at 150. Presence statuses 2
// and 3 map to away and present, while 1, 4 and 0 all map to unknown. Face ID states 2 to 5 come
// out as 1, 2, 3 and 0, with the value 77 passed through. The face parameters arrive as a bare
// uint32_t.
TEST_F(Dispatch, PropertyNotificationsMapToTheirRecords) {
    presence_capture presence;
    capture<qivra_notification_t> notifications;
    capture<qivra_face_id_state_t> face_states;
    capture<uint32_t> face_parameters;
    bare.subscribe(SLOT_USER_PRESENCE, presence_capture::callback, &presence);
    bare.subscribe(SLOT_NOTIFICATIONS, capture<qivra_notification_t>::callback, &notifications);
    bare.subscribe(SLOT_FACE_ID_STATE, capture<qivra_face_id_state_t>::callback, &face_states);
    bare.subscribe(SLOT_FACE_ID_PARAMETERS, capture<uint32_t>::callback, &face_parameters);
    set_offset(100);

    // Builds a zeroed notification for one property and lets fill write that property's union
    // member. It then hands the notification to the property callback with the device as user.
    auto notify = [&](prp_property_enum_t property, auto fill) {
        prp_property_notification_t n{};
        n.property = property;
        fill(n.value);
        device_property_callback(&n, device);
    };
    for (uint32_t status : {1u, 2u, 3u, 4u, 0u})
        notify(PRP_PROPERTY_ENUM_USER_PRESENCE, [&](prp_property_union_t &v) { v.user_presence = {50, status}; });
    for (uint32_t state : {2u, 3u, 4u, 5u})
        notify(PRP_PROPERTY_ENUM_FACE_ID_STATE, [&](prp_property_union_t &v) { v.face_id_state = {state, 77}; });
    notify(PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, [](prp_property_union_t &v) { v.face_id_parameters = 0xabc; });
    notify(PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, [](prp_property_union_t &v) { v.calibration_active = true; });
    notify(PRP_PROPERTY_ENUM_EXCLUSIVE_MODE, [](prp_property_union_t &v) { v.exclusive_mode = false; });
    notify(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, [](prp_property_union_t &v) { v.power_save_active = true; });
    notify(PRP_PROPERTY_ENUM_DEVICE_PAUSED, [](prp_property_union_t &v) { v.device_paused = true; });
    notify(PRP_PROPERTY_ENUM_CALIBRATION_ID, [](prp_property_union_t &v) { v.calibration_id = 42; });
    notify(PRP_PROPERTY_ENUM_DISPLAY_AREA, [](prp_property_union_t &v) { v.display_area.top_left[0] = -250; });
    // The name fits the fixed array with room to spare. It yields no notification record, as the
    // count checked below shows.
    notify(PRP_PROPERTY_ENUM_DEVICE_NAME, [](prp_property_union_t &v) { std::strcpy(v.device_name, "ignored"); });

    using status = qivra_user_presence_status_t;
    EXPECT_EQ(presence.calls, (std::vector<std::pair<status, int64_t>>{{QIVRA_USER_PRESENCE_STATUS_UNKNOWN, 150},
                                                                        {QIVRA_USER_PRESENCE_STATUS_AWAY, 150},
                                                                        {QIVRA_USER_PRESENCE_STATUS_PRESENT, 150},
                                                                        {QIVRA_USER_PRESENCE_STATUS_UNKNOWN, 150},
                                                                        {QIVRA_USER_PRESENCE_STATUS_UNKNOWN, 150}}));
    ASSERT_EQ(face_states.records.size(), 4u);
    const uint32_t states[] = {1, 2, 3, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(face_states.records[i].state, states[i]) << i;
        EXPECT_EQ(face_states.records[i].value, 77u);
    }
    EXPECT_EQ(face_parameters.records, std::vector<uint32_t>{0xabc});

    // One triple per notification, in the order sent: type, value type and value. The device-name
    // call produces none, so six remain.
    struct expected_notification {
        int type, value_type, value;
    } expected[] = {{0, 2, 1}, {1, 2, 0}, {5, 2, 1}, {6, 2, 1}, {8, 4, 42}, {3, 3, 0}};
    ASSERT_EQ(notifications.records.size(), 6u) << "the device name is not a notification";
    for (size_t i = 0; i < 6; ++i) {
        const qivra_notification_t &n = notifications.records[i];
        EXPECT_EQ(n.type, expected[i].type) << i;
        EXPECT_EQ(n.value_type, expected[i].value_type) << i;
        // Values are compared only for the state and unsigned value types. The display area
        // notification, last in the list, is checked on its own after the loop.
        if (n.value_type == QIVRA_NOTIFICATION_VALUE_TYPE_STATE) {
            EXPECT_EQ(n.value.state, expected[i].value) << i;
        }
        if (n.value_type == QIVRA_NOTIFICATION_VALUE_TYPE_UINT) {
            EXPECT_EQ(n.value.uint_value, static_cast<uint32_t>(expected[i].value));
        }
    }
    EXPECT_FLOAT_EQ(notifications.records[5].value.display_area.top_left_x, -250);
}

// No slot is subscribed in this test, so neither package finds a callback, and neither the gaze
// point nor the unlisted stream id leaves a log line.
TEST_F(Dispatch, EmptySlotsDropRecordsSilently) {
    prp_stream_union_t package{};
    package.gaze_point.timestamp_us = 1;
    stream(PRP_STREAM_ENUM_GAZE_POINT, package);
    stream(static_cast<prp_stream_enum_t>(12), package); // a stream without a record of its own
    EXPECT_EQ(bare.log.count(), 0u);
}

// The 18th buffered notification is dropped. The count stops at 17, entry 16 holds the 17th value
// written (16), and exactly one warning is logged.
TEST_F(Dispatch, NotificationBufferHolds17AndDropsTheNextWithAWarning) {
    prp_property_union_t value{};
    for (uint32_t i = 0; i < 18; ++i) {
        value.calibration_id = i;
        buffer_property_notification(device, PRP_PROPERTY_ENUM_CALIBRATION_ID, &value);
    }
    EXPECT_EQ(device->notification_count, 17u);
    EXPECT_EQ(device->notifications[16].value.calibration_id, 16u);
    auto lines = bare.log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, QIVRA_LOG_LEVEL_WARNING);

    // Removing one record moves the last one into its place.
    value.user_presence = {1, 2};
    // Shrinking the count to 3 leaves entries 0 to 2, with calibration ids 0, 1 and 2, as the
    // buffer. Entry 1 is then overwritten with a user presence record.
    device->notification_count = 3;
    device->notifications[1] = {PRP_PROPERTY_ENUM_USER_PRESENCE, value};
    // Removal fills the gap with the last entry, so index 1 now holds calibration id 2 and the
    // count drops to 2. The order of the remaining entries is not kept.
    remove_buffered_notification(device, PRP_PROPERTY_ENUM_USER_PRESENCE);
    ASSERT_EQ(device->notification_count, 2u);
    EXPECT_EQ(device->notifications[1].property, PRP_PROPERTY_ENUM_CALIBRATION_ID);
    EXPECT_EQ(device->notifications[1].value.calibration_id, 2u);
    remove_buffered_notification(device, PRP_PROPERTY_ENUM_USER_PRESENCE); // none left: nothing changes
    EXPECT_EQ(device->notification_count, 2u);
}

} // namespace
