// Device operations of the USB tracker against the simulated tracker: version gates, argument
// checks, refusals, and each family's requests, records and receiver calls.
#include "tests/runtime/tracker/tracker_fixture.h"

#include <algorithm>
#include <string>

#include "runtime/tracker/tracker_deliver.h"

namespace trackertest {
namespace {

using call_fn = std::function<tracker_error_t(tracker_t *)>;

// Every answer here comes (refusals and malformed answers included): no case waits a time-out out.
class TrackerOps : public TrackerTest {
protected:
    // Wide wait limits are set before start() or version() creates anything, so every tracker this
    // fixture builds inherits them; since each case gets an answer, the limits only bound how long
    // a broken case would hang.
    TrackerOps() { waits = roomy_timeouts(); }
    // Starts the simulated tracker, then creates the tracker against it at the highest version the
    // profile allows. A failed ASSERT returns from start() only, not from the calling test.
    void start() {
        start_sim();
        ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    }
    // A fresh simulated tracker and tracker that negotiate `v` (nothing happens when they do).
    void version(uint32_t v) {
        // current stays 0 when there is no tracker or the query fails, so such a tracker is always
        // rebuilt.
        unsigned current = 0;
        // Reuse happens only when the live tracker already negotiated v. In the gate loop,
        // get_capabilities ends at 0x10007 and get_capabilities_all starts at 0x10007, so that
        // step keeps the tracker, while a threshold-0x10003 case after a 0x10004 run tears down
        // and starts over.
        if (tracker && tracker_get_protocol_version(tracker, &current) == TRACKER_ERROR_NO_ERROR && current == v) return;
        // The tracker goes before the device and simulated core it talks to, and each pointer is
        // nulled so the checks here treat it as gone.
        if (tracker) tracker_destroy(tracker);
        tracker = nullptr;
        fake_usbman::flush();
        device.reset();
        if (core) sim_tracker_destroy(core);
        core = nullptr;
        // Caps the simulated tracker's highest version at v; negotiation must land on exactly v,
        // as the assertion below checks, so no case runs on the wrong side of its threshold.
        profile.version_max = v;
        start_sim();
        ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
        ASSERT_EQ(object()->protocol_version(), v);
    }
};

// A receiver that discards everything, so calls that need a non-null receiver get past their
// argument checks and reach the device.
void ignore_data(const void *, uint32_t, void *) {}

// Each gate means version above threshold. At exactly the threshold the call returns
// NOT_SUPPORTED, sends no request with its op and logs nothing; one step above, exactly one
// request with that op goes out. E.g. get_capabilities is refused at 0x10006 and asks at 0x10007.
TEST_F(TrackerOps, VersionGatesAtTheThresholdAndOneAbove) {
    start();
    // threshold is the highest refused version, op the request id counted, and call runs the
    // operation with arguments good enough to pass every other check.
    struct gate_case {
        const char *name;
        uint32_t threshold;
        uint32_t op;
        call_fn call;
    };
    // Static because the lambdas below capture nothing and can only name objects with static
    // storage; lens is shared by the get and set lens cases.
    static tracker_lens_configuration_t lens{};
    static uint8_t data[4] = {1, 2, 3, 4};
    // pause_device and resume_device share op 3100; counts are compared within one case, so that
    // sharing doesn't mix them up.
    const gate_case cases[] = {
        {"get_device_properties", 0x10003, 1330, [](tracker_t *t) { tracker_device_properties_t p{}; return tracker_get_properties(t, &p); }},
        {"get_device_status", 0x10003, 1490, [](tracker_t *t) { tracker_device_status_t s{}; return tracker_get_status(t, &s); }},
        {"get_capabilities", 0x10006, 1350, [](tracker_t *t) { tracker_capabilities_t c{}; return tracker_get_capabilities(t, &c); }},
        {"get_capabilities_all", 0x10007, 1350, [](tracker_t *t) { tracker_capabilities_t c{}; return tracker_get_capabilities_all(t, &c); }},
        {"display_area_writable", 0x10000, 1460, [](tracker_t *t) { unsigned w; return tracker_display_area_writable(t, &w); }},
        {"get_lens_configuration", 0x10003, 1480, [](tracker_t *t) { return tracker_get_lens_configuration(t, &lens); }},
        {"set_lens_configuration", 0x10003, 1470, [](tracker_t *t) { return tracker_set_lens_configuration(t, &lens); }},
        {"lens_configuration_writable", 0x10003, 1485, [](tracker_t *t) { unsigned w; return tracker_lens_configuration_writable(t, &w); }},
        {"calibration_add_point_3d", 0x10003, 1031, [](tracker_t *t) { return tracker_calibration_add_point_3d(t, 0, 0, 600); }},
        {"calibration_add_point_per_eye", 0x10007, 1032, [](tracker_t *t) { tracker_enabled_eye_t e; return tracker_calibration_add_point_per_eye(t, .5f, .5f, 1, &e); }},
        {"calibration_remove_point_3d", 0x10003, 1081, [](tracker_t *t) { return tracker_calibration_remove_point_3d(t, 0, 0, 600); }},
        {"calibration_remove_point_per_eye", 0x10007, 1080, [](tracker_t *t) { return tracker_calibration_remove_point_per_eye(t, .5f, .5f, 2); }},
        {"calibration_compute_and_apply_per_eye", 0x10007, 1071, [](tracker_t *t) { tracker_enabled_eye_t e; return tracker_calibration_compute_and_apply_per_eye(t, &e); }},
        {"get_geometry_mounting", 0x10001, 2110, [](tracker_t *t) { tracker_geometry_mounting_t m; return tracker_get_geometry_mounting(t, &m); }},
        {"hardware_configuration_get", 0x10007, 2120, [](tracker_t *t) { static tracker_hardware_configuration_t h; return tracker_hardware_configuration_get(t, &h); }},
        {"send_custom_command", 0x10001, 5000, [](tracker_t *t) { return tracker_send_custom_command(t, data, 4, ignore_data, nullptr); }},
        {"power_save_activate", 0x10002, 3000, tracker_power_save_activate},
        {"power_save_deactivate", 0x10002, 3010, tracker_power_save_deactivate},
        {"remote_wake_activate", 0x10002, 3040, tracker_remote_wake_activate},
        {"remote_wake_deactivate", 0x10002, 3050, tracker_remote_wake_deactivate},
        {"pause_device", 0x10003, 3100, tracker_pause_device},
        {"resume_device", 0x10003, 3100, tracker_resume_device},
        {"persistent_file_read", 0x10003, 3080, [](tracker_t *t) { return tracker_persistent_file_read(t, "f", ignore_data, nullptr); }},
        {"persistent_file_write", 0x10003, 3070, [](tracker_t *t) { return tracker_persistent_file_write(t, "f", data, 4); }},
        {"persistent_file_erase", 0x10003, 3090, [](tracker_t *t) { return tracker_persistent_file_erase(t, "f"); }},
        {"persistent_file_enumerate", 0x10003, 3060, [](tracker_t *t) { return tracker_persistent_file_enumerate(t, nullptr, nullptr); }},
        {"get_enabled_eye", 0x10006, 3170, [](tracker_t *t) { tracker_enabled_eye_t e; return tracker_get_enabled_eye(t, &e); }},
        {"set_enabled_eye", 0x10006, 3160, [](tracker_t *t) { return tracker_set_enabled_eye(t, 1); }},
    };
    for (const gate_case &c : cases) {
        version(c.threshold);
        // Counts are taken as differences, so requests sent while creating the tracker or by
        // earlier cases don't matter.
        const uint64_t before = requests(c.op);
        // Cleared per case so the size check below sees only this call's log lines.
        logs.clear();
        EXPECT_EQ(c.call(tracker), TRACKER_ERROR_NOT_SUPPORTED) << c.name;
        EXPECT_EQ(requests(c.op), before) << c.name;
        // A version refusal writes nothing to the log, unlike most of the argument errors in the
        // next test.
        EXPECT_EQ(logs.size(), 0u) << c.name;
        version(c.threshold + 1);
        const uint64_t above = requests(c.op);
        // The result is ignored: above the gate only the sent request matters, whatever the
        // answer.
        c.call(tracker);
        // Exactly one more: the call neither skips the request nor repeats it.
        EXPECT_EQ(requests(c.op), above + 1) << c.name;
    }
}

// Null or empty arguments must be rejected before any write reaches the device; the result and
// whether one line is logged show which check fires first. get_device_properties at 0x10000
// returns NOT_SUPPORTED unlogged, so its version gate comes first, while get_capabilities at
// 0x10000 gives INVALID_PARAMETER and persistent_file_read at 0x10000 gives a logged INTERNAL, so
// their argument checks come first.
TEST_F(TrackerOps, NullArgumentsAreCheckedInTheirPlace) {
    start();
    struct null_case {
        const char *name;
        uint32_t version;
        tracker_error_t result;
        // logged means exactly one log line; otherwise none.
        bool logged;
        call_fn call;
    };
    // A non-null buffer for cases where the other argument is the one under test, such as a null
    // key or a size of 0.
    static unsigned char record[512];
    const null_case cases[] = {
        {"get_device_info", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_get_device_info(t, nullptr); }},
        {"get_device_properties below", 0x10000, TRACKER_ERROR_NOT_SUPPORTED, false, [](tracker_t *t) { return tracker_get_properties(t, nullptr); }},
        {"get_device_properties", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_get_properties(t, nullptr); }},
        {"get_device_status", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_get_status(t, nullptr); }},
        {"get_capabilities below", 0x10000, TRACKER_ERROR_INVALID_PARAMETER, false, [](tracker_t *t) { return tracker_get_capabilities(t, nullptr); }},
        {"get_capabilities_all below", 0x10000, TRACKER_ERROR_INVALID_PARAMETER, false, [](tracker_t *t) { return tracker_get_capabilities_all(t, nullptr); }},
        {"enumerate_stream_types", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_enumerate_stream_types(t, nullptr, nullptr); }},
        {"enumerate_stream_type_columns", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_enumerate_stream_type_columns(t, TRACKER_STREAM_GAZE_DATA, nullptr, nullptr); }},
        {"get_track_box", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_get_track_box(t, nullptr); }},
        {"get_display_area", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_get_display_area(t, nullptr); }},
        {"set_display_area", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_set_display_area(t, nullptr); }},
        {"display_area_writable", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_display_area_writable(t, nullptr); }},
        {"get_lens_configuration below", 0x10003, TRACKER_ERROR_NOT_SUPPORTED, false, [](tracker_t *t) { return tracker_get_lens_configuration(t, nullptr); }},
        {"calibration_add_point_per_eye", 0x10008, TRACKER_ERROR_INVALID_PARAMETER, true, [](tracker_t *t) { return tracker_calibration_add_point_per_eye(t, 0, 0, 1, nullptr); }},
        {"calibration_apply", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_calibration_apply(t, nullptr, 10); }},
        {"calibration_retrieve", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_calibration_retrieve(t, nullptr, nullptr); }},
        {"enumerate_output_frequencies", 0x10008, TRACKER_ERROR_INVALID_PARAMETER, true, [](tracker_t *t) { return tracker_enumerate_output_frequencies(t, nullptr, nullptr); }},
        {"get_output_frequency", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_get_output_frequency(t, nullptr); }},
        {"enumerate_frequencies", 0x10008, TRACKER_ERROR_INVALID_PARAMETER, true, [](tracker_t *t) { return tracker_enumerate_frequencies(t, nullptr, nullptr); }},
        {"get_frequencies_count", 0x10008, TRACKER_ERROR_INVALID_PARAMETER, true, [](tracker_t *t) { return tracker_get_frequencies_count(t, nullptr); }},
        {"get_frequencies", 0x10008, TRACKER_ERROR_INVALID_PARAMETER, true, [](tracker_t *t) { unsigned a; return tracker_get_frequencies(t, &a, nullptr); }},
        {"get_device_name", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_get_device_name(t, nullptr); }},
        {"set_device_name", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_set_device_name(t, nullptr); }},
        {"get_lowblinkmode", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_get_lowblinkmode(t, nullptr); }},
        {"get_illumination_mode", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_get_illumination_mode(t, nullptr); }},
        {"set_illumination_mode", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_set_illumination_mode(t, nullptr); }},
        {"enumerate_illumination_modes", 0x10008, TRACKER_ERROR_INVALID_PARAMETER, true, [](tracker_t *t) { return tracker_enumerate_illumination_modes(t, nullptr, nullptr); }},
        {"get_geometry_mounting below", 0x10001, TRACKER_ERROR_NOT_SUPPORTED, false, [](tracker_t *t) { return tracker_get_geometry_mounting(t, nullptr); }},
        {"hardware_configuration_get", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_hardware_configuration_get(t, nullptr); }},
        {"enumerate_extensions", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_enumerate_extensions(t, nullptr, nullptr); }},
        {"enumerate_enabled_extensions", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_enumerate_enabled_extensions(t, nullptr, nullptr); }},
        {"send_custom_command below", 0x10001, TRACKER_ERROR_NOT_SUPPORTED, false, [](tracker_t *t) { return tracker_send_custom_command(t, nullptr, 0, nullptr, nullptr); }},
        {"send_custom_command", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_send_custom_command(t, nullptr, 0, ignore_data, nullptr); }},
        {"diagnostics_get_data", 0x10008, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_diagnostics_get_data(t, 0, nullptr, nullptr); }},
        {"persistent_file_read below", 0x10000, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_persistent_file_read(t, nullptr, ignore_data, nullptr); }},
        {"persistent_file_write size 0 below", 0x10000, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_persistent_file_write(t, "f", record, 0); }},
        {"persistent_file_erase below", 0x10000, TRACKER_ERROR_INTERNAL, true, [](tracker_t *t) { return tracker_persistent_file_erase(t, nullptr); }},
        {"get_configuration_key record", 0x10008, TRACKER_ERROR_INVALID_PARAMETER, true, [](tracker_t *t) { return tracker_get_configuration_key(t, nullptr, "k"); }},
        {"get_configuration_key key", 0x10008, TRACKER_ERROR_INVALID_PARAMETER, true, [](tracker_t *t) { return tracker_get_configuration_key(t, record, nullptr); }},
        {"get_enabled_eye below", 0x10000, TRACKER_ERROR_INVALID_PARAMETER, true, [](tracker_t *t) { return tracker_get_enabled_eye(t, nullptr); }},
        {"calibration_compute_and_apply_per_eye", 0x10008, TRACKER_ERROR_INVALID_PARAMETER, true, [](tracker_t *t) { return tracker_calibration_compute_and_apply_per_eye(t, nullptr); }},
    };
    for (const null_case &c : cases) {
        // Cases at the same version share one tracker, so the write count is taken again for each
        // case.
        version(c.version);
        const size_t writes = device->write_count();
        logs.clear();
        EXPECT_EQ(c.call(tracker), c.result) << c.name;
        EXPECT_EQ(logs.size(), c.logged ? 1u : 0u) << c.name;
        // No bytes reach the device for any rejected argument, at any version.
        EXPECT_EQ(device->write_count(), writes) << c.name;
    }
}

