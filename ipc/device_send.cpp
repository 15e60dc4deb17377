// Send path of a device: queued responses, packages and timesync answers written to the clients'
// sockets (or, in the embedded server, handed over as records that point at the messages). The
// command sender never waits on one client's socket: an answer goes out as its reader takes it,
// the rest waiting with the sender while every other client is answered.
#include "foundation/qivra_build.h"
#include "ipc/device.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

transport_server_t *channel_transport(device_t *device, client_type_t type) {
    return device->prp_server->channels[type].transport;
}

transport_error_t send_bytes(device_t *device, client_type_t type, int client_index, const void *bytes, size_t size) {
    transport_server_t *transport = channel_transport(device, type);
    if (transport == nullptr) return TRANSPORT_ERROR_CONNECTION_FAILED;
    return transport_server_send_within(transport, bytes, unsigned(size), client_index,
                                        transport_send_deadline_us(unsigned(size)));
}

// Returns the messages not handed over (none is when `handed_over` is null).
void give_back(device_t *device, const client_message_t *entries, const bool *handed_over, int count) {
    for (int i = 0; i < count; ++i)
        if (handed_over == nullptr || !handed_over[i]) device_return_message(device, entries[i].message);
    // A request waiting for a response message can go on now.
    if (device->awaiting_response_message.exchange(false))
        sif_simp_event_signal_after_unlock(device->work_event); // the device outlives its waiter
    if (device->bytes_held.load()) zozo_wake_client(device->server);
}

void log_client_gone(device_t *device, const char *kind, prp_operation_enum_t operation, uint32_t transaction_id) {
    DEVICE_INFO(device, "Failed to acquire %s client handle, dropping response package (%s) with transaction id %d", kind,
                prp_operation_enum_name(operation), int(transaction_id));
}

void log_send_failed(device_t *device, client_type_t type, int client_index, prp_operation_enum_t operation) {
    if (type == CLIENT_TYPE_COMMAND) {
        DEVICE_INFO(device, "Connection to client %d failed while trying to send response with op %s", client_index,
                    prp_operation_enum_name(operation));
    } else {
        DEVICE_INFO(device, "Connection to timesync client %d failed while trying to send timesync response", client_index);
    }
}

bool log_serialize_failed(device_t *device, int client_index, prp_operation_enum_t operation) {
    DEVICE_WARNING(device,
                   "Failed to serialize response to request to client %d with op %s. Dropping request and "
                   "disconnecting client",
                   client_index, prp_operation_enum_name(operation));
    return false;
}

// An answer went out: the client may have another request decoded. Otherwise the client goes,
// with its pair.
template <typename Client>
void answer_done(device_t *device, handle_t handle, scoped_client_t<Client> &client, bool written) {
    if (written) {
        device_request_answered(device, *client.get());
    } else if constexpr (std::is_same_v<Client, command_client_t>) {
        device_drop_command_client(device, handle, client);
    } else {
        device_drop_timesync_client(device, handle, client);
    }
}

// The threaded server's timesync answer: a few bytes, written now or not at all. A client whose
// socket cannot take one whole has thousands of answers unread: it lags too far, and goes, rather
// than the sender, which serves every tracker's timesync clients, wait on its socket.
transport_error_t send_timesync_answer(device_t *device, int client_index, const void *bytes, size_t size) {
    transport_server_t *transport = channel_transport(device, CLIENT_TYPE_TIMESYNC);
    if (transport == nullptr) return TRANSPORT_ERROR_CONNECTION_FAILED;
    unsigned sent = 0;
    const transport_error_t result = transport_server_send_some(transport, bytes, unsigned(size), client_index, &sent);
    if (result != TRANSPORT_ERROR_NO_ERROR) return result;
    return sent == size ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_TIMED_OUT;
}

// Timesync answers (a few bytes each) and the embedded server's records: each written whole
// (by the embedded server within the deadline its size gives).
template <typename Client>
void send_responses(device_t *device, client_type_t type, circular_buffer_t *ring) {
    client_message_t entries[device_send_batch];
    bool handed_over[device_send_batch] = {};
    const int count = circular_buffer_read_multiple(ring, entries, device_send_batch);
    if (count == 0) return;
    const bool command = type == CLIENT_TYPE_COMMAND;
    handle_t gone = invalid_handle; // a client that went away with several answers queued is reported once
    for (int i = 0; i < count; ++i) {
        const handle_t handle = entries[i].handle;
        prp_message_t *response = entries[i].message;
        const zozo_peer_log_scope peer(device_peer_of(device, type, handle));
        scoped_client_t<Client> client(device, type, handle);
        if (!client) {
            if (!handle_equal(handle, gone)) log_client_gone(device, command ? "command" : "timesync", response->operation, response->transaction_id);
            gone = handle;
            continue;
        }
        transport_error_t result = TRANSPORT_ERROR_NO_ERROR;
        if (command) {
            device_embedded_record_t record{response, release_embedded_message, device};
            result = send_bytes(device, type, client->client_index, &record, sizeof record);
            handed_over[i] = result == TRANSPORT_ERROR_NO_ERROR;
        } else {
            size_t size = 0;
            if (!server_serialize_at(device->prp_server, type, response, client->prp_logging, 0, &size)) {
                log_serialize_failed(device, client->client_index, response->operation);
                result = TRANSPORT_ERROR_INTERNAL;
            } else {
                const uint8_t *bytes = server_outgoing(device->prp_server, type);
                result = device->server->threaded ? send_timesync_answer(device, client->client_index, bytes, size)
                                                  : send_bytes(device, type, client->client_index, bytes, size);
                server_shrink_outgoing(device->prp_server, type);
                if (result != TRANSPORT_ERROR_NO_ERROR) log_send_failed(device, type, client->client_index, response->operation);
            }
        }
        answer_done(device, handle, client, result == TRANSPORT_ERROR_NO_ERROR);
    }
    give_back(device, entries, handed_over, count);
    // A burst of answers comes with one wake-up: answers beyond this pass's batch would wait for
    // a next answer that may never come, while their clients wait for them. The threaded sender
    // takes another pass; the embedded server's next step takes them.
    if (circular_buffer_count(ring) > 0) {
        if (command)
            zozo_signal_command_work(device->server);
        else
            zozo_signal_timesync_work(device->server);
    }
}

