/* Socket front end of the simulated tracker: listens as an older tracker does.
 *
 * - Abstract unix socket "QIVRA-" + name (no trailing NUL in the address): every client first
 *   sends one hello byte, the channel: 1 command (zvp), 3 timesync (18-byte packets), 4 a third
 *   channel that is accepted and otherwise ignored; any other byte closes the connection.
 * - TCP on the configured address and port (4455 on real trackers): a command channel, no hello.
 * - UDP on the configured port (4457 on real trackers): timesync datagrams, one reply each.
 * Each command channel is one connection of the tracker core. Several clients may be connected at
 * once. The server runs one thread of its own; all functions may be called from any thread but
 * not from the tracker's callbacks. Errors are returned; outputs come last. The server lives in a
 * block the caller provides (sim_socket_server_size() bytes, aligned as malloc aligns) and the
 * tracker must outlive it.
 */
#ifndef QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_SOCKET_H
#define QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_SOCKET_H

#include "tests/support/simtracker/sim_tracker.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sim_socket_config {
    const char *name;    /* abstract socket name after "QIVRA-"; null or "" = no unix socket */
    int tcp_port;        /* -1 none, 0 any free port, else this port */
    int udp_port;        /* -1 none, 0 any free port, else this port */
    const char *address; /* IPv4 address to bind; null = "127.0.0.1" */
} sim_socket_config_t;

/* name, TCP 4455, UDP 4457 on 127.0.0.1: what an older tracker offers. */
void sim_socket_config_default(sim_socket_config_t *out, const char *name);

typedef struct sim_socket_server sim_socket_server_t;

size_t sim_socket_server_size(void);

/* Binds every configured socket and starts the server thread. A name or port already in use is
 * SIM_ERROR_SYSTEM. */
sim_error_t sim_socket_server_create(void *memory, size_t size, sim_tracker_t *tracker,
                                     const sim_socket_config_t *config, sim_socket_server_t **out);

/* The abstract unix socket under `name` alone, no TCP or UDP (their fixed ports belong to one
 * process of the machine at a time): the server a test of its own wants. */
sim_error_t sim_socket_server_create_named(void *memory, size_t size, sim_tracker_t *tracker, const char *name,
                                           sim_socket_server_t **out);

/* Closes every client and socket, stops the thread. */
void sim_socket_server_destroy(sim_socket_server_t *server);

/* Bound ports (useful after asking for port 0); -1 when that socket is not open. */
int sim_socket_server_tcp_port(const sim_socket_server_t *server);
int sim_socket_server_udp_port(const sim_socket_server_t *server);

/* Faults of the timesync answers (stream and UDP alike). */
typedef enum sim_timesync_fault_kind {
    SIM_TIMESYNC_NORMAL = 0,
    SIM_TIMESYNC_DROP = 1,      /* no answer */
    SIM_TIMESYNC_WRONG_ID = 2,  /* the answer carries the request's id + 1 */
    SIM_TIMESYNC_KIND_2 = 3,    /* a version answer (kind 2) instead */
    SIM_TIMESYNC_SHORT = 4,     /* 17 bytes */
    SIM_TIMESYNC_LONG = 5,      /* 19 bytes */
    SIM_TIMESYNC_TWICE = 6,     /* two answers in one write */
    SIM_TIMESYNC_SPLIT = 7,     /* the first 7 bytes, the rest 30 ms later (stream only) */
} sim_timesync_fault_kind_t;

/* The next `count` timesync requests (0: every one until replaced) are answered so. */
sim_error_t sim_socket_server_timesync_fault(sim_socket_server_t *server, sim_timesync_fault_kind_t kind,
                                             uint32_t count);

/* Connections accepted so far on a channel: 1 command (hello 1 and TCP), 3 timesync, 4 third. */
unsigned sim_socket_server_accept_count(const sim_socket_server_t *server, unsigned channel);

/* Clients connected now (all channels). */
unsigned sim_socket_server_client_count(const sim_socket_server_t *server);

/* The longest the tracker's bytes waited in the front end before the socket took them, since
 * the last call (which this one restarts). With sim_tracker_take_longest_row_delay_us it tells
 * how far behind its rows the simulated tracker reached the host. */
uint64_t sim_socket_server_take_longest_send_delay_us(sim_socket_server_t *server);

#ifdef __cplusplus
}
#endif

#endif
