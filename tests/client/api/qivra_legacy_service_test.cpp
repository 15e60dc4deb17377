// The lumora service beside an older tracker at 1,200 Hz, through the public API: a service that
// writes head poses without pause costs no gaze row, no record and no processing time; a
// reconnect with the service away waits no more than one with it up; and the service's
// trouble (bytes that are no messages, a service that keeps dropping, one that stopped) is said
// once. The module looks for the service by its fixed name, so the program takes a network
// namespace of its own (as root; otherwise the suite holds the CTest lock of that name).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/core/device.h"
#include "client/legacy/platmod_legacy_internal.h"
#include "tests/client/api/api_test_support.h"
#include "tests/support/common/blocking_calls.h"
#include "tests/support/common/private_network.h"
#include "tests/support/lumorasim/lumora_sim.h"
#include "tests/support/simtracker/sim_named.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

[[maybe_unused]] const bool private_network = qivra_test::enter_private_network();

constexpr int64_t period_us = 1000000 / 1200;
// The module's gaze ring holds 255 rows, 212 ms at 1,200 Hz: a turn of the test's loop (or a
// tracker held back) longer than this loses rows by design, and the run says the pace was missed.
constexpr auto ring_span = 150ms;

// This thread's processor time: what the library's work in a call costs, however long the
// machine held the thread besides.
int64_t thread_cpu_us() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(double(values.size()) * p))];
}

// What one stretch of the application's loop saw.
struct stretch {
    std::vector<int64_t> gaze;       // gaze point stamps
    std::vector<int64_t> poses;      // the service's pose numbers (x rotation)
    std::vector<int64_t> call_us;    // each processing call's length
    std::vector<int64_t> call_cpu_us; // ... and the processor time it took on this thread
    size_t most_poses_in_a_call = 0;
    clock_type::duration longest_turn{};
    // The longest a turn of the loop was held off the processor (its length less this thread's
    // processor time in it): the machine's doing, not the library's work.
    std::chrono::microseconds longest_held{};
    std::chrono::microseconds tracker_late{};
    bool timed_out = false;

    // The rows a loop misses when the machine holds it (or the tracker) back longer than the gaze
    // ring spans are no measure of the library; a turn that long of this thread's own work is.
    bool kept_pace() const { return !timed_out && longest_held + tracker_late < ring_span; }
    std::string pace() const {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        return "loop held off the processor for " + std::to_string(duration_cast<milliseconds>(longest_held).count()) +
               " ms (longest turn " + std::to_string(duration_cast<milliseconds>(longest_turn).count()) +
               " ms), tracker late by " + std::to_string(duration_cast<milliseconds>(tracker_late).count()) + " ms" +
               (timed_out ? ", 10 s passed first" : "");
    }
};

// Steps between gaze stamps from `from` on longer than one and a half periods, or not forward.
int gaze_gaps(const std::vector<int64_t> &stamps, size_t from) {
    int gaps = 0;
    for (size_t i = std::max<size_t>(from, 1); i < stamps.size(); ++i) {
        const int64_t step = stamps[i] - stamps[i - 1];
        gaps += step <= 0 || step > period_us * 3 / 2;
    }
    return gaps;
}

struct ServiceBeside : ::testing::Test {
    counting_allocator allocator;
    recording_log log;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;
    sim_named_tracker tracker;
    std::unique_ptr<lumorasim::service> service;
    stretch seen;
    // What the application's hook takes per line (a synchronous write on a busy disk).
    std::atomic<int> hook_us{0};

    static void log_line(void *self, qivra_log_level_t level, const char *text) {
        auto *t = static_cast<ServiceBeside *>(self);
        if (const int us = t->hook_us.load())
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        recording_log::log_func(&t->log, level, text);
    }

