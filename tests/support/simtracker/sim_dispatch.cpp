// Request dispatcher of the simulated tracker: one handler per zvp operation.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "tests/support/simtracker/sim_bundle.h"
#include "tests/support/simtracker/sim_internal.h"

namespace sim {
namespace {

constexpr size_t max_files = 64;
constexpr size_t max_file_size = 1u << 20;
constexpr size_t max_custom_reply = 1u << 20;
constexpr uint32_t calibration_magic = 0x51534342;  // "QSCB"

// One request being answered. Notifications wait until the response is queued.
struct call {
    sim_tracker &t;
    connection &c;
    reader in;
    writer out;
    uint32_t status = status::ok;
    std::vector<std::pair<uint32_t, writer>> notes;

    device_model &m() { return t.model; }
    sim_profile_t &p() { return t.model.p; }
    // True when the request's fields were read completely and nothing else follows.
    bool done() {
        if (in.ok() && in.at_end()) return true;
        status = status::invalid_payload;
        return false;
    }
    void refuse(uint32_t s) { status = s; }
    void note(uint32_t id, writer fields = {}) { notes.emplace_back(id, std::move(fields)); }
};

using handler = void (*)(call &);

bool hmd(call &x) { return x.p().form == SIM_FORM_HEAD_MOUNTED; }
const char *truth(bool v) { return v ? "true" : "false"; }
void point(writer &w, const sim_point3_t &p) { w.point3d(p.x, p.y, p.z); }
bool read_point(reader &in, sim_point3_t &p) {
    double x, y, z;
    if (!in.point3d(x, y, z)) return false;
    p = {float(x), float(y), float(z)};
    return true;
}
uint32_t map_eye(uint32_t eye) { return eye == 1 || eye == 2 ? eye : 3; }

// ---- protocol and identity -------------------------------------------------------------------

void op_upgrade(call &x) {
    std::vector<uint32_t> offered;
    x.in.u32_vec(offered, 1024);
    if (!x.done()) return;
    uint32_t best = 0;
    for (uint32_t v : offered)
        if (v >= x.p().version_min && v <= x.p().version_max) best = std::max(best, v);
    if (!best) return x.refuse(status::invalid_parameter);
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
    if (!x.p().status_supported) return x.refuse(status::unsupported);
    if (!x.done()) return;
    device_model &m = x.m();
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
    x.out.list(10, 0);
    for (uint32_t key = 0; key < 10; ++key) {
        // Keys 4 and 5 name the flags crosswise, as trackers report them.
        uint32_t flag = key == 4 ? 5 : key == 5 ? 4 : key;
        x.out.keyvaluepair(key, truth(caps[flag]));
    }
}

void op_capabilities_all(call &x) {
    if (!x.done()) return;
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
    for (auto &c : corners) read_point(x.in, c);
    x.in.list(n, value);
    for (uint32_t i = 0; i < n; ++i) x.in.skip();
    if (!x.done()) return;
    for (const auto &c : corners)
        if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z))
            return x.refuse(status::invalid_parameter);
    if (!x.p().display_area_writable) return x.refuse(status::failed);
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
    for (int i = 0; i < 4; ++i) w.point3d(i % 2 ? 20.0 : -20.0, i < 2 ? 5.0 : -5.0, 0.0);
    w.s32(1);
}

// ---- calibration -----------------------------------------------------------------------------

std::vector<uint8_t> calibration_block(uint32_t id, const std::vector<calibration_point> &points) {
    writer w;
    w.be32(calibration_magic);
    w.be32(id);
    w.be32(uint32_t(points.size()));
    for (const auto &p : points) {
        w.be64(uint64_t(to_fixed22(p.x)));
        w.be64(uint64_t(to_fixed22(p.y)));
        w.be64(uint64_t(to_fixed22(p.z)));
        w.be32(p.eye);
    }
    return std::move(w.bytes);
}

void start_calibration(call &x) {
    if (x.m().calibrating) return x.refuse(status::state_error);
    x.m().calibrating = true;
    x.m().points.clear();
    x.note(1040);
}

void op_calibration_start(call &x) {
    if (x.done()) start_calibration(x);
}

