// One tracker served by the IPC server: its message pool and rings, its subscription table, its
// per-device PRP server, the "device process command thread" that runs the requests of all its
// clients one after another, and beside it the "device bulky command thread" that runs the one
// log or image retrieval at a time and serializes its answer.
//
// Message ownership: every message of a device is at every moment in exactly one place: the
// pool, one of the rings, or the hands of the one thread that took it. A message goes back to
// the pool released (its allocated parts freed), re-initialised and with the handle {-1, -1}.
#ifndef QIVRA_IPC_DEVICE_H
#define QIVRA_IPC_DEVICE_H

#include "foundation/qivra_build.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "foundation/pause_points.h"
#include "foundation/prp/prp.h"
#include "foundation/sif/sif.h"
#include "ipc/circular_buffer.h"
#include "ipc/device_rings.h"
#include "ipc/device_share.h"
#include "ipc/device_state.h"
#include "ipc/device_turns.h"
#include "ipc/package_backlog.h"
#include "ipc/platmod.h"
#include "ipc/property_cache.h"
#include "ipc/rate_limit.h"
#include "ipc/send_backlog.h"
#include "ipc/server.h"
#include "ipc/statistics.h"
#include "ipc/zozo_internal.h"
#include "ipc/zozo_log.h"

constexpr int device_message_count = 192;
static_assert(device_turns_capacity >= device_message_count + device_bulky_places,
              "every request the command thread can hold has its place in the turns");
// A client holds at most this many subscriptions; the table has room for every client's.
constexpr int device_subscriptions_per_client = 57;
constexpr int device_subscription_capacity = device_subscriptions_per_client * server_max_clients;
// Requests (command and timesync) never hold more than half the pool, nor more than this many
// per client: the other half stays for responses and packages.
constexpr int device_request_share = device_message_count / 2;
constexpr uint32_t device_requests_per_client = 4;
// Nor more than a quarter of that share per user (root and the server's own user aside, as with
// the slots), so one user's many clients leave the rest for the others; its further bytes wait.
constexpr uint32_t device_requests_per_user = device_request_share / 4;
// A command frame declaring more than this is refused from its header.
constexpr uint64_t device_max_command_frame = 16u * 1024u * 1024u;
// Bytes a client may leave waiting in its accumulator (a whole largest frame and then some).
constexpr uint64_t device_max_held_bytes = 2 * device_max_command_frame + 4096;
// Entries a sender takes from its ring at once.
constexpr int device_send_batch = 128;
// A run of packages the subscription sender writes to each subscriber in turn ends once it holds
// this many bytes, so that one subscriber's write gathers a bounded amount when packages are large.
constexpr size_t device_send_run_bytes = 1024u * 1024u;
// A subscriber is dropped once more than this many of its packages, or (beyond the one being
// written) more than this many bytes, wait for room in its socket beyond what the socket holds:
// its packages are kept in memory of its own, never in the pool's messages, and the sender never
// waits on its socket. Two batches: a reader that keeps up is never dropped for one burst.
constexpr uint64_t device_subscriber_lag_packages = 2 * device_send_batch;
constexpr size_t device_subscriber_lag_bytes = 2 * device_send_run_bytes;
// The threaded subscription sender takes the packages the ring holds into a queue of its own,
// each serialized once into a block of its own and its message back in the pool at once, before
// a pass writes and again before each subscriber it writes to: the pool's messages wait for the
// sender to run, never for its writes to many subscribers. The queue takes at most this many
// packages, and nothing more once it holds this many bytes; beyond that they wait in the ring.
constexpr int device_send_queue_packages = 4 * device_send_batch;
constexpr uint64_t device_send_queue_bytes = 16u * 1024u * 1024u;
// Size of the embedded server's records: {message, release function, release user}.
constexpr unsigned device_embedded_record_size = 3 * sizeof(void *);

// A bulky answer (logs, diagnostic images) is made only while its user has fewer than this many
// with the command sender (queued behind another answer of their client, or being written): the
// frames of answers whose readers take them slowly are bounded per user, and another user's
// retrieval is made and written meanwhile.
constexpr uint32_t device_bulky_writing_per_user = 2;
// One-second samples of a large answer's progress, enough to look back over the rate window.
constexpr int device_answer_samples = 12;

