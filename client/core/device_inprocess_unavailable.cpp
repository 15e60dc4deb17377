// Placeholder until the in-process server and the legacy platform module are part of the
// library: older trackers cannot be opened, so no device ever holds a module.
#include "client/core/device_inprocess.h"

namespace qivra_device {

// Opening always fails with a connection error and leaves the device untouched.
device_error_t inprocess_open(qivra_device_t *, char *, size_t) { return DEVICE_ERROR_CONNECTION_FAILED; }
// There is nothing to release, because open never allocates a block, module or server.
void inprocess_close(qivra_device_t *) {}
void inprocess_pump(void *) {}
void inprocess_process_subscriptions(qivra_device_t *) {}
// The module's pump reports failure, and a reconnect fails too.
bool inprocess_process(qivra_device_t *, int64_t) { return false; }
bool inprocess_reconnect(qivra_device_t *) { return false; }
// Every legacy stream is refused, so a gate that asks about one answers false.
bool inprocess_supports_stream(qivra_device_t *, uint32_t) { return false; }
bool inprocess_data_in_buffer(qivra_device_t *) { return false; }
void inprocess_clear_buffers(qivra_device_t *) {}
// Subscribing is refused with QIVRA_ERROR_NOT_SUPPORTED, and the callback is never stored or
// called.
qivra_error_t inprocess_notifications_subscribe(qivra_device_t *, qivra_notifications_callback_t, void *) {
    return QIVRA_ERROR_NOT_SUPPORTED;
}
void inprocess_notifications_unsubscribe(qivra_device_t *) {}
// This and every function below it take no action on the device or its outputs and return
// QIVRA_ERROR_NOT_SUPPORTED.
qivra_error_t inprocess_get_track_box(qivra_device_t *, qivra_track_box_t *) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t inprocess_get_state_text(qivra_device_t *, qivra_state_t, char *) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t inprocess_capability(qivra_device_t *, qivra_capability_t, qivra_supported_t *) {
    return QIVRA_ERROR_NOT_SUPPORTED;
}
qivra_error_t inprocess_digital_syncport_subscribe(qivra_device_t *, qivra_digital_syncport_callback_t, void *) {
    return QIVRA_ERROR_NOT_SUPPORTED;
}
// Unsubscribing also returns QIVRA_ERROR_NOT_SUPPORTED rather than success, so callers see the
// same error for a subscribe and its undo.
qivra_error_t inprocess_digital_syncport_unsubscribe(qivra_device_t *) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t inprocess_enumerate_illumination_modes(qivra_device_t *, qivra_name_receiver_t, void *) {
    return QIVRA_ERROR_NOT_SUPPORTED;
}
qivra_error_t inprocess_set_illumination_mode(qivra_device_t *, const char *) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t inprocess_get_illumination_mode(qivra_device_t *, char *) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t inprocess_enumerate_face_types(qivra_device_t *, qivra_name_receiver_t, void *) {
    return QIVRA_ERROR_NOT_SUPPORTED;
}
qivra_error_t inprocess_set_face_type(qivra_device_t *, const char *) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t inprocess_get_face_type(qivra_device_t *, char *) { return QIVRA_ERROR_NOT_SUPPORTED; }
// The calibration calls leave their enabled-eye output untouched, so callers keep whatever value
// they put there.
qivra_error_t inprocess_calibration_collect_data_per_eye_2d(qivra_device_t *, float, float, qivra_enabled_eye_t,
                                                            qivra_enabled_eye_t *) {
    return QIVRA_ERROR_NOT_SUPPORTED;
}
qivra_error_t inprocess_calibration_discard_data_per_eye_2d(qivra_device_t *, float, float, qivra_enabled_eye_t) {
    return QIVRA_ERROR_NOT_SUPPORTED;
}
qivra_error_t inprocess_calibration_compute_and_apply_per_eye(qivra_device_t *, qivra_enabled_eye_t *) {
    return QIVRA_ERROR_NOT_SUPPORTED;
}

} // namespace qivra_device
