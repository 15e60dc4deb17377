// The IPC server against misbehaving peers. Each case runs beside a paired witness client that
// must keep getting its answers, timesyncs and packages; each ends with every message back in
// the device's pool, the client and subscription tables empty and no descriptor left behind.
// The cases that need nothing but sockets are shared with the runtime's end-to-end test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/device_forwarding.h"
#include "tests/ipc/zozo_hostile_cases.h"
#include "tests/ipc/zozo_test_support.h"
#include "tests/support/common/pattern.h"
#include "tests/support/transport/hostile_peer.h"
#include "tests/support/transport/test_peers.h"

namespace {

using namespace zozo_test;
using prp_test::prp_client;
using transport_test::raw_peer;

constexpr uint32_t custom_stream = 5;

class ZozoHostile : public shared_device_test<ZozoHostile>, public hostile_cases::target {
public:
    static constexpr const char *serial_base = "KX9Q1HOSTILE";
    static constexpr uint64_t module_handle = 71;
    // The cases count the lines each client's doing writes, one by one.
    static zozo_limits_t limits() { return every_peer_line_said(); }

protected:
    void SetUp() override {
        ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
        device = s.device(serial);
        ASSERT_NE(device, nullptr);
        descriptors = open_descriptors();
        blocks = live_blocks();
        ASSERT_TRUE(witness_.connect(url));
        subscribe(witness_);
    }

    void TearDown() override {
        if (::testing::Test::HasFatalFailure()) return;
        expect_witness_served();
        witness_.close();
        server_t *prp = device->prp_server;
        EXPECT_TRUE(qivra_test::wait_for([&] {
            return server_client_count(prp, CLIENT_TYPE_COMMAND) == 0 &&
                   server_client_count(prp, CLIENT_TYPE_SUBSCRIPTION) == 0 &&
                   server_client_count(prp, CLIENT_TYPE_TIMESYNC) == 0 && s.subscriptions(device) == 0;
        })) << server_client_count(prp, CLIENT_TYPE_COMMAND) << " " << server_client_count(prp, CLIENT_TYPE_SUBSCRIPTION)
            << " " << server_client_count(prp, CLIENT_TYPE_TIMESYNC) << " " << s.subscriptions(device);
        EXPECT_TRUE(s.pool_full(device)) << circular_buffer_count(&device->pool);
        // Nothing is kept for subscribers that are gone, nor counted against their user.
        EXPECT_TRUE(qivra_test::wait_for([&] {
            return device_share_get(&device->shares, getuid(), DEVICE_SHARE_LAGGING_BYTES) == 0 &&
                   device_share_get(&device->shares, getuid(), DEVICE_SHARE_LAGGING_SUBSCRIBERS) == 0;
        })) << device_share_get(&device->shares, getuid(), DEVICE_SHARE_LAGGING_BYTES) << " bytes";
        EXPECT_TRUE(qivra_test::wait_for([&] { return open_descriptors() == descriptors; }))
            << open_descriptors() << " vs " << descriptors;
        // Every block the server took from its allocator went back, and it never freed one it
        // had not taken from it (such as bytes a client sent).
        EXPECT_TRUE(qivra_test::wait_for([&] { return live_blocks() == blocks; })) << live_blocks() << " vs " << blocks;
        std::lock_guard<std::mutex> lock(s.allocator.mutex);
        EXPECT_EQ(s.allocator.foreign_frees, 0);
    }
    size_t live_blocks() {
        std::lock_guard<std::mutex> lock(s.allocator.mutex);
        return s.allocator.live.size();
    }

