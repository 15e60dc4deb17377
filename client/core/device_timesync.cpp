// The clock-offset estimator of a device.
#include "client/core/device_timesync.h"

namespace qivra_device {

namespace {

// The weight of a sample `age_us` older than the newest: its round trip, counted once more for
// every 30 ms of age.
int64_t weight_of(const timesync_sample_t &sample, int64_t age_us) {
    return sample.round_trip_us * (age_us / timesync_age_step_us + 1);
}

// A too-slow exchange while none is kept: the device's offset if it is the quickest so far, the
// one before it weighed by its age as the kept ones are (on equal weights the newer one wins).
// Offset 0 would say the device's clock is the application's, which is as wrong as its clock is
// far.
void take_rough(device_timesync_t *state, const timesync_sample_t &sample) {
    if (state->has_rough) {
        const int64_t age = sample.response_system_us - state->rough.response_system_us;
        if (age <= timesync_max_age_us && weight_of(state->rough, age) < sample.round_trip_us)
            return;
    }
    state->rough = sample;
    state->has_rough = true;
    state->offset_us.store(sample.offset_us, std::memory_order_relaxed);
}

} // namespace

void device_timesync_reset(device_timesync_t *state) {
    state->offset_us.store(0, std::memory_order_relaxed);
    state->tail = state->head;
    state->has_rough = false;
}

bool device_timesync_add_sample(device_timesync_t *state, int64_t request_system_us, int64_t response_system_us,
                                int64_t device_us) {
    const int64_t round_trip = response_system_us - request_system_us;
    // Halved in signed 64-bit arithmetic, rounding toward zero. A device time so far from this
    // clock that the offset leaves 64 bits says nothing usable about either.
    int64_t offset = 0;
    if (__builtin_sub_overflow((request_system_us + response_system_us) / 2, device_us, &offset))
        return false;
    const timesync_sample_t taken{request_system_us, response_system_us, round_trip, device_us, offset};
    if (round_trip > timesync_max_round_trip_us) {
        if (!device_timesync_has_samples(state))
            take_rough(state, taken);
        return false;
    }
    state->samples[state->tail] = taken;
    state->tail = (state->tail + 1) % timesync_ring_size;
    if (state->tail == state->head)
        state->head = (state->head + 1) % timesync_ring_size;

    const uint32_t newest = (state->tail + timesync_ring_size - 1) % timesync_ring_size;
    const int64_t newest_response = state->samples[newest].response_system_us;
    int64_t best_weight = state->samples[newest].round_trip_us;
    int64_t best_offset = state->samples[newest].offset_us;
    for (uint32_t i = newest;; i = (i + timesync_ring_size - 1) % timesync_ring_size) {
        const timesync_sample_t &sample = state->samples[i];
        const int64_t age = newest_response - sample.response_system_us;
        if (age > timesync_max_age_us)
            break;
        const int64_t weight = weight_of(sample, age);
        if (weight < best_weight) { // on equal weights the newer sample stays
            best_weight = weight;
            best_offset = sample.offset_us;
        }
        if (i == state->head)
            break;
    }
    state->offset_us.store(best_offset, std::memory_order_relaxed);
    return true;
}

} // namespace qivra_device
