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

// A limiter on the test's clock.
struct clocked_limiter {
    test_clock clock;
    rate_limiter_t limiter;
    clocked_limiter() {
        limiter.clock = test_clock::read;
        limiter.clock_user = &clock;
    }
    bool pass(uint32_t user, uintptr_t kind, uint64_t *held = nullptr) {
        return rate_limiter_pass(limiter, user, kind, held);
    }
    // How many of `count` kinds from `first` on pass for `user`.
    int pass_kinds(uint32_t user, uintptr_t first, int count) {
        int passed = 0;
        for (uintptr_t kind = first; kind < first + uintptr_t(count); ++kind) passed += pass(user, kind);
        return passed;
    }
};

constexpr uint32_t attacker = 1000, victim = 1001, service = 990;

TEST(RateLimiter, EachUserAndKindHasItsOwnGate) {
    clocked_limiter l;
    uint64_t held = 0;
    EXPECT_TRUE(l.pass(attacker, 7, &held));
    EXPECT_FALSE(l.pass(attacker, 7, &held));
    EXPECT_FALSE(l.pass(attacker, 7, &held));
    EXPECT_TRUE(l.pass(victim, 7, &held)) << "another user's line of the same kind";
    EXPECT_TRUE(l.pass(0, 7, &held)) << "root's";
    EXPECT_TRUE(l.pass(attacker, 8, &held)) << "another kind";
    l.clock.now += second;
    ASSERT_TRUE(l.pass(attacker, 7, &held));
    EXPECT_EQ(held, 2u);
    ASSERT_TRUE(l.pass(victim, 7, &held));
    EXPECT_EQ(held, 0u);
    EXPECT_TRUE(rate_limiter_open(l.limiter, victim, 9)) << "opening does not count what it refuses";
    EXPECT_FALSE(rate_limiter_open(l.limiter, victim, 9));
    EXPECT_TRUE(rate_limiter_open(l.limiter, attacker, 9));

    rate_limiter_t unlimited;
    unlimited.interval_us = 0;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate_limiter_pass(unlimited, attacker, 1, &held));
}

// A user whose lines vary without end (a kind per line) says a bounded number of lines each
// interval, interval after interval, and holds a bounded part of the table: another user's and
// root's lines of every kind are still said, and what it said last it still tells.
TEST(RateLimiter, AUserMakingUpKindsSaysABoundedNumberAndOthersKeepTheirLines) {
    clocked_limiter l;
    uintptr_t made_up = 1u << 20;
    for (int interval = 0; interval < 20; ++interval) {
        SCOPED_TRACE(interval);
        // Its kinds of earlier intervals come again, and new ones.
        const int passed = l.pass_kinds(attacker, 1u << 20, int(made_up - (1u << 20))) + l.pass_kinds(attacker, made_up, 5000);
        made_up += 5000;
        EXPECT_LE(passed, rate_limiter_kinds_per_user + 1);
        EXPECT_GE(passed, 1);
        EXPECT_EQ(l.pass_kinds(victim, 1, 50), 50);
        EXPECT_EQ(l.pass_kinds(0, 1, 50), 50);
        EXPECT_EQ(l.pass_kinds(service, 1, 50), 50) << "a third user's";
        l.clock.now += second;
    }
    uint64_t held = 0;
    EXPECT_TRUE(l.pass(victim, 1, &held));
    EXPECT_EQ(held, 0u);
    EXPECT_FALSE(l.pass(victim, 1, &held));
}

// Many users making up kinds at once fill the table: root's and the trusted user's lines of
// every kind are still said, by the place of another user's.
TEST(RateLimiter, RootAndTheTrustedUserKeepTheirLinesWhenManyUsersFillTheTable) {
    clocked_limiter l;
    l.limiter.trusted_user = service;
    for (uint32_t user = 2000; user < 2100; ++user) l.pass_kinds(user, 1u << 20, 200);
    EXPECT_EQ(l.pass_kinds(0, 1, 100), 100);
    EXPECT_EQ(l.pass_kinds(service, 1, 100), 100);
    EXPECT_EQ(l.pass_kinds(0, 1, 100), 0) << "and once an interval only";
}

