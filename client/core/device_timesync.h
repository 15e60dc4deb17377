/* The clock offset of one device: device timestamps plus the offset are microseconds of the
 * application's monotonic clock (what qivra_system_clock reads).
 *
 * Two kinds of evidence make it, and neither is a guess:
 * - Clock exchanges: each gives the application time just before the request, at the answer,
 *   and the device time in the answer. The device read its clock in between, so the offset is at
 *   least (request - device time) and at most (answer - device time). The newest ten exchanges
 *   whose round trip is 6 ms or less are kept; the chosen one has the smallest round trip,
 *   penalised by its age (a sample loses its whole round trip again for every 30 ms of age), and
 *   samples older than 30 s never count. Its midpoint is off by 3 ms at most.
 * - Rows: a row cannot arrive before it was made, so (arrival - device time) of any row is at
 *   least the offset. The smallest over the rows of the last 2 to 4 s is an upper bound within
 *   the quickest row's transport delay of the truth, whatever the exchanges do; it rises no
 *   faster than 0.5 ms a second (more than clocks drift), so rows that all came late for a while
 *   do not move the stamps on by their lateness. A row below the
 *   newest exchange's lower bound (by more than a clock drift allows) says nothing true and is
 *   not counted.
 * The offset is the chosen kept exchange's, or while none is kept the offset carried over a reset
 * (see below), or the rows' bound, or before any row the quickest slow exchange's midpoint (off
 * by half its round trip at most); then lowered to the rows' bound and, while none is kept, to
 * the newest exchange's upper bound (rows that all came late, after a stall, bound it only
 * loosely). Every stamp is then held at its row's arrival where it would be later (a row below
 * an exchange's lower bound does not count, and a device whose rows are stamped ahead of the
 * clock it answers exchanges with makes such rows): a stamp is never later than its row's
 * arrival, and while no exchange is kept it is off by the quickest row's transport delay at most.
 *
 * A reset (a reconnect) forgets the exchanges and rows, which may belong to another clock now,
 * but keeps the offset until a kept exchange comes (held within the bounds of the quickest slow
 * exchange since, in place of its midpoint). Rows leave it while it lies within their bound:
 * one that arrived later than the carried offset would stamp it says nothing more of it, and
 * taking the bound in its place would step every stamp on by the quickest row's transport
 * delay. A row that arrived earlier proves it too late; from then on the rows' bound is the
 * offset, as without a carried one. A tracker made anew restarts its clock, which makes the
 * carried offset seconds early, and no row can prove that: the carried offset is held within a
 * transport's delay (100 ms) below the rows' bound, and once the rows of a window (200 ms) all
 * arrived more than that delay after it would stamp them it is given up for the rows' bound. So
 * while no exchange is kept a stamp is never further than that delay from its row's arrival,
 * and the stamps go on with the rows. Per stream a stamp is never earlier than the one before
 * it.
 *
 * Everything is guarded by the state's own mutex: exchanges run under the device's API mutex,
 * stamps on the processing thread. `offset_us` is also published for the legacy module's own
 * records, read without a lock, hence the atomic. */
#ifndef QIVRA_CLIENT_CORE_DEVICE_TIMESYNC_H
#define QIVRA_CLIENT_CORE_DEVICE_TIMESYNC_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "client/context/time_stamps.h"

