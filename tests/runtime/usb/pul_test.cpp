// USB access layer against simulated devices: enumeration, hot-plug, transfers, URBs, unplug.
#include "runtime/usb/pul.h"
#include "tests/support/usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Each test gets a fresh simulated test bed and a started layer. TearDown stops the monitor before
// the layer. LifecycleAndArguments stops the layer itself and starts it again at its end, so
// TearDown still finds it running.
class PulTest : public ::testing::Test {
protected:
    void SetUp() override {
        tb = usbsim::testbed::create();
        // create returns null outside the umockdev wrapper. An ASSERT in SetUp ends the test
        // before its body runs.
        ASSERT_NE(tb, nullptr) << "run under umockdev-wrapper";
        // Because the layer is started here, a later pul_start in a test body returns PUL_BUSY, as
        // LifecycleAndArguments checks.
        ASSERT_EQ(pul_start(), PUL_OK);
    }
    void TearDown() override {
        // pul_monitor_stop returns 0 when no monitor runs, so calling it here when a test never
        // started one just returns 0.
        pul_monitor_stop();
        pul_stop();
    }
    pul_device_list_t list_vendor(uint16_t vendor) {
        // count says how many entries of vendor_ids are used. A count of 0 lists nothing even if
        // an entry is set, as the enumeration test shows.
        pul_vendor_filter_t f{};
        f.vendor_ids[0] = vendor;
        f.count = 1;
        pul_device_list_t l{};
        // EXPECT rather than ASSERT, so a failed enumeration still returns the zero-initialised
        // list with count 0.
        EXPECT_EQ(pul_enumerate_devices(&f, &l), PUL_OK);
        return l;
    }
    // Opens the single simulated tracker of the test.
    pul_handle_t *open_tracker(usbsim::device &dev) {
        // The match is by devnode because the list can hold other devices of the same vendor, such
        // as the ones add_plain creates.
        auto l = list_vendor(0x3A7C);
        for (uint32_t i = 0; i < l.count; ++i) {
            if (dev.devnode() != l.devices[i].devnode) continue;
            pul_handle_t *h = nullptr;
            EXPECT_EQ(pul_device_open(&l.devices[i], &h), PUL_OK);
            return h;
        }
        // Reached when no listed devnode matches. The null return makes the callers' ASSERT_NE
        // stop the test.
        ADD_FAILURE() << "tracker not enumerated";
        return nullptr;
    }
    std::unique_ptr<usbsim::testbed> tb;
};

TEST_F(PulTest, ResultNamesCoverEveryValue) {
    // Every named result must have its own name and text. Values outside the set, such as 6 and -1
    // below, fall back to PUL_UNKNOWN and "unknown result".
    const int values[] = {PUL_OK, PUL_BAD_ARGUMENT, PUL_BUSY, PUL_SYSTEM_ERROR, PUL_NOT_CLAIMED,
                          PUL_OPEN_FAILED, PUL_CONTROL_FAILED, PUL_UDEV_FAILED};
    for (int v : values) {
        EXPECT_STRNE(pul_result_name(v), "PUL_UNKNOWN") << v;
        EXPECT_STRNE(pul_result_text(v), "unknown result") << v;
    }
    EXPECT_STREQ(pul_result_name(6), "PUL_UNKNOWN");
    EXPECT_STREQ(pul_result_text(-1), "unknown result");
}

