// The per-device connection server: the three PRP channels of one device (command,
// subscription, timesync), the contexts of their clients, the checked handles through which the
// rest of the server reaches them, the pairing of a client's command and subscription
// connections, deferred destruction, and the buffers outgoing messages are serialized into.
#ifndef QIVRA_IPC_SERVER_H
#define QIVRA_IPC_SERVER_H

#include "foundation/qivra_build.h"

#include <cstddef>
#include <cstdint>

#include "foundation/logging.h"
#include "foundation/prp/prp.h"
#include "foundation/sif/sif.h"
#include "foundation/transport/transport.h"
#include "ipc/circular_buffer.h"
#include "ipc/rate_limit.h"
#include "ipc/zozo.h"

// Clients per channel: the library's embedded server serves one application.
constexpr int server_max_clients = QIVRA_IS_CLIENT_BUILD ? 2 : 1024;
// A user other than root and the trusted user holds at most this part of what a device has: of
// each channel's slots, and of the request bytes the device may hold undecoded.
constexpr int server_user_shares = 4;
// Slots of a channel one user other than root and the server's own may hold.
constexpr int server_slots_per_user =
    server_max_clients / server_user_shares > 0 ? server_max_clients / server_user_shares : 1;
constexpr size_t server_url_size = 256;

enum client_type_t : uint32_t {
    CLIENT_TYPE_COMMAND = 0,
    CLIENT_TYPE_SUBSCRIPTION = 1,
    CLIENT_TYPE_TIMESYNC = 2,
};
constexpr int client_type_count = 3;

// ---- Handle manager: slots with a generation, so a stale handle never reaches a new client ----

struct handle_slot_t {
    sif_mutex *mutex;
    uint32_t generation;
    int32_t next;  // next free slot, -1 at the end of the chain
    void *context; // null while free
    uint32_t uid;  // the user of the client the slot holds, or last held
    int32_t client_index; // that client's index on its channel
    int32_t process_id;   // and its process, as the kernel said at accept
};

struct handle_manager_t {
    sif_ctx *context;
    sif_mutex *free_mutex;
    int32_t head; // first free slot, -1 when none
    handle_slot_t slots[server_max_clients];
};

// The slots' mutexes live in memory from `allocator` (the heap when it has no functions).
bool handle_manager_create(handle_manager_t *manager, const zozo_custom_alloc_t &allocator = {});
void handle_manager_destroy(handle_manager_t *manager);
// Takes a free slot for `context`; the slot stays locked until `handle_manager_release`.
bool handle_manager_create_handle(handle_manager_t *manager, void *context, handle_t *out);
// The context with its slot locked, or null (slot unlocked) when the handle is stale or free.
void *handle_manager_acquire(handle_manager_t *manager, handle_t handle);
// The same without waiting: null with `*busy` set when another thread holds the slot.
void *handle_manager_try_acquire(handle_manager_t *manager, handle_t handle, bool *busy);
void handle_manager_release(handle_manager_t *manager, handle_t handle);
// For an acquired slot: the generation moves on, the slot is freed and unlocked.
void handle_manager_destroy_acquired(handle_manager_t *manager, handle_t handle);
// Acquires and destroys; the context that was in the slot, or null.
void *handle_manager_destroy_handle(handle_manager_t *manager, handle_t handle);

// ---- Client contexts ----

struct command_client_t {
    int32_t client_index;
    bool connection_valid; // set once device connect paired the client
    int32_t process_id;    // the kernel's, never one the client claims
    uint32_t uid;          // the kernel's
    uint32_t version[4];
    char process_name[512];
    uint32_t process_name_result;
    prp_accumulator_t accumulator;
    logging_setup prp_logging;
    handle_t matching_subscription;
    uint32_t in_flight; // requests taken from the bytes and not answered yet
    uint64_t connected_us; // monotonic time of the handshake
    // The client's first device connect has arrived in its bytes and is not answered yet (it
    // may wait behind other requests): the deadline for pairing does not run meanwhile. It names
    // this subscription client. Once one is answered, later ones hold the deadline off no more,
    // so a stream of connects that fail cannot keep an unpaired client.
    bool connect_arrived;
    bool connect_answered;
    uint32_t connect_names;
    // Embedded server: the part of a pointer record that has arrived so far.
    uint8_t record[3 * sizeof(void *)];
    uint32_t record_fill;
};

