// An older tracker opened by its URL through the public API alone, end to end: the simulated
// tracker behind its socket front end, the library's legacy platform module, the embedded
// server and the PRP client in between. No lumora service runs (the module starts without it).
// The module looks for the service by its fixed name, so the program takes a network namespace of
// its own (as root; otherwise the suite holds the CTest lock of that name and a test skips when
// another process has that name, since the module would meet that process's service).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/core/device.h"
#include "tests/client/api/api_test_support.h"
#include "tests/client/api/tracker_roads.h"
#include "tests/support/common/blocking_calls.h"
#include "tests/support/common/private_network.h"
#include "tests/support/lumorasim/lumora_sim.h"
#include "tests/support/simtracker/sim_socket.h"
#include "tests/support/simtracker/sim_wearable_combined.h"
#include "tests/support/simtracker/sim_wire.h"

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool private_network = qivra_test::enter_private_network();

constexpr int64_t period_us_at_1200_hz = 1000000 / 1200;

// Gaps in a stream's timestamps at 1,200 Hz from `from` on: a step of more than one and a half
// periods, or none at all.
int gaps_in(const std::vector<int64_t> &timestamps, size_t from) {
    int gaps = 0;
    for (size_t i = from + 1; i < timestamps.size(); ++i) {
        const int64_t step = timestamps[i] - timestamps[i - 1];
        gaps += step <= 0 || step > period_us_at_1200_hz * 3 / 2;
    }
    return gaps;
}

int gaps_in_points(const std::vector<qivra_gaze_point_t> &points, size_t from) {
    std::vector<int64_t> stamps;
    for (const auto &p : points) stamps.push_back(p.timestamp_us);
    return gaps_in(stamps, from);
}

struct block_free {
    void operator()(void *p) const { std::free(p); }
};

struct gaze_points {
    std::vector<qivra_gaze_point_t> points;
    static void on_gaze(const qivra_gaze_point_t *point, void *user) {
        static_cast<gaze_points *>(user)->points.push_back(*point);
    }
};

// An application allocator whose blocks are 8-byte aligned and never 16-byte aligned.
struct eight_aligned_allocator {
    std::atomic<int> live{0};
    static void *malloc_func(void *self, size_t size) {
        auto *raw = static_cast<uint8_t *>(std::malloc(size + 16));
        if (!raw)
            return nullptr;
        uint8_t *block = raw + 8;
        if (reinterpret_cast<uintptr_t>(block) % 16 == 0)
            block += 8;
        std::memcpy(block - sizeof raw, &raw, sizeof raw);
        ++static_cast<eight_aligned_allocator *>(self)->live;
        return block;
    }
    static void free_func(void *self, void *pointer) {
        if (!pointer)
            return;
        uint8_t *raw = nullptr;
        std::memcpy(&raw, static_cast<uint8_t *>(pointer) - sizeof raw, sizeof raw);
        std::free(raw);
        --static_cast<eight_aligned_allocator *>(self)->live;
    }
};

struct LegacyDevice : ::testing::Test {
    counting_allocator allocator;
    recording_log log;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;
    sim_profile_t profile{};
    std::unique_ptr<void, block_free> sim_block, server_block;
    sim_tracker_t *sim = nullptr;
    sim_socket_server_t *server = nullptr;
    std::string name;

