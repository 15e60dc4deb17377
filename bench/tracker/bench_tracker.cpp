// Speed of the tracker's receive path: gaze rows carried as bytes through the tracker object's
// queues, parser and converter to the callback, closed loop with 1 and with 32 rows in flight,
// interleaved with a bare two-thread hand-off of the same rows (the ratio is printed); and a full
// gaze row converted to its record (Google Benchmark).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/common/gaze_rows.h"
#include "bench/common/interleave.h"
#include "runtime/tracker/tracker_deliver.h"
#include "runtime/tracker/tracker_usb_zvp.h"
#include "tests/support/fake_usbman/fake_usbman.h"
#include "tests/support/simtracker/sim_wire.h"

namespace {

using bench_rows::completions;

// A gaze row with every column the record uses.
std::vector<zvp_column_t> full_gaze_row() {
    std::vector<zvp_column_t> row;
    auto add = [&](uint32_t id, uint32_t type) {
        zvp_column_t c{};
        c.column_id = id;
        c.value.type = type;
        row.push_back(c);
    };
    add(1, ZVP_FIELD_S64);
    for (uint32_t eye : {2u, 8u}) {
        add(eye, ZVP_FIELD_POINT3);
        add(eye + 1, ZVP_FIELD_POINT3);
        add(eye + 2, ZVP_FIELD_POINT3);
        add(eye + 3, ZVP_FIELD_POINT2);
        add(eye + 4, ZVP_FIELD_FLOAT);
        add(eye + 5, ZVP_FIELD_U32);
    }
    for (uint32_t id : {14u, 17u, 20u, 21u, 22u, 27u}) add(id, ZVP_FIELD_U32);
    add(23, ZVP_FIELD_POINT3);
    add(24, ZVP_FIELD_POINT3);
    add(28, ZVP_FIELD_POINT2);
    return row;
}

int take_gaze(void *user, const tracker_gaze_data_t *g) {
    benchmark::DoNotOptimize(g->timestamp_us);
    ++*static_cast<std::atomic<uint64_t> *>(user);
    return 1;
}

void BM_ConvertGazeRow(benchmark::State &state) {
    auto columns = full_gaze_row();
    zvp_field_t row{};
    row.type = ZVP_FIELD_ROW;
    row.value.list.count = uint32_t(columns.size());
    row.value.list.items.row = columns.data();
    zvp_message_t m{};
    m.kind = ZVP_PACKET_STREAM_DATA;
    m.stream_type = 1;
    m.field_count = 1;
    m.fields = &row;
    std::atomic<uint64_t> delivered{0};
    tracker_config_t config{};
    config.user = &delivered;
    config.on_gaze_data = take_gaze;
    for (auto _ : state) benchmark::DoNotOptimize(deliver_stream_data(m, config));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ConvertGazeRow);

// The floor: the same rows copied into slots and handed to a second thread, which takes each
// under a lock, reads it and reports it done; no parsing, no pools, no queue of messages.
class hand_off {
public:
    explicit hand_off(size_t row_size) : slots_(64, std::vector<uint8_t>(row_size)) {
        consumer_ = std::thread([this] { consume(); });
    }
    ~hand_off() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        ready_.notify_one();
        consumer_.join();
    }
    void give(const std::vector<uint8_t> &row) {
        std::vector<uint8_t> &slot = slots_[produced_ % slots_.size()];
        std::memcpy(slot.data(), row.data(), row.size());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++produced_;
        }
        ready_.notify_one();
    }
    completions finished;

private:
    void consume() {
        uint64_t taken = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return stop_ || produced_ > taken; });
                if (produced_ == taken) return;
            }
            benchmark::DoNotOptimize(slots_[taken % slots_.size()][30]);
            ++taken;
            finished.complete();
        }
    }
    std::vector<std::vector<uint8_t>> slots_;
    std::mutex mutex_;
    std::condition_variable ready_;
    uint64_t produced_ = 0; // guarded by mutex_ (read unlocked by the producing thread only)
    bool stop_ = false;
    std::thread consumer_;
};

// Received rows through the USB tracker object (input ring, parser, converter, callback) against
// the bare hand-off, closed loop: never more than `window` rows in flight. A window of 0 is the
// overload case: the producer never waits for completions, so the tracker's input ring fills and
// the producer waits for room, woken by the tracker thread; its floor is the same tracker closed
// loop at 32 in flight, so a ratio at or below 1 says the overload runs at the tracker thread's
// own rate (a producer polling for room in sleeps would fall far behind it).
void tracker_pair(uint64_t window, int rounds) {
    const bool overload = window == 0;
    const uint64_t subject_window = overload ? UINT64_MAX : window;
    const std::vector<uint8_t> row = bench_rows::gaze_row_message();
    bench_rows::answering_device dev(9);
    completions delivered;
    tracker_config_t config{};
    std::snprintf(config.url, sizeof config.url, "qivra-usbzvp://9");
    config.user = &delivered;
    config.on_gaze_data = bench_rows::complete_gaze;
    std::unique_ptr<max_align_t[]> memory(new max_align_t[tracker_object_size() / sizeof(max_align_t) + 1]);
    tracker_t *tracker = nullptr;
    if (tracker_create(&tracker, &config, nullptr, nullptr, memory.get(), tracker_object_size(), nullptr, nullptr, nullptr)) {
        std::printf("tracker: not created\n");
        return;
    }
    hand_off bare(row.size());
    uint64_t sent = 0, given = 0;
    const auto subject = [&](size_t n) { bench_rows::closed_loop(dev, row, delivered, sent, n, subject_window); };
    const auto bare_floor = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            bare.finished.wait_below(given, window);
            bare.give(row);
            ++given;
        }
        bare.finished.wait_below(given, 1);
    };
    const auto closed_floor = [&](size_t n) { bench_rows::closed_loop(dev, row, delivered, sent, n, 32); };
    const std::function<void(size_t)> floor = overload ? std::function<void(size_t)>(closed_floor) : bare_floor;
    char label[96];
    if (overload)
        std::snprintf(label, sizeof label, "gaze rows through the tracker, overload (%zu B)", row.size());
    else
        std::snprintf(label, sizeof label, "gaze rows through the tracker, %llu in flight (%zu B)",
                      static_cast<unsigned long long>(window), row.size());
    bench_pair::run(label, floor, subject, window == 1 ? 5000 : 50000, rounds);
    tracker_destroy(tracker);
    fake_usbman::flush();
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = bench_pair::rounds_from(argc, argv, 21);
    tracker_pair(1, rounds);
    tracker_pair(32, rounds);
    tracker_pair(0, rounds);
    bench_pair::run_google_benchmarks(argc, argv);
    return 0;
}