// ---- the threaded command sender: each answer as its reader takes it ----

// A large answer (logs, images) is given up when its reader takes less than this over the rate
// window: a local reader takes megabytes a second, and one that does not would hold the answer's
// memory and its client's later answers for as long as it liked.
constexpr uint64_t answer_rate_window_us = 10000000;
constexpr size_t answer_rate_window_bytes = 256u * 1024u * 10u;
constexpr uint64_t answer_sample_us = 1000000;

bool is_bulky_answer(const prp_message_t &response) {
    return response.operation == PRP_OPERATION_ENUM_COMMAND_RESPONSE &&
           (response.command_response.command == PRP_COMMAND_ENUM_LOGS_RETRIEVE ||
            response.command_response.command == PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE);
}

bool is_large(const device_pending_answer_t &answer) { return answer.size > device_send_run_bytes; }

uint64_t answer_now(const device_t *device) {
    uint64_t (*const now)() = device->server->limits.answer_clock_us;
    return now != nullptr ? now() : server_monotonic_us();
}

void note_sample(device_pending_answer_t &answer, uint64_t now) {
    const int last = (answer.sample_count - 1) % device_answer_samples;
    if (answer.sample_count > 0 && now - answer.sample_us[last] < answer_sample_us && now >= answer.sample_us[last])
        return;
    const int at = answer.sample_count % device_answer_samples;
    answer.sample_us[at] = now;
    answer.sample_written[at] = answer.written;
    ++answer.sample_count;
}

// Whether the reader took less than the window's bytes over the last window (the newest sample
// at least a window old stands for its start).
bool too_slow(const device_pending_answer_t &answer, uint64_t now) {
    const int kept = std::min(answer.sample_count, device_answer_samples);
    bool found = false;
    uint64_t at = 0;
    size_t written_then = 0;
    for (int i = 0; i < kept; ++i) {
        if (now < answer.sample_us[i] || now - answer.sample_us[i] < answer_rate_window_us) continue;
        if (!found || answer.sample_us[i] > at) {
            found = true;
            at = answer.sample_us[i];
            written_then = answer.sample_written[i];
        }
    }
    return found && answer.written - written_then < answer_rate_window_bytes;
}

enum class write_result { done, waiting, failed };

// Writes what the reader's socket takes of the answer now, starting it first when it waits for
// its turn (the client is held). An answer that must wait keeps its bytes; one whose reader is
// too slow by the rules is given up (failed) with the line that says so.
write_result write_answer(device_t *device, device_pending_answer_t &answer, scoped_client_t<command_client_t> &client) {
    transport_server_t *transport = channel_transport(device, CLIENT_TYPE_COMMAND);
    const int index = client->client_index;
    if (transport == nullptr) {
        log_send_failed(device, CLIENT_TYPE_COMMAND, index, answer.operation);
        return write_result::failed;
    }
    // The first write of an answer serialized here is from the outgoing buffer; what the socket
    // does not take is kept with the answer, and the buffer serves the next answer.
    transport_piece_t first{};
    int pieces = 0;
    if (!answer.started) {
        if (send_backlog_size(answer.rest) == 0) {
            if (answer.response == nullptr ||
                !server_serialize_at(device->prp_server, CLIENT_TYPE_COMMAND, answer.response, client->prp_logging, 0,
                                     &answer.size)) {
                log_serialize_failed(device, index, answer.operation);
                return write_result::failed;
            }
            first = {server_outgoing(device->prp_server, CLIENT_TYPE_COMMAND), unsigned(answer.size)};
            pieces = 1;
        }
        answer.started = true;
        answer.started_us = server_monotonic_us();
        answer.progress_us = answer_now(device);
        note_sample(answer, answer.progress_us);
    }
    const size_t waiting = send_backlog_size(answer.rest);
    size_t taken = 0;
    if (send_backlog_write(&answer.rest, transport, index, &first, pieces, &taken) != TRANSPORT_ERROR_NO_ERROR) {
        log_send_failed(device, CLIENT_TYPE_COMMAND, index, answer.operation);
        return write_result::failed;
    }
    const size_t sent = waiting - send_backlog_size(answer.rest) + taken;
    answer.written += sent;
    if (answer.written == answer.size) return write_result::done;
    if (!send_backlog_keep(&answer.rest, device->server->allocator, &first, pieces, taken)) {
        log_send_failed(device, CLIENT_TYPE_COMMAND, index, answer.operation);
        return write_result::failed;
    }
    // An answer that is not large has the deadline its size gives, as any write; a large one
    // goes on as long as its reader keeps taking bytes, and fast enough.
    bool give_up = false;
    if (!is_large(answer)) {
        give_up = server_monotonic_us() - answer.started_us >= uint64_t(transport_send_deadline_us(unsigned(answer.size)));
    } else {
        const zozo_limits_t &limits = device->server->limits;
        const uint64_t now = answer_now(device);
        if (sent > 0 || now < answer.progress_us) answer.progress_us = now;
        note_sample(answer, now);
        give_up = now - answer.progress_us >= limits.answer_stall_us || too_slow(answer, now);
    }
    if (give_up) {
        log_send_failed(device, CLIENT_TYPE_COMMAND, index, answer.operation);
        return write_result::failed;
    }
    return write_result::waiting;
}

