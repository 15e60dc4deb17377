// Error texts and names of the public interface, and the map from PRP errors.
#include "client/context/api_errors.h"

#include <array>
#include <cstdio>

#include "client/context/api_context.h"

namespace {

struct error_entry {
    const char *name;
    const char *text;
};

// Indexed by code; codes 2 and 19 are reserved and have neither.
constexpr std::array<error_entry, 20> errors = {{
    {"QIVRA_ERROR_NO_ERROR", "No error."},
    {"QIVRA_ERROR_INTERNAL", "Internal error. Not recoverable. Please contact support."},
    {nullptr, nullptr},
    {"QIVRA_ERROR_NOT_SUPPORTED", "Attempt to use a feature which is not supported."},
    {"QIVRA_ERROR_NOT_AVAILABLE", "No device is available."},
    {"QIVRA_ERROR_CONNECTION_FAILED", "Connection to the eye tracker was lost or could not be established."},
    {"QIVRA_ERROR_TIMED_OUT", "The wait timed out after the specified time period."},
    {"QIVRA_ERROR_ALLOCATION_FAILED", "Memory could not be allocated."},
    {"QIVRA_ERROR_INVALID_PARAMETER", "API usage error: Invalid parameter."},
    {"QIVRA_ERROR_CALIBRATION_ALREADY_STARTED", "API usage error: Calibration already started."},
    {"QIVRA_ERROR_CALIBRATION_NOT_STARTED", "API usage error: Calibration not started."},
    {"QIVRA_ERROR_ALREADY_SUBSCRIBED", "API usage error: Already subscribed."},
    {"QIVRA_ERROR_NOT_SUBSCRIBED", "API usage error: Not subscribed."},
    {"QIVRA_ERROR_OPERATION_FAILED", "Operation failed."},
    {"QIVRA_ERROR_CONFLICTING_API_INSTANCES", "API usage error: Conflicting API instances."},
    {"QIVRA_ERROR_CALIBRATION_BUSY", "Another client is currently calibrating the device."},
    {"QIVRA_ERROR_CALLBACK_IN_PROGRESS", "API usage error: An API function was called from within an API callback."},
    {"QIVRA_ERROR_TOO_MANY_SUBSCRIBERS", "Too many subscribers for requested stream."},
    {"QIVRA_ERROR_CONNECTION_FAILED_DRIVER", "A connection failure occurred in the platform runtime driver."},
    {nullptr, nullptr},
}};

// Looks a code up by using its value as an index. It gives null past the table's 20 rows or on a
// reserved row, so callers fall back to their "Undefined" text. For example, code 7 gives the
// allocation row, while codes 2 and 25 both give null.
const error_entry *find(qivra_error_t error) {
    // The cast to unsigned turns a negative enum value into a large one, so the single bound check
    // below also refuses it.
    auto code = static_cast<uint32_t>(error);
    if (code >= errors.size() || !errors[code].name)
        return nullptr;
    return &errors[code];
}

// Indexed by prp_error_enum_t; 17 and 19 keep their own numbers (reserved on both sides).
constexpr std::array<int, 20> from_prp = {
    QIVRA_ERROR_NO_ERROR,          QIVRA_ERROR_INTERNAL,
    QIVRA_ERROR_NOT_SUPPORTED,     QIVRA_ERROR_CONNECTION_FAILED,
    QIVRA_ERROR_ALREADY_SUBSCRIBED, QIVRA_ERROR_NOT_SUBSCRIBED,
    QIVRA_ERROR_INTERNAL,          QIVRA_ERROR_OPERATION_FAILED,
    QIVRA_ERROR_INVALID_PARAMETER, QIVRA_ERROR_INTERNAL,
    QIVRA_ERROR_ALLOCATION_FAILED, QIVRA_ERROR_NOT_AVAILABLE,
    QIVRA_ERROR_INTERNAL,          QIVRA_ERROR_INTERNAL,
    QIVRA_ERROR_CALIBRATION_BUSY,  QIVRA_ERROR_CALIBRATION_NOT_STARTED,
    QIVRA_ERROR_TOO_MANY_SUBSCRIBERS, 2,
    QIVRA_ERROR_CONNECTION_FAILED_DRIVER, 19,
};

} // namespace

// A known code returns a static string that stays valid for the whole run. An unknown one returns
// a per-thread buffer that the same thread's next unknown code overwrites.
const char *qivra_error_message(qivra_error_t error) {
    if (const error_entry *entry = find(error))
        return entry->text;
    // Per thread, so two threads naming unknown codes never see each other's text.
    thread_local char text[64];
    // For example, code 0x2a reads "Undefined error (0x2a). Please contact support."
    std::snprintf(text, sizeof text, "Undefined error (0x%x). Please contact support.", static_cast<unsigned>(error));
    return text;
}

// Does the same lookup as qivra_error_message but returns the constant's name. Its buffer for
// unknown codes is separate from the message's, so asking for both for one code keeps both
// strings.
const char *qivra_error_name(qivra_error_t error) {
    if (const error_entry *entry = find(error))
        return entry->name;
    thread_local char name[64];
    std::snprintf(name, sizeof name, "Undefined qivra error (0x%x).", static_cast<unsigned>(error));
    return name;
}

// Maps a PRP value by index into from_prp, and any value at or past 20 becomes INTERNAL. For
// example, PRP value 3 gives CONNECTION_FAILED, value 14 gives CALIBRATION_BUSY and value 40 gives
// INTERNAL.
qivra_error_t qivra_error_from_prp_error_enum(prp_error_enum_t error) {
    auto code = static_cast<uint32_t>(error);
    return code < from_prp.size() ? static_cast<qivra_error_t>(from_prp[code]) : QIVRA_ERROR_INTERNAL;
}

void internal_log_failure(const qivra_api_t *api, const char *unit, int line, const char *name, uint32_t code,
                          const char *function, qivra_log_level_t level, const char *cause) {
    // A null cause makes both trailing parts empty, so the line ends at the quoted function name.
    // The code is printed as eight hex digits, so 7 appears as 00000007.
    internal_logf(api, level, "%s(%i): error \"%s\" (%08x) in function \"%s\"%s%s", unit, line, name, code, function,
                  cause ? ": " : "", cause ? cause : "");
}

// Returns the error unchanged, so a caller can log and fail in one step with "return
// QIVRA_FAIL(...)".
qivra_error_t internal_log_qivra_error(const qivra_api_t *api, const char *unit, int line, qivra_error_t error,
                                       const char *function, qivra_log_level_t level, const char *cause) {
    internal_log_failure(api, unit, line, qivra_error_name(error), static_cast<uint32_t>(error), function, level,
                         cause);
    return error;
}