    void SetUp() override {
        // Room made before the loops: a vector grown inside a stream callback (a release build
        // reads some 800,000 flooded poses a second) would put its copies into a call's time.
        seen.poses.reserve(size_t(1) << 21);
        seen.gaze.reserve(size_t(1) << 16);
        service = std::make_unique<lumorasim::service>("lumoraservices");
        if (!service->ok())
            GTEST_SKIP() << "another process serves the lumora service's name";
        qivra_custom_alloc_t a = allocator.hook();
        qivra_custom_log_t l{this, &ServiceBeside::log_line};
        ASSERT_EQ(qivra_api_create(&api, &a, &l), QIVRA_ERROR_NO_ERROR);
        sim_profile_t profile{};
        sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
        profile.frequency_index = profile.frequency_count - 1;
        ASSERT_EQ(profile.frequencies[profile.frequency_index].output, 1200u);
        ASSERT_TRUE(tracker.start(profile, "service-beside-" + std::to_string(getpid())));
    }
    void TearDown() override {
        if (HasFailure())
            std::printf("the library's lines:\n%s", log.all_text().c_str());
        if (service)
            service->flood(false);
        if (device) {
            EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        }
        tracker.unplug();
        if (api) {
            EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
        }
    }
    platmod_t *module() const { return device->module; }
    bool service_up() const { return platmod_legacy::service_up(module()); }

    void open() { ASSERT_EQ(qivra_device_create(api, tracker.url().c_str(), &device), QIVRA_ERROR_NO_ERROR); }
    void subscribe_gaze() {
        ASSERT_EQ(qivra_gaze_point_subscribe(
                      device,
                      [](const qivra_gaze_point_t *p, void *user) {
                          static_cast<stretch *>(user)->gaze.push_back(p->timestamp_us);
                      },
                      &seen),
                  QIVRA_ERROR_NO_ERROR);
    }
    void subscribe_head_pose() {
        // The open gives the service a short bring-up; on a loaded machine processing takes it.
        ASSERT_EQ(loop_until([&] { return service_up(); }), QIVRA_ERROR_NO_ERROR) << "the service taken";
        ASSERT_EQ(qivra_head_pose_subscribe(
                      device,
                      [](const qivra_head_pose_t *p, void *user) {
                          static_cast<stretch *>(user)->poses.push_back(int64_t(p->rotation_xyz[0]));
                      },
                      &seen),
                  QIVRA_ERROR_NO_ERROR);
    }

    // The application's loop: wait, then process, until `done` holds or `limit` passes; each
    // processing call timed. Starts a new stretch. What the library does in milliseconds or in
    // its own few seconds' time-out is waited for 30 s (a loaded machine under an emulator takes
    // that long); a stretch that judges the pace is cut at 10 s, and one cut is a pace missed.
    static constexpr std::chrono::seconds k_event_limit{30}, k_paced_limit{10};
    qivra_error_t loop_until(const std::function<bool()> &done, std::chrono::seconds limit = k_event_limit) {
        seen.call_us.clear();
        seen.call_cpu_us.clear();
        seen.most_poses_in_a_call = 0;
        seen.longest_turn = {};
        seen.longest_held = {};
        seen.timed_out = false;
        (void)sim_tracker_take_longest_row_delay_us(tracker.sim);
        (void)sim_socket_server_take_longest_send_delay_us(tracker.server);
        const auto deadline = clock_type::now() + limit;
        auto last = clock_type::now();
        int64_t last_cpu = thread_cpu_us();
        qivra_error_t r = QIVRA_ERROR_NO_ERROR;
        while (!done()) {
            if (clock_type::now() > deadline) {
                seen.timed_out = true;
                r = QIVRA_ERROR_TIMED_OUT;
                break;
            }
            (void)qivra_wait_for_callbacks(1, &device);
            const size_t poses = seen.poses.size();
            const auto before = clock_type::now();
            const int64_t before_cpu = thread_cpu_us();
            r = qivra_device_process_callbacks(device);
            const int64_t after_cpu = thread_cpu_us();
            const auto after = clock_type::now();
            if (r != QIVRA_ERROR_NO_ERROR)
                return r;
            seen.most_poses_in_a_call = std::max(seen.most_poses_in_a_call, seen.poses.size() - poses);
            seen.call_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(after - before).count());
            seen.call_cpu_us.push_back(after_cpu - before_cpu);
            seen.longest_turn = std::max(seen.longest_turn, after - last);
            seen.longest_held = std::max(seen.longest_held, std::chrono::duration_cast<std::chrono::microseconds>(after - last) -
                                                                std::chrono::microseconds(after_cpu - last_cpu));
            last = after;
            last_cpu = after_cpu;
        }
        seen.tracker_late = std::chrono::microseconds(sim_tracker_take_longest_row_delay_us(tracker.sim) +
                                                      sim_socket_server_take_longest_send_delay_us(tracker.server));
        return r;
    }
    // The device open with gaze and head pose subscribed, the service asked for poses.
    void open_with_gaze_and_head_pose() {
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_NO_FATAL_FAILURE(subscribe_gaze());
        ASSERT_NO_FATAL_FAILURE(subscribe_head_pose());
        ASSERT_TRUE(service->wait_for_count(LMSP_MESSAGE_REQUEST_HEADPOSE_START, 1));
    }
    // `rows` more gaze points.
    qivra_error_t loop_for_rows(size_t rows, std::chrono::seconds limit = k_event_limit) {
        const size_t until = seen.gaze.size() + rows;
        return loop_until([&] { return seen.gaze.size() >= until; }, limit);
    }
    // A stretch whose time-out is a pace missed (the stretch says so), not a failure.
    static void paced(qivra_error_t r) {
        ASSERT_TRUE(r == QIVRA_ERROR_NO_ERROR || r == QIVRA_ERROR_TIMED_OUT) << qivra_error_message(r);
    }
    bool kept_pace() const { return seen.kept_pace(); }
    std::string pace() const { return seen.pace(); }

    size_t lines(qivra_log_level_t at_most, const std::string &part = "") { return log.at_most(at_most, part); }
    std::string lines_text(qivra_log_level_t at_most) {
        std::lock_guard<std::mutex> lock(log.mutex);
        std::string out;
        for (const auto &l : log.lines)
            if (l.level <= at_most)
                out += l.text + "\n";
        return out;
    }
};