    // ---- the server the shared cases run against ----
    std::string device_url() override { return url; }
    int log_count(const std::string &text) override { return s.log.count(text); }
    // A table entry for the client's subscription connection, as a subscribe command makes; the
    // nth subscriber gets the nth custom stream.
    void subscribe(prp_client &client, int nth = 0) override {
        handle_t handle{};
        ASSERT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION,
                                                    int(client.subscriber_id()), &handle));
        subscribe(handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, custom_stream + uint32_t(nth));
        streams_[client.subscriber_id()] = custom_stream + uint32_t(nth);
    }
    bool package_reaches(prp_client &client) override {
        const size_t before = client.packages().size();
        if (!publish(streams_[client.subscriber_id()], 16)) return false;
        return client.packages(before + 1).size() == before + 1;
    }
    bool wait_subscription_clients(int count) override {
        return qivra_test::wait_for([&] { return server_client_count(device->prp_server, CLIENT_TYPE_SUBSCRIPTION) == count; });
    }
    prp_client &witness() override { return witness_; }
    void wait_held(bool timesync, size_t count) override {
        const client_type_t type = timesync ? CLIENT_TYPE_TIMESYNC : CLIENT_TYPE_COMMAND;
        EXPECT_TRUE(qivra_test::wait_for([&] { return holds(type, count); })) << count << " bytes";
    }
    // True when a client of the channel holds `count` bytes it sent.
    bool holds(client_type_t type, size_t count) {
        server_t *server = device->prp_server;
        std::vector<handle_t> handles;
        {
            sif_mutex_guard lock(server->handles_by_ids_mutex);
            for (int i = 0; i < server->handles_by_ids_count[type]; ++i) handles.push_back(server->handles_by_ids[type][i].handle);
        }
        for (handle_t handle : handles) {
            if (type == CLIENT_TYPE_COMMAND) {
                scoped_client_t<command_client_t> client(device, type, handle);
                if (client && client->accumulator.size == count) return true;
            } else {
                scoped_client_t<timesync_client_t> client(device, type, handle);
                if (client && client->accumulator.size == count) return true;
            }
        }
        return false;
    }

    void subscribe(handle_t handle, subscription_type_t type, uint32_t id) { served::subscribe(device, handle, type, id); }
    bool publish(uint32_t id, size_t size, std::vector<uint8_t> *frame = nullptr) { return s.publish(device, id, size, frame); }
    bool publish_paused(bool paused, std::vector<uint8_t> *frame) {
        prp_message_t *message = device_take_message(device, "notification", "test");
        if (message == nullptr) return false;
        message->operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
        message->property_notification.property = PRP_PROPERTY_ENUM_DEVICE_PAUSED;
        message->property_notification.value.device_paused = paused;
        *frame = prp_test::frame_of(*message);
        return device_publish(device, message, "notification", "test");
    }
    // The server's side of a subscription connection takes about `bytes` unread at most, so a
    // reader that does not read fills it with a few packages.
    void shrink_socket(uint32_t index, int bytes) {
        const int socket = device->prp_server->channels[CLIENT_TYPE_SUBSCRIPTION].transport->base.sockets[index].socket;
        ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
    }
    handle_t subscription_handle(const prp_client &client) {
        handle_t handle = invalid_handle;
        EXPECT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION,
                                                    int(client.subscriber_id()), &handle));
        return handle;
    }
    // A paired client whose subscription connection is a raw socket, so the test sees the very
    // bytes the server writes (or can stop reading, or shut its reading side).
    struct raw_subscriber {
        prp_client owner; // the command connection
        raw_peer peer;
        uint32_t index = 0;
        handle_t handle{};
    };
    std::unique_ptr<raw_subscriber> raw_subscriber_of() {
        auto r = std::make_unique<raw_subscriber>();
        EXPECT_TRUE(r->owner.open_command(url));
        r->peer = raw_peer::connect_abstract(internal_name(r->owner.subscription_url()));
        const auto reply = transport_test::prp_handshake(r->peer, TRANSPORT_MODE_PRP_SUBSCRIPTION, uint32_t(getpid()));
        EXPECT_GE(reply.size(), 4u);
        if (reply.size() >= 4) std::memcpy(&r->index, reply.data(), 4);
        auto paired = r->owner.device_connect(r->index);
        EXPECT_TRUE(paired && paired->message.command_response.error == PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, int(r->index), &r->handle));
        return r;
    }
    // Queues packages while the subscription sender cannot take its snapshot, so that they leave
    // in one batch once `publishing` returns.
    template <typename Publish> void publish_as_one_batch(Publish publishing) {
        sif_mutex_guard lock(device->subscription_mutex);
        publishing();
    }

    // What a reader of the gaze stream got while the tracker made `rows` rows at 1,200 Hz at most
    // (each followed by `after_row(stamp)`) and each of `never`, subscribers that never read, was
    // opened again by `reopen` once dropped; how late the tracker's latest step ran, and how many
    // were reopened.
    struct rows_read_t {
        std::vector<prp_test::received> got;
        std::chrono::microseconds latest{0};
        int reopened = 0;
    };
    // The rows, followed by `watch` (its sender found first).
    template <typename Reopen, typename AfterRow>
    rows_read_t rows_beside_never_readers(prp_client &reader, int64_t rows, std::vector<std::unique_ptr<prp_client>> &never,
                                          Reopen &&reopen, sender_watch &watch, AfterRow &&after_row) {
        rows_read_t seen;
        EXPECT_TRUE(held_subscriber_writes::find_sender(device->server));
        std::atomic<bool> streaming{true};
        std::thread stream([&] {
            seen.latest = paced_gaze_rows(
                device, rows, 1200,
                [&](int64_t stamp) {
                    watch.after_row();
                    after_row(stamp);
                },
                [&] { watch.before_row(); });
            streaming.store(false);
        });
        std::thread reading([&] { seen.got = reader.packages(size_t(rows)); });
        while (streaming.load()) {
            for (auto &client : never) {
                if (!client->command_closed()) continue;
                client = reopen();
                ++seen.reopened;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stream.join();
        reading.join();
        return seen;
    }
    // The packages got are the gaze rows stamped 0 on, in order, each once.
    static void expect_rows_in_order(const std::vector<prp_test::received> &got) {
        for (size_t stamp = 0; stamp < got.size(); ++stamp) {
            const prp_message_t &m = got[stamp].message;
            ASSERT_EQ(m.stream_package.stream, PRP_STREAM_ENUM_GAZE_POINT);
            ASSERT_EQ(m.stream_package.data.gaze_point.timestamp_us, int64_t(stamp)) << "in order, each once";
        }
    }

    device_t *device = nullptr;
    int descriptors = 0;
    size_t blocks = 0;
    prp_client witness_;
    std::map<uint32_t, uint32_t> streams_; // subscriber id: its custom stream
};

// Reads `size` bytes on its own thread, straight into place and in large reads, so that a sender
// blocked on this peer is drained at once while the test waits on others.
class draining_reader {
public:
    draining_reader(raw_peer &peer, size_t size) : bytes_(size), thread_([this, &peer] { drain(peer.fd()); }) {}
    std::vector<uint8_t> take() {
        thread_.join();
        bytes_.resize(got_);
        return std::move(bytes_);
    }
    ~draining_reader() {
        if (thread_.joinable()) thread_.join();
    }

private:
    void drain(int fd) {
        while (got_ < bytes_.size()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return;
            const ssize_t n = ::recv(fd, bytes_.data() + got_, bytes_.size() - got_, 0);
            if (n <= 0) return;
            got_ += size_t(n);
        }
    }
    std::vector<uint8_t> bytes_;
    size_t got_ = 0;
    std::thread thread_;
};

void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

TEST_F(ZozoHostile, UndecodableBytesDropThePair) { hostile_cases::undecodable_bytes_drop_the_pair(*this); }

TEST_F(ZozoHostile, ChannelsCarryOnlyTheirRequests) { hostile_cases::channels_carry_only_their_requests(*this); }

TEST_F(ZozoHostile, TwoHundredGarbageWriters) { hostile_cases::two_hundred_garbage_writers(*this); }

TEST_F(ZozoHostile, EndlessWriterDoesNotHoldTheServer) { hostile_cases::endless_writer_does_not_hold_the_server(*this); }

// Subscribers that do not read, or read a trickle, are dropped; the witness gets every package.
TEST_F(ZozoHostile, SlowSubscribersAreDropped) {
    prp_client non_reader;
    ASSERT_TRUE(non_reader.connect(url));
    subscribe(non_reader);

    auto trickling = raw_subscriber_of();
    ASSERT_FALSE(::testing::Test::HasFailure());
    prp_client &trickle_owner = trickling->owner;
    const uint32_t index = trickling->index;
    subscribe(trickling->handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, custom_stream);
    trickling->peer.set_receive_buffer(4096);
    transport_test::trickle_reader trickle(std::move(trickling->peer), 16, 5);

    // One package at a time, each taken by the witness before the next: the witness never
    // falls behind, while the other two fill up, lag further than the sender keeps for them, and
    // are dropped.
    constexpr size_t package = 64 * 1024;
    constexpr int count = int(2 * device_subscriber_lag_bytes / package);
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(publish(custom_stream, package));
        ASSERT_EQ(witness_.packages(size_t(i + 1)).size(), size_t(i + 1)) << i;
    }
    EXPECT_TRUE(non_reader.command_closed());
    EXPECT_TRUE(trickle_owner.command_closed());
    // The trickle reader would take minutes to drain what was queued before its end; the
    // server's table shows it gone.
    handle_t gone{};
    EXPECT_FALSE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, int(index), &gone));
    trickle.stop();
}