    void SetUp() override {
        if (!lumorasim::service("lumoraservices").ok())
            GTEST_SKIP() << "another process serves the lumora service's name";
        qivra_custom_alloc_t a = allocator.hook();
        qivra_custom_log_t l = log.hook();
        ASSERT_EQ(qivra_api_create(&api, &a, &l), QIVRA_ERROR_NO_ERROR);
        static std::atomic<int> counter{0};
        name = "e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
        profile.frequency_index = profile.frequency_count - 1; // 1,200 Hz
        ASSERT_EQ(profile.frequencies[profile.frequency_index].output, 1200u);
        shape(profile);
        sim_block.reset(std::malloc(sim_tracker_size()));
        ASSERT_EQ(sim_tracker_create(sim_block.get(), sim_tracker_size(), &profile, nullptr, nullptr, &sim),
                  SIM_ERROR_NONE);
        listen();
    }
    // Lets a suite make another tracker of the simulator's default one.
    virtual void shape(sim_profile_t &) {}
    void TearDown() override {
        if (HasFailure())
            std::printf("the library's lines:\n%s", log.all_text().c_str());
        if (device) {
            EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        }
        if (server)
            sim_socket_server_destroy(server);
        if (sim)
            sim_tracker_destroy(sim);
        if (api) {
            EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
            EXPECT_EQ(allocator.live(), 0) << "module block, server and client given back";
        }
    }
    void listen() {
        server_block.reset(std::malloc(sim_socket_server_size()));
        ASSERT_EQ(
            sim_socket_server_create_named(server_block.get(), sim_socket_server_size(), sim, name.c_str(), &server),
            SIM_ERROR_NONE);
    }
    std::string url() const { return "qivra-zvp://" + name; }
    // The lines logged since the last look.
    tracker_roads::lines_fn lines() {
        return [this] {
            std::vector<std::string> out;
            for (auto &l : log.take())
                out.push_back(l.text);
            return out;
        };
    }
    // Opens the device, gathers `points` gaze points, then takes the tracker away: the next
    // processing finds the connection gone.
    void gaze_then_unplug(gaze_points &got, size_t points) {
        ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
        ASSERT_EQ(qivra_gaze_point_subscribe(device, gaze_points::on_gaze, &got), QIVRA_ERROR_NO_ERROR);
        ASSERT_EQ(poll_until([&] { return got.points.size() >= points; }), QIVRA_ERROR_NO_ERROR);
        sim_socket_server_destroy(server);
        server = nullptr;
        EXPECT_EQ(poll_until([] { return false; }), QIVRA_ERROR_CONNECTION_FAILED);
    }
    // The longest time between two of poll_until's turns, for judging whether it kept its pace.
    std::chrono::steady_clock::duration longest_turn{};
    // The waits poll_until's processing calls asked the kernel for, in all: processing never waits.
    long waits = 0;
    // The application's loop: process every `every` (50 ms) until `done` holds or 30 s pass (what
    // the library does in milliseconds; a loaded machine under an emulator takes seconds).
    qivra_error_t poll_until(const std::function<bool()> &done, std::chrono::milliseconds every = 50ms) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        longest_turn = {};
        auto last = std::chrono::steady_clock::now();
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(every);
            qivra_error_t result = QIVRA_ERROR_NO_ERROR;
            waits += qivra_test::blocking_calls_of([&] { result = qivra_device_process_callbacks(device); });
            if (result != QIVRA_ERROR_NO_ERROR)
                return result;
            const auto now = std::chrono::steady_clock::now();
            longest_turn = std::max(longest_turn, now - last);
            last = now;
        }
        return done() ? QIVRA_ERROR_NO_ERROR : QIVRA_ERROR_TIMED_OUT;
    }
    // How far behind its rows the simulated tracker reached the module since the last call: its
    // thread's lateness plus the time its bytes waited in the socket front end.
    std::chrono::microseconds tracker_delay() {
        return std::chrono::microseconds(sim_tracker_take_longest_row_delay_us(sim) +
                                         sim_socket_server_take_longest_send_delay_us(server));
    }
    // The module's gaze ring holds 255 rows, about 210 ms at 1,200 Hz: rows that pile up longer
    // than that between two of the application's turns are lost by design. They pile up when a
    // loaded machine holds the test's own loop back, and also when it holds the simulated
    // tracker back, which then catches up in a burst (a real tracker keeps its pace). So gaze
    // is gathered again, up to five times, while a try came out broken with the longest turn plus
    // the tracker's lateness at 150 ms or more; what comes at pace must arrive whole. Each try
    // counts `count` points from its second turn on: rows that came late before it have been
    // read by then.
    enum class pace { kept, missed, failed };
    std::chrono::microseconds tracker_late{};
    std::chrono::milliseconds pace_span{};
    size_t counted_from = 0; // where the points of the last try begin
    pace gather_at_pace(gaze_points &got, size_t count) {
        return gather_at_pace([&] { return got.points.size(); }, [&] { got.points.clear(); }, count, 50ms, 150ms,
                              [&] { return gaps_in_points(got.points, counted_from + 60) == 0; });
    }
    // The same for any records: `size` counts what arrived (the least of several streams),
    // `clear` forgets it, `whole` tells a try that lost nothing; turns every `every`, kept pace
    // while turn and lateness stay below `span`.
    pace gather_at_pace(const std::function<size_t()> &size, const std::function<void()> &clear, size_t count,
                        std::chrono::milliseconds every, std::chrono::milliseconds span,
                        const std::function<bool()> &whole) {
        pace_span = span;
        for (int attempt = 0; attempt < 5; ++attempt) {
            clear();
            (void)tracker_delay();
            int turns = 0;
            bool counting = false;
            const qivra_error_t polled = poll_until(
                [&] {
                    if (!counting && turns++ == 1) {
                        counting = true;
                        counted_from = size();
                    }
                    return counting && size() >= counted_from + count;
                },
                every);
            EXPECT_EQ(polled, QIVRA_ERROR_NO_ERROR);
            if (polled != QIVRA_ERROR_NO_ERROR)
                return pace::failed;
            tracker_late = tracker_delay();
            if (longest_turn + tracker_late < span || whole())
                return pace::kept;
        }
        return pace::missed;
    }
    // Why no try could be judged: the pace the last one missed.
    std::string pace_missed() const {
        return "rows were lost in five tries while the application or the simulated tracker missed its pace, the "
               "last: " +
               pace_trace() + ", together " + std::to_string(pace_span.count()) +
               " ms or more of the 210 ms the module's ring of 1,200 Hz rows holds";
    }
    void expect_unbroken_at_pace(gaze_points &got, size_t count);
    std::string pace_trace() const {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        return "longest turn " + std::to_string(duration_cast<milliseconds>(longest_turn).count()) +
               " ms, tracker late by " + std::to_string(duration_cast<milliseconds>(tracker_late).count()) + " ms";
    }
};

size_t lines_at_most(recording_log &log, qivra_log_level_t level, const std::string &part = "") {
    return log.at_most(level, part);
}

// Every gaze point of a second at 1,200 Hz arrives, valid, in order and without a gap, although
// the application looks only every 50 ms.
void expect_unbroken(const std::vector<qivra_gaze_point_t> &points, size_t from) {
    for (size_t i = from + 1; i < points.size(); ++i) EXPECT_EQ(points[i].validity, 1) << i;
    EXPECT_EQ(gaps_in_points(points, from), 0) << "of " << points.size() - from << " points";
}

// `count` points gathered at pace (see gather_at_pace) arrive whole; the test is skipped when
// no try kept its pace. The last statement of a test: a skip or failure here ends it.
void LegacyDevice::expect_unbroken_at_pace(gaze_points &got, size_t count) {
    const pace kept = gather_at_pace(got, count + 60);
    ASSERT_NE(kept, pace::failed);
    if (kept == pace::missed)
        GTEST_SKIP() << pace_missed();
    SCOPED_TRACE(pace_trace());
    // The first rows may be from before the subscription settled; judge the rest.
    expect_unbroken(got.points, counted_from + 60);
}

TEST_F(LegacyDevice, OpensByUrlWithItsInformationAndEveryGazePointAt1200Hz) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    qivra_device_info_t info{};
    ASSERT_EQ(qivra_get_device_info(device, &info), QIVRA_ERROR_NO_ERROR);
    EXPECT_STREQ(info.serial_number, profile.serial);
    EXPECT_STREQ(info.model, profile.model);
    EXPECT_STREQ(info.firmware_version, profile.firmware);
    EXPECT_STREQ(info.runtime_build_version, "Legacy ZVP (3.2.0/8784)");
    qivra_supported_t supported = QIVRA_NOT_SUPPORTED;
    ASSERT_EQ(qivra_stream_supported(device, QIVRA_STREAM_GAZE_POINT, &supported), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QIVRA_SUPPORTED);

    if (std::getenv("QIVRA_EMULATED") != nullptr)
        GTEST_SKIP() << "under an emulator the module runs slower than the tracker's 1,200 Hz; the native trees "
                        "judge the rate";
    gaze_points got;
    ASSERT_EQ(qivra_gaze_point_subscribe(device, gaze_points::on_gaze, &got), QIVRA_ERROR_NO_ERROR);
    expect_unbroken_at_pace(got, 1200);
}

