/* Records the older-tracker client hands to its receivers: one per stream row and per
 * notification. Every record is built zeroed; a field whose column did not come stays 0. */
#ifndef QIVRA_CLIENT_LEGACY_TRACKER_RECORDS_H
#define QIVRA_CLIENT_LEGACY_TRACKER_RECORDS_H

#include <stdint.h>

#include "protocol/zvp/etp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gaze (stream type 1), each field beside the row's column. Present words are 1 when their
 * column came. The layout is the public raw gaze record's. */
struct tracker_gaze_data_t {
    int64_t timestamp_us;                   /* column 1 */
    float left_gaze_origin[3];              /* 2 */
    float left_eye_position_normalized[3];  /* 3 */
    float left_gaze_point_3d[3];            /* 4 */
    float left_gaze_point_2d[2];            /* 5: on the display, normalized */
    float left_pupil_diameter;              /* 6 */
    uint32_t left_validity;                 /* 7: below 2 is a usable eye */
    float right_gaze_origin[3];             /* 8 */
    float right_eye_position_normalized[3]; /* 9 */
    float right_gaze_point_3d[3];           /* 10 */
    float right_gaze_point_2d[2];           /* 11 */
    float right_pupil_diameter;             /* 12 */
    uint32_t right_validity;                /* 13 */
    float combined_gaze_point_display[2];   /* 28: both eyes', normalized */
    uint32_t combined_gaze_point_validity;  /* 27: non-zero when usable */
    uint32_t sync_port_present, sync_port_signal; /* 14: sampled with the gaze */
    uint32_t unfilled_a_present;            /* no column fills the unfilled slots */
    float unfilled_a;
    uint32_t unfilled_b_present;
    float unfilled_b;
    /* Columns 17, 20, 22 and 21 are carried whole; nothing here reads them. */
    uint32_t value_17_present, value_17;
    uint32_t unfilled_c_present;
    float unfilled_c;
    uint32_t unfilled_d_present;
    float unfilled_d;
    uint32_t value_20_present, value_20;
    uint32_t value_22_present, value_22;    /* (before 21) */
    uint32_t value_21_present, value_21;
    uint32_t left_eyeball_center_present;   /* 23 */
    float left_eyeball_center[3];
    uint32_t right_eyeball_center_present;  /* 24 */
    float right_eyeball_center[3];
};

/* One eye of the wearable row; the columns are the left eye's / the right eye's. */
struct tracker_wearable_eye_t {
    float gaze_origin[3];             /* column 2 / 8 */
    uint32_t gaze_origin_validity;    /* 3 / 9: non-zero when usable */
    float gaze_direction[3];          /* 4 / 10 */
    uint32_t gaze_direction_validity; /* 5 / 11 */
    float pupil_diameter;             /* 6 / 12: usable when not negative */
    float eye_openness;               /* 7 / 13: usable when not negative */
    float pupil_position[2];          /* 16 / 17: usable when neither is negative */
};

/* Wearable (stream type 6). The combined blocks come in record order: the first (columns 20
 * and 21) is both eyes' gaze origin, the second (18 and 19) their gaze direction. */
struct tracker_wearable_data_t {
    int64_t timestamp_us;                 /* column 1 */
    uint32_t frame_counter;               /* 15, passed on unread */
    uint32_t led_mode;                    /* 14, passed on unread */
    struct tracker_wearable_eye_t left;
    struct tracker_wearable_eye_t right;
    uint32_t combined_origin_present;     /* 1 when column 20 came */
    uint32_t combined_origin_validity;    /* 21 */
    float combined_origin[3];             /* 20 */
    uint32_t combined_direction_present;  /* 1 when column 18 came */
    uint32_t combined_direction_validity; /* 19 */
    float combined_direction[3];          /* 18 */
};

#define TRACKER_IMAGE_COLLECTION_REGION_GROUPS 10
#define TRACKER_IMAGE_COLLECTION_LEDS 64

/* Image collection (stream type 11); the image goes to the receiver beside the record. The
 * counts are as received; at most the capacity of entries is stored. */
