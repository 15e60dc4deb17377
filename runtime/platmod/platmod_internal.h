// The runtime's platform module: module object, device record, handle form, log hook and the
// rules every device operation follows. Shared by the module's sources only.
//
// Threads: host threads call the platmod_* functions; the USB manager's thread calls the
// device-event callback; the USB event thread "platmod_usb_event_thread" decides places, puts
// devices into slots, announces and frees them; per arriving tracker a thread
// "platmod_device_connect" sets its connection up (the tracker's takeover, handshake and
// after-connect reads), so that no tracker's set-up holds another's arrival or removal, nor the
// stop; per device the processing thread "device manager processing" applies tracker
// notifications; the tracker library's threads call the data and notification callbacks.
//
// A slot is free, reserved or held. The USB event thread reserves a free one for an arrival
// (`connecting`) and starts the set-up thread; that thread touches nothing but its device and
// ends by posting the device's "set up" message. The USB event thread then joins it and either
// puts the device into the slot and announces it, or ends the device (failed: tried again
// later; unplugged meanwhile: nothing said) and frees the reservation. A removal of a device
// being set up cuts its set-up (the tracker's requests are cancelled); the stop cuts every
// set-up the same way and the USB event thread joins their threads before it ends.
//
// Lock order: slot mutex, then connection mutex, then callback mutex. The slot mutex is held by
// every device operation for its whole run, by the USB event thread while it reserves the slot,
// puts a set-up device into it or removes it (the host's device-list callback included) and by
// platmod_stop; never during a set-up, which touches only its own device. The
// connection mutex guards the connected flag, the cached values and the counts. The callback
// mutex guards every subscriber slot; subscribers run with it held and must not call back into
// the module.
#ifndef QIVRA_RUNTIME_PLATMOD_PLATMOD_INTERNAL_H
#define QIVRA_RUNTIME_PLATMOD_PLATMOD_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/sif/sif.h"
#include "foundation/tmq/tmq.h"
#include "ipc/platmod.h"
#include "ipc/zozo_log.h"
#include "runtime/platmod/setman.h"
#include "runtime/tracker/tracker.h"
#include "runtime/usb/usb_manager.h"


