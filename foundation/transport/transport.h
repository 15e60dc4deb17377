/* Socket transport: wake-up signals, listening servers, connecting clients and one wait on all.
 *
 * Conventions: every function returns a transport_error_t (0 on success); outputs come last.
 * Objects live in memory the caller provides and are reached through the pointer the create
 * function stores: a signal or client needs a block aligned for its record and at least its size
 * (misaligned: INVALID_PARAMETER); a server takes any block of TRANSPORT_SERVER_MEMORY_SIZE bytes
 * for its clients. Time-outs are microseconds, counted in whole milliseconds. Nothing is allocated after
 * creation. Objects have no lock: each is driven by its owner from one thread at a time, except
 * that transport_signal_raise may be called from any thread, and transport_server_send may run
 * on other threads beside transport_server_process as long as the owner never disconnects a
 * client that a send is using. Callbacks run on the thread that called into the transport; data
 * and texts handed to them are valid only during the call. The transport logs nothing; it keeps
 * the logging_setup it is given. Sockets are watched with poll, so descriptors above 1023 work. */
#ifndef QIVRA_FOUNDATION_TRANSPORT_TRANSPORT_H
#define QIVRA_FOUNDATION_TRANSPORT_TRANSPORT_H

#include <poll.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "foundation/logging.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum transport_error_t {
    TRANSPORT_ERROR_NO_ERROR = 0,
    TRANSPORT_ERROR_INTERNAL = 1,          /* a system call failed, a name too long, nothing to wait on */
    TRANSPORT_ERROR_TIMED_OUT = 2,         /* a wait ran out or was interrupted */
    TRANSPORT_ERROR_INVALID_PARAMETER = 3, /* null argument, unknown scheme or mode, bad index */
    TRANSPORT_ERROR_CONNECTION_FAILED = 4, /* peer closed, broken pipe, refused connection or handshake */
    TRANSPORT_ERROR_BUFFER_TOO_SMALL = 5,  /* the memory given for an object is too small */
    TRANSPORT_ERROR_OPERATION_ABORTED = 6, /* a receive callback asked to stop */
} transport_error_t;

/* "TRANSPORT_ERROR_..." for known values, "Undefined transport error (0x%x)." otherwise. The
 * text is static (the undefined form is kept per thread until the next call). */
const char *transport_error_name(transport_error_t error);

/* The channel a client announces in its handshake; for "vok-tcp://" also the port (and UDP for
 * mode 3). Any other value is TRANSPORT_ERROR_INVALID_PARAMETER. */
typedef enum transport_mode_t {
    TRANSPORT_MODE_TRACKER = 1,          /* tracker protocol, TCP port 4455 */
    TRANSPORT_MODE_TRACKER_TIMESYNC = 3, /* tracker protocol, UDP port 4457 */
    TRANSPORT_MODE_TRACKER_THIRD = 4,    /* tracker protocol, TCP port 4459 */
    TRANSPORT_MODE_SERVICE_1 = 10001,    /* service channels (kind 1 handshake) */
    TRANSPORT_MODE_SERVICE_2 = 10002,
    TRANSPORT_MODE_SERVICE_3 = 10003,
    TRANSPORT_MODE_SERVICE_4 = 10004,
    TRANSPORT_MODE_PRP_COMMAND = 20001,      /* TCP port 4453 */
    TRANSPORT_MODE_PRP_SUBSCRIPTION = 20002, /* TCP port 4454 */
    TRANSPORT_MODE_PRP_TIMESYNC = 20003,
} transport_mode_t;

/* Handed to the unix-socket listen and connect steps; changes nothing on this platform. */
typedef enum transport_visibility_t {
    TRANSPORT_VISIBILITY_DEFAULT = 1,
    TRANSPORT_VISIBILITY_INTERNAL = 2, /* "prp-internal://", "prp-embedded://" */
} transport_visibility_t;

/* What transport_wait waits on; every signal, server and client record holds its own. */
typedef enum transport_wait_kind_t {
    TRANSPORT_WAIT_SIGNAL = 0,
    TRANSPORT_WAIT_CLIENT = 1,
    TRANSPORT_WAIT_SERVER = 2,
} transport_wait_kind_t;

typedef struct transport_wait_object_t {
    uint32_t kind; /* transport_wait_kind_t */
    void *object;
} transport_wait_object_t;

/* ---- Signal: a level-triggered wake-up on a non-blocking pipe. ---- */

