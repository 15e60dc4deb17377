// Test fixture of the platform module over the fake tracker and the fake USB manager: a recording
// host (device-list changes and log lines, with waits on both), a module made and started in a
// scratch storage directory, and helpers that attach and detach fake trackers.
#ifndef QIVRA_TESTS_RUNTIME_PLATMOD_PLATMOD_FIXTURE_H
#define QIVRA_TESTS_RUNTIME_PLATMOD_PLATMOD_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/platmod.h"
#include "runtime/platmod/platmod_internal.h"
#include "runtime/platmod/setman.h"
#include "tests/runtime/scratch_dir.h"
#include "tests/support/platmod_rig/platmod_config.h"
#include "tests/support/fake_tracker/fake_tracker.h"
#include "tests/support/fake_usbman/fake_usbman.h"

namespace platmod_test {

using namespace std::chrono_literals;

struct change {
    platmod_device_handle_t handle;
    std::shared_ptr<platmod_device_list_changed_data_t> data;
};

// The host: copies every device-list change and every log line, as the IPC server does.
class recording_host {
public:
    static void on_change(platmod_t *, platmod_device_handle_t handle, const platmod_device_list_changed_data_t *data,
                          void *user) {
        auto *self = static_cast<recording_host *>(user);
        if (self->during_change) self->during_change(handle, *data);
        auto copy = std::make_shared<platmod_device_list_changed_data_t>(*data);
        std::lock_guard<std::mutex> g(self->lock_);
        self->changes_.push_back({handle, copy});
        self->cv_.notify_all();
    }
    static void on_log(platmod_log_level_t level, const char *text, void *user) {
        auto *self = static_cast<recording_host *>(user);
        std::lock_guard<std::mutex> g(self->lock_);
        self->logs_.push_back({level, text});
        self->cv_.notify_all();
    }
    platmod_log_t log_block() { return {on_log, nullptr, this}; }
    // Runs inside the announcement, on the module's thread (set before the module starts).
    std::function<void(platmod_device_handle_t, const platmod_device_list_changed_data_t &)> during_change;

    std::vector<change> changes() {
        std::lock_guard<std::mutex> g(lock_);
        return changes_;
    }
    bool wait_changes(size_t n, std::chrono::milliseconds deadline = 10s) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, deadline, [&] { return changes_.size() >= n; });
    }
    // Waits for a log line that contains `text`, beyond the first `from` lines.
    bool wait_log(const std::string &text, size_t from = 0, std::chrono::milliseconds deadline = 10s) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, deadline, [&] { return find_locked(text, from) >= 0; });
    }
    bool has_log(const std::string &text) {
        std::lock_guard<std::mutex> g(lock_);
        return find_locked(text, 0) >= 0;
    }
    int log_level_of(const std::string &text) {
        std::lock_guard<std::mutex> g(lock_);
        const int i = find_locked(text, 0);
        return i < 0 ? -1 : int(logs_[size_t(i)].first);
    }
    size_t log_count() {
        std::lock_guard<std::mutex> g(lock_);
        return logs_.size();
    }
    std::vector<std::string> logs() {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> out;
        for (auto &l : logs_) out.push_back(l.second);
        return out;
    }

private:
    int find_locked(const std::string &text, size_t from) {
        for (size_t i = from; i < logs_.size(); ++i)
            if (logs_[i].second.find(text) != std::string::npos) return int(i);
        return -1;
    }
    std::mutex lock_; // guards the two lists
    std::condition_variable cv_;
    std::vector<change> changes_;
    std::vector<std::pair<platmod_log_level_t, std::string>> logs_;
};

inline std::string url_of(uint32_t usb_id) { return "qivra-usbzvp://" + std::to_string(usb_id); }

inline std::vector<uint32_t> ids(const platmod_id_list_t &l) { return {l.ids, l.ids + l.count}; }

class platmod_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake_tracker::reset();
        fake_usbman::fail_next_start(false);
        config_ = platmod_rig::desk_family_config(storage_.path().c_str());
        ASSERT_EQ(platmod_create(&module_, &config_), PLATMOD_ERROR_NO_ERROR);
    }
    void TearDown() override {
        if (module_) {
            EXPECT_EQ(platmod_destroy(module_), PLATMOD_ERROR_NO_ERROR);
        }
        module_ = nullptr;
        fake_tracker::reset();
    }
    void start() { ASSERT_EQ(platmod_start(module_, recording_host::on_change, &host_, host_.log_block()), 0u); }

    // A desk tracker behind USB id `usb_id`, attached in `mode` with `serial`; returns its script.
    // Waits until the module has handled the arrival (an announcement, or the log line `until`).
    std::shared_ptr<fake_tracker::device_script> attach(uint32_t usb_id, const fake_tracker::profile &p,
                                                        uint32_t mode = USBMAN_DEVICE_MODE_OPERATIONAL,
                                                        const char *until = nullptr,
                                                        const char *serial = "KX9Q1-0001") {
        auto script = fake_tracker::script(url_of(usb_id));
        script->set_profile(p);
        const size_t changes = host_.changes().size();
        const size_t logs = host_.log_count();
        EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_ADDED, fake_usbman::device_event(usb_id, mode, serial)));
        if (until) {
            EXPECT_TRUE(host_.wait_log(until, logs)) << until;
        } else {
            EXPECT_TRUE(host_.wait_changes(changes + 1));
        }
        return script;
    }
    void detach(uint32_t usb_id, uint32_t mode = USBMAN_DEVICE_MODE_OPERATIONAL) {
        const size_t changes = host_.changes().size();
        EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_REMOVED, fake_usbman::device_event(usb_id, mode)));
        EXPECT_TRUE(host_.wait_changes(changes + 1));
    }
    change last_change() {
        auto all = host_.changes();
        return all.empty() ? change{} : all.back();
    }

    // Runs `f` on the device record of `handle` with its slot locked, as a device operation does.
    platmod_error_t with_device(platmod_device_handle_t handle, const std::function<void(platmod_device_t *)> &f) {
        platmod::device_access access(module_, handle, "test_operation");
        if (access.result() == PLATMOD_ERROR_NO_ERROR) f(access.device());
        return access.result();
    }

    runtime_test::scratch_dir storage_;
    platmod_create_config_t config_{};
    platmod_t *module_ = nullptr;
    recording_host host_;
};

}  // namespace platmod_test

#endif
