/* etp tagged-field codec: byte cursor (sbuff_*), field encoders and decoders (field_*) and nodes (tree_*).
 *
 * Conventions: every function returns 0 on success and -1 on failure unless stated otherwise;
 * outputs come last. Wire integers are big-endian. Nothing here allocates, keeps global state or
 * locks: a cursor belongs to one thread at a time and never owns its block. Decoded strings and
 * blobs point into the cursor's block (strings are NUL-terminated in place, which shifts their
 * bytes one place towards the start), so they live as long as that block. A failed encoder may
 * leave part of its field in the buffer: the caller abandons the message. A failed decoder leaves
 * the cursor inside the field: the caller drops the rest of the message. Pointers must not be
 * null unless a declaration says otherwise.
 *
 * One etp field on the wire:  tag (u8) | length (u32) | value (length bytes)
 * A node is a prolog field (tag 5, length 4, value = prolog word) followed by its children, which
 * the prolog's length does not cover. Prolog word: bits 0-15 node type, bits 16-27 child count,
 * bits 28-31 zero. */
#ifndef QIVRA_PROTOCOL_ZVP_ETP_H
#define QIVRA_PROTOCOL_ZVP_ETP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum etp_field_tag_t {
    ETP_TAG_S32 = 1,
    ETP_TAG_U32 = 2,
    ETP_TAG_FIXED16X16 = 3,
    ETP_TAG_FIXED22X42 = 4,
    ETP_TAG_PROLOG = 5,
    ETP_TAG_S64 = 6,
    ETP_TAG_U64 = 7,
    ETP_TAG_STRING = 20,
    ETP_TAG_BLOB = 21,
    ETP_TAG_S32_VECTOR = 22,
    ETP_TAG_U32_VECTOR = 23,
    ETP_TAG_FIXED16X16_VECTOR = 24,
    ETP_TAG_FIXED22X42_VECTOR = 25,
    ETP_TAG_STRING_VECTOR = 26
} etp_field_tag_t;

typedef enum etp_node_type_t {
    ETP_NODE_LIST = 256,
    ETP_NODE_XDS_ROW = 3000,
    ETP_NODE_XDS_COLUMN = 3001,
    ETP_NODE_XDS_STCOL = 5000,
    ETP_NODE_XDS_STTYPE = 5001,
    ETP_NODE_CONFKEY = 6000,
    ETP_NODE_POINT2D = 8000,
    ETP_NODE_POINT3D = 8001,
    ETP_NODE_POINT3D_F = 8002,
    ETP_NODE_POINT2D_F = 8003,
    ETP_NODE_EXTENSION = 9000,
    ETP_NODE_KEYVALUEPAIR = 10000,
    ETP_NODE_U32_PAIR = 11000,
    ETP_NODE_LED_CONF = 12000,
    ETP_NODE_REGION_GROUP_CONF = 13000,
    ETP_NODE_CAMERA_MAPPING = 13100
} etp_node_type_t;

/* Nodes nested deeper than this are refused by every decoder and skip function. */
#define ETP_MAX_NODE_DEPTH 32
/* Values a camera mapping keeps of its fixed22x42 vector; further values are read and dropped. */
#define ETP_CAMERA_MAPPING_MAX_VALUES 64

/* Prolog word of a node: child count x 65536 + node type. */
#define ETP_PROLOG_WORD(type, children) ((uint32_t)(children) * 65536u + (uint32_t)(type))

/* The six header words of a zvp message, host order (wire: big-endian, bytes 0-23). */
typedef struct etp_header_t {
    uint32_t kind;           /* ASCII letter in the low byte; requests are 'Q' (81) */
    uint32_t transaction_id;
    uint32_t reserved;       /* 0 */
    uint32_t id;             /* operation, stream or notification id */
    uint32_t status;         /* 0 in requests; non-zero in an answer is the tracker's error */
    uint32_t payload_length; /* bytes after the header, including the 2-byte zero prefix */
} etp_header_t;

