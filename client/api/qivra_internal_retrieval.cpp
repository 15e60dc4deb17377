// The internal family, bulk data and device records: log files and diagnostic images handed to
// a receiver, the hardware configuration, face identification and the combined-gaze track box.
#include <algorithm>
#include <cstring>

#include "client/api/api_table.h"
#include "client/api/qivra_internal.h"

using namespace qivra_device;
using qivra_api::call_t;
using qivra_api::gate_t;
using qivra_api::row_t;

namespace qivra_internal {

namespace {

// A count read as the signed value the public record holds, cut to [0, capacity].
int32_t clamped(uint32_t count, int32_t capacity) {
    // Converting first and clamping after turns a huge count into a negative one rather than a
    // large one. On the usual two's-complement conversion, 0x80000000 becomes negative and clamps
    // to 0, while 70 against a capacity of 64 clamps to 64.
    const auto value = static_cast<int32_t>(count);
    return std::clamp(value, 0, capacity);
}

} // namespace

// out must point at a writable record. The input's camera, point and per-camera value arrays are
// read only up to the clamped counts, so input elements past those counts are never read either.
void hardware_configuration_from_prp(const prp_type_hardware_configuration_t &in, qivra_hardware_configuration_t *out) {
    out->entry_count = clamped(in.camera_count, 2);
    for (int32_t e = 0; e < out->entry_count; ++e) {
        const prp_hw_camera_t &from = in.cameras[e];
        qivra_hardware_configuration_entry_t &to = out->entries[e];
        to.entry_id = static_cast<uint32_t>(from.a);
        to.scalar_a = from.b;
        to.scalar_b = from.c;
        // The 18 coefficients are laid out as the three values of d, then the fifteen of e
        // starting at index 3.
        std::copy_n(from.d, 3, to.coefficients);
        std::copy_n(from.e, 15, to.coefficients + 3);
        to.words[0] = static_cast<uint32_t>(from.f);
        to.words[1] = static_cast<uint32_t>(from.g);
        to.words[2] = static_cast<uint32_t>(from.h);
        // The count is clamped before the copy, so the memcpy length is never negative and never
        // above 64 items. A value_count of 100 copies 64 items and stores 64.
        to.item_count = clamped(from.value_count, 64);
        // The items are the device's 64-bit values, handed on bit for bit.
        std::memcpy(to.items, from.values, sizeof to.items[0] * static_cast<size_t>(to.item_count));
        // The seven tail values are i's three at indexes 0 to 2, j's three at 3 to 5, and k at 6.
        std::copy_n(from.i, 3, to.tail_values);
        std::copy_n(from.j, 3, to.tail_values + 3);
        to.tail_values[6] = from.k;
    }
    // Each triple is copied whole, so a point_count of 50 copies and reports 40.
    out->triple_count = clamped(in.point_count, 40);
    for (int32_t t = 0; t < out->triple_count; ++t)
        std::copy_n(in.points[t], 3, out->triples[t]);
    switch (in.last_value) {
    case 2: out->final_value = 1; break;
    case 3: out->final_value = 2; break;
    default: out->final_value = 0; break; // 0, 1 and values the mapping does not know
    }
}

// The range test runs before the subtraction, so status 0 goes to the unknown result instead of
// wrapping to a huge unsigned value. Status 3 gives 3 - 1 = 2. The cast relies on the public
// enumeration's first four results being 0 to 3 in that order.
qivra_face_id_enroll_result_t face_id_enroll_result_from_prp(uint32_t status) {
    return status >= 1 && status <= 4 ? static_cast<qivra_face_id_enroll_result_t>(status - 1)
                                      : QIVRA_FACE_ID_ENROLL_RESULT_UNKNOWN;
}

} // namespace qivra_internal

