// Bytes a sender of many clients has for one client that the client's socket did not take yet.
// Such a sender never waits on one socket: it writes what each socket takes now and keeps the
// rest here, in memory of its own (not the device's messages), to write first when the socket
// has room again, so the client gets every byte in order. Used by the sender of command answers
// (one backlog per answer); the subscription sender keeps packages by reference instead
// (`ipc/package_backlog.h`).
#ifndef QIVRA_IPC_SEND_BACKLOG_H
#define QIVRA_IPC_SEND_BACKLOG_H

#include "foundation/qivra_build.h"

#include <cstddef>
#include <cstdint>

#include "foundation/transport/transport.h"
#include "ipc/zozo.h"

struct send_backlog_t {
    uint8_t *bytes; // owned, from the server's allocator; null when none was needed
    size_t capacity;
    size_t begin; // the first byte not written yet
    size_t end;
};

inline size_t send_backlog_size(const send_backlog_t &backlog) { return backlog.end - backlog.begin; }

// A block of `size` bytes the caller made with `allocator` becomes the backlog (a bulky answer's
// frame, written from its first byte).
send_backlog_t send_backlog_of_block(uint8_t *block, size_t size);

// Writes, without waiting, what the client's socket takes now: first what waits, then, once none
// does, the pieces in order. `*taken` is how many of the pieces' bytes went out. Peer gone:
// CONNECTION_FAILED (what waits stays, for the caller to free).
transport_error_t send_backlog_write(send_backlog_t *backlog, transport_server_t *transport, int client,
                                     const transport_piece_t *pieces, int count, size_t *taken);

// Keeps the pieces' bytes from `taken` on after those that wait. False when the memory cannot be
// had (nothing is kept then).
bool send_backlog_keep(send_backlog_t *backlog, const zozo_custom_alloc_t &allocator, const transport_piece_t *pieces,
                       int count, size_t taken);

// Frees the bytes; the backlog is empty.
void send_backlog_free(send_backlog_t *backlog, const zozo_custom_alloc_t &allocator);

#endif
