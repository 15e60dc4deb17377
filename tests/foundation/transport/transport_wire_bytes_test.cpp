// Handshake bytes of both ends written out by hand, byte for byte, and the ports of "vok-tcp://".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/transport/test_peers.h"

using namespace transport_test;

namespace {

// The process id as the four little-endian bytes a client sends.
bytes pid_bytes() { return le32(static_cast<uint32_t>(getpid())); }

// The tracker channel's hello is the mode's low byte alone, whatever the mode.
TEST(transport_wire_bytes, tracker_hello_is_the_low_byte_of_the_mode) {
    // Each case pairs a mode with the one byte the fake tracker must receive; for 20001 = 0x4e21
    // only 0x21 goes out, so the higher byte never reaches the wire.
    const struct {
        transport_mode_t mode;
        uint8_t byte;
    } cases[] = {
        {TRANSPORT_MODE_TRACKER, 0x01},
        {TRANSPORT_MODE_TRACKER_THIRD, 0x04},
        {TRANSPORT_MODE_SERVICE_2, 0x12},   // 10002 = 0x2712
        {TRANSPORT_MODE_PRP_COMMAND, 0x21}, // 20001 = 0x4e21
    };
    // Every case takes a fresh unique name, so each mode gets its own fake tracker socket.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string name = unique_name("zvpbyte");
        // The script takes exactly one byte and then pauses without replying, which is why the
        // client still succeeds.
        fake_server tracker("QIVRA-" + name, {expect(1), pause(100)});
        client_box box("qivra-zvp://" + name, c.mode);
        ASSERT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
        EXPECT_TRUE(box.items.empty()); // no reply is read, so nothing is handed over
        ASSERT_TRUE(tracker.wait_received(1));
        EXPECT_EQ(tracker.received().at(0), bytes{c.byte});
    }
}

TEST(transport_wire_bytes, service_client_sends_mode_and_pid_and_takes_a_le_index) {
    const std::string name = unique_name("mwsp");
    // The service answers the 8-byte hello with 02 01 00 00, a little-endian word, so the client
    // must hand over the index 0x102 = 258.
    fake_server service(name, {expect(8), write({0x02, 0x01, 0x00, 0x00})});
    client_box box("qivra-mwsp://" + name, TRANSPORT_MODE_SERVICE_4);
    ASSERT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(box.items.size(), 1u);
    EXPECT_EQ(box.items[0].type, 0);
    EXPECT_EQ(box.items[0].value, 0x102u);
    EXPECT_EQ(service.received().at(0), cat({{0x14, 0x27, 0x00, 0x00}, pid_bytes()})); // 10004 = 0x2714
}

TEST(transport_wire_bytes, prp_client_hello_ack_and_reply) {
    const std::string name = unique_name("prpbytes");
    const bytes reply = {0x78, 0x56, 0x34, 0x12, 'a', 0x00, 'b', 'c', 0x00};
    // Script: take the 9-byte hello, ack with 1 as a little-endian word, take a 4-byte request,
    // then send a word and two NUL-terminated texts. The qivra-prp scheme reaches the socket named
    // with the ZAVIZUDU- prefix.
    fake_server server("ZAVIZUDU-" + name, {expect(9), write({0x01, 0x00, 0x00, 0x00}), expect(4), write(reply)});
    client_box box("qivra-prp://" + name, TRANSPORT_MODE_PRP_TIMESYNC);
    ASSERT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
    // 20003 = 0x4e23; the hello's name is empty: a single NUL.
    EXPECT_EQ(server.received().at(0),
              cat({{0x01, 0x00, 0x00, 0x00, 0x23, 0x4e, 0x00, 0x00, 0x00}, pid_bytes()}));
    // The reply splits into three items: 78 56 34 12 read as 0x12345678, then each NUL-terminated
    // text as its own item, types 1 and 2, with the NUL stripped.
    ASSERT_EQ(box.items.size(), 3u);
    EXPECT_EQ(box.items[0].type, 0);
    EXPECT_EQ(box.items[0].value, 0x12345678u);
    EXPECT_EQ(box.items[1].type, 1);
    EXPECT_EQ(box.texts[1], "a");
    EXPECT_EQ(box.items[2].type, 2);
    EXPECT_EQ(box.texts[2], "bc");
}

