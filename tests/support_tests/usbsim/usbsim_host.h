// Tests of the simulated device: the host's side, in usbdevfs calls on the device node as a USB
// stack makes them.
#ifndef QIVRA_TESTS_SUPPORT_TESTS_USBSIM_USBSIM_HOST_H
#define QIVRA_TESTS_SUPPORT_TESTS_USBSIM_USBSIM_HOST_H

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace usbsim_test {

struct host {
    int fd = -1;
    ~host() {
        if (fd >= 0) close(fd);
    }
    bool submit(usbdevfs_urb &urb, std::vector<uint8_t> &buffer) {
        std::memset(&urb, 0, sizeof urb);
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = 0x83;
        urb.buffer = buffer.data();
        urb.buffer_length = int(buffer.size());
        return ioctl(fd, USBDEVFS_SUBMITURB, &urb) == 0;
    }
    // The next completed URB, or null after a second of nothing.
    usbdevfs_urb *reap() {
        for (int i = 0; i < 500; ++i) {
            void *done = nullptr;
            if (ioctl(fd, USBDEVFS_REAPURBNDELAY, &done) == 0) return static_cast<usbdevfs_urb *>(done);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return nullptr;
    }
};

}  // namespace usbsim_test

#endif
