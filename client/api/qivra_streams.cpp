// The streams family: gaze point, gaze origin, eye position, head pose, user position guide,
// secondary camera image, user presence and the device notifications.
#include <cstdio>

#include "client/api/api_device_calls.h"
#include "client/core/device_inprocess.h"

using namespace qivra_device;

namespace {

// The unit name written in this family's failure lines.
constexpr const char *streams_unit = "qivra_streams";

// The stream is captured by value, so the returned operation stays usable after this function
// returns.
qivra_api::prp_operation_t stream_start(prp_stream_enum_t stream) {
    return [stream](prp_client_t *client) { return prp_client_stream_start(client, stream); };
}
qivra_api::prp_operation_t stream_stop(prp_stream_enum_t stream) {
    return [stream](prp_client_t *client) { return prp_client_stream_stop(client, stream); };
}

// The gate is evaluated once, at the call, from what the device offers at that moment. A null
// device is refused before that evaluation reads it.
template <typename Callback>
qivra_error_t subscribe(qivra_device_t *device, const char *function, Callback callback, void *user_data,
                        slot_t slot, qivra_stream_t gate, prp_stream_enum_t stream) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return qivra_api::subscribe_slot({device, streams_unit, function}, slot, qivra_api::as_any(callback), user_data,
                                     supports_stream(device, gate), stream_start(stream));
}

qivra_error_t unsubscribe(qivra_device_t *device, const char *function, slot_t slot, qivra_stream_t gate,
                          prp_stream_enum_t stream) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // An older tracker's head pose comes and goes with the lumora service: whether it is offered
    // now does not decide its unsubscribe, the slot does (a subscribe refused while the service
    // was away left nothing to unsubscribe).
    const bool may_be_offered = gate == QIVRA_STREAM_HEAD_POSE && device->module;
    return qivra_api::unsubscribe_slot({device, streams_unit, function}, slot,
                                       may_be_offered || supports_stream(device, gate), stream_stop(stream));
}

// The three properties with slots of their own. The notifications subscription neither starts nor
// stops them, and its unsubscribe keeps their buffered records.
bool own_slot_property(uint32_t property) {
    return property == PRP_PROPERTY_ENUM_USER_PRESENCE || property == PRP_PROPERTY_ENUM_FACE_ID_STATE ||
           property == PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS;
}

// Returns a copy taken under the buffer mutex, so the callers' loops run over it without that lock
// held, including while they call the client.
prp_property_id_list_t notified_properties(qivra_device_t *device) {
    sif_mutex_guard lock(device->buffer_mutex);
    return device->connect_response.notification_properties;
}

// A refused start of one of the notified properties: the line names the property, and why
// where the code tells it.
qivra_error_t refused_notification(const qivra_api::call_t &call, qivra_error_t error, prp_property_enum_t property,
                                   int line) {
    // cause may return nothing; then the message ends after "started", with no colon.
    const char *why = call.cause(error);
    char cause[192];
    // With a cause, the message reads the property's name, then ": " and the cause. snprintf cuts
    // text longer than the 192-byte buffer instead of writing past it.
    std::snprintf(cause, sizeof cause, "the notifications of %s could not be started%s%s",
                  prp_property_enum_name(property), why ? ": " : "", why ? why : "");
    return call.fail_because(error, line, cause);
}

} // namespace

// Each expansion builds its function names by pasting, and stringifies the same name for the
// failure line. For example, gaze_point gives qivra_gaze_point_subscribe for both.
#define SIMPLE_STREAM(name, callback_t, slot, gate, stream)                                                 \
    qivra_error_t qivra_##name##_subscribe(qivra_device_t *device, callback_t callback, void *user_data) { \
        return subscribe(device, "qivra_" #name "_subscribe", callback, user_data, slot, gate, stream);     \
    }                                                                                                       \
    qivra_error_t qivra_##name##_unsubscribe(qivra_device_t *device) {                                      \
        return unsubscribe(device, "qivra_" #name "_unsubscribe", slot, gate, stream);                      \
    }

// Only head_pose's unsubscribe meets the in-process module exception in unsubscribe; the other
// three are gated on supports_stream alone.
SIMPLE_STREAM(gaze_point, qivra_gaze_point_callback_t, SLOT_GAZE_POINT, QIVRA_STREAM_GAZE_POINT,
              PRP_STREAM_ENUM_GAZE_POINT)
