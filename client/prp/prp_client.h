/* PRP client: the client library's end of the platform runtime protocol for one device.
 *
 * Conventions: every function returns a prp_error_enum_t: NO_ERROR, the client's own INTERNAL,
 * NOT_SUPPORTED, CONNECTION_FAILED, OPERATION_FAILED or INVALID_PARAMETER, or the error the
 * server put in its answer. The client lives in storage its owner provides (at least
 * sizeof(prp_client_t) bytes, aligned for it) and starts no threads: every call runs on the
 * caller's thread, and while a call waits it calls the configuration's wait hook at least every
 * 50 ms (that is how the owner drives an in-process server at a "prp-embedded://" URL). Records
 * handed to callbacks point into the received message and are valid only during the call.
 *
 * Threads: each operation holds the command mutex around its request and answer; subscription
 * processing and the wait object use the subscription mutex and never wait for it; a timesync
 * exchange holds the timesync mutex. Lock order: command -> subscription -> timesync (only
 * reconnect takes more than one). Create runs before the client is shared; destroy takes no
 * lock, so the owner makes sure no other call is running.
 *
 * Failures are logged where they are found, and again by each step that passes them up, through
 * the owner's hook with the component name "prp-client": "<error name> (<value, 8 hex digits>)",
 * tag list {"PRP"}, attributes FileName "prp_client(<line>)" and Function. A hook without a log
 * function logs nothing. */
#ifndef QIVRA_CLIENT_PRP_PRP_CLIENT_H
#define QIVRA_CLIENT_PRP_PRP_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include "client/prp/platform_specific.h"
#include "foundation/logging.h"
#include "foundation/prp/prp.h"
#include "foundation/sif/sif.h"
#include "foundation/transport/transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PRP_CLIENT_URL_SIZE 256          /* URL text and its NUL */
#define PRP_CLIENT_HANDSHAKE_URL_SIZE 128 /* subscription and timesync URLs from the handshake */
#define PRP_CLIENT_CHANNEL_STORAGE 4376  /* each transport client */
#define PRP_CLIENT_SIF_STORAGE 800       /* the client's sif context (3 mutexes) */
#define PRP_CLIENT_SEND_INLINE 4096      /* the send buffer before it grows */
#define PRP_CLIENT_STORAGE_SIZE 32768    /* what the device layer gives; holds the client */
/* One record on a "prp-embedded://" channel: {prp_message_t*, release(message, user), user}. */
#define PRP_CLIENT_EMBEDDED_RECORD_SIZE (3 * sizeof(void *))

typedef void (*prp_client_wait_hook_t)(void *user);
typedef void (*prp_client_stream_callback_t)(uint32_t stream, const void *package, void *user);
typedef void (*prp_client_compound_stream_callback_t)(uint32_t compound_stream, const void *package, void *user);
typedef void (*prp_client_property_notification_callback_t)(const prp_property_notification_t *notification,
                                                             void *user);
/* How an in-process server gets a message back once the client is done with it. */
typedef void (*prp_client_release_t)(prp_message_t *message, void *user);

/* Copied whole into the client at creation. Every callback may be null (a package whose
 * callback is null is dropped). The package callbacks get the record after the stream id
 * (a prp_stream_union_t or prp_compound_stream_union_t). */
typedef struct prp_client_config_t {
    char url[PRP_CLIENT_URL_SIZE]; /* "prp-embedded://..." selects pointer records */
    uint32_t version_major;        /* sent unchanged in the device-connect request */
    uint32_t version_minor;
    uint32_t version_revision;
    uint32_t version_build;
    prp_client_wait_hook_t wait_hook; /* every wait turn, and the transport's wait callback */
    void *wait_user;
    prp_client_stream_callback_t stream_callback;
    void *stream_user;
    prp_client_compound_stream_callback_t compound_stream_callback;
    void *compound_stream_user;
    prp_client_property_notification_callback_t property_notification_callback;
    void *property_notification_user;
} prp_client_config_t;