namespace qivra_device {

constexpr uint32_t timesync_ring_size = 11; // one slot stays free: 10 samples kept
constexpr int64_t timesync_max_round_trip_us = 6000;
constexpr int64_t timesync_max_age_us = 30000000;
constexpr int64_t timesync_age_step_us = 30000;
// How long the rows' smallest (arrival - device time) is gathered before it starts again; the
// bound uses this window and the one before, so that it follows the clocks' drift.
constexpr int64_t timesync_row_window_us = 2000000;
// How fast the rows' bound may rise, in microseconds a second: past what two clocks drift apart
// (crystals keep within 100 ppm each), so a loaded stretch whose rows all came late does not
// move every stamp on by their lateness in one step.
constexpr int64_t timesync_bound_rise_per_s_us = 500;
// How far a row may fall below the newest exchange's lower bound and still count: the drift of
// two clocks over the seconds between exchanges.
constexpr int64_t timesync_drift_allowance_us = 1000;
// How much later than its device time a row may arrive before the offset carried over a reset
// is doubted: past any transport's delay, well under a second.
constexpr int64_t timesync_transport_delay_us = 100000;
// How long the rows that judge a carried offset are gathered.
constexpr int64_t timesync_carried_window_us = 200000;
// The streams whose stamps are kept from going back (the device's callback slots).
constexpr uint32_t timesync_streams = 32;

struct timesync_sample_t {
    int64_t request_system_us;
    int64_t response_system_us;
    int64_t round_trip_us;
    int64_t device_us;
    int64_t offset_us;
};

// The smallest (arrival - device time) of the rows of one window.
struct timesync_row_window_t {
    int64_t start_us;
    int64_t lowest_us;
    bool any;
};

struct device_timesync_t {
    std::mutex mutex; // guards everything but `offset_us`
    timesync_sample_t samples[timesync_ring_size];
    uint32_t head; // oldest kept sample; empty when head == tail
    uint32_t tail; // where the next sample goes
    int64_t kept_offset_us; // the chosen kept sample's, while one is kept
    // While no sample is kept: the quickest too-slow exchange since the reset (by the same age
    // weighting); `has_rough` false before the first.
    timesync_sample_t rough;
    bool has_rough;
    // The newest answered exchange's (request - device time): the offset is not below it, and a
    // row that says otherwise is not counted.
    int64_t lower_us;
    int64_t upper_us; // its (answer - device time): the offset is not above it
    bool has_lower;   // both are known
    timesync_row_window_t rows_now, rows_before;
    // The rows' bound where the rows last set it, and when: it rises from there no faster than
    // the drift allows; and the bound as it stands now.
    int64_t rows_bound_us;
    int64_t rows_bound_at_us;
    int64_t rows_bound_now_us;
    bool has_rows_bound;
    // Whether anything set the offset yet; and the offset before the last reset, which stands,
    // within the bounds of the slow exchanges since, until a row or a kept exchange says more.
    bool has_offset;
    int64_t carried_us;
    bool has_carried;
    // The rows since the carried offset was last judged: their smallest (arrival - device time).
    timesync_row_window_t carried_rows;
    // Per stream the last stamp handed out; kept across resets.
    qivra_api::stamp_hold_t holds[timesync_streams];
    // 8-byte aligned so that the 32-bit build reads and writes it in one step.
    alignas(8) std::atomic<int64_t> offset_us;
};

static_assert(std::atomic<int64_t>::is_always_lock_free, "the offset is read without a lock");

/* Forgets the exchanges and rows; the offset stays until new evidence comes. */
void device_timesync_reset(device_timesync_t *state);

/* Adds one exchange and chooses the offset anew. False, and the sample not kept, when the round
 * trip is above 6 ms (its bounds still count) or the device time is too far from the
 * application's clock for an offset in 64 bits (nothing changed). */
bool device_timesync_add_sample(device_timesync_t *state, int64_t request_system_us, int64_t response_system_us,
                                int64_t device_us);

/* The application-clock stamp of a row of `stream` (below timesync_streams) with device time
 * `device_us` that arrived at `arrival_us`, never later than `arrival_us`; with `bounds`, the
 * row's arrival bounds the offset from then on (false for a stream whose times are not read off
 * the device's clock). */
int64_t device_timesync_stamp(device_timesync_t *state, uint32_t stream, int64_t device_us, int64_t arrival_us,
                              bool bounds);

/* Whether an exchange was quick enough to keep since the reset. */
bool device_timesync_has_samples(device_timesync_t *state);

inline int64_t device_timesync_offset(const device_timesync_t *state) {
    return state->offset_us.load(std::memory_order_relaxed);
}

} // namespace qivra_device

#endif