struct subscription_client_t {
    int32_t client_index;
    int32_t process_id; // the kernel's
    uint32_t uid;       // the kernel's
    handle_t matching_command;
    uint64_t connected_us; // monotonic time of the handshake
};

struct timesync_client_t {
    int32_t client_index;
    int32_t process_id; // the kernel's
    uint32_t uid;       // the kernel's
    prp_accumulator_t accumulator;
    logging_setup prp_logging;
    uint32_t in_flight; // requests taken from the bytes and not answered yet
};

// ---- Held request bytes: each user's against its share, and whose wait for what ----

struct device_shares_t;

// One entry per command client, then one per timesync client, by transport index.
constexpr int server_held_keys = 2 * server_max_clients;

// What a client's undecoded bytes wait for.
enum server_wait_t : uint8_t {
    SERVER_WAIT_NONE,  // nothing (or the rest of their frame, which arrives by itself)
    SERVER_WAIT_OWN,   // an answer to the client itself: it has its most requests in flight
    SERVER_WAIT_USER,  // an answer to another client of its user: the user has its most in flight
    SERVER_WAIT_POOL,  // room in the device's pool
    SERVER_WAIT_READY, // nothing more: the client thread looks at it next
};

// Links are key + 1, so that 0 (zeroed memory) ends a list.
struct server_held_list_t {
    int32_t first;
    int32_t last;
};

struct server_held_client_t {
    handle_t handle;
    uint32_t uid;
    server_wait_t wait;
    bool paused;               // its socket is not read while its user holds its share
    int32_t wait_prev, wait_next;   // in its user's, the pool's or the ready list
    int32_t pause_prev, pause_next; // in its user's paused list
};

// The bytes a user holds are counted in its record on the device (`ipc/device_share.h`); this
// entry keeps only its clients' lists.
struct server_held_user_t {
    uint32_t uid;
    server_held_list_t waiting; // its clients that wait for its requests to go down
    server_held_list_t paused;
};

struct server_held_t {
    sif_mutex *mutex; // guards the clients, users and lists (a leaf lock)
    // Bytes each user other than root and the trusted user may hold (0: no share).
    uint64_t share;
    server_held_client_t clients[server_held_keys];
    server_held_user_t users[server_held_keys]; // users whose clients wait or are paused
    device_shares_t *shares; // the device's users' records, where each one's bytes are counted (null: none counted)
    int32_t user_count;
    int32_t waiting;          // clients with a wait other than none
    server_held_list_t pool;  // clients waiting for room in the pool, in order
    server_held_list_t ready; // clients that may go on, in order
    alignas(8) uint64_t visits; // clients handed to the client thread to look at (atomic access only)
};

// ---- Server ----

struct server_channel_t {
    transport_server_t *transport; // null while not listening
    uint8_t *outgoing;
    size_t outgoing_size;
    alignas(16) uint8_t memory[TRANSPORT_SERVER_MEMORY_SIZE(server_max_clients)];
};

struct client_id_entry_t {
    int32_t client_index;
    handle_t handle;
};

struct server_t {
    server_channel_t channels[client_type_count];
    bool listening;
    sif_ctx *context;
    zozo_log_t log;
    logging_setup transport_logging;
    zozo_custom_alloc_t allocator;
    zozo_statistics_logger_t *statistics;
    char urls[client_type_count][server_url_size]; // command, subscription, timesync
    uint64_t listen_failure_logged_us;             // 0: no failure logged yet
    // The share of each user, set by the owner before the first listen: the user trusted besides
    // root, and the descriptor budget the servers of all devices share (null: none).
    uint32_t trusted_uid;
    transport_uid_budget_t *uid_budget;
    // The clock of the deadline for pairing, set by the owner before the first listen (null: the
    // monotonic clock).
    uint64_t (*pairing_clock_us)();
    transport_refusals_t refusals_said[client_type_count]; // what the last refusal lines counted

