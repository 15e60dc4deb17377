// One clock exchange on the timesync channel, apart from the command channel.
#include <algorithm>

#include "client/prp/prp_client_internal.h"
#include "foundation/transport/transport_trusted.h"

namespace prp_client_internal {

namespace {

constexpr uint32_t kTimesyncBufferSize = 256;

struct answer_state {
    prp_client_t *client;
    uint32_t sequence;
    uint64_t request_time_us;
    prp_client_timesync_data_t *output;
    bool taken;    // the answer was read and the output written
    bool unusable; // an answer came that cannot be used; the channel is closed behind it
};

bool prp_client_count_bytes_callback(const void *, unsigned size, void *user) {
    *static_cast<uint64_t *>(user) += size;
    return true;
}

// Closing the channel drops its bytes, so the accumulator's bytes go too.
void close_timesync(prp_client_t *client) {
    close_channel(&client->timesync_channel);
    prp_accumulator_clear(&client->timesync_accumulator);
}

// Looks at one decoded answer; false once the exchange has its outcome.
bool prp_client_timesync_decode_answer(answer_state *state, const prp_message_t &message) {
    prp_message_t request;
    prp_init_message(&request);
    request.transaction_id = state->sequence;
    request.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    request.command_request.command = PRP_COMMAND_ENUM_TIMESYNC;
    prp_error_enum_t error = PRP_ERROR_ENUM_NO_ERROR;
    const response_kind kind = classify_response(request, message, &error);
    if (kind == response_kind::stale) return true; // the late answer of an earlier exchange
    if (kind == response_kind::wrong || error != PRP_ERROR_ENUM_NO_ERROR) {
        PRP_CLIENT_LOG(state->client->logging, kind == response_kind::wrong ? PRP_ERROR_ENUM_INTERNAL : error);
        state->unusable = true;
        return false;
    }
    *state->output = {state->request_time_us, sif_get_timestamp_us(state->client->sif),
                      static_cast<uint64_t>(message.command_response.response.timesync.timestamp_us)};
    state->taken = true;
    return false;
}

bool prp_client_timesync_answer_callback(const void *data, unsigned size, void *user) {
    auto *state = static_cast<answer_state *>(user);
    if (state->taken || state->unusable) return true; // read on, and drop
    if (prp_accumulator_add_data(&state->client->timesync_accumulator, data, size) != PRP_ERROR_NO_ERROR) {
        PRP_CLIENT_LOG(state->client->logging, PRP_ERROR_ENUM_INTERNAL);
        state->unusable = true;
        return false;
    }
    const decode_result r = decode_messages(state->client, &state->client->timesync_accumulator, __func__,
                                            [&](const prp_message_t &message) {
                                                return prp_client_timesync_decode_answer(state, message);
                                            });
    if (r == decode_result::undecodable) state->unusable = true;
    return r == decode_result::need_more;
}

prp_error_enum_t failed(prp_client_t *client, int line, bool close) {
    client->timesync_failure = close ? PRP_CLIENT_FAILURE_LOST : PRP_CLIENT_FAILURE_NO_ANSWER;
    if (close) close_timesync(client);
    log_error(client->logging, PRP_ERROR_ENUM_OPERATION_FAILED, line, "prp_client_timesync");
    return PRP_ERROR_ENUM_OPERATION_FAILED;
}

prp_error_enum_t open_timesync(prp_client_t *client) {
    transport_client_t *opened = nullptr;
    const transport_error_t e = transport_trusted::client_create(
        &opened, client->timesync_url, TRANSPORT_MODE_PRP_TIMESYNC, client->timeouts.timesync_open_us, nullptr,
        nullptr, client->config.wait_hook, client->config.wait_user, client->timesync_storage,
        sizeof client->timesync_storage, client->logging);
    client->timesync_channel = opened;
    if (e != TRANSPORT_ERROR_NO_ERROR || !trusted_peer(client, opened)) {
        close_timesync(client);
        PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    prp_accumulator_clear(&client->timesync_accumulator);
    return PRP_ERROR_ENUM_NO_ERROR;
}

} // namespace

} // namespace prp_client_internal

using namespace prp_client_internal;

extern "C" prp_error_enum_t prp_client_timesync(prp_client_t *client, prp_client_timesync_data_t *data) {
    if (client == nullptr || data == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    sif_mutex_guard lock(client->timesync_mutex);

    if (client->timesync_channel != nullptr) {
        // Whatever is left (a late answer of an earlier exchange) is dropped unread.
        uint64_t drained = 0;
        const transport_error_t e =
            transport_client_receive(client->timesync_channel, prp_client_count_bytes_callback, &drained);
        prp_accumulator_clear(&client->timesync_accumulator);
        if (e != TRANSPORT_ERROR_NO_ERROR) close_timesync(client);
    }
    if (client->timesync_channel == nullptr && open_timesync(client) != PRP_ERROR_ENUM_NO_ERROR)
        return failed(client, __LINE__, true);

    prp_message_t request;
    prp_init_message(&request);
    request.transaction_id = ++client->timesync_sequence;
    request.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    request.command_request.command = PRP_COMMAND_ENUM_TIMESYNC;
    uint8_t bytes[kTimesyncBufferSize];
    uint32_t size = 0;
    if (prp_serialize(&request, sizeof bytes, bytes, &size, client->codec_logging) != PRP_ERROR_NO_ERROR) {
        PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_INTERNAL);
        return PRP_ERROR_ENUM_INTERNAL;
    }

    const uint64_t request_time = sif_get_timestamp_us(client->sif);
    if (transport_client_send(client->timesync_channel, bytes, size,
                              static_cast<long long>(client->timeouts.timesync_open_us)) != TRANSPORT_ERROR_NO_ERROR)
        return failed(client, __LINE__, true);
    if (client->config.wait_hook != nullptr) client->config.wait_hook(client->config.wait_user);

    // The answer may come in pieces, or behind a late answer of an earlier exchange: read on
    // until this exchange's answer is whole or its time is up.
    answer_state state{client, request.transaction_id, request_time, data, false, false};
    const uint64_t deadline = sif_get_timestamp_us(client->sif) + client->timeouts.timesync_answer_us;
    for (;;) {
        const uint64_t now = sif_get_timestamp_us(client->sif);
        if (now >= deadline) return failed(client, __LINE__, false); // its answer is drained later
        transport_wait_object_t *object = transport_client_get_wait_object(client->timesync_channel);
        // In turns, as a request's answer is awaited: a server stepped only by the hook (an
        // older tracker's, in-process) may have had no message free for the answer at the last
        // step, and answers at a later one.
        const transport_error_t waited =
            transport_wait(&object, 1, std::min<uint64_t>(deadline - now, client->timeouts.turn_us), nullptr);
        if (waited == TRANSPORT_ERROR_TIMED_OUT) {
            if (client->config.wait_hook != nullptr) client->config.wait_hook(client->config.wait_user);
            continue;
        }
        if (waited != TRANSPORT_ERROR_NO_ERROR) return failed(client, __LINE__, true);
        const transport_error_t received =
            transport_client_receive(client->timesync_channel, prp_client_timesync_answer_callback, &state);
        if (state.taken) {
            client->timesync_failure = PRP_CLIENT_FAILURE_NONE;
            return PRP_ERROR_ENUM_NO_ERROR;
        }
        // An unusable answer leaves no way to find the next one's start: close, reopen next time.
        if (state.unusable) return failed(client, __LINE__, true);
        if (received != TRANSPORT_ERROR_NO_ERROR) return failed(client, __LINE__, true);
    }
}
