// The internal family, first part: internal device information, the pass-through custom
// command, the operations only older trackers served in-process offer, power save, remote wake
// and pause, and the internal capability questions.
#include <cstring>

#include "client/api/api_table.h"
#include "client/api/qivra_internal.h"
#include "client/legacy/platmod_legacy_zvp.h"

using namespace qivra_device;
using qivra_api::call_t;
using qivra_api::gate_t;
using qivra_api::row_t;

namespace {

using qivra_internal::unit;

// An operation only the legacy platform module offers: its pointer arguments in order, the
// callback guard, the API mutex; a device without the module answers NOT_SUPPORTED; otherwise
// the module's result, a failure with this function's line.
template <typename Module>
qivra_error_t legacy_only(qivra_device_t *device, const char *function, std::initializer_list<const void *> required,
                          Module &&module) {
    // A null device is answered here directly, before any call record on the device exists to
    // report the failure through.
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // run_row checks the required pointers and the guards before the lambda runs. CALL_MODULE
    // turns the module's result into this call's error. The lambda captures module by reference,
    // so the module function is called only inside run_row, with the device's module pointer.
    return qivra_api::run_row(device, unit, {function, gate_t::none, 0, true}, required,
                              [&](const call_t &call) { return CALL_MODULE(call, module(device->module)); });
}

// Turns a receiver or callback into a const void pointer, so that it can stand in the required
// list beside data pointers.
template <typename F> const void *fn(F f) { return reinterpret_cast<const void *>(f); }

// Power save, remote wake and pause: one boolean property each, written as a 32-bit word.
struct property_switch_t {
    // Function name, the property_set gate, the property id to write, and false.
    row_t row;
    // 1 for activate and pause, 0 for deactivate and resume.
    uint32_t value;
};

constexpr gate_t set_gate = gate_t::property_set;
// The public functions below pick their entry by position, 0 to 5. Reordering this table changes
// which property and value each of those functions writes.
constexpr property_switch_t switches[] = {
    {{"qivra_power_save_activate", set_gate, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, false}, 1},
    {{"qivra_power_save_deactivate", set_gate, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, false}, 0},
    {{"qivra_remote_wake_activate", set_gate, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, false}, 1},
    {{"qivra_remote_wake_deactivate", set_gate, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, false}, 0},
    {{"qivra_pause_device", set_gate, PRP_PROPERTY_ENUM_DEVICE_PAUSED, false}, 1},
    {{"qivra_resume_device", set_gate, PRP_PROPERTY_ENUM_DEVICE_PAUSED, false}, 0},
};

qivra_error_t switch_property(qivra_device_t *device, const property_switch_t &s) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // No required pointers: the only argument is the device, and it has been checked above.
    return qivra_api::run_row(device, unit, s.row, {}, [&](const call_t &call) {
        // Zero-initialised, so every byte of the union past the 32-bit word stays zero.
        prp_property_union_t value{};
        // Copies only the four bytes of the word into the start of the union. For example, value 1
        // gives a first word of 1 and zeros after it.
        std::memcpy(&value, &s.value, sizeof s.value);
        // The row's id field holds the property enum as a plain number, so it is cast back here.
        return qivra_api::property_write(call, static_cast<prp_property_enum_t>(s.row.id), value);
    });
}

// The queries answered from the connect answer: a null output, then a negative id, are refused
// before the callback guard.
template <typename Body>
qivra_error_t query(qivra_device_t *device, const char *function, const qivra_supported_t *out, int id, Body &&body) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // Built only so that the argument failures below are reported under this function's name.
    const call_t call{device, unit, function};
    // out is only tested here. The body is what writes it, and only after run_row lets it run.
    if (!out || id < 0)
        return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    // No gate and id 0: the answer comes from what the device already holds, so the row names no
    // command or property.
    return qivra_api::run_row(device, unit, {function, gate_t::none, 0, false}, {}, body);
}

// Carries the application's receiver through prp_client_command's single user pointer.
struct custom_command_target {
    qivra_data_receiver_t receiver;
    void *user_data;
};

// Hands the response's custom payload to the application. The size is narrowed to 32 bits to fit
// the receiver's signature.
void deliver_custom_response(const prp_command_response_union_t *response, void *user) {
    auto *target = static_cast<custom_command_target *>(user);
    const prp_binary_t &data = response->custom_command.data;
    target->receiver(data.data, static_cast<uint32_t>(data.size), target->user_data);
}

} // namespace

