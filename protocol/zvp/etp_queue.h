/* etp output queue (a zvp message built in a caller's buffer) and input queue (messages framed
 * out of a received byte stream, their fields handed out).
 *
 * Conventions as in etp.h: 0 on success, -1 on failure, outputs last. A queue belongs to one
 * thread at a time. The output queue only points into the caller's buffer. The input queue
 * borrows the caller's input block until etp_ipq_process has returned 0 for it, and owns only
 * the payload buffer of a message above ETP_IPQ_INLINE_SIZE bytes, which it takes through the
 * alloc hook (or malloc) and grows as the payload arrives, never from the declared length alone.
 *
 * zvp message: header of six big-endian u32 words, then (payload length > 0) the payload:
 *   0 kind | 4 transaction id | 8 reserved | 12 id | 16 status | 20 payload length
 *   24 u16 prefix = 0 | 26 etp fields ... (payload length counts the prefix) */
#ifndef QIVRA_PROTOCOL_ZVP_ETP_QUEUE_H
#define QIVRA_PROTOCOL_ZVP_ETP_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "protocol/zvp/etp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ETP_HEADER_SIZE 24
#define ETP_IPQ_INLINE_SIZE 1024
#define ETP_IPQ_MIN_MESSAGE_SIZE 512

typedef void *(*etp_alloc_fn)(void *user, size_t size);
typedef void (*etp_free_fn)(void *user, void *block);

typedef struct etp_opq_t {
    sbuff_t header;  /* bytes 0-23 of the caller's buffer */
    sbuff_t payload; /* bytes 26 .. size - 1 */
} etp_opq_t;

/* Results of etp_ipq_process. */
typedef enum etp_ipq_result_t {
    ETP_IPQ_NEED_INPUT = 0, /* input used up */
    ETP_IPQ_MESSAGE = 1,    /* a message is complete; read its fields */
    ETP_IPQ_MALFORMED = 2,  /* a message is complete but its payload prefix is bad */
    ETP_IPQ_SKIPPED = 3     /* an oversize (or unstorable) message has been skipped */
} etp_ipq_result_t;

typedef enum etp_ipq_state_t {
    ETP_IPQ_STATE_IDLE = 0,
    ETP_IPQ_STATE_HEADER = 1,
    ETP_IPQ_STATE_PAYLOAD = 2,
    ETP_IPQ_STATE_SKIP = 3
} etp_ipq_state_t;

typedef struct etp_ipq_t {
    uint32_t state;            /* etp_ipq_state_t */
    uint32_t input_remaining;
    uint32_t skipped;
    uint32_t max_message_size; /* largest payload length accepted */
    const uint8_t *input;
    uint8_t *large;            /* payload buffer of the current message, or null */
    uint8_t inline_buffer[ETP_IPQ_INLINE_SIZE];
    sbuff_t header_cursor;
    sbuff_t payload;           /* the current message's fields */
    etp_header_t header;       /* the current message's header words */
    uint16_t payload_prefix;
    uint32_t large_capacity;   /* bytes of `large`; it grows as the payload arrives */
    etp_alloc_fn alloc;
    etp_free_fn free;
    void *hook_user;
} etp_ipq_t;

/* Output queue. size < 24 or size == 25 fails; 24 gives a header-only queue. */
int etp_opq_init(etp_opq_t *opq, void *buffer, uint32_t size);
/* 0 before any field, else field bytes + 2 (the prefix). Returns 0. */
int etp_opq_payload_len(const etp_opq_t *opq, uint32_t *out);
/* Succeeds once per initialisation. */
int etp_opq_write_header(etp_opq_t *opq, const etp_header_t *header);
int etp_opq_write_mem(etp_opq_t *opq, const void *bytes, uint32_t n);
int etp_opq_write_s32(etp_opq_t *opq, int32_t v);
int etp_opq_write_u32(etp_opq_t *opq, uint32_t v);
int etp_opq_write_s64(etp_opq_t *opq, int64_t v);
int etp_opq_write_u64(etp_opq_t *opq, uint64_t v);
int etp_opq_write_f16x16(etp_opq_t *opq, float v);
int etp_opq_write_f22x42(etp_opq_t *opq, double v);
int etp_opq_write_string(etp_opq_t *opq, const char *text);
int etp_opq_write_blob(etp_opq_t *opq, const void *bytes, uint32_t n);
int etp_opq_write_s32_arr(etp_opq_t *opq, const int32_t *values, uint32_t count);
int etp_opq_write_u32_arr(etp_opq_t *opq, const uint32_t *values, uint32_t count);
int etp_opq_write_f16x16_arr(etp_opq_t *opq, const float *values, uint32_t count);
int etp_opq_write_f22x42_arr(etp_opq_t *opq, const double *values, uint32_t count);
int etp_opq_write_string_arr(etp_opq_t *opq, const char *const *texts, uint32_t count);
int etp_opq_write_list(etp_opq_t *opq, uint32_t n, uint32_t value);
int etp_opq_write_xds_row(etp_opq_t *opq, uint32_t n);
int etp_opq_write_xds_column(etp_opq_t *opq, uint32_t id);
int etp_opq_write_u32_pair(etp_opq_t *opq, const etp_u32_pair_t *r);
int etp_opq_write_point2d(etp_opq_t *opq, const etp_point2d_t *r);
int etp_opq_write_point2d_f(etp_opq_t *opq, const etp_point2d_f_t *r);
int etp_opq_write_point3d(etp_opq_t *opq, const etp_point3d_t *r);
int etp_opq_write_point3d_f(etp_opq_t *opq, const etp_point3d_f_t *r);
int etp_opq_write_xds_stcol(etp_opq_t *opq, const etp_xds_stcol_t *r);
int etp_opq_write_xds_sttype(etp_opq_t *opq, const etp_xds_sttype_t *r);
int etp_opq_write_extension(etp_opq_t *opq, const etp_extension_t *r);
int etp_opq_write_keyvaluepair(etp_opq_t *opq, const etp_keyvaluepair_t *r);
int etp_opq_write_confkey(etp_opq_t *opq, const etp_confkey_t *r);
int etp_opq_write_led_conf(etp_opq_t *opq, const etp_led_conf_t *r);
int etp_opq_write_region_group_conf(etp_opq_t *opq, const etp_region_group_conf_t *r);
int etp_opq_write_camera_mapping(etp_opq_t *opq, const etp_camera_mapping_t *r);

