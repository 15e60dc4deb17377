// The older trackers' platform module: receivers. They run inside the tracker client's (or the
// service client's) processing, copy what they get into the rings under the ring mutex and
// return; the processing tick delivers later. Presence and the sync-port signal are derived
// here from the gaze rows on trackers that have no stream of their own for them.
#include "foundation/qivra_build.h"

#include <time.h>

#include <cstdint>
#include <cstring>

#include "client/context/time_stamps.h"
#include "client/legacy/platmod_legacy_internal.h"

namespace platmod_legacy {

namespace {

// Advances a ring whose entries own a copy from the module's allocator; the entry the write
// drops gives its copy back.
template <class Entry, uint32_t N>
void advance_freeing_dropped(platmod_t *m, ring_t<Entry, N> &ring, void *Entry::*copy) {
    // The ring's advance() hands back the slot of the entry that the write pushed out, or the
    // capacity when the ring still had room, so only a real drop gives a copy back.
    const uint32_t dropped = ring.advance();
    if (dropped < ring.capacity) {
        module_free(m, ring.entries[dropped].*copy);
        // The slot keeps no pointer to memory already given back, since the next write into this
        // slot frees whatever pointer it finds there first.
        ring.entries[dropped].*copy = nullptr;
    }
}

// The `user` every receiver gets is the module that registered them, so no lookup is needed.
platmod_t *module_of(void *user) {
    return static_cast<platmod_t *>(user);
}

// The caller holds the ring mutex: queue_presence takes it, and presence_rule runs under the lock
// of receive_gaze_tracker. Unlike gaze rows, a presence entry pushed out of a full ring is not
// counted as lost.
void push_presence(platmod_t *m, int64_t timestamp_us, uint32_t status) {
    presence_entry_t &e = m->presence.next();
    e.timestamp_us = timestamp_us;
    e.status = status;
    m->presence.advance();
    m->last_queued_presence_time = timestamp_us;
}

// Decides presence from the validity of the last window of gaze rows (the new one at `n`).
void presence_rule(platmod_t *m, uint32_t n) {
    // gaze_consumer_add sets this countdown to 25 when the gaze stream starts, so the first 25
    // rows after a start decide nothing.
    if (m->presence_countdown > 0) {
        --m->presence_countdown;
        return;
    }
    constexpr uint32_t N = decltype(m->gaze)::capacity;
    // The window is 50 ms while the derived state is 1 and 300 ms otherwise, so leaving state 1
    // needs a shorter run of rows. After a subscribe the state is UINT32_MAX, which takes the 300
    // ms window.
    const int64_t window = m->derived_presence_state == 1 ? 50000 : 300000;
    // Ages are measured from the newest row, the one just written at `n`, and not from the clock.
    const int64_t now = m->gaze.entries[n].timestamp_us;
    uint32_t counted = 0, left = 0, right = 0;
    int64_t span = 0;
    // The walk goes backwards from the newest row, taking each row that is younger than the
    // window.
    uint32_t at = n;
    // One pass at most: a ring whose every slot lies in the window ends the walk where it began.
    for (uint32_t steps = 0; steps < N; ++steps) {
        const tracker_gaze_data_t &e = m->gaze.entries[at];
        // Ages as unsigned differences: a tracker's stamps may lie at the ends of the range,
        // where `now - window` or `now - before` has no value.
        if (e.timestamp_us <= now && uint64_t(now) - uint64_t(e.timestamp_us) >= uint64_t(window)) break;
        ++counted;
        // Each eye gets a count of the counted rows whose validity eye_valid accepts; the shares
        // further down are these counts over `counted`.
        left += eye_valid(e.left_validity);
        right += eye_valid(e.right_validity);
        // The index steps back with a wrap: `at` 0 goes to N - 1.
        const uint32_t previous = (at + N - 1) % N;
        const int64_t before = m->gaze.entries[previous].timestamp_us;
        // A stamp of zero or less leaves `span` as it was. A predecessor stamped after `now` sets
        // `span` to -1, which is below every window, so such a walk can never decide 1 or 2.
        if (before > 0) span = before > now ? -1 : now - before;
        at = previous;
        // A row stamped after the newest one means the stamps run out of order, and the walk ends
        // there.
        if (before > now) break;
    }
    // No rows in the window gives shares of 0 rather than a division by zero.
    const float left_share = counted ? float(left) / float(counted) : 0.0f;
    const float right_share = counted ? float(right) / float(counted) : 0.0f;
    uint32_t state = m->derived_presence_state;
    // The rows have to reach back a whole window before a state is decided. Example: window
    // 300000, newest row at 1000000; the walk continues while rows are newer than 700000, and
    // `span` reaches 300000 only once a row that old or older lies behind the walk.
    if (span >= window) {
        // This rule has hysteresis: both eyes valid in more than 90% of the rows gives 2, both
        // under 10% gives 1, and mixed validity keeps the current state.
        if (state != 2 && left_share > 0.9f && right_share > 0.9f)
            state = 2;
        else if (state != 1 && left_share < 0.1f && right_share < 0.1f)
            state = 1;
    } else if (state != 0) {
        // A history shorter than the window drops the state to 0.
        state = 0;
    }
    // Only a change is queued. After a subscribe sets the state to UINT32_MAX, the next decision
    // always differs from it and is queued.
    if (state != m->derived_presence_state) {
        m->derived_presence_state = state;
        // The change is stamped with the row where the walk stopped, at the far end of the window,
        // and not with the newest row.
        push_presence(m, m->gaze.entries[at].timestamp_us, state);
    }
}

// Image rows: the record into the ring, the pixels into the ring's slot of the same index.
template <class Record, uint32_t N>
int receive_image(platmod_t *m, ring_t<Record, N> &ring, image_slots_t &slots, const Record *data, const void *image,
                  const char *function) {
    const uint32_t size = data->image_size;
    // An image size of zero with no pixels is accepted; a non-zero size without pixels fails
    // before the lock is taken.
    if (size && !image) {
        PLATMOD_FAIL(m, PLATMOD_ERROR_INTERNAL, function);
        return 0;
    }
    sif_mutex_guard rings(m->ring_mutex);
    // All slots of one ring share a single size. A new size frees the buffer and clears the ring,
    // because the records it held would point at pixels that are gone, and then sizes the buffer
    // to N slots; 1000-byte images give N * 1000 bytes.
    if (!slots.sized || slots.slot_size != size) {
        module_free(m, slots.buffer);
        slots = image_slots_t{};
        ring.clear();
        // The product is taken in 64 bits so that it cannot wrap before it is checked against
        // SIZE_MAX, which is smaller on 32-bit builds.
        const uint64_t total = uint64_t(N) * size;
        if (total > SIZE_MAX) {
            PLATMOD_FAIL(m, PLATMOD_ERROR_INTERNAL, function);
            return 0;
        }
        // A size of zero allocates nothing, yet still marks the slots as sized, with a slot size
        // of 0.
        if (total) {
            slots.buffer = static_cast<uint8_t *>(module_alloc(m, size_t(total)));
            if (!slots.buffer) {
                PLATMOD_FAIL(m, PLATMOD_ERROR_INTERNAL, function);
                return 0;
            }
        }
        slots.slot_size = size;
        slots.sized = true;
    }
    // The write index is read before the ring advances, so the pixels land in the slot of the same
    // index as their record.
    const uint32_t at = ring.write;
    ring.next() = *data;
    if (size) std::memcpy(slots.buffer + size_t(at) * size, image, size);
    // The drop that advance reports is ignored here, so lost image rows are not counted, unlike
    // gaze and wearable rows.
    ring.advance();
    return 1;
}

} // namespace

// The monotonic clock the application's time stamps are on.
int64_t system_now_us(const platmod_t *m) {
    int64_t now = 0;
    // With an API the application's clock is used; without one, CLOCK_MONOTONIC is converted to
    // microseconds: 2 s and 500000000 ns give 2500000.
    if (m->api) {
        internal_system_clock(m->api, &now);
    } else {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        now = int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    }
    return now;
}

// This takes the ring mutex for callers that do not already hold it.
void queue_presence(platmod_t *m, int64_t timestamp_us, uint32_t status) {
    sif_mutex_guard rings(m->ring_mutex);
    push_presence(m, timestamp_us, status);
}

int receive_presence_tracker(void *user, const tracker_presence_data_t *data) {
    // The tracker's presence value is queued exactly as received, with no rule applied to it.
    queue_presence(module_of(user), data->timestamp_us, data->presence);
    return 1;
}

int receive_gaze_tracker(void *user, const tracker_gaze_data_t *data) {
    platmod_t *m = module_of(user);
    sif_mutex_guard rings(m->ring_mutex);
    // The slot of the new row is read before the ring advances, so presence_rule and the sync-port
    // check both read that row.
    const uint32_t n = m->gaze.write;
    m->gaze.next() = *data;
    // A ring that was full pushes out its oldest row, and that row is counted as lost.
    if (m->gaze.advance() != decltype(m->gaze)::capacity) ++m->gaze_rows_lost;
    if (m->presence_source == SOURCE_DERIVED) presence_rule(m, n);
    // A sync-port signal is derived from gaze rows only while someone subscribes to the sync port
    // and the module derives it.
    if (m->streams[STREAM_DIGITAL_SYNCPORT].callback && m->sync_port_source == SOURCE_DERIVED) {
        const tracker_gaze_data_t &e = m->gaze.entries[n];
        // Only a first value or a change is queued, so a steady signal gives one entry and not one
        // per gaze row.
        if (e.sync_port_present && (!m->sync_port_known || e.sync_port_signal != m->sync_port_value)) {
            m->sync_port_known = true;
            m->sync_port_value = e.sync_port_signal;
            m->sync_port.push(sync_port_entry_t{e.timestamp_us, e.sync_port_signal, 0});
        }
    }
    return 1;
}

int receive_wearable_tracker(void *user, const tracker_wearable_data_t *data) {
    platmod_t *m = module_of(user);
    sif_mutex_guard rings(m->ring_mutex);
    // A wearable row pushed out of a full ring is counted as lost, the same way gaze rows are.
    m->wearable.next() = *data;
    if (m->wearable.advance() != decltype(m->wearable)::capacity) ++m->wearable_rows_lost;
    return 1;
}

int receive_digital_syncport_tracker(void *user, const tracker_digital_syncport_data_t *data) {
    platmod_t *m = module_of(user);
    sif_mutex_guard rings(m->ring_mutex);
    // Sync-port rows from the tracker's own stream are queued each time, with no filtering for
    // changes.
    m->sync_port.push(sync_port_entry_t{data->timestamp_us, data->signal, 0});
    return 1;
}

int receive_image_tracker(void *user, const tracker_image_data_t *data, const void *image) {
    platmod_t *m = module_of(user);
    // Each of the three image kinds has its own ring and its own pixel slots, so a new size for
    // one kind clears only that kind.
    return receive_image(m, m->image, m->image_slots, data, image, "receive_image_tracker");
}

int receive_clean_ir_tracker(void *user, const tracker_clean_ir_data_t *data, const void *image) {
    platmod_t *m = module_of(user);
    return receive_image(m, m->clean_ir, m->clean_ir_slots, data, image, "receive_clean_ir_tracker");
}

int receive_diagnostics_image_tracker(void *user, const tracker_diagnostics_image_data_t *data, const void *image) {
    platmod_t *m = module_of(user);
    return receive_image(m, m->diagnostics, m->diagnostics_slots, data, image, "receive_diagnostics_image_tracker");
}

int receive_image_collection_tracker(void *user, const tracker_image_collection_t *data, const void *image) {
    platmod_t *m = module_of(user);
    const char *fn = "receive_image_collection_tracker";
    void *copy = nullptr;
    // The copy is made before the ring mutex is taken, so allocating and copying never block the
    // tick. A failure here returns without touching the ring.
    if (data->image_size) {
        if (!image) {
            PLATMOD_FAIL(m, PLATMOD_ERROR_INTERNAL, fn);
            return 0;
        }
        copy = module_alloc(m, data->image_size);
        if (!copy) {
            PLATMOD_FAIL(m, PLATMOD_ERROR_INTERNAL, fn);
            return 0;
        }
        std::memcpy(copy, image, data->image_size);
    }
    sif_mutex_guard rings(m->ring_mutex);
    image_collection_entry_t &e = m->image_collection.next();
    // The slot's earlier copy is given back before the entry is overwritten.
    module_free(m, e.image);
    e.record = *data;
    e.image = copy;
    // The entry pushed out of a full ring also gives back its copy.
    advance_freeing_dropped(m, m->image_collection, &image_collection_entry_t::image);
    return 1;
}

int receive_custom_data_tracker(void *user, const tracker_custom_data_t *data) {
    platmod_t *m = module_of(user);
    sif_mutex_guard rings(m->ring_mutex);
    custom_entry_t &e = m->custom.next();
    // The slot's earlier data is freed first, so on failure below the slot is left with no data
    // and a size of 0, and the ring does not advance.
    module_free(m, e.data);
    e = custom_entry_t{data->reserved, data->size, nullptr};
    if (data->size) {
        // A non-zero size with null data is handled like a failed allocation.
        e.data = data->data ? module_alloc(m, data->size) : nullptr;
        if (!e.data) {
            e.size = 0;
            PLATMOD_FAIL(m, PLATMOD_ERROR_INTERNAL, "receive_custom_data_tracker");
            return 0;
        }
        std::memcpy(e.data, data->data, data->size);
    }
    advance_freeing_dropped(m, m->custom, &custom_entry_t::data);
    return 1;
}

int receive_notification_tracker(void *user, const tracker_notification_t *n) {
    platmod_t *m = module_of(user);
    bool exclusive_entered = false;
    {
        // Only the cached state is changed under the state mutex; the ring mutex is taken
        // afterwards, so the two are never held together here. Each cached field is a value and a
        // validity flag.
        sif_mutex_guard state(m->state_mutex);
        device_state_t &s = m->state;
        switch (n->type) {
        case 0: s.calibration_active = {true, true}; break;
        case 1: s.calibration_active = {false, true}; break;
        case 3:
            s.exclusive_mode = {true, true};
            exclusive_entered = true;
            break;
        case 4: s.exclusive_mode = {false, true}; break;
        case 6:
            // The display area's points are copied whole, and the display transform is derived
            // from them once, here, for the head poses to use.
            std::memcpy(&s.display_area, n->value.points, sizeof s.display_area);
            s.display_area_valid = true;
            display_area_to_transform(s.display_area, s.display_transform);
            break;
        case 8: s.power_save = {true, true}; break;
        case 9: s.power_save = {false, true}; break;
        case 10: s.device_paused = {false, true}; break;
        case 11: s.device_paused = {true, true}; break;
        case 13: s.calibration_id = {n->value.u32, true}; break;
        case 14:
            std::memcpy(s.fault, n->value.text, sizeof s.fault);
            // The terminator is forced into the last byte, so a text that fills the whole field is
            // cut rather than read past its end.
            s.fault[sizeof s.fault - 1] = '\0';
            s.fault_valid = true;
            break;
        case 15:
            std::memcpy(s.warning, n->value.text, sizeof s.warning);
            s.warning[sizeof s.warning - 1] = '\0';
            s.warning_valid = true;
            break;
        default: break;
        }
    }
    // Exclusive mode queues a presence status of 0, stamped with the system clock brought back by
    // the offset; it is queued after the state mutex has been released.
    if (exclusive_entered) queue_presence(m, qivra_api::unshifted_time(system_now_us(m), offset(m)), 0);
    sif_mutex_guard rings(m->ring_mutex);
    // Every notification is queued for the tick, including types that changed no cached field.
    m->state_change.push(*n);
    return 1;
}

void receive_headpose_service(void *user, const lmsp_op_subscription_headpose_t *pose) {
    platmod_t *m = module_of(user);
    float transform[4][4];
    {
        sif_mutex_guard state(m->state_mutex);
        // The transform is copied under the state mutex and released before the ring mutex is
        // taken, so a pose is converted with one consistent matrix.
        std::memcpy(transform, m->state.display_transform, sizeof transform);
    }
    sif_mutex_guard rings(m->ring_mutex);
    // take_head_pose needs the ring mutex held. A pose beyond the budget of the current window is
    // dropped and counted there.
    if (!take_head_pose(m)) return;
    lmsp_op_subscription_headpose_t &e = m->head_pose.next();
    e = *pose;
    // The record is copied whole, and then its position alone is replaced by the position in
    // display coordinates.
    transform_position(transform, pose->position, e.position);
    m->head_pose.advance();
}

} // namespace platmod_legacy