// A command answer with the command sender, in its client's order: waiting behind an earlier
// answer of its client, or started and written as its reader makes room. An answer that waits
// past the pass that took it keeps its bytes, not its message: the message goes back to the pool
// (`response` null), so readers that stopped keep memory of their own, never what other clients'
// packages and requests need.
struct device_pending_answer_t {
    handle_t handle;
    prp_message_t *response;
    prp_operation_enum_t operation; // the response's, and its transaction id, for the lines about it
    uint32_t transaction_id;
    send_backlog_t rest; // what its reader has not taken: the bulky frame, or the rest once a write had to wait
    size_t size;         // of the serialized answer (known once the frame is taken or the write started)
    size_t written;
    bool started;
    bool bulky_counted; // counts for `bulky_uid` among the bulky answers with the sender
    uint32_t bulky_uid;
    uint64_t started_us;  // monotonic: the deadline of an answer that is not large
    uint64_t progress_us; // the answer clock: when the reader last took a byte
    uint64_t sample_us[device_answer_samples]; // the answer clock, with the bytes written then
    size_t sample_written[device_answer_samples];
    int sample_count;
};

// What the subscription sender keeps for one subscriber whose socket is full (the sender's own:
// no other thread touches it): references to the packages it has not taken, each package's bytes
// shared with every other subscriber that lags behind it.
struct device_subscriber_backlog_t {
    bool used;       // for a client: the next two are set (a slot's first handle may be all zeros)
    handle_t handle; // the subscription client it is for
    uint32_t uid;    // that client's user, whose share its bytes count against
    package_backlog_t packages;
    bool room;    // its socket may take bytes now (the sender's wait saw room, or nothing waits)
    bool counted; // among the device's `backlogged`
};

// A package in the subscription sender's queue: the subscription key it goes to (a
// `subscription_type_t` and id) and its bytes, the queue's reference.
struct device_queued_package_t {
    uint32_t type;
    uint32_t id;
    shared_package_t *package;
};

// What the subscription sender wrote to one user's subscribers of a device in its current pass.
struct device_pass_work_t {
    uint32_t uid;
    uint64_t bytes;
};

struct device_bulky_writer_t {
    uint32_t uid;
    uint32_t count;
};

struct subscription_t {
    handle_t handle; // the subscription client's: packages go to that connection
    subscription_type_t type;
    uint32_t id;
};

// Subscription clients whose subscriptions must be released. Each client is queued once; when
// more are pending than it holds, the command thread sweeps the table for entries whose client
// is gone instead, so nothing is left dangling.
struct device_release_queue_t {
    sif_mutex *mutex;
    handle_t handles[server_max_clients];
    int32_t count;
    bool sweep;
};

struct device_t {
    prp_message_t messages[device_message_count];
    circular_buffer_t pool;
    circular_buffer_t subscription_ring;
    circular_buffer_t command_requests;
    circular_buffer_t command_responses;
    circular_buffer_t timesync_requests;
    circular_buffer_t timesync_responses;
    // The requests the command thread took from its ring and has not run yet, in turns between
    // their clients (under `turns_mutex`; a reset clears them with the rings). A request waits
    // there while it may not run (a bulky command while another bulky answer is made or its
    // user has as many at the command sender as it may; any request behind its client's bulky
    // one still running), and its client's later requests wait behind it, so that each client's
    // answers keep their order.
    sif_mutex *turns_mutex;
    device_turns_t turns;
    // Each user's record on this device (`ipc/device_share.h`): its turn, the bytes it holds. Its
    // mutex is a leaf: taken under `turns_mutex` or a client's slot, nothing taken under it.
    sif_mutex *shares_mutex;
    device_shares_t shares;
    // The places of bulky requests taken and not yet run (their messages are not the pool's).
    device_bulky_store_t bulky;
    device_release_queue_t releases; // the invalid-handle queue
    device_ring_owner_t ring_owner;  // what the ring callbacks use

    sif_mutex *subscription_mutex; // guards the table, its count and `scratch`
    int32_t subscription_count;
    subscription_t scratch[device_subscriptions_per_client];

