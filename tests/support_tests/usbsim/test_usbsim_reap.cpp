// The simulated device's reap observer: what a host reaps from bulk IN is what the observer sees,
// one call a transfer that carried bytes, none for a transfer given back empty.
#include "tests/support/usbsim/usbsim.h"
#include "tests/support_tests/usbsim/usbsim_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>


namespace {

using usbsim_test::host;

struct seen {
    std::vector<uint8_t> endpoints;
    std::vector<std::vector<uint8_t>> transfers;
};

void observe(void *user, uint8_t endpoint, const uint8_t *bytes, size_t length) {
    auto *s = static_cast<seen *>(user);
    s->endpoints.push_back(endpoint);
    s->transfers.emplace_back(bytes, bytes + length);
}

TEST(UsbsimReap, ObserverSeesTheBytesOfEachReapedInTransfer) {
    auto tb = usbsim::testbed::create();
    ASSERT_NE(tb, nullptr) << "run under umockdev-wrapper";
    struct scenario {
        const char *name;
        size_t sent;          // bytes the device sends in one transfer
        size_t urb_length;    // buffer of each URB the host submits
        bool discard_first;   // the host takes its first URB back before anything is sent
        bool observer_cleared;
        std::vector<size_t> observed;   // lengths the observer sees, in order
    };
    const scenario scenarios[] = {
        {"one transfer within one URB", 100, 256, false, false, {100}},
        {"one transfer cut across two URBs", 100, 64, false, false, {64, 36}},
        {"a discarded URB carries nothing", 100, 256, true, false, {100}},
        {"no observer, no call", 100, 256, false, true, {}},
    };
    for (const scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        usbsim::device dev(*tb, usbsim::device_config{});
        seen observed;
        dev.set_reap_observer(observe, &observed);
        if (s.observer_cleared) dev.set_reap_observer(nullptr, nullptr);
        dev.plug();
        host h;
        h.fd = open(dev.devnode().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(h.fd, 0);
        std::vector<uint8_t> sent(s.sent);
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + 1);
        usbdevfs_urb urbs[3];
        std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(s.urb_length));
        size_t next = 0;
        if (s.discard_first) {
            ASSERT_TRUE(h.submit(urbs[next], buffers[next]));
            ASSERT_EQ(ioctl(h.fd, USBDEVFS_DISCARDURB, &urbs[next]), 0);
            usbdevfs_urb *back = h.reap();
            ASSERT_EQ(back, &urbs[next]);
            EXPECT_EQ(back->actual_length, 0);
            ++next;
        }
        const size_t transfers = (s.sent + s.urb_length - 1) / s.urb_length;
        const size_t first = next;
        for (size_t i = 0; i < transfers; ++i, ++next) ASSERT_TRUE(h.submit(urbs[next], buffers[next]));
        dev.send_in(sent.data(), sent.size());
        std::vector<uint8_t> reaped;
        for (size_t i = first; i < next; ++i) {
            usbdevfs_urb *done = h.reap();
            ASSERT_EQ(done, &urbs[i]);
            reaped.insert(reaped.end(), buffers[i].begin(), buffers[i].begin() + done->actual_length);
        }
        EXPECT_EQ(reaped, sent);
        dev.unplug();
        dev.wait_idle();

        std::vector<size_t> lengths;
        std::vector<uint8_t> seen_bytes;
        for (const auto &t : observed.transfers) {
            lengths.push_back(t.size());
            seen_bytes.insert(seen_bytes.end(), t.begin(), t.end());
        }
        EXPECT_EQ(lengths, s.observed);
        if (!s.observed.empty()) {
            EXPECT_EQ(seen_bytes, sent);
        }
        for (uint8_t ep : observed.endpoints) EXPECT_EQ(ep, 0x83);
    }
}

// A device whose control answers come late still streams: a bulk IN transfer sent while a control
// request waits for its answer is reaped before that answer comes, as a real tracker's IN pipe
// does not wait for its control pipe. The control request goes on a descriptor of its own:
// umockdev answers one descriptor's requests one after another, whatever the device does, so a
// host that reads its stream on the descriptor it waits on for a control answer is held by
// umockdev itself (no handler can answer that descriptor's next request first).
// What the started copy of this program says of its one descriptor.
enum late_outcome { reaped_before_answer = 0, reaped_after_answer = 1, nothing_reaped = 2, host_failed = 3 };
constexpr const char *late_node_variable = "USBSIM_TEST_LATE_NODE";

