/* Platform-module interface: the plain functions through which the IPC server reaches a platform.
 *
 * Conventions: every status-returning function returns a `platmod_error_t`; outputs come last. A
 * null module, a null required pointer or a handle without the module's form gives
 * PLATMOD_ERROR_INVALID_PARAMETER. Records handed to callbacks and receivers are valid only during
 * the call; the receiver copies what it keeps. Callbacks run on the module's threads (or the
 * caller's, as each operation says) and must not call back into the module for the same device.
 * One header serves both builds: the runtime's module speaks API version 35, the client library's
 * legacy module version 33 (QIVRA_BUILD_CLIENT selects 33; every other build 35). Every record
 * that crosses a build boundary is made of fixed-width fields only. */
#ifndef QIVRA_IPC_PLATMOD_H
#define QIVRA_IPC_PLATMOD_H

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
#if defined(QIVRA_BUILD_CLIENT) && QIVRA_BUILD_CLIENT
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

#ifdef __cplusplus
}
#endif

#endif
