// Device arrival, connection set-up and removal: the device record, the tracker connection (set
// up on a thread per arriving tracker), what the device offers, the calibration and screen-plane
// restore, and the announcements to the host (on the USB event thread).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "runtime/platmod/platmod_internal.h"
#include "runtime/platmod/setman.h"

namespace platmod {

namespace {

constexpr int32_t k_device_mutexes = 5, k_device_events = 3, k_device_threads = 2;
constexpr uint32_t k_quit_block = 256;

// Capability flags of the tracker that the lists look at.
constexpr int k_flag_enabled_eye = 0, k_flag_diagnostics = 1, k_flag_pause = 4, k_flag_hardware_config = 6,
              k_flag_improve_user_position = 10, k_flag_increase_eye_relief = 11;

void copy_text(char *to, size_t size, const char *from, size_t from_size) {
    const size_t n = strnlen(from, std::min(size - 1, from_size));
    std::memcpy(to, from, n);
    to[n] = '\0';
}
template <size_t N, size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
    copy_text(to, N, from, M);
}

void append(platmod_id_list_t &list, uint32_t id) {
    if (list.count < PLATMOD_MAX_LIST_IDS) list.ids[list.count++] = id;
}

bool contains(const platmod_id_list_t &list, uint32_t id) {
    return std::find(list.ids, list.ids + list.count, id) != list.ids + list.count;
}

void add_compound(platmod_device_t *d, uint32_t id, std::initializer_list<uint32_t> members, bool extra_a = false,
                  uint32_t a = 0, bool extra_b = false, uint32_t b = 0) {
    auto &o = d->offer;
    for (uint32_t i = 0; i < o.compound_stream_count; ++i)
        if (o.compound_streams[i].compound_stream == id) return;
    if (o.compound_stream_count >= PLATMOD_MAX_COMPOUND_STREAMS) return;
    auto &e = o.compound_streams[o.compound_stream_count++];
    e = {};
    e.compound_stream = id;
    for (uint32_t m : members) e.members[e.member_count++] = m;
    if (extra_a) e.members[e.member_count++] = a;
    if (extra_b) e.members[e.member_count++] = b;
}

void add_user_position_guide(platmod_device_t *d) {
    if (!d->hmd)
        add_compound(d, PLATMOD_COMPOUND_STREAM_USER_POSITION_GUIDE,
                     {PLATMOD_STREAM_USER_POSITION_GUIDE_XY, PLATMOD_STREAM_USER_POSITION_GUIDE_Z});
}

// Called once per stream type the tracker enumerates.
void add_supported_stream_type(const tracker_stream_type_t *type, void *user) {
    auto *d = static_cast<platmod_device_t *>(user);
    auto &streams = d->offer.streams;
    // The module's own streams from their rows, then the compounds the tracker stream feeds.
    for (const stream_row &row : k_stream_rows)
        if (!row.compound && row.offered && row.tracker_stream == type->id) append(streams, row.id);
    switch (type->id) {
    case TRACKER_STREAM_GAZE_DATA: add_user_position_guide(d); break;
    case TRACKER_STREAM_WEARABLE:
        add_compound(d, PLATMOD_COMPOUND_STREAM_WEARABLE,
                     {PLATMOD_STREAM_USER_POSITION_GUIDE_XY, PLATMOD_STREAM_WEARABLE_PUPIL_DIAMETER,
                      PLATMOD_STREAM_WEARABLE_PUPIL_POSITION, PLATMOD_STREAM_WEARABLE_EYE_OPENNESS,
                      PLATMOD_STREAM_WEARABLE_3D_GAZE_PER_EYE, PLATMOD_STREAM_WEARABLE_3D_GAZE_COMBINED,
                      PLATMOD_STREAM_WEARABLE_TRACKING_IMPROVEMENTS, PLATMOD_STREAM_WEARABLE_CONVERGENCE_DISTANCE},
                     d->capabilities.flags[k_flag_improve_user_position] == 1,
                     PLATMOD_STREAM_WEARABLE_IMPROVE_USER_POSITION_HMD,
                     d->capabilities.flags[k_flag_increase_eye_relief] == 1, PLATMOD_STREAM_WEARABLE_INCREASE_EYE_RELIEF);
        add_user_position_guide(d);
        break;
    default: break;
    }
}

// Device information and the optional device properties, into the offer's strings.
tracker_error_t setup_device_info(platmod_device_t *d, tracker_t *tracker) {
    platmod_t *module = d->module;
    auto &o = d->offer;
    tracker_device_info_t info{};
    if (tracker_get_device_info(tracker, &info) != TRACKER_ERROR_NO_ERROR) {
        PLATMOD_LOG(module, ERROR, "Could not get device info for device %s", d->url);
        o.device_info_valid = 0;
        return TRACKER_ERROR_OPERATION_FAILED;
    }
    o.device_info_valid = 1;
    copy_text(o.serial_number, info.serial_number);
    copy_text(o.model, info.model);
    copy_text(o.generation, info.generation);
    copy_text(o.firmware_version, info.firmware_version);

    tracker_device_properties_t p{};
    if (tracker_get_properties(tracker, &p) != TRACKER_ERROR_NO_ERROR) {
        PLATMOD_LOG(module, ERROR, "Could not get tracker properties for device %s", d->url);
        o.device_info_valid = 0;
        return TRACKER_ERROR_OPERATION_FAILED;
    }
    if (!p.integration_type_present) {
        PLATMOD_LOG(module, ERROR, "Could not get integration type for device %s", d->url);
        o.device_info_valid = 0;
        return TRACKER_ERROR_OPERATION_FAILED;
    }
    copy_text(o.integration_type, p.integration_type);
    d->hmd = std::string_view(o.integration_type) == "HMD";
    // The optional properties: copied when present, else logged.
    struct optional_text {
        uint32_t present;
        const char *from;
        size_t from_size;
        char *to;
        size_t to_size;
        platmod_log_level_t level;
        const char *missing;
    } const optional[] = {
        {p.platform_type_present, p.platform_type, sizeof p.platform_type, o.platform_type, sizeof o.platform_type,
         PLATMOD_LOG_LEVEL_ERROR, "Could not get platform type for device %s"},
        {p.sub_platform_type_present, p.sub_platform_type, sizeof p.sub_platform_type, o.sub_platform_type,
         sizeof o.sub_platform_type, PLATMOD_LOG_LEVEL_INFO, "Could not get sub platform type for device %s"},
        {p.lot_id_present, p.lot_id, sizeof p.lot_id, o.lot_id, sizeof o.lot_id, PLATMOD_LOG_LEVEL_INFO,
         "Could not get lot id for device %s"},
        {p.integration_id_present, p.integration_id, sizeof p.integration_id, o.integration_id,
         sizeof o.integration_id, PLATMOD_LOG_LEVEL_INFO, "Could not get integration id for device %s"},
        {p.calibration_version_present, p.calibration_version, sizeof p.calibration_version, o.calibration_version,
         sizeof o.calibration_version, PLATMOD_LOG_LEVEL_INFO, "Could not get calibration version for device %s"},
        {p.calibration_date_present, p.calibration_date, sizeof p.calibration_date, o.calibration_date,
         sizeof o.calibration_date, PLATMOD_LOG_LEVEL_INFO, "Could not get calibration date for device %s"},
    };
    for (const auto &t : optional) {
        if (t.present)
            copy_text(t.to, t.to_size, t.from, t.from_size);
        else
            log_to(module->log, t.level, k_unit_core, __func__, __LINE__, t.missing, d->url);
    }
    d->power_save_supported = p.power_save_supported_present && p.power_save_supported;
    d->remote_wake_supported = p.remote_wake_supported_present && p.remote_wake_supported;
    return TRACKER_ERROR_NO_ERROR;
}

void build_command_list(platmod_device_t *d) {
    auto &c = d->offer.commands;
    for (uint32_t id : {PLATMOD_COMMAND_CALIBRATION_RETRIEVE, PLATMOD_COMMAND_CALIBRATION_APPLY,
                        PLATMOD_COMMAND_CALIBRATION_CLEAR, PLATMOD_COMMAND_CALIBRATION_START,
                        PLATMOD_COMMAND_CALIBRATION_STOP})
        append(c, id);
    if (d->hmd) {
        append(c, PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_3D);
        append(c, PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_3D);
    } else {
        append(c, PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_2D);
        append(c, PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_2D);
    }
    append(c, PLATMOD_COMMAND_CALIBRATION_COMPUTE_AND_APPLY);
    append(c, PLATMOD_COMMAND_CUSTOM_COMMAND);
    if (d->capabilities.flags[k_flag_diagnostics] == 1) append(c, PLATMOD_COMMAND_DIAGNOSTIC_IMAGES_RETRIEVE);
    append(c, PLATMOD_COMMAND_LOG_FILES_RETRIEVE);
    append(c, PLATMOD_COMMAND_TIMESTAMP_GET);
}

void build_property_lists(platmod_device_t *d, tracker_t *tracker) {
    auto &o = d->offer;
    auto &readable = o.readable_properties, &writable = o.writable_properties,
         &subscribable = o.subscribable_properties, &enumerable = o.enumerable_properties;
    append(readable, PLATMOD_PROPERTY_DEVICE_NAME);
    if (d->capabilities.flags[k_flag_hardware_config] != 0) append(readable, PLATMOD_PROPERTY_HARDWARE_CONFIGURATION);
    if (d->hmd) {
        append(readable, PLATMOD_PROPERTY_LENS_CONFIGURATION);
        append(writable, PLATMOD_PROPERTY_LENS_CONFIGURATION);
    } else {
        append(readable, PLATMOD_PROPERTY_DISPLAY_AREA);
        append(subscribable, PLATMOD_PROPERTY_DISPLAY_AREA);
        unsigned int area_writable = 0;
        if (tracker_display_area_writable(tracker, &area_writable) == TRACKER_ERROR_NO_ERROR && area_writable)
            append(writable, PLATMOD_PROPERTY_DISPLAY_AREA);
        append(readable, PLATMOD_PROPERTY_TRACK_BOX);
        append(subscribable, PLATMOD_PROPERTY_TRACK_BOX);
    }
    if (d->power_save_supported) {
        append(readable, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE);
        append(writable, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE);
        append(subscribable, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE);
    }
    if (d->remote_wake_supported) {
        append(readable, PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE);
        append(writable, PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE);
    }
    if (d->capabilities.flags[k_flag_pause] == 1) append(writable, PLATMOD_PROPERTY_DEVICE_PAUSED);
    append(readable, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY);
    append(enumerable, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY);
    unsigned int frequencies = 0;
    if (tracker_get_frequencies_count(tracker, &frequencies) == TRACKER_ERROR_NO_ERROR && frequencies > 1)
        append(writable, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY);
    append(readable, PLATMOD_PROPERTY_ENABLED_EYE);
    if (d->capabilities.flags[k_flag_enabled_eye] == 1) {
        append(writable, PLATMOD_PROPERTY_ENABLED_EYE);
        append(subscribable, PLATMOD_PROPERTY_ENABLED_EYE);
    }
    const std::pair<const tracker_status_value_t &, uint32_t> status[] = {
        {d->status.device_paused, PLATMOD_PROPERTY_DEVICE_PAUSED},
        {d->status.exclusive_mode, PLATMOD_PROPERTY_EXCLUSIVE_MODE},
        {d->status.calibration_active, PLATMOD_PROPERTY_CALIBRATION_ACTIVE},
        {d->status.calibration_id, PLATMOD_PROPERTY_CALIBRATION_ID},
    };
    for (const auto &[pair, id] : status)
        if (pair.valid) {
            append(readable, id);
            append(subscribable, id);
        }
}

tracker_error_t setup_device_capabilities(platmod_device_t *d, tracker_t *tracker) {
    d->offer.streams.count = 0;
    d->offer.compound_stream_count = 0;
    if (tracker_enumerate_stream_types(tracker, add_supported_stream_type, d) != TRACKER_ERROR_NO_ERROR) {
        d->offer.capabilities_valid = 0;
        PLATMOD_LOG(d->module, ERROR, "Could not get stream types for device %s", d->url);
        return TRACKER_ERROR_OPERATION_FAILED;
    }
    d->offer.capabilities_valid = 1;
    return TRACKER_ERROR_NO_ERROR;
}

void open_settings(platmod_device_t *d) {
    // A connection set up again holds its entry once, not once per try.
    if (d->store != SETMAN_INVALID_HANDLE) setman_close(d->store);
    d->store = SETMAN_INVALID_HANDLE;
    d->settings_unstorable = false;
    const setman_error_t e = setman_open(d->offer.serial_number, &d->store);
    if (e == SETMAN_ERROR_NO_ERROR) return;
    d->store = SETMAN_INVALID_HANDLE;
    // A serial that could name another place in the storage directory gets no entry.
    if (e == SETMAN_ERROR_INVALID_ARGUMENT) {
        PLATMOD_LOG(d->module, WARNING, "Serial number of device %s is not a plain name: no stored settings", d->url);
    } else if (e == SETMAN_ERROR_NO_FREE_ENTRY) {
        d->settings_unstorable = true;
        PLATMOD_LOG(d->module, ERROR,
                    "Settings of device %s cannot be stored: display area and calibration changes are refused "
                    "until the store has room again",
                    d->url);
    } else {
        PLATMOD_LOG(d->module, WARNING, "No stored settings for device %s (%s)", d->url, setman_error_name(e));
    }
}

// A connection loss while the device is being set up leaves it announced but not connected.
void lost_during_setup(platmod_device_t *d, const char *operation) {
    PLATMOD_LOG(d->module, INFO, "Connection lost with device %s during %s", d->url, operation);
    d->lost_during_setup = true;
}

// Where a restore says its tracker was lost: at set-up the device is left announced but not
// connected; on a command, the command's own next call finds the loss and handles it.
using lost_fn = void (*)(platmod_device_t *, const char *);

void lost_on_command(platmod_device_t *d, const char *operation) {
    PLATMOD_LOG(d->module, INFO, "Connection lost with device %s during %s", d->url, operation);
}

// The tracker holds the stored calibration (the same id and bytes): nothing to put back. A
// tracker made anew numbers its calibrations from the start again, so an id alone proves nothing.
bool tracker_holds(platmod_device_t *d, tracker_t *tracker, const setman_value_t &stored, uint32_t device_id,
                   lost_fn lost) {
    if (device_id == 0) return false;
    std::vector<uint8_t> blob;
    const tracker_error_t e = retrieve_calibration(tracker, blob);
    if (e == TRACKER_ERROR_CONNECTION_FAILED) lost(d, "calibration_retrieve");
    return e == TRACKER_ERROR_NO_ERROR && same_calibration(stored, device_id, blob);
}

// A tracker still in a calibration session was left so by a host that went without ending it (a
// runtime killed during a client's calibration): no client of this runtime owns that session, and
// none could start another while it lasts. It ends here, before the restore below, which then
// finds the tracker as any stop leaves it (the status read again) and puts the stored
// calibration in force.
void end_calibration_of_no_client(platmod_device_t *d, tracker_t *tracker) {
    {
        sif_mutex_guard g(d->connection_mutex);
        if (!d->status.calibration_active.valid || d->status.calibration_active.value == 0) return;
    }
    PLATMOD_LOG(d->module, INFO, "Device %s is calibrating for no client of this runtime, ending that calibration",
                d->url);
    const tracker_error_t e = tracker_calibration_stop(tracker);
    if (e == TRACKER_ERROR_CONNECTION_FAILED) {
        lost_during_setup(d, "calibration_stop");
        return;
    }
    // A refusal as not calibrating: the session ended meanwhile, and the status is read again too.
    if (e != TRACKER_ERROR_NO_ERROR && e != TRACKER_ERROR_BAD_STATE) {
        char name[64];
        PLATMOD_LOG(d->module, ERROR, "Tracker error %s with device %s during calibration_stop",
                    tracker_error_name(e, name), d->url);
        return;
    }
    tracker_device_status_t status{};
    const bool read = tracker_get_status(tracker, &status) == TRACKER_ERROR_NO_ERROR;
    sif_mutex_guard g(d->connection_mutex);
    if (read) {
        d->status = status;
    } else {
        // A session that computed nothing leaves no calibration; the restore puts the stored one back.
        d->status.calibration_active.value = 0;
        d->status.calibration_id.value = 0;
    }
}

void start_syncronize_calibrations(platmod_device_t *d, tracker_t *tracker, lost_fn lost = lost_during_setup) {
    platmod_t *module = d->module;
    PLATMOD_LOG(module, INFO, "Checking if calibration restore is needed");
    setman_value_t stored{};
    const setman_error_t fetched = setman_fetch(d->store, SETMAN_HANDLER_CALIBRATION, &stored);
    uint32_t stored_id = 0;
    if (fetched == SETMAN_ERROR_NOT_VALID) {
        PLATMOD_LOG(module, INFO, "No local calibration found");
        // A store that read nothing of this tracker (nothing is stored, or its directory could not
        // be opened) knows nothing of its calibration: the tracker's own stays in force.
        if (!setman_read_from_disk(d->store)) {
            PLATMOD_LOG(module, INFO, "Nothing was read from disk for device %s: its calibration is kept", d->url);
            return;
        }
    } else if (fetched != SETMAN_ERROR_NO_ERROR)
        return; // the device has no entry in the store
    else
        stored_id = stored.u.calibration.id;
    uint32_t device_id;
    {
        sif_mutex_guard g(d->connection_mutex);
        device_id = d->status.calibration_id.valid ? d->status.calibration_id.value : 0;
    }
    if (stored_id == 0 && device_id == 0) {
        PLATMOD_LOG(module, INFO, "Device and local device in sync, doing nothing (0x%0x)", stored_id);
    } else if (stored_id == 0) {
        PLATMOD_LOG(module, INFO, "No local calibration found, but on device calibration found, clearing device");
        tracker_error_t e = tracker_calibration_start(tracker);
        if (e == TRACKER_ERROR_NO_ERROR) e = tracker_calibration_stop(tracker);
        if (e == TRACKER_ERROR_CONNECTION_FAILED) lost(d, "calibration_clear");
    } else if (!calibration_blob_readable(stored.u.calibration.data, stored.u.calibration.size)) {
        log_unreadable_stored_calibration(d, stored_id, stored.u.calibration.size);
    } else if (tracker_holds(d, tracker, stored, device_id, lost)) {
        PLATMOD_LOG(module, INFO, "Device and local device in sync, doing nothing (0x%0x)", stored_id);
    } else {
        PLATMOD_LOG(module, INFO, "Restoring calibration from disk, ID: %u, size: %d", stored_id,
                    int(stored.u.calibration.size));
        const tracker_error_t e = tracker_calibration_apply(tracker, stored.u.calibration.data, stored.u.calibration.size);
        if (e == TRACKER_ERROR_CONNECTION_FAILED) {
            lost(d, "calibration_apply");
        } else if (e != TRACKER_ERROR_NO_ERROR) {
            char name[64];
            PLATMOD_LOG(module, ERROR, "Tracker error %s while syncronizing calibrations on tracker %s",
                        tracker_error_name(e, name), d->url);
        }
    }
    setman_value_free(&stored);
}

void start_syncronize_screen_plane(platmod_device_t *d, tracker_t *tracker, lost_fn lost = lost_during_setup) {
    setman_value_t stored{};
    if (setman_fetch(d->store, SETMAN_HANDLER_SCREEN_PLANE, &stored) != SETMAN_ERROR_NO_ERROR) return;
    if (!contains(d->offer.writable_properties, PLATMOD_PROPERTY_DISPLAY_AREA)) return;
    if (!corners_finite(stored.u.screen_plane)) {
        PLATMOD_LOG(d->module, WARNING, "Stored screen plane has a corner that is not a finite number; not applied");
        return;
    }
    PLATMOD_LOG(d->module, INFO, "Restoring screen plane from disk and applying to tracker");
    // The store keeps the third corner first, then the first and the second.
    const float *sp = stored.u.screen_plane;
    tracker_display_area_t area{};
    area.corner[0] = {sp[3], sp[4], sp[5]};
    area.corner[1] = {sp[6], sp[7], sp[8]};
    area.corner[2] = {sp[0], sp[1], sp[2]};
    const tracker_error_t e = tracker_set_display_area(tracker, &area);
    if (e == TRACKER_ERROR_CONNECTION_FAILED) {
        lost(d, "screen plane apply");
    } else if (e != TRACKER_ERROR_NO_ERROR) {
        PLATMOD_LOG(d->module, ERROR, "Failed screen plane apply during startup");
    } else {
        sif_mutex_guard g(d->connection_mutex);
        d->display_area = area;
        d->display_area_valid = true;
    }
}

// What the device offers and what the store brings back onto it.
tracker_error_t set_up_device(platmod_device_t *d, tracker_t *tracker) {
    platmod_t *module = d->module;
    if (tracker_error_t e = setup_device_info(d, tracker); e != TRACKER_ERROR_NO_ERROR) return e;
    if (tracker_get_capabilities_all(tracker, &d->capabilities) != TRACKER_ERROR_NO_ERROR) {
        PLATMOD_LOG(module, ERROR, "Could not get tracker capabilities for device %s", d->url);
        return TRACKER_ERROR_OPERATION_FAILED;
    }
    tracker_device_status_t status{};
    const tracker_error_t s = tracker_get_status(tracker, &status);
    if (s == TRACKER_ERROR_NOT_SUPPORTED) {
        PLATMOD_LOG(module, WARNING, "Could not get Device status for device %s", d->url);
        status = {};
    } else if (s != TRACKER_ERROR_NO_ERROR) {
        PLATMOD_LOG(module, ERROR, "Error %d when reading Device status for device %s", int(s), d->url);
        return s;
    }
    {
        sif_mutex_guard g(d->connection_mutex);
        d->status = status;
    }
    build_command_list(d);
    build_property_lists(d, tracker);
    if (tracker_error_t e = setup_device_capabilities(d, tracker); e != TRACKER_ERROR_NO_ERROR) return e;
    open_settings(d);
    {
        tracker_display_area_t area{};
        const bool ok = tracker_get_display_area(tracker, &area) == TRACKER_ERROR_NO_ERROR;
        {
            sif_mutex_guard g(d->connection_mutex);
            d->display_area_valid = ok;
            if (ok) d->display_area = area;
        }
        if (!ok) {
            PLATMOD_LOG(module, WARNING, "Could not get display area for device %s", d->url);
            return TRACKER_ERROR_OPERATION_FAILED;
        }
    }
    {
        tracker_track_box_t box{};
        const bool ok = tracker_get_track_box(tracker, &box) == TRACKER_ERROR_NO_ERROR;
        {
            sif_mutex_guard g(d->connection_mutex);
            d->track_box_valid = ok;
            if (ok) d->track_box = box;
        }
        if (!ok) {
            PLATMOD_LOG(module, WARNING, "Could not get track box for device %s", d->url);
            return TRACKER_ERROR_OPERATION_FAILED;
        }
    }
    tracker_geometry_mounting_t mounting{};
    if (d->hmd || tracker_get_geometry_mounting(tracker, &mounting) != TRACKER_ERROR_NO_ERROR) {
        PLATMOD_LOG(module, WARNING, "Could not get geometry mounting for device %s", d->url);
        d->offer.geometry_mounting_valid = 0;
    } else {
        static_assert(sizeof d->offer.geometry_mounting == sizeof mounting, "the record passes as it is");
        std::memcpy(&d->offer.geometry_mounting, &mounting, sizeof mounting);
        d->offer.geometry_mounting_valid = 1;
    }
    end_calibration_of_no_client(d, tracker);
    start_syncronize_calibrations(d, tracker);
    start_syncronize_screen_plane(d, tracker);
    return TRACKER_ERROR_NO_ERROR;
}

// Runs inside tracker_create on the device's set-up thread, before the device is in its slot.
// While it runs, a cut (an unplug, the stop) reaches the tracker; once it returns the tracker
// is ended or handed back at once, so the cut has nothing left to wait for.
tracker_error_t on_connected(tracker_t *tracker, void *user) {
    auto *d = static_cast<platmod_device_t *>(user);
    platmod_t *module = d->module;
    {
        sif_mutex_guard g(module->cancel_mutex);
        d->setup_tracker = tracker;
        if (d->setup_cut) tracker_cancel(tracker);
    }
    if (d->first_try) std::atomic_ref(d->quiet_setup).store(false, std::memory_order_relaxed);
    const tracker_error_t e = set_up_device(d, tracker);
    sif_mutex_guard g(module->cancel_mutex);
    d->setup_tracker = nullptr;
    return e;
}

// On the tracker's thread: the tracker lost received data and answers nothing more, while the
// device stays attached. The USB event thread removes the device and adds it again.
void receive_connection_lost(void *user) {
    auto *d = static_cast<platmod_device_t *>(user);
    void *m = d->reattach_message;
    d->reattach_message = nullptr;
    if (!m) return;
    PLATMOD_LOG(d->module, WARNING, "Device %s lost received data: it is removed and added again", d->url);
    if (tmq_msg_post(nullptr, d->module->usb_event_queue, m) != 0) {
        tmq_free_msg(m);
        PLATMOD_LOG(d->module, ERROR, "Reattach of device %s lost: it could not be queued", d->url);
    }
}

tracker_error_t create_device_tracker(platmod_device_t *d) {
    tracker_config_t config{};
    copy_text(config.url, sizeof config.url, d->url, sizeof d->url);
    config.user = d;
    set_record_receivers(config);
    config.on_notification = receive_tracker_notification;
    config.on_connection_lost = receive_connection_lost;
    const tracker_log_handler_t log{d, tracker_log_forward};
    return tracker_create(&d->tracker, &config, nullptr, &log, d->tracker_memory, sizeof d->tracker_memory,
                          on_connected, d, nullptr);
}

void notify_device_change(platmod_device_t *d, platmod_device_list_change_t change, uint32_t mode) {
    platmod_t *module = d->module;
    if (!module->callback) return;
    uint32_t upgrading;
    if (mode == USBMAN_DEVICE_MODE_OPERATIONAL) {
        upgrading = 0;
    } else if (mode == USBMAN_DEVICE_MODE_UPGRADE) {
        upgrading = 1;
    } else {
        PLATMOD_LOG(module, ERROR, "Device in error state %d", int(mode));
        return;
    }
    auto &o = d->offer;
    o.change = change;
    o.firmware_upgrading = upgrading;
    copy_text(o.device_serial_number, d->usb_serial);
    module->callback(module, d->handle, &o, module->callback_user);
}

// The record and what it owns. Failures are logged by the caller.
platmod_device_t *create_new_device(platmod_t *module, platmod_device_handle_t handle, const usb_event_message &m) {
    auto *d = static_cast<platmod_device_t *>(std::calloc(1, sizeof(platmod_device_t)));
    if (!d) {
        PLATMOD_LOG(module, ERROR, "Device could not allocated! Size : ");
        return nullptr;
    }
    d->handle = handle;
    d->module = module;
    d->store = SETMAN_INVALID_HANDLE;
    d->usb_device_id = m.event.device_id;
    copy_text(d->url, m.url);
    copy_text(d->usb_serial, m.serial);
    return d;
}

// A message about the device's own arrival, of `kind`, taken now so that the thread that posts
// it never waits for a block; null (logged) when the pool has none.
void *own_message(platmod_t *module, const usb_event_message &arrival, usb_event_kind kind, const char *what) {
    auto *m = static_cast<usb_event_message *>(tmq_alloc_msg(module->tmq, sizeof(usb_event_message)));
    if (!m) {
        PLATMOD_LOG(module, ERROR, "[FATAL] device %s message could not be taken!", what);
        return nullptr;
    }
    *m = arrival;
    m->kind = kind;
    return m;
}

bool init_device(platmod_t *module, platmod_device_t *d, const usb_event_message &arrival) {
    d->reattach_message = own_message(module, arrival, usb_event_reattach, "reattach");
    if (!d->reattach_message) return false;
    d->setup_message = own_message(module, arrival, usb_event_set_up, "set-up");
    if (!d->setup_message) return false;
    d->arrival = arrival;
    const tmq_pool_entry pools[] = {{4, k_quit_block, 0, nullptr},
                                    {k_notification_pool, k_notification_block, 0, nullptr}};
    const tmq_pool_config config{pools, 2};
    d->tmq = tmq_context_create(&config, nullptr, nullptr, 0, 1);
    if (!d->tmq) {
        PLATMOD_LOG(module, ERROR, "[FATAL] device tmq context could not be created!");
        return false;
    }
    d->process_queue = tmq_queue_create(d->tmq, nullptr, "process_event_queue", 0);
    d->process_quit = d->process_queue ? tmq_alloc_msg(d->tmq, sizeof(uint32_t)) : nullptr;
    if (!d->process_quit) {
        PLATMOD_LOG(module, ERROR, "[FATAL] device process queue could not be created!");
        return false;
    }
    d->sif = sif_context_create(k_device_mutexes, k_device_events, k_device_threads, nullptr, 0);
    if (!d->sif) {
        PLATMOD_LOG(module, ERROR, "Failed to create sif_ctx for device %s!", d->url);
        return false;
    }
    d->connection_mutex = sif_mutex_create(d->sif);
    d->callback_mutex = d->connection_mutex ? sif_mutex_create(d->sif) : nullptr;
    if (!d->callback_mutex) {
        PLATMOD_LOG(module, ERROR, "Failed to create sif_mutex for device %s!", d->url);
        return false;
    }
    d->ipd = ipd_monitor_create(module);
    if (!d->ipd) {
        PLATMOD_LOG(module, ERROR, "Failed to create IPD monitor for device %s!", d->url);
        return false;
    }
    return true;
}

// Ends a device that could not be set up or announced.
void end_device(platmod_device_t *d) {
    stop_device(d);
    set_connected(d, false);
    free_device(d);
}

bool start_device_threads(platmod_device_t *d) {
    d->processing_thread = sif_thread_create(d->sif, processing_thread_func, nullptr, "device manager processing", d);
    if (d->processing_thread) return true;
    PLATMOD_LOG(d->module, ERROR, "[FATAL] Processing thread could not be created!");
    return false;
}

// ---- places past the device limit ----

uint64_t place_now_us(const platmod_t *module) {
    if (module->place_clock_us) return module->place_clock_us();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// Places whose time has passed go.
void lapse_places(platmod_t *module) {
    const uint64_t now = place_now_us(module);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < module->kept_count; ++i)
        if (module->kept[i].until_us > now) module->kept[kept++] = module->kept[i];
    module->kept_count = kept;
}

int kept_place_of(const platmod_t *module, const char (&serial)[k_serial_size]) {
    for (uint32_t i = 0; i < module->kept_count; ++i)
        if (std::strncmp(module->kept[i].serial, serial, k_serial_size) == 0) return int(i);
    return -1;
}

void keep_place(platmod_t *module, const char (&serial)[k_serial_size], bool subscribed) {
    int i = kept_place_of(module, serial);
    if (i < 0) {
        // Each place comes from a slot its tracker left, so there is always room; should there
        // not be, the place that lapses first goes.
        if (module->kept_count == k_slot_count) {
            uint32_t first = 0;
            for (uint32_t j = 1; j < module->kept_count; ++j)
                if (module->kept[j].until_us < module->kept[first].until_us) first = j;
            module->kept[first] = module->kept[--module->kept_count];
        }
        i = int(module->kept_count++);
        copy_text(module->kept[i].serial, serial);
    }
    module->kept[i].until_us = place_now_us(module) + (subscribed ? k_place_hold_subscribed_us : k_place_hold_us);
}

// Only this thread puts devices into slots, reserves them and takes them out, so it reads them
// without the slot mutexes (which a client's request to another tracker may hold for its whole
// wait), and the count holds until it changes them. A slot reserved for a set-up is not free.
bool slot_free(const platmod_t::slot_t &slot) { return slot.device == nullptr && slot.connecting == nullptr; }

uint32_t free_slots(platmod_t *module) {
    return uint32_t(std::count_if(std::begin(module->slots), std::end(module->slots), slot_free));
}

// The slot reserved for the set-up of the device with this USB id; null when none is.
platmod_t::slot_t *setting_up(platmod_t *module, uint32_t usb_device_id) {
    for (auto &slot : module->slots)
        if (slot.connecting && slot.connecting->usb_device_id == usb_device_id) return &slot;
    return nullptr;
}

// Whether the tracker of `serial` may take a free slot: the free slots less the places kept for
// other trackers are its to take, its own kept place among them.
bool has_place(platmod_t *module, const char (&serial)[k_serial_size]) {
    const uint32_t kept_for_others = module->kept_count - (kept_place_of(module, serial) >= 0 ? 1u : 0u);
    return free_slots(module) > kept_for_others;
}

// Says why an arrival waits: its own earlier connection still holds its place (a tracker back
// from its upgrade before its upgrade-mode record left), every place is taken, or the free ones
// are kept for trackers that left while more trackers were attached than there are places.
void refuse(platmod_t *module, const usb_event_message &m) {
    const uint32_t free = free_slots(module);
    const bool own_place_held = std::any_of(std::begin(module->slots), std::end(module->slots), [&](const auto &slot) {
        return slot.device && std::strncmp(slot.device->usb_serial, m.serial, k_serial_size) == 0;
    });
    if (free == 0 && own_place_held) {
        PLATMOD_LOG(module, INFO,
                    "Device %s is back before its earlier connection was removed: it takes that place once it goes",
                    m.serial);
        return;
    }
    if (free == 0) {
        PLATMOD_LOG(module, ERROR, "Device %s could not be added since the maximum number of devices (%d) is reached",
                    m.serial, int(k_slot_count));
        return;
    }
    const uint32_t kept = module->kept_count;
    PLATMOD_LOG(module, WARNING,
                "Device %s waits for a place: %u of the %d places are served, %u %s kept for %s that left; it is "
                "served when one of them lapses or is freed",
                m.serial, unsigned(k_slot_count - free), int(k_slot_count), unsigned(kept), kept == 1 ? "is" : "are",
                kept == 1 ? "a tracker" : "trackers");
}

// False when the device did not wait.
bool forget_waiting(platmod_t *module, uint32_t usb_device_id) {
    auto *end = module->waiting + module->waiting_count;
    auto *found = std::find_if(module->waiting, end,
                               [&](const usb_event_message &w) { return w.event.device_id == usb_device_id; });
    if (found == end) return false;
    std::copy(found + 1, end, found);
    --module->waiting_count;
    return true;
}

// ---- connections tried again ----

void device_arrival(platmod_t *module, const usb_event_message &m);

platmod_t::retry_t *retry_of(platmod_t *module, uint32_t usb_device_id) {
    auto *end = module->retries + module->retry_count;
    auto *found = std::find_if(module->retries, end,
                               [&](const platmod_t::retry_t &r) { return r.arrival.event.device_id == usb_device_id; });
    return found == end ? nullptr : found;
}

// False when the device was not to be tried again.
bool forget_retry(platmod_t *module, uint32_t usb_device_id) {
    platmod_t::retry_t *found = retry_of(module, usb_device_id);
    if (!found) return false;
    std::copy(found + 1, module->retries + module->retry_count, found);
    --module->retry_count;
    return true;
}

// The connection at the arrival `m` failed with `error`: the device is tried again after a pause
// that grows with its failures. Said once, with its cause.
void retry_later(platmod_t *module, const usb_event_message &m, const char *url, tracker_error_t error) {
    platmod_t::retry_t *r = retry_of(module, m.event.device_id);
    if (!r) {
        // One entry per device the USB manager reports: there is always room.
        if (module->retry_count == USBMAN_MAX_DEVICES) forget_retry(module, module->retries[0].arrival.event.device_id);
        r = &module->retries[module->retry_count++];
        *r = {m, 0, 0};
    }
    const uint32_t failures = ++r->failures;
    const uint64_t pause =
        failures <= std::size(k_retry_pauses_us) ? k_retry_pauses_us[failures - 1] : k_retry_last_us;
    r->at_us = place_now_us(module) + pause;
    if (failures == 1) {
        char name[64];
        PLATMOD_LOG(module, WARNING,
                    "Failed to initialize connection to device %s (%s): it is tried again while it stays attached",
                    url, tracker_error_name(error, name));
    }
}

// Devices whose pause has run out are tried again, one at a time.
void serve_retries(platmod_t *module) {
    for (;;) {
        const uint64_t now = place_now_us(module);
        auto *end = module->retries + module->retry_count;
        auto *due = std::find_if(module->retries, end, [now](const platmod_t::retry_t &r) { return r.at_us <= now; });
        if (due == end) return;
        const usb_event_message m = due->arrival;
        // Its next time is set before the try: a try that is put off (no place) waits for the
        // next pause rather than coming round at once.
        due->at_us = now + k_retry_last_us;
        device_arrival(module, m);
    }
}

// How long the thread may wait for an event before a device is tried again; UINT64_MAX when none is.
uint64_t until_a_retry_us(platmod_t *module) {
    if (module->retry_count == 0) return UINT64_MAX;
    const uint64_t now = place_now_us(module);
    uint64_t first = UINT64_MAX;
    for (uint32_t i = 0; i < module->retry_count; ++i) first = std::min(first, module->retries[i].at_us);
    return first > now ? first - now : 0;
}

// A refused arrival waits for a place, in the order of arrival; a later report of the same
// device takes its earlier one's turn.
void wait_for_place(platmod_t *module, const usb_event_message &m) {
    // Its turn tries it again; no pause does.
    forget_retry(module, m.event.device_id);
    forget_waiting(module, m.event.device_id);
    if (module->waiting_count == USBMAN_MAX_DEVICES) forget_waiting(module, module->waiting[0].event.device_id);
    module->waiting[module->waiting_count++] = m;
}

// Whether any client subscribed to something of the device (callback mutex taken).
bool has_subscribers(platmod_device_t *d) {
    if (!d->callback_mutex) return false;
    sif_mutex_guard g(d->callback_mutex);
    bool any = d->on_display_area.callback || d->on_track_box.callback || d->on_device_paused.callback ||
               d->on_calibration_active.callback || d->on_calibration_id.callback ||
               d->on_power_save_active.callback || d->on_enabled_eye.callback || d->on_exclusive_mode.callback;
#define PLATMOD_ANY_ROW(entry, ...) any = any || d->on_##entry.callback;
    PLATMOD_DRAVEL_STREAMS(PLATMOD_ANY_ROW)
#undef PLATMOD_ANY_ROW
    return any;
}

// The device's set-up thread: the connection, the handshake and the after-connect reads, then
// the "set up" message to the USB event thread. It touches nothing of the module but the log,
// the settings store and the device's own record.
int setup_thread_func(sif_thread *, const char *, void *user) {
    auto *d = static_cast<platmod_device_t *>(user);
    platmod_t *module = d->module;
    bool cut;
    {
        sif_mutex_guard g(module->cancel_mutex);
        cut = d->setup_cut;
    }
    d->setup_result = cut ? TRACKER_ERROR_OPERATION_FAILED : create_device_tracker(d);
    void *done = d->setup_message;
    d->setup_message = nullptr;
    // Should the message not go, the stop still joins this thread and ends the device.
    if (tmq_msg_post(nullptr, module->usb_event_queue, done) != 0) {
        tmq_free_msg(done);
        PLATMOD_LOG(module, ERROR, "End of the set-up of device %s lost: it could not be queued", d->url);
    }
    return 0;
}

void count_setups(platmod_t *module, int by) {
    std::atomic_ref(module->connecting_count).store(uint32_t(int(module->connecting_count) + by),
                                                    std::memory_order_release);
}

// The device in `slot` was reserved and made; its connection is set up on a thread of its own.
void start_setup(platmod_t *module, platmod_t::slot_t &slot, platmod_device_t *d) {
    const platmod_t::retry_t *retry = retry_of(module, d->usb_device_id);
    d->first_try = !(retry && retry->failures > 0);
    d->quiet_setup = true;
    set_slot_connecting(module, slot, d);
    d->setup_thread = sif_thread_create(module->sif, setup_thread_func, nullptr, "platmod_device_connect", d);
    if (!d->setup_thread) {
        PLATMOD_LOG(module, ERROR, "[FATAL] Set-up thread of device %s could not be created!", d->url);
        set_slot_connecting(module, slot, nullptr);
        retry_later(module, d->arrival, d->url, TRACKER_ERROR_INTERNAL);
        end_device(d);
        return;
    }
    count_setups(module, 1);
}

void device_arrival(platmod_t *module, const usb_event_message &m) {
    // A device whose set-up runs is not set up twice (a try come due, a repeated report).
    if (setting_up(module, m.event.device_id)) return;
    lapse_places(module);
    const int kept = kept_place_of(module, m.serial);
    if (!has_place(module, m.serial)) {
        refuse(module, m);
        wait_for_place(module, m);
        return;
    }
    if (kept >= 0) module->kept[kept] = module->kept[--module->kept_count];
    forget_waiting(module, m.event.device_id);
    const auto *free = std::find_if(std::begin(module->slots), std::end(module->slots), slot_free);
    if (free == std::end(module->slots)) {
        refuse(module, m);
        wait_for_place(module, m);
        return;
    }
    const auto index = uint32_t(free - std::begin(module->slots));
    auto &slot = module->slots[index];
    // A free slot's mutex is held at most by an operation on a handle gone stale, briefly.
    sif_mutex_lock(slot.mutex);
    const platmod_device_handle_t handle = (uint64_t(m.event.device_id) << 32) | k_handle_tag | index;
    platmod_device_t *d = create_new_device(module, handle, m);
    if (!d) {
        PLATMOD_LOG(module, ERROR, "Could not create new device struct");
        sif_mutex_unlock(slot.mutex);
        return;
    }
    if (!init_device(module, d, m)) {
        PLATMOD_LOG(module, ERROR, "Failed to init new device");
        PLATMOD_LOG(module, ERROR, "Could not create new device struct");
        free_device(d);
        sif_mutex_unlock(slot.mutex);
        return;
    }
    switch (m.event.mode) {
    case USBMAN_DEVICE_MODE_OPERATIONAL:
        // The slot is reserved, not held: operations on it find no device until it is served.
        start_setup(module, slot, d);
        break;
    case USBMAN_DEVICE_MODE_UPGRADE:
        notify_device_change(d, PLATMOD_DEVICE_ADDED, USBMAN_DEVICE_MODE_UPGRADE);
        PLATMOD_LOG(module, INFO, "Uploading new firmware to device %s", d->url);
        // The slot keeps the USB id as for a connected device, so that the removal finds it.
        set_slot_device(module, slot, d);
        slot.usb_device_id = m.event.device_id;
        break;
    default:
        PLATMOD_LOG(module, INFO, "Unknown device mode for device %s", d->url);
        end_device(d);
        break;
    }
    sif_mutex_unlock(slot.mutex);
}

// The set-up of the device reserved in `slot` ended: its thread is joined, and the device is
// served, tried again later, or ended when it left meanwhile or the module stops.
void setup_ended(platmod_t *module, platmod_t::slot_t &slot) {
    platmod_device_t *d = slot.connecting;
    sif_thread_join(d->setup_thread);
    d->setup_thread = nullptr;
    set_slot_connecting(module, slot, nullptr);
    count_setups(module, -1);
    bool stopping;
    {
        sif_mutex_guard g(module->cancel_mutex);
        stopping = module->cancelling;
    }
    const usb_event_message &m = d->arrival;
    tracker_error_t e = d->setup_result;
    if (e == TRACKER_ERROR_NO_ERROR && d->setup_out_of_step) e = TRACKER_ERROR_CONNECTION_FAILED;
    if (d->setup_unplugged || stopping) {
        end_device(d);
        return;
    }
    if (e != TRACKER_ERROR_NO_ERROR) {
        retry_later(module, m, d->url, e);
        end_device(d);
        return;
    }
    std::atomic_ref(d->quiet_setup).store(false, std::memory_order_relaxed);
    if (const platmod_t::retry_t *retry = retry_of(module, m.event.device_id)) {
        const uint32_t failures = retry->failures;
        forget_retry(module, m.event.device_id);
        PLATMOD_LOG(module, INFO, "Device %s is served: its connection failed %u time%s before", d->url,
                    unsigned(failures), failures == 1 ? "" : "s");
    }
    sif_mutex_guard g(slot.mutex);
    if (!start_device_threads(d)) {
        PLATMOD_LOG(module, ERROR, "Failed to start threads for device %s", d->url);
        end_device(d);
        return;
    }
    set_connected(d, !d->lost_during_setup);
    notify_device_change(d, PLATMOD_DEVICE_ADDED, USBMAN_DEVICE_MODE_OPERATIONAL);
    set_slot_device(module, slot, d);
    slot.usb_device_id = m.event.device_id;
}

// The stop: every set-up still running was cut; each thread is joined and its device ended.
void end_setups(platmod_t *module) {
    for (auto &slot : module->slots) {
        if (!slot.connecting) continue;
        cut_setup(module, slot.connecting);
        setup_ended(module, slot);
    }
}

// False when no device has the event's USB id, nor waited for a place.
bool device_removal(platmod_t *module, const usb_event_message &m) {
    for (auto &slot : module->slots) {
        // This thread's own writes, read without the mutex: only the slot removed waits for the
        // operation that holds it.
        if (!slot.device || slot.usb_device_id != m.event.device_id) continue;
        sif_mutex_guard g(slot.mutex);
        platmod_device_t *d = slot.device;
        // Past the limit (a tracker waits for a place, or places are kept for others that left
        // in the same replug), the place stays this tracker's for a while; below it, the next
        // tracker takes it at once. A tracker already back in another slot (back from its
        // upgrade before its upgrade-mode record left) needs no place kept.
        const bool back_elsewhere = std::any_of(std::begin(module->slots), std::end(module->slots), [&](const auto &other) {
            const platmod_device_t *o = other.device ? other.device : other.connecting;
            return &other != &slot && o && std::strncmp(o->usb_serial, d->usb_serial, k_serial_size) == 0;
        });
        if (!back_elsewhere && (module->waiting_count > 0 || module->kept_count > 0))
            keep_place(module, d->usb_serial, has_subscribers(d));
        // The host may free what the subscribers point to once it hears of the removal: from
        // here on no record reaches them.
        clear_subscribers(d);
        notify_device_change(d, PLATMOD_DEVICE_REMOVED, m.event.mode);
        set_slot_device(module, slot, nullptr);
        slot.usb_device_id = 0;
        stop_device(d);
        set_connected(d, false);
        free_device(d);
        return true;
    }
    const bool retried = forget_retry(module, m.event.device_id);
    // Unplugged during its set-up: the set-up is cut and the device ended when it returns,
    // without a word to the host, which never heard of it.
    if (platmod_t::slot_t *slot = setting_up(module, m.event.device_id)) {
        slot->connecting->setup_unplugged = true;
        cut_setup(module, slot->connecting);
        return true;
    }
    return forget_waiting(module, m.event.device_id) || retried;
}

// Arrivals that waited take the places free for them, first come first; a tracker whose own
// place is kept takes it whatever waits before it.
void serve_waiting(platmod_t *module) {
    if (module->waiting_count == 0) return;
    lapse_places(module);
    for (uint32_t i = 0; i < module->waiting_count;) {
        const usb_event_message m = module->waiting[i];
        if (!has_place(module, m.serial)) {
            ++i;
            continue;
        }
        forget_waiting(module, m.event.device_id);
        device_arrival(module, m);
        i = 0; // the list changed: its first ones may have a place now
    }
}

// How long the thread may wait for an event before a kept place lapses for an arrival that
// waits; UINT64_MAX when none does.
uint64_t until_a_place_lapses_us(platmod_t *module) {
    if (module->waiting_count == 0 || module->kept_count == 0) return UINT64_MAX;
    const uint64_t now = place_now_us(module);
    uint64_t first = UINT64_MAX;
    for (uint32_t i = 0; i < module->kept_count; ++i) first = std::min(first, module->kept[i].until_us);
    return first > now ? first - now : 0;
}

}  // namespace

