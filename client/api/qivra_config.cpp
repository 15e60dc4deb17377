// Calibration and configuration: the calibration commands, the calibration blob's point list,
// the device properties (enabled eye, display area, name, output frequency), the mounting
// geometry and the display area calculated from a screen size.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/api/api_table.h"
#include "client/legacy/platmod_legacy_zvp.h"

using namespace qivra_device;
using qivra_api::call_t;
using qivra_api::gate_t;
using qivra_api::row_t;

namespace {

constexpr const char *config_unit = "qivra_config";

// What a calibration command needs of this device object's own calibration flag, and what its
// success does to it. The flag records what this object started, not the tracker's state.
enum class needs_t : uint8_t { any, stopped, started };
enum class then_t : uint8_t { keep, set, clear };

struct config_row_t {
    row_t row;
    needs_t needs = needs_t::any;
    then_t then = then_t::keep;
};

enum row_id : uint32_t {
    CALIBRATION_START,
    CALIBRATION_STOP,
    CALIBRATION_COLLECT_DATA_2D,
    CALIBRATION_COLLECT_DATA_3D,
    CALIBRATION_DISCARD_DATA_2D,
    CALIBRATION_DISCARD_DATA_3D,
    CALIBRATION_CLEAR,
    CALIBRATION_COMPUTE_AND_APPLY,
    CALIBRATION_APPLY,
    CALIBRATION_RETRIEVE,
    CALIBRATION_COLLECT_DATA_PER_EYE_2D,
    CALIBRATION_DISCARD_DATA_PER_EYE_2D,
    CALIBRATION_COMPUTE_AND_APPLY_PER_EYE,
    SET_ENABLED_EYE,
    GET_ENABLED_EYE,
    GET_DISPLAY_AREA,
    SET_DISPLAY_AREA,
    GET_GEOMETRY_MOUNTING,
    GET_DEVICE_NAME,
    SET_DEVICE_NAME,
    ENUMERATE_OUTPUT_FREQUENCIES,
    SET_OUTPUT_FREQUENCY,
    GET_OUTPUT_FREQUENCY,
    ROW_COUNT
};

constexpr gate_t command_gate = gate_t::command;
constexpr config_row_t rows[] = {
    {{"qivra_calibration_start", command_gate, PRP_COMMAND_ENUM_CALIBRATION_START, false}, needs_t::stopped, then_t::set},
    {{"qivra_calibration_stop", command_gate, PRP_COMMAND_ENUM_CALIBRATION_STOP, false}, needs_t::started, then_t::clear},
    {{"qivra_calibration_collect_data_2d", command_gate, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, false},
     needs_t::started},
    {{"qivra_calibration_collect_data_3d", command_gate, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D, false},
     needs_t::started},
    {{"qivra_calibration_discard_data_2d", command_gate, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D, false},
     needs_t::started},
    {{"qivra_calibration_discard_data_3d", command_gate, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D, false},
     needs_t::started},
    {{"qivra_calibration_clear", command_gate, PRP_COMMAND_ENUM_CALIBRATION_CLEAR, false}, needs_t::started},
    {{"qivra_calibration_compute_and_apply", command_gate, PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY, false},
     needs_t::started},
    {{"qivra_calibration_apply", command_gate, PRP_COMMAND_ENUM_CALIBRATION_APPLY, false}},
    {{"qivra_calibration_retrieve", command_gate, PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, false}},
    // Per eye: the legacy module only; the flag is tested before the module is looked for.
    {{"qivra_calibration_collect_data_per_eye_2d", gate_t::none, 0, false}, needs_t::started},
    {{"qivra_calibration_discard_data_per_eye_2d", gate_t::none, 0, false}, needs_t::started},
    {{"qivra_calibration_compute_and_apply_per_eye", gate_t::none, 0, false}, needs_t::started},
    {{"qivra_set_enabled_eye", gate_t::property_set, PRP_PROPERTY_ENUM_ENABLED_EYE, false}},
    {{"qivra_get_enabled_eye", gate_t::property_get, PRP_PROPERTY_ENUM_ENABLED_EYE, false}},
    {{"qivra_get_display_area", gate_t::property_get, PRP_PROPERTY_ENUM_DISPLAY_AREA, false}},
    {{"qivra_set_display_area", gate_t::property_set, PRP_PROPERTY_ENUM_DISPLAY_AREA, false}},
    {{"qivra_get_geometry_mounting", gate_t::none, 0, false}},
    {{"qivra_get_device_name", gate_t::property_get, PRP_PROPERTY_ENUM_DEVICE_NAME, false}},
    {{"qivra_set_device_name", gate_t::property_set, PRP_PROPERTY_ENUM_DEVICE_NAME, false}},
    {{"qivra_enumerate_output_frequencies", gate_t::property_enumerate,
      PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, false}},
    {{"qivra_set_output_frequency", gate_t::property_set, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, false}},
    {{"qivra_get_output_frequency", gate_t::property_get, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, false}},
};
static_assert(sizeof rows / sizeof rows[0] == ROW_COUNT, "one row per function");

// Whether the device says a calibration is running (one this object did not start: another
// client's, or one its own reconnect left behind); false where it cannot say.
bool device_calibrating(qivra_device_t *device) {
    if (!property_get_supported(device, PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE))
        return false;
    prp_property_union_t value{};
    const auto copy = [](const prp_property_union_t *read, void *user) {
        *static_cast<prp_property_union_t *>(user) = *read;
    };
    if (prp_client_property_get(device->client, PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, copy, &value) !=
        PRP_ERROR_ENUM_NO_ERROR)
        return false;
    uint8_t active = 0;
    std::memcpy(&active, &value, 1);
    return active != 0;
}

// The calibration flag's rule of the row; a refusal is logged. A stop this object did not start
// goes to the device while the device says a calibration is running: the device answers it.
bool flag_refuses(const call_t &call, row_id id, const config_row_t &row, qivra_error_t *error) {
    if (row.needs == needs_t::stopped && call.device->calibration_started) {
        *error = CALL_FAIL(call, QIVRA_ERROR_CALIBRATION_ALREADY_STARTED);
        return true;
    }
    if (row.needs == needs_t::started && !call.device->calibration_started &&
        !(id == CALIBRATION_STOP && device_calibrating(call.device))) {
        *error = CALL_FAIL(call, QIVRA_ERROR_CALIBRATION_NOT_STARTED);
        return true;
    }
    return false;
}

// What a tracker's refusal of a calibration command means, where the code alone leaves the
// application guessing; null where the code says enough.
const char *tracker_refusal(row_id id, qivra_error_t error) {
    if (id == CALIBRATION_COMPUTE_AND_APPLY && error == QIVRA_ERROR_OPERATION_FAILED)
        return "the tracker computed no calibration from the points collected (none, or too few)";
    // The runtime passes the tracker's refusal as a bad parameter, an older tracker's module as
    // a failed operation.
    if (id == CALIBRATION_APPLY && (error == QIVRA_ERROR_INVALID_PARAMETER || error == QIVRA_ERROR_OPERATION_FAILED))
        return "the tracker refused the blob (one it cannot read: too short, or not in its calibration format) and "
               "keeps the calibration it had";
    return nullptr;
}

// One calibration command: the row's checks, the flag's rule, the command, the flag's change
// on success.
qivra_error_t calibration_command(qivra_device_t *device, row_id id, std::initializer_list<const void *> required,
                                  const prp_command_request_union_t *request,
                                  prp_client_command_callback_t on_answer = nullptr, void *answer_user = nullptr) {
    const config_row_t &row = rows[id];
    return qivra_api::run_row(device, config_unit, row.row, required, [&](const call_t &call) {
        qivra_error_t error = QIVRA_ERROR_NO_ERROR;
        if (flag_refuses(call, id, row, &error))
            return error;
        error = call.mapped(prp_client_command(
            device->client, static_cast<prp_command_enum_t>(row.row.id), request, on_answer, answer_user));
        if (error != QIVRA_ERROR_NO_ERROR) {
            const char *cause = tracker_refusal(id, error);
            return cause ? call.fail_because(error, __LINE__, cause) : call.fail(error, __LINE__);
        }
        if (row.then != then_t::keep)
            device->calibration_started = row.then == then_t::set;
        return error;
    });
}

qivra_error_t point_2d(qivra_device_t *device, row_id id, float x, float y) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    prp_command_request_union_t request{};
    request.calibration_collect_data_2d = {x, y}; // collect and discard share the record
    return calibration_command(device, id, {}, &request);
}