namespace platmod {

constexpr uint32_t k_slot_count = 8;
constexpr uint64_t k_handle_tag = 0x65432100u;
constexpr uint64_t k_handle_tag_mask = 0xffffff00u;
constexpr size_t k_tracker_memory = 70000;
constexpr size_t k_url_size = 128;
constexpr size_t k_serial_size = 64;

// USB event messages: enough for every arrival and removal the USB manager can report at once
// (USBMAN_MAX_DEVICES of each), so its thread never waits for a block.
constexpr uint32_t k_usb_event_pool = 2 * USBMAN_MAX_DEVICES;
constexpr uint32_t k_usb_event_block = 512;
// Notification messages per device: a restore alone queues four before the processing thread
// runs, and a burst of status changes must not stall the tracker's thread.
constexpr uint32_t k_notification_pool = 16;
constexpr uint32_t k_notification_block = 1024;

// Names of the module's sources, which its log lines carry.
constexpr const char *k_unit_core = "platform_module_dravel";
constexpr const char *k_unit_streams = "platmod_dravel_streams";
constexpr const char *k_unit_ipd = "ipd_monitor";
constexpr const char *k_unit_commands = "platmod_dravel_commands";
constexpr const char *k_unit_diagnostics = "platmod_dravel_diagnostics";
constexpr const char *k_unit_image_collection = "platmod_dravel_image_collection";

// One eye image of the wearable limited image: every second pixel of every second row of a
// 200 x 200 camera region.
constexpr uint32_t k_limited_image_side = 100;
constexpr size_t k_limited_image_size = size_t(k_limited_image_side) * k_limited_image_side;

// Past the device limit, a tracker that leaves keeps its place for a while (its serial held in
// the module's places): trackers that arrive meanwhile do not take it and wait, so that a
// replug of more trackers than the limit serves those served before. A tracker some client
// subscribed to is waited for longer, as an application waits for it.
constexpr uint64_t k_place_hold_us = 15000000;
constexpr uint64_t k_place_hold_subscribed_us = 60000000;

// A tracker whose connection failed at its arrival is tried again while it stays attached, after
// these pauses, then every k_retry_last_us: a tracker still busy with what a host that went away
// left in it, or one not ready yet, is served without a replug.
constexpr uint64_t k_retry_pauses_us[] = {500000, 1000000, 2000000, 4000000};
constexpr uint64_t k_retry_last_us = 10000000;

// A reattach removes a device whose tracker fell out of step with it and adds it again; a
// device's set-up thread says its end with "set up".
enum usb_event_kind : uint32_t {
    usb_event_quit = 0,
    usb_event_arrival = 1,
    usb_event_removal = 2,
    usb_event_reattach = 3,
    usb_event_set_up = 4
};

// A message on "usb_event_queue" (208 bytes).
struct usb_event_message {
    uint32_t kind;
    char url[64];
    char serial[64];
    usbman_device_event_t event;
};
static_assert(sizeof(usb_event_message) == 208, "USB event message layout");

enum notification_kind : uint32_t { notification_quit = 0, notification_event = 1 };

// A message on "process_event_queue": the tracker's notification record copied whole.
struct notification_message {
    uint32_t kind;
    tracker_notification_t notification;
};
static_assert(sizeof(notification_message) <= k_notification_block, "fits a notification block");

// An eye image kept between collection frames until its partner arrives (callback mutex). The
// buffer lives in the device record, so the tracker's thread never allocates for it.
struct image_slot {
    uint32_t ready;
    uint32_t width;
    uint32_t height;
    uint64_t size;
    uint8_t buffer[k_limited_image_size];
};

template <class Callback>
struct subscriber {
    Callback callback = nullptr; // empty when null
    void *user = nullptr;
};

// How a stream's entry starts its tracker stream: alone, or as one holder of a shared family
// stream (gaze data, wearable data, images) that starts for the first holder and stops after the
// last. The user position guide follows the wearable stream on devices that offer the wearable
// compound, the gaze stream elsewhere.
enum stream_family : uint32_t { family_direct, family_gaze, family_wearable, family_image, family_guide };

// The module's streams, one row each: the entry (the functions <prefix><entry>_subscribe and
// _unsubscribe, the device's subscriber on_<entry>), whether it is a compound stream, the
// prefix, the name its log lines use, the module's id of it, its family, the tracker stream it
// starts, whether the offer lists it when the tracker enumerates that tracker stream, and the
// callback type. A new stream kind is one row here and its record converter
// (platmod_dravel_records.cpp).
#define PLATMOD_DRAVEL_STREAMS(X)                                                                          \
    X(gaze_point, false, platmod_stream_, "Gaze Point", PLATMOD_STREAM_GAZE_POINT, family_gaze,            \
      TRACKER_STREAM_GAZE_DATA, true, platmod_stream_gaze_point_callback_t)                                \
    X(gaze_origin, false, platmod_stream_, "Gaze Origin", PLATMOD_STREAM_GAZE_ORIGIN, family_gaze,         \
      TRACKER_STREAM_GAZE_DATA, true, platmod_stream_gaze_origin_callback_t)                               \
    X(advanced_gaze, false, platmod_stream_, "Advanced Gaze", PLATMOD_STREAM_ADVANCED_GAZE, family_gaze,   \
      TRACKER_STREAM_GAZE_DATA, true, platmod_stream_advanced_gaze_callback_t)                             \
    X(user_presence, false, platmod_stream_, "User Presence", PLATMOD_STREAM_USER_PRESENCE, family_direct, \
      TRACKER_STREAM_PRESENCE, true, platmod_stream_user_presence_callback_t)                              \
    X(wearable, true, platmod_compound_stream_, "Wearable", PLATMOD_COMPOUND_STREAM_WEARABLE,              \
      family_wearable, TRACKER_STREAM_WEARABLE, false, platmod_compound_stream_wearable_callback_t)        \
    X(user_position_guide, true, platmod_compound_stream_, "User Position Guide",                          \
      PLATMOD_COMPOUND_STREAM_USER_POSITION_GUIDE, family_guide, TRACKER_STREAM_GAZE_DATA, false,          \
      platmod_compound_stream_user_position_guide_callback_t)                                              \
    X(image_collection, false, platmod_stream_, "Image Collection", PLATMOD_STREAM_IMAGE_COLLECTION,       \
      family_direct, TRACKER_STREAM_IMAGE_COLLECTION, true, platmod_stream_image_collection_callback_t)    \
    X(wearable_limited_image, false, platmod_stream_, "Wearable Limitied Image",                           \
      PLATMOD_STREAM_WEARABLE_LIMITED_IMAGE, family_direct, TRACKER_STREAM_WEARABLE_LIMITED_IMAGE, false,  \
      platmod_stream_wearable_limited_image_callback_t)                                                    \
    X(diagnostics_image, false, platmod_stream_, "Diagnostics Image", PLATMOD_STREAM_DIAGNOSTICS_IMAGE,    \
      family_direct, TRACKER_STREAM_DIAGNOSTICS_IMAGE, true, platmod_stream_diagnostics_image_callback_t)  \
    X(wearable_foveated_gaze, false, platmod_stream_, "Wearable Foveated",                                 \
      PLATMOD_STREAM_WEARABLE_FOVEATED_GAZE, family_direct, TRACKER_STREAM_WEARABLE_FOVEATED, true,        \
      platmod_stream_wearable_foveated_gaze_callback_t)                                                    \
    X(secondary_camera_image, false, platmod_stream_, "Secondary Camera Image",                            \
      PLATMOD_STREAM_SECONDARY_CAMERA_IMAGE, family_image, TRACKER_STREAM_IMAGE, true,                     \
      platmod_stream_secondary_camera_image_callback_t)

// A stream's row as data.
struct stream_row {
    bool compound;
    const char *name;
    uint32_t id;
    stream_family family;
    tracker_stream_id_t tracker_stream;
    bool offered;
};

#define PLATMOD_STREAM_ROW(entry, compound, prefix, name, id, family, tracker_stream, offered, callback) \
    {compound, name, id, family, tracker_stream, offered},
inline constexpr stream_row k_stream_rows[] = {PLATMOD_DRAVEL_STREAMS(PLATMOD_STREAM_ROW)};
#undef PLATMOD_STREAM_ROW

}  // namespace platmod

