// tracker_usb_zvp_t: USB manager requests and their completions, the tracker thread, the receive
// path, and the request/response exchange every operation uses.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "runtime/tracker/tracker_deliver.h"
#include "runtime/tracker/tracker_ops.h"
#include "runtime/tracker/tracker_usb_zvp.h"

namespace {

// How often a tracker being created looks at the USB manager's stop while it waits for an answer.
constexpr uint32_t k_creation_slice_us = 20000;

uint32_t message_type(const void *m) {
    uint32_t type;
    std::memcpy(&type, m, sizeof type);
    return type;
}

// Returns the request's ticket, or 0 when the manager refused it (no completion will come).
template <typename Post>
uint32_t usb_post(tracker_usb_waiter &w, Post post) {
    sif_adv_event_lock(w.event);
    const uint32_t ticket = w.posted + 1;
    sif_adv_event_unlock(w.event, 0);
    if (post() != USBMAN_REQUEST_POSTED) return 0;
    sif_adv_event_lock(w.event);
    w.posted = ticket;
    sif_adv_event_unlock(w.event, 0);
    return ticket;
}

// Waits until request `ticket` has completed; false on time-out. `abandon` (may be null) receives
// the ticket under the waiter's lock when the wait gives up.
bool usb_wait(tracker_usb_waiter &w, uint32_t ticket, uint32_t timeout_us, usbman_completion_t *record,
              uint64_t *device_time, uint32_t *abandon) {
    const uint64_t start = sif_get_timestamp_us(nullptr);
    sif_adv_event_lock(w.event);
    while (w.completed < ticket) {
        const uint64_t elapsed = sif_get_timestamp_us(nullptr) - start;
        if (elapsed >= timeout_us) break;
        sif_adv_event_timedwait(w.event, 0, static_cast<uint32_t>(timeout_us - elapsed));
    }
    const bool done = w.completed >= ticket;
    if (done) {
        *record = w.record;
        if (device_time) *device_time = w.device_time;
    } else if (abandon) {
        *abandon = ticket;
    }
    sif_adv_event_unlock(w.event, 0);
    return done;
}

// Waits without limit until every posted request has completed.
void usb_wait_all(tracker_usb_waiter &w) {
    sif_adv_event_lock(w.event);
    while (w.completed < w.posted) sif_adv_event_wait(w.event, 0);
    sif_adv_event_unlock(w.event, 0);
}

}  // namespace

// ---- USB manager callbacks ----

void tracker_usb_zvp_t::on_usb_completion(const usbman_completion_t *record) {
    auto *self = static_cast<tracker_usb_zvp_t *>(record->user_data);
    tracker_usb_waiter &w = self->usb_;
    sif_adv_event_lock(w.event);
    ++w.completed;
    w.record = *record;
    w.record.data = nullptr;
    // A connection opened for a connect whose caller stopped waiting: terminate closes it.
    if (record->kind == USBMAN_COMPLETION_CONNECT && record->status == USBMAN_STATUS_OK &&
        w.completed == self->abandoned_connect_) {
        self->stray_connection_ = true;
        self->stray_connection_id_ = record->connection_id;
    }
    // Under the lock: terminate's drain may see this completion and the owner destroy the tracker.
    sif_adv_event_unlock(w.event, 1);
}

void tracker_usb_zvp_t::on_usb_timestamp_completion(const usbman_completion_t *record) {
    auto *self = static_cast<tracker_usb_zvp_t *>(record->user_data);
    tracker_usb_waiter &w = self->time_;
    sif_adv_event_lock(w.event);
    ++w.completed;
    w.record = *record;
    w.record.data = nullptr;
    if (record->kind == USBMAN_COMPLETION_TIMESTAMP && record->data && record->length >= sizeof(uint64_t))
        std::memcpy(&w.device_time, record->data, sizeof(uint64_t));
    // Under the lock, for the same reason: a drained waiter may let the owner destroy the tracker.
    sif_adv_event_unlock(w.event, 1);
}