// Each case makes the simulated tracker refuse one op with a given status, then checks the result.
// The mapping depends on the op: invalid_parameter becomes INVALID_PARAMETER for set_device_name,
// calibration_start, hardware_configuration_get and get_configuration_key, but OPERATION_FAILED
// for get_device_name, get_track_box and get_device_status; unsupported and unknown_id both become
// NOT_SUPPORTED here.
TEST_F(TrackerOps, RefusalsOfQueriesAndCommands) {
    start();
    constexpr uint64_t invalid_parameter = 0x20000509, unsupported = 0x20000501, unknown_id = 0x20000504;
    struct refusal_case {
        const char *name;
        uint32_t op;
        uint64_t status;
        tracker_error_t result;
        call_fn call;
    };
    // A record for get_configuration_key, static so the captureless lambda can name it.
    static unsigned char record[512];
    const refusal_case cases[] = {
        {"set_device_name", 1710, invalid_parameter, TRACKER_ERROR_INVALID_PARAMETER, [](tracker_t *t) { return tracker_set_device_name(t, "n"); }},
        {"calibration_start", 1010, invalid_parameter, TRACKER_ERROR_INVALID_PARAMETER, tracker_calibration_start},
        {"get_device_name", 1700, invalid_parameter, TRACKER_ERROR_OPERATION_FAILED, [](tracker_t *t) { char n[64]; return tracker_get_device_name(t, &n); }},
        {"get_track_box", 1400, invalid_parameter, TRACKER_ERROR_OPERATION_FAILED, [](tracker_t *t) { tracker_track_box_t b; return tracker_get_track_box(t, &b); }},
        {"hardware_configuration_get", 2120, invalid_parameter, TRACKER_ERROR_INVALID_PARAMETER, [](tracker_t *t) { static tracker_hardware_configuration_t h; return tracker_hardware_configuration_get(t, &h); }},
        {"get_configuration_key", 1310, invalid_parameter, TRACKER_ERROR_INVALID_PARAMETER, [](tracker_t *t) { return tracker_get_configuration_key(t, record, "device.serial"); }},
        {"get_device_status", 1490, invalid_parameter, TRACKER_ERROR_OPERATION_FAILED, [](tracker_t *t) { tracker_device_status_t s{}; return tracker_get_status(t, &s); }},
        {"get_device_status unsupported", 1490, unsupported, TRACKER_ERROR_NOT_SUPPORTED, [](tracker_t *t) { tracker_device_status_t s{}; return tracker_get_status(t, &s); }},
        {"power_save_activate", 3000, unknown_id, TRACKER_ERROR_NOT_SUPPORTED, tracker_power_save_activate},
        {"get_lowblinkmode", 1800, unknown_id, TRACKER_ERROR_NOT_SUPPORTED, [](tracker_t *t) { unsigned m; return tracker_get_lowblinkmode(t, &m); }},
    };
    for (const refusal_case &c : cases) {
        // The fault is added just before its call; get_device_status appears twice with different
        // statuses, each with its own fault.
        add_fault(SIM_FAULT_REFUSE, c.op, c.status);
        EXPECT_EQ(c.call(tracker), c.result) << c.name;
    }
    // The low-blink read stops at the refused extension.
    EXPECT_EQ(requests(1920), 0u);
    // Logging differs by refusal: get_lowblinkmode logs at least once and power_save_activate
    // exactly once, while set_device_name, refused and mapped to INVALID_PARAMETER, logs nothing.
    EXPECT_GE(logs.count("in function \"get_lowblinkmode\""), 1u);
    EXPECT_EQ(logs.count("in function \"power_save_activate\""), 1u);
    EXPECT_EQ(logs.count("in function \"set_device_name\""), 0u);
}

