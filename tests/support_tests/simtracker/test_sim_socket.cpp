// Socket front end of the simulated tracker, driven through real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "tests/support/simtracker/sim_socket.h"
#include "tests/support_tests/simtracker/sim_host.h"

using namespace simtest;
using sim::framer;

namespace {

// Abstract names are machine-wide: every test process uses its own.
std::string unique_name(const char *what) { return std::string("simtest-") + what + "-" + std::to_string(getpid()); }

// Connects to an abstract socket. sun_path keeps its leading NUL from zero-initialisation,
// followed by the prefix and the name. The length counts that NUL and the name only, and
// trailing_nul adds one byte, which makes it a different name. For example, a 20-character name
// gives full of 26 and a length of offsetof + 27.
int connect_abstract(const std::string &name, bool trailing_nul = false) {
    std::string full = "QIVRA-" + name;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, full.data(), full.size());
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + full.size() + (trailing_nul ? 1 : 0));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), len) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects over TCP to the loopback address and returns -1 if the connection is refused.
int connect_tcp(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may write only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// failed send instead of SIGPIPE, and ASSERT_GT then stops only this helper.
void send_all(int fd, const std::vector<uint8_t> &b) {
    size_t sent = 0;
    while (sent < b.size()) {
        ssize_t n = send(fd, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += size_t(n);
    }
}

// Frames what one socket delivers; messages beyond the one asked for wait for the next call.
class socket_reader {
public:
    // max_payload is passed to the framer as its limit, with 16 MiB as the default.
    explicit socket_reader(int fd, size_t max_payload = 1u << 24) : fd_(fd), framer_(max_payload) {}

    // False on time-out or end of stream.
    bool next(framer::message &out, int timeout_ms = 30000) {
        // Reads until at least one whole message is framed. One recv may frame several messages,
        // which stay queued for later calls.
        while (queue_.empty()) {
            pollfd p{fd_, POLLIN, 0};
            // The time-out applies to each poll, not to the whole call.
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            uint8_t buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // A return of 0 means the peer closed the connection, and a negative value means an
            // error.
            if (n <= 0) return false;
            framer_.feed({buf, size_t(n)}, queue_);
        }
        out = std::move(queue_.front());
        // Taking from the front keeps messages in arrival order.
        queue_.erase(queue_.begin());
        return true;
    }

private:
    int fd_;
    framer framer_;
    std::vector<framer::message> queue_;
};

// True when the peer closes within the time-out (bytes before the end are read and ignored).
bool sees_end(int fd, int timeout_ms = 30000) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A return of 0 marks the orderly end, and an error also counts as closed.
        if (n <= 0) return true;
    }
}

std::vector<uint8_t> upgrade_request(uint32_t tx) {
    sim::writer w;
    // The upgrade request is operation 1000 with these two values as a vector.
    const uint32_t v[] = {0x10007, 0x10008};
    w.u32_vec(v);
    return sim::message('Q', tx, 1000, 0, w.bytes);
}

std::vector<uint8_t> timesync_packet(uint32_t kind, uint32_t sequence) {
    // The packet is 18 bytes: kind in bytes 0–3, sequence in bytes 4–7, and the rest zero, all in
    // host byte order.
    std::vector<uint8_t> p(18, 0);
    std::memcpy(p.data(), &kind, 4);
    std::memcpy(p.data() + 4, &sequence, 4);
    return p;
}

class SimSocket : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(t.ok);
        // Building the name from the test name keeps tests in one process from sharing a socket
        // name.
        name = unique_name(::testing::UnitTest::GetInstance()->current_test_info()->name());
        sim_socket_config_t config;
        sim_socket_config_default(&config, name.c_str());
        // Ports of 0 let the system pick free ports, which the tests read back through tcp_port
        // and udp_port.
        config.tcp_port = 0;
        config.udp_port = 0;
        block.resize(sim_socket_server_size() / sizeof(std::max_align_t) + 1);
        ASSERT_EQ(sim_socket_server_create(block.data(), sim_socket_server_size(), t.get(), &config, &server),
                  SIM_ERROR_NONE);
    }
    void TearDown() override {
        // server is still null if SetUp failed before creation. TearDown runs before the members
        // are destroyed, so the server goes before its block and the tracker.
        if (server) sim_socket_server_destroy(server);
    }

    tracker t;
    std::string name;
    std::vector<std::max_align_t> block;
    sim_socket_server_t *server = nullptr;
};