/* Result of peeking: node type and child count are 0 unless the tag is 5 (prolog). */
typedef struct etp_field_info_t {
    uint8_t tag;
    uint16_t node_type;
    uint16_t child_count;
} etp_field_info_t;

/* Cursor over a caller's block. Writing appends at write_pos (space shrinks, available grows);
 * reading consumes from read_pos (available shrinks). */
typedef struct sbuff_t {
    uint32_t capacity;
    uint32_t space;
    uint32_t available;
    uint32_t write_pos;
    uint32_t read_pos;
    uint8_t *data;
} sbuff_t;

/* Node records; member order is the host layout, not the wire order. Text members point to
 * NUL-terminated text: the caller's when writing, the cursor's block after reading. */
typedef struct etp_xds_stcol_t {
    uint32_t a;
    uint32_t b;
    uint32_t c;
    const char *s1;
    const char *s2;
} etp_xds_stcol_t;

typedef struct etp_xds_sttype_t {
    uint32_t a;
    uint32_t b;
    const char *s1;
    const char *s2;
} etp_xds_sttype_t;

typedef enum etp_confkey_kind_t {
    ETP_CONFKEY_NONE = 0,
    ETP_CONFKEY_U32 = 1,
    ETP_CONFKEY_S32 = 2,
    ETP_CONFKEY_DOUBLE = 3, /* carried as fixed22x42 */
    ETP_CONFKEY_TEXT = 4    /* carried as a string */
} etp_confkey_kind_t;

typedef struct etp_confkey_t {
    const char *name;
    uint32_t a;
    uint32_t b;
    uint32_t c;
    uint32_t value_kind; /* etp_confkey_kind_t */
    union {
        uint32_t u32;
        int32_t s32;
        double f64;
        const char *text;
    } value;
} etp_confkey_t;

typedef struct etp_point2d_t { double x, y; } etp_point2d_t;
typedef struct etp_point3d_t { double x, y, z; } etp_point3d_t;
typedef struct etp_point3d_f_t { float x, y, z; } etp_point3d_f_t;
typedef struct etp_point2d_f_t { float x, y; } etp_point2d_f_t;

typedef struct etp_extension_t {
    uint32_t a;
    uint32_t b;
    uint32_t c;
    const char *name;
} etp_extension_t;

typedef struct etp_keyvaluepair_t {
    uint32_t key;
    const char *value;
} etp_keyvaluepair_t;

typedef struct etp_u32_pair_t { uint32_t first, second; } etp_u32_pair_t;

typedef struct etp_led_conf_t {
    uint32_t a, b, c;
    float d;
} etp_led_conf_t;

typedef struct etp_region_group_conf_t {
    uint32_t a;
    float b, c;
    uint32_t d[6];
} etp_region_group_conf_t;

typedef struct etp_camera_mapping_t {
    int32_t a;
    float b, c;
    etp_point3d_t d;
    double e[15];
    int32_t f, g, h;
    uint32_t count; /* values kept, at most ETP_CAMERA_MAPPING_MAX_VALUES */
    double values[ETP_CAMERA_MAPPING_MAX_VALUES];
    etp_point3d_t i, j;
    double k;
} etp_camera_mapping_t;

/* Module. etp_get_version returns a constant text (a build date). */
int etp_init(void);
int etp_exit(void);
const char *etp_get_version(void);

/* Where the decoders' "Expected field type %d, but got %d" goes: a program with a log of its own
 * (the runtime) gives a reporter; null (the default) prints "E: " and the line to standard
 * output. Set it while no decoder runs. */
typedef void (*etp_wrong_tag_reporter_t)(uint8_t expected, uint8_t got);
void etp_set_wrong_tag_reporter(etp_wrong_tag_reporter_t reporter);

/* Cursor. sbuff_read_data copies min(n, available) bytes, stores the count and never fails.
 * Fixed-width reads and writes fail without changing anything. */