/* How long the client waits; the defaults below, shorter in tests. Microseconds. */
typedef struct prp_client_timeouts_t {
    uint64_t channel_open_us;   /* command and subscription channels: 1 s */
    uint64_t send_us;           /* one request: 1 s */
    uint64_t response_us;       /* one answer: 30 s */
    uint64_t turn_us;           /* one wait turn between wait-hook calls: 50 ms */
    uint64_t timesync_open_us;  /* open and send on the timesync channel: 100 ms */
    uint64_t timesync_answer_us; /* one timesync answer: 1 s */
} prp_client_timeouts_t;

/* An embedded channel's record being collected, and how many of its bytes arrived. */
typedef struct prp_client_record_t {
    uint8_t bytes[PRP_CLIENT_EMBEDDED_RECORD_SIZE];
    uint32_t fill;
} prp_client_record_t;

/* Why the last connect, or the last request that failed for its connection, failed; the owner
 * names the cause in its own log line. */
typedef enum prp_client_failure_t {
    PRP_CLIENT_FAILURE_NONE = 0,
    PRP_CLIENT_FAILURE_NO_SERVER = 1,        /* nothing listens at the URL */
    PRP_CLIENT_FAILURE_UNTRUSTED_SERVER = 2, /* the server runs as none of the trusted users */
    PRP_CLIENT_FAILURE_REFUSED = 3,          /* handshake or device connect did not complete */
    PRP_CLIENT_FAILURE_UNKNOWN_SCHEME = 4,   /* no transport knows the URL's scheme */
    PRP_CLIENT_FAILURE_LOST = 5,             /* a request found the command connection closed */
    PRP_CLIENT_FAILURE_NO_ANSWER = 6,        /* a request's answer did not come in time */
} prp_client_failure_t;

/* The client; the owner reads nothing of it but may take its size. */
typedef struct prp_client_t {
    prp_client_config_t config;
    prp_accumulator_t command_accumulator;
    prp_accumulator_t subscription_accumulator;
    prp_accumulator_t timesync_accumulator;
    char timesync_url[PRP_CLIENT_HANDSHAKE_URL_SIZE];
    bool embedded;
    prp_client_record_t subscription_record; /* guarded by the subscription mutex */
    prp_client_record_t response_record;     /* guarded by the command mutex */
    logging_setup logging;       /* the owner's hook, component "prp-client" */
    logging_setup codec_logging; /* the owner's hook at debug level, or a silent one when it has none */
    prp_accumulator_alloc_t allocator;
    uint8_t send_inline[PRP_CLIENT_SEND_INLINE];
    uint8_t *send_buffer; /* send_inline or a block from the allocator */
    uint32_t send_capacity;
    uint8_t sif_storage[PRP_CLIENT_SIF_STORAGE];
    sif_ctx *sif;
    sif_mutex *command_mutex;      /* one request at a time: send, wait, counter, send buffer */
    sif_mutex *subscription_mutex; /* subscription channel, its accumulator and record */
    sif_mutex *timesync_mutex;     /* timesync channel, its accumulator and sequence */
    uint32_t timesync_sequence;
    transport_client_t *timesync_channel; /* null until the first exchange */
    uint64_t timesync_storage[PRP_CLIENT_CHANNEL_STORAGE / 8]; /* aligned for the transport */
    uint32_t request_counter; /* transaction id of the last request sent */
    transport_client_t *command_channel;
    uint64_t command_storage[PRP_CLIENT_CHANNEL_STORAGE / 8]; /* aligned for the transport */
    transport_client_t *subscription_channel;
    uint64_t subscription_storage[PRP_CLIENT_CHANNEL_STORAGE / 8]; /* aligned for the transport */
    prp_client_timeouts_t timeouts;
    prp_client_failure_t failure; /* written by connect and by requests, under the command mutex */
    prp_client_failure_t timesync_failure; /* of the last clock exchange, under the timesync mutex */
} prp_client_t;

/* Called once during a successful connect with the server's answer. */
typedef void (*prp_client_connect_callback_t)(prp_client_t *client,
                                              const prp_command_device_connect_response_t *response, void *user);
