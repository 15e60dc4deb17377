// Custom command, diagnostics, pause, reports, persistent files, power save and remote wake of the older-tracker client.
#include "foundation/qivra_build.h"

#include "client/legacy/tracker.h"

// Placeholders until each operation is built: their parameters are not read yet.
#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

tracker_error_t tracker_send_custom_command(tracker_t *tracker, void *data, unsigned size, void (*receiver)(const void *data, unsigned size, void *user), void *user) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_diagnostics_dump_images(tracker_t *tracker, int first, int second) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_diagnostics_get_data(tracker_t *tracker, int selector, void (*receiver)(const void *data, unsigned size, void *user), void *user) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_pause_device(tracker_t *tracker) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_resume_device(tracker_t *tracker) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_get_properties(tracker_t *tracker, tracker_device_properties_t *properties) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_get_status(tracker_t *tracker, tracker_device_status_t *status) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_persistent_file_read(tracker_t *tracker, const char *name, void (*receiver)(const void *data, unsigned size, void *user), void *user) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_persistent_file_write(tracker_t *tracker, const char *name, void *data, unsigned size) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_persistent_file_erase(tracker_t *tracker, const char *name) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_persistent_file_enumerate(tracker_t *tracker, void (*receiver)(const char *name, void *user), void *user) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_power_save_activate(tracker_t *tracker) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_power_save_deactivate(tracker_t *tracker) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_remote_wake_activate(tracker_t *tracker) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

tracker_error_t tracker_remote_wake_deactivate(tracker_t *tracker) {
    return TRACKER_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
