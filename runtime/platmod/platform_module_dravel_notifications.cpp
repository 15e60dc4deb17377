// Tracker notifications: taken from the tracker's thread to the device's processing thread, which
// applies them to the cached values and the property subscribers, copies a new calibration from
// the tracker into the settings store, and refreshes the track box.
#include <cstring>

#include "runtime/platmod/platmod_internal.h"
#include "runtime/platmod/setman.h"

namespace platmod {

namespace {

struct calibration_context {
    platmod_device_t *device;
    uint32_t id;
};

void apply_notification(platmod_device_t *d, const tracker_notification_t &n) {
    auto &status = d->status;
    switch (n.type) {
    case TRACKER_NOTIFICATION_CALIBRATION_STARTED:
    case TRACKER_NOTIFICATION_CALIBRATION_STOPPED: {
        const uint32_t active = n.type == TRACKER_NOTIFICATION_CALIBRATION_STARTED ? 1 : 0;
        status.calibration_active.value = active;
        deliver(d, d->on_calibration_active, active);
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

// Copies the tracker's calibration into the store once the tracker reports an id the store does
// not hold. The flag stays set when that fails; the next notification tries again.
void handle_calibration_id_updated(platmod_device_t *d) {
    const uint32_t id = d->status.calibration_id.value;
    if (id == 0) {
        d->calibration_id_updated = false;
        return;
    }
    setman_value_t stored{};
    const setman_error_t fetched = setman_fetch(d->store, SETMAN_HANDLER_CALIBRATION, &stored);
    uint32_t stored_id = 0;
    if (fetched == SETMAN_ERROR_NO_ERROR) {
        stored_id = stored.u.calibration.id;
        setman_value_free(&stored);
    } else if (fetched != SETMAN_ERROR_NOT_VALID) {
        PLATMOD_LOG(d->module, ERROR, "setman_fetch() failed when getting calibration");
        return;
    }
    if (stored_id == id) {
        d->calibration_id_updated = false;
        return;
    }
    calibration_context context{d, id};
    const tracker_error_t e = tracker_calibration_retrieve(d->tracker, calibration_receive_and_commit, &context);
    if (e != TRACKER_ERROR_NO_ERROR) {
        char name[64];
        PLATMOD_LOG(d->module, ERROR, "Tracker error %s with device %s during calibration_retrieve",
                    tracker_error_name(e, name), d->url);
        return;
    }
    deliver(d, d->on_calibration_id, id);
    d->calibration_id_updated = false;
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

void calibration_receive_and_commit(const void *data, uint32_t size, void *user) {
    auto *context = static_cast<calibration_context *>(user);
    platmod_device_t *d = context->device;
    setman_value_t value{};
    value.handler_id = SETMAN_HANDLER_CALIBRATION;
    value.u.calibration.size = size;
    value.u.calibration.data = static_cast<uint8_t *>(const_cast<void *>(data)); // copied by the store
    value.u.calibration.id = context->id;
    setman_error_t e = setman_store(d->store, SETMAN_HANDLER_CALIBRATION, &value);
    if (e == SETMAN_ERROR_NO_ERROR) e = setman_commit(d->store, SETMAN_HANDLER_CALIBRATION);
    if (e == SETMAN_ERROR_NO_ERROR)
        PLATMOD_LOG(d->module, INFO, "Commited new calibration with ID %u, size %d", context->id, int(size));
    else
        PLATMOD_LOG(d->module, ERROR, "Could not keep calibration with ID %u of device %s: %s", context->id, d->url,
                    setman_error_name(e));
}

}  // namespace platmod
