// Tracker server connection: the reader thread "m7_read" that hands input frames to channels.
#include "runtime/usb/m7srv_internal.h"
#include "runtime/usb/usbman_internal.h"

#include <chrono>

namespace m7srv {
namespace {

void deliver(void *user, uint32_t mask, const uint8_t *piece, uint32_t length) {
    auto *m = static_cast<instance *>(user);
    // Called with the slot mutex held (see consume_transfer).
    for (uint32_t k = 0; k < M7_CHANNELS && (mask >> k) != 0; ++k) {
        channel_slot &s = m->slots[k];
        if (!((mask >> k) & 1u) || !s.open) continue;
        usbman_completion_t r{USBMAN_COMPLETION_DATA, 0, m->ops.device_id, s.connection_id, s.owner, piece, length};
        s.data_fn(&r);
    }
}

void consume_transfer(instance *m, const pul_bulk_result_t &res) {
    sif_mutex_lock(m->slot_mutex);
    m7_input_consume(&m->input, res.buffer, res.received, deliver, m);
    sif_mutex_unlock(m->slot_mutex);
}

// Log levels of the USB manager's lines.
constexpr int k_error = 0;
constexpr int k_info = 2;

constexpr uint32_t k_flush_ms = 50;

// Drains what the tracker still sends for a short while, so that its pipes are empty when the
// connection goes. The reap hands a due time-out over only once none of our reads is ready, so
// past the time-out's span no read is asked again: a tracker that keeps streaming, or hands over
// the backlog a loaded host left, cannot hold the stop (which takes each tracker in turn); what
// it still holds is read past by the next host. A failed wait ends the flush too.
void flush(instance *m) {
    pul_handle_t *dev = m->ops.device;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_flush_ms);
    pul_request_t *timeout = pul_request_create_timeout(dev, k_flush_user, k_flush_ms);
    if (!timeout) {
        USBMAN_LOG(k_error, "Device ID: %u: failed creating USB flush timeout request", unsigned(m->ops.device_id));
        return;
    }
    int r = pul_request_submit(timeout);
    if (r != PUL_OK) {
        USBMAN_LOG(k_error, "Device ID: %u: failed pushing timeout request (%d)", unsigned(m->ops.device_id), r);
        pul_request_destroy(timeout);
        return;
    }
    for (;;) {
        pul_request_t *done = pul_request_reap(dev);
        if (!done || done == timeout) break;
        uint32_t kind = 0;
        pul_request_get_kind(done, &kind);
        if (kind != PUL_REQUEST_BULK_IN || std::chrono::steady_clock::now() >= until) continue;
        r = pul_request_submit(done);
        if (r != PUL_OK) {
            // The tracker went while its pipes were drained: nothing is left to drain.
            USBMAN_LOG(k_info, "Device ID: %u: the tracker left while its input was drained (%d)",
                       unsigned(m->ops.device_id), r);
            break;
        }
    }
    pul_request_destroy(timeout);
}

}  // namespace

int read_thread_func(sif_thread *, const char *, void *user) {
    auto *m = static_cast<instance *>(user);
    pul_handle_t *dev = m->ops.device;
    for (;;) {
        pul_request_t *done = pul_request_reap(dev);
        if (!done) {
            USBMAN_LOG(k_error, "Device ID: %u: read_thread func got NULL request; input of the tracker stops",
                       unsigned(m->ops.device_id));
            break;
        }
        if (done == m->wakeup) break;
        pul_bulk_result_t res{};
        pul_request_get_result(done, &res);
        if (res.status != 0) {
            // A read that fails and cannot be asked again: the tracker is gone (unplugged), an
            // ordinary end of its input, and a gone tracker has nothing left to drain.
            if (pul_request_submit(done) != PUL_OK) {
                USBMAN_LOG(k_info, "Device ID: %u: the tracker is gone (unplugged); its input ends",
                           unsigned(m->ops.device_id));
                return 0;
            }
            USBMAN_LOG(k_error, "Device ID: %u: Incoming data is not valid; input of the tracker stops until it is removed",
                       unsigned(m->ops.device_id));
            break;
        }
        consume_transfer(m, res);
        pul_request_submit(done);
    }
    flush(m);
    return 0;
}

}  // namespace m7srv
