// Device properties: reads, writes, enumerations and the one subscriber per property and device.
// The status properties are one table; the others share the connected check, the list checks and
// the general handler. The order of the checks decides which error a caller sees when several
// conditions fail at once, so each operation keeps it exactly.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "runtime/platmod/platmod_internal.h"
#include "runtime/platmod/setman.h"

namespace platmod {

namespace {

// Log unit names, one per property group; each goes into a where record so every log line names
// the property it came from.
constexpr const char *k_unit_calibration_active = "property_calibration_active";
constexpr const char *k_unit_calibration_id = "property_calibration_id";
constexpr const char *k_unit_device_name = "property_device_name";
constexpr const char *k_unit_device_paused = "property_device_paused";
constexpr const char *k_unit_display_area = "property_display_area";
constexpr const char *k_unit_lens = "property_lens_configuration";
constexpr const char *k_unit_frequency = "property_output_frequency";
constexpr const char *k_unit_power_save = "property_power_save";
constexpr const char *k_unit_remote_wake = "property_remote_wake";
constexpr const char *k_unit_track_box = "property_track_box";
constexpr const char *k_unit_general = "property_general";
constexpr const char *k_unit_enabled_eye = "property_enabled_eye";
constexpr const char *k_unit_wake_display = "property_wake_display_on_presence";

using where = log_site;
#define WHERE_LOG SITE_LOG

// Only the first min(count, PLATMOD_MAX_LIST_IDS) ids are searched, so a larger count cannot read
// past the array, and a count of 0 lists nothing.
bool listed(const platmod_id_list_t &list, uint32_t id) {
    return std::find(list.ids, list.ids + std::min<uint32_t>(list.count, PLATMOD_MAX_LIST_IDS), id) !=
           list.ids + std::min<uint32_t>(list.count, PLATMOD_MAX_LIST_IDS);
}
// The three lists come from the device's offer. Each operation consults one of them before
// touching the tracker and answers NOT_SUPPORTED when the id is absent.
bool readable(const platmod_device_t *d, uint32_t id) { return listed(d->offer.readable_properties, id); }
bool writable(const platmod_device_t *d, uint32_t id) { return listed(d->offer.writable_properties, id); }
bool subscribable(const platmod_device_t *d, uint32_t id) { return listed(d->offer.subscribable_properties, id); }

// Two texts for the same failure; each operation passes the one it logs.
constexpr const char *k_has_not_connected = "Device has not connected";
constexpr const char *k_is_not_connected = "Device is not connected";

// The connected check, made with the connection mutex held by `hold`. The operations hold that
// mutex in a releasable guard: some let it go before the callback mutex is taken, or before a
// tracker call made without it.
platmod_error_t connected(const where &w, platmod_device_t *d, const sif_mutex_releasable_guard &,
                          const char *text = k_has_not_connected) {
    // The guard is taken only as proof that the caller holds the connection mutex, under which
    // d->connected is read. A device that is not connected gives CONNECTION_FAILED and an ERROR
    // line.
    if (d->connected) return PLATMOD_ERROR_NO_ERROR;
    WHERE_LOG(w, ERROR, "%s", text);
    return PLATMOD_ERROR_CONNECTION_FAILED;
}

// The connected check alone: the connection mutex is released right after it.
platmod_error_t connected(const where &w, platmod_device_t *d, const char *text = k_has_not_connected) {
    sif_mutex_releasable_guard hold(d->connection_mutex);
    return connected(w, d, hold, text);
}

// ---- Subscriber slots ------------------------------------------------------------------------

// Takes the slot and makes the initial call, under the callback mutex (the connection mutex is
// no longer held).
template <class Callback, class Value>
platmod_error_t take_slot(const where &w, platmod_device_t *d, subscriber<Callback> &slot, Callback callback,
                          void *user, Value value, const char *already, const char *initial) {
    // The initial call is made with the callback mutex still held. A delivery that takes this
    // mutex, as the image-collection path does, therefore cannot reach the new subscriber ahead of
    // its initial value.
    sif_mutex_guard g(d->callback_mutex);
    // A second subscription leaves the first subscriber in place and returns ALREADY_SUBSCRIBED;
    // no initial call is made.
    if (slot.callback) {
        if (already) WHERE_LOG(w, INFO, "%s", already);
        return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
    }
    // The slot is filled before the initial call, so a subscriber that looks at its registration
    // during that call finds it already made.
    slot = {callback, user};
    if (initial) WHERE_LOG(w, INFO, "%s", initial);
    // The value is passed as given; for the display area and track box it is a pointer to the
    // caller's local copy.
    callback(value, user);
    return PLATMOD_ERROR_NO_ERROR;
}

template <class Callback>
platmod_error_t release_slot(const where &w, platmod_device_t *d, subscriber<Callback> &slot,
                             const char *not_subscribed) {
    // Clearing under the callback mutex means a delivery already holding it finishes with the old
    // callback first. After return, no delivery that checks the slot under this mutex will call
    // it.
    sif_mutex_guard g(d->callback_mutex);
    if (!slot.callback) {
        if (not_subscribed) WHERE_LOG(w, INFO, "%s", not_subscribed);
        return PLATMOD_ERROR_NOT_SUBSCRIBED;
    }
    // Both callback and user are reset; an empty slot is recognised by its null callback.
    slot = {};
    return PLATMOD_ERROR_NO_ERROR;
}

// ---- Status properties ------------------------------------------------------------------------

// One property read from a pair of the tracker's status record.
struct status_property {
    platmod_property_t id;
    const char *unit;
    const char *reader; // the internal read's name, which its log lines carry
    // Member pointer choosing which pair of the status record this property reads.
    tracker_status_value_t tracker_device_status_t::*pair;
    bool boolean;                 // value 1 gives 1, any other 0; else the value itself
    bool quiet;                   // nothing logged on any path
    const char *invalid;          // the pair's valid word is 0
    // get
    const char *null_output;      // null: not logged
    const char *not_readable;     // null: not logged
    const char *connected_text;
    bool read_under_connection;   // the connection mutex held across the status read
    // subscribe, unsubscribe
    bool subscribe_list;          // the subscribable list is consulted
    const char *not_subscribable; // null: not logged
    const char *already;          // the slot is taken
    const char *not_subscribed;   // the slot is empty
    const char *initial;          // logged before the initial call; null: not logged
    // Member pointer to the device's subscriber slot for this property.
    subscriber<platmod_value_callback_t> platmod_device_t::*slot;
};

// Calibration active is a boolean, read under the connection mutex, with the subscribable list
// consulted.
constexpr status_property k_calibration_active{
    PLATMOD_PROPERTY_CALIBRATION_ACTIVE, k_unit_calibration_active, "get_calibration_active_state",
    &tracker_device_status_t::calibration_active, true, false,
    "Calibration active not supported according to tracker lib", nullptr,
    "Get property for calibration active is not supported", k_has_not_connected, true, true,
    "Notification of calibration active is not supported", "Client is already subscribing to calibration active!",
    "Client is not subscribing to calibration active changes", nullptr, &platmod_device_t::on_calibration_active};
// Calibration id passes the tracker's value through unchanged and skips the subscribable list.
constexpr status_property k_calibration_id{
    PLATMOD_PROPERTY_CALIBRATION_ID, k_unit_calibration_id, "device_get_calibration_id",
    &tracker_device_status_t::calibration_id, false, false,
    "calibration_id function not supported according to tracker lib", nullptr,
    "Get property for calibration id is not supported", k_has_not_connected, true, false, nullptr,
    "Client is already subscribing for calibration id changes!", "Client is not subscribing for calibration id changes",
    "Sending initial callback for calibration id", &platmod_device_t::on_calibration_id};
constexpr status_property k_device_paused{
    PLATMOD_PROPERTY_DEVICE_PAUSED, k_unit_device_paused, "device_get_paused_state",
    &tracker_device_status_t::device_paused, true, false, "Pause function not supported according to tracker lib",
    nullptr, "Get property for device paused is not supported", k_has_not_connected, true, false, nullptr,
    "Client is already subscribing for device paused changes!", "Client is not subscribing for device paused changes",
    "Sending initial callback for device paused", &platmod_device_t::on_device_paused};
// Power save alone logs a null output, releases the connection mutex before the status read and
// uses the "is not connected" text.
constexpr status_property k_power_save{
    PLATMOD_PROPERTY_POWER_SAVE_ACTIVE, k_unit_power_save, "get_power_save_active_state",
    &tracker_device_status_t::power_save_active, true, false,
    "Power save active not supported according to tracker lib", "active is null", nullptr, k_is_not_connected, false,
    true, "Notification of power save active is not supported", "Client is already subscribing to power save active!",
    "Client is not subscribing to power save active changes", nullptr, &platmod_device_t::on_power_save_active};
// Exclusive mode logs nothing on any path; its quiet flag is passed to device_access as well.
constexpr status_property k_exclusive_mode{
    PLATMOD_PROPERTY_EXCLUSIVE_MODE, "property_exclusive_mode", "get_exclusive_mode_state",
    &tracker_device_status_t::exclusive_mode, true, true, nullptr, nullptr, nullptr, k_has_not_connected, true, true,
    nullptr, nullptr, nullptr, nullptr, &platmod_device_t::on_exclusive_mode};

// Reads one pair fresh from the tracker into a zeroed record.
platmod_error_t read_status(platmod_device_t *d, const status_property &p, uint32_t *value) {
    // Every call fetches the whole status record. A failed fetch is NOT_AVAILABLE whatever the
    // tracker's error, and a pair whose valid word is 0 is NOT_SUPPORTED.
    const where w{d->module, p.unit, p.reader, p.quiet};
    tracker_device_status_t status{};
    if (tracker_get_status(d->tracker, &status) != TRACKER_ERROR_NO_ERROR) {
        WHERE_LOG(w, WARNING, "Could not get device status for device %s", d->url);
        return PLATMOD_ERROR_NOT_AVAILABLE;
    }
    // For a boolean property, a pair value of 1 gives 1 and a value of 2 gives 0; for the
    // calibration id, 7 stays 7.
    const tracker_status_value_t &pair = status.*p.pair;
    if (!pair.valid) {
        if (p.invalid) WHERE_LOG(w, ERROR, "%s", p.invalid);
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
    *value = p.boolean ? uint32_t(pair.value == 1) : pair.value;
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t status_get(platmod_t *module, platmod_device_handle_t handle, const status_property &p,
                           const char *function, uint32_t *out) {
    // Checks run in this order: device access, null output, readable list, connected, status read.
    // The output is written only when the read succeeds, so on any error it keeps its value.
    device_access access(module, handle, function, p.quiet);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, p.unit, function, p.quiet};
    if (!out) {
        if (p.null_output) WHERE_LOG(w, ERROR, "%s", p.null_output);
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (!readable(d, p.id)) {
        if (p.not_readable) WHERE_LOG(w, ERROR, "%s", p.not_readable);
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
    sif_mutex_releasable_guard hold(d->connection_mutex);
    if (platmod_error_t e = connected(w, d, hold, p.connected_text); e != PLATMOD_ERROR_NO_ERROR) return e;
    // Only power save drops the connection mutex here; the others read the status while still
    // holding it.
    if (!p.read_under_connection) hold.release();
    uint32_t value = 0;
    const platmod_error_t e = read_status(d, p, &value);
    if (e == PLATMOD_ERROR_NO_ERROR) *out = value;
    return e;
}

platmod_error_t status_subscribe(platmod_t *module, platmod_device_handle_t handle, const status_property &p,
                                 const char *function, platmod_value_callback_t callback, void *user) {
    device_access access(module, handle, function, p.quiet);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, p.unit, function, p.quiet};
    // A null callback is refused with no log, before any list or connection check.
    if (!callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (p.subscribe_list && !subscribable(d, p.id)) {
        if (p.not_subscribable) WHERE_LOG(w, ERROR, "%s", p.not_subscribable);
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
    // The value is read before the slot is checked. A caller already subscribed therefore still
    // costs a status read and can get NOT_AVAILABLE or NOT_SUPPORTED instead of
    // ALREADY_SUBSCRIBED.
    uint32_t value = 0;
    {
        // The connection mutex is released at the end of this block, before take_slot takes the
        // callback mutex, so the two are not held together here.
        sif_mutex_releasable_guard hold(d->connection_mutex);
        if (platmod_error_t e = connected(w, d, hold); e != PLATMOD_ERROR_NO_ERROR) return e;
        if (platmod_error_t e = read_status(d, p, &value); e != PLATMOD_ERROR_NO_ERROR) return e;
    }
    return take_slot(w, d, d->*p.slot, callback, user, value, p.already, p.initial);
}

platmod_error_t status_unsubscribe(platmod_t *module, platmod_device_handle_t handle, const status_property &p,
                                   const char *function) {
    // Same order as subscribe up to the list check, with no status read: unsubscribing needs only
    // a connection.
    device_access access(module, handle, function, p.quiet);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, p.unit, function, p.quiet};
    if (p.subscribe_list && !subscribable(d, p.id)) {
        if (p.not_subscribable) WHERE_LOG(w, ERROR, "%s", p.not_subscribable);
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
    // A disconnected device answers CONNECTION_FAILED and keeps its subscriber.
    if (platmod_error_t e = connected(w, d); e != PLATMOD_ERROR_NO_ERROR) return e;
    return release_slot(w, d, d->*p.slot, p.not_subscribed);
}

// ---- Switches: on and off written to the tracker ------------------------------------------------

struct switch_property {
    platmod_property_t id;
    const char *unit;
    // Both are called with the device's tracker: on switches the property on, off switches it off.
    tracker_error_t (*on)(tracker_t *);
    tracker_error_t (*off)(tracker_t *);
    bool any_nonzero_is_on;   // else only 1 switches on
    const char *not_writable; // null: not logged
    const char *on_failed;    // plain texts; null: `failed` with the error number and the URL
    const char *off_failed;
    const char *failed;
};

// Device paused: any nonzero value pauses, e.g. 2 pauses and 0 resumes; a failure logs one of the
// two fixed texts.
constexpr switch_property k_pause_switch{PLATMOD_PROPERTY_DEVICE_PAUSED,
                                         k_unit_device_paused,
                                         tracker_pause_device,
                                         tracker_resume_device,
                                         true,
                                         "Set property for device paused is not supported",
                                         "tracker_pause_device() failed",
                                         "tracker_resume_device() failed",
                                         nullptr};
// Power save and remote wake switch on only for 1, so 2 or -1 switch them off; a failure logs the
// error number and the device URL.
constexpr switch_property k_power_save_switch{PLATMOD_PROPERTY_POWER_SAVE_ACTIVE,
                                              k_unit_power_save,
                                              tracker_power_save_activate,
                                              tracker_power_save_deactivate,
                                              false,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              "Error %d from tracker when setting power save activation in device %s"};
constexpr switch_property k_remote_wake_switch{PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE,
                                               k_unit_remote_wake,
                                               tracker_remote_wake_activate,
                                               tracker_remote_wake_deactivate,
                                               false,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               "Error %d from tracker when setting remote wake activation in device %s"};

platmod_error_t switch_set(platmod_t *module, platmod_device_handle_t handle, const switch_property &p,
                           const char *function, int value) {
    // Order: device access, writable list, connected, tracker call. The connection mutex is
    // released after the check, so the tracker call runs without it.
    device_access access(module, handle, function);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, p.unit, function};
    if (!writable(d, p.id)) {
        if (p.not_writable) WHERE_LOG(w, ERROR, "%s", p.not_writable);
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
    if (platmod_error_t e = connected(w, d); e != PLATMOD_ERROR_NO_ERROR) return e;
    // With a value of 2, the pause switch turns on, while power save and remote wake turn off.
    const bool on = p.any_nonzero_is_on ? value != 0 : value == 1;
    const tracker_error_t e = (on ? p.on : p.off)(d->tracker);
    if (e == TRACKER_ERROR_NO_ERROR) return PLATMOD_ERROR_NO_ERROR;
    // The log level comes from tracker_failure_level, so different tracker errors can log at
    // different levels.
    if (p.failed)
        SITE_LOG_AT(w, tracker_failure_level(e), p.failed, int(e), d->url);
    else
        SITE_LOG_AT(w, tracker_failure_level(e), "%s", on ? p.on_failed : p.off_failed);
    // The tracker's error is translated into the module's code for the caller.
    return map_tracker_error(e);
}

// ---- The general handler: enabled eye and hardware configuration --------------------------------

using accessor_fn = tracker_error_t (*)(platmod_device_t *d, tracker_t *tracker, void *value);

enum class access_form { read, write };

platmod_error_t general_property_handler(platmod_device_t *d, const char *name, platmod_property_t id, void *value,
                                         accessor_fn accessor, access_form form) {
    // The action text names the property and the form; snprintf cuts it to 127 characters and a
    // NUL.
    char text[128];
    std::snprintf(text, sizeof text, form == access_form::read ? "getting %s property" : "setting %s property", name);
    // A null device or value is refused with no log, as a null device leaves no module to log
    // through.
    if (!d || !value) return PLATMOD_ERROR_INVALID_PARAMETER;
    const where w{d->module, k_unit_general, __func__};
    // A read consults the readable list, a write the writable list.
    if (!(form == access_form::read ? readable(d, id) : writable(d, id))) {
        WHERE_LOG(w, ERROR, "%s is not supported", text);
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
    // The connection mutex is released after the check, so the accessor calls the tracker without
    // holding it.
    if (platmod_error_t e = connected(w, d); e != PLATMOD_ERROR_NO_ERROR) return e;
    // The accessor's tracker error is mapped with the device passed along, unlike the plain
    // map_tracker_error used elsewhere.
    return map_tracker_error_with_loss(d, accessor(d, d->tracker, value));
}

platmod_error_t general_property_unsubscribe(platmod_device_t *d, const char *name, platmod_property_t id,
                                             subscriber<platmod_value_callback_t> &slot) {
    // Order: null device, subscribable list, connected, slot release.
    if (!d) return PLATMOD_ERROR_INVALID_PARAMETER;
    const where w{d->module, k_unit_general, __func__};
    if (!subscribable(d, id)) {
        WHERE_LOG(w, ERROR, "Unsubscription of the property %s is not supported", name);
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
    if (platmod_error_t e = connected(w, d); e != PLATMOD_ERROR_NO_ERROR) return e;
    char text[128];
    // The text is built with the property's name and logged at INFO when the slot is already
    // empty.
    std::snprintf(text, sizeof text, "Client is not subscribing for %s changes", name);
    return release_slot(w, d, slot, text);
}

// A tracker value outside 1 to 3 writes nothing: the caller's value stays as it was.
tracker_error_t get_enabled_eye_from_tracker(platmod_device_t *, tracker_t *tracker, void *value) {
    tracker_enabled_eye_t eye = 0;
    const tracker_error_t e = tracker_get_enabled_eye(tracker, &eye);
    // A tracker value of 3 becomes 2, and 1 becomes 0. A value of 0 or 4 leaves the caller's value
    // as it was, while the tracker's error code is still returned, which may be no error.
    if (e == TRACKER_ERROR_NO_ERROR && eye >= TRACKER_ENABLED_EYE_LEFT && eye <= TRACKER_ENABLED_EYE_BOTH)
        *static_cast<platmod_enabled_eye_t *>(value) = eye - 1;
    return e;
}

tracker_error_t set_platmod_enabled_eye_on_tracker(platmod_device_t *d, tracker_t *tracker, void *value) {
    const platmod_enabled_eye_t eye = *static_cast<const platmod_enabled_eye_t *>(value);
    tracker_enabled_eye_t sent = TRACKER_ENABLED_EYE_BOTH;
    // Values up to PLATMOD_ENABLED_EYE_BOTH are sent one higher, e.g. 0 as 1. Anything above is
    // logged and sent as both eyes, so the write still happens.
    if (eye <= PLATMOD_ENABLED_EYE_BOTH)
        sent = eye + 1;
    else
        WHERE_LOG((where{d->module, k_unit_enabled_eye, __func__}), WARNING, "Unknown value for enabled eye %d", int(eye));
    return tracker_set_enabled_eye(tracker, sent);
}

// Copies each member across, with the values limited to PLATMOD_MAX_HW_CAMERA_VALUES; a count of 0
// or below copies no values.
void copy_camera(platmod_hardware_camera_t &to, const tracker_camera_mapping_t &from) {
    to.a = from.a;
    to.b = from.b;
    to.c = from.c;
    std::copy(std::begin(from.d), std::end(from.d), to.d);
    std::copy(std::begin(from.e), std::end(from.e), to.e);
    to.f = from.f;
    to.g = from.g;
    to.h = from.h;
    to.value_count = std::min<int64_t>(from.value_count, PLATMOD_MAX_HW_CAMERA_VALUES);
    if (to.value_count > 0) std::copy_n(from.values, size_t(to.value_count), to.values);
    std::copy(std::begin(from.i), std::end(from.i), to.i);
    std::copy(std::begin(from.j), std::end(from.j), to.j);
    to.k = from.k;
}

// The tracker's record, copied member by member and cut to the counts the host's record holds.
tracker_error_t get_hardware_configuration_from_tracker(platmod_device_t *, tracker_t *tracker, void *value) {
    // Zeroed, so members the tracker leaves unwritten read as 0.
    tracker_hardware_configuration_t hw{};
    const tracker_error_t e = tracker_hardware_configuration_get(tracker, &hw);
    // On a tracker error the caller's record is left as it was.
    if (e != TRACKER_ERROR_NO_ERROR) return e;
    auto &out = *static_cast<platmod_hardware_configuration_t *>(value);
    // Cameras and points beyond the host's capacity are dropped: with a limit of 4 and 6 cameras
    // reported, the first 4 are copied and camera_count is 4.
    out.camera_count = std::min<uint32_t>(hw.camera_count, PLATMOD_MAX_HW_CAMERAS);
    for (uint32_t i = 0; i < out.camera_count; ++i) copy_camera(out.cameras[i], hw.cameras[i]);
    out.point_count = std::min<uint32_t>(hw.point_count, PLATMOD_MAX_HW_POINTS);
    for (uint32_t i = 0; i < out.point_count; ++i) {
        // Each point becomes a row of three floats in x, y, z order.
        out.points[i][0] = hw.points[i].x;
        out.points[i][1] = hw.points[i].y;
        out.points[i][2] = hw.points[i].z;
    }
    out.last_value = hw.last_value;
    return TRACKER_ERROR_NO_ERROR;
}

// Carries the host's receiver and user pointer through the tracker's single context pointer.
struct frequency_relay {
    platmod_frequency_receiver_t receiver;
    void *user;
};

// The paired frequency in the second argument is ignored; each output frequency reaches the
// receiver as a float, e.g. 120 as 120.0f.
void relay_output_frequency(uint32_t output, uint32_t, void *context) {
    const auto *relay = static_cast<const frequency_relay *>(context);
    relay->receiver(float(output), relay->user);
}

// The store keeps the third corner first, then the first and the second.
setman_value_t screen_plane_of(const platmod_display_area_t &area) {
    // Zeroed first; handler_id marks which union member is filled.
    setman_value_t v{};
    v.handler_id = SETMAN_HANDLER_SCREEN_PLANE;
    float *sp = v.u.screen_plane;
    // Resulting layout: floats 0 to 2 hold bottom_left, 3 to 5 top_left, 6 to 8 top_right.
    std::copy_n(area.bottom_left, 3, sp);
    std::copy_n(area.top_left, 3, sp + 3);
    std::copy_n(area.top_right, 3, sp + 6);
    return v;
}

platmod_error_t lens_config_write_to_device(platmod_device_t *d, const platmod_lens_configuration_t *configuration) {
    const where w{d->module, k_unit_lens, __func__};
    // A missing writable entry returns NOT_SUPPORTED with no log, and is checked before the null
    // configuration.
    if (!writable(d, PLATMOD_PROPERTY_LENS_CONFIGURATION)) return PLATMOD_ERROR_NOT_SUPPORTED;
    if (!configuration) {
        WHERE_LOG(w, ERROR, "lens_configuration is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    // The connection mutex stays held across the tracker call here, unlike on the switch and
    // general paths.
    sif_mutex_releasable_guard hold(d->connection_mutex);
    if (platmod_error_t e = connected(w, d, hold); e != PLATMOD_ERROR_NO_ERROR) return e;
    tracker_lens_configuration_t lens;
    // A byte copy into the tracker's record; the lens get's static_assert checks that the two
    // records have the same size.
    std::memcpy(&lens, configuration, sizeof lens);
    const tracker_error_t e = tracker_set_lens_configuration(d->tracker, &lens);
    // BAD_STATE is taken as a calibration in progress and gets its own code; other errors go
    // through map_tracker_error.
    if (e == TRACKER_ERROR_BAD_STATE) {
        WHERE_LOG(w, WARNING, "Could not set lens configuration while calibration is in progress");
        return PLATMOD_ERROR_CALIBRATION_IN_PROGRESS;
    }
    if (e != TRACKER_ERROR_NO_ERROR) {
        WHERE_LOG(w, WARNING, "Could not set lens configuration in tracker");
        return map_tracker_error(e);
    }
    return PLATMOD_ERROR_NO_ERROR;
}

// Whole hertz the tracker can take: a finite, non-negative value below 2^32.
bool frequency_fits(float frequency) { return std::isfinite(frequency) && frequency >= 0.0f && frequency < 4294967296.0f; }

}  // namespace

// True when all nine coordinates are finite; one NaN or infinity makes it false.
bool corners_finite(std::span<const float, 9> coordinates) {
    return std::all_of(coordinates.begin(), coordinates.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace platmod

using namespace platmod;

extern "C" {

// ---- Status properties ----

platmod_error_t platmod_property_calibration_active_get(platmod_t *module, platmod_device_handle_t device,
                                                        platmod_bool_t *active) {
    // Each wrapper passes its own name through __func__, so log lines name the public function
    // while the table row supplies the checks and texts.
    return status_get(module, device, k_calibration_active, __func__, active);
}
platmod_error_t platmod_property_calibration_active_subscribe(platmod_t *module, platmod_device_handle_t device,
                                                              platmod_value_callback_t callback, void *user) {
    return status_subscribe(module, device, k_calibration_active, __func__, callback, user);
}
platmod_error_t platmod_property_calibration_active_unsubscribe(platmod_t *module, platmod_device_handle_t device) {
    return status_unsubscribe(module, device, k_calibration_active, __func__);
}

platmod_error_t platmod_property_calibration_id_get(platmod_t *module, platmod_device_handle_t device, uint32_t *id) {
    return status_get(module, device, k_calibration_id, __func__, id);
}
platmod_error_t platmod_property_calibration_id_subscribe(platmod_t *module, platmod_device_handle_t device,
                                                          platmod_value_callback_t callback, void *user) {
    return status_subscribe(module, device, k_calibration_id, __func__, callback, user);
}
platmod_error_t platmod_property_calibration_id_unsubscribe(platmod_t *module, platmod_device_handle_t device) {
    return status_unsubscribe(module, device, k_calibration_id, __func__);
}

platmod_error_t platmod_property_device_paused_get(platmod_t *module, platmod_device_handle_t device,
                                                   platmod_bool_t *paused) {
    return status_get(module, device, k_device_paused, __func__, paused);
}
// Any nonzero value pauses the device, and 0 resumes it.
platmod_error_t platmod_property_device_paused_set(platmod_t *module, platmod_device_handle_t device, int paused) {
    return switch_set(module, device, k_pause_switch, __func__, paused);
}
platmod_error_t platmod_property_device_paused_subscribe(platmod_t *module, platmod_device_handle_t device,
                                                         platmod_value_callback_t callback, void *user) {
    return status_subscribe(module, device, k_device_paused, __func__, callback, user);
}
platmod_error_t platmod_property_device_paused_unsubscribe(platmod_t *module, platmod_device_handle_t device) {
    return status_unsubscribe(module, device, k_device_paused, __func__);
}

platmod_error_t platmod_property_power_save_active_get(platmod_t *module, platmod_device_handle_t device,
                                                       platmod_bool_t *active) {
    return status_get(module, device, k_power_save, __func__, active);
}
// Only 1 activates power save; any other value deactivates it.
platmod_error_t platmod_property_power_save_active_set(platmod_t *module, platmod_device_handle_t device, int active) {
    return switch_set(module, device, k_power_save_switch, __func__, active);
}
platmod_error_t platmod_property_power_save_active_subscribe(platmod_t *module, platmod_device_handle_t device,
                                                             platmod_value_callback_t callback, void *user) {
    return status_subscribe(module, device, k_power_save, __func__, callback, user);
}
platmod_error_t platmod_property_power_save_active_unsubscribe(platmod_t *module, platmod_device_handle_t device) {
    return status_unsubscribe(module, device, k_power_save, __func__);
}

platmod_error_t platmod_property_exclusive_mode_get(platmod_t *module, platmod_device_handle_t device,
                                                    platmod_bool_t *exclusive) {
    // Logs nothing on any path, including a failed device access.
    return status_get(module, device, k_exclusive_mode, __func__, exclusive);
}
platmod_error_t platmod_property_exclusive_mode_subscribe(platmod_t *module, platmod_device_handle_t device,
                                                          platmod_value_callback_t callback, void *user) {
    return status_subscribe(module, device, k_exclusive_mode, __func__, callback, user);
}
platmod_error_t platmod_property_exclusive_mode_unsubscribe(platmod_t *module, platmod_device_handle_t device) {
    return status_unsubscribe(module, device, k_exclusive_mode, __func__);
}

// Remote wake: the pair's valid word is not consulted, and a tracker error keeps its own code.
platmod_error_t platmod_property_remote_wake_active_get(platmod_t *module, platmod_device_handle_t device,
                                                        int *active) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_remote_wake, __func__};
    // Here the null check comes before the readable check, and a property missing from the
    // readable list returns NOT_SUPPORTED with no log.
    if (!active) {
        WHERE_LOG(w, ERROR, "active is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (!readable(d, PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE)) return PLATMOD_ERROR_NOT_SUPPORTED;
    // The connection mutex is released after the check, so tracker_get_status runs without it.
    if (platmod_error_t e = connected(w, d, k_is_not_connected); e != PLATMOD_ERROR_NO_ERROR) return e;
    tracker_device_status_t status{};
    // A tracker error keeps its mapped code here, where the table-driven reads answer
    // NOT_AVAILABLE. On success, a value of 1 gives 1 and anything else 0.
    const tracker_error_t e = tracker_get_status(d->tracker, &status);
    if (e != TRACKER_ERROR_NO_ERROR) {
        WHERE_LOG(w, ERROR, "Error %d from tracker when getting remote wake activation in device %s", int(e), d->url);
        return map_tracker_error(e);
    }
    *active = status.remote_wake_active.value == 1 ? 1 : 0;
    return PLATMOD_ERROR_NO_ERROR;
}
platmod_error_t platmod_property_remote_wake_active_set(platmod_t *module, platmod_device_handle_t device,
                                                        int active) {
    return switch_set(module, device, k_remote_wake_switch, __func__, active);
}

// ---- Display area and track box: served from the cache ----

platmod_error_t platmod_property_display_area_get(platmod_t *module, platmod_device_handle_t device,
                                                  platmod_display_area_t *area) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_display_area, __func__};
    // Served from the cached area with no tracker call; the readable check comes before the null
    // check.
    if (!readable(d, PLATMOD_PROPERTY_DISPLAY_AREA)) return PLATMOD_ERROR_NOT_SUPPORTED;
    if (!area) {
        WHERE_LOG(w, ERROR, "display_area is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    // The copy is made under the connection mutex, which the set also takes to update the cache,
    // so a reader never sees a half-written area.
    sif_mutex_releasable_guard hold(d->connection_mutex);
    if (platmod_error_t e = connected(w, d, hold); e != PLATMOD_ERROR_NO_ERROR) return e;
    static_assert(sizeof *area == sizeof d->display_area, "three corners");
    std::memcpy(area, &d->display_area, sizeof *area);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_property_display_area_set(platmod_t *module, platmod_device_handle_t device,
                                                  const platmod_display_area_t *area) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_display_area, __func__};
    if (!writable(d, PLATMOD_PROPERTY_DISPLAY_AREA)) return PLATMOD_ERROR_NOT_SUPPORTED;
    if (!area) {
        WHERE_LOG(w, ERROR, "display_area is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    static_assert(sizeof *area == 9 * sizeof(float), "three corners of three floats");
    // Nine floats are taken from top_left[0] onward; the static_assert above checks that the
    // record is exactly that size.
    if (!corners_finite(std::span<const float, 9>(&area->top_left[0], 9))) {
        WHERE_LOG(w, WARNING, "Invalid display area: a corner is not a finite number");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    // Checks before the tracker call, in order: writable, null, finite corners, connected,
    // storable.
    if (platmod_error_t e = connected(w, d); e != PLATMOD_ERROR_NO_ERROR) return e;
    if (platmod_error_t e = require_storable(w, d); e != PLATMOD_ERROR_NO_ERROR) return e;
    // One copy of the caller's area feeds the tracker, the store and the cache, so all three get
    // the same corners.
    const platmod_display_area_t value = *area;
    tracker_display_area_t sent;
    std::memcpy(&sent, &value, sizeof sent);
    const tracker_error_t e = tracker_set_display_area(d->tracker, &sent);
    // A lost connection marks the device disconnected and leaves both the store and the cache
    // untouched.
    if (e == TRACKER_ERROR_CONNECTION_FAILED) {
        WHERE_LOG(w, INFO, "Connection lost with device %s during set_display_area", d->url);
        set_connected(d, false);
        return PLATMOD_ERROR_CONNECTION_FAILED;
    }
    // BAD_STATE means a calibration is running; nothing is stored or cached.
    if (e == TRACKER_ERROR_BAD_STATE) {
        WHERE_LOG(w, WARNING, "Could not set the display area while calibration is in progress");
        return PLATMOD_ERROR_CALIBRATION_IN_PROGRESS;
    }
    if (e != TRACKER_ERROR_NO_ERROR) {
        // Buffer into which tracker_error_name writes the error's name.
        char name[64];
        SITE_LOG_AT(w, tracker_failure_level(e), "Tracker error %s with device %s during set_display_area",
                    tracker_error_name(e, name), d->url);
        return map_tracker_error(e);
    }
    // The tracker holds the new area; a store that cannot keep it leaves the previous screen
    // plane on disk, which the next attach restores.
    const setman_value_t plane = screen_plane_of(value);
    // The commit runs only if the store succeeded; either failure still ends in success for the
    // caller.
    if (setman_store(d->store, SETMAN_HANDLER_SCREEN_PLANE, &plane) == SETMAN_ERROR_NO_ERROR &&
        setman_commit(d->store, SETMAN_HANDLER_SCREEN_PLANE) == SETMAN_ERROR_NO_ERROR) {
        WHERE_LOG(w, INFO, "Commited new screen plane");
        // On disk before the answer: a crash right after it cannot bring the older plane back.
        (void)setman_wait_stored(d->store, SETMAN_HANDLER_SCREEN_PLANE, k_answer_stored_wait_ms);
    }
    // The cache is updated last, under the connection mutex, whatever the store did, so a later
    // get returns the new area.
    sif_mutex_guard g(d->connection_mutex);
    d->display_area = sent;
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_property_display_area_subscribe(platmod_t *module, platmod_device_handle_t device,
                                                        platmod_display_area_callback_t callback, void *user) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_display_area, __func__};
    // The readable list decides, whatever the subscribable list says.
    if (!readable(d, PLATMOD_PROPERTY_DISPLAY_AREA)) return PLATMOD_ERROR_NOT_SUPPORTED;
    // Here the readable check comes before the null callback check, and a null callback is logged.
    if (!callback) {
        WHERE_LOG(w, ERROR, "callback is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    platmod_display_area_t area;
    {
        sif_mutex_releasable_guard hold(d->connection_mutex);
        if (platmod_error_t e = connected(w, d, hold); e != PLATMOD_ERROR_NO_ERROR) return e;
        // The cached area is copied under the connection mutex, which is released before take_slot
        // takes the callback mutex.
        std::memcpy(&area, &d->display_area, sizeof area);
    }
    // The initial call gets a pointer to this local copy, valid only during that call.
    return take_slot(w, d, d->on_display_area, callback, user, static_cast<const platmod_display_area_t *>(&area),
                     "Client is already subscribed to display_area", "Sending initial callback for display area");
}

platmod_error_t platmod_property_display_area_unsubscribe(platmod_t *module, platmod_device_handle_t device) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_display_area, __func__};
    // The readable list, not the subscribable list, decides here too; a disconnected device keeps
    // its subscriber.
    if (!readable(d, PLATMOD_PROPERTY_DISPLAY_AREA)) return PLATMOD_ERROR_NOT_SUPPORTED;
    if (platmod_error_t e = connected(w, d); e != PLATMOD_ERROR_NO_ERROR) return e;
    return release_slot(w, d, d->on_display_area, "Client is not subscribed to display_area");
}

platmod_error_t platmod_property_track_box_get(platmod_t *module, platmod_device_handle_t device,
                                               platmod_track_box_t *box) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_track_box, __func__};
    if (!readable(d, PLATMOD_PROPERTY_TRACK_BOX)) return PLATMOD_ERROR_NOT_SUPPORTED;
    if (!box) {
        WHERE_LOG(w, ERROR, "track box is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    sif_mutex_releasable_guard hold(d->connection_mutex);
    if (platmod_error_t e = connected(w, d, hold); e != PLATMOD_ERROR_NO_ERROR) return e;
    // Being connected is not enough: until the track box has been filled, the answer is
    // NOT_AVAILABLE.
    if (!d->track_box_valid) {
        WHERE_LOG(w, ERROR, "Track box is not yet available");
        return PLATMOD_ERROR_NOT_AVAILABLE;
    }
    static_assert(sizeof *box == sizeof d->track_box, "eight corners");
    std::memcpy(box, &d->track_box, sizeof *box);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_property_track_box_subscribe(platmod_t *module, platmod_device_handle_t device,
                                                     platmod_track_box_callback_t callback, void *user) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_track_box, __func__};
    // Unlike the display area, a null callback is refused before the readable check and without a
    // log.
    if (!callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (!readable(d, PLATMOD_PROPERTY_TRACK_BOX)) return PLATMOD_ERROR_NOT_SUPPORTED;
    platmod_track_box_t box;
    {
        sif_mutex_releasable_guard hold(d->connection_mutex);
        if (platmod_error_t e = connected(w, d, hold); e != PLATMOD_ERROR_NO_ERROR) return e;
        // Same rule as the get: while the track box is not valid there is no initial call, and the
        // slot stays empty.
        if (!d->track_box_valid) {
            WHERE_LOG(w, ERROR, "Track box is not yet available");
            return PLATMOD_ERROR_NOT_AVAILABLE;
        }
        std::memcpy(&box, &d->track_box, sizeof box);
    }
    // take_slot's initial call receives a pointer to the local copy.
    return take_slot(w, d, d->on_track_box, callback, user, static_cast<const platmod_track_box_t *>(&box),
                     "Client is already subscribing for track box changes!", "Sending initial callback for track box");
}

platmod_error_t platmod_property_track_box_unsubscribe(platmod_t *module, platmod_device_handle_t device) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_track_box, __func__};
    // Unsubscribing needs only the readable list and a connection; the track box need not be
    // valid.
    if (!readable(d, PLATMOD_PROPERTY_TRACK_BOX)) return PLATMOD_ERROR_NOT_SUPPORTED;
    if (platmod_error_t e = connected(w, d); e != PLATMOD_ERROR_NO_ERROR) return e;
    return release_slot(w, d, d->on_track_box, "Client is not subscribing for track box changes");
}

// ---- Values read fresh from the tracker ----

platmod_error_t platmod_property_device_name_get(platmod_t *module, platmod_device_handle_t device,
                                                 char name[PLATMOD_DEVICE_NAME_SIZE]) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_device_name, __func__};
    // No readable-list check for the device name; only a null buffer or a missing connection can
    // refuse it.
    if (!name) {
        WHERE_LOG(w, ERROR, "device_name is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    sif_mutex_releasable_guard hold(d->connection_mutex);
    if (platmod_error_t e = connected(w, d, hold); e != PLATMOD_ERROR_NO_ERROR) return e;
    // Zeroed, so a shorter name from the tracker arrives NUL-padded.
    char text[64] = {};
    // Any tracker error becomes NOT_AVAILABLE; the connection mutex is held across the call.
    if (tracker_get_device_name(d->tracker, &text) != TRACKER_ERROR_NO_ERROR) {
        WHERE_LOG(w, WARNING, "Could not get device name for device %s", d->url);
        return PLATMOD_ERROR_NOT_AVAILABLE;
    }
    static_assert(PLATMOD_DEVICE_NAME_SIZE == sizeof text, "63 characters and a NUL");
    std::memcpy(name, text, sizeof text);
    // The last byte is forced to NUL, so a tracker name filling all 64 bytes reaches the caller as
    // 63 characters.
    name[sizeof text - 1] = '\0';
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_property_device_name_set(platmod_t *, platmod_device_handle_t, const char *) {
    // Always NOT_SUPPORTED, with no check of module, handle or name.
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

platmod_error_t platmod_property_lens_configuration_get(platmod_t *module, platmod_device_handle_t device,
                                                        platmod_lens_configuration_t *configuration) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_lens, __func__};
    // The connection mutex stays held across tracker_get_lens_configuration.
    if (!readable(d, PLATMOD_PROPERTY_LENS_CONFIGURATION)) return PLATMOD_ERROR_NOT_SUPPORTED;
    if (!configuration) {
        WHERE_LOG(w, ERROR, "lens_configuration is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    sif_mutex_releasable_guard hold(d->connection_mutex);
    if (platmod_error_t e = connected(w, d, hold); e != PLATMOD_ERROR_NO_ERROR) return e;
    tracker_lens_configuration_t lens{};
    const tracker_error_t e = tracker_get_lens_configuration(d->tracker, &lens);
    if (e != TRACKER_ERROR_NO_ERROR) {
        WHERE_LOG(w, WARNING, "Could not get lens configuration from tracker");
        return map_tracker_error(e);
    }
    // The same size rule the set's byte copy relies on.
    static_assert(sizeof *configuration == sizeof lens, "two points");
    std::memcpy(configuration, &lens, sizeof lens);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_property_lens_configuration_set(platmod_t *module, platmod_device_handle_t device,
                                                        const platmod_lens_configuration_t *configuration) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    // The set's own checks run in lens_config_write_to_device, after the device access.
    return lens_config_write_to_device(access.device(), configuration);
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_get(platmod_t *module, platmod_device_handle_t device,
                                                                    float *frequency) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    // Neither the readable nor the writable list is consulted for reading the frequency.
    const where w{module, k_unit_frequency, __func__};
    if (!frequency) {
        WHERE_LOG(w, ERROR, "frequency is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    // The connection mutex is released before the tracker call.
    if (platmod_error_t e = connected(w, d); e != PLATMOD_ERROR_NO_ERROR) return e;
    unsigned int output = 0, paired = 0;
    // Only the output frequency is returned, as a float; the paired value is read and discarded.
    const tracker_error_t e = tracker_get_frequencies(d->tracker, &output, &paired);
    if (e != TRACKER_ERROR_NO_ERROR) {
        WHERE_LOG(w, ERROR, "Error %d from tracker when reading frequencies in device %s", int(e), d->url);
        return map_tracker_error(e);
    }
    *frequency = float(output);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_set(platmod_t *module, platmod_device_handle_t device,
                                                                    float frequency) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_frequency, __func__};
    // The writable check comes first and is logged; the range check follows, before the connection
    // check.
    if (!writable(d, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY)) {
        WHERE_LOG(w, ERROR, "Set property for output frequency is not supported");
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
    // Truncating a value outside the tracker's range would be undefined; it is refused instead.
    if (!frequency_fits(frequency)) {
        WHERE_LOG(w, WARNING, "Invalid output frequency %f", double(frequency));
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (platmod_error_t e = connected(w, d); e != PLATMOD_ERROR_NO_ERROR) return e;
    // The float is truncated toward zero, e.g. 59.9 becomes 59; the tracker decides whether that
    // frequency is taken.
    const tracker_error_t e = tracker_set_frequencies_output(d->tracker, static_cast<unsigned int>(frequency));
    if (e != TRACKER_ERROR_NO_ERROR) {
        SITE_LOG_AT(w, tracker_failure_level(e), "Error %d from tracker when setting frequencies in device %s", int(e),
                    d->url);
        return map_tracker_error(e);
    }
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_enumerate(platmod_t *module,
                                                                          platmod_device_handle_t device,
                                                                          platmod_frequency_receiver_t receiver,
                                                                          void *user) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_frequency, __func__};
    // No list check here; a null receiver is the first refusal after device access.
    if (!receiver) {
        WHERE_LOG(w, ERROR, "callback is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (platmod_error_t e = connected(w, d); e != PLATMOD_ERROR_NO_ERROR) return e;
    // The relay lives on this stack, so it is valid only while tracker_enumerate_frequencies runs,
    // which receives it as its context.
    frequency_relay relay{receiver, user};
    const tracker_error_t e = tracker_enumerate_frequencies(d->tracker, relay_output_frequency, &relay);
    if (e != TRACKER_ERROR_NO_ERROR) {
        WHERE_LOG(w, ERROR, "Error %d from tracker when enumerating frequencies in device %s", int(e), d->url);
        return map_tracker_error(e);
    }
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_property_hardware_configuration_get(platmod_t *module, platmod_device_handle_t device,
                                                            platmod_hardware_configuration_t *configuration) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    // Goes through the general handler, whose log lines name the property hw_config; the accessor
    // cuts the output to the host's counts.
    return general_property_handler(access.device(), "hw_config", PLATMOD_PROPERTY_HARDWARE_CONFIGURATION,
                                    configuration, get_hardware_configuration_from_tracker, access_form::read);
}

// ---- Enabled eye ----

platmod_error_t platmod_property_enabled_eye_get(platmod_t *module, platmod_device_handle_t device,
                                                 platmod_enabled_eye_t *eye) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    // Read through the general handler; a tracker value outside 1 to 3 leaves the caller's eye as
    // it was set.
    return general_property_handler(access.device(), "enabled_eye", PLATMOD_PROPERTY_ENABLED_EYE, eye,
                                    get_enabled_eye_from_tracker, access_form::read);
}

platmod_error_t platmod_property_enabled_eye_set(platmod_t *module, platmod_device_handle_t device,
                                                 platmod_enabled_eye_t eye) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    // The value is passed by address because every accessor takes its value through a void
    // pointer.
    return general_property_handler(access.device(), "enabled_eye", PLATMOD_PROPERTY_ENABLED_EYE, &eye,
                                    set_platmod_enabled_eye_on_tracker, access_form::write);
}

platmod_error_t platmod_property_enabled_eye_subscribe(platmod_t *module, platmod_device_handle_t device,
                                                       platmod_value_callback_t callback, void *user) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_enabled_eye, __func__};
    // A null callback is refused with no log; then the subscribable list decides.
    if (!callback) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (!subscribable(d, PLATMOD_PROPERTY_ENABLED_EYE)) {
        WHERE_LOG(w, ERROR, "Subscription of property enabled_eye is not supported");
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
    {
        // An early look at the slot, so an existing subscriber gets ALREADY_SUBSCRIBED without a
        // tracker call. take_slot checks again because the mutex is dropped in between.
        sif_mutex_guard g(d->callback_mutex);
        if (d->on_enabled_eye.callback) {
            WHERE_LOG(w, INFO, "Client is already subscribing for enabled_eye changes!");
            return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
        }
    }
    // Starts at 0, so a tracker value outside 1 to 3 gives an initial call with 0.
    platmod_enabled_eye_t eye = 0;
    // The general read also checks the readable list and the connection, so the property must be
    // both subscribable and readable here.
    if (platmod_error_t e = general_property_handler(d, "enabled_eye", PLATMOD_PROPERTY_ENABLED_EYE, &eye,
                                                     get_enabled_eye_from_tracker, access_form::read);
        e != PLATMOD_ERROR_NO_ERROR)
        return e;
    return take_slot(w, d, d->on_enabled_eye, callback, user, uint32_t(eye),
                     "Client is already subscribing for enabled_eye changes!", "Sending initial callback for enabled_eye");
}

platmod_error_t platmod_property_enabled_eye_unsubscribe(platmod_t *module, platmod_device_handle_t device) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    // The device comes from a successful device access; the helper still checks it for null before
    // use.
    return general_property_unsubscribe(d, "enabled_eye", PLATMOD_PROPERTY_ENABLED_EYE, d->on_enabled_eye);
}

// ---- Wake display on presence: a flag of the module's own ----

platmod_error_t platmod_property_wake_display_on_presence_get(platmod_t *module, platmod_device_handle_t device,
                                                              int *value) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_wake_display, __func__};
    // No tracker call: the flag is the device's own field, read under the connection mutex after
    // the readable, null and connected checks.
    if (!readable(d, PLATMOD_PROPERTY_WAKE_DISPLAY_ON_PRESENCE)) return PLATMOD_ERROR_NOT_SUPPORTED;
    if (!value) {
        WHERE_LOG(w, ERROR, "'active' is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    sif_mutex_releasable_guard hold(d->connection_mutex);
    if (platmod_error_t e = connected(w, d, hold); e != PLATMOD_ERROR_NO_ERROR) return e;
    *value = int(d->wake_display_on_presence);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_property_wake_display_on_presence_set(platmod_t *module, platmod_device_handle_t device,
                                                              int value) {
    device_access access(module, device, __func__);
    if (access.result() != PLATMOD_ERROR_NO_ERROR) return access.result();
    platmod_device_t *d = access.device();
    const where w{module, k_unit_wake_display, __func__};
    if (!writable(d, PLATMOD_PROPERTY_WAKE_DISPLAY_ON_PRESENCE)) return PLATMOD_ERROR_NOT_SUPPORTED;
    // No range check: any int is stored as given, and only the writable list and the connection
    // can refuse it.
    sif_mutex_releasable_guard hold(d->connection_mutex);
    if (platmod_error_t e = connected(w, d, hold); e != PLATMOD_ERROR_NO_ERROR) return e;
    d->wake_display_on_presence = uint32_t(value);
    return PLATMOD_ERROR_NO_ERROR;
}

// ---- Face id: not offered by this module; nothing is checked or touched ----

platmod_error_t platmod_property_face_id_status_get(platmod_t *, platmod_device_handle_t, uint32_t *) {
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

}  // extern "C"
