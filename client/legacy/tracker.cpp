// The older-tracker client object: creation, the connection sequence, reconnection, destruction.
#include "foundation/qivra_build.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/legacy/tracker_internal.h"
#include "foundation/prp/prp_log.h"

namespace tracker_internal {

// Logs the failure with the caller's logging setup and hands the same code back, so a caller can
// write `return report(...)` in one step.
tracker_error_t report(const logging_setup &logging, tracker_error_t error, int line, const char *function) {
    prp_log::failure_line(logging, string_from_tracker_error(error), uint32_t(error), "tracker", "tracker", line,
                          function);
    return error;
}

// True only on the thread where tracker_connect has set the key to this tracker around
// `after_connect`. Before the key exists (a set_up that failed early) it is false without reading
// the key.
bool in_callback(const tracker_t *t) {
    return t->key_created && pthread_getspecific(t->in_callback_key) != nullptr;
}

// The custom allocator takes an `unsigned` size, so sizes above 32 bits give null, as does zero.
// For example, 5 GiB or 0 bytes yield null before either allocator is called.
void *mem_alloc(tracker_t *t, uint64_t size) {
    if (size == 0 || size > 0xFFFFFFFFu) return nullptr;
    if (t->has_custom_alloc) return t->alloc.alloc(t->alloc.user, unsigned(size));
    return std::malloc(size_t(size));
}

// A null pointer is ignored. Memory goes back to whichever allocator set_up chose, so every block
// must come from mem_alloc on the same tracker.
void mem_free(tracker_t *t, void *p) {
    if (!p) return;
    if (t->has_custom_alloc)
        t->alloc.free(t->alloc.user, p);
    else
        std::free(p);
}

}  // namespace tracker_internal

using namespace tracker_internal;

namespace {

// Indexed by the numeric error value, so the order must follow the tracker_error_t enumeration.
// Values past the end get a generated text in string_from_tracker_error.
constexpr const char *k_names[] = {
    "TRACKER_ERROR_NO_ERROR",          "TRACKER_ERROR_INTERNAL",           "TRACKER_ERROR_NOT_SUPPORTED",
    "TRACKER_ERROR_INVALID_PARAMETER", "TRACKER_ERROR_CONNECTION_FAILED",  "TRACKER_ERROR_BUFFER_TOO_SMALL",
    "TRACKER_ERROR_ALLOCATION_FAILED", "TRACKER_ERROR_OPERATION_FAILED",   "TRACKER_ERROR_FIRMWARE_NO_RESPONSE",
    "TRACKER_ERROR_BAD_STATE",         "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS",
};

// The protocol versions offered to the tracker in the upgrade request. The count 9 passed in
// tracker_connect must match this array's length.
constexpr uint32_t k_offered_versions[] = {0x10000, 0x10001, 0x10002, 0x10003, 0x10004,
                                           0x10005, 0x10006, 0x10007, 0x10008};
// In microseconds, so each connect attempt waits at most 100 ms.
constexpr unsigned long long k_connect_timeout_us = 100000;

// The parser keeps one large buffer for its big payloads; it is handed back and forth instead
// of being allocated for every large message.
void *parser_alloc(void *user, size_t size) {
    // A free spare that is large enough is handed out again. For example, a free 4096-byte spare
    // satisfies a 1000-byte request. A free spare that is too small (say 4096 for 8000) is
    // released, and the new block becomes the spare. A block allocated while the spare is in use
    // is never adopted as the spare.
    auto *t = static_cast<tracker_t *>(user);
    if (t->parser_spare_free) {
        if (t->parser_spare_size >= size) {
            t->parser_spare_free = nullptr;
            return t->parser_spare;
        }
        mem_free(t, t->parser_spare);
        t->parser_spare = t->parser_spare_free = nullptr;
        t->parser_spare_size = 0;
    }
    void *p = mem_alloc(t, size);
    if (p && !t->parser_spare) {
        t->parser_spare = p;
        t->parser_spare_size = uint32_t(size);
    }
    return p;
}

void parser_free(void *user, void *p) {
    auto *t = static_cast<tracker_t *>(user);
    // The spare is kept for reuse only while it is at most k_kept_answer_bytes. A larger one is
    // released and forgotten, so the next allocation starts a new spare.
    if (p && p == t->parser_spare && t->parser_spare_size <= k_kept_answer_bytes) {
        t->parser_spare_free = p;
        return;
    }
    // A spare grown for one large payload goes with it.
    if (p && p == t->parser_spare) {
        t->parser_spare = nullptr;
        t->parser_spare_size = 0;
    }
    mem_free(t, p);
}

void parser_log(void *user, int level, const char *text) {
    auto *t = static_cast<tracker_t *>(user);
    if (!t->logging.log) return;
    logging_tag_list tags{};
    tags.count = 1;
    tags.tags[0] = "zvp";
    // Parser levels 1 to 4 map directly onto logging_level. Any other level is logged as an error.
    const logging_level l = level >= 1 && level <= 4 ? logging_level(level) : LOGGING_LEVEL_ERROR;
    t->logging.log(l, t->logging.user, t->logging.tag, text, tags, nullptr);
}

// A counter rather than a flag, so the interrupts begun by reconnect and by destroy can overlap
// and both stay visible to waiting requests.
void interrupt_begin(tracker_t *t) { __atomic_add_fetch(&t->interrupts, 1, __ATOMIC_SEQ_CST); }
void interrupt_end(tracker_t *t) { __atomic_sub_fetch(&t->interrupts, 1, __ATOMIC_SEQ_CST); }

// Closes the timesync connection, then the transport client, then the parser, and keeps the first
// failure. Pointers are cleared even when their destroy fails, so a second call finds nothing left
// to close.
tracker_error_t tracker_disconnect(tracker_t *t) {
    tracker_error_t first = close_timesync_connection(t);
    if (t->client) {
        if (transport_client_destroy(t->client) != TRANSPORT_ERROR_NO_ERROR && first == TRACKER_ERROR_NO_ERROR)
            first = TRACKER_REPORT(t, TRACKER_ERROR_CONNECTION_FAILED, "tracker_disconnect");
        t->client = nullptr;
    }
    if (t->parser) {
        if (zvp_parser_destroy(t->parser) != ZVP_PARSER_ERROR_NO_ERROR && first == TRACKER_ERROR_NO_ERROR)
            first = TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, "tracker_disconnect");
        t->parser = nullptr;
    }
    if (first != TRACKER_ERROR_NO_ERROR) TRACKER_REPORT(t, first, "tracker_disconnect");
    return first;
}