// The interpupillary-distance monitor of a device: this build measures nothing, the monitor is a
// started flag kept in step with the device's subscription count (connection mutex).
struct ipd_monitor_t {
    platmod_t *owner;
    bool started;
};

// One attached tracker (one zeroed allocation per occupied slot, owned by the module).
struct platmod_device_t {
    // Identity.
    platmod_device_handle_t handle;
    platmod_t *module;
    char url[platmod::k_url_size];
    char usb_serial[platmod::k_serial_size];
    uint32_t usb_device_id;

    // What the device offers, read at connection, in the form the host is told: the lists, the
    // compound table, the information strings and the geometry-mounting record. The change kind,
    // the upgrade flag and the serial are filled per announcement.
    platmod_device_list_changed_data_t offer;
    tracker_capabilities_t capabilities;
    bool hmd; // integration type exactly "HMD"
    bool power_save_supported;
    bool remote_wake_supported;

    // Cached values (connection mutex).
    bool display_area_valid;
    tracker_display_area_t display_area;
    bool track_box_valid;
    tracker_track_box_t track_box;
    uint32_t wake_display_on_presence;

    // Property subscribers (callback mutex).
    platmod::subscriber<platmod_display_area_callback_t> on_display_area;
    platmod::subscriber<platmod_track_box_callback_t> on_track_box;
    platmod::subscriber<platmod_value_callback_t> on_device_paused;
    platmod::subscriber<platmod_value_callback_t> on_calibration_active;
    platmod::subscriber<platmod_value_callback_t> on_calibration_id;
    platmod::subscriber<platmod_value_callback_t> on_power_save_active;
    platmod::subscriber<platmod_value_callback_t> on_enabled_eye;
    platmod::subscriber<platmod_value_callback_t> on_exclusive_mode;

