/* The PRP message record, frame header, codec and receive accumulator.
 *
 * Conventions: every function returns a `prp_error_t`; outputs come last before the log hook.
 * Encoding and decoding allocate nothing: the caller gives the output buffer, and a decoded
 * message points into the decoded bytes, so it is usable only while those bytes stay unchanged
 * (consuming them from an accumulator ends it). The codec keeps no state and runs on any thread;
 * an accumulator is used by one thread at a time. Failures are logged through the `logging_setup`
 * (error level, tag list "PRP"); the codec refuses to run without a log function. */
#ifndef QIVRA_FOUNDATION_PRP_PRP_H
#define QIVRA_FOUNDATION_PRP_PRP_H

#include <stddef.h>
#include <stdint.h>

#include "foundation/logging.h"
#include "foundation/prp/prp_command_records.h"
#include "foundation/prp/prp_stream_records.h"
#include "foundation/prp/prp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bodies of the operations (see `prp_message_t`). */
typedef struct prp_stream_package_t {
    prp_stream_enum_t stream;
    prp_stream_union_t data;
} prp_stream_package_t;

typedef struct prp_property_set_response_t {
    prp_error_enum_t error;
    prp_property_enum_t property;
} prp_property_set_response_t;

typedef struct prp_property_request_t {
    prp_property_enum_t property;
} prp_property_request_t;

typedef struct prp_property_get_response_t {
    prp_error_enum_t error;
    prp_property_enum_t property;
    prp_property_union_t value;
} prp_property_get_response_t;

typedef struct prp_property_enumeration_response_t {
    prp_error_enum_t error;
    prp_property_enum_t property;
    prp_enumerable_property_union_t values[PRP_MAX_ENUMERABLE_VALUES];
    int32_t value_count; /* 0 to 32 */
} prp_property_enumeration_response_t;

typedef struct prp_command_request_t {
    prp_command_enum_t command;
    prp_command_request_union_t request;
} prp_command_request_t;

typedef struct prp_command_response_t {
    prp_error_enum_t error;
    prp_command_enum_t command;
    prp_command_response_union_t response;
} prp_command_response_t;

typedef struct prp_compound_stream_package_t {
    prp_compound_stream_enum_t compound_stream;
    prp_compound_stream_union_t data;
} prp_compound_stream_package_t;

/* One message. Initialise with `prp_init_message`; the operation selects the body member. */
typedef struct prp_message_t {
    uint32_t transaction_id;
    prp_operation_enum_t operation;
    union {
        uint32_t invalid_operation_id;                                    /* 0 */
        prp_stream_package_t stream_package;                              /* 1 */
        prp_property_notification_t property_notification;                /* 2 */
        prp_property_notification_t property_set_request;                 /* 3 */
        prp_property_set_response_t property_set_response;                /* 4 */
        prp_property_request_t property_get_request;                      /* 5 */
        prp_property_get_response_t property_get_response;                /* 6 */
        prp_property_request_t property_enumeration_request;              /* 7 */
        prp_property_enumeration_response_t property_enumeration_response; /* 8 */
        prp_command_request_t command_request;                            /* 9 */
        prp_command_response_t command_response;                          /* 10 */
        prp_compound_stream_package_t compound_stream_package;            /* 11 */
    };
} prp_message_t;

/* The 12 bytes in front of every frame (little-endian words):
 *   0: magic 0x50525051 ("QPRP")   4: body length L   8: L XOR magic   12: L body bytes */
#define PRP_FRAME_MAGIC 0x50525051u
#define PRP_FRAME_HEADER_SIZE 12u
/* Largest frame this codec accepts from a peer; a longer declared body is invalid data. */
#define PRP_MAX_FRAME_SIZE (256u * 1024u * 1024u)
/* Layout version of `prp_serialize` and `prp_deserialize` (the newest layouts). */
#define PRP_VERSION_NEWEST 0x7fffffff

typedef struct prp_frame_header {
    uint32_t magic;
    uint32_t body_length;
    uint32_t check; /* body_length ^ PRP_FRAME_MAGIC */
} prp_frame_header;

/* Sets every byte of `message` to 0. */
prp_error_t prp_init_message(prp_message_t *message);

