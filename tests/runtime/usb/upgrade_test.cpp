// Firmware upgrade: the download protocol against the simulated tracker, and the whole loop of
// version mismatch, upgrade mode, download, re-enumeration and operational use.
#include "runtime/usb/fw_upgrade.h"
#include "runtime/usb/pul.h"
#include "tests/runtime/usb/dfu_recorder.h"
#include "tests/runtime/usb/usbman_fixture.h"

#include <algorithm>

namespace usbtest {
namespace {

class DfuTest : public UsbmanTest {
protected:
    void SetUp() override {
        UsbmanTest::SetUp();
        g_dfu = &log;
        ASSERT_EQ(pul_start(), PUL_OK);
    }
    void TearDown() override {
        if (handle) pul_device_close(handle);
        pul_stop();
        g_dfu = nullptr;
        UsbmanTest::TearDown();
    }
    // Plugs a tracker in upgrade mode and opens it directly.
    usbsim::device &open_upgrade_device(usbsim::device_config c = {}) {
        c.upgrade_mode = true;
        usbsim::device &d = add_device(c);
        d.plug();
        pul_vendor_filter_t f{{0x3A7C}, 1};
        static pul_device_list_t list;
        EXPECT_EQ(pul_enumerate_devices(&f, &list), PUL_OK);
        for (uint32_t i = 0; i < list.count; ++i)
            if (d.devnode() == list.devices[i].devnode) {
                EXPECT_EQ(pul_device_open(&list.devices[i], &handle), PUL_OK);
            }
        return d;
    }
    int run(const std::vector<uint8_t> &package, dfu_timing_t timing = {1, 20}) {
        dfu_transfer_request_t *r =
            dfu_transfer_request_create(1, handle, log_fn, nullptr, package.data(), package.size());
        EXPECT_NE(r, nullptr);
        dfu_transfer_request_set_timing(r, &timing);
        EXPECT_TRUE(dfu_transfer_request_start(r, progress_fn, nullptr));
        EXPECT_FALSE(dfu_transfer_request_start(r, progress_fn, nullptr));
        int result = dfu_transfer_request_wait(r);
        dfu_transfer_request_destroy(r);
        return result;
    }
    bool logged(const std::string &needle) {
        std::lock_guard<std::mutex> g(log.lock);
        for (auto &l : log.lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    dfu_log log;
    pul_handle_t *handle = nullptr;
};

TEST_F(DfuTest, DownloadSendsHeaderSizeAndImagePieces) {
    usbsim::device &d = open_upgrade_device();
    ASSERT_NE(handle, nullptr);
    auto package = usbsim::build_package("9.1.0-pieces", 24 + 2 * 4096 + 512);
    EXPECT_EQ(run(package), 1);
    EXPECT_EQ(d.bulk_out_sizes(4), (std::vector<size_t>{4096, 4096, 256, 256}));
    EXPECT_EQ(d.received_image(), std::vector<uint8_t>(package.begin() + 24, package.end()));
    bool header = false, size = false;
    for (auto &c : d.controls()) {
        header = header || (c.request_type == 0x41 && c.request == 1 && c.value == 8 && c.length == 24);
        size = size || (c.request_type == 0x41 && c.request == 1 && c.length == 4);
    }
    EXPECT_TRUE(header && size);
    std::lock_guard<std::mutex> g(log.lock);
    ASSERT_GE(log.progress.size(), 4u);
    EXPECT_EQ(log.progress.front(), (std::pair<uint32_t, uint32_t>{DFU_PROGRESS_NONE, 0}));
    EXPECT_EQ(log.progress[1], (std::pair<uint32_t, uint32_t>{DFU_PROGRESS_STARTED, 0}));
    EXPECT_EQ(log.progress.back(), (std::pair<uint32_t, uint32_t>{DFU_PROGRESS_FINISHED, 100}));
}

TEST_F(DfuTest, FullSizePackagePieces) {
    usbsim::device &d = open_upgrade_device();
    auto package = usbsim::build_package("2.41.0-f2dc56e", 993868);
    EXPECT_EQ(run(package), 1);
    auto sizes = d.bulk_out_sizes(4);
    ASSERT_EQ(sizes.size(), 243u);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), size_t(4096)), 242);
    EXPECT_EQ(sizes.back(), 2612u);
    EXPECT_EQ(d.received_image().size(), 993844u);
}

TEST_F(DfuTest, BusyProgressReports) {
    struct row {
        int64_t count;
        std::vector<uint32_t> expected;   // percentages reported while busy, then 100 at the end
    };
    const row rows[] = {{4096, {100, 100}}, {10, {100}}, {2500, {50, 100}}};
    for (const auto &r : rows) {
        usbsim::device_config c;
        c.busy_progress = r.count;
        c.serial = "KX9Q1P" + std::to_string(r.count);
        {
            std::lock_guard<std::mutex> g(log.lock);
            log.progress.clear();
        }
        if (handle) pul_device_close(handle);
        handle = nullptr;
        open_upgrade_device(c);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(run(usbsim::build_package("9.1.0", 5000)), 1);
        std::vector<uint32_t> running;
        std::lock_guard<std::mutex> g(log.lock);
        for (auto &p : log.progress)
            if (p.first == DFU_PROGRESS_RUNNING) running.push_back(p.second);
        EXPECT_EQ(running, r.expected) << r.count;
    }
}

TEST_F(DfuTest, BadInitialStateIsResetFirst) {
    usbsim::device_config c;
    c.dfu_initial_status = 1;
    c.dfu_initial_state = 10;
    usbsim::device &d = open_upgrade_device(c);
    EXPECT_EQ(run(usbsim::build_package("9.1.0", 5000)), 1);
    EXPECT_TRUE(logged("Wrong initial state, trying to reset"));
    EXPECT_TRUE(logged("Status reset successful"));
    EXPECT_TRUE(logged("Reset successful"));
    std::vector<uint8_t> order;
    for (auto &r : d.controls())
        if (r.request == 4 || r.request == 6) order.push_back(r.request);
    EXPECT_EQ(order, (std::vector<uint8_t>{4, 6}));
}

TEST_F(DfuTest, ManifestThatNeverEndsFails) {
    usbsim::device_config c;
    c.manifest_busy_polls = 1000;
    open_upgrade_device(c);
    EXPECT_EQ(run(usbsim::build_package("9.1.0", 5000), {1, 5}), 0);
    EXPECT_TRUE(logged("Wrong manifest state 4 status 0"));
    std::lock_guard<std::mutex> g(log.lock);
    EXPECT_EQ(log.progress.back(), (std::pair<uint32_t, uint32_t>{DFU_PROGRESS_FAILED, 0}));
}

TEST_F(DfuTest, UnreadableStatusAndShortPackageFail) {
    usbsim::device &d = open_upgrade_device();
    EXPECT_EQ(run(std::vector<uint8_t>(10, 0)), 0);   // shorter than its header
    EXPECT_TRUE(logged("Failed to transfer image header"));
    d.fail_requests(3, true);
    EXPECT_EQ(run(usbsim::build_package("9.1.0", 5000)), 0);
    EXPECT_TRUE(logged("Failed reading DFU status"));
    EXPECT_TRUE(d.bulk_out_sizes(4).empty());
}

TEST_F(DfuTest, MetadataRead) {
    usbsim::device_config c;
    c.version = "4.5.6-meta";
    c.upgrade_mode = false;
    usbsim::device &d = add_device(c);
    d.plug();
    pul_vendor_filter_t f{{0x3A7C}, 1};
    pul_device_list_t list{};
    ASSERT_EQ(pul_enumerate_devices(&f, &list), PUL_OK);
    ASSERT_EQ(list.count, 1u);
    ASSERT_EQ(pul_device_open(&list.devices[0], &handle), PUL_OK);
    scp_metadata_t meta;
    ASSERT_TRUE(scp_read_metadata(handle, &meta));
    EXPECT_STREQ(meta.fw_version, "4.5.6-meta");
    EXPECT_STREQ(meta.platform_type, "simulated");
    d.fail_requests(0x30, true);
    EXPECT_FALSE(scp_read_metadata(handle, &meta));
}

// The runtime's two entries, both carrying `package` with its `version`.
std::vector<usbman_device_type_t> carrying(const std::vector<uint8_t> &package, const std::string &version,
                                           uint32_t return_limit_ms = 0) {
    auto upgrade = tracker_type(USBMAN_MODE_FIRMWARE_UPGRADE, 0x0102);
    auto server = tracker_type(USBMAN_MODE_TRACKER_SERVER, 0x0120);
    for (auto *t : {&upgrade, &server}) {
        t->package = package.data();
        t->package_size = uint32_t(package.size());
        t->return_limit_ms = return_limit_ms;
        std::strcpy(t->embedded_version, version.c_str());
    }
    return {upgrade, server};
}

// The whole loop through the manager: an older tracker is sent into upgrade mode, receives the
// package, comes back with the new version and is reported operational; nothing else is reported.
TEST_F(UsbmanTest, VersionMismatchUpgradesAndComesBackOperational) {
    const std::string new_version = "2.41.0-test";
    auto package = usbsim::build_package(new_version, 24 + 3 * 4096 + 100);
    start(carrying(package, new_version));
    usbsim::device_config c;
    c.version = "1.0.0-old";
    c.manifest_busy_polls = 0;
    usbsim::device &tracker = add_device(c);
    tracker.plug();

    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 2; }, 15000));
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_REMOVED) == 1; }, 5000));
    std::vector<event_record> events;
    {
        std::lock_guard<std::mutex> g(rec.lock);
        events = rec.events;
    }
    // 50: operational with the old version, never reported; 51: upgrade mode; 52: operational.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, uint32_t(USBMAN_EVENT_ADDED));
    EXPECT_EQ(events[0].event.device_id, 51u);
    EXPECT_EQ(events[0].event.product_id, 0x0102);
    EXPECT_EQ(events[0].event.mode, uint32_t(USBMAN_DEVICE_MODE_UPGRADE));
    EXPECT_EQ(events[1].kind, uint32_t(USBMAN_EVENT_REMOVED));
    EXPECT_EQ(events[1].event.device_id, 51u);
    EXPECT_EQ(events[2].kind, uint32_t(USBMAN_EVENT_ADDED));
    EXPECT_EQ(events[2].event.device_id, 52u);
    EXPECT_EQ(events[2].event.mode, uint32_t(USBMAN_DEVICE_MODE_OPERATIONAL));
    EXPECT_EQ(tracker.version(), new_version);
    EXPECT_FALSE(tracker.upgrade_mode());
    EXPECT_EQ(tracker.plug_count(), 3);
    EXPECT_TRUE(wait_for([&] {
        return rec.has_log("Device ID: 50 Message: Embedded version: 2.41.0-test, device version: 1.0.0-old") &&
               rec.has_log("Device ID: 51 Message: FW upgrade device mode init done") &&
               rec.has_log("Device ID: 51 Message: FW Upgrade mode: 3 Progress :100 percent") &&
               rec.has_log("Device ID: 52 Message: Embedded version: 2.41.0-test, device version: 2.41.0-test");
    }));

    // The new device works.
    uint32_t conn = connect(52);
    ASSERT_NE(conn, 0u);
    std::string hello = "hello after upgrade";
    size_t before = rec.count_completions();
    ASSERT_EQ(usbman_write(52, conn, reinterpret_cast<const uint8_t *>(hello.data()), uint32_t(hello.size()), nullptr,
                           on_completion),
              USBMAN_REQUEST_POSTED);
    EXPECT_EQ(request_done(before).status, 0u);
    EXPECT_TRUE(wait_for([&] { return rec.data_size() == hello.size(); }));
}

