// The IPC server: creation and destruction, its threads, the client poll over every device's
// sockets, the transport callbacks of the three channels, the log bridges and embedded mode.
#include "foundation/qivra_build.h"
#include "ipc/zozo_internal.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/transport/transport_trusted.h"
#include "ipc/device.h"
#include "ipc/module.h"
#include "ipc/pr_ipc_util.h"
#include "ipc/zozo_log.h"

namespace {

// Devices one client poll serves; the USB layer reports at most 16 trackers.
constexpr int poll_max_devices = 32;

zozo_log_level_t map_level(int level) {
    switch (level) {
    case 1: return ZOZO_LOG_LEVEL_WARNING;
    case 2: return ZOZO_LOG_LEVEL_INFO;
    case 3:
    case 4: return ZOZO_LOG_LEVEL_DEBUG;
    default: return ZOZO_LOG_LEVEL_ERROR;
    }
}

void common_log_to_zozo_log(logging_level level, void *user, const char *, const char *text, logging_tag_list,
                            const logging_metadata *) {
    auto *server = static_cast<zozo_t *>(user);
    if (server == nullptr || server->log.log == nullptr) return;
    zozo_log_line(&server->log, map_level(int(level)), "PRP", text);
}

void platmod_log_to_zozo_log(platmod_log_level_t level, const char *text, void *user) {
    auto *server = static_cast<zozo_t *>(user);
    if (server == nullptr || server->log.log == nullptr) return;
    zozo_log_line(&server->log, map_level(int(level)), "PLATMOD", text);
}

// The owner's list as the module's receiver gets it: each entry's name, data pointer and size,
// in an array from the server's allocator.
struct log_files_forward_t {
    zozo_t *server;
    platmod_log_files_receiver_t receiver;
    void *context;
};

void zozo_log_files_receiver(const platmod_log_file_list_t *list, void *user) {
    auto *forward = static_cast<log_files_forward_t *>(user);
    if (list == nullptr || forward == nullptr) return;
    const zozo_custom_alloc_t &allocator = forward->server->allocator;
    platmod_log_file_list_t copy{0, nullptr};
    size_t bytes = 0;
    if (list->count > 0 && !__builtin_mul_overflow(size_t(list->count), sizeof(platmod_log_file_t), &bytes)) {
        copy.entries = static_cast<platmod_log_file_t *>(allocator.alloc(allocator.user, bytes));
        if (copy.entries != nullptr) {
            std::memset(static_cast<void *>(copy.entries), 0, bytes);
            copy.count = list->count;
            for (uint32_t i = 0; i < list->count; ++i) {
                std::memcpy(copy.entries[i].name, list->entries[i].name, sizeof copy.entries[i].name);
                copy.entries[i].name[sizeof copy.entries[i].name - 1] = '\0';
                copy.entries[i].data = list->entries[i].data;
                copy.entries[i].size = list->entries[i].size;
            }
        }
    }
    forward->receiver(&copy, forward->context);
    if (copy.entries != nullptr) allocator.free(allocator.user, copy.entries);
}

// The log-files provider: the module hands over only itself, and its log block's user is the
// server that started it.
void platmod_log_retrieval_to_zozo(platmod_t *platmod, platmod_log_files_receiver_t receiver, void *context) {
    if (platmod == nullptr || receiver == nullptr) return;
    auto *server = static_cast<zozo_t *>(platmod_get_log_user(platmod));
    if (server == nullptr) return;
    if (server->log.retrieve != nullptr) {
        log_files_forward_t forward{server, receiver, context};
        server->log.retrieve(&server->log, zozo_log_files_receiver, &forward);
    } else {
        platmod_log_file_list_t empty{0, nullptr};
        receiver(&empty, context);
    }
}

// A quarter of the descriptors the process may open: no user can take the runtime's descriptors
// from the others, however many trackers it connects to.
uint32_t descriptor_budget() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
    return uint32_t(std::min<rlim_t>(limit.rlim_cur / 4, UINT32_MAX));
}

void *default_malloc(void *, size_t size) { return std::malloc(size); }
void default_free(void *, void *block) { std::free(block); }

// ---- transport callbacks ----

// Answers a handshake item; the text must outlive the processing call (device fields do).
transport_callback_result_t answer_text(transport_handshake_data_t *data, int type, const char *text) {
    if (data == nullptr) return 0;
    data->type = type;
    data->value = 0;
    data->text = text;
    return 1;
}

