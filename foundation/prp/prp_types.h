/* PRP enumerations, the codec's result codes, list capacities and their name functions.
 *
 * Conventions: plain C. Enumerations have a 32-bit representation in C and C++ (in C++ the
 * underlying type is fixed to uint32_t so that any word a peer sends may be held). Name
 * functions never return null; a value outside a table is formatted into a buffer owned by the
 * calling thread, valid until that thread's next call of the same function.
 * The runtime build and the client library build differ only where marked. */
#ifndef QIVRA_FOUNDATION_PRP_TYPES_H
#define QIVRA_FOUNDATION_PRP_TYPES_H

#include "foundation/qivra_build.h"

#include <stdbool.h>
#include <stdint.h>

/* PRP_CLIENT_MODEL is 1 in the client library build: a smaller compound-stream table and the
 * older diagnostics-image record, and the version argument after the output pointer. */
#if QIVRA_IS_CLIENT_BUILD
#define PRP_CLIENT_MODEL 1
#else
#define PRP_CLIENT_MODEL 0
#endif

#ifdef __cplusplus
#define PRP_ENUM_BASE : uint32_t
extern "C" {
#else
#define PRP_ENUM_BASE
#endif

/* Result of every codec function. */
typedef enum prp_error_t PRP_ENUM_BASE {
    PRP_ERROR_NO_ERROR = 0,
    PRP_ERROR_INTERNAL = 1,
    PRP_ERROR_NEED_MORE_DATA = 2,
    PRP_ERROR_INVALID_PARAMETER = 3,
    PRP_ERROR_INVALID_DATA = 4,
    PRP_ERROR_BUFFER_TOO_SMALL = 5,
} prp_error_t;
#define PRP_ERROR_COUNT 6

typedef enum prp_operation_enum_t PRP_ENUM_BASE {
    PRP_OPERATION_ENUM_INVALID_OPERATION = 0,
    PRP_OPERATION_ENUM_STREAM_PACKAGE = 1,
    PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION = 2,
    PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST = 3,
    PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE = 4,
    PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST = 5,
    PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE = 6,
    PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST = 7,
    PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE = 8,
    PRP_OPERATION_ENUM_COMMAND_REQUEST = 9,
    PRP_OPERATION_ENUM_COMMAND_RESPONSE = 10,
    PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE = 11,
    PRP_OPERATIONCOUNT = 12,
} prp_operation_enum_t;

/* The PRP streams, one row each in wire-value order without gaps: the row gives the enumerator
 * and its name (prp_stream_enum_name). A new stream kind is one row here. */
#define PRP_STREAM_LIST(X)                    \
    X(INVALID, 0)                             \
    X(CUSTOM, 1)                              \
    X(HEADPOSE, 2)                            \
    X(GAZE_POINT, 3)                          \
    X(GAZE_ORIGIN, 4)                         \
    X(EYE_POSITION_NORMALIZED, 5)             \
    X(ADVANCED_GAZE, 6)                       \
    X(IMAGE_COLLECTION, 7)                    \
    X(LOW_FREQUENCY_HEAD_POSITION, 8)         \
    X(LOW_FREQUENCY_HEAD_ROTATION, 9)         \
    X(MULTIPLE_FACES_POSITION, 10)            \
    X(WEARABLE_LIMITED_IMAGE, 11)             \
    X(WEARABLE_PUPIL_DIAMETER, 12)            \
    X(WEARABLE_PUPIL_POSITION, 13)            \
    X(WEARABLE_EYE_OPENNESS, 14)              \
    X(WEARABLE_3D_GAZE_PER_EYE, 15)           \
    X(WEARABLE_3D_GAZE_COMBINED, 16)          \
    X(USER_POSITION_GUIDE_XY, 17)             \
    X(USER_POSITION_GUIDE_Z, 18)              \
    X(WEARABLE_FOVEATED, 19)                  \
    X(WEARABLE_TRACKING_IMPROVEMENTS, 20)     \
    X(WEARABLE_CONVERGENCE_DISTANCE, 21)      \
    X(DIAGNOSTICS_IMAGE, 22)                  \
    X(SECONDARY_CAMERA_IMAGE, 23)             \
    X(WEARABLE_IMPROVE_USER_POSITION_HMD, 24) \
    X(WEARABLE_INCREASE_EYE_RELIEF, 25)

#define PRP_STREAM_ENUM_ROW(name, value) PRP_STREAM_ENUM_##name = value,
typedef enum prp_stream_enum_t PRP_ENUM_BASE {
    PRP_STREAM_LIST(PRP_STREAM_ENUM_ROW)
    PRP_STREAMCOUNT /* one past the last row */
} prp_stream_enum_t;
#undef PRP_STREAM_ENUM_ROW

/* Compounds 3 and 4 exist in the runtime build only. */
typedef enum prp_compound_stream_enum_t PRP_ENUM_BASE {
    PRP_COMPOUND_STREAM_ENUM_INVALID = 0,
    PRP_COMPOUND_STREAM_ENUM_WEARABLE = 1,
    PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ = 2,
#if PRP_CLIENT_MODEL
    PRP_COMPOUNDSTREAMCOUNT = 3,
#else
    PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER = 3,
    PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED = 4,
    PRP_COMPOUNDSTREAMCOUNT = 5,
#endif
} prp_compound_stream_enum_t;

typedef enum prp_property_enum_t PRP_ENUM_BASE {
    PRP_PROPERTY_ENUM_INVALID = 0,
    PRP_PROPERTY_ENUM_DISPLAY_AREA = 1,
    PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE = 2,
    PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE = 3,
    PRP_PROPERTY_ENUM_DEVICE_PAUSED = 4,
    PRP_PROPERTY_ENUM_EXCLUSIVE_MODE = 5,
    PRP_PROPERTY_ENUM_CALIBRATION_ID = 6,
    PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE = 7,
    PRP_PROPERTY_ENUM_DEVICE_NAME = 8,
    PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY = 9,
    PRP_PROPERTY_ENUM_LENS_CONFIGURATION = 10,
    PRP_PROPERTY_ENUM_USER_PRESENCE = 11,
    PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION = 12,
    PRP_PROPERTY_ENUM_FACE_ID_STATE = 13,
    PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS = 14,
    PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE = 15,
    PRP_PROPERTY_ENUM_ENABLED_EYE = 16,
    PRP_PROPERTYCOUNT = 17,
} prp_property_enum_t;

/* Command ids; 0, 19 and 20 carry no command and have empty records. */
typedef enum prp_command_enum_t PRP_ENUM_BASE {
    PRP_COMMAND_ENUM_INVALID = 0,
    PRP_COMMAND_ENUM_DEVICE_CONNECT = 1,
    PRP_COMMAND_ENUM_CUSTOM_COMMAND = 2,
    PRP_COMMAND_ENUM_STREAM_START = 3,
    PRP_COMMAND_ENUM_STREAM_STOP = 4,
    PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START = 5,
    PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP = 6,
    PRP_COMMAND_ENUM_CUSTOM_STREAM_START = 7,
    PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP = 8,
    PRP_COMMAND_ENUM_CALIBRATION_START = 9,
    PRP_COMMAND_ENUM_CALIBRATION_STOP = 10,
    PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D = 11,
    PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D = 12,
    PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D = 13,
    PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D = 14,
    PRP_COMMAND_ENUM_CALIBRATION_CLEAR = 15,
    PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY = 16,
    PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE = 17,
    PRP_COMMAND_ENUM_CALIBRATION_APPLY = 18,
    PRP_COMMAND_ENUM_RESERVED_19 = 19,
    PRP_COMMAND_ENUM_RESERVED_20 = 20,
    PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE = 21,
    PRP_COMMAND_ENUM_TIMESYNC = 22,
    PRP_COMMAND_ENUM_COMPOUND_STREAM_START = 23,
    PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP = 24,
    PRP_COMMAND_ENUM_LOGS_RETRIEVE = 25,
    PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR = 26,
    PRP_COMMAND_ENUM_FACE_ID_ENROLL = 27,
    PRP_COMMANDCOUNT = 28,
} prp_command_enum_t;

/* The error word of every response (17 is unused). */
typedef enum prp_error_enum_t PRP_ENUM_BASE {
    PRP_ERROR_ENUM_NO_ERROR = 0,
    PRP_ERROR_ENUM_INTERNAL = 1,
    PRP_ERROR_ENUM_NOT_SUPPORTED = 2,
    PRP_ERROR_ENUM_CONNECTION_FAILED = 3,
    PRP_ERROR_ENUM_ALREADY_SUBSCRIBED = 4,
    PRP_ERROR_ENUM_NOT_SUBSCRIBED = 5,
    PRP_ERROR_ENUM_UNKNOWN_OPERATION = 6,
    PRP_ERROR_ENUM_OPERATION_FAILED = 7,
    PRP_ERROR_ENUM_INVALID_PARAMETER = 8,
    PRP_ERROR_ENUM_VERSION_MISMATCH = 9,
    PRP_ERROR_ENUM_ALLOCATION_FAILED = 10,
    PRP_ERROR_ENUM_NOT_AVAILABLE = 11,
    PRP_ERROR_ENUM_UNKNOWN_DEVICE_URL = 12,
    PRP_ERROR_ENUM_ALREADY_CREATED = 13,
    PRP_ERROR_ENUM_CALIBRATION_INPROGRESS = 14,
    PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED = 15,
    PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS = 16,
    PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER = 18,
    PRP_ERROR_ENUM_UNAUTHORIZED = 19,
} prp_error_enum_t;

/* Capacities of the fixed lists inside records; decoders keep at most this many. */
#define PRP_MAX_ENUMERABLE_VALUES 32
#define PRP_MAX_IMAGE_REGIONS 10
#define PRP_MAX_IMAGE_LEDS 64
#define PRP_MAX_FACES 64
#define PRP_MAX_DIAGNOSTICS_REGIONS 4
#define PRP_MAX_TRACKING_IMPROVEMENTS 10
#define PRP_MAX_HW_CAMERAS 2
#define PRP_MAX_HW_CAMERA_VALUES 64
#define PRP_MAX_HW_POINTS 40
#define PRP_MAX_DIAGNOSTIC_IMAGES 32
#define PRP_MAX_LOG_FILES 16
#define PRP_TEXT_SIZE 256
#define PRP_SHORT_TEXT_SIZE 128
#define PRP_IMAGE_NAME_SIZE 10

/* Binary data a record refers to; not owned by the record. No data: null pointer and size 0. */
typedef struct prp_binary_t {
    const void *data;
    uint64_t size;
} prp_binary_t;

/* Full enumerator names ("PRP_ERROR_INVALID_DATA", ...); undefined values are formatted. */
const char *prp_error_name(prp_error_t error);
/* A sentence saying what the codec result means. */
const char *prp_error_text(prp_error_t error);
const char *prp_operation_enum_name(prp_operation_enum_t operation);
const char *prp_stream_enum_name(prp_stream_enum_t stream);
const char *prp_compound_stream_enum_name(prp_compound_stream_enum_t compound_stream);
const char *prp_property_enum_name(prp_property_enum_t property);
const char *prp_error_enum_name(prp_error_enum_t error);

#ifdef __cplusplus
}
#endif

#endif
