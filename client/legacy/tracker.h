/* Client of an older tracker reached over a socket ("qivra-zvp://<name>", "vok-tcp://<host>").
 *
 * Conventions: one tracker_t serves one tracker and lives in memory its owner provides (at least
 * sizeof(tracker_t) bytes); every function takes it first and returns a tracker_error_t. No
 * thread is started: stream rows and notifications reach the receivers of tracker_config_t from
 * the calls that read the socket (tracker_process_data and any request waiting for its answer),
 * on the calling thread with the tracker's API mutex held, so a receiver must not call back into
 * the tracker. Requests may come from any thread; they are serialised by the API mutex, except
 * on the thread that runs the post-connect callback, which already holds it.
 *
 * This header is the client library's own; the runtime's USB tracker has a header of the same
 * unit name and is never built into the library. */
#ifndef QIVRA_CLIENT_LEGACY_TRACKER_H
#define QIVRA_CLIENT_LEGACY_TRACKER_H

#include <pthread.h>
#include <stdint.h>

#include "foundation/logging.h"
#include "foundation/sif/sif.h"
#include "foundation/transport/transport.h"
#include "protocol/zvp/zvp_parser.h"
#include "client/legacy/tracker_records.h"

#ifdef __cplusplus
extern "C" {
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
} tracker_error_t;

/* "TRACKER_ERROR_..." for 0 to 10; any other value "Undefined tracker error (0x%x).", kept per
 * thread until that thread's next call. */
const char *string_from_tracker_error(tracker_error_t error);

/* Records handed to the receivers (client/legacy/tracker_records.h). */
typedef struct tracker_gaze_data_t tracker_gaze_data_t;
typedef struct tracker_presence_data_t tracker_presence_data_t;
typedef struct tracker_image_data_t tracker_image_data_t;
typedef struct tracker_clean_ir_data_t tracker_clean_ir_data_t;
typedef struct tracker_wearable_data_t tracker_wearable_data_t;
typedef struct tracker_diagnostics_image_data_t tracker_diagnostics_image_data_t;
typedef struct tracker_digital_syncport_data_t tracker_digital_syncport_data_t;
typedef struct tracker_notification_t tracker_notification_t;
typedef struct tracker_image_collection_t tracker_image_collection_t;
typedef struct tracker_custom_data_t tracker_custom_data_t;

/* A receiver returns 1 when it took the record; anything else, or an empty slot when a record of
 * its kind arrives, makes the delivery fail with TRACKER_ERROR_OPERATION_FAILED. Records and
 * images are valid only during the call. */
typedef struct tracker_config_t {
    char url[256];
    void *user;
    int (*gaze_data_receiver)(void *user, const tracker_gaze_data_t *data);
    int (*presence_receiver)(void *user, const tracker_presence_data_t *data);
    int (*image_receiver)(void *user, const tracker_image_data_t *data, const void *image);
    int (*clean_ir_receiver)(void *user, const tracker_clean_ir_data_t *data, const void *image);
    int (*wearable_receiver)(void *user, const tracker_wearable_data_t *data);
    int (*diagnostics_image_receiver)(void *user, const tracker_diagnostics_image_data_t *data,
                                      const void *image);
    int (*digital_syncport_receiver)(void *user, const tracker_digital_syncport_data_t *data);
    int (*notification_receiver)(void *user, const tracker_notification_t *notification);
    int (*image_collection_receiver)(void *user, const tracker_image_collection_t *data, const void *image);
    int (*custom_stream_receiver)(void *user, const tracker_custom_data_t *data);
} tracker_config_t;

/* Optional; both functions must be set. Serves every allocation of the tracker. */
typedef struct tracker_custom_alloc_t {
    void *user;
    void *(*alloc)(void *user, unsigned size);
    void (*free)(void *user, void *p);
} tracker_custom_alloc_t;

typedef struct tracker_t tracker_t;

/* Runs after every successful connection on the connecting thread, with the API mutex held:
 * request functions may be called from it, tracker_process_data returns 0 at once, and
 * tracker_reconnect / tracker_destroy must not be called. An error closes the connection. */
typedef tracker_error_t (*tracker_after_connect_fn)(tracker_t *tracker, void *user);

/* Wait objects for an owner that waits on the tracker: the command connection, the call signal
 * (a request, reconnect or destroy wants the API mutex) and the data signal (rows or
 * notifications were delivered). The owner waits on them only between tracker_acquire_transports
 * and tracker_release_transports, and handles what was delivered after the release. The
 * connection (and its client) is handed out only with the API mutex, which the owner then holds
 * until its release; while another thread's call holds the mutex, only the two signals are. */