TEST_F(PulTest, LifecycleAndArguments) {
    // SetUp already started the layer. While it runs, null arguments give BAD_ARGUMENT. Once
    // stopped, a second stop, enumeration and open all give BUSY.
    EXPECT_EQ(pul_start(), PUL_BUSY);
    EXPECT_EQ(pul_enumerate_devices(nullptr, nullptr), PUL_BAD_ARGUMENT);
    ASSERT_EQ(pul_stop(), PUL_OK);
    EXPECT_EQ(pul_stop(), PUL_BUSY);
    // Aggregate initialisation sets vendor_ids first, then count.
    pul_vendor_filter_t f{{0x3A7C}, 1};
    pul_device_list_t l{};
    EXPECT_EQ(pul_enumerate_devices(&f, &l), PUL_BUSY);
    pul_device_t d{};
    pul_handle_t *h = nullptr;
    EXPECT_EQ(pul_device_open(&d, &h), PUL_BUSY);
    // Time-outs and the accessors do not depend on the layer running.
    pul_handle_t *fake = reinterpret_cast<pul_handle_t *>(&d);
    pul_request_t *t = pul_request_create_timeout(fake, 9, 10);
    ASSERT_NE(t, nullptr);
    uint32_t user = 0;
    EXPECT_EQ(pul_request_get_user(t, &user), PUL_OK);
    EXPECT_EQ(user, 9u);
    EXPECT_EQ(pul_request_destroy(t), PUL_OK);
    // Restarted so that TearDown's pul_stop finds the layer running.
    ASSERT_EQ(pul_start(), PUL_OK);
}

TEST_F(PulTest, EnumerationListsCompleteDevicesOfTheFilteredVendors) {
    usbsim::device_config c;
    c.serial = "KX9Q1ENUM";
    usbsim::device tracker(*tb, c);
    tracker.plug();
    tb->add_plain(0x3A7C, 0x0120, nullptr);        // no serial: not listed
    tb->add_plain(0x046D, 0xC52B, "OTHERVENDOR");  // vendor not in the filter

    auto l = list_vendor(0x3A7C);
    // Only the tracker qualifies: the plain device without a serial and the other vendor's device
    // are both left out.
    ASSERT_EQ(l.count, 1u);
    const pul_device_t &d = l.devices[0];
    EXPECT_EQ(d.vendor_id, 0x3A7C);
    EXPECT_EQ(d.product_id, 0x0120);
    EXPECT_EQ(d.device_class, 0xFF);
    EXPECT_STREQ(d.serial, "KX9Q1ENUM");
    EXPECT_EQ(tracker.devnode(), d.devnode);

    // count 0 ignores the vendor entry and returns an empty list with PUL_OK.
    pul_vendor_filter_t none{{0x3A7C}, 0};
    EXPECT_EQ(pul_enumerate_devices(&none, &l), PUL_OK);
    EXPECT_EQ(l.count, 0u);
    // With two vendors, the tracker and the OTHERVENDOR device are listed. The serial-less device
    // is still excluded, giving 2.
    pul_vendor_filter_t both{{0x046D, 0x3A7C}, 2};
    EXPECT_EQ(pul_enumerate_devices(&both, &l), PUL_OK);
    EXPECT_EQ(l.count, 2u);
    // pul_device_find returns an index of 0 or more on a match and -1 otherwise. Changing only
    // product_id is enough to miss, so matching compares the product id.
    EXPECT_EQ(pul_device_find(&l, &d) >= 0, true);
    pul_device_t other = d;
    other.product_id = 0x0102;
    EXPECT_EQ(pul_device_find(&l, &other), -1);
}

TEST_F(PulTest, EnumerationStopsAtFiftyDevices) {
    // 51 matching devices are added, but the list stops at 50. list_vendor still expects PUL_OK,
    // so the extra device is dropped without an error.
    for (int i = 0; i < 51; ++i) tb->add_plain(0x3A7C, 0x0120, "KX9Q1MANY");
    auto l = list_vendor(0x3A7C);
    EXPECT_EQ(l.count, 50u);
}