// A 3000-character name does not fit the request buffer, so both calls fail with INTERNAL before
// any write. Unlike the large calibration block further down, text arguments don't grow the send
// buffer. Only set_device_name's log line is counted.
TEST_F(TrackerOps, RequestTooBigForTheBufferFailsAtOnce) {
    start();
    std::string name(3000, 'n');
    const size_t writes = device->write_count();
    EXPECT_EQ(tracker_set_device_name(tracker, name.c_str()), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(tracker_persistent_file_erase(tracker, name.c_str()), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(device->write_count(), writes);
    EXPECT_EQ(logs.count("in function \"set_device_name\""), 1u);
}

// ---- Families against the simulated tracker ----

TEST_F(TrackerOps, InformationPropertiesStatusCapabilities) {
    // Capabilities 4 and 5 are set to differ, so a swap between them would show in the flag loop;
    // the key/value cases below show those two crossing between wire keys and flags.
    profile.capabilities[4] = 1;
    profile.capabilities[5] = 0;
    start();
    tracker_device_info_t info{};
    // Each info string comes back equal to the profile's, so none of them is cut at these lengths.
    ASSERT_EQ(tracker_get_device_info(tracker, &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.serial_number, profile.serial);
    EXPECT_STREQ(info.model, profile.model);
    EXPECT_STREQ(info.generation, profile.generation);
    EXPECT_STREQ(info.firmware_version, profile.firmware);
    tracker_device_properties_t p{};
    ASSERT_EQ(tracker_get_properties(tracker, &p), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(p.integration_type_present, 1u);
    EXPECT_STREQ(p.integration_type, profile.integration_type);
    EXPECT_EQ(p.power_save_supported_present, 1u);
    EXPECT_EQ(p.power_save_supported, profile.power_save_supported);
    EXPECT_EQ(p.property_5_present, 1u);
    tracker_device_status_t s{};
    ASSERT_EQ(tracker_get_status(tracker, &s), TRACKER_ERROR_NO_ERROR);
    // The simulated tracker reports a calibration id and paused state but no fault text.
    EXPECT_EQ(s.calibration_id.valid, 1u);
    EXPECT_EQ(s.device_paused.valid, 1u);
    EXPECT_EQ(s.fault_text_valid, 0u);
    tracker_capabilities_t c{};
    // requests(1351) counts the second capability request, which is made only when capability 9
    // reads true.
    const uint64_t all_before = requests(1351);
    ASSERT_EQ(tracker_get_capabilities_all(tracker, &c), TRACKER_ERROR_NO_ERROR);
    // All 12 flags must match the profile: 1 where it is set, 0 otherwise.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(c.flags[i], profile.capabilities[i] ? 1u : 0u) << i;
    EXPECT_EQ(requests(1351), all_before + (profile.capabilities[9] ? 1 : 0));
}

// With capability 9 off, capabilities_all sends no second request, and flag 10 reads 0 though the
// profile turns it on, so flag 10 comes only from that second request.
TEST_F(TrackerOps, CapabilitiesWithoutExtendedFlagsAskOnce) {
    profile.capabilities[9] = 0;
    profile.capabilities[10] = 1;
    start();
    tracker_capabilities_t c{};
    ASSERT_EQ(tracker_get_capabilities_all(tracker, &c), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(requests(1351), 0u);
    EXPECT_EQ(c.flags[10], 0u);
}

// start() still asserts that create() succeeds on a tracker without status support, so connecting
// doesn't depend on status; only the status call reports NOT_SUPPORTED.
TEST_F(TrackerOps, StatusNotSupportedIsMappedSoConnectionsGoOn) {
    profile.status_supported = 0;
    start();
    tracker_device_status_t s{};
    EXPECT_EQ(tracker_get_status(tracker, &s), TRACKER_ERROR_NOT_SUPPORTED);
}

// Key/value answers made by hand.
class TrackerKeyValues : public TrackerTest {
protected:
    // Answers are scripted by each test instead of coming from the simulated tracker; the tracker
    // is created before any test installs its handler.
    void SetUp() override {
        TrackerTest::SetUp();
        start_scripted();
        ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    }
    // The next answer to `op` carries `pairs` (as a list when `listed`).
    void answer(uint32_t op, std::vector<std::pair<uint32_t, std::string>> pairs, bool listed) {
        // The handler copies op, pairs and listed, so it outlives this call; it answers only
        // requests with id op and returns false for every other id.
        scripted->set_handler([=](scripted_device &d, const sim::header &h, std::span<const uint8_t>) {
            if (h.id != op) return false;
            sim::writer w;
            // Listed answers carry a count header before the pairs (capabilities use it); unlisted
            // ones are a bare run of pairs (properties, status).
            if (listed) w.list(uint32_t(pairs.size()), 0);
            for (auto &[k, v] : pairs) w.keyvaluepair(k, v);
            // Status 0, a successful answer, so only the payload's content decides the result.
            d.reply(h.transaction, h.id, 0, w);
            return true;
        });
    }
};

TEST_F(TrackerKeyValues, Properties) {
    tracker_device_properties_t p{};
    // Key 0 fills integration_type, key 1 sets power_save_supported from the text true, key 12 is
    // ignored, and key 10's 200 characters land in calibration_version, cut short.
    answer(1330, {{0, "HMD"}, {1, "true"}, {12, "whatever"}, {10, std::string(200, 'v')}}, false);
    ASSERT_EQ(tracker_get_properties(tracker, &p), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(p.integration_type, "HMD");
    EXPECT_EQ(p.power_save_supported, 1u);
    EXPECT_EQ(p.power_save_supported_present, 1u);
    // The parser keeps 119 characters of a value, below the record's 144.
    EXPECT_EQ(std::strlen(p.calibration_version), 119u);
    // None of the keys sent map to these seven, so each of their presence flags stays 0.
    EXPECT_EQ(p.platform_type_present + p.sub_platform_type_present + p.property_5_present +
                  p.remote_wake_supported_present + p.lot_id_present + p.integration_id_present + p.calibration_date_present,
              0u);
    // A boolean that is neither text stops the list; the items before it stay applied.
    answer(1330, {{3, "screen"}, {5, "TRUE"}, {4, "never"}}, false);
    // The record is reused, yet integration_type_present reads 0, so each call clears the presence
    // flags before parsing.
    EXPECT_EQ(tracker_get_properties(tracker, &p), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(p.platform_type_present, 1u);
    EXPECT_EQ(p.sub_platform_type_present, 0u);
    EXPECT_EQ(p.integration_type_present, 0u);
    // An empty answer succeeds and leaves every presence flag cleared.
    answer(1330, {}, false);
    EXPECT_EQ(tracker_get_properties(tracker, &p), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(p.platform_type_present, 0u);
}

TEST_F(TrackerKeyValues, Status) {
    // Numbers are read with their base prefix: 0x1F gives 31 and 017 gives 15. A calibration id of
    // true reads as a valid 0. Key 2 true sets exclusive_mode. Key 4 false fails with INTERNAL,
    // while key 4 sometimes, key 6 and key 9 succeed with nothing valid. Key 3 paused after key 2
    // fails with exclusive_mode already set.
    struct status_case {
        std::vector<std::pair<uint32_t, std::string>> pairs;
        tracker_error_t result;
        tracker_status_value_t calibration_id, exclusive;
    } cases[] = {
        {{{7, "0x1F"}}, TRACKER_ERROR_NO_ERROR, {31, 1}, {0, 0}},
        {{{7, "true"}}, TRACKER_ERROR_NO_ERROR, {0, 1}, {0, 0}},
        {{{7, "017"}, {2, "true"}}, TRACKER_ERROR_NO_ERROR, {15, 1}, {1, 1}},
        {{{4, "false"}}, TRACKER_ERROR_INTERNAL, {0, 0}, {0, 0}},
        {{{4, "sometimes"}, {6, "warn"}, {9, "x"}}, TRACKER_ERROR_NO_ERROR, {0, 0}, {0, 0}},
        {{{2, "true"}, {3, "paused"}}, TRACKER_ERROR_INTERNAL, {0, 0}, {1, 1}},
    };
    for (auto &c : cases) {
        // A fresh record per case, so fields no answer sets read 0.
        tracker_device_status_t s{};
        answer(1490, c.pairs, false);
        EXPECT_EQ(tracker_get_status(tracker, &s), c.result);
        EXPECT_EQ(s.calibration_id.value, c.calibration_id.value);
        EXPECT_EQ(s.calibration_id.valid, c.calibration_id.valid);
        EXPECT_EQ(s.exclusive_mode.value, c.exclusive.value);
        EXPECT_EQ(s.exclusive_mode.valid, c.exclusive.valid);
        // Fault and warning texts never turn valid, even with key 6 sent.
        EXPECT_EQ(s.fault_text_valid + s.warning_text_valid, 0u);
    }
}

// Capability keys cross over: key 4 true lands in flag 5 and key 5 false in flag 4. TRUE for key 1
// and true for key 11 leave their flags at 0, yet the call succeeds, unlike a bad boolean in
// properties, which gives INTERNAL.
TEST_F(TrackerKeyValues, CapabilitiesLandCrosswise) {
    tracker_capabilities_t c{};
    answer(1350, {{4, "true"}, {5, "false"}, {1, "TRUE"}, {11, "true"}}, true);
    ASSERT_EQ(tracker_get_capabilities(tracker, &c), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(c.flags[5], 1u);
    EXPECT_EQ(c.flags[4], 0u);
    EXPECT_EQ(c.flags[1], 0u);
    EXPECT_EQ(c.flags[11], 0u);
}

TEST_F(TrackerKeyValues, HardwareConfigurationBounds) {
    // Scripts a hardware answer: a list of camera records, a list of points, then one trailing
    // s32. Every camera record has the same layout, with a set to cam + 10.
    auto hardware = [&](uint32_t cameras, uint32_t points) {
        scripted->set_handler([=](scripted_device &d, const sim::header &h, std::span<const uint8_t>) {
            if (h.id != 2120) return false;
            sim::writer w;
            w.list(cameras, 0);
            for (uint32_t cam = 0; cam < cameras; ++cam) {
                // Each camera record opens with a camera_mapping prolog, then its fields in wire
                // order.
                w.prolog(sim::node::camera_mapping, 26);
                w.s32(int32_t(cam + 10));
                w.fixed16(1.5f);
                w.fixed16(0.5f);
                w.point3d(1, 2, 3);
                for (int i = 0; i < 15; ++i) w.fixed22(i);
                w.s32(640);
                w.s32(480);
                w.s32(7);
                // 70 values are sent; value_count reads 64 below.
                std::vector<double> values(70, 0.25);
                w.fixed22_vec(values);
                w.point3d(0, 0, 1);
                w.point3d(0, 1, 0);
                w.fixed22(4.5);
            }
            w.list(points, 0);
            for (uint32_t i = 0; i < points; ++i) w.point3d(i, 0, 0);
            w.s32(-3);
            d.reply(h.transaction, h.id, 0, w);
            return true;
        });
    };
    static tracker_hardware_configuration_t h;
    // Two cameras and five points are accepted. cameras[1].a is 1 + 10, f is the first s32 after
    // the 15 fixed22 values, k the last fixed22, points[4].x is 4, and last_value is the trailing
    // -3.
    hardware(2, 5);
    ASSERT_EQ(tracker_hardware_configuration_get(tracker, &h), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(h.camera_count, 2u);
    EXPECT_EQ(h.cameras[1].a, 11);
    EXPECT_EQ(h.cameras[0].value_count, 64);
    EXPECT_EQ(h.cameras[0].f, 640);
    EXPECT_DOUBLE_EQ(h.cameras[0].k, 4.5);
    EXPECT_EQ(h.point_count, 5u);
    EXPECT_DOUBLE_EQ(h.points[4].x, 4.0);
    EXPECT_EQ(h.last_value, -3);
    // Three cameras are refused with INTERNAL, and camera_count stays 0 in the cleared record.
    hardware(3, 0);
    h = {};
    EXPECT_EQ(tracker_hardware_configuration_get(tracker, &h), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(h.camera_count, 0u);
    // One camera with 41 points is refused: the camera stays counted and no points are kept.
    hardware(1, 41);
    EXPECT_EQ(tracker_hardware_configuration_get(tracker, &h), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(h.camera_count, 1u);
    EXPECT_EQ(h.point_count, 0u);
    // Empty lists on both sides are an accepted configuration.
    hardware(0, 0);
    EXPECT_EQ(tracker_hardware_configuration_get(tracker, &h), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(h.camera_count + h.point_count, 0u);
}

TEST_F(TrackerOps, Geometry) {
    start();
    tracker_track_box_t box{};
    ASSERT_EQ(tracker_get_track_box(tracker, &box), TRACKER_ERROR_NO_ERROR);
    // Geometry reads compare with the profile within 1e-3, which allows for rounding in transit.
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(box.corner[i].x, profile.track_box[i].x, 1e-3) << i;
    tracker_display_area_t area{};
    ASSERT_EQ(tracker_get_display_area(tracker, &area), TRACKER_ERROR_NO_ERROR);
    EXPECT_NEAR(area.corner[2].z, profile.display_area[2].z, 1e-3);
    area.corner[0].x += 10;
    // Moving one corner by 10 and reading it back checks that the set reaches the simulated
    // tracker and the next get reflects it.
    ASSERT_EQ(tracker_set_display_area(tracker, &area), TRACKER_ERROR_NO_ERROR);
    tracker_display_area_t again{};
    ASSERT_EQ(tracker_get_display_area(tracker, &again), TRACKER_ERROR_NO_ERROR);
    EXPECT_NEAR(again.corner[0].x, area.corner[0].x, 1e-3);
    unsigned writable = 99;
    ASSERT_EQ(tracker_display_area_writable(tracker, &writable), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(writable, profile.display_area_writable);
    tracker_geometry_mounting_t m{};
    ASSERT_EQ(tracker_get_geometry_mounting(tracker, &m), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(m.first_value, profile.mounting_first);
    EXPECT_NEAR(m.angle, profile.mounting_angle, 1e-3);
    EXPECT_NEAR(m.offset_after_rotation.y, profile.mounting_offset_after.y, 1e-3);
    // A track box answer with seven corners leaves the record untouched.
    add_fault(SIM_FAULT_MALFORMED, 1400, SIM_MALFORMED_SHORT_FIELD);
    tracker_track_box_t kept = box;
    EXPECT_NE(tracker_get_track_box(tracker, &box), TRACKER_ERROR_NO_ERROR);
    // Byte comparison, so any partial write of the short answer into the record would show.
    EXPECT_EQ(std::memcmp(&kept, &box, sizeof box), 0);
}

TEST_F(TrackerOps, LensConfigurationOnAHeadMountedTracker) {
    // The head-mounted default profile supplies the lens points and writable flag compared below;
    // it must be set before start() so the simulated tracker is built from it.
    sim_profile_default(&profile, SIM_FORM_HEAD_MOUNTED);
    start();
    tracker_lens_configuration_t lens{};
    ASSERT_EQ(tracker_get_lens_configuration(tracker, &lens), TRACKER_ERROR_NO_ERROR);
    EXPECT_NEAR(lens.point[1].x, profile.lens[1].x, 1e-3);
    // The changed point is sent; only the set's result is checked, not a read-back.
    lens.point[0].x = 31.5f;
    EXPECT_EQ(tracker_set_lens_configuration(tracker, &lens), TRACKER_ERROR_NO_ERROR);
    unsigned writable = 9;
    ASSERT_EQ(tracker_lens_configuration_writable(tracker, &writable), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(writable, profile.lens_writable);
}

TEST_F(TrackerOps, CalibrationProcedureAndBlock) {
    start();
    ASSERT_EQ(tracker_calibration_start(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_clear(tracker), TRACKER_ERROR_NO_ERROR);
    const float points[][2] = {{.1f, .1f}, {.9f, .1f}, {.5f, .5f}, {.1f, .9f}, {.9f, .9f}};
    for (auto &p : points) ASSERT_EQ(tracker_calibration_add_point(tracker, p[0], p[1]), TRACKER_ERROR_NO_ERROR);
    tracker_enabled_eye_t eye = 0;
    // Eye 7 is accepted; the eye written back is only checked to lie between 1 and 3.
    ASSERT_EQ(tracker_calibration_add_point_per_eye(tracker, .3f, .3f, 7, &eye), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(eye >= 1 && eye <= 3);
    EXPECT_EQ(tracker_calibration_remove_point(tracker, .3f, .3f), TRACKER_ERROR_NO_ERROR);
    // Computing leaves the simulated core with a non-zero calibration id, read straight from its
    // state.
    ASSERT_EQ(tracker_calibration_compute_and_apply(tracker), TRACKER_ERROR_NO_ERROR);
    sim_state_t state{};
    sim_tracker_get_state(core, &state);
    EXPECT_NE(state.calibration_id, 0u);
    std::vector<uint8_t> block;
    // Copies the bytes into the vector passed as user, replacing what it held.
    auto keep = [](const void *data, uint32_t size, void *user) {
        auto *out = static_cast<std::vector<uint8_t> *>(user);
        out->assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    };
    ASSERT_EQ(tracker_calibration_retrieve(tracker, keep, &block), TRACKER_ERROR_NO_ERROR);
    ASSERT_FALSE(block.empty());
    // Calibration mode is stopped, then the retrieved block is applied; the id stays the same, so
    // the block round-trips intact.
    ASSERT_EQ(tracker_calibration_stop(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_apply(tracker, block.data(), uint32_t(block.size())), TRACKER_ERROR_NO_ERROR);
    sim_state_t after{};
    sim_tracker_get_state(core, &after);
    EXPECT_EQ(after.calibration_id, state.calibration_id);
    // A block larger than the inline buffer grows the send buffer first.
    std::vector<uint8_t> big(100000, 0x5a);
    // The result is not checked, only the capacity: at least the block's 100000 bytes plus 1024
    // more.
    tracker_calibration_apply(tracker, big.data(), uint32_t(big.size()));
    EXPECT_GE(object()->send_buffer_capacity(), 101024u);
    // The calibration notifications reach the owner.
    ASSERT_TRUE(wait_for([&] {
        // notifications is shared with the code that records them, so it is read under record_lock
        // while wait_for polls for a calibration-started entry.
        std::lock_guard<std::mutex> hold(record_lock);
        for (auto &n : notifications)
            if (n.type == TRACKER_NOTIFICATION_CALIBRATION_STARTED) return true;
        return false;
    }));
}

// Each stream type 1 to 13 must be listed exactly when the profile offers it; profile numbering
// goes through tracker_stream_id_from_xds before being compared with the ids the tracker reports.
TEST_F(TrackerOps, StreamTypesColumnsAndExtensions) {
    start();
    std::vector<tracker_stream_type_t> types;
    ASSERT_EQ(tracker_enumerate_stream_types(
                  tracker, [](const tracker_stream_type_t *t, void *u) { static_cast<std::vector<tracker_stream_type_t> *>(u)->push_back(*t); },
                  &types),
              TRACKER_ERROR_NO_ERROR);
    std::vector<uint32_t> ids;
    for (auto &t : types) ids.push_back(t.id);
    for (uint32_t type = 1; type <= 13; ++type) {
        const bool offered = profile.stream_types & SIM_STREAM_BIT(type);
        const bool listed = std::find(ids.begin(), ids.end(), tracker_stream_id_from_xds(type)) != ids.end();
        EXPECT_EQ(listed, offered) << type;
    }
    std::vector<uint32_t> columns;
    ASSERT_EQ(tracker_enumerate_stream_type_columns(
                  tracker, TRACKER_STREAM_PRESENCE,
                  [](const tracker_stream_type_column_t *c, void *u) { static_cast<std::vector<uint32_t> *>(u)->push_back(c->column_id); },
                  &columns),
              TRACKER_ERROR_NO_ERROR);
    // Only that presence has at least one column is checked.
    EXPECT_FALSE(columns.empty());
    std::vector<std::string> names;
    auto name_of = [](const tracker_extension_t *e, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(e->name); };
    ASSERT_EQ(tracker_enumerate_extensions(tracker, name_of, &names), TRACKER_ERROR_NO_ERROR);
    const size_t available = names.size();
    names.clear();
    // After extension 1 is enabled, the enabled list has between one name and as many as are
    // available.
    ASSERT_EQ(tracker_enable_extension(tracker, 1), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_enumerate_enabled_extensions(tracker, name_of, &names), TRACKER_ERROR_NO_ERROR);
    EXPECT_GE(names.size(), 1u);
    EXPECT_LE(names.size(), available);
}

TEST_F(TrackerOps, FrequenciesNameModesAndEye) {
    start();
    std::vector<std::pair<unsigned, unsigned>> pairs;
    ASSERT_EQ(tracker_enumerate_frequencies(
                  tracker, [](uint32_t o, uint32_t p, void *u) { static_cast<decltype(pairs) *>(u)->push_back({o, p}); }, &pairs),
              TRACKER_ERROR_NO_ERROR);
    // Frequency pairs arrive in the profile's order, output first.
    ASSERT_EQ(pairs.size(), profile.frequency_count);
    for (size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(pairs[i].first, profile.frequencies[i].output);
        EXPECT_EQ(pairs[i].second, profile.frequencies[i].paired);
    }
    unsigned count = 0, output = 0, paired = 0;
    ASSERT_EQ(tracker_get_frequencies_count(tracker, &count), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(count, profile.frequency_count);
    // Setting by output 600 picks its pair, so the read-back shows 600 with 120.
    ASSERT_EQ(tracker_set_frequencies_output(tracker, 600), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_frequencies(tracker, &output, &paired), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(output, 600u);
    EXPECT_EQ(paired, 120u);
    const uint64_t sets = requests(1660);
    // 30 has no pair, so it is refused without sending any 1660 request.
    EXPECT_EQ(tracker_set_frequencies_output(tracker, 30), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(requests(1660), sets);
    // set_frequencies takes both values; the core then reports output 250.
    EXPECT_EQ(tracker_set_frequencies(tracker, 250, 120), TRACKER_ERROR_NO_ERROR);
    sim_state_t state{};
    sim_tracker_get_state(core, &state);
    EXPECT_EQ(state.output_frequency, 250u);
    std::vector<float> outputs;
    EXPECT_EQ(tracker_enumerate_output_frequencies(
                  tracker, [](float f, void *u) { static_cast<std::vector<float> *>(u)->push_back(f); }, &outputs),
              TRACKER_ERROR_NO_ERROR);
    float current = 0;
    EXPECT_EQ(tracker_get_output_frequency(tracker, &current), TRACKER_ERROR_NO_ERROR);
    // Reading the current output and writing it back must succeed, so the value the get returns is
    // one the set accepts.
    EXPECT_EQ(tracker_set_output_frequency(tracker, current), TRACKER_ERROR_NO_ERROR);

    // 64 bytes, the buffer size get_device_name and get_illumination_mode write into.
    char text[64] = {};
    ASSERT_EQ(tracker_set_device_name(tracker, "bench tracker"), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_device_name(tracker, &text), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(text, "bench tracker");
    std::vector<std::string> modes;
    ASSERT_EQ(tracker_enumerate_illumination_modes(
                  tracker, [](const char *m, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(m); }, &modes),
              TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(modes.size(), profile.illumination_mode_count);
    ASSERT_EQ(tracker_set_illumination_mode(tracker, modes.back().c_str()), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_illumination_mode(tracker, &text), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(modes.back(), text);
    unsigned mode = 99;
    ASSERT_EQ(tracker_set_lowblinkmode(tracker, 1), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_lowblinkmode(tracker, &mode), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(mode, 1u);
    // Each of the two low-blink calls sends one 1800 request, the op the wire cases show for
    // enable_extension.
    EXPECT_EQ(requests(1800), 2u);
    tracker_enabled_eye_t eye = 0;
    // Eye 0 is stored as 3 in the simulated core, the same 3 seen on the wire; eye 2 reads back as
    // 2.
    ASSERT_EQ(tracker_set_enabled_eye(tracker, 0), TRACKER_ERROR_NO_ERROR);
    sim_tracker_get_state(core, &state);
    EXPECT_EQ(state.enabled_eye, 3u);
    ASSERT_EQ(tracker_set_enabled_eye(tracker, 2), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_enabled_eye(tracker, &eye), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(eye, 2u);
}

TEST_F(TrackerOps, FilesDiagnosticsKeysCustomCommandAndPower) {
    start();
    std::vector<uint8_t> content = {9, 8, 7, 6, 5};
    // Persistent files round-trip: write, read back the same bytes and find the name in the
    // listing; after the erase, reading fails.
    ASSERT_EQ(tracker_persistent_file_write(tracker, "notes", content.data(), uint32_t(content.size())), TRACKER_ERROR_NO_ERROR);
    std::vector<uint8_t> back;
    auto keep = [](const void *data, uint32_t size, void *user) {
        auto *out = static_cast<std::vector<uint8_t> *>(user);
        out->assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    };
    ASSERT_EQ(tracker_persistent_file_read(tracker, "notes", keep, &back), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(back, content);
    std::vector<std::string> files;
    ASSERT_EQ(tracker_persistent_file_enumerate(
                  tracker, [](const char *n, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(n); }, &files),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_NE(std::find(files.begin(), files.end(), "notes"), files.end());
    // Enumerating with no receiver also succeeds.
    EXPECT_EQ(tracker_persistent_file_enumerate(tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_persistent_file_erase(tracker, "notes"), TRACKER_ERROR_NO_ERROR);
    EXPECT_NE(tracker_persistent_file_read(tracker, "notes", keep, &back), TRACKER_ERROR_NO_ERROR);

    uint8_t command[3] = {1, 2, 3};
    back.clear();
    // The simulated tracker echoes the custom command's bytes back to the receiver.
    ASSERT_EQ(tracker_send_custom_command(tracker, command, 3, keep, &back), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(back, std::vector<uint8_t>(command, command + 3));
    // After dumping 4 images at 60, diagnostics data of type 1 must be non-empty.
    ASSERT_EQ(tracker_diagnostics_dump_images(tracker, 4, 60), TRACKER_ERROR_NO_ERROR);
    back.clear();
    ASSERT_EQ(tracker_diagnostics_get_data(tracker, 1, keep, &back), TRACKER_ERROR_NO_ERROR);
    EXPECT_FALSE(back.empty());

    unsigned char record[512] = {};
    // The key's value lands in record as text equal to the profile serial.
    ASSERT_EQ(tracker_get_configuration_key(tracker, record, "device.serial"), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<const char *>(record), profile.serial);

    sim_state_t state{};
    // Three states go on and then off; sums of 3 and then 0 check all three at once.
    ASSERT_EQ(tracker_power_save_activate(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_remote_wake_activate(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_pause_device(tracker), TRACKER_ERROR_NO_ERROR);
    sim_tracker_get_state(core, &state);
    EXPECT_EQ(state.power_save + state.remote_wake + state.paused, 3u);
    ASSERT_EQ(tracker_power_save_deactivate(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_remote_wake_deactivate(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_resume_device(tracker), TRACKER_ERROR_NO_ERROR);
    sim_tracker_get_state(core, &state);
    EXPECT_EQ(state.power_save + state.remote_wake + state.paused, 0u);
}

}  // namespace
}  // namespace trackertest

namespace trackertest {
namespace {

// What the operations put on the wire, read back with the simulator's own reader.
class TrackerWire : public TrackerTest {
protected:
    // One recorded request: its op and the payload past its first two bytes.
    struct request {
        uint32_t op;
        std::vector<uint8_t> payload; // without the prefix
    };
    // After the tracker is created, the handler records every request and answers each one with
    // status 0; only ops 1670 and 1700 get a payload, and the rest get an empty reply.
    void SetUp() override {
        TrackerTest::SetUp();
        start_scripted();
        ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
        scripted->set_handler([this](scripted_device &d, const sim::header &h, std::span<const uint8_t> payload) {
            {
                std::lock_guard<std::mutex> g(sent_lock);
                // Payloads of two bytes or fewer are recorded as empty.
                sent.push_back({h.id, payload.size() > 2 ? std::vector<uint8_t>(payload.begin() + 2, payload.end())
                                                         : std::vector<uint8_t>{}});
            }
            sim::writer w;
            // 1670 lists two pairs in wire order, paired value first, (60, 120) and (0, 90); the
            // tracker turns them into output 120 with 60 and output 90 with 0.
            if (h.id == 1670) {
                w.list(2, 0);
                w.u32_pair(60, 120);
                w.u32_pair(0, 90);
            } else if (h.id == 1700) {
                // A 100-character name, longer than the 63 characters the get can hand back.
                w.string(std::string(100, 'd'));
            }
            d.reply(h.transaction, h.id, 0, w);
            return true;
        });
    }
    // An empty record with op 0 when nothing was sent, so the op check fails instead of reading an
    // empty vector.
    request last() {
        std::lock_guard<std::mutex> g(sent_lock);
        return sent.empty() ? request{0, {}} : sent.back();
    }
    // Counts requests of op sent since the handler was installed, so the ones sent during creation
    // are not counted.
    size_t count(uint32_t op) {
        std::lock_guard<std::mutex> g(sent_lock);
        size_t n = 0;
        for (auto &r : sent) n += r.op == op;
        return n;
    }
    // Guards sent, which the handler appends to and last() and count() read.
    std::mutex sent_lock;
    std::vector<request> sent;
};

// One expected field: a u32, a fixed22x42, a u32 pair (wire order) or a string.
struct field {
    // kind picks the reader. a holds the u32 or fixed22 value; for a pair, a is the first value on
    // the wire and b the second.
    enum kind_t { u32, f22, pair, text } kind;
    double a = 0, b = 0;
    std::string s;
    field(kind_t k, double first = 0, double second = 0, std::string str = {}) : kind(k), a(first), b(second), s(std::move(str)) {}
};

// Each case's call must succeed, its request must be the last one sent and carry the expected op,
// and the payload must decode to exactly the listed fields.
TEST_F(TrackerWire, RequestFields) {
    struct wire_case {
        const char *name;
        call_fn call;
        uint32_t op;
        std::vector<field> fields;
    };
    // E.g. set_frequencies(120, 60) goes out as the pair 60, 120; start_ex with eye 7 and
    // set_enabled_eye with 0 both send 3; pause and resume share 3100 with 1 and 0; calibration
    // points end with eye 3.
    const wire_case cases[] = {
        {"add point", [](tracker_t *t) { return tracker_calibration_add_point(t, .5f, .5f); }, 1030,
         {{field::f22, .5}, {field::f22, .5}, {field::u32, 3}}},
        {"add point 3d", [](tracker_t *t) { return tracker_calibration_add_point_3d(t, 1, 2, 3); }, 1031,
         {{field::f22, 1}, {field::f22, 2}, {field::f22, 3}, {field::u32, 3}}},
        {"remove point per eye", [](tracker_t *t) { return tracker_calibration_remove_point_per_eye(t, .25f, .75f, 2); }, 1080,
         {{field::f22, .25}, {field::f22, .75}, {field::u32, 2}}},
        {"start eye 7", [](tracker_t *t) { return tracker_calibration_start_ex(t, 7); }, 1011, {{field::u32, 3}}},
        {"start eye 2", [](tracker_t *t) { return tracker_calibration_start_ex(t, 2); }, 1011, {{field::u32, 2}}},
        {"enabled eye 0", [](tracker_t *t) { return tracker_set_enabled_eye(t, 0); }, 3160, {{field::u32, 3}}},
        {"pause", tracker_pause_device, 3100, {{field::u32, 1}}},
        {"resume", tracker_resume_device, 3100, {{field::u32, 0}}},
        {"dump images", [](tracker_t *t) { return tracker_diagnostics_dump_images(t, 4, 60); }, 1500,
         {{field::u32, 4}, {field::u32, 60}}},
        {"frequencies", [](tracker_t *t) { return tracker_set_frequencies(t, 120, 60); }, 1660, {{field::pair, 60, 120}}},
        {"frequency by output", [](tracker_t *t) { return tracker_set_frequencies_output(t, 120); }, 1660,
         {{field::pair, 60, 120}}},
        {"extension", [](tracker_t *t) { return tracker_enable_extension(t, 1); }, 1800, {{field::u32, 1}}},
        {"low blink", [](tracker_t *t) { return tracker_set_lowblinkmode(t, 5); }, 1930, {{field::u32, 5}}},
        {"name", [](tracker_t *t) { return tracker_set_device_name(t, "abc"); }, 1710, {{field::text, 0, 0, "abc"}}},
    };
    for (const wire_case &c : cases) {
        ASSERT_EQ(c.call(tracker), TRACKER_ERROR_NO_ERROR) << c.name;
        request r = last();
        ASSERT_EQ(r.op, c.op) << c.name;
        sim::reader in(r.payload);
        for (const field &f : c.fields) {
            uint32_t v = 0, w = 0;
            double d = 0;
            std::string s;
            switch (f.kind) {
            // Expected u32 values are kept as double and cast back, exact for these small
            // integers.
            case field::u32: ASSERT_TRUE(in.u32(v)) << c.name; EXPECT_EQ(v, uint32_t(f.a)) << c.name; break;
            case field::f22: ASSERT_TRUE(in.fixed22(d)) << c.name; EXPECT_DOUBLE_EQ(d, f.a) << c.name; break;
            case field::pair: ASSERT_TRUE(in.u32_pair(v, w)) << c.name; EXPECT_EQ(v, uint32_t(f.a)); EXPECT_EQ(w, uint32_t(f.b)); break;
            case field::text: ASSERT_TRUE(in.string(s)) << c.name; EXPECT_EQ(s, f.s) << c.name; break;
            }
        }
        // Trailing bytes fail here, so each case must list every field of its payload.
        EXPECT_TRUE(in.at_end()) << c.name;
    }
    // Outputs without a pair, or paired with 0, send nothing further.
    const size_t sets = count(1660);
    // 90 is listed with pair 0 and 30 not at all; both are refused without a send.
    EXPECT_EQ(tracker_set_frequencies_output(tracker, 90), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_set_frequencies_output(tracker, 30), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(count(1660), sets);
    // The receiver sees pairs in the API order; texts from the tracker are cut to 63 characters.
    std::vector<std::pair<unsigned, unsigned>> pairs;
    ASSERT_EQ(tracker_enumerate_frequencies(
                  tracker, [](uint32_t o, uint32_t p, void *u) { static_cast<decltype(pairs) *>(u)->push_back({o, p}); }, &pairs),
              TRACKER_ERROR_NO_ERROR);
    // The two wire pairs come back swapped into API order, in the order they were listed.
    EXPECT_EQ(pairs, (std::vector<std::pair<unsigned, unsigned>>{{120, 60}, {90, 0}}));
    char name[64];
    ASSERT_EQ(tracker_get_device_name(tracker, &name), TRACKER_ERROR_NO_ERROR);
    // The 100 d characters come back as 63, leaving room for the terminator in 64 bytes.
    EXPECT_EQ(std::string(name), std::string(63, 'd'));
}

}  // namespace
}  // namespace trackertest
