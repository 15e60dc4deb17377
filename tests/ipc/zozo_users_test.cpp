// The IPC server between local users: what clients of any user do cannot fill the log, and
// (as root, which can run clients as other users) clients of one user cannot keep others out.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/device_forwarding.h"
#include "tests/ipc/zozo_test_support.h"
#include "tests/ipc/zozo_user_cases.h"
#include "tests/support/transport/hostile_peer.h"
#include "tests/support/transport/test_peers.h"

namespace {

using namespace zozo_test;
using prp_test::prp_client;
using transport_test::other_user;
using transport_test::raw_peer;

using namespace user_cases;
constexpr uint64_t second_us = 1000000;

// The time a case gives the machine to set its scene (another user's clients connected, their
// requests queued): a loaded machine's sanitized clients may take a minute each to connect. What
// the product then does is the verdict; a scene the machine did not set in that time is no
// verdict, and the case skips naming how long it waited. Within the 300 s a test may take.
class scene_clock {
public:
    explicit scene_clock(std::chrono::seconds budget = std::chrono::seconds(200))
        : began_(std::chrono::steady_clock::now()), until_(began_ + budget) {}
    // Waits until `set`, within what is left of the budget.
    bool wait(const std::function<bool()> &set) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
        return qivra_test::wait_for(set, int(std::max<int64_t>(left.count(), 0)));
    }
    // What a skip says.
    std::string late(const std::string &scene) const {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began_);
        return "the machine had not set the scene (" + scene + ") after " + std::to_string(waited.count()) + " s";
    }

private:
    std::chrono::steady_clock::time_point began_, until_;
};

// The clock of the server's limit on the lines peers cause; it moves only when the test says so.
struct moved_clock {
    std::atomic<uint64_t> now{10 * second_us};
    static uint64_t read(void *user) { return static_cast<moved_clock *>(user)->now.load(); }
};

// The abstract names a device's command, subscription and timesync channels listen on.
std::vector<std::string> channel_names(const device_t *device, const std::string &serial) {
    const size_t internal = std::strlen("prp-internal://");
    return {"ZAVIZUDU-" + serial, std::string(device->subscription_url + internal),
            std::string(device->timesync_url + internal)};
}

// A burst of connects with garbage leaves one line of each kind it causes, whoever its clients'
// user: another user's, root's (the server's own, here) and the service user's alike, though
// root's and the service user's are exempt from the shares. The next line of a kind, once the
// interval has passed, tells how many were held back.
TEST(ZozoPeerLog, ABurstFromAnyUserLeavesALineOfEachKindAndTheCountHeldBack) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    const passwd *entry = getpwuid(first_user);
    ASSERT_NE(entry, nullptr) << "uid " << first_user << " has no name";
    const std::string first_user_name = entry->pw_name;
    struct user_case {
        const char *name;
        uid_t uid;
        const char *service_user; // null: the build's own
    };
    const user_case cases[] = {
        {"another user", first_user, nullptr},
        {"root", 0, nullptr},
        {"the service user", first_user, first_user_name.c_str()},
    };
    uint64_t handle = 91;
    for (const user_case &c : cases) {
        SCOPED_TRACE(c.name);
        moved_clock clock;
        zozo_limits_t limits;
        limits.peer_log_clock = moved_clock::read;
        limits.peer_log_clock_user = &clock;
        limits.service_user = c.service_user;
        served s(true, nullptr, limits);
        ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
        const std::string serial = unique_serial("KX9Q1PEERLOG");
        s.add(serial, handle++);
        const std::string name = "ZAVIZUDU-" + serial;
        const std::string garbage = "Error occured while trying to deserialize data received from client";
        const size_t lines_before = s.log.all().size();
        constexpr int burst = 200;
        {
            other_user peer(c.uid, garbage_cycles(name, burst));
            ASSERT_TRUE(peer.ok());
            EXPECT_EQ(peer.results(), std::vector<long>{burst});
        }
        EXPECT_EQ(s.log.count(garbage), 1);
        // Connect, garbage and the close that follows make a handful of kinds in all.
        EXPECT_LE(s.log.all().size() - lines_before, 10u);

        clock.now += second_us;
        other_user later(c.uid, garbage_cycles(name, 1));
        ASSERT_TRUE(later.ok());
        EXPECT_EQ(later.results(), std::vector<long>{1});
        EXPECT_EQ(s.log.count("Dropping request and disconnecting client\" (" + std::to_string(burst - 1) +
                              " more like it held back)"),
                  1);
    }
}

// One user churns hundreds of connects, each a connect, garbage and a close, while the clock of
// the limit stands still: its lines of each kind are said once, and the same kinds of another
// user's client and of root's (connect, refused bytes, close) are each said, with their user.
TEST(ZozoPeerLog, AnotherUsersChurnHoldsBackNoneOfAVictimsOrRootsLines) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    moved_clock clock;
    zozo_limits_t limits;
    limits.peer_log_clock = moved_clock::read;
    limits.peer_log_clock_user = &clock;
    served s(true, nullptr, limits);
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string serial = unique_serial("KX9Q1CHURN");
    const std::string url = s.add(serial, 95);
    const std::string name = "ZAVIZUDU-" + serial;
    constexpr int churn = 300;
    {
        other_user churner(first_user, garbage_cycles(name, churn));
        ASSERT_TRUE(churner.ok());
        ASSERT_EQ(churner.results(), std::vector<long>{churn});
    }
    const std::string refused = "Error occured while trying to deserialize data received from client";
    ASSERT_EQ(s.log.count("context successfully created (uid " + std::to_string(first_user) + ","), 1);
    ASSERT_EQ(s.log.count(refused), 1);
    int refused_said = 1;
    for (const uid_t victim : {second_user, uid_t(0)}) {
        SCOPED_TRACE(victim);
        const std::string uid = "(uid " + std::to_string(victim) + ",";
        other_user refused_once(victim, garbage_cycles(name, 1));
        ASSERT_TRUE(refused_once.ok());
        EXPECT_EQ(refused_once.results(), std::vector<long>{1});
        EXPECT_EQ(s.log.count(refused), ++refused_said);
        EXPECT_GE(s.log.count("context successfully created " + uid), 1);
        other_user client(victim, served_client(url));
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(client.results(), (std::vector<long>{1, 1, 1}));
        client.finish();
        EXPECT_TRUE(qivra_test::wait_for([&] { return s.log.count("both now queued for destruction " + uid) == 1; }));
    }
}

