/* lmsp: the lumora service protocol. One flatbuffer message per frame, behind a 12-byte header
 * {magic "lmsp", size, size ^ magic} (all little-endian uint32).
 *
 * A context lives in storage its caller provides (LMSP_CONTEXT_STORAGE bytes are enough) and
 * owns a send buffer, a receive buffer and a flatbuffer builder, all from the caller's allocator
 * (or malloc/free). It never opens a socket: builders hand each finished frame to a send hook,
 * and the caller feeds received bytes to lmsp_parse_message. One thread per context at a time.
 *
 * Results are lmsp_error_t values: 0 success; 1 a partial frame is held (parser); 2 a bad
 * argument, too small a storage, or memory that could not be had (nothing was sent or added);
 * 3 invalid data (parser: the receive buffer was emptied). Failures are logged through the
 * context's hook at level 0: "<error name> (<code, 8 hex digits>)", tag list {"LMSP"},
 * attributes FileName "service_protocol(<line>)" (the parser: "service_protocol_parser(<line>)")
 * and Function. */
#ifndef QIVRA_CLIENT_LUMORA_LMSP_H
#define QIVRA_CLIENT_LUMORA_LMSP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "foundation/logging.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builders write this as the frame's first word, and the third word is the body size XOR this
   value: a 16-byte body (0x10) gives a check word of 0x70736D7C. */
#define LMSP_FRAME_MAGIC 0x70736D6Cu /* "lmsp" read as a little-endian uint32 */
/* The header is three little-endian uint32 words: magic, body size, check. Each frame handed to
   the send hook is the body plus these 12 bytes, so a 100-byte flatbuffer goes out as 112 bytes. */
#define LMSP_FRAME_HEADER_SIZE 12u
/* The limit is 16777216 bytes and applies to the body size word, not counting the 12-byte header. */
#define LMSP_MAX_FRAME_BODY (16u * 1024u * 1024u) /* larger frames are invalid data */
/* service_protocol.cpp asserts at compile time that lmsp_context_t fits in this many bytes.
   lmsp_context_create still compares storage_size with the real sizeof and also needs the storage
   aligned for lmsp_context_t. */
#define LMSP_CONTEXT_STORAGE 512u
/* lmsp_context_create allocates the send and receive buffers at this size, and settle shrinks an
   oversized buffer back to it. */
#define LMSP_BUFFER_INITIAL 4096u
/* A buffer grown past this for one message goes back to the initial size once that message is done. */
#define LMSP_BUFFER_KEPT (64u * 1024u)

/* Functions return these as int rather than as the enum type. Compare the result with these names,
   not with a plain nonzero test, because 1 from the parser only means a partial frame is being
   held. */
typedef enum lmsp_error_t {
    LMSP_ERROR_NO_ERROR = 0,
    LMSP_ERROR_NEED_MORE_DATA = 1,
    LMSP_ERROR_INVALID_PARAMETER = 2,
    LMSP_ERROR_INVALID_DATA = 3,
} lmsp_error_t;

/* If a struct is given, both function pointers must be set, or lmsp_context_create returns 2. The
   user pointer is passed unchanged as the first argument of every call. */
typedef struct lmsp_allocator_t {
    void *user;
    /* Returning null is a failure. Inside the flatbuffer builder it turns into std::bad_alloc, and
       when a buffer is growing it makes the operation report 2 with the old buffer kept. */
    void *(*malloc)(void *user, size_t size);
    /* Receives only blocks that the same struct's malloc returned. It gets no size, so the
       wrappers record their own size prefix. */
    void (*free)(void *user, void *block);
} lmsp_allocator_t;

/* Opaque to C callers. It is placed in the caller's storage, and its layout is private to the
   module. */
typedef struct lmsp_context_t lmsp_context_t;

/* Mirrors the on-wire header in field order. The bytes are produced one at a time in little-endian
   order, so the wire format does not depend on the host's byte order. */
typedef struct lmsp_frame_header_t {
    uint32_t magic;
    uint32_t size;
    uint32_t check;
} lmsp_frame_header_t;

/* Receives one complete frame, valid only during the call. */
typedef void (*lmsp_send_hook_t)(const void *frame, size_t length, void *user);

/* This is the outcome code carried inside response and signal messages, separate from the
   lmsp_error_t that the functions return. 0 is success. */
