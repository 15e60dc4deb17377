// Placeholder of the older trackers' platform module in the client library: until that module
// exists, the library's embedded server links against this one, which knows no trackers and
// answers every call with NOT_AVAILABLE (the older trackers' own operations with NOT_SUPPORTED). It reports the library's interface version, so the
// embedded server accepts it.
#include "foundation/qivra_build.h"
#include "ipc/platmod.h"
#include "ipc/pr_ipc_util.h"
#include "client/legacy/platmod_legacy_zvp.h"

extern "C" {

// Returns the compile-time constant PLATMOD_API_VERSION from ipc/platmod.h, so the reported value
// always matches the header this file was compiled with. It needs no module handle and can be
// called before platmod_create or after a failed create.
int platmod_get_api_version(void) { return PLATMOD_API_VERSION; }
// The out-parameter is never written, so after this call *module still holds whatever the caller
// stored there. A caller must check the returned error and not use that pointer. Because create
// always fails, no platmod_t ever comes from this file, and every call below ignores the module
// argument, null included.
platmod_error_t platmod_create(platmod_t **/*module*/, const platmod_legacy_create_config */*config*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The device-list callback, its user pointer and the log function are all dropped without being
// stored. As a result, the callback is never invoked and this module writes nothing to the log.
platmod_error_t platmod_start(platmod_t */*module*/, platmod_device_list_change_callback_t /*callback*/, void */*user*/, platmod_log_t /*log*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Stop reports NOT_AVAILABLE rather than success, even though nothing was started. A caller that
// treats any non-OK teardown result as an error will see one here.
platmod_error_t platmod_stop(platmod_t */*module*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Destroy frees nothing and reports NOT_AVAILABLE, because create never handed out a module.
platmod_error_t platmod_destroy(platmod_t */*module*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The 256-character buffer is left untouched. A caller that prints it after this failed call reads
// whatever the buffer held before.
platmod_error_t platmod_get_build_version(platmod_t */*module*/, char /*version*/[256]) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// ~platmod_device_handle_t(0) flips every bit of zero to give the all-bits-set value of the handle
// type. For a 32-bit unsigned handle that is 0xFFFFFFFF, and for a signed one it is -1. The result
// does not depend on the module argument.
platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t */*module*/) { return ~platmod_device_handle_t(0); }
// Returns false for every handle, including the value from platmod_get_invalid_device_handle, so
// the two calls agree. Any handle a caller holds is therefore treated as invalid.
bool platmod_is_valid_device_handle(platmod_t */*module*/, platmod_device_handle_t /*handle*/) { return false; }
// Works without a module by forwarding buffer and size unchanged to pr_ipc_util::get_uuid. Its
// bool result becomes 1 on success or 0 on failure. The rules on buffer length and on what is
// written come entirely from that helper.
int platmod_get_uuid(char *buffer, uint32_t size) { return pr_ipc_util::get_uuid(buffer, size) ? 1 : 0; }
// Reconnect fails as well, because no connection was ever made.
platmod_error_t platmod_reconnect(platmod_t */*module*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The time-sync offset is ignored and no subscribed callback can fire. A polling loop that calls
// this each pass gets NOT_AVAILABLE every time and does no work.
platmod_error_t platmod_process(platmod_t */*module*/, int64_t /*timesync_offset_us*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Always false, so a loop that keeps processing while data remain buffered exits on its first
// check.
bool platmod_data_in_buffer(platmod_t */*module*/) { return false; }
// Returns the plain int 0 rather than a platmod_error_t. Nothing is cleared, since this module
// holds no buffers.
int platmod_clear_buffers(platmod_t */*module*/) { return 0; }
// The display-area get, set, subscribe and unsubscribe calls keep no state. Get leaves *area
// unwritten, and set never reads the area it is given.
platmod_error_t platmod_property_display_area_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_display_area_t */*area*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_display_area_set(platmod_t */*module*/, platmod_device_handle_t /*device*/, const platmod_display_area_t */*area*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The callback and user pointer are discarded, so no display-area change is ever reported.
platmod_error_t platmod_property_display_area_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_display_area_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_display_area_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The track-box property has get, subscribe and unsubscribe but no set. Get leaves *box unwritten.
platmod_error_t platmod_property_track_box_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_track_box_t */*box*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_track_box_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_track_box_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_track_box_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Paused is read through a platmod_bool_t out-parameter that is left untouched here.
platmod_error_t platmod_property_device_paused_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_bool_t */*paused*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The setter takes a plain int rather than a platmod_bool_t, and ignores it.
platmod_error_t platmod_property_device_paused_set(platmod_t */*module*/, platmod_device_handle_t /*device*/, int /*paused*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Subscribe stores nothing, so a later unsubscribe finds nothing to remove and returns the same
// error.
platmod_error_t platmod_property_device_paused_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_value_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_device_paused_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The 64-character name buffer is not written. Callers that read it after the error see its
// previous contents.
platmod_error_t platmod_property_device_name_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, char /*name*/[64]) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The name string is not read, so a null or over-long name gives the same result as any other.
platmod_error_t platmod_property_device_name_set(platmod_t */*module*/, platmod_device_handle_t /*device*/, const char */*name*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The lens configuration get and set leave their structs unread and unwritten.
platmod_error_t platmod_property_lens_configuration_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_lens_configuration_t */*configuration*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_lens_configuration_set(platmod_t */*module*/, platmod_device_handle_t /*device*/, const platmod_lens_configuration_t */*configuration*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Calibration-active is read-only here: it has get, subscribe and unsubscribe but no setter.
platmod_error_t platmod_property_calibration_active_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_bool_t */*active*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_calibration_active_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_value_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_calibration_active_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The calibration id out-parameter is not written.
platmod_error_t platmod_property_calibration_id_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, uint32_t */*id*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_calibration_id_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_value_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_calibration_id_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Unlike paused and power-save, remote wake is read through an int pointer rather than a
// platmod_bool_t. That pointer is left untouched.
platmod_error_t platmod_property_remote_wake_active_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, int */*active*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_remote_wake_active_set(platmod_t */*module*/, platmod_device_handle_t /*device*/, int /*active*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The power-save get, set, subscribe and unsubscribe calls follow the same pattern as paused: no
// value is read or written.
platmod_error_t platmod_property_power_save_active_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_bool_t */*active*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_power_save_active_set(platmod_t */*module*/, platmod_device_handle_t /*device*/, int /*active*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_power_save_active_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_value_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_power_save_active_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The float frequency out-parameter is not written.
platmod_error_t platmod_property_advanced_gaze_output_frequency_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, float */*frequency*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The requested frequency is not checked against any list, since nothing is enumerated.
platmod_error_t platmod_property_advanced_gaze_output_frequency_set(platmod_t */*module*/, platmod_device_handle_t /*device*/, float /*frequency*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The receiver is never called. A caller that collects frequencies through it ends with an empty
// list alongside the error.
platmod_error_t platmod_property_advanced_gaze_output_frequency_enumerate(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_frequency_receiver_t /*receiver*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The hardware configuration is get-only, and its struct is left unwritten.
platmod_error_t platmod_property_hardware_configuration_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_hardware_configuration_t */*configuration*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The enabled-eye property has get, set, subscribe and unsubscribe. None of them reads or writes a
// platmod_enabled_eye_t.
platmod_error_t platmod_property_enabled_eye_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_enabled_eye_t */*eye*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_enabled_eye_set(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_enabled_eye_t /*eye*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_enabled_eye_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_value_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_enabled_eye_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Exclusive mode can only be read or watched here, and the out-parameter stays untouched.
platmod_error_t platmod_property_exclusive_mode_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_bool_t */*exclusive*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_exclusive_mode_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_value_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_exclusive_mode_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Wake-display-on-presence uses a plain int for both get and set. Neither value is used.
platmod_error_t platmod_property_wake_display_on_presence_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, int */*value*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_wake_display_on_presence_set(platmod_t */*module*/, platmod_device_handle_t /*device*/, int /*value*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The face-id status is returned through a uint32_t that stays untouched. Subscribe keeps no
// callback.
platmod_error_t platmod_property_face_id_status_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, uint32_t */*state*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_face_id_status_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_face_id_state_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_face_id_status_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The parameters pointer is neither written by get nor read by set.
platmod_error_t platmod_property_face_id_parameters_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, uint32_t */*parameters*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_face_id_parameters_set(platmod_t */*module*/, platmod_device_handle_t /*device*/, const uint32_t */*parameters*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_face_id_parameters_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_face_id_parameters_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_property_face_id_parameters_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Each stream below comes as a subscribe and unsubscribe pair that keeps no callback. No sample is
// ever delivered, and unsubscribing without a prior subscribe returns the same error.
platmod_error_t platmod_stream_gaze_point_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_gaze_point_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_gaze_point_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_gaze_origin_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_gaze_origin_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_gaze_origin_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_eye_position_normalized_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_eye_position_normalized_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_eye_position_normalized_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_advanced_gaze_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_advanced_gaze_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_advanced_gaze_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_user_presence_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_user_presence_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_user_presence_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_head_pose_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_head_pose_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_head_pose_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The low-frequency head position and rotation streams share one callback type,
// platmod_stream_low_frequency_head_callback_t.
platmod_error_t platmod_stream_low_freq_head_position_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_low_frequency_head_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_low_freq_head_position_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_low_freq_head_rotation_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_low_frequency_head_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_low_freq_head_rotation_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_multiple_faces_position_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_multiple_faces_position_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_multiple_faces_position_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The image-producing streams here also keep no callback, so no image buffer is ever passed to the
// caller.
platmod_error_t platmod_stream_image_collection_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_image_collection_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_image_collection_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_wearable_limited_image_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_wearable_limited_image_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_wearable_limited_image_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_diagnostics_image_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_diagnostics_image_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_diagnostics_image_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_secondary_camera_image_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_secondary_camera_image_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_secondary_camera_image_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_wearable_foveated_gaze_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_stream_wearable_foveated_gaze_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_wearable_foveated_gaze_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The compound streams follow the same rule as the single streams: the callback and user pointer
// are dropped and nothing is delivered.
platmod_error_t platmod_compound_stream_wearable_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_compound_stream_wearable_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_compound_stream_wearable_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_compound_stream_user_position_guide_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_compound_stream_user_position_guide_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_compound_stream_user_position_guide_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_compound_stream_wearable_consumer_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_compound_stream_wearable_consumer_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_compound_stream_wearable_consumer_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_compound_stream_wearable_advanced_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_compound_stream_wearable_advanced_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_compound_stream_wearable_advanced_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The custom stream id is ignored. Every id, whether known to the caller or not, gets
// NOT_AVAILABLE.
platmod_error_t platmod_stream_custom_subscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, uint32_t /*custom_stream_id*/, platmod_stream_custom_callback_t /*callback*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_stream_custom_unsubscribe(platmod_t */*module*/, platmod_device_handle_t /*device*/, uint32_t /*custom_stream_id*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The calibration commands share no state. Any order gives the same error; for example, stop
// before start or compute_and_apply with no collected points.
platmod_error_t platmod_command_calibration_start(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_command_calibration_stop(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_command_calibration_clear(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_command_calibration_compute_and_apply(platmod_t */*module*/, platmod_device_handle_t /*device*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The 2D point is neither range-checked nor stored. A point at (0.5, 0.5) and one far outside any
// screen get the same result.
platmod_error_t platmod_command_calibration_collect_data_2d(platmod_t */*module*/, platmod_device_handle_t /*device*/, float /*x*/, float /*y*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_command_calibration_discard_data_2d(platmod_t */*module*/, platmod_device_handle_t /*device*/, float /*x*/, float /*y*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The 3D collect and discard calls ignore x, y and z in the same way as the 2D calls.
platmod_error_t platmod_command_calibration_collect_data_3d(platmod_t */*module*/, platmod_device_handle_t /*device*/, float /*x*/, float /*y*/, float /*z*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
platmod_error_t platmod_command_calibration_discard_data_3d(platmod_t */*module*/, platmod_device_handle_t /*device*/, float /*x*/, float /*y*/, float /*z*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The receiver is never invoked, so a caller that saves calibration data from it gets nothing to
// save.
platmod_error_t platmod_command_calibration_retrieve(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_calibration_data_receiver_t /*receiver*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Neither data nor size is read, so a null pointer with size 0 returns the same error as real
// calibration bytes.
platmod_error_t platmod_command_calibration_apply(platmod_t */*module*/, platmod_device_handle_t /*device*/, const void */*data*/, uint32_t /*size*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The custom command id, payload and size are ignored, and the receiver is never called with a
// reply.
platmod_error_t platmod_command_custom_command(platmod_t */*module*/, platmod_device_handle_t /*device*/, uint32_t /*custom_command_id*/, const void */*data*/, uint32_t /*size*/, platmod_custom_command_receiver_t /*receiver*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The timestamp out-parameter is not written. A caller computing clock offsets from it must stop
// on the error.
platmod_error_t platmod_command_timestamp_get(platmod_t */*module*/, platmod_device_handle_t /*device*/, int64_t */*timestamp_us*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The log-file receiver is never called, so no file is ever handed back.
platmod_error_t platmod_command_log_files_retrieve(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_log_files_receiver_t /*receiver*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The diagnostic-image receiver is likewise never called.
platmod_error_t platmod_command_diagnostic_images_retrieve(platmod_t */*module*/, platmod_device_handle_t /*device*/, platmod_diagnostic_images_receiver_t /*receiver*/, void */*user*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The enroll-clear value pointer is not read.
platmod_error_t platmod_command_face_id_enroll_clear(platmod_t */*module*/, platmod_device_handle_t /*device*/, const uint32_t */*value*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Enroll leaves *status unwritten, so its value after the call is whatever the caller set before.
platmod_error_t platmod_command_face_id_enroll(platmod_t */*module*/, platmod_device_handle_t /*device*/, const uint32_t */*value*/, uint32_t */*status*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// The transports struct is left unfilled. A caller that waits on its objects must not use it after
// this error.
platmod_error_t platmod_get_wait_objects(platmod_t */*module*/, platmod_transports_t */*transports*/) { return PLATMOD_ERROR_NOT_AVAILABLE; }
// Does nothing, so calling it after the failed get, or more than once, has no effect here.
void platmod_release_wait_objects(platmod_t */*module*/) {}

// The calls from here on return qivra_error_t rather than platmod_error_t, and use
// QIVRA_ERROR_NOT_SUPPORTED. Callers of the two groups must therefore test against different error
// codes. Every subscribe here drops its callback and user_data.
qivra_error_t platmod_zvp_digital_syncport_subscribe(platmod_t * /*module*/, qivra_digital_syncport_callback_t /*callback*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_digital_syncport_unsubscribe(platmod_t * /*module*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_gaze_raw_subscribe(platmod_t * /*module*/, qivra_gaze_raw_callback_t /*callback*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_gaze_raw_unsubscribe(platmod_t * /*module*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_foveated_rendering_gaze_point_subscribe(platmod_t * /*module*/, qivra_foveated_rendering_gaze_point_callback_t /*callback*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_foveated_rendering_gaze_point_unsubscribe(platmod_t * /*module*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// The image and clean-IR subscriptions never deliver a frame.
qivra_error_t platmod_zvp_image_subscribe(platmod_t * /*module*/, qivra_image_callback_t /*callback*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_image_unsubscribe(platmod_t * /*module*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_clean_ir_subscribe(platmod_t * /*module*/, qivra_clean_ir_image_callback_t /*callback*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_clean_ir_unsubscribe(platmod_t * /*module*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// No notification is ever sent, since the callback is not kept.
qivra_error_t platmod_zvp_notifications_subscribe(platmod_t * /*module*/, qivra_notifications_callback_t /*callback*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_notifications_unsubscribe(platmod_t * /*module*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// The qivra_track_box_t out-parameter is not written.
qivra_error_t platmod_zvp_get_track_box(platmod_t * /*module*/, qivra_track_box_t * /*track_box*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// The fault and warning text buffers are left untouched. No length is passed, and none is written
// to.
qivra_error_t platmod_zvp_get_state_fault(platmod_t * /*module*/, char * /*text*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_get_state_warning(platmod_t * /*module*/, char * /*text*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// Unlike the other queries, each capability call writes QIVRA_NOT_SUPPORTED into a non-null
// out-parameter before returning the error. A caller that reads *supported without checking the
// result still sees "not supported". A null pointer is skipped rather than dereferenced.
qivra_error_t platmod_zvp_capability_supported_calibration_per_eye(platmod_t * /*module*/, qivra_supported_t * supported) { if (supported != nullptr) { *supported = QIVRA_NOT_SUPPORTED; } return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_capability_supported_face_type(platmod_t * /*module*/, qivra_supported_t * supported) { if (supported != nullptr) { *supported = QIVRA_NOT_SUPPORTED; } return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_capability_supported_combined_gaze_vr(platmod_t * /*module*/, qivra_supported_t * supported) { if (supported != nullptr) { *supported = QIVRA_NOT_SUPPORTED; } return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_internal_capability_supported_eyeball_center(platmod_t * /*module*/, qivra_supported_t * supported) { if (supported != nullptr) { *supported = QIVRA_NOT_SUPPORTED; } return QIVRA_ERROR_NOT_SUPPORTED; }
// Reports the digital syncport stream as unsupported in the same way. This agrees with
// digital_syncport_subscribe failing above.
qivra_error_t platmod_zvp_stream_supported_digital_syncport(platmod_t * /*module*/, qivra_supported_t * supported) { if (supported != nullptr) { *supported = QIVRA_NOT_SUPPORTED; } return QIVRA_ERROR_NOT_SUPPORTED; }
// Returns false for every stream id, matching the failing subscribe calls.
bool platmod_zvp_supports_stream(platmod_t * /*module*/, uint32_t /*stream_id*/) { return false; }
// The eye argument is ignored, and *collected_eyes is not written. A caller must not read which
// eyes were collected after this error.
qivra_error_t platmod_zvp_calibration_collect_data_per_eye_2d(platmod_t * /*module*/, float /*x*/, float /*y*/, qivra_enabled_eye_t /*eye*/, qivra_enabled_eye_t * /*collected_eyes*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_calibration_discard_data_per_eye_2d(platmod_t * /*module*/, float /*x*/, float /*y*/, qivra_enabled_eye_t /*eye*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// The *eyes out-parameter is left unwritten.
qivra_error_t platmod_zvp_calibration_compute_and_apply_per_eye(platmod_t * /*module*/, qivra_enabled_eye_t * /*eyes*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// The receiver is never called, so the enumerated list of illumination modes is empty. Get and set
// below neither read nor write a mode string.
qivra_error_t platmod_zvp_enumerate_illumination_modes(platmod_t * /*module*/, qivra_name_receiver_t /*receiver*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_set_illumination_mode(platmod_t * /*module*/, const char * /*mode*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_get_illumination_mode(platmod_t * /*module*/, char * /*mode*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// Face types behave like illumination modes: enumerate yields nothing, and get and set leave their
// strings untouched.
qivra_error_t platmod_zvp_enumerate_face_types(platmod_t * /*module*/, qivra_name_receiver_t /*receiver*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_set_face_type(platmod_t * /*module*/, const char * /*face_type*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_get_face_type(platmod_t * /*module*/, char * /*face_type*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// Neither stream types nor their columns are enumerated. The stream id passed to the column call
// is ignored.
qivra_error_t platmod_zvp_enumerate_stream_types(platmod_t * /*module*/, qivra_stream_type_receiver_t /*receiver*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_enumerate_stream_type_columns(platmod_t * /*module*/, qivra_stream_id_t /*stream*/, qivra_stream_type_column_receiver_t /*receiver*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// Both the full and the enabled extension lists are empty, because the receiver is never called.
qivra_error_t platmod_zvp_enumerate_extensions(platmod_t * /*module*/, qivra_extension_receiver_t /*receiver*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
qivra_error_t platmod_zvp_enumerate_enabled_extensions(platmod_t * /*module*/, qivra_extension_receiver_t /*receiver*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// Every extension id, valid or not, is refused with the same error.
qivra_error_t platmod_zvp_enable_extension(platmod_t * /*module*/, int32_t /*extension_id*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// Returns at once. Image_count and delay_ms are ignored, so no wait happens and no image is
// dumped.
qivra_error_t platmod_zvp_diagnostics_dump_images(platmod_t * /*module*/, int32_t /*image_count*/, int32_t /*delay_ms*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// The data id is ignored, and the receiver is never called.
qivra_error_t platmod_zvp_diagnostics_get_data(platmod_t * /*module*/, int32_t /*data_id*/, qivra_data_receiver_t /*receiver*/, void * /*user_data*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// The configuration_key buffer is not written, and key_name is not read.
qivra_error_t platmod_zvp_get_configuration_key(platmod_t * /*module*/, unsigned char * /*configuration_key*/, const char * /*key_name*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// The gaze_hid out-parameter stays untouched.
qivra_error_t platmod_zvp_get_gaze_hid_enabled(platmod_t * /*module*/, qivra_gaze_hid_t * /*gaze_hid*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// The display_info struct is not filled.
qivra_error_t platmod_zvp_get_display_info(platmod_t * /*module*/, qivra_display_info_t * /*display_info*/) { return QIVRA_ERROR_NOT_SUPPORTED; }
// Neither statistics string is read, so null pointers give the same result as real text.
qivra_error_t platmod_zvp_send_statistics(platmod_t * /*module*/, const char * /*first*/, const char * /*second*/) { return QIVRA_ERROR_NOT_SUPPORTED; }

} // extern "C"
