// The older trackers' platform module in front of a simulated tracker and the simulated lumora
// service: start and the device it announces, the shared gaze stream, reconnect, the extras and
// the tick beside other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/legacy/platmod_legacy_internal.h"
#include "tests/client/legacy/platmod_legacy_fixture.h"
#include "tests/client/legacy/tracker_pause.h"
#include "tests/support/common/blocking_calls.h"
#include "tests/support/common/wait.h"

namespace {

using namespace legacy_module_test;
using legacy_test::collect;
using namespace std::chrono_literals;

class LegacyModule : public module_fixture {};

#define NEED_SERVICE(...)                                                                                    \
    if (!with_service(__VA_ARGS__)) GTEST_SKIP() << "another process has the lumora service's name"
#define NEED_NO_SERVICE() \
    if (!name_free()) GTEST_SKIP() << "another process has the lumora service's name"

TEST_F(LegacyModule, CreateRefusesWhatCannotHoldIt) {
    make_tracker();
    ASSERT_EQ(create(), PLATMOD_ERROR_NO_ERROR);
    const std::string longest(255, 'u'), too_long(256, 'u');
    struct create_case {
        const char *name;
        uint32_t size;
        const char *url;
        const char *id;
        platmod_error_t result;
    };
    const uint32_t size = PLATMOD_LEGACY_ZVP_BLOCK_SIZE;
    const create_case cases[] = {
        {"the block", size, url.c_str(), "id", PLATMOD_ERROR_NO_ERROR},
        {"a block too small for the module", 1024, url.c_str(), "id", PLATMOD_ERROR_INVALID_PARAMETER},
        {"a URL of 255 characters", size, longest.c_str(), "id", PLATMOD_ERROR_NO_ERROR},
        {"a URL of 256 characters", size, too_long.c_str(), "id", PLATMOD_ERROR_INVALID_PARAMETER},
        {"an id of 256 characters", size, url.c_str(), too_long.c_str(), PLATMOD_ERROR_INVALID_PARAMETER},
        {"no URL", size, nullptr, "id", PLATMOD_ERROR_INVALID_PARAMETER},
        {"no id", size, url.c_str(), nullptr, PLATMOD_ERROR_INVALID_PARAMETER},
    };
    for (const create_case &c : cases) {
        platmod_t *out = nullptr;
        platmod_legacy_create_config config{api, &alloc, counting_allocator::malloc_func, counting_allocator::free_func,
                                            c.url, c.id, block.get(), c.size};
        EXPECT_EQ(platmod_create(&out, &config), c.result) << c.name;
    }
    platmod_legacy_create_config config{api, &alloc, counting_allocator::malloc_func, counting_allocator::free_func,
                                        url.c_str(), "id", nullptr, PLATMOD_LEGACY_ZVP_BLOCK_SIZE};
    platmod_t *out = nullptr;
    EXPECT_EQ(platmod_create(&out, &config), PLATMOD_ERROR_INVALID_PARAMETER) << "no memory";
    EXPECT_EQ(platmod_create(nullptr, &config), PLATMOD_ERROR_INVALID_PARAMETER);
    // A start without a log function is refused before anything is made.
    ASSERT_EQ(create(), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_start(module, on_device, this, platmod_log_t{}), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_stop(module), PLATMOD_ERROR_NO_ERROR) << "a module that never started stops";
}

TEST_F(LegacyModule, StartAnnouncesTheTrackerOnceWithTheServiceFeatures) {
    NEED_SERVICE();
    make_tracker();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(announcements, 1);
    EXPECT_EQ(announced_handle, 0u);
    EXPECT_TRUE(platmod_is_valid_device_handle(module, 0));
    EXPECT_FALSE(platmod_is_valid_device_handle(module, platmod_get_invalid_device_handle(module)));
    char version[PLATMOD_BUILD_VERSION_SIZE];
    ASSERT_EQ(platmod_get_build_version(module, version), PLATMOD_ERROR_NO_ERROR);
    EXPECT_STREQ(version, "Legacy ZVP (3.2.0/8784)");
    EXPECT_EQ(platmod_get_api_version(), 33);

    const platmod_device_list_changed_data_t &d = *record;
    EXPECT_EQ(d.change, uint32_t(PLATMOD_DEVICE_ADDED));
    EXPECT_STREQ(d.device_url, "device-7") << "the device is named by its id, not its URL";
    EXPECT_EQ(d.capabilities_valid, 1u);
    EXPECT_EQ(d.device_info_valid, 1u);
    EXPECT_STREQ(d.serial_number, profile.serial);
    EXPECT_STREQ(d.model, profile.model);
    EXPECT_STREQ(d.generation, profile.generation);
    EXPECT_STREQ(d.firmware_version, profile.firmware);
    for (uint32_t s : {PLATMOD_STREAM_CUSTOM, PLATMOD_STREAM_HEAD_POSE, PLATMOD_STREAM_GAZE_POINT,
                       PLATMOD_STREAM_GAZE_ORIGIN, PLATMOD_STREAM_EYE_POSITION_NORMALIZED, PLATMOD_STREAM_ADVANCED_GAZE,
                       PLATMOD_STREAM_USER_PRESENCE, PLATMOD_STREAM_IMAGE_COLLECTION, PLATMOD_STREAM_DIAGNOSTICS_IMAGE})
        if (s != PLATMOD_STREAM_HEAD_POSE || !service_late_at_start) {
            EXPECT_TRUE(has(d.streams, s)) << "stream " << s;
        }
    EXPECT_EQ(d.compound_stream_count, 0u);
    EXPECT_TRUE(has(d.readable_properties, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY));
    EXPECT_TRUE(has(d.writable_properties, PLATMOD_PROPERTY_DISPLAY_AREA)) << "the tracker says it may be written";
    EXPECT_TRUE(has(d.subscribable_properties, PLATMOD_PROPERTY_CALIBRATION_ACTIVE));
    for (uint32_t c : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u, 10u, 11u}) EXPECT_TRUE(has(d.commands, c)) << "command " << c;
    EXPECT_FALSE(has(d.commands, PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_3D));