/* Encodes `message` as one frame into `buffer` (which needs 4 bytes more than the frame) and
 * stores the frame size through `written`. BUFFER_TOO_SMALL: grow the buffer and retry; the
 * buffer content is then undefined. */
prp_error_t prp_serialize(const prp_message_t *message, uint32_t buffer_size, void *buffer,
                          uint32_t *written, logging_setup logging);

/* Decodes the frame at the start of `data` into `message` and stores its size through
 * `consumed` (0 on failure). NEED_MORE_DATA: keep the bytes and wait; INVALID_DATA: the bytes
 * are not PRP frames. Binary fields of `message` point into `data`. */
prp_error_t prp_deserialize(const void *data, uint32_t size, prp_message_t *message,
                            uint32_t *consumed, logging_setup logging);

/* The same with a layout version (0 or below: oldest; 3 and above: newest). The client library
 * build takes the version after the output pointer. */
#if PRP_CLIENT_MODEL
prp_error_t prp_serialize_version(const prp_message_t *message, uint32_t buffer_size, void *buffer,
                                  uint32_t *written, int32_t version, logging_setup logging);
prp_error_t prp_deserialize_version(const void *data, uint32_t size, prp_message_t *message,
                                    uint32_t *consumed, int32_t version, logging_setup logging);
#else
prp_error_t prp_serialize_version(int32_t version, const prp_message_t *message,
                                  uint32_t buffer_size, void *buffer, uint32_t *written,
                                  logging_setup logging);
prp_error_t prp_deserialize_version(int32_t version, const void *data, uint32_t size,
                                    prp_message_t *message, uint32_t *consumed,
                                    logging_setup logging);
#endif

/* The size of the frame starting at `data`, from its length word; the magic is not checked.
 * NEED_MORE_DATA while 12 or fewer bytes are given. */
prp_error_t prp_peek_message_size(const void *data, uint32_t size, uint32_t *frame_size);

/* ---- accumulator: the receive buffer of one connection ---- */

#define PRP_ACCUMULATOR_INLINE_SIZE 4096u
/* A header is trusted to size the buffer ahead of its bytes only up to this frame size. */
#define PRP_ACCUMULATOR_PREGROW_LIMIT (4u * 1024u * 1024u)
/* A buffer grown past this is given back once the bytes it holds fit the inline buffer again, so
 * one large frame does not keep its room for the connection's life; room up to this size is kept
 * for the frames that follow. */
#define PRP_ACCUMULATOR_KEEP_CAPACITY (64u * 1024u)
/* The buffer never grows past this; adding more gives INVALID_DATA. */
#define PRP_ACCUMULATOR_MAX_CAPACITY (2u * PRP_MAX_FRAME_SIZE)

typedef struct prp_accumulator_alloc_t {
    void *user;
    void *(*alloc)(void *user, size_t size);
    void (*free)(void *user, void *pointer);
} prp_accumulator_alloc_t;

/* Callers read `buffer` and `size` (bytes held); the rest is the accumulator's. The record
 * points into itself while it uses its inline buffer: do not copy or move it after init. */
typedef struct prp_accumulator_t {
    uint8_t *buffer;
    uint32_t capacity; /* 0 once terminated */
    uint32_t size;
    prp_accumulator_alloc_t allocator;
    uint8_t inline_buffer[PRP_ACCUMULATOR_INLINE_SIZE];
} prp_accumulator_t;

prp_error_t prp_accumulator_init(prp_accumulator_t *accumulator, prp_accumulator_alloc_t allocator);
/* Releases a grown buffer; the accumulator is unusable until initialised again. */
prp_error_t prp_accumulator_term(prp_accumulator_t *accumulator);
/* Appends `length` bytes, growing the buffer first when needed (INTERNAL when the allocation
 * fails: nothing is changed). */
prp_error_t prp_accumulator_add_data(prp_accumulator_t *accumulator, const void *data,
                                     uint32_t length);
/* Drops `count` bytes from the front; the rest moves down (into the inline buffer when a buffer
 * grown past the kept size is given back): nothing may point into the bytes afterwards. */
prp_error_t prp_accumulator_consume_data(prp_accumulator_t *accumulator, uint32_t count);
/* Drops every byte held; a buffer grown past the kept size is given back. */
prp_error_t prp_accumulator_clear(prp_accumulator_t *accumulator);

#ifdef __cplusplus
}
#endif

#endif
