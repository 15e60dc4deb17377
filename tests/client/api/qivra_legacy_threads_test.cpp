// An older tracker opened through the public API with the lumora service up, used from several
// threads at once: one waits for callbacks, one processes them and one reconnects; a loop that
// waits and processes beside a thread that calls the tracker; two threads that process one
// device. The waits take the service's subscription channel when they find it free, beside
// processing and reconnects that take it too. The program has a network namespace of its own for
// the service's fixed name (as root; otherwise the suite holds the CTest lock of that name).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/device.h"
#include "tests/client/api/api_test_support.h"
#include "tests/client/api/wait_beside_caller.h"
#include "tests/support/common/private_network.h"
#include "tests/support/common/wait.h"
#include "tests/support/lumorasim/lumora_sim.h"
#include "tests/support/simtracker/sim_socket.h"

namespace {

[[maybe_unused]] const bool private_network = qivra_test::enter_private_network();

// The simulated tracker and its socket front end, and the library's context and device on it,
// given back in the order that leaves no thread on freed memory however the test ends (a failed
// assertion returns at once): the device before the context, both before the tracker's server,
// whose thread reads the tracker, and the tracker before the blocks they live in.
struct block_free {
    void operator()(void *p) const { std::free(p); }
};

struct rig {
    std::unique_ptr<void, block_free> sim_block{std::malloc(sim_tracker_size())};
    std::unique_ptr<void, block_free> server_block{std::malloc(sim_socket_server_size())};
    sim_tracker_t *sim = nullptr;
    sim_socket_server_t *server = nullptr;
    counting_allocator allocator;
    recording_log log;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;

    rig() = default;
    rig(const rig &) = delete;
    rig &operator=(const rig &) = delete;
    ~rig() {
        if (::testing::Test::HasFailure())
            std::printf("the library's lines:\n%s", log.all_text().c_str());
        if (device) {
            EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        }
        if (api) {
            EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
        }
        if (server)
            sim_socket_server_destroy(server);
        if (sim)
            sim_tracker_destroy(sim);
        EXPECT_EQ(allocator.live(), 0);
    }
};

TEST(LegacyDeviceThreads, WaitBesideProcessingAndReconnects) {
    lumorasim::service service("lumoraservices");
    if (!service.ok())
        GTEST_SKIP() << "another process serves the lumora service's name";
    rig r;
    sim_profile_t profile{};
    sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    ASSERT_EQ(sim_tracker_create(r.sim_block.get(), sim_tracker_size(), &profile, nullptr, nullptr, &r.sim),
              SIM_ERROR_NONE);
    const std::string name = "threads-" + std::to_string(getpid());
    ASSERT_EQ(sim_socket_server_create_named(r.server_block.get(), sim_socket_server_size(), r.sim, name.c_str(),
                                             &r.server),
              SIM_ERROR_NONE);
    qivra_custom_alloc_t a = r.allocator.hook();
    qivra_custom_log_t l = r.log.hook();
    ASSERT_EQ(qivra_api_create(&r.api, &a, &l), QIVRA_ERROR_NO_ERROR);
    // The service held through the open, as a loaded machine holds it: the open's short bring-up
    // passes, and the connect left under way is finished by processing.
    // An open is requests to the simulated tracker, each with the module's 3 s time-out: an open
    // that failed because the tracker left a request unanswered that long (a machine held its
    // thread back) is tried again, and three such are a pace the tracker missed.
    service.hold();
    qivra_error_t opened = QIVRA_ERROR_NO_ERROR;
    bool unanswered = false;
    for (int open = 0; open < 3; ++open) {
        const size_t before = r.log.all_text().size();
        opened = qivra_device_create(r.api, ("qivra-zvp://" + name).c_str(), &r.device);
        unanswered = opened != QIVRA_ERROR_NO_ERROR &&
                     r.log.all_text().find("TRACKER_ERROR_FIRMWARE_NO_RESPONSE", before) != std::string::npos;
        if (!unanswered)
            break;
    }
    service.release();
    if (unanswered)
        GTEST_SKIP() << "three opens failed on a request the simulated tracker left unanswered for the module's "
                        "request time-out; the library's lines:\n"
                     << r.log.all_text();
    ASSERT_EQ(opened, QIVRA_ERROR_NO_ERROR);
    ASSERT_TRUE(qivra_test::wait_for([&] {
        EXPECT_EQ(qivra_device_process_callbacks(r.device), QIVRA_ERROR_NO_ERROR);
        return service.last_client_id() != 0;
    })) << "the module met the service";

    qivra_device_t *device = r.device;
    std::atomic<bool> stop{false};
    std::atomic<int> waits{0}, rounds{0};
    std::thread waiter([&] {
        while (!stop) {
            (void)qivra_wait_for_callbacks(1, &device);
            ++waits;
        }
    });
    std::thread processor([&] {
        while (!stop) {
            (void)qivra_device_process_callbacks(device);
            ++rounds;
            std::this_thread::yield();
        }
    });
    // Stopped and joined however the test ends, before the rig goes, so that a failed assertion
    // is reported.
    struct joiner {
        std::atomic<bool> &stop;
        std::thread &waiter, &processor;
        ~joiner() {
            stop = true;
            for (std::thread *t : {&waiter, &processor})
                if (t->joinable())
                    t->join();
        }
    } joined{stop, waiter, processor};

    for (int i = 0; i < 5; ++i) {
        const int waited = waits, processed = rounds;
        EXPECT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR) << i;
        // The next reconnect comes when both other threads have gone round again.
        ASSERT_TRUE(qivra_test::wait_for([&] { return waits > waited + 2 && rounds > processed + 2; })) << i;
    }
    stop = true;
    waiter.join();
    processor.join();
    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
}


// A simulated tracker at 1,200 Hz opened in-process, with the lumora service up.
// The service is a base of its own ahead of the rig, so that it outlives the device.
struct service_holder {
    std::unique_ptr<lumorasim::service> service;
};