    // What the service offers is offered.
    EXPECT_TRUE(platmod_zvp_supports_stream(module, QIVRA_STREAM_ID_HEAD_POSE));
    qivra_display_info_t display{};
    ASSERT_EQ(platmod_zvp_get_display_info(module, &display), QIVRA_ERROR_NO_ERROR);
    EXPECT_STREQ(display.name, "display");
    EXPECT_EQ(display.width_px, 1920u);
    EXPECT_EQ(platmod_zvp_send_statistics(module, "app", "{}"), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(service->last_device_url(), url);
    if (service_late_at_start)
        GTEST_SKIP() << "the simulated lumora service answered only after the start's 150 ms bring-up (a loaded "
                        "machine or an emulator held it back): the start's record could not offer its head pose";
}

TEST_F(LegacyModule, HeadPoseComesFromTheServiceOnTheDisplaysCoordinates) {
    NEED_SERVICE();
    // The display's centre is at (10, 20, 0): head positions come out relative to it.
    make_tracker([](sim_profile_t &p) {
        p.display_area[0] = {0, 40, 0};
        p.display_area[1] = {20, 40, 0};
        p.display_area[2] = {0, 0, 0};
    });
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    platmod_transports_t waits{};
    ASSERT_EQ(platmod_get_wait_objects(module, &waits), PLATMOD_ERROR_NO_ERROR);
    EXPECT_NE(waits.tracker_client, nullptr);
    EXPECT_NE(waits.call_signal, nullptr);
    EXPECT_NE(waits.packet_signal, nullptr);
    // Without a subscriber no callback takes what the service pushes (it may push poses nobody
    // asked for): the tick reads and drops it, and it wakes no wait.
    EXPECT_EQ(waits.service_wait_object, nullptr) << "the service's pushes would wake waits for nothing";
    platmod_release_wait_objects(module);

    std::vector<platmod_stream_head_pose_t> poses;
    ASSERT_EQ(platmod_stream_head_pose_subscribe(module, 0, collect<platmod_stream_head_pose_t>, &poses), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_get_wait_objects(module, &waits), PLATMOD_ERROR_NO_ERROR);
    EXPECT_NE(waits.service_wait_object, nullptr) << "the service's head poses wake the subscriber's wait";
    platmod_release_wait_objects(module);
    const float position[3] = {10, 25, 600}, rotation[3] = {0.1f, 0.2f, 0.3f};
    ASSERT_TRUE(service->push_headpose(123456, position, rotation));
    ASSERT_TRUE(pump([&] { return !poses.empty(); }));
    EXPECT_EQ(poses[0].timestamp_us, 123456);
    EXPECT_EQ(poses[0].position_validity, 1u);
    EXPECT_FLOAT_EQ(poses[0].position[0], 0);
    EXPECT_FLOAT_EQ(poses[0].position[1], 5);
    EXPECT_FLOAT_EQ(poses[0].position[2], 600);
    EXPECT_FLOAT_EQ(poses[0].rotation[2], 0.3f);
    EXPECT_EQ(poses[0].rotation_validity[1], 1u);
    ASSERT_EQ(platmod_stream_head_pose_unsubscribe(module, 0), PLATMOD_ERROR_NO_ERROR);
    // The announcements of head pose (a service that came late was also told, on its return, what
    // was subscribed then: nothing).
    std::vector<lumorasim::stream_status> statuses;
    for (const auto &status : service->stream_statuses())
        if (!status.started.empty() || !status.stopped.empty()) statuses.push_back(status);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].started, std::vector<int>{LMSP_STREAM_HEAD_POSE});
    EXPECT_EQ(statuses[1].stopped, std::vector<int>{LMSP_STREAM_HEAD_POSE});
}

TEST_F(LegacyModule, StartWithoutServiceTriesThreeTimesAndOffersNoHeadPose) {
    NEED_NO_SERVICE();
    make_tracker();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms) << "three tries, 50 ms apart";
    EXPECT_EQ(announcements, 1);
    EXPECT_FALSE(has(record->streams, PLATMOD_STREAM_HEAD_POSE));
    EXPECT_TRUE(has(record->streams, PLATMOD_STREAM_GAZE_POINT));
    EXPECT_FALSE(platmod_zvp_supports_stream(module, QIVRA_STREAM_ID_HEAD_POSE));
    qivra_display_info_t display{};
    EXPECT_EQ(platmod_zvp_get_display_info(module, &display), QIVRA_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(platmod_zvp_send_statistics(module, std::string(256, 'a').c_str(), "{}"),
              QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_zvp_send_statistics(module, "app", "{}"), QIVRA_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(platmod_stream_head_pose_subscribe(module, 0, [](const platmod_stream_head_pose_t *, void *) {}, nullptr),
              PLATMOD_ERROR_NOT_SUPPORTED);
    // The service is optional: its absence is no failure of the start. Asked for what only the
    // service gives, the module says at debug level that the service is not reachable (the
    // public function's line names that cause).
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_WARNING, "platmod_start"), 0u);
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_DEBUG, "fails with QIVRA_ERROR_NOT_AVAILABLE"), 2u);
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_INFO, "fails with QIVRA_ERROR_NOT_AVAILABLE"), 0u);
    // The refused head pose is named by the file that refused it, at debug level: the public
    // function whose request the module served reports the failure.
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_DEBUG, "platmod_legacy_streams("), 1u);
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_INFO, "platmod_legacy_streams("), 0u);
}

