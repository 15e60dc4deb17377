/* Platform-module interface: the plain functions through which the IPC server reaches a platform.
 *
 * Conventions: every status-returning function returns a `platmod_error_t`; outputs come last. A
 * null module, a null required pointer or a handle without the module's form gives
 * PLATMOD_ERROR_INVALID_PARAMETER. Records handed to callbacks and receivers are valid only during
 * the call; the receiver copies what it keeps. Callbacks run on the module's threads (or the
 * caller's, as each operation says) and must not call back into the module for the same device.
 * One header serves both builds: the runtime's module speaks API version 35, the client library's
 * legacy module version 33 (the client-library build selects 33, the runtime build 35). Every
 * record that crosses a build boundary is made of fixed-width fields only; stream records that
 * carry a data pointer never leave the process. */
#ifndef QIVRA_IPC_PLATMOD_H
#define QIVRA_IPC_PLATMOD_H

#include "foundation/qivra_build.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The identifier and error enums are u32 on every interface. C++ gets the fixed type so that any
 * u32 a peer sends is a valid value of the enum; C compilers give them unsigned int anyway. */
#ifndef QIVRA_U32_ENUM
#ifdef __cplusplus
#define QIVRA_U32_ENUM : uint32_t
#else
#define QIVRA_U32_ENUM
#endif
#endif

#define PLATMOD_API_VERSION_RUNTIME 35
#define PLATMOD_API_VERSION_CLIENT 33
#if QIVRA_IS_CLIENT_BUILD
#define PLATMOD_API_VERSION PLATMOD_API_VERSION_CLIENT
#else
#define PLATMOD_API_VERSION PLATMOD_API_VERSION_RUNTIME
#endif

/* The module object; each implementation defines it. */
typedef struct platmod_t platmod_t;

/* Opaque to the host: compared, stored and handed back only. */
typedef uint64_t platmod_device_handle_t;

/* u32 boolean of property callbacks (0 false, 1 true). */
typedef uint32_t platmod_bool_t;

/* ---- Errors ---- */

typedef enum platmod_error_t QIVRA_U32_ENUM {
    PLATMOD_ERROR_NO_ERROR = 0,
    PLATMOD_ERROR_INTERNAL = 1,                /* resource or internal failure */
    PLATMOD_ERROR_INVALID_PARAMETER = 2,       /* null module, malformed handle, null pointer */
    PLATMOD_ERROR_NOT_SUPPORTED = 3,           /* the device or module lacks the operation */
    PLATMOD_ERROR_NOT_AVAILABLE = 4,           /* the tracker reported a bad state */
    PLATMOD_ERROR_ALREADY_SUBSCRIBED = 5,      /* subscription slot already taken */
    PLATMOD_ERROR_NOT_SUBSCRIBED = 6,          /* no subscription to remove */
    PLATMOD_ERROR_CONNECTION_FAILED = 7,       /* no device, not connected, or connection lost */
    PLATMOD_ERROR_CALIBRATION_IN_PROGRESS = 8, /* a calibration is running */
    PLATMOD_ERROR_CALIBRATION_NOT_STARTED = 9, /* calibration operation outside a calibration */
    PLATMOD_ERROR_OPERATION_FAILED = 10,       /* the tracker refused the operation */
    PLATMOD_ERROR_UNAUTHORIZED = 11,           /* the tracker refused it as unauthorized */
} platmod_error_t;

/* "PLATMOD_ERROR_NO_ERROR" ... "PLATMOD_ERROR_UNAUTHORIZED"; any other value gives
 * "Undefined platmod error (0x%x).", kept in a per-thread buffer until the thread's next call. */
const char *platmod_error_name(platmod_error_t error);
/* A short English description ("success", "connection failed", ...); the undefined text
 * otherwise. */
const char *platmod_error_text(platmod_error_t error);

/* ---- Log hook ---- */

typedef enum platmod_log_level_t QIVRA_U32_ENUM {
    PLATMOD_LOG_LEVEL_ERROR = 0,
    PLATMOD_LOG_LEVEL_WARNING = 1,
    PLATMOD_LOG_LEVEL_INFO = 2,
    PLATMOD_LOG_LEVEL_DEBUG = 3,
    PLATMOD_LOG_LEVEL_TRACE = 4,
} platmod_log_level_t;

/* Word printed for a level in log lines: "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; "LOG" for
 * any other value. */
const char *platmod_log_level_word(platmod_log_level_t level);

#define PLATMOD_LOG_FILE_NAME_SIZE 256

/* One log file: base name, its bytes (its own allocation) and their count. */
typedef struct platmod_log_file_t {
    char name[PLATMOD_LOG_FILE_NAME_SIZE]; /* NUL-terminated */
    void *data;
    uint64_t size;
} platmod_log_file_t;

/* Whoever builds a list frees it, data included, after the receiver it was handed to returns. */
typedef struct platmod_log_file_list_t {
    uint32_t count;
    platmod_log_file_t *entries;
} platmod_log_file_list_t;

/* Receives a log-file list; `list` and its data are valid only during the call. The module's
 * append function given to a log-files provider has the same shape. */
typedef void (*platmod_log_files_receiver_t)(const platmod_log_file_list_t *list, void *user);

/* `text` is valid only during the call. */
typedef void (*platmod_log_func_t)(platmod_log_level_t level, const char *text, void *user);

/* Called by the module while it retrieves log files, so that the host adds its own: the host
 * calls `append(list, context)` with a list it built and frees after `append` returns. */
typedef void (*platmod_log_files_provider_t)(platmod_t *module, platmod_log_files_receiver_t append,
                                             void *context);

/* Given by value to `platmod_start` and kept by the module. */
typedef struct platmod_log_t {
    platmod_log_func_t log;                          /* null: nothing is logged (runtime module) */
    platmod_log_files_provider_t log_files_provider; /* may be null */
    void *user;                                      /* last argument of `log` */
} platmod_log_t;

/* ---- Identifiers (u32 on every interface) ---- */

typedef enum platmod_property_t QIVRA_U32_ENUM {
    PLATMOD_PROPERTY_DISPLAY_AREA = 0,
    PLATMOD_PROPERTY_TRACK_BOX = 1,
    PLATMOD_PROPERTY_DEVICE_PAUSED = 2,
    PLATMOD_PROPERTY_DEVICE_NAME = 3,
    PLATMOD_PROPERTY_LENS_CONFIGURATION = 4,
    PLATMOD_PROPERTY_CALIBRATION_ACTIVE = 5,
    PLATMOD_PROPERTY_CALIBRATION_ID = 6,
    PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE = 7,
    PLATMOD_PROPERTY_POWER_SAVE_ACTIVE = 8,
    PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY = 9,
    PLATMOD_PROPERTY_HARDWARE_CONFIGURATION = 10,
    PLATMOD_PROPERTY_ENABLED_EYE = 11,
    PLATMOD_PROPERTY_FACE_ID_STATE = 12,
    PLATMOD_PROPERTY_FACE_ID_PARAMETERS = 13,
    PLATMOD_PROPERTY_EXCLUSIVE_MODE = 14,
    PLATMOD_PROPERTY_WAKE_DISPLAY_ON_PRESENCE = 15,
} platmod_property_t;
#define PLATMOD_PROPERTY_COUNT 16