TEST_F(PulTest, OpenSlotsAndInterfaceClaims) {
    usbsim::device tracker(*tb, {});
    tracker.plug();
    auto l = list_vendor(0x3A7C);
    ASSERT_EQ(l.count, 1u);
    // Each open of the same device takes its own slot. Once all PUL_MAX_OPEN slots are used, one
    // more open gives BUSY.
    pul_handle_t *h[PUL_MAX_OPEN] = {};
    for (auto &slot : h) ASSERT_EQ(pul_device_open(&l.devices[0], &slot), PUL_OK);
    pul_handle_t *extra = nullptr;
    EXPECT_EQ(pul_device_open(&l.devices[0], &extra), PUL_BUSY);
    pul_device_t missing = l.devices[0];
    // The path does not exist in the test bed. It is opened only after h[0] frees a slot, so its
    // OPEN_FAILED comes from the open itself, not from a lack of slots.
    std::strcpy(missing.devnode, "/dev/bus/usb/009/099");
    ASSERT_EQ(pul_device_close(h[0]), PUL_OK);
    // Closing a handle that is already closed gives BUSY.
    EXPECT_EQ(pul_device_close(h[0]), PUL_BUSY);
    EXPECT_EQ(pul_device_open(&missing, &extra), PUL_OPEN_FAILED);

    pul_handle_t *dev = h[1];
    EXPECT_EQ(pul_interface_claim(dev, 0), PUL_OK);
    // Claiming an interface that is already claimed succeeds without asking the device again, so
    // claim_calls stays at 1.
    EXPECT_EQ(pul_interface_claim(dev, 0), PUL_OK);   // already ours: not asked again
    EXPECT_EQ(tracker.claim_calls(), 1);
    EXPECT_EQ(pul_interface_claim(dev, 1), PUL_OK);
    EXPECT_EQ(pul_interface_claim(dev, 2), PUL_OK);
    EXPECT_EQ(pul_interface_claim(dev, 3), PUL_OK);
    // Interfaces 0 to 3 are held at once; a fifth distinct interface, number 4, is refused with
    // BUSY.
    EXPECT_EQ(pul_interface_claim(dev, 4), PUL_BUSY);
    // Releasing an interface never claimed (7), or one already released (2), gives NOT_CLAIMED.
    EXPECT_EQ(pul_interface_release(dev, 7), PUL_NOT_CLAIMED);
    EXPECT_EQ(pul_interface_release(dev, 2), PUL_OK);
    EXPECT_EQ(pul_interface_release(dev, 2), PUL_NOT_CLAIMED);
    tracker.fail_claim(true);
    // A claim refused by the simulated device comes back as SYSTEM_ERROR, here on another handle
    // to the same device.
    EXPECT_EQ(pul_interface_claim(h[2], 0), PUL_SYSTEM_ERROR);
    // Starts at 1 because h[0] was closed above.
    for (int i = 1; i < PUL_MAX_OPEN; ++i) EXPECT_EQ(pul_device_close(h[i]), PUL_OK);
}

TEST_F(PulTest, CloseForgetsPendingRequests) {
    usbsim::device tracker(*tb, {});
    tracker.plug();
    pul_handle_t *h = open_tracker(tracker);
    ASSERT_NE(h, nullptr);
    uint8_t buf[64];
    pul_request_t *r = pul_request_create_bulk_in(h, 0, 0x83, buf, sizeof buf);
    pul_request_t *w = pul_request_create_wakeup(h, 1);
    ASSERT_EQ(pul_request_submit(r), PUL_OK);
    ASSERT_EQ(pul_request_submit(w), PUL_OK);
    // Close succeeds while a read and a wake-up are still submitted.
    ASSERT_EQ(pul_device_close(h), PUL_OK);
    // The slot is reused; the old requests must not touch the new device's list.
    pul_handle_t *again = open_tracker(tracker);
    // Reopening hands back the same handle pointer, so the closed slot is reused.
    ASSERT_EQ(again, h);
    // A request submitted before the close cannot be submitted again, yet it can still be
    // destroyed. The reap on the new handle finds nothing, so none of the old requests carried
    // over to it.
    EXPECT_EQ(pul_request_submit(r), PUL_SYSTEM_ERROR);
    EXPECT_EQ(pul_request_destroy(r), PUL_OK);
    EXPECT_EQ(pul_request_destroy(w), PUL_OK);
    EXPECT_EQ(pul_request_reap(again), nullptr);
    EXPECT_EQ(pul_device_close(again), PUL_OK);
}

