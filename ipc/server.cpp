// The per-device connection server.
#include "foundation/qivra_build.h"
#include "ipc/server.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>

#include "foundation/sif/sif.h"
#include "foundation/transport/transport_trusted.h"
#include "ipc/device_share.h"
#include "ipc/statistics.h"
#include "ipc/zozo_log.h"

namespace {

// Starting sizes, in bytes, of each channel's outgoing buffer, indexed by client_type_t;
// server_shrink_outgoing also returns a buffer to this size.
constexpr size_t initial_outgoing_size[client_type_count] = {4096, 4096, 128};
// An outgoing buffer larger than 1 MiB is swapped for a fresh buffer of the starting size by
// server_shrink_outgoing.
constexpr size_t outgoing_shrink_threshold = 1024u * 1024u;
// 60 seconds in microseconds: the shortest gap between two listen-failure lines.
constexpr uint64_t listen_failure_log_interval_us = 60ull * 1000000ull;

// SERVER_LOG takes its tag and uses the enclosing function's name. SERVER_LOGF always tags with
// the command URL and takes the function name as an argument, so a helper can log under the public
// function it serves.
#define SERVER_LOG(server, level, tag, ...) \
    zozo_logf(&(server)->log, level, tag, "server", __func__, __LINE__, __VA_ARGS__)
#define SERVER_LOGF(server, level, function, ...) \
    zozo_logf(&(server)->log, level, (server)->urls[CLIENT_TYPE_COMMAND], "server", function, __LINE__, __VA_ARGS__)

// The unsigned cast makes a negative value fail as well as one past the last type.
bool valid_type(client_type_t type) { return uint32_t(type) < client_type_count; }

// The PRP codec's lines of a client go to the device's log hooks with the tag "PRP".
void prp_log_to_device(logging_level level, void *user, const char *, const char *text, logging_tag_list,
                       const logging_metadata *) {
    // `user` is the server's zozo_log_t, placed in the logging_setup that create_context builds
    // for each command and timesync client.
    const auto *log = static_cast<const zozo_log_t *>(user);
    if (log == nullptr || log->log == nullptr) return;
    // Any level not listed below, including errors, is logged as an error.
    zozo_log_level_t mapped = ZOZO_LOG_LEVEL_ERROR;
    switch (level) {
    case LOGGING_LEVEL_WARNING: mapped = ZOZO_LOG_LEVEL_WARNING; break;
    case LOGGING_LEVEL_INFO: mapped = ZOZO_LOG_LEVEL_INFO; break;
    case LOGGING_LEVEL_DEBUG:
    case LOGGING_LEVEL_TRACE: mapped = ZOZO_LOG_LEVEL_DEBUG; break;
    default: break;
    }
    zozo_log_line(log, mapped, "PRP", text);
}

// Neither helper checks the allocator's functions; server_create refuses a null alloc or free
// before any server exists.
void *server_alloc(server_t *server, size_t size) { return server->allocator.alloc(server->allocator.user, size); }
void server_free(server_t *server, void *block) {
    if (block != nullptr) server->allocator.free(server->allocator.user, block);
}

// PRP accumulators take their buffers from the same allocator and user data as the rest of the
// server.
prp_accumulator_alloc_t accumulator_alloc(server_t *server) {
    return {server->allocator.user, server->allocator.alloc, server->allocator.free};
}

// ---- handles by ids ----

bool add_id(server_t *server, client_type_t type, int client_index, handle_t handle) {
    // Each type's table is an unordered array of (transport index, handle) pairs. When it is full
    // the caller gets false and must undo the handle itself.
    sif_mutex_guard lock(server->handles_by_ids_mutex);
    int32_t &count = server->handles_by_ids_count[type];
    if (count >= server_max_clients) return false;
    server->handles_by_ids[type][count++] = {client_index, handle};
    return true;
}

// Removes the entry at `at` by moving the last entry into its place.
void remove_id_at(server_t *server, client_type_t type, int32_t at) {
    // Removing swaps in the last entry, so order is not kept. For example, removing A from A B C
    // leaves C B. The caller must hold handles_by_ids_mutex.
    int32_t &count = server->handles_by_ids_count[type];
    server->handles_by_ids[type][at] = server->handles_by_ids[type][count - 1];
    --count;
}

void remove_id_by_handle(server_t *server, client_type_t type, handle_t handle) {
    // A none handle is never in the table, so no lock is taken for it.
    if (handle_is_none(handle)) return;
    sif_mutex_guard lock(server->handles_by_ids_mutex);
    for (int32_t i = 0; i < server->handles_by_ids_count[type]; ++i) {
        if (handle_equal(server->handles_by_ids[type][i].handle, handle)) {
            remove_id_at(server, type, i);
            return;
        }
    }
}

// ---- deferred cleanup ----

void queue_cleanup(server_t *server, client_type_t type, void *context) {
    // Null is ignored, so a destroy that found no context queues nothing.
    if (context == nullptr) return;
    sif_mutex_guard lock(server->pending_cleanups_mutex);
    int32_t &count = server->pending_cleanup_count[type];
    // Each transport slot yields at most one context between cleanups, so the list cannot fill;
    // should it ever, the context is kept alive (leaked) rather than freed under a user.
    if (count >= server_max_clients) return;
    server->pending_cleanups[type][count++] = context;
}

void free_context(server_t *server, client_type_t type, void *context) {
    // Subscription contexts have no accumulator and no request count; for them only the memory is
    // freed.
    prp_accumulator_t *accumulator = type == CLIENT_TYPE_COMMAND    ? &static_cast<command_client_t *>(context)->accumulator
                                     : type == CLIENT_TYPE_TIMESYNC ? &static_cast<timesync_client_t *>(context)->accumulator
                                                                    : nullptr;
    // Requests of a client that went before they were answered no longer count against its user.
    if (type == CLIENT_TYPE_COMMAND) {
        const auto *command = static_cast<const command_client_t *>(context);
        // The client's unanswered requests are subtracted from its uid's count;
        // server_count_requests ignores a zero delta.
        server_count_requests(server, command->uid, -int(command->in_flight));
    } else if (type == CLIENT_TYPE_TIMESYNC) {
        const auto *timesync = static_cast<const timesync_client_t *>(context);
        server_count_requests(server, timesync->uid, -int(timesync->in_flight));
    }
    if (accumulator != nullptr) {
        // Both views are of the same pointer; only the one matching `type` is read, for the uid
        // and the index.
        const auto *owner = static_cast<const command_client_t *>(context);
        const auto *timesync = static_cast<const timesync_client_t *>(context);
        const uint32_t uid = type == CLIENT_TYPE_COMMAND ? owner->uid : timesync->uid;
        const int index = type == CLIENT_TYPE_COMMAND ? owner->client_index : timesync->client_index;
        // The accumulator's size is read and taken off the uid's held total before
        // prp_accumulator_term runs on it.
        server_held_remove(server, uid, accumulator->size);
        server_held_forget(server, type, index);
        prp_accumulator_term(accumulator);
    }
    server_free(server, context);
}

// ---- destroying a pair ----

handle_t destroy_command_handle(server_t *server, handle_t handle) {
    // The manager destroy bumps the slot's generation, so every copy of `handle` stops acquiring.
    // Null means the handle was already stale and nothing is done. The return value is the
    // destroyed partner's handle when a subscription went with the command, else invalid_handle.
    auto *command = static_cast<command_client_t *>(
        handle_manager_destroy_handle(&server->handle_managers[CLIENT_TYPE_COMMAND], handle));
    if (command == nullptr) return invalid_handle;
    statistics_client_disconnected(server->statistics, handle);
    // Each client's disconnect is queued before its table entry goes, so a lookup by index in
    // between never misses a client that is still open.
    server_queue_disconnect_transport_client(server, CLIENT_TYPE_COMMAND, command->client_index);
    remove_id_by_handle(server, CLIENT_TYPE_COMMAND, handle);
    handle_t partner = command->matching_subscription;
    // The partner is destroyed through its own manager; if it is already gone, only the command is
    // queued.
    auto *subscription = handle_is_none(partner)
                             ? nullptr
                             : static_cast<subscription_client_t *>(handle_manager_destroy_handle(
                                   &server->handle_managers[CLIENT_TYPE_SUBSCRIPTION], partner));
    if (subscription != nullptr) {
        server_queue_disconnect_transport_client(server, CLIENT_TYPE_SUBSCRIPTION, subscription->client_index);
        remove_id_by_handle(server, CLIENT_TYPE_SUBSCRIPTION, partner);
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_INFO, "destroy_command_handle",
                    "Command client %d with matching subscription client %d both now queued for destruction (uid %u, "
                    "pid %d)",
                    command->client_index, subscription->client_index, unsigned(command->uid), int(command->process_id));
        // The contexts are only queued here; they are freed later by
        // server_cleanup_pending_clients, after their transport clients are disconnected.
        queue_cleanup(server, CLIENT_TYPE_COMMAND, command);
        queue_cleanup(server, CLIENT_TYPE_SUBSCRIPTION, subscription);
        return partner;
    }
    SERVER_LOGF(server, ZOZO_LOG_LEVEL_INFO, "destroy_command_handle",
                "Command client %d without matching subscription client now queued for destruction (uid %u, pid %d)",
                command->client_index, unsigned(command->uid), int(command->process_id));
    queue_cleanup(server, CLIENT_TYPE_COMMAND, command);
    return invalid_handle;
}

