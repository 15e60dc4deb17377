// The demo's USB world: a simulated tracker core behind a simulated USB device in a umockdev
// testbed, and the runtime's USB manager watching that testbed through udev.
//
// The process must run under umockdev-wrapper. Events arrive on the manager thread and are
// queued here; the main thread waits for them (the manager thread must never block, so the
// tracker object is made on the main thread).
#ifndef QIVRA_TOOLS_USB_GAZE_DEMO_USB_RIG_H
#define QIVRA_TOOLS_USB_GAZE_DEMO_USB_RIG_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/usb/usb_manager.h"
#include "tests/support/simtracker/sim_tracker.h"
#include "tests/support/usbsim/usbsim.h"
#include "tests/support/usbsim/usbsim_tracker.h"

namespace gaze_demo {

struct usb_event {
    uint32_t kind;   // usbman_event_kind_t
    usbman_device_event_t device;
};

class usb_rig {
public:
    // A tracker with the profile's serial and firmware text, not yet plugged. Null, with the
    // reason in `why`, outside a mock environment or when the core cannot start.
    static std::unique_ptr<usb_rig> create(const sim_profile_t &profile, uint16_t vendor, uint16_t product,
                                           std::string *why);
    ~usb_rig();   // stops the manager, then unplugs and ends the simulation
    usb_rig(const usb_rig &) = delete;
    usb_rig &operator=(const usb_rig &) = delete;

    // Starts the USB manager with a type table for `serial_pattern` and waits until it listens.
    bool start_manager(uint16_t vendor, uint16_t product, const char *serial_pattern);
    void plug();
    void unplug();
    // The next queued event; false when none came within `timeout_ms`.
    bool next_event(usb_event *out, int timeout_ms);

    sim_tracker_t *core() { return tracker_->core(); }
    const usbsim::device_config &device_config() const { return tracker_->usb().config(); }

private:
    usb_rig() = default;
    static void on_event(uint32_t kind, void *user, const usbman_device_event_t *event);
    static void on_log(int level, const char *text, void *user);

    std::unique_ptr<usbsim::testbed> testbed_;
    std::unique_ptr<usbsim::simulated_tracker> tracker_;
    bool manager_running_ = false;
    usbman_device_type_t type_{};

    std::mutex lock_;   // guards events_
    std::condition_variable changed_;
    std::deque<usb_event> events_;
};

}  // namespace gaze_demo

#endif