// A trusted service writing head poses as fast as its socket takes them, beside the tracker's
// 1,200 rows a second: every gaze row still arrives, the poses the library takes arrive in order
// (those beyond the rate a head-pose service makes dropped, none for want of room in the embedded
// server's pool), the frames cut by the reads are gathered without a line above debug level, and
// processing calls take as little of the processor as without the flood. Every stretch of a try
// is judged by the pace the tracker and the machine kept in it, not only the last one: rows lost
// while the machine held the loop or the tracker back are no measure of the library.
TEST_F(ServiceBeside, AServiceWritingWithoutPauseCostsNoRowNoRecordAndNoProcessingTime) {
    if (std::getenv("QIVRA_EMULATED") != nullptr)
        GTEST_SKIP() << "under an emulator the module runs slower than the tracker's 1,200 Hz";
    ASSERT_NO_FATAL_FAILURE(open_with_gaze_and_head_pose());

    // The control: the same loop with the service quiet. A loaded machine may hold the loop or
    // the simulated tracker back longer than the gaze ring spans (the flood itself takes a core):
    // up to five tries, judged once every stretch of the try kept the tracker's pace. Each try is
    // judged by its own lines.
    stretch quiet, flooded;
    size_t from = 0;
    std::string missed;
    for (int attempt = 0; attempt < 5; ++attempt) {
        log.take();
        ASSERT_NO_FATAL_FAILURE(paced(loop_for_rows(120, k_paced_limit)));
        if (!kept_pace()) {
            missed = "the start of the control: " + pace();
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(paced(loop_for_rows(1200, k_paced_limit)));
        quiet = seen;
        if (!kept_pace()) {
            missed = "the control: " + pace();
            continue;
        }
        seen.poses.clear();
        service->flood(true);
        from = seen.gaze.size();
        ASSERT_NO_FATAL_FAILURE(
            paced(loop_until([&] { return seen.gaze.size() >= from + 1200 && seen.poses.size() >= 2000; },
                             k_paced_limit)));
        service->flood(false);
        flooded = seen;
        // The poses still on their way belong to this try.
        ASSERT_NO_FATAL_FAILURE(paced(loop_for_rows(120, k_paced_limit)));
        if (!flooded.kept_pace() || !kept_pace()) {
            missed = "the flooded run: " + flooded.pace() + "; after it: " + pace();
            continue;
        }
        missed.clear();
        break;
    }
    if (!missed.empty())
        GTEST_SKIP() << "the tracker's pace was missed in five tries, last by " << missed;
    SCOPED_TRACE("the flooded run: " + flooded.pace());
    if (std::getenv("SHOW_CALLS"))
        for (const stretch *st : {&quiet, &flooded})
            std::printf("calls %zu: p50 %lld p90 %lld max %lld us, processor p50 %lld p90 %lld max %lld us; poses %zu, "
                        "at most %zu a call; %s\n",
                        st->call_us.size(), (long long)percentile(st->call_us, 0.5),
                        (long long)percentile(st->call_us, 0.9), (long long)percentile(st->call_us, 1),
                        (long long)percentile(st->call_cpu_us, 0.5), (long long)percentile(st->call_cpu_us, 0.9),
                        (long long)percentile(st->call_cpu_us, 1), st->poses.size(), st->most_poses_in_a_call,
                        st->pace().c_str());

    EXPECT_EQ(gaze_gaps(flooded.gaze, from), 0) << "of " << flooded.gaze.size() - from << " rows";
    size_t out_of_order = 0;
    for (size_t i = 1; i < flooded.poses.size(); ++i)
        out_of_order += flooded.poses[i] <= flooded.poses[i - 1];
    EXPECT_EQ(out_of_order, 0u) << "of " << flooded.poses.size() << " poses, " << service->flooded() << " written";
    EXPECT_EQ(lines(QIVRA_LOG_LEVEL_INFO), 0u) << lines_text(QIVRA_LOG_LEVEL_INFO);

    // A call takes a bounded part of the flood (what a few of its ticks read), and the processor
    // time it takes is judged against the control's: by the calls most of the time is spent in,
    // with room for the bounded part's poses (a few milliseconds' work under ThreadSanitizer), and
    // by the longest. A call that read on while the service wrote took hundreds of milliseconds.
    EXPECT_LE(flooded.most_poses_in_a_call, 8 * platmod_legacy::k_tick_head_poses);
    const int64_t quiet_p90 = percentile(quiet.call_cpu_us, 0.9), flooded_p90 = percentile(flooded.call_cpu_us, 0.9);
    EXPECT_LE(flooded_p90, 3 * quiet_p90 + 10000)
        << "90th percentile of " << flooded.call_us.size() << " flooded calls against " << quiet.call_us.size()
        << " quiet ones, in processor time";
    EXPECT_LE(percentile(flooded.call_cpu_us, 1), 3 * percentile(quiet.call_cpu_us, 1) + 50000)
        << "longest flooded call against the longest quiet one, in processor time";
}

// A service writing head poses without pause, beside the tracker's 1,200 rows a second, with an
// application whose log hook takes a millisecond a line: the hook gets a bounded number of lines
// (no line per frame a read cut, nor per pose; what repeats is said once a second with its
// count), the poses beyond the rate a head-pose service makes are dropped and said with their
// count, and the loop idles as it does beside a quiet service: as many processing calls per gaze
// row, and no gaze row lost to the hook.
TEST_F(ServiceBeside, AFloodingServiceDecidesNeitherTheLogRateNorTheLoopsPace) {
    if (std::getenv("QIVRA_EMULATED") != nullptr)
        GTEST_SKIP() << "under an emulator the module runs slower than the tracker's 1,200 Hz";
    ASSERT_NO_FATAL_FAILURE(open_with_gaze_and_head_pose());
    hook_us = 1000;
    constexpr size_t flood_rows = 3600; // three seconds of the tracker's rows
    stretch quiet, flooded;
    std::string missed;
    size_t from = 0, lines_in_flood = 0;
    uint64_t written = 0;
    int64_t quiet_cpu = 0, flooded_cpu = 0; // the loop's processor time, waits and calls
    for (int attempt = 0; attempt < 5; ++attempt) {
        ASSERT_NO_FATAL_FAILURE(paced(loop_for_rows(120)));
        quiet_cpu = thread_cpu_us();
        ASSERT_NO_FATAL_FAILURE(paced(loop_for_rows(1200)));
        quiet_cpu = thread_cpu_us() - quiet_cpu;
        quiet = seen;
        if (!kept_pace()) {
            missed = "the control: " + pace();
            continue;
        }
        log.take();
        seen.poses.clear();
        const uint64_t written_before = service->flooded();
        service->flood(true);
        from = seen.gaze.size();
        flooded_cpu = thread_cpu_us();
        ASSERT_NO_FATAL_FAILURE(paced(loop_for_rows(flood_rows)));
        flooded_cpu = thread_cpu_us() - flooded_cpu;
        service->flood(false);
        written = service->flooded() - written_before;
        flooded = seen;
        lines_in_flood = log.count();
        if (!flooded.kept_pace()) {
            missed = "the flooded run: " + flooded.pace();
            continue;
        }
        missed.clear();
        break;
    }
    if (!missed.empty())
        GTEST_SKIP() << "the tracker's pace was missed in five tries, last by " << missed;
    const double quiet_calls = double(quiet.call_us.size()) / 1200, flooded_calls = double(flooded.call_us.size()) / flood_rows;
    const int64_t quiet_cpu_per_row = quiet_cpu / 1200, flooded_cpu_per_row = flooded_cpu / int64_t(flood_rows);
    const std::string figures = "the flooded run: " + flooded.pace() + "; " + std::to_string(written) +
                                " poses written, " + std::to_string(flooded.poses.size()) + " taken, " +
                                std::to_string(lines_in_flood) + " lines; processing calls per gaze row " +
                                std::to_string(quiet_calls) + " quiet, " + std::to_string(flooded_calls) +
                                " flooded; the loop's processor time per gaze row " + std::to_string(quiet_cpu_per_row) +
                                " us quiet, " + std::to_string(flooded_cpu_per_row) + " us flooded";
    SCOPED_TRACE(figures);
    if (std::getenv("SHOW_CALLS"))
        std::printf("%s\n", figures.c_str());

    EXPECT_EQ(gaze_gaps(flooded.gaze, from), 0) << "of " << flooded.gaze.size() - from << " rows";
    // Three seconds: a few lines a second at most, whatever the service wrote.
    EXPECT_LE(lines_in_flood, 30u) << log.count() << " lines:\n" << lines_text(QIVRA_LOG_LEVEL_TRACE).substr(0, 2000);
    EXPECT_LE(flooded.poses.size(), (flood_rows / 1200 + 1) * platmod_legacy::k_head_poses_per_second)
        << "poses beyond the rate a head-pose service makes are dropped";
    EXPECT_GE(lines(QIVRA_LOG_LEVEL_DEBUG, "dropped"), 1u) << "the drops are said, with their count";
    EXPECT_LE(flooded_calls, 2 * quiet_calls + 0.5) << "the loop idles between the rows";
    // Room for the poses taken (a few microseconds each, more under a sanitizer) and a line a
    // second; reading and parsing what the service wrote, or a line per read, took many times it.
    EXPECT_LE(flooded_cpu_per_row, 3 * quiet_cpu_per_row + 100) << "the loop's processor time per gaze row";
}

// What one reconnect asked of the calling thread, and the gaze after it.
struct reconnect_try {
    bool ok = false;  // the reconnect worked and gaze came again
    long waits = 0;   // polls with a time-out made by the reconnect call
    long pauses = 0;  // sleeps taken by it
    int64_t gap = 0;  // the longest step between gaze stamps around it (0: the ring overflowed)
    std::string text() const {
        return std::to_string(waits) + " waits, " + std::to_string(pauses) + " pauses, gaze gap " +
               std::to_string(gap) + " us";
    }
};

// The rows are read up to date first, so the gap starts at the reconnect: what the tracker sent
// while the test did other work (stopping the service is a thread join) goes with the old
// connection.
reconnect_try ServiceBeside_reconnect(ServiceBeside &t) {
    reconnect_try r;
    if (t.loop_for_rows(12) != QIVRA_ERROR_NO_ERROR)
        return r;
    const size_t before = t.seen.gaze.size();
    const size_t lost = t.lines(QIVRA_LOG_LEVEL_WARNING, "gaze rows");
    const long waits = qivra_test::blocking_calls(), pauses = qivra_test::sleeps_taken();
    if (qivra_device_reconnect(t.device) != QIVRA_ERROR_NO_ERROR)
        return r;
    r.waits = qivra_test::blocking_calls() - waits;
    r.pauses = qivra_test::sleeps_taken() - pauses;
    if (t.loop_for_rows(120) != QIVRA_ERROR_NO_ERROR)
        return r;
    r.ok = true;
    if (t.lines(QIVRA_LOG_LEVEL_WARNING, "gaze rows") == lost)
        for (size_t i = std::max<size_t>(before, 1); i < t.seen.gaze.size(); ++i)
            r.gap = std::max(r.gap, t.seen.gaze[i] - t.seen.gaze[i - 1]);
    return r;
}

// A reconnect starts the tracker's streams again before the service is connected anew, and only
// asks the service to connect, without waiting: with the service away it takes no pause (the
// refused service's retries) and asks for no more waits than with it up. Judged by what the call
// asked of the kernel, which a loaded machine cannot change; the gaze gaps, which it can (a
// reconnect that paused for the service cost 160 ms of gaze against 10 ms), are only shown.
TEST_F(ServiceBeside, AReconnectWithTheServiceAwayWaitsNoMoreThanWithItUp) {
    if (std::getenv("QIVRA_EMULATED") != nullptr)
        GTEST_SKIP() << "under an emulator a reconnect takes seconds and the module runs slower than the tracker's "
                        "1,200 Hz";
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(subscribe_gaze());
    ASSERT_EQ(loop_for_rows(300), QIVRA_ERROR_NO_ERROR);
    std::vector<reconnect_try> up, away;
    std::string tries;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        if (!service) {
            service = std::make_unique<lumorasim::service>("lumoraservices");
            ASSERT_TRUE(service->ok());
            platmod_legacy::advance_service_clock(module(), 1000000); // its next look for the service is due
        }
        ASSERT_EQ(loop_until([&] { return service_up(); }), QIVRA_ERROR_NO_ERROR) << "the service taken";
        up.push_back(ServiceBeside_reconnect(*this));
        EXPECT_EQ(loop_until([&] { return service_up(); }), QIVRA_ERROR_NO_ERROR)
            << "connected anew by the processing after the reconnect";
        service.reset();
        away.push_back(ServiceBeside_reconnect(*this));
        tries += "\n  up: " + up.back().text() + "; away: " + away.back().text();
    }
    SCOPED_TRACE("the tries:" + tries);
    long most_up = 0, fewest_away = LONG_MAX;
    for (const reconnect_try &r : up) {
        EXPECT_TRUE(r.ok) << "the reconnect and the gaze after it, the service up";
        EXPECT_EQ(r.pauses, 0);
        most_up = std::max(most_up, r.waits);
    }
    for (const reconnect_try &r : away) {
        EXPECT_TRUE(r.ok) << "the reconnect and the gaze after it, the service away";
        EXPECT_EQ(r.pauses, 0);
        fewest_away = std::min(fewest_away, r.waits);
    }
    EXPECT_LE(fewest_away, most_up) << "waits a reconnect asked for with the service away against with it up";
    EXPECT_EQ(lines(QIVRA_LOG_LEVEL_ERROR), 0u) << lines_text(QIVRA_LOG_LEVEL_ERROR);
}