// Ending a subscription ends its paired command too. Unlike the command path, this always returns
// the handle it was given, whether or not anything was destroyed.
handle_t destroy_subscription_handle(server_t *server, handle_t handle) {
    auto *subscription = static_cast<subscription_client_t *>(
        handle_manager_destroy_handle(&server->handle_managers[CLIENT_TYPE_SUBSCRIPTION], handle));
    if (subscription == nullptr) return handle;
    statistics_client_disconnected(server->statistics, handle);
    server_queue_disconnect_transport_client(server, CLIENT_TYPE_SUBSCRIPTION, subscription->client_index);
    remove_id_by_handle(server, CLIENT_TYPE_SUBSCRIPTION, handle);
    handle_t partner = subscription->matching_command;
    auto *command = handle_is_none(partner)
                        ? nullptr
                        : static_cast<command_client_t *>(handle_manager_destroy_handle(
                              &server->handle_managers[CLIENT_TYPE_COMMAND], partner));
    if (command != nullptr) {
        server_queue_disconnect_transport_client(server, CLIENT_TYPE_COMMAND, command->client_index);
        remove_id_by_handle(server, CLIENT_TYPE_COMMAND, partner);
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_INFO, "destroy_subscription_handle",
                    "Subscription client %d with matching command client %d both now queued for destruction (uid %u, "
                    "pid %d)",
                    subscription->client_index, command->client_index, unsigned(subscription->uid),
                    int(subscription->process_id));
        queue_cleanup(server, CLIENT_TYPE_COMMAND, command);
    } else {
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_INFO, "destroy_subscription_handle",
                    "Subscription client %d without matching command client now queued for destruction (uid %u, "
                    "pid %d)",
                    subscription->client_index, unsigned(subscription->uid), int(subscription->process_id));
    }
    // The subscription context is queued whether or not a command went with it.
    queue_cleanup(server, CLIENT_TYPE_SUBSCRIPTION, subscription);
    return handle;
}

// Timesync clients have no partner and make no statistics call; the result is always
// invalid_handle.
handle_t destroy_timesync_handle(server_t *server, handle_t handle) {
    auto *timesync = static_cast<timesync_client_t *>(
        handle_manager_destroy_handle(&server->handle_managers[CLIENT_TYPE_TIMESYNC], handle));
    if (timesync == nullptr) return invalid_handle;
    server_queue_disconnect_transport_client(server, CLIENT_TYPE_TIMESYNC, timesync->client_index);
    remove_id_by_handle(server, CLIENT_TYPE_TIMESYNC, handle);
    SERVER_LOGF(server, ZOZO_LOG_LEVEL_DEBUG, "destroy_timesync_handle", "Timesync client %d now queued for destruction (uid %u, pid %d)",
                timesync->client_index, unsigned(timesync->uid), int(timesync->process_id));
    queue_cleanup(server, CLIENT_TYPE_TIMESYNC, timesync);
    return invalid_handle;
}

// ---- connecting ----

struct channel_texts {
    // Function names and the channel name used in log lines. Entries are indexed by client_type_t,
    // so their order must follow that type's order: command, subscription, timesync.
    const char *connect_function;
    const char *create_function;
    const char *name;
};
constexpr channel_texts texts[client_type_count] = {
    {"on_command_connect", "command_client_create", "command"},
    {"on_subscription_connect", "subscription_client_create", "subscription"},
    {"on_timesync_connect", "timesync_client_create", "timesync"},
};

