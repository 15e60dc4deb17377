// The commands of the message handler other than the handshake: subscriptions started and
// stopped, calibrations with their owner, the custom command, log files, diagnostic images and
// face-id enrolment. Variable-length answers are copied from the server's allocator into the
// response, which owns them until it is sent.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "ipc/device.h"
#include "ipc/device_dispatch.h"
#include "ipc/device_handlers.h"

namespace {

// Function name passed to every log line written by this file's commands.
constexpr const char *command_function = "command_handler_device";

// The server's platform module, which every platmod call below takes as its first argument.
platmod_t *module_of(device_t *device) { return zozo_platmod(device->server); }

// Context of the receivers below: the allocator and what they fill, plus whether a copy failed.
struct copy_context_t {
    // Copies of answer blocks come from this allocator, and a receiver rolling back frees its
    // copies back to it.
    const zozo_custom_alloc_t *allocator;
    // The whole command response whose record the receiver fills, so the same receiver works for a
    // local holder or the real response.
    prp_command_response_t *response;
    // Set by any receiver that ran with a non-null context; custom_command uses it to catch a
    // module that reports success without answering.
    bool called;
    // Set when a copy could not be made; result_of turns a module success into INTERNAL when this
    // is set.
    bool failed;
};

// Writes the single calibration blob: an empty answer yields {nullptr, 0} with called set and no
// failure, and a failed copy yields the same empty blob with failed set.
void calibration_data_receiver(const void *data, uint32_t size, void *context) {
    auto *c = static_cast<copy_context_t *>(context);
    if (c == nullptr) return;
    c->called = true;
    prp_binary_t &out = c->response->response.calibration_retrieve.data;
    // Reset before any early return, so neither an empty answer nor a failed copy leaves an
    // earlier pointer in the record.
    out = {nullptr, 0};
    if (size == 0) return;
    void *copy = device_copy_block(c->allocator, data, size);
    if (copy == nullptr) {
        c->failed = true;
        return;
    }
    out = {copy, size};
}

// The files of one answer, all or none: a copy that cannot be made leaves the list empty.
void logs_receiver(const platmod_log_file_list_t *list, void *context) {
    auto *c = static_cast<copy_context_t *>(context);
    if (c == nullptr || list == nullptr) return;
    c->called = true;
    prp_command_logs_retrieve_response_t &logs = c->response->response.logs_retrieve;
    logs.file_count = 0;
    if (list->entries == nullptr) return;
    // If the module lists more than PRP_MAX_LOG_FILES files, only that many are copied and the
    // rest are dropped without marking failure.
    const uint32_t count = std::min<uint32_t>(list->count, PRP_MAX_LOG_FILES);
    for (const platmod_log_file_t &file : std::span(list->entries, count)) {
        prp_log_file_t &entry = logs.files[logs.file_count];
        // Zeroed first so a zero-size file keeps a null data block and the name ends in a NUL
        // byte.
        entry = {};
        if (file.size != 0) {
            void *copy = device_copy_block(c->allocator, file.data, file.size);
            if (copy == nullptr) {
                // Frees the copies of the earlier files; the current entry has no copy yet because
                // file_count has not been incremented for it.
                for (const prp_log_file_t &done : std::span(logs.files, logs.file_count))
                    device_free_block(c->allocator, done.data.data);
                logs.file_count = 0;
                c->failed = true;
                return;
            }
            entry.data = {copy, file.size};
        }
        // Copies one byte less than the smaller name buffer, so the last byte zeroed at 56 stays
        // the terminator; with two 64-byte buffers, 63 bytes are copied.
        std::memcpy(entry.name, file.name, std::min(sizeof entry.name, sizeof file.name) - 1);
        // Counted only once the entry is complete, so the rollback loop at 60 covers exactly the
        // entries that hold copies.
        ++logs.file_count;
    }
}

// The shared image receiver leaves out an image it cannot copy; an answer must list them all or
// none, so a shortfall empties the list.
void images_receiver(const platmod_diagnostic_image_list_t *list, void *context) {
    auto *c = static_cast<copy_context_t *>(context);
    if (c == nullptr || list == nullptr) return;
    c->called = true;
    // Repackages the allocator and response for the shared receiver, which takes its own context
    // type.
    response_receiver_context_t shared{c->allocator, c->response};
    diagnostic_images_receiver(list, &shared);
    auto &images = c->response->response.diagnostic_images_retrieve;
    // The count a complete answer holds: 0 when entries is null, otherwise the module's count
    // capped. For example, with 3 images listed and one not copied, image_count is 2, not 3, so
    // the two copies are freed and the list is emptied.
    const uint32_t expected = list->entries != nullptr ? std::min<uint32_t>(list->count, PRP_MAX_DIAGNOSTIC_IMAGES) : 0;
    if (images.image_count == expected) return;
    for (const prp_diagnostic_image_t &image : std::span(images.images, images.image_count))
        device_free_block(c->allocator, image.data.data);
    images.image_count = 0;
    c->failed = true;
}

// Copying is delegated to the shared custom command receiver; failed is never set here, so
// custom_command judges the answer by response.error instead.
void custom_receiver(const void *data, uint32_t size, void *context) {
    auto *c = static_cast<copy_context_t *>(context);
    if (c == nullptr) return;
    c->called = true;
    response_receiver_context_t shared{c->allocator, c->response};
    custom_command_receiver(data, size, &shared);
}

// A module result; a receiver whose copy failed turns success into INTERNAL.
prp_error_enum_t result_of(platmod_error_t result, const copy_context_t &context) {
    // Only a module success is overridden; a module error is converted as is, even if a copy also
    // failed.
    if (result == PLATMOD_ERROR_NO_ERROR && context.failed) return PRP_ERROR_ENUM_INTERNAL;
    return prp_error_from_platmod(result);
}

prp_error_enum_t custom_command(const device_call_t &call) {
    const prp_command_custom_command_request_t &request = call.request->command_request.request.custom_command;
    prp_command_response_t &response = call.response->command_response;
    // Preset so that the answer counts as success only if the shared receiver writes a different
    // error into the response.
    response.error = PRP_ERROR_ENUM_INTERNAL;
    // Guards the narrowing to uint32_t in the module call below.
    if (request.data.size > UINT32_MAX) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    copy_context_t context{zozo_allocator(call.device->server), &response, false, false};
    const platmod_error_t result = platmod_command_custom_command(
        module_of(call.device), device_platmod_handle(call.device), request.custom_command_id, request.data.data,
        uint32_t(request.data.size), custom_receiver, &context);
    // A module error is returned directly; whatever the receiver wrote into response.error is then
    // replaced by the dispatcher.
    if (result != PLATMOD_ERROR_NO_ERROR) return prp_error_from_platmod(result);
    // A module that reports success without ever calling the receiver has produced no answer, so
    // this is treated as an internal error.
    if (!context.called) {
        DEVICE_LOG_AS(call.device, ZOZO_LOG_LEVEL_ERROR, command_function,
                      "Plaform module failed to call response receive callback for custom command %u",
                      request.custom_command_id);
        return PRP_ERROR_ENUM_INTERNAL;
    }
    return response.error;
}

prp_error_enum_t logs_retrieve(const device_call_t &call) {
    prp_command_response_t &response = call.response->command_response;
    // Emptied before the call, so a module that never calls the receiver yields an empty list
    // together with the module's own result.
    response.response.logs_retrieve.file_count = 0;
    copy_context_t context{zozo_allocator(call.device->server), &response, false, false};
    const platmod_error_t result = platmod_command_log_files_retrieve(
        module_of(call.device), device_platmod_handle(call.device), logs_receiver, &context);
    return result_of(result, context);
}

prp_error_enum_t diagnostic_images_retrieve(const device_call_t &call) {
    prp_command_response_t &response = call.response->command_response;
    // Emptied before the call for the same reason as the log list: no receiver call means no
    // images.
    response.response.diagnostic_images_retrieve.image_count = 0;
    copy_context_t context{zozo_allocator(call.device->server), &response, false, false};
    const platmod_error_t result = platmod_command_diagnostic_images_retrieve(
        module_of(call.device), device_platmod_handle(call.device), images_receiver, &context);
    return result_of(result, context);
}

// Stream, custom stream and compound stream starts and stops, with their log lines.
prp_error_enum_t stream_command(const device_call_t &call, subscription_type_t type, uint32_t id, bool start,
                                const char *what, const char *name) {
    // Subscriptions are keyed by the paired subscription client's handle, not by the requesting
    // command client's handle.
    const prp_error_enum_t error = start ? subscribe(call.device, call.subscription_handle, type, id)
                                         : unsubscribe(call.device, call.subscription_handle, type, id);
    const char *verb = start ? "subscribed" : "unsubscribed";
    const char *infinitive = start ? "subscribe" : "unsubscribe";
    if (error == PRP_ERROR_ENUM_NO_ERROR) {
        DEVICE_LOG_AS(call.device, ZOZO_LOG_LEVEL_INFO, command_function, "Client %d successfully %s to %s %s",
                      call.client_id, verb, what, name);
    } else {
        DEVICE_LOG_AS(call.device, ZOZO_LOG_LEVEL_ERROR, command_function, "Client %d failed to %s to %s %s",
                      call.client_id, infinitive, what, name);
    }
    return error;
}

prp_error_enum_t notification_start(const device_call_t &call, prp_property_enum_t property) {
    // An INVALID property is accepted as a no-op: nothing is subscribed, and no log line is
    // written.
    if (property == PRP_PROPERTY_ENUM_INVALID) return PRP_ERROR_ENUM_NO_ERROR;
    device_t *device = call.device;
    const char *name = string_from_prp_property_enum(property);
    prp_error_enum_t error =
        subscribe(device, call.subscription_handle, SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION, property);
    if (error != PRP_ERROR_ENUM_NO_ERROR) {
        DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_ERROR, command_function, "Client %d failed to subscribe to notification %s",
                      call.client_id, name);
        return error;
    }
    DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_INFO, command_function, "Client %d successfully subscribed to notification %s",
                  call.client_id, name);
    // The client's first value is the cached one; without it the subscription is of no use.
    if (property_cache_get(&device->property_cache,
                           &call.response->command_response.response.property_notifications_start))
        return PRP_ERROR_ENUM_NO_ERROR;
    DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_ERROR, command_function, "Client %d failed to retrieve initial notification value %s",
                  call.client_id, name);
    // Undoes the subscription so that a failed start leaves none behind; the result of
    // unsubscribing is not checked.
    unsubscribe(device, call.subscription_handle, SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION, property);
    return PRP_ERROR_ENUM_INTERNAL;
}

