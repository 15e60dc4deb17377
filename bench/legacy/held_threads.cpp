// Rows an older tracker's gaze loses when several threads wait and process it and one of them is
// held, beside one thread held the same way: a program of the public API alone, against a
// tracker at the URL given (the simulated tracker: tools/simtracker --rate 1200).
//
// usage: held_threads URL [THREADS [HOLD_MS [SECONDS [WAITERS]]]]   (default 4 150 20 0)
// Each thread waits and processes in a loop, and WAITERS more only wait, in a tight loop; the
// first thread's gaze callback sleeps HOLD_MS once a second. It runs SECONDS with those threads,
// then SECONDS with one, and prints for each the rows delivered and the rows missed (gaps in the
// tracker's stamps at its 1,200 Hz).
#include <qivra/qivra.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int64_t period_us = 1000000 / 1200;
thread_local bool holds_its_thread = false;

struct account {
    std::mutex mutex;
    bool any = false;
    int64_t last_us = 0;
    long rows = 0, missed = 0;
    int hold_ms = 0;
    std::chrono::steady_clock::time_point last_hold{};

    static void on_gaze(const qivra_gaze_data_t *gaze, void *user) {
        auto *self = static_cast<account *>(user);
        {
            std::lock_guard lock(self->mutex);
            const int64_t stamp = gaze->tracker_timestamp_us;
            if (self->any && stamp > self->last_us)
                self->missed += (stamp - self->last_us + period_us / 2) / period_us - 1;
            self->any = true;
            self->last_us = stamp;
            ++self->rows;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!holds_its_thread || now - self->last_hold < std::chrono::seconds(1)) return;
        self->last_hold = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(self->hold_ms));
    }
};

void run(qivra_device_t *device, account &a, int threads, int waiters, int seconds) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads + waiters; ++i)
        workers.emplace_back([&, i] {
            holds_its_thread = i == 0;
            while (!stop) {
                (void)qivra_wait_for_callbacks(1, &device);
                if (i < threads)
                    (void)qivra_device_process_callbacks(device);
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard lock(a.mutex);
        a.rows = a.missed = 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long rows = 0, missed = 0;
    {
        std::lock_guard lock(a.mutex);
        rows = a.rows;
        missed = a.missed;
    }
    stop = true;
    for (std::thread &t : workers) t.join();
    std::printf("%d thread%s", threads, threads == 1 ? "" : "s");
    if (waiters > 0)
        std::printf(" beside %d that only wait", waiters);
    std::printf(": %ld rows delivered, %ld rows missed in %d s\n", rows, missed, seconds);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::printf("usage: held_threads URL [THREADS [HOLD_MS [SECONDS [WAITERS]]]]\n");
        return argc < 2 ? 2 : 0;
    }
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    account a;
    a.hold_ms = argc > 3 ? std::atoi(argv[3]) : 150;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 20;
    const int waiters = argc > 5 ? std::atoi(argv[5]) : 0;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;
    if (qivra_api_create(&api, nullptr, nullptr) != QIVRA_ERROR_NO_ERROR ||
        qivra_device_create(api, argv[1], &device) != QIVRA_ERROR_NO_ERROR ||
        qivra_gaze_data_subscribe(device, account::on_gaze, &a) != QIVRA_ERROR_NO_ERROR) {
        std::fprintf(stderr, "held_threads: could not open %s\n", argv[1]);
        return 1;
    }
    run(device, a, threads, waiters, seconds);
    run(device, a, 1, 0, seconds);
    qivra_device_destroy(device);
    qivra_api_destroy(api);
    return 0;
}