TEST_F(LegacyModule, DeviceRecordFollowsTheProfile) {
    struct profile_case {
        const char *name;
        std::function<void(sim_profile_t &)> edit;
        std::function<void(const platmod_device_list_changed_data_t &)> check;
    };
    const profile_case cases[] = {
        {"presence derived from gaze on a KX8 without a presence stream",
         [](sim_profile_t &p) {
             std::strcpy(p.generation, "KX8");
             p.stream_types &= ~SIM_STREAM_BIT(SIM_STREAM_PRESENCE);
         },
         [](const platmod_device_list_changed_data_t &d) { EXPECT_TRUE(has(d.streams, PLATMOD_STREAM_USER_PRESENCE)); }},
        {"no presence at all on other trackers without the stream",
         [](sim_profile_t &p) { p.stream_types &= ~SIM_STREAM_BIT(SIM_STREAM_PRESENCE); },
         [](const platmod_device_list_changed_data_t &d) { EXPECT_FALSE(has(d.streams, PLATMOD_STREAM_USER_PRESENCE)); }},
        {"a VR tracker calibrates in 3D and has lenses",
         [](sim_profile_t &p) { std::strcpy(p.generation, "VR4"); },
         [](const platmod_device_list_changed_data_t &d) {
             EXPECT_TRUE(has(d.readable_properties, PLATMOD_PROPERTY_LENS_CONFIGURATION));
             EXPECT_TRUE(has(d.writable_properties, PLATMOD_PROPERTY_LENS_CONFIGURATION));
             EXPECT_TRUE(has(d.commands, PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_3D));
             EXPECT_FALSE(has(d.commands, PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_2D));
         }},
        {"a Vantlite has no calibration",
         [](sim_profile_t &p) { std::strcpy(p.generation, "Vantlite"); },
         [](const platmod_device_list_changed_data_t &d) {
             EXPECT_EQ(d.commands.count, 2u);
             EXPECT_TRUE(has(d.commands, PLATMOD_COMMAND_CUSTOM_COMMAND));
             EXPECT_TRUE(has(d.commands, PLATMOD_COMMAND_TIMESTAMP_GET));
         }},
        {"RW240: the display area is never written",
         [](sim_profile_t &p) { std::strcpy(p.serial, "RW240-0001"); },
         [](const platmod_device_list_changed_data_t &d) {
             EXPECT_FALSE(has(d.writable_properties, PLATMOD_PROPERTY_DISPLAY_AREA));
         }},
        {"RV240: the display area is always written",
         [](sim_profile_t &p) {
             std::strcpy(p.serial, "RV240-0001");
             p.display_area_writable = 0;
         },
         [](const platmod_device_list_changed_data_t &d) {
             EXPECT_TRUE(has(d.writable_properties, PLATMOD_PROPERTY_DISPLAY_AREA));
         }},
        {"a display area the tracker keeps",
         [](sim_profile_t &p) { p.display_area_writable = 0; },
         [](const platmod_device_list_changed_data_t &d) {
             EXPECT_FALSE(has(d.writable_properties, PLATMOD_PROPERTY_DISPLAY_AREA));
         }},
        {"a tracker without a status report offers no state but calibration notices",
         [](sim_profile_t &p) { p.status_supported = 0; },
         [](const platmod_device_list_changed_data_t &d) {
             for (uint32_t p : {PLATMOD_PROPERTY_DEVICE_PAUSED, PLATMOD_PROPERTY_CALIBRATION_ACTIVE,
                                PLATMOD_PROPERTY_CALIBRATION_ID, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE,
                                PLATMOD_PROPERTY_EXCLUSIVE_MODE})
                 EXPECT_FALSE(has(d.readable_properties, p)) << "property " << p;
             EXPECT_TRUE(has(d.subscribable_properties, PLATMOD_PROPERTY_CALIBRATION_ACTIVE));
             EXPECT_FALSE(has(d.subscribable_properties, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE));
         }},
        {"a wearable stream is one compound entry",
         [](sim_profile_t &p) { p.stream_types |= SIM_STREAM_BIT(SIM_STREAM_WEARABLE); },
         [](const platmod_device_list_changed_data_t &d) {
             ASSERT_EQ(d.compound_stream_count, 1u);
             EXPECT_EQ(d.compound_streams[0].compound_stream, uint32_t(PLATMOD_COMPOUND_STREAM_WEARABLE));
             ASSERT_EQ(d.compound_streams[0].member_count, 5u);
             EXPECT_EQ(d.compound_streams[0].members[0], uint32_t(PLATMOD_STREAM_WEARABLE_PUPIL_DIAMETER));
             EXPECT_EQ(d.compound_streams[0].members[4], uint32_t(PLATMOD_STREAM_WEARABLE_3D_GAZE_COMBINED));
         }},
    };
    NEED_SERVICE();
    for (const profile_case &c : cases) {
        SCOPED_TRACE(c.name);
        make_tracker(c.edit);
        ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
        ASSERT_TRUE(record);
        c.check(*record);
        platmod_stop(module);
        drop_tracker();
    }
}

TEST_F(LegacyModule, TwentyStreamTypesConnectTwentyOneDoNot) {
    NEED_SERVICE();
    // The default screen tracker lists 8 stream types.
    make_tracker([](sim_profile_t &p) { p.extra_stream_types = 12; });
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    platmod_stop(module);
    drop_tracker();
    make_tracker([](sim_profile_t &p) { p.extra_stream_types = 13; });
    EXPECT_NE(start(), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(announcements, 1) << "a tracker the module cannot describe is not announced";
}

TEST_F(LegacyModule, RefusedTimesyncStillConnects) {
    NEED_SERVICE();
    make_tracker();
    ASSERT_EQ(sim_socket_server_timesync_fault(server, SIM_TIMESYNC_KIND_2, 0), SIM_ERROR_NONE);
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(announcements, 1);
}

TEST_F(LegacyModule, GazeConsumersShareOneTrackerStream) {
    NEED_SERVICE();
    make_tracker();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    const auto point = [](const platmod_stream_gaze_point_t *, void *) {};
    const auto origin = [](const platmod_stream_gaze_origin_t *, void *) {};
    sim_fault_t refuse{SIM_FAULT_REFUSE, 1220, 0, 0, 1, 0x20000001};
    ASSERT_EQ(sim_tracker_add_fault(sim, &refuse, nullptr), SIM_ERROR_NONE);
    EXPECT_NE(platmod_stream_gaze_point_subscribe(module, 0, point, nullptr), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(sim_tracker_request_count(sim, 1220), 1u);
    // The failed start gave its count back: the next consumer starts the stream again.
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module, 0, point, nullptr), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_stream_gaze_origin_subscribe(module, 0, origin, nullptr), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(sim_tracker_request_count(sim, 1220), 2u) << "one start for two consumers";
    EXPECT_EQ(platmod_stream_gaze_point_subscribe(module, 0, point, nullptr), PLATMOD_ERROR_ALREADY_SUBSCRIBED);

    ASSERT_EQ(platmod_stream_gaze_point_unsubscribe(module, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(sim_tracker_request_count(sim, 1230), 0u) << "the other consumer still reads it";
    ASSERT_EQ(platmod_stream_gaze_origin_unsubscribe(module, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(sim_tracker_request_count(sim, 1230), 1u);
    EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(module, 0), PLATMOD_ERROR_NO_ERROR) << "twice is fine";
    EXPECT_EQ(platmod_stream_diagnostics_image_unsubscribe(module, 0), PLATMOD_ERROR_NOT_SUBSCRIBED);

    // Announced to the service: gaze point and gaze origin started, then stopped. Announcements
    // are not waited for: the service reads them when it reads them.
    ASSERT_TRUE(service->wait_for_count(LMSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS, 4))
        << service->stream_statuses().size() << " announcements of " << service->log().size() << " requests";
    const auto statuses = service->stream_statuses();
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[0].started, std::vector<int>{LMSP_STREAM_GAZE_POINT});
    EXPECT_EQ(statuses[1].started, std::vector<int>{LMSP_STREAM_GAZE_ORIGIN});
    EXPECT_EQ(statuses[3].stopped, std::vector<int>{LMSP_STREAM_GAZE_ORIGIN});
}

TEST_F(LegacyModule, UserPresenceReportsUnknownBeforeItReturns) {
    NEED_SERVICE();
    make_tracker();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    std::vector<platmod_stream_user_presence_t> seen;
    ASSERT_EQ(platmod_stream_user_presence_subscribe(module, 0, collect<platmod_stream_user_presence_t>, &seen), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].timestamp_us, 0);
    EXPECT_EQ(seen[0].status, 0u);
    EXPECT_EQ(platmod_stream_user_presence_unsubscribe(module, 0), PLATMOD_ERROR_NO_ERROR);
}

TEST_F(LegacyModule, GazeRowsReachTheSubscribersWithTheirTimeStamps) {
    NEED_SERVICE();
    make_tracker();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    silence_gaze();
    std::vector<platmod_stream_gaze_point_t> points;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module, 0, collect<platmod_stream_gaze_point_t>, &points), PLATMOD_ERROR_NO_ERROR);
    send(sim::looking_at(5000000, 0.25f, 0.5f));
    send(sim::nobody(5008333));
    ASSERT_TRUE(pump([&] { return points.size() == 2; }));
    EXPECT_EQ(points[0].timestamp_us, 5000000);
    EXPECT_EQ(points[0].validity, 1u);
    EXPECT_NEAR(points[0].x, 0.25f, 1e-5f);
    EXPECT_NEAR(points[0].y, 0.5f, 1e-5f);
    EXPECT_EQ(points[1].validity, 0u);
}