transport_callback_result_t answer_value(transport_handshake_data_t *data, uint32_t value) {
    if (data == nullptr) return 0;
    data->type = 0;
    data->value = value;
    data->text = nullptr;
    return 1;
}

transport_callback_result_t on_command_transport_event(const transport_server_event_t *event,
                                                       transport_handshake_data_t *data, void *user) {
    auto *device = static_cast<device_t *>(user);
    const zozo_peer_log_scope peer(zozo_peer_limiter(device->server), event->uid);
    switch (event->kind) {
    case TRANSPORT_SERVER_EVENT_DATA:
        device_deserialize_incoming_data_command(device, event->client, event->data, event->size);
        return 1;
    case TRANSPORT_SERVER_EVENT_CONNECTED:
        return server_on_transport_connected(device->prp_server, CLIENT_TYPE_COMMAND, event) ? 1 : 0;
    case TRANSPORT_SERVER_EVENT_DISCONNECTED:
        device_unsubscribe_all(device, server_on_client_disconnected(device->prp_server, CLIENT_TYPE_COMMAND, event->client));
        return 1;
    case TRANSPORT_SERVER_EVENT_QUERY:
        switch (event->query) {
        case TRANSPORT_QUERY_CLIENT_ID: return answer_value(data, uint32_t(event->client));
        case TRANSPORT_QUERY_SUBSCRIPTION_URL: return answer_text(data, 1, device->subscription_url);
        case TRANSPORT_QUERY_TIMESYNC_URL: return answer_text(data, 2, device->timesync_url);
        default:
            ZOZO_LOG(device->server, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "Unrecognizable handshake from client %d\n",
                     event->client);
            return 0;
        }
    default: return 0;
    }
}

// The subscription and timesync channels have nothing to tell but a subscriber's index; other
// queries get an empty answer, so the peer is not dropped for asking.
transport_callback_result_t answer_plain_query(const transport_server_event_t *event, transport_handshake_data_t *data,
                                               bool give_index) {
    if (event->query == TRANSPORT_QUERY_CLIENT_ID) return answer_value(data, give_index ? uint32_t(event->client) : 0);
    return answer_text(data, event->query == TRANSPORT_QUERY_TIMESYNC_URL ? 2 : 1, "");
}

transport_callback_result_t on_subscription_transport_event(const transport_server_event_t *event,
                                                            transport_handshake_data_t *data, void *user) {
    auto *device = static_cast<device_t *>(user);
    const zozo_peer_log_scope peer(zozo_peer_limiter(device->server), event->uid);
    switch (event->kind) {
    case TRANSPORT_SERVER_EVENT_DATA: return 0;
    case TRANSPORT_SERVER_EVENT_CONNECTED:
        return server_on_transport_connected(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, event) ? 1 : 0;
    case TRANSPORT_SERVER_EVENT_DISCONNECTED:
        device_unsubscribe_all(device,
                               server_on_client_disconnected(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, event->client));
        return 1;
    case TRANSPORT_SERVER_EVENT_QUERY: return answer_plain_query(event, data, true);
    default: return 0;
    }
}

transport_callback_result_t on_timesync_transport_event(const transport_server_event_t *event,
                                                        transport_handshake_data_t *data, void *user) {
    auto *device = static_cast<device_t *>(user);
    const zozo_peer_log_scope peer(zozo_peer_limiter(device->server), event->uid);
    switch (event->kind) {
    case TRANSPORT_SERVER_EVENT_DATA:
        device_deserialize_incoming_data_timesync(device, event->client, event->data, event->size);
        return 1;
    case TRANSPORT_SERVER_EVENT_CONNECTED:
        return server_on_transport_connected(device->prp_server, CLIENT_TYPE_TIMESYNC, event) ? 1 : 0;
    case TRANSPORT_SERVER_EVENT_DISCONNECTED:
        server_on_client_disconnected(device->prp_server, CLIENT_TYPE_TIMESYNC, event->client);
        return 1;
    case TRANSPORT_SERVER_EVENT_QUERY: return answer_plain_query(event, data, false);
    default: return 0;
    }
}

// ---- threads ----

