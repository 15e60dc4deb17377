// Gaze sample tally: per-record bookkeeping kept small, since it runs on the tracker thread.
#include "tools/usb_gaze_demo/gaze_tally.h"

namespace gaze_demo {

double gaze_summary::device_rate_hz() const {
    if (count < 2 || last_us <= first_us) return 0;
    return double(count - 1) * 1e6 / double(last_us - first_us);
}

void gaze_tally::add(const tracker_gaze_data_t &g) {
    std::lock_guard<std::mutex> hold(lock_);
    if (s_.count == 0) {
        s_.first_us = g.timestamp_us;
    } else {
        const int64_t step = g.timestamp_us - s_.last_us;
        if (step <= 0) ++s_.out_of_order;
        if (step > s_.longest_step_us) s_.longest_step_us = step;
        if (double(step) > 1.5 * period_us_) ++s_.gaps;
    }
    s_.last_us = g.timestamp_us;
    ++s_.count;
    // Validity codes below 2 mean the eye was tracked.
    if (g.left.validity < 2 && g.right.validity < 2) ++s_.both_eyes_valid;
    if (s_.kept < s_.first.size())
        s_.first[s_.kept++] = {g.timestamp_us, g.left.gaze_point_display, g.right.gaze_point_display,
                               g.left.validity, g.right.validity};
}

gaze_summary gaze_tally::summary() {
    std::lock_guard<std::mutex> hold(lock_);
    return s_;
}

uint64_t gaze_tally::count() {
    std::lock_guard<std::mutex> hold(lock_);
    return s_.count;
}

}  // namespace gaze_demo