TEST_F(LegacyModule, ALostServiceDoesNotHoldBackTheTrackersRows) {
    NEED_SERVICE();
    make_tracker();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    silence_gaze();
    std::vector<platmod_stream_gaze_point_t> points;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module, 0, collect<platmod_stream_gaze_point_t>, &points), PLATMOD_ERROR_NO_ERROR);
    service->close_clients();
    const std::string lost = "lumora service was lost";
    ASSERT_TRUE(pump([&] { return api_logs.count(lost) == 1; }));
    send(sim::looking_at(9000000, 0.5f, 0.5f));
    ASSERT_TRUE(pump([&] { return points.size() == 1; })) << "gaze keeps coming without the service";
    send(sim::looking_at(9008333, 0.5f, 0.5f));
    ASSERT_TRUE(pump([&] { return points.size() == 2; }));
    EXPECT_EQ(api_logs.count(lost), 1u) << "one line for the outage, not one per tick";
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_WARNING, lost), 1u);
}

// The service goes and comes back while the tracker serves: its dead channel leaves the wait,
// the loss is said once, the tick tries again only at its pace, and when the service answers the
// head pose its subscriber holds comes again.
TEST_F(LegacyModule, ALostServiceLeavesTheWaitAndComesBackAtTheTicksPace) {
    NEED_SERVICE();
    make_tracker();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    platmod_legacy::set_service_retry_interval(module, 3600ll * 1000000);
    std::vector<platmod_stream_head_pose_t> poses;
    ASSERT_EQ(platmod_stream_head_pose_subscribe(module, 0, collect<platmod_stream_head_pose_t>, &poses),
              PLATMOD_ERROR_NO_ERROR);
    const size_t head_pose_starts = service->count(LMSP_MESSAGE_REQUEST_HEADPOSE_START);
    ASSERT_TRUE(service->restart());
    const std::string lost = "lumora service was lost";
    ASSERT_TRUE(pump([&] { return api_logs.count(lost) == 1; }));
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_WARNING, "head pose, display information and statistics"), 1u);

    platmod_transports_t waits{};
    ASSERT_EQ(platmod_get_wait_objects(module, &waits), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(waits.service_wait_object, nullptr) << "a dead channel would end every wait at once";
    EXPECT_NE(waits.tracker_client, nullptr);
    platmod_release_wait_objects(module);
    EXPECT_FALSE(platmod_zvp_supports_stream(module, QIVRA_STREAM_ID_HEAD_POSE));
    qivra_display_info_t display{};
    EXPECT_EQ(platmod_zvp_get_display_info(module, &display), QIVRA_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(platmod_zvp_send_statistics(module, "app", "{}"), QIVRA_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_DEBUG, "fails with QIVRA_ERROR_NOT_AVAILABLE"), 2u);
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_INFO, "fails with QIVRA_ERROR_NOT_AVAILABLE"), 0u);

    // Listening again, but not tried before its time.
    const size_t initializes = service->count(LMSP_MESSAGE_REQUEST_INITIALIZE);
    for (int tick = 0; tick < 20; ++tick) platmod_process(module, 0);
    EXPECT_EQ(service->count(LMSP_MESSAGE_REQUEST_INITIALIZE), initializes);

    platmod_legacy::set_service_retry_interval(module, 0);
    ASSERT_TRUE(pump([&] { return platmod_zvp_supports_stream(module, QIVRA_STREAM_ID_HEAD_POSE); }));
    EXPECT_EQ(service->count(LMSP_MESSAGE_REQUEST_INITIALIZE), initializes + 1);
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_WARNING, "lumora service is back"), 1u);
    EXPECT_EQ(service->count(LMSP_MESSAGE_REQUEST_HEADPOSE_START), head_pose_starts + 1)
        << "asked again once, on the new connection";
    const float position[3] = {0, 0, 600}, rotation[3] = {0, 0, 0};
    ASSERT_TRUE(service->push_headpose(42, position, rotation));
    ASSERT_TRUE(pump([&] { return !poses.empty(); }));
    EXPECT_EQ(platmod_zvp_get_display_info(module, &display), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_get_wait_objects(module, &waits), PLATMOD_ERROR_NO_ERROR);
    EXPECT_NE(waits.service_wait_object, nullptr);
    platmod_release_wait_objects(module);
    EXPECT_EQ(api_logs.count(lost), 1u);
}

void at_1200_hz(sim_profile_t &p) {
    p.frequency_index = p.frequency_count - 1;
    ASSERT_EQ(p.frequencies[p.frequency_index].output, 1200u);
}

