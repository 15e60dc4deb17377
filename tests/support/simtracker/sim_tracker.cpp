// Simulated tracker object: connections, the tracker thread and output delivery.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "tests/support/simtracker/sim_internal.h"

namespace sim {

// The profile's clock start plus steady-clock time since creation, so the clock never goes
// backwards even if the wall clock changes.
uint64_t clock_us(const sim_tracker &t) {
    auto elapsed = std::chrono::steady_clock::now() - t.epoch;
    return t.profile.clock_start_us +
           uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

namespace {

// Above this many open connections sim_tracker_open returns SIM_ERROR_TOO_MANY.
constexpr size_t max_connections = 256;
// Longest sleep of the tracker thread; it re-checks at least every 100 ms even when nothing is
// due.
constexpr uint64_t max_wait_us = 100000;

struct out_chunk {
    sim_output_kind_t kind;
    std::vector<uint8_t> bytes;
};

// Snapshot of one connection's output taken under the mutex, so the callbacks can run with the
// mutex released. closed is set when collect saw the connection closing.
struct delivery {
    uint32_t connection;
    sim_output_fn output;
    void *user;
    std::vector<out_chunk> chunks;
    bool closed = false;
};

// Xorshift32 step; a state of 0 would stay 0.
uint32_t next_random(uint32_t &x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Cuts bytes into DATA chunks. A size of 0 means random lengths of 1–64 from the connection's own
// generator: rng % 64 = 10 gives 11 bytes. The last chunk is trimmed to what remains.
void split_into(connection &c, std::vector<uint8_t> bytes, uint64_t size,
                std::vector<out_chunk> &chunks) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t n = size ? size_t(size) : 1 + next_random(c.rng) % 64;
        n = std::min(n, bytes.size() - pos);
        chunks.push_back({SIM_OUTPUT_DATA, std::vector<uint8_t>(bytes.begin() + pos, bytes.begin() + pos + n)});
        pos += n;
    }
}

// Takes what is due from one connection's queues (mutex held).
void collect(connection &c, uint64_t now, delivery &d) {
    // A closed connection never sends what it was still holding back.
    if (c.closing) c.delayed.clear();
    // Stable sort by due time keeps messages with equal deadlines in the order they were queued;
    // every message now due then moves to ready.
    if (!c.delayed.empty()) {
        std::stable_sort(c.delayed.begin(), c.delayed.end(),
                         [](const outgoing &a, const outgoing &b) { return a.due_us < b.due_us; });
        while (!c.delayed.empty() && c.delayed.front().due_us <= now) {
            c.ready.push_back(std::move(c.delayed.front()));
            c.delayed.erase(c.delayed.begin());
        }
    }
    while (!c.ready.empty()) {
        outgoing m = std::move(c.ready.front());
        c.ready.pop_front();
        // Coalesced bytes wait in held. The first one sets the deadline, 50 ms unless hold_us says
        // otherwise. They leave glued to the next ordinary message, or alone once the deadline
        // passes.
        if (m.coalesce) {
            if (c.held.empty()) c.held_until = now + (m.hold_us ? m.hold_us : 50000);
            c.held.insert(c.held.end(), m.bytes.begin(), m.bytes.end());
            continue;
        }
        // Only a message that leaves alone, whole, is a row a front end may drop.
        sim_output_kind_t kind = m.split ? SIM_OUTPUT_DATA : m.kind;
        std::vector<uint8_t> bytes;
        // Held bytes are sent in front of this message, and the result is plain DATA.
        if (!c.held.empty()) {
            kind = SIM_OUTPUT_DATA;
            bytes = std::move(c.held);
            c.held.clear();
            bytes.insert(bytes.end(), m.bytes.begin(), m.bytes.end());
        } else {
            bytes = std::move(m.bytes);
        }
        if (m.split)
            split_into(c, std::move(bytes), m.split_size, d.chunks);
        else
            d.chunks.push_back({kind, std::move(bytes)});
    }
    // Held bytes nobody followed go out alone after their deadline, or at once when the connection
    // closes.
    if (!c.held.empty() && (now >= c.held_until || c.closing)) {
        d.chunks.push_back({SIM_OUTPUT_DATA, std::move(c.held)});
        c.held.clear();
    }
    if (c.closing) d.closed = true;
}

// Earliest moment this connection needs a turn: a delayed message, the held-bytes deadline or the
// next subscribed row. UINT64_MAX when nothing is pending.
uint64_t next_due(const connection &c) {
    uint64_t due = UINT64_MAX;
    for (const auto &m : c.delayed) due = std::min(due, m.due_us);
    if (!c.held.empty()) due = std::min(due, c.held_until);
    for (const auto &s : c.subs)
        if (s.on) due = std::min(due, s.due());
    return due;
}

// Runs one output callback with the mutex released; close waits on `delivered` until it ends.
void run_output(sim_tracker &t, std::unique_lock<std::mutex> &lk, const delivery &d,
                sim_output_kind_t kind, const uint8_t *data, size_t size) {
    // Set before unlocking so sim_tracker_close on another thread sees a callback in progress for
    // this id; it is reset and waiters are woken after the callback returns.
    t.callback_connection = d.connection;
    lk.unlock();
    d.output(d.user, kind, data, size);
    lk.lock();
    t.callback_connection = 0;
    t.delivered.notify_all();
}

// Each turn: apply a pending unplug, build due rows and collect output for every connection,
// deliver it and the queued events with the mutex released, then sleep until the next deadline or
// a wake.
void tracker_thread(sim_tracker *t) {
    std::unique_lock lk(t->mutex);
    while (!t->stop) {
        uint64_t now = clock_us(*t);
        // The first turn, with last_turn_us still 0, never counts as a stall.
        const bool after_stall = t->last_turn_us != 0 && now - t->last_turn_us > stall_us;
        t->last_turn_us = now;
        // The unplug requested by sim_tracker_unplug happens here. Every connection is marked
        // closing, so this same turn flushes and closes it before the UNPLUGGED event is
        // delivered.
        if (t->unplug_pending) {
            t->unplug_pending = false;
            if (t->plugged) {
                t->plugged = false;
                for (auto &[id, c] : t->connections) c->closing = true;
                t->events.push_back(SIM_EVENT_UNPLUGGED);
            }
        }
        std::vector<delivery> work;
        for (auto &[id, c] : t->connections) {
            if (!c->closing) generate_rows(*t, *c, now, after_stall);
            delivery d{id, c->output, c->user, {}};
            collect(*c, now, d);
            if (!d.chunks.empty() || d.closed) work.push_back(std::move(d));
        }
        std::vector<sim_event_t> events;
        // Events are swapped out, so events raised during the callbacks below wait for the next
        // turn.
        events.swap(t->events);

        for (auto &d : work) {
            // A connection closed by the host meanwhile gets nothing more.
            for (auto &piece : d.chunks) {
                // The mutex is released during each callback, so sim_tracker_close may have erased
                // the connection between chunks; it is checked before each one.
                if (!t->connections.count(d.connection)) break;
                run_output(*t, lk, d, piece.kind, piece.bytes.data(), piece.bytes.size());
            }
            // The id is gone before the last callback, so input and close see it closed.
            if (d.closed && t->connections.erase(d.connection))
                run_output(*t, lk, d, SIM_OUTPUT_CLOSED, nullptr, 0);
        }
        // The handler is re-read for each event, with the mutex released while it runs.
        for (auto e : events) {
            if (!t->on_event) continue;
            auto fn = t->on_event;
            void *user = t->event_user;
            lk.unlock();
            fn(user, e);
            lk.lock();
        }
        if (t->stop) break;
        // After any output or event the loop turns again without sleeping, since a burst cap may
        // have left rows due.
        if (!work.empty() || !events.empty() || t->unplug_pending) continue;

        // Sleeps until the earliest connection deadline, capped at max_wait_us; API calls that
        // queue work notify wake to cut the sleep short.
        uint64_t due = now + max_wait_us;
        for (auto &[id, c] : t->connections) due = std::min(due, next_due(*c));
        uint64_t after = clock_us(*t);
        if (due > after) t->wake.wait_for(lk, std::chrono::microseconds(due - after));
    }
}

}  // namespace

}  // namespace sim