// Runs `retries` tries of the service, each a second later on the module's clock than the last,
// processing until the service has read the try's initialize and the try has ended.
void ServiceBeside_retries(ServiceBeside &t, int retries) {
    platmod_legacy::set_service_retry_interval(t.module(), 1000000);
    for (int i = 0; i < retries; ++i) {
        const size_t asked = t.service->count(LMSP_MESSAGE_REQUEST_INITIALIZE);
        platmod_legacy::advance_service_clock(t.module(), 1000000);
        ASSERT_EQ(t.loop_until([&] {
                      return t.service->count(LMSP_MESSAGE_REQUEST_INITIALIZE) > asked &&
                             !t.module()->service_connecting;
                  }),
                  QIVRA_ERROR_NO_ERROR)
            << "try " << i;
    }
}

// Twenty seconds (on the module's clock) of a service that answers the device's initialize with
// bytes that are no message, or closes instead of answering: the first is said in one warning,
// the second (a service that never takes the device) not at all, and nothing at error level.
TEST_F(ServiceBeside, AServiceThatNeverTakesTheDeviceIsSaidOnceAtMost) {
    struct row {
        lumorasim::fault fault;
        size_t warnings;
        const char *warning;
    };
    for (const row r : {row{lumorasim::fault::garbage, 1, "bytes that are no lumora service messages"},
                        row{lumorasim::fault::close, 0, ""}}) {
        SCOPED_TRACE(int(r.fault));
        service->configure([&](lumorasim::settings &s) { s.faults[LMSP_MESSAGE_REQUEST_INITIALIZE] = r.fault; });
        log.take();
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_NO_FATAL_FAILURE(ServiceBeside_retries(*this, 20));
        EXPECT_FALSE(service_up());
        EXPECT_EQ(lines(QIVRA_LOG_LEVEL_WARNING), r.warnings) << lines_text(QIVRA_LOG_LEVEL_WARNING);
        EXPECT_EQ(lines(QIVRA_LOG_LEVEL_WARNING, r.warning), r.warnings) << lines_text(QIVRA_LOG_LEVEL_WARNING);
        EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        device = nullptr;
    }
}

