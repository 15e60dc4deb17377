// Records of the platform module on their way to subscribers: each callback's conversion, the
// wearable compound records with their improvement lists, property notifications after the
// cached first value, and the records that are dropped without losing a message.
#include "tests/ipc/device_handler_fixture.h"

#include "ipc/device_forwarding.h"
#include "tests/support/common/thread_pause.h"

namespace {

using namespace device_handler_test;
using Forwarding = HandlerFixture;

// The single package `client` got since the last call.
prp_message_t next_package(prp_client &client, size_t &seen) {
    const auto packages = client.packages(seen + 1);
    EXPECT_GT(packages.size(), seen);
    if (packages.size() <= seen) return {};
    return packages[seen++].message;
}

TEST_F(Forwarding, WearableImprovementsAreMappedAndOverlongListsDropped) {
    listen(a, SUBSCRIPTION_TYPE_COMPOUND_STREAM, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
    platmod_compound_stream_wearable_t record{};
    record.timestamp_us = 77;
    record.left.gaze_origin_validity = 2;
    record.right.gaze_origin_validity = 1;
    record.tracking_improvements[0] = 0;
    record.tracking_improvements[1] = 4;
    record.tracking_improvements[2] = 7;
    record.tracking_improvement_count = 3;
    record.increase_eye_relief = 1;
    wearable_callback(&record, device);
    size_t seen = 0;
    const prp_message_t first = next_package(a, seen);
    const prp_compound_stream_wearable_t &w = first.compound_stream_package.data.wearable;
    EXPECT_EQ(first.compound_stream_package.compound_stream, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
    EXPECT_EQ(w.tracking_improvement_count, 3u);
    EXPECT_EQ(w.tracking_improvements[0], 1u);
    EXPECT_EQ(w.tracking_improvements[1], 5u);
    EXPECT_EQ(w.tracking_improvements[2], 0u);
    EXPECT_FALSE(w.left.gaze_origin_valid) << "only 1 is valid";
    EXPECT_TRUE(w.right.gaze_origin_valid);
    EXPECT_TRUE(w.increase_eye_relief);

    ASSERT_TRUE(s.pool_full(device)) << "the packages' messages are back before the pool is counted";
    const size_t before = pool();
    record.tracking_improvement_count = 11;
    wearable_callback(&record, device);
    EXPECT_EQ(s.log.count("No of tracking improvements are bigger than the array size"), 1);
    EXPECT_EQ(pool(), before) << "the message went back";
    record.tracking_improvement_count = 0;
    record.timestamp_us = 78;
    wearable_callback(&record, device);
    EXPECT_EQ(next_package(a, seen).compound_stream_package.data.wearable.timestamp_us, 78);
    EXPECT_EQ(a.packages().size(), 2u) << "the overlong record was not sent";
}

TEST_F(Forwarding, WearableAdvancedFlagsFollowTheirOwnRules) {
    listen(a, SUBSCRIPTION_TYPE_COMPOUND_STREAM, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED);
    platmod_compound_stream_wearable_advanced_t record{};
    record.left.flag_a = 2;          // an eye's flags: any non-zero word
    record.combined_flag_a = 2;      // the combined flags: only 1
    record.combined_flag_b = 1;
    record.left.pupil_diameter_validity = 1;
    record.left.pupil_diameter = 3.5f;
    wearable_advanced_callback(&record, device);
    size_t seen = 0;
    const prp_compound_stream_wearable_advanced_t w =
        next_package(a, seen).compound_stream_package.data.wearable_advanced;
    EXPECT_TRUE(w.left.flag_a);
    EXPECT_FALSE(w.combined_flag_a);
    EXPECT_TRUE(w.combined_flag_b);
    EXPECT_TRUE(w.left.pupil_diameter_valid);
    EXPECT_EQ(w.left.pupil_diameter, 3.5f);
}

TEST_F(Forwarding, StreamRecordsBecomePackages) {
    for (uint32_t id : {PRP_STREAM_ENUM_HEADPOSE, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE,
                        PRP_STREAM_ENUM_WEARABLE_FOVEATED, PRP_STREAM_ENUM_CUSTOM})
        listen(a, SUBSCRIPTION_TYPE_STREAM, id);
    listen(a, SUBSCRIPTION_TYPE_CUSTOM_STREAM, 5);
    size_t seen = 0;

    platmod_stream_head_pose_t pose{};
    pose.position_validity = 0;
    pose.position[0] = 9.0f; // not carried while invalid
    pose.rotation_validity[1] = 1;
    pose.rotation[1] = 0.5f;
    head_pose_callback(&pose, device);
    const prp_stream_headpose_t h = next_package(a, seen).stream_package.data.headpose;
    EXPECT_FALSE(h.position_valid);
    EXPECT_EQ(h.position[0], 0.0f);
    EXPECT_FALSE(h.rotation_valid[0]);
    EXPECT_TRUE(h.rotation_valid[1]);
    EXPECT_EQ(h.rotation[1], 0.5f);

    const uint8_t pixels[] = {1, 2, 3, 4, 5};
    for (auto [type, expected] : {std::pair{1u, 2u}, std::pair{7u, 0u}}) {
        platmod_stream_diagnostics_image_t image{};
        image.region_count = 1;
        image.regions[0].words[6] = 66;
        image.image_type = type;
        image.data = pixels;
        image.data_size = sizeof pixels;
        diagnostics_image_callback(&image, device);
        const prp_message_t m = next_package(a, seen);
        const prp_stream_diagnostics_image_t &d = m.stream_package.data.diagnostics_image;
        EXPECT_EQ(d.image_type, expected) << type;
        EXPECT_EQ(d.regions[0].words[6], 66u);
        ASSERT_EQ(d.data.size, sizeof pixels);
        EXPECT_EQ(static_cast<const uint8_t *>(d.data.data)[4], 5);
    }
    EXPECT_EQ(s.log.count("Received unknown diagnostics image type"), 1);

    platmod_stream_secondary_camera_image_t camera{};
    camera.width = 5;
    secondary_camera_image_callback(&camera, device, pixels, sizeof pixels);
    const prp_message_t c = next_package(a, seen);
    EXPECT_EQ(c.stream_package.data.secondary_camera_image.width, 5u);
    EXPECT_EQ(c.stream_package.data.secondary_camera_image.data.size, sizeof pixels);

    platmod_stream_wearable_foveated_gaze_t foveated{};
    foveated.tracking_state = 9;
    foveated.value = 1.25f;
    wearable_foveated_callback(&foveated, device);
    const prp_stream_wearable_foveated_t f = next_package(a, seen).stream_package.data.wearable_foveated;
    EXPECT_EQ(f.tracking_state, 0u) << "an unknown state leaves the field as the pool holds it";
    EXPECT_EQ(f.value, 1.25f);
    EXPECT_EQ(s.log.count("Received unknown wearable foveated tracking state"), 1);

    platmod_stream_custom_t custom{5, sizeof pixels, pixels};
    custom_callback(&custom, device);
    const prp_message_t cu = next_package(a, seen);
    EXPECT_EQ(cu.stream_package.data.custom.custom_stream_id, 5u);
    EXPECT_EQ(cu.stream_package.data.custom.data.size, sizeof pixels);
    EXPECT_TRUE(s.pool_full(device)) << "every package's message came back after sending";
}

// Records that are dropped leave the pool as it was.
TEST_F(Forwarding, DroppedRecordsKeepEveryMessage) {
    listen(a, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_IMAGE_COLLECTION);
    listen(a, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_MULTIPLE_FACES_POSITION);
    ASSERT_TRUE(s.pool_full(device));
    const size_t full = pool();
    // Size without data: dropped before a message is taken.
    platmod_stream_custom_t custom{1, 12, nullptr};
    custom_callback(&custom, device);
    EXPECT_EQ(pool(), full);
    // An image whose bytes cannot be copied.
    const uint8_t pixels[16] = {};
    platmod_stream_image_collection_t image{};
    image.data = pixels;
    image.data_size = sizeof pixels;
    {
        std::lock_guard<std::mutex> lock(s.allocator.mutex);
        s.allocator.fail_after = 0;
    }
    image_collection_callback(&image, device);
    {
        std::lock_guard<std::mutex> lock(s.allocator.mutex);
        s.allocator.fail_after = -1;
    }
    EXPECT_EQ(pool(), full);
    // More faces than the record holds: dropped whole, not cut.
    static platmod_stream_multiple_faces_position_t faces;
    faces.face_count = PLATMOD_MAX_FACES + 1;
    multiple_faces_position_callback(&faces, device);
    EXPECT_EQ(pool(), full);
    EXPECT_EQ(s.log.count("No of faces are bigger than the array size"), 1);
    // An empty pool: the record is dropped with the allocation warning.
    std::vector<prp_message_t *> taken;
    while (prp_message_t *m = device_take_message(device, "test", "test")) taken.push_back(m);
    const platmod_stream_gaze_point_t point{1, 1, 0.5f, 0.5f};
    gaze_point_callback(&point, device);
    EXPECT_EQ(s.log.count("Dropped 1 gaze_point records since the last line, missed by every subscriber of this tracker"), 1);
    for (prp_message_t *m : taken) device_return_message(device, m);
    EXPECT_EQ(pool(), full);
    EXPECT_TRUE(a.packages().empty());
}

// The lines that say dropped records, and whether one says `n` of them.
struct drop_lines {
    served &s;
    std::vector<std::string> operator()() const {
        std::vector<std::string> out;
        for (const std::string &l : s.log.all())
            if (l.find(" gaze_point records since the last line, missed by every subscriber of this tracker") !=
                std::string::npos)
                out.push_back(l);
        return out;
    }
    static bool counted(const std::string &l, int n) {
        return l.find("Dropped " + std::to_string(n) + " gaze_point records") != std::string::npos;
    }
};

using drops_point = device_internal::pause_point_t;

// Takes every message of the pool, so each record after is dropped; the messages, to give back.
std::vector<prp_message_t *> empty_pool(device_t *device) {
    std::vector<prp_message_t *> taken;
    while (prp_message_t *m = device_take_message(device, "test", "test")) taken.push_back(m);
    return taken;
}

// `count` gaze records from the module.
void gaze_records(device_t *device, int count) {
    const platmod_stream_gaze_point_t point{1, 1, 0.5f, 0.5f};
    for (int i = 0; i < count; ++i) gaze_point_callback(&point, device);
}

// Under overload a record is dropped, not waited for, and the drops are counted rather than
// logged one by one: a burst gives one line, and the next record once the interval has passed
// says how many went since, whether it is dropped or delivered.
TEST_F(Forwarding, DropsInABurstAreCountedIntoOneLine) {
    listen(a, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT);
    const drop_lines lines{s};
    const auto counted = drop_lines::counted;
    // The subscription's answer goes back to the pool after the client has read it: drained
    // before then, the pool would get that message back in the middle of the burst.
    ASSERT_TRUE(s.pool_full(device));
    // The client thread's pass, which says a count no record follows, is held: here the records
    // alone say the counts.
    qivra_test::thread_pause<drops_point> held(device_internal::set_pause_hook, {drops_point::client_pass_begins});
    ASSERT_EQ(held.arrived_at(), drops_point::client_pass_begins);
    // An interval no burst outlasts; lines then follow only the records, never the clock.
    s.server()->limits.drop_log_interval_us = 3600ull * 1000000ull;
    const std::vector<prp_message_t *> taken = empty_pool(device);
    constexpr int burst = 40;
    gaze_records(device, burst);
    ASSERT_EQ(lines().size(), 1u) << "one line for the whole burst";
    EXPECT_TRUE(counted(lines()[0], 1)) << lines()[0];
    // The interval over, the next drop says how many went since the first line, itself included.
    s.server()->limits.drop_log_interval_us = 0;
    gaze_records(device, 1);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_TRUE(counted(lines()[1], burst)) << lines()[1];
    // A burst's tail is said by the next record even when that one is delivered.
    s.server()->limits.drop_log_interval_us = 3600ull * 1000000ull;
    gaze_records(device, burst);
    EXPECT_EQ(lines().size(), 2u) << "within the interval the drops only count";
    for (prp_message_t *m : taken) device_return_message(device, m);
    s.server()->limits.drop_log_interval_us = 0;
    gaze_records(device, 1);
    ASSERT_EQ(lines().size(), 3u);
    EXPECT_TRUE(counted(lines()[2], burst)) << lines()[2];
    gaze_records(device, 1);
    EXPECT_EQ(lines().size(), 3u) << "nothing dropped since";
    size_t seen = 0;
    EXPECT_EQ(next_package(a, seen).stream_package.stream, PRP_STREAM_ENUM_GAZE_POINT);
    EXPECT_EQ(next_package(a, seen).stream_package.stream, PRP_STREAM_ENUM_GAZE_POINT);
}

// A burst after which the tracker sends nothing (it was unplugged): the count is said by the
// client thread's next pass once the interval is over, not by the tracker's next record, which
// may come seconds later or never. The pass is held until the interval is over.
TEST_F(Forwarding, TheCountOfABurstIsSaidWithoutAFurtherRecord) {
    listen(a, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT);
    const drop_lines lines{s};
    ASSERT_TRUE(s.pool_full(device));
    qivra_test::thread_pause<drops_point> held(device_internal::set_pause_hook, {drops_point::client_pass_begins});
    ASSERT_EQ(held.arrived_at(), drops_point::client_pass_begins);
    s.server()->limits.drop_log_interval_us = 3600ull * 1000000ull;
    constexpr int burst = 40;
    const std::vector<prp_message_t *> taken = empty_pool(device);
    gaze_records(device, burst);
    for (prp_message_t *m : taken) device_return_message(device, m);
    ASSERT_EQ(lines().size(), 1u);
    s.server()->limits.drop_log_interval_us = 0; // the interval is over
    EXPECT_EQ(lines().size(), 1u) << "no record came, and the pass is held";
    held.release();
    ASSERT_TRUE(qivra_test::wait_for([&] { return lines().size() == 2; })) << lines().size() << " lines";
    EXPECT_TRUE(drop_lines::counted(lines()[1], burst - 1)) << lines()[1];
    EXPECT_NE(lines()[1].find("(every message was in use: the machine held the runtime's threads back)"),
              std::string::npos)
        << lines()[1];
}

// A notification's first value is only cached; later ones go out converted.
TEST_F(Forwarding, PropertyNotificationsAreConverted) {
    listen(a, SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_ENABLED_EYE);
    listen(a, SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_USER_PRESENCE);
    enabled_eye_callback(0, device);
    const platmod_stream_user_presence_t away{10, 1};
    user_presence_callback(&away, device);
    size_t seen = 0;
    enabled_eye_callback(2, device);
    EXPECT_EQ(next_package(a, seen).property_notification.value.enabled_eye, 0u);
    enabled_eye_callback(1, device);
    EXPECT_EQ(next_package(a, seen).property_notification.value.enabled_eye, 2u);
    const platmod_stream_user_presence_t odd{11, 5};
    user_presence_callback(&odd, device);
    const prp_message_t presence = next_package(a, seen);
    EXPECT_EQ(presence.property_notification.property, PRP_PROPERTY_ENUM_USER_PRESENCE);
    EXPECT_EQ(presence.property_notification.value.user_presence.status, 1u);
    EXPECT_EQ(presence.property_notification.value.user_presence.timestamp_us, 11);
    EXPECT_EQ(s.log.count("Received unknown presence status"), 1);
    EXPECT_EQ(a.packages().size(), 3u) << "the first values were only cached";
}

} // namespace