using namespace sim;

extern "C" size_t sim_tracker_size(void) { return sizeof(sim_tracker); }

// Builds the tracker in caller memory after checking size, alignment and the profile's counts. A
// zero output frequency is refused.
extern "C" sim_error_t sim_tracker_create(void *memory, size_t size, const sim_profile_t *profile,
                                          sim_event_fn on_event, void *event_user,
                                          sim_tracker_t **out) {
    if (!memory || !profile || !out) return SIM_ERROR_INVALID_PARAMETER;
    if (size < sizeof(sim_tracker)) return SIM_ERROR_BUFFER_TOO_SMALL;
    if (reinterpret_cast<uintptr_t>(memory) % alignof(sim_tracker)) return SIM_ERROR_INVALID_PARAMETER;
    if (profile->frequency_count == 0 || profile->frequency_count > SIM_MAX_FREQUENCIES ||
        profile->frequency_index >= profile->frequency_count ||
        profile->illumination_mode_count > SIM_MAX_MODES ||
        profile->face_type_count > SIM_MAX_MODES || profile->camera_count > 2)
        return SIM_ERROR_INVALID_PARAMETER;
    for (uint32_t i = 0; i < profile->frequency_count; ++i)
        if (profile->frequencies[i].output == 0) return SIM_ERROR_INVALID_PARAMETER;
    // Placement construction: the caller keeps ownership of the block, and sim_tracker_destroy
    // only runs the destructor.
    auto *t = new (memory) sim_tracker;
    // Two copies: profile is what sim_tracker_get_profile reports, and where the clock start and
    // version_max are read. model.p is the working copy that rows and state use, and setters such
    // as sim_tracker_set_track_box change only it.
    t->profile = *profile;
    t->model.p = *profile;
    t->on_event = on_event;
    t->event_user = event_user;
    t->epoch = std::chrono::steady_clock::now();
    try {
        // If the thread cannot start, the object is torn down so the block can be reused.
        t->thread = std::thread(tracker_thread, t);
    } catch (...) {
        t->~sim_tracker();
        return SIM_ERROR_SYSTEM;
    }
    {
        std::lock_guard lk(t->mutex);
        // Stored so sim_tracker_close can tell when it runs on the tracker thread itself.
        t->thread_id = t->thread.get_id();
    }
    *out = t;
    return SIM_ERROR_NONE;
}

