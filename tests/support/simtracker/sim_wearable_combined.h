// What an application must read in the combined blocks of the simulated head-mounted tracker's
// wearable rows, and in its foveated rows, whichever road brought them. The row's first combined block (columns 20 and 21)
// is both eyes' gaze origin, the second (18 and 19) their gaze direction; the simulator puts a
// fixed origin in millimetres in column 20 and a unit vector pointing away from the user in
// column 18, so a swap on either road fails every line of the table.
#ifndef QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_WEARABLE_COMBINED_H
#define QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_WEARABLE_COMBINED_H

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "qivra/qivra.h"

namespace sim_wearable {

// Column 20 of every wearable row the simulator makes.
inline constexpr float combined_origin_mm[3] = {-31.5f, 0.0f, 15.0f};

inline ::testing::AssertionResult combined_as_sent(const qivra_wearable_combined_t &c) {
    const float *o = c.gaze_origin_mm_xyz, *d = c.gaze_direction_normalized_xyz;
    const double length = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
    const struct {
        const char *what;
        bool holds;
    } lines[] = {
        {"origin valid (column 21)", c.gaze_origin_validity == 1},
        {"origin is column 20", o[0] == combined_origin_mm[0] && o[1] == combined_origin_mm[1] &&
                                    o[2] == combined_origin_mm[2]},
        {"direction valid (column 19)", c.gaze_direction_validity == 1},
        {"direction is column 18, a unit vector", std::fabs(length - 1.0) < 1e-3},
        {"direction points away from the user", d[2] < 0.0f},
    };
    std::ostringstream failed;
    for (const auto &line : lines)
        if (!line.holds) failed << "\n  " << line.what;
    if (failed.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "combined origin {" << o[0] << ", " << o[1] << ", " << o[2]
                                         << "} direction {" << d[0] << ", " << d[1] << ", " << d[2] << "}:"
                                         << failed.str();
}

// The simulated head-mounted tracker's foveated rows: column 2 says tracking, columns 3, 4 and 5
// are the combined, left and right gaze directions, unit vectors pointing away from the user, as
// the record's names say; a point in millimetres in any of them fails its line.
inline ::testing::AssertionResult foveated_as_sent(const qivra_wearable_foveated_gaze_t &f) {
    const struct {
        const char *what;
        const float *xyz;
    } directions[] = {{"combined gaze direction (column 3)", f.combined_gaze_direction_xyz},
                      {"left gaze direction (column 4)", f.left_gaze_direction_xyz},
                      {"right gaze direction (column 5)", f.right_gaze_direction_xyz}};
    std::ostringstream failed;
    if (f.tracking_state != QIVRA_WEARABLE_FOVEATED_TRACKING_STATE_TRACKING)
        failed << "\n  tracking state " << f.tracking_state << ", not tracking (column 2)";
    for (const auto &d : directions) {
        const float *v = d.xyz;
        const double length = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
        if (std::fabs(length - 1.0) >= 1e-3 || v[2] >= 0.0f)
            failed << "\n  " << d.what << " {" << v[0] << ", " << v[1] << ", " << v[2]
                   << "} is no unit vector pointing away from the user";
    }
    if (failed.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "foveated record:" << failed.str();
}

}  // namespace sim_wearable

#endif