namespace {

using qivra_internal::unit;

// Carries the caller's receiver and user data through the single void pointer that
// prp_client_command hands to deliver_logs. It lives on the stack of qivra_logs_retrieve, which is
// enough because delivery runs inside the command.
struct logs_target {
    qivra_log_file_receiver_t receiver;
    void *user_data;
};

// Calls the receiver once per file, in the response's order. Each entry holds pointers into the
// response, not copies of its bytes.
void deliver_logs(const prp_command_response_union_t *response, void *user) {
    auto *target = static_cast<logs_target *>(user);
    const prp_command_logs_retrieve_response_t &logs = response->logs_retrieve;
    // The bound takes the smaller of the reported count and PRP_MAX_LOG_FILES, so a file_count
    // larger than the files array never reads past its end.
    for (uint32_t i = 0; i < std::min<uint32_t>(logs.file_count, PRP_MAX_LOG_FILES); ++i) {
        const prp_log_file_t &file = logs.files[i];
        const qivra_log_file_entry_t entry{file.name, file.data.data, static_cast<uint32_t>(file.data.size)};
        target->receiver(&entry, target->user_data);
    }
}

struct images_target {
    qivra_diagnostic_images_receiver_t receiver;
    void *user_data;
};

// Unlike the logs, the images reach the receiver in one call, as an array of entries plus their
// count.
void deliver_images(const prp_command_response_union_t *response, void *user) {
    auto *target = static_cast<images_target *>(user);
    const prp_command_diagnostic_images_retrieve_response_t &images = response->diagnostic_images_retrieve;
    const uint32_t count = std::min<uint32_t>(images.image_count, PRP_MAX_DIAGNOSTIC_IMAGES);
    // Zero-initialised at full capacity, so entries beyond count hold null data and zero sizes
    // rather than stack leftovers.
    qivra_diagnostic_image_entry_t entries[PRP_MAX_DIAGNOSTIC_IMAGES] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const prp_diagnostic_image_t &image = images.images[i];
        entries[i].size = static_cast<uint32_t>(image.data.size);
        entries[i].data = image.data.data;
        terminated_string_copy(entries[i].file_type, image.name, 10); // at most 9 characters
    }
    // count is at most PRP_MAX_DIAGNOSTIC_IMAGES, so the signed cast keeps its value. A response
    // with no images still calls the receiver once, with a count of 0.
    target->receiver(static_cast<int32_t>(count), entries, target->user_data);
}

// A retrieval: its receiver runs from inside the command with the thread marked as inside a
// callback, so that API calls from it are refused; the mark goes before the API mutex does.
qivra_error_t retrieve(qivra_device_t *device, const char *function, const void *receiver, prp_command_enum_t command,
                       prp_client_command_callback_t deliver, void *target) {
    // The receiver goes into the row's pointer list just as a getter's output does, and the row is
    // gated on the command itself.
    return qivra_api::run_row(device, unit, {function, gate_t::command, command, false}, {receiver},
                              [&](const call_t &call) {
                                  set_callback_in_progress(device->api, true);
                                  const prp_error_enum_t result =
                                      prp_client_command(device->client, command, nullptr, deliver, target);
                                  // The mark is cleared on every outcome of prp_client_command,
                                  // success or failure, before the result is mapped. This way it
                                  // covers exactly the command call.
                                  set_callback_in_progress(device->api, false);
                                  return call.prp_result(result, __LINE__);
                              });
}

// A property read of a row: `convert` writes the caller's output from the value on success.
template <typename Convert>
qivra_error_t read_row(qivra_device_t *device, const row_t &row, prp_property_enum_t property, const void *out,
                       Convert &&convert) {
    // The value is zeroed before the read, and convert runs only on success, so the caller's
    // output is left untouched on any error.
    return qivra_api::run_row(device, unit, row, {out}, [&](const call_t &call) {
        prp_property_union_t value{};
        const qivra_error_t error = qivra_api::property_read(call, property, &value);
        if (error == QIVRA_ERROR_NO_ERROR)
            convert(value);
        return error;
    });
}

// A row with gate none, a zero gate id and false as its last field. The face id, parameters, track
// box and enrolment calls share it.
row_t ungated(const char *function) { return {function, gate_t::none, 0, false}; }