typedef struct transport_signal_t {
    transport_wait_object_t wait_object;
    logging_setup logging;
    int read_fd;
    int write_fd;
} transport_signal_t;

/* Null out or memory, or memory smaller than the record: INVALID_PARAMETER; no pipe: INTERNAL. */
transport_error_t transport_signal_create(transport_signal_t **out, void *memory, unsigned size,
                                          logging_setup logging);
transport_error_t transport_signal_destroy(transport_signal_t *signal);
transport_wait_object_t *transport_signal_get_wait_object(transport_signal_t *signal);
/* Drains pending raises; an empty pipe is success. */
transport_error_t transport_signal_reset(transport_signal_t *signal);
/* Any number of raises before a wait give one wake-up. Any thread may call it. */
transport_error_t transport_signal_raise(transport_signal_t *signal);

/* ---- Server: a listening abstract unix socket with a fixed table of clients. ---- */

#define TRANSPORT_RECEIVE_BUFFER_SIZE 4096
#define TRANSPORT_HANDSHAKE_REPLY_MAX 256

typedef enum transport_handshake_state_t {
    TRANSPORT_HANDSHAKE_FREE = 0,
    TRANSPORT_HANDSHAKE_CONNECTED = 1,
    TRANSPORT_HANDSHAKE_WAITING_FOR_PID = 2,
    TRANSPORT_HANDSHAKE_ESTABLISHED = 3,
} transport_handshake_state_t;

/* Per client: handshake progress and the kernel's credentials of the peer. */
typedef struct transport_handshake_slot_t {
    uint32_t state; /* transport_handshake_state_t */
    uint32_t hello; /* the kind 2 hello has been accepted */
    uint32_t mode;  /* the mode the peer announced */
    int32_t pid;    /* SO_PEERCRED of the accepted socket */
    uint32_t uid;
    uint32_t pending; /* handshake bytes held at the front of the receive buffer */
    uint64_t accepted_us; /* monotonic time the socket was accepted */
    uint32_t budgeted; /* the slot's descriptor is counted in the server's user budget */
    uint32_t paused;   /* the owner asked that the socket not be read for now */
} transport_handshake_slot_t;

typedef struct transport_socket_slot_t {
    int32_t in_use;
    int32_t closed; /* the peer left; not read again until the owner disconnects the slot */
    int32_t socket; /* -1 when none */
    uint8_t buffer[TRANSPORT_RECEIVE_BUFFER_SIZE];
} transport_socket_slot_t;

typedef struct transport_server_socket_t {
    int listen_socket;
    int capacity;
    transport_socket_slot_t *sockets;
    logging_setup logging;
} transport_server_socket_t;

/* Descriptors each user may hold across the servers that share this budget: a user other than
 * root and a server's trusted user is refused a connection beyond `limit`. The users with
 * connections are counted in a fixed table; a user who finds it full is refused too. No lock:
 * every server sharing it must be driven from one thread at a time, as a server is. */
#define TRANSPORT_BUDGET_USERS 128
typedef struct transport_uid_budget_t {
    uint32_t limit;
    struct {
        uint32_t uid;
        uint32_t held; /* 0: the entry is free */
    } users[TRANSPORT_BUDGET_USERS];
} transport_uid_budget_t;

/* Connections a server closed at once, since its creation, by cause: the owner says so (the
 * transport logs nothing). */
typedef struct transport_refusals_t {
    uint64_t over_share;    /* a user past its share of the slots */
    uint64_t over_budget;   /* a user past its budget of descriptors */
    uint64_t no_slot;       /* every slot taken */
    uint64_t no_descriptor; /* the process out of descriptors (EMFILE and the like) */
    uint32_t last_uid;      /* the user of the last refused connection whose user was known */
} transport_refusals_t;