// Sets stop and wakes the thread under the mutex so a sleeping thread sees it, then joins before
// destroying. A null tracker is ignored.
extern "C" void sim_tracker_destroy(sim_tracker_t *t) {
    if (!t) return;
    {
        std::lock_guard lk(t->mutex);
        t->stop = true;
        t->wake.notify_all();
    }
    if (t->thread.joinable()) t->thread.join();
    t->~sim_tracker();
}

extern "C" sim_error_t sim_tracker_get_profile(const sim_tracker_t *t, sim_profile_t *out) {
    if (!t || !out) return SIM_ERROR_INVALID_PARAMETER;
    *out = t->profile;
    return SIM_ERROR_NONE;
}

extern "C" sim_error_t sim_tracker_set_firmware(sim_tracker_t *t, const char *version) {
    // The version must leave room for the terminating NUL in the fixed buffer.
    if (!t || !version || std::strlen(version) >= sizeof t->profile.firmware) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    std::snprintf(t->profile.firmware, sizeof t->profile.firmware, "%s", version);
    std::snprintf(t->model.p.firmware, sizeof t->model.p.firmware, "%s", version);
    return SIM_ERROR_NONE;
}

extern "C" uint64_t sim_tracker_clock_us(const sim_tracker_t *t) { return t ? clock_us(*t) : 0; }

