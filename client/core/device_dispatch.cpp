// Packages to public records on the application's clock, the notification buffer, and the
// processing, waiting and clearing of a device's callbacks.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "client/context/api_errors.h"
#include "client/context/time_stamps.h"
#include "client/core/device.h"
#include "client/core/device_inprocess.h"
#include "foundation/transport/transport.h"

namespace qivra_device {

namespace {

constexpr int max_wait_devices = 128;
// Ticks of an older tracker's module in one processing call: a full gaze ring takes 22 at four
// gaze streams (12 rows each), 32 at six.
constexpr int max_inprocess_rounds = 64;
constexpr uint32_t max_collection_images = 10;
constexpr uint32_t max_collection_regions = 64;
constexpr uint32_t max_faces = 64;
constexpr uint32_t max_improvements = 10;

// A row's stamp on the application's clock; its arrival (now) bounds the clock offset, and the
// stream's stamps never go back. Head poses are stamped by the head tracking service, not read
// off the device's clock, so their arrival says nothing of the offset.
static_assert(SLOT_COUNT <= timesync_streams, "every slot keeps its last stamp");
int64_t system_time(qivra_device_t *device, slot_t slot, int64_t device_time_us) {
    int64_t now = 0;
    internal_system_clock(device->api, &now);
    return device_timesync_stamp(&device->timesync, slot, device_time_us, now, slot != SLOT_HEAD_POSE);
}

int32_t validity(bool valid) { return valid ? 1 : 0; }

uint32_t size32(uint64_t size) { return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size); }

// Calls the slot's callback, if any, with the callback mutex held.
template <typename Callback, typename... Args> void deliver(qivra_device_t *device, slot_t slot, Args... args) {
    sif_mutex_lock(device->callback_mutex);
    const callback_slot_t s = device->slots[slot];
    if (s.callback)
        reinterpret_cast<Callback>(s.callback)(args..., s.user_data);
    sif_mutex_unlock(device->callback_mutex);
}

template <typename Record> void copy_eyes(Record &out, const prp_stream_gaze_origin_t &in) {
    out.left_validity = validity(in.left_valid);
    std::copy_n(in.left_xyz, 3, out.left_xyz);
    out.right_validity = validity(in.right_valid);
    std::copy_n(in.right_xyz, 3, out.right_xyz);
}

qivra_gaze_data_eye_t gaze_data_eye(const prp_advanced_gaze_eye_t &in) {
    qivra_gaze_data_eye_t out{};
    out.gaze_origin_validity = validity(in.origin_valid);
    std::copy_n(in.gaze_origin, 3, out.gaze_origin_mm_xyz);
    std::copy_n(in.eye_position_in_track_box, 3, out.eye_position_in_track_box_normalized_xyz);
    out.gaze_point_validity = validity(in.gaze_point_valid);
    std::copy_n(in.gaze_point_3d, 3, out.gaze_point_mm_xyz);
    std::copy_n(in.gaze_point_on_display, 2, out.gaze_point_on_display_normalized_xy);
    out.eyeball_center_validity = validity(in.eyeball_center_valid);
    std::copy_n(in.eyeball_center, 3, out.eyeball_center_mm_xyz);
    out.pupil_validity = validity(in.pupil_valid);
    out.pupil_diameter_mm = in.pupil_diameter;
    return out;
}

void forward_image_collection_stream(qivra_device_t *device, const prp_stream_image_collection_t &in) {
    if (in.region_count > max_collection_images || in.led_count > max_collection_regions) {
        internal_log_qivra_error(device->api, "device", __LINE__, QIVRA_ERROR_INTERNAL,
                                 "forward_image_collection_stream");
        return;
    }
    qivra_image_collection_t out{};
    out.tracker_timestamp_us = in.timestamp_us;
    out.system_timestamp_us = system_time(device, SLOT_IMAGE_COLLECTION, in.timestamp_us);
    std::copy_n(in.header, 6, out.header);
    out.image_count = in.region_count;
    for (uint32_t i = 0; i < in.region_count; ++i) {
        out.images[i].camera_index = in.regions[i].camera_index;
        std::copy_n(in.regions[i].values, 2, out.images[i].values);
        std::copy_n(in.regions[i].words, 6, out.images[i].words);
    }
    std::copy_n(in.trailer, 5, out.trailer);
    out.region_count = in.led_count;
    for (uint32_t i = 0; i < in.led_count; ++i) {
        std::copy_n(in.leds[i].words, 3, out.regions[i].words);
        out.regions[i].value = in.leds[i].value;
    }
    out.data = in.data.data;
    out.data_size = size32(in.data.size);
    deliver<qivra_image_collection_callback_t>(device, SLOT_IMAGE_COLLECTION, &out);
}

// The entry that takes a custom stream's packages: the first of its id. The callback mutex is held.
const custom_stream_entry_t *custom_stream_entry(const qivra_device_t *device, uint32_t custom_stream_id) {
    for (uint32_t i = 0; i < device->custom_stream_count; ++i)
        if (device->custom_streams[i].custom_stream_id == custom_stream_id)
            return &device->custom_streams[i];
    return nullptr;
}

void forward_custom_stream(qivra_device_t *device, const prp_stream_custom_t &in) {
    qivra_custom_stream_data_t out{in.custom_stream_id, size32(in.data.size), in.data.data};
    sif_mutex_guard held(device->callback_mutex);
    const custom_stream_entry_t *entry = custom_stream_entry(device, in.custom_stream_id);
    if (entry != nullptr && entry->callback)
        entry->callback(&out, entry->user_data);
}

qivra_wearable_eye_t wearable_eye(const prp_wearable_eye_t &in) {
    qivra_wearable_eye_t out{};
    out.gaze_origin_validity = validity(in.gaze_origin_valid);
    std::copy_n(in.gaze_origin, 3, out.gaze_origin_mm_xyz);
    out.gaze_direction_validity = validity(in.gaze_direction_valid);
    std::copy_n(in.gaze_direction, 3, out.gaze_direction_normalized_xyz);
    out.pupil_diameter_validity = validity(in.pupil_diameter_valid);
    out.pupil_diameter_mm = in.pupil_diameter;
    out.eye_openness_validity = validity(in.eye_openness_valid);
    out.eye_openness = in.eye_openness;
    out.pupil_position_in_sensor_area_validity = validity(in.pupil_position_valid);
    std::copy_n(in.pupil_position, 2, out.pupil_position_in_sensor_area_xy);
    out.position_guide_validity = validity(in.position_guide_valid);
    std::copy_n(in.position_guide, 2, out.position_guide_xy);
    return out;
}

void forward_wearable_data(qivra_device_t *device, const prp_compound_stream_wearable_t &in) {
    qivra_wearable_data_t out{};
    out.tracker_timestamp_us = in.timestamp_us;
    out.system_timestamp_us = system_time(device, SLOT_WEARABLE, in.timestamp_us);
    out.frame_counter = static_cast<uint32_t>(in.frame_counter);
    out.led_mode = static_cast<uint32_t>(in.led_mode);
    out.left = wearable_eye(in.left);
    out.right = wearable_eye(in.right);
    out.combined.gaze_origin_validity = validity(in.combined.gaze_origin_valid);
    std::copy_n(in.combined.gaze_origin, 3, out.combined.gaze_origin_mm_xyz);
    out.combined.gaze_direction_validity = validity(in.combined.gaze_direction_valid);
    std::copy_n(in.combined.gaze_direction, 3, out.combined.gaze_direction_normalized_xyz);
    out.combined.convergence_distance_validity = validity(in.convergence_valid);
    out.combined.convergence_distance_mm = in.convergence_distance;
    out.tracking_improvements.count = in.tracking_improvement_count;
    const uint32_t converted = std::min(in.tracking_improvement_count, max_improvements);
    for (uint32_t i = 0; i < converted; ++i) {
        const uint32_t code = in.tracking_improvements[i];
        out.tracking_improvements.improvements[i] = code >= 1 && code <= 5 ? code - 1 : QIVRA_TRACKING_IMPROVEMENT_UNKNOWN;
    }
    out.improve_user_position_hmd = in.improve_user_position ? 1 : 0;
    out.increase_eye_relief = in.increase_eye_relief ? 1 : 0;
    deliver<qivra_wearable_data_callback_t>(device, SLOT_WEARABLE, &out);
}

// The slot a property notification goes to; SLOT_COUNT for one that has no record.
slot_t property_slot(uint32_t property) {
    switch (property) {
    case PRP_PROPERTY_ENUM_USER_PRESENCE: return SLOT_USER_PRESENCE;
    case PRP_PROPERTY_ENUM_FACE_ID_STATE: return SLOT_FACE_ID_STATE;
    case PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS: return SLOT_FACE_ID_PARAMETERS;
    case PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE:
    case PRP_PROPERTY_ENUM_EXCLUSIVE_MODE:
    case PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE:
    case PRP_PROPERTY_ENUM_DEVICE_PAUSED:
    case PRP_PROPERTY_ENUM_DISPLAY_AREA:
    case PRP_PROPERTY_ENUM_CALIBRATION_ID: return SLOT_NOTIFICATIONS;
    default: return SLOT_COUNT;
    }
}

// The public notification of a property whose slot is SLOT_NOTIFICATIONS.
qivra_notification_t notification_of(uint32_t property, const prp_property_union_t &value) {
    qivra_notification_t out{};
    switch (property) {
    case PRP_PROPERTY_ENUM_DISPLAY_AREA:
        out.type = QIVRA_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED;
        out.value_type = QIVRA_NOTIFICATION_VALUE_TYPE_DISPLAY_AREA;
        static_assert(sizeof out.value.display_area == sizeof value.display_area);
        std::memcpy(&out.value.display_area, &value.display_area, sizeof out.value.display_area);
        break;
    case PRP_PROPERTY_ENUM_CALIBRATION_ID:
        out.type = QIVRA_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED;
        out.value_type = QIVRA_NOTIFICATION_VALUE_TYPE_UINT;
        out.value.uint_value = value.calibration_id;
        break;
    default: {
        out.type = property == PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE ? QIVRA_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED
                   : property == PRP_PROPERTY_ENUM_EXCLUSIVE_MODE ? QIVRA_NOTIFICATION_TYPE_EXCLUSIVE_MODE_STATE_CHANGED
                   : property == PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE ? QIVRA_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED
                                                                     : QIVRA_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED;
        out.value_type = QIVRA_NOTIFICATION_VALUE_TYPE_STATE;
        uint8_t first = 0;
        std::memcpy(&first, &value, 1);
        out.value.state = first;
        break;
    }
    }
    return out;
}

// One property notification, buffered or from the subscription channel.
void deliver_property(qivra_device_t *device, uint32_t property, const prp_property_union_t &value) {
    switch (property_slot(property)) {
    case SLOT_USER_PRESENCE: {
        const uint32_t status = value.user_presence.status;
        const auto mapped = static_cast<qivra_user_presence_status_t>(status >= 1 && status <= 3 ? status - 1 : 0);
        // A record without a time is the runtime's answer to the start before it has received
        // any presence: it tells the state at the start, and so carries the start's time.
        const int64_t stamp = value.user_presence.timestamp_us;
        deliver<qivra_user_presence_callback_t>(device, SLOT_USER_PRESENCE, mapped,
                                                stamp == 0 ? device->presence_started_us.load(std::memory_order_relaxed)
                                                           : system_time(device, SLOT_USER_PRESENCE, stamp));
        return;
    }
    case SLOT_FACE_ID_STATE: {
        const qivra_face_id_state_t out = face_id_state_from_prp(value.face_id_state);
        deliver<qivra_face_id_state_callback_t>(device, SLOT_FACE_ID_STATE, static_cast<const qivra_face_id_state_t *>(&out));
        return;
    }
    case SLOT_FACE_ID_PARAMETERS: {
        const uint32_t parameters = value.face_id_parameters;
        deliver<qivra_face_id_parameters_callback_t>(device, SLOT_FACE_ID_PARAMETERS, &parameters);
        return;
    }
    case SLOT_NOTIFICATIONS: {
        const qivra_notification_t out = notification_of(property, value);
        deliver<qivra_notifications_callback_t>(device, SLOT_NOTIFICATIONS, &out);
        return;
    }
    default:
        return;
    }
}

// The slot a compound stream's packages go to; SLOT_COUNT for one that has no record.
slot_t compound_slot(uint32_t compound_stream) {
    switch (compound_stream) {
    case PRP_COMPOUND_STREAM_ENUM_WEARABLE: return SLOT_WEARABLE;
    case PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ: return SLOT_USER_POSITION_GUIDE;
    default: return SLOT_COUNT;
    }
}

device_error_t map_process_error(prp_error_enum_t error) {
    switch (error) {
    case PRP_ERROR_ENUM_NO_ERROR: return DEVICE_ERROR_NO_ERROR;
    case PRP_ERROR_ENUM_CONNECTION_FAILED: return DEVICE_ERROR_CONNECTION_FAILED;
    case PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER: return DEVICE_ERROR_CONNECTION_FAILED_DRIVER;
    default: return DEVICE_ERROR_INTERNAL;
    }
}

// At debug level: qivra_device_process_callbacks reports the failure in its own line.
device_error_t process_failure(qivra_device_t *device, int line, device_error_t error) {
    internal_log_failure(device->api, "device", line, device_error_name(error), error, "process_callbacks",
                         QIVRA_LOG_LEVEL_DEBUG);
    return error;
}

// One tick of an older tracker's module, and the server's packages moved onto the channel.
bool inprocess_tick(qivra_device_t *device) {
    set_callback_in_progress(device->api, true);
    const bool processed = inprocess_process(device, device_timesync_offset(&device->timesync));
    set_callback_in_progress(device->api, false);
    if (processed)
        inprocess_process_subscriptions(device);
    return processed;
}

device_error_t inprocess_tick_failed(qivra_device_t *device, int line) {
    process_failure(device, line, DEVICE_ERROR_CONNECTION_FAILED);
    device_mark_lost(device, device_lost_cause());
    return DEVICE_ERROR_CONNECTION_FAILED;
}

// A loop of wait and process steps from the one to the other in microseconds; a thread away from
// both longer than this is not in such a loop for now (it stopped, or does other work between),
// and another thread's wait is told of what came meanwhile. (While it processes, it has the
// progress, which keeps other waits off the tracker's channels anyway.)
constexpr int64_t taker_lease_us = 10000;

thread_local char thread_mark; // its address tells this thread from others

uintptr_t this_thread_mark() { return reinterpret_cast<uintptr_t>(&thread_mark); }

void renew_taker_lease(qivra_device_t *device) {
    int64_t now = 0;
    internal_system_clock(device->api, &now);
    device->taker_lease_holder.store(this_thread_mark(), std::memory_order_seq_cst);
    device->taker_lease_us.store(now + taker_lease_us, std::memory_order_seq_cst);
}

// The hold of an older tracker's progress (its module's tick and the embedded server's send pass)
// for one processing call. Two threads processing one device would both run them, and the send
// pass's snapshot of the subscriptions is one per device: a thread that finds the progress taken
// skips it, and what the other thread reads reaches the callbacks on that thread. Waits that
// found the progress taken watch only the tracker's data signal, raised for them as it is let go.
// `waits_next`: the processing thread waits on the device between its processing calls: what
// comes after its delivery is left to its next wait (renew_taker_lease).
class progress_hold_t {
public:
    progress_hold_t(qivra_device_t *device, bool waits_next)
        : device_(device),
          held_(device->module != nullptr && !device->progress_taken.test_and_set(std::memory_order_seq_cst)),
          waits_next_(waits_next) {}
    ~progress_hold_t() {
        if (!held_)
            return;
        if (waits_next_)
            renew_taker_lease(device_);
        // Sequentially consistent, as the wait's count and look: a wait that saw the progress
        // taken (or nothing new since it was told of the connection) counted itself before, and
        // is seen here.
        device_->progress_taken.clear(std::memory_order_seq_cst);
        if (device_->progress_watchers.load(std::memory_order_seq_cst) != 0)
            inprocess_raise_data_signal(device_);
    }
    progress_hold_t(const progress_hold_t &) = delete;
    progress_hold_t &operator=(const progress_hold_t &) = delete;
    bool held() const { return held_; }

private:
    qivra_device_t *device_;
    bool held_;
    bool waits_next_;
};

// The owner of an older tracker's progress reads what its ticks handed to the channel: every
// package holds a message of the embedded server's small pool until it is read, and a tick more
// while they wait would find no message for its rows. No wait holds the reader (it watches the
// channel holding nothing), and no other thread delivers off it; the reader is only ever held
// briefly by a reconnect. `*read` false: what it handed over is still out (its reader failed),
// and the owner ticks no more in this call.
prp_error_enum_t owner_reads(qivra_device_t *device, bool *read) {
    int took = 0;
    prp_error_enum_t result = prp_client_read_subscriptions_embedded(device->client, 0, &took);
    if (took == 0 && result == PRP_ERROR_ENUM_NO_ERROR && inprocess_packages_out(device) != 0)
        result = prp_client_read_subscriptions_embedded(device->client, 1, &took);
    *read = took != 0 || inprocess_packages_out(device) == 0;
    return result;
}

// A runtime device's processing reads its subscription channel unless another thread holds the
// reader. A read may have taken what waits were told of (a package a wait kept): they are told
// of what is there again.
prp_error_enum_t runtime_reads(qivra_device_t *device) {
    int read = 0;
    const prp_error_enum_t result = prp_client_process_subscriptions_read(device->client, &read);
    if (read != 0)
        device->news.fetch_add(1, std::memory_order_seq_cst);
    return result;
}

// Whether another thread that waits on the device and processes it in turn is about it: in a
// wait, or between two within its lease. (A wait of another thread woken just as its processing
// lets go finds it so.) `*lease_left_us`: what is left of a lease that alone says so.
bool taker_about(qivra_device_t *device, int64_t *lease_left_us = nullptr) {
    if (lease_left_us)
        *lease_left_us = 0;
    if (device->takers_waiting.load(std::memory_order_seq_cst) != 0)
        return true;
    if (device->taker_lease_holder.load(std::memory_order_seq_cst) == this_thread_mark())
        return false;
    int64_t now = 0;
    internal_system_clock(device->api, &now);
    const int64_t left = device->taker_lease_us.load(std::memory_order_seq_cst) - now;
    if (left <= 0)
        return false;
    if (lease_left_us)
        *lease_left_us = left;
    return true;
}

// `taker`: the asking wait is one of a thread that processed the device since its last wait.
bool has_buffered(qivra_device_t *device, bool taker) {
    if (device->lost)
        return false; // nothing of it can be delivered before a reconnect
    // The module's rings are the progress owner's to move while another thread has it: a loop
    // of waits would spin through them meanwhile. So are rows another thread's call buffered
    // while a thread that waits and processes in turn is about the device (taker_about): it
    // takes them as its tick would have, and a thread that only waits hears of them no more often
    // than when that tick reads them itself.
    if (device->module && !device->progress_taken.test(std::memory_order_seq_cst) &&
        (taker || !taker_about(device)) && inprocess_data_in_buffer(device))
        return true;
    sif_mutex_lock(device->buffer_mutex);
    const bool any = device->notification_count > 0;
    sif_mutex_unlock(device->buffer_mutex);
    return any;
}

// What one device contributes to a wait: its PRP subscription object, held (a runtime device's,
// whose reader the wait takes) or only watched (an older tracker's); for an older tracker, the
// objects of the last look, the service channel among them held for that look alone.
struct held_t {
    qivra_device_t *device;
    transport_wait_object_t *prp;
    bool watched;
    bool progress_watch; // the last look waits for the progress to be let go, counted for it
    uint64_t inflow;     // what had come in when the last look began
    int connection_at;   // where the last look put the tracker's connection; -1 when it did not
    int service_at;      // ... and the service channel
    bool service_asked;  // the last look asked the module for the service channel
    bool taker;          // the last look was a taker's (begin_taking)
    bool own_watch;      // the last look had the tracker raise this thread's own signal
    int64_t lease_left_us; // the last look left the channels to another thread for this long
    platmod_transports_t transports;
};

// Per place in this thread's last waits, the device whose buffered records or channels a wait
// reported, and what had come in by then. Until more comes in, the next wait does not report them
// again, whatever other threads call meanwhile: a thread that only waits, in a loop, would spin
// on them beside the thread that is about to take them, and again at every processing call or
// round trip of another thread that took nothing in. One record per place, so that a wait on
// several devices is told of each of them once (a thread waits on the same devices in the same
// order, as a rule; a device in another place is told of once more).
struct told_t {
    const qivra_device_t *device;
    uint64_t inflow;
    // Buffered record of an older tracker told of bytes on its connection: the rows that the next
    // read off the connection (at `pieces`) takes in are what this thread was told of.
    bool covers_next_read;
    uint32_t pieces;
};

// Two records a place, each moved on by what concerns it. Buffered: rows the module's rings took
// in, notifications, a package a wait kept; a call's answer is no news for them, so the rows a
// call buffered are told of once however many answers it reads before they are processed.
// Channels: an older tracker's connection and service channel, told of again once someone read
// off them (pieces off the connection, or what the rings took in); being told of rows in the
// rings does not keep a wait off the connection, where the next rows come.
enum told_of_t { TOLD_BUFFERED, TOLD_CHANNELS, TOLD_KINDS };
thread_local std::array<std::array<told_t, max_wait_devices>, TOLD_KINDS> told_records{};

uint64_t inflow_of(qivra_device_t *device, told_of_t of) {
    const uint32_t taken_in = device->module ? inprocess_inflow(device) : 0;
    const uint32_t read = device->module && of == TOLD_CHANNELS ? inprocess_pieces_read(device) : 0;
    return device->told_base + uint32_t(taken_in + read + device->news.load(std::memory_order_seq_cst));
}

bool told_at(qivra_device_t *device, int place, told_of_t of) {
    const told_t &was = told_records[of][static_cast<size_t>(place)];
    return was.device == device && was.inflow == inflow_of(device, of);
}

void tell(qivra_device_t *device, int place, told_of_t of) {
    told_records[of][static_cast<size_t>(place)] = {device, inflow_of(device, of), false, 0};
}

// The devices this thread processed since its last wait on each (a loop of wait and process),
// and per place of the wait under way whether it counts itself among that device's takers.
thread_local std::array<const qivra_device_t *, max_wait_devices> processed_since_wait{};
thread_local int processed_count = 0;
thread_local std::array<bool, max_wait_devices> taking_at{};
// The devices of this thread's last wait (by their own range, which no later device shares): a
// thread that waits on a device and processes it in turn.
thread_local std::array<uint64_t, max_wait_devices> last_waited{};
thread_local int last_waited_count = 0;

bool waited_on_last(const qivra_device_t *device) {
    const auto waited = std::span(last_waited).first(static_cast<size_t>(last_waited_count));
    return std::find(waited.begin(), waited.end(), device->told_base) != waited.end();
}

// Told of bytes on an older tracker's connection: those bytes, read by whichever thread and
// buffered as rows, are no news for this thread again (as they are not when the progress owner
// reads and delivers them in one tick).
void tell_connection(qivra_device_t *device, int place) {
    tell(device, place, TOLD_CHANNELS);
    tell(device, place, TOLD_BUFFERED);
    told_t &was = told_records[TOLD_BUFFERED][static_cast<size_t>(place)];
    was.covers_next_read = true;
    was.pieces = inprocess_pieces_read(device);
}

// This thread processes the device: whatever it was told of as bytes on the connection it now
// takes, or finds buffered later as news (its tick gave way to another thread's call, which
// buffers them), so that a thread that waits and processes never sleeps beside rows it was told
// of and could not take. Its next wait on the device counts as a taker's (begin_taking).
void processing_takes_what_it_was_told(const qivra_device_t *device) {
    for (told_t &was : told_records[TOLD_BUFFERED])
        if (was.device == device)
            was.covers_next_read = false;
    const auto processed = std::span(processed_since_wait).first(static_cast<size_t>(processed_count));
    if (processed_count < max_wait_devices && std::find(processed.begin(), processed.end(), device) == processed.end())
        processed_since_wait[static_cast<size_t>(processed_count++)] = device;
}

// A wait of this thread on the device at `place` counts itself among the device's takers when
// the thread processed it since its last wait on it; the wait uses the mark up.
void begin_taking(qivra_device_t *device, int place) {
    taking_at[static_cast<size_t>(place)] = false;
    const auto processed = std::span(processed_since_wait).first(static_cast<size_t>(processed_count));
    const auto found = std::find(processed.begin(), processed.end(), device);
    if (found == processed.end())
        return;
    *found = processed_since_wait[static_cast<size_t>(--processed_count)];
    taking_at[static_cast<size_t>(place)] = true;
    device->takers_waiting.fetch_add(1, std::memory_order_seq_cst);
}

// `told`: the wait gave NO_ERROR, and the thread processes next; the lease is renewed before the
// count falls, so that it is about the device throughout. (After a time-out the thread processes,
// which renews it, or waits again, not as a taker.)
void end_taking(qivra_device_t *device, int place, bool told) {
    if (!std::exchange(taking_at[static_cast<size_t>(place)], false))
        return;
    if (told)
        renew_taker_lease(device);
    device->takers_waiting.fetch_sub(1, std::memory_order_seq_cst);
}

bool taking(int place) { return taking_at[static_cast<size_t>(place)]; }

// Whether the device at `place` of a wait has something buffered that this thread has not been
// told of: buffered rows and notifications are told of once until more came in, as an older
// tracker's channels are.
bool news_buffered(qivra_device_t *device, int place) {
    told_t &was = told_records[TOLD_BUFFERED][static_cast<size_t>(place)];
    // The read that took the bytes this thread was told of happened: what the rings took in by
    // now came of it, or with it.
    if (was.device == device && was.covers_next_read && inprocess_pieces_read(device) != was.pieces)
        tell(device, place, TOLD_BUFFERED);
    if (!has_buffered(device, taking(place)))
        return false;
    if (told_at(device, place, TOLD_BUFFERED))
        return false;
    tell(device, place, TOLD_BUFFERED);
    return true;
}

int reaches_callback(const prp_message_t *message, void *user);

bool any_buffered(std::span<const held_t> held) {
    for (size_t i = 0; i < held.size(); ++i)
        if (news_buffered(held[i].device, static_cast<int>(i)))
            return true;
    return false;
}

// Every object of one device: connection, data signal, service channel, the PRP object and the
// device's wake signal.
constexpr int objects_per_device = 5;

// A wait's working arrays for `Devices` devices. A wait over a few devices keeps them on its
// stack, so it runs on a small thread's stack (a few hundred bytes a device); a larger one takes
// the context's room, made when its devices grew past a few.
template <int Devices> struct wait_room_t {
    held_t held[Devices];
    transport_wait_object_t *objects[Devices * objects_per_device];
    // Which device's data signal or PRP subscription object each object is; null otherwise.
    held_t *data_signal_of[Devices * objects_per_device];
    held_t *subscriptions_of[Devices * objects_per_device];
    pollfd entries[Devices * objects_per_device];
};
constexpr int few_wait_devices = 8;
using small_wait_room_t = wait_room_t<few_wait_devices>;
using large_wait_room_t = wait_room_t<max_wait_devices>;
static_assert(std::is_trivially_destructible_v<large_wait_room_t>, "the room is freed as plain bytes");

// The arrays one wait works in, whichever room holds them.
struct wait_arrays_t {
    std::span<held_t> held;
    transport_wait_object_t **objects;
    held_t **data_signal_of;
    held_t **subscriptions_of;
    pollfd *entries;
};

template <int Devices> wait_arrays_t arrays_of(wait_room_t<Devices> &room, int count) {
    return {std::span<held_t>(room.held, static_cast<size_t>(count)), room.objects, room.data_signal_of,
            room.subscriptions_of, room.entries};
}

// This thread's own signal for its waits on older trackers, which each tracker a look watches
// raises with its data signal: one signal for all the waits on a tracker wakes only the wait that
// drains it first, and another (a second thread that only waits, a loop's) sleeps out its time
// beside rows. Made at the thread's first such wait, gone with the thread; without it (no pipe
// to be had) the wait has the tracker's data signal alone.
class own_signal_t {
public:
    own_signal_t() = default;
    own_signal_t(const own_signal_t &) = delete;
    own_signal_t &operator=(const own_signal_t &) = delete;
    ~own_signal_t() {
        if (signal_)
            transport_signal_destroy(signal_);
    }
    // Tried again at each look until a pipe is had: a process short of descriptors for a while
    // leaves no thread without its own signal for good.
    transport_signal_t *get() {
        if (!signal_ && transport_signal_create(&signal_, &storage_, sizeof storage_, {}) != TRANSPORT_ERROR_NO_ERROR)
            signal_ = nullptr;
        return signal_;
    }

private:
    transport_signal_t storage_{};
    transport_signal_t *signal_ = nullptr;
};
thread_local own_signal_t own_signal;

// Gathers what one older tracker (at place `place` of the wait) contributes to a look: with the
// progress free, its connection, data signal, service channel and subscription channel; while
// another thread has the progress, the data signal alone, which that thread raises as it lets go
// (a tick's rows raise it too). The connection and the service channel are left out too when this
// thread was told of them and nothing came in since; everything is left out while another thread
// that waits and processes in turn is about the device (taker_about): what comes is that thread's
// to read, as the rows a call buffers meanwhile are; otherwise the thread that only waits is told
// of whatever it happens to see before the processing thread reads it, as often as the two
// threads' turns fall. The
// connection is left out as well while a call has the tracker: the call reads what comes, its
// answer among it, which is nothing for a callback; the rows it reads raise the data signal, and
// so does its end. The service channel is
// watched only while a message on it can reach a callback, and held for the look alone (end_look
// gives it back), so that the progress owner's next tick reads it; the wait holds nothing else.
// The data signal's mark is lowered first: rows delivered after it raise the signal.
int gather_watched(held_t &h, int place, transport_wait_object_t **objects, held_t **data_signal_of,
                   held_t **subscriptions_of) {
    qivra_device_t *device = h.device;
    platmod_transports_t &t = h.transports;
    h.connection_at = -1;
    h.service_at = -1;
    h.taker = taking(place);
    // Left to another thread's loop, the look watches nothing of the tracker: what wakes it (the
    // data signal, the channels) is that loop's, and each of its rounds would wake this thread
    // for nothing, or take a wake-up the loop's own wait needs (the data signal is one for all).
    // The lease's end, or the wait's time, makes the look again.
    if (!h.taker && taker_about(device, &h.lease_left_us)) {
        // A loop in its wait holds no lease: the look is made again after one lease's time, so
        // that a thread taking over from a loop that stopped there is told within two.
        if (h.lease_left_us == 0)
            h.lease_left_us = taker_lease_us;
        return 0;
    }
    const bool connected = inprocess_watch_tracker(device, &t);
    // After the mark was lowered: a delivery before this raised the signals, and the look's check
    // of what is buffered finds its rows.
    transport_signal_t *own = own_signal.get();
    h.own_watch = own && inprocess_watch_data(device, own);
    // Counted before the look, sequentially consistent: the thread letting the progress go then
    // sees the count, or this look sees it free.
    device->progress_watchers.fetch_add(1, std::memory_order_seq_cst);
    const bool taken = device->progress_taken.test(std::memory_order_seq_cst);
    h.inflow = inflow_of(device, TOLD_CHANNELS);
    const bool told = told_at(device, place, TOLD_CHANNELS);
    h.progress_watch = taken || told;
    if (!h.progress_watch)
        device->progress_watchers.fetch_sub(1, std::memory_order_seq_cst);
    int n = 0;
    // Watched with the thread's own signal (wait_on adds it once for every device), the shared
    // one is left to the waits that have no other.
    if (t.packet_signal && !h.own_watch) {
        data_signal_of[n] = &h;
        objects[n++] = transport_signal_get_wait_object(t.packet_signal);
    }
    if (taken)
        return n;
    if (connected && t.tracker_client && !told && !inprocess_tracker_called(device)) {
        h.connection_at = n;
        objects[n++] = transport_client_get_wait_object(t.tracker_client);
    }
    h.service_asked = !told;
    if (h.service_asked && (t.service_wait_object = inprocess_watch_service(device)) != nullptr) {
        h.service_at = n;
        objects[n++] = t.service_wait_object;
    }
    if (h.prp) {
        subscriptions_of[n] = &h;
        objects[n++] = h.prp;
    }
    return n;
}

// What one look took of a device, given back once the look is over.
void end_look(held_t &h) {
    if (h.own_watch)
        inprocess_unwatch_data(h.device, own_signal.get());
    h.own_watch = false;
    if (h.progress_watch)
        h.device->progress_watchers.fetch_sub(1, std::memory_order_seq_cst);
    h.progress_watch = false;
    if (h.service_asked)
        inprocess_unwatch_service(h.device);
    h.service_asked = false;
    h.transports.service_wait_object = nullptr;
}

// The older tracker whose connection a look put at `ready`; null when none did.
held_t *connection_of(std::span<held_t> held, int ready) {
    for (held_t &h : held)
        if (h.watched && h.connection_at == ready)
            return &h;
    return nullptr;
}

// Whether another thread has an older tracker's progress: what its tick reads and hands over
// meanwhile is that thread's to deliver, and no news for a wait until it lets go.
bool progress_elsewhere(const held_t &h) {
    return h.device->module && h.device->progress_taken.test(std::memory_order_seq_cst);
}

// Whether the bytes that woke a wait on a tracker's connection are news for this thread: not
// when someone read off the connection since the look began, nor while a call has the tracker
// (a call that began after the look reads them, its answer among them), nor, for a thread that
// did not process the device, while one that waits and processes it is about it (the bytes are
// that thread's to read, though it may have left its wait before this one looked at them).
bool connection_news(const held_t &h) {
    return !inprocess_tracker_called(h.device) && inflow_of(h.device, TOLD_CHANNELS) == h.inflow &&
           (h.taker || !taker_about(h.device));
}

// The wait proper's answer when a reconnect's wake outlived the reconnect: nothing new for this
// thread, the wait looks again for the rest of its time.
constexpr int look_again = 5;

// The wait proper: 0 when something may be ready, 1 when the time ran out, look_again. An older tracker's
// data signal wakes the wait when rows were delivered (by a tick or by a call that read them with
// its answer) and when the progress is let go: the wait returns if something is buffered for it,
// and looks again otherwise.
int wait_on(const wait_arrays_t &room, uint64_t timeout_us, const qivra_api_t *api) {
    held_t *held = room.held.data();
    const int count = static_cast<int>(room.held.size());
    transport_wait_object_t **objects = room.objects;
    held_t **data_signal_of = room.data_signal_of;
    held_t **subscriptions_of = room.subscriptions_of;
    int64_t remaining = static_cast<int64_t>(timeout_us);
    int64_t last = 0;
    internal_system_clock(api, &last);
    for (;;) {
        std::fill_n(data_signal_of, count * objects_per_device, nullptr);
        std::fill_n(subscriptions_of, count * objects_per_device, nullptr);
        // Lowered before the trackers are asked to raise it: what they delivered before this
        // look is found buffered.
        if (transport_signal_t *own = own_signal.get())
            transport_signal_reset(own);
        int n = 0;
        bool watched = false;
        for (int i = 0; i < count; ++i) {
            held_t &h = held[i];
            if (h.watched) {
                const int first = n;
                n += gather_watched(h, i, objects + n, data_signal_of + n, subscriptions_of + n);
                if (h.connection_at >= 0)
                    h.connection_at += first;
                if (h.service_at >= 0)
                    h.service_at += first;
                watched = true;
            } else if (h.prp) {
                subscriptions_of[n] = &h;
                objects[n++] = h.prp;
            }
        }
        for (int i = 0; i < count; ++i) {
            if (!held[i].own_watch)
                continue;
            data_signal_of[n] = &held[i];
            objects[n++] = transport_signal_get_wait_object(own_signal.get());
            break;
        }
        // Rows delivered (or the progress let go) before the marks were lowered raised no signal.
        if (watched && any_buffered(room.held)) {
            for (int i = 0; i < count; ++i)
                end_look(held[i]);
            return 0;
        }
        // A destroy on another thread raises the wake signal: the wait leaves so that it can free.
        // With nothing else to watch (every connection lost, or another thread processing) the
        // wait still takes its time, so a loop around it cannot spin.
        const int first_wake = n;
        for (int i = 0; i < count; ++i)
            objects[n++] = transport_signal_get_wait_object(held[i].device->wake);
        // Channels left to another thread's loop on its lease alone are looked at again once it
        // lapsed: the loop stopped, and what comes is this thread's to be told of.
        int64_t look = remaining;
        for (int i = 0; i < count; ++i)
            if (held[i].watched && held[i].lease_left_us > 0)
                look = std::min(look, held[i].lease_left_us);
        int ready = -1;
        qivra_device_internal::pause_point(qivra_device_internal::pause_point_t::wait_sleeps);
        const transport_error_t waited =
            transport_wait_with(objects, n, static_cast<unsigned long long>(look), &ready, room.entries);
        qivra_device_internal::pause_point(qivra_device_internal::pause_point_t::wait_woken);
        for (int i = 0; i < count; ++i)
            end_look(held[i]);
        if (waited == TRANSPORT_ERROR_TIMED_OUT) {
            if (look == remaining)
                return 1;
            // A lease lapsed: the look is made again.
        } else if (waited != TRANSPORT_ERROR_NO_ERROR || ready < 0 || ready >= n) {
            return 0;
        } else if (held_t *subscriber = subscriptions_of[ready]; subscriber && subscriber->watched &&
                                                           progress_elsewhere(*subscriber)) {
            // An older tracker's packages, handed over by the tick of the thread that has its
            // progress, which reads them before it lets go: the wait looks again (watching the
            // data signal that thread raises as it lets go).
        } else if (subscriber) {
            // Packages no slot takes (a stream started without a callback, or one just
            // unsubscribed) are dropped here: they wake the wait only when one will reach a
            // callback, so a loop around it idles instead of spinning through them.
            qivra_device_t *device = subscriber->device;
            const int looked = prp_client_drop_unwanted_subscriptions(device->client, reaches_callback, device);
            if (looked == -2) {
                // What the wait read is gone: the device is lost, as processing leaves it after
                // the same failure, and the application hears it now.
                device_mark_lost(device, device_unkept_cause());
                return 4;
            }
            if (looked == 1) // kept for processing: this thread is told of it once
                tell(device, static_cast<int>(subscriber - held), TOLD_BUFFERED);
            if (looked != 0)
                return 0;
        } else if (data_signal_of[ready]) {
            // Rows came, or the progress was let go: the wait returns for what is buffered, and
            // looks again otherwise (the rows are the progress owner's, or already moved on).
            if (any_buffered(room.held))
                return 0;
        } else if (held_t *reader = connection_of(room.held, ready); reader && !connection_news(*reader)) {
            // Read meanwhile, or the answer of a call that began after the look: the wait looks
            // again, and what was rows comes to it as buffered rows.
        } else {
            // Rows on a tracker's connection, or a message on its service channel: this thread is
            // told of them once.
            for (int i = 0; i < count; ++i) {
                if (!held[i].watched)
                    continue;
                if (held[i].connection_at == ready)
                    tell_connection(held[i].device, i);
                else if (held[i].service_at == ready)
                    tell(held[i].device, i, TOLD_CHANNELS);
            }
            // A destroy's wake is meant for every wait on the device, and a reconnect's for every
            // wait that watches it: raised again, it stays up for the next one (until the device
            // is freed, or the reconnect lowers it once those waits have left).
            if (ready >= first_wake) {
                qivra_device_t *device = held[ready - first_wake].device;
                std::lock_guard lock(device->wait_mutex);
                if (!device->closing && device->reconnects == 0)
                    return look_again;
                transport_signal_raise(device->wake);
            }
            return 0;
        }
        int64_t now = 0;
        internal_system_clock(api, &now);
        remaining -= now - last;
        last = now;
        if (remaining < 0)
            return 1;
    }
}

} // namespace

