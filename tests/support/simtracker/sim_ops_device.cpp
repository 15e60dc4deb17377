// Simulated tracker operations: protocol upgrade, identity, properties, capabilities, geometry.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "tests/support/simtracker/sim_call.h"

namespace sim {

// ---- protocol and identity -------------------------------------------------------------------

void op_upgrade(call &x) {
    // The reader accepts at most 1024 offered versions.
    std::vector<uint32_t> offered;
    x.in.u32_vec(offered, 1024);
    if (!x.done()) return;
    // Picks the highest offer inside [version_min, version_max]. With offers {2, 5, 9} and a range
    // of 3..6 the answer is 5. Because best starts at 0, a version 0 can never be chosen, and no
    // offer in range means invalid_parameter.
    uint32_t best = 0;
    for (uint32_t v : offered)
        if (v >= x.p().version_min && v <= x.p().version_max) best = std::max(best, v);
    if (!best) return x.refuse(status::invalid_parameter);
    // Stored per connection and also in the device model, which keeps whichever connection
    // negotiated last.
    x.c.version = best;
    x.m().protocol_version = best;
    x.out.u32(best);
}

void op_unit_information(call &x) {
    if (!x.done()) return;
    x.out.string(x.p().serial);
    x.out.string(x.p().model);
    x.out.string(x.p().generation);
    x.out.string(x.p().firmware);
}

void op_properties(call &x) {
    if (!x.done()) return;
    const sim_profile_t &p = x.p();
    // Text properties with an empty value are left out, while the boolean ones are always sent as
    // truth strings.
    auto text = [&](uint32_t key, const char *value) {
        if (value[0]) x.out.keyvaluepair(key, value);
    };
    text(0, p.integration_type);
    x.out.keyvaluepair(1, truth(p.power_save_supported));
    text(3, p.platform_type);
    text(4, p.sub_platform_type);
    x.out.keyvaluepair(5, "false");
    x.out.keyvaluepair(7, truth(p.remote_wake_supported));
    text(8, p.lot_id);
    text(9, p.integration_id);
    text(10, p.calibration_version);
    text(11, p.calibration_date);
}

void op_status(call &x) {
    // Unlike most handlers, the support check runs before x.done().
    if (!x.p().status_supported) return x.refuse(status::unsupported);
    if (!x.done()) return;
    device_model &m = x.m();
    // Keys go out in this fixed order, not sorted; the fault and warning texts appear only when
    // non-empty.
    x.out.keyvaluepair(1, truth(m.power_save));
    x.out.keyvaluepair(0, truth(m.remote_wake));
    x.out.keyvaluepair(3, truth(m.paused));
    x.out.keyvaluepair(2, truth(m.exclusive));
    x.out.keyvaluepair(8, truth(m.calibrating));
    x.out.keyvaluepair(7, std::to_string(m.calibration_id));
    if (!m.fault_text.empty()) x.out.keyvaluepair(5, m.fault_text);
    if (!m.warning_text.empty()) x.out.keyvaluepair(6, m.warning_text);
}

void op_capabilities(call &x) {
    if (!x.done()) return;
    const uint32_t *caps = x.p().capabilities;
    // The list header with its count of 10 must come before the ten pairs.
    x.out.list(10, 0);
    for (uint32_t key = 0; key < 10; ++key) {
        // Keys 4 and 5 name the flags crosswise, as trackers report them.
        uint32_t flag = key == 4 ? 5 : key == 5 ? 4 : key;
        x.out.keyvaluepair(key, truth(caps[flag]));
    }
}

void op_capabilities_all(call &x) {
    if (!x.done()) return;
    // Two entries, keyed 1000 and 1001, taken from capabilities 10 and 11.
    x.out.list(2, 0);
    x.out.keyvaluepair(1000, truth(x.p().capabilities[10]));
    x.out.keyvaluepair(1001, truth(x.p().capabilities[11]));
}

void op_config_key(call &x) {
    std::string name;
    x.in.string(name);
    if (!x.done()) return;
    const sim_profile_t &p = x.p();
    writer &w = x.out;
    // Each known name is answered by a confkey node: the name, a kind, two zero words, and then
    // the value. The kind matches how the value is written: 4 string, 3 fixed22, 1 u32, 2 s32.
    auto key = [&](uint32_t kind) {
        w.prolog(node::confkey, 5);
        w.string(name);
        w.u32(kind);
        w.u32(0);
        w.u32(0);
    };
    if (name == "device.serial") {
        key(4);
        w.string(p.serial);
    } else if (name == "device.name") {
        key(4);
        w.string(p.name);
    } else if (name == "gaze.output_frequency") {
        key(3);
        w.fixed22(p.frequencies[p.frequency_index].output);
    } else if (name == "gaze.enabled_eye") {
        key(1);
        w.u32(p.enabled_eye);
    } else if (name == "calibration.id") {
        key(1);
        w.u32(x.m().calibration_id);
    } else if (name == "clock.drift_ppm") {
        key(2);
        w.s32(-3);
    } else {
        // An unknown name writes no node and is refused with unknown_id.
        x.refuse(status::unknown_id);
    }
}

// ---- geometry --------------------------------------------------------------------------------
// Head-mounted trackers answer the display-area questions too: hosts read the display area and
// track box of every tracker they connect to.

void op_track_box(call &x) {
    if (!x.done()) return;
    for (const auto &c : x.p().track_box) point(x.out, c);
}

void op_display_area_get(call &x) {
    if (!x.done()) return;
    for (const auto &c : x.p().display_area) point(x.out, c);
}

void op_display_area_set(call &x) {
    sim_point3_t corners[3];
    uint32_t n = 0, value = 0;
    // All three corners and the trailing list are read before x.done(), with the list's entries
    // skipped, so the whole payload is consumed.
    for (auto &c : corners) read_point(x.in, c);
    x.in.list(n, value);
    for (uint32_t i = 0; i < n; ++i) x.in.skip();
    if (!x.done()) return;
    // Non-finite corners are refused before the writable check, so a read-only tracker still
    // answers invalid_parameter for a NaN.
    for (const auto &c : corners)
        if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z))
            return x.refuse(status::invalid_parameter);
    if (!x.p().display_area_writable) return x.refuse(status::failed);
    // Written into the live profile, so later gets return the new corners; notification 1450
    // carries them in the same order.
    std::memcpy(x.p().display_area, corners, sizeof corners);
    writer w;
    for (const auto &c : corners) point(w, c);
    x.note(1450, std::move(w));
}