typedef struct transport_server_t {
    transport_server_socket_t base;
    transport_wait_object_t wait_object;
    uint32_t handshake_kind; /* 1 service schemes, 2 PRP schemes */
    int32_t capacity;
    transport_handshake_slot_t *handshakes;
    int32_t poll_set;     /* epoll descriptor over the listening and client sockets */
    int32_t spare_fd;     /* given up for a moment to shed a connection when out of descriptors */
    int32_t same_process; /* "prp-embedded://": only peers of this process are accepted */
    int32_t accept_paused;
    /* Readiness a lone-server transport_wait already fetched from the poll set, consumed by the
     * next transport_server_process instead of asking the kernel a second time. */
    uint32_t fetched_count;
    uint64_t fetched[32];
    /* The owner's last transport_wait saw nothing ready on this server: the next
     * transport_server_process does not ask the kernel again (what arrived since is reported by
     * the next wait, the poll set being level-triggered). */
    uint32_t known_idle;
    /* A peer that has not finished its handshake this long after it was accepted is closed
     * (0: never); the next look at the clock for such peers. */
    uint64_t handshake_timeout_us;
    uint64_t next_handshake_check_us;
    /* A user other than root and `trusted_uid` holds at most `uid_share` slots (0: any number),
     * and at most what `budget` (may be null) leaves it. */
    int32_t uid_share;
    uint32_t trusted_uid;
    transport_uid_budget_t *budget;
    transport_refusals_t refusals;
} transport_server_t;

/* Bytes a server with `n` clients needs (record and both slots per client, with alignment room). */
#define TRANSPORT_SERVER_MEMORY_SIZE(n)                                                          \
    (sizeof(transport_server_t) + 16u +                                                          \
     (size_t)(n) * (sizeof(transport_handshake_slot_t) + sizeof(transport_socket_slot_t)))
size_t transport_server_memory_size(int max_clients);

typedef enum transport_server_event_kind_t {
    TRANSPORT_SERVER_EVENT_DATA = 0,
    TRANSPORT_SERVER_EVENT_CONNECTED = 1,    /* handshake completed */
    TRANSPORT_SERVER_EVENT_DISCONNECTED = 2, /* peer closed or the socket failed */
    TRANSPORT_SERVER_EVENT_QUERY = 3,        /* the owner fills the handshake data */
} transport_server_event_kind_t;

typedef enum transport_handshake_query_t {
    TRANSPORT_QUERY_CLIENT_ID = 0,
    TRANSPORT_QUERY_SUBSCRIPTION_URL = 1,
    TRANSPORT_QUERY_TIMESYNC_URL = 2,
} transport_handshake_query_t;

typedef struct transport_server_event_t {
    uint32_t kind; /* transport_server_event_kind_t */
    int client;    /* slot index */
    const void *data; /* DATA: the received bytes, valid during the call */
    unsigned size;
    int32_t pid;   /* CONNECTED and QUERY: the kernel's process id of the peer (SO_PEERCRED) */
    uint32_t uid;  /* ... and its user id */
    uint32_t mode; /* CONNECTED: the mode the peer announced */
    uint32_t query; /* QUERY: transport_handshake_query_t */
} transport_server_event_t;

/* One item of a handshake reply: type 0 carries `value`, types 1 and 2 a NUL-terminated `text`. */
typedef struct transport_handshake_data_t {
    int type;
    uint32_t value;
    const char *text;
} transport_handshake_data_t;

/* Nonzero: the event was handled (a query answered). A zero answer to a query drops the client.
 * The text of a query's answer must stay valid and unchanged until transport_server_process
 * returns: the server copies it after the callback has returned. */
typedef int transport_callback_result_t;
typedef transport_callback_result_t (*transport_server_callback_t)(
    const transport_server_event_t *event, transport_handshake_data_t *data, void *user);

/* Listens on "qivra-prp://", "prp-internal://", "prp-embedded://" (PRP handshake) or
 * "qivra-lmsp://", "qivra-mwsp://" (service handshake). Other schemes, modes outside the table
 * or max_clients <= 0: INVALID_PARAMETER; memory below transport_server_memory_size: BUFFER_TOO_SMALL;
 * a socket step failing or a name too long (more than 107 bytes): INTERNAL. */
transport_error_t transport_server_create(transport_server_t **out, const char *url, transport_mode_t mode,
                                          int max_clients, void *memory, unsigned memory_size,
                                          logging_setup logging);
/* Closes every client socket and the listening socket. */
transport_error_t transport_server_destroy(transport_server_t *server);
transport_wait_object_t *transport_server_get_wait_object(transport_server_t *server);
/* Accepts, reads and runs handshakes until nothing is pending; events go to `callback` (`data`
 * is non-null only for queries). Right after a transport_wait it handles what that wait saw:
 * a server the wait found idle is not asked again, and what arrived since waits for the next
 * wait and process. */
transport_error_t transport_server_process(transport_server_t *server, transport_server_callback_t callback,
                                           void *user);
