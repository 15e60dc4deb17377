// Tracker notifications: taken from the tracker's thread to the device's processing thread, which
// applies them to the cached values and the property subscribers, copies the tracker's calibration
// into the settings store when it differs from the stored one, and refreshes the track box.
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/platmod/platmod_internal.h"
#include "runtime/platmod/setman.h"

namespace platmod {

namespace {

void apply_notification(platmod_device_t *d, const tracker_notification_t &n) {
    auto &status = d->status;
    switch (n.type) {
    case TRACKER_NOTIFICATION_CALIBRATION_STARTED:
    case TRACKER_NOTIFICATION_CALIBRATION_STOPPED: {
        // The start or stop command may have said this change already.
        const uint32_t active = n.type == TRACKER_NOTIFICATION_CALIBRATION_STARTED ? 1 : 0;
        const bool changed = status.calibration_active.value != active;
        status.calibration_active.value = active;
        if (changed) deliver(d, d->on_calibration_active, active);
        break;
    }
    case TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED:
        // The tracker counts eyes from 1 (both 3), the host from 0 (both 2).
        if (n.value.eye >= TRACKER_ENABLED_EYE_LEFT && n.value.eye <= TRACKER_ENABLED_EYE_BOTH)
            deliver(d, d->on_enabled_eye, uint32_t(n.value.eye - 1));
        break;
    case TRACKER_NOTIFICATION_EXCLUSIVE_MODE_ON:
    case TRACKER_NOTIFICATION_EXCLUSIVE_MODE_OFF:
        deliver(d, d->on_exclusive_mode, uint32_t(n.type == TRACKER_NOTIFICATION_EXCLUSIVE_MODE_ON ? 1 : 0));
        break;
    case TRACKER_NOTIFICATION_TRACK_BOX_CHANGED: d->track_box_changed = true; break;
    case TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED: {
        static_assert(sizeof d->display_area == sizeof n.value.points, "nine floats");
        std::memcpy(&d->display_area, n.value.points, sizeof d->display_area);
        d->display_area_valid = true;
        platmod_display_area_t area;
        static_assert(sizeof area == sizeof d->display_area, "three corners");
        std::memcpy(&area, &d->display_area, sizeof area);
        deliver(d, d->on_display_area, static_cast<const platmod_display_area_t *>(&area));
        break;
    }
    case TRACKER_NOTIFICATION_POWER_SAVE_ON:
    case TRACKER_NOTIFICATION_POWER_SAVE_OFF: {
        const uint32_t on = n.type == TRACKER_NOTIFICATION_POWER_SAVE_ON ? 1 : 0;
        status.power_save_active.value = on;
        deliver(d, d->on_power_save_active, on);
        break;
    }
    case TRACKER_NOTIFICATION_DEVICE_RESUMED:
    case TRACKER_NOTIFICATION_DEVICE_PAUSED: {
        const uint32_t paused = n.type == TRACKER_NOTIFICATION_DEVICE_PAUSED ? 1 : 0;
        status.device_paused.value = paused;
        deliver(d, d->on_device_paused, paused);
        break;
    }
    case TRACKER_NOTIFICATION_CALIBRATION_ID:
        status.calibration_id.value = n.value.u32;
        d->calibration_id_updated = true;
        break;
    case TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED:
    case TRACKER_NOTIFICATION_FAULT_TEXT:
    case TRACKER_NOTIFICATION_WARNING_TEXT:
    case 2:
        break;
    default: PLATMOD_LOG(d->module, ERROR, "Invalid Notification type %d", int(n.type)); break;
    }
}

// The tracker reports the id of the calibration now in force: the store takes it when it differs
// from the stored one, whatever its id. The flag stays set when that fails; the next notification
// tries again.
void handle_calibration_id_updated(platmod_device_t *d) {
    const uint32_t id = d->status.calibration_id.value;
    if (id == 0) {
        d->calibration_id_updated = false;
        return;
    }
    if (take_calibration_in_force(d, id) == TRACKER_ERROR_NO_ERROR) d->calibration_id_updated = false;
}

void refresh_track_box(platmod_device_t *d) {
    d->track_box_changed = false;
    tracker_track_box_t box{};
    if (tracker_get_track_box(d->tracker, &box) != TRACKER_ERROR_NO_ERROR) {
        d->track_box_valid = false;
        return;
    }
    d->track_box = box;
    d->track_box_valid = true;
    platmod_track_box_t copy;
    static_assert(sizeof copy == sizeof box, "eight corners");
    std::memcpy(&copy, &box, sizeof copy);
    deliver(d, d->on_track_box, static_cast<const platmod_track_box_t *>(&copy));
}

}  // namespace

int receive_tracker_notification(void *user, const tracker_notification_t *notification) {
    auto *d = static_cast<platmod_device_t *>(user);
    if (!d || !notification) return 0;
    auto *m = static_cast<notification_message *>(tmq_alloc_msg(d->tmq, sizeof(notification_message)));
    if (!m) {
        PLATMOD_LOG(d->module, ERROR, "Notification %u of device %s lost: no free message",
                    unsigned(notification->type), d->url);
        return 0;
    }
    m->kind = notification_event;
    m->notification = *notification;
    if (tmq_msg_post(nullptr, d->process_queue, m) != 0) {
        tmq_free_msg(m);
        PLATMOD_LOG(d->module, ERROR, "Notification %u of device %s lost: it could not be queued",
                    unsigned(notification->type), d->url);
        return 0;
    }
    return 1;
}

int processing_thread_func(sif_thread *, const char *, void *user) {
    auto *d = static_cast<platmod_device_t *>(user);
    for (;;) {
        void *raw = tmq_msg_retrieve(d->process_queue, nullptr, nullptr);
        if (!raw) return 0;
        uint32_t kind;
        std::memcpy(&kind, raw, sizeof kind);
        if (kind == notification_quit) {
            tmq_free_msg(raw);
            return 0;
        }
        if (kind == notification_event) {
            const auto *m = static_cast<const notification_message *>(raw);
            {
                sif_mutex_guard g(d->connection_mutex);
                apply_notification(d, m->notification);
            }
            sif_mutex_guard g(d->connection_mutex);
            if (d->calibration_id_updated) handle_calibration_id_updated(d);
            if (d->track_box_changed) refresh_track_box(d);
        }
        tmq_free_msg(raw);
    }
}

bool same_calibration(const setman_value_t &stored, uint32_t id, std::span<const uint8_t> blob) {
    const setman_calibration_t &c = stored.u.calibration;
    return c.id == id && c.size == blob.size() && (blob.empty() || std::memcmp(c.data, blob.data(), blob.size()) == 0);
}

tracker_error_t retrieve_calibration(tracker_t *tracker, std::vector<uint8_t> &blob) {
    blob.clear();
    const auto receive = [](const void *data, uint32_t size, void *user) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        static_cast<std::vector<uint8_t> *>(user)->assign(bytes, bytes + (bytes ? size : 0));
    };
    return tracker_calibration_retrieve(tracker, receive, &blob);
}

