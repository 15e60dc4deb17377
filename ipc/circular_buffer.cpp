// Rings of client messages with drop-oldest overflow.
#include "foundation/qivra_build.h"
#include "ipc/circular_buffer.h"

#include <cstring>

namespace {

// Wraps the index at the slot count, so 255 steps to 0. A write never leaves write_index equal to
// read_index, which means the ring keeps at most 255 of its 256 slots filled.
int32_t next_index(int32_t index) { return (index + 1) % circular_buffer_capacity; }

} // namespace

bool circular_buffer_init(circular_buffer_t *ring, circular_buffer_callback_t remove,
                          circular_buffer_callback_t discard, void *user, const zozo_custom_alloc_t &allocator) {
    if (ring == nullptr) return false;
    // Zeroed indices make read_index equal write_index, which is the empty state. A null mutex
    // also makes every other call return at once if initialization fails below.
    std::memset(static_cast<void *>(ring), 0, sizeof *ring);
    ring->capacity = circular_buffer_capacity;
    ring->context = sif_context_create_allocated(1, 0, 0, allocator.alloc, allocator.free, allocator.user);
    if (ring->context == nullptr) return false;
    ring->mutex = sif_mutex_create(ring->context);
    // On failure the context is destroyed and nulled, so a failed init holds no allocation.
    if (ring->mutex == nullptr) {
        sif_context_destroy(ring->context);
        ring->context = nullptr;
        return false;
    }
    ring->remove = remove;
    ring->discard = discard;
    ring->user = user;
    return true;
}

void circular_buffer_term(circular_buffer_t *ring) {
    // A null mutex means the ring was never initialized or was already terminated. Terminating
    // twice therefore does nothing, because the mutex is nulled at the end.
    if (ring == nullptr || ring->mutex == nullptr) return;
    while (ring->read_index != ring->write_index) {
        // The entry is copied and read_index advanced before the callback runs, so the callback
        // never sees a slot that is still counted as queued.
        client_message_t entry = ring->slots[ring->read_index];
        ring->read_index = next_index(ring->read_index);
        if (ring->remove != nullptr) ring->remove(&entry, ring->user);
    }
    sif_mutex_destroy(ring->mutex);
    sif_context_destroy(ring->context);
    ring->mutex = nullptr;
    ring->context = nullptr;
}

bool circular_buffer_write(circular_buffer_t *ring, const client_message_t *entry) {
    if (ring == nullptr || entry == nullptr || ring->mutex == nullptr) return false;
    sif_mutex_releasable_guard lock(ring->mutex);
    // The entry is stored first and the ring is checked afterwards. With read 3 and write 2, slot
    // 2 is filled and write becomes 3. That equals read, so slot 3, the oldest entry, is dropped
    // and read moves to 4.
    ring->slots[ring->write_index] = *entry;
    ring->write_index = next_index(ring->write_index);
    if (ring->write_index != ring->read_index) return true;
    // Full: the oldest entry goes. Its copy is handed on after the mutex is released, so the
    // callbacks may write into other rings (the pool) and a writer may reuse the slot at once.
    client_message_t dropped = ring->slots[ring->read_index];
    ring->read_index = next_index(ring->read_index);
    lock.release();
    // Both callbacks get the same copy of the dropped entry: discard first, then remove.
    if (ring->discard != nullptr) ring->discard(&dropped, ring->user);
    if (ring->remove != nullptr) ring->remove(&dropped, ring->user);
    return true;
}

bool circular_buffer_read(circular_buffer_t *ring, client_message_t *out) {
    if (ring == nullptr || out == nullptr || ring->mutex == nullptr) return false;
    sif_mutex_guard lock(ring->mutex);
    if (ring->read_index == ring->write_index) return false;
    *out = ring->slots[ring->read_index];
    ring->read_index = next_index(ring->read_index);
    return true;
}

int circular_buffer_read_multiple(circular_buffer_t *ring, client_message_t *out, int count) {
    // A count of 0 reads nothing and returns 0; a negative count is refused the same way.
    if (ring == nullptr || out == nullptr || count < 0 || ring->mutex == nullptr) return 0;
    sif_mutex_guard lock(ring->mutex);
    int read = 0;
    while (read < count && ring->read_index != ring->write_index) {
        out[read++] = ring->slots[ring->read_index];
        ring->read_index = next_index(ring->read_index);
    }
    return read;
}

void circular_buffer_clear(circular_buffer_t *ring) {
    if (ring == nullptr || ring->mutex == nullptr) return;
    sif_mutex_guard lock(ring->mutex);
    // Without a remove callback, clearing only moves read_index up to write_index. The old entries
    // stay in their slots, unused until they are overwritten.
    if (ring->remove == nullptr) {
        ring->read_index = ring->write_index;
        return;
    }
    while (ring->read_index != ring->write_index) {
        client_message_t entry = ring->slots[ring->read_index];
        ring->read_index = next_index(ring->read_index);
        ring->remove(&entry, ring->user);
    }
}

int circular_buffer_count(circular_buffer_t *ring) {
    if (ring == nullptr || ring->mutex == nullptr) return 0;
    sif_mutex_guard lock(ring->mutex);
    // The sum is kept non-negative before the modulo. With write 2 and read 250, (2 - 250 + 256) %
    // 256 gives 8, and the result is always between 0 and 255.
    return (ring->write_index - ring->read_index + circular_buffer_capacity) % circular_buffer_capacity;
}