void tracker_usb_zvp_t::on_usb_data(const usbman_completion_t *record) {
    auto *self = static_cast<tracker_usb_zvp_t *>(record->user_data);
    if (record->status != 0) return;
    if (record->kind == USBMAN_COMPLETION_DISCONNECTED) {
        self->post_lost(record->connection_id, false);
        return;
    }
    if (record->kind != USBMAN_COMPLETION_DATA || !record->data) return;
    if (self->input_broken_.load()) return;
    const auto *bytes = static_cast<const uint8_t *>(record->data);
    for (uint32_t done = 0; done < record->length;) {
        const uint32_t n = record->length - done < k_chunk ? record->length - done : k_chunk;
        // This thread is the ring's one producer: the USB manager hands a connection's bytes over
        // on its reader thread only.
        if (self->input_.push(bytes + done, n, k_room_wait_us)) {
            done += n;
            continue;
        }
        // A gap would put the parser out of step with the tracker: end the stream here.
        self->input_broken_ = true;
        TRACKER_REPORT(self, TRACKER_ERROR_ALLOCATION_FAILED, "on_usb_data");
        self->post_lost(record->connection_id, true);
        return;
    }
}

void tracker_usb_zvp_t::post_lost(uint32_t connection_id, bool data_lost) {
    auto *m = static_cast<tracker_lost_msg *>(tmq_alloc_msg(tmq_, sizeof(tracker_lost_msg)));
    if (!m) m = static_cast<tracker_lost_msg *>(reserve_lost_.exchange(nullptr));
    if (!m) return; // the reserve is queued already, and it says the same
    m->type = TRACKER_MSG_LOST;
    m->connection_id = connection_id;
    m->data_lost = data_lost ? 1 : 0;
    if (!post_control(m)) tmq_free_msg(m);
}

bool tracker_usb_zvp_t::post_control(void *message) {
    if (tmq_msg_post(nullptr, tracker_queue_, message) != 0) return false;
    control_pending_.fetch_add(1);
    input_.wake();
    return true;
}

// ---- Connection ----

tracker_error_t tracker_usb_zvp_t::connect() {
    sif_mutex_guard hold(connection_mutex_);
    if (connected_) return TRACKER_ERROR_NO_ERROR;
    const uint32_t ticket =
        usb_post(usb_, [&] { return usbman_connect(device_id_, this, on_usb_data, this, on_usb_completion); });
    if (!ticket) return TRACKER_REPORT(this, TRACKER_ERROR_CONNECTION_FAILED, "connect");
    usbman_completion_t done{};
    if (!usb_wait(usb_, ticket, timeouts_.usb_us, &done, nullptr, &abandoned_connect_))
        return TRACKER_REPORT(this, TRACKER_ERROR_CONNECTION_FAILED, "connect");
    if (done.kind != USBMAN_COMPLETION_CONNECT || done.status != USBMAN_STATUS_OK)
        return TRACKER_REPORT(this, TRACKER_ERROR_CONNECTION_FAILED, "connect");
    connected_ = true;
    connection_id_ = done.connection_id;
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_usb_zvp_t::disconnect() {
    sif_mutex_guard hold(connection_mutex_);
    if (!connected_) return TRACKER_ERROR_NO_ERROR;
    const uint32_t ticket = usb_post(usb_, [&] { return usbman_disconnect(device_id_, connection_id_, this, on_usb_completion); });
    if (!ticket) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "disconnect");
    usbman_completion_t done{};
    if (!usb_wait(usb_, ticket, timeouts_.usb_us, &done, nullptr, nullptr))
        return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "disconnect");
    // A tracker that went (unplugged, or its object ended at the manager's stop) has no connection
    // left to close: the manager answers so only once the connection's end reached this object.
    const bool gone = done.kind == USBMAN_COMPLETION_DISCONNECTED && done.status == USBMAN_STATUS_NO_DEVICE;
    if (done.kind != USBMAN_COMPLETION_DISCONNECTED || (done.status != USBMAN_STATUS_OK && !gone))
        return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "disconnect");
    connected_ = false;
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_usb_zvp_t::write_prot_data(const uint8_t *buffer, uint32_t length) {
    sif_mutex_guard hold(connection_mutex_);
    if (!connected_ || link_lost_.load() || input_broken_.load() || length == 0)
        return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "write_prot_data");
    const uint32_t ticket = usb_post(
        usb_, [&] { return usbman_write(device_id_, connection_id_, buffer, length, this, on_usb_completion); });
    // A refused write has no completion to wait for.
    if (!ticket) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "write_prot_data");
    usbman_completion_t done{};
    // On a time-out the manager may still read the buffer: send_buffer_idle keeps it untouched.
    if (!usb_wait(usb_, ticket, timeouts_.usb_us, &done, nullptr, nullptr))
        return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "write_prot_data");
    if (done.kind != USBMAN_COMPLETION_WRITE || done.status != USBMAN_STATUS_OK)
        return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "write_prot_data");
    return TRACKER_ERROR_NO_ERROR;
}