TEST_F(SimSocket, CommandChannelOverAbstractSocketAndTcp) {
    int u = connect_abstract(name);
    ASSERT_GE(u, 0);
    // The hello byte and the first request may arrive together.
    auto first = upgrade_request(7);
    // A leading hello byte of 1 selects the command channel on the local socket.
    first.insert(first.begin(), 1);
    send_all(u, first);
    socket_reader ru(u);
    framer::message m;
    ASSERT_TRUE(ru.next(m));
    EXPECT_EQ(m.head.kind, sim::kind_response);
    EXPECT_EQ(m.head.transaction, 7u);
    EXPECT_EQ(m.head.status, 0u);

    int port = sim_socket_server_tcp_port(server);
    ASSERT_GT(port, 0);
    int tcp = connect_tcp(port);
    ASSERT_GE(tcp, 0);
    send_all(tcp, upgrade_request(9));  // no hello on TCP
    socket_reader rt(tcp);
    ASSERT_TRUE(rt.next(m));
    EXPECT_EQ(m.head.transaction, 9u);
    EXPECT_EQ(m.head.status, 0u);
    close(u);
    close(tcp);
}

TEST_F(SimSocket, AbstractNameHasNoTrailingNul) {
    // With the extra NUL the name differs, so the connection must fail.
    EXPECT_LT(connect_abstract(name, true), 0);
    int fd = connect_abstract(name, false);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(SimSocket, TimesyncOverStreamAndDatagrams) {
    int fd = connect_abstract(name);
    ASSERT_GE(fd, 0);
    // Clock readings taken before and after the exchange bound the timestamp in the reply.
    uint64_t before = sim_tracker_clock_us(t.get());
    const auto began = std::chrono::steady_clock::now();
    auto packet = timesync_packet(1, 77);
    // A hello byte of 3 selects the timesync channel.
    packet.insert(packet.begin(), 3);
    // The packet arrives in two pieces; the answer comes once it is whole.
    send_all(fd, {packet.begin(), packet.begin() + 10});
    std::this_thread::sleep_for(20ms);
    send_all(fd, {packet.begin() + 10, packet.end()});
    uint8_t reply[18];
    size_t have = 0;
    // The 18-byte reply may arrive in pieces, so reading continues until it is complete.
    while (have < sizeof reply) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 2000), 0);
        ssize_t n = recv(fd, reply + have, sizeof reply - have, 0);
        ASSERT_GT(n, 0);
        have += size_t(n);
    }
    uint64_t after = sim_tracker_clock_us(t.get());
    uint32_t words[4];
    std::memcpy(words, reply, sizeof words);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 77u);
    // Words 2 and 3 are combined as word2 × 1000000 + word3. For example, 12 and 345 give 12000345
    // µs.
    uint64_t stamp = uint64_t(words[2]) * 1000000u + words[3];
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // A reply waits to be sent no longer than the exchange took (measured from its queueing,
    // as rows are). The first reply's wait is recorded once the second packet is taken.
    send_all(fd, std::vector<uint8_t>(packet.begin() + 1, packet.end()));
    have = 0;
    while (have < sizeof reply) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 2000), 0);
        ssize_t n = recv(fd, reply + have, sizeof reply - have, 0);
        ASSERT_GT(n, 0);
        have += size_t(n);
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    // The longest send delay the server recorded must not exceed the whole exchange's duration.
    EXPECT_LE(sim_socket_server_take_longest_send_delay_us(server), uint64_t(took.count()));
    close(fd);

    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(sim_socket_server_udp_port(server)));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    auto version = timesync_packet(2, 5);
    ASSERT_EQ(sendto(udp, version.data(), version.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 18);
    pollfd p{udp, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 2000), 0);
    ASSERT_EQ(recv(udp, reply, sizeof reply, 0), 18);
    std::memcpy(words, reply, sizeof words);
    EXPECT_EQ(words[0], 2u);
    EXPECT_EQ(words[1], 5u);
    // The third word equals the second value from upgrade_request's vector.
    EXPECT_EQ(words[2], 0x10008u);
    // A datagram of the wrong size gets no answer.
    ASSERT_EQ(sendto(udp, reply, 17, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 17);
    EXPECT_EQ(poll(&p, 1, 200), 0);
    close(udp);
}

