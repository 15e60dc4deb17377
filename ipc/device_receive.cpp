// Receive path of a device: client bytes held within their bounds and decoded into queued
// requests (in the embedded server, pointer records turned into frames first), connections that
// device connect has not paired in time closed, and held bytes decoded again once answers went out.
#include "foundation/qivra_build.h"
#include "ipc/device.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {


// The codec's lines about bytes the server only looks at (they are decoded in earnest later).
logging_setup quiet_prp_logging() {
    return {[](logging_level, void *, const char *, const char *, logging_tag_list, const logging_metadata *) {}, 0,
            "prp", nullptr};
}

// The size of a serialized timesync request: no longer frame on the timesync channel is one.
uint32_t timesync_request_frame_size() {
    static const uint32_t size = [] {
        prp_message_t request;
        prp_init_message(&request);
        request.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
        request.command_request.command = PRP_COMMAND_ENUM_TIMESYNC;
        uint8_t buffer[256];
        uint32_t written = 0;
        prp_serialize(&request, sizeof buffer, buffer, &written, quiet_prp_logging());
        return written;
    }();
    return size;
}

uint32_t load_le32(const uint8_t *bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// True when the 12-byte frame header at `bytes` is one, and declares a frame of at most `limit`
// bytes whose body has room for its terminator.
bool header_allows(const uint8_t *bytes, uint64_t limit) {
    const uint32_t length = load_le32(bytes + 4);
    return load_le32(bytes) == PRP_FRAME_MAGIC && load_le32(bytes + 8) == (length ^ PRP_FRAME_MAGIC) && length >= 4 &&
           uint64_t(length) + PRP_FRAME_HEADER_SIZE <= limit;
}

bool is_device_connect(const prp_message_t &message) {
    return message.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
           message.command_request.command == PRP_COMMAND_ENUM_DEVICE_CONNECT;
}

// Whether the whole frames at the front of a client's bytes hold a device connect (and the
// subscription client it names): requests decoded later, behind others, are looked at here
// without being taken. Only the frames before the first that is incomplete or refused count.
bool holds_device_connect(const prp_accumulator_t &accumulator, uint32_t *names) {
    static thread_local prp_message_t scratch;
    const uint8_t *bytes = accumulator.buffer;
    uint64_t left = accumulator.size;
    while (left >= PRP_FRAME_HEADER_SIZE && header_allows(bytes, device_max_command_frame + PRP_FRAME_HEADER_SIZE)) {
        const uint64_t frame = uint64_t(load_le32(bytes + 4)) + PRP_FRAME_HEADER_SIZE;
        if (frame > left) return false;
        uint32_t consumed = 0;
        prp_init_message(&scratch);
        // Binary parts point into the bytes and are not kept: nothing to release.
        const bool connect = prp_deserialize(bytes, uint32_t(frame), &scratch, &consumed, quiet_prp_logging()) ==
                                 PRP_ERROR_NO_ERROR &&
                             is_device_connect(scratch);
        if (connect) {
            *names = scratch.command_request.request.device_connect.subscription_client_id;
            return true;
        }
        bytes += frame;
        left -= frame;
    }
    return false;
}

// Copies a request's variable-length parts out of the bytes they point into, so the request
// owns them (and `release_message_payload` frees them). False when a copy cannot be made.
bool own_request_parts(device_t *device, prp_message_t *message) {
    if (message->operation != PRP_OPERATION_ENUM_COMMAND_REQUEST) return true;
    const zozo_custom_alloc_t &allocator = device->server->allocator;
    auto own = [&allocator](prp_binary_t &part) {
        if (part.size == 0 || part.data == nullptr) {
            part = {nullptr, 0};
            return true;
        }
        if (part.size > SIZE_MAX) {
            part = {nullptr, 0};
            return false;
        }
        void *copy = allocator.alloc(allocator.user, size_t(part.size));
        if (copy == nullptr) {
            part = {nullptr, 0};
            return false;
        }
        std::memcpy(copy, part.data, size_t(part.size));
        part.data = copy;
        return true;
    };
    prp_command_request_union_t &record = message->command_request.request;
    switch (message->command_request.command) {
    case PRP_COMMAND_ENUM_DEVICE_CONNECT: {
        // Both are attempted so that neither keeps pointing into the bytes.
        const bool arguments = own(record.device_connect.arguments);
        const bool path = own(record.device_connect.executable_path);
        return arguments && path;
    }
    case PRP_COMMAND_ENUM_CUSTOM_COMMAND: return own(record.custom_command.data);
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY: return own(record.calibration_apply.data);
    default: return true;
    }
}

bool is_request(prp_operation_enum_t operation) {
    return operation == PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST || operation == PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST ||
           operation == PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST ||
           operation == PRP_OPERATION_ENUM_COMMAND_REQUEST;
}

// What a client sent that is no request (a response, a package, a notification) goes on to be
// refused as an operation the server does not know. Only its envelope is kept: its binary
// fields point into the client's bytes, and nothing of them may ever be released as the
// server's own.
void keep_only_envelope(prp_message_t *message) {
    const uint32_t transaction = message->transaction_id;
    const prp_operation_enum_t operation = message->operation;
    prp_init_message(message);
    message->transaction_id = transaction;
    message->operation = operation;
}

// Drops a command or timesync client whose bytes the server will not take; what it held is
// let go first.
template <typename Client> void drop_holder(device_t *device, handle_t handle, scoped_client_t<Client> &client) {
    server_held_remove(device->prp_server, client->uid, client->accumulator.size);
    prp_accumulator_clear(&client->accumulator);
    if constexpr (std::is_same_v<Client, command_client_t>) {
        device_drop_command_client(device, handle, client);
    } else {
        device_drop_timesync_client(device, handle, client);
    }
}

const char *receive_function(client_type_t type) {
    return type == CLIENT_TYPE_COMMAND ? "device_deserialize_incoming_data_command"
                                       : "device_deserialize_incoming_data_timesync";
}

void log_refused_bytes(device_t *device, client_type_t type, int client_id, prp_error_t error) {
    DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, receive_function(type),
                  "Error occured while trying to deserialize data received from client %d (%s). Dropping request and "
                  "disconnecting client",
                  client_id, prp_error_name(error));
}

