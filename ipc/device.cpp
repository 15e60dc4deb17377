// Devices of the IPC server: creation, reset, reconnection, destruction, the command thread that
// runs requests and clock exchanges in their users' turns and releases the subscriptions of
// departed clients, and the bulky thread that runs retrievals beside it.
#include "foundation/qivra_build.h"
#include "ipc/device.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>

#include "ipc/device_dispatch.h"
#include "ipc/zozo_log.h"

namespace {

#define DEVICE_GENERAL(device, level, ...) \
    zozo_logf(&(device)->log, level, zozo_general_tag, "device", __func__, __LINE__, __VA_ARGS__)

void *device_alloc(zozo_t *server, size_t size) { return server->allocator.alloc(server->allocator.user, size); }

bool ring_init(circular_buffer_t *ring, circular_buffer_callback_t remove, circular_buffer_callback_t discard,
               device_t *device) {
    return circular_buffer_init(ring, remove, discard, &device->ring_owner, device->server->allocator);
}

// Puts `frame` (null: none) in the device's place for the frame of `owner`'s answer, and frees
// what was there.
void replace_frame(device_t *device, const prp_message_t *owner, uint8_t *frame, size_t size) {
    uint8_t *old = nullptr;
    {
        sif_mutex_guard lock(device->bulky.mutex);
        old = device->bulky_frame;
        device->bulky_frame = frame;
        device->bulky_frame_size = size;
        device->bulky_frame_for.store(frame != nullptr ? owner : nullptr);
    }
    if (old != nullptr) device->server->allocator.free(device->server->allocator.user, old);
}

// Frees the frame of `owner`'s answer when the device still holds it; a frame made meanwhile
// for a later answer stays.
void drop_frame_of(device_t *device, const prp_message_t *owner) {
    uint8_t *frame = nullptr;
    size_t size = 0;
    if (device_take_frame(device, owner, &frame, &size)) device_free_frame(device, frame);
}

void request_done(device_t *device, client_type_t type, handle_t handle);

client_type_t type_of(const client_message_t &request) {
    return request.timesync ? CLIENT_TYPE_TIMESYNC : CLIENT_TYPE_COMMAND;
}

// Gives a request that will not run back to the pool, as its ring would.
void remove_request(device_t *device, const client_message_t &request) {
    if (request.timesync)
        on_removed_timesync_request(&request, &device->ring_owner);
    else
        on_removed_request(&request, &device->ring_owner);
}

// Gives every request waiting its turn back to the pool (taken out under the lock, given back
// outside it); `settle` counts each done for its client, which is still there.
void clear_turns(device_t *device, bool settle) {
    if (device->turns_mutex == nullptr) return;
    client_message_t waiting[device_turns_capacity];
    int count = 0;
    {
        sif_mutex_guard lock(device->turns_mutex);
        count = device_turns_take_all(&device->turns, waiting, device_turns_capacity);
    }
    for (const client_message_t &entry : std::span(waiting, size_t(count))) {
        remove_request(device, entry);
        if (settle) request_done(device, type_of(entry), entry.handle);
    }
}

// Gives back what a ring of `type`'s requests or answers holds and counts each done: the client
// stays connected until the client thread closes it, and a request it will never be answered
// must not keep its place against the client's and its user's bounds meanwhile.
void settle_ring(device_t *device, circular_buffer_t *ring, client_type_t type) {
    client_message_t entry{};
    while (circular_buffer_read(ring, &entry)) {
        if (ring->remove != nullptr) ring->remove(&entry, ring->user);
        request_done(device, type, entry.handle);
    }
}

// The rings that carry messages between threads (all but the pool); their remove callbacks give
// every queued message back to the pool, and every request among them, asked or answered, is
// counted done.
void clear_rings(device_t *device) {
    circular_buffer_clear(&device->subscription_ring);
    settle_ring(device, &device->command_requests, CLIENT_TYPE_COMMAND);
    settle_ring(device, &device->command_responses, CLIENT_TYPE_COMMAND);
    settle_ring(device, &device->timesync_requests, CLIENT_TYPE_TIMESYNC);
    settle_ring(device, &device->timesync_responses, CLIENT_TYPE_TIMESYNC);
    clear_turns(device, true);
    // A bulky answer cleared from its ring went back through the ring's callback.
    device->bulky_answer_out.store(nullptr);
    replace_frame(device, nullptr, nullptr, 0);
    sif_mutex_guard lock(device->releases.mutex);
    device->releases.count = 0;
    device->releases.sweep = false;
}

bool take_release(device_t *device, handle_t *out, bool *sweep) {
    sif_mutex_guard lock(device->releases.mutex);
    *sweep = device->releases.sweep;
    device->releases.sweep = false;
    if (device->releases.count == 0) return false;
    *out = device->releases.handles[0];
    // Order does not matter: the last entry fills the gap.
    device->releases.handles[0] = device->releases.handles[--device->releases.count];
    return true;
}

// Ends the calibration a client opened: `owner`'s only, or any (null). It is taken from its owner
// under the mutex first, so one path alone stops it at the module.
void end_calibration(device_t *device, const handle_t *owner) {
    bool stop = false;
    {
        sif_mutex_guard lock(device->calibration_mutex);
        if (device->calibration_in_progress &&
            (owner == nullptr || handle_equal(device->calibration_owner_pair, *owner))) {
            stop = true;
            device->calibration_in_progress = false;
            device->calibration_owner = invalid_handle;
            device->calibration_owner_pair = invalid_handle;
        }
    }
    if (stop) platmod_command_calibration_stop(device->server->platmod, device_platmod_handle(device));
}

void stop_calibration_if_owned(device_t *device, handle_t subscription_handle) {
    end_calibration(device, &subscription_handle);
}

// Releases every subscription `handle` holds, in rounds of the scratch list's size, so a client
// holding more than one round's worth is still released whole.
void release_client_subscriptions(device_t *device, handle_t handle) {
    for (;;) {
        int collected = 0;
        {
            sif_mutex_guard lock(device->subscription_mutex);
            for (int32_t i = 0; i < device->subscription_count && collected < device_subscriptions_per_client; ++i) {
                const subscription_t &entry = device->subscriptions[i];
                if (handle_equal(entry.handle, handle)) device->scratch[collected++] = entry;
            }
        }
        if (collected == 0) return;
        for (int i = 0; i < collected; ++i) {
            const subscription_type_t type = device->scratch[i].type;
            const uint32_t id = device->scratch[i].id;
            bool removed = false;
            bool others_hold = false;
            device_subscription_remove(device, handle, type, id, &removed, &others_hold);
            if (!removed) continue;
            if (!others_hold && !device_dispatch_release_subscription(device, type, id)) continue;
            if (!others_hold) {
                DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_INFO, "device_process_commands", "Device unsubscribed to %s",
                              device_dispatch_subscription_name(type, id));
            }
            statistics_log_subscription(device->server->statistics, handle, type, id, false);
        }
    }
}

