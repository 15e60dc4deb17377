/* zvp request builders (one per tracker operation), response definitions and stream-type ids.
 *
 * Conventions: a builder writes one complete request (24-byte header, then the etp payload) into
 * the caller's `buffer` of `buffer_size` bytes and returns the bytes written, or 0 when the
 * request could not be written (buffer too small, a null text, a null array or blob with a
 * non-zero count). Builders with a trailing `definition` fill it, when it is not null, with the
 * response definition of their operation. Nothing is allocated, no state is kept, no lock is
 * taken: any thread may build into its own buffer. Points are three floats (x, y, z). Stream
 * types are zvp_xds_stream_type_t values, sent as protocol stream ids.
 *
 * The runtime build has operations 1351 and 2120; the client library build has 3300, 3310,
 * 3320, the timesync packets and converts only stream types 1 to 11. */
#ifndef QIVRA_PROTOCOL_ZVP_ZVP_REQUESTS_H
#define QIVRA_PROTOCOL_ZVP_ZVP_REQUESTS_H

#include "foundation/qivra_build.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVP_KIND_REQUEST 81u /* 'Q' */
#define ZVP_DEFINITION_MAX_FIELDS 8

/* Type codes of response fields (and of decoded zvp_field_t values). */
typedef enum zvp_field_type_t {
    ZVP_FIELD_NONE = 0,
    ZVP_FIELD_U32 = 1,
    ZVP_FIELD_S32 = 2,
    ZVP_FIELD_U64 = 3,
    ZVP_FIELD_S64 = 4,
    ZVP_FIELD_FLOAT = 5,            /* fixed16x16 */
    ZVP_FIELD_FLOAT_VECTOR = 6,     /* fixed16x16 vector, at most 10 */
    ZVP_FIELD_STRING = 7,
    ZVP_FIELD_STRING_VECTOR = 8,    /* at most 10 */
    ZVP_FIELD_POINT2 = 9,           /* stream columns only; also read as a confkey in responses */
    ZVP_FIELD_POINT3 = 10,
    ZVP_FIELD_REFUSED = 11,
    ZVP_FIELD_POINT3_LIST = 12,
    ZVP_FIELD_BLOB = 13,
    ZVP_FIELD_STREAM_TYPES = 14,
    ZVP_FIELD_STREAM_COLUMNS = 15,
    ZVP_FIELD_ROW = 16,
    ZVP_FIELD_CONFKEY_17 = 17,
    ZVP_FIELD_CONFKEY = 18,
    ZVP_FIELD_EXTENSIONS = 20,
    ZVP_FIELD_KEYVALUES_TO_END = 21,
    ZVP_FIELD_KEYVALUES = 22,
    ZVP_FIELD_U32_PAIR = 23,
    ZVP_FIELD_U32_PAIRS = 24,
    ZVP_FIELD_LED_CONFS = 25,
    ZVP_FIELD_REGION_GROUP_CONFS = 26,
    ZVP_FIELD_CAMERA_MAPPINGS = 27
} zvp_field_type_t;

typedef struct zvp_response_definition_t {
    uint32_t count; /* 0 to 8 */
    uint32_t field_id[ZVP_DEFINITION_MAX_FIELDS];
    uint32_t type[ZVP_DEFINITION_MAX_FIELDS];
} zvp_response_definition_t;

/* The small stream numbering of stream starts, stops and stream data. */
typedef enum zvp_xds_stream_type_t {
    ZVP_XDS_GAZE_DATA = 1,
    ZVP_XDS_IMAGE = 2,
    ZVP_XDS_CLEAN_IR = 3,
    ZVP_XDS_STREAM_1283 = 4,
    ZVP_XDS_PRESENCE = 5,
    ZVP_XDS_WEARABLE = 6,
    ZVP_XDS_STREAM_1290 = 7,
    ZVP_XDS_CUSTOM = 8,
    ZVP_XDS_DIAGNOSTICS_IMAGE = 9,
    ZVP_XDS_DIGITAL_SYNCPORT = 10,
    ZVP_XDS_IMAGE_COLLECTION = 11,
    ZVP_XDS_WEARABLE_FOVEATED = 12,
    ZVP_XDS_WEARABLE_LIMITED_IMAGE = 13
} zvp_xds_stream_type_t;

/* Stream id of a stream-data header (word 3). */
typedef enum zvp_stream_id_t {
    ZVP_STREAM_GAZE_DATA = 1280,
    ZVP_STREAM_IMAGE = 1281,
    ZVP_STREAM_CLEAN_IR = 1282,
    ZVP_STREAM_1283 = 1283,
    ZVP_STREAM_PRESENCE = 1284,
    ZVP_STREAM_WEARABLE = 1285,
    ZVP_STREAM_DIAGNOSTICS_IMAGE = 1286,
    ZVP_STREAM_DIGITAL_SYNCPORT = 1287,
    ZVP_STREAM_IMAGE_COLLECTION = 1288,
    ZVP_STREAM_WEARABLE_FOVEATED = 1289,
    ZVP_STREAM_1290 = 1290,
    ZVP_STREAM_WEARABLE_LIMITED_IMAGE = 1291,
    ZVP_STREAM_CUSTOM = 6000
} zvp_stream_id_t;

