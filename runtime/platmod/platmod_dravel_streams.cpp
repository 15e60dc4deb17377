// Stream and compound-stream subscriptions: one subscriber per stream and device, shared tracker
// streams counted per family, one image stream at a time, and the IPD monitor kept in step with
// the device's subscription count.
#include <algorithm>
#include <cstdlib>

#include "runtime/platmod/platmod_internal.h"

namespace platmod {

namespace {

// What one entry point hands to the shared subscribe and unsubscribe bodies: the stream, and the
// holder count of its family (null when the tracker stream is the entry's alone).
struct stream_subscription_t {
    // Selects which offer list supported() searches: compound streams or plain stream ids.
    bool compound;
    uint32_t id;
    const char *name;
    // Member pointer to the device's holder count for the shared tracker stream; null when the
    // entry starts and stops its tracker stream by itself.
    int32_t platmod_device_t::*holders;
    tracker_stream_id_t tracker_stream;
};

// A shared tracker stream: started for its first holder, stopped after its last. The tracker is
// called with the connection mutex held, so holders of one family never race.
tracker_error_t family_start(platmod_device_t *d, int32_t platmod_device_t::*count, tracker_stream_id_t stream) {
    // With gaze holders at 0, the first subscriber starts the tracker stream and sets the count to
    // 1; a second raises it to 2 without calling the tracker. A failed start leaves the count at
    // 0, so the next subscriber tries again.
    sif_mutex_guard g(d->connection_mutex);
    if (d->*count > 0) {
        ++(d->*count);
        return TRACKER_ERROR_NO_ERROR;
    }
    const tracker_error_t e = tracker_stream_start(d->tracker, stream);
    if (e == TRACKER_ERROR_NO_ERROR) d->*count = 1;
    return e;
}

// Going from 2 to 1 only decrements; going from 1 to 0 stops the tracker stream. A count already
// at 0 or below succeeds without touching the tracker.
tracker_error_t family_stop(platmod_device_t *d, int32_t platmod_device_t::*count, tracker_stream_id_t stream) {
    sif_mutex_guard g(d->connection_mutex);
    if (d->*count <= 0) return TRACKER_ERROR_NO_ERROR;
    if (--(d->*count) > 0) return TRACKER_ERROR_NO_ERROR;
    return tracker_stream_stop(d->tracker, stream);
}

// Streams without a family call the tracker directly.
tracker_error_t start_tracker_stream(platmod_device_t *d, const stream_subscription_t &s) {
    return s.holders ? family_start(d, s.holders, s.tracker_stream) : tracker_stream_start(d->tracker, s.tracker_stream);
}

tracker_error_t stop_tracker_stream(platmod_device_t *d, const stream_subscription_t &s) {
    return s.holders ? family_stop(d, s.holders, s.tracker_stream) : tracker_stream_stop(d->tracker, s.tracker_stream);
}

// Checks the device's offer: compound ids against the compound stream list, plain ids against the
// stream id array.
bool supported(const platmod_device_t *d, const stream_subscription_t &s) {
    const auto &o = d->offer;
    if (s.compound) {
        for (uint32_t i = 0; i < o.compound_stream_count; ++i)
            if (o.compound_streams[i].compound_stream == s.id) return true;
        return false;
    }
    return std::find(o.streams.ids, o.streams.ids + o.streams.count, s.id) != o.streams.ids + o.streams.count;
}

bool has_wearable_compound(const platmod_device_t *d) {
    // supported() reads only the compound flag and the id, so the remaining fields are left empty.
    return supported(d, {true, PLATMOD_COMPOUND_STREAM_WEARABLE, nullptr, nullptr, TRACKER_STREAM_NONE});
}

// Whether an image stream other than `id` has a subscriber (callback mutex held).
bool other_image_stream_runs(const platmod_device_t *d, uint32_t id) {
    // The four mutually exclusive image streams, each paired with whether its slot currently holds
    // a callback.
    const std::pair<uint32_t, bool> image_streams[] = {
        {PLATMOD_STREAM_IMAGE_COLLECTION, d->on_image_collection.callback != nullptr},
        {PLATMOD_STREAM_WEARABLE_LIMITED_IMAGE, d->on_wearable_limited_image.callback != nullptr},
        {PLATMOD_STREAM_DIAGNOSTICS_IMAGE, d->on_diagnostics_image.callback != nullptr},
        {PLATMOD_STREAM_SECONDARY_CAMERA_IMAGE, d->on_secondary_camera_image.callback != nullptr},
    };
    bool is_image = false, other = false;
    for (const auto &[stream, running] : image_streams) {
        if (stream == id)
            is_image = true;
        else
            other = other || running;
    }
    // False for any id outside the list. If diagnostics images are subscribed, a request for
    // secondary camera images gets true here, and subscribe refuses it.
    return is_image && other;
}

// The IPD monitor runs while the device has at least one subscription: it starts on 0 to 1. A
// failed start is only logged, and the count still rises so the later decrement stays paired.
void handle_subscription_count_increment(platmod_device_t *d) {
    sif_mutex_guard g(d->connection_mutex);
    if (d->subscription_count == 0 && !ipd_monitor_start(d->ipd))
        PLATMOD_LOG_UNIT(d->module, k_unit_streams, ERROR, "Failed to start IPD monitor");
    ++d->subscription_count;
}

void handle_subscription_count_decrement(platmod_device_t *d) {
    sif_mutex_guard g(d->connection_mutex);
    // Refuses to go below zero, so an unpaired decrement cannot stop the monitor twice.
    if (d->subscription_count <= 0) {
        PLATMOD_LOG_UNIT(d->module, k_unit_streams, ERROR,
                         "Trying to decrement total subscription count but count = %d", int(d->subscription_count));
        return;
    }
    if (--d->subscription_count == 0 && !ipd_monitor_stop(d->ipd))
        PLATMOD_LOG_UNIT(d->module, k_unit_streams, ERROR, "Failed to stop IPD monitor");
}

template <class Callback>
platmod_error_t general_stream_subscribe(platmod_device_t *d, Callback callback, void *user,
                                         const stream_subscription_t &s, subscriber<Callback> &slot) {
    // Checks run in a fixed order: offer, existing subscriber, image exclusivity, null callback,
    // connection. The first failure returns before any tracker or count change.
    if (!supported(d, s)) return PLATMOD_ERROR_NOT_SUPPORTED;
    {
        sif_mutex_guard g(d->callback_mutex);
        // Checked before the null-callback test, so passing a null callback to an occupied slot
        // yields ALREADY_SUBSCRIBED.
        if (slot.callback) {
            PLATMOD_LOG_UNIT(d->module, k_unit_streams, INFO, "Client is already subscribed to %s", s.name);
            return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
        }
        // Compound streams are exempt from image exclusivity.
        if (!s.compound && other_image_stream_runs(d, s.id)) {
            PLATMOD_LOG_UNIT(d->module, k_unit_streams, INFO, "%s should not run together with other image stream",
                             s.name);
            return PLATMOD_ERROR_NOT_AVAILABLE;
        }
    }
    if (!callback) {
        PLATMOD_LOG_UNIT(d->module, k_unit_streams, ERROR, "callback for %s subscription is null", s.name);
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (!is_connected(d)) {
        PLATMOD_LOG_UNIT(d->module, k_unit_streams, ERROR, "Device is not connected");
        return PLATMOD_ERROR_CONNECTION_FAILED;
    }
    // A failed tracker start returns here, before the subscription count or the slot changes.
    if (platmod_error_t e = map_tracker_error_with_loss(d, start_tracker_stream(d, s)); e != PLATMOD_ERROR_NO_ERROR) return e;
    handle_subscription_count_increment(d);
    sif_mutex_guard g(d->callback_mutex);
    // The slot is filled last, only after the tracker stream is running and the count has been
    // raised.
    slot = {callback, user};
    return PLATMOD_ERROR_NO_ERROR;
}

template <class Callback>
platmod_error_t general_stream_unsubscribe(platmod_device_t *d, const stream_subscription_t &s,
                                           subscriber<Callback> &slot) {
    // Checks run in this order: offer, connection, current subscriber.
    if (!supported(d, s)) return PLATMOD_ERROR_NOT_SUPPORTED;
    if (!is_connected(d)) {
        PLATMOD_LOG_UNIT(d->module, k_unit_streams, ERROR, "Device is not connected");
        return PLATMOD_ERROR_CONNECTION_FAILED;
    }
    {
        sif_mutex_guard g(d->callback_mutex);
        if (!slot.callback) {
            PLATMOD_LOG_UNIT(d->module, k_unit_streams, INFO, "Client is not subscribed to  %s", s.name);
            return PLATMOD_ERROR_NOT_SUBSCRIBED;
        }
        // Emptied before the tracker stream stops: no record reaches the old subscriber after this.
        slot = {};
    }
    // The count drops and the slot stays empty even when the tracker stop fails; that failure only
    // shows in the returned error.
    handle_subscription_count_decrement(d);
    return map_tracker_error_with_loss(d, stop_tracker_stream(d, s));
}

// The entries, in the order of their rows.
#define PLATMOD_ENTRY_ROW(entry, ...) entry,
// Each enumerator's value is its row's index in k_stream_rows, which descriptor_of relies on when
// it indexes by kind.
enum entry : uint32_t { PLATMOD_DRAVEL_STREAMS(PLATMOD_ENTRY_ROW) };
#undef PLATMOD_ENTRY_ROW

// The descriptor of an entry: its row, with the family resolved on this device.
stream_subscription_t descriptor_of(const platmod_device_t *d, uint32_t kind) {
    const stream_row &row = k_stream_rows[kind];
    stream_family family = row.family;
    // The guide family depends on the device. With the wearable compound offered, it shares the
    // wearable tracker stream and receive_wearable_data feeds it; otherwise it shares the gaze
    // stream and receive_gaze_data feeds it.
    if (family == family_guide) family = has_wearable_compound(d) ? family_wearable : family_gaze;
    switch (family) {
    case family_gaze:
        return {row.compound, row.id, row.name, &platmod_device_t::gaze_holders, TRACKER_STREAM_GAZE_DATA};
    case family_wearable:
        return {row.compound, row.id, row.name, &platmod_device_t::wearable_holders, TRACKER_STREAM_WEARABLE};
    case family_image:
        return {row.compound, row.id, row.name, &platmod_device_t::image_holders, TRACKER_STREAM_IMAGE};
    // Rows without a family name their own tracker stream and get no holder count.
    default: return {row.compound, row.id, row.name, nullptr, row.tracker_stream};
    }
}

template <class Callback>
platmod_error_t subscribe(platmod_t *module, platmod_device_handle_t handle, const char *function, uint32_t kind,
                          subscriber<Callback> platmod_device_t::*slot, Callback callback, void *user) {
    // Rejects the call with access's error before any device field is read.
    device_access access(module, handle, function);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const platmod_error_t e = general_stream_subscribe(d, callback, user, descriptor_of(d, kind), d->*slot);
    // Only a successful presence subscription gets the zeroed initial record, whose status is 0.
    if (e == PLATMOD_ERROR_NO_ERROR && kind == user_presence) {
        // The first presence record, zeroed, goes out under the callback mutex like every later
        // one, so that it never runs beside a record from the tracker.
        const platmod_stream_user_presence_t none{};
        deliver(d, d->on_user_presence, &none);
    }
    return e;
}

template <class Callback>
platmod_error_t unsubscribe(platmod_t *module, platmod_device_handle_t handle, const char *function, uint32_t kind,
                            subscriber<Callback> platmod_device_t::*slot) {
    device_access access(module, handle, function);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    // The family is resolved again from the offer, the same way as at subscribe time.
    return general_stream_unsubscribe(d, descriptor_of(d, kind), d->*slot);
}

}  // namespace

// calloc zeroes the monitor, so it starts out not started. A null owner yields null, and so does a
// failed allocation.
ipd_monitor_t *ipd_monitor_create(platmod_t *owner) {
    if (!owner) return nullptr;
    auto *m = static_cast<ipd_monitor_t *>(std::calloc(1, sizeof(ipd_monitor_t)));
    if (m) m->owner = owner;
    return m;
}

// Returns false only for a null monitor.
bool ipd_monitor_free(ipd_monitor_t *monitor) {
    if (!monitor) return false;
    std::free(monitor);
    return true;
}

// Refuses a second start, logging it and returning false; this is the failure
// handle_subscription_count_increment logs.
bool ipd_monitor_start(ipd_monitor_t *monitor) {
    if (!monitor) return false;
    if (monitor->started) {
        PLATMOD_LOG_UNIT(monitor->owner, k_unit_ipd, ERROR, "Calling ipd_monitor_start() on a started monitor");
        return false;
    }
    monitor->started = true;
    return true;
}

// Refuses to stop a monitor that is not started, so each stop must follow one start.
bool ipd_monitor_stop(ipd_monitor_t *monitor) {
    if (!monitor) return false;
    if (!monitor->started) {
        PLATMOD_LOG_UNIT(monitor->owner, k_unit_ipd, ERROR, "Calling ipd_monitor_stop() on a not started monitor");
        return false;
    }
    monitor->started = false;
    return true;
}

// Always returns false and never writes through the value pointer; the error is logged only when a
// monitor is given.
bool ipd_monitor_read_current_value(ipd_monitor_t *monitor, float *) {
    if (monitor)
        PLATMOD_LOG_UNIT(monitor->owner, k_unit_ipd, ERROR,
                         "This system does not support ipd_monitor_read_current_value()!!!");
    return false;
}

}  // namespace platmod

using namespace platmod;

extern "C" {

// Defines one subscribe and unsubscribe pair per entry, each forwarding the entry's kind and
// device slot. The function-name string comes from stringizing prefix and name, so prefix
// platmod_stream_ with user_presence gives "platmod_stream_user_presence_subscribe".
#define PLATMOD_STREAM_ENTRIES(prefix, name, kind, slot, callback_type)                                     \
    platmod_error_t prefix##name##_subscribe(platmod_t *module, platmod_device_handle_t handle,             \
                                             callback_type callback, void *user) {                          \
        return subscribe(module, handle, #prefix #name "_subscribe", kind, &platmod_device_t::slot, callback, \
                         user);                                                                              \
    }                                                                                                       \
    platmod_error_t prefix##name##_unsubscribe(platmod_t *module, platmod_device_handle_t handle) {         \
        return unsubscribe(module, handle, #prefix #name "_unsubscribe", kind, &platmod_device_t::slot);    \
    }

// The row's entry serves as the function name, the kind and the on_ slot suffix together.
#define PLATMOD_ENTRIES_ROW(entry, compound, prefix, name, id, family, tracker_stream, offered, callback_type) \
    PLATMOD_STREAM_ENTRIES(prefix, entry, entry, on_##entry, callback_type)
// Expands to one exported subscribe and unsubscribe pair for every stream row.
PLATMOD_DRAVEL_STREAMS(PLATMOD_ENTRIES_ROW)
#undef PLATMOD_ENTRIES_ROW
#undef PLATMOD_STREAM_ENTRIES

// Streams this module does not offer: NOT_SUPPORTED whatever the arguments.
#define PLATMOD_UNSUPPORTED_STREAM(prefix, name, callback_type)                                               \
    platmod_error_t prefix##name##_subscribe(platmod_t *, platmod_device_handle_t, callback_type, void *) {   \
        return PLATMOD_ERROR_NOT_SUPPORTED;                                                                   \
    }                                                                                                         \
    platmod_error_t prefix##name##_unsubscribe(platmod_t *, platmod_device_handle_t) {                        \
        return PLATMOD_ERROR_NOT_SUPPORTED;                                                                   \
    }

