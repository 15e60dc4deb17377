/* The clock offset of one device: device timestamps plus `offset_us` are microseconds of the
 * application's monotonic clock (what qivra_system_clock reads).
 *
 * The offset comes from clock exchanges: each gives the application time just before the
 * request, at the answer, and the device time in the answer. The newest ten samples are kept;
 * the chosen one has the smallest round trip, penalised by its age (a sample loses its whole
 * round trip again for every 30 ms of age), and samples older than 30 s never count. A round
 * trip above 6 ms says too little about the moment the device read its clock and is dropped.
 * Until one is kept, though, the offset is the quickest dropped exchange's: it is off by half
 * that round trip at most, where an offset of 0 would hand the application the device's own
 * time (a loaded machine can make every exchange slower than 6 ms, the tracker's clock being
 * read over USB). The first kept sample replaces it.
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
    // While no sample is kept: the quickest too-slow exchange since the reset (by the same age
    // weighting), whose offset is the device's; `has_rough` false before the first.
    timesync_sample_t rough;
    bool has_rough;
    // 8-byte aligned so that the 32-bit build reads and writes it in one step.
    alignas(8) std::atomic<int64_t> offset_us;
};

static_assert(std::atomic<int64_t>::is_always_lock_free, "the offset is read without a lock");

/* Forgets every sample; the offset is 0 until the next exchange. */
void device_timesync_reset(device_timesync_t *state);

/* Adds one exchange and chooses the offset anew. False, and the sample not kept, when the round
 * trip is above 6 ms (its offset is used only while none is kept) or the device time is too
 * far from the application's clock for an offset in 64 bits (nothing changed). */
bool device_timesync_add_sample(device_timesync_t *state, int64_t request_system_us, int64_t response_system_us,
                                int64_t device_us);

/* Whether an exchange was quick enough to keep since the reset. */
inline bool device_timesync_has_samples(const device_timesync_t *state) { return state->head != state->tail; }

inline int64_t device_timesync_offset(const device_timesync_t *state) {
    return state->offset_us.load(std::memory_order_relaxed);
}

} // namespace qivra_device

#endif
