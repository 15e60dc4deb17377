// The simulated lumora service: a transport server thread answering lmsp requests.
#include "tests/support/lumorasim/lumora_sim.h"

#include <poll.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace lumorasim {
namespace {

// The number of client slots the server is created with; it also sizes `parsers` and `held_back`,
// and only an initialize client id below it can become the push slot.
constexpr int kMaxClients = 16;
// The timeout passed to every blocking `transport_server_send`, both for answers in `send_to` and
// for pushes in `push`.
constexpr long long kSendTimeoutUs = 200000;

// A log sink that drops every message; `kQuiet` is handed to every create call here, so the
// simulator writes no logs.
void quiet(logging_level, void *, const char *, const char *, logging_tag_list, const logging_metadata *) {}
const logging_setup kQuiet{&quiet, 0, "lumorasim", nullptr};

// The builders' output callback: each call appends one piece to the vector given as `user`, so one
// vector can collect several frames, as the flood's batch of 64 poses does.
void collect(const void *frame, size_t length, void *user) {
    auto *out = static_cast<std::vector<uint8_t> *>(user);
    const auto *p = static_cast<const uint8_t *>(frame);
    out->insert(out->end(), p, p + length);
}

// Owns one lmsp context in inline storage; when creation fails `context` stays null, which the
// service constructor checks for `builder`.
struct context_box {
    alignas(16) unsigned char storage[LMSP_CONTEXT_STORAGE];
    lmsp_context_t *context = nullptr;
    context_box() { lmsp_context_create(&context, storage, sizeof storage, nullptr, kQuiet); }
    ~context_box() {
        if (context != nullptr) lmsp_context_destroy(context);
    }
};

} // namespace

struct service::impl {
    std::string url;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    settings config;
    std::vector<received> requests;
    // UINT32_MAX stands for no initialize seen yet; `restart` puts it back.
    uint32_t client_id = UINT32_MAX;
    // The subscription channel pushes go to: the initialized client's, until it leaves. Its slot
    // may then serve another connection (the client's new request channel after a reconnect),
    // which must not get pushes meant for the old one.
    int push_slot = -1;
    std::string device_url;
    std::vector<stream_status> statuses;

    // Backing storage for the transport server, sized for `kMaxClients` and reassigned by each
    // `listen`.
    std::vector<uint8_t> memory;
    transport_server_t *server = nullptr;
    alignas(16) unsigned char signal_memory[64];
    transport_signal_t *signal = nullptr;
    bool stopping = false;
    // While set, `run` neither waits on nor processes the server, and `push` and `flood_step`
    // refuse to write.
    bool held = false;
    // Slots whose disconnect was asked for during processing; `run` frees them once
    // `transport_server_process` returns.
    std::vector<int> leaving;
    // Work that touches the server's sockets runs on the server thread, between its waits.
    std::vector<std::function<void()>> work;
    // Ticket counters: each `on_server_thread` call takes the next `work_asked` value and waits
    // until `work_done` reaches it.
    uint64_t work_done = 0, work_asked = 0;
    std::thread thread;
    std::unique_ptr<context_box> parsers[kMaxClients]; // one per client slot, server thread only
    std::vector<uint8_t> held_back[kMaxClients];       // the rest of a frame cut short, server thread only
    context_box builder;                               // answers and pushes, under `lock`
    // The flood (see service::flood): its thread, and under `lock` the bytes of poses not yet
    // written whole, the slot they are for and how many poses they hold.
    std::thread flood_thread;
    // Cleared by `flood(false)`; `flood_run` checks it once per step, so the thread stops after at
    // most one step and one short wait.
    std::atomic<bool> flooding{false};
    std::vector<uint8_t> flood_bytes;
    size_t flood_written = 0;
    int flood_slot = -1;
    // `flood_next` is the rotation value the next batch starts at; `flood_whole` counts poses
    // whose batch was written completely.
    uint64_t flood_next = 0, flood_whole = 0;
    static constexpr uint64_t flood_batch = 64;

