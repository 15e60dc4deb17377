// Mutexes and events: try-lock semantics, counting signals, polls, timed waits on the monotonic
// clock, and waking across threads.
#include "foundation/sif/sif.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class SifSync : public ::testing::Test {
protected:
    void SetUp() override { ctx = sif_context_create(2, 2, 0, nullptr, 0); ASSERT_NE(ctx, nullptr); }
    void TearDown() override { EXPECT_EQ(sif_context_destroy(ctx), 0); }
    sif_event *event(uint32_t threshold = 1) {
        sif_event *e = sif_event_create(ctx, threshold);
        EXPECT_NE(e, nullptr);
        return e;
    }
    sif_ctx *ctx = nullptr;
};

TEST_F(SifSync, TryLockFailsWhileHeldByAnyThreadIncludingCaller) {
    sif_mutex *m = sif_mutex_create(ctx);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(sif_mutex_try_lock(m), 1);
    EXPECT_EQ(sif_mutex_try_lock(m), 0);  // not recursive
    int other = -1;
    std::thread([&] { other = sif_mutex_try_lock(m); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(sif_mutex_unlock(m), 0);
    std::thread([&] {
        other = sif_mutex_try_lock(m);
        if (other == 1) sif_mutex_unlock(m);
    }).join();
    EXPECT_EQ(other, 1);
}

// Each scoped form holds its mutex exactly as long as it says: nested guards both, a releasable
// one until `release`, a try guard only when the mutex was free; a null mutex is skipped.
TEST_F(SifSync, ScopedGuardsHoldTheirMutexForTheirScope) {
    sif_mutex *first = sif_mutex_create(ctx);
    sif_mutex *second = sif_mutex_create(ctx);
    ASSERT_NE(second, nullptr);
    auto is_free = [](sif_mutex *m) {
        const bool taken = sif_mutex_try_lock(m) == 1;
        if (taken) sif_mutex_unlock(m);
        return taken;
    };
    {
        sif_mutex_guard outer(first);
        sif_mutex_guard inner(second);
        EXPECT_FALSE(is_free(first));
        EXPECT_FALSE(is_free(second));
    }
    EXPECT_TRUE(is_free(first));
    EXPECT_TRUE(is_free(second));
    { sif_mutex_guard skipped(nullptr); }
    {
        sif_mutex_releasable_guard hold(first);
        EXPECT_FALSE(is_free(first));
        hold.release();
        EXPECT_TRUE(is_free(first));
        hold.release();
    }
    EXPECT_TRUE(is_free(first));
    {
        sif_mutex_try_guard got(first);
        EXPECT_TRUE(got.held());
        sif_mutex_try_guard again(first);  // the caller holds it: not taken, and not let go below
        EXPECT_FALSE(again.held());
        bool other = true;
        std::thread([&] { other = sif_mutex_try_guard(first).held(); }).join();
        EXPECT_FALSE(other);
    }
    EXPECT_TRUE(is_free(first));
    EXPECT_FALSE(sif_mutex_try_guard(nullptr).held());
}

TEST_F(SifSync, LockWaitsForTheHolder) {
    sif_mutex *m = sif_mutex_create(ctx);
    ASSERT_EQ(sif_mutex_lock(m), 0);
    std::atomic<bool> entered{false};
    std::thread t([&] {
        sif_mutex_lock(m);
        entered = true;
        sif_mutex_unlock(m);
    });
    sif_msleep(30);
    EXPECT_FALSE(entered.load());
    EXPECT_EQ(sif_mutex_unlock(m), 0);
    t.join();
    EXPECT_TRUE(entered.load());
}

TEST_F(SifSync, SignalsBeyondThresholdCollapseIntoOneWait) {
    sif_event *e = event();
    EXPECT_EQ(sif_simp_event_signal(e), 0);
    EXPECT_EQ(sif_simp_event_signal(e), 0);
    EXPECT_EQ(sif_simp_event_wait(e, 0), 0);  // returns at once and clears the count
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), SIF_STATUS_FAILED);
}