// Entries whose subscription client no longer exists: released as if their client had been
// queued (the queue overflowed, or the client went before it could be queued).
void sweep_departed_subscriptions(device_t *device) {
    int32_t at = 0;
    for (;;) {
        handle_t candidate{};
        {
            sif_mutex_guard lock(device->subscription_mutex);
            if (at >= device->subscription_count) return;
            candidate = device->subscriptions[at].handle;
        }
        if (device_subscriber_present(device, candidate)) {
            ++at;
            continue;
        }
        release_client_subscriptions(device, candidate);
        stop_calibration_if_owned(device, candidate);
    }
}

// A request counts against its client until its answer has been written: the senders count
// answers off as they write them (holding the client already). This is for an answer that goes
// no further; bytes held back for the limits can be decoded again.
void request_done(device_t *device, client_type_t type, handle_t handle) {
    if (type == CLIENT_TYPE_COMMAND) {
        scoped_client_t<command_client_t> client(device, type, handle);
        if (client) device_request_answered(device, *client.get());
    } else {
        scoped_client_t<timesync_client_t> client(device, type, handle);
        if (client) device_request_answered(device, *client.get());
    }
    if (device->bytes_held.load()) zozo_wake_client(device->server);
}

int command_thread_proc(sif_thread *, const char *, void *user) {
    auto *device = static_cast<device_t *>(user);
    DEVICE_INFO(device, "Command processing thread started");
    while (sif_simp_event_timedwait(device->stop_event, 0, 0) != SIF_STATUS_OK) {
        sif_simp_event_wait(device->work_event, 0);
        device_process_commands(device);
    }
    DEVICE_INFO(device, "Command processing thread shutting down");
    return 0;
}

pause_points_t<device_internal::pause_point_t> pauses;

uint64_t packed(handle_t handle) { return uint64_t(handle.generation) << 32 | handle.index; }
constexpr uint64_t nobody = ~uint64_t(0);

// The entry of `uid` among the users with bulky answers at the command sender, or a free one
// (null when neither is left). Under `bulky.mutex`.
device_bulky_writer_t *bulky_writer(device_t *device, uint32_t uid) {
    device_bulky_writer_t *free = nullptr;
    for (device_bulky_writer_t &writer : device->bulky_writers) {
        if (writer.count > 0 && writer.uid == uid) return &writer;
        if (writer.count == 0 && free == nullptr) free = &writer;
    }
    return free;
}

// Whether the user of a bulky request that has its place has room for one more answer at the
// command sender.
bool bulky_user_may_run(device_t *device, const prp_message_t *request) {
    sif_mutex_guard lock(device->bulky.mutex);
    const uint32_t uid = device->bulky.users[request - device->bulky.messages];
    const device_bulky_writer_t *writer = bulky_writer(device, uid);
    return writer != nullptr && writer->count < device_bulky_writing_per_user;
}

// Whether the oldest request of a client runs now or waits aside: behind its client's bulky
// request still running (whose answer comes first), or, for a bulky command that has its place,
// while another bulky answer is being made or its user has as many at the command sender as it
// may (one without a place is refused at once). An answer of its client being written is no
// reason: the sender holds the client's slot only for a write that takes what the socket takes.
bool may_run(const client_message_t &entry, void *user) {
    // A clock exchange waits for nothing but its turn.
    if (entry.timesync) return true;
    auto *device = static_cast<device_t *>(user);
    if (device->bulky_client.load() == packed(entry.handle)) return false;
    return !device_bulky_holds(&device->bulky, entry.message) ||
           (device->bulky_answer_out.load() == nullptr && !device->bulky_busy.load() &&
            bulky_user_may_run(device, entry.message));
}

// Room enough for a bulky answer's frame in one go: its payloads and names and a margin for
// the rest (the codec only says "too small", not how much it needs).
uint64_t frame_estimate(const prp_message_t &response) {
    uint64_t bytes = 4096;
    const prp_command_response_t &answer = response.command_response;
    if (answer.command == PRP_COMMAND_ENUM_LOGS_RETRIEVE) {
        const auto &logs = answer.response.logs_retrieve;
        for (const prp_log_file_t &file : std::span(logs.files, std::min<uint32_t>(logs.file_count, PRP_MAX_LOG_FILES)))
            bytes += file.data.size + sizeof file.name + 64;
    } else if (answer.command == PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE) {
        const auto &images = answer.response.diagnostic_images_retrieve;
        for (const prp_diagnostic_image_t &image :
             std::span(images.images, std::min<uint32_t>(images.image_count, PRP_MAX_DIAGNOSTIC_IMAGES)))
            bytes += image.data.size + sizeof image.name + 64;
    }
    return bytes;
}

