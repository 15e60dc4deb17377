/* The older trackers' platform module: the `platmod_*` interface (ipc/platmod.h, the library's
 * version) over one tracker reached through the legacy tracker client, plus the operations only
 * older trackers have (`platmod_zvp_*`), which the public API calls directly on the device's
 * module, without the in-process server.
 *
 * Memory: the module lives at the start of the block given to `platmod_create` (the tracker
 * client's state is inside the module); the block must hold at least the module, and
 * PLATMOD_LEGACY_ZVP_BLOCK_SIZE bytes always do (the module's own build checks that). The module
 * allocates nothing else but image slots and copies of image and custom data, through the
 * allocator of its create record.
 *
 * Threads: none of its own. Everything runs on the threads that call it; the device serialises
 * the calls that reach the tracker with its API mutex, while `platmod_process`, subscribes and
 * property reads may meet on different threads.
 *
 * The `platmod_zvp_*` operations take no device handle and return the public API's error codes,
 * already logged where a failure is logged at all. A null module gives INVALID_PARAMETER. */
#ifndef QIVRA_CLIENT_LEGACY_PLATMOD_LEGACY_ZVP_H
#define QIVRA_CLIENT_LEGACY_PLATMOD_LEGACY_ZVP_H

#include <stdbool.h>
#include <stdint.h>

#include "ipc/platmod.h"
#include "qivra/qivra.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The block a device provides for one module (`platmod_legacy_create_config.memory_size`), and
 * the boundary its start must lie on. */
#define PLATMOD_LEGACY_ZVP_BLOCK_SIZE 245760u
#define PLATMOD_LEGACY_ZVP_BLOCK_ALIGNMENT 16u

/* Sizes of the text outputs below. */
#define PLATMOD_ZVP_STATE_TEXT_SIZE 512u
#define PLATMOD_ZVP_NAME_SIZE 64u
#define PLATMOD_ZVP_CONFIGURATION_KEY_SIZE 512u

/* ---- Extra streams: one subscriber each; a taken slot gives ALREADY_SUBSCRIBED, an empty one
 * NOT_SUBSCRIBED on unsubscribe. They survive a tracker reconnect (their tracker streams are
 * started again); records are delivered by `platmod_process`, with the clock offset added to the
 * system time stamps, each stream's held at its last while the offset shrinks. ---- */

qivra_error_t platmod_zvp_digital_syncport_subscribe(platmod_t *module, qivra_digital_syncport_callback_t callback,
                                                     void *user_data);
qivra_error_t platmod_zvp_digital_syncport_unsubscribe(platmod_t *module);
qivra_error_t platmod_zvp_gaze_raw_subscribe(platmod_t *module, qivra_gaze_raw_callback_t callback,
                                             void *user_data);
qivra_error_t platmod_zvp_gaze_raw_unsubscribe(platmod_t *module);
qivra_error_t platmod_zvp_foveated_rendering_gaze_point_subscribe(
    platmod_t *module, qivra_foveated_rendering_gaze_point_callback_t callback, void *user_data);
qivra_error_t platmod_zvp_foveated_rendering_gaze_point_unsubscribe(platmod_t *module);
qivra_error_t platmod_zvp_image_subscribe(platmod_t *module, qivra_image_callback_t callback, void *user_data);
qivra_error_t platmod_zvp_image_unsubscribe(platmod_t *module);
qivra_error_t platmod_zvp_clean_ir_subscribe(platmod_t *module, qivra_clean_ir_image_callback_t callback,
                                             void *user_data);
qivra_error_t platmod_zvp_clean_ir_unsubscribe(platmod_t *module);
/* The tracker's notifications as `qivra_notification_t`; stores or clears the slot only. */
qivra_error_t platmod_zvp_notifications_subscribe(platmod_t *module, qivra_notifications_callback_t callback,
                                                  void *user_data);
qivra_error_t platmod_zvp_notifications_unsubscribe(platmod_t *module);

/* ---- Queries ---- */

qivra_error_t platmod_zvp_get_track_box(platmod_t *module, qivra_track_box_t *track_box);
/* `text` has room for PLATMOD_ZVP_STATE_TEXT_SIZE characters; NOT_SUPPORTED when the tracker did
 * not report the text. */
qivra_error_t platmod_zvp_get_state_fault(platmod_t *module, char *text);
qivra_error_t platmod_zvp_get_state_warning(platmod_t *module, char *text);
/* `supported` is written on every result (QIVRA_NOT_SUPPORTED on an error). */
qivra_error_t platmod_zvp_capability_supported_calibration_per_eye(platmod_t *module, qivra_supported_t *supported);
qivra_error_t platmod_zvp_capability_supported_face_type(platmod_t *module, qivra_supported_t *supported);
qivra_error_t platmod_zvp_capability_supported_combined_gaze_vr(platmod_t *module, qivra_supported_t *supported);
qivra_error_t platmod_zvp_internal_capability_supported_eyeball_center(platmod_t *module,
                                                                       qivra_supported_t *supported);
qivra_error_t platmod_zvp_stream_supported_digital_syncport(platmod_t *module, qivra_supported_t *supported);
/* `stream_id` is a qivra_stream_id_t; true when the tracker offers it (head pose: the service). */
bool platmod_zvp_supports_stream(platmod_t *module, uint32_t stream_id);

/* ---- Per-eye calibration ---- */

qivra_error_t platmod_zvp_calibration_collect_data_per_eye_2d(platmod_t *module, float x, float y,
                                                              qivra_enabled_eye_t eye,
                                                              qivra_enabled_eye_t *collected_eyes);