SIMPLE_STREAM(gaze_origin, qivra_gaze_origin_callback_t, SLOT_GAZE_ORIGIN, QIVRA_STREAM_GAZE_ORIGIN,
              PRP_STREAM_ENUM_GAZE_ORIGIN)
SIMPLE_STREAM(eye_position_normalized, qivra_eye_position_normalized_callback_t, SLOT_EYE_POSITION_NORMALIZED,
              QIVRA_STREAM_EYE_POSITION_NORMALIZED, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED)
SIMPLE_STREAM(head_pose, qivra_head_pose_callback_t, SLOT_HEAD_POSE, QIVRA_STREAM_HEAD_POSE,
              PRP_STREAM_ENUM_HEADPOSE)

qivra_error_t qivra_user_position_guide_subscribe(qivra_device_t *device,
                                                  qivra_user_position_guide_callback_t callback, void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // This stream is started as the compound user position guide stream, not through
    // prp_client_stream_start.
    return qivra_api::subscribe_slot(
        {device, streams_unit, __func__}, SLOT_USER_POSITION_GUIDE, qivra_api::as_any(callback), user_data,
        supports_stream(device, QIVRA_STREAM_USER_POSITION_GUIDE), [](prp_client_t *client) {
            return prp_client_compound_stream_start(client, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ);
        });
}

qivra_error_t qivra_user_position_guide_unsubscribe(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return qivra_api::unsubscribe_slot(
        {device, streams_unit, __func__}, SLOT_USER_POSITION_GUIDE, supports_stream(device, QIVRA_STREAM_USER_POSITION_GUIDE),
        [](prp_client_t *client) {
            return prp_client_compound_stream_stop(client, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ);
        });
}

qivra_error_t qivra_secondary_camera_image_subscribe(qivra_device_t *device,
                                                     qivra_secondary_camera_image_callback_t callback,
                                                     void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // A public subscription whose gate is the internal stream list.
    return qivra_api::subscribe_slot(
        {device, streams_unit, __func__}, SLOT_SECONDARY_CAMERA_IMAGE, qivra_api::as_any(callback), user_data,
        supports_internal_stream(device, QIVRA_INTERNAL_STREAM_SECONDARY_CAMERA_IMAGE),
        stream_start(PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE));
}

qivra_error_t qivra_secondary_camera_image_unsubscribe(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return qivra_api::unsubscribe_slot({device, streams_unit, __func__}, SLOT_SECONDARY_CAMERA_IMAGE,
                                       supports_internal_stream(device, QIVRA_INTERNAL_STREAM_SECONDARY_CAMERA_IMAGE),
                                       stream_stop(PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE));
}

qivra_error_t qivra_user_presence_subscribe(qivra_device_t *device, qivra_user_presence_callback_t callback,
                                            void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return qivra_api::subscribe_slot({device, streams_unit, __func__}, SLOT_USER_PRESENCE, qivra_api::as_any(callback),
                                     user_data, supports_stream(device, QIVRA_STREAM_USER_PRESENCE),
                                     [device](prp_client_t *) {
                                         // Runs before the notification start, whatever that start
                                         // then returns.
                                         note_presence_start(device);
                                         return qivra_api::start_property_notification(device, PRP_PROPERTY_ENUM_USER_PRESENCE);
                                     });
}

qivra_error_t qivra_user_presence_unsubscribe(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // Besides stopping the notification, the unsubscribe drops the buffered user presence records.
    return qivra_api::unsubscribe_slot(
        {device, streams_unit, __func__}, SLOT_USER_PRESENCE, supports_stream(device, QIVRA_STREAM_USER_PRESENCE),
        [](prp_client_t *client) {
            return prp_client_property_notification_stop(client, PRP_PROPERTY_ENUM_USER_PRESENCE);
        },
        [device] { remove_buffered_notification(device, PRP_PROPERTY_ENUM_USER_PRESENCE); });
}

