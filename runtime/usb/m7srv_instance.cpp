// Tracker server connection: version check, channel connect/disconnect, framed writes, clock.
#include "runtime/usb/fw_upgrade.h"
#include "runtime/usb/m7srv_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace m7srv {
namespace {

constexpr uint32_t k_text_limit = 511;

bool channel_request(instance *m, uint8_t request, uint16_t channel) {
    pul_control_setup_t s{0x41, request, channel, 0, 0, nullptr};
    return pul_device_control_transfer(m->ops.device, &s, nullptr) == PUL_OK;
}

// Closes every channel, as a tracker met in an unknown state needs. A stop ends it: against slow
// answers it would take seconds, and the instance ends straight after.
void close_all_channels(instance *m) {
    for (uint16_t k = 0; k < M7_CHANNELS && !usbman_stop_asked(); ++k) channel_request(m, 0x42, k);
}

channel_slot *find_open(instance *m, uint32_t connection_id) {
    for (auto &s : m->slots)
        if (s.open && s.connection_id == connection_id) return &s;
    return nullptr;
}

void close_slot_locked(instance *m, channel_slot &s) {
    s.open = 0;
    channel_request(m, 0x42, s.channel);
    usbman_completion_t r{USBMAN_COMPLETION_DISCONNECTED, 0, m->ops.device_id, s.connection_id, s.owner, nullptr, 0};
    s.data_fn(&r);
}

void op_connect(dmo_ops_t *o, void *owner, usbman_completion_fn data_fn, void *user, usbman_completion_fn completion) {
    auto *m = reinterpret_cast<instance *>(o);
    uint32_t status = USBMAN_STATUS_FAILED, id = 0;
    if (!m->slot_mutex) {   // upgrade-trigger form: no channels
        dmo_complete(completion, USBMAN_COMPLETION_CONNECT, status, o->device_id, 0, user, nullptr, 0);
        return;
    }
    sif_mutex_lock(m->slot_mutex);
    // A tracker met again after every connection of this host went (a connection that failed and
    // is tried again, a reconnect) is first brought back to a known state: every channel closed,
    // so nothing the try before left (a session half set up, streams an earlier host started)
    // goes on; each try then opens its channel afresh, never the same way into the same state.
    const bool none_open = std::none_of(std::begin(m->slots), std::end(m->slots), [](const channel_slot &s) { return s.open != 0; });
    if (none_open && m->met_before) close_all_channels(m);
    for (auto &s : m->slots) {
        if (s.open) continue;
        if (channel_request(m, 0x41, s.channel)) {
            m->met_before = true;
            s.data_fn = data_fn;
            s.owner = owner;
            s.connection_id = id = m->next_connection_id++;
            s.open = 1;
            status = USBMAN_STATUS_OK;
        }
        break;
    }
    sif_mutex_unlock(m->slot_mutex);
    dmo_complete(completion, USBMAN_COMPLETION_CONNECT, status, o->device_id, id, user, nullptr, 0);
}

void op_disconnect(dmo_ops_t *o, uint32_t connection_id, void *user, usbman_completion_fn completion) {
    auto *m = reinterpret_cast<instance *>(o);
    channel_slot *s = nullptr;
    if (m->slot_mutex) {
        sif_mutex_lock(m->slot_mutex);
        s = find_open(m, connection_id);
        if (s) close_slot_locked(m, *s);
        sif_mutex_unlock(m->slot_mutex);
    }
    dmo_complete(completion, USBMAN_COMPLETION_DISCONNECTED, s ? USBMAN_STATUS_OK : USBMAN_STATUS_FAILED,
                 o->device_id, s ? connection_id : 0, user, nullptr, 0);
}

void op_write(dmo_ops_t *o, uint32_t connection_id, const uint8_t *bytes, uint32_t length, void *user,
              usbman_completion_fn completion) {
    auto *m = reinterpret_cast<instance *>(o);
    // Only this thread changes the slots, so reading them unlocked is safe here.
    channel_slot *s = find_open(m, connection_id);
    if (!s) {
        dmo_complete(completion, USBMAN_COMPLETION_WRITE, USBMAN_STATUS_NO_CONNECTION, o->device_id, 0, user, bytes, 0);
        return;
    }
    uint32_t sent = 0, status = USBMAN_STATUS_OK;
    while (sent < length) {
        uint32_t chunk = m7_output_chunk(length - sent);
        m7_output_header(m->out_frame, s->channel, chunk);
        std::memcpy(m->out_frame + M7_FRAME_HEADER, bytes + sent, chunk);
        if (pul_device_bulk_transfer(o->device, k_out_endpoint, m->out_frame, int(chunk + M7_FRAME_HEADER)) !=
            PUL_OK) {
            status = USBMAN_STATUS_FAILED;
            break;
        }
        sent += chunk;
        sif_msleep(1);
    }
    dmo_complete(completion, USBMAN_COMPLETION_WRITE, status, o->device_id, connection_id, user, bytes, sent);
}

void op_timestamp(dmo_ops_t *o, void *user, usbman_completion_fn completion) {
    auto *m = reinterpret_cast<instance *>(o);
    uint64_t time = 0;
    errno = 0;
    const bool ok = pul_ctrl1_timestamp_get(o->device, m->timestamp_method, &time) == 1;
    // A device that left answers ENODEV before its removal is seen: the reader learns that the
    // tracker is gone, not that its clock failed.
    const usbman_status_t status = ok ? USBMAN_STATUS_OK : errno == ENODEV ? USBMAN_STATUS_NO_DEVICE : USBMAN_STATUS_FAILED;
    dmo_complete(completion, USBMAN_COMPLETION_TIMESTAMP, status, o->device_id, 0, user, &time, 8);
}

void release(instance *m) {
    for (auto *&r : m->reads) {
        if (r) pul_request_destroy(r);
        r = nullptr;
    }
    if (m->wakeup) pul_request_destroy(m->wakeup);
    m->wakeup = nullptr;
    if (m->claimed) pul_interface_release(m->ops.device, 0);
    m->claimed = false;
    if (m->slot_mutex) sif_mutex_destroy(m->slot_mutex);
    if (m->sif) sif_context_destroy(m->sif);
    m->~instance();
    std::free(m);
}

void op_destroy(dmo_ops_t *o) {
    auto *m = reinterpret_cast<instance *>(o);
    if (m->slot_mutex) {
        sif_mutex_lock(m->slot_mutex);
        for (auto &s : m->slots)
            if (s.open) close_slot_locked(m, s);
        sif_mutex_unlock(m->slot_mutex);
    }
    legacy_zvp_pipe_server_destroy(m->legacy);
    if (m->reader) {
        pul_request_signal(m->wakeup);
        sif_thread_join(m->reader);
        m->reader = nullptr;
    }
    release(m);
}

uint64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

void deliver_nowhere(void *, uint32_t, const uint8_t *, uint32_t) {}

// A tracker keeps streaming to a host that went away without closing its channels (killed), and
// keeps what that host did not read: the first bytes a new host reads may begin inside a frame
// whose head the old host took. Before any channel opens, what the tracker sends is read and
// dropped until it has been quiet for a whole window; the first byte it sends closes its channels,
// which ends the old host's streams. Once it is quiet, the framing starts afresh on the next
// frame's first byte; should it never be, the framing goes on from what it read.
void drain_stale_input(instance *m) {
    pul_handle_t *dev = m->ops.device;
    pul_request_t *timeout = pul_request_create_timeout(dev, k_drain_user, k_quiet_ms);
    if (!timeout) return;
    const uint64_t start = now_ms();
    bool seen = false, quiet = false, failed = false, late = false;
    // A stop ends the read at once: the framing then goes on from what it read, as after a
    // tracker that never went quiet, and the instance is ended straight after.
    while (!quiet && !failed && !late && !usbman_stop_asked()) {
        if (pul_request_submit(timeout) != PUL_OK) break;
        quiet = true;
        for (;;) {
            pul_request_t *done = pul_request_reap(dev);
            if (!done) {
                failed = true;
                break;
            }
            if (done == timeout) break;
            pul_bulk_result_t res{};
            pul_request_get_result(done, &res);
            if (res.status == 0 && res.received > 0) {
                m7_input_consume(&m->input, res.buffer, res.received, deliver_nowhere, nullptr);
                quiet = false;
                if (!seen) close_all_channels(m);
                seen = true;
            }
            if (res.status != 0 || pul_request_submit(done) != PUL_OK) {
                failed = true;
                break;
            }
            late = now_ms() - start >= k_drain_max_ms || usbman_stop_asked();
            if (late) break;
        }
    }
    // Destroying it takes it back should it still be pending.
    pul_request_destroy(timeout);
    if (!seen) return;
    if (quiet) m7_input_reset(&m->input);
    dmo_send_text(&m->ops, k_text_limit, "Read past what the tracker kept for an earlier host in %llu ms%s",
                  static_cast<unsigned long long>(now_ms() - start), quiet ? "" : " (it did not go quiet)");
}

// Reads and submits everything the operational form needs; false leaves cleanup to the caller.
bool start_reading(instance *m) {
    pul_handle_t *dev = m->ops.device;
    for (uint32_t i = 0; i < k_read_requests; ++i) {
        m->reads[i] = pul_request_create_bulk_in(dev, i, k_in_endpoint, m->buffers[i], PUL_MAX_TRANSFER);
        if (!m->reads[i] || pul_request_submit(m->reads[i]) != PUL_OK) return false;
    }
    drain_stale_input(m);
    m->wakeup = pul_request_create_wakeup(dev, k_wakeup_user);
    if (!m->wakeup || pul_request_submit(m->wakeup) != PUL_OK) return false;
    m->sif = sif_context_create(1, 0, 1, nullptr, 0);
    m->slot_mutex = m->sif ? sif_mutex_create(m->sif) : nullptr;
    if (!m->slot_mutex) return false;
    m->reader = sif_thread_create(m->sif, read_thread_func, nullptr, "m7_read", m);
    return m->reader != nullptr;
}

}  // namespace
}  // namespace m7srv

