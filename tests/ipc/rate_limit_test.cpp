// The gate of rate-limited lines and the per-kind table over it, on a clock the test moves, and
// the lines a peer's scope lets through to the log.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ipc/rate_limit.h"
#include "ipc/zozo_log.h"
#include "tests/ipc/ipc_test_support.h"

namespace {

constexpr uint64_t second = 1000000;

// A clock that moves only when the test says so.
struct test_clock {
    std::atomic<uint64_t> now{5 * second};
    static uint64_t read(void *user) { return static_cast<test_clock *>(user)->now.load(); }
};

TEST(RateGate, LetsOneThroughPerIntervalAndCountsTheRest) {
    struct step {
        uint64_t at_us;
        bool passes;
        uint64_t held_back; // when it passes
    };
    const std::vector<step> steps = {
        {0, true, 0},              // a fresh gate is open
        {0, false, 0},             // the same moment
        {second - 1, false, 0},    // just short of the interval
        {second, true, 2},         // the interval has passed: the two refused are told
        {second + 10, false, 0},
        {5 * second, true, 1},     // a long quiet: one line, with what it held
        {5 * second + 1, false, 0},
    };
    rate_gate_t gate;
    for (size_t i = 0; i < steps.size(); ++i) {
        uint64_t held = 99;
        EXPECT_EQ(rate_gate_pass(gate, steps[i].at_us, second, &held), steps[i].passes) << i;
        if (steps[i].passes) {
            EXPECT_EQ(held, steps[i].held_back) << i;
        }
    }
}

TEST(RateGate, OfThreadsRacingForOneOpeningOneWins) {
    rate_gate_t gate;
    constexpr int threads = 8;
    constexpr int tries = 1000;
    std::atomic<int> passed{0};
    std::vector<std::thread> racers;
    for (int t = 0; t < threads; ++t)
        racers.emplace_back([&] {
            for (int i = 0; i < tries; ++i) passed += rate_gate_pass(gate, second, second, nullptr) ? 1 : 0;
        });
    for (std::thread &racer : racers) racer.join();
    EXPECT_EQ(passed.load(), 1);
    uint64_t held = 0;
    ASSERT_TRUE(rate_gate_pass(gate, 2 * second, second, &held));
    EXPECT_EQ(held, uint64_t(threads * tries - 1));
}

TEST(RateLimiter, EachKindHasItsOwnGateAndKindsBeyondTheTableShareOne) {
    test_clock clock;
    rate_limiter_t limiter;
    limiter.clock = test_clock::read;
    limiter.clock_user = &clock;
    uint64_t held = 0;
    for (uintptr_t kind = 1; kind <= rate_limiter_kinds; ++kind)
        EXPECT_TRUE(rate_limiter_pass(limiter, kind, &held)) << kind;
    for (uintptr_t kind = 1; kind <= rate_limiter_kinds; ++kind)
        EXPECT_FALSE(rate_limiter_pass(limiter, kind, &held)) << kind;
    EXPECT_TRUE(rate_limiter_pass(limiter, rate_limiter_kinds + 1, &held));
    EXPECT_FALSE(rate_limiter_pass(limiter, rate_limiter_kinds + 2, &held)) << "shares the overflow gate";
    clock.now += second;
    EXPECT_TRUE(rate_limiter_pass(limiter, 7, &held));
    EXPECT_EQ(held, 1u);
    EXPECT_TRUE(rate_limiter_open(limiter, 8)) << "opening does not count what it refuses";
    EXPECT_FALSE(rate_limiter_open(limiter, 8));

    rate_limiter_t unlimited;
    unlimited.interval_us = 0;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate_limiter_pass(unlimited, 1, &held));
}

// The lines written in a peer's scope: each kind once per interval, the next one said with the
// count held back; other kinds, and lines outside the scope or in an inner one without a
// limiter, all said.
TEST(PeerLogScope, EachKindOfLineIsSaidOncePerIntervalWithTheCountHeldBack) {
    test_clock clock;
    rate_limiter_t limiter;
    limiter.clock = test_clock::read;
    limiter.clock_user = &clock;
    ipc_test::log_recorder log;
    const zozo_log_t hooks = log.hooks();
    auto garbage = [&](int peer) {
        zozo_logf(&hooks, ZOZO_LOG_LEVEL_WARNING, "T", "device", "f", 1, "Garbage from client %d", peer);
    };
    auto codec = [&] { zozo_log_line(&hooks, ZOZO_LOG_LEVEL_ERROR, "PRP", "PRP_ERROR_INVALID_DATA (00000004)"); };
    {
        const zozo_peer_log_scope peer(&limiter);
        for (int peer_index = 0; peer_index < 50; ++peer_index) {
            garbage(peer_index);
            codec();
        }
        {
            const zozo_peer_log_scope unlimited(nullptr);
            garbage(100);
        }
        garbage(51);
    }
    garbage(200);
    EXPECT_EQ(log.count("Garbage from client"), 3) << "the first, the unlimited one and the one outside";
    EXPECT_EQ(log.count("PRP_ERROR_INVALID_DATA"), 1);
    clock.now += second;
    {
        const zozo_peer_log_scope peer(&limiter);
        garbage(52);
        codec();
    }
    EXPECT_EQ(log.count("Garbage from client 52\" (50 more like it held back) in function \"f\""), 1);
    EXPECT_EQ(log.count("PRP_ERROR_INVALID_DATA (00000004) (49 more like it held back)"), 1);
}

} // namespace
