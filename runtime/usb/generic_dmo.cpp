// Loopback device-mode object: the tracker operations with no USB traffic (bytes come back).
#include "runtime/usb/usbman_dmo.h"

#include "foundation/sif/sif.h"

#include <cstdlib>
#include <new>

namespace {

// Limits a loopback to 16 open connections; a further connect completes with USBMAN_STATUS_FAILED.
constexpr uint32_t k_slots = 16;

struct loop_slot {
    usbman_completion_fn data_fn;
    void *owner;
    uint8_t open;
    uint32_t connection_id;
};

// ops must stay the first member. Every operation casts its dmo_ops_t pointer back to loopback.
struct loopback {
    dmo_ops_t ops;
    sif_ctx *sif;
    uint32_t next_connection_id;
    loop_slot slots[k_slots];
};

// Linear scan. A closed slot never matches, even if its old connection_id is asked for.
loop_slot *find_open(loopback *l, uint32_t connection_id) {
    for (auto &s : l->slots)
        if (s.open && s.connection_id == connection_id) return &s;
    return nullptr;
}

void notify_closed(loopback *l, loop_slot &s) {
    // open is cleared before the callback runs, so the callback cannot find this connection
    // through find_open.
    s.open = 0;
    usbman_completion_t r{USBMAN_COMPLETION_DISCONNECTED, 0, l->ops.device_id, s.connection_id, s.owner, nullptr, 0};
    s.data_fn(&r);
}

void loopback_connect(dmo_ops_t *o, void *owner, usbman_completion_fn data_fn, void *user,
                      usbman_completion_fn completion) {
    auto *l = reinterpret_cast<loopback *>(o);
    for (auto &s : l->slots) {
        if (s.open) continue;
        // Ids come from one increasing counter starting at 100 and are not reused while it lasts.
        // The first connect gets 100 and the next gets 101.
        s = {data_fn, owner, 1, l->next_connection_id++};
        dmo_complete(completion, USBMAN_COMPLETION_CONNECT, USBMAN_STATUS_OK, o->device_id, s.connection_id, user,
                     nullptr, 0);
        return;
    }
    dmo_complete(completion, USBMAN_COMPLETION_CONNECT, USBMAN_STATUS_FAILED, o->device_id, 0, user, nullptr, 0);
}

void loopback_disconnect(dmo_ops_t *o, uint32_t connection_id, void *user, usbman_completion_fn completion) {
    auto *l = reinterpret_cast<loopback *>(o);
    loop_slot *s = find_open(l, connection_id);
    if (s) notify_closed(l, *s);
    dmo_complete(completion, USBMAN_COMPLETION_DISCONNECTED, s ? USBMAN_STATUS_OK : USBMAN_STATUS_NO_CONNECTION,
                 o->device_id, connection_id, user, nullptr, 0);
}

// A write delivers the bytes synchronously to the same connection's own data_fn as DATA, then
// completes the write with the full length. For an unknown connection it completes with length 0
// and delivers nothing.
void loopback_write(dmo_ops_t *o, uint32_t connection_id, const uint8_t *bytes, uint32_t length, void *user,
              usbman_completion_fn completion) {
    auto *l = reinterpret_cast<loopback *>(o);
    loop_slot *s = find_open(l, connection_id);
    if (!s) {
        dmo_complete(completion, USBMAN_COMPLETION_WRITE, USBMAN_STATUS_NO_CONNECTION, o->device_id, connection_id,
                     user, bytes, 0);
        return;
    }
    usbman_completion_t r{USBMAN_COMPLETION_DATA, 0, o->device_id, connection_id, s->owner, bytes, length};
    s->data_fn(&r);
    dmo_complete(completion, USBMAN_COMPLETION_WRITE, USBMAN_STATUS_OK, o->device_id, connection_id, user, bytes,
                 length);
}

void loopback_timestamp(dmo_ops_t *o, void *user, usbman_completion_fn completion) {
    auto *l = reinterpret_cast<loopback *>(o);
    uint64_t now = sif_get_timestamp_us(l->sif);
    // The completion receives a pointer to the local now, 8 bytes, which is valid only during that
    // call.
    dmo_complete(completion, USBMAN_COMPLETION_TIMESTAMP, USBMAN_STATUS_OK, o->device_id, 0, user, &now, 8);
}

void loopback_destroy(dmo_ops_t *o) {
    auto *l = reinterpret_cast<loopback *>(o);
    // Each still-open connection gets a DISCONNECTED callback before the context and memory are
    // released.
    for (auto &s : l->slots)
        if (s.open) notify_closed(l, s);
    if (l->sif) sif_context_destroy(l->sif);
    l->~loopback();
    std::free(l);
}

}  // namespace

// device is only stored in ops. No USB operation runs here, and a null device is accepted; only a
// null result is refused.
extern "C" dmo_ops_t *generic_dmo_create(pul_handle_t *device, uint32_t device_id, dmo_create_result_t *result) {
    if (!result) return nullptr;
    void *memory = std::calloc(1, sizeof(loopback));
    if (!memory) return nullptr;
    auto *l = new (memory) loopback();
    l->ops = {device_id, loopback_destroy, loopback_connect, loopback_disconnect,
              loopback_write, loopback_timestamp, nullptr, device};
    l->sif = sif_context_create(0, 0, 0, nullptr, 0);
    l->next_connection_id = 100;
    *result = {USBMAN_DEVICE_MODE_OPERATIONAL, 1};
    return &l->ops;
}