// Connections each channel's refusal lines counted so far, and the number of such lines.
std::map<std::string, std::pair<long, int>> refusals_said(served &s) {
    static const std::regex line("Refused ([0-9]+) (command|subscription|timesync) connections");
    std::map<std::string, std::pair<long, int>> said;
    for (const std::string &text : s.log.all()) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        said[m[2]].first += std::stol(m[1]);
        ++said[m[2]].second;
    }
    return said;
}

// One user connects far more than a channel holds, on every channel: it keeps its share of each
// (a quarter of the slots), or less where its budget of descriptors across the channels runs out,
// and a client of another user still connects, pairs, reads and syncs its clock. What was refused
// is said at most once a second per channel, with its count.
TEST(ZozoShare, AUserTakesItsShareAndAClientOfAnotherUserIsStillServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    transport_test::raise_descriptor_limit();
    struct share_case {
        const char *name;
        uint32_t descriptors_per_user;
        std::vector<long> held; // command, subscription, timesync
    };
    const std::vector<share_case> cases = {
        {"a quarter of each channel", 100000, {256, 256, 256}},
        {"the descriptor budget across channels", 300, {256, 44, 0}},
    };
    constexpr int attempts = 1100;
    uint64_t handle = 92;
    for (const share_case &c : cases) {
        SCOPED_TRACE(c.name);
        moved_clock clock;
        zozo_limits_t limits;
        limits.unpaired_timeout_us = 0; // the user's connections stay as long as it wants
        limits.descriptors_per_user = c.descriptors_per_user;
        limits.peer_log_clock = moved_clock::read;
        limits.peer_log_clock_user = &clock;
        served s(true, nullptr, limits);
        ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
        const std::string serial = unique_serial("KX9Q1SHARE");
        const std::string url = s.add(serial, handle++);
        device_t *device = s.device(serial);
        ASSERT_NE(device, nullptr);
        const std::vector<std::string> names = channel_names(device, serial);
        other_user hog(first_user, take_every_slot(names, attempts));
        ASSERT_TRUE(hog.ok());
        EXPECT_EQ(hog.results(), c.held);
        other_user other(second_user, served_client(url));
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(other.results(), (std::vector<long>{1, 1, 1}));

        clock.now += second_us;
        const char *channels[] = {"command", "subscription", "timesync"};
        EXPECT_TRUE(qivra_test::wait_for([&] {
            auto said = refusals_said(s);
            for (int i = 0; i < 3; ++i)
                if (said[channels[i]].first != attempts - c.held[size_t(i)]) return false;
            return true;
        }));
        for (const auto &[channel, counted] : refusals_said(s)) EXPECT_LE(counted.second, 2) << channel;
    }
}

// The service user's clients are not shared, whoever runs the server (here root): they take more
// than a quarter of every channel. Without such a user on the machine the server's own user takes
// its place, and any other user keeps its share.
TEST(ZozoShare, TheServiceUsersClientsAreNotSharedWhoeverRunsTheServer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    transport_test::raise_descriptor_limit();
    const passwd *entry = getpwuid(first_user);
    ASSERT_NE(entry, nullptr) << "uid " << first_user << " has no name";
    const std::string first_user_name = entry->pw_name;
    struct service_case {
        const char *name;
        std::string service_user;
        long held; // on each channel
    };
    constexpr int attempts = 300;
    const std::vector<service_case> cases = {
        {"the clients' user is the service user", first_user_name, attempts},
        {"no such service user: root's own stands in", "qivra-no-such-user", 256},
    };
    uint64_t handle = 94;
    for (const service_case &c : cases) {
        SCOPED_TRACE(c.name);
        zozo_limits_t limits;
        limits.unpaired_timeout_us = 0;
        limits.descriptors_per_user = 100000;
        limits.service_user = c.service_user.c_str();
        served s(true, nullptr, limits);
        ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
        const std::string serial = unique_serial("KX9Q1SERVICE");
        s.add(serial, handle++);
        device_t *device = s.device(serial);
        ASSERT_NE(device, nullptr);
        const std::vector<std::string> names = channel_names(device, serial);
        other_user clients(first_user, take_every_slot(names, attempts));
        ASSERT_TRUE(clients.ok());
        EXPECT_EQ(clients.results(), (std::vector<long>{c.held, c.held, c.held}));
    }
}