TEST_F(PulTest, ControlTransfersAndDeviceClock) {
    usbsim::device tracker(*tb, {});
    tracker.plug();
    pul_handle_t *h = open_tracker(tracker);
    ASSERT_NE(h, nullptr);
    // pul_ctrl1_timestamp_get returns 1 on success and 0 on failure. Readings taken with arguments
    // 1 then 0 must not decrease and must lie between `before` and the simulator's clock
    // afterwards. The argument 2 is rejected.
    uint64_t t1 = 0, t0 = 0, before = tracker.clock_us();
    EXPECT_EQ(pul_ctrl1_timestamp_get(h, 1, &t1), 1);
    EXPECT_EQ(pul_ctrl1_timestamp_get(h, 0, &t0), 1);
    EXPECT_GE(t1, before);
    EXPECT_GE(t0, t1);
    EXPECT_LE(t0, tracker.clock_us());
    EXPECT_EQ(pul_ctrl1_timestamp_get(h, 2, &t0), 0);
    // Failing request 0x46 in the simulator makes the timestamp call fail, so the timestamp goes
    // through that request.
    tracker.fail_requests(0x46, true);
    EXPECT_EQ(pul_ctrl1_timestamp_get(h, 1, &t1), 0);

    uint8_t buf[4];
    pul_control_setup_t stalled{0xC1, 0x99, 0, 0, sizeof buf, buf};
    // The simulator stalls request 0x99, which gives CONTROL_FAILED. A null count pointer is
    // accepted.
    EXPECT_EQ(pul_device_control_transfer(h, &stalled, nullptr), PUL_CONTROL_FAILED);
    pul_control_setup_t open_channel{0x41, 0x41, 3, 0, 0, nullptr};
    int n = -1;
    // A zero-length transfer reports 0 through n. The simulator records it with request 0x41 and
    // value 3.
    EXPECT_EQ(pul_device_control_transfer(h, &open_channel, &n), PUL_OK);
    EXPECT_EQ(n, 0);
    auto controls = tracker.controls();
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.back().request, 0x41);
    EXPECT_EQ(controls.back().value, 3);
    EXPECT_EQ(pul_device_close(h), PUL_OK);
}

TEST_F(PulTest, BulkOutIsSentInPiecesOfAtMost16K) {
    usbsim::device tracker(*tb, {});
    tracker.plug();
    pul_handle_t *h = open_tracker(tracker);
    ASSERT_NE(h, nullptr);
    // 40000 bytes to endpoint 5 are split into 16384 + 16384 + 7232, where 7232 = 40000 − 2 ×
    // 16384.
    std::vector<uint8_t> bytes(40000, 0xAB);
    EXPECT_EQ(pul_device_bulk_transfer(h, 5, bytes.data(), int(bytes.size())), PUL_OK);
    EXPECT_EQ(tracker.bulk_out_sizes(5), (std::vector<size_t>{16384, 16384, 7232}));
    // A zero length returns OK and sends nothing. An endpoint with the 0x80 bit set (0x85) or a
    // null buffer gives BAD_ARGUMENT without reaching the device, so the recorded sizes stay at 3.
    EXPECT_EQ(pul_device_bulk_transfer(h, 5, bytes.data(), 0), PUL_OK);
    EXPECT_EQ(pul_device_bulk_transfer(h, 0x85, bytes.data(), 10), PUL_BAD_ARGUMENT);
    EXPECT_EQ(pul_device_bulk_transfer(h, 5, nullptr, 10), PUL_BAD_ARGUMENT);
    EXPECT_EQ(tracker.bulk_out_sizes(5).size(), 3u);
    tracker.fail_bulk_out(true);
    EXPECT_EQ(pul_device_bulk_transfer(h, 5, bytes.data(), 10), PUL_SYSTEM_ERROR);
    EXPECT_EQ(pul_device_close(h), PUL_OK);
}

