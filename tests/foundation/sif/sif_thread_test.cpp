// Threads: start and join, names, lookup, pool exhaustion, attributes, blocked stop signals.
#include "foundation/sif/sif.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

// Filled by `record` on the new thread; the test reads the plain fields only after
// `sif_thread_join` has returned.
struct observed {
    std::atomic<int> ran{0};
    sif_thread *slot = nullptr;
    std::string name;          // as handed to the thread function
    // Linux thread names hold at most 15 characters plus the terminator.
    char system_name[16] = {};
    bool stop_signals_blocked = false;
    int policy = -1;
    int priority = -1;
    cpu_set_t cpus;
    sif_event *release = nullptr;  // when set, the thread waits for it before returning
};

// Records the slot pointer and name the thread was given, its system name, signal mask, scheduling
// policy and priority, and CPU set. It can then block on `release`, which keeps the slot occupied
// while the test checks lookup or exhaustion.
int record(sif_thread *thread, const char *name, void *user) {
    auto *o = static_cast<observed *>(user);
    o->slot = thread;
    o->name = name;
    pthread_getname_np(pthread_self(), o->system_name, sizeof o->system_name);
    sigset_t mask;
    // A null new set with SIG_SETMASK changes nothing and only reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    o->stop_signals_blocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
                              sigismember(&mask, SIGQUIT) == 1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &o->policy, &param);
    o->priority = param.sched_priority;
    // Cleared first so that a failed affinity read leaves an empty set, which the affinity test
    // then counts as 0.
    CPU_ZERO(&o->cpus);
    pthread_getaffinity_np(pthread_self(), sizeof o->cpus, &o->cpus);
    // No reset before the wait, so a release signalled before the thread gets here is not lost.
    if (o->release != nullptr) sif_simp_event_wait(o->release, 0);
    o->ran = 1;
    return 0;
}

class SifThread : public ::testing::Test {
protected:
    // No mutexes, two event slots for the release events, and two thread slots, so a third live
    // thread is refused.
    void SetUp() override { ctx = sif_context_create(0, 2, 2, nullptr, 0); ASSERT_NE(ctx, nullptr); }
    void TearDown() override { EXPECT_EQ(sif_context_destroy(ctx), 0); }
    sif_ctx *ctx = nullptr;
};

TEST_F(SifThread, RunsWithSlotNameAndUserDataAndBlockedStopSignals) {
    observed o;
    sif_thread *t = sif_thread_create(ctx, record, nullptr, "worker", &o);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sif_thread_get_context(t), ctx);
    EXPECT_EQ(sif_thread_join(t), 0);
    EXPECT_EQ(o.ran, 1);
    EXPECT_EQ(o.slot, t);
    EXPECT_EQ(o.name, "worker");
    EXPECT_TRUE(o.stop_signals_blocked);
    // The creator's own mask is left as it was.
    sigset_t mask;
    // Read in the creating thread after the join; SIGTERM absent shows the blocking was applied
    // only inside the new thread.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
}

TEST_F(SifThread, LongNameIsCutForStorageAndSystem) {
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    // The stored name is cut to 31 characters. Lookup matches only that exact string: neither the
    // full 40 characters nor a 30-character prefix finds the thread.
    const std::string stored = forty.substr(0, 31);
    observed o;
    o.release = sif_event_create(ctx, 1);
    sif_thread *t = sif_thread_create(ctx, record, nullptr, forty.c_str(), &o);
    ASSERT_NE(t, nullptr);
    // Looked up while the thread is still held on `release`, since the join frees the slot and its
    // name.
    EXPECT_EQ(sif_thread_get(ctx, stored.c_str()), t);
    EXPECT_EQ(sif_thread_get(ctx, forty.c_str()), nullptr);
    EXPECT_EQ(sif_thread_get(ctx, stored.substr(0, 30).c_str()), nullptr);
    sif_simp_event_signal(o.release);
    EXPECT_EQ(sif_thread_join(t), 0);
    EXPECT_EQ(o.name, stored);
    // The system name keeps the first 15 characters.
    EXPECT_STREQ(o.system_name, forty.substr(0, 15).c_str());
    EXPECT_EQ(sif_thread_get(ctx, stored.c_str()), nullptr);  // slot freed by the join
}

TEST_F(SifThread, PoolExhaustsJoinFreesAndDoubleJoinFails) {
    observed a, b, c;
    a.release = sif_event_create(ctx, 1);
    b.release = sif_event_create(ctx, 1);
    sif_thread *ta = sif_thread_create(ctx, record, nullptr, "a", &a);
    sif_thread *tb = sif_thread_create(ctx, record, nullptr, "b", &b);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    // Both slots are held by threads blocked on their release events.
    EXPECT_EQ(sif_thread_create(ctx, record, nullptr, "c", &c), nullptr);
    sif_simp_event_signal(a.release);
    EXPECT_EQ(sif_thread_join(ta), 0);
    sif_simp_event_signal(b.release);
    EXPECT_EQ(sif_thread_join(tb), 0);
    // The slot was freed by the first join, so a second join on it fails.
    EXPECT_EQ(sif_thread_join(ta), -1);
    sif_thread *tc = sif_thread_create(ctx, record, nullptr, "c", &c);
    // `c.release` is null, so this thread runs straight through; it gets `ta`'s slot, the first
    // free one in pool order.
    EXPECT_EQ(tc, ta);  // first free slot reused
    EXPECT_EQ(sif_thread_join(tc), 0);
}

