// One request being answered by the simulated tracker, and the handlers of every operation.
#ifndef QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_CALL_H
#define QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_CALL_H

#include <utility>
#include <vector>

#include "tests/support/simtracker/sim_internal.h"

namespace sim {

// Notifications a handler causes wait until its response is queued.
struct call {
    // The tracker whose model and settings the handler reads and changes; `c` is the connection
    // the request came on.
    sim_tracker &t;
    connection &c;
    // Reads the request payload; `out` collects response fields, which dispatch sends only while
    // `status` stays ok.
    reader in;
    writer out;
    // Any value other than ok makes dispatch send the response with this status and no fields.
    uint32_t status = status::ok;
    // Queued by note(). Dispatch sends each one to every connection through notify_all, only after
    // it has emitted the response.
    std::vector<std::pair<uint32_t, writer>> notes;

    device_model &m() { return t.model; }
    sim_profile_t &p() { return t.model.p; }
    // True when the request's fields were read completely and nothing else follows.
    bool done() {
        // A failed read or trailing bytes sets invalid_payload, so a handler that simply returns
        // on false has already refused the request.
        if (in.ok() && in.at_end()) return true;
        status = status::invalid_payload;
        return false;
    }
    void refuse(uint32_t s) { status = s; }
    // With no fields given, the notification carries an empty field list.
    void note(uint32_t id, writer fields = {}) { notes.emplace_back(id, std::move(fields)); }
};

inline bool hmd(call &x) { return x.p().form == SIM_FORM_HEAD_MOUNTED; }
inline const char *truth(bool v) { return v ? "true" : "false"; }
inline void point(writer &w, const sim_point3_t &p) { w.point3d(p.x, p.y, p.z); }
// Narrows the three doubles to float. On a failed read it returns false and leaves `p` unchanged.
inline bool read_point(reader &in, sim_point3_t &p) {
    double x, y, z;
    if (!in.point3d(x, y, z)) return false;
    p = {float(x), float(y), float(z)};
    return true;
}
// 1 and 2 pass through; every other value, 0 included, becomes 3 (for example 7 gives 3).
inline uint32_t map_eye(uint32_t eye) { return eye == 1 || eye == 2 ? eye : 3; }

// Handlers: read the request from `in`, answer into `out` or refuse with a status word.
void op_upgrade(call &x);
void op_unit_information(call &x);
void op_properties(call &x);
void op_status(call &x);
void op_capabilities(call &x);
void op_capabilities_all(call &x);
void op_config_key(call &x);
void op_track_box(call &x);
void op_display_area_get(call &x);
void op_display_area_set(call &x);
void op_display_area_writable(call &x);
void op_lens_get(call &x);
void op_lens_set(call &x);
void op_lens_writable(call &x);
void op_geometry_mounting(call &x);
void op_hardware_configuration(call &x);
void op_calibration_start(call &x);
void op_calibration_start_eye(call &x);
void op_calibration_stop(call &x);
void op_add_point(call &x);
void op_add_point_3d(call &x);
void op_add_point_per_eye(call &x);
void op_remove_point(call &x);
void op_remove_point_3d(call &x);
void op_calibration_clear(call &x);
void op_compute(call &x);
void op_compute_per_eye(call &x);
void op_calibration_get(call &x);
void op_calibration_set(call &x);
void op_stream_types(call &x);
void op_stream_columns(call &x);
void op_subscribe(call &x);
void op_unsubscribe(call &x);
void op_extension_enable(call &x);
void op_extensions_available(call &x);
void op_extensions_enabled(call &x);
void op_lowblink_get(call &x);
void op_lowblink_set(call &x);
void op_framerate_get(call &x);
void op_framerate_set(call &x);
void op_framerate_enumerate(call &x);
void op_frequencies_get(call &x);
void op_frequencies_set(call &x);
void op_frequencies_enumerate(call &x);
void op_name_get(call &x);
void op_name_set(call &x);
void op_illumination_get(call &x);
void op_illumination_set(call &x);
void op_illumination_enumerate(call &x);
void op_face_type_get(call &x);
void op_face_type_set(call &x);
void op_face_type_enumerate(call &x);
void op_eye_set(call &x);
void op_eye_get(call &x);
void op_power_save_on(call &x);
void op_power_save_off(call &x);
void op_remote_wake_on(call &x);
void op_remote_wake_off(call &x);
void op_pause(call &x);
void op_file_list(call &x);
void op_file_write(call &x);
void op_file_read(call &x);
void op_file_erase(call &x);
void op_dump_images(call &x);
void op_get_diagnostics(call &x);
void op_custom_command(call &x);

}  // namespace sim

#endif
