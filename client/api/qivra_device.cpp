// The common entry points on devices: create and destroy, the pump functions, reconnect, the
// clock exchange and the device queries.
#include <cstring>

#include "client/api/api_table.h"
#include "client/core/device_inprocess.h"
#include "client/legacy/platmod_legacy_zvp.h"

using namespace qivra_device;
using qivra_api::call_t;
using qivra_api::api_lock;

namespace {

constexpr const char *device_unit = "qivra";
// The wait handed to each wait_for_callbacks call below; that call's result 1 is returned as
// QIVRA_ERROR_TIMED_OUT, without a log line.
constexpr uint64_t callback_wait_us = 100000;

// A device function's first steps: the output, then the callback guard.
bool refused(const call_t &call, const void *out, qivra_error_t *error) {
    // True when the caller must return *error. A null output is reported before the callback guard
    // is consulted, so a null output passed from inside a callback fails as
    // QIVRA_ERROR_INVALID_PARAMETER, not QIVRA_ERROR_CALLBACK_IN_PROGRESS.
    if (!out) {
        *error = CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
        return true;
    }
    return call.in_callback(error, __LINE__);
}

qivra_error_t read_property(const call_t &call, prp_property_enum_t property, prp_property_union_t *out) {
    // Support is checked before the API lock is taken, so an unsupported property fails without
    // waiting on another thread's call.
    if (!property_get_supported(call.device, property))
        return CALL_FAIL(call, QIVRA_ERROR_NOT_SUPPORTED);
    api_lock held(call.device);
    // An older tracker's module answers these states from what the tracker last notified, even
    // once the tracker is gone: a device known lost has no state to give, as a runtime's has not.
    if (call.device->module && call.device->lost)
        return CALL_FAIL(call, QIVRA_ERROR_CONNECTION_FAILED);
    // Read into a local copy so that *out changes only on success; on any failure the caller's
    // union keeps what it held.
    prp_property_union_t read{};
    const qivra_error_t error = qivra_api::property_read(call, property, &read);
    if (error == QIVRA_ERROR_NO_ERROR)
        *out = read;
    return error;
}

// FNV-1a over the URL, the code and the cause, never 0 (which stands for none).
uint64_t failure_kind(const char *url, qivra_error_t error, const char *cause) {
    // The 64-bit FNV offset basis; the prime used at each step is the 64-bit FNV prime.
    uint64_t hash = 0xcbf29ce484222325ull;
    // Each text is followed by one extra 0xff step, so ("ab", "c") and ("a", "bc") hash
    // differently. A null text mixes only that separator.
    const auto mix = [&hash](const char *text) {
        for (const char *c = text; c && *c; ++c)
            hash = (hash ^ uint8_t(*c)) * 0x100000001b3ull;
        hash = (hash ^ 0xffu) * 0x100000001b3ull;
    };
    mix(url);
    mix(cause);
    // The code is mixed as one 32-bit value in a single step, not byte by byte.
    hash = (hash ^ static_cast<uint32_t>(error)) * 0x100000001b3ull;
    // Setting the low bit keeps the result nonzero, because 0 in last_failed_create means that no
    // failure is remembered.
    return hash | 1u;
}

} // namespace

