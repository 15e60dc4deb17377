// Platform module life cycle, device-type table, handles, log hook and error map.
#include <dirent.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/platmod/platmod_fixture.h"

namespace platmod_test {
namespace {

// Counts the entries in /proc/self/task, one per thread of this process, skipping "." and "..". If
// the directory cannot be opened it returns 0.
size_t thread_count() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

using lifecycle = platmod_fixture;

TEST_F(lifecycle, StartsOnceStopsAndStartsAgain) {
    start();
    // A second start is refused with INTERNAL and logged, and the first start's hooks stay in
    // place.
    EXPECT_EQ(platmod_start(module_, recording_host::on_change, &host_, host_.log_block()), PLATMOD_ERROR_INTERNAL);
    EXPECT_TRUE(host_.has_log("Calling platmod_start() on already started platmod"));
    // The first start is intact: a tracker still arrives and is announced.
    attach(50, fake_tracker::desk_profile());
    EXPECT_EQ(platmod_stop(module_), PLATMOD_ERROR_NO_ERROR);
    // fake_tracker::script returns the same script for a URL, so its destroyed() count shows that
    // stop ended the device exactly once.
    EXPECT_EQ(fake_tracker::script(url_of(50))->destroyed(), 1u) << "stop ends the devices";
    EXPECT_EQ(host_.changes().size(), 1u) << "stop announces no removal";
    // A stop that repeats has nothing to end and returns INTERNAL.
    EXPECT_EQ(platmod_stop(module_), PLATMOD_ERROR_INTERNAL);
    // post_event reports false once the module's stop has also stopped the fake USB manager.
    EXPECT_FALSE(fake_usbman::post_event(USBMAN_EVENT_ADDED, fake_usbman::device_event(51, 2)))
        << "the USB manager was stopped";

    // The same module starts again, and a new arrival is announced as the second change.
    start();
    attach(52, fake_tracker::desk_profile());
    EXPECT_EQ(host_.changes().size(), 2u);
}

// A stop ends its trackers side by side: each tracker's end waits for its own answers (a slow
// tracker's channels closing), and one tracker's end holds no other's. Every end is held here
// until all of them began: ended in turn, the second would never begin while the first is held.
TEST_F(lifecycle, AStopEndsItsTrackersSideBySide) {
    start();
    std::vector<std::shared_ptr<fake_tracker::device_script>> scripts;
    for (uint32_t usb = 50; usb < 54; ++usb) {
        std::string serial = "KX9Q1-" + std::to_string(usb);
        fake_tracker::profile p = fake_tracker::desk_profile(serial.c_str());
        scripts.push_back(attach(usb, p));
        // Each script's destroy now blocks until it is released, so stop cannot finish on its own.
        scripts.back()->hold("destroy");
    }
    // Stop runs on its own thread because it blocks until every held destroy is released below.
    std::thread stopper([&] { EXPECT_EQ(platmod_stop(module_), PLATMOD_ERROR_NO_ERROR); });
    size_t held = 0;
    // Sums the trackers whose destroy began within 5s each. If the ends ran one after another,
    // only the first would be held and the others would time out, leaving held at 1.
    for (auto &script : scripts) held += script->wait_held("destroy", 5s);
    for (auto &script : scripts) script->release("destroy");
    stopper.join();
    EXPECT_EQ(held, scripts.size()) << "the trackers' ends waited for each other";
    for (auto &script : scripts) EXPECT_EQ(script->destroyed(), 1u);
}

TEST_F(lifecycle, StopAndDestroyOfAModuleNeverStarted) {
    EXPECT_EQ(platmod_stop(module_), PLATMOD_ERROR_INTERNAL);
    EXPECT_EQ(platmod_stop(nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_destroy(nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    // Even with a null module, the log block given to start is used to report the fatal line.
    EXPECT_EQ(platmod_start(nullptr, nullptr, nullptr, host_.log_block()), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(host_.has_log("\"[FATAL] platmod is null\" in function \"platmod_start\""));
    platmod_t *other = nullptr;
    EXPECT_EQ(platmod_create(&other, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(platmod_create(nullptr, &config_), PLATMOD_ERROR_INVALID_PARAMETER);
}

TEST_F(lifecycle, FailedUsbManagerStartLeavesNoThreadAndCanBeRetried) {
    // Flushing first makes the fake manager's own worker exist already, so the baseline count
    // includes it.
    fake_usbman::flush(); // the fake manager's own worker exists before counting
    const size_t threads = thread_count();
    fake_usbman::fail_next_start(true);
    EXPECT_EQ(platmod_start(module_, recording_host::on_change, &host_, host_.log_block()), PLATMOD_ERROR_INTERNAL);
    EXPECT_TRUE(host_.has_log("\"[FATAL] failed to start USB manager\" in function \"platmod_start\""));
    EXPECT_EQ(thread_count(), threads) << "the USB event thread was ended";
    // The failed start left the module stopped, so stop has nothing to end.
    EXPECT_EQ(platmod_stop(module_), PLATMOD_ERROR_INTERNAL) << "a failed start leaves the module stopped";
    fake_usbman::fail_next_start(false);
    start();
    attach(50, fake_tracker::desk_profile());
}

TEST_F(lifecycle, DeviceTypeTableAndLogHook) {
    // Ten IDs are requested, but the normal entry keeps eight: 0x0120 to 0x0127.
    config_.product_id_count = 10; // more than the table holds: the first eight are used
    for (uint16_t i = 0; i < PLATMOD_MAX_PRODUCT_IDS; ++i) config_.product_ids[i] = uint16_t(0x0120 + i);
    // Replaces the fixture's module with one made from the changed config; TearDown destroys this
    // new one.
    platmod_destroy(module_);
    ASSERT_EQ(platmod_create(&module_, &config_), PLATMOD_ERROR_NO_ERROR);
    start();
    const auto record = fake_usbman::last_start();
    ASSERT_TRUE(record.started);
    // There are two device types: an upgrade entry with the single ID 0x0102, and the normal entry
    // carrying the configured IDs.
    ASSERT_EQ(record.table.size(), 2u);
    const usbman_device_type_t &upgrade = record.table[0], &normal = record.table[1];
    EXPECT_EQ(upgrade.vendor_id, 0x3A7C);
    EXPECT_EQ(upgrade.match_kind, uint32_t(USBMAN_MATCH_PRODUCT_LIST));
    EXPECT_EQ(upgrade.product_id_count, 1u);
    EXPECT_EQ(upgrade.product_ids[0], 0x0102);
    EXPECT_EQ(upgrade.mode_kind, uint32_t(USBMAN_MODE_FIRMWARE_UPGRADE));
    EXPECT_EQ(normal.mode_kind, uint32_t(USBMAN_MODE_TRACKER_SERVER));
    EXPECT_EQ(normal.product_id_count, 8u);
    EXPECT_EQ(normal.product_ids[7], 0x0127);
    for (const auto &t : record.table) {
        EXPECT_STREQ(t.serial_pattern, "KX9Q1*");
        EXPECT_EQ(t.reserved, 2u);
        // This build carries no firmware package: no package and no version, so no upgrade.
        EXPECT_EQ(t.package, nullptr);
        EXPECT_EQ(t.package_size, 0u);
        EXPECT_STREQ(t.embedded_version, "");
    }
    EXPECT_EQ(record.event_user, module_);
    EXPECT_EQ(record.log_user, module_);
    EXPECT_EQ(record.query_user, module_);

    // The hook's line: unit(line): LEVEL "message" in function "function".
    const auto logs = host_.logs();
    ASSERT_FALSE(logs.empty());
    const std::string &line = logs[0];
    // rfind from position 0 returning 0 means the line begins with the unit's name.
    EXPECT_EQ(line.rfind("platform_module_dravel(", 0), 0u) << line;
    EXPECT_NE(line.find("): INFO \"Target Serial pattern: 'KX9Q1*' and PIDs: (0x0120)\" in function \"platmod_start\""),
              std::string::npos)
        << line;

    // The libraries' log texts go through the hook as arguments, never as formats, and their
    // levels map: 1..3 (USB manager) and 1..4 (tracker) pass, anything else is an error. Their
    // lines name their own source, line and function and reach the host as they are, not
    // quoted inside the module's form.
    const size_t from = host_.log_count();
    const std::string usb_line = "usb_manager(142): [INFO] \"Device ID: 7\" in function \"scan\"";
    // record.log is the module's USB-manager log hook. Level 2 is expected to arrive, and level 3
    // is checked as DEBUG below.
    record.log(2, usb_line.c_str(), record.log_user);
    // The %s and %n in these texts would be read as format directives. Matching them verbatim
    // shows the texts are passed as arguments.
    record.log(3, "usb %s %n text", record.log_user);
    record.log(7, "usb odd level", record.log_user);
    // A bare record whose only module pointer is set is enough for tracker_log_forward to reach
    // the host.
    const auto device = std::make_unique<platmod_device_t>();
    device->module = module_;
    platmod::tracker_log_forward(device.get(), 4, "tracker %d text");
    platmod::tracker_log_forward(device.get(), 0, "tracker error");
    // Waits for the last of the five lines, so all the earlier ones are already recorded.
    ASSERT_TRUE(host_.wait_log("tracker error", from));
    EXPECT_EQ(host_.log_level_of("usb %s %n text"), PLATMOD_LOG_LEVEL_DEBUG);
    EXPECT_EQ(host_.log_level_of("usb odd level"), PLATMOD_LOG_LEVEL_ERROR);
    EXPECT_EQ(host_.log_level_of("tracker %d text"), PLATMOD_LOG_LEVEL_TRACE);
    EXPECT_EQ(host_.log_level_of("tracker error"), PLATMOD_LOG_LEVEL_ERROR);
    const auto logs_after = host_.logs();
    // Takes every line from the first new one to the end. An exact match shows order, count and
    // unquoted text together.
    const std::vector<std::string> handed(logs_after.begin() + long(from), logs_after.end());
    EXPECT_EQ(handed, (std::vector<std::string>{usb_line, "usb %s %n text", "usb odd level", "tracker %d text",
                                                "tracker error"}));
}

TEST_F(lifecycle, BuildVersionText) {
    char version[PLATMOD_BUILD_VERSION_SIZE];
    ASSERT_EQ(platmod_get_build_version(module_, version), PLATMOD_ERROR_NO_ERROR);
    EXPECT_STREQ(version, "NO_RUNTIME_VERSION");
    // 300 characters do not fit the version buffer; only the first 255 come back.
    const std::string long_version(300, 'v');
    config_.runtime_version = long_version.c_str();
    platmod_t *other = nullptr;
    ASSERT_EQ(platmod_create(&other, &config_), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_get_build_version(other, version), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(version), long_version.substr(0, 255));
    EXPECT_EQ(platmod_get_build_version(other, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    platmod_destroy(other);
    EXPECT_EQ(platmod_get_api_version(), 35);
}

TEST_F(lifecycle, HandleForms) {
    // The valid cases share a low word of 0x654321 followed by a slot byte from 0 to 7, with any
    // high word. Slot 8, slot 0xff, or a changed pattern makes the handle invalid, and 0 is never
    // valid.
    EXPECT_EQ(platmod_get_invalid_device_handle(module_), 0u);
    struct case_t {
        uint64_t handle;
        bool valid;
    } cases[] = {
        {0x0000003265432100ull, true},  {0xffffffff65432107ull, true}, {0x0000000065432107ull, true},
        {0x0000003265432108ull, false}, {0x00000032654321ffull, false}, {0x0000003265432000ull, false},
        {0x0000003275432100ull, false}, {0, false},
    };
    for (const auto &c : cases) EXPECT_EQ(platmod_is_valid_device_handle(module_, c.handle), c.valid) << std::hex << c.handle;

    start();
    attach(50, fake_tracker::desk_profile());
    const platmod_device_handle_t handle = last_change().handle;
    // USB id 50 is 0x32, which is the high word here.
    EXPECT_EQ(handle, 0x0000003265432100ull) << "USB id 50 in the high word, slot 0";
    // A malformed handle or a null module: INVALID_PARAMETER, nothing logged.
    const size_t logs = host_.log_count();
    // handle | 0x08 names slot 8, which is outside 0..7, so the handle is malformed.
    EXPECT_EQ(with_device(handle | 0x08, [](platmod_device_t *) {}), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(with_device(handle ^ 0x1000, [](platmod_device_t *) {}), PLATMOD_ERROR_INVALID_PARAMETER);
    {
        // The access check runs in the constructor, and its result is read here.
        platmod::device_access access(nullptr, handle, "test_operation");
        EXPECT_EQ(access.result(), PLATMOD_ERROR_INVALID_PARAMETER);
    }
    // Malformed handles and a null module are refused before anything is logged.
    EXPECT_EQ(host_.log_count(), logs);
    // The slot's device under another USB id, and an empty slot: not connected.
    EXPECT_EQ(with_device((uint64_t(51) << 32) | 0x65432100u, [](platmod_device_t *) {}),
              PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(host_.wait_log(
        "ERROR \"Device is not connected: qivra-usbzvp://51 has left (unplugged, or removed to be added again)\" in function \"test_operation\"", logs));
    // Slot 1 is empty, so a well-formed handle to it also reports that it is not connected.
    EXPECT_EQ(with_device((uint64_t(50) << 32) | 0x65432101u, [](platmod_device_t *) {}),
              PLATMOD_ERROR_CONNECTION_FAILED);
    bool reached = false;
    EXPECT_EQ(with_device(handle, [&](platmod_device_t *d) { reached = d->handle == handle; }), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(reached);
}

TEST(platmod_errors, TrackerErrorMap) {
    const platmod_error_t expected[] = {
        PLATMOD_ERROR_NO_ERROR,          PLATMOD_ERROR_INTERNAL,          PLATMOD_ERROR_NOT_SUPPORTED,
        PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_INTERNAL,
        PLATMOD_ERROR_INTERNAL,          PLATMOD_ERROR_OPERATION_FAILED,  PLATMOD_ERROR_CONNECTION_FAILED,
        PLATMOD_ERROR_NOT_AVAILABLE,     PLATMOD_ERROR_INTERNAL,          PLATMOD_ERROR_UNAUTHORIZED,
        PLATMOD_ERROR_INTERNAL,          PLATMOD_ERROR_INTERNAL,
    };
    // The index is the tracker error code from 0 to 13; each maps to the listed module error.
    for (int e = 0; e < int(std::size(expected)); ++e) EXPECT_EQ(platmod::map_tracker_error(e), expected[e]) << e;
    // Codes below 0 or past the table map to INTERNAL.
    EXPECT_EQ(platmod::map_tracker_error(-1), PLATMOD_ERROR_INTERNAL);
    EXPECT_EQ(platmod::map_tracker_error(0x7fffffff), PLATMOD_ERROR_INTERNAL);
}

}  // namespace
}  // namespace platmod_test