// A lumora service that takes the connection and then says nothing (a stopped process) costs the
// application nothing: the open does not wait for it beyond a short bring-up (the connect is left
// under way), no processing call asks for a wait while it is tried again and given up, and every
// gaze point at 1,200 Hz arrives.
TEST_F(LegacyDevice, AServiceThatSaysNothingCostsNoGazePoint) {
    lumorasim::service stopped("lumoraservices");
    ASSERT_TRUE(stopped.ok());
    stopped.hold();
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_DEBUG, "The lumora service has not answered yet"), 1u)
        << "the open gives the service its short bring-up and leaves the connect under way to processing";
    gaze_points got;
    ASSERT_EQ(qivra_gaze_point_subscribe(device, gaze_points::on_gaze, &got), QIVRA_ERROR_NO_ERROR);
    // Long enough for the connect left from the open to be given up (1 s) and tried again.
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    ASSERT_EQ(poll_until([&] { return std::chrono::steady_clock::now() > end; }), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(waits, 0) << "no processing call waits for the service";
    if (std::getenv("QIVRA_EMULATED") != nullptr)
        GTEST_SKIP() << "under an emulator the module runs slower than the tracker's 1,200 Hz; the native trees "
                        "judge the rate";
    expect_unbroken_at_pace(got, 2400);
}

