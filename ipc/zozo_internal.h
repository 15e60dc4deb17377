// The IPC server's own record and the entry points its parts (device-list module, devices, the
// message handler) share. Nothing here is exported to the server's owner.
#ifndef QIVRA_IPC_ZOZO_INTERNAL_H
#define QIVRA_IPC_ZOZO_INTERNAL_H

#include "foundation/qivra_build.h"

#include <atomic>
#include <cstdint>

#include "foundation/logging.h"
#include "foundation/prp/prp.h"
#include "foundation/sif/sif.h"
#include "foundation/transport/transport.h"
#include "ipc/platmod.h"
#include "ipc/rate_limit.h"
#include "ipc/zozo.h"

struct module_t;
struct device_t;

// The platform-module API version this build serves.
constexpr int zozo_platmod_api_version = PLATMOD_API_VERSION;
constexpr size_t zozo_url_base_size = 64;

// Request bytes the clients of one device may leave waiting in their accumulators together.
constexpr uint64_t zozo_device_held_request_bytes = 256u * 1024u * 1024u;
// Time a command or subscription connection has after its handshake to be paired by device
// connect.
constexpr uint64_t zozo_unpaired_timeout_us = 5000000;
// A large answer whose reader takes none of its bytes for this long is given up (its client
// dropped); a reader that keeps taking bytes, however slowly, gets all of it.
constexpr uint64_t zozo_answer_stall_us = 5000000;
// Bytes one user's lagging subscribers may keep on one device together, each package counted for
// every subscriber that lags behind it (its block is in memory once, so the memory they keep is
// at most this); past it, that user's subscriber lagging the most goes. Eight subscribers lagging
// as far as one may.
constexpr uint64_t zozo_user_lag_bytes = 16u * 1024u * 1024u;
// Bytes the subscription sender writes to one user's subscribers of a device in one pass (each
// write counted at least `zozo_pass_write_cost`); the rest waits for the next pass, and every
// other user's subscribers are written meanwhile.
constexpr uint64_t zozo_user_pass_bytes = 2u * 1024u * 1024u;
constexpr uint64_t zozo_pass_write_cost = 4096;

// Limits tests shorten (the defaults are the production values).
struct zozo_limits_t {
    // Timeout of one client poll; the embedded server never blocks its owner's step.
    uint64_t poll_timeout_us = 200000;
    // Rounds one transport processing call may run for one channel, so an endless writer
    // cannot hold the client thread.
    int process_rounds = 16;
    // Past this many held bytes in all, the device's client holding the most is dropped.
    uint64_t device_held_request_bytes = zozo_device_held_request_bytes;
    // Unpaired command and subscription connections are closed this long after their handshake,
    // by this clock (null: the monotonic clock), so a test can let the deadline pass when it wants.
    uint64_t unpaired_timeout_us = zozo_unpaired_timeout_us;
    uint64_t (*pairing_clock_us)() = nullptr;
    // A device that drops records of the module says so at most once this often.
    uint64_t drop_log_interval_us = 1000000;
    // A large answer's write gives up after this long without its reader taking a byte.
    uint64_t answer_stall_us = zozo_answer_stall_us;
    // What one user's lagging subscribers may keep on a device, and what the subscription sender
    // writes to them in one pass.
    uint64_t user_lag_bytes = zozo_user_lag_bytes;
    uint64_t user_pass_bytes = zozo_user_pass_bytes;
    // The clock of that progress deadline in microseconds (null: the monotonic clock), so a test
    // can let a reader's pauses last as long as it wants.
    uint64_t (*answer_clock_us)() = nullptr;
    // Each kind of line a peer causes, whoever its user, is said at most once this often, by this
    // clock (null: the monotonic clock).
    uint64_t peer_log_interval_us = 1000000;
    // Descriptors the clients of one user other than root and the service user may hold on all
    // devices together (0: a quarter of the process's descriptor limit when the server is made).
    uint32_t descriptors_per_user = 0;
    rate_clock_t peer_log_clock = nullptr;
    void *peer_log_clock_user = nullptr;
    // The name of the user trusted besides root (null: the build's service user).
    const char *service_user = nullptr;
};

// The threads that walk the device list in the threaded server.
enum zozo_walker_t { zozo_walker_client, zozo_walker_command, zozo_walker_subscription, zozo_walker_timesync, zozo_walkers };
constexpr uint64_t zozo_walker_idle = UINT64_MAX;