// Packages queued together leave in one batch, each subscriber's in one gathered write: every
// subscriber gets exactly the bytes of its packages written one by one, in order, whatever the
// other subscribers take, across a write the socket takes only in part (more than its buffer)
// and across the sender's runs of a megabyte.
TEST_F(ZozoHostile, EachSubscriberGetsItsPackagesOfABatchAsWrittenOneByOne) {
    auto both = raw_subscriber_of();
    auto other = raw_subscriber_of();
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The witness reads only when asked: it gets small packages only.
    const uint32_t big = custom_stream + 2;
    subscribe(both->handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, big);
    subscribe(both->handle, SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_DEVICE_PAUSED);
    subscribe(other->handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, custom_stream + 1);

    std::vector<uint8_t> to_both;
    std::vector<uint8_t> to_other;
    size_t to_witness = 0;
    const size_t witness_before = witness_.packages().size();
    // The readers start before the sender can take the batch.
    std::optional<draining_reader> both_reader;
    std::optional<draining_reader> other_reader;
    publish_as_one_batch([&] {
        for (int i = 0; i < 125; ++i) {
            std::vector<uint8_t> frame;
            switch (i % 5) {
            case 0: // from empty to 160 KiB
                ASSERT_TRUE(publish(big, size_t(i % 3 == 0 ? 0 : i * 3001 % (160 * 1024)), &frame));
                append(to_both, frame);
                break;
            case 1:
                ASSERT_TRUE(publish(custom_stream + 1, size_t(i * 97), &frame));
                append(to_other, frame);
                break;
            case 2:
                ASSERT_TRUE(publish_paused(i % 10 == 2, &frame));
                append(to_both, frame);
                break;
            case 3:
                ASSERT_TRUE(publish(custom_stream, size_t(i), &frame));
                ++to_witness;
                break;
            default: // nobody's
                ASSERT_TRUE(publish(custom_stream + 9, 64, &frame));
            }
        }
        both_reader.emplace(both->peer, to_both.size());
        other_reader.emplace(other->peer, to_other.size());
    });
    // More than a socket takes at once, and more than one run of the sender.
    ASSERT_GT(to_both.size(), size_t(0x100000));
    ASSERT_GT(to_both.size(), device_send_run_bytes);
    const std::vector<uint8_t> got_both = both_reader->take();
    const std::vector<uint8_t> got_other = other_reader->take();
    ASSERT_EQ(got_both.size(), to_both.size());
    EXPECT_TRUE(got_both == to_both) << "first difference at byte "
                                     << std::mismatch(got_both.begin(), got_both.end(), to_both.begin()).first - got_both.begin();
    EXPECT_TRUE(got_other == to_other);
    EXPECT_EQ(witness_.packages(witness_before + to_witness).size(), witness_before + to_witness);
    // Nothing more than that: the next bytes on each are those of a later package.
    std::vector<uint8_t> next;
    ASSERT_TRUE(publish(custom_stream + 1, 8, &next));
    EXPECT_EQ(other->peer.read_exact(next.size()), next);
}

// A slot also holds the entries of a client that left from it while their release is queued,
// interleaved with its new client's: the new client gets each of its packages once, in order,
// and nothing of the departed client's.
TEST_F(ZozoHostile, ASlotSharedWithADepartedClientsEntriesServesItsClientOnce) {
    auto live = raw_subscriber_of();
    ASSERT_FALSE(::testing::Test::HasFailure());
    const handle_t departed{live->handle.generation - 1, live->handle.index};
    const uint32_t mine = custom_stream + 4, theirs = custom_stream + 5, shared = custom_stream + 6;
    subscribe(departed, SUBSCRIPTION_TYPE_CUSTOM_STREAM, theirs);
    subscribe(live->handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, shared);
    subscribe(departed, SUBSCRIPTION_TYPE_CUSTOM_STREAM, shared);
    subscribe(live->handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, mine);
    subscribe(departed, SUBSCRIPTION_TYPE_CUSTOM_STREAM, mine);

    std::vector<uint8_t> expected;
    publish_as_one_batch([&] {
        for (uint32_t id : {theirs, mine, shared, theirs, shared, mine}) {
            std::vector<uint8_t> frame;
            ASSERT_TRUE(publish(id, 40 + id % 7, &frame));
            if (id != theirs) append(expected, frame);
        }
    });
    EXPECT_EQ(live->peer.read_exact(expected.size()), expected);
    // Nothing more than that: the next bytes are those of a later package.
    std::vector<uint8_t> next;
    ASSERT_TRUE(publish(mine, 8, &next));
    EXPECT_EQ(live->peer.read_exact(next.size()), next);
    // The departed client's release runs at last.
    device_unsubscribe_all(device, departed);
}

