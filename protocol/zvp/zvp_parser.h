/* zvp parser: frames the byte stream from a tracker into messages and decodes each one.
 *
 * Conventions: functions return a zvp_parser_error_t. The parser lives at the start of the
 * caller's memory block (at least zvp_parser_state_size() bytes); the rest of the block is the
 * scratch area where decoded fields, arrays and stream-row columns are placed, so the block size
 * bounds what one message may decode to (a row of n columns needs ZVP_ROW_SCRATCH(n) bytes).
 * A decoded message, its strings and its blobs are valid until the next zvp_parser_parse call;
 * keep longer with copy_response_field. No thread, no lock: one thread at a time per parser. The
 * log function (may be null) is called on the parsing thread with level 0 and a formatted line.
 * The client library build reports a tracker's error status once and maps notification 3330. */
#ifndef QIVRA_PROTOCOL_ZVP_ZVP_PARSER_H
#define QIVRA_PROTOCOL_ZVP_ZVP_PARSER_H

#include <stddef.h>
#include <stdint.h>

#include "protocol/zvp/etp.h"
#include "protocol/zvp/etp_queue.h"
#include "protocol/zvp/zvp_requests.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum zvp_parser_error_t {
    ZVP_PARSER_ERROR_NO_ERROR = 0,
    ZVP_PARSER_ERROR_NEED_MORE_DATA = 1,
    ZVP_PARSER_ERROR_UNKNOWN = 2,
    ZVP_PARSER_ERROR_BUFFER_TOO_SMALL = 3,
    ZVP_PARSER_ERROR_MESSAGE_TOO_BIG = 4,
    ZVP_PARSER_ERROR_PROTOCOL = 5,
    ZVP_PARSER_ERROR_INVALID_PARAMETER = 6,
    ZVP_PARSER_ERROR_PROTOCOL_LEGACY_BAD_FORMAT = 7,
    ZVP_PARSER_ERROR_PROTOCOL_LEGACY_MISSING_UPGRADE = 8,
    ZVP_PARSER_ERROR_PROTOCOL_UNKNOWN_OPERATION = 9,
    ZVP_PARSER_ERROR_PROTOCOL_UNSUPPORTED_OPERATION = 10,
    ZVP_PARSER_ERROR_PROTOCOL_OPERATION_FAILED = 11,
    ZVP_PARSER_ERROR_PROTOCOL_INVALID_PAYLOAD = 12,
    ZVP_PARSER_ERROR_PROTOCOL_UNKNOWN_ID = 13,
    ZVP_PARSER_ERROR_PROTOCOL_UNAUTHORIZED = 14,
    ZVP_PARSER_ERROR_PROTOCOL_EXTENSION_REQUIRED = 15,
    ZVP_PARSER_ERROR_PROTOCOL_INTERNAL_ERROR = 16,
    ZVP_PARSER_ERROR_PROTOCOL_STATE_ERROR = 17,
    ZVP_PARSER_ERROR_PROTOCOL_INVALID_PARAMETER = 18,
    ZVP_PARSER_ERROR_PROTOCOL_OPERATION_ABORTED = 19,
    ZVP_PARSER_ERROR_PROTOCOL_NOT_ENABLED = 20,
    ZVP_PARSER_ERROR_PROTOCOL_TOO_MANY_SUBSCRIBERS = 21
} zvp_parser_error_t;

/* Notification numbers a notification message is reported with, by its tracker id (in brackets).
 * Any other id gives ZVP_NOTIFICATION_NONE. */