// Leaves the answer: its bytes are freed, its user's count of bulky answers at the sender goes
// down; the message is the caller's to give back.
void finish_answer(device_t *device, device_pending_answer_t &answer) {
    send_backlog_free(&answer.rest, device->server->allocator);
    if (answer.bulky_counted) device_bulky_writing_ends(device, answer.bulky_uid);
    answer.bulky_counted = false;
}

// Takes answers from the ring behind those the sender holds. A bulky answer's frame goes with
// it, so the bulky thread may make the next one whenever this one's turn comes.
void take_answers(device_t *device) {
    const int room = std::min(device_send_batch, device_message_count - device->pending_answer_count);
    if (room <= 0) return;
    client_message_t entries[device_send_batch];
    const int count = circular_buffer_read_multiple(&device->command_responses, entries, room);
    for (int i = 0; i < count; ++i) {
        device_pending_answer_t &answer = device->pending_answers[device->pending_answer_count++];
        answer = device_pending_answer_t{};
        answer.handle = entries[i].handle;
        answer.response = entries[i].message;
        answer.operation = answer.response->operation;
        answer.transaction_id = answer.response->transaction_id;
        if (!is_bulky_answer(*answer.response)) continue;
        uint8_t *frame = nullptr;
        if (device_take_frame(device, answer.response, &frame, &answer.size))
            answer.rest = send_backlog_of_block(frame, answer.size);
        uint32_t uid = UINT32_MAX;
        {
            scoped_client_t<command_client_t> client(device, CLIENT_TYPE_COMMAND, answer.handle);
            if (client) uid = client->uid;
        }
        answer.bulky_uid = uid;
        answer.bulky_counted = device_bulky_writing_begins(device, answer.response, uid);
    }
}

// An answer that waits for its reader, or behind its client's answer that does, keeps its bytes
// from now on, not its message: a started answer's rest is kept already; one that waits its turn
// is serialized now, for its client's settings. False (the message stays with the answer, to be
// serialized at its turn) when its client went or the memory cannot be had.
bool keep_bytes_only(device_t *device, device_pending_answer_t &answer) {
    if (answer.started || send_backlog_size(answer.rest) > 0) return true;
    scoped_client_t<command_client_t> client(device, CLIENT_TYPE_COMMAND, answer.handle);
    if (!client) return false;
    size_t size = 0;
    if (!server_serialize_at(device->prp_server, CLIENT_TYPE_COMMAND, answer.response, client->prp_logging, 0, &size))
        return false;
    const transport_piece_t frame{server_outgoing(device->prp_server, CLIENT_TYPE_COMMAND), unsigned(size)};
    const bool kept = send_backlog_keep(&answer.rest, device->server->allocator, &frame, 1, 0);
    server_shrink_outgoing(device->prp_server, CLIENT_TYPE_COMMAND);
    if (kept) answer.size = size;
    return kept;
}

bool holds(const handle_t *handles, int count, handle_t handle) {
    return std::any_of(handles, handles + count, [&](const handle_t &h) { return handle_equal(h, handle); });
}

// One pass of the threaded command sender over a device: the answers it holds, each client's in
// order, each written as far as its reader takes it now; the first that must wait holds its
// client's later ones.
void send_command_answers(device_t *device) {
    take_answers(device);
    device_pending_answer_t *answers = device->pending_answers;
    const int count = device->pending_answer_count;
    handle_t waiting[device_message_count];
    int waiting_count = 0;
    handle_t gone = invalid_handle;
    client_message_t finished[device_message_count];
    int finished_count = 0;
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        device_pending_answer_t &answer = answers[i];
        bool keep = false;
        if (!holds(waiting, waiting_count, answer.handle)) {
            const zozo_peer_log_scope peer(device_peer_of(device, CLIENT_TYPE_COMMAND, answer.handle));
            device_internal::pause_at(device_internal::pause_point_t::answer_write_begins);
            scoped_client_t<command_client_t> client(device, CLIENT_TYPE_COMMAND, answer.handle);
            if (!client) {
                if (!handle_equal(answer.handle, gone)) log_client_gone(device, "command", answer.operation, answer.transaction_id);
                gone = answer.handle;
            } else {
                const write_result result = write_answer(device, answer, client);
                server_shrink_outgoing(device->prp_server, CLIENT_TYPE_COMMAND);
                if (result == write_result::waiting) {
                    keep = true;
                    waiting[waiting_count++] = answer.handle;
                } else {
                    answer_done(device, answer.handle, client, result == write_result::done);
                }
            }
        } else {
            keep = true;
        }
        if (keep) {
            if (answer.response != nullptr && keep_bytes_only(device, answer))
                finished[finished_count++] = {answer.handle, std::exchange(answer.response, nullptr)};
            if (kept != i) answers[kept] = answer;
            ++kept;
            continue;
        }
        finish_answer(device, answer);
        finished[finished_count++] = {answer.handle, answer.response};
    }
    device->pending_answer_count = kept;
    int started = 0;
    for (int i = 0; i < kept; ++i) started += answers[i].started ? 1 : 0;
    device->answers_waiting.store(started);
    if (finished_count > 0) give_back(device, finished, nullptr, finished_count);
    // Answers beyond what this pass took wait for the next, which comes at once.
    if (circular_buffer_count(&device->command_responses) > 0 && device->pending_answer_count < device_message_count)
        zozo_signal_command_work(device->server);
}

// The table entries a package goes to: (type, id) as the subscription table records them. A
// package of `PRP_STREAM_ENUM_CUSTOM` goes to the subscribers of its custom stream id.
struct package_key_t {
    uint32_t type; // a subscription_type_t; none of them for what is no package
    uint32_t id;
};

