// TMQ messages: allocation from the pools (waiting a while when all are in use), free, sender.
#include "foundation/tmq/tmq_internal.h"

#include <chrono>
#include <cstring>

using namespace tmq_detail;

namespace {

constexpr uint64_t kAllocWaitUs = 2000000;

// One scan of the pools in ascending message size: a smaller pool that is exhausted hands the
// request on to the next larger one. `max` gets the largest message size any pool holds, read
// under the same lock so an allocation takes the pool mutex once.
void *take_block(tmq_ctx *ctx, uint32_t size, uint32_t *max) {
    sif_mutex_lock(ctx->pool_mutex);
    *max = ctx->max_msg_size;
    void *payload = nullptr;
    for (uint32_t i = 0; i < ctx->pool_count && payload == nullptr; ++i) {
        tmq_pool &pool = ctx->pools[i];
        if (pool.msg_size < size || pool.free_head == nullptr) continue;
        tmq_msg_header *h = pool.free_head;
        pool.free_head = h->next;
        h->next = nullptr;
        h->sender = nullptr;
        h->flags.store(kAllocated);
        payload = payload_of(h);
    }
    sif_mutex_unlock(ctx->pool_mutex);
    return payload;
}

}  // namespace

namespace tmq_detail {

bool guard_intact(const tmq_msg_header *h) {
    uint32_t guard;
    std::memcpy(&guard, payload_of(const_cast<tmq_msg_header *>(h)) + h->pool->msg_size,
                sizeof guard);
    return guard == TMQ_GUARD_WORD;
}

void note_change(tmq_ctx *ctx) {
    if (ctx->waiters.load() == 0) return;
    {
        std::lock_guard<std::mutex> lock(ctx->changes);
        ++ctx->change_count;
    }
    ctx->changed.notify_all();
}

uint64_t change_waiter::seen() const {
    std::lock_guard<std::mutex> lock(ctx->changes);
    return ctx->change_count;
}

void change_waiter::sleep(uint64_t seen_count, uint64_t deadline_us) const {
    std::unique_lock<std::mutex> lock(ctx->changes);
    while (ctx->change_count == seen_count) {
        if (deadline_us == 0) {
            ctx->changed.wait(lock);
            continue;
        }
        const uint64_t now = sif_get_timestamp_us(ctx->sif);
        if (now >= deadline_us) return;
        ctx->changed.wait_for(lock, std::chrono::microseconds(deadline_us - now));
    }
}

void return_to_pool(tmq_msg_header *h) {
    tmq_pool *pool = h->pool;
    // A block taken back with an overwritten guard would fail every later post of its next user.
    const uint32_t guard = TMQ_GUARD_WORD;
    std::memcpy(payload_of(h) + pool->msg_size, &guard, sizeof guard);
    sif_mutex_lock(pool->ctx->pool_mutex);
    h->sender = nullptr;
    h->next = pool->free_head;
    pool->free_head = h;  // last freed, first reused
    sif_mutex_unlock(pool->ctx->pool_mutex);
    note_change(pool->ctx);
}

}  // namespace tmq_detail

extern "C" {

void *tmq_alloc_msg(tmq_ctx *ctx, uint32_t size) {
    if (ctx == nullptr) return nullptr;
    if (size == 0) {
        report(ctx, TMQ_LOG_INFO, false, "Alloc with size = 0");
        return nullptr;
    }
    uint32_t max = 0;
    // No pool holds a message larger than `max`, so a too large request finds no block.
    if (void *payload = take_block(ctx, size, &max)) return payload;
    if (size > max) {
        report(ctx, TMQ_LOG_ERROR, true, "Alloc with size = %u, but max alloc size = %u", size,
               max);
        return nullptr;
    }
    report(ctx, TMQ_LOG_ERROR, true, "Could not find a free block to alloc for size = %u", size);
    // Woken by each free instead of looking every few milliseconds: the waiter is often the
    // device's reader thread, and every moment it sleeps past a free is input left unread.
    const uint64_t deadline = sif_get_timestamp_us(ctx->sif) + kAllocWaitUs;
    const change_waiter waiter(ctx);
    for (;;) {
        const uint64_t seen = waiter.seen();
        if (void *payload = take_block(ctx, size, &max)) return payload;
        if (sif_get_timestamp_us(ctx->sif) >= deadline) break;
        waiter.sleep(seen, deadline);
    }
    report(ctx, TMQ_LOG_ERROR, false, "Timeout while waiting for a free block to alloc");
    return nullptr;
}

int tmq_free_msg(void *msg) {
    if (msg == nullptr) return 0;
    tmq_msg_header *h = header_of(msg);
    tmq_ctx *ctx = h->pool->ctx;
    // Claiming allocated -> free in one step lets exactly one of two racing frees win.
    uint8_t state = kAllocated;
    if (!h->flags.compare_exchange_strong(state, 0)) {
        if ((state & kAllocated) == 0) {
            report(ctx, TMQ_LOG_ERROR, false, "Trying to free a message (%p )that already is free",
                   msg);
            if (h->pool->msg_size > 3) {
                uint32_t id;
                std::memcpy(&id, msg, sizeof id);
                report(ctx, TMQ_LOG_ERROR, false, "msg id might be: %d", int(id));
            }
            stop_if_aborting(ctx);
        } else {
            report(ctx, TMQ_LOG_ERROR, true, "Trying to free a message that is queued");
        }
        return -1;
    }
    int result = 0;
    if (!guard_intact(h)) {
        result = -1;
        report(ctx, TMQ_LOG_ERROR, true, "tmq_free_msg(): Pool memory at %p overwritten", msg);
    }
    return_to_pool(h);
    return result;
}

tmq_queue *tmq_msg_get_sender(const void *msg) {
    return msg != nullptr ? header_of(msg)->sender : nullptr;
}

int tmq_msg_set_sender(void *msg, tmq_queue *sender) {
    if (msg == nullptr || sender == nullptr) return -1;
    header_of(msg)->sender = sender;
    return 0;
}

}  // extern "C"
