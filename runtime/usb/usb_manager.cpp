// USB manager: start and stop, the request functions, logging and the callbacks that only post.
#include "runtime/usb/usbman_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace usbman {

// The single shared state of the manager; start and stop change it under lifecycle_lock and the
// exclusive post_lock.
state g;

namespace {
void vlog_to(usbman_log_fn log, void *user, int level, int line, const char *function, const char *format,
             va_list ap) {
    if (!log) return;
    char text[512];
    // Text beyond 511 bytes is cut, and the finished line is cut to 1023.
    std::vsnprintf(text, sizeof text, format, ap);
    static constexpr const char *k_tags[] = {"[ERROR]", "[WARN]", "[INFO]", "[DEBUG]"};
    const char *tag = level >= 0 && level <= 3 ? k_tags[level] : "[LOG]";
    char out[1024];
    std::snprintf(out, sizeof out, "%s(%i): %s \"%s\" in function \"%s\"", "usb_manager", line, tag, text, function);
    log(level, out, user);
}

// Logs through a hook passed as an argument, for the cases where g.log must not be used.
void log_to(usbman_log_fn log, void *user, int level, int line, const char *function, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog_to(log, user, level, line, function, format, ap);
    va_end(ap);
}
}  // namespace

void log_line(int level, int line, const char *function, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog_to(g.log, g.log_user, level, line, function, format, ap);
    va_end(ap);
}

// Called from the udev monitor thread. One queued rescan covers any number of events.
void hotplug() {
    // exchange returns the previous value, so only the call that sets the flag posts; while it
    // stays set, further events add nothing.
    if (g.rescan_pending.exchange(true)) return;
    auto *m = static_cast<uint32_t *>(tmq_alloc_msg(g.tmq, sizeof(uint32_t)));
    // Clearing the flag after a failed allocation or post lets a later event try again.
    if (!m) {
        g.rescan_pending = false;
        return;
    }
    *m = MSG_RESCAN;
    if (tmq_msg_post(nullptr, g.queue, m) != 0) {
        tmq_free_msg(m);
        g.rescan_pending = false;
    }
}

void sink(const usbman_completion_t *r) {
    // Only text and progress completions are forwarded; others, and any that find no free message,
    // are dropped.
    if (!r || (r->kind != USBMAN_COMPLETION_TEXT && r->kind != USBMAN_COMPLETION_PROGRESS)) return;
    auto *m = static_cast<msg_text *>(tmq_alloc_msg(g.tmq, sizeof(msg_text)));
    if (!m) return;
    std::memset(m, 0, sizeof *m);
    m->type = r->kind == USBMAN_COMPLETION_TEXT ? MSG_TEXT : MSG_PROGRESS;
    m->kind = r->kind;
    m->status = r->status;
    m->device_id = r->device_id;
    m->connection_id = r->connection_id;
    // The text is cut to 255 bytes; the message was zeroed, so the bytes after it are 0.
    uint32_t n = r->length < 255 ? r->length : 255;
    if (r->data && n) std::memcpy(m->text, r->data, n);
    m->length = n;
    if (tmq_msg_post(nullptr, g.queue, m) != 0) tmq_free_msg(m);
}

namespace {

// Releases whatever start created, in reverse order, and copes with a partial start through the
// null checks; usbman_stop nulls an already posted quit message so it is not freed here.
void undo_start() {
    if (g.quit_msg) tmq_free_msg(g.quit_msg);
    if (g.power_event) sif_event_destroy(g.power_event);
    if (g.queue) tmq_queue_destroy(g.queue);
    if (g.tmq) tmq_context_destroy(g.tmq);
    if (g.sif) sif_context_destroy(g.sif);
    g.quit_msg = nullptr;
    g.power_event = nullptr;
    g.queue = nullptr;
    g.tmq = nullptr;
    g.sif = nullptr;
    g.thread = nullptr;
    pul_stop();
}

int post_request(const msg_request &req) {
    // Posting takes the shared side of post_lock, so callers can post at the same time, while
    // start and stop hold it exclusively; a post never meets a half-built or half-torn-down queue.
    std::shared_lock<std::shared_mutex> guard(g.post_lock);
    if (!g.started) return USBMAN_REQUEST_NOT_RUNNING;
    auto *m = static_cast<msg_request *>(tmq_alloc_msg(g.tmq, sizeof(msg_request)));
    if (!m) return USBMAN_REQUEST_POST_FAILED;
    *m = req;
    if (tmq_msg_post(nullptr, g.queue, m) != 0) {
        tmq_free_msg(m);
        return USBMAN_REQUEST_POST_FAILED;
    }
    return USBMAN_REQUEST_POSTED;
}

}  // namespace
}  // namespace usbman

using namespace usbman;