// Starts at 0 in qivra_face_id_enroll. If no response is delivered the status stays 0, which
// face_id_enroll_result_from_prp would turn into the unknown result.
struct enroll_target {
    uint32_t status;
};

// Stores the device's raw status; the mapping to the public result happens after the command
// returns.
void copy_enroll_status(const prp_command_response_union_t *response, void *user) {
    static_cast<enroll_target *>(user)->status = response->face_id_enroll.status;
}

} // namespace

// The null test must come first because retrieve and run_row dereference the device. It returns
// without a failure line, since there is no device to report through.
qivra_error_t qivra_logs_retrieve(qivra_device_t *device, qivra_log_file_receiver_t receiver, void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    logs_target target{receiver, user_data};
    // The function pointer is passed as a plain pointer only for run_row's pointer checks;
    // deliver_logs reaches the receiver through target.
    return retrieve(device, __func__, reinterpret_cast<const void *>(receiver), PRP_COMMAND_ENUM_LOGS_RETRIEVE,
                    deliver_logs, &target);
}

qivra_error_t qivra_diagnostic_images_retrieve(qivra_device_t *device, qivra_diagnostic_images_receiver_t receiver,
                                               void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    images_target target{receiver, user_data};
    return retrieve(device, __func__, reinterpret_cast<const void *>(receiver),
                    PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE, deliver_images, &target);
}

// Gated as a property read of the hardware configuration itself. Because the conversion clamps,
// the caller's record never receives more than 2 entries, 64 items per entry or 40 triples.
qivra_error_t qivra_hardware_configuration_get(qivra_device_t *device, qivra_hardware_configuration_t *configuration) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const prp_property_enum_t property = PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION;
    return read_row(device, {__func__, gate_t::property_get, property, false}, property, configuration,
                    [&](const prp_property_union_t &value) {
                        qivra_internal::hardware_configuration_from_prp(value.hardware_configuration, configuration);
                    });
}

// The state is converted by face_id_state_from_prp rather than copied as a raw value.
qivra_error_t qivra_get_face_id_state(qivra_device_t *device, qivra_face_id_state_t *state) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return read_row(device, ungated(__func__), PRP_PROPERTY_ENUM_FACE_ID_STATE, state,
                    [&](const prp_property_union_t &value) { *state = face_id_state_from_prp(value.face_id_state); });
}

// The parameters are a single 32-bit word handed over unchanged.
qivra_error_t qivra_get_face_id_parameters(qivra_device_t *device, uint32_t *parameters) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return read_row(device, ungated(__func__), PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, parameters,
                    [&](const prp_property_union_t &value) { *parameters = value.face_id_parameters; });
}

qivra_error_t qivra_set_face_id_parameters(qivra_device_t *device, const uint32_t *parameters) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // The union is zeroed before its one field is set, so no stale bytes go with the write.
    return qivra_api::run_row(device, unit, ungated(__func__), {parameters}, [&](const call_t &call) {
        prp_property_union_t value{};
        value.face_id_parameters = *parameters;
        return qivra_api::property_write(call, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, value);
    });
}

qivra_error_t qivra_get_combined_gaze_hid_track_box(qivra_device_t *device, qivra_track_box_t *track_box) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return read_row(device, ungated(__func__), PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE, track_box,
                    [&](const prp_property_union_t &value) {
                        const auto &corners = value.track_box_combined_gaze.corners;
                        // The device's corners come in a fixed order. Index 0 is front upper
                        // right, then front upper left, front lower left and front lower right;
                        // indexes 4 to 7 repeat that order for the back.
                        qivra_point3d_t *points[] = {&track_box->front_upper_right, &track_box->front_upper_left,
                                                     &track_box->front_lower_left,  &track_box->front_lower_right,
                                                     &track_box->back_upper_right,  &track_box->back_upper_left,
                                                     &track_box->back_lower_left,   &track_box->back_lower_right};
                        for (int k = 0; k < 8; ++k)
                            *points[k] = {corners[k][0], corners[k][1], corners[k][2]};
                    });
}

