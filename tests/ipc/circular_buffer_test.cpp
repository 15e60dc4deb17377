// Rings of client messages: capacity, drop-oldest overflow with its callbacks, batch reads,
// clearing and termination, and concurrent writers and readers.
#include "ipc/circular_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects callback calls in the order they happen, so a test can compare the exact sequence, such
// as {"discard 0", "remove 0"} for one overflow.
struct callback_log {
    std::vector<std::string> calls; // "discard <index>" / "remove <index>"
};

void on_discard(const client_message_t *entry, void *user) {
    // The user pointer is the callback_log given to circular_buffer_init, and each call records
    // the entry's handle index.
    static_cast<callback_log *>(user)->calls.push_back("discard " + std::to_string(entry->handle.index));
}
void on_remove(const client_message_t *entry, void *user) {
    static_cast<callback_log *>(user)->calls.push_back("remove " + std::to_string(entry->handle.index));
}

// Builds an entry whose handle is {1, index}, so reads and callbacks can be checked by index
// alone.
client_message_t entry(uint32_t index) { return {{1, index}, nullptr}; }

class ring_fixture : public ::testing::Test {
protected:
    // Passes on_remove, then on_discard, then &log to circular_buffer_init; each fixture test
    // expects callbacks to land in log.
    void SetUp() override { ASSERT_TRUE(circular_buffer_init(&ring, on_remove, on_discard, &log)); }
    // Term passes any entries still held to on_remove, which writes into log, so TearDown must run
    // while log is alive.
    void TearDown() override {
        log.calls.clear();
        circular_buffer_term(&ring);
    }
    callback_log log;
    circular_buffer_t ring;
};

// The ring holds 255 entries. The 256th write drops the oldest, index 0, calling discard and then
// remove. The count stays 255, and the next read gives index 1.
TEST_F(ring_fixture, HoldsTwoHundredFiftyFiveAndTheNextWriteDropsTheOldest) {
    for (uint32_t i = 0; i < 255; ++i) {
        client_message_t e = entry(i);
        ASSERT_TRUE(circular_buffer_write(&ring, &e));
    }
    EXPECT_EQ(circular_buffer_count(&ring), 255);
    EXPECT_TRUE(log.calls.empty());

    client_message_t next = entry(255);
    EXPECT_TRUE(circular_buffer_write(&ring, &next)) << "a full ring still takes the newest";
    EXPECT_EQ(log.calls, (std::vector<std::string>{"discard 0", "remove 0"}))
        << "the first written goes, discarded and then removed";
    EXPECT_EQ(circular_buffer_count(&ring), 255);

    client_message_t out{};
    ASSERT_TRUE(circular_buffer_read(&ring, &out));
    EXPECT_EQ(out.handle.index, 1u);
}

TEST_F(ring_fixture, ReadsInOrderAndReportsEmpty) {
    client_message_t out{};
    EXPECT_FALSE(circular_buffer_read(&ring, &out));
    for (uint32_t i = 0; i < 3; ++i) {
        client_message_t e = entry(i);
        circular_buffer_write(&ring, &e);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(circular_buffer_read(&ring, &out));
        EXPECT_EQ(out.handle.index, i);
    }
    EXPECT_FALSE(circular_buffer_read(&ring, &out));
}

TEST_F(ring_fixture, ReadMultiple) {
    // out has 300 slots, so asking for up to 300 entries never writes past the array.
    client_message_t out[300]{};
    EXPECT_EQ(circular_buffer_read_multiple(&ring, out, 10), 0) << "empty";
    for (uint32_t i = 0; i < 5; ++i) {
        client_message_t e = entry(i);
        circular_buffer_write(&ring, &e);
    }
    EXPECT_EQ(circular_buffer_read_multiple(&ring, out, 0), 0);
    // A count of zero or below returns 0 and leaves every entry in place.
    EXPECT_EQ(circular_buffer_read_multiple(&ring, out, -1), 0);
    EXPECT_EQ(circular_buffer_count(&ring), 5) << "count 0 or below leaves the ring";
    EXPECT_EQ(circular_buffer_read_multiple(&ring, out, 2), 2);
    EXPECT_EQ(out[0].handle.index, 0u);
    EXPECT_EQ(out[1].handle.index, 1u);
    EXPECT_EQ(circular_buffer_read_multiple(&ring, out, 300), 3) << "more than held: what is held";
    EXPECT_EQ(out[2].handle.index, 4u);
    EXPECT_EQ(circular_buffer_count(&ring), 0);
    // Across the wrap of the slot array.
    for (uint32_t i = 0; i < 300; ++i) {
        client_message_t e = entry(i);
        circular_buffer_write(&ring, &e);
    }
    // 300 writes into 255 slots drop the first 300 - 255 = 45 entries, so the batch runs from
    // index 45 through 299.
    EXPECT_EQ(circular_buffer_read_multiple(&ring, out, 300), 255);
    EXPECT_EQ(out[0].handle.index, 45u);
    EXPECT_EQ(out[254].handle.index, 299u);
}