qivra_error_t qivra_device_create(qivra_api_t *api, const char *url, qivra_device_t **device) {
    if (!api)
        return QIVRA_ERROR_INVALID_PARAMETER;
    if (!device)
        return QIVRA_FAIL(api, device_unit, QIVRA_ERROR_INVALID_PARAMETER);
    // The callback guard comes after the parameter checks, so a null output is reported as a bad
    // parameter even from inside a callback.
    if (is_callback_in_progress(api))
        return QIVRA_FAIL(api, device_unit, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    // Stays QIVRA_ERROR_INTERNAL for any device_create result the switch does not name.
    qivra_error_t error = QIVRA_ERROR_INTERNAL;
    device_cause_t cause;
    switch (device_create(api, device, url, &cause)) {
    // A success forgets the last failure, so the next failed create is logged at error level
    // again.
    case DEVICE_ERROR_NO_ERROR: api->last_failed_create.store(0, std::memory_order_relaxed); return QIVRA_ERROR_NO_ERROR;
    case DEVICE_ERROR_INVALID_PARAMETER: error = QIVRA_ERROR_INVALID_PARAMETER; break;
    case DEVICE_ERROR_CONNECTION_FAILED: error = QIVRA_ERROR_CONNECTION_FAILED; break;
    case DEVICE_ERROR_ALLOCATION_FAILED: error = QIVRA_ERROR_ALLOCATION_FAILED; break;
    case DEVICE_ERROR_CONNECTION_FAILED_DRIVER: error = QIVRA_ERROR_CONNECTION_FAILED_DRIVER; break;
    case DEVICE_ERROR_NOT_AVAILABLE: error = QIVRA_ERROR_NOT_AVAILABLE; break;
    default: break;
    }
    // An application started before the runtime retries at its own pace: the first failure is
    // news, the same one again (same URL, code and cause) is said at debug until another comes.
    const uint64_t kind = failure_kind(url, error, cause.text);
    // exchange stores this kind and returns the one before it. For example, two failed creates
    // with the same URL, code and cause log at error, then at debug; a different cause in between
    // makes the next one an error again. Relaxed order is enough because only the stored value is
    // compared.
    const bool again = api->last_failed_create.exchange(kind, std::memory_order_relaxed) == kind;
    // The cause is passed only when device_create wrote some text into it.
    return internal_log_qivra_error(api, device_unit, __LINE__, error, __func__,
                                    again ? QIVRA_LOG_LEVEL_DEBUG : QIVRA_LOG_LEVEL_ERROR,
                                    cause.text[0] ? cause.text : nullptr);
}

qivra_error_t qivra_device_destroy(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // Refused while a callback runs on this device, so a receiver cannot destroy the device that
    // is calling it.
    if (qivra_api::callback_in_progress(device))
        return QIVRA_FAIL(device->api, device_unit, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    device_destroy(device);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t qivra_wait_for_callbacks(int device_count, qivra_device_t *const *devices) {
    // These checks return without a log line, because no api is known until a device has been
    // entered.
    if (device_count < 1 || !devices)
        return QIVRA_ERROR_INVALID_PARAMETER;
    for (int i = 0; i < device_count; ++i)
        if (!devices[i])
            return QIVRA_ERROR_INVALID_PARAMETER;
    qivra_device_internal::pause_point(qivra_device_internal::pause_point_t::wait_begun);
    // Counted on every device before anything of one is read: a destroy on another thread frees
    // a device only after this wait has left it. One destroyed before is no device any more.
    const device_waits_scope_t waits(device_count, devices);
    if (!waits.entered)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // The first device's api is the one used for logging, and every other device must share it.
    qivra_api_t *api = devices[0]->api;
    for (int i = 1; i < device_count; ++i)
        if (devices[i]->api != api)
            return QIVRA_FAIL(api, device_unit, QIVRA_ERROR_CONFLICTING_API_INSTANCES);
    if (is_callback_in_progress(api))
        return QIVRA_FAIL(api, device_unit, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    // 0 means the callbacks were waited for and 1 means the wait ran out. Both return unlogged,
    // while results 2 to 4 are logged.
    switch (wait_for_callbacks(device_count, devices, callback_wait_us, api)) {
    case 0: return QIVRA_ERROR_NO_ERROR;
    case 1: return QIVRA_ERROR_TIMED_OUT;
    case 2: return QIVRA_FAIL(api, device_unit, QIVRA_ERROR_INVALID_PARAMETER); // more devices than one wait holds
    case 3: return QIVRA_FAIL(api, device_unit, QIVRA_ERROR_ALLOCATION_FAILED);
    case 4: // a device is lost; its processing says so from now on, at debug level
        return internal_log_qivra_error(api, device_unit, __LINE__, QIVRA_ERROR_CONNECTION_FAILED, __func__,
                                        QIVRA_LOG_LEVEL_ERROR, device_unkept_cause());
    default: return QIVRA_ERROR_INTERNAL;
    }
}

qivra_error_t qivra_device_process_callbacks(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    if (qivra_api::callback_in_progress(device))
        return QIVRA_FAIL(device->api, device_unit, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    qivra_error_t error = QIVRA_ERROR_INTERNAL;
    // Captured before processing, so the call that first finds the connection gone logs at error
    // and the calls after it log at debug.
    const bool was_lost = device->lost;
    switch (process_callbacks(device)) {
    case DEVICE_ERROR_NO_ERROR: return QIVRA_ERROR_NO_ERROR;
    // Any other result of process_callbacks is returned as QIVRA_ERROR_INTERNAL.
    case DEVICE_ERROR_CONNECTION_FAILED: error = QIVRA_ERROR_CONNECTION_FAILED; break;
    case DEVICE_ERROR_CONNECTION_FAILED_DRIVER: error = QIVRA_ERROR_CONNECTION_FAILED_DRIVER; break;
    case DEVICE_ERROR_ALLOCATION_FAILED: error = QIVRA_ERROR_ALLOCATION_FAILED; break;
    default: break;
    }
    // The call that finds the connection gone says so; those after it until a reconnect do not.
    return internal_log_qivra_error(device->api, device_unit, __LINE__, error, __func__,
                                    was_lost ? QIVRA_LOG_LEVEL_DEBUG : QIVRA_LOG_LEVEL_ERROR,
                                    device->lost ? device_connection_cause(device) : nullptr);
}

qivra_error_t qivra_device_clear_callback_buffers(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    if (qivra_api::callback_in_progress(device))
        return QIVRA_FAIL(device->api, device_unit, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    // Taken so that clearing does not interleave with another API call on this device.
    api_lock held(device);
    clear_callback_buffers(device);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t qivra_device_reconnect(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    if (qivra_api::callback_in_progress(device))
        return QIVRA_FAIL(device->api, device_unit, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    // Held for the whole reconnect, the in-process step and the device step alike.
    api_lock held(device);
    // An older tracker's waits watch its connection and channel, which the reconnect replaces.
    const device_reconnect_scope_t waits_kept_out(device);
    // A reconnect that cannot reach the device says why in one warning, for each new cause; its
    // failure line is at debug level, since an application retries at its own pace.
    if (device->module && !inprocess_reconnect(device)) {
        device_reconnect_failed(device);
        return internal_log_qivra_error(device->api, device_unit, __LINE__, QIVRA_ERROR_CONNECTION_FAILED, __func__,
                                        QIVRA_LOG_LEVEL_DEBUG, device_connection_cause(device));
    }
    // Connected again but a subscription refused is news: that line stays at error and names it.
    device_cause_t cause;
    // The level comes from device_failure_level. The text is the cause device_reconnect wrote, or
    // the connection's cause when it wrote none.
    if (device_reconnect(device, &cause) != DEVICE_ERROR_NO_ERROR)
        return internal_log_qivra_error(device->api, device_unit, __LINE__, QIVRA_ERROR_CONNECTION_FAILED, __func__,
                                        device_failure_level(device),
                                        cause.text[0] != '\0' ? cause.text : device_connection_cause(device));
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t qivra_update_timesync(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, device_unit, __func__};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    // Here the callback guard runs before the support check, unlike the property reads, which
    // check support first.
    if (call.in_callback(&error, __LINE__))
        return error;
    if (!command_supported(device, PRP_COMMAND_ENUM_TIMESYNC))
        return CALL_FAIL(call, QIVRA_ERROR_NOT_SUPPORTED);
    api_lock held(device);
    // Zero-initialised, and its contents are not used after the exchange; only the mapped result
    // is returned.
    prp_client_timesync_data_t exchange{};
    error = qivra_api::timesync_error(device_timesync(device->api, &device->timesync, device->client, &exchange));
    // A failure is logged through timesync_failed rather than the plain failure path.
    return error == QIVRA_ERROR_NO_ERROR ? error : call.timesync_failed(error, __LINE__);
}

qivra_error_t qivra_get_device_info(qivra_device_t *device, qivra_device_info_t *device_info) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, device_unit, __func__};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (refused(call, device_info, &error))
        return error;
    api_lock held(device);
    // The API lock is taken first, then the buffer mutex, which is held while connect_response is
    // read.
    sif_mutex_guard buffer_lock(device->buffer_mutex);
    const prp_command_device_connect_response_t &r = device->connect_response;
    const prp_type_device_info_t &info = r.device_info;
    // from_size bounds strnlen, so a source field that fills its array without a terminator is
    // still measured safely.
    struct field {
        char *to;
        size_t to_size;
        const char *from;
        size_t from_size;
    } fields[] = {
        {device_info->serial_number, sizeof device_info->serial_number, info.serial_number, sizeof info.serial_number},
        {device_info->model, sizeof device_info->model, info.model, sizeof info.model},
        {device_info->generation, sizeof device_info->generation, info.generation, sizeof info.generation},
        {device_info->firmware_version, sizeof device_info->firmware_version, info.firmware_version,
         sizeof info.firmware_version},
        {device_info->integration_id, sizeof device_info->integration_id, info.integration_id,
         sizeof info.integration_id},
        {device_info->calibration_version, sizeof device_info->calibration_version, info.calibration_version,
         sizeof info.calibration_version},
        {device_info->calibration_date, sizeof device_info->calibration_date, info.calibration_date,
         sizeof info.calibration_date},
        {device_info->lot_id, sizeof device_info->lot_id, info.lot_id, sizeof info.lot_id},
        {device_info->integration_type, sizeof device_info->integration_type, info.integration_type,
         sizeof info.integration_type},
        {device_info->runtime_build_version, sizeof device_info->runtime_build_version, r.build_version,
         sizeof r.build_version},
    };
    // Every text must fit its field whole; nothing is copied otherwise.
    for (const field &f : fields)
        if (strnlen(f.from, f.from_size) >= f.to_size)
            return CALL_FAIL(call, QIVRA_ERROR_INTERNAL);
    // Reached only when every text fits, so the output is either written whole or left untouched.
    // For example, a 16-character text with a 16-byte target fails the check, because the
    // terminator needs a 17th byte.
    for (const field &f : fields)
        terminated_string_copy(f.to, f.from, f.to_size);
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t qivra_get_track_box(qivra_device_t *device, qivra_track_box_t *track_box) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, device_unit, __func__};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (refused(call, track_box, &error))
        return error;
    api_lock held(device);
    // Zeroed first: every failure leaves the same defined box.
    *track_box = qivra_track_box_t{};
    // Only a device with a module has a track box; any other device fails as unsupported, with the
    // box zeroed.
    if (device->module) {
        error = platmod_zvp_get_track_box(device->module, track_box);
        if (error != QIVRA_ERROR_NO_ERROR)
            *track_box = qivra_track_box_t{};
        return CALL_MODULE(call, error);
    }
    return CALL_FAIL_BECAUSE(call, QIVRA_ERROR_NOT_SUPPORTED, qivra_api::cause_older_trackers_only);
}

qivra_error_t qivra_get_state_bool(qivra_device_t *device, qivra_state_t state, int32_t *value) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, device_unit, __func__, qivra_api::ask_t::get};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (refused(call, value, &error))
        return error;
    prp_property_enum_t property;
    // An unknown state fails here, before any support check or read.
    switch (state) {
    case QIVRA_STATE_POWER_SAVE_ACTIVE: property = PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE; break;
    case QIVRA_STATE_REMOTE_WAKE_ACTIVE: property = PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE; break;
    case QIVRA_STATE_DEVICE_PAUSED: property = PRP_PROPERTY_ENUM_DEVICE_PAUSED; break;
    case QIVRA_STATE_EXCLUSIVE_MODE: property = PRP_PROPERTY_ENUM_EXCLUSIVE_MODE; break;
    case QIVRA_STATE_CALIBRATION_ACTIVE: property = PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE; break;
    default: return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    }
    prp_property_union_t read{};
    error = read_property(call, property, &read);
    if (error == QIVRA_ERROR_NO_ERROR) {
        // Only the union's first byte is taken, as device_calibrating does. *value receives it as
        // 0 to 255 without being normalised to 1.
        uint8_t first = 0;
        std::memcpy(&first, &read, 1);
        *value = first;
    }
    return error;
}

qivra_error_t qivra_get_state_uint32(qivra_device_t *device, qivra_state_t state, uint32_t *value) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, device_unit, __func__, qivra_api::ask_t::get};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (refused(call, value, &error))
        return error;
    // QIVRA_STATE_CALIBRATION_ID is the only state this function reads; every other state fails as
    // a bad parameter.
    if (state != QIVRA_STATE_CALIBRATION_ID)
        return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    prp_property_union_t read{};
    error = read_property(call, PRP_PROPERTY_ENUM_CALIBRATION_ID, &read);
    // The first four bytes of the union are copied unchanged into *value.
    if (error == QIVRA_ERROR_NO_ERROR)
        std::memcpy(value, &read, sizeof *value);
    return error;
}

qivra_error_t qivra_get_state_string(qivra_device_t *device, qivra_state_t state, char *value) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, device_unit, __func__};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (refused(call, value, &error))
        return error;
    // The lock is taken before the state is checked, so an invalid state is also refused while the
    // lock is held.
    api_lock held(device);
    if (state != QIVRA_STATE_FAULT && state != QIVRA_STATE_WARNING)
        return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    // Fault and warning texts come only from a module; the module writes straight into the
    // caller's buffer.
    if (device->module)
        return CALL_MODULE(call, state == QIVRA_STATE_FAULT ? platmod_zvp_get_state_fault(device->module, value)
                                                            : platmod_zvp_get_state_warning(device->module, value));
    return CALL_FAIL_BECAUSE(call, QIVRA_ERROR_NOT_SUPPORTED, qivra_api::cause_older_trackers_only);
}