    // Processing-thread flags (connection mutex).
    bool track_box_changed;
    bool calibration_id_updated;

    // The tracker object lives in this memory.
    alignas(16) unsigned char tracker_memory[platmod::k_tracker_memory];
    tracker_t *tracker;

    sif_thread *processing_thread;
    sif_mutex *connection_mutex;
    bool connected;           // connection mutex
    bool lost_during_setup;   // written by the set-up thread only, before announcement
    // A calibration was computed since the session's start (slot mutex: the commands only). A
    // tracker leaving a session that computed nothing clears the calibration it held.
    bool session_computed;
    // A failed connection is said once, by the warning that names its cause: the tracker's own
    // failure lines are debug lines while it connects, and on a try after a failure until it is
    // served. Written before the tracker exists, then by its set-up thread.
    bool quiet_setup;
    // This try follows no failure: once connected, the set-up's own lines are said as they are.
    bool first_try;
    tracker_device_status_t status; // connection mutex
    sif_mutex *callback_mutex;

    // Stream subscribers (callback mutex), one per row of PLATMOD_DRAVEL_STREAMS.
#define PLATMOD_SUBSCRIBER_ROW(entry, compound, prefix, name, id, family, tracker_stream, offered, callback_type) \
    platmod::subscriber<callback_type> on_##entry;
    PLATMOD_DRAVEL_STREAMS(PLATMOD_SUBSCRIBER_ROW)
#undef PLATMOD_SUBSCRIBER_ROW

    // The wearable limited image being paired (callback mutex): the first and second eye image,
    // the frame counter of the pair, and the time stamp and bits per pixel of the last frame taken.
    platmod::image_slot limited_images[2];
    uint32_t limited_pair_counter;
    int64_t limited_timestamp_us;
    uint32_t limited_bits_per_pixel;

    // Subscriptions held on the device and holders of the shared tracker streams (connection mutex).
    int32_t subscription_count;
    int32_t gaze_holders;
    int32_t wearable_holders;
    int32_t image_holders;

    // The limiter of the lines of the request whose operation now holds the slot (null: none, the
    // call is not a peer's request), set and cleared by that operation, read by the tracker's
    // threads: what the tracker writes there while the operation waits for its answers is the
    // request's doing, as the lines of that request's user. Accessed atomically only; a line
    // written just as one request gives way to the next may be counted as either's.
    rate_limiter_t *request_log_limiter;
    uint32_t request_log_user;

    sif_ctx *sif;
    tmq_ctx *tmq;
    tmq_queue *process_queue;
    void *process_quit; // taken at creation, so that ending the thread never waits for a block
    // The device's own arrival, as a reattach on "usb_event_queue", taken at creation so that the
    // tracker's thread never waits for a block; that thread posts it at most once, and only the
    // tracker's end (which joins the thread) looks at it again.
    void *reattach_message;
    int32_t store;      // settings-store handle; -1 when none
    // The store had no entry left for the device (every one held by a tracker present or by
    // settings not yet on disk): what it is told to keep is refused, not lost, until an entry is
    // free again. Set at the arrival, before the device is in its slot; then read and cleared by
    // the operations, under the slot mutex (`store` is then written under the connection mutex
    // too, which the processing thread holds while it reads it).
    bool settings_unstorable;
    ipd_monitor_t *ipd;

    // The set-up of its connection, on its own thread while the device holds a reserved slot.
    // The arrival it serves and its "set up" message (taken at creation, so that the thread
    // never waits for a block) are set before the thread starts; the result is the thread's
    // until the USB event thread joins it.
    platmod::usb_event_message arrival;
    sif_thread *setup_thread;
    void *setup_message;
    tracker_error_t setup_result;
    // USB event thread: the device was unplugged (nothing is announced), or its tracker fell out
    // of step (the set-up counts as failed), while it was being set up.
    bool setup_unplugged;
    bool setup_out_of_step;
    // Cancel mutex: the tracker while its after-connect reads run, and whether its set-up was
    // cut, so that a cut reaches it whenever it comes.
    tracker_t *setup_tracker;
    bool setup_cut;
};