typedef enum platmod_stream_t QIVRA_U32_ENUM {
    PLATMOD_STREAM_CUSTOM = 0,
    PLATMOD_STREAM_HEAD_POSE = 1,
    PLATMOD_STREAM_LOW_FREQUENCY_HEAD_POSITION = 2,
    PLATMOD_STREAM_LOW_FREQUENCY_HEAD_ROTATION = 3,
    PLATMOD_STREAM_GAZE_POINT = 4,
    PLATMOD_STREAM_GAZE_ORIGIN = 5,
    PLATMOD_STREAM_EYE_POSITION_NORMALIZED = 6,
    PLATMOD_STREAM_ADVANCED_GAZE = 7,
    PLATMOD_STREAM_USER_PRESENCE = 8,
    PLATMOD_STREAM_WEARABLE_PUPIL_DIAMETER = 9,
    PLATMOD_STREAM_WEARABLE_PUPIL_POSITION = 10,
    PLATMOD_STREAM_WEARABLE_EYE_OPENNESS = 11,
    PLATMOD_STREAM_WEARABLE_3D_GAZE_PER_EYE = 12,
    PLATMOD_STREAM_WEARABLE_3D_GAZE_COMBINED = 13,
    PLATMOD_STREAM_IMAGE_COLLECTION = 14,
    PLATMOD_STREAM_MULTIPLE_FACES_POSITION = 15,
    PLATMOD_STREAM_USER_POSITION_GUIDE_XY = 16,
    PLATMOD_STREAM_USER_POSITION_GUIDE_Z = 17,
    PLATMOD_STREAM_WEARABLE_LIMITED_IMAGE = 18,
    PLATMOD_STREAM_DIAGNOSTICS_IMAGE = 19,
    PLATMOD_STREAM_WEARABLE_FOVEATED_GAZE = 20,
    PLATMOD_STREAM_WEARABLE_TRACKING_IMPROVEMENTS = 21,
    PLATMOD_STREAM_WEARABLE_CONVERGENCE_DISTANCE = 22,
    PLATMOD_STREAM_SECONDARY_CAMERA_IMAGE = 23,
    PLATMOD_STREAM_WEARABLE_IMPROVE_USER_POSITION_HMD = 24,
    PLATMOD_STREAM_WEARABLE_INCREASE_EYE_RELIEF = 25,
} platmod_stream_t;
#define PLATMOD_STREAM_COUNT 26

typedef enum platmod_compound_stream_t QIVRA_U32_ENUM {
    PLATMOD_COMPOUND_STREAM_WEARABLE = 0,
    PLATMOD_COMPOUND_STREAM_WEARABLE_CONSUMER = 1,
    PLATMOD_COMPOUND_STREAM_WEARABLE_ADVANCED = 2,
    PLATMOD_COMPOUND_STREAM_USER_POSITION_GUIDE = 3,
} platmod_compound_stream_t;
#define PLATMOD_COMPOUND_STREAM_COUNT 4

/* Values 12 and 13 are not used. */
typedef enum platmod_command_t QIVRA_U32_ENUM {
    PLATMOD_COMMAND_CALIBRATION_RETRIEVE = 0,
    PLATMOD_COMMAND_CALIBRATION_APPLY = 1,
    PLATMOD_COMMAND_CALIBRATION_CLEAR = 2,
    PLATMOD_COMMAND_CALIBRATION_START = 3,
    PLATMOD_COMMAND_CALIBRATION_STOP = 4,
    PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_2D = 5,
    PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_2D = 6,
    PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_3D = 7,
    PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_3D = 8,
    PLATMOD_COMMAND_CALIBRATION_COMPUTE_AND_APPLY = 9,
    PLATMOD_COMMAND_CUSTOM_COMMAND = 10,
    PLATMOD_COMMAND_TIMESTAMP_GET = 11,
    PLATMOD_COMMAND_DIAGNOSTIC_IMAGES_RETRIEVE = 14,
    PLATMOD_COMMAND_LOG_FILES_RETRIEVE = 15,
    PLATMOD_COMMAND_FACE_ID_ENROLL_CLEAR = 16,
    PLATMOD_COMMAND_FACE_ID_ENROLL = 17,
} platmod_command_t;

/* ---- Device-list change ---- */

typedef enum platmod_device_list_change_t QIVRA_U32_ENUM {
    PLATMOD_DEVICE_ADDED = 0,
    PLATMOD_DEVICE_REMOVED = 1,
} platmod_device_list_change_t;

#define PLATMOD_MAX_LIST_IDS 256
#define PLATMOD_MAX_COMPOUND_STREAMS 256
#define PLATMOD_MAX_COMPOUND_MEMBERS 32
#define PLATMOD_DEVICE_ID_SIZE 256

typedef struct platmod_id_list_t {
    uint32_t ids[PLATMOD_MAX_LIST_IDS];
    uint32_t count;
} platmod_id_list_t;

typedef struct platmod_compound_stream_entry_t {
    uint32_t compound_stream; /* platmod_compound_stream_t */
    uint32_t members[PLATMOD_MAX_COMPOUND_MEMBERS]; /* platmod_stream_t */
    uint32_t member_count;
} platmod_compound_stream_entry_t;

/* The tracker's geometry-mounting record as the tracker library delivers it (36 bytes); nothing
 * on the way to the client reads it. */
typedef struct platmod_geometry_mounting_t {
    uint32_t first_value;
    float second_value;
    float angle;                     /* degrees, about the x axis */
    float offset_before_rotation[3]; /* x, y, z */
    float offset_after_rotation[3];  /* x, y, z */
} platmod_geometry_mounting_t;

