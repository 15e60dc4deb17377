// The older trackers' platform module: creation, start, the work on every tracker connect,
// reconnect, wait objects, buffers, stop and destroy, and what the other parts share (log
// lines, locks, slots, allocator).
#include "foundation/qivra_build.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "client/context/api_errors.h"
#include "client/legacy/platmod_legacy_internal.h"

// Builds the legacy tracker module inside memory the caller supplies, connects it to one tracker
// and an optional service, announces that single device, and tears it all down again; it also
// holds helpers the module's other parts share. platmod_create only checks, zeroes and fills the
// block, and platmod_start then creates the sif context and four mutexes before creating the
// tracker. On every connect and reconnect, setup_device_info drains and empties the rings, reads
// the device with no module lock held, publishes it under state_mutex, picks presence and
// sync-port sources and runs time syncs. build_device_record turns the stored state into the one
// announcement passed to the start callback. platmod_stop releases service, tracker, buffers,
// mutexes and context in that order, while platmod_destroy only zeroes the block; where two
// mutexes are held together here, subscriber_mutex is always taken before ring_mutex.
static_assert(sizeof(platmod_t) <= PLATMOD_LEGACY_ZVP_BLOCK_SIZE,
              "the module, tracker state inside, must fit the block a device gives it");
static_assert(alignof(platmod_t) <= PLATMOD_LEGACY_ZVP_BLOCK_ALIGNMENT,
              "a block on the announced boundary holds the module");
static_assert(sizeof(tracker_geometry_mounting_t) == sizeof(platmod_geometry_mounting_t));
// Receivers read the clock offset while the tick writes it, without a lock: a 64-bit access is
// one instruction on i386 only at an 8-byte boundary (the field's alignas), in a record at least
// that aligned.
static_assert(__atomic_always_lock_free(sizeof(int64_t), nullptr) && alignof(platmod_t) >= 8,
              "the clock offset is read and written without a lock");

namespace platmod_legacy {

// Logs through the module's api (a null api when m is null) at the given level, then returns the
// same error, so a caller can log and return in one expression.
platmod_error_t log_platmod_error(const platmod_t *m, const char *unit, int line, platmod_error_t error,
                                  const char *function, qivra_log_level_t level) {
    internal_log_failure(m ? m->api : nullptr, unit, line, platmod_error_name(error), uint32_t(error), function,
                         level);
    return error;
}

// Logs the tracker error's name and numeric code at debug level and returns it unchanged.
tracker_error_t log_tracker_error(const platmod_t *m, const char *unit, int line, tracker_error_t error,
                                  const char *function) {
    internal_log_failure(m ? m->api : nullptr, unit, line, string_from_tracker_error(error), uint32_t(error),
                         function, QIVRA_LOG_LEVEL_DEBUG);
    return error;
}

// internal_log_qivra_error both logs and supplies the returned error.
qivra_error_t log_qivra_error(const platmod_t *m, const char *unit, int line, qivra_error_t error,
                              const char *function) {
    return internal_log_qivra_error(m ? m->api : nullptr, unit, line, error, function, QIVRA_LOG_LEVEL_DEBUG);
}

// Holds both locks, subscriber before ring, so a reader holding either one never sees a new
// callback paired with the old user; clearing the callback also clears user.
void set_slot(platmod_t *m, slot_t &slot, any_callback_t callback, void *user) {
    sif_mutex_guard subscribers(m->subscriber_mutex);
    sif_mutex_guard rings(m->ring_mutex);
    slot.callback = callback;
    slot.user = callback ? user : nullptr;
}

// subscriber_mutex alone suffices because set_slot writes the callback while holding it too.
bool slot_set(platmod_t *m, const slot_t &slot) {
    sif_mutex_guard subscribers(m->subscriber_mutex);
    return slot.callback != nullptr;
}

// With no allocator configured, every request yields null; there is no fallback.
void *module_alloc(platmod_t *m, size_t size) {
    return m->alloc ? m->alloc(m->alloc_user, size) : nullptr;
}

// Null blocks are skipped, so callers may pass slots that have already given their copy back.
void module_free(platmod_t *m, void *block) {
    if (block && m->free) m->free(m->alloc_user, block);
}

// Relaxed order: a reader gets a whole 64-bit value (see the static_assert above) but no ordering
// against any other field.
int64_t offset(const platmod_t *m) {
    return __atomic_load_n(&m->timesync_offset_us, __ATOMIC_RELAXED);
}

void set_offset(platmod_t *m, int64_t offset_us) {
    __atomic_store_n(&m->timesync_offset_us, offset_us, __ATOMIC_RELAXED);
}

// Every caller in this file holds ring_mutex around this call. The plain rings are only reset; the
// two rings that own copies have their blocks freed first.
void empty_rings(platmod_t *m) {
    m->gaze.clear();
    m->wearable.clear();
    m->image.clear();
    m->clean_ir.clear();
    m->head_pose.clear();
    m->diagnostics.clear();
    m->sync_port.clear();
    m->presence.clear();
    m->state_change.clear();
    // Entries of these two own copies; every slot is looked at, since a dropped or delivered
    // entry has given its copy back already (null).
    for (auto &e : m->image_collection.entries) {
        module_free(m, e.image);
        e.image = nullptr;
    }
    m->image_collection.clear();
    for (auto &e : m->custom.entries) {
        module_free(m, e.data);
        e.data = nullptr;
    }
    m->custom.clear();
}

// Compares only strlen(prefix) characters, so the prefix "RV4" matches a serial "RV410…".
// state_mutex is held because publish rewrites the serial on each connect.
bool serial_starts_with(platmod_t *m, const char *prefix) {
    sif_mutex_guard state(m->state_mutex);
    return std::strncmp(m->state.serial_number, prefix, std::strlen(prefix)) == 0;
}

// The same prefix test as serial_starts_with, but on the generation text.
bool generation_starts_with(platmod_t *m, const char *prefix) {
    sif_mutex_guard state(m->state_mutex);
    return std::strncmp(m->state.generation, prefix, std::strlen(prefix)) == 0;
}

bool has_stream_type(platmod_t *m, uint32_t tracker_stream_id) {
    sif_mutex_guard state(m->state_mutex);
    // The count may exceed the array, because enumeration counts every type; only stored entries
    // are searched.
    const uint32_t kept = std::min(m->state.stream_type_count, k_max_stream_types);
    for (uint32_t i = 0; i < kept; ++i)
        if (m->state.stream_types[i].id == tracker_stream_id) return true;
    return false;
}

} // namespace platmod_legacy

