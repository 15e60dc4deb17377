// One plug of a simulated device: its device node, readiness FIFO and URB queues (internal).
#ifndef QIVRA_TESTS_SUPPORT_USBSIM_USBSIM_NODE_H
#define QIVRA_TESTS_SUPPORT_USBSIM_USBSIM_NODE_H

#include "tests/support/usbsim/usbsim.h"

#include <linux/usbdevice_fs.h>
#include <umockdev.h>

namespace usbsim {

struct urb_info {
    UMockdevIoctlData *urb;   // resolved usbdevfs_urb, written back when reaped
    UMockdevIoctlData *buf;   // resolved buffer
    // The open descriptor that submitted it (a reference held), as the kernel keeps URBs per
    // descriptor: only that one reaps or discards it, and they go when it is closed.
    UMockdevIoctlClient *owner;
};

// Gives back the references a queued URB holds.
void release(urb_info &u);

// IN bytes waiting for a URB: one transfer's worth, or one frame.
struct in_chunk {
    std::vector<uint8_t> bytes;
    in_frame what = in_frame::kept;
    bool started = false;   // part of it went out already: it is never dropped
};

struct device::node {
    device *dev = nullptr;
    std::string devnode;
    int fifo_fd = -1;
    bool ready = false;       // the FIFO has a free page: the host sees POLLOUT
    bool unplugged = false;
    unsigned claimed = 0;
    UMockdevIoctlClient *claimer = nullptr;   // the descriptor that claimed an interface (a reference)
    UMockdevIoctlClient *host = nullptr;   // the descriptor that claimed last: every other one has gone (a reference)
    UMockdevIoctlBase *handler = nullptr;
    std::deque<urb_info> submitted;
    std::deque<urb_info> completed;
    std::deque<in_chunk> in_data;   // IN transfers waiting for a URB
    size_t in_bytes = 0;            // bytes in in_data
    size_t in_images = 0;           // unstarted image rows in in_data
};

// Keeps "POLLOUT on the node" equal to "a completed URB waits"; device lock held.
void update_ready(device::node &n);

gboolean handle_ioctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client, gpointer user);

}  // namespace usbsim

#endif