TEST_F(LegacyDevice, FunctionsOnlyOlderTrackersHaveReachTheTracker) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    std::vector<qivra_stream_type_t> types;
    ASSERT_EQ(qivra_enumerate_stream_types(
                  device,
                  [](const qivra_stream_type_t *t, void *user) {
                      static_cast<std::vector<qivra_stream_type_t> *>(user)->push_back(*t);
                  },
                  &types),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(types.size(), size_t(__builtin_popcount(profile.stream_types)));
    bool gaze = false;
    for (const auto &t : types)
        gaze |= t.stream_id == QIVRA_STREAM_ID_GAZE;
    EXPECT_TRUE(gaze);

    int columns = 0;
    ASSERT_EQ(qivra_enumerate_stream_type_columns(
                  device, QIVRA_STREAM_ID_GAZE,
                  [](const qivra_stream_type_column_t *, void *user) { ++*static_cast<int *>(user); }, &columns),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_GT(columns, 0);

    // Raw gaze is the module's own stream: its records come through processing as well.
    std::atomic<int> raw{0};
    ASSERT_EQ(qivra_gaze_raw_subscribe(
                  device, [](const qivra_gaze_raw_t *, void *user) { ++*static_cast<std::atomic<int> *>(user); }, &raw),
              QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(poll_until([&] { return raw >= 100; }), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_gaze_raw_unsubscribe(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_gaze_raw_unsubscribe(device), QIVRA_ERROR_NOT_SUBSCRIBED);
}

// A list of names larger than the module's response area (ten of 1,300 bytes) reaches the
// application whole.
TEST_F(LegacyDevice, IlluminationModesLargerThanTheResponseAreaArriveWhole) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    std::vector<std::string> modes;
    for (int i = 0; i < 10; ++i)
        modes.push_back("mode" + std::to_string(i) + std::string(1300, char('a' + i)));
    sim::writer list;
    list.string_vec(modes);
    ASSERT_EQ(sim_tracker_set_answer(sim, 2030, 0, list.bytes.data(), list.bytes.size(), 0, 1), SIM_ERROR_NONE);
    std::vector<std::string> got;
    ASSERT_EQ(qivra_enumerate_illumination_modes(
                  device, [](const char *mode, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(mode); },
                  &got),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(got, modes);
}

TEST_F(LegacyDevice, ClosedTrackerGivesConnectionFailedThenReconnectBringsGazeBack) {
    gaze_points got;
    ASSERT_NO_FATAL_FAILURE(gaze_then_unplug(got, 100));
    // Nobody listens: the reconnect fails and the device stays.
    EXPECT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_CONNECTION_FAILED);

    listen();
    ASSERT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
    // Under an emulator the module falls behind the tracker's pace: gaze coming back is what can be
    // judged there; the native trees also judge half a second of it whole.
    if (std::getenv("QIVRA_EMULATED") != nullptr) {
        const size_t before = got.points.size();
        ASSERT_EQ(poll_until([&] { return got.points.size() >= before + 100; }), QIVRA_ERROR_NO_ERROR);
        return;
    }
    expect_unbroken_at_pace(got, 600);
}


// A stream callback that keeps each record's timestamp in the vector it is given.
template <class Record, int64_t Record::*timestamp> void stamp(const Record *record, void *timestamps) {
    static_cast<std::vector<int64_t> *>(timestamps)->push_back(record->*timestamp);
}

// Four gaze streams make four packages of every row: one processing call every 100 ms must still
// bring all that the module's ring holds, not what one turn of the embedded server can take.
TEST_F(LegacyDevice, FourGazeStreamsProcessedEvery100MsLoseNoRow) {
    if (std::getenv("QIVRA_EMULATED") != nullptr)
        GTEST_SKIP() << "under an emulator the module runs slower than the tracker's 1,200 Hz";
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    std::vector<int64_t> seen[4];
    ASSERT_EQ(qivra_gaze_point_subscribe(device, stamp<qivra_gaze_point_t, &qivra_gaze_point_t::timestamp_us>, &seen[0]),
              QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(
        qivra_gaze_origin_subscribe(device, stamp<qivra_gaze_origin_t, &qivra_gaze_origin_t::timestamp_us>, &seen[1]),
        QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_eye_position_normalized_subscribe(
                  device, stamp<qivra_eye_position_normalized_t, &qivra_eye_position_normalized_t::timestamp_us>,
                  &seen[2]),
              QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(
        qivra_gaze_data_subscribe(device, stamp<qivra_gaze_data_t, &qivra_gaze_data_t::tracker_timestamp_us>, &seen[3]),
        QIVRA_ERROR_NO_ERROR);
    const auto fewest = [&] {
        size_t n = seen[0].size();
        for (const auto &s : seen)
            n = std::min(n, s.size());
        return n;
    };
    // A turn and the tracker's lateness together stay below the ring's 212 ms.
    const auto whole = [&] {
        for (const auto &s : seen)
            if (gaps_in(s, counted_from + 60) != 0) return false;
        return true;
    };
    const pace kept = gather_at_pace(fewest, [&] { for (auto &s : seen) s.clear(); }, 1200 + 60, 100ms, 190ms, whole);
    ASSERT_NE(kept, pace::failed);
    if (kept == pace::missed)
        GTEST_SKIP() << pace_missed();
    SCOPED_TRACE(pace_trace());
    for (const auto &s : seen)
        EXPECT_EQ(gaps_in(s, counted_from + 60), 0) << "of " << s.size() << " records";
    for (const auto &l : log.take()) {
        EXPECT_EQ(l.text.find("Failed to allocate message"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("since the last line: the application's processing fell behind"), std::string::npos)
            << l.text;
    }
}

// The older generation: no presence stream of its own, so the module derives presence from gaze,
// here at 600 Hz (the gaze ring's 255 rows span the 300 ms the rule looks back over only up to
// about 850 Hz).
struct OlderGenerationDevice : LegacyDevice {
    void shape(sim_profile_t &p) override {
        std::strcpy(p.generation, "KX8");
        p.stream_types &= ~SIM_STREAM_BIT(SIM_STREAM_PRESENCE);
        p.frequency_index = 3;
        ASSERT_EQ(p.frequencies[p.frequency_index].output, 600u);
    }
};

// The first record, the state at the subscribe, is on the application's clock like those after
// it: no record carries a time from before the subscribe or after its own delivery.
TEST_F(OlderGenerationDevice, OffersPresenceDerivedFromGazeAndDeliversIt) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    qivra_supported_t supported = QIVRA_NOT_SUPPORTED;
    ASSERT_EQ(qivra_stream_supported(device, QIVRA_STREAM_USER_PRESENCE, &supported), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QIVRA_SUPPORTED);
    struct presence_log {
        qivra_api_t *api;
        std::vector<qivra_user_presence_status_t> statuses;
        std::vector<std::pair<int64_t, int64_t>> stamped_delivered;
    } seen{api, {}, {}};
    auto presence = [](qivra_user_presence_status_t status, int64_t timestamp, void *user) {
        auto *got = static_cast<presence_log *>(user);
        int64_t now = 0;
        qivra_system_clock(got->api, &now);
        got->statuses.push_back(status);
        got->stamped_delivered.push_back({timestamp, now});
    };
    int64_t subscribed = 0;
    ASSERT_EQ(qivra_system_clock(api, &subscribed), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_user_presence_subscribe(device, presence, &seen), QIVRA_ERROR_NO_ERROR);
    // The simulated user looks at the screen: valid gaze makes them present.
    ASSERT_EQ(poll_until([&] {
                  return std::find(seen.statuses.begin(), seen.statuses.end(), QIVRA_USER_PRESENCE_STATUS_PRESENT) !=
                         seen.statuses.end();
              }),
              QIVRA_ERROR_NO_ERROR);
    // The offset is known to half the chosen exchange's round trip, at most 3 ms either way.
    for (const auto &[stamped, delivered] : seen.stamped_delivered) {
        EXPECT_GE(stamped, subscribed - 3000);
        EXPECT_LE(stamped, delivered + 3000);
    }
    EXPECT_EQ(qivra_user_presence_unsubscribe(device), QIVRA_ERROR_NO_ERROR);
}

TEST_F(LegacyDevice, NoTrackerAtTheUrlGivesConnectionFailed) {
    const std::string nobody = "qivra-zvp://" + name + "-nobody";
    EXPECT_EQ(qivra_device_create(api, nobody.c_str(), &device), QIVRA_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(device, nullptr);
}

// An older tracker served in-process that answers every clock read 30 ms late (its clock 11 days
// from the application's): no exchange is kept, yet its rows are stamped on the application's
// clock, not earlier than their making by more than a millisecond, never later than their
// delivery and never earlier than the row before; the device said once, at warning, that its
// clock is not synchronised.
struct LegacyDeviceLateClock : LegacyDevice {
    void shape(sim_profile_t &p) override { p.clock_start_us = 1'000'000'000'000ULL; }
};

TEST_F(LegacyDeviceLateClock, StampsAreBoundedByTheRowsArrival) {
    ASSERT_EQ(sim_socket_server_timesync_fault(server, SIM_TIMESYNC_SPLIT, 0), SIM_ERROR_NONE);
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    size_t said = 0;
    for (const auto &l : log.take())
        said += l.level == QIVRA_LOG_LEVEL_WARNING && l.text.find("could not be synchronised") != std::string::npos;
    EXPECT_EQ(said, 1u);
    // The true offset, read off both clocks at once (to a few microseconds).
    int64_t before = 0, after = 0;
    qivra_system_clock(api, &before);
    const auto tracker_now = int64_t(sim_tracker_clock_us(sim));
    qivra_system_clock(api, &after);
    const int64_t offset = (before + after) / 2 - tracker_now;
    struct row {
        int64_t tracker, stamp, delivered;
    };
    struct sink {
        qivra_api_t *api;
        std::vector<row> rows;
    } got{api, {}};
    auto on_gaze = [](const qivra_gaze_data_t *g, void *user) {
        auto *s = static_cast<sink *>(user);
        int64_t now = 0;
        qivra_system_clock(s->api, &now);
        s->rows.push_back({g->tracker_timestamp_us, g->system_timestamp_us, now});
    };
    ASSERT_EQ(qivra_gaze_data_subscribe(device, on_gaze, &got), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(poll_until([&] { return got.rows.size() >= 600; }), QIVRA_ERROR_NO_ERROR);
    size_t early = 0, late = 0, back = 0;
    for (size_t i = 0; i < got.rows.size(); ++i) {
        const row &r = got.rows[i];
        early += r.stamp < r.tracker + offset - 1000;
        late += r.stamp > r.delivered;
        back += i > 0 && r.stamp < got.rows[i - 1].stamp;
    }
    EXPECT_EQ(early, 0u) << "of " << got.rows.size() << "; first stamp " << got.rows[0].stamp << ", made at "
                         << got.rows[0].tracker + offset;
    EXPECT_EQ(late, 0u) << "of " << got.rows.size();
    EXPECT_EQ(back, 0u) << "of " << got.rows.size();
    EXPECT_EQ(qivra_gaze_data_unsubscribe(device), QIVRA_ERROR_NO_ERROR);
}

// Blocks the application hands out only 8-byte aligned: the library aligns what it needs inside
// them, so the older tracker opens, delivers gaze and gives every block back.
TEST_F(LegacyDevice, AnApplicationAllocatorOfEightByteAlignedBlocksServes) {
    eight_aligned_allocator eight;
    const qivra_custom_alloc_t hook{&eight, eight_aligned_allocator::malloc_func, eight_aligned_allocator::free_func};
    qivra_api_t *own_api = nullptr;
    ASSERT_EQ(qivra_api_create(&own_api, &hook, nullptr), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_device_create(own_api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    gaze_points got;
    ASSERT_EQ(qivra_gaze_point_subscribe(device, gaze_points::on_gaze, &got), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(poll_until([&] { return got.points.size() >= 10; }), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
    device = nullptr;
    EXPECT_EQ(qivra_api_destroy(own_api), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(eight.live.load(), 0);
}

} // namespace

namespace {

// Unplugged, an older tracker is reported as a runtime's is: the processing call that finds it
// gone gives its one line at error with the cause and one warning that it is lost; the first
// failed reconnect says why in one "Could not reconnect" warning, its failure line and the
// retries that fail alike at debug level, and the return is one line at info.
TEST_F(LegacyDevice, AnUnpluggedTrackerSaysSoOnceAndRetriesAtDebug) {
    gaze_points got;
    ASSERT_NO_FATAL_FAILURE(gaze_then_unplug(got, 10));
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_ERROR), 1u);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_ERROR,
                            "in function \"qivra_device_process_callbacks\": the connection was lost"),
              1u);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_WARNING, "Connection to \"" + url() + "\" lost"), 1u);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_WARNING), 2u);
    EXPECT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_WARNING, "Could not reconnect to \"" + url() + "\""), 1u);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_WARNING), 3u) << "the failed reconnect's own line is at debug";
    for (int retry = 0; retry < 3; ++retry)
        EXPECT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_WARNING), 3u) << "retries that fail alike say it at debug level";
    listen();
    ASSERT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_INFO, "Connection to \"" + url() + "\" is back"), 1u);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_WARNING), 3u);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_ERROR), 1u);
}