void *create_context(server_t *server, client_type_t type, int index, int process_id, uint32_t uid) {
    const channel_texts &t = texts[type];
    // Any type that is neither command nor subscription gets a timesync_client_t, matching
    // server_channel_mode's default.
    size_t size = type == CLIENT_TYPE_COMMAND        ? sizeof(command_client_t)
                  : type == CLIENT_TYPE_SUBSCRIPTION ? sizeof(subscription_client_t)
                                                     : sizeof(timesync_client_t);
    void *context = server_alloc(server, size);
    if (context == nullptr) {
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, t.create_function, "Failed to allocate %s client ( size : %d ) for client %d",
                    t.name, int(size), index);
        if (type == CLIENT_TYPE_SUBSCRIPTION) {
            SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, t.connect_function, "Error trying to create subscription client ( %s )",
                        "ZOZO_ERROR_ALLOCATION_FAILED");
        } else {
            SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, t.connect_function, "Error trying to create %s client with id %d ( %s )",
                        t.name, index, "ZOZO_ERROR_ALLOCATION_FAILED");
        }
        return nullptr;
    }
    // Zeroing sets counters such as in_flight to zero; the matching handles are still set to
    // invalid_handle explicitly below.
    std::memset(context, 0, size);
    // Level 0, the name "prp", and the server's log as user data for prp_log_to_device.
    logging_setup prp_logging{prp_log_to_device, 0, "prp", &server->log};
    prp_accumulator_t *accumulator = nullptr;
    if (type == CLIENT_TYPE_COMMAND) {
        auto *command = static_cast<command_client_t *>(context);
        command->client_index = index;
        command->process_id = process_id;
        command->uid = uid;
        command->matching_subscription = invalid_handle;
        command->prp_logging = prp_logging;
        // Connection time comes from server_pairing_now_us, which uses the server's pairing clock
        // when one is set.
        command->connected_us = server_pairing_now_us(server);
        accumulator = &command->accumulator;
    } else if (type == CLIENT_TYPE_SUBSCRIPTION) {
        auto *subscription = static_cast<subscription_client_t *>(context);
        subscription->client_index = index;
        subscription->process_id = process_id;
        subscription->uid = uid;
        subscription->matching_command = invalid_handle;
        subscription->connected_us = server_pairing_now_us(server);
    } else {
        auto *timesync = static_cast<timesync_client_t *>(context);
        timesync->client_index = index;
        timesync->process_id = process_id;
        timesync->uid = uid;
        timesync->prp_logging = prp_logging;
        accumulator = &timesync->accumulator;
    }
    // Only command and timesync clients set `accumulator`; subscription clients skip this step.
    if (accumulator != nullptr) {
        prp_error_t result = prp_accumulator_init(accumulator, accumulator_alloc(server));
        if (result != PRP_ERROR_NO_ERROR) {
            SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, t.create_function,
                        "Failed to create PRP accumulator for %s client %d (reason : %s)", t.name, index,
                        prp_error_name(result));
            // server_free rather than free_context: the accumulator never came up, so it must not
            // be terminated, and nothing has been counted against the uid yet.
            server_free(server, context);
            SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, t.connect_function, "Error trying to create %s client with id %d ( %s )",
                        t.name, index, "ZOZO_ERROR_INTERNAL");
            return nullptr;
        }
    }
    return context;
}

// Steps run in order: context, then a handle that comes back with its slot locked, then the id
// table entry, then the slot's names, then release. Until the release, no other thread can acquire
// the new client half set up.
bool register_client(server_t *server, client_type_t type, int index, int process_id, uint32_t uid) {
    const channel_texts &t = texts[type];
    if (index < 0) {
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, t.connect_function, "Invalid client_id parameter ( %d )", index);
        return false;
    }
    void *context = create_context(server, type, index, process_id, uid);
    if (context == nullptr) return false;
    handle_manager_t *manager = &server->handle_managers[type];
    handle_t handle{};
    if (!handle_manager_create_handle(manager, context, &handle)) {
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, t.connect_function, "Failed to create handle to %s client with id %d",
                    t.name, index);
        // free_context rather than server_free, so the accumulator that did come up is terminated.
        free_context(server, type, context);
        return false;
    }
    if (!add_id(server, type, index, handle)) {
        SERVER_LOG(server, ZOZO_LOG_LEVEL_WARNING, zozo_general_tag,
                   "Failed to map client handle to its client id ( %d ) due to full capacity", index);
        // The handle is still locked from create_handle, so it is destroyed with the acquired
        // variant. That variant moves the generation, returns the slot to the free list and
        // unlocks it.
        handle_manager_destroy_acquired(manager, handle);
        free_context(server, type, context);
        return false;
    }
    // These names are written under the slot mutex and are not cleared on destroy, which lets
    // server_client_names still answer for a client that has just gone.
    manager->slots[handle.index].uid = uid;
    manager->slots[handle.index].client_index = index;
    manager->slots[handle.index].process_id = process_id;
    handle_manager_release(manager, handle);
    // The kernel's ids of the peer, read at accept, so an operator can tell whose clients these are.
    if (type == CLIENT_TYPE_TIMESYNC) {
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_DEBUG, "server_on_client_connected",
                    "Timesync client %d context successfully created (uid %u, pid %d)", index, unsigned(uid), process_id);
    } else {
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_INFO, "server_on_client_connected",
                    "%s client %d context successfully created (uid %u, pid %d)",
                    type == CLIENT_TYPE_COMMAND ? "Command" : "Subscription", index, unsigned(uid), process_id);
    }
    return true;
}

// Grows the buffer until `needed` bytes fit, keeping its first `keep` bytes.
bool grow_outgoing(server_t *server, server_channel_t &channel, uint64_t needed, size_t keep) {
    // 64-bit arithmetic: doubling a large buffer never wraps.
    uint64_t size = uint64_t(channel.outgoing_size) * 2u;
    while (size < needed + 4u) size *= 2u;
    // The codec's room is 32-bit, so a buffer above UINT32_MAX (or above SIZE_MAX) is refused.
    // Sizes double from twice the current size until `needed + 4` fits: a 4096-byte buffer needing
    // 5000 becomes 8192, and one needing 9000 becomes 16384.
    if (size > uint64_t(UINT32_MAX) || size > SIZE_MAX) {
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, "server_serialize", "Failed to resize outgoing_buffer ( New size : %d )",
                    int(needed));
        return false;
    }
    auto *bigger = static_cast<uint8_t *>(server_alloc(server, size_t(size)));
    if (bigger == nullptr) {
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, "server_serialize", "Failed to resize outgoing_buffer ( New size : %d )",
                    int(needed));
        return false;
    }
    // The first `keep` bytes are what earlier server_serialize_at calls wrote before the offset
    // now being written.
    if (keep > 0) std::memcpy(bigger, channel.outgoing, keep);
    server_free(server, channel.outgoing);
    channel.outgoing = bigger;
    channel.outgoing_size = size_t(size);
    return true;
}

} // namespace

// ==== handle manager ====

bool handle_manager_create(handle_manager_t *manager, const zozo_custom_alloc_t &allocator) {
    if (manager == nullptr) return false;
    // The whole manager is zeroed, including each slot's uid, client_index and process_id.
    std::memset(static_cast<void *>(manager), 0, sizeof *manager);
    // One mutex per slot plus one for the free list.
    manager->context =
        sif_context_create_allocated(server_max_clients + 1, 0, 0, allocator.alloc, allocator.free, allocator.user);
    if (manager->context == nullptr) return false;
    manager->free_mutex = sif_mutex_create(manager->context);
    bool ok = manager->free_mutex != nullptr;
    for (int32_t i = 0; ok && i < server_max_clients; ++i) {
        handle_slot_t &slot = manager->slots[i];
        slot.mutex = sif_mutex_create(manager->context);
        slot.generation = 0;
        // The free list is threaded through `next`: 0 → 1 → … → last → -1, with the head at 0, so
        // slots are first handed out in index order.
        slot.next = i + 1 < server_max_clients ? i + 1 : -1;
        slot.context = nullptr;
        ok = slot.mutex != nullptr;
    }
    // Destroying the context also destroys the mutexes already made, as noted in
    // handle_manager_destroy.
    if (!ok) {
        sif_context_destroy(manager->context);
        manager->context = nullptr;
        return false;
    }
    manager->head = 0;
    return true;
}

