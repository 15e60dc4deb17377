/* Records of PRP stream packages and compound stream packages, field for field in wire order.
 *
 * Time stamps are signed 64-bit device microseconds; flags are bools (true/false); list counts
 * stand before their lists and never exceed the capacity. Binary data (`prp_binary_t`) is not
 * owned: a decoded record points into the received bytes. */
#ifndef QIVRA_FOUNDATION_PRP_STREAM_RECORDS_H
#define QIVRA_FOUNDATION_PRP_STREAM_RECORDS_H

#include "foundation/prp/prp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct prp_stream_custom_t {
    uint32_t custom_stream_id;
    prp_binary_t data;
} prp_stream_custom_t;

typedef struct prp_stream_headpose_t {
    int64_t timestamp_us;
    bool position_valid;
    float position[3];
    bool rotation_valid[3]; /* x, y, z */
    float rotation[3];
} prp_stream_headpose_t;

typedef struct prp_stream_gaze_point_t {
    int64_t timestamp_us;
    bool valid;
    float position_xy[2]; /* on the display, normalized */
} prp_stream_gaze_point_t;

/* GAZE_ORIGIN (gaze origins) and EYE_POSITION_NORMALIZED (normalized eye positions). */
typedef struct prp_stream_gaze_origin_t {
    int64_t timestamp_us;
    bool left_valid;
    float left_xyz[3];
    bool right_valid;
    float right_xyz[3];
} prp_stream_gaze_origin_t;

typedef struct prp_advanced_gaze_eye_t {
    bool origin_valid;
    float gaze_origin[3];
    float eye_position_in_track_box[3];
    bool gaze_point_valid;
    float gaze_point_3d[3];
    float gaze_point_on_display[2];
    bool eyeball_center_valid;
    float eyeball_center[3];
    bool pupil_valid;
    float pupil_diameter;
} prp_advanced_gaze_eye_t;

typedef struct prp_stream_advanced_gaze_t {
    int64_t timestamp_us;
    prp_advanced_gaze_eye_t left;
    prp_advanced_gaze_eye_t right;
} prp_stream_advanced_gaze_t;

typedef struct prp_image_region_t {
    uint32_t camera_index;
    float values[2];
    uint32_t words[6]; /* ends with width, height, row stride, data offset */
} prp_image_region_t;

typedef struct prp_image_led_t {
    uint32_t words[3];
    float value;
} prp_image_led_t;

typedef struct prp_stream_image_collection_t {
    int64_t timestamp_us;
    uint32_t header[6]; /* [0] bits per pixel, [2] frame counter */
    uint32_t region_count;
    prp_image_region_t regions[PRP_MAX_IMAGE_REGIONS];
    uint32_t trailer[5];
    uint32_t led_count;
    prp_image_led_t leds[PRP_MAX_IMAGE_LEDS];
    prp_binary_t data;
} prp_stream_image_collection_t;

/* LOW_FREQUENCY_HEAD_POSITION and LOW_FREQUENCY_HEAD_ROTATION. */
typedef struct prp_stream_low_frequency_head_t {
    int64_t timestamp_us;
    bool valid;
    float xyz[3];
} prp_stream_low_frequency_head_t;

typedef struct prp_stream_multiple_faces_position_t {
    int64_t timestamp_us;
    uint32_t face_count;
    float faces[PRP_MAX_FACES][3];
} prp_stream_multiple_faces_position_t;

typedef struct prp_stream_wearable_limited_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t first_width;
    uint32_t first_height;
    prp_binary_t first;
    uint32_t second_width;
    uint32_t second_height;
    prp_binary_t second;
} prp_stream_wearable_limited_image_t;

typedef struct prp_stream_wearable_foveated_t {
    int64_t timestamp_us;
    uint32_t tracking_state;
    float points[3][3];
    float value;
} prp_stream_wearable_foveated_t;

#if PRP_CLIENT_MODEL
/* The client library keeps the oldest layout's fields only. */
typedef struct prp_stream_diagnostics_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t width;      /* region 0 word 3 */
    uint32_t height;     /* region 0 word 4 */
    uint32_t value;      /* region 0 word 0 */
    uint32_t image_type; /* 1, 2, 3, or 0 for unknown */
    prp_binary_t data;
} prp_stream_diagnostics_image_t;
#else
typedef struct prp_diagnostics_region_t {
    uint32_t words[7];
} prp_diagnostics_region_t;

typedef struct prp_stream_diagnostics_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t reserved; /* newer layouts' w10; 0 from this runtime */
    uint32_t region_count;
    prp_diagnostics_region_t regions[PRP_MAX_DIAGNOSTICS_REGIONS];
    uint32_t image_type; /* 1, 2, 3, or 0 for unknown */
    prp_binary_t data;
} prp_stream_diagnostics_image_t;
#endif

typedef struct prp_stream_secondary_camera_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t width;
    uint32_t height;
    uint32_t row_stride;
    prp_binary_t data;
} prp_stream_secondary_camera_image_t;