using namespace m7srv;

extern "C" dmo_ops_t *dravel_m7srv_instance_create(pul_handle_t *device, uint32_t device_id,
                                                   dmo_create_result_t *result, usbman_sink_fn sink,
                                                   const usbman_device_type_t *type) {
    if (!device || !result || !type) return nullptr;
    void *memory = std::calloc(1, sizeof(instance));
    if (!memory) return nullptr;
    auto *m = new (memory) instance();
    m->ops = {device_id, op_destroy, op_connect, op_disconnect, op_write, op_timestamp, sink, device};
    m->next_connection_id = 100;
    for (uint16_t k = 0; k < M7_CHANNELS; ++k) m->slots[k].channel = k;
    m7_input_reset(&m->input);
    result->mode = USBMAN_DEVICE_MODE_OPERATIONAL;

    // Sending a tracker into upgrade mode makes sense only when there is a package to give it.
    char embedded[USBMAN_TEXT_SIZE];
    std::memcpy(embedded, type->embedded_version, sizeof embedded);
    embedded[sizeof embedded - 1] = '\0';
    if (embedded[0] && type->package && type->package_size > 0) {
        scp_metadata_t meta;
        bool equal = true;
        if (scp_read_metadata(device, &meta)) {
            dmo_send_text(&m->ops, k_text_limit, "Embedded version: %s, device version: %s", embedded,
                          meta.fw_version);
            equal = std::strcmp(embedded, meta.fw_version) == 0;
        } else {
            dmo_send_text(&m->ops, k_text_limit, "Failed reading device metadata");
        }
        if (!equal) {
            pul_control_setup_t enter{0x41, 0x10, 3, 0, 0, nullptr};
            pul_device_control_transfer(device, &enter, nullptr);
            result->report = 0;
            dmo_send_text(&m->ops, k_text_limit, "dravel_m7srv_instance_create exit");
            return &m->ops;
        }
    }
    if (pul_interface_claim(device, 0) != PUL_OK) {
        release(m);
        return nullptr;
    }
    m->claimed = true;
    if (!start_reading(m)) {
        release(m);
        return nullptr;
    }
    uint64_t probe = 0;
    if (pul_ctrl1_timestamp_get(device, 1, &probe) == 1) {
        dmo_send_text(&m->ops, k_text_limit, "Using new (ctrl1) timestamp method");
        m->timestamp_method = 1;
    } else {
        dmo_send_text(&m->ops, k_text_limit, "Using original timestamp method");
        m->timestamp_method = 0;
    }
    result->report = 1;
    m->legacy = legacy_zvp_pipe_server_create(device, device_id, nullptr);
    dmo_send_text(&m->ops, k_text_limit, "dravel_m7srv_instance_create exit");
    return &m->ops;
}
