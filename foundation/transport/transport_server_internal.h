// Slot bookkeeping shared by the server's creation, processing and send paths.
#ifndef QIVRA_FOUNDATION_TRANSPORT_SERVER_INTERNAL_H
#define QIVRA_FOUNDATION_TRANSPORT_SERVER_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "foundation/transport/transport.h"

namespace transport_internal {

// epoll data of the listening socket; client slots use their index.
constexpr uint64_t listen_marker = UINT64_MAX;
// Accepted sockets get a large send buffer so stream packages rarely block the sender.
constexpr int server_send_buffer = 0x80000;

bool valid_client(const transport_server_t *server, int client);
// Closes the slot's socket (leaving the poll set first) and frees both slots.
void release_slot(transport_server_t *server, int client);
// Takes the listening socket out of or back into the poll set.
void pause_accept(transport_server_t *server);
void resume_accept(transport_server_t *server);
// Whether a connection of `uid` may have a slot now under the server's share and budget; a
// refusal is counted.
bool share_admits(transport_server_t *server, uint32_t uid);
// The placed client's descriptor counted in its user's budget, and given back when it is freed.
void share_charge(transport_server_t *server, int client);
void share_credit(transport_server_t *server, int client);
// A connection closed at once for want of a slot or of a descriptor.
void count_refusal(transport_server_t *server, bool no_descriptor);
// Ready tags a server record keeps between a wait and its processing.
constexpr size_t fetch_capacity = sizeof(transport_server_t::fetched) / sizeof(transport_server_t::fetched[0]);
// One epoll_wait on the server's poll set, keeping the ready tags in the record for the next
// transport_server_process. Returns epoll_wait's result (errno set when negative).
int fetch_ready(transport_server_t *server, int timeout_ms);

} // namespace transport_internal

#endif