bool tracker_usb_zvp_t::send_buffer_idle(const char *function) {
    const uint64_t start = sif_get_timestamp_us(nullptr);
    sif_adv_event_lock(usb_.event);
    while (usb_.completed < usb_.posted) {
        const uint64_t elapsed = sif_get_timestamp_us(nullptr) - start;
        if (elapsed >= timeouts_.usb_us) break;
        sif_adv_event_timedwait(usb_.event, 0, static_cast<uint32_t>(timeouts_.usb_us - elapsed));
    }
    const bool idle = usb_.completed >= usb_.posted;
    sif_adv_event_unlock(usb_.event, 0);
    if (!idle) TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, function);
    return idle;
}

void tracker_usb_zvp_t::drain_usb_requests() {
    usb_wait_all(time_);
    for (;;) {
        usb_wait_all(usb_);
        sif_adv_event_lock(usb_.event);
        const bool stray = stray_connection_;
        const uint32_t id = stray_connection_id_;
        stray_connection_ = false;
        sif_adv_event_unlock(usb_.event, 0);
        if (!stray) return;
        if (!usb_post(usb_, [&] { return usbman_disconnect(device_id_, id, this, on_usb_completion); })) return;
    }
}

tracker_error_t tracker_usb_zvp_t::timestamp_get(uint64_t *out) {
    if (!out) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "timestamp_get");
    sif_mutex_guard hold(timestamp_mutex_);
    const uint32_t ticket = usb_post(time_, [&] { return usbman_timestamp(device_id_, this, on_usb_timestamp_completion); });
    if (!ticket) return TRACKER_REPORT(this, TRACKER_ERROR_OPERATION_FAILED, "timestamp_get");
    usbman_completion_t done{};
    uint64_t time = 0;
    if (!usb_wait(time_, ticket, timeouts_.usb_us, &done, &time, nullptr))
        return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "timestamp_get");
    // The tracker left (unplugged) while its clock was read: its removal says so, once; this
    // read's failure is that removal again, a debug line.
    if (done.kind == USBMAN_COMPLETION_TIMESTAMP && done.status == USBMAN_STATUS_NO_DEVICE)
        return TRACKER_REPORT_AT(this, TRACKER_ERROR_CONNECTION_FAILED, "timestamp_get", k_tracker_log_debug);
    if (done.kind != USBMAN_COMPLETION_TIMESTAMP || done.status != USBMAN_STATUS_OK)
        return TRACKER_REPORT(this, TRACKER_ERROR_OPERATION_FAILED, "timestamp_get");
    *out = time;
    return TRACKER_ERROR_NO_ERROR;
}

// ---- Tracker thread ----

