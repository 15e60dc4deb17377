// TMQ queues and the misuse checks: names and lookup, the slot table, FIFO order and senders,
// destruction with queued messages, double free, freeing or posting queued messages, guard
// overwrites, foreign contexts, invalid queues and abort-on-error mode.
#include "foundation/tmq/tmq.h"
#include "tests/foundation/tmq/tmq_log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each test gets ctx, a context with one pool of two 16-byte blocks, four queue slots and no abort
// on error. TearDown requires destroying it to succeed.
class TmqQueue : public ::testing::Test {
protected:
    void SetUp() override { ctx = make_context(0); }
    void TearDown() override { EXPECT_EQ(tmq_context_destroy(ctx), 0); }

    // Reads entry at call time, so a test can change entry before calling. Every context made here
    // reports to the same log.
    tmq_ctx *make_context(uint32_t abort_on_error, uint32_t max_queues = 4) {
        const tmq_pool_config config{&entry, 1};
        const tmq_log_hook hook = log.hook();
        tmq_ctx *c = tmq_context_create(&config, &hook, nullptr, abort_on_error, max_queues);
        EXPECT_NE(c, nullptr);
        return c;
    }
    // The first word of each message holds an id, which the warning and error reports print as the
    // msg id.
    uint32_t *message(uint32_t id, tmq_ctx *from = nullptr) {
        auto *m = static_cast<uint32_t *>(tmq_alloc_msg(from != nullptr ? from : ctx, 16));
        EXPECT_NE(m, nullptr);
        if (m != nullptr) *m = id;
        return m;
    }

    tmq_pool_entry entry{2, 16, 0, nullptr};
    tmq_log_capture log;
    tmq_ctx *ctx = nullptr;
};

TEST_F(TmqQueue, NamesLookupAndContext) {
    // Forty characters. The stored name keeps only the first 31, and lookup with the uncut name
    // fails.
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    tmq_queue *q = tmq_queue_create(ctx, nullptr, forty.c_str(), 0);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(log.has(TMQ_LOG_INFO, "Created message queue '" + forty.substr(0, 31) + "' with p = "));
    char name[TMQ_QUEUE_NAME_SIZE];
    EXPECT_STREQ(tmq_queue_get_name(q, name), forty.substr(0, 31).c_str());
    EXPECT_EQ(tmq_queue_find(ctx, forty.substr(0, 31).c_str()), q);
    EXPECT_EQ(tmq_queue_find(ctx, forty.c_str()), nullptr);
    EXPECT_EQ(tmq_queue_get_context(q), ctx);
    // A null queue yields "<NULL>", and a null buffer makes the call return null.
    EXPECT_STREQ(tmq_queue_get_name(nullptr, name), "<NULL>");
    EXPECT_EQ(tmq_queue_get_name(q, nullptr), nullptr);

    EXPECT_EQ(tmq_queue_destroy(q), 0);
    // A destroyed handle reads as "<NOT VALID>" with no context, and destroying it again fails
    // with an error report.
    EXPECT_STREQ(tmq_queue_get_name(q, name), "<NOT VALID>");
    EXPECT_EQ(tmq_queue_get_context(q), nullptr);
    EXPECT_EQ(tmq_queue_find(ctx, forty.substr(0, 31).c_str()), nullptr);
    EXPECT_EQ(tmq_queue_destroy(q), -1);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Bad queue passed to tmq_queue_destroy()"));
}

// Appended, not "q" + ...: g++ 12 at -O3 warns of an overlapping copy in the inlined insert.
std::string queue_name(int i) {
    std::string name = "q";
    name += std::to_string(i);
    return name;
}