template <void (*Step)(device_t *)>
int send_thread_proc(zozo_t *server, zozo_walker_t walker, sif_event *work, sif_event *stop, const char *started,
                     const char *stopping) {
    ZOZO_LOG(server, ZOZO_LOG_LEVEL_INFO, zozo_general_tag, "%s", started);
    while (sif_simp_event_timedwait(stop, 0, 0) != SIF_STATUS_OK) {
        zozo_walker_at_rest(server, walker);
        sif_simp_event_wait(work, 0);
        zozo_for_each_device(server, Step);
    }
    server->walker_seen[walker].store(zozo_walker_idle);
    ZOZO_LOG(server, ZOZO_LOG_LEVEL_INFO, zozo_general_tag, "%s", stopping);
    return 0;
}

// Sockets a sender looks at in one wait; beyond them it looks again soon rather than wait on what
// it cannot see.
constexpr int sender_rooms = 256;
// A reader that goes while the sender waits for room in its socket raises nothing the wait
// watches, and the wait's own poll keeps the closed socket open: the sender gathers its readers
// again at least this often, so a reader gone is let go of and its socket closed.
constexpr uint64_t sender_relook_us = 100000;

// A sender that writes to many clients and keeps what their sockets did not take: its work event,
// and the wake-up that work signalled raises while it waits for room in those sockets instead.
struct room_waiter_t {
    sif_event *work;
    transport_signal_t *wake;
    std::atomic<bool> &waits_for_room;
};

// A sender's wait: for work alone while nothing waits for its readers; otherwise also for room in
// those readers' sockets (`gather(descriptors, capacity, &count, &look_by_us)` names them, true
// when anything waits), no longer than `look_by_us`. `seen(i)` is called for each socket found
// with room (or gone), also when work was there at once and `look_when_busy` asks to look.
template <typename Gather, typename Seen>
void wait_for_work_or_room(const room_waiter_t &waiter, bool look_when_busy, Gather &&gather, Seen &&seen) {
    int rooms[sender_rooms];
    pollfd entries[sender_rooms + 1];
    int count = 0;
    uint64_t look_by_us = UINT64_MAX;
    if (!gather(rooms, sender_rooms, &count, &look_by_us)) {
        sif_simp_event_wait(waiter.work, 0);
        return;
    }
    // Work signalled from here on raises the wake-up as well; work signalled before is seen by
    // the look at the event that follows.
    waiter.waits_for_room.store(true);
    int first = 0;
    if (sif_simp_event_timedwait(waiter.work, 0, 0) != SIF_STATUS_OK) {
        const uint64_t now = server_monotonic_us();
        uint64_t timeout_us = std::min(look_by_us > now ? look_by_us - now : 0, sender_relook_us);
        if (count == sender_rooms) timeout_us = std::min(timeout_us, device_rooms_overflow_us);
        transport_wait_room(rooms, count, waiter.wake, timeout_us, entries);
        first = waiter.wake != nullptr ? 1 : 0;
    } else if (look_when_busy && count > 0) {
        transport_wait_room(rooms, count, nullptr, 0, entries);
    } else {
        count = 0;
    }
    waiter.waits_for_room.store(false);
    for (int i = 0; i < count; ++i)
        if (entries[first + i].revents != 0) seen(i);
}

int send_command_proc(sif_thread *, const char *, void *user) {
    auto *server = static_cast<zozo_t *>(user);
    ZOZO_LOG(server, ZOZO_LOG_LEVEL_INFO, zozo_general_tag, "%s", "Send command thread started");
    const room_waiter_t waiter{server->command_work, server->command_wake, server->command_waits_for_room};
    while (sif_simp_event_timedwait(server->command_stop, 0, 0) != SIF_STATUS_OK) {
        zozo_walker_at_rest(server, zozo_walker_command);
        // Every started answer is written at each pass: which sockets have room is not needed.
        wait_for_work_or_room(
            waiter, false,
            [server](int *rooms, int capacity, int *count, uint64_t *look_by_us) {
                bool waiting = false;
                zozo_for_each_device(server, [&](device_t *device) {
                    waiting = device_answer_rooms(device, rooms, capacity, count, look_by_us) || waiting;
                });
                return waiting;
            },
            [](int) {});
        zozo_for_each_device(server, device_serialize_and_send_command_responses);
    }
    // Whatever readers have not taken yet is not waited for.
    zozo_for_each_device(server, device_drop_pending_answers);
    server->walker_seen[zozo_walker_command].store(zozo_walker_idle);
    ZOZO_LOG(server, ZOZO_LOG_LEVEL_INFO, zozo_general_tag, "%s", "Send command thread shutting down");
    return 0;
}