void op_calibration_start_eye(call &x) {
    uint32_t eye = 0;
    x.in.u32(eye);
    if (!x.done()) return;
    if (eye < 1 || eye > 3) return x.refuse(status::invalid_parameter);
    start_calibration(x);
}

void op_calibration_stop(call &x) {
    if (!x.done()) return;
    if (!x.m().calibrating) return x.refuse(status::state_error);
    x.m().calibrating = false;
    x.note(1050);
}

// Reads x, y[, z] and the eye of a point operation; false when the request was refused.
bool read_calibration_point(call &x, bool three_d, calibration_point &p) {
    p = {0, 0, 0, 3};
    x.in.fixed22(p.x);
    x.in.fixed22(p.y);
    if (three_d) x.in.fixed22(p.z);
    x.in.u32(p.eye);
    if (!x.done()) return false;
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || p.eye < 1 || p.eye > 3) {
        x.refuse(status::invalid_parameter);
        return false;
    }
    if (!x.m().calibrating) {
        x.refuse(status::state_error);
        return false;
    }
    return true;
}

void add_point(call &x, bool three_d, bool answer_eye) {
    calibration_point p;
    if (!read_calibration_point(x, three_d, p)) return;
    if (x.m().points.size() >= 64) return x.refuse(status::failed);
    x.m().points.push_back(p);
    if (answer_eye) x.out.u32(p.eye);
}

void op_add_point(call &x) { add_point(x, false, false); }
void op_add_point_3d(call &x) { add_point(x, true, false); }
void op_add_point_per_eye(call &x) { add_point(x, false, true); }

void remove_point(call &x, bool three_d) {
    calibration_point p;
    if (!read_calibration_point(x, three_d, p)) return;
    auto &pts = x.m().points;
    auto same = [&](const calibration_point &q) {
        return std::fabs(q.x - p.x) < 1e-4 && std::fabs(q.y - p.y) < 1e-4 &&
               std::fabs(q.z - p.z) < 1e-4 && (p.eye == 3 || q.eye == p.eye);
    };
    auto end = std::remove_if(pts.begin(), pts.end(), same);
    if (end == pts.end()) return x.refuse(status::invalid_parameter);
    pts.erase(end, pts.end());
}

void op_remove_point(call &x) { remove_point(x, false); }
void op_remove_point_3d(call &x) { remove_point(x, true); }

void op_calibration_clear(call &x) {
    if (!x.done()) return;
    if (!x.m().calibrating) return x.refuse(status::state_error);
    x.m().points.clear();
}

void apply_calibration(call &x, uint32_t id, std::vector<uint8_t> block) {
    x.m().calibration_id = id;
    x.m().calibration_block = std::move(block);
    writer w;
    w.u32(id);
    x.note(3220, std::move(w));
}

void compute(call &x, bool answer_eye) {
    if (!x.done()) return;
    device_model &m = x.m();
    if (!m.calibrating) return x.refuse(status::state_error);
    if (m.points.size() < std::max<uint32_t>(1, x.p().min_calibration_points))
        return x.refuse(status::failed);
    uint32_t eyes = 0;
    for (const auto &p : m.points) eyes |= p.eye;
    uint32_t id = m.next_calibration_id++;
    apply_calibration(x, id, calibration_block(id, m.points));
    if (answer_eye) x.out.u32(map_eye(eyes));
}

void op_compute(call &x) { compute(x, false); }
void op_compute_per_eye(call &x) { compute(x, true); }

void op_calibration_get(call &x) {
    if (!x.done()) return;
    if (!x.m().calibration_id) return x.refuse(status::failed);
    x.out.blob(x.m().calibration_block);
}

void op_calibration_set(call &x) {
    std::span<const uint8_t> block;
    x.in.blob(block);
    if (!x.done()) return;
    if (block.empty()) return x.refuse(status::invalid_parameter);
    uint32_t id = 0;
    if (block.size() >= 12 && (uint32_t(block[0]) << 24 | uint32_t(block[1]) << 16 |
                               uint32_t(block[2]) << 8 | block[3]) == calibration_magic) {
        id = uint32_t(block[4]) << 24 | uint32_t(block[5]) << 16 | uint32_t(block[6]) << 8 | block[7];
    } else {
        // A block from elsewhere: its id is a hash, never 0.
        id = 2166136261u;
        for (uint8_t b : block) id = (id ^ b) * 16777619u;
    }
    apply_calibration(x, id ? id : 1, {block.begin(), block.end()});
}