package_key_t package_key(const prp_message_t &message) {
    switch (message.operation) {
    case PRP_OPERATION_ENUM_STREAM_PACKAGE:
        if (message.stream_package.stream == PRP_STREAM_ENUM_CUSTOM)
            return {SUBSCRIPTION_TYPE_CUSTOM_STREAM, message.stream_package.data.custom.custom_stream_id};
        return {SUBSCRIPTION_TYPE_STREAM, uint32_t(message.stream_package.stream)};
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
        return {SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION, uint32_t(message.property_notification.property)};
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        return {SUBSCRIPTION_TYPE_COMPOUND_STREAM, uint32_t(message.compound_stream_package.compound_stream)};
    default: return {UINT32_MAX, 0};
    }
}

bool key_matches(package_key_t key, const subscription_t &entry) {
    return uint32_t(entry.type) == key.type && entry.id == key.id;
}

const char *package_name(const prp_message_t &message) {
    switch (message.operation) {
    case PRP_OPERATION_ENUM_STREAM_PACKAGE: return prp_stream_enum_name(message.stream_package.stream);
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION: return prp_property_enum_name(message.property_notification.property);
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        return prp_compound_stream_enum_name(message.compound_stream_package.compound_stream);
    default: return prp_stream_enum_name(prp_stream_enum_t(message.invalid_operation_id));
    }
}

bool is_subscription_package(device_t *device, const prp_message_t &message) {
    if (message.operation == PRP_OPERATION_ENUM_STREAM_PACKAGE ||
        message.operation == PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION ||
        message.operation == PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE)
        return true;
    DEVICE_INFO(device, "Non-subscription package in subscription buffer (%s), dropping it", package_name(message));
    return false;
}

enum class subscriber_drop { failed, fell_behind, over_share };

// A subscriber whose write failed goes with its pair; its subscriptions are released by the
// command thread, and the other subscribers are not held up. One that fell behind had let its
// socket fill and more wait beyond it (or lagged the most of a user whose subscribers together
// kept more than the user's share, `user_bytes`); the operator hears it at warning with what it
// left unread (in packages of the size it was sent, `package_bytes`, when known).
void drop_subscriber(device_t *device, handle_t handle, scoped_client_t<subscription_client_t> &client,
                     subscriber_drop why, transport_error_t result, size_t waiting, size_t package_bytes,
                     uint64_t user_bytes = 0) {
    const zozo_peer_log_scope peer(zozo_peer_limiter(device->server), client->uid);
    uint64_t unread = 0;
    transport_server_t *transport = channel_transport(device, CLIENT_TYPE_SUBSCRIPTION);
    if (why == subscriber_drop::failed) {
        DEVICE_INFO(device, "Connection failed (client %d, uid %u, pid %d, reason: %s)", client->client_index,
                    unsigned(client->uid), int(client->process_id), transport_error_name(result));
    } else if (transport == nullptr ||
               transport_server_get_client_unread(transport, client->client_index, &unread) != TRANSPORT_ERROR_NO_ERROR) {
        DEVICE_WARNING(device, "Subscriber fell behind and was dropped (client %d, uid %u, pid %d; unread bytes unknown)",
                       client->client_index, unsigned(client->uid), int(client->process_id));
    } else {
        unread += waiting;
        const auto kib = static_cast<unsigned long long>(unread / 1024);
        const auto packages = static_cast<unsigned long long>(package_bytes != 0 ? unread / package_bytes : 0);
        if (why == subscriber_drop::fell_behind) {
            DEVICE_WARNING(device,
                           "Subscriber fell behind and was dropped (client %d, uid %u, pid %d; %llu KiB unread, about "
                           "%llu packages)",
                           client->client_index, unsigned(client->uid), int(client->process_id), kib, packages);
        } else {
            DEVICE_WARNING(device,
                           "Subscriber fell behind and was dropped (client %d, uid %u, pid %d; %llu KiB unread, about "
                           "%llu packages; its user's subscribers kept %llu KiB, more than the user's share)",
                           client->client_index, unsigned(client->uid), int(client->process_id), kib, packages,
                           static_cast<unsigned long long>(user_bytes / 1024));
        }
    }
    const handle_t paired = client->matching_command;
    server_destroy_acquired_subscription_handle(device->prp_server, handle, client.get());
    client.destroy();
    device_unsubscribe_all(device, handle);
    server_destroy_handle(device->prp_server, paired, CLIENT_TYPE_COMMAND);
}

// ---- what the threaded subscription sender keeps per subscriber ----

// Keeps the device's count of backlogs that hold packages, and the user's count of lagging
// subscribers and bytes, with the backlog (`before`: the bytes it kept when last counted); an
// empty one keeps no memory (a subscriber holds memory only while it lags).
void count_backlog(device_t *device, device_subscriber_backlog_t &backlog, uint64_t before) {
    const uint64_t bytes = backlog.packages.bytes;
    if (bytes != before)
        device_share_add(&device->shares, backlog.uid, DEVICE_SHARE_LAGGING_BYTES, int64_t(bytes) - int64_t(before));
    const bool holds = backlog.packages.count > 0;
    if (holds != backlog.counted) {
        device->backlogged += holds ? 1 : -1;
        device_share_add(&device->shares, backlog.uid, DEVICE_SHARE_LAGGING_SUBSCRIBERS, holds ? 1 : -1);
    }
    backlog.counted = holds;
    if (!holds) package_backlog_free(&backlog.packages, device->server->allocator);
}

void forget_backlog(device_t *device, device_subscriber_backlog_t &backlog) {
    const uint64_t before = backlog.packages.bytes;
    package_backlog_free(&backlog.packages, device->server->allocator);
    count_backlog(device, backlog, before);
    backlog = device_subscriber_backlog_t{};
}

// The backlog of the subscriber `handle` (the client is held): what a client that left from the
// same slot before had kept goes now.
device_subscriber_backlog_t &backlog_of(device_t *device, handle_t handle, uint32_t uid) {
    device_subscriber_backlog_t &backlog = device->subscriber_backlogs[handle.index];
    if (!backlog.used || !handle_equal(backlog.handle, handle)) {
        forget_backlog(device, backlog);
        backlog.used = true;
        backlog.handle = handle;
        backlog.uid = uid;
        backlog.room = true;
    }
    return backlog;
}