// What the application's thread saw while it ticked the module: the waits its ticks asked for,
// the gaze rows and head poses that reached the subscribers, the gaze rows the tracker made, and
// whether the last phase of ticks lost one of them.
struct ticking {
    ticking(const log_lines &lines, sim_tracker_t *tracker, sim_socket_server_t *front)
        : logs(lines), sim(tracker), server(front) {
        EXPECT_EQ(sim_tracker_set_row_observer(sim, &ticking::on_row, this), SIM_ERROR_NONE);
    }
    ~ticking() { sim_tracker_set_row_observer(sim, nullptr, nullptr); }
    ticking(const ticking &) = delete;
    ticking &operator=(const ticking &) = delete;
    const log_lines &logs;
    sim_tracker_t *sim;
    sim_socket_server_t *server;
    // How far behind its rows the simulated tracker reached the module since the last call: a
    // tracker held back by a loaded machine catches up in a burst (a real one keeps its pace).
    std::chrono::microseconds tracker_delay() const {
        return std::chrono::microseconds(sim_tracker_take_longest_row_delay_us(sim) +
                                         sim_socket_server_take_longest_send_delay_us(server));
    }
    // The stamps of the gaze rows the tracker made (its thread queues them for output).
    static void on_row(void *user, uint32_t type, uint64_t timestamp_us) {
        if (type != SIM_STREAM_GAZE) return;
        auto *self = static_cast<ticking *>(user);
        std::lock_guard lock(self->made_mutex);
        self->made.push_back(timestamp_us);
    }
    uint64_t last_made_us() {
        std::lock_guard lock(made_mutex);
        return made.empty() ? 0 : made.back();
    }
    std::vector<uint64_t> made_between(uint64_t from_us, uint64_t to_us) {
        std::lock_guard lock(made_mutex);
        std::vector<uint64_t> out;
        for (uint64_t stamp : made)
            if (stamp >= from_us && stamp <= to_us) out.push_back(stamp);
        return out;
    }
    std::mutex made_mutex;
    std::vector<uint64_t> made;
    // The waits (blocking calls) the ticks asked the kernel for: a tick never waits.
    long waits = 0;
    // Tries of the service that failed (each puts the next try later), counted by the ticks.
    int failed_tries = 0;
    // From the start of one tick to the start of the next, in the last phase: a loaded machine
    // that holds the test's thread for as long as the ring lasts (256 rows, 213 ms at 1,200 Hz)
    // loses rows the module cannot help.
    std::chrono::steady_clock::duration longest_interval{};
    size_t lost_before = 0;   // lines of lost rows when the last phase began to be judged
    size_t judged_from = 0;   // the first point of the last phase that is judged
    uint64_t made_from_us = 0; // the stamp of the last gaze row the tracker made before it
    uint64_t made_by_us = 0;  // the stamp of the last gaze row the tracker made in the last phase
    bool judged = false;
    std::string pace_missed;  // why a phase's rows could not be judged, empty while every one was
    std::vector<platmod_stream_gaze_point_t> points;
    std::vector<platmod_stream_head_pose_t> poses;
};

// Every gaze row the tracker made in the last phase, from the first point of its 20th tick to
// the phase's end, reached the subscriber (matched by stamp), and the module counted no row lost
// to its ring. A simulated tracker held back for seconds skips rows itself: those it never made
// are not asked for. Rows lost while the application or the simulated tracker did not keep its
// pace (a tick interval and the tracker's lateness together near the ring's 213 ms) are no fault
// of the module: the test then says so at its end (SKIP_UNLESS_PACED).
void expect_no_row_lost(ticking &seen) {
    if (!seen.judged) return;
    const auto late = seen.tracker_delay();
    const size_t counted = seen.logs.count("rows of") - seen.lost_before;
    if (seen.judged_from == seen.points.size()) {
        // No point came: a fault of the module if the tracker made rows meanwhile; a simulated
        // tracker the machine held back for the whole phase made none, and set no pace to judge.
        const size_t made = seen.made_between(seen.made_from_us + 1, seen.made_by_us).size();
        if (made == 0) {
            seen.pace_missed = "the simulated tracker made no gaze row in the judged phase: the machine held it back";
            return;
        }
        FAIL() << "none of the " << made << " gaze rows the tracker made in the phase came";
    }
    std::vector<uint64_t> arrived;
    for (size_t i = seen.judged_from; i < seen.points.size(); ++i) arrived.push_back(uint64_t(seen.points[i].timestamp_us));
    std::sort(arrived.begin(), arrived.end());
    std::vector<uint64_t> made = seen.made_between(arrived.front(), seen.made_by_us);
    made.erase(std::unique(made.begin(), made.end()), made.end());
    std::vector<uint64_t> missing;
    std::set_difference(made.begin(), made.end(), arrived.begin(), arrived.end(), std::back_inserter(missing));
    EXPECT_FALSE(made.empty()) << "the tracker's rows of the phase were seen";
    if ((counted > 0 || !missing.empty()) && seen.longest_interval + late >= 150ms) {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        seen.pace_missed =
            "rows were lost while the pace was not kept: a tick came " +
            std::to_string(duration_cast<milliseconds>(seen.longest_interval).count()) +
            " ms after the one before and the simulated tracker's rows came " +
            std::to_string(duration_cast<milliseconds>(late).count()) +
            " ms late, together 150 ms or more of the 213 ms the module's ring of 1,200 Hz rows holds";
        return;
    }
    EXPECT_EQ(counted, 0u) << "the module counted gaze rows lost";
    EXPECT_TRUE(missing.empty()) << missing.size() << " of the " << made.size()
                                 << " gaze rows the tracker made in the phase did not reach the subscriber, the first "
                                 << missing.front();
}

// The last statement of a test whose phases judge rows: a phase that could not be judged skips
// it, naming the pace that was missed.
#define SKIP_UNLESS_PACED(seen) \
    if (!(seen).pace_missed.empty()) GTEST_SKIP() << "gaze rows not judged: " << (seen).pace_missed

