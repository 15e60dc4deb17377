// Channel backend over the simulated tracker core: channels become core connections.
#include "tests/support/usbsim/usbsim_tracker.h"

namespace usbsim {

tracker_backend::~tracker_backend() {
    for (auto &r : routes_)
        if (r.connection) sim_tracker_close(tracker_, r.connection);
}

void tracker_backend::use_clock_of_core(device &dev) {
    sim_tracker_t *t = tracker_;
    dev.set_clock([t] { return sim_tracker_clock_us(t); });
}

void tracker_backend::output(void *user, sim_output_kind_t kind, const uint8_t *data, size_t size) {
    auto *r = static_cast<route *>(user);
    if (kind == SIM_OUTPUT_DATA && size > 0) r->dev->send_frame(1u << r->channel, data, size);
}

void tracker_backend::on_open(device &dev, uint32_t channel) {
    if (channel >= routes_.size()) return;
    uint32_t old;
    {
        std::lock_guard<std::mutex> g(lock_);
        old = routes_[channel].connection;
        routes_[channel].connection = 0;
    }
    if (old) sim_tracker_close(tracker_, old);
    route &r = routes_[channel];
    r.self = this;
    r.dev = &dev;
    r.channel = channel;
    uint32_t id = 0;
    if (sim_tracker_open(tracker_, output, &r, &id) != SIM_ERROR_NONE) return;
    std::lock_guard<std::mutex> g(lock_);
    r.connection = id;
}

void tracker_backend::on_data(device &, uint32_t channel, const uint8_t *bytes, size_t length) {
    if (channel >= routes_.size()) return;
    uint32_t id;
    {
        std::lock_guard<std::mutex> g(lock_);
        id = routes_[channel].connection;
    }
    if (id) sim_tracker_input(tracker_, id, bytes, length);
}

void tracker_backend::on_close(device &, uint32_t channel) {
    if (channel >= routes_.size()) return;
    uint32_t id;
    {
        std::lock_guard<std::mutex> g(lock_);
        id = routes_[channel].connection;
        routes_[channel].connection = 0;
    }
    if (id) sim_tracker_close(tracker_, id);
}

}  // namespace usbsim
