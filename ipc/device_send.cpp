// Send path of a device: queued responses, packages and timesync answers written to the clients'
// sockets (or, in the embedded server, handed over as records that point at the messages), a
// large command answer written as its reader makes room while other clients are answered.
#include "foundation/qivra_build.h"
#include "ipc/device.h"

#include <algorithm>
#include <cstring>

namespace {

transport_server_t *channel_transport(device_t *device, client_type_t type) {
    return device->prp_server->channels[type].transport;
}

struct sent_t {
    bool handed_over = false; // embedded: the receiver owns the message now
};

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

// One command answer's write, for the command thread (threaded server only: in the embedded
// server the owner's thread does both in turn).
class answer_writing_t {
public:
    answer_writing_t(device_t *device, bool command, handle_t handle)
        : device_(command && device->server->threaded ? device : nullptr) {
        if (device_ != nullptr) device_answer_writing_begins(device_, handle);
    }
    ~answer_writing_t() {
        if (device_ != nullptr) device_answer_writing_ends(device_);
    }
    answer_writing_t(const answer_writing_t &) = delete;
    answer_writing_t &operator=(const answer_writing_t &) = delete;

private:
    device_t *device_;
};

// The entries one pass of a response sender took from its ring. While a large command answer
// waits for its peer to make room, answers to other clients that came meanwhile are written,
// so some entries are done before their turn.
struct answer_batch_t {
    client_message_t entries[device_send_batch];
    bool handed_over[device_send_batch] = {};
    bool done[device_send_batch] = {};
    int count = 0;
    handle_t gone = invalid_handle; // a client that went away with several answers queued is reported once
};

// How long a large answer's write waits for room before it looks for other answers to write.
constexpr long long room_wait_us = 2000;

enum class answered { yes, too_large };

// Where an answer's bytes are: the frame the bulky thread serialized (owned here until the write
// ends), or the server's outgoing buffer from `offset`, looked up anew each time since answering
// others meanwhile may grow it.
class answer_bytes_t {
public:
    answer_bytes_t(device_t *device, size_t offset) : device_(device), offset_(offset) {}
    ~answer_bytes_t() { device_free_frame(device_, frame_); }
    answer_bytes_t(const answer_bytes_t &) = delete;
    answer_bytes_t &operator=(const answer_bytes_t &) = delete;
    bool take_frame(const prp_message_t *response, size_t *size) { return device_take_frame(device_, response, &frame_, size); }
    const uint8_t *get() const {
        return frame_ != nullptr ? frame_ : server_outgoing(device_->prp_server, CLIENT_TYPE_COMMAND) + offset_;
    }
    // Where other answers are serialized while this one waits: behind its bytes when they are
    // in the buffer.
    size_t others_offset(size_t size) const { return frame_ != nullptr ? 0 : offset_ + size; }

private:
    device_t *device_;
    size_t offset_;
    uint8_t *frame_ = nullptr;
};

template <typename Client>
answered answer_client(device_t *device, client_type_t type, answer_batch_t &batch, int i,
                       scoped_client_t<Client> &client, circular_buffer_t *serve_from, size_t offset,
                       bool between = false);

// Gives back the answers after `current` written while the large answer waits, so the batch has
// room for the answers queued since: a large answer written slowly would otherwise leave every
// later answer in the ring once a batch's worth had gone out beside it.
void make_room_in_batch(device_t *device, answer_batch_t &batch, int current) {
    client_message_t written[device_send_batch];
    int written_count = 0;
    int kept = current + 1;
    for (int j = current + 1; j < batch.count; ++j) {
        if (batch.done[j]) {
            written[written_count++] = batch.entries[j];
            continue;
        }
        batch.entries[kept] = batch.entries[j];
        batch.done[kept] = false;
        ++kept;
    }
    if (written_count == 0) return;
    // The threaded sender hands nothing over: every entry's message is its own to give back.
    std::fill(batch.handed_over + current + 1, batch.handed_over + batch.count, false);
    std::fill(batch.done + kept, batch.done + batch.count, false);
    batch.count = kept;
    give_back(device, written, nullptr, written_count);
}

// Writes, while the large answer at `current` waits for room, the answers to other clients
// queued behind it, each in its client's order. A client whose slot is busy or whose answer is
// large too waits for its turn, and so do its later answers. The bytes are serialized at
// `offset`, behind the large answer's when those are in the buffer.
void answer_others(device_t *device, circular_buffer_t *ring, answer_batch_t &batch, int current, size_t offset) {
    make_room_in_batch(device, batch, current);
    if (batch.count < device_send_batch)
        batch.count += circular_buffer_read_multiple(ring, batch.entries + batch.count, device_send_batch - batch.count);
    handle_t waiting[device_send_batch];
    int waiting_count = 0;
    waiting[waiting_count++] = batch.entries[current].handle;
    auto waits = [&](handle_t handle) {
        for (int k = 0; k < waiting_count; ++k)
            if (handle_equal(waiting[k], handle)) return true;
        return false;
    };
    for (int j = current + 1; j < batch.count; ++j) {
        if (batch.done[j]) continue;
        const handle_t handle = batch.entries[j].handle;
        if (waits(handle)) continue;
        scoped_client_t<command_client_t> client(device, CLIENT_TYPE_COMMAND, handle,
                                                 scoped_client_t<command_client_t>::try_tag{});
        if (client.busy() ||
            answer_client<command_client_t>(device, CLIENT_TYPE_COMMAND, batch, j, client, nullptr, offset, true) ==
                answered::too_large)
            waiting[waiting_count++] = handle;
    }
}

// A large command answer written as its peer makes room. The peer is given up only once it has
// taken no byte for the stall limit: a deadline on the whole size would cut off a live reader
// slower than it (tens of megabytes of logs), while one that stopped reading holds the write no
// longer than the limit. Between writes the client's slot is let go, so the client thread can
// take the peer's bytes and drop it meanwhile (a gone client ends the write: its slot is not held
// on return), and other clients are answered (`answer_others`).
transport_error_t write_large_answer(device_t *device, scoped_client_t<command_client_t> &client,
                                     const answer_bytes_t &bytes, size_t size, circular_buffer_t *ring,
                                     answer_batch_t &batch, int current) {
    transport_server_t *transport = channel_transport(device, CLIENT_TYPE_COMMAND);
    if (transport == nullptr) return TRANSPORT_ERROR_CONNECTION_FAILED;
    const zozo_limits_t &limits = device->server->limits;
    uint64_t (*const now)() = limits.answer_clock_us != nullptr ? limits.answer_clock_us : server_monotonic_us;
    uint64_t progress_us = now();
    size_t written = 0;
    for (;;) {
        unsigned sent = 0;
        const transport_error_t result = transport_server_send_some(transport, bytes.get() + written,
                                                                    unsigned(size - written), client->client_index, &sent);
        if (result != TRANSPORT_ERROR_NO_ERROR) return result;
        written += sent;
        if (written == size) return TRANSPORT_ERROR_NO_ERROR;
        const uint64_t at = now();
        if (sent > 0 || at < progress_us) {
            progress_us = at;
        } else if (at - progress_us >= limits.answer_stall_us) {
            return TRANSPORT_ERROR_TIMED_OUT;
        }
        client.release();
        answer_others(device, ring, batch, current, bytes.others_offset(size));
        if (!client.reacquire()) return TRANSPORT_ERROR_CONNECTION_FAILED;
        transport_server_wait_room(transport, client->client_index, room_wait_us);
    }
}

// Writes the answer at `i` to its (acquired) client and counts it off, or drops the client when
// that fails. `serve_from`: the ring, when a large answer may let others go while it waits (the
// threaded command sender's own turn); null otherwise. `between`: written while a large answer
// waits, so it must not be large itself (too_large: nothing written, the entry keeps its turn).
template <typename Client>
answered answer_client(device_t *device, client_type_t type, answer_batch_t &batch, int i,
                       scoped_client_t<Client> &client, circular_buffer_t *serve_from, size_t offset, bool between) {
    const handle_t handle = batch.entries[i].handle;
    prp_message_t *response = batch.entries[i].message;
    const bool command = type == CLIENT_TYPE_COMMAND;
    const bool embedded = command && !device->server->threaded;
    const zozo_peer_log_scope peer(device_peer_limiter(device, client));
    if (!client) {
        batch.done[i] = true;
        if (!handle_equal(handle, batch.gone)) {
            DEVICE_INFO(device, "Failed to acquire %s client handle, dropping response package (%s) with transaction id %d",
                        command ? "command" : "timesync", prp_operation_enum_name(response->operation),
                        int(response->transaction_id));
        }
        batch.gone = handle;
        return answered::yes;
    }
    transport_error_t result = TRANSPORT_ERROR_NO_ERROR;
    if (embedded) {
        device_embedded_record_t record{response, release_embedded_message, device};
        result = send_bytes(device, type, client->client_index, &record, sizeof record);
        batch.handed_over[i] = result == TRANSPORT_ERROR_NO_ERROR;
    } else {
        size_t size = 0;
        answer_bytes_t bytes(device, offset);
        // A bulky answer comes serialized by the bulky thread already.
        const bool framed = command && bytes.take_frame(response, &size);
        if (!framed && !server_serialize_at(device->prp_server, type, response, client->prp_logging, offset, &size)) {
            DEVICE_WARNING(device,
                           "Failed to serialize response to request to client %d with op %s. Dropping request and "
                           "disconnecting client",
                           client->client_index, prp_operation_enum_name(response->operation));
            result = TRANSPORT_ERROR_INTERNAL;
        } else if (between && size > device_send_run_bytes) {
            return answered::too_large;
        } else {
            bool large = false;
            if constexpr (std::is_same_v<Client, command_client_t>) {
                large = serve_from != nullptr && size > device_send_run_bytes;
                if (large) result = write_large_answer(device, client, bytes, size, serve_from, batch, i);
            }
            if (!large) {
                const uint8_t *from = type == CLIENT_TYPE_COMMAND ? bytes.get()
                                                                  : server_outgoing(device->prp_server, type) + offset;
                result = send_bytes(device, type, client->client_index, from, size);
            }
            if (offset == 0) server_shrink_outgoing(device->prp_server, type);
            if (!client) {
                // Dropped by another thread while its large answer waited for room.
                batch.done[i] = true;
                return answered::yes;
            }
            if (result != TRANSPORT_ERROR_NO_ERROR) {
                if (command) {
                    DEVICE_INFO(device, "Connection to client %d failed while trying to send response with op %s",
                                client->client_index, prp_operation_enum_name(response->operation));
                } else {
                    DEVICE_INFO(device, "Connection to timesync client %d failed while trying to send timesync response",
                                client->client_index);
                }
            }
        }
    }
    batch.done[i] = true;
    if (result == TRANSPORT_ERROR_NO_ERROR) {
        // Answered: the client may have another request decoded.
        device_request_answered(device, *client.get());
        return answered::yes;
    }
    if constexpr (std::is_same_v<Client, command_client_t>) {
        device_drop_command_client(device, handle, client);
    } else {
        device_drop_timesync_client(device, handle, client);
    }
    return answered::yes;
}

template <typename Client>
void send_responses(device_t *device, client_type_t type, circular_buffer_t *ring) {
    answer_batch_t batch;
    batch.count = circular_buffer_read_multiple(ring, batch.entries, device_send_batch);
    if (batch.count == 0) return;
    const bool command = type == CLIENT_TYPE_COMMAND;
    // Only the threaded command sender answers others while a large answer waits.
    circular_buffer_t *serve_from = command && device->server->threaded ? ring : nullptr;
    for (int i = 0; i < batch.count; ++i) {
        if (batch.done[i]) continue;
        // Declared before the client so that it ends after the client's slot is released.
        answer_writing_t writing(device, command, batch.entries[i].handle);
        scoped_client_t<Client> client(device, type, batch.entries[i].handle);
        answer_client<Client>(device, type, batch, i, client, serve_from, 0);
    }
    give_back(device, batch.entries, batch.handed_over, batch.count);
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

// A subscriber whose write failed goes with its pair; its subscriptions are released by the
// command thread, and the other subscribers are not held up.
void drop_subscriber(device_t *device, handle_t handle, scoped_client_t<subscription_client_t> &client,
                     transport_error_t result) {
    const zozo_peer_log_scope peer(device_peer_limiter(device, client));
    DEVICE_INFO(device, "Connection failed (client %d, reason: %s)", client->client_index, transport_error_name(result));
    const handle_t paired = client->matching_command;
    server_destroy_acquired_subscription_handle(device->prp_server, handle, client.get());
    client.destroy();
    device_unsubscribe_all(device, handle);
    server_destroy_handle(device->prp_server, paired, CLIENT_TYPE_COMMAND);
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
        drop_subscriber(device, batch.handle, client, result);
        return;
    }
    for (int k = 0; k < count; ++k) handed_over[batch.indices[k]] = true;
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

// Packages serialized back to back into the subscription channel's outgoing bytes, each with its
// subscription key and its place there.
struct package_run_t {
    const uint8_t *bytes = nullptr;
    package_key_t keys[device_send_batch];
    size_t offsets[device_send_batch];
    size_t sizes[device_send_batch];
    int count = 0;
};

// Collects a run from entries[first, count): serializes subscription packages until the run
// holds `device_send_run_bytes`. Returns where the next run begins; without subscribers nothing
// is serialized and every entry is passed.
int collect_run(device_t *device, const client_message_t *entries, int first, int count, int32_t subscribers,
                package_run_t &run) {
    run.count = 0;
    size_t used = 0;
    int i = first;
    for (; i < count && used < device_send_run_bytes; ++i) {
        const prp_message_t &message = *entries[i].message;
        if (!is_subscription_package(device, message)) continue;
        if (subscribers == 0) return count;
        size_t size = 0;
        if (!server_serialize_at(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, &message, device->server->prp_logging,
                                 used, &size)) {
            DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, "send_packages_gathered",
                          "Failed to serialize stream package (%s), dropping it", package_name(message));
            continue;
        }
        run.keys[run.count] = package_key(message);
        run.offsets[run.count] = used;
        run.sizes[run.count] = size;
        ++run.count;
        used += size;
    }
    run.bytes = server_outgoing(device->prp_server, CLIENT_TYPE_SUBSCRIPTION);
    return i;
}

// Writes to one client, whose entries are send_order[begin, end), its packages of the run in one
// write: each package one of its entries subscribes to, once, in the run's order.
void write_run_to_client(device_t *device, const package_run_t &run, int32_t begin, int32_t end) {
    const subscription_t *snapshot = device->send_snapshot;
    const int32_t *order = device->send_order;
    transport_piece_t pieces[device_send_batch];
    int wanted = 0;
    for (int r = 0; r < run.count; ++r) {
        for (int32_t q = begin; q < end; ++q) {
            if (!key_matches(run.keys[r], snapshot[order[q]])) continue;
            pieces[wanted++] = {run.bytes + run.offsets[r], unsigned(run.sizes[r])};
            break;
        }
    }
    if (wanted == 0) return;
    const handle_t handle = snapshot[order[begin]].handle;
    scoped_client_t<subscription_client_t> client(device, CLIENT_TYPE_SUBSCRIPTION, handle);
    if (!client) return;
    transport_server_t *transport = channel_transport(device, CLIENT_TYPE_SUBSCRIPTION);
    const transport_error_t result = transport == nullptr
                                         ? TRANSPORT_ERROR_CONNECTION_FAILED
                                         : transport_server_send_pieces(transport, pieces, wanted, client->client_index);
    if (result != TRANSPORT_ERROR_NO_ERROR) drop_subscriber(device, handle, client, result);
}

// Writes the run to each client of the grouped snapshot, client after client in slot order.
void write_run_to_each_client(device_t *device, const package_run_t &run) {
    const subscription_t *snapshot = device->send_snapshot;
    const int32_t *order = device->send_order;
    const int32_t grouped = device->send_slot_start[server_max_clients];
    for (int32_t begin = 0, end = 0; begin < grouped; begin = end) {
        const handle_t handle = snapshot[order[begin]].handle;
        for (end = begin + 1; end < grouped && handle_equal(snapshot[order[end]].handle, handle); ++end) {
        }
        write_run_to_client(device, run, begin, end);
    }
}

// Threaded server: the packages of a run are serialized once, back to back, and each subscriber
// gets its own packages of the run in one write: the same bytes, in the same order, as one write
// per package, with far fewer system calls and wake-ups of the client when many are queued.
void send_packages_gathered(device_t *device, const client_message_t *entries, bool *given_back, int count,
                            int32_t subscribers) {
    bool grouped = false;
    package_run_t run;
    for (int first = 0; first < count;) {
        const int next = collect_run(device, entries, first, count, subscribers, run);
        // The run's bytes are all there: its messages go back to the pool now rather than after
        // the writes, so a sender held up by the machine leaves the pool to the packages that
        // keep coming instead of holding a batch's worth of it.
        give_back(device, entries + first, nullptr, next - first);
        std::fill(given_back + first, given_back + next, true);
        first = next;
        if (run.count == 0) continue;
        if (!grouped) {
            group_snapshot_by_client(device, subscribers);
            grouped = true;
        }
        write_run_to_each_client(device, run);
    }
    server_shrink_outgoing(device->prp_server, CLIENT_TYPE_SUBSCRIPTION);
}

} // namespace

