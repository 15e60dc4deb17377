/* Tracker library records: results of the device operations and the stream and notification
 * records handed to the owner's callbacks.
 *
 * Conventions: plain C records, filled by the tracker library, owned by the caller. Texts are
 * NUL-terminated and cut to their array size minus one. Stream records and notifications are
 * valid only during the callback that receives them; their data pointers point into the
 * library's receive buffer. Runtime build only. */
#ifndef QIVRA_RUNTIME_TRACKER_TRACKER_RECORDS_H
#define QIVRA_RUNTIME_TRACKER_TRACKER_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tracker_point2_t { float x, y; } tracker_point2_t;
typedef struct tracker_point3_t { float x, y, z; } tracker_point3_t;
typedef struct tracker_point3d_t { double x, y, z; } tracker_point3d_t;

/* 1 and 2 select one eye each, 3 both; any other value sent is sent as 3. */
typedef uint32_t tracker_enabled_eye_t;
#define TRACKER_ENABLED_EYE_LEFT 1u
#define TRACKER_ENABLED_EYE_RIGHT 2u
#define TRACKER_ENABLED_EYE_BOTH 3u

/* Stream numbering of the stream-type enumerations (the xds stream types map onto it). */
typedef enum tracker_stream_id_t {
    TRACKER_STREAM_GAZE_DATA = 1,
    TRACKER_STREAM_IMAGE = 2,
    TRACKER_STREAM_CLEAN_IR = 3,
    TRACKER_STREAM_PRESENCE = 4,
    TRACKER_STREAM_WEARABLE = 5,
    TRACKER_STREAM_XDS_7 = 6,
    TRACKER_STREAM_CUSTOM = 7,
    TRACKER_STREAM_DIAGNOSTICS_IMAGE = 8,
    TRACKER_STREAM_DIGITAL_SYNCPORT = 9,
    TRACKER_STREAM_IMAGE_COLLECTION = 11,
    TRACKER_STREAM_WEARABLE_FOVEATED = 13,
    TRACKER_STREAM_WEARABLE_LIMITED_IMAGE = 14,
    TRACKER_STREAM_NONE = 15
} tracker_stream_id_t;

/* ---- Device information, properties, status, capabilities ---- */

typedef struct tracker_device_info_t {
    char serial_number[128];
    char model[64];
    char generation[64];
    char firmware_version[128];
} tracker_device_info_t;

/* Every `*_present` is 1 when the key was in the last answer. */
typedef struct tracker_device_properties_t {
    char integration_type[120];       /* key 0; "HMD" marks a head-mounted device */
    uint32_t integration_type_present;
    uint32_t power_save_supported;    /* key 1 */
    uint32_t power_save_supported_present;
    char platform_type[120];          /* key 3 */
    uint32_t platform_type_present;
    char sub_platform_type[120];      /* key 4 */
    uint32_t sub_platform_type_present;
    uint32_t property_5;              /* key 5 */
    uint32_t property_5_present;
    uint32_t remote_wake_supported;   /* key 7 */
    uint32_t remote_wake_supported_present;
    char lot_id[65];                  /* key 8 */
    uint32_t lot_id_present;
    char integration_id[65];          /* key 9 */
    uint32_t integration_id_present;
    char calibration_version[145];    /* key 10 */
    uint32_t calibration_version_present;
    char calibration_date[145];       /* key 11 */
    uint32_t calibration_date_present;
} tracker_device_properties_t;

typedef struct tracker_status_value_t {
    uint32_t value;
    uint32_t valid;
} tracker_status_value_t;

typedef struct tracker_device_status_t {
    tracker_status_value_t power_save_active;  /* key 1 */
    tracker_status_value_t remote_wake_active; /* key 0 */
    tracker_status_value_t device_paused;      /* key 3 */
    tracker_status_value_t exclusive_mode;     /* key 2 */
    tracker_status_value_t calibration_active; /* key 8 */
    tracker_status_value_t calibration_id;     /* key 7 */
    char fault_text[512];                      /* never written by the runtime's tracker */
    uint32_t fault_text_valid;
    char warning_text[512];
    uint32_t warning_text_valid;
} tracker_device_status_t;