// Requests on an older tracker known lost give CONNECTION_FAILED, as a runtime device's do, each
// with its one line at error naming the loss; the reconnect then serves them again.
TEST_F(LegacyDevice, RequestsOnALostTrackerGiveConnectionFailedWithOneLineEach) {
    gaze_points got;
    ASSERT_NO_FATAL_FAILURE(gaze_then_unplug(got, 10));
    const struct {
        const char *function;
        std::function<qivra_error_t()> call;
    } requests[] = {
        {"qivra_get_output_frequency", [&] { float f = 0; return qivra_get_output_frequency(device, &f); }},
        {"qivra_set_output_frequency", [&] { return qivra_set_output_frequency(device, 60.0f); }},
        {"qivra_get_display_area", [&] { qivra_display_area_t a{}; return qivra_get_display_area(device, &a); }},
        {"qivra_update_timesync", [&] { return qivra_update_timesync(device); }},
        {"qivra_get_illumination_mode",
         [&] { char mode[QIVRA_NAME_SIZE]; return qivra_get_illumination_mode(device, mode); }},
        // States the module keeps from the tracker's notifications: a kept value is no answer
        // from a tracker that is gone.
        {"qivra_get_state_bool",
         [&] { int32_t v = 0; return qivra_get_state_bool(device, QIVRA_STATE_CALIBRATION_ACTIVE, &v); }},
        {"qivra_get_state_uint32",
         [&] { uint32_t v = 0; return qivra_get_state_uint32(device, QIVRA_STATE_CALIBRATION_ID, &v); }},
    };
    for (const auto &r : requests) {
        SCOPED_TRACE(r.function);
        log.take();
        EXPECT_EQ(r.call(), QIVRA_ERROR_CONNECTION_FAILED);
        std::vector<std::string> errors;
        for (const auto &l : log.take())
            if (l.level == QIVRA_LOG_LEVEL_ERROR)
                errors.push_back(l.text);
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        EXPECT_NE(errors[0].find(std::string("(00000005) in function \"") + r.function + "\": the connection was lost"),
                  std::string::npos)
            << errors[0];
    }
    listen();
    ASSERT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
    float frequency = 0;
    EXPECT_EQ(qivra_get_output_frequency(device, &frequency), QIVRA_ERROR_NO_ERROR);
}

// Without the lumora service an older tracker opens with no error line (the service is
// optional), and head pose, refused while the service is away, was never subscribed.
TEST_F(LegacyDevice, WithoutTheServiceHeadPoseIsRefusedAndWasNeverSubscribed) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_ERROR), 0u);
    const auto pose = [](const qivra_head_pose_t *, void *) {};
    EXPECT_EQ(qivra_head_pose_subscribe(device, pose, nullptr), QIVRA_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qivra_head_pose_unsubscribe(device), QIVRA_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_ERROR, "QIVRA_ERROR_NOT_SUPPORTED"), 1u) << "the refused subscribe";
    // What only the service gives is not available, in one line naming the cause.
    const size_t before = lines_at_most(log, QIVRA_LOG_LEVEL_ERROR);
    qivra_display_info_t display{};
    EXPECT_EQ(qivra_get_display_info(device, &display), QIVRA_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_ERROR), before + 1);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_ERROR,
                            "(00000004) in function \"qivra_get_display_info\": the lumora service is not reachable"),
              1u);
}