struct platmod_t {
    platmod_log_t log;
    platmod_device_list_change_callback_t callback;
    void *callback_user;
    platmod_create_config_t config;
    sif_ctx *sif;
    sif_thread *usb_event_thread;
    tmq_ctx *tmq;
    tmq_queue *usb_event_queue;
    void *usb_event_quit; // taken at start, so that stop never waits for a block
    bool started;
    // Guards the slots' device pointers for the stop's cancel, which cannot wait for the slot
    // mutexes: an operation holds those while its tracker request waits. Taken last, briefly.
    sif_mutex *cancel_mutex;
    bool cancelling; // cancel mutex: a device put in a slot from now on is cancelled at once
    struct slot_t {
        uint32_t usb_device_id;
        platmod_device_t *device; // null when free
        sif_mutex *mutex;
        // The device whose connection is being set up for this slot (null: none). Written by the
        // USB event thread under the cancel mutex; the stop's cancel reads it there.
        platmod_device_t *connecting;
    } slots[platmod::k_slot_count];
    // Set-ups running (written by the USB event thread, atomically: tests read it).
    uint32_t connecting_count;
    // The USB event thread's alone. Places kept for trackers that left, one per free slot at most
    // (each is taken from a slot its tracker left), and the arrivals refused for want of a place
    // that still wait for one (at most one per device the USB manager reports).
    struct kept_place_t {
        char serial[platmod::k_serial_size];
        uint64_t until_us;
    } kept[platmod::k_slot_count];
    uint32_t kept_count;
    platmod::usb_event_message waiting[USBMAN_MAX_DEVICES];
    uint32_t waiting_count;
    // Trackers attached whose connection failed at arrival, and when each is tried next.
    struct retry_t {
        platmod::usb_event_message arrival;
        uint32_t failures;
        uint64_t at_us;
    } retries[USBMAN_MAX_DEVICES];
    uint32_t retry_count;
    // The clock of the places (null: the monotonic clock); a test's, kept across a stop.
    uint64_t (*place_clock_us)();
};