bool create_parser(tracker_t *t) {
    // The parser lives in the tracker's own `parser_area` and gets the tracker as the user of its
    // log and allocation callbacks.
    if (zvp_parser_create(&t->parser, t->parser_area, sizeof t->parser_area, parser_log, t, parser_alloc,
                          parser_free, t) == ZVP_PARSER_ERROR_NO_ERROR)
        return true;
    // Left null on failure so tracker_disconnect skips it.
    t->parser = nullptr;
    return false;
}

// Caller holds the API mutex.
tracker_error_t tracker_connect(tracker_t *t, tracker_after_connect_fn after_connect, void *user) {
    // The order is parser, transport client, protocol upgrade, then `after_connect`. Any failure
    // tears down everything built so far, so the tracker is either fully connected or fully
    // disconnected.
    const char *fn = "tracker_connect";
    if (!create_parser(t)) {
        tracker_disconnect(t);
        return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    }
    transport_client_t *client = nullptr;
    const transport_error_t te =
        transport_client_create(&client, t->config.url, TRANSPORT_MODE_TRACKER, k_connect_timeout_us, nullptr,
                                nullptr, nullptr, nullptr, &t->client_storage, sizeof t->client_storage, t->logging);
    if (te != TRANSPORT_ERROR_NO_ERROR) {
        // A client left by a failed create is not yet in `t->client`, so tracker_disconnect would
        // not see it and it is destroyed here.
        if (client) transport_client_destroy(client);
        tracker_disconnect(t);
        return TRACKER_REPORT(t, TRACKER_ERROR_CONNECTION_FAILED, fn);
    }
    t->client = client;

    tracker_error_t e = request(t, fn, [](uint32_t tid, void *buffer, uint32_t capacity) {
        return zvp_upgrade_channel_protocol(tid, k_offered_versions, 9, buffer, capacity, nullptr);
    });
    // The upgrade answer must hold a single u32 field, which is the version the tracker accepted.
    if (e == TRACKER_ERROR_NO_ERROR) e = check_response(t, t->response.message, {ZVP_FIELD_U32}, fn);
    if (e != TRACKER_ERROR_NO_ERROR) {
        tracker_disconnect(t);
        return TRACKER_REPORT(t, e, fn);
    }
    t->protocol_version = t->response.message.fields[0].value.u32;

    if (!after_connect) return TRACKER_ERROR_NO_ERROR;
    // Marks this thread as inside the callback for the duration of `after_connect`. The key is
    // cleared whether or not the callback succeeds. Failing to clear it after a success still
    // fails the connect.
    if (pthread_setspecific(t->in_callback_key, t) != 0) {
        tracker_disconnect(t);
        return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    }
    const tracker_error_t r = after_connect(t, user);
    const bool cleared = pthread_setspecific(t->in_callback_key, nullptr) == 0;
    if (r != TRACKER_ERROR_NO_ERROR) {
        tracker_disconnect(t);
        return TRACKER_REPORT(t, r, fn);
    }
    if (!cleared) {
        tracker_disconnect(t);
        return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    }
    return TRACKER_ERROR_NO_ERROR;
}

