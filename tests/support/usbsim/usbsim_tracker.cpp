// Channel backend over the simulated tracker core: channels become core connections.
#include "tests/support/usbsim/usbsim_tracker.h"

namespace usbsim {

// Closes each connection still open; routes whose id is 0 were never opened or are already closed.
tracker_backend::~tracker_backend() {
    for (auto &r : routes_)
        if (r.connection) sim_tracker_close(tracker_, r.connection);
}

void tracker_backend::use_clock_of_core(device &dev) {
    sim_tracker_t *t = tracker_;
    // The lambda holds the core pointer, not the backend, so the clock stays valid as long as the
    // core does.
    dev.set_clock([t] { return sim_tracker_clock_us(t); });
}

// `user` is the route handed to sim_tracker_open; closed notices and empty outputs send nothing,
// and any kind other than the two row kinds goes as a kept frame.
void tracker_backend::output(void *user, sim_output_kind_t kind, const uint8_t *data, size_t size) {
    auto *r = static_cast<route *>(user);
    if (kind == SIM_OUTPUT_CLOSED || size == 0) return;
    const in_frame what = kind == SIM_OUTPUT_IMAGE_ROW ? in_frame::image_row
                          : kind == SIM_OUTPUT_ROW     ? in_frame::row
                                                       : in_frame::kept;
    // The channel becomes a one-bit mask; channels are below 12 here, so the shift stays inside 32
    // bits.
    r->dev->send_frame(1u << r->channel, data, size, what);
}

void tracker_backend::on_open(device &dev, uint32_t channel) {
    // Channels past the 12 routes are ignored here and in on_data and on_close.
    if (channel >= routes_.size()) return;
    // The core answers with the firmware the device runs, also once an upgrade gave it another.
    if (follow_firmware_) sim_tracker_set_firmware(tracker_, dev.version().c_str());
    // The previous connection is taken and zeroed under the lock, then closed outside it, so input
    // for the channel meanwhile finds 0 and is dropped rather than reaching the closing
    // connection.
    uint32_t old;
    {
        std::lock_guard<std::mutex> g(lock_);
        old = routes_[channel].connection;
        routes_[channel].connection = 0;
    }
    if (old) sim_tracker_close(tracker_, old);
    // The route lives in a fixed array, so its address, given to the core as the output's user,
    // stays valid while the backend lives.
    route &r = routes_[channel];
    r.self = this;
    r.dev = &dev;
    r.channel = channel;
    uint32_t id = 0;
    // When the open fails the id stays 0, so data and close on this channel do nothing.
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
        // Zeroing before the close makes a second close of the channel a no-op.
        routes_[channel].connection = 0;
    }
    if (id) sim_tracker_close(tracker_, id);
}

std::unique_ptr<simulated_tracker> simulated_tracker::create(testbed &tb, const sim_profile_t &profile,
                                                             uint16_t vendor, uint16_t product, std::string *why,
                                                             bool pack_in) {
    std::unique_ptr<simulated_tracker> t(new simulated_tracker);
    // The size is rounded up to whole max_align_t units, one more than the quotient: 100 bytes
    // with 16-byte units gives 7 units, 112 bytes.
    t->core_memory_.resize(sim_tracker_size() / sizeof(max_align_t) + 1);
    const sim_error_t e = sim_tracker_create(t->core_memory_.data(), t->core_memory_.size() * sizeof(max_align_t),
                                             &profile, nullptr, nullptr, &t->core_);
    // The core pointer is cleared so the destructor does not destroy a core that never started;
    // `why` must not be null.
    if (e != SIM_ERROR_NONE) {
        t->core_ = nullptr;
        *why = std::string("simulated tracker: ") + sim_error_name(e);
        return nullptr;
    }
    t->serial_ = profile.serial;
    t->backend_ = std::make_unique<tracker_backend>(t->core_);
    t->backend_->follow_firmware_of_device();
    device_config config;
    config.vendor = vendor;
    config.product_operational = product;
    config.serial = profile.serial;
    config.version = profile.firmware;
    config.pack_in = pack_in;
    // The backend exists before the device, whose constructor is given it.
    t->device_ = std::make_unique<device>(tb, config, t->backend_.get());
    t->backend_->use_clock_of_core(*t->device_);
    return t;
}

simulated_tracker::~simulated_tracker() {
    // The backend outlives the device it serves; the core outlives both.
    device_.reset();
    // Backend goes after the device and before the core, as the members' dependencies require.
    backend_.reset();
    if (core_) sim_tracker_destroy(core_);
}

}  // namespace usbsim
