// Tests of the simulated device: the host's side, in usbdevfs calls on the device node as a USB
// stack makes them.
#ifndef QIVRA_TESTS_SUPPORT_TESTS_USBSIM_USBSIM_HOST_H
#define QIVRA_TESTS_SUPPORT_TESTS_USBSIM_USBSIM_HOST_H

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <chrono>
#include <thread>
#include <vector>

extern char **environ;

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

// Starts this test program again with `entries` ("NAME=value") in its environment, in place of
// what it had under those names; the copy acts on them before any test runs. Its pid, or -1.
inline pid_t start_this_program(std::vector<std::string> entries) {
    std::vector<char *> environment;
    for (char **e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const std::string &entry : entries)
            replaced |= std::strncmp(*e, entry.c_str(), entry.find('=') + 1) == 0;
        if (!replaced) environment.push_back(*e);
    }
    for (std::string &entry : entries) environment.push_back(entry.data());
    environment.push_back(nullptr);
    char program[] = "/proc/self/exe";
    char *arguments[] = {program, nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve(program, arguments, environment.data());
        _exit(127);
    }
    return pid;
}

}  // namespace usbsim_test

#endif