typedef enum lmsp_op_error_t {
    LMSP_OP_ERROR_NO_ERROR = 0,
    LMSP_OP_ERROR_INTERNAL = 1,
    LMSP_OP_ERROR_2 = 2,
    LMSP_OP_ERROR_3 = 3,
    LMSP_OP_ERROR_4 = 4,
    LMSP_OP_ERROR_5 = 5,
    LMSP_OP_ERROR_6 = 6,
    LMSP_OP_ERROR_7 = 7,
    LMSP_OP_ERROR_RANGE = 0x7FFFFFFF, /* callers may pass any value; above 7 it is written as 1 */
} lmsp_op_error_t;

/* These are the values listed in the started and stopped arrays of a notify-stream-status request.
   The command-stream builders take the stream as a plain int. */
typedef enum lmsp_stream_t {
    LMSP_STREAM_INVALID = 0,
    LMSP_STREAM_GAZE_POINT = 1,
    LMSP_STREAM_GAZE_ORIGIN = 2,
    LMSP_STREAM_EYE_POSITION_NORMALIZED = 3,
    LMSP_STREAM_ADVANCED_GAZE = 4,
    LMSP_STREAM_FOVEATED_GAZE_POINT = 5,
    LMSP_STREAM_GAZE_RAW = 6,
    LMSP_STREAM_USER_PRESENCE = 7,
    LMSP_STREAM_IMAGE = 8,
    LMSP_STREAM_CLEAN_IR_IMAGE = 9,
    LMSP_STREAM_WEARABLE = 10,
    LMSP_STREAM_DIAGNOSTICS_IMAGE = 11,
    LMSP_STREAM_DIGITAL_SYNC_PORT = 12,
    LMSP_STREAM_HEAD_POSE = 13,
    LMSP_STREAM_14 = 14,
} lmsp_stream_t;

