// USB manager against simulated trackers: start rules, hot-plug, device ids, requests, unplug.
#include "tests/runtime/usb/usbman_fixture.h"

namespace usbtest {
namespace {

TEST_F(UsbmanTest, StartRulesAndRequestsWhileStopped) {
    EXPECT_EQ(usbman_connect(50, nullptr, on_data, nullptr, on_completion), USBMAN_REQUEST_NOT_RUNNING);
    EXPECT_EQ(usbman_timestamp(50, nullptr, on_completion), USBMAN_REQUEST_NOT_RUNNING);
    std::vector<usbman_device_type_t> nine(9, tracker_type(USBMAN_MODE_LOOPBACK, 0x0120));
    usbman_type_table_t too_many{nine.data(), 9};
    EXPECT_FALSE(usbman_start(on_event, nullptr, nullptr, on_log, nullptr, nullptr, &too_many));
    EXPECT_TRUE(rec.has_log("\"Invalid parameter\" in function \"usbman_start\""));
    usbman_type_table_t ok{nine.data(), 8};
    EXPECT_FALSE(usbman_start(nullptr, nullptr, nullptr, on_log, nullptr, nullptr, &ok));
    EXPECT_EQ(usbman_stop(), 0);

    // An empty table starts a manager that keeps no device.
    start({});
    usbsim::device &tracker = add_device();
    tracker.plug();
    EXPECT_FALSE(usbman_start(on_event, nullptr, nullptr, on_log, nullptr, nullptr, &ok));
    EXPECT_TRUE(rec.has_log("[ERROR] \"Trying to start already started USB manager\""));
    uint8_t byte = 0;
    EXPECT_EQ(usbman_write(50, 100, &byte, 0, nullptr, on_completion), USBMAN_REQUEST_BAD_ARGUMENT);
    EXPECT_EQ(usbman_write(50, 100, nullptr, 1, nullptr, on_completion), USBMAN_REQUEST_BAD_ARGUMENT);
    EXPECT_EQ(usbman_connect(50, nullptr, nullptr, nullptr, on_completion), USBMAN_REQUEST_BAD_ARGUMENT);
    // Stop returns once the manager thread has ended, after its start-up scan: an event for the
    // plugged device would have come by then.
    EXPECT_EQ(usbman_stop(), 1);
    EXPECT_EQ(rec.count_events(USBMAN_EVENT_ADDED), 0u);
}

TEST_F(UsbmanTest, HotPlugReportsAddedAndRemovedWithFreshIds) {
    start_operational();
    usbsim::device_config c;
    c.serial = "KX9Q1HOT0001";
    usbsim::device &tracker = add_device(c);
    tb->add_plain(0x3A7C, 0x0120, "OTHERSERIAL");   // serial does not match: ignored
    tb->add_plain(0x046D, 0x0120, "KX9Q1VENDOR");   // vendor not in the table: ignored
    tracker.plug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 1; }));
    auto added = event_at(0);
    EXPECT_EQ(added.event.device_id, 50u);
    EXPECT_EQ(added.event.vendor_id, 0x3A7C);
    EXPECT_EQ(added.event.product_id, 0x0120);
    EXPECT_EQ(added.event.mode, uint32_t(USBMAN_DEVICE_MODE_OPERATIONAL));
    EXPECT_STREQ(added.event.serial, "KX9Q1HOT0001");
    EXPECT_TRUE(wait_for([&] { return rec.has_log("Device ID: 50 Message: Using new (ctrl1) timestamp method"); }));

    tracker.unplug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_REMOVED) == 1; }));
    EXPECT_EQ(event_at(1).event.device_id, 50u);
    tracker.plug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 2; }));
    EXPECT_EQ(event_at(2).event.device_id, 51u);

    // Stopping reports every reported device removed, once.
    EXPECT_EQ(usbman_stop(), 1);
    EXPECT_EQ(rec.count_events(USBMAN_EVENT_REMOVED), 2u);
    EXPECT_EQ(event_at(3).event.device_id, 51u);
    EXPECT_EQ(rec.count_events(USBMAN_EVENT_OPEN_FAILED), 0u);
}

// Once a stop was asked, a tracker plugged meanwhile is not taken over: its takeover would hold
// the stop, and no one would be served by it. A tracker that leaves is still followed. Events are
// handled in turn, so the first tracker's removal, plugged out after the second came, shows the
// second's arrival was seen.
TEST_F(UsbmanTest, ATrackerPluggedAfterTheStopWasAskedIsNotTakenOver) {
    start_operational();
    usbsim::device_config a, b;
    a.serial = "KX9Q1STOPA";
    b.serial = "KX9Q1STOPB";
    usbsim::device &first = add_device(a);
    usbsim::device &second = add_device(b);
    first.plug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 1; }));
    usbman_stop_soon();
    second.plug();
    first.unplug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_REMOVED) == 1; }));
    EXPECT_EQ(rec.count_events(USBMAN_EVENT_ADDED), 1u) << "the tracker plugged during the stop was taken over";
    EXPECT_EQ(usbman_stop(), 1);
}

