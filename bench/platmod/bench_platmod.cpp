// Speed of the platform module's record path: gaze rows received by the real tracker object of a
// module device (behind the fake USB manager) and turned into the gaze point, gaze origin,
// advanced gaze and user position guide records for four subscribers, against the floor: the same
// rows through a tracker object alone to a counting callback. Both closed loop with the same
// number of rows in flight (never more than the tracker's data pool holds), interleaved round by
// round; the ratio is printed.
#include <cstdio>
#include <memory>

#include "bench/common/gaze_rows.h"
#include "bench/common/interleave.h"
#include "runtime/tracker/tracker.h"
#include "tests/support/platmod_rig/platmod_rig.h"

namespace {

using bench_rows::completions;

template <class Record>
void count_record(const Record *r, void *) {
    benchmark::DoNotOptimize(r->timestamp_us);
}

// The guide is delivered last of the four: its subscriber reports the row finished.
void finish_row(const platmod_compound_stream_user_position_guide_t *r, void *user) {
    benchmark::DoNotOptimize(r->timestamp_us);
    static_cast<completions *>(user)->complete();
}

// A tracker object of its own, as the module makes one, with a counting callback.
class bare_tracker {
public:
    bare_tracker() : device_(9), memory_(new max_align_t[tracker_object_size() / sizeof(max_align_t) + 1]) {
        tracker_config_t config{};
        std::snprintf(config.url, sizeof config.url, "qivra-usbzvp://9");
        config.user = &finished;
        config.on_gaze_data = bench_rows::complete_gaze;
        if (tracker_create(&tracker_, &config, nullptr, nullptr, memory_.get(), tracker_object_size(), nullptr, nullptr,
                           nullptr))
            tracker_ = nullptr;
    }
    ~bare_tracker() {
        if (tracker_) tracker_destroy(tracker_);
        fake_usbman::flush();
    }
    bool ok() const { return tracker_ != nullptr; }
    bench_rows::answering_device &device() { return device_; }
    completions finished;

private:
    bench_rows::answering_device device_;
    std::unique_ptr<max_align_t[]> memory_;
    tracker_t *tracker_ = nullptr;
};

bool subscribe_all(platmod_t *m, platmod_device_handle_t h, completions &finished) {
    return platmod_stream_gaze_point_subscribe(m, h, count_record<platmod_stream_gaze_point_t>, nullptr) == 0 &&
           platmod_stream_gaze_origin_subscribe(m, h, count_record<platmod_stream_gaze_origin_t>, nullptr) == 0 &&
           platmod_stream_advanced_gaze_subscribe(m, h, count_record<platmod_stream_advanced_gaze_t>, nullptr) == 0 &&
           platmod_compound_stream_user_position_guide_subscribe(m, h, finish_row, &finished) == 0;
}

void module_pair(uint64_t window, int rounds) {
    sim_profile_t profile{};
    sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    platmod_rig::sim_module rig(profile);
    bare_tracker bare;
    if (!rig.ready() || !bare.ok()) {
        std::printf("platmod: module device or tracker not ready\n");
        return;
    }
    // The simulated tracker's own rows are dropped: every row timed is one the producer handed over.
    const sim_fault_t drop{SIM_FAULT_DROP, 0, 0, SIM_MESSAGE_STREAM, 0, 0};
    sim_tracker_add_fault(rig.core(), &drop, nullptr);
    completions through_module;
    if (!subscribe_all(rig.module(), rig.handle(), through_module)) {
        std::printf("platmod: subscribing failed\n");
        return;
    }
    const std::vector<uint8_t> row = bench_rows::gaze_row_message();
    uint64_t sent = 0, given = 0;
    const auto subject = [&](size_t n) {
        bench_rows::closed_loop(rig.device(), row, through_module, sent, n, window);
    };
    const auto floor = [&](size_t n) { bench_rows::closed_loop(bare.device(), row, bare.finished, given, n, window); };
    char label[96];
    std::snprintf(label, sizeof label, "gaze rows to 4 module subscribers, %llu in flight",
                  static_cast<unsigned long long>(window));
    const bench_pair::figures f = bench_pair::run(label, floor, subject, window == 1 ? 5000 : 50000, rounds);
    std::printf("%-52s %.0f rows/s through the module, %.0f through the tracker alone\n", "", 1e9 / f.subject_ns,
                1e9 / f.floor_ns);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = bench_pair::rounds_from(argc, argv, 21);
    module_pair(1, rounds);
    module_pair(32, rounds);
    return 0;
}
