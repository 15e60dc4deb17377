// More than 1,100 clients on one server at once: every one connects, talks and is told apart.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/transport/test_peers.h"

using namespace transport_test;

namespace {

// The server is created with room for ten slots beyond this count.
constexpr int clients = 1150;

TEST(transport_many_clients, over_eleven_hundred_at_once) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Both ends of all 1150 connections live in this process, so the soft descriptor limit is
    // raised to 4096, or to the hard limit if that is lower.
    if (limit.rlim_cur < 4096) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    const std::string name = unique_name("many");
    server_driver driver("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND, clients + 10);
    ASSERT_EQ(driver.create_result(), TRANSPORT_ERROR_NO_ERROR);
    driver.start();

    std::vector<std::unique_ptr<client_box>> boxes;
    for (int i = 0; i < clients; ++i) {
        boxes.push_back(std::make_unique<client_box>("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND, 5000000));
        ASSERT_EQ(boxes.back()->result, TRANSPORT_ERROR_NO_ERROR) << i;
        // Each client sends its own index as four little-endian bytes, so every data event can be
        // traced back to its sender.
        ASSERT_EQ(transport_client_send(boxes.back()->client, le32(i).data(), 4, 1000000), TRANSPORT_ERROR_NO_ERROR);
    }
    // The predicate holds once 1150 × 4 = 4600 data bytes have arrived, whatever the split into
    // events.
    ASSERT_TRUE(driver.wait_for(
        [](auto &ev) {
            size_t data = 0;
            for (const auto &e : ev) data += e.kind == TRANSPORT_SERVER_EVENT_DATA ? e.data.size() : 0;
            return data == clients * 4u;
        },
        20000));

    // Each slot's data names the client that sent it, and the kernel's pid is ours.
    std::vector<int> slot_of(clients, -1);
    for (const auto &e : driver.events()) {
        if (e.kind == TRANSPORT_SERVER_EVENT_CONNECTED) {
            EXPECT_EQ(e.pid, getpid());
        }
        if (e.kind != TRANSPORT_SERVER_EVENT_DATA) continue;
        ASSERT_EQ(e.data.size(), 4u);
        // The four bytes are reassembled little-endian into the sender's index.
        const uint32_t i = e.data[0] | e.data[1] << 8 | e.data[2] << 16 | e.data[3] << 24;
        ASSERT_LT(i, static_cast<uint32_t>(clients));
        // An index seen twice would mean two server slots claimed the same client; slot_of maps
        // each index to the slot the server gave it.
        EXPECT_EQ(slot_of[i], -1);
        slot_of[i] = e.client;
    }
    // The server reaches the last client, and one wait over every client finds exactly it.
    std::vector<transport_wait_object_t *> objects;
    // Wait objects are pushed in box order, so the ready index equals the client index.
    for (auto &b : boxes) objects.push_back(transport_client_get_wait_object(b->client));
    const uint8_t hello = 0x42;
    ASSERT_EQ(transport_server_send(driver.server(), &hello, 1, slot_of[clients - 1], 1000000), TRANSPORT_ERROR_NO_ERROR);
    int ready = -1;
    ASSERT_EQ(transport_wait(objects.data(), static_cast<int>(objects.size()), 2000000, &ready), TRANSPORT_ERROR_NO_ERROR);
    // Only the last client, index 1149, was sent a byte, so it alone must be ready.
    EXPECT_EQ(ready, clients - 1);
    bytes got;
    EXPECT_EQ(boxes.back()->receive(got), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(got, bytes{0x42});
    // Destroying every client must yield one disconnect event per client.
    boxes.clear();
    EXPECT_TRUE(driver.wait_for(
        [](auto &ev) {
            size_t gone = 0;
            for (const auto &e : ev) gone += e.kind == TRANSPORT_SERVER_EVENT_DISCONNECTED;
            return gone == static_cast<size_t>(clients);
        },
        20000));
}

} // namespace
