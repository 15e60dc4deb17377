// One request on the command channel and the wait for its answer, in both channel forms.
#include <algorithm>
#include <cstring>

#include "client/prp/prp_client_internal.h"

namespace prp_client_internal {

namespace {

// What a wait found; the receivers fill it.
struct wait_state {
    prp_client_t *client;
    const prp_message_t *request;
    response_handler handler;
    void *record;
    uint64_t deadline_us;
    bool stopped;             // the wait is over: `result` holds its outcome
    prp_error_enum_t result;  // the wait's own failure, or NO_ERROR once the answer was taken
    prp_error_enum_t answer;  // the answer's error word
};

bool past_deadline(wait_state *state) {
    if (sif_get_timestamp_us(state->client->sif) < state->deadline_us) return false;
    state->stopped = true;
    state->result = PRP_ERROR_ENUM_CONNECTION_FAILED;
    return true;
}

// Looks at one decoded message; true when the wait is over.
bool take_message(wait_state *state, const prp_message_t &message) {
    prp_error_enum_t error = PRP_ERROR_ENUM_NO_ERROR;
    switch (classify_response(*state->request, message, &error)) {
    case response_kind::stale:
        // A late answer to a request that timed out: not ours, and not a fault of this one.
        PRP_CLIENT_LOG(state->client->logging, PRP_ERROR_ENUM_INTERNAL);
        return false;
    case response_kind::wrong:
        PRP_CLIENT_LOG(state->client->logging, PRP_ERROR_ENUM_INTERNAL);
        state->result = PRP_ERROR_ENUM_INTERNAL;
        state->stopped = true;
        return true;
    case response_kind::answer:
        if (error == PRP_ERROR_ENUM_NO_ERROR && state->handler != nullptr) state->handler(message, state->record);
        state->answer = error;
        state->result = PRP_ERROR_ENUM_NO_ERROR;
        state->stopped = true;
        return true;
    }
    return false;
}

bool prp_client_serialized_response_callback(const void *data, unsigned size, void *user) {
    auto *state = static_cast<wait_state *>(user);
    if (past_deadline(state)) return false;
    prp_client_t *client = state->client;
    prp_accumulator_t *accumulator = &client->command_accumulator;
    if (prp_accumulator_add_data(accumulator, data, size) != PRP_ERROR_NO_ERROR) {
        PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_INTERNAL);
        prp_accumulator_clear(accumulator);
        state->result = PRP_ERROR_ENUM_INTERNAL;
        state->stopped = true;
        return false;
    }
    switch (decode_messages(client, accumulator, __func__, [&](const prp_message_t &message) { return !take_message(state, message); })) {
    case decode_result::need_more: return true;
    case decode_result::stopped: return false;
    case decode_result::undecodable: break;
    }
    // The frames are lost from here on; the bytes are dropped with them.
    prp_accumulator_clear(accumulator);
    state->result = PRP_ERROR_ENUM_INTERNAL;
    state->stopped = true;
    return false;
}

bool prp_client_embedded_response_callback(const void *data, unsigned size, void *user) {
    auto *state = static_cast<wait_state *>(user);
    if (past_deadline(state)) return false;
    prp_client_t *client = state->client;
    const auto *bytes = static_cast<const uint8_t *>(data);
    // Every byte is kept: a chunk may end inside a record or hold records behind the answer.
    embedded_record record;
    while (collect_record(client->response_record, bytes, size, &record)) {
        if (state->stopped || record.message == nullptr) {
            // Nothing is awaited any more (or there is no message): give it back unread.
            PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_INTERNAL);
        } else {
            take_message(state, *record.message);
        }
        if (record.release != nullptr && record.message != nullptr) record.release(record.message, record.release_user);
    }
    return !state->stopped;
}

prp_error_enum_t prp_client_send_message(prp_client_t *client, const prp_message_t *message) {
    if (client->command_channel == nullptr) {
        client->failure = PRP_CLIENT_FAILURE_LOST;
        PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    const void *bytes = nullptr;
    uint32_t size = 0;
    uint8_t record[PRP_CLIENT_EMBEDDED_RECORD_SIZE] = {};
    if (client->embedded) {
        // The server reads the caller's message through the pointer when it takes the record,
        // which the wait below makes happen (its hook steps the server); from then on the
        // server holds the request as its own bytes, however long it waits there.
        std::memcpy(record, &message, sizeof message);
        bytes = record;
        size = sizeof record;
    } else {
        for (;;) {
            const prp_error_t e =
                prp_serialize(message, client->send_capacity, client->send_buffer, &size, client->codec_logging);
            if (e == PRP_ERROR_NO_ERROR) break;
            if (e != PRP_ERROR_BUFFER_TOO_SMALL || client->send_capacity > UINT32_MAX / 2) {
                PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_INTERNAL);
                return PRP_ERROR_ENUM_INTERNAL;
            }
            const uint32_t grown_capacity = client->send_capacity * 2;
            auto *grown = static_cast<uint8_t *>(client->allocator.alloc(client->allocator.user, grown_capacity));
            if (grown == nullptr) {
                PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_INTERNAL);
                return PRP_ERROR_ENUM_INTERNAL;
            }
            if (client->send_buffer != client->send_inline)
                client->allocator.free(client->allocator.user, client->send_buffer);
            client->send_buffer = grown;
            client->send_capacity = grown_capacity;
        }
        bytes = client->send_buffer;
    }
    const transport_error_t e = transport_client_send(client->command_channel, bytes, size,
                                                      static_cast<long long>(client->timeouts.send_us));
    // The send took the bytes: room grown for one large request goes with it (as an answer's
    // does from the accumulator); room up to that size is kept for the next one.
    if (client->send_capacity > PRP_ACCUMULATOR_KEEP_CAPACITY) reset_send_buffer(client);
    if (e == TRANSPORT_ERROR_NO_ERROR) return PRP_ERROR_ENUM_NO_ERROR;
    const prp_error_enum_t result =
        e == TRANSPORT_ERROR_CONNECTION_FAILED ? PRP_ERROR_ENUM_CONNECTION_FAILED : PRP_ERROR_ENUM_INTERNAL;
    if (result == PRP_ERROR_ENUM_CONNECTION_FAILED) client->failure = PRP_CLIENT_FAILURE_LOST;
    PRP_CLIENT_LOG(client->logging, result);
    return result;
}