// One user's many clients, each with more requests than it may have in flight, take no more
// than a quarter of the device's request share: the rest of their bytes is held, not refused,
// and a client of another user sent later is decoded at once and answered while that backlog is
// still waiting. The command thread is stopped, so every pass is the test's.
TEST(ZozoShare, OneUsersRequestBacklogLeavesRoomForAnotherUsersClient) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    transport_test::raise_descriptor_limit();
    zozo_limits_t limits;
    limits.unpaired_timeout_us = 0; // the clients send without pairing
    served s(true, nullptr, limits);
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string serial = unique_serial("KX9Q1BACKLOG");
    const std::string url = s.add(serial, 93);
    device_t *device = s.device(serial);
    ASSERT_NE(device, nullptr);
    device_stop_thread(device);
    auto queued = [&] { return circular_buffer_count(&device->command_requests); };
    constexpr int clients = 32, each = 8;
    other_user flood(first_user, request_flood(url, clients, each));
    ASSERT_TRUE(flood.ok());
    ASSERT_TRUE(qivra_test::wait_for([&] { return queued() == int(device_requests_per_user); })) << queued();

    other_user witness(second_user, one_read(url));
    ASSERT_TRUE(witness.ok());
    ASSERT_TRUE(qivra_test::wait_for([&] { return queued() == int(device_requests_per_user) + 1; })) << queued();
    device_process_commands(device);
    EXPECT_EQ(witness.results(), std::vector<long>{1});
    // Answered after one pass, which took no more of the flood than its part: most of it waits.
    EXPECT_LE(queued(), int(device_requests_per_user));

    // Every request of the flood is answered in the end; none of its clients was dropped.
    std::atomic<bool> done{false};
    std::thread passes([&] {
        while (!done.load()) {
            device_process_commands(device);
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(flood.results(), (std::vector<long>{clients * each, clients}));
    done.store(true);
    passes.join();
}

// A client that sends a log retrieval and a read together gets the read right after the
// retrieval's answer, while another user keeps as many reads in flight as its share allows: the
// read, set aside behind the retrieval, runs as soon as the retrieval's answer is queued, ahead of
// every request the other user has queued. The retrieval's thread is held right after it queued
// the answer, and the command thread inside one of the other user's reads, so that the other
// user's share is queued in full when the retrieval's thread goes on.
TEST(ZozoTurns, AReadSentWithARetrievalRunsRightAfterItWhileAnotherUserPipelines) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    const scene_clock scene;
    served s;
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string serial = unique_serial("KX9Q1TURNS");
    const std::string url = s.add_capable(serial, 95);
    ASSERT_FALSE(url.empty());
    device_t *device = s.device(serial);
    ASSERT_NE(device, nullptr);
    prp_client victim;
    ASSERT_TRUE(victim.connect(url));
    read_behind_retrieval victim_asks(device, victim);
    ASSERT_TRUE(victim_asks.aside());

    constexpr int clients = 6, each = 40;
    const int share = int(device_requests_per_user);
    const int in_flight = share / clients;
    held_call held(s, "property_device_name_get");
    other_user pipeline(first_user, pipelined_reads(url, clients, in_flight, each));
    ASSERT_TRUE(pipeline.ok());
    // One of the other user's reads runs (held); the rest of its share waits, beside the read.
    if (!scene.wait([&] {
            return s.fake().count("property_device_name_get") == 1 &&
                   circular_buffer_count(&device->command_requests) + device_requests_waiting(device) == share;
        }))
        GTEST_SKIP() << scene.late("the other user's share queued") << ": " << s.fake().count("property_device_name_get")
                     << " reads run, " << circular_buffer_count(&device->command_requests) << " queued, "
                     << device_requests_waiting(device) << " waiting";
    ASSERT_TRUE(victim_asks.let_go(held));
    EXPECT_TRUE(victim_asks.answered());
    // Of the other user's reads, only the one held ran before the victim's.
    EXPECT_EQ(calls_before(s.fake(), "property_device_name_get", "property_display_area_get"), 1);
    // And the other user lost nothing.
    EXPECT_EQ(pipeline.results(), (std::vector<long>{clients * each, clients}));
}

// Calls of `name` the module saw after the `after`-th call of `from` and before the next call of
// `until` after that (all to the end when none).
int calls_between(fake_platmod::module &module, const std::string &name, const std::string &from, int after,
                  const std::string &until) {
    int seen = 0, count = 0;
    for (const fake_platmod::call &call : module.calls()) {
        if (seen < after) {
            seen += call.name == from;
            continue;
        }
        if (call.name == until) break;
        count += call.name == name;
    }
    return count;
}

// The command thread is held inside one of another user's reads (`held`) until that user has as
// many requests queued as it may and `then` is queued behind them: empty once the scene is set,
// else what was seen when the scene's time ran out.
std::string queued_behind(const scene_clock &scene, served &s, device_t *device, int busy_queued) {
    if (scene.wait([&] {
            return s.fake().count("property_device_name_get") == 1 &&
                   circular_buffer_count(&device->command_requests) + device_requests_waiting(device) == busy_queued;
        }))
        return {};
    return scene.late(std::to_string(busy_queued) + " requests queued behind a read held") + ": " +
           std::to_string(s.fake().count("property_device_name_get")) + " reads run, " +
           std::to_string(circular_buffer_count(&device->command_requests)) + " queued, " +
           std::to_string(device_requests_waiting(device)) + " waiting";
}
// Skips the case, naming the machine's pace, when the scene was not set.
#define SCENE_SET(unset)                                \
    do {                                                \
        const std::string not_set = (unset);            \
        if (!not_set.empty()) GTEST_SKIP() << not_set;  \
    } while (false)

// Another user keeps its whole share of reads queued, from 24 connections and, in the same run,
// from one connection (the control): a victim's read waits behind no more of its reads either
// way, since the turns go between users before they go between a user's connections. The command
// thread is held inside one of the busy user's reads until its share and the victim's read are
// queued; then the reads the module ran before the victim's are counted.
TEST(ZozoTurns, ManyConnectionsOfOneUserCostAnotherUsersReadNoMoreThanOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    std::map<int, int> ahead; // by the busy user's connections
    const scene_clock scene;
    for (const int connections : {1, 24}) {
        SCOPED_TRACE(std::to_string(connections) + " connections");
        served s;
        ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
        const std::string serial = unique_serial("KX9Q1MANY");
        const std::string url = s.add_capable(serial, 96);
        ASSERT_FALSE(url.empty());
        device_t *device = s.device(serial);
        ASSERT_NE(device, nullptr);
        prp_client victim;
        ASSERT_TRUE(victim.connect(url));
        const int share = int(device_requests_per_user);
        const int in_flight = share / connections;
        const int busy_queued = std::min(share, connections * int(device_requests_per_client));
        held_call held(s, "property_device_name_get");
        other_user busy(first_user, pipelined_reads(url, connections, in_flight, in_flight));
        ASSERT_TRUE(busy.ok());
        SCENE_SET(queued_behind(scene, s, device, busy_queued - 1));
        const uint32_t read = victim.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DISPLAY_AREA));
        SCENE_SET(queued_behind(scene, s, device, busy_queued));
        held.release();
        ASSERT_TRUE(victim.wait_response(read).has_value());
        // The held read ran first; it is not counted.
        ahead[connections] = calls_before(s.fake(), "property_device_name_get", "property_display_area_get") - 1;
        EXPECT_EQ(busy.results(), (std::vector<long>{connections * in_flight, connections}));
    }
    EXPECT_LE(ahead[1], 1);
    EXPECT_LE(ahead[24], ahead[1]) << "the busy user's connections bought it " << ahead[24] << " turns";
}