// What the sender wrote to `uid`'s subscribers in this pass over the device.
uint64_t &pass_work_of(device_t *device, uint32_t uid) {
    for (int32_t i = 0; i < device->pass_users; ++i)
        if (device->pass_work[i].uid == uid) return device->pass_work[i].bytes;
    // One entry per user of a subscription client at most.
    device->pass_work[device->pass_users] = {uid, 0};
    return device->pass_work[device->pass_users++].bytes;
}

// A subscriber's packages, what waits of them first and then `pieces` (its packages of this run,
// `shared` their blocks once any subscriber kept them), written as far as its socket takes them
// now; the rest is kept by reference, unless it would lag too far: then it is dropped. Its socket
// is written only when the sender's wait saw room in it, or when nothing waited for it, and only
// while its user's subscribers had less than their bytes of this pass: a subscriber that does not
// read costs no write per package, and no copy; one user's many readers cost a pass no more than
// one reader's bytes.
void write_to_subscriber(device_t *device, handle_t handle, scoped_client_t<subscription_client_t> &client,
                         const transport_piece_t *pieces, shared_package_t **shared, int count) {
    const zozo_custom_alloc_t &allocator = device->server->allocator;
    device_subscriber_backlog_t &backlog = backlog_of(device, handle, client->uid);
    package_backlog_t &waiting = backlog.packages;
    const uint64_t before = waiting.bytes;
    uint64_t &work = pass_work_of(device, backlog.uid);
    const bool writes = backlog.room && work < device->server->limits.user_pass_bytes;
    if (backlog.room && !writes) device->pass_deferred = true;
    size_t taken = 0;
    if (writes) {
        const transport_error_t result =
            package_backlog_write(&waiting, allocator, channel_transport(device, CLIENT_TYPE_SUBSCRIPTION),
                                  client->client_index, pieces, count, &taken);
        work += std::max<uint64_t>(before - waiting.bytes + taken, zozo_pass_write_cost);
        if (result != TRANSPORT_ERROR_NO_ERROR) {
            drop_subscriber(device, handle, client, subscriber_drop::failed, result, 0, 0);
            count_backlog(device, backlog, before); // what the write took before it failed
            forget_backlog(device, backlog);
            return;
        }
    }
    // What is left of the pieces: their bytes from `taken` on, and the packages not taken whole.
    size_t rest_bytes = 0;
    uint64_t rest_packages = 0;
    for (size_t skip = taken; const transport_piece_t &piece : std::span(pieces, size_t(count))) {
        if (skip >= piece.size) {
            skip -= piece.size;
            continue;
        }
        rest_bytes += piece.size - skip;
        ++rest_packages;
        skip = 0;
    }
    if (rest_packages > 0 || waiting.count > 0) {
        // The package being written may be larger than the bound on bytes; beyond it nothing is.
        const uint64_t packages = waiting.count + rest_packages;
        const uint64_t bytes = waiting.bytes + rest_bytes;
        const bool too_far =
            packages > 1 && (packages > device_subscriber_lag_packages || bytes > device_subscriber_lag_bytes);
        if (too_far || !package_backlog_keep(&waiting, allocator, pieces, shared, count, taken)) {
            drop_subscriber(device, handle, client, too_far ? subscriber_drop::fell_behind : subscriber_drop::failed,
                            TRANSPORT_ERROR_INTERNAL, size_t(bytes), size_t(bytes / packages));
            count_backlog(device, backlog, before);
            forget_backlog(device, backlog);
            return;
        }
        // A socket written now waits for the sender's wait to see room; one not written for its
        // user's bytes of this pass is written at the next.
        if (writes) backlog.room = false;
    } else {
        backlog.room = true;
    }
    count_backlog(device, backlog, before);
}

// Past its share, a user's subscriber lagging the most goes, until what that user's subscribers
// keep is within it; the subscribers of a user within its share are never looked at.
void keep_users_within_share(device_t *device) {
    const uint64_t share = device->server->limits.user_lag_bytes;
    uint32_t uid = 0;
    uint64_t kept = 0;
    while (device_share_most_over(&device->shares, DEVICE_SHARE_LAGGING_BYTES, share, UINT32_MAX, &uid, &kept)) {
        device_subscriber_backlog_t *most = nullptr;
        for (device_subscriber_backlog_t &backlog : device->subscriber_backlogs)
            if (backlog.counted && backlog.uid == uid && (most == nullptr || backlog.packages.bytes > most->packages.bytes))
                most = &backlog;
        if (most == nullptr) return; // nothing of its is kept here
        const handle_t handle = most->handle;
        scoped_client_t<subscription_client_t> client(device, CLIENT_TYPE_SUBSCRIPTION, handle);
        if (client)
            drop_subscriber(device, handle, client, subscriber_drop::over_share, TRANSPORT_ERROR_INTERNAL,
                            size_t(most->packages.bytes), size_t(most->packages.bytes / most->packages.count), kept);
        forget_backlog(device, *most);
    }
}

void take_packages(device_t *device);

// Writes what waits for the subscribers whose sockets the sender's wait saw room in; those that
// left meanwhile are forgotten. The ring's packages are taken before each.
void write_backlogs(device_t *device) {
    for (device_subscriber_backlog_t &backlog : device->subscriber_backlogs) {
        if (device->backlogged == 0) return;
        if (backlog.packages.count == 0 || !backlog.room) continue;
        take_packages(device);
        const handle_t handle = backlog.handle;
        scoped_client_t<subscription_client_t> client(device, CLIENT_TYPE_SUBSCRIPTION, handle);
        if (!client) {
            forget_backlog(device, backlog);
            continue;
        }
        write_to_subscriber(device, handle, client, nullptr, nullptr, 0);
    }
}

