// TMQ contexts and pools: argument checks, pool building and sorting, caller memory, size
// rounding, allocation limits, waiting for a free block, allocators and their failures.
#include "foundation/sif/sif.h"
#include "foundation/tmq/tmq.h"
#include "tests/foundation/tmq/tmq_log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// Defined in the C file of this test and compiled as C, so it is declared extern "C" to link
// without C++ name mangling.
extern "C" int tmq_c_api_round_trip(void);

namespace {

// Counts allocations; fails every one after the first `budget` when a budget is set.
struct counting_allocator {
    // A budget of -1 means no limit. With a budget of n, the first n allocations succeed and each
    // later one returns null without being counted, so allocs counts only real blocks and must
    // equal frees once everything is released.
    int allocs = 0, frees = 0, budget = -1;
    // The user pointer is this object, so the counter must outlive every context built with the
    // returned allocator.
    tmq_allocator get() { return tmq_allocator{&alloc, &release, this}; }
    static void *alloc(size_t size, void *user) {
        auto *self = static_cast<counting_allocator *>(user);
        // Example: with budget 2, the third call sees allocs == 2 and fails.
        if (self->budget >= 0 && self->allocs >= self->budget) return nullptr;
        ++self->allocs;
        return std::malloc(size);
    }
    static void release(void *memory, void *user) {
        ++static_cast<counting_allocator *>(user)->frees;
        std::free(memory);
    }
};

// Do-nothing callbacks used to build hook and allocator records that lack exactly one of their
// functions.
void ignore_log(int, const char *, tmq_ctx *, void *) {}
void *null_alloc(size_t, void *) { return nullptr; }
void null_free(void *, void *) {}

// Creation is refused for a log hook without a function, an allocator missing either function, or
// 33 queues; 32 queues is accepted. Null contexts give -1 or null.
TEST(TmqContext, RefusesBadArguments) {
    const tmq_log_hook no_log{nullptr, nullptr};
    const tmq_allocator no_alloc{nullptr, null_free, nullptr};
    const tmq_allocator no_free{null_alloc, nullptr, nullptr};
    EXPECT_EQ(tmq_context_create(nullptr, &no_log, nullptr, 0, 1), nullptr);
    EXPECT_EQ(tmq_context_create(nullptr, nullptr, &no_alloc, 0, 1), nullptr);
    EXPECT_EQ(tmq_context_create(nullptr, nullptr, &no_free, 0, 1), nullptr);
    EXPECT_EQ(tmq_context_create(nullptr, nullptr, nullptr, 0, 33), nullptr);
    tmq_ctx *ctx = tmq_context_create(nullptr, nullptr, nullptr, 0, 32);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tmq_context_destroy(ctx), 0);
    EXPECT_EQ(tmq_context_destroy(nullptr), -1);
    EXPECT_EQ(tmq_get_max_msg_size(nullptr), -1);
    EXPECT_EQ(tmq_alloc_msg(nullptr, 8), nullptr);
}

TEST(TmqContext, RefusesInvalidPoolConfiguration) {
    // Seventeen entries of one 8-byte block each. A count of zero, a count above 16, or a null
    // table is refused with an error report, while exactly 16 is accepted.
    std::vector<tmq_pool_entry> entries(17, tmq_pool_entry{1, 8, 0, nullptr});
    const tmq_pool_config cases[] = {{entries.data(), 0}, {entries.data(), 17}, {nullptr, 1}};
    for (const auto &config : cases) {
        tmq_log_capture log;
        const tmq_log_hook hook = log.hook();
        EXPECT_EQ(tmq_context_create(&config, &hook, nullptr, 0, 1), nullptr);
        EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Invalid pool configuration"));
    }
    const tmq_pool_config sixteen{entries.data(), 16};
    tmq_ctx *ctx = tmq_context_create(&sixteen, nullptr, nullptr, 0, 1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tmq_context_destroy(ctx), 0);
}

