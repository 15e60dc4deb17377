// The lumora service client: connect and initialize, one blocking exchange per request,
// subscription processing, reconnect and term.
#include "foundation/qivra_build.h"

#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "client/lumora/lmsp_fields.h"
#include "client/lumora/services.h"
#include "foundation/prp/prp_log.h"
#include "foundation/transport/transport_trusted.h"

static_assert(sizeof(transport_client_t) <= SERVICES_CHANNEL_STORAGE, "a channel's client must fit its storage");

namespace {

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
};

// The eight features, by the response_initialize field that offers each.
constexpr int feature_fields[SERVICES_FEATURE_COUNT] = {1, 2, 3, 8, 10, 9, 13, 7};

// Tells threads apart without a system call: the address of a byte each thread has of its own.
uintptr_t this_thread_token() {
    static thread_local char mark;
    return reinterpret_cast<uintptr_t>(&mark);
}

void *alloc_wrapper(void *user, size_t size) { return internal_api_alloc(static_cast<qivra_api_t *>(user), size); }
void free_wrapper(void *user, void *block) { internal_api_free(static_cast<qivra_api_t *>(user), block); }

void log_failure(const services_t *s, int line, const char *function) {
    prp_log::failure_line(s->log, transport_error_name(TRANSPORT_ERROR_CONNECTION_FAILED),
                          TRANSPORT_ERROR_CONNECTION_FAILED, "LMSP", "services", line, function);
}

// What a request wants from its answer.
struct answer_output {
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
    services_t *s;
    uint32_t id;
    const answer_output *output;
    int result;
    bool taken;
};

int profile_kind(uint32_t value) { return value == 1 || value == 2 ? int(value) : 0; }