// ---- streams and extensions ------------------------------------------------------------------

const char *stream_name(uint32_t type) {
    static const char *const names[max_stream_types] = {
        "",         "gaze",   "image",       "clean ir image",        "stream 4",
        "presence", "wearable", "stream 7",  "custom",                "diagnostics image",
        "digital sync port", "image collection", "wearable foveated", "wearable limited image"};
    return type < max_stream_types ? names[type] : "";
}

bool offered(call &x, uint32_t type) {
    return type && type < max_stream_types && (x.p().stream_types & SIM_STREAM_BIT(type));
}

void op_stream_types(call &x) {
    if (!x.done()) return;
    uint32_t n = 0;
    for (uint32_t type = 1; type < max_stream_types; ++type) n += offered(x, type);
    x.out.list(n, 0);
    for (uint32_t type = 1; type < max_stream_types; ++type)
        if (offered(x, type))
            x.out.sttype(stream_id_of(type), stream_name(type), "1.0", stream_rate(x.t, type));
}

void op_stream_columns(call &x) {
    uint32_t id = 0;
    x.in.u32(id);
    if (!x.done()) return;
    uint32_t type = stream_type_of(id);
    if (!offered(x, type)) return x.refuse(status::unknown_id);
    stream_columns(type, x.p(), x.out);
}

void op_subscribe(call &x) {
    uint32_t id = 0;
    std::vector<uint32_t> options;
    x.in.u32(id);
    x.in.u32_vec(options, 1024);
    if (!x.done()) return;
    uint32_t type = stream_type_of(id);
    if (!offered(x, type)) return x.refuse(status::unknown_id);
    start_stream(x.t, x.c, type);
}

void op_unsubscribe(call &x) {
    uint32_t id = 0;
    x.in.u32(id);
    if (!x.done()) return;
    uint32_t type = stream_type_of(id);
    if (!offered(x, type)) return x.refuse(status::unknown_id);
    x.c.subs[type].on = false;
}

void op_extension_enable(call &x) {
    uint32_t id = 0;
    x.in.u32(id);
    if (!x.done()) return;
    if (id != 1) return x.refuse(status::unknown_id);
    x.m().low_blink_extension = true;
}

void op_extensions_available(call &x) {
    if (!x.done()) return;
    x.out.list(1, 0);
    x.out.extension(1, 1, "lowblinkmode", 0);
}

void op_extensions_enabled(call &x) {
    if (!x.done()) return;
    bool on = x.m().low_blink_extension;
    x.out.list(on ? 1 : 0, 0);
    if (on) x.out.extension(1, 1, "lowblinkmode", 0);
}

void op_lowblink_get(call &x) {
    if (!x.done()) return;
    if (!x.m().low_blink_extension) return x.refuse(status::extension_required);
    x.out.u32(x.p().low_blink_mode);
}

void op_lowblink_set(call &x) {
    uint32_t mode = 0;
    x.in.u32(mode);
    if (!x.done()) return;
    if (!x.m().low_blink_extension) return x.refuse(status::extension_required);
    if (mode > 1) return x.refuse(status::invalid_parameter);
    x.p().low_blink_mode = mode;
}

// ---- frequencies, name, modes ----------------------------------------------------------------

void set_frequency_index(call &x, uint32_t index) {
    sim_profile_t &p = x.p();
    if (index == p.frequency_index) return;
    p.frequency_index = index;
    restart_rates(x.t);
    writer f;
    f.fixed16(float(p.frequencies[index].output));
    x.note(1640, std::move(f));
    writer pair;
    pair.u32_pair(p.frequencies[index].paired, p.frequencies[index].output);
    x.note(1680, std::move(pair));
}

void op_framerate_get(call &x) {
    if (!x.done()) return;
    x.out.fixed16(float(x.p().frequencies[x.p().frequency_index].output));
}

