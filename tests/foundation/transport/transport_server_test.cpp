// Transport server against a raw socket peer: handshakes byte by byte, hostile peers, sends.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/common/wait.h"
#include "tests/support/transport/test_peers.h"

using namespace transport_test;

namespace {

// Scans every recorded event; a negative client, the default, matches events of any client, so
// only a non-negative client narrows the match to that one slot.
bool has_event(const std::vector<server_event> &events, uint32_t kind, int client = -1) {
    for (const auto &e : events)
        if (e.kind == kind && (client < 0 || e.client == client)) return true;
    return false;
}

// Adds the comparison's 0 or 1 for each event, so the count covers all clients together.
size_t count_kind(const std::vector<server_event> &events, uint32_t kind) {
    size_t n = 0;
    for (const auto &e : events) n += e.kind == kind;
    return n;
}

// Each test gets its own server under a fresh unique name with room for four clients; SetUp
// asserts that create succeeded before starting the driver, so a failed create ends the test
// before anything runs on it.
struct prp_server : ::testing::Test {
    std::string name = unique_name("srv");
    // The four passed here is the table size that full_table_closes_newcomers_without_an_event
    // fills and that garbage_hellos_are_dropped_silently reuses.
    server_driver driver{"qivra-prp://" + name, TRANSPORT_MODE_PRP_COMMAND, 4};
    void SetUp() override {
        ASSERT_EQ(driver.create_result(), TRANSPORT_ERROR_NO_ERROR);
        driver.start();
    }
    // A peer of this qivra-prp server dials the abstract name with the "ZAVIZUDU-" prefix in
    // front, whereas the prp-internal servers below are dialled by their bare name.
    raw_peer connect() { return raw_peer::connect_abstract("ZAVIZUDU-" + name); }
};

// The handshake in order: the peer's hello, the server's four-byte 1, the peer's pid, and then the
// answer word followed by two NUL-terminated texts; set_answers(42, ...) is why the reply begins
// with le32(42).
TEST_F(prp_server, handshake_exact_bytes_and_kernel_credentials) {
    driver.set_answers(42, "prp-internal://s", "prp-internal://t");
    raw_peer peer = connect();
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(prp_hello(TRANSPORT_MODE_PRP_SUBSCRIPTION)));
    EXPECT_EQ(peer.read_exact(4), le32(1));
    // A claimed process id is ignored: the event carries what the kernel says.
    ASSERT_TRUE(peer.send(le32(999999)));
    // 4 + 17 + 17 = 38 bytes, because each sixteen-character text is sent with its NUL.
    const bytes want = cat({le32(42), text0("prp-internal://s"), text0("prp-internal://t")});
    EXPECT_EQ(peer.read_exact(want.size()), want);
    // The event is recorded on the driver thread, possibly after the reply has already reached the
    // peer, so the test waits for it before reading the list.
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return has_event(ev, TRANSPORT_SERVER_EVENT_CONNECTED); }));
    const auto events = driver.events();
    // Exactly one event: none of the handshake bytes surfaced as DATA or as any other event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pid, getpid());
    EXPECT_EQ(events[0].uid, getuid());
    EXPECT_EQ(events[0].mode, TRANSPORT_MODE_PRP_SUBSCRIPTION);
    // Preset so that only values written by the call can match; 0 is never a process's own pid.
    int32_t pid = 0;
    uint32_t uid = 1;
    EXPECT_EQ(transport_server_get_client_credentials(driver.server(), events[0].client, &pid, &uid),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(uid, getuid());

    // Established: bytes come out as data; a close comes out once.
    ASSERT_TRUE(peer.send(bytes{1, 2, 3}));
    // A frame sent after the handshake is delivered to the owner as plain data for this client.
    ASSERT_TRUE(driver.wait_for([&](auto &ev) { return data_of(ev, events[0].client) == bytes{1, 2, 3}; }));
    peer.close();
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return has_event(ev, TRANSPORT_SERVER_EVENT_DISCONNECTED); }));
    // Counted after the wait, so a close reported more than once would be caught.
    EXPECT_EQ(count_kind(driver.events(), TRANSPORT_SERVER_EVENT_DISCONNECTED), 1u);
}