/* Sends every byte to one client, waiting at most timeout_us (in whole milliseconds) each time
 * the socket is full: TIMED_OUT; peer gone: CONNECTION_FAILED. Never disconnects by itself. */
transport_error_t transport_server_send(transport_server_t *server, const void *data, unsigned size, int client,
                                        long long timeout_us);
/* The same with one deadline for the whole message: TIMED_OUT once `total_timeout_us` have
 * passed, however many bytes the peer keeps taking, so a peer reading a trickle cannot hold the
 * sending thread. */
transport_error_t transport_server_send_within(transport_server_t *server, const void *data, unsigned size,
                                               int client, long long total_timeout_us);
/* Writes what the client's socket has room for now, without waiting: `*sent` bytes, 0 when it is
 * full. Peer gone: CONNECTION_FAILED. For a sender that serves other clients while one reads a
 * message slowly, under deadlines of its own, waiting with transport_wait_room. */
transport_error_t transport_server_send_some(transport_server_t *server, const void *data, unsigned size, int client,
                                             unsigned *sent);
/* The descriptor of that client's socket, for a sender that waits for room in it with
 * transport_wait_room (-1: none). */
int transport_server_client_descriptor(const transport_server_t *server, int client);
/* Waits at most timeout_us until one of the sockets has room (or its peer is gone, which the next
 * send tells) or `wake` (may be null) is raised, which is then drained: NO_ERROR, or TIMED_OUT.
 * Negative descriptors are left out. The poll entries are the caller's `entries`, room for
 * `count` + 1: the wake-up's first when given, then one per descriptor in order, whose `revents`
 * tell the caller which sockets had room. */
transport_error_t transport_wait_room(const int *descriptors, int count, transport_signal_t *wake,
                                      unsigned long long timeout_us, struct pollfd *entries);
/* One message of a gathered send. */
typedef struct transport_piece_t {
    const void *data;
    unsigned size;
} transport_piece_t;
/* Writes what the client's socket has room for now of the pieces, in order, without waiting, in
 * as few writes as it takes: `*sent` bytes from the start of the first piece, 0 when it is full
 * (the peer gets the same bytes as from one send_some per piece). Peer gone: CONNECTION_FAILED.
 * For a sender of many clients that keeps what a socket did not take and never waits on one. */
transport_error_t transport_server_send_pieces_some(transport_server_t *server, const transport_piece_t *pieces,
                                                    int count, int client, size_t *sent);
/* The deadline a message of `size` bytes is given: 15 ms, plus 1 ms per 64 KiB beyond the first. */
long long transport_send_deadline_us(unsigned size);
/* transport_server_process that stops after `max_rounds` rounds (one round handles one batch of
 * ready sockets); what is left stays ready for the next call. A peer that writes without end
 * cannot hold the processing thread. max_rounds <= 0: INVALID_PARAMETER. */
transport_error_t transport_server_process_rounds(transport_server_t *server, transport_server_callback_t callback,
                                                  void *user, int max_rounds);
/* Handshake time-out (default 5 s; 0: none). Peers past it are closed by the next process call,
 * without any event, since the owner never saw them. */
#define TRANSPORT_HANDSHAKE_TIMEOUT_US 5000000LL
transport_error_t transport_server_set_handshake_timeout(transport_server_t *server, long long timeout_us);
/* Shares the slots between users: from now on a connection of a user other than root and
 * `trusted_uid` that would hold more than `per_uid` slots (0: no limit), or more descriptors than
 * `budget` (may be null) leaves it, is closed as soon as its credentials are read, before any
 * handshake. per_uid < 0: INVALID_PARAMETER. */
transport_error_t transport_server_share_by_uid(transport_server_t *server, int per_uid, uint32_t trusted_uid,
                                                transport_uid_budget_t *budget);
/* The connections refused so far (the counts only grow). */
transport_error_t transport_server_get_refusals(const transport_server_t *server, transport_refusals_t *out);
/* Stops (paused nonzero) or resumes reading an established client: while paused, what it writes
 * waits in its socket (and the peer's writes block once that is full), and only its leaving is
 * reported. INVALID_PARAMETER for a slot without an established client. */
transport_error_t transport_server_pause_reading(transport_server_t *server, int client, int paused);
/* Closes that client's socket and frees its slots. */
transport_error_t transport_server_disconnect_client(transport_server_t *server, int client);
/* The kernel's credentials of an accepted client (any state but free); outputs may be null. */
transport_error_t transport_server_get_client_credentials(transport_server_t *server, int client,
                                                          int32_t *pid, uint32_t *uid);