// The subscription sender writes to a subscriber whose packages wait only once its wait saw room
// in that socket; it looks at those sockets before every pass, also while work keeps coming.
int send_subscription_proc(sif_thread *, const char *, void *user) {
    auto *server = static_cast<zozo_t *>(user);
    ZOZO_LOG(server, ZOZO_LOG_LEVEL_INFO, zozo_general_tag, "%s", "Send subscription thread started");
    const room_waiter_t waiter{server->subscription_work, server->subscription_wake,
                               server->subscription_waits_for_room};
    device_subscriber_backlog_t *backlogs[sender_rooms];
    while (sif_simp_event_timedwait(server->subscription_stop, 0, 0) != SIF_STATUS_OK) {
        zozo_walker_at_rest(server, zozo_walker_subscription);
        wait_for_work_or_room(
            waiter, true,
            [server, &backlogs](int *rooms, int capacity, int *count, uint64_t *look_by_us) {
                bool waiting = false;
                zozo_for_each_device(server, [&](device_t *device) {
                    waiting = device_subscriber_rooms(device, rooms, backlogs, capacity, count, look_by_us) || waiting;
                });
                return waiting;
            },
            [&backlogs](int i) { backlogs[i]->room = true; });
        zozo_for_each_device(server, device_serialize_and_send_subscriptions);
    }
    // Whatever subscribers have not taken yet is not waited for.
    zozo_for_each_device(server, device_drop_subscriber_backlogs);
    server->walker_seen[zozo_walker_subscription].store(zozo_walker_idle);
    ZOZO_LOG(server, ZOZO_LOG_LEVEL_INFO, zozo_general_tag, "%s", "Send subscription thread shutting down");
    return 0;
}

int send_timesync_proc(sif_thread *, const char *, void *user) {
    auto *server = static_cast<zozo_t *>(user);
    return send_thread_proc<device_serialize_and_send_timesync_responses>(
        server, zozo_walker_timesync, server->timesync_work, server->timesync_stop, "Send timesync thread started",
        "Send timesync thread shutting down");
}

int client_thread_proc(sif_thread *, const char *, void *user) {
    auto *server = static_cast<zozo_t *>(user);
    ZOZO_LOG(server, ZOZO_LOG_LEVEL_INFO, zozo_general_tag, "Process client thread started");
    server->client_polling.store(true);
    while (sif_simp_event_timedwait(server->client_stop, 0, 0) != SIF_STATUS_OK) {
        zozo_walker_at_rest(server, zozo_walker_client);
        client_poll(server);
    }
    server->client_polling.store(false);
    server->walker_seen[zozo_walker_client].store(zozo_walker_idle);
    return 0;
}

void stop_thread(sif_event *stop, sif_event *work, sif_thread **thread) {
    // After the unlock: this thread joins the waiter and alone destroys both events later.
    if (stop != nullptr) sif_simp_event_signal_after_unlock(stop);
    if (work != nullptr) sif_simp_event_signal_after_unlock(work);
    if (*thread != nullptr) sif_thread_join(*thread);
    *thread = nullptr;
}

void destroy_event(sif_event *event) {
    if (event != nullptr) sif_event_destroy(event);
}

} // namespace

void zozo_wake_client(zozo_t *server) {
    if (server != nullptr && server->module != nullptr && server->module->wake_up != nullptr)
        transport_signal_raise(server->module->wake_up);
}

namespace {

// Waits until each walker (or the client thread alone) has begun a pass after this call, or does
// not run; the walkers are woken so that none keeps the wait waiting for work.
void wait_for_walkers(zozo_t *server, bool client_only) {
    const uint64_t retirement = server->retirements.fetch_add(1) + 1;
    for (;;) {
        bool passed = true;
        for (int walker = 0; walker < zozo_walkers; ++walker) {
            if (client_only && walker != zozo_walker_client) continue;
            const uint64_t value = server->walker_seen[walker].load();
            passed = passed && (value == zozo_walker_idle || value >= retirement);
        }
        if (passed) return;
        zozo_signal_command_work(server);
        zozo_signal_subscription_work(server);
        zozo_signal_timesync_work(server);
        zozo_wake_client(server);
        msleep(1);
    }
}

} // namespace