qivra_error_t point_3d(qivra_device_t *device, row_id id, float x, float y, float z) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    prp_command_request_union_t request{};
    request.calibration_collect_data_3d = {x, y, z};
    return calibration_command(device, id, {}, &request);
}

// Per-eye rows: the flag first, then the legacy module, whose result is returned unlogged.
template <typename Module>
qivra_error_t per_eye(qivra_device_t *device, row_id id, std::initializer_list<const void *> required,
                      Module &&module) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const config_row_t &row = rows[id];
    return qivra_api::run_row(device, config_unit, row.row, required, [&](const call_t &call) {
        qivra_error_t error = QIVRA_ERROR_NO_ERROR;
        if (flag_refuses(call, id, row, &error))
            return error;
        if (!device->module)
            return CALL_FAIL_BECAUSE(call, QIVRA_ERROR_NOT_SUPPORTED, qivra_api::cause_older_trackers_only);
        return CALL_MODULE(call, module());
    });
}

// A property read: on success `convert` writes the caller's output; on failure it stays as it was.
template <typename Convert>
qivra_error_t read_row(qivra_device_t *device, row_id id, const void *out, Convert &&convert) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const row_t &row = rows[id].row;
    return qivra_api::run_row(device, config_unit, row, {out}, [&](const call_t &call) {
        prp_property_union_t value{};
        const qivra_error_t error = qivra_api::property_read(call, static_cast<prp_property_enum_t>(row.id), &value);
        if (error == QIVRA_ERROR_NO_ERROR)
            convert(value);
        return error;
    });
}

