// Transport client against scripted fake servers: handshake bytes, bad replies, receive and send.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/transport/transport_trusted.h"
#include "tests/support/common/blocking_calls.h"
#include "tests/support/transport/test_peers.h"

using namespace transport_test;

namespace {

// A good PRP reply is a 32-bit word followed by two NUL-terminated texts. The client turns it into
// three items: the word as item 0 and the texts as items 1 and 2.
const bytes reply = cat({le32(9), text0("prp-internal://sub-1"), text0("prp-internal://ts-1")});

// Server side of a good PRP handshake. The client's first 9 bytes are answered with the word 1,
// and its next 4 bytes with reply. Any steps in after then run on the still-open connection.
std::vector<step> prp_script(std::vector<step> after = {}) {
    std::vector<step> s{expect(9), write(le32(1)), expect(4), write(reply)};
    s.insert(s.end(), after.begin(), after.end());
    return s;
}

// A qivra-prp URL connects to the abstract name "ZAVIZUDU-" followed by the name, which is where
// this fake server listens.
TEST(transport_client, prp_handshake_sends_exact_bytes_and_hands_over_the_reply) {
    const std::string name = unique_name("dev");
    fake_server server("ZAVIZUDU-" + name, prp_script());
    client_box box("qivra-prp://" + name, TRANSPORT_MODE_PRP_SUBSCRIPTION);
    ASSERT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(box.items.size(), 3u);
    EXPECT_EQ(box.items[0].type, 0);
    EXPECT_EQ(box.items[0].value, 9u);
    EXPECT_EQ(box.items[1].type, 1);
    EXPECT_EQ(box.texts[1], "prp-internal://sub-1");
    EXPECT_EQ(box.items[2].type, 2);
    EXPECT_EQ(box.texts[2], "prp-internal://ts-1");
    ASSERT_EQ(server.received().size(), 1u);
    // 13 bytes, split as the script expects: 9 for the word 1, the mode and a zero byte, then 4
    // for the process id.
    EXPECT_EQ(server.received()[0], cat({le32(1), le32(TRANSPORT_MODE_PRP_SUBSCRIPTION), bytes{0},
                                         le32(static_cast<uint32_t>(getpid()))}));
}

// Each script breaks the handshake at a different point. Every break, including a server that
// falls silent after the process id, ends in connection failed rather than a time-out.
TEST(transport_client, bad_prp_replies_fail_with_connection_failed) {
    const struct {
        const char *what;
        std::vector<step> script;
    } cases[] = {
        {"ack of 2", {expect(9), write(le32(2))}},
        {"closed before the ack", {expect(9), close_connection()}},
        {"reply of exactly 4 bytes", {expect(9), write(le32(1)), expect(4), write(le32(3)), close_connection()}},
        {"reply without its second NUL", {expect(9), write(le32(1)), expect(4), write(cat({le32(3), text0("a"), bytes{'b'}}))}},
        {"no reply at all", {expect(9), write(le32(1)), expect(4)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = unique_name("bad");
        fake_server server(name, c.script);
        client_box box("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND, 300000);
        EXPECT_EQ(box.result, TRANSPORT_ERROR_CONNECTION_FAILED);
        EXPECT_NE(box.client, nullptr); // stored anyway, so the owner can destroy it
        EXPECT_TRUE(box.items.empty());
    }
}

TEST(transport_client, reply_split_in_pieces_and_bytes_behind_it_arrive) {
    const std::string name = unique_name("split");
    // first holds the reply's 4-byte word plus the first 2 bytes of its first text.
    const bytes first(reply.begin(), reply.begin() + 6), rest(reply.begin() + 6, reply.end());
    // The ack comes as 1 byte then 3, which together make le32(1). 0xde 0xad ride in the same
    // write as the reply's end, so they must still reach receive after the handshake.
    fake_server server(name, {expect(9), write({1}), pause(5), write({0, 0, 0}), expect(4), write(first), pause(20),
                              write(cat({rest, bytes{0xde, 0xad}})), pause(20), write({0xbe, 0xef})});
    client_box box("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND);
    ASSERT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(box.texts[2], "prp-internal://ts-1");
    bytes got;
    // Polls up to 100 times, 5 ms apart, until the 2 bytes behind the reply and the 2 written
    // later have all arrived.
    for (int i = 0; i < 100 && got.size() < 4; ++i) {
        ASSERT_EQ(box.receive(got), TRANSPORT_ERROR_NO_ERROR);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, (bytes{0xde, 0xad, 0xbe, 0xef}));
}

// The wait callback runs while the client waits for the server's answer, which comes only once
// the callback has run six times; it runs every 5 ms or so, not in a busy loop (a loaded machine
// makes the calls fewer for the time taken, never more).
TEST(transport_client, wait_callback_drives_the_wait) {
    const std::string name = unique_name("slow");
    std::atomic<int> calls{0};
    // The server holds back its ack until the callback has run six times, then waits 40 ms more
    // before answering.
    fake_server server(name, {expect(9), until([&] { return calls.load() >= 6; }), pause(40), write(le32(1)),
                              expect(4), write(reply)});
    const auto start = std::chrono::steady_clock::now();
    client_box box("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND, 30000000,
                   [](void *user) { ++*static_cast<std::atomic<int> *>(user); }, &calls);
    const auto taken_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
    EXPECT_GE(calls.load(), 6);
    // Allows one call per 2 ms plus 2, which is looser than the 5 ms pace but far below a busy
    // loop. For example, 100 ms taken allows at most 52 calls.
    EXPECT_LE(calls.load(), 2 + taken_ms / 2) << taken_ms << " ms";
}

TEST(transport_client, service_and_tracker_handshakes) {
    const std::string lmsp = unique_name("lmsp");
    // Service handshake: the client sends 8 bytes, its mode and its process id. The one-word
    // answer 5 becomes the single item.
    fake_server service(lmsp, {expect(8), write(le32(5))});
    client_box s("qivra-lmsp://" + lmsp, TRANSPORT_MODE_SERVICE_2);
    ASSERT_EQ(s.result, TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.items[0].value, 5u);
    EXPECT_EQ(service.received()[0], cat({le32(TRANSPORT_MODE_SERVICE_2), le32(static_cast<uint32_t>(getpid()))}));

    const std::string zvp = unique_name("zvp");
    // The tracker server listens under "QIVRA-" followed by the name and takes only one byte. For
    // the timesync tracker mode, that byte is 3.
    fake_server tracker("QIVRA-" + zvp, {expect(1)});
    client_box t("qivra-zvp://" + zvp, TRANSPORT_MODE_TRACKER_TIMESYNC);
    ASSERT_EQ(t.result, TRANSPORT_ERROR_NO_ERROR);
    // The handshake gets no answer, so the test waits until the server has read the byte before
    // checking it.
    ASSERT_TRUE(tracker.wait_received(1));
    EXPECT_EQ(tracker.received().at(0), bytes{3});
}

// The service handshake a step at a time: no step waits, a reply that comes in pieces (and the
// bytes behind it) is taken as it comes, and a server that closes in the middle of its reply or
// says nothing fails or stays waiting. Only service schemes are offered.
TEST(transport_client, service_handshake_advances_without_waiting) {
    const bytes reply_word = le32(7);
    const struct {
        const char *what;
        std::vector<step> script;
        transport_error_t ends_with;
        bool done;
    } cases[] = {
        {"reply in two pieces, bytes behind it",
         {expect(8), write(bytes(reply_word.begin(), reply_word.begin() + 2)), pause(30),
          write(cat({bytes(reply_word.begin() + 2, reply_word.end()), bytes{0xab}}))},
         TRANSPORT_ERROR_NO_ERROR, true},
        {"closes in the middle of its reply",
         {expect(8), write(bytes(reply_word.begin(), reply_word.begin() + 3)), pause(30), close_connection()},
         TRANSPORT_ERROR_CONNECTION_FAILED, false},
        {"says nothing", {expect(8), pause(400)}, TRANSPORT_ERROR_NO_ERROR, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = unique_name("steps");
        fake_server server(name, c.script);
        // Static, so every case reuses the same block. Each case's client is destroyed at the end
        // of that case, before the next begin places a new one there.
        alignas(16) static uint8_t memory[sizeof(transport_client_t)];
        transport_client_t *client = nullptr;
        transport_trusted::connect_progress progress{};
        uint32_t index = 0;
        // Stores the first item's value through user, here into index.
        const auto on_reply = [](const transport_handshake_data_t *items, int, void *user) {
            *static_cast<uint32_t *>(user) = items[0].value;
        };
        ASSERT_EQ(transport_trusted::client_begin(&client, &progress, ("qivra-lmsp://" + name).c_str(),
                                                  TRANSPORT_MODE_SERVICE_2, on_reply, &index, memory, sizeof memory,
                                                  no_logging()),
                  TRANSPORT_ERROR_NO_ERROR);
        transport_error_t e = TRANSPORT_ERROR_NO_ERROR;
        bool done = false;
        long waits = 0;
        // A handshake that ends is stepped until it does (10 s stop only a hang: a loaded machine
        // may hold the server); one that stays waiting is watched for 300 ms.
        const bool ends = c.done || c.ends_with != TRANSPORT_ERROR_NO_ERROR;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ends ? 10000 : 300);
        while (e == TRANSPORT_ERROR_NO_ERROR && !done && std::chrono::steady_clock::now() < end) {
            // blocking_calls_of counts the blocking calls made inside the lambda. The sum over all
            // steps must stay 0.
            waits += qivra_test::blocking_calls_of([&] { e = transport_trusted::client_advance(client, &progress, &done); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(e, c.ends_with);
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(waits, 0) << "a step never waits for the server";
        if (c.done) {
            EXPECT_EQ(index, 7u);
            EXPECT_EQ(server.received().at(0),
                      cat({le32(TRANSPORT_MODE_SERVICE_2), le32(static_cast<uint32_t>(getpid()))}));
            bytes behind;
            // Polls up to 100 times, 5 ms apart, for the 0xab the server sent behind its reply
            // word.
            for (int i = 0; i < 100 && behind.empty(); ++i) {
                ASSERT_EQ(transport_client_receive(client,
                                                   [](const void *data, unsigned size, void *user) {
                                                       auto *out = static_cast<bytes *>(user);
                                                       const auto *p = static_cast<const uint8_t *>(data);
                                                       out->insert(out->end(), p, p + size);
                                                       return true;
                                                   },
                                                   &behind),
                          TRANSPORT_ERROR_NO_ERROR);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_EQ(behind, bytes{0xab}) << "the bytes behind the reply are the owner's";
        }
        transport_client_destroy(client);
    }

    alignas(16) static uint8_t memory[sizeof(transport_client_t)];
    transport_client_t *client = nullptr;
    transport_trusted::connect_progress progress{};
    // client_begin accepts only service schemes, so a PRP URL is refused as an invalid parameter.
    EXPECT_EQ(transport_trusted::client_begin(&client, &progress, "prp-internal://x", TRANSPORT_MODE_PRP_COMMAND,
                                              nullptr, nullptr, memory, sizeof memory, no_logging()),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    // With no server at the name, begin itself reports the failed connect, before any step is
    // taken.
    EXPECT_EQ(transport_trusted::client_begin(&client, &progress, ("qivra-lmsp://" + unique_name("nobody")).c_str(),
                                              TRANSPORT_MODE_SERVICE_1, nullptr, nullptr, memory, sizeof memory,
                                              no_logging()),
              TRANSPORT_ERROR_CONNECTION_FAILED)
        << "nobody listening: at once";
}

TEST(transport_client, vok_tcp_mode_selects_protocol_and_port) {
    client_box udp("vok-tcp://127.0.0.1", TRANSPORT_MODE_TRACKER_TIMESYNC);
    ASSERT_EQ(udp.result, TRANSPORT_ERROR_NO_ERROR);
    // The timesync tracker mode on vok-tcp gives a datagram socket whose peer is port 4457.
    EXPECT_EQ(socket_type(udp.client->base.socket), SOCK_DGRAM);
    ASSERT_EQ(peer_port(udp.client->base.socket), 4457);

    // A raw mode value of 2 and the PRP timesync mode are both refused for this scheme.
    client_box bad("vok-tcp://127.0.0.1", static_cast<transport_mode_t>(2));
    EXPECT_EQ(bad.result, TRANSPORT_ERROR_INVALID_PARAMETER);
    client_box no_port("vok-tcp://127.0.0.1", TRANSPORT_MODE_PRP_TIMESYNC);
    EXPECT_EQ(no_port.result, TRANSPORT_ERROR_INVALID_PARAMETER);
}

TEST(transport_client, create_checks_arguments) {
    alignas(8) static uint8_t memory[sizeof(transport_client_t)];
    transport_client_t *client = nullptr;
    // Wraps create with a fixed 100000 and null callbacks. The mode is taken as an int so that
    // out-of-range values such as 20004 can be passed.
    const auto create = [&](const char *url, int mode, unsigned size) {
        return transport_client_create(&client, url, static_cast<transport_mode_t>(mode), 100000, nullptr, nullptr,
                                       nullptr, nullptr, memory, size, no_logging());
    };
    EXPECT_EQ(create(nullptr, TRANSPORT_MODE_PRP_COMMAND, sizeof memory), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(create("prp-embedded:/x", TRANSPORT_MODE_PRP_COMMAND, sizeof memory), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(create("prp-internal://x", 20004, sizeof memory), TRANSPORT_ERROR_INVALID_PARAMETER);
    // A buffer one byte short of sizeof(transport_client_t) is refused as too small.
    EXPECT_EQ(create("prp-internal://x", TRANSPORT_MODE_PRP_COMMAND, sizeof memory - 1), TRANSPORT_ERROR_BUFFER_TOO_SMALL);
    const std::string long_url = "qivra-zvp://" + std::string(102, 'n'); // "QIVRA-" + 102 = 108 bytes
    // Counting the abstract address's leading NUL, the name needs 109 bytes, one more than the 108
    // that sun_path holds on Linux.
    EXPECT_EQ(create(long_url.c_str(), TRANSPORT_MODE_TRACKER, sizeof memory), TRANSPORT_ERROR_INTERNAL);
    // Nobody listens: the connect fails and no client is handed out.
    client = nullptr;
    const std::string nobody = "prp-internal://" + unique_name("nobody");
    EXPECT_EQ(create(nobody.c_str(), TRANSPORT_MODE_PRP_COMMAND, sizeof memory), TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(transport_client_destroy(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_client_get_wait_object(nullptr), nullptr);
    EXPECT_EQ(transport_client_send(nullptr, "x", 1, 0), TRANSPORT_ERROR_INVALID_PARAMETER);
}

TEST(transport_client, receive_delivers_buffered_bytes_before_reporting_the_close) {
    const std::string name = unique_name("recv");
    fake_server server(name, prp_script({pause(20), write(bytes(6000, 0x11)), close_connection()}));
    client_box box("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND);
    ASSERT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
    transport_wait_object_t *objects[] = {transport_client_get_wait_object(box.client)};
    bytes got;
    transport_error_t e = TRANSPORT_ERROR_NO_ERROR;
    // Waits up to 2 s for readiness, then receives, and repeats until receive reports something
    // other than success.
    while (e == TRANSPORT_ERROR_NO_ERROR) {
        int ready = -1;
        ASSERT_EQ(transport_wait(objects, 1, 2000000, &ready), TRANSPORT_ERROR_NO_ERROR);
        e = box.receive(got);
    }
    // The close is reported only after every one of the 6000 bytes has been handed over.
    EXPECT_EQ(e, TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(got, bytes(6000, 0x11));
    // Sending to the closed peer fails too; destroying twice is harmless.
    EXPECT_EQ(transport_client_send(box.client, "x", 1, 0), TRANSPORT_ERROR_CONNECTION_FAILED);
    // Both destroys succeed, and a send afterwards still gets connection failed.
    EXPECT_EQ(transport_client_destroy(box.client), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_client_destroy(box.client), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_client_send(box.client, "x", 1, 0), TRANSPORT_ERROR_CONNECTION_FAILED);
}

TEST(transport_client, receive_stops_when_the_callback_says_so) {
    const std::string name = unique_name("stop");
    fake_server server(name, prp_script({write(bytes(100, 1))}));
    client_box box("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND);
    ASSERT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
    transport_wait_object_t *objects[] = {transport_client_get_wait_object(box.client)};
    ASSERT_EQ(transport_wait(objects, 1, 2000000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    // A callback that returns false aborts the receive with operation aborted.
    EXPECT_EQ(transport_client_receive(box.client, [](const void *, unsigned, void *) { return false; }, nullptr),
              TRANSPORT_ERROR_OPERATION_ABORTED);
}

// A bounded receive takes at most its bound, in chunks cut to fit, and leaves the rest queued
// in order (the channel stays ready); the next receive goes on where it stopped.
TEST(transport_client, a_bounded_receive_leaves_the_rest_for_the_next) {
    const std::string name = unique_name("bounded");
    // 3 × 4096 + 100 = 12388 bytes with the pattern i × 7 mod 256, so lost or reordered bytes show
    // in the final compare. The server's pause keeps the connection open meanwhile.
    bytes sent(3 * 4096 + 100);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7);
    fake_server server(name, prp_script({write(sent), pause(3000)}));
    client_box box("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND);
    ASSERT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
    transport_wait_object_t *objects[] = {transport_client_get_wait_object(box.client)};
    struct taken {
        bytes all;
        std::vector<unsigned> chunks;
    } got;
    const auto take = [](const void *data, unsigned size, void *user) {
        auto *t = static_cast<taken *>(user);
        t->all.insert(t->all.end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
        t->chunks.push_back(size);
        return true;
    };
    // Until the whole write is queued: a bound above it takes nothing yet.
    for (int tries = 0; tries < 200; ++tries) {
        int available = 0;
        ASSERT_EQ(transport_wait(objects, 1, 2000000, nullptr), TRANSPORT_ERROR_NO_ERROR);
        ASSERT_EQ(ioctl(box.client->base.socket, FIONREAD, &available), 0);
        // Stops once FIONREAD shows all 12388 bytes queued, trying up to 200 times 5 ms apart.
        if (size_t(available) >= sent.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(transport_client_receive_bounded(box.client, take, &got, 5000), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(got.all.size(), 5000u);
    // 5000 = 4096 + 904: the second chunk is cut so that the total stops exactly at the bound.
    EXPECT_EQ(got.chunks, (std::vector<unsigned>{4096, 904}));
    // 12388 − 5000 = 7388 bytes remain, so a wait with time-out 0 still reports the channel ready.
    ASSERT_EQ(transport_wait(objects, 1, 0, nullptr), TRANSPORT_ERROR_NO_ERROR) << "the rest keeps the channel ready";
    // With a bound above the remaining 7388 bytes, this receive takes the rest, and the bytes from
    // both receives, joined, equal sent in order.
    ASSERT_EQ(transport_client_receive_bounded(box.client, take, &got, 100000), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(got.all, sent);
}

// A peer that reads nothing: sends run into the time-out instead of blocking.
TEST(transport_client, send_to_a_peer_that_does_not_read_times_out) {
    const std::string name = unique_name("full");
    // After the handshake, the server reads nothing for 3 s.
    fake_server server(name, prp_script({pause(3000)}));
    client_box box("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND);
    ASSERT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
    const bytes chunk(64 * 1024, 7);
    transport_error_t e = TRANSPORT_ERROR_NO_ERROR;
    // Up to 200 sends of 64 KiB each, 12.5 MiB in all. Once the socket buffers are full, a send
    // ends with timed out and the loop stops.
    for (int i = 0; i < 200 && e == TRANSPORT_ERROR_NO_ERROR; ++i)
        e = transport_client_send(box.client, chunk.data(), static_cast<unsigned>(chunk.size()), 2000);
    EXPECT_EQ(e, TRANSPORT_ERROR_TIMED_OUT);
}

} // namespace