void op_framerate_set(call &x) {
    float f = 0;
    x.in.fixed16(f);
    if (!x.done()) return;
    for (uint32_t i = 0; i < x.p().frequency_count; ++i)
        if (std::fabs(float(x.p().frequencies[i].output) - f) < 0.5f) return set_frequency_index(x, i);
    x.refuse(status::invalid_parameter);
}

void op_framerate_enumerate(call &x) {
    if (!x.done()) return;
    std::vector<float> outputs;
    for (uint32_t i = 0; i < x.p().frequency_count; ++i) {
        float f = float(x.p().frequencies[i].output);
        if (std::find(outputs.begin(), outputs.end(), f) == outputs.end()) outputs.push_back(f);
    }
    x.out.fixed16_vec(outputs);
}

void op_frequencies_get(call &x) {
    if (!x.done()) return;
    const auto &f = x.p().frequencies[x.p().frequency_index];
    x.out.u32_pair(f.paired, f.output);  // the wire pair is (paired, output)
}

void op_frequencies_set(call &x) {
    uint32_t paired = 0, output = 0;
    x.in.u32_pair(paired, output);
    if (!x.done()) return;
    for (uint32_t i = 0; i < x.p().frequency_count; ++i)
        if (x.p().frequencies[i].output == output && x.p().frequencies[i].paired == paired)
            return set_frequency_index(x, i);
    x.refuse(status::invalid_parameter);
}

void op_frequencies_enumerate(call &x) {
    if (!x.done()) return;
    x.out.list(x.p().frequency_count, 0);
    for (uint32_t i = 0; i < x.p().frequency_count; ++i)
        x.out.u32_pair(x.p().frequencies[i].paired, x.p().frequencies[i].output);
}

void op_name_get(call &x) {
    if (x.done()) x.out.string(x.p().name);
}

void op_name_set(call &x) {
    std::string name;
    x.in.string(name);
    if (!x.done()) return;
    if (name.empty() || name.size() >= sizeof x.p().name || name.find('\0') != std::string::npos)
        return x.refuse(status::invalid_parameter);
    std::memcpy(x.p().name, name.c_str(), name.size() + 1);
}

// Shared by the illumination and face-type settings: a current entry of a fixed list.
void mode_get(call &x, const char (*modes)[SIM_MODE_TEXT], uint32_t count, uint32_t index) {
    if (!x.done()) return;
    if (!count) return x.refuse(status::unsupported);
    x.out.string(modes[index < count ? index : 0]);
}

