/* The lumora service client: the legacy path's connection to the lumora service.
 *
 * Two channels to "qivra-lmsp://lumoraservices": requests (mode 10001) and subscriptions (mode
 * 10002, whose handshake gives the client id). Each channel has its own lmsp context, so that
 * requests and pushes never share a buffer. Both channels are accepted only when the service's
 * kernel credentials name root, this process's user or the runtime's service user.
 *
 * Results: 0 success; 1 the answer does not fit; 2 connection failure; 3 an answer with another
 * request id; 4 an unexpected message; 5 feature not offered or invalid operation; 6 bytes that
 * are no message (an answer, the initialize's answer or a push); 7 internal; 8 already subscribed; 9 not subscribed; 10 operation failed;
 * 11 no answer within 3 s; 12 sif context or mutex not created; 13 not yet: a connect still under
 * way, or the client busy with another thread's call (call again later).
 *
 * Connecting never has to wait: services_connect_step opens both channels without waiting and
 * each later step takes the handshakes, the initialize answer and the answers to what is started
 * again as far as they have come, giving a service that took the connection and says nothing up
 * at a deadline (1 s for the handshakes, 3 s for each answer). Requests sent with
 * services_post_* do not wait for their answers either: subscription processing takes them, and
 * a service that leaves one unanswered for 3 s counts as lost (11).
 *
 * Threads: requests hold the request mutex from building to the answer; subscription
 * processing only try-locks the subscription mutex. Reconnect holds the request mutex, then the
 * subscription mutex, until the client is whole again. Lock order: request -> subscription.
 *
 * C++ linkage on purpose: none of this is exported from the library. */
#ifndef QIVRA_CLIENT_LUMORA_SERVICES_H
#define QIVRA_CLIENT_LUMORA_SERVICES_H

#include <cstdint>

#include "client/context/api_context.h"
#include "client/lumora/lmsp.h"
#include "foundation/sif/sif.h"
#include "foundation/transport/transport.h"
#include "foundation/transport/transport_trusted.h"

#define SERVICES_URL "qivra-lmsp://lumoraservices"
#define SERVICES_URL_SIZE 128
#define SERVICES_CHANNEL_STORAGE 4376
#define SERVICES_SIF_STORAGE 664
#define SERVICES_ANSWER_TIMEOUT_US 3000000ull
#define SERVICES_WAIT_SLICE_US 50000ull
#define SERVICES_SEND_TIMEOUT_US 20000ll
#define SERVICES_CONNECT_TIMEOUT_US 1000000ull
/* Bytes one processing call takes from each channel at most: a service that writes as fast as
 * it is read would otherwise hold the call for ever. About thirty head poses; the rest waits in
 * the socket for the next call. */
#define SERVICES_RECEIVE_BOUND 2048ull

typedef enum services_feature_t {
    SERVICES_FEATURE_HEADPOSE = 0,
    SERVICES_FEATURE_DISPLAY_INFO = 1,
    SERVICES_FEATURE_STREAM_STATUS = 2,
    SERVICES_FEATURE_DEVICE_LIST = 3,
    SERVICES_FEATURE_FW_UPGRADE = 4,
    SERVICES_FEATURE_DEVICE_LIST_CHANGES = 5,
    SERVICES_FEATURE_STATISTICS = 6,
    SERVICES_FEATURE_PROFILES = 7,
    SERVICES_FEATURE_COUNT = 8,
} services_feature_t;

typedef struct services_display_info_t {
    char name[64];
    uint32_t first_number;
    uint32_t second_number;
} services_display_info_t;

typedef struct services_enumerated_device_t {
    char device_url[256];
    char text_1[128];
    char text_2[64];
    char text_3[64];
    char text_4[128];
    char text_5[120];
    int readiness;
} services_enumerated_device_t;

typedef struct services_profile_t {
    char name[64];
    int kind;
} services_profile_t;

typedef struct lumora_device_list_change_t {
    uint64_t timestamp;
    char device_url[256];
    int change;
    int readiness;
} lumora_device_list_change_t;

