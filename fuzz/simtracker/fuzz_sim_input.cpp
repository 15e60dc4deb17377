// The simulated tracker's request framing, field reader and dispatcher under arbitrary host bytes.
#include "fuzz/fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tests/support/simtracker/sim_tracker.h"

namespace {

sim_tracker_t *tracker() {
    static sim_tracker_t *t = [] {
        sim_profile_t p;
        sim_profile_default(&p, SIM_FORM_SCREEN_BASED);
        p.require_upgrade = 0;
        p.image_width = 32;  // keep stream rows small if the input subscribes
        p.image_height = 24;
        void *block = std::malloc(sim_tracker_size());
        sim_tracker_t *out = nullptr;
        if (sim_tracker_create(block, sim_tracker_size(), &p, nullptr, nullptr, &out) != SIM_ERROR_NONE)
            std::abort();
        return out;
    }();
    return t;
}

void discard(void *, sim_output_kind_t, const uint8_t *, size_t) {}

}  // namespace

// First byte: the size of the pieces the rest is fed in (0 = all at once).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    sim_tracker_t *t = tracker();
    uint32_t id;
    if (sim_tracker_open(t, discard, nullptr, &id) != SIM_ERROR_NONE) {
        sim_tracker_replug(t);  // an input may have unplugged it through a fault-free path
        return 0;
    }
    size_t piece = data[0] ? data[0] : size;
    for (size_t pos = 1; pos < size; pos += piece) {
        size_t n = size - pos < piece ? size - pos : piece;
        sim_tracker_input(t, id, data + pos, n);
    }
    sim_tracker_close(t, id);
    return 0;
}
