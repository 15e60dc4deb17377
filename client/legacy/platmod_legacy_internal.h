// The older trackers' platform module inside: its state record and what its source files share.
//
// Locks: the subscriber mutex, then the ring mutex (the processing tick holds both); the state
// mutex is never held together with another of the module's mutexes, and never while the
// tracker is asked anything (the tracker's own mutex comes first when a receiver takes it).
// Slots are written under the subscriber and the ring mutex both, so that the receivers, which
// hold only the ring mutex, may read them.
#ifndef QIVRA_CLIENT_LEGACY_PLATMOD_LEGACY_INTERNAL_H
#define QIVRA_CLIENT_LEGACY_PLATMOD_LEGACY_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "client/context/api_context.h"
#include "client/context/time_stamps.h"
#include "client/legacy/platmod_legacy_zvp.h"
#include "client/legacy/tracker.h"
#include "client/lumora/services.h"
#include "foundation/sif/sif.h"
#include "ipc/platmod.h"

namespace platmod_legacy {

// A source file's name without its extension, the unit its failure lines name.
template <size_t N>
struct unit_name_t {
    char text[N] = {};
    constexpr explicit unit_name_t(const char (&file)[N]) {
        for (size_t i = 0; i < N && file[i] != '\0' && file[i] != '.'; ++i) text[i] = file[i];
    }
};
#define PLATMOD_UNIT                                                          \
    ([]() -> const char * {                                                   \
        static constexpr platmod_legacy::unit_name_t unit(__FILE_NAME__);     \
        return unit.text;                                                     \
    }())

// A fixed ring: equal indices mean empty, a full ring holds N - 1 entries and a write drops the
// oldest.
template <class T, uint32_t N>
struct ring_t {
    T entries[N];
    uint32_t write;
    uint32_t read;
    uint32_t pushes; // entries ever written (wrapping): tells a wait that something came