TEST_F(PulTest, RequestRules) {
    usbsim::device tracker(*tb, {});
    tracker.plug();
    pul_handle_t *h = open_tracker(tracker);
    ASSERT_NE(h, nullptr);
    // The time-out limit is inclusive: PUL_MAX_TIMEOUT_MS is accepted and one more gives a null
    // request.
    EXPECT_EQ(pul_request_create_timeout(h, 0, PUL_MAX_TIMEOUT_MS + 1), nullptr);
    pul_request_t *t1 = pul_request_create_timeout(h, 1, PUL_MAX_TIMEOUT_MS);
    pul_request_t *t2 = pul_request_create_timeout(h, 2, 50);
    ASSERT_TRUE(t1 && t2);
    uint8_t buf[64];
    EXPECT_EQ(pul_request_create_bulk_in(h, 0, 0x03, buf, sizeof buf), nullptr);   // not an IN endpoint
    pul_request_t *bulk = pul_request_create_bulk_in(h, 3, 0x83, buf, sizeof buf);
    ASSERT_NE(bulk, nullptr);
    // Signalling is only accepted for wake-up requests; a bulk read gives BAD_ARGUMENT.
    EXPECT_EQ(pul_request_signal(bulk), PUL_BAD_ARGUMENT);

    // With nothing submitted, reap returns null at once instead of blocking.
    EXPECT_EQ(pul_request_reap(h), nullptr);   // nothing pending
    EXPECT_EQ(pul_request_submit(t1), PUL_OK);
    // A request that is already pending cannot be submitted again. A second time-out on the same
    // device is refused while t1 is pending. Destroying t1 makes room, so t2 is then accepted.
    EXPECT_EQ(pul_request_submit(t1), PUL_SYSTEM_ERROR);
    EXPECT_EQ(pul_request_submit(t2), PUL_SYSTEM_ERROR);   // one time-out per device
    EXPECT_EQ(pul_request_destroy(t1), PUL_OK);

    EXPECT_EQ(pul_request_submit(t2), PUL_OK);
    pul_bulk_result_t r{};
    // A request that has not finished yet reports BUSY for its result.
    EXPECT_EQ(pul_request_get_result(t2, &r), PUL_BUSY);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pul_request_reap(h), t2);
    // The reap blocks until the 50 ms time-out expires. The 45 ms bound allows 5 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(pul_request_destroy(t2), PUL_OK);
    EXPECT_EQ(pul_request_destroy(bulk), PUL_OK);
    EXPECT_EQ(pul_device_close(h), PUL_OK);
}