// A service that takes the device and drops it, twenty times a second apart on the module's
// clock: one warning that it was lost and one that it is back; the losses after them, within a
// minute of the first, go at debug level.
TEST_F(ServiceBeside, AServiceThatKeepsDroppingIsSaidOnce) {
    ASSERT_NO_FATAL_FAILURE(open());
    platmod_legacy::set_service_retry_interval(module(), 1000000);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(loop_until([&] { return service_up(); }), QIVRA_ERROR_NO_ERROR) << i;
        service->close_clients();
        ASSERT_EQ(loop_until([&] { return !service_up(); }), QIVRA_ERROR_NO_ERROR) << i;
        platmod_legacy::advance_service_clock(module(), 1000000);
    }
    EXPECT_EQ(lines(QIVRA_LOG_LEVEL_WARNING, "lumora service was lost"), 1u) << lines_text(QIVRA_LOG_LEVEL_WARNING);
    EXPECT_EQ(lines(QIVRA_LOG_LEVEL_WARNING, "lumora service is back"), 1u) << lines_text(QIVRA_LOG_LEVEL_WARNING);
    EXPECT_EQ(lines(QIVRA_LOG_LEVEL_WARNING), 2u) << lines_text(QIVRA_LOG_LEVEL_WARNING);

    // A minute after the warning, a loss is said again, with how many went at debug level.
    ASSERT_EQ(loop_until([&] { return service_up(); }), QIVRA_ERROR_NO_ERROR);
    platmod_legacy::advance_service_clock(module(), 60000000);
    service->close_clients();
    ASSERT_EQ(loop_until([&] { return !service_up(); }), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(lines(QIVRA_LOG_LEVEL_WARNING, "it was lost 19 more times"), 1u) << lines_text(QIVRA_LOG_LEVEL_WARNING);
}