/* Record types of lmsp_message_t: the member number for members 1..44, then as below. */
typedef enum lmsp_message_type_t {
    /* 0 means no union member is set. */
    LMSP_MESSAGE_NONE = 0,
    LMSP_MESSAGE_SIGNAL_INVALID_OPERATION = 1,
    LMSP_MESSAGE_REQUEST_INITIALIZE = 2,
    LMSP_MESSAGE_RESPONSE_INITIALIZE = 3,
    LMSP_MESSAGE_REQUEST_HEADPOSE_START = 4,
    LMSP_MESSAGE_RESPONSE_HEADPOSE_START = 5,
    LMSP_MESSAGE_REQUEST_HEADPOSE_STOP = 6,
    LMSP_MESSAGE_RESPONSE_HEADPOSE_STOP = 7,
    LMSP_MESSAGE_SUBSCRIPTION_HEADPOSE = 8,
    LMSP_MESSAGE_REQUEST_GET_DISPLAY_INFO = 9,
    LMSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO = 10,
    LMSP_MESSAGE_REQUEST_GAZE_POINT_START = 11,
    LMSP_MESSAGE_RESPONSE_GAZE_POINT_START = 12,
    LMSP_MESSAGE_REQUEST_GAZE_POINT_STOP = 13,
    LMSP_MESSAGE_RESPONSE_GAZE_POINT_STOP = 14,
    LMSP_MESSAGE_SUBSCRIPTION_GAZE_POINT = 15,
    LMSP_MESSAGE_REQUEST_LIST_DEVICES = 16,
    LMSP_MESSAGE_RESPONSE_LIST_DEVICES = 17,
    LMSP_MESSAGE_REQUEST_LAUNCH_CONFIG_TOOL = 18,
    LMSP_MESSAGE_RESPONSE_LAUNCH_CONFIG_TOOL = 19,
    LMSP_MESSAGE_REQUEST_LIST_PROFILES = 20,
    LMSP_MESSAGE_RESPONSE_LIST_PROFILES = 21,
    LMSP_MESSAGE_REQUEST_GET_CURRENT_PROFILE = 22,
    LMSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE = 23,
    LMSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE = 24,
    LMSP_MESSAGE_RESPONSE_SET_CURRENT_PROFILE = 25,
    LMSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS = 26,
    LMSP_MESSAGE_RESPONSE_NOTIFY_STREAM_STATUS = 27,
    LMSP_MESSAGE_REQUEST_WEARABLE_START = 28,
    LMSP_MESSAGE_RESPONSE_WEARABLE_START = 29,
    LMSP_MESSAGE_REQUEST_WEARABLE_STOP = 30,
    LMSP_MESSAGE_RESPONSE_WEARABLE_STOP = 31,
    LMSP_MESSAGE_LEGACY_SUBSCRIPTION_WEARABLE = 32,
    LMSP_MESSAGE_REQUEST_DEVICE_LIST_CHANGES_START = 33,
    LMSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_START = 34,
    LMSP_MESSAGE_REQUEST_DEVICE_LIST_CHANGES_STOP = 35,
    LMSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_STOP = 36,
    LMSP_MESSAGE_SUBSCRIPTION_DEVICE_LIST_CHANGE = 37,
    LMSP_MESSAGE_REQUEST_SET_FW_UPGRADE_ALLOWED = 38,
    LMSP_MESSAGE_RESPONSE_SET_FW_UPGRADE_ALLOWED = 39,
    LMSP_MESSAGE_REQUEST_USER_PRESENCE_START = 40,
    LMSP_MESSAGE_RESPONSE_USER_PRESENCE_START = 41,
    LMSP_MESSAGE_REQUEST_USER_PRESENCE_STOP = 42,
    LMSP_MESSAGE_RESPONSE_USER_PRESENCE_STOP = 43,
    LMSP_MESSAGE_SUBSCRIPTION_USER_PRESENCE = 44,
    /* From here on, the type no longer equals the wire member number in lmsp_fields. For example,
       send statistics is type 45 but member 50, and 50 is the type of REQUEST_PROPERTY_SET. Never
       use a type past 44 as a member number, or the reverse. */
    LMSP_MESSAGE_REQUEST_SEND_STATISTICS = 45,
    LMSP_MESSAGE_RESPONSE_SEND_STATISTICS = 46,
    /* Type 47 is not assigned. Stream data is member 54 on the wire. */
    LMSP_MESSAGE_STREAM_DATA = 48,
    /* The property set/get types 50 to 53 correspond to wire members 56 to 59. */
    LMSP_MESSAGE_REQUEST_PROPERTY_SET = 50,
    LMSP_MESSAGE_RESPONSE_PROPERTY_SET = 51,
    LMSP_MESSAGE_REQUEST_PROPERTY_GET = 52,
    LMSP_MESSAGE_RESPONSE_PROPERTY_GET = 53,
    /* Wire members 62 and 63. Which of start or stop is meant is carried in the command field. */
    LMSP_MESSAGE_REQUEST_COMMAND_STREAM = 56,
    LMSP_MESSAGE_RESPONSE_COMMAND_STREAM = 57,
} lmsp_message_type_t;

/* This matches the length of lmsp_fields::feature_flag_fields, which maps each array slot to its
   schema field. */
#define LMSP_FEATURE_FLAG_COUNT 15

/* Messages that carry nothing but a result use this member. Every response struct below also
   starts with an lmsp_op_error_t result, so op.result overlays the same leading field. */
typedef struct lmsp_op_result_t {
    lmsp_op_error_t result;
} lmsp_op_result_t;

/* Built by lmsp_request_initialize from the same two values. A null device_url stands for a
   message without that field. */
typedef struct lmsp_op_request_initialize_t {
    const char *device_url; /* null when absent */
    uint32_t client_id;
} lmsp_op_request_initialize_t;

/* flags[i] carries member fields 1, 2, 15, 4, 5, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14 in this order. */
typedef struct lmsp_op_response_initialize_t {
    lmsp_op_error_t result;
    /* This holds int values, while lmsp_response_initialize takes them as uint32_t. Per the
       mapping above, flags[2] holds field 15 and field 3 sits in flags[5]. */
    int flags[LMSP_FEATURE_FLAG_COUNT];
} lmsp_op_response_initialize_t;

/* The lmsp_subscription_head_pose_v2 builder takes the same values in the same order as this
   record. Position has a single validity value, while rotation has one per axis. */
typedef struct lmsp_op_subscription_headpose_t {
    int64_t timestamp;
    float position[3];
    float rotation[3];
    int position_validity;
    int rotation_validity[3];
} lmsp_op_subscription_headpose_t;

/* lmsp_response_get_display_info takes display_name, first_number and second_number in this order. */
typedef struct lmsp_op_response_get_display_info_t {
    lmsp_op_error_t result;
    const char *display_name; /* null when absent */
    uint32_t first_number;
    uint32_t second_number;
} lmsp_op_response_get_display_info_t;