void handle_manager_destroy(handle_manager_t *manager) {
    if (manager == nullptr || manager->context == nullptr) return;
    sif_context_destroy(manager->context); // destroys every slot mutex and the free-list mutex
    manager->context = nullptr;
}

// On success the slot comes back locked; the caller must release it or destroy it with
// handle_manager_destroy_acquired. It fails when the free list is empty, with head -1.
bool handle_manager_create_handle(handle_manager_t *manager, void *context, handle_t *out) {
    if (manager == nullptr || manager->context == nullptr || out == nullptr) return false;
    sif_mutex_lock(manager->free_mutex);
    int32_t index = manager->head;
    if (index < 0) {
        sif_mutex_unlock(manager->free_mutex);
        return false;
    }
    handle_slot_t &slot = manager->slots[index];
    manager->head = slot.next;
    slot.next = -1;
    sif_mutex_unlock(manager->free_mutex);
    // The slot is off the free list, so nobody else can take it; its mutex is taken after the
    // free-list mutex is let go, keeping one lock order (slot, then free list) everywhere. A
    // stale acquire that slips in between finds no context and lets go.
    sif_mutex_lock(slot.mutex);
    slot.context = context;
    *out = {slot.generation, uint32_t(index)};
    return true;
}

// Blocks on the slot mutex. On success it returns still holding it, and the caller must call
// handle_manager_release. A stale generation or an empty slot unlocks and returns null. The
// unsigned compare rejects any index past the slots.
void *handle_manager_acquire(handle_manager_t *manager, handle_t handle) {
    if (manager == nullptr || manager->context == nullptr || handle.index >= uint32_t(server_max_clients)) {
        return nullptr;
    }
    handle_slot_t &slot = manager->slots[handle.index];
    sif_mutex_lock(slot.mutex);
    if (slot.generation == handle.generation && slot.context != nullptr) return slot.context;
    sif_mutex_unlock(slot.mutex);
    return nullptr;
}

// Like acquire, but never blocks. `*busy` is true only when another holder has the slot; null with
// busy false means stale or empty.
void *handle_manager_try_acquire(handle_manager_t *manager, handle_t handle, bool *busy) {
    *busy = false;
    if (manager == nullptr || manager->context == nullptr || handle.index >= uint32_t(server_max_clients)) {
        return nullptr;
    }
    handle_slot_t &slot = manager->slots[handle.index];
    // A result of 1 from sif_mutex_try_lock means the lock was taken.
    if (sif_mutex_try_lock(slot.mutex) != 1) {
        *busy = true;
        return nullptr;
    }
    if (slot.generation == handle.generation && slot.context != nullptr) return slot.context;
    sif_mutex_unlock(slot.mutex);
    return nullptr;
}

// Unlocks without checking the handle's generation; it must pair with a successful acquire or
// create of the same index.
void handle_manager_release(handle_manager_t *manager, handle_t handle) {
    if (manager == nullptr || manager->context == nullptr || handle.index >= uint32_t(server_max_clients)) return;
    sif_mutex_unlock(manager->slots[handle.index].mutex);
}

// The caller must hold the slot mutex. The free-list mutex is taken while it is held, the same
// slot-then-free-list order that create_handle keeps.
void handle_manager_destroy_acquired(handle_manager_t *manager, handle_t handle) {
    if (manager == nullptr || manager->context == nullptr || handle.index >= uint32_t(server_max_clients)) return;
    handle_slot_t &slot = manager->slots[handle.index];
    // Moving the generation makes every outstanding handle to this slot fail acquire, even after
    // the slot is reused.
    ++slot.generation;
    slot.context = nullptr;
    sif_mutex_lock(manager->free_mutex);
    // The freed slot goes to the head, so it is the next one handed out.
    slot.next = manager->head;
    manager->head = int32_t(handle.index);
    sif_mutex_unlock(manager->free_mutex);
    sif_mutex_unlock(slot.mutex);
}

// The returned context now belongs to the caller; null means the handle was stale or empty, and
// nothing changed.
void *handle_manager_destroy_handle(handle_manager_t *manager, handle_t handle) {
    void *context = handle_manager_acquire(manager, handle);
    if (context != nullptr) handle_manager_destroy_acquired(manager, handle);
    return context;
}

// ==== server ====