tracker_error_t take_calibration_in_force(platmod_device_t *d, uint32_t id) {
    setman_value_t stored{};
    const setman_error_t fetched = setman_fetch(d->store, SETMAN_HANDLER_CALIBRATION, &stored);
    std::unique_ptr<setman_value_t, void (*)(setman_value_t *)> release(&stored, setman_value_free);
    if (fetched != SETMAN_ERROR_NO_ERROR && fetched != SETMAN_ERROR_NOT_VALID) {
        PLATMOD_LOG(d->module, ERROR, "setman_fetch() failed when getting calibration");
        return TRACKER_ERROR_OPERATION_FAILED;
    }
    std::vector<uint8_t> blob;
    const tracker_error_t e = retrieve_calibration(d->tracker, blob);
    if (e != TRACKER_ERROR_NO_ERROR) {
        char name[64];
        PLATMOD_LOG(d->module, ERROR, "Tracker error %s with device %s during calibration_retrieve",
                    tracker_error_name(e, name), d->url);
        return e;
    }
    // A command's own retrieve of no calibration at all keeps nothing; what the tracker reported
    // by its id is kept as it hands it out.
    const bool reported = id != 0;
    if (!reported) {
        id = calibration_blob_readable(blob.data(), uint32_t(blob.size())) ? calibration_blob_id(blob.data())
                                                                             : d->status.calibration_id.value;
    }
    // No calibration in force: nothing to keep (a cleared one is forgotten where it is cleared).
    if (id == 0 || (!reported && blob.empty())) return TRACKER_ERROR_NO_ERROR;
    // The store already holds it: a calibration the runtime put back itself is no new one.
    if (fetched == SETMAN_ERROR_NO_ERROR && same_calibration(stored, id, blob)) return TRACKER_ERROR_NO_ERROR;
    setman_value_t value{};
    value.handler_id = SETMAN_HANDLER_CALIBRATION;
    value.u.calibration.size = uint32_t(blob.size());
    value.u.calibration.data = blob.data(); // copied by the store
    value.u.calibration.id = id;
    setman_error_t kept = setman_store(d->store, SETMAN_HANDLER_CALIBRATION, &value);
    if (kept == SETMAN_ERROR_NO_ERROR) kept = setman_commit(d->store, SETMAN_HANDLER_CALIBRATION);
    if (kept == SETMAN_ERROR_NO_ERROR)
        PLATMOD_LOG(d->module, INFO, "Commited new calibration with ID %u, size %d", id, int(blob.size()));
    else
        PLATMOD_LOG(d->module, ERROR, "Could not keep calibration with ID %u of device %s: %s", id, d->url,
                    setman_error_name(kept));
    deliver(d, d->on_calibration_id, id);
    return TRACKER_ERROR_NO_ERROR;
}

void keep_answered_calibration(platmod_device_t *d) {
    {
        // The processing thread takes the tracker's calibration under the same mutex: the two
        // never interleave a retrieve and a commit, so an older one cannot land after a newer.
        sif_mutex_guard g(d->connection_mutex);
        // A tracker without an entry (a serial that is no plain name) keeps nothing.
        if (d->store == SETMAN_INVALID_HANDLE) return;
        if (take_calibration_in_force(d, 0) != TRACKER_ERROR_NO_ERROR) return;
    }
    (void)setman_wait_stored(d->store, SETMAN_HANDLER_CALIBRATION, k_answer_stored_wait_ms);
}

}  // namespace platmod