typedef enum zvp_notification_t {
    ZVP_NOTIFICATION_NONE = 0,
    ZVP_NOTIFICATION_CALIBRATION_STARTED = 1,       /* 1040 */
    ZVP_NOTIFICATION_CALIBRATION_STOPPED = 2,       /* 1050 */
    ZVP_NOTIFICATION_1240 = 4,
    ZVP_NOTIFICATION_1250 = 5,
    ZVP_NOTIFICATION_1260 = 6,
    ZVP_NOTIFICATION_1270 = 7,
    ZVP_NOTIFICATION_EXCLUSIVE_MODE_ENTERED = 8,    /* 1271 */
    ZVP_NOTIFICATION_EXCLUSIVE_MODE_LEFT = 9,       /* 1272 */
    ZVP_NOTIFICATION_TRACK_BOX_CHANGED = 10,        /* 1410 */
    ZVP_NOTIFICATION_DISPLAY_AREA_CHANGED = 11,     /* 1450 */
    ZVP_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED = 12, /* 1640 */
    ZVP_NOTIFICATION_POWER_SAVE_ON = 13,            /* 3020 */
    ZVP_NOTIFICATION_POWER_SAVE_OFF = 14,           /* 3030 */
    ZVP_NOTIFICATION_PAUSE_STATE = 15,              /* 3110 */
    ZVP_NOTIFICATION_FREQUENCIES_CHANGED = 16,      /* 1680 */
    ZVP_NOTIFICATION_CALIBRATION_ID = 17,           /* 3220 */
    ZVP_NOTIFICATION_ENABLED_EYE = 18,              /* 3180 */
    ZVP_NOTIFICATION_FAULT_TEXT = 19,               /* 3200 */
    ZVP_NOTIFICATION_WARNING_TEXT = 20,             /* 3210 */
    ZVP_NOTIFICATION_FACE_TYPE = 21                 /* 3330, client library only */
} zvp_notification_t;

/* Message kinds, from the letter in header word 0. */
typedef enum zvp_packet_kind_t {
    ZVP_PACKET_UNKNOWN = 0,
    ZVP_PACKET_REQUEST = 1,      /* 'Q' */
    ZVP_PACKET_RESPONSE = 2,     /* 'R' */
    ZVP_PACKET_STREAM_DATA = 3,  /* 'S' */
    ZVP_PACKET_L = 4,            /* 'L' */
    ZVP_PACKET_C = 5,            /* 'C' */
    ZVP_PACKET_NOTIFICATION = 6  /* 'N' */
} zvp_packet_kind_t;

/* Maximum payload length the parser accepts; longer messages are skipped. */
#define ZVP_PARSER_MAX_MESSAGE_SIZE 0x40000000u
#define ZVP_STRING_VECTOR_MAX 10
#define ZVP_FLOAT_VECTOR_MAX 10

typedef struct zvp_column_t zvp_column_t;

/* Array elements in the scratch area. */
typedef struct zvp_stream_type_item_t {
    uint32_t stream_type; /* zvp_xds_stream_type_t converted from the protocol stream id */
    uint32_t value;
    char name[64];
    char text2[64];
} zvp_stream_type_item_t;

typedef struct zvp_stream_column_item_t {
    uint32_t a; /* column id */
    uint32_t b;
    uint32_t c;
    char name[64];
    char text2[64];
} zvp_stream_column_item_t;

typedef struct zvp_extension_item_t {
    uint32_t a;
    uint32_t b;
    char name[64];
    uint32_t c;
} zvp_extension_item_t;

typedef struct zvp_keyvalue_item_t {
    uint32_t key;
    char value[120];
} zvp_keyvalue_item_t;

typedef struct zvp_camera_mapping_item_t {
    int32_t a;
    float b, c;
    uint32_t reserved;
    double d[3];
    double e[15];
    int64_t f, g, h;
    int64_t count; /* values kept, at most 64 */
    double values[64];
    double i[3];
    double j[3];
    double k;
} zvp_camera_mapping_item_t;