TEST_F(TmqQueue, SlotTableOfThirtyTwo) {
    // Thirty-two queues fill the table and a thirty-third is refused. Destroying q7 frees its
    // slot, and the next create returns that same handle.
    tmq_ctx *full = make_context(0, 32);
    for (int i = 0; i < 32; ++i)
        ASSERT_NE(tmq_queue_create(full, nullptr, queue_name(i).c_str(), 0), nullptr);
    log.clear();
    EXPECT_EQ(tmq_queue_create(full, nullptr, "one too many", 0), nullptr);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Failed to create message queue"));
    tmq_queue *q7 = tmq_queue_find(full, "q7");
    ASSERT_NE(q7, nullptr);
    EXPECT_EQ(tmq_queue_destroy(q7), 0);
    EXPECT_EQ(tmq_queue_create(full, nullptr, "again", 0), q7);  // the freed slot
    for (int i = 0; i < 32; ++i)
        tmq_queue_destroy(tmq_queue_find(full, i == 7 ? "again" : queue_name(i).c_str()));
    EXPECT_EQ(tmq_context_destroy(full), 0);
    log.clear();
    // A null name is refused with the same error.
    EXPECT_EQ(tmq_queue_create(ctx, nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Failed to create message queue"));
}

TEST_F(TmqQueue, FifoOrderAndSender) {
    // Three blocks let all three messages be queued at once; this must be set before make_context
    // reads entry.
    entry.block_count = 3;
    tmq_ctx *c = make_context(0);
    tmq_queue *q = tmq_queue_create(c, nullptr, "fifo", 0);
    tmq_queue *from = tmq_queue_create(c, nullptr, "from", 0);
    // Only message 2 carries a sender, so the retrieval loop expects `from` for it and null for
    // the others.
    for (uint32_t id = 1; id <= 3; ++id) ASSERT_EQ(tmq_msg_post(id == 2 ? from : nullptr, q, message(id, c)), 0);
    for (uint32_t id = 1; id <= 3; ++id) {
        auto *m = static_cast<uint32_t *>(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 0));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(*m, id);
        EXPECT_EQ(tmq_msg_get_sender(m), id == 2 ? from : nullptr);
        // The sender can be overwritten on a retrieved message.
        EXPECT_EQ(tmq_msg_set_sender(m, q), 0);
        EXPECT_EQ(tmq_msg_get_sender(m), q);
        EXPECT_EQ(tmq_free_msg(m), 0);
    }
    EXPECT_EQ(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(tmq_msg_set_sender(nullptr, q), -1);
    EXPECT_EQ(tmq_msg_get_sender(nullptr), nullptr);
    tmq_queue_destroy(q);
    tmq_queue_destroy(from);
    EXPECT_EQ(tmq_context_destroy(c), 0);
}

TEST_F(TmqQueue, DestroyReturnsQueuedMessagesToTheirPool) {
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "doomed", 0);
    tmq_queue *other = tmq_queue_create(ctx, nullptr, "other", 0);
    // These two messages take both blocks of the fixture's pool.
    ASSERT_EQ(tmq_msg_post(nullptr, q, message(5)), 0);
    ASSERT_EQ(tmq_msg_post(other, q, message(6)), 0);
    EXPECT_EQ(tmq_queue_destroy(q), 0);
    // Destroy frees each queued message with a warning that names the sender (or NULL) and the
    // first word as the msgid.
    EXPECT_TRUE(log.has(TMQ_LOG_WARNING, "Freeing queued message for 'doomed', sender = NULL, msgid = 5"));
    EXPECT_TRUE(log.has(TMQ_LOG_WARNING, "Freeing queued message for 'doomed', sender = other, msgid = 6"));
    // Both blocks are free again: two allocations succeed without waiting.
    void *a = tmq_alloc_msg(ctx, 16);
    void *b = tmq_alloc_msg(ctx, 16);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_FALSE(log.has(TMQ_LOG_ERROR, "Could not find a free block"));
    tmq_free_msg(a);
    tmq_free_msg(b);
    tmq_queue_destroy(other);
}

TEST_F(TmqQueue, DoubleFreeAndFreeingAQueuedMessage) {
    uint32_t *m = message(42);
    EXPECT_EQ(tmq_free_msg(m), 0);
    // A second free fails. The report prints the pointer with %p, and the "(%p )" spacing matches
    // the report text exactly.
    EXPECT_EQ(tmq_free_msg(m), -1);
    char expected[64];
    std::snprintf(expected, sizeof expected, "Trying to free a message (%p )that already is free",
                  static_cast<void *>(m));
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, expected));
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "msg id might be: 42"));
    // Freeing null is accepted and returns 0.
    EXPECT_EQ(tmq_free_msg(nullptr), 0);

    tmq_queue *q = tmq_queue_create(ctx, nullptr, "q", 0);
    uint32_t *queued = message(7);
    ASSERT_EQ(tmq_msg_post(nullptr, q, queued), 0);
    // Freeing a queued message is refused, and the message stays queued.
    EXPECT_EQ(tmq_free_msg(queued), -1);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Trying to free a message that is queued"));
    EXPECT_EQ(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 0), queued);  // queue unchanged
    EXPECT_EQ(tmq_free_msg(queued), 0);
    tmq_queue_destroy(q);
}

