/* TMQ: message queues between runtime threads over pre-built pools of fixed-size blocks.
 *
 * Conventions: pointer results are null on failure; integer results are 0 on success and -1 on
 * failure unless stated. A context owns its pools, queue table and locks; nothing is allocated
 * after creation (and `tmq_context_set_pools`). A message is a payload pointer whose hidden header
 * and trailing guard word let TMQ detect misuse (double free, posting a queued or freed message,
 * writing past the payload, a queue of another context); misuse is reported through the optional
 * log hook and, in abort-on-error mode, stops the process with abort(). Between allocation and
 * free the user holds a message; while queued, the queue holds it. A failed post leaves the
 * message with its user, who must free it. Any thread may allocate, post and free; one thread at
 * a time retrieves from a queue. Time-outs are in microseconds. The runtime build only. */
#ifndef QIVRA_FOUNDATION_TMQ_TMQ_H
#define QIVRA_FOUNDATION_TMQ_TMQ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tmq_ctx tmq_ctx;
typedef struct tmq_queue tmq_queue;

#define TMQ_MAX_QUEUES 32         /* queue slots a context may have */
#define TMQ_MAX_POOLS 16          /* pool entries a configuration may have */
#define TMQ_QUEUE_NAME_SIZE 32    /* name buffer: 31 characters and NUL */
#define TMQ_MSG_OVERHEAD 40       /* block size = rounded message size + this */
#define TMQ_GUARD_WORD 0x55aa1234u

/* One pool. With both `memory` and `memory_size` non-zero the pool is built in that caller
 * memory (which must outlive the context) and holds memory_size / block size blocks, ignoring
 * `block_count`; otherwise the pool allocates `block_count` blocks itself. */
typedef struct tmq_pool_entry {
    uint32_t block_count;
    uint32_t msg_size;     /* payload bytes; rounded up to a multiple of 8 */
    uint32_t memory_size;
    void *memory;
} tmq_pool_entry;

typedef struct tmq_pool_config {
    const tmq_pool_entry *entries;
    uint32_t entry_count;  /* 1..TMQ_MAX_POOLS */
} tmq_pool_config;

typedef enum tmq_log_level {
    TMQ_LOG_POOL_SETUP = 0,
    TMQ_LOG_INFO = 1,
    TMQ_LOG_WARNING = 2,  /* messages dropped with a queue */
    TMQ_LOG_ERROR = 3,
} tmq_log_level;

/* "TMQ_LOG_POOL_SETUP" ... "TMQ_LOG_ERROR"; "Undefined tmq log level" for any other value. */
const char *tmq_log_level_name(int level);

/* `text` (at most 98 characters) is valid only during the call; called on the thread that hit
 * the condition, possibly with a queue's lock held: it must not call TMQ. */
typedef void (*tmq_log_func)(int level, const char *text, tmq_ctx *ctx, void *user_data);
typedef struct tmq_log_hook {
    tmq_log_func log;
    void *user_data;
} tmq_log_hook;

typedef void *(*tmq_alloc_func)(size_t size, void *user_data);
typedef void (*tmq_free_func)(void *memory, void *user_data);
typedef struct tmq_allocator {
    tmq_alloc_func alloc;
    tmq_free_func free;
    void *user_data;
} tmq_allocator;

/* Called on the posting thread, with the target queue's lock held, for each post that wakes the
 * queue's retriever; it must not call TMQ. */
typedef void (*tmq_post_func)(tmq_queue *target, void *user_data);
typedef struct tmq_post_hook {
    tmq_post_func func;
    void *user_data;
} tmq_post_hook;

/* Nonzero when the retriever wants this message. Called with the queue's lock held, on the
 * retrieving thread or on a posting thread; it must not call TMQ. */
typedef int (*tmq_match_func)(const void *msg, void *user_data);

/* Results of `tmq_msg_post_ex`. */
typedef enum tmq_post_result {
    TMQ_POST_REFUSED = -1,
    TMQ_POST_OK = 0,
    TMQ_POST_FULL = 1,  /* the target holds its maximum; nothing posted */
} tmq_post_result;

/* ---- Context ---- */

/* `pool_config` may be null (no pools yet: see `tmq_context_set_pools`); `log_hook` and
 * `allocator` may be null (no reports; malloc/free) and are copied. Null when a hook lacks its
 * function, an allocator lacks either function, `max_queues` > TMQ_MAX_QUEUES, the pool
 * configuration is invalid or memory runs out. */
tmq_ctx *tmq_context_create(const tmq_pool_config *pool_config, const tmq_log_hook *log_hook,
                            const tmq_allocator *allocator, uint32_t abort_on_error,
                            uint32_t max_queues);
/* Installs pools on a context that has none; `count` 1..TMQ_MAX_POOLS. */
int tmq_context_set_pools(tmq_ctx *ctx, const tmq_pool_entry *entries, uint32_t count);
/* Queues must be destroyed first. -1 for null. */
int tmq_context_destroy(tmq_ctx *ctx);
/* Largest payload any pool offers; -1 for null. */
int32_t tmq_get_max_msg_size(const tmq_ctx *ctx);

/* ---- Queues ---- */

/* Takes the first free slot; `post_hook` may be null and is copied; the name is cut to 31
 * characters. `max_queued` <= 0 means unlimited. */
tmq_queue *tmq_queue_create(tmq_ctx *ctx, const tmq_post_hook *post_hook, const char *name,
                            int32_t max_queued);
/* Returns queued messages to their pools (reported at TMQ_LOG_WARNING) and frees the slot; a
 * retriever blocked on the queue wakes with null. */
int tmq_queue_destroy(tmq_queue *queue);
tmq_queue *tmq_queue_find(tmq_ctx *ctx, const char *name);
/* Copies the name into `out` (TMQ_QUEUE_NAME_SIZE bytes): "<NULL>" for a null queue, "<NOT VALID>"
 * for an inactive one. Returns `out`; null when `out` is null. */
char *tmq_queue_get_name(const tmq_queue *queue, char *out);
/* The owning context of an active queue, else null. */
tmq_ctx *tmq_queue_get_context(const tmq_queue *queue);

/* ---- Messages ---- */

/* A payload of at least `size` bytes from the smallest pool that has a free block; when none is
 * free, waits up to about 2 s for one. */
void *tmq_alloc_msg(tmq_ctx *ctx, uint32_t size);
/* 0; 0 for null; -1 for a free or queued message, or an overwritten guard word (the block is
 * then still returned to its pool). */
int tmq_free_msg(void *msg);
/* Appends `msg` to `target`; `sender` (the poster's own queue, or null) is stored in it. Waits
 * while the target holds its maximum (never for a post to itself). */
int tmq_msg_post(tmq_queue *sender, tmq_queue *target, void *msg);
/* As `tmq_msg_post` but never waits: a tmq_post_result. */
int tmq_msg_post_ex(tmq_queue *sender, tmq_queue *target, void *msg);
/* The first queued message (that `predicate` accepts, when given); blocks until one comes.
 * Null for an inactive queue or when the queue is destroyed during the wait. */
void *tmq_msg_retrieve(tmq_queue *queue, tmq_match_func predicate, void *user);
/* As `tmq_msg_retrieve`, null when nothing acceptable came within `timeout_us` (0: only look). */
void *tmq_msg_retrieve_tmo(tmq_queue *queue, tmq_match_func predicate, void *user,
                           uint32_t timeout_us);
tmq_queue *tmq_msg_get_sender(const void *msg);
int tmq_msg_set_sender(void *msg, tmq_queue *sender); /* -1 when either is null */

#ifdef __cplusplus
}
#endif

#endif