typedef void (*prp_client_property_callback_t)(const prp_property_union_t *value, void *user);
typedef void (*prp_client_enumerable_callback_t)(const prp_enumerable_property_union_t *value, void *user);
typedef void (*prp_client_command_callback_t)(const prp_command_response_union_t *response, void *user);

/* Opens the command and subscription channels and runs device connect. Storage smaller than the
 * client: INVALID_PARAMETER, unlogged. No mutex or accumulator: INTERNAL. Any connect failure
 * (the server's refusal included, logged by its name): CONNECTION_FAILED, and the connect
 * callback is not called. `*client` is written only on success. */
prp_error_enum_t prp_client_create(prp_client_t **client, void *storage, uint32_t storage_size,
                                   const prp_client_config_t *config, logging_setup log,
                                   prp_accumulator_alloc_t alloc, prp_client_connect_callback_t connect_callback,
                                   void *user);
/* Closes all three channels and connects again; waits for running calls. Transaction ids and
 * timesync sequence numbers continue. Failure: CONNECTION_FAILED, channels closed. */
prp_error_enum_t prp_client_reconnect(prp_client_t *client, prp_client_connect_callback_t connect_callback,
                                      void *user);
/* Why the last connect of the client in `storage` failed (also after a failed create, whose
 * client is gone but whose storage is not), or the last request that gave CONNECTION_FAILED;
 * NONE after a connect that succeeded. Read it where no other request or reconnect can run
 * beside (the owner's own lock around both). */
static inline prp_client_failure_t prp_client_last_failure(const void *storage) {
    return ((const prp_client_t *)storage)->failure;
}
/* Why the last clock exchange failed: LOST when its connection could not be opened or broke,
 * NO_ANSWER when no answer came in time; NONE after one that succeeded. Read it as
 * prp_client_last_failure. */
static inline prp_client_failure_t prp_client_last_timesync_failure(const void *storage) {
    return ((const prp_client_t *)storage)->timesync_failure;
}
/* Closes everything and releases a grown send buffer; always 0. */
prp_error_enum_t prp_client_destroy(prp_client_t *client);

/* ---- operations: one request, one awaited answer (up to 30 s) ---- */
prp_error_enum_t prp_client_stream_start(prp_client_t *client, prp_stream_enum_t stream);
prp_error_enum_t prp_client_stream_stop(prp_client_t *client, prp_stream_enum_t stream);
prp_error_enum_t prp_client_custom_stream_start(prp_client_t *client, uint32_t custom_stream_id);
prp_error_enum_t prp_client_custom_stream_stop(prp_client_t *client, uint32_t custom_stream_id);
prp_error_enum_t prp_client_compound_stream_start(prp_client_t *client, prp_compound_stream_enum_t compound_stream);
prp_error_enum_t prp_client_compound_stream_stop(prp_client_t *client, prp_compound_stream_enum_t compound_stream);
/* `callback` (may be null) gets the property's current value on success. */
prp_error_enum_t prp_client_property_notification_start(prp_client_t *client, prp_property_enum_t property,
                                                        prp_client_property_callback_t callback, void *user);
prp_error_enum_t prp_client_property_notification_stop(prp_client_t *client, prp_property_enum_t property);
/* Null callback: INVALID_PARAMETER, nothing sent. */
prp_error_enum_t prp_client_property_get(prp_client_t *client, prp_property_enum_t property,
                                         prp_client_property_callback_t callback, void *user);
/* Null value: INVALID_PARAMETER, nothing sent. */
prp_error_enum_t prp_client_property_set(prp_client_t *client, prp_property_enum_t property,
                                         const prp_property_union_t *value);
/* Only ADVANCED_GAZE_OUTPUT_FREQUENCY enumerates (else NOT_SUPPORTED); null callback: INTERNAL.
 * The callback runs once per value, in order. */
prp_error_enum_t prp_client_property_enumerate(prp_client_t *client, prp_property_enum_t property,
                                               prp_client_enumerable_callback_t callback, void *user);
/* A null request sends an all-zero record; `callback` (may be null) gets the response record. */
prp_error_enum_t prp_client_command(prp_client_t *client, prp_command_enum_t command,
                                    const prp_command_request_union_t *request,
                                    prp_client_command_callback_t callback, void *user);