struct tracker_image_collection_t {
    int64_t timestamp_us;      /* 1 */
    uint32_t header[6];        /* 2..7: the first is the bits per pixel, the third the frame counter */
    uint32_t region_group_count; /* 8 */
    etp_region_group_conf_t region_groups[TRACKER_IMAGE_COLLECTION_REGION_GROUPS];
    uint32_t trailer[5];       /* 9..13, passed on unread */
    uint32_t led_count;        /* 14 */
    etp_led_conf_t leds[TRACKER_IMAGE_COLLECTION_LEDS];
    uint32_t image_size;       /* 15 */
};

struct tracker_presence_data_t {
    int64_t timestamp_us; /* 1 */
    uint32_t presence;    /* 2 */
};

/* Image (stream type 2); the image bytes go to the receiver beside the record. */
struct tracker_image_data_t {
    int64_t timestamp_us;    /* 1 */
    uint32_t bits_per_pixel; /* 2 */
    uint32_t width;          /* 3 */
    uint32_t height;         /* 4 */
    uint32_t image_size;     /* 5 */
};

/* Clean IR image (stream type 3): the image record, then column 6. */
struct tracker_clean_ir_data_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t width;
    uint32_t height;
    uint32_t image_size;
    uint8_t flag; /* low byte of column 6 */
};

struct tracker_diagnostics_image_data_t {
    int64_t timestamp_us;    /* 1 */
    uint32_t bits_per_pixel; /* 2 */
    uint32_t width;          /* 3 */
    uint32_t height;         /* 4 */
    uint32_t image_type;     /* 5: 1 for the platform record's image type */
    uint32_t value;          /* 6: passed on unread */
    uint32_t image_size;     /* 7 */
};

/* Digital sync port (stream type 10): column 3 comes before column 2. */
struct tracker_digital_syncport_data_t {
    int64_t timestamp_us; /* 1 */
    uint32_t signal;      /* 3: the port's signal value */
    uint32_t value_2;     /* 2: passed on unread */
};

/* Custom stream (stream type 8): the blob of column 1. */
struct tracker_custom_data_t {
    uint32_t reserved;
    uint32_t size;
    const void *data;
};

typedef enum tracker_notification_value_kind_t {
    TRACKER_NOTIFICATION_VALUE_NONE = 0,
    TRACKER_NOTIFICATION_VALUE_FLOAT = 1,
    TRACKER_NOTIFICATION_VALUE_FLAG = 2,
    TRACKER_NOTIFICATION_VALUE_POINTS = 3, /* three points x, y, z */
    TRACKER_NOTIFICATION_VALUE_U32 = 4,
    TRACKER_NOTIFICATION_VALUE_EYE = 5,    /* 1 left, 2 right, 3 both */
    TRACKER_NOTIFICATION_VALUE_TEXT = 6,
} tracker_notification_value_kind_t;

struct tracker_notification_t {
    uint32_t type;
    uint32_t value_kind; /* tracker_notification_value_kind_t */
    union {
        float f;
        uint32_t u32;
        float points[9];
        char text[512];
    } value;
};

/* ---- Records of the device queries ---- */

#define TRACKER_CAPABILITY_COUNT 6
/* Flag n is 1 when the tracker's text for capability key n is exactly "true". */
typedef struct tracker_capabilities_t {
    uint32_t flags[TRACKER_CAPABILITY_COUNT];
} tracker_capabilities_t;

/* Callers and trackers pass any 32-bit value here (the operations normalise it); the last
 * enumerator makes every such value one the type can hold. */
typedef enum tracker_enabled_eye_t {
    TRACKER_ENABLED_EYE_LEFT = 1,
    TRACKER_ENABLED_EYE_RIGHT = 2,
    TRACKER_ENABLED_EYE_BOTH = 3,
    TRACKER_ENABLED_EYE_ANY_VALUE = 0x7FFFFFFF,
} tracker_enabled_eye_t;

/* A configuration key's record, as the tracker sends it. */
#define TRACKER_CONFIGURATION_KEY_SIZE 512