qivra_error_t qivra_get_device_info_internal(qivra_device_t *device, qivra_device_info_internal_t *info) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // info goes in run_row's required list, so a null info is refused before the lambda runs.
    const row_t row{__func__, gate_t::none, 0, false};
    return qivra_api::run_row(device, unit, row, {info}, [&](const call_t &call) {
        // Held for the whole read and copy, so connect_response is read under buffer_mutex and
        // never outside it.
        sif_mutex_guard buffer_lock(device->buffer_mutex);
        // A reference into the device's stored connect answer, not a copy, which is why the lock
        // above must stay held.
        const prp_type_device_info_internal_t &stored = device->connect_response.device_info_internal;
        // Both texts must fit whole; the caller's record is not written otherwise.
        if (strnlen(stored.platform_type, sizeof stored.platform_type) >= sizeof info->platform_type ||
            strnlen(stored.sub_platform_type, sizeof stored.sub_platform_type) >= sizeof info->sub_platform_type)
            return CALL_FAIL(call, QIVRA_ERROR_INTERNAL);
        // The length check above has already shown that each copy fits together with its
        // terminator.
        terminated_string_copy(info->platform_type, stored.platform_type, sizeof info->platform_type);
        terminated_string_copy(info->sub_platform_type, stored.sub_platform_type, sizeof info->sub_platform_type);
        return QIVRA_ERROR_NO_ERROR;
    });
}

qivra_error_t qivra_send_custom_command(qivra_device_t *device, uint32_t command_id, const void *data,
                                        uint32_t size, qivra_data_receiver_t receiver, void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // The row is built before the argument checks, but only run_row uses it.
    const row_t row{__func__, gate_t::command, PRP_COMMAND_ENUM_CUSTOM_COMMAND, false};
    // A null buffer, a zero size or a null receiver is refused before the callback guard and the
    // mutex are reached.
    if (!data || size == 0 || !receiver)
        return CALL_FAIL((call_t{device, unit, __func__}), QIVRA_ERROR_INVALID_PARAMETER);
    return qivra_api::run_row(device, unit, row, {}, [&](const call_t &call) {
        // Zero-initialised, so only the id and the data fields carry values.
        prp_command_request_union_t request{};
        request.custom_command.custom_command_id = command_id;
        // Points at the caller's buffer and does not copy it. The buffer must stay valid until
        // prp_client_command returns.
        request.custom_command.data = {data, size};
        // The receiver runs under the API mutex: a call on this device from inside it is refused
        // rather than locking the mutex again.
        custom_command_target target{receiver, user_data};
        // target lives in this lambda's frame, so deliver_custom_response may only be called
        // before prp_client_command returns. prp_result maps the client's error and records this
        // line with it.
        return call.prp_result(prp_client_command(device->client, PRP_COMMAND_ENUM_CUSTOM_COMMAND, &request,
                                                  deliver_custom_response, &target),
                               __LINE__);
    });
}

// The receiver is the only required pointer. Stream types come only from the legacy module.
qivra_error_t qivra_enumerate_stream_types(qivra_device_t *device, qivra_stream_type_receiver_t receiver,
                                           void *user_data) {
    return legacy_only(device, __func__, {fn(receiver)},
                       [&](platmod_t *m) { return platmod_zvp_enumerate_stream_types(m, receiver, user_data); });
}

qivra_error_t qivra_enumerate_stream_type_columns(qivra_device_t *device, qivra_stream_id_t stream,
                                                  qivra_stream_type_column_receiver_t receiver, void *user_data) {
    // stream is passed to the module unchecked.
    return legacy_only(device, __func__, {fn(receiver)}, [&](platmod_t *m) {
        return platmod_zvp_enumerate_stream_type_columns(m, stream, receiver, user_data);
    });
}

qivra_error_t qivra_enumerate_extensions(qivra_device_t *device, qivra_extension_receiver_t receiver,
                                         void *user_data) {
    return legacy_only(device, __func__, {fn(receiver)},
                       [&](platmod_t *m) { return platmod_zvp_enumerate_extensions(m, receiver, user_data); });
}

qivra_error_t qivra_enumerate_enabled_extensions(qivra_device_t *device, qivra_extension_receiver_t receiver,
                                                 void *user_data) {
    return legacy_only(device, __func__, {fn(receiver)}, [&](platmod_t *m) {
        return platmod_zvp_enumerate_enabled_extensions(m, receiver, user_data);
    });
}

// No pointer arguments, so nothing is required. extension goes to the module unchecked.
qivra_error_t qivra_enable_extension(qivra_device_t *device, int32_t extension) {
    return legacy_only(device, __func__, {},
                       [&](platmod_t *m) { return platmod_zvp_enable_extension(m, extension); });
}

qivra_error_t qivra_image_subscribe(qivra_device_t *device, qivra_image_callback_t callback, void *user_data) {
    return legacy_only(device, __func__, {fn(callback)},
                       [&](platmod_t *m) { return platmod_zvp_image_subscribe(m, callback, user_data); });
}

