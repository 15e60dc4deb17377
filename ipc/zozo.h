/* IPC server `zozo`: what its owner calls to create, start, stop and destroy it.
 *
 * Conventions: every function returns a `zozo_error_t`; outputs come first (`out`). A failed
 * creation leaves nothing behind and `*out` null. The log function is called from every thread of
 * the server and of the platform module it serves; the line is valid only during the call. The
 * log-retrieval function may be null. */
#ifndef QIVRA_IPC_ZOZO_H
#define QIVRA_IPC_ZOZO_H

#include "ipc/platmod.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zozo_t zozo_t;

/* One client connection of a device: its handle manager slot and the slot's generation when the
 * handle was made. All bits set in both words: no client. */
typedef struct zozo_client_handle_t {
    uint32_t generation;
    uint32_t index;
} zozo_client_handle_t;

/* Usage-statistics sink, kept by pointer; every creator in the system passes none (null). All
 * three callbacks must be set for any event to be reported; they run on the server's threads. */
typedef struct zozo_statistics_logger_t {
    void *user;
    void (*client_connected)(void *user, zozo_client_handle_t client, const char *first,
                             const char *second);
    void (*client_disconnected)(void *user, zozo_client_handle_t client);
    /* `name` is "lumora.usages.client." and an event name; `text` is always empty. */
    void (*counter)(void *user, zozo_client_handle_t client, const char *name, const char *text);
} zozo_statistics_logger_t;

/* The allocator the server takes its records, client contexts and message payloads from. */
typedef struct zozo_custom_alloc_t {
    void *user;
    void *(*alloc)(void *user, size_t size);
    void (*free)(void *user, void *block);
} zozo_custom_alloc_t;

typedef enum zozo_error_t QIVRA_U32_ENUM {
    ZOZO_ERROR_NO_ERROR = 0,
    ZOZO_ERROR_INVALID_PARAMETER = 1,
    ZOZO_ERROR_ALLOCATION_FAILED = 2,
    ZOZO_ERROR_INTERNAL = 3,
} zozo_error_t;

/* "ZOZO_ERROR_NO_ERROR" ... "ZOZO_ERROR_INTERNAL"; any other value gives
 * "Undefined zozo error (0x%x).", kept in a per-thread buffer until the thread's next call. */
const char *zozo_error_name(zozo_error_t error);
/* A short English description; the undefined text for any other value. */
const char *zozo_error_text(zozo_error_t error);

typedef enum zozo_log_level_t QIVRA_U32_ENUM {
    ZOZO_LOG_LEVEL_ERROR = 0,
    ZOZO_LOG_LEVEL_WARNING = 1,
    ZOZO_LOG_LEVEL_INFO = 2,
    ZOZO_LOG_LEVEL_DEBUG = 3,
} zozo_log_level_t;

typedef struct zozo_log_t zozo_log_t;

typedef void (*zozo_log_func_t)(void *user, zozo_log_level_t level, const char *line);
/* Calls `receiver(list, context)` once with the owner's log files (possibly none); the owner
 * frees the list after the receiver returns. */
typedef void (*zozo_log_retrieval_func_t)(const zozo_log_t *log,
                                          platmod_log_files_receiver_t receiver, void *context);

/* The owner's log hooks, copied by the server. */
struct zozo_log_t {
    zozo_log_func_t log;
    zozo_log_retrieval_func_t retrieve; /* may be null */
    void *user;                         /* first argument of `log` */
};

/* Threaded server on the "qivra-prp://" channels serving `platmod`, which it starts. */
zozo_error_t zozo_create(zozo_t **out, platmod_t *platmod, zozo_log_t log,
                         zozo_statistics_logger_t *statistics);
/* The library's server: no threads of its own, on the "prp-embedded://" channels; the owner
 * drives it with the two steps below instead of starting it. */
zozo_error_t zozo_embedded_create(zozo_t **out, platmod_t *platmod, zozo_log_t log, zozo_custom_alloc_t allocator);
/* Device-list changes and commands, one poll of every socket (never blocking), changes and
 * commands again, then the timesync and command answers of every device. */
void zozo_embedded_manually_receive_and_process_commands(zozo_t *server);
/* Hands the queued packages of every device to their subscriber. */
void zozo_embedded_manually_process_subscriptions(zozo_t *server);
/* The URL the owner's application knows the served tracker by, named in the lines about records
 * the application missed (cut at 255 bytes). */
void zozo_embedded_name_tracker(zozo_t *server, const char *url);
/* Packages handed to subscribers and not given back yet (on their way, or being read): each holds
 * a message of its device's pool until its reader gives it back. */
uint32_t zozo_embedded_packages_out(zozo_t *server);
/* Starts the client thread. On failure the server has been destroyed: do not use it again. */
zozo_error_t zozo_start(zozo_t *server);
/* Stops and joins the client thread. */
zozo_error_t zozo_stop(zozo_t *server);
/* Resets the devices, stops the platform module (which its owner destroys afterwards), joins the
 * threads and frees the server. */
zozo_error_t zozo_destroy(zozo_t *server);

#ifdef __cplusplus
}
#endif

#endif