namespace platmod {

// The module's log hook: the message, then the line "unit(line): LEVEL "message" in function
// "function"" to the host's log function. Nothing when the log function or the function name is
// missing.
void log_to(const platmod_log_t &log, platmod_log_level_t level, const char *unit, const char *function, int line,
            const char *format, ...) __attribute__((format(printf, 6, 7)));
#define PLATMOD_LOG(module, level, format, ...)                                                               \
    ::platmod::log_to((module)->log, PLATMOD_LOG_LEVEL_##level, ::platmod::k_unit_core, __func__, __LINE__, \
                      format __VA_OPT__(, ) __VA_ARGS__)
#define PLATMOD_LOG_UNIT(module, unit, level, format, ...)                                         \
    ::platmod::log_to((module)->log, PLATMOD_LOG_LEVEL_##level, unit, __func__, __LINE__, \
                      format __VA_OPT__(, ) __VA_ARGS__)

// Where one device operation logs: the source and function names its lines carry. A quiet site
// logs nothing (operations that must stay silent on every path).
struct log_site {
    platmod_t *module;
    const char *unit;
    const char *function;
    bool quiet = false;
    void log(int line, platmod_log_level_t level, const char *format, ...) const
        __attribute__((format(printf, 4, 5)));
};
#define SITE_LOG(site, level, ...) (site).log(__LINE__, PLATMOD_LOG_LEVEL_##level, __VA_ARGS__)
// The same at a level chosen at run time.
#define SITE_LOG_AT(site, level, ...) (site).log(__LINE__, (level), __VA_ARGS__)

// What a change the store is to keep answers before the tracker is told, with the slot mutex
// held: for a device the settings store had no entry for, an entry is sought again (entries are
// given back as their writes land); none: PLATMOD_ERROR_NOT_AVAILABLE (it lasts until the disk
// takes writes again), logged at `site`, so that nothing is answered as kept that no restart
// would read. Else PLATMOD_ERROR_NO_ERROR.
platmod_error_t require_storable(const log_site &site, platmod_device_t *d);

// The level of the line that reports a tracker's failure of an operation: a value the tracker
// refuses is the client's mistake, said as a warning; any other failure is an error.
platmod_log_level_t tracker_failure_level(tracker_error_t error);

// Whether every coordinate of a display area's three corners (or of a stored screen plane, the
// same nine in another order) is a finite number: a tracker told of a corner at NaN or infinity
// has no display to map gaze onto, and the store would give it back at every connection.
bool corners_finite(std::span<const float, 9> coordinates);

// Log forwarders handed to the libraries the module uses: the tracker's with its device as user
// pointer (its lines are written under the limiter of the request the device serves), the USB
// manager's with the module. Their lines name their own source, line and function and are
// handed on as they are.
void tracker_log_forward(void *device, int level, const char *text);
void usbman_log_forward(int level, const char *text, void *module);

// Tracker result to module result: the twelve-entry table; values above 11 give INTERNAL.
platmod_error_t map_tracker_error(int error);
// The wrapper of stream operations, the general property handler, the display-area write and
// the commands: a connection failure clears the connected flag and gives CONNECTION_FAILED.
platmod_error_t map_tracker_error_with_loss(platmod_device_t *device, int error);

void set_connected(platmod_device_t *device, bool connected);
bool is_connected(platmod_device_t *device);

// For a stop: the tracker request in flight on every device ends at once and later ones fail
// without waiting, so that operations let go of their slots; a device put in a slot afterwards
// is cut as it comes. Any thread; takes only the cancel mutex.
void cancel_requests(platmod_t *module);
// Puts `device` in `slot` (null: empties it) where the stop's cancel sees it; the slot mutex is
// held. A device is taken out before it is freed.
void set_slot_device(platmod_t *module, platmod_t::slot_t &slot, platmod_device_t *device);
// Reserves `slot` for `device` whose connection is being set up (null: frees the reservation);
// a device reserved once the stop began is cut at once. USB event thread.
void set_slot_connecting(platmod_t *module, platmod_t::slot_t &slot, platmod_device_t *device);
// Cuts the set-up of `device`: its tracker's request in flight ends at once and later ones
// fail, whenever its after-connect reads begin. Any thread; takes only the cancel mutex.
void cut_setup(platmod_t *module, platmod_device_t *device);

// What every device operation does before it talks to the tracker: check the module and the
// handle's form (INVALID_PARAMETER, not logged), lock the slot for the whole operation, and find
// the handle's device ("Device is not connected", CONNECTION_FAILED). While it holds the device,
// the device carries the limiter of the lines of the request this thread works for.
class device_access {
public:
    // `quiet`: the operation logs nothing on any path, the stale handle included. `gone_level`:
    // the level of the line for a handle whose device has left (an unplug said by its removal).
    device_access(platmod_t *module, platmod_device_handle_t handle, const char *function, bool quiet = false,
                  platmod_log_level_t gone_level = PLATMOD_LOG_LEVEL_ERROR);
    ~device_access();
    device_access(const device_access &) = delete;
    device_access &operator=(const device_access &) = delete;

