// The older trackers' platform module: the platform-module streams, properties and commands the
// in-process server calls for the one device (its handle is ignored). Subscriptions store a
// callback and start the tracker stream; the processing tick delivers. The tracker is asked with
// none of the module's mutexes held.
#include "foundation/qivra_build.h"

#include <cmath>
#include <cstring>

#include "client/legacy/platmod_legacy_internal.h"

namespace platmod_legacy {

namespace {

// Property and command calls: an internal fault of the tracker client counts as a lost connection.
platmod_error_t map_operation(tracker_error_t e) {
    // Property and command results map here. TRACKER_ERROR_INTERNAL counts as a connection
    // failure, and any code that is not listed becomes PLATMOD_ERROR_INTERNAL.
    switch (e) {
    case TRACKER_ERROR_NO_ERROR: return PLATMOD_ERROR_NO_ERROR;
    case TRACKER_ERROR_INTERNAL:
    case TRACKER_ERROR_CONNECTION_FAILED:
    case TRACKER_ERROR_FIRMWARE_NO_RESPONSE: return PLATMOD_ERROR_CONNECTION_FAILED;
    case TRACKER_ERROR_NOT_SUPPORTED: return PLATMOD_ERROR_NOT_SUPPORTED;
    case TRACKER_ERROR_INVALID_PARAMETER: return PLATMOD_ERROR_INVALID_PARAMETER;
    case TRACKER_ERROR_OPERATION_FAILED: return PLATMOD_ERROR_OPERATION_FAILED;
    default: return PLATMOD_ERROR_INTERNAL;
    }
}

// Calibration point calls: a bad state means no calibration was started.
platmod_error_t map_calibration_point(tracker_error_t e) {
    // Unlike map_operation, TRACKER_ERROR_INTERNAL stays internal here, and
    // TRACKER_ERROR_BAD_STATE becomes CALIBRATION_NOT_STARTED.
    switch (e) {
    case TRACKER_ERROR_NO_ERROR: return PLATMOD_ERROR_NO_ERROR;
    case TRACKER_ERROR_INVALID_PARAMETER: return PLATMOD_ERROR_INVALID_PARAMETER;
    case TRACKER_ERROR_CONNECTION_FAILED:
    case TRACKER_ERROR_FIRMWARE_NO_RESPONSE: return PLATMOD_ERROR_CONNECTION_FAILED;
    case TRACKER_ERROR_OPERATION_FAILED: return PLATMOD_ERROR_OPERATION_FAILED;
    case TRACKER_ERROR_BAD_STATE: return PLATMOD_ERROR_CALIBRATION_NOT_STARTED;
    default: return PLATMOD_ERROR_INTERNAL;
    }
}

// Stream starts: a stored subscription succeeds, too many subscribers is an operation failure.
platmod_error_t map_stream_start(tracker_error_t e) {
    // Every result that stored() accepts counts as a started subscription, so a stream that was
    // already running still lets the subscribe succeed.
    if (stored(e)) return PLATMOD_ERROR_NO_ERROR;
    if (e == TRACKER_ERROR_NOT_SUPPORTED) return PLATMOD_ERROR_NOT_SUPPORTED;
    // Too many subscribers maps to OPERATION_FAILED; any other code that is not accepted becomes
    // INTERNAL.
    if (e == TRACKER_ERROR_TOO_MANY_SUBSCRIBERS) return PLATMOD_ERROR_OPERATION_FAILED;
    return PLATMOD_ERROR_INTERNAL;
}

// Stream stops, and the gaze family's last consumer leaving: a stored result succeeds.
platmod_error_t map_stream_stop(tracker_error_t e) {
    // A stop follows the start rules, except that too many subscribers cannot happen here and
    // falls to INTERNAL.
    if (stored(e)) return PLATMOD_ERROR_NO_ERROR;
    if (e == TRACKER_ERROR_NOT_SUPPORTED) return PLATMOD_ERROR_NOT_SUPPORTED;
    return PLATMOD_ERROR_INTERNAL;
}

// Connection lost -> CONNECTION_FAILED, the rest as the table row gives them.
platmod_error_t map_connection(tracker_error_t e, tracker_error_t special, platmod_error_t special_result) {
    // Connection failures come first. `special` lets each caller turn one more code into its own
    // result. Passing `e` itself, as the track box does, sends every other error to
    // `special_result`.
    if (e == TRACKER_ERROR_NO_ERROR) return PLATMOD_ERROR_NO_ERROR;
    if (e == TRACKER_ERROR_CONNECTION_FAILED || e == TRACKER_ERROR_FIRMWARE_NO_RESPONSE)
        return PLATMOD_ERROR_CONNECTION_FAILED;
    if (e == special) return special_result;
    return PLATMOD_ERROR_INTERNAL;
}

platmod_error_t checked(platmod_t *m, platmod_error_t r, const char *function) {
    // Only a failure goes through PLATMOD_FAIL, which logs it and returns it; a success is
    // returned as it is, with no log.
    return r == PLATMOD_ERROR_NO_ERROR ? r : PLATMOD_FAIL(m, r, function);
}

bool taken(platmod_t *m, const slot_t &slot) {
    // A slot counts as taken while slot_set finds a callback in it.
    return slot_set(m, slot);
}

// ---- the gaze family: one tracker gaze stream for every consumer ----

platmod_error_t gaze_family_subscribe(platmod_t *m, stream_slot_t which, lmsp_stream_t announced,
                                      any_callback_t callback, void *user, const char *function) {
    // A null module or callback is refused without a log line; an existing subscription is refused
    // with one.
    if (!m || !callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (taken(m, m->streams[which])) return PLATMOD_FAIL(m, PLATMOD_ERROR_ALREADY_SUBSCRIBED, function);
    // The consumer count is raised before the tracker has answered; only the first consumer
    // actually starts the gaze stream.
    const tracker_error_t e = gaze_consumer_add(m);
    if (!stored(e)) {
        // The count goes back down, so the next subscribe is again the first one and tries the
        // start again.
        gaze_consumer_undo(m);
        return PLATMOD_FAIL(m, map_stream_start(e), function);
    }
    // The service hears of the stream only on a plain NO_ERROR, and never for the advanced gaze
    // stream, which passes LMSP_STREAM_INVALID.
    if (e == TRACKER_ERROR_NO_ERROR && announced != LMSP_STREAM_INVALID) announce(m, announced, true);
    // The callback is stored last, once the stream is running, so the tick finds no subscriber for
    // a stream that failed to start.
    set_slot(m, m->streams[which], callback, user);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t gaze_family_unsubscribe(platmod_t *m, stream_slot_t which, lmsp_stream_t announced,
                                        const char *function) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    // Unsubscribing a stream that nobody subscribes to succeeds, with no tracker call.
    if (!taken(m, m->streams[which])) return PLATMOD_ERROR_NO_ERROR;
    // The slot is cleared first, so the tick stops delivering before the gaze stream is stopped.
    // The tracker is asked only when this was the last consumer.
    set_slot(m, m->streams[which], nullptr, nullptr);
    if (announced != LMSP_STREAM_INVALID) announce(m, announced, false);
    return checked(m, map_stream_stop(gaze_consumer_remove(m)), function);
}

// ---- streams the tracker starts on their own ----

using start_fn = tracker_error_t (*)(tracker_t *);

platmod_error_t own_stream_subscribe(platmod_t *m, stream_slot_t which, uint32_t tracker_stream_id, start_fn start,
                                     lmsp_stream_t announced, any_callback_t callback, void *user,
                                     const char *function) {
    if (!m || !callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (taken(m, m->streams[which])) return PLATMOD_FAIL(m, PLATMOD_ERROR_ALREADY_SUBSCRIBED, function);
    // The tracker's list of stream types is checked before any start request is sent.
    if (!has_stream_type(m, tracker_stream_id)) return PLATMOD_FAIL(m, PLATMOD_ERROR_NOT_SUPPORTED, function);
    const tracker_error_t e = start(m->tracker);
    // A failed start leaves nothing to undo, because these streams keep no consumer count.
    if (!stored(e)) return PLATMOD_FAIL(m, map_stream_start(e), function);
    if (e == TRACKER_ERROR_NO_ERROR && announced != LMSP_STREAM_INVALID) announce(m, announced, true);
    set_slot(m, m->streams[which], callback, user);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t own_stream_unsubscribe(platmod_t *m, stream_slot_t which, start_fn stop, lmsp_stream_t announced,
                                       const char *function) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (!taken(m, m->streams[which])) return PLATMOD_ERROR_NO_ERROR;
    set_slot(m, m->streams[which], nullptr, nullptr);
    // Here the tracker stream is stopped before the service hears of it, the reverse of the gaze
    // family's order.
    const platmod_error_t r = map_stream_stop(stop(m->tracker));
    if (announced != LMSP_STREAM_INVALID) announce(m, announced, false);
    return checked(m, r, function);
}

// ---- properties answered from the cached device state ----

template <class T, class Out>
platmod_error_t cached_get(platmod_t *m, cached_t<T> device_state_t::*field, Out *out) {
    // The answer comes from the cache, with no tracker call. A device status or field that has not
    // been reported yet gives NOT_SUPPORTED without a log line.
    if (!m || !out) return PLATMOD_ERROR_INVALID_PARAMETER;
    sif_mutex_guard state(m->state_mutex);
    const cached_t<T> &c = m->state.*field;
    if (!m->state.status_valid || !c.valid) return PLATMOD_ERROR_NOT_SUPPORTED;
    *out = Out(c.value);
    return PLATMOD_ERROR_NO_ERROR;
}

// Stores a property subscriber and calls it once with `initial`, with the subscriber mutex held.
platmod_error_t property_subscribe(platmod_t *m, property_slot_t which, platmod_value_callback_t callback, void *user,
                                   uint32_t initial, const char *function) {
    if (!m || !callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    // A property slot is checked and written under the subscriber mutex, and the ring mutex is
    // nested inside it, the same order gaze_consumer_add uses.
    sif_mutex_guard subscribers(m->subscriber_mutex);
    slot_t &slot = m->properties[which];
    if (slot.callback) return PLATMOD_FAIL(m, PLATMOD_ERROR_ALREADY_SUBSCRIBED, function);
    {
        sif_mutex_guard rings(m->ring_mutex);
        slot = slot_t{erase(callback), user};
    }
    // The first value is delivered while the subscriber mutex is still held, before any other
    // subscribe of the same kind can run.
    callback(initial, user);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t property_unsubscribe(platmod_t *m, property_slot_t which) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    // This always succeeds, even when nothing was subscribed.
    set_slot(m, m->properties[which], nullptr, nullptr);
    return PLATMOD_ERROR_NO_ERROR;
}

bool enabled_eye_capable(platmod_t *m) {
    sif_mutex_guard state(m->state_mutex);
    // Enabled-eye calls are gated on capabilities the tracker has already reported; if they are
    // unknown, the property counts as missing.
    return m->state.capabilities_valid && m->state.enabled_eye_capable;
}

platmod_error_t read_enabled_eye(platmod_t *m, platmod_enabled_eye_t *eye, const char *function) {
    tracker_enabled_eye_t value = TRACKER_ENABLED_EYE_BOTH;
    const tracker_error_t e = tracker_get_enabled_eye(m->tracker, &value);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_FAIL(m, map_operation(e), function);
    *eye = value == TRACKER_ENABLED_EYE_LEFT ? 0u : value == TRACKER_ENABLED_EYE_RIGHT ? 1u : 2u;
    return PLATMOD_ERROR_NO_ERROR;
}

// Output frequencies: trackers up to this protocol version speak of one frequency, newer ones of
// pairs.
constexpr unsigned k_single_frequency_version = 0x10005;

// Output-frequency calls: as property calls, but a short buffer or allocation is internal.
platmod_error_t map_frequency(tracker_error_t e) {
    // An output-frequency call treats a short buffer or a failed allocation as internal, and
    // TRACKER_ERROR_INTERNAL as a connection failure, as map_operation does.
    switch (e) {
    case TRACKER_ERROR_NO_ERROR: return PLATMOD_ERROR_NO_ERROR;
    case TRACKER_ERROR_NOT_SUPPORTED: return PLATMOD_ERROR_NOT_SUPPORTED;
    case TRACKER_ERROR_INVALID_PARAMETER: return PLATMOD_ERROR_INVALID_PARAMETER;
    case TRACKER_ERROR_BUFFER_TOO_SMALL:
    case TRACKER_ERROR_ALLOCATION_FAILED: return PLATMOD_ERROR_INTERNAL;
    case TRACKER_ERROR_OPERATION_FAILED: return PLATMOD_ERROR_OPERATION_FAILED;
    case TRACKER_ERROR_INTERNAL:
    case TRACKER_ERROR_CONNECTION_FAILED:
    case TRACKER_ERROR_FIRMWARE_NO_RESPONSE: return PLATMOD_ERROR_CONNECTION_FAILED;
    default: return PLATMOD_ERROR_INTERNAL;
    }
}

bool protocol_version(platmod_t *m, unsigned *version) {
    // Any error from the tracker gives false; callers report that as CONNECTION_FAILED.
    return tracker_get_protocol_version(m->tracker, version) == TRACKER_ERROR_NO_ERROR;
}

// This is the enumeration's collection of pairs, in the tracker's order: output frequency and the
// frequency paired with it.
struct frequency_pairs {
    uint32_t count;
    unsigned first[64];
    unsigned second[64];
    bool overflow;
};

void collect_pair(unsigned output, unsigned other, void *user) {
    auto *p = static_cast<frequency_pairs *>(user);
    // Only the first 64 pairs are kept; later ones are not recorded.
    if (p->count < 64) {
        p->first[p->count] = output;
        p->second[p->count] = other;
        ++p->count;
    }
}

// A boolean property the tracker sets with one request to switch on and another to switch off.
platmod_error_t set_switch(platmod_t *m, bool on, start_fn switch_on, start_fn switch_off, const char *function) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    // There is one tracker request for on and another for off, and both go through map_operation.
    return checked(m, map_operation(on ? switch_on(m->tracker) : switch_off(m->tracker)), function);
}

platmod_error_t not_supported_logged(platmod_t *m, const char *function) {
    // A missing feature here is logged, unlike the face-identification calls further down.
    return PLATMOD_FAIL(m, PLATMOD_ERROR_NOT_SUPPORTED, function);
}

} // namespace

// One more consumer of the gaze stream; the first one starts it.
tracker_error_t gaze_consumer_add(platmod_t *m) {
    bool first;
    {
        sif_mutex_guard subscribers(m->subscriber_mutex);
        // The subscriber mutex comes first and the ring mutex is nested inside it. The countdown
        // is set under the ring mutex because presence_rule reads it under that mutex.
        sif_mutex_guard rings(m->ring_mutex);
        first = m->gaze_start_count++ == 0;
        if (first) m->presence_countdown = 25;
    }
    // The tracker is asked after both mutexes are released.
    return first ? tracker_gaze_start(m->tracker) : TRACKER_ERROR_NO_ERROR;
}

void gaze_consumer_undo(platmod_t *m) {
    sif_mutex_guard subscribers(m->subscriber_mutex);
    // The count is never taken below zero.
    if (m->gaze_start_count > 0) --m->gaze_start_count;
}

tracker_error_t gaze_consumer_remove(platmod_t *m) {
    bool last;
    {
        sif_mutex_guard subscribers(m->subscriber_mutex);
        // Only a count of exactly 1 stops the stream. Removing at 0 stops nothing and leaves the
        // count at 0.
        last = m->gaze_start_count == 1;
        if (m->gaze_start_count > 0) --m->gaze_start_count;
    }
    return last ? tracker_gaze_stop(m->tracker) : TRACKER_ERROR_NO_ERROR;
}

void announce(platmod_t *m, lmsp_stream_t stream, bool started) {
    // Nothing is posted while the service is down; settle tells it the current streams once it is
    // back.
    if (!service_up(m)) return;
    // Not waited for: a service that stopped answering costs the subscribe nothing.
    services_post_stream_status(&m->service, started ? &stream : nullptr, started ? 1 : 0, started ? nullptr : &stream,
                                started ? 0 : 1, true);
}

} // namespace platmod_legacy

using namespace platmod_legacy;

extern "C" {

// ---- streams ----

platmod_error_t platmod_stream_gaze_point_subscribe(platmod_t *m, platmod_device_handle_t,
                                                    platmod_stream_gaze_point_callback_t callback, void *user) {
    // Each gaze-family stream shares one tracker gaze stream; the wrappers differ only in their
    // slot and in the name the service hears.
    return gaze_family_subscribe(m, STREAM_GAZE_POINT, LMSP_STREAM_GAZE_POINT, erase(callback), user, __func__);
}
platmod_error_t platmod_stream_gaze_point_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return gaze_family_unsubscribe(m, STREAM_GAZE_POINT, LMSP_STREAM_GAZE_POINT, __func__);
}
platmod_error_t platmod_stream_gaze_origin_subscribe(platmod_t *m, platmod_device_handle_t,
                                                     platmod_stream_gaze_origin_callback_t callback, void *user) {
    return gaze_family_subscribe(m, STREAM_GAZE_ORIGIN, LMSP_STREAM_GAZE_ORIGIN, erase(callback), user, __func__);
}
platmod_error_t platmod_stream_gaze_origin_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return gaze_family_unsubscribe(m, STREAM_GAZE_ORIGIN, LMSP_STREAM_GAZE_ORIGIN, __func__);
}
platmod_error_t platmod_stream_eye_position_normalized_subscribe(
    platmod_t *m, platmod_device_handle_t, platmod_stream_eye_position_normalized_callback_t callback, void *user) {
    return gaze_family_subscribe(m, STREAM_EYE_POSITION_NORMALIZED, LMSP_STREAM_EYE_POSITION_NORMALIZED,
                                 erase(callback), user, __func__);
}
platmod_error_t platmod_stream_eye_position_normalized_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return gaze_family_unsubscribe(m, STREAM_EYE_POSITION_NORMALIZED, LMSP_STREAM_EYE_POSITION_NORMALIZED, __func__);
}
platmod_error_t platmod_stream_advanced_gaze_subscribe(platmod_t *m, platmod_device_handle_t,
                                                       platmod_stream_advanced_gaze_callback_t callback, void *user) {
    // Advanced gaze is not announced to the service.
    return gaze_family_subscribe(m, STREAM_ADVANCED_GAZE, LMSP_STREAM_INVALID, erase(callback), user, __func__);
}
platmod_error_t platmod_stream_advanced_gaze_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return gaze_family_unsubscribe(m, STREAM_ADVANCED_GAZE, LMSP_STREAM_INVALID, __func__);
}

