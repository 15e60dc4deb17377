// Records of the TMQ context, pools, queues and message headers, shared by its source files only.
#ifndef QIVRA_FOUNDATION_TMQ_TMQ_INTERNAL_H
#define QIVRA_FOUNDATION_TMQ_TMQ_INTERNAL_H

#include "foundation/sif/sif.h"
#include "foundation/tmq/tmq.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct tmq_pool;

// Hidden header in front of every payload. `flags` moves between the states by atomic
// exchange, so two threads misusing one message (double free, two posts) are both caught
// instead of corrupting a list. `next` links the block in a FIFO (under that queue's lock) or
// in its pool's free list (under the pool mutex).
struct tmq_msg_header {
    tmq_msg_header *next;
    tmq_pool *pool;
    tmq_queue *sender;
    std::atomic<uint8_t> flags;
};

namespace tmq_detail {

constexpr std::size_t kHeaderSize = 32;
constexpr uint8_t kAllocated = 1;
constexpr uint8_t kQueued = 2;
static_assert(sizeof(tmq_msg_header) <= kHeaderSize);
static_assert(kHeaderSize + 8 == TMQ_MSG_OVERHEAD);

inline tmq_msg_header *header_of(const void *payload) {
    return reinterpret_cast<tmq_msg_header *>(
        const_cast<unsigned char *>(static_cast<const unsigned char *>(payload)) - kHeaderSize);
}

inline unsigned char *payload_of(tmq_msg_header *h) {
    return reinterpret_cast<unsigned char *>(h) + kHeaderSize;
}

}  // namespace tmq_detail

struct tmq_pool {
    uint32_t block_count;
    uint32_t msg_size;    // multiple of 8
    uint32_t block_size;  // msg_size + TMQ_MSG_OVERHEAD
    uint32_t pool_bytes;
    tmq_msg_header *free_head;  // guarded by the context's pool mutex
    tmq_ctx *ctx;
    unsigned char *blocks;  // 8-byte aligned
    void *own_memory;       // null for caller memory
};

// A queue slot. Everything below `event` is guarded by the event's mutex.
struct tmq_queue {
    char name[TMQ_QUEUE_NAME_SIZE];
    sif_event *event;  // threshold 1: one count per waking post
    tmq_ctx *ctx;
    void *match_user;
    tmq_match_func match;  // the waiting retriever's predicate, null when none
    tmq_post_hook hook;
    tmq_msg_header *first;
    tmq_msg_header *last;
    int active;
    int32_t queued;
    int32_t max_queued;  // <= 0: unlimited
    // Bumped when the slot is taken or freed, so a retriever or a throttled poster that slept
    // through a destruction (and maybe a re-creation) notices that its queue is gone.
    uint32_t generation;
};

// Lock order: a queue's event mutex or the pool mutex is taken alone, except that the change
// mutex (`changes`) may be taken inside a queue's lock; a queue being destroyed detaches its
// messages under its own lock and hands them back after releasing it.
struct tmq_ctx {
    tmq_allocator allocator;  // malloc/free when the creator gave none
    tmq_log_hook log_hook;    // log null: no reports
    sif_ctx *sif;
    void *sif_memory;
    sif_mutex *pool_mutex;  // guards every free list, `pools`, `pool_count`, `max_msg_size`
    uint32_t abort_on_error;
    uint32_t queue_count;
    uint32_t max_msg_size;
    tmq_queue *queues;
    uint32_t pool_count;
    tmq_pool *pools;  // ascending message size
    // Threads waiting for a free block or for room in a full queue sleep here until a block is
    // freed, a message leaves a queue or a queue is destroyed; the count lets the common case,
    // nobody waiting, skip the lock.
    std::mutex changes;
    std::condition_variable changed;
    uint64_t change_count = 0;  // guarded by `changes`
    std::atomic<uint32_t> waiters{0};
};

namespace tmq_detail {

// Reports through the context's hook (cut to 98 characters); `aborting` reports stop the
// process in abort-on-error mode. `ctx` may be null (nothing reported, nothing stopped).
void report(tmq_ctx *ctx, int level, bool aborting, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The abort of an aborting report whose text was given in several reports.
void stop_if_aborting(tmq_ctx *ctx);

void *ctx_alloc(tmq_ctx *ctx, std::size_t size);
void ctx_free(tmq_ctx *ctx, void *memory);

bool guard_intact(const tmq_msg_header *h);

// Pushes a block back on its pool's free list; the caller has cleared its flags.
void return_to_pool(tmq_msg_header *h);

// Wakes every waiter of the context (see tmq_ctx::changed); nearly free when none waits.
void note_change(tmq_ctx *ctx);

// A waiter registers first, then reads the change count, then looks for what it wants, then
// sleeps until the count moves past what it read (or `deadline_us` on the context's clock
// passes; 0: no limit). A change between the reading and the sleep is therefore never missed.
struct change_waiter {
    explicit change_waiter(tmq_ctx *c) : ctx(c) { ctx->waiters.fetch_add(1); }
    ~change_waiter() { ctx->waiters.fetch_sub(1); }
    change_waiter(const change_waiter &) = delete;
    change_waiter &operator=(const change_waiter &) = delete;
    uint64_t seen() const;
    void sleep(uint64_t seen_count, uint64_t deadline_us) const;
    tmq_ctx *ctx;
};

// Copies a queue's name for a report, "<NULL>" for none. Takes that queue's lock: never call
// it while holding a queue lock.
void report_name(const tmq_queue *q, char (&out)[TMQ_QUEUE_NAME_SIZE]);

}  // namespace tmq_detail

#endif