    device_state_t state;
    property_cache_t property_cache;

    sif_mutex *calibration_mutex; // guards the next two
    handle_t calibration_owner;   // the command client that started it
    handle_t calibration_owner_pair; // its subscription client, by which its departure is known
    bool calibration_in_progress;
    // The runtime's stop asked the command thread to end the calibration (1), which it did (2).
    std::atomic<int> calibration_ending;

    zozo_t *server;
    server_t *prp_server;
    char command_url[server_url_size];
    char timesync_url[server_url_size];
    char subscription_url[server_url_size];
    char device_id[PLATMOD_DEVICE_ID_SIZE];

    sif_ctx *context;
    sif_event *work_event;
    sif_event *stop_event;
    sif_thread *command_thread;
    alignas(16) uint8_t context_storage[2048];
    zozo_log_t log;
    // Requests wait in a client's accumulator (limits above, or no free message); the client
    // thread decodes them again once requests have been answered.
    std::atomic<bool> bytes_held;
    // A request waits its turn for a response message; senders wake the command thread
    // when they give messages back.
    std::atomic<bool> awaiting_response_message;
    // The answer of the bulky command (logs, diagnostic images) being made, until the command
    // sender takes it with its frame; null when none. One at a time per device: a flood of them
    // never queues every other client's request behind megabytes of copies.
    std::atomic<prp_message_t *> bulky_answer_out;
    // The threaded server runs a bulky command on a thread of its own beside the command thread:
    // reading megabytes of logs and serializing their answer would otherwise hold every other
    // client's requests on the command thread, and every answer of the server on the command
    // sender. The command thread posts the request with its response message (both in the
    // bulky thread's hands while `bulky_busy`); the client's later requests wait aside until
    // the answer is queued (`bulky_client`, packed handle, all bits set when none).
    sif_thread *bulky_thread;
    sif_event *bulky_event;
    std::atomic<bool> bulky_stop;
    std::atomic<bool> bulky_busy;
    std::atomic<uint64_t> bulky_client;
    client_message_t bulky_request;
    prp_message_t *bulky_response;
    // The answer's frame the bulky thread serialized, for the response message it belongs to
    // (under `bulky.mutex`); the command sender takes it, or it goes when that message returns.
    std::atomic<const prp_message_t *> bulky_frame_for;
    uint8_t *bulky_frame;
    size_t bulky_frame_size;
    // Users with bulky answers at the command sender, and how many (under `bulky.mutex`).
    device_bulky_writer_t bulky_writers[device_bulky_places];
    // The command sender's answers, oldest first (its own; the embedded server has none), and of
    // them those started and waiting for their readers (read by other threads).
    device_pending_answer_t pending_answers[device_message_count];
    int pending_answer_count;
    std::atomic<int> answers_waiting;
    // The subscription sender's backlogs, one per subscription slot, and how many hold bytes.
    device_subscriber_backlog_t subscriber_backlogs[server_max_clients];
    int32_t backlogged;
    // The subscription sender's queue (its own), oldest first, with the bytes it holds, and the
    // subscribers of its current pass's snapshot (none: what the ring holds goes to no one).
    device_queued_package_t send_queue[device_send_queue_packages];
    int32_t send_queue_first;
    int32_t send_queue_count;
    uint64_t send_queue_bytes;
    int32_t send_subscribers;
    // The sender's work for each user in its current pass over the device, and whether a user's
    // subscribers had to wait for the next pass (which then follows at once).
    device_pass_work_t pass_work[server_max_clients];
    int32_t pass_users;
    bool pass_deferred;
    // Embedded server: packages handed over as records and not given back by their reader yet.
    std::atomic<uint32_t> packages_out;
    // Records of the module dropped since the last line that said so, and the gate of that
    // line; why the latest went, for the line that sums them up.
    std::atomic<uint64_t> records_dropped;
    rate_gate_t drop_line;
    std::atomic<const char *> last_drop_what;
    std::atomic<bool> last_drop_ring_full;
    sif_mutex *device_mutex; // guards `next`
    device_t *next;