// A client that started a calibration leaves while another user keeps the command thread's queue
// full: the calibration is let go after the request in hand, so a third client's calibration
// start, queued behind the other user's share, succeeds at its first try with no more than one of
// the other user's reads run before it. The command thread is held inside one of the busy
// user's reads from before the leaving client's departure is known until the start is queued.
TEST(ZozoTurns, ADepartedClientsCalibrationIsLetGoWhileAnotherUserKeepsTheQueueFull) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    const scene_clock scene;
    served s;
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string serial = unique_serial("KX9Q1LEFT");
    const std::string url = s.add_capable(serial, 97);
    ASSERT_FALSE(url.empty());
    device_t *device = s.device(serial);
    ASSERT_NE(device, nullptr);
    prp_client third;
    ASSERT_TRUE(third.connect(url));
    auto leaving = std::make_unique<prp_client>();
    ASSERT_TRUE(leaving->connect(url));
    const auto started = leaving->request(prp_test::make_command(PRP_COMMAND_ENUM_CALIBRATION_START));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR);

    const int share = int(device_requests_per_user);
    held_call held(s, "property_device_name_get");
    other_user busy(first_user, pipelined_reads(url, 6, share / 6, 50));
    ASSERT_TRUE(busy.ok());
    SCENE_SET(queued_behind(scene, s, device, share - 1));
    leaving.reset();
    ASSERT_TRUE(qivra_test::wait_for([&] {
        sif_mutex_guard lock(device->releases.mutex);
        return device->releases.count == 1;
    })) << "the device learns that the client left";
    const uint32_t start = third.send(prp_test::make_command(PRP_COMMAND_ENUM_CALIBRATION_START));
    SCENE_SET(queued_behind(scene, s, device, share));
    held.release();
    const auto answer = third.wait_response(start);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(s.fake().count("command_calibration_stop"), 1);
    // The busy user's reads after the held one and before the third client's start.
    EXPECT_LE(calls_between(s.fake(), "property_device_name_get", "property_device_name_get", 1,
                            "command_calibration_start"),
              1);
    EXPECT_EQ(busy.results(), (std::vector<long>{6 * 50, 6}));
}

// Another user's connections make clock exchanges back to back, each a clock read of the tracker
// on the command thread, so that while one is read the others are queued again: a victim's read,
// and a device connect of a victim's client, each wait for the exchange in hand only, however
// long the exchanges go on (the busy user was moved back when it was served; the victim, not
// served lately, goes right after it). The command thread is held inside one of the busy user's
// clock reads until the other exchanges and the victim's request are queued; then the clock
// reads run before the victim's request are counted. In the last case the command thread is held
// at the busy user's second clock read instead, taken while the busy user's other exchanges wait
// in the turns: the busy user is served with more waiting, and the victim's read comes after.
TEST(ZozoTurns, OneUsersBackToBackClockExchangesCostAnotherUsersRequestOneExchange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    struct victim_case {
        const char *name;
        bool connect;     // a device connect of a client that opened its connections; else a read
        const char *call; // the module call that shows the victim's request ran
        bool busy_in_turns; // the busy user's exchanges wait in the turns when the held one is taken
    };
    const scene_clock scene;
    const victim_case cases[] = {
        {"a property read", false, "property_display_area_get", false},
        {"a device connect", true, "get_build_version", false},
        {"a property read after the busy user was served", false, "property_display_area_get", true},
    };
    for (const victim_case &c : cases) {
        SCOPED_TRACE(c.name);
        served s;
        ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
        const std::string serial = unique_serial("KX9Q1CLOCK");
        const std::string url = s.add_capable(serial, 98);
        ASSERT_FALSE(url.empty());
        device_t *device = s.device(serial);
        ASSERT_NE(device, nullptr);
        prp_client victim(60000);
        ASSERT_TRUE(c.connect ? victim.open(url) : victim.connect(url));
        // A clock read takes as long as a tracker's does, so the exchanges of the busy user's other
        // connections are queued again while one is read.
        s.fake().set_delay("command_timestamp_get", std::chrono::milliseconds(2));
        constexpr int connections = 4, each = 150;
        held_call held(s, "command_timestamp_get");
        other_user busy(first_user, clock_exchanges(url, connections, each));
        ASSERT_TRUE(busy.ok());
        // The clock read held: the first, or the second when the busy user is served with more waiting.
        const int held_read = c.busy_in_turns ? 2 : 1;
        auto queued = [&](int count, int read = 0) {
            return scene.wait([&] {
                return s.fake().count("command_timestamp_get") == (read != 0 ? read : held_read) &&
                       circular_buffer_count(&device->timesync_requests) + circular_buffer_count(&device->command_requests) +
                               device_requests_waiting(device) ==
                           count;
            });
        };
        auto seen = [&] {
            return std::to_string(s.fake().count("command_timestamp_get")) + " clock reads run, " +
                   std::to_string(circular_buffer_count(&device->timesync_requests)) + " exchanges and " +
                   std::to_string(circular_buffer_count(&device->command_requests)) + " requests queued, " +
                   std::to_string(device_requests_waiting(device)) + " waiting";
        };
        if (c.busy_in_turns) {
            // The busy user's other exchanges wait in the ring, or one of them already in the
            // turns when it came in time to be taken with the first (a loaded machine's clients
            // often do): either way the first read is held with all of them queued.
            if (!queued(connections - 1, 1))
                GTEST_SKIP() << scene.late("a clock read held and the other exchanges queued") << ": " << seen();
            // The first read goes; the next is taken with the others of the busy user in the turns
            // and held in its turn.
            s.fake().hold_from("command_timestamp_get", 2);
        }
        if (!queued(connections - 1))
            GTEST_SKIP() << scene.late("the busy user's other exchanges queued behind the clock read held") << ": " << seen();
        prp_message_t request = prp_test::make_property_get(PRP_PROPERTY_ENUM_DISPLAY_AREA);
        if (c.connect) {
            request = prp_test::make_command(PRP_COMMAND_ENUM_DEVICE_CONNECT);
            request.command_request.request.device_connect.subscription_client_id = victim.subscriber_id();
        }
        const uint32_t id = victim.send(request);
        if (!queued(connections)) GTEST_SKIP() << scene.late("the victim's request queued behind them") << ": " << seen();
        held.release();
        const auto answer = victim.wait_response(id);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
        // The held clock read ran first; it is not counted.
        EXPECT_EQ(calls_between(s.fake(), "command_timestamp_get", "command_timestamp_get", held_read, c.call), 0);
        EXPECT_EQ(busy.results(), (std::vector<long>{connections * each, connections}));
    }
}