// Entries given out of order come out numbered by ascending message size. Each pool size is the
// count times (payload + 40): 16 × 168 = 2688, 64 × 552 = 35328 and 4 × 1064 = 4256.
TEST(TmqContext, PoolsAreSortedByMessageSize) {
    const tmq_pool_entry entries[] = {{64, 512, 0, nullptr}, {16, 128, 0, nullptr},
                                      {4, 1024, 0, nullptr}};
    tmq_log_capture log;
    tmq_ctx *ctx = log.context(entries, 3);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tmq_get_max_msg_size(ctx), 1024);
    EXPECT_TRUE(log.has(TMQ_LOG_POOL_SETUP, "TMQ: Pool 0, msg size = 128, count = 16, pool size = 2688, adr = "));
    EXPECT_TRUE(log.has(TMQ_LOG_POOL_SETUP, "TMQ: Pool 1, msg size = 512, count = 64, pool size = 35328, adr = "));
    EXPECT_TRUE(log.has(TMQ_LOG_POOL_SETUP, "TMQ: Pool 2, msg size = 1024, count = 4, pool size = 4256, adr = "));

    log.clear();
    // 1025 exceeds the largest pool and is an error. A size of 0 also returns null, but is
    // reported only at info level.
    EXPECT_EQ(tmq_alloc_msg(ctx, 1025), nullptr);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Alloc with size = 1025, but max alloc size = 1024"));
    EXPECT_EQ(tmq_alloc_msg(ctx, 0), nullptr);
    EXPECT_TRUE(log.has(TMQ_LOG_INFO, "Alloc with size = 0"));
    EXPECT_EQ(tmq_context_destroy(ctx), 0);
}

// Pools in caller memory make the block addresses checkable: a request takes the smallest
// pool that fits, spills into the next larger one when that is exhausted, and the last block
// freed is the first reused.
TEST(TmqContext, SmallestFittingPoolFirstThenLarger) {
    // small is 340 words, or 2720 bytes: room for 16 blocks of 168 bytes (128 + 40) with 32 bytes
    // to spare. medium fits exactly 64 blocks of 552 bytes, and large fits 4 blocks of 1064 bytes.
    std::vector<uint64_t> small(2688 / 8 + 4), medium(552 * 64 / 8), large(1064 * 4 / 8);
    // When memory is supplied, the block count comes from its size, so the count fields here (0 or
    // 3) do not limit anything.
    const tmq_pool_entry entries[] = {
        {0, 512, uint32_t(medium.size() * 8), medium.data()},
        {3, 128, uint32_t(small.size() * 8), small.data()},  // count ignored: 16 fit
        {0, 1024, uint32_t(large.size() * 8), large.data()}};
    const tmq_pool_config config{entries, 3};
    tmq_ctx *ctx = tmq_context_create(&config, nullptr, nullptr, 0, 1);
    ASSERT_NE(ctx, nullptr);
    // True when p lies within the vector's bytes.
    auto inside = [](void *p, const std::vector<uint64_t> &v) {
        auto *b = reinterpret_cast<const unsigned char *>(v.data());
        return p >= b && p < b + v.size() * 8;
    };
    std::vector<void *> taken;
    // A request for 100 bytes fits the 128-byte pool, which yields all 16 of its blocks before any
    // larger pool is touched; every block is 8-byte aligned.
    for (int i = 0; i < 16; ++i) {
        taken.push_back(tmq_alloc_msg(ctx, 100));
        ASSERT_TRUE(inside(taken.back(), small)) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(taken.back()) % 8, 0u);
    }
    // The seventeenth request spills into the 512-byte pool.
    void *spilled = tmq_alloc_msg(ctx, 100);
    EXPECT_TRUE(inside(spilled, medium));
    // Only the 1024-byte pool can hold 1000 bytes.
    EXPECT_TRUE(inside(tmq_alloc_msg(ctx, 1000), large));
    // Block 5 is freed first and block 9 second, so the next two requests get block 9 and then
    // block 5.
    EXPECT_EQ(tmq_free_msg(taken[5]), 0);
    EXPECT_EQ(tmq_free_msg(taken[9]), 0);
    EXPECT_EQ(tmq_alloc_msg(ctx, 100), taken[9]);
    EXPECT_EQ(tmq_alloc_msg(ctx, 100), taken[5]);
    EXPECT_EQ(tmq_context_destroy(ctx), 0);
}

