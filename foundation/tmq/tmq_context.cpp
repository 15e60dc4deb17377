// TMQ context: creation, pool building and destruction, reports and the allocator hooks.
#include "foundation/tmq/tmq_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace tmq_detail;

namespace {

// Used when tmq_context_create is given no allocator; user_data is ignored.
void *default_alloc(std::size_t size, void *) { return std::malloc(size); }
void default_free(void *memory, void *) { std::free(memory); }

// Only memory a pool allocated itself is freed; caller memory is left alone. count lets a failed
// build free just the pools set up so far.
void free_pool_memory(tmq_ctx *ctx, tmq_pool *pools, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (pools[i].own_memory != nullptr) ctx_free(ctx, pools[i].own_memory);
}

// Lays out one pool over its memory; false when its own memory cannot be had.
bool init_pool(tmq_ctx *ctx, const tmq_pool_entry &entry, tmq_pool &pool) {
    // 64-bit arithmetic keeps huge sizes from wrapping. Example: msg_size 13 rounds to 16, giving
    // 56-byte blocks.
    const uint64_t msg_size = (uint64_t(entry.msg_size) + 7) / 8 * 8;
    const uint64_t block_size = msg_size + TMQ_MSG_OVERHEAD;
    pool = tmq_pool{};
    pool.ctx = ctx;
    if (entry.memory != nullptr && entry.memory_size != 0) {
        auto start = reinterpret_cast<uintptr_t>(entry.memory);
        // Aligns the start up to 8: an address ending in 5 gives skip 3, and usable drops to 0
        // when the memory is smaller than the skip.
        const uintptr_t skip = (8 - start % 8) % 8;
        const uint64_t usable = entry.memory_size > skip ? entry.memory_size - skip : 0;
        pool.blocks = reinterpret_cast<unsigned char *>(start + skip);
        // The entry's block_count is ignored here. Example: 1000 usable bytes with 56-byte blocks
        // give 17 blocks.
        pool.block_count = uint32_t(std::min<uint64_t>(usable / block_size, UINT32_MAX));
        pool.pool_bytes = entry.memory_size;
    } else {
        const uint64_t bytes = uint64_t(entry.block_count) * block_size;
        // The total plus 7 alignment bytes must fit 32 bits, since pool_bytes is a uint32_t.
        if (bytes + 7 > UINT32_MAX) {
            report(ctx, TMQ_LOG_ERROR, false, "Failed to alloc %llu bytes",
                   static_cast<unsigned long long>(bytes));
            return false;
        }
        // block_size is a multiple of 8, so bytes is too and bytes | 7 equals bytes + 7: room to
        // round the start up. Example: 10 blocks of 56 allocate 567 bytes.
        pool.own_memory = ctx_alloc(ctx, std::size_t(bytes | 7));
        if (pool.own_memory == nullptr) {
            report(ctx, TMQ_LOG_ERROR, false, "Failed to alloc %d bytes", int(bytes));
            return false;
        }
        auto start = reinterpret_cast<uintptr_t>(pool.own_memory);
        pool.blocks = reinterpret_cast<unsigned char *>((start + 7) / 8 * 8);
        pool.block_count = entry.block_count;
        pool.pool_bytes = uint32_t(bytes);
    }
    // Clamped so the addition below cannot overflow 32 bits.
    pool.msg_size = uint32_t(std::min<uint64_t>(msg_size, UINT32_MAX - TMQ_MSG_OVERHEAD));
    pool.block_size = pool.msg_size + TMQ_MSG_OVERHEAD;
    return true;
}

void chain_blocks(tmq_pool &pool) {
    // link always points at the last next field, so blocks are appended in address order and block
    // 0 is handed out first.
    tmq_msg_header **link = &pool.free_head;
    for (uint32_t i = 0; i < pool.block_count; ++i) {
        unsigned char *block = pool.blocks + std::size_t(i) * pool.block_size;
        // Each header records its owning pool; the guard written after msg_size payload bytes is
        // overwritten by any write past the payload.
        auto *h = new (block) tmq_msg_header{nullptr, &pool, nullptr, {0}};
        const uint32_t guard = TMQ_GUARD_WORD;
        std::memcpy(payload_of(h) + pool.msg_size, &guard, sizeof guard);
        *link = h;
        link = &h->next;
    }
    *link = nullptr;
}

// Builds and installs the pools; the context must have none.
bool build_pools(tmq_ctx *ctx, const tmq_pool_entry *entries, uint32_t count) {
    auto *pools = static_cast<tmq_pool *>(ctx_alloc(ctx, sizeof(tmq_pool) * count));
    if (pools == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!init_pool(ctx, entries[i], pools[i])) {
            // In abort-on-error mode the process stops before any cleanup or report.
            if (ctx->abort_on_error) std::abort();
            free_pool_memory(ctx, pools, i);
            ctx_free(ctx, pools);
            report(ctx, TMQ_LOG_ERROR, false, "Failed to init pool entry %d", int(i));
            return false;
        }
    }
    // Sorting by size puts the smallest fitting pool first; stable, so equal sizes keep
    // configuration order. Blocks are chained only after sorting, because headers store the pool's
    // address and sorting moves the pool records.
    std::stable_sort(pools, pools + count,
                     [](const tmq_pool &a, const tmq_pool &b) { return a.msg_size < b.msg_size; });
    for (uint32_t i = 0; i < count; ++i) {
        chain_blocks(pools[i]);
        report(ctx, TMQ_LOG_POOL_SETUP, false,
               "TMQ: Pool %d, msg size = %d, count = %d, pool size = %d, adr = %p", int(i),
               int(pools[i].msg_size), int(pools[i].block_count), int(pools[i].pool_bytes),
               static_cast<void *>(pools[i].blocks));
    }
    // The pools are built outside the lock; only installing them is serialised.
    sif_mutex_lock(ctx->pool_mutex);
    const bool installed = ctx->pools == nullptr;  // a concurrent set_pools may have won
    if (installed) {
        ctx->pools = pools;
        ctx->pool_count = count;
        // After sorting, the last pool has the largest payload.
        ctx->max_msg_size = pools[count - 1].msg_size;
    }
    sif_mutex_unlock(ctx->pool_mutex);
    // A caller that lost the race frees its fresh pools and reports failure.
    if (!installed) {
        free_pool_memory(ctx, pools, count);
        ctx_free(ctx, pools);
    }
    return installed;
}