qivra_error_t write_row(qivra_device_t *device, row_id id, std::initializer_list<const void *> required,
                        const prp_property_union_t &value) {
    const row_t &row = rows[id].row;
    return qivra_api::run_row(device, config_unit, row, required, [&](const call_t &call) {
        return qivra_api::property_write(call, static_cast<prp_property_enum_t>(row.id), value);
    });
}

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
float le_float(const uint8_t *p) { return std::bit_cast<float>(le32(p)); }

int32_t point_status(int32_t code) {
    switch (code) {
    case 0: return QIVRA_CALIBRATION_POINT_STATUS_VALID_BUT_NOT_USED_IN_CALIBRATION;
    case 1: return QIVRA_CALIBRATION_POINT_STATUS_VALID_AND_USED_IN_CALIBRATION;
    default: return QIVRA_CALIBRATION_POINT_STATUS_FAILED_OR_INVALID;
    }
}

constexpr uint64_t point_record_size = 40;

static_assert(sizeof(qivra_display_area_t) == sizeof(prp_type_display_area_t), "nine floats in the same order");

} // namespace

/* ---- calibration ---- */

qivra_error_t qivra_calibration_start(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return calibration_command(device, CALIBRATION_START, {}, nullptr);
}

qivra_error_t qivra_calibration_stop(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return calibration_command(device, CALIBRATION_STOP, {}, nullptr);
}

qivra_error_t qivra_calibration_collect_data_2d(qivra_device_t *device, float x, float y) {
    return point_2d(device, CALIBRATION_COLLECT_DATA_2D, x, y);
}

qivra_error_t qivra_calibration_collect_data_3d(qivra_device_t *device, float x, float y, float z) {
    return point_3d(device, CALIBRATION_COLLECT_DATA_3D, x, y, z);
}

qivra_error_t qivra_calibration_discard_data_2d(qivra_device_t *device, float x, float y) {
    return point_2d(device, CALIBRATION_DISCARD_DATA_2D, x, y);
}

qivra_error_t qivra_calibration_discard_data_3d(qivra_device_t *device, float x, float y, float z) {
    return point_3d(device, CALIBRATION_DISCARD_DATA_3D, x, y, z);
}

qivra_error_t qivra_calibration_clear(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return calibration_command(device, CALIBRATION_CLEAR, {}, nullptr);
}

qivra_error_t qivra_calibration_compute_and_apply(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return calibration_command(device, CALIBRATION_COMPUTE_AND_APPLY, {}, nullptr);
}

