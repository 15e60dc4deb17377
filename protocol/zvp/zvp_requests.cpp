// zvp request builders: one per tracker operation, each a header and its etp fields.
#include "foundation/qivra_build.h"
#include "protocol/zvp/zvp_build.h"

using zvp_detail::build;
using zvp_detail::no_fields;

namespace {

int bare(uint32_t tid, uint32_t op, void *buffer, uint32_t size) {
    return build(tid, op, buffer, size, nullptr, no_fields);
}

// Same as bare, but passes the caller's definition pointer through to build unchanged; the getters
// below that carry no fields use it.
int bare_def(uint32_t tid, uint32_t op, void *buffer, uint32_t size, zvp_def_t *definition) {
    return build(tid, op, buffer, size, definition, no_fields);
}

// Writes one u32 after the header, e.g. an eye, a mode or a converted stream id. Plain setters
// pass a null definition; getters that take one argument, such as 1210 and 1510, pass the
// caller's.
int one_u32(uint32_t tid, uint32_t op, uint32_t v, void *buffer, uint32_t size, zvp_def_t *definition) {
    return build(tid, op, buffer, size, definition, [&](etp_opq_t &q) { return etp_opq_write_u32(&q, v); });
}

// Writes one etp string field after the header, e.g. a config key for 1310, a file name for 3080
// and 3090, or a name for 1710.
int one_string(uint32_t tid, uint32_t op, const char *s, void *buffer, uint32_t size, zvp_def_t *definition) {
    return build(tid, op, buffer, size, definition, [&](etp_opq_t &q) { return etp_opq_write_string(&q, s); });
}

// Writes one blob of n bytes taken from data. Calibration data (1110) and the custom command
// (5000) go out this way, and their content is not looked at here.
int one_blob(uint32_t tid, uint32_t op, const void *data, uint32_t n, void *buffer, uint32_t size,
             zvp_def_t *definition) {
    return build(tid, op, buffer, size, definition, [&](etp_opq_t &q) { return etp_opq_write_blob(&q, data, n); });
}

// Calibration points travel as fixed22x42 (the float widened to double), then the eye.
int point_2d(uint32_t tid, uint32_t op, float x, float y, uint32_t eye, void *buffer, uint32_t size) {
    // The writers are chained with ||, so the first one that returns nonzero makes the lambda
    // return 1 and the later fields are not written. x, y, eye is also the order they have on the
    // wire.
    return build(tid, op, buffer, size, nullptr, [&](etp_opq_t &q) {
        return etp_opq_write_f22x42(&q, x) || etp_opq_write_f22x42(&q, y) || etp_opq_write_u32(&q, eye);
    });
}

// 3D form of point_2d: x, y and z each go as fixed22x42, then eye as a u32. Adding (1031) and
// removing (1081) a 3D point share this layout.
int point_3d(uint32_t tid, uint32_t op, float x, float y, float z, uint32_t eye, void *buffer, uint32_t size) {
    return build(tid, op, buffer, size, nullptr, [&](etp_opq_t &q) {
        return etp_opq_write_f22x42(&q, x) || etp_opq_write_f22x42(&q, y) || etp_opq_write_f22x42(&q, z) ||
               etp_opq_write_u32(&q, eye);
    });
}

}  // namespace