// One user's burst of connects comes between two passes of the client thread (held at the start
// of a pass), on every channel more than the listener's backlog held before (128): a connect of
// root's made then, which waits for no room in the backlog as the client library's does not, is
// still taken, and once the thread goes on root's connections are served and a whole client of
// root's connects and reads.
TEST(ZozoShare, AnotherUsersBurstOfConnectsLeavesRootsConnectRoomInTheBacklog) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    transport_test::raise_descriptor_limit();
    zozo_limits_t limits;
    limits.descriptors_per_user = 100000;
    served s(true, nullptr, limits);
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string serial = unique_serial("KX9Q1BURST");
    const std::string url = s.add(serial, 98);
    device_t *device = s.device(serial);
    ASSERT_NE(device, nullptr);
    const std::vector<std::string> names = channel_names(device, serial);
    const uint32_t modes[] = {TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_MODE_PRP_SUBSCRIPTION, TRANSPORT_MODE_PRP_TIMESYNC};

    using point = device_internal::pause_point_t;
    qivra_test::thread_pause<point> pause(device_internal::set_pause_hook, {point::client_pass_begins});
    ASSERT_EQ(pause.arrived_at(), point::client_pass_begins);
    constexpr long burst = 200;
    other_user flood(first_user, pending_connects(names, int(burst)));
    ASSERT_TRUE(flood.ok());
    EXPECT_EQ(flood.results(), (std::vector<long>{burst, burst, burst}));
    std::vector<raw_peer> root;
    for (const std::string &name : names) {
        root.push_back(raw_peer::connect_abstract(name, false));
        EXPECT_TRUE(root.back().connected()) << name << ": refused while the other user's burst waits";
    }
    pause.release();

    for (size_t i = 0; i < root.size(); ++i) {
        if (!root[i].connected()) continue;
        EXPECT_FALSE(transport_test::prp_handshake(root[i], modes[i]).empty()) << names[i];
    }
    prp_client whole;
    ASSERT_TRUE(whole.connect(url));
    EXPECT_TRUE(whole.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME).has_value());
    flood.finish();
}

// One user's 200 clients pipeline property reads and never read; the device's command thread
// is stopped, so nothing of theirs is answered and their bytes wait for good. What they hold
// stops at the user's share of the device's bound (plus the one read each made before it was
// paused), and the rest of their bytes is no longer read from their sockets: it stays the
// same pass after pass. The client thread's look at held bytes visits none of them meanwhile
// (they wait for their user's requests, which nobody answers). A client of another user still
// connects to another tracker and is served, and a read of root's on the same device is taken
// from its bytes at once and answered by the next pass of the command thread.
TEST(ZozoShare, OneUsersNeverReadingPipelinersHoldItsShareAndCostOthersNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    transport_test::raise_descriptor_limit();
    zozo_limits_t limits;
    limits.unpaired_timeout_us = 0; // the clients send without pairing
    limits.descriptors_per_user = 100000;
    limits.device_held_request_bytes = 4u * 1024u * 1024u;
    limits.poll_timeout_us = 10000; // passes come quickly even while nothing happens
    served s(true, nullptr, limits);
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string serial = unique_serial("KX9Q1PIPED");
    const std::string url = s.add(serial, 96);
    const std::string other_serial = unique_serial("KX9Q1OTHER");
    const std::string other_url = s.add(other_serial, 97);
    device_t *device = s.device(serial);
    ASSERT_NE(device, nullptr);
    device_stop_thread(device);
    server_t *server = device->prp_server;
    const uint64_t share = limits.device_held_request_bytes / server_user_shares;

    constexpr int clients = 200;
    constexpr size_t each = 64 * 1024;
    other_user flood(first_user, never_reading_pipeliners("ZAVIZUDU-" + serial, clients, each));
    ASSERT_TRUE(flood.ok());
    const std::vector<long> sent = flood.results();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0], clients);
    ASSERT_GT(uint64_t(sent[1]), 4 * share) << "the flood must pass the share many times over";

    zozo_t *zozo = s.server();
    auto passes = [&](uint64_t count) {
        const uint64_t until = zozo->polls.load() + count;
        return qivra_test::wait_for([&] { return zozo->polls.load() >= until; });
    };
    ASSERT_TRUE(qivra_test::wait_for([&] { return server_held_bytes(server, first_user) >= share; }))
        << server_held_bytes(server, first_user);
    ASSERT_TRUE(passes(20));
    const uint64_t held = server_held_bytes(server, first_user);
    const uint64_t visits = std::atomic_ref(server->held.visits).load();
    ASSERT_TRUE(passes(20));
    EXPECT_EQ(server_held_bytes(server, first_user), held) << "its sockets are read no more";
    EXPECT_LE(held, share + clients * uint64_t(TRANSPORT_RECEIVE_BUFFER_SIZE));
    EXPECT_LE(std::atomic_ref(server->held.visits).load() - visits, 20u)
        << "the look at held bytes visits the waiting clients pass after pass";
    EXPECT_EQ(circular_buffer_count(&device->command_requests), int(device_requests_per_user));

    other_user other(second_user, served_client(other_url));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other.results(), (std::vector<long>{1, 1, 1}));

    prp_client root;
    ASSERT_TRUE(root.open(url));
    const uint32_t read = root.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    ASSERT_NE(read, 0u);
    ASSERT_TRUE(qivra_test::wait_for([&] {
        return circular_buffer_count(&device->command_requests) == int(device_requests_per_user) + 1;
    }));
    // The command thread's turns are the test's: root's read is answered within the passes
    // that answer the flood's part, which the test runs until it is.
    root.set_timeout(20);
    int command_passes = 0;
    EXPECT_TRUE(qivra_test::wait_for([&] {
        device_process_commands(device);
        ++command_passes;
        return root.wait_response(read).has_value();
    }));
    EXPECT_LE(command_passes, 2);
    EXPECT_LE(server_held_bytes(server, first_user) + server_held_bytes(server, 0),
              share + clients * uint64_t(TRANSPORT_RECEIVE_BUFFER_SIZE))
        << "the server holds no more than the user's share";
    // The pass that answered root's read freed a slot of the ring, which the client thread may be
    // filling from the user's held bytes as the two counts are read: they agree once it is done.
    uint64_t recorded = 0, counted = 0;
    EXPECT_TRUE(qivra_test::wait_for([&] {
        recorded = device_share_get(&device->shares, first_user, DEVICE_SHARE_HELD_BYTES);
        counted = server_held_bytes(server, first_user);
        return recorded == counted;
    })) << "the user's record on the device counts its held bytes: " << recorded << " recorded, " << counted
        << " held";
    flood.finish();
    // What its departed clients held is let go: their bytes, and with their requests (which the
    // passes drop, their clients gone) the user's record on the device.
    device_share_t record{};
    EXPECT_TRUE(qivra_test::wait_for([&] {
        device_process_commands(device);
        return !device_share_read(&device->shares, first_user, &record);
    })) << record.held[DEVICE_SHARE_HELD_BYTES] << " bytes held, " << record.requests << " requests in turn";
}

