// TMQ across threads: blocking, timed and filtered retrieval, the post hook, flow control,
// a queue destroyed under a waiting retriever or poster, and many producers on one queue.
#include "foundation/sif/sif.h"
#include "foundation/tmq/tmq.h"
#include "tests/foundation/tmq/tmq_log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Payload of every message in these tests: type is what the only_type filter matches, and seq lets
// a test check the order in which messages come back.
struct msg_t {
    uint32_t type;
    uint32_t seq;
};

// Filter for the retrieve calls. It returns nonzero only when the message's type equals the
// uint32_t that user points to, so passing &wanted with wanted 3 picks type-3 messages and leaves
// every other message queued.
int only_type(const void *msg, void *user) {
    return static_cast<const msg_t *>(msg)->type == *static_cast<uint32_t *>(user);
}

// Each test gets a fresh context whose single pool holds 64 blocks of sizeof(msg_t). TearDown
// requires tmq_context_destroy to return 0 after every test.
class TmqRetrieve : public ::testing::Test {
protected:
    void SetUp() override {
        const tmq_pool_entry entry{64, sizeof(msg_t), 0, nullptr};
        const tmq_pool_config config{&entry, 1};
        const tmq_log_hook hook = log.hook();
        ctx = tmq_context_create(&config, &hook, nullptr, 0, 4);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { EXPECT_EQ(tmq_context_destroy(ctx), 0); }

    // Takes one pool block and fills it. If allocation fails, it records a non-fatal failure and
    // returns null without writing.
    msg_t *message(uint32_t type, uint32_t seq = 0) {
        auto *m = static_cast<msg_t *>(tmq_alloc_msg(ctx, sizeof(msg_t)));
        EXPECT_NE(m, nullptr);
        if (m != nullptr) *m = msg_t{type, seq};
        return m;
    }
    static uint64_t now() { return sif_get_timestamp_us(nullptr); }

    tmq_log_capture log;
    tmq_ctx *ctx = nullptr;
};

TEST_F(TmqRetrieve, FilteredRetrieveLeavesOtherMessagesInOrder) {
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "process_event_queue", 0);
    uint32_t wanted = 3;
    std::atomic<msg_t *> got{nullptr};
    std::thread retriever([&] { got = static_cast<msg_t *>(tmq_msg_retrieve(q, only_type, &wanted)); });
    // Gives the retriever time to be waiting before anything is posted, so the posts below go
    // through the wake-up path rather than into an already filled queue.
    sif_msleep(30);
    ASSERT_EQ(tmq_msg_post(nullptr, q, message(1, 1)), 0);
    ASSERT_EQ(tmq_msg_post(nullptr, q, message(1, 2)), 0);
    sif_msleep(50);
    EXPECT_EQ(got.load(), nullptr);  // type 1 does not wake it
    ASSERT_EQ(tmq_msg_post(nullptr, q, message(3, 3)), 0);
    ASSERT_EQ(tmq_msg_post(nullptr, q, message(3, 4)), 0);
    retriever.join();
    ASSERT_NE(got.load(), nullptr);
    EXPECT_EQ(got.load()->type, 3u);
    EXPECT_EQ(got.load()->seq, 3u);  // the first type-3 message
    tmq_free_msg(got.load());
    for (uint32_t seq : {1u, 2u, 4u}) {
        // Time-out 0 only looks, and these three messages are already queued. They come back as 1,
        // 2, 4, which shows the filtered retrieval removed just seq 3 and kept the rest in post
        // order.
        auto *m = static_cast<msg_t *>(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 0));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->seq, seq);
        tmq_free_msg(m);
    }
    EXPECT_FALSE(log.has(TMQ_LOG_ERROR, "Oops"));
    tmq_queue_destroy(q);
}