int sbuff_init_wr(sbuff_t *sb, void *data, uint32_t size);
int sbuff_init_rd(sbuff_t *sb, void *data, uint32_t size);
int sbuff_write_data(sbuff_t *sb, const void *bytes, uint32_t n);
int sbuff_read_data(sbuff_t *sb, void *out, uint32_t *out_n, uint32_t n);
int sbuff_write_u8(sbuff_t *sb, uint8_t v);
int sbuff_read_u8(sbuff_t *sb, uint8_t *out);
int sbuff_write_s32(sbuff_t *sb, int32_t v);
int sbuff_read_s32(sbuff_t *sb, int32_t *out);
int sbuff_write_u32(sbuff_t *sb, uint32_t v);
int sbuff_read_u32(sbuff_t *sb, uint32_t *out);
int sbuff_write_s64(sbuff_t *sb, int64_t v);
int sbuff_read_s64(sbuff_t *sb, int64_t *out);
int sbuff_write_u64(sbuff_t *sb, uint64_t v);
int sbuff_read_u64(sbuff_t *sb, uint64_t *out);
int sbuff_write_fixed16x16(sbuff_t *sb, float v);    /* s32 = v x 65536, truncated toward 0 */
int sbuff_read_fixed16x16(sbuff_t *sb, float *out);
int sbuff_write_fixed22x42(sbuff_t *sb, double v);   /* s64 = v x 2^42, truncated toward 0 */
int sbuff_read_fixed22x42(sbuff_t *sb, double *out);

/* Field encoders. A null text, or a null array or blob with a non-zero count, is refused. */
int field_encode_s32(sbuff_t *sb, int32_t v);
int field_encode_u32(sbuff_t *sb, uint32_t v);
int field_encode_s64(sbuff_t *sb, int64_t v);
int field_encode_u64(sbuff_t *sb, uint64_t v);
int field_encode_fixed16x16(sbuff_t *sb, float v);
int field_encode_fixed22x42(sbuff_t *sb, double v);
int field_encode_prolog(sbuff_t *sb, uint32_t word);
int field_encode_string(sbuff_t *sb, const char *text);
int field_encode_blob(sbuff_t *sb, const void *bytes, uint32_t n);
int field_encode_s32_vector(sbuff_t *sb, const int32_t *values, uint32_t count);
int field_encode_u32_vector(sbuff_t *sb, const uint32_t *values, uint32_t count);
int field_encode_fixed16x16_vector(sbuff_t *sb, const float *values, uint32_t count);
int field_encode_fixed22x42_vector(sbuff_t *sb, const double *values, uint32_t count);
int field_encode_string_vector(sbuff_t *sb, const char *const *texts, uint32_t count);

/* Field decoders. A wrong tag prints "E: Expected field type %d, but got %d\n" on stdout.
 * Numeric vectors keep min(n, max) values and consume the rest; a string vector longer than
 * max fails with its count stored. */
int field_decode_s32(sbuff_t *sb, int32_t *out);
int field_decode_u32(sbuff_t *sb, uint32_t *out);
int field_decode_s64(sbuff_t *sb, int64_t *out);
int field_decode_u64(sbuff_t *sb, uint64_t *out);
int field_decode_fixed16x16(sbuff_t *sb, float *out);
int field_decode_fixed22x42(sbuff_t *sb, double *out);
int field_decode_prolog(sbuff_t *sb, uint32_t *word);
int field_decode_string(sbuff_t *sb, const char **text);
int field_decode_blob(sbuff_t *sb, const void **bytes, uint32_t *n);
int field_decode_s32_vector(sbuff_t *sb, int32_t *out, uint32_t *count, uint32_t max);
int field_decode_u32_vector(sbuff_t *sb, uint32_t *out, uint32_t *count, uint32_t max);
int field_decode_fixed16x16_vector(sbuff_t *sb, float *out, uint32_t *count, uint32_t max);
int field_decode_fixed22x42_vector(sbuff_t *sb, double *out, uint32_t *count, uint32_t max);
int field_decode_string_vector(sbuff_t *sb, const char **out, uint32_t *count, uint32_t max);
/* The next field's tag (and node type and child count for a prolog); consumes nothing. Needs at
 * least 9 bytes available. */