extern "C" uint64_t sim_tracker_take_longest_row_delay_us(sim_tracker_t *t) {
    if (!t) return 0;
    std::lock_guard lk(t->mutex);
    // Returns the maximum and restarts it at 0.
    return std::exchange(t->longest_row_delay_us, 0);
}

// Refused while unplugged or while an unplug is still pending. Ids come from a running counter.
extern "C" sim_error_t sim_tracker_open(sim_tracker_t *t, sim_output_fn output, void *user,
                                        uint32_t *id) {
    if (!t || !output || !id) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    if (!t->plugged || t->unplug_pending) return SIM_ERROR_UNPLUGGED;
    if (t->connections.size() >= max_connections) return SIM_ERROR_TOO_MANY;
    auto c = std::make_unique<connection>();
    c->id = t->next_connection++;
    c->output = output;
    c->user = user;
    // Each connection's generator gets a different seed, so random splits differ between
    // connections.
    c->rng ^= c->id * 0x85EBCA6Bu;
    *id = c->id;
    t->connections.emplace(c->id, std::move(c));
    return SIM_ERROR_NONE;
}

extern "C" sim_error_t sim_tracker_input(sim_tracker_t *t, uint32_t id, const void *data,
                                         size_t size) {
    if (!t || (!data && size)) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    auto it = t->connections.find(id);
    if (it == t->connections.end()) return SIM_ERROR_NOT_FOUND;
    connection &c = *it->second;
    if (c.closing) return SIM_ERROR_NONE;  // the device has hung up; bytes go nowhere
    std::vector<framer::message> requests;
    // The framer keeps a partial message buffered until the rest arrives. Complete requests are
    // dispatched in order.
    c.input.feed({static_cast<const uint8_t *>(data), size}, requests);
    for (const auto &r : requests) {
        // A request that closes the connection stops the rest of this input from being handled.
        if (c.closing) break;
        dispatch(*t, c, r);
    }
    return SIM_ERROR_NONE;
}

// Removes the connection, then, except on the tracker thread (which would wait on itself), waits
// until no callback for this id is running. The wait happens even for an id the device already
// closed, which returns SIM_ERROR_NOT_FOUND.
extern "C" sim_error_t sim_tracker_close(sim_tracker_t *t, uint32_t id) {
    if (!t) return SIM_ERROR_INVALID_PARAMETER;
    std::unique_lock lk(t->mutex);
    bool found = t->connections.erase(id) != 0;
    // Also an id the device has just closed may still be in its last callback.
    if (std::this_thread::get_id() != t->thread_id)
        t->delivered.wait(lk, [&] { return t->callback_connection != id; });
    return found ? SIM_ERROR_NONE : SIM_ERROR_NOT_FOUND;
}

// Only flags the unplug; the tracker thread closes the connections and raises the event.
extern "C" sim_error_t sim_tracker_unplug(sim_tracker_t *t) {
    if (!t) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    if (!t->plugged) return SIM_ERROR_UNPLUGGED;
    t->unplug_pending = true;
    t->wake.notify_all();
    return SIM_ERROR_NONE;
}

// Does nothing while plugged. Otherwise it restarts the device model: protocol version 0, not
// paused, no power save, no calibration, no points.
extern "C" sim_error_t sim_tracker_replug(sim_tracker_t *t) {
    if (!t) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    if (t->plugged && !t->unplug_pending) return SIM_ERROR_NONE;
    // An unplug still in flight is finished by the thread first, so the events stay in order.
    t->unplug_pending = false;
    // Only true here when an unplug was pending; doing that unplug now queues UNPLUGGED before
    // REPLUGGED.
    if (t->plugged) {
        for (auto &[id, c] : t->connections) c->closing = true;
        t->events.push_back(SIM_EVENT_UNPLUGGED);
    }
    t->plugged = true;
    t->model.protocol_version = 0;
    t->model.paused = false;
    t->model.power_save = false;
    t->model.calibrating = false;
    t->model.points.clear();
    t->events.push_back(SIM_EVENT_REPLUGGED);
    t->wake.notify_all();
    return SIM_ERROR_NONE;
}