platmod_error_t platmod_stream_user_presence_subscribe(platmod_t *m, platmod_device_handle_t,
                                                       platmod_stream_user_presence_callback_t callback, void *user) {
    const char *fn = __func__;
    if (!m || !callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (taken(m, m->streams[STREAM_USER_PRESENCE])) return PLATMOD_FAIL(m, PLATMOD_ERROR_ALREADY_SUBSCRIBED, fn);
    // Presence comes from the tracker's own presence stream when the tracker has one, or else is
    // derived from gaze rows, which needs the gaze stream as one more consumer.
    const bool native = m->presence_source == SOURCE_NATIVE;
    const tracker_error_t e = native ? tracker_presence_start(m->tracker) : gaze_consumer_add(m);
    if (!stored(e)) {
        // Only the derived route raised a consumer count, so only that route has one to undo.
        if (!native) gaze_consumer_undo(m);
        return PLATMOD_FAIL(m, map_stream_start(e), fn);
    }
    if (e == TRACKER_ERROR_NO_ERROR) announce(m, LMSP_STREAM_USER_PRESENCE, true);
    // This slot is written under both mutexes, nested in the same order as the other
    // subscriptions.
    sif_mutex_guard subscribers(m->subscriber_mutex);
    {
        sif_mutex_guard rings(m->ring_mutex);
        m->streams[STREAM_USER_PRESENCE] = slot_t{erase(callback), user};
        // Whatever comes next is news to this subscriber.
        m->last_delivered_presence = UINT32_MAX;
        // Both markers are set to a value no status can equal, so the next decision of
        // presence_rule is queued and delivered.
        m->derived_presence_state = UINT32_MAX;
    }
    const platmod_stream_user_presence_t initial{0, 0};
    // The subscriber first gets the status 0 with a stamp of 0, while the subscriber mutex is
    // still held.
    callback(&initial, user);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_stream_user_presence_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (!taken(m, m->streams[STREAM_USER_PRESENCE])) return PLATMOD_ERROR_NO_ERROR;
    set_slot(m, m->streams[STREAM_USER_PRESENCE], nullptr, nullptr);
    // The service hears of the stop before the tracker stream, or the gaze consumer, is released.
    announce(m, LMSP_STREAM_USER_PRESENCE, false);
    const tracker_error_t e =
        m->presence_source == SOURCE_NATIVE ? tracker_presence_stop(m->tracker) : gaze_consumer_remove(m);
    return checked(m, map_stream_stop(e), __func__);
}

platmod_error_t platmod_stream_head_pose_subscribe(platmod_t *m, platmod_device_handle_t,
                                                   platmod_stream_head_pose_callback_t callback, void *user) {
    const char *fn = __func__;
    if (!m || !callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (taken(m, m->streams[STREAM_HEAD_POSE])) return PLATMOD_FAIL(m, PLATMOD_ERROR_ALREADY_SUBSCRIBED, fn);
    // Head pose comes from the service and not from the tracker. Without a running service that
    // offers it, the subscription either waits for the service or fails.
    if (!service_up(m) || !services_supports_feature(&m->service, SERVICES_FEATURE_HEADPOSE)) {
        // A service that offered head pose and is away now (a reconnect of the tracker found it
        // down): the subscription waits for it rather than failing the owner's re-subscription.
        if (service_keeps_head_pose(m, erase(callback), user)) return PLATMOD_ERROR_NO_ERROR;
        return PLATMOD_FAIL(m, PLATMOD_ERROR_NOT_SUPPORTED, fn);
    }
    // A reconnect asks the service again for what was on: the owner's subscription that follows
    // it must not ask twice.
    const int r = services_headpose_on(&m->service) ? 0 : services_headpose_start(&m->service);
    // Results 0, 2, 8 and 11 all store the subscription, and only 0 announces it to the service.
    if (r == 0 || r == 2 || r == 8 || r == 11) {
        set_slot(m, m->streams[STREAM_HEAD_POSE], erase(callback), user);
        if (r == 0) announce(m, LMSP_STREAM_HEAD_POSE, true);
        // The service's loss is the tick's to find; the subscription stands and is started when
        // the service is back.
        return PLATMOD_ERROR_NO_ERROR;
    }
    // Result 5 maps to NOT_SUPPORTED and 1 to NOT_AVAILABLE; every other result is internal.
    return PLATMOD_FAIL(m, r == 5 ? PLATMOD_ERROR_NOT_SUPPORTED : r == 1 ? PLATMOD_ERROR_NOT_AVAILABLE : PLATMOD_ERROR_INTERNAL,
                        fn);
}

platmod_error_t platmod_stream_head_pose_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (!taken(m, m->streams[STREAM_HEAD_POSE])) return PLATMOD_ERROR_NO_ERROR;
    // The slot is cleared first, so the tick delivers no more poses even if the stop below fails.
    set_slot(m, m->streams[STREAM_HEAD_POSE], nullptr, nullptr);
    // A service that is down is told when it is back (the tick settles what is on).
    if (!service_up(m)) return PLATMOD_ERROR_NO_ERROR;
    announce(m, LMSP_STREAM_HEAD_POSE, false);
    const int r = services_headpose_stop(&m->service);
    // Results 0, 2, 9 and 11 count as stopped; the failures map as in the subscribe.
    if (r == 0 || r == 2 || r == 9 || r == 11) return PLATMOD_ERROR_NO_ERROR;
    return PLATMOD_FAIL(m, r == 5 ? PLATMOD_ERROR_NOT_SUPPORTED : r == 1 ? PLATMOD_ERROR_NOT_AVAILABLE : PLATMOD_ERROR_INTERNAL,
                        __func__);
}

platmod_error_t platmod_compound_stream_wearable_subscribe(platmod_t *m, platmod_device_handle_t,
                                                           platmod_compound_stream_wearable_callback_t callback,
                                                           void *user) {
    // The wearable stream is started by the tracker on its own and is announced to the service.
    return own_stream_subscribe(m, STREAM_WEARABLE, TRACKER_STREAM_WEARABLE, tracker_wearable_start,
                                LMSP_STREAM_WEARABLE, erase(callback), user, __func__);
}
platmod_error_t platmod_compound_stream_wearable_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return own_stream_unsubscribe(m, STREAM_WEARABLE, tracker_wearable_stop, LMSP_STREAM_WEARABLE, __func__);
}
platmod_error_t platmod_stream_image_collection_subscribe(platmod_t *m, platmod_device_handle_t,
                                                          platmod_stream_image_collection_callback_t callback,
                                                          void *user) {
    // The image collection stream is not announced to the service.
    return own_stream_subscribe(m, STREAM_IMAGE_COLLECTION, TRACKER_STREAM_IMAGE_COLLECTION,
                                tracker_image_collection_start, LMSP_STREAM_INVALID, erase(callback), user, __func__);
}
platmod_error_t platmod_stream_image_collection_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return own_stream_unsubscribe(m, STREAM_IMAGE_COLLECTION, tracker_image_collection_stop, LMSP_STREAM_INVALID,
                                  __func__);
}