    // Under `lock`: one step of the flood. The descriptor to wait on when the socket is full, -1
    // when the step wrote something, -2 when there is nobody to write to.
    int flood_step() {
        // A new batch is built only when the last one went out whole or the push slot changed;
        // after a change the unsent rest is dropped and `flood_next` does not move, so the next
        // batch repeats those rotation values.
        if (flood_written == flood_bytes.size() || flood_slot != push_slot) {
            flood_bytes.clear();
            flood_written = 0;
            if (server == nullptr || held || push_slot < 0 || parsers[push_slot] == nullptr) return -2;
            const float position[3] = {0, 0, 600};
            const int valid[3] = {1, 1, 1};
            for (uint64_t i = 0; i < flood_batch; ++i) {
                // Each pose carries its running number as the first rotation value, e.g. the batch
                // at `flood_next` 128 holds 128 to 191.
                const float rotation[3] = {float(flood_next + i), 0, 0};
                lmsp_subscription_headpose(builder.context, 0, service::clock_us(), position, rotation, 1, valid,
                                           collect, &flood_bytes);
            }
            flood_slot = push_slot;
        }
        // A partial write advances `flood_written` only; the rest goes out on later steps before
        // any new batch is built.
        unsigned sent = 0;
        if (transport_server_send_some(server, flood_bytes.data() + flood_written,
                                       unsigned(flood_bytes.size() - flood_written), flood_slot,
                                       &sent) != TRANSPORT_ERROR_NO_ERROR) {
            flood_slot = -1; // the connection ended: its poses go with it
            return -2;
        }
        flood_written += sent;
        if (flood_written == flood_bytes.size()) {
            flood_next += flood_batch;
            flood_whole += flood_batch;
        }
        // Zero bytes taken means the socket is full, so the caller polls the client's descriptor;
        // e.g. a step that wrote 900 of 2000 bytes returns -1 and the next step resumes at byte
        // 900.
        return sent == 0 ? transport_server_client_descriptor(server, flood_slot) : -1;
    }

    // Runs on its own thread, taking `lock` for each step so requests, pushes and server work
    // interleave with the flood.
    void flood_run() {
        while (flooding) {
            int full = -1;
            {
                std::lock_guard<std::mutex> guard(lock);
                full = flood_step();
            }
            // Outside the lock: the server thread answers requests meanwhile.
            if (full >= 0) {
                // Waits at most 10 ms for the socket to take bytes, then takes the lock again.
                pollfd entry{full, POLLOUT, 0};
                poll(&entry, 1, 10);
            } else if (full == -2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // Creates the server on `url` in service mode with `kMaxClients` slots; on failure `server` is
    // left as the create call leaves it.
    bool listen() {
        memory.assign(transport_server_memory_size(kMaxClients), 0);
        return transport_server_create(&server, url.c_str(), TRANSPORT_MODE_SERVICE_1, kMaxClients, memory.data(),
                                       unsigned(memory.size()), kQuiet) == TRANSPORT_ERROR_NO_ERROR;
    }

    // The server thread's loop: run queued work under the lock and wake its waiters, wait on the
    // signal and (unless held or gone) the server, then process events and free leaving slots.
    // `stopping` is checked on both sides of the wait, so the destructor's signal ends the loop.
    void run() {
        for (;;) {
            transport_wait_object_t *objects[2] = {transport_signal_get_wait_object(signal), nullptr};
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) return;
                for (auto &job : work) job();
                work_done += work.size();
                work.clear();
                changed.notify_all();
                // Chosen under the lock, so a `hold` finished before this pass keeps the server
                // out of the wait.
                objects[1] = server != nullptr && !held ? transport_server_get_wait_object(server) : nullptr;
            }
            transport_wait(objects, objects[1] != nullptr ? 2 : 1, 100000, nullptr);
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) return;
            // Events arrive through `on_event` with `lock` held, so every handler may touch shared
            // state without locking.
            if (server != nullptr && !held) transport_server_process(server, &impl::on_event, this);
            // Slots are given up after processing, never from inside the server's callback.
            for (int slot : leaving) {
                parsers[slot].reset();
                if (slot == push_slot) push_slot = -1;
                if (server != nullptr) transport_server_disconnect_client(server, slot);
            }
            leaving.clear();
        }
    }

