// Error names, the client's failure line and runtime discovery.
#include <cstdio>

#include "client/prp/prp_client_internal.h"
#include "foundation/prp/prp_log.h"

namespace prp_client_internal {

void log_error(const logging_setup &logging, prp_error_enum_t error, int line, const char *function) {
    prp_log::failure_line(logging, string_from_prp_error_enum(error), uint32_t(error), "PRP", "prp_client", line,
                          function, LOGGING_LEVEL_DEBUG);
}

} // namespace prp_client_internal

extern "C" {

const char *string_from_prp_error_enum(prp_error_enum_t error) {
    // The codec names the runtime's value 19 too; this library has no name for it. Undefined
    // texts go into a buffer per thread, so two threads never share one.
    if (error == PRP_ERROR_ENUM_UNAUTHORIZED) {
        static thread_local char buffer[64];
        std::snprintf(buffer, sizeof buffer, "Undefined prp_enum error (0x%x).", unsigned(error));
        return buffer;
    }
    return prp_error_enum_name(error);
}

prp_error_t prp_client_enumerate_devices(logging_setup log, prp_client_enumerate_callback_t callback, void *user) {
    const prp_error_t result = platform_enumerate_devices(log, callback, user);
    if (result != PRP_ERROR_NO_ERROR)
        prp_log::failure_line(log, prp_error_name(result), result, "prp-client", "prp_client", __LINE__,
                              "prp_client_enumerate_devices", LOGGING_LEVEL_DEBUG);
    return result;
}

} // extern "C"
