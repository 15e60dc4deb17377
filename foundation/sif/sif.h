/* System interface: threads, mutexes, waitable events, clocks and random data from fixed pools.
 *
 * Conventions: a module creates one `sif_ctx` with fixed pool sizes, in its own storage or in heap
 * memory; every mutex, event and thread afterwards is a slot of that context, so nothing is
 * allocated after creation. Nothing here logs. Creation functions return null on failure (bad
 * argument, exhausted pool, failed system call); integer results are 0 on success. Every function
 * accepts a null handle and fails on it. The creator owns the context and every slot taken from
 * it; it joins its threads before destroying the context. All functions are thread-safe. Waits and
 * time-outs are in microseconds and run on the monotonic clock. */
#ifndef QIVRA_FOUNDATION_SIF_SIF_H
#define QIVRA_FOUNDATION_SIF_SIF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sif_ctx sif_ctx;
typedef struct sif_mutex sif_mutex;
typedef struct sif_event sif_event;
typedef struct sif_thread sif_thread;

/* Results of the timed waits and of `sif_get_random_data`. */
typedef enum sif_status {
    SIF_STATUS_OK = 0,      /* the event fired / the data was read */
    SIF_STATUS_FAILED = -1, /* the wait timed out / the data could not be read */
} sif_status;

/* "SIF_STATUS_OK", "SIF_STATUS_FAILED"; "Undefined sif status" for any other value. */
const char *sif_status_name(int status);

#define SIF_THREAD_NAME_MAX 31          /* stored name length; the system name keeps 15 */
#define SIF_PRIORITY_CLASS_MAX 6        /* priority classes 0 (lowest) to 6 */
#define SIF_AFFINITY_ANY 0xFFFFFFFFu    /* affinity mask meaning "no affinity" */

/* Optional argument of `sif_thread_create`; null means system defaults (what every caller in
 * the system uses). */
typedef struct sif_thread_attributes {
    uint32_t stack_size;     /* bytes; 0 = system default */
    void *reserved;          /* not read */
    uint32_t priority_class; /* 0..SIF_PRIORITY_CLASS_MAX */
    uint32_t affinity_mask;  /* bit (cpu mod 32) per CPU; SIF_AFFINITY_ANY = none */
    uint32_t realtime;       /* 1 = FIFO realtime scheduling when running as root */
} sif_thread_attributes;

/* Runs on the new thread with its slot, the slot's stored name and the user data; SIGTERM,
 * SIGINT and SIGQUIT are blocked on it. The result is ignored. */
typedef int (*sif_thread_func)(sif_thread *thread, const char *name, void *user_data);

/* ---- Context ---- */

/* Bytes a context with these pool sizes needs (header, slots and alignment slack); 0 when a
 * count is negative or the total does not fit 32 bits. */
uint32_t sif_context_required_size(int32_t max_mutexes, int32_t max_events, int32_t max_threads);

/* `memory` may be null: the context then allocates (zeroed) heap memory itself and frees it in
 * `sif_context_destroy`. Otherwise `memory_size` must be at least
 * `sif_context_required_size(...)`; the memory stays the caller's and need not be aligned.
 * Null for negative counts, too little memory or a failed system call. */
sif_ctx *sif_context_create(int32_t max_mutexes, int32_t max_events, int32_t max_threads,
                            void *memory, uint32_t memory_size);

typedef void *(*sif_alloc_func)(void *user, size_t size);
typedef void (*sif_free_func)(void *user, void *block);

/* As sif_context_create with null memory, the (zeroed) block taken from `alloc` and given back
 * to `release` by `sif_context_destroy`, both called with `user`: for an owner whose memory all
 * comes from its user's allocator. With a null `alloc`, the heap as for null memory. */
sif_ctx *sif_context_create_allocated(int32_t max_mutexes, int32_t max_events, int32_t max_threads,
                                      sif_alloc_func alloc, sif_free_func release, void *user);

/* Destroys the remaining mutexes and events (threads must be joined before). 0 on success; for a
 * context in caller memory, the result of destroying its own mutex. -1 for null. */
int sif_context_destroy(sif_ctx *ctx);

uint32_t sif_context_get_size(const sif_ctx *ctx); /* recorded size; 0 for null */
int32_t sif_get_cpu_count(const sif_ctx *ctx);     /* online CPUs at creation; 0 for null */

/* ---- Mutexes (plain, not recursive: locking one twice from a thread deadlocks) ---- */

sif_mutex *sif_mutex_create(sif_ctx *ctx);  /* null when every mutex slot is in use */
int sif_mutex_destroy(sif_mutex *mutex);    /* 0, -1 for null or a free slot */
int sif_mutex_lock(sif_mutex *mutex);       /* system result, 0 on success */
int sif_mutex_unlock(sif_mutex *mutex);     /* system result, 0 on success */
int sif_mutex_try_lock(sif_mutex *mutex);   /* 1 taken; 0 held anywhere (caller included) */
sif_ctx *sif_mutex_get_context(const sif_mutex *mutex);

/* ---- Events ----
 * An event counts signals; a wait returns once the count reaches the threshold and clears the
 * count. `reset_first` nonzero clears the count before waiting. */

sif_event *sif_event_create(sif_ctx *ctx, uint32_t threshold); /* threshold 0 gives null */
int sif_event_destroy(sif_event *event);                        /* 0, -1 for null/free slot */
sif_ctx *sif_event_get_context(const sif_event *event);