// Every line refused is told once: by the next line of its kind, or by the line that took its
// gate (an idle entry going to another kind, root's taking the place of another user's, a user's
// shared gate going to another user), or it is still held in a gate. Users come and go with
// kinds that change from interval to interval, more of them than the table and the user records
// hold, beside root's and the trusted user's lines.
TEST(RateLimiter, NoHeldBackCountIsLostWhenAGateChangesHands) {
    clocked_limiter l;
    l.limiter.trusted_user = service;
    uint64_t refused = 0, told = 0, handed_over = 0;
    auto line = [&](uint32_t user, uintptr_t kind) {
        uint64_t held = 0;
        rate_handover_t other{};
        if (!rate_limiter_pass(l.limiter, user, kind, &held, &other)) {
            ++refused;
            return;
        }
        told += held + other.held;
        handed_over += other.held;
    };
    for (int interval = 0; interval < 6; ++interval) {
        const uintptr_t epoch = uintptr_t(interval % 3) << 24;
        for (uint32_t user = 2000; user < 2070; ++user) {
            for (uintptr_t kind = 1; kind <= 70; ++kind) {
                line(user, epoch + kind);
                line(user, epoch + kind);
            }
        }
        for (uintptr_t kind = 1; kind <= 300; ++kind) {
            line(0, epoch + kind);
            line(0, epoch + kind);
            line(service, epoch + kind);
        }
        l.clock.now += interval % 2 == 0 ? second : second / 2;
    }
    uint64_t still = l.limiter.others.held.load();
    for (const rate_limiter_entry_t &entry : l.limiter.entries) still += entry.gate.held.load();
    for (const rate_limiter_user_t &record : l.limiter.users) still += record.others.held.load();
    EXPECT_GT(handed_over, 0u) << "gates changed hands while holding lines back";
    EXPECT_EQ(told + still, refused);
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
        const zozo_peer_log_scope peer(&limiter, attacker);
        for (int peer_index = 0; peer_index < 50; ++peer_index) {
            garbage(peer_index);
            codec();
        }
        {
            const zozo_peer_log_scope unlimited(nullptr, attacker);
            garbage(100);
        }
        garbage(51);
    }
    garbage(200);
    EXPECT_EQ(log.count("Garbage from client"), 3) << "the first, the unlimited one and the one outside";
    EXPECT_EQ(log.count("PRP_ERROR_INVALID_DATA"), 1);
    clock.now += second;
    {
        const zozo_peer_log_scope peer(&limiter, attacker);
        garbage(52);
        codec();
    }
    EXPECT_EQ(log.count("Garbage from client 52\" (50 more like it held back) in function \"f\""), 1);
    EXPECT_EQ(log.count("PRP_ERROR_INVALID_DATA (00000004) (49 more like it held back)"), 1);
}

// A module's line comes as text: its kind is the text without its numbers, so lines that
// differ in their values only are one kind, and lines that differ in a word are two.
TEST(PeerLogScope, AFormattedLinesKindIsItsTextWithoutItsNumbers) {
    struct kind_case {
        const char *a;
        const char *b;
        bool same;
    };
    const kind_case cases[] = {
        {"platmod_dravel_commands(451): WARNING \"Unknown custom command id 7\"",
         "platmod_dravel_commands(451): WARNING \"Unknown custom command id 93\"", true},
        {"value 0x1f at 12", "value 0xABCDEF at 7", true},
        {"client -3 of 2.5", "client 41 of 0.25", true},
        {"Unknown custom command id 7", "Unknown stream id 7", false},
        {"fixed text", "fixed text", true},
        {"x1", "y1", false},
    };
    for (const kind_case &c : cases)
        EXPECT_EQ(zozo_log_text_kind(c.a) == zozo_log_text_kind(c.b), c.same) << c.a << " / " << c.b;
    EXPECT_NE(zozo_log_text_kind(""), 0u);
}

} // namespace
