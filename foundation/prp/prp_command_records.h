/* Records of PRP property values, enumerable values, command requests and command responses.
 *
 * Texts are NUL-terminated character arrays; list counts never exceed the capacity; binary data
 * (`prp_binary_t`) is not owned and, in a decoded record, points into the received bytes. */
#ifndef QIVRA_FOUNDATION_PRP_COMMAND_RECORDS_H
#define QIVRA_FOUNDATION_PRP_COMMAND_RECORDS_H

#include "foundation/prp/prp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- property values ---- */

typedef struct prp_type_display_area_t {
    /* Three corner points of the area, each x, y and z, sent after the length word as nine floats. */
    float top_left[3]; /* mm */
    float top_right[3];
    float bottom_left[3];
} prp_type_display_area_t;

typedef struct prp_type_lens_configuration_t {
    /* Two points of three floats, sent at words 1-3 and 4-6 of a 28-byte record. */
    float first[3];
    float second[3];
} prp_type_lens_configuration_t;

typedef struct prp_type_user_presence_t {
    /* 64 bits in microseconds, carried in two words ahead of the status. */
    int64_t timestamp_us;
    uint32_t status; /* 1, 2 or 3 */
} prp_type_user_presence_t;

typedef struct prp_hw_camera_t {
    /* Each camera travels as one 232-byte array element in field order. value_count and values
       together form one two-word array reference between h and the doubles after it. */
    int32_t a;
    float b;
    float c;
    double d[3];
    double e[15];
    int32_t f;
    int32_t g;
    int32_t h;
    /* Never exceeds PRP_MAX_HW_CAMERA_VALUES; only that many entries of values are written or
       read. */
    uint32_t value_count;
    double values[PRP_MAX_HW_CAMERA_VALUES];
    double i[3];
    double j[3];
    double k;
} prp_hw_camera_t;

typedef struct prp_type_hardware_configuration_t {
    /* At most PRP_MAX_HW_CAMERAS cameras. Because this record holds arrays, it is always coded by
       the generic chain, never by the fixed-layout table. */
    uint32_t camera_count;
    prp_hw_camera_t cameras[PRP_MAX_HW_CAMERAS];
    uint32_t point_count;
    /* Each point is three doubles; point_count is at most PRP_MAX_HW_POINTS. */
    double points[PRP_MAX_HW_POINTS][3];
    int32_t last_value;
} prp_type_hardware_configuration_t;

typedef struct prp_type_face_id_state_t {
    /* state and value travel in words 1 and 2 of a 12-byte record. */
    uint32_t state;
    uint32_t value;
} prp_type_face_id_state_t;

typedef struct prp_type_track_box_t {
    /* Corner k is sent from word 1 + 3k; the eight corners fill words 1 to 24. */
    float corners[8][3]; /* mm */
} prp_type_track_box_t;

/* The value of a property; the property id beside it selects the member. */
typedef union prp_property_union_t {
    /* Codecs visit only the member the property id names, so the other members keep whatever bytes
       they held. */
    prp_type_display_area_t display_area;
    bool power_save_active;
    bool remote_wake_active;
    bool device_paused;
    bool exclusive_mode;
    uint32_t calibration_id;
    bool calibration_active;
    /* NUL-terminated within PRP_TEXT_SIZE bytes, the NUL included. As the only text among property
       values, it keeps the device name off the fixed-layout path. */
    char device_name[PRP_TEXT_SIZE];
    float advanced_gaze_output_frequency;
    prp_type_lens_configuration_t lens_configuration;
    prp_type_user_presence_t user_presence;
    prp_type_hardware_configuration_t hardware_configuration;
    prp_type_face_id_state_t face_id_state;
    uint32_t face_id_parameters;
    prp_type_track_box_t track_box_combined_gaze;
    uint32_t enabled_eye; /* 0 both eyes, 1 and 2 one eye each */
} prp_property_union_t;

/* A property id followed by its value (notifications, cached values). */
typedef struct prp_property_notification_t {
    /* Names the meaningful member of value; PRP_PROPERTY_ENUM_INVALID carries no value at all. */
    prp_property_enum_t property;
    prp_property_union_t value;
} prp_property_notification_t;

/* One enumerable value (4 bytes); for property 9 an output frequency. */
typedef union prp_enumerable_property_union_t {
    float advanced_gaze_output_frequency;
    /* The same 4 bytes seen as an unsigned word. */
    uint32_t raw;
} prp_enumerable_property_union_t;

/* ---- command requests ---- */