    // Ignores any slot outside the array. Connect gives the slot a fresh parser and clears its
    // held-back bytes so nothing from an earlier connection carries over; data is parsed only for
    // slots with a parser.
    static transport_callback_result_t on_event(const transport_server_event_t *event, transport_handshake_data_t *,
                                                void *user) {
        auto *self = static_cast<impl *>(user);
        const int slot = event->client;
        if (slot < 0 || slot >= kMaxClients) return 0;
        switch (event->kind) {
        case TRANSPORT_SERVER_EVENT_CONNECTED:
            self->parsers[slot] = std::make_unique<context_box>();
            self->held_back[slot].clear();
            break;
        case TRANSPORT_SERVER_EVENT_DISCONNECTED: self->leaving.push_back(slot); break;
        case TRANSPORT_SERVER_EVENT_DATA:
            if (self->parsers[slot] != nullptr) {
                // Set just before parsing because `on_request` receives only the impl, not the
                // slot.
                current_slot = slot;
                lmsp_parse_message(self->parsers[slot]->context, event->data, event->size, &impl::on_request, self);
            }
            break;
        default: break;
        }
        return 1;
    }

    static inline int current_slot = -1;

    // What an answer held back for the slot goes out first, in the same write.
    void send_to(int slot, std::vector<uint8_t> bytes) {
        bytes.insert(bytes.begin(), held_back[slot].begin(), held_back[slot].end());
        held_back[slot].clear();
        if (!bytes.empty()) transport_server_send(server, bytes.data(), unsigned(bytes.size()), slot, kSendTimeoutUs);
    }

    // The answer to one request by its record type, with the configured result.
    std::vector<uint8_t> answer(uint32_t type, uint32_t id) {
        lmsp_context_t *c = builder.context;
        std::vector<uint8_t> out;
        const auto result = lmsp_op_error_t(config.results.count(type) ? config.results[type] : 0);
        switch (type) {
        case LMSP_MESSAGE_REQUEST_INITIALIZE: lmsp_response_initialize(c, id, result, config.flags, collect, &out); break;
        case LMSP_MESSAGE_REQUEST_HEADPOSE_START: lmsp_response_headpose_start(c, id, result, collect, &out); break;
        case LMSP_MESSAGE_REQUEST_HEADPOSE_STOP: lmsp_response_headpose_stop(c, id, result, collect, &out); break;
        case LMSP_MESSAGE_REQUEST_DEVICE_LIST_CHANGES_START:
            lmsp_response_device_list_changes_start(c, id, result, collect, &out);
            break;
        case LMSP_MESSAGE_REQUEST_DEVICE_LIST_CHANGES_STOP:
            lmsp_response_device_list_changes_stop(c, id, result, collect, &out);
            break;
        case LMSP_MESSAGE_REQUEST_GET_DISPLAY_INFO:
            lmsp_response_get_display_info(c, id, result, config.display_name.c_str(), 1920, 1080, collect, &out);
            break;
        case LMSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS: lmsp_response_notify_stream_status(c, id, collect, &out); break;
        case LMSP_MESSAGE_REQUEST_LIST_DEVICES:
            lmsp_response_list_devices(c, id, result, config.devices.data(), int(config.devices.size()), collect, &out);
            break;
        case LMSP_MESSAGE_REQUEST_SET_FW_UPGRADE_ALLOWED:
            lmsp_response_set_fw_upgrade_allowed(c, id, result, collect, &out);
            break;
        case LMSP_MESSAGE_REQUEST_SEND_STATISTICS: lmsp_response_send_statistics(c, id, result, collect, &out); break;
        case LMSP_MESSAGE_REQUEST_LIST_PROFILES:
            lmsp_response_list_profiles(c, id, result, config.profiles.data(), int(config.profiles.size()), collect,
                                        &out);
            break;
        case LMSP_MESSAGE_REQUEST_GET_CURRENT_PROFILE:
            lmsp_response_get_current_profile(c, id, result, &config.current, collect, &out);
            break;
        case LMSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE: lmsp_response_set_current_profile(c, id, result, collect, &out); break;
        default: lmsp_signal_invalid_operation(c, id, LMSP_OP_ERROR_NO_ERROR, collect, &out); break;
        }
        return out;
    }

