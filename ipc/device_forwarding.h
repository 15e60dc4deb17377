// The device's callbacks the platform module calls with its records: each turns one record into
// a PRP stream package, compound stream package or property notification and queues it for the
// device's subscribers. They run on the module's threads; the device is their user data.
#ifndef QIVRA_IPC_DEVICE_FORWARDING_H
#define QIVRA_IPC_DEVICE_FORWARDING_H

#include "foundation/qivra_build.h"

#include <cstdint>

#include "ipc/platmod.h"

// ---- streams ----
void gaze_point_callback(const platmod_stream_gaze_point_t *record, void *device);
void gaze_origin_callback(const platmod_stream_gaze_origin_t *record, void *device);
void eye_position_normalized_callback(const platmod_stream_eye_position_normalized_t *record, void *device);
void advanced_gaze_callback(const platmod_stream_advanced_gaze_t *record, void *device);
void head_pose_callback(const platmod_stream_head_pose_t *record, void *device);
void low_frequency_head_position_callback(const platmod_stream_low_frequency_head_t *record, void *device);
void low_frequency_head_rotation_callback(const platmod_stream_low_frequency_head_t *record, void *device);
void multiple_faces_position_callback(const platmod_stream_multiple_faces_position_t *record, void *device);
void custom_callback(const platmod_stream_custom_t *record, void *device);
void image_collection_callback(const platmod_stream_image_collection_t *record, void *device);
void wearable_limited_image_callback(const platmod_stream_wearable_limited_image_t *record, void *device);
void wearable_foveated_callback(const platmod_stream_wearable_foveated_gaze_t *record, void *device);
void diagnostics_image_callback(const platmod_stream_diagnostics_image_t *record, void *device);
void secondary_camera_image_callback(const platmod_stream_secondary_camera_image_t *record, void *device,
                                     const void *data, uint64_t size);

// ---- compound streams ----
void wearable_callback(const platmod_compound_stream_wearable_t *record, void *device);
void user_position_guide_callback(const platmod_compound_stream_user_position_guide_t *record, void *device);
#if !QIVRA_IS_CLIENT_BUILD
void wearable_consumer_callback(const platmod_compound_stream_wearable_consumer_t *record, void *device);
void wearable_advanced_callback(const platmod_compound_stream_wearable_advanced_t *record, void *device);
#endif
// Module improvement values 0 to 4 become PRP 1 to 5; anything else 0.
uint32_t get_prp_tracking_improvements_from_platmod(platmod_wearable_tracking_improvement_t improvement);

// ---- property notifications ----
void display_area_changed_callback(const platmod_display_area_t *area, void *device);
void power_save_active_callback(uint32_t value, void *device);
void device_paused_changed_callback(uint32_t value, void *device);
void exclusive_mode_callback(uint32_t value, void *device);
void calibration_id_callback(uint32_t value, void *device);
void calibration_active_callback(uint32_t value, void *device);
void user_presence_callback(const platmod_stream_user_presence_t *record, void *device);
void face_id_state_callback(uint32_t state, const uint32_t *value, void *device);
void face_id_parameters_callback(const uint32_t *parameters, void *device);
void track_box_combined_gaze_callback(const platmod_track_box_t *box, void *device);
void enabled_eye_callback(uint32_t value, void *device);

#endif