// A service that answers but has no head pose to send (it sees no head) for twenty seconds on the
// module's clock while head pose is subscribed is healthy: nothing is said, it stays up, and its
// poses are delivered when they come.
TEST_F(ServiceBeside, AServiceWithNoHeadPoseToSendIsNotLost) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(subscribe_head_pose());
    ASSERT_TRUE(service->wait_for_count(LMSP_MESSAGE_REQUEST_HEADPOSE_START, 1));
    for (int second = 0; second < 20; ++second) {
        platmod_legacy::advance_service_clock(module(), 1000000);
        for (int call = 0; call < 5; ++call)
            ASSERT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
    }
    EXPECT_TRUE(service_up());
    EXPECT_EQ(lines(QIVRA_LOG_LEVEL_WARNING), 0u) << lines_text(QIVRA_LOG_LEVEL_WARNING);
    const float position[3] = {0, 0, 600}, rotation[3] = {7, 0, 0};
    ASSERT_EQ(loop_until([&] { return service->push_headpose(1, position, rotation) && !seen.poses.empty(); }),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(seen.poses.front(), 7);
    EXPECT_EQ(service->count(LMSP_MESSAGE_REQUEST_INITIALIZE), 1u) << "the device's one connection";
}

// A service that stopped answering (a process held by a signal keeps its connection and says
// nothing) is found at the next request the device makes of it: a stream subscribe tells it the
// streams in use, processing finds the answer missing 3 s later, and the loss is said in one
// warning; the twenty seconds of tries after it say nothing more.
TEST_F(ServiceBeside, AStoppedServiceIsFoundAtTheNextRequestAndSaidOnce) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(subscribe_head_pose());
    const float position[3] = {0, 0, 600}, rotation[3] = {0, 0, 0};
    ASSERT_EQ(loop_until([&] { return service->push_headpose(1, position, rotation) && !seen.poses.empty(); }),
              QIVRA_ERROR_NO_ERROR);
    service->hold();
    ASSERT_NO_FATAL_FAILURE(subscribe_gaze());
    ASSERT_EQ(loop_until([&] { return !service_up(); }), QIVRA_ERROR_NO_ERROR);
    for (int second = 0; second < 20; ++second) {
        platmod_legacy::advance_service_clock(module(), 1000000);
        for (int call = 0; call < 5; ++call)
            ASSERT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
    }
    EXPECT_FALSE(service_up());
    EXPECT_EQ(lines(QIVRA_LOG_LEVEL_WARNING, "The lumora service was lost: "), 1u) << lines_text(QIVRA_LOG_LEVEL_WARNING);
    // Gaze rows a loaded machine made the loop lose are the machine's, not the service's.
    EXPECT_EQ(lines(QIVRA_LOG_LEVEL_WARNING), 1u)
        << lines_text(QIVRA_LOG_LEVEL_WARNING);
    service->release();
}

} // namespace