#define TRACKER_CAPABILITY_COUNT 12
typedef struct tracker_capabilities_t {
    uint32_t flags[TRACKER_CAPABILITY_COUNT]; /* 0 or 1 */
} tracker_capabilities_t;

/* ---- Enumerations ---- */

typedef struct tracker_stream_type_t {
    uint32_t id; /* tracker_stream_id_t */
    uint32_t value;
    char name[64];
    char text2[64];
} tracker_stream_type_t;

typedef struct tracker_stream_type_column_t {
    uint32_t column_id;
    uint32_t second_value;
    uint32_t third_value;
    char name[64];
    char text2[64];
} tracker_stream_type_column_t;

typedef struct tracker_extension_t {
    uint32_t first_value;
    uint32_t second_value;
    char name[64];
    uint32_t third_value;
} tracker_extension_t;

/* ---- Geometry ---- */

typedef struct tracker_track_box_t { tracker_point3_t corner[8]; } tracker_track_box_t;
typedef struct tracker_display_area_t { tracker_point3_t corner[3]; } tracker_display_area_t;
typedef struct tracker_lens_configuration_t { tracker_point3_t point[2]; } tracker_lens_configuration_t;

typedef struct tracker_geometry_mounting_t {
    uint32_t first_value;
    float second_value;
    float angle; /* degrees, about the x axis */
    tracker_point3_t offset_before_rotation;
    tracker_point3_t offset_after_rotation;
} tracker_geometry_mounting_t;

#define TRACKER_MAX_CAMERAS 2
#define TRACKER_MAX_CAMERA_VALUES 64
#define TRACKER_MAX_HARDWARE_POINTS 40

typedef struct tracker_camera_mapping_t {
    int32_t a;
    float b;
    float c;
    double d[3];
    double e[15];
    int64_t f, g, h;
    int64_t value_count; /* 0 to 64 */
    double values[TRACKER_MAX_CAMERA_VALUES];
    double i[3];
    double j[3];
    double k;
} tracker_camera_mapping_t;

typedef struct tracker_hardware_configuration_t {
    uint32_t camera_count; /* 0 to 2 */
    tracker_camera_mapping_t cameras[TRACKER_MAX_CAMERAS];
    uint32_t point_count;  /* 0 to 40 */
    tracker_point3d_t points[TRACKER_MAX_HARDWARE_POINTS];
    int32_t last_value;
} tracker_hardware_configuration_t;

/* Clock offset record of `tracker_timesync`, which the USB tracker does not offer. */
typedef struct tracker_timesync_t {
    uint64_t host_request_us;
    uint64_t device_us;
    uint64_t host_response_us;
} tracker_timesync_t;

/* ---- Stream records ---- */

/* A column value with the flag that says the row carried it. */
typedef struct tracker_present_u32_t {
    uint32_t present;
    uint32_t value;
} tracker_present_u32_t;

typedef struct tracker_present_point3_t {
    uint32_t present;
    tracker_point3_t value;
} tracker_present_point3_t;

typedef struct tracker_gaze_eye_t {
    tracker_point3_t gaze_origin;        /* column 2 / 8 */
    tracker_point3_t eye_position_norm;  /* 3 / 9: in the track box, normalized */
    tracker_point3_t gaze_point_3d;      /* 4 / 10 */
    tracker_point2_t gaze_point_display; /* 5 / 11: normalized */
    float pupil_diameter;                /* 6 / 12 */
    uint32_t validity;                   /* 7 / 13: below 2 means valid */
} tracker_gaze_eye_t;