    sif_mutex *pending_disconnects_mutex;
    int32_t pending_disconnects[client_type_count][server_max_clients];
    int32_t pending_disconnect_count[client_type_count];
    bool disconnect_queued[client_type_count][server_max_clients]; // one entry per index

    sif_mutex *pending_cleanups_mutex;
    void *pending_cleanups[client_type_count][server_max_clients];
    int32_t pending_cleanup_count[client_type_count];

    int32_t work_disconnects[client_type_count][server_max_clients];
    int32_t work_disconnect_count[client_type_count];
    void *work_cleanups[client_type_count][server_max_clients];
    int32_t work_cleanup_count[client_type_count];

    sif_mutex *handles_by_ids_mutex;
    client_id_entry_t handles_by_ids[client_type_count][server_max_clients];
    int32_t handles_by_ids_count[client_type_count];

    handle_manager_t handle_managers[client_type_count];

    // Bytes held in the accumulators of all command and timesync clients. Changed only by the
    // thread that receives (the client thread, or the embedded server's owner), which also runs
    // the cleanup that releases them; the same for each user's bytes in `held`.
    uint64_t held_request_bytes;
    server_held_t held;
    uint64_t next_unpaired_check_us; // when unpaired connections are looked at next

};

// The monotonic clock in microseconds.
uint64_t server_monotonic_us();
// Now on the clock of the deadline for pairing, in microseconds.
uint64_t server_pairing_now_us(const server_t *server);

// Requests a user has taken from its clients' bytes and not had answered (the sum of its
// clients' `in_flight`), counted in its record on the device: always 0 for root and the trusted
// user, who are not counted. `server_count_requests` adds (or, negative, takes off) a user's.
uint32_t server_user_requests(server_t *server, uint32_t uid);
void server_count_requests(server_t *server, uint32_t uid, int delta);

bool server_create(server_t **out, const char *command_url, const char *subscription_url,
                   const char *timesync_url, const zozo_log_t *log, logging_setup transport_logging,
                   zozo_custom_alloc_t allocator, zozo_statistics_logger_t *statistics);
void server_destroy(server_t *server);
bool server_listen(server_t *server);
void server_shutdown(server_t *server);

// The transport mode a client of this channel announces (20001, 20002, 20003).
transport_mode_t server_channel_mode(client_type_t type);
// A connected event of a channel's transport server: a peer announcing another channel's mode
// is queued for disconnection; otherwise `server_on_client_connected` with the kernel's pid and uid.
bool server_on_transport_connected(server_t *server, client_type_t type, const transport_server_event_t *event);
bool server_on_client_connected(server_t *server, client_type_t type, int client_index, int process_id, uint32_t uid);
// The subscription handle whose subscriptions the caller must drop (none when there is none).
handle_t server_on_client_disconnected(server_t *server, client_type_t type, int client_index);
bool server_find_client_handle_by_id(server_t *server, client_type_t type, int client_index, handle_t *out);
handle_t server_destroy_handle(server_t *server, handle_t handle, client_type_t type);
void server_destroy_acquired_command_handle(server_t *server, handle_t handle, command_client_t *client);
void server_destroy_acquired_subscription_handle(server_t *server, handle_t handle, subscription_client_t *client);
void server_destroy_acquired_timesync_handle(server_t *server, handle_t handle, timesync_client_t *client);
// Queues a transport client for disconnection at the next cleanup; once per index.
void server_queue_disconnect_transport_client(server_t *server, client_type_t type, int client_index);
void server_cleanup_pending_clients(server_t *server);
// Serializes into the type's outgoing buffer, growing it (doubling, in 64-bit arithmetic) until
// the message fits; a buffer grown past 1 MiB shrinks back to its first size after the message.
// `*size` is the byte count; the bytes stay valid until the type's next serialize.
bool server_serialize(server_t *server, client_type_t type, const prp_message_t *message,
                      logging_setup prp_logging, size_t *size);
// The same, after the first `offset` bytes of the buffer, which are kept: messages serialized one
// after another lie back to back. `*size` is this message's byte count.
bool server_serialize_at(server_t *server, client_type_t type, const prp_message_t *message,
                         logging_setup prp_logging, size_t offset, size_t *size);