/* Handed to the device-list-change callback; the host copies it. Strings are NUL-terminated. */
typedef struct platmod_device_list_changed_data_t {
    uint32_t change;             /* platmod_device_list_change_t */
    uint32_t firmware_upgrading; /* 1: attached in firmware-upgrade mode */
    union {
        /* API 35: the tracker's USB serial number (at most 63 characters), its identity. */
        char device_serial_number[PLATMOD_DEVICE_ID_SIZE];
        /* API 33: the legacy module's device id text, its identity. */
        char device_url[PLATMOD_DEVICE_ID_SIZE];
    };
    uint32_t capabilities_valid; /* 1: the lists below are complete */
    platmod_id_list_t readable_properties;     /* platmod_property_t */
    platmod_id_list_t writable_properties;     /* platmod_property_t */
    platmod_id_list_t subscribable_properties; /* platmod_property_t */
    platmod_id_list_t enumerable_properties;   /* platmod_property_t */
    platmod_id_list_t streams;                 /* platmod_stream_t */
    platmod_id_list_t commands;                /* platmod_command_t */
    platmod_compound_stream_entry_t compound_streams[PLATMOD_MAX_COMPOUND_STREAMS];
    uint32_t compound_stream_count;
    uint32_t device_info_valid;
    char serial_number[256];
    char model[256];
    char generation[256];
    char firmware_version[256];
    char reserved[128];           /* always empty */
    char integration_type[256];   /* API 33: the first device-property text */
    char integration_id[128];
    char calibration_version[128];
    char calibration_date[128];
    char lot_id[128];
    char platform_type[128];      /* API 33: first half of the internal device information */
    char sub_platform_type[128];  /* API 33: second half of the internal device information */
    uint32_t geometry_mounting_valid;
    platmod_geometry_mounting_t geometry_mounting;
} platmod_device_list_changed_data_t;

/* The runtime's module calls it on its USB event thread with that device's slot lock held; the
 * legacy module calls it once from inside `platmod_start`. `data` is valid only during the call. */
typedef void (*platmod_device_list_change_callback_t)(platmod_t *module,
                                                      platmod_device_handle_t device_handle,
                                                      const platmod_device_list_changed_data_t *data,
                                                      void *user);

/* ---- Creation records ---- */

#define PLATMOD_MAX_PRODUCT_IDS 8

/* Runtime module (API 35): copied whole into the module, so the strings must outlive it. */
typedef struct platmod_create_config_t {
    const char *model_name;            /* e.g. "KX9BROAD205"; not read by the runtime's module */
    const char *serial_number_pattern; /* glob a USB serial number must match, e.g. "KX9Q1*" */
    uint16_t usb_vendor_id;
    uint32_t reserved_one;             /* not read; the host sets 1 */
    uint32_t product_id_count;         /* at most PLATMOD_MAX_PRODUCT_IDS are used */
    uint16_t product_ids[PLATMOD_MAX_PRODUCT_IDS]; /* normal-mode product ids */
    const char *storage_directory;     /* base directory of the settings store */
    const char *runtime_version;       /* may be null */
    uint64_t reserved[10];             /* zero, not read */
} platmod_create_config_t;

/* The client library's API context, defined by the client API. */
struct qivra_api_t;

typedef void *(*platmod_alloc_func_t)(void *user, size_t size);
typedef void (*platmod_free_func_t)(void *user, void *block);

/* Legacy module (API 33): the module lives at the start of `memory`. */
typedef struct platmod_legacy_create_config {
    struct qivra_api_t *api;
    void *alloc_user;
    platmod_alloc_func_t alloc;
    platmod_free_func_t free;
    const char *device_url; /* "qivra-zvp://..." or "vok-tcp://..."; under 256 characters */
    const char *device_id;  /* text from `platmod_get_uuid`; under 256 characters */
    void *memory;
    uint32_t memory_size;   /* at least the module's size */
} platmod_legacy_create_config;

/* ---- Lifecycle ---- */

#define PLATMOD_BUILD_VERSION_SIZE 256

/* PLATMOD_API_VERSION_RUNTIME or PLATMOD_API_VERSION_CLIENT; a host refuses any other value than
 * the one it was built for. */
int platmod_get_api_version(void);

#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_RUNTIME
/* Allocates the module zeroed, copies `config` and sets `*module`. INVALID_PARAMETER when either
 * pointer is null; INTERNAL when allocation fails, or when the settings store cannot be prepared
 * (the module then exists and `*module` is set: destroy it). */
platmod_error_t platmod_create(platmod_t **module, const platmod_create_config_t *config);
#else
/* Zeroes `config->memory`, stores the context, allocator, URL and id, sets `*module`.
 * INVALID_PARAMETER for null pointers, too little memory, or a URL or id of 256 characters or
 * more. */
platmod_error_t platmod_create(platmod_t **module, const platmod_legacy_create_config *config);
#endif

/* Starts the hardware side. `callback` reports added and removed devices with `user`; `log` is
 * kept. INTERNAL when already started or a resource cannot be made. */
platmod_error_t platmod_start(platmod_t *module, platmod_device_list_change_callback_t callback,
                              void *user, platmod_log_t log);
/* INTERNAL when not started (runtime module). */
platmod_error_t platmod_stop(platmod_t *module);
/* For a host that is stopping, from any thread, also while its threads run operations: every
 * tracker request in flight ends at once with a failure instead of waiting out its time-out, and
 * every later one fails without reaching the tracker, so the host's threads end promptly before
 * it stops the module. Only platmod_stop and platmod_destroy make sense afterwards. INTERNAL
 * when not started. */
platmod_error_t platmod_cancel_requests(platmod_t *module);
/* Stops the module when started and frees (or clears) it. */
platmod_error_t platmod_destroy(platmod_t *module);
/* Writes the module's version text, NUL-terminated within PLATMOD_BUILD_VERSION_SIZE bytes
 * ("NO_RUNTIME_VERSION" when the runtime module was configured without one). */
platmod_error_t platmod_get_build_version(platmod_t *module,
                                          char version[PLATMOD_BUILD_VERSION_SIZE]);
/* 0 in the runtime module, all bits set in the legacy module. */
platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t *module);
/* True when `handle` has the module's handle form (it may still name a device that is gone). */
bool platmod_is_valid_device_handle(platmod_t *module, platmod_device_handle_t handle);
/* The `user` word of the log block the module keeps from `platmod_start` (null for null): a host's
 * log-files provider, handed only the module, finds its own state through it. */
void *platmod_get_log_user(platmod_t *module);

#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
/* Lifecycle extras of the legacy module, which runs on the application's thread. */

/* Writes a fresh device identifier text into `buffer` (`size` bytes); always 1. */
int platmod_get_uuid(char *buffer, uint32_t size);
/* Reconnects the tracker, then the service. */
platmod_error_t platmod_reconnect(platmod_t *module);
/* The module's only pump: delivers what arrived, then calls the subscribers on this thread.
 * `timesync_offset_us` is added to tracker time stamps. */
platmod_error_t platmod_process(platmod_t *module, int64_t timesync_offset_us);
/* True when any ring holds undelivered entries. */
bool platmod_data_in_buffer(platmod_t *module);
/* Drops everything buffered; the result has no meaning. */
int platmod_clear_buffers(platmod_t *module);
#endif

