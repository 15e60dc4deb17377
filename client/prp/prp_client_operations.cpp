// The request operations: each one names its request and what of the answer reaches the caller.
#include "client/prp/prp_client_internal.h"

namespace prp_client_internal {

namespace {

// The caller's callback of the operation that has one, and its user pointer.
struct output {
    // Each operation sets at most one of these three callbacks, and the handler it passes to
    // exchange reads only that one; the other two stay null.
    prp_client_property_callback_t property;
    prp_client_enumerable_callback_t enumerable;
    prp_client_command_callback_t command;
    void *user;
};

// Runs only for an answer carrying NO_ERROR. The callback is optional here: without one, the
// request still goes out and only the error word reaches the caller.
void notification_start_output(const prp_message_t &response, void *record) {
    auto *out = static_cast<output *>(record);
    if (out->property != nullptr)
        out->property(&response.command_response.response.property_notifications_start.value, out->user);
}

void property_get_output(const prp_message_t &response, void *record) {
    auto *out = static_cast<output *>(record);
    // Not null-checked, because prp_client_property_get refuses a null callback before anything is
    // sent.
    out->property(&response.property_get_response.value, out->user);
}

void enumeration_output(const prp_message_t &response, void *record) {
    auto *out = static_cast<output *>(record);
    const auto &values = response.property_enumeration_response;
    // A negative count reads as zero, and the loop also stops at PRP_MAX_ENUMERABLE_VALUES, so a
    // bad count cannot read past the values array. For example, value_count -1 gives no calls, and
    // value_count 2 gives calls for values[0] and values[1].
    const int32_t count = values.value_count < 0 ? 0 : values.value_count;
    for (int32_t i = 0; i < count && i < PRP_MAX_ENUMERABLE_VALUES; ++i)
        out->enumerable(&values.values[i], out->user);
}

void command_output(const prp_message_t &response, void *record) {
    auto *out = static_cast<output *>(record);
    if (out->command != nullptr) out->command(&response.command_response.response, out->user);
}

// Steps every operation shares: one request at a time, a fresh transaction id, send and wait.
prp_error_enum_t request(prp_client_t *client, prp_message_t *message, response_handler handler, output *out,
                         const char *function) {
    // The lock is taken before the id is drawn, so ids rise in the order requests go out. Only one
    // exchange then uses the command channel at a time, which is what exchange requires.
    sif_mutex_guard lock(client->command_mutex);
    message->transaction_id = next_request_id(client);
    return exchange(client, message, handler, out, function);
}

prp_error_enum_t command(prp_client_t *client, prp_command_enum_t id, const prp_command_request_union_t &body,
                         response_handler handler, output *out, const char *function) {
    // Only the client is checked here. With a null handler, only the answer's error word comes
    // back to the caller.
    if (client == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    prp_message_t message;
    prp_init_message(&message);
    message.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    message.command_request.command = id;
    message.command_request.request = body;
    return request(client, &message, handler, out, function);
}

prp_command_request_union_t word(uint32_t value) {
    // The braces zero the whole union, so every byte past the one word written below goes out as
    // zero.
    prp_command_request_union_t body{};
    body.custom_stream_id = value; // every one-word request shares the first word
    return body;
}

} // namespace

} // namespace prp_client_internal

using namespace prp_client_internal;

extern "C" {

prp_error_enum_t prp_client_stream_start(prp_client_t *client, prp_stream_enum_t stream) {
    // The stream start and stop calls below pass no handler: the caller learns only whether the
    // server accepted the request.
    return command(client, PRP_COMMAND_ENUM_STREAM_START, word(stream), nullptr, nullptr, __func__);
}

prp_error_enum_t prp_client_stream_stop(prp_client_t *client, prp_stream_enum_t stream) {
    return command(client, PRP_COMMAND_ENUM_STREAM_STOP, word(stream), nullptr, nullptr, __func__);
}

prp_error_enum_t prp_client_custom_stream_start(prp_client_t *client, uint32_t custom_stream_id) {
    return command(client, PRP_COMMAND_ENUM_CUSTOM_STREAM_START, word(custom_stream_id), nullptr, nullptr, __func__);
}

prp_error_enum_t prp_client_custom_stream_stop(prp_client_t *client, uint32_t custom_stream_id) {
    return command(client, PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP, word(custom_stream_id), nullptr, nullptr, __func__);
}

prp_error_enum_t prp_client_compound_stream_start(prp_client_t *client, prp_compound_stream_enum_t compound_stream) {
    return command(client, PRP_COMMAND_ENUM_COMPOUND_STREAM_START, word(compound_stream), nullptr, nullptr, __func__);
}

prp_error_enum_t prp_client_compound_stream_stop(prp_client_t *client, prp_compound_stream_enum_t compound_stream) {
    return command(client, PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP, word(compound_stream), nullptr, nullptr, __func__);
}

prp_error_enum_t prp_client_property_notification_start(prp_client_t *client, prp_property_enum_t property,
                                                        prp_client_property_callback_t callback, void *user) {
    // The callback may be null; notification_start_output then skips delivering the value that
    // comes with the start answer.
    output out{callback, nullptr, nullptr, user};
    return command(client, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, word(property), notification_start_output,
                   &out, __func__);
}

prp_error_enum_t prp_client_property_notification_stop(prp_client_t *client, prp_property_enum_t property) {
    return command(client, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP, word(property), nullptr, nullptr, __func__);
}

prp_error_enum_t prp_client_command(prp_client_t *client, prp_command_enum_t command_id,
                                    const prp_command_request_union_t *body, prp_client_command_callback_t callback,
                                    void *user) {
    output out{nullptr, nullptr, callback, user};
    // A null body sends an all-zero request body. A null callback is allowed, because
    // command_output checks it.
    return command(client, command_id, body != nullptr ? *body : prp_command_request_union_t{}, command_output, &out,
                   __func__);
}

prp_error_enum_t prp_client_property_get(prp_client_t *client, prp_property_enum_t property,
                                         prp_client_property_callback_t callback, void *user) {
    // The callback is required, since property_get_output calls it without a check.
    if (client == nullptr || callback == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    prp_message_t message;
    prp_init_message(&message);
    message.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
    message.property_get_request.property = property;
    output out{callback, nullptr, nullptr, user};
    return request(client, &message, property_get_output, &out, __func__);
}

prp_error_enum_t prp_client_property_set(prp_client_t *client, prp_property_enum_t property,
                                         const prp_property_union_t *value) {
    if (client == nullptr || value == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    prp_message_t message;
    prp_init_message(&message);
    message.operation = PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST;
    message.property_set_request.property = property;
    // The value is copied into the message, so the caller's storage is not used after this line.
    message.property_set_request.value = *value;
    return request(client, &message, nullptr, nullptr, __func__);
}

prp_error_enum_t prp_client_property_enumerate(prp_client_t *client, prp_property_enum_t property,
                                               prp_client_enumerable_callback_t callback, void *user) {
    if (client == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    // This check comes before any request is built, so nothing is sent when there is nothing to
    // deliver values to.
    if (callback == nullptr) return PRP_ERROR_ENUM_INTERNAL;
    // Only this one property can be enumerated; any other property is refused here without
    // contacting the server.
    if (property != PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) return PRP_ERROR_ENUM_NOT_SUPPORTED;
    prp_message_t message;
    prp_init_message(&message);
    message.operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST;
    message.property_enumeration_request.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    output out{nullptr, callback, nullptr, user};
    // Values reach the callback one at a time and in the answer's order, before this call returns
    // the answer's error word.
    return request(client, &message, enumeration_output, &out, __func__);
}

} // extern "C"
