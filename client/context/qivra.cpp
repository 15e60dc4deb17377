// The common entry points: context, version, clock.
#include <cstdio>
#include "client/context/api_context.h"
#include "client/context/api_errors.h"

namespace {

// Unit name that starts each failure line of these functions.
constexpr const char *unit = "qivra";

} // namespace

// Fills all four version parts. A null pointer returns INVALID_PARAMETER without a log line, as
// there is no context to log through.
qivra_error_t qivra_get_api_version(qivra_version_t *version) {
    if (!version)
        return QIVRA_ERROR_INVALID_PARAMETER;
    *version = qivra_version_t{QIVRA_API_VERSION_MAJOR, QIVRA_API_VERSION_MINOR, QIVRA_API_VERSION_PATCH,
                               QIVRA_API_VERSION_BUILD};
    return QIVRA_ERROR_NO_ERROR;
}

// Checks the arguments before anything is allocated. A custom allocator needs both of its
// functions and a custom log needs its function; otherwise the call returns INVALID_PARAMETER.
qivra_error_t qivra_api_create(qivra_api_t **api, const qivra_custom_alloc_t *custom_alloc,
                               const qivra_custom_log_t *custom_log) {
    // Nothing can be logged yet: there is no context to log through.
    if (!api)
        return QIVRA_ERROR_INVALID_PARAMETER;
    if (custom_alloc && (!custom_alloc->malloc_func || !custom_alloc->free_func))
        return QIVRA_ERROR_INVALID_PARAMETER;
    if (custom_log && !custom_log->log_func)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return internal_api_context_create(api, custom_alloc, custom_log);
}

qivra_error_t qivra_api_destroy(qivra_api_t *api) {
    // A call from within a callback of this context is refused and logged, and the context stays.
    if (api && is_callback_in_progress(api))
        return QIVRA_FAIL(api, unit, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    if (!api)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // Destroying is refused while any device is open. For example, with 2 open the cause reads "2
    // device(s) still open; destroy them first", and the context stays usable.
    if (const uint32_t open = api->open_devices.load(std::memory_order_acquire); open != 0) {
        char cause[64];
        std::snprintf(cause, sizeof cause, "%u device(s) still open; destroy them first", open);
        return QIVRA_FAIL_BECAUSE(api, unit, QIVRA_ERROR_INVALID_PARAMETER, cause);
    }
    return internal_api_context_destroy(api);
}

// A null api returns INVALID_PARAMETER unlogged, while a null output pointer is logged through the
// context.
qivra_error_t qivra_system_clock(qivra_api_t *api, int64_t *time_stamp_us) {
    if (!api)
        return QIVRA_ERROR_INVALID_PARAMETER;
    if (!time_stamp_us)
        return QIVRA_FAIL(api, unit, QIVRA_ERROR_INVALID_PARAMETER);
    internal_system_clock(api, time_stamp_us);
    return QIVRA_ERROR_NO_ERROR;
}
