// Context sizes and storage, slot pools (exhaustion and reuse), clocks, random data, names.
#include "foundation/sif/sif.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

// Declared with C linkage to match the C definition's unmangled name; it returns 0, or the number
// of the first step that failed.
extern "C" int sif_c_api_round_trip(void);

namespace {

TEST(SifContext, CallerStorageMustHoldTheCounts) {
    // Sized for 2 mutexes, 3 events and 4 threads; the 16 spare bytes leave `need` bytes after
    // every start offset tried below, since 7 + need stays within need + 16.
    const uint32_t need = sif_context_required_size(2, 3, 4);
    ASSERT_GT(need, 0u);
    std::vector<unsigned char> storage(need + 16);
    // Every start offset: the context aligns itself inside the storage it is given.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        void *memory = storage.data() + offset;
        // One byte short must be refused at every offset, while `need` bytes must succeed at every
        // offset, so the required size has to cover whatever room the alignment takes.
        EXPECT_EQ(sif_context_create(2, 3, 4, memory, need - 1), nullptr) << offset;
        sif_ctx *ctx = sif_context_create(2, 3, 4, memory, need);
        ASSERT_NE(ctx, nullptr) << offset;
        EXPECT_EQ(sif_context_get_size(ctx), need);
        EXPECT_GE(sif_get_cpu_count(ctx), 1);
        EXPECT_EQ(sif_context_destroy(ctx), 0);
    }
}

// The client library's callers give these fixed storage sizes; the context must fit them.
TEST(SifContext, FitsTheStorageCallersGive) {
    // Mutex, event and thread counts, then the byte count of the storage. No case asks for
    // threads, and even an empty context must fit in 256 bytes.
    struct {
        int32_t mutexes, events, threads;
        uint32_t storage;
    } const cases[] = {{0, 0, 0, 256}, {3, 2, 0, 1224}, {1, 1, 0, 664},
                       {3, 0, 0, 800},  {2, 0, 0, 664},  {3, 0, 0, 2048}};
    for (const auto &c : cases) {
        std::vector<unsigned char> storage(c.storage);
        sif_ctx *ctx = sif_context_create(c.mutexes, c.events, c.threads, storage.data(),
                                          c.storage);
        ASSERT_NE(ctx, nullptr) << c.mutexes << "," << c.events << " in " << c.storage;
        EXPECT_EQ(sif_context_destroy(ctx), 0);
    }
}

TEST(SifContext, RefusesNegativeCountsAndNullHandles) {
    // The sizing call signals refusal with 0. The create calls below pass null storage, which
    // elsewhere asks for a heap context, so here they fail only on the negative count.
    EXPECT_EQ(sif_context_required_size(-1, 0, 0), 0u);
    EXPECT_EQ(sif_context_create(0, -1, 0, nullptr, 0), nullptr);
    EXPECT_EQ(sif_context_create(0, 0, -1, nullptr, 0), nullptr);
    // Each call on a null handle has its own failure value: -1 for destroy, 0 for the size, null
    // for the pointer getters, and SIF_STATUS_FAILED for the wait.
    EXPECT_EQ(sif_context_destroy(nullptr), -1);
    EXPECT_EQ(sif_context_get_size(nullptr), 0u);
    EXPECT_EQ(sif_mutex_create(nullptr), nullptr);
    EXPECT_EQ(sif_event_create(nullptr, 1), nullptr);
    EXPECT_EQ(sif_mutex_destroy(nullptr), -1);
    EXPECT_EQ(sif_event_destroy(nullptr), -1);
    EXPECT_EQ(sif_mutex_get_context(nullptr), nullptr);
    EXPECT_EQ(sif_simp_event_timedwait(nullptr, 0, 0), SIF_STATUS_FAILED);
}