platmod_error_t platmod_stream_custom_subscribe(platmod_t *m, platmod_device_handle_t, uint32_t custom_stream_id,
                                                platmod_stream_custom_callback_t callback, void *user) {
    const char *fn = __func__;
    if (!m || !callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    // Only custom stream 0 exists. That check comes before the test for an existing subscription,
    // so a wrong id fails even when the stream is taken.
    if (custom_stream_id != 0 || !has_stream_type(m, TRACKER_STREAM_CUSTOM)) return PLATMOD_FAIL(m, PLATMOD_ERROR_NOT_SUPPORTED, fn);
    if (taken(m, m->streams[STREAM_CUSTOM])) return PLATMOD_FAIL(m, PLATMOD_ERROR_ALREADY_SUBSCRIBED, fn);
    const tracker_error_t e = tracker_custom_stream_start(m->tracker);
    // No response from the firmware is returned as CONNECTION_FAILED without a log line.
    if (e == TRACKER_ERROR_FIRMWARE_NO_RESPONSE) return PLATMOD_ERROR_CONNECTION_FAILED;
    // Only a plain NO_ERROR counts as started here, rather than every result stored() accepts, and
    // too many subscribers is an operation failure.
    if (e != TRACKER_ERROR_NO_ERROR)
        return PLATMOD_FAIL(m, e == TRACKER_ERROR_TOO_MANY_SUBSCRIBERS ? PLATMOD_ERROR_OPERATION_FAILED : map_operation(e), fn);
    set_slot(m, m->streams[STREAM_CUSTOM], erase(callback), user);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_stream_custom_unsubscribe(platmod_t *m, platmod_device_handle_t, uint32_t custom_stream_id) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (!taken(m, m->streams[STREAM_CUSTOM])) return PLATMOD_ERROR_NO_ERROR;
    // With a subscription present, a non-zero id is refused and logged; without one, the check
    // above has already returned success.
    if (custom_stream_id != 0) return not_supported_logged(m, __func__);
    return own_stream_unsubscribe(m, STREAM_CUSTOM, tracker_custom_stream_stop, LMSP_STREAM_INVALID, __func__);
}

platmod_error_t platmod_stream_diagnostics_image_subscribe(platmod_t *m, platmod_device_handle_t,
                                                           platmod_stream_diagnostics_image_callback_t callback,
                                                           void *user) {
    const char *fn = __func__;
    if (!m || !callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (taken(m, m->streams[STREAM_DIAGNOSTICS_IMAGE])) return PLATMOD_FAIL(m, PLATMOD_ERROR_ALREADY_SUBSCRIBED, fn);
    const tracker_error_t e = tracker_diagnostics_image_start(m->tracker);
    // Operation failures and too many subscribers both map to OPERATION_FAILED; everything else
    // that is not accepted is internal.
    if (!stored(e))
        return PLATMOD_FAIL(m,
                            e == TRACKER_ERROR_NOT_SUPPORTED ? PLATMOD_ERROR_NOT_SUPPORTED
                            : e == TRACKER_ERROR_OPERATION_FAILED || e == TRACKER_ERROR_TOO_MANY_SUBSCRIBERS
                                ? PLATMOD_ERROR_OPERATION_FAILED
                                : PLATMOD_ERROR_INTERNAL,
                            fn);
    set_slot(m, m->streams[STREAM_DIAGNOSTICS_IMAGE], erase(callback), user);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_stream_diagnostics_image_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    // Unlike the other streams, unsubscribing without a subscription is an error here, and it is
    // logged.
    if (!taken(m, m->streams[STREAM_DIAGNOSTICS_IMAGE])) return PLATMOD_FAIL(m, PLATMOD_ERROR_NOT_SUBSCRIBED, __func__);
    return own_stream_unsubscribe(m, STREAM_DIAGNOSTICS_IMAGE, tracker_diagnostics_image_stop, LMSP_STREAM_INVALID,
                                  __func__);
}

// Streams these trackers do not have.
#define PLATMOD_LEGACY_NO_STREAM(prefix, name, callback_type)                                                         \
    platmod_error_t platmod_##prefix##_##name##_subscribe(platmod_t *m, platmod_device_handle_t, callback_type, void *) { \
        return not_supported_logged(m, __func__);                                                                     \
    }                                                                                                                 \
    platmod_error_t platmod_##prefix##_##name##_unsubscribe(platmod_t *m, platmod_device_handle_t) {                  \
        return not_supported_logged(m, __func__);                                                                     \
    }
