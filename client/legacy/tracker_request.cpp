// The request cycle and everything that arrives on the command connection.
#include "foundation/qivra_build.h"

#include <array>
#include <atomic>
#include <cstring>

#include "client/legacy/tracker_internal.h"

namespace tracker_internal {

namespace {

constexpr long long k_slice_us = 50000;

// Parser results 0..21 as the tracker's errors; 1 (need more data) never reaches the table.
constexpr std::array<tracker_error_t, 22> k_parser_errors = {
    TRACKER_ERROR_NO_ERROR,          TRACKER_ERROR_NO_ERROR,           TRACKER_ERROR_INTERNAL,
    TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_INTERNAL,           TRACKER_ERROR_INTERNAL,
    TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_INTERNAL,           TRACKER_ERROR_INTERNAL,
    TRACKER_ERROR_NOT_SUPPORTED,     TRACKER_ERROR_NOT_SUPPORTED,      TRACKER_ERROR_OPERATION_FAILED,
    TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_NOT_SUPPORTED,      TRACKER_ERROR_INTERNAL,
    TRACKER_ERROR_NOT_SUPPORTED,     TRACKER_ERROR_INTERNAL,           TRACKER_ERROR_BAD_STATE,
    TRACKER_ERROR_INVALID_PARAMETER, TRACKER_ERROR_INTERNAL,           TRACKER_ERROR_INTERNAL,
    TRACKER_ERROR_TOO_MANY_SUBSCRIBERS,
};

// Hands out 8-byte aligned pieces of one region to copy_response_field; null when it is used up.
struct bump {
    uint8_t *base;
    uint64_t capacity;
    uint64_t used = 0;

