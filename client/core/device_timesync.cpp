// The clock-offset estimator of a device.
#include "client/core/device_timesync.h"

#include <algorithm>

#include "client/context/time_stamps.h"

namespace qivra_device {

namespace {

// The weight of a sample `age_us` older than the newest: its round trip, counted once more for
// every 30 ms of age.
int64_t weight_of(const timesync_sample_t &sample, int64_t age_us) {
    return sample.round_trip_us * (age_us / timesync_age_step_us + 1);
}

bool has_kept(const device_timesync_t *state) { return state->head != state->tail; }

// A too-slow exchange while none is kept: the quickest so far, the one before it weighed by its
// age as the kept ones are (on equal weights the newer one wins). Its midpoint serves only until
// a row comes.
void take_rough(device_timesync_t *state, const timesync_sample_t &sample) {
    if (state->has_rough) {
        const int64_t age = sample.response_system_us - state->rough.response_system_us;
        if (age <= timesync_max_age_us && weight_of(state->rough, age) < sample.round_trip_us)
            return;
    }
    state->rough = sample;
    state->has_rough = true;
}

// The chosen kept sample's offset: the smallest age-weighted round trip.
int64_t choose_kept(const device_timesync_t *state) {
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
    return best_offset;
}

// The rows' upper bound of the offset; false before a row of the last two windows.
bool rows_bound(const device_timesync_t *state, int64_t *bound) {
    if (!state->has_rows_bound)
        return false;
    *bound = state->rows_bound_now_us;
    return true;
}

// Takes the smallest of the last two windows as the rows' bound at `arrival_us`, risen from where
// the rows last set it no faster than the clocks can drift apart.
void take_rows_bound(device_timesync_t *state, int64_t arrival_us) {
    const timesync_row_window_t &now = state->rows_now, &before = state->rows_before;
    const int64_t rows = !before.any ? now.lowest_us : std::min(now.lowest_us, before.lowest_us);
    if (state->has_rows_bound) {
        const int64_t elapsed = std::clamp<int64_t>(arrival_us - state->rows_bound_at_us, 0, timesync_max_age_us);
        const int64_t risen = state->rows_bound_us + elapsed * timesync_bound_rise_per_s_us / 1000000;
        if (rows > risen) {
            state->rows_bound_now_us = risen;
            return;
        }
    }
    state->rows_bound_us = state->rows_bound_now_us = rows;
    state->rows_bound_at_us = arrival_us;
    state->has_rows_bound = true;
}

// The offset carried over the reset, as far as the quickest slow exchange since allows: the
// device read its clock between request and answer.
int64_t carried_offset(const device_timesync_t *state) {
    if (!state->has_rough)
        return state->carried_us;
    return std::max(qivra_api::unshifted_time(state->rough.request_system_us, state->rough.device_us),
                    std::min(state->carried_us,
                             qivra_api::unshifted_time(state->rough.response_system_us, state->rough.device_us)));
}

// Whether a row's (arrival - device time) `bound_us` says the carried offset stamps it more than
// a transport's delay before its arrival.
bool far_below(int64_t bound_us, int64_t carried_us) {
    int64_t apart = 0;
    if (__builtin_sub_overflow(bound_us, carried_us, &apart))
        return bound_us > carried_us;
    return apart > timesync_transport_delay_us;
}

// The offset from what is known now, published for the readers without a lock.
void publish(device_timesync_t *state) {
    int64_t rows = 0;
    const bool has_rows = rows_bound(state, &rows);
    int64_t offset = state->offset_us.load(std::memory_order_relaxed); // before any evidence: as it was
    if (has_kept(state)) {
        offset = state->kept_offset_us;
    } else if (state->has_carried) {
        // Rows bound it from above (the minimum below): a row that arrived before this offset
        // would stamp it proves it wrong, a later one says nothing more of it, and taking their
        // bound in its place would move every stamp on by the quickest row's transport delay.
        // From below they hold it within a transport's delay of their bound: a tracker's clock
        // that restarted makes the carried offset seconds early, which no row can prove wrong,
        // and until a window of rows gives it up no stamp may be further from its arrival.
        offset = carried_offset(state);
        if (has_rows && rows < offset)
            state->has_carried = false; // proved wrong: from now on the rows' bound is the offset
        else if (has_rows)
            offset = std::max(offset, qivra_api::unshifted_time(rows, timesync_transport_delay_us));
    } else if (has_rows) {
        offset = rows;
    } else if (state->has_rough) {
        offset = state->rough.offset_us;
    } else {
        return;
    }
    if (has_rows)
        offset = std::min(offset, rows);
    // While none is kept: rows that all came late (a stall) bound it loosely; the newest exchange's
    // answer bounds it too, by its round trip.
    if (!has_kept(state) && state->has_lower)
        offset = std::min(offset, state->upper_us);
    state->offset_us.store(offset, std::memory_order_relaxed);
    state->has_offset = true;
}

// Judges the carried offset by the rows of a window: when every one of them arrived more than a
// transport's delay after the carried offset would stamp it, it is given up for the rows' bound.
// A window, not one row: rows held up for a while (a stall) arrive late all together, but the
// newest of them, and those after, come as quickly as ever.
void judge_carried(device_timesync_t *state, int64_t bound_us, int64_t arrival_us) {
    if (!state->has_carried)
        return;
    timesync_row_window_t &window = state->carried_rows;
    if (!window.any)
        window = {arrival_us, bound_us, true};
    else
        window.lowest_us = std::min(window.lowest_us, bound_us);
    if (arrival_us - window.start_us < timesync_carried_window_us)
        return;
    window.any = false;
    if (far_below(window.lowest_us, carried_offset(state)))
        state->has_carried = false;
}

// Counts a row that arrived `bound_us` (arrival - device time) after it was stamped.
void take_row(device_timesync_t *state, int64_t bound_us, int64_t arrival_us) {
    if (state->has_lower && bound_us < state->lower_us - timesync_drift_allowance_us)
        return; // earlier than any exchange allows: a device time that says nothing true
    timesync_row_window_t &now = state->rows_now;
    if (now.any && arrival_us - now.start_us >= timesync_row_window_us) {
        state->rows_before = now;
        now.any = false;
    }
    if (!now.any) {
        now = {arrival_us, bound_us, true};
        // A window the rows stopped coming in long ago speaks of a clock that may have drifted.
        if (arrival_us - state->rows_before.start_us >= 2 * timesync_row_window_us)
            state->rows_before.any = false;
    } else if (bound_us < now.lowest_us) {
        now.lowest_us = bound_us;
    }
    take_rows_bound(state, arrival_us);
    judge_carried(state, bound_us, arrival_us);
}

} // namespace

void device_timesync_reset(device_timesync_t *state) {
    std::lock_guard held(state->mutex);
    state->carried_us = state->offset_us.load(std::memory_order_relaxed);
    state->has_carried = state->has_offset;
    state->tail = state->head;
    state->has_rough = false;
    state->has_lower = false;
    state->rows_now.any = false;
    state->rows_before.any = false;
    state->has_rows_bound = false;
    state->carried_rows.any = false;
}

bool device_timesync_has_samples(device_timesync_t *state) {
    std::lock_guard held(state->mutex);
    return has_kept(state);
}

bool device_timesync_add_sample(device_timesync_t *state, int64_t request_system_us, int64_t response_system_us,
                                int64_t device_us) {
    const int64_t round_trip = response_system_us - request_system_us;
    // Halved in signed 64-bit arithmetic, rounding toward zero. A device time so far from this
    // clock that the offset leaves 64 bits says nothing usable about either.
    int64_t offset = 0, lower = 0;
    if (__builtin_sub_overflow((request_system_us + response_system_us) / 2, device_us, &offset) ||
        __builtin_sub_overflow(request_system_us, device_us, &lower))
        return false;
    const timesync_sample_t taken{request_system_us, response_system_us, round_trip, device_us, offset};
    std::lock_guard held(state->mutex);
    state->lower_us = lower;
    state->upper_us = qivra_api::unshifted_time(response_system_us, device_us);
    state->has_lower = true;
    const bool keep = round_trip <= timesync_max_round_trip_us;
    if (!keep) {
        if (!has_kept(state))
            take_rough(state, taken);
    } else {
        state->samples[state->tail] = taken;
        state->tail = (state->tail + 1) % timesync_ring_size;
        if (state->tail == state->head)
            state->head = (state->head + 1) % timesync_ring_size;
        state->kept_offset_us = choose_kept(state);
    }
    publish(state);
    return keep;
}

int64_t device_timesync_stamp(device_timesync_t *state, uint32_t stream, int64_t device_us, int64_t arrival_us,
                              bool bounds) {
    std::lock_guard held(state->mutex);
    int64_t bound = 0;
    if (bounds && !__builtin_sub_overflow(arrival_us, device_us, &bound)) {
        take_row(state, bound, arrival_us);
        publish(state);
    }
    int64_t stamp = qivra_api::shifted_time(device_us, state->offset_us.load(std::memory_order_relaxed));
    return stream < timesync_streams ? qivra_api::held_time(state->holds[stream], stamp, arrival_us)
                                      : std::min(stamp, arrival_us);
}

} // namespace qivra_device