// In a batch, a subscriber that stopped reading (and lags by more than the sender keeps for it
// once the batch is in) and one that shut its reading side are dropped with their pairs, while
// the subscribers before and after them in the table get every package. The one that fell
// behind is named at warning with its user, its process and what it left unread; the other's
// failure names its user and process too.
TEST_F(ZozoHostile, FailingSubscribersInABatchLeaveTheOthersServed) {
    auto first = raw_subscriber_of();
    auto stalled = raw_subscriber_of();
    auto shut = raw_subscriber_of();
    auto last = raw_subscriber_of();
    ASSERT_FALSE(::testing::Test::HasFailure());
    for (auto *r : {first.get(), stalled.get(), shut.get(), last.get()})
        subscribe(r->handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, custom_stream + 3);
    ASSERT_EQ(::shutdown(shut->peer.fd(), SHUT_RD), 0);
    // The stalled one's socket takes a few KiB, so that the batch (less than the others'
    // buffers hold) fills it.
    const int small = 4096;
    shrink_socket(stalled->index, small);
    // Before the batch, the stalled one is sent one package of its own nearly as large as what
    // the sender keeps for a subscriber (the one being written may be as large as it likes).
    const uint32_t its_own = custom_stream + 7;
    subscribe(stalled->handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, its_own);
    ASSERT_TRUE(publish(its_own, device_subscriber_lag_bytes - 64 * 1024));
    const int failures = s.log.count("Connection failed (client");
    const std::string ids = "uid " + std::to_string(getuid()) + ", pid " + std::to_string(getpid());
    const std::string fell_behind = "Subscriber fell behind and was dropped (client " + std::to_string(stalled->index) +
                                    ", " + ids + "; ";
    const std::string shut_failed = "Connection failed (client " + std::to_string(shut->index) + ", " + ids + ", reason: ";
    // The server serves the whole suite: earlier cases may have left such lines of the same indexes.
    const int fell_behind_before = s.log.count(fell_behind);
    const int shut_failed_before = s.log.count(shut_failed);

    std::vector<uint8_t> expected;
    std::optional<draining_reader> first_reader;
    std::optional<draining_reader> last_reader;
    publish_as_one_batch([&] {
        for (int i = 0; i < 24; ++i) {
            std::vector<uint8_t> frame;
            ASSERT_TRUE(publish(custom_stream + 3, 16 * 1024 + size_t(i), &frame));
            append(expected, frame);
        }
        first_reader.emplace(first->peer, expected.size());
        last_reader.emplace(last->peer, expected.size());
    });
    EXPECT_TRUE(first_reader->take() == expected);
    EXPECT_TRUE(last_reader->take() == expected);
    EXPECT_TRUE(stalled->owner.command_closed());
    EXPECT_TRUE(shut->owner.command_closed());
    EXPECT_TRUE(qivra_test::wait_for([&] { return s.log.count(fell_behind) == fell_behind_before + 1; }));
    EXPECT_EQ(s.log.count(shut_failed), shut_failed_before + 1);
    EXPECT_EQ(s.log.count("Connection failed (client"), failures + 1);
    {
        std::lock_guard<std::mutex> lock(s.log.mutex);
        int seen = 0;
        for (const auto &[level, line] : s.log.lines) {
            if (line.find(fell_behind) == std::string::npos || seen++ < fell_behind_before) continue;
            EXPECT_EQ(level, ZOZO_LOG_LEVEL_WARNING) << line;
            EXPECT_TRUE(qivra_test::pattern("; [1-9]\\d* KiB unread, about \\d+ packages\\)").found_in(line)) << line;
        }
    }
    for (auto *r : {first.get(), last.get()}) EXPECT_TRUE(r->owner.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
}

// Subscribers that never read, each reopened as soon as it is dropped, beside one that reads a
// 1,200 Hz gaze stream: the reader misses no record, counted by the records' stamps. The sender
// never waits on a full socket, so the records keep leaving the pool for the readers as fast as
// they come, while each never-reader is dropped by how far it lags.
TEST_F(ZozoHostile, NeverReadingSubscribersCostAReaderOf1200HzNoRecord) {
    constexpr int never_readers = 40;
    constexpr int64_t records = 2400;
    const std::string fell_behind = "Subscriber fell behind and was dropped (client ";
    const int fell_behind_before = s.log.count(fell_behind);
    const int pool_dry_before = s.log.count(" gaze_point records since the last line, missed by every subscriber");
    auto subscribe_gaze = [&](const prp_client &client) {
        subscribe(subscription_handle(client), SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT);
    };
    prp_client reader(20000);
    ASSERT_TRUE(reader.connect(url));
    subscribe_gaze(reader);
    // Each never-reader's socket holds a few KiB, so it fills within some dozens of records.
    auto never_reader = [&] {
        auto client = std::make_unique<prp_client>();
        EXPECT_TRUE(client->connect(url));
        shrink_socket(client->subscriber_id(), 4096);
        subscribe_gaze(*client);
        client->set_timeout(0);
        return client;
    };
    std::vector<std::unique_ptr<prp_client>> never;
    for (int i = 0; i < never_readers; ++i) never.push_back(never_reader());
    ASSERT_FALSE(::testing::Test::HasFailure());

    // The stream, at 1,200 Hz at most; the sender is found, not held.
    sender_watch watch(device, pool_lasts_at_1200_hz);
    rows_read_t seen;
    {
        const held_subscriber_writes found(0);
        seen = rows_beside_never_readers(reader, records, never, never_reader, watch, [](int64_t) {});
    }
    const auto &[got, latest, reopened] = seen;
    // The sender works all the time under a sanitizer: a machine that kept it off its cores for
    // as long as the pool lasts made records the sender was never given; the reader is then
    // judged by the records the sender was given.
    const int pool_dry = s.log.count(" gaze_point records since the last line, missed by every subscriber") - pool_dry_before;
    if (got.size() != size_t(records) && pool_dry > 0 && !watch.machine_held_sender().empty()) {
        sender_watch::expect_rising(got);
        GTEST_SKIP() << watch.machine_held_sender() << "; " << got.size() << " records of " << records << " came";
    }
    ASSERT_EQ(got.size(), size_t(records))
        << (records - int64_t(got.size())) << " records missed by the reader (" << watch.least_held()
        << "); the stream was at most " << latest.count() / 1000 << " ms late; "
        << s.log.count(" gaze_point records since the last line, missed by every subscriber") - pool_dry_before << " lines of dropped records; "
        << (reader.command_closed() ? "the reader was dropped" : "the reader was served");
    expect_rows_in_order(got);
    // The never-readers did lag that far, and were dropped for it.
    EXPECT_GT(s.log.count(fell_behind), fell_behind_before);
    EXPECT_GT(reopened, 0);
}

// Image subscribers that never read, each reopened as soon as it is dropped, while the machine
// holds the subscription sender back at every subscriber it writes to, as a loaded machine does
// to a thread that serves many: a run with an image then takes the sender longer than the pool
// lasts at 1,200 Hz. A reader of the gaze stream still gets every row the tracker made, counted
// by the rows' stamps: the pool's messages wait for the sender to run, never for its writes.
TEST_F(ZozoHostile, NeverReadingImageSubscribersBesideAHeldSenderCostAGazeReaderNoRow) {
    constexpr int never_readers = 50;
    constexpr int64_t rows = 2400;
    constexpr int rows_per_image = 40;
    constexpr size_t image = 64 * 1024;
    const std::string dropped_rows = " gaze_point records since the last line, missed by every subscriber";
    const int dropped_before = s.log.count(dropped_rows);
    prp_client reader(20000);
    ASSERT_TRUE(reader.connect(url));
    subscribe(subscription_handle(reader), SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT);
    auto never_reader = [&] {
        auto client = std::make_unique<prp_client>();
        EXPECT_TRUE(client->connect(url));
        shrink_socket(client->subscriber_id(), 4096);
        subscribe(subscription_handle(*client), SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_IMAGE_COLLECTION);
        client->set_timeout(0);
        return client;
    };
    std::vector<std::unique_ptr<prp_client>> never;
    for (int i = 0; i < never_readers; ++i) never.push_back(never_reader());
    ASSERT_FALSE(::testing::Test::HasFailure());

    const std::vector<uint8_t> pixels(image, 0x3c);
    sender_watch watch(device, pool_lasts_at_1200_hz);
    rows_read_t seen;
    {
        const held_subscriber_writes held(3);
        seen = rows_beside_never_readers(reader, rows, never, never_reader, watch, [&](int64_t stamp) {
            if (stamp % rows_per_image == 0) send_image(device, pixels, stamp);
        });
    }
    const auto &[got, latest, reopened] = seen;
    // A machine that kept the sender off its cores for as long as the pool lasts made rows the
    // sender was never given, whatever the sender does; the reader is then judged by the rows the
    // sender was given.
    if (got.size() != size_t(rows) && s.log.count(dropped_rows) > dropped_before && !watch.machine_held_sender().empty()) {
        sender_watch::expect_rising(got);
        GTEST_SKIP() << watch.machine_held_sender() << "; " << got.size() << " rows of " << rows << " came";
    }
    ASSERT_EQ(got.size(), size_t(rows)) << (rows - int64_t(got.size())) << " rows missed by the reader ("
                                        << watch.least_held() << "); " << s.log.count(dropped_rows) - dropped_before
                                        << " lines of dropped rows; the tracker was at most " << latest.count() / 1000
                                        << " ms late";
    expect_rows_in_order(got);
    EXPECT_EQ(s.log.count(dropped_rows), dropped_before);
    // The never-readers did lag, and were dropped and reopened meanwhile.
    EXPECT_GT(reopened, 0);
}

// A subscriber whose socket is full stops no one: the sender writes what each socket takes now
// and keeps the rest for that subscriber. The reading subscriber gets each package while the other
// reads nothing; the one that did not read is not dropped (it lags less than the sender keeps
// for it), holds no message of the pool, and gets every byte in order once it reads.
TEST_F(ZozoHostile, AFullSocketHoldsNoOtherSubscriberAndLosesNothing) {
    auto full = raw_subscriber_of();
    ASSERT_FALSE(::testing::Test::HasFailure());
    const uint32_t stream = custom_stream + 8;
    shrink_socket(full->index, 4096);
    subscribe(full->handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, stream);
    prp_client reading;
    ASSERT_TRUE(reading.connect(url));
    subscribe(subscription_handle(reading), SUBSCRIPTION_TYPE_CUSTOM_STREAM, stream);
    const std::string fell_behind = "Subscriber fell behind and was dropped (client " + std::to_string(full->index) + ",";
    const int fell_behind_before = s.log.count(fell_behind);

    constexpr int count = 100; // about 100 KiB: far more than the full one's socket holds
    std::vector<uint8_t> expected;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> frame;
        ASSERT_TRUE(publish(stream, 1000 + size_t(i), &frame));
        append(expected, frame);
        ASSERT_EQ(reading.packages(size_t(i + 1)).size(), size_t(i + 1)) << i;
    }
    EXPECT_TRUE(s.pool_full(device)) << "the full one's packages hold pool messages";
    full->owner.set_timeout(0);
    EXPECT_FALSE(full->owner.command_closed()) << "dropped after a wait on its socket";
    EXPECT_EQ(s.log.count(fell_behind), fell_behind_before);
    EXPECT_EQ(full->peer.read_exact(expected.size(), 10000), expected);
    // Nothing more than that: the next bytes are those of a later package.
    std::vector<uint8_t> next;
    ASSERT_TRUE(publish(stream, 8, &next));
    EXPECT_EQ(full->peer.read_exact(next.size()), next);
}

