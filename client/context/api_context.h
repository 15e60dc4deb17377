/* The API context behind `qivra_api_t` and the helpers every unit of the client library logs,
 * allocates and guards through.
 *
 * A context holds the application's allocator and log hook (copied at creation), a sif context
 * that only serves the clock, and one thread-specific key that marks the threads currently
 * running an application callback, so that API calls made from inside a callback are refused.
 * The context is written only at creation and destruction and needs no lock; the exceptions
 * are two atomic counts: its open devices, which its destruction refuses to leave behind, and
 * the lines dropped while its log hook ran.
 *
 * These functions have C++ linkage on purpose: they stay out of the library's exports. */
#ifndef QIVRA_CLIENT_CONTEXT_API_CONTEXT_H
#define QIVRA_CLIENT_CONTEXT_API_CONTEXT_H

#include <pthread.h>

#include <atomic>
#include <mutex>

#include <cstddef>
#include <cstdint>

#include "foundation/logging.h"
#include "ipc/rate_limit.h"
#include "foundation/sif/sif.h"
#include "qivra/qivra.h"

#define QIVRA_API_SIF_STORAGE 256 /* the context's own sif context, without pools */
#define QIVRA_API_BLOCK_ALIGNMENT 16 /* of every block internal_api_alloc gives */
#define QIVRA_API_LINE_GATES 64 /* call sites whose lines are limited apart; the rest share one */
#define QIVRA_API_LINE_INTERVAL_US 1000000ull /* a call site's lines: one per interval */

/* The gate of one call site's lines (kind 0: a free entry). */
struct qivra_line_gate_t {
    uintptr_t kind;
    rate_gate_t gate;
};

struct qivra_api_t {
    void *mem_context;
    qivra_malloc_func_t malloc_func;
    qivra_free_func_t free_func;
    void *log_context;
    qivra_log_func_t log_func;
    alignas(8) uint8_t sif_storage[QIVRA_API_SIF_STORAGE];
    sif_ctx *sif;
    pthread_key_t callback_in_progress_key;
    std::atomic<uint32_t> open_devices; /* created and not yet destroyed */
    mutable std::atomic<uint32_t> dropped_lines; /* logged while the hook ran, not yet told to it */
    /* The room of a wait over more devices than it keeps on its stack, made when the context's
     * devices grew past that, freed with the context; one such wait uses it at a time. */
    std::atomic<void *> wait_room;
    std::atomic_flag wait_room_busy;
    /* What the last qivra_device_create that failed met (a hash of URL, code and cause), 0 after
     * one that succeeded: the same failure again is said at debug. */
    std::atomic<uint64_t> last_failed_create;
    /* The call sites whose lines were said lately: a peer repeating what makes a line (a
     * flooding service, a runtime answering garbage) gets one line a second from each site, the
     * count of those held back riding on the next. Guarded by the mutex, held for a lookup only. */
    std::mutex line_gates_mutex;
    qivra_line_gate_t line_gates[QIVRA_API_LINE_GATES];
    rate_gate_t other_lines; /* the sites that found no entry free */
};

/* `alloc` and `log` may be null (libc malloc and free; no logging). ALLOCATION_FAILED when the
 * block cannot be had; INTERNAL when the sif context or the key cannot be made (block freed).
 * Nothing is logged. */
qivra_error_t internal_api_context_create(qivra_api_t **out, const qivra_custom_alloc_t *alloc,
                                          const qivra_custom_log_t *log);
/* Devices must be destroyed before: with any still open, or for null, INVALID_PARAMETER and
 * nothing is freed. Unlogged. */
qivra_error_t internal_api_context_destroy(qivra_api_t *api);

/* Blocks through the application's allocator, aligned to QIVRA_API_BLOCK_ALIGNMENT whatever the
 * allocator's own alignment (the block it is asked for is a little larger). Free only through
 * internal_api_free; it takes null. */
void *internal_api_alloc(const qivra_api_t *api, size_t size);
void internal_api_free(const qivra_api_t *api, void *pointer);

/* Hands the line to the application's hook, which runs as inside a callback. The hook is
 * never re-entered: a line logged while the context's hook runs on this thread (the refusal of
 * an API call the hook made, say) is dropped and counted, and the next line the hook gets ends
 * with that count. */
void internal_api_log(const qivra_api_t *api, qivra_log_level_t level, const char *text);
/* The same for a line of call site `kind` (any nonzero word that names it: a format's address,
 * or internal_log_site_of where it is said; 0: not limited): at most one line of a kind per
 * interval goes to the hook, and the next one let through ends with the count of those held back
 * meanwhile. */
void internal_api_log_site(const qivra_api_t *api, qivra_log_level_t level, uintptr_t kind, const char *text);
/* The kind of a structured line's call site: its tag and its "FileName" attribute, or its
 * "Function" when it has none. */
uintptr_t internal_log_site_of(const char *tag, const logging_metadata *attributes);
/* printf-style; a null context logs nothing. Texts of 255 characters or more are formatted into
 * a block from the application's allocator, or cut to 255 characters when none can be had. Not
 * limited: the library's own lines, each said for a call or a change of state. */
void internal_logf(const qivra_api_t *api, qivra_log_level_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* The log function of the `logging_setup` handed to the PRP client and the modules below it;
 * `context` is the qivra_api_t. One line: level word, the tag in a 10-character field, the text
 * quoted, then the attributes and tags in braces. Its call site is the tag with the "FileName"
 * attribute (or "Function"): every level is limited per site, errors too, since these layers'
 * failures are told again by the public function's own line. */
void internal_log(logging_level level, void *context, const char *tag, const char *text, logging_tag_list tags,
                  const logging_metadata *attributes);
/* The same line into `out` (at most `size` bytes, terminated); false when the level is unknown
 * and no line is made. */
bool format_structured_log_line(char *out, size_t size, logging_level level, const char *tag, const char *text,
                                const logging_tag_list &tags, const logging_metadata *attributes);

/* Microseconds of the monotonic clock. */
void internal_system_clock(const qivra_api_t *api, int64_t *out);

/* Per thread and per context. */
bool is_callback_in_progress(const qivra_api_t *api);
void set_callback_in_progress(const qivra_api_t *api, bool in_progress);

/* Copies at most `size` characters and always terminates in `destination[size - 1]`. */
void terminated_string_copy(char *destination, const char *source, size_t size);

#endif
