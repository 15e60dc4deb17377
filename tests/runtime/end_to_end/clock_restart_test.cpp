// A tracker whose clock restarted while its clock exchanges went unanswered, as an application
// meets it over the daemon under the rig: the tracker's control answers become slower than an
// exchange may wait, the tracker is made anew (a firmware change: its clock starts again, far
// behind the old one), and later its answers are quick again. Throughout, the gaze rows the
// application gets are stamped near their arrival, never frozen at one stamp, never going back.
#include "tests/runtime/child_process.h"
#include "tests/runtime/end_to_end/rig_start.h"
#include "tests/runtime/private_var_opt.h"
#include "tests/runtime/scratch_dir.h"
#include "tests/support/common/wait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qivra/qivra.h"

namespace clock_restart_test {
namespace {

using namespace std::chrono_literals;
using runtime_test::child_process;
using runtime_test::count_of;
using runtime_test::describe;
using runtime_test::rig_command;

// What the application saw of the stamps in one phase of the run.
struct phase_t {
    long rows = 0;
    int64_t oldest_us = 0;       // the largest age: delivery time minus stamp
    int64_t newest_us = 0;       // the smallest age (negative: a stamp later than its delivery)
    long longest_same = 0;       // the longest run of rows with one stamp
    long backwards = 0;          // rows stamped before the row before them
};

// The application: a gaze subscription processed on one thread that reconnects whenever the
// tracker is gone (twice a second, as the header advises), and a clock exchange a second on
// another. Each row's age is taken as its callback runs.
class application {
public:
    explicit application(const std::string &url) {
        if (qivra_api_create(&api_, nullptr, nullptr) != QIVRA_ERROR_NO_ERROR) return;
        if (qivra_device_create(api_, url.c_str(), &device_) != QIVRA_ERROR_NO_ERROR) return;
        if (qivra_gaze_data_subscribe(device_, on_gaze, this) != QIVRA_ERROR_NO_ERROR) return;
        processing_ = std::thread([this] { process(); });
        exchanging_ = std::thread([this] { exchange(); });
        ok_ = true;
    }
    ~application() {
        stop_ = true;
        if (processing_.joinable()) processing_.join();
        if (exchanging_.joinable()) exchanging_.join();
        if (device_) qivra_device_destroy(device_);
        if (api_) qivra_api_destroy(api_);
    }
    application(const application &) = delete;
    application &operator=(const application &) = delete;
    bool ok() const { return ok_; }
    long reconnects() const { return reconnects_; }
    // What came since the last take.
    phase_t take() {
        std::lock_guard held(mutex_);
        phase_t taken = phase_;
        phase_ = {};
        run_ = 0;
        return taken;
    }

private:
    static void on_gaze(const qivra_gaze_data_t *row, void *user) {
        auto *self = static_cast<application *>(user);
        int64_t now = 0;
        qivra_system_clock(self->api_, &now);
        const int64_t stamp = row->system_timestamp_us, age = now - stamp;
        std::lock_guard held(self->mutex_);
        phase_t &p = self->phase_;
        if (p.rows == 0 || age > p.oldest_us) p.oldest_us = age;
        if (p.rows == 0 || age < p.newest_us) p.newest_us = age;
        ++p.rows;
        if (self->any_ && stamp < self->last_) ++p.backwards;
        self->run_ = self->any_ && stamp == self->last_ ? self->run_ + 1 : 1;
        p.longest_same = std::max(p.longest_same, self->run_);
        self->last_ = stamp;
        self->any_ = true;
    }
    void process() {
        auto tried = std::chrono::steady_clock::now() - 1s;
        while (!stop_) {
            qivra_error_t e = qivra_wait_for_callbacks(1, &device_);
            if (e == QIVRA_ERROR_NO_ERROR || e == QIVRA_ERROR_TIMED_OUT) e = qivra_device_process_callbacks(device_);
            if (e != QIVRA_ERROR_CONNECTION_FAILED) continue;
            lost_ = true;
            if (std::chrono::steady_clock::now() - tried < 500ms) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            tried = std::chrono::steady_clock::now();
            if (qivra_device_reconnect(device_) == QIVRA_ERROR_NO_ERROR) {
                ++reconnects_;
                lost_ = false;
            }
        }
    }
    void exchange() {
        while (!stop_) {
            if (!lost_) (void)qivra_update_timesync(device_);
            for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(10ms);
        }
    }