// Each expansion defines a subscribe and an unsubscribe that log NOT_SUPPORTED and ignore their
// callback and user.
PLATMOD_LEGACY_NO_STREAM(stream, low_freq_head_position, platmod_stream_low_frequency_head_callback_t)
PLATMOD_LEGACY_NO_STREAM(stream, low_freq_head_rotation, platmod_stream_low_frequency_head_callback_t)
PLATMOD_LEGACY_NO_STREAM(stream, multiple_faces_position, platmod_stream_multiple_faces_position_callback_t)
PLATMOD_LEGACY_NO_STREAM(stream, wearable_limited_image, platmod_stream_wearable_limited_image_callback_t)
PLATMOD_LEGACY_NO_STREAM(stream, secondary_camera_image, platmod_stream_secondary_camera_image_callback_t)
PLATMOD_LEGACY_NO_STREAM(stream, wearable_foveated_gaze, platmod_stream_wearable_foveated_gaze_callback_t)
PLATMOD_LEGACY_NO_STREAM(compound_stream, user_position_guide, platmod_compound_stream_user_position_guide_callback_t)
PLATMOD_LEGACY_NO_STREAM(compound_stream, wearable_consumer, platmod_compound_stream_wearable_consumer_callback_t)
PLATMOD_LEGACY_NO_STREAM(compound_stream, wearable_advanced, platmod_compound_stream_wearable_advanced_callback_t)
#undef PLATMOD_LEGACY_NO_STREAM