/* ==== Device operations ====
 *
 * Each takes the module and a device handle first and returns a `platmod_error_t`: 2 for a null
 * module or a handle without the module's form (nothing logged), 7 when the device behind a
 * well-formed handle is gone or not connected, 3 when the device lacks the operation, otherwise
 * the operation's own result. The always-3 operations named below check nothing, not even the
 * module. Subscribers are called on the module's threads (initial values on the subscribing
 * thread) and must not call back into the module for the same device. */

/* ---- Property values ---- */

#define PLATMOD_DEVICE_NAME_SIZE 64

/* Three corners, x, y, z each, in millimetres. */
typedef struct platmod_display_area_t {
    float top_left[3];
    float top_right[3];
    float bottom_left[3];
} platmod_display_area_t;

/* Eight corners of the box in which the tracker can follow a head (96 bytes). */
typedef struct platmod_track_box_t {
    float corners[8][3];
} platmod_track_box_t;

typedef struct platmod_lens_configuration_t {
    float first[3];
    float second[3];
} platmod_lens_configuration_t;

/* Same values as the client API's enabled-eye type: 0 and 1 one eye each, 2 both. */
typedef uint32_t platmod_enabled_eye_t;
#define PLATMOD_ENABLED_EYE_FIRST 0u
#define PLATMOD_ENABLED_EYE_SECOND 1u
#define PLATMOD_ENABLED_EYE_BOTH 2u

#define PLATMOD_MAX_HW_CAMERAS 2
#define PLATMOD_MAX_HW_CAMERA_VALUES 64
#define PLATMOD_MAX_HW_POINTS 40

/* One camera of the hardware configuration, as the tracker library reports it; the module copies
 * only `value_count` values (none when it is 0 or below). */
typedef struct platmod_hardware_camera_t {
    int32_t a;
    float b;
    float c;
    double d[3];
    double e[15];
    int64_t f;
    int64_t g;
    int64_t h;
    int64_t value_count; /* at most PLATMOD_MAX_HW_CAMERA_VALUES */
    double values[PLATMOD_MAX_HW_CAMERA_VALUES];
    double i[3];
    double j[3];
    double k;
} platmod_hardware_camera_t;

typedef struct platmod_hardware_configuration_t {
    uint32_t camera_count; /* at most PLATMOD_MAX_HW_CAMERAS */
    platmod_hardware_camera_t cameras[PLATMOD_MAX_HW_CAMERAS];
    uint32_t point_count; /* at most PLATMOD_MAX_HW_POINTS */
    double points[PLATMOD_MAX_HW_POINTS][3];
    int32_t last_value;
} platmod_hardware_configuration_t;

/* ---- Property callbacks and receivers ---- */

/* calibration active, calibration id, device paused, power save active, exclusive mode (a
 * `platmod_bool_t` or an id) and enabled eye (a `platmod_enabled_eye_t`). */
typedef void (*platmod_value_callback_t)(uint32_t value, void *user);
typedef void (*platmod_display_area_callback_t)(const platmod_display_area_t *area, void *user);
typedef void (*platmod_track_box_callback_t)(const platmod_track_box_t *box, void *user);
/* Face-id state (0 to 3) and the value beside it. */
typedef void (*platmod_face_id_state_callback_t)(uint32_t state, const uint32_t *value, void *user);
typedef void (*platmod_face_id_parameters_callback_t)(const uint32_t *parameters, void *user);
/* Called once per offered output frequency, on the enumerating thread, before it returns. */
typedef void (*platmod_frequency_receiver_t)(float frequency, void *user);

/* ---- Properties ---- */

platmod_error_t platmod_property_display_area_get(platmod_t *module, platmod_device_handle_t device,
                                                  platmod_display_area_t *area);
/* The area goes to the tracker, then to the settings store. INTERNAL, with the tracker left as
 * it was, when the store has no entry for the device (every entry held by trackers present or by
 * settings the disk has not taken yet): nothing is answered as kept that a restart would not
 * read. */
platmod_error_t platmod_property_display_area_set(platmod_t *module, platmod_device_handle_t device,
                                                  const platmod_display_area_t *area);
platmod_error_t platmod_property_display_area_subscribe(platmod_t *module,
                                                        platmod_device_handle_t device,
                                                        platmod_display_area_callback_t callback,
                                                        void *user);
platmod_error_t platmod_property_display_area_unsubscribe(platmod_t *module,
                                                          platmod_device_handle_t device);

platmod_error_t platmod_property_track_box_get(platmod_t *module, platmod_device_handle_t device,
                                               platmod_track_box_t *box);
platmod_error_t platmod_property_track_box_subscribe(platmod_t *module, platmod_device_handle_t device,
                                                     platmod_track_box_callback_t callback,
                                                     void *user);
platmod_error_t platmod_property_track_box_unsubscribe(platmod_t *module,
                                                       platmod_device_handle_t device);

platmod_error_t platmod_property_device_paused_get(platmod_t *module, platmod_device_handle_t device,
                                                   platmod_bool_t *paused);
/* Non-zero pauses, 0 resumes. */
platmod_error_t platmod_property_device_paused_set(platmod_t *module, platmod_device_handle_t device,
                                                   int paused);
platmod_error_t platmod_property_device_paused_subscribe(platmod_t *module,
                                                         platmod_device_handle_t device,
                                                         platmod_value_callback_t callback,
                                                         void *user);
platmod_error_t platmod_property_device_paused_unsubscribe(platmod_t *module,
                                                           platmod_device_handle_t device);

/* At most 63 characters and a NUL. */
platmod_error_t platmod_property_device_name_get(platmod_t *module, platmod_device_handle_t device,
                                                 char name[PLATMOD_DEVICE_NAME_SIZE]);
platmod_error_t platmod_property_device_name_set(platmod_t *module, platmod_device_handle_t device,
                                                 const char *name);

platmod_error_t platmod_property_lens_configuration_get(platmod_t *module,
                                                        platmod_device_handle_t device,
                                                        platmod_lens_configuration_t *configuration);
platmod_error_t platmod_property_lens_configuration_set(
    platmod_t *module, platmod_device_handle_t device,
    const platmod_lens_configuration_t *configuration);

platmod_error_t platmod_property_calibration_active_get(platmod_t *module,
                                                        platmod_device_handle_t device,
                                                        platmod_bool_t *active);
platmod_error_t platmod_property_calibration_active_subscribe(platmod_t *module,
                                                              platmod_device_handle_t device,
                                                              platmod_value_callback_t callback,
                                                              void *user);
platmod_error_t platmod_property_calibration_active_unsubscribe(platmod_t *module,
                                                                platmod_device_handle_t device);