// A package is kept once however many subscribers lag behind it: subscribers of one stream that
// do not read, each lagging by several large packages, hold the server's memory of those packages
// once between them, not once each (counted through the server's allocator once the sender's
// passes are over); each still gets every byte in order once it reads.
TEST_F(ZozoHostile, APackageIsKeptOnceForEverySubscriberThatLags) {
    constexpr int lagging = 8;
    constexpr int packages = 6;
    constexpr size_t package = 256 * 1024;
    static_assert(packages * package < device_subscriber_lag_bytes, "none lags far enough to be dropped");
    const uint32_t stream = custom_stream + 11, marker = custom_stream + 12;
    std::vector<std::unique_ptr<raw_subscriber>> full;
    for (int i = 0; i < lagging; ++i) {
        full.push_back(raw_subscriber_of());
        ASSERT_FALSE(::testing::Test::HasFailure());
        shrink_socket(full.back()->index, 4096);
        subscribe(full.back()->handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, stream);
    }
    pass_marker marks(s, device, url, marker);
    ASSERT_FALSE(::testing::Test::HasFailure());
    auto passes_done = [&] { return marks.passes_done(); };
    ASSERT_TRUE(passes_done());
    const size_t before = s.allocator.bytes();
    std::vector<uint8_t> expected;
    for (int i = 0; i < packages; ++i) {
        std::vector<uint8_t> frame;
        ASSERT_TRUE(publish(stream, package + size_t(i), &frame));
        append(expected, frame);
        ASSERT_TRUE(passes_done());
    }
    const size_t held = s.allocator.bytes() - before;
    EXPECT_LT(held, 2 * packages * package) << held / 1024 << " KiB held for " << lagging << " subscribers lagging by "
                                            << expected.size() / 1024 << " KiB each";
    for (auto &f : full) {
        f->owner.set_timeout(0);
        EXPECT_FALSE(f->owner.command_closed());
        EXPECT_EQ(f->peer.read_exact(expected.size(), 10000), expected);
    }
}