extern "C" {

// Opcode 1000 carries the protocol versions the caller offers, as a u32 array of count entries.
// The caller's definition is passed on.
int zvp_upgrade_channel_protocol(uint32_t tid, const uint32_t *versions, uint32_t count, void *buffer,
                                 uint32_t size, zvp_def_t *definition) {
    return build(tid, 1000, buffer, size, definition,
                 [&](etp_opq_t &q) { return etp_opq_write_u32_arr(&q, versions, count); });
}

// Among the calibration builders, only get_data (1100) passes a definition. Start, stop, clear,
// calculate and the add and remove point requests all pass null.
int zvp_calibration_start(uint32_t tid, void *b, uint32_t n) { return bare(tid, 1010, b, n); }
int zvp_calibration_start_enabled_eye(uint32_t tid, uint32_t eye, void *b, uint32_t n) {
    return one_u32(tid, 1011, eye, b, n, nullptr);
}
int zvp_calibration_stop(uint32_t tid, void *b, uint32_t n) { return bare(tid, 1020, b, n); }
int zvp_calibration_add_point(uint32_t tid, float x, float y, uint32_t eye, void *b, uint32_t n) {
    return point_2d(tid, 1030, x, y, eye, b, n);
}
int zvp_calibration_add_point_3d(uint32_t tid, float x, float y, float z, uint32_t eye, void *b, uint32_t n) {
    return point_3d(tid, 1031, x, y, z, eye, b, n);
}
// The per-eye add uses the same 2D layout as 1030; only the opcode differs.
int zvp_calibration_add_point_per_eye(uint32_t tid, float x, float y, uint32_t eye, void *b, uint32_t n) {
    return point_2d(tid, 1032, x, y, eye, b, n);
}
int zvp_calibration_clear(uint32_t tid, void *b, uint32_t n) { return bare(tid, 1060, b, n); }
int zvp_calibration_calculate_and_set(uint32_t tid, void *b, uint32_t n) { return bare(tid, 1070, b, n); }
int zvp_calibration_calculate_and_set_per_eye(uint32_t tid, void *b, uint32_t n) { return bare(tid, 1071, b, n); }
// Removing a point needs the same x, y and eye as were sent when it was added, because the layout
// is identical.
int zvp_calibration_remove_point(uint32_t tid, float x, float y, uint32_t eye, void *b, uint32_t n) {
    return point_2d(tid, 1080, x, y, eye, b, n);
}
int zvp_calibration_remove_point_3d(uint32_t tid, float x, float y, float z, uint32_t eye, void *b, uint32_t n) {
    return point_3d(tid, 1081, x, y, z, eye, b, n);
}
int zvp_calibration_get_data(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1100, b, n, d); }
// The calibration data goes out as a blob of size bytes, exactly as given.
int zvp_calibration_set_data(uint32_t tid, const void *data, uint32_t size, void *b, uint32_t n) {
    return one_blob(tid, 1110, data, size, b, n, nullptr);
}

// The stream builders take a zvp_xds_stream_type_t and turn it into the protocol stream id with
// zvp_stream_id_from_xds. The parser turns the id back when it decodes rows.
int zvp_xds_enumerate_stream_types(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) {
    return bare_def(tid, 1200, b, n, d);
}
int zvp_xds_enumerate_stream_type_columns(uint32_t tid, uint32_t stream_type, void *b, uint32_t n, zvp_def_t *d) {
    return one_u32(tid, 1210, zvp_stream_id_from_xds(stream_type), b, n, d);
}
// Sends the converted stream id, then the wanted column ids as a u32 array of count entries. If
// the stream id fails to write, the array is not written.
int zvp_xds_subscribe(uint32_t tid, uint32_t stream_type, const uint32_t *columns, uint32_t count, void *b,
                      uint32_t n) {
    return build(tid, 1220, b, n, nullptr, [&](etp_opq_t &q) {
        return etp_opq_write_u32(&q, zvp_stream_id_from_xds(stream_type)) ||
               etp_opq_write_u32_arr(&q, columns, count);
    });
}
// Unsubscribing names only the stream, not its columns, and passes no definition.
int zvp_xds_unsubscribe(uint32_t tid, uint32_t stream_type, void *b, uint32_t n) {
    return one_u32(tid, 1230, zvp_stream_id_from_xds(stream_type), b, n, nullptr);
}

// The key goes as one string. The caller's definition is passed on.
int zvp_config_get_key(uint32_t tid, const char *key, void *b, uint32_t n, zvp_def_t *d) {
    return one_string(tid, 1310, key, b, n, d);
}
int zvp_config_get_properties(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1330, b, n, d); }
int zvp_get_capabilities(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1350, b, n, d); }
int zvp_info_get_head_movement_box(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) {
    return bare_def(tid, 1400, b, n, d);
}
int zvp_info_get_unit_information(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) {
    return bare_def(tid, 1420, b, n, d);
}
int zvp_xconfig_get(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1430, b, n, d); }

