// TEMPORARY placeholder until the IPC server lands: creation reports the server as unavailable.
#include "foundation/qivra_build.h"
#include "ipc/zozo.h"

extern "C" zozo_error_t zozo_create(zozo_t **out, platmod_t *platmod, zozo_log_t log,
                                    zozo_statistics_logger_t *statistics) {
    // Only out and platmod are checked; log and statistics are never looked at.
    if (out == nullptr || platmod == nullptr) {
        return ZOZO_ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    // Valid arguments still fail with the internal error, and *out is cleared first so the caller
    // holds no server.
    return ZOZO_ERROR_INTERNAL;
}

extern "C" zozo_error_t zozo_start(zozo_t *server) {
    // Start, stop and destroy report invalid parameter for null and the internal error for any
    // other pointer.
    return server == nullptr ? ZOZO_ERROR_INVALID_PARAMETER : ZOZO_ERROR_INTERNAL;
}

extern "C" zozo_error_t zozo_stop(zozo_t *server) {
    return server == nullptr ? ZOZO_ERROR_INVALID_PARAMETER : ZOZO_ERROR_INTERNAL;
}

extern "C" zozo_error_t zozo_destroy(zozo_t *server) {
    return server == nullptr ? ZOZO_ERROR_INVALID_PARAMETER : ZOZO_ERROR_INTERNAL;
}
