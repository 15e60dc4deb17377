// The factory of the USB tracker object. It lives apart from the C entries, the error names and the
// reporter, so that tests above the tracker link a fake object with its own factory.
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "runtime/tracker/tracker_usb_zvp.h"

namespace {

// Schemes the factory recognises, in the order they are compared.
constexpr std::string_view k_schemes[] = {"qivra-zvp://", "vok-tcp://", TRACKER_USB_URL_PREFIX, "qivra-custom://"};

}  // namespace

extern "C" {

size_t tracker_object_size(void) { return sizeof(tracker_usb_zvp_t); }

tracker_error_t tracker_create(tracker_t **out, const tracker_config_t *config, const tracker_custom_alloc_t *alloc,
                               const tracker_log_handler_t *log, void *memory, size_t memory_size,
                               tracker_after_connect_fn after_connect, void *after_connect_user,
                               const tracker_timeouts_t *timeouts) {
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
    auto *tracker = new (memory) tracker_usb_zvp_t(timeouts ? *timeouts : tracker_timeouts_default());
    tracker_error_t e = tracker->initialize(config, alloc, log, after_connect, after_connect_user);
    if (e != TRACKER_ERROR_NO_ERROR) {
        tracker->~tracker_usb_zvp_t();
        return tracker_report_error(log, e, __FILE__, "tracker_create", __LINE__);
    }
    *out = tracker;
    return TRACKER_ERROR_NO_ERROR;
}

}  // extern "C"