// The service killed under an idle application: its dead channel leaves the wait, so waits take
// their time instead of returning at once; a reconnect then keeps the tracker, which serves on;
// and the service started again brings head pose back without a reconnect.
TEST_F(LegacyDevice, AKilledServiceNeitherSpinsTheWaitNorCostsTheTrackerAndComesBack) {
    auto service = std::make_unique<lumorasim::service>("lumoraservices");
    ASSERT_TRUE(service->ok());
    // The service held through the open, as a loaded machine holds it: the open's short bring-up
    // passes and the connect is left under way.
    service->hold();
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    service->release();
    const auto offered = [&] {
        qivra_supported_t supported = QIVRA_NOT_SUPPORTED;
        return qivra_stream_supported(device, QIVRA_STREAM_HEAD_POSE, &supported) == QIVRA_ERROR_NO_ERROR &&
               supported == QIVRA_SUPPORTED;
    };
    // A connect still under way after the open's short bring-up is finished by processing: the
    // device has met the service before the service is killed, or there is no service to lose.
    ASSERT_EQ(poll_until(offered), QIVRA_ERROR_NO_ERROR) << "the device met the service";
    service.reset();
    ASSERT_EQ(poll_until([&] { return lines_at_most(log, QIVRA_LOG_LEVEL_WARNING, "lumora service was lost") > 0; }),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_WARNING, "lumora service was lost"), 1u);
    int timed_out = 0;
    for (int wait = 0; wait < 5; ++wait) {
        timed_out += qivra_wait_for_callbacks(1, &device) == QIVRA_ERROR_TIMED_OUT;
        ASSERT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
    }
    EXPECT_EQ(timed_out, 5) << "nothing subscribed: every wait takes its time";

    ASSERT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR) << "the tracker answers";
    gaze_points got;
    ASSERT_EQ(qivra_gaze_point_subscribe(device, gaze_points::on_gaze, &got), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(poll_until([&] { return got.points.size() >= 100; }), QIVRA_ERROR_NO_ERROR);

    // The service started again is found by processing alone, at its pace, and head pose flows.
    service = std::make_unique<lumorasim::service>("lumoraservices");
    ASSERT_TRUE(service->ok());
    ASSERT_EQ(poll_until(offered), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_WARNING, "lumora service is back"), 1u);
    std::atomic<int> poses{0};
    const auto on_pose = [](const qivra_head_pose_t *, void *user) { ++*static_cast<std::atomic<int> *>(user); };
    ASSERT_EQ(qivra_head_pose_subscribe(device, on_pose, &poses), QIVRA_ERROR_NO_ERROR);
    const float position[3] = {0, 0, 600}, rotation[3] = {0, 0, 0};
    ASSERT_EQ(poll_until([&] { return service->push_headpose(1, position, rotation) && poses > 0; }),
              QIVRA_ERROR_NO_ERROR);
}

// Gaze and head pose subscribed, the service stopped, the device reconnected: the reconnect
// brings gaze back at the tracker's pace, keeps head pose wanted with one line saying so, and
// head pose flows again once the service is back, with no processing call failing on the way.
TEST_F(LegacyDevice, AReconnectWithoutTheServiceRestoresGazeAndHeadPoseComesBackWithIt) {
    auto service = std::make_unique<lumorasim::service>("lumoraservices");
    ASSERT_TRUE(service->ok());
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    gaze_points got;
    std::atomic<int> poses{0};
    const auto on_pose = [](const qivra_head_pose_t *, void *user) { ++*static_cast<std::atomic<int> *>(user); };
    ASSERT_EQ(qivra_gaze_point_subscribe(device, gaze_points::on_gaze, &got), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_head_pose_subscribe(device, on_pose, &poses), QIVRA_ERROR_NO_ERROR);
    const float position[3] = {0, 0, 600}, rotation[3] = {0, 0, 0};
    ASSERT_EQ(poll_until([&] { return service->push_headpose(1, position, rotation) && poses > 0; }),
              QIVRA_ERROR_NO_ERROR);

    service.reset();
    ASSERT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_WARNING, "Head pose stays subscribed"), 1u);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_ERROR), 0u) << "nothing failed";
    const pace kept = std::getenv("QIVRA_EMULATED") != nullptr ? pace::missed : gather_at_pace(got, 600 + 60);
    ASSERT_NE(kept, pace::failed);
    if (kept == pace::kept) {
        SCOPED_TRACE(pace_trace());
        expect_unbroken(got.points, counted_from + 60);
    } else {
        const size_t before = got.points.size();
        ASSERT_EQ(poll_until([&] { return got.points.size() >= before + 100; }), QIVRA_ERROR_NO_ERROR);
    }

    poses = 0;
    service = std::make_unique<lumorasim::service>("lumoraservices");
    ASSERT_TRUE(service->ok());
    ASSERT_EQ(poll_until([&] { return service->push_headpose(1, position, rotation) && poses > 0; }),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_WARNING, "Head pose stays subscribed"), 1u);
}

// A subscription the tracker refuses to start again does not keep the others from coming back:
// the connection came back, so the reconnect answers NO_ERROR and says the refusal on its own
// (one warning naming it), gaze flows, and the next reconnect starts the refused one too.
TEST_F(LegacyDevice, AReconnectThatCannotRestoreOneSubscriptionRestoresTheOthersAndSaysWhich) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    std::atomic<int> presences{0};
    const auto presence = [](qivra_user_presence_status_t, int64_t, void *user) {
        ++*static_cast<std::atomic<int> *>(user);
    };
    gaze_points got;
    ASSERT_EQ(qivra_user_presence_subscribe(device, presence, &presences), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_gaze_point_subscribe(device, gaze_points::on_gaze, &got), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(poll_until([&] { return got.points.size() >= 10; }), QIVRA_ERROR_NO_ERROR);

    // The first stream start after this (the presence stream's, restored before any gaze stream)
    // is refused with "operation failed".
    constexpr uint32_t stream_subscribe = 1220, operation_failed = 0x20000407;
    ASSERT_EQ(sim_tracker_set_answer(sim, stream_subscribe, operation_failed, nullptr, 0, 0, 1), SIM_ERROR_NONE);
    EXPECT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_ERROR), 0u) << "the reconnect worked";
    EXPECT_EQ(lines_at_most(log, QIVRA_LOG_LEVEL_WARNING,
                            "The subscription to PRP_PROPERTY_ENUM_USER_PRESENCE of \"" + url() +
                                "\" stays subscribed but not started: the device refused to start it again"),
              1u);
    const size_t before = got.points.size();
    ASSERT_EQ(poll_until([&] { return got.points.size() >= before + 100; }), QIVRA_ERROR_NO_ERROR);

    ASSERT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
    presences = 0;
    const size_t again = got.points.size();
    EXPECT_EQ(poll_until([&] { return presences > 0 && got.points.size() >= again + 100; }), QIVRA_ERROR_NO_ERROR);
}

