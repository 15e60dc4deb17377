// The abstract tracker: one pure virtual operation per tracker function (streams start and stop by
// id), in virtual-table order.
//
// The C entries of tracker.h check the pointer and forward here unchanged. The runtime has one
// implementation, tracker_usb_zvp_t; no other class hierarchy exists in the system.
#ifndef QIVRA_RUNTIME_TRACKER_TRACKER_CLASS_H
#define QIVRA_RUNTIME_TRACKER_TRACKER_CLASS_H

#include "runtime/tracker/tracker.h"

// Declaration order fixes the virtual-table order, so adding, removing or moving an entry changes
// the layout for every implementation and every C entry compiled against this header, and all of
// them must be rebuilt together. tracker_create builds the derived object in caller-owned memory
// with placement new, so no implementation may assume heap allocation.
struct tracker_t {
    // Virtual so that ending the object through a tracker_t pointer still runs the derived
    // destructor. Only the object is ended; its memory stays the caller's.
    virtual ~tracker_t() = default;
    // tracker_create calls this once, right after construction, on the creating thread. `config`
    // has already been checked for null, while `alloc`, `log` and `after_connect` may be null. On
    // any non-zero result tracker_create runs the destructor in place and leaves the caller's
    // `*out` untouched, so every failure path here must leave the object safe to destruct.
    virtual tracker_error_t initialize(const tracker_config_t *config, const tracker_custom_alloc_t *alloc,
                                       const tracker_log_handler_t *log, tracker_after_connect_fn after_connect,
                                       void *after_connect_user) = 0;
    virtual tracker_error_t terminate() = 0;
    virtual tracker_error_t get_device_info(tracker_device_info_t *info) = 0;
    virtual tracker_error_t get_device_properties(tracker_device_properties_t *properties) = 0;
    virtual tracker_error_t get_device_status(tracker_device_status_t *status) = 0;
    virtual tracker_error_t get_capabilities(tracker_capabilities_t *capabilities) = 0;
    virtual tracker_error_t get_capabilities_all(tracker_capabilities_t *capabilities) = 0;
    virtual tracker_error_t get_device_protocol_version(unsigned int *version) = 0;
    // Every receiver-taking method in this class (enumerations, retrieve, custom command,
    // diagnostics data, persistent file read and enumerate) delivers its items through the
    // receiver during the call rather than returning them. The receiver rules in tracker.h bind
    // each implementation.
    virtual tracker_error_t enumerate_stream_types(tracker_stream_type_receiver receiver, void *user) = 0;
    virtual tracker_error_t enumerate_stream_type_columns(tracker_stream_id_t stream,
                                                          tracker_stream_column_receiver receiver, void *user) = 0;
    // Subscribes or unsubscribes the stream of a TRACKER_STREAM_* id; the C pairs by stream name
    // (tracker_gaze_start, ...) call these.
    virtual tracker_error_t stream_start(tracker_stream_id_t stream) = 0;
    virtual tracker_error_t stream_stop(tracker_stream_id_t stream) = 0;
    virtual tracker_error_t get_track_box(tracker_track_box_t *box) = 0;
    virtual tracker_error_t get_display_area(tracker_display_area_t *area) = 0;
    virtual tracker_error_t set_display_area(const tracker_display_area_t *area) = 0;
    virtual tracker_error_t display_area_writable(unsigned int *writable) = 0;
    virtual tracker_error_t get_lens_configuration(tracker_lens_configuration_t *lens) = 0;
    virtual tracker_error_t set_lens_configuration(const tracker_lens_configuration_t *lens) = 0;
    virtual tracker_error_t lens_configuration_writable(unsigned int *writable) = 0;
    virtual tracker_error_t calibration_start() = 0;
    virtual tracker_error_t calibration_start_ex(tracker_enabled_eye_t eye) = 0;
    virtual tracker_error_t calibration_add_point(float x, float y) = 0;
    virtual tracker_error_t calibration_add_point_3d(float x, float y, float z) = 0;
    // `eye` is the requested eye and `taken` receives an eye value back from the operation. The
    // pointer is filled only through this out parameter, never through the return code.
    virtual tracker_error_t calibration_add_point_per_eye(float x, float y, tracker_enabled_eye_t eye,
                                                          tracker_enabled_eye_t *taken) = 0;
    virtual tracker_error_t calibration_remove_point(float x, float y) = 0;
    virtual tracker_error_t calibration_remove_point_3d(float x, float y, float z) = 0;
    virtual tracker_error_t calibration_remove_point_per_eye(float x, float y, tracker_enabled_eye_t eye) = 0;
    virtual tracker_error_t calibration_clear() = 0;
    virtual tracker_error_t calibration_compute_and_apply() = 0;
    virtual tracker_error_t calibration_compute_and_apply_per_eye(tracker_enabled_eye_t *eye) = 0;
    virtual tracker_error_t calibration_stop() = 0;
    virtual tracker_error_t calibration_apply(const void *data, unsigned int size) = 0;
    virtual tracker_error_t calibration_retrieve(tracker_data_receiver receiver, void *user) = 0;
    virtual tracker_error_t timesync(tracker_timesync_t *out) = 0;
    // The C entry names this parameter as device time in microseconds; `timesync` returns its
    // result through a record instead.
    virtual tracker_error_t timestamp_get(uint64_t *out) = 0;
    virtual tracker_error_t enumerate_output_frequencies(tracker_float_receiver receiver, void *user) = 0;
    virtual tracker_error_t set_output_frequency(float frequency) = 0;
    virtual tracker_error_t get_output_frequency(float *frequency) = 0;
    virtual tracker_error_t enumerate_frequencies(tracker_frequency_pair_receiver receiver, void *user) = 0;
    virtual tracker_error_t get_frequencies_count(unsigned int *count) = 0;
    virtual tracker_error_t get_frequencies(unsigned int *output, unsigned int *paired) = 0;
    virtual tracker_error_t set_frequencies(unsigned int output, unsigned int paired) = 0;
    // This sets only the output value of the frequency pair, while `set_frequencies` sets both
    // values of the same pair at once.
    virtual tracker_error_t set_frequencies_output(unsigned int output) = 0;
    // The pointer-to-array type fixes the destination at exactly 64 chars. A name written here,
    // including its terminator, has to fit in that space.
    virtual tracker_error_t get_device_name(char (*name)[64]) = 0;
    virtual tracker_error_t set_device_name(const char *name) = 0;
    virtual tracker_error_t get_lowblinkmode(unsigned int *mode) = 0;
    virtual tracker_error_t set_lowblinkmode(unsigned int mode) = 0;
    virtual tracker_error_t get_illumination_mode(char (*mode)[64]) = 0;
    virtual tracker_error_t set_illumination_mode(const char *mode) = 0;
    virtual tracker_error_t enumerate_illumination_modes(tracker_text_receiver receiver, void *user) = 0;
    virtual tracker_error_t get_geometry_mounting(tracker_geometry_mounting_t *mounting) = 0;
    virtual tracker_error_t hardware_configuration_get(tracker_hardware_configuration_t *configuration) = 0;
    virtual tracker_error_t enumerate_extensions(tracker_extension_receiver receiver, void *user) = 0;
    virtual tracker_error_t enumerate_enabled_extensions(tracker_extension_receiver receiver, void *user) = 0;
    virtual tracker_error_t enable_extension(unsigned int id) = 0;
    virtual tracker_error_t send_custom_command(void *data, unsigned int size, tracker_data_receiver receiver,
                                                void *user) = 0;
    virtual tracker_error_t diagnostics_dump_images(int first, int second) = 0;
    virtual tracker_error_t diagnostics_get_data(int selector, tracker_data_receiver receiver, void *user) = 0;
    virtual tracker_error_t reserved_operation_1() = 0;
    virtual tracker_error_t reserved_operation_2() = 0;
    virtual tracker_error_t reserved_operation_3() = 0;
    virtual tracker_error_t reserved_operation_4() = 0;
    virtual tracker_error_t reserved_operation_5() = 0;
    virtual tracker_error_t power_save_activate() = 0;
    virtual tracker_error_t power_save_deactivate() = 0;
    virtual tracker_error_t remote_wake_activate() = 0;
    virtual tracker_error_t remote_wake_deactivate() = 0;
    virtual tracker_error_t pause_device() = 0;
    virtual tracker_error_t resume_device() = 0;
    virtual tracker_error_t persistent_file_read(const char *name, tracker_data_receiver receiver, void *user) = 0;
    virtual tracker_error_t persistent_file_write(const char *name, void *data, unsigned int size) = 0;
    virtual tracker_error_t persistent_file_erase(const char *name) = 0;
    // tracker.h allows a null receiver for this operation, meaning no calls, so implementations
    // must accept one. The other receiver-taking methods in this class carry no such allowance.
    virtual tracker_error_t persistent_file_enumerate(tracker_text_receiver receiver, void *user) = 0;
    // The parameter type carries no size. The 512-byte area comes only from the contract in
    // tracker.h, so nothing here can check it.
    virtual tracker_error_t get_configuration_key(unsigned char *record, const char *key) = 0;
    virtual tracker_error_t get_enabled_eye(tracker_enabled_eye_t *eye) = 0;
    // Unlike its neighbours, `cancel` is called without waiting for the running operation, so it
    // must not take the per-tracker request lock that operations hold.
    virtual tracker_error_t set_enabled_eye(tracker_enabled_eye_t eye) = 0;
    // Any thread, also while an operation runs: see tracker_cancel.
    virtual tracker_error_t cancel() = 0;
};

#endif
