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

/* Usage-statistics sink; every creator in the system passes none (null). */
typedef struct zozo_statistics_logger_t zozo_statistics_logger_t;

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