bool create_queue_table(tmq_ctx *ctx, uint32_t max_queues) {
    // With no queues the table stays null.
    if (max_queues == 0) return true;
    ctx->queues = static_cast<tmq_queue *>(ctx_alloc(ctx, sizeof(tmq_queue) * max_queues));
    if (ctx->queues == nullptr) return false;
    for (uint32_t i = 0; i < max_queues; ++i) {
        tmq_queue &q = ctx->queues[i];
        q = tmq_queue{};
        q.ctx = ctx;
        q.max_queued = -1;
        q.event = sif_event_create(ctx->sif, 1);
        // queue_count counts only the events made so far, so teardown destroys exactly those after
        // a failure here.
        if (q.event == nullptr) return false;
        ++ctx->queue_count;
    }
    return true;
}

// Releases whatever of the context exists; safe on a half-built context.
void teardown(tmq_ctx *ctx) {
    // Events live in the SIF context, so they go before it, and its memory is freed only after the
    // context is destroyed.
    for (uint32_t i = 0; i < ctx->queue_count; ++i) sif_event_destroy(ctx->queues[i].event);
    if (ctx->queues != nullptr) ctx_free(ctx, ctx->queues);
    if (ctx->pools != nullptr) {
        free_pool_memory(ctx, ctx->pools, ctx->pool_count);
        ctx_free(ctx, ctx->pools);
    }
    if (ctx->pool_mutex != nullptr) sif_mutex_destroy(ctx->pool_mutex);
    if (ctx->sif != nullptr) sif_context_destroy(ctx->sif);
    if (ctx->sif_memory != nullptr) ctx_free(ctx, ctx->sif_memory);
    // The allocator is copied out first because the context being freed holds it.
    const tmq_allocator allocator = ctx->allocator;
    ctx->~tmq_ctx();
    allocator.free(ctx, allocator.user_data);
}

// Checks only the entry pointer and count; each entry's sizes are not checked here.
bool valid_pool_config(const tmq_pool_entry *entries, uint32_t count) {
    return entries != nullptr && count >= 1 && count <= TMQ_MAX_POOLS;
}

}  // namespace

namespace tmq_detail {

void report(tmq_ctx *ctx, int level, bool aborting, const char *format, ...) {
    if (ctx == nullptr) return;
    if (ctx->log_hook.log != nullptr) {
        // vsnprintf truncates longer output to 98 characters and the terminating NUL.
        char text[99];  // at most 98 characters reach the hook
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        ctx->log_hook.log(level, text, ctx, ctx->log_hook.user_data);
    }
    // Aborting applies even when no log hook is set.
    if (aborting) stop_if_aborting(ctx);
}

void stop_if_aborting(tmq_ctx *ctx) {
    if (ctx != nullptr && ctx->abort_on_error) std::abort();
}

void *ctx_alloc(tmq_ctx *ctx, std::size_t size) {
    return ctx->allocator.alloc(size, ctx->allocator.user_data);
}

void ctx_free(tmq_ctx *ctx, void *memory) { ctx->allocator.free(memory, ctx->allocator.user_data); }

}  // namespace tmq_detail

