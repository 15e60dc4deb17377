// The platform module with one simulated tracker behind the fake USB manager.
#include "tests/support/platmod_rig/platmod_rig.h"

#include "ipc/zozo_log.h"
#include "tests/support/platmod_rig/platmod_config.h"

#include <ftw.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace platmod_rig {

namespace {

// nftw callback for the destructor. FTW_DEPTH hands it a directory's contents before the directory
// itself, so std::remove (which on POSIX also removes empty directories) takes the directory last.
// Returning 0 keeps the walk going even when one removal fails.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    std::remove(path);
    return 0;
}

}  // namespace

sim_module::sim_module(const sim_profile_t &profile, uint32_t usb_id) {
    // mkdtemp fills in the XXXXXX in place and returns null on failure, leaving storage_ empty;
    // the check before platmod_create then stops setup.
    char pattern[] = "/tmp/qivra-platmod-rig-XXXXXX";
    if (const char *made = mkdtemp(pattern)) storage_ = made;
    // The core is built inside this buffer, so the buffer must outlive core_; the destructor
    // destroys core_ in its body, before the members go.
    core_memory_.resize(sim_tracker_size() + 64);
    // Each failed step returns early with handle_ still 0, so ready() reports false. The
    // destructor undoes only what was made, keyed on module_, core_ and storage_.
    if (sim_tracker_create(core_memory_.data(), core_memory_.size(), &profile, nullptr, nullptr, &core_) !=
        SIM_ERROR_NONE)
        return;
    device_ = std::make_unique<fake_usbman::sim_device>(usb_id, core_);
    config_ = desk_family_config(storage_.c_str());
    if (storage_.empty() || platmod_create(&module_, &config_) != PLATMOD_ERROR_NO_ERROR) return;
    if (platmod_start(module_, on_change, this, {on_log, nullptr, this}) != PLATMOD_ERROR_NO_ERROR) return;
    if (!fake_usbman::post_event(USBMAN_EVENT_ADDED, fake_usbman::device_event(usb_id, USBMAN_DEVICE_MODE_OPERATIONAL)))
        return;
    // The predicate covers an announcement that arrives before the wait begins; on_change sets
    // handle_ under this same lock.
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait_for(g, std::chrono::seconds(60), [&] { return handle_ != 0; });
}

// Teardown runs in the reverse order of creation: module, then fake manager events, then device,
// then core. FTW_PHYS removes symbolic links rather than following them.
sim_module::~sim_module() {
    if (module_) platmod_destroy(module_);
    fake_usbman::flush();
    device_.reset();
    if (core_) sim_tracker_destroy(core_);
    if (!storage_.empty()) nftw(storage_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> sim_module::logs() {
    std::lock_guard<std::mutex> g(lock_);
    return logs_;
}

bool sim_module::wait_changes(size_t count, int deadline_ms) {
    std::unique_lock<std::mutex> g(lock_);
    // changes_ counts every on_change call, removals included.
    return changed_.wait_for(g, std::chrono::milliseconds(deadline_ms), [&] { return changes_ >= count; });
}

bool sim_module::wait_log(const std::string &text, int deadline_ms) {
    std::unique_lock<std::mutex> g(lock_);
    // All kept lines are rescanned on each wakeup, so a line logged before this call also
    // satisfies it.
    return changed_.wait_for(g, std::chrono::milliseconds(deadline_ms), [&] {
        for (const std::string &line : logs_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    });
}

void sim_module::on_change(platmod_t *, platmod_device_handle_t handle, const platmod_device_list_changed_data_t *data,
                           void *user) {
    auto *self = static_cast<sim_module *>(user);
    std::lock_guard<std::mutex> g(self->lock_);
    // Any change other than an addition resets handle_ to 0, so ready() and handle() reflect only
    // the latest change.
    self->handle_ = data->change == PLATMOD_DEVICE_ADDED ? handle : 0;
    ++self->changes_;
    self->changed_.notify_all();
}

void sim_module::on_log(platmod_log_level_t level, const char *text, void *user) {
    // As the IPC server hands the module's lines on: each kind said at most once an interval
    // when a peer's limiter is in scope.
    const zozo_log_t log{keep_line, nullptr, user};
    zozo_log_line(&log, zozo_log_level_t(level), "PLATMOD", text);
}

void sim_module::keep_line(void *user, zozo_log_level_t, const char *text) {
    auto *self = static_cast<sim_module *>(user);
    std::lock_guard<std::mutex> g(self->lock_);
    self->logs_.push_back(text);
    // Wakes wait_log so it rescans; wait_changes and the constructor recheck and go back to
    // waiting.
    self->changed_.notify_all();
}

}  // namespace platmod_rig