void copy_text(char *out, size_t size, const char *text) {
    const size_t length = strnlen(text, size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

void set_features(services_t *s, const lmsp_op_response_initialize_t &answer) {
    for (int f = 0; f < SERVICES_FEATURE_COUNT; ++f)
        for (int i = 0; i < LMSP_FEATURE_FLAG_COUNT; ++i)
            if (lmsp_fields::feature_flag_fields[i] == feature_fields[f])
                __atomic_store_n(&s->features[f], answer.flags[i] == 1, __ATOMIC_RELAXED);
}

void handle_response(answer_state &st, const lmsp_message_t &m) {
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
    const int service_result = m.type == LMSP_MESSAGE_RESPONSE_SET_CURRENT_PROFILE ||
                                       m.type == LMSP_MESSAGE_RESPONSE_NOTIFY_STREAM_STATUS
                                   ? 0
                                   : services_error_from_lmsp_op_error(m.op.result.result);
    if (m.type == LMSP_MESSAGE_RESPONSE_INITIALIZE) set_features(st.s, m.op.response_initialize);
    if (service_result != ok) {
        st.result = service_result;
        return;
    }
    switch (m.type) {
    case LMSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO: {
        const char *name = m.op.response_get_display_info.display_name;
        const size_t length = name == nullptr ? 0 : std::strlen(name);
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
            device.readiness = d.readiness > 7 ? 7 : d.readiness;
            if (out.devices != nullptr) out.devices(&device, out.devices_user);
        }
        break;
    case LMSP_MESSAGE_RESPONSE_LIST_PROFILES: {
        const auto &list = m.op.response_list_profiles;
        if (list.count >= out.capacity) {
            st.result = does_not_fit;
            return;
        }
        for (int i = 0; i < list.count; ++i) {
            copy_text(out.profiles[i].name, sizeof out.profiles[i].name, list.profiles[i].name);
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

void response_message(const lmsp_message_t *m, void *user) {
    auto &st = *static_cast<answer_state *>(user);
    if (st.taken) return;
    if (m->id == st.id) {
        handle_response(st, *m);
    } else if (m->id > st.id || m->id == 0) {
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
    if (parsed != LMSP_ERROR_NO_ERROR && st.result == ok) st.result = unparseable;
    return false;
}

int wait_for_response(services_t *s, uint32_t id, const answer_output &output) {
    const uint64_t deadline = sif_get_timestamp_us(s->sif) + SERVICES_ANSWER_TIMEOUT_US;
    answer_state st{s, id, &output, ok, false};
    for (;;) {
        if (sif_get_timestamp_us(s->sif) >= deadline) return timed_out;
        transport_wait_object_t *object = transport_client_get_wait_object(s->request.client);
        const transport_error_t waited = transport_wait(&object, 1, SERVICES_WAIT_SLICE_US, nullptr);
        if (waited == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (waited != TRANSPORT_ERROR_NO_ERROR) return connection_failed;
        const transport_error_t received = transport_client_receive(s->request.client, &response_receive, &st);
        if (received == TRANSPORT_ERROR_OPERATION_ABORTED) {
            if (st.result != ok) return st.result;
            if (st.taken) return ok;
            continue;
        }
        if (received != TRANSPORT_ERROR_NO_ERROR) return connection_failed;
    }
}

void send_callback(const void *frame, size_t length, void *user) {
    auto *s = static_cast<services_t *>(user);
    s->send_result = length == 0 ? TRANSPORT_ERROR_INVALID_PARAMETER
                                 : transport_client_send(s->request.client, frame, unsigned(length),
                                                         SERVICES_SEND_TIMEOUT_US);
}

// Sends one request (the request mutex held, or the client owned alone) and waits for its
// answer. `build` calls one builder with the id, the send hook and the client.
template <class Build> int exchange(services_t *s, const answer_output &output, Build &&build) {
    if (s->request.client == nullptr || s->request.lmsp == nullptr) return connection_failed;
    const uint32_t id = ++s->request_counter;
    s->send_result = TRANSPORT_ERROR_INTERNAL; // stays when the builder sends nothing
    if (build(s->request.lmsp, id, &send_callback, static_cast<void *>(s)) != LMSP_ERROR_NO_ERROR) return internal;
    if (s->send_result == TRANSPORT_ERROR_CONNECTION_FAILED) return connection_failed;
    if (s->send_result != TRANSPORT_ERROR_NO_ERROR) return internal;
    return wait_for_response(s, id, output);
}

template <class Build> int request(services_t *s, int feature, const answer_output &output, Build &&build) {
    if (s == nullptr || s->request_mutex == nullptr) return internal;
    sif_mutex_lock(s->request_mutex);
    const int r = feature >= 0 && !s->features[feature] ? int(not_offered) : exchange(s, output, build);
    sif_mutex_unlock(s->request_mutex);
    return r;
}

void handshake_callback(const transport_handshake_data_t *items, int count, void *user) {
    for (int i = 0; i < count; ++i)
        if (items[i].type == 0) *static_cast<int64_t *>(user) = items[i].value;
}

void close_channel(services_channel_t &channel) {
    if (channel.client != nullptr) transport_client_destroy(channel.client);
    channel.client = nullptr;
}

bool open_channel(services_t *s, services_channel_t &channel, transport_mode_t mode, int64_t *client_id) {
    transport_client_t *opened = nullptr;
    const transport_error_t e = transport_trusted::client_create(
        &opened, s->service_url, mode, SERVICES_CONNECT_TIMEOUT_US, client_id != nullptr ? &handshake_callback : nullptr,
        client_id, nullptr, nullptr, channel.storage, sizeof channel.storage, s->log);
    // The service is known only by its name: whoever runs it must be a trusted user. The
    // transport refuses any other before its hello, which would tell it our pid.
    const bool untrusted = opened != nullptr && !transport_trusted::server_trusted(opened);
    if (untrusted) log_failure(s, __LINE__, "services_connect");
    if (e != TRANSPORT_ERROR_NO_ERROR || untrusted) {
        if (opened != nullptr) transport_client_destroy(opened);
        return false;
    }
    channel.client = opened;
    return true;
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

// Opens both channels and announces the device; the caller holds both mutexes or owns the
// client alone.
int connect_service(services_t *s) {
    int64_t client_id = -1;
    if (!open_channel(s, s->request, TRANSPORT_MODE_SERVICE_1, nullptr) ||
        !open_channel(s, s->subscription, TRANSPORT_MODE_SERVICE_2, &client_id) || client_id < 0) {
        close_channel(s->subscription);
        close_channel(s->request);
        return connection_failed;
    }
    const answer_output output{LMSP_MESSAGE_RESPONSE_INITIALIZE};
    const int r = exchange(s, output, [&](lmsp_context_t *c, uint32_t id, lmsp_send_hook_t send, void *user) {
        return lmsp_request_initialize(c, id, s->device_url, uint32_t(client_id), send, user);
    });
    return r == ok ? ok : connection_failed;
}

int restart_subscription(services_t *s, uint32_t expected,
                         int (*builder)(lmsp_context_t *, uint32_t, lmsp_send_hook_t, void *)) {
    const answer_output output{expected};
    return exchange(s, output, [&](lmsp_context_t *c, uint32_t id, lmsp_send_hook_t send, void *user) {
        return builder(c, id, send, user);
    });
}

struct subscription_state {
    services_t *s;
    void *user;
    int result;
};

void subscription_message(const lmsp_message_t *m, void *user) {
    auto &st = *static_cast<subscription_state *>(user);
    switch (m->type) {
    case LMSP_MESSAGE_SUBSCRIPTION_HEADPOSE:
        if (st.s->headpose_callback != nullptr) st.s->headpose_callback(st.user, &m->op.subscription_headpose);
        break;
    case LMSP_MESSAGE_SUBSCRIPTION_DEVICE_LIST_CHANGE: {
        const auto &c = m->op.subscription_device_list_change;
        lumora_device_list_change_t change{};
        change.timestamp = uint64_t(c.timestamp);
        copy_text(change.device_url, sizeof change.device_url, c.device_url);
        change.change = c.change == 1 || c.change == 2 ? c.change : 0;
        change.readiness = c.readiness;
        if (st.s->device_list_change_callback != nullptr) st.s->device_list_change_callback(st.user, &change);
        break;
    }
    case LMSP_MESSAGE_SIGNAL_INVALID_OPERATION: st.result = not_offered; break;
    default: st.result = unexpected_message; break;
    }
}

bool subscription_receive(const void *data, unsigned size, void *user) {
    auto &st = *static_cast<subscription_state *>(user);
    const int parsed = lmsp_parse_message(st.s->subscription.lmsp, data, size, &subscription_message, &st);
    return parsed == LMSP_ERROR_NO_ERROR || parsed == LMSP_ERROR_NEED_MORE_DATA;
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
        if (r == ok) __atomic_store_n(flag, on, __ATOMIC_RELAXED);
    }
    sif_mutex_unlock(s->request_mutex);
    return r;
}

} // namespace

int services_error_from_lmsp_op_error(lmsp_op_error_t error) {
    static constexpr int map[8] = {0, 7, 5, 2, 8, 9, 5, 10};
    return uint32_t(error) <= 7 ? map[error] : 7;
}

namespace services_internal {

int setup_with_url(qivra_api_t *api, services_t *s, const char *device_url, const char *service_url,
                   services_headpose_callback_t headpose_callback,
                   services_device_list_change_callback_t device_list_change_callback) {
    if (s == nullptr || device_url == nullptr || service_url == nullptr ||
        std::strlen(service_url) >= sizeof s->service_url)
        return internal;
    s->api = api;
    s->device_url = device_url;
    std::memcpy(s->service_url, service_url, std::strlen(service_url) + 1);
    s->log = {&internal_log, 0, "legacy service", api};
    s->sif = sif_context_create(2, 0, 0, s->sif_storage, sizeof s->sif_storage);
    s->request_mutex = s->sif != nullptr ? sif_mutex_create(s->sif) : nullptr;
    s->subscription_mutex = s->request_mutex != nullptr ? sif_mutex_create(s->sif) : nullptr;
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
    if (!create_contexts(s) || connect_service(s) != ok) {
        services_term(s);
        return connection_failed;
    }
    return ok;
}

int prepare(qivra_api_t *api, services_t *s) {
    s->api = api;
    s->log = {&internal_log, 0, "legacy service", api};
    s->allocator = {api, &alloc_wrapper, &free_wrapper};
    return create_contexts(s) ? ok : connection_failed;
}

int feed_answer(services_t *s, uint32_t id, uint32_t expected, const void *data, size_t size) {
    services_display_info_t display{};
    services_profile_t profiles[4]{}, profile{};
    int count = 0;
    answer_output output{expected};
    output.display = &display;
    output.devices = [](const services_enumerated_device_t *d, void *) { (void)strnlen(d->device_url, 256); };
    output.profile_count = &count;
    output.profiles = profiles;
    output.capacity = 4;
    output.profile = &profile;
    answer_state st{s, id, &output, ok, false};
    const bool stopped = !response_receive(data, unsigned(size), &st);
    if (stopped && st.result != ok) return st.result;
    return stopped && st.taken ? int(ok) : 1;
}

int feed_pushes(services_t *s, const void *data, size_t size, void *user) {
    subscription_state st{s, user, ok};
    return subscription_receive(data, unsigned(size), &st) ? st.result : int(connection_failed);
}

void release(services_t *s) { destroy_contexts(s); }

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
    destroy_contexts(s);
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
    sif_mutex_lock(s->request_mutex);
    sif_mutex_lock(s->subscription_mutex);
    close_channel(s->subscription);
    close_channel(s->request);
    destroy_contexts(s);
    int r = create_contexts(s) ? connect_service(s) : int(connection_failed);
    if (r == ok && s->headpose_on)
        r = restart_subscription(s, LMSP_MESSAGE_RESPONSE_HEADPOSE_START, &lmsp_request_headpose_start);
    if (r == ok && s->device_list_changes_on)
        r = restart_subscription(s, LMSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_START,
                                 &lmsp_request_device_list_changes_start);
    sif_mutex_unlock(s->subscription_mutex);
    sif_mutex_unlock(s->request_mutex);
    return r == ok ? ok : connection_failed;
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
    sif_mutex_lock(s->subscription_mutex);
    transport_wait_object_t *object = transport_client_get_wait_object(s->subscription.client);
    const transport_error_t e =
        object == nullptr ? TRANSPORT_ERROR_CONNECTION_FAILED : transport_wait(&object, 1, timeout_us, nullptr);
    sif_mutex_unlock(s->subscription_mutex);
    if (e == TRANSPORT_ERROR_TIMED_OUT) {
        if (timed_out != nullptr) *timed_out = true;
        return ok;
    }
    return e == TRANSPORT_ERROR_NO_ERROR ? ok : connection_failed;
}

int services_process_subscriptions(services_t *s, void *user) {
    if (s == nullptr || s->subscription_mutex == nullptr || sif_mutex_try_lock(s->subscription_mutex) != 1) return ok;
    int r = connection_failed;
    if (s->subscription.client != nullptr && s->subscription.lmsp != nullptr) {
        subscription_state st{s, user, ok};
        const transport_error_t e = transport_client_receive(s->subscription.client, &subscription_receive, &st);
        r = e == TRANSPORT_ERROR_NO_ERROR ? st.result : int(connection_failed);
    }
    sif_mutex_unlock(s->subscription_mutex);
    return r;
}

int services_clear_callback_buffers(services_t *s) {
    if (s != nullptr && s->request_mutex != nullptr) {
        sif_mutex_lock(s->request_mutex);
        sif_mutex_unlock(s->request_mutex);
    }
    return 1;
}

int services_headpose_start(services_t *s) {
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
