/* The client side of one tracker, `qivra_device_t`: a PRP client to the platform runtime (or to
 * an in-process server for an older tracker), the runtime's connect answer, the application's
 * callback slots, a buffer of property notifications waiting for delivery, and the clock offset.
 *
 * Locks, always in this order: API mutex (public calls, one at a time per device), callback
 * mutex (slots: read, written or called), buffer mutex (notification buffer and the stored
 * connect answer, which the capability gates read before the API mutex is taken while a
 * reconnect on another thread may replace it). None is recursive.
 *
 * The device layer has C++ linkage in its own namespace: the in-process server has functions of
 * the same names in the C namespace. */
#ifndef QIVRA_CLIENT_CORE_DEVICE_H
#define QIVRA_CLIENT_CORE_DEVICE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "client/context/api_context.h"
#include "client/core/device_timesync.h"
#include "client/prp/prp_client.h"
#include "foundation/pause_points.h"
#include "foundation/prp/prp.h"
#include "foundation/sif/sif.h"
#include "foundation/transport/transport.h"
#include "ipc/platmod.h"
#include "qivra/qivra.h"

#define QIVRA_DEVICE_SIF_STORAGE 1224       /* 3 mutexes, 2 events */
#define QIVRA_DEVICE_NOTIFICATION_CAPACITY 17
#define QIVRA_DEVICE_CUSTOM_STREAMS 256
#define QIVRA_DEVICE_LEGACY_MODULE_SIZE 245760