// Everything of the object but its connection. 0, or the source line of the failure (negative
// for a refused allocator record).
int set_up(tracker_t *t, const tracker_config_t &config, const tracker_custom_alloc_t *alloc, logging_setup logging) {
    // Zeroing first makes every pointer and flag null or zero, so tracker_destroy can unwind a
    // setup that stopped at any point.
    std::memset(static_cast<void *>(t), 0, sizeof *t);
    t->watchers_mutex = PTHREAD_MUTEX_INITIALIZER;
    t->request_timeout_us = TRACKER_DEFAULT_TIMEOUT_US;
    t->logging = logging;
    t->logging.tag = "tracker";
    t->sif = sif_context_create(1, 1, 0, t->sif_storage, sizeof t->sif_storage);
    // Returning `__LINE__` lets tracker_create report where setup stopped. A negative value marks
    // an allocator record that lacks a function.
    if (!t->sif) return __LINE__;
    if (pthread_key_create(&t->in_callback_key, nullptr) != 0) return __LINE__;
    t->key_created = 1;
    t->api_mutex = sif_mutex_create(t->sif);
    if (!t->api_mutex ||
        transport_signal_create(&t->data_signal, &t->data_signal_storage, sizeof t->data_signal_storage,
                                t->logging) != TRANSPORT_ERROR_NO_ERROR ||
        transport_signal_create(&t->call_signal, &t->call_signal_storage, sizeof t->call_signal_storage,
                                t->logging) != TRANSPORT_ERROR_NO_ERROR)
        return __LINE__;
    // The send buffer starts as the inline one; tracker_destroy frees it only once it points
    // elsewhere.
    t->send_buffer = t->inline_send;
    t->send_capacity = TRACKER_INLINE_SEND_SIZE;
    t->config = config;
    // Forces termination of a URL that filled the whole field.
    t->config.url[sizeof t->config.url - 1] = '\0';
    if (alloc) {
        if (!alloc->alloc || !alloc->free) return -__LINE__;
        t->alloc = *alloc;
        t->has_custom_alloc = 1;
    }
    return 0;
}

// Destroys the half-built tracker first, then logs through the caller's setup with the line where
// creation failed.
tracker_error_t create_failure(tracker_t *t, const logging_setup &caller, tracker_error_t e, int line) {
    tracker_destroy(t);
    return report(caller, e, line, "tracker_create");
}

}  // namespace

namespace tracker_internal {

// Builds the object and its parser without an allocator record and without opening a connection.
tracker_error_t open_offline(tracker_t *t, const tracker_config_t &config, logging_setup logging) {
    if (set_up(t, config, nullptr, logging) != 0 || !create_parser(t)) {
        tracker_destroy(t);
        return TRACKER_ERROR_INTERNAL;
    }
    return TRACKER_ERROR_NO_ERROR;
}

}  // namespace tracker_internal

extern "C" {

const char *string_from_tracker_error(tracker_error_t error) {
    const auto v = uint32_t(error);
    if (v < sizeof k_names / sizeof k_names[0]) return k_names[v];
    // One text per thread, so that two threads naming undefined codes do not overwrite each other.
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "Undefined tracker error (0x%x).", v);
    text[sizeof text - 1] = '\0';
    return text;
}