/* ---- subscription channel ---- */
/* Reads everything the server pushed (after what an earlier look left) and calls the
 * configuration's callbacks on this thread. Returns NO_ERROR at once, reading nothing, while another thread processes or holds the wait
 * object. A closed channel or undecodable bytes: CONNECTION_FAILED; the owner reconnects. */
prp_error_enum_t prp_client_process_subscriptions(prp_client_t *client);
/* The same, telling in `*read` whether this call had the reader (0: another thread processes or
 * holds the wait object, and nothing was read here). */
prp_error_enum_t prp_client_process_subscriptions_read(prp_client_t *client, int *read);
/* The same for a client at a "prp-embedded://" URL (pointer records, each released once). */
prp_error_enum_t prp_client_process_subscriptions_embedded(prp_client_t *client);
/* The same, telling in `*read` whether this call had the reader (0: another thread reads or waits
 * on the channel, and nothing was read here). With `wait_for_reader` set it waits for the reader
 * instead: for as long as another thread's delivery or wait (at most the wait's time) holds it. */
prp_error_enum_t prp_client_read_subscriptions_embedded(prp_client_t *client, int wait_for_reader, int *read);
/* The subscription channel's wait object with the subscription mutex held, or null (mutex busy
 * or no channel). Release it before processing subscriptions. */
transport_wait_object_t *prp_client_acquire_wait_object(prp_client_t *client);
void prp_client_release_wait_object(prp_client_t *client);
/* The subscription channel's wait object holding nothing, or null (no channel): for a wait on a
 * "prp-embedded://" client, which reads nothing off the channel, while the caller keeps
 * prp_client_reconnect away until its wait is over. */
transport_wait_object_t *prp_client_watch_object(prp_client_t *client);
/* With the wait object held: reads what the server pushed and drops, unread by any callback,
 * every message that `wanted` declines, up to the first one it accepts, which stays (with all
 * after it) for the next processing. 1: an accepted message waits; 0: nothing accepted arrived;
 * -1: the channel failed, closed or holds undecodable bytes, which the next processing reports;
 * -2: bytes read could not be kept (the allocator refused): the channel is closed, so that
 * processing gives CONNECTION_FAILED rather than read on from the middle of a frame.
 * A client at a "prp-embedded://" URL reads nothing and gives 1. */
typedef int (*prp_client_wanted_t)(const prp_message_t *message, void *user);
int prp_client_drop_unwanted_subscriptions(prp_client_t *client, prp_client_wanted_t wanted, void *user);
/* With the wait object held: whether a message an earlier look kept (and `wanted` still accepts)
 * waits for processing, reading nothing from the channel; what `wanted` now declines ahead of it
 * is dropped. 1, 0 or -1 as above; a client at a "prp-embedded://" URL keeps nothing and gives 0. */
int prp_client_kept_subscription(prp_client_t *client, prp_client_wanted_t wanted, void *user);

/* ---- clock ---- */
typedef struct prp_client_timesync_data_t {
    uint64_t request_time_us;  /* monotonic, just before the request was sent */
    uint64_t response_time_us; /* monotonic, once the answer was decoded */
    uint64_t server_time_us;   /* the server's clock in the answer */
} prp_client_timesync_data_t;
/* One exchange on the timesync channel (opened on first use): NO_ERROR with `data` filled, else
 * INTERNAL or OPERATION_FAILED and `data` untouched. */
prp_error_enum_t prp_client_timesync(prp_client_t *client, prp_client_timesync_data_t *data);

/* ---- discovery and names ---- */
/* platform_enumerate_devices, its failure logged with tag list {"prp-client"}. */
prp_error_t prp_client_enumerate_devices(logging_setup log, prp_client_enumerate_callback_t callback, void *user);
/* "PRP_ERROR_ENUM_..." names; other values "Undefined prp_enum error (0x%x)." in a buffer of the
 * calling thread, valid until its next call. */
const char *string_from_prp_error_enum(prp_error_enum_t error);

#ifdef __cplusplus
}
#endif

#endif
