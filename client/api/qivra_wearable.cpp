// The wearable family: wearable data and foveated gaze subscriptions, the lens configuration.
#include <cmath>

#include "client/api/api_table.h"

using namespace qivra_device;
using qivra_api::call_t;
using qivra_api::gate_t;
using qivra_api::row_t;

namespace {

constexpr const char *wearable_unit = "qivra_wearable";

// The two wearable streams: where their callbacks live, the gate and what starts them on the
// runtime (a compound stream or a plain one).
struct wearable_stream_t {
    slot_t slot;
    qivra_stream_t gate;
    bool compound;
    uint32_t prp_id;
    bool runtime_only; // the older trackers' module serves no such stream, whatever the tracker has
};

constexpr wearable_stream_t wearable_data{SLOT_WEARABLE, QIVRA_STREAM_WEARABLE, true,
                                          PRP_COMPOUND_STREAM_ENUM_WEARABLE, false};
constexpr wearable_stream_t foveated_gaze{SLOT_WEARABLE_FOVEATED_GAZE, QIVRA_STREAM_WEARABLE_FOVEATED_GAZE, false,
                                          PRP_STREAM_ENUM_WEARABLE_FOVEATED, true};

// A stream the road does not serve is refused naming the road: the tracker may well have it.
bool road_refuses(const call_t &call, const wearable_stream_t &s, qivra_error_t *error) {
    if (!s.runtime_only || !call.device->module)
        return false;
    *error = CALL_FAIL_BECAUSE(call, QIVRA_ERROR_NOT_SUPPORTED, qivra_api::cause_runtime_only);
    return true;
}

// The lens configuration: one property read and written; whether it can be written is answered
// from the connect answer alone.
enum lens_row : uint32_t { GET_LENS, SET_LENS, LENS_WRITABLE };
constexpr row_t lens_rows[] = {
    {"qivra_get_lens_configuration", gate_t::property_get, PRP_PROPERTY_ENUM_LENS_CONFIGURATION, false},
    {"qivra_set_lens_configuration", gate_t::property_set, PRP_PROPERTY_ENUM_LENS_CONFIGURATION, false},
    {"qivra_lens_configuration_writable", gate_t::none, 0, false},
};

// The start (or stop) of the stream on the runtime.
qivra_api::prp_operation_t operation_of(const wearable_stream_t &s, bool start) {
    return [s, start](prp_client_t *client) {
        if (s.compound) {
            const auto id = static_cast<prp_compound_stream_enum_t>(s.prp_id);
            return start ? prp_client_compound_stream_start(client, id) : prp_client_compound_stream_stop(client, id);
        }
        const auto id = static_cast<prp_stream_enum_t>(s.prp_id);
        return start ? prp_client_stream_start(client, id) : prp_client_stream_stop(client, id);
    };
}

qivra_error_t subscribe(qivra_device_t *device, const char *function, const wearable_stream_t &s,
                        qivra_device::any_callback_t callback, void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, wearable_unit, function};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (callback && !qivra_api::callback_in_progress(device) && road_refuses(call, s, &error))
        return error;
    return qivra_api::subscribe_slot(call, s.slot, callback, user_data, supports_stream(device, s.gate),
                                     operation_of(s, true));
}

// The gate answers first, then the callback guard, both before the API mutex: a callback that
// unsubscribes while another thread holds the API mutex and waits for the callback mutex that
// delivery holds must not wait in turn.
qivra_error_t unsubscribe(qivra_device_t *device, const char *function, const wearable_stream_t &s) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, wearable_unit, function};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (road_refuses(call, s, &error))
        return error;
    if (!supports_stream(device, s.gate))
        return CALL_FAIL(call, QIVRA_ERROR_NOT_SUPPORTED);
    return qivra_api::unsubscribe_slot(call, s.slot, true, operation_of(s, false));
}

} // namespace

qivra_error_t qivra_wearable_data_subscribe(qivra_device_t *device, qivra_wearable_data_callback_t callback,
                                            void *user_data) {
    return subscribe(device, __func__, wearable_data, qivra_api::as_any(callback), user_data);
}

qivra_error_t qivra_wearable_data_unsubscribe(qivra_device_t *device) {
    return unsubscribe(device, __func__, wearable_data);
}

qivra_error_t qivra_wearable_foveated_gaze_subscribe(qivra_device_t *device,
                                                     qivra_wearable_foveated_gaze_callback_t callback,
                                                     void *user_data) {
    return subscribe(device, __func__, foveated_gaze, qivra_api::as_any(callback), user_data);
}

qivra_error_t qivra_wearable_foveated_gaze_unsubscribe(qivra_device_t *device) {
    return unsubscribe(device, __func__, foveated_gaze);
}

qivra_error_t qivra_get_lens_configuration(qivra_device_t *device, qivra_lens_configuration_t *lens_configuration) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return qivra_api::run_row(device, wearable_unit, lens_rows[GET_LENS], {lens_configuration}, [&](const call_t &call) {
        prp_property_union_t read{};
        const qivra_error_t error = qivra_api::property_read(call, PRP_PROPERTY_ENUM_LENS_CONFIGURATION, &read);
        if (error != QIVRA_ERROR_NO_ERROR)
            return error;
        const prp_type_lens_configuration_t &lens = read.lens_configuration;
        for (int i = 0; i < 3; ++i) {
            lens_configuration->left_xyz[i] = lens.first[i];
            lens_configuration->right_xyz[i] = lens.second[i];
        }
        return QIVRA_ERROR_NO_ERROR;
    });
}

qivra_error_t qivra_set_lens_configuration(qivra_device_t *device,
                                           const qivra_lens_configuration_t *lens_configuration) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return qivra_api::run_row(device, wearable_unit, lens_rows[SET_LENS], {lens_configuration}, [&](const call_t &call) {
        // The tracker's fixed-point numbers (22 integer bits of millimetres) hold no NaN or
        // infinity, and nothing 2^21 mm or more from the origin: such a lens would arrive as
        // some other position, clipped to their limit, set without a word.
        constexpr float carried_limit_mm = 2097152.0f;
        for (int i = 0; i < 3; ++i) {
            const float left = lens_configuration->left_xyz[i], right = lens_configuration->right_xyz[i];
            if (!std::isfinite(left) || !std::isfinite(right))
                return CALL_FAIL_BECAUSE(call, QIVRA_ERROR_INVALID_PARAMETER, "a coordinate is not a finite number");
            if (std::fabs(left) >= carried_limit_mm || std::fabs(right) >= carried_limit_mm)
                return CALL_FAIL_BECAUSE(call, QIVRA_ERROR_INVALID_PARAMETER,
                                         "a coordinate is 2097152 mm or more from the origin, beyond what the "
                                         "tracker holds");
        }
        prp_property_union_t value{};
        for (int i = 0; i < 3; ++i) {
            value.lens_configuration.first[i] = lens_configuration->left_xyz[i];
            value.lens_configuration.second[i] = lens_configuration->right_xyz[i];
        }
        return qivra_api::property_write(call, PRP_PROPERTY_ENUM_LENS_CONFIGURATION, value);
    });
}

qivra_error_t qivra_lens_configuration_writable(qivra_device_t *device, qivra_supported_t *writable) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return qivra_api::run_row(device, wearable_unit, lens_rows[LENS_WRITABLE], {writable}, [&](const call_t &) {
        *writable = property_set_supported(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION) ? QIVRA_SUPPORTED
                                                                                          : QIVRA_NOT_SUPPORTED;
        return QIVRA_ERROR_NO_ERROR;
    });
}