// Serializes a bulky answer into a frame of its own for the command sender, which then only
// writes it. Without a frame (the client is gone, no memory) the sender serializes as usual.
void prepare_frame(device_t *device, handle_t handle, prp_message_t *response) {
    logging_setup logging{};
    {
        scoped_client_t<command_client_t> client(device, CLIENT_TYPE_COMMAND, handle);
        if (!client) return;
        logging = client->prp_logging;
    }
    const zozo_custom_alloc_t &allocator = device->server->allocator;
    for (uint64_t capacity = frame_estimate(*response); capacity <= UINT32_MAX; capacity *= 2) {
        auto *frame = static_cast<uint8_t *>(allocator.alloc(allocator.user, size_t(capacity)));
        if (frame == nullptr) return;
        uint32_t size = 0;
        const prp_error_t result = prp_serialize(response, uint32_t(capacity), frame, &size, logging);
        if (result == PRP_ERROR_NO_ERROR) {
            replace_frame(device, response, frame, size);
            // The frame says all the answer says: the payload goes now, so an answer that waits
            // for a slow reader holds its megabytes once. The envelope stays for the log lines.
            const uint32_t transaction = response->transaction_id;
            const prp_operation_enum_t operation = response->operation;
            const prp_command_enum_t command = response->command_response.command;
            release_message_payload(response, &allocator);
            response->transaction_id = transaction;
            response->operation = operation;
            response->command_response.command = command;
            return;
        }
        allocator.free(allocator.user, frame);
        if (result != PRP_ERROR_BUFFER_TOO_SMALL) return;
    }
}

// A command client that left with requests still queued ended its connection as clients do:
// one line at info that names it and what of its was dropped, not a warning of an error.
void say_client_left(device_t *device, handle_t handle, prp_operation_enum_t first, int dropped) {
    server_client_names_t names{-1, server_unknown_user, -1};
    server_client_names(device->prp_server, CLIENT_TYPE_COMMAND, handle, &names);
    if (dropped == 1)
        DEVICE_INFO(device, "Client %d left (uid %u, pid %d); its request with op %s is dropped",
                    int(names.client_index), unsigned(names.uid), int(names.process_id),
                    prp_operation_enum_name(first));
    else
        DEVICE_INFO(device, "Client %d left (uid %u, pid %d); its %d requests, the first with op %s, are dropped",
                    int(names.client_index), unsigned(names.uid), int(names.process_id), dropped,
                    prp_operation_enum_name(first));
}

// Runs one request's handler, gives the request back and queues its answer (on a bulky request,
// with its frame made first), or drops the client when the handler says so.
void answer_request(device_t *device, const client_message_t &entry, prp_message_t *response, bool with_frame) {
    const handle_t handle = entry.handle;
    prp_message_t *request = entry.message;
    // What the request makes the handler (and the module under it) say is the client's doing.
    const zozo_peer_log_scope peer(device_peer_of(device, CLIENT_TYPE_COMMAND, handle));
    const prp_operation_enum_t operation = request->operation;
    const bool handled = device_message_handler(request, device, handle, response);
    // The request, and with it a bulky request's place, goes back before the answer can reach
    // its client: a client that asks again as soon as it has its answer finds the place free.
    device_return_message(device, request);
    if (handled) {
        if (with_frame) prepare_frame(device, handle, response);
        client_message_t answer{handle, response};
        if (circular_buffer_write(&device->command_responses, &answer)) {
            zozo_signal_command_work(device->server);
        } else {
            DEVICE_WARNING(device, "Failed to write package (command_response) to buffer");
            device_return_message(device, response);
            request_done(device, CLIENT_TYPE_COMMAND, handle);
        }
    } else {
        // The handler runs every request it is given; it declines only for a client that left
        // meanwhile, an ordinary end of a connection rather than a fault.
        say_client_left(device, handle, operation, 1);
        const handle_t paired = server_destroy_handle(device->prp_server, handle, CLIENT_TYPE_COMMAND);
        device_unsubscribe_all(device, paired);
        device_return_message(device, response);
    }
}

// Runs one request with its response message on the command thread, queues the answer and
// gives the request back.
void run_request(device_t *device, const client_message_t &entry, prp_message_t *response) {
    // Marked before it can reach the sender, which may send and return it at once.
    if (device_bulky_holds(&device->bulky, entry.message)) device->bulky_answer_out.store(response);
    answer_request(device, entry, response, false);
}

// Answers a clock exchange with a clock read of the tracker, in the request's own message.
void answer_timesync(device_t *device, const client_message_t &entry) {
    prp_message_t *message = entry.message;
    int64_t timestamp = 0;
    const platmod_error_t result =
        platmod_command_timestamp_get(device->server->platmod, device_platmod_handle(device), &timestamp);
    const uint32_t transaction = message->transaction_id;
    prp_init_message(message);
    message->transaction_id = transaction;
    message->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    message->command_response.command = PRP_COMMAND_ENUM_TIMESYNC;
    message->command_response.error = prp_error_from_platmod(result);
    message->command_response.response.timesync.timestamp_us = timestamp;
    client_message_t answer{entry.handle, message};
    if (circular_buffer_write(&device->timesync_responses, &answer)) {
        zozo_signal_timesync_work(device->server);
    } else {
        DEVICE_WARNING(device, "Failed to write package (timesync_response) to buffer");
        device_return_message(device, message);
        request_done(device, CLIENT_TYPE_TIMESYNC, entry.handle);
    }
}