typedef struct tracker_transports_t {
    transport_wait_object_t *connection;
    transport_wait_object_t *call_signal;
    transport_wait_object_t *data_signal;
    transport_client_t *client;
} tracker_transports_t;

/* The captured answer of the last request. Its fields point into the tracker's response area
 * (or the overflow buffer), never into the parser, until the next request. */
typedef struct tracker_response_t {
    zvp_message_t message;
    uint32_t captured; /* a response with the awaited id arrived */
    tracker_error_t status;
} tracker_response_t;

/* Parser area: the same as the runtime's USB tracker gives its parser, so the widest gaze and
 * wearable rows decode here too. */
#define TRACKER_PARSER_AREA_SIZE (12000u + 12016u)
#define TRACKER_RESPONSE_AREA_SIZE 12000u
#define TRACKER_INLINE_SEND_SIZE 1024u
#define TRACKER_SIF_STORAGE_SIZE 1024u
/* Waits that watch one tracker with a signal of their own; more have the data signal alone. */
#define TRACKER_DATA_WATCHERS 64
#define TRACKER_DEFAULT_TIMEOUT_US 3000000LL

/* The object; its fields are the tracker's own (callers only size and align the block). */
struct tracker_t {
    tracker_config_t config;
    uint8_t has_custom_alloc;
    tracker_custom_alloc_t alloc;
    logging_setup logging;
    uint32_t request_id;
    uint32_t timesync_id;
    uint32_t protocol_version;
    transport_client_t *client;
    transport_client_t client_storage;
    uint8_t inline_send[TRACKER_INLINE_SEND_SIZE];
    uint8_t *send_buffer;
    uint32_t send_capacity;
    zvp_parser_t *parser;
    uint64_t parser_area[TRACKER_PARSER_AREA_SIZE / 8];
    uint64_t response_area[TRACKER_RESPONSE_AREA_SIZE / 8];
    void *response_overflow; /* answers larger than the response area, kept for reuse */
    uint32_t response_overflow_capacity;
    tracker_response_t response;
    sif_ctx *sif;
    uint64_t sif_storage[TRACKER_SIF_STORAGE_SIZE / 8];
    sif_mutex *api_mutex;
    transport_signal_t *data_signal;
    transport_signal_t data_signal_storage;
    transport_signal_t *call_signal;
    transport_signal_t call_signal_storage;
    transport_client_t *timesync_client;
    transport_client_t timesync_storage;
    void *parser_spare_free;
    void *parser_spare;
    uint32_t parser_spare_size;
    pthread_key_t in_callback_key;
    uint8_t key_created;
    sif_mutex *held_mutex;
    /* The thread holding the API mutex through tracker_acquire_transports, 0 when none (atomic
     * access: another thread's acquire and release read it). */
    pthread_t held_by;
    /* Default send and wait time-out of a request (microseconds). */
    int64_t request_timeout_us;
    /* The data signal was raised and the owner has not released the transports since (atomic). */
    uint32_t data_signal_up;
    /* How many reconnects and destroys are on their way to the API mutex (atomic access): while
     * any is, a request's wait ends instead of holding the mutex they need. A count rather than a
     * generation, so a request that only starts waiting after they announced themselves ends too. */
    uint32_t interrupts;
    /* How many calls raised the call signal and wait for the API mutex (atomic access): while any
     * does, tracker_acquire_transports leaves the mutex to them. */
    uint32_t calls_waiting;
    uint32_t calls_leaving; /* calls that let the API mutex go and still raise the data signal */
    uint32_t call_holds;    /* a call has the API mutex (it reads the tracker's rows itself) */
    /* A tracker_process_data gave way to a call that holds the API mutex (atomic access): the
     * call reads what the connection holds as it leaves, so that rows a wait was told of there
     * never wait for the next call or the wait's time-out. */
    uint32_t read_owed;
    /* Pieces ever read off the connection, by the owner or a call (wrapping; atomic access): a
     * wait told of bytes there looks again once someone has read them. */
    uint32_t pieces_read;
    /* The own signals of the waits that watch the tracker now (tracker_watch_data), each raised
     * with the data signal: one signal for all would wake only the wait that drains it first.
     * A raise holds the mutex, so a signal taken off is raised no more. */
    pthread_mutex_t watchers_mutex;
    transport_signal_t *watchers[TRACKER_DATA_WATCHERS];
};

tracker_error_t tracker_create(tracker_t **out, const tracker_config_t *config, const tracker_custom_alloc_t *alloc,
                               logging_setup logging, void *memory, unsigned size,
                               tracker_after_connect_fn after_connect, void *user);