prp_error_enum_t notification_stop(const device_call_t &call, prp_property_enum_t property) {
    if (property == PRP_PROPERTY_ENUM_INVALID) return PRP_ERROR_ENUM_NO_ERROR;
    // Reuses the stream path with "notification" as the kind, so both the success and failure log
    // lines follow the stream wording.
    return stream_command(call, SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION, property, false, "notification",
                          string_from_prp_property_enum(property));
}

} // namespace

// ---- calibration and face id ----

prp_error_enum_t commands_calibration_start(device_t *device, handle_t command_handle, handle_t subscription_handle) {
    // A pair gone already would own the calibration for good: its departure may have been seen.
    if (!device_subscriber_present(device, subscription_handle)) return PRP_ERROR_ENUM_CONNECTION_FAILED;
    const platmod_error_t result = platmod_command_calibration_start(module_of(device), device_platmod_handle(device));
    // The pair owns it: only its departure stops the calibration, whichever connection goes first.
    if (result == PLATMOD_ERROR_NO_ERROR) device_calibration_started(device, command_handle, subscription_handle);
    // On a module error no owner is recorded, so no departure will stop a calibration that never
    // started.
    return prp_error_from_platmod(result);
}

prp_error_enum_t commands_calibration_stop(device_t *device) {
    const platmod_error_t result = platmod_command_calibration_stop(module_of(device), device_platmod_handle(device));
    // The owner record is cleared only when the module confirms the stop; after a failed stop the
    // owning pair is still recorded.
    if (result == PLATMOD_ERROR_NO_ERROR) device_calibration_stopped(device);
    return prp_error_from_platmod(result);
}