bool server_create(server_t **out, const char *command_url, const char *subscription_url, const char *timesync_url,
                   const zozo_log_t *log, logging_setup transport_logging, zozo_custom_alloc_t allocator,
                   zozo_statistics_logger_t *statistics) {
    // A log is required because every later failure is reported through it.
    if (log == nullptr) return false;
    // `fail` logs the text and yields false, so checks can `return fail(...)`.
    auto fail = [log](const char *text) {
        zozo_logf(log, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "server", "server_create", __LINE__, "%s", text);
        return false;
    };
    if (allocator.alloc == nullptr) return fail("Invalid paramter (custom_alloc.malloc_func)");
    if (allocator.free == nullptr) return fail("Invalid paramter (custom_alloc.free_func)");
    if (out == nullptr) return fail("Invalid parameter (server)");
    *out = nullptr;
    auto *server = static_cast<server_t *>(allocator.alloc(allocator.user, sizeof(server_t)));
    if (server == nullptr) {
        zozo_logf(log, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "server", "server_create", __LINE__,
                  "Failed to allocate server_t (size : %d)", int(sizeof(server_t)));
        return false;
    }
    // The transports' client memory (most of the record) is theirs to set up when they listen;
    // zeroing it here would only touch megabytes per device for nothing.
    for (server_channel_t &channel : server->channels) {
        channel.transport = nullptr;
        channel.outgoing = nullptr;
        channel.outgoing_size = 0;
    }
    // Zeroes everything from `listening` to the end of server_t. This relies on the channels'
    // transport memory lying before `listening`, and on every counter, flag and table lying after
    // it.
    auto *rest = reinterpret_cast<uint8_t *>(&server->listening);
    std::memset(rest, 0, size_t(reinterpret_cast<uint8_t *>(server + 1) - rest));
    server->allocator = allocator;
    server->log = *log;
    server->transport_logging = transport_logging;

    // Same order as client_type_t, so urls[type] and texts[type] describe one channel.
    const char *urls[client_type_count] = {command_url, subscription_url, timesync_url};
    for (int type = 0; type < client_type_count; ++type) {
        // Null or too long is refused; a length below server_url_size leaves room for strcpy's
        // terminator.
        if (urls[type] == nullptr || std::strlen(urls[type]) >= server_url_size) {
            zozo_logf(log, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "server", "server_create", __LINE__,
                      "Failed to create server, too long %s URL (%s)", texts[type].name,
                      urls[type] != nullptr ? urls[type] : "(null)");
            allocator.free(allocator.user, server);
            return false;
        }
        std::strcpy(server->urls[type], urls[type]);
    }
    for (int type = 0; type < client_type_count; ++type) {
        if (!handle_manager_create(&server->handle_managers[type], allocator)) {
            zozo_logf(log, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "server", "server_create", __LINE__,
                      "Failed to create %s handle manager", texts[type].name);
            // Only the managers built so far exist, so they are torn down and the raw memory freed
            // without going through server_destroy.
            for (int built = 0; built < type; ++built) handle_manager_destroy(&server->handle_managers[built]);
            allocator.free(allocator.user, server);
            return false;
        }
    }
    bool ok = true;
    // Room for the server's own mutexes, created just below.
    server->context = sif_context_create_allocated(5, 0, 0, allocator.alloc, allocator.free, allocator.user);
    if (server->context == nullptr) {
        zozo_logf(log, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "server", "server_create", __LINE__,
                  "Failed to allocate sif_context (mutexes : %d, events : %d, threads : %d)", 5, 0, 0);
        ok = false;
    }
    if (ok && (server->pending_disconnects_mutex = sif_mutex_create(server->context)) == nullptr) {
        fail("Failed to create mutex (pending_client_disconnecs.mutex)");
        ok = false;
    }
    if (ok && (server->pending_cleanups_mutex = sif_mutex_create(server->context)) == nullptr) {
        fail("Failed to create mutex (pending_client_cleanups.mutex");
        ok = false;
    }
    if (ok && (server->handles_by_ids_mutex = sif_mutex_create(server->context)) == nullptr) {
        fail("Failed to create mutex (handles_by_ids.mutex");
        ok = false;
    }
    if (ok && (server->held.mutex = sif_mutex_create(server->context)) == nullptr) {
        fail("Failed to create mutex (held.mutex");
        ok = false;
    }
    // Each channel's outgoing buffer starts at its type's initial size; a failed one is left null
    // with size 0.
    for (int type = 0; ok && type < client_type_count; ++type) {
        server_channel_t &channel = server->channels[type];
        channel.outgoing = static_cast<uint8_t *>(server_alloc(server, initial_outgoing_size[type]));
        channel.outgoing_size = initial_outgoing_size[type];
        if (channel.outgoing == nullptr) {
            zozo_logf(log, ZOZO_LOG_LEVEL_ERROR, zozo_general_tag, "server", "server_create", __LINE__,
                      "Failed to allocate outgoing_buffer (size : %d)", int(initial_outgoing_size[type]));
            channel.outgoing_size = 0;
            ok = false;
        }
    }
    if (!ok) {
        // server_destroy copes with a partly built server: shutdown returns at once because
        // `listening` is false, server_free skips null buffers, and the context is destroyed only
        // if it exists.
        server_destroy(server);
        return false;
    }
    server->statistics = statistics;
    *out = server;
    return true;
}

// Shutdown runs first so clients are disconnected and their contexts freed while the managers and
// mutexes they use still exist. The allocator is copied out because the server that holds it is
// freed by it.
void server_destroy(server_t *server) {
    if (server == nullptr) return;
    server_shutdown(server);
    for (handle_manager_t &manager : server->handle_managers) handle_manager_destroy(&manager);
    for (server_channel_t &channel : server->channels) server_free(server, channel.outgoing);
    if (server->context != nullptr) sif_context_destroy(server->context);
    zozo_custom_alloc_t allocator = server->allocator;
    allocator.free(allocator.user, server);
}

// Every type other than command and subscription maps to the timesync mode.
transport_mode_t server_channel_mode(client_type_t type) {
    switch (type) {
    case CLIENT_TYPE_COMMAND: return TRANSPORT_MODE_PRP_COMMAND;
    case CLIENT_TYPE_SUBSCRIPTION: return TRANSPORT_MODE_PRP_SUBSCRIPTION;
    default: return TRANSPORT_MODE_PRP_TIMESYNC;
    }
}

// Does nothing once listening. A pass either brings up all three channels or tears down the ones
// it made and returns false, so the next call starts clean. The timesync channel comes up first
// and the command channel last.
bool server_listen(server_t *server) {
    if (server == nullptr) return false;
    if (server->listening) return true;
    constexpr client_type_t order[] = {CLIENT_TYPE_TIMESYNC, CLIENT_TYPE_SUBSCRIPTION, CLIENT_TYPE_COMMAND};
    for (size_t i = 0; i < std::size(order); ++i) {
        client_type_t type = order[i];
        server_channel_t &channel = server->channels[type];
        if (channel.transport != nullptr) continue;
        transport_error_t result =
            transport_server_create(&channel.transport, server->urls[type], server_channel_mode(type), server_max_clients,
                                    channel.memory, sizeof channel.memory, server->transport_logging);
        if (result == TRANSPORT_ERROR_NO_ERROR) {
            // A new transport shares its slots by uid, and the channel's reported refusal counts
            // restart from zero to match its fresh counters.
            transport_server_share_by_uid(channel.transport, server_slots_per_user, server->trusted_uid,
                                          server->uid_budget);
            server->refusals_said[type] = {};
            continue;
        }
        channel.transport = nullptr;
        // A channel that cannot listen is retried every pass; its line is written once, then at
        // most once a minute.
        uint64_t now = server_monotonic_us();
        if (server->listen_failure_logged_us == 0 || now - server->listen_failure_logged_us >= listen_failure_log_interval_us) {
            // Zero means never logged, so a clock reading of 0 is stored as 1.
            server->listen_failure_logged_us = now == 0 ? 1 : now;
            // The command name is fixed by the serial, so any local process may bind it first; the
            // line names that process's user, and the channel is tried again until it is free.
            const transport_trusted::name_holder holder = transport_trusted::server_name_holder(server->urls[type]);
            if (holder.listening) {
                SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, "server_listen",
                            "Failed to accept incoming %s connections (reason: %s): %s is held by a process of uid %u "
                            "(pid %d)",
                            texts[type].name, transport_error_name(result), server->urls[type], unsigned(holder.uid),
                            int(holder.pid));
            } else {
                SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, "server_listen",
                            "Failed to accept incoming %s connections (reason: %s)", texts[type].name,
                            transport_error_name(result));
            }
        }
        // Channels made earlier in this pass are destroyed; later ones were never made.
        for (size_t j = 0; j < i; ++j) {
            server_channel_t &built = server->channels[order[j]];
            if (built.transport != nullptr) transport_server_destroy(built.transport);
            built.transport = nullptr;
        }
        return false;
    }
    SERVER_LOGF(server, ZOZO_LOG_LEVEL_INFO, "server_listen", "Server listening for incoming connections");
    server->listening = true;
    return true;
}