qivra_error_t qivra_image_unsubscribe(qivra_device_t *device) {
    // The module function takes only the module pointer, so it is passed directly instead of
    // through a lambda.
    return legacy_only(device, __func__, {}, platmod_zvp_image_unsubscribe);
}

qivra_error_t qivra_clean_ir_subscribe(qivra_device_t *device, qivra_clean_ir_image_callback_t callback,
                                       void *user_data) {
    return legacy_only(device, __func__, {fn(callback)},
                       [&](platmod_t *m) { return platmod_zvp_clean_ir_subscribe(m, callback, user_data); });
}

qivra_error_t qivra_clean_ir_unsubscribe(qivra_device_t *device) {
    return legacy_only(device, __func__, {}, platmod_zvp_clean_ir_unsubscribe);
}

qivra_error_t qivra_gaze_raw_subscribe(qivra_device_t *device, qivra_gaze_raw_callback_t callback, void *user_data) {
    return legacy_only(device, __func__, {fn(callback)},
                       [&](platmod_t *m) { return platmod_zvp_gaze_raw_subscribe(m, callback, user_data); });
}

qivra_error_t qivra_gaze_raw_unsubscribe(qivra_device_t *device) {
    return legacy_only(device, __func__, {}, platmod_zvp_gaze_raw_unsubscribe);
}

qivra_error_t qivra_foveated_rendering_gaze_point_subscribe(qivra_device_t *device,
                                                            qivra_foveated_rendering_gaze_point_callback_t callback,
                                                            void *user_data) {
    return legacy_only(device, __func__, {fn(callback)}, [&](platmod_t *m) {
        return platmod_zvp_foveated_rendering_gaze_point_subscribe(m, callback, user_data);
    });
}

qivra_error_t qivra_foveated_rendering_gaze_point_unsubscribe(qivra_device_t *device) {
    return legacy_only(device, __func__, {}, platmod_zvp_foveated_rendering_gaze_point_unsubscribe);
}

qivra_error_t qivra_diagnostics_dump_images(qivra_device_t *device, int32_t image_count, int32_t delay) {
    // image_count and delay go to the module as given. No range is checked here.
    return legacy_only(device, __func__, {},
                       [&](platmod_t *m) { return platmod_zvp_diagnostics_dump_images(m, image_count, delay); });
}

qivra_error_t qivra_diagnostics_get_data(qivra_device_t *device, int32_t data_id, qivra_data_receiver_t receiver,
                                         void *user_data) {
    return legacy_only(device, __func__, {fn(receiver)}, [&](platmod_t *m) {
        return platmod_zvp_diagnostics_get_data(m, data_id, receiver, user_data);
    });
}

qivra_error_t qivra_get_display_info(qivra_device_t *device, qivra_display_info_t *display_info) {
    // display_info is an output, required to be non-null.
    return legacy_only(device, __func__, {display_info},
                       [&](platmod_t *m) { return platmod_zvp_get_display_info(m, display_info); });
}

qivra_error_t qivra_get_gaze_hid_enabled(qivra_device_t *device, qivra_gaze_hid_t *gaze_hid) {
    return legacy_only(device, __func__, {gaze_hid},
                       [&](platmod_t *m) { return platmod_zvp_get_gaze_hid_enabled(m, gaze_hid); });
}

qivra_error_t qivra_get_configuration_key(qivra_device_t *device, unsigned char *configuration_key,
                                          const char *key_name) {
    // Both pointers are required, listed in argument order.
    return legacy_only(device, __func__, {configuration_key, key_name}, [&](platmod_t *m) {
        return platmod_zvp_get_configuration_key(m, configuration_key, key_name);
    });
}

qivra_error_t qivra_send_statistics(qivra_device_t *device, const char *application_name, const char *statistics) {
    // Without the API mutex: the lumora service client has a request lock of its own.
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // Built before the argument check so that the failure is reported under this function's name.
    const call_t call{device, unit, __func__};
    // Filled by in_callback with the error to return when the call comes from inside a receiver.
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (!application_name || !statistics)
        return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    // The callback check comes before the module check, so a call from a receiver is refused even
    // on a device that has the module.
    if (call.in_callback(&error, __LINE__))
        return error;
    // With no legacy module the statistics have nowhere to go, so the call answers NOT_SUPPORTED
    // and gives the cause.
    if (!device->module)
        return CALL_FAIL_BECAUSE(call, QIVRA_ERROR_NOT_SUPPORTED, qivra_api::cause_older_trackers_only);
    return CALL_MODULE(call, platmod_zvp_send_statistics(device->module, application_name, statistics));
}