using namespace platmod_legacy;

namespace {

// Routes the tracker library's allocations through the module's allocator, with the module passed
// as user; the unsigned size widens to size_t.
void *tracker_alloc_callback(void *user, unsigned size) {
    return module_alloc(static_cast<platmod_t *>(user), size);
}

void tracker_free_callback(void *user, void *block) {
    module_free(static_cast<platmod_t *>(user), block);
}

void tracker_log_to_api_log(logging_level level, void *user, const char *tag, const char *text,
                            logging_tag_list tags, const logging_metadata *attributes) {
    const auto *m = static_cast<const platmod_t *>(user);
    // The tracker's failures are what the layer below saw: the public function reports the
    // failure in its own line, so they come at debug level. A tracker known lost fails every
    // retry the same way: the owner heard of the loss once.
    logging_level mapped = level >= LOGGING_LEVEL_WARNING && level <= LOGGING_LEVEL_TRACE ? level
                                                                                           : LOGGING_LEVEL_DEBUG;
    if (tracker_lost(m) && mapped < LOGGING_LEVEL_DEBUG) mapped = LOGGING_LEVEL_DEBUG;
    internal_log(mapped, m->api, tag, text, tags, attributes);
}

bool text_fits(const char *text) {
    // Rejects null and any text of 256 characters or more, so platmod_create refuses a URL or id
    // rather than storing it cut.
    return text && std::strlen(text) < 256;
}

// Copies a tracker text into a field of the module, cut and terminated at the field's end.
template <size_t N>
void copy_text(char (&out)[N], const char *text) {
    // N is deduced from the destination array, so the bound always matches the field.
    terminated_string_copy(out, text, N);
}

// What one connect reads from the tracker before any of it is published under the state mutex.
struct connect_snapshot {
    tracker_device_info_t info;
    // Each *_result holds one optional query's answer. publish reads the matching struct only on
    // NO_ERROR, and a failure leaves that part invalid without failing the connect.
    tracker_error_t properties_result;
    tracker_device_properties_t properties;
    tracker_error_t status_result;
    tracker_device_status_t status;
    tracker_error_t capabilities_result;
    tracker_capabilities_t capabilities;
    // Counts every type the tracker reported, even past k_max_stream_types, so setup_device_info
    // can detect and refuse an overflow.
    uint32_t stream_type_count;
    tracker_stream_type_t stream_types[k_max_stream_types];
    // Set when the tracker offers the stream itself; each flag selects SOURCE_NATIVE for its
    // feature.
    bool native_presence;
    bool native_sync_port;
    tracker_display_area_t display_area;
};

// Enumeration callback: stores entries while there is room but always counts. With room for N
// entries, an (N+1)th type is dropped yet makes the count N+1.
void receive_stream_type(const tracker_stream_type_t *type, void *user) {
    auto *s = static_cast<connect_snapshot *>(user);
    if (s->stream_type_count < k_max_stream_types) s->stream_types[s->stream_type_count] = *type;
    ++s->stream_type_count;
    if (type->id == TRACKER_STREAM_PRESENCE) s->native_presence = true;
    if (type->id == TRACKER_STREAM_DIGITAL_SYNCPORT) s->native_sync_port = true;
}

template <class T>
void take(cached_t<T> &out, uint32_t value, uint32_t valid) {
    // Only a valid flag of exactly 1 counts; any other flag leaves out as publish zeroed it, that
    // is, invalid. For bool, only a value of 1 reads as true.
    if (valid != 1) return;
    out.valid = true;
    if constexpr (std::is_same_v<T, bool>)
        out.value = value == 1;
    else
        out.value = value;
}

// Runs under state_mutex. The whole state is zeroed so nothing from a previous device survives,
// except the geometry mounting. That is saved and restored because only build_device_record
// refreshes it.
void publish(platmod_t *m, const connect_snapshot &s) {
    device_state_t &st = m->state;
    const tracker_geometry_mounting_t mounting = st.geometry_mounting;
    const bool mounting_valid = st.geometry_mounting_valid;
    std::memset(&st, 0, sizeof st);
    st.geometry_mounting = mounting;
    st.geometry_mounting_valid = mounting_valid;
    copy_text(st.serial_number, s.info.serial_number);
    copy_text(st.model, s.info.model);
    copy_text(st.generation, s.info.generation);
    copy_text(st.firmware_version, s.info.firmware_version);
    if (s.properties_result == TRACKER_ERROR_NO_ERROR) {
        const tracker_device_properties_t &p = s.properties;
        if (p.integration_type_valid == 1) copy_text(st.integration_type, p.integration_type);
        if (p.platform_type_valid == 1) copy_text(st.platform_type, p.platform_type);
        if (p.sub_platform_type_valid == 1) copy_text(st.sub_platform_type, p.sub_platform_type);
        if (p.lot_id_valid == 1) copy_text(st.lot_id, p.lot_id);
        if (p.integration_id_valid == 1) copy_text(st.integration_id, p.integration_id);
        if (p.calibration_version_valid == 1) copy_text(st.calibration_version, p.calibration_version);
        if (p.calibration_date_valid == 1) copy_text(st.calibration_date, p.calibration_date);
        if (p.gaze_hid_enabled_valid == 1) {
            st.gaze_hid_valid = true;
            st.gaze_hid_enabled = p.gaze_hid_enabled == 1;
        }
        st.properties_valid = true;
    }
    if (s.status_result == TRACKER_ERROR_NO_ERROR) {
        const tracker_device_status_t &d = s.status;
        st.status_valid = true;
        take(st.power_save, d.power_save_active, d.power_save_active_valid);
        take(st.remote_wake, d.remote_wake_active, d.remote_wake_active_valid);
        take(st.device_paused, d.device_paused, d.device_paused_valid);
        take(st.exclusive_mode, d.exclusive_mode, d.exclusive_mode_valid);
        take(st.calibration_active, d.calibration_active, d.calibration_active_valid);
        take(st.calibration_id, d.calibration_id, d.calibration_id_valid);
        if (d.fault_valid == 1) {
            copy_text(st.fault, d.fault);
            st.fault_valid = true;
        }
        if (d.warning_valid == 1) {
            copy_text(st.warning, d.warning);
            st.warning_valid = true;
        }
    }
    if (s.capabilities_result == TRACKER_ERROR_NO_ERROR) {
        st.enabled_eye_capable = s.capabilities.flags[0] == 1 || s.capabilities.flags[2] == 1;
        st.per_eye_calibration = s.capabilities.flags[3] == 1;
        st.capabilities_valid = true;
    }
    st.stream_type_count = s.stream_type_count;
    // The full array is copied; entries past the count are zero from the snapshot's memset.
    std::memcpy(st.stream_types, s.stream_types, sizeof st.stream_types);
    st.display_area = s.display_area;
    // Always valid here, because setup_device_info fails the connect when the display area cannot
    // be read.
    st.display_area_valid = true;
    display_area_to_transform(s.display_area, st.display_transform);
}

// Post-connect work on every connect and reconnect, on the connecting thread with the tracker's
// own mutex held.
tracker_error_t setup_device_info(tracker_t *tracker, void *user) {
    auto *m = static_cast<platmod_t *>(user);
    const char *fn = "setup_device_info";
    // Data the tracker already holds is processed first, then dropped along with the rings just
    // below.
    if (m->tracker) tracker_process_data(m->tracker);
    {
        sif_mutex_guard rings(m->ring_mutex);
        empty_rings(m);
        m->last_delivered_presence = 1;
        m->last_queued_presence_time = 0;
        m->sync_port_known = false;
        m->sync_port_value = 0;
    }
    // The previous connection's offset no longer applies; it stays 0 until set_offset is called
    // again.
    set_offset(m, 0);

    // The tracker is asked with no module lock held; what it said is published at once below.
    connect_snapshot s;
    // Zeroing makes the count start at 0 and both native flags false, and leaves unstored stream
    // entries zero.
    std::memset(&s, 0, sizeof s);
    tracker_error_t e = tracker_get_device_info(tracker, &s.info);
    // Device info, stream enumeration and the display area are required. Properties, status and
    // capabilities may fail and only leave their part invalid.
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_TRACKER_FAIL(m, e, fn);
    s.properties_result = tracker_get_properties(tracker, &s.properties);
    s.status_result = tracker_get_status(tracker, &s.status);
    s.capabilities_result = tracker_get_capabilities(tracker, &s.capabilities);
    e = tracker_enumerate_stream_types(tracker, receive_stream_type, &s);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_TRACKER_FAIL(m, e, fn);
    // An overflowing list fails the connect with INTERNAL instead of publishing a truncated one.
    if (s.stream_type_count > k_max_stream_types) return PLATMOD_TRACKER_FAIL(m, TRACKER_ERROR_INTERNAL, fn);
    e = tracker_get_display_area(tracker, &s.display_area);
    if (e != TRACKER_ERROR_NO_ERROR) return PLATMOD_TRACKER_FAIL(m, e, fn);
    {
        sif_mutex_guard state(m->state_mutex);
        publish(m, s);
    }
    // Without a native stream, a generation starting "KX8" gets derived presence and a serial
    // starting "RV410" gets a derived sync port; any other device gets SOURCE_NONE.
    const bool kx8 = std::strncmp(s.info.generation, "KX8", 3) == 0;
    const bool rv410 = std::strncmp(s.info.serial_number, "RV410", 5) == 0;
    {
        sif_mutex_guard subscribers(m->subscriber_mutex);
        sif_mutex_guard rings(m->ring_mutex);
        // Sources and filters change under both locks in the same order as set_slot.
        m->presence_source = s.native_presence ? SOURCE_NATIVE : kx8 ? SOURCE_DERIVED : SOURCE_NONE;
        m->sync_port_source = s.native_sync_port ? SOURCE_NATIVE : rv410 ? SOURCE_DERIVED : SOURCE_NONE;
        reset_filters(m);
    }
    // Always exactly four syncs: OPERATION_FAILED is tolerated and the loop continues, while any
    // other error fails the connect.
    for (int i = 0; i < 4; ++i) {
        tracker_timesync_t sync{};
        e = tracker_timesync(tracker, &sync);
        if (e != TRACKER_ERROR_NO_ERROR && e != TRACKER_ERROR_OPERATION_FAILED) return PLATMOD_TRACKER_FAIL(m, e, fn);
    }
    // Nothing is known of the user yet: a record without a time (0), which the device layer
    // delivers with the time of the subscribe, not a tracker time of 1 µs moved by the offset.
    queue_presence(m, 0, 0);
    {
        sif_mutex_guard subscribers(m->subscriber_mutex);
        sif_mutex_guard rings(m->ring_mutex);
        // Subscriptions do not survive a connect: every stream slot is cleared and
        // gaze_start_count restarts at 0.
        m->gaze_start_count = 0;
        for (uint32_t i = 0; i < k_module_stream_slots; ++i) m->streams[i] = slot_t{};
    }
    restart_extras(m);
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t on_tracker_connected(tracker_t *tracker, void *user) {
    // On the first connect, inside tracker_create, the handle is stored before setup, so setup's
    // tracker_process_data and later queries have it. A reconnect calls setup_device_info
    // directly.
    auto *m = static_cast<platmod_t *>(user);
    m->tracker = tracker;
    return setup_device_info(tracker, user);
}

platmod_error_t tracker_connect_error(platmod_t *m, tracker_error_t e, const char *function) {
    // INVALID_PARAMETER passes through, while CONNECTION_FAILED and FIRMWARE_NO_RESPONSE become
    // CONNECTION_FAILED. Anything else, e.g. OPERATION_FAILED, becomes INTERNAL.
    const platmod_error_t r = e == TRACKER_ERROR_INVALID_PARAMETER ? PLATMOD_ERROR_INVALID_PARAMETER
                              : e == TRACKER_ERROR_CONNECTION_FAILED || e == TRACKER_ERROR_FIRMWARE_NO_RESPONSE
                                  ? PLATMOD_ERROR_CONNECTION_FAILED
                                  : PLATMOD_ERROR_INTERNAL;
    return PLATMOD_FAIL(m, r, function);
}

void add(platmod_id_list_t &list, uint32_t id) {
    // Duplicates are ignored, and ids beyond PLATMOD_MAX_LIST_IDS are dropped without any error.
    for (uint32_t i = 0; i < list.count; ++i)
        if (list.ids[i] == id) return;
    if (list.count < PLATMOD_MAX_LIST_IDS) list.ids[list.count++] = id;
}

void add_property(platmod_device_list_changed_data_t &d, uint32_t id, bool readable, bool writable, bool notifying) {
    // One call places the property in up to three lists, according to its flags.
    if (readable) add(d.readable_properties, id);
    if (writable) add(d.writable_properties, id);
    if (notifying) add(d.subscribable_properties, id);
}

bool starts(const char *text, const char *prefix) {
    // The same prefix test as serial_starts_with, on any text and without a lock.
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The one device's announcement, from what the connect stored and a few more questions.
void build_device_record(platmod_t *m, platmod_device_list_changed_data_t &d) {
    // Zeroing starts every list and count at 0 and every flag at 0.
    std::memset(&d, 0, sizeof d);
    d.change = PLATMOD_DEVICE_ADDED;
    d.firmware_upgrading = 0;
    copy_text(d.device_url, m->device_id);
    d.capabilities_valid = 1;
    add_property(d, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY, true, true, false);
    add_property(d, PLATMOD_PROPERTY_DISPLAY_AREA, true, false, true);
    add(d.enumerable_properties, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY);

    // The state is copied under the lock, so the tracker queries below run with no module lock
    // held.
    device_state_t st;
    {
        sif_mutex_guard state(m->state_mutex);
        st = m->state;
    }
    // Display-area writability: serials starting "RW240" or "MP080" never get it, and "RV240"
    // always does. Any other serial gets it only when the tracker reports the area writable.
    if (!starts(st.serial_number, "RW240") && !starts(st.serial_number, "MP080")) {
        unsigned writable = 0;
        if (starts(st.serial_number, "RV240") ||
            (tracker_display_area_writable(m->tracker, &writable) == TRACKER_ERROR_NO_ERROR && writable))
            add(d.writable_properties, PLATMOD_PROPERTY_DISPLAY_AREA);
    }
    if (st.status_valid && st.device_paused.valid) add_property(d, PLATMOD_PROPERTY_DEVICE_PAUSED, true, true, true);
    char name[64];
    // Only whether the name can be read matters here: success offers the device-name property.
    if (tracker_get_device_name(m->tracker, &name) == TRACKER_ERROR_NO_ERROR)
        add_property(d, PLATMOD_PROPERTY_DEVICE_NAME, true, true, false);
    // Calibration-active is subscribable even when the status could not be read, but readable only
    // when its value was valid.
    if (st.status_valid) {
        if (st.calibration_active.valid) add(d.readable_properties, PLATMOD_PROPERTY_CALIBRATION_ACTIVE);
        add(d.subscribable_properties, PLATMOD_PROPERTY_CALIBRATION_ACTIVE);
        if (st.calibration_id.valid) add_property(d, PLATMOD_PROPERTY_CALIBRATION_ID, true, false, true);
        if (st.remote_wake.valid) add_property(d, PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE, true, true, false);
        if (st.power_save.valid) add_property(d, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE, true, true, true);
        if (st.exclusive_mode.valid) add_property(d, PLATMOD_PROPERTY_EXCLUSIVE_MODE, true, true, true);
    } else {
        add(d.subscribable_properties, PLATMOD_PROPERTY_CALIBRATION_ACTIVE);
    }
    const bool vr = starts(st.generation, "VR");
    if (vr) add_property(d, PLATMOD_PROPERTY_LENS_CONFIGURATION, true, true, false);
    if (st.capabilities_valid && st.enabled_eye_capable) add_property(d, PLATMOD_PROPERTY_ENABLED_EYE, true, true, true);

    add(d.streams, PLATMOD_STREAM_CUSTOM);
    // The custom stream is always offered, but head pose only with the service up and supporting
    // it.
    if (service_up(m) && services_supports_feature(&m->service, SERVICES_FEATURE_HEADPOSE))
        add(d.streams, PLATMOD_STREAM_HEAD_POSE);
    // Maps each stored tracker stream id to announced streams: derived presence rides on id 1 and
    // native presence on id 4. Unknown ids add nothing.
    const uint32_t kept = std::min(st.stream_type_count, k_max_stream_types);
    for (uint32_t i = 0; i < kept; ++i) {
        switch (st.stream_types[i].id) {
        case 1:
            for (uint32_t s : {PLATMOD_STREAM_GAZE_POINT, PLATMOD_STREAM_GAZE_ORIGIN,
                               PLATMOD_STREAM_EYE_POSITION_NORMALIZED, PLATMOD_STREAM_ADVANCED_GAZE})
                add(d.streams, s);
            if (m->presence_source == SOURCE_DERIVED) add(d.streams, PLATMOD_STREAM_USER_PRESENCE);
            break;
        case 4:
            if (m->presence_source == SOURCE_NATIVE) add(d.streams, PLATMOD_STREAM_USER_PRESENCE);
            break;
        case 11: add(d.streams, PLATMOD_STREAM_IMAGE_COLLECTION); break;
        case 8: add(d.streams, PLATMOD_STREAM_DIAGNOSTICS_IMAGE); break;
        case 5:
            // The wearable compound is built once even if id 5 repeats; its members are the
            // consecutive ids from PUPIL_DIAMETER to 3D_GAZE_COMBINED.
            if (d.compound_stream_count == 0) {
                platmod_compound_stream_entry_t &c = d.compound_streams[0];
                c.compound_stream = PLATMOD_COMPOUND_STREAM_WEARABLE;
                for (uint32_t s = PLATMOD_STREAM_WEARABLE_PUPIL_DIAMETER; s <= PLATMOD_STREAM_WEARABLE_3D_GAZE_COMBINED; ++s)
                    c.members[c.member_count++] = s;
                d.compound_stream_count = 1;
            }
            break;
        default: break;
        }
    }

    // Two commands are always offered. A generation starting "VR" gets one set and a generation
    // that is anything but exactly "Vantlite" gets the other, while "Vantlite" gets no extra
    // commands.
    add(d.commands, PLATMOD_COMMAND_CUSTOM_COMMAND);
    add(d.commands, PLATMOD_COMMAND_TIMESTAMP_GET);
    if (vr) {
        for (uint32_t c : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 9u}) add(d.commands, c);
    } else if (std::strcmp(st.generation, "Vantlite") != 0) {
        for (uint32_t c : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u}) add(d.commands, c);
    }

    d.device_info_valid = 1;
    copy_text(d.serial_number, st.serial_number);
    copy_text(d.model, st.model);
    copy_text(d.generation, st.generation);
    copy_text(d.firmware_version, st.firmware_version);
    copy_text(d.integration_type, st.integration_type);
    copy_text(d.platform_type, st.platform_type);
    copy_text(d.sub_platform_type, st.sub_platform_type);

    tracker_geometry_mounting_t mounting{};
    // The mounting is read on each announcement and stored in state, which is why publish carries
    // it across connects.
    if (tracker_get_geometry_mounting(m->tracker, &mounting) == TRACKER_ERROR_NO_ERROR) {
        d.geometry_mounting_valid = 1;
        std::memcpy(&d.geometry_mounting, &mounting, sizeof mounting);
        sif_mutex_guard state(m->state_mutex);
        m->state.geometry_mounting = mounting;
        m->state.geometry_mounting_valid = true;
    }
}

} // namespace