platmod_error_t platmod_property_calibration_id_get(platmod_t *module, platmod_device_handle_t device,
                                                    uint32_t *id);
platmod_error_t platmod_property_calibration_id_subscribe(platmod_t *module,
                                                          platmod_device_handle_t device,
                                                          platmod_value_callback_t callback,
                                                          void *user);
platmod_error_t platmod_property_calibration_id_unsubscribe(platmod_t *module,
                                                            platmod_device_handle_t device);

platmod_error_t platmod_property_remote_wake_active_get(platmod_t *module,
                                                        platmod_device_handle_t device, int *active);
/* 1 activates, any other value deactivates. */
platmod_error_t platmod_property_remote_wake_active_set(platmod_t *module,
                                                        platmod_device_handle_t device, int active);

platmod_error_t platmod_property_power_save_active_get(platmod_t *module,
                                                       platmod_device_handle_t device,
                                                       platmod_bool_t *active);
/* 1 activates, any other value deactivates. */
platmod_error_t platmod_property_power_save_active_set(platmod_t *module,
                                                       platmod_device_handle_t device, int active);
platmod_error_t platmod_property_power_save_active_subscribe(platmod_t *module,
                                                             platmod_device_handle_t device,
                                                             platmod_value_callback_t callback,
                                                             void *user);
platmod_error_t platmod_property_power_save_active_unsubscribe(platmod_t *module,
                                                               platmod_device_handle_t device);

/* Output frequency in Hz; the tracker works in whole hertz (a write truncates toward zero). */
platmod_error_t platmod_property_advanced_gaze_output_frequency_get(platmod_t *module,
                                                                    platmod_device_handle_t device,
                                                                    float *frequency);
platmod_error_t platmod_property_advanced_gaze_output_frequency_set(platmod_t *module,
                                                                    platmod_device_handle_t device,
                                                                    float frequency);
platmod_error_t platmod_property_advanced_gaze_output_frequency_enumerate(
    platmod_t *module, platmod_device_handle_t device, platmod_frequency_receiver_t receiver,
    void *user);

platmod_error_t platmod_property_hardware_configuration_get(
    platmod_t *module, platmod_device_handle_t device,
    platmod_hardware_configuration_t *configuration);

platmod_error_t platmod_property_enabled_eye_get(platmod_t *module, platmod_device_handle_t device,
                                                 platmod_enabled_eye_t *eye);
platmod_error_t platmod_property_enabled_eye_set(platmod_t *module, platmod_device_handle_t device,
                                                 platmod_enabled_eye_t eye);
platmod_error_t platmod_property_enabled_eye_subscribe(platmod_t *module,
                                                       platmod_device_handle_t device,
                                                       platmod_value_callback_t callback,
                                                       void *user);
platmod_error_t platmod_property_enabled_eye_unsubscribe(platmod_t *module,
                                                         platmod_device_handle_t device);

platmod_error_t platmod_property_exclusive_mode_get(platmod_t *module, platmod_device_handle_t device,
                                                    platmod_bool_t *exclusive);
platmod_error_t platmod_property_exclusive_mode_subscribe(platmod_t *module,
                                                          platmod_device_handle_t device,
                                                          platmod_value_callback_t callback,
                                                          void *user);
platmod_error_t platmod_property_exclusive_mode_unsubscribe(platmod_t *module,
                                                            platmod_device_handle_t device);

/* Only 1 counts as on. */
platmod_error_t platmod_property_wake_display_on_presence_get(platmod_t *module,
                                                              platmod_device_handle_t device,
                                                              int *value);
platmod_error_t platmod_property_wake_display_on_presence_set(platmod_t *module,
                                                              platmod_device_handle_t device,
                                                              int value);

/* Face id: both modules answer 3 to every one of these. */
platmod_error_t platmod_property_face_id_status_get(platmod_t *module, platmod_device_handle_t device,
                                                    uint32_t *state);
platmod_error_t platmod_property_face_id_status_subscribe(platmod_t *module,
                                                          platmod_device_handle_t device,
                                                          platmod_face_id_state_callback_t callback,
                                                          void *user);
platmod_error_t platmod_property_face_id_status_unsubscribe(platmod_t *module,
                                                            platmod_device_handle_t device);
platmod_error_t platmod_property_face_id_parameters_get(platmod_t *module,
                                                        platmod_device_handle_t device,
                                                        uint32_t *parameters);
platmod_error_t platmod_property_face_id_parameters_set(platmod_t *module,
                                                        platmod_device_handle_t device,
                                                        const uint32_t *parameters);
platmod_error_t platmod_property_face_id_parameters_subscribe(
    platmod_t *module, platmod_device_handle_t device,
    platmod_face_id_parameters_callback_t callback, void *user);
platmod_error_t platmod_property_face_id_parameters_unsubscribe(platmod_t *module,
                                                                platmod_device_handle_t device);

/* ---- Stream records ----
 *
 * Built by the module for one call of the subscriber and valid only during it. Validity words
 * are 1 (valid) or 0; time stamps are the tracker's microseconds. */

typedef struct platmod_stream_gaze_point_t {
    int64_t timestamp_us;
    uint32_t validity;
    float x; /* on the display, normalized */
    float y;
} platmod_stream_gaze_point_t;

/* Gaze origins; the same shape carries normalized eye positions and the user position guide. */
typedef struct platmod_stream_gaze_origin_t {
    int64_t timestamp_us;
    uint32_t left_validity;
    float left_xyz[3];
    uint32_t right_validity;
    float right_xyz[3];
} platmod_stream_gaze_origin_t;
typedef platmod_stream_gaze_origin_t platmod_stream_eye_position_normalized_t;

/* Nineteen 32-bit items per eye. */
typedef struct platmod_advanced_gaze_eye_t {
    uint32_t origin_validity;
    float gaze_origin[3];
    float eye_position_in_track_box[3]; /* normalized */
    uint32_t gaze_point_validity;
    float gaze_point_3d[3];
    float gaze_point_on_display[2]; /* normalized */
    uint32_t eyeball_center_validity;
    float eyeball_center[3];
    uint32_t pupil_validity;
    float pupil_diameter;
} platmod_advanced_gaze_eye_t;

typedef struct platmod_stream_advanced_gaze_t {
    int64_t timestamp_us;
    platmod_advanced_gaze_eye_t left;
    platmod_advanced_gaze_eye_t right;
} platmod_stream_advanced_gaze_t;

/* Status 0 unknown, 1 away, 2 present. */
typedef struct platmod_stream_user_presence_t {
    int64_t timestamp_us;
    uint32_t status;
} platmod_stream_user_presence_t;

typedef struct platmod_stream_head_pose_t {
    int64_t timestamp_us;
    uint32_t position_validity;
    float position[3];
    uint32_t rotation_validity[3]; /* x, y, z */
    float rotation[3];
} platmod_stream_head_pose_t;