// Bytes a command or timesync client holds (0 when it is gone).
uint64_t held_by(device_t *device, client_type_t type, handle_t handle) {
    if (type == CLIENT_TYPE_COMMAND) {
        scoped_client_t<command_client_t> client(device, type, handle);
        return client ? client->accumulator.size : 0;
    }
    scoped_client_t<timesync_client_t> client(device, type, handle);
    return client ? client->accumulator.size : 0;
}

// The handles of a channel's clients, copied out of the table (client thread only).
int copy_handles(server_t *server, client_type_t type, handle_t *handles) {
    sif_mutex_guard lock(server->handles_by_ids_mutex);
    const int count = server->handles_by_ids_count[type];
    for (int i = 0; i < count; ++i) handles[i] = server->handles_by_ids[type][i].handle;
    return count;
}

struct holder_t {
    client_type_t type;
    handle_t handle;
    uint64_t held;
};

// The client that holds the most bytes, counting `incoming` more for the sender (which it is
// unless another holds more).
holder_t largest_holder(device_t *device, client_type_t sender_type, handle_t sender, uint64_t incoming) {
    holder_t largest{sender_type, sender, held_by(device, sender_type, sender) + incoming};
    static thread_local handle_t handles[server_max_clients];
    for (client_type_t type : {CLIENT_TYPE_COMMAND, CLIENT_TYPE_TIMESYNC}) {
        const int count = copy_handles(device->prp_server, type, handles);
        for (int i = 0; i < count; ++i) {
            if (type == sender_type && handle_equal(handles[i], sender)) continue;
            const uint64_t held = held_by(device, type, handles[i]);
            if (held > largest.held) largest = {type, handles[i], held};
        }
    }
    return largest;
}

