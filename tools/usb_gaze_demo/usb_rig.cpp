// The demo's USB world: testbed, simulated tracker, USB manager, and the manager's event queue.
#include "tools/usb_gaze_demo/usb_rig.h"

#include <chrono>
#include <cstring>

#include "tests/support/usbsim/usbman_tracker_type.h"
#include "tools/usb_gaze_demo/demo_output.h"

namespace gaze_demo {

// Builds the testbed before the tracker; if either step fails it returns null, and `why` is set
// here or by the tracker's own create.
std::unique_ptr<usb_rig> usb_rig::create(const sim_profile_t &profile, uint16_t vendor, uint16_t product,
                                         std::string *why) {
    std::unique_ptr<usb_rig> rig(new usb_rig);
    // Before anything opens a udev monitor, or the monitor would look at the real system.
    rig->testbed_ = usbsim::testbed::create();
    if (!rig->testbed_) {
        *why = "no mock environment: run the program under umockdev-wrapper";
        return nullptr;
    }
    rig->tracker_ = usbsim::simulated_tracker::create(*rig->testbed_, profile, vendor, product, why);
    if (!rig->tracker_) return nullptr;
    return rig;
}

usb_rig::~usb_rig() {
    // The manager lets go of the device nodes first.
    if (manager_running_) usbman_stop();
    // Releases the tracker explicitly; testbed_, as the first-declared member, is destroyed after
    // it anyway.
    tracker_.reset();
}

bool usb_rig::start_manager(uint16_t vendor, uint16_t product, const char *serial_pattern) {
    type_ = usbsim::tracker_server_type(vendor, product, serial_pattern);
    // type_ is a member rather than a local, so the table's pointer stays valid for the rig's
    // lifetime.
    const usbman_type_table_t table{&type_, 1};
    if (!usbman_start(on_event, nullptr, nullptr, on_log, this, this, &table)) return false;
    // Set before the wait, so the destructor stops the manager even when the wait times out.
    manager_running_ = true;
    return testbed_->wait_monitor(3000);
}

void usb_rig::plug() { tracker_->usb().plug(); }

void usb_rig::unplug() { tracker_->usb().unplug(); }

bool usb_rig::next_event(usb_event *out, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate also catches events queued before the wait began; on timeout the queue is
    // still empty.
    if (!changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return !events_.empty(); }))
        return false;
    *out = events_.front();
    events_.pop_front();
    return true;
}

void usb_rig::on_event(uint32_t kind, void *user, const usbman_device_event_t *event) {
    auto *self = static_cast<usb_rig *>(user);
    {
        std::lock_guard<std::mutex> hold(self->lock_);
        // Copies the event by value, so the caller's pointer need not outlive this call.
        self->events_.push_back({kind, *event});
    }
    self->changed_.notify_all();
}

// The level is ignored; every message is printed.
void usb_rig::on_log(int level, const char *text, void *) { say("  [usb manager] %s", text); }

}  // namespace gaze_demo
