// Fixed rings of message references between a device's threads, and the entry they carry.
//
// A ring holds at most 255 entries; a write into a full ring drops the oldest entry, calls the
// discard callback and then the remove callback with a copy of it (after the ring's mutex is
// released), and still succeeds. Every operation but term holds the ring's own mutex.
#ifndef QIVRA_IPC_CIRCULAR_BUFFER_H
#define QIVRA_IPC_CIRCULAR_BUFFER_H

#include "foundation/qivra_build.h"

#include <cstdint>

#include "foundation/prp/prp.h"
#include "foundation/sif/sif.h"
#include "ipc/zozo.h"

using handle_t = zozo_client_handle_t;

// {-1, -1}: no client. Messages in a pool carry it.
constexpr handle_t invalid_handle = {UINT32_MAX, UINT32_MAX};
inline bool handle_is_none(handle_t handle) {
    return handle.generation == UINT32_MAX && handle.index == UINT32_MAX;
}
inline bool handle_equal(handle_t a, handle_t b) {
    return a.generation == b.generation && a.index == b.index;
}

// A user no client message names (the pool's messages, answers).
constexpr uint32_t client_message_no_user = UINT32_MAX;

struct client_message_t {
    handle_t handle;
    prp_message_t *message; // null in the invalid-handle ring
    uint32_t uid = client_message_no_user; // a request's: the user of its client, whose turn it takes
    // A request of a timesync client: its handle is one of the timesync clients', which are
    // counted apart from the command clients'.
    bool timesync = false;
};

using circular_buffer_callback_t = void (*)(const client_message_t *entry, void *user);

constexpr int32_t circular_buffer_capacity = 256;

struct circular_buffer_t {
    sif_ctx *context;
    sif_mutex *mutex;
    client_message_t slots[circular_buffer_capacity];
    int32_t capacity;
    int32_t read_index;
    int32_t write_index;
    circular_buffer_callback_t remove; // may be null
    circular_buffer_callback_t discard; // may be null
    void *user;
};

// Zeroes the ring and makes its mutex; false (nothing left behind) when that fails.
// The ring's mutex lives in memory from `allocator` (the heap when it has no functions).
bool circular_buffer_init(circular_buffer_t *ring, circular_buffer_callback_t remove,
                          circular_buffer_callback_t discard, void *user, const zozo_custom_alloc_t &allocator = {});
// Hands every queued entry to the remove callback, oldest first, then frees the mutex. Nothing
// else may use the ring any more.
void circular_buffer_term(circular_buffer_t *ring);
// False only for a null ring or entry.
bool circular_buffer_write(circular_buffer_t *ring, const client_message_t *entry);
// False when the ring is empty (or null).
bool circular_buffer_read(circular_buffer_t *ring, client_message_t *out);
// Up to `count` entries, oldest first; how many were read.
int circular_buffer_read_multiple(circular_buffer_t *ring, client_message_t *out, int count);
// Empties the ring, handing each entry to the remove callback (under the ring's mutex).
void circular_buffer_clear(circular_buffer_t *ring);
// Entries held now.
int circular_buffer_count(circular_buffer_t *ring);

#endif