// Records of consecutive packages bound for one embedded subscription connection.
struct embedded_batch_t {
    handle_t handle{};
    int count = 0;
    device_embedded_record_t records[device_send_batch];
    int indices[device_send_batch]; // of the packages in the batch
};

bool same_handle(const handle_t &a, const handle_t &b) { return a.index == b.index && a.generation == b.generation; }

// One write for the whole batch; its packages are handed over only when it went through.
void flush_embedded_batch(device_t *device, embedded_batch_t &batch, bool *handed_over) {
    const int count = batch.count;
    batch.count = 0;
    scoped_client_t<subscription_client_t> client(device, CLIENT_TYPE_SUBSCRIPTION, batch.handle);
    if (!client) return;
    const transport_error_t result = send_bytes(device, CLIENT_TYPE_SUBSCRIPTION, client->client_index, batch.records,
                                                sizeof(device_embedded_record_t) * size_t(count));
    if (result != TRANSPORT_ERROR_NO_ERROR) {
        // Records in-process: no bytes wait with the sender, nor have a size worth telling.
        drop_subscriber(device, batch.handle, client,
                        result == TRANSPORT_ERROR_TIMED_OUT ? subscriber_drop::fell_behind : subscriber_drop::failed, result,
                        0, 0);
        return;
    }
    for (int k = 0; k < count; ++k) handed_over[batch.indices[k]] = true;
    device->packages_out.fetch_add(uint32_t(count));
}

// Embedded server: each package is handed over as a record to its one subscriber. The records of
// consecutive packages for one connection go in one write: a write costs more than everything
// else a package takes in-process.
void hand_over_packages(device_t *device, client_message_t *entries, bool *handed_over, int count,
                        int32_t subscribers) {
    embedded_batch_t batch;
    for (int i = 0; i < count; ++i) {
        prp_message_t &message = *entries[i].message;
        if (!is_subscription_package(device, message)) continue;
        if (subscribers == 0) break;
        bool assigned = false;
        for (int32_t s = 0; s < subscribers; ++s) {
            const subscription_t &entry = device->send_snapshot[s];
            if (!key_matches(package_key(message), entry)) continue;
            if (assigned) {
                DEVICE_WARNING(device, "Embedded streams (%s) only supports 1 subscriber, dropping package",
                               package_name(message));
                continue;
            }
            assigned = true;
            if (batch.count > 0 && !same_handle(batch.handle, entry.handle)) flush_embedded_batch(device, batch, handed_over);
            batch.handle = entry.handle;
            batch.records[batch.count] = {&message, release_embedded_message, device};
            batch.indices[batch.count++] = i;
        }
    }
    if (batch.count > 0) flush_embedded_batch(device, batch, handed_over);
}

// Within one slot, puts each handle's entries side by side: the handles in the order they first
// appear, the entries of each in their order. A slot holds one client's entries, and those of a
// client that left from it whose release is still queued, so this rarely moves anything.
void group_slot_by_handle(const subscription_t *snapshot, int32_t *first, int32_t *last) {
    while (first != last) {
        const handle_t handle = snapshot[*first].handle;
        int32_t *placed = first + 1;
        for (int32_t *q = placed; q != last; ++q)
            if (handle_equal(snapshot[*q].handle, handle)) std::rotate(placed++, q, q + 1);
        first = placed;
    }
}

// Orders the snapshot's entries by client: by slot (a counting sort), then by handle within the
// slot, so that each client's entries stand together in `send_order`.
void group_snapshot_by_client(device_t *device, int32_t subscribers) {
    int32_t *start = device->send_slot_start;
    std::fill(start, start + server_max_clients + 1, 0);
    for (int32_t s = 0; s < subscribers; ++s) {
        const uint32_t slot = device->send_snapshot[s].handle.index;
        if (slot < uint32_t(server_max_clients)) ++start[slot + 1];
    }
    for (int slot = 0; slot < server_max_clients; ++slot) start[slot + 1] += start[slot];
    int32_t next[server_max_clients];
    std::copy(start, start + server_max_clients, next);
    for (int32_t s = 0; s < subscribers; ++s) {
        const uint32_t slot = device->send_snapshot[s].handle.index;
        if (slot < uint32_t(server_max_clients)) device->send_order[next[slot]++] = s;
    }
    for (int slot = 0; slot < server_max_clients; ++slot)
        if (start[slot + 1] - start[slot] > 1)
            group_slot_by_handle(device->send_snapshot, device->send_order + start[slot],
                                 device->send_order + start[slot + 1]);
}

// ---- the threaded subscription sender's queue ----

device_queued_package_t &queued(device_t *device, int32_t nth) {
    return device->send_queue[(device->send_queue_first + nth) % device_send_queue_packages];
}

// Packages the queue's front may be read in at once: a few, so that the bytes a batch adds past
// the queue's bound stay small when packages are large.
constexpr int take_batch = 16;

// Takes the packages the ring holds into the sender's queue, each serialized once into a block
// of its own, and gives their messages back to the pool at once. Called before a pass writes,
// and again before each subscriber it writes to: the tracker's records find messages as long as
// the sender runs at all, however long its writes to many subscribers take (a loaded machine gives
// a sender that serves many subscribers little time for each). With no subscriber in the pass's
// snapshot what the ring holds goes to no one.
void take_packages(device_t *device) {
    const zozo_custom_alloc_t &allocator = device->server->allocator;
    for (;;) {
        const int room = std::min(take_batch, device_send_queue_packages - device->send_queue_count);
        if (room <= 0 || device->send_queue_bytes >= device_send_queue_bytes) return;
        client_message_t entries[take_batch];
        const int count = circular_buffer_read_multiple(&device->subscription_ring, entries, room);
        if (count == 0) return;
        for (int i = 0; i < count; ++i) {
            const prp_message_t &message = *entries[i].message;
            if (!is_subscription_package(device, message) || device->send_subscribers == 0) continue;
            size_t size = 0;
            if (!server_serialize_at(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, &message, device->server->prp_logging,
                                     0, &size)) {
                DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, "send_packages_gathered",
                              "Failed to serialize stream package (%s), dropping it", package_name(message));
                continue;
            }
            shared_package_t *block =
                shared_package_make(allocator, server_outgoing(device->prp_server, CLIENT_TYPE_SUBSCRIPTION), unsigned(size));
            if (block == nullptr) {
                DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_ERROR, "send_packages_gathered", "MEMORY ALLOCATION FAILED %llu",
                              static_cast<unsigned long long>(size));
                continue;
            }
            const package_key_t key = package_key(message);
            queued(device, device->send_queue_count++) = {key.type, key.id, block};
            device->send_queue_bytes += size;
        }
        give_back(device, entries, nullptr, count);
    }
}

