// tracker_usb_zvp_t: construction, start-up, shut-down, memory hooks, the response buffer cache
// and the object's reporters.
#include "runtime/tracker/tracker_usb_zvp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Returns the part after the last '/', so "runtime/tracker/x.cpp" gives "x.cpp"; a path with no
// slash comes back whole; report_error uses it to shorten __FILE__.
const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

// Each step returns early on failure and leaves constructed_ false, which initialize turns into an
// internal error; the destructor checks every pointer, so a partly built object still tears down.
tracker_usb_zvp_t::tracker_usb_zvp_t(const tracker_timeouts_t &timeouts) : timeouts_(timeouts) {
    sif_ = sif_context_create(4, 4, 1, nullptr, 0);
    if (!sif_) return;
    connection_mutex_ = sif_mutex_create(sif_);
    api_mutex_ = sif_mutex_create(sif_);
    timestamp_mutex_ = sif_mutex_create(sif_);
    cache_mutex_ = sif_mutex_create(sif_);
    if (!connection_mutex_ || !api_mutex_ || !timestamp_mutex_ || !cache_mutex_) return;
    usb_.event = sif_event_create(sif_, 1);
    time_.event = sif_event_create(sif_, 1);
    bytes_event_ = sif_event_create(sif_, 1);
    room_event_ = sif_event_create(sif_, 1);
    // Short-circuit: the ring is initialised only after both waiter events exist, and it receives
    // the two ring events whether or not they were created.
    if (!usb_.event || !time_.event || !input_.init(bytes_event_, room_event_)) return;
    // Received bytes go through the input ring; this pool serves the quit and connection-lost
    // messages only.
    static const tmq_pool_entry pools[] = {{8, 64, 0, nullptr}};
    const tmq_pool_config config{pools, 1};
    tmq_ = tmq_context_create(&config, nullptr, nullptr, 0, 1);
    if (!tmq_) return;
    // Answers: up to three fields fit the middle pool, up to thirty the largest; the small pool
    // also holds the kept notices.
    static const tmq_pool_entry api_pools[] = {{5, 256, 0, nullptr}, {4, 2048, 0, nullptr}, {2, 16396, 0, nullptr}};
    const tmq_pool_config api_config{api_pools, 3};
    api_tmq_ = tmq_context_create(&api_config, nullptr, nullptr, 0, 1);
    if (!api_tmq_) return;
    tracker_queue_ = tmq_queue_create(tmq_, nullptr, "tracker_queue", 0);
    if (!tracker_queue_) return;
    api_queue_ = tmq_queue_create(api_tmq_, nullptr, "api_queue", 0);
    if (!api_queue_) return;
    // These are allocated up front so that quit, connect result, loss and cancel never depend on a
    // pool having a free block later; quit and the reserve come from the "tracker_queue" pool, the
    // other three from the "api_queue" pools.
    quit_msg_ = tmq_alloc_msg(tmq_, sizeof(tracker_msg_type));
    connect_msg_ = tmq_alloc_msg(api_tmq_, sizeof(tracker_connect_msg));
    api_lost_msg_ = tmq_alloc_msg(api_tmq_, sizeof(tracker_lost_msg));
    reserve_lost_ = tmq_alloc_msg(tmq_, sizeof(tracker_lost_msg));
    cancel_msg_ = tmq_alloc_msg(api_tmq_, sizeof(tracker_msg_type));
    if (!quit_msg_ || !connect_msg_ || !api_lost_msg_ || !reserve_lost_.load() || !cancel_msg_.load()) return;
    // The send buffer starts as the inline array; ensure_send_buffer_size swaps in a heap block
    // only for a larger request.
    send_buffer_ = inline_send_buffer_;
    send_capacity_ = k_inline_send;
    constructed_ = true;
}

