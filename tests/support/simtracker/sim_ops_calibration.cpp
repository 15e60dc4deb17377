// Simulated tracker operations: the calibration state machine.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "tests/support/simtracker/sim_call.h"

namespace sim {

// ---- calibration -----------------------------------------------------------------------------

constexpr uint32_t calibration_magic = 0x51534342;  // "QSCB", the leading section's second word

static void store_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
static void store_float(uint8_t *p, double v) { store_le32(p, std::bit_cast<uint32_t>(float(v))); }
static uint32_t load_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One eye's mapping and status code: the point moved a little to the eye's side when the eye was
// collected, nothing and a failed code when it was not.
static void store_eye(uint8_t *record, const calibration_point &p, uint32_t eye, double side) {
    const bool used = (p.eye & eye) != 0;
    store_float(record, used ? p.x + side * calibration_eye_offset : 0.0);
    store_float(record + 4, used ? p.y : 0.0);
    store_le32(record + 8, uint32_t(used ? calibration_eye_used : calibration_eye_missing));
    store_float(record + 12, p.z);  // the tracker's own bytes: the point's depth
}

std::vector<uint8_t> calibration_block(uint32_t id, const std::vector<calibration_point> &points) {
    const size_t records = 8 + calibration_leading_bytes;
    std::vector<uint8_t> block(std::max(calibration_min_bytes, records + points.size() * calibration_record_bytes), 0);
    uint8_t *b = block.data();
    store_le32(b, calibration_leading_bytes);
    store_le32(b + calibration_format_offset, calibration_format);
    store_le32(b + 8, calibration_magic);
    uint32_t eyes = 0;
    for (const auto &p : points) eyes |= p.eye;
    store_le32(b + 12, eyes);
    store_le32(b + calibration_id_offset, id);
    store_le32(b + 4 + calibration_leading_bytes, uint32_t(points.size()));
    uint8_t *record = b + records;
    for (const auto &p : points) {
        store_float(record, p.x);
        store_float(record + 4, p.y);
        store_eye(record + 8, p, 1, -1.0);
        store_eye(record + 24, p, 2, 1.0);
        record += calibration_record_bytes;
    }
    return block;
}

bool calibration_block_readable(std::span<const uint8_t> block) {
    if (block.size() < calibration_min_bytes) return false;
    if (load_le32(block.data() + calibration_format_offset) != calibration_format) return false;
    // 64-bit sums: a declared length near 4 GiB must not wrap into a small one.
    const uint64_t leading = load_le32(block.data());
    if (leading < calibration_id_offset || 8 + leading > block.size()) return false;
    const auto count = int32_t(load_le32(block.data() + 4 + leading));
    return count >= 0 && 8 + leading + uint64_t(count) * calibration_record_bytes <= block.size();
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

static void apply_calibration(call &x, uint32_t id, std::vector<uint8_t> block) {
    x.m().calibration_id = id;
    x.m().calibration_block = std::move(block);
    writer w;
    w.u32(id);
    x.note(3220, std::move(w));
}

// A clear (during a session) forgets the points collected and the calibration in force, as the
// host takes it: a stop after it leaves no calibration, a compute after new points a new one.
void op_calibration_clear(call &x) {
    if (!x.done()) return;
    device_model &m = x.m();
    if (!m.calibrating) return x.refuse(status::state_error);
    m.points.clear();
    if (m.calibration_id) apply_calibration(x, 0, {});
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

// A block brings its own id back (0 clears the calibration); a block the tracker cannot read is
// refused and the calibration stays as it was.
void op_calibration_set(call &x) {
    std::span<const uint8_t> block;
    x.in.blob(block);
    if (!x.done()) return;
    if (!calibration_block_readable(block)) return x.refuse(status::invalid_parameter);
    const uint32_t id = load_le32(block.data() + calibration_id_offset);
    apply_calibration(x, id, id ? std::vector<uint8_t>(block.begin(), block.end()) : std::vector<uint8_t>{});
}

}  // namespace sim
