// Property cache of one device.
#include "foundation/qivra_build.h"
#include "ipc/property_cache.h"

#include <cstring>

#include "foundation/sif/sif.h"

namespace {

// Refusing id 0 and ids at or above PRP_PROPERTYCOUNT keeps every slots[] index in range, since
// slots has exactly PRP_PROPERTYCOUNT entries.
bool known(uint32_t property) { return property >= 1 && property < PRP_PROPERTYCOUNT; }

// Only these ids are cleared by property_cache_remove; any other id, such as the device name,
// stays cached until property_cache_remove_all.
bool subscribable(uint32_t property) {
    switch (property) {
    case PRP_PROPERTY_ENUM_DISPLAY_AREA:
    case PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE:
    case PRP_PROPERTY_ENUM_DEVICE_PAUSED:
    case PRP_PROPERTY_ENUM_EXCLUSIVE_MODE:
    case PRP_PROPERTY_ENUM_CALIBRATION_ID:
    case PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE:
    case PRP_PROPERTY_ENUM_USER_PRESENCE:
    case PRP_PROPERTY_ENUM_FACE_ID_STATE:
    case PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS:
    case PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE:
    case PRP_PROPERTY_ENUM_ENABLED_EYE:
        return true;
    default:
        return false;
    }
}

// Copies one property's value in its own type, so a value never carries bytes of another
// member of the union.
void copy_value(uint32_t property, prp_property_union_t &to, const prp_property_union_t &from) {
    // An id with no case here copies nothing.
    switch (property) {
    case PRP_PROPERTY_ENUM_DISPLAY_AREA: to.display_area = from.display_area; break;
    case PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE: to.power_save_active = from.power_save_active; break;
    case PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE: to.remote_wake_active = from.remote_wake_active; break;
    case PRP_PROPERTY_ENUM_DEVICE_PAUSED: to.device_paused = from.device_paused; break;
    case PRP_PROPERTY_ENUM_EXCLUSIVE_MODE: to.exclusive_mode = from.exclusive_mode; break;
    case PRP_PROPERTY_ENUM_CALIBRATION_ID: to.calibration_id = from.calibration_id; break;
    case PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE: to.calibration_active = from.calibration_active; break;
    // The device name is an array, so it is copied byte for byte over its full size rather than
    // assigned.
    case PRP_PROPERTY_ENUM_DEVICE_NAME:
        std::memcpy(to.device_name, from.device_name, sizeof to.device_name);
        break;
    case PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY:
        to.advanced_gaze_output_frequency = from.advanced_gaze_output_frequency;
        break;
    case PRP_PROPERTY_ENUM_LENS_CONFIGURATION: to.lens_configuration = from.lens_configuration; break;
    case PRP_PROPERTY_ENUM_USER_PRESENCE: to.user_presence = from.user_presence; break;
    case PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION:
        to.hardware_configuration = from.hardware_configuration;
        break;
    case PRP_PROPERTY_ENUM_FACE_ID_STATE: to.face_id_state = from.face_id_state; break;
    case PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS: to.face_id_parameters = from.face_id_parameters; break;
    case PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE:
        to.track_box_combined_gaze = from.track_box_combined_gaze;
        break;
    case PRP_PROPERTY_ENUM_ENABLED_EYE: to.enabled_eye = from.enabled_eye; break;
    default: break;
    }
}

} // namespace

// Only the mutex is set up; the slots keep whatever the owner zeroed. On failure this returns
// false and leaves cache->mutex null.
bool property_cache_create(sif_ctx *context, property_cache_t *cache) {
    if (context == nullptr || cache == nullptr) return false;
    cache->mutex = sif_mutex_create(context);
    return cache->mutex != nullptr;
}

// Nulling the mutex afterwards makes a second destroy return early.
void property_cache_destroy(property_cache_t *cache) {
    if (cache == nullptr || cache->mutex == nullptr) return;
    sif_mutex_destroy(cache->mutex);
    cache->mutex = nullptr;
}

bool property_cache_update(property_cache_t *cache, const prp_property_notification_t *notification) {
    if (cache == nullptr || notification == nullptr || !known(notification->property)) return false;
    sif_mutex_guard lock(cache->mutex);
    property_cache_t::slot_t &slot = cache->slots[notification->property];
    // Read before the copy, so the first notification for a property returns true and every repeat
    // returns false.
    bool first = !slot.has_value;
    copy_value(notification->property, slot.value, notification->value);
    // Set after the copy under the lock, so a reader holding the lock never sees the flag without
    // the value.
    slot.has_value = true;
    return first;
}

bool property_cache_get(property_cache_t *cache, prp_command_property_notifications_start_response_t *response) {
    // The response both names the slot, through its property field, and receives the copy in its
    // value field.
    if (cache == nullptr || response == nullptr || !known(response->property)) return false;
    sif_mutex_guard lock(cache->mutex);
    const property_cache_t::slot_t &slot = cache->slots[response->property];
    // Without a cached value, response->value is left exactly as the caller passed it.
    if (!slot.has_value) return false;
    copy_value(response->property, response->value, slot.value);
    return true;
}

void property_cache_remove(property_cache_t *cache, prp_property_enum_t property) {
    // Ids that cannot be subscribed return before any lock is taken.
    if (cache == nullptr || !subscribable(property)) return;
    sif_mutex_guard lock(cache->mutex);
    // Only the flag is cleared; the old bytes stay in place, but property_cache_get refuses them
    // while has_value is false.
    cache->slots[property].has_value = false;
}

void property_cache_remove_all(property_cache_t *cache) {
    if (cache == nullptr) return;
    sif_mutex_guard lock(cache->mutex);
    // Unlike single removal, this also zeroes every value, slot 0 included.
    for (property_cache_t::slot_t &slot : cache->slots) {
        slot.has_value = false;
        std::memset(&slot.value, 0, sizeof slot.value);
    }
}