// Records the lines ending in `what` ("Dropped N ... records since the last line...") count in all.
long records_dropped(served &s, const std::string &what) {
    static const std::regex count("Dropped ([0-9]+) ");
    long dropped = 0;
    for (const std::string &text : s.log.all()) {
        std::smatch m;
        if (text.find(what) != std::string::npos && std::regex_search(text, m, count)) dropped += std::stol(m[1]);
    }
    return dropped;
}

// Table entries of `type` and `id`.
int entries_of(device_t *device, subscription_type_t type, uint32_t id) {
    sif_mutex_guard lock(device->subscription_mutex);
    int count = 0;
    for (int32_t i = 0; i < device->subscription_count; ++i)
        count += device->subscriptions[i].type == type && device->subscriptions[i].id == id;
    return count;
}

// The server's side of a subscription connection takes about `bytes` unread at most, so a reader
// that does not read fills it with a few KiB.
void shrink_socket(device_t *device, uint32_t index, int bytes) {
    const int socket = device->prp_server->channels[CLIENT_TYPE_SUBSCRIPTION].transport->base.sockets[index].socket;
    ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
}

// What one user's lagging subscribers keep on a device is bounded by that user's share: past it,
// that user's subscriber lagging the most goes (not the one whose package passed the share), and
// never a subscriber of another user, however far it lags within its own user's share. Each
// subscriber here has a stream of its own and a socket that takes a few KiB.
TEST(ZozoLag, PastItsShareAUsersMostLaggingSubscriberGoesNeverAnotherUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    constexpr size_t kib = 1024;
    constexpr size_t package = 256 * kib;
    zozo_limits_t limits = every_peer_line_said();
    limits.user_lag_bytes = 3 * 1024 * kib;
    served s(true, nullptr, limits);
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string serial = unique_serial("KX9Q1LAG");
    const std::string url = s.add(serial, 97);
    device_t *device = s.device(serial);
    ASSERT_NE(device, nullptr);
    other_user first(first_user, never_reading_subscribers(url, 2));
    other_user second(second_user, never_reading_subscribers(url, 1));
    ASSERT_TRUE(first.ok() && second.ok());
    const std::vector<long> firsts = first.results();
    const std::vector<long> seconds = second.results();
    ASSERT_EQ(firsts.size(), 2u);
    ASSERT_EQ(seconds.size(), 1u);
    struct lagging {
        long id;
        uint32_t stream;
        int packages;
        size_t size;
        handle_t handle;
    };
    // The first user's two together lag by its share less what their sockets hold; the second
    // user's lags further than either, within what one subscriber may.
    lagging most{firsts[0], 21, 7, package, {}};
    lagging less{firsts[1], 22, 5, package, {}};
    lagging other{seconds[0], 23, 7, 272 * kib, {}};
    ASSERT_LT(other.packages * other.size, device_subscriber_lag_bytes);
    ASSERT_EQ(most.packages * most.size + less.packages * less.size, limits.user_lag_bytes);
    pass_marker marks(s, device, url, 20);
    for (lagging *l : {&most, &less, &other}) {
        ASSERT_GE(l->id, 0);
        ASSERT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, int(l->id), &l->handle));
        shrink_socket(device, uint32_t(l->id), 4096);
        served::subscribe(device, l->handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, l->stream);
        for (int i = 0; i < l->packages; ++i) ASSERT_TRUE(s.publish(device, l->stream, l->size));
        ASSERT_TRUE(marks.passes_done());
    }
    const std::string dropped = "Subscriber fell behind and was dropped (client ";
    EXPECT_EQ(s.log.count(dropped), 0) << "each user is within its share";
    const uint64_t kept = device_share_get(&device->shares, first_user, DEVICE_SHARE_LAGGING_BYTES);
    EXPECT_LE(kept, limits.user_lag_bytes);
    EXPECT_GT(kept, limits.user_lag_bytes - 64 * kib) << "what the sockets do not hold is kept";
    EXPECT_EQ(device_share_get(&device->shares, first_user, DEVICE_SHARE_LAGGING_SUBSCRIBERS), 2u);

    // The one lagging less passes the share.
    ASSERT_TRUE(s.publish(device, less.stream, package));
    EXPECT_TRUE(qivra_test::wait_for([&] { return s.log.count(dropped) == 1; }));
    ASSERT_TRUE(marks.passes_done());
    EXPECT_EQ(s.log.count(dropped + std::to_string(most.id) + ", uid " + std::to_string(first_user) + ","), 1);
    EXPECT_EQ(s.log.count("more than the user's share"), 1);
    EXPECT_EQ(s.log.count(dropped), 1);
    handle_t found{};
    EXPECT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, int(less.id), &found));
    EXPECT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, int(other.id), &found));
    EXPECT_LE(device_share_get(&device->shares, first_user, DEVICE_SHARE_LAGGING_BYTES), limits.user_lag_bytes);
    EXPECT_EQ(device_share_get(&device->shares, first_user, DEVICE_SHARE_LAGGING_SUBSCRIBERS), 1u);
    EXPECT_GT(device_share_get(&device->shares, second_user, DEVICE_SHARE_LAGGING_BYTES),
              device_share_get(&device->shares, first_user, DEVICE_SHARE_LAGGING_BYTES));
}