// Entries are popped from the back under the lock, then destroyed outside it, because destroying
// takes the same mutex in remove_id_by_handle. Destroying a command can also remove its
// subscription's entry, so the loop simply runs until the table is empty.
void server_shutdown(server_t *server) {
    if (server == nullptr || !server->listening) return;
    for (int type = 0; type < client_type_count; ++type) {
        for (;;) {
            handle_t handle{};
            {
                sif_mutex_guard lock(server->handles_by_ids_mutex);
                int32_t &count = server->handles_by_ids_count[type];
                if (count == 0) break;
                handle = server->handles_by_ids[type][--count].handle;
            }
            server_destroy_handle(server, handle, client_type_t(type));
        }
    }
    // Pending disconnects and cleanups run before the transports go, since disconnects are skipped
    // for a null transport.
    server_cleanup_pending_clients(server);
    for (server_channel_t &channel : server->channels) {
        if (channel.transport != nullptr) transport_server_destroy(channel.transport);
        channel.transport = nullptr;
    }
    SERVER_LOGF(server, ZOZO_LOG_LEVEL_INFO, "server_shutdown", "Server shut down");
    server->listening = false;
}

bool server_on_transport_connected(server_t *server, client_type_t type, const transport_server_event_t *event) {
    if (server == nullptr || event == nullptr || !valid_type(type)) return false;
    // The mode the transport reports for this connection must be this channel's own mode.
    if (event->mode != uint32_t(server_channel_mode(type))) {
        // A peer must not reach one channel's handlers through another's socket.
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_WARNING, "server_on_client_connected",
                    "Client %d announced mode %u on the %s channel, closing connection", event->client, event->mode,
                    texts[type].name);
        server_queue_disconnect_transport_client(server, type, event->client);
        return false;
    }
    // The peer's pid and uid come from the transport event.
    return server_on_client_connected(server, type, event->client, event->pid, event->uid);
}

bool server_on_client_connected(server_t *server, client_type_t type, int client_index, int process_id, uint32_t uid) {
    if (server == nullptr) return false;
    if (!valid_type(type)) {
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, "server_on_client_connected",
                    "Client %d connected using an unknown server (0x%x), closing connection", client_index,
                    unsigned(type));
        return false;
    }
    // On failure, register_client has already undone its own steps; only the transport client is
    // still open, and it is queued for closing.
    if (register_client(server, type, client_index, process_id, uid)) return true;
    SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, "server_on_client_connected",
                "Failed to create context for %s client %d, closing connection", texts[type].name, client_index);
    server_queue_disconnect_transport_client(server, type, client_index);
    return false;
}

// The first entry with that transport index is returned, found by a linear search under the table
// mutex.
bool server_find_client_handle_by_id(server_t *server, client_type_t type, int client_index, handle_t *out) {
    if (server == nullptr || out == nullptr || client_index < 0 || !valid_type(type)) return false;
    sif_mutex_guard lock(server->handles_by_ids_mutex);
    for (int32_t i = 0; i < server->handles_by_ids_count[type]; ++i) {
        if (server->handles_by_ids[type][i].client_index == client_index) {
            *out = server->handles_by_ids[type][i].handle;
            return true;
        }
    }
    return false;
}

// The entry is taken out under the lock, and the handle is destroyed after the lock is let go.
handle_t server_on_client_disconnected(server_t *server, client_type_t type, int client_index) {
    if (server == nullptr || client_index < 0 || !valid_type(type)) return invalid_handle;
    handle_t handle = invalid_handle;
    bool found = false;
    {
        sif_mutex_guard lock(server->handles_by_ids_mutex);
        for (int32_t i = 0; i < server->handles_by_ids_count[type]; ++i) {
            if (server->handles_by_ids[type][i].client_index == client_index) {
                handle = server->handles_by_ids[type][i].handle;
                remove_id_at(server, type, i);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_DEBUG, "server_on_client_disconnected", "Unknown client %d disconnected",
                    client_index);
        // The transport slot must still be given back, or the index stays taken.
        server_queue_disconnect_transport_client(server, type, client_index);
        return invalid_handle;
    }
    // For a command, the result is the handle of the subscription that went with it, else
    // invalid_handle.
    return server_destroy_handle(server, handle, type);
}

handle_t server_destroy_handle(server_t *server, handle_t handle, client_type_t type) {
    if (server == nullptr) return invalid_handle;
    if (!valid_type(type)) return invalid_handle;
    switch (type) {
    case CLIENT_TYPE_COMMAND: return destroy_command_handle(server, handle);
    // A none subscription handle comes straight back without touching the manager.
    case CLIENT_TYPE_SUBSCRIPTION: return handle_is_none(handle) ? handle : destroy_subscription_handle(server, handle);
    default: return destroy_timesync_handle(server, handle);
    }
}

// Unlike destroy_command_handle, this neither destroys the handle in the manager nor touches a
// paired subscription. It only records the disconnect, queues the transport disconnect, drops the
// id entry and queues the context.
void server_destroy_acquired_command_handle(server_t *server, handle_t handle, command_client_t *client) {
    if (server == nullptr || client == nullptr) return;
    statistics_client_disconnected(server->statistics, handle);
    server_queue_disconnect_transport_client(server, CLIENT_TYPE_COMMAND, client->client_index);
    remove_id_by_handle(server, CLIENT_TYPE_COMMAND, handle);
    queue_cleanup(server, CLIENT_TYPE_COMMAND, client);
}

// Same as the command variant, minus the statistics call.
void server_destroy_acquired_subscription_handle(server_t *server, handle_t handle, subscription_client_t *client) {
    if (server == nullptr || client == nullptr) return;
    server_queue_disconnect_transport_client(server, CLIENT_TYPE_SUBSCRIPTION, client->client_index);
    remove_id_by_handle(server, CLIENT_TYPE_SUBSCRIPTION, handle);
    queue_cleanup(server, CLIENT_TYPE_SUBSCRIPTION, client);
}

void server_destroy_acquired_timesync_handle(server_t *server, handle_t handle, timesync_client_t *client) {
    if (server == nullptr || client == nullptr) return;
    server_queue_disconnect_transport_client(server, CLIENT_TYPE_TIMESYNC, client->client_index);
    remove_id_by_handle(server, CLIENT_TYPE_TIMESYNC, handle);
    queue_cleanup(server, CLIENT_TYPE_TIMESYNC, client);
}

void server_queue_disconnect_transport_client(server_t *server, client_type_t type, int client_index) {
    if (server == nullptr) return;
    if (client_index < 0) {
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, "server_queue_disconnect_transport_client",
                    "Invalid parameter (client_id : %d)", client_index);
        return;
    }
    // The index must be below server_max_clients to index disconnect_queued; larger ones are
    // dropped without a log line.
    if (!valid_type(type) || client_index >= server_max_clients) return;
    sif_mutex_guard lock(server->pending_disconnects_mutex);
    // Once per index: a client queued twice (by its own failure and its partner's) is closed
    // once, and the list can never outgrow the transport's slots.
    if (server->disconnect_queued[type][client_index]) return;
    server->disconnect_queued[type][client_index] = true;
    // The flag check bounds this list at one entry per index, at most server_max_clients entries.
    server->pending_disconnects[type][server->pending_disconnect_count[type]++] = client_index;
}