TEST_F(ring_fixture, ClearAndTermHandEveryEntryToTheRemoveCallbackOldestFirst) {
    for (uint32_t i = 0; i < 3; ++i) {
        client_message_t e = entry(i);
        circular_buffer_write(&ring, &e);
    }
    // Clear hands each held entry to the remove callback, oldest first, and never calls discard.
    circular_buffer_clear(&ring);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"remove 0", "remove 1", "remove 2"}));
    EXPECT_EQ(circular_buffer_count(&ring), 0);

    log.calls.clear();
    for (uint32_t i = 7; i < 9; ++i) {
        client_message_t e = entry(i);
        circular_buffer_write(&ring, &e);
    }
    circular_buffer_term(&ring);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"remove 7", "remove 8"}));
    // Term leaves the ring unusable, so the ring is initialised again for TearDown's own call to
    // term.
    ASSERT_TRUE(circular_buffer_init(&ring, on_remove, on_discard, &log)); // for TearDown
}

TEST(CircularBuffer, ClearWithoutRemoveCallbackOnlyEmpties) {
    circular_buffer_t ring;
    ASSERT_TRUE(circular_buffer_init(&ring, nullptr, nullptr, nullptr));
    for (uint32_t i = 0; i < 300; ++i) {
        client_message_t e = entry(i);
        // Even with no callbacks, a write into a full ring still drops the oldest entry and
        // returns true.
        EXPECT_TRUE(circular_buffer_write(&ring, &e)) << "overflow without callbacks";
    }
    circular_buffer_clear(&ring);
    EXPECT_EQ(circular_buffer_count(&ring), 0);
    circular_buffer_term(&ring);
}

TEST(CircularBuffer, NullArguments) {
    circular_buffer_t ring;
    ASSERT_TRUE(circular_buffer_init(&ring, nullptr, nullptr, nullptr));
    client_message_t e = entry(1);
    // A null ring or null entry pointer makes write and read return false, and read_multiple
    // return 0; clear(nullptr) just returns.
    EXPECT_FALSE(circular_buffer_write(nullptr, &e));
    EXPECT_FALSE(circular_buffer_write(&ring, nullptr));
    EXPECT_FALSE(circular_buffer_read(&ring, nullptr));
    EXPECT_EQ(circular_buffer_read_multiple(&ring, nullptr, 4), 0);
    circular_buffer_clear(nullptr);
    circular_buffer_term(&ring);
}

// Writers and readers on several threads: nothing is lost or duplicated beyond what overflow
// drops, and every dropped entry reaches both callbacks (run under ThreadSanitizer).
struct drop_counter {
    std::atomic<int> discarded{0};
    std::atomic<int> removed{0};
};

TEST(CircularBuffer, ConcurrentWritersAndReadersAccountForEveryEntry) {
    drop_counter drops;
    circular_buffer_t ring;
    ASSERT_TRUE(circular_buffer_init(
        &ring,
        [](const client_message_t *, void *user) { ++static_cast<drop_counter *>(user)->removed; },
        [](const client_message_t *, void *user) { ++static_cast<drop_counter *>(user)->discarded; },
        &drops));
    constexpr int writers = 3;
    constexpr int per_writer = 4000;
    std::atomic<int> read{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&ring, w] {
            for (int i = 0; i < per_writer; ++i) {
                client_message_t e{{static_cast<uint32_t>(w), static_cast<uint32_t>(i)}, nullptr};
                circular_buffer_write(&ring, &e);
            }
        });
    }
    std::thread reader([&] {
        client_message_t batch[64];
        // The loop stops only when the writers are done and the ring is empty. Without the count
        // check, entries written just before done was set would go unread.
        while (!done.load() || circular_buffer_count(&ring) > 0) {
            read += circular_buffer_read_multiple(&ring, batch, 64);
        }
    });
    for (std::thread &t : threads) t.join();
    // done is set only after every writer has joined, so no write can follow the reader's final
    // empty check.
    done = true;
    reader.join();
    // Each dropped entry gets one discard and one remove, so the two counts match.
    EXPECT_EQ(drops.discarded.load(), drops.removed.load());
    // Every write is either read or dropped by overflow, so reads plus removals equal 3 × 4000 =
    // 12000.
    EXPECT_EQ(read.load() + drops.removed.load(), writers * per_writer);
    circular_buffer_term(&ring);
}

} // namespace