// ---- properties ----

platmod_error_t platmod_property_display_area_get(platmod_t *m, platmod_device_handle_t, platmod_display_area_t *area) {
    if (!m || !area) return PLATMOD_ERROR_INVALID_PARAMETER;
    tracker_display_area_t a{};
    // The area is read from the tracker on each call rather than from the cache that notifications
    // fill.
    const tracker_error_t e = tracker_get_display_area(m->tracker, &a);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_FAIL(m, map_operation(e), __func__);
    // The two area types must be the same size so the whole struct can be copied as bytes, and the
    // build fails if they are not.
    static_assert(sizeof a == sizeof *area);
    std::memcpy(area, &a, sizeof a);
    return PLATMOD_ERROR_NO_ERROR;
}
platmod_error_t platmod_property_display_area_set(platmod_t *m, platmod_device_handle_t,
                                                  const platmod_display_area_t *area) {
    if (!m || !area) return PLATMOD_ERROR_INVALID_PARAMETER;
    tracker_display_area_t a;
    std::memcpy(&a, area, sizeof a);
    return checked(m, map_operation(tracker_set_display_area(m->tracker, &a)), __func__);
}
platmod_error_t platmod_property_display_area_subscribe(platmod_t *m, platmod_device_handle_t,
                                                        platmod_display_area_callback_t callback, void *user) {
    if (!m || !callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    sif_mutex_guard subscribers(m->subscriber_mutex);
    slot_t &slot = m->properties[PROP_DISPLAY_AREA];
    if (slot.callback) return PLATMOD_FAIL(m, PLATMOD_ERROR_ALREADY_SUBSCRIBED, __func__);
    {
        sif_mutex_guard rings(m->ring_mutex);
        slot = slot_t{erase(callback), user};
    }
    // The subscriber's first value is an all-zero area rather than the current one; the tracker is
    // not asked.
    const platmod_display_area_t zero{};
    callback(&zero, user);
    return PLATMOD_ERROR_NO_ERROR;
}
platmod_error_t platmod_property_display_area_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return property_unsubscribe(m, PROP_DISPLAY_AREA);
}

platmod_error_t platmod_property_track_box_get(platmod_t *m, platmod_device_handle_t, platmod_track_box_t *box) {
    if (!m || !box) return PLATMOD_ERROR_INVALID_PARAMETER;
    tracker_track_box_t b{};
    const tracker_error_t e = tracker_get_track_box(m->tracker, &b);
    // INVALID_PARAMETER is passed on as it is, and connection failures map to CONNECTION_FAILED.
    // Since `special` is `e`, every other error becomes INTERNAL.
    if (e != TRACKER_ERROR_NO_ERROR)
        return PLATMOD_FAIL(m,
                            e == TRACKER_ERROR_INVALID_PARAMETER ? PLATMOD_ERROR_INVALID_PARAMETER
                                                                 : map_connection(e, e, PLATMOD_ERROR_INTERNAL),
                            __func__);
    static_assert(sizeof b == sizeof *box);
    std::memcpy(box, &b, sizeof b);
    return PLATMOD_ERROR_NO_ERROR;
}
platmod_error_t platmod_property_track_box_subscribe(platmod_t *m, platmod_device_handle_t,
                                                     platmod_track_box_callback_t callback, void *user) {
    if (!m || !callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    sif_mutex_guard subscribers(m->subscriber_mutex);
    slot_t &slot = m->properties[PROP_TRACK_BOX];
    // This repeat subscription is refused without a log line, unlike the other property
    // subscriptions.
    if (slot.callback) return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
    {
        sif_mutex_guard rings(m->ring_mutex);
        slot = slot_t{erase(callback), user};
    }
    // The first value is an all-zero box.
    const platmod_track_box_t zero{};
    callback(&zero, user);
    return PLATMOD_ERROR_NO_ERROR;
}
platmod_error_t platmod_property_track_box_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return property_unsubscribe(m, PROP_TRACK_BOX);
}

platmod_error_t platmod_property_device_paused_get(platmod_t *m, platmod_device_handle_t, platmod_bool_t *paused) {
    return cached_get(m, &device_state_t::device_paused, paused);
}
platmod_error_t platmod_property_device_paused_set(platmod_t *m, platmod_device_handle_t, int paused) {
    // Only 1 pauses the device; 0 and any other value resume it.
    return set_switch(m, paused == 1, tracker_pause_device, tracker_resume_device, __func__);
}
platmod_error_t platmod_property_device_paused_subscribe(platmod_t *m, platmod_device_handle_t,
                                                         platmod_value_callback_t callback, void *user) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    // The cached state when the tracker reported one; paused otherwise, as the tracker would
    // rather be thought paused than streaming.
    platmod_bool_t initial = 1;
    // cached_get writes only on success, and its result is ignored, so a state that has not been
    // reported leaves `initial` at 1.
    cached_get(m, &device_state_t::device_paused, &initial);
    return property_subscribe(m, PROP_DEVICE_PAUSED, callback, user, initial, __func__);
}
platmod_error_t platmod_property_device_paused_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return property_unsubscribe(m, PROP_DEVICE_PAUSED);
}