/* Stream type 1. Fields are named by what they hold, the row's column beside each. */
typedef struct tracker_gaze_data_t {
    int64_t timestamp_us;
    tracker_gaze_eye_t left;
    tracker_gaze_eye_t right;
    tracker_point2_t combined_gaze_point_display;   /* column 28: both eyes', normalized */
    uint32_t combined_gaze_point_validity;          /* column 27: non-zero when usable */
    tracker_present_u32_t sync_port_signal;         /* column 14: sampled with the gaze */
    tracker_present_u32_t reserved_a[2];
    /* Columns 17, 20, 22 and 21 are carried whole; nothing here reads them. */
    tracker_present_u32_t value_17;
    tracker_present_u32_t reserved_b[2];
    tracker_present_u32_t value_20;
    tracker_present_u32_t value_22;
    tracker_present_u32_t value_21;
    tracker_present_point3_t left_eyeball_center;   /* column 23 */
    tracker_present_point3_t right_eyeball_center;  /* column 24 */
    uint32_t reserved_c;
} tracker_gaze_data_t;

typedef struct tracker_wearable_eye_t {
    tracker_point3_t gaze_origin;      /* column 2 / 8 */
    uint32_t gaze_origin_validity;     /* 3 / 9 */
    tracker_point3_t gaze_direction;   /* 4 / 10 */
    uint32_t gaze_direction_validity;  /* 5 / 11 */
    float pupil_diameter;              /* 6 / 12 */
    float eye_openness;                /* 7 / 13 */
    tracker_point2_t pupil_position;   /* 16 / 17 */
    uint32_t position_guide_validity;  /* 22 / 24 */
    tracker_point2_t position_guide;   /* 23 / 25 */
} tracker_wearable_eye_t;

/* Stream type 6. */
typedef struct tracker_wearable_data_t {
    int64_t timestamp_us;
    uint32_t frame_counter;                /* column 15, passed on unread */
    uint32_t led_mode;                     /* column 14, passed on unread */
    tracker_wearable_eye_t left;
    tracker_wearable_eye_t right;
    /* The row's combined blocks in their order: the first is both eyes' gaze origin, the
     * second their gaze direction (the older trackers' rows read the same). */
    uint32_t combined_origin_present;      /* 1 when column 20 came */
    uint32_t combined_origin_validity;     /* column 21 */
    tracker_point3_t combined_origin;      /* column 20 */
    uint32_t combined_direction_present;   /* 1 when column 18 came */
    uint32_t combined_direction_validity;  /* column 19 */
    tracker_point3_t combined_direction;   /* column 18 */
    uint32_t convergence_validity;         /* column 26 */
    uint32_t improve_user_position;        /* column 27: a flag */
    uint32_t increase_eye_relief;          /* column 28: a flag */
    float convergence_distance;            /* column 29 */
} tracker_wearable_data_t;

/* Stream type 12. */
typedef struct tracker_wearable_foveated_t {
    int64_t timestamp_us;
    uint32_t tracking_state; /* 0, 1 or 2 */
    tracker_point3_t points[3]; /* columns 3, 4 and 5, passed on unread */
    float value;                /* column 6, passed on unread */
    uint32_t reserved;
} tracker_wearable_foveated_t;

/* Stream type 5; presence 1 present, 2 away. */
typedef struct tracker_presence_t {
    int64_t timestamp_us;
    int32_t presence;
} tracker_presence_t;

/* Stream type 10. */
typedef struct tracker_digital_syncport_t {
    int64_t timestamp_us;
    uint32_t signal;   /* column 3: the port's signal value */
    uint32_t reserved;
    uint64_t value_2;  /* column 2, widened; passed on unread */
} tracker_digital_syncport_t;

/* Stream type 8; size 0 and null data when the row had no payload. */
typedef struct tracker_custom_stream_t {
    uint32_t reserved;
    uint64_t size;
    const void *data;
} tracker_custom_stream_t;

/* Heads of stream types 2 and 3; the pixels are the callback's data argument. */
typedef struct tracker_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t width;
    uint32_t height;
    uint32_t reserved;
    uint64_t data_size;
} tracker_image_t;

typedef struct tracker_clean_ir_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t width;
    uint32_t height;
    uint32_t reserved;
    uint64_t data_size;
    uint8_t flag_6; /* 1 when column 6 came */
} tracker_clean_ir_image_t;

