// The lines a peer's request makes the platform module and the real tracker object write, on
// whichever thread writes them, pass the limiter of that peer (threaded, a simulated tracker).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ipc/rate_limit.h"
#include "ipc/zozo_log.h"
#include "tests/support/platmod_rig/platmod_rig.h"

namespace {

constexpr uint64_t second_us = 1000000;

// The limiter's clock; it moves only when the test says so.
struct moved_clock {
    std::atomic<uint64_t> now{10 * second_us};
    static uint64_t read(void *user) { return static_cast<moved_clock *>(user)->now.load(); }
};

sim_profile_t screen_tracker() {
    sim_profile_t profile{};
    sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    return profile;
}

class request_lines : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.ready());
        limiter.clock = moved_clock::read;
        limiter.clock_user = &clock;
    }
    // Collects a calibration point with no calibration started, which the tracker refuses, as
    // the request of a peer with `peer` as its limiter (null: a call no peer made).
    void refused_step(rate_limiter_t *peer) {
        const zozo_peer_log_scope scope(peer, 1000);
        ASSERT_EQ(platmod_command_calibration_collect_data_2d(rig.module(), rig.handle(), 0.5f, 0.5f),
                  PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
    }
    std::vector<std::string> lines_since(size_t from) {
        const std::vector<std::string> all = rig.logs();
        return {all.begin() + long(from), all.end()};
    }
    static int count(const std::vector<std::string> &lines, const std::string &text) {
        int n = 0;
        for (const std::string &line : lines) n += line.find(text) != std::string::npos;
        return n;
    }

    platmod_rig::sim_module rig{screen_tracker()};
    moved_clock clock;
    rate_limiter_t limiter;
};

// The tracker's refusal is written on the tracker's own thread (its protocol error lines) and
// the module's on the request's: a burst of refused steps leaves one line of each kind, the next
// one after the interval says how many were held back, and a call no peer made says all. The
// tracker's lines are written before the refused step returns, so they are counted here whole.
TEST_F(request_lines, RefusedCalibrationStepsLeaveOneLineOfEachKindOnEveryThread) {
    const std::string tracker_line = "\"ZVP protocol error\"";
    const std::string module_line = "Cannot collect data on device";
    const size_t before = rig.logs().size();
    constexpr int burst = 200;
    for (int i = 0; i < burst; ++i) refused_step(&limiter);
    std::vector<std::string> said = lines_since(before);
    EXPECT_EQ(count(said, tracker_line), 1);
    EXPECT_EQ(count(said, module_line), 1);
    // The module's line and the tracker's few kinds, however long the burst.
    EXPECT_LE(said.size(), 6u);

    clock.now += second_us;
    const size_t later = rig.logs().size();
    refused_step(&limiter);
    said = lines_since(later);
    const std::string held = " (" + std::to_string(burst - 1) + " more like it held back)";
    EXPECT_EQ(count(said, tracker_line + " (20000"), 1);
    EXPECT_EQ(count(said, held), int(said.size())) << "each kind says what it held back";
    EXPECT_EQ(count(said, module_line), 1);

    const size_t unlimited = rig.logs().size();
    constexpr int steps = 3;
    for (int i = 0; i < steps; ++i) refused_step(nullptr);
    said = lines_since(unlimited);
    EXPECT_EQ(count(said, tracker_line), steps);
    EXPECT_EQ(count(said, module_line), steps);
}

// Custom commands with ids the module does not know, cycled over a hundred, for ten intervals:
// a module line's kind is its text without its values, so each interval adds a line or two
// (where every id was its own kind, a thousand lines, some 200 kB). Another user's refused step
// in the same interval is still said.
TEST_F(request_lines, CustomCommandsWithCycledIdsAddAFewLinesAnInterval) {
    constexpr uint32_t attacker = 1000, victim = 1001;
    constexpr int intervals = 10, per_interval = 200, ids = 100;
    const uint8_t input[4] = {1, 2, 3, 4};
    auto receiver = [](const void *, uint32_t, void *) {};
    const size_t before = rig.logs().size();
    for (int interval = 0; interval < intervals; ++interval) {
        for (int i = 0; i < per_interval; ++i) {
            const zozo_peer_log_scope scope(&limiter, attacker);
            ASSERT_EQ(platmod_command_custom_command(rig.module(), rig.handle(), uint32_t(1 + i % ids), input,
                                                     sizeof input, receiver, nullptr),
                      PLATMOD_ERROR_INVALID_PARAMETER);
        }
        const size_t victims = rig.logs().size();
        {
            const zozo_peer_log_scope scope(&limiter, victim);
            ASSERT_EQ(platmod_command_custom_command(rig.module(), rig.handle(), 42, input, sizeof input, receiver,
                                                     nullptr),
                      PLATMOD_ERROR_INVALID_PARAMETER);
        }
        EXPECT_EQ(count(lines_since(victims), "Unknown custom command id 42"), 1) << interval;
        clock.now += second_us;
    }
    size_t bytes = 0;
    int attackers = 0;
    for (const std::string &line : lines_since(before)) {
        bytes += line.size() + 1;
        attackers += line.find("Unknown custom command id") != std::string::npos;
    }
    EXPECT_LT(bytes, 30000u);
    EXPECT_LE(attackers, 2 * intervals) << "the attacker's line and the victim's, once an interval each";
}

// A library's line already names its source, line and function: it reaches the host once, not
// quoted inside the module's own form.
TEST_F(request_lines, TheTrackersLinesAreHandedOnAsTheyAre) {
    const size_t before = rig.logs().size();
    refused_step(nullptr);
    const std::vector<std::string> said = lines_since(before);
    ASSERT_EQ(count(said, "\"ZVP protocol error\""), 1);
    for (const std::string &line : said) {
        if (line.find("ZVP protocol error") == std::string::npos) continue;
        EXPECT_EQ(line.find("in function"), line.rfind("in function")) << line;
        EXPECT_NE(line.find("] zvp_parser.cpp("), std::string::npos) << line;
    }
}

} // namespace