tracker_error_t tracker_reconnect(tracker_t *tracker, tracker_after_connect_fn after_connect, void *user);
/* 0, or TRACKER_ERROR_INTERNAL for a null tracker. */
tracker_error_t tracker_destroy(tracker_t *tracker);

/* Reads what the connection holds now and delivers it; 0 at once when another thread holds the
 * API mutex or the caller runs the post-connect callback. */
tracker_error_t tracker_process_data(tracker_t *tracker);
tracker_error_t tracker_acquire_transports(tracker_t *tracker, tracker_transports_t *out);
tracker_error_t tracker_release_transports(tracker_t *tracker);
/* The connection and the data signal for a wait that holds nothing: the caller keeps
 * tracker_reconnect and tracker_destroy away until its wait is over, so the connection stays.
 * Lowers the data signal's mark, as a release does: the next delivery raises the signal anew.
 * `call_signal` stays null (a call needs nothing of such a wait). TRACKER_ERROR_CONNECTION_FAILED
 * with the data signal alone when the tracker has no connection. */
tracker_error_t tracker_watch_transports(tracker_t *tracker, tracker_transports_t *out);
/* A wait's own signal, raised with the data signal until tracker_unwatch_data. False when
 * TRACKER_DATA_WATCHERS waits watch already: that wait has the data signal alone. */
int tracker_watch_data(tracker_t *tracker, transport_signal_t *signal);
void tracker_unwatch_data(tracker_t *tracker, transport_signal_t *signal);
/* Raises the data signal and every watching wait's own. */
void tracker_raise_data(tracker_t *tracker);
/* A call has the API mutex or is on its way to it: what the connection brings meanwhile is the
 * call's to read (its answer among it), and whatever of it is rows reaches the data signal. */
bool tracker_call_under_way(const tracker_t *tracker);

/* One clock exchange on the tracker's timesync connection (opened by the first exchange, to the
 * same URL: hello 3 on a unix socket, UDP port 4457 for "vok-tcp://"). Up to three sends of one
 * id, one second each. The caller serialises it with tracker_reconnect and tracker_destroy; it
 * takes no lock and may run from the post-connect callback. */
typedef struct tracker_timesync_t {
    int64_t system_request_time_us;  /* host monotonic clock before the first send */
    int64_t system_response_time_us; /* ... when the answer was taken */
    int64_t tracker_time_us;         /* the tracker's clock in the answer */
} tracker_timesync_t;

tracker_error_t tracker_timesync(tracker_t *tracker, tracker_timesync_t *out);

/* ---- Device queries and settings: one request each (3 s), under the API mutex unless called
 * from the post-connect callback. Outputs and receivers are touched only on success; receivers
 * run on the calling thread and must not call the tracker. Operations that need a newer tracker
 * answer TRACKER_ERROR_NOT_SUPPORTED without sending anything. ---- */

/* Each pair as (output frequency, the other frequency of the pair). */
tracker_error_t tracker_enumerate_frequencies(tracker_t *tracker, void (*receiver)(unsigned output, unsigned other, void *user),
                                              void *user);
tracker_error_t tracker_get_frequencies(tracker_t *tracker, unsigned *output, unsigned *other);
tracker_error_t tracker_set_frequencies(tracker_t *tracker, unsigned output, unsigned other);
tracker_error_t tracker_enumerate_output_frequencies(tracker_t *tracker, void (*receiver)(float hz, void *user),
                                                     void *user);
tracker_error_t tracker_set_output_frequency(tracker_t *tracker, float hz);
tracker_error_t tracker_get_output_frequency(tracker_t *tracker, float *hz);
/* `out` holds TRACKER_CONFIGURATION_KEY_SIZE bytes. */
tracker_error_t tracker_get_configuration_key(tracker_t *tracker, unsigned char *out, const char *key);
tracker_error_t tracker_get_capabilities(tracker_t *tracker, tracker_capabilities_t *out);
tracker_error_t tracker_get_enabled_eye(tracker_t *tracker, tracker_enabled_eye_t *out);
/* Any value but left or right asks for both eyes. */
tracker_error_t tracker_set_enabled_eye(tracker_t *tracker, tracker_enabled_eye_t eye);