typedef void (*services_headpose_callback_t)(void *user, const lmsp_op_subscription_headpose_t *pose);
typedef void (*services_device_list_change_callback_t)(void *user, const lumora_device_list_change_t *change);
typedef void (*services_device_callback_t)(const services_enumerated_device_t *device, void *user);

typedef struct services_channel_t {
    transport_client_t *client;
    alignas(16) uint8_t storage[SERVICES_CHANNEL_STORAGE];
    lmsp_context_t *lmsp;
    alignas(16) uint8_t lmsp_storage[LMSP_CONTEXT_STORAGE];
} services_channel_t;

/* A connect under way: which part it is in and when that part is given up. */
typedef struct services_connect_t {
    int phase; /* 0 none under way, 1 the channels' handshakes, 2 an answer awaited */
    uint64_t deadline_us;
    int64_t client_id; /* from the subscription channel's handshake; -1 before it */
    transport_trusted::connect_progress request_progress;
    transport_trusted::connect_progress subscription_progress;
    uint32_t awaited_id;   /* phase 2: the request whose answer is awaited */
    uint32_t awaited_type; /* ... and the record type that answers it */
    int next_restart;      /* what is started again after the initialize: the next to look at */
    bool untrusted_said;   /* a holder of the name of an untrusted user was reported */
} services_connect_t;

typedef struct services_t {
    qivra_api_t *api;
    const char *device_url;
    char service_url[SERVICES_URL_SIZE];
    logging_setup log;
    lmsp_allocator_t allocator;
    sif_ctx *sif;
    alignas(16) uint8_t sif_storage[SERVICES_SIF_STORAGE];
    sif_mutex *request_mutex;
    sif_mutex *subscription_mutex;
    /* Which thread's services_acquire_subscription_transport holds subscription_mutex (a token of
     * that thread), 0 when none; written only under the mutex. */
    uintptr_t subscription_holder;
    uint32_t request_counter;
    services_channel_t request;
    services_channel_t subscription;
    bool features[SERVICES_FEATURE_COUNT];
    bool headpose_on;
    bool device_list_changes_on;
    services_headpose_callback_t headpose_callback;
    services_device_list_change_callback_t device_list_change_callback;
    transport_error_t send_result; /* what the send hook recorded for the request being sent */
    long long send_timeout_us;     /* the send hook's wait for room in the channel */
    /* Requests go out only once connected (a connect under way owns the channels). Under both
     * mutexes when it changes. */
    bool connected;
    services_connect_t connect;
    /* Requests posted without waiting: the last id posted, the last id the service answered (or
     * passed over), and when the oldest unanswered one is given up. Under the request mutex. */
    uint32_t posted_through;
    uint32_t answered_through;
    uint64_t posted_deadline_us;
} services_t;

/* Zeroed memory; `device_url` stays the caller's. 0, 2 or 12; on failure all is torn down. */
int services_init(qivra_api_t *api, services_t *services, const char *device_url,
                  services_headpose_callback_t headpose_callback,
                  services_device_list_change_callback_t device_list_change_callback);
/* As services_init without connecting: the client stands, every request gives 2 and
 * services_reconnect makes the first connection. 0 or 12. */
int services_setup(qivra_api_t *api, services_t *services, const char *device_url,
                   services_headpose_callback_t headpose_callback,
                   services_device_list_change_callback_t device_list_change_callback);
int services_term(services_t *services);
/* Closes the channels and connects anew, waiting for the service up to the connect's deadlines;
 * waits for other threads' calls on the client. 0 or 2. */
int services_reconnect(services_t *services);
/* Brings the service up without ever waiting: begins a connect when none is under way (closing
 * the channels of a previous one), else takes it as far as the service has come. 0 once
 * connected, 13 while under way (or another thread has the client), another result when the
 * connect failed (6: the service answered with bytes that are no message) or was given up at its
 * deadline (the next step begins anew). A holder of the
 * service's name that runs as an untrusted user is said once with its uid at warning level, and
 * at debug level from then on, until a trusted service has been connected. */