tracker_error_t tracker_create(tracker_t **out, const tracker_config_t *config, const tracker_custom_alloc_t *alloc,
                               logging_setup logging, void *memory, unsigned size,
                               tracker_after_connect_fn after_connect, void *user) {
    // A misaligned block is reported as BUFFER_TOO_SMALL, the same as a short one.
    if (!out || !config || !memory) return report(logging, TRACKER_ERROR_INVALID_PARAMETER, __LINE__, "tracker_create");
    if (size < sizeof(tracker_t) || reinterpret_cast<uintptr_t>(memory) % alignof(tracker_t) != 0)
        return report(logging, TRACKER_ERROR_BUFFER_TOO_SMALL, __LINE__, "tracker_create");
    *out = nullptr;
    auto *t = new (memory) tracker_t;
    if (const int line = set_up(t, *config, alloc, logging)) {
        // A negative line (a refused allocator record) means INVALID_PARAMETER, any other means
        // INTERNAL. The line is reported as a positive number.
        const tracker_error_t e = line < 0 ? TRACKER_ERROR_INVALID_PARAMETER : TRACKER_ERROR_INTERNAL;
        return create_failure(t, logging, e, line < 0 ? -line : line);
    }

    // tracker_connect requires the API mutex. No other thread can yet see `t`, but the connect
    // sequence and `after_connect` expect the mutex to be held.
    sif_mutex_lock(t->api_mutex);
    const tracker_error_t e = tracker_connect(t, after_connect, user);
    sif_mutex_unlock(t->api_mutex);
    if (e != TRACKER_ERROR_NO_ERROR) return create_failure(t, logging, e, __LINE__);
    *out = t;
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_reconnect(tracker_t *t, tracker_after_connect_fn after_connect, void *user) {
    if (!t) return TRACKER_ERROR_INVALID_PARAMETER;
    // A request waiting on the old connection lets go of the API mutex, and so does an owner
    // waiting on the tracker's objects once the call signal is up.
    interrupt_begin(t);
    lock_for_call(t);
    pause_point(pause_point_t::reconnect_holds_tracker);
    // Holding the mutex, no request waits any more; the connection's own requests must wait.
    interrupt_end(t);
    tracker_disconnect(t);
    // On failure tracker_connect has already disconnected, so the tracker stays open but without a
    // connection until the next reconnect.
    const tracker_error_t e = tracker_connect(t, after_connect, user);
    unlock_after_call(t);
    if (e != TRACKER_ERROR_NO_ERROR) TRACKER_REPORT(t, e, "tracker_reconnect");
    return e;
}

tracker_error_t tracker_destroy(tracker_t *t) {
    // Only a null tracker fails. Any later teardown failure is logged by tracker_disconnect, and
    // destroy still returns NO_ERROR.
    if (!t) return TRACKER_ERROR_INTERNAL;
    interrupt_begin(t); // never ended: nothing may wait on the tracker any more
    if (t->api_mutex) {
        // lock_for_call relies on the call signal. A create that stopped before the signal existed
        // only has the bare mutex to lock.
        if (t->call_signal)
            lock_for_call(t);
        else
            sif_mutex_lock(t->api_mutex); // a create that failed half-way
        tracker_disconnect(t);
        sif_mutex_unlock(t->api_mutex);
    } else {
        tracker_disconnect(t);
    }
    // Only a spare that is currently free is released here.
    if (t->parser_spare_free) mem_free(t, t->parser_spare);
    t->parser_spare = t->parser_spare_free = nullptr;
    mem_free(t, t->response_overflow);
    t->response_overflow = nullptr;
    t->response_overflow_capacity = 0;
    if (t->api_mutex) sif_mutex_destroy(t->api_mutex);
    t->api_mutex = nullptr;
    if (t->sif) sif_context_destroy(t->sif);
    t->sif = nullptr;
    if (t->send_buffer && t->send_buffer != t->inline_send) mem_free(t, t->send_buffer);
    t->send_buffer = nullptr;
    if (t->key_created) pthread_key_delete(t->in_callback_key);
    t->key_created = 0;
    // A call that ended before this destroy took the mutex may still be raising the data signal.
    while (__atomic_load_n(&t->calls_leaving, __ATOMIC_SEQ_CST) != 0) sched_yield();
    if (t->data_signal) transport_signal_destroy(t->data_signal);
    if (t->call_signal) transport_signal_destroy(t->call_signal);
    t->data_signal = t->call_signal = nullptr;
    return TRACKER_ERROR_NO_ERROR;
}

}  // extern "C"
