// The IPC server between local users: what clients of another user do cannot fill the log, and
// (as root, which can run clients as other users) cannot keep clients of others out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/ipc/zozo_test_support.h"
#include "tests/support/transport/hostile_peer.h"
#include "tests/support/transport/test_peers.h"

namespace {

using namespace zozo_test;
using prp_test::prp_client;
using transport_test::other_user;
using transport_test::raw_peer;

constexpr uid_t first_user = 65534;
constexpr uint64_t second_us = 1000000;

// The clock of the server's limit on the lines peers cause; it moves only when the test says so.
struct moved_clock {
    std::atomic<uint64_t> now{10 * second_us};
    static uint64_t read(void *user) { return static_cast<moved_clock *>(user)->now.load(); }
};

// `count` times: connects to the command channel, finishes the handshake, writes bytes that are
// no PRP and waits until the server has closed the connection. Gives back how many were closed.
std::function<std::vector<long>()> garbage_cycles(const std::string &name, int count) {
    return [name, count] {
        long closed = 0;
        for (int i = 0; i < count; ++i) {
            raw_peer peer = raw_peer::connect_abstract(name);
            transport_test::prp_handshake(peer, TRANSPORT_MODE_PRP_COMMAND, uint32_t(getpid()));
            closed += peer.send(std::vector<uint8_t>(64, 0xa5)) && peer.wait_closed(5000);
        }
        return std::vector<long>{closed};
    };
}

// A burst of connects with garbage from a client of another user leaves one line of each kind
// it causes; the next line of a kind, once the interval has passed, tells how many were held
// back. A client of the server's own user (here root) is not limited.
TEST(ZozoPeerLog, ABurstFromAnotherUserLeavesALineOfEachKindAndTheCountHeldBack) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    moved_clock clock;
    zozo_limits_t limits;
    limits.peer_log_clock = moved_clock::read;
    limits.peer_log_clock_user = &clock;
    served s(true, nullptr, limits);
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string serial = unique_serial("KX9Q1PEERLOG");
    s.add(serial, 91);
    const std::string name = "ZAVIZUDU-" + serial;
    const std::string garbage = "Error occured while trying to deserialize data received from client";
    const size_t lines_before = s.log.all().size();
    constexpr int burst = 200;
    {
        other_user peer(first_user, garbage_cycles(name, burst));
        ASSERT_TRUE(peer.ok());
        EXPECT_EQ(peer.results(), std::vector<long>{burst});
    }
    EXPECT_EQ(s.log.count(garbage), 1);
    // Connect, garbage and the close that follows make a handful of kinds in all.
    EXPECT_LE(s.log.all().size() - lines_before, 10u);
    ASSERT_EQ(garbage_cycles(name, 2)(), std::vector<long>{2}) << "the server's own user";
    EXPECT_EQ(s.log.count(garbage), 3);

    clock.now += second_us;
    other_user later(first_user, garbage_cycles(name, 1));
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later.results(), std::vector<long>{1});
    EXPECT_EQ(s.log.count("Dropping request and disconnecting client\" (" + std::to_string(burst - 1) +
                          " more like it held back)"),
              1);
}

} // namespace
