// The turns of a device's requests between their users and clients: each case a turns_script of
// requests added, clients whose oldest request may not run, and the requests that must come next.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ipc/device_turns.h"

namespace {

// One step of a turns_script: requests of clients added (a client is a letter, a request its letter and
// a number, "a1"), then, unless `expect` is empty, the requests that come out one after the other
// while the clients in `blocked` may not run; "-" says none may run at that point.
struct turn_step {
    std::vector<std::string> add;
    std::string blocked;
    std::vector<std::string> expect;
};

struct turns_case {
    const char *name;
    std::vector<turn_step> steps;
    std::string one_user = ""; // the clients of one user; every other client is a user of its own
};

handle_t client_of(char letter) { return {uint32_t(letter - 'a' + 1), uint32_t(letter - 'a')}; }

// The users' records a queue keeps its users' turns in, with their mutex.
class shares_owner {
public:
    shares_owner() : context_(sif_context_create_allocated(1, 0, 0, nullptr, nullptr, nullptr)) {
        mutex_ = sif_mutex_create(context_);
        device_shares_init(shares_.get(), mutex_);
    }
    ~shares_owner() { sif_context_destroy(context_); }
    shares_owner(const shares_owner &) = delete;
    shares_owner &operator=(const shares_owner &) = delete;
    device_shares_t *get() { return shares_.get(); }

private:
    sif_ctx *context_;
    sif_mutex *mutex_ = nullptr;
    std::unique_ptr<device_shares_t> shares_ = std::make_unique<device_shares_t>();
};

// The request's name is kept in messages the test owns; the queue hands back the pointers.
class turns_script {
public:
    explicit turns_script(std::string one_user = "") : one_user_(std::move(one_user)) {
        device_turns_init(&turns_, shares_.get());
    }
    uint32_t user_of(char letter) const {
        return one_user_.find(letter) != std::string::npos ? 1000u : uint32_t(2000 + letter);
    }
    void add(const std::string &name) {
        auto message = std::make_unique<prp_message_t>();
        names_[message.get()] = name;
        ASSERT_TRUE(device_turns_add(&turns_, {client_of(name[0]), message.get(), user_of(name[0])})) << name;
        messages_.push_back(std::move(message));
    }
    // The next request to come out while the clients in `blocked` may not run, taken; "-" for none.
    std::string take(const std::string &blocked) {
        blocked_ = blocked;
        client_message_t next{};
        if (!device_turns_next(&turns_, may_run, this, &next)) return "-";
        client_message_t taken{};
        if (!device_turns_take(&turns_, next, &taken)) return "not taken";
        if (taken.message != next.message) return "took another than the next";
        return names_[taken.message];
    }
    device_turns_t &turns() { return turns_; }
    std::string name_of(const prp_message_t *message) { return names_[message]; }

private:
    static bool may_run(const client_message_t &request, void *user) {
        auto *self = static_cast<turns_script *>(user);
        const char letter = char('a' + request.handle.index);
        return self->blocked_.find(letter) == std::string::npos;
    }
    std::string one_user_;
    shares_owner shares_;
    device_turns_t turns_;
    std::string blocked_;
    std::map<const prp_message_t *, std::string> names_;
    std::vector<std::unique_ptr<prp_message_t>> messages_;
};

void run_cases(const std::vector<turns_case> &cases);

TEST(DeviceTurns, RequestsComeInTurnsBetweenClientsAndInOrderPerClient) {
    const std::vector<turns_case> cases = {
        {"one client's requests in their order", {{{"a1", "a2", "a3"}, "", {"a1", "a2", "a3", "-"}}}},
        {"a burst of one client waits its turns beside another's",
         {{{"a1", "a2", "a3", "a4", "b1", "b2"}, "", {"a1", "b1", "a2", "b2", "a3", "a4", "-"}}}},
        {"three clients, one each round", {{{"a1", "a2", "b1", "b2", "c1", "c2"}, "", {"a1", "b1", "c1", "a2", "b2", "c2"}}}},
        {"a client that joins later goes ahead of those served and moved back meanwhile",
         {{{"a1", "a2", "a3", "b1", "b2", "b3"}, "", {"a1", "b1"}},
          {{"c1"}, "", {"c1", "a2", "b2", "a3", "b3", "-"}}}},
        {"a client set aside keeps its place and its later requests wait behind its oldest",
         {{{"a1", "a2", "b1", "b2", "b3"}, "a", {"b1", "b2", "b3", "-"}}, {{}, "", {"a1", "a2", "-"}}}},
        {"a client set aside goes first once it may run, ahead of those served meanwhile",
         {{{"v1", "h1", "h2", "h3", "h4", "g1", "g2"}, "v", {"h1", "g1", "h2"}},
          {{"h5", "g3"}, "", {"v1", "g2", "h3"}}}},
        {"a client set aside before its arrivals run: the others go on, then it comes first",
         {{{"v1", "v2"}, "v", {"-"}}, {{"h1", "h2"}, "v", {"h1"}}, {{"h3"}, "", {"v1", "h2", "v2", "h3", "-"}}}},
        {"nothing may run: nothing comes out and nothing is lost",
         {{{"a1", "b1"}, "ab", {"-"}}, {{}, "", {"a1", "b1", "-"}}}},
        {"a client that emptied its queue comes again where it was moved back to, a newcomer first",
         {{{"a1", "b1", "b2"}, "", {"a1", "b1"}}, {{"a2", "c1"}, "", {"c1", "a2", "b2", "-"}}}},
    };
    run_cases(cases);
}

// Turns go between users first: one user's connections share its one turn, each taking its own
// in their order; a user whose every connection is set aside keeps its place.
TEST(DeviceTurns, UsersTakeTurnsFirstThenTheirConnections) {
    const std::vector<turns_case> cases = {
        {"one user's three connections take one turn between them beside another user's one",
         {{{"a1", "b1", "c1", "a2", "b2", "c2", "v1", "v2", "v3"}, "", {"a1", "v1", "b1", "v2", "c1", "v3", "a2", "b2", "c2", "-"}}},
         "abc"},
        {"a user's connections take turns among themselves",
         {{{"a1", "a2", "b1", "b2"}, "", {"a1", "b1", "a2", "b2", "-"}}}, "ab"},
        {"a connection of the user set aside: the user's turn goes to its next connection",
         {{{"a1", "b1", "b2", "v1", "v2"}, "a", {"b1", "v1", "b2", "v2", "-"}}, {{}, "", {"a1", "-"}}}, "ab"},
        {"a user whose every connection is set aside keeps its place and goes first once it may run",
         {{{"a1", "b1", "v1", "v2", "w1", "w2"}, "ab", {"v1", "w1", "v2"}}, {{}, "", {"a1", "w2", "b1", "-"}}}, "ab"},
        {"a user that opens a connection later still takes one turn a round",
         {{{"a1", "a2", "v1", "v2"}, "", {"a1", "v1"}}, {{"b1", "b2"}, "", {"a2", "v2", "b1", "b2", "-"}}}, "ab"},
    };
    run_cases(cases);
}

// Twenty-four connections of one user with four requests each beside one victim connection:
// between two of the victim's requests exactly one of the busy user's runs, as it would were all
// its requests on one connection.
TEST(DeviceTurns, ManyConnectionsOfOneUserCostAnotherNoMoreThanOne) {
    for (const int connections : {1, 24}) {
        SCOPED_TRACE(std::to_string(connections) + " connections");
        shares_owner shares;
        device_turns_t turns;
        device_turns_init(&turns, shares.get());
        std::vector<prp_message_t> messages(device_turns_capacity);
        size_t used = 0;
        for (int i = 0; i < 4 * 24; ++i)
            ASSERT_TRUE(device_turns_add(&turns, {{1, uint32_t(i % connections)}, &messages[used++], 1000}));
        const handle_t victim{1, 100};
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(device_turns_add(&turns, {victim, &messages[used++], 2000}));
        auto all = [](const client_message_t &, void *) { return true; };
        std::vector<int> between;
        int busy_since = -1;
        client_message_t next{};
        while (device_turns_next(&turns, all, nullptr, &next)) {
            client_message_t taken{};
            ASSERT_TRUE(device_turns_take(&turns, next, &taken));
            if (taken.uid != 2000) {
                if (busy_since >= 0) ++busy_since;
                continue;
            }
            if (busy_since >= 0) between.push_back(busy_since);
            busy_since = 0;
        }
        EXPECT_EQ(between, std::vector<int>(7, 1));
        EXPECT_EQ(device_share_users(shares.get()), 0) << "every user's record goes with its last request";
    }
}

// Clock exchanges take turns as requests do: a timesync client whose handle equals a command
// client's (the two kinds number their clients apart) is a client of its own, of its own user,
// so its exchange runs in its user's turn rather than behind the command client's requests, and
// taking out the command client's requests leaves the exchanges queued.
TEST(DeviceTurns, ATimesyncClientIsAClientOfItsOwnBesideACommandClientOfTheSameHandle) {
    shares_owner shares;
    device_turns_t turns;
    device_turns_init(&turns, shares.get());
    prp_message_t messages[5]{};
    const handle_t handle{1, 0};
    const client_message_t command[] = {{handle, &messages[0], 1000}, {handle, &messages[1], 1000}, {handle, &messages[2], 1000}};
    const client_message_t exchanges[] = {{handle, &messages[3], 2000, true}, {handle, &messages[4], 2000, true}};
    for (const client_message_t &request : command) ASSERT_TRUE(device_turns_add(&turns, request));
    for (const client_message_t &request : exchanges) ASSERT_TRUE(device_turns_add(&turns, request));
    client_message_t oldest[device_turns_capacity];
    ASSERT_EQ(device_turns_clients(&turns, oldest, device_turns_capacity), 2);
    EXPECT_FALSE(oldest[0].timesync);
    EXPECT_TRUE(oldest[1].timesync);

    auto all = [](const client_message_t &, void *) { return true; };
    std::vector<prp_message_t *> order;
    client_message_t next{}, taken{};
    for (int i = 0; i < 2 && device_turns_next(&turns, all, nullptr, &next); ++i) {
        ASSERT_TRUE(device_turns_take(&turns, next, &taken));
        EXPECT_EQ(taken.timesync, next.timesync);
        order.push_back(taken.message);
    }
    EXPECT_EQ(order, (std::vector<prp_message_t *>{&messages[0], &messages[3]}));

    client_message_t dropped[4];
    EXPECT_EQ(device_turns_take_client(&turns, command[0], dropped, 4), 2) << "the command client's requests left";
    EXPECT_EQ(device_turns_count(&turns), 1);
    ASSERT_TRUE(device_turns_next(&turns, all, nullptr, &next));
    ASSERT_TRUE(device_turns_take(&turns, next, &taken));
    EXPECT_EQ(taken.message, &messages[4]);
    EXPECT_EQ(device_share_users(shares.get()), 0);
}

void run_cases(const std::vector<turns_case> &cases) {
    for (const turns_case &c : cases) {
        SCOPED_TRACE(c.name);
        turns_script s(c.one_user);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            for (const std::string &name : c.steps[i].add) s.add(name);
            std::vector<std::string> got;
            for (size_t k = 0; k < c.steps[i].expect.size(); ++k) got.push_back(s.take(c.steps[i].blocked));
            EXPECT_EQ(got, c.steps[i].expect);
        }
    }
}