tracker_usb_zvp_t::~tracker_usb_zvp_t() {
    for (cache_slot &c : cache_)
        if (c.block && c.free) mem_free(c.block);
    if (send_buffer_ && send_buffer_ != inline_send_buffer_) mem_free(send_buffer_);
    // The two atomics are taken by exchange; a slot already handed to a queue is null and skipped.
    for (void *m : {quit_msg_, connect_msg_, api_lost_msg_, reserve_lost_.exchange(nullptr), cancel_msg_.exchange(nullptr)})
        if (m) tmq_free_msg(m);
    // Queues go before the contexts they were created in, and the sif context last, after the
    // mutexes and events made from it.
    if (api_queue_) tmq_queue_destroy(api_queue_);
    if (tracker_queue_) tmq_queue_destroy(tracker_queue_);
    if (api_tmq_) tmq_context_destroy(api_tmq_);
    if (tmq_) tmq_context_destroy(tmq_);
    for (sif_mutex *m : {connection_mutex_, api_mutex_, timestamp_mutex_, cache_mutex_})
        if (m) sif_mutex_destroy(m);
    for (sif_event *e : {usb_.event, time_.event, bytes_event_, room_event_})
        if (e) sif_event_destroy(e);
    if (sif_) sif_context_destroy(sif_);
}

tracker_error_t tracker_usb_zvp_t::initialize(const tracker_config_t *config, const tracker_custom_alloc_t *alloc,
                                              const tracker_log_handler_t *log, tracker_after_connect_fn after_connect,
                                              void *after_connect_user) {
    // The log handler is taken first so that the checks below can be reported to it.
    if (log && log->log) {
        log_user_ = log->user;
        log_fn_ = log->log;
        log_present_ = true;
    }
    if (!constructed_ || !config) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "initialize");
    config_ = *config;
    // Forcing the last byte to zero keeps strncmp and strtoul inside the array.
    config_.url[sizeof config_.url - 1] = '\0';
    const std::string_view prefix = TRACKER_USB_URL_PREFIX;
    if (std::strncmp(config_.url, prefix.data(), prefix.size()) != 0) return TRACKER_ERROR_INVALID_PARAMETER;
    const char *digits = config_.url + prefix.size();
    char *end = nullptr;
    // With the prefix followed by "12" the id is 12; the prefix followed by a letter or nothing
    // leaves end == digits and is rejected; the unsigned long is narrowed to 32 bits.
    unsigned long id = std::strtoul(digits, &end, 10);
    if (end == digits) return TRACKER_ERROR_INVALID_PARAMETER;
    device_id_ = static_cast<uint32_t>(id);
    // The allocator must be in place before the parser is created, since the parser's hooks reach
    // mem_alloc through zvp_alloc.
    if (alloc) {
        if (!alloc->alloc || !alloc->free) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "initialize");
        alloc_user_ = alloc->user;
        alloc_fn_ = alloc->alloc;
        free_fn_ = alloc->free;
        alloc_present_ = true;
    }
    // A log struct without a function was skipped above; it is rejected here.
    if (log && !log->log) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "initialize");
    if (zvp_parser_create(&parser_, parser_area_, k_parser_area, zvp_parser_log_hook, this, tracker_zvp_alloc,
                          tracker_zvp_free, this) != ZVP_PARSER_ERROR_NO_ERROR) {
        parser_ = nullptr;
        return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "initialize");
    }
    // The thread hunts for the handshake's answer from its first byte on.
    transaction_ = 0;
    // With transaction_ reset to 0, the answer is hunted under id 1; these fields must be set
    // before the thread starts, after which only the thread touches them.
    handshake_tid_ = transaction_ + 1;
    hunting_ = true;
    hunt_carried_ = 0;
    hunt_dropped_ = 0;
    thread_ = sif_thread_create(sif_, tracker_thread_func, nullptr, "tracker_thread", this);
    if (!thread_) {
        terminate();
        return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "initialize");
    }
    // The first message on "api_queue" decides the result: a connect result carries the thread's
    // error, while a response, loss, cancel or null retrieve leaves INTERNAL.
    void *first = tmq_msg_retrieve(api_queue_, nullptr, nullptr);
    // The connection's own failure is the cause the caller hears (a channel the tracker refused
    // to open fails the connection, nothing internal).
    tracker_error_t connected = TRACKER_ERROR_INTERNAL;
    if (first) {
        tracker_connect_msg head{};
        // The head is copied out of the message bytes and only its type is trusted for messages of
        // other kinds.
        std::memcpy(&head, first, sizeof head);
        if (head.type == TRACKER_MSG_CONNECT_RESULT) connected = tracker_error_t(head.result);
        if (head.type == TRACKER_MSG_RESPONSE)
            free_response_message(static_cast<tracker_response_t *>(first));
        else
            tmq_free_msg(first);
    }
    if (connected != TRACKER_ERROR_NO_ERROR) {
        terminate();
        return connected; // the thread reported it
    }
    // creating_ is true only around the upgrade, the window in which a USB manager stop ends the
    // handshake wait.
    creating_ = true;
    tracker_error_t e = protocol_upgrade();
    creating_ = false;
    if (e == TRACKER_ERROR_NO_ERROR && after_connect) e = after_connect(this, after_connect_user);
    // A failed upgrade or after-connect step also stops the thread, so the caller gets a tracker
    // that is either running or fully stopped.
    if (e != TRACKER_ERROR_NO_ERROR) terminate();
    return e;
}