void zozo_retire_device(zozo_t *server, device_t *device) {
    // The client thread shuts the device's sockets, as the reset asked: what each user's clients
    // hold is counted by that thread alone. A pass of it begun after the reset has ended once it
    // begins another.
    wait_for_walkers(server, true);
    wait_for_walkers(server, true);
    // Only this thread links and unlinks, so it reads the next pointers without their mutexes.
    {
        sif_mutex_guard lock(server->mutex);
        if (server->devices == device) {
            server->devices = device->next;
        } else {
            for (device_t *before = server->devices; before != nullptr; before = before->next) {
                if (before->next != device) continue;
                sif_mutex_guard unlink(before->device_mutex);
                before->next = device->next;
                break;
            }
        }
    }
    for (int i = 0; i < server->device_count; ++i) {
        if (server->device_table[i] != device) continue;
        std::memmove(&server->device_table[i], &server->device_table[i + 1],
                     sizeof(device_t *) * size_t(server->device_count - i - 1));
        --server->device_count;
        break;
    }
    // A walker past its resting point may still hold the device (the client poll keeps the
    // devices it listens for, a sender the sockets it waits on); a pass begun after this cannot
    // find it.
    wait_for_walkers(server, false);
    device_destroy(device);
}

void client_poll(zozo_t *server) {
    device_internal::pause_at(device_internal::pause_point_t::client_pass_begins);
    transport_wait_object_t *objects[1 + 3 * poll_max_devices];
    device_t *listening[poll_max_devices];
    int object_count = 0;
    int device_count = 0;
    objects[object_count++] = transport_signal_get_wait_object(server->module->wake_up);
    const uint64_t invalid = platmod_get_invalid_device_handle(server->platmod);
    zozo_for_each_device(server, [&](device_t *device) {
        bool connected = false;
        bool pending_shutdown = false;
        device_state_check_states(&device->state, invalid, &connected, &pending_shutdown);
        if (pending_shutdown) server_shutdown(device->prp_server);
        // Records dropped in a burst after which the tracker sent nothing (an unplug) are said
        // here, not at the tracker's next record.
        device_say_drops(device, "client_poll");
        if (!connected || device_count >= poll_max_devices || !server_listen(device->prp_server)) return;
        for (client_type_t type : {CLIENT_TYPE_COMMAND, CLIENT_TYPE_SUBSCRIPTION, CLIENT_TYPE_TIMESYNC})
            objects[object_count++] = transport_server_get_wait_object(device->prp_server->channels[type].transport);
        listening[device_count++] = device;
    });
    // The wake-up signal comes first, so a raised one is the first ready object and the wait
    // drains it; when anything else is first the signal was not raised and needs no read.
    int ready = -1;
    transport_wait(objects, object_count, server->limits.poll_timeout_us, &ready);
    for (int i = 0; i < device_count; ++i) {
        device_t *device = listening[i];
        server_t *prp = device->prp_server;
        const int rounds = server->limits.process_rounds;
        transport_server_process_rounds(prp->channels[CLIENT_TYPE_COMMAND].transport, on_command_transport_event, device,
                                        rounds);
        transport_server_process_rounds(prp->channels[CLIENT_TYPE_SUBSCRIPTION].transport,
                                        on_subscription_transport_event, device, rounds);
        transport_server_process_rounds(prp->channels[CLIENT_TYPE_TIMESYNC].transport, on_timesync_transport_event,
                                        device, rounds);
        device_decode_held_bytes(device);
        device_close_unpaired_clients(device);
        server_cleanup_pending_clients(prp);
        server_report_refusals(prp, server->peer_log);
    }
    server->polls.fetch_add(1);
}

namespace {

// The user trusted besides root with the shares: the service user, whoever runs the
// server, so that the shipped service's clients are served alike when root runs it by hand. A
// machine without that user trusts the server's own user in its place.
uint32_t service_uid(const zozo_limits_t &limits) {
    const transport_trusted::service_account service = transport_trusted::look_up_account(
        limits.service_user != nullptr ? limits.service_user : transport_trusted::service_user());
    return service.exists ? service.uid : uint32_t(geteuid());
}

} // namespace

