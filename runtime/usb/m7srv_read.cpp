// Tracker server connection: the reader thread "m7_read" that hands input frames to channels.
#include "runtime/usb/m7srv_internal.h"

#include <cstdio>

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

// Drains what the tracker still sends for a short while, so that its pipes are empty when the
// connection goes. The time-out counts from its submission, so a tracker that keeps streaming
// cannot hold the flush open; a failed wait ends it too.
void flush(instance *m) {
    pul_handle_t *dev = m->ops.device;
    pul_request_t *timeout = pul_request_create_timeout(dev, k_flush_user, 50);
    if (!timeout) {
        std::fputs("E: failed creating USB flush timeout request\n", stdout);
        return;
    }
    int r = pul_request_submit(timeout);
    if (r != PUL_OK) {
        std::printf("E: failed pushing timeout request (%d)\n", r);
        pul_request_destroy(timeout);
        return;
    }
    for (;;) {
        pul_request_t *done = pul_request_reap(dev);
        if (!done || done == timeout) break;
        uint32_t kind = 0;
        pul_request_get_kind(done, &kind);
        if (kind != PUL_REQUEST_BULK_IN) continue;
        r = pul_request_submit(done);
        if (r != PUL_OK) {
            std::printf("E: failed pushing read request for flushing (%d)\n", r);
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
            std::fputs("E: read_thread func got NULL request\n", stdout);
            break;
        }
        if (done == m->wakeup) break;
        pul_bulk_result_t res{};
        pul_request_get_result(done, &res);
        if (res.status != 0) {
            std::fputs("E: Incoming data is not valid\n", stdout);
            pul_request_submit(done);
            break;
        }
        consume_transfer(m, res);
        pul_request_submit(done);
    }
    flush(m);
    return 0;
}

}  // namespace m7srv
