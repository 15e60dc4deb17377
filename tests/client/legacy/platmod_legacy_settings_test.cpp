// The older trackers' platform module: properties and commands that go to the tracker, against
// the simulated tracker.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/client/legacy/platmod_legacy_fixture.h"

namespace {

using namespace legacy_module_test;

// Each test brings up the simulated service, a simulated tracker and a started module through
// up(), then calls the module's property and command entry points and checks what the simulated
// tracker received or now holds.
class LegacyModuleSettings : public module_fixture {
protected:
    // The order matters: start() checks `service` to decide whether to wait for the tick to take
    // the service up, so the service must exist first. It returns false only when the service name
    // is taken. A failed start is only flagged, so the test still goes on.
    bool up(const std::function<void(sim_profile_t &)> &edit = {}) {
        if (!with_service()) return false;
        make_tracker(edit);
        EXPECT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
        return true;
    }
    // Reads the simulated tracker's current state, to see what a set call changed on the tracker
    // side. A failed read is flagged and yields a zeroed state.
    sim_state_t state() {
        sim_state_t s{};
        EXPECT_EQ(sim_tracker_get_state(sim, &s), SIM_ERROR_NONE);
        return s;
    }
};

// This is a macro because GTEST_SKIP returns from the test body itself. Inside the loop of the
// first test, a skip ends the whole test, not just one case.
#define UP(...) \
    if (!up(__VA_ARGS__)) GTEST_SKIP() << "another process has the lumora service's name"

// Trackers up to protocol 0x10005 speak of one output frequency, newer ones of frequency pairs.
TEST_F(LegacyModuleSettings, OutputFrequencyByProtocolVersion) {
    // Each case pairs a protocol version with the request numbers its tracker expects for get, set
    // and enumerate. The counts below show that the module picked the matching set.
    struct version_case {
        uint32_t version;
        uint32_t get_op, set_op, enumerate_op;
        float set; // a pair is chosen by the whole hertz of the value
    };
    // 0x10005 is the last single-frequency version. With 600.7 on the newer tracker, the fraction
    // is dropped when choosing a pair: whole hertz 600 matches the offered 600, so the tracker
    // ends at 600.
    const version_case cases[] = {{0x10005, 1610, 1620, 1630, 600.0f}, {0x10008, 1650, 1660, 1670, 600.7f}};
    // Each pass builds a whole service, tracker and module chain and takes it down at the end of
    // the body. That frees the service name for the next pass's UP.
    for (const version_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version);
        UP([&](sim_profile_t &p) { p.version_max = c.version; });
        std::vector<float> offered;
        const auto keep = [](float hz, void *user) { static_cast<std::vector<float> *>(user)->push_back(hz); };
        ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_enumerate(module, 0, keep, &offered),
                  PLATMOD_ERROR_NO_ERROR);
        // Both versions offer the same list. Only the request used to fetch it differs.
        EXPECT_EQ(offered, (std::vector<float>{60, 120, 250, 600, 1200}));
        EXPECT_EQ(sim_tracker_request_count(sim, c.enumerate_op), 1u);
        float hz = 0;
        ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_get(module, 0, &hz), PLATMOD_ERROR_NO_ERROR);
        // 120 is the simulated tracker's starting frequency. The refusal test checks again that it
        // is still 120.
        EXPECT_EQ(hz, 120.0f);
        EXPECT_EQ(sim_tracker_request_count(sim, c.get_op), 1u);
        ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_set(module, 0, c.set), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(state().output_frequency, 600u);
        EXPECT_EQ(sim_tracker_request_count(sim, c.set_op), 1u);
        // Stop the module first, then destroy the tracker's server and the tracker, then release
        // the service so its fixed name is free again.
        platmod_stop(module);
        drop_tracker();
        service.reset();
    }
}

// None of these values has an offered pair: 77 lies between offered rates, and the others are
// negative, not a number, or far out of range. Each is refused before anything reaches the
// tracker, so 1660, the newer protocol's set request above, is never counted.
TEST_F(LegacyModuleSettings, OutputFrequencyNoPairOffersIsRefused) {
    UP();
    for (float hz : {77.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 1e12f})
        EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_set(module, 0, hz), PLATMOD_ERROR_INVALID_PARAMETER)
            << hz;
    EXPECT_EQ(sim_tracker_request_count(sim, 1660), 0u) << "nothing was sent";
    EXPECT_EQ(state().output_frequency, 120u);
}

