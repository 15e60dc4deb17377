// Channel backend that carries the simulated tracker core's zvp traffic over the USB channels.
//
// Each opened channel becomes one connection of the core; its output goes back as frames for
// that channel. The core's clock becomes the device clock. The backend must outlive the device.
#ifndef QIVRA_TESTS_SUPPORT_USBSIM_USBSIM_TRACKER_H
#define QIVRA_TESTS_SUPPORT_USBSIM_USBSIM_TRACKER_H

#include "tests/support/simtracker/sim_tracker.h"
#include "tests/support/usbsim/usbsim.h"

#include <array>
#include <mutex>

namespace usbsim {

class tracker_backend : public channel_backend {
public:
    explicit tracker_backend(sim_tracker_t *tracker) : tracker_(tracker) {}
    ~tracker_backend() override;
    // Makes the core's clock the device clock of `dev`.
    void use_clock_of_core(device &dev);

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
};

}  // namespace usbsim

#endif