/* The builder takes validity before timestamp, in the same order as this struct. */
typedef struct lmsp_op_subscription_gaze_point_t {
    int validity;
    int64_t timestamp;
    float x;
    float y;
} lmsp_op_subscription_gaze_point_t;

/* name is a fixed 64-byte array inside the entry, not a pointer. */
typedef struct lmsp_device_details_t {
    char name[64];
    uint32_t first_number;
    uint32_t second_number;
    int flag;
    uint32_t numbers[4];
} lmsp_device_details_t;

/* Each entry is self-contained, with its text in fixed arrays: 256 + 128 + 64 + 64 + 128 + 120 =
   760 bytes of text per entry, plus kind, details and readiness. */
typedef struct lmsp_device_entry_t {
    char device_url[256];
    char text_1[128];
    char text_2[64];
    char text_3[64];
    char text_4[128];
    char text_5[120];
    int kind;
    lmsp_device_details_t details;
    int readiness;
} lmsp_device_entry_t;

/* devices points to count consecutive entries. lmsp_response_list_devices takes the same pointer
   and count. */
typedef struct lmsp_op_response_list_devices_t {
    lmsp_op_error_t result;
    lmsp_device_entry_t *devices;
    int count;
} lmsp_op_response_list_devices_t;

/* lmsp_request_launch_config_tool takes the tool as uint32_t, while this record stores an int. */
typedef struct lmsp_op_request_launch_config_tool_t {
    int tool;
} lmsp_op_request_launch_config_tool_t;

/* The builders for the list, get and set profile messages all use this record. name is a fixed
   64-byte array. */
typedef struct lmsp_profile_t {
    char name[64];
    uint32_t first_value;
    uint32_t second_value;
} lmsp_profile_t;

/* profiles points to count consecutive records. */
typedef struct lmsp_op_response_list_profiles_t {
    lmsp_op_error_t result;
    lmsp_profile_t *profiles;
    int count;
} lmsp_op_response_list_profiles_t;

/* This points to one profile record rather than holding it inline. */
typedef struct lmsp_op_response_get_current_profile_t {
    lmsp_op_error_t result;
    lmsp_profile_t *profile;
} lmsp_op_response_get_current_profile_t;

typedef struct lmsp_op_request_set_current_profile_t {
    lmsp_profile_t *profile;
} lmsp_op_request_set_current_profile_t;

/* Two independent arrays of stream ids, each with its own count. The builder takes them as
   lmsp_stream_t arrays; here they are int. */
typedef struct lmsp_op_request_notify_stream_status_t {
    int *started;
    int started_count;
    int *stopped;
    int stopped_count;
} lmsp_op_request_notify_stream_status_t;

/* Two three-float vectors, each guarded by its own validity value, in the same order as the
   builder's arguments. */
typedef struct lmsp_op_legacy_subscription_wearable_t {
    int64_t timestamp;
    int first_validity;
    float first[3];
    int second_validity;
    float second[3];
} lmsp_op_legacy_subscription_wearable_t;

/* The builder lmsp_subscription_device_list_change takes timestamp before id, unlike every other
   builder, where id follows the context directly. */
typedef struct lmsp_op_subscription_device_list_change_t {
    int64_t timestamp;
    char device_url[256];
    int change;
    int readiness;
} lmsp_op_subscription_device_list_change_t;

/* The builder takes allowed as bool, while this record stores int. */
typedef struct lmsp_op_request_set_fw_upgrade_allowed_t {
    int allowed;
} lmsp_op_request_set_fw_upgrade_allowed_t;

typedef struct lmsp_op_subscription_user_presence_t {
    int64_t timestamp;
    int status;
} lmsp_op_subscription_user_presence_t;

/* The builder takes two C strings, while this record holds them in two fixed 256-byte arrays. */
typedef struct lmsp_op_request_send_statistics_t {
    char first_text[256];
    char second_text[256];
} lmsp_op_request_send_statistics_t;

/* Every measured value has its own validity flag, so a value is meaningful only when the flag just
   before it is true. */