PLATMOD_UNSUPPORTED_STREAM(platmod_stream_, head_pose, platmod_stream_head_pose_callback_t)
PLATMOD_UNSUPPORTED_STREAM(platmod_stream_, low_freq_head_position, platmod_stream_low_frequency_head_callback_t)
PLATMOD_UNSUPPORTED_STREAM(platmod_stream_, low_freq_head_rotation, platmod_stream_low_frequency_head_callback_t)
PLATMOD_UNSUPPORTED_STREAM(platmod_stream_, multiple_faces_position, platmod_stream_multiple_faces_position_callback_t)
PLATMOD_UNSUPPORTED_STREAM(platmod_stream_, eye_position_normalized,
                           platmod_stream_eye_position_normalized_callback_t)
PLATMOD_UNSUPPORTED_STREAM(platmod_compound_stream_, wearable_consumer,
                           platmod_compound_stream_wearable_consumer_callback_t)
PLATMOD_UNSUPPORTED_STREAM(platmod_compound_stream_, wearable_advanced,
                           platmod_compound_stream_wearable_advanced_callback_t)
#undef PLATMOD_UNSUPPORTED_STREAM

platmod_error_t platmod_stream_custom_subscribe(platmod_t *, platmod_device_handle_t, uint32_t,
                                                platmod_stream_custom_callback_t, void *) {
    // The stream id and callback are ignored; every call reports NOT_SUPPORTED.
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

platmod_error_t platmod_stream_custom_unsubscribe(platmod_t *, platmod_device_handle_t, uint32_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