// Each of the two phases copies the pending list into a work list under its mutex, then acts
// without it, so transport calls and frees run while others can still queue. All disconnects run
// before any context is freed. The work lists are under no lock.
void server_cleanup_pending_clients(server_t *server) {
    if (server == nullptr) return;
    {
        sif_mutex_guard lock(server->pending_disconnects_mutex);
        for (int type = 0; type < client_type_count; ++type) {
            int32_t count = server->pending_disconnect_count[type];
            std::memcpy(server->work_disconnects[type], server->pending_disconnects[type], sizeof(int32_t) * size_t(count));
            server->work_disconnect_count[type] = count;
            server->pending_disconnect_count[type] = 0;
            // Flags are cleared as the list is taken, so an index can be queued again for the next
            // round.
            for (int32_t i = 0; i < count; ++i) server->disconnect_queued[type][server->pending_disconnects[type][i]] = false;
        }
    }
    for (int type = 0; type < client_type_count; ++type) {
        transport_server_t *transport = server->channels[type].transport;
        for (int32_t i = 0; i < server->work_disconnect_count[type]; ++i) {
            // With no transport, which is the case before listening succeeds, the indices are
            // simply dropped.
            if (transport != nullptr) transport_server_disconnect_client(transport, server->work_disconnects[type][i]);
        }
        server->work_disconnect_count[type] = 0;
    }
    {
        sif_mutex_guard lock(server->pending_cleanups_mutex);
        for (int type = 0; type < client_type_count; ++type) {
            int32_t count = server->pending_cleanup_count[type];
            std::memcpy(server->work_cleanups[type], server->pending_cleanups[type], sizeof(void *) * size_t(count));
            server->work_cleanup_count[type] = count;
            server->pending_cleanup_count[type] = 0;
        }
    }
    for (int type = 0; type < client_type_count; ++type) {
        for (int32_t i = 0; i < server->work_cleanup_count[type]; ++i) {
            // Contexts are freed only after this round's disconnects have gone out.
            free_context(server, client_type_t(type), server->work_cleanups[type][i]);
        }
        server->work_cleanup_count[type] = 0;
    }
}

bool server_serialize(server_t *server, client_type_t type, const prp_message_t *message, logging_setup prp_logging,
                      size_t *size) {
    // Shrinking is done only here, at offset 0, where nothing earlier in the buffer has to
    // survive; server_serialize_at must keep the bytes before its offset.
    if (server != nullptr && valid_type(type)) server_shrink_outgoing(server, type);
    return server_serialize_at(server, type, message, prp_logging, 0, size);
}

bool server_serialize_at(server_t *server, client_type_t type, const prp_message_t *message, logging_setup prp_logging,
                         size_t offset, size_t *size) {
    if (server == nullptr || message == nullptr || size == nullptr) {
        if (server != nullptr) SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, "server_serialize", "Invalid parameter");
        return false;
    }
    // An offset equal to the size is allowed: the room is then 0, and the loop grows the buffer.
    if (!valid_type(type) || offset > server->channels[type].outgoing_size) return false;
    server_channel_t &channel = server->channels[type];
    for (;;) {
        // The room after `offset`, as the codec counts it.
        const uint32_t room = uint32_t(std::min<uint64_t>(channel.outgoing_size - offset, UINT32_MAX));
        uint32_t written = 0;
        // On BUFFER_TOO_SMALL, `written` is taken as the size the message needs. For example, at
        // offset 100 in 4096 bytes, a report of 5000 needs 5100, so the buffer grows to 8192 with
        // its first 100 bytes kept, and the loop tries again.
        prp_error_t result = prp_serialize(message, room, channel.outgoing + offset, &written, prp_logging);
        if (result == PRP_ERROR_NO_ERROR) {
            *size = written;
            return true;
        }
        if (result != PRP_ERROR_BUFFER_TOO_SMALL) {
            SERVER_LOGF(server, ZOZO_LOG_LEVEL_ERROR, "server_serialize",
                        "Error occured when trying to serialize message (reason : %s)", prp_error_name(result));
            return false;
        }
        // A failed grow leaves the old buffer and its contents in place.
        if (!grow_outgoing(server, channel, uint64_t(offset) + written, offset)) return false;
    }
}

void server_report_refusals(server_t *server, rate_limiter_t &limiter) {
    if (server == nullptr || !server->listening) return;
    for (int type = 0; type < client_type_count; ++type) {
        transport_refusals_t now{};
        if (transport_server_get_refusals(server->channels[type].transport, &now) != TRANSPORT_ERROR_NO_ERROR) continue;
        transport_refusals_t &said = server->refusals_said[type];
        // The transport's counters are cumulative; each difference is the number of refusals since
        // the last line this channel wrote.
        const uint64_t share = now.over_share - said.over_share;
        const uint64_t budget = now.over_budget - said.over_budget;
        const uint64_t slot = now.no_slot - said.no_slot;
        const uint64_t descriptor = now.no_descriptor - said.no_descriptor;
        const uint64_t all = share + budget + slot + descriptor;
        // One line per channel at most once an interval, whatever the refused do meanwhile.
        rate_handover_t other{};
        // The address of the channel's texts entry serves as the rate limiter's key for that
        // channel.
        if (all == 0 ||
            !rate_limiter_open(limiter, rate_limiter_server_user, reinterpret_cast<uintptr_t>(&texts[type]), &other))
            continue;
        char note[64];
        rate_handover_note(other, note, sizeof note);
        SERVER_LOGF(server, ZOZO_LOG_LEVEL_WARNING, "server_report_refusals",
                    "Refused %llu %s connections: %llu of a user past its share of %d slots, %llu past a user's "
                    "descriptor budget, %llu with every slot taken, %llu with no descriptor left (the last of uid %u)%s",
                    static_cast<unsigned long long>(all), texts[type].name, static_cast<unsigned long long>(share),
                    server_slots_per_user, static_cast<unsigned long long>(budget),
                    static_cast<unsigned long long>(slot), static_cast<unsigned long long>(descriptor), now.last_uid,
                    note);
        // `said` moves on only when a line is written, so refusals made while the limiter is
        // closed are counted in the next line.
        said = now;
    }
}