    // Records the request, updates the state the test reads, wakes waiters, then answers as the
    // type's configured fault says.
    static void on_request(const lmsp_message_t *m, void *user) {
        auto *self = static_cast<impl *>(user);
        const int slot = current_slot;
        self->requests.push_back({m->id, m->type});
        if (m->type == LMSP_MESSAGE_REQUEST_INITIALIZE) {
            self->client_id = m->op.request_initialize.client_id;
            // The client id is taken as the slot for pushes: id 3 sends pushes to slot 3, while id
            // 20 (not below 16) leaves no push slot.
            self->push_slot = self->client_id < uint32_t(kMaxClients) ? int(self->client_id) : -1;
            self->device_url = m->op.request_initialize.device_url ? m->op.request_initialize.device_url : "";
        }
        if (m->type == LMSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS) {
            const auto &r = m->op.request_notify_stream_status;
            stream_status st;
            for (int i = 0; r.started && i < r.started_count; ++i) st.started.push_back(r.started[i]);
            for (int i = 0; r.stopped && i < r.stopped_count; ++i) st.stopped.push_back(r.stopped[i]);
            self->statuses.push_back(std::move(st));
        }
        // Stores a copy of the profile, so later `get current profile` answers return it.
        if (m->type == LMSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE) self->config.current = *m->op.request_set_current_profile.profile;
        const fault f = self->config.faults.count(m->type) ? self->config.faults[m->type] : fault::none;
        // Waiters are woken before any answer, so a silent or closing fault is still counted.
        self->changed.notify_all();
        std::vector<uint8_t> out, behind;
        switch (f) {
        case fault::silent: return;
        // The disconnect is deferred through `leaving`, since this runs inside the server's
        // callback.
        case fault::close: self->leaving.push_back(slot); return;
        case fault::half_close: {
            out = self->answer(m->type, m->id);
            // Half the answer, then the connection goes: a 40-byte answer sends 20 bytes.
            out.resize(out.size() / 2);
            self->send_to(slot, out);
            self->leaving.push_back(slot);
            return;
        }
        // The answer carries an id 1000 above the request's.
        case fault::wrong_id: out = self->answer(m->type, m->id + 1000); break;
        case fault::late_first:
            // An answer for the previous id goes out first, then the real one in a second write.
            out = self->answer(m->type, m->id - 1);
            self->send_to(slot, out);
            out = self->answer(m->type, m->id);
            break;
        case fault::wrong_member:
            // A valid response of another operation, answering a request that asked for something
            // else.
            lmsp_response_wearable_start(self->builder.context, m->id, LMSP_OP_ERROR_NO_ERROR, collect, &out);
            break;
        case fault::invalid_op:
            lmsp_signal_invalid_operation(self->builder.context, m->id, LMSP_OP_ERROR_NO_ERROR, collect, &out);
            break;
        // 24 bytes of one repeated value, sent in place of any answer.
        case fault::garbage: out.assign(24, 0x5A); break;
        case fault::split: {
            out = self->answer(m->type, m->id);
            // Two writes: the first half through `send_to` here, the rest by the common send
            // below.
            const size_t half = out.size() / 2;
            self->send_to(slot, std::vector<uint8_t>(out.begin(), out.begin() + long(half)));
            out.erase(out.begin(), out.begin() + long(half));
            break;
        }
        // For a 40-byte answer: the answer plus the copy's first 20 bytes go now (60 bytes) and
        // its last 20 wait in `held_back` for the slot's next answer.
        case fault::part_behind: {
            // A late copy of the answer, which the client passes over once its next request waits.
            out = self->answer(m->type, m->id);
            const std::vector<uint8_t> copy = out;
            const size_t half = copy.size() / 2;
            out.insert(out.end(), copy.begin(), copy.begin() + long(half));
            behind.assign(copy.begin() + long(half), copy.end());
            break;
        }
        case fault::none: out = self->answer(m->type, m->id); break;
        }
        self->send_to(slot, out);
        // Every other fault leaves `behind` empty, so this also clears what `send_to` already
        // sent.
        self->held_back[slot] = std::move(behind);
    }

