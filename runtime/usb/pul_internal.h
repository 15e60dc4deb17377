// Shared state of the USB access layer: open-device slots and the request record.
#ifndef QIVRA_RUNTIME_USB_PUL_INTERNAL_H
#define QIVRA_RUNTIME_USB_PUL_INTERNAL_H

#include "runtime/usb/pul.h"

#include <linux/usbdevice_fs.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

struct pul_handle_t {
    pul_device_t device;
    int claimed[PUL_MAX_INTERFACES];   // -1 = free
    pul_request_t *pending;            // head of the device's pending requests
    int fd;                            // -1 when closed
    uint32_t open;
};

struct pul_request_t {
    uint32_t kind;
    uint32_t user;
    pul_handle_t *handle;
    pul_request_t *prev;
    pul_request_t *next;
    bool queued;                       // on the handle's pending list
    // bulk IN
    uint8_t endpoint;
    uint8_t *buffer;
    uint32_t length;
    uint32_t received;
    uint32_t status;
    // time-out
    uint32_t milliseconds;
    uint64_t deadline_ns;              // monotonic, set at submit
    // wake-up
    int pipe_fds[2];
    struct usbdevfs_urb urb;           // last: the system record ends in a flexible array
};

namespace pul {

extern std::atomic<bool> g_started;
extern pul_handle_t g_slots[PUL_MAX_OPEN];

// Runs a system call again while a signal interrupts it.
template <typename F>
auto retry_eintr(F f) {
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

uint64_t monotonic_ns();

// Empties a slot: closed, no device, no claimed interface.
inline void clear_slot(pul_handle_t &s) {
    s = {};
    s.fd = -1;
    for (int &c : s.claimed) c = -1;
}

// True when `h` is one of the layer's slots and holds an open device.
inline bool handle_usable(const pul_handle_t *h) {
    return h && h >= &g_slots[0] && h < &g_slots[PUL_MAX_OPEN] && h->open;
}

}  // namespace pul

#endif