bool mode_set(call &x, const char (*modes)[SIM_MODE_TEXT], uint32_t count, uint32_t &index) {
    std::string mode;
    x.in.string(mode);
    if (!x.done()) return false;
    if (!count) {
        x.refuse(status::unsupported);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (mode == modes[i]) {
            bool changed = index != i;
            index = i;
            return changed;
        }
    x.refuse(status::invalid_parameter);
    return false;
}

void mode_enumerate(call &x, const char (*modes)[SIM_MODE_TEXT], uint32_t count) {
    if (!x.done()) return;
    if (!count) return x.refuse(status::unsupported);
    std::vector<std::string> texts(modes, modes + count);
    x.out.string_vec(texts);
}

void op_illumination_get(call &x) {
    mode_get(x, x.p().illumination_modes, x.p().illumination_mode_count, x.p().illumination_index);
}
void op_illumination_set(call &x) {
    mode_set(x, x.p().illumination_modes, x.p().illumination_mode_count, x.p().illumination_index);
}
void op_illumination_enumerate(call &x) {
    mode_enumerate(x, x.p().illumination_modes, x.p().illumination_mode_count);
}
void op_face_type_get(call &x) {
    mode_get(x, x.p().face_types, x.p().face_type_count, x.p().face_type_index);
}
void op_face_type_set(call &x) {
    if (!mode_set(x, x.p().face_types, x.p().face_type_count, x.p().face_type_index)) return;
    writer w;
    w.string(x.p().face_types[x.p().face_type_index]);
    x.note(3330, std::move(w));
}
void op_face_type_enumerate(call &x) { mode_enumerate(x, x.p().face_types, x.p().face_type_count); }

void op_eye_set(call &x) {
    uint32_t eye = 0;
    x.in.u32(eye);
    if (!x.done()) return;
    if (!x.p().capabilities[0]) return x.refuse(status::unsupported);
    if (eye < 1 || eye > 3) return x.refuse(status::invalid_parameter);
    if (x.p().enabled_eye == eye) return;
    x.p().enabled_eye = eye;
    writer w;
    w.u32(eye);
    x.note(3180, std::move(w));
}

void op_eye_get(call &x) {
    if (x.done()) x.out.u32(x.p().enabled_eye);
}

// ---- power, pause, files, diagnostics, custom command ----------------------------------------

void power_save(call &x, bool on) {
    if (!x.done()) return;
    if (!x.p().power_save_supported) return x.refuse(status::unsupported);
    if (x.m().power_save == on) return;
    x.m().power_save = on;
    x.note(on ? 3020 : 3030);
}
void op_power_save_on(call &x) { power_save(x, true); }
void op_power_save_off(call &x) { power_save(x, false); }

void remote_wake(call &x, bool on) {
    if (!x.done()) return;
    if (!x.p().remote_wake_supported) return x.refuse(status::unsupported);
    x.m().remote_wake = on;
}
void op_remote_wake_on(call &x) { remote_wake(x, true); }
void op_remote_wake_off(call &x) { remote_wake(x, false); }

void op_pause(call &x) {
    uint32_t v = 0;
    x.in.u32(v);
    if (!x.done()) return;
    if (!x.p().capabilities[4]) return x.refuse(status::unsupported);
    if (v > 1) return x.refuse(status::invalid_parameter);
    if (x.m().paused == (v == 1)) return;
    x.m().paused = v == 1;
    writer w;
    w.u32(v);
    x.note(3110, std::move(w));
}

bool valid_file_name(const std::string &name) {
    return !name.empty() && name.size() < 256 && name.find('\0') == std::string::npos;
}

void op_file_list(call &x) {
    if (!x.done()) return;
    std::vector<std::string> names;
    for (const auto &[name, data] : x.m().files) names.push_back(name);
    x.out.string_vec(names);
}

void op_file_write(call &x) {
    std::string name;
    std::span<const uint8_t> data;
    x.in.string(name);
    x.in.blob(data);
    if (!x.done()) return;
    if (!valid_file_name(name) || data.size() > max_file_size)
        return x.refuse(status::invalid_parameter);
    auto &files = x.m().files;
    if (!files.count(name) && files.size() >= max_files) return x.refuse(status::failed);
    files[name].assign(data.begin(), data.end());
}

void op_file_read(call &x) {
    std::string name;
    x.in.string(name);
    if (!x.done()) return;
    auto it = x.m().files.find(name);
    if (it == x.m().files.end()) return x.refuse(status::invalid_parameter);
    x.out.string(name);
    x.out.blob(it->second);
}

void op_file_erase(call &x) {
    std::string name;
    x.in.string(name);
    if (!x.done()) return;
    if (!x.m().files.erase(name)) x.refuse(status::invalid_parameter);
}

void op_dump_images(call &x) {
    uint32_t count = 0, seconds = 0;
    x.in.u32(count);
    x.in.u32(seconds);
    if (!x.done()) return;
    x.m().dumped_images = std::min<uint32_t>(count, 16);
}

void op_get_diagnostics(call &x) {
    uint32_t selector = 0;
    x.in.u32(selector);
    if (!x.done()) return;
    std::vector<bundle_entry> entries;
    const sim_profile_t &p = x.p();
    if (selector == 0) {
        std::string log = "boot ok\nfirmware " + std::string(p.firmware) + "\nserial " + p.serial + "\n";
        entries.push_back({"tracker.log", {log.begin(), log.end()}, 0});
        std::string calib = "calibration id " + std::to_string(x.m().calibration_id) + "\n";
        entries.push_back({"calibration.log", {calib.begin(), calib.end()}, 0});
    } else if (selector == 1) {
        for (uint32_t i = 0; i < x.m().dumped_images; ++i) {
            std::string header = "P5\n" + std::to_string(p.image_width) + " " +
                                 std::to_string(p.image_height) + "\n255\n";
            bundle_entry e{"diagnostics_" + std::to_string(i) + ".pgm", {header.begin(), header.end()}, 0};
            e.data.resize(e.data.size() + size_t(p.image_width) * p.image_height, uint8_t(0x40 + i));
            entries.push_back(std::move(e));
        }
    } else {
        return x.refuse(status::invalid_parameter);
    }
    x.out.blob(bundle_build(p.bundle_layout, p.bundle_seed, entries));
}

void op_custom_command(call &x) {
    std::span<const uint8_t> data;
    x.in.blob(data);
    if (!x.done()) return;
    if (!x.t.custom) {
        x.out.blob(data);
        return;
    }
    std::vector<uint8_t> reply(max_custom_reply);
    long n = x.t.custom(x.t.custom_user, data.data(), data.size(), reply.data(), reply.size());
    if (n < 0 || size_t(n) > reply.size()) return x.refuse(status::failed);
    x.out.blob({reply.data(), size_t(n)});
}

struct entry {
    uint32_t operation;
    handler fn;
};

constexpr entry table[] = {
    {1000, op_upgrade},
    {1010, op_calibration_start},
    {1011, op_calibration_start_eye},
    {1020, op_calibration_stop},
    {1030, op_add_point},
    {1031, op_add_point_3d},
    {1032, op_add_point_per_eye},
    {1060, op_calibration_clear},
    {1070, op_compute},
    {1071, op_compute_per_eye},
    {1080, op_remove_point},
    {1081, op_remove_point_3d},
    {1100, op_calibration_get},
    {1110, op_calibration_set},
    {1200, op_stream_types},
    {1210, op_stream_columns},
    {1220, op_subscribe},
    {1230, op_unsubscribe},
    {1310, op_config_key},
    {1330, op_properties},
    {1350, op_capabilities},
    {1351, op_capabilities_all},
    {1400, op_track_box},
    {1420, op_unit_information},
    {1430, op_display_area_get},
    {1440, op_display_area_set},
    {1460, op_display_area_writable},
    {1470, op_lens_set},
    {1480, op_lens_get},
    {1485, op_lens_writable},
    {1490, op_status},
    {1500, op_dump_images},
    {1510, op_get_diagnostics},
    {1610, op_framerate_get},
    {1620, op_framerate_set},
    {1630, op_framerate_enumerate},
    {1650, op_frequencies_get},
    {1660, op_frequencies_set},
    {1670, op_frequencies_enumerate},
    {1700, op_name_get},
    {1710, op_name_set},
    {1800, op_extension_enable},
    {1810, op_extensions_available},
    {1820, op_extensions_enabled},
    {1920, op_lowblink_get},
    {1930, op_lowblink_set},
    {2010, op_illumination_get},
    {2020, op_illumination_set},
    {2030, op_illumination_enumerate},
    {2110, op_geometry_mounting},
    {2120, op_hardware_configuration},
    {3000, op_power_save_on},
    {3010, op_power_save_off},
    {3040, op_remote_wake_on},
    {3050, op_remote_wake_off},
    {3060, op_file_list},
    {3070, op_file_write},
    {3080, op_file_read},
    {3090, op_file_erase},
    {3100, op_pause},
    {3160, op_eye_set},
    {3170, op_eye_get},
    {3300, op_face_type_get},
    {3310, op_face_type_set},
    {3320, op_face_type_enumerate},
    {5000, op_custom_command},
};

}  // namespace

void dispatch(sim_tracker &t, connection &c, const framer::message &r) {
    const header &h = r.head;
    ++t.request_counts[h.id];
    call x{t, c, reader(r.payload), writer{}, status::ok, {}};
    const entry *e = std::find_if(std::begin(table), std::end(table),
                                  [&](const entry &en) { return en.operation == h.id; });
    if (h.kind != kind_request || r.oversize || r.bad_prefix)
        x.refuse(status::invalid_payload);
    else if (t.profile.require_upgrade && c.version == 0 && h.id != 1000)
        x.refuse(status::missing_upgrade);
    else if (e == std::end(table))
        x.refuse(status::unsupported);
    else
        e->fn(x);
    std::span<const uint8_t> fields;
    if (x.status == status::ok) fields = x.out.bytes;
    emit(t, c, SIM_MESSAGE_RESPONSE, message(kind_response, h.transaction, h.id, x.status, fields));
    for (const auto &[id, w] : x.notes) notify_all(t, id, w);
}

}  // namespace sim