    void *take(uint64_t size) {
        const uint64_t start = (used + 7) & ~uint64_t(7);
        if (start > capacity || size > capacity - start) return nullptr;
        used = start + size;
        return base + start;
    }
    static void *hook(void *user, size_t size) { return static_cast<bump *>(user)->take(size); }
};

// Copies the message's fields and everything they point at into `region`; false when it does
// not fit.
bool copy_into(const zvp_message_t &m, uint8_t *region, uint64_t capacity, zvp_field_t **out) {
    bump b{region, capacity};
    auto *fields = static_cast<zvp_field_t *>(b.take(uint64_t(m.field_count) * sizeof(zvp_field_t)));
    if (m.field_count && !fields) return false;
    for (uint32_t i = 0; i < m.field_count; ++i)
        if (copy_response_field(&fields[i], &m.fields[i], bump::hook, nullptr, &b) != ZVP_PARSER_ERROR_NO_ERROR) return false;
    *out = fields;
    return true;
}

// The answer is copied whole out of the parser's memory: into the response area when it fits,
// else into the overflow buffer, which grows (and is kept) until the copy fits.
tracker_error_t capture(tracker_t *t, const zvp_message_t &m, uint32_t parser_result) {
    tracker_response_t &r = t->response;
    r.message = m;
    r.message.field_count = 0;
    r.message.fields = nullptr;
    r.captured = 1;
    r.status = error_from_parser(parser_result);
    if (parser_result != ZVP_PARSER_ERROR_NO_ERROR || m.field_count == 0) return TRACKER_ERROR_NO_ERROR;
    zvp_field_t *fields = nullptr;
    if (!copy_into(m, reinterpret_cast<uint8_t *>(t->response_area), sizeof t->response_area, &fields)) {
        uint64_t capacity = t->response_overflow_capacity;
        for (;;) {
            if (t->response_overflow &&
                copy_into(m, static_cast<uint8_t *>(t->response_overflow), capacity, &fields))
                break;
            capacity = capacity < sizeof t->response_area ? 2 * sizeof t->response_area : 2 * capacity;
            mem_free(t, t->response_overflow);
            t->response_overflow_capacity = 0;
            t->response_overflow = capacity <= 0xFFFFFFFFu ? mem_alloc(t, capacity) : nullptr;
            if (!t->response_overflow) {
                r.status = TRACKER_REPORT(t, TRACKER_ERROR_ALLOCATION_FAILED, "handle_incoming_packet");
                return r.status;
            }
            t->response_overflow_capacity = uint32_t(capacity);
        }
    }
    r.message.field_count = m.field_count;
    r.message.fields = fields;
    return TRACKER_ERROR_NO_ERROR;
}

struct wait_context {
    tracker_t *t;
    tracker_error_t error;
    uint32_t awaited;
};

bool awaited_arrived(const tracker_t *t, uint32_t awaited) {
    return t->response.captured && t->response.message.transaction_id == awaited;
}

bool request_receive_callback(const void *data, unsigned size, void *user) {
    auto *w = static_cast<wait_context *>(user);
    bool refused = false;
    const tracker_error_t e = receive_chunk(w->t, data, size, w->awaited, true, "request_receive_callback", &refused);
    if (w->error == TRACKER_ERROR_NO_ERROR) w->error = e;
    // A parser that refused the bytes can take no more of them.
    return !refused && !awaited_arrived(w->t, w->awaited);
}

uint32_t interrupts_now(const tracker_t *t) { return __atomic_load_n(&t->interrupts, __ATOMIC_SEQ_CST); }

tracker_error_t wait_for_response(tracker_t *t, int64_t timeout_us, uint32_t awaited) {
    const char *fn = "wait_for_response";
    if (!t->client || !t->parser) return TRACKER_ERROR_CONNECTION_FAILED;
    t->response = tracker_response_t{};
    const uint64_t start = sif_get_timestamp_us(t->sif);
    for (;;) {
        if (timeout_us > 0 && sif_get_timestamp_us(t->sif) >= start + uint64_t(timeout_us))
            return TRACKER_REPORT(t, TRACKER_ERROR_FIRMWARE_NO_RESPONSE, fn);
        // Reconnect or destroy on another thread wants the API mutex: a wait, with or without a
        // deadline, never holds it against them.
        if (interrupts_now(t) != 0) return TRACKER_REPORT(t, TRACKER_ERROR_CONNECTION_FAILED, fn);
        transport_wait_object_t *objects[] = {transport_client_get_wait_object(t->client)};
        const transport_error_t we = transport_wait(objects, 1, k_slice_us, nullptr);
        if (we == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (we != TRANSPORT_ERROR_NO_ERROR) return TRACKER_REPORT(t, TRACKER_ERROR_CONNECTION_FAILED, fn);
        wait_context w{t, TRACKER_ERROR_NO_ERROR, awaited};
        const transport_error_t re = transport_client_receive(t->client, request_receive_callback, &w);
        if (w.error != TRACKER_ERROR_NO_ERROR) return TRACKER_REPORT(t, w.error, fn);
        if (re == TRANSPORT_ERROR_OPERATION_ABORTED) return TRACKER_ERROR_NO_ERROR;
        if (re == TRANSPORT_ERROR_NO_ERROR) continue;
        return TRACKER_REPORT(t, TRACKER_ERROR_CONNECTION_FAILED, fn);
    }
}

bool process_data_receive_callback(const void *data, unsigned size, void *user) {
    return receive_chunk(static_cast<tracker_t *>(user), data, size, 0, false, "process_data_receive_callback") ==
           TRACKER_ERROR_NO_ERROR;
}

// What the connection holds now, read and delivered by the thread that has the API mutex; false
// when the connection is gone (the processing that reads it next says so).
bool read_connection(tracker_t *t) {
    return t->client && t->parser &&
           transport_client_receive(t->client, process_data_receive_callback, t) == TRANSPORT_ERROR_NO_ERROR;
}

}  // namespace

tracker_error_t receive_chunk(tracker_t *t, const void *data, unsigned size, uint32_t awaited, bool capture,
                              const char *function, bool *refused) {
    __atomic_add_fetch(&t->pieces_read, 1u, __ATOMIC_SEQ_CST);
    if (zvp_parser_add_data(t->parser, data, size) != ZVP_PARSER_ERROR_NO_ERROR) {
        if (refused) *refused = true;
        return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, function);
    }
    const tracker_error_t e = handle_incoming_packet(t, awaited, capture);
    if (e != TRACKER_ERROR_NO_ERROR) TRACKER_REPORT(t, e, function);
    return e;
}

tracker_error_t error_from_parser(uint32_t parser_result) {
    return parser_result < k_parser_errors.size() ? k_parser_errors[parser_result] : TRACKER_ERROR_INTERNAL;
}

namespace {
pause_points_t<pause_point_t> pauses;
} // namespace

void set_pause_hook(pause_hook_t hook, void *user) { pauses.set(hook, user); }

void pause_point(pause_point_t point) { pauses.at(point); }

void lock_for_call(tracker_t *t) {
    __atomic_add_fetch(&t->calls_waiting, 1u, __ATOMIC_SEQ_CST);
    transport_signal_raise(t->call_signal);
    pause_point(pause_point_t::call_awaits_tracker);
    sif_mutex_lock(t->api_mutex);
    __atomic_store_n(&t->call_holds, 1u, __ATOMIC_RELEASE);
    __atomic_sub_fetch(&t->calls_waiting, 1u, __ATOMIC_SEQ_CST);
}

request_scope::request_scope(tracker_t *t, call_signal order) : t_(t), locked_(!in_callback(t)) {
    if (order == call_signal::before_lock) {
        if (locked_)
            lock_for_call(t);
        else
            transport_signal_raise(t->call_signal);
        return;
    }
    if (locked_) {
        sif_mutex_lock(t->api_mutex);
        __atomic_store_n(&t->call_holds, 1u, __ATOMIC_RELEASE);
    }
    transport_signal_raise(t->call_signal);
}

void unlock_after_call(tracker_t *t) {
    // Counted until its last touch of the tracker: a destroy that takes the mutex next frees the
    // signal only after this raise.
    __atomic_add_fetch(&t->calls_leaving, 1u, __ATOMIC_SEQ_CST);
    // Lowered before the look at a read owed, as tracker_process_data owes one before it looks at
    // this: either the call sees the debt or the processing sees the call gone and waits for the
    // mutex to read itself.
    __atomic_store_n(&t->call_holds, 0u, __ATOMIC_SEQ_CST);
    if (__atomic_exchange_n(&t->read_owed, 0u, __ATOMIC_SEQ_CST) != 0) (void)read_connection(t);
    sif_mutex_unlock(t->api_mutex);
    // An owner's wait that gave the tracker to this call watches the data signal meanwhile: up,
    // it takes the tracker back for the rest of its time. Raised once the mutex is free, so that
    // the wait finds it free.
    tracker_raise_data(t);
    __atomic_sub_fetch(&t->calls_leaving, 1u, __ATOMIC_SEQ_CST);
}

request_scope::~request_scope() {
    give_back_large_answer(t_);
    if (locked_) unlock_after_call(t_);
}

void give_back_large_answer(tracker_t *t) {
    if (t->send_buffer != t->inline_send && t->send_capacity > k_kept_answer_bytes) {
        mem_free(t, t->send_buffer);
        t->send_buffer = t->inline_send;
        t->send_capacity = TRACKER_INLINE_SEND_SIZE;
    }
    if (t->response_overflow_capacity <= k_kept_answer_bytes) return;
    if (t->response.message.fields == t->response_overflow) {
        t->response.message.fields = nullptr;
        t->response.message.field_count = 0;
    }
    mem_free(t, t->response_overflow);
    t->response_overflow = nullptr;
    t->response_overflow_capacity = 0;
}

tracker_error_t send_request_and_wait(tracker_t *t, const char *function, uint32_t payload, int64_t timeout_us,
                                      request_builder build, const void *context) {
    if (uint64_t(payload) + TRACKER_INLINE_SEND_SIZE > t->send_capacity) {
        const uint64_t capacity = uint64_t(payload) + TRACKER_INLINE_SEND_SIZE;
        auto *grown = static_cast<uint8_t *>(mem_alloc(t, capacity));
        if (!grown) return TRACKER_REPORT(t, TRACKER_ERROR_ALLOCATION_FAILED, function);
        if (t->send_buffer != t->inline_send) mem_free(t, t->send_buffer);
        t->send_buffer = grown;
        t->send_capacity = uint32_t(capacity);
    }
    const uint32_t tid = ++t->request_id;
    const int length = build(context, tid, t->send_buffer, t->send_capacity);
    if (length <= 0) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, function);
    if (!t->client || !t->parser) return TRACKER_ERROR_CONNECTION_FAILED;
    if (transport_client_send(t->client, t->send_buffer, unsigned(length), timeout_us > 0 ? timeout_us : 0) !=
        TRANSPORT_ERROR_NO_ERROR)
        return TRACKER_REPORT(t, TRACKER_ERROR_CONNECTION_FAILED, function);
    const tracker_error_t e = wait_for_response(t, timeout_us, tid);
    if (awaited_arrived(t, tid)) {
        if (t->response.status != TRACKER_ERROR_NO_ERROR) TRACKER_REPORT(t, t->response.status, function);
        return t->response.status;
    }
    return e;
}