int usb_event_thread_func(sif_thread *, const char *, void *user) {
    auto *module = static_cast<platmod_t *>(user);
    for (;;) {
        serve_waiting(module);
        serve_retries(module);
        // A stop's message ends the wait at once, whatever pause is running.
        const uint64_t wait_us = std::min(until_a_place_lapses_us(module), until_a_retry_us(module));
        void *raw = wait_us == UINT64_MAX
                        ? tmq_msg_retrieve(module->usb_event_queue, nullptr, nullptr)
                        : tmq_msg_retrieve_tmo(module->usb_event_queue, nullptr, nullptr,
                                               uint32_t(std::clamp<uint64_t>(wait_us, 1000, 1000000)));
        auto *m = static_cast<usb_event_message *>(raw);
        if (!m) {
            if (wait_us != UINT64_MAX) continue;
            end_setups(module);
            return 0;
        }
        const uint32_t kind = m->kind;
        if (kind == usb_event_arrival) {
            device_arrival(module, *m);
        } else if (kind == usb_event_removal) {
            if (!device_removal(module, *m)) PLATMOD_LOG(module, ERROR, "Could not find device struct for removed device");
        } else if (kind == usb_event_reattach) {
            if (platmod_t::slot_t *slot = setting_up(module, m->event.device_id)) {
                // Out of step during its own set-up: that set-up fails and is tried again.
                slot->connecting->setup_out_of_step = true;
            } else if (device_removal(module, *m)) {
                // A device unplugged meanwhile, or never set up, is not brought back.
                device_arrival(module, *m);
            }
        } else if (kind == usb_event_set_up) {
            if (platmod_t::slot_t *slot = setting_up(module, m->event.device_id)) setup_ended(module, *slot);
        }
        tmq_free_msg(m);
        if (kind == usb_event_quit) {
            end_setups(module);
            // What the set-up threads posted before they were joined.
            while (void *left = tmq_msg_retrieve_tmo(module->usb_event_queue, nullptr, nullptr, 0)) tmq_free_msg(left);
            return 0;
        }
    }
}