struct LegacyDeviceBesideThreads : ::testing::Test, service_holder, rig {
    void SetUp() override {
        service = std::make_unique<lumorasim::service>("lumoraservices");
        if (!service->ok())
            GTEST_SKIP() << "another process serves the lumora service's name";
        sim_profile_t profile{};
        sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
        profile.frequency_index = profile.frequency_count - 1;
        ASSERT_EQ(profile.frequencies[profile.frequency_index].output, 1200u);
        ASSERT_EQ(sim_tracker_create(sim_block.get(), sim_tracker_size(), &profile, nullptr, nullptr, &sim),
                  SIM_ERROR_NONE);
        static std::atomic<int> counter{0};
        const std::string name = "beside-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        ASSERT_EQ(
            sim_socket_server_create_named(server_block.get(), sim_socket_server_size(), sim, name.c_str(), &server),
            SIM_ERROR_NONE);
        qivra_custom_alloc_t a = allocator.hook();
        qivra_custom_log_t l = log.hook();
        ASSERT_EQ(qivra_api_create(&api, &a, &l), QIVRA_ERROR_NO_ERROR);
        ASSERT_EQ(qivra_device_create(api, ("qivra-zvp://" + name).c_str(), &device), QIVRA_ERROR_NO_ERROR);
    }
    uint64_t rows_made() const {
        sim_state_t state{};
        EXPECT_EQ(sim_tracker_get_state(sim, &state), SIM_ERROR_NONE);
        return state.rows_sent;
    }
};

constexpr int64_t period_us_at_1200_hz = 1000000 / 1200;

// What gaze reached the application, per phase of a test: points, rows missing between two
// points' stamps, stamps that went backwards, and the points' age on arrival, on the tracker's
// own clock (so that no clock offset's error counts as age).
struct gaze_account {
    struct phase_t {
        long points = 0, missed = 0, backwards = 0;
        int64_t age_sum_us = 0;
        int64_t mean_age_us() const { return points > 0 ? age_sum_us / points : 0; }
    };
    const sim_tracker_t *sim = nullptr;
    std::mutex mutex;
    bool any = false;
    int64_t last_stamp_us = 0;
    phase_t phase;

    static void on_gaze(const qivra_gaze_data_t *gaze, void *user) {
        auto *self = static_cast<gaze_account *>(user);
        const int64_t now = int64_t(sim_tracker_clock_us(self->sim));
        std::lock_guard lock(self->mutex);
        const int64_t stamp = gaze->tracker_timestamp_us;
        if (self->any) {
            const int64_t step = stamp - self->last_stamp_us;
            const int64_t periods = (step + period_us_at_1200_hz / 2) / period_us_at_1200_hz;
            if (step <= 0)
                ++self->phase.backwards;
            else
                self->phase.missed += std::max<int64_t>(0, periods - 1);
        }
        self->any = true;
        self->last_stamp_us = stamp;
        ++self->phase.points;
        self->phase.age_sum_us += now - stamp;
    }
    // What arrived since the last take.
    phase_t take() {
        std::lock_guard lock(mutex);
        return std::exchange(phase, phase_t{});
    }
};

// An application's loop on its own thread: wait, then process, over and over.
struct application_loop {
    qivra_device_t *device;
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::atomic<int64_t> longest_turn_us{0};
    std::atomic<int> failures{0};
    std::thread thread;

    explicit application_loop(qivra_device_t *d) : device(d) {
        thread = std::thread([this] {
            auto last = std::chrono::steady_clock::now();
            while (!stop) {
                (void)qivra_wait_for_callbacks(1, &device);
                failures += qivra_device_process_callbacks(device) != QIVRA_ERROR_NO_ERROR;
                ++calls;
                const auto now = std::chrono::steady_clock::now();
                const int64_t turn = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
                if (turn > longest_turn_us)
                    longest_turn_us = turn;
                last = now;
            }
        });
    }
    ~application_loop() {
        stop = true;
        thread.join();
    }
};