tracker_error_t tracker_gaze_start(tracker_t *tracker);
tracker_error_t tracker_gaze_stop(tracker_t *tracker);
tracker_error_t tracker_presence_start(tracker_t *tracker);
tracker_error_t tracker_presence_stop(tracker_t *tracker);
tracker_error_t tracker_image_start(tracker_t *tracker);
tracker_error_t tracker_image_stop(tracker_t *tracker);
tracker_error_t tracker_clean_ir_start(tracker_t *tracker);
tracker_error_t tracker_clean_ir_stop(tracker_t *tracker);
tracker_error_t tracker_wearable_start(tracker_t *tracker);
tracker_error_t tracker_wearable_stop(tracker_t *tracker);
tracker_error_t tracker_image_collection_start(tracker_t *tracker);
tracker_error_t tracker_image_collection_stop(tracker_t *tracker);
tracker_error_t tracker_custom_stream_start(tracker_t *tracker);
tracker_error_t tracker_custom_stream_stop(tracker_t *tracker);
tracker_error_t tracker_diagnostics_image_start(tracker_t *tracker);
tracker_error_t tracker_diagnostics_image_stop(tracker_t *tracker);
tracker_error_t tracker_digital_syncport_data_start(tracker_t *tracker);
tracker_error_t tracker_digital_syncport_data_stop(tracker_t *tracker);
tracker_error_t tracker_enumerate_stream_types(tracker_t *tracker,
                                               void (*receiver)(const tracker_stream_type_t *type, void *user),
                                               void *user);
tracker_error_t tracker_enumerate_stream_type_columns(
    tracker_t *tracker, uint32_t stream_id, void (*receiver)(const tracker_stream_type_column_t *column, void *user),
    void *user);

tracker_error_t tracker_get_device_info(tracker_t *tracker, tracker_device_info_t *out);
/* The version the tracker chose at connect; sends nothing. */
tracker_error_t tracker_get_protocol_version(tracker_t *tracker, unsigned *out);
tracker_error_t tracker_get_display_area(tracker_t *tracker, tracker_display_area_t *out);
tracker_error_t tracker_set_display_area(tracker_t *tracker, const tracker_display_area_t *area);
tracker_error_t tracker_display_area_writable(tracker_t *tracker, unsigned *out);
tracker_error_t tracker_get_lens_configuration(tracker_t *tracker, tracker_lens_configuration_t *out);
tracker_error_t tracker_set_lens_configuration(tracker_t *tracker, const tracker_lens_configuration_t *lenses);
tracker_error_t tracker_lens_configuration_writable(tracker_t *tracker, unsigned *out);

/* ---- Calibration: one request each, under the API mutex unless called from the post-connect
 * callback. An eye of 1 or 2 is sent as given, anything else as both (3). Adds wait up to 15 s
 * (2D) or 10 s (3D, per eye), compute-and-apply 30 s, apply 15 s, retrieve 45 s, the rest 3 s.
 * The 3D operations need a tracker newer than 0x10003, the per-eye ones newer than 0x10007;
 * older ones answer TRACKER_ERROR_NOT_SUPPORTED without sending anything. ---- */

tracker_error_t tracker_calibration_start(tracker_t *tracker);
tracker_error_t tracker_calibration_start_ex(tracker_t *tracker, tracker_enabled_eye_t eye);
tracker_error_t tracker_calibration_add_point(tracker_t *tracker, float x, float y);
tracker_error_t tracker_calibration_add_point_3d(tracker_t *tracker, float x, float y, float z);
/* `collected`: the eyes the tracker collected for (1, 2 or 3). */
tracker_error_t tracker_calibration_add_point_per_eye(tracker_t *tracker, float x, float y, tracker_enabled_eye_t eye,
                                                      tracker_enabled_eye_t *collected);
tracker_error_t tracker_calibration_remove_point(tracker_t *tracker, float x, float y);
tracker_error_t tracker_calibration_remove_point_3d(tracker_t *tracker, float x, float y, float z);
tracker_error_t tracker_calibration_remove_point_per_eye(tracker_t *tracker, float x, float y,
                                                         tracker_enabled_eye_t eye);
tracker_error_t tracker_calibration_clear(tracker_t *tracker);
tracker_error_t tracker_calibration_compute_and_apply(tracker_t *tracker);
tracker_error_t tracker_calibration_compute_and_apply_per_eye(tracker_t *tracker, tracker_enabled_eye_t *applied);
tracker_error_t tracker_calibration_stop(tracker_t *tracker);
/* Sends the tracker's calibration back; the send buffer grows to size + 1024 for the call (given back
 * after it when that is past the kept size). */
tracker_error_t tracker_calibration_apply(tracker_t *tracker, const void *data, unsigned size);
/* The receiver runs once, with the API mutex held; the bytes are valid during the call only. */
tracker_error_t tracker_calibration_retrieve(tracker_t *tracker,
                                             void (*receiver)(const void *data, unsigned size, void *user),
                                             void *user);