// As many requests as the queue has places, of many clients and of one: all are queued, one more
// is refused, each comes out once, and a place taken is free again.
TEST(DeviceTurns, EveryPlaceHoldsARequestAndNoneIsLostOrDoubled) {
    for (int clients : {1, 7, device_turns_capacity}) {
        SCOPED_TRACE(std::to_string(clients) + " clients");
        shares_owner shares;
        device_turns_t turns;
        device_turns_init(&turns, shares.get());
        std::vector<prp_message_t> messages(device_turns_capacity + 1);
        for (int i = 0; i < device_turns_capacity; ++i)
            ASSERT_TRUE(device_turns_add(&turns, {{1, uint32_t(i % clients)}, &messages[size_t(i)]}));
        EXPECT_FALSE(device_turns_add(&turns, {{1, 0}, &messages.back()}));
        EXPECT_EQ(device_turns_count(&turns), device_turns_capacity);
        std::set<const prp_message_t *> seen;
        std::vector<int> last_of_client(size_t(clients), -1);
        auto all = [](const client_message_t &, void *) { return true; };
        client_message_t next{};
        while (device_turns_next(&turns, all, nullptr, &next)) {
            client_message_t taken{};
            ASSERT_TRUE(device_turns_take(&turns, next, &taken));
            ASSERT_TRUE(seen.insert(taken.message).second);
            const int index = int(taken.message - messages.data());
            // Each client's requests in the order they were added.
            EXPECT_GT(index, last_of_client[taken.handle.index]);
            last_of_client[taken.handle.index] = index;
            if (seen.size() == 1) {
                EXPECT_TRUE(device_turns_add(&turns, {{1, 0}, &messages.back()}));
            }
        }
        EXPECT_EQ(seen.size(), size_t(device_turns_capacity) + 1);
        EXPECT_EQ(device_turns_count(&turns), 0);
        EXPECT_EQ(device_share_users(shares.get()), 0);
    }
}