    static constexpr uint32_t capacity = N;
    bool empty() const { return write == read; }
    void clear() { read = write; }
    T &next() { return entries[write]; }
    // Advances past the entry filled at next(); returns the index of the entry it dropped, or
    // N when nothing was dropped (the dropped entry is still intact until the next write).
    uint32_t advance() {
        ++pushes;
        write = (write + 1) % N;
        if (write != read) return N;
        const uint32_t dropped = read;
        read = (read + 1) % N;
        return dropped;
    }
    // Writes `value` and advances, dropping the oldest entry when full.
    void push(const T &value) {
        next() = value;
        advance();
    }
    template <class F>
    void drain(F &&f) {
        drain(f, N);
    }
    // Delivers at most `limit` of the oldest entries; the rest stay for the next drain.
    template <class F>
    void drain(F &&f, uint32_t limit) {
        for (uint32_t n = 0; n < limit && read != write; ++n) {
            f(entries[read], read);
            read = (read + 1) % N;
        }
    }
};

// Pixels of the image rings: five slots of the size of the images arriving now.
struct image_slots_t {
    uint8_t *buffer;
    uint32_t slot_size;
    bool sized;
};

struct sync_port_entry_t {
    int64_t timestamp_us;
    uint32_t value;
    uint32_t unused;
};

struct image_collection_entry_t {
    tracker_image_collection_t record;
    void *image;
};

struct presence_entry_t {
    int64_t timestamp_us;
    uint32_t status;
};

struct custom_entry_t {
    uint32_t reserved;
    uint32_t size;
    void *data;
};

// One Euro filter of one gaze coordinate; single precision throughout.
struct one_euro_t {
    float default_rate;
    float min_cutoff;
    float beta;
    float derivative_cutoff;
    float value;
    float previous_input;
    bool value_initialized;
    float derivative;
    float raw_derivative;
    bool derivative_initialized;
    int64_t last_timestamp_us; // 0 before the first sample
    float rate;
};

enum filter_index_t : uint32_t { FILTER_LEFT_X, FILTER_LEFT_Y, FILTER_RIGHT_X, FILTER_RIGHT_Y, FILTER_COUNT };

using any_callback_t = void (*)(void);
struct slot_t {
    any_callback_t callback;
    void *user;
};

// A slot keeps every kind of callback as one type; its stream or property knows the real one.
template <class Callback>
any_callback_t erase(Callback callback) {
    return reinterpret_cast<any_callback_t>(callback);
}
template <class Callback>
Callback callback_of(const slot_t &slot) {
    return reinterpret_cast<Callback>(slot.callback);
}

enum property_slot_t : uint32_t {
    PROP_DEVICE_PAUSED,
    PROP_DISPLAY_AREA,
    PROP_CALIBRATION_ACTIVE,
    PROP_CALIBRATION_ID,
    PROP_POWER_SAVE,
    PROP_EXCLUSIVE_MODE,
    PROP_TRACK_BOX,
    PROP_ENABLED_EYE,
    PROP_COUNT
};

// The ten platform-module streams first (a connect clears them), then the extras (kept).
enum stream_slot_t : uint32_t {
    STREAM_HEAD_POSE,
    STREAM_GAZE_POINT,
    STREAM_ADVANCED_GAZE,
    STREAM_GAZE_ORIGIN,
    STREAM_EYE_POSITION_NORMALIZED,
    STREAM_USER_PRESENCE,
    STREAM_WEARABLE,
    STREAM_CUSTOM,
    STREAM_IMAGE_COLLECTION,
    STREAM_DIAGNOSTICS_IMAGE,
    STREAM_DIGITAL_SYNCPORT,
    STREAM_GAZE_RAW,
    STREAM_FOVEATED_GAZE_POINT,
    STREAM_IMAGE,
    STREAM_CLEAN_IR,
    STREAM_NOTIFICATIONS,
    STREAM_COUNT
};
inline constexpr uint32_t k_module_stream_slots = STREAM_DIGITAL_SYNCPORT;

enum source_t : uint32_t { SOURCE_DERIVED = 0, SOURCE_NATIVE = 1, SOURCE_NONE = 2 };

template <class T>
struct cached_t {
    T value;
    bool valid;
};

// What the tracker said about itself at the last connect, and what its notifications changed
// since; guarded by the state mutex.
struct device_state_t {
    char serial_number[256];
    char model[256];
    char generation[256];
    char firmware_version[256];
    char integration_type[256];
    char platform_type[128];
    char sub_platform_type[128];
    char lot_id[128];
    char integration_id[128];
    char calibration_version[128];
    char calibration_date[128];
    bool gaze_hid_enabled;
    bool gaze_hid_valid;
    bool properties_valid;
    uint32_t stream_type_count; // every type the tracker listed
    tracker_stream_type_t stream_types[20];
    bool enabled_eye_capable;
    bool per_eye_calibration;
    bool capabilities_valid;
    cached_t<bool> power_save;
    cached_t<bool> remote_wake;
    cached_t<bool> device_paused;
    cached_t<bool> exclusive_mode;
    cached_t<bool> calibration_active;
    cached_t<uint32_t> calibration_id;
    char fault[512];
    bool fault_valid;
    char warning[512];
    bool warning_valid;
    bool status_valid;
    tracker_display_area_t display_area;
    bool display_area_valid;
    float display_transform[4][4];
    tracker_geometry_mounting_t geometry_mounting;
    bool geometry_mounting_valid;
};

inline constexpr uint32_t k_max_stream_types = 20;

} // namespace platmod_legacy

