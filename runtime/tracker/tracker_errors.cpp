// Error names and the error reporter of the tracker library, shared by every tracker object.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "runtime/tracker/tracker.h"

namespace {

// Names indexed by error value, so their order must follow the enum's values; the assert below
// checks only the count.
constexpr const char *k_error_names[] = {
    "TRACKER_ERROR_NO_ERROR",          "TRACKER_ERROR_INTERNAL",
    "TRACKER_ERROR_NOT_SUPPORTED",     "TRACKER_ERROR_INVALID_PARAMETER",
    "TRACKER_ERROR_CONNECTION_FAILED", "TRACKER_ERROR_BUFFER_TOO_SMALL",
    "TRACKER_ERROR_ALLOCATION_FAILED", "TRACKER_ERROR_OPERATION_FAILED",
    "TRACKER_ERROR_FIRMWARE_NO_RESPONSE", "TRACKER_ERROR_BAD_STATE",
    "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS", "TRACKER_ERROR_UNAUTHORIZED",
};
static_assert(std::size(k_error_names) == TRACKER_ERROR_UNAUTHORIZED + 1, "one name per tracker error");

// Returns what follows the last '/', e.g. "runtime/tracker/x.cpp" gives "x.cpp"; a path without
// one is returned whole.
const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

extern "C" {

// Known codes get a static name; any other value is formatted into the caller's buffer, which then
// must outlive the returned pointer, e.g. -1 gives "Undefined tracker error (0xffffffff).".
const char *tracker_error_name(int error, char buffer[64]) {
    if (error >= 0 && error < static_cast<int>(std::size(k_error_names))) return k_error_names[error];
    std::snprintf(buffer, 64, "Undefined tracker error (0x%x).", static_cast<unsigned>(error));
    return buffer;
}

tracker_error_t tracker_report_error(const tracker_log_handler_t *log, tracker_error_t error, const char *file,
                                     const char *function, int line) {
    // The error is returned in every case, so callers can wrap any result and return it.
    if (error == TRACKER_ERROR_NO_ERROR) return error;
    if (!log || !log->log) return error;
    char name[64];
    char text[256];
    // Longer text is cut at 255 characters by snprintf.
    std::snprintf(text, sizeof text, "%s(%i): error \"%s\" (%08x) in function \"%s\"", base_name(file), line,
                  tracker_error_name(error, name), static_cast<unsigned>(error), function);
    log->log(log->user, 0, text);
    return error;
}

}  // extern "C"