template <typename Client> void shed(device_t *device, client_type_t type, handle_t handle) {
    scoped_client_t<Client> client(device, type, handle);
    if (!client) return;
    log_refused_bytes(device, type, client->client_index, PRP_ERROR_INVALID_DATA);
    drop_holder(device, handle, client);
}

// The clients of a device together hold a bounded number of request bytes: while `incoming`
// more would pass it, the client holding the most is dropped. False when that is the sender.
bool make_room(device_t *device, client_type_t type, handle_t sender, uint64_t incoming) {
    const uint64_t bound = device->server->limits.device_held_request_bytes;
    while (device->prp_server->held_request_bytes + incoming > bound) {
        const holder_t largest = largest_holder(device, type, sender, incoming);
        if (largest.type == CLIENT_TYPE_COMMAND) {
            shed<command_client_t>(device, largest.type, largest.handle);
        } else {
            shed<timesync_client_t>(device, largest.type, largest.handle);
        }
        if (largest.type == type && handle_equal(largest.handle, sender)) return false;
    }
    return true;
}

// From the moment a device connect is in the server's hands the client no longer owes its
// pairing, however long the requests before it take.
void note_device_connect(command_client_t &client, const prp_message_t &message) {
    if (client.connect_answered || !is_device_connect(message)) return;
    client.connect_arrived = true;
    client.connect_names = message.command_request.request.device_connect.subscription_client_id;
}

// A bulky request goes into a place of the bulky store when its user has one left, and its pool
// message back to the pool; without a place it stays as it is and is refused when its turn comes.
prp_message_t *keep_bulky(device_t *device, uint32_t user, prp_message_t *request) {
    prp_message_t *kept = device_bulky_keep(&device->bulky, user, request);
    if (kept == nullptr) return request;
    // The copy owns what the request owned.
    return_message_to_pool(&device->ring_owner, request, false, nullptr);
    return kept;
}

enum class decode_step { queued, wait, stop };

// The client's bytes wait for `why`; the client thread looks at them again once it may have ended.
template <typename Client>
decode_step hold_for(device_t *device, client_type_t type, handle_t handle, const Client &client, server_wait_t why) {
    server_held_wait(device->prp_server, type, client.client_index, handle, client.uid, why);
    device->bytes_held.store(true);
    return decode_step::wait;
}