prp_error_enum_t commands_calibration_collect_data_2d(device_t *device,
                                                      const prp_command_calibration_collect_data_2d_request_t *r) {
    // The coordinates are passed to the module as received, with no range check at this layer; the
    // three following collect and discard wrappers do the same.
    return prp_error_from_platmod(
        platmod_command_calibration_collect_data_2d(module_of(device), device_platmod_handle(device), r->x, r->y));
}

prp_error_enum_t commands_calibration_collect_data_3d(device_t *device,
                                                      const prp_command_calibration_collect_data_3d_request_t *r) {
    return prp_error_from_platmod(platmod_command_calibration_collect_data_3d(
        module_of(device), device_platmod_handle(device), r->x, r->y, r->z));
}

prp_error_enum_t commands_calibration_discard_data_2d(device_t *device,
                                                      const prp_command_calibration_discard_data_2d_request_t *r) {
    return prp_error_from_platmod(
        platmod_command_calibration_discard_data_2d(module_of(device), device_platmod_handle(device), r->x, r->y));
}

prp_error_enum_t commands_calibration_discard_data_3d(device_t *device,
                                                      const prp_command_calibration_discard_data_3d_request_t *r) {
    return prp_error_from_platmod(platmod_command_calibration_discard_data_3d(
        module_of(device), device_platmod_handle(device), r->x, r->y, r->z));
}