platmod_error_t platmod_property_device_name_get(platmod_t *m, platmod_device_handle_t,
                                                 char name[PLATMOD_DEVICE_NAME_SIZE]) {
    if (!m || !name) return PLATMOD_ERROR_INVALID_PARAMETER;
    // The tracker fills a 64-byte field. It is copied with a terminator into the caller's buffer
    // of PLATMOD_DEVICE_NAME_SIZE bytes, which cuts it if that buffer is shorter.
    char value[64] = {};
    const tracker_error_t e = tracker_get_device_name(m->tracker, &value);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_FAIL(m, map_operation(e), __func__);
    terminated_string_copy(name, value, PLATMOD_DEVICE_NAME_SIZE);
    return PLATMOD_ERROR_NO_ERROR;
}
platmod_error_t platmod_property_device_name_set(platmod_t *m, platmod_device_handle_t, const char *name) {
    if (!m || !name) return PLATMOD_ERROR_INVALID_PARAMETER;
    // The tracker's field holds 63 characters: a longer name is cut there.
    char value[64];
    terminated_string_copy(value, name, sizeof value);
    return checked(m, map_operation(tracker_set_device_name(m->tracker, value)), __func__);
}

platmod_error_t platmod_property_lens_configuration_get(platmod_t *m, platmod_device_handle_t,
                                                        platmod_lens_configuration_t *configuration) {
    if (!m || !configuration) return PLATMOD_ERROR_INVALID_PARAMETER;
    tracker_lens_configuration_t lenses{};
    const tracker_error_t e = tracker_get_lens_configuration(m->tracker, &lenses);
    if (e != TRACKER_ERROR_NO_ERROR)
        return PLATMOD_FAIL(m, map_connection(e, TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED), __func__);
    static_assert(sizeof lenses == sizeof *configuration);
    std::memcpy(configuration, &lenses, sizeof lenses);
    return PLATMOD_ERROR_NO_ERROR;
}
platmod_error_t platmod_property_lens_configuration_set(platmod_t *m, platmod_device_handle_t,
                                                        const platmod_lens_configuration_t *configuration) {
    if (!m || !configuration) return PLATMOD_ERROR_INVALID_PARAMETER;
    tracker_lens_configuration_t lenses;
    std::memcpy(&lenses, configuration, sizeof lenses);
    const tracker_error_t e = tracker_set_lens_configuration(m->tracker, &lenses);
    return checked(m, map_connection(e, TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED), __func__);
}

platmod_error_t platmod_property_calibration_active_get(platmod_t *m, platmod_device_handle_t, platmod_bool_t *active) {
    return cached_get(m, &device_state_t::calibration_active, active);
}
platmod_error_t platmod_property_calibration_active_subscribe(platmod_t *m, platmod_device_handle_t,
                                                              platmod_value_callback_t callback, void *user) {
    // The first value is always 0, whatever the cache holds.
    return property_subscribe(m, PROP_CALIBRATION_ACTIVE, callback, user, 0, __func__);
}
platmod_error_t platmod_property_calibration_active_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return property_unsubscribe(m, PROP_CALIBRATION_ACTIVE);
}

platmod_error_t platmod_property_calibration_id_get(platmod_t *m, platmod_device_handle_t, uint32_t *id) {
    return cached_get(m, &device_state_t::calibration_id, id);
}
platmod_error_t platmod_property_calibration_id_subscribe(platmod_t *m, platmod_device_handle_t,
                                                          platmod_value_callback_t callback, void *user) {
    return property_subscribe(m, PROP_CALIBRATION_ID, callback, user, 0, __func__);
}
platmod_error_t platmod_property_calibration_id_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return property_unsubscribe(m, PROP_CALIBRATION_ID);
}

platmod_error_t platmod_property_remote_wake_active_get(platmod_t *m, platmod_device_handle_t, int *active) {
    // Remote wake can be read and set but has no subscription here.
    return cached_get(m, &device_state_t::remote_wake, active);
}
platmod_error_t platmod_property_remote_wake_active_set(platmod_t *m, platmod_device_handle_t, int active) {
    // Only 1 activates remote wake; any other value deactivates it.
    return set_switch(m, active == 1, tracker_remote_wake_activate, tracker_remote_wake_deactivate, __func__);
}

platmod_error_t platmod_property_power_save_active_get(platmod_t *m, platmod_device_handle_t, platmod_bool_t *active) {
    return cached_get(m, &device_state_t::power_save, active);
}
platmod_error_t platmod_property_power_save_active_set(platmod_t *m, platmod_device_handle_t, int active) {
    // Only 1 activates power save; any other value deactivates it.
    return set_switch(m, active == 1, tracker_power_save_activate, tracker_power_save_deactivate, __func__);
}
platmod_error_t platmod_property_power_save_active_subscribe(platmod_t *m, platmod_device_handle_t,
                                                             platmod_value_callback_t callback, void *user) {
    return property_subscribe(m, PROP_POWER_SAVE, callback, user, 0, __func__);
}
platmod_error_t platmod_property_power_save_active_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return property_unsubscribe(m, PROP_POWER_SAVE);
}

platmod_error_t platmod_property_exclusive_mode_get(platmod_t *m, platmod_device_handle_t, platmod_bool_t *exclusive) {
    return cached_get(m, &device_state_t::exclusive_mode, exclusive);
}
platmod_error_t platmod_property_exclusive_mode_subscribe(platmod_t *m, platmod_device_handle_t,
                                                          platmod_value_callback_t callback, void *user) {
    // The first value is always 0, even while exclusive mode is cached as on.
    return property_subscribe(m, PROP_EXCLUSIVE_MODE, callback, user, 0, __func__);
}
platmod_error_t platmod_property_exclusive_mode_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    return property_unsubscribe(m, PROP_EXCLUSIVE_MODE);
}

