// The advanced family: the full gaze data stream, an explicit clock exchange, and the digital
// sync port, illumination mode and face type, which only trackers served through the legacy
// module have.
#include "client/api/api_table.h"
#include "client/legacy/platmod_legacy_zvp.h"

using namespace qivra_device;
using qivra_api::call_t;
using qivra_api::gate_t;
using qivra_api::row_t;

namespace {

// The `unit` that every failure line of this family carries.
constexpr const char *advanced_unit = "qivra_advanced";

// Each enumerator indexes advanced_rows, so the two lists must stay in the same order;
// qivra_gaze_data_subscribe has no row and builds its own call_t.
enum advanced_row : uint32_t {
    GAZE_DATA_UNSUBSCRIBE,
    DIGITAL_SYNCPORT_SUBSCRIBE,
    DIGITAL_SYNCPORT_UNSUBSCRIBE,
    TIMESYNC,
    ENUMERATE_ILLUMINATION_MODES,
    SET_ILLUMINATION_MODE,
    GET_ILLUMINATION_MODE,
    ENUMERATE_FACE_TYPES,
    SET_FACE_TYPE,
    GET_FACE_TYPE,
    ADVANCED_ROW_COUNT
};

// Rows marked true are refused as NOT_SUPPORTED for a runtime device by run_row, after the API
// mutex is taken; rows with gate_t::none pass the gate for every device.
constexpr row_t advanced_rows[] = {
    {"qivra_gaze_data_unsubscribe", gate_t::stream, QIVRA_STREAM_GAZE_DATA, false},
    {"qivra_digital_syncport_subscribe", gate_t::stream, QIVRA_STREAM_DIGITAL_SYNCPORT, true},
    {"qivra_digital_syncport_unsubscribe", gate_t::stream, QIVRA_STREAM_DIGITAL_SYNCPORT, true},
    {"qivra_timesync", gate_t::command, PRP_COMMAND_ENUM_TIMESYNC, false},
    {"qivra_enumerate_illumination_modes", gate_t::none, 0, true},
    {"qivra_set_illumination_mode", gate_t::none, 0, true},
    {"qivra_get_illumination_mode", gate_t::none, 0, true},
    {"qivra_enumerate_face_types", gate_t::none, 0, true},
    {"qivra_set_face_type", gate_t::none, 0, true},
    {"qivra_get_face_type", gate_t::none, 0, true},
};
// This checks only the count: a row added without its enumerator fails to compile, but two swapped
// rows do not.
static_assert(sizeof advanced_rows / sizeof advanced_rows[0] == ADVANCED_ROW_COUNT, "one row per function");

// Rows whose body is one call of the legacy module: its result is returned as it is, unlogged.
template <typename Module>
qivra_error_t module_row(qivra_device_t *device, advanced_row row, std::initializer_list<const void *> required,
                         Module &&module) {
    // A null device is returned without a line, because a call_t needs the device to reach its
    // log.
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // Every row sent here is legacy-only, so run_row has already refused a device without a module
    // before `device->module` is passed to the body; CALL_MODULE hands back NO_ERROR unchanged and
    // gives any other result this function's failure line.
    return qivra_api::run_row(device, advanced_unit, advanced_rows[row], required,
                              [&](const call_t &call) { return CALL_MODULE(call, module(device->module)); });
}

} // namespace

// Unlike run_row, this function takes the API mutex before testing the gate, then leaves the slot
// check and the stream start to store_after_start, which stores the callback when the start
// succeeds or fails only for a lost connection.
qivra_error_t qivra_gaze_data_subscribe(qivra_device_t *device, qivra_gaze_data_callback_t callback, void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // The ask stays `other` here; store_after_start switches to the start wording only when the
    // start itself is refused.
    const call_t call{device, advanced_unit, __func__};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    // A null callback would start the stream and leave the slot empty: refused as every other
    // subscribe refuses it.
    if (!callback)
        return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    if (call.in_callback(&error, __LINE__))
        return error;
    // This one stream tests its gate with the API mutex held.
    qivra_api::api_lock held(device);
    if (!supports_stream(device, QIVRA_STREAM_GAZE_DATA))
        return CALL_FAIL(call, QIVRA_ERROR_NOT_SUPPORTED);
    return qivra_api::store_after_start(call, SLOT_GAZE_DATA, qivra_api::as_any(callback), user_data,
                                        [](prp_client_t *client) {
                                            return prp_client_stream_start(client, PRP_STREAM_ENUM_ADVANCED_GAZE);
                                        });
}