typedef struct lmsp_wearable_eye_t {
    bool gaze_origin_validity;
    float gaze_origin[3];
    bool gaze_direction_validity;
    float gaze_direction[3];
    bool pupil_diameter_validity;
    float pupil_diameter;
    bool eye_openness_validity;
    float eye_openness;
    bool pupil_position_validity;
    float pupil_position[2];
} lmsp_wearable_eye_t;

/* eyes holds one record per eye. lmsp_subscription_wearable takes this whole struct by pointer. */
typedef struct lmsp_wearable_t {
    int64_t first_timestamp;
    int64_t second_timestamp;
    uint32_t first_counter;
    uint32_t second_counter;
    lmsp_wearable_eye_t eyes[2];
    bool combined_origin_validity;
    float combined_origin[3];
    bool combined_direction_validity;
    float combined_direction[3];
} lmsp_wearable_t;

/* The gaze, position, point and pupil groups each carry one validity flag. gaze_validity covers
   both gaze_origin and gaze_direction. */
typedef struct lmsp_advanced_gaze_eye_t {
    bool gaze_validity;
    float gaze_origin[3];
    float gaze_direction[3];
    bool position_validity;
    float position[3];
    float position_2d[2];
    bool point_validity;
    float point[3];
    bool pupil_validity;
    float pupil_diameter;
} lmsp_advanced_gaze_eye_t;

/* lmsp_subscription_advanced_gaze takes this whole struct by pointer. */
typedef struct lmsp_advanced_gaze_t {
    int64_t first_timestamp;
    int64_t second_timestamp;
    lmsp_advanced_gaze_eye_t eyes[2];
} lmsp_advanced_gaze_t;

/* These equal lmsp_fields::stream_data_wearable and stream_data_advanced_gaze, so kind holds the
   inner union's wire member number directly. */
#define LMSP_STREAM_DATA_WEARABLE 6
#define LMSP_STREAM_DATA_ADVANCED_GAZE 8

/* Only the data member named by kind is meaningful. With kind 6, read data.wearable; with kind 8,
   read data.advanced_gaze. */
typedef struct lmsp_op_stream_data_t {
    int kind; /* LMSP_STREAM_DATA_WEARABLE or LMSP_STREAM_DATA_ADVANCED_GAZE */
    union {
        lmsp_wearable_t wearable;
        lmsp_advanced_gaze_t advanced_gaze;
    } data;
} lmsp_op_stream_data_t;

/* Property ids 1 and 2 select which member of lmsp_property_value_t is in use: text_value for 1,
   display_area for 2. */
#define LMSP_PROPERTY_TEXT_VALUE 1
#define LMSP_PROPERTY_DISPLAY_AREA 2

/* The text is held in a fixed 256-byte array, followed by two numbers. */
typedef struct lmsp_text_value_t {
    char text[256];
    uint32_t first_value;
    uint32_t second_value;
} lmsp_text_value_t;

/* Carries no tag of its own. The property field next to it in the set and get records decides
   which member is read. */
typedef union lmsp_property_value_t {
    lmsp_text_value_t text_value;
    /* Corner i starts at display_area[3 * i], so the second corner's z is display_area[5]. */
    float display_area[9]; /* three corners, each x, y, z */
} lmsp_property_value_t;

/* property picks the active member of value. lmsp_request_property_set takes the same pair. */
typedef struct lmsp_op_request_property_set_t {
    int property;
    lmsp_property_value_t value;
} lmsp_op_request_property_set_t;

/* The reserved word sits between result and property, with the same layout as the property-get
   response. */
typedef struct lmsp_op_response_property_set_t {
    lmsp_op_error_t result;
    uint32_t reserved;
    int property;
} lmsp_op_response_property_set_t;

typedef struct lmsp_op_request_property_get_t {
    int property;
} lmsp_op_request_property_get_t;

/* value is meaningful only in the member that property selects. */
typedef struct lmsp_op_response_property_get_t {
    lmsp_op_error_t result;
    uint32_t reserved;
    int property;
    lmsp_property_value_t value;
} lmsp_op_response_property_get_t;

/* These lmsp command values, 1 and 2, differ from the wire's inner union members, which are 3 for
   start and 4 for stop in lmsp_fields. Do not copy one set of numbers into the other. */
#define LMSP_COMMAND_STREAM_START 1
#define LMSP_COMMAND_STREAM_STOP 2

/* The builders split this into separate start and stop functions instead of taking command as an
   argument. */