// The module's tick as an application runs it, counting each call's waits, for `period` or until
// `done`; `each` runs between ticks. False when `done` never held. The first ticks of a phase read
// what piled up while the test did other things; the phase is judged from the 20th on, and its
// last rows are then ticked through (5 s at most) so that all the tracker made in it can be told.
bool tick_for(platmod_t *module, ticking &seen, std::chrono::milliseconds period,
              const std::function<bool()> &done = {}, const std::function<void()> &each = {}) {
    constexpr int k_settling_ticks = 20;
    auto end = std::chrono::steady_clock::now() + period;
    auto last = std::chrono::steady_clock::now();
    seen.judged = false;
    bool reached = !done, ended = false;
    const auto end_phase = [&] {
        ended = true;
        seen.made_by_us = seen.last_made_us();
        end = std::chrono::steady_clock::now() + 5s;
    };
    const auto through = [&] {
        return !seen.points.empty() && uint64_t(seen.points.back().timestamp_us) >= seen.made_by_us;
    };
    for (int tick = 0;; ++tick) {
        const auto before = std::chrono::steady_clock::now();
        if (!ended && before >= end) end_phase();
        if (ended && (!seen.judged || through() || std::chrono::steady_clock::now() >= end)) break;
        if (tick == k_settling_ticks) {
            seen.judged = true;
            seen.longest_interval = {};
            seen.lost_before = seen.logs.count("rows of");
            seen.judged_from = seen.points.size();
            seen.made_from_us = seen.last_made_us();
            (void)seen.tracker_delay();
        }
        seen.longest_interval = std::max(seen.longest_interval, before - last);
        last = before;
        const int64_t retry_at = module->service_retry_at_us;
        seen.waits += qivra_test::blocking_calls_of([&] { EXPECT_EQ(platmod_process(module, 0), PLATMOD_ERROR_NO_ERROR); });
        seen.failed_tries += module->service_retry_at_us != retry_at;
        if (!ended && done && done()) {
            reached = true;
            end_phase();
        }
        if (each) each();
        std::this_thread::sleep_for(200us);
    }
    return reached;
}

// A service that takes the connection and then says nothing (stopped, in a debugger,
// deadlocked) is tried on the tick without holding it up: every row the tracker makes at
// 1,200 Hz comes, no tick asks for a wait, and head poses come again from the first try that
// finds the service answering (or the next, when that try's deadline came first).
TEST_F(LegacyModule, AServiceThatSaysNothingCostsTheTrackerNoRow) {
    NEED_SERVICE();
    make_tracker(at_1200_hz);
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    platmod_legacy::set_service_retry_interval(module, 250000);
    ticking seen(api_logs, sim, server);
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module, 0, collect<platmod_stream_gaze_point_t>, &seen.points),
              PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_stream_head_pose_subscribe(module, 0, collect<platmod_stream_head_pose_t>, &seen.poses),
              PLATMOD_ERROR_NO_ERROR);
    const float position[3] = {0, 0, 600}, rotation[3] = {0, 0, 0};
    const auto push = [&] { service->push_headpose(lumorasim::service::clock_us(), position, rotation); };
    ASSERT_TRUE(tick_for(module, seen, 5s, [&] { return !seen.poses.empty(); }, push));

    // The service restarts and stops before it takes a connection: each try meets its backlog.
    ASSERT_TRUE(service->restart());
    service->hold();
    seen.waits = 0;
    seen.failed_tries = 0;
    tick_for(module, seen, 3s);
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_WARNING, "lumora service was lost"), 1u);
    EXPECT_EQ(seen.waits, 0) << "no tick waits for the service";
    expect_no_row_lost(seen);

    seen.poses.clear();
    service->release();
    seen.failed_tries = 0;
    ASSERT_TRUE(tick_for(module, seen, 5s, [&] { return !seen.poses.empty(); }, push));
    EXPECT_LE(seen.failed_tries, 1) << "head pose again from the try under way at the release, or the next";
    EXPECT_EQ(seen.waits, 0) << "no tick waits for the service";
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_WARNING, "lumora service is back"), 1u);
    expect_no_row_lost(seen);
    SKIP_UNLESS_PACED(seen);
}

// The same service at open: the start gives it no more than its short bring-up and leaves the
// connect under way to the tick (it does not wait it out to the connect's deadline), the
// tracker's rows come while the service says nothing, and the service is taken once it answers.
TEST_F(LegacyModule, AServiceThatSaysNothingAtOpenDelaysNothing) {
    NEED_SERVICE();
    service->hold();
    make_tracker(at_1200_hz);
    ASSERT_EQ(start(false), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(module->service_connecting) << "the connect is left to the tick";
    EXPECT_EQ(api_logs.count("The lumora service has not answered yet"), 1u);
    platmod_legacy::set_service_retry_interval(module, 250000);
    ticking seen(api_logs, sim, server);
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module, 0, collect<platmod_stream_gaze_point_t>, &seen.points),
              PLATMOD_ERROR_NO_ERROR);
    tick_for(module, seen, 2500ms);
    expect_no_row_lost(seen);
    EXPECT_EQ(seen.waits, 0) << "no tick waits for the service";
    EXPECT_GE(seen.failed_tries, 1) << "the connect begun at the start was given up at its deadline";
    EXPECT_FALSE(platmod_zvp_supports_stream(module, QIVRA_STREAM_ID_HEAD_POSE));
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_WARNING, "lumora"), 0u) << "a service never reached is no loss";

    service->release();
    seen.failed_tries = 0;
    ASSERT_TRUE(tick_for(module, seen, 5s, [&] { return platmod_zvp_supports_stream(module, QIVRA_STREAM_ID_HEAD_POSE); }));
    EXPECT_LE(seen.failed_tries, 1) << "taken by the try under way at the release, or the next";
    ASSERT_EQ(platmod_stream_head_pose_subscribe(module, 0, collect<platmod_stream_head_pose_t>, &seen.poses),
              PLATMOD_ERROR_NO_ERROR);
    const float position[3] = {0, 0, 600}, rotation[3] = {0, 0, 0};
    ASSERT_TRUE(service->push_headpose(42, position, rotation));
    ASSERT_TRUE(tick_for(module, seen, 5s, [&] { return !seen.poses.empty(); }));
    EXPECT_EQ(seen.waits, 0) << "no tick waits for the service";
    expect_no_row_lost(seen);
    SKIP_UNLESS_PACED(seen);
}

// A service that stops answering once it is connected: a subscribe's announcement is not waited
// for (the subscribe returns with it posted and its answer's deadline still ahead), and the tick,
// finding it unanswered for 3 s, takes the service as lost without a wait.
TEST_F(LegacyModule, AServiceThatStopsAnsweringOnceConnectedIsLostWithoutAWait) {
    NEED_SERVICE();
    make_tracker(at_1200_hz);
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    service->configure(
        [](lumorasim::settings &s) { s.faults[LMSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS] = lumorasim::fault::silent; });
    ticking seen(api_logs, sim, server);
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module, 0, collect<platmod_stream_gaze_point_t>, &seen.points),
              PLATMOD_ERROR_NO_ERROR);
    const services_t &client = module->service;
    EXPECT_LT(client.answered_through, client.posted_through) << "the announcement is posted, not waited for";
    EXPECT_LT(sif_get_timestamp_us(client.sif), client.posted_deadline_us)
        << "the subscribe returned before the deadline of the announcement's answer";
    const std::string lost = "lumora service was lost";
    EXPECT_EQ(api_logs.count(lost), 0u);
    ASSERT_TRUE(tick_for(module, seen, 10s, [&] { return api_logs.count(lost) == 1; }));
    EXPECT_EQ(seen.waits, 0) << "no tick waits for the service";
    expect_no_row_lost(seen);
    EXPECT_FALSE(seen.points.empty());
    SKIP_UNLESS_PACED(seen);
}