// Pairs a command client with the subscription client of `subscription_index` (device connect).
// Refused unless the subscription client belongs to the same process and is unpaired or already
// this client's; a command client pairing again releases its earlier subscription client.
enum server_pair_result_t {
    SERVER_PAIR_OK,
    SERVER_PAIR_NO_SUBSCRIPTION,   // no subscription client has that index
    SERVER_PAIR_SUBSCRIPTION_GONE, // it disconnected meanwhile
    SERVER_PAIR_REFUSED,           // another process's, or paired with another command client
    SERVER_PAIR_COMMAND_GONE,      // the command client itself is gone
};
server_pair_result_t server_pair_clients(server_t *server, handle_t command_handle, int subscription_index,
                                         handle_t *subscription_out);

// Says the connections each channel refused since it last said so, with their counts, when the
// limiter lets a line of that channel through (client thread).
void server_report_refusals(server_t *server, rate_limiter_t &limiter);

// The user of the client of `handle`, also once it is gone (until its slot serves another
// client); `server_unknown_user` when the slot has moved on. Takes the slot's mutex: not for a
// caller that holds it.
constexpr uint32_t server_unknown_user = UINT32_MAX;
uint32_t server_user_of(server_t *server, client_type_t type, handle_t handle);

// Who the client of `handle` is or was, for the line that says it left.
struct server_client_names_t {
    int32_t client_index;
    uint32_t uid;
    int32_t process_id;
};
// The names of the client of `handle`, also once it is gone (as `server_user_of`); false when
// the slot has moved on.
bool server_client_names(server_t *server, client_type_t type, handle_t handle, server_client_names_t *out);

// Clients of a channel with a context (the handles-by-ids table).
int server_client_count(server_t *server, client_type_t type);

// ---- Held request bytes (server_held.cpp). Every function but `server_held_answered` runs on
// the thread that receives. A client is named by its channel (command or timesync), its
// transport index and its handle.

// The share of each user other than root and `trusted_uid` (0: none), and the users' records the
// bytes held are counted in (those of the device the server serves; they outlive it).
void server_held_set_share(server_t *server, uint64_t share, device_shares_t *shares);
// Bytes `uid` holds on this server.
uint64_t server_held_bytes(server_t *server, uint32_t uid);
// `bytes` more held by a client: once its user holds its share or more, the client's socket is
// no longer read (further bytes wait in the socket) until its user holds a quarter less.
void server_held_add(server_t *server, client_type_t type, int index, handle_t handle, uint32_t uid, uint64_t bytes);
// `bytes` fewer held by a user (decoded, dropped, or its client gone); a quarter below its
// share, its paused clients are read again.
void server_held_remove(server_t *server, uint32_t uid, uint64_t bytes);
// The client's bytes wait for `why` (the caller holds the client). A wait for the user is
// registered before its condition is looked at again, so no answer in between is missed.
void server_held_wait(server_t *server, client_type_t type, int index, handle_t handle, uint32_t uid,
                      server_wait_t why);
// An answer to the client went out (any thread, the client held): bytes that waited for it may
// go on.
void server_held_answered(server_t *server, client_type_t type, int index);
// A client that may go on, for the client thread to decode.
struct server_held_ready_t {
    client_type_t type;
    int index;
    handle_t handle;
    uint32_t uid;
};
// Takes up to `max` clients that may go on, off their lists: the ready ones, then those waiting
// for their user where `user_may_go(user_data, uid)` says its user may have more in flight, then
// those waiting for the pool while `pool_room` lasts (each taken uses one). The work grows with
// the clients taken and the users waiting, never with the clients that still wait.
int server_held_take_ready(server_t *server, int pool_room, bool (*user_may_go)(void *user_data, uint32_t uid),
                           void *user_data, server_held_ready_t *out, int max);
// Whether any client's bytes wait.
bool server_held_any_waiting(server_t *server);
// A client gone (its context freed): off every list, its socket no longer counted as paused.
void server_held_forget(server_t *server, client_type_t type, int index);

// The bytes of the last serialize of `type`.
const uint8_t *server_outgoing(server_t *server, client_type_t type);
// Gives the type's buffer back its first size when a large message grew it (after the send).
void server_shrink_outgoing(server_t *server, client_type_t type);

#endif