tracker_error_t check_response(tracker_t *t, const zvp_message_t &message, std::initializer_list<uint32_t> types,
                               const char *function) {
    if (message.field_count != types.size()) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, function);
    uint32_t i = 0;
    for (uint32_t type : types)
        if (message.fields[i++].type != type) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, function);
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t handle_incoming_packet(tracker_t *t, uint32_t awaited, bool capture_awaited) {
    tracker_error_t first = TRACKER_ERROR_NO_ERROR;
    bool routed = false;
    for (;;) {
        zvp_message_t m{};
        const zvp_parser_error_t r = zvp_parser_parse(t->parser, &m);
        if (r == ZVP_PARSER_ERROR_NEED_MORE_DATA) break;
        tracker_error_t e = TRACKER_ERROR_NO_ERROR;
        // Only an answer is taken for the request: a row or notification that happens to carry
        // the awaited id is routed like any other, and `captured` keeps an id of 0 from matching
        // an empty descriptor.
        const bool awaited_answer = capture_awaited && m.kind == ZVP_PACKET_RESPONSE && m.transaction_id == awaited &&
                                    !awaited_arrived(t, awaited);
        if (r != ZVP_PARSER_ERROR_NO_ERROR) {
            e = error_from_parser(r);
            if (!awaited_answer) TRACKER_REPORT(t, e, "handle_incoming_packet");
        } else if (m.kind == ZVP_PACKET_STREAM_DATA) {
            e = route_stream_data(t, m);
            routed = true;
        } else if (m.kind == ZVP_PACKET_NOTIFICATION) {
            e = dispatch_tracker_notification(t, m);
            routed = true;
        }
        if (awaited_answer) {
            e = capture(t, m, r);
        } else if (e != TRACKER_ERROR_NO_ERROR && r == ZVP_PARSER_ERROR_NO_ERROR) {
            TRACKER_REPORT(t, e, "handle_incoming_packet");
        }
        if (first == TRACKER_ERROR_NO_ERROR) first = e;
    }
    // Level-triggered: one raise tells the owner that something was delivered, and while the
    // signal is up since the owner last waited (tracker_release_transports lowers the mark),
    // raising it again would only cost two system calls per read.
    if (routed && __atomic_exchange_n(&t->data_signal_up, 1u, __ATOMIC_ACQ_REL) == 0)
        tracker_raise_data(t);
    return first;
}

}  // namespace tracker_internal