// Packages taken from the queue's front to be written to each subscriber, each with its
// subscription key and its block; the run holds the queue's reference to each until all its
// subscribers have been written.
struct package_run_t {
    package_key_t keys[device_send_queue_packages];
    shared_package_t *shared[device_send_queue_packages];
    int count = 0;
};

// Takes a run of at most `left` packages from the queue's front: it ends once it holds
// `device_send_run_bytes`, so a run of small packages is all that was queued, and each
// subscriber of the pass is looked at once for it.
void take_run(device_t *device, int left, package_run_t &run) {
    run.count = 0;
    size_t used = 0;
    while (run.count < left && used < device_send_run_bytes) {
        const device_queued_package_t front = queued(device, 0);
        device->send_queue_first = (device->send_queue_first + 1) % device_send_queue_packages;
        --device->send_queue_count;
        device->send_queue_bytes -= front.package->size;
        run.keys[run.count] = {front.type, front.id};
        run.shared[run.count++] = front.package;
        used += front.package->size;
    }
}

// Writes to one client, whose entries are send_order[begin, end), its packages of the run in one
// write (after what waits for it): each package one of its entries subscribes to, once, in the
// run's order.
void write_run_to_client(device_t *device, package_run_t &run, int32_t begin, int32_t end) {
    const subscription_t *snapshot = device->send_snapshot;
    const int32_t *order = device->send_order;
    transport_piece_t pieces[device_send_queue_packages];
    int of_run[device_send_queue_packages];
    int wanted = 0;
    for (int r = 0; r < run.count; ++r) {
        for (int32_t q = begin; q < end; ++q) {
            if (!key_matches(run.keys[r], snapshot[order[q]])) continue;
            of_run[wanted] = r;
            pieces[wanted++] = {shared_package_bytes(run.shared[r]), run.shared[r]->size};
            break;
        }
    }
    if (wanted == 0) return;
    const handle_t handle = snapshot[order[begin]].handle;
    scoped_client_t<subscription_client_t> client(device, CLIENT_TYPE_SUBSCRIPTION, handle);
    if (!client) return;
    shared_package_t *shared[device_send_queue_packages];
    for (int k = 0; k < wanted; ++k) shared[k] = run.shared[of_run[k]];
    write_to_subscriber(device, handle, client, pieces, shared, wanted);
    for (int k = 0; k < wanted; ++k) run.shared[of_run[k]] = shared[k];
}

// Writes the run to each client of the grouped snapshot, client after client in slot order.
void write_run_to_each_client(device_t *device, package_run_t &run) {
    const subscription_t *snapshot = device->send_snapshot;
    const int32_t *order = device->send_order;
    const int32_t grouped = device->send_slot_start[server_max_clients];
    for (int32_t begin = 0, end = 0; begin < grouped; begin = end) {
        const handle_t handle = snapshot[order[begin]].handle;
        for (end = begin + 1; end < grouped && handle_equal(snapshot[order[end]].handle, handle); ++end) {
        }
        take_packages(device);
        device_internal::pause_at(device_internal::pause_point_t::subscriber_write_begins);
        write_run_to_client(device, run, begin, end);
    }
}

// Threaded server: the packages queued when the pass began go in runs, and each subscriber gets
// its own packages of a run in one write: the same bytes, in the same order, as one write per
// package, with far fewer system calls and wake-ups of the client when many are queued. Those
// taken meanwhile go at the next pass.
void send_packages_gathered(device_t *device, int32_t subscribers) {
    take_packages(device);
    bool grouped = false;
    package_run_t run;
    for (int left = device->send_queue_count; left > 0; left -= run.count) {
        take_run(device, left, run);
        if (!grouped) {
            group_snapshot_by_client(device, subscribers);
            grouped = true;
        }
        write_run_to_each_client(device, run);
        for (int r = 0; r < run.count; ++r) shared_package_release(run.shared[r], device->server->allocator);
        keep_users_within_share(device);
    }
    server_shrink_outgoing(device->prp_server, CLIENT_TYPE_SUBSCRIPTION);
}

} // namespace

void device_serialize_and_send_command_responses(device_t *device) {
    if (device == nullptr || device->prp_server == nullptr) return;
    if (device->server->threaded) {
        send_command_answers(device);
    } else {
        send_responses<command_client_t>(device, CLIENT_TYPE_COMMAND, &device->command_responses);
    }
}

namespace {

// The socket of a client a sender waits to have room in, read while the client is held (a
// shut-down destroys every client before it closes the channel); -1 when there is none to wait
// on: the client is gone (`*gone`), or held for a moment by another thread, and looked at again
// shortly.
template <typename Client>
int socket_to_wait_on(device_t *device, client_type_t type, handle_t handle, uint64_t *look_by_us, bool *gone) {
    scoped_client_t<Client> client(device, type, handle, typename scoped_client_t<Client>::try_tag{});
    *gone = false;
    if (client) return transport_server_client_descriptor(channel_transport(device, type), client->client_index);
    if (client.busy()) {
        *look_by_us = std::min(*look_by_us, server_monotonic_us() + 1000);
    } else {
        *gone = true;
    }
    return -1;
}

} // namespace

