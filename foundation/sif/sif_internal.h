// Slot and context records of the system interface, shared by its source files only.
#ifndef QIVRA_FOUNDATION_SIF_SIF_INTERNAL_H
#define QIVRA_FOUNDATION_SIF_SIF_INTERNAL_H

#include "foundation/sif/sif.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct sif_mutex {
    sif_ctx *ctx;
    pthread_mutex_t mutex;
    int in_use;  // guarded by the context mutex
};

struct sif_event {
    sif_ctx *ctx;
    pthread_cond_t cond;  // runs on CLOCK_MONOTONIC
    pthread_mutex_t mutex;
    int in_use;          // guarded by the context mutex
    uint32_t threshold;  // never 0; threshold and count guarded by `mutex`
    uint32_t count;
};

struct sif_thread {
    sif_ctx *ctx;
    void *user_data;
    sif_thread_func function;
    char name[SIF_THREAD_NAME_MAX + 1];
    pthread_t id;
    int in_use;   // guarded by the context mutex
    int joining;  // set while a join runs, so a second join is refused
    int batch;    // the thread switches itself to the batch policy before its function runs
};

// Lock order: the context mutex is taken alone; it is never held while a thread function runs
// or while anybody waits on an event.
struct sif_ctx {
    pthread_mutex_t mutex;  // guards the in-use flags of all three pools and thread lookup
    uint32_t size;
    int32_t priority_levels[SIF_PRIORITY_CLASS_MAX + 1];
    int32_t max_mutexes;
    int32_t max_events;
    int32_t max_threads;
    int32_t cpu_count;
    int32_t allocated;      // 1: `block` came from the heap and is freed at destruction
    void *block;            // start of the memory the context was built in
    sif_free_func release;  // non-null: gives `block` back (with `release_user`) at destruction
    void *release_user;
    sif_mutex *mutexes;
    sif_event *events;
    sif_thread *threads;
};

namespace sif_detail {

// Holds the context mutex for one scope.
struct context_lock {
    explicit context_lock(sif_ctx *c) : ctx(c) { pthread_mutex_lock(&ctx->mutex); }
    ~context_lock() { pthread_mutex_unlock(&ctx->mutex); }
    context_lock(const context_lock &) = delete;
    context_lock &operator=(const context_lock &) = delete;
    sif_ctx *ctx;
};

// Takes the first free slot of a pool, in pool order, under the context mutex; `init` readies
// its system objects and may refuse (the slot then stays free). Null when none is free.
template <class Slot, class Init>
Slot *take_slot(sif_ctx *ctx, Slot *pool, int32_t count, Init init) {
    context_lock lock(ctx);
    for (int32_t i = 0; i < count; ++i) {
        Slot &slot = pool[i];
        if (slot.in_use) continue;
        if (!init(slot)) return nullptr;
        slot.ctx = ctx;
        slot.in_use = 1;
        return &slot;
    }
    return nullptr;
}

// Frees an in-use slot under its context mutex after `release` destroyed its system objects;
// -1 for a null or free slot.
template <class Slot, class Release>
int free_slot(Slot *slot, Release release) {
    if (slot == nullptr || slot->ctx == nullptr) return -1;
    context_lock lock(slot->ctx);
    if (!slot->in_use) return -1;
    release(*slot);
    slot->in_use = 0;
    return 0;
}

// Converts a monotonic deadline `timeout_us` from now into the timespec that
// pthread_cond_timedwait wants on a CLOCK_MONOTONIC condition variable.
timespec monotonic_deadline(uint32_t timeout_us);

}  // namespace sif_detail

#endif