qivra_error_t qivra_calibration_apply(qivra_device_t *device, const void *data, uint32_t size) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // Null data, then an empty blob: both before the callback guard.
    if (!data || size == 0)
        return CALL_FAIL((call_t{device, config_unit, rows[CALIBRATION_APPLY].row.function}), QIVRA_ERROR_INVALID_PARAMETER);
    prp_command_request_union_t request{};
    request.calibration_apply.data = {data, size};
    return calibration_command(device, CALIBRATION_APPLY, {}, &request);
}

namespace {

struct retrieve_target {
    qivra_data_receiver_t receiver;
    void *user_data;
};

void deliver_blob(const prp_command_response_union_t *response, void *user) {
    const auto *target = static_cast<const retrieve_target *>(user);
    const prp_binary_t &blob = response->calibration_retrieve.data;
    // A PRP frame is far below 4 GiB; the clamp only keeps the narrowing honest.
    const uint32_t size = blob.size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blob.size);
    target->receiver(blob.data, size, target->user_data);
}

} // namespace

qivra_error_t qivra_calibration_retrieve(qivra_device_t *device, qivra_data_receiver_t receiver, void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const config_row_t &row = rows[CALIBRATION_RETRIEVE];
    return qivra_api::run_row(
        device, config_unit, row.row, {reinterpret_cast<const void *>(receiver)}, [&](const call_t &call) {
            retrieve_target target{receiver, user_data};
            // The receiver runs inside the command: marked as a callback, so that it cannot call
            // back into the API while this device's mutex is held. Unmarked before the mutex goes.
            set_callback_in_progress(device->api, true);
            const prp_error_enum_t result = prp_client_command(device->client, PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE,
                                                               nullptr, deliver_blob, &target);
            set_callback_in_progress(device->api, false);
            // The one refusal a retrieve meets on a working tracker: nothing computed or applied yet.
            if (call.mapped(result) == QIVRA_ERROR_OPERATION_FAILED)
                return CALL_FAIL_BECAUSE(call, QIVRA_ERROR_OPERATION_FAILED, "the tracker has no calibration to hand out");
            return call.prp_result(result, __LINE__);
        });
}

qivra_error_t qivra_calibration_collect_data_per_eye_2d(qivra_device_t *device, float x, float y,
                                                        qivra_enabled_eye_t requested_eyes,
                                                        qivra_enabled_eye_t *collected_eyes) {
    return per_eye(device, CALIBRATION_COLLECT_DATA_PER_EYE_2D, {collected_eyes}, [&] {
        return platmod_zvp_calibration_collect_data_per_eye_2d(device->module, x, y, requested_eyes, collected_eyes);
    });
}

qivra_error_t qivra_calibration_discard_data_per_eye_2d(qivra_device_t *device, float x, float y,
                                                        qivra_enabled_eye_t eyes) {
    return per_eye(device, CALIBRATION_DISCARD_DATA_PER_EYE_2D, {},
                   [&] { return platmod_zvp_calibration_discard_data_per_eye_2d(device->module, x, y, eyes); });
}

qivra_error_t qivra_calibration_compute_and_apply_per_eye(qivra_device_t *device,
                                                          qivra_enabled_eye_t *calibrated_eyes) {
    return per_eye(device, CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, {calibrated_eyes},
                   [&] { return platmod_zvp_calibration_compute_and_apply_per_eye(device->module, calibrated_eyes); });
}

