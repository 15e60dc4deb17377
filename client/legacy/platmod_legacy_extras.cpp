// The older trackers' platform module: what only older trackers have (the public API calls these
// directly, with its own error codes) and what goes through the lumora service.
#include "foundation/qivra_build.h"

#include <cstring>

#include "client/context/api_errors.h"
#include "client/legacy/platmod_legacy_internal.h"

namespace platmod_legacy {

namespace {

// The extras' tracker calls, in the public API's errors: as property calls, and an allocation failure is said so.
qivra_error_t map_extra_operation(tracker_error_t e) {
    // TRACKER_ERROR_INTERNAL is reported to callers as a connection failure, like the two
    // transport errors. Anything not listed, including TOO_MANY_SUBSCRIBERS and BAD_STATE, becomes
    // an internal error, so callers that need those distinguished test for them before calling
    // this.
    switch (e) {
    case TRACKER_ERROR_NO_ERROR: return QIVRA_ERROR_NO_ERROR;
    case TRACKER_ERROR_INTERNAL:
    case TRACKER_ERROR_CONNECTION_FAILED:
    case TRACKER_ERROR_FIRMWARE_NO_RESPONSE: return QIVRA_ERROR_CONNECTION_FAILED;
    case TRACKER_ERROR_NOT_SUPPORTED: return QIVRA_ERROR_NOT_SUPPORTED;
    case TRACKER_ERROR_INVALID_PARAMETER: return QIVRA_ERROR_INVALID_PARAMETER;
    case TRACKER_ERROR_ALLOCATION_FAILED: return QIVRA_ERROR_ALLOCATION_FAILED;
    case TRACKER_ERROR_OPERATION_FAILED: return QIVRA_ERROR_OPERATION_FAILED;
    default: return QIVRA_ERROR_INTERNAL;
    }
}

// The extras' stream starts: a stored subscription succeeds, too many subscribers is said so.
qivra_error_t map_extra_stream_start(tracker_error_t e) {
    // Whatever stored() accepts counts as a successful start; any code other than the two listed
    // becomes internal.
    if (stored(e)) return QIVRA_ERROR_NO_ERROR;
    if (e == TRACKER_ERROR_NOT_SUPPORTED) return QIVRA_ERROR_NOT_SUPPORTED;
    if (e == TRACKER_ERROR_TOO_MANY_SUBSCRIBERS) return QIVRA_ERROR_TOO_MANY_SUBSCRIBERS;
    return QIVRA_ERROR_INTERNAL;
}

// The extras' stream stops: a stored result succeeds.
qivra_error_t map_extra_stream_stop(tracker_error_t e) {
    // Same rule as starts, without the subscriber-limit case, which a stop does not report.
    if (stored(e)) return QIVRA_ERROR_NO_ERROR;
    if (e == TRACKER_ERROR_NOT_SUPPORTED) return QIVRA_ERROR_NOT_SUPPORTED;
    return QIVRA_ERROR_INTERNAL;
}

// Only failures go through PLATMOD_QIVRA_FAIL and get logged; success passes through silently.
qivra_error_t checked(platmod_t *m, qivra_error_t r, const char *function) {
    return r == QIVRA_ERROR_NO_ERROR ? r : PLATMOD_QIVRA_FAIL(m, r, function);
}

// A request for what only the lumora service provides while it is down: not available. The
// public function's line names the cause; this one says where it was found.
qivra_error_t service_unreachable(platmod_t *m, const char *function) {
    // Logged at debug level only and nothing is marked: the service's state is left for
    // service_gone to change.
    internal_logf(m->api, QIVRA_LOG_LEVEL_DEBUG, "The lumora service is not reachable: %s fails with %s",
                  function, qivra_error_name(QIVRA_ERROR_NOT_AVAILABLE));
    return QIVRA_ERROR_NOT_AVAILABLE;
}

// A request that found the service's connection gone: the service is down from now on.
qivra_error_t service_gone(platmod_t *m, const char *function) {
    // service_lost comes first so later calls see service_up() false and return NOT_AVAILABLE
    // without contacting the service.
    service_lost(m);
    return service_unreachable(m, function);
}

// Models are recognised only by these serial prefixes; for them illumination modes are the fixed
// pair handled in the illumination functions instead of the tracker's own list.
bool low_blink_model(platmod_t *m) {
    for (const char *prefix : {"RW240", "RV240", "RV080", "RW080"})
        if (serial_starts_with(m, prefix)) return true;
    return false;
}

bool per_eye_capable(platmod_t *m) {
    // Read under state_mutex; capabilities must be valid as well as say per-eye, so a device whose
    // capabilities were never read counts as incapable.
    sif_mutex_guard state(m->state_mutex);
    return m->state.capabilities_valid && m->state.per_eye_calibration;
}

uint32_t sync_port_source(platmod_t *m) {
    // The source is read under ring_mutex, where it is kept, and copied out before the lock drops.
    sif_mutex_guard rings(m->ring_mutex);
    return m->sync_port_source;
}

uint32_t presence_source(platmod_t *m) {
    sif_mutex_guard rings(m->ring_mutex);
    return m->presence_source;
}

// qivra_stream_id_t to the tracker's stream ids, and back; 0 where the other side has none.
uint32_t tracker_stream_of(uint32_t stream) {
    // Both custom ids map to the same tracker stream, so the mapping back cannot tell them apart;
    // any id not listed, head pose among them, gets TRACKER_STREAM_UNKNOWN.
    switch (stream) {
    case QIVRA_STREAM_ID_GAZE: return TRACKER_STREAM_GAZE_DATA;
    case QIVRA_STREAM_ID_IMAGE: return TRACKER_STREAM_IMAGE;
    case QIVRA_STREAM_ID_CLEAN_IR_IMAGE: return TRACKER_STREAM_CLEAN_IR;
    case QIVRA_STREAM_ID_PRESENCE: return TRACKER_STREAM_PRESENCE;
    case QIVRA_STREAM_ID_WEARABLE: return TRACKER_STREAM_WEARABLE;
    case QIVRA_STREAM_ID_EXTENDED: return TRACKER_STREAM_XDS_7;
    case QIVRA_STREAM_ID_CUSTOM: return TRACKER_STREAM_CUSTOM;
    case QIVRA_STREAM_ID_DIAGNOSTICS_IMAGE: return TRACKER_STREAM_DIAGNOSTICS_IMAGE;
    case QIVRA_STREAM_ID_DIGITAL_SYNCPORT: return TRACKER_STREAM_DIGITAL_SYNCPORT;
    case QIVRA_STREAM_ID_IMAGE_COLLECTION: return TRACKER_STREAM_IMAGE_COLLECTION;
    case QIVRA_STREAM_ID_CUSTOM_SECONDARY: return TRACKER_STREAM_CUSTOM;
    case QIVRA_STREAM_ID_AUXILIARY: return TRACKER_STREAM_XDS_4;
    default: return TRACKER_STREAM_UNKNOWN;
    }
}

// The tracker's ids 1 to 11 are the public ones; 10 (head pose) never comes from the tracker.
uint32_t qivra_stream_of(uint32_t tracker_stream) {
    // Tracker ids within this range are passed back unchanged; outside it only XDS_4 has a public
    // id, everything else becomes 0.
    if (tracker_stream >= TRACKER_STREAM_GAZE_DATA && tracker_stream <= TRACKER_STREAM_IMAGE_COLLECTION)
        return tracker_stream;
    return tracker_stream == TRACKER_STREAM_XDS_4 ? QIVRA_STREAM_ID_AUXILIARY : 0;
}

qivra_enabled_eye_t eye_back(tracker_enabled_eye_t eye) {
    // Anything that is neither left nor right, including an unexpected value, is reported as both
    // eyes.
    return eye == TRACKER_ENABLED_EYE_LEFT ? QIVRA_ENABLED_EYE_LEFT
           : eye == TRACKER_ENABLED_EYE_RIGHT ? QIVRA_ENABLED_EYE_RIGHT
                                              : QIVRA_ENABLED_EYE_BOTH;
}

// False for a value outside the enum; callers then return INVALID_PARAMETER without logging.
bool eye_to_tracker(qivra_enabled_eye_t eye, tracker_enabled_eye_t *out) {
    switch (eye) {
    case QIVRA_ENABLED_EYE_LEFT: *out = TRACKER_ENABLED_EYE_LEFT; return true;
    case QIVRA_ENABLED_EYE_RIGHT: *out = TRACKER_ENABLED_EYE_RIGHT; return true;
    case QIVRA_ENABLED_EYE_BOTH: *out = TRACKER_ENABLED_EYE_BOTH; return true;
    default: return false;
    }
}

// Per-eye calibration calls: the caller says what an operation failure becomes.
qivra_error_t map_per_eye(tracker_error_t e, qivra_error_t operation_failed) {
    // BAD_STATE is reported as calibration not started. Collect and compute pass OPERATION_FAILED
    // for an operation failure; discard passes INTERNAL.
    switch (e) {
    case TRACKER_ERROR_NO_ERROR: return QIVRA_ERROR_NO_ERROR;
    case TRACKER_ERROR_NOT_SUPPORTED: return QIVRA_ERROR_NOT_SUPPORTED;
    case TRACKER_ERROR_INVALID_PARAMETER: return QIVRA_ERROR_INVALID_PARAMETER;
    case TRACKER_ERROR_CONNECTION_FAILED:
    case TRACKER_ERROR_FIRMWARE_NO_RESPONSE: return QIVRA_ERROR_CONNECTION_FAILED;
    case TRACKER_ERROR_OPERATION_FAILED: return operation_failed;
    case TRACKER_ERROR_BAD_STATE: return QIVRA_ERROR_CALIBRATION_NOT_STARTED;
    default: return QIVRA_ERROR_INTERNAL;
    }
}

// Extras on the tracker's gaze stream.
qivra_error_t gaze_extra_subscribe(platmod_t *m, stream_slot_t which, any_callback_t callback, void *user,
                                   const char *function) {
    // No module to log through yet, so invalid arguments are returned unlogged.
    if (!m || !callback) return QIVRA_ERROR_INVALID_PARAMETER;
    // Checked before the consumer is added, so a second subscribe adds no consumer the first would
    // not undo.
    if (slot_set(m, m->streams[which])) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_ALREADY_SUBSCRIBED, function);
    // Each subscribed gaze extra holds one gaze consumer; restart_extras re-adds one per slot with
    // the same rule after a reconnect.
    const tracker_error_t e = gaze_consumer_add(m);
    if (!stored(e)) {
        // Undone on failure so the consumer count stays equal to the number of filled slots.
        gaze_consumer_undo(m);
        return PLATMOD_QIVRA_FAIL(m, map_extra_stream_start(e), function);
    }
    // The callback is stored only after the consumer succeeded, so a slot is never set without its
    // consumer.
    set_slot(m, m->streams[which], callback, user);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t gaze_extra_unsubscribe(platmod_t *m, stream_slot_t which, const char *function) {
    if (!m) return QIVRA_ERROR_INVALID_PARAMETER;
    if (!slot_set(m, m->streams[which])) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUBSCRIBED, function);
    // The slot is cleared before the consumer is removed, so no further rows reach the callback
    // even when the removal fails; that failure is still returned.
    set_slot(m, m->streams[which], nullptr, nullptr);
    return checked(m, map_extra_stream_stop(gaze_consumer_remove(m)), function);
}

using start_fn = tracker_error_t (*)(tracker_t *);

qivra_error_t image_subscribe(platmod_t *m, stream_slot_t which, uint32_t tracker_stream_id, start_fn start,
                              any_callback_t callback, void *user, const char *function) {
    if (!m || !callback) return QIVRA_ERROR_INVALID_PARAMETER;
    // Checked first so an already-set slot is reported even for a model that cannot deliver
    // images.
    if (slot_set(m, m->streams[which])) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_ALREADY_SUBSCRIBED, function);
    // This model lists image streams it cannot deliver.
    if (serial_starts_with(m, "M7240") || !has_stream_type(m, tracker_stream_id))
        return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUPPORTED, function);
    // A start failure leaves the slot empty. TOO_MANY_SUBSCRIBERS is tested here because
    // map_extra_operation would turn it into an internal error.
    const tracker_error_t e = start(m->tracker);
    if (!stored(e))
        return PLATMOD_QIVRA_FAIL(m, e == TRACKER_ERROR_TOO_MANY_SUBSCRIBERS ? QIVRA_ERROR_TOO_MANY_SUBSCRIBERS : map_extra_operation(e),
                                  function);
    set_slot(m, m->streams[which], callback, user);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t image_unsubscribe(platmod_t *m, stream_slot_t which, start_fn stop, const char *function) {
    if (!m) return QIVRA_ERROR_INVALID_PARAMETER;
    if (!slot_set(m, m->streams[which])) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUBSCRIBED, function);
    // Cleared before the stop call, so the slot stays empty even if the stop fails.
    set_slot(m, m->streams[which], nullptr, nullptr);
    const tracker_error_t e = stop(m->tracker);
    return checked(m, stored(e) ? QIVRA_ERROR_NO_ERROR : map_extra_operation(e), function);
}

