// USB manager: a device's worker, which makes, asks and destroys the device's device-mode object.
#include "runtime/usb/usbman_internal.h"

#include <cstdio>
#include <cstring>

namespace usbman {

dmo_ops_t *create_object(slot &s, const usbman_device_type_t *type) {
    switch (type->mode_kind) {
    case USBMAN_MODE_FIRMWARE_UPGRADE:
        return fw_upgrade_dmo_create(s.handle, s.device_id, &s.made, sink, type);
    case USBMAN_MODE_TRACKER_SERVER:
        return dravel_m7srv_instance_create(s.handle, s.device_id, &s.made, sink, type);
    case USBMAN_MODE_LOOPBACK:
        return generic_dmo_create(s.handle, s.device_id, &s.made);
    }
    return nullptr;
}

bool post_to_worker(slot &s, uint32_t type) {
    auto *m = static_cast<uint32_t *>(tmq_alloc_msg(g.tmq, sizeof(uint32_t)));
    if (!m) return false;
    *m = type;
    if (tmq_msg_post(nullptr, s.queue, m) == 0) return true;
    tmq_free_msg(m);
    return false;
}

uint32_t msg_type_of(const void *message) {
    uint32_t type;
    std::memcpy(&type, message, sizeof type);
    return type;
}

void complete_request(const msg_request &m, uint32_t status) {
    static constexpr uint32_t k_kinds[] = {USBMAN_COMPLETION_CONNECT, USBMAN_COMPLETION_DISCONNECTED,
                                           USBMAN_COMPLETION_WRITE, USBMAN_COMPLETION_TIMESTAMP};
    dmo_complete(m.completion, k_kinds[m.type - MSG_CONNECT], status, m.device_id, m.connection_id, m.user, nullptr, 0);
}

namespace {

void run_request(slot &s, const msg_request &m) {
    dmo_ops_t *o = s.object;
    if (!o) {   // not made, or given up in upgrade mode: no longer listed
        complete_request(m, USBMAN_STATUS_NO_DEVICE);
        return;
    }
    bool offered = (m.type == MSG_CONNECT && o->connect) || (m.type == MSG_DISCONNECT && o->disconnect) ||
                   (m.type == MSG_WRITE && o->write) || (m.type == MSG_TIMESTAMP && o->timestamp);
    if (!offered) {
        complete_request(m, USBMAN_STATUS_FAILED);
        return;
    }
    switch (m.type) {
    case MSG_CONNECT: o->connect(o, m.owner, m.data_fn, m.user, m.completion); break;
    case MSG_DISCONNECT: o->disconnect(o, m.connection_id, m.user, m.completion); break;
    case MSG_WRITE: o->write(o, m.connection_id, m.bytes, m.length, m.user, m.completion); break;
    case MSG_TIMESTAMP: o->timestamp(o, m.user, m.completion); break;
    }
}

void destroy_object(slot &s) {
    if (s.object && s.object->destroy) s.object->destroy(s.object);
    s.object = nullptr;
}

// What is still queued once the object went: requests are answered "no device", after every
// call the object's end made into their owners (its connections' last data), never before.
void answer_what_is_left(slot &s) {
    while (void *raw = tmq_msg_retrieve_tmo(s.queue, nullptr, nullptr, 0)) {
        const uint32_t type = msg_type_of(raw);
        if (type >= MSG_CONNECT && type <= MSG_TIMESTAMP)
            complete_request(*static_cast<msg_request *>(raw), USBMAN_STATUS_NO_DEVICE);
        tmq_free_msg(raw);
    }
}

// Tells the manager what the creation gave, in `message` (one of the slot's or a new one).
void post_created(slot &s, void *message) {
    auto *m = static_cast<msg_slot *>(message);
    if (!m) return;
    *m = {MSG_CREATED, s.object != nullptr, s.made, &s};
    if (tmq_msg_post(nullptr, g.queue, m) != 0) tmq_free_msg(m);
}

// Makes the object (the manager waits for nobody meanwhile), then runs what the manager hands
// over, in order, until told to leave; the manager closes the device once it heard of the end.
int worker_thread_func(sif_thread *, const char *, void *user) {
    slot &s = *static_cast<slot *>(user);
    s.object = s.create ? upgrade_create(s) : nullptr;
    post_created(s, s.created_msg);
    for (bool running = true; running;) {
        void *raw = tmq_msg_retrieve(s.queue, nullptr, nullptr);
        if (!raw) break;
        switch (msg_type_of(raw)) {
        case MSG_QUIT: running = false; break;
        case MSG_RECREATE:
            destroy_object(s);
            s.object = create_object(s, s.type);
            post_created(s, tmq_alloc_msg(g.tmq, sizeof(msg_slot)));
            break;
        case MSG_DROP: destroy_object(s); break;
        default: run_request(s, *static_cast<msg_request *>(raw)); break;
        }
        tmq_free_msg(raw);
    }
    destroy_object(s);
    answer_what_is_left(s);
    auto *ended = static_cast<msg_slot *>(s.ended_msg);
    *ended = {MSG_ENDED, 0, {}, &s};
    tmq_msg_post(nullptr, g.queue, ended);
    return 0;
}

}  // namespace

void worker_free(slot &s) {
    // Requests the manager handed over after the worker's last look (it ended meanwhile).
    if (s.queue) answer_what_is_left(s);
    if (s.queue) tmq_queue_destroy(s.queue);
    if (s.sif) sif_context_destroy(s.sif);
    s.used = false;
    --g.workers;
}

slot *worker_take_record() {
    for (auto &r : g.records)
        if (!r.used) {
            r = {};
            r.used = true;
            ++g.workers;
            return &r;
        }
    return nullptr;
}

bool worker_start(slot &s) {
    s.sif = sif_context_create(0, 0, 1, nullptr, 0);
    s.queue = s.sif ? tmq_queue_create(g.tmq, nullptr, "usbman_device_queue", 0) : nullptr;
    if (!s.queue) return false;
    s.created_msg = tmq_alloc_msg(g.tmq, sizeof(msg_slot));
    s.ended_msg = tmq_alloc_msg(g.tmq, sizeof(msg_slot));
    s.leave_msg = tmq_alloc_msg(g.tmq, sizeof(uint32_t));
    if (s.created_msg && s.ended_msg && s.leave_msg) {
        char name[SIF_THREAD_NAME_MAX + 1];
        std::snprintf(name, sizeof name, "usbman_dev_%u", unsigned(s.device_id));
        s.thread = sif_thread_create(s.sif, worker_thread_func, nullptr, name, &s);
        if (s.thread) return true;
    }
    for (void *m : {s.created_msg, s.ended_msg, s.leave_msg})
        if (m) tmq_free_msg(m);
    return false;
}

}  // namespace usbman