// A request the command thread may run now: a bulky one goes to the bulky thread when there is
// one (the threaded server's, not stopped), any other runs here.
void start_request(device_t *device, const client_message_t &entry, prp_message_t *response) {
    if (device->bulky_thread == nullptr || !device_bulky_holds(&device->bulky, entry.message)) {
        run_request(device, entry, response);
        return;
    }
    device->bulky_answer_out.store(response);
    device->bulky_client.store(packed(entry.handle));
    device->bulky_request = entry;
    device->bulky_response = response;
    device->bulky_busy.store(true);
    sif_simp_event_signal_after_unlock(device->bulky_event); // the device outlives its waiter
}

int bulky_thread_proc(sif_thread *, const char *, void *user) {
    auto *device = static_cast<device_t *>(user);
    for (;;) {
        sif_simp_event_wait(device->bulky_event, 0);
        if (device->bulky_stop.load()) break;
        if (!device->bulky_busy.load()) continue;
        answer_request(device, device->bulky_request, device->bulky_response, true);
        pauses.at(device_internal::pause_point_t::bulky_answer_queued);
        // Queued: the client's later requests answer after it, and the next bulky one may run
        // once this answer is back in the pool.
        device->bulky_client.store(nobody);
        device->bulky_busy.store(false);
        sif_simp_event_signal_after_unlock(device->work_event); // the device outlives its waiter
    }
    // Stopped with a request posted and not run: its messages go back.
    if (device->bulky_busy.exchange(false)) {
        device_return_message(device, device->bulky_response);
        device_return_message(device, device->bulky_request.message);
        device->bulky_client.store(nobody);
    }
    return 0;
}

// Moves the requests and clock exchanges that arrived into the turns (under `turns_mutex`): an
// exchange takes its user's turn as any request does. Every request holds a pool message or a
// bulky place, so the turns have room for all; one that found none anyway is dropped unanswered,
// as a full ring would.
void take_arrivals(device_t *device) {
    client_message_t arrived[device_send_batch];
    for (circular_buffer_t *ring : {&device->command_requests, &device->timesync_requests}) {
        for (;;) {
            const int count = circular_buffer_read_multiple(ring, arrived, device_send_batch);
            for (const client_message_t &entry : std::span(arrived, size_t(count))) {
                if (device_turns_add(&device->turns, entry)) continue;
                DEVICE_WARNING(device, "Failed to queue up %s with op %s, dropping request",
                               entry.timesync ? "timesync" : "command", prp_operation_enum_name(entry.message->operation));
                device_return_message(device, entry.message);
                request_done(device, type_of(entry), entry.handle);
            }
            if (count < device_send_batch) break;
        }
    }
}

// The requests of command clients that have gone wait for nothing: they go back to the pool at
// once, with the clients' places in the turns, rather than each waiting its turn to be found gone.
void drop_departed_requests(device_t *device) {
    client_message_t waiting[device_turns_capacity];
    int count = 0;
    {
        sif_mutex_guard lock(device->turns_mutex);
        take_arrivals(device);
        count = device_turns_clients(&device->turns, waiting, device_turns_capacity);
    }
    for (const client_message_t &oldest : std::span(waiting, size_t(count))) {
        // A departed timesync client's exchanges are answered to nobody, as before they were
        // turns: its sender lets them go.
        if (oldest.timesync) continue;
        const handle_t handle = oldest.handle;
        if (scoped_client_t<command_client_t>(device, CLIENT_TYPE_COMMAND, handle)) continue;
        client_message_t dropped[device_requests_per_client];
        int all = 0;
        prp_operation_enum_t first{};
        for (int taken = int(device_requests_per_client); taken == int(device_requests_per_client);) {
            {
                sif_mutex_guard lock(device->turns_mutex);
                taken = device_turns_take_client(&device->turns, oldest, dropped, int(device_requests_per_client));
            }
            if (all == 0 && taken > 0) first = dropped[0].message->operation;
            all += taken;
            for (const client_message_t &entry : std::span(dropped, size_t(taken)))
                on_removed_request(&entry, &device->ring_owner);
        }
        if (all > 0) say_client_left(device, handle, first, all);
    }
}

// Lets go of what the clients that left held (their subscriptions, a calibration they started,
// their requests still waiting).
void release_departed(device_t *device) {
    // At the runtime's stop every client leaves.
    if (device->calibration_ending.load() == 1) {
        end_calibration(device, nullptr);
        device->calibration_ending.store(2);
    }
    handle_t departed{};
    bool sweep = false;
    bool any = false;
    for (;;) {
        const bool got = take_release(device, &departed, &sweep);
        if (sweep) sweep_departed_subscriptions(device);
        any = any || got || sweep;
        if (!got) break;
        release_client_subscriptions(device, departed);
        stop_calibration_if_owned(device, departed);
    }
    if (any) drop_departed_requests(device);
}

// Runs the request or clock exchange whose turn it is, with the ones that arrived meanwhile in
// the turns; false when none may run now, or no response message is free for a request (it stays
// in the turns until a sender gives messages back; an exchange is answered in its own message).
bool run_next_request(device_t *device) {
    client_message_t entry{};
    prp_message_t *response = nullptr;
    {
        sif_mutex_guard lock(device->turns_mutex);
        take_arrivals(device);
        if (!device_turns_next(&device->turns, may_run, device, &entry)) return false;
        if (!entry.timesync) {
            response = device_take_message(device, "command_response", "device_process_commands");
            if (response == nullptr) {
                device->awaiting_response_message.store(true);
                return false;
            }
        }
        device_turns_take(&device->turns, entry, &entry);
    }
    if (entry.timesync)
        answer_timesync(device, entry);
    else
        start_request(device, entry, response);
    return true;
}

size_t offsetof_subscriptions() {
    return offsetof(device_t, subscriptions);
}

} // namespace

void device_internal::set_pause_hook(pause_hook_t hook, void *user) { pauses.set(hook, user); }
void device_internal::pause_at(pause_point_t point) { pauses.at(point); }