// Each case gives the ack and reply bytes and the result the whole client_box must report; a
// malformed exchange fails creation outright rather than yielding partial items.
TEST(transport_wire_bytes, prp_client_reply_shapes) {
    const struct {
        const char *what;
        bytes ack;
        bytes reply;
        transport_error_t want;
    } cases[] = {
        {"two empty texts", {1, 0, 0, 0}, {9, 0, 0, 0, 0, 0}, TRANSPORT_ERROR_NO_ERROR},
        {"ack of 1 in big-endian order", {0, 0, 0, 1}, {}, TRANSPORT_ERROR_CONNECTION_FAILED},
        {"only the first text", {1, 0, 0, 0}, {9, 0, 0, 0, 'a', 0}, TRANSPORT_ERROR_CONNECTION_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = unique_name("shape");
        // The reply half of the script is added only when a case has one; the big-endian ack case
        // expects the client to give up right after the ack.
        std::vector<step> script{expect(9), write(c.ack)};
        if (!c.reply.empty()) {
            script.push_back(expect(4));
            script.push_back(write(c.reply));
            // Closing after the reply means a reply missing its second text meets the end of the
            // connection, which the third case expects to fail.
            script.push_back(close_connection());
        }
        fake_server server(name, script);
        // The prp-internal scheme uses the bare name, unlike qivra-prp.
        client_box box("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND, 300000);
        EXPECT_EQ(box.result, c.want);
        if (c.want == TRANSPORT_ERROR_NO_ERROR) {
            ASSERT_EQ(box.texts.size(), 3u);
            // Value 9 comes from the reply's first word 09 00 00 00; the two lone NULs that follow
            // give two empty texts.
            EXPECT_EQ(box.items[0].value, 9u);
            EXPECT_EQ(box.texts[1], "");
            EXPECT_EQ(box.texts[2], "");
        }
    }
}

TEST(transport_wire_bytes, prp_server_answers_with_literal_bytes) {
    const std::string name = unique_name("srvbytes");
    server_driver driver("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND, 2);
    ASSERT_EQ(driver.create_result(), TRANSPORT_ERROR_NO_ERROR);
    // The answers go out as 0x01020304 in little-endian order, then "s:1" and "t", each followed
    // by a NUL, as checked below.
    driver.set_answers(0x01020304, "s:1", "t");
    driver.start();
    raw_peer peer = raw_peer::connect_abstract(name);
    ASSERT_TRUE(peer.connected());
    // A hello with a nonzero flag other than 1, mode 20002 and a name.
    ASSERT_TRUE(peer.send(bytes{0x07, 0x00, 0x00, 0x00, 0x22, 0x4e, 0x00, 0x00, 'x', 'y', 0x00}));
    // The server acks with 1 as a little-endian word even though the hello's flag was 7.
    EXPECT_EQ(peer.read_exact(4), (bytes{0x01, 0x00, 0x00, 0x00}));
    // A 4-byte request, 0x04d2 in little-endian order, makes the server send its answers.
    ASSERT_TRUE(peer.send(bytes{0xd2, 0x04, 0x00, 0x00}));
    const bytes want{0x04, 0x03, 0x02, 0x01, 's', ':', '1', 0x00, 't', 0x00};
    EXPECT_EQ(peer.read_exact(want.size()), want);
    // The CONNECTED event reports the mode 0x4e22 = 20002 taken from the hello's bytes 22 4e 00
    // 00.
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return !ev.empty(); }));
    const auto events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, TRANSPORT_SERVER_EVENT_CONNECTED);
    EXPECT_EQ(events[0].mode, 20002u);

    // The mode written in the other byte order is no mode at all.
    raw_peer swapped = raw_peer::connect_abstract(name);
    // Flag 1, then mode bytes 00 00 4e 21: read little-endian this is 0x214e0000, which the server
    // refuses by closing.
    ASSERT_TRUE(swapped.send(bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4e, 0x21, 0x00}));
    EXPECT_TRUE(swapped.wait_closed());
}