bool device_answer_rooms(device_t *device, int *descriptors, int capacity, int *count, uint64_t *look_by_us) {
    if (device == nullptr || device->prp_server == nullptr) return false;
    bool any = false;
    for (int i = 0; i < device->pending_answer_count; ++i) {
        const device_pending_answer_t &answer = device->pending_answers[i];
        if (!answer.started) continue;
        any = true;
        // A large answer's rules run on the answer clock, looked at every second; an answer that
        // is not large is looked at by its deadline.
        const uint64_t by = is_large(answer)
                                ? server_monotonic_us() + answer_sample_us
                                : answer.started_us + uint64_t(transport_send_deadline_us(unsigned(answer.size)));
        *look_by_us = std::min(*look_by_us, by);
        if (*count >= capacity) continue;
        bool gone = false;
        const int socket = socket_to_wait_on<command_client_t>(device, CLIENT_TYPE_COMMAND, answer.handle, look_by_us, &gone);
        if (socket >= 0) descriptors[(*count)++] = socket;
    }
    return any;
}

bool device_subscriber_rooms(device_t *device, int *descriptors, device_subscriber_backlog_t **backlogs, int capacity,
                             int *count, uint64_t *look_by_us) {
    if (device == nullptr || device->prp_server == nullptr || device->backlogged == 0) return false;
    bool any = false;
    for (device_subscriber_backlog_t &backlog : device->subscriber_backlogs) {
        if (backlog.packages.count == 0 || backlog.room) continue;
        if (*count >= capacity) {
            // Beyond what one wait looks at: tried at a pass soon instead.
            backlog.room = true;
            any = true;
            *look_by_us = std::min(*look_by_us, server_monotonic_us() + device_rooms_overflow_us);
            continue;
        }
        bool gone = false;
        const int socket =
            socket_to_wait_on<subscription_client_t>(device, CLIENT_TYPE_SUBSCRIPTION, backlog.handle, look_by_us, &gone);
        if (gone) {
            forget_backlog(device, backlog);
            continue;
        }
        any = true;
        if (socket < 0) continue;
        descriptors[*count] = socket;
        backlogs[(*count)++] = &backlog;
    }
    return any;
}

void device_drop_subscriber_backlogs(device_t *device) {
    if (device == nullptr) return;
    for (device_subscriber_backlog_t &backlog : device->subscriber_backlogs) forget_backlog(device, backlog);
    device_drop_send_queue(device);
}

void device_drop_send_queue(device_t *device) {
    if (device == nullptr) return;
    for (int32_t i = 0; i < device->send_queue_count; ++i)
        shared_package_release(queued(device, i).package, device->server->allocator);
    device->send_queue_first = 0;
    device->send_queue_count = 0;
    device->send_queue_bytes = 0;
}

void device_drop_pending_answers(device_t *device) {
    if (device == nullptr) return;
    client_message_t finished[device_message_count];
    const int count = device->pending_answer_count;
    for (int i = 0; i < count; ++i) {
        finish_answer(device, device->pending_answers[i]);
        finished[i] = {device->pending_answers[i].handle, device->pending_answers[i].response};
    }
    device->pending_answer_count = 0;
    device->answers_waiting.store(0);
    give_back(device, finished, nullptr, count);
}

void device_serialize_and_send_timesync_responses(device_t *device) {
    if (device == nullptr || device->prp_server == nullptr) return;
    send_responses<timesync_client_t>(device, CLIENT_TYPE_TIMESYNC, &device->timesync_responses);
}

namespace {

void send_queued_packages(device_t *device, int32_t subscribers) {
    if (device->server->threaded) {
        send_packages_gathered(device, subscribers);
        return;
    }
    client_message_t entries[device_send_batch];
    // Messages that left the sender's hands already: handed over as records.
    bool handed_over[device_send_batch] = {};
    const int count = circular_buffer_read_multiple(&device->subscription_ring, entries, device_send_batch);
    if (count == 0) return;
    hand_over_packages(device, entries, handed_over, count, subscribers);
    give_back(device, entries, handed_over, count);
}

} // namespace

void device_serialize_and_send_subscriptions(device_t *device) {
    if (device == nullptr || device->prp_server == nullptr) return;
    device_internal::pause_at(device_internal::pause_point_t::subscription_pass_begins);
    int32_t subscribers = 0;
    {
        sif_mutex_guard lock(device->subscription_mutex);
        subscribers = device->subscription_count;
        std::memcpy(device->send_snapshot, device->subscriptions, sizeof(subscription_t) * size_t(subscribers));
    }
    device->send_subscribers = subscribers;
    device->pass_users = 0;
    device->pass_deferred = false;
    // What waits for subscribers whose sockets have room goes before their new packages.
    if (device->server->threaded && device->backlogged > 0) write_backlogs(device);
    send_queued_packages(device, subscribers);
    // A user's subscribers left for the next pass by their bytes of this one are written then,
    // whether more packages come or not; so are the packages taken into the queue during this
    // pass, and those the queue had no room for, which would otherwise wait for the next record,
    // which may never come (their subscriber gone, the stream stopped), holding their bytes or
    // pool messages meanwhile.
    if (device->pass_deferred || device->send_queue_count > 0 || circular_buffer_count(&device->subscription_ring) > 0)
        zozo_signal_subscription_work(device->server);
}

extern "C" void release_embedded_message(prp_message_t *message, void *user) {
    auto *device = static_cast<device_t *>(user);
    if (device == nullptr || message == nullptr) return;
    const bool package = message->operation != PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    device_return_message(device, message);
    if (package) device->packages_out.fetch_sub(1);
    if (device->awaiting_response_message.exchange(false))
        sif_simp_event_signal_after_unlock(device->work_event); // the device outlives its waiter
}