// The whole client side of a handshake plus a first frame, cut at every offset.
TEST_F(prp_server, handshake_and_data_survive_a_split_at_every_offset) {
    // The pid word 5 and a five-byte frame follow the hello; together they form the whole client
    // side of the exchange.
    const bytes hello = prp_hello(TRANSPORT_MODE_PRP_COMMAND, "name");
    const bytes pid_and_frame = cat({le32(5), bytes{9, 8, 7, 6, 5}});
    // The cut runs over every offset inside hello plus pid_and_frame; below hello.size() it splits
    // the hello, otherwise it splits pid_and_frame at cut - hello.size().
    for (size_t cut = 1; cut < hello.size() + pid_and_frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        raw_peer peer = connect();
        // The driver keeps its events across rounds, so this index limits what each round collects
        // to its own events.
        const size_t before = driver.events().size();
        if (cut < hello.size()) {
            const size_t cuts[] = {cut};
            ASSERT_TRUE(peer.send_split(hello, cuts));
            // The peer reads the server's le32(1) before it sends its pid, so the pid is never
            // written ahead of that reply.
            ASSERT_EQ(peer.read_exact(4), le32(1));
            ASSERT_TRUE(peer.send(pid_and_frame));
        } else {
            ASSERT_TRUE(peer.send(hello));
            ASSERT_EQ(peer.read_exact(4), le32(1));
            const size_t cuts[] = {cut - hello.size()};
            ASSERT_TRUE(peer.send_split(pid_and_frame, cuts));
        }
        const bytes want = cat({le32(7), text0("prp-internal://sub"), text0("prp-internal://ts")});
        ASSERT_EQ(peer.read_exact(want.size()), want);
        // A split frame can arrive as several DATA events, so their bytes are joined before the
        // comparison.
        ASSERT_TRUE(driver.wait_for([&](auto &ev) {
            bytes data;
            for (size_t i = before; i < ev.size(); ++i)
                if (ev[i].kind == TRANSPORT_SERVER_EVENT_DATA) data.insert(data.end(), ev[i].data.begin(), ev[i].data.end());
            return data == bytes{9, 8, 7, 6, 5};
        }));
        peer.close();
        // The round ends only once the last recorded event is this peer's DISCONNECTED, which
        // keeps the next round's before index clear of it.
        ASSERT_TRUE(driver.wait_for([&](auto &ev) { return count_kind(ev, TRANSPORT_SERVER_EVENT_DISCONNECTED) > 0 &&
                                                           ev.back().kind == TRANSPORT_SERVER_EVENT_DISCONNECTED; }));
    }
}

TEST_F(prp_server, garbage_hellos_are_dropped_silently) {
    // Each malformed hello must end with the server closing the socket.
    const struct {
        const char *what;
        bytes hello;
    } cases[] = {
        {"zero flag", prp_hello(TRANSPORT_MODE_PRP_COMMAND, "", 0)},
        {"mode outside the table", prp_hello(2)},
        {"no NUL in a full buffer", cat({le32(1), le32(TRANSPORT_MODE_PRP_COMMAND), bytes(4100, 'x')})},
    };
    // The server gives no reply, and wait_closed sees the peer's socket shut.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        raw_peer peer = connect();
        // The result is not checked: the server may close the socket before the write has
        // finished.
        peer.send(c.hello);
        EXPECT_TRUE(peer.wait_closed());
    }
    // A peer that leaves in the middle of its handshake is freed without an event too.
    const bytes hello = prp_hello(TRANSPORT_MODE_PRP_COMMAND);
    // At 3 and 8 bytes the hello is incomplete; at 9 it is complete, as the server's le32(1)
    // shows, and the peer then leaves before sending its pid when it goes out of scope.
    for (size_t n : {3u, 8u, 9u}) {
        raw_peer peer = connect();
        peer.send(std::span(hello).first(n));
        if (n == 9) {
            EXPECT_EQ(peer.read_exact(4), le32(1));
        }
    }
    // All four slots are free again; once their four connections are reported, an event of a
    // dropped peer would have come before them.
    std::vector<raw_peer> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(connect());
        // A handshake that fails returns no bytes, so non-empty means the server replied in full.
        EXPECT_FALSE(prp_handshake(peers.back(), TRANSPORT_MODE_PRP_COMMAND).empty()) << i;
    }
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return count_kind(ev, TRANSPORT_SERVER_EVENT_CONNECTED) >= 4; }));
    // Exactly four events, all CONNECTED; a dropped peer produced neither a CONNECTED nor a
    // DISCONNECTED.
    EXPECT_EQ(driver.events().size(), 4u);
}