TEST(transport_wire_bytes, service_server_mode_bounds_and_slot_index) {
    const std::string name = unique_name("lmspbytes");
    // The server accepts both 10001 and 10004 hellos, while 10000 and 10005, just outside them,
    // are refused.
    server_driver driver("qivra-lmsp://" + name, TRANSPORT_MODE_SERVICE_1, 4);
    ASSERT_EQ(driver.create_result(), TRANSPORT_ERROR_NO_ERROR);
    driver.start();
    const struct {
        const char *what;
        bytes hello;
    } refused[] = {
        {"10000", {0x10, 0x27, 0x00, 0x00, 0xd2, 0x04, 0x00, 0x00}},
        {"10005", {0x15, 0x27, 0x00, 0x00, 0xd2, 0x04, 0x00, 0x00}},
        {"10001 big-endian", {0x00, 0x00, 0x27, 0x11, 0xd2, 0x04, 0x00, 0x00}},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        raw_peer peer = raw_peer::connect_abstract(name);
        ASSERT_TRUE(peer.send(c.hello));
        // A refused hello gets no slot index; the server simply closes the connection.
        EXPECT_TRUE(peer.wait_closed());
    }
    // Two clients at once: the second gets slot 1 as a little-endian word.
    raw_peer first = raw_peer::connect_abstract(name);
    // The first client gets slot 0 and is still open, so the second is given slot 1.
    ASSERT_TRUE(first.send(bytes{0x11, 0x27, 0x00, 0x00, 0xd2, 0x04, 0x00, 0x00}));
    EXPECT_EQ(first.read_exact(4), (bytes{0x00, 0x00, 0x00, 0x00}));
    raw_peer second = raw_peer::connect_abstract(name);
    // The second hello carries mode 10004 and 1 in the pid word.
    ASSERT_TRUE(second.send(bytes{0x14, 0x27, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(second.read_exact(4), (bytes{0x01, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return ev.size() >= 2; }));
    const auto events = driver.events();
    // Refused hellos produce no events: the only two are the accepted clients, in connection
    // order.
    EXPECT_EQ(events[0].mode, 10001u);
    EXPECT_EQ(events[1].mode, 10004u);
    EXPECT_TRUE(driver.events().size() == 2u);
}

// Listens on 127.0.0.1:port; -1 when the port is taken (ports are machine-wide).
int listen_tcp(int port) {
    // SOCK_CLOEXEC keeps the listener from leaking into any child process.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Backlog 4; the socket is closed on any failure, so a skipped port leaves no descriptor open.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The URL names only the host; each mode picks its own fixed port from the table.
TEST(transport_wire_bytes, vok_tcp_ports_per_mode) {
    const struct {
        transport_mode_t mode;
        int port;
    } cases[] = {
        {TRANSPORT_MODE_TRACKER, 4455},
        {TRANSPORT_MODE_TRACKER_THIRD, 4459},
        {TRANSPORT_MODE_PRP_COMMAND, 4453},
        {TRANSPORT_MODE_PRP_SUBSCRIPTION, 4454},
    };
    int tried = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        const int listener = listen_tcp(c.port);
        // Ports held elsewhere on the machine are skipped rather than failing the test.
        if (listener < 0) continue;
        ++tried;
        {
            client_box box("vok-tcp://127.0.0.1", c.mode, 1000000);
            ASSERT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
            EXPECT_EQ(socket_type(box.client->base.socket), SOCK_STREAM);
            ASSERT_EQ(peer_port(box.client->base.socket), c.port);
        }
        close(listener);
        // Nobody listening: the connection is refused, which the wait reports as INTERNAL.
        client_box refused("vok-tcp://127.0.0.1", c.mode, 1000000);
        EXPECT_EQ(refused.result, TRANSPORT_ERROR_INTERNAL);
        // A failed creation leaves the client pointer null.
        EXPECT_EQ(refused.client, nullptr);
    }
    // The test skips only when every port was taken; one tried port is enough to check a mode's
    // wiring.
    if (tried == 0) GTEST_SKIP() << "every port of the table is in use on this machine";
}

} // namespace