// ---- helpers ----

prp_error_enum_t prp_error_from_platmod(platmod_error_t error) {
    switch (error) {
    case PLATMOD_ERROR_NO_ERROR: return PRP_ERROR_ENUM_NO_ERROR;
    case PLATMOD_ERROR_INTERNAL: return PRP_ERROR_ENUM_INTERNAL;
    case PLATMOD_ERROR_INVALID_PARAMETER: return PRP_ERROR_ENUM_INVALID_PARAMETER;
    case PLATMOD_ERROR_NOT_SUPPORTED: return PRP_ERROR_ENUM_NOT_SUPPORTED;
    case PLATMOD_ERROR_NOT_AVAILABLE: return PRP_ERROR_ENUM_NOT_AVAILABLE;
    case PLATMOD_ERROR_ALREADY_SUBSCRIBED: return PRP_ERROR_ENUM_NO_ERROR;
    case PLATMOD_ERROR_NOT_SUBSCRIBED: return PRP_ERROR_ENUM_NO_ERROR;
    case PLATMOD_ERROR_CONNECTION_FAILED: return PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER;
    case PLATMOD_ERROR_CALIBRATION_IN_PROGRESS: return PRP_ERROR_ENUM_CALIBRATION_INPROGRESS;
    case PLATMOD_ERROR_CALIBRATION_NOT_STARTED: return PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED;
    case PLATMOD_ERROR_OPERATION_FAILED: return PRP_ERROR_ENUM_OPERATION_FAILED;
    case PLATMOD_ERROR_UNAUTHORIZED: return PRP_ERROR_ENUM_UNAUTHORIZED;
    default: return PRP_ERROR_ENUM_INTERNAL;
    }
}

uint64_t device_platmod_handle(device_t *device) { return device_state_get_device_handle(&device->state); }

namespace {

prp_message_t *take_from_pool(device_t *device) {
    client_message_t entry{};
    if (circular_buffer_read(&device->pool, &entry) && entry.message != nullptr) return entry.message;
    return nullptr;
}

enum class drop_reason { pool_empty, ring_full };

} // namespace

// Says the records dropped since the last line once the interval since that line has passed:
// whom they cost (every subscriber of the tracker: a record is dropped before it is handed to
// any) and why. The drops of a burst after the first line are said by the next record, dropped
// or delivered, or by the client thread's next pass, whichever comes first, so a burst's tail is
// said within the interval and a pass even when the tracker stops sending (an unplug).
void device_say_drops(device_t *device, const char *function) {
    if (device->records_dropped.load(std::memory_order_relaxed) == 0) return;
    // Callbacks of several module threads may come at once; one of them writes the line.
    if (!rate_gate_open(device->drop_line, server_monotonic_us(), device->server->limits.drop_log_interval_us)) return;
    const unsigned long long count = device->records_dropped.exchange(0);
    if (count == 0) return;
    const char *what = device->last_drop_what.load();
    const bool ring_full = device->last_drop_ring_full.load();
    if (!device->server->threaded) {
        // The embedded server runs on its owner's processing calls: what it had no room for, the
        // application's processing did not take in time.
        const char *name = device->server->tracker_name[0] != '\0' ? device->server->tracker_name : device->command_url;
        DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, function,
                      "Dropped %llu %s records of \"%s\" since the last line: the application's processing fell "
                      "behind the tracker (%s)",
                      count, what, name,
                      ring_full ? "the packages waiting for it filled their ring" : "every message was in use");
        return;
    }
    // A lagging subscriber keeps its bytes, never a message or ring room (it is dropped instead):
    // a record is dropped when the runtime's threads did not keep up with the tracker.
    const char *why = ring_full
                          ? "the subscription sender fell behind: the machine held it back, or it was busy with "
                            "subscribers that read too slowly"
                          : "every message was in use: the machine held the runtime's threads back";
    DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, function,
                  "Dropped %llu %s records since the last line, missed by every subscriber of this tracker: the "
                  "runtime could not pass them on as fast as the tracker sent them (%s)",
                  count, what, why);
}

namespace {

// One record dropped. The first drop after a quiet interval is said at once; the others of the
// interval only count and go into the next line, so an overload costs a counter per record rather
// than a log line.
void record_dropped(device_t *device, drop_reason reason, const char *what, const char *function) {
    device->last_drop_what.store(what);
    device->last_drop_ring_full.store(reason == drop_reason::ring_full);
    device->records_dropped.fetch_add(1);
    device_say_drops(device, function);
}

} // namespace

prp_message_t *device_take_message(device_t *device, const char *what, const char *function) {
    if (prp_message_t *message = take_from_pool(device)) return message;
    DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, function, "Failed to allocate message (%s) from message pool", what);
    return nullptr;
}

prp_message_t *device_take_message_for_record(device_t *device, const char *what, const char *function) {
    prp_message_t *message = take_from_pool(device);
    if (message == nullptr) record_dropped(device, drop_reason::pool_empty, what, function);
    return message;
}

void device_return_message(device_t *device, prp_message_t *message) {
    // A frame nobody took (its client went before the sender came to it) goes with its message,
    // before the next bulky request may run and make another.
    if (message != nullptr && device->bulky_frame_for.load() == message) drop_frame_of(device, message);
    prp_message_t *bulky = message;
    const bool was_bulky = message != nullptr && device->bulky_answer_out.compare_exchange_strong(bulky, nullptr);
    return_message_to_pool(&device->ring_owner, message, true, nullptr);
    // The next bulky request set aside may run.
    // The command thread's work event is signalled after the unlock wherever it is raised: the
    // device outlives its command thread (joined before the event is destroyed).
    if (was_bulky) sif_simp_event_signal_after_unlock(device->work_event);
}