// Decodes one request from the client's accumulator into a pool message (the client is held).
template <typename Client>
decode_step decode_one(device_t *device, client_type_t type, handle_t handle, scoped_client_t<Client> &client) {
    prp_accumulator_t &accumulator = client->accumulator;
    if (accumulator.size == 0) return decode_step::stop;
    // Requests never take more than their share of the pool, nor more than a few per client,
    // nor more than a user's part of the share: the bytes wait (held, not refused) and are
    // decoded once answers have gone out.
    if (client->in_flight >= device_requests_per_client) return hold_for(device, type, handle, *client.get(), SERVER_WAIT_OWN);
    if (circular_buffer_count(&device->pool) <= device_message_count - device_request_share)
        return hold_for(device, type, handle, *client.get(), SERVER_WAIT_POOL);
    if (server_user_requests(device->prp_server, client->uid) >= device_requests_per_user)
        return hold_for(device, type, handle, *client.get(), SERVER_WAIT_USER);
    const bool command = type == CLIENT_TYPE_COMMAND;
    prp_error_t result = PRP_ERROR_NO_ERROR;
    if (accumulator.size >= PRP_FRAME_HEADER_SIZE) {
        // A frame no client may send is refused from its header, before its bytes are waited
        // for. A header alone is no fault: its body follows like the rest of any frame.
        const uint64_t limit = command ? device_max_command_frame + PRP_FRAME_HEADER_SIZE : timesync_request_frame_size();
        if (!header_allows(accumulator.buffer, limit)) result = PRP_ERROR_INVALID_DATA;
    }
    prp_message_t *message = nullptr;
    uint32_t consumed = 0;
    if (result == PRP_ERROR_NO_ERROR) {
        message = device_take_message(device, "incoming_request", receive_function(type));
        if (message == nullptr) return hold_for(device, type, handle, *client.get(), SERVER_WAIT_POOL);
        result = prp_deserialize(accumulator.buffer, accumulator.size, message, &consumed, client->prp_logging);
    }
    if (result == PRP_ERROR_NEED_MORE_DATA) {
        device_return_message(device, message);
        return decode_step::stop;
    }
    const char *function = receive_function(type);
    const int client_id = client->client_index;
    if (result != PRP_ERROR_NO_ERROR) {
        log_refused_bytes(device, type, client_id, result);
    } else {
        const bool timesync = message->operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
                              message->command_request.command == PRP_COMMAND_ENUM_TIMESYNC;
        if (command && timesync) {
            DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, function,
                          "Timesync request received from command client %d (%s). Dropping request and disconnecting client",
                          client_id, "PRP_ERROR_NO_ERROR");
            result = PRP_ERROR_INVALID_DATA;
        } else if (!command && !timesync) {
            DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, function,
                          "Non-timesync request received from timesync client %d (%s). Dropping request and "
                          "disconnecting client",
                          client_id, "PRP_ERROR_NO_ERROR");
            result = PRP_ERROR_INVALID_DATA;
        }
    }
    if (result != PRP_ERROR_NO_ERROR) {
        // The message may point into the bytes: it goes back without freeing anything.
        if (message != nullptr) return_message_to_pool(&device->ring_owner, message, false, nullptr);
        drop_holder(device, handle, client);
        return decode_step::stop;
    }
    if (!is_request(message->operation)) keep_only_envelope(message);
    const bool owned = own_request_parts(device, message);
    prp_accumulator_consume_data(&accumulator, consumed);
    server_held_remove(device->prp_server, client->uid, consumed);
    if (!owned) {
        DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, function, "Failed to queue up command with op %s from client %d, dropping request",
                      prp_operation_enum_name(message->operation), client_id);
        device_return_message(device, message);
        return decode_step::queued;
    }
    if constexpr (std::is_same_v<Client, command_client_t>) {
        note_device_connect(*client.get(), *message);
        if (device_is_bulky(message)) message = keep_bulky(device, client->uid, message);
    }
    client_message_t entry{handle, message, client->uid, !command};
    circular_buffer_t *ring = command ? &device->command_requests : &device->timesync_requests;
    const prp_operation_enum_t operation = message->operation;
    if (!circular_buffer_write(ring, &entry)) {
        if (command) {
            DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, function,
                          "Failed to queue up command with op %s from client %d, dropping request",
                          prp_operation_enum_name(operation), client_id);
        } else {
            DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_ERROR, function,
                          "Failed to queue up timesync with from client %d, dropping request", client_id);
        }
        device_return_message(device, message);
        return decode_step::queued;
    }
    ++client->in_flight;
    server_count_requests(device->prp_server, client->uid, 1);
    sif_simp_event_signal_after_unlock(device->work_event); // the device outlives its waiter
    return decode_step::queued;
}

// How a decode takes the client's slot: the receive path waits for it (the bytes must be
// held), a second look at held bytes does not, and says nothing of a client gone meanwhile.
enum class slot_wait { wait, skip_busy };

// False when the slot was busy and nothing was looked at.
template <typename Client>
bool decode_client(device_t *device, client_type_t type, handle_t handle, slot_wait wait = slot_wait::wait) {
    for (;;) {
        scoped_client_t<Client> client = wait == slot_wait::wait
                                             ? scoped_client_t<Client>(device, type, handle)
                                             : scoped_client_t<Client>(device, type, handle,
                                                                       typename scoped_client_t<Client>::try_tag{});
        if (client.busy()) {
            // The command sender holds the slot while it writes to the client: the client thread
            // looks again at the next pass rather than wait with every other client behind it.
            device->bytes_held.store(true);
            return false;
        }
        if (!client && wait == slot_wait::skip_busy) return true;
        if (!client) {
            if (type == CLIENT_TYPE_COMMAND) {
                DEVICE_INFO(device, "Failed to acquire handle to command client %d, possibly due to disconnect. Dropping message",
                            int(handle.index));
            } else {
                DEVICE_INFO(device, "Failed to acquire handle to timesync client %d, possibly due to disconnect. Dropping message",
                            int(handle.index));
            }
            return true;
        }
        const zozo_peer_log_scope peer(zozo_peer_limiter(device->server), client->uid);
        if (decode_one(device, type, handle, client) != decode_step::queued) return true;
    }
}