extern "C" {

int platmod_get_api_version(void) {
    return PLATMOD_API_VERSION;
}

int platmod_get_uuid(char *buffer, uint32_t size) {
    sif_get_uuid(buffer, size);
    // Always reports success once sif_get_uuid has filled the buffer.
    return 1;
}

platmod_error_t platmod_create(platmod_t **out, const platmod_legacy_create_config *config) {
    // The module lives in the caller's block, so its size and alignment are checked here. The
    // memset leaves tracker, sif and the mutexes null, which platmod_stop relies on.
    if (!out || !config || !config->memory || config->memory_size < sizeof(platmod_t) ||
        reinterpret_cast<uintptr_t>(config->memory) % alignof(platmod_t) != 0 ||
        !text_fits(config->device_url) || !text_fits(config->device_id))
        return PLATMOD_ERROR_INVALID_PARAMETER;
    auto *m = static_cast<platmod_t *>(config->memory);
    std::memset(static_cast<void *>(m), 0, sizeof(platmod_t));
    m->api = config->api;
    m->alloc_user = config->alloc_user;
    m->alloc = config->alloc;
    m->free = config->free;
    copy_text(m->url, config->device_url);
    copy_text(m->device_id, config->device_id);
    *out = m;
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_start(platmod_t *m, platmod_device_list_change_callback_t callback, void *user,
                              platmod_log_t log) {
    const char *fn = "platmod_start";
    // The log is required; the device-list callback may be null.
    if (!m || !log.log) return PLATMOD_ERROR_INVALID_PARAMETER;
    m->log = log;
    // The sif context is placed in the module's own storage, so start allocates nothing for it.
    m->sif = sif_context_create(4, 0, 0, m->sif_storage, sizeof m->sif_storage);
    if (m->sif) {
        m->ring_mutex = sif_mutex_create(m->sif);
        m->subscriber_mutex = sif_mutex_create(m->sif);
        m->state_mutex = sif_mutex_create(m->sif);
        m->service_mutex = sif_mutex_create(m->sif);
    }
    // Mutexes already created stay in m after a failure; platmod_stop destroys whichever are
    // non-null.
    if (!m->sif || !m->ring_mutex || !m->subscriber_mutex || !m->state_mutex || !m->service_mutex)
        return PLATMOD_FAIL(m, PLATMOD_ERROR_INTERNAL, fn);
    m->last_delivered_presence = 0;
    m->foveated_last[0] = m->foveated_last[1] = std::numeric_limits<float>::max();

    tracker_config_t config;
    std::memset(&config, 0, sizeof config);
    copy_text(config.url, m->url);
    // Every receiver gets the module as its user pointer.
    config.user = m;
    config.gaze_data_receiver = receive_gaze_tracker;
    config.presence_receiver = receive_presence_tracker;
    config.image_receiver = receive_image_tracker;
    config.clean_ir_receiver = receive_clean_ir_tracker;
    config.wearable_receiver = receive_wearable_tracker;
    config.diagnostics_image_receiver = receive_diagnostics_image_tracker;
    config.digital_syncport_receiver = receive_digital_syncport_tracker;
    config.notification_receiver = receive_notification_tracker;
    config.image_collection_receiver = receive_image_collection_tracker;
    config.custom_stream_receiver = receive_custom_data_tracker;
    const tracker_custom_alloc_t alloc{m, tracker_alloc_callback, tracker_free_callback};
    const logging_setup logging{tracker_log_to_api_log, 0, "legacy-tracker", m};
    tracker_t *tracker = nullptr;
    // The tracker lives in the module's tracker_memory, and on_tracker_connected runs setup during
    // this call.
    const tracker_error_t e = tracker_create(&tracker, &config, &alloc, logging, &m->tracker_memory,
                                             sizeof m->tracker_memory, on_tracker_connected, m);
    if (e != TRACKER_ERROR_NO_ERROR) {
        // A tracker that failed its connect has torn itself down.
        m->tracker = nullptr;
        return tracker_connect_error(m, e, fn);
    }
    m->tracker = tracker;

    // The service starts after the tracker, and the announcement is built after both, so head pose
    // can be offered.
    service_start(m);

    platmod_device_list_changed_data_t record;
    build_device_record(m, record);
    // Device handle 0 is the one platmod_is_valid_device_handle accepts.
    if (callback) callback(m, 0, &record, user);
    return PLATMOD_ERROR_NO_ERROR;
}

// This module's tracker has no cut: a request in flight ends with its own time-out, and the stop
// that follows waits for it.
platmod_error_t platmod_cancel_requests(platmod_t *m) { return m ? PLATMOD_ERROR_NO_ERROR : PLATMOD_ERROR_INVALID_PARAMETER; }

platmod_error_t platmod_stop(platmod_t *m) {
    // Order matters: the service and tracker go first, so no receiver fills a ring after it is
    // emptied. The mutexes go last, because emptying takes ring_mutex.
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (m->service_ready) {
        services_term(&m->service);
        m->service_ready = false;
        __atomic_store_n(&m->service_up, false, __ATOMIC_RELEASE);
    }
    if (m->tracker) {
        tracker_destroy(m->tracker);
        m->tracker = nullptr;
    }
    {
        sif_mutex_guard rings(m->ring_mutex);
        empty_rings(m);
        // Each image slot set's buffer is freed and the set reset, so a later start begins without
        // a buffer.
        for (image_slots_t *slots : {&m->image_slots, &m->clean_ir_slots, &m->diagnostics_slots}) {
            module_free(m, slots->buffer);
            *slots = image_slots_t{};
        }
    }
    for (sif_mutex **mutex : {&m->subscriber_mutex, &m->ring_mutex, &m->state_mutex, &m->service_mutex}) {
        if (*mutex) sif_mutex_destroy(*mutex);
        *mutex = nullptr;
    }
    if (m->sif) sif_context_destroy(m->sif);
    m->sif = nullptr;
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_destroy(platmod_t *m) {
    // Nothing is released here, because the block belongs to the caller; the tracker, service and
    // mutexes are released by platmod_stop.
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    std::memset(static_cast<void *>(m), 0, sizeof(platmod_t));
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_reconnect(platmod_t *m) {
    const char *fn = "platmod_reconnect";
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (!m->tracker) return PLATMOD_FAIL(m, PLATMOD_ERROR_INTERNAL, fn);
    // Reruns the same setup as a first connect; unlike tracker_connect_error, no error maps to
    // INVALID_PARAMETER.
    const tracker_error_t e = tracker_reconnect(m->tracker, setup_device_info, m);
    if (e != TRACKER_ERROR_NO_ERROR) {
        const platmod_error_t r = e == TRACKER_ERROR_CONNECTION_FAILED || e == TRACKER_ERROR_FIRMWARE_NO_RESPONSE
                                      ? PLATMOD_ERROR_CONNECTION_FAILED
                                      : PLATMOD_ERROR_INTERNAL;
        const platmod_error_t logged = PLATMOD_FAIL(m, r, fn);
        // Marking the tracker lost makes tracker_log_to_api_log lower its later lines to debug;
        // success clears the mark.
        set_tracker_lost(m, true);
        return logged;
    }
    set_tracker_lost(m, false);
    // The tracker is back whether or not the service answers: it stays optional here too.
    service_reconnect(m);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_get_build_version(platmod_t * /*module*/, char version[PLATMOD_BUILD_VERSION_SIZE]) {
    if (!version) return PLATMOD_ERROR_INVALID_PARAMETER;
    // snprintf cuts the text to PLATMOD_BUILD_VERSION_SIZE, terminator included.
    std::snprintf(version, PLATMOD_BUILD_VERSION_SIZE, "Legacy ZVP (%d.%d.%d/%d)", QIVRA_API_VERSION_MAJOR,
                  QIVRA_API_VERSION_MINOR, QIVRA_API_VERSION_PATCH, QIVRA_API_VERSION_BUILD);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t * /*module*/) {
    // All bits set, which platmod_is_valid_device_handle never accepts.
    return ~platmod_device_handle_t(0);
}

bool platmod_is_valid_device_handle(platmod_t * /*module*/, platmod_device_handle_t handle) {
    // Only handle 0, the single device start announces, is valid.
    return handle == 0;
}

void *platmod_get_log_user(platmod_t *m) { return m ? m->log.user : nullptr; }

platmod_error_t platmod_get_wait_objects(platmod_t *m, platmod_transports_t *transports) {
    // Null arguments and a missing tracker report INTERNAL, not INVALID_PARAMETER.
    if (!m || !transports || !m->tracker) return PLATMOD_ERROR_INTERNAL;
    tracker_transports_t t{};
    if (tracker_acquire_transports(m->tracker, &t) != TRACKER_ERROR_NO_ERROR) return PLATMOD_ERROR_INTERNAL;
    // The connection only when held: a reconnect on another thread replaces it otherwise.
    transports->tracker_client = t.client;
    transports->call_signal = m->tracker->call_signal;
    transports->packet_signal = m->tracker->data_signal;
    transports->service_wait_object = platmod_zvp_watch_service(m);
    return PLATMOD_ERROR_NO_ERROR;
}

void platmod_release_wait_objects(platmod_t *m) {
    // Pairs with platmod_get_wait_objects: releases the tracker transports, then the service's.
    if (!m || !m->tracker) return;
    const tracker_error_t e = tracker_release_transports(m->tracker);
    if (e != TRACKER_ERROR_NO_ERROR) PLATMOD_TRACKER_FAIL(m, e, "platmod_release_wait_objects");
    platmod_zvp_unwatch_service(m);
}

bool platmod_zvp_watch_tracker(platmod_t *m, platmod_transports_t *transports) {
    *transports = {};
    if (!m || !m->tracker) return false;
    tracker_transports_t t{};
    const bool connected = tracker_watch_transports(m->tracker, &t) == TRACKER_ERROR_NO_ERROR;
    transports->tracker_client = t.client;
    transports->packet_signal = m->tracker->data_signal;
    return connected;
}

transport_wait_object_t *platmod_zvp_watch_service(platmod_t *m) {
    // A lost service's channel would wake every wait at once: only a connected one is handed on,
    // and only while the service may be read (a flooding one has spent its window's poses). Of
    // what the channel brings only head poses reach a callback: without their subscriber, the
    // service's pushes (it may send poses nobody asked for) are the tick's to read and drop, and
    // would wake a wait for nothing.
    return m && service_up(m) && slot_set(m, m->streams[STREAM_HEAD_POSE]) && platmod_legacy::head_pose_budget_left(m)
               ? services_acquire_subscription_transport(&m->service, nullptr)
               : nullptr;
}

void platmod_zvp_unwatch_service(platmod_t *m) {
    // Gives back only what this thread's acquire took, whatever the service did meanwhile.
    if (m && m->service_ready) services_release_subscription_transport(&m->service);
}

bool platmod_zvp_tracker_called(platmod_t *m) { return m && tracker_call_under_way(m->tracker); }

bool platmod_zvp_watch_data(platmod_t *m, transport_signal_t *signal) {
    // True only when the tracker accepted the signal as a data watch.
    return m && m->tracker && tracker_watch_data(m->tracker, signal) != 0;
}

void platmod_zvp_unwatch_data(platmod_t *m, transport_signal_t *signal) {
    if (m && m->tracker) tracker_unwatch_data(m->tracker, signal);
}

void platmod_zvp_raise_data_signal(platmod_t *m) {
    // Raises the data signal only when the tracker has one.
    if (m && m->tracker && m->tracker->data_signal) tracker_raise_data(m->tracker);
}

bool platmod_data_in_buffer(platmod_t *m) {
    if (!m) return false;
    sif_mutex_guard rings(m->ring_mutex);
    // Reports true when any ring holds an entry, checked under ring_mutex.
    return !m->gaze.empty() || !m->wearable.empty() || !m->image.empty() || !m->clean_ir.empty() ||
           !m->head_pose.empty() || !m->diagnostics.empty() || !m->sync_port.empty() ||
           !m->image_collection.empty() || !m->presence.empty() || !m->state_change.empty() || !m->custom.empty();
}

uint32_t platmod_zvp_pieces_read(platmod_t *m) {
    // Sequentially consistent read of the tracker's counter; 0 with no module or tracker.
    return m && m->tracker ? __atomic_load_n(&m->tracker->pieces_read, __ATOMIC_SEQ_CST) : 0;
}

uint32_t platmod_zvp_inflow(platmod_t *m) {
    if (!m) return 0;
    sif_mutex_guard rings(m->ring_mutex);
    // Sum of every ring's push counter under ring_mutex; uint32_t arithmetic wraps.
    return m->gaze.pushes + m->wearable.pushes + m->image.pushes + m->clean_ir.pushes + m->head_pose.pushes +
           m->diagnostics.pushes + m->sync_port.pushes + m->image_collection.pushes + m->presence.pushes +
           m->state_change.pushes + m->custom.pushes;
}

int platmod_clear_buffers(platmod_t *m) {
    if (!m) return 0;
    // Pending tracker data is processed first, so it is dropped with the rings instead of arriving
    // after the clear; the return value is always 0.
    if (m->tracker) tracker_process_data(m->tracker);
    sif_mutex_guard rings(m->ring_mutex);
    empty_rings(m);
    return 0;
}

} // extern "C"