typedef struct lmsp_op_request_command_stream_t {
    int command;
    int stream;
} lmsp_op_request_command_stream_t;

typedef struct lmsp_op_response_command_stream_t {
    lmsp_op_error_t result;
    int command;
    int stream;
} lmsp_op_response_command_stream_t;

/* type names the op member that holds the payload. Reading any other member reads unrelated bytes
   of the union. */
typedef struct lmsp_message_t {
    /* Every builder takes this id as its second argument. */
    uint32_t id;
    uint32_t type; /* lmsp_message_type_t */
    union {
        lmsp_op_result_t result;
        lmsp_op_request_initialize_t request_initialize;
        lmsp_op_response_initialize_t response_initialize;
        lmsp_op_subscription_headpose_t subscription_headpose;
        lmsp_op_response_get_display_info_t response_get_display_info;
        lmsp_op_subscription_gaze_point_t subscription_gaze_point;
        lmsp_op_response_list_devices_t response_list_devices;
        lmsp_op_request_launch_config_tool_t request_launch_config_tool;
        lmsp_op_response_list_profiles_t response_list_profiles;
        lmsp_op_response_get_current_profile_t response_get_current_profile;
        lmsp_op_request_set_current_profile_t request_set_current_profile;
        lmsp_op_request_notify_stream_status_t request_notify_stream_status;
        lmsp_op_legacy_subscription_wearable_t legacy_subscription_wearable;
        lmsp_op_subscription_device_list_change_t subscription_device_list_change;
        lmsp_op_request_set_fw_upgrade_allowed_t request_set_fw_upgrade_allowed;
        lmsp_op_subscription_user_presence_t subscription_user_presence;
        lmsp_op_request_send_statistics_t request_send_statistics;
        lmsp_op_stream_data_t stream_data;
        lmsp_op_request_property_set_t request_property_set;
        lmsp_op_response_property_set_t response_property_set;
        lmsp_op_request_property_get_t request_property_get;
        lmsp_op_response_property_get_t response_property_get;
        lmsp_op_request_command_stream_t request_command_stream;
        lmsp_op_response_command_stream_t response_command_stream;
    } op;
} lmsp_message_t;

/* Called by lmsp_parse_message once for each complete, valid message, with the user pointer passed
   to that call. */
typedef void (*lmsp_message_callback_t)(const lmsp_message_t *message, void *user);

/* Context. The allocator may be null (malloc/free); it is copied. */
int lmsp_context_create(lmsp_context_t **context, void *storage, size_t storage_size,
                        const lmsp_allocator_t *allocator, logging_setup log);
/* Returns 2 for a null context. Otherwise it tears down the builder, frees both buffers and clears
   the calling thread's allocator pointer. The caller's storage itself is not freed. */
int lmsp_context_destroy(lmsp_context_t *context);

/* The calling thread's allocator for the wrappers below; null clears it. */
bool lmsp_flatcc_set_custom_alloc_tls(const lmsp_allocator_t *allocator);
/* These allocate through the calling thread's allocator and return null when none is set. Each
   block carries a hidden 4-byte size in front, so only blocks from these wrappers may be passed to
   the free and realloc wrappers. */
void *lmsp_flatcc_malloc_wrapper(size_t size);
void lmsp_flatcc_free_wrapper(void *block);
void *lmsp_flatcc_realloc_wrapper(void *block, size_t size);
void *lmsp_flatcc_calloc_wrapper(size_t count, size_t size);

/* Reassembles frames from `data` and calls `callback` once per complete, valid message. */
int lmsp_parse_message(lmsp_context_t *context, const void *data, size_t length,
                       lmsp_message_callback_t callback, void *user);

/* Enumeration rules of the writers. */
uint32_t flatbuf_device_readiness_from_lmsp_device_readiness(uint32_t readiness);
uint32_t flatbuf_config_tool_from_lmsp_config_tool(uint32_t tool);
uint32_t flatbuffer_user_presence_status_from_lmsp_user_presence_status(uint32_t status);

/* Builders: context, id, the member's own arguments, send hook and its user. */
#define LMSP_SEND_ARGS lmsp_send_hook_t send, void *user
/* Expands to a full declaration including the semicolon, so the uses below have none. The macro is
   undefined after the declarations so the name does not reach includers. */