void log_client_gone(device_t *device, client_type_t type, int client_id, const char *function) {
    DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_INFO, function,
                  "Failed to acquire handle to %s client %d, possibly due to disconnect. Dropping message",
                  type == CLIENT_TYPE_COMMAND ? "command" : "timesync", client_id);
}

// Adds bytes to a client's accumulator within the bounds; false when the client is gone or was
// dropped for them.
template <typename Client>
bool hold_bytes(device_t *device, client_type_t type, handle_t handle, int client_id, const void *data, unsigned size,
                const char *function) {
    if (!make_room(device, type, handle, size)) return false;
    scoped_client_t<Client> client(device, type, handle);
    if (!client) {
        log_client_gone(device, type, client_id, function);
        return false;
    }
    // A peer that keeps writing while its requests wait cannot make the server hold more than a
    // couple of largest frames for it.
    if (uint64_t(client->accumulator.size) + size > device_max_held_bytes ||
        prp_accumulator_add_data(&client->accumulator, data, size) != PRP_ERROR_NO_ERROR) {
        log_refused_bytes(device, type, client_id, PRP_ERROR_INVALID_DATA);
        drop_holder(device, handle, client);
        return false;
    }
    server_held_add(device->prp_server, type, client->client_index, handle, client->uid, size);
    return true;
}

// The frame of one request, in `inline_buffer` or a block of the server's allocator that the
// caller frees (`*grown`); false when it cannot be made.
bool serialize_request(device_t *device, const prp_message_t &request, logging_setup logging, uint8_t *inline_buffer,
                       uint32_t inline_size, uint8_t **frame, uint32_t *frame_size, void **grown) {
    const zozo_custom_alloc_t &allocator = device->server->allocator;
    uint8_t *buffer = inline_buffer;
    uint64_t capacity = inline_size;
    *grown = nullptr;
    for (;;) {
        const prp_error_t e = prp_serialize(&request, uint32_t(capacity), buffer, frame_size, logging);
        if (e == PRP_ERROR_NO_ERROR) {
            *frame = buffer;
            return true;
        }
        if (*grown != nullptr) allocator.free(allocator.user, *grown);
        *grown = nullptr;
        capacity *= 2;
        if (e != PRP_ERROR_BUFFER_TOO_SMALL || capacity > device_max_command_frame + PRP_FRAME_HEADER_SIZE) return false;
        *grown = allocator.alloc(allocator.user, size_t(capacity));
        if (*grown == nullptr) return false;
        buffer = static_cast<uint8_t *>(*grown);
    }
}

