// A host that dies while the simulated device holds one of its requests: umockdev then has none
// of the request's memory to give, and the device answers the dead host with an error instead of
// reading through nothing (which took the whole rig down) or handing it a transfer. A live host
// is served afterwards.
#include "tests/support/usbsim/usbsim.h"
#include "tests/support_tests/usbsim/usbsim_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>


namespace {

using usbsim_test::host;

// The dying host is this program started again with these set: it makes one request on the node
// and waits in it until it is killed.
constexpr const char *request_variable = "USBSIM_TEST_HOST_REQUEST";
constexpr const char *node_variable = "USBSIM_TEST_HOST_NODE";

struct request_case {
    const char *name;
    unsigned long request;   // the request the device holds
};

const request_case cases[] = {
    {"claim interface", USBDEVFS_CLAIMINTERFACE},
    {"control transfer with a data stage", USBDEVFS_CONTROL},
    {"bulk out", USBDEVFS_BULK},
    {"submit URB", USBDEVFS_SUBMITURB},
    {"reap URB", USBDEVFS_REAPURBNDELAY},
};

// In the started copy: one request of the case, as a USB stack makes it.
void make_request(std::string_view name, int fd) {
    host h;
    h.fd = fd;
    std::vector<uint8_t> buffer(64);
    if (name == "claim interface") {
        unsigned int interface = 0;
        (void)ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface);
    } else if (name == "control transfer with a data stage") {
        usbdevfs_ctrltransfer transfer{};
        transfer.bRequestType = 0xC1;
        transfer.bRequest = 0x30;
        transfer.wLength = uint16_t(buffer.size());
        transfer.data = buffer.data();
        (void)ioctl(fd, USBDEVFS_CONTROL, &transfer);
    } else if (name == "bulk out") {
        usbdevfs_bulktransfer transfer{};
        transfer.ep = 5;
        transfer.len = 8;
        transfer.data = buffer.data();
        (void)ioctl(fd, USBDEVFS_BULK, &transfer);
    } else {
        usbdevfs_urb urb{};
        if (!h.submit(urb, buffer) || name == "submit URB") return;
        void *done = nullptr;
        (void)ioctl(fd, USBDEVFS_REAPURBNDELAY, &done);
    }
}

// Runs before the tests: the started copy makes its request and never reaches them.
[[maybe_unused]] const bool dying_host = [] {
    const char *name = std::getenv(request_variable);
    const char *node = std::getenv(node_variable);
    if (name == nullptr || node == nullptr) return false;
    make_request(name, open(node, O_RDWR | O_CLOEXEC));
    _exit(0);
}();

pid_t start_dying_host(const request_case &c, const std::string &node) {
    return usbsim_test::start_this_program(
        {std::string(request_variable) + "=" + c.name, std::string(node_variable) + "=" + node});
}

// Holds one request number on the handler's thread until released.
struct gate {
    std::mutex lock;
    std::condition_variable changed;
    unsigned long held = 0;
    bool arrived = false;
    bool released = false;

    void pass(unsigned long request) {
        std::unique_lock<std::mutex> g(lock);
        if (request != held || released) return;
        arrived = true;
        changed.notify_all();
        changed.wait(g, [&] { return released; });
    }
    bool wait_arrival() {
        std::unique_lock<std::mutex> g(lock);
        // Not a measure: only that a broken run ends instead of hanging.
        return changed.wait_for(g, std::chrono::seconds(60), [&] { return arrived; });
    }
    void release() {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        changed.notify_all();
    }
};

TEST(UsbsimHostGone, ARequestWhoseHostDiedIsAnsweredAndTheDeviceServesOn) {
    auto tb = usbsim::testbed::create();
    ASSERT_NE(tb, nullptr) << "run under umockdev-wrapper";
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::device dev(*tb, usbsim::device_config{});
        dev.plug();
        gate g;
        g.held = c.request;
        dev.set_request_gate([&g](unsigned long request) { g.pass(request); });
        int reaped = 0;   // read after the handler has answered the live host below
        dev.set_reap_observer([](void *count, uint8_t, const uint8_t *, size_t) { ++*static_cast<int *>(count); },
                              &reaped);

        const pid_t dying = start_dying_host(c, dev.devnode());
        ASSERT_GT(dying, 0);
        const bool arrived = g.wait_arrival();
        if (arrived && c.request == USBDEVFS_REAPURBNDELAY) {
            const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            dev.send_in(bytes, sizeof bytes);   // a completed URB waits for the reap
        }
        kill(dying, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(dying, &status, 0), dying);
        g.release();
        ASSERT_TRUE(arrived) << "the host's request never reached the device";

        host live;
        live.fd = open(dev.devnode().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(live.fd, 0);
        unsigned int interface = 1;
        EXPECT_EQ(ioctl(live.fd, USBDEVFS_CLAIMINTERFACE, &interface), 0) << std::strerror(errno);
        // No transfer went to the dead host: a reap it could not receive leaves its URB queued.
        EXPECT_EQ(reaped, 0);
        dev.set_request_gate({});
        dev.unplug();
        dev.wait_idle();
    }
}

}  // namespace
