// The tracker factory, destroy, error names and the factory's error reporter.
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "runtime/tracker/tracker_usb_zvp.h"

namespace {

constexpr const char *k_error_names[] = {
    "TRACKER_ERROR_NO_ERROR",          "TRACKER_ERROR_INTERNAL",
    "TRACKER_ERROR_NOT_SUPPORTED",     "TRACKER_ERROR_INVALID_PARAMETER",
    "TRACKER_ERROR_CONNECTION_FAILED", "TRACKER_ERROR_BUFFER_TOO_SMALL",
    "TRACKER_ERROR_ALLOCATION_FAILED", "TRACKER_ERROR_OPERATION_FAILED",
    "TRACKER_ERROR_FIRMWARE_NO_RESPONSE", "TRACKER_ERROR_BAD_STATE",
    "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS", "TRACKER_ERROR_UNAUTHORIZED",
};

// Schemes the factory recognises, in the order they are compared.
constexpr std::string_view k_schemes[] = {"qivra-zvp://", "vok-tcp://", TRACKER_USB_URL_PREFIX, "qivra-custom://"};

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

extern "C" {

const char *tracker_error_name(int error, char buffer[64]) {
    if (error >= 0 && error < static_cast<int>(std::size(k_error_names))) return k_error_names[error];
    std::snprintf(buffer, 64, "Undefined tracker error (0x%x).", static_cast<unsigned>(error));
    return buffer;
}

size_t tracker_object_size(void) { return sizeof(tracker_usb_zvp_t); }

tracker_error_t tracker_report_error(const tracker_log_handler_t *log, tracker_error_t error, const char *file,
                                     const char *function, int line) {
    if (error == TRACKER_ERROR_NO_ERROR) return error;
    if (!log || !log->log) return error;
    char name[64];
    char text[256];
    std::snprintf(text, sizeof text, "%s(%i): error \"%s\" (%08x) in function \"%s\"", base_name(file), line,
                  tracker_error_name(error, name), static_cast<unsigned>(error), function);
    log->log(log->user, 0, text);
    return error;
}

tracker_error_t tracker_create(tracker_t **out, const tracker_config_t *config, const tracker_custom_alloc_t *alloc,
                               const tracker_log_handler_t *log, void *memory, size_t memory_size,
                               tracker_after_connect_fn after_connect, void *after_connect_user) {
    if (!out || !config || !memory)
        return tracker_report_error(log, TRACKER_ERROR_INVALID_PARAMETER, __FILE__, "tracker_create", __LINE__);
    // The URL is a fixed array of the caller's: never read past it.
    const std::string_view url(config->url, strnlen(config->url, sizeof config->url));
    int scheme = -1;
    for (int i = 0; i < static_cast<int>(std::size(k_schemes)) && scheme < 0; ++i)
        if (url.substr(0, k_schemes[i].size()) == k_schemes[i]) scheme = i;
    if (scheme < 0) return TRACKER_ERROR_INVALID_PARAMETER;
    if (k_schemes[scheme] != TRACKER_USB_URL_PREFIX)
        return tracker_report_error(log, TRACKER_ERROR_NOT_SUPPORTED, __FILE__, "tracker_create", __LINE__);
    if (memory_size < sizeof(tracker_usb_zvp_t) || reinterpret_cast<uintptr_t>(memory) % alignof(tracker_usb_zvp_t))
        return tracker_report_error(log, TRACKER_ERROR_BUFFER_TOO_SMALL, __FILE__, "tracker_create", __LINE__);
    std::memset(memory, 0, sizeof(tracker_usb_zvp_t));
    auto *tracker = new (memory) tracker_usb_zvp_t();
    tracker_error_t e = tracker->initialize(config, alloc, log, after_connect, after_connect_user);
    if (e != TRACKER_ERROR_NO_ERROR) {
        tracker->~tracker_usb_zvp_t();
        return tracker_report_error(log, e, __FILE__, "tracker_create", __LINE__);
    }
    *out = tracker;
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_destroy(tracker_t *tracker) {
    if (!tracker) return TRACKER_ERROR_INTERNAL;
    tracker->terminate();
    tracker->~tracker_t();
    return TRACKER_ERROR_NO_ERROR;
}

}  // extern "C"