int tracker_usb_zvp_t::tracker_thread_func(sif_thread *, const char *, void *user) {
    auto *self = static_cast<tracker_usb_zvp_t *>(user);
    const tracker_error_t result = self->connect();
    auto *hello = static_cast<tracker_connect_msg *>(self->connect_msg_);
    self->connect_msg_ = nullptr;
    hello->type = TRACKER_MSG_CONNECT_RESULT;
    hello->result = result;
    if (tmq_msg_post(self->tracker_queue_, self->api_queue_, hello) != 0) tmq_free_msg(hello);
    bool connected = result == TRACKER_ERROR_NO_ERROR;
    while (self->serve_one_pass(&connected)) {
    }
    if (connected) self->disconnect();
    return 0;
}

bool tracker_usb_zvp_t::serve_one_pass(bool *connected) {
    // Received bytes first, in order, so a connection-lost notice follows the bytes that came
    // before it; a batch at a time, so a flood of bytes cannot hold back a quit.
    constexpr int batch = 256;
    const uint8_t *bytes = nullptr;
    uint32_t n = 0;
    for (int i = 0; i < batch && input_.front(&bytes, &n); ++i) {
        process_incoming_data(bytes, n);
        input_.pop();
    }
    if (control_pending_.load() <= 0) {
        input_.wait_for_work(control_pending_);
        return true;
    }
    void *m = tmq_msg_retrieve_tmo(tracker_queue_, nullptr, nullptr, 0);
    if (!m) return true; // posted, not yet counted: the count comes a moment later
    control_pending_.fetch_sub(1);
    tracker_usb_zvp_t *self = this;
    {
        const uint32_t type = message_type(m);
        if (type == TRACKER_MSG_QUIT) {
            tmq_free_msg(m);
            return false;
        }
        if (type == TRACKER_MSG_LOST) {
            // After a lost chunk the connection is still open and is closed at the end.
            const tracker_lost_msg lost = *static_cast<tracker_lost_msg *>(m);
            tmq_free_msg(m);
            if (!lost.data_lost) *connected = false;
            self->link_lost_ = true;
            // Passed on to a waiting request; the kept message serves when the pool is empty.
            void *raw = tmq_alloc_msg(self->api_tmq_, sizeof(tracker_lost_msg));
            if (!raw) {
                raw = self->api_lost_msg_;
                self->api_lost_msg_ = nullptr;
            }
            if (auto *notice = static_cast<tracker_lost_msg *>(raw)) {
                *notice = lost;
                if (tmq_msg_post(self->tracker_queue_, self->api_queue_, notice) != 0) tmq_free_msg(notice);
            }
            // The device is still attached, so no removal will come: without this the owner would
            // keep offering a tracker that answers nothing.
            if (lost.data_lost && self->config_.on_connection_lost)
                self->config_.on_connection_lost(self->config_.user);
        } else {
            tmq_free_msg(m);
        }
    }
    return true;
}