// Pulled out in the middle of the download: the object goes, the thread ends, nothing is left.
TEST_F(UsbmanTest, UnplugDuringDownload) {
    auto package = usbsim::build_package("2.41.0-big", 24 + 2000 * 4096);
    auto upgrade = tracker_type(USBMAN_MODE_FIRMWARE_UPGRADE, 0x0102);
    upgrade.package = package.data();
    upgrade.package_size = uint32_t(package.size());
    std::strcpy(upgrade.embedded_version, "2.41.0-big");
    start({upgrade});
    usbsim::device_config c;
    c.upgrade_mode = true;
    usbsim::device &tracker = add_device(c);
    tracker.plug();
    ASSERT_TRUE(wait_for([&] { return tracker.bulk_out_sizes(4).size() > 20; }));
    tracker.unplug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_REMOVED) == 1; }));
    EXPECT_LT(tracker.bulk_out_sizes(4).size(), 2000u);
    EXPECT_TRUE(wait_for([&] { return rec.has_log("Device ID: 50 Message: FW Upgrade mode: 4 Progress :0 percent"); }));
    // Texts are logged when the manager thread takes them from its queue, after the progress record.
    EXPECT_TRUE(wait_for([&] { return rec.has_log("Device ID: 50 Message: FW upgrade dmo destroyed"); }));
    EXPECT_EQ(tracker.version(), "1.0.0-sim");
}

