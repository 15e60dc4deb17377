// The clock-offset estimator of a device.
#include "client/core/device_timesync.h"

namespace qivra_device {

void device_timesync_reset(device_timesync_t *state) {
    state->offset_us.store(0, std::memory_order_relaxed);
    state->tail = state->head;
}

bool device_timesync_add_sample(device_timesync_t *state, int64_t request_system_us, int64_t response_system_us,
                                int64_t device_us) {
    const int64_t round_trip = response_system_us - request_system_us;
    if (round_trip > timesync_max_round_trip_us)
        return false;
    // Halved in signed 64-bit arithmetic, rounding toward zero. A device time so far from this
    // clock that the offset leaves 64 bits says nothing usable about either.
    int64_t offset = 0;
    if (__builtin_sub_overflow((request_system_us + response_system_us) / 2, device_us, &offset))
        return false;
    state->samples[state->tail] = {request_system_us, response_system_us, round_trip, device_us, offset};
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
        const int64_t weight = sample.round_trip_us * (age / timesync_age_step_us + 1);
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