namespace {

constexpr uint32_t k_header_size = 24;
constexpr uint32_t k_upgrade_operation = 1000;
// The handshake's answer carries one u32; more than this is not it.
constexpr uint32_t k_handshake_payload_max = 4096;

uint32_t be32_at(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A message header {kind, transaction, reserved, id, status, payload length} that answers the
// handshake with transaction id `tid`, whatever its status.
bool is_handshake_answer(const uint8_t *h, uint32_t tid) {
    return be32_at(h) == 'R' && be32_at(h + 4) == tid && be32_at(h + 8) == 0 && be32_at(h + 12) == k_upgrade_operation &&
           be32_at(h + 20) <= k_handshake_payload_max;
}

}  // namespace

bool tracker_usb_zvp_t::hunt_handshake(const uint8_t *bytes, uint32_t length) {
    // A header may begin in the bytes kept from before: look where those and this chunk's head meet.
    const uint32_t carried = hunt_carried_;
    const uint32_t head = length < k_header_size - 1 ? length : k_header_size - 1;
    uint8_t joined[2 * (k_header_size - 1)];
    std::memcpy(joined, hunt_carry_, carried);
    std::memcpy(joined + carried, bytes, head);
    for (uint32_t at = 0; at < carried && at + k_header_size <= carried + head; ++at) {
        if (!is_handshake_answer(joined + at, handshake_tid_)) continue;
        hunt_dropped_ += at;
        hunting_ = false;
        hunt_carried_ = 0;
        parse_incoming_data(joined + at, carried - at);
        parse_incoming_data(bytes, length);
        return true;
    }
    for (uint32_t at = 0; at + k_header_size <= length; ++at) {
        if (!is_handshake_answer(bytes + at, handshake_tid_)) continue;
        hunt_dropped_ += carried + at;
        hunting_ = false;
        hunt_carried_ = 0;
        parse_incoming_data(bytes + at, length - at);
        return true;
    }
    // Not yet: keep the last bytes seen, the rest goes.
    const uint32_t keep = carried + length < k_header_size - 1 ? carried + length : k_header_size - 1;
    hunt_dropped_ += carried + length - keep;
    if (length >= keep) {
        std::memcpy(hunt_carry_, bytes + length - keep, keep);
    } else {
        const uint32_t from_carry = keep - length;
        std::memmove(hunt_carry_, hunt_carry_ + carried - from_carry, from_carry);
        std::memcpy(hunt_carry_ + from_carry, bytes, length);
    }
    hunt_carried_ = keep;
    return false;
}

void tracker_usb_zvp_t::process_incoming_data(const uint8_t *bytes, uint32_t length) {
    if (hunting_) {
        if (!hunt_handshake(bytes, length)) return;
        if (hunt_dropped_ > 0) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "Device %u: %llu bytes an earlier host left in the tracker were read and dropped",
                          static_cast<unsigned>(device_id_), static_cast<unsigned long long>(hunt_dropped_));
            if (log_present_) log_fn_(log_user_, 2, text);
        }
        return;
    }
    parse_incoming_data(bytes, length);
}

void tracker_usb_zvp_t::parse_incoming_data(const uint8_t *bytes, uint32_t length) {
    if (zvp_parser_add_data(parser_, bytes, length) != ZVP_PARSER_ERROR_NO_ERROR) return;
    for (;;) {
        zvp_message_t message{};
        const zvp_parser_error_t r = zvp_parser_parse(parser_, &message);
        if (r == ZVP_PARSER_ERROR_NEED_MORE_DATA) break;
        if (r >= ZVP_PARSER_ERROR_UNKNOWN && r <= ZVP_PARSER_ERROR_INVALID_PARAMETER) {
            TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "process_incoming_data");
            // An answer that could not be decoded still ends its request at once.
            if (message.kind == ZVP_PACKET_RESPONSE) queue_response(message, r);
            continue;
        }
        tracker_error_t e = TRACKER_ERROR_NO_ERROR;
        switch (message.kind) {
        case ZVP_PACKET_RESPONSE: queue_response(message, r); break;
        case ZVP_PACKET_STREAM_DATA: e = deliver_stream_data(message, config_); break;
        case ZVP_PACKET_NOTIFICATION: e = deliver_notification(message, config_); break;
        default: break;
        }
        if (e != TRACKER_ERROR_NO_ERROR) TRACKER_REPORT(this, e, "process_incoming_data");
    }
}