/* The record of a stream package; the package's stream id selects the member. */
typedef union prp_stream_union_t {
    prp_stream_custom_t custom;
    prp_stream_headpose_t headpose;
    prp_stream_gaze_point_t gaze_point;
    prp_stream_gaze_origin_t gaze_origin;
    prp_stream_gaze_origin_t eye_position_normalized;
    prp_stream_advanced_gaze_t advanced_gaze;
    prp_stream_image_collection_t image_collection;
    prp_stream_low_frequency_head_t low_frequency_head_position;
    prp_stream_low_frequency_head_t low_frequency_head_rotation;
    prp_stream_multiple_faces_position_t multiple_faces_position;
    prp_stream_wearable_limited_image_t wearable_limited_image;
    prp_stream_wearable_foveated_t wearable_foveated;
    prp_stream_diagnostics_image_t diagnostics_image;
    prp_stream_secondary_camera_image_t secondary_camera_image;
} prp_stream_union_t;

/* Compound WEARABLE: an eye block and the combined block. */
typedef struct prp_wearable_eye_t {
    bool gaze_origin_valid;
    float gaze_origin[3];
    bool gaze_direction_valid;
    float gaze_direction[3];
    bool pupil_diameter_valid;
    float pupil_diameter;
    bool eye_openness_valid;
    float eye_openness;
    bool pupil_position_valid;
    float pupil_position[2];
    bool position_guide_valid; /* carried from layout version 1 on */
    float position_guide[2];
} prp_wearable_eye_t;

typedef struct prp_wearable_combined_t {
    bool gaze_origin_valid;
    float gaze_origin[3];
    bool gaze_direction_valid;
    float gaze_direction[3];
} prp_wearable_combined_t;

typedef struct prp_compound_stream_wearable_t {
    int64_t timestamp_us;
    int32_t frame_counter; /* the tracker's, passed on unread */
    int32_t led_mode;
    prp_wearable_eye_t left;
    prp_wearable_eye_t right;
    prp_wearable_combined_t combined;
    uint32_t tracking_improvements[PRP_MAX_TRACKING_IMPROVEMENTS]; /* version 2 on */
    uint32_t tracking_improvement_count;
    bool convergence_valid; /* version 2 on */
    float convergence_distance;
    bool improve_user_position;  /* version 3 on */
    bool increase_eye_relief;    /* version 3 on */
} prp_compound_stream_wearable_t;

/* Eye positions, each coordinate 0 to 1. */
typedef struct prp_compound_stream_user_position_guide_xyz_t {
    int64_t timestamp_us;
    bool left_valid;
    float left_xyz[3];
    bool right_valid;
    float right_xyz[3];
} prp_compound_stream_user_position_guide_xyz_t;

#if !PRP_CLIENT_MODEL
typedef struct prp_wearable_consumer_eye_t {
    bool valid_a;
    float values[2];
    bool flag_b;
    bool flag_c;
} prp_wearable_consumer_eye_t;

typedef struct prp_compound_stream_wearable_consumer_t {
    int64_t timestamp_us;
    prp_wearable_consumer_eye_t left;
    prp_wearable_consumer_eye_t right;
    bool combined_valid_a;
    float combined_a[3];
    bool combined_valid_b;
    float combined_b[3];
    bool combined_valid_c;
    float combined_c;
    bool combined_flag_d;
    bool combined_flag_e;
} prp_compound_stream_wearable_consumer_t;

typedef struct prp_wearable_advanced_eye_t {
    bool gaze_origin_valid;
    float gaze_origin[3];
    bool gaze_direction_valid;
    float gaze_direction[3];
    bool pupil_diameter_valid;
    float pupil_diameter;
    bool pupil_position_valid;
    float pupil_position[2];
    bool position_guide_valid;
    float position_guide[2];
    bool flag_a;
    bool flag_b;
} prp_wearable_advanced_eye_t;

typedef struct prp_compound_stream_wearable_advanced_t {
    int64_t timestamp_us;
    prp_wearable_advanced_eye_t left;
    prp_wearable_advanced_eye_t right;
    bool combined_origin_valid;
    float combined_origin[3];
    bool combined_direction_valid;
    float combined_direction[3];
    bool combined_value_valid;
    float combined_value;
    bool combined_flag_a;
    bool combined_flag_b;
} prp_compound_stream_wearable_advanced_t;
#endif

/* The record of a compound stream package; the compound stream id selects the member. */
typedef union prp_compound_stream_union_t {
    prp_compound_stream_wearable_t wearable;
    prp_compound_stream_user_position_guide_xyz_t user_position_guide_xyz;
#if !PRP_CLIENT_MODEL
    prp_compound_stream_wearable_consumer_t wearable_consumer;
    prp_compound_stream_wearable_advanced_t wearable_advanced;
#endif
} prp_compound_stream_union_t;

#ifdef __cplusplus
}
#endif

#endif