int zvp_xconfig_set(uint32_t tid, const float *c1, const float *c2, const float *c3, uint32_t, uint32_t, void *b,
                    uint32_t n) {
    return build(tid, 1440, b, n, nullptr, [&](etp_opq_t &q) {
        return zvp_detail::point3d(q, c1) || zvp_detail::point3d(q, c2) || zvp_detail::point3d(q, c3) ||
               etp_opq_write_list(&q, 0, 12345);
    });
}
int zvp_info_xconfig_get_writable(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) {
    return bare_def(tid, 1460, b, n, d);
}
// Left comes before right, each written through zvp_detail::point3d. A failure on left skips
// right.
int zvp_lens_configuration_set(uint32_t tid, const float *left, const float *right, void *b, uint32_t n) {
    return build(tid, 1470, b, n, nullptr,
                 [&](etp_opq_t &q) { return zvp_detail::point3d(q, left) || zvp_detail::point3d(q, right); });
}
int zvp_lens_configuration_get(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1480, b, n, d); }
int zvp_info_lens_configuration_get_writable(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) {
    return bare_def(tid, 1485, b, n, d);
}
int zvp_info_get_status(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1490, b, n, d); }

// Both u32s go in argument order, first then second. This request passes no definition.
int zvp_diagnostics_dump_images(uint32_t tid, uint32_t first, uint32_t second, void *b, uint32_t n) {
    return build(tid, 1500, b, n, nullptr,
                 [&](etp_opq_t &q) { return etp_opq_write_u32(&q, first) || etp_opq_write_u32(&q, second); });
}
int zvp_diagnostics_get_diag(uint32_t tid, uint32_t selector, void *b, uint32_t n, zvp_def_t *d) {
    return one_u32(tid, 1510, selector, b, n, d);
}

int zvp_framerate_get(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1610, b, n, d); }
// The frequency goes as fixed16x16, not as the fixed22x42 used for calibration points.
int zvp_framerate_set(uint32_t tid, float frequency, void *b, uint32_t n) {
    return build(tid, 1620, b, n, nullptr, [&](etp_opq_t &q) { return etp_opq_write_f16x16(&q, frequency); });
}
int zvp_framerate_enumerate(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1630, b, n, d); }
int zvp_frequencies_get(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1650, b, n, d); }
int zvp_frequencies_set(uint32_t tid, uint32_t first, uint32_t second, void *b, uint32_t n) {
    // The tracker expects the pair reversed against the argument order.
    const etp_u32_pair_t pair{second, first};
    // Example: frequencies_set(tid, 60, 120, ...) writes the pair {120, 60}. The pair is a local
    // that the lambda reads by reference.
    return build(tid, 1660, b, n, nullptr, [&](etp_opq_t &q) { return etp_opq_write_u32_pair(&q, &pair); });
}
int zvp_frequencies_enumerate(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1670, b, n, d); }

// In this block, getters carry no fields and pass the caller's definition, while each setter
// carries one field and passes null.
int zvp_name_get(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1700, b, n, d); }
int zvp_name_set(uint32_t tid, const char *name, void *b, uint32_t n) { return one_string(tid, 1710, name, b, n, nullptr); }
// The extension number goes as a raw u32, with no conversion.
int zvp_extension_enable(uint32_t tid, uint32_t extension, void *b, uint32_t n) {
    return one_u32(tid, 1800, extension, b, n, nullptr);
}
int zvp_extension_enumerate_available(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) {
    return bare_def(tid, 1810, b, n, d);
}
int zvp_extension_enumerate_enabled(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) {
    return bare_def(tid, 1820, b, n, d);
}
int zvp_lowblinkmode_get(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1920, b, n, d); }
int zvp_lowblinkmode_set(uint32_t tid, uint32_t mode, void *b, uint32_t n) { return one_u32(tid, 1930, mode, b, n, nullptr); }
int zvp_diode_config_get(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 2010, b, n, d); }
// The diode mode is sent as a string, not a number.
int zvp_diode_config_set(uint32_t tid, const char *mode, void *b, uint32_t n) {
    return one_string(tid, 2020, mode, b, n, nullptr);
}
int zvp_diode_config_enumerate(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 2030, b, n, d); }
int zvp_geometry_mounting_get(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 2110, b, n, d); }