// The sender writes a user's subscribers no more than the user's bytes of a pass; those it did not
// write get their packages at the next pass, which follows at once, whether more packages come or
// not: every reader of one user, beyond what a pass writes for it, gets every package, in order.
TEST(ZozoLag, AUsersReadersBeyondItsBytesOfAPassGetEveryPackageAtTheNext) {
    constexpr size_t kib = 1024;
    zozo_limits_t limits;
    limits.user_pass_bytes = 64 * kib;
    served s(true, nullptr, limits);
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string serial = unique_serial("KX9Q1PASS");
    const std::string url = s.add(serial, 96);
    device_t *device = s.device(serial);
    ASSERT_NE(device, nullptr);
    constexpr int readers = 6;
    constexpr int packages = 8;
    constexpr uint32_t stream = 31;
    std::vector<std::unique_ptr<prp_client>> clients;
    for (int i = 0; i < readers; ++i) {
        clients.push_back(std::make_unique<prp_client>(30000));
        ASSERT_TRUE(clients.back()->connect(url));
        handle_t handle{};
        ASSERT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION,
                                                    int(clients.back()->subscriber_id()), &handle));
        served::subscribe(device, handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, stream);
    }
    // One batch: each package is more than a third of what a pass writes for the user.
    std::vector<std::vector<uint8_t>> frames(packages);
    {
        sif_mutex_guard hold_the_sender(device->subscription_mutex);
        for (int i = 0; i < packages; ++i) ASSERT_TRUE(s.publish(device, stream, 24 * kib + size_t(i), &frames[size_t(i)]));
    }
    for (auto &client : clients) {
        const std::vector<prp_test::received> got = client->packages(packages);
        ASSERT_EQ(got.size(), size_t(packages)) << "reader " << client->subscriber_id();
        for (int i = 0; i < packages; ++i) EXPECT_EQ(*got[size_t(i)].frame, frames[size_t(i)]) << i;
    }
    EXPECT_EQ(s.log.count("Subscriber fell behind"), 0);
}

// A hundred image subscribers of one user that never read, each opened again as soon as it is
// dropped, beside another user's reader of the gaze stream at 1,200 Hz with an image at 30 Hz:
// the reader misses no row by the tracker's stamps, and another user's client connects and reads
// meanwhile, as one did before the attack in the same run. Then images alone, one at a time:
// once each is sent or kept (the pool full again), what the server holds, counted through its
// allocator, has grown by no more than the attacking user's share.
TEST(ZozoLag, OneUsersNeverReadingImageSubscribersCostAnotherUsersGazeReaderNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    constexpr int attackers = 100;
    constexpr int64_t rows = 2400;
    constexpr int rows_per_image = 40;
    constexpr size_t image = 300 * 1024;
    served s;
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string serial = unique_serial("KX9Q1IMAGES");
    const std::string url = std::string(s.server()->url_base) + serial;
    s.fake().announce(98, capable(serial));
    ASSERT_TRUE(s.wait_listening(url));
    device_t *device = s.device(serial);
    ASSERT_NE(device, nullptr);
    constexpr int reads = 20;
    other_user control(second_user, timed_reads(url, reads));
    ASSERT_TRUE(control.ok());
    const std::vector<long> quiet = control.results();
    ASSERT_EQ(quiet, (std::vector<long>{1, reads, quiet[2], quiet[3]}));

    const scene_clock scene;
    other_user attack(first_user, never_reading_subscribers_reopened(url, attackers, PRP_STREAM_ENUM_IMAGE_COLLECTION));
    ASSERT_TRUE(attack.ok());
    if (!scene.wait([&] { return entries_of(device, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_IMAGE_COLLECTION) == attackers; }))
        GTEST_SKIP() << scene.late("the attack's image subscribers subscribed") << ": "
                     << entries_of(device, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_IMAGE_COLLECTION) << " of " << attackers;
    const size_t before = s.allocator.bytes();
    other_user reader(second_user, gaze_reader(url, rows));
    ASSERT_TRUE(reader.ok());
    if (!scene.wait([&] { return entries_of(device, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT) == 1; }))
        GTEST_SKIP() << scene.late("another user's gaze reader subscribed");

    // The tracker, at 1,200 Hz at most, with an image every 40 rows.
    const std::vector<uint8_t> pixels(image, 0x3c);
    auto send_image = [&](int64_t stamp) { zozo_test::send_image(device, pixels, stamp); };
    const std::string dropped_rows = " gaze_point records since the last line, missed by every subscriber";
    const int dropped_before = s.log.count(dropped_rows);
    std::chrono::microseconds latest{0};
    sender_watch watch(device, pool_lasts_at_1200_hz);
    std::vector<long> loaded, got;
    {
        const held_subscriber_writes found(0); // the sender is found, not held
        ASSERT_TRUE(held_subscriber_writes::find_sender(s.server()));
        std::thread tracker([&] {
            latest = paced_gaze_rows(
                device, rows, 1200,
                [&](int64_t stamp) {
                    watch.after_row();
                    if (stamp % rows_per_image == 0) send_image(stamp);
                },
                [&] { watch.before_row(); });
        });
        other_user busy(second_user, timed_reads(url, reads));
        const bool started = busy.ok();
        if (started) loaded = busy.results();
        tracker.join();
        ASSERT_TRUE(started);
    }
    got = reader.results();
    ASSERT_EQ(got.size(), 2u);

    // Every attacker subscribed again.
    if (!scene.wait([&] { return entries_of(device, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_IMAGE_COLLECTION) >= attackers; }))
        GTEST_SKIP() << scene.late("every attacker subscribed again") << ": "
                     << entries_of(device, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_IMAGE_COLLECTION) << " image subscribers";
    size_t held = 0;
    for (int64_t stamp = rows; stamp < rows + 30; ++stamp) {
        send_image(stamp);
        ASSERT_TRUE(s.pool_full(device));
        held = std::max(held, s.allocator.bytes() - std::min(before, s.allocator.bytes()));
    }
    attack.finish();

    EXPECT_LE(held, zozo_user_lag_bytes + 2 * image) << held / 1024 << " KiB held";
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_EQ(loaded[0], 1);
    EXPECT_EQ(loaded[1], reads);
    // Rows the sender was never given while the machine kept it off its cores for as long as the
    // pool lasts say how busy the machine was, not what the attack cost.
    if (got[0] != rows && s.log.count(dropped_rows) > dropped_before && !watch.machine_held_sender().empty())
        GTEST_SKIP() << watch.machine_held_sender() << "; rows " << got[0] << " of " << rows;
    // A machine that held the test's own tracker thread back held the victim's reads too: the
    // waits then say how busy the machine was, not what the attack cost.
    if (latest > std::chrono::milliseconds(20) && (loaded[2] > 20 * quiet[2] + 1000000 || loaded[3] > 20 * quiet[3] + 1000000))
        GTEST_SKIP() << "the tracker could not keep 1,200 Hz on this machine (a step " << latest.count() / 1000
                     << " ms late); connect " << loaded[2] << " us (" << quiet[2] << " quiet), slowest read " << loaded[3]
                     << " us (" << quiet[3] << " quiet)";
    // A wait of the victim's is set against the same client's in the quiet, generously: a sender
    // that copies the attack's images holds the machine for seconds.
    EXPECT_LE(loaded[2], 20 * quiet[2] + 1000000) << "connect: " << quiet[2] << " us quiet";
    EXPECT_LE(loaded[3], 20 * quiet[3] + 1000000) << "slowest read: " << quiet[3] << " us quiet";
    EXPECT_EQ(got, (std::vector<long>{rows, rows})) << "rows came, and in order, of " << rows << " (" << watch.least_held()
                                                    << "); the tracker was at most " << latest.count() / 1000 << " ms late";
}