// Reads the slot directly under its mutex instead of acquiring it, so it also answers for a client
// destroyed once. Such a slot has a generation exactly one past the handle's and no context. Once
// a new client takes the slot, or it is destroyed again, the names are no longer given.
bool server_client_names(server_t *server, client_type_t type, handle_t handle, server_client_names_t *out) {
    if (server == nullptr || out == nullptr || !valid_type(type) || handle.index >= uint32_t(server_max_clients))
        return false;
    handle_manager_t &manager = server->handle_managers[type];
    if (manager.context == nullptr) return false;
    handle_slot_t &slot = manager.slots[handle.index];
    sif_mutex_guard lock(slot.mutex);
    // A destroyed slot's generation moved on by one; a new client takes it without moving it.
    const bool current = slot.generation == handle.generation && slot.context != nullptr;
    const bool gone = slot.generation == handle.generation + 1 && slot.context == nullptr;
    if (!current && !gone) return false;
    *out = {slot.client_index, slot.uid, slot.process_id};
    return true;
}

uint32_t server_user_of(server_t *server, client_type_t type, handle_t handle) {
    server_client_names_t names{};
    // Any handle it cannot name yields server_unknown_user.
    return server_client_names(server, type, handle, &names) ? names.uid : server_unknown_user;
}

int server_client_count(server_t *server, client_type_t type) {
    if (server == nullptr || !valid_type(type)) return 0;
    sif_mutex_guard lock(server->handles_by_ids_mutex);
    return server->handles_by_ids_count[type];
}

// The pointer changes when serializing grows or shrinks the buffer, so it must be fetched after
// server_serialize or server_serialize_at.
const uint8_t *server_outgoing(server_t *server, client_type_t type) {
    return server != nullptr && valid_type(type) ? server->channels[type].outgoing : nullptr;
}

// The buffer's contents are dropped, so this must only run when nothing in it is still needed. If
// the allocation fails, the large buffer stays.
void server_shrink_outgoing(server_t *server, client_type_t type) {
    if (server == nullptr || !valid_type(type)) return;
    server_channel_t &channel = server->channels[type];
    // One large image must not pin megabytes per channel for the device's lifetime.
    if (channel.outgoing_size <= outgoing_shrink_threshold) return;
    auto *smaller = static_cast<uint8_t *>(server_alloc(server, initial_outgoing_size[type]));
    if (smaller == nullptr) return;
    server_free(server, channel.outgoing);
    channel.outgoing = smaller;
    channel.outgoing_size = initial_outgoing_size[type];
}

// Only one slot is locked at a time, so no lock order between the two managers is needed. Because
// the locks are dropped between steps, either client can vanish along the way, and each vanishing
// is reported by its own result.
server_pair_result_t server_pair_clients(server_t *server, handle_t command_handle, int subscription_index,
                                         handle_t *subscription_out) {
    if (server == nullptr) return SERVER_PAIR_NO_SUBSCRIPTION;
    handle_t subscription_handle{};
    if (!server_find_client_handle_by_id(server, CLIENT_TYPE_SUBSCRIPTION, subscription_index, &subscription_handle)) {
        return SERVER_PAIR_NO_SUBSCRIPTION;
    }
    handle_manager_t *commands = &server->handle_managers[CLIENT_TYPE_COMMAND];
    handle_manager_t *subscriptions = &server->handle_managers[CLIENT_TYPE_SUBSCRIPTION];
    auto *command = static_cast<command_client_t *>(handle_manager_acquire(commands, command_handle));
    if (command == nullptr) return SERVER_PAIR_COMMAND_GONE;
    // The pid and the earlier partner are copied out before the release, because the context may
    // change or go once it is let go.
    int32_t command_pid = command->process_id;
    handle_t previous = command->matching_subscription;
    handle_manager_release(commands, command_handle);

    auto *subscription = static_cast<subscription_client_t *>(handle_manager_acquire(subscriptions, subscription_handle));
    if (subscription == nullptr) return SERVER_PAIR_SUBSCRIPTION_GONE;
    // Only a connection of the same process (by the kernel's word), and only one not already
    // paired with another command connection: a client cannot take over another's stream.
    bool own = handle_equal(subscription->matching_command, command_handle);
    // Refused cases: the pid differs, or the subscription already names another command. Pairing
    // again with the same command is allowed.
    if (subscription->process_id != command_pid || (!own && !handle_is_none(subscription->matching_command))) {
        handle_manager_release(subscriptions, subscription_handle);
        return SERVER_PAIR_REFUSED;
    }
    subscription->matching_command = command_handle;
    handle_manager_release(subscriptions, subscription_handle);

    // A command client pairing again lets its earlier subscription connection go free, so that
    // connection's end no longer tears down this client.
    if (!handle_is_none(previous) && !handle_equal(previous, subscription_handle)) {
        // The earlier subscription is cleared only if it still names this command.
        auto *old = static_cast<subscription_client_t *>(handle_manager_acquire(subscriptions, previous));
        if (old != nullptr) {
            if (handle_equal(old->matching_command, command_handle)) old->matching_command = invalid_handle;
            handle_manager_release(subscriptions, previous);
        }
    }
    // The command is acquired again to record the new partner. If it went meanwhile, the
    // subscription already names it, and COMMAND_GONE is returned.
    command = static_cast<command_client_t *>(handle_manager_acquire(commands, command_handle));
    if (command == nullptr) return SERVER_PAIR_COMMAND_GONE;
    command->matching_subscription = subscription_handle;
    handle_manager_release(commands, command_handle);
    if (subscription_out != nullptr) *subscription_out = subscription_handle;
    return SERVER_PAIR_OK;
}

namespace {

// Root's and the trusted user's requests are not counted.
bool counts_requests_of(const server_t *server, uint32_t uid) { return uid != 0 && uid != server->trusted_uid; }

} // namespace

uint32_t server_user_requests(server_t *server, uint32_t uid) {
    // Zero for root, the trusted user, or a server without a shares table.
    if (!counts_requests_of(server, uid) || server->held.shares == nullptr) return 0;
    return uint32_t(device_share_get(server->held.shares, uid, DEVICE_SHARE_REQUESTS_IN_FLIGHT));
}

void server_count_requests(server_t *server, uint32_t uid, int delta) {
    // A zero delta, an uncounted user or a missing shares table changes nothing.
    if (delta == 0 || !counts_requests_of(server, uid) || server->held.shares == nullptr) return;
    device_share_add(server->held.shares, uid, DEVICE_SHARE_REQUESTS_IN_FLIGHT, delta);
}

uint64_t server_monotonic_us() { return rate_monotonic_us(); }

uint64_t server_pairing_now_us(const server_t *server) {
    // A pairing clock set on the server replaces the monotonic one for connection times.
    return server->pairing_clock_us != nullptr ? server->pairing_clock_us() : server_monotonic_us();
}