// Head poses of the lumora service are stamped on this machine's monotonic clock: they reach the
// application on qivra_system_clock, whatever the tracker's own clock reads (the simulated
// tracker's starts at 1,000 s): each stamp lies between the first push and its own delivery, give
// or take the 100 ms a clock offset of the way there may be off by. A loaded machine may deliver a
// pose late, which moves neither end.
TEST_F(LegacyDevice, HeadPoseFromTheServiceArrivesOnTheApplicationsClock) {
    lumorasim::service service("lumoraservices");
    ASSERT_TRUE(service.ok());
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    struct arrival {
        qivra_api_t *api;
        std::vector<int64_t> ages_us;
        std::vector<int64_t> stamps_us;
    } got{api, {}, {}};
    const auto on_pose = [](const qivra_head_pose_t *pose, void *user) {
        auto *a = static_cast<arrival *>(user);
        int64_t now = 0;
        ASSERT_EQ(qivra_system_clock(a->api, &now), QIVRA_ERROR_NO_ERROR);
        a->ages_us.push_back(now - pose->timestamp_us);
        a->stamps_us.push_back(pose->timestamp_us);
    };
    const int64_t first_push_us = lumorasim::service::clock_us();
    ASSERT_EQ(qivra_head_pose_subscribe(device, on_pose, &got), QIVRA_ERROR_NO_ERROR);
    const float position[3] = {0, 0, 600}, rotation[3] = {0, 0, 0};
    ASSERT_EQ(poll_until([&] {
                  return service.push_headpose(lumorasim::service::clock_us(), position, rotation) &&
                         got.ages_us.size() >= 3;
              }),
              QIVRA_ERROR_NO_ERROR);
    for (const int64_t age : got.ages_us) EXPECT_GE(age, 0) << "a head pose from the future";
    for (const int64_t stamp : got.stamps_us)
        EXPECT_GE(stamp, first_push_us - 100000) << "a head pose from before the first push";
}

// A service's head pose stamped at either end of 64 bits cannot wrap on its way to the
// application's clock (signed overflow under UBSan): of the stamp that the clock offset lets the
// module carry as tracker time the low end arrives held at the pose before it (a stream never
// goes back), the high end as its arrival (no stamp is later), the other one is refused, and the
// poses after them come as before. Which end the offset lets through follows the machine's
// uptime against the tracker's clock, so a run takes one branch.
TEST_F(LegacyDevice, HeadPoseStampsAtTheEndsOfTheirRangeNeitherWrapNorStopThePoses) {
    lumorasim::service service("lumoraservices");
    ASSERT_TRUE(service.ok());
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    // Once an exchange was quick enough to choose an offset (a loaded machine may drop those of
    // the open).
    for (int i = 0; i < 50 && qivra_device::device_timesync_offset(&device->timesync) == 0; ++i)
        qivra_update_timesync(device);
    const int64_t offset = qivra_device::device_timesync_offset(&device->timesync);
    ASSERT_NE(offset, 0) << "the simulated tracker's clock is not the application's";
    std::map<int, int64_t> stamps; // per pose (its x rotation), the time stamp it arrived with
    const auto on_pose = [](const qivra_head_pose_t *pose, void *user) {
        (*static_cast<std::map<int, int64_t> *>(user))[int(pose->rotation_xyz[0])] = pose->timestamp_us;
    };
    ASSERT_EQ(qivra_head_pose_subscribe(device, on_pose, &stamps), QIVRA_ERROR_NO_ERROR);
    const float position[3] = {0, 0, 600};
    const auto pose = [&](int marker, int64_t stamp) {
        const float rotation[3] = {float(marker), 0, 0};
        return service.push_headpose(stamp, position, rotation);
    };
    ASSERT_EQ(poll_until([&] { return pose(0, lumorasim::service::clock_us()) && stamps.count(0); }),
              QIVRA_ERROR_NO_ERROR);
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    int64_t pushed = 0, delivered = 0;
    ASSERT_EQ(qivra_system_clock(api, &pushed), QIVRA_ERROR_NO_ERROR);
    ASSERT_TRUE(pose(1, lowest));
    ASSERT_TRUE(pose(2, highest));
    ASSERT_TRUE(pose(3, lumorasim::service::clock_us()));
    ASSERT_EQ(poll_until([&] { return stamps.count(3) != 0; }), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_system_clock(api, &delivered), QIVRA_ERROR_NO_ERROR);
    if (offset > 0) {
        EXPECT_EQ(stamps.count(1), 0u);
        ASSERT_EQ(stamps.count(2), 1u);
        EXPECT_GE(stamps[2], pushed) << "the high end is held at its arrival";
        EXPECT_LE(stamps[2], delivered) << "the high end is held at its arrival";
    } else {
        // Carried, it comes out as sent, and a stream never goes back: held at the pose before.
        ASSERT_EQ(stamps.count(1), 1u);
        EXPECT_EQ(stamps[1], stamps[0]) << "the low end is held at the stream's last stamp";
        EXPECT_EQ(stamps.count(2), 0u);
    }
}

// A head-mounted tracker's combined gaze: the row's first combined block is the origin, the
// second the direction, as the runtime's road reads them.
struct HeadMountedDevice : LegacyDevice {
    void shape(sim_profile_t &p) override { sim_profile_default(&p, SIM_FORM_HEAD_MOUNTED); }
};

TEST_F(HeadMountedDevice, WearableCombinedGazeIsTheRowsOriginAndDirection) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    std::vector<qivra_wearable_data_t> seen;
    const auto keep = [](const qivra_wearable_data_t *data, void *user) {
        static_cast<std::vector<qivra_wearable_data_t> *>(user)->push_back(*data);
    };
    ASSERT_EQ(qivra_wearable_data_subscribe(device, keep, &seen), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(poll_until([&] { return !seen.empty(); }), QIVRA_ERROR_NO_ERROR);
    EXPECT_TRUE(sim_wearable::combined_as_sent(seen.front().combined));
}

// The calibration blob the tracker hands out is one the library reads, points and all; one the
// tracker cannot read is refused and changes nothing.
TEST_F(LegacyDevice, CollectedPointsComeBackOutOfTheBlobAndUnreadableBlobsAreRefused) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    tracker_roads::collected_points_come_back_out_of_the_blob(api, device);
    tracker_roads::the_tracker_refuses_what_it_cannot_read(device, lines());
}

// A clear means the same in-process as through the runtime: the calibration in force is
// forgotten, and a stop after it leaves none.
TEST_F(LegacyDevice, AClearForgetsTheCalibrationInForce) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    tracker_roads::a_clear_forgets_the_calibration_in_force(api, device);
}

