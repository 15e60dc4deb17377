// The C entries of the tracker operations: each checks the tracker and forwards unchanged.
#include "runtime/tracker/tracker_class.h"

extern "C" {

// Any tracker object ends the same way: stopped, then destroyed in place.
tracker_error_t tracker_destroy(tracker_t *tracker) {
    // A null tracker gives TRACKER_ERROR_INTERNAL here, while every other entry in this file gives
    // TRACKER_ERROR_INVALID_PARAMETER for it.
    if (!tracker) return TRACKER_ERROR_INTERNAL;
    // terminate runs while the object is still whole, before its destructor.
    tracker->terminate();
    // The destructor is called explicitly, which ends the object's lifetime but does not release
    // its storage. Afterwards the pointer no longer refers to a live object and must not be passed
    // to any entry.
    tracker->~tracker_t();
    return TRACKER_ERROR_NO_ERROR;
}

// Only the tracker pointer is checked; cancel's own result is returned as it is.
tracker_error_t tracker_cancel(tracker_t *tracker) { return tracker ? tracker->cancel() : TRACKER_ERROR_INVALID_PARAMETER; }

tracker_error_t tracker_get_device_info(tracker_t *t, tracker_device_info_t *info) {
    // The info pointer is not checked here; a null one reaches get_device_info as given, so any
    // check of it belongs to that member.
    return t ? t->get_device_info(info) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_get_properties(tracker_t *t, tracker_device_properties_t *properties) {
    return t ? t->get_device_properties(properties) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_get_status(tracker_t *t, tracker_device_status_t *status) {
    return t ? t->get_device_status(status) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_get_capabilities(tracker_t *t, tracker_capabilities_t *capabilities) {
    return t ? t->get_capabilities(capabilities) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_get_capabilities_all(tracker_t *t, tracker_capabilities_t *capabilities) {
    return t ? t->get_capabilities_all(capabilities) : TRACKER_ERROR_INVALID_PARAMETER;
}

// The same holds for every output pointer in this file: only t is tested before forwarding.
tracker_error_t tracker_get_protocol_version(tracker_t *t, unsigned int *version) {
    return t ? t->get_device_protocol_version(version) : TRACKER_ERROR_INVALID_PARAMETER;
}

// The receiver and the user pointer go through together; user is not read here.
tracker_error_t tracker_enumerate_stream_types(tracker_t *t, tracker_stream_type_receiver receiver, void *user) {
    return t ? t->enumerate_stream_types(receiver, user) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_enumerate_stream_type_columns(tracker_t *t, tracker_stream_id_t stream, tracker_stream_column_receiver receiver, void *user) {
    // The stream id is not range-checked here; an unknown value reaches the member as given.
    return t ? t->enumerate_stream_type_columns(stream, receiver, user) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_stream_start(tracker_t *t, tracker_stream_id_t stream) {
    // This is the generic start. The named pairs below call through it, so their null check
    // happens here.
    return t ? t->stream_start(stream) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_stream_stop(tracker_t *t, tracker_stream_id_t stream) {
    return t ? t->stream_stop(stream) : TRACKER_ERROR_INVALID_PARAMETER;
}

// The start and stop pairs by stream name.
#define TRACKER_STREAM_PAIR(name, stream)                                                           \
    tracker_error_t tracker_##name##_start(tracker_t *t) { return tracker_stream_start(t, stream); } \
    tracker_error_t tracker_##name##_stop(tracker_t *t) { return tracker_stream_stop(t, stream); }
// Each line defines tracker_<name>_start and tracker_<name>_stop; for example, tracker_gaze_start
// calls tracker_stream_start(t, TRACKER_STREAM_GAZE_DATA).
TRACKER_STREAM_PAIR(gaze, TRACKER_STREAM_GAZE_DATA)
TRACKER_STREAM_PAIR(presence, TRACKER_STREAM_PRESENCE)
TRACKER_STREAM_PAIR(image, TRACKER_STREAM_IMAGE)
TRACKER_STREAM_PAIR(clean_ir, TRACKER_STREAM_CLEAN_IR)
TRACKER_STREAM_PAIR(wearable, TRACKER_STREAM_WEARABLE)
TRACKER_STREAM_PAIR(diagnostics_image, TRACKER_STREAM_DIAGNOSTICS_IMAGE)
TRACKER_STREAM_PAIR(digital_syncport_data, TRACKER_STREAM_DIGITAL_SYNCPORT)
TRACKER_STREAM_PAIR(image_collection, TRACKER_STREAM_IMAGE_COLLECTION)
TRACKER_STREAM_PAIR(wearable_limited_image, TRACKER_STREAM_WEARABLE_LIMITED_IMAGE)
TRACKER_STREAM_PAIR(custom_stream, TRACKER_STREAM_CUSTOM)
TRACKER_STREAM_PAIR(wearable_foveated, TRACKER_STREAM_WEARABLE_FOVEATED)
#undef TRACKER_STREAM_PAIR

// No stream stands behind the reserved pair.
tracker_error_t tracker_reserved_stream_start(tracker_t *t) {
    // A non-null tracker is not touched at all; only a null one is told apart, with
    // TRACKER_ERROR_INVALID_PARAMETER.
    return t ? TRACKER_ERROR_NOT_SUPPORTED : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_reserved_stream_stop(tracker_t *t) {
    return t ? TRACKER_ERROR_NOT_SUPPORTED : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_get_track_box(tracker_t *t, tracker_track_box_t *box) {
    return t ? t->get_track_box(box) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_get_display_area(tracker_t *t, tracker_display_area_t *area) {
    return t ? t->get_display_area(area) : TRACKER_ERROR_INVALID_PARAMETER;
}

// The area is passed on as a const pointer, and this entry does not read it.
tracker_error_t tracker_set_display_area(tracker_t *t, const tracker_display_area_t *area) {
    return t ? t->set_display_area(area) : TRACKER_ERROR_INVALID_PARAMETER;
}

// writable is an output that the member fills.
tracker_error_t tracker_display_area_writable(tracker_t *t, unsigned int *writable) {
    return t ? t->display_area_writable(writable) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_get_lens_configuration(tracker_t *t, tracker_lens_configuration_t *lens) {
    return t ? t->get_lens_configuration(lens) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_set_lens_configuration(tracker_t *t, const tracker_lens_configuration_t *lens) {
    return t ? t->set_lens_configuration(lens) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_lens_configuration_writable(tracker_t *t, unsigned int *writable) {
    return t ? t->lens_configuration_writable(writable) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_calibration_start(tracker_t *t) {
    return t ? t->calibration_start() : TRACKER_ERROR_INVALID_PARAMETER;
}

// eye is passed by value with no range check here.
tracker_error_t tracker_calibration_start_ex(tracker_t *t, tracker_enabled_eye_t eye) {
    return t ? t->calibration_start_ex(eye) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_calibration_add_point(tracker_t *t, float x, float y) {
    return t ? t->calibration_add_point(x, y) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_calibration_add_point_3d(tracker_t *t, float x, float y, float z) {
    return t ? t->calibration_add_point_3d(x, y, z) : TRACKER_ERROR_INVALID_PARAMETER;
}

// taken is an output for the member; this entry neither reads nor fills it.
tracker_error_t tracker_calibration_add_point_per_eye(tracker_t *t, float x, float y, tracker_enabled_eye_t eye, tracker_enabled_eye_t *taken) {
    return t ? t->calibration_add_point_per_eye(x, y, eye, taken) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_calibration_remove_point(tracker_t *t, float x, float y) {
    return t ? t->calibration_remove_point(x, y) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_calibration_remove_point_3d(tracker_t *t, float x, float y, float z) {
    return t ? t->calibration_remove_point_3d(x, y, z) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_calibration_remove_point_per_eye(tracker_t *t, float x, float y, tracker_enabled_eye_t eye) {
    return t ? t->calibration_remove_point_per_eye(x, y, eye) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_calibration_clear(tracker_t *t) {
    return t ? t->calibration_clear() : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_calibration_compute_and_apply(tracker_t *t) {
    return t ? t->calibration_compute_and_apply() : TRACKER_ERROR_INVALID_PARAMETER;
}

// Here eye is a pointer, unlike calibration_start_ex, which takes it by value.
tracker_error_t tracker_calibration_compute_and_apply_per_eye(tracker_t *t, tracker_enabled_eye_t *eye) {
    return t ? t->calibration_compute_and_apply_per_eye(eye) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_calibration_stop(tracker_t *t) {
    return t ? t->calibration_stop() : TRACKER_ERROR_INVALID_PARAMETER;
}

// The data pointer and its size go through as a pair, with no size check made here.
tracker_error_t tracker_calibration_apply(tracker_t *t, const void *data, unsigned int size) {
    return t ? t->calibration_apply(data, size) : TRACKER_ERROR_INVALID_PARAMETER;
}

// Results come back through the receiver, and user is forwarded alongside it.
tracker_error_t tracker_calibration_retrieve(tracker_t *t, tracker_data_receiver receiver, void *user) {
    return t ? t->calibration_retrieve(receiver, user) : TRACKER_ERROR_INVALID_PARAMETER;
}

// out is filled by the member, not here.
tracker_error_t tracker_timesync(tracker_t *t, tracker_timesync_t *out) {
    return t ? t->timesync(out) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_timestamp_get(tracker_t *t, uint64_t *device_time_us) {
    return t ? t->timestamp_get(device_time_us) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_enumerate_output_frequencies(tracker_t *t, tracker_float_receiver receiver, void *user) {
    return t ? t->enumerate_output_frequencies(receiver, user) : TRACKER_ERROR_INVALID_PARAMETER;
}

// The frequency is forwarded as a float without any check.
tracker_error_t tracker_set_output_frequency(tracker_t *t, float frequency) {
    return t ? t->set_output_frequency(frequency) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_get_output_frequency(tracker_t *t, float *frequency) {
    return t ? t->get_output_frequency(frequency) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_enumerate_frequencies(tracker_t *t, tracker_frequency_pair_receiver receiver, void *user) {
    return t ? t->enumerate_frequencies(receiver, user) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_get_frequencies_count(tracker_t *t, unsigned int *count) {
    return t ? t->get_frequencies_count(count) : TRACKER_ERROR_INVALID_PARAMETER;
}

// Both outputs go to the member as given.
tracker_error_t tracker_get_frequencies(tracker_t *t, unsigned int *output, unsigned int *paired) {
    return t ? t->get_frequencies(output, paired) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_set_frequencies(tracker_t *t, unsigned int output, unsigned int paired) {
    return t ? t->set_frequencies(output, paired) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_set_frequencies_output(tracker_t *t, unsigned int output) {
    return t ? t->set_frequencies_output(output) : TRACKER_ERROR_INVALID_PARAMETER;
}

// name points to a 64-char array, so the buffer's size is part of the parameter type.
tracker_error_t tracker_get_device_name(tracker_t *t, char (*name)[64]) {
    return t ? t->get_device_name(name) : TRACKER_ERROR_INVALID_PARAMETER;
}

// name is a C string passed without a length.
tracker_error_t tracker_set_device_name(tracker_t *t, const char *name) {
    return t ? t->set_device_name(name) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_get_lowblinkmode(tracker_t *t, unsigned int *mode) {
    return t ? t->get_lowblinkmode(mode) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_set_lowblinkmode(tracker_t *t, unsigned int mode) {
    return t ? t->set_lowblinkmode(mode) : TRACKER_ERROR_INVALID_PARAMETER;
}

// This uses the same fixed 64-char output as the device name.
tracker_error_t tracker_get_illumination_mode(tracker_t *t, char (*mode)[64]) {
    return t ? t->get_illumination_mode(mode) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_set_illumination_mode(tracker_t *t, const char *mode) {
    return t ? t->set_illumination_mode(mode) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_enumerate_illumination_modes(tracker_t *t, tracker_text_receiver receiver, void *user) {
    return t ? t->enumerate_illumination_modes(receiver, user) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_get_geometry_mounting(tracker_t *t, tracker_geometry_mounting_t *mounting) {
    return t ? t->get_geometry_mounting(mounting) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_hardware_configuration_get(tracker_t *t, tracker_hardware_configuration_t *configuration) {
    return t ? t->hardware_configuration_get(configuration) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_enumerate_extensions(tracker_t *t, tracker_extension_receiver receiver, void *user) {
    return t ? t->enumerate_extensions(receiver, user) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_enumerate_enabled_extensions(tracker_t *t, tracker_extension_receiver receiver, void *user) {
    return t ? t->enumerate_enabled_extensions(receiver, user) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_enable_extension(tracker_t *t, unsigned int id) {
    return t ? t->enable_extension(id) : TRACKER_ERROR_INVALID_PARAMETER;
}

// data is non-const here, unlike the area in set_display_area.
tracker_error_t tracker_send_custom_command(tracker_t *t, void *data, unsigned int size, tracker_data_receiver receiver, void *user) {
    return t ? t->send_custom_command(data, size, receiver, user) : TRACKER_ERROR_INVALID_PARAMETER;
}

// Both ints are passed as they are, sign included.
tracker_error_t tracker_diagnostics_dump_images(tracker_t *t, int first, int second) {
    return t ? t->diagnostics_dump_images(first, second) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_diagnostics_get_data(tracker_t *t, int selector, tracker_data_receiver receiver, void *user) {
    return t ? t->diagnostics_get_data(selector, receiver, user) : TRACKER_ERROR_INVALID_PARAMETER;
}

// Unlike the reserved stream pair, these entries reach members of the tracker.
tracker_error_t tracker_reserved_operation_1(tracker_t *t) {
    return t ? t->reserved_operation_1() : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_reserved_operation_2(tracker_t *t) {
    return t ? t->reserved_operation_2() : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_reserved_operation_3(tracker_t *t) {
    return t ? t->reserved_operation_3() : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_reserved_operation_4(tracker_t *t) {
    return t ? t->reserved_operation_4() : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_reserved_operation_5(tracker_t *t) {
    return t ? t->reserved_operation_5() : TRACKER_ERROR_INVALID_PARAMETER;
}

// Power save, remote wake and pause each come as a pair of separate entries, each with its own
// member.
tracker_error_t tracker_power_save_activate(tracker_t *t) {
    return t ? t->power_save_activate() : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_power_save_deactivate(tracker_t *t) {
    return t ? t->power_save_deactivate() : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_remote_wake_activate(tracker_t *t) {
    return t ? t->remote_wake_activate() : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_remote_wake_deactivate(tracker_t *t) {
    return t ? t->remote_wake_deactivate() : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_pause_device(tracker_t *t) {
    return t ? t->pause_device() : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_resume_device(tracker_t *t) {
    return t ? t->resume_device() : TRACKER_ERROR_INVALID_PARAMETER;
}

// name, receiver and user all go through unchanged.
tracker_error_t tracker_persistent_file_read(tracker_t *t, const char *name, tracker_data_receiver receiver, void *user) {
    return t ? t->persistent_file_read(name, receiver, user) : TRACKER_ERROR_INVALID_PARAMETER;
}

// data and size travel together; the size is an unsigned int, as in calibration_apply.
tracker_error_t tracker_persistent_file_write(tracker_t *t, const char *name, void *data, unsigned int size) {
    return t ? t->persistent_file_write(name, data, size) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_persistent_file_erase(tracker_t *t, const char *name) {
    return t ? t->persistent_file_erase(name) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_persistent_file_enumerate(tracker_t *t, tracker_text_receiver receiver, void *user) {
    return t ? t->persistent_file_enumerate(receiver, user) : TRACKER_ERROR_INVALID_PARAMETER;
}

// No length goes with record, so how much it must hold is left to the member.
tracker_error_t tracker_get_configuration_key(tracker_t *t, unsigned char *record, const char *key) {
    return t ? t->get_configuration_key(record, key) : TRACKER_ERROR_INVALID_PARAMETER;
}

tracker_error_t tracker_get_enabled_eye(tracker_t *t, tracker_enabled_eye_t *eye) {
    return t ? t->get_enabled_eye(eye) : TRACKER_ERROR_INVALID_PARAMETER;
}

// eye is a value parameter, forwarded unchecked.
tracker_error_t tracker_set_enabled_eye(tracker_t *t, tracker_enabled_eye_t eye) {
    return t ? t->set_enabled_eye(eye) : TRACKER_ERROR_INVALID_PARAMETER;
}

}  // extern "C"