extern "C" int sim_tracker_is_plugged(const sim_tracker_t *t) {
    if (!t) return 0;
    std::lock_guard lk(t->mutex);
    return t->plugged && !t->unplug_pending;
}

// Answers an 18-byte timesync request, echoing its kind and id words. Kind 1 returns the clock as
// seconds and microseconds: 12,345,678 µs gives 12 and 345,678. Kind 2 returns the negotiated
// protocol version, or the profile's maximum before negotiation. The last two bytes are zero.
extern "C" sim_error_t sim_tracker_timesync_answer(sim_tracker_t *t, const void *request,
                                                   size_t size, uint8_t reply[18]) {
    if (!t || !request || !reply || size != 18) return SIM_ERROR_INVALID_PARAMETER;
    uint32_t words[4];
    std::memcpy(words, request, sizeof words);
    if (words[0] != 1 && words[0] != 2) return SIM_ERROR_INVALID_PARAMETER;
    uint32_t out[4] = {words[0], words[1], 0, 0};
    if (words[0] == 1) {
        uint64_t now = clock_us(*t);
        out[2] = uint32_t(now / 1000000u);
        out[3] = uint32_t(now % 1000000u);
    } else {
        std::lock_guard lk(t->mutex);
        out[2] = t->model.protocol_version ? t->model.protocol_version : t->profile.version_max;
    }
    std::memcpy(reply, out, sizeof out);
    reply[16] = reply[17] = 0;
    return SIM_ERROR_NONE;
}

extern "C" sim_error_t sim_tracker_get_state(const sim_tracker_t *t, sim_state_t *out) {
    if (!t || !out) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    const device_model &m = t->model;
    *out = {};
    out->protocol_version = m.protocol_version;
    out->calibrating = m.calibrating;
    out->calibration_points = uint32_t(m.points.size());
    out->calibration_id = m.calibration_id;
    out->paused = m.paused;
    out->power_save = m.power_save;
    out->remote_wake = m.remote_wake;
    out->exclusive_mode = m.exclusive;
    out->enabled_eye = m.p.enabled_eye;
    out->output_frequency = m.p.frequencies[m.p.frequency_index].output;
    out->open_connections = uint32_t(t->connections.size());
    out->file_count = uint32_t(m.files.size());
    out->rows_sent = t->rows_sent;
    return SIM_ERROR_NONE;
}

extern "C" size_t sim_tracker_request_log_count(const sim_tracker_t *t) {
    if (!t) return 0;
    std::lock_guard lk(t->mutex);
    return t->request_log.size();
}

// The record carries the full request size, so a caller can learn it with capacity 0 and then
// fetch all bytes; a short buffer gets a truncated copy.
extern "C" sim_error_t sim_tracker_request_log_entry(const sim_tracker_t *t, size_t index, sim_request_record_t *out,
                                                     uint8_t *bytes, size_t capacity) {
    if (!t || !out || (!bytes && capacity)) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    if (index >= t->request_log.size()) return SIM_ERROR_NOT_FOUND;
    const auto &e = t->request_log[index];
    *out = {e.connection, e.transaction, e.operation, uint32_t(e.raw.size())};
    if (capacity) std::memcpy(bytes, e.raw.data(), std::min(capacity, e.raw.size()));
    return SIM_ERROR_NONE;
}