// Each of these six functions passes its own entry of switches, by position.
qivra_error_t qivra_power_save_activate(qivra_device_t *device) { return switch_property(device, switches[0]); }
qivra_error_t qivra_power_save_deactivate(qivra_device_t *device) { return switch_property(device, switches[1]); }
qivra_error_t qivra_remote_wake_activate(qivra_device_t *device) { return switch_property(device, switches[2]); }
qivra_error_t qivra_remote_wake_deactivate(qivra_device_t *device) { return switch_property(device, switches[3]); }
qivra_error_t qivra_pause_device(qivra_device_t *device) { return switch_property(device, switches[4]); }
qivra_error_t qivra_resume_device(qivra_device_t *device) { return switch_property(device, switches[5]); }

qivra_error_t qivra_internal_capability_supported(qivra_device_t *device, qivra_internal_capability_t capability,
                                                  qivra_supported_t *supported) {
    // Ids the enumeration does not name are valid questions: read as a plain number.
    const int id = static_cast<int>(capability);
    // Negative ids and a null supported are refused by query before this body runs.
    return query(device, __func__, supported, id, [&](const call_t &call) {
        // Written before any answer, so that a refusal below leaves "not supported" too.
        *supported = QIVRA_NOT_SUPPORTED;
        bool yes = false;
        switch (id) {
        // The legacy module writes supported itself. This case returns at once and skips the final
        // write below.
        case QIVRA_INTERNAL_CAPABILITY_EYEBALL_CENTER:
            // Only the legacy module can tell.
            if (!device->module)
                return CALL_FAIL_BECAUSE(call, QIVRA_ERROR_NOT_SUPPORTED, qivra_api::cause_older_trackers_only);
            return CALL_MODULE(call, platmod_zvp_internal_capability_supported_eyeball_center(device->module, supported));
        case QIVRA_INTERNAL_CAPABILITY_DIAGNOSTIC_IMAGES_RETRIEVE:
            // The remaining cases read what the device's connect answer lists as supported. A
            // refusal never comes from these cases.
            yes = command_supported(device, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE);
            break;
        case QIVRA_INTERNAL_CAPABILITY_REMOTE_WAKE:
            yes = property_set_supported(device, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE);
            break;
        case QIVRA_INTERNAL_CAPABILITY_POWER_SAVE:
            yes = property_set_supported(device, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE);
            break;
        case QIVRA_INTERNAL_CAPABILITY_FACE_ID:
            // All five must hold: two commands, one property set and two property gets. If any one
            // is missing, the capability is reported as not supported.
            yes = command_supported(device, PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR) &&
                  command_supported(device, PRP_COMMAND_ENUM_FACE_ID_ENROLL) &&
                  property_set_supported(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS) &&
                  property_get_supported(device, PRP_PROPERTY_ENUM_FACE_ID_STATE) &&
                  property_get_supported(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS);
            break;
        case QIVRA_INTERNAL_CAPABILITY_LOGS_RETRIEVE:
            yes = command_supported(device, PRP_COMMAND_ENUM_LOGS_RETRIEVE);
            break;
        default: break; // unknown ids are never supported
        }
        *supported = yes ? QIVRA_SUPPORTED : QIVRA_NOT_SUPPORTED;
        // Only the eyeball-center case can return an error from inside this body.
        return QIVRA_ERROR_NO_ERROR;
    });
}

qivra_error_t qivra_internal_stream_supported(qivra_device_t *device, qivra_internal_stream_t stream,
                                              qivra_supported_t *supported) {
    const int id = static_cast<int>(stream);
    // query has already refused a negative id, so the cast back to the enum only sees values of
    // zero or more.
    return query(device, __func__, supported, id, [&](const call_t &) {
        *supported = supports_internal_stream(device, static_cast<qivra_internal_stream_t>(id)) ? QIVRA_SUPPORTED
                                                                                               : QIVRA_NOT_SUPPORTED;
        return QIVRA_ERROR_NO_ERROR;
    });
}

// Answers without the API mutex: the answer never depends on the device, and a caller inside a
// receiver run under that mutex must not wait for it.
qivra_error_t qivra_set_display_info(qivra_device_t *device, const qivra_display_info_t *display_info) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // A null display_info is reported as a failure. A non-null one gets NOT_SUPPORTED below
    // without a failure being reported.
    if (!display_info)
        return QIVRA_FAIL(device->api, unit, QIVRA_ERROR_INVALID_PARAMETER);
    return QIVRA_ERROR_NOT_SUPPORTED;
}

qivra_error_t qivra_set_fw_upgrade_allowed(qivra_api_t *api, int32_t) {
    // Every call fails with NOT_SUPPORTED. The int32_t argument is never read.
    return QIVRA_FAIL_BECAUSE(api, unit, QIVRA_ERROR_NOT_SUPPORTED, "the runtime brings firmware up to date on its own");
}
