// Users' records of a device: what each holds, its turn, the user over its share, and that a
// record goes once it holds nothing.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "ipc/device_share.h"

namespace {

class DeviceShare : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = sif_context_create_allocated(1, 0, 0, nullptr, nullptr, nullptr);
        ASSERT_NE(context_, nullptr);
        sif_mutex *mutex = sif_mutex_create(context_);
        ASSERT_NE(mutex, nullptr);
        device_shares_init(shares(), mutex);
    }
    void TearDown() override { sif_context_destroy(context_); }
    device_shares_t *shares() { return shares_.get(); }
    std::vector<uint32_t> order() {
        std::vector<uint32_t> uids(device_share_turn_users);
        uids.resize(size_t(device_share_turn_order(shares(), uids.data(), int(uids.size()))));
        return uids;
    }

private:
    sif_ctx *context_ = nullptr;
    std::unique_ptr<device_shares_t> shares_ = std::make_unique<device_shares_t>();
};

// Each measure counted on its own per user; letting go never goes below zero; a user's record
// lives exactly while it holds something.
TEST_F(DeviceShare, EachUserHoldsWhatWasAddedAndItsRecordGoesWithTheLastOfIt) {
    EXPECT_EQ(device_share_add(shares(), 1000, DEVICE_SHARE_HELD_BYTES, 300), 300u);
    EXPECT_EQ(device_share_add(shares(), 1000, DEVICE_SHARE_LAGGING_BYTES, 70), 70u);
    EXPECT_EQ(device_share_add(shares(), 2000, DEVICE_SHARE_HELD_BYTES, 5), 5u);
    EXPECT_EQ(device_share_add(shares(), 1000, DEVICE_SHARE_HELD_BYTES, -100), 200u);
    EXPECT_EQ(device_share_get(shares(), 1000, DEVICE_SHARE_HELD_BYTES), 200u);
    EXPECT_EQ(device_share_get(shares(), 1000, DEVICE_SHARE_LAGGING_SUBSCRIBERS), 0u);
    EXPECT_EQ(device_share_get(shares(), 3000, DEVICE_SHARE_HELD_BYTES), 0u) << "a user never seen holds nothing";
    EXPECT_EQ(device_share_users(shares()), 2);

    EXPECT_EQ(device_share_add(shares(), 2000, DEVICE_SHARE_HELD_BYTES, -50), 0u) << "more let go than held";
    EXPECT_EQ(device_share_users(shares()), 1) << "a user holding nothing has no record";
    EXPECT_EQ(device_share_add(shares(), 1000, DEVICE_SHARE_HELD_BYTES, INT64_MIN), 0u);
    EXPECT_EQ(device_share_users(shares()), 1) << "its lagging bytes keep the record";
    EXPECT_EQ(device_share_add(shares(), 1000, DEVICE_SHARE_LAGGING_BYTES, -70), 0u);
    EXPECT_EQ(device_share_users(shares()), 0);
    EXPECT_EQ(device_share_add(shares(), 4000, DEVICE_SHARE_HELD_BYTES, -1), 0u);
    EXPECT_EQ(device_share_users(shares()), 0) << "letting go of what was never held makes no record";
}

// The user found over its share is the one holding the most beyond it; a trusted user is never
// named, and none is when all are within.
TEST_F(DeviceShare, TheUserOverItsShareIsTheOneHoldingTheMost) {
    device_share_add(shares(), 1000, DEVICE_SHARE_LAGGING_BYTES, 900);
    device_share_add(shares(), 2000, DEVICE_SHARE_LAGGING_BYTES, 1500);
    device_share_add(shares(), 0, DEVICE_SHARE_LAGGING_BYTES, 9000);
    device_share_add(shares(), 3000, DEVICE_SHARE_HELD_BYTES, 5000);
    uint32_t uid = 0;
    uint64_t amount = 0;
    ASSERT_TRUE(device_share_most_over(shares(), DEVICE_SHARE_LAGGING_BYTES, 1000, 0, &uid, &amount));
    EXPECT_EQ(uid, 2000u);
    EXPECT_EQ(amount, 1500u);
    EXPECT_FALSE(device_share_most_over(shares(), DEVICE_SHARE_LAGGING_BYTES, 1500, 0, &uid, &amount))
        << "holding exactly its share is not over it";
    ASSERT_TRUE(device_share_most_over(shares(), DEVICE_SHARE_LAGGING_BYTES, 100, UINT32_MAX, &uid, &amount));
    EXPECT_EQ(uid, 0u) << "with no user skipped the largest holder is named";
}