// An embedded command client's records point at its callers' messages, which live only until
// each caller's wait ends, while a request can wait in the bytes longer than that (no pool
// message for it yet). Each record is therefore turned into the request's frame as soon as it
// arrives, inside the caller's wait, and the bytes hold the frame from then on.
bool hold_embedded_records(device_t *device, handle_t handle, int client_id, const void *data, unsigned size,
                           const char *function) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (size > 0) {
        device_embedded_record_t record{};
        logging_setup logging{};
        {
            scoped_client_t<command_client_t> client(device, CLIENT_TYPE_COMMAND, handle);
            if (!client) {
                log_client_gone(device, CLIENT_TYPE_COMMAND, client_id, function);
                return false;
            }
            const uint32_t take = std::min<uint32_t>(size, sizeof client->record - client->record_fill);
            std::memcpy(client->record + client->record_fill, bytes, take);
            client->record_fill += take;
            bytes += take;
            size -= take;
            if (client->record_fill < sizeof client->record) return true;
            client->record_fill = 0;
            std::memcpy(&record, client->record, sizeof record);
            logging = client->prp_logging;
            if (record.message == nullptr) {
                log_refused_bytes(device, CLIENT_TYPE_COMMAND, client_id, PRP_ERROR_INVALID_DATA);
                drop_holder(device, handle, client);
                return false;
            }
        }
        uint8_t inline_frame[4096];
        uint8_t *frame = nullptr;
        uint32_t frame_size = 0;
        void *grown = nullptr;
        const bool made = serialize_request(device, *record.message, logging, inline_frame, sizeof inline_frame, &frame,
                                            &frame_size, &grown);
        const bool held = made && hold_bytes<command_client_t>(device, CLIENT_TYPE_COMMAND, handle, client_id, frame,
                                                               frame_size, function);
        if (grown != nullptr) device->server->allocator.free(device->server->allocator.user, grown);
        if (!made) {
            scoped_client_t<command_client_t> client(device, CLIENT_TYPE_COMMAND, handle);
            if (client) {
                log_refused_bytes(device, CLIENT_TYPE_COMMAND, client_id, PRP_ERROR_INVALID_DATA);
                drop_holder(device, handle, client);
            }
            return false;
        }
        if (!held) return false;
    }
    return true;
}

template <typename Client>
void receive(device_t *device, client_type_t type, int client_id, const void *data, unsigned size, const char *function) {
    if (device == nullptr) return;
    if (data == nullptr) {
        DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_ERROR, function, "Invalid data parameter");
        return;
    }
    if (client_id < 0) {
        DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_ERROR, function, "Invalid client id (%d) parameter", client_id);
        return;
    }
    if (size == 0) {
        DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_ERROR, function, "Invalid data size %d parameter", int(size));
        return;
    }
    handle_t handle{};
    if (!server_find_client_handle_by_id(device->prp_server, type, client_id, &handle)) {
        DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, function,
                      "Client %d could not be found. Dropping message and cleaning up connection", client_id);
        server_queue_disconnect_transport_client(device->prp_server, type, client_id);
        return;
    }
    bool held = false;
    if constexpr (std::is_same_v<Client, command_client_t>) {
        held = device->server->threaded ? hold_bytes<Client>(device, type, handle, client_id, data, size, function)
                                        : hold_embedded_records(device, handle, client_id, data, size, function);
    } else {
        held = hold_bytes<Client>(device, type, handle, client_id, data, size, function);
    }
    if (held) decode_client<Client>(device, type, handle);
}

} // namespace

// Drops a command client and its pair (bytes that do not decode, a forbidden request, a
// failed send); the pair's subscriptions are released by the command thread.
void device_drop_command_client(device_t *device, handle_t handle, scoped_client_t<command_client_t> &client) {
    const handle_t paired = client->matching_subscription;
    server_destroy_acquired_command_handle(device->prp_server, handle, client.get());
    client.destroy();
    server_destroy_handle(device->prp_server, paired, CLIENT_TYPE_SUBSCRIPTION);
    device_unsubscribe_all(device, paired);
}

void device_drop_timesync_client(device_t *device, handle_t handle, scoped_client_t<timesync_client_t> &client) {
    server_destroy_acquired_timesync_handle(device->prp_server, handle, client.get());
    client.destroy();
}

void device_deserialize_incoming_data_command(device_t *device, int client_id, const void *data, unsigned size) {
    receive<command_client_t>(device, CLIENT_TYPE_COMMAND, client_id, data, size, __func__);
}

void device_deserialize_incoming_data_timesync(device_t *device, int client_id, const void *data, unsigned size) {
    receive<timesync_client_t>(device, CLIENT_TYPE_TIMESYNC, client_id, data, size, __func__);
}