TEST_F(PulTest, BulkInReadsWakeUpAndUnplug) {
    usbsim::device tracker(*tb, {});
    tracker.plug();
    pul_handle_t *h = open_tracker(tracker);
    ASSERT_NE(h, nullptr);
    // Static storage keeps the four PUL_MAX_TRANSFER buffers off the stack.
    static uint8_t bufs[4][PUL_MAX_TRANSFER];
    pul_request_t *reqs[4];
    for (uint32_t i = 0; i < 4; ++i) {
        reqs[i] = pul_request_create_bulk_in(h, i, 0x83, bufs[i], 20000);   // cut to 16384
        ASSERT_NE(reqs[i], nullptr);
        ASSERT_EQ(pul_request_submit(reqs[i]), PUL_OK);
    }
    pul_request_t *wake = pul_request_create_wakeup(h, 5);
    ASSERT_NE(wake, nullptr);
    ASSERT_EQ(pul_request_submit(wake), PUL_OK);
    // Only the four reads count as submitted URBs in the simulator; the wake-up is not among them.
    EXPECT_EQ(tracker.submitted_urbs(), 4);

    // Ten transfers arrive in order; each reaped request is submitted again.
    std::thread producer([&] {
        for (int i = 0; i < 10; ++i) {
            std::vector<uint8_t> chunk(1000 + size_t(i), uint8_t('a' + i));
            tracker.send_in(chunk.data(), chunk.size());
        }
    });
    // Transfers fill the reads in arrival order: read i receives 1000 + i bytes starting with 'a'
    // + i. Resubmitting each one keeps four reads pending for the rest of the ten transfers.
    for (int i = 0; i < 10; ++i) {
        pul_request_t *r = pul_request_reap(h);
        ASSERT_NE(r, nullptr);
        pul_bulk_result_t res{};
        ASSERT_EQ(pul_request_get_result(r, &res), PUL_OK);
        EXPECT_EQ(res.status, 0u);
        EXPECT_EQ(res.endpoint, 0x83);
        EXPECT_EQ(res.received, 1000u + unsigned(i));
        EXPECT_EQ(res.buffer[0], 'a' + i);
        ASSERT_EQ(pul_request_submit(r), PUL_OK);
    }
    producer.join();

    // Another thread interrupts a blocked reap.
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pul_request_signal(wake);
    });
    // The reap blocks until the waker signals about 20 ms later, then returns the wake-up request.
    EXPECT_EQ(pul_request_reap(h), wake);
    waker.join();

    // Unplugged mid-read: every pending read fails, then the device is gone.
    tracker.unplug();
    // After the unplug, each of the four pending reads is reaped with status PUL_CONTROL_FAILED.
    for (int i = 0; i < 4; ++i) {
        pul_request_t *r = pul_request_reap(h);
        ASSERT_NE(r, nullptr);
        pul_bulk_result_t res{};
        pul_request_get_result(r, &res);
        EXPECT_EQ(res.status, uint32_t(PUL_CONTROL_FAILED));
    }
    // Submitting after the unplug gives SYSTEM_ERROR. Reap then returns null because nothing is
    // pending, yet destroy and close still succeed.
    EXPECT_EQ(pul_request_submit(reqs[0]), PUL_SYSTEM_ERROR);
    EXPECT_EQ(pul_request_reap(h), nullptr);
    for (auto *r : reqs) EXPECT_EQ(pul_request_destroy(r), PUL_OK);
    EXPECT_EQ(pul_request_destroy(wake), PUL_OK);
    EXPECT_EQ(pul_device_close(h), PUL_OK);
}

// A bulk read on the tracker's IN pipe, submitted through a descriptor of its own, as another
// process that holds the device node does.
struct other_descriptor_read {
    // Opens the device node separately and submits a 64-byte bulk read on 0x83 through usbdevfs.
    // ok is false if either the open or the submit fails.
    explicit other_descriptor_read(usbsim::device &tracker)
        : fd(open(tracker.devnode().c_str(), O_RDWR | O_CLOEXEC)) {
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = 0x83;
        urb.buffer = buffer.data();
        urb.buffer_length = int(buffer.size());
        ok = fd >= 0 && ioctl(fd, USBDEVFS_SUBMITURB, &urb) == 0;
    }
    ~other_descriptor_read() {
        if (fd >= 0) close(fd);
    }
    bool submitted() const { return ok; }
    int fd;
    std::array<uint8_t, 64> buffer{};
    bool ok = false;
    usbdevfs_urb urb{};   // last: it ends in a flexible array
};