// The request's value goes into the command, and the device's status comes back through
// copy_enroll_status. The result is written only when the command succeeds.
qivra_error_t qivra_face_id_enroll(qivra_device_t *device, const qivra_face_id_enroll_request_t *request,
                                   qivra_face_id_enroll_result_t *result) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return qivra_api::run_row(device, unit, ungated(__func__), {request, result}, [&](const call_t &call) {
        prp_command_request_union_t command{};
        command.face_id_enroll.value = request->value;
        enroll_target answer{0};
        const qivra_error_t error = call.prp_result(
            prp_client_command(device->client, PRP_COMMAND_ENUM_FACE_ID_ENROLL, &command, copy_enroll_status, &answer),
            __LINE__);
        if (error == QIVRA_ERROR_NO_ERROR)
            *result = qivra_internal::face_id_enroll_result_from_prp(answer.status);
        return error;
    });
}

// No response callback is given, so only the command's own result is reported.
qivra_error_t qivra_face_id_enroll_clear(qivra_device_t *device, const qivra_face_id_enroll_request_t *request) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return qivra_api::run_row(device, unit, ungated(__func__), {request}, [&](const call_t &call) {
        prp_command_request_union_t command{};
        command.face_id_enroll_clear.value = request->value;
        return call.prp_result(
            prp_client_command(device->client, PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR, &command, nullptr, nullptr),
            __LINE__);
    });
}

namespace {

// A face id subscribe made while the connection is down is kept for the next reconnect only
// where the device offered those notifications when last connected: one it never offered would
// be refused by every reconnect.
prp_error_enum_t face_id_start(qivra_device_t *device, prp_property_enum_t property) {
    // The start is tried first even while disconnected, so that lost_start can judge its result.
    const prp_error_enum_t result = qivra_api::start_property_notification(device, property);
    const bool never_offered = !property_notification_supported(device, property);
    // A lost start for a property the device offered keeps the start's own result. The same lost
    // start for a property never offered becomes NOT_SUPPORTED. Any start that was not lost passes
    // its result through unchanged.
    return qivra_api::lost_start(device, result) && never_offered ? PRP_ERROR_ENUM_NOT_SUPPORTED : result;
}

} // namespace

// Generates the subscribe and unsubscribe pair for one face id property. The gate passed to the
// slot calls is always true, so whether the device offers the property is judged only by
// face_id_start. The unsubscribe also drops that property's buffered notifications.
#define FACE_ID_NOTIFICATION(name, callback_t, slot, property)                                                     \
    qivra_error_t qivra_face_id_##name##_subscribe(qivra_device_t *device, callback_t callback, void *user_data) { \
        if (!device)                                                                                               \
            return QIVRA_ERROR_INVALID_PARAMETER;                                                                  \
        return qivra_api::subscribe_slot({device, unit, __func__}, slot, qivra_api::as_any(callback), user_data,   \
                                         true, [device](prp_client_t *) {                                          \
                                             return face_id_start(device, property);                               \
                                         });                                                                       \
    }                                                                                                              \
    qivra_error_t qivra_face_id_##name##_unsubscribe(qivra_device_t *device) {                                     \
        if (!device)                                                                                               \
            return QIVRA_ERROR_INVALID_PARAMETER;                                                                  \
        return qivra_api::unsubscribe_slot(                                                                        \
            {device, unit, __func__}, slot, true,                                                                  \
            [](prp_client_t *client) { return prp_client_property_notification_stop(client, property); },          \
            [device] { remove_buffered_notification(device, property); });                                         \
    }

// These are the two face id properties with slots of their own, the same ones the notifications
// subscription skips.
FACE_ID_NOTIFICATION(state, qivra_face_id_state_callback_t, SLOT_FACE_ID_STATE, PRP_PROPERTY_ENUM_FACE_ID_STATE)
FACE_ID_NOTIFICATION(parameters, qivra_face_id_parameters_callback_t, SLOT_FACE_ID_PARAMETERS,
                     PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS)