TEST_F(TmqRetrieve, TimedRetrieve) {
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "api_queue", 0);
    uint64_t start = now();
    EXPECT_EQ(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 0), nullptr);
    EXPECT_LT(now() - start, 1000000u);  // only looks

    start = now();
    // 50000 is 50 ms in the timestamp's microseconds, and the call must have waited at least that
    // long before returning null.
    EXPECT_EQ(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 50000), nullptr);
    EXPECT_GE(now() - start, 50000u);

    // A filtered timed wait is not ended by a message it does not want.
    uint32_t wanted = 2;
    // The queued type-1 message does not match wanted 2, so the filtered wait below still runs its
    // full 50 ms.
    ASSERT_EQ(tmq_msg_post(nullptr, q, message(1)), 0);
    start = now();
    EXPECT_EQ(tmq_msg_retrieve_tmo(q, only_type, &wanted, 50000), nullptr);
    EXPECT_GE(now() - start, 50000u);

    std::thread poster([&] {
        sif_msleep(20);
        tmq_msg_post(nullptr, q, message(2));
    });
    // Ended by the wanted message: before the deadline it would have waited for.
    constexpr uint64_t deadline_us = 10000000;
    start = now();
    // The poster's type-2 message arrives after about 20 ms. Returning well under the 10 s
    // deadline shows that the post ended the wait.
    auto *m = static_cast<msg_t *>(tmq_msg_retrieve_tmo(q, only_type, &wanted, deadline_us));
    poster.join();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, 2u);
    EXPECT_LT(now() - start, deadline_us);
    tmq_free_msg(m);
    tmq_queue_destroy(q);  // frees the type-1 message
}

// Post hook: adds 1 for a post with a non-null target and 1000 for a null one, so the total tells
// how many posts ran it and with which kind of target.
void count_post(tmq_queue *target, void *user) {
    static_cast<std::atomic<int> *>(user)->fetch_add(target != nullptr ? 1 : 1000);
}

TEST_F(TmqRetrieve, BlockingRetrieveWakesOnPostAndHookRuns) {
    std::atomic<int> hooked{0};
    const tmq_post_hook hook{count_post, &hooked};
    tmq_queue *q = tmq_queue_create(ctx, &hook, "tracker_queue", 0);
    std::thread poster([&] {
        sif_msleep(20);
        tmq_msg_post(nullptr, q, message(8));
    });
    auto *m = static_cast<msg_t *>(tmq_msg_retrieve(q, nullptr, nullptr));
    poster.join();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, 8u);
    tmq_free_msg(m);
    ASSERT_EQ(tmq_msg_post(nullptr, q, message(9)), 0);
    // 2 means both posts, the thread's and this one, ran the hook once each with a non-null
    // target. A null target would have pushed the count to 1000 or more.
    EXPECT_EQ(hooked.load(), 2);
    tmq_queue_destroy(q);
}

TEST_F(TmqRetrieve, DestroyWakesBlockedRetriever) {
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "usb_event_queue", 0);
    std::atomic<bool> returned{false};
    // Starts non-null, so a null afterwards can only come from the retrieve's return value.
    void *got = reinterpret_cast<void *>(1);
    std::thread retriever([&] {
        got = tmq_msg_retrieve(q, nullptr, nullptr);
        returned = true;
    });
    sif_msleep(30);
    EXPECT_FALSE(returned.load());
    // Destroying the queue while a retriever waits returns 0 and makes that retrieve return null.
    EXPECT_EQ(tmq_queue_destroy(q), 0);
    retriever.join();
    EXPECT_EQ(got, nullptr);
    EXPECT_FALSE(log.has(TMQ_LOG_ERROR, "Oops"));
}