    // From here on never zeroed as a whole: entries are written before they are read.
    subscription_t subscriptions[device_subscription_capacity]; // under `subscription_mutex`
    subscription_t send_snapshot[device_subscription_capacity]; // the subscription sender's
    // The sender's grouping of the snapshot by client: slot i's entries, each handle's side by side,
    // are send_snapshot[send_order[send_slot_start[i]] .. send_order[send_slot_start[i + 1] - 1]].
    int32_t send_order[device_subscription_capacity];
    int32_t send_slot_start[server_max_clients + 1];
};

// ---- lifecycle ----
bool device_create(zozo_t *server, const device_list_change_data_t *change);
device_t *device_destroy(device_t *device);
void device_reset(device_t *device);
// The runtime's stop ends the calibration a client opened, as the client's departure would: the
// command thread stops it after the request in hand. False when the device has none open.
bool device_end_calibration_at_stop(device_t *device);
// Whether the calibration asked to end above has ended (or none was asked).
bool device_calibration_ended(device_t *device);
void device_connected(device_t *device, const device_list_change_data_t *change);
void device_unsubscribe_all(device_t *device, handle_t subscription_handle);
// Runs the requests and clock exchanges queued, one at a time in their users' turns, letting go of
// what departed clients held after each.
void device_process_commands(device_t *device);
// Requests the command thread took and has not run yet (waiting their turn or set aside).
int device_requests_waiting(device_t *device);
// Stops and joins the command thread and the bulky thread (shut-down, before the platform
// module stops).
void device_stop_thread(device_t *device);
// The serialized frame of `response` when the bulky thread made one: the caller owns it and
// gives it back with `device_free_frame`. False when there is none (serialize as usual).
bool device_take_frame(device_t *device, const prp_message_t *response, uint8_t **frame, size_t *size);
void device_free_frame(device_t *device, uint8_t *frame);
// A bulky answer of `uid` went to the command sender (`response` null: no longer the one made),
// or its write ended; the command thread is woken, a set-aside bulky request may run.
bool device_bulky_writing_begins(device_t *device, const prp_message_t *response, uint32_t uid);
void device_bulky_writing_ends(device_t *device, uint32_t uid);
// Whether the subscription client of `subscription_handle` is still there. On the command
// thread, which lets go of what departed clients held, a pair whose subscriber is gone by then
// has been released already or is released after the request in hand: a request of that pair
// may make nothing more on the device (a subscription, a calibration), or it would stay behind.
bool device_subscriber_present(device_t *device, handle_t subscription_handle);
// Calibration ownership: the pair that started it; its departure stops the calibration.
void device_calibration_started(device_t *device, handle_t command_handle, handle_t subscription_handle);
void device_calibration_stopped(device_t *device);

// ---- receive and send paths ----
void device_deserialize_incoming_data_command(device_t *device, int client_id, const void *data, unsigned size);
void device_deserialize_incoming_data_timesync(device_t *device, int client_id, const void *data, unsigned size);
// Decodes what clients left waiting in their accumulators (client thread, after a pass).
void device_decode_held_bytes(device_t *device);
// Closes command and subscription connections that device connect has not paired in the time
// the limits give (client thread, after a pass).
void device_close_unpaired_clients(device_t *device);
void device_serialize_and_send_command_responses(device_t *device);
void device_serialize_and_send_subscriptions(device_t *device);
void device_serialize_and_send_timesync_responses(device_t *device);
// The sockets (descriptors) the command sender waits to have room in for the answers it started (at most
// `capacity`), and by when it must look at them again whatever the sockets do (the answer
// clock's deadlines are looked at every second). False: none waits.
bool device_answer_rooms(device_t *device, int *descriptors, int capacity, int *count, uint64_t *look_by_us);
// Gives back every answer the command sender holds, written or not (the sender stops).
void device_drop_pending_answers(device_t *device);
// The sockets (descriptors) of subscribers whose packages wait for room, and their backlogs (at
// most `capacity`); those beyond it are tried at the next pass. The subscription sender marks a
// backlog `room` when its wait saw room in the socket. False: none waits.
bool device_subscriber_rooms(device_t *device, int *descriptors, device_subscriber_backlog_t **backlogs, int capacity,
                             int *count, uint64_t *look_by_us);