qivra_error_t qivra_notifications_subscribe(qivra_device_t *device, qivra_notifications_callback_t callback,
                                            void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const qivra_api::call_t call{device, streams_unit, __func__, qivra_api::ask_t::start};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (!callback)
        return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    // The null-callback test and the callback refusal both come before the API lock, so a call
    // made from a callback is refused without taking that lock.
    if (call.in_callback(&error, __LINE__))
        return error;
    qivra_api::api_lock held(device);
    {
        sif_mutex_guard callback_lock(device->callback_mutex);
        // Checked under the callback mutex, which is then released. The in-process subscribe and
        // the property starts run without it, while the API lock is held until return.
        if (slot_taken(device, SLOT_NOTIFICATIONS))
            return CALL_FAIL(call, QIVRA_ERROR_ALREADY_SUBSCRIBED);
    }
    // Fills the slot under the callback mutex. Every successful path ends here, so the slot is
    // taken only after the starts have run or been left to a reconnect.
    auto store = [&] {
        sif_mutex_guard callback_lock(device->callback_mutex);
        device->slots[SLOT_NOTIFICATIONS] = {qivra_api::as_any(callback), user_data};
        return QIVRA_ERROR_NO_ERROR;
    };
    if (device->module) {
        error = inprocess_notifications_subscribe(device, callback, user_data);
        // A lost connection in the in-process module is not treated as a failure: the slot is
        // stored and the property starts are skipped.
        if (error == QIVRA_ERROR_CONNECTION_FAILED)
            return store();
        if (error != QIVRA_ERROR_NO_ERROR)
            return CALL_FAIL(call, error);
    }
    // The property ids the device listed at connect time. Ids past PRP_PROPERTYCOUNT are ignored
    // even when count is larger.
    const prp_property_id_list_t notified = notified_properties(device);
    for (uint32_t i = 0; i < notified.count && i < PRP_PROPERTYCOUNT; ++i) {
        if (own_slot_property(notified.ids[i]))
            continue;
        const prp_error_enum_t result = qivra_api::start_property_notification(device, notified.ids[i]);
        if (result == PRP_ERROR_ENUM_NO_ERROR)
            continue;
        // A lost start ends the loop without undoing anything, and the function still stores the
        // slot and succeeds.
        if (qivra_api::lost_start(device, result))
            break; // the rest are started by the next reconnect
        // Undo: nothing stays started for a subscription that is refused.
        if (device->module)
            inprocess_notifications_unsubscribe(device);
        // Stops only the properties started before the refused one, skipping own-slot properties
        // as the start loop did. The stop results are ignored.
        for (uint32_t j = 0; j < i; ++j)
            if (!own_slot_property(notified.ids[j]))
                prp_client_property_notification_stop(device->client, notified.ids[j]);
        // The device's own refusal, with the property it refused: the application can tell one
        // it may retry from one the device will never start.
        return refused_notification(call, call.mapped(result), notified.ids[i], __LINE__);
    }
    // Reached when every start succeeded or one was lost to the connection.
    return store();
}

qivra_error_t qivra_notifications_unsubscribe(qivra_device_t *device) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    // There is no callback argument here, so only the callback refusal precedes the lock.
    const qivra_api::call_t call{device, streams_unit, __func__};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (call.in_callback(&error, __LINE__))
        return error;
    qivra_api::api_lock held(device);
    // The in-process unsubscribe runs before the slot test, so it happens even when the call then
    // fails as not subscribed.
    if (device->module)
        inprocess_notifications_unsubscribe(device);
    {
        sif_mutex_guard callback_lock(device->callback_mutex);
        if (!slot_taken(device, SLOT_NOTIFICATIONS))
            return CALL_FAIL(call, QIVRA_ERROR_NOT_SUBSCRIBED);
        // The slot is cleared before any property is stopped, while the callback mutex is still
        // held.
        device->slots[SLOT_NOTIFICATIONS] = {};
        // Every buffered record of user presence and the face id properties stays: they have
        // slots of their own. Only the notifications slot's records go.
        sif_mutex_guard buffer_lock(device->buffer_mutex);
        // Compacts in place and keeps the order: records [presence, A, face state, B] become
        // [presence, face state] with a count of 2. The buffer mutex is taken inside the callback
        // mutex.
        uint32_t kept = 0;
        for (uint32_t i = 0; i < device->notification_count; ++i)
            if (own_slot_property(device->notifications[i].property))
                device->notifications[kept++] = device->notifications[i];
        device->notification_count = kept;
    }
    // Read after both locks are released, because notified_properties takes the buffer mutex
    // itself.
    const prp_property_id_list_t notified = notified_properties(device);
    for (uint32_t i = 0; i < notified.count && i < PRP_PROPERTYCOUNT; ++i) {
        if (own_slot_property(notified.ids[i]))
            continue;
        // Only a failed connection stops the loop; after any other refusal the remaining
        // properties are still stopped.
        if (prp_client_property_notification_stop(device->client, notified.ids[i]) ==
            PRP_ERROR_ENUM_CONNECTION_FAILED)
            break;
    }
    // Once the slot is cleared the call succeeds, whatever the stops returned.
    return QIVRA_ERROR_NO_ERROR;
}
