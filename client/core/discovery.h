/* Discovery of older trackers that serve the tracker protocol themselves: listening abstract
 * sockets named "QIVRA-<name>" ("qivra-zvp://<name>") and the tracker TCP port on fixed IPv4
 * addresses ("vok-tcp://<address>"). Exported with C linkage, with a log hook of its own.
 *
 * Runs on the caller's thread and keeps no state; the receiver is called once per URL found,
 * the URL valid only during the call. Only a URL too long for 255 characters is an error: an
 * unreadable socket table and unreachable hosts find nothing. */
#ifndef QIVRA_CLIENT_CORE_DISCOVERY_H
#define QIVRA_CLIENT_CORE_DISCOVERY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum discovery_log_level_t {
    DISCOVERY_LOG_LEVEL_ERROR = 0,
    DISCOVERY_LOG_LEVEL_WARNING = 1,
    DISCOVERY_LOG_LEVEL_INFO = 2,
    DISCOVERY_LOG_LEVEL_DEBUG = 3,
    DISCOVERY_LOG_LEVEL_TRACE = 4
} discovery_log_level_t;

typedef struct discovery_custom_log_t {
    void *log_context;
    void (*log_func)(void *log_context, discovery_log_level_t level, const char *text);
} discovery_custom_log_t;

typedef enum discovery_error_t { DISCOVERY_ERROR_NO_ERROR = 0, DISCOVERY_ERROR_INTERNAL = 1 } discovery_error_t;

typedef void (*discovery_receiver_t)(const char *url, void *user_data);

#define DISCOVERY_FLAG_PRIVATE_NETWORK 2u /* probe the tracker port on the private address */
#define DISCOVERY_FLAG_LOOPBACK 4u        /* probe the tracker port on 127.0.0.1 */
#define DISCOVERY_FLAG_LOCAL_SOCKETS 8u   /* listening "QIVRA-" abstract sockets */

/* The socket scan (flag 8), then the TCP probe (flags 4 and 2, loopback first): one wait of at
 * most 200 ms over every probe at once. Other bits are ignored. The first failure is logged
 * through `log` (may be null) and returned. */
discovery_error_t discovery_enumerate_devices(const discovery_custom_log_t *log, discovery_receiver_t receiver,
                                              void *user_data, uint32_t flags);

#ifdef __cplusplus
}

namespace qivra_discovery {

/* Where discovery looks; tests point it at their own socket table and port. Not synchronised:
 * change it only while no discovery runs. */
struct discovery_places_t {
    const char *socket_table;    /* "/proc/net/unix" */
    const char *tcp_port;        /* "4455" */
    const char *private_address; /* the build's private-range address for flag 2 */
    int probe_wait_ms;           /* 200 */
};
discovery_places_t &discovery_places();

} // namespace qivra_discovery
#endif

#endif
