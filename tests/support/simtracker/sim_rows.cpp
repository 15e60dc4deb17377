// Stream rows a test writes itself, encoded with the simulator's own writer.
#include "tests/support/simtracker/sim_rows.h"

#include "tests/support/simtracker/sim_wire.h"

namespace sim {

// Both eyes get the same display point and keep validity 0, which the header counts as usable;
// origins and positions stay zero.
gaze_sample looking_at(int64_t timestamp_us, float x, float y) {
    gaze_sample s;
    s.timestamp_us = timestamp_us;
    s.left_point[0] = s.right_point[0] = x;
    s.left_point[1] = s.right_point[1] = y;
    return s;
}

// Validity 4 on both eyes marks neither as usable, and every point stays zero.
gaze_sample nobody(int64_t timestamp_us) {
    gaze_sample s;
    s.timestamp_us = timestamp_us;
    s.left_validity = s.right_validity = 4;
    return s;
}

// Row kind 12 carries the extra sync-port column 14; kind 11 has none. Columns 4 and 10 always
// carry zeros. Columns 6 and 12 are never written.
std::vector<uint8_t> gaze_row(const gaze_sample &s) {
    writer w;
    w.row(s.sync_port ? 12 : 11);
    w.column(1);
    w.s64(s.timestamp_us);
    const auto point3 = [&](uint32_t column, const float (&p)[3]) {
        w.column(column);
        w.point3d(p[0], p[1], p[2]);
    };
    const float none[3] = {};
    point3(2, s.left_origin);
    point3(3, s.left_position);
    point3(4, none);
    w.column(5);
    w.point2d(s.left_point[0], s.left_point[1]);
    w.column(7);
    w.u32(s.left_validity);
    point3(8, s.right_origin);
    point3(9, s.right_position);
    point3(10, none);
    w.column(11);
    w.point2d(s.right_point[0], s.right_point[1]);
    w.column(13);
    w.u32(s.right_validity);
    if (s.sync_port) {
        w.column(14);
        w.u32(*s.sync_port);
    }
    return message(kind_stream, 0, 1280, 0, w.bytes);
}

}  // namespace sim
