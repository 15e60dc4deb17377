/* What a device does with an older tracker served in-process: the legacy platform module and
 * the in-process server in front of it. The device layer calls only these; a device without a
 * module never reaches them.
 *
 * Until the in-process server and the legacy platform module exist in this library, the build
 * carries device_inprocess_unavailable.cpp, whose open refuses every such URL. */
#ifndef QIVRA_CLIENT_CORE_DEVICE_INPROCESS_H
#define QIVRA_CLIENT_CORE_DEVICE_INPROCESS_H

#include <cstddef>

#include "client/core/device.h"

namespace qivra_device {

/* Creates the module and the server for `device->url` and writes the "prp-embedded://" URL the
 * PRP client connects to. On failure nothing is left (module and server null) and the error,
 * already logged, is returned. */
device_error_t inprocess_open(qivra_device_t *device, char *prp_url, size_t prp_url_size);
/* Releases the server, then the module and its block. */
void inprocess_close(qivra_device_t *device);
/* One step of the server: its commands and responses (the PRP client's wait hook). */
void inprocess_pump(void *device);
/* Moves the server's queued packages onto the in-process subscription channel. */
void inprocess_process_subscriptions(qivra_device_t *device);
/* The module's own pump: delivers what the tracker sent, with the clock offset added. */
bool inprocess_process(qivra_device_t *device, int64_t offset_us);
bool inprocess_reconnect(qivra_device_t *device);
bool inprocess_supports_stream(qivra_device_t *device, uint32_t legacy_stream_id);
bool inprocess_data_in_buffer(qivra_device_t *device);
void inprocess_clear_buffers(qivra_device_t *device);
/* The module's own notifications (the in-process notifications slot). */
qivra_error_t inprocess_notifications_subscribe(qivra_device_t *device, qivra_notifications_callback_t callback,
                                                void *user_data);
void inprocess_notifications_unsubscribe(qivra_device_t *device);
/* Queries only the module answers; their results are the module's, unlogged. */
qivra_error_t inprocess_get_track_box(qivra_device_t *device, qivra_track_box_t *track_box);
qivra_error_t inprocess_get_state_text(qivra_device_t *device, qivra_state_t state, char *text);
qivra_error_t inprocess_capability(qivra_device_t *device, qivra_capability_t capability,
                                   qivra_supported_t *supported);

/* The module's extras of the advanced and calibration families; results are the module's,
 * returned unlogged. */
qivra_error_t inprocess_digital_syncport_subscribe(qivra_device_t *device, qivra_digital_syncport_callback_t callback,
                                                   void *user_data);
qivra_error_t inprocess_digital_syncport_unsubscribe(qivra_device_t *device);
qivra_error_t inprocess_enumerate_illumination_modes(qivra_device_t *device, qivra_name_receiver_t receiver,
                                                     void *user_data);
qivra_error_t inprocess_set_illumination_mode(qivra_device_t *device, const char *mode);
qivra_error_t inprocess_get_illumination_mode(qivra_device_t *device, char *mode);
qivra_error_t inprocess_enumerate_face_types(qivra_device_t *device, qivra_name_receiver_t receiver, void *user_data);
qivra_error_t inprocess_set_face_type(qivra_device_t *device, const char *face_type);
qivra_error_t inprocess_get_face_type(qivra_device_t *device, char *face_type);
qivra_error_t inprocess_calibration_collect_data_per_eye_2d(qivra_device_t *device, float x, float y,
                                                            qivra_enabled_eye_t requested, qivra_enabled_eye_t *collected);
qivra_error_t inprocess_calibration_discard_data_per_eye_2d(qivra_device_t *device, float x, float y,
                                                            qivra_enabled_eye_t eyes);
qivra_error_t inprocess_calibration_compute_and_apply_per_eye(qivra_device_t *device, qivra_enabled_eye_t *eyes);

} // namespace qivra_device

#endif
