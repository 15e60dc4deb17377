/* The clock offset of one device: device timestamps plus `offset_us` are microseconds of the
 * application's monotonic clock (what qivra_system_clock reads).
 *
 * The offset comes from clock exchanges: each gives the application time just before the
 * request, at the answer, and the device time in the answer. The newest ten samples are kept;
 * the chosen one has the smallest round trip, penalised by its age (a sample loses its whole
 * round trip again for every 30 ms of age), and samples older than 30 s never count. A round
 * trip above 6 ms says too little about the moment the device read its clock and is dropped.
 *
 * Writers (exchanges) run under the device's API mutex; the record builders read `offset_us`
 * from the processing thread without a lock, hence the atomic. */
#ifndef QIVRA_CLIENT_CORE_DEVICE_TIMESYNC_H
#define QIVRA_CLIENT_CORE_DEVICE_TIMESYNC_H

#include <atomic>
#include <cstdint>

namespace qivra_device {

constexpr uint32_t timesync_ring_size = 11; // one slot stays free: 10 samples kept
constexpr int64_t timesync_max_round_trip_us = 6000;
constexpr int64_t timesync_max_age_us = 30000000;
constexpr int64_t timesync_age_step_us = 30000;

struct timesync_sample_t {
    int64_t request_system_us;
    int64_t response_system_us;
    int64_t round_trip_us;
    int64_t device_us;
    int64_t offset_us;
};

struct device_timesync_t {
    timesync_sample_t samples[timesync_ring_size];
    uint32_t head; // oldest kept sample; empty when head == tail
    uint32_t tail; // where the next sample goes
    // 8-byte aligned so that the 32-bit build reads and writes it in one step.
    alignas(8) std::atomic<int64_t> offset_us;
};

static_assert(std::atomic<int64_t>::is_always_lock_free, "the offset is read without a lock");

/* Forgets every sample; the offset is 0 until the next accepted one. */
void device_timesync_reset(device_timesync_t *state);

/* Adds one exchange and chooses the offset anew. False, and nothing changed, when the round
 * trip is above 6 ms or the device time is too far from the application's clock for an offset
 * in 64 bits. */
bool device_timesync_add_sample(device_timesync_t *state, int64_t request_system_us, int64_t response_system_us,
                                int64_t device_us);

inline int64_t device_timesync_offset(const device_timesync_t *state) {
    return state->offset_us.load(std::memory_order_relaxed);
}

} // namespace qivra_device

#endif