namespace qivra_device {

enum device_error_t : uint32_t {
    DEVICE_ERROR_NO_ERROR = 0,
    DEVICE_ERROR_INTERNAL = 1,
    DEVICE_ERROR_NOT_SUPPORTED = 2,
    DEVICE_ERROR_INVALID_PARAMETER = 3,
    DEVICE_ERROR_CONNECTION_FAILED = 4,
    DEVICE_ERROR_BUFFER_TOO_SMALL = 5,
    DEVICE_ERROR_ALLOCATION_FAILED = 6,
    DEVICE_ERROR_OPERATION_FAILED = 7,
    DEVICE_ERROR_CONNECTION_FAILED_DRIVER = 8,
    DEVICE_ERROR_TIMED_OUT = 9,
    DEVICE_ERROR_NOT_AVAILABLE = 10,
};

/* The PRP streams the device delivers, one row each: the callback slot (SLOT_<slot>), the PRP
 * stream (PRP_STREAM_ENUM_<prp>), when a reconnect starts it again (with the plain streams
 * before the compounds, or with the image streams after the custom streams), the public stream
 * whose gate asks for it in the connect answer (no_public_stream: gated by its own family), and
 * the converter of its packages (device_dispatch.cpp). Rows restart in their order. A new stream
 * kind is one row here, its converter and its public subscribe pair. */
#define QIVRA_DEVICE_STREAMS(X)                                                                            \
    X(HEAD_POSE, HEADPOSE, restart_with_streams, QIVRA_STREAM_HEAD_POSE, convert_head_pose)                \
    X(GAZE_POINT, GAZE_POINT, restart_with_streams, QIVRA_STREAM_GAZE_POINT, convert_gaze_point)           \
    X(GAZE_DATA, ADVANCED_GAZE, restart_with_streams, QIVRA_STREAM_GAZE_DATA, convert_gaze_data)           \
    X(WEARABLE_FOVEATED_GAZE, WEARABLE_FOVEATED, restart_with_streams,                                     \
      QIVRA_STREAM_WEARABLE_FOVEATED_GAZE, convert_wearable_foveated_gaze)                                 \
    X(GAZE_ORIGIN, GAZE_ORIGIN, restart_with_streams, QIVRA_STREAM_GAZE_ORIGIN, convert_gaze_origin)       \
    X(EYE_POSITION_NORMALIZED, EYE_POSITION_NORMALIZED, restart_with_streams,                              \
      QIVRA_STREAM_EYE_POSITION_NORMALIZED, convert_eye_position_normalized)                               \
    X(LOW_FREQUENCY_HEAD_POSITION, LOW_FREQUENCY_HEAD_POSITION, restart_with_streams, no_public_stream,    \
      convert_low_frequency_head)                                                                          \
    X(LOW_FREQUENCY_HEAD_ROTATION, LOW_FREQUENCY_HEAD_ROTATION, restart_with_streams, no_public_stream,    \
      convert_low_frequency_head)                                                                          \
    X(MULTIPLE_FACES_POSITION, MULTIPLE_FACES_POSITION, restart_with_streams, no_public_stream,            \
      convert_multiple_faces_position)                                                                     \
    X(WEARABLE_LIMITED_IMAGE, WEARABLE_LIMITED_IMAGE, restart_with_images, no_public_stream,               \
      convert_wearable_limited_image)                                                                      \
    X(IMAGE_COLLECTION, IMAGE_COLLECTION, restart_with_images, no_public_stream, convert_image_collection) \
    X(DIAGNOSTICS_IMAGE, DIAGNOSTICS_IMAGE, restart_with_images, QIVRA_STREAM_DIAGNOSTICS_IMAGE,           \
      convert_diagnostics_image)                                                                           \
    X(SECONDARY_CAMERA_IMAGE, SECONDARY_CAMERA_IMAGE, restart_with_images, no_public_stream,               \
      convert_secondary_camera_image)

/* The callback slots: those of the notifications, the property streams and the compounds, then
 * one per row above. */
#define QIVRA_DEVICE_SLOT_ROW(slot, ...) SLOT_##slot,
enum slot_t : uint32_t {
    SLOT_NOTIFICATIONS,
    SLOT_USER_PRESENCE,
    SLOT_WEARABLE,
    SLOT_USER_POSITION_GUIDE,
    SLOT_FACE_ID_STATE,
    SLOT_FACE_ID_PARAMETERS,
    QIVRA_DEVICE_STREAMS(QIVRA_DEVICE_SLOT_ROW)
    SLOT_COUNT
};
#undef QIVRA_DEVICE_SLOT_ROW

enum restart_t : uint32_t { restart_with_streams, restart_with_images };
constexpr uint32_t no_public_stream = UINT32_MAX;

/* A row as data, for the reconnect and the gates. */
struct stream_row_t {
    slot_t slot;
    prp_stream_enum_t stream;
    restart_t restart;
    uint32_t public_stream;
};
#define QIVRA_DEVICE_STREAM_ROW(slot, prp, restart, public_stream, converter) \
    {SLOT_##slot, PRP_STREAM_ENUM_##prp, restart, public_stream},
inline constexpr stream_row_t stream_rows[] = {QIVRA_DEVICE_STREAMS(QIVRA_DEVICE_STREAM_ROW)};
#undef QIVRA_DEVICE_STREAM_ROW

using any_callback_t = void (*)(void);

/* Subscribed exactly when `callback` is non-null. */
struct callback_slot_t {
    any_callback_t callback;
    void *user_data;
};

struct custom_stream_entry_t {
    uint32_t custom_stream_id;
    qivra_custom_stream_callback_t callback;
    void *user_data;
};

struct notification_record_t {
    uint32_t property;
    prp_property_union_t value;
};

/* "DEVICE_ERROR_..."; any other value "Undefined device error (0x..)." (per thread). */
const char *device_error_name(device_error_t error);

} // namespace qivra_device

struct qivra_device_t {
    qivra_api_t *api;
    alignas(16) uint8_t sif_storage[QIVRA_DEVICE_SIF_STORAGE];
    sif_ctx *sif;
    sif_mutex *callback_mutex;
    sif_mutex *api_mutex;
    platmod_t *module;      /* older tracker served in-process; null for a runtime device */
    void *module_memory;    /* the legacy module's block */
    struct zozo_t *server;  /* the in-process server; null for a runtime device */
    char url[QIVRA_URL_MAX_LENGTH + 1];
    prp_client_t *client;
    alignas(16) uint8_t client_storage[PRP_CLIENT_STORAGE_SIZE];
    sif_mutex *buffer_mutex;
    prp_command_device_connect_response_t connect_response; /* guarded by the buffer mutex */
    qivra_device::notification_record_t notifications[QIVRA_DEVICE_NOTIFICATION_CAPACITY];
    uint32_t notification_count; /* guarded by the buffer mutex */
    bool calibration_started;
    qivra_device::device_timesync_t timesync;
    qivra_device::callback_slot_t slots[qivra_device::SLOT_COUNT];
    /* When each slot was subscribed, counted in `slots_subscribed` (guarded by the callback
     * mutex): a tracker runs one image stream at a time, so a reconnect starts the image streams
     * again in the order the application asked for them. */
    uint64_t slot_order[qivra_device::SLOT_COUNT];
    uint64_t slots_subscribed;
    qivra_device::custom_stream_entry_t custom_streams[QIVRA_DEVICE_CUSTOM_STREAMS];
    uint32_t custom_stream_count;
    /* Waits in progress on this device. A destroy marks the device closing, raises the wake
     * signal (every wait polls it) and frees nothing before the last wait has left. */
    std::mutex wait_mutex;
    std::condition_variable waits_left;
    int waits;    /* guarded by wait_mutex */
    bool closing; /* guarded by wait_mutex */
    /* An older tracker's wait watches its connection and channel holding none of their locks (so
     * that it never keeps them from the thread that processes): a reconnect, which replaces them,
     * counts itself in `reconnects`, wakes the waits that watch (`watching`) and runs once they
     * have left; a wait starts no watch while a reconnect runs. Both guarded by wait_mutex. */
    int reconnects;
    int watching;
    /* Waits that found the progress taken and watch only the tracker's data signal, which the
     * thread that lets the progress go raises for them. */
    std::atomic<int> progress_watchers;
    /* Waits of threads that processed the device since their last wait on it (an application's
     * loop of wait and process): rows another thread's call buffers meanwhile are theirs to
     * take, as the rings are the progress owner's while it has the progress. */
    std::atomic<int> takers_waiting;
    /* Until when (system clock) such a thread counts as still about the device between its waits:
     * renewed as its wait ends and as its processing lets go, for one wait's time, so that it
     * lapses once the loop stopped. What the tracker sends, and what calls buffer, meanwhile is
     * that thread's to read and take, as while it waits. */
    alignas(8) std::atomic<int64_t> taker_lease_us;
    std::atomic<uintptr_t> taker_lease_holder; /* which thread renewed it last */
    /* This device's own range of what a thread was told of (see device_dispatch.cpp), so that a
     * device made where a destroyed one lived is never taken for it; set once at the create. */
    uint64_t told_base;
    /* What came for the callbacks besides an older tracker's rings: a notification buffered, or a
     * processing call that read the subscription channel. A wait told of what was buffered or
     * kept is told again only once this moved on. */
    std::atomic<uint32_t> news;
    /* Neighbours in the list of live devices (device.cpp), under that list's lock. */
    qivra_device_t *live_prev;
    qivra_device_t *live_next;
    transport_signal_t *wake;
    alignas(transport_signal_t) uint8_t wake_storage[sizeof(transport_signal_t)];
    /* Set when processing finds the connection gone, cleared by the next connect: a lost device
     * gives the wait nothing to watch, its processing fails at once, and its repeated failures
     * are logged at debug level, so an application that retries does not spin or flood. */
    std::atomic<bool> lost;
    std::atomic<const char *> logged_cause; /* the cause last named in a line; null when none */
    /* When user presence was last started (subscribe or reconnect), on the application's clock:
     * the time of the first record when the runtime has received no presence yet and so sends
     * one without a time. Written by the starting call, read by processing. */
    alignas(8) std::atomic<int64_t> presence_started_us;
    /* Taken by the thread that runs an older tracker's module tick and the embedded server's
     * send pass; another thread's processing skips them rather than run them beside it. */
    std::atomic_flag progress_taken;
    /* Per slot, a refusal of its start by a reconnect already said at warning level; cleared as
     * it starts again. Written under the API mutex. */
    uint32_t refusals_said;
};

namespace qivra_device {

/* What a failed create found, for the one failure line of the public function: what is wrong
 * with the URL, or "Could not connect to "<url>": <what was found there>"; empty when the code
 * says all. */
struct device_cause_t {
    char text[QIVRA_URL_MAX_LENGTH + 256];
};

/* `url` non-empty and at most 255 characters, else INVALID_PARAMETER without a log line.
 * Every failure leaves nothing allocated and fills `cause`; `*out` is set only on success. The
 * device layer's own lines are at debug level: the caller reports the failure. */
device_error_t device_create(qivra_api_t *api, qivra_device_t **out, const char *url, device_cause_t *cause);
/* Takes the device out of the live devices, wakes every wait in progress on it and frees it once
 * they have all left. */
void device_destroy(qivra_device_t *device);

/* Counts a wait on each of `devices`, looked up among the live devices under their one lock,
 * before anything of a device is read: a destroy on another thread then frees a device only
 * after the wait has left it, or came first and leaves it out. False, counting none, when one
 * is not live. */
bool device_enter_waits(int count, qivra_device_t *const *devices);
/* The wait's last touch of each device: a destroy waiting for it may free the device at once. */
void device_leave_waits(int count, qivra_device_t *const *devices);

/* A wait counted on its devices for the scope's life, when `entered`. */
struct device_waits_scope_t {
    device_waits_scope_t(int device_count, qivra_device_t *const *waited)
        : count(device_count), devices(waited), entered(device_enter_waits(device_count, waited)) {}
    ~device_waits_scope_t() {
        if (entered)
            device_leave_waits(count, devices);
    }
    device_waits_scope_t(const device_waits_scope_t &) = delete;
    device_waits_scope_t &operator=(const device_waits_scope_t &) = delete;
    const int count;
    qivra_device_t *const *const devices;
    const bool entered;
};
/* An older tracker's reconnect for the scope's life (with the API mutex held): waits on the
 * device leave its connection alone until the scope ends. A runtime device's waits hold the
 * channel's lock instead, and the scope does nothing for it. */
class device_reconnect_scope_t {
public:
    explicit device_reconnect_scope_t(qivra_device_t *device);
    ~device_reconnect_scope_t();
    device_reconnect_scope_t(const device_reconnect_scope_t &) = delete;
    device_reconnect_scope_t &operator=(const device_reconnect_scope_t &) = delete;

private:
    qivra_device_t *device_;
};
/* A wait's watch of an older tracker's connection begins, once no reconnect runs: false when one
 * still ran after `timeout_us`, and then nothing of the device may be watched. */
bool device_begin_watch(qivra_device_t *device, uint64_t timeout_us);
void device_end_watch(qivra_device_t *device);

/* With the API mutex held: connect again, clock exchanges, then every stored subscription is
 * started again (NO_ERROR and ALREADY_SUBSCRIBED accepted). One that fails keeps none of the
 * others from starting; the reconnect then fails with `cause` naming the first that failed and
 * how many more did (empty when the connect itself failed). */
device_error_t device_reconnect(qivra_device_t *device, device_cause_t *cause);

/* Marks the device lost; the first time since its last connect logs one warning naming the URL
 * and `cause`. */
void device_mark_lost(qivra_device_t *device, const char *cause);
/* "the connection was lost" */
const char *device_lost_cause();
/* "what was read from the connection could not be kept (the allocator refused)" */
const char *device_unkept_cause();
/* A reconnect that failed: the device is lost; the first failure of each cause logs one warning
 * naming the URL and the cause, which is all the application hears of it above debug level. */
void device_reconnect_failed(qivra_device_t *device);
/* Level for a failure line of the device: debug while it is known lost, else error. */
qivra_log_level_t device_failure_level(const qivra_device_t *device);
/* The cause of a request's connection failure, for its failure line: the loss already named,
 * or what the PRP client found; null when neither is known. Called under the API mutex. */
const char *device_connection_cause(const qivra_device_t *device);

/* One clock exchange and a new offset choice; `out` gets the raw exchange when it was answered.
 * DEVICE_ERROR_TIMED_OUT: answered, but its round trip above 6 ms was too long to keep. */
device_error_t device_timesync(const qivra_api_t *api, device_timesync_t *state, prp_client_t *client,
                               prp_client_timesync_data_t *out);

/* ---- capability gates: from the stored connect answer, or the legacy module; never logged ---- */
bool supports_stream(qivra_device_t *device, qivra_stream_t stream);
bool supports_internal_stream(qivra_device_t *device, qivra_internal_stream_t stream);
bool property_get_supported(qivra_device_t *device, prp_property_enum_t property);
bool property_set_supported(qivra_device_t *device, prp_property_enum_t property);
bool property_enumerate_supported(qivra_device_t *device, prp_property_enum_t property);
bool property_notification_supported(qivra_device_t *device, prp_property_enum_t property);
bool command_supported(qivra_device_t *device, prp_command_enum_t command);
/* The stored answer lists `stream`. */
bool stream_in_list(qivra_device_t *device, prp_stream_enum_t stream);
/* A compound-stream entry of `type` lists `stream`. */
bool compound_stream_lists(qivra_device_t *device, prp_compound_stream_enum_t type, prp_stream_enum_t stream);

/* ---- callbacks and buffers ---- */
/* The PRP client's package and notification callbacks; `user` is the device. */
void device_stream_data_callback(uint32_t stream, const void *package, void *user);
void device_compound_stream_callback(uint32_t compound_stream, const void *package, void *user);
void device_property_callback(const prp_property_notification_t *notification, void *user);

/* Notes the application's time as the start of user presence; call before starting it. */
void note_presence_start(qivra_device_t *device);

/* Appends {property, value} under the buffer mutex; a full buffer drops it with a warning. */
void buffer_property_notification(qivra_device_t *device, uint32_t property, const prp_property_union_t *value);
/* Removes the first buffered record of `property`, moving the last one into its place. */
void remove_buffered_notification(qivra_device_t *device, uint32_t property);

/* With the wait counted on every device (device_enter_waits): 0 when something may be ready (or
 * a device is being destroyed), 1 when the time ran out, 2 for more devices than the wait set
 * holds, 3 when a large wait beside another found no room, 4 when a device could not keep what
 * the wait read from it (the device is lost, its cause device_unkept_cause()). A wait over a few devices works on
 * its own stack; a larger one in the context's room (reserve_wait_room). */
int wait_for_callbacks(int count, qivra_device_t *const *devices, uint64_t timeout_us, qivra_api_t *api);
/* Called as a device is counted open: once the context has more devices than a wait keeps on its
 * stack, it gets the room for a large wait. False when that room cannot be had. */
bool reserve_wait_room(qivra_api_t *api);
device_error_t process_callbacks(qivra_device_t *device);
void clear_callback_buffers(qivra_device_t *device);

/* The runtime's face id state word as the application sees it: 2, 3, 4 give 1, 2, 3; any other 0. */
qivra_face_id_state_t face_id_state_from_prp(const prp_type_face_id_state_t &state);

/* Slot access under the callback mutex, for the public functions. */
inline bool slot_taken(const qivra_device_t *device, slot_t slot) { return device->slots[slot].callback != nullptr; }

} // namespace qivra_device

/* Points where a test holds a thread to force an interleaving of a wait and a destroy, not by
 * timing. Inside the library only; without a hook, passing a point costs one atomic load. */
namespace qivra_device_internal {
enum class pause_point_t {
    wait_begun,           /* a wait's arguments are checked; it has read and counted nothing yet */
    wait_sleeps,          /* a wait has gathered what it watches and is about to sleep on it */
    wait_woken,           /* a wait's sleep ended; it has not yet looked at why */
    destroy_awaits_waits, /* a destroy waits for counted waits to leave (wait mutex held) */
    reconnect_awaits_watches, /* an older tracker's reconnect waits for the waits that watch it to
                                 leave (wait mutex held) */
};
using pause_hook_t = pause_points_t<pause_point_t>::hook_t;
/* One hook for the process; null removes it. Set while no thread passes a point. */
void set_pause_hook(pause_hook_t hook, void *user);
void pause_point(pause_point_t point);
} // namespace qivra_device_internal

#endif