using namespace tracker_internal;

extern "C" {

tracker_error_t tracker_process_data(tracker_t *t) {
    if (!t) return TRACKER_ERROR_INVALID_PARAMETER;
    if (in_callback(t)) return TRACKER_ERROR_NO_ERROR;
    // Another thread's wait that holds the tracker (or is taking or leaving it) gives it up to
    // this read as to a call: a wait never keeps the rows from the thread that processes them. A
    // call that holds it reads the rows itself with its answer, and what came after its last read
    // as it leaves: this read is owed to it then, so that nothing stays on the connection that a
    // wait was told of while no processing is coming to read it.
    bool as_call = false;
    if (!sif_mutex_try_lock(t->api_mutex)) {
        if (pthread_equal(__atomic_load_n(&t->held_by, __ATOMIC_ACQUIRE), pthread_self()))
            return TRACKER_ERROR_NO_ERROR;
        __atomic_store_n(&t->read_owed, 1u, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&t->call_holds, __ATOMIC_SEQ_CST) != 0) return TRACKER_ERROR_NO_ERROR;
        lock_for_call(t);
        as_call = true;
    }
    // This read pays what was owed before it.
    __atomic_store_n(&t->read_owed, 0u, __ATOMIC_SEQ_CST);
    tracker_error_t e = TRACKER_ERROR_NO_ERROR;
    if (!t->client || !t->parser)
        e = TRACKER_ERROR_CONNECTION_FAILED;
    else if (!read_connection(t))
        e = TRACKER_REPORT(t, TRACKER_ERROR_CONNECTION_FAILED, "tracker_process_data");
    if (as_call)
        unlock_after_call(t);
    else
        sif_mutex_unlock(t->api_mutex);
    return e;
}

