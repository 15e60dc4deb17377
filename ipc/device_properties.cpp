// Property reads, writes and enumerations of the message handler: one platform-module call per
// request, its result through the error table, the value converted between the module's types
// and PRP's.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ipc/device.h"
#include "ipc/device_dispatch.h"
#include "ipc/device_handlers.h"

namespace {

// Only exactly 1 counts as on; for example, 2 reads as off.
bool is_on(uint32_t value) { return value == 1; }

// The same three corners on both sides.
template <typename To, typename From> void copy_corners(To &to, const From &from) {
    // Only top_left's byte sizes are compared at compile time. All three corners are copied
    // bytewise using the destination's sizes.
    static_assert(sizeof to.top_left == sizeof from.top_left);
    std::memcpy(to.top_left, from.top_left, sizeof to.top_left);
    std::memcpy(to.top_right, from.top_right, sizeof to.top_right);
    std::memcpy(to.bottom_left, from.bottom_left, sizeof to.bottom_left);
}

// The two lens arrays are copied bytewise; the static_assert ties together only the sizes of the
// first array on the two sides.
template <typename To, typename From> void copy_lens(To &to, const From &from) {
    static_assert(sizeof to.first == sizeof from.first);
    std::memcpy(to.first, from.first, sizeof to.first);
    std::memcpy(to.second, from.second, sizeof to.second);
}

// set_property converts one PRP value into the module's type and calls the matching setter. It
// returns the module's error, which the caller maps through prp_error_from_platmod. A property
// without a case here answers NOT_SUPPORTED.
platmod_error_t set_property(device_t *device, const prp_property_notification_t &request) {
    platmod_t *module = zozo_platmod(device->server);
    const platmod_device_handle_t handle = device_platmod_handle(device);
    const prp_property_union_t &value = request.value;
    switch (request.property) {
    case PRP_PROPERTY_ENUM_DISPLAY_AREA: {
        platmod_display_area_t area{};
        copy_corners(area, value.display_area);
        return platmod_property_display_area_set(module, handle, &area);
    }
    case PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE:
        // Any nonzero PRP value is sent as 1; the read side counts only 1 as on.
        return platmod_property_power_save_active_set(module, handle, value.power_save_active ? 1 : 0);
    case PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE:
        return platmod_property_remote_wake_active_set(module, handle, value.remote_wake_active ? 1 : 0);
    case PRP_PROPERTY_ENUM_DEVICE_PAUSED:
        return platmod_property_device_paused_set(module, handle, value.device_paused ? 1 : 0);
    case PRP_PROPERTY_ENUM_DEVICE_NAME: {
        char name[PLATMOD_DEVICE_NAME_SIZE] = {};
        // The client's name cut to the module's size, terminated.
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof name - 1), value.device_name);
        return platmod_property_device_name_set(module, handle, name);
    }
    case PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY:
        return platmod_property_advanced_gaze_output_frequency_set(module, handle,
                                                                   value.advanced_gaze_output_frequency);
    case PRP_PROPERTY_ENUM_LENS_CONFIGURATION: {
        platmod_lens_configuration_t lens{};
        copy_lens(lens, value.lens_configuration);
        return platmod_property_lens_configuration_set(module, handle, &lens);
    }
    case PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS: {
        // The setter takes a pointer, so the value is passed through a local copy.
        const uint32_t parameters = value.face_id_parameters;
        return platmod_property_face_id_parameters_set(module, handle, &parameters);
    }
    case PRP_PROPERTY_ENUM_ENABLED_EYE: {
        // PRP 1 maps to FIRST and 2 maps to SECOND; any other value, 0 included, maps to BOTH.
        const platmod_enabled_eye_t eye = value.enabled_eye == 1   ? PLATMOD_ENABLED_EYE_FIRST
                                          : value.enabled_eye == 2 ? PLATMOD_ENABLED_EYE_SECOND
                                                                   : PLATMOD_ENABLED_EYE_BOTH;
        return platmod_property_enabled_eye_set(module, handle, eye);
    }
    default:
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
}