prp_error_enum_t commands_calibration_clear(device_t *device) {
    return prp_error_from_platmod(platmod_command_calibration_clear(module_of(device), device_platmod_handle(device)));
}

prp_error_enum_t commands_calibration_compute_and_apply(device_t *device) {
    return prp_error_from_platmod(
        platmod_command_calibration_compute_and_apply(module_of(device), device_platmod_handle(device)));
}

prp_error_enum_t commands_calibration_retrieve(device_t *device, prp_command_calibration_retrieve_response_t *response) {
    // The receiver fills the response record of the whole command response.
    prp_command_response_t holder{};
    // Zero-initialised, so if the receiver never runs the copied record holds a {nullptr, 0} blob.
    copy_context_t context{zozo_allocator(device->server), &holder, false, false};
    const platmod_error_t result = platmod_command_calibration_retrieve(module_of(device), device_platmod_handle(device),
                                                                       calibration_data_receiver, &context);
    *response = holder.response.calibration_retrieve;
    // The record is copied out before the result is checked, so any block the receiver copied now
    // belongs to the caller's response.
    return result_of(result, context);
}

prp_error_enum_t commands_calibration_apply(device_t *device, const prp_command_calibration_apply_request_t *request) {
    // Rejects sizes that the narrowing to uint32_t in the module call would otherwise truncate.
    if (request->data.size > UINT32_MAX) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    return prp_error_from_platmod(platmod_command_calibration_apply(
        module_of(device), device_platmod_handle(device), request->data.data, uint32_t(request->data.size)));
}

prp_error_enum_t commands_face_id_enroll_clear(device_t *device,
                                               const prp_command_face_id_enroll_clear_request_t *request) {
    // The module takes the value by pointer, so a local copy of the request field is passed.
    const uint32_t value = request->value;
    return prp_error_from_platmod(
        platmod_command_face_id_enroll_clear(module_of(device), device_platmod_handle(device), &value));
}

prp_error_enum_t commands_face_id_enroll(device_t *device, const prp_command_face_id_enroll_request_t *request,
                                         prp_command_face_id_enroll_response_t *response) {
    const uint32_t value = request->value;
    uint32_t status = 0;
    const platmod_error_t result =
        platmod_command_face_id_enroll(module_of(device), device_platmod_handle(device), &value, &status);
    // Module statuses 0 to 3 become 1 to 4, and anything above 3 becomes 5. For example, 2 becomes
    // 3 and 9 becomes 5. The status is written even when the module fails, and an untouched 0 then
    // reads as 1.
    response->status = status <= 3 ? status + 1 : 5;
    return prp_error_from_platmod(result);
}