tracker_error_t tracker_acquire_transports(tracker_t *t, tracker_transports_t *out) {
    if (!t || !out) return TRACKER_ERROR_INVALID_PARAMETER;
    // The signals live as long as the tracker; the connection only with the API mutex, since a
    // reconnect replaces it.
    *out = {};
    out->call_signal = transport_signal_get_wait_object(t->call_signal);
    out->data_signal = transport_signal_get_wait_object(t->data_signal);
    const auto hand_out_connection = [&] {
        if (!t->client || !t->parser) return false;
        out->client = t->client;
        out->connection = transport_client_get_wait_object(t->client);
        return true;
    };
    if (in_callback(t)) // the post-connect callback's thread holds the mutex already
        return hand_out_connection() ? TRACKER_ERROR_NO_ERROR : TRACKER_ERROR_CONNECTION_FAILED;
    const pthread_t self = pthread_self();
    if (pthread_equal(__atomic_load_n(&t->held_by, __ATOMIC_ACQUIRE), self)) return TRACKER_ERROR_OPERATION_FAILED;
    // A call on its way to the mutex (or holding it): the signals alone.
    if (__atomic_load_n(&t->calls_waiting, __ATOMIC_SEQ_CST) != 0 || !sif_mutex_try_lock(t->api_mutex))
        return TRACKER_ERROR_NO_ERROR;
    if (!hand_out_connection()) {
        sif_mutex_unlock(t->api_mutex);
        *out = {};
        return TRACKER_ERROR_CONNECTION_FAILED;
    }
    t->held_mutex = t->api_mutex;
    __atomic_store_n(&t->held_by, self, __ATOMIC_RELEASE);
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_watch_transports(tracker_t *t, tracker_transports_t *out) {
    if (!t || !out) return TRACKER_ERROR_INVALID_PARAMETER;
    *out = {};
    out->data_signal = transport_signal_get_wait_object(t->data_signal);
    // Lowered before the caller looks at what was delivered: a delivery after that raises the
    // signal for its wait.
    __atomic_store_n(&t->data_signal_up, 0u, __ATOMIC_SEQ_CST);
    if (!t->client || !t->parser) return TRACKER_ERROR_CONNECTION_FAILED;
    out->client = t->client;
    out->connection = transport_client_get_wait_object(t->client);
    return TRACKER_ERROR_NO_ERROR;
}

namespace {
// The watchers' mutex held for a scope.
class watchers_lock {
public:
    explicit watchers_lock(tracker_t *t) : mutex_(&t->watchers_mutex) { pthread_mutex_lock(mutex_); }
    ~watchers_lock() { pthread_mutex_unlock(mutex_); }
    watchers_lock(const watchers_lock &) = delete;
    watchers_lock &operator=(const watchers_lock &) = delete;

private:
    pthread_mutex_t *mutex_;
};
} // namespace

int tracker_watch_data(tracker_t *t, transport_signal_t *signal) {
    if (!t || !signal) return 0;
    const watchers_lock lock(t);
    for (transport_signal_t *&slot : t->watchers) {
        if (slot) continue;
        slot = signal;
        return 1;
    }
    return 0;
}

void tracker_unwatch_data(tracker_t *t, transport_signal_t *signal) {
    if (!t || !signal) return;
    const watchers_lock lock(t);
    for (transport_signal_t *&slot : t->watchers)
        if (slot == signal) slot = nullptr;
}

void tracker_raise_data(tracker_t *t) {
    transport_signal_raise(t->data_signal);
    const watchers_lock lock(t);
    for (transport_signal_t *signal : t->watchers)
        if (signal) transport_signal_raise(signal);
}

bool tracker_call_under_way(const tracker_t *t) {
    return t && (__atomic_load_n(&t->call_holds, __ATOMIC_SEQ_CST) != 0 ||
                 __atomic_load_n(&t->calls_waiting, __ATOMIC_SEQ_CST) != 0);
}

tracker_error_t tracker_release_transports(tracker_t *t) {
    if (!t) return TRACKER_ERROR_INVALID_PARAMETER;
    // The owner's wait has drained the data signal: the next delivery raises it anew.
    __atomic_store_n(&t->data_signal_up, 0u, __ATOMIC_RELEASE);
    // Only the thread that holds the mutex lets it go; a release after an acquire that got the
    // signals alone leaves another thread's hold alone.
    if (!pthread_equal(__atomic_load_n(&t->held_by, __ATOMIC_ACQUIRE), pthread_self())) return TRACKER_ERROR_NO_ERROR;
    sif_mutex *m = t->held_mutex;
    t->held_mutex = nullptr;
    __atomic_store_n(&t->held_by, pthread_t{}, __ATOMIC_RELEASE);
    sif_mutex_unlock(m);
    return TRACKER_ERROR_NO_ERROR;
}

}  // extern "C"