tracker_error_t tracker_usb_zvp_t::terminate() {
    if (thread_) {
        void *quit = quit_msg_;
        // The kept quit message is consumed once; clearing it keeps the destructor from freeing a
        // message the queue or thread now holds.
        quit_msg_ = nullptr;
        *static_cast<uint32_t *>(quit) = TRACKER_MSG_QUIT;
        if (!post_control(quit)) tmq_free_msg(quit);
        sif_thread_join(thread_);
        thread_ = nullptr;
    }
    // No USB manager request may still point at this object once the owner gets it back.
    if (constructed_) drain_usb_requests();
    // Queues are drained only after the thread has joined and USB requests have completed, so
    // nothing can refill them afterwards.
    if (constructed_) drain_queues();
    if (parser_) {
        // A parser destroy failure is only logged; terminate still returns NO_ERROR.
        if (zvp_parser_destroy(parser_) != ZVP_PARSER_ERROR_NO_ERROR) TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "terminate");
        parser_ = nullptr;
    }
    return TRACKER_ERROR_NO_ERROR;
}

// The owner's stop must not wait out a request the tracker may never answer: the one waiting
// ends now, and later ones end before they write. The request's answer, should it still come,
// stays queued until terminate drains it.
tracker_error_t tracker_usb_zvp_t::cancel() {
    // The flag is set before the message is posted so a request starting afterwards sees it; the
    // exchange lets only the first cancel post, and repeated calls just set the flag again.
    cancelled_ = true;
    if (void *m = cancel_msg_.exchange(nullptr)) {
        const uint32_t type = TRACKER_MSG_CANCEL;
        std::memcpy(m, &type, sizeof type);
        if (tmq_msg_post(nullptr, api_queue_, m) != 0) tmq_free_msg(m);
    }
    return TRACKER_ERROR_NO_ERROR;
}

// Messages still queued when the thread has stopped: responses own copied fields.
void tracker_usb_zvp_t::drain_queues() {
    input_.clear();
    for (tmq_queue *q : {api_queue_, tracker_queue_}) {
        // A zero time-out returns null once the queue is empty; the first word of each message
        // decides whether its copied fields need freeing too.
        while (void *m = tmq_msg_retrieve_tmo(q, nullptr, nullptr, 0)) {
            uint32_t type;
            std::memcpy(&type, m, sizeof type);
            if (type == TRACKER_MSG_RESPONSE)
                free_response_message(static_cast<tracker_response_t *>(m));
            else
                tmq_free_msg(m);
        }
    }
}

tracker_error_t tracker_usb_zvp_t::get_device_protocol_version(unsigned int *version) {
    if (!version) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "get_device_protocol_version");
    *version = device_protocol_version_;
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_usb_zvp_t::timesync(tracker_timesync_t *out) {
    // A null pointer is reported as an invalid parameter; otherwise the call always reports not
    // supported.
    if (!out) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "timesync");
    return TRACKER_REPORT(this, TRACKER_ERROR_NOT_SUPPORTED, "timesync");
}

// ---- Memory ----

void *tracker_usb_zvp_t::mem_alloc(size_t size) { return alloc_present_ ? alloc_fn_(alloc_user_, size) : std::malloc(size); }

void tracker_usb_zvp_t::mem_free(void *block) {
    // Null is ignored; blocks go back to the same source mem_alloc took them from.
    if (!block) return;
    if (alloc_present_)
        free_fn_(alloc_user_, block);
    else
        std::free(block);
}