qivra_error_t qivra_calibration_parse(qivra_api_t *api, const void *data, uint32_t size,
                                      qivra_calibration_point_receiver_t receiver, void *user_data) {
    if (!api)
        return QIVRA_ERROR_INVALID_PARAMETER;
    if (!data)
        return QIVRA_FAIL(api, config_unit, QIVRA_ERROR_INVALID_PARAMETER);
    if (size < 8) {
        char cause[96];
        std::snprintf(cause, sizeof cause, "a blob of %u bytes is shorter than its two length words (8 bytes)",
                      static_cast<unsigned>(size));
        return QIVRA_FAIL_BECAUSE(api, config_unit, QIVRA_ERROR_INVALID_PARAMETER, cause);
    }
    if (!receiver)
        return QIVRA_FAIL(api, config_unit, QIVRA_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(api))
        return QIVRA_FAIL(api, config_unit, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    const auto *blob = static_cast<const uint8_t *>(data);
    // Every length the blob declares is checked against its size, in 64-bit arithmetic: a
    // declared length near 4 GiB must not wrap into a small one. A refusal says which length.
    char cause[160];
    const uint64_t leading = le32(blob);
    if (8 + leading > size) {
        std::snprintf(cause, sizeof cause,
                      "the leading section of %llu bytes and the point count run past the end of the %u-byte blob",
                      static_cast<unsigned long long>(leading), static_cast<unsigned>(size));
        return QIVRA_FAIL_BECAUSE(api, config_unit, QIVRA_ERROR_OPERATION_FAILED, cause);
    }
    const auto count = static_cast<int32_t>(le32(blob + 4 + leading));
    if (count < 0) {
        std::snprintf(cause, sizeof cause, "the blob's point count %d is negative", static_cast<int>(count));
        return QIVRA_FAIL_BECAUSE(api, config_unit, QIVRA_ERROR_OPERATION_FAILED, cause);
    }
    if (8 + leading + uint64_t(count) * point_record_size > size) {
        std::snprintf(cause, sizeof cause, "%d point records of %u bytes after a %llu-byte leading section run past "
                      "the end of the %u-byte blob", static_cast<int>(count), static_cast<unsigned>(point_record_size),
                      static_cast<unsigned long long>(leading), static_cast<unsigned>(size));
        return QIVRA_FAIL_BECAUSE(api, config_unit, QIVRA_ERROR_OPERATION_FAILED, cause);
    }
    const uint8_t *record = blob + 8 + leading;
    for (int32_t i = 0; i < count; ++i, record += point_record_size) {
        const qivra_calibration_point_data_t point{
            {le_float(record), le_float(record + 4)},
            point_status(static_cast<int32_t>(le32(record + 16))),
            {le_float(record + 8), le_float(record + 12)},
            point_status(static_cast<int32_t>(le32(record + 32))),
            {le_float(record + 24), le_float(record + 28)},
        };
        receiver(&point, user_data);
    }
    return QIVRA_ERROR_NO_ERROR;
}

/* ---- configuration ---- */

qivra_error_t qivra_set_enabled_eye(qivra_device_t *device, qivra_enabled_eye_t enabled_eye) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // Only the three choices travel; any other value has no meaning on the wire.
    static constexpr uint32_t on_wire[] = {1, 2, 0}; // left, right, both
    const auto eye = static_cast<uint32_t>(enabled_eye);
    if (eye > QIVRA_ENABLED_EYE_BOTH)
        return CALL_FAIL((call_t{device, config_unit, rows[SET_ENABLED_EYE].row.function}), QIVRA_ERROR_INVALID_PARAMETER);
    prp_property_union_t value{};
    value.enabled_eye = on_wire[eye];
    return write_row(device, SET_ENABLED_EYE, {}, value);
}

qivra_error_t qivra_get_enabled_eye(qivra_device_t *device, qivra_enabled_eye_t *enabled_eye) {
    return read_row(device, GET_ENABLED_EYE, enabled_eye, [&](const prp_property_union_t &v) {
        *enabled_eye = v.enabled_eye == 1   ? QIVRA_ENABLED_EYE_LEFT
                       : v.enabled_eye == 2 ? QIVRA_ENABLED_EYE_RIGHT
                                            : QIVRA_ENABLED_EYE_BOTH;
    });
}

qivra_error_t qivra_get_display_area(qivra_device_t *device, qivra_display_area_t *display_area) {
    return read_row(device, GET_DISPLAY_AREA, display_area, [&](const prp_property_union_t &v) {
        std::memcpy(display_area, &v.display_area, sizeof *display_area);
    });
}

qivra_error_t qivra_set_display_area(qivra_device_t *device, const qivra_display_area_t *display_area) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    prp_property_union_t value{};
    if (display_area)
        std::memcpy(&value.display_area, display_area, sizeof *display_area);
    return write_row(device, SET_DISPLAY_AREA, {display_area}, value);
}