/* Bytes written to an accepted client (any state but free) that it has not read yet, as the
 * kernel's socket diagnostics tell them: what a reader that fell behind has to catch up on.
 * CONNECTION_FAILED when the kernel does not say (no peer any more, no diagnostics). */
transport_error_t transport_server_get_client_unread(transport_server_t *server, int client, uint64_t *bytes);

/* ---- Client: connects to a URL and runs the scheme's handshake as the connecting side. ---- */

typedef void (*transport_handshake_callback_t)(const transport_handshake_data_t *items, int count, void *user);
/* Called at least every 5 ms while the client waits for its connection or a handshake reply. */
typedef void (*transport_wait_callback_t)(void *user);
/* true asks for more data, false stops the receive (OPERATION_ABORTED). */
typedef bool (*transport_receive_callback_t)(const void *data, unsigned size, void *user);

typedef struct transport_client_socket_t {
    int socket; /* -1 when closed */
    uint8_t buffer[TRANSPORT_RECEIVE_BUFFER_SIZE];
    logging_setup logging;
} transport_client_socket_t;

typedef struct transport_client_t {
    transport_client_socket_t base;
    transport_wait_object_t wait_object;
    logging_setup logging;
} transport_client_t;

/* Schemes: "qivra-zvp://", "vok-tcp://", "qivra-lmsp://", "qivra-mwsp://", "qivra-prp://",
 * "prp-internal://", "prp-embedded://". Each step waits at most timeout_us. A failed handshake
 * gives CONNECTION_FAILED and still stores the client in `out`: destroy it. Callbacks may be null.
 * A "prp-embedded://" server must be in this process, else CONNECTION_FAILED. */
transport_error_t transport_client_create(transport_client_t **out, const char *url, transport_mode_t mode,
                                          unsigned long long timeout_us,
                                          transport_handshake_callback_t handshake_callback,
                                          void *handshake_user, transport_wait_callback_t wait_callback,
                                          void *wait_user, void *memory, unsigned memory_size,
                                          logging_setup logging);
/* Shuts down and closes the socket; destroying again does nothing. */
transport_error_t transport_client_destroy(transport_client_t *client);
/* Ready when data arrived or the peer closed; null for a null client. */
transport_wait_object_t *transport_client_get_wait_object(transport_client_t *client);
transport_error_t transport_client_send(transport_client_t *client, const void *data, unsigned size,
                                        long long timeout_us);
/* The kernel's credentials (SO_PEERCRED) of the connected server; outputs may be null. No
 * socket or a socket without credentials (IPv4): CONNECTION_FAILED. */
transport_error_t transport_client_get_peer_credentials(transport_client_t *client, int32_t *pid, uint32_t *uid);
/* Hands every available chunk (at most 4096 bytes) to `callback` until the socket is empty
 * (NO_ERROR), the peer closed (CONNECTION_FAILED, after the buffered bytes) or the callback
 * returned false (OPERATION_ABORTED). */
transport_error_t transport_client_receive(transport_client_t *client, transport_receive_callback_t callback,
                                           void *user);
/* The same, taking at most `max_bytes` in this call (chunks are cut to fit the bound): the rest
 * stays queued for the next call, and the socket stays ready for a wait. NO_ERROR also when the
 * bound was reached with more queued. */
transport_error_t transport_client_receive_bounded(transport_client_t *client, transport_receive_callback_t callback,
                                                   void *user, unsigned long long max_bytes);

/* ---- Waiting ---- */

/* Waits until one object is readable; `ready` (may be null) gets the first ready index in array
 * order, and a ready signal chosen that way is drained. Null array or bad object:
 * INVALID_PARAMETER; nothing to wait on: INTERNAL; time-out or interruption: TIMED_OUT. */
transport_error_t transport_wait(transport_wait_object_t **objects, int count, unsigned long long timeout_us,
                                 int *ready);
/* As transport_wait, with the poll entries in the caller's `entries` (room for `count`): a wait
 * over more objects than transport_wait holds on its stack (64) then allocates nothing. */
transport_error_t transport_wait_with(transport_wait_object_t **objects, int count, unsigned long long timeout_us,
                                      int *ready, struct pollfd *entries);

#ifdef __cplusplus
}
#endif

#endif