void device_serialize_and_send_command_responses(device_t *device) {
    if (device == nullptr || device->prp_server == nullptr) return;
    send_responses<command_client_t>(device, CLIENT_TYPE_COMMAND, &device->command_responses);
}

void device_serialize_and_send_timesync_responses(device_t *device) {
    if (device == nullptr || device->prp_server == nullptr) return;
    send_responses<timesync_client_t>(device, CLIENT_TYPE_TIMESYNC, &device->timesync_responses);
}

void device_serialize_and_send_subscriptions(device_t *device) {
    if (device == nullptr || device->prp_server == nullptr) return;
    int32_t subscribers = 0;
    {
        sif_mutex_guard lock(device->subscription_mutex);
        subscribers = device->subscription_count;
        std::memcpy(device->send_snapshot, device->subscriptions, sizeof(subscription_t) * size_t(subscribers));
    }
    client_message_t entries[device_send_batch];
    // Messages that left the sender's hands already: handed over as records (embedded) or given
    // back once serialized (threaded).
    bool handed_over[device_send_batch] = {};
    const int count = circular_buffer_read_multiple(&device->subscription_ring, entries, device_send_batch);
    if (count == 0) return;
    if (device->server->threaded) {
        send_packages_gathered(device, entries, handed_over, count, subscribers);
    } else {
        hand_over_packages(device, entries, handed_over, count, subscribers);
    }
    give_back(device, entries, handed_over, count);
    // The wake-ups of packages queued while this pass went on are one: packages beyond its batch
    // would wait for the next record, which may never come (their subscriber gone, the stream
    // stopped), holding pool messages and their bytes meanwhile. The next pass takes them.
    if (circular_buffer_count(&device->subscription_ring) > 0) zozo_signal_subscription_work(device->server);
}

extern "C" void release_embedded_message(prp_message_t *message, void *user) {
    auto *device = static_cast<device_t *>(user);
    if (device == nullptr || message == nullptr) return;
    device_return_message(device, message);
    if (device->awaiting_response_message.exchange(false))
        sif_simp_event_signal_after_unlock(device->work_event); // the device outlives its waiter
}