extern "C" bool usbman_start(usbman_event_fn on_event, usbman_query_fn query, void *query_user, usbman_log_fn log,
                             void *log_user, void *event_user, const usbman_type_table_t *table) {
    // lifecycle_lock keeps whole start and stop calls from running at the same time.
    std::lock_guard<std::mutex> lifecycle(g.lifecycle_lock);
    std::unique_lock<std::shared_mutex> guard(g.post_lock);
    if (g.started) {
        // The running manager keeps its own hook; this line goes to the caller's.
        log_to(log, log_user, 0, __LINE__, __func__, "Trying to start already started USB manager");
        return false;
    }
    // The caller's hook is stored before the checks, so the failures below are logged through it.
    g.log = log;
    g.log_user = log_user;
    // The count limit also bounds the memcpy into g.types below.
    if (!on_event || !table || !table->entries || table->count > USBMAN_MAX_TYPES) {
        USBMAN_LOG(0, "Invalid parameter");
        return false;
    }
    if (pul_start() != PUL_OK) {
        USBMAN_LOG(0, "pul_start() failed");
        return false;
    }
    g.on_event = on_event;
    g.event_user = event_user;
    g.query = query;
    g.query_user = query_user;
    std::memcpy(g.types, table->entries, sizeof(usbman_device_type_t) * table->count);
    g.type_count = table->count;
    g.vendors = {};
    // Vendors are gathered without duplicates: types with vendors A, B, A give a filter of A and
    // B.
    for (uint32_t i = 0; i < g.type_count; ++i) {
        bool known = false;
        for (uint32_t k = 0; k < g.vendors.count; ++k) known = known || g.vendors.vendor_ids[k] == g.types[i].vendor_id;
        if (!known) g.vendors.vendor_ids[g.vendors.count++] = g.types[i].vendor_id;
    }
    g.next_device_id = USBMAN_FIRST_DEVICE_ID;
    g.slot_count = 0;
    g.workers = 0;
    for (auto &w : g.watches) w = {};
    g.asleep = false;
    g.rescan_pending = false;
    g.stop_asked = false;

    g.sif = sif_context_create(0, 1, 1, nullptr, 0);
    if (!g.sif) {
        USBMAN_LOG(0, "Could not create SIF context");
        undo_start();
        return false;
    }
    // Beside the requests, each worker holds three small messages from its start to its end, and
    // has a queue of its own.
    tmq_pool_entry pools[] = {{16 + 3 * k_max_workers, 128, 0, nullptr}, {64, 512, 0, nullptr}, {4, 1024, 0, nullptr}};
    tmq_pool_config config{pools, 3};
    g.tmq = tmq_context_create(&config, nullptr, nullptr, 0, 1 + k_max_workers);
    if (!g.tmq) {
        USBMAN_LOG(0, "Could not create TMQ context");
        undo_start();
        return false;
    }
    g.queue = tmq_queue_create(g.tmq, nullptr, "usbman_queue", 0);
    if (!g.queue) {
        USBMAN_LOG(0, "Could not create TMQ queue");
        undo_start();
        return false;
    }
    // The quit message is allocated now so that stop needs no allocation to end the thread; its
    // failure is reported together with the event's.
    g.quit_msg = tmq_alloc_msg(g.tmq, sizeof(uint32_t));
    g.power_event = g.quit_msg ? sif_event_create(g.sif, 1) : nullptr;
    if (!g.power_event) {
        USBMAN_LOG(0, "Could not create power save event");
        undo_start();
        return false;
    }
    g.thread = sif_thread_create(g.sif, manager_thread_func, nullptr, "usbman_thread", nullptr);
    if (!g.thread) {
        USBMAN_LOG(0, "Could not create manager thread");
        undo_start();
        return false;
    }
    // started is set last, still under the exclusive lock, so no request is posted before
    // everything above exists.
    g.started = true;
    return true;
}

extern "C" void usbman_stop_soon(void) {
    // Only raises the flag that usbman_stop_asked reads; nothing is joined or freed.
    g.stop_asked.store(true, std::memory_order_relaxed);
}

extern "C" bool usbman_stop_asked(void) {
    return g.stop_asked.load(std::memory_order_relaxed);
}

extern "C" int usbman_stop(void) {
    // The flag goes up before the lifecycle lock is taken, so it is visible even while another
    // start or stop holds that lock.
    usbman_stop_soon();
    std::lock_guard<std::mutex> lifecycle(g.lifecycle_lock);
    {
        std::unique_lock<std::shared_mutex> guard(g.post_lock);
        if (!g.started) return 0;
        // From here on every post_request answers USBMAN_REQUEST_NOT_RUNNING, and a second stop
        // returns 0.
        g.started = false;
    }
    *static_cast<uint32_t *>(g.quit_msg) = MSG_QUIT;
    tmq_msg_post(nullptr, g.queue, g.quit_msg);
    // The queue now owns the quit message; clearing the pointer keeps undo_start from freeing it.
    g.quit_msg = nullptr;
    sif_thread_join(g.thread);
    // The exclusive lock is taken again for teardown, so no poster still holding the shared side
    // uses the queue while it is destroyed.
    std::unique_lock<std::shared_mutex> guard(g.post_lock);
    undo_start();
    return 1;
}

extern "C" int usbman_connect(uint32_t device_id, void *owner, usbman_completion_fn data_fn, void *user,
                              usbman_completion_fn completion) {
    if (!data_fn || !completion) return USBMAN_REQUEST_BAD_ARGUMENT;
    return post_request({MSG_CONNECT, device_id, 0, 0, owner, data_fn, user, completion, nullptr});
}

extern "C" int usbman_disconnect(uint32_t device_id, uint32_t connection_id, void *user,
                                 usbman_completion_fn completion) {
    if (!completion) return USBMAN_REQUEST_BAD_ARGUMENT;
    return post_request({MSG_DISCONNECT, device_id, connection_id, 0, nullptr, nullptr, user, completion, nullptr});
}

extern "C" int usbman_write(uint32_t device_id, uint32_t connection_id, const uint8_t *bytes, uint32_t length,
                            void *user, usbman_completion_fn completion) {
    if (!completion || !bytes || length == 0) return USBMAN_REQUEST_BAD_ARGUMENT;
    // Only the pointer to the bytes goes into the request; the bytes are not copied here.
    return post_request({MSG_WRITE, device_id, connection_id, length, nullptr, nullptr, user, completion, bytes});
}

extern "C" int usbman_timestamp(uint32_t device_id, void *user, usbman_completion_fn completion) {
    if (!completion) return USBMAN_REQUEST_BAD_ARGUMENT;
    return post_request({MSG_TIMESTAMP, device_id, 0, 0, nullptr, nullptr, user, completion, nullptr});
}
