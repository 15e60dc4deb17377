// Helpers every device-mode object uses: text and progress records, completions, legacy stubs.
#include "runtime/usb/usbman_dmo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Formats into a 512-byte stack buffer, so the record's text is valid only during the sink call,
// and a sink that posts must copy it.
extern "C" void dmo_send_text(const dmo_ops_t *object, uint32_t limit, const char *format, ...) {
    if (!object || !object->sink) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the untruncated length: a 600-character text gives n 600, clamped to 511,
    // then to `limit` (say 255), and the NUL goes at that cut.
    uint32_t len = uint32_t(n) < sizeof text ? uint32_t(n) : uint32_t(sizeof text - 1);
    if (len > limit) len = limit;
    text[len] = '\0';
    usbman_completion_t r{USBMAN_COMPLETION_TEXT, 0, object->device_id, 0, nullptr, text, len};
    object->sink(&r);
}

extern "C" void dmo_send_progress(const dmo_ops_t *object, uint32_t mode, uint8_t percent) {
    if (!object || !object->sink) return;
    // Eight zeroed bytes: the mode in host byte order at 0 to 3, the percentage at 4, the rest
    // left 0.
    uint8_t data[8] = {};
    std::memcpy(data, &mode, 4);
    data[4] = percent;
    usbman_completion_t r{USBMAN_COMPLETION_PROGRESS, 0, object->device_id, 0, nullptr, data, sizeof data};
    object->sink(&r);
}

extern "C" void dmo_complete(usbman_completion_fn completion, uint32_t kind, uint32_t status, uint32_t device_id,
                             uint32_t connection_id, void *user, const void *data, uint32_t length) {
    if (!completion) return;
    usbman_completion_t r{kind, status, device_id, connection_id, user, data, length};
    completion(&r);
}

namespace {
// Only its address is used: the create stub returns it as a fixed non-null handle, and destroy
// ignores it.
int g_legacy_handle;
}

extern "C" void *legacy_zvp_pipe_server_create(pul_handle_t *, uint32_t, usbman_log_fn) {
    return &g_legacy_handle;
}

extern "C" void legacy_zvp_pipe_server_destroy(void *) {}
