// Stream rows a test writes itself, with the time stamps and eye validity it needs (the
// simulator's own rows carry its clock and a fixed pattern).
#ifndef QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_ROWS_H
#define QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_ROWS_H

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// One gaze sample; validity codes below 2 mark a usable eye.
struct gaze_sample {
    int64_t timestamp_us = 0;
    uint32_t left_validity = 0;
    uint32_t right_validity = 0;
    float left_point[2] = {};  // on the display, normalized
    float right_point[2] = {};
    float left_origin[3] = {}; // millimetres
    float right_origin[3] = {};
    float left_position[3] = {}; // in the track box, normalized
    float right_position[3] = {};
    std::optional<uint32_t> sync_port; // the sync-port column, when set
};

// Both eyes valid, both looking at (x, y).
gaze_sample looking_at(int64_t timestamp_us, float x, float y);
// Neither eye found.
gaze_sample nobody(int64_t timestamp_us);

// One gaze stream-data message (stream 1280) carrying the sample as one row.
std::vector<uint8_t> gaze_row(const gaze_sample &sample);

}  // namespace sim

#endif