// A module record with counts beyond what PRP can carry is refused rather than cut.
platmod_error_t convert_hardware_configuration(const platmod_hardware_configuration_t &in,
                                               prp_type_hardware_configuration_t &out) {
    // Every count is checked before anything is written, so a refused record leaves out untouched.
    // Example: camera_count of PRP_MAX_HW_CAMERAS plus 1 returns INTERNAL, and the client gets the
    // mapped error.
    if (in.camera_count > PRP_MAX_HW_CAMERAS || in.point_count > PRP_MAX_HW_POINTS) return PLATMOD_ERROR_INTERNAL;
    // The per-camera value counts must be checked as well, because each camera's values are copied
    // using its count below.
    for (uint32_t i = 0; i < in.camera_count; ++i)
        if (in.cameras[i].value_count > PRP_MAX_HW_CAMERA_VALUES) return PLATMOD_ERROR_INTERNAL;
    out.camera_count = in.camera_count;
    for (uint32_t i = 0; i < in.camera_count; ++i) {
        const platmod_hardware_camera_t &c = in.cameras[i];
        prp_hw_camera_t &o = out.cameras[i];
        o.a = c.a;
        o.b = c.b;
        o.c = c.c;
        std::memcpy(o.d, c.d, sizeof o.d);
        std::memcpy(o.e, c.e, sizeof o.e);
        o.f = int32_t(c.f);
        o.g = int32_t(c.g);
        o.h = int32_t(c.h);
        // A zero or negative count becomes 0, so the copy below moves no bytes for that camera.
        // Example: -3 becomes 0.
        o.value_count = c.value_count > 0 ? uint32_t(c.value_count) : 0;
        std::memcpy(o.values, c.values, sizeof o.values[0] * o.value_count);
        std::memcpy(o.i, c.i, sizeof o.i);
        std::memcpy(o.j, c.j, sizeof o.j);
        o.k = c.k;
    }
    out.point_count = in.point_count;
    std::memcpy(out.points, in.points, sizeof out.points[0] * in.point_count);
    // Module values 0 to 2 become 1 to 3; anything else becomes 0. Examples: -1 gives 0 and 3
    // gives 0.
    out.last_value = in.last_value >= 0 && in.last_value <= 2 ? in.last_value + 1 : 0;
    return PLATMOD_ERROR_NO_ERROR;
}

// The module's bool-like reads: on only when the module says 1.
template <typename Get> platmod_error_t get_flag(Get get, bool *out) {
    platmod_bool_t value{};
    const platmod_error_t result = get(&value);
    if (result == PLATMOD_ERROR_NO_ERROR) *out = is_on(uint32_t(value));
    return result;
}

