// The platform module with one simulated tracker: the core behind the fake USB manager's
// sim_device, served by the real tracker object, announced through the fake manager's
// usbman_start. The module's whole record path runs on the tracker's own threads, without USB or
// umockdev, so it also runs under ThreadSanitizer and in benchmarks.
#ifndef QIVRA_TESTS_SUPPORT_PLATMOD_RIG_PLATMOD_RIG_H
#define QIVRA_TESTS_SUPPORT_PLATMOD_RIG_PLATMOD_RIG_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/platmod.h"
#include "ipc/zozo.h"
#include "tests/support/fake_usbman/fake_usbman.h"
#include "tests/support/simtracker/sim_tracker.h"

namespace platmod_rig {

class sim_module {
public:
    // Creates the core from `profile` and the module in a scratch storage directory, starts the
    // module and plugs the device in; ready() tells whether the module announced it in time.
    explicit sim_module(const sim_profile_t &profile, uint32_t usb_id = 61);
    ~sim_module();
    sim_module(const sim_module &) = delete;
    sim_module &operator=(const sim_module &) = delete;

    bool ready() const { return handle_ != 0; }
    platmod_t *module() { return module_; }
    platmod_device_handle_t handle() const { return handle_; }
    sim_tracker_t *core() { return core_; }
    fake_usbman::sim_device &device() { return *device_; }
    // The module's log lines so far, as the IPC server writes them ("[PLATMOD] [ThreadID=..] "
    // and the line): under a peer's limiter (zozo_peer_log_scope) each kind is said at most once
    // an interval.
    std::vector<std::string> logs();
    // Waits until the module has announced `count` device-list changes in all (the first arrival
    // is one); false when the deadline passed first.
    bool wait_changes(size_t count, int deadline_ms = 60000);
    // Waits until a log line contains `text`.
    bool wait_log(const std::string &text, int deadline_ms = 60000);

private:
    static void on_change(platmod_t *, platmod_device_handle_t handle, const platmod_device_list_changed_data_t *data,
                          void *user);
    static void on_log(platmod_log_level_t level, const char *text, void *user);
    static void keep_line(void *user, zozo_log_level_t level, const char *text);

    std::string storage_;
    std::vector<unsigned char> core_memory_;
    sim_tracker_t *core_ = nullptr;
    std::unique_ptr<fake_usbman::sim_device> device_;
    platmod_create_config_t config_{};
    platmod_t *module_ = nullptr;
    std::mutex lock_; // guards handle_, changes_ and logs_
    std::condition_variable changed_;
    platmod_device_handle_t handle_ = 0;
    size_t changes_ = 0;
    std::vector<std::string> logs_;
};

}  // namespace platmod_rig

#endif