int field_peek_next(const sbuff_t *sb, etp_field_info_t *info);

/* Nodes. A list carries n elements after its u32 value (child count n + 1); rows, columns and
 * list elements are written and read by the caller after the node's own fields. */
int tree_encode_list(sbuff_t *sb, uint32_t n, uint32_t value);
int tree_decode_list(sbuff_t *sb, uint32_t *n, uint32_t *value);
int tree_encode_xds_row(sbuff_t *sb, uint32_t n);
int tree_decode_xds_row(sbuff_t *sb, uint32_t *n);
int tree_encode_xds_column(sbuff_t *sb, uint32_t id);
int tree_decode_xds_column(sbuff_t *sb, uint32_t *id);
int tree_encode_u32_pair(sbuff_t *sb, const etp_u32_pair_t *r);
int tree_decode_u32_pair(sbuff_t *sb, etp_u32_pair_t *r);
int tree_encode_point2d(sbuff_t *sb, const etp_point2d_t *r);
int tree_decode_point2d(sbuff_t *sb, etp_point2d_t *r);
int tree_encode_point2d_f(sbuff_t *sb, const etp_point2d_f_t *r);
int tree_decode_point2d_f(sbuff_t *sb, etp_point2d_f_t *r);
int tree_encode_point3d(sbuff_t *sb, const etp_point3d_t *r);
int tree_decode_point3d(sbuff_t *sb, etp_point3d_t *r);
int tree_encode_point3d_f(sbuff_t *sb, const etp_point3d_f_t *r);
int tree_decode_point3d_f(sbuff_t *sb, etp_point3d_f_t *r);
int tree_encode_xds_sttype(sbuff_t *sb, const etp_xds_sttype_t *r);
int tree_decode_xds_sttype(sbuff_t *sb, etp_xds_sttype_t *r);
int tree_encode_xds_stcol(sbuff_t *sb, const etp_xds_stcol_t *r);
int tree_decode_xds_stcol(sbuff_t *sb, etp_xds_stcol_t *r);
int tree_encode_extension(sbuff_t *sb, const etp_extension_t *r);
int tree_decode_extension(sbuff_t *sb, etp_extension_t *r);
int tree_encode_keyvaluepair(sbuff_t *sb, const etp_keyvaluepair_t *r);
int tree_decode_keyvaluepair(sbuff_t *sb, etp_keyvaluepair_t *r);
int tree_encode_led_conf(sbuff_t *sb, const etp_led_conf_t *r);
int tree_decode_led_conf(sbuff_t *sb, etp_led_conf_t *r);
int tree_encode_region_group_conf(sbuff_t *sb, const etp_region_group_conf_t *r);
int tree_decode_region_group_conf(sbuff_t *sb, etp_region_group_conf_t *r);
/* Writes 4 children without a value (kind 0), else 5; a kind above 4 fails after the four. */
int tree_encode_confkey(sbuff_t *sb, const etp_confkey_t *r);
/* A folder (fifth child a confkey) decodes with kind 0 after its nested keys are consumed. */
int tree_decode_confkey(sbuff_t *sb, etp_confkey_t *r);
int tree_encode_camera_mapping(sbuff_t *sb, const etp_camera_mapping_t *r);
int tree_decode_camera_mapping(sbuff_t *sb, etp_camera_mapping_t *r);

/* Skipping: the next field, or the next node with all its descendants; the children of a node
 * whose prolog word was just read; one confkey node with nested keys. Depth is bounded. */
int tree_skip_next(sbuff_t *sb);
int tree_node_skip_next(sbuff_t *sb, uint32_t prolog_word);
int tree_skip_confkey(sbuff_t *sb);

#ifdef __cplusplus
}
#endif

#endif