// A sender whose sockets to wait on are more than one wait looks at looks again this soon.
constexpr uint64_t device_rooms_overflow_us = 10000;
// Frees what the subscription sender kept for its subscribers, and its queue (the sender stops).
void device_drop_subscriber_backlogs(device_t *device);
// Frees the packages in the subscription sender's queue (the sender does not pass the device).
void device_drop_send_queue(device_t *device);
// Release function of the embedded records: the receiver gives the message back with it.
extern "C" void release_embedded_message(prp_message_t *message, void *device);

// ---- the message handler (frame, device connect) ----
bool device_message_handler(const prp_message_t *request, device_t *device, handle_t command_handle,
                            prp_message_t *response);
// Command 1 (the connection handshake); false: the command client is gone, nothing is sent.
bool commands_device_connect(device_t *device, int client_id, handle_t command_handle,
                             const prp_command_device_connect_request_t *request,
                             prp_command_device_connect_response_t *response, prp_error_enum_t *error);

// ---- helpers for the handler, subscriptions and forwarding ----
prp_error_enum_t prp_error_from_platmod(platmod_error_t error);
prp_message_t *device_take_message(device_t *device, const char *what, const char *function);
// The same for a record of the module: an empty pool drops the record, counted (see
// `device_publish`).
prp_message_t *device_take_message_for_record(device_t *device, const char *what, const char *function);
void device_return_message(device_t *device, prp_message_t *message);
// Queues a package or notification for the subscribers. Under overload a fresh record beats a
// complete stream: a gaze sample late by seconds is worth nothing, so a record for which there is
// no pool message or ring room is dropped, not waited for. Drops are counted per device and said
// at most once per `drop_log_interval_us`, each line with the count since the last one.
bool device_publish(device_t *device, prp_message_t *message, const char *what, const char *function);
// Says the drops counted since the last line, once the interval has passed: called by every
// record and by the client thread's pass, so a count is said even when no record follows.
void device_say_drops(device_t *device, const char *function);
// Removes every entry of (handle, type, id), moving the last entry into each freed place.
void device_subscription_remove(device_t *device, handle_t handle, subscription_type_t type, uint32_t id,
                                bool *removed, bool *others_hold);
uint64_t device_platmod_handle(device_t *device);

// Client records of the per-device server, acquired for a scope (the slot stays locked).
template <typename T> class scoped_client_t {
public:
    scoped_client_t(device_t *device, client_type_t type, handle_t handle)
        : manager_(device->prp_server != nullptr ? &device->prp_server->handle_managers[type] : nullptr),
          handle_(handle) {
        if (manager_ != nullptr && handle.index < uint32_t(server_max_clients))
            client_ = static_cast<T *>(handle_manager_acquire(manager_, handle));
    }
    // Takes the slot only when it is free at once; `busy()` tells a held slot from a gone client.
    struct try_tag {};
    scoped_client_t(device_t *device, client_type_t type, handle_t handle, try_tag)
        : manager_(device->prp_server != nullptr ? &device->prp_server->handle_managers[type] : nullptr),
          handle_(handle) {
        if (manager_ != nullptr && handle.index < uint32_t(server_max_clients))
            client_ = static_cast<T *>(handle_manager_try_acquire(manager_, handle, &busy_));
    }
    ~scoped_client_t() { release(); }
    bool busy() const { return busy_; }
    scoped_client_t(const scoped_client_t &) = delete;
    scoped_client_t &operator=(const scoped_client_t &) = delete;
    T *get() const { return client_; }
    T *operator->() const { return client_; }
    explicit operator bool() const { return client_ != nullptr; }
    void release() {
        if (client_ != nullptr) handle_manager_release(manager_, handle_);
        client_ = nullptr;
    }
    // Takes the slot again after a release; false when the client is gone meanwhile.
    bool reacquire() {
        if (client_ == nullptr && manager_ != nullptr && handle_.index < uint32_t(server_max_clients))
            client_ = static_cast<T *>(handle_manager_acquire(manager_, handle_));
        return client_ != nullptr;
    }
    // The slot is destroyed (generation moves on) and unlocked; the caller has already handed
    // the record to the server's cleanup.
    void destroy() {
        if (client_ != nullptr) handle_manager_destroy_acquired(manager_, handle_);
        client_ = nullptr;
    }

private:
    handle_manager_t *manager_ = nullptr;
    handle_t handle_;
    T *client_ = nullptr;
    bool busy_ = false;
};

