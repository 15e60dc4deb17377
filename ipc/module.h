// The device-list module: changes the platform module reports on its own threads are copied
// into a small ring and applied by the "device manager thread" (or the owner's step in the
// embedded server), which creates, reconnects or resets devices and then wakes the client poll.
#ifndef QIVRA_IPC_MODULE_H
#define QIVRA_IPC_MODULE_H

#include "foundation/qivra_build.h"

#include "foundation/logging.h"
#include "foundation/sif/sif.h"
#include "foundation/transport/transport.h"
#include "ipc/device_state.h"
#include "ipc/platmod.h"
#include "ipc/zozo.h"

struct zozo_t;

#if defined(QIVRA_BUILD_RUNTIME)
// Holds 63 changes. The manager applies a change only once the client thread can serve it, so
// on a loaded machine a burst waits: eight trackers upgrading at once report 24 (each added in
// upgrade mode, removed, added again), and a change dropped here is a tracker never announced.
constexpr int module_change_capacity = 64;
#else
// Holds 15 changes: the library's embedded server serves one tracker, and its block stays small.
constexpr int module_change_capacity = 16;
#endif

struct module_t {
    alignas(16) uint8_t ring_sif_storage[512];
    sif_ctx *ring_context;
    sif_mutex *ring_mutex;
    device_list_change_data_t changes[module_change_capacity];
    int32_t capacity;
    int32_t read_index;
    int32_t write_index;
    zozo_t *server;
    zozo_log_t log;
    logging_setup logging;
    alignas(16) uint8_t sif_storage[1024];
    sif_ctx *context;
    sif_event *work_event;
    sif_event *stop_event;
    sif_thread *thread;
    alignas(16) uint8_t signal_memory[sizeof(transport_signal_t)];
    transport_signal_t *wake_up; // the client poll waits on it
};

bool module_create(zozo_t *server, module_t **out, bool threaded);
// Stops and joins the device manager thread; later changes wait in the ring.
void module_stop_thread(module_t *module);
void module_destroy(module_t *module);
void module_process_device_changes(module_t *module);
void platmod_device_list_change_callback(platmod_t *platmod, platmod_device_handle_t device_handle,
                                         const platmod_device_list_changed_data_t *change, void *module);

#endif