platmod_error_t get_property(device_t *device, prp_property_enum_t property, prp_property_union_t &out) {
    platmod_t *module = zozo_platmod(device->server);
    const platmod_device_handle_t handle = device_platmod_handle(device);
    switch (property) {
    case PRP_PROPERTY_ENUM_DISPLAY_AREA: {
        platmod_display_area_t area{};
        const platmod_error_t result = platmod_property_display_area_get(module, handle, &area);
        if (result == PLATMOD_ERROR_NO_ERROR) copy_corners(out.display_area, area);
        return result;
    }
    case PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE:
        return get_flag([&](platmod_bool_t *v) { return platmod_property_power_save_active_get(module, handle, v); },
                        &out.power_save_active);
    case PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE: {
        // This read goes through an int rather than platmod_bool_t, so get_flag does not fit, but
        // the same rule applies: only 1 counts as on.
        int active = 0;
        const platmod_error_t result = platmod_property_remote_wake_active_get(module, handle, &active);
        if (result == PLATMOD_ERROR_NO_ERROR) out.remote_wake_active = active == 1;
        return result;
    }
    case PRP_PROPERTY_ENUM_DEVICE_PAUSED:
        return get_flag([&](platmod_bool_t *v) { return platmod_property_device_paused_get(module, handle, v); },
                        &out.device_paused);
    case PRP_PROPERTY_ENUM_EXCLUSIVE_MODE:
        return get_flag([&](platmod_bool_t *v) { return platmod_property_exclusive_mode_get(module, handle, v); },
                        &out.exclusive_mode);
    case PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE:
        return get_flag(
            [&](platmod_bool_t *v) { return platmod_property_calibration_active_get(module, handle, v); },
            &out.calibration_active);
    case PRP_PROPERTY_ENUM_CALIBRATION_ID: {
        uint32_t id = 0;
        const platmod_error_t result = platmod_property_calibration_id_get(module, handle, &id);
        if (result == PLATMOD_ERROR_NO_ERROR) out.calibration_id = id;
        return result;
    }
    case PRP_PROPERTY_ENUM_DEVICE_NAME: {
        char name[PLATMOD_DEVICE_NAME_SIZE] = {};
        const platmod_error_t result = platmod_property_device_name_get(module, handle, name);
        if (result == PLATMOD_ERROR_NO_ERROR) {
            // The module's text may lack its NUL; never read past its array.
            const size_t length = strnlen(name, sizeof name);
            std::memset(out.device_name, 0, sizeof out.device_name);
            std::memcpy(out.device_name, name, std::min(length, sizeof out.device_name - 1));
        }
        return result;
    }
    case PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY: {
        float frequency = 0;
        const platmod_error_t result =
            platmod_property_advanced_gaze_output_frequency_get(module, handle, &frequency);
        if (result == PLATMOD_ERROR_NO_ERROR) out.advanced_gaze_output_frequency = frequency;
        return result;
    }
    case PRP_PROPERTY_ENUM_LENS_CONFIGURATION: {
        platmod_lens_configuration_t lens{};
        const platmod_error_t result = platmod_property_lens_configuration_get(module, handle, &lens);
        if (result == PLATMOD_ERROR_NO_ERROR) copy_lens(out.lens_configuration, lens);
        return result;
    }
    case PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION: {
        // The record lives per thread rather than in this call's frame. It is reset before each
        // read, so nothing from an earlier request on the same thread carries over into the
        // conversion.
        static thread_local platmod_hardware_configuration_t configuration;
        configuration = {};
        const platmod_error_t result = platmod_property_hardware_configuration_get(module, handle, &configuration);
        if (result != PLATMOD_ERROR_NO_ERROR) return result;
        return convert_hardware_configuration(configuration, out.hardware_configuration);
    }
    case PRP_PROPERTY_ENUM_FACE_ID_STATE: {
        uint32_t state = 0;
        platmod_error_t result = platmod_property_face_id_status_get(module, handle, &state);
        if (result != PLATMOD_ERROR_NO_ERROR) return result;
        // Module states 0 to 3 become 1 to 4, and anything else becomes 0; for example, 3 gives 4
        // and 7 gives 0. The state is already written when the parameters read runs, and that
        // second read's result becomes the answer's error.
        out.face_id_state.state = state <= 3 ? state + 1 : 0;
        uint32_t parameters = 0;
        result = platmod_property_face_id_parameters_get(module, handle, &parameters);
        if (result == PLATMOD_ERROR_NO_ERROR) out.face_id_state.value = parameters;
        return result;
    }
    case PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS: {
        uint32_t parameters = 0;
        const platmod_error_t result = platmod_property_face_id_parameters_get(module, handle, &parameters);
        if (result == PLATMOD_ERROR_NO_ERROR) out.face_id_parameters = parameters;
        return result;
    }
    case PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE: {
        platmod_track_box_t box{};
        const platmod_error_t result = platmod_property_track_box_get(module, handle, &box);
        if (result == PLATMOD_ERROR_NO_ERROR)
            std::memcpy(out.track_box_combined_gaze.corners, box.corners, sizeof box.corners);
        return result;
    }
    case PRP_PROPERTY_ENUM_ENABLED_EYE: {
        platmod_enabled_eye_t eye = 0;
        const platmod_error_t result = platmod_property_enabled_eye_get(module, handle, &eye);
        // Module 0 maps to 1, 1 maps to 2, and 2 maps to 0. Values above 2 leave out unwritten
        // while the module's result is still returned as success.
        if (result == PLATMOD_ERROR_NO_ERROR && eye <= 2) out.enabled_eye = eye == 2 ? 0 : eye + 1;
        return result;
    }
    default:
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
}

} // namespace

// Support was already checked by the message handler, and prefill set the property. This function
// only stores the mapped module result.
void device_dispatch_property_set(const device_call_t &call) {
    call.response->property_set_response.error =
        prp_error_from_platmod(set_property(call.device, call.request->property_set_request));
}

// The value is written straight into response->value. When the module call fails, the value is
// left as get_property left it, and only the error describes the outcome.
void property_get_handler(device_t *device, prp_property_enum_t property, prp_property_get_response_t *response) {
    response->error = prp_error_from_platmod(get_property(device, property, response->value));
}

void device_dispatch_property_get(const device_call_t &call) {
    property_get_handler(call.device, call.request->property_get_request.property,
                         &call.response->property_get_response);
}

// value_count is reset first, so an unsupported or failed enumeration answers with no values. Only
// the advanced gaze output frequency can be enumerated. The module is given this response as the
// receiver's user data, so the receiver's values land here.
void device_dispatch_property_enumeration(const device_call_t &call) {
    prp_property_enumeration_response_t &response = call.response->property_enumeration_response;
    response.value_count = 0;
    if (call.request->property_enumeration_request.property != PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) {
        response.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
        return;
    }
    const platmod_error_t result = platmod_property_advanced_gaze_output_frequency_enumerate(
        zozo_platmod(call.device->server), device_platmod_handle(call.device),
        enumeration_receiver_advanced_gaze_output_frequency, &response);
    response.error = prp_error_from_platmod(result);
}