TEST(TmqContext, UnalignedCallerMemoryIsAlignedInside) {
    std::vector<uint64_t> memory(64);
    // An offset of 3 makes the caller's start address deliberately misaligned.
    auto *start = reinterpret_cast<unsigned char *>(memory.data()) + 3;
    const uint32_t size = 56 * 4 + 3;  // after aligning, room for 3 blocks of 56 bytes
    const tmq_pool_entry entry{0, 16, size, start};
    tmq_log_capture log;
    tmq_ctx *ctx = log.context(&entry, 1);
    ASSERT_NE(ctx, nullptr);
    // Aligning the start up by 5 bytes leaves 222 of the 227 bytes, and 222 / 56 gives 3 whole
    // blocks. The reported pool size is still the 227 given, not the bytes used.
    EXPECT_TRUE(log.has(TMQ_LOG_POOL_SETUP, "TMQ: Pool 0, msg size = 16, count = 3, pool size = 227"));
    for (int i = 0; i < 3; ++i) {
        void *m = tmq_alloc_msg(ctx, 16);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 8, 0u);
        EXPECT_GE(static_cast<unsigned char *>(m), start);
        // The 16-byte payload plus the 8 bytes behind it must stay within the supplied memory.
        EXPECT_LE(static_cast<unsigned char *>(m) + 16 + 8, start + size);
    }
    EXPECT_EQ(tmq_context_destroy(ctx), 0);
}

TEST(TmqContext, MessageSizeRoundsUpToEightWithGuardBehindPayload) {
    // 13 rounds up to 16, so each block is 16 + 40 = 56 bytes and two blocks make the pool size of
    // 112.
    const tmq_pool_entry entry{2, 13, 0, nullptr};
    tmq_log_capture log;
    tmq_ctx *ctx = log.context(&entry, 1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(log.has(TMQ_LOG_POOL_SETUP, "TMQ: Pool 0, msg size = 16, count = 2, pool size = 112"));
    EXPECT_EQ(tmq_get_max_msg_size(ctx), 16);
    auto *a = static_cast<unsigned char *>(tmq_alloc_msg(ctx, 16));
    auto *b = static_cast<unsigned char *>(tmq_alloc_msg(ctx, 13));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    uint32_t guard;
    // The guard word starts right after the rounded 16 bytes, not after the 13 requested bytes.
    std::memcpy(&guard, a + 16, sizeof guard);
    EXPECT_EQ(guard, TMQ_GUARD_WORD);
    // abs is used because the order in which the two blocks are handed out is not fixed by this
    // check.
    EXPECT_EQ(std::abs(b - a), 56);  // block size = 16 + 40
    std::memset(a, 0xEE, 16);        // the whole rounded payload is the user's
    EXPECT_EQ(tmq_free_msg(a), 0);
    EXPECT_EQ(tmq_free_msg(b), 0);
    EXPECT_EQ(tmq_context_destroy(ctx), 0);
}

TEST(TmqContext, ExhaustedPoolWaitsForAFreeBlock) {
    const tmq_pool_entry entry{1, 64, 0, nullptr};
    tmq_log_capture log;
    tmq_ctx *ctx = log.context(&entry, 1);
    ASSERT_NE(ctx, nullptr);
    void *only = tmq_alloc_msg(ctx, 8);
    ASSERT_NE(only, nullptr);
    // The freer holds the only block for 100 ms. Meanwhile the second request waits, logs that it
    // found no free block, and then receives the same block without timing out.
    std::thread freer([only] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        tmq_free_msg(only);
    });
    EXPECT_EQ(tmq_alloc_msg(ctx, 8), only);
    freer.join();
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Could not find a free block to alloc for size = 8"));
    EXPECT_FALSE(log.has(TMQ_LOG_ERROR, "Timeout while waiting"));

    // Nobody frees: null after a little over 2 s.
    const uint64_t start = sif_get_timestamp_us(nullptr);
    // `only` is held again by the main thread, so this request waits until its limit and returns
    // null. The 10 s upper bound tolerates a slow machine.
    EXPECT_EQ(tmq_alloc_msg(ctx, 8), nullptr);
    const uint64_t waited = sif_get_timestamp_us(nullptr) - start;
    EXPECT_GE(waited, 2000000u);
    EXPECT_LT(waited, 10000000u);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Timeout while waiting for a free block to alloc"));
    // The block handed back at the earlier wait is still held and must be released before destroy.
    EXPECT_EQ(tmq_free_msg(only), 0);
    EXPECT_EQ(tmq_context_destroy(ctx), 0);
}