// A read waits for a transfer of its own: the device showing a finished transfer that another
// descriptor submitted (so nothing this handle may reap) neither ends its input nor holds it in a
// reap; its time-out and, later, its own transfer come as ever.
TEST_F(PulTest, AFinishedTransferOfAnotherDescriptorLeavesTheReadWaiting) {
    usbsim::device tracker(*tb, {});
    tracker.plug();
    // Submitted before the layer's read, so the first transfer fills this URB instead.
    other_descriptor_read other(tracker);
    ASSERT_TRUE(other.submitted());
    pul_handle_t *h = open_tracker(tracker);
    ASSERT_NE(h, nullptr);
    static uint8_t buf[PUL_MAX_TRANSFER];
    pul_request_t *read = pul_request_create_bulk_in(h, 1, 0x83, buf, sizeof buf);
    ASSERT_EQ(pul_request_submit(read), PUL_OK);
    const uint8_t first[3] = {1, 2, 3};
    tracker.send_in(first, sizeof first);   // fills the other descriptor's transfer, submitted first

    pul_request_t *timeout = pul_request_create_timeout(h, 2, 100);
    ASSERT_EQ(pul_request_submit(timeout), PUL_OK);
    // The time-out is reaped after 100 ms, so the other descriptor's finished URB neither
    // completed the read nor held the reap.
    EXPECT_EQ(pul_request_reap(h), timeout);

    void *done = nullptr;
    // usbdevfs hands back the address of the URB that was submitted, so the reaped pointer equals
    // &other.urb.
    ASSERT_EQ(ioctl(other.fd, USBDEVFS_REAPURBNDELAY, &done), 0);
    EXPECT_EQ(done, &other.urb);
    const uint8_t second[2] = {4, 5};
    tracker.send_in(second, sizeof second);
    // With the other URB gone, the next transfer fills the layer's read: 2 bytes, starting with 4.
    ASSERT_EQ(pul_request_reap(h), read);
    pul_bulk_result_t res{};
    ASSERT_EQ(pul_request_get_result(read, &res), PUL_OK);
    EXPECT_EQ(res.received, 2u);
    EXPECT_EQ(res.buffer[0], 4);
    EXPECT_EQ(pul_request_destroy(read), PUL_OK);
    EXPECT_EQ(pul_request_destroy(timeout), PUL_OK);
    EXPECT_EQ(pul_device_close(h), PUL_OK);
}

// A reader thread's stop: while the device shows a finished transfer that is not this handle's
// (nothing to reap), the wake-up still ends the reap, and the wait meanwhile does not spin on the
// device: the reaps it asks for are a few per wait, not one after another.
TEST_F(PulTest, AWakeUpEndsAReapWhileTheDeviceShowsAnotherDescriptorsTransfer) {
    usbsim::device tracker(*tb, {});
    tracker.plug();
    other_descriptor_read other(tracker);
    ASSERT_TRUE(other.submitted());
    const uint8_t bytes[3] = {1, 2, 3};
    tracker.send_in(bytes, sizeof bytes);   // the other descriptor's transfer finishes, unreaped
    pul_handle_t *h = open_tracker(tracker);
    ASSERT_NE(h, nullptr);
    static uint8_t buf[PUL_MAX_TRANSFER];
    // The read comes before the wake-up among the handle's requests, as a reader thread's do.
    pul_request_t *read = pul_request_create_bulk_in(h, 1, 0x83, buf, sizeof buf);
    ASSERT_EQ(pul_request_submit(read), PUL_OK);
    pul_request_t *wake = pul_request_create_wakeup(h, 2);
    ASSERT_EQ(pul_request_submit(wake), PUL_OK);
    std::atomic<int> reaps{0};
    // The gate sees every request that reaches the simulated device and counts only the two reap
    // requests.
    tracker.set_request_gate([&](unsigned long request) {
        if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) ++reaps;
    });
    std::atomic<pul_request_t *> reaped{nullptr};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        reaped = pul_request_reap(h);
        done = true;
    });
    // The reader is blocked for these 100 ms before the signal. Any reaps counted in this window
    // are what the final check bounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(pul_request_signal(wake), PUL_OK);
    // Waits up to 2000 × 5 ms = 10 s for the reader to return.
    for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool ended = done;
    const int asked = reaps;
    // If the reader is still blocked, reaping the other descriptor's URB lets the layer's reap
    // return, so join does not hang.
    if (!ended) {
        // Only to let the test end: the other descriptor takes its transfer, so the reap sees the
        // wake-up at last.
        void *urb = nullptr;
        ioctl(other.fd, USBDEVFS_REAPURBNDELAY, &urb);
    }
    reader.join();
    // Removed after the join so that requests made by the later destroy and close calls are not
    // counted.
    tracker.set_request_gate({});
    EXPECT_TRUE(ended) << "the reap did not see its wake-up (" << asked << " reaps asked meanwhile)";
    EXPECT_EQ(reaped.load(), wake);
    // A spinning reap asks thousands of times in the 0.1 s before the wake-up.
    EXPECT_LT(asked, 100) << "reaps asked while nothing was there to reap";
    EXPECT_EQ(pul_request_destroy(read), PUL_OK);
    EXPECT_EQ(pul_request_destroy(wake), PUL_OK);
    EXPECT_EQ(pul_device_close(h), PUL_OK);
}