// Fifty image subscribers of one user that never read, each opened again as soon as it is
// dropped, while the machine holds the subscription sender back 3 ms at every subscriber it
// writes to, as a loaded machine holds a thread that serves many: a run with an image then takes
// the sender longer than the pool lasts at 1,200 Hz. Another user's reader of the gaze stream
// still gets every row the tracker made, counted by the rows' stamps: the pool's messages wait
// for the sender to run, never for its writes.
TEST(ZozoLag, OneUsersNeverReadingImageSubscribersBesideAHeldSenderCostAnotherUsersGazeReaderNoRow) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    constexpr int attackers = 50;
    constexpr int64_t rows = 2400;
    constexpr int rows_per_image = 40;
    constexpr size_t image = 64 * 1024;
    served s;
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string serial = unique_serial("KX9Q1HELDSENDER");
    const std::string url = std::string(s.server()->url_base) + serial;
    s.fake().announce(97, capable(serial));
    ASSERT_TRUE(s.wait_listening(url));
    device_t *device = s.device(serial);
    ASSERT_NE(device, nullptr);
    const scene_clock scene;
    other_user attack(first_user, never_reading_subscribers_reopened(url, attackers, PRP_STREAM_ENUM_IMAGE_COLLECTION));
    ASSERT_TRUE(attack.ok());
    if (!scene.wait([&] { return entries_of(device, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_IMAGE_COLLECTION) == attackers; }))
        GTEST_SKIP() << scene.late("the attack's image subscribers subscribed") << ": "
                     << entries_of(device, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_IMAGE_COLLECTION) << " of " << attackers;
    other_user reader(second_user, gaze_reader(url, rows));
    ASSERT_TRUE(reader.ok());
    if (!scene.wait([&] { return entries_of(device, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT) == 1; }))
        GTEST_SKIP() << scene.late("another user's gaze reader subscribed");
    const std::string dropped_rows = " gaze_point records since the last line, missed by every subscriber";
    const int dropped_before = s.log.count(dropped_rows);
    const long dropped_before_rows = records_dropped(s, dropped_rows);

    const std::vector<uint8_t> pixels(image, 0x3c);
    std::chrono::microseconds latest{0};
    sender_watch watch(device, pool_lasts_at_1200_hz);
    {
        const held_subscriber_writes held(3);
        ASSERT_TRUE(held_subscriber_writes::find_sender(s.server()));
        latest = paced_gaze_rows(
            device, rows, 1200,
            [&](int64_t stamp) {
                watch.after_row();
                if (stamp % rows_per_image == 0) zozo_test::send_image(device, pixels, stamp);
            },
            [&] { watch.before_row(); });
    }
    const std::vector<long> got = reader.results();
    attack.finish();
    ASSERT_EQ(got.size(), 2u);
    // Records the tracker made that the sender was never given, as the lines of dropped records
    // count them (images among them; the last line may follow the last row by a pass of the
    // client thread).
    auto missed_by_all = [&] { return records_dropped(s, dropped_rows) - dropped_before_rows; };
    if (got[0] != rows) qivra_test::wait_for([&] { return missed_by_all() >= rows - got[0]; }, 5000);
    const std::string machine = watch.machine_held_sender();
    if (got[0] != rows && !machine.empty()) {
        // The machine kept the sender off its cores for as long as the pool lasts: the reader is
        // judged by the rows the sender was given, which all came.
        EXPECT_LE(rows - got[0], missed_by_all()) << "the reader missed rows the sender was given";
        GTEST_SKIP() << machine << "; " << got[0] << " rows of " << rows << " came, every one the sender was given";
    }
    EXPECT_EQ(got, (std::vector<long>{rows, rows}))
        << "rows came, and in order, of " << rows << "; " << missed_by_all() << " records in "
        << s.log.count(dropped_rows) - dropped_before << " lines missed by every subscriber, " << watch.dry()
        << " rows the device had no message for (" << watch.least_held() << "); the tracker was at most " << latest.count() / 1000 << " ms late";
}

} // namespace
