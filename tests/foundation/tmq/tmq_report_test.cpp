// TMQ details seen from outside: reports cut to 98 characters, and the post hook kept quiet for
// a post that a waiting retriever's predicate refuses.
#include "foundation/sif/sif.h"
#include "foundation/tmq/tmq.h"
#include "tests/foundation/tmq/tmq_log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

TEST(TmqReport, ReportsAreCutTo98Characters) {
    tmq_log_capture log;
    const tmq_pool_entry entry{2, 8, 0, nullptr};
    const std::string sender(31, 's');
    const std::string target(31, 't');
    tmq_ctx *two = nullptr;
    {
        const tmq_pool_config config{&entry, 1};
        const tmq_log_hook hook = log.hook();
        two = tmq_context_create(&config, &hook, nullptr, 0, 2);
    }
    ASSERT_NE(two, nullptr);
    tmq_queue *from = tmq_queue_create(two, nullptr, (sender + "-cut").c_str(), 0);
    tmq_queue *to = tmq_queue_create(two, nullptr, (target + "-cut").c_str(), 0);
    void *m = tmq_alloc_msg(two, 8);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(tmq_msg_post(from, to, m), 0);
    log.clear();
    EXPECT_EQ(tmq_msg_post(from, to, m), -1);

    const std::string full =
        "Trying to post a message from " + sender + " to " + target + " that is already queued";
    ASSERT_GT(full.size(), 98u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, TMQ_LOG_ERROR);
    EXPECT_EQ(log.lines()[0].second, full.substr(0, 98));

    EXPECT_EQ(tmq_msg_retrieve_tmo(to, nullptr, nullptr, 0), m);
    EXPECT_EQ(tmq_free_msg(m), 0);
    tmq_queue_destroy(from);
    tmq_queue_destroy(to);
    EXPECT_EQ(tmq_context_destroy(two), 0);
}

int only_type(const void *msg, void *user) {
    return *static_cast<const uint32_t *>(msg) == *static_cast<const uint32_t *>(user);
}

void count_post(tmq_queue *, void *user) { static_cast<std::atomic<int> *>(user)->fetch_add(1); }

// The hook runs for posts that wake the retriever: any post while nobody waits or the waiter
// takes anything, and only accepted ones while a waiter's predicate picks.
TEST(TmqReport, PostHookOnlyForPostsThatWake) {
    tmq_log_capture log;
    const tmq_pool_entry entry{512, 8, 0, nullptr};
    tmq_ctx *ctx = log.context(&entry, 1);
    ASSERT_NE(ctx, nullptr);
    std::atomic<int> hooked{0};
    const tmq_post_hook hook{count_post, &hooked};
    tmq_queue *q = tmq_queue_create(ctx, &hook, "process_event_queue", 0);
    auto post = [&](uint32_t type) {
        auto *m = static_cast<uint32_t *>(tmq_alloc_msg(ctx, 8));
        ASSERT_NE(m, nullptr);
        *m = type;
        ASSERT_EQ(tmq_msg_post(nullptr, q, m), 0);
    };

    uint32_t wanted = 3;
    std::atomic<uint32_t *> got{nullptr};
    std::thread retriever(
        [&] { got = static_cast<uint32_t *>(tmq_msg_retrieve(q, only_type, &wanted)); });
    // Posts of type 1 run the hook until the retriever has started waiting with its predicate;
    // from then on they stay quiet.
    bool quiet = false;
    for (int tries = 0; tries < 400 && !quiet; ++tries) {
        const int before = hooked.load();
        post(1);
        quiet = hooked.load() == before;
        if (!quiet) sif_msleep(5);
    }
    ASSERT_TRUE(quiet) << "the retriever never waited";
    const int settled = hooked.load();
    post(1);
    EXPECT_EQ(hooked.load(), settled);
    EXPECT_EQ(got.load(), nullptr);

    post(3);
    retriever.join();
    EXPECT_EQ(hooked.load(), settled + 1);
    ASSERT_NE(got.load(), nullptr);
    EXPECT_EQ(*got.load(), 3u);
    EXPECT_EQ(tmq_free_msg(got.load()), 0);

    // Nobody waits: every post runs the hook again.
    post(1);
    EXPECT_EQ(hooked.load(), settled + 2);
    tmq_queue_destroy(q);
    EXPECT_EQ(tmq_context_destroy(ctx), 0);
}

} // namespace