// Module values 0, 1 and 2 reach the tracker as 1, 2 and 3. An out-of-range 7 is still accepted:
// it is sent as 3 and read back as 2, so any value above 2 acts like 2.
TEST_F(LegacyModuleSettings, EnabledEyeTranslatesBothWays) {
    UP();
    struct eye_case {
        platmod_enabled_eye_t set;
        uint32_t tracker;
    };
    for (const eye_case c : {eye_case{0, 1}, eye_case{1, 2}, eye_case{2, 3}, eye_case{7, 3}}) {
        ASSERT_EQ(platmod_property_enabled_eye_set(module, 0, c.set), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(state().enabled_eye, c.tracker) << "set " << c.set;
        platmod_enabled_eye_t eye = 9;
        ASSERT_EQ(platmod_property_enabled_eye_get(module, 0, &eye), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(eye, c.set > 2 ? 2u : c.set);
    }
    // The last set in the loop was 7, so the tracker holds 3 and the subscription reports 2, in
    // the module's terms, during the subscribe call.
    std::vector<uint32_t> reported;
    const auto keep = [](uint32_t v, void *user) { static_cast<std::vector<uint32_t> *>(user)->push_back(v); };
    ASSERT_EQ(platmod_property_enabled_eye_subscribe(module, 0, keep, &reported), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(reported, std::vector<uint32_t>{2}) << "the tracker's value, at once";
    // A second subscribe is refused while one exists. The second unsubscribe then finds none.
    EXPECT_EQ(platmod_property_enabled_eye_subscribe(module, 0, keep, &reported), PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(platmod_property_enabled_eye_unsubscribe(module, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_property_enabled_eye_unsubscribe(module, 0), PLATMOD_ERROR_NOT_SUBSCRIBED);
}

// Clearing these two capability entries removes enabled eye from the announcement's readable list.
// Get and set then answer NOT_SUPPORTED without sending a request.
TEST_F(LegacyModuleSettings, EnabledEyeNeedsTheCapability) {
    UP([](sim_profile_t &p) {
        p.capabilities[0] = 0;
        p.capabilities[2] = 0;
    });
    // `record` is the copy that on_device kept during start; dereferencing it relies on start
    // having announced the device.
    EXPECT_FALSE(has(record->readable_properties, PLATMOD_PROPERTY_ENABLED_EYE));
    platmod_enabled_eye_t eye = 0;
    EXPECT_EQ(platmod_property_enabled_eye_get(module, 0, &eye), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_property_enabled_eye_set(module, 0, 1), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(sim_tracker_request_count(sim, 3160), 0u);
}

TEST_F(LegacyModuleSettings, ModuleStreamsStartTheirTrackerStreams) {
    UP([](sim_profile_t &p) {
        p.image_width = 16; // small images: only their streams' starts count here
        p.image_height = 8;
    });
    // Custom stream 0, the image collection and the diagnostics image each send one request when
    // subscribed and one when unsubscribed, giving three of each counted request.
    const auto custom = [](const platmod_stream_custom_t *, void *) {};
    EXPECT_EQ(platmod_stream_custom_subscribe(module, 0, 1, custom, nullptr), PLATMOD_ERROR_NOT_SUPPORTED)
        << "only custom stream 0 exists";
    ASSERT_EQ(platmod_stream_custom_subscribe(module, 0, 0, custom, nullptr), PLATMOD_ERROR_NO_ERROR);
    const auto collection = [](const platmod_stream_image_collection_t *, void *) {};
    ASSERT_EQ(platmod_stream_image_collection_subscribe(module, 0, collection, nullptr), PLATMOD_ERROR_NO_ERROR);
    const auto diagnostics = [](const platmod_stream_diagnostics_image_t *, void *) {};
    ASSERT_EQ(platmod_stream_diagnostics_image_subscribe(module, 0, diagnostics, nullptr), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(sim_tracker_request_count(sim, 1220), 3u);
    const auto wearable = [](const platmod_compound_stream_wearable_t *, void *) {};
    EXPECT_EQ(platmod_compound_stream_wearable_subscribe(module, 0, wearable, nullptr), PLATMOD_ERROR_NOT_SUPPORTED)
        << "a screen tracker has no wearable stream";
    EXPECT_EQ(platmod_stream_custom_unsubscribe(module, 0, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_stream_image_collection_unsubscribe(module, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_stream_diagnostics_image_unsubscribe(module, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(sim_tracker_request_count(sim, 1230), 3u);
    // These unsubscribes are refused as NOT_SUPPORTED even though nothing was subscribed. For this
    // tracker, support is checked before subscription state.
    for (auto *unsupported : {platmod_stream_low_freq_head_position_unsubscribe,
                              platmod_stream_multiple_faces_position_unsubscribe,
                              platmod_stream_secondary_camera_image_unsubscribe})
        EXPECT_EQ(unsupported(module, 0), PLATMOD_ERROR_NOT_SUPPORTED);
}

// The stamp lies between two reads of the simulated tracker's clock, so it comes from that clock
// during the call and not from the host.
TEST_F(LegacyModuleSettings, TimestampIsTheTrackersClock) {
    UP();
    const uint64_t before = sim_tracker_clock_us(sim);
    int64_t stamp = 0;
    ASSERT_EQ(platmod_command_timestamp_get(module, 0, &stamp), PLATMOD_ERROR_NO_ERROR);
    EXPECT_GE(uint64_t(stamp), before);
    EXPECT_LE(uint64_t(stamp), sim_tracker_clock_us(sim));
    EXPECT_EQ(platmod_command_custom_command(module, 0, 3, "x", 1, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_command_log_files_retrieve(module, 0, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
}

// What the tracker's reports say about it reaches the announcement and the cached properties.
TEST_F(LegacyModuleSettings, ReportsFillTheAnnouncementAndTheCachedState) {
    UP();
    const platmod_device_list_changed_data_t &d = *record;
    struct property_row {
        uint32_t id;
        bool readable, writable, notifying;
    };
    // Each row gives the expected membership in the announcement's readable, writable and
    // subscribable lists. Calibration state can be read and watched but not written, name and
    // remote wake cannot be watched, and lens configuration is in none of the lists.
    const property_row rows[] = {
        {PLATMOD_PROPERTY_DEVICE_PAUSED, true, true, true},   {PLATMOD_PROPERTY_DEVICE_NAME, true, true, false},
        {PLATMOD_PROPERTY_CALIBRATION_ACTIVE, true, false, true}, {PLATMOD_PROPERTY_CALIBRATION_ID, true, false, true},
        {PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE, true, true, false}, {PLATMOD_PROPERTY_POWER_SAVE_ACTIVE, true, true, true},
        {PLATMOD_PROPERTY_EXCLUSIVE_MODE, true, true, true},   {PLATMOD_PROPERTY_ENABLED_EYE, true, true, true},
        {PLATMOD_PROPERTY_LENS_CONFIGURATION, false, false, false},
    };
    for (const property_row &r : rows) {
        EXPECT_EQ(has(d.readable_properties, r.id), r.readable) << "property " << r.id;
        EXPECT_EQ(has(d.writable_properties, r.id), r.writable) << "property " << r.id;
        EXPECT_EQ(has(d.subscribable_properties, r.id), r.notifying) << "property " << r.id;
    }
    // Integration and platform strings are copied from the simulated profile; the lot id is left
    // as an empty string.
    EXPECT_STREQ(d.integration_type, profile.integration_type);
    EXPECT_STREQ(d.platform_type, profile.platform_type);
    EXPECT_STREQ(d.sub_platform_type, profile.sub_platform_type);
    EXPECT_STREQ(d.lot_id, "") << "left empty";
    // The mounting geometry is marked valid, and its angle and z offset after rotation equal the
    // profile's.
    ASSERT_EQ(d.geometry_mounting_valid, 1u);
    EXPECT_EQ(d.geometry_mounting.angle, profile.mounting_angle);
    EXPECT_EQ(d.geometry_mounting.offset_after_rotation[2], profile.mounting_offset_after.z);

    // The value starts at 7 so that a get which wrote nothing would show. A start from the module
    // counts as active without waiting for a tracker report, and a second start is refused while
    // it runs.
    platmod_bool_t value = 7;
    ASSERT_EQ(platmod_property_calibration_active_get(module, 0, &value), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(platmod_command_calibration_start(module, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_property_calibration_active_get(module, 0, &value), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(value, 1u) << "the module's own start counts at once";
    EXPECT_EQ(platmod_command_calibration_start(module, 0), PLATMOD_ERROR_CALIBRATION_IN_PROGRESS);
    ASSERT_EQ(platmod_command_calibration_stop(module, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_property_calibration_active_get(module, 0, &value), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(value, 0u);

    // By default gaze HID reads as disabled. With no warning reported, the warning getter answers
    // NOT_SUPPORTED rather than an empty text.
    qivra_gaze_hid_t hid = QIVRA_GAZE_HID_ENABLED;
    ASSERT_EQ(platmod_zvp_get_gaze_hid_enabled(module, &hid), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(hid, QIVRA_GAZE_HID_DISABLED);
    char text[PLATMOD_ZVP_STATE_TEXT_SIZE];
    EXPECT_EQ(platmod_zvp_get_state_warning(module, text), QIVRA_ERROR_NOT_SUPPORTED) << "no warning reported";
}

// The subscription gets the current value 0 at once. The set and the tracker's text notification
// are then waited on through the tick.
TEST_F(LegacyModuleSettings, NotificationsKeepTheCachedStateCurrent) {
    UP();
    std::vector<uint32_t> paused;
    const auto keep = [](uint32_t v, void *user) { static_cast<std::vector<uint32_t> *>(user)->push_back(v); };
    ASSERT_EQ(platmod_property_device_paused_subscribe(module, 0, keep, &paused), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(paused, std::vector<uint32_t>{0}) << "the tracker reported it running";
    ASSERT_EQ(platmod_property_device_paused_set(module, 0, 1), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(sim_tracker_notify_text(sim, 3200, "too warm"), SIM_ERROR_NONE);
    char fault[PLATMOD_ZVP_STATE_TEXT_SIZE] = {};
    // pump runs the module's tick until both the second paused callback and the fault text have
    // arrived, or until its default timeout of 30000 ms ends.
    ASSERT_TRUE(pump([&] { return paused.size() == 2 && platmod_zvp_get_state_fault(module, fault) == QIVRA_ERROR_NO_ERROR; }));
    EXPECT_EQ(paused[1], 1u);
    EXPECT_STREQ(fault, "too warm");
    platmod_bool_t value = 0;
    ASSERT_EQ(platmod_property_device_paused_get(module, 0, &value), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(value, 1u);
}

// The set of a 70-character name succeeds, but the name read back holds only its first 63
// characters.
TEST_F(LegacyModuleSettings, DeviceNamesAreCutTo63Characters) {
    UP();
    const std::string long_name(70, 'n');
    ASSERT_EQ(platmod_property_device_name_set(module, 0, long_name.c_str()), PLATMOD_ERROR_NO_ERROR);
    char device_name[PLATMOD_DEVICE_NAME_SIZE] = {};
    ASSERT_EQ(platmod_property_device_name_get(module, 0, device_name), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(device_name), long_name.substr(0, 63));
}

// With this serial, the module offers Default and LOWBLINK from its own list without asking the
// tracker. Switching between them sends no 2020 request either.
TEST_F(LegacyModuleSettings, IlluminationModesOfLowBlinkModels) {
    UP([](sim_profile_t &p) { std::strcpy(p.serial, "RW080-0001"); });
    std::vector<std::string> modes;
    const auto keep = [](const char *mode_name, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(mode_name); };
    ASSERT_EQ(platmod_zvp_enumerate_illumination_modes(module, keep, &modes), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(modes, (std::vector<std::string>{"Default", "LOWBLINK"}));
    EXPECT_EQ(sim_tracker_request_count(sim, 2030), 0u) << "the tracker is not asked";
    ASSERT_EQ(platmod_zvp_set_illumination_mode(module, "LOWBLINK"), QIVRA_ERROR_NO_ERROR);
    char mode[PLATMOD_ZVP_NAME_SIZE] = {};
    ASSERT_EQ(platmod_zvp_get_illumination_mode(module, mode), QIVRA_ERROR_NO_ERROR);
    EXPECT_STREQ(mode, "LOWBLINK");
    ASSERT_EQ(platmod_zvp_set_illumination_mode(module, "Default"), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_zvp_get_illumination_mode(module, mode), QIVRA_ERROR_NO_ERROR);
    EXPECT_STREQ(mode, "Default") << "anything but LOWBLINK turns low blink off";
    EXPECT_EQ(sim_tracker_request_count(sim, 2020), 0u);
}

// The default profile's serial gets Default, Bright and Dark instead. LOWBLINK is refused there,
// and a valid mode reads back as set.
TEST_F(LegacyModuleSettings, IlluminationModesOfOtherModels) {
    UP();
    std::vector<std::string> modes;
    const auto keep = [](const char *mode_name, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(mode_name); };
    ASSERT_EQ(platmod_zvp_enumerate_illumination_modes(module, keep, &modes), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(modes, (std::vector<std::string>{"Default", "Bright", "Dark"}));
    EXPECT_EQ(platmod_zvp_set_illumination_mode(module, "LOWBLINK"), QIVRA_ERROR_NOT_SUPPORTED);
    ASSERT_EQ(platmod_zvp_set_illumination_mode(module, "Dark"), QIVRA_ERROR_NO_ERROR);
    char mode[PLATMOD_ZVP_NAME_SIZE] = {};
    ASSERT_EQ(platmod_zvp_get_illumination_mode(module, mode), QIVRA_ERROR_NO_ERROR);
    EXPECT_STREQ(mode, "Dark");
}

// The profile edit turns on a capability entry, and calibration is started before any collection.
// Eye value 3 lies outside the known eyes and is refused with no log line and no request; BOTH is
// accepted and reported back.
TEST_F(LegacyModuleSettings, PerEyeCalibrationNeedsTheCapabilityAndAKnownEye) {
    UP([](sim_profile_t &p) { p.capabilities[3] = 1; });
    ASSERT_EQ(platmod_command_calibration_start(module, 0), PLATMOD_ERROR_NO_ERROR);
    qivra_enabled_eye_t collected = QIVRA_ENABLED_EYE_LEFT;
    const size_t lines = api_logs.size();
    EXPECT_EQ(platmod_zvp_calibration_collect_data_per_eye_2d(module, 0.5f, 0.5f, qivra_enabled_eye_t(3), &collected),
              QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(api_logs.size(), lines) << "an unknown eye is refused without a log line";
    EXPECT_EQ(sim_tracker_request_count(sim, 1032), 0u);
    ASSERT_EQ(platmod_zvp_calibration_collect_data_per_eye_2d(module, 0.5f, 0.5f, QIVRA_ENABLED_EYE_BOTH, &collected),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(collected, QIVRA_ENABLED_EYE_BOTH);
    qivra_supported_t supported = QIVRA_NOT_SUPPORTED;
    ASSERT_EQ(platmod_zvp_capability_supported_calibration_per_eye(module, &supported), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QIVRA_SUPPORTED);
}

// With the default profile, per-eye collection answers NOT_SUPPORTED, and the face type capability
// query succeeds but reports it unsupported.
TEST_F(LegacyModuleSettings, PerEyeCalibrationWithoutTheCapability) {
    UP();
    qivra_enabled_eye_t collected = QIVRA_ENABLED_EYE_LEFT;
    EXPECT_EQ(platmod_zvp_calibration_collect_data_per_eye_2d(module, 0.5f, 0.5f, QIVRA_ENABLED_EYE_LEFT, &collected),
              QIVRA_ERROR_NOT_SUPPORTED);
    qivra_supported_t supported = QIVRA_SUPPORTED;
    ASSERT_EQ(platmod_zvp_capability_supported_face_type(module, &supported), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QIVRA_NOT_SUPPORTED);
}

} // namespace