typedef struct prp_command_device_connect_request_t {
    /* Sent at word 1 and followed by four reserved words. */
    uint32_t subscription_client_id;
    /* The four version parts travel in words 6 to 9 of the 60-byte request. */
    uint32_t version_major;
    uint32_t version_minor;
    uint32_t version_revision;
    uint32_t version_build;
    /* Sent last, at word 14, after the two data references. */
    uint32_t process_id;
    prp_binary_t arguments;       /* the client process's argument text */
    prp_binary_t executable_path; /* the client process's executable path */
} prp_command_device_connect_request_t;

typedef struct prp_command_custom_command_request_t {
    /* Word 1 of a 16-byte record, with the data as a two-word reference after it. The response
       type below has the same layout. */
    uint32_t custom_command_id;
    prp_binary_t data;
} prp_command_custom_command_request_t;

typedef struct prp_command_calibration_point_2d_t {
    /* This one struct carries both the collect and the discard request, so command_request binds
       either member with one reference. */
    float x;
    float y;
} prp_command_calibration_collect_data_2d_request_t, prp_command_calibration_discard_data_2d_request_t;

typedef struct prp_command_calibration_point_3d_t {
    float x;
    float y;
    float z;
} prp_command_calibration_collect_data_3d_request_t, prp_command_calibration_discard_data_3d_request_t;

typedef struct prp_command_calibration_apply_request_t {
    /* Not owned: in a decoded request it refers into the received frame, so it is only good while
       those bytes are. */
    prp_binary_t data;
} prp_command_calibration_apply_request_t;

typedef struct prp_command_face_id_enroll_clear_request_t {
    uint32_t value;
} prp_command_face_id_enroll_clear_request_t;

typedef struct prp_command_face_id_enroll_request_t {
    uint32_t value;
} prp_command_face_id_enroll_request_t;

/* The request record; the command id selects the member (commands without one: none). */
typedef union prp_command_request_union_t {
    prp_command_device_connect_request_t device_connect;
    prp_command_custom_command_request_t custom_command;
    prp_stream_enum_t stream;                        /* 3, 4 */
    prp_property_enum_t property;                    /* 5, 6 */
    uint32_t custom_stream_id;                       /* 7, 8 */
    prp_command_calibration_collect_data_2d_request_t calibration_collect_data_2d;
    prp_command_calibration_collect_data_3d_request_t calibration_collect_data_3d;
    prp_command_calibration_discard_data_2d_request_t calibration_discard_data_2d;
    prp_command_calibration_discard_data_3d_request_t calibration_discard_data_3d;
    prp_command_calibration_apply_request_t calibration_apply;
    prp_compound_stream_enum_t compound_stream;      /* 23, 24 */
    prp_command_face_id_enroll_clear_request_t face_id_enroll_clear;
    prp_command_face_id_enroll_request_t face_id_enroll;
} prp_command_request_union_t;

/* ---- command responses ---- */

typedef struct prp_property_id_list_t {
    /* Only the first count ids are meaningful. count never exceeds PRP_PROPERTYCOUNT, and id_below
       checks each id against it. */
    prp_property_enum_t ids[PRP_PROPERTYCOUNT];
    uint32_t count;
} prp_property_id_list_t;

typedef struct prp_compound_stream_entry_t {
    prp_compound_stream_enum_t compound_stream;
    prp_stream_enum_t streams[PRP_STREAMCOUNT];
    /* Never exceeds PRP_STREAMCOUNT; each listed stream id is checked against that count. */
    uint32_t stream_count;
} prp_compound_stream_entry_t;

typedef struct prp_type_device_info_t {
    char serial_number[PRP_TEXT_SIZE];
    char model[PRP_TEXT_SIZE];
    char generation[PRP_TEXT_SIZE];
    char firmware_version[PRP_TEXT_SIZE];
    char integration_type[PRP_TEXT_SIZE];
    char integration_id[PRP_SHORT_TEXT_SIZE];      /* version 1 on */
    char calibration_version[PRP_SHORT_TEXT_SIZE]; /* version 1 on */
    char calibration_date[PRP_SHORT_TEXT_SIZE];    /* version 1 on */
    char lot_id[PRP_SHORT_TEXT_SIZE];              /* version 1 on */
} prp_type_device_info_t;

typedef struct prp_type_device_info_internal_t {
    char platform_type[PRP_SHORT_TEXT_SIZE];
    char sub_platform_type[PRP_SHORT_TEXT_SIZE];
} prp_type_device_info_internal_t;

/* How the tracker is mounted: the display-area calculation subtracts `offset_before`, rotates
 * about x by `angle_deg` and adds `offset_after`. */
typedef struct prp_type_geometry_mounting_t {
    int32_t first_value;
    float second_value;
    float angle_deg;
    float offset_before[3];
    float offset_after[3];
} prp_type_geometry_mounting_t;