// A heap context frees itself, including the mutexes and events still in use (ASan checks).
TEST(SifContext, HeapContextReleasesRemainingSlots) {
    // Null storage with size 0 lets the context allocate itself, and the size it reports is still
    // the required size for its counts.
    sif_ctx *ctx = sif_context_create(2, 2, 0, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(sif_context_get_size(ctx), sif_context_required_size(2, 2, 0));
    // The mutex and the event are left undestroyed on purpose; the context destroy must free them,
    // or ASan reports a leak.
    ASSERT_NE(sif_mutex_create(ctx), nullptr);
    ASSERT_NE(sif_event_create(ctx, 1), nullptr);
    EXPECT_EQ(sif_context_destroy(ctx), 0);
}

TEST(SifContext, MutexPoolExhaustsAndReusesFreedSlot) {
    sif_ctx *ctx = sif_context_create(2, 0, 0, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    sif_mutex *a = sif_mutex_create(ctx);
    sif_mutex *b = sif_mutex_create(ctx);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sif_mutex_get_context(a), ctx);
    // Both slots are taken, so a third create returns null rather than growing the pool.
    EXPECT_EQ(sif_mutex_create(ctx), nullptr);
    EXPECT_EQ(sif_mutex_destroy(a), 0);
    // A second destroy of a freed slot is refused instead of freeing it twice.
    EXPECT_EQ(sif_mutex_destroy(a), -1);  // already free
    EXPECT_EQ(sif_mutex_create(ctx), a);  // first free slot, in pool order
    EXPECT_EQ(sif_event_create(ctx, 1), nullptr);  // no event slots at all
    EXPECT_EQ(sif_context_destroy(ctx), 0);
}

TEST(SifContext, EventPoolExhaustsAndRefusesThresholdZero) {
    sif_ctx *ctx = sif_context_create(0, 1, 0, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    // A threshold of 0 is refused without taking the only slot, because the next create still
    // succeeds.
    EXPECT_EQ(sif_event_create(ctx, 0), nullptr);
    sif_event *e = sif_event_create(ctx, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(sif_event_get_context(e), ctx);
    EXPECT_EQ(sif_event_create(ctx, 1), nullptr);
    EXPECT_EQ(sif_event_destroy(e), 0);
    EXPECT_EQ(sif_event_destroy(e), -1);
    EXPECT_EQ(sif_event_create(ctx, 1), e);
    EXPECT_EQ(sif_context_destroy(ctx), 0);
}

TEST(SifServices, ClocksAndSleep) {
    // The clock calls accept a null context.
    const uint64_t t0 = sif_get_timestamp_us(nullptr);
    ASSERT_NE(t0, 0u);
    sif_msleep(20);
    const uint64_t t1 = sif_get_timestamp_us(nullptr);
    // A monotonic count in microseconds: a 20 ms sleep must advance it by at least 20000.
    EXPECT_GE(t1 - t0, 20000u);
    const uint64_t now_s = uint64_t(time(nullptr));
    // Microseconds since the epoch reduced to seconds; 5 s of slack covers the gap between the two
    // clock reads.
    const uint64_t date_s = sif_get_date_us(nullptr) / 1000000u;
    EXPECT_LE(date_s > now_s ? date_s - now_s : now_s - date_s, 5u);
}

TEST(SifServices, RandomData) {
    std::vector<unsigned char> a(64), b(64);
    EXPECT_EQ(sif_get_random_data(nullptr, a.data(), int32_t(a.size())), SIF_STATUS_OK);
    EXPECT_EQ(sif_get_random_data(nullptr, b.data(), int32_t(b.size())), SIF_STATUS_OK);
    // Two 64-byte draws that are equal would point to a fixed or unfilled buffer.
    EXPECT_NE(a, b);
    // A zero or negative length succeeds without touching the buffer, even a null one; a positive
    // length with a null buffer fails.
    EXPECT_EQ(sif_get_random_data(nullptr, nullptr, 0), SIF_STATUS_OK);
    EXPECT_EQ(sif_get_random_data(nullptr, nullptr, -5), SIF_STATUS_OK);
    EXPECT_EQ(sif_get_random_data(nullptr, nullptr, 4), SIF_STATUS_FAILED);
}

TEST(SifServices, StatusNames) {
    EXPECT_STREQ(sif_status_name(SIF_STATUS_OK), "SIF_STATUS_OK");
    EXPECT_STREQ(sif_status_name(SIF_STATUS_FAILED), "SIF_STATUS_FAILED");
    // 7 is no defined status, so the fallback text comes back.
    EXPECT_STREQ(sif_status_name(7), "Undefined sif status");
}

// A nonzero result names the failing step: 1 the context, 2 the mutex, 3 and 4 the event, 5 the
// thread, 6 the clock, 7 the destroy.
TEST(SifContext, UsableFromPlainC) { EXPECT_EQ(sif_c_api_round_trip(), 0); }

}  // namespace