void tracker_usb_zvp_t::queue_response(const zvp_message_t &message, uint32_t parse_result) {
    uint32_t count = parse_result == 0 ? message.field_count : 0;
    auto *r = static_cast<tracker_response_t *>(
        tmq_alloc_msg(api_tmq_, static_cast<uint32_t>(sizeof(tracker_response_t) + count * sizeof(zvp_field_t))));
    if (!r && count) {
        // Too many fields for any pool: the waiter still hears that its answer came, unusable.
        TRACKER_REPORT(this, TRACKER_ERROR_ALLOCATION_FAILED, "queue_response");
        count = 0;
        parse_result = ZVP_PARSER_ERROR_UNKNOWN;
        r = static_cast<tracker_response_t *>(tmq_alloc_msg(api_tmq_, sizeof(tracker_response_t)));
    }
    if (!r) {
        TRACKER_REPORT(this, TRACKER_ERROR_ALLOCATION_FAILED, "queue_response");
        return;
    }
    r->type = TRACKER_MSG_RESPONSE;
    r->owner = this;
    r->alloc = tracker_zvp_alloc;
    r->free = tracker_zvp_free;
    r->parse_result = parse_result;
    r->head = message;
    r->head.field_count = 0;
    r->head.fields = r->fields();
    for (uint32_t i = 0; i < count; ++i) {
        if (copy_response_field(&r->fields()[i], &message.fields[i], tracker_zvp_alloc, tracker_zvp_free, this) !=
            ZVP_PARSER_ERROR_NO_ERROR) {
            TRACKER_REPORT(this, TRACKER_ERROR_ALLOCATION_FAILED, "queue_response");
            r->parse_result = ZVP_PARSER_ERROR_UNKNOWN;
            break;
        }
        r->head.field_count = i + 1;
    }
    if (tmq_msg_post(tracker_queue_, api_queue_, r) != 0) free_response_message(r);
}

// ---- Requests ----

tracker_response_t *tracker_usb_zvp_t::send_and_retrieve_response(const uint8_t *buffer, uint32_t length,
                                                                  uint32_t timeout_us) {
    const uint64_t start = sif_get_timestamp_us(nullptr);
    if (cancelled_.load()) return nullptr;
    if (write_prot_data(buffer, length) != TRACKER_ERROR_NO_ERROR) return nullptr;
    for (;;) {
        void *m;
        if (timeout_us > 0) {
            const uint64_t elapsed = sif_get_timestamp_us(nullptr) - start;
            if (elapsed > timeout_us) break;
            // No owner can cancel a tracker still being created: its wait looks at the USB
            // manager's stop now and then instead, so a stop does not wait out a silent tracker.
            if (creating_ && usbman_stop_asked()) break;
            uint32_t slice = static_cast<uint32_t>(timeout_us - elapsed);
            if (creating_) slice = std::min(slice, k_creation_slice_us);
            m = tmq_msg_retrieve_tmo(api_queue_, nullptr, nullptr, slice);
            if (!m && creating_ && tmq_queue_get_context(api_queue_)) continue;   // a slice ended
        } else {
            m = tmq_msg_retrieve(api_queue_, nullptr, nullptr);
        }
        if (!m) break;
        const uint32_t type = message_type(m);
        if (type == TRACKER_MSG_RESPONSE) {
            auto *r = static_cast<tracker_response_t *>(m);
            if (r->head.transaction_id == transaction_) return r;
            TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "send_and_retrieve_response");
            free_response_message(r);
        } else if (type == TRACKER_MSG_LOST || type == TRACKER_MSG_CANCEL) {
            tmq_free_msg(m);
            break;
        } else {
            TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "send_and_retrieve_response");
            tmq_free_msg(m);
        }
    }
    return nullptr;
}

tracker_error_t tracker_usb_zvp_t::send_and_ensure_response(const uint8_t *buffer, uint32_t length, uint32_t timeout_us) {
    tracker_response_t *r = send_and_retrieve_response(buffer, length, timeout_us);
    if (!r) return TRACKER_REPORT(this, TRACKER_ERROR_OPERATION_FAILED, "send_and_ensure_response");
    const tracker_error_t e = tracker_error_from_parse_result(r->parse_result);
    free_response_message(r);
    return e;
}