// Users joining together go in the order they came; a user goes to the back when served, keeps
// its place when its request leaves unserved, and leaves the order with its last request.
TEST_F(DeviceShare, TurnsGoByWhenEachUserJoinedOrWasLastServed) {
    ASSERT_TRUE(device_share_request_added(shares(), 30));
    ASSERT_TRUE(device_share_request_added(shares(), 10));
    ASSERT_TRUE(device_share_request_added(shares(), 30));
    ASSERT_TRUE(device_share_request_added(shares(), 20));
    EXPECT_EQ(order(), (std::vector<uint32_t>{30, 10, 20})) << "a user with more requests joins once";
    device_share_request_taken(shares(), 30);
    EXPECT_EQ(order(), (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(device_share_requests(shares(), 30), 1u);
    device_share_request_removed(shares(), 10);
    EXPECT_EQ(order(), (std::vector<uint32_t>{20, 30}));
    ASSERT_TRUE(device_share_request_added(shares(), 10));
    EXPECT_EQ(order(), (std::vector<uint32_t>{20, 10, 30}))
        << "a user never served joins after those waiting since before, ahead of the one moved back";
    device_share_add(shares(), 20, DEVICE_SHARE_HELD_BYTES, 8);
    device_share_request_removed(shares(), 20);
    EXPECT_EQ(order(), (std::vector<uint32_t>{10, 30})) << "a user holding bytes but no request has no turn";
    EXPECT_EQ(device_share_users(shares()), 3);
}

// A user that joins goes right after the one served last, ahead of users moved back after it,
// unless it was itself moved back later than that: then it keeps that place, so a user asking
// again as soon as it is answered cannot go first every time. Joiners at the same place go in
// the order they joined, whatever their uids.
TEST_F(DeviceShare, AJoiningUserGoesAfterTheOneServedLastUnlessItWasMovedBackLater) {
    enum op_t { ADD, TAKE, REMOVE };
    struct step_t {
        op_t op;
        uint32_t uid;
    };
    struct turn_case {
        const char *name;
        std::vector<step_t> steps;
        std::vector<uint32_t> order;
    };
    const turn_case cases[] = {
        {"a user arriving while another is served goes before the one just served",
         {{ADD, 1}, {ADD, 1}, {TAKE, 1}, {ADD, 7}},
         {7, 1}},
        {"users arriving together go in the order they came, after the one in service",
         {{ADD, 1}, {ADD, 1}, {TAKE, 1}, {ADD, 50}, {ADD, 40}},
         {50, 40, 1}},
        {"a user asking again at once goes behind the one moved back before it",
         {{ADD, 1}, {ADD, 1}, {ADD, 7}, {TAKE, 1}, {TAKE, 7}, {ADD, 7}},
         {1, 7}},
        {"a user whose request left unserved comes back to the place of a newcomer",
         {{ADD, 1}, {ADD, 1}, {TAKE, 1}, {ADD, 7}, {REMOVE, 7}, {ADD, 7}},
         {7, 1}},
        {"a user moved back keeps that place when it asks again after a newcomer was served",
         {{ADD, 1}, {ADD, 1}, {TAKE, 1}, {ADD, 7}, {TAKE, 7}, {ADD, 1}, {ADD, 7}},
         {1, 7}},
    };
    for (const turn_case &c : cases) {
        SCOPED_TRACE(c.name);
        device_shares_init(shares(), shares()->mutex);
        for (const step_t &step : c.steps) {
            switch (step.op) {
            case ADD: ASSERT_TRUE(device_share_request_added(shares(), step.uid)); break;
            case TAKE: device_share_request_taken(shares(), step.uid); break;
            case REMOVE: device_share_request_removed(shares(), step.uid); break;
            }
        }
        EXPECT_EQ(order(), c.order);
    }
}

// Where a user last stood is remembered for a bounded number of users once its record is gone;
// past that the oldest is forgotten, and a forgotten user asking again stands as a newcomer does.
TEST_F(DeviceShare, AUserWhosePlaceWasForgottenJoinsAsANewcomer) {
    constexpr uint32_t busy = 1, asker = 2;
    ASSERT_TRUE(device_share_request_added(shares(), busy));
    ASSERT_TRUE(device_share_request_added(shares(), busy));
    device_share_request_taken(shares(), busy); // moved back, one request still waiting
    ASSERT_TRUE(device_share_request_added(shares(), asker));
    device_share_request_taken(shares(), asker); // moved back behind busy, its record gone
    ASSERT_EQ(device_share_users(shares()), 1);
    auto asker_place = [&] {
        EXPECT_TRUE(device_share_request_added(shares(), asker));
        const std::vector<uint32_t> now = order();
        device_share_request_removed(shares(), asker);
        return now;
    };
    EXPECT_EQ(asker_place(), (std::vector<uint32_t>{busy, asker})) << "its place is remembered";
    // Others served one request each: with the two above they fill the memory of places, and one
    // more pushes out the oldest (busy's, whose record still holds its place), then the asker's.
    uint32_t other = 1000;
    for (int i = 0; i < device_share_capacity - 1; ++i, ++other) {
        ASSERT_TRUE(device_share_request_added(shares(), other));
        device_share_request_taken(shares(), other);
    }
    EXPECT_EQ(asker_place(), (std::vector<uint32_t>{busy, asker})) << "still remembered";
    ASSERT_TRUE(device_share_request_added(shares(), other));
    device_share_request_taken(shares(), other);
    EXPECT_EQ(asker_place(), (std::vector<uint32_t>{asker, busy})) << "forgotten: stands as a newcomer";
    EXPECT_EQ(device_share_users(shares()), 1);
}

// Every user of every client has its record; a table with no room left counts nothing more and
// says so, and what the others hold stays right.
TEST_F(DeviceShare, AFullTableRefusesANewUserAndKeepsTheOthersRight) {
    for (uint32_t uid = 0; uid < uint32_t(device_share_capacity); ++uid)
        ASSERT_EQ(device_share_add(shares(), uid, DEVICE_SHARE_LAGGING_SUBSCRIBERS, 1), 1u);
    bool recorded = true;
    EXPECT_EQ(device_share_add(shares(), 99999, DEVICE_SHARE_HELD_BYTES, 10, &recorded), 0u);
    EXPECT_FALSE(recorded);
    EXPECT_FALSE(device_share_request_added(shares(), 99999));
    const uint32_t last = uint32_t(device_share_capacity - 1);
    EXPECT_EQ(device_share_add(shares(), last, DEVICE_SHARE_LAGGING_SUBSCRIBERS, 1, &recorded), 2u);
    EXPECT_TRUE(recorded);
    device_share_add(shares(), 0, DEVICE_SHARE_LAGGING_SUBSCRIBERS, -1);
    EXPECT_TRUE(device_share_request_added(shares(), 99999)) << "a record let go makes room";
}

// Threads adding and letting go for the same users at once (the receive path, the senders and
// the command thread do): every count ends where its own additions put it.
TEST_F(DeviceShare, ThreadsCountingAtOnceLoseNothing) {
    constexpr int rounds = 2000;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < rounds; ++i) {
                device_share_add(shares(), 1000 + t % 2, DEVICE_SHARE_HELD_BYTES, 3);
                device_share_add(shares(), 1000 + t % 2, DEVICE_SHARE_HELD_BYTES, -1);
                device_share_request_added(shares(), 1000 + t % 2);
                device_share_request_taken(shares(), 1000 + t % 2);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(device_share_get(shares(), 1000, DEVICE_SHARE_HELD_BYTES), uint64_t(2 * rounds * 2));
    EXPECT_EQ(device_share_get(shares(), 1001, DEVICE_SHARE_HELD_BYTES), uint64_t(2 * rounds * 2));
    EXPECT_EQ(device_share_requests(shares(), 1000), 0u);
}

} // namespace