struct platmod_t {
    qivra_api_t *api;
    char url[256];
    char device_id[256];
    platmod_log_t log;
    void *alloc_user;
    platmod_alloc_func_t alloc;
    platmod_free_func_t free;
    sif_ctx *sif;
    alignas(16) uint8_t sif_storage[2048];
    sif_mutex *ring_mutex;
    sif_mutex *subscriber_mutex;
    sif_mutex *state_mutex;
    tracker_t *tracker;
    tracker_t tracker_memory;
    // The tracker's connection failed and no reconnect succeeded since (atomic access): the
    // retries' lines, the module's and the tracker client's, are debug lines then.
    bool tracker_lost;
    // The last clock read asked of the tracker went unanswered while its connection held (atomic
    // access): the exchange that asked for it says so, not that a connection was lost.
    bool timesync_unanswered;
    int32_t gaze_start_count;
    alignas(8) int64_t timesync_offset_us; // atomic access: written by the tick, read by receivers
    uint32_t last_delivered_presence;
    int64_t last_queued_presence_time;
    uint32_t derived_presence_state;
    int32_t presence_countdown;
    bool sync_port_known;
    uint32_t sync_port_value;
    float foveated_last[2];
    platmod_legacy::one_euro_t filters[platmod_legacy::FILTER_COUNT];
    uint32_t presence_source; // source_t
    uint32_t sync_port_source;
    // The lumora service: `service_ready` once its client stands (start), `service_up` while it is
    // connected (atomic access: waits and subscribes on other threads read it). The service
    // mutex orders the changes between the two states (tick, reconnect); while the service is
    // down the tick tries it again at `service_retry_at_us`, every `service_retry_interval_us`.
    bool service_ready;
    bool service_up;
    bool service_lost_said; // the loss was logged; the next connect says it is back
    bool service_connecting; // a connect is under way: each tick takes it a step further
    bool service_settle_pending; // the service came back: the tick tells it what is subscribed
    // Its trouble said once (under the service mutex): a loss soon after one said at warning
    // level goes at debug level and is counted, and so does the return from it; a reconnect of
    // the tracker that found the service up leaves its connect to the tick and says a failure
    // of that connect as the loss it is.
    bool service_loss_quiet;
    bool service_reconnect_found_up;
    int64_t service_lost_warned_us; // 0: no loss said at warning level yet
    uint32_t service_quiet_losses;
    int64_t service_clock_shift_us; // tests move the service's clock on instead of waiting
    sif_mutex *service_mutex;
    int64_t service_retry_at_us;
    int64_t service_retry_interval_us;
    services_t service;
    platmod_legacy::device_state_t state;
    platmod_legacy::slot_t properties[platmod_legacy::PROP_COUNT];
    platmod_legacy::slot_t streams[platmod_legacy::STREAM_COUNT];
    // Per stream the last application-clock stamp the tick made itself (foveated gaze, images,
    // clean IR, sync port), so that a shrinking offset never sends one back; under the ring mutex
    // and kept across reconnects, as the device keeps those of the streams it stamps.
    qivra_api::stamp_hold_t stamp_holds[platmod_legacy::STREAM_COUNT];
    // Rings, under the ring mutex.
    platmod_legacy::ring_t<tracker_gaze_data_t, 256> gaze;
    platmod_legacy::ring_t<tracker_wearable_data_t, 256> wearable;
    platmod_legacy::ring_t<tracker_image_data_t, 5> image;
    platmod_legacy::image_slots_t image_slots;
    platmod_legacy::ring_t<tracker_clean_ir_data_t, 5> clean_ir;
    platmod_legacy::image_slots_t clean_ir_slots;
    platmod_legacy::ring_t<lmsp_op_subscription_headpose_t, 256> head_pose; // read from the service only when empty
    // The head-pose budget (under the ring mutex): poses taken in the window that started at
    // `head_pose_window_us`, and those dropped beyond it and not yet said, with the gate of that line.
    int64_t head_pose_window_us;
    uint32_t head_poses_in_window;
    uint64_t head_poses_dropped;
    rate_gate_t head_poses_dropped_said;
    platmod_legacy::ring_t<tracker_diagnostics_image_data_t, 5> diagnostics;
    platmod_legacy::image_slots_t diagnostics_slots;
    platmod_legacy::ring_t<platmod_legacy::sync_port_entry_t, 256> sync_port;
    platmod_legacy::ring_t<platmod_legacy::image_collection_entry_t, 20> image_collection;
    platmod_legacy::ring_t<platmod_legacy::presence_entry_t, 10> presence;
    platmod_legacy::ring_t<tracker_notification_t, 16> state_change;
    platmod_legacy::ring_t<platmod_legacy::custom_entry_t, 5> custom;
    // Rows a full ring dropped since the tick last reported them (under the ring mutex).
    uint32_t gaze_rows_lost;
    uint32_t wearable_rows_lost;
    // When the counts above began to wait for the rings to empty (the application's clock; 0: not
    // waiting).
    int64_t lost_rows_since_us;
};