zozo_error_t zozo_internal_create_with_limits(zozo_t **out, platmod_t *platmod, zozo_log_t log,
                                              zozo_custom_alloc_t allocator, zozo_statistics_logger_t *statistics,
                                              bool threaded, const char *url_base, const zozo_limits_t &limits) {
    if (out == nullptr || platmod == nullptr) return ZOZO_ERROR_INVALID_PARAMETER;
    if (url_base == nullptr || std::strlen(url_base) >= zozo_url_base_size) return ZOZO_ERROR_INTERNAL;
    if (allocator.alloc == nullptr || allocator.free == nullptr) return ZOZO_ERROR_INVALID_PARAMETER;
    const int version = platmod_get_api_version();
    if (version != zozo_platmod_api_version) {
        zozo_logf(&log, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "pr_ipc_service", "zozo_internal_create", __LINE__,
                  "Incompatible platmod API versions, please update module implementation ( Service=%d, Module=%d )",
                  zozo_platmod_api_version, version);
        return ZOZO_ERROR_INTERNAL;
    }
    *out = nullptr;
    void *block = allocator.alloc(allocator.user, sizeof(zozo_t));
    if (block == nullptr) {
        zozo_logf(&log, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "pr_ipc_service", "zozo_internal_create", __LINE__,
                  "Failed to allocate memory for zozo_t (size : %d)", int(sizeof(zozo_t)));
        return ZOZO_ERROR_ALLOCATION_FAILED;
    }
    std::memset(block, 0, sizeof(zozo_t));
    auto *server = new (block) zozo_t;
    for (std::atomic<uint64_t> &seen : server->walker_seen) seen.store(zozo_walker_idle);
    server->threaded = threaded;
    server->statistics = statistics;
    server->log = log;
    server->allocator = allocator;
    server->limits = limits;
    server->service_uid = service_uid(limits);
    server->peer_log.interval_us = limits.peer_log_interval_us;
    server->peer_log.clock = limits.peer_log_clock;
    server->peer_log.clock_user = limits.peer_log_clock_user;
    server->peer_log.trusted_user = server->service_uid;
    server->uid_budget.limit = limits.descriptors_per_user != 0 ? limits.descriptors_per_user : descriptor_budget();
    std::memcpy(server->url_base, url_base, std::strlen(url_base) + 1);
    server->common_logging = {common_log_to_zozo_log, 0, "zozo", server};
    server->prp_logging = {common_log_to_zozo_log, 0, "prp", server};

    const prp_error_t prp = prp_accumulator_init(&server->accumulator, {allocator.user, allocator.alloc, allocator.free});
    if (prp != PRP_ERROR_NO_ERROR) {
        ZOZO_LOG(server, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "Failed to create PRP (reason : %s)", prp_error_name(prp));
        server->~zozo_t();
        allocator.free(allocator.user, server);
        return ZOZO_ERROR_INTERNAL;
    }
    server->accumulator_ready = true;
    auto fail = [server](const char *text, zozo_error_t error) {
        ZOZO_LOG(server, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "%s", text);
        zozo_destroy(server);
        return error;
    };
    server->context = sif_context_create(1, 7, 4, server->sif_storage, sizeof server->sif_storage);
    if (server->context == nullptr) return fail("Failed to create sif context", ZOZO_ERROR_INTERNAL);
    server->mutex = sif_mutex_create(server->context);
    if (server->mutex == nullptr) return fail("Failed to create sif mutex", ZOZO_ERROR_INTERNAL);
    sif_event **events[] = {&server->command_work, &server->subscription_work, &server->timesync_work,
                            &server->command_stop, &server->subscription_stop, &server->timesync_stop,
                            &server->client_stop};
    for (sif_event **event : events) {
        *event = sif_event_create(server->context, 1);
        if (*event == nullptr) return fail("Failed to create sif event", ZOZO_ERROR_INTERNAL);
    }
    server->device_capacity = 8;
    const size_t table_bytes = sizeof(device_t *) * size_t(server->device_capacity);
    server->device_table = static_cast<device_t **>(allocator.alloc(allocator.user, table_bytes));
    if (server->device_table == nullptr) {
        ZOZO_LOG(server, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "Failed to allocate device_and_platmod_device_handles! (size : %d)",
                 int(table_bytes));
        zozo_destroy(server);
        return ZOZO_ERROR_ALLOCATION_FAILED;
    }
    if (!module_create(server, &server->module, threaded)) return fail("Failed to create module server", ZOZO_ERROR_INTERNAL);
    if (threaded && transport_signal_create(&server->command_wake, server->command_wake_memory, sizeof server->command_wake_memory,
                                server->common_logging) != TRANSPORT_ERROR_NO_ERROR) {
        server->command_wake = nullptr;
        return fail("Failed to create sif event", ZOZO_ERROR_INTERNAL);
    }
    if (threaded && transport_signal_create(&server->subscription_wake, server->subscription_wake_memory,
                                            sizeof server->subscription_wake_memory,
                                            server->common_logging) != TRANSPORT_ERROR_NO_ERROR) {
        server->subscription_wake = nullptr;
        return fail("Failed to create sif event", ZOZO_ERROR_INTERNAL);
    }
    server->platmod = platmod;
    const platmod_log_t platmod_log{platmod_log_to_zozo_log, platmod_log_retrieval_to_zozo, server};
    const platmod_error_t started = platmod_start(platmod, platmod_device_list_change_callback, server->module, platmod_log);
    if (started != PLATMOD_ERROR_NO_ERROR) {
        ZOZO_LOG(server, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "platmod_start with API version %d failed (reason : %s)",
                 zozo_platmod_api_version, platmod_error_name(started));
        // Not started: destruction must not stop it.
        server->platmod = nullptr;
        zozo_destroy(server);
        return ZOZO_ERROR_INTERNAL;
    }
    server->platmod_started = true;
    if (threaded) {
        server->command_thread = sif_thread_create(server->context, send_command_proc, nullptr,
                                                   "zozo serialize_and_send_command thread", server);
        if (server->command_thread == nullptr)
            return fail("Failed to create serialize and send command thread", ZOZO_ERROR_INTERNAL);
        server->subscription_thread = sif_thread_create(server->context, send_subscription_proc, nullptr,
                                                        "zozo serialize_and_send_subscription thread", server);
        if (server->subscription_thread == nullptr)
            return fail("Failed to create serialize and send subscription thread", ZOZO_ERROR_INTERNAL);
        server->timesync_thread = sif_thread_create(server->context, send_timesync_proc, nullptr,
                                                    "zozo serialize_and_send_timesync thread", server);
        if (server->timesync_thread == nullptr)
            return fail("Failed to create serialize and send timesync thread", ZOZO_ERROR_INTERNAL);
    }
    *out = server;
    return ZOZO_ERROR_NO_ERROR;
}