/* Counts one signal and wakes a waiter with the event's mutex still held: the woken waiter may
 * destroy the event at once. 0 on success. */
int sif_simp_event_signal(sif_event *event);
/* The same, but the waiter is woken after the mutex is released, so it does not block again on
 * the mutex it just left. Only for events whose owner outlives every waiter and signaller (a
 * waiter never destroys the event): the signaller still touches the event after the release. */
int sif_simp_event_signal_after_unlock(sif_event *event);
int sif_simp_event_wait(sif_event *event, int reset_first);     /* 0 when the event fired */
/* SIF_STATUS_OK when the event fired within `timeout_us`, else SIF_STATUS_FAILED; 0 only polls.
 * The count is 0 afterwards either way. */
int sif_simp_event_timedwait(sif_event *event, int reset_first, uint32_t timeout_us);

/* Advanced use: callers keep their own state under the event's mutex. `wait` and `timedwait`
 * must be called with that mutex held (they release it while sleeping); `unlock` with `signal`
 * nonzero counts one signal before releasing. */
int sif_adv_event_lock(sif_event *event);
int sif_adv_event_unlock(sif_event *event, int signal);
int sif_adv_event_wait(sif_event *event, int reset_first);
int sif_adv_event_timedwait(sif_event *event, int reset_first, uint32_t timeout_us);

/* ---- Threads ---- */

/* Starts `thread_function` on a new thread named `name` (cut to 31 characters; the system name
 * keeps the first 15). `attributes` may be null. Null for a null context, function or name, a
 * priority class above 6, an affinity naming no CPU, an exhausted pool or a failed start. */
sif_thread *sif_thread_create(sif_ctx *ctx, sif_thread_func thread_function,
                              const sif_thread_attributes *attributes, const char *name,
                              void *user_data);
/* Waits for the thread to end and frees its slot. 0, or -1 for null, a free slot, a slot already
 * being joined, or a thread joining itself. */
int sif_thread_join(sif_thread *thread);
/* The in-use thread slot whose stored (31-character) name equals `name` exactly, or null. */
sif_thread *sif_thread_get(sif_ctx *ctx, const char *name);
sif_ctx *sif_thread_get_context(const sif_thread *thread);

/* ---- Time and other services (the context argument is not used and may be null) ---- */

uint64_t sif_get_timestamp_us(sif_ctx *ctx); /* monotonic clock; 0 when unreadable */
uint64_t sif_get_date_us(sif_ctx *ctx);      /* real-time clock since the epoch; 0 when unreadable */
void sif_msleep(uint32_t milliseconds);
/* Fills `length` bytes from "/dev/urandom". SIF_STATUS_OK, or SIF_STATUS_FAILED when the device
 * cannot be opened or read or `buffer` is null with a positive length; length <= 0 succeeds. */
int sif_get_random_data(sif_ctx *ctx, void *buffer, int32_t length);

#ifdef __cplusplus
}

/* ---- Scoped holds of a mutex (C++ only) ----
 * Each takes the mutex (or not) at construction and lets it go at the end of its scope, so no
 * return path leaves it held. A null mutex is skipped: nothing is taken and nothing let go (a
 * record whose mutex could not be made runs unlocked). None can be copied. */

/* Held until the scope ends or `release` lets it go earlier (a step that must run without the
 * mutex, after the part that needed it). */
class sif_mutex_releasable_guard {
public:
    explicit sif_mutex_releasable_guard(sif_mutex *mutex) : mutex_(mutex) {
        if (mutex_ != nullptr) sif_mutex_lock(mutex_);
    }
    ~sif_mutex_releasable_guard() { release(); }
    sif_mutex_releasable_guard(const sif_mutex_releasable_guard &) = delete;
    sif_mutex_releasable_guard &operator=(const sif_mutex_releasable_guard &) = delete;
    /* Lets the mutex go now; the destructor and later calls then do nothing. */
    void release() {
        if (mutex_ != nullptr) sif_mutex_unlock(mutex_);
        mutex_ = nullptr;
    }

protected:
    struct adopt_t {};
    /* Takes over a mutex the caller already holds (null: none). */
    sif_mutex_releasable_guard(sif_mutex *held, adopt_t) : mutex_(held) {}
    sif_mutex *mutex_;
};

/* Held for the whole scope. */
class sif_mutex_guard : private sif_mutex_releasable_guard {
public:
    explicit sif_mutex_guard(sif_mutex *mutex) : sif_mutex_releasable_guard(mutex) {}
};

/* Held for the scope only when `sif_mutex_try_lock` took it: the owner never waits for another
 * thread's turn and does its work only when `held()`. */
class sif_mutex_try_guard : private sif_mutex_releasable_guard {
public:
    explicit sif_mutex_try_guard(sif_mutex *mutex)
        : sif_mutex_releasable_guard(sif_mutex_try_lock(mutex) == 1 ? mutex : nullptr, adopt_t{}) {}
    bool held() const { return mutex_ != nullptr; }
};

/* ---- Identifiers (C++ only, so not among the library's exports) ---- */

/* A fresh identifier text, NUL-terminated within `size` bytes: the kernel's random UUID without
 * its line feed, or a formatted fallback of the same shape when that cannot be read. Always true. */
bool sif_get_uuid(char *buffer, uint32_t size);
/* `sif_get_uuid` reading the kernel's text from `path` (the fixed kernel file in `sif_get_uuid`). */
bool sif_get_uuid_from(const char *path, char *buffer, uint32_t size);
#endif

#endif