struct zozo_t {
    zozo_log_t log;
    logging_setup common_logging; // transport and the other common modules: "zozo"
    zozo_custom_alloc_t allocator;
    alignas(16) uint8_t sif_storage[2048];
    sif_ctx *context;
    sif_event *command_work;
    sif_event *command_stop;
    sif_thread *command_thread;
    // While the command sender waits for room in its readers' sockets it polls them and this
    // wake-up instead of its work event; work signalled meanwhile raises it too.
    transport_signal_t *command_wake;
    alignas(16) uint8_t command_wake_memory[sizeof(transport_signal_t)];
    std::atomic<bool> command_waits_for_room;
    sif_event *timesync_work;
    sif_event *timesync_stop;
    sif_thread *timesync_thread;
    sif_event *subscription_work;
    sif_event *subscription_stop;
    sif_thread *subscription_thread;
    // The same for the subscription sender and its subscribers' sockets.
    transport_signal_t *subscription_wake;
    alignas(16) uint8_t subscription_wake_memory[sizeof(transport_signal_t)];
    std::atomic<bool> subscription_waits_for_room;
    sif_event *client_stop;
    sif_thread *client_thread;
    platmod_t *platmod;
    bool threaded;
    bool platmod_started;
    char url_base[zozo_url_base_size];
    // The embedded server's tracker as its owner's application knows it (empty: the device's own
    // URL), named by the lines about records the application missed.
    char tracker_name[256];
    prp_accumulator_t accumulator;
    bool accumulator_ready;
    logging_setup prp_logging; // the PRP codec: "prp"
    zozo_statistics_logger_t *statistics;
    module_t *module;
    sif_mutex *mutex; // guards `devices`
    device_t *devices;
    // Grown only by the device manager thread (or the owner's thread in embedded mode).
    device_t **device_table;
    int device_count;
    int device_capacity;
    // A device taken out of the list is freed once every walker has begun a pass after it went:
    // the manager counts it in `retirements`, and each walker, where it holds no device, says the
    // count it has seen (`zozo_walker_idle` while it does not run).
    std::atomic<uint64_t> retirements;
    std::atomic<uint64_t> walker_seen[zozo_walkers];
    zozo_limits_t limits;
    std::atomic<uint64_t> polls; // client poll passes made (read by tests and the device manager)
    // The client thread makes its passes (the device manager waits for one before it says a
    // device is added).
    std::atomic<bool> client_polling;
    // The service user (the server's own user where there is none): its peers, like root's, are
    // exempt from the shares (not from the limit on the lines they cause).
    uint32_t service_uid;
    rate_limiter_t peer_log; // lines peers cause, root's and the service user's as any other's
    // What each user's clients hold on the devices' channels together; touched only by the
    // thread that serves the sockets (the client thread, or the embedded server's owner).
    transport_uid_budget_t uid_budget;
};
// The count is read by other threads without the server's mutex; on i386 that holds only for an
// 8-byte-aligned 64-bit atomic, which std::atomic guarantees by its own alignment.
static_assert(std::atomic<uint64_t>::is_always_lock_free && alignof(std::atomic<uint64_t>) == 8,
              "the poll count is read without a lock");

zozo_error_t zozo_internal_create(zozo_t **out, platmod_t *platmod, zozo_log_t log, zozo_custom_alloc_t allocator,
                                  zozo_statistics_logger_t *statistics, bool threaded, const char *url_base);
// The same with limits given by a test.
zozo_error_t zozo_internal_create_with_limits(zozo_t **out, platmod_t *platmod, zozo_log_t log,
                                              zozo_custom_alloc_t allocator, zozo_statistics_logger_t *statistics,
                                              bool threaded, const char *url_base, const zozo_limits_t &limits);

// One pass of the client thread: listen or shut per device state, wait, serve every socket.
void client_poll(zozo_t *server);

// Log lines of the server itself ("pr_ipc_service").
#define ZOZO_LOG(server, level, tag, ...) \
    zozo_logf(&(server)->log, level, tag, "pr_ipc_service", __func__, __LINE__, __VA_ARGS__)

inline platmod_t *zozo_platmod(zozo_t *server) { return server->platmod; }
inline const zozo_custom_alloc_t *zozo_allocator(zozo_t *server) { return &server->allocator; }
inline bool zozo_threaded(zozo_t *server) { return server->threaded; }
inline zozo_statistics_logger_t *zozo_statistics(zozo_t *server) { return server->statistics; }
// The send threads' work events are signalled after the unlock: the server outlives its send
// threads (joined before the events are destroyed), so no waiter can free them.
inline void zozo_signal_command_work(zozo_t *server) {
    sif_simp_event_signal_after_unlock(server->command_work);
    if (server->command_waits_for_room.load() && server->command_wake != nullptr)
        transport_signal_raise(server->command_wake);
}
inline void zozo_signal_timesync_work(zozo_t *server) { sif_simp_event_signal_after_unlock(server->timesync_work); }
inline void zozo_signal_subscription_work(zozo_t *server) {
    sif_simp_event_signal_after_unlock(server->subscription_work);
    if (server->subscription_waits_for_room.load() && server->subscription_wake != nullptr)
        transport_signal_raise(server->subscription_wake);
}
// The limiter of the lines a peer causes. Root's and the service user's peers share it with all
// others: an application of either sending bad requests in a loop could rotate the log history
// away as well as any other user's, and a kind is a line's text, not its peer's user.
inline rate_limiter_t *zozo_peer_limiter(zozo_t *server) { return &server->peer_log; }
// Wakes the client thread at once (new device, held bytes to decode again).
void zozo_wake_client(zozo_t *server);
// A walker at a point where it holds no device (the top of its loop).
inline void zozo_walker_at_rest(zozo_t *server, zozo_walker_t walker) {
    server->walker_seen[walker].store(server->retirements.load());
}
// A removed tracker's device (already reset) leaves the list and the table and is destroyed
// once no walker can still hold it: its buffers and threads go back, and the tracker is
// served anew when it comes back. Called on the device manager thread only.
void zozo_retire_device(zozo_t *server, device_t *device);

#endif