// A subscriber that does not read is dropped by how far it lags, not by how long: not while what
// waits for its socket (beyond what the socket holds, a few KiB here) is within what the sender
// keeps for a subscriber, in packages or in bytes, and at the first package beyond it. The line
// names its user and process and what it left unread.
TEST_F(ZozoHostile, ASubscriberThatDoesNotReadIsDroppedByHowFarItLags) {
    struct lag_case {
        const char *name;
        size_t package;
        int kept; // packages published after which it is still served
        int socket_holds; // packages its socket may hold, at most
    };
    const int socket_bytes = 4096; // the kernel doubles it
    const lag_case cases[] = {
        {"small packages: by their count", 64, int(device_subscriber_lag_packages), 2 * socket_bytes / 64},
        {"large packages: by their bytes", 256 * 1024, int(device_subscriber_lag_bytes / (256 * 1024)), 1},
    };
    const uint32_t stream = custom_stream + 9, marker = custom_stream + 10;
    pass_marker marks(s, device, url, marker);
    ASSERT_FALSE(::testing::Test::HasFailure());
    auto passes_done = [&] { return marks.passes_done(); };
    for (const lag_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto lagging = raw_subscriber_of();
        ASSERT_FALSE(::testing::Test::HasFailure());
        shrink_socket(lagging->index, socket_bytes);
        subscribe(lagging->handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, stream);
        lagging->owner.set_timeout(0);
        const std::string fell_behind =
            "Subscriber fell behind and was dropped (client " + std::to_string(lagging->index) + ", uid " +
            std::to_string(getuid()) + ", pid " + std::to_string(getpid()) + "; ";
        const int before = s.log.count(fell_behind);
        for (int i = 0; i < c.kept; ++i) {
            ASSERT_TRUE(publish(stream, c.package)) << i;
            if (i % 32 == 31) {
                ASSERT_TRUE(passes_done()); // the pool is not the point here
            }
        }
        ASSERT_TRUE(passes_done());
        EXPECT_FALSE(lagging->owner.command_closed());
        EXPECT_EQ(s.log.count(fell_behind), before);
        EXPECT_TRUE(s.pool_full(device));
        // The line is said in the pass that drops it.
        int more = 0;
        while (more <= c.socket_holds && s.log.count(fell_behind) == before) {
            ASSERT_TRUE(publish(stream, c.package));
            ++more;
            ASSERT_TRUE(passes_done());
        }
        EXPECT_EQ(s.log.count(fell_behind), before + 1) << "still served " << more << " packages beyond";
        EXPECT_GE(more, 1);
        lagging->owner.set_timeout(3000);
        EXPECT_TRUE(lagging->owner.command_closed());
        std::lock_guard<std::mutex> lock(s.log.mutex);
        int seen = 0; // lines of the same client index from earlier cases of the suite come first
        for (const auto &[level, line] : s.log.lines) {
            if (line.find(fell_behind) == std::string::npos || seen++ < before) continue;
            EXPECT_TRUE(qivra_test::pattern("; [1-9]\\d* KiB unread, about [1-9]\\d* packages\\)").found_in(line))
                << line;
        }
    }
}