    // Refuses without a server, while held, before an initialize chose a slot, or once that slot's
    // parser is gone; otherwise true only if the send succeeded.
    bool push(const std::vector<uint8_t> &bytes) {
        if (server == nullptr || held || push_slot < 0 || parsers[push_slot] == nullptr) return false;
        return transport_server_send(server, bytes.data(), unsigned(bytes.size()), push_slot, kSendTimeoutUs) ==
               TRANSPORT_ERROR_NO_ERROR;
    }

    // Clears the push slot first so no push targets a slot being closed; runs on the server thread
    // through `on_server_thread`.
    void drop_all() {
        push_slot = -1;
        for (int slot = 0; slot < kMaxClients; ++slot)
            if (parsers[slot] != nullptr) {
                parsers[slot].reset();
                transport_server_disconnect_client(server, slot);
            }
    }
};

// `ok_` needs the builder context, the signal and a listening server, in that order; the server
// thread starts only when all three succeed.
service::service(const std::string &name) : impl_(std::make_unique<impl>()), url_("qivra-lmsp://" + name) {
    impl_->url = url_;
    ok_ = impl_->builder.context != nullptr &&
          transport_signal_create(&impl_->signal, impl_->signal_memory, sizeof impl_->signal_memory, kQuiet) ==
              TRANSPORT_ERROR_NO_ERROR &&
          impl_->listen();
    if (ok_) impl_->thread = std::thread([this] { impl_->run(); });
}

// The flood stops first, since its thread writes to the server; then the loop is stopped and
// joined before parsers, server and signal are destroyed.
service::~service() {
    flood(false);
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->stopping = true;
    }
    if (impl_->signal != nullptr) transport_signal_raise(impl_->signal);
    if (impl_->thread.joinable()) impl_->thread.join();
    for (auto &p : impl_->parsers) p.reset();
    if (impl_->server != nullptr) transport_server_destroy(impl_->server);
    if (impl_->signal != nullptr) transport_signal_destroy(impl_->signal);
}

// The change runs under the lock, so answers built on the server thread never see half of it.
void service::configure(const std::function<void(settings &)> &change) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    change(impl_->config);
}

std::vector<received> service::log() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->requests;
}

// Counts only requests of this record type among all received so far.
size_t service::count(uint32_t type) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    size_t n = 0;
    for (const received &r : impl_->requests) n += r.type == type ? 1 : 0;
    return n;
}

uint32_t service::last_client_id() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->client_id;
}

std::vector<stream_status> service::stream_statuses() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->statuses;
}

// Clears every flag, then sets the ones for the given features; a feature whose index is negative
// is skipped.
void offer_only(settings &s, std::initializer_list<services_feature_t> features) {
    for (uint32_t &flag : s.flags) flag = 0;
    for (services_feature_t f : features)
        if (const int i = services_internal::feature_flag_index(f); i >= 0) s.flags[i] = 1;
}