// An upgrade that does not end with the tracker back in operational mode ends in an error line
// naming the tracker, the package version and what failed. One more download is tried; after
// that the tracker is no longer listed as upgrading, or is served with the firmware it has when
// it comes back operational. A new plug starts afresh.
TEST_F(UsbmanTest, UpgradeThatDoesNotReturnEndsInAnError) {
    constexpr uint32_t added = USBMAN_EVENT_ADDED, removed = USBMAN_EVENT_REMOVED;
    constexpr uint32_t upgrade = USBMAN_DEVICE_MODE_UPGRADE, operational = USBMAN_DEVICE_MODE_OPERATIONAL;
    struct row {
        const char *name;
        usbsim::refusal on_refused;
        enum { spoiled_image, refusing_tracker, stalled_leave } fault;
        uint32_t return_limit_ms;
        std::vector<std::string> failures;                  // the error lines' ends, in order
        std::vector<std::pair<uint32_t, uint32_t>> events;   // kind and mode of each report
    };
    const row rows[] = {
        {"stays in upgrade mode",
         usbsim::refusal::stay,
         row::spoiled_image,
         1500,
         {"it did not come back in operational mode within 1.5 s; trying once more",
          "it did not come back in operational mode within 1.5 s; giving up: not listed until plugged in again"},
         {{added, upgrade}, {removed, upgrade}}},
        {"restarts in upgrade mode",
         usbsim::refusal::restart_upgrade,
         row::spoiled_image,
         60000,
         {"it came back in upgrade mode; trying once more",
          "it came back in upgrade mode; giving up: not listed until plugged in again"},
         {{added, upgrade}, {removed, upgrade}, {added, upgrade}, {removed, upgrade}}},
        {"restarts with the firmware it had",
         usbsim::refusal::restart_operational,
         row::spoiled_image,
         60000,
         {"it came back operational with firmware 1.0.0-sim; trying once more",
          "it came back operational with firmware 1.0.0-sim; serving it with the firmware it has"},
         {{added, upgrade}, {removed, upgrade}, {added, upgrade}, {removed, upgrade}, {added, operational}}},
        // The test bed's switch (sim_rig's "refuse N"): a sound image refused all the same.
        {"refuses every image",
         usbsim::refusal::restart_operational,
         row::refusing_tracker,
         60000,
         {"it came back operational with firmware 1.0.0-sim; trying once more",
          "it came back operational with firmware 1.0.0-sim; serving it with the firmware it has"},
         {{added, upgrade}, {removed, upgrade}, {added, upgrade}, {removed, upgrade}, {added, operational}}},
        {"stalls the leave request",
         usbsim::refusal::stay,
         row::stalled_leave,
         60000,
         {"the leave request failed; trying once more",
          "the leave request failed; giving up: not listed until plugged in again"},
         {{added, upgrade}, {removed, upgrade}}},
    };
    const std::string version = "2.41.0-refused";
    const std::string prefix = "Firmware upgrade of tracker KX9Q1SIM0001 to " + version + " failed: ";
    // One row's run; its assertions end the row, not the table.
    auto run_row = [&](const row &r) {
        auto package = r.fault == row::spoiled_image ? usbsim::build_refused_package(version, 24 + 4096 + 100)
                                                     : usbsim::build_package(version, 24 + 4096 + 100);
        start(carrying(package, version, r.return_limit_ms));
        usbsim::device_config c;
        c.upgrade_mode = true;
        c.manifest_busy_polls = 0;
        // With the switch, its own answer is what counts, not the configuration's.
        c.on_refused = r.fault == row::refusing_tracker ? usbsim::refusal::stay : r.on_refused;
        usbsim::device &tracker = add_device(c);
        if (r.fault == row::stalled_leave) tracker.fail_requests(0x10, true);
        if (r.fault == row::refusing_tracker) tracker.refuse_images(true, r.on_refused);
        auto downloads = [&] {
            int n = 0;
            for (auto &k : tracker.controls()) n += k.request_type == 0x41 && k.request == 1 && k.length == 24;
            return n;
        };
        auto failures = [&] {
            std::vector<std::string> out;
            std::lock_guard<std::mutex> g(rec.lock);
            for (auto &l : rec.logs)
                if (auto at = l.find(prefix); at != std::string::npos) {
                    auto end = l.find('"', at);
                    out.push_back(l.substr(at + prefix.size(), end - at - prefix.size()));
                }
            return out;
        };
        tracker.plug();
        auto ended = [&] {
            return failures().size() >= 2 && rec.count_events(added) + rec.count_events(removed) >= r.events.size();
        };
        ASSERT_TRUE(wait_for(ended, 60000)) << rec.all_logs();
        EXPECT_EQ(failures(), r.failures);
        std::vector<std::pair<uint32_t, uint32_t>> events;
        {
            std::lock_guard<std::mutex> g(rec.lock);
            for (auto &e : rec.events) events.push_back({e.kind, e.event.mode});
        }
        // A scan that sees a tracker leave and come back at once reports the arrival first.
        auto expected = r.events;
        std::sort(events.begin(), events.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(events, expected);
        EXPECT_EQ(downloads(), 2);
        // The first device id is gone, or kept unlisted in upgrade mode: either way it takes no requests.
        const size_t before = rec.count_completions();
        ASSERT_EQ(usbman_timestamp(50, nullptr, on_completion), USBMAN_REQUEST_POSTED);
        EXPECT_EQ(request_done(before).status, uint32_t(USBMAN_STATUS_NO_DEVICE));

        // Plugged in again, the tracker gets a download of its own. (Its own restart may still be
        // finishing: the manager can see a device before the test bed is done plugging it.)
        tracker.wait_idle();
        tracker.unplug();
        tracker.plug();
        EXPECT_TRUE(wait_for([&] { return downloads() == 3; })) << rec.all_logs();
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        run_row(r);
        usbman_stop();
        devices.clear();
        std::lock_guard<std::mutex> g(rec.lock);
        rec.events.clear();
        rec.logs.clear();
    }
}

// A tracker that restarts at the leave request before answering it has not failed: it comes back
// operational with the new version, and no error is said.
TEST_F(UsbmanTest, TrackerGoneAtTheLeaveRequestIsNoFailure) {
    const std::string version = "2.41.0-test";
    auto package = usbsim::build_package(version, 24 + 4096 + 100);
    start(carrying(package, version));
    usbsim::device_config c;
    c.upgrade_mode = true;
    c.manifest_busy_polls = 0;
    c.leave_drops_off = true;
    usbsim::device &tracker = add_device(c);
    tracker.plug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 2; })) << rec.all_logs();
    {
        std::vector<uint32_t> added;
        std::lock_guard<std::mutex> g(rec.lock);
        for (auto &e : rec.events)
            if (e.kind == USBMAN_EVENT_ADDED) added.push_back(e.event.mode);
        EXPECT_EQ(added, (std::vector<uint32_t>{USBMAN_DEVICE_MODE_UPGRADE, USBMAN_DEVICE_MODE_OPERATIONAL}));
    }
    EXPECT_EQ(tracker.version(), version);
    EXPECT_FALSE(rec.has_log("Firmware upgrade of tracker")) << rec.all_logs();
    EXPECT_FALSE(rec.has_log("Leave upgrade mode request failed")) << rec.all_logs();
    int downloads = 0;
    for (auto &k : tracker.controls()) downloads += k.request_type == 0x41 && k.request == 1 && k.length == 24;
    EXPECT_EQ(downloads, 1);
}