qivra_face_id_state_t face_id_state_from_prp(const prp_type_face_id_state_t &state) {
    return {state.state >= 2 && state.state <= 4 ? state.state - 1 : 0, state.value};
}

namespace {

// One converter per row of QIVRA_DEVICE_STREAMS: a package becomes its public record on the
// application's clock and goes to the row's slot.
using converter_t = void (*)(qivra_device_t *device, slot_t slot, const prp_stream_union_t &p);

void convert_head_pose(qivra_device_t *device, slot_t slot, const prp_stream_union_t &p) {
    const prp_stream_headpose_t &in = p.headpose;
    qivra_head_pose_t out{};
    out.timestamp_us = system_time(device, slot, in.timestamp_us);
    out.position_validity = validity(in.position_valid);
    if (in.position_valid)
        std::copy_n(in.position, 3, out.position_xyz);
    for (int axis = 0; axis < 3; ++axis) {
        out.rotation_validity_xyz[axis] = validity(in.rotation_valid[axis]);
        if (in.rotation_valid[axis])
            out.rotation_xyz[axis] = in.rotation[axis];
    }
    deliver<qivra_head_pose_callback_t>(device, slot, static_cast<const qivra_head_pose_t *>(&out));
}

void convert_gaze_point(qivra_device_t *device, slot_t slot, const prp_stream_union_t &p) {
    const prp_stream_gaze_point_t &in = p.gaze_point;
    qivra_gaze_point_t out{};
    out.timestamp_us = system_time(device, slot, in.timestamp_us);
    out.validity = validity(in.valid);
    out.position_xy[0] = in.position_xy[0];
    out.position_xy[1] = in.position_xy[1];
    deliver<qivra_gaze_point_callback_t>(device, slot, static_cast<const qivra_gaze_point_t *>(&out));
}

void convert_gaze_origin(qivra_device_t *device, slot_t slot, const prp_stream_union_t &p) {
    qivra_gaze_origin_t out{};
    out.timestamp_us = system_time(device, slot, p.gaze_origin.timestamp_us);
    copy_eyes(out, p.gaze_origin);
    deliver<qivra_gaze_origin_callback_t>(device, slot, static_cast<const qivra_gaze_origin_t *>(&out));
}

void convert_eye_position_normalized(qivra_device_t *device, slot_t slot, const prp_stream_union_t &p) {
    qivra_eye_position_normalized_t out{};
    out.timestamp_us = system_time(device, slot, p.eye_position_normalized.timestamp_us);
    copy_eyes(out, p.eye_position_normalized);
    deliver<qivra_eye_position_normalized_callback_t>(device, slot,
                                                      static_cast<const qivra_eye_position_normalized_t *>(&out));
}

void convert_gaze_data(qivra_device_t *device, slot_t slot, const prp_stream_union_t &p) {
    const prp_stream_advanced_gaze_t &in = p.advanced_gaze;
    qivra_gaze_data_t out{};
    out.tracker_timestamp_us = in.timestamp_us;
    out.system_timestamp_us = system_time(device, slot, in.timestamp_us);
    out.left = gaze_data_eye(in.left);
    out.right = gaze_data_eye(in.right);
    deliver<qivra_gaze_data_callback_t>(device, slot, static_cast<const qivra_gaze_data_t *>(&out));
}

void convert_image_collection(qivra_device_t *device, slot_t, const prp_stream_union_t &p) {
    forward_image_collection_stream(device, p.image_collection);
}

// Position and rotation share the record; each row names its own slot.
void convert_low_frequency_head(qivra_device_t *device, slot_t slot, const prp_stream_union_t &p) {
    const prp_stream_low_frequency_head_t &in = p.low_frequency_head_position;
    qivra_low_frequency_head_t out{};
    out.timestamp_us = system_time(device, slot, in.timestamp_us);
    out.validity = validity(in.valid);
    std::copy_n(in.xyz, 3, out.xyz);
    deliver<qivra_low_frequency_head_callback_t>(device, slot, static_cast<const qivra_low_frequency_head_t *>(&out));
}

void convert_multiple_faces_position(qivra_device_t *device, slot_t slot, const prp_stream_union_t &p) {
    const prp_stream_multiple_faces_position_t &in = p.multiple_faces_position;
    qivra_multiple_faces_position_t out{};
    out.timestamp_us = system_time(device, slot, in.timestamp_us);
    const uint32_t count = std::min(in.face_count, max_faces); // faces past 64 are cut
    out.count = static_cast<int32_t>(count);
    for (uint32_t i = 0; i < count; ++i)
        std::copy_n(in.faces[i], 3, out.faces_xyz[i]);
    deliver<qivra_multiple_faces_position_callback_t>(device, slot,
                                                      static_cast<const qivra_multiple_faces_position_t *>(&out));
}

void convert_wearable_limited_image(qivra_device_t *device, slot_t slot, const prp_stream_union_t &p) {
    const prp_stream_wearable_limited_image_t &in = p.wearable_limited_image;
    qivra_wearable_limited_image_t out{};
    out.timestamp_us = system_time(device, slot, in.timestamp_us);
    out.bits_per_pixel = in.bits_per_pixel;
    out.first_width = in.first_width;
    out.first_height = in.first_height;
    out.first_data = in.first.data;
    out.first_size = size32(in.first.size);
    out.second_width = in.second_width;
    out.second_height = in.second_height;
    out.second_data = in.second.data;
    out.second_size = size32(in.second.size);
    deliver<qivra_wearable_limited_image_callback_t>(device, slot,
                                                     static_cast<const qivra_wearable_limited_image_t *>(&out));
}

void convert_wearable_foveated_gaze(qivra_device_t *device, slot_t slot, const prp_stream_union_t &p) {
    const prp_stream_wearable_foveated_t &in = p.wearable_foveated;
    qivra_wearable_foveated_gaze_t out{};
    out.tracker_timestamp_us = in.timestamp_us;
    out.system_timestamp_us = system_time(device, slot, in.timestamp_us);
    out.tracking_state = in.tracking_state == 1 || in.tracking_state == 2 ? static_cast<int32_t>(in.tracking_state) : 0;
    std::copy_n(in.points[0], 3, out.combined_gaze_direction_xyz);
    std::copy_n(in.points[1], 3, out.left_gaze_direction_xyz);
    std::copy_n(in.points[2], 3, out.right_gaze_direction_xyz);
    deliver<qivra_wearable_foveated_gaze_callback_t>(device, slot,
                                                     static_cast<const qivra_wearable_foveated_gaze_t *>(&out));
}

void convert_diagnostics_image(qivra_device_t *device, slot_t slot, const prp_stream_union_t &p) {
    const prp_stream_diagnostics_image_t &in = p.diagnostics_image;
    qivra_diagnostics_image_t out{};
    out.tracker_timestamp_us = in.timestamp_us;
    out.system_timestamp_us = system_time(device, slot, in.timestamp_us);
    out.bits_per_pixel = static_cast<int32_t>(in.bits_per_pixel);
    out.width = static_cast<int32_t>(in.width);
    out.height = static_cast<int32_t>(in.height);
    out.value = static_cast<int32_t>(in.value);
    out.flag = in.image_type == 2 ? 1 : 0;
    out.data = in.data.data;
    const uint32_t pixels = in.width * in.height;
    if (pixels != 0)
        out.extra_bits_per_pixel = static_cast<int32_t>(static_cast<uint32_t>(in.data.size * 8u) / pixels - in.bits_per_pixel);
    deliver<qivra_diagnostics_image_callback_t>(device, slot, static_cast<const qivra_diagnostics_image_t *>(&out));
}

void convert_secondary_camera_image(qivra_device_t *device, slot_t slot, const prp_stream_union_t &p) {
    const prp_stream_secondary_camera_image_t &in = p.secondary_camera_image;
    qivra_secondary_camera_image_t out{};
    out.timestamp_us = system_time(device, slot, in.timestamp_us);
    out.bits_per_pixel = in.bits_per_pixel;
    out.width = in.width;
    out.height = in.height;
    out.row_stride = in.row_stride;
    out.data = in.data.data;
    out.data_size = size32(in.data.size);
    deliver<qivra_secondary_camera_image_callback_t>(device, slot,
                                                     static_cast<const qivra_secondary_camera_image_t *>(&out));
}

// The dispatch table: per PRP stream its slot and converter, from the rows; streams without a
// row have no record of their own.
struct dispatch_t {
    slot_t slot;
    converter_t convert;
};

constexpr std::array<dispatch_t, PRP_STREAMCOUNT> dispatch_table = [] {
    std::array<dispatch_t, PRP_STREAMCOUNT> table{};
#define QIVRA_DEVICE_DISPATCH_ROW(slot, prp, restart, public_stream, converter) \
    table[PRP_STREAM_ENUM_##prp] = {SLOT_##slot, converter};
    QIVRA_DEVICE_STREAMS(QIVRA_DEVICE_DISPATCH_ROW)
#undef QIVRA_DEVICE_DISPATCH_ROW
    return table;
}();

// Whether processing would hand a message of the subscription channel to a callback of the
// device (as the delivery below routes it), judged by the slots as they are now.
int reaches_callback(const prp_message_t *message, void *user) {
    auto *device = static_cast<qivra_device_t *>(user);
    slot_t slot = SLOT_COUNT;
    uint32_t custom_id = 0;
    bool custom = false;
    switch (message->operation) {
    case PRP_OPERATION_ENUM_STREAM_PACKAGE: {
        const uint32_t stream = message->stream_package.stream;
        custom = stream == PRP_STREAM_ENUM_CUSTOM;
        custom_id = message->stream_package.data.custom.custom_stream_id;
        if (!custom && stream < PRP_STREAMCOUNT && dispatch_table[stream].convert != nullptr)
            slot = dispatch_table[stream].slot;
        break;
    }
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        slot = compound_slot(message->compound_stream_package.compound_stream);
        break;
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION: slot = property_slot(message->property_notification.property); break;
    default: break;
    }
    sif_mutex_guard held(device->callback_mutex);
    if (custom) {
        const custom_stream_entry_t *entry = custom_stream_entry(device, custom_id);
        return entry != nullptr && entry->callback != nullptr;
    }
    return slot != SLOT_COUNT && device->slots[slot].callback != nullptr;
}

} // namespace

void device_stream_data_callback(uint32_t stream, const void *package, void *user) {
    auto *device = static_cast<qivra_device_t *>(user);
    const auto &p = *static_cast<const prp_stream_union_t *>(package);
    if (stream == PRP_STREAM_ENUM_CUSTOM) {
        forward_custom_stream(device, p.custom);
        return;
    }
    if (stream < PRP_STREAMCOUNT && dispatch_table[stream].convert != nullptr)
        dispatch_table[stream].convert(device, dispatch_table[stream].slot, p);
}

void device_compound_stream_callback(uint32_t compound_stream, const void *package, void *user) {
    auto *device = static_cast<qivra_device_t *>(user);
    const auto &p = *static_cast<const prp_compound_stream_union_t *>(package);
    const slot_t slot = compound_slot(compound_stream);
    if (slot == SLOT_WEARABLE) {
        forward_wearable_data(device, p.wearable);
    } else if (slot == SLOT_USER_POSITION_GUIDE) {
        const prp_compound_stream_user_position_guide_xyz_t &in = p.user_position_guide_xyz;
        qivra_user_position_guide_t out{};
        out.timestamp_us = system_time(device, slot, in.timestamp_us);
        out.left_validity = validity(in.left_valid);
        std::copy_n(in.left_xyz, 3, out.left_xyz);
        out.right_validity = validity(in.right_valid);
        std::copy_n(in.right_xyz, 3, out.right_xyz);
        deliver<qivra_user_position_guide_callback_t>(device, SLOT_USER_POSITION_GUIDE,
                                                      static_cast<const qivra_user_position_guide_t *>(&out));
    }
}

void device_property_callback(const prp_property_notification_t *notification, void *user) {
    deliver_property(static_cast<qivra_device_t *>(user), notification->property, notification->value);
}

void note_presence_start(qivra_device_t *device) {
    int64_t now = 0;
    internal_system_clock(device->api, &now);
    device->presence_started_us.store(now, std::memory_order_relaxed);
}

void buffer_property_notification(qivra_device_t *device, uint32_t property, const prp_property_union_t *value) {
    sif_mutex_lock(device->buffer_mutex);
    const bool room = device->notification_count < QIVRA_DEVICE_NOTIFICATION_CAPACITY;
    if (room) {
        notification_record_t &record = device->notifications[device->notification_count++];
        record.property = property;
        record.value = *value;
    }
    sif_mutex_unlock(device->buffer_mutex);
    if (room)
        device->news.fetch_add(1, std::memory_order_seq_cst);
    if (!room)
        internal_logf(device->api, QIVRA_LOG_LEVEL_WARNING,
                      "Notification buffer full, dropping notification of property %u", property);
}

void remove_buffered_notification(qivra_device_t *device, uint32_t property) {
    sif_mutex_lock(device->buffer_mutex);
    for (uint32_t i = 0; i < device->notification_count; ++i) {
        if (device->notifications[i].property == property) {
            device->notifications[i] = device->notifications[--device->notification_count];
            break;
        }
    }
    sif_mutex_unlock(device->buffer_mutex);
}

device_error_t process_callbacks(qivra_device_t *device) {
    const qivra_api_t *api = device->api;
    // Already told: the application's reconnect brings it back.
    if (device->lost)
        return DEVICE_ERROR_CONNECTION_FAILED;
    processing_takes_what_it_was_told(device);
    const progress_hold_t progress(device, waited_on_last(device));
    if (progress.held() && !inprocess_tick(device))
        return inprocess_tick_failed(device, __LINE__);
    set_callback_in_progress(api, true);
    // Copied out in one block, so the buffer mutex is never held while a callback runs.
    notification_record_t records[QIVRA_DEVICE_NOTIFICATION_CAPACITY];
    sif_mutex_lock(device->buffer_mutex);
    const uint32_t count = device->notification_count;
    std::copy_n(device->notifications, count, records);
    device->notification_count = 0;
    sif_mutex_unlock(device->buffer_mutex);
    for (uint32_t i = 0; i < count; ++i)
        deliver_property(device, records[i].property, records[i].value);

    // An older tracker's channel is read by the owner of its progress alone, which reads what its
    // ticks handed over: another thread's delivery (its callbacks taking their time) would hold
    // the reader, and with it the owner's next tick, beside the owner's own callbacks.
    bool read = true;
    prp_error_enum_t result = progress.held()  ? owner_reads(device, &read)
                              : device->module ? PRP_ERROR_ENUM_NO_ERROR
                                               : runtime_reads(device);
    set_callback_in_progress(api, false);
    // An older tracker's tick hands the embedded server what its pool can take; what the module's
    // rings still hold follows in further rounds of this same call, each once the last is read.
    for (int round = 0; progress.held() && read && result == PRP_ERROR_ENUM_NO_ERROR && round < max_inprocess_rounds &&
                        inprocess_data_in_buffer(device);
         ++round) {
        if (!inprocess_tick(device))
            return inprocess_tick_failed(device, __LINE__);
        set_callback_in_progress(api, true);
        result = owner_reads(device, &read);
        set_callback_in_progress(api, false);
    }
    const device_error_t error = map_process_error(result);
    if (error != DEVICE_ERROR_NO_ERROR)
        process_failure(device, __LINE__, error);
    if (error == DEVICE_ERROR_CONNECTION_FAILED || error == DEVICE_ERROR_CONNECTION_FAILED_DRIVER)
        device_mark_lost(device, device_lost_cause());
    return error;
}

namespace {

// An older tracker's channels are watched, not held: the watch keeps reconnects away instead
// (and waits for one under way, within the wait's time).
void take_watch(held_t &h, uint64_t timeout_us) {
    h.watched = device_begin_watch(h.device, timeout_us);
    if (!h.watched)
        return;
    h.prp = prp_client_watch_object(h.device->client);
}

// A runtime device's channel holds a message an earlier wait kept for processing: this thread is
// told of it once. Told already, the wait gives the channel up, so that the processing thread
// reads it, and takes its time (what comes meanwhile is the processing thread's to take; this
// thread hears of the channel again at its next wait after that processing).
// True when the message is news for this thread (or the channel failed, which processing reports).
bool kept_news(held_t &h, int place) {
    qivra_device_t *device = h.device;
    const int kept = prp_client_kept_subscription(device->client, reaches_callback, device);
    if (kept == 0)
        return false;
    if (kept < 0 || !told_at(device, place, TOLD_BUFFERED)) {
        tell(device, place, TOLD_BUFFERED);
        return true;
    }
    prp_client_release_wait_object(device->client);
    h.prp = nullptr;
    return false;
}

int wait_in(const wait_arrays_t &room, qivra_device_t *const *devices, uint64_t timeout_us, const qivra_api_t *api) {
    const int count = static_cast<int>(room.held.size());
    held_t *held = room.held.data();
    int64_t started = 0;
    internal_system_clock(api, &started);
    // What is left of the wait's time after a watch waited for a reconnect.
    const auto time_left = [&]() -> uint64_t {
        int64_t now = 0;
        internal_system_clock(api, &now);
        const auto spent = static_cast<uint64_t>(std::max<int64_t>(0, now - started));
        return spent >= timeout_us ? 0 : timeout_us - spent;
    };
    for (;;) {
        for (int i = 0; i < count; ++i) {
            held[i] = {devices[i], nullptr, false, false, 0, -1, -1, false, false, false, 0, {}};
            // A lost connection's objects would report their end at once, every time.
            if (devices[i]->lost)
                continue;
            if (devices[i]->module)
                take_watch(held[i], time_left());
            else
                held[i].prp = prp_client_acquire_wait_object(devices[i]->client);
        }
        const uint64_t left = time_left();
        // A message an earlier wait kept is no longer on the channel to wake this one.
        bool kept = false;
        for (int i = 0; i < count && !kept; ++i)
            kept = held[i].prp && !held[i].watched && kept_news(held[i], i);
        // A wait whose time a reconnect took still looks once, as a wait of no time does: what is
        // on the channels is read (and what no callback takes dropped) then.
        const int result = kept ? 0 : wait_on(room, left, api);
        for (int i = 0; i < count; ++i) {
            end_look(held[i]);
            if (held[i].watched) {
                device_end_watch(held[i].device);
            } else if (held[i].prp) {
                prp_client_release_wait_object(held[i].device->client);
            }
        }
        if (result != look_again)
            return result;
        if (time_left() == 0)
            return 1;
    }
}

// The context's room serves one large wait at a time; another large wait beside it takes a room
// of its own for the call.
int wait_in_large_room(int count, qivra_device_t *const *devices, uint64_t timeout_us, qivra_api_t *api) {
    void *shared = api->wait_room.load(std::memory_order_acquire);
    const bool took_shared = shared && !api->wait_room_busy.test_and_set(std::memory_order_acquire);
    void *block = took_shared ? shared : internal_api_alloc(api, sizeof(large_wait_room_t));
    if (!block)
        return 3;
    auto *room = new (block) large_wait_room_t;
    const int result = wait_in(arrays_of(*room, count), devices, timeout_us, api);
    if (took_shared)
        api->wait_room_busy.clear(std::memory_order_release);
    else
        internal_api_free(api, block);
    return result;
}

int wait_looked(int count, qivra_device_t *const *devices, uint64_t timeout_us, qivra_api_t *api) {
    for (int i = 0; i < count; ++i)
        if (news_buffered(devices[i], i))
            return 0;
    if (count > few_wait_devices)
        return wait_in_large_room(count, devices, timeout_us, api);
    small_wait_room_t room;
    return wait_in(arrays_of(room, count), devices, timeout_us, api);
}

int wait_entered(int count, qivra_device_t *const *devices, uint64_t timeout_us, qivra_api_t *api) {
    std::transform(devices, devices + count, last_waited.begin(),
                   [](const qivra_device_t *device) { return device->told_base; });
    last_waited_count = count;
    for (int i = 0; i < count; ++i)
        begin_taking(devices[i], i);
    const int result = wait_looked(count, devices, timeout_us, api);
    for (int i = 0; i < count; ++i)
        end_taking(devices[i], i, result == 0);
    return result;
}

} // namespace

bool reserve_wait_room(qivra_api_t *api) {
    if (api->open_devices.load(std::memory_order_relaxed) <= few_wait_devices ||
        api->wait_room.load(std::memory_order_acquire))
        return true;
    void *block = internal_api_alloc(api, sizeof(large_wait_room_t));
    if (!block)
        return false;
    void *none = nullptr;
    // Two creates at once may both make one: the first kept stays until the context goes.
    if (!api->wait_room.compare_exchange_strong(none, block, std::memory_order_acq_rel))
        internal_api_free(api, block);
    return true;
}

int wait_for_callbacks(int count, qivra_device_t *const *devices, uint64_t timeout_us, qivra_api_t *api) {
    if (count > max_wait_devices)
        return 2;
    return wait_entered(count, devices, timeout_us, api);
}

void clear_callback_buffers(qivra_device_t *device) {
    if (device->module)
        inprocess_clear_buffers(device);
    // With every slot empty, processing reads and drops all that is buffered or queued.
    callback_slot_t saved_slots[SLOT_COUNT];
    custom_stream_entry_t saved_custom[QIVRA_DEVICE_CUSTOM_STREAMS];
    sif_mutex_lock(device->callback_mutex);
    std::copy_n(device->slots, SLOT_COUNT, saved_slots);
    std::copy_n(device->custom_streams, QIVRA_DEVICE_CUSTOM_STREAMS, saved_custom);
    const uint32_t saved_count = device->custom_stream_count;
    std::fill_n(device->slots, SLOT_COUNT, callback_slot_t{});
    std::fill_n(device->custom_streams, QIVRA_DEVICE_CUSTOM_STREAMS, custom_stream_entry_t{});
    device->custom_stream_count = 0;
    sif_mutex_unlock(device->callback_mutex);
    (void)process_callbacks(device);
    sif_mutex_lock(device->callback_mutex);
    std::copy_n(saved_slots, SLOT_COUNT, device->slots);
    std::copy_n(saved_custom, QIVRA_DEVICE_CUSTOM_STREAMS, device->custom_streams);
    device->custom_stream_count = saved_count;
    sif_mutex_unlock(device->callback_mutex);
}

} // namespace qivra_device