// The waiter is woken by the free itself, not by its next look at the pools: freed right as the
// waiter announces its wait, it resumes as soon as a thread woken by a condition variable in the
// same try does (the control: what the machine takes to wake a thread), within a margin far above
// a wake-up yet below any polling period. The best of several tries of each is compared, so a
// loaded machine that holds threads back makes both slower rather than failing the case.
TEST(TmqContext, AllocWaiterResumesRightAfterAFree) {
    // A log hook that counts the "no free block" reports, which an allocation issues as it starts
    // to wait, and wakes the test thread waiting on cv.
    struct announced {
        std::mutex mutex;
        std::condition_variable cv;
        int waits = 0;
        static void log(int, const char *text, tmq_ctx *, void *user) {
            auto *self = static_cast<announced *>(user);
            // 27 is the length of the prefix being compared.
            if (std::strncmp(text, "Could not find a free block", 27) != 0) return;
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->waits;
            self->cv.notify_all();
        }
    } seen;
    const tmq_pool_entry entry{1, 64, 0, nullptr};
    const tmq_pool_config config{&entry, 1};
    const tmq_log_hook hook{&announced::log, &seen};
    tmq_ctx *ctx = tmq_context_create(&config, &hook, nullptr, 0, 1);
    ASSERT_NE(ctx, nullptr);
    void *only = tmq_alloc_msg(ctx, 8);
    ASSERT_NE(only, nullptr);
    // 20 ms, far above a thread wake-up yet below any polling period.
    constexpr uint64_t margin_us = 20000;
    uint64_t best = UINT64_MAX, control = UINT64_MAX;
    // The control: a thread woken by a condition variable, timed from the notify to its resuming.
    const auto wake_up_us = [] {
        std::mutex mutex;
        std::condition_variable cv;
        bool waiting = false, go = false;
        uint64_t resumed = 0;
        // The sleeper marks itself waiting under the lock, then blocks until go is set; the time
        // it resumes is its sample.
        std::thread sleeper([&] {
            std::unique_lock<std::mutex> lock(mutex);
            waiting = true;
            cv.notify_all();
            cv.wait(lock, [&] { return go; });
            resumed = sif_get_timestamp_us(nullptr);
        });
        uint64_t notified = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The timestamp is taken while holding the lock after setting go, and the notify comes
            // after the lock is released, so the sample includes the full wake-up.
            cv.wait(lock, [&] { return waiting; });
            go = true;
            notified = sif_get_timestamp_us(nullptr);
        }
        cv.notify_all();
        sleeper.join();
        return resumed - notified;
    };
    // At most 5 tries. The loop stops early once one try resumes within control + margin; best
    // starts at UINT64_MAX, so at least one try always runs.
    for (int attempt = 0; attempt < 5 && (best == UINT64_MAX || best >= control + margin_us); ++attempt) {
        uint64_t resumed = 0;
        void *got = nullptr;
        std::thread waiter([&] {
            got = tmq_alloc_msg(ctx, 8);
            resumed = sif_get_timestamp_us(nullptr);
        });
        {
            std::unique_lock<std::mutex> lock(seen.mutex);
            // Each try's waiter adds exactly one report, so try n waits for a count of n + 1. The
            // 10 s limit stops a waiter that never starts waiting from hanging the test.
            ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.waits > attempt; }));
        }
        // The timestamp is taken just before the free, so resumed − freed covers only the
        // hand-over to the waiter.
        const uint64_t freed = sif_get_timestamp_us(nullptr);
        // Each try's waiter receives `only` back, so the next try frees the same block again.
        ASSERT_EQ(tmq_free_msg(only), 0);
        waiter.join();
        ASSERT_EQ(got, only);
        best = std::min(best, resumed - freed);
        control = std::min(control, wake_up_us());
    }
    EXPECT_LT(best, control + margin_us) << "the waiter slept past the free; a thread woken by a condition variable "
                                         << "took " << control << " us";
    // The last try's waiter left `only` allocated.
    EXPECT_EQ(tmq_free_msg(only), 0);
    EXPECT_EQ(tmq_context_destroy(ctx), 0);
}