namespace platmod_legacy {

// ---- failure lines ("<source file>(line): error ...") ----
// At debug level: the public function whose request the module served, or which called the
// platmod_zvp_* operation, reports the failure in its own line.
platmod_error_t log_platmod_error(const platmod_t *m, const char *unit, int line, platmod_error_t error,
                                  const char *function, qivra_log_level_t level = QIVRA_LOG_LEVEL_DEBUG);
tracker_error_t log_tracker_error(const platmod_t *m, const char *unit, int line, tracker_error_t error,
                                  const char *function);
qivra_error_t log_qivra_error(const platmod_t *m, const char *unit, int line, qivra_error_t error,
                              const char *function);
#define PLATMOD_FAIL(m, error, function) \
    platmod_legacy::log_platmod_error((m), PLATMOD_UNIT, __LINE__, (error), (function))
#define PLATMOD_TRACKER_FAIL(m, error, function) \
    platmod_legacy::log_tracker_error((m), PLATMOD_UNIT, __LINE__, (error), (function))
#define PLATMOD_QIVRA_FAIL(m, error, function) \
    platmod_legacy::log_qivra_error((m), PLATMOD_UNIT, __LINE__, (error), (function))

// Writes a slot under the subscriber and the ring mutex.
void set_slot(platmod_t *m, slot_t &slot, any_callback_t callback, void *user);
bool slot_set(platmod_t *m, const slot_t &slot);

// ---- allocator ----
void *module_alloc(platmod_t *m, size_t size);
void module_free(platmod_t *m, void *block);

// ---- clock offset ----
int64_t offset(const platmod_t *m);
void set_offset(platmod_t *m, int64_t offset_us);
// The monotonic clock the application's time stamps are on (the application's own, when the
// module has its API context).
int64_t system_now_us(const platmod_t *m);

// ---- rings and receivers ----
void empty_rings(platmod_t *m); // ring mutex held by the caller
int receive_gaze_tracker(void *user, const tracker_gaze_data_t *data);
int receive_presence_tracker(void *user, const tracker_presence_data_t *data);
int receive_image_tracker(void *user, const tracker_image_data_t *data, const void *image);
int receive_clean_ir_tracker(void *user, const tracker_clean_ir_data_t *data, const void *image);
int receive_wearable_tracker(void *user, const tracker_wearable_data_t *data);
int receive_diagnostics_image_tracker(void *user, const tracker_diagnostics_image_data_t *data, const void *image);
int receive_digital_syncport_tracker(void *user, const tracker_digital_syncport_data_t *data);
int receive_notification_tracker(void *user, const tracker_notification_t *notification);
int receive_image_collection_tracker(void *user, const tracker_image_collection_t *data, const void *image);
int receive_custom_data_tracker(void *user, const tracker_custom_data_t *data);
void receive_headpose_service(void *user, const lmsp_op_subscription_headpose_t *pose);
// Queues a presence change as the module itself decides one.
void queue_presence(platmod_t *m, int64_t timestamp_us, uint32_t status);

// ---- filters and geometry ----
// The tracker marks a usable eye with a validity code below 2.
inline bool eye_valid(uint32_t validity) { return validity < 2; }
void reset_filters(platmod_t *m);
float one_euro_filter_apply(one_euro_t &f, float x);
void advance_filter_time(one_euro_t &f, int64_t timestamp_us);
void display_area_to_transform(const tracker_display_area_t &area, float out[4][4]);

// ---- streams shared by the module's streams and its extras ----
// A subscription is recorded although the tracker could not be reached: nobody restarts that
// stream, but the subscription stands.
inline bool stored(tracker_error_t e) {
    return e == TRACKER_ERROR_NO_ERROR || e == TRACKER_ERROR_CONNECTION_FAILED || e == TRACKER_ERROR_FIRMWARE_NO_RESPONSE;
}
// Byte receivers of the tracker, handed on to the caller's receiver of the same shape (the
// platform's and the public API's byte receivers are one type).
struct data_forward {
    void (*receiver)(const void *data, uint32_t size, void *user);
    void *user;
};
inline void forward_data(const void *data, unsigned size, void *user) {
    const auto *f = static_cast<const data_forward *>(user);
    f->receiver(data, size, f->user);
}
// One more consumer of the tracker's gaze stream; starts it on the first. The tracker's result.
tracker_error_t gaze_consumer_add(platmod_t *m);
// Gives back a consumer whose start failed and that was not stored.
void gaze_consumer_undo(platmod_t *m);
// One consumer fewer; stops the stream with the last. The tracker's result.
tracker_error_t gaze_consumer_remove(platmod_t *m);
// True when a kept stream type has this tracker stream id.
bool has_stream_type(platmod_t *m, uint32_t tracker_stream_id);
bool serial_starts_with(platmod_t *m, const char *prefix);
bool generation_starts_with(platmod_t *m, const char *prefix);
// Announces one service stream as started or stopped (when the service is up).
void announce(platmod_t *m, lmsp_stream_t stream, bool started);
// Announces every stream a subscriber holds, without waiting for the service's answer: the
// service client's result (0 also when there is nothing to announce, 2 when the service is
// down). `may_wait` false: 13 at once when another thread's call has the service client.
int notify_current_streams_status(platmod_t *m, bool started, bool may_wait);
// The extras' tracker streams after a connect.
void restart_extras(platmod_t *m);

// ---- the tracker's connection ----
inline bool tracker_lost(const platmod_t *m) { return __atomic_load_n(&m->tracker_lost, __ATOMIC_ACQUIRE); }
inline void set_tracker_lost(platmod_t *m, bool lost) { __atomic_store_n(&m->tracker_lost, lost, __ATOMIC_RELEASE); }

// ---- the lumora service (optional: its absence, loss or return never stops the tracker side) ----
inline bool service_up(const platmod_t *m) { return __atomic_load_n(&m->service_up, __ATOMIC_ACQUIRE); }
// The first connection at start; without the service the module goes on and tries again later.
void service_start(platmod_t *m);
// With a reconnect of the tracker: the service is connected anew (or tried, when down).
void service_reconnect(platmod_t *m);
// The tick's part: pushes while up; a failed pump is the service lost, and while it is down the
// service is tried again at its pace. Never fails.
void service_tick(platmod_t *m);
// A request that found the service's connection gone: the service is down from now on.
void service_lost(platmod_t *m);
// A head pose subscription while the service that offered head pose is down: the slot is set
// (started when the service is back) with one line saying so. False when the service is up or
// never offered head pose, and then nothing is set.
bool service_keeps_head_pose(platmod_t *m, any_callback_t callback, void *user);
// How often the tick tries a service that is down (a second by default).
void set_service_retry_interval(platmod_t *m, int64_t interval_us);
// Moves the clock the module judges the service by (retries, silence, how often trouble is said)
// on by `us`, as if that time had passed.
void advance_service_clock(platmod_t *m, int64_t us);
// Head poses one tick hands the embedded server: the service's share of the server's pool, beside
// the tracker's packages (48 a tick) and the requests' half. The tick reads the service only
// while the head-pose ring is empty, and one read (SERVICES_RECEIVE_BOUND bytes) brings about
// thirty poses, so the ring never overflows and poses never keep a processing call going.
inline constexpr uint32_t k_tick_head_poses = 32;
// The most head poses a service makes: a pose for every row of the fastest tracker. Poses beyond
// it in a window are dropped and counted, and the service is neither read nor waited for until
// the next window, so a service writing without pause makes the application's loop spin no more
// than one at this rate would.
inline constexpr uint32_t k_head_poses_per_second = 1200;
inline constexpr int64_t k_head_pose_window_us = 100000;
// Whether the service may be read (and waited for) now: the window's poses are not all taken.
bool head_pose_budget_left(platmod_t *m);
// The ring mutex held: whether a pose the service sent now is taken (else it is counted dropped).
bool take_head_pose(platmod_t *m);

} // namespace platmod_legacy

/* The service protocol's log lines into the API context given as `user` (exported: an owner may
 * hand it to an lmsp context; the library itself does not). */
extern "C" void internal_lmsp_log(logging_level level, void *user, const char *tag, const char *text,
                                  logging_tag_list tags, const logging_metadata *attributes);

#endif