// An application that must lose no row makes its requests on another thread, as the header
// tells it to: one every 50 ms here. Each call takes the tracker from the loop's wait for as long
// as the call runs, and no longer: the loop goes on processing about as often, gaze arrives about
// as fresh and no more rows are lost than in the phases of the same run without the calling
// thread (control and calling phases alternate, so a machine's slower spell hits both).
TEST_F(LegacyDeviceBesideThreads, ACallingThreadTakesTheTrackerFromTheWaitOnlyForItsCalls) {
    if (std::getenv("QIVRA_EMULATED") != nullptr)
        GTEST_SKIP() << "under an emulator the module runs slower than the tracker's 1,200 Hz; the native trees "
                        "judge the pace";
    gaze_account gaze;
    gaze.sim = sim;
    ASSERT_EQ(qivra_gaze_data_subscribe(device, gaze_account::on_gaze, &gaze), QIVRA_ERROR_NO_ERROR);
    application_loop loop(device);
    ASSERT_TRUE(qivra_test::wait_for([&] { return loop.calls > 20; }));

    struct phase_result {
        gaze_account::phase_t gaze;
        long calls = 0;
        uint64_t made = 0;
        int64_t late_us = 0; // the loop's longest turn plus the tracker's lateness
        int requests = 0, refused = 0;
        int64_t longest_call_us = 0; // of the calling thread's requests
    };
    const auto run_phase = [&](bool calling) {
        phase_result r;
        std::atomic<bool> stop_calling{false};
        std::atomic<int> requests{0}, refused{0};
        std::atomic<int64_t> longest_call_us{0};
        std::thread caller;
        if (calling)
            caller = std::thread([&] {
                while (!stop_calling) {
                    qivra_track_box_t box{};
                    const auto begun = std::chrono::steady_clock::now();
                    refused += qivra_get_track_box(device, &box) != QIVRA_ERROR_NO_ERROR;
                    const int64_t took = std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - begun)
                                             .count();
                    if (took > longest_call_us)
                        longest_call_us = took;
                    ++requests;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
        (void)gaze.take();
        (void)sim_tracker_take_longest_row_delay_us(sim);
        loop.longest_turn_us = 0;
        const long calls_before = loop.calls;
        const uint64_t made_before = rows_made();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        r.made = rows_made() - made_before;
        r.calls = loop.calls - calls_before;
        r.gaze = gaze.take();
        r.late_us = loop.longest_turn_us + int64_t(sim_tracker_take_longest_row_delay_us(sim) +
                                                   sim_socket_server_take_longest_send_delay_us(server));
        stop_calling = true;
        if (caller.joinable())
            caller.join();
        r.requests = requests;
        r.refused = refused;
        r.longest_call_us = longest_call_us;
        return r;
    };
    phase_result control, beside;
    for (int round = 0; round < 2; ++round) {
        for (bool calling : {false, true}) {
            const phase_result r = run_phase(calling);
            phase_result &sum = calling ? beside : control;
            sum.gaze.points += r.gaze.points;
            sum.gaze.missed += r.gaze.missed;
            sum.gaze.backwards += r.gaze.backwards;
            sum.gaze.age_sum_us += r.gaze.age_sum_us;
            sum.calls += r.calls;
            sum.made += r.made;
            sum.late_us = std::max(sum.late_us, r.late_us);
            sum.requests += r.requests;
            sum.refused += r.refused;
            sum.longest_call_us = std::max(sum.longest_call_us, r.longest_call_us);
        }
    }
    if (control.made == 0 || beside.made == 0)
        GTEST_SKIP() << "the simulated tracker made no row in a phase (the machine held it back)";
    const auto described = [](const phase_result &r) {
        return std::to_string(r.calls) + " processing calls, " + std::to_string(r.gaze.points) + " points of " +
               std::to_string(r.made) + " rows made, mean age " + std::to_string(r.gaze.mean_age_us()) + " us, " +
               std::to_string(r.gaze.missed) + " rows lost";
    };
    const std::string trace = "control: " + described(control) + "; beside the calls: " + described(beside) + ", " +
                              std::to_string(beside.requests) + " requests, the longest " +
                              std::to_string(beside.longest_call_us) + " us";
    SCOPED_TRACE(trace);
    // Some 60 calls fit in the phases; a machine that held the loop or the tracker back longer
    // than the module's ring lasts made fewer (the control losing rows, or its rows arriving
    // late, says so too), and the phases judged nothing of the calls.
    const bool held_back = beside.late_us >= 150000 || control.late_us >= 150000 || control.gaze.missed > 0 ||
                           control.gaze.mean_age_us() > 100000;
    if (beside.requests <= 20 && held_back)
        GTEST_SKIP() << "the machine held the loop or the tracker back (by " << std::max(beside.late_us, control.late_us)
                     << " us) and the calling thread made " << beside.requests << " calls; " << trace;
    EXPECT_GT(beside.requests, 20);
    EXPECT_EQ(beside.refused, 0);
    EXPECT_EQ(loop.failures, 0);
    // Counted against what the tracker made: gaze kept coming beside the calls.
    EXPECT_GE(beside.gaze.points * 2, long(beside.made));
    EXPECT_GE(beside.calls * 4, control.calls);
    // A call has the tracker while it runs (longer on a loaded machine that holds its thread
    // back); rows then wait for it, and no longer.
    EXPECT_LE(beside.gaze.mean_age_us(),
              4 * std::max<int64_t>(control.gaze.mean_age_us(), 2000) + beside.longest_call_us);
    EXPECT_EQ(beside.gaze.backwards, 0);
    // Rows are lost by design only when the loop or the tracker is held back longer than the
    // module's ring of 255 rows (210 ms) holds; below that, beside the calls as without them,
    // none is lost.
    if (beside.late_us < 150000 && control.late_us < 150000) {
        EXPECT_LE(beside.gaze.missed, control.gaze.missed);
    }
}

// Holds the first thread that begins a send pass of the embedded server's subscriptions there,
// and counts every thread that begins one meanwhile.
struct send_pass_gate {
    std::mutex mutex;
    std::condition_variable changed;
    int began = 0;
    bool released = false;

    send_pass_gate() { device_internal::set_pause_hook(hook, this); }
    ~send_pass_gate() {
        release();
        device_internal::set_pause_hook(nullptr, nullptr);
    }
    static void hook(device_internal::pause_point_t point, void *user) {
        if (point != device_internal::pause_point_t::subscription_pass_begins)
            return;
        auto *self = static_cast<send_pass_gate *>(user);
        std::unique_lock lock(self->mutex);
        if (++self->began > 1)
            return;
        self->changed.notify_all();
        self->changed.wait(lock, [self] { return self->released; });
    }
    bool held() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [this] { return began > 0; });
    }
    int begun() {
        std::lock_guard lock(mutex);
        return began;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// While one thread processes the device (held in the embedded server's send pass), a second
// thread's processing and clearing skip the module's tick and the send pass: they never run
// beside the first.
TEST_F(LegacyDeviceBesideThreads, ASecondThreadSkipsTheProgressAnotherRuns) {
    gaze_account gaze;
    gaze.sim = sim;
    ASSERT_EQ(qivra_gaze_data_subscribe(device, gaze_account::on_gaze, &gaze), QIVRA_ERROR_NO_ERROR);
    qivra_error_t first = QIVRA_ERROR_INTERNAL;
    {
        send_pass_gate gate;
        std::thread processor([&] { first = qivra_device_process_callbacks(device); });
        const bool held = gate.held();
        if (held) {
            EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
            EXPECT_EQ(qivra_device_clear_callback_buffers(device), QIVRA_ERROR_NO_ERROR);
            EXPECT_EQ(gate.begun(), 1) << "a send pass began beside the one held";
        }
        gate.release();
        processor.join(); // before the gate goes: the held thread leaves its hook first
        ASSERT_TRUE(held) << "no processing began a send pass";
    }
    EXPECT_EQ(first, QIVRA_ERROR_NO_ERROR);
    // The device goes on as before.
    (void)gaze.take();
    ASSERT_TRUE(qivra_test::wait_for([&] {
        EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
        std::lock_guard lock(gaze.mutex);
        return gaze.phase.points > 100;
    }));
}

// Three threads process one device while a fourth waits and the test's thread runs clock
// exchanges: gaze stays in order, no processing fails and every exchange is answered (under
// ThreadSanitizer, with no report). How many rows arrive is not judged here (the case below
// judges it).
TEST_F(LegacyDeviceBesideThreads, ProcessingOnSeveralThreadsKeepsGazeInOrderAndClockExchangesAnswered) {
    gaze_account gaze;
    gaze.sim = sim;
    ASSERT_EQ(qivra_gaze_data_subscribe(device, gaze_account::on_gaze, &gaze), QIVRA_ERROR_NO_ERROR);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> processors;
    for (int i = 0; i < 3; ++i)
        processors.emplace_back([&] {
            while (!stop) {
                failures += qivra_device_process_callbacks(device) != QIVRA_ERROR_NO_ERROR;
                std::this_thread::yield();
            }
        });
    std::thread waiter([&] {
        while (!stop)
            (void)qivra_wait_for_callbacks(1, &device);
    });
    int refused = 0;
    const uint64_t made_before = rows_made();
    for (int i = 0; i < 200; ++i) {
        // TIMED_OUT: answered, but too slowly (beside three processing threads) to refine the offset.
        const qivra_error_t e = qivra_update_timesync(device);
        const bool answered = e == QIVRA_ERROR_NO_ERROR || e == QIVRA_ERROR_TIMED_OUT;
        refused += !answered;
        if (!answered) {
            for (const auto &l : log.take())
                ADD_FAILURE() << "exchange " << i << ": " << l.text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto &t : processors)
        t.join();
    waiter.join();
    const uint64_t made = rows_made() - made_before;
    const gaze_account::phase_t got = gaze.take();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(got.backwards, 0) << "of " << got.points << " points";
    EXPECT_GT(got.points, 0);
    EXPECT_GT(made, 0u);
}

// Whether this thread's gaze callback holds it (once a second) in the test below.
thread_local bool holds_its_thread = false;

// Threads that each wait and process one device, or one that processes beside others that only
// wait in a tight loop; the first thread's gaze callback holds it for 150 ms once a second, less
// than the module's ring of 210 ms lasts. Such a hold loses nothing that one thread alone, holding
// the same way, would not lose: phases of the case and of that one-thread control alternate in
// the same run (so a machine's slower spell hits both), and the case misses no more rows.
TEST_F(LegacyDeviceBesideThreads, AHeldThreadCostsOnlyItsOwnRows) {
    if (std::getenv("QIVRA_EMULATED") != nullptr)
        GTEST_SKIP() << "under an emulator the module runs slower than the tracker's 1,200 Hz; the native trees "
                        "judge the pace";
    struct held_gaze {
        gaze_account account;
        std::chrono::steady_clock::time_point last_hold{};
        static void on_gaze(const qivra_gaze_data_t *gaze, void *user) {
            auto *self = static_cast<held_gaze *>(user);
            gaze_account::on_gaze(gaze, &self->account);
            const auto now = std::chrono::steady_clock::now();
            if (!holds_its_thread || now - self->last_hold < std::chrono::seconds(1))
                return;
            self->last_hold = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    };
    held_gaze gaze;
    gaze.account.sim = sim;
    ASSERT_EQ(qivra_gaze_data_subscribe(device, held_gaze::on_gaze, &gaze), QIVRA_ERROR_NO_ERROR);

    struct phase_result {
        gaze_account::phase_t gaze;
        uint64_t made = 0;
        int64_t late_us = 0;        // the simulated tracker's lateness in making and sending rows
        int64_t making_late_us = 0; // ... in making them alone (told in the trace)
        int failures = 0;
    };
    // `processing` threads wait and process, `waiting` more only wait; the first one holds.
    const auto run_phase = [&](int processing, int waiting) {
        std::atomic<bool> stop{false};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < processing + waiting; ++i)
            threads.emplace_back([&, i] {
                holds_its_thread = i == 0;
                while (!stop) {
                    (void)qivra_wait_for_callbacks(1, &device);
                    if (i < processing)
                        failures += qivra_device_process_callbacks(device) != QIVRA_ERROR_NO_ERROR;
                }
            });
        // The first rows of a phase arrive after the last of the one before: no gap between them.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)gaze.account.take();
        (void)sim_tracker_take_longest_row_delay_us(sim);
        (void)sim_socket_server_take_longest_send_delay_us(server);
        const uint64_t made_before = rows_made();
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        phase_result r;
        r.made = rows_made() - made_before;
        r.gaze = gaze.account.take();
        r.making_late_us = int64_t(sim_tracker_take_longest_row_delay_us(sim));
        r.late_us = r.making_late_us + int64_t(sim_socket_server_take_longest_send_delay_us(server));
        stop = true;
        for (std::thread &t : threads)
            t.join();
        r.failures = failures;
        return r;
    };
    // Waits (in a tight loop, or of the other processing threads) hold nothing the owner needs,
    // and sleep while it has the progress. When they took the tracker and the channel between
    // the owner's ticks, one preempted while it held them delayed a tick beside busy processes:
    // the tight loop lost 489 of 7,236 rows where the control lost none (and before the owner
    // alone read, 2,359 and more). What is allowed beyond the control is the load's own noise:
    // under ThreadSanitizer on a loaded machine one run in eight lost 195 of some 7,200 against a
    // control's 12, so 3 in a hundred.
    struct thread_case {
        const char *name;
        int processing, waiting;
        long allowed_per_100_made; // rows missed beyond the control's
    };
    const thread_case cases[] = {
        {"four threads that wait and process", 4, 0, 3},
        {"one thread that processes beside three that only wait", 1, 3, 3},
    };
    std::string skipped; // why cases judged nothing
    int judged = 0;
    for (const thread_case &c : cases) {
        SCOPED_TRACE(c.name);
        phase_result control, beside;
        for (int round = 0; round < 2; ++round) {
            for (bool several : {false, true}) {
                const phase_result r = several ? run_phase(c.processing, c.waiting) : run_phase(1, 0);
                phase_result &sum = several ? beside : control;
                sum.gaze.points += r.gaze.points;
                sum.gaze.missed += r.gaze.missed;
                sum.gaze.backwards += r.gaze.backwards;
                sum.made += r.made;
                sum.late_us = std::max(sum.late_us, r.late_us);
                sum.making_late_us = std::max(sum.making_late_us, r.making_late_us);
                sum.failures += r.failures;
            }
        }
        const auto described = [](const phase_result &r) {
            return std::to_string(r.gaze.points) + " points of " + std::to_string(r.made) + " rows made, " +
                   std::to_string(r.gaze.missed) + " rows missed, the tracker late by " + std::to_string(r.late_us) +
                   " us (" + std::to_string(r.making_late_us) + " in making them)";
        };
        const std::string trace = "one thread: " + described(control) + "; several: " + described(beside);
        SCOPED_TRACE(trace);
        EXPECT_EQ(control.failures + beside.failures, 0);
        EXPECT_EQ(beside.gaze.backwards, 0);
        // The one thread's hold keeps the tracker's rows waiting to be sent for its 150 ms; a
        // tracker the machine held back longer than that beside one thread leaves the ring no
        // margin, and loses rows whatever the library does. So does a tracker the machine kept
        // from making its rows in time beside several threads (its making alone, which the
        // library cannot touch; a send held by a library that does not read stays judged).
        if (control.made == 0 || beside.made == 0 || control.late_us >= 200000 || beside.making_late_us >= 200000) {
            skipped += std::string(c.name) + ": the machine held the simulated tracker back; " + trace + "\n";
            continue;
        }
        ++judged;
        EXPECT_GE(beside.gaze.points * 2, long(beside.made));
        EXPECT_LE(beside.gaze.missed, control.gaze.missed + long(beside.made) * c.allowed_per_100_made / 100);
    }
    if (judged == 0)
        GTEST_SKIP() << skipped;
}

} // namespace

namespace {

// Older trackers at 1,200 Hz served in-process in one context, gaze subscribed on each; the
// lumora service, when a case starts it, comes before them and outlives them.
struct wait_only_rig {
    std::unique_ptr<lumorasim::service> service;
    std::vector<std::unique_ptr<rig>> trackers; // each its own simulated tracker and server
    counting_allocator allocator;
    recording_log log;
    qivra_api_t *api = nullptr;
    std::vector<qivra_device_t *> devices;
    std::atomic<long> points{0};

    static void on_gaze(const qivra_gaze_data_t *, void *user) { ++*static_cast<std::atomic<long> *>(user); }

    ~wait_only_rig() {
        if (::testing::Test::HasFailure())
            std::printf("the library's lines:\n%s", log.all_text().c_str());
        for (qivra_device_t *d : devices)
            EXPECT_EQ(qivra_device_destroy(d), QIVRA_ERROR_NO_ERROR);
        if (api) {
            EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
        }
        EXPECT_EQ(allocator.live(), 0);
    }
    // False with the reason when the machine kept a tracker from answering the open.
    // `slowest`: the trackers give gaze at their lowest output frequency rather than their highest.
    bool open(int count, std::string *skip, bool slowest = false) {
        qivra_custom_alloc_t a = allocator.hook();
        qivra_custom_log_t l = log.hook();
        EXPECT_EQ(qivra_api_create(&api, &a, &l), QIVRA_ERROR_NO_ERROR);
        static std::atomic<int> counter{0};
        for (int i = 0; i < count; ++i) {
            auto &t = *trackers.emplace_back(std::make_unique<rig>());
            sim_profile_t profile{};
            sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
            profile.frequency_index = slowest ? 0 : profile.frequency_count - 1;
            EXPECT_EQ(sim_tracker_create(t.sim_block.get(), sim_tracker_size(), &profile, nullptr, nullptr, &t.sim),
                      SIM_ERROR_NONE);
            const std::string name = "wait-only-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
            EXPECT_EQ(sim_socket_server_create_named(t.server_block.get(), sim_socket_server_size(), t.sim,
                                                     name.c_str(), &t.server),
                      SIM_ERROR_NONE);
            // An open is requests to the simulated tracker, each with the module's 3 s time-out: one
            // that failed because the machine held the tracker back that long is tried again.
            qivra_device_t *device = nullptr;
            qivra_error_t opened = QIVRA_ERROR_NO_ERROR;
            bool unanswered = false;
            for (int attempt = 0; attempt < 3; ++attempt) {
                const size_t before = log.all_text().size();
                opened = qivra_device_create(api, ("qivra-zvp://" + name).c_str(), &device);
                unanswered = opened != QIVRA_ERROR_NO_ERROR &&
                             log.all_text().find("TRACKER_ERROR_FIRMWARE_NO_RESPONSE", before) != std::string::npos;
                if (!unanswered)
                    break;
            }
            if (unanswered) {
                *skip = "three opens failed on a request the simulated tracker left unanswered for the module's "
                        "time-out";
                return false;
            }
            EXPECT_EQ(opened, QIVRA_ERROR_NO_ERROR);
            if (device == nullptr)
                return false;
            devices.push_back(device);
            EXPECT_EQ(qivra_gaze_data_subscribe(device, on_gaze, &points), QIVRA_ERROR_NO_ERROR);
        }
        return true;
    }
};

} // namespace

// A thread that only waits, beside one that waits and processes, is woken by what a callback
// takes. The lumora service pushes a head pose ten times a second, as the service does: where no
// callback takes head poses its channel must not wake the waiting thread at all, and where one
// does it wakes the thread once a pose, not until the processing thread has read it. This holds
// before a reconnect and after it, on one device and on several. The control is the same threads
// with the service stopped: phases without it, with it and after a reconnect alternate twice in
// the same run, so that a machine's slower spell hits each. A wait on several devices is woken as
// often as waits on each would be: beside it a thread for each device waits on it alone, and the
// wait on all returns no more often than those together (with the same margin). Each device alone,
// not the first one times the devices: the processing thread takes them in turn, so their rows
// find it waiting, and a waiting thread that only waits told of them, at different rates.
TEST(LegacyDeviceWaits, AThreadThatOnlyWaitsReturnsAsOftenWithTheServiceAsWithout) {
    if (std::getenv("QIVRA_EMULATED") != nullptr)
        GTEST_SKIP() << "under an emulator the module runs slower than the tracker's 1,200 Hz; the native trees "
                        "judge the pace";
    struct wait_case {
        const char *name;
        int devices;
        bool head_pose;
    };
    const wait_case cases[] = {
        {"one device", 1, false},
        {"two devices", 2, false},
        {"one device with head pose subscribed", 1, true},
    };
    std::string skipped; // why cases judged nothing
    int judged = 0;
    for (const wait_case &c : cases) {
        SCOPED_TRACE(c.name);
        const int count = c.devices;
        wait_only_rig w;
        std::string skip;
        if (!w.open(count, &skip))
            GTEST_SKIP() << skip;
        ASSERT_EQ(int(w.devices.size()), count);
        std::atomic<bool> stop{false};
        std::atomic<long> returns{0}, single_returns{0}, processed{0}, poses{0};
        std::atomic<int> failures{0};
        const auto loop = [&](bool processes) {
            while (!stop) {
                const qivra_error_t e = qivra_wait_for_callbacks(count, w.devices.data());
                failures += e != QIVRA_ERROR_NO_ERROR && e != QIVRA_ERROR_TIMED_OUT;
                if (!processes) {
                    ++returns;
                    continue;
                }
                for (qivra_device_t *d : w.devices)
                    failures += qivra_device_process_callbacks(d) != QIVRA_ERROR_NO_ERROR;
                ++processed;
            }
        };
        std::atomic<bool> stop_pushing{false};
        std::thread pusher;
        // Stopped and joined however the case ends, before the rig goes.
        struct joiner {
            std::atomic<bool> &stop, &stop_pushing;
            std::vector<std::thread *> threads;
            ~joiner() {
                stop = stop_pushing = true;
                for (std::thread *t : threads)
                    if (t->joinable())
                        t->join();
            }
        };
        std::thread application(loop, true), waiter(loop, false);
        // Beside a wait on several devices, a wait on each of them alone: their returns summed.
        std::vector<std::thread> singles(count > 1 ? size_t(count) : 0);
        for (size_t i = 0; i < singles.size(); ++i)
            singles[i] = std::thread([&, i] {
                while (!stop) {
                    (void)qivra_wait_for_callbacks(1, &w.devices[i]);
                    ++single_returns;
                }
            });
        joiner joined{stop, stop_pushing, {&application, &waiter, &pusher}};
        for (std::thread &t : singles)
            joined.threads.push_back(&t);

        // The waiting threads' returns a second in the phases of one kind, summed.
        struct returns_t {
            long all = 0, single = 0;
        };
        returns_t control, before, after;
        // Phases in which the machine kept the threads from running: a waiting thread's own 100 ms
        // alone return it ten times a second, and a processing loop beside a tracker at 1,200 Hz
        // goes round hundreds of times a second unless held (taking the rows in large batches,
        // it leaves the waiting threads little but their time-outs, and their counts are noise).
        std::string held;
        const auto phase = [&](const char *name, returns_t &sum) {
            const long returns_before = returns, single_before = single_returns, points_before = w.points,
                       poses_before = poses, rounds_before = processed;
            const auto begun = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
            const long got = long(double(returns - returns_before) / seconds);
            const long single_got = long(double(single_returns - single_before) / seconds);
            const long rounds = long(double(processed - rounds_before) / seconds);
            const std::string single_text =
                count > 1 ? " (the waits on each device alone " + std::to_string(single_got) + ")" : "";
            std::printf("%s, %s: the waiting thread returned %ld times a second%s over %.1f s, the processing "
                        "loop went round %ld times a second; %ld gaze points and %ld head poses came\n",
                        c.name, name, got, single_text.c_str(), seconds, rounds, long(w.points - points_before),
                        long(poses - poses_before));
            if (got < 5 || (count > 1 && single_got < 5) || rounds < 100)
                held += std::string(name) + " (" + std::to_string(got) + " returns and " + std::to_string(rounds) +
                        " processing rounds a second); ";
            sum.all += got;
            sum.single += single_got;
        };
        const auto lost_lines = [&] {
            const std::string text = w.log.all_text();
            size_t n = 0;
            for (size_t at = text.find("The lumora service was lost"); at != std::string::npos;
                 at = text.find("The lumora service was lost", at + 1))
                ++n;
            return n;
        };
        const auto on_pose = [](const qivra_head_pose_t *, void *user) { ++*static_cast<std::atomic<long> *>(user); };
        ASSERT_TRUE(qivra_test::wait_for([&] { return processed > 20 && w.points > 100; }));
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            phase("without the service", control);

            w.service = std::make_unique<lumorasim::service>("lumoraservices");
            if (!w.service->ok())
                GTEST_SKIP() << "another process serves the lumora service's name";
            stop_pushing = false;
            pusher = std::thread([&] {
                const float position[3] = {0, 0, 600}, rotation[3] = {0, 0, 0};
                while (!stop_pushing) {
                    (void)w.service->push_headpose(lumorasim::service::clock_us(), position, rotation);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
            // The modules look for the service again within their retry interval (a second).
            ASSERT_TRUE(qivra_test::wait_for(
                [&] { return w.service->count(LMSP_MESSAGE_REQUEST_INITIALIZE) >= size_t(count); }));
            if (c.head_pose) {
                // Offered once the module's connect to the service is through; kept while it is away.
                if (round == 0) {
                    ASSERT_TRUE(qivra_test::wait_for([&] {
                        return qivra_head_pose_subscribe(w.devices[0], on_pose, &poses) == QIVRA_ERROR_NO_ERROR;
                    }));
                }
                const long poses_before = poses;
                ASSERT_TRUE(qivra_test::wait_for([&] { return poses > poses_before; })) << "head poses came";
            }
            const size_t initialized = w.service->count(LMSP_MESSAGE_REQUEST_INITIALIZE);
            phase("with the service", before);

            for (qivra_device_t *d : w.devices)
                ASSERT_EQ(qivra_device_reconnect(d), QIVRA_ERROR_NO_ERROR);
            ASSERT_TRUE(qivra_test::wait_for([&] {
                return w.service->count(LMSP_MESSAGE_REQUEST_INITIALIZE) >= initialized + size_t(count);
            })) << "the modules met the service again";
            if (c.head_pose) {
                const long poses_before = poses;
                ASSERT_TRUE(qivra_test::wait_for([&] { return poses > poses_before; })) << "head poses came again";
            }
            phase("with the service, after a reconnect", after);

            // Stopped, and found lost by every device, for the next round's control.
            const size_t lost_before = lost_lines();
            stop_pushing = true;
            pusher.join();
            w.service.reset();
            ASSERT_TRUE(qivra_test::wait_for([&] { return lost_lines() >= lost_before + size_t(count); }))
                << "the modules found the service gone";
        }
        stop = stop_pushing = true;
        application.join();
        waiter.join();
        for (std::thread &t : singles)
            t.join();
        EXPECT_EQ(failures, 0);
        const long all = control.all + before.all + after.all;
        const long single_all = control.single + before.single + after.single;
        const bool within = before.all <= 3 * control.all && after.all <= 3 * control.all &&
                            (count == 1 || all <= 3 * single_all);
        if (!within && !held.empty()) {
            skipped += std::string(c.name) + ": the machine kept a waiting thread from running in " + held +
                       "the phases judged nothing\n";
            continue;
        }
        ++judged;
        EXPECT_LE(before.all, 3 * control.all) << "control " << control.all << " a second, summed";
        EXPECT_LE(after.all, 3 * control.all) << "control " << control.all << " a second, summed";
        if (count > 1) {
            EXPECT_LE(all, 3 * single_all)
                << "the waits on each device alone returned " << single_all << " times a second, summed";
        }
    }
    if (judged == 0)
        GTEST_SKIP() << skipped;
    if (!skipped.empty())
        std::printf("%s", skipped.c_str());
}

// A thread that only waits, beside one that waits and processes, is woken by what a callback
// takes, whatever a third thread calls: a caller's round trip takes the tracker's rows in while
// it waits for its answer, and the rows it buffers are told to the waiting thread once, not at
// every turn of the processing thread until that thread took them. The control is the same
// threads without the caller; phases without and with it alternate twice in the same run, so that
// a machine's slower spell hits each. The caller makes a round trip every millisecond, or one
// after another, beside a tracker at its highest output frequency and at its lowest: there a
// round trip's answer far more often than a row is all the caller reads, and an answer is
// nothing for a callback.
TEST(LegacyDeviceWaits, AThreadThatOnlyWaitsReturnsAsOftenBesideACallerAsWithout) {
    if (std::getenv("QIVRA_EMULATED") != nullptr)
        GTEST_SKIP() << "under an emulator the module runs slower than the tracker's 1,200 Hz; the native trees "
                        "judge the pace";
    const struct {
        const char *name;
        std::chrono::milliseconds pause; // after each round trip
        bool slowest;                    // the tracker at its lowest output frequency
    } paces[] = {{"a round trip every 1 ms", std::chrono::milliseconds(1), false},
                 {"round trips one after another", std::chrono::milliseconds(0), false},
                 {"a round trip every 1 ms, the slowest gaze", std::chrono::milliseconds(1), true},
                 {"round trips one after another, the slowest gaze", std::chrono::milliseconds(0), true}};
    std::string skipped; // why paces judged nothing
    int judged = 0;
    for (const auto &pace : paces) {
        SCOPED_TRACE(pace.name);
        wait_only_rig w;
        std::string skip;
        if (!w.open(1, &skip, pace.slowest))
            GTEST_SKIP() << skip;
        ASSERT_EQ(w.devices.size(), 1u);
        qivra_device_t *device = w.devices[0];
        long points_before = w.points;
        const auto r = wait_beside_caller::run(
            device, pace.name,
            [device] {
                float frequency = 0;
                return qivra_get_output_frequency(device, &frequency);
            },
            pace.pause, std::chrono::milliseconds(1000),
            // a processing loop that is not held goes round with each batch of rows at least
            pace.slowest ? 20 : 100, [&] {
                const long points = w.points;
                return ", " + std::to_string(points - std::exchange(points_before, points)) + " gaze points";
            });
        EXPECT_EQ(r.failures, 0);
        // Two phases of each kind summed; the waiting thread's own time-outs alone return it ten
        // times a second, so the constant is a few of those.
        if (r.beside > 3 * r.control + 20 && !r.held.empty()) {
            skipped += std::string(pace.name) + ": the machine kept a waiting thread from running in " + r.held +
                       "the phases judged nothing\n";
            continue;
        }
        ++judged;
        EXPECT_LE(r.beside, 3 * r.control + 20) << "control " << r.control << " a second, summed";
    }
    if (judged == 0)
        GTEST_SKIP() << skipped;
}

namespace {

// A thread that only waits on the device while `on` is set, and sleeps otherwise; with
// `first_waits`, it makes one wait first and counts it there.
std::thread waiting_while(const std::atomic<bool> &stop, const std::atomic<bool> &on, qivra_device_t *device,
                          std::atomic<int> *first_waits = nullptr) {
    return std::thread([&stop, &on, device, first_waits] {
        qivra_device_t *devices[] = {device};
        if (first_waits) {
            (void)qivra_wait_for_callbacks(1, devices);
            ++*first_waits;
        }
        while (!stop) {
            if (on)
                (void)qivra_wait_for_callbacks(1, devices);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

// Stops and joins the threads however the test ends, before the rig goes.
struct stop_and_join {
    std::atomic<bool> &stop;
    std::vector<std::thread *> threads;
    std::function<void()> wake = {};
    ~stop_and_join() {
        stop = true;
        if (wake)
            wake();
        for (std::thread *t : threads)
            t->join();
    }
};

struct phase_counts_t {
    long without = 0, with = 0;
};

// The waits that timed out (`timed_out`, of the thread `whose`) in 2 s phases without and with
// `extra` on, alternating twice so that a machine's slower spell hits each; each phase printed
// with the processing rounds and gaze points it saw.
phase_counts_t timed_out_in_phases(std::atomic<bool> &extra, const char *extra_name, const std::atomic<long> &timed_out,
                                   const char *whose, const std::atomic<long> &rounds, const std::atomic<long> &points) {
    phase_counts_t counts;
    for (int round = 0; round < 2; ++round) {
        for (const bool with : {false, true}) {
            extra = with;
            const long before = timed_out, rounds_before = rounds, points_before = points;
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            const long got = timed_out - before;
            std::printf("%s %s: %s timed out %ld times in 2 s, %ld processing rounds, %ld gaze points\n",
                        with ? "with" : "without", extra_name, whose, got, long(rounds - rounds_before),
                        long(points - points_before));
            (with ? counts.with : counts.without) += got;
        }
    }
    return counts;
}

// One simulated tracker at 1,200 Hz opened in-process with gaze subscribed, for the cases that
// count a thread's waits against a control in the same run.
class OneTrackerWaits : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("QIVRA_EMULATED") != nullptr)
            GTEST_SKIP() << "under an emulator the module runs slower than the tracker's 1,200 Hz; the native trees "
                            "judge the pace";
        std::string skip;
        if (!w.open(1, &skip))
            GTEST_SKIP() << skip;
        device = w.devices[0];
    }
    wait_only_rig w;
    qivra_device_t *device = nullptr;
};

} // namespace

// A loop of wait and process beside a caller is woken for what the caller's round trips buffer
// (its look left the connection to a call under way and watches the data signal the call raises
// as it ends), also while a thread that only waits is beside it: that thread's wait must not take
// the wake-up meant for the loop, which would sleep out its 100 ms beside 1,200 rows a second.
// The caller makes bursts of back-to-back round trips; the loop's waits that timed out are counted
// in phases without and with the thread that only waits, alternating, so that a machine's slower
// spell hits each.
TEST_F(OneTrackerWaits, ALoopBesideACallerIsWokenAsOftenWithAThreadThatOnlyWaitsAsWithout) {
    std::atomic<bool> stop{false}, only_waiting{false};
    std::atomic<long> timed_out{0}, rounds{0};
    std::atomic<int> failures{0};
    std::thread loop([&] {
        while (!stop) {
            const qivra_error_t e = qivra_wait_for_callbacks(1, &device);
            timed_out += e == QIVRA_ERROR_TIMED_OUT;
            failures += e != QIVRA_ERROR_NO_ERROR && e != QIVRA_ERROR_TIMED_OUT;
            failures += qivra_device_process_callbacks(device) != QIVRA_ERROR_NO_ERROR;
            ++rounds;
        }
    });
    std::thread waiter = waiting_while(stop, only_waiting, device);
    std::thread caller([&] {
        while (!stop) {
            for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                 !stop && std::chrono::steady_clock::now() < until;) {
                float frequency = 0;
                failures += qivra_get_output_frequency(device, &frequency) != QIVRA_ERROR_NO_ERROR;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    const stop_and_join joined{stop, {&loop, &waiter, &caller}};
    const phase_counts_t counts =
        timed_out_in_phases(only_waiting, "the thread that only waits", timed_out, "the loop's wait", rounds, w.points);
    EXPECT_EQ(failures, 0);
    // A time-out or two a phase is the machine's (the loop held past a row's interval); the fault
    // was several in each.
    EXPECT_LE(counts.with, counts.without + 2) << "the loop slept out its wait beside rows";
}

// A thread that only waits and hands each wake-up to a thread that processes (and never waits)
// is told of the tracker's rows as they come, also beside other threads that only wait: each
// wait is woken by what is delivered, not only the wait that happened to take the wake-up first
// (the other then slept out its 100 ms beside 1,200 rows a second, and the processing with it);
// also beside a dozen of them, and after their first waits found the process out of descriptors.
// The first waiting thread's time-outs are counted in phases without and with the others,
// alternating, so that a machine's slower spell hits each.
TEST_F(OneTrackerWaits, AWaitThatHandsOnIsToldAsOftenBesideOtherWaitingThreadsAsWithout) {
    const struct {
        const char *name;
        int others;
        bool first_waits_short_of_descriptors;
    } cases[] = {
        {"a second waiting thread", 1, false},
        {"twelve other waiting threads", 12, false},
        {"a second waiting thread, the first waits of both out of descriptors", 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // For the threads' first waits no descriptor can be made: the limit at the lowest free one.
        rlimit was{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
        std::atomic<int> first_waits{0};
        if (c.first_waits_short_of_descriptors) {
            const int lowest_free = dup(0);
            ASSERT_GE(lowest_free, 0);
            close(lowest_free);
            rlimit none = was;
            none.rlim_cur = rlim_t(lowest_free);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        }
        std::atomic<int> *counted_first = c.first_waits_short_of_descriptors ? &first_waits : nullptr;
        std::atomic<bool> stop{false}, others_waiting{false};
        std::atomic<long> timed_out{0}, rounds{0};
        std::atomic<int> failures{0};
        std::mutex mutex;
        std::condition_variable woken;
        bool pending = false;
        std::thread processor([&] {
            std::unique_lock lock(mutex);
            while (!stop) {
                woken.wait_for(lock, std::chrono::milliseconds(10), [&] { return pending || stop.load(); });
                if (!pending)
                    continue;
                pending = false;
                lock.unlock();
                failures += qivra_device_process_callbacks(device) != QIVRA_ERROR_NO_ERROR;
                ++rounds;
                lock.lock();
            }
        });
        const auto hand_on = [&](qivra_error_t e) {
            failures += e != QIVRA_ERROR_NO_ERROR && e != QIVRA_ERROR_TIMED_OUT;
            if (e != QIVRA_ERROR_NO_ERROR)
                return;
            std::lock_guard lock(mutex);
            pending = true;
            woken.notify_one();
        };
        std::thread waiter([&] {
            if (counted_first) {
                hand_on(qivra_wait_for_callbacks(1, &device));
                ++*counted_first;
            }
            while (!stop) {
                const qivra_error_t e = qivra_wait_for_callbacks(1, &device);
                timed_out += e == QIVRA_ERROR_TIMED_OUT;
                hand_on(e);
            }
        });
        std::vector<std::thread> others;
        for (int i = 0; i < c.others; ++i)
            others.push_back(waiting_while(stop, others_waiting, device, counted_first));
        if (counted_first) {
            EXPECT_TRUE(qivra_test::wait_for([&] { return first_waits == 1 + c.others; }));
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
        }
        stop_and_join joined{stop, {&processor, &waiter}, [&] { woken.notify_all(); }};
        for (std::thread &t : others)
            joined.threads.push_back(&t);
        const phase_counts_t counts =
            timed_out_in_phases(others_waiting, "the other waiting threads", timed_out, "the waiting thread", rounds, w.points);
        EXPECT_EQ(failures, 0);
        // A time-out or two a phase is the machine's; the fault was about ten a second.
        EXPECT_LE(counts.with, counts.without + 4) << "the waiting thread slept out its waits beside rows";
    }
}

// A thread that takes over from a loop of wait and process that stopped (the header's "take
// turns") is told of the tracker's rows a lease or two after the loop's last step, also when its
// first wait began while the loop was still in its own (that wait had left the tracker to the
// loop, and slept out its 100 ms). The control starts the new thread once the loop has ended.
TEST_F(OneTrackerWaits, AThreadTakingOverFromALoopIsToldAsSoonAsAfterTheLoopEnded) {
    constexpr int takeovers = 10;
    int timed_out_during = 0, timed_out_after = 0;
    for (int round = 0; round < takeovers; ++round) {
        for (const bool during : {true, false}) {
            std::atomic<bool> looping{true};
            std::thread loop([&] {
                while (looping) {
                    (void)qivra_wait_for_callbacks(1, &device);
                    (void)qivra_device_process_callbacks(device);
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            qivra_error_t first = QIVRA_ERROR_INTERNAL;
            const auto take_over = [&] { first = qivra_wait_for_callbacks(1, &device); };
            std::thread taker;
            if (during) {
                taker = std::thread(take_over);
                looping = false;
                loop.join();
            } else {
                looping = false;
                loop.join();
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                taker = std::thread(take_over);
            }
            taker.join();
            (during ? timed_out_during : timed_out_after) += first == QIVRA_ERROR_TIMED_OUT;
            (void)qivra_device_process_callbacks(device);
        }
    }
    std::printf("the taking thread's first wait timed out %d of %d times when it began beside the loop, %d when "
                "after\n",
                timed_out_during, takeovers, timed_out_after);
    EXPECT_LE(timed_out_during, timed_out_after + 2) << "a wait beside a loop that stopped slept out its time";
}