// Nothing is stored in-process: a session stopped without a compute leaves the tracker without
// the calibration it held (the tracker clears it at such a stop), as the header says; the blob
// retrieved before the session puts it back.
TEST_F(LegacyDevice, AStopWithoutAComputeLeavesNoCalibration) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    tracker_roads::calibrate(device, {{0.25f, 0.25f}}, true);
    qivra_error_t result = QIVRA_ERROR_INTERNAL;
    const std::vector<uint8_t> kept = tracker_roads::retrieve(device, &result);
    ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR);
    tracker_roads::calibrate(device, {{0.5f, 0.5f}}, false);
    EXPECT_EQ(tracker_roads::calibration_id_once(device, 0), 0u);
    tracker_roads::retrieve(device, &result);
    EXPECT_EQ(result, QIVRA_ERROR_OPERATION_FAILED);
    ASSERT_EQ(qivra_calibration_apply(device, kept.data(), uint32_t(kept.size())), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_roads::calibration_id_once(device, tracker_roads::blob_id(kept)), tracker_roads::blob_id(kept));
}

// A tracker served in-process says each start and stop of a calibration once.
TEST_F(LegacyDevice, TheCalibrationStateChangesOncePerStartAndStop) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    tracker_roads::the_calibration_state_changes_once_per_start_and_stop(device, false);
}

// Every frequency listed can be set, on every simulated profile and both frequency generations.
TEST_F(LegacyDevice, EveryListedFrequencyCanBeSet) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    tracker_roads::every_listed_frequency_can_be_set(device, lines());
}

TEST_F(HeadMountedDevice, EveryListedFrequencyCanBeSet) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    tracker_roads::every_listed_frequency_can_be_set(device, lines());
}

// Each failure the application meets says once what happened and why.
TEST_F(LegacyDevice, EachFailureIsOneErrorLineWithItsCause) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    const auto on_custom = [](const qivra_custom_stream_data_t *, void *) {};
    tracker_roads::each_failure_is_one_error_line_with_its_cause(
        log, {tracker_roads::no_calibration_yet(device),
              {"qivra_custom_stream_subscribe",
               [&] { return qivra_custom_stream_subscribe(device, on_custom, 7, nullptr); }, QIVRA_ERROR_NOT_SUPPORTED,
               "the tracker refused custom stream 7"}});
    sim_socket_server_destroy(server);
    server = nullptr;
    tracker_roads::each_failure_is_one_error_line_with_its_cause(
        log, {{"qivra_update_timesync", [&] { return qivra_update_timesync(device); }, QIVRA_ERROR_CONNECTION_FAILED,
               "the clock exchange's connection was lost"}});
}

// A tracker that leaves clock exchanges unanswered (a stopped process, a busy tracker) still
// holds its connection: the exchange says it got no answer in time, not that a connection was
// lost, and the rows go on without a reconnect. Each of the tracker's three sends goes unanswered.
TEST_F(LegacyDevice, AnUnansweredClockExchangeSaysSoAndTheRowsGoOn) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    gaze_points got;
    ASSERT_EQ(qivra_gaze_point_subscribe(device, gaze_points::on_gaze, &got), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(poll_until([&] { return !got.points.empty(); }), QIVRA_ERROR_NO_ERROR);
    const unsigned connects = sim_socket_server_accept_count(server, 1);
    qivra_timesync_data_t exchange{};
    const std::vector<tracker_roads::failure_case> unanswered = {
        {"qivra_update_timesync", [&] { return qivra_update_timesync(device); }, QIVRA_ERROR_CONNECTION_FAILED,
         "the clock exchange got no answer in time"},
        {"qivra_timesync", [&] { return qivra_timesync(device, &exchange); }, QIVRA_ERROR_CONNECTION_FAILED,
         "the clock exchange got no answer in time"},
    };
    for (const auto &c : unanswered) {
        ASSERT_EQ(sim_socket_server_timesync_fault(server, SIM_TIMESYNC_DROP, 3), SIM_ERROR_NONE);
        tracker_roads::each_failure_is_one_error_line_with_its_cause(log, {c});
        const size_t before = got.points.size();
        EXPECT_EQ(poll_until([&] { return got.points.size() > before + 100; }), QIVRA_ERROR_NO_ERROR) << c.function;
        // Answered again (a loaded machine may make the answer too slow to keep: TIMED_OUT).
        const qivra_error_t again = qivra_update_timesync(device);
        EXPECT_TRUE(again == QIVRA_ERROR_NO_ERROR || again == QIVRA_ERROR_TIMED_OUT) << again << " after " << c.function;
    }
    EXPECT_EQ(sim_socket_server_accept_count(server, 1), connects) << "no reconnect";
}

// The head-mounted tracker served in-process offers what the header says of this road.
TEST_F(HeadMountedDevice, OffersWhatTheHeaderSaysOfTheRoad) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    tracker_roads::a_head_mounted_tracker_offers_what_the_header_says(device, tracker_roads::road::inprocess);
}

TEST_F(HeadMountedDevice, EachFailureIsOneErrorLineWithItsCause) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    auto cases = tracker_roads::what_a_head_mounted_tracker_lacks(device, "the tracker does not offer it");
    // The tracker has foveated gaze; this road does not serve it, and says so.
    for (const char *function : {"qivra_wearable_foveated_gaze_subscribe", "qivra_wearable_foveated_gaze_unsubscribe"})
        cases.push_back({function,
                         [device = device, function] {
                             return std::string(function).find("_unsubscribe") != std::string::npos
                                        ? qivra_wearable_foveated_gaze_unsubscribe(device)
                                        : qivra_wearable_foveated_gaze_subscribe(
                                              device, [](const qivra_wearable_foveated_gaze_t *, void *) {}, nullptr);
                         },
                         QIVRA_ERROR_NOT_SUPPORTED, "only a runtime serves it, not a tracker served in-process"});
    tracker_roads::each_failure_is_one_error_line_with_its_cause(log, cases);
}

// A tracker of the protocol generation that speaks of one output frequency, not of pairs.
struct SingleFrequencyDevice : LegacyDevice {
    void shape(sim_profile_t &p) override { p.version_max = 0x10005; }
};

TEST_F(SingleFrequencyDevice, EveryListedFrequencyCanBeSet) {
    ASSERT_EQ(qivra_device_create(api, url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    tracker_roads::every_listed_frequency_can_be_set(device, lines());
}

} // namespace