typedef struct prp_command_device_connect_response_t {
    /* Sent as the text at word 1 of the connect response, with the upgrade flag at word 2. */
    char build_version[PRP_TEXT_SIZE];
    bool firmware_upgrading;
    prp_property_id_list_t readable_properties;
    prp_property_id_list_t writable_properties;
    prp_property_id_list_t notification_properties;
    prp_property_id_list_t enumerable_properties;
    /* Only the first stream_count entries are meaningful; each id is checked against
       PRP_STREAMCOUNT. */
    prp_stream_enum_t streams[PRP_STREAMCOUNT];
    uint32_t stream_count;
    /* Only the first command_count entries are meaningful; each id is checked against
       PRP_COMMANDCOUNT. */
    prp_command_enum_t commands[PRP_COMMANDCOUNT];
    uint32_t command_count;
    /* At most PRP_COMPOUNDSTREAMCOUNT entries, each with its own nested stream list. */
    prp_compound_stream_entry_t compound_streams[PRP_COMPOUNDSTREAMCOUNT];
    uint32_t compound_stream_count;
    /* Its five long texts sit in the 152-byte part; the four short ones arrive only in the
       168-byte record. */
    prp_type_device_info_t device_info;
    prp_type_device_info_internal_t device_info_internal;
    /* Sent from word 24: first_value, second_value and angle_deg, then three floats for each
       offset, ahead of five reserved words. */
    prp_type_geometry_mounting_t geometry_mounting;
} prp_command_device_connect_response_t;

typedef struct prp_command_custom_command_response_t {
    /* Same layout as the request, with the id echoed at word 1. */
    uint32_t custom_command_id;
    prp_binary_t data;
} prp_command_custom_command_response_t;

/* The property's value when the notification started. */
typedef prp_property_notification_t prp_command_property_notifications_start_response_t;

typedef struct prp_command_calibration_retrieve_response_t {
    prp_binary_t data;
} prp_command_calibration_retrieve_response_t;

typedef struct prp_diagnostic_image_t {
    prp_binary_t data;
    /* On the wire the name comes first, at element word 0, with the data after it. It holds at
       most PRP_IMAGE_NAME_SIZE bytes including the NUL. */
    char name[PRP_IMAGE_NAME_SIZE];
} prp_diagnostic_image_t;

typedef struct prp_command_diagnostic_images_retrieve_response_t {
    /* Never exceeds PRP_MAX_DIAGNOSTIC_IMAGES. */
    uint32_t image_count;
    prp_diagnostic_image_t images[PRP_MAX_DIAGNOSTIC_IMAGES];
} prp_command_diagnostic_images_retrieve_response_t;

typedef struct prp_command_timesync_response_t {
    int64_t timestamp_us; /* the tracker's clock */
} prp_command_timesync_response_t;

typedef struct prp_log_file_t {
    /* Log names take up to PRP_TEXT_SIZE bytes including the NUL; on the wire they also come
       before the data. */
    char name[PRP_TEXT_SIZE];
    prp_binary_t data;
} prp_log_file_t;

typedef struct prp_command_logs_retrieve_response_t {
    /* Never exceeds PRP_MAX_LOG_FILES. */
    uint32_t file_count;
    prp_log_file_t files[PRP_MAX_LOG_FILES];
} prp_command_logs_retrieve_response_t;

typedef struct prp_command_face_id_enroll_response_t {
    /* Sent as the single word of an 8-byte record. */
    uint32_t status;
} prp_command_face_id_enroll_response_t;

/* The response record; the command id selects the member (commands without one: none). */
typedef union prp_command_response_union_t {
    /* A decode fills only the member the command id names. Commands without a response record
       leave the union untouched. */
    prp_command_device_connect_response_t device_connect;
    prp_command_custom_command_response_t custom_command;
    prp_stream_enum_t stream;                        /* 3, 4 (echoed) */
    /* The only response made of two records: the property id, then the value in property_value's
       layout. */
    prp_command_property_notifications_start_response_t property_notifications_start; /* 5 */
    prp_property_enum_t property;                    /* 6 (echoed) */
    uint32_t custom_stream_id;                       /* 7, 8 (echoed) */
    prp_command_calibration_retrieve_response_t calibration_retrieve;
    prp_command_diagnostic_images_retrieve_response_t diagnostic_images_retrieve;
    prp_command_timesync_response_t timesync;
    prp_compound_stream_enum_t compound_stream;      /* 23, 24 (echoed) */
    prp_command_logs_retrieve_response_t logs_retrieve;
    prp_command_face_id_enroll_response_t face_id_enroll;
} prp_command_response_union_t;

#ifdef __cplusplus
}
#endif

#endif