/* Stream type -> stream id as the builders send it (0 for types this build does not convert). */
uint32_t zvp_stream_id_from_xds(uint32_t stream_type);
/* Stream id -> stream type as stream-type lists report it (0 for unknown ids). */
uint32_t zvp_xds_from_stream_id(uint32_t stream_id);

/* Fills `out` for an operation or notification id; an unknown id gives count 0 and leaves the
 * rest untouched. */
void zvp_response_definition(uint32_t id, zvp_response_definition_t *out);

typedef zvp_response_definition_t zvp_def_t; /* shorthand for the declarations below */

int zvp_upgrade_channel_protocol(uint32_t tid, const uint32_t *versions, uint32_t count,
                                 void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_calibration_start(uint32_t tid, void *buffer, uint32_t buffer_size);
int zvp_calibration_start_enabled_eye(uint32_t tid, uint32_t eye, void *buffer, uint32_t buffer_size);
int zvp_calibration_stop(uint32_t tid, void *buffer, uint32_t buffer_size);
int zvp_calibration_add_point(uint32_t tid, float x, float y, uint32_t eye, void *buffer,
                              uint32_t buffer_size);
int zvp_calibration_add_point_3d(uint32_t tid, float x, float y, float z, uint32_t eye,
                                 void *buffer, uint32_t buffer_size);
int zvp_calibration_add_point_per_eye(uint32_t tid, float x, float y, uint32_t eye, void *buffer,
                                      uint32_t buffer_size);
int zvp_calibration_clear(uint32_t tid, void *buffer, uint32_t buffer_size);
int zvp_calibration_calculate_and_set(uint32_t tid, void *buffer, uint32_t buffer_size);
int zvp_calibration_calculate_and_set_per_eye(uint32_t tid, void *buffer, uint32_t buffer_size);
int zvp_calibration_remove_point(uint32_t tid, float x, float y, uint32_t eye, void *buffer,
                                 uint32_t buffer_size);
int zvp_calibration_remove_point_3d(uint32_t tid, float x, float y, float z, uint32_t eye,
                                    void *buffer, uint32_t buffer_size);
int zvp_calibration_get_data(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_calibration_set_data(uint32_t tid, const void *data, uint32_t size, void *buffer,
                             uint32_t buffer_size);
int zvp_xds_enumerate_stream_types(uint32_t tid, void *buffer, uint32_t buffer_size,
                                   zvp_def_t *definition);
int zvp_xds_enumerate_stream_type_columns(uint32_t tid, uint32_t stream_type, void *buffer,
                                          uint32_t buffer_size, zvp_def_t *definition);
int zvp_xds_subscribe(uint32_t tid, uint32_t stream_type, const uint32_t *columns, uint32_t count,
                      void *buffer, uint32_t buffer_size);
int zvp_xds_unsubscribe(uint32_t tid, uint32_t stream_type, void *buffer, uint32_t buffer_size);
int zvp_config_get_key(uint32_t tid, const char *key, void *buffer, uint32_t buffer_size,
                       zvp_def_t *definition);
int zvp_config_get_properties(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_get_capabilities(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_info_get_head_movement_box(uint32_t tid, void *buffer, uint32_t buffer_size,
                                   zvp_def_t *definition);
int zvp_info_get_unit_information(uint32_t tid, void *buffer, uint32_t buffer_size,
                                  zvp_def_t *definition);
int zvp_xconfig_get(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
/* The three display-area corners, then an empty list with value 12345; unused1/2 are ignored. */
int zvp_xconfig_set(uint32_t tid, const float *corner_1, const float *corner_2,
                    const float *corner_3, uint32_t unused1, uint32_t unused2, void *buffer,
                    uint32_t buffer_size);
int zvp_info_xconfig_get_writable(uint32_t tid, void *buffer, uint32_t buffer_size,
                                  zvp_def_t *definition);
int zvp_lens_configuration_set(uint32_t tid, const float *left, const float *right, void *buffer,
                               uint32_t buffer_size);
int zvp_lens_configuration_get(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_info_lens_configuration_get_writable(uint32_t tid, void *buffer, uint32_t buffer_size,
                                             zvp_def_t *definition);
int zvp_info_get_status(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_diagnostics_dump_images(uint32_t tid, uint32_t first, uint32_t second, void *buffer,
                                uint32_t buffer_size);
int zvp_diagnostics_get_diag(uint32_t tid, uint32_t selector, void *buffer, uint32_t buffer_size,
                             zvp_def_t *definition);
int zvp_framerate_get(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_framerate_set(uint32_t tid, float frequency, void *buffer, uint32_t buffer_size);
int zvp_framerate_enumerate(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_frequencies_get(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
/* The pair goes on the wire as (second, first). */
int zvp_frequencies_set(uint32_t tid, uint32_t first, uint32_t second, void *buffer,
                        uint32_t buffer_size);
int zvp_frequencies_enumerate(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_name_get(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_name_set(uint32_t tid, const char *name, void *buffer, uint32_t buffer_size);
int zvp_extension_enable(uint32_t tid, uint32_t extension, void *buffer, uint32_t buffer_size);
int zvp_extension_enumerate_available(uint32_t tid, void *buffer, uint32_t buffer_size,
                                      zvp_def_t *definition);
int zvp_extension_enumerate_enabled(uint32_t tid, void *buffer, uint32_t buffer_size,
                                    zvp_def_t *definition);
int zvp_lowblinkmode_get(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_lowblinkmode_set(uint32_t tid, uint32_t mode, void *buffer, uint32_t buffer_size);
int zvp_diode_config_get(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_diode_config_set(uint32_t tid, const char *mode, void *buffer, uint32_t buffer_size);
int zvp_diode_config_enumerate(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_geometry_mounting_get(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_power_save_activate(uint32_t tid, void *buffer, uint32_t buffer_size);
int zvp_power_save_deactivate(uint32_t tid, void *buffer, uint32_t buffer_size);
int zvp_remote_wake_activate(uint32_t tid, void *buffer, uint32_t buffer_size);
int zvp_remote_wake_deactivate(uint32_t tid, void *buffer, uint32_t buffer_size);
int zvp_persistent_file_list(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_persistent_file_write(uint32_t tid, const char *name, const void *data, uint32_t size,
                              void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_persistent_file_read(uint32_t tid, const char *name, void *buffer, uint32_t buffer_size,
                             zvp_def_t *definition);
int zvp_persistent_file_erase(uint32_t tid, const char *name, void *buffer, uint32_t buffer_size,
                              zvp_def_t *definition);
/* 1 pause, 0 resume. */
int zvp_set_tracker_pause_state(uint32_t tid, uint32_t state, void *buffer, uint32_t buffer_size);
int zvp_combined_gaze_eye_selection_set(uint32_t tid, uint32_t eye, void *buffer, uint32_t buffer_size);
int zvp_combined_gaze_eye_selection_get(uint32_t tid, void *buffer, uint32_t buffer_size,
                                        zvp_def_t *definition);
int zvp_custom_command(uint32_t tid, const void *data, uint32_t size, void *buffer,
                       uint32_t buffer_size, zvp_def_t *definition);

#if !QIVRA_IS_CLIENT_BUILD
/* Runtime build only. */
int zvp_get_capabilities_all(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_hardware_configuration_get(uint32_t tid, void *buffer, uint32_t buffer_size,
                                   zvp_def_t *definition);
#endif

#if QIVRA_IS_CLIENT_BUILD
/* Client library build only. */
int zvp_face_type_get(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);
int zvp_face_type_set(uint32_t tid, const char *face_type, void *buffer, uint32_t buffer_size);
int zvp_face_type_enumerate(uint32_t tid, void *buffer, uint32_t buffer_size, zvp_def_t *definition);

/* The 18-byte packet of the timesync connection, in host byte order (unlike the zvp header):
 * u32 kind (1 time stamp, 2 version), u32 sequence, u32 first, u32 second, u16 0. */
#define ZVP_TIMESYNC_PACKET_SIZE 18
#define ZVP_TIMESYNC_TIMESTAMP 1u
#define ZVP_TIMESYNC_VERSION 2u
typedef struct zvp_timesync_packet_t {
    uint32_t kind;
    uint32_t sequence;
    uint32_t first;  /* seconds of the tracker clock, or the version */
    uint32_t second; /* microseconds of the tracker clock */
} zvp_timesync_packet_t;

/* Return 18, or 0 for a null buffer or a size below 18. */
int zvp_timesync_timestamp(uint32_t sequence, void *buffer, uint32_t buffer_size);
int zvp_timesync_version(uint32_t sequence, void *buffer, uint32_t buffer_size);
/* Returns a zvp_parser_error_t: 6 for null data or out, 5 for a size other than 18 or an unknown
 * kind, else 0. A version reply leaves out->second as it was. */
int zvp_timesync_parse(const void *data, uint32_t size, zvp_timesync_packet_t *out);
#endif

#ifdef __cplusplus
}
#endif

#endif