TEST_F(ZozoHostile, HalfHandshakesAndWrongModes) { hostile_cases::half_handshakes_and_wrong_modes(*this); }

TEST_F(ZozoHostile, ElevenHundredConnections) { hostile_cases::eleven_hundred_connections(*this); }

// With no descriptor left the server sheds new connections instead of spinning, says so, and
// accepts again once descriptors are free.
TEST_F(ZozoHostile, DescriptorsExhausted) {
    const std::regex shed("Refused [0-9]+ command connections: .* [1-9][0-9]* with no descriptor left");
    auto shed_said = [&] {
        for (const std::string &line : s.log.all())
            if (std::regex_search(line, shed)) return true;
        return false;
    };
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<raw_peer> peers;
    {
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(open_descriptors() + 16);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        for (int i = 0; i < 32; ++i) {
            raw_peer peer = raw_peer::connect_abstract("ZAVIZUDU-" + serial);
            if (!peer.connected()) break;
            peers.push_back(std::move(peer));
        }
        const uint64_t polls = s.server()->polls.load();
        EXPECT_TRUE(qivra_test::wait_for([&] { return s.server()->polls.load() > polls + 2; }));
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    peers.clear();
    expect_witness_served();
    prp_client late;
    EXPECT_TRUE(qivra_test::wait_for([&] { return late.connect(url); }));
    EXPECT_TRUE(qivra_test::wait_for(shed_said));
}

TEST_F(ZozoHostile, DeviceConnectCannotTakeAnotherSubscription) { hostile_cases::device_connect_cannot_take_another_subscription(*this); }

TEST_F(ZozoHostile, TwoHundredPipelinedRequestsAndTimesyncs) { hostile_cases::two_hundred_pipelined_requests_and_timesyncs(*this); }

// Clients come and go by the hundred while one request holds the command thread for two
// seconds: the client thread keeps up, and every departure is released afterwards.
TEST_F(ZozoHostile, ConnectCyclesWhileACommandBlocks) {
    s.fake().set_delay("get_build_version", std::chrono::milliseconds(2000));
    prp_client blocker;
    ASSERT_TRUE(blocker.open(url));
    const uint32_t pending = blocker.send(prp_test::make_command(PRP_COMMAND_ENUM_DEVICE_CONNECT));
    ASSERT_NE(pending, 0u);
    ASSERT_TRUE(s.fake().wait_called("get_build_version", 2));
    for (int i = 0; i < 300; ++i) {
        prp_client cycling;
        ASSERT_TRUE(cycling.open(url)) << i;
    }
    blocker.set_timeout(5000);
    EXPECT_TRUE(blocker.wait_response(pending));
    s.fake().set_delay("get_build_version", std::chrono::milliseconds(0));
    expect_witness_served();
}

TEST_F(ZozoHostile, BytesOnASubscriptionConnectionAreIgnored) { hostile_cases::bytes_on_a_subscription_connection_are_ignored(*this); }

TEST_F(ZozoHostile, RequestsCutAnywhereAreAnswered) { hostile_cases::requests_cut_anywhere_are_answered(*this); }

TEST_F(ZozoHostile, OperationsAClientMayNotSendAreRefused) {
    hostile_cases::operations_a_client_may_not_send_are_refused(*this);
}

// A socket squatting on the device's name: listening fails, is logged once while it is retried,
// and succeeds once the squatter leaves.
TEST(ZozoSquatter, ListenIsRetriedAndLoggedOnce) {
    served s;
    const std::string serial = unique_serial("KX9Q1SQUAT");
    auto squatter = std::make_unique<transport_test::fake_server>("ZAVIZUDU-" + serial, std::vector<transport_test::step>{});
    const std::string url = s.server()->url_base + serial;
    s.announce(serial, 81, PLATMOD_DEVICE_ADDED);
    const std::string failure = "Failed to accept incoming command connections";
    ASSERT_TRUE(qivra_test::wait_for([&] { return s.log.count(failure) == 1; }));
    const uint64_t polls = s.server()->polls.load();
    ASSERT_TRUE(qivra_test::wait_for([&] { return s.server()->polls.load() >= polls + 3; }));
    EXPECT_EQ(s.log.count(failure), 1);
    squatter.reset();
    ASSERT_TRUE(s.wait_listening(url));
    prp_client client;
    EXPECT_TRUE(client.connect(url));
}

} // namespace

namespace {

// A served device with the bounds tests shorten: the request bytes all clients may hold, and
// the time a connection has to be paired, on a clock the test holds: clients pair however long
// a loaded machine takes between their handshakes and their device connect, and a deadline
// passes where the test lets it.
class ZozoBounds : public ::testing::Test {
protected:
    static zozo_limits_t limits() {
        zozo_limits_t l = every_peer_line_said(); // each client dropped is a line
        l.device_held_request_bytes = 1024 * 1024;
        l.unpaired_timeout_us = 300000;
        l.pairing_clock_us = held_pairing_clock::now;
        return l;
    }
    void SetUp() override {
        ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
        url = s.add(serial, 91);
        device = s.device(serial);
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_TRUE(s.pool_full(device)) << circular_buffer_count(&device->pool);
    }
    // Bytes the server holds for a command client.
    size_t held(const prp_client &client) {
        handle_t handle{};
        if (!server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_COMMAND, int(client.client_id()), &handle))
            return 0;
        scoped_client_t<command_client_t> command(device, CLIENT_TYPE_COMMAND, handle);
        return command ? command->accumulator.size : 0;
    }
    // Sends the first `count` bytes of `frame` and waits until the server holds them.
    void send_part(prp_client &client, const std::vector<uint8_t> &frame, size_t count) {
        ASSERT_TRUE(client.send_command_bytes(std::vector<uint8_t>(frame.begin(), frame.begin() + std::ptrdiff_t(count))));
        EXPECT_TRUE(qivra_test::wait_for([&] { return held(client) == count; })) << held(client) << " of " << count;
    }
    void send_rest(prp_client &client, const std::vector<uint8_t> &frame, size_t from) {
        ASSERT_TRUE(client.send_command_bytes(std::vector<uint8_t>(frame.begin() + std::ptrdiff_t(from), frame.end())));
    }