TEST(TmqContext, LatePoolsThroughSetPools) {
    counting_allocator counter;
    const tmq_allocator allocator = counter.get();
    // Without pools the largest message size is 0, and pools may be set later exactly once.
    tmq_ctx *ctx = tmq_context_create(nullptr, nullptr, &allocator, 0, 2);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tmq_get_max_msg_size(ctx), 0);
    const tmq_pool_entry entries[] = {{2, 40, 0, nullptr}, {2, 8, 0, nullptr}};
    // A count of zero or a null table is refused. A second successful set is refused because the
    // context already has pools.
    EXPECT_EQ(tmq_context_set_pools(ctx, entries, 0), -1);
    EXPECT_EQ(tmq_context_set_pools(ctx, nullptr, 1), -1);
    EXPECT_EQ(tmq_context_set_pools(ctx, entries, 2), 0);
    EXPECT_EQ(tmq_context_set_pools(ctx, entries, 2), -1);  // has pools already
    EXPECT_EQ(tmq_get_max_msg_size(ctx), 40);
    void *m = tmq_alloc_msg(ctx, 30);
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(tmq_free_msg(m), 0);
    EXPECT_EQ(tmq_context_destroy(ctx), 0);
    // A nonzero count shows the context's own storage came from the given allocator; equal counts
    // show destroy returned all of it.
    EXPECT_GT(counter.allocs, 0);
    EXPECT_EQ(counter.allocs, counter.frees);
}

// Whatever allocation fails during creation, nothing made so far is leaked.
TEST(TmqContext, AllocationFailureAtEveryStepReleasesEverything) {
    const tmq_pool_entry entries[] = {{2, 64, 0, nullptr}, {2, 128, 0, nullptr}};
    const tmq_pool_config config{entries, 2};
    const tmq_log_hook hook{ignore_log, nullptr};
    // Each round allows one more allocation, so the failure moves one step later each time until
    // creation succeeds. Every failing round must have freed all it allocated.
    for (int budget = 0;; ++budget) {
        counting_allocator counter;
        counter.budget = budget;
        const tmq_allocator allocator = counter.get();
        tmq_ctx *ctx = tmq_context_create(&config, &hook, &allocator, 0, 4);
        if (ctx != nullptr) {
            EXPECT_EQ(tmq_context_destroy(ctx), 0);
            EXPECT_EQ(counter.allocs, counter.frees);
            EXPECT_GE(budget, 5);  // record, sif storage, queues, pool table, pools
            break;
        }
        EXPECT_EQ(counter.allocs, counter.frees) << "budget " << budget;
        // Stops the loop if creation never succeeds.
        ASSERT_LT(budget, 50);
    }
}

TEST(TmqContext, LogLevelNames) {
    // Any level outside the four named ones, here 4 and -1, maps to the same fallback text.
    const std::pair<int, const char *> table[] = {{TMQ_LOG_POOL_SETUP, "TMQ_LOG_POOL_SETUP"},
                                                  {TMQ_LOG_INFO, "TMQ_LOG_INFO"},
                                                  {TMQ_LOG_WARNING, "TMQ_LOG_WARNING"},
                                                  {TMQ_LOG_ERROR, "TMQ_LOG_ERROR"},
                                                  {4, "Undefined tmq log level"},
                                                  {-1, "Undefined tmq log level"}};
    for (const auto &[level, name] : table) EXPECT_STREQ(tmq_log_level_name(level), name);
}

// Runs the C half, which returns the number of the first step that failed.
TEST(TmqContext, UsableFromPlainC) { EXPECT_EQ(tmq_c_api_round_trip(), 0); }

}  // namespace