// A service that closes in the middle of a head pose: the half is dropped with the connection,
// and the next connection's first head pose is read whole.
TEST_F(LegacyModule, AServiceThatClosesInTheMiddleOfAFrameIsTakenAnewWhole) {
    NEED_SERVICE();
    make_tracker();
    silence_gaze();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    std::vector<platmod_stream_head_pose_t> poses;
    ASSERT_EQ(platmod_stream_head_pose_subscribe(module, 0, collect<platmod_stream_head_pose_t>, &poses),
              PLATMOD_ERROR_NO_ERROR);
    const std::vector<uint8_t> frame = service->headpose_frame(77);
    ASSERT_TRUE(service->push_raw(std::vector<uint8_t>(frame.begin(), frame.begin() + long(frame.size() / 2))));
    for (int tick = 0; tick < 20; ++tick) ASSERT_EQ(platmod_process(module, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(poses.empty());
    service->close_clients();
    ASSERT_TRUE(pump([&] { return api_logs.count("lumora service was lost") == 1; }));
    platmod_legacy::set_service_retry_interval(module, 0);
    ASSERT_TRUE(pump([&] { return api_logs.count("lumora service is back") == 1; }));
    const float position[3] = {1, 2, 3}, rotation[3] = {0, 0, 0};
    ASSERT_TRUE(pump([&] { return service->push_headpose(88, position, rotation); }));
    ASSERT_TRUE(pump([&] { return !poses.empty(); }));
    ASSERT_EQ(poses.size(), 1u) << "nothing of the half frame";
    EXPECT_EQ(poses[0].timestamp_us, 88);
}

// Absent at start, the service is no failure and is found when it comes.
TEST_F(LegacyModule, AServiceAbsentAtStartIsTakenWhenItComes) {
    NEED_NO_SERVICE();
    make_tracker();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_WARNING), 0u) << "the service is optional";
    platmod_legacy::set_service_retry_interval(module, 0);
    for (int tick = 0; tick < 5; ++tick) platmod_process(module, 0);
    EXPECT_FALSE(platmod_zvp_supports_stream(module, QIVRA_STREAM_ID_HEAD_POSE));
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_WARNING), 0u) << "nor are the tries that do not reach it";

    ASSERT_TRUE(with_service());
    ASSERT_TRUE(pump([&] { return platmod_zvp_supports_stream(module, QIVRA_STREAM_ID_HEAD_POSE); }));
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_INFO, "lumora service is reachable"), 1u);
    std::vector<platmod_stream_head_pose_t> poses;
    ASSERT_EQ(platmod_stream_head_pose_subscribe(module, 0, collect<platmod_stream_head_pose_t>, &poses),
              PLATMOD_ERROR_NO_ERROR);
    const float position[3] = {0, 0, 600}, rotation[3] = {0, 0, 0};
    ASSERT_TRUE(service->push_headpose(42, position, rotation));
    ASSERT_TRUE(pump([&] { return !poses.empty(); }));
    qivra_display_info_t display{};
    EXPECT_EQ(platmod_zvp_get_display_info(module, &display), QIVRA_ERROR_NO_ERROR);
}

// A reconnect of the tracker asks the service again for head poses (the processing after it
// connects the service anew); the owner's subscription after it, made while that connect is under
// way, must not ask a second time nor say the service is away. Without the service the tracker
// still comes back.
TEST_F(LegacyModule, ReconnectAsksForHeadPoseOnceAndKeepsTheTrackerWithoutTheService) {
    NEED_SERVICE();
    make_tracker();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    silence_gaze();
    const auto pose = [](const platmod_stream_head_pose_t *, void *) {};
    ASSERT_EQ(platmod_stream_head_pose_subscribe(module, 0, pose, nullptr), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_reconnect(module), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_stream_head_pose_subscribe(module, 0, pose, nullptr), PLATMOD_ERROR_NO_ERROR);
    ASSERT_TRUE(pump([&] { return platmod_legacy::service_up(module); }));
    ASSERT_TRUE(service->wait_for_count(LMSP_MESSAGE_REQUEST_HEADPOSE_START, 2));
    for (int tick = 0; tick < 20; ++tick) platmod_process(module, 0);
    EXPECT_EQ(service->count(LMSP_MESSAGE_REQUEST_HEADPOSE_START), 2u) << "once at the subscribe, once per reconnect";
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_WARNING), 0u) << "the service was never away";

    service.reset();
    ASSERT_EQ(platmod_reconnect(module), PLATMOD_ERROR_NO_ERROR) << "the tracker answered";
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_WARNING, "lumora service was lost"), 1u);
    EXPECT_EQ(api_logs.count_at_most(QIVRA_LOG_LEVEL_ERROR), 0u);
    std::vector<platmod_stream_gaze_point_t> points;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module, 0, collect<platmod_stream_gaze_point_t>, &points),
              PLATMOD_ERROR_NO_ERROR);
    send(sim::looking_at(5000000, 0.5f, 0.5f));
    ASSERT_TRUE(pump([&] { return points.size() == 1; }));
}

