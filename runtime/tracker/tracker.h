/* Tracker library: one object per attached tracker and one C function per tracker operation.
 *
 * Conventions: every function returns a tracker_error_t; outputs come last. A null tracker gives
 * TRACKER_ERROR_INVALID_PARAMETER (TRACKER_ERROR_INTERNAL for tracker_destroy). The tracker lives
 * in memory the caller gives to tracker_create, which the caller owns and must not reuse before
 * tracker_destroy has returned. Operations may be called from any thread; one runs at a time per
 * tracker. Receivers are called on the calling thread during the operation, once per item, with
 * the tracker's request lock held: they must not call the same tracker. The callbacks of
 * tracker_config_t run on the tracker's own thread; they return 1 when they took the record, must
 * return promptly, must copy what they keep, and must not call an operation of the same tracker
 * that waits for an answer, nor tracker_destroy. Texts and data handed to receivers and callbacks
 * are valid only during the call. Runtime build only. */
#ifndef QIVRA_RUNTIME_TRACKER_TRACKER_H
#define QIVRA_RUNTIME_TRACKER_TRACKER_H

#include <stddef.h>
#include <stdint.h>

#include "runtime/tracker/tracker_records.h"
#include "runtime/tracker/tracker_timeouts.h"

#ifdef __cplusplus
extern "C" {
struct tracker_t;
#else
typedef struct tracker_t tracker_t;
#endif

typedef enum tracker_error_t {
    TRACKER_ERROR_NO_ERROR = 0,
    TRACKER_ERROR_INTERNAL = 1,
    TRACKER_ERROR_NOT_SUPPORTED = 2,
    TRACKER_ERROR_INVALID_PARAMETER = 3,
    TRACKER_ERROR_CONNECTION_FAILED = 4,
    TRACKER_ERROR_BUFFER_TOO_SMALL = 5,
    TRACKER_ERROR_ALLOCATION_FAILED = 6,
    TRACKER_ERROR_OPERATION_FAILED = 7,
    TRACKER_ERROR_FIRMWARE_NO_RESPONSE = 8,
    TRACKER_ERROR_BAD_STATE = 9,
    TRACKER_ERROR_TOO_MANY_SUBSCRIBERS = 10,
    TRACKER_ERROR_UNAUTHORIZED = 11
} tracker_error_t;

/* Name of a value ("TRACKER_ERROR_INTERNAL"); for other values the text "Undefined tracker error
 * (0x%x)." is written into `buffer` (64 bytes, cut to 63 characters) and returned. */
const char *tracker_error_name(int error, char buffer[64]);

/* ---- Callbacks of the owner ---- */

typedef int (*tracker_gaze_data_fn)(void *user, const tracker_gaze_data_t *record);
typedef int (*tracker_presence_fn)(void *user, const tracker_presence_t *record);
typedef int (*tracker_image_fn)(void *user, const tracker_image_t *head, const void *data);
typedef int (*tracker_clean_ir_fn)(void *user, const tracker_clean_ir_image_t *head, const void *data);
typedef int (*tracker_wearable_fn)(void *user, const tracker_wearable_data_t *record);
typedef int (*tracker_diagnostics_image_fn)(void *user, const tracker_diagnostics_image_t *head,
                                            const void *data);
typedef int (*tracker_digital_syncport_fn)(void *user, const tracker_digital_syncport_t *record);
typedef int (*tracker_notification_fn)(void *user, const tracker_notification_t *notification);
typedef int (*tracker_image_collection_fn)(void *user, const tracker_image_collection_t *head,
                                           const void *data);
typedef int (*tracker_custom_stream_fn)(void *user, const tracker_custom_stream_t *record);
typedef int (*tracker_wearable_foveated_fn)(void *user, const tracker_wearable_foveated_t *record);
typedef void (*tracker_connection_lost_fn)(void *user);

#define TRACKER_URL_SIZE 256
/* The only scheme with an implementation: followed by the USB manager's decimal device id. */
#define TRACKER_USB_URL_PREFIX "qivra-usbzvp://"

/* Copied whole at creation. Any callback may be null: a record that has to be delivered to an
 * empty slot is dropped and reported. */
typedef struct tracker_config_t {
    char url[TRACKER_URL_SIZE];
    void *user; /* first argument of every callback */
    tracker_gaze_data_fn on_gaze_data;
    tracker_presence_fn on_presence;
    tracker_image_fn on_image;
    tracker_clean_ir_fn on_clean_ir;
    tracker_wearable_fn on_wearable;
    tracker_diagnostics_image_fn on_diagnostics_image;
    tracker_digital_syncport_fn on_digital_syncport_data;
    tracker_notification_fn on_notification;
    void *reserved_a; /* not read; leave null */
    void *reserved_b; /* not read; leave null */
    tracker_image_collection_fn on_image_collection;
    tracker_custom_stream_fn on_custom_stream;
    tracker_wearable_foveated_fn on_wearable_foveated;
    /* Received bytes were lost (no message could be had for them), so the tracker is out of step
     * with the device: every later request fails, though the device is still attached. Called
     * once, on the tracker's thread. The owner ends the tracker and makes a new one, as after an
     * unplug. An unplug itself is not reported here: the USB manager reports the removal. */
    tracker_connection_lost_fn on_connection_lost;
} tracker_config_t;

/* Optional; when given both functions must be set. Serves the grown send buffer and large
 * received payloads; may be called on the tracker thread and on operation threads. */
typedef struct tracker_custom_alloc_t {
    void *user;
    void *(*alloc)(void *user, size_t size);
    void (*free)(void *user, void *memory);
} tracker_custom_alloc_t;

/* Optional; when given the function must be set. Receives every failure line at level 0, on
 * whichever thread hit it. */
typedef struct tracker_log_handler_t {
    void *user;
    void (*log)(void *user, int level, const char *text);
} tracker_log_handler_t;

/* Runs once on the creating thread after connecting and negotiating, before tracker_create
 * returns; a non-zero result fails the creation. */
typedef tracker_error_t (*tracker_after_connect_fn)(struct tracker_t *tracker, void *user);

/* ---- Receivers ---- */

typedef void (*tracker_stream_type_receiver)(const tracker_stream_type_t *type, void *user);
typedef void (*tracker_stream_column_receiver)(const tracker_stream_type_column_t *column, void *user);
typedef void (*tracker_extension_receiver)(const tracker_extension_t *extension, void *user);
typedef void (*tracker_data_receiver)(const void *data, uint32_t size, void *user);
typedef void (*tracker_float_receiver)(float frequency, void *user);
typedef void (*tracker_frequency_pair_receiver)(uint32_t output, uint32_t paired, void *user);
typedef void (*tracker_text_receiver)(const char *text, void *user);

/* ---- Life cycle ---- */

/* Builds the tracker at the start of `memory` (at least tracker_object_size() bytes, aligned for
 * a pointer), connects and negotiates the protocol version, runs `after_connect` (may be null);
 * `alloc` and `log` may be null; `timeouts` null gives tracker_timeouts_default(), otherwise it
 * is copied. On success `*out` points into `memory`; on failure it is left as it was. */
tracker_error_t tracker_create(tracker_t **out, const tracker_config_t *config,
                               const tracker_custom_alloc_t *alloc, const tracker_log_handler_t *log,
                               void *memory, size_t memory_size, tracker_after_connect_fn after_connect,
                               void *after_connect_user, const tracker_timeouts_t *timeouts);
/* Stops the tracker and ends it in place; the memory stays the caller's. */
tracker_error_t tracker_destroy(tracker_t *tracker);
/* For the owner's stop, from any thread, also while another thread runs an operation: the
 * request waiting for the tracker's answer ends at once, and every later operation that would
 * wait for an answer fails without sending (TRACKER_ERROR_OPERATION_FAILED, or what the
 * operation reports for a missing answer). tracker_destroy is still needed. */
tracker_error_t tracker_cancel(tracker_t *tracker);
/* Bytes tracker_create needs. */
size_t tracker_object_size(void);

/* The error reporter of the factory: one line to `log` at level 0 (nothing for no error).
 * Returns `error`. */
tracker_error_t tracker_report_error(const tracker_log_handler_t *log, tracker_error_t error,
                                     const char *file, const char *function, int line);

/* ---- Operations ---- */


tracker_error_t tracker_get_device_info(tracker_t *t, tracker_device_info_t *info);
tracker_error_t tracker_get_properties(tracker_t *t, tracker_device_properties_t *properties);
/* Keys missing from the answer keep their former valid flags: zero the record first. */
tracker_error_t tracker_get_status(tracker_t *t, tracker_device_status_t *status);
tracker_error_t tracker_get_capabilities(tracker_t *t, tracker_capabilities_t *capabilities);
tracker_error_t tracker_get_capabilities_all(tracker_t *t, tracker_capabilities_t *capabilities);
tracker_error_t tracker_get_protocol_version(tracker_t *t, unsigned int *version);
tracker_error_t tracker_enumerate_stream_types(tracker_t *t, tracker_stream_type_receiver receiver,
                                               void *user);
tracker_error_t tracker_enumerate_stream_type_columns(tracker_t *t, tracker_stream_id_t stream,
                                                      tracker_stream_column_receiver receiver, void *user);
/* Stream subscriptions: start or stop the stream of a TRACKER_STREAM_* id (NOT_SUPPORTED for an
 * id without a stream to start); the pairs after them are these calls by stream name (xds
 * stream type in the comment). A new stream kind needs only its id. */
tracker_error_t tracker_stream_start(tracker_t *t, tracker_stream_id_t stream);
tracker_error_t tracker_stream_stop(tracker_t *t, tracker_stream_id_t stream);
tracker_error_t tracker_gaze_start(tracker_t *t);                        /* 1 */
tracker_error_t tracker_gaze_stop(tracker_t *t);
tracker_error_t tracker_presence_start(tracker_t *t);                    /* 5 */
tracker_error_t tracker_presence_stop(tracker_t *t);
tracker_error_t tracker_image_start(tracker_t *t);                       /* 2 */
tracker_error_t tracker_image_stop(tracker_t *t);
tracker_error_t tracker_clean_ir_start(tracker_t *t);                    /* 3 */
tracker_error_t tracker_clean_ir_stop(tracker_t *t);
tracker_error_t tracker_wearable_start(tracker_t *t);                    /* 6 */
tracker_error_t tracker_wearable_stop(tracker_t *t);
tracker_error_t tracker_diagnostics_image_start(tracker_t *t);           /* 9 */
tracker_error_t tracker_diagnostics_image_stop(tracker_t *t);
tracker_error_t tracker_digital_syncport_data_start(tracker_t *t);       /* 10 */
tracker_error_t tracker_digital_syncport_data_stop(tracker_t *t);
tracker_error_t tracker_reserved_stream_start(tracker_t *t);             /* not supported */
tracker_error_t tracker_reserved_stream_stop(tracker_t *t);
tracker_error_t tracker_image_collection_start(tracker_t *t);            /* 11 */
tracker_error_t tracker_wearable_limited_image_start(tracker_t *t);      /* 13 */
tracker_error_t tracker_wearable_limited_image_stop(tracker_t *t);
tracker_error_t tracker_image_collection_stop(tracker_t *t);
tracker_error_t tracker_custom_stream_start(tracker_t *t);               /* 8 */
tracker_error_t tracker_custom_stream_stop(tracker_t *t);
tracker_error_t tracker_wearable_foveated_start(tracker_t *t);           /* 12 */
tracker_error_t tracker_wearable_foveated_stop(tracker_t *t);
/* Geometry. */
tracker_error_t tracker_get_track_box(tracker_t *t, tracker_track_box_t *box);
tracker_error_t tracker_get_display_area(tracker_t *t, tracker_display_area_t *area);
tracker_error_t tracker_set_display_area(tracker_t *t, const tracker_display_area_t *area);
tracker_error_t tracker_display_area_writable(tracker_t *t, unsigned int *writable);
tracker_error_t tracker_get_lens_configuration(tracker_t *t, tracker_lens_configuration_t *lens);
tracker_error_t tracker_set_lens_configuration(tracker_t *t, const tracker_lens_configuration_t *lens);
tracker_error_t tracker_lens_configuration_writable(tracker_t *t, unsigned int *writable);
/* Calibration. */
tracker_error_t tracker_calibration_start(tracker_t *t);
tracker_error_t tracker_calibration_start_ex(tracker_t *t, tracker_enabled_eye_t eye);
tracker_error_t tracker_calibration_add_point(tracker_t *t, float x, float y);
tracker_error_t tracker_calibration_add_point_3d(tracker_t *t, float x, float y, float z);
tracker_error_t tracker_calibration_add_point_per_eye(tracker_t *t, float x, float y,
                                                      tracker_enabled_eye_t eye,
                                                      tracker_enabled_eye_t *taken);
tracker_error_t tracker_calibration_remove_point(tracker_t *t, float x, float y);
tracker_error_t tracker_calibration_remove_point_3d(tracker_t *t, float x, float y, float z);
tracker_error_t tracker_calibration_remove_point_per_eye(tracker_t *t, float x, float y,
                                                         tracker_enabled_eye_t eye);
tracker_error_t tracker_calibration_clear(tracker_t *t);
tracker_error_t tracker_calibration_compute_and_apply(tracker_t *t);
tracker_error_t tracker_calibration_compute_and_apply_per_eye(tracker_t *t, tracker_enabled_eye_t *eye);
tracker_error_t tracker_calibration_stop(tracker_t *t);
tracker_error_t tracker_calibration_apply(tracker_t *t, const void *data, unsigned int size);
tracker_error_t tracker_calibration_retrieve(tracker_t *t, tracker_data_receiver receiver, void *user);
/* Clock. */
tracker_error_t tracker_timesync(tracker_t *t, tracker_timesync_t *out);
tracker_error_t tracker_timestamp_get(tracker_t *t, uint64_t *device_time_us);
/* Frequencies, name, modes. */
tracker_error_t tracker_enumerate_output_frequencies(tracker_t *t, tracker_float_receiver receiver,
                                                     void *user);
tracker_error_t tracker_set_output_frequency(tracker_t *t, float frequency);
tracker_error_t tracker_get_output_frequency(tracker_t *t, float *frequency);
tracker_error_t tracker_enumerate_frequencies(tracker_t *t, tracker_frequency_pair_receiver receiver,
                                              void *user);
tracker_error_t tracker_get_frequencies_count(tracker_t *t, unsigned int *count);
tracker_error_t tracker_get_frequencies(tracker_t *t, unsigned int *output, unsigned int *paired);
tracker_error_t tracker_set_frequencies(tracker_t *t, unsigned int output, unsigned int paired);
tracker_error_t tracker_set_frequencies_output(tracker_t *t, unsigned int output);
tracker_error_t tracker_get_device_name(tracker_t *t, char (*name)[64]);
tracker_error_t tracker_set_device_name(tracker_t *t, const char *name);
tracker_error_t tracker_get_lowblinkmode(tracker_t *t, unsigned int *mode);
tracker_error_t tracker_set_lowblinkmode(tracker_t *t, unsigned int mode);
tracker_error_t tracker_get_illumination_mode(tracker_t *t, char (*mode)[64]);
tracker_error_t tracker_set_illumination_mode(tracker_t *t, const char *mode);
tracker_error_t tracker_enumerate_illumination_modes(tracker_t *t, tracker_text_receiver receiver,
                                                     void *user);
tracker_error_t tracker_get_geometry_mounting(tracker_t *t, tracker_geometry_mounting_t *mounting);
tracker_error_t tracker_hardware_configuration_get(tracker_t *t,
                                                   tracker_hardware_configuration_t *configuration);
/* Extensions. */
tracker_error_t tracker_enumerate_extensions(tracker_t *t, tracker_extension_receiver receiver,
                                             void *user);
tracker_error_t tracker_enumerate_enabled_extensions(tracker_t *t, tracker_extension_receiver receiver,
                                                     void *user);
tracker_error_t tracker_enable_extension(tracker_t *t, unsigned int id);
/* Custom command, diagnostics. */
tracker_error_t tracker_send_custom_command(tracker_t *t, void *data, unsigned int size,
                                            tracker_data_receiver receiver, void *user);
tracker_error_t tracker_diagnostics_dump_images(tracker_t *t, int first, int second);
tracker_error_t tracker_diagnostics_get_data(tracker_t *t, int selector, tracker_data_receiver receiver,
                                             void *user);
tracker_error_t tracker_reserved_operation_1(tracker_t *t);
tracker_error_t tracker_reserved_operation_2(tracker_t *t);
tracker_error_t tracker_reserved_operation_3(tracker_t *t);
tracker_error_t tracker_reserved_operation_4(tracker_t *t);
tracker_error_t tracker_reserved_operation_5(tracker_t *t);
/* Power and pause. */
tracker_error_t tracker_power_save_activate(tracker_t *t);
tracker_error_t tracker_power_save_deactivate(tracker_t *t);
tracker_error_t tracker_remote_wake_activate(tracker_t *t);
tracker_error_t tracker_remote_wake_deactivate(tracker_t *t);
tracker_error_t tracker_pause_device(tracker_t *t);
tracker_error_t tracker_resume_device(tracker_t *t);
/* Files and keys. */
tracker_error_t tracker_persistent_file_read(tracker_t *t, const char *name, tracker_data_receiver receiver,
                                             void *user);
tracker_error_t tracker_persistent_file_write(tracker_t *t, const char *name, void *data, unsigned int size);
tracker_error_t tracker_persistent_file_erase(tracker_t *t, const char *name);
/* `receiver` may be null (no calls). */
tracker_error_t tracker_persistent_file_enumerate(tracker_t *t, tracker_text_receiver receiver, void *user);
/* `record`: 512 bytes of the caller's, filled with the key's value area. */
tracker_error_t tracker_get_configuration_key(tracker_t *t, unsigned char *record, const char *key);
tracker_error_t tracker_get_enabled_eye(tracker_t *t, tracker_enabled_eye_t *eye);
tracker_error_t tracker_set_enabled_eye(tracker_t *t, tracker_enabled_eye_t eye);

#ifdef __cplusplus
}
#endif

#endif
