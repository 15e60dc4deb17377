// What an application must read in the combined blocks of the simulated head-mounted tracker's
// wearable rows, whichever road brought them. The row's first combined block (columns 20 and 21)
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

}  // namespace sim_wearable

#endif