// Signalling after the unlock counts exactly like the locked form: beyond the threshold into one
// wait, below it no wake-up, and it wakes a waiter on another thread.
TEST_F(SifSync, SignalAfterUnlockCountsLikeTheLockedForm) {
    sif_event *e = event();
    EXPECT_EQ(sif_simp_event_signal_after_unlock(e), 0);
    EXPECT_EQ(sif_simp_event_signal_after_unlock(e), 0);
    EXPECT_EQ(sif_simp_event_wait(e, 0), 0);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), SIF_STATUS_FAILED);
    sif_event *two = event(2);
    sif_simp_event_signal_after_unlock(two);
    EXPECT_EQ(sif_simp_event_timedwait(two, 0, 0), SIF_STATUS_FAILED);
    EXPECT_EQ(sif_simp_event_signal_after_unlock(nullptr), -1);
    // A waiter already asleep is woken (no reset before the wait: the signal may come first).
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        for (int i = 0; i < 100; ++i) woken += sif_simp_event_timedwait(e, 0, 10000000) == SIF_STATUS_OK;
    });
    for (int i = 0; i < 100; ++i) {
        while (woken.load() < i) std::this_thread::yield();
        sif_simp_event_signal_after_unlock(e);
    }
    waiter.join();
    EXPECT_EQ(woken.load(), 100);
}

TEST_F(SifSync, PollClearsTheCount) {
    sif_event *e = event();
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), SIF_STATUS_FAILED);
    sif_simp_event_signal(e);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), SIF_STATUS_OK);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), SIF_STATUS_FAILED);
    // reset_first drops a pending signal before looking.
    sif_simp_event_signal(e);
    EXPECT_EQ(sif_simp_event_timedwait(e, 1, 0), SIF_STATUS_FAILED);
    sif_simp_event_signal(e);
    EXPECT_EQ(sif_simp_event_timedwait(e, 1, 1000), SIF_STATUS_FAILED);
}

TEST_F(SifSync, ThresholdCountsSignals) {
    sif_event *e = event(2);
    sif_simp_event_signal(e);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), SIF_STATUS_FAILED);  // and clears the one
    sif_simp_event_signal(e);
    sif_simp_event_signal(e);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), SIF_STATUS_OK);
}

TEST_F(SifSync, TimedWaitTimesOutOnTheMonotonicClock) {
    sif_event *e = event();
    const uint64_t start = sif_get_timestamp_us(ctx);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 50000), SIF_STATUS_FAILED);
    const uint64_t waited = sif_get_timestamp_us(ctx) - start;
    EXPECT_GE(waited, 50000u);
    EXPECT_LT(waited, 5000000u);
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, 0), SIF_STATUS_FAILED);  // count left at 0
}

TEST_F(SifSync, SignalFromAnotherThreadEndsTimedWait) {
    sif_event *e = event();
    std::thread t([&] {
        sif_msleep(20);
        sif_simp_event_signal(e);
    });
    const uint64_t start = sif_get_timestamp_us(ctx);
    // No reset before the wait: on a loaded machine the signal can come before the wait starts,
    // and clearing the count then would throw it away.
    // Ended by the signal: before the deadline it would have waited for.
    constexpr uint64_t deadline_us = 10000000;
    EXPECT_EQ(sif_simp_event_timedwait(e, 0, deadline_us), SIF_STATUS_OK);
    EXPECT_LT(sif_get_timestamp_us(ctx) - start, deadline_us);
    t.join();
}

// The advanced form: the waiter's own state lives under the event's mutex, so a change made
// and signalled between the check and the wait cannot be missed.
TEST_F(SifSync, AdvancedFormGuardsCallerState) {
    sif_event *e = event();
    int produced = 0;  // guarded by the event's mutex
    constexpr int kItems = 200;
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            sif_adv_event_lock(e);
            ++produced;
            sif_adv_event_unlock(e, 1);
        }
    });
    int consumed = 0;
    sif_adv_event_lock(e);
    while (consumed < kItems) {
        if (produced > consumed) {
            consumed = produced;
            continue;
        }
        ASSERT_EQ(sif_adv_event_timedwait(e, 1, 10000000), SIF_STATUS_OK);
    }
    sif_adv_event_unlock(e, 0);
    producer.join();
    EXPECT_EQ(consumed, kItems);
}

// A waiter that destroys the event right after waking must not race with the signaller.
TEST_F(SifSync, WaiterMayDestroyEventAsSoonAsItWakes) {
    for (int round = 0; round < 200; ++round) {
        sif_event *e = event();
        ASSERT_NE(e, nullptr);
        std::thread t([e] { sif_simp_event_signal(e); });
        EXPECT_EQ(sif_simp_event_wait(e, 0), 0);
        EXPECT_EQ(sif_event_destroy(e), 0);
        t.join();
    }
}

}  // namespace