std::string service::last_device_url() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->device_url;
}

// True once at least `n` requests arrived within the timeout; `changed` is notified on each
// request and each drained work queue.
bool service::wait_for_requests(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> guard(impl_->lock);
    return impl_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                   [&] { return impl_->requests.size() >= n; });
}

bool service::wait_for_count(uint32_t type, size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> guard(impl_->lock);
    return impl_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
        size_t seen = 0;
        for (const received &r : impl_->requests) seen += r.type == type ? 1 : 0;
        return seen >= n;
    });
}

// Builds a frame with fixed pose values without sending it; the lock is taken because `builder` is
// shared with the server thread.
std::vector<uint8_t> service::headpose_frame(int64_t timestamp) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const float position[3] = {1, 2, 3}, rotation[3] = {4, 5, 6};
    const int valid[3] = {1, 1, 1};
    std::vector<uint8_t> out;
    lmsp_subscription_headpose(impl_->builder.context, 0, timestamp, position, rotation, 1, valid, collect, &out);
    return out;
}

// Monotonic time in microseconds: 2 s and 500000123 ns gives 2500000.
int64_t service::clock_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Sends from the calling thread under the lock rather than through the server thread; false when
// `push` refuses or the send fails.
bool service::push_headpose(int64_t timestamp, const float position[3], const float rotation[3]) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const int valid[3] = {1, 1, 1};
    std::vector<uint8_t> out;
    lmsp_subscription_headpose(impl_->builder.context, 0, timestamp, position, rotation, 1, valid, collect, &out);
    return impl_->push(out);
}

bool service::push_device_list_change(int64_t timestamp, const char *url, uint32_t change, uint32_t readiness) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    std::vector<uint8_t> out;
    lmsp_subscription_device_list_change(impl_->builder.context, timestamp, 0, url, change, readiness, collect, &out);
    return impl_->push(out);
}

bool service::push_raw(const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->push(bytes);
}

// Queues the job, raises the signal to cut the server's wait short, and blocks until `run` has
// drained the queue up to this ticket; two jobs queued together get tickets 1 and 2 and both wait
// for `work_done` 2.
void service::on_server_thread(const std::function<void()> &job) {
    std::unique_lock<std::mutex> guard(impl_->lock);
    impl_->work.push_back(job);
    const uint64_t ticket = ++impl_->work_asked;
    transport_signal_raise(impl_->signal);
    impl_->changed.wait(guard, [&] { return impl_->work_done >= ticket; });
}

// `exchange` makes a repeated on or off do nothing; turning off joins the thread after its loop
// sees the flag.
void service::flood(bool on) {
    if (on == impl_->flooding.exchange(on)) return;
    if (on)
        impl_->flood_thread = std::thread([this] { impl_->flood_run(); });
    else if (impl_->flood_thread.joinable())
        impl_->flood_thread.join();
}

// Poses in batches written completely, always a multiple of 64.
uint64_t service::flooded() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->flood_whole;
}

void service::close_clients() {
    on_server_thread([this] { impl_->drop_all(); });
}

// Runs on the server thread, so once it returns the loop takes no further events.
void service::hold() {
    on_server_thread([this] { impl_->held = true; });
}

// The signal wakes a waiting loop so it puts the server back into its wait at once.
void service::release() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->held = false;
    transport_signal_raise(impl_->signal);
}

// Runs on the server thread: clients are dropped, the server is destroyed and recreated on the
// same url, and the client id reset; returns whether listening again succeeded.
bool service::restart() {
    bool listening = false;
    on_server_thread([&] {
        impl_->drop_all();
        if (impl_->server != nullptr) transport_server_destroy(impl_->server);
        impl_->server = nullptr;
        impl_->client_id = UINT32_MAX;
        listening = impl_->listen();
    });
    return listening;
}

} // namespace lumorasim