TEST_F(UsbmanTest, UnopenableDeviceIsReportedAndConsumesNoId) {
    start_operational();
    tb->add_plain(0x3A7C, 0x0120, "KX9Q1NONODE");   // listed, but it has no device node
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_OPEN_FAILED) >= 1; }));
    auto e = event_at(0);
    EXPECT_EQ(e.event.device_id, 0u);
    EXPECT_EQ(e.event.mode, 0u);
    EXPECT_STREQ(e.event.serial, "KX9Q1NONODE");
    // The line is written by the manager's thread, which may post the event first.
    // It names the node and why it would not open, so an operator can tell a missing udev rule
    // (EACCES) from a node that went away.
    EXPECT_TRUE(wait_for([&] {
        return rec.has_log("pul_device_open() failed for 3A7C:0120, KX9Q1NONODE: cannot open /dev/bus/usb/");
    })) << rec.all_logs();
    EXPECT_TRUE(rec.has_log(": No such file or directory (errno 2)")) << rec.all_logs();
    usbsim::device &tracker = add_device();
    tracker.plug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 1; }));
    std::lock_guard<std::mutex> g(rec.lock);
    for (auto &r : rec.events)
        if (r.kind == USBMAN_EVENT_ADDED) {
            EXPECT_EQ(r.event.device_id, 50u);
        }
}

TEST_F(UsbmanTest, FailedDeviceModeCreationStillConsumesAnId) {
    start_operational();
    usbsim::device_config c;
    c.serial = "KX9Q1BUSY";
    usbsim::device &busy = add_device(c);
    busy.fail_claim(true);
    busy.plug();
    ASSERT_TRUE(wait_for([&] { return rec.has_log("Failed to create device mode object for 3A7C:0120, KX9Q1BUSY"); }));
    usbsim::device &good = add_device();
    good.plug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 1; }));
    // Every scan retries the busy device, and each attempt takes an id of its own.
    EXPECT_GE(event_at(0).event.device_id, 51u);
}

TEST_F(UsbmanTest, SeventeenthDeviceIsNotOpened) {
    start({tracker_type(USBMAN_MODE_LOOPBACK, 0x0120)});
    // One at a time, each seen before the next: a burst of plugs can fill the hot-plug event
    // socket of a loaded machine faster than a scan reads it, which the test bed cannot take.
    for (int i = 0; i < 17; ++i) {
        usbsim::device_config c;
        c.serial = "KX9Q1N" + std::to_string(i);
        add_device(c).plug();
        if (i < 16) {
            ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == size_t(i + 1); }));
        }
    }
    ASSERT_TRUE(wait_for([&] { return rec.has_log("\"Maximum number of devices reached\""); }));
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 16; }));
    EXPECT_EQ(usbman_stop(), 1);
    EXPECT_EQ(rec.count_events(USBMAN_EVENT_REMOVED), 16u);
}

TEST_F(UsbmanTest, RequestsForMissingDevicesAndModesWithoutTheOperation) {
    start({tracker_type(USBMAN_MODE_FIRMWARE_UPGRADE, 0x0102)});
    usbsim::device_config c;
    c.upgrade_mode = true;
    usbsim::device &tracker = add_device(c);
    tracker.plug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 1; }));
    EXPECT_EQ(event_at(0).event.mode, uint32_t(USBMAN_DEVICE_MODE_UPGRADE));
    // Without a package the object stays, reported, without a download.
    EXPECT_TRUE(wait_for([&] { return rec.has_log("Device ID: 50 Message: FW upgrade device mode init failed"); }));
    EXPECT_TRUE(wait_for([&] { return rec.has_log("FW Upgrade mode: 4 Progress :0 percent"); }));

    EXPECT_EQ(connect(77), 0u);
    EXPECT_EQ(completion_at(0).status, uint32_t(USBMAN_STATUS_NO_DEVICE));
    EXPECT_EQ(completion_at(0).kind, uint32_t(USBMAN_COMPLETION_CONNECT));
    uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(usbman_write(50, 100, bytes, 4, nullptr, on_completion), USBMAN_REQUEST_POSTED);
    auto w = request_done(1);
    EXPECT_EQ(w.kind, uint32_t(USBMAN_COMPLETION_WRITE));
    EXPECT_EQ(w.status, uint32_t(USBMAN_STATUS_FAILED));
    ASSERT_EQ(usbman_timestamp(50, nullptr, on_completion), USBMAN_REQUEST_POSTED);
    auto t = request_done(2);
    EXPECT_EQ(t.kind, uint32_t(USBMAN_COMPLETION_TIMESTAMP));
    EXPECT_EQ(t.status, uint32_t(USBMAN_STATUS_FAILED));
    EXPECT_TRUE(tracker.received_image().empty());
}

}  // namespace
}  // namespace usbtest
