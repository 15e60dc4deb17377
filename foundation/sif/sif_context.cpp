// Context creation and destruction: one block holding the header and the three slot pools.
#include "foundation/qivra_build.h"
#include "foundation/sif/sif_internal.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kAlign =
    std::max({alignof(sif_ctx), alignof(sif_mutex), alignof(sif_event), alignof(sif_thread)});

// Rounds up to a multiple of kAlign; were kAlign 8, 13 would become 16.
constexpr std::size_t round_up(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Header plus slots, without the slack for an unaligned start.
uint64_t layout_size(int32_t m, int32_t e, int32_t t) {
    // Summed in 64 bits so that large counts cannot wrap before sif_context_required_size compares
    // the total with UINT32_MAX.
    return round_up(sizeof(sif_ctx)) + uint64_t(m) * sizeof(sif_mutex) +
           uint64_t(e) * sizeof(sif_event) + uint64_t(t) * sizeof(sif_thread);
}

// Spreads priority classes 0 to 6 over the SCHED_FIFO range. With min 1 and max 99 the span is 99,
// so class 3 gets 1 + 297/6 = 50. Class 6 is set to max directly.
void fill_priority_levels(sif_ctx *ctx) {
    const int min = sched_get_priority_min(SCHED_FIFO);
    const int max = sched_get_priority_max(SCHED_FIFO);
    // The +1 counts both ends of the range. It is computed in int64_t so that span * k cannot
    // overflow.
    const int64_t span = int64_t(max) - min + 1;
    for (int k = 0; k < SIF_PRIORITY_CLASS_MAX; ++k)
        ctx->priority_levels[k] = int32_t(min + span * k / SIF_PRIORITY_CLASS_MAX);
    ctx->priority_levels[SIF_PRIORITY_CLASS_MAX] = max;
}

}  // namespace

extern "C" {

uint32_t sif_context_required_size(int32_t max_mutexes, int32_t max_events, int32_t max_threads) {
    if (max_mutexes < 0 || max_events < 0 || max_threads < 0) return 0;
    // The kAlign - 1 bytes of slack let a block at any address be rounded up to kAlign and still
    // hold the whole layout.
    const uint64_t size = layout_size(max_mutexes, max_events, max_threads) + kAlign - 1;
    return size > UINT32_MAX ? 0 : uint32_t(size);
}

sif_ctx *sif_context_create(int32_t max_mutexes, int32_t max_events, int32_t max_threads,
                            void *memory, uint32_t memory_size) {
    const uint32_t size = sif_context_required_size(max_mutexes, max_events, max_threads);
    if (size == 0) return nullptr;
    void *block = memory;
    if (memory != nullptr) {
        if (memory_size < size) return nullptr;
        // Only the first `size` bytes are cleared, because zero marks every slot as free.
        std::memset(memory, 0, size);
    } else {
        block = std::calloc(1, size);
        if (block == nullptr) return nullptr;
    }
    // The bytes skipped here are covered by the slack counted in sif_context_required_size.
    auto start = (reinterpret_cast<uintptr_t>(block) + kAlign - 1) / kAlign * kAlign;
    auto *ctx = new (reinterpret_cast<void *>(start)) sif_ctx{};
    // A heap block is freed on failure. Caller memory is left to the caller.
    if (pthread_mutex_init(&ctx->mutex, nullptr) != 0) {
        if (memory == nullptr) std::free(block);
        return nullptr;
    }
    // The pools follow the rounded header in a fixed order: mutexes, then events, then threads.
    auto *p = reinterpret_cast<unsigned char *>(start) + round_up(sizeof(sif_ctx));
    ctx->mutexes = reinterpret_cast<sif_mutex *>(p);
    p += std::size_t(max_mutexes) * sizeof(sif_mutex);
    ctx->events = reinterpret_cast<sif_event *>(p);
    p += std::size_t(max_events) * sizeof(sif_event);
    ctx->threads = reinterpret_cast<sif_thread *>(p);
    // The slots are plain data over zeroed memory: zero is "free" for every flag.
    ctx->size = size;
    ctx->max_mutexes = max_mutexes;
    ctx->max_events = max_events;
    ctx->max_threads = max_threads;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // Falls back to 1 when sysconf fails or reports no CPUs.
    ctx->cpu_count = cpus > 0 ? int32_t(std::min<long>(cpus, INT32_MAX)) : 1;
    // sif_context_destroy frees the block with std::free only when this is 1.
    ctx->allocated = memory == nullptr ? 1 : 0;
    ctx->block = block;
    fill_priority_levels(ctx);
    return ctx;
}

sif_ctx *sif_context_create_allocated(int32_t max_mutexes, int32_t max_events, int32_t max_threads,
                                      sif_alloc_func alloc, sif_free_func release, void *user) {
    // If either callback is null, the heap path is used instead.
    if (alloc == nullptr || release == nullptr) return sif_context_create(max_mutexes, max_events, max_threads, nullptr, 0);
    const uint32_t size = sif_context_required_size(max_mutexes, max_events, max_threads);
    if (size == 0) return nullptr;
    void *block = alloc(user, size);
    if (block == nullptr) return nullptr;
    // The block goes in as caller memory, so allocated stays 0 and destroy hands it to `release`
    // instead of std::free.
    sif_ctx *ctx = sif_context_create(max_mutexes, max_events, max_threads, block, size);
    if (ctx == nullptr) {
        release(user, block);
        return nullptr;
    }
    // Set only after a successful create. A failed create gives the block back at 744, not in
    // destroy.
    ctx->release = release;
    ctx->release_user = user;
    return ctx;
}

int sif_context_destroy(sif_ctx *ctx) {
    if (ctx == nullptr) return -1;
    // Thread slots are not touched here, so threads must already be joined.
    for (int32_t i = 0; i < ctx->max_events; ++i) {
        sif_event &e = ctx->events[i];
        if (!e.in_use) continue;
        pthread_cond_destroy(&e.cond);
        pthread_mutex_destroy(&e.mutex);
        e.in_use = 0;
    }
    for (int32_t i = 0; i < ctx->max_mutexes; ++i) {
        sif_mutex &m = ctx->mutexes[i];
        if (!m.in_use) continue;
        pthread_mutex_destroy(&m.mutex);
        m.in_use = 0;
    }
    // The context mutex lives inside the block, so it is destroyed before the block is freed or
    // released. Its result is returned only when the memory belongs to the caller.
    const int rc = pthread_mutex_destroy(&ctx->mutex);
    if (ctx->allocated) {
        std::free(ctx->block);
        return 0;
    }
    if (ctx->release != nullptr) {
        ctx->release(ctx->release_user, ctx->block);
        return 0;
    }
    return rc;
}

uint32_t sif_context_get_size(const sif_ctx *ctx) { return ctx != nullptr ? ctx->size : 0; }

int32_t sif_get_cpu_count(const sif_ctx *ctx) { return ctx != nullptr ? ctx->cpu_count : 0; }

}  // extern "C"
