// The last value the platform module reported for each property of one device.
#ifndef QIVRA_IPC_PROPERTY_CACHE_H
#define QIVRA_IPC_PROPERTY_CACHE_H

#include "foundation/qivra_build.h"

#include "foundation/prp/prp.h"
#include "foundation/sif/sif.h"

// One slot per property id 1 to 16, each with its has-value flag and the value in the type the
// PRP model gives it. Without a mutex (creation failed) every operation runs unlocked.
struct property_cache_t {
    sif_mutex *mutex;
    struct slot_t {
        bool has_value;
        prp_property_union_t value;
    } slots[PRP_PROPERTYCOUNT]; // slot 0 is never used
};

// Takes the mutex from `context`; the cache must be zeroed by its owner.
bool property_cache_create(sif_ctx *context, property_cache_t *cache);
void property_cache_destroy(property_cache_t *cache);
// True when the property had no value before; false when a value was replaced, or for id 0 or
// above 16 (nothing stored).
bool property_cache_update(property_cache_t *cache, const prp_property_notification_t *notification);
// Copies the cached value of the property the response names; false (nothing copied) without one.
bool property_cache_get(property_cache_t *cache, prp_command_property_notifications_start_response_t *response);
// Forgets one property a client can subscribe to (1, 2, 4, 5, 6, 7, 11, 13, 14, 15, 16); other
// ids are ignored.
void property_cache_remove(property_cache_t *cache, prp_property_enum_t property);
void property_cache_remove_all(property_cache_t *cache);

#endif
