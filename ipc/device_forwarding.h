// The device's callbacks the platform module calls with its records: each turns one record into
// a PRP stream package, compound stream package or property notification and queues it for the
// device's subscribers. They run on the module's threads; the device is their user data.
#ifndef QIVRA_IPC_DEVICE_FORWARDING_H
#define QIVRA_IPC_DEVICE_FORWARDING_H

#include "foundation/qivra_build.h"

#include <cstdint>

#include "foundation/prp/prp.h"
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

// The PRP streams the server routes to the platform module, one row each: the PRP stream
// (PRP_STREAM_ENUM_<prp>), the module's operations (platmod_stream_<operations>_subscribe and
// _unsubscribe), the module's stream id (PLATMOD_STREAM_<module>), the callback above that
// forwards its records, the word of its usage counter, and the words the forwarding logs when it
// cannot take a message for a record and when it cannot write one. A new stream kind is one row
// here and its callback.
#define IPC_STREAM_ROUTES(X)                                                                                \
    X(HEADPOSE, head_pose, HEAD_POSE, head_pose_callback, "headpose", "head_pose", "head_pose")             \
    X(GAZE_POINT, gaze_point, GAZE_POINT, gaze_point_callback, "gazepoint", "gaze_point", "gaze_point")     \
    X(GAZE_ORIGIN, gaze_origin, GAZE_ORIGIN, gaze_origin_callback, "gazeorigin", "gaze_origin",             \
      "gaze_origin")                                                                                        \
    X(EYE_POSITION_NORMALIZED, eye_position_normalized, EYE_POSITION_NORMALIZED,                            \
      eye_position_normalized_callback, "eye_position_normalized", "eye_position_normalized",               \
      "eye_position_normalized")                                                                            \
    X(ADVANCED_GAZE, advanced_gaze, ADVANCED_GAZE, advanced_gaze_callback, "advanced_gaze", "advance_gaze", \
      "advanced_gaze")                                                                                      \
    X(IMAGE_COLLECTION, image_collection, IMAGE_COLLECTION, image_collection_callback, "image_collection",  \
      "image_collection", "image_collection")                                                               \
    X(LOW_FREQUENCY_HEAD_POSITION, low_freq_head_position, LOW_FREQUENCY_HEAD_POSITION,                     \
      low_frequency_head_position_callback, "low_frequency_headpose", "low_frequency_head_position",        \
      "low_frequency_head_position")                                                                        \
    X(LOW_FREQUENCY_HEAD_ROTATION, low_freq_head_rotation, LOW_FREQUENCY_HEAD_ROTATION,                     \
      low_frequency_head_rotation_callback, "low_frequency_headrotation", "low_frequency_head_rotation",    \
      "low_frequency_head_rotation")                                                                        \
    X(MULTIPLE_FACES_POSITION, multiple_faces_position, MULTIPLE_FACES_POSITION,                            \
      multiple_faces_position_callback, "multiple_faces_position", "multiple_faces_position",               \
      "multiple_faces_position")                                                                            \
    X(WEARABLE_LIMITED_IMAGE, wearable_limited_image, WEARABLE_LIMITED_IMAGE,                               \
      wearable_limited_image_callback, "wearable_limited_image", "wearable_limited_image",                  \
      "wearable_limited_image")                                                                             \
    X(WEARABLE_FOVEATED, wearable_foveated_gaze, WEARABLE_FOVEATED_GAZE, wearable_foveated_callback,        \
      "wearable_foveated", "wearable_foveated_gaze", "wearable_foveated_gaze")                              \
    X(DIAGNOSTICS_IMAGE, diagnostics_image, DIAGNOSTICS_IMAGE, diagnostics_image_callback,                  \
      "diagnostics_image", "diagnostics_image", "diagnostics_image")                                        \
    X(SECONDARY_CAMERA_IMAGE, secondary_camera_image, SECONDARY_CAMERA_IMAGE,                               \
      secondary_camera_image_callback, "secondary_camera_image", "secondary_camera_image",                  \
      "secondary_camera_image")

// The words of a routed stream's row; null for a stream without a row. Inline, so that the
// server's building blocks (the usage counters) read the rows without linking the server.
struct ipc_stream_words_t {
    const char *statistics;
    const char *taking;
    const char *writing;
};

inline const ipc_stream_words_t *ipc_stream_words(uint32_t prp_stream) {
#define IPC_STREAM_WORDS_ROW(prp, operations, module, callback, statistics, taking, writing) \
    {PRP_STREAM_ENUM_##prp, {statistics, taking, writing}},
    static constexpr struct {
        uint32_t stream;
        ipc_stream_words_t words;
    } rows[] = {IPC_STREAM_ROUTES(IPC_STREAM_WORDS_ROW)};
#undef IPC_STREAM_WORDS_ROW
    for (const auto &row : rows)
        if (row.stream == prp_stream) return &row.words;
    return nullptr;
}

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