prp_error_enum_t prp_client_wait_for_response(wait_state *state) {
    prp_client_t *client = state->client;
    const transport_receive_callback_t receiver =
        client->embedded ? prp_client_embedded_response_callback : prp_client_serialized_response_callback;
    for (;;) {
        if (sif_get_timestamp_us(client->sif) >= state->deadline_us || client->command_channel == nullptr) {
            client->failure = client->command_channel == nullptr ? PRP_CLIENT_FAILURE_LOST : PRP_CLIENT_FAILURE_NO_ANSWER;
            PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_CONNECTION_FAILED);
            return PRP_ERROR_ENUM_CONNECTION_FAILED;
        }
        if (client->config.wait_hook != nullptr) client->config.wait_hook(client->config.wait_user);
        transport_wait_object_t *object = transport_client_get_wait_object(client->command_channel);
        const transport_error_t waited = transport_wait(&object, 1, client->timeouts.turn_us, nullptr);
        if (waited == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (waited != TRANSPORT_ERROR_NO_ERROR) {
            client->failure = PRP_CLIENT_FAILURE_LOST;
            PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_CONNECTION_FAILED);
            return PRP_ERROR_ENUM_CONNECTION_FAILED;
        }
        const transport_error_t received = transport_client_receive(client->command_channel, receiver, state);
        if (state->stopped) {
            if (state->result != PRP_ERROR_ENUM_NO_ERROR) PRP_CLIENT_LOG(client->logging, state->result);
            return state->result;
        }
        if (received == TRANSPORT_ERROR_NO_ERROR) continue;
        client->failure = PRP_CLIENT_FAILURE_LOST;
        PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
}

} // namespace

bool collect_record(prp_client_record_t &collected, const uint8_t *&bytes, unsigned &size, embedded_record *out) {
    while (size > 0) {
        const uint32_t take = std::min<uint32_t>(size, sizeof collected.bytes - collected.fill);
        std::memcpy(collected.bytes + collected.fill, bytes, take);
        collected.fill += take;
        bytes += take;
        size -= take;
        if (collected.fill < sizeof collected.bytes) continue;
        collected.fill = 0;
        std::memcpy(&out->message, collected.bytes, sizeof(void *));
        std::memcpy(&out->release, collected.bytes + sizeof(void *), sizeof(void *));
        std::memcpy(&out->release_user, collected.bytes + 2 * sizeof(void *), sizeof(void *));
        return true;
    }
    return false;
}

response_kind classify_response(const prp_message_t &request, const prp_message_t &response,
                                prp_error_enum_t *error) {
    const auto age = static_cast<int32_t>(response.transaction_id - request.transaction_id);
    if (age < 0) return response_kind::stale;
    if (age > 0) return response_kind::wrong;
    // The record is read by the member the request chose, so the answer must be of that kind:
    // another command's record could hold a peer's words where a pointer is read.
    auto answer_if = [error](bool same_kind, prp_error_enum_t word) {
        *error = word;
        return same_kind ? response_kind::answer : response_kind::wrong;
    };
    switch (response.operation) {
    case PRP_OPERATION_ENUM_INVALID_OPERATION:
        // A refusal before dispatch: its one word is the error, and it must be one.
        return answer_if(response.invalid_operation_id != PRP_ERROR_ENUM_NO_ERROR,
                         static_cast<prp_error_enum_t>(response.invalid_operation_id));
    case PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE:
        return answer_if(request.operation == PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST &&
                             response.property_set_response.property == request.property_set_request.property,
                         response.property_set_response.error);
    case PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE:
        return answer_if(request.operation == PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST &&
                             response.property_get_response.property == request.property_get_request.property,
                         response.property_get_response.error);
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE:
        return answer_if(request.operation == PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST &&
                             response.property_enumeration_response.property ==
                                 request.property_enumeration_request.property,
                         response.property_enumeration_response.error);
    case PRP_OPERATION_ENUM_COMMAND_RESPONSE:
        return answer_if(request.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
                             response.command_response.command == request.command_request.command,
                         response.command_response.error);
    default: return response_kind::wrong;
    }
}

prp_error_enum_t exchange(prp_client_t *client, const prp_message_t *request, response_handler handler, void *record,
                          const char *function) {
    prp_error_enum_t e = prp_client_send_message(client, request);
    if (e != PRP_ERROR_ENUM_NO_ERROR) {
        log_error(client->logging, e, __LINE__, function);
        return e;
    }
    wait_state state{client,
                     request,
                     handler,
                     record,
                     sif_get_timestamp_us(client->sif) + client->timeouts.response_us,
                     false,
                     PRP_ERROR_ENUM_NO_ERROR,
                     PRP_ERROR_ENUM_NO_ERROR};
    e = prp_client_wait_for_response(&state);
    if (e != PRP_ERROR_ENUM_NO_ERROR) {
        log_error(client->logging, e, __LINE__, function);
        return e;
    }
    if (state.answer != PRP_ERROR_ENUM_NO_ERROR) log_error(client->logging, state.answer, __LINE__, function);
    return state.answer;
}

} // namespace prp_client_internal
