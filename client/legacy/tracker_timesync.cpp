// Clock exchanges with the tracker over a connection of their own, so that they never queue
// behind requests or stream data.
#include "foundation/qivra_build.h"

#include <cstring>

#include "client/legacy/tracker_internal.h"

namespace tracker_internal {

namespace {

constexpr unsigned k_packet = 18;
constexpr unsigned long long k_connect_timeout_us = 100000;
constexpr long long k_send_timeout_us = 100000;
constexpr unsigned long long k_attempt_wait_us = 1000000;
constexpr int k_attempts = 3;

// Over TCP the exchange runs on UDP, where one datagram is one reply; over a unix socket it is
// a byte stream, where a reply may come in pieces.
bool datagrams(const tracker_t *t) { return std::strncmp(t->config.url, "vok-tcp://", 10) == 0; }

using exchange = timesync_exchange;

// The first whole reply is the answer; anything after it in the same read is dropped.
void take_reply(exchange &x, const uint8_t *bytes) {
    x.taken = true;
    if (zvp_timesync_parse(bytes, k_packet, &x.reply) != 0 || x.reply.sequence != x.t->timesync_id || x.reply.kind != ZVP_TIMESYNC_TIMESTAMP)
        x.error = TRACKER_REPORT(x.t, TRACKER_ERROR_INTERNAL, "timesync_receive_callback");
}

bool count_received_bytes(const void *, unsigned size, void *user) {
    *static_cast<uint64_t *>(user) += size;
    return true;
}

}  // namespace

bool timesync_receive_callback(const void *data, unsigned size, void *user) {
    auto &x = *static_cast<exchange *>(user);
    if (x.taken) return true;
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (x.datagram) {
        if (size != k_packet) {
            x.error = TRACKER_REPORT(x.t, TRACKER_ERROR_OPERATION_FAILED, "timesync_receive_callback");
            return false;
        }
        take_reply(x, bytes);
        return true;
    }
    const unsigned n = size < k_packet - x.have ? size : k_packet - x.have;
    std::memcpy(x.frame + x.have, bytes, n);
    x.have += n;
    if (x.have == k_packet) take_reply(x, x.frame);
    return true;
}

tracker_error_t close_timesync_connection(tracker_t *t) {
    if (!t->timesync_client) return TRACKER_ERROR_NO_ERROR;
    const transport_error_t e = transport_client_destroy(t->timesync_client);
    t->timesync_client = nullptr;
    return e == TRANSPORT_ERROR_NO_ERROR ? TRACKER_ERROR_NO_ERROR
                                         : TRACKER_REPORT(t, TRACKER_ERROR_CONNECTION_FAILED, "close_timesync_connection");
}

tracker_error_t ensure_timesync_connected(tracker_t *t) {
    if (t->timesync_client) {
        // Late replies of earlier exchanges are read away here.
        uint64_t stale = 0;
        if (transport_client_receive(t->timesync_client, count_received_bytes, &stale) == TRANSPORT_ERROR_NO_ERROR)
            return TRACKER_ERROR_NO_ERROR;
        transport_client_destroy(t->timesync_client);
        t->timesync_client = nullptr;
    }
    transport_client_t *client = nullptr;
    if (transport_client_create(&client, t->config.url, TRANSPORT_MODE_TRACKER_TIMESYNC, k_connect_timeout_us, nullptr,
                                nullptr, nullptr, nullptr, &t->timesync_storage, sizeof t->timesync_storage,
                                t->logging) == TRANSPORT_ERROR_NO_ERROR) {
        t->timesync_client = client;
        return TRACKER_ERROR_NO_ERROR;
    }
    if (client) transport_client_destroy(client);
    return TRACKER_REPORT(t, TRACKER_ERROR_CONNECTION_FAILED, "ensure_timesync_connected");
}

}  // namespace tracker_internal

using namespace tracker_internal;

extern "C" tracker_error_t tracker_timesync(tracker_t *t, tracker_timesync_t *out) {
    const char *fn = "tracker_timesync";
    if (!t) return TRACKER_ERROR_INVALID_PARAMETER;
    if (!out) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    if (ensure_timesync_connected(t) != TRACKER_ERROR_NO_ERROR) return TRACKER_REPORT(t, TRACKER_ERROR_OPERATION_FAILED, fn);
    const uint32_t id = ++t->timesync_id;
    uint8_t request[32];
    if (zvp_timesync_timestamp(id, request, sizeof request) == 0) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    exchange x{t, datagrams(t)};
    out->system_request_time_us = int64_t(sif_get_timestamp_us(t->sif));
    const auto fail = [&](tracker_error_t e) {
        close_timesync_connection(t);
        return TRACKER_REPORT(t, e, fn);
    };
    for (int attempt = 0; attempt < k_attempts && !x.taken; ++attempt) {
        if (transport_client_send(t->timesync_client, request, k_packet, k_send_timeout_us) != TRANSPORT_ERROR_NO_ERROR)
            return fail(TRACKER_ERROR_OPERATION_FAILED);
        // One attempt waits its second out unless a reply comes; a piece of a reply keeps it
        // reading.
        const uint64_t deadline = sif_get_timestamp_us(t->sif) + k_attempt_wait_us;
        while (!x.taken) {
            const uint64_t now = sif_get_timestamp_us(t->sif);
            if (now >= deadline && x.have) return fail(TRACKER_ERROR_OPERATION_FAILED);
            if (now >= deadline) break;
            transport_wait_object_t *objects[] = {transport_client_get_wait_object(t->timesync_client)};
            const transport_error_t we = transport_wait(objects, 1, deadline - now, nullptr);
            // A piece of an answer that is never completed leaves the stream out of step.
            if (we == TRANSPORT_ERROR_TIMED_OUT && x.have) return fail(TRACKER_ERROR_OPERATION_FAILED);
            if (we == TRANSPORT_ERROR_TIMED_OUT) break;
            if (we != TRANSPORT_ERROR_NO_ERROR) return fail(TRACKER_ERROR_OPERATION_FAILED);
            if (transport_client_receive(t->timesync_client, timesync_receive_callback, &x) != TRANSPORT_ERROR_NO_ERROR)
                return fail(TRACKER_ERROR_OPERATION_FAILED);
        }
    }
    if (!x.taken) return fail(TRACKER_ERROR_CONNECTION_FAILED);
    if (x.error != TRACKER_ERROR_NO_ERROR) return fail(TRACKER_ERROR_OPERATION_FAILED);
    out->system_response_time_us = int64_t(sif_get_timestamp_us(t->sif));
    out->tracker_time_us = int64_t(uint64_t(x.reply.first) * 1000000u + x.reply.second);
    return TRACKER_ERROR_NO_ERROR;
}
