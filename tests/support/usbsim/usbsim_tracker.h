// Channel backend that carries the simulated tracker core's zvp traffic over the USB channels.
//
// Each opened channel becomes one connection of the core; its output goes back as frames for
// that channel. The core's clock becomes the device clock. The backend must outlive the device.
#ifndef QIVRA_TESTS_SUPPORT_USBSIM_USBSIM_TRACKER_H
#define QIVRA_TESTS_SUPPORT_USBSIM_USBSIM_TRACKER_H

#include "tests/support/simtracker/sim_tracker.h"
#include "tests/support/usbsim/usbsim.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usbsim {

class tracker_backend : public channel_backend {
public:
    explicit tracker_backend(sim_tracker_t *tracker) : tracker_(tracker) {}
    ~tracker_backend() override;
    // Makes the core's clock the device clock of `dev`.
    void use_clock_of_core(device &dev);
    // From now on the core reports the firmware the device runs (its version, which an upgrade
    // changes), taken at each channel open; for a device made with the core's own firmware.
    void follow_firmware_of_device() { follow_firmware_ = true; }

    void on_open(device &dev, uint32_t channel) override;
    void on_data(device &dev, uint32_t channel, const uint8_t *bytes, size_t length) override;
    void on_close(device &dev, uint32_t channel) override;

private:
    struct route {
        tracker_backend *self;
        device *dev;
        uint32_t channel;
        uint32_t connection;   // 0: none
    };
    static void output(void *user, sim_output_kind_t kind, const uint8_t *data, size_t size);
    sim_tracker_t *tracker_;
    std::mutex lock_;   // guards the connection ids of the routes
    std::array<route, 12> routes_{};
    bool follow_firmware_ = false;
};

// One whole simulated USB tracker: the core made from a profile, its channel backend and the USB
// device in the testbed, with the core's clock as the device clock. Not plugged at creation.
// Destruction unplugs the device first, then ends the core, so nothing runs into freed memory.
class simulated_tracker {
public:
    // Null, with the reason in `why`, when the core cannot start. `pack_in`: see device_config.
    static std::unique_ptr<simulated_tracker> create(testbed &tb, const sim_profile_t &profile, uint16_t vendor,
                                                     uint16_t product, std::string *why, bool pack_in = true);
    ~simulated_tracker();
    simulated_tracker(const simulated_tracker &) = delete;
    simulated_tracker &operator=(const simulated_tracker &) = delete;

    sim_tracker_t *core() { return core_; }
    usbsim::device &usb() { return *device_; }
    const std::string &serial() const { return serial_; }

private:
    simulated_tracker() = default;
    std::vector<max_align_t> core_memory_;
    sim_tracker_t *core_ = nullptr;
    std::unique_ptr<tracker_backend> backend_;
    std::unique_ptr<device> device_;
    std::string serial_;
};

}  // namespace usbsim

#endif