void *tracker_usb_zvp_t::zvp_alloc(size_t size) {
    // Best fit under the cache mutex: with free slots of 4096 and 8192, a request for 3000 reuses
    // the 4096 block and marks it taken.
    sif_mutex_guard hold(cache_mutex_);
    cache_slot *fit = nullptr;
    for (cache_slot &c : cache_)
        if (c.block && c.free && c.size >= size && (!fit || c.size < fit->size)) fit = &c;
    if (fit) {
        fit->free = false;
        return fit->block;
    }
    // Free kept blocks too small for this size make room for a larger one.
    for (cache_slot &c : cache_) {
        if (c.block && c.free) {
            mem_free(c.block);
            c = cache_slot{};
        }
    }
    void *block = mem_alloc(size);
    if (!block) return nullptr;
    for (cache_slot &c : cache_) {
        if (!c.block) {
            c = cache_slot{block, size, false};
            break;
        }
    }
    return block;
}

// A cached block is only marked free and kept; any other block is freed after the lock is
// released.
void tracker_usb_zvp_t::zvp_free(void *block) {
    if (!block) return;
    {
        sif_mutex_guard hold(cache_mutex_);
        for (cache_slot &c : cache_) {
            if (c.block == block) {
                c.free = true;
                return;
            }
        }
    }
    mem_free(block);
}

// owner is the object given as user data to zvp_parser_create.
extern "C" void *tracker_zvp_alloc(void *owner, size_t size) { return static_cast<tracker_usb_zvp_t *>(owner)->zvp_alloc(size); }
extern "C" void tracker_zvp_free(void *owner, void *block) { static_cast<tracker_usb_zvp_t *>(owner)->zvp_free(block); }

tracker_error_t tracker_usb_zvp_t::ensure_send_buffer_size(uint32_t size) {
    // The buffer only grows: at 1024, a request for 4000 allocates 4000, and a later request for
    // 2000 changes nothing; old contents are not copied.
    if (send_capacity_ >= size) return TRACKER_ERROR_NO_ERROR;
    if (!send_buffer_idle("ensure_send_buffer_size")) return TRACKER_ERROR_INTERNAL;
    auto *block = static_cast<uint8_t *>(mem_alloc(size));
    if (!block) return TRACKER_REPORT(this, TRACKER_ERROR_ALLOCATION_FAILED, "ensure_send_buffer_size");
    // The inline array is never passed to mem_free.
    if (send_buffer_ != inline_send_buffer_) mem_free(send_buffer_);
    send_buffer_ = block;
    send_capacity_ = size;
    return TRACKER_ERROR_NO_ERROR;
}

void tracker_usb_zvp_t::free_response_message(tracker_response_t *response) {
    if (!response) return;
    zvp_field_t *fields = response->fields();
    // Each copied field is freed with the response's own free hook before the message block goes
    // back to its pool.
    for (uint32_t i = 0; i < response->head.field_count; ++i) free_response_field(&fields[i], response->free, this);
    tmq_free_msg(response);
}

// ---- Reporting ----

tracker_error_t tracker_usb_zvp_t::report_error(tracker_error_t error, const char *function, const char *file, int line,
                                                int level) {
    // Without a log handler the error is returned unlogged; the line is cut at 255 characters and
    // prints the code as eight hex digits.
    if (!log_present_) return error;
    char name[64];
    char text[256];
    std::snprintf(text, sizeof text, "%s(%i): error \"%s\" (%08x) in function \"%s\"", base_name(file), line,
                  tracker_error_name(error, name), static_cast<unsigned>(error), function);
    log_fn_(log_user_, level, text);
    return error;
}

void tracker_usb_zvp_t::zvp_parser_log_hook(void *user, int level, const char *text) {
    auto *self = static_cast<tracker_usb_zvp_t *>(user);
    // Parser levels 1 to 4 pass through; any other, such as 7 or 0, is sent as 0.
    if (self->log_present_) self->log_fn_(self->log_user_, level >= 1 && level <= 4 ? level : 0, text);
}

void copy_text_bounded(char *destination, const char *source, size_t size) {
    if (!destination || size == 0) return;
    // For size 4 and "hello" it writes "hel" plus the terminator; a null source gives an empty
    // string and size 0 writes nothing.
    size_t n = source ? strnlen(source, size - 1) : 0;
    if (n) std::memcpy(destination, source, n);
    destination[n] = '\0';
}

// ---- Time-outs ----

extern "C" tracker_timeouts_t tracker_timeouts_default(void) {
    constexpr uint32_t second = 1000000;
    // Fields in order: usb, request, medium, long, compute.
    return {3 * second, 3 * second, 10 * second, 15 * second, 30 * second};
}