TEST_F(prp_server, refused_query_or_overlong_reply_drops_the_client) {
    // With these answers the handshake produces no reply bytes and the server closes the socket.
    driver.set_answers(1, "", "prp-internal://t");
    raw_peer refused = connect();
    EXPECT_TRUE(prp_handshake(refused, TRANSPORT_MODE_PRP_COMMAND).empty());
    EXPECT_TRUE(refused.wait_closed());

    // 4 + 126 + 1 + 125 + 1 = 257 bytes: one too many; a byte less fits exactly.
    driver.set_answers(1, std::string(126, 's'), std::string(125, 't'));
    raw_peer too_long = connect();
    EXPECT_TRUE(prp_handshake(too_long, TRANSPORT_MODE_PRP_COMMAND).empty());
    EXPECT_TRUE(too_long.wait_closed());
    // 4 + 125 + 1 + 125 + 1 = 256 bytes, which is the size checked below.
    driver.set_answers(1, std::string(125, 's'), std::string(125, 't'));
    raw_peer fits = connect();
    EXPECT_EQ(prp_handshake(fits, TRANSPORT_MODE_PRP_COMMAND).size(), 256u);
    // The reply reaches the peer before the driver thread has recorded the event.
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return has_event(ev, TRANSPORT_SERVER_EVENT_CONNECTED); }));
    // Only the fitting peer was reported; the refused peer and the overlong one left no CONNECTED
    // behind.
    EXPECT_EQ(count_kind(driver.events(), TRANSPORT_SERVER_EVENT_CONNECTED), 1u);
}

// silent sends nothing and half sends only its first word, yet talker still completes; three of
// the four slots end up taken.
TEST_F(prp_server, silent_peer_holds_a_slot_but_stops_nobody) {
    raw_peer silent = connect();
    raw_peer half = connect();
    half.send(le32(1)); // and then nothing
    raw_peer talker = connect();
    EXPECT_FALSE(prp_handshake(talker, TRANSPORT_MODE_PRP_COMMAND).empty());
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return has_event(ev, TRANSPORT_SERVER_EVENT_CONNECTED); }));
}

// The four completed handshakes fill the whole table.
TEST_F(prp_server, full_table_closes_newcomers_without_an_event) {
    std::vector<raw_peer> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(connect());
        ASSERT_FALSE(prp_handshake(peers.back(), TRANSPORT_MODE_PRP_COMMAND).empty());
    }
    raw_peer extra = connect();
    // The fifth connection is closed by the server because no slot is free.
    EXPECT_TRUE(extra.wait_closed());
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return count_kind(ev, TRANSPORT_SERVER_EVENT_CONNECTED) >= 4; }));
    EXPECT_EQ(count_kind(driver.events(), TRANSPORT_SERVER_EVENT_CONNECTED), 4u);
    // Once a client leaves and is disconnected, its slot serves the next one.
    peers[2].close();
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return has_event(ev, TRANSPORT_SERVER_EVENT_DISCONNECTED); }));
    // The DISCONNECTED event is recorded before the driver disconnects the slot, so the test also
    // waits for the driver's disconnect count before reusing the slot.
    ASSERT_TRUE(qivra_test::wait_for([&] { return driver.disconnects() >= 1; }));
    raw_peer next = connect();
    // A full default reply shows that the freed slot accepted the newcomer.
    EXPECT_EQ(prp_handshake(next, TRANSPORT_MODE_PRP_COMMAND), cat({le32(7), text0("prp-internal://sub"), text0("prp-internal://ts")}));
}

TEST_F(prp_server, send_to_slow_reader_times_out_and_to_a_gone_peer_fails) {
    driver.set_auto_disconnect(false); // never close a socket while this thread may send on it
    raw_peer peer = connect();
    // The small receive buffer lets the unread data fill the peer's side quickly.
    peer.set_receive_buffer(4096);
    ASSERT_FALSE(prp_handshake(peer, TRANSPORT_MODE_PRP_COMMAND).empty());
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return has_event(ev, TRANSPORT_SERVER_EVENT_CONNECTED); }));
    const int client = driver.events()[0].client;
    // At most 200 chunks of 64 KiB, 12.8 MiB in all; the loop stops at the first send that does
    // not return NO_ERROR, which has to be the timeout.
    const bytes chunk(64 * 1024, 0x5a);
    transport_error_t e = TRANSPORT_ERROR_NO_ERROR;
    for (int i = 0; i < 200 && e == TRANSPORT_ERROR_NO_ERROR; ++i)
        e = transport_server_send(driver.server(), chunk.data(), static_cast<unsigned>(chunk.size()), client, 999);
    EXPECT_EQ(e, TRANSPORT_ERROR_TIMED_OUT);
    // Closing the peer only afterwards, and waiting for DISCONNECTED, leaves the socket open for
    // every send in the loop.
    peer.close();
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return has_event(ev, TRANSPORT_SERVER_EVENT_DISCONNECTED); }));
}