// Joining from inside the thread itself must return -1 instead of waiting on itself forever; the
// outer join then succeeds normally.
int join_self(sif_thread *thread, const char *, void *user) {
    *static_cast<int *>(user) = sif_thread_join(thread);
    return 0;
}

TEST_F(SifThread, RefusesBadArgumentsAndSelfJoin) {
    observed o;
    EXPECT_EQ(sif_thread_create(nullptr, record, nullptr, "x", &o), nullptr);
    EXPECT_EQ(sif_thread_create(ctx, nullptr, nullptr, "x", &o), nullptr);
    EXPECT_EQ(sif_thread_create(ctx, record, nullptr, nullptr, &o), nullptr);
    EXPECT_EQ(sif_thread_join(nullptr), -1);
    EXPECT_EQ(sif_thread_get(ctx, nullptr), nullptr);
    int self_join = 0;
    sif_thread *t = sif_thread_create(ctx, join_self, nullptr, "self", &self_join);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sif_thread_join(t), 0);
    EXPECT_EQ(self_join, -1);
}

TEST_F(SifThread, InvalidAttributesTakeNoSlot) {
    // The third field is the class, which goes up to 6 elsewhere, so 7 is out of range; the fourth
    // is a CPU bit mask, and 0 names no CPU.
    sif_thread_attributes bad_class{0, nullptr, 7, SIF_AFFINITY_ANY, 0};
    sif_thread_attributes no_cpu{0, nullptr, 3, 0, 0};
    observed o;
    EXPECT_EQ(sif_thread_create(ctx, record, &bad_class, "x", &o), nullptr);
    EXPECT_EQ(sif_thread_create(ctx, record, &no_cpu, "x", &o), nullptr);
    if (sif_get_cpu_count(ctx) < 32) {
        // Bit 31 names a CPU that a machine with fewer than 32 CPUs does not have.
        sif_thread_attributes beyond{0, nullptr, 3, 1u << 31, 0};
        EXPECT_EQ(sif_thread_create(ctx, record, &beyond, "x", &o), nullptr);
    }
    // Both slots are still free.
    observed a, b;
    // Both creates succeed, which shows the refused requests left both slots free.
    sif_thread *ta = sif_thread_create(ctx, record, nullptr, "a", &a);
    sif_thread *tb = sif_thread_create(ctx, record, nullptr, "b", &b);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(sif_thread_join(ta), 0);
    EXPECT_EQ(sif_thread_join(tb), 0);
}

TEST_F(SifThread, AffinityAndLowClassesRunBatch) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = -1;
    // The first CPU below 32 that the process may use, because the affinity mask holds 32 bits.
    for (int i = 0; i < 32 && i < sif_get_cpu_count(ctx) && cpu < 0; ++i)
        if (CPU_ISSET(i, &allowed)) cpu = i;
    if (cpu < 0) GTEST_SKIP() << "no usable CPU below 32";
    sif_thread_attributes attr{256 * 1024, nullptr, 1, 1u << cpu, 0};
    observed o;
    sif_thread *t = sif_thread_create(ctx, record, &attr, "pinned", &o);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sif_thread_join(t), 0);
    EXPECT_EQ(CPU_COUNT(&o.cpus), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &o.cpus));
    // Low classes run with SCHED_BATCH, and the mask pins the thread to exactly the one chosen
    // CPU.
    EXPECT_EQ(o.policy, SCHED_BATCH);

    sif_thread_attributes high{0, nullptr, 5, SIF_AFFINITY_ANY, 0};
    observed h;
    t = sif_thread_create(ctx, record, &high, "high", &h);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sif_thread_join(t), 0);
    // A higher class without the realtime flag keeps the creator's scheduling, which is
    // SCHED_OTHER here.
    EXPECT_EQ(h.policy, SCHED_OTHER);  // inherited
}

// As root a realtime request asks for FIFO scheduling at the class's level, spread over the
// FIFO range (1, 17, 34, 50, 67, 83, 99 on Linux); the system may still refuse, for example
// in a container. Otherwise the thread inherits the scheduling.
TEST_F(SifThread, RealtimeRequest) {
    const int min = sched_get_priority_min(SCHED_FIFO), max = sched_get_priority_max(SCHED_FIFO);
    for (uint32_t cls : {0u, 3u, 6u}) {
        sif_thread_attributes rt{0, nullptr, cls, SIF_AFFINITY_ANY, 1};
        observed o;
        sif_thread *t = sif_thread_create(ctx, record, &rt, "rt", &o);
        if (getuid() != 0) {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(sif_thread_join(t), 0);
            // Without root the realtime flag has no effect: classes 0 to 2 get SCHED_BATCH and the
            // rest inherit.
            EXPECT_EQ(o.policy, cls <= 2 ? SCHED_BATCH : SCHED_OTHER);
            continue;
        }
        // Under root, a refusal skips the test instead of failing it.
        if (t == nullptr) GTEST_SKIP() << "realtime scheduling refused by the system";
        EXPECT_EQ(sif_thread_join(t), 0);
        EXPECT_EQ(o.policy, SCHED_FIFO);
        // With min 1 and max 99: class 0 gives 1, and class 3 gives 1 + 99 * 3 / 6 = 1 + 49 = 50.
        // Class 6 would give 1 + 99 = 100, past the top, so it is mapped to max.
        const int expected = cls == 6 ? max : min + (max - min + 1) * int(cls) / 6;
        EXPECT_EQ(o.priority, expected) << cls;
    }
}

}  // namespace
