// The internal family's stream subscriptions: the fixed internal streams, each with a slot of
// its own, and the custom streams, kept in the device's list by id.
#include <cstdio>
#include "client/api/api_device_calls.h"
#include "client/api/qivra_internal.h"

using namespace qivra_device;
using qivra_api::call_t;

namespace {

using qivra_internal::unit;

// The diagnostics image is a public stream; the others are internal streams.
struct fixed_stream_t {
    slot_t slot;
    bool internal_gate;
    uint32_t gate;
    prp_stream_enum_t stream;
};

constexpr fixed_stream_t image_collection{SLOT_IMAGE_COLLECTION, true, QIVRA_INTERNAL_STREAM_IMAGE_COLLECTION,
                                          PRP_STREAM_ENUM_IMAGE_COLLECTION};
constexpr fixed_stream_t head_position{SLOT_LOW_FREQUENCY_HEAD_POSITION, true,
                                       QIVRA_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_POSITION,
                                       PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION};
constexpr fixed_stream_t head_rotation{SLOT_LOW_FREQUENCY_HEAD_ROTATION, true,
                                       QIVRA_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_ROTATION,
                                       PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION};
constexpr fixed_stream_t multiple_faces{SLOT_MULTIPLE_FACES_POSITION, true,
                                        QIVRA_INTERNAL_STREAM_MULTIPLE_FACES_POSITION,
                                        PRP_STREAM_ENUM_MULTIPLE_FACES_POSITION};
constexpr fixed_stream_t limited_image{SLOT_WEARABLE_LIMITED_IMAGE, true, QIVRA_INTERNAL_STREAM_WEARABLE_LIMITED_IMAGE,
                                       PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE};
constexpr fixed_stream_t diagnostics_image{SLOT_DIAGNOSTICS_IMAGE, false, QIVRA_STREAM_DIAGNOSTICS_IMAGE,
                                           PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE};

bool gate_open(qivra_device_t *device, const fixed_stream_t &s) {
    return s.internal_gate ? supports_internal_stream(device, static_cast<qivra_internal_stream_t>(s.gate))
                           : supports_stream(device, static_cast<qivra_stream_t>(s.gate));
}

template <typename Callback>
qivra_error_t subscribe(qivra_device_t *device, const char *function, const fixed_stream_t &s, Callback callback,
                        void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return qivra_api::subscribe_slot(
        {device, unit, function}, s.slot, qivra_api::as_any(callback), user_data, gate_open(device, s),
        [stream = s.stream](prp_client_t *client) { return prp_client_stream_start(client, stream); });
}

qivra_error_t unsubscribe(qivra_device_t *device, const char *function, const fixed_stream_t &s) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    return qivra_api::unsubscribe_slot(
        {device, unit, function}, s.slot, gate_open(device, s),
        [stream = s.stream](prp_client_t *client) { return prp_client_stream_stop(client, stream); });
}

// The list index of `id`, or the count when it is not there. Under the callback mutex.
uint32_t find_custom(const qivra_device_t *device, uint32_t id) {
    uint32_t i = 0;
    while (i < device->custom_stream_count && device->custom_streams[i].custom_stream_id != id)
        ++i;
    return i;
}

} // namespace

#define FIXED_STREAM(name, callback_t, row)                                                                  \
    qivra_error_t qivra_##name##_subscribe(qivra_device_t *device, callback_t callback, void *user_data) { \
        return subscribe(device, __func__, row, callback, user_data);                                      \
    }                                                                                                       \
    qivra_error_t qivra_##name##_unsubscribe(qivra_device_t *device) { return unsubscribe(device, __func__, row); }

FIXED_STREAM(image_collection, qivra_image_collection_callback_t, image_collection)
FIXED_STREAM(low_frequency_head_position, qivra_low_frequency_head_callback_t, head_position)
FIXED_STREAM(low_frequency_head_rotation, qivra_low_frequency_head_callback_t, head_rotation)
FIXED_STREAM(multiple_faces_position, qivra_multiple_faces_position_callback_t, multiple_faces)
FIXED_STREAM(wearable_limited_image, qivra_wearable_limited_image_callback_t, limited_image)
FIXED_STREAM(diagnostics_image, qivra_diagnostics_image_callback_t, diagnostics_image)

qivra_error_t qivra_custom_stream_subscribe(qivra_device_t *device, qivra_custom_stream_callback_t callback,
                                            uint32_t custom_stream_id, void *user_data) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, unit, __func__};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (!callback)
        return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    if (call.in_callback(&error, __LINE__))
        return error;
    qivra_api::api_lock locked(device);
    if (!supports_internal_stream(device, QIVRA_INTERNAL_STREAM_CUSTOM))
        return CALL_FAIL(call, QIVRA_ERROR_NOT_SUPPORTED);
    {
        sif_mutex_guard callback_lock(device->callback_mutex);
        if (find_custom(device, custom_stream_id) < device->custom_stream_count)
            return CALL_FAIL(call, QIVRA_ERROR_ALREADY_SUBSCRIBED);
        if (device->custom_stream_count >= QIVRA_DEVICE_CUSTOM_STREAMS)
            return CALL_FAIL(call, QIVRA_ERROR_TOO_MANY_SUBSCRIBERS);
    }
    // The start runs without the callback mutex (see call_t); the API mutex keeps every other
    // writer of the list out until the entry is added.
    const prp_error_enum_t result = prp_client_custom_stream_start(device->client, custom_stream_id);
    if (result == PRP_ERROR_ENUM_NOT_SUPPORTED) {
        // The id is the tracker's own: the refusal names the one asked for.
        char cause[64];
        std::snprintf(cause, sizeof cause, "the tracker refused custom stream %u", custom_stream_id);
        return CALL_FAIL_BECAUSE(call, QIVRA_ERROR_NOT_SUPPORTED, cause);
    }
    if (result != PRP_ERROR_ENUM_NO_ERROR && !qivra_api::lost_start(device, result))
        return call.prp_result(result, __LINE__);
    sif_mutex_guard callback_lock(device->callback_mutex);
    device->custom_streams[device->custom_stream_count++] = {custom_stream_id, callback, user_data};
    return QIVRA_ERROR_NO_ERROR;
}

// The callback guard and the gate come before the API mutex, so that a custom stream callback
// that unsubscribes cannot wait on a thread that holds the API mutex and waits for delivery.
qivra_error_t qivra_custom_stream_unsubscribe(qivra_device_t *device, uint32_t custom_stream_id) {
    if (!device)
        return QIVRA_ERROR_INVALID_PARAMETER;
    const call_t call{device, unit, __func__};
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (call.in_callback(&error, __LINE__))
        return error;
    if (!supports_internal_stream(device, QIVRA_INTERNAL_STREAM_CUSTOM))
        return CALL_FAIL(call, QIVRA_ERROR_NOT_SUPPORTED);
    qivra_api::api_lock locked(device);
    {
        sif_mutex_guard callback_lock(device->callback_mutex);
        const uint32_t at = find_custom(device, custom_stream_id);
        if (at == device->custom_stream_count)
            return CALL_FAIL(call, QIVRA_ERROR_NOT_SUBSCRIBED);
        // The order of the list carries no meaning: the last entry takes the free place.
        device->custom_streams[at] = device->custom_streams[--device->custom_stream_count];
        device->custom_streams[device->custom_stream_count] = {};
    }
    const prp_error_enum_t result = prp_client_custom_stream_stop(device->client, custom_stream_id);
    if (result == PRP_ERROR_ENUM_CONNECTION_FAILED)
        return QIVRA_ERROR_NO_ERROR;
    return call.prp_result(result, __LINE__);
}
