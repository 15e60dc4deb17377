// Shared inside the older-tracker client: failure lines, the request cycle and packet routing.
#ifndef QIVRA_CLIENT_LEGACY_TRACKER_INTERNAL_H
#define QIVRA_CLIENT_LEGACY_TRACKER_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "client/legacy/tracker.h"
#include "foundation/pause_points.h"

namespace tracker_internal {

// Logs "<error name> (<code>)" through the tracker's hook with the unit's FileName and the
// function; returns the error so that a failure can be reported where it is returned.
tracker_error_t report(const logging_setup &logging, tracker_error_t error, int line, const char *function);
#define TRACKER_REPORT(t, error, function) tracker_internal::report((t)->logging, (error), __LINE__, (function))

// Parser result of one message as the tracker's error (need-more-data is not an error: 0).
tracker_error_t error_from_parser(uint32_t parser_result);

bool in_callback(const tracker_t *t);
void *mem_alloc(tracker_t *t, uint64_t size);
void mem_free(tracker_t *t, void *p);

// Parses everything complete in the parser and routes it; captures the response with the
// awaited id into t->response when `capture` is set. Returns the first error met.
tracker_error_t handle_incoming_packet(tracker_t *t, uint32_t awaited, bool capture);

// One received chunk through the parser and handle_incoming_packet: what the request wait and
// the owner's read path both do with every chunk.
tracker_error_t receive_chunk(tracker_t *t, const void *data, unsigned size, uint32_t awaited, bool capture,
                              const char *function, bool *refused = nullptr);

// The object without its connection: context, mutex, signals, configuration and parser, as
// creation makes them (for exercising the receive path on bytes that come from elsewhere).
tracker_error_t open_offline(tracker_t *t, const tracker_config_t &config, logging_setup logging);

// Timesync connection and the framing of its answers.
tracker_error_t close_timesync_connection(tracker_t *t);
tracker_error_t ensure_timesync_connected(tracker_t *t);
struct timesync_exchange {
    tracker_t *t;
    bool datagram;  // one datagram is one answer; else a byte stream framed by 18 bytes
    tracker_error_t error = TRACKER_ERROR_NO_ERROR;
    bool taken = false;
    uint8_t frame[18] = {};
    unsigned have = 0;
    zvp_timesync_packet_t reply{};
};
bool timesync_receive_callback(const void *data, unsigned size, void *user);

// Rows and notifications of one message to their receivers.
tracker_error_t route_stream_data(tracker_t *t, const zvp_message_t &message);
tracker_error_t dispatch_tracker_notification(tracker_t *t, const zvp_message_t &message);

// Takes the API mutex for a call: raises the call signal first, so that an owner holding the
// mutex through tracker_acquire_transports lets go, and keeps the owner from taking it again
// until the call has it.
void lock_for_call(tracker_t *t);
// Ends a call that lock_for_call began: lets the API mutex go and raises the data signal, so that
// an owner's wait that gave way to the call takes the tracker back.
void unlock_after_call(tracker_t *t);

// Points where a test holds a thread to force an interleaving of an owner's wait and a call on
// another thread, not by timing. Inside the library only; without a hook, passing a point costs
// one atomic load.
enum class pause_point_t {
    call_awaits_tracker,     // a call raised the call signal and is about to wait for the API mutex
    reconnect_holds_tracker, // a reconnect holds the API mutex; the old connection is still open
};
using pause_hook_t = pause_points_t<pause_point_t>::hook_t;
// One hook for the process; null removes it. Set while no thread passes a point.
void set_pause_hook(pause_hook_t hook, void *user);
void pause_point(pause_point_t point);

// When a request raises the call signal: before it waits for the API mutex, so that an owner
// holding the mutex through tracker_acquire_transports lets go of it; or once it holds the mutex,
// so that it waits for such an owner to let go by itself.
enum class call_signal { before_lock, after_lock };

// A request's or an answer's room (the send buffer, the overflow buffer, the parser's spare)
// grown past this is given back once the call that needed it is over; smaller room is kept for
// the next one.
inline constexpr uint32_t k_kept_answer_bytes = 64u * 1024u;
// Gives back a send and an overflow buffer grown past the kept size; the answer in it is gone.
void give_back_large_answer(tracker_t *t);

// Raises the call signal and takes the API mutex unless the thread runs the post-connect
// callback; released when the scope ends, with the room of a large answer (the call has read it).
class request_scope {
public:
    explicit request_scope(tracker_t *t, call_signal order = call_signal::before_lock);
    ~request_scope();
    request_scope(const request_scope &) = delete;
    request_scope &operator=(const request_scope &) = delete;

private:
    tracker_t *t_;
    bool locked_;
};

// One request with the scope held: grows the send buffer for `payload` bytes, builds with the
// next id, sends, waits (`timeout_us` <= 0: no deadline) and returns the captured status or the
// cycle's error. The answer stays in t->response.message until the next request.
using request_builder = int (*)(const void *context, uint32_t tid, void *buffer, uint32_t capacity);
tracker_error_t send_request_and_wait(tracker_t *t, const char *function, uint32_t payload, int64_t timeout_us,
                                      request_builder build, const void *context);

// Builds through any callable (uint32_t tid, void *buffer, uint32_t capacity) -> int.
// `timeout_us` k_default_timeout takes the tracker's default; 0 waits without a deadline.
constexpr int64_t k_default_timeout = INT64_MIN;
template <class Build>
tracker_error_t request(tracker_t *t, const char *function, Build &&build, int64_t timeout_us = k_default_timeout,
                        uint32_t payload = 0) {
    auto thunk = [](const void *context, uint32_t tid, void *buffer, uint32_t capacity) {
        return (*static_cast<const std::remove_reference_t<Build> *>(context))(tid, buffer, capacity);
    };
    return send_request_and_wait(t, function, payload, timeout_us == k_default_timeout ? t->request_timeout_us : timeout_us, thunk,
                                 &build);
}

// Exactly these value types, in this order; else TRACKER_ERROR_INTERNAL, logged.
tracker_error_t check_response(tracker_t *t, const zvp_message_t &message, std::initializer_list<uint32_t> types,
                               const char *function);

// Whether the tracker agreed a protocol newer than `version` at connect.
inline bool version_above(const tracker_t *t, uint32_t version) { return t->protocol_version > version; }

// What differs between operations besides the builder: time-out (k_default_timeout: the
// tracker's default; 0: no deadline), payload bytes the send buffer must hold beside the request
// framing, and when the call signal goes up.
struct request_options {
    int64_t timeout_us = k_default_timeout;
    uint32_t payload = 0;
    call_signal order = call_signal::before_lock;
};

// A request whose answer is taken by its status alone.
template <class Build>
tracker_error_t command(tracker_t *t, const char *function, Build &&build, request_options options = {}) {
    request_scope scope(t, options.order);
    const tracker_error_t e = request(t, function, build, options.timeout_us, options.payload);
    return e == TRACKER_ERROR_NO_ERROR ? e : TRACKER_REPORT(t, e, function);
}

// A request whose answer must have exactly these value types; `convert` runs on its fields,
// still under the lock (the next request reuses the response area), and only when the request
// and the shape check succeeded. What `convert` returns is the result.
template <class Build, class Convert>
tracker_error_t query(tracker_t *t, const char *function, Build &&build, std::initializer_list<uint32_t> types,
                      Convert &&convert, request_options options = {}) {
    request_scope scope(t, options.order);
    tracker_error_t e = request(t, function, build, options.timeout_us, options.payload);
    if (e != TRACKER_ERROR_NO_ERROR) return TRACKER_REPORT(t, e, function);
    e = check_response(t, t->response.message, types, function);
    if (e != TRACKER_ERROR_NO_ERROR) return e;
    if constexpr (std::is_void_v<decltype(convert(t->response.message.fields))>) {
        convert(t->response.message.fields);
        return TRACKER_ERROR_NO_ERROR;
    } else {
        return convert(t->response.message.fields);
    }
}

// A builder call with the request's id, buffer and capacity in scope as tid, buf and size.
#define TRACKER_BUILD(call) [&](uint32_t tid, void *buf, uint32_t size) { return call; }

// Copies a text into a fixed array, cut to fit and always NUL-terminated; reads at most
// `source_size` bytes of the source (texts of list items have no NUL beyond their array).
template <size_t N>
void copy_text(char (&out)[N], const char *text, size_t source_size = SIZE_MAX) {
    const size_t length = text ? strnlen(text, source_size < N - 1 ? source_size : N - 1) : 0;
    if (length) std::memcpy(out, text, length);
    out[length] = '\0';
}

inline void copy_point(float (&out)[3], const zvp_field_t &f) { std::memcpy(out, f.value.point3, sizeof out); }

}  // namespace tracker_internal

#endif
