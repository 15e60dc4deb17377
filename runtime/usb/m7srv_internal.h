// Tracker server connection internals: the instance record shared by its operations and reader.
#ifndef QIVRA_RUNTIME_USB_M7SRV_INTERNAL_H
#define QIVRA_RUNTIME_USB_M7SRV_INTERNAL_H

#include "foundation/sif/sif.h"
#include "runtime/usb/m7srv_framing.h"
#include "runtime/usb/usbman_dmo.h"

namespace m7srv {

constexpr uint32_t k_read_requests = 4;
constexpr uint32_t k_wakeup_user = 5;
constexpr uint32_t k_flush_user = 6;
constexpr uint32_t k_drain_user = 7;
// What a tracker sends at the host's arrival was meant for a host that went away: it is read and
// dropped until the tracker has been quiet this long, for at most k_drain_max_ms (what a tracker
// keeps, read as fast as the bus gives it).
constexpr uint32_t k_quiet_ms = 20;
constexpr uint64_t k_drain_max_ms = 10000;
constexpr uint8_t k_in_endpoint = 0x83;
constexpr uint8_t k_out_endpoint = 5;

struct channel_slot {
    usbman_completion_fn data_fn;
    void *owner;
    uint8_t open;
    uint32_t connection_id;
    uint16_t channel;
};

struct instance {
    dmo_ops_t ops;   // first: the manager sees only this head
    pul_request_t *wakeup;
    sif_ctx *sif;
    sif_mutex *slot_mutex;   // guards the channel slots against the reader thread
    sif_thread *reader;
    bool claimed;
    bool met_before;   // a channel was opened once: a later first one starts from a known state
    uint32_t next_connection_id;
    channel_slot slots[M7_CHANNELS];
    pul_request_t *reads[k_read_requests];
    uint8_t buffers[k_read_requests][PUL_MAX_TRANSFER];
    uint8_t out_frame[M7_FRAME_HEADER + M7_MAX_PAYLOAD];
    m7_input_t input;
    uint32_t timestamp_method;
    void *legacy;
};

int read_thread_func(sif_thread *thread, const char *name, void *user);

}  // namespace m7srv

#endif