qivra_error_t qivra_gaze_data_unsubscribe(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const row_t &row = advanced_rows[GAZE_DATA_UNSUBSCRIBE];
    // The gate is evaluated as an argument, before unsubscribe_slot runs its callback guard and
    // takes the API mutex; its refusal still comes after the guard's.
    return qivra_api::unsubscribe_slot({device, advanced_unit, row.function}, SLOT_GAZE_DATA,
                                       qivra_api::gate_open(device, row.gate, row.id), [](prp_client_t *client) {
                                           return prp_client_stream_stop(client, PRP_STREAM_ENUM_ADVANCED_GAZE);
                                       });
}

qivra_error_t qivra_digital_syncport_subscribe(qivra_device_t *device, qivra_digital_syncport_callback_t callback,
                                               void *user_data) {
    return module_row(device, DIGITAL_SYNCPORT_SUBSCRIBE, {reinterpret_cast<const void *>(callback)},
                      [&](platmod_t *m) { return platmod_zvp_digital_syncport_subscribe(m, callback, user_data); });
}

qivra_error_t qivra_digital_syncport_unsubscribe(qivra_device_t *device) {
    // No argument is required, and the module function is passed as it is.
    return module_row(device, DIGITAL_SYNCPORT_UNSUBSCRIBE, {}, platmod_zvp_digital_syncport_unsubscribe);
}

qivra_error_t qivra_timesync(qivra_device_t *device, qivra_timesync_data_t *timesync) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // A null `timesync` is refused as INVALID_PARAMETER before the callback guard and the gate.
    return qivra_api::run_row(device, advanced_unit, advanced_rows[TIMESYNC], {timesync}, [&](const call_t &call) {
        prp_client_timesync_data_t exchange{};
        const qivra_error_t error =
            qivra_api::timesync_error(device_timesync(device->api, &device->timesync, device->client, &exchange));
        // For any other failure, `*timesync` is left as the caller had it; for example, a
        // CONNECTION_FAILED returns through timesync_failed without writing it.
        if (error != QIVRA_ERROR_NO_ERROR && error != QIVRA_ERROR_TIMED_OUT)
            return call.timesync_failed(error, __LINE__);
        // Also when the estimator dropped the sample for its round trip: the exchange happened.
        *timesync = {static_cast<int64_t>(exchange.request_time_us), static_cast<int64_t>(exchange.response_time_us),
                     static_cast<int64_t>(exchange.server_time_us)};
        // A TIMED_OUT exchange has already filled `*timesync`, yet it still returns TIMED_OUT,
        // logged at debug level by timesync_failed.
        return error == QIVRA_ERROR_NO_ERROR ? error : call.timesync_failed(error, __LINE__);
    });
}

qivra_error_t qivra_enumerate_illumination_modes(qivra_device_t *device, qivra_name_receiver_t receiver,
                                                 void *user_data) {
    return module_row(device, ENUMERATE_ILLUMINATION_MODES, {reinterpret_cast<const void *>(receiver)},
                      [&](platmod_t *m) { return platmod_zvp_enumerate_illumination_modes(m, receiver, user_data); });
}

qivra_error_t qivra_set_illumination_mode(qivra_device_t *device, const char *illumination_mode) {
    return module_row(device, SET_ILLUMINATION_MODE, {illumination_mode},
                      [&](platmod_t *m) { return platmod_zvp_set_illumination_mode(m, illumination_mode); });
}

qivra_error_t qivra_get_illumination_mode(qivra_device_t *device, char *illumination_mode) {
    return module_row(device, GET_ILLUMINATION_MODE, {illumination_mode},
                      [&](platmod_t *m) { return platmod_zvp_get_illumination_mode(m, illumination_mode); });
}

qivra_error_t qivra_enumerate_face_types(qivra_device_t *device, qivra_name_receiver_t receiver, void *user_data) {
    return module_row(device, ENUMERATE_FACE_TYPES, {reinterpret_cast<const void *>(receiver)},
                      [&](platmod_t *m) { return platmod_zvp_enumerate_face_types(m, receiver, user_data); });
}

qivra_error_t qivra_set_face_type(qivra_device_t *device, const char *face_type) {
    return module_row(device, SET_FACE_TYPE, {face_type},
                      [&](platmod_t *m) { return platmod_zvp_set_face_type(m, face_type); });
}

// The array parameter decays to a pointer, so only its being non-null is checked here.
qivra_error_t qivra_get_face_type(qivra_device_t *device, char face_type[QIVRA_NAME_SIZE]) {
    return module_row(device, GET_FACE_TYPE, {face_type},
                      [&](platmod_t *m) { return platmod_zvp_get_face_type(m, face_type); });
}