// A two-slot server, so client index 2 is out of range; slot 1 holds no client here, because the
// single peer is expected to occupy client.
TEST(transport_server, send_reports_a_closed_peer_and_checks_its_arguments) {
    const std::string name = unique_name("send");
    server_driver driver("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND, 2);
    // The driver does not free the slot, so the socket is still held after the peer leaves.
    driver.set_auto_disconnect(false);
    driver.start();
    raw_peer peer = raw_peer::connect_abstract(name);
    ASSERT_FALSE(prp_handshake(peer, TRANSPORT_MODE_PRP_COMMAND).empty());
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return has_event(ev, TRANSPORT_SERVER_EVENT_CONNECTED); }));
    const int client = driver.events()[0].client;
    const uint8_t byte = 1;
    // A zero-length send to a live client succeeds.
    EXPECT_EQ(transport_server_send(driver.server(), &byte, 0, client, 0), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_server_send(driver.server(), &byte, 1, 2, 0), TRANSPORT_ERROR_INVALID_PARAMETER);
    // An index that is in range but has no client gives CONNECTION_FAILED, not INVALID_PARAMETER.
    EXPECT_EQ(transport_server_send(driver.server(), &byte, 1, 1, 0), TRANSPORT_ERROR_CONNECTION_FAILED);
    peer.close();
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return has_event(ev, TRANSPORT_SERVER_EVENT_DISCONNECTED); }));
    // The closed slot keeps its socket until the owner disconnects it.
    EXPECT_EQ(transport_server_send(driver.server(), &byte, 1, client, 0), TRANSPORT_ERROR_CONNECTION_FAILED);
    // The driver thread is stopped first, so the disconnect below runs with no process call in
    // flight on the server.
    driver.stop();
    // Disconnecting the slot that was kept after the close succeeds; -1 and a null server are both
    // rejected.
    EXPECT_EQ(transport_server_disconnect_client(driver.server(), client), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_server_disconnect_client(driver.server(), -1), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_disconnect_client(nullptr, 0), TRANSPORT_ERROR_INVALID_PARAMETER);
}