qivra_error_t platmod_zvp_calibration_discard_data_per_eye_2d(platmod_t *module, float x, float y,
                                                              qivra_enabled_eye_t eye);
qivra_error_t platmod_zvp_calibration_compute_and_apply_per_eye(platmod_t *module, qivra_enabled_eye_t *eyes);

/* ---- Settings and enumerations; receivers run on the calling thread during the call ---- */

qivra_error_t platmod_zvp_enumerate_illumination_modes(platmod_t *module, qivra_name_receiver_t receiver,
                                                       void *user_data);
qivra_error_t platmod_zvp_set_illumination_mode(platmod_t *module, const char *mode);
/* `mode` has room for PLATMOD_ZVP_NAME_SIZE characters. */
qivra_error_t platmod_zvp_get_illumination_mode(platmod_t *module, char *mode);
qivra_error_t platmod_zvp_enumerate_face_types(platmod_t *module, qivra_name_receiver_t receiver, void *user_data);
qivra_error_t platmod_zvp_set_face_type(platmod_t *module, const char *face_type);
/* `face_type` has room for PLATMOD_ZVP_NAME_SIZE characters. */
qivra_error_t platmod_zvp_get_face_type(platmod_t *module, char *face_type);
qivra_error_t platmod_zvp_enumerate_stream_types(platmod_t *module, qivra_stream_type_receiver_t receiver,
                                                 void *user_data);
qivra_error_t platmod_zvp_enumerate_stream_type_columns(platmod_t *module, qivra_stream_id_t stream,
                                                        qivra_stream_type_column_receiver_t receiver,
                                                        void *user_data);
qivra_error_t platmod_zvp_enumerate_extensions(platmod_t *module, qivra_extension_receiver_t receiver,
                                               void *user_data);
qivra_error_t platmod_zvp_enumerate_enabled_extensions(platmod_t *module, qivra_extension_receiver_t receiver,
                                                       void *user_data);
qivra_error_t platmod_zvp_enable_extension(platmod_t *module, int32_t extension_id);
qivra_error_t platmod_zvp_diagnostics_dump_images(platmod_t *module, int32_t image_count, int32_t delay_ms);
qivra_error_t platmod_zvp_diagnostics_get_data(platmod_t *module, int32_t data_id, qivra_data_receiver_t receiver,
                                               void *user_data);
/* `configuration_key` has room for PLATMOD_ZVP_CONFIGURATION_KEY_SIZE bytes. */
qivra_error_t platmod_zvp_get_configuration_key(platmod_t *module, unsigned char *configuration_key,
                                                const char *key_name);
qivra_error_t platmod_zvp_get_gaze_hid_enabled(platmod_t *module, qivra_gaze_hid_t *gaze_hid);
/* Whether the last clock read (platmod_command_timestamp_get) failed because the tracker left
 * every send of it unanswered, its connection holding; false after one that was answered or
 * failed otherwise, and once taken: a later failure that never reached the tracker is not
 * said as this one. */
bool platmod_zvp_take_timesync_unanswered(platmod_t *module);

/* ---- Through the lumora service: NOT_AVAILABLE when the module runs without it ---- */

qivra_error_t platmod_zvp_get_display_info(platmod_t *module, qivra_display_info_t *display_info);
/* Each text under 256 characters, else INVALID_PARAMETER. */
qivra_error_t platmod_zvp_send_statistics(platmod_t *module, const char *first, const char *second);

/* ---- A wait that holds nothing of the tracker ---- */

struct transport_wait_object_t;

/* The tracker's connection (`tracker_client`) and data signal (`packet_signal`) without its API
 * mutex, for a wait that keeps reconnects away until it is over; lowers the signal's mark (the
 * next delivery raises it). False with the data signal alone when the tracker has no connection. */
bool platmod_zvp_watch_tracker(platmod_t *module, platmod_transports_t *transports);
/* The service's subscription channel while it may be read and head pose has a subscriber (nothing
 * else on it reaches a callback), held until platmod_zvp_unwatch_service on this thread (as
 * platmod_get_wait_objects holds it); null when there is none to watch. */
struct transport_wait_object_t *platmod_zvp_watch_service(platmod_t *module);
void platmod_zvp_unwatch_service(platmod_t *module);
/* A call has the tracker or is on its way to it: what its connection brings meanwhile is the
 * call's to read, and the rows among it come to the rings and the data signal. */
bool platmod_zvp_tracker_called(platmod_t *module);
/* Raises the tracker's data signal: waits that watch it look again at what is theirs to take. */
void platmod_zvp_raise_data_signal(platmod_t *module);
/* A wait's own signal, raised with the data signal (for it alone) until platmod_zvp_unwatch_data;
 * false when the module keeps none, or as many as it keeps already watch. */
bool platmod_zvp_watch_data(platmod_t *module, struct transport_signal_t *signal);
void platmod_zvp_unwatch_data(platmod_t *module, struct transport_signal_t *signal);
/* How many records the module's rings ever took in (wrapping), whoever delivered them: a wait
 * told of what they held is told again only once this moved on. */
uint32_t platmod_zvp_inflow(platmod_t *module);
/* How many pieces were ever read off the tracker's connection (wrapping), whoever read them (a
 * call's answers among them): a wait told of bytes there watches it again only once this moved on. */
uint32_t platmod_zvp_pieces_read(platmod_t *module);

/* ---- Geometry ---- */

/* `out` = the point `position` through the 4 x 4 transform `matrix` (rows applied to the column
 * vector (x, y, z, 1), divided by the fourth row's result). `out` may be `position`. */
void transform_position(const float matrix[4][4], const float position[3], float out[3]);

#ifdef __cplusplus
}
#endif

#endif