// The power save and remote wake toggles are header-only requests with no definition.
int zvp_power_save_activate(uint32_t tid, void *b, uint32_t n) { return bare(tid, 3000, b, n); }
int zvp_power_save_deactivate(uint32_t tid, void *b, uint32_t n) { return bare(tid, 3010, b, n); }
int zvp_remote_wake_activate(uint32_t tid, void *b, uint32_t n) { return bare(tid, 3040, b, n); }
int zvp_remote_wake_deactivate(uint32_t tid, void *b, uint32_t n) { return bare(tid, 3050, b, n); }

// Every persistent-file builder passes the caller's definition, the write and the erase included.
int zvp_persistent_file_list(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 3060, b, n, d); }
int zvp_persistent_file_write(uint32_t tid, const char *name, const void *data, uint32_t size, void *b, uint32_t n,
                              zvp_def_t *d) {
    // The name goes first, then the data as a blob of size bytes. If the name fails to write, the
    // blob is skipped.
    return build(tid, 3070, b, n, d,
                 [&](etp_opq_t &q) { return etp_opq_write_string(&q, name) || etp_opq_write_blob(&q, data, size); });
}
int zvp_persistent_file_read(uint32_t tid, const char *name, void *b, uint32_t n, zvp_def_t *d) {
    return one_string(tid, 3080, name, b, n, d);
}
int zvp_persistent_file_erase(uint32_t tid, const char *name, void *b, uint32_t n, zvp_def_t *d) {
    return one_string(tid, 3090, name, b, n, d);
}
// The pause state goes as one u32, with no definition.
int zvp_set_tracker_pause_state(uint32_t tid, uint32_t state, void *b, uint32_t n) {
    return one_u32(tid, 3100, state, b, n, nullptr);
}
// The eye selection goes as one u32, with no definition; the getter at 3170 passes the caller's
// definition instead.
int zvp_combined_gaze_eye_selection_set(uint32_t tid, uint32_t eye, void *b, uint32_t n) {
    return one_u32(tid, 3160, eye, b, n, nullptr);
}
int zvp_combined_gaze_eye_selection_get(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) {
    return bare_def(tid, 3170, b, n, d);
}
// An opaque payload sent as one blob. Its reply is decoded by whatever definition the caller
// passes.
int zvp_custom_command(uint32_t tid, const void *data, uint32_t size, void *b, uint32_t n, zvp_def_t *d) {
    return one_blob(tid, 5000, data, size, b, n, d);
}

#if !QIVRA_IS_CLIENT_BUILD
// These two getters are compiled only when QIVRA_IS_CLIENT_BUILD is 0. Client builds get the
// face-type builders instead.
int zvp_get_capabilities_all(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 1351, b, n, d); }
int zvp_hardware_configuration_get(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) {
    return bare_def(tid, 2120, b, n, d);
}
#else
// The face-type operations exist only in the client library build, which is also the only build
// that maps notification 3330.
int zvp_face_type_get(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 3300, b, n, d); }
// The face type goes as one string, with no definition.
int zvp_face_type_set(uint32_t tid, const char *face_type, void *b, uint32_t n) {
    return one_string(tid, 3310, face_type, b, n, nullptr);
}
int zvp_face_type_enumerate(uint32_t tid, void *b, uint32_t n, zvp_def_t *d) { return bare_def(tid, 3320, b, n, d); }
#endif

}  // extern "C"
