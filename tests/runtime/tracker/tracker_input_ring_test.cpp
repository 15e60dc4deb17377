// The tracker's input ring: records in order across the end of the ring, a full ring that waits
// for room and is woken by the consumer (never by a polling sleep), a wait that runs out, and a
// producer and a consumer at full speed.
#include "runtime/tracker/tracker_input_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

class InputRing : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = sif_context_create(0, 2, 0, nullptr, 0);
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(ring->init(sif_event_create(ctx, 1), sif_event_create(ctx, 1)));
    }
    void TearDown() override { sif_context_destroy(ctx); }
    // A record of `n` bytes whose every byte is `tag`.
    static std::vector<uint8_t> record(uint32_t n, uint8_t tag) { return std::vector<uint8_t>(n, tag); }
    bool push(const std::vector<uint8_t> &r, uint64_t wait_us = 0) {
        return ring->push(r.data(), static_cast<uint32_t>(r.size()), wait_us);
    }
    // Takes the next record; empty when there is none.
    std::vector<uint8_t> take() {
        const uint8_t *bytes = nullptr;
        uint32_t n = 0;
        if (!ring->front(&bytes, &n)) return {};
        std::vector<uint8_t> out(bytes, bytes + n);
        ring->pop();
        return out;
    }
    sif_ctx *ctx = nullptr;
    std::unique_ptr<tracker_input_ring> ring = std::make_unique<tracker_input_ring>();
};

TEST_F(InputRing, RecordsKeepTheirOrderAndBytesAcrossTheEnd) {
    // Sizes that are not multiples of 8 and a largest record make the positions wrap many times.
    const uint32_t sizes[] = {1, 7, 676, 16384, 9, 5000, 1072, 16383};
    uint8_t tag = 0;
    for (int round = 0; round < 40; ++round) {
        for (uint32_t n : sizes) {
            ASSERT_TRUE(push(record(n, ++tag)));
            const std::vector<uint8_t> got = take();
            ASSERT_EQ(got, record(n, tag)) << "round " << round << " size " << n;
        }
    }
    EXPECT_TRUE(take().empty());
    // Records out of range are refused without waiting.
    EXPECT_FALSE(push(record(tracker_input_ring::k_max_record + 1, 1), 10000000));
    EXPECT_FALSE(ring->push(nullptr, 0, 0));
}

TEST_F(InputRing, FullRingRefusesAfterItsWaitAndStaysIntact) {
    int pushed = 0;
    while (push(record(16384, static_cast<uint8_t>(pushed)))) ++pushed;
    ASSERT_GE(pushed, 6);
    EXPECT_FALSE(push(record(16384, 99), 20000)); // nobody makes room
    for (int i = 0; i < pushed; ++i) ASSERT_EQ(take(), record(16384, static_cast<uint8_t>(i)));
    EXPECT_TRUE(take().empty());
}

// A producer waiting for room gets it once the consumer has taken enough: with a wait of an hour
// the push can only return through the consumer's wake-up.
TEST_F(InputRing, ConsumerWakesTheWaitingProducer) {
    int pushed = 0;
    while (push(record(16384, 1))) ++pushed;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        EXPECT_TRUE(push(record(16384, 2), 3600ull * 1000000));
        done = true;
    });
    while (!ring->producer_waiting()) std::this_thread::yield();
    // The producer is woken once a quarter of the ring is free, not for every record taken.
    ASSERT_FALSE(take().empty());
    ASSERT_FALSE(take().empty());
    ASSERT_FALSE(take().empty());
    producer.join();
    EXPECT_TRUE(done.load());
    std::vector<uint8_t> last;
    for (std::vector<uint8_t> r = take(); !r.empty(); r = take()) last = r;
    EXPECT_EQ(last, record(16384, 2));
}

// The consumer sleeps in wait_for_work and is woken by each push, or by other work it is told of.
TEST_F(InputRing, SleepingConsumerIsWokenByPushesAndOtherWork) {
    constexpr int count = 20000;
    std::atomic<int32_t> other{0};
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) {
            const std::vector<uint8_t> r = record(1 + i % 700, static_cast<uint8_t>(i));
            ASSERT_TRUE(push(r, 3600ull * 1000000));
        }
        other = 1;
        ring->wake();
    });
    int taken = 0;
    while (other.load() == 0 || taken < count) {
        const uint8_t *bytes = nullptr;
        uint32_t n = 0;
        if (ring->front(&bytes, &n)) {
            ASSERT_EQ(n, 1u + taken % 700);
            ASSERT_EQ(bytes[n - 1], static_cast<uint8_t>(taken));
            ring->pop();
            ++taken;
            continue;
        }
        ring->wait_for_work(other);
    }
    producer.join();
    EXPECT_EQ(taken, count);
}

} // namespace