/* Head of stream type 9. */
typedef struct tracker_diagnostics_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel; /* column 2 */
    uint32_t width;          /* column 3 */
    uint32_t height;         /* column 4 */
    uint32_t image_type;     /* column 5: a flag, the platform record's image type */
    uint32_t value;          /* column 6: passed on unread */
    uint32_t reserved;
    uint64_t data_size;      /* column 7 */
} tracker_diagnostics_image_t;

#define TRACKER_MAX_REGION_GROUPS 10
#define TRACKER_MAX_LEDS 64
/* Of the header words, the first is the bits per pixel and the third the frame counter. */
#define TRACKER_IMAGE_HEADER_WORDS 6
#define TRACKER_IMAGE_HEADER_BITS_PER_PIXEL 0
#define TRACKER_IMAGE_HEADER_FRAME_COUNTER 2
#define TRACKER_IMAGE_TRAILER_WORDS 5

typedef struct tracker_region_group_configuration_t {
    uint32_t a;
    float b;
    float c;
    uint32_t d[6];
} tracker_region_group_configuration_t;

typedef struct tracker_led_configuration_t {
    uint32_t a, b, c;
    float d;
} tracker_led_configuration_t;

/* Head of stream types 11 and 13. */
typedef struct tracker_image_collection_t {
    int64_t timestamp_us;
    uint32_t header[TRACKER_IMAGE_HEADER_WORDS]; /* columns 2 to 7 */
    uint32_t region_group_count; /* column 8 */
    tracker_region_group_configuration_t region_groups[TRACKER_MAX_REGION_GROUPS];
    uint32_t trailer[TRACKER_IMAGE_TRAILER_WORDS]; /* columns 9 to 13, passed on unread */
    uint32_t led_count; /* column 14 */
    tracker_led_configuration_t leds[TRACKER_MAX_LEDS];
    uint32_t reserved;
    uint64_t data_size; /* column 15 */
} tracker_image_collection_t;

/* Notification types handed to `on_notification`. */
typedef enum tracker_notification_type_t {
    TRACKER_NOTIFICATION_CALIBRATION_STARTED = 0,
    TRACKER_NOTIFICATION_CALIBRATION_STOPPED = 1,
    TRACKER_NOTIFICATION_EXCLUSIVE_MODE_ON = 3,
    TRACKER_NOTIFICATION_EXCLUSIVE_MODE_OFF = 4,
    TRACKER_NOTIFICATION_TRACK_BOX_CHANGED = 5,
    TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED = 6,
    TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED = 7,
    TRACKER_NOTIFICATION_POWER_SAVE_ON = 8,
    TRACKER_NOTIFICATION_POWER_SAVE_OFF = 9,
    TRACKER_NOTIFICATION_DEVICE_RESUMED = 10,
    TRACKER_NOTIFICATION_DEVICE_PAUSED = 11,
    TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED = 12,
    TRACKER_NOTIFICATION_CALIBRATION_ID = 13,
    TRACKER_NOTIFICATION_FAULT_TEXT = 14,
    TRACKER_NOTIFICATION_WARNING_TEXT = 15
} tracker_notification_type_t;

typedef enum tracker_notification_value_kind_t {
    TRACKER_VALUE_NONE = 0,
    TRACKER_VALUE_NUMBER = 1,
    TRACKER_VALUE_BOOLEAN = 2,
    TRACKER_VALUE_POINTS = 3,
    TRACKER_VALUE_U32 = 4,
    TRACKER_VALUE_EYE = 5,
    TRACKER_VALUE_TEXT = 6
} tracker_notification_value_kind_t;

typedef struct tracker_notification_t {
    uint32_t type;       /* tracker_notification_type_t */
    uint32_t value_kind; /* tracker_notification_value_kind_t */
    union {
        float number;
        uint32_t boolean;
        float points[9]; /* three points x, y, z */
        uint32_t u32;
        uint32_t eye;    /* tracker_enabled_eye_t */
        char text[512];
    } value;
} tracker_notification_t;

#ifdef __cplusplus
}
#endif

#endif