zozo_error_t zozo_internal_create(zozo_t **out, platmod_t *platmod, zozo_log_t log, zozo_custom_alloc_t allocator,
                                  zozo_statistics_logger_t *statistics, bool threaded, const char *url_base) {
    return zozo_internal_create_with_limits(out, platmod, log, allocator, statistics, threaded, url_base, zozo_limits_t{});
}

extern "C" zozo_error_t zozo_create(zozo_t **out, platmod_t *platmod, zozo_log_t log,
                                    zozo_statistics_logger_t *statistics) {
    return zozo_internal_create(out, platmod, log, {nullptr, default_malloc, default_free}, statistics, true,
                                "qivra-prp://");
}

extern "C" zozo_error_t zozo_embedded_create(zozo_t **out, platmod_t *platmod, zozo_log_t log,
                                             zozo_custom_alloc_t allocator) {
    zozo_limits_t limits;
    limits.poll_timeout_us = 0;
    return zozo_internal_create_with_limits(out, platmod, log, allocator, nullptr, false, "prp-embedded://", limits);
}

extern "C" zozo_error_t zozo_start(zozo_t *server) {
    if (server == nullptr) return ZOZO_ERROR_INVALID_PARAMETER;
    if (server->threaded) {
        if (server->client_thread != nullptr) return ZOZO_ERROR_NO_ERROR;
        server->client_thread =
            sif_thread_create(server->context, client_thread_proc, nullptr, "zozo client thread", server);
        if (server->client_thread == nullptr) {
            ZOZO_LOG(server, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "Failed to create zozo client thread");
            zozo_destroy(server);
            return ZOZO_ERROR_INTERNAL;
        }
        return ZOZO_ERROR_NO_ERROR;
    }
    while (sif_simp_event_timedwait(server->client_stop, 0, 0) != SIF_STATUS_OK) client_poll(server);
    return ZOZO_ERROR_NO_ERROR;
}

namespace {

// How long the stop waits for the calibrations its clients opened to end, for a tracker that does
// not answer; one that does ends them in milliseconds.
constexpr uint64_t calibration_end_grace_us = 1000000;

// A calibration a client opened ends with the runtime, as at its client's departure, before the
// tracker requests are cut (which would leave the tracker calibrating for no one, and every later
// client refused): each device's command thread stops it after the request in hand.
void end_calibrations(zozo_t *server) {
    bool asked = false;
    zozo_for_each_device(server, [&asked](device_t *device) { asked = device_end_calibration_at_stop(device) || asked; });
    if (!asked) return;
    const uint64_t until = sif_get_timestamp_us(server->context) + calibration_end_grace_us;
    for (;;) {
        bool ended = true;
        zozo_for_each_device(server, [&ended](device_t *device) { ended = ended && device_calibration_ended(device); });
        if (ended || sif_get_timestamp_us(server->context) >= until) return;
        sif_msleep(5);
    }
}

} // namespace

