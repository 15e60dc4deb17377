// Gaze sample tally of the demo: counts records, keeps the first few, checks their time stamps.
#ifndef QIVRA_TOOLS_USB_GAZE_DEMO_GAZE_TALLY_H
#define QIVRA_TOOLS_USB_GAZE_DEMO_GAZE_TALLY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/tracker/tracker_records.h"

namespace gaze_demo {

struct gaze_sample {
    int64_t timestamp_us;
    tracker_point2_t left, right;   // normalized gaze point on the display
    uint32_t left_validity, right_validity;
};

struct gaze_summary {
    uint64_t count = 0;
    int64_t first_us = 0, last_us = 0;
    uint64_t out_of_order = 0;     // steps that did not move forward
    uint64_t gaps = 0;             // steps longer than one and a half periods
    int64_t longest_step_us = 0;
    uint64_t both_eyes_valid = 0;
    size_t kept = 0;
    std::array<gaze_sample, 5> first{};
    // Samples per second of device time over the whole run (0 with fewer than two samples).
    double device_rate_hz() const;
};

// Fed on the tracker thread, read on the main thread; every call takes one short lock.
class gaze_tally {
public:
    // `rate_hz` sets the step that counts as a gap.
    explicit gaze_tally(uint32_t rate_hz) : period_us_(rate_hz ? 1e6 / rate_hz : 0) {}
    void add(const tracker_gaze_data_t &record);
    gaze_summary summary();
    uint64_t count();

private:
    double period_us_;
    std::mutex lock_;   // guards s_
    gaze_summary s_;
};

}  // namespace gaze_demo

#endif