platmod_error_t platmod_property_enabled_eye_get(platmod_t *m, platmod_device_handle_t, platmod_enabled_eye_t *eye) {
    if (!m || !eye) return PLATMOD_ERROR_INVALID_PARAMETER;
    // A missing capability is logged before the tracker is asked.
    if (!enabled_eye_capable(m)) return not_supported_logged(m, __func__);
    return read_enabled_eye(m, eye, __func__);
}
platmod_error_t platmod_property_enabled_eye_set(platmod_t *m, platmod_device_handle_t, platmod_enabled_eye_t eye) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (!enabled_eye_capable(m)) return not_supported_logged(m, __func__);
    // 0 maps to left and 1 to right; any other value enables both eyes.
    const tracker_enabled_eye_t value = eye == 0   ? TRACKER_ENABLED_EYE_LEFT
                                        : eye == 1 ? TRACKER_ENABLED_EYE_RIGHT
                                                   : TRACKER_ENABLED_EYE_BOTH;
    return checked(m, map_operation(tracker_set_enabled_eye(m->tracker, value)), __func__);
}
platmod_error_t platmod_property_enabled_eye_subscribe(platmod_t *m, platmod_device_handle_t,
                                                       platmod_value_callback_t callback, void *user) {
    if (!m || !callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (!enabled_eye_capable(m)) return not_supported_logged(m, __func__);
    if (taken(m, m->properties[PROP_ENABLED_EYE])) return PLATMOD_FAIL(m, PLATMOD_ERROR_ALREADY_SUBSCRIBED, __func__);
    platmod_enabled_eye_t eye = 2;
    // Unlike the other property subscriptions, the first value is the tracker's current answer. A
    // failed read has already been logged and ends the subscribe.
    const platmod_error_t r = read_enabled_eye(m, &eye, __func__);
    if (r != PLATMOD_ERROR_NO_ERROR) return r;
    return property_subscribe(m, PROP_ENABLED_EYE, callback, user, eye, __func__);
}
platmod_error_t platmod_property_enabled_eye_unsubscribe(platmod_t *m, platmod_device_handle_t) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    // Unsubscribing without a subscription is a logged NOT_SUBSCRIBED.
    if (!taken(m, m->properties[PROP_ENABLED_EYE])) return PLATMOD_FAIL(m, PLATMOD_ERROR_NOT_SUBSCRIBED, __func__);
    return property_unsubscribe(m, PROP_ENABLED_EYE);
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_get(platmod_t *m, platmod_device_handle_t,
                                                                    float *frequency) {
    const char *fn = __func__;
    if (!m || !frequency) return PLATMOD_ERROR_INVALID_PARAMETER;
    unsigned version = 0;
    // Each frequency call asks for the protocol version, and failing to get it counts as a lost
    // connection.
    if (!protocol_version(m, &version)) return PLATMOD_FAIL(m, PLATMOD_ERROR_CONNECTION_FAILED, fn);
    // Versions up to 0x10005 have one frequency as a float. Newer versions have an output
    // frequency paired with a second one, and only the output is reported.
    if (version <= k_single_frequency_version) {
        float hz = 0;
        const tracker_error_t e = tracker_get_output_frequency(m->tracker, &hz);
        if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_FAIL(m, map_frequency(e), fn);
        *frequency = hz;
        return PLATMOD_ERROR_NO_ERROR;
    }
    unsigned output = 0, other = 0;
    const tracker_error_t e = tracker_get_frequencies(m->tracker, &output, &other);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_FAIL(m, map_frequency(e), fn);
    *frequency = float(output);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_set(platmod_t *m, platmod_device_handle_t,
                                                                    float frequency) {
    const char *fn = __func__;
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    unsigned version = 0;
    if (!protocol_version(m, &version)) return PLATMOD_FAIL(m, PLATMOD_ERROR_CONNECTION_FAILED, fn);
    const auto set_result = [&](tracker_error_t e) {
        // A bad state turns into OPERATION_FAILED; every other error follows map_frequency.
        return checked(m, e == TRACKER_ERROR_BAD_STATE ? PLATMOD_ERROR_OPERATION_FAILED : map_frequency(e), fn);
    };
    if (version <= k_single_frequency_version) return set_result(tracker_set_output_frequency(m->tracker, frequency));
    // A value no pair can have (negative, not a number, too large) matches no pair.
    if (!(frequency >= 0.0f && frequency < 4294967296.0f)) return PLATMOD_FAIL(m, PLATMOD_ERROR_INVALID_PARAMETER, fn);
    // The fraction is cut off: 60.7 looks for the pair with output 60.
    const unsigned wanted = unsigned(frequency);
    frequency_pairs pairs{};
    const tracker_error_t e = tracker_enumerate_frequencies(m->tracker, collect_pair, &pairs);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_FAIL(m, map_frequency(e), fn);
    // The first pair whose output matches is set with its own second frequency. A value that no
    // pair has is an invalid parameter.
    for (uint32_t i = 0; i < pairs.count; ++i)
        if (pairs.first[i] == wanted) return set_result(tracker_set_frequencies(m->tracker, pairs.first[i], pairs.second[i]));
    return PLATMOD_FAIL(m, PLATMOD_ERROR_INVALID_PARAMETER, fn);
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_enumerate(platmod_t *m, platmod_device_handle_t,
                                                                          platmod_frequency_receiver_t receiver,
                                                                          void *user) {
    const char *fn = __func__;
    if (!m || !receiver) return PLATMOD_ERROR_INVALID_PARAMETER;
    unsigned version = 0;
    if (!protocol_version(m, &version)) return PLATMOD_FAIL(m, PLATMOD_ERROR_CONNECTION_FAILED, fn);
    if (version <= k_single_frequency_version)
        return checked(m, map_frequency(tracker_enumerate_output_frequencies(m->tracker, receiver, user)), fn);
    frequency_pairs pairs{};
    const tracker_error_t e = tracker_enumerate_frequencies(m->tracker, collect_pair, &pairs);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_FAIL(m, map_frequency(e), fn);
    // Each output frequency is reported once, at its first position. Pairs (60,30), (60,120) and
    // (120,30) give 60 and then 120.
    for (uint32_t i = 0; i < pairs.count; ++i) {
        bool seen = false;
        for (uint32_t j = 0; j < i && !seen; ++j) seen = pairs.first[j] == pairs.first[i];
        if (!seen) receiver(float(pairs.first[i]), user);
    }
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_property_hardware_configuration_get(platmod_t *m, platmod_device_handle_t,
                                                            platmod_hardware_configuration_t *) {
    // Hardware configuration and display wake are not supported here, and each call is logged.
    return not_supported_logged(m, __func__);
}
platmod_error_t platmod_property_wake_display_on_presence_get(platmod_t *m, platmod_device_handle_t, int *) {
    return not_supported_logged(m, __func__);
}
platmod_error_t platmod_property_wake_display_on_presence_set(platmod_t *m, platmod_device_handle_t, int) {
    return not_supported_logged(m, __func__);
}

// Face identification: not on these trackers, and not worth a log line.
platmod_error_t platmod_property_face_id_status_get(platmod_t *, platmod_device_handle_t, uint32_t *) {
    // These return NOT_SUPPORTED without a log line, even for a null module.
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_face_id_status_subscribe(platmod_t *, platmod_device_handle_t,
                                                          platmod_face_id_state_callback_t, void *) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_face_id_status_unsubscribe(platmod_t *, platmod_device_handle_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_face_id_parameters_get(platmod_t *, platmod_device_handle_t, uint32_t *) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_face_id_parameters_set(platmod_t *, platmod_device_handle_t, const uint32_t *) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_face_id_parameters_subscribe(platmod_t *, platmod_device_handle_t,
                                                              platmod_face_id_parameters_callback_t, void *) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_face_id_parameters_unsubscribe(platmod_t *, platmod_device_handle_t) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_face_id_enroll_clear(platmod_t *, platmod_device_handle_t, const uint32_t *) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_face_id_enroll(platmod_t *, platmod_device_handle_t, const uint32_t *, uint32_t *) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

// ---- commands ----

platmod_error_t platmod_command_calibration_start(platmod_t *m, platmod_device_handle_t) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    const tracker_error_t e = tracker_calibration_start(m->tracker);
    if (e == TRACKER_ERROR_NO_ERROR) {
        sif_mutex_guard state(m->state_mutex);
        // A successful start sets the cached value but leaves its validity flag as it was, so a
        // get still gives NOT_SUPPORTED until the tracker has reported it.
        m->state.calibration_active.value = true;
        return PLATMOD_ERROR_NO_ERROR;
    }
    // For a start, a bad state means a calibration is already running.
    return PLATMOD_FAIL(m, map_connection(e, TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_CALIBRATION_IN_PROGRESS), __func__);
}
platmod_error_t platmod_command_calibration_stop(platmod_t *m, platmod_device_handle_t) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    const tracker_error_t e = tracker_calibration_stop(m->tracker);
    if (e == TRACKER_ERROR_NO_ERROR) {
        sif_mutex_guard state(m->state_mutex);
        m->state.calibration_active.value = false;
        return PLATMOD_ERROR_NO_ERROR;
    }
    // For a stop, a bad state means no calibration was started.
    return PLATMOD_FAIL(m, map_connection(e, TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_CALIBRATION_NOT_STARTED), __func__);
}
platmod_error_t platmod_command_calibration_clear(platmod_t *m, platmod_device_handle_t) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    const tracker_error_t e = tracker_calibration_clear(m->tracker);
    return checked(m, map_connection(e, TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_CALIBRATION_NOT_STARTED), __func__);
}
platmod_error_t platmod_command_calibration_compute_and_apply(platmod_t *m, platmod_device_handle_t) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    const tracker_error_t e = tracker_calibration_compute_and_apply(m->tracker);
    // INVALID_PARAMETER and OPERATION_FAILED are passed on here instead of becoming
    // map_connection's INTERNAL.
    platmod_error_t r = map_connection(e, TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
    if (e == TRACKER_ERROR_INVALID_PARAMETER) r = PLATMOD_ERROR_INVALID_PARAMETER;
    if (e == TRACKER_ERROR_OPERATION_FAILED) r = PLATMOD_ERROR_OPERATION_FAILED;
    return checked(m, r, __func__);
}
platmod_error_t platmod_command_calibration_collect_data_2d(platmod_t *m, platmod_device_handle_t, float x, float y) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    // Adding and removing points, in 2D and 3D, all map through map_calibration_point.
    return checked(m, map_calibration_point(tracker_calibration_add_point(m->tracker, x, y)), __func__);
}
platmod_error_t platmod_command_calibration_discard_data_2d(platmod_t *m, platmod_device_handle_t, float x, float y) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    return checked(m, map_calibration_point(tracker_calibration_remove_point(m->tracker, x, y)), __func__);
}
platmod_error_t platmod_command_calibration_collect_data_3d(platmod_t *m, platmod_device_handle_t, float x, float y,
                                                            float z) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    return checked(m, map_calibration_point(tracker_calibration_add_point_3d(m->tracker, x, y, z)), __func__);
}
platmod_error_t platmod_command_calibration_discard_data_3d(platmod_t *m, platmod_device_handle_t, float x, float y,
                                                            float z) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    return checked(m, map_calibration_point(tracker_calibration_remove_point_3d(m->tracker, x, y, z)), __func__);
}