/* ---- Settings (3 s each). Texts come back cut to 63 characters and NUL-terminated; the text
 * lists hold at most ten texts. A null receiver of the illumination-mode and face-type lists is
 * TRACKER_ERROR_INVALID_PARAMETER, every other null pointer TRACKER_ERROR_INTERNAL. ---- */

tracker_error_t tracker_get_track_box(tracker_t *tracker, tracker_track_box_t *box);
tracker_error_t tracker_get_device_name(tracker_t *tracker, char (*name)[64]);
tracker_error_t tracker_set_device_name(tracker_t *tracker, const char *name);
tracker_error_t tracker_get_illumination_mode(tracker_t *tracker, char (*mode)[64]);
tracker_error_t tracker_set_illumination_mode(tracker_t *tracker, const char *mode);
tracker_error_t tracker_enumerate_illumination_modes(tracker_t *tracker,
                                                     void (*receiver)(const char *mode, void *user), void *user);
tracker_error_t tracker_get_face_type(tracker_t *tracker, char (*face_type)[64]);
tracker_error_t tracker_set_face_type(tracker_t *tracker, const char *face_type);
tracker_error_t tracker_enumerate_face_types(tracker_t *tracker, void (*receiver)(const char *face_type, void *user),
                                             void *user);
/* Needs a tracker newer than 0x10001. */
tracker_error_t tracker_get_geometry_mounting(tracker_t *tracker, tracker_geometry_mounting_t *mounting);
tracker_error_t tracker_enumerate_extensions(tracker_t *tracker,
                                             void (*receiver)(const tracker_extension_t *extension, void *user),
                                             void *user);
tracker_error_t tracker_enumerate_enabled_extensions(tracker_t *tracker,
                                                     void (*receiver)(const tracker_extension_t *extension,
                                                                      void *user),
                                                     void *user);
tracker_error_t tracker_enable_extension(tracker_t *tracker, unsigned extension);
/* Both enable extension 1 first (a request of its own; the API mutex is free in between). */
tracker_error_t tracker_get_lowblinkmode(tracker_t *tracker, unsigned *mode);
tracker_error_t tracker_set_lowblinkmode(tracker_t *tracker, unsigned mode);

/* ---- Custom command, diagnostics, pause, reports ---- */

/* Needs a tracker newer than 0x10001; waits up to 15 s; the answer's blob goes to `receiver`
 * with the API mutex held. */
tracker_error_t tracker_send_custom_command(tracker_t *tracker, void *data, unsigned size,
                                            void (*receiver)(const void *data, unsigned size, void *user),
                                            void *user);
/* The two diagnostics requests wait as long as the tracker takes; a tracker_destroy or
 * tracker_reconnect that begins meanwhile ends them with TRACKER_ERROR_CONNECTION_FAILED. */
tracker_error_t tracker_diagnostics_dump_images(tracker_t *tracker, int first, int second);
tracker_error_t tracker_diagnostics_get_data(tracker_t *tracker, int selector,
                                             void (*receiver)(const void *data, unsigned size, void *user),
                                             void *user);
/* These four need a tracker newer than 0x10003. */
tracker_error_t tracker_pause_device(tracker_t *tracker);
tracker_error_t tracker_resume_device(tracker_t *tracker);
tracker_error_t tracker_get_properties(tracker_t *tracker, tracker_device_properties_t *properties);
/* Writes only the fields the report carries; clear `status` before the call. */
tracker_error_t tracker_get_status(tracker_t *tracker, tracker_device_status_t *status);

/* ---- Persistent files (newer than 0x10003), power save and remote wake (newer than 0x10002).
 * Null names, a null read receiver, null data or size 0 are TRACKER_ERROR_INTERNAL before the
 * version is looked at. A list holds at most ten names; a null receiver drops them. ---- */

tracker_error_t tracker_persistent_file_read(tracker_t *tracker, const char *name,
                                             void (*receiver)(const void *data, unsigned size, void *user),
                                             void *user);
tracker_error_t tracker_persistent_file_write(tracker_t *tracker, const char *name, void *data, unsigned size);
tracker_error_t tracker_persistent_file_erase(tracker_t *tracker, const char *name);
tracker_error_t tracker_persistent_file_enumerate(tracker_t *tracker, void (*receiver)(const char *name, void *user),
                                                  void *user);
tracker_error_t tracker_power_save_activate(tracker_t *tracker);
tracker_error_t tracker_power_save_deactivate(tracker_t *tracker);
tracker_error_t tracker_remote_wake_activate(tracker_t *tracker);
tracker_error_t tracker_remote_wake_deactivate(tracker_t *tracker);

#ifdef __cplusplus
}
#endif

#endif