// A tracker whose metadata cannot be read is taken as up to date.
TEST_F(UsbmanTest, UnreadableMetadataCountsAsEqualVersions) {
    auto package = usbsim::build_package("2.41.0-test", 1000);
    auto server = tracker_type(USBMAN_MODE_TRACKER_SERVER, 0x0120);
    server.package = package.data();
    server.package_size = uint32_t(package.size());
    std::strcpy(server.embedded_version, "2.41.0-test");
    start({server});
    usbsim::device_config c;
    c.version = "1.0.0-old";
    usbsim::device &tracker = add_device(c);
    tracker.fail_requests(0x30, true);
    tracker.plug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 1; }));
    EXPECT_EQ(event_at(0).event.mode, uint32_t(USBMAN_DEVICE_MODE_OPERATIONAL));
    EXPECT_TRUE(wait_for([&] { return rec.has_log("Device ID: 50 Message: Failed reading device metadata"); }));
    EXPECT_EQ(tracker.plug_count(), 1);
}

// Without a package the runtime carries no version: no check, no upgrade.
TEST_F(UsbmanTest, NoPackageMeansNoVersionCheck) {
    auto server = tracker_type(USBMAN_MODE_TRACKER_SERVER, 0x0120);
    std::strcpy(server.embedded_version, "2.41.0-test");   // a version without a package is not enough
    start({server});
    usbsim::device &tracker = add_device();
    tracker.plug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 1; }));
    EXPECT_EQ(event_at(0).event.mode, uint32_t(USBMAN_DEVICE_MODE_OPERATIONAL));
    for (auto &c : tracker.controls()) EXPECT_NE(c.request, 0x30);
    EXPECT_EQ(tracker.plug_count(), 1);
}

}  // namespace
}  // namespace usbtest