void device_close_unpaired_clients(device_t *device) {
    server_t *server = device != nullptr ? device->prp_server : nullptr;
    if (server == nullptr) return;
    const uint64_t timeout = device->server->limits.unpaired_timeout_us;
    const uint64_t now = server_pairing_now_us(server);
    if (timeout == 0 || now < server->next_unpaired_check_us) return;
    server->next_unpaired_check_us = now + std::max<uint64_t>(timeout / 10, 1000);
    auto overdue = [&](uint64_t connected_us) { return now >= connected_us && now - connected_us >= timeout; };
    static thread_local handle_t handles[server_max_clients];
    // Subscription clients that a device connect on its way names.
    static thread_local bool named[server_max_clients];
    std::fill(std::begin(named), std::end(named), false);
    int count = copy_handles(server, CLIENT_TYPE_COMMAND, handles);
    for (int i = 0; i < count; ++i) {
        // A slot the command sender holds is a client being answered: looked at in a later check.
        scoped_client_t<command_client_t> client(device, CLIENT_TYPE_COMMAND, handles[i],
                                                 scoped_client_t<command_client_t>::try_tag{});
        if (!client || client->connection_valid) continue;
        if (!client->connect_arrived && !client->connect_answered && overdue(client->connected_us))
            client->connect_arrived = holds_device_connect(client->accumulator, &client->connect_names);
        if (client->connect_arrived) {
            if (client->connect_names < uint32_t(server_max_clients)) named[client->connect_names] = true;
            continue;
        }
        if (!overdue(client->connected_us)) continue;
        const zozo_peer_log_scope peer(zozo_peer_limiter(device->server), client->uid);
        DEVICE_WARNING(device, "Command client %d not paired within %d ms of its handshake, closing connection",
                       client->client_index, int(timeout / 1000));
        drop_holder(device, handles[i], client);
    }
    count = copy_handles(server, CLIENT_TYPE_SUBSCRIPTION, handles);
    for (int i = 0; i < count; ++i) {
        scoped_client_t<subscription_client_t> client(device, CLIENT_TYPE_SUBSCRIPTION, handles[i]);
        if (!client || !handle_is_none(client->matching_command) || !overdue(client->connected_us)) continue;
        if (client->client_index >= 0 && client->client_index < server_max_clients && named[client->client_index])
            continue;
        const zozo_peer_log_scope peer(zozo_peer_limiter(device->server), client->uid);
        DEVICE_WARNING(device, "Subscription client %d not paired within %d ms of its handshake, closing connection",
                       client->client_index, int(timeout / 1000));
        server_destroy_acquired_subscription_handle(server, handles[i], client.get());
        client.destroy();
        device_unsubscribe_all(device, handles[i]);
    }
}

void device_decode_held_bytes(device_t *device) {
    if (device == nullptr || device->prp_server == nullptr || !device->bytes_held.load()) return;
    server_t *server = device->prp_server;
    // Only the clients whose wait may have ended are looked at: those answered, those of a user
    // below its part of the requests, and as many waiting for the pool as it has room for.
    const int pool_room = int(circular_buffer_count(&device->pool)) - (device_message_count - device_request_share);
    auto user_may_go = [](void *user_data, uint32_t uid) {
        return server_user_requests(static_cast<server_t *>(user_data), uid) < device_requests_per_user;
    };
    static thread_local server_held_ready_t ready[server_held_keys];
    const int count = server_held_take_ready(server, pool_room, user_may_go, server, ready, server_held_keys);
    for (int i = 0; i < count; ++i) {
        const server_held_ready_t &r = ready[i];
        const bool looked = r.type == CLIENT_TYPE_COMMAND
                                ? decode_client<command_client_t>(device, r.type, r.handle, slot_wait::skip_busy)
                                : decode_client<timesync_client_t>(device, r.type, r.handle, slot_wait::skip_busy);
        if (!looked) server_held_wait(server, r.type, r.index, r.handle, r.uid, SERVER_WAIT_READY);
    }
    device->bytes_held.store(server_held_any_waiting(server));
}