struct column_match {
    const uint32_t *wanted;
    uint32_t wanted_count;
    uint32_t matches;
};

// Called once per column of the stream type; adds one for each wanted id equal to the column's.
void count_matching_columns(const tracker_stream_type_column_t *column, void *user) {
    auto *c = static_cast<column_match *>(user);
    for (uint32_t i = 0; i < c->wanted_count; ++i)
        if (column->id == c->wanted[i]) ++c->matches;
}

template <size_t N>
bool has_columns(platmod_t *m, uint32_t tracker_stream_id, const uint32_t (&wanted)[N]) {
    // True only when the stream type exists, the enumeration succeeds and the count reaches N.
    // Example: wanted {23, 24} on a stream listing both columns gives matches 2 == N.
    if (!has_stream_type(m, tracker_stream_id)) return false;
    column_match c{wanted, N, 0};
    return tracker_enumerate_stream_type_columns(m->tracker, tracker_stream_id, count_matching_columns, &c) ==
               TRACKER_ERROR_NO_ERROR &&
           c.matches == N;
}

qivra_error_t capability_flag(platmod_t *m, uint32_t flag, qivra_supported_t *supported, const char *function) {
    // The output is set to not supported before `m` is checked, so it is defined on every return
    // after a non-null `supported`.
    if (!supported) return QIVRA_ERROR_INVALID_PARAMETER;
    *supported = QIVRA_NOT_SUPPORTED;
    if (!m) return QIVRA_ERROR_INVALID_PARAMETER;
    tracker_capabilities_t caps{};
    const tracker_error_t e = tracker_get_capabilities(m->tracker, &caps);
    // A tracker that cannot report capabilities is not an error: the answer is simply not
    // supported.
    if (e == TRACKER_ERROR_NOT_SUPPORTED) return QIVRA_ERROR_NO_ERROR;
    if (e != TRACKER_ERROR_NO_ERROR)
        return PLATMOD_QIVRA_FAIL(m,
                                  e == TRACKER_ERROR_CONNECTION_FAILED || e == TRACKER_ERROR_FIRMWARE_NO_RESPONSE
                                      ? QIVRA_ERROR_CONNECTION_FAILED
                                      : QIVRA_ERROR_INTERNAL,
                                  function);
    // Only the exact value 1 in the caller-chosen slot counts as supported; the caller passes the
    // index.
    if (caps.flags[flag] == 1) *supported = QIVRA_SUPPORTED;
    return QIVRA_ERROR_NO_ERROR;
}