TEST_F(TmqQueue, PostChecks) {
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "target", 0);
    tmq_queue *from = tmq_queue_create(ctx, nullptr, "source", 0);
    uint32_t *m = message(1);
    log.clear();
    // A null queue or null message is refused without any report.
    EXPECT_EQ(tmq_msg_post(from, nullptr, m), -1);
    EXPECT_EQ(tmq_msg_post(from, q, nullptr), -1);
    EXPECT_TRUE(log.lines().empty());  // refused without a report
    EXPECT_EQ(tmq_free_msg(m), 0);

    uint32_t *freed = message(2);
    tmq_free_msg(freed);
    // The report names both the sender and the target queue.
    EXPECT_EQ(tmq_msg_post(from, q, freed), -1);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Trying to post a message from source to target that is freed"));

    uint32_t *twice = message(3);
    ASSERT_EQ(tmq_msg_post(nullptr, q, twice), 0);
    // Posting an already-queued message fails, and the message is linked only once.
    EXPECT_EQ(tmq_msg_post(nullptr, q, twice), -1);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Trying to post a message from <NULL> to target that is already queued"));
    EXPECT_EQ(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 0), twice);
    EXPECT_EQ(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 0), nullptr);  // linked only once
    tmq_free_msg(twice);
    tmq_queue_destroy(q);
    tmq_queue_destroy(from);
}

// One byte past the payload: the post is refused, the free reports it but takes the block back,
// and the block's next user is not punished for it.
TEST_F(TmqQueue, GuardOverwriteRefusedByPostAndReportedByFree) {
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "q", 0);
    auto *m = reinterpret_cast<unsigned char *>(message(9));
    // Byte 16 is the first byte past the payload, where the guard word starts.
    m[16] ^= 0xFF;
    EXPECT_EQ(tmq_msg_post(nullptr, q, m), -1);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "tmq_msg_post() -> Pool memory at "));
    EXPECT_EQ(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 0), nullptr);
    // The free reports the damaged guard and returns -1, yet the block returns to the pool.
    // Because it was freed last, the next request of 16 gets it first, and that post succeeds.
    EXPECT_EQ(tmq_free_msg(m), -1);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "tmq_free_msg(): Pool memory at "));
    uint32_t *again = message(10);
    EXPECT_EQ(static_cast<void *>(again), static_cast<void *>(m));  // returned, reused first
    EXPECT_EQ(tmq_msg_post(nullptr, q, again), 0);
    EXPECT_EQ(tmq_free_msg(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 0)), 0);
    tmq_queue_destroy(q);
}

TEST_F(TmqQueue, ForeignContextAndInactiveQueues) {
    tmq_ctx *other = make_context(0);
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "q", 0);
    // A message from another context is refused by this context's queue and remains owned by the
    // caller.
    uint32_t *foreign = message(1, other);
    EXPECT_EQ(tmq_msg_post(nullptr, q, foreign), -1);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Trying to post a message to a queue from another context, to = "));
    EXPECT_EQ(tmq_free_msg(foreign), 0);  // still the user's

    // After destroy, posting and both kinds of retrieve through the stale handle are refused, each
    // with its own report.
    tmq_queue_destroy(q);
    uint32_t *m = message(2);
    EXPECT_EQ(tmq_msg_post(nullptr, q, m), -1);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Trying to post a message to an invalid queue: "));
    EXPECT_EQ(tmq_free_msg(m), 0);
    EXPECT_EQ(tmq_msg_retrieve(q, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Trying to retrieve message from illegal queue: "));
    EXPECT_EQ(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(log.has(TMQ_LOG_ERROR, "Trying to retrieve message (tmo) from illegal queue: "));
    EXPECT_EQ(tmq_context_destroy(other), 0);
}

TEST_F(TmqQueue, PostExRefusesWhenFull) {
    // With 1 as the last argument, the queue holds one message, so the second post_ex reports full
    // and leaves b with the caller.
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "bounded", 1);
    uint32_t *a = message(1), *b = message(2);
    EXPECT_EQ(tmq_msg_post_ex(nullptr, q, a), TMQ_POST_OK);
    EXPECT_EQ(tmq_msg_post_ex(nullptr, q, b), TMQ_POST_FULL);
    EXPECT_EQ(tmq_free_msg(b), 0);  // not posted: still the user's
    EXPECT_EQ(tmq_msg_retrieve_tmo(q, nullptr, nullptr, 0), a);
    EXPECT_EQ(tmq_free_msg(a), 0);
    tmq_queue_destroy(q);
}

using TmqQueueDeathTest = TmqQueue;

TEST_F(TmqQueueDeathTest, AbortOnErrorStopsAtMisuse) {
    // The threadsafe style re-executes the test binary for each death check instead of forking
    // this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With abort on error set, a misuse report ends the process.
    tmq_ctx *strict = make_context(1);
    uint32_t *m = message(1, strict);
    EXPECT_EQ(tmq_free_msg(m), 0);
    EXPECT_DEATH(tmq_free_msg(m), "");
    // A size-0 request is only information, not misuse.
    EXPECT_EQ(tmq_alloc_msg(strict, 0), nullptr);
    // 17 exceeds the largest pool size of 16, which counts as misuse and aborts.
    EXPECT_DEATH(tmq_alloc_msg(strict, 17), "");
    EXPECT_EQ(tmq_context_destroy(strict), 0);
}

}  // namespace
