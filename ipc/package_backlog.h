// Packages the subscription sender keeps for subscribers whose sockets did not take them. A
// package that must be kept is copied once, into a block of its own, and every subscriber that
// lags behind it references that block: however many subscribers lag, and however far, each
// package's bytes are in memory once and the sender copies them once. A block goes when the last
// subscriber that references it has written it or is dropped.
//
// Only the subscription sender touches packages and backlogs, so the counts take no lock.
#ifndef QIVRA_IPC_PACKAGE_BACKLOG_H
#define QIVRA_IPC_PACKAGE_BACKLOG_H

#include "foundation/qivra_build.h"

#include <cstddef>
#include <cstdint>

#include "foundation/transport/transport.h"
#include "ipc/zozo.h"

// A serialized package, shared by reference.
struct shared_package_t {
    uint32_t references;
    unsigned size;
    // the package's bytes follow
};

inline const uint8_t *shared_package_bytes(const shared_package_t *package) {
    return reinterpret_cast<const uint8_t *>(package + 1);
}

// A block holding a copy of the `size` bytes, referenced once (by the caller). Null when the
// memory cannot be had.
shared_package_t *shared_package_make(const zozo_custom_alloc_t &allocator, const void *bytes, unsigned size);
void shared_package_release(shared_package_t *package, const zozo_custom_alloc_t &allocator);

// The packages waiting for one subscriber, oldest first: a ring of references grown as needed
// (its memory goes once it is empty again), and of its first package the bytes written already.
struct package_backlog_t {
    shared_package_t **packages;
    uint32_t capacity;
    uint32_t first;
    uint32_t count;
    unsigned written; // of the first package
    uint64_t bytes;   // not yet written, of all its packages
};

// Writes, without waiting, what the client's socket takes now: first what waits, then, once none
// does, the pieces in order. `*taken` is how many of the pieces' bytes went out. Peer gone:
// CONNECTION_FAILED (what waits stays, for the caller to free).
transport_error_t package_backlog_write(package_backlog_t *backlog, const zozo_custom_alloc_t &allocator,
                                        transport_server_t *transport, int client, const transport_piece_t *pieces,
                                        int count, size_t *taken);

// Keeps the pieces' bytes from `taken` on after what waits. `shared[i]` is the block of piece
// i, made here from the piece the first time any subscriber must keep it (the caller releases
// its own reference once no more subscribers can need it). False when memory cannot be had
// (nothing more is kept then).
bool package_backlog_keep(package_backlog_t *backlog, const zozo_custom_alloc_t &allocator,
                          const transport_piece_t *pieces, shared_package_t **shared, int count, size_t taken);

// Lets go of every package; the backlog is empty and holds no memory.
void package_backlog_free(package_backlog_t *backlog, const zozo_custom_alloc_t &allocator);

#endif