bool device_bulky_writing_begins(device_t *device, const prp_message_t *response, uint32_t uid) {
    bool counted = false;
    {
        sif_mutex_guard lock(device->bulky.mutex);
        if (device_bulky_writer_t *writer = bulky_writer(device, uid)) {
            writer->uid = uid;
            ++writer->count;
            counted = true;
        }
    }
    prp_message_t *made = const_cast<prp_message_t *>(response);
    if (response != nullptr) device->bulky_answer_out.compare_exchange_strong(made, nullptr);
    sif_simp_event_signal_after_unlock(device->work_event); // the device outlives its waiter
    return counted;
}

void device_bulky_writing_ends(device_t *device, uint32_t uid) {
    {
        sif_mutex_guard lock(device->bulky.mutex);
        device_bulky_writer_t *writer = bulky_writer(device, uid);
        if (writer != nullptr && writer->count > 0) --writer->count;
    }
    sif_simp_event_signal_after_unlock(device->work_event); // the device outlives its waiter
}

bool device_publish(device_t *device, prp_message_t *message, const char *what, const char *function) {
    client_message_t entry{invalid_handle, message};
    if (circular_buffer_write(&device->subscription_ring, &entry)) {
        zozo_signal_subscription_work(device->server);
        device_say_drops(device, function);
        return true;
    }
    record_dropped(device, drop_reason::ring_full, what, function);
    device_return_message(device, message);
    return false;
}

void device_subscription_remove(device_t *device, handle_t handle, subscription_type_t type, uint32_t id,
                                bool *removed, bool *others_hold) {
    bool any_removed = false;
    bool others = false;
    {
        sif_mutex_guard lock(device->subscription_mutex);
        int32_t i = 0;
        while (i < device->subscription_count) {
            subscription_t &entry = device->subscriptions[i];
            if (entry.type != type || entry.id != id) {
                ++i;
                continue;
            }
            if (!handle_equal(entry.handle, handle)) {
                others = true;
                ++i;
                continue;
            }
            // The last entry moves into the gap and is looked at in its turn.
            entry = device->subscriptions[--device->subscription_count];
            any_removed = true;
        }
    }
    if (removed != nullptr) *removed = any_removed;
    if (others_hold != nullptr) *others_hold = others;
}

bool device_subscriber_present(device_t *device, handle_t subscription_handle) {
    scoped_client_t<subscription_client_t> client(device, CLIENT_TYPE_SUBSCRIPTION, subscription_handle);
    return bool(client);
}

void device_calibration_started(device_t *device, handle_t command_handle, handle_t subscription_handle) {
    sif_mutex_guard lock(device->calibration_mutex);
    device->calibration_owner = command_handle;
    device->calibration_owner_pair = subscription_handle;
    device->calibration_in_progress = true;
}

void device_calibration_stopped(device_t *device) {
    sif_mutex_guard lock(device->calibration_mutex);
    device->calibration_owner = invalid_handle;
    device->calibration_owner_pair = invalid_handle;
    device->calibration_in_progress = false;
}

// ---- lifecycle ----