// The started copy, under the rig's late-control library: one descriptor, a clock read on one
// thread and the stream's reaps on another, as the runtime uses a tracker.
[[maybe_unused]] const bool late_host = [] {
    const char *node = std::getenv(late_node_variable);
    if (node == nullptr) return false;
    host h;
    h.fd = open(node, O_RDWR | O_CLOEXEC);
    unsigned int interface = 0;
    usbdevfs_urb urb;
    std::vector<uint8_t> buffer(64);
    if (h.fd < 0 || ioctl(h.fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0 || !h.submit(urb, buffer)) _exit(host_failed);
    std::atomic<bool> answered{false};
    std::thread control([&] {
        uint8_t clock_bytes[8] = {};
        usbdevfs_ctrltransfer ct{};
        ct.bRequestType = 0xC1;
        ct.bRequest = 0x46;
        ct.wValue = 1;
        ct.wLength = sizeof clock_bytes;
        ct.timeout = 10000;
        ct.data = clock_bytes;
        if (ioctl(h.fd, USBDEVFS_CONTROL, &ct) != 8) _exit(host_failed);
        answered = true;
    });
    // The test sends the row once the request has reached the device.
    usbdevfs_urb *done = nullptr;
    for (int i = 0; i < 30 && done == nullptr; ++i) done = h.reap();
    const bool late = answered.load();
    control.join();
    _exit(done != &urb ? nothing_reaped : late ? reaped_after_answer : reaped_before_answer);
}();

// The rig's late control answers (--control-delay) hold only the thread that asked: on one
// descriptor, a transfer sent while a clock read waits for its answer is reaped before that answer.
TEST(UsbsimReap, OneDescriptorReapsWhileItsControlAnswerIsLate) {
    auto tb = usbsim::testbed::create();
    ASSERT_NE(tb, nullptr) << "run under umockdev-wrapper";
    usbsim::device dev(*tb, usbsim::device_config{});
    std::atomic<bool> control_arrived{false};
    dev.set_request_gate([&](unsigned long request) {
        if (request == USBDEVFS_CONTROL) control_arrived = true;
    });
    dev.plug();
    const char *preload = std::getenv("LD_PRELOAD");
    std::vector<std::string> entries = {
        std::string("LD_PRELOAD=") + USBSIM_LATE_CONTROL_LIBRARY + (preload != nullptr ? std::string(":") + preload : ""),
        // Long beside a reap on an idle machine: the reap is judged against the answer's
        // arrival, not against a clock.
        "USBSIM_CONTROL_DELAY_MS=3000", std::string(late_node_variable) + "=" + dev.devnode()};
    const pid_t pid = usbsim_test::start_this_program(std::move(entries));
    ASSERT_GT(pid, 0);
    const bool arrived = dev.wait_until([&] { return control_arrived.load(); }, 10000);
    const uint8_t row[16] = {9, 8, 7};
    if (arrived) dev.send_in(row, sizeof row);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(arrived) << "the clock read never reached the device";
    ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << WTERMSIG(status);
    const char *said[] = {"reaped before the answer", "reaped only after the late answer", "nothing reaped",
                          "the host's requests failed"};
    const int code = WEXITSTATUS(status);
    EXPECT_EQ(code, int(reaped_before_answer)) << (code <= host_failed ? said[code] : "the host did not start");
    dev.set_request_gate({});
    dev.unplug();
    dev.wait_idle();
}

TEST(UsbsimReap, InTransfersAreReapedWhileAControlAnswerIsLate) {
    auto tb = usbsim::testbed::create();
    ASSERT_NE(tb, nullptr) << "run under umockdev-wrapper";
    usbsim::device dev(*tb, usbsim::device_config{});
    // Long beside a reap on an idle machine: the reap below is judged against the answer's
    // arrival, not against a clock.
    dev.set_control_delay(std::chrono::seconds(3));
    std::atomic<bool> control_arrived{false};
    dev.set_request_gate([&](unsigned long request) {
        if (request == USBDEVFS_CONTROL) control_arrived = true;
    });
    dev.plug();
    host h;
    h.fd = open(dev.devnode().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(h.fd, 0);
    unsigned int interface = 0;
    ASSERT_EQ(ioctl(h.fd, USBDEVFS_CLAIMINTERFACE, &interface), 0) << std::strerror(errno);
    host controller;
    controller.fd = open(dev.devnode().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(controller.fd, 0);

    std::atomic<bool> answered{false};
    uint8_t clock_bytes[8] = {};
    auto control = std::async(std::launch::async, [&] {
        usbdevfs_ctrltransfer ct{};
        ct.bRequestType = 0xC1;
        ct.bRequest = 0x46;   // the single-request clock read
        ct.wValue = 1;
        ct.wLength = sizeof clock_bytes;
        ct.timeout = 10000;
        ct.data = clock_bytes;
        const int r = ioctl(controller.fd, USBDEVFS_CONTROL, &ct);
        answered = true;
        return r;
    });
    ASSERT_TRUE(dev.wait_until([&] { return control_arrived.load(); }, 10000)) << "the control request never came";

    usbdevfs_urb urb;
    std::vector<uint8_t> buffer(64);
    ASSERT_TRUE(h.submit(urb, buffer));
    const uint8_t row[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    dev.send_in(row, sizeof row);
    usbdevfs_urb *done = h.reap();
    const bool answered_before_reap = answered.load();
    EXPECT_EQ(done, &urb);
    EXPECT_FALSE(answered_before_reap) << "the reap waited for the late control answer";
    if (done) {
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + done->actual_length),
                  std::vector<uint8_t>(row, row + sizeof row));
    }

    EXPECT_EQ(control.get(), 8) << "the late answer did not come";
    uint64_t clock = 0;
    for (int i = 0; i < 8; ++i) clock |= uint64_t(clock_bytes[i]) << (8 * i);
    EXPECT_NE(clock, 0u) << "the late answer carried no clock";
    dev.set_request_gate({});
    dev.unplug();
    dev.wait_idle();
}

}  // namespace