    qivra_api_t *api_ = nullptr;
    qivra_device_t *device_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false}, lost_{false};
    std::atomic<long> reconnects_{0};
    std::thread processing_, exchanging_;
    std::mutex mutex_;
    phase_t phase_;
    long run_ = 0;
    int64_t last_ = 0;
    bool any_ = false;
};

std::string said(const char *name, const phase_t &p) {
    return std::string(name) + ": " + std::to_string(p.rows) + " rows, ages " + std::to_string(p.newest_us) +
           " to " + std::to_string(p.oldest_us) + " us, at most " + std::to_string(p.longest_same) +
           " rows with one stamp, " + std::to_string(p.backwards) + " back\n";
}

// The tracker streams at 1,200 Hz. Control: quick answers. Then answers 1 s late (an exchange
// waits at most 1 s for its answer, so none is answered in time), the tracker made anew, its
// clock restarting some seconds behind the old one, rows over the reconnect with answers still
// late, and at last quick answers again. A stamp is never further from its row's arrival than a
// transport's delay when no exchange is answered: the bound is a second beyond the oldest age of
// the control, which covers how late this machine delivers a row.
TEST(ClockRestart, RowsStayNearTheirArrivalAfterTheTrackersClockRestartedUnanswered) {
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    runtime_test::scratch_dir dir;
    const std::string fifo = dir / "control";
    child_process rig;
    ASSERT_TRUE(runtime_test::start_rig_in_private_var_opt(
        rig, dir, {"--trackers", "1", "--control", fifo, "--", QIVRA_PLATFORM_RUNTIME}));
    const auto read_until = [&rig](const std::string &text, size_t times, std::chrono::seconds limit) {
        return qivra_test::wait_for(
            [&] {
                rig.wait_for_output("\x01", 20ms);
                return count_of(rig.out(), text) >= times;
            },
            int(std::chrono::milliseconds(limit).count()));
    };
    const std::string added = "Device 'KX9Q1-SIM-0001' added";
    ASSERT_TRUE(read_until(added, 1, 60s)) << describe(rig);
    application app("qivra-prp://KX9Q1-SIM-0001");
    ASSERT_TRUE(app.ok()) << describe(rig);

    // Control: quick answers, once rows flow.
    ASSERT_TRUE(qivra_test::wait_for([&] { return app.take().rows > 0; }, 60000)) << describe(rig);
    std::this_thread::sleep_for(1s);
    (void)app.take();
    std::this_thread::sleep_for(3s);
    const phase_t control = app.take();
    ASSERT_GT(control.rows, 1000) << describe(rig);

    // Slow answers: exchanges go unanswered, and rows keep the offset the quick ones chose.
    ASSERT_TRUE(rig_command(fifo, "delay 1000"));
    ASSERT_TRUE(read_until("control requests answered 1000 ms late", 1, 30s)) << describe(rig);
    std::this_thread::sleep_for(3s);
    const phase_t slow = app.take();

    // The tracker made anew: its clock starts again behind the old one; the application
    // reconnects, answers still late.
    ASSERT_TRUE(rig_command(fifo, "firmware 1 2.13.8-sim"));
    ASSERT_TRUE(read_until(added, 2, 120s)) << describe(rig);
    const long reconnects = app.reconnects();
    ASSERT_TRUE(qivra_test::wait_for([&] { return app.reconnects() > reconnects; }, 60000)) << describe(rig);
    std::this_thread::sleep_for(6s);
    const phase_t restarted = app.take();

    // Quick answers again.
    ASSERT_TRUE(rig_command(fifo, "delay 0"));
    ASSERT_TRUE(read_until("control requests answered 0 ms late", 1, 30s)) << describe(rig);
    std::this_thread::sleep_for(4s);
    const phase_t quick = app.take();

    const std::string all = said("control", control) + said("answers late", slow) +
                            said("clock restarted, answers late", restarted) + said("answers quick again", quick);
    RecordProperty("phases", all);
    const int64_t bound = control.oldest_us + 1000000;
    // A run of rows with one stamp: a hold of a few milliseconds where an offset shrank, at most.
    const long same_bound = std::max(24L, 2 * control.longest_same + 4);
    for (const phase_t *p : {&slow, &restarted, &quick}) {
        EXPECT_GT(p->rows, 1000) << all << describe(rig);
        EXPECT_LE(p->oldest_us, bound) << "rows stamped far before their arrival\n" << all;
        EXPECT_GE(p->newest_us, 0) << "a row stamped later than its delivery\n" << all;
        EXPECT_LE(p->longest_same, same_bound) << "rows frozen at one stamp\n" << all;
        EXPECT_EQ(p->backwards, 0) << "stamps went back\n" << all;
    }
    ASSERT_TRUE(rig.send_signal(SIGTERM));
    EXPECT_TRUE(rig.wait_exit(60s)) << describe(rig);
}

} // namespace
} // namespace clock_restart_test
