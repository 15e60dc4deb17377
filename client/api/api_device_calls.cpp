// The call pattern the public device functions share.
#include "client/api/api_device_calls.h"

#include <array>
#include <string_view>

#include "client/core/device_inprocess.h"

namespace qivra_api {

namespace {

// The API mutexes this thread holds, innermost first (a receiver may use another device).
thread_local const api_lock *innermost = nullptr;

} // namespace

api_lock::api_lock(qivra_device_t *device) : device_(device), outer_(innermost) {
    sif_mutex_lock(device_->api_mutex);
    innermost = this;
}

api_lock::~api_lock() {
    innermost = outer_;
    sif_mutex_unlock(device_->api_mutex);
}

bool api_lock::held_by_this_thread(const qivra_device_t *device) {
    for (const api_lock *held = innermost; held; held = held->outer_)
        if (held->device_ == device)
            return true;
    return false;
}

bool callback_in_progress(const qivra_device_t *device) {
    return is_callback_in_progress(device->api) || api_lock::held_by_this_thread(device);
}

qivra_error_t timesync_error(qivra_device::device_error_t error) {
    switch (error) {
    case qivra_device::DEVICE_ERROR_NO_ERROR: return QIVRA_ERROR_NO_ERROR;
    case qivra_device::DEVICE_ERROR_NOT_SUPPORTED: return QIVRA_ERROR_NOT_SUPPORTED;
    case qivra_device::DEVICE_ERROR_CONNECTION_FAILED: return QIVRA_ERROR_CONNECTION_FAILED;
    case qivra_device::DEVICE_ERROR_CONNECTION_FAILED_DRIVER: return QIVRA_ERROR_CONNECTION_FAILED_DRIVER;
    // The exchange's own failures: its channel could not be opened or broke, or no answer came
    // in time. The connection is what failed, not the library; a reconnect may mend it.
    case qivra_device::DEVICE_ERROR_OPERATION_FAILED: return QIVRA_ERROR_CONNECTION_FAILED;
    // Answered too slowly to say more of the clock than it knew.
    case qivra_device::DEVICE_ERROR_TIMED_OUT: return QIVRA_ERROR_TIMED_OUT;
    default: return QIVRA_ERROR_INTERNAL;
    }
}

const char *const cause_older_trackers_only =
    "only an older tracker served in-process has it, not a tracker the runtime serves";
const char *const cause_runtime_only = "only a runtime serves it, not a tracker served in-process";

namespace {

// Which side of the library a device's answers come from.
enum class road_t : uint8_t { runtime, inprocess };

bool lumora_service_away(qivra_device_t *device) {
    return !qivra_device::inprocess_supports_stream(device, QIVRA_STREAM_ID_HEAD_POSE);
}

// What a code from the backend means on a road, in the words of what was asked (by ask_t:
// other, get, start). A runtime answers for the tracker it serves: its refusal is the tracker's
// failure as the runtime met it, and its driver's connection failure is a tracker that did not
// answer the runtime. An older tracker served in-process speaks for itself.
struct cause_row_t {
    qivra_error_t error;
    road_t road;
    std::array<const char *, 3> said;
    bool (*holds)(qivra_device_t *) = nullptr; // a further condition of the row
};

constexpr std::array<const char *, 3> all(const char *text) { return {text, text, text}; }

constexpr std::array<const char *, 3> runtime_met = {"the runtime could not have the tracker do it",
                                                     "the runtime could not get it from the tracker",
                                                     "the runtime could not start it on the tracker"};

constexpr cause_row_t causes[] = {
    {QIVRA_ERROR_NOT_SUPPORTED, road_t::runtime, all("the runtime does not offer it for this tracker")},
    {QIVRA_ERROR_NOT_SUPPORTED, road_t::inprocess, all("the tracker does not offer it")},
    {QIVRA_ERROR_OPERATION_FAILED, road_t::runtime, runtime_met},
    {QIVRA_ERROR_NOT_AVAILABLE, road_t::runtime, runtime_met},
    {QIVRA_ERROR_CONNECTION_FAILED_DRIVER, road_t::runtime, all("the tracker did not answer")},
    {QIVRA_ERROR_OPERATION_FAILED, road_t::inprocess,
     {"the tracker could not do it", "the tracker could not give it", "the tracker could not start it"}},
    // While the service is away the module offers no head pose; what it refuses as not
    // available then is what only the service gives.
    {QIVRA_ERROR_NOT_AVAILABLE, road_t::inprocess, all("the lumora service is not reachable"), lumora_service_away},
    // The module's connection failure the device layer does not know of: the tracker timed out
    // or its connection ended.
    {QIVRA_ERROR_CONNECTION_FAILED, road_t::inprocess, all("the tracker did not answer, or its connection ended")},
};

// The calls whose success the runtime keeps in its settings store for the tracker. A store with
// no room (its entries hold what the disk has not yet taken) refuses them as not available,
// which lasts only until the disk takes writes again.
constexpr std::string_view settings_kept_by[] = {"qivra_set_display_area", "qivra_calibration_apply",
                                                 "qivra_calibration_compute_and_apply"};

bool keeps_settings(const char *function) {
    for (std::string_view f : settings_kept_by)
        if (f == function)
            return true;
    return false;
}

const char *cause_of(qivra_device_t *device, qivra_error_t error, ask_t ask, const char *function) {
    // The client's own connection, as the device layer saw it fail. A driver's connection failure
    // came in an answer: the connection to the runtime held, whatever an earlier request met.
    if (error == QIVRA_ERROR_CONNECTION_FAILED || (error == QIVRA_ERROR_CONNECTION_FAILED_DRIVER && device->lost))
        if (const char *known = qivra_device::device_connection_cause(device))
            return known;
    const road_t road = device->module ? road_t::inprocess : road_t::runtime;
    if (road == road_t::runtime && error == QIVRA_ERROR_NOT_AVAILABLE && keeps_settings(function))
        return "the runtime cannot keep the tracker's settings for now (its settings store has no room until the "
               "disk takes what it holds), or the tracker was not ready; try again later";
    for (const cause_row_t &row : causes)
        if (row.error == error && row.road == road && (!row.holds || row.holds(device)))
            return row.said[static_cast<size_t>(ask)];
    return nullptr;
}

} // namespace

const char *call_t::cause(qivra_error_t error) const { return cause_of(device, error, ask, function); }

qivra_error_t call_t::fail(qivra_error_t error, int line) const {
    return internal_log_qivra_error(device->api, unit, line, error, function, QIVRA_LOG_LEVEL_ERROR, cause(error));
}

qivra_error_t call_t::timesync_failed(qivra_error_t error, int line) const {
    // A slow exchange is the machine's load or the runtime's, not a failure of the call: the device
    // said once at warning that its clock is not synchronised, and the result says it again.
    if (error == QIVRA_ERROR_TIMED_OUT)
        return internal_log_qivra_error(device->api, unit, line, error, function, QIVRA_LOG_LEVEL_DEBUG,
                                        "the clock exchange took longer than 6 ms and was not kept");
    constexpr const char *unanswered = "the clock exchange got no answer in time";
    const char *cause = nullptr;
    const bool connection = error == QIVRA_ERROR_CONNECTION_FAILED || error == QIVRA_ERROR_CONNECTION_FAILED_DRIVER;
    // An older tracker served in-process answers its server inside the call, so the server's
    // answer comes in time even when the tracker's did not: the tracker, whose connection held,
    // is the one that left the exchange unanswered. Taken whatever this failure is, so that it
    // names no later one.
    const bool tracker_silent = device->module && qivra_device::inprocess_take_timesync_unanswered(device);
    if (connection && !device->lost && tracker_silent)
        cause = unanswered;
    if (!cause && connection)
        cause = qivra_device::device_connection_cause(device);
    if (!cause) {
        switch (prp_client_last_timesync_failure(device->client_storage)) {
        case PRP_CLIENT_FAILURE_LOST: cause = "the clock exchange's connection was lost"; break;
        case PRP_CLIENT_FAILURE_NO_ANSWER: cause = unanswered; break;
        default: return fail(error, line);
        }
    }
    return fail_because(error, line, cause);
}

bool call_t::in_callback(qivra_error_t *error, int line) const {
    if (!callback_in_progress(device))
        return false;
    *error = fail(QIVRA_ERROR_CALLBACK_IN_PROGRESS, line);
    return true;
}

qivra_error_t call_t::mapped(prp_error_enum_t result) const {
    if (device->module && result == PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER)
        return QIVRA_ERROR_CONNECTION_FAILED;
    return qivra_error_from_prp_error_enum(result);
}

bool lost_start(const qivra_device_t *device, prp_error_enum_t result) {
    return result == PRP_ERROR_ENUM_CONNECTION_FAILED ||
           (device->module && result == PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER);
}

qivra_error_t call_t::prp_result(prp_error_enum_t result, int line) const {
    qivra_error_t error = mapped(result);
    return error == QIVRA_ERROR_NO_ERROR ? error : fail(error, line);
}

qivra_error_t subscribe_slot(const call_t &call, qivra_device::slot_t slot, qivra_device::any_callback_t callback,
                             void *user_data, bool supported, const prp_operation_t &start) {
    qivra_device_t *device = call.device;
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (!callback)
        return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    if (call.in_callback(&error, __LINE__))
        return error;
    if (!supported)
        return CALL_FAIL(call, QIVRA_ERROR_NOT_SUPPORTED);
    api_lock held(device);
    return store_after_start(call, slot, callback, user_data, start);
}

qivra_error_t store_after_start(const call_t &call, qivra_device::slot_t slot, qivra_device::any_callback_t callback,
                                void *user_data, const prp_operation_t &start) {
    qivra_device_t *device = call.device;
    {
        sif_mutex_guard callback_lock(device->callback_mutex);
        if (qivra_device::slot_taken(device, slot))
            return CALL_FAIL(call, QIVRA_ERROR_ALREADY_SUBSCRIBED);
    }
    // The PRP operation runs without the callback mutex (see call_t); the API mutex keeps every
    // other writer of the slot out meanwhile.
    const prp_error_enum_t result = start(device->client);
    if (result == PRP_ERROR_ENUM_NO_ERROR || lost_start(device, result)) {
        sif_mutex_guard callback_lock(device->callback_mutex);
        device->slots[slot] = {callback, user_data};
        device->slot_order[slot] = ++device->slots_subscribed;
        return QIVRA_ERROR_NO_ERROR;
    }
    call_t starting = call;
    starting.ask = ask_t::start;
    return starting.prp_result(result, __LINE__);
}

qivra_error_t unsubscribe_slot(const call_t &call, qivra_device::slot_t slot, bool supported,
                               const prp_operation_t &stop, const std::function<void()> &after_clear) {
    qivra_device_t *device = call.device;
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (call.in_callback(&error, __LINE__))
        return error;
    if (!supported)
        return CALL_FAIL(call, QIVRA_ERROR_NOT_SUPPORTED);
    api_lock held(device);
    {
        sif_mutex_guard callback_lock(device->callback_mutex);
        if (!qivra_device::slot_taken(device, slot))
            return CALL_FAIL(call, QIVRA_ERROR_NOT_SUBSCRIBED);
        device->slots[slot] = {};
        if (after_clear)
            after_clear();
    }
    const prp_error_enum_t result = stop(device->client);
    if (result == PRP_ERROR_ENUM_CONNECTION_FAILED)
        return QIVRA_ERROR_NO_ERROR;
    return call.prp_result(result, __LINE__);
}

namespace {

struct current_value_target {
    qivra_device_t *device;
    uint32_t property;
};

void buffer_current_value(const prp_property_union_t *value, void *user) {
    auto *target = static_cast<current_value_target *>(user);
    qivra_device::buffer_property_notification(target->device, target->property, value);
}

} // namespace

prp_error_enum_t start_property_notification(qivra_device_t *device, prp_property_enum_t property) {
    current_value_target target{device, property};
    if (device->module)
        return prp_client_property_notification_start(device->client, property, nullptr, nullptr);
    return prp_client_property_notification_start(device->client, property, buffer_current_value, &target);
}

} // namespace qivra_api