qivra_error_t qivra_get_geometry_mounting(qivra_device_t *device, qivra_geometry_mounting_t *geometry_mounting) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return qivra_api::run_row(device, config_unit, rows[GET_GEOMETRY_MOUNTING].row, {geometry_mounting}, [&](const call_t &) {
        sif_mutex_guard buffer_lock(device->buffer_mutex);
        const prp_type_geometry_mounting_t &g = device->connect_response.geometry_mounting;
        *geometry_mounting = {static_cast<uint32_t>(g.first_value),
                              g.second_value,
                              g.angle_deg,
                              {g.offset_before[0], g.offset_before[1], g.offset_before[2]},
                              {g.offset_after[0], g.offset_after[1], g.offset_after[2]}};
        return QIVRA_ERROR_NO_ERROR;
    });
}

qivra_error_t qivra_calculate_display_area_basic(qivra_api_t *api, float width, float height, float offset_x,
                                                 const qivra_geometry_mounting_t *geometry_mounting,
                                                 qivra_display_area_t *display_area) {
    if (!api)
        return QIVRA_ERROR_INVALID_PARAMETER;
    if (!geometry_mounting || !display_area)
        return QIVRA_FAIL(api, config_unit, QIVRA_ERROR_INVALID_PARAMETER);
    const float *b = geometry_mounting->offset_before_rotation_xyz;
    const float *a = geometry_mounting->offset_after_rotation_xyz;
    struct corner {
        float x, y, z;
    };
    // A display whose bottom edge lies on y = 0, centred on x = 0, moved by the mounting offset
    // and by `offset_x`; single precision throughout, as the device computes it.
    corner corners[3] = {
        {-width * 0.5f - b[0] - offset_x, height - b[1], -b[2]},
        {width * 0.5f - b[0] - offset_x, height - b[1], -b[2]},
        {-width * 0.5f - b[0] - offset_x, -b[1], -b[2]},
    };
    // The angle and its sine and cosine in double precision, each then rounded to float.
    const double theta = static_cast<double>(geometry_mounting->angle_deg) * 0.017453292519943295;
    const auto s = static_cast<float>(std::sin(theta));
    const auto c = static_cast<float>(std::cos(theta));
    for (corner &k : corners) {
        const float y = k.y * c - k.z * s;
        const float z = k.y * s + k.z * c;
        k = {k.x + a[0], y + a[1], z + a[2]};
    }
    *display_area = {corners[0].x, corners[0].y, corners[0].z, corners[1].x, corners[1].y,
                     corners[1].z, corners[2].x, corners[2].y, corners[2].z};
    return QIVRA_ERROR_NO_ERROR;
}

qivra_error_t qivra_get_device_name(qivra_device_t *device, qivra_device_name_t *device_name) {
    return read_row(device, GET_DEVICE_NAME, device_name, [&](const prp_property_union_t &v) {
        terminated_string_copy(device_name->name, v.device_name, sizeof device_name->name);
    });
}

qivra_error_t qivra_set_device_name(qivra_device_t *device, const char *device_name) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    prp_property_union_t value{};
    if (device_name)
        terminated_string_copy(value.device_name, device_name, sizeof value.device_name);
    return write_row(device, SET_DEVICE_NAME, {device_name}, value);
}

namespace {

struct frequency_target {
    qivra_output_frequency_receiver_t receiver;
    void *user_data;
};

void deliver_frequency(const prp_enumerable_property_union_t *value, void *user) {
    const auto *target = static_cast<const frequency_target *>(user);
    target->receiver(value->advanced_gaze_output_frequency, target->user_data);
}

} // namespace

qivra_error_t qivra_enumerate_output_frequencies(qivra_device_t *device, qivra_output_frequency_receiver_t receiver,
                                                 void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const row_t &row = rows[ENUMERATE_OUTPUT_FREQUENCIES].row;
    return qivra_api::run_row(device, config_unit, row, {reinterpret_cast<const void *>(receiver)}, [&](const call_t &call) {
        // The receiver runs with this device's API mutex held; a call on the same device from
        // inside it is refused by the mutex's owner check rather than deadlocking.
        frequency_target target{receiver, user_data};
        return call.prp_result(prp_client_property_enumerate(device->client,
                                                             PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                                             deliver_frequency, &target),
                               __LINE__);
    });
}

