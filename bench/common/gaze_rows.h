// What the benchmarks of the tracker's receive path share: encoded gaze rows as the device sends
// them, a device behind the fake USB manager that answers the protocol upgrade, and the count of
// rows finished that keeps a producer closed loop.
#ifndef QIVRA_BENCH_COMMON_GAZE_ROWS_H
#define QIVRA_BENCH_COMMON_GAZE_ROWS_H

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/tracker/tracker.h"
#include "tests/support/fake_usbman/fake_usbman.h"
#include "tests/support/simtracker/sim_wire.h"

namespace bench_rows {

// Rows finished by the consumer; the producer waits on it to keep at most `window` rows in
// flight. The subject and the floor use the same one, so its cost is on both sides.
struct completions {
    std::atomic<uint64_t> done{0};
    std::mutex mutex;
    std::condition_variable cv;
    void complete() {
        done.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        cv.notify_one();
    }
    void wait_below(uint64_t sent, uint64_t window) {
        if (sent - done.load() < window) return;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return sent - done.load() < window; });
    }
};

// The counting callback of a tracker object whose user pointer is a `completions`.
inline int complete_gaze(void *user, const tracker_gaze_data_t *g) {
    benchmark::DoNotOptimize(g->timestamp_us);
    static_cast<completions *>(user)->complete();
    return 1;
}

// One encoded 13-column gaze row, as the device sends it.
inline std::vector<uint8_t> gaze_row_message() {
    sim::writer fields;
    fields.row(13);
    fields.column(1);
    fields.s64(1);
    for (uint32_t eye : {2u, 8u}) {
        for (uint32_t k = 0; k < 3; ++k) {
            fields.column(eye + k);
            fields.point3d(1, 2, 3);
        }
        fields.column(eye + 3);
        fields.point2d(.5, .5);
        fields.column(eye + 4);
        fields.fixed16(3.5f);
        fields.column(eye + 5);
        fields.u32(0);
    }
    return sim::message(sim::kind_stream, 0, 1280, 0, fields.bytes);
}

// A device that answers every request with success, the protocol upgrade with its version, so a
// tracker object connects to it and then only receives.
struct answering_device : fake_usbman::device {
    using fake_usbman::device::device;
    void on_write(const uint8_t *b, size_t) override {
        const sim::header h = sim::read_header(b);
        sim::writer w;
        if (h.id == 1000) w.u32(0x10008);
        auto reply = sim::message(sim::kind_response, h.transaction, h.id, 0, w.bytes);
        deliver(reply.data(), reply.size());
    }
};

// Hands `n` rows to `device`, never more than `window` in flight, and returns when the last has
// finished; `sent` counts every row handed over by this producer.
template <class Device>
void closed_loop(Device &device, const std::vector<uint8_t> &row, completions &finished, uint64_t &sent, size_t n,
                 uint64_t window) {
    for (size_t i = 0; i < n; ++i) {
        finished.wait_below(sent, window);
        device.deliver(row.data(), row.size());
        ++sent;
    }
    finished.wait_below(sent, 1);
}

}  // namespace bench_rows

#endif