// The two pointer-to-members choose the validity flag and the 512-byte text, so fault and warning
// share this code.
qivra_error_t state_text(platmod_t *m, char *text, bool device_state_t::*valid, char (device_state_t::*field)[512],
                         const char *function) {
    if (!m || !text) return QIVRA_ERROR_INVALID_PARAMETER;
    {
        sif_mutex_guard state(m->state_mutex);
        // Both the overall status and the particular text must be valid.
        if (m->state.status_valid && m->state.*valid) {
            // The whole fixed-size text is copied and its last byte forced to zero, so `text` must
            // hold PLATMOD_ZVP_STATE_TEXT_SIZE bytes even for a short message.
            std::memcpy(text, m->state.*field, PLATMOD_ZVP_STATE_TEXT_SIZE);
            text[PLATMOD_ZVP_STATE_TEXT_SIZE - 1] = '\0';
            return QIVRA_ERROR_NO_ERROR;
        }
    }
    // Reached only after the guard's scope ends, so the failure is logged without state_mutex
    // held.
    return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUPPORTED, function);
}

struct name_forward {
    qivra_name_receiver_t receiver;
    void *user;
};
// The forward structs carry the caller's receiver and its user pointer through the tracker's
// single void* argument.
void forward_name(const char *name, void *user) {
    const auto *f = static_cast<const name_forward *>(user);
    f->receiver(name, f->user);
}

struct stream_type_forward {
    qivra_stream_type_receiver_t receiver;
    void *user;
};
// The tracker id is turned into the public one (0 when there is none), and strings are copied
// bounded by each field's size before the public record goes to the receiver.
void forward_stream_type(const tracker_stream_type_t *type, void *user) {
    const auto *f = static_cast<const stream_type_forward *>(user);
    qivra_stream_type_t q{};
    q.stream_id = qivra_stream_of(type->id);
    q.version = type->value;
    terminated_string_copy(q.name, type->name, sizeof q.name);
    terminated_string_copy(q.description, type->text2, sizeof q.description);
    f->receiver(&q, f->user);
}

