// Settings of the older-tracker client: track box, name, illumination, face type, mounting, extensions, low-blink.
#include "foundation/qivra_build.h"

#include "client/legacy/tracker.h"

// Placeholders until each operation is built: their parameters are not read yet.
#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

tracker_error_t tracker_get_track_box(tracker_t *tracker, tracker_track_box_t *box) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_get_device_name(tracker_t *tracker, char (*name)[64]) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_set_device_name(tracker_t *tracker, const char *name) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_get_illumination_mode(tracker_t *tracker, char (*mode)[64]) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_set_illumination_mode(tracker_t *tracker, const char *mode) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_enumerate_illumination_modes(tracker_t *tracker, void (*receiver)(const char *mode, void *user), void *user) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_get_face_type(tracker_t *tracker, char (*face_type)[64]) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_set_face_type(tracker_t *tracker, const char *face_type) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_enumerate_face_types(tracker_t *tracker, void (*receiver)(const char *face_type, void *user), void *user) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_get_geometry_mounting(tracker_t *tracker, tracker_geometry_mounting_t *mounting) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_enumerate_extensions(tracker_t *tracker, void (*receiver)(const tracker_extension_t *extension, void *user), void *user) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_enumerate_enabled_extensions(tracker_t *tracker, void (*receiver)(const tracker_extension_t *extension, void *user), void *user) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_enable_extension(tracker_t *tracker, unsigned extension) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_get_lowblinkmode(tracker_t *tracker, unsigned *mode) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_set_lowblinkmode(tracker_t *tracker, unsigned mode) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