    // NO_ERROR when the handle names the slot's device.
    platmod_error_t result() const { return result_; }
    platmod_device_t *device() const { return device_; }
    // For operations that talk to the tracker: CONNECTION_FAILED after "Device has not
    // connected" when the connected flag is clear.
    platmod_error_t require_connected();

private:
    platmod_t *module_;
    const char *function_;
    sif_mutex *locked_ = nullptr;
    platmod_device_t *device_ = nullptr;
    zozo_peer_t outer_peer_{nullptr, 0}; // the device's before this access, put back after it
    bool quiet_ = false;
    platmod_error_t result_ = PLATMOD_ERROR_INVALID_PARAMETER;
};

// Calls one subscriber slot under the callback mutex.
template <class Callback, class... Args>
void deliver(platmod_device_t *device, const subscriber<Callback> &slot, Args... args) {
    sif_mutex_guard g(device->callback_mutex);
    if (slot.callback) slot.callback(args..., slot.user);
}

// Device life cycle (USB event thread).
int usb_event_thread_func(sif_thread *thread, const char *name, void *module);
void stop_device(platmod_device_t *device);
// Empties every subscriber slot (under the callback mutex): no record reaches the host's
// subscribers afterwards.
void clear_subscribers(platmod_device_t *device);
void free_device(platmod_device_t *device);

// The IPD monitor.
ipd_monitor_t *ipd_monitor_create(platmod_t *owner);
bool ipd_monitor_free(ipd_monitor_t *monitor);
bool ipd_monitor_start(ipd_monitor_t *monitor);
bool ipd_monitor_stop(ipd_monitor_t *monitor);
bool ipd_monitor_read_current_value(ipd_monitor_t *monitor, float *out);

// Stream records (tracker threads): the converters, and their hooks in a tracker's configuration.
void set_record_receivers(tracker_config_t &config);
int receive_gaze_data(void *device, const tracker_gaze_data_t *record);
int receive_presence_data(void *device, const tracker_presence_t *record);
int receive_wearable_data(void *device, const tracker_wearable_data_t *record);
int receive_wearable_foveated_gaze(void *device, const tracker_wearable_foveated_t *record);
int receive_diagnostics_image(void *device, const tracker_diagnostics_image_t *frame, const void *data);
int receive_image(void *device, const tracker_image_t *frame, const void *data);
// Frames of both the image-collection and the wearable-limited-image tracker streams.
int image_collection_receive(void *device, const tracker_image_collection_t *frame, const void *data);

// Notifications (tracker thread, processing thread).
int receive_tracker_notification(void *device, const tracker_notification_t *notification);
int processing_thread_func(sif_thread *thread, const char *name, void *device);

// The stored calibration and the one in force on the tracker are the same calibration: a
// calibration is known by its id and its bytes, never by its id alone (a tracker made anew numbers
// its calibrations from the start again).
bool same_calibration(const setman_value_t &stored, uint32_t id, std::span<const uint8_t> blob);
// The calibration in force on `tracker`, as its retrieve hands it out.
tracker_error_t retrieve_calibration(tracker_t *tracker, std::vector<uint8_t> &blob);
// With the connection mutex of `d` held: takes the calibration in force on the tracker into the
// store when it differs from the stored one, and then tells the subscribers its id. `id` 0 takes
// the id the blob carries (or else the device's id status). The retrieve's error; the store's
// failures are logged.
tracker_error_t take_calibration_in_force(platmod_device_t *d, uint32_t id);
// How long an apply, a compute or a display area set waits for its value to be on disk before it
// answers; a disk slower than this (or refusing) gets the value later, from the store's writer.
constexpr uint32_t k_answer_stored_wait_ms = 1000;
// After the tracker took a calibration (an apply or a compute): the calibration in force is in
// the store and on disk before the command answers, so a crash right after the answer cannot
// bring the older one back at the next set-up.
void keep_answered_calibration(platmod_device_t *d);

// Whether a calibration blob has the two words the module reads where a tracker puts them: at
// least 92 bytes, the format word 110 at bytes 4 to 7. A stored blob without them came from no
// tracker (a simulated one once took any bytes, and the store kept them) and is not pushed back:
// a tracker refuses it.
bool calibration_blob_readable(const void *data, uint32_t size);
// The calibration id of a blob `calibration_blob_readable` accepted.
uint32_t calibration_blob_id(const void *data);
// Logs that the stored calibration of `d` is not pushed back onto its tracker, and why.
void log_unreadable_stored_calibration(platmod_device_t *d, uint32_t id, uint32_t size);

}  // namespace platmod

#endif