struct column_forward {
    qivra_stream_type_column_receiver_t receiver;
    void *user;
};
// Column id, value type and flags pass through unchanged; only the two strings are copied into
// bounded fields.
void forward_column(const tracker_stream_type_column_t *column, void *user) {
    const auto *f = static_cast<const column_forward *>(user);
    qivra_stream_type_column_t q{};
    q.column_id = column->id;
    q.value_type = column->value_type;
    q.flags = column->flags;
    terminated_string_copy(q.name, column->name, sizeof q.name);
    terminated_string_copy(q.description, column->text2, sizeof q.description);
    f->receiver(&q, f->user);
}

struct extension_forward {
    qivra_extension_receiver_t receiver;
    void *user;
};
// The tracker's three numbers are laid out as protocol version, extension id and version, in that
// order.
void forward_extension(const tracker_extension_t *extension, void *user) {
    const auto *f = static_cast<const extension_forward *>(user);
    qivra_extension_t q{};
    q.protocol_version = extension->first;
    q.extension_id = extension->second;
    terminated_string_copy(q.name, extension->name, sizeof q.name);
    q.version = extension->third;
    f->receiver(&q, f->user);
}

// Only logs: a failed restart does not stop the others, and the slot keeps its callback.
void restart_failed(platmod_t *m, tracker_error_t e) {
    if (e != TRACKER_ERROR_NO_ERROR) PLATMOD_TRACKER_FAIL(m, e, "restart_after_reconnect");
}

} // namespace

void restart_extras(platmod_t *m) {
    // The slots and the sync source are copied under subscriber_mutex and the tracker calls made
    // after it is released, so no tracker call runs with that mutex held.
    slot_t streams[STREAM_COUNT];
    uint32_t sync_source;
    {
        sif_mutex_guard subscribers(m->subscriber_mutex);
        std::memcpy(streams, m->streams, sizeof streams);
        sync_source = m->sync_port_source;
    }
    // A derived sync port needs a gaze consumer of its own, as on subscribe; a native one restarts
    // its own stream.
    if (streams[STREAM_DIGITAL_SYNCPORT].callback) {
        if (sync_source == SOURCE_NATIVE) restart_failed(m, tracker_digital_syncport_data_start(m->tracker));
        if (sync_source == SOURCE_DERIVED) restart_failed(m, gaze_consumer_add(m));
    }
    if (streams[STREAM_GAZE_RAW].callback) restart_failed(m, gaze_consumer_add(m));
    if (streams[STREAM_FOVEATED_GAZE_POINT].callback) restart_failed(m, gaze_consumer_add(m));
    if (streams[STREAM_IMAGE].callback) restart_failed(m, tracker_image_start(m->tracker));
    if (streams[STREAM_CLEAN_IR].callback) restart_failed(m, tracker_clean_ir_start(m->tracker));
}

int notify_current_streams_status(platmod_t *m, bool started, bool may_wait) {
    // Returns 2 when the service is down, 0 when no listed slot is subscribed, and otherwise
    // whatever the post returns.
    if (!service_up(m)) return 2;
    // The streams reported to the service, in this order; notifications are not among them.
    static constexpr struct {
        stream_slot_t slot;
        lmsp_stream_t stream;
    } order[] = {
        {STREAM_HEAD_POSE, LMSP_STREAM_HEAD_POSE},
        {STREAM_GAZE_POINT, LMSP_STREAM_GAZE_POINT},
        {STREAM_ADVANCED_GAZE, LMSP_STREAM_ADVANCED_GAZE},
        {STREAM_GAZE_ORIGIN, LMSP_STREAM_GAZE_ORIGIN},
        {STREAM_EYE_POSITION_NORMALIZED, LMSP_STREAM_EYE_POSITION_NORMALIZED},
        {STREAM_USER_PRESENCE, LMSP_STREAM_USER_PRESENCE},
        {STREAM_WEARABLE, LMSP_STREAM_WEARABLE},
        {STREAM_DIAGNOSTICS_IMAGE, LMSP_STREAM_DIAGNOSTICS_IMAGE},
        {STREAM_DIGITAL_SYNCPORT, LMSP_STREAM_DIGITAL_SYNC_PORT},
        {STREAM_GAZE_RAW, LMSP_STREAM_GAZE_RAW},
        {STREAM_FOVEATED_GAZE_POINT, LMSP_STREAM_FOVEATED_GAZE_POINT},
        {STREAM_IMAGE, LMSP_STREAM_IMAGE},
        {STREAM_CLEAN_IR, LMSP_STREAM_CLEAN_IR_IMAGE},
    };
    // The lock is held through the post, so the list matches the slots as they stand when it is
    // sent.
    sif_mutex_guard subscribers(m->subscriber_mutex);
    // Sized to the table, so even with every slot filled the list cannot overflow.
    lmsp_stream_t list[sizeof order / sizeof order[0]];
    int count = 0;
    for (const auto &o : order)
        if (m->streams[o.slot].callback) list[count++] = o.stream;
    if (count == 0) return 0;
    // A start puts the list in the first pair of arguments and a stop in the second, the other
    // pair left empty.
    return started ? services_post_stream_status(&m->service, list, count, nullptr, 0, may_wait)
                   : services_post_stream_status(&m->service, nullptr, 0, list, count, may_wait);
}

} // namespace platmod_legacy

using namespace platmod_legacy;