TEST_F(TmqRetrieve, FlowControlHoldsPosterUntilRoom) {
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "usbman_queue", 2);
    ASSERT_EQ(tmq_msg_post(nullptr, q, message(1, 1)), 0);
    ASSERT_EQ(tmq_msg_post(nullptr, q, message(1, 2)), 0);
    ASSERT_EQ(tmq_msg_post(q, q, message(1, 3)), 0);  // a queue posting to itself never waits
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        EXPECT_EQ(tmq_msg_post(nullptr, q, message(1, 4)), 0);
        posted = true;
    });
    sif_msleep(50);
    EXPECT_FALSE(posted.load());
    // Each retrieval frees room. Seq 4 is queued only after the held poster is released, so it
    // arrives last, and the 5 s time-out covers that hand-over.
    for (uint32_t seq = 1; seq <= 4; ++seq) {
        auto *m = static_cast<msg_t *>(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 5000000));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->seq, seq);
        tmq_free_msg(m);
    }
    poster.join();
    EXPECT_TRUE(posted.load());
    tmq_queue_destroy(q);
}

// A retriever waiting for exactly this message lets it past a full queue.
TEST_F(TmqRetrieve, WantedMessagePassesFullQueue) {
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "bounded", 1);
    ASSERT_EQ(tmq_msg_post(nullptr, q, message(1)), 0);
    uint32_t wanted = 5;
    std::atomic<msg_t *> got{nullptr};
    std::thread retriever([&] { got = static_cast<msg_t *>(tmq_msg_retrieve(q, only_type, &wanted)); });
    sif_msleep(30);
    // Returns 0 even though the queue is full and nothing has been retrieved from it yet.
    ASSERT_EQ(tmq_msg_post(nullptr, q, message(5)), 0);
    retriever.join();
    ASSERT_NE(got.load(), nullptr);
    EXPECT_EQ(got.load()->type, 5u);
    tmq_free_msg(got.load());
    tmq_queue_destroy(q);
}

TEST_F(TmqRetrieve, QueueDestroyedUnderThrottledPoster) {
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "bounded", 1);
    ASSERT_EQ(tmq_msg_post(nullptr, q, message(1)), 0);
    msg_t *held = message(2);
    // Starts at 1, so a -1 afterwards can only have come from the post.
    std::atomic<int> result{1};
    std::thread poster([&] { result = tmq_msg_post(nullptr, q, held); });
    sif_msleep(30);
    EXPECT_EQ(tmq_queue_destroy(q), 0);
    poster.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(tmq_free_msg(held), 0);  // a failed post leaves the message with its user
}

TEST_F(TmqRetrieve, ManyProducersOneConsumer) {
    // 4 producers × 400 = 1600 messages pass through a queue limited to 32 and a pool of only 64
    // blocks, so blocks must be freed and reused for the run to finish.
    constexpr int kProducers = 4, kEach = 400;
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "many", 32);
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (uint32_t i = 0; i < kEach; ++i) {
                msg_t *m = message(p, i);
                // ADD_FAILURE is used because an ASSERT inside a thread's lambda would only leave
                // the lambda.
                if (m == nullptr || tmq_msg_post(nullptr, q, m) != 0) ADD_FAILURE() << "post";
            }
        });
    std::array<uint32_t, kProducers> next{};
    for (int n = 0; n < kProducers * kEach; ++n) {
        auto *m = static_cast<msg_t *>(tmq_msg_retrieve(q, nullptr, nullptr));
        ASSERT_NE(m, nullptr);
        ASSERT_LT(m->type, uint32_t(kProducers));
        EXPECT_EQ(m->seq, next[m->type]++);  // each producer's messages stay in order
        EXPECT_EQ(tmq_free_msg(m), 0);
    }
    for (auto &t : producers) t.join();
    // Every block is back: the whole pool can be taken without waiting.
    std::vector<void *> all;
    // 64 allocations of 8 bytes, the size of msg_t, claim the whole pool. A block still held by a
    // lost message would make one of them fail.
    for (int i = 0; i < 64; ++i) all.push_back(tmq_alloc_msg(ctx, 8));
    EXPECT_FALSE(log.has(TMQ_LOG_ERROR, "Could not find a free block"));
    for (void *m : all) EXPECT_EQ(tmq_free_msg(m), 0);
    tmq_queue_destroy(q);
}

}  // namespace