qivra_error_t qivra_capability_supported(qivra_device_t *device, qivra_capability_t capability,
                                         qivra_supported_t *supported) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, device_unit, __func__};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    // Checked in this order: null output, then a negative id, then the callback guard.
    if (!supported)
        return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    if (static_cast<int>(capability) < 0)
        return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    if (call.in_callback(&error, __LINE__))
        return error;
    api_lock held(device);
    *supported = QIVRA_NOT_SUPPORTED;
    // True only when every listed command is supported.
    auto all_commands = [device](std::initializer_list<prp_command_enum_t> commands) {
        for (prp_command_enum_t c : commands)
            if (!command_supported(device, c))
                return false;
        return true;
    };
    // Capabilities that a compound-stream entry answers: it lists the sub-stream.
    static constexpr struct {
        qivra_capability_t capability;
        prp_compound_stream_enum_t compound;
        prp_stream_enum_t stream;
    } compound_capabilities[] = {
        {QIVRA_CAPABILITY_COMBINED_GAZE_VR, PRP_COMPOUND_STREAM_ENUM_WEARABLE, PRP_STREAM_ENUM_WEARABLE_3D_GAZE_COMBINED},
        {QIVRA_CAPABILITY_COMPOUND_STREAM_USER_POSITION_GUIDE_XY, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
         PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY},
        {QIVRA_CAPABILITY_COMPOUND_STREAM_USER_POSITION_GUIDE_Z, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
         PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z},
        {QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_PUPIL_DIAMETER, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
         PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER},
        {QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_PUPIL_POSITION, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
         PRP_STREAM_ENUM_WEARABLE_PUPIL_POSITION},
        {QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_EYE_OPENNESS, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
         PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS},
        {QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_3D_GAZE_PER_EYE, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
         PRP_STREAM_ENUM_WEARABLE_3D_GAZE_PER_EYE},
        {QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_USER_POSITION_GUIDE_XY, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
         PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY},
        {QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_TRACKING_IMPROVEMENTS, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
         PRP_STREAM_ENUM_WEARABLE_TRACKING_IMPROVEMENTS},
        {QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_CONVERGENCE_DISTANCE, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
         PRP_STREAM_ENUM_WEARABLE_CONVERGENCE_DISTANCE},
        {QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_IMPROVE_USER_POSITION_HMD, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
         PRP_STREAM_ENUM_WEARABLE_IMPROVE_USER_POSITION_HMD},
        {QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_INCREASE_EYE_RELIEF, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
         PRP_STREAM_ENUM_WEARABLE_INCREASE_EYE_RELIEF},
    };
    bool yes = false;
    switch (capability) {
    case QIVRA_CAPABILITY_DISPLAY_AREA_WRITABLE:
        yes = property_set_supported(device, PRP_PROPERTY_ENUM_DISPLAY_AREA);
        break;
    case QIVRA_CAPABILITY_CALIBRATION_2D:
        yes = all_commands({PRP_COMMAND_ENUM_CALIBRATION_START, PRP_COMMAND_ENUM_CALIBRATION_STOP,
                            PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D,
                            PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY});
        break;
    case QIVRA_CAPABILITY_CALIBRATION_3D:
        yes = all_commands({PRP_COMMAND_ENUM_CALIBRATION_START, PRP_COMMAND_ENUM_CALIBRATION_STOP,
                            PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D,
                            PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY});
        break;
    case QIVRA_CAPABILITY_CALIBRATION_PER_EYE:
    case QIVRA_CAPABILITY_FACE_TYPE:
    case QIVRA_CAPABILITY_COMBINED_GAZE_VR:
        // The module answers these itself; a runtime device answers per eye and face type never.
        if (device->module) {
            switch (capability) {
            case QIVRA_CAPABILITY_CALIBRATION_PER_EYE:
                return CALL_MODULE(call, platmod_zvp_capability_supported_calibration_per_eye(device->module, supported));
            case QIVRA_CAPABILITY_FACE_TYPE:
                return CALL_MODULE(call, platmod_zvp_capability_supported_face_type(device->module, supported));
            default:
                return CALL_MODULE(call, platmod_zvp_capability_supported_combined_gaze_vr(device->module, supported));
            }
        }
        // A device without a module leaves yes false here. COMBINED_GAZE_VR is then answered by
        // the table below, while per eye and face type stay unsupported.
        break;
    case QIVRA_CAPABILITY_WEARABLE_LIMITED_IMAGE:
        yes = stream_in_list(device, PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE);
        break;
    default:
        break; // reserved and unknown ids: not supported unless the table below lists them
    }
    // Runs after the switch for every capability; a table match replaces whatever the switch set.
    // Each capability appears in the table at most once.
    for (const auto &c : compound_capabilities)
        if (c.capability == capability)
            yes = compound_stream_lists(device, c.compound, c.stream);
    *supported = yes ? QIVRA_SUPPORTED : QIVRA_NOT_SUPPORTED;
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t qivra_stream_supported(qivra_device_t *device, qivra_stream_t stream, qivra_supported_t *supported) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, device_unit, __func__};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    // A negative stream id is refused; any other value goes to supports_stream unchecked.
    if (!supported || static_cast<int>(stream) < 0)
        return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    if (call.in_callback(&error, __LINE__))
        return error;
    api_lock held(device);
    *supported = supports_stream(device, stream) ? QIVRA_SUPPORTED : QIVRA_NOT_SUPPORTED;
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t qivra_get_firmware_upgrade_state(qivra_device_t *device, int32_t *state) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, device_unit, __func__};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (refused(call, state, &error))
        return error;
    api_lock held(device);
    sif_mutex_guard buffer_lock(device->buffer_mutex);
    *state = device->connect_response.firmware_upgrading ? 1 : 0;
    return QIVRA_ERROR_NO_ERROR;
}