extern "C" {

qivra_error_t platmod_zvp_digital_syncport_subscribe(platmod_t *m, qivra_digital_syncport_callback_t callback,
                                                     void *user_data) {
    const char *fn = __func__;
    if (!m || !callback) return QIVRA_ERROR_INVALID_PARAMETER;
    if (slot_set(m, m->streams[STREAM_DIGITAL_SYNCPORT])) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_ALREADY_SUBSCRIBED, fn);
    // The source picks the path: none is refused, derived goes through the gaze consumer, native
    // starts the tracker's own stream.
    const uint32_t source = sync_port_source(m);
    if (source == SOURCE_NONE) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUPPORTED, fn);
    if (source == SOURCE_DERIVED) return gaze_extra_subscribe(m, STREAM_DIGITAL_SYNCPORT, erase(callback), user_data, fn);
    const tracker_error_t e = tracker_digital_syncport_data_start(m->tracker);
    // The slot is set only after the native stream started.
    if (!stored(e)) return PLATMOD_QIVRA_FAIL(m, map_extra_stream_start(e), fn);
    set_slot(m, m->streams[STREAM_DIGITAL_SYNCPORT], erase(callback), user_data);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t platmod_zvp_digital_syncport_unsubscribe(platmod_t *m) {
    const char *fn = __func__;
    if (!m) return QIVRA_ERROR_INVALID_PARAMETER;
    if (!slot_set(m, m->streams[STREAM_DIGITAL_SYNCPORT])) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUBSCRIBED, fn);
    const uint32_t source = sync_port_source(m);
    // The gaze path clears the slot itself and removes the consumer.
    if (source == SOURCE_DERIVED) return gaze_extra_unsubscribe(m, STREAM_DIGITAL_SYNCPORT, fn);
    set_slot(m, m->streams[STREAM_DIGITAL_SYNCPORT], nullptr, nullptr);
    // With no source the slot is only cleared; there is no stream to stop.
    if (source == SOURCE_NONE) return QIVRA_ERROR_NO_ERROR;
    return checked(m, map_extra_stream_stop(tracker_digital_syncport_data_stop(m->tracker)), fn);
}

qivra_error_t platmod_zvp_gaze_raw_subscribe(platmod_t *m, qivra_gaze_raw_callback_t callback, void *user_data) {
    return gaze_extra_subscribe(m, STREAM_GAZE_RAW, erase(callback), user_data, __func__);
}
qivra_error_t platmod_zvp_gaze_raw_unsubscribe(platmod_t *m) {
    return gaze_extra_unsubscribe(m, STREAM_GAZE_RAW, __func__);
}
qivra_error_t platmod_zvp_foveated_rendering_gaze_point_subscribe(
    platmod_t *m, qivra_foveated_rendering_gaze_point_callback_t callback, void *user_data) {
    return gaze_extra_subscribe(m, STREAM_FOVEATED_GAZE_POINT, erase(callback), user_data, __func__);
}
qivra_error_t platmod_zvp_foveated_rendering_gaze_point_unsubscribe(platmod_t *m) {
    return gaze_extra_unsubscribe(m, STREAM_FOVEATED_GAZE_POINT, __func__);
}
qivra_error_t platmod_zvp_image_subscribe(platmod_t *m, qivra_image_callback_t callback, void *user_data) {
    return image_subscribe(m, STREAM_IMAGE, TRACKER_STREAM_IMAGE, tracker_image_start, erase(callback), user_data, __func__);
}
qivra_error_t platmod_zvp_image_unsubscribe(platmod_t *m) {
    return image_unsubscribe(m, STREAM_IMAGE, tracker_image_stop, __func__);
}
qivra_error_t platmod_zvp_clean_ir_subscribe(platmod_t *m, qivra_clean_ir_image_callback_t callback, void *user_data) {
    return image_subscribe(m, STREAM_CLEAN_IR, TRACKER_STREAM_CLEAN_IR, tracker_clean_ir_start, erase(callback), user_data, __func__);
}
qivra_error_t platmod_zvp_clean_ir_unsubscribe(platmod_t *m) {
    return image_unsubscribe(m, STREAM_CLEAN_IR, tracker_clean_ir_stop, __func__);
}

