// An in-process usbdevfs for tests: every USB ioctl of the code under test reaches a `device`
// instead of a kernel.
//
// A test program links the fake_usbdevfs library, which wraps ioctl (-Wl,--wrap=ioctl): while a
// device is installed, usbdevfs requests go to it; every other ioctl, and every ioctl while none
// is installed, goes to the C library. The device records each control setup with its data
// stage, each bulk OUT transfer and each URB, and answers with scripted bytes. Its node is a FIFO
// the test keeps full, so poll shows POLLOUT exactly while a completed URB waits, as the kernel
// does for usbdevfs.
#ifndef QIVRA_TESTS_SUPPORT_FAKE_USBDEVFS_FAKE_USBDEVFS_H
#define QIVRA_TESTS_SUPPORT_FAKE_USBDEVFS_FAKE_USBDEVFS_H

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/common/bytes.h"

namespace fake_usbdevfs {

using qivra_test::bytes;

struct control_seen {
    uint8_t type, request;
    uint16_t value, index, length;
    uint32_t timeout;
    bytes out;   // data stage of a host-to-device request
    bool operator==(const control_seen &) const = default;
};

inline void PrintTo(const control_seen &c, std::ostream *os) {
    char head[80];
    std::snprintf(head, sizeof head, "{%02X %02X wValue %u wIndex %u wLength %u, %u ms, out:", c.type, c.request,
                  c.value, c.index, c.length, c.timeout);
    *os << head;
    for (uint8_t b : c.out) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", b);
        *os << hex;
    }
    *os << "}";
}

// Fills `data` of a device-to-host request and returns the count, or -1 to stall.
using control_fn = std::function<int(const control_seen &, uint8_t *data)>;

struct device {
    std::mutex lock;
    std::vector<control_seen> controls;
    std::vector<std::pair<unsigned, bytes>> bulks;   // endpoint, bytes of one USBDEVFS_BULK
    std::vector<uint32_t> bulk_timeouts;
    std::vector<std::string> order;                  // claims, releases and controls in sequence
    control_fn answer;
    int bulk_reply = -1;                             // < 0: all bytes taken; else this count
    int bulk_fail_at = -1;                           // index of the bulk transfer that fails
    std::vector<usbdevfs_urb *> submitted;
    std::vector<usbdevfs_urb> submitted_copies;      // the URBs as the host handed them over
    std::deque<usbdevfs_urb *> completed;
    int discards = 0;
    int fifo = -1;
    bool ready = false;

    // POLLOUT on the node while a completed URB waits; lock held.
    void update_ready() {
        uint8_t page[4096] = {};
        if (!completed.empty() && !ready) ready = ::read(fifo, page, sizeof page) == ssize_t(sizeof page);
        else if (completed.empty() && ready) ready = ::write(fifo, page, sizeof page) != ssize_t(sizeof page);
    }

    int handle(unsigned long request, void *arg) {
        std::unique_lock<std::mutex> g(lock);
        switch (request) {
        case USBDEVFS_CONTROL: {
            auto *ct = static_cast<usbdevfs_ctrltransfer *>(arg);
            auto *data = static_cast<uint8_t *>(ct->data);
            control_seen c{ct->bRequestType, ct->bRequest, ct->wValue, ct->wIndex, ct->wLength, ct->timeout, {}};
            if (!(c.type & 0x80) && c.length) c.out.assign(data, data + c.length);
            controls.push_back(c);
            char tag[32];
            std::snprintf(tag, sizeof tag, "control %02X %02X %u", c.type, c.request, c.value);
            order.push_back(tag);
            control_fn fn = answer;
            g.unlock();
            int r = fn ? fn(c, data) : ((c.type & 0x80) ? -1 : int(c.length));
            if (r < 0) errno = EPIPE;
            return r < 0 ? -1 : r;
        }
        case USBDEVFS_BULK: {
            auto *bt = static_cast<usbdevfs_bulktransfer *>(arg);
            auto *p = static_cast<uint8_t *>(bt->data);
            bulks.push_back({bt->ep, bytes(p, p + bt->len)});
            bulk_timeouts.push_back(bt->timeout);
            if (int(bulks.size()) - 1 == bulk_fail_at) {
                errno = EPIPE;
                return -1;
            }
            return bulk_reply < 0 ? int(bt->len) : bulk_reply;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
            order.push_back((request == USBDEVFS_CLAIMINTERFACE ? "claim " : "release ") +
                            std::to_string(*static_cast<unsigned *>(arg)));
            return 0;
        case USBDEVFS_SUBMITURB:
            submitted.push_back(static_cast<usbdevfs_urb *>(arg));
            submitted_copies.push_back(*static_cast<usbdevfs_urb *>(arg));
            return 0;
        case USBDEVFS_DISCARDURB: {
            auto it = std::find(submitted.begin(), submitted.end(), static_cast<usbdevfs_urb *>(arg));
            if (it == submitted.end()) {
                errno = EINVAL;
                return -1;
            }
            submitted.erase(it);
            ++discards;
            return 0;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            if (completed.empty()) {
                errno = EAGAIN;
                return -1;
            }
            *static_cast<usbdevfs_urb **>(arg) = completed.front();
            completed.pop_front();
            update_ready();
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }

    // Device to host: fills the oldest submitted URB with `in` and completes it with `status`.
    // False when none is submitted.
    bool complete(const bytes &in, int status = 0) {
        std::lock_guard<std::mutex> g(lock);
        if (submitted.empty()) return false;
        usbdevfs_urb *u = submitted.front();
        submitted.erase(submitted.begin());
        size_t n = std::min(in.size(), size_t(u->buffer_length));
        if (n) std::memcpy(u->buffer, in.data(), n);
        u->actual_length = int(n);
        u->status = status;
        completed.push_back(u);
        update_ready();
        return true;
    }

    size_t submitted_count() {
        std::lock_guard<std::mutex> g(lock);
        return submitted.size();
    }
    std::vector<control_seen> controls_copy() {
        std::lock_guard<std::mutex> g(lock);
        return controls;
    }
};

// Routes the usbdevfs ioctls to `d` (null: back to the C library).
void install(device *d);

}  // namespace fake_usbdevfs

#endif
