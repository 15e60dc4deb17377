/* The lumora service client: the legacy path's connection to the lumora service.
 *
 * Two channels to "qivra-lmsp://lumoraservices": requests (mode 10001) and subscriptions (mode
 * 10002, whose handshake gives the client id). Each channel has its own lmsp context, so that
 * requests and pushes never share a buffer. Both channels are accepted only when the service's
 * kernel credentials name root, this process's user or the runtime's service user.
 *
 * Results: 0 success; 1 the answer does not fit; 2 connection failure; 3 an answer with another
 * request id; 4 an unexpected message; 5 feature not offered or invalid operation; 6 an answer
 * that does not parse; 7 internal; 8 already subscribed; 9 not subscribed; 10 operation failed;
 * 11 no answer within 3 s; 12 sif context or mutex not created.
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

#define SERVICES_URL "qivra-lmsp://lumoraservices"
#define SERVICES_URL_SIZE 128
#define SERVICES_CHANNEL_STORAGE 4376
#define SERVICES_SIF_STORAGE 664
#define SERVICES_ANSWER_TIMEOUT_US 3000000ull
#define SERVICES_WAIT_SLICE_US 50000ull
#define SERVICES_SEND_TIMEOUT_US 20000ll
#define SERVICES_CONNECT_TIMEOUT_US 1000000ull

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
/* No other call may run on the client meanwhile. 0 or 2. */
int services_reconnect(services_t *services);
bool services_supports_feature(services_t *services, services_feature_t feature);
/* Whether the service was last asked for head poses (a reconnect asks again). */
bool services_headpose_on(services_t *services);

/* Try-locks the subscription mutex for a wait: the subscription channel's wait object (null when
 * the mutex is busy or there is no channel) and in `held` whether this call took the mutex. The
 * release gives the mutex back only when the calling thread's acquire took it. */
transport_wait_object_t *services_acquire_subscription_transport(services_t *services, bool *held);
void services_release_subscription_transport(services_t *services);
int services_wait_for_subscriptions(services_t *services, uint64_t timeout_us, bool *timed_out);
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