void stop_device(platmod_device_t *d) {
    if (d->processing_thread) {
        auto *quit = static_cast<uint32_t *>(d->process_quit);
        *quit = notification_quit;
        d->process_quit = nullptr;
        if (tmq_msg_post(nullptr, d->process_queue, quit) != 0) tmq_free_msg(quit);
        sif_thread_join(d->processing_thread);
        d->processing_thread = nullptr;
    }
    clear_subscribers(d);
    d->offer.device_info_valid = 0;
}

void clear_subscribers(platmod_device_t *d) {
    if (d->callback_mutex) {
        sif_mutex_guard g(d->callback_mutex);
        d->on_display_area = {};
        d->on_track_box = {};
        d->on_device_paused = {};
        d->on_calibration_active = {};
        d->on_calibration_id = {};
        d->on_power_save_active = {};
        d->on_enabled_eye = {};
        d->on_exclusive_mode = {};
#define PLATMOD_EMPTY_ROW(entry, ...) d->on_##entry = {};
        PLATMOD_DRAVEL_STREAMS(PLATMOD_EMPTY_ROW)
#undef PLATMOD_EMPTY_ROW
    }
}

platmod_error_t require_storable(const log_site &site, platmod_device_t *d) {
    if (!d->settings_unstorable) return PLATMOD_ERROR_NO_ERROR;
    // Entries may have been given back since the arrival, once the disk took what they held.
    int32_t handle = SETMAN_INVALID_HANDLE;
    if (setman_open(d->offer.serial_number, &handle) == SETMAN_ERROR_NO_ERROR) {
        {
            sif_mutex_guard g(d->connection_mutex);
            d->store = handle;
        }
        d->settings_unstorable = false;
        SITE_LOG(site, INFO, "Settings of device %s are stored from now on", d->url);
        // Served without its stored settings until now: they are put back as at an arrival,
        // before the value of this request goes over its own one.
        start_syncronize_calibrations(d, d->tracker, lost_on_command);
        start_syncronize_screen_plane(d, d->tracker, lost_on_command);
        return PLATMOD_ERROR_NO_ERROR;
    }
    // Not an internal failure: the entries come back as the disk takes their writes, and the
    // client is told to try again later.
    SITE_LOG(site, ERROR,
             "Settings of device %s cannot be stored for now: every settings entry holds writes the disk has not yet "
             "taken; refused until one is given back",
             d->url);
    return PLATMOD_ERROR_NOT_AVAILABLE;
}

void free_device(platmod_device_t *d) {
    // The entry goes back to the store, which keeps it until what is pending is on disk.
    if (d->store != SETMAN_INVALID_HANDLE) setman_close(d->store);
    d->store = SETMAN_INVALID_HANDLE;
    ipd_monitor_free(d->ipd);
    if (d->tracker) tracker_destroy(d->tracker);
    d->tracker = nullptr;
    if (d->reattach_message) tmq_free_msg(d->reattach_message);
    if (d->setup_message) tmq_free_msg(d->setup_message);
    if (d->callback_mutex) sif_mutex_destroy(d->callback_mutex);
    if (d->connection_mutex) sif_mutex_destroy(d->connection_mutex);
    if (d->sif) sif_context_destroy(d->sif);
    if (d->process_quit) tmq_free_msg(d->process_quit);
    if (d->process_queue) tmq_queue_destroy(d->process_queue);
    if (d->tmq) tmq_context_destroy(d->tmq);
    std::free(d);
}

}  // namespace platmod