tracker_error_t tracker_usb_zvp_t::protocol_upgrade() {
    static constexpr uint32_t versions[] = {TRACKER_ZVP_1_0, TRACKER_ZVP_1_1, TRACKER_ZVP_1_2,
                                            TRACKER_ZVP_1_3, TRACKER_ZVP_1_4, TRACKER_ZVP_1_5,
                                            TRACKER_ZVP_1_6, TRACKER_ZVP_1_7, TRACKER_ZVP_1_8};
    ++transaction_;
    const int n = zvp_upgrade_channel_protocol(transaction_, versions, static_cast<uint32_t>(std::size(versions)),
                                               send_buffer_, send_capacity_, nullptr);
    if (n <= 0) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "protocol_upgrade");
    tracker_response_t *r = send_and_retrieve_response(send_buffer_, static_cast<uint32_t>(n), timeouts_.usb_us);
    if (!r) return TRACKER_REPORT(this, TRACKER_ERROR_OPERATION_FAILED, "protocol_upgrade");
    tracker_error_t e = TRACKER_ERROR_NO_ERROR;
    static constexpr uint32_t shape[] = {ZVP_FIELD_U32};
    if (r->parse_result != 0)
        e = TRACKER_ERROR_OPERATION_FAILED;
    else if (!tracker_fields_match(r, shape, 1))
        e = TRACKER_ERROR_INTERNAL;
    else
        device_protocol_version_ = r->fields()[0].value.u32;
    free_response_message(r);
    return e ? TRACKER_REPORT(this, e, "protocol_upgrade") : e;
}

tracker_error_t tracker_usb_zvp_t::subscribe_stream(uint32_t stream_type) {
    return tracker_ops::command(this, "subscribe_stream", timeouts_.request_us,
                                TRACKER_BUILD(zvp_xds_subscribe(tid, stream_type, nullptr, 0, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::unsubscribe_stream(uint32_t stream_type) {
    return tracker_ops::command(this, "unsubscribe_stream", timeouts_.request_us,
                                TRACKER_BUILD(zvp_xds_unsubscribe(tid, stream_type, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::stream_start(tracker_stream_id_t stream) {
    const uint32_t stream_type = tracker_startable_xds(stream);
    return stream_type != 0 ? subscribe_stream(stream_type) : TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_usb_zvp_t::stream_stop(tracker_stream_id_t stream) {
    const uint32_t stream_type = tracker_startable_xds(stream);
    return stream_type != 0 ? unsubscribe_stream(stream_type) : TRACKER_ERROR_NOT_SUPPORTED;
}

// ---- Shared checks ----

tracker_error_t tracker_error_from_parse_result(uint32_t parse_result) {
    static constexpr tracker_error_t table[] = {
        TRACKER_ERROR_NO_ERROR,        TRACKER_ERROR_INTERNAL,         TRACKER_ERROR_INTERNAL,
        TRACKER_ERROR_INTERNAL,        TRACKER_ERROR_INTERNAL,         TRACKER_ERROR_INTERNAL,
        TRACKER_ERROR_INTERNAL,        TRACKER_ERROR_INTERNAL,         TRACKER_ERROR_INTERNAL,
        TRACKER_ERROR_NOT_SUPPORTED,   TRACKER_ERROR_NOT_SUPPORTED,    TRACKER_ERROR_OPERATION_FAILED,
        TRACKER_ERROR_INTERNAL,        TRACKER_ERROR_NOT_SUPPORTED,    TRACKER_ERROR_UNAUTHORIZED,
        TRACKER_ERROR_NOT_SUPPORTED,   TRACKER_ERROR_INTERNAL,         TRACKER_ERROR_BAD_STATE,
        TRACKER_ERROR_INVALID_PARAMETER, TRACKER_ERROR_INTERNAL,       TRACKER_ERROR_INTERNAL,
        TRACKER_ERROR_TOO_MANY_SUBSCRIBERS,
    };
    static_assert(std::size(table) == ZVP_PARSER_ERROR_PROTOCOL_TOO_MANY_SUBSCRIBERS + 1, "one row per parser error");
    return parse_result < std::size(table) ? table[parse_result] : TRACKER_ERROR_INTERNAL;
}

bool tracker_fields_match(const tracker_response_t *response, const uint32_t *types, uint32_t count) {
    if (!response || response->head.field_count != count) return false;
    const zvp_field_t *fields = response->fields();
    for (uint32_t i = 0; i < count; ++i)
        if (fields[i].type != types[i]) return false;
    return true;
}