void op_display_area_writable(call &x) {
    if (!x.done()) return;
    x.out.u32(x.p().display_area_writable);
}

void op_lens_get(call &x) {
    // The head-mounted check comes before x.done(), so other trackers refuse before reading
    // anything.
    if (!hmd(x)) return x.refuse(status::unsupported);
    if (!x.done()) return;
    point(x.out, x.p().lens[0]);
    point(x.out, x.p().lens[1]);
}

void op_lens_set(call &x) {
    if (!hmd(x)) return x.refuse(status::unsupported);
    sim_point3_t lens[2];
    read_point(x.in, lens[0]);
    read_point(x.in, lens[1]);
    if (!x.done()) return;
    // A read-only lens is refused with failed; a successful set sends no notification.
    if (!x.p().lens_writable) return x.refuse(status::failed);
    std::memcpy(x.p().lens, lens, sizeof lens);
}

void op_lens_writable(call &x) {
    if (!hmd(x)) return x.refuse(status::unsupported);
    if (!x.done()) return;
    x.out.u32(x.p().lens_writable);
}

void op_geometry_mounting(call &x) {
    if (!x.done()) return;
    const sim_profile_t &p = x.p();
    x.out.u32(p.mounting_first);
    x.out.fixed16(p.mounting_second);
    x.out.fixed16(p.mounting_angle);
    point(x.out, p.mounting_offset_before);
    point(x.out, p.mounting_offset_after);
}

// Writes one camera_mapping node per camera, then four points, then a final s32 of 1. Per camera,
// only the index, the ±30 x position and the value cam + 1 vary.
void op_hardware_configuration(call &x) {
    if (!x.done()) return;
    writer &w = x.out;
    uint32_t cameras = x.p().camera_count;
    w.list(cameras, 0);
    for (uint32_t cam = 0; cam < cameras; ++cam) {
        w.prolog(node::camera_mapping, 26);
        w.s32(int32_t(cam));
        w.fixed16(1.25f);
        w.fixed16(0.5f);
        w.point3d(cam ? 30.0 : -30.0, 0.0, 0.0);
        // Fifteen fixed22 values, 1.0 at positions 0, 4, 8 and 12 and 0.0 elsewhere.
        for (int i = 0; i < 15; ++i) w.fixed22(i % 4 == 0 ? 1.0 : 0.0);
        w.s32(640);
        w.s32(480);
        w.s32(int32_t(cam + 1));
        const double distortion[5] = {-0.12, 0.03, 0.0005, -0.0002, 0.0};
        w.fixed22_vec(distortion);
        w.point3d(0.0, 0.0, 1.0);
        w.point3d(0.0, 1.0, 0.0);
        w.fixed22(4.2);
    }
    w.list(4, 0);
    // Gives (-20, 5), (20, 5), (-20, -5) and (20, -5) for i = 0..3.
    for (int i = 0; i < 4; ++i) w.point3d(i % 2 ? 20.0 : -20.0, i < 2 ? 5.0 : -5.0, 0.0);
    w.s32(1);
}

}  // namespace sim