TEST_F(LegacyModule, ReconnectRestartsOnlyTheExtras) {
    NEED_SERVICE();
    make_tracker([](sim_profile_t &p) {
        // Small images: the point is that they come again, not how many bytes they weigh.
        p.image_width = 16;
        p.image_height = 8;
    });
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    silence_gaze();
    struct counts {
        std::atomic<int> points{0}, raw{0}, images{0};
    } n;
    const auto point = [](const platmod_stream_gaze_point_t *, void *user) { ++static_cast<counts *>(user)->points; };
    const auto raw = [](const qivra_gaze_raw_t *, void *user) { ++static_cast<counts *>(user)->raw; };
    const auto image = [](const qivra_image_t *, void *user) { ++static_cast<counts *>(user)->images; };
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module, 0, point, &n), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_zvp_gaze_raw_subscribe(module, raw, &n), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_zvp_image_subscribe(module, image, &n), QIVRA_ERROR_NO_ERROR);
    const uint64_t starts = sim_tracker_request_count(sim, 1220);
    EXPECT_EQ(starts, 2u) << "gaze once for both, and images";

    ASSERT_EQ(platmod_reconnect(module), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(sim_tracker_request_count(sim, 1220), starts + 2) << "the raw gaze and the images again";
    // Announcements are not waited for: the processing after the reconnect connects the service
    // anew and announces, and the service reads it when it reads it.
    const std::vector<int> extras{LMSP_STREAM_GAZE_RAW, LMSP_STREAM_IMAGE};
    EXPECT_TRUE(pump([&] {
        const auto statuses = service->stream_statuses();
        return !statuses.empty() && statuses.back().started == extras;
    })) << "the reconnect announces the extras";

    n.points = n.raw = 0;
    send(sim::looking_at(7000000, 0.5f, 0.5f));
    ASSERT_TRUE(pump([&] { return n.raw == 1 && n.images > 0; }));
    EXPECT_EQ(n.points, 0) << "the gaze point subscription ended with the old connection";
    EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(module, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_zvp_gaze_raw_unsubscribe(module), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_zvp_gaze_raw_unsubscribe(module), QIVRA_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(platmod_zvp_image_unsubscribe(module), QIVRA_ERROR_NO_ERROR);
}

TEST_F(LegacyModule, ExtrasTheTrackerCannotHave) {
    NEED_SERVICE();
    make_tracker([](sim_profile_t &p) { std::strcpy(p.serial, "M7240-0001"); });
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    const auto image = [](const qivra_image_t *, void *) {};
    EXPECT_EQ(platmod_zvp_image_subscribe(module, image, nullptr), QIVRA_ERROR_NOT_SUPPORTED)
        << "this model lists images it cannot send";
    EXPECT_FALSE(platmod_zvp_supports_stream(module, QIVRA_STREAM_ID_IMAGE));
    EXPECT_TRUE(platmod_zvp_supports_stream(module, QIVRA_STREAM_ID_GAZE));
    EXPECT_EQ(platmod_zvp_digital_syncport_unsubscribe(module), QIVRA_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(platmod_zvp_enumerate_stream_type_columns(module, QIVRA_STREAM_ID_HEAD_POSE,
                                                        [](const qivra_stream_type_column_t *, void *) {}, nullptr),
              QIVRA_ERROR_NOT_SUPPORTED);
    std::vector<uint32_t> ids;
    ASSERT_EQ(platmod_zvp_enumerate_stream_types(
                  module,
                  [](const qivra_stream_type_t *t, void *user) {
                      static_cast<std::vector<uint32_t> *>(user)->push_back(t->stream_id);
                  },
                  &ids),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(ids.front(), uint32_t(QIVRA_STREAM_ID_GAZE));
}

// The tick on one thread while another subscribes, reads properties and asks the tracker: what
// an application does with a device it polls from one thread and configures from another.
TEST_F(LegacyModule, ProcessBesideSubscribesPropertyReadsAndTrackerCalls) {
    NEED_SERVICE();
    make_tracker();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    std::atomic<int> points{0};
    const auto point = [](const platmod_stream_gaze_point_t *, void *user) { ++*static_cast<std::atomic<int> *>(user); };
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module, 0, point, &points), PLATMOD_ERROR_NO_ERROR);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            platmod_process(module, 1000);
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto origin = [](const platmod_stream_gaze_origin_t *, void *) {};
    const auto raw = [](const qivra_gaze_raw_t *, void *) {};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(platmod_stream_gaze_origin_subscribe(module, 0, origin, nullptr), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(platmod_zvp_gaze_raw_subscribe(module, raw, nullptr), QIVRA_ERROR_NO_ERROR);
        platmod_display_area_t area{};
        EXPECT_EQ(platmod_property_display_area_get(module, 0, &area), PLATMOD_ERROR_NO_ERROR);
        platmod_bool_t active = 0;
        platmod_property_calibration_active_get(module, 0, &active);
        int64_t stamp = 0;
        EXPECT_EQ(platmod_command_timestamp_get(module, 0, &stamp), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(platmod_stream_gaze_origin_unsubscribe(module, 0), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(platmod_zvp_gaze_raw_unsubscribe(module), QIVRA_ERROR_NO_ERROR);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (points == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const bool flowing = points > 0;
    stop = true;
    ticker.join();
    EXPECT_TRUE(flowing) << "gaze points kept coming through it all";
}

// A reconnect beside an owner that waits on the module's objects, as a device's wait does: the
// reconnect raises the call signal before it waits for the tracker, so the owner's wait (however
// long) ends at once, and while the reconnect is on its way the owner's next acquire leaves the
// tracker to it and hands out only the signals, never the connection the reconnect replaces.
TEST_F(LegacyModule, ReconnectBesideAnOwnersWaitGetsTheTrackerAtOnce) {
    NEED_SERVICE();
    make_tracker();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    // The owner between two waits, with what start's requests raised drained.
    platmod_transports_t waits{};
    ASSERT_EQ(platmod_get_wait_objects(module, &waits), PLATMOD_ERROR_NO_ERROR);
    ASSERT_NE(waits.tracker_client, nullptr) << "the owner holds the tracker";
    ASSERT_EQ(transport_signal_reset(waits.call_signal), TRANSPORT_ERROR_NO_ERROR);
    platmod_release_wait_objects(module);

    using point = tracker_pause::point_t;
    tracker_pause pause({point::call_awaits_tracker, point::reconnect_holds_tracker});
    platmod_error_t reconnected = PLATMOD_ERROR_INTERNAL;
    std::thread reconnect([&] { reconnected = platmod_reconnect(module); });
    EXPECT_EQ(pause.arrived_at(), point::call_awaits_tracker) << "the reconnect took the tracker without a call";
    transport_wait_object_t *call[] = {transport_signal_get_wait_object(waits.call_signal)};
    EXPECT_EQ(transport_wait(call, 1, 0, nullptr), TRANSPORT_ERROR_NO_ERROR) << "the call signal is up";
    platmod_transports_t beside{};
    EXPECT_EQ(platmod_get_wait_objects(module, &beside), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(beside.tracker_client, nullptr) << "the connection handed out beside a reconnect";
    EXPECT_EQ(beside.call_signal, waits.call_signal);
    EXPECT_EQ(beside.packet_signal, waits.packet_signal);
    platmod_release_wait_objects(module);
    pause.release();
    reconnect.join();
    EXPECT_EQ(reconnected, PLATMOD_ERROR_NO_ERROR);

    platmod_transports_t after{};
    ASSERT_EQ(platmod_get_wait_objects(module, &after), PLATMOD_ERROR_NO_ERROR);
    EXPECT_NE(after.tracker_client, nullptr) << "the owner holds the reconnected tracker";
    platmod_release_wait_objects(module);
}

} // namespace
