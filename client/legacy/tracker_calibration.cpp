// Calibration operations of the older-tracker client.
#include "foundation/qivra_build.h"

#include "client/legacy/tracker.h"

// Placeholders until each operation is built: their parameters are not read yet.
#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

tracker_error_t tracker_calibration_start(tracker_t *tracker) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_start_ex(tracker_t *tracker, tracker_enabled_eye_t eye) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_add_point(tracker_t *tracker, float x, float y) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_add_point_3d(tracker_t *tracker, float x, float y, float z) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_add_point_per_eye(tracker_t *tracker, float x, float y, tracker_enabled_eye_t eye, tracker_enabled_eye_t *collected) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_remove_point(tracker_t *tracker, float x, float y) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_remove_point_3d(tracker_t *tracker, float x, float y, float z) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_remove_point_per_eye(tracker_t *tracker, float x, float y, tracker_enabled_eye_t eye) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_clear(tracker_t *tracker) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_compute_and_apply(tracker_t *tracker) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_compute_and_apply_per_eye(tracker_t *tracker, tracker_enabled_eye_t *applied) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_stop(tracker_t *tracker) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_apply(tracker_t *tracker, const void *data, unsigned size) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_calibration_retrieve(tracker_t *tracker, void (*receiver)(const void *data, unsigned size, void *user), void *user) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