TEST_F(PulTest, DestroyDiscardsAPendingRead) {
    usbsim::device tracker(*tb, {});
    tracker.plug();
    pul_handle_t *h = open_tracker(tracker);
    ASSERT_NE(h, nullptr);
    uint8_t buf[512];
    pul_request_t *r = pul_request_create_bulk_in(h, 0, 0x83, buf, sizeof buf);
    ASSERT_EQ(pul_request_submit(r), PUL_OK);
    // Destroying a pending read withdraws its URB from the device, taking the count from 1 to 0.
    EXPECT_EQ(tracker.submitted_urbs(), 1);
    EXPECT_EQ(pul_request_destroy(r), PUL_OK);
    EXPECT_EQ(tracker.submitted_urbs(), 0);
    EXPECT_EQ(pul_device_close(h), PUL_OK);
}

// A global, because the hot-plug callback given to pul_monitor_start is a plain function with no
// arguments.
std::atomic<int> g_hotplugs{0};
void count_hotplug() { g_hotplugs++; }

TEST_F(PulTest, MonitorReportsAddAndRemove) {
    g_hotplugs = 0;
    // A null callback is refused, and so is a second start while a monitor is already running.
    EXPECT_FALSE(pul_monitor_start(nullptr));
    ASSERT_TRUE(pul_monitor_start(count_hotplug));
    EXPECT_FALSE(pul_monitor_start(count_hotplug));
    // The device is added only after wait_monitor has succeeded within 2000 ms.
    ASSERT_TRUE(tb->wait_monitor(2000));
    std::string sys = tb->add_plain(0x3A7C, 0x0120, "KX9Q1HOT");
    usbsim::device d(*tb, {});
    // d is never plugged; it is used only for its wait_until, which polls the counter for up to
    // 2000 ms. The add should bring the counter to 1 and the remove to 2.
    ASSERT_TRUE(d.wait_until([] { return g_hotplugs >= 1; }, 2000));
    tb->remove(sys);
    ASSERT_TRUE(d.wait_until([] { return g_hotplugs >= 2; }, 2000));
    // Stop returns 1 when a monitor was running and 0 when none is.
    EXPECT_EQ(pul_monitor_stop(), 1);
    EXPECT_EQ(pul_monitor_stop(), 0);

    // The capture-less lambda converts to a function pointer. A null callback and a second
    // registration both return 0; unregistering returns 1, then 0.
    auto power = [](uint32_t) {};
    EXPECT_EQ(pul_register_power_callback(nullptr), 0);
    EXPECT_EQ(pul_register_power_callback(power), 1);
    EXPECT_EQ(pul_register_power_callback(power), 0);
    EXPECT_EQ(pul_unregister_power_callback(), 1);
    EXPECT_EQ(pul_unregister_power_callback(), 0);
}

}  // namespace