extern "C" zozo_error_t zozo_stop(zozo_t *server) {
    if (server == nullptr) return ZOZO_ERROR_INVALID_PARAMETER;
    // After the unlock: this thread joins the waiter and alone destroys the event later.
    sif_simp_event_signal_after_unlock(server->client_stop);
    if (server->client_thread != nullptr) sif_thread_join(server->client_thread);
    server->client_thread = nullptr;
    return ZOZO_ERROR_NO_ERROR;
}

extern "C" zozo_error_t zozo_destroy(zozo_t *server) {
    if (server == nullptr) return ZOZO_ERROR_INVALID_PARAMETER;
    // No device is created, reconnected or reset behind the shut-down's back.
    module_stop_thread(server->module);
    end_calibrations(server);
    // A tracker request in flight would hold its device's command thread, and so the stop, for its
    // whole time-out: cut it, and every one the threads would start before they end.
    if (server->platmod != nullptr && server->platmod_started) platmod_cancel_requests(server->platmod);
    zozo_for_each_device(server, device_reset);
    // The senders may be waiting for their readers' sockets: the stop wakes them there too.
    if (server->command_stop != nullptr) sif_simp_event_signal_after_unlock(server->command_stop);
    if (server->command_work != nullptr) zozo_signal_command_work(server);
    stop_thread(nullptr, nullptr, &server->command_thread);
    if (server->subscription_stop != nullptr) sif_simp_event_signal_after_unlock(server->subscription_stop);
    if (server->subscription_work != nullptr) zozo_signal_subscription_work(server);
    stop_thread(nullptr, nullptr, &server->subscription_thread);
    stop_thread(server->timesync_stop, server->timesync_work, &server->timesync_thread);
    stop_thread(server->client_stop, nullptr, &server->client_thread);
    zozo_for_each_device(server, device_stop_thread);
    // The module's callbacks may still reach the devices until it has stopped.
    if (server->platmod != nullptr && server->platmod_started) platmod_stop(server->platmod);
    device_t *device = server->devices;
    server->devices = nullptr;
    while (device != nullptr) device = device_destroy(device);
    module_destroy(server->module);
    if (server->command_wake != nullptr) transport_signal_destroy(server->command_wake);
    if (server->subscription_wake != nullptr) transport_signal_destroy(server->subscription_wake);
    for (sif_event *event : {server->command_stop, server->subscription_stop, server->timesync_stop, server->client_stop,
                             server->command_work, server->subscription_work, server->timesync_work})
        destroy_event(event);
    if (server->mutex != nullptr) sif_mutex_destroy(server->mutex);
    if (server->context != nullptr) sif_context_destroy(server->context);
    zozo_custom_alloc_t allocator = server->allocator;
    if (server->device_table != nullptr) allocator.free(allocator.user, server->device_table);
    if (server->accumulator_ready) prp_accumulator_term(&server->accumulator);
    server->~zozo_t();
    allocator.free(allocator.user, server);
    return ZOZO_ERROR_NO_ERROR;
}

extern "C" void zozo_embedded_manually_receive_and_process_commands(zozo_t *server) {
    if (server == nullptr) return;
    auto changes_and_commands = [server] {
        module_process_device_changes(server->module);
        zozo_for_each_device(server, device_process_commands);
    };
    changes_and_commands();
    client_poll(server);
    changes_and_commands();
    zozo_for_each_device(server, [](device_t *device) {
        device_serialize_and_send_timesync_responses(device);
        device_serialize_and_send_command_responses(device);
    });
}

extern "C" void zozo_embedded_manually_process_subscriptions(zozo_t *server) {
    if (server == nullptr) return;
    zozo_for_each_device(server, device_serialize_and_send_subscriptions);
}

extern "C" void zozo_embedded_name_tracker(zozo_t *server, const char *url) {
    if (server == nullptr || url == nullptr) return;
    std::snprintf(server->tracker_name, sizeof server->tracker_name, "%s", url);
}

extern "C" uint32_t zozo_embedded_packages_out(zozo_t *server) {
    uint32_t out = 0;
    if (server == nullptr) return out;
    zozo_for_each_device(server, [&out](device_t *device) { out += device->packages_out.load(); });
    return out;
}