// An owner may answer every query from one buffer: each text is taken when it is given.
TEST(transport_server, query_answers_may_share_one_buffer) {
    const std::string name = unique_name("shared");
    // The caller supplies the memory, sized for one client, and destroys the server at the end
    // before the vector goes away.
    std::vector<uint8_t> memory(transport_server_memory_size(1));
    transport_server_t *server = nullptr;
    ASSERT_EQ(transport_server_create(&server, ("prp-internal://" + name).c_str(), TRANSPORT_MODE_PRP_COMMAND, 1,
                                      memory.data(), static_cast<unsigned>(memory.size()), no_logging()),
              TRANSPORT_ERROR_NO_ERROR);
    const auto answer = [](const transport_server_event_t *e, transport_handshake_data_t *data, void *) -> int {
        static char buffer[32];
        if (e->kind != TRANSPORT_SERVER_EVENT_QUERY) return 1;
        std::snprintf(buffer, sizeof buffer, "prp-internal://%u", e->query);
        *data = {static_cast<int>(e->query), 5, buffer};
        return 1;
    };
    raw_peer peer = raw_peer::connect_abstract(name);
    ASSERT_TRUE(peer.send(prp_hello(TRANSPORT_MODE_PRP_COMMAND)));
    // With no driver thread, each process call advances the handshake by one step: this first call
    // answers the hello with le32(1).
    ASSERT_EQ(transport_server_process(server, answer, nullptr), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(peer.read_exact(4), le32(1));
    ASSERT_TRUE(peer.send(le32(1)));
    // Once the pid has arrived, the next process call runs the queries and sends the reply.
    ASSERT_EQ(transport_server_process(server, answer, nullptr), TRANSPORT_ERROR_NO_ERROR);
    const bytes want = cat({le32(5), text0("prp-internal://1"), text0("prp-internal://2")});
    EXPECT_EQ(peer.read_exact(want.size()), want);
    transport_server_destroy(server);
}

// A server the test's own thread drives (no driver thread), for cases that look at one wait and
// one process at a time; it records its one client, that client's bytes and its leaving.
struct owned_server {
    // client stays -1 until CONNECTED arrives, left counts DISCONNECTED events, and data collects
    // every DATA payload in order.
    struct seen_t {
        int client = -1;
        bytes data;
        int left = 0;
    };
    // Members are initialised in the order they are declared, so memory and name exist before
    // created's initializer uses them.
    std::vector<uint8_t> memory = std::vector<uint8_t>(transport_server_memory_size(2));
    std::string name;
    transport_server_t *server = nullptr;
    transport_error_t created;
    seen_t seen;
    transport_wait_object_t *objects[1] = {};

    explicit owned_server(const char *label)
        : name(unique_name(label)),
          created(transport_server_create(&server, ("prp-internal://" + name).c_str(), TRANSPORT_MODE_PRP_COMMAND, 2,
                                          memory.data(), static_cast<unsigned>(memory.size()), no_logging())) {
        // objects[0] is filled only on success and otherwise stays null.
        if (created == TRANSPORT_ERROR_NO_ERROR) objects[0] = transport_server_get_wait_object(server);
    }
    // Destroy runs only for a server that was actually created, and its result is checked.
    ~owned_server() {
        if (created == TRANSPORT_ERROR_NO_ERROR) {
            EXPECT_EQ(transport_server_destroy(server), TRANSPORT_ERROR_NO_ERROR);
        }
    }
    // A copy would destroy the same server a second time.
    owned_server(const owned_server &) = delete;
    owned_server &operator=(const owned_server &) = delete;

    static int on_event(const transport_server_event_t *e, transport_handshake_data_t *data, void *user) {
        auto *s = static_cast<seen_t *>(user);
        if (e->kind == TRANSPORT_SERVER_EVENT_QUERY) *data = {static_cast<int>(e->query), 3, "prp-internal://x"};
        if (e->kind == TRANSPORT_SERVER_EVENT_CONNECTED) s->client = e->client;
        if (e->kind == TRANSPORT_SERVER_EVENT_DISCONNECTED) ++s->left;
        if (e->kind == TRANSPORT_SERVER_EVENT_DATA) {
            const auto *p = static_cast<const uint8_t *>(e->data);
            s->data.insert(s->data.end(), p, p + e->size);
        }
        return 1;
    }
    // process runs only when the wait reports ready, and the wait's own result is returned so a
    // timeout stays visible to the caller.
    transport_error_t wait_and_process(unsigned long long timeout_us) {
        const transport_error_t e = transport_wait(objects, 1, timeout_us, nullptr);
        if (e == TRANSPORT_ERROR_NO_ERROR) transport_server_process(server, on_event, &seen);
        return e;
    }
    // A peer through the command handshake, the server's side processed as the bytes come; the
    // caller checks `seen.client` (negative when the handshake did not complete).
    raw_peer connect_one() {
        // Each pass waits up to two seconds and processes; once the server's four-byte reply can
        // be read, the peer sends its pid.
        raw_peer peer = raw_peer::connect_abstract(name);
        if (!peer.send(prp_hello(TRANSPORT_MODE_PRP_COMMAND))) return peer;
        // The loop ends at CONNECTED, when the peer drops, or on a wait that returns anything but
        // NO_ERROR.
        while (seen.client < 0 && peer.connected()) {
            if (wait_and_process(2000000) != TRANSPORT_ERROR_NO_ERROR) break;
            if (seen.client < 0 && peer.read_available(1).size() == 4 && !peer.send(le32(1))) break;
        }
        return peer;
    }
};

// An owner that waits on its server alone gets the readiness that wait fetched in its next
// process: every queued byte comes out in that one call, even past one buffer, and a client the
// owner dropped in between is not read. A wait that saw the server idle (alone, or beside a
// signal) spares the next process its look: bytes that come between the two are read by the
// process after the next wait.
TEST(transport_server, a_lone_server_wait_feeds_the_next_process) {
    owned_server owned("lone");
    ASSERT_EQ(owned.created, TRANSPORT_ERROR_NO_ERROR);
    transport_server_t *server = owned.server;
    auto &seen = owned.seen;
    const auto on_event = owned_server::on_event;
    transport_wait_object_t **objects = owned.objects;
    // With a single object, any wake-up must report index 0.
    const auto wait_and_process = [&] {
        int ready = -1;
        const transport_error_t e = transport_wait(objects, 1, 2000000, &ready);
        if (e == TRANSPORT_ERROR_NO_ERROR) {
            EXPECT_EQ(ready, 0);
            transport_server_process(server, on_event, &seen);
        }
        return e;
    };
    raw_peer peer = owned.connect_one();
    ASSERT_GE(seen.client, 0);
    // The handshake reply is taken off the peer's socket.
    peer.read_available(20);

    // A blocking send on a unix socket returns once every byte is queued at the server.
    bytes big(2 * TRANSPORT_RECEIVE_BUFFER_SIZE + 1000);
    // Multiplying by 7 and truncating to a byte gives a pattern in which a skipped or reordered
    // stretch would not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(peer.send(big));
    // One wait followed by one process delivers all 2 * TRANSPORT_RECEIVE_BUFFER_SIZE + 1000
    // bytes.
    ASSERT_EQ(wait_and_process(), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(seen.data, big);
    // Nothing is left queued, so a wait of 1000 times out.
    EXPECT_EQ(transport_wait(objects, 1, 1000, nullptr), TRANSPORT_ERROR_TIMED_OUT);

    alignas(8) uint8_t signal_memory[sizeof(transport_signal_t)];
    transport_signal_t *signal = nullptr;
    ASSERT_EQ(transport_signal_create(&signal, signal_memory, sizeof signal_memory, no_logging()),
              TRANSPORT_ERROR_NO_ERROR);
    // The signal sits at index 0 and the server at index 1.
    transport_wait_object_t *beside_signal[] = {transport_signal_get_wait_object(signal), objects[0]};
    // count 1: the wait sees the server idle and times out; count 2: the raised signal wakes the
    // wait while the server is idle; in both cases bytes sent afterwards are skipped by the next
    // process and read only after the following wait.
    for (int count : {1, 2}) {
        SCOPED_TRACE(count);
        transport_wait_object_t **list = count == 1 ? objects : beside_signal;
        seen.data.clear();
        if (count == 2) {
            ASSERT_EQ(transport_signal_raise(signal), TRANSPORT_ERROR_NO_ERROR);
        }
        int ready = -1;
        EXPECT_EQ(transport_wait(list, count, 1000, &ready), count == 1 ? TRANSPORT_ERROR_TIMED_OUT : TRANSPORT_ERROR_NO_ERROR);
        ASSERT_TRUE(peer.send(bytes{4, 5, 6}));
        ASSERT_TRUE(qivra_test::wait_for([&] { // the bytes are there for the kernel to report
            // The server's poll_set descriptor is polled directly with a zero timeout to confirm
            // the bytes have arrived before process is called.
            pollfd p{server->poll_set, POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        }));
        EXPECT_EQ(transport_server_process(server, on_event, &seen), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_TRUE(seen.data.empty());
        ASSERT_EQ(transport_wait(list, count, 2000000, &ready), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(ready, count - 1); // a raised signal was drained by the wait that chose it
        EXPECT_EQ(transport_server_process(server, on_event, &seen), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(seen.data, (bytes{4, 5, 6}));
    }
    transport_signal_destroy(signal);

    seen.data.clear();
    ASSERT_TRUE(peer.send(bytes{1, 2, 3}));
    ASSERT_EQ(transport_wait(objects, 1, 2000000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    // The client is dropped between the wait that saw its bytes and the process that would read
    // them.
    ASSERT_EQ(transport_server_disconnect_client(server, seen.client), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_server_process(server, on_event, &seen), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_TRUE(seen.data.empty());
    // The peer sees its socket closed by the disconnect.
    EXPECT_TRUE(peer.wait_closed());
}

TEST(transport_server, service_handshake) {
    const std::string name = unique_name("lmsp");
    // Three slots; the peer dials the bare name.
    server_driver driver("qivra-lmsp://" + name, TRANSPORT_MODE_SERVICE_1, 3);
    driver.start();
    raw_peer bad = raw_peer::connect_abstract(name);
    // The mode 10005 in this hello is not accepted, so the server closes the socket.
    bad.send(service_hello(10005, 1234));
    EXPECT_TRUE(bad.wait_closed());

    raw_peer good = raw_peer::connect_abstract(name);
    const bytes hello = service_hello(TRANSPORT_MODE_SERVICE_1, 1234);
    const size_t cuts[] = {2, 5};
    // The hello and one trailing byte, split at offsets 2 and 5.
    ASSERT_TRUE(good.send_split(cat({hello, bytes{0xaa}}), cuts));
    const bytes index = good.read_exact(4);
    ASSERT_EQ(index.size(), 4u);
    ASSERT_TRUE(driver.wait_for([](auto &ev) { return has_event(ev, TRANSPORT_SERVER_EVENT_DATA); }));
    const auto events = driver.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, TRANSPORT_SERVER_EVENT_CONNECTED);
    // The server's four-byte reply is the client's slot index in little-endian form.
    EXPECT_EQ(le32(static_cast<uint32_t>(events[0].client)), index);
    EXPECT_EQ(events[0].mode, TRANSPORT_MODE_SERVICE_1);
    EXPECT_EQ(events[0].pid, getpid()); // not the 1234 it claimed
    EXPECT_EQ(events[1].data, bytes{0xaa}); // a byte right behind the hello is data
}

TEST(transport_server, create_checks_arguments) {
    // Static memory sized for two clients and aligned to 8, shared by every case and by the server
    // created further down.
    alignas(8) static uint8_t memory[TRANSPORT_SERVER_MEMORY_SIZE(2)];
    transport_server_t *server = nullptr;
    const std::string name = unique_name("args");
    // Unknown schemes, mode 2, zero clients and three clients with memory for two are argument
    // errors; names that are too long fail inside with INTERNAL.
    const struct {
        std::string url;
        int mode, clients;
        unsigned size;
        transport_error_t want;
    } cases[] = {
        {"qivra-zvp://" + name, TRANSPORT_MODE_PRP_COMMAND, 2, sizeof memory, TRANSPORT_ERROR_INVALID_PARAMETER},
        {"vok-tcp://127.0.0.1", TRANSPORT_MODE_PRP_COMMAND, 2, sizeof memory, TRANSPORT_ERROR_INVALID_PARAMETER},
        {"http://" + name, TRANSPORT_MODE_PRP_COMMAND, 2, sizeof memory, TRANSPORT_ERROR_INVALID_PARAMETER},
        {"qivra-prp://" + name, 2, 2, sizeof memory, TRANSPORT_ERROR_INVALID_PARAMETER},
        {"qivra-prp://" + name, TRANSPORT_MODE_PRP_COMMAND, 0, sizeof memory, TRANSPORT_ERROR_INVALID_PARAMETER},
        {"qivra-prp://" + name, TRANSPORT_MODE_PRP_COMMAND, 3, sizeof memory, TRANSPORT_ERROR_BUFFER_TOO_SMALL},
        {"prp-internal://" + std::string(108, 'n'), TRANSPORT_MODE_PRP_COMMAND, 2, sizeof memory, TRANSPORT_ERROR_INTERNAL},
        {"qivra-prp://" + std::string(99, 'n'), TRANSPORT_MODE_PRP_COMMAND, 2, sizeof memory, TRANSPORT_ERROR_INTERNAL},
    };
    // The same server pointer and memory are reused across cases; every case is expected to fail.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(transport_server_create(&server, c.url.c_str(), static_cast<transport_mode_t>(c.mode), c.clients,
                                          memory, c.size, no_logging()),
                  c.want);
    }
    EXPECT_EQ(transport_server_create(nullptr, "prp-internal://x", TRANSPORT_MODE_PRP_COMMAND, 2, memory, sizeof memory,
                                      no_logging()),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    // 107 bytes is the longest name; a second server on the same name cannot bind.
    const std::string longest = "prp-internal://" + name + std::string(107 - name.size(), 'n');
    ASSERT_EQ(transport_server_create(&server, longest.c_str(), TRANSPORT_MODE_PRP_COMMAND, 2, memory, sizeof memory,
                                      no_logging()),
              TRANSPORT_ERROR_NO_ERROR);
    alignas(8) static uint8_t second[TRANSPORT_SERVER_MEMORY_SIZE(2)];
    transport_server_t *other = nullptr;
    // The second server has its own memory, but binding the same name fails with INTERNAL.
    EXPECT_EQ(transport_server_create(&other, longest.c_str(), TRANSPORT_MODE_PRP_COMMAND, 2, second, sizeof second,
                                      no_logging()),
              TRANSPORT_ERROR_INTERNAL);
    // A null callback is rejected.
    EXPECT_EQ(transport_server_process(server, nullptr, nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_destroy(server), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_server_destroy(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_get_wait_object(nullptr), nullptr);
}

// Out of descriptors, pending connections are shed and the wait goes quiet instead of spinning.
TEST(transport_server, accept_without_descriptors_does_not_spin) {
    const std::string name = unique_name("emfile");
    // The driver is not started yet, so the peer's connect waits unaccepted in the backlog.
    server_driver driver("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND, 8);
    raw_peer peer = raw_peer::connect_abstract(name); // waits in the backlog
    ASSERT_TRUE(peer.connected());
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    // The soft limit is lowered to at most 512 so that filling it is quick.
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // dup of descriptor 0 runs until it fails, which takes every free descriptor; once started,
    // the server has none left to accept with.
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
    driver.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Fewer than six loop passes in 300 ms means the pending accept did not keep waking the wait.
    const uint64_t passes = driver.passes();
    // Descriptors and the limit are restored before the checks, so a failing check leaves the
    // process usable.
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_LE(passes, 5u) << "the server loop kept waking up";
    EXPECT_TRUE(peer.wait_closed(1000)); // it was shed, not left hanging
    EXPECT_TRUE(driver.events().empty());
    // With descriptors back, new clients get in.
    raw_peer next = raw_peer::connect_abstract(name);
    // A handshake that completes shows that accept works again.
    EXPECT_FALSE(prp_handshake(next, TRANSPORT_MODE_PRP_COMMAND).empty());
}

} // namespace

// A paused client is not read: what it writes waits in its socket and the server's wait does not
// wake for it; resumed, the bytes come in order. A paused client that hangs up is still reported.
TEST(transport_server, a_paused_client_is_not_read_until_resumed_but_its_leaving_is_seen) {
    owned_server owned("pause");
    ASSERT_EQ(owned.created, TRANSPORT_ERROR_NO_ERROR);
    transport_server_t *server = owned.server;
    auto &seen = owned.seen;
    const auto on_event = owned_server::on_event;
    const auto wait_and_process = [&](unsigned long long timeout_us) { return owned.wait_and_process(timeout_us); };
    raw_peer peer = owned.connect_one();
    ASSERT_GE(seen.client, 0);
    // With two slots, 1 - seen.client names the other slot, which is empty; 5 is out of range.
    const transport_error_t empty_slot = transport_server_pause_reading(server, 1 - seen.client, 1);
    EXPECT_EQ(empty_slot, TRANSPORT_ERROR_INVALID_PARAMETER) << "no client in that slot";
    EXPECT_EQ(transport_server_pause_reading(server, 5, 1), TRANSPORT_ERROR_INVALID_PARAMETER);

    // 3 * TRANSPORT_RECEIVE_BUFFER_SIZE bytes sit unread in the socket while the client is paused.
    ASSERT_EQ(transport_server_pause_reading(server, seen.client, 1), TRANSPORT_ERROR_NO_ERROR);
    bytes sent(3 * TRANSPORT_RECEIVE_BUFFER_SIZE);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13);
    ASSERT_TRUE(peer.send(sent));
    // 100000 µs with no wake-up: the paused client's readable bytes do not make the server ready.
    EXPECT_EQ(wait_and_process(100000), TRANSPORT_ERROR_TIMED_OUT) << "the wait woke for a paused client";
    // A process without a wait still reads nothing from the paused client.
    transport_server_process(server, on_event, &seen);
    EXPECT_TRUE(seen.data.empty());

    // The data can arrive over several rounds, so the loop keeps going until every byte is in; the
    // byte check then confirms the order.
    ASSERT_EQ(transport_server_pause_reading(server, seen.client, 0), TRANSPORT_ERROR_NO_ERROR);
    while (seen.data.size() < sent.size()) ASSERT_EQ(wait_and_process(2000000), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(seen.data, sent);

    // Paused again, the peer writes and hangs up; the DISCONNECTED event still arrives while the
    // final three bytes are never read.
    ASSERT_EQ(transport_server_pause_reading(server, seen.client, 1), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_TRUE(peer.send(bytes{1, 2, 3}));
    peer.close();
    while (seen.left == 0) ASSERT_EQ(wait_and_process(2000000), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(seen.left, 1);
    EXPECT_EQ(seen.data.size(), sent.size()) << "what it wrote while paused was not read";
}