int services_connect_step(services_t *services);
/* The same, waiting for the service (and for other threads' calls) up to `budget_us`: 13 when
 * the connect is still under way then, and it stays so for later steps. */
int services_connect_drive(services_t *services, uint64_t budget_us);
bool services_supports_feature(services_t *services, services_feature_t feature);
/* Whether the service was last asked for head poses (a reconnect asks again). */
bool services_headpose_on(services_t *services);

/* Try-locks the subscription mutex for a wait: the subscription channel's wait object (null when
 * the mutex is busy or there is no channel) and in `held` whether this call took the mutex. The
 * release gives the mutex back only when the calling thread's acquire took it. */
transport_wait_object_t *services_acquire_subscription_transport(services_t *services, bool *held);
void services_release_subscription_transport(services_t *services);
int services_wait_for_subscriptions(services_t *services, uint64_t timeout_us, bool *timed_out);
/* Takes what the service pushed, then the answers to posted requests (when another thread's
 * request has the request channel, that request takes them), at most SERVICES_RECEIVE_BOUND
 * bytes of each channel: the rest stays for the next call. 11 when a posted request has waited
 * 3 s for its answer. */
int services_process_subscriptions(services_t *services, void *user);
int services_clear_callback_buffers(services_t *services);

int services_headpose_start(services_t *services);
int services_headpose_stop(services_t *services);
int services_device_list_change_start(services_t *services);
int services_device_list_change_stop(services_t *services);
int services_get_display_info(services_t *services, services_display_info_t *info);
int services_notify_stream_status(services_t *services, const lmsp_stream_t *started, int started_count,
                                  const lmsp_stream_t *stopped, int stopped_count);
int services_list_devices(services_t *services, services_device_callback_t callback, void *user);
int services_set_fw_upgrade_allowed(services_t *services, bool allowed);
int services_send_statistics(services_t *services, const char *first, const char *second);
int services_profile_enumerate(services_t *services, int *count, services_profile_t *profiles, int capacity);
int services_profile_set_active(services_t *services, const services_profile_t *profile);
int services_profile_get_active(services_t *services, services_profile_t *profile);

/* Requests sent without waiting for their answers (see above): 0 once sent, 5 the feature is
 * not offered, 2 not connected or the channel lost, 7 the channel has no room. `may_wait` false:
 * 13 at once when another thread's call has the client, and no wait for room. */
int services_post_headpose(services_t *services, bool on, bool may_wait);
int services_post_stream_status(services_t *services, const lmsp_stream_t *started, int started_count,
                                const lmsp_stream_t *stopped, int stopped_count, bool may_wait);

/* The service's result word as a client result. */
int services_error_from_lmsp_op_error(lmsp_op_error_t error);

namespace services_internal {
/* services_setup and services_init against another service URL (tests reach a service named per
 * process). */
int setup_with_url(qivra_api_t *api, services_t *services, const char *device_url, const char *service_url,
                   services_headpose_callback_t headpose_callback,
                   services_device_list_change_callback_t device_list_change_callback);
int init_with_url(qivra_api_t *api, services_t *services, const char *device_url, const char *service_url,
                  services_headpose_callback_t headpose_callback,
                  services_device_list_change_callback_t device_list_change_callback);
/* The answer and push handling on bytes given directly, without channels (fuzzing): `prepare`
 * sets up only the two lmsp contexts; `feed_answer` hands bytes to the wait's receiver for an
 * awaited answer of `expected` record type to request `id` (1 when the answer is still
 * awaited, else the wait's result); `feed_pushes` hands bytes to subscription processing
 * (the result processing would give). `release` undoes `prepare`. */
int prepare(qivra_api_t *api, services_t *services);
int feed_answer(services_t *services, uint32_t id, uint32_t expected, const void *data, size_t size);
int feed_pushes(services_t *services, const void *data, size_t size, void *user);
void release(services_t *services);
/* Index into the initialize answer's flags of the flag that offers `feature`. */
int feature_flag_index(services_feature_t feature);
} // namespace services_internal

#endif
