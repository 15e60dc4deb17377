// Subscribe and unsubscribe over the platform module's call table, and the names of what is
// subscribed.
#include "ipc/device_handlers.h"

#include <cstdio>

#include "ipc/device.h"
#include "ipc/device_dispatch.h"
#include "ipc/device_forwarding.h"

namespace {

using start_fn = platmod_error_t (*)(platmod_t *, platmod_device_handle_t, device_t *);
using stop_fn = platmod_error_t (*)(platmod_t *, platmod_device_handle_t);

// One row of the routing table: the subscription kind and PRP id it answers for, and the module's
// start and stop calls for it, reduced to plain function pointers so every row has the same shape.
struct route_t {
    subscription_type_t type;
    uint32_t id;
    start_fn start;
    stop_fn stop;
};

// Wraps the module's subscribe and unsubscribe functions in captureless lambdas, which convert to
// start_fn and stop_fn; the row's callback is fixed inside the start lambda, and the device is
// passed as the subscribe function's last argument.
#define QIVRA_ROUTE(type, id, subscribe_fn, unsubscribe_fn, callback)                                         \
    route_t {                                                                                                   \
        type, id,                                                                                               \
            [](platmod_t *m, platmod_device_handle_t h, device_t *d) { return subscribe_fn(m, h, callback, d); }, \
            [](platmod_t *m, platmod_device_handle_t h) { return unsubscribe_fn(m, h); }                        \
    }
// Adapter for the IPC_STREAM_ROUTES rows: only the PRP stream name and the operations stem are
// used, `module`, `callback` and the rest are dropped, and the trailing comma is added here
// because those rows are expanded back to back.
#define QIVRA_STREAM(prp, operations, module, callback, ...)                                                    \
    QIVRA_ROUTE(SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_##prp, platmod_stream_##operations##_subscribe,       \
                platmod_stream_##operations##_unsubscribe, callback),
// Property functions are named in full because their names follow no single pattern: user presence
// uses the stream's user_presence pair, and face-id state uses face_id_status.
#define QIVRA_PROPERTY(id, subscribe_fn, unsubscribe_fn, callback) \
    QIVRA_ROUTE(SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION, id, subscribe_fn, unsubscribe_fn, callback)
// Subscribe and unsubscribe names are built from the compound stream's stem, e.g. `wearable` gives
// platmod_compound_stream_wearable_subscribe.
#define QIVRA_COMPOUND(id, name, callback)                                                                      \
    QIVRA_ROUTE(SUBSCRIPTION_TYPE_COMPOUND_STREAM, id, platmod_compound_stream_##name##_subscribe,             \
                platmod_compound_stream_##name##_unsubscribe, callback)

// Every (type, id) the platform module can serve: the streams from their rows in
// device_forwarding.h; custom streams carry their id and are apart.
const route_t routes[] = {
    IPC_STREAM_ROUTES(QIVRA_STREAM)
    QIVRA_PROPERTY(PRP_PROPERTY_ENUM_DISPLAY_AREA, platmod_property_display_area_subscribe,
                   platmod_property_display_area_unsubscribe, display_area_changed_callback),
    QIVRA_PROPERTY(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, platmod_property_power_save_active_subscribe,
                   platmod_property_power_save_active_unsubscribe, power_save_active_callback),
    QIVRA_PROPERTY(PRP_PROPERTY_ENUM_DEVICE_PAUSED, platmod_property_device_paused_subscribe,
                   platmod_property_device_paused_unsubscribe, device_paused_changed_callback),
    QIVRA_PROPERTY(PRP_PROPERTY_ENUM_EXCLUSIVE_MODE, platmod_property_exclusive_mode_subscribe,
                   platmod_property_exclusive_mode_unsubscribe, exclusive_mode_callback),
    QIVRA_PROPERTY(PRP_PROPERTY_ENUM_CALIBRATION_ID, platmod_property_calibration_id_subscribe,
                   platmod_property_calibration_id_unsubscribe, calibration_id_callback),
    QIVRA_PROPERTY(PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, platmod_property_calibration_active_subscribe,
                   platmod_property_calibration_active_unsubscribe, calibration_active_callback),
    QIVRA_PROPERTY(PRP_PROPERTY_ENUM_USER_PRESENCE, platmod_stream_user_presence_subscribe,
                   platmod_stream_user_presence_unsubscribe, user_presence_callback),
    QIVRA_PROPERTY(PRP_PROPERTY_ENUM_FACE_ID_STATE, platmod_property_face_id_status_subscribe,
                   platmod_property_face_id_status_unsubscribe, face_id_state_callback),
    QIVRA_PROPERTY(PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, platmod_property_face_id_parameters_subscribe,
                   platmod_property_face_id_parameters_unsubscribe, face_id_parameters_callback),
    QIVRA_PROPERTY(PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE, platmod_property_track_box_subscribe,
                   platmod_property_track_box_unsubscribe, track_box_combined_gaze_callback),
    QIVRA_PROPERTY(PRP_PROPERTY_ENUM_ENABLED_EYE, platmod_property_enabled_eye_subscribe,
                   platmod_property_enabled_eye_unsubscribe, enabled_eye_callback),
    QIVRA_COMPOUND(PRP_COMPOUND_STREAM_ENUM_WEARABLE, wearable, wearable_callback),
    QIVRA_COMPOUND(PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ, user_position_guide, user_position_guide_callback),
#if !QIVRA_IS_CLIENT_BUILD
    QIVRA_COMPOUND(PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER, wearable_consumer, wearable_consumer_callback),
    QIVRA_COMPOUND(PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED, wearable_advanced, wearable_advanced_callback),
#endif
};

#undef QIVRA_COMPOUND
#undef QIVRA_PROPERTY
#undef QIVRA_STREAM
#undef QIVRA_ROUTE

// Linear search in table order. It returns nullptr for any pair no row serves, for example the
// consumer and advanced wearable compound streams in a client build, so a subscribe to those is
// answered as not supported.
const route_t *route_of(subscription_type_t type, uint32_t id) {
    for (const route_t &r : routes)
        if (r.type == type && r.id == id) return &r;
    return nullptr;
}

// What the platform module said, or, when there is nothing to call, the answer to give instead.
struct module_call_t {
    // False when no module function ran; `result` is then only logged, and `refusal` is the answer
    // given to the client.
    bool called;
    platmod_error_t result;
    // Left zeroed by `{}` whenever `called` is true, and not read in that case.
    prp_error_enum_t refusal;
};

// The order of checks matters. A custom-stream subscription goes straight to the module with its
// own id. A plain stream carrying the CUSTOM id is refused as internal before the table is
// searched. Anything else needs a table row.
module_call_t start_in_module(device_t *device, subscription_type_t type, uint32_t id) {
    platmod_t *module = zozo_platmod(device->server);
    const platmod_device_handle_t handle = device_platmod_handle(device);
    if (type == SUBSCRIPTION_TYPE_CUSTOM_STREAM)
        return {true, platmod_stream_custom_subscribe(module, handle, id, custom_callback, device), {}};
    // Custom streams start with their own command, never as a plain stream.
    if (type == SUBSCRIPTION_TYPE_STREAM && id == PRP_STREAM_ENUM_CUSTOM)
        return {false, PLATMOD_ERROR_INTERNAL, PRP_ERROR_ENUM_INTERNAL};
    const route_t *route = route_of(type, id);
    if (route == nullptr) return {false, PLATMOD_ERROR_NOT_SUPPORTED, PRP_ERROR_ENUM_NOT_SUPPORTED};
    return {true, route->start(module, handle, device), {}};
}

// Whether `id` lies inside its enumeration: streams after CUSTOM and below the count, properties
// from 1 below the count. Compound and custom types always give false. It is used only to decide
// whether a missing route is worth logging.
bool known_without_call(subscription_type_t type, uint32_t id) {
    if (type == SUBSCRIPTION_TYPE_STREAM) return id > PRP_STREAM_ENUM_CUSTOM && id < PRP_STREAMCOUNT;
    if (type == SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION) return id > 0 && id < PRP_PROPERTYCOUNT;
    return false;
}

// Mirrors start_in_module, but only stop_in_module logs a known id that has no route.
module_call_t stop_in_module(device_t *device, subscription_type_t type, uint32_t id) {
    platmod_t *module = zozo_platmod(device->server);
    const platmod_device_handle_t handle = device_platmod_handle(device);
    if (type == SUBSCRIPTION_TYPE_CUSTOM_STREAM)
        return {true, platmod_stream_custom_unsubscribe(module, handle, id), {}};
    if (type == SUBSCRIPTION_TYPE_STREAM && id == PRP_STREAM_ENUM_CUSTOM)
        return {false, PLATMOD_ERROR_INTERNAL, PRP_ERROR_ENUM_INTERNAL};
    const route_t *route = route_of(type, id);
    if (route == nullptr) {
        if (known_without_call(type, id)) {
            DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_INFO, "unsubscribe",
                          "Device failed to unsubscribe to %s, no matching platmod function",
                          string_from_subscription(type, id));
        }
        return {false, PLATMOD_ERROR_NOT_SUPPORTED, PRP_ERROR_ENUM_NOT_SUPPORTED};
    }
    // The cache entry is removed after any stop call, whatever the module returned.
    const platmod_error_t result = route->stop(module, handle);
    // A stopped notification's last value is stale: the next first subscriber gets a fresh one.
    if (type == SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION)
        property_cache_remove(&device->property_cache, prp_property_enum_t(id));
    return {true, result, {}};
}

// Table entries `handle` holds, and whether another client holds (type, id); under the mutex.
int32_t held_by(device_t *device, handle_t handle, subscription_type_t type, uint32_t id, bool *same, bool *others) {
    // A single pass does two jobs. It counts every entry of `handle`, of any type or id, for the
    // per-client limit. It also flags who holds this exact pair. The flags are only ever set to
    // true, so callers must start them at false.
    int32_t count = 0;
    for (int32_t i = 0; i < device->subscription_count; ++i) {
        const subscription_t &entry = device->subscriptions[i];
        const bool mine = handle_equal(entry.handle, handle);
        if (mine) ++count;
        if (entry.type != type || entry.id != id) continue;
        if (mine) *same = true;
        else *others = true;
    }
    return count;
}

// Formats into the caller's 64-byte buffer, truncating anything longer, and returns it so callers
// can return the result directly.
const char *undefined(char (&buffer)[64], const char *format, uint32_t value) {
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

} // namespace

// The table entry is added under the mutex before the module is called. A concurrent subscriber to
// the same pair then sees `others` and skips the module. If the module call fails, the entry is
// removed again.
prp_error_enum_t subscribe(device_t *device, handle_t handle, subscription_type_t type, subscription_id_t id) {
    // A subscriber gone already would keep the entry made now: its release may have run.
    if (!device_subscriber_present(device, handle)) return PRP_ERROR_ENUM_CONNECTION_FAILED;
    bool others = false;
    {
        sif_mutex_guard lock(device->subscription_mutex);
        bool same = false;
        // `held` counts this client's entries before the new one, so a client already holding
        // device_subscriptions_per_client entries is refused the next.
        const int32_t held = held_by(device, handle, type, id, &same, &others);
        if (same) return PRP_ERROR_ENUM_ALREADY_SUBSCRIBED;
        // One client may not fill the table for everyone else.
        if (device->subscription_count >= device_subscription_capacity || held >= device_subscriptions_per_client) {
            DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_ERROR, "subscribe",
                          "Failed to subscribe to stream/property, too many subscribers");
            return PRP_ERROR_ENUM_INTERNAL;
        }
        // Added while still under the mutex, so the limit check and the insert form one step.
        device->subscriptions[device->subscription_count++] = {handle, type, id};
    }
    zozo_statistics_logger_t *statistics = zozo_statistics(device->server);
    // Another client already started this pair in the module, so only the statistics record the
    // new holder.
    if (others) {
        statistics_log_subscription(statistics, handle, type, id, true);
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    const module_call_t call = start_in_module(device, type, id);
    if (call.called && call.result == PLATMOD_ERROR_NO_ERROR) {
        DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_INFO, "subscribe", "Device subscribed to %s",
                      string_from_subscription(type, id));
        statistics_log_subscription(statistics, handle, type, id, true);
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    // In the library the application's own call fails with the refusal in its line: the server's
    // account of it is for debugging.
    DEVICE_LOG_AS(device, QIVRA_IS_CLIENT_BUILD ? ZOZO_LOG_LEVEL_DEBUG : ZOZO_LOG_LEVEL_WARNING, "subscribe",
                  "Failed to subscribe to %s with error %s", string_from_subscription(type, id),
                  platmod_error_name(call.result));
    // The module already serves this pair, so the entry is kept and success is returned.
    if (call.called && call.result == PLATMOD_ERROR_ALREADY_SUBSCRIBED) return PRP_ERROR_ENUM_NO_ERROR;
    // Null flags: only the entry added above is dropped.
    device_subscription_remove(device, handle, type, id, nullptr, nullptr);
    // A module error is translated; with no call made, the prepared refusal (internal or not
    // supported) is returned.
    return call.called ? prp_error_from_platmod(call.result) : call.refusal;
}

// The entry is removed first. `others` then tells whether another client still holds the pair, so
// the module is stopped only for the last holder. When there was no entry, the module is not
// called at all.
prp_error_enum_t unsubscribe(device_t *device, handle_t handle, subscription_type_t type, subscription_id_t id) {
    bool removed = false;
    bool others = false;
    device_subscription_remove(device, handle, type, id, &removed, &others);
    if (!removed) return PRP_ERROR_ENUM_NOT_SUBSCRIBED;
    zozo_statistics_logger_t *statistics = zozo_statistics(device->server);
    if (others) {
        statistics_log_subscription(statistics, handle, type, id, false);
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    const module_call_t call = stop_in_module(device, type, id);
    // The entry stays removed even though the module was not called.
    if (!call.called) return call.refusal;
    // A module that was not subscribed counts as stopped, but no statistics are logged.
    if (call.result == PLATMOD_ERROR_NOT_SUBSCRIBED) return PRP_ERROR_ENUM_NO_ERROR;
    if (call.result != PLATMOD_ERROR_NO_ERROR) return prp_error_from_platmod(call.result);
    DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_INFO, "unsubscribe", "Device unsubscribed to %s",
                  string_from_subscription(type, id));
    statistics_log_subscription(statistics, handle, type, id, false);
    return PRP_ERROR_ENUM_NO_ERROR;
}

// Stops the pair in the module without touching the subscription table; true only when the module
// reports success.
bool device_dispatch_release_subscription(device_t *device, subscription_type_t type, uint32_t id) {
    const module_call_t call = stop_in_module(device, type, id);
    return call.called && call.result == PLATMOD_ERROR_NO_ERROR;
}

const char *device_dispatch_subscription_name(subscription_type_t type, uint32_t id) {
    return string_from_subscription(type, id);
}

// ---- names ----

const char *string_from_prp_stream_enum(prp_stream_enum_t stream) {
    // Each naming function keeps its own buffer per thread. A returned string stays valid until
    // the same function formats again on the same thread.
    static thread_local char buffer[64];
    // The count itself has a name; values below it use the enumeration's names.
    if (stream == PRP_STREAMCOUNT) return "PRP_STREAMCOUNT";
    // Casting to uint32_t turns a negative value into a large one, so it falls through to the
    // undefined text.
    if (uint32_t(stream) < PRP_STREAMCOUNT) return prp_stream_enum_name(stream);
    return undefined(buffer, "Undefined prp stream (0x%x).", stream);
}

const char *string_from_prp_property_enum(prp_property_enum_t property) {
    static thread_local char buffer[64];
    if (property == PRP_PROPERTYCOUNT) return "PRP_PROPERTYCOUNT";
    if (uint32_t(property) < PRP_PROPERTYCOUNT) return prp_property_enum_name(property);
    return undefined(buffer, "Undefined prp property (0x%x).", property);
}

const char *string_from_prp_compound_stream_enum(prp_compound_stream_enum_t compound_stream) {
    static thread_local char buffer[64];
    if (compound_stream == PRP_COMPOUNDSTREAMCOUNT) return "PRP_COMPOUNDSTREAMCOUNT";
    if (uint32_t(compound_stream) < PRP_COMPOUNDSTREAMCOUNT) return prp_compound_stream_enum_name(compound_stream);
    return undefined(buffer, "Undefined prp stream (0x%x).", compound_stream);
}

const char *string_from_subscription(subscription_type_t type, subscription_id_t id) {
    static thread_local char buffer[64];
    // A type outside the four cases falls through to the undefined text, which shows the type
    // rather than the id.
    switch (type) {
    case SUBSCRIPTION_TYPE_STREAM: return string_from_prp_stream_enum(prp_stream_enum_t(id));
    case SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION: return string_from_prp_property_enum(prp_property_enum_t(id));
    case SUBSCRIPTION_TYPE_COMPOUND_STREAM:
        return string_from_prp_compound_stream_enum(prp_compound_stream_enum_t(id));
    case SUBSCRIPTION_TYPE_CUSTOM_STREAM:
        // A custom stream's id is the tracker's own number, not one of the stream enumeration's.
        std::snprintf(buffer, sizeof buffer, "custom stream (id : %u)", id);
        return buffer;
    }
    return undefined(buffer, "Undefined subscription (0x%x).", type);
}