    held_pairing_clock pairing; // made before the server and released after it
    served s{true, nullptr, limits()};
    const std::string serial = unique_serial("KX9Q1BOUNDS");
    std::string url;
    device_t *device = nullptr;
};

// The clients of a device together hold at most the bound: bytes that would pass it drop the
// client holding the most, whether another (its frames are lost, the sender's are taken) or the
// sender itself, each with the line of bytes that do not decode; the others are served.
TEST_F(ZozoBounds, HeldBytesAreBoundedForTheDeviceAsAWhole) {
    constexpr size_t kib = 1024;
    prp_client a;
    prp_client b;
    prp_client c;
    for (prp_client *client : {&a, &b, &c}) ASSERT_TRUE(client->connect(url));
    const std::string line = "Error occured while trying to deserialize data received from client";
    const int refused = s.log.count(line);
    const std::vector<uint8_t> large = hostile_cases::custom_command_frame(600 * kib, 7001);
    const std::vector<uint8_t> frame_b = hostile_cases::custom_command_frame(400 * kib, 7002);
    const std::vector<uint8_t> frame_c = hostile_cases::custom_command_frame(400 * kib, 7003);
    ASSERT_FALSE(large.empty() || frame_b.empty() || frame_c.empty());
    send_part(a, large, 500 * kib);
    send_part(b, frame_b, 300 * kib);
    // 1,100 KiB in all: the largest holder goes.
    send_part(c, frame_c, 300 * kib);
    EXPECT_TRUE(a.command_closed());
    EXPECT_TRUE(a.subscription_closed());
    EXPECT_EQ(s.log.count(line + " " + std::to_string(a.client_id()) + " "), 1);
    send_rest(b, frame_b, 300 * kib);
    send_rest(c, frame_c, 300 * kib);
    EXPECT_TRUE(b.wait_response(7002));
    EXPECT_TRUE(c.wait_response(7003));

    // Now the sender is the largest holder.
    prp_client d;
    ASSERT_TRUE(d.connect(url));
    const std::vector<uint8_t> again = hostile_cases::custom_command_frame(400 * kib, 7004);
    send_part(b, again, 300 * kib);
    const std::vector<uint8_t> larger = hostile_cases::custom_command_frame(900 * kib, 7005);
    // The server closes the connection part of the way.
    (void)d.send_command_bytes(std::vector<uint8_t>(larger.begin(), larger.begin() + 800 * kib));
    EXPECT_TRUE(d.command_closed());
    send_rest(b, again, 300 * kib);
    EXPECT_TRUE(b.wait_response(7004));
    EXPECT_EQ(s.log.count(line), refused + 2);
    EXPECT_TRUE(c.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
}

// Command and subscription connections that device connect has not paired in time are closed
// and logged, however many there are, so they cannot keep the slots from clients that pair; a
// paired client is served throughout, and a client connecting later finds a slot. The pairing
// clock runs while the unpaired connections come and go, and is held for the clients that pair.
TEST_F(ZozoBounds, UnpairedConnectionsAreClosed) {
    prp_client paired;
    ASSERT_TRUE(paired.connect(url));
    prp_client unpaired;
    ASSERT_TRUE(unpaired.open(url));
    pairing.run();
    transport_test::raise_descriptor_limit();
    auto peers = transport_test::mass_connect("ZAVIZUDU-" + serial, TRANSPORT_MODE_PRP_COMMAND, 1023);
    EXPECT_TRUE(unpaired.command_closed());
    EXPECT_TRUE(unpaired.subscription_closed());
    for (transport_test::raw_peer &peer : peers) EXPECT_TRUE(peer.wait_closed());
    EXPECT_GE(s.log.count("not paired within 300 ms of its handshake, closing connection"), 2);
    EXPECT_EQ(s.log.count("Subscription client " + std::to_string(unpaired.subscriber_id()) +
                          " not paired within 300 ms of its handshake, closing connection"),
              1);
    EXPECT_TRUE(paired.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    EXPECT_TRUE(paired.timesync());
    pairing.hold();
    prp_client late;
    EXPECT_TRUE(late.connect(url));
}

// A device connect holds the deadline for pairing off only until it is answered: one that
// fails (it names a subscription client nobody has) leaves the client to be closed like any
// other unpaired one, so a connect that cannot pair keeps no slot.
TEST_F(ZozoBounds, AClientWhoseDeviceConnectFailedIsClosedAsUnpaired) {
    prp_client failed;
    ASSERT_TRUE(failed.open(url));
    auto answer = failed.device_connect(server_max_clients + 7);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.command_response.error, PRP_ERROR_ENUM_CONNECTION_FAILED);
    pairing.let_pass(300000);
    EXPECT_TRUE(failed.command_closed());
    EXPECT_TRUE(failed.subscription_closed());
    EXPECT_EQ(s.log.count("Command client " + std::to_string(failed.client_id()) + " not paired within 300 ms"), 1);
}

} // namespace