// An answer to a command or timesync client went out (or goes no further): the request no longer
// counts against the client and its user. The client is held.
template <typename Client> void device_request_answered(device_t *device, Client &client) {
    if (client.in_flight == 0) return;
    --client.in_flight;
    server_count_requests(device->prp_server, client.uid, -1);
    // Bytes the client holds may wait for this answer.
    constexpr client_type_t type = std::is_same_v<Client, timesync_client_t> ? CLIENT_TYPE_TIMESYNC : CLIENT_TYPE_COMMAND;
    server_held_answered(device->prp_server, type, client.client_index);
}


// The peer whose doing the lines about a client's request or answer are: the server's limiter
// and the client's user (also once the client is gone). Takes the client's slot: not for a caller
// that holds it, which passes the client's `uid` itself.
inline zozo_peer_t device_peer_of(device_t *device, client_type_t type, handle_t handle) {
    return {zozo_peer_limiter(device->server), server_user_of(device->prp_server, type, handle)};
}

// A record of the embedded server: the message handed over, and the function (with its user)
// by which the receiver gives it back.
struct device_embedded_record_t {
    prp_message_t *message;
    void (*release)(prp_message_t *, void *);
    void *user;
};
static_assert(sizeof(device_embedded_record_t) == device_embedded_record_size);
static_assert(sizeof(command_client_t::record) == device_embedded_record_size);

// Drops a command client and its pair (bytes that do not decode, a forbidden request, a
// failed send); the pair's subscriptions are released by the command thread.
void device_drop_command_client(device_t *device, handle_t handle, scoped_client_t<command_client_t> &client);
void device_drop_timesync_client(device_t *device, handle_t handle, scoped_client_t<timesync_client_t> &client);

// Walks the device list: the head under the server mutex, each next pointer under its device's
// mutex, since the device manager thread links new devices in concurrently.
template <typename F> void zozo_for_each_device(zozo_t *server, F &&step) {
    device_t *device = nullptr;
    {
        sif_mutex_guard lock(server->mutex);
        device = server->devices;
    }
    while (device != nullptr) {
        step(device);
        sif_mutex_guard lock(device->device_mutex);
        device = device->next;
    }
}

// Points where a test holds a device's thread to force an interleaving, not by timing. Without a
// hook, passing a point costs one atomic load.
namespace device_internal {
enum class pause_point_t {
    bulky_answer_queued, // the bulky thread queued an answer and gave its request back
    answer_write_begins, // the command sender is about to write to the client of an answer
    client_pass_begins,  // the client thread is about to wait for and take its clients' sockets
    subscription_pass_begins, // a send pass of subscriptions is about to snapshot the subscribers
    subscriber_write_begins,  // the subscription sender is about to write a run's packages to one subscriber
};
using pause_hook_t = pause_points_t<pause_point_t>::hook_t;
// One hook for the process; null removes it. Set while no thread passes a point.
void set_pause_hook(pause_hook_t hook, void *user);
// Passes `point` (the device's threads and the client thread call it; the sender's file has no hook of
// its own).
void pause_at(pause_point_t point);
} // namespace device_internal

#define DEVICE_LOG_AS(device, level, function, ...) \
    zozo_logf(&(device)->log, level, (device)->device_id, "device", function, __LINE__, __VA_ARGS__)
#define DEVICE_ERROR(device, ...) DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_ERROR, __func__, __VA_ARGS__)
#define DEVICE_WARNING(device, ...) DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, __func__, __VA_ARGS__)
#define DEVICE_INFO(device, ...) DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_INFO, __func__, __VA_ARGS__)
#define DEVICE_DEBUG(device, ...) DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_DEBUG, __func__, __VA_ARGS__)

#endif
