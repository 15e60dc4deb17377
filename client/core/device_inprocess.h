/* What a device does with an older tracker served in-process: the legacy platform module and
 * the in-process server in front of it. The device layer calls only these; a device without a
 * module never reaches them. They call the module through the platform-module interface and its
 * legacy extras only, so any module linked in serves (tests link a scriptable one). */
#ifndef QIVRA_CLIENT_CORE_DEVICE_INPROCESS_H
#define QIVRA_CLIENT_CORE_DEVICE_INPROCESS_H

#include <cstddef>

#include "client/core/device.h"
#include "ipc/zozo.h"

namespace qivra_device {

/* Creates the module in a block of QIVRA_DEVICE_LEGACY_MODULE_SIZE bytes and the server over it
 * for `device->url`, and writes the "prp-embedded://" URL the PRP client connects to. On failure
 * nothing is left (module, block and server null) and the error is returned, unlogged. */
device_error_t inprocess_open(qivra_device_t *device, char *prp_url, size_t prp_url_size);
/* Releases the server, then the module and its block. */
void inprocess_close(qivra_device_t *device);
/* One step of the server: its commands and responses (the PRP client's wait hook). */
void inprocess_pump(void *device);
/* Moves the server's queued packages onto the in-process subscription channel. */
void inprocess_process_subscriptions(qivra_device_t *device);
/* Packages the server handed to the channel that its reader has not given back yet. */
uint32_t inprocess_packages_out(qivra_device_t *device);
/* The module's own pump: delivers what the tracker sent, with the clock offset added. */
bool inprocess_process(qivra_device_t *device, int64_t offset_us);
bool inprocess_reconnect(qivra_device_t *device);
bool inprocess_supports_stream(qivra_device_t *device, uint32_t legacy_stream_id);
bool inprocess_data_in_buffer(qivra_device_t *device);
/* Whether the last clock exchange failed because the tracker left it unanswered (once). */
bool inprocess_take_timesync_unanswered(qivra_device_t *device);
/* The tracker's connection and data signal for a wait that holds nothing of them (the device
 * keeps reconnects away while it watches); lowers the signal's mark. False: no connection. */
bool inprocess_watch_tracker(qivra_device_t *device, platmod_transports_t *transports);
/* The service channel, held for one look of a wait until inprocess_unwatch_service (which may
 * follow a null too); null when none. */
transport_wait_object_t *inprocess_watch_service(qivra_device_t *device);
void inprocess_unwatch_service(qivra_device_t *device);
/* How many records the module's rings ever took in (wrapping). */
uint32_t inprocess_inflow(qivra_device_t *device);
/* How many pieces were ever read off the tracker's connection, by anyone (wrapping). */
uint32_t inprocess_pieces_read(qivra_device_t *device);
/* A call has the tracker or is on its way to it: the connection is the call's to read meanwhile. */
bool inprocess_tracker_called(qivra_device_t *device);
/* Raises the tracker's data signal for the waits that watch it. */
void inprocess_raise_data_signal(qivra_device_t *device);
bool inprocess_watch_data(qivra_device_t *device, transport_signal_t *signal);
void inprocess_unwatch_data(qivra_device_t *device, transport_signal_t *signal);
void inprocess_clear_buffers(qivra_device_t *device);
/* The module's own notifications (the in-process notifications slot). */
qivra_error_t inprocess_notifications_subscribe(qivra_device_t *device, qivra_notifications_callback_t callback,
                                                void *user_data);
void inprocess_notifications_unsubscribe(qivra_device_t *device);
/* The server's log function: its errors reach the application's log at level error; warnings,
 * infos and debug lines are dropped. `user` is the API context. */
void embedded_server_log(void *user, zozo_log_level_t level, const char *line);

} // namespace qivra_device

#endif