namespace {

// Lines of the creation steps name the call they belong to.
#define CREATE_LOG(server, level, ...) \
    zozo_logf(&(server)->log, level, zozo_general_tag, "pr_ipc_service", "device_create", __LINE__, __VA_ARGS__)

// Doubles the device table when it is full; false when the larger table cannot be had.
bool make_room_in_device_table(zozo_t *server, const char *id) {
    if (server->device_count < server->device_capacity) return true;
    const int capacity = server->device_capacity * 2;
    CREATE_LOG(server, ZOZO_LOG_LEVEL_INFO,
               "Expanding device list due to its current capacity being reached (old capacity : %d, new capacity : %d)",
               server->device_capacity, capacity);
    const size_t bytes = sizeof(device_t *) * size_t(capacity);
    auto **grown = static_cast<device_t **>(device_alloc(server, bytes));
    if (grown == nullptr) {
        CREATE_LOG(server, ZOZO_LOG_LEVEL_ERROR,
                   "Failed to re-allocate device list (size : %d). Unable to add device with id %s", int(bytes), id);
        return false;
    }
    std::memcpy(grown, server->device_table, sizeof(device_t *) * size_t(server->device_count));
    server->allocator.free(server->allocator.user, server->device_table);
    server->device_table = grown;
    server->device_capacity = capacity;
    return true;
}

// The device's id and its three servers' URLs: the command URL is the server's base and the id,
// the other two are fresh UUIDs. False, logged, when a URL cannot be made.
bool make_urls(zozo_t *server, device_t *device, const char *id) {
    const size_t base_length = std::strlen(server->url_base);
    const size_t id_length = strnlen(id, PLATMOD_DEVICE_ID_SIZE - 1);
    if (base_length + id_length >= server_url_size) {
        CREATE_LOG(server, ZOZO_LOG_LEVEL_ERROR,
                   "Failed to instantiate new device, server name too long (server_name : %s%.*s, length : %d, max_length : %d",
                   server->url_base, int(id_length), id, int(base_length + id_length), int(server_url_size));
        return false;
    }
    std::memcpy(device->command_url, server->url_base, base_length);
    std::memcpy(device->command_url + base_length, id, id_length);
    device->command_url[base_length + id_length] = '\0';
    std::memcpy(device->device_id, id, id_length);
    device->device_id[id_length] = '\0';

    // The embedded server's subscription channel carries pointers like its command channel, so
    // it is a same-process channel too; its timesync channel carries serialized bytes.
    const char *internal = "prp-internal://";
    const char *subscription_scheme = server->threaded ? internal : "prp-embedded://";
    const size_t subscription_prefix = std::strlen(subscription_scheme);
    std::memcpy(device->subscription_url, subscription_scheme, subscription_prefix);
    if (!sif_get_uuid(device->subscription_url + subscription_prefix,
                               unsigned(server_url_size - subscription_prefix))) {
        CREATE_LOG(server, ZOZO_LOG_LEVEL_ERROR, "Failed to generate subscription server url");
        return false;
    }
    const size_t internal_prefix = std::strlen(internal);
    std::memcpy(device->timesync_url, internal, internal_prefix);
    if (!sif_get_uuid(device->timesync_url + internal_prefix, unsigned(server_url_size - internal_prefix))) {
        CREATE_LOG(server, ZOZO_LOG_LEVEL_ERROR, "Failed to generate timesync server url");
        return false;
    }
    return true;
}

// The device's synchronisation objects in its own context: the context, the device state and
// property cache it holds, the mutexes and the events. Null, or what failed.
const char *make_sync_objects(device_t *device) {
    device->context = sif_context_create(10, 3, 2, device->context_storage, sizeof device->context_storage);
    if (device->context == nullptr) return "Failed to create sif_context when creating device";
    if (!device_state_create(device->context, &device->state))
        return "Failed to create device state when creating device";
    if (!property_cache_create(device->context, &device->property_cache))
        return "Failed to create property cache when creating device";
    device->subscription_mutex = sif_mutex_create(device->context);
    device->calibration_mutex = sif_mutex_create(device->context);
    device->device_mutex = sif_mutex_create(device->context);
    device->releases.mutex = sif_mutex_create(device->context);
    device->bulky.mutex = sif_mutex_create(device->context);
    device->turns_mutex = sif_mutex_create(device->context);
    device->shares_mutex = sif_mutex_create(device->context);
    if (device->subscription_mutex == nullptr || device->calibration_mutex == nullptr ||
        device->device_mutex == nullptr || device->releases.mutex == nullptr || device->bulky.mutex == nullptr ||
        device->turns_mutex == nullptr || device->shares_mutex == nullptr)
        return "Failed to create sif_mutex when creating device";
    device_shares_init(&device->shares, device->shares_mutex);
    device->work_event = sif_event_create(device->context, 1);
    device->stop_event = sif_event_create(device->context, 1);
    device->bulky_event = sif_event_create(device->context, 1);
    if (device->work_event == nullptr || device->stop_event == nullptr || device->bulky_event == nullptr)
        return "Failed to create sif_event when creating device";
    return nullptr;
}

// The device's rings, and its message pool filled with every message. Null, or what failed.
const char *make_rings(device_t *device) {
    if (!ring_init(&device->subscription_ring, on_removed_subscription, on_discarded_subscription, device))
        return "Failed to create subscription buffer when creating device";
    if (!ring_init(&device->command_requests, on_removed_request, on_discarded_request, device))
        return "Failed to create command request buffer when creating device";
    if (!ring_init(&device->command_responses, on_removed_response, on_discarded_response, device))
        return "Failed to create command response buffer when creating device";
    if (!ring_init(&device->timesync_requests, on_removed_timesync_request, on_discarded_timesync_request, device))
        return "Failed to create timesync request buffer when creating device";
    if (!ring_init(&device->timesync_responses, on_removed_timesync_response, on_discarded_timesync_response, device))
        return "Failed to create timesync response buffer when creating device";
    if (!ring_init(&device->pool, nullptr, on_discarded_message_pool, device))
        return "Failed to create message pool when creating device";
    for (prp_message_t &message : device->messages) {
        prp_init_message(&message);
        client_message_t entry{invalid_handle, &message};
        if (!circular_buffer_write(&device->pool, &entry))
            return "Failed to initialize message pool when creating device";
    }
    return nullptr;
}

#undef CREATE_LOG

} // namespace

bool device_create(zozo_t *server, const device_list_change_data_t *change) {
    if (server == nullptr || change == nullptr) return false;
    const char *id = change->data.device_serial_number;
    if (!make_room_in_device_table(server, id)) return false;
    ZOZO_LOG(server, ZOZO_LOG_LEVEL_INFO, zozo_general_tag, "Creating new device (device_id : '%s')", id);
    void *block = device_alloc(server, sizeof(device_t));
    if (block == nullptr) {
        ZOZO_LOG(server, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag,
                 "Failed to allocate memory for new device (device_id : '%s', size : %d)", id, int(sizeof(device_t)));
        return false;
    }
    // Everything but the two subscription tables, which are written before they are read.
    std::memset(block, 0, offsetof_subscriptions());
    auto *device = new (block) device_t;
    device->log = server->log;
    device->server = server;
    device->calibration_owner = invalid_handle;
    device->calibration_owner_pair = invalid_handle;
    device->calibration_ending.store(0);
    device->ring_owner = {&device->log, device->device_id, server->allocator, &device->pool, &device->bulky};
    device->bulky_client.store(nobody);
    device_turns_init(&device->turns, &device->shares);
    if (!make_urls(server, device, id)) {
        device_destroy(device);
        return false;
    }

    auto fail = [device](const char *text) {
        DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_ERROR, "device_create", "%s", text);
        device_destroy(device);
        return false;
    };
    if (const char *failed = make_sync_objects(device)) return fail(failed);
    if (const char *failed = make_rings(device)) return fail(failed);

    device_state_reset_pending_shutdown(&device->state);
    device_connected(device, change);

    if (server->threaded) {
        device->command_thread =
            sif_thread_create(device->context, command_thread_proc, nullptr, "device process command thread", device);
        if (device->command_thread == nullptr) return fail("Failed to create command processing thread");
        device->bulky_thread =
            sif_thread_create(device->context, bulky_thread_proc, nullptr, "device bulky command thread", device);
        if (device->bulky_thread == nullptr) return fail("Failed to create bulky command thread");
    }
    if (!server_create(&device->prp_server, device->command_url, device->subscription_url, device->timesync_url,
                       &device->log, server->common_logging, server->allocator, server->statistics))
        return fail("Failed to create server");
    device->prp_server->trusted_uid = server->service_uid;
    device->prp_server->uid_budget = &server->uid_budget;
    device->prp_server->pairing_clock_us = server->limits.pairing_clock_us;
    server_held_set_share(device->prp_server, server->limits.device_held_request_bytes / server_user_shares,
                          &device->shares);
    DEVICE_INFO(device, "Server created");

    {
        sif_mutex_guard server_lock(server->mutex);
        sif_mutex_guard device_lock(device->device_mutex);
        device->next = server->devices;
        server->devices = device;
    }
    server->device_table[server->device_count++] = device;
    return true;
}