/* Low-frequency head position and low-frequency head rotation. */
typedef struct platmod_stream_low_frequency_head_t {
    int64_t timestamp_us;
    uint32_t validity;
    float xyz[3];
} platmod_stream_low_frequency_head_t;

#define PLATMOD_MAX_FACES 64

typedef struct platmod_stream_multiple_faces_position_t {
    int64_t timestamp_us;
    uint32_t face_count; /* at most PLATMOD_MAX_FACES */
    float faces[PLATMOD_MAX_FACES][3];
} platmod_stream_multiple_faces_position_t;

/* A record whose size and data disagree (one present, the other not) is refused by the host. */
typedef struct platmod_stream_custom_t {
    uint32_t custom_stream_id; /* API 33: the tracker record's reserved word, 0 */
    uint32_t size;
    const void *data;
} platmod_stream_custom_t;

#define PLATMOD_MAX_IMAGE_REGIONS 10
#define PLATMOD_MAX_IMAGE_LEDS 64

/* 36 bytes. */
typedef struct platmod_image_region_t {
    uint32_t camera_index;
    float values[2];
    uint32_t words[2];
    uint32_t width;
    uint32_t height;
    uint32_t row_stride;
    uint32_t data_offset;
} platmod_image_region_t;

/* 16 bytes. */
typedef struct platmod_image_led_t {
    uint32_t words[3];
    float value;
} platmod_image_led_t;

/* The tracker's image-collection record, field by field, then the image bytes. */
typedef struct platmod_stream_image_collection_t {
    int64_t timestamp_us;
    uint32_t header[6]; /* [0] bits per pixel, [2] frame counter */
    uint32_t region_count; /* at most PLATMOD_MAX_IMAGE_REGIONS */
    platmod_image_region_t regions[PLATMOD_MAX_IMAGE_REGIONS];
    uint32_t trailer[5];
    uint32_t led_count; /* at most PLATMOD_MAX_IMAGE_LEDS */
    platmod_image_led_t leds[PLATMOD_MAX_IMAGE_LEDS];
#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_RUNTIME
    uint32_t reserved; /* 0 */
    uint64_t data_size;
#else
    uint32_t data_size;
#endif
    const void *data; /* null when the size is 0 */
} platmod_stream_image_collection_t;

/* One eye image of the wearable limited image: 100 x 100 at 8 bits per pixel. */
typedef struct platmod_limited_image_t {
    uint32_t width;
    uint32_t height;
    uint64_t size;
    const void *data;
} platmod_limited_image_t;

typedef struct platmod_stream_wearable_limited_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t reserved; /* 0 */
    platmod_limited_image_t first;
    platmod_limited_image_t second;
} platmod_stream_wearable_limited_image_t;

#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_RUNTIME
#define PLATMOD_MAX_DIAGNOSTICS_REGIONS 4

typedef struct platmod_diagnostics_region_t {
    uint32_t words[7];
} platmod_diagnostics_region_t;

/* 152 bytes, zeroed before it is filled. The frame's five description words sit at
 * `bits_per_pixel` (first), regions[0].words[0] (fifth), regions[0].words[3] (second) and
 * regions[0].words[4] (third); `image_type` is 1 when the fourth is non-zero. Every other word
 * is 0. */
typedef struct platmod_stream_diagnostics_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t reserved;
    uint32_t region_count;
    platmod_diagnostics_region_t regions[PLATMOD_MAX_DIAGNOSTICS_REGIONS];
    uint32_t image_type;
    uint64_t data_size;
    const void *data; /* null when the size is 0 */
} platmod_stream_diagnostics_image_t;
#else
/* The legacy module's shorter record: the frame's description words 1, 2, 3 and 5, then 1 when
 * the fourth is 1. */
typedef struct platmod_stream_diagnostics_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel; /* word 1 */
    uint32_t width;          /* word 2 */
    uint32_t height;         /* word 3 */
    uint32_t value;          /* word 5 */
    uint32_t image_type;     /* word 4 is 1 */
    uint32_t data_size;
    const void *data;
} platmod_stream_diagnostics_image_t;
#endif

/* The pixels travel beside the record (see its callback). */
typedef struct platmod_stream_secondary_camera_image_t {
    uint64_t timestamp_us;
    uint32_t bits_per_pixel;
    uint32_t width;
    uint32_t height;
    uint32_t row_stride; /* equal to the width */
    uint64_t data_size;
} platmod_stream_secondary_camera_image_t;

typedef struct platmod_stream_wearable_foveated_gaze_t {
    int64_t timestamp_us;
    uint32_t tracking_state; /* 0, 1 or 2 */
    float points[3][3];
    float value;
} platmod_stream_wearable_foveated_gaze_t;

/* ---- Compound stream records ---- */

typedef uint32_t platmod_wearable_tracking_improvement_t;
#define PLATMOD_WEARABLE_TRACKING_IMPROVEMENT_USER_POSITION_HMD 0u
#define PLATMOD_WEARABLE_TRACKING_IMPROVEMENT_INCREASE_EYE_RELIEF 4u
#define PLATMOD_MAX_TRACKING_IMPROVEMENTS 10

/* Eighteen words per eye. */
typedef struct platmod_wearable_eye_t {
    uint32_t gaze_origin_validity;
    float gaze_origin[3];
    uint32_t gaze_direction_validity;
    float gaze_direction[3];
    uint32_t pupil_diameter_validity;
    float pupil_diameter;
    uint32_t eye_openness_validity;
    float eye_openness;
    uint32_t pupil_position_validity;
    float pupil_position[2];
    uint32_t position_guide_validity;
    float position_guide[2]; /* each 0 to 1 */
} platmod_wearable_eye_t;

/* 63 words. */
typedef struct platmod_compound_stream_wearable_t {
    int64_t timestamp_us;
    uint32_t frame_counter; /* the tracker row's column 15, copied unchanged */
    uint32_t led_mode;      /* its column 14, copied unchanged */
    platmod_wearable_eye_t left;
    platmod_wearable_eye_t right;
    uint32_t combined_origin_validity;
    float combined_origin[3];
    uint32_t combined_direction_validity;
    float combined_direction[3];
    uint32_t convergence_validity;
    float convergence_distance;
    platmod_wearable_tracking_improvement_t tracking_improvements[PLATMOD_MAX_TRACKING_IMPROVEMENTS];
    uint32_t tracking_improvement_count;
    uint32_t improve_user_position; /* 0 or 1 */
    uint32_t increase_eye_relief;   /* 0 or 1 */
} platmod_compound_stream_wearable_t;

/* Eye positions in the track box, each coordinate 0 to 1. */
typedef platmod_stream_gaze_origin_t platmod_compound_stream_user_position_guide_t;