qivra_error_t platmod_zvp_notifications_subscribe(platmod_t *m, qivra_notifications_callback_t callback,
                                                  void *user_data) {
    if (!m || !callback) return QIVRA_ERROR_INVALID_PARAMETER;
    // Notifications need no tracker call, so errors here are returned without logging.
    if (slot_set(m, m->streams[STREAM_NOTIFICATIONS])) return QIVRA_ERROR_ALREADY_SUBSCRIBED;
    set_slot(m, m->streams[STREAM_NOTIFICATIONS], erase(callback), user_data);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t platmod_zvp_notifications_unsubscribe(platmod_t *m) {
    if (!m) return QIVRA_ERROR_INVALID_PARAMETER;
    if (!slot_set(m, m->streams[STREAM_NOTIFICATIONS])) return QIVRA_ERROR_NOT_SUBSCRIBED;
    set_slot(m, m->streams[STREAM_NOTIFICATIONS], nullptr, nullptr);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t platmod_zvp_get_track_box(platmod_t *m, qivra_track_box_t *track_box) {
    if (!m || !track_box) return QIVRA_ERROR_INVALID_PARAMETER;
    tracker_track_box_t box{};
    const tracker_error_t e = tracker_get_track_box(m->tracker, &box);
    // An invalid parameter is passed through; transport errors become connection failures,
    // everything else internal.
    if (e != TRACKER_ERROR_NO_ERROR)
        return PLATMOD_QIVRA_FAIL(m,
                                  e == TRACKER_ERROR_INVALID_PARAMETER ? QIVRA_ERROR_INVALID_PARAMETER
                                  : e == TRACKER_ERROR_CONNECTION_FAILED || e == TRACKER_ERROR_FIRMWARE_NO_RESPONSE
                                      ? QIVRA_ERROR_CONNECTION_FAILED
                                      : QIVRA_ERROR_INTERNAL,
                                  __func__);
    // The two box layouts must match in size for the byte copy below.
    static_assert(sizeof box == sizeof *track_box);
    std::memcpy(track_box, &box, sizeof box);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t platmod_zvp_get_state_fault(platmod_t *m, char *text) {
    return state_text(m, text, &device_state_t::fault_valid, &device_state_t::fault, __func__);
}
qivra_error_t platmod_zvp_get_state_warning(platmod_t *m, char *text) {
    return state_text(m, text, &device_state_t::warning_valid, &device_state_t::warning, __func__);
}

qivra_error_t platmod_zvp_capability_supported_calibration_per_eye(platmod_t *m, qivra_supported_t *supported) {
    // The capability slot index is passed through as the tracker numbers it.
    return capability_flag(m, 3, supported, __func__);
}
qivra_error_t platmod_zvp_capability_supported_face_type(platmod_t *m, qivra_supported_t *supported) {
    return capability_flag(m, 4, supported, __func__);
}
qivra_error_t platmod_zvp_capability_supported_combined_gaze_vr(platmod_t *m, qivra_supported_t *supported) {
    if (!m || !supported) return QIVRA_ERROR_INVALID_PARAMETER;
    // All four columns must be in the wearable stream for support.
    static constexpr uint32_t wanted[] = {18, 19, 20, 21};
    *supported = has_columns(m, TRACKER_STREAM_WEARABLE, wanted) ? QIVRA_SUPPORTED : QIVRA_NOT_SUPPORTED;
    return QIVRA_ERROR_NO_ERROR;
}
qivra_error_t platmod_zvp_internal_capability_supported_eyeball_center(platmod_t *m, qivra_supported_t *supported) {
    if (!m || !supported) return QIVRA_ERROR_INVALID_PARAMETER;
    static constexpr uint32_t wanted[] = {23, 24};
    *supported = has_columns(m, TRACKER_STREAM_GAZE_DATA, wanted) ? QIVRA_SUPPORTED : QIVRA_NOT_SUPPORTED;
    return QIVRA_ERROR_NO_ERROR;
}
qivra_error_t platmod_zvp_stream_supported_digital_syncport(platmod_t *m, qivra_supported_t *supported) {
    if (!m || !supported) return QIVRA_ERROR_INVALID_PARAMETER;
    *supported = sync_port_source(m) != SOURCE_NONE ? QIVRA_SUPPORTED : QIVRA_NOT_SUPPORTED;
    return QIVRA_ERROR_NO_ERROR;
}

bool platmod_zvp_supports_stream(platmod_t *m, uint32_t stream_id) {
    if (!m) return false;
    // Head pose comes only from the service, so it needs the service up and offering the feature.
    if (stream_id == QIVRA_STREAM_ID_HEAD_POSE)
        return service_up(m) && services_supports_feature(&m->service, SERVICES_FEATURE_HEADPOSE);
    if (stream_id == QIVRA_STREAM_ID_DIGITAL_SYNCPORT) return sync_port_source(m) != SOURCE_NONE;
    // Presence derived from gaze is offered wherever gaze is, as the module's announcement says.
    if (stream_id == QIVRA_STREAM_ID_PRESENCE && presence_source(m) == SOURCE_DERIVED)
        return has_stream_type(m, TRACKER_STREAM_GAZE_DATA);
    const uint32_t tracker_stream = tracker_stream_of(stream_id);
    // A public id with no tracker stream is not supported.
    if (tracker_stream == 0) return false;
    // Same model exclusion as image_subscribe, so support answers agree with what subscribe
    // allows.
    if ((tracker_stream == TRACKER_STREAM_IMAGE || tracker_stream == TRACKER_STREAM_CLEAN_IR) &&
        serial_starts_with(m, "M7240"))
        return false;
    return has_stream_type(m, tracker_stream);
}

qivra_error_t platmod_zvp_calibration_collect_data_per_eye_2d(platmod_t *m, float x, float y, qivra_enabled_eye_t eye,
                                                              qivra_enabled_eye_t *collected_eyes) {
    const char *fn = __func__;
    if (!m || !collected_eyes) return QIVRA_ERROR_INVALID_PARAMETER;
    // Capability is tested before the eye is converted, so an incapable device reports not
    // supported even for a bad eye value.
    if (!per_eye_capable(m)) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUPPORTED, fn);
    tracker_enabled_eye_t requested;
    if (!eye_to_tracker(eye, &requested)) return QIVRA_ERROR_INVALID_PARAMETER;
    // Starts as both so that, if the tracker leaves it untouched, both eyes are reported.
    tracker_enabled_eye_t collected = TRACKER_ENABLED_EYE_BOTH;
    const tracker_error_t e = tracker_calibration_add_point_per_eye(m->tracker, x, y, requested, &collected);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_QIVRA_FAIL(m, map_per_eye(e, QIVRA_ERROR_OPERATION_FAILED), fn);
    *collected_eyes = eye_back(collected);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t platmod_zvp_calibration_discard_data_per_eye_2d(platmod_t *m, float x, float y, qivra_enabled_eye_t eye) {
    const char *fn = __func__;
    if (!m) return QIVRA_ERROR_INVALID_PARAMETER;
    if (!per_eye_capable(m)) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUPPORTED, fn);
    tracker_enabled_eye_t requested;
    if (!eye_to_tracker(eye, &requested)) return QIVRA_ERROR_INVALID_PARAMETER;
    const tracker_error_t e = tracker_calibration_remove_point_per_eye(m->tracker, x, y, requested);
    // Here an operation failure becomes an internal error, unlike collect and compute.
    return checked(m, map_per_eye(e, QIVRA_ERROR_INTERNAL), fn);
}

qivra_error_t platmod_zvp_calibration_compute_and_apply_per_eye(platmod_t *m, qivra_enabled_eye_t *eyes) {
    const char *fn = __func__;
    if (!m || !eyes) return QIVRA_ERROR_INVALID_PARAMETER;
    if (!per_eye_capable(m)) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUPPORTED, fn);
    tracker_enabled_eye_t applied = TRACKER_ENABLED_EYE_BOTH;
    const tracker_error_t e = tracker_calibration_compute_and_apply_per_eye(m->tracker, &applied);
    qivra_error_t r = map_per_eye(e, QIVRA_ERROR_OPERATION_FAILED);
    // Overrides the shared mapping: an invalid-parameter result from compute is reported as
    // internal.
    if (e == TRACKER_ERROR_INVALID_PARAMETER) r = QIVRA_ERROR_INTERNAL;
    if (r != QIVRA_ERROR_NO_ERROR) return PLATMOD_QIVRA_FAIL(m, r, fn);
    *eyes = eye_back(applied);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t platmod_zvp_enumerate_illumination_modes(platmod_t *m, qivra_name_receiver_t receiver, void *user_data) {
    if (!m || !receiver) return QIVRA_ERROR_INVALID_PARAMETER;
    // These models get the fixed pair of names without asking the tracker.
    if (low_blink_model(m)) {
        receiver("Default", user_data);
        receiver("LOWBLINK", user_data);
        return QIVRA_ERROR_NO_ERROR;
    }
    name_forward forward{receiver, user_data};
    return checked(m, map_extra_operation(tracker_enumerate_illumination_modes(m->tracker, forward_name, &forward)), __func__);
}

qivra_error_t platmod_zvp_set_illumination_mode(platmod_t *m, const char *mode) {
    if (!m || !mode) return QIVRA_ERROR_INVALID_PARAMETER;
    // An exact, case-sensitive match.
    const bool low_blink = std::strcmp(mode, "LOWBLINK") == 0;
    // On a low-blink model any other name turns low-blink off: "Default" or an unknown name both
    // send 0.
    if (low_blink_model(m)) return checked(m, map_extra_operation(tracker_set_lowblinkmode(m->tracker, low_blink ? 1 : 0)), __func__);
    // Elsewhere the low-blink name is refused before reaching the tracker.
    if (low_blink) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUPPORTED, __func__);
    return checked(m, map_extra_operation(tracker_set_illumination_mode(m->tracker, mode)), __func__);
}

qivra_error_t platmod_zvp_get_illumination_mode(platmod_t *m, char *mode) {
    if (!m || !mode) return QIVRA_ERROR_INVALID_PARAMETER;
    if (low_blink_model(m)) {
        unsigned on = 0;
        const tracker_error_t e = tracker_get_lowblinkmode(m->tracker, &on);
        if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_QIVRA_FAIL(m, map_extra_operation(e), __func__);
        // The name is copied bounded by PLATMOD_ZVP_NAME_SIZE, so `mode` must hold that many
        // bytes.
        terminated_string_copy(mode, on ? "LOWBLINK" : "Default", PLATMOD_ZVP_NAME_SIZE);
        return QIVRA_ERROR_NO_ERROR;
    }
    // Zeroed and passed as a pointer to the whole array, so the tracker sees its 64-byte size.
    char value[64] = {};
    const tracker_error_t e = tracker_get_illumination_mode(m->tracker, &value);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_QIVRA_FAIL(m, map_extra_operation(e), __func__);
    terminated_string_copy(mode, value, PLATMOD_ZVP_NAME_SIZE);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t platmod_zvp_enumerate_face_types(platmod_t *m, qivra_name_receiver_t receiver, void *user_data) {
    if (!m || !receiver) return QIVRA_ERROR_INVALID_PARAMETER;
    name_forward forward{receiver, user_data};
    return checked(m, map_extra_operation(tracker_enumerate_face_types(m->tracker, forward_name, &forward)), __func__);
}

qivra_error_t platmod_zvp_set_face_type(platmod_t *m, const char *face_type) {
    if (!m || !face_type) return QIVRA_ERROR_INVALID_PARAMETER;
    const tracker_error_t e = tracker_set_face_type(m->tracker, face_type);
    // BAD_STATE is reported as an operation failure; map_extra_operation alone would make it
    // internal.
    return checked(m, e == TRACKER_ERROR_BAD_STATE ? QIVRA_ERROR_OPERATION_FAILED : map_extra_operation(e), __func__);
}

qivra_error_t platmod_zvp_get_face_type(platmod_t *m, char *face_type) {
    if (!m || !face_type) return QIVRA_ERROR_INVALID_PARAMETER;
    char value[64] = {};
    const tracker_error_t e = tracker_get_face_type(m->tracker, &value);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_QIVRA_FAIL(m, map_extra_operation(e), __func__);
    terminated_string_copy(face_type, value, PLATMOD_ZVP_NAME_SIZE);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t platmod_zvp_enumerate_stream_types(platmod_t *m, qivra_stream_type_receiver_t receiver, void *user_data) {
    if (!m || !receiver) return QIVRA_ERROR_INVALID_PARAMETER;
    stream_type_forward forward{receiver, user_data};
    return checked(m, map_extra_operation(tracker_enumerate_stream_types(m->tracker, forward_stream_type, &forward)), __func__);
}

qivra_error_t platmod_zvp_enumerate_stream_type_columns(platmod_t *m, qivra_stream_id_t stream,
                                                        qivra_stream_type_column_receiver_t receiver, void *user_data) {
    if (!m || !receiver) return QIVRA_ERROR_INVALID_PARAMETER;
    // Head pose has no tracker stream, so it is refused before any tracker call; other unmapped
    // ids reach the tracker as TRACKER_STREAM_UNKNOWN and its error is mapped.
    if (stream == QIVRA_STREAM_ID_HEAD_POSE) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUPPORTED, __func__);
    column_forward forward{receiver, user_data};
    const tracker_error_t e =
        tracker_enumerate_stream_type_columns(m->tracker, tracker_stream_of(stream), forward_column, &forward);
    return checked(m, map_extra_operation(e), __func__);
}

qivra_error_t platmod_zvp_enumerate_extensions(platmod_t *m, qivra_extension_receiver_t receiver, void *user_data) {
    if (!m || !receiver) return QIVRA_ERROR_INVALID_PARAMETER;
    extension_forward forward{receiver, user_data};
    return checked(m, map_extra_operation(tracker_enumerate_extensions(m->tracker, forward_extension, &forward)), __func__);
}

qivra_error_t platmod_zvp_enumerate_enabled_extensions(platmod_t *m, qivra_extension_receiver_t receiver,
                                                       void *user_data) {
    if (!m || !receiver) return QIVRA_ERROR_INVALID_PARAMETER;
    extension_forward forward{receiver, user_data};
    return checked(m, map_extra_operation(tracker_enumerate_enabled_extensions(m->tracker, forward_extension, &forward)), __func__);
}

qivra_error_t platmod_zvp_enable_extension(platmod_t *m, int32_t extension_id) {
    if (!m) return QIVRA_ERROR_INVALID_PARAMETER;
    // The signed id is converted to unsigned as is, so a negative value reaches the tracker as a
    // large one.
    return checked(m, map_extra_operation(tracker_enable_extension(m->tracker, unsigned(extension_id))), __func__);
}

qivra_error_t platmod_zvp_diagnostics_dump_images(platmod_t *m, int32_t image_count, int32_t delay_ms) {
    if (!m) return QIVRA_ERROR_INVALID_PARAMETER;
    return checked(m, map_extra_operation(tracker_diagnostics_dump_images(m->tracker, image_count, delay_ms)), __func__);
}

qivra_error_t platmod_zvp_diagnostics_get_data(platmod_t *m, int32_t data_id, qivra_data_receiver_t receiver,
                                               void *user_data) {
    if (!m || !receiver) return QIVRA_ERROR_INVALID_PARAMETER;
    data_forward forward{receiver, user_data};
    return checked(m, map_extra_operation(tracker_diagnostics_get_data(m->tracker, data_id, forward_data, &forward)), __func__);
}

qivra_error_t platmod_zvp_get_configuration_key(platmod_t *m, unsigned char *configuration_key, const char *key_name) {
    if (!m || !configuration_key || !key_name) return QIVRA_ERROR_INVALID_PARAMETER;
    bool kx8;
    {
        sif_mutex_guard state(m->state_mutex);
        // The generation is compared under state_mutex; devices of this generation are refused
        // before any tracker call.
        kx8 = std::strcmp(m->state.generation, "KX8") == 0;
    }
    if (kx8) return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUPPORTED, __func__);
    // The tracker writes its full-size key here; only PLATMOD_ZVP_CONFIGURATION_KEY_SIZE bytes are
    // copied to the caller, whose buffer must hold that many.
    unsigned char key[TRACKER_CONFIGURATION_KEY_SIZE];
    const tracker_error_t e = tracker_get_configuration_key(m->tracker, key, key_name);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_QIVRA_FAIL(m, map_extra_operation(e), __func__);
    std::memcpy(configuration_key, key, PLATMOD_ZVP_CONFIGURATION_KEY_SIZE);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t platmod_zvp_get_gaze_hid_enabled(platmod_t *m, qivra_gaze_hid_t *gaze_hid) {
    if (!m || !gaze_hid) return QIVRA_ERROR_INVALID_PARAMETER;
    {
        sif_mutex_guard state(m->state_mutex);
        // Both the property set and this property must be valid; otherwise the call reports not
        // supported.
        if (m->state.properties_valid && m->state.gaze_hid_valid) {
            *gaze_hid = m->state.gaze_hid_enabled ? QIVRA_GAZE_HID_ENABLED : QIVRA_GAZE_HID_DISABLED;
            return QIVRA_ERROR_NO_ERROR;
        }
    }
    return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_NOT_SUPPORTED, __func__);
}

qivra_error_t platmod_zvp_get_display_info(platmod_t *m, qivra_display_info_t *display_info) {
    if (!m || !display_info) return QIVRA_ERROR_INVALID_PARAMETER;
    // Checked first so a service already known down is not contacted.
    if (!service_up(m)) return service_unreachable(m, __func__);
    services_display_info_t info{};
    const int r = services_get_display_info(&m->service, &info);
    // Codes 2 and 11 mark the service gone for later calls; the other codes are returned without
    // logging.
    switch (r) {
    case 0:
        terminated_string_copy(display_info->name, info.name, sizeof display_info->name);
        display_info->width_px = info.first_number;
        display_info->height_px = info.second_number;
        return QIVRA_ERROR_NO_ERROR;
    case 2: case 11: return service_gone(m, __func__);
    case 1: case 3: case 4: case 6: case 7: return QIVRA_ERROR_CONNECTION_FAILED;
    case 5: return QIVRA_ERROR_NOT_SUPPORTED;
    case 8: return QIVRA_ERROR_ALREADY_SUBSCRIBED;
    case 9: return QIVRA_ERROR_NOT_SUBSCRIBED;
    case 10: return QIVRA_ERROR_OPERATION_FAILED;
    default: return QIVRA_ERROR_INTERNAL;
    }
}

qivra_error_t platmod_zvp_send_statistics(platmod_t *m, const char *first, const char *second) {
    const char *fn = __func__;
    if (!m) return QIVRA_ERROR_INVALID_PARAMETER;
    // Each text must be shorter than 256 bytes: a 255-character string passes, a 256-character one
    // is refused and logged.
    if (!first || !second || std::strlen(first) >= 256 || std::strlen(second) >= 256)
        return PLATMOD_QIVRA_FAIL(m, QIVRA_ERROR_INVALID_PARAMETER, fn);
    if (!service_up(m)) return service_unreachable(m, fn);
    const int r = services_send_statistics(&m->service, first, second);
    // As with display info, 2 and 11 mark the service gone; any other code is mapped and logged
    // through checked().
    if (r == 2 || r == 11) return service_gone(m, fn);
    return checked(m,
                   r == 0   ? QIVRA_ERROR_NO_ERROR
                   : r == 1 ? QIVRA_ERROR_NOT_AVAILABLE
                   : r == 5 ? QIVRA_ERROR_NOT_SUPPORTED
                            : QIVRA_ERROR_INTERNAL,
                   fn);
}

} // extern "C"

// The service protocol's log lines into the API context's log: its chatty levels become debug.
extern "C" void internal_lmsp_log(logging_level level, void *user, const char *tag, const char *text,
                                  logging_tag_list /*tags*/, const logging_metadata *attributes) {
    // Depends on the level enum's order: every level up to debug becomes debug, trace stays trace,
    // and any other level becomes an error.
    const qivra_log_level_t mapped = level <= LOGGING_LEVEL_DEBUG   ? QIVRA_LOG_LEVEL_DEBUG
                                     : level == LOGGING_LEVEL_TRACE ? QIVRA_LOG_LEVEL_TRACE
                                                                    : QIVRA_LOG_LEVEL_ERROR;
    // What a service's bytes make the protocol say, once a second per site.
    internal_api_log_site(static_cast<const qivra_api_t *>(user), mapped, internal_log_site_of(tag, attributes), text);
}
