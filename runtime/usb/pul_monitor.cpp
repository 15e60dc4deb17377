// USB access layer: the udev hot-plug monitor thread and the power-callback registration.
#include "runtime/usb/pul_internal.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libudev.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

using namespace pul;

namespace {

struct monitor_state {
    std::mutex lock;   // guards the fields below against concurrent start and stop
    bool running = false;
    pthread_t thread{};
    int stop_pipe[2] = {-1, -1};
    udev *context = nullptr;
    udev_monitor *monitor = nullptr;
    pul_hotplug_callback callback = nullptr;
};
monitor_state g_monitor;

std::mutex g_power_lock;
pul_power_callback g_power_callback = nullptr;

void *monitor_thread_func(void *) {
    // Everything the thread uses was set up before it started and stays until it is joined.
    udev_monitor *mon = g_monitor.monitor;
    const int stop_fd = g_monitor.stop_pipe[0];
    const pul_hotplug_callback callback = g_monitor.callback;
    pollfd fds[2] = {{udev_monitor_get_fd(mon), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
            udev_device *dev = udev_monitor_receive_device(mon);
            if (!dev) continue;
            const char *type = udev_device_get_devtype(dev);
            if (type && std::strcmp(type, "usb_device") == 0) callback();
            udev_device_unref(dev);
        } else if (fds[0].revents) {
            break;   // the monitor socket failed; leaving beats spinning on it
        }
    }
    return nullptr;
}

void release_locked() {
    if (g_monitor.monitor) udev_monitor_unref(g_monitor.monitor);
    if (g_monitor.context) udev_unref(g_monitor.context);
    for (int &fd : g_monitor.stop_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    g_monitor.monitor = nullptr;
    g_monitor.context = nullptr;
    g_monitor.callback = nullptr;
}

}  // namespace

extern "C" bool pul_monitor_start(pul_hotplug_callback callback) {
    std::lock_guard<std::mutex> guard(g_monitor.lock);
    if (g_monitor.running || !callback) return false;
    // A failure is the caller's to say: it is false here.
    if (::pipe2(g_monitor.stop_pipe, O_CLOEXEC) != 0) return false;
    // The udev context and socket are made here, not in the thread, so a failure is reported to
    // the caller instead of ending the process, and no event is lost between start and listen.
    g_monitor.context = udev_new();
    if (!g_monitor.context) {
        release_locked();
        return false;
    }
    g_monitor.monitor = udev_monitor_new_from_netlink(g_monitor.context, "udev");
    if (!g_monitor.monitor || udev_monitor_filter_add_match_subsystem_devtype(g_monitor.monitor, "usb", nullptr) < 0 ||
        udev_monitor_enable_receiving(g_monitor.monitor) < 0) {
        release_locked();
        return false;
    }
    g_monitor.callback = callback;
    if (pthread_create(&g_monitor.thread, nullptr, monitor_thread_func, nullptr) != 0) {
        release_locked();
        return false;
    }
    g_monitor.running = true;
    return true;
}

extern "C" int pul_monitor_stop(void) {
    std::lock_guard<std::mutex> guard(g_monitor.lock);
    if (!g_monitor.running) return 0;
    const uint8_t byte = 0;
    while (::write(g_monitor.stop_pipe[1], &byte, 1) != 1 && errno == EINTR) {
    }
    pthread_join(g_monitor.thread, nullptr);
    release_locked();
    g_monitor.running = false;
    return 1;
}

extern "C" int pul_register_power_callback(pul_power_callback callback) {
    std::lock_guard<std::mutex> guard(g_power_lock);
    if (!callback || g_power_callback) return 0;
    g_power_callback = callback;
    return 1;
}

extern "C" int pul_unregister_power_callback(void) {
    std::lock_guard<std::mutex> guard(g_power_lock);
    if (!g_power_callback) return 0;
    g_power_callback = nullptr;
    return 1;
}