typedef struct platmod_wearable_consumer_eye_t {
    uint32_t validity;
    float values[2];
    uint32_t word_b; /* a flag when not 0 */
    uint32_t word_c; /* a flag when not 0 */
} platmod_wearable_consumer_eye_t;

typedef struct platmod_compound_stream_wearable_consumer_t {
    int64_t timestamp_us;
    platmod_wearable_consumer_eye_t left;
    platmod_wearable_consumer_eye_t right;
    uint32_t combined_validity_a;
    float combined_a[3];
    uint32_t combined_validity_b;
    float combined_b[3];
    uint32_t combined_validity_c;
    float combined_c;
    uint32_t combined_flag_d;
    uint32_t combined_flag_e;
} platmod_compound_stream_wearable_consumer_t;

typedef struct platmod_wearable_advanced_eye_t {
    uint32_t gaze_origin_validity;
    float gaze_origin[3];
    uint32_t gaze_direction_validity;
    float gaze_direction[3];
    uint32_t pupil_diameter_validity;
    float pupil_diameter;
    uint32_t pupil_position_validity;
    float pupil_position[2];
    uint32_t position_guide_validity;
    float position_guide[2];
    uint32_t flag_a; /* true when not 0 */
    uint32_t flag_b;
} platmod_wearable_advanced_eye_t;

typedef struct platmod_compound_stream_wearable_advanced_t {
    int64_t timestamp_us;
    platmod_wearable_advanced_eye_t left;
    platmod_wearable_advanced_eye_t right;
    uint32_t combined_origin_validity;
    float combined_origin[3];
    uint32_t combined_direction_validity;
    float combined_direction[3];
    uint32_t combined_value_validity;
    float combined_value;
    uint32_t combined_flag_a; /* true when 1 */
    uint32_t combined_flag_b;
} platmod_compound_stream_wearable_advanced_t;

/* ---- Stream callbacks ---- */

typedef void (*platmod_stream_gaze_point_callback_t)(const platmod_stream_gaze_point_t *record,
                                                     void *user);
typedef void (*platmod_stream_gaze_origin_callback_t)(const platmod_stream_gaze_origin_t *record,
                                                      void *user);
typedef void (*platmod_stream_eye_position_normalized_callback_t)(
    const platmod_stream_eye_position_normalized_t *record, void *user);
typedef void (*platmod_stream_advanced_gaze_callback_t)(const platmod_stream_advanced_gaze_t *record,
                                                        void *user);
typedef void (*platmod_stream_user_presence_callback_t)(
    const platmod_stream_user_presence_t *record, void *user);
typedef void (*platmod_stream_head_pose_callback_t)(const platmod_stream_head_pose_t *record,
                                                    void *user);
typedef void (*platmod_stream_low_frequency_head_callback_t)(
    const platmod_stream_low_frequency_head_t *record, void *user);
typedef void (*platmod_stream_multiple_faces_position_callback_t)(
    const platmod_stream_multiple_faces_position_t *record, void *user);
typedef void (*platmod_stream_custom_callback_t)(const platmod_stream_custom_t *record, void *user);
typedef void (*platmod_stream_image_collection_callback_t)(
    const platmod_stream_image_collection_t *record, void *user);
typedef void (*platmod_stream_wearable_limited_image_callback_t)(
    const platmod_stream_wearable_limited_image_t *record, void *user);
typedef void (*platmod_stream_diagnostics_image_callback_t)(
    const platmod_stream_diagnostics_image_t *record, void *user);
/* The pixels come beside the record: `data` holds `size` bytes. */
typedef void (*platmod_stream_secondary_camera_image_callback_t)(
    const platmod_stream_secondary_camera_image_t *record, void *user, const void *data,
    uint64_t size);
typedef void (*platmod_stream_wearable_foveated_gaze_callback_t)(
    const platmod_stream_wearable_foveated_gaze_t *record, void *user);
typedef void (*platmod_compound_stream_wearable_callback_t)(
    const platmod_compound_stream_wearable_t *record, void *user);
typedef void (*platmod_compound_stream_user_position_guide_callback_t)(
    const platmod_compound_stream_user_position_guide_t *record, void *user);
typedef void (*platmod_compound_stream_wearable_consumer_callback_t)(
    const platmod_compound_stream_wearable_consumer_t *record, void *user);
typedef void (*platmod_compound_stream_wearable_advanced_callback_t)(
    const platmod_compound_stream_wearable_advanced_t *record, void *user);

/* ---- Stream and compound-stream subscriptions ----
 *
 * One subscriber per stream and device: a second subscribe gives 5, an unsubscribe without one
 * 6 (the legacy module answers 0 for most). Head pose, custom, the low-frequency head streams,
 * multiple faces, eye position normalized and the wearable consumer and advanced compounds
 * answer 3 in the runtime's module. */

#define PLATMOD_STREAM_OPERATIONS(name, callback_type)                                             \
    platmod_error_t platmod_stream_##name##_subscribe(platmod_t *module,                          \
                                                      platmod_device_handle_t device,              \
                                                      callback_type callback, void *user);        \
    platmod_error_t platmod_stream_##name##_unsubscribe(platmod_t *module,                        \
                                                        platmod_device_handle_t device);
#define PLATMOD_COMPOUND_STREAM_OPERATIONS(name, callback_type)                                    \
    platmod_error_t platmod_compound_stream_##name##_subscribe(                                   \
        platmod_t *module, platmod_device_handle_t device, callback_type callback, void *user);   \
    platmod_error_t platmod_compound_stream_##name##_unsubscribe(platmod_t *module,               \
                                                                 platmod_device_handle_t device);

PLATMOD_STREAM_OPERATIONS(gaze_point, platmod_stream_gaze_point_callback_t)
PLATMOD_STREAM_OPERATIONS(gaze_origin, platmod_stream_gaze_origin_callback_t)
PLATMOD_STREAM_OPERATIONS(eye_position_normalized, platmod_stream_eye_position_normalized_callback_t)
PLATMOD_STREAM_OPERATIONS(advanced_gaze, platmod_stream_advanced_gaze_callback_t)
/* A successful subscribe calls the subscriber once with {0, 0} before it returns. */
PLATMOD_STREAM_OPERATIONS(user_presence, platmod_stream_user_presence_callback_t)
PLATMOD_STREAM_OPERATIONS(head_pose, platmod_stream_head_pose_callback_t)
PLATMOD_STREAM_OPERATIONS(low_freq_head_position, platmod_stream_low_frequency_head_callback_t)
PLATMOD_STREAM_OPERATIONS(low_freq_head_rotation, platmod_stream_low_frequency_head_callback_t)
PLATMOD_STREAM_OPERATIONS(multiple_faces_position, platmod_stream_multiple_faces_position_callback_t)
PLATMOD_STREAM_OPERATIONS(image_collection, platmod_stream_image_collection_callback_t)
PLATMOD_STREAM_OPERATIONS(wearable_limited_image, platmod_stream_wearable_limited_image_callback_t)
PLATMOD_STREAM_OPERATIONS(diagnostics_image, platmod_stream_diagnostics_image_callback_t)
PLATMOD_STREAM_OPERATIONS(secondary_camera_image, platmod_stream_secondary_camera_image_callback_t)
PLATMOD_STREAM_OPERATIONS(wearable_foveated_gaze, platmod_stream_wearable_foveated_gaze_callback_t)
PLATMOD_COMPOUND_STREAM_OPERATIONS(wearable, platmod_compound_stream_wearable_callback_t)
PLATMOD_COMPOUND_STREAM_OPERATIONS(user_position_guide,
                                   platmod_compound_stream_user_position_guide_callback_t)