// Connection 0 means every open connection. Closing connections are skipped, and
// SIM_ERROR_NOT_FOUND means none took the bytes. With with_next the bytes are held up to 1 s to
// leave glued to the next message.
extern "C" sim_error_t sim_tracker_inject(sim_tracker_t *t, uint32_t connection, const void *bytes, size_t size,
                                          int with_next) {
    if (!t || !bytes || !size) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    bool found = false;
    for (auto &[id, c] : t->connections) {
        if (connection && id != connection) continue;
        if (c->closing) continue;
        found = true;
        outgoing m;
        m.bytes.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + size);
        m.coalesce = with_next != 0;
        m.hold_us = 1000000;
        c->ready.push_back(std::move(m));
    }
    if (!found) return SIM_ERROR_NOT_FOUND;
    t->wake.notify_all();
    return SIM_ERROR_NONE;
}

// Calling with no fields, status, flags or count removes the override for that operation.
extern "C" sim_error_t sim_tracker_set_answer(sim_tracker_t *t, uint32_t operation, uint32_t status,
                                              const void *fields, size_t size, uint32_t flags, uint32_t count) {
    if (!t || (!fields && size)) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    if (!size && !status && !flags && !count) {
        t->answers.erase(operation);
        return SIM_ERROR_NONE;
    }
    auto &a = t->answers[operation];
    a.status = status;
    a.fields.assign(static_cast<const uint8_t *>(fields), static_cast<const uint8_t *>(fields) + size);
    a.flags = flags;
    a.count = count;
    return SIM_ERROR_NONE;
}

// Returns the row's size and copies it only when it fits, so capacity 0 asks for the size. The
// stamp is the current clock.
extern "C" size_t sim_tracker_build_row(sim_tracker_t *t, uint32_t stream_type, uint64_t index, uint8_t *out,
                                        size_t capacity) {
    if (!t || stream_type == 0 || stream_type >= max_stream_types || (!out && capacity)) return 0;
    std::lock_guard lk(t->mutex);
    const auto bytes = build_row(*t, stream_type, clock_us(*t), index);
    if (capacity >= bytes.size()) std::memcpy(out, bytes.data(), bytes.size());
    return bytes.size();
}

extern "C" uint64_t sim_tracker_request_count(const sim_tracker_t *t, uint32_t operation) {
    if (!t) return 0;
    std::lock_guard lk(t->mutex);
    auto it = t->request_counts.find(operation);
    return it == t->request_counts.end() ? 0 : it->second;
}

extern "C" sim_error_t sim_tracker_set_custom_command(sim_tracker_t *t, sim_custom_command_fn fn,
                                                      void *user) {
    if (!t) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    t->custom = fn;
    t->custom_user = user;
    return SIM_ERROR_NONE;
}

extern "C" sim_error_t sim_tracker_set_row_observer(sim_tracker_t *t, sim_row_observer_fn fn, void *user) {
    if (!t) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    t->row_observer = fn;
    t->row_observer_user = user;
    return SIM_ERROR_NONE;
}

// 3200 stores a fault text and 3210 a warning text; any other id is refused. The text is then sent
// to every connection.
extern "C" sim_error_t sim_tracker_notify_text(sim_tracker_t *t, uint32_t id, const char *text) {
    if (!t || !text || (id != 3200 && id != 3210)) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    (id == 3200 ? t->model.fault_text : t->model.warning_text) = text;
    writer w;
    w.string(text);
    notify_all(*t, id, w);
    return SIM_ERROR_NONE;
}

// Notifies only on a real change: 1271 when exclusive mode turns on, 1272 when it turns off.
extern "C" sim_error_t sim_tracker_set_exclusive_mode(sim_tracker_t *t, int on) {
    if (!t) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    if (t->model.exclusive == (on != 0)) return SIM_ERROR_NONE;
    t->model.exclusive = on != 0;
    notify_all(*t, on ? 1271 : 1272, writer{});
    return SIM_ERROR_NONE;
}

extern "C" sim_error_t sim_tracker_set_track_box(sim_tracker_t *t, const sim_point3_t box[8]) {
    if (!t || !box) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    // Only the working copy changes; sim_tracker_get_profile still reports the original track box.
    std::memcpy(t->model.p.track_box, box, sizeof t->model.p.track_box);
    notify_all(*t, 1410, writer{});
    return SIM_ERROR_NONE;
}