TEST_F(SimSocket, SeveralClientsAtOnce) {
    constexpr int clients = 6;
    int fds[clients];
    for (int i = 0; i < clients; ++i) {
        fds[i] = connect_abstract(name);
        ASSERT_GE(fds[i], 0);
        send_all(fds[i], {1});
    }
    // All hellos are sent before any request, and each answer must keep its own connection's
    // transaction.
    for (int i = 0; i < clients; ++i) send_all(fds[i], upgrade_request(uint32_t(100 + i)));
    for (int i = 0; i < clients; ++i) {
        socket_reader r(fds[i]);
        framer::message m;
        ASSERT_TRUE(r.next(m));
        EXPECT_EQ(m.head.transaction, uint32_t(100 + i));
    }
    EXPECT_EQ(sim_socket_server_client_count(server), unsigned(clients));
    sim_state_t s;
    sim_tracker_get_state(t.get(), &s);
    // The server's client count and the tracker's open connections agree.
    EXPECT_EQ(s.open_connections, uint32_t(clients));
    for (int fd : fds) close(fd);
    // Server-side teardown after close is not immediate, so the test polls for up to 200 × 5 ms =
    // 1 s.
    for (int i = 0; i < 200 && sim_socket_server_client_count(server); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sim_socket_server_client_count(server), 0u);
    sim_tracker_get_state(t.get(), &s);
    EXPECT_EQ(s.open_connections, 0u);
}

TEST_F(SimSocket, UnknownHelloAndUnplugCloseTheConnection) {
    int bad = connect_abstract(name);
    ASSERT_GE(bad, 0);
    // A hello byte of 9 is not accepted, and the server closes the connection.
    send_all(bad, {9});
    EXPECT_TRUE(sees_end(bad));
    close(bad);

    int fd = connect_abstract(name);
    ASSERT_GE(fd, 0);
    send_all(fd, {1});
    send_all(fd, upgrade_request(1));
    socket_reader r(fd);
    framer::message m;
    ASSERT_TRUE(r.next(m));
    ASSERT_EQ(sim_tracker_unplug(t.get()), SIM_ERROR_NONE);
    // Unplugging the tracker ends a live socket connection.
    EXPECT_TRUE(sees_end(fd));
    close(fd);
    // While unplugged a new client is let in and closed at once.
    int late = connect_abstract(name);
    // The connection attempt itself may already fail while unplugged.
    if (late >= 0) {
        const uint8_t hello = 1;
        send(late, &hello, 1, MSG_NOSIGNAL);  // may already find the socket closed
        EXPECT_TRUE(sees_end(late));
        close(late);
    }
}

TEST_F(SimSocket, StreamsFlowToTheSocket) {
    int fd = connect_abstract(name);
    ASSERT_GE(fd, 0);
    send_all(fd, {1});
    send_all(fd, upgrade_request(1));
    sim::writer w;
    w.u32(1281);  // images: large rows that take several reads
    w.u32_vec({});
    send_all(fd, sim::message('Q', 2, 1220, 0, w.bytes));
    socket_reader r(fd);
    framer::message m;
    int images = 0;
    // Reads stop at three images or when next() fails.
    while (images < 3 && r.next(m))
        if (m.head.kind == sim::kind_stream && m.head.id == 1281) {
            // Each image row must be larger than 640 × 480 bytes.
            EXPECT_GT(m.payload.size(), 640u * 480u);
            ++images;
        }
    EXPECT_EQ(images, 3);
    close(fd);
}

TEST(SimSocketConfig, BusyNameIsRefused) {
    tracker t;
    std::string name = unique_name("busy");
    // The fields are the name, -1 for both ports and nullptr. tcp_port later reports -1 for this
    // server.
    sim_socket_config_t config{name.c_str(), -1, -1, nullptr};
    std::vector<std::max_align_t> a(sim_socket_server_size() / sizeof(std::max_align_t) + 1), b(a.size());
    sim_socket_server_t *first = nullptr, *second = nullptr;
    ASSERT_EQ(sim_socket_server_create(a.data(), sim_socket_server_size(), t.get(), &config, &first), SIM_ERROR_NONE);
    // A second server on the same name fails with a system error. A buffer of 8 bytes is rejected
    // as too small.
    EXPECT_EQ(sim_socket_server_create(b.data(), sim_socket_server_size(), t.get(), &config, &second), SIM_ERROR_SYSTEM);
    EXPECT_EQ(sim_socket_server_create(b.data(), 8, t.get(), &config, &second), SIM_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(sim_socket_server_tcp_port(first), -1);
    sim_socket_server_destroy(first);
}

}  // namespace