#define LMSP_EMPTY_BUILDER(name) int name(lmsp_context_t *context, uint32_t id, LMSP_SEND_ARGS);
/* Same as the empty builder, but with the result code between id and the send arguments. */
#define LMSP_RESULT_BUILDER(name) int name(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result, LMSP_SEND_ARGS);

/* Each of these builders takes only the context, id, hook and user, as in
   lmsp_request_headpose_start(context, id, send, user). */
LMSP_EMPTY_BUILDER(lmsp_request_headpose_start)
LMSP_EMPTY_BUILDER(lmsp_request_headpose_stop)
LMSP_EMPTY_BUILDER(lmsp_request_get_display_info)
LMSP_EMPTY_BUILDER(lmsp_request_gaze_point_start)
LMSP_EMPTY_BUILDER(lmsp_request_gaze_point_stop)
LMSP_EMPTY_BUILDER(lmsp_request_list_devices)
LMSP_EMPTY_BUILDER(lmsp_request_list_profiles)
LMSP_EMPTY_BUILDER(lmsp_request_get_current_profile)
LMSP_EMPTY_BUILDER(lmsp_response_notify_stream_status)
LMSP_EMPTY_BUILDER(lmsp_request_wearable_start)
LMSP_EMPTY_BUILDER(lmsp_request_wearable_stop)
LMSP_EMPTY_BUILDER(lmsp_request_device_list_changes_start)
LMSP_EMPTY_BUILDER(lmsp_request_device_list_changes_stop)
LMSP_EMPTY_BUILDER(lmsp_request_user_presence_start)
LMSP_EMPTY_BUILDER(lmsp_request_user_presence_stop)
LMSP_EMPTY_BUILDER(lmsp_request_head_pose_v2_start)
LMSP_EMPTY_BUILDER(lmsp_request_head_pose_v2_stop)

LMSP_RESULT_BUILDER(lmsp_signal_invalid_operation)
LMSP_RESULT_BUILDER(lmsp_response_headpose_start)
LMSP_RESULT_BUILDER(lmsp_response_headpose_stop)
LMSP_RESULT_BUILDER(lmsp_response_gaze_point_start)
LMSP_RESULT_BUILDER(lmsp_response_gaze_point_stop)
LMSP_RESULT_BUILDER(lmsp_response_launch_config_tool)
LMSP_RESULT_BUILDER(lmsp_response_set_current_profile)
LMSP_RESULT_BUILDER(lmsp_response_wearable_start)
LMSP_RESULT_BUILDER(lmsp_response_wearable_stop)
LMSP_RESULT_BUILDER(lmsp_response_device_list_changes_start)
LMSP_RESULT_BUILDER(lmsp_response_device_list_changes_stop)
LMSP_RESULT_BUILDER(lmsp_response_set_fw_upgrade_allowed)
LMSP_RESULT_BUILDER(lmsp_response_user_presence_start)
LMSP_RESULT_BUILDER(lmsp_response_user_presence_stop)
LMSP_RESULT_BUILDER(lmsp_response_head_pose_v2_start)
LMSP_RESULT_BUILDER(lmsp_response_head_pose_v2_stop)
LMSP_RESULT_BUILDER(lmsp_response_send_statistics)

int lmsp_request_initialize(lmsp_context_t *context, uint32_t id, const char *device_url, uint32_t client_id,
                            LMSP_SEND_ARGS);
/* flags must hold LMSP_FEATURE_FLAG_COUNT values, in the same slot order as
   lmsp_op_response_initialize_t. */
int lmsp_response_initialize(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result,
                             const uint32_t flags[LMSP_FEATURE_FLAG_COUNT], LMSP_SEND_ARGS);
/* The rotation validity has three entries, one per axis, and the position validity is a single
   value. */
int lmsp_subscription_headpose(lmsp_context_t *context, uint32_t id, int64_t timestamp, const float position[3],
                               const float rotation[3], int position_validity, const int rotation_validity[3],
                               LMSP_SEND_ARGS);
/* This takes the same arguments as lmsp_subscription_headpose but builds a separate union member
   (49 in lmsp_fields), which has no lmsp_message_type_t value. */
int lmsp_subscription_head_pose_v2(lmsp_context_t *context, uint32_t id, int64_t timestamp, const float position[3],
                                   const float rotation[3], int position_validity, const int rotation_validity[3],
                                   LMSP_SEND_ARGS);