PLATMOD_COMPOUND_STREAM_OPERATIONS(wearable_consumer,
                                   platmod_compound_stream_wearable_consumer_callback_t)
PLATMOD_COMPOUND_STREAM_OPERATIONS(wearable_advanced,
                                   platmod_compound_stream_wearable_advanced_callback_t)

#undef PLATMOD_STREAM_OPERATIONS
#undef PLATMOD_COMPOUND_STREAM_OPERATIONS

/* Custom streams carry their id (the legacy module takes only 0). */
platmod_error_t platmod_stream_custom_subscribe(platmod_t *module, platmod_device_handle_t device,
                                                uint32_t custom_stream_id,
                                                platmod_stream_custom_callback_t callback,
                                                void *user);
platmod_error_t platmod_stream_custom_unsubscribe(platmod_t *module, platmod_device_handle_t device,
                                                  uint32_t custom_stream_id);

/* ---- Commands ---- */

/* Calibration bytes and custom-command answers: valid only during the call, on the caller's
 * thread before the command returns. */
typedef void (*platmod_calibration_data_receiver_t)(const void *data, uint32_t size, void *user);
typedef void (*platmod_custom_command_receiver_t)(const void *data, uint32_t size, void *user);

#define PLATMOD_MAX_DIAGNOSTIC_IMAGES 4
#define PLATMOD_IMAGE_TYPE_SIZE 16

typedef struct platmod_diagnostic_image_t {
    uint32_t size;
    const void *data;
    char type[PLATMOD_IMAGE_TYPE_SIZE]; /* file type, e.g. "raw", or "unknown" */
} platmod_diagnostic_image_t;

/* `entries` holds `count` (0 to PLATMOD_MAX_DIAGNOSTIC_IMAGES) images; list and bytes live only
 * during the receiver call. */
typedef struct platmod_diagnostic_image_list_t {
    uint32_t count;
    const platmod_diagnostic_image_t *entries;
} platmod_diagnostic_image_list_t;

typedef void (*platmod_diagnostic_images_receiver_t)(const platmod_diagnostic_image_list_t *list,
                                                     void *user);

platmod_error_t platmod_command_calibration_start(platmod_t *module, platmod_device_handle_t device);
platmod_error_t platmod_command_calibration_stop(platmod_t *module, platmod_device_handle_t device);
platmod_error_t platmod_command_calibration_clear(platmod_t *module, platmod_device_handle_t device);
/* The calibration a compute or an apply gives the tracker is kept in the settings store; both
 * answer INTERNAL, without telling the tracker, for a device the store has no entry for (as
 * `platmod_property_display_area_set`). */
platmod_error_t platmod_command_calibration_compute_and_apply(platmod_t *module,
                                                              platmod_device_handle_t device);
platmod_error_t platmod_command_calibration_collect_data_2d(platmod_t *module,
                                                            platmod_device_handle_t device, float x,
                                                            float y);
platmod_error_t platmod_command_calibration_discard_data_2d(platmod_t *module,
                                                            platmod_device_handle_t device, float x,
                                                            float y);
platmod_error_t platmod_command_calibration_collect_data_3d(platmod_t *module,
                                                            platmod_device_handle_t device, float x,
                                                            float y, float z);
platmod_error_t platmod_command_calibration_discard_data_3d(platmod_t *module,
                                                            platmod_device_handle_t device, float x,
                                                            float y, float z);
platmod_error_t platmod_command_calibration_retrieve(platmod_t *module,
                                                     platmod_device_handle_t device,
                                                     platmod_calibration_data_receiver_t receiver,
                                                     void *user);
platmod_error_t platmod_command_calibration_apply(platmod_t *module, platmod_device_handle_t device,
                                                  const void *data, uint32_t size);
/* Only custom command id 0 exists; any other gives 2. */
platmod_error_t platmod_command_custom_command(platmod_t *module, platmod_device_handle_t device,
                                               uint32_t custom_command_id, const void *data,
                                               uint32_t size,
                                               platmod_custom_command_receiver_t receiver,
                                               void *user);
/* The tracker's clock in microseconds. */
platmod_error_t platmod_command_timestamp_get(platmod_t *module, platmod_device_handle_t device,
                                              int64_t *timestamp_us);
/* The receiver gets the whole list once; the module frees it afterwards. */
platmod_error_t platmod_command_log_files_retrieve(platmod_t *module, platmod_device_handle_t device,
                                                   platmod_log_files_receiver_t receiver,
                                                   void *user);
platmod_error_t platmod_command_diagnostic_images_retrieve(
    platmod_t *module, platmod_device_handle_t device,
    platmod_diagnostic_images_receiver_t receiver, void *user);
/* Both modules answer 3. */
platmod_error_t platmod_command_face_id_enroll_clear(platmod_t *module,
                                                     platmod_device_handle_t device,
                                                     const uint32_t *value);
platmod_error_t platmod_command_face_id_enroll(platmod_t *module, platmod_device_handle_t device,
                                               const uint32_t *value, uint32_t *status);

#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
/* ---- Wait objects of the legacy module (the client library's own wait loop) ---- */

struct transport_client_t;
struct transport_signal_t;
struct transport_wait_object_t;

/* Filled in this order by `platmod_get_wait_objects`. */
typedef struct platmod_transports_t {
    struct transport_client_t *tracker_client;
    struct transport_signal_t *call_signal;
    struct transport_signal_t *packet_signal;
    struct transport_wait_object_t *service_wait_object; /* null without a service connection */
} platmod_transports_t;

platmod_error_t platmod_get_wait_objects(platmod_t *module, platmod_transports_t *transports);
void platmod_release_wait_objects(platmod_t *module);
#endif

#ifdef __cplusplus
}
#endif

#endif