void device_stop_thread(device_t *device) {
    if (device == nullptr) return;
    // After the unlock: this thread joins the waiters and alone destroys the events later.
    if (device->command_thread != nullptr) {
        sif_simp_event_signal_after_unlock(device->stop_event);
        sif_simp_event_signal_after_unlock(device->work_event);
        sif_thread_join(device->command_thread);
        device->command_thread = nullptr;
    }
    // Second: the command thread posts no request to it any more.
    if (device->bulky_thread != nullptr) {
        device->bulky_stop.store(true);
        sif_simp_event_signal_after_unlock(device->bulky_event);
        sif_thread_join(device->bulky_thread);
        device->bulky_thread = nullptr;
    }
}

bool device_take_frame(device_t *device, const prp_message_t *response, uint8_t **frame, size_t *size) {
    if (device == nullptr || response == nullptr || device->bulky_frame_for.load() != response) return false;
    sif_mutex_guard lock(device->bulky.mutex);
    if (device->bulky_frame_for.load() != response || device->bulky_frame == nullptr) return false;
    *frame = device->bulky_frame;
    *size = device->bulky_frame_size;
    device->bulky_frame = nullptr;
    device->bulky_frame_size = 0;
    device->bulky_frame_for.store(nullptr);
    return true;
}

void device_free_frame(device_t *device, uint8_t *frame) {
    if (device != nullptr && frame != nullptr) device->server->allocator.free(device->server->allocator.user, frame);
}

device_t *device_destroy(device_t *device) {
    if (device == nullptr) return nullptr;
    device_stop_thread(device);
    device_drop_send_queue(device);
    if (device->prp_server != nullptr) server_destroy(device->prp_server);
    device->prp_server = nullptr;
    if (device->state.mutex != nullptr) device_state_destroy(&device->state);
    if (device->property_cache.mutex != nullptr) property_cache_destroy(&device->property_cache);
    // The rings first: their remove callbacks still log through the device and reach the pool.
    circular_buffer_term(&device->subscription_ring);
    circular_buffer_term(&device->command_requests);
    circular_buffer_term(&device->command_responses);
    circular_buffer_term(&device->timesync_requests);
    circular_buffer_term(&device->timesync_responses);
    clear_turns(device, false);
    circular_buffer_term(&device->pool);
    if (device->bulky.mutex != nullptr) replace_frame(device, nullptr, nullptr, 0);
    // Whatever is still in the hands of nobody (a message lost to the pool) owns nothing that
    // outlives the device: payloads are released on every path back.
    if (device->context != nullptr) sif_context_destroy(device->context);
    device_t *next = device->next;
    zozo_t *server = device->server;
    device->~device_t();
    server->allocator.free(server->allocator.user, device);
    return next;
}

void device_reset(device_t *device) {
    if (device == nullptr) return;
    end_calibration(device, nullptr);
    clear_rings(device);
    {
        sif_mutex_guard lock(device->subscription_mutex);
        device->subscription_count = 0;
    }
    device_state_reset(&device->state, platmod_get_invalid_device_handle(device->server->platmod));
}

bool device_end_calibration_at_stop(device_t *device) {
    if (device == nullptr || device->command_thread == nullptr) return false;
    {
        sif_mutex_guard lock(device->calibration_mutex);
        if (!device->calibration_in_progress) return false;
    }
    device->calibration_ending.store(1);
    sif_simp_event_signal_after_unlock(device->work_event); // the device outlives its waiter
    return true;
}

bool device_calibration_ended(device_t *device) { return device == nullptr || device->calibration_ending.load() != 1; }

void device_connected(device_t *device, const device_list_change_data_t *change) {
    if (device == nullptr || change == nullptr) return;
    clear_rings(device);
    property_cache_remove_all(&device->property_cache);
    device_state_connect(&device->state, change);
}

void device_unsubscribe_all(device_t *device, handle_t subscription_handle) {
    if (device == nullptr || handle_is_none(subscription_handle)) return;
    {
        sif_mutex_guard lock(device->releases.mutex);
        device_release_queue_t &queue = device->releases;
        bool queued = false;
        for (int32_t i = 0; i < queue.count && !queued; ++i) queued = handle_equal(queue.handles[i], subscription_handle);
        if (!queued) {
            if (queue.count < server_max_clients) {
                queue.handles[queue.count++] = subscription_handle;
            } else {
                queue.sweep = true;
            }
        }
    }
    sif_simp_event_signal_after_unlock(device->work_event); // the device outlives its waiter
}

int device_requests_waiting(device_t *device) {
    if (device == nullptr || device->turns_mutex == nullptr) return 0;
    sif_mutex_guard lock(device->turns_mutex);
    return device_turns_count(&device->turns);
}

void device_process_commands(device_t *device) {
    if (device == nullptr) return;
    release_departed(device);
    // What a client that left held is let go before the next request or clock exchange: another
    // user keeping the queue full never keeps a departed client's calibration or subscriptions
    // held.
    while (run_next_request(device)) release_departed(device);
}
