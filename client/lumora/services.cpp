// The lumora service client: connect and initialize, one blocking exchange per request,
// subscription processing, reconnect and term.
#include "foundation/qivra_build.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <tuple>

#include "client/lumora/lmsp_fields.h"
#include "client/lumora/services.h"
#include "foundation/transport/transport_trusted.h"

// Each channel's transport client is built in place in the channel's storage, so the client type
// must fit in it.
static_assert(sizeof(transport_client_t) <= SERVICES_CHANNEL_STORAGE, "a channel's client must fit its storage");

namespace {

// Numbers returned by the public functions; services_error_from_lmsp_op_error can also give 8, 9
// and 10.
enum result : int {
    ok = 0,
    does_not_fit = 1,
    connection_failed = 2,
    wrong_id = 3,
    unexpected_message = 4,
    not_offered = 5,
    unparseable = 6,
    internal = 7,
    timed_out = 11,
    no_resources = 12,
    not_yet = 13,
};

// phase_none: nothing started; phase_handshakes: both channels opening; phase_answer: a request
// sent during the connect awaits its answer (awaited_id, awaited_type).
enum connect_phase : int { phase_none = 0, phase_handshakes = 1, phase_answer = 2 };

// The eight features, by the response_initialize field that offers each.
constexpr int feature_fields[SERVICES_FEATURE_COUNT] = {1, 2, 3, 8, 10, 9, 13, 7};

// Tells threads apart without a system call: the address of a byte each thread has of its own.
uintptr_t this_thread_token() {
    // thread_local gives each live thread a distinct address, and no object's address is null, so
    // 0 can mark "no holder".
    static thread_local char mark;
    return reinterpret_cast<uintptr_t>(&mark);
}

// What the service protocol and the channels saw goes to the application at debug level: a
// public function that fails reports it in its own line, and the module says once what the
// service's trouble costs the application.
void below_public_log(logging_level level, void *user, const char *tag, const char *text, logging_tag_list tags,
                      const logging_metadata *attributes) {
    internal_log(std::max(level, LOGGING_LEVEL_DEBUG), user, tag, text, tags, attributes);
}

// The user pointer is the api given to setup or prepare.
void *alloc_wrapper(void *user, size_t size) { return internal_api_alloc(static_cast<qivra_api_t *>(user), size); }
void free_wrapper(void *user, void *block) { internal_api_free(static_cast<qivra_api_t *>(user), block); }

// What a request wants from its answer.
struct answer_output {
    // Always set; the output pointers below are used only by the answer type that needs them.
    uint32_t expected; // the record type that answers this request
    services_display_info_t *display = nullptr;
    services_device_callback_t devices = nullptr;
    void *devices_user = nullptr;
    int *profile_count = nullptr;
    services_profile_t *profiles = nullptr;
    int capacity = 0;
    services_profile_t *profile = nullptr;
};

struct answer_state {
    // The shared state of one wait; taken turns true once any message with this id arrives,
    // whatever it holds.
    services_t *s;
    uint32_t id;
    const answer_output *output;
    int result;
    bool taken;
};

int profile_kind(uint32_t value) { return value == 1 || value == 2 ? int(value) : 0; }

void copy_text(char *out, size_t size, const char *text) {
    // strnlen stops at size - 1 bytes: size 4 and "abcdef" give "abc".
    const size_t length = strnlen(text, size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// Stored atomically because services_supports_feature reads them without a mutex; only a flag of
// exactly 1 counts as offered.
void set_features(services_t *s, const lmsp_op_response_initialize_t &answer) {
    for (int f = 0; f < SERVICES_FEATURE_COUNT; ++f)
        for (int i = 0; i < LMSP_FEATURE_FLAG_COUNT; ++i)
            if (lmsp_fields::feature_flag_fields[i] == feature_fields[f])
                __atomic_store_n(&s->features[f], answer.flags[i] == 1, __ATOMIC_RELAXED);
}

void handle_response(answer_state &st, const lmsp_message_t &m) {
    // Set first, so any message with this id ends the wait, even an error or a type mismatch.
    st.taken = true;
    const answer_output &out = *st.output;
    if (m.type == LMSP_MESSAGE_SIGNAL_INVALID_OPERATION) {
        st.result = not_offered;
        return;
    }
    // Only the answer to this request fills this request's output.
    if (m.type != out.expected) {
        st.result = unexpected_message;
        return;
    }
    // These two answers count as success; every other type's result goes through the op-error map.
    const int service_result = m.type == LMSP_MESSAGE_RESPONSE_SET_CURRENT_PROFILE ||
                                       m.type == LMSP_MESSAGE_RESPONSE_NOTIFY_STREAM_STATUS
                                   ? 0
                                   : services_error_from_lmsp_op_error(m.op.result.result);
    // Features are learned even when the initialize answer reports an error.
    if (m.type == LMSP_MESSAGE_RESPONSE_INITIALIZE) set_features(st.s, m.op.response_initialize);
    if (service_result != ok) {
        st.result = service_result;
        return;
    }
    switch (m.type) {
    case LMSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO: {
        const char *name = m.op.response_get_display_info.display_name;
        const size_t length = name == nullptr ? 0 : std::strlen(name);
        // The name must fit with its terminator; a null name copies as an empty string.
        if (length >= sizeof out.display->name) {
            st.result = does_not_fit;
            return;
        }
        std::memcpy(out.display->name, name == nullptr ? "" : name, length + 1);
        out.display->first_number = m.op.response_get_display_info.first_number;
        out.display->second_number = m.op.response_get_display_info.second_number;
        break;
    }
    case LMSP_MESSAGE_RESPONSE_LIST_DEVICES:
        for (int i = 0; i < m.op.response_list_devices.count; ++i) {
            const lmsp_device_entry_t &d = m.op.response_list_devices.devices[i];
            services_enumerated_device_t device{};
            copy_text(device.device_url, sizeof device.device_url, d.device_url);
            copy_text(device.text_1, sizeof device.text_1, d.text_1);
            copy_text(device.text_2, sizeof device.text_2, d.text_2);
            copy_text(device.text_3, sizeof device.text_3, d.text_3);
            copy_text(device.text_4, sizeof device.text_4, d.text_4);
            copy_text(device.text_5, sizeof device.text_5, d.text_5);
            // Readiness above 7 is clamped to 7.
            device.readiness = d.readiness > 7 ? 7 : d.readiness;
            if (out.devices != nullptr) out.devices(&device, out.devices_user);
        }
        break;
    case LMSP_MESSAGE_RESPONSE_LIST_PROFILES: {
        const auto &list = m.op.response_list_profiles;
        // A list needs one more slot than it has entries: with capacity 4, three profiles fit and
        // four give does_not_fit, with nothing written.
        if (list.count >= out.capacity) {
            st.result = does_not_fit;
            return;
        }
        for (int i = 0; i < list.count; ++i) {
            copy_text(out.profiles[i].name, sizeof out.profiles[i].name, list.profiles[i].name);
            // List entries arrive unmapped from the parser, so the kind is mapped here.
            out.profiles[i].kind = profile_kind(list.profiles[i].first_value);
        }
        *out.profile_count = list.count;
        break;
    }
    case LMSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE:
        copy_text(out.profile->name, sizeof out.profile->name, m.op.response_get_current_profile.profile->name);
        out.profile->kind = profile_kind(m.op.response_get_current_profile.profile->first_value);
        break;
    default: break;
    }
}

// The service answers in order: an answer to request N settles every request posted before it.
void note_answered(services_t *s, uint32_t id) {
    // Ignores ids already settled and ids never issued, so answered_through only moves forward.
    if (id <= s->answered_through || id > s->request_counter) return;
    s->answered_through = id;
    // The next outstanding post gets a fresh full timeout counted from this answer.
    if (s->answered_through < s->posted_through)
        s->posted_deadline_us = sif_get_timestamp_us(s->sif) + SERVICES_ANSWER_TIMEOUT_US;
}

void response_message(const lmsp_message_t *m, void *user) {
    auto &st = *static_cast<answer_state *>(user);
    // Every answer, late ones included, moves the posted-request mark first.
    note_answered(st.s, m->id);
    if (st.taken) return;
    if (m->id == st.id) {
        handle_response(st, *m);
    } else if (m->id > st.id || m->id == 0) {
        // A newer id, or id 0, means the stream is out of step with this request.
        st.result = wrong_id;
    }
    // An older id is the late answer of a request that timed out: dropped, the wait goes on.
}

bool response_receive(const void *data, unsigned size, void *user) {
    auto &st = *static_cast<answer_state *>(user);
    const int parsed = lmsp_parse_message(st.s->request.lmsp, data, size, &response_message, &st);
    // Part of another frame may have come behind the answer in the same read: the context keeps
    // it for the next request, and the answer taken ends this one's wait.
    if (parsed == LMSP_ERROR_NEED_MORE_DATA) return !st.taken;
    // An earlier result such as wrong_id is kept rather than overwritten by unparseable.
    if (parsed != LMSP_ERROR_NO_ERROR && st.result == ok) st.result = unparseable;
    // It also stops after a whole read that held no answer, so poll_answer can look at the state
    // before reading on.
    return false;
}

// Reads what the request channel holds without waiting: the answer's result once it is in,
// not_yet while it is not.
int poll_answer(services_t *s, answer_state &st) {
    for (;;) {
        const transport_error_t received = transport_client_receive(s->request.client, &response_receive, &st);
        // NO_ERROR means the channel ran dry without the callback stopping it.
        if (received == TRANSPORT_ERROR_NO_ERROR) return not_yet;
        // OPERATION_ABORTED is read as the stop that response_receive asked for; any other error
        // counts as a broken connection.
        if (received != TRANSPORT_ERROR_OPERATION_ABORTED) return connection_failed;
        if (st.result != ok) return st.result;
        if (st.taken) return ok;
        // A whole message that was not the answer (a late one passed over): more may follow.
    }
}

int wait_for_response(services_t *s, uint32_t id, const answer_output &output) {
    // One deadline for the whole wait, not per slice, so unrelated traffic cannot stretch it.
    const uint64_t deadline = sif_get_timestamp_us(s->sif) + SERVICES_ANSWER_TIMEOUT_US;
    answer_state st{s, id, &output, ok, false};
    for (;;) {
        if (sif_get_timestamp_us(s->sif) >= deadline) return timed_out;
        transport_wait_object_t *object = transport_client_get_wait_object(s->request.client);
        const transport_error_t waited = transport_wait(&object, 1, SERVICES_WAIT_SLICE_US, nullptr);
        // A slice with no data only goes back to check the deadline.
        if (waited == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (waited != TRANSPORT_ERROR_NO_ERROR) return connection_failed;
        if (const int r = poll_answer(s, st); r != not_yet) return r;
    }
}

void send_callback(const void *frame, size_t length, void *user) {
    auto *s = static_cast<services_t *>(user);
    // A zero-length frame is refused without touching the transport; send_request reads this field
    // after the builder returns.
    s->send_result = length == 0 ? TRANSPORT_ERROR_INVALID_PARAMETER
                                 : transport_client_send(s->request.client, frame, unsigned(length),
                                                         s->send_timeout_us);
}

// Builds and sends one request under a fresh id (the request mutex held, or the client owned
// alone); `build` calls one builder with the id, the send hook and the client.
template <class Build> int send_request(services_t *s, uint32_t *id, long long send_timeout_us, Build &&build) {
    *id = ++s->request_counter;
    s->send_result = TRANSPORT_ERROR_INTERNAL; // stays when the builder sends nothing
    s->send_timeout_us = send_timeout_us;
    // send_result is read right after build returns, so the hook must have run inside the builder.
    if (build(s->request.lmsp, *id, &send_callback, static_cast<void *>(s)) != LMSP_ERROR_NO_ERROR) return internal;
    // Only connection_failed passes through; other send errors count as internal.
    if (s->send_result == TRANSPORT_ERROR_CONNECTION_FAILED) return connection_failed;
    if (s->send_result != TRANSPORT_ERROR_NO_ERROR) return internal;
    return ok;
}

// Sends one request of a connected client and waits for its answer.
template <class Build> int exchange(services_t *s, const answer_output &output, Build &&build) {
    if (!s->connected || s->request.client == nullptr || s->request.lmsp == nullptr) return connection_failed;
    uint32_t id = 0;
    if (const int sent = send_request(s, &id, SERVICES_SEND_TIMEOUT_US, build); sent != ok) return sent;
    return wait_for_response(s, id, output);
}

template <class Build> int request(services_t *s, int feature, const answer_output &output, Build &&build) {
    if (s == nullptr || s->request_mutex == nullptr) return internal;
    sif_mutex_lock(s->request_mutex);
    // A negative feature skips the check; a feature not offered returns without sending.
    const int r = feature >= 0 && !s->features[feature] ? int(not_offered) : exchange(s, output, build);
    sif_mutex_unlock(s->request_mutex);
    return r;
}

void handshake_callback(const transport_handshake_data_t *items, int count, void *user) {
    // Only item type 0 is taken, the client id that the initialize request later carries; a later
    // type-0 item overwrites an earlier one.
    for (int i = 0; i < count; ++i)
        if (items[i].type == 0) *static_cast<int64_t *>(user) = items[i].value;
}

void close_channel(services_channel_t &channel) {
    if (channel.client != nullptr) transport_client_destroy(channel.client);
    channel.client = nullptr;
}

void destroy_contexts(services_t *s) {
    for (services_channel_t *c : {&s->request, &s->subscription}) {
        if (c->lmsp != nullptr) lmsp_context_destroy(c->lmsp);
        c->lmsp = nullptr;
    }
}

bool create_contexts(services_t *s) {
    for (services_channel_t *c : {&s->request, &s->subscription})
        if (lmsp_context_create(&c->lmsp, c->lmsp_storage, sizeof c->lmsp_storage, &s->allocator, s->log) != 0) {
            c->lmsp = nullptr;
            destroy_contexts(s);
            return false;
        }
    return true;
}

// A holder of the name the client does not trust: said once at warning level with its user,
// then at debug level, like an absent service.
void report_untrusted(services_t *s, transport_client_t *channel) {
    uint32_t uid = 0;
    // Nothing is logged when the peer's user cannot be read or is trusted.
    if (channel == nullptr || transport_client_get_peer_credentials(channel, nullptr, &uid) != TRANSPORT_ERROR_NO_ERROR ||
        transport_trusted::trusted_uid(uid))
        return;
    const bool first = !s->connect.untrusted_said;
    s->connect.untrusted_said = true;
    internal_logf(s->api, first ? QIVRA_LOG_LEVEL_WARNING : QIVRA_LOG_LEVEL_DEBUG,
                  "The lumora service's name \"%s\" is held by a process of user %u, which is not trusted: "
                  "the service counts as absent",
                  s->service_url, unsigned(uid));
}

// Ends the connect under way (or the connection) with `result`: the channels are closed and
// the next step begins anew.
int give_up(services_t *s, int result) {
    // Only the channels close; the lmsp contexts stay until begin_connect replaces them.
    close_channel(s->subscription);
    close_channel(s->request);
    s->connected = false;
    s->connect.phase = phase_none;
    return result;
}

int begin_connect(services_t *s) {
    give_up(s, ok);
    destroy_contexts(s); // no piece of a frame from the last connection is read as the start of one
    if (!create_contexts(s)) return give_up(s, connection_failed);
    services_connect_t &c = s->connect;
    // -1 until the subscription handshake reports an id; a connect that finishes its handshakes
    // without one fails.
    c.client_id = -1;
    c.next_restart = 0;
    // Requests posted on the old connection are forgotten: nothing counts as outstanding.
    s->posted_through = s->answered_through = s->request_counter;
    for (services_channel_t *channel : {&s->request, &s->subscription}) {
        const bool subscription = channel == &s->subscription;
        transport_client_t *opened = nullptr;
        // Only the subscription channel asks for handshake data, which carries the client id.
        const transport_error_t e = transport_trusted::client_begin(
            &opened, subscription ? &c.subscription_progress : &c.request_progress, s->service_url,
            subscription ? TRANSPORT_MODE_SERVICE_2 : TRANSPORT_MODE_SERVICE_1,
            subscription ? &handshake_callback : nullptr, subscription ? &c.client_id : nullptr, channel->storage,
            sizeof channel->storage, s->log);
        if (e != TRANSPORT_ERROR_NO_ERROR) return give_up(s, connection_failed);
        channel->client = opened;
    }
    c.phase = phase_handshakes;
    // One deadline covers both handshakes.
    c.deadline_us = sif_get_timestamp_us(s->sif) + SERVICES_CONNECT_TIMEOUT_US;
    return not_yet;
}

// What is started again once the service has taken the device: what was on before.
bool next_restart(services_t *s, uint32_t *expected, int (**builder)(lmsp_context_t *, uint32_t, lmsp_send_hook_t, void *)) {
    services_connect_t &c = s->connect;
    while (c.next_restart < 2) {
        // The counter goes 0, 1, 2 and is reset only in begin_connect, so each restart is sent at
        // most once per connect however often advance_connect runs.
        const int which = c.next_restart++;
        if (which == 0 && __atomic_load_n(&s->headpose_on, __ATOMIC_RELAXED)) {
            *expected = LMSP_MESSAGE_RESPONSE_HEADPOSE_START;
            *builder = &lmsp_request_headpose_start;
            return true;
        }
        if (which == 1 && __atomic_load_n(&s->device_list_changes_on, __ATOMIC_RELAXED)) {
            *expected = LMSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_START;
            *builder = &lmsp_request_device_list_changes_start;
            return true;
        }
    }
    return false;
}

template <class Build> int await(services_t *s, uint32_t expected, Build &&build) {
    services_connect_t &c = s->connect;
    uint32_t id = 0;
    // A failed send ends the whole connect.
    if (send_request(s, &id, SERVICES_SEND_TIMEOUT_US, build) != ok) return give_up(s, connection_failed);
    c.phase = phase_answer;
    c.awaited_id = id;
    c.awaited_type = expected;
    // Each awaited request gets its own answer deadline.
    c.deadline_us = sif_get_timestamp_us(s->sif) + SERVICES_ANSWER_TIMEOUT_US;
    return not_yet;
}

// Takes the connect under way as far as the service has come, without waiting; both mutexes
// held (or the client owned alone).
int advance_connect(services_t *s) {
    services_connect_t &c = s->connect;
    if (c.phase == phase_none) {
        // begin_connect returns not_yet on success, so the handshakes start in this same call.
        if (const int r = begin_connect(s); r != not_yet) return r;
    }
    if (c.phase == phase_handshakes) {
        bool request_done = false, subscription_done = false;
        for (auto [channel, progress, done] :
             {std::tuple{&s->request, &c.request_progress, &request_done},
              std::tuple{&s->subscription, &c.subscription_progress, &subscription_done}}) {
            // A peer that is not trusted shows up here as a failed advance; report_untrusted logs
            // only in that case.
            if (transport_trusted::client_advance(channel->client, progress, done) != TRANSPORT_ERROR_NO_ERROR) {
                report_untrusted(s, channel->client);
                return give_up(s, connection_failed);
            }
        }
        if (!request_done || !subscription_done)
            return sif_get_timestamp_us(s->sif) >= c.deadline_us ? give_up(s, timed_out) : int(not_yet);
        if (c.client_id < 0) return give_up(s, connection_failed);
        const uint32_t client_id = uint32_t(c.client_id);
        if (const int r = await(s, LMSP_MESSAGE_RESPONSE_INITIALIZE,
                                [&](lmsp_context_t *ctx, uint32_t id, lmsp_send_hook_t send, void *user) {
                                    return lmsp_request_initialize(ctx, id, s->device_url, client_id, send, user);
                                });
            r != not_yet)
            return r;
    }
    for (;;) {
        // Only expected is set, so nothing is copied out, but the initialize answer still sets the
        // features through handle_response.
        const answer_output output{c.awaited_type};
        answer_state st{s, c.awaited_id, &output, ok, false};
        const int r = poll_answer(s, st);
        if (r == not_yet)
            return sif_get_timestamp_us(s->sif) >= c.deadline_us ? give_up(s, timed_out) : int(not_yet);
        // Bytes that are no message are told from a refusal: the owner says that trouble once.
        if (r != ok) return give_up(s, r == unparseable ? int(unparseable) : int(connection_failed));
        uint32_t expected = 0;
        int (*builder)(lmsp_context_t *, uint32_t, lmsp_send_hook_t, void *) = nullptr;
        // With no restart left, the connect is done.
        if (!next_restart(s, &expected, &builder)) break;
        if (const int sent = await(s, expected, builder); sent != not_yet) return sent;
    }
    c.phase = phase_none;
    // Reset so that a later untrusted holder is warned about again.
    c.untrusted_said = false;
    s->connected = true;
    return ok;
}

// Waits at most `timeout_us` for what the connect under way waits for.
void wait_for_connect(services_t *s, uint64_t timeout_us) {
    services_connect_t &c = s->connect;
    transport_wait_object_t *objects[2];
    int count = 0;
    // In phase_answer only the request channel can bring what is awaited.
    if (c.phase == phase_answer) {
        objects[count++] = transport_client_get_wait_object(s->request.client);
    } else if (c.phase == phase_handshakes) {
        if (c.request_progress.phase != transport_trusted::connect_progress::established)
            objects[count++] = transport_client_get_wait_object(s->request.client);
        if (c.subscription_progress.phase != transport_trusted::connect_progress::established)
            objects[count++] = transport_client_get_wait_object(s->subscription.client);
    }
    // With no phase under way nothing is waited for, and the call returns at once.
    if (count > 0) transport_wait(objects, count, timeout_us, nullptr);
}

// Both mutexes held: steps the connect, waiting between steps, until it ends or `budget_us`
// has passed (UINT64_MAX: until it ends, which its deadlines see to).
int drive_connect(services_t *s, uint64_t budget_us) {
    constexpr uint64_t slice_us = 5000; // a connect that is not ready at once is looked at again soon
    const uint64_t start = sif_get_timestamp_us(s->sif);
    for (;;) {
        const int r = advance_connect(s);
        if (r != not_yet) return r;
        const uint64_t spent = sif_get_timestamp_us(s->sif) - start;
        if (spent >= budget_us) return not_yet;
        // Waits at most 5 ms, less near the end of the budget: with a budget of 12000 and 9000
        // spent, it waits 3000.
        wait_for_connect(s, std::min(slice_us, budget_us - spent));
    }
}

struct both_locks {
    services_t *s;
    bool held;
    // Waits for both mutexes, or with `wait` false only takes them when both are free.
    both_locks(services_t *services, bool wait) : s(services), held(false) {
        if (wait) {
            sif_mutex_lock(s->request_mutex);
            sif_mutex_lock(s->subscription_mutex);
            held = true;
            return;
        }
        // A try-lock succeeds when it returns 1.
        if (sif_mutex_try_lock(s->request_mutex) != 1) return;
        // Gives back the request mutex, so a half-taken pair is never held.
        if (sif_mutex_try_lock(s->subscription_mutex) != 1) {
            sif_mutex_unlock(s->request_mutex);
            return;
        }
        held = true;
    }
    ~both_locks() {
        if (!held) return;
        sif_mutex_unlock(s->subscription_mutex);
        sif_mutex_unlock(s->request_mutex);
    }
    both_locks(const both_locks &) = delete;
    both_locks &operator=(const both_locks &) = delete;
};

struct subscription_state {
    services_t *s;
    void *user;
    int result;
};

void subscription_message(const lmsp_message_t *m, void *user) {
    auto &st = *static_cast<subscription_state *>(user);
    switch (m->type) {
    case LMSP_MESSAGE_SUBSCRIPTION_HEADPOSE:
        // The record is handed over as is; with no callback it is dropped.
        if (st.s->headpose_callback != nullptr) st.s->headpose_callback(st.user, &m->op.subscription_headpose);
        break;
    case LMSP_MESSAGE_SUBSCRIPTION_DEVICE_LIST_CHANGE: {
        const auto &c = m->op.subscription_device_list_change;
        lumora_device_list_change_t change{};
        change.timestamp = uint64_t(c.timestamp);
        copy_text(change.device_url, sizeof change.device_url, c.device_url);
        // Change values other than 1 or 2 become 0.
        change.change = c.change == 1 || c.change == 2 ? c.change : 0;
        change.readiness = c.readiness;
        if (st.s->device_list_change_callback != nullptr) st.s->device_list_change_callback(st.user, &change);
        break;
    }
    case LMSP_MESSAGE_SIGNAL_INVALID_OPERATION: st.result = not_offered; break;
    // Any other message on this channel marks the round as unexpected, and reading goes on.
    default: st.result = unexpected_message; break;
    }
}

bool subscription_receive(const void *data, unsigned size, void *user) {
    auto &st = *static_cast<subscription_state *>(user);
    const int parsed = lmsp_parse_message(st.s->subscription.lmsp, data, size, &subscription_message, &st);
    // Reading goes on after whole and partial frames; only a parse error stops it.
    if (parsed == LMSP_ERROR_NO_ERROR || parsed == LMSP_ERROR_NEED_MORE_DATA) return true;
    st.result = unparseable;
    return false;
}

int toggle(services_t *s, int feature, uint32_t expected, int (*builder)(lmsp_context_t *, uint32_t, lmsp_send_hook_t, void *),
           bool *flag, bool on) {
    const answer_output output{expected};
    if (s == nullptr || s->request_mutex == nullptr) return internal;
    sif_mutex_lock(s->request_mutex);
    int r = not_offered;
    if (s->features[feature]) {
        r = exchange(s, output, [&](lmsp_context_t *c, uint32_t id, lmsp_send_hook_t send, void *user) {
            return builder(c, id, send, user);
        });
        // The flag changes only on a confirmed answer, and a reconnect restarts from it.
        if (r == ok) __atomic_store_n(flag, on, __ATOMIC_RELAXED);
    }
    sif_mutex_unlock(s->request_mutex);
    return r;
}

// Answers to posted requests, passed over once read.
void posted_answer(const lmsp_message_t *m, void *user) { note_answered(static_cast<services_t *>(user), m->id); }

bool posted_receive(const void *data, unsigned size, void *user) {
    auto *s = static_cast<services_t *>(user);
    const int parsed = lmsp_parse_message(s->request.lmsp, data, size, &posted_answer, s);
    return parsed == LMSP_ERROR_NO_ERROR || parsed == LMSP_ERROR_NEED_MORE_DATA;
}

// Takes the answers to posted requests without waiting: 11 once the oldest has waited too long.
int take_posted_answers(services_t *s) {
    if (sif_mutex_try_lock(s->request_mutex) != 1) return ok; // a request on another thread reads them
    int r = ok;
    // With nothing outstanding, nothing is received.
    if (s->connected && s->answered_through < s->posted_through) {
        // Bounded, so one round of processing cannot go on reading indefinitely.
        if (transport_client_receive_bounded(s->request.client, &posted_receive, s, SERVICES_RECEIVE_BOUND) !=
            TRANSPORT_ERROR_NO_ERROR)
            r = connection_failed;
        else if (s->answered_through < s->posted_through && sif_get_timestamp_us(s->sif) >= s->posted_deadline_us)
            r = timed_out;
    }
    sif_mutex_unlock(s->request_mutex);
    return r;
}

template <class Build> int post(services_t *s, int feature, bool may_wait, Build &&build) {
    if (s == nullptr || s->request_mutex == nullptr) return internal;
    // With may_wait false the call never blocks: a busy mutex returns not_yet, and the send gets a
    // zero timeout.
    if (!may_wait && sif_mutex_try_lock(s->request_mutex) != 1) return not_yet;
    if (may_wait) sif_mutex_lock(s->request_mutex);
    int r = not_offered;
    if (s->features[feature]) {
        uint32_t id = 0;
        r = !s->connected ? int(connection_failed)
                          : send_request(s, &id, may_wait ? SERVICES_SEND_TIMEOUT_US : 0, build);
        if (r == ok) {
            // The deadline starts only when nothing was outstanding, so it tracks the oldest
            // unanswered post; note_answered moves it on.
            if (s->answered_through >= s->posted_through)
                s->posted_deadline_us = sif_get_timestamp_us(s->sif) + SERVICES_ANSWER_TIMEOUT_US;
            s->posted_through = id;
        }
    }
    sif_mutex_unlock(s->request_mutex);
    return r;
}

} // namespace

int services_error_from_lmsp_op_error(lmsp_op_error_t error) {
    // Op errors 0 to 7 map through the table; any other value gives internal (7).
    static constexpr int map[8] = {0, 7, 5, 2, 8, 9, 5, 10};
    return uint32_t(error) <= 7 ? map[error] : 7;
}

namespace services_internal {

int setup_with_url(qivra_api_t *api, services_t *s, const char *device_url, const char *service_url,
                   services_headpose_callback_t headpose_callback,
                   services_device_list_change_callback_t device_list_change_callback) {
    // service_url must fit with its terminator.
    if (s == nullptr || device_url == nullptr || service_url == nullptr ||
        std::strlen(service_url) >= sizeof s->service_url)
        return internal;
    s->api = api;
    // Kept as a pointer, not copied: the caller's string must outlive s.
    s->device_url = device_url;
    std::memcpy(s->service_url, service_url, std::strlen(service_url) + 1);
    s->log = {&below_public_log, 0, "legacy service", api};
    s->sif = sif_context_create(2, 0, 0, s->sif_storage, sizeof s->sif_storage);
    s->request_mutex = s->sif != nullptr ? sif_mutex_create(s->sif) : nullptr;
    s->subscription_mutex = s->request_mutex != nullptr ? sif_mutex_create(s->sif) : nullptr;
    // Null whenever any of the three creations failed; services_term tears down whatever was made.
    if (s->subscription_mutex == nullptr) {
        services_term(s);
        return no_resources;
    }
    s->request = {};
    s->subscription = {};
    s->allocator = {api, &alloc_wrapper, &free_wrapper};
    s->headpose_callback = headpose_callback;
    s->device_list_change_callback = device_list_change_callback;
    return ok;
}

int init_with_url(qivra_api_t *api, services_t *s, const char *device_url, const char *service_url,
                  services_headpose_callback_t headpose_callback,
                  services_device_list_change_callback_t device_list_change_callback) {
    const int r = setup_with_url(api, s, device_url, service_url, headpose_callback, device_list_change_callback);
    if (r != ok) return r;
    // Blocks until the connect ends; its own deadlines bound the wait.
    if (drive_connect(s, UINT64_MAX) != ok) {
        services_term(s);
        return connection_failed;
    }
    return ok;
}

// Sets up logging, allocator and contexts without opening any channel or making any mutex, so
// bytes can be fed straight to feed_answer and feed_pushes.
int prepare(qivra_api_t *api, services_t *s) {
    s->api = api;
    s->log = {&below_public_log, 0, "legacy service", api};
    s->allocator = {api, &alloc_wrapper, &free_wrapper};
    return create_contexts(s) ? ok : connection_failed;
}

int feed_answer(services_t *s, uint32_t id, uint32_t expected, const void *data, size_t size) {
    services_display_info_t display{};
    services_profile_t profiles[4]{}, profile{};
    int count = 0;
    answer_output output{expected};
    output.display = &display;
    // The outputs use fixed local storage: four profile slots, and a device callback that only
    // reads each url.
    output.devices = [](const services_enumerated_device_t *d, void *) { (void)strnlen(d->device_url, 256); };
    output.profile_count = &count;
    output.profiles = profiles;
    output.capacity = 4;
    output.profile = &profile;
    answer_state st{s, id, &output, ok, false};
    const bool stopped = !response_receive(data, unsigned(size), &st);
    if (stopped && st.result != ok) return st.result;
    // 1 when the bytes did not end the wait for this id, because more data is needed or no answer
    // with it came.
    return stopped && st.taken ? int(ok) : 1;
}

int feed_pushes(services_t *s, const void *data, size_t size, void *user) {
    subscription_state st{s, user, ok};
    return subscription_receive(data, unsigned(size), &st) ? st.result : int(unparseable);
}

void release(services_t *s) { destroy_contexts(s); }

// Gives the flags[] slot for the feature, or -1 for a feature out of range or one without a slot.
int feature_flag_index(services_feature_t feature) {
    for (int i = 0; i < LMSP_FEATURE_FLAG_COUNT; ++i)
        if (uint32_t(feature) < SERVICES_FEATURE_COUNT && lmsp_fields::feature_flag_fields[i] == feature_fields[feature])
            return i;
    return -1;
}

} // namespace services_internal

int services_init(qivra_api_t *api, services_t *s, const char *device_url,
                  services_headpose_callback_t headpose_callback,
                  services_device_list_change_callback_t device_list_change_callback) {
    return services_internal::init_with_url(api, s, device_url, SERVICES_URL, headpose_callback,
                                            device_list_change_callback);
}

int services_setup(qivra_api_t *api, services_t *s, const char *device_url,
                   services_headpose_callback_t headpose_callback,
                   services_device_list_change_callback_t device_list_change_callback) {
    return services_internal::setup_with_url(api, s, device_url, SERVICES_URL, headpose_callback,
                                             device_list_change_callback);
}

int services_term(services_t *s) {
    if (s == nullptr) return ok;
    // Contexts go first, before either mutex is taken.
    destroy_contexts(s);
    // Each channel is closed under its own mutex, so a thread inside processing or a request
    // finishes before its channel goes.
    if (s->subscription_mutex != nullptr) sif_mutex_lock(s->subscription_mutex);
    close_channel(s->subscription);
    if (s->subscription_mutex != nullptr) sif_mutex_unlock(s->subscription_mutex);
    if (s->request_mutex != nullptr) sif_mutex_lock(s->request_mutex);
    close_channel(s->request);
    if (s->request_mutex != nullptr) sif_mutex_unlock(s->request_mutex);
    if (s->request_mutex != nullptr) sif_mutex_destroy(s->request_mutex);
    if (s->subscription_mutex != nullptr) sif_mutex_destroy(s->subscription_mutex);
    if (s->sif != nullptr) sif_context_destroy(s->sif);
    s->request_mutex = s->subscription_mutex = nullptr;
    s->sif = nullptr;
    return ok;
}

int services_reconnect(services_t *s) {
    if (s == nullptr || s->request_mutex == nullptr) return connection_failed;
    // Held throughout: processing on another thread only try-locks and so never meets a
    // half-rebuilt client, and no request runs on channels being replaced.
    both_locks locks(s, true);
    give_up(s, ok);
    // give_up also drops a connect under way, so the new one starts from begin_connect.
    return drive_connect(s, UINT64_MAX) == ok ? ok : connection_failed;
}

int services_connect_step(services_t *s) {
    if (s == nullptr || s->request_mutex == nullptr) return connection_failed;
    both_locks locks(s, false);
    // Busy mutexes mean another thread is using the client, and this step is skipped.
    return locks.held ? advance_connect(s) : int(not_yet);
}

int services_connect_drive(services_t *s, uint64_t budget_us) {
    if (s == nullptr || s->request_mutex == nullptr) return connection_failed;
    both_locks locks(s, true);
    return drive_connect(s, budget_us);
}

bool services_supports_feature(services_t *s, services_feature_t feature) {
    // Read beside a reconnect on another thread, which learns the features anew.
    return s != nullptr && uint32_t(feature) < SERVICES_FEATURE_COUNT &&
           __atomic_load_n(&s->features[feature], __ATOMIC_RELAXED);
}

bool services_headpose_on(services_t *s) {
    return s != nullptr && __atomic_load_n(&s->headpose_on, __ATOMIC_RELAXED);
}

transport_wait_object_t *services_acquire_subscription_transport(services_t *s, bool *held) {
    if (held != nullptr) *held = false;
    if (s == nullptr || s->subscription_mutex == nullptr || sif_mutex_try_lock(s->subscription_mutex) != 1)
        return nullptr;
    // Records the holder, so that only this thread's release unlocks.
    __atomic_store_n(&s->subscription_holder, this_thread_token(), __ATOMIC_RELAXED);
    if (held != nullptr) *held = true;
    return transport_client_get_wait_object(s->subscription.client);
}

// A wait that found the mutex busy (processing or a reconnect on another thread has it) took
// nothing, so its release must not unlock what another thread holds.
void services_release_subscription_transport(services_t *s) {
    if (s == nullptr || s->subscription_mutex == nullptr) return;
    if (__atomic_load_n(&s->subscription_holder, __ATOMIC_RELAXED) != this_thread_token()) return;
    __atomic_store_n(&s->subscription_holder, uintptr_t(0), __ATOMIC_RELAXED);
    sif_mutex_unlock(s->subscription_mutex);
}

int services_wait_for_subscriptions(services_t *s, uint64_t timeout_us, bool *timed_out) {
    if (s == nullptr || s->subscription_mutex == nullptr) return connection_failed;
    // Held through the wait; processing on another thread try-locks and returns ok meanwhile.
    sif_mutex_lock(s->subscription_mutex);
    transport_wait_object_t *object = transport_client_get_wait_object(s->subscription.client);
    const transport_error_t e =
        object == nullptr ? TRANSPORT_ERROR_CONNECTION_FAILED : transport_wait(&object, 1, timeout_us, nullptr);
    sif_mutex_unlock(s->subscription_mutex);
    if (e == TRANSPORT_ERROR_TIMED_OUT) {
        // Only ever set to true: the caller must clear it beforehand.
        if (timed_out != nullptr) *timed_out = true;
        return ok;
    }
    return e == TRANSPORT_ERROR_NO_ERROR ? ok : connection_failed;
}

int services_process_subscriptions(services_t *s, void *user) {
    if (s == nullptr || s->subscription_mutex == nullptr || sif_mutex_try_lock(s->subscription_mutex) != 1) return ok;
    int r = connection_failed;
    // A connect under way owns the channel: its handshake reply is not a push.
    if (s->connected && s->subscription.client != nullptr && s->subscription.lmsp != nullptr) {
        subscription_state st{s, user, ok};
        const transport_error_t e =
            transport_client_receive_bounded(s->subscription.client, &subscription_receive, &st, SERVICES_RECEIVE_BOUND);
        // A whole read gives the callbacks' result; a read stopped by a parse error gives
        // unparseable; anything else gives connection_failed.
        r = e == TRANSPORT_ERROR_NO_ERROR                                   ? st.result
            : e == TRANSPORT_ERROR_OPERATION_ABORTED && st.result == unparseable ? int(unparseable)
                                                                                 : int(connection_failed);
    }
    sif_mutex_unlock(s->subscription_mutex);
    // Taken after the subscription mutex is given back: the request mutex comes first.
    return r == ok ? take_posted_answers(s) : r;
}

int services_clear_callback_buffers(services_t *s) {
    if (s != nullptr && s->request_mutex != nullptr) {
        // Lock then unlock: returns only once any request under way has finished. The result is
        // always 1.
        sif_mutex_lock(s->request_mutex);
        sif_mutex_unlock(s->request_mutex);
    }
    return 1;
}

int services_headpose_start(services_t *s) {
    // Head pose and device-list changes go through toggle, which records the on flag that a
    // reconnect restarts from.
    return toggle(s, SERVICES_FEATURE_HEADPOSE, LMSP_MESSAGE_RESPONSE_HEADPOSE_START, &lmsp_request_headpose_start,
                  s != nullptr ? &s->headpose_on : nullptr, true);
}
int services_headpose_stop(services_t *s) {
    return toggle(s, SERVICES_FEATURE_HEADPOSE, LMSP_MESSAGE_RESPONSE_HEADPOSE_STOP, &lmsp_request_headpose_stop,
                  s != nullptr ? &s->headpose_on : nullptr, false);
}
int services_device_list_change_start(services_t *s) {
    return toggle(s, SERVICES_FEATURE_DEVICE_LIST_CHANGES, LMSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_START,
                  &lmsp_request_device_list_changes_start, s != nullptr ? &s->device_list_changes_on : nullptr, true);
}
int services_device_list_change_stop(services_t *s) {
    return toggle(s, SERVICES_FEATURE_DEVICE_LIST_CHANGES, LMSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_STOP,
                  &lmsp_request_device_list_changes_stop, s != nullptr ? &s->device_list_changes_on : nullptr, false);
}

int services_get_display_info(services_t *s, services_display_info_t *info) {
    if (info == nullptr) return internal;
    answer_output output{LMSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO};
    output.display = info;
    // The display-info answer is copied straight into the caller's info.
    return request(s, SERVICES_FEATURE_DISPLAY_INFO, output, &lmsp_request_get_display_info);
}

int services_notify_stream_status(services_t *s, const lmsp_stream_t *started, int started_count,
                                  const lmsp_stream_t *stopped, int stopped_count) {
    const answer_output output{LMSP_MESSAGE_RESPONSE_NOTIFY_STREAM_STATUS};
    return request(s, SERVICES_FEATURE_STREAM_STATUS, output,
                   [&](lmsp_context_t *c, uint32_t id, lmsp_send_hook_t send, void *user) {
                       return lmsp_request_notify_stream_status(c, id, started, started_count, stopped, stopped_count,
                                                                send, user);
                   });
}

int services_list_devices(services_t *s, services_device_callback_t callback, void *user) {
    answer_output output{LMSP_MESSAGE_RESPONSE_LIST_DEVICES};
    output.devices = callback;
    output.devices_user = user;
    return request(s, SERVICES_FEATURE_DEVICE_LIST, output, &lmsp_request_list_devices);
}

int services_set_fw_upgrade_allowed(services_t *s, bool allowed) {
    const answer_output output{LMSP_MESSAGE_RESPONSE_SET_FW_UPGRADE_ALLOWED};
    return request(s, SERVICES_FEATURE_FW_UPGRADE, output,
                   [&](lmsp_context_t *c, uint32_t id, lmsp_send_hook_t send, void *user) {
                       return lmsp_request_set_fw_upgrade_allowed(c, id, allowed, send, user);
                   });
}

int services_send_statistics(services_t *s, const char *first, const char *second) {
    const answer_output output{LMSP_MESSAGE_RESPONSE_SEND_STATISTICS};
    return request(s, SERVICES_FEATURE_STATISTICS, output,
                   [&](lmsp_context_t *c, uint32_t id, lmsp_send_hook_t send, void *user) {
                       return lmsp_request_send_statistics(c, id, first, second, send, user);
                   });
}

int services_profile_enumerate(services_t *s, int *count, services_profile_t *profiles, int capacity) {
    // A null profiles array is accepted only with capacity 0, and then any profile in the list
    // gives does_not_fit.
    if (count == nullptr || (profiles == nullptr && capacity > 0)) return internal;
    answer_output output{LMSP_MESSAGE_RESPONSE_LIST_PROFILES};
    output.profile_count = count;
    output.profiles = profiles;
    output.capacity = capacity;
    return request(s, SERVICES_FEATURE_PROFILES, output, &lmsp_request_list_profiles);
}

int services_profile_set_active(services_t *s, const services_profile_t *profile) {
    if (profile == nullptr) return internal;
    lmsp_profile_t wire{};
    copy_text(wire.name, sizeof wire.name, profile->name);
    // The kind is mapped the same way as in answers: anything other than 1 or 2 goes out as 0.
    wire.first_value = uint32_t(profile_kind(uint32_t(profile->kind)));
    const answer_output output{LMSP_MESSAGE_RESPONSE_SET_CURRENT_PROFILE};
    return request(s, SERVICES_FEATURE_PROFILES, output,
                   [&](lmsp_context_t *c, uint32_t id, lmsp_send_hook_t send, void *user) {
                       return lmsp_request_set_current_profile(c, id, &wire, send, user);
                   });
}

int services_profile_get_active(services_t *s, services_profile_t *profile) {
    if (profile == nullptr) return internal;
    answer_output output{LMSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE};
    output.profile = profile;
    return request(s, SERVICES_FEATURE_PROFILES, output, &lmsp_request_get_current_profile);
}

int services_post_headpose(services_t *s, bool on, bool may_wait) {
    const int r = post(s, SERVICES_FEATURE_HEADPOSE, may_wait,
                       [&](lmsp_context_t *c, uint32_t id, lmsp_send_hook_t send, void *user) {
                           return on ? lmsp_request_headpose_start(c, id, send, user)
                                     : lmsp_request_headpose_stop(c, id, send, user);
                       });
    // Asked is what counts: a reconnect asks again for what was asked last.
    if (r == ok) __atomic_store_n(&s->headpose_on, on, __ATOMIC_RELAXED);
    return r;
}

int services_post_stream_status(services_t *s, const lmsp_stream_t *started, int started_count,
                                const lmsp_stream_t *stopped, int stopped_count, bool may_wait) {
    // Unlike services_notify_stream_status, this returns once the request is sent; its answer is
    // taken later by processing.
    return post(s, SERVICES_FEATURE_STREAM_STATUS, may_wait,
                [&](lmsp_context_t *c, uint32_t id, lmsp_send_hook_t send, void *user) {
                    return lmsp_request_notify_stream_status(c, id, started, started_count, stopped, stopped_count,
                                                             send, user);
                });
}