int lmsp_response_get_display_info(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result,
                                   const char *display_name, uint32_t first_number, uint32_t second_number,
                                   LMSP_SEND_ARGS);
/* validity comes before timestamp in this argument list. */
int lmsp_subscription_gaze_point(lmsp_context_t *context, uint32_t id, int validity, int64_t timestamp, float x,
                                 float y, LMSP_SEND_ARGS);
int lmsp_legacy_subscription_wearable(lmsp_context_t *context, uint32_t id, int64_t timestamp, int first_validity,
                                      const float first[3], int second_validity, const float second[3],
                                      LMSP_SEND_ARGS);
/* devices must point to count entries. */
int lmsp_response_list_devices(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result,
                               const lmsp_device_entry_t *devices, int count, LMSP_SEND_ARGS);
int lmsp_request_launch_config_tool(lmsp_context_t *context, uint32_t id, uint32_t tool, LMSP_SEND_ARGS);
int lmsp_response_list_profiles(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result,
                                const lmsp_profile_t *profiles, int count, LMSP_SEND_ARGS);
int lmsp_response_get_current_profile(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result,
                                      const lmsp_profile_t *profile, LMSP_SEND_ARGS);
int lmsp_request_set_current_profile(lmsp_context_t *context, uint32_t id, const lmsp_profile_t *profile,
                                     LMSP_SEND_ARGS);
/* The started and stopped arrays each come with their own element count. */
int lmsp_request_notify_stream_status(lmsp_context_t *context, uint32_t id, const lmsp_stream_t *started,
                                      int started_count, const lmsp_stream_t *stopped, int stopped_count,
                                      LMSP_SEND_ARGS);
/* The argument order here is context, timestamp, id, unlike the other builders. */
int lmsp_subscription_device_list_change(lmsp_context_t *context, int64_t timestamp, uint32_t id,
                                         const char *device_url, uint32_t change, uint32_t readiness,
                                         LMSP_SEND_ARGS);
int lmsp_request_set_fw_upgrade_allowed(lmsp_context_t *context, uint32_t id, bool allowed, LMSP_SEND_ARGS);
int lmsp_subscription_user_presence(lmsp_context_t *context, uint32_t id, int64_t timestamp, uint32_t status,
                                    LMSP_SEND_ARGS);
int lmsp_request_send_statistics(lmsp_context_t *context, uint32_t id, const char *first_text,
                                 const char *second_text, LMSP_SEND_ARGS);
int lmsp_subscription_wearable(lmsp_context_t *context, uint32_t id, const lmsp_wearable_t *wearable,
                               LMSP_SEND_ARGS);
/* The whole per-eye record is passed by pointer. */
int lmsp_subscription_advanced_gaze(lmsp_context_t *context, uint32_t id, const lmsp_advanced_gaze_t *gaze,
                                    LMSP_SEND_ARGS);
/* property decides which member of value is used: 1 for text_value, 2 for display_area. */
int lmsp_request_property_set(lmsp_context_t *context, uint32_t id, int property,
                              const lmsp_property_value_t *value, LMSP_SEND_ARGS);
int lmsp_response_property_set(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result, int property,
                               LMSP_SEND_ARGS);
int lmsp_request_property_get(lmsp_context_t *context, uint32_t id, int property, LMSP_SEND_ARGS);
int lmsp_response_property_get(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result, int property,
                               const lmsp_property_value_t *value, LMSP_SEND_ARGS);
/* A shortcut for a property-get response carrying the nine-float display area, three corners of x,
   y, z. */
int lmsp_response_property_get_display_area(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result,
                                            const float display_area[9], LMSP_SEND_ARGS);
/* Start and stop have separate functions, so the caller passes only the stream, not a command
   value. */
int lmsp_request_command_stream_start(lmsp_context_t *context, uint32_t id, int stream, LMSP_SEND_ARGS);
int lmsp_request_command_stream_stop(lmsp_context_t *context, uint32_t id, int stream, LMSP_SEND_ARGS);
int lmsp_response_command_stream_start(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result, int stream,
                                       LMSP_SEND_ARGS);
int lmsp_response_command_stream_stop(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result, int stream,
                                      LMSP_SEND_ARGS);

#undef LMSP_EMPTY_BUILDER
#undef LMSP_RESULT_BUILDER
#undef LMSP_SEND_ARGS

#ifdef __cplusplus
}
#endif

#endif
