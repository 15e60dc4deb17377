// Connecting steps and handshakes of the transport client.
#ifndef QIVRA_FOUNDATION_TRANSPORT_CLIENT_INTERNAL_H
#define QIVRA_FOUNDATION_TRANSPORT_CLIENT_INTERNAL_H

#include <cstdint>
#include <string_view>

#include "foundation/transport/transport_internal.h"
#include "foundation/transport/transport_trusted.h"

namespace transport_internal {

struct connect_options {
    uint32_t mode;
    int64_t timeout_ms; // every wait and send of the handshake
    transport_handshake_callback_t handshake_callback;
    void *handshake_user;
    transport_wait_callback_t wait_callback;
    void *wait_user;
    bool trusted_user_only; // refuse a server of no trusted user (transport_trusted.h) before the first byte
};

// The client's socket receive buffer, so a burst of stream packages fits without blocking the sender.
constexpr int client_receive_buffer = 0x80000;

transport_error_t connect_unix_socket(transport_client_t *client, const scheme_info &scheme, std::string_view name);
transport_error_t connect_ip_socket(transport_client_t *client, std::string_view host, const mode_info &mode);
// Waits until the connection is made: INTERNAL when it failed, TIMED_OUT when it took too long.
transport_error_t wait_connection(transport_client_t *client, int64_t timeout_ms, const connect_options &options);
// The scheme's handshake on a connecting unix socket; any failure is CONNECTION_FAILED.
transport_error_t run_handshake(transport_client_t *client, const scheme_info &scheme, const connect_options &options);
// One step of the service handshake on a connecting unix socket, without waiting (see
// transport_trusted::client_advance).
transport_error_t advance_service_handshake(transport_client_t *client, transport_trusted::connect_progress *progress,
                                            bool *done);
// Shuts the socket down both ways and closes it.
void close_socket(transport_client_t *client);

} // namespace transport_internal

#endif