/* Input queue. max_message_size < 512 fails and leaves the queue untouched. */
int etp_ipq_init(etp_ipq_t *ipq, uint32_t max_message_size);
/* Both hooks required; only once, before the first large message. */
int etp_ipq_set_allocator(etp_ipq_t *ipq, etp_alloc_fn alloc, etp_free_fn free_fn, void *user);
/* Replaces the previous input block; bytes may be null only when n is 0. */
int etp_ipq_append(etp_ipq_t *ipq, const void *bytes, uint32_t n);
/* Returns an etp_ipq_result_t. The fields of a message must be read before the next call. */
int etp_ipq_process(etp_ipq_t *ipq);
/* Frees the last message's payload buffer (if any) and empties the payload cursor. */
int etp_ipq_release(etp_ipq_t *ipq);
int etp_ipq_peek_next(const etp_ipq_t *ipq, etp_field_info_t *info);
int etp_ipq_skip_next(etp_ipq_t *ipq);
int etp_ipq_read_s32(etp_ipq_t *ipq, int32_t *out);
int etp_ipq_read_u32(etp_ipq_t *ipq, uint32_t *out);
int etp_ipq_read_s64(etp_ipq_t *ipq, int64_t *out);
int etp_ipq_read_u64(etp_ipq_t *ipq, uint64_t *out);
int etp_ipq_read_f16x16(etp_ipq_t *ipq, float *out);
int etp_ipq_read_f22x42(etp_ipq_t *ipq, double *out);
int etp_ipq_read_string(etp_ipq_t *ipq, const char **text);
int etp_ipq_read_blob(etp_ipq_t *ipq, const void **bytes, uint32_t *n);
int etp_ipq_read_s32_arr(etp_ipq_t *ipq, int32_t *out, uint32_t *count, uint32_t max);
int etp_ipq_read_u32_arr(etp_ipq_t *ipq, uint32_t *out, uint32_t *count, uint32_t max);
int etp_ipq_read_f16x16_arr(etp_ipq_t *ipq, float *out, uint32_t *count, uint32_t max);
int etp_ipq_read_f22x42_arr(etp_ipq_t *ipq, double *out, uint32_t *count, uint32_t max);
int etp_ipq_read_string_arr(etp_ipq_t *ipq, const char **out, uint32_t *count, uint32_t max);
int etp_ipq_read_list(etp_ipq_t *ipq, uint32_t *n, uint32_t *value);
int etp_ipq_read_xds_row(etp_ipq_t *ipq, uint32_t *n);
int etp_ipq_read_xds_column(etp_ipq_t *ipq, uint32_t *id);
int etp_ipq_read_u32_pair(etp_ipq_t *ipq, etp_u32_pair_t *r);
int etp_ipq_read_point2d(etp_ipq_t *ipq, etp_point2d_t *r);
int etp_ipq_read_point2d_f(etp_ipq_t *ipq, etp_point2d_f_t *r);
int etp_ipq_read_point3d(etp_ipq_t *ipq, etp_point3d_t *r);
int etp_ipq_read_point3d_f(etp_ipq_t *ipq, etp_point3d_f_t *r);
int etp_ipq_read_xds_stcol(etp_ipq_t *ipq, etp_xds_stcol_t *r);
int etp_ipq_read_xds_sttype(etp_ipq_t *ipq, etp_xds_sttype_t *r);
int etp_ipq_read_extension(etp_ipq_t *ipq, etp_extension_t *r);
int etp_ipq_read_keyvaluepair(etp_ipq_t *ipq, etp_keyvaluepair_t *r);
int etp_ipq_read_confkey(etp_ipq_t *ipq, etp_confkey_t *r);
int etp_ipq_read_led_conf(etp_ipq_t *ipq, etp_led_conf_t *r);
int etp_ipq_read_region_group_conf(etp_ipq_t *ipq, etp_region_group_conf_t *r);
int etp_ipq_read_camera_mapping(etp_ipq_t *ipq, etp_camera_mapping_t *r);

#ifdef __cplusplus
}
#endif

#endif
