// Simulated tracker operations: the calibration state machine.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "tests/support/simtracker/sim_call.h"

namespace sim {

constexpr uint32_t calibration_magic = 0x51534342;  // "QSCB"

// ---- calibration -----------------------------------------------------------------------------

// The block the tracker hands out and takes back. Hosts read two little-endian words of it: the
// format word 110 at bytes 4 to 7 and the calibration id at bytes 20 to 23; the rest is the
// tracker's own (here the magic, the point count and the points), at least 92 bytes in all.
constexpr uint32_t calibration_format = 110;
constexpr size_t calibration_id_offset = 20;
constexpr size_t calibration_min_bytes = 92;

static void store_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
static uint32_t load_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static std::vector<uint8_t> calibration_block(uint32_t id, const std::vector<calibration_point> &points) {
    writer w;
    w.be32(calibration_magic);
    w.be32(0);  // the format word, little-endian below
    w.be32(uint32_t(points.size()));
    w.be32(0);
    w.be32(0);
    w.be32(0);  // the id, little-endian below
    for (const auto &p : points) {
        w.be64(uint64_t(to_fixed22(p.x)));
        w.be64(uint64_t(to_fixed22(p.y)));
        w.be64(uint64_t(to_fixed22(p.z)));
        w.be32(p.eye);
    }
    std::vector<uint8_t> block = std::move(w.bytes);
    if (block.size() < calibration_min_bytes) block.resize(calibration_min_bytes, 0);
    store_le32(block.data() + 4, calibration_format);
    store_le32(block.data() + calibration_id_offset, id);
    return block;
}

static void start_calibration(call &x) {
    if (x.m().calibrating) return x.refuse(status::state_error);
    x.m().calibrating = true;
    x.m().computed = false;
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

// Leaving a calibration that computed nothing clears the applied one: hosts clear a tracker's
// calibration with a start and a stop.
void op_calibration_stop(call &x) {
    if (!x.done()) return;
    device_model &m = x.m();
    if (!m.calibrating) return x.refuse(status::state_error);
    m.calibrating = false;
    x.note(1050);
    if (!m.computed && m.calibration_id) {
        m.calibration_id = 0;
        m.calibration_block.clear();
        writer w;
        w.u32(0);
        x.note(3220, std::move(w));
    }
}

// Reads x, y[, z] and the eye of a point operation; false when the request was refused.
static bool read_calibration_point(call &x, bool three_d, calibration_point &p) {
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

static void add_point(call &x, bool three_d, bool answer_eye) {
    calibration_point p;
    if (!read_calibration_point(x, three_d, p)) return;
    if (x.m().points.size() >= 64) return x.refuse(status::failed);
    x.m().points.push_back(p);
    if (answer_eye) x.out.u32(p.eye);
}

void op_add_point(call &x) { add_point(x, false, false); }
void op_add_point_3d(call &x) { add_point(x, true, false); }
void op_add_point_per_eye(call &x) { add_point(x, false, true); }

static void remove_point(call &x, bool three_d) {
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

static void apply_calibration(call &x, uint32_t id, std::vector<uint8_t> block) {
    x.m().calibration_id = id;
    x.m().calibration_block = std::move(block);
    writer w;
    w.u32(id);
    x.note(3220, std::move(w));
}

static void compute(call &x, bool answer_eye) {
    if (!x.done()) return;
    device_model &m = x.m();
    if (!m.calibrating) return x.refuse(status::state_error);
    if (m.points.size() < std::max<uint32_t>(1, x.p().min_calibration_points))
        return x.refuse(status::failed);
    uint32_t eyes = 0;
    for (const auto &p : m.points) eyes |= p.eye;
    uint32_t id = m.next_calibration_id++;
    m.computed = true;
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

// A block in the tracker's layout brings its own id back (0 clears the calibration); any other
// block gets an id of its own, never 0.
void op_calibration_set(call &x) {
    std::span<const uint8_t> block;
    x.in.blob(block);
    if (!x.done()) return;
    if (block.empty()) return x.refuse(status::invalid_parameter);
    if (block.size() >= calibration_min_bytes && load_le32(block.data() + 4) == calibration_format) {
        const uint32_t id = load_le32(block.data() + calibration_id_offset);
        apply_calibration(x, id, id ? std::vector<uint8_t>(block.begin(), block.end()) : std::vector<uint8_t>{});
        return;
    }
    uint32_t id = 2166136261u;
    for (uint8_t b : block) id = (id ^ b) * 16777619u;
    apply_calibration(x, id ? id : 1, {block.begin(), block.end()});
}

}  // namespace sim
