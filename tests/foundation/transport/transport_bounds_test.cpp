// Bounds that keep one peer from holding a server thread: a handshake left unfinished is closed
// after its time-out, a send has one deadline for the whole message (a gathered send one per
// message), and a processing call can be limited in rounds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/transport/transport_internal.h"
#include "tests/support/common/wait.h"
#include "tests/support/transport/hostile_peer.h"
#include "tests/support/transport/test_peers.h"

using namespace transport_test;

namespace {

// A server processed by the test's own thread, recording events.
struct manual_server {
    std::string name = unique_name("bounds");
    std::vector<uint8_t> memory;
    transport_server_t *server = nullptr;
    std::vector<transport_server_event_t> events;

    explicit manual_server(int clients) : memory(transport_server_memory_size(clients)) {
        EXPECT_EQ(transport_server_create(&server, ("prp-internal://" + name).c_str(), TRANSPORT_MODE_PRP_COMMAND,
                                          clients, memory.data(), unsigned(memory.size()), no_logging()),
                  TRANSPORT_ERROR_NO_ERROR);
    }
    ~manual_server() { transport_server_destroy(server); }

    static transport_callback_result_t on_event(const transport_server_event_t *event,
                                                transport_handshake_data_t *data, void *user) {
        auto *self = static_cast<manual_server *>(user);
        transport_server_event_t copy = *event;
        copy.data = nullptr;
        self->events.push_back(copy);
        if (event->kind == TRANSPORT_SERVER_EVENT_QUERY) {
            data->type = int(event->query);
            data->value = uint32_t(event->client);
            data->text = "prp-internal://x";
        }
        return 1;
    }
    void process() { transport_server_process(server, on_event, this); }
    // Runs a peer's handshake against this server; the new client's index, or -1.
    int accept(raw_peer &peer) {
        std::thread client([&] { prp_handshake(peer, TRANSPORT_MODE_PRP_COMMAND); });
        const bool connected = qivra_test::wait_for([&] {
            process();
            return count(TRANSPORT_SERVER_EVENT_CONNECTED) == 1;
        });
        client.join();
        return connected ? events.back().client : -1;
    }
    int count(uint32_t kind) const {
        int n = 0;
        for (const auto &e : events) n += e.kind == kind;
        return n;
    }
};

TEST(TransportBounds, AnUnfinishedHandshakeIsClosedAfterItsTimeOut) {
    manual_server s(4);
    EXPECT_EQ(s.server->handshake_timeout_us, uint64_t(TRANSPORT_HANDSHAKE_TIMEOUT_US)) << "5 s by default";
    ASSERT_EQ(transport_server_set_handshake_timeout(s.server, 1000000), TRANSPORT_ERROR_NO_ERROR);
    raw_peer silent = half_handshake(s.name, TRANSPORT_MODE_PRP_COMMAND, false);
    raw_peer half = half_handshake(s.name, TRANSPORT_MODE_PRP_COMMAND);
    raw_peer complete = raw_peer::connect_abstract(s.name);
    std::thread client([&] { prp_handshake(complete, TRANSPORT_MODE_PRP_COMMAND); });
    ASSERT_TRUE(qivra_test::wait_for([&] {
        s.process();
        return s.count(TRANSPORT_SERVER_EVENT_CONNECTED) == 1;
    }));
    client.join();
    // The two that never finished go, without an event; the finished one stays.
    bool silent_closed = false;
    bool half_closed = false;
    ASSERT_TRUE(qivra_test::wait_for([&] {
        s.process();
        silent_closed = silent_closed || silent.wait_closed(20);
        half_closed = half_closed || half.wait_closed(20);
        return silent_closed && half_closed;
    }));
    EXPECT_EQ(s.count(TRANSPORT_SERVER_EVENT_DISCONNECTED), 0);
    complete.send(le32(5));
    ASSERT_TRUE(qivra_test::wait_for([&] {
        s.process();
        return s.count(TRANSPORT_SERVER_EVENT_DATA) == 1;
    })) << "the established client is untouched";
    EXPECT_EQ(transport_server_set_handshake_timeout(s.server, -1), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_set_handshake_timeout(nullptr, 1), TRANSPORT_ERROR_INVALID_PARAMETER);
}

TEST(TransportBounds, SendDeadlineGrowsWithTheMessage) {
    const std::pair<unsigned, long long> rows[] = {
        {0, 15000}, {65536, 15000}, {65537, 16000}, {131072, 16000}, {131073, 17000}, {10u << 20, 15000 + 159000},
    };
    for (const auto &[size, deadline] : rows) EXPECT_EQ(transport_send_deadline_us(size), deadline) << size;
}

// A peer that keeps taking bytes, slowly: a send with a per-wait time-out would go on for as long
// as it trickles; the whole-message deadline ends it. The case shows that only when the reader
// did read within the send's 50 ms: a try in which the machine held its thread back the whole
// time is tried again on a new connection, and a case no try of which saw the reader read skips
// saying so.
TEST(TransportBounds, ATrickleReaderCannotHoldTheSender) {
    const bytes message(4u << 20, 0x33);
    int tries = 0;
    bool trickled = false;
    for (; tries < 20 && !trickled; ++tries) {
        manual_server s(2);
        raw_peer peer = raw_peer::connect_abstract(s.name);
        peer.set_receive_buffer(4096);
        const int index = s.accept(peer);
        ASSERT_GE(index, 0);
        trickle_reader reader(std::move(peer), 1024, 2);
        EXPECT_EQ(transport_server_send_within(s.server, message.data(), unsigned(message.size()), index, 50000),
                  TRANSPORT_ERROR_TIMED_OUT);
        trickled = reader.received() > 0;
        if (tries == 0) {
            EXPECT_EQ(transport_server_send_within(s.server, message.data(), 1, 99, 50000),
                      TRANSPORT_ERROR_INVALID_PARAMETER);
            EXPECT_EQ(transport_server_send_within(s.server, nullptr, 1, index, 50000),
                      TRANSPORT_ERROR_INVALID_PARAMETER);
        }
        reader.stop();
    }
    if (!trickled)
        GTEST_SKIP() << "in " << tries << " tries the reader's thread read nothing within a send's 50 ms: the machine "
                     << "held it back, and the sends timed out without a trickle to hold them";
}

// Pieces sent together arrive as the same bytes back to back, however the socket takes them:
// writes that stop inside a piece, on a boundary, or after several pieces, and empty pieces.
TEST(TransportBounds, GatheredPiecesArriveWholeAcrossPartialWrites) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    const int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<bytes> contents;
    std::vector<iovec> pieces;
    bytes expected;
    for (size_t i = 0; i < 300; ++i) {
        const size_t size = i % 7 == 0 ? 0 : (i * 7919) % 20000;
        contents.emplace_back(size, uint8_t(i));
        expected.insert(expected.end(), contents.back().begin(), contents.back().end());
    }
    for (bytes &piece : contents) pieces.push_back(iovec{piece.data(), piece.size()});
    bytes received;
    std::thread reader([&] {
        uint8_t chunk[777];
        while (received.size() < expected.size()) {
            pollfd p{pair[1], POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            const ssize_t n = ::recv(pair[1], chunk, sizeof chunk, 0);
            if (n <= 0) return;
            received.insert(received.end(), chunk, chunk + n);
        }
    });
    // A generous time per piece: this case is about the bytes, not the deadline.
    EXPECT_EQ(transport_internal::send_gathered(pair[0], pieces.data(), int(pieces.size()), 0, 0,
                                                [](size_t) { return 10000000LL; }),
              TRANSPORT_ERROR_NO_ERROR);
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    ::close(pair[0]);
    ::close(pair[1]);
}

// The server's gathered send that never waits: it writes what the peer's socket takes now, from
// the first piece on, in order (the peer reads exactly those bytes), and 0 once the socket is
// full; a gone peer fails, and its arguments are checked.
TEST(TransportBounds, GatheredSendTakesWhatTheSocketHoldsAndNeverWaits) {
    manual_server s(2);
    raw_peer peer = raw_peer::connect_abstract(s.name);
    const int index = s.accept(peer);
    ASSERT_GE(index, 0);
    std::vector<bytes> contents;
    std::vector<transport_piece_t> pieces;
    bytes all;
    for (size_t i = 0; i < 300; ++i) {
        contents.emplace_back(i % 7 == 0 ? 0 : (i * 7919) % 20000, uint8_t(i));
        all.insert(all.end(), contents.back().begin(), contents.back().end());
    }
    for (const bytes &piece : contents) pieces.push_back(transport_piece_t{piece.data(), unsigned(piece.size())});
    size_t sent = 0;
    ASSERT_EQ(transport_server_send_pieces_some(s.server, pieces.data(), int(pieces.size()), index, &sent),
              TRANSPORT_ERROR_NO_ERROR);
    ASSERT_GT(sent, 0u);
    ASSERT_LT(sent, all.size()) << "the socket took everything: nothing was left to keep";
    // Full now: nothing more is taken, and the call returns at once.
    size_t more = 1;
    EXPECT_EQ(transport_server_send_pieces_some(s.server, pieces.data(), int(pieces.size()), index, &more),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(more, 0u);
    EXPECT_TRUE(peer.read_exact(sent) == bytes(all.begin(), all.begin() + std::ptrdiff_t(sent)));
    EXPECT_EQ(transport_server_send_pieces_some(s.server, pieces.data(), 0, index, &sent), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(transport_server_send_pieces_some(s.server, nullptr, 1, index, &sent), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_send_pieces_some(s.server, pieces.data(), -1, index, &sent),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_send_pieces_some(s.server, pieces.data(), 1, 99, &sent), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_send_pieces_some(s.server, pieces.data(), 1, index, nullptr),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    const transport_piece_t hole{nullptr, 4};
    EXPECT_EQ(transport_server_send_pieces_some(s.server, &hole, 1, index, &sent), TRANSPORT_ERROR_INVALID_PARAMETER);
    peer.close();
    EXPECT_EQ(transport_server_send_pieces_some(s.server, pieces.data(), 4, index, &sent),
              TRANSPORT_ERROR_CONNECTION_FAILED);
}

TEST(TransportBounds, AProcessCallBoundedInRoundsReturnsDespiteAnEndlessWriter) {
    manual_server s(2);
    raw_peer peer = raw_peer::connect_abstract(s.name);
    ASSERT_GE(s.accept(peer), 0);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        const bytes chunk(64 * 1024, 0x77);
        while (writing.load()) ::send(peer.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    ASSERT_TRUE(qivra_test::wait_for([&] {
        EXPECT_EQ(transport_server_process_rounds(s.server, manual_server::on_event, &s, 2), TRANSPORT_ERROR_NO_ERROR);
        return s.count(TRANSPORT_SERVER_EVENT_DATA) > 0;
    }));
    const int before = s.count(TRANSPORT_SERVER_EVENT_DATA);
    EXPECT_EQ(transport_server_process_rounds(s.server, manual_server::on_event, &s, 2), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_LE(s.count(TRANSPORT_SERVER_EVENT_DATA) - before, 2) << "one read of the one client per round";
    writing = false;
    writer.join();
    EXPECT_EQ(transport_server_process_rounds(s.server, manual_server::on_event, &s, 0), TRANSPORT_ERROR_INVALID_PARAMETER);
}

} // namespace