platmod_error_t platmod_command_calibration_retrieve(platmod_t *m, platmod_device_handle_t,
                                                     platmod_calibration_data_receiver_t receiver, void *user) {
    if (!m || !receiver) return PLATMOD_ERROR_INVALID_PARAMETER;
    // `forward` lives in this call's frame, so it can serve only the data delivered while the
    // tracker call runs.
    data_forward forward{receiver, user};
    return checked(m, map_operation(tracker_calibration_retrieve(m->tracker, forward_data, &forward)), __func__);
}

platmod_error_t platmod_command_calibration_apply(platmod_t *m, platmod_device_handle_t, const void *data,
                                                  uint32_t size) {
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    // Null or empty calibration data is refused, and the refusal is logged.
    if (!data || size == 0) return PLATMOD_FAIL(m, PLATMOD_ERROR_INVALID_PARAMETER, __func__);
    const tracker_error_t e = tracker_calibration_apply(m->tracker, data, size);
    platmod_error_t r = map_connection(e, TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_CALIBRATION_IN_PROGRESS);
    // INTERNAL, INVALID_PARAMETER and OPERATION_FAILED from the tracker all become
    // OPERATION_FAILED; a bad state means a calibration is in progress.
    if (e == TRACKER_ERROR_INTERNAL || e == TRACKER_ERROR_INVALID_PARAMETER || e == TRACKER_ERROR_OPERATION_FAILED)
        r = PLATMOD_ERROR_OPERATION_FAILED;
    return checked(m, r, __func__);
}

platmod_error_t platmod_command_custom_command(platmod_t *m, platmod_device_handle_t, uint32_t custom_command_id,
                                               const void *data, uint32_t size,
                                               platmod_custom_command_receiver_t receiver, void *user) {
    const char *fn = __func__;
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    // Only custom command 0 exists.
    if (custom_command_id != 0) return not_supported_logged(m, fn);
    data_forward forward{receiver, user};
    // The tracker only reads the command's bytes.
    const tracker_error_t e = tracker_send_custom_command(m->tracker, const_cast<void *>(data), size,
                                                          receiver ? forward_data : nullptr, &forward);
    // A failed allocation gets a debug line naming it, and is then returned and logged as
    // OPERATION_FAILED.
    if (e == TRACKER_ERROR_ALLOCATION_FAILED) {
        internal_logf(m->api, QIVRA_LOG_LEVEL_DEBUG, "%s(%i): error \"%s\" in function \"%s\"", PLATMOD_UNIT, __LINE__,
                      "ALLOCATION FAILED", fn);
        return PLATMOD_FAIL(m, PLATMOD_ERROR_OPERATION_FAILED, fn);
    }
    return checked(m, map_operation(e), fn);
}

platmod_error_t platmod_command_timestamp_get(platmod_t *m, platmod_device_handle_t, int64_t *timestamp_us) {
    if (!m || !timestamp_us) return PLATMOD_ERROR_INVALID_PARAMETER;
    tracker_timesync_t sync{};
    const tracker_error_t e = tracker_timesync(m->tracker, &sync);
    // The tracker says CONNECTION_FAILED when every send of the exchange went unanswered; a
    // connection that failed is OPERATION_FAILED there. Both reach the server as the one
    // connection failure, so the difference is kept here for the exchange's failure line.
    __atomic_store_n(&m->timesync_unanswered, e == TRACKER_ERROR_CONNECTION_FAILED, __ATOMIC_RELAXED);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_FAIL(m, map_operation(e), __func__);
    *timestamp_us = sync.tracker_time_us;
    return PLATMOD_ERROR_NO_ERROR;
}

bool platmod_zvp_take_timesync_unanswered(platmod_t *m) {
    // The flag is read and cleared in one step, so each unanswered exchange is reported once. A
    // null module gives false.
    return m && __atomic_exchange_n(&m->timesync_unanswered, false, __ATOMIC_RELAXED);
}

platmod_error_t platmod_command_log_files_retrieve(platmod_t *, platmod_device_handle_t, platmod_log_files_receiver_t,
                                                   void *) {
    // Log files and diagnostic images cannot be retrieved here, and nothing is logged.
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_command_diagnostic_images_retrieve(platmod_t *, platmod_device_handle_t,
                                                           platmod_diagnostic_images_receiver_t, void *) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

} // extern "C"
