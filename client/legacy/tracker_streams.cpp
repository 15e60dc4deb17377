// Rows and notifications from the command connection to the receivers of tracker_config_t.
#include "foundation/qivra_build.h"

#include "client/legacy/tracker_internal.h"

namespace tracker_internal {

namespace {

// Whether the owner gave a receiver for a stream kind; null for kinds that are dropped.
const void *receiver_of(const tracker_config_t &c, uint32_t stream_type) {
    switch (stream_type) {
    case 1: return reinterpret_cast<const void *>(c.gaze_data_receiver);
    case 2: return reinterpret_cast<const void *>(c.image_receiver);
    case 3: return reinterpret_cast<const void *>(c.clean_ir_receiver);
    case 5: return reinterpret_cast<const void *>(c.presence_receiver);
    case 6: return reinterpret_cast<const void *>(c.wearable_receiver);
    case 8: return reinterpret_cast<const void *>(c.custom_stream_receiver);
    case 9: return reinterpret_cast<const void *>(c.diagnostics_image_receiver);
    case 10: return reinterpret_cast<const void *>(c.digital_syncport_receiver);
    case 11: return reinterpret_cast<const void *>(c.image_collection_receiver);
    default: return nullptr;
    }
}

bool routed_kind(uint32_t stream_type) {
    return stream_type >= 1 && stream_type <= 11 && stream_type != 4 && stream_type != 7;
}

}  // namespace

// The records are not decoded yet: a row of a kind the tracker streams is refused whether or not
// a receiver waits for it, so that an owner never takes silence for delivery.
tracker_error_t route_stream_data(tracker_t *t, const zvp_message_t &message) {
    if (!routed_kind(message.stream_type)) return TRACKER_ERROR_NO_ERROR;
    (void)receiver_of(t->config, message.stream_type);
    return TRACKER_ERROR_OPERATION_FAILED;
}

tracker_error_t dispatch_tracker_notification(tracker_t *t, const zvp_message_t &message) {
    if (!t->config.notification_receiver) return TRACKER_ERROR_OPERATION_FAILED;
    return TRACKER_ERROR_OPERATION_FAILED;
}

}  // namespace tracker_internal