/* Stream ids callers see (10 is never produced). */
typedef enum tracker_stream_id_t {
    TRACKER_STREAM_UNKNOWN = 0, /* a stream the parser does not know */
    TRACKER_STREAM_GAZE_DATA = 1,
    TRACKER_STREAM_IMAGE = 2,
    TRACKER_STREAM_CLEAN_IR = 3,
    TRACKER_STREAM_PRESENCE = 4,
    TRACKER_STREAM_WEARABLE = 5,
    TRACKER_STREAM_XDS_7 = 6, /* protocol stream 1290 */
    TRACKER_STREAM_CUSTOM = 7,
    TRACKER_STREAM_DIAGNOSTICS_IMAGE = 8,
    TRACKER_STREAM_DIGITAL_SYNCPORT = 9,
    TRACKER_STREAM_IMAGE_COLLECTION = 11,
    TRACKER_STREAM_XDS_4 = 12 /* protocol stream 1283, and any newer type */
} tracker_stream_id_t;

typedef struct tracker_stream_type_t {
    uint32_t id; /* tracker_stream_id_t */
    uint32_t value; /* as the tracker sends it */
    char name[64];
    char text2[64];
} tracker_stream_type_t;

typedef struct tracker_stream_type_column_t {
    uint32_t id;         /* the column id the stream's rows carry */
    uint32_t value_type; /* as the tracker sends them */
    uint32_t flags;
    char name[64];
    char text2[64];
} tracker_stream_type_column_t;

typedef struct tracker_device_info_t {
    char serial_number[128];
    char model[64];
    char generation[64];
    char firmware_version[128];
} tracker_device_info_t;

typedef struct tracker_display_area_t {
    float top_left[3];
    float top_right[3];
    float bottom_left[3];
} tracker_display_area_t;

typedef struct tracker_lens_configuration_t {
    float left[3];
    float right[3];
} tracker_lens_configuration_t;

/* ---- Records of the settings and report operations ---- */

/* The eight corners of the head-movement box, in the order the tracker sends them. */
typedef struct tracker_track_box_t {
    float corners[8][3];
} tracker_track_box_t;

/* Nine words. The display-area calculation subtracts `offset_before`, rotates about the x axis
 * by `angle_degrees` and adds `offset_after`; the first two values are the tracker's own. */
typedef struct tracker_geometry_mounting_t {
    uint32_t mounting;
    float mounting_value;
    float angle_degrees;
    float offset_before[3];
    float offset_after[3];
} tracker_geometry_mounting_t;

/* One extension of the tracker; the numbers are passed through as received. */
typedef struct tracker_extension_t {
    uint32_t first;
    uint32_t second;
    char name[64];
    uint32_t third;
} tracker_extension_t;

/* The tracker's description. Every value is followed by its valid flag (1 when the last report
 * carried it); booleans are 0 or 1. */
typedef struct tracker_device_properties_t {
    char integration_type[120];
    uint32_t integration_type_valid;
    uint32_t power_save_supported;
    uint32_t power_save_supported_valid;
    char platform_type[120];
    uint32_t platform_type_valid;
    char sub_platform_type[120];
    uint32_t sub_platform_type_valid;
    uint32_t gaze_hid_enabled;
    uint32_t gaze_hid_enabled_valid;
    uint32_t remote_wake_supported;
    uint32_t remote_wake_supported_valid;
    char lot_id[65];
    uint32_t lot_id_valid;
    char integration_id[65];
    uint32_t integration_id_valid;
    char calibration_version[145];
    uint32_t calibration_version_valid;
    char calibration_date[145];
    uint32_t calibration_date_valid;
} tracker_device_properties_t;

/* The tracker's current state, laid out as the description above. tracker_get_status writes only
 * what the report carries: the caller clears the record (every valid flag 0) first. */
typedef struct tracker_device_status_t {
    uint32_t power_save_active;
    uint32_t power_save_active_valid;
    uint32_t remote_wake_active;
    uint32_t remote_wake_active_valid;
    uint32_t device_paused;
    uint32_t device_paused_valid;
    uint32_t exclusive_mode;
    uint32_t exclusive_mode_valid;
    uint32_t calibration_active;
    uint32_t calibration_active_valid;
    uint32_t calibration_id;
    uint32_t calibration_id_valid;
    char fault[512];
    uint32_t fault_valid;
    char warning[512];
    uint32_t warning_valid;
} tracker_device_status_t;

#ifdef __cplusplus
}
#endif

#endif