// ---- dispatch ----

bool device_dispatch_command(const device_call_t &call) {
    device_t *device = call.device;
    const prp_command_request_union_t &request = call.request->command_request.request;
    prp_command_response_t &response = call.response->command_response;
    // The default case leaves this value in place, so any command not listed, device connect among
    // them, answers NOT_SUPPORTED.
    prp_error_enum_t error = PRP_ERROR_ENUM_NOT_SUPPORTED;
    switch (call.request->command_request.command) {
    case PRP_COMMAND_ENUM_CUSTOM_COMMAND:
        error = custom_command(call);
        break;
    case PRP_COMMAND_ENUM_STREAM_START:
    case PRP_COMMAND_ENUM_STREAM_STOP:
        error = stream_command(call, SUBSCRIPTION_TYPE_STREAM, request.stream,
                               call.request->command_request.command == PRP_COMMAND_ENUM_STREAM_START, "stream",
                               string_from_prp_stream_enum(request.stream));
        break;
    case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START:
        error = notification_start(call, request.property);
        break;
    case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP:
        error = notification_stop(call, request.property);
        break;
    case PRP_COMMAND_ENUM_CUSTOM_STREAM_START:
    case PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP: {
        // Sixteen bytes fit any uint32_t in decimal: at most ten digits plus the terminator.
        char id[16];
        std::snprintf(id, sizeof id, "%u", request.custom_stream_id);
        error = stream_command(call, SUBSCRIPTION_TYPE_CUSTOM_STREAM, request.custom_stream_id,
                               call.request->command_request.command == PRP_COMMAND_ENUM_CUSTOM_STREAM_START,
                               "custom stream", id);
        break;
    }
    case PRP_COMMAND_ENUM_COMPOUND_STREAM_START:
    case PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP:
        // Compound streams are logged with the same "stream" kind as plain streams, told apart
        // only by their names.
        error = stream_command(call, SUBSCRIPTION_TYPE_COMPOUND_STREAM, request.compound_stream,
                               call.request->command_request.command == PRP_COMMAND_ENUM_COMPOUND_STREAM_START,
                               "stream", string_from_prp_compound_stream_enum(request.compound_stream));
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_START:
        error = commands_calibration_start(device, call.command_handle, call.subscription_handle);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_STOP:
        error = commands_calibration_stop(device);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D:
        error = commands_calibration_collect_data_2d(device, &request.calibration_collect_data_2d);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D:
        error = commands_calibration_collect_data_3d(device, &request.calibration_collect_data_3d);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D:
        error = commands_calibration_discard_data_2d(device, &request.calibration_discard_data_2d);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D:
        error = commands_calibration_discard_data_3d(device, &request.calibration_discard_data_3d);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_CLEAR:
        error = commands_calibration_clear(device);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY:
        error = commands_calibration_compute_and_apply(device);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE:
        // Writes straight into the response's record, which then owns the copied blob until the
        // response is sent.
        error = commands_calibration_retrieve(device, &response.response.calibration_retrieve);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY:
        error = commands_calibration_apply(device, &request.calibration_apply);
        break;
    case PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE:
        error = diagnostic_images_retrieve(call);
        break;
    case PRP_COMMAND_ENUM_LOGS_RETRIEVE:
        error = logs_retrieve(call);
        break;
    case PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR:
        error = commands_face_id_enroll_clear(device, &request.face_id_enroll_clear);
        break;
    case PRP_COMMAND_ENUM_FACE_ID_ENROLL:
        error = commands_face_id_enroll(device, &request.face_id_enroll, &response.response.face_id_enroll);
        break;
    default:
        break;
    }
    // Every handler's result replaces the prefilled error, including custom_command's preset
    // INTERNAL when the module fails.
    response.error = error;
    // Always true, so none of these commands drops the request or disconnects the client pair.
    return true;
}