// A departed client's requests taken out whole: the others' keep their order and places, and its
// user keeps its place while another of its clients waits.
TEST(DeviceTurns, TakingOneClientsRequestsLeavesTheOthersInTheirTurns) {
    turns_script s("ab");
    for (const char *name : {"a1", "v1", "b1", "a2", "v2", "a3", "b2"}) s.add(name);
    client_message_t taken[2];
    const client_message_t a{client_of('a'), nullptr};
    ASSERT_EQ(device_turns_take_client(&s.turns(), a, taken, 2), 2);
    EXPECT_EQ(s.name_of(taken[0].message) + s.name_of(taken[1].message), "a1a2");
    ASSERT_EQ(device_turns_take_client(&s.turns(), a, taken, 2), 1);
    EXPECT_EQ(s.name_of(taken[0].message), "a3");
    EXPECT_EQ(device_turns_take_client(&s.turns(), a, taken, 2), 0);
    client_message_t clients[device_turns_capacity];
    EXPECT_EQ(device_turns_clients(&s.turns(), clients, device_turns_capacity), 2);
    EXPECT_EQ(device_turns_count(&s.turns()), 4);
    // a and b are one user, which came first.
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) got.push_back(s.take(""));
    EXPECT_EQ(got, (std::vector<std::string>{"b1", "v1", "b2", "v2", "-"}));
    EXPECT_EQ(device_share_users(s.turns().shares), 0);
}

// Emptied at once (a reset): every request comes back, each client's in its order, and the queue
// serves again from empty.
TEST(DeviceTurns, TakingAllGivesEveryRequestBackInEachClientsOrder) {
    turns_script s;
    for (const char *name : {"a1", "b1", "a2", "c1", "b2", "a3"}) s.add(name);
    EXPECT_EQ(s.take(""), "a1");
    client_message_t all[device_turns_capacity];
    const int count = device_turns_take_all(&s.turns(), all, device_turns_capacity);
    ASSERT_EQ(count, 5);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(s.name_of(all[i].message));
        EXPECT_TRUE(handle_equal(all[i].handle, client_of(names.back()[0])));
    }
    // Clients in turn order (a went to the back when a1 was taken), each one's requests together.
    EXPECT_EQ(names, (std::vector<std::string>{"b1", "b2", "c1", "a2", "a3"}));
    EXPECT_EQ(device_turns_count(&s.turns()), 0);
    EXPECT_EQ(device_share_users(s.turns().shares), 0) << "the users' turns go with their requests";
    EXPECT_EQ(s.take(""), "-");
    s.add("d1");
    EXPECT_EQ(s.take(""), "d1");
}

} // namespace