extern "C" {

const char *tmq_log_level_name(int level) {
    switch (level) {
    case TMQ_LOG_POOL_SETUP: return "TMQ_LOG_POOL_SETUP";
    case TMQ_LOG_INFO: return "TMQ_LOG_INFO";
    case TMQ_LOG_WARNING: return "TMQ_LOG_WARNING";
    case TMQ_LOG_ERROR: return "TMQ_LOG_ERROR";
    }
    return "Undefined tmq log level";
}

tmq_ctx *tmq_context_create(const tmq_pool_config *pool_config, const tmq_log_hook *log_hook,
                            const tmq_allocator *allocator, uint32_t abort_on_error,
                            uint32_t max_queues) {
    // All argument checks come before any allocation, so a refusal has nothing to undo.
    if (log_hook != nullptr && log_hook->log == nullptr) return nullptr;
    if (allocator != nullptr && (allocator->alloc == nullptr || allocator->free == nullptr))
        return nullptr;
    if (max_queues > TMQ_MAX_QUEUES) return nullptr;

    const tmq_allocator chosen =
        allocator != nullptr ? *allocator : tmq_allocator{default_alloc, default_free, nullptr};
    auto *ctx = static_cast<tmq_ctx *>(chosen.alloc(sizeof(tmq_ctx), chosen.user_data));
    if (ctx == nullptr) return nullptr;
    // Value-initialised so teardown sees null members on a half-built context.
    new (ctx) tmq_ctx{};
    ctx->allocator = chosen;
    if (log_hook != nullptr) ctx->log_hook = *log_hook;
    ctx->abort_on_error = abort_on_error;

    const int32_t events = int32_t(max_queues);
    // Sized for the one pool mutex and one event per queue slot, with no threads.
    const uint32_t sif_size = sif_context_required_size(1, events, 0);
    ctx->sif_memory = ctx_alloc(ctx, sif_size);
    // When the memory is missing, sif stays null and the check below handles both failures.
    if (ctx->sif_memory != nullptr)
        ctx->sif = sif_context_create(1, events, 0, ctx->sif_memory, sif_size);
    if (ctx->sif == nullptr) {
        // With aborting set, abort-on-error mode stops the process here instead of tearing down.
        report(ctx, TMQ_LOG_ERROR, true, "Failed to create SIF context");
        teardown(ctx);
        return nullptr;
    }
    ctx->pool_mutex = sif_mutex_create(ctx->sif);
    if (ctx->pool_mutex == nullptr) {
        report(ctx, TMQ_LOG_ERROR, true, "Failed to create pool mutex");
        teardown(ctx);
        return nullptr;
    }
    if (!create_queue_table(ctx, max_queues)) {
        report(ctx, TMQ_LOG_ERROR, true, "Failed to create context queues");
        teardown(ctx);
        return nullptr;
    }
    // A null configuration leaves the context without pools until tmq_context_set_pools installs
    // them.
    if (pool_config != nullptr) {
        if (!valid_pool_config(pool_config->entries, pool_config->entry_count)) {
            report(ctx, TMQ_LOG_ERROR, true, "Invalid pool configuration");
            teardown(ctx);
            return nullptr;
        }
        if (!build_pools(ctx, pool_config->entries, pool_config->entry_count)) {
            report(ctx, TMQ_LOG_ERROR, true, "Failed to create pool for context");
            teardown(ctx);
            return nullptr;
        }
    }
    return ctx;
}

int tmq_context_set_pools(tmq_ctx *ctx, const tmq_pool_entry *entries, uint32_t count) {
    if (ctx == nullptr || !valid_pool_config(entries, count)) return -1;
    // The lock is released before building; build_pools checks again when installing, so of two
    // racing callers only one installs.
    sif_mutex_lock(ctx->pool_mutex);
    const bool has_pools = ctx->pools != nullptr;
    sif_mutex_unlock(ctx->pool_mutex);
    if (has_pools) return -1;
    return build_pools(ctx, entries, count) ? 0 : -1;
}

int tmq_context_destroy(tmq_ctx *ctx) {
    if (ctx == nullptr) return -1;
    teardown(ctx);
    return 0;
}

int32_t tmq_get_max_msg_size(const tmq_ctx *ctx) {
    if (ctx == nullptr) return -1;
    sif_mutex_lock(ctx->pool_mutex);
    const uint32_t max = ctx->max_msg_size;
    sif_mutex_unlock(ctx->pool_mutex);
    // Clamped so a huge size stays positive and never reads as the -1 for null.
    return int32_t(std::min<uint32_t>(max, INT32_MAX));
}

}  // extern "C"