/* One decoded value: type code (zvp_field_type_t) and a 512-byte value area. */
typedef struct zvp_field_t {
    uint32_t type;
    uint32_t reserved;
    union {
        uint32_t u32;           /* 1 */
        int32_t s32;            /* 2 */
        uint64_t u64;           /* 3 */
        int64_t s64;            /* 4 */
        float f32;              /* 5 */
        uint32_t pair[2];       /* 23 */
        float point2[2];        /* 9 */
        float point3[3];        /* 10 */
        const char *text;       /* 7: inside the payload buffer */
        struct {
            uint64_t size;
            const void *data;   /* inside the payload buffer */
        } blob;                 /* 13 */
        union {
            uint32_t u32;
            int32_t s32;
            double f64;
            char text[512];     /* NUL-terminated, cut at 511 */
        } confkey;              /* 18: the key's kind is not recorded */
        struct {
            uint32_t count;
            uint32_t reserved;
            union {
                const void *any;
                const float *floats;                          /* 6 */
                const char *const *texts;                     /* 8 */
                const etp_point3d_f_t *points;                /* 12 */
                const zvp_stream_type_item_t *stream_types;   /* 14 */
                const zvp_stream_column_item_t *columns;      /* 15 */
                const zvp_column_t *row;                      /* 16 */
                const zvp_extension_item_t *extensions;       /* 20 */
                const zvp_keyvalue_item_t *keyvalues;         /* 21, 22 */
                const etp_u32_pair_t *pairs;                  /* 24 */
                const etp_led_conf_t *leds;                   /* 25 */
                const etp_region_group_conf_t *region_groups; /* 26 */
                const zvp_camera_mapping_item_t *camera_mappings; /* 27 */
            } items;
        } list;
        uint64_t align;
        unsigned char bytes[512];
    } value;
} zvp_field_t;

/* One column of a stream row; value.type is 0 when the column was skipped. */
struct zvp_column_t {
    uint32_t column_id;
    uint32_t reserved;
    zvp_field_t value;
};

/* Scratch bytes a stream row of n columns needs (its field plus the columns, before lists). */
#define ZVP_ROW_SCRATCH(n) (sizeof(zvp_field_t) + (size_t)(n) * sizeof(zvp_column_t))

typedef struct zvp_message_t {
    uint32_t transaction_id;
    uint32_t kind;         /* zvp_packet_kind_t */
    uint32_t stream_type;  /* zvp_xds_stream_type_t of stream data, else 0 */
    uint32_t notification; /* zvp_notification_t (notifications only) */
    uint32_t field_count;
    zvp_field_t *fields;   /* in the scratch area */
} zvp_message_t;

typedef void (*zvp_parser_log_fn)(void *user, int level, const char *text);
typedef struct zvp_parser_t zvp_parser_t;

/* Bytes of the parser state at the start of the block (the smallest block accepted). */
uint32_t zvp_parser_state_size(void);

/* Hooks: both or neither (one alone is ignored); they serve payloads above 1024 bytes. */
zvp_parser_error_t zvp_parser_create(zvp_parser_t **out, void *block, uint32_t size,
                                     zvp_parser_log_fn log, void *log_user, etp_alloc_fn alloc,
                                     etp_free_fn free_fn, void *hook_user);
zvp_parser_error_t zvp_parser_destroy(zvp_parser_t *parser);
/* The block is not copied: keep it unchanged until parse has returned NEED_MORE_DATA. */
zvp_parser_error_t zvp_parser_add_data(zvp_parser_t *parser, const void *bytes, uint32_t length);
/* 0 with one message in `out`; NEED_MORE_DATA when the block is used up; otherwise an error
 * (protocol errors 7-21 come with transaction id and kind filled in). */
zvp_parser_error_t zvp_parser_parse(zvp_parser_t *parser, zvp_message_t *out);
zvp_parser_error_t zvp_parser_error_from_protocol_error(uint32_t status);
/* Name of an error value ("Unknown zvp_parser error" for others). */
const char *zvp_parser_error_name(int error);

/* Decodes the current message's payload by the response definition of `id`. */
zvp_parser_error_t parse_response(zvp_parser_t *parser, uint32_t id, uint32_t *field_count,
                                  zvp_field_t **fields);

/* Deep copy of one decoded field (its pointed-to data duplicated through the hook, or malloc
 * when `alloc` is null); 0 or ZVP_PARSER_ERROR_UNKNOWN. A copy that fails half-way leaves `dst`
 * alone and gives its blocks back through `free_fn` (free() when `alloc` is null; kept when
 * `alloc` is given without `free_fn`, for hooks that carve an area taken back whole). Release a
 * copy with free_response_field. */
zvp_parser_error_t copy_response_field(zvp_field_t *dst, const zvp_field_t *src, etp_alloc_fn alloc,
                                       etp_free_fn free_fn, void *hook_user);
void free_response_field(zvp_field_t *field, etp_free_fn free_fn, void *hook_user);

#ifdef __cplusplus
}
#endif

#endif