namespace {

// A frequency as the device takes it, -1 for one it cannot take at all (NaN, beyond 32 bits).
int64_t whole_hertz(float f) { return f >= 0.0f && f < 4294967296.0f ? static_cast<int64_t>(f) : -1; }

// The frequencies the device lists, read for a value it may not take.
struct frequency_list_t {
    float wanted;
    prp_error_enum_t result = PRP_ERROR_ENUM_NO_ERROR;
    bool listed = false;         // the value's whole hertz is listed
    bool listed_exactly = false; // the value itself is
    char text[160] = "";
    size_t used = 0;
};

frequency_list_t read_frequencies(qivra_device_t *device, float wanted) {
    frequency_list_t list{wanted};
    list.result = prp_client_property_enumerate(
        device->client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
        [](const prp_enumerable_property_union_t *value, void *user) {
            auto *l = static_cast<frequency_list_t *>(user);
            const float f = value->advanced_gaze_output_frequency;
            // The device takes whole hertz: a value is listed when it falls on a listed one.
            l->listed |= whole_hertz(l->wanted) == whole_hertz(f) && whole_hertz(f) >= 0;
            l->listed_exactly |= l->wanted == f;
            if (l->used < sizeof l->text) {
                const int n = std::snprintf(l->text + l->used, sizeof l->text - l->used, "%s%g", l->used ? ", " : "",
                                            static_cast<double>(f));
                l->used += n > 0 ? static_cast<size_t>(n) : 0;
            }
        },
        &list);
    return list;
}

// The cause of a refused value: "<value> Hz is not one of the device's output frequencies (60,
// 120 Hz)", or that it is listed and still refused.
void describe_refused_frequency(const frequency_list_t &list, bool by_whole_hertz, char (&cause)[256]) {
    const double value = static_cast<double>(list.wanted);
    if (list.result != PRP_ERROR_ENUM_NO_ERROR)
        std::snprintf(cause, sizeof cause, "the device refused %g Hz (its list of frequencies could not be read)", value);
    else if (by_whole_hertz && list.listed)
        std::snprintf(cause, sizeof cause, "the device refused %g Hz although it lists it (%s Hz)", value, list.text);
    else
        std::snprintf(cause, sizeof cause, "%g Hz is not one of the device's output frequencies (%s Hz)", value,
                      list.text);
}

} // namespace

qivra_error_t qivra_set_output_frequency(qivra_device_t *device, float output_frequency) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // Refused before the device is asked, and logged as the device's refusal of 0 or NaN is.
    if (output_frequency < 0.0f)
        return internal_log_qivra_error(device->api, config_unit, __LINE__, QIVRA_ERROR_INVALID_PARAMETER, __func__,
                                        QIVRA_LOG_LEVEL_ERROR, "the frequency is below zero");
    prp_property_union_t value{};
    value.advanced_gaze_output_frequency = output_frequency;
    const row_t &row = rows[SET_OUTPUT_FREQUENCY].row;
    return qivra_api::run_row(device, config_unit, row, {}, [&](const call_t &call) {
        char cause[256];
        // The tracker takes whole hertz, so a fractional value would set the whole one below it
        // (120.5 Hz setting 120): one the device does not list as it is is refused here.
        if (std::isfinite(output_frequency) && output_frequency != std::trunc(output_frequency)) {
            const frequency_list_t list = read_frequencies(device, output_frequency);
            if (list.result == PRP_ERROR_ENUM_NO_ERROR && !list.listed_exactly) {
                describe_refused_frequency(list, false, cause);
                return call.fail_because(QIVRA_ERROR_INVALID_PARAMETER, __LINE__, cause);
            }
        }
        const qivra_error_t error = call.mapped(
            prp_client_property_set(device->client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, &value));
        if (error != QIVRA_ERROR_INVALID_PARAMETER)
            return error == QIVRA_ERROR_NO_ERROR ? error : call.fail(error, __LINE__);
        // A value the device refuses: the line names it and what the device offers instead.
        describe_refused_frequency(read_frequencies(device, output_frequency), true, cause);
        return call.fail_because(error, __LINE__, cause);
    });
}

qivra_error_t qivra_get_output_frequency(qivra_device_t *device, float *output_frequency) {
    return read_row(device, GET_OUTPUT_FREQUENCY, output_frequency,
                    [&](const prp_property_union_t &v) { *output_frequency = v.advanced_gaze_output_frequency; });
}
