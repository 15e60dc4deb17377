// The per-device connection server driven the way the client thread drives it, against raw
// peers: capacity, pair teardown, stale handles, serialization growth, hostile peers, the
// channel-mode check and listening.
#include "ipc/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/ipc/ipc_test_support.h"
#include "tests/support/transport/hostile_peer.h"
#include "tests/support/transport/prp_frames.h"
#include "tests/support/transport/test_peers.h"

namespace {

using namespace transport_test;
using ipc_test::log_recorder;

// Tests the per-device server through a harness that owns a server_t and a stop signal and runs
// the client-thread loop on its own thread. Each pass waits on the signal and on every open
// channel transport, routes transport events through on_event into the server_on_* calls, and runs
// server_cleanup_pending_clients. It then runs the action queued by on_thread and wakes waiters on
// changed_, so wait() rechecks its predicate after each pass. Raw peers connect and misbehave from
// the test thread, while the standalone tests call server and handle-manager functions with no
// loop. heap() supplies malloc and free as the allocator every server here uses.
zozo_custom_alloc_t heap() {
    return {nullptr, [](void *, size_t size) { return std::malloc(size); }, [](void *, void *block) { std::free(block); }};
}

// Owns a server_t and runs its client-thread pass (wait, process the three channels, clean up)
// on a thread, as the IPC server's client thread does.
class harness {
public:
    // The command URL uses the qivra-prp scheme and the other two use prp-internal with -sub and
    // -ts suffixes. The URL strings are members because on_event later hands out their c_str()
    // pointers, so they must stay valid while events are processed. hooks_ is a member for the
    // same reason: its address goes to server_create. Creation's result is kept rather than
    // asserted, so each test checks created() itself.
    explicit harness(std::string base = unique_name("srv")) : base_(std::move(base)) {
        command_url_ = "qivra-prp://" + base_;
        subscription_url_ = "prp-internal://" + base_ + "-sub";
        timesync_url_ = "prp-internal://" + base_ + "-ts";
        hooks_ = log.hooks();
        created_ = server_create(&server, command_url_.c_str(), subscription_url_.c_str(), timesync_url_.c_str(),
                                 &hooks_, no_logging(), heap(), nullptr);
        // The signal is built inside the member buffer stop_memory_ instead of being allocated.
        transport_signal_create(&stop_, stop_memory_, sizeof stop_memory_, no_logging());
    }
    // The loop thread is joined before the server is destroyed, because run() reads
    // server->channels and calls into the server on every pass. The signal goes last because
    // stop() raises it.
    ~harness() {
        stop();
        server_destroy(server);
        transport_signal_destroy(stop_);
    }
    bool created() const { return created_; }
    bool listen() { return server_listen(server); }
    void start() {
        // running_ is set before the thread exists, so run() sees true on its first loop check.
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    // Clearing running_ alone would leave run() blocked in transport_wait until its timeout, so
    // the signal is raised to wake it. joinable() turns a second call, such as the destructor's
    // after an explicit stop, into a no-op.
    void stop() {
        running_ = false;
        transport_signal_raise(stop_);
        if (thread_.joinable()) thread_.join();
    }
    // Runs `action` on the server's thread between passes and waits for it.
    void on_thread(std::function<void()> action) {
        // The action is stored under mutex_ and the signal is raised to cut the current wait
        // short. run() executes it under the same mutex after the pass, clears pending_ and
        // notifies, which ends this wait. Only one action can be pending. This must be called from
        // a thread other than the loop thread, since run() holds mutex_ while the action runs.
        std::unique_lock<std::mutex> lock(mutex_);
        pending_ = std::move(action);
        transport_signal_raise(stop_);
        changed_.wait(lock, [this] { return !pending_; });
    }
    // Waits until `predicate` holds, checked after each pass.
    bool wait(const std::function<bool()> &predicate, int timeout_ms = 30000) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is evaluated with mutex_ held, either at once or after a notify at the end
        // of a pass, so it never runs at the same time as a queued action. The result is false if
        // timeout_ms passes without the predicate holding.
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return predicate(); });
    }
    // Counts connections the server accepted on each channel. It only grows, because disconnects
    // never subtract, so callers compare it against a value sampled earlier.
    int connected(client_type_t type) { return connected_[type].load(); }
    std::vector<handle_t> dropped_subscriptions() {
        // A copy is returned under mutex_ because on_event appends on the loop thread.
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }
    // Peers connect to these names. The two prp-internal names are the URL bodies, while the
    // command name puts ZAVIZUDU- in front of the base; the failing-listen test strips that prefix
    // again to reuse another harness's base.
    std::string sub_name() const { return base_ + "-sub"; }
    std::string ts_name() const { return base_ + "-ts"; }
    std::string command_name() const { return "ZAVIZUDU-" + base_; }

    // Public so that tests can read the server's tables and channels directly.
    server_t *server = nullptr;
    log_recorder log;

private:
    // The user pointer given to on_event for one channel. It lets a single static callback tell
    // which channel an event came from and reach the harness.
    struct channel_user {
        harness *self;
        client_type_t type;
    };

    static transport_callback_result_t on_event(const transport_server_event_t *event, transport_handshake_data_t *data,
                                                void *user) {
        // Returns 1 for connect, disconnect and data events and for each query it answers, and 0
        // for anything else.
        auto *cu = static_cast<channel_user *>(user);
        harness *self = cu->self;
        switch (event->kind) {
        case TRANSPORT_SERVER_EVENT_CONNECTED:
            // A connection counts only when server_on_transport_connected accepts it. A peer
            // announcing the wrong channel mode therefore leaves connected_ unchanged, as the mode
            // test checks.
            if (server_on_transport_connected(self->server, cu->type, event)) ++self->connected_[cu->type];
            return 1;
        case TRANSPORT_SERVER_EVENT_DISCONNECTED: {
            // The server returns the subscription handle whose subscriptions must go, or a none
            // handle. Only real handles are recorded, under mutex_ because the test thread reads
            // dropped_.
            handle_t h = server_on_client_disconnected(self->server, cu->type, event->client);
            if (!handle_is_none(h)) {
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->dropped_.push_back(h);
            }
            return 1;
        }
        case TRANSPORT_SERVER_EVENT_QUERY:
            // On every channel the client-ID answer is the transport's own client index, with type
            // 0. The subscription reply that connect_pair decodes carries this index.
            if (event->query == TRANSPORT_QUERY_CLIENT_ID) {
                data->type = 0;
                data->value = uint32_t(event->client);
                return 1;
            }
            // Only the command channel hands out the other channels' URLs: type 1 for the
            // subscription URL and type 2 for the timesync URL.
            if (cu->type == CLIENT_TYPE_COMMAND && event->query == TRANSPORT_QUERY_SUBSCRIPTION_URL) {
                data->type = 1;
                data->text = self->subscription_url_.c_str();
                return 1;
            }
            if (cu->type == CLIENT_TYPE_COMMAND && event->query == TRANSPORT_QUERY_TIMESYNC_URL) {
                data->type = 2;
                data->text = self->timesync_url_.c_str();
                return 1;
            }
            if (cu->type != CLIENT_TYPE_COMMAND && event->query <= TRANSPORT_QUERY_TIMESYNC_URL) {
                // No URL to hand out on these channels: an empty text.
                data->type = int(event->query);
                data->text = "";
                return 1;
            }
            // Any other query is left unanswered.
            return 0;
        case TRANSPORT_SERVER_EVENT_DATA:
            // Only command-channel data is inspected. Data on the other two channels is accepted
            // and dropped.
            if (cu->type == CLIENT_TYPE_COMMAND) self->on_command_data(event->client, event->data, event->size);
            return 1;
        default:
            return 0;
        }
    }

    // What the device's receive path does with bytes that are not PRP: the client and its
    // partner are destroyed.
    void on_command_data(int client, const void *data, unsigned size) {
        handle_t handle{};
        // A client ID with no handle has no server entry to feed, so its transport connection is
        // queued for disconnection instead of parsed.
        if (!server_find_client_handle_by_id(server, CLIENT_TYPE_COMMAND, client, &handle)) {
            server_queue_disconnect_transport_client(server, CLIENT_TYPE_COMMAND, client);
            return;
        }
        handle_manager_t *manager = &server->handle_managers[CLIENT_TYPE_COMMAND];
        auto *command = static_cast<command_client_t *>(handle_manager_acquire(manager, handle));
        // A null acquire means the handle went stale after the lookup, and the bytes are dropped.
        // Every later path ends in either release or destroy_acquired for this acquire.
        if (command == nullptr) return;
        // Bytes are appended before parsing, so a message split across several data events is
        // parsed once it is whole.
        prp_accumulator_add_data(&command->accumulator, data, size);
        prp_message_t message;
        uint32_t consumed = 0;
        prp_error_t result = prp_deserialize(command->accumulator.buffer, command->accumulator.size, &message, &consumed,
                                             command->prp_logging);
        // Both a complete message and a partial one are valid. The consumed bytes leave the
        // accumulator and the rest waits for more data; a complete message is only removed, not
        // acted on. Only a parse error falls through to teardown.
        if (result == PRP_ERROR_NEED_MORE_DATA || result == PRP_ERROR_NO_ERROR) {
            prp_accumulator_consume_data(&command->accumulator, consumed);
            handle_manager_release(manager, handle);
            return;
        }
        // The partner handle is read before the command context is destroyed, because the context
        // holds it. The command side is freed first through the acquired context, then through its
        // handle. The subscription partner is destroyed last by handle; a stale handle touches
        // nothing, as the stale-handle test shows.
        handle_t partner = command->matching_subscription;
        server_destroy_acquired_command_handle(server, handle, command);
        handle_manager_destroy_acquired(manager, handle);
        server_destroy_handle(server, partner, CLIENT_TYPE_SUBSCRIPTION);
    }

    void run() {
        // One channel_user per client type, in the same order run() walks the channels, so
        // users[type] goes with channels[type].
        channel_user users[client_type_count] = {
            {this, CLIENT_TYPE_COMMAND}, {this, CLIENT_TYPE_SUBSCRIPTION}, {this, CLIENT_TYPE_TIMESYNC}};
        while (running_.load()) {
            // The wait list is rebuilt on every pass because shutdown and listen, run through
            // on_thread, add or remove channel transports between passes. It holds room for the
            // stop signal and three transports.
            transport_wait_object_t *objects[4];
            int count = 0;
            objects[count++] = transport_signal_get_wait_object(stop_);
            for (server_channel_t &channel : server->channels) {
                if (channel.transport != nullptr) objects[count++] = transport_server_get_wait_object(channel.transport);
            }
            transport_wait(objects, count, 50000, nullptr);
            // The signal is reset before processing, so a raise that arrives during processing is
            // not lost; it wakes the next wait instead.
            transport_signal_reset(stop_);
            for (int type = 0; type < client_type_count; ++type) {
                transport_server_t *transport = server->channels[type].transport;
                if (transport != nullptr) transport_server_process(transport, on_event, &users[type]);
            }
            // Cleanup runs after all three channels, so disconnects queued during this pass, such
            // as those for unknown command IDs, are carried out in the same pass.
            server_cleanup_pending_clients(server);
            // The queued action runs with mutex_ held and after cleanup, so it sees the tables as
            // the pass left them. notify_all runs after every pass, even an empty one, waking both
            // on_thread callers and wait() predicates.
            std::lock_guard<std::mutex> lock(mutex_);
            if (pending_) {
                pending_();
                pending_ = nullptr;
            }
            changed_.notify_all();
        }
    }

    std::string base_;
    std::string command_url_;
    std::string subscription_url_;
    std::string timesync_url_;
    zozo_log_t hooks_{};
    bool created_ = false;
    transport_signal_t *stop_ = nullptr;
    alignas(8) uint8_t stop_memory_[64];
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_. Empty means no action is waiting, which is the condition on_thread waits
    // for.
    std::function<void()> pending_;
    std::vector<handle_t> dropped_;
    // Atomic because on_event increments it on the loop thread while tests read it without the
    // mutex.
    std::atomic<int> connected_[client_type_count]{};
};

// Counts the clients the server currently has in its table for one channel. Unlike connected(), it
// falls again when clients leave.
int table_count(server_t *server, client_type_t type) { return server_client_count(server, type); }

struct server_fixture : ::testing::Test {
    void SetUp() override {
        // The descriptor limit is raised before any peer connects, so capacity tests can open many
        // sockets. Listening comes before start() so that the first pass already finds channel
        // transports to wait on.
        raise_descriptor_limit();
        ASSERT_TRUE(h.created());
        ASSERT_TRUE(h.listen());
        h.start();
    }
    harness h;
};

TEST_F(server_fixture, EveryChannelSlotCompletesAndTheNextClientIsClosedSilently) {
    std::vector<bytes> replies;
    // mass_connect hand-shakes each peer and collects the replies. Every one of the
    // server_max_clients slots must connect and be entered in the table.
    std::vector<raw_peer> peers = mass_connect(h.command_name(), TRANSPORT_MODE_PRP_COMMAND, server_max_clients, &replies);
    ASSERT_EQ(int(peers.size()), server_max_clients);
    ASSERT_TRUE(h.wait([&] { return h.connected(CLIENT_TYPE_COMMAND) == server_max_clients; }));
    EXPECT_EQ(table_count(h.server, CLIENT_TYPE_COMMAND), server_max_clients);
    // The reply carries the client index and both URLs.
    EXPECT_NE(std::string(replies[0].begin(), replies[0].end()).find(h.sub_name()), std::string::npos);

    // One client beyond capacity. The connect itself may fail; if it succeeds, the hello must get
    // no reply or a close, and the peer must end up closed.
    raw_peer extra = raw_peer::connect_abstract(h.command_name());
    if (extra.connected()) {
        extra.send(prp_hello(TRANSPORT_MODE_PRP_COMMAND));
        EXPECT_TRUE(extra.read_available(200).empty() || extra.wait_closed()) << "no handshake answer";
        EXPECT_TRUE(extra.wait_closed());
    }
    // The table is still exactly full after the extra peer.
    EXPECT_EQ(table_count(h.server, CLIENT_TYPE_COMMAND), server_max_clients);
    EXPECT_EQ(h.log.count("Failed to create context"), 0) << "refused by the transport, not by the server";

    // One leaves; its slot serves a new client.
    peers.front().close();
    // The count drops by one only once the close is noticed and cleanup has run. The single new
    // connect must then fill the freed slot again.
    ASSERT_TRUE(h.wait([&] { return table_count(h.server, CLIENT_TYPE_COMMAND) == server_max_clients - 1; }));
    std::vector<raw_peer> again = mass_connect(h.command_name(), TRANSPORT_MODE_PRP_COMMAND, 1);
    EXPECT_EQ(again.size(), 1u);
    ASSERT_TRUE(h.wait([&] { return table_count(h.server, CLIENT_TYPE_COMMAND) == server_max_clients; }));
}

// Connects one command and one subscription peer, pairs them, and returns the handles.
struct pair_of {
    raw_peer command;
    raw_peer subscription;
    // These stay zero-initialized until connect_pair fills them on the loop thread.
    handle_t command_handle{};
    handle_t subscription_handle{};
};

pair_of connect_pair(harness &h, bool paired) {
    pair_of p;
    // The counts are sampled first because connected() never decreases, so the wait below checks
    // for growth past these values.
    int commands = h.connected(CLIENT_TYPE_COMMAND);
    int subscriptions = h.connected(CLIENT_TYPE_SUBSCRIPTION);
    p.command = raw_peer::connect_abstract(h.command_name());
    // Both peers announce this process's id, which pairing requires to match.
    prp_handshake(p.command, TRANSPORT_MODE_PRP_COMMAND, uint32_t(getpid()));
    p.subscription = raw_peer::connect_abstract(h.sub_name());
    bytes reply = prp_handshake(p.subscription, TRANSPORT_MODE_PRP_SUBSCRIPTION, uint32_t(getpid()));
    EXPECT_TRUE(h.wait([&] {
        return h.connected(CLIENT_TYPE_COMMAND) > commands && h.connected(CLIENT_TYPE_SUBSCRIPTION) > subscriptions;
    }));
    // The reply's first four bytes are read as a little-endian 32-bit client index. For example,
    // bytes 05 00 00 00 give index 5. A reply shorter than four bytes gives index 0.
    uint32_t sub_index = reply.size() >= 4 ? uint32_t(reply[0] | reply[1] << 8 | reply[2] << 16 | reply[3] << 24) : 0;
    h.on_thread([&] {
        // The newest entries are the ones just made.
        p.command_handle = h.server->handles_by_ids[CLIENT_TYPE_COMMAND][h.server->handles_by_ids_count[0] - 1].handle;
        // When paired, server_pair_clients links the command handle to the subscription's client
        // index and returns the subscription handle. When unpaired, the handle is only looked up,
        // so neither side has a partner; a failed lookup leaves it zero.
        if (paired) {
            EXPECT_EQ(server_pair_clients(h.server, p.command_handle, int(sub_index), &p.subscription_handle), SERVER_PAIR_OK);
        } else {
            server_find_client_handle_by_id(h.server, CLIENT_TYPE_SUBSCRIPTION, int(sub_index), &p.subscription_handle);
        }
    });
    return p;
}

TEST_F(server_fixture, PairTeardownTexts) {
    struct row {
        const char *what;
        bool paired;
        bool close_command; // else the subscription connection closes
        const char *text;
        bool partner_closed;
        bool subscription_dropped; // the handle whose subscriptions must go
    };
    // Each row closes one side of a pair, paired or not. It names the log line expected, says
    // whether the other peer must close too, and says whether a subscription handle must reach
    // dropped_. Closing an unpaired command drops no subscription, but closing an unpaired
    // subscription still drops its own handle.
    const row rows[] = {
        {"paired, command closes", true, true,
         "Command client %d with matching subscription client %d both now queued for destruction (uid %d, pid %d)", true, true},
        {"unpaired, command closes", false, true,
         "Command client %d without matching subscription client now queued for destruction (uid %d, pid %d)", false, false},
        {"paired, subscription closes", true, false,
         "Subscription client %d with matching command client %d both now queued for destruction (uid %d, pid %d)", true, true},
        {"unpaired, subscription closes", false, false,
         "Subscription client %d without matching command client now queued for destruction (uid %d, pid %d)", false, true},
    };
    // Every line of a client's coming and going names its user and process, as the kernel gave them.
    const std::string ids = "(uid " + std::to_string(getuid()) + ", pid " + std::to_string(getpid()) + ")";
    for (const row &r : rows) {
        // The log accumulates across rows, so each row compares against counts taken before it
        // starts.
        const int created_before = h.log.count("context successfully created " + ids);
        const int queued_before = h.log.count("now queued for destruction " + ids);
        pair_of p = connect_pair(h, r.paired);
        // Two context lines are expected, one per peer, each carrying this process's uid and pid.
        EXPECT_EQ(h.log.count("context successfully created " + ids), created_before + 2) << r.what;
        size_t dropped_before = h.dropped_subscriptions().size();
        std::string text = r.text;
        // For example, the first row's text is cut to "Command client ", which is enough to notice
        // that a new teardown line arrived.
        text = text.substr(0, text.find("%d")) ; // the fixed start of the line
        int lines_before = h.log.count(text);
        (r.close_command ? p.command : p.subscription).close();
        raw_peer &other = r.close_command ? p.subscription : p.command;
        ASSERT_TRUE(h.wait([&] { return h.log.count(text) > lines_before; })) << r.what;
        std::string full = r.text;
        bool exact = false;
        // Each %d is matched by finding the fixed text before it, at or after the previous match,
        // then skipping any run of digits. The tail after the last %d must appear after that
        // point. For example, "Command client 3 with matching subscription client 4 both now
        // queued for destruction (uid 1000, pid 42)" matches the first row. Any line in the log
        // may satisfy the check.
        for (const std::string &line : h.log.all()) {
            // Match the whole text with the numbers filled in.
            std::string pattern = full;
            size_t at = 0;
            size_t pos = 0;
            bool ok = true;
            while ((at = pattern.find("%d")) != std::string::npos) {
                std::string before = pattern.substr(0, at);
                size_t found = line.find(before, pos);
                if (found == std::string::npos) { ok = false; break; }
                pos = found + before.size();
                while (pos < line.size() && isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
                pattern = pattern.substr(at + 2);
            }
            exact = exact || (ok && line.find(pattern, pos) != std::string::npos);
        }
        EXPECT_TRUE(exact) << r.what;
        EXPECT_GT(h.log.count("now queued for destruction " + ids), queued_before) << r.what;
        if (r.partner_closed) {
            EXPECT_TRUE(other.wait_closed()) << r.what << ": closing either connection of a pair ends both";
        } else {
            // An unpaired partner stays open and silent. The test closes it itself so the next row
            // starts from empty tables.
            EXPECT_TRUE(other.read_available(100).empty());
            EXPECT_FALSE(other.wait_closed(100)) << r.what;
            other.close();
        }
        std::vector<handle_t> dropped = h.dropped_subscriptions();
        // The last dropped handle must be this pair's subscription handle. In the
        // unpaired-subscription row, that handle comes from the lookup in connect_pair.
        if (r.subscription_dropped) {
            ASSERT_GT(dropped.size(), dropped_before) << r.what;
            EXPECT_TRUE(handle_equal(dropped.back(), p.subscription_handle)) << r.what;
        }
        // Both tables must empty before the next row, so every row starts from the same state.
        ASSERT_TRUE(h.wait([&] {
            return table_count(h.server, CLIENT_TYPE_COMMAND) == 0 && table_count(h.server, CLIENT_TYPE_SUBSCRIPTION) == 0;
        })) << r.what;
    }
}

TEST_F(server_fixture, PairingTakesOnlyAnUnpairedSubscriptionOfTheSameProcess) {
    pair_of first = connect_pair(h, true);
    pair_of second = connect_pair(h, false);
    h.on_thread([&] {
        // The second command client may not take the first one's subscription connection.
        int index = int(first.subscription_handle.index);
        int first_sub_index = -1;
        // server_pair_clients takes a transport client index, not a handle, so the first
        // subscription's index is found by scanning the subscription table for its handle.
        for (int i = 0; i < h.server->handles_by_ids_count[CLIENT_TYPE_SUBSCRIPTION]; ++i) {
            if (handle_equal(h.server->handles_by_ids[CLIENT_TYPE_SUBSCRIPTION][i].handle, first.subscription_handle)) {
                first_sub_index = h.server->handles_by_ids[CLIENT_TYPE_SUBSCRIPTION][i].client_index;
            }
        }
        (void)index;
        // A subscription already paired with another command is refused. Re-pairing it with its
        // own command succeeds. An index with no subscription client gives NO_SUBSCRIPTION.
        EXPECT_EQ(server_pair_clients(h.server, second.command_handle, first_sub_index, nullptr), SERVER_PAIR_REFUSED);
        EXPECT_EQ(server_pair_clients(h.server, first.command_handle, first_sub_index, nullptr), SERVER_PAIR_OK)
            << "its current one is fine";
        EXPECT_EQ(server_pair_clients(h.server, second.command_handle, 999, nullptr), SERVER_PAIR_NO_SUBSCRIPTION);
        // Another process's subscription connection is refused.
        auto *sub = static_cast<subscription_client_t *>(
            handle_manager_acquire(&h.server->handle_managers[CLIENT_TYPE_SUBSCRIPTION], second.subscription_handle));
        ASSERT_NE(sub, nullptr);
        // Adding one to the stored process id makes the second subscription look like another
        // process's. The context is released before the pair call.
        sub->process_id += 1;
        int second_index = sub->client_index;
        handle_manager_release(&h.server->handle_managers[CLIENT_TYPE_SUBSCRIPTION], second.subscription_handle);
        EXPECT_EQ(server_pair_clients(h.server, second.command_handle, second_index, nullptr), SERVER_PAIR_REFUSED);
    });
}

TEST_F(server_fixture, AStaleHandleFailsAfterTheSlotIsReused) {
    std::vector<raw_peer> first = mass_connect(h.command_name(), TRANSPORT_MODE_PRP_COMMAND, 1);
    ASSERT_TRUE(h.wait([&] { return table_count(h.server, CLIENT_TYPE_COMMAND) == 1; }));
    handle_t old_handle{};
    // The handle is read on the loop thread; with one client, it is entry 0.
    h.on_thread([&] { old_handle = h.server->handles_by_ids[CLIENT_TYPE_COMMAND][0].handle; });
    first.clear();
    ASSERT_TRUE(h.wait([&] { return table_count(h.server, CLIENT_TYPE_COMMAND) == 0; }));
    std::vector<raw_peer> second = mass_connect(h.command_name(), TRANSPORT_MODE_PRP_COMMAND, 1);
    ASSERT_TRUE(h.wait([&] { return table_count(h.server, CLIENT_TYPE_COMMAND) == 1; }));
    handle_t new_handle{};
    h.on_thread([&] { new_handle = h.server->handles_by_ids[CLIENT_TYPE_COMMAND][0].handle; });
    // The freed slot's index is reused under a different generation. The old handle therefore no
    // longer matches: acquire returns null, and destroy returns a handle with index UINT32_MAX
    // while the live client stays in the table.
    EXPECT_EQ(new_handle.index, old_handle.index) << "the freed slot is taken again";
    EXPECT_NE(new_handle.generation, old_handle.generation);
    handle_manager_t *manager = &h.server->handle_managers[CLIENT_TYPE_COMMAND];
    EXPECT_EQ(handle_manager_acquire(manager, old_handle), nullptr);
    EXPECT_EQ(server_destroy_handle(h.server, old_handle, CLIENT_TYPE_COMMAND).index, UINT32_MAX);
    EXPECT_EQ(table_count(h.server, CLIENT_TYPE_COMMAND), 1) << "the stale handle touched nothing";
    // The new handle still acquires, and is released again so acquires and releases stay paired.
    void *context = handle_manager_acquire(manager, new_handle);
    EXPECT_NE(context, nullptr);
    handle_manager_release(manager, new_handle);
}

TEST_F(server_fixture, ATenKilobyteMessageArrivesWhole) {
    std::vector<raw_peer> peers = mass_connect(h.command_name(), TRANSPORT_MODE_PRP_COMMAND, 1);
    ASSERT_TRUE(h.wait([&] { return table_count(h.server, CLIENT_TYPE_COMMAND) == 1; }));
    std::vector<uint8_t> payload(10 * 1024);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    auto message = std::make_unique<prp_message_t>();
    prp_init_message(message.get());
    message->transaction_id = 9;
    message->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    message->command_response.command = PRP_COMMAND_ENUM_CUSTOM_COMMAND;
    message->command_response.response.custom_command.data = {payload.data(), payload.size()};
    size_t size = 0;
    h.on_thread([&] {
        // Serialization writes into the channel's outgoing buffer and grows it by doubling. The
        // 10240-byte payload plus framing exceeds 8192, so 4096 grows to 16384.
        ASSERT_TRUE(server_serialize(h.server, CLIENT_TYPE_COMMAND, message.get(), no_logging(), &size));
        EXPECT_EQ(h.server->channels[CLIENT_TYPE_COMMAND].outgoing_size, 16384u) << "4096 doubled twice";
        // With a single client, the only table entry gives the transport client index to send to.
        int client = h.server->handles_by_ids[CLIENT_TYPE_COMMAND][0].client_index;
        EXPECT_EQ(transport_server_send(h.server->channels[CLIENT_TYPE_COMMAND].transport,
                                        server_outgoing(h.server, CLIENT_TYPE_COMMAND), unsigned(size), client, 15000),
                  TRANSPORT_ERROR_NO_ERROR);
    });
    // The peer reads exactly the serialized size. One decoded message must then carry the
    // transaction id and every payload byte, showing that the grown buffer was sent whole.
    bytes received = peers[0].read_exact(size);
    ASSERT_EQ(received.size(), size);
    prp_reader reader;
    reader.add(received.data(), uint32_t(received.size()));
    prp_message_t decoded;
    ASSERT_EQ(reader.next(&decoded), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(decoded.transaction_id, 9u);
    ASSERT_EQ(decoded.command_response.response.custom_command.data.size, payload.size());
    EXPECT_EQ(std::memcmp(decoded.command_response.response.custom_command.data.data, payload.data(), payload.size()), 0);
}

TEST_F(server_fixture, OutgoingBuffersShrinkBackAfterAMessageAboveOneMebibyte) {
    std::vector<uint8_t> payload(3 * 1024 * 1024, 0x5a);
    auto message = std::make_unique<prp_message_t>();
    prp_init_message(message.get());
    message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    message->stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
    message->stream_package.data.custom.data = {payload.data(), payload.size()};
    size_t size = 0;
    h.on_thread([&] {
        // A 3 MiB payload forces the subscription buffer above the payload's size.
        ASSERT_TRUE(server_serialize(h.server, CLIENT_TYPE_SUBSCRIPTION, message.get(), no_logging(), &size));
        EXPECT_GT(h.server->channels[CLIENT_TYPE_SUBSCRIPTION].outgoing_size, payload.size());
        // Resetting the message drops the pointer to the large payload. The small gaze-point
        // package serialized next must bring the buffer back to 4096, so the large allocation is
        // not kept.
        prp_init_message(message.get());
        message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        message->stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
        ASSERT_TRUE(server_serialize(h.server, CLIENT_TYPE_SUBSCRIPTION, message.get(), no_logging(), &size));
        EXPECT_EQ(h.server->channels[CLIENT_TYPE_SUBSCRIPTION].outgoing_size, 4096u);
    });
}

TEST_F(server_fixture, ClientsWritingGarbageLeaveEveryListInBounds) {
    // At most 200 clients, or fewer if capacity is lower.
    const int clients = std::min(200, server_max_clients);
    std::vector<raw_peer> peers = mass_connect(h.command_name(), TRANSPORT_MODE_PRP_COMMAND, clients);
    ASSERT_EQ(int(peers.size()), clients);
    ASSERT_TRUE(h.wait([&] { return table_count(h.server, CLIENT_TYPE_COMMAND) == clients; }));
    // 64 KiB of bytes that are not PRP. Every peer sends them at once from its own thread, so the
    // server meets many failing clients within the same passes.
    bytes garbage(64 * 1024);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 131 + 17);
    std::vector<std::thread> writers;
    for (raw_peer &peer : peers) {
        writers.emplace_back([&peer, &garbage] { peer.send(garbage); });
    }
    for (std::thread &t : writers) t.join();
    // Each peer must be closed by the server, and then the command table must empty.
    for (raw_peer &peer : peers) EXPECT_TRUE(peer.wait_closed(5000));
    ASSERT_TRUE(h.wait([&] { return table_count(h.server, CLIENT_TYPE_COMMAND) == 0; }));
    // After the mass teardown, every disconnect and cleanup queue is drained and no ID table holds
    // more than server_max_clients entries.
    h.on_thread([&] {
        for (int type = 0; type < client_type_count; ++type) {
            EXPECT_EQ(h.server->pending_disconnect_count[type], 0);
            EXPECT_EQ(h.server->pending_cleanup_count[type], 0);
            EXPECT_LE(h.server->handles_by_ids_count[type], server_max_clients);
        }
    });
    // Every slot is free again.
    std::vector<raw_peer> again = mass_connect(h.command_name(), TRANSPORT_MODE_PRP_COMMAND, clients);
    EXPECT_EQ(int(again.size()), clients);
}

TEST_F(server_fixture, APeerAnnouncingAnotherChannelsModeIsClosed) {
    // A peer on the subscription channel announcing the command mode is closed without being
    // counted or entered in the table, and the mismatch is logged once.
    raw_peer peer = raw_peer::connect_abstract(h.sub_name());
    prp_handshake(peer, TRANSPORT_MODE_PRP_COMMAND, uint32_t(getpid()));
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_EQ(h.connected(CLIENT_TYPE_SUBSCRIPTION), 0);
    EXPECT_EQ(table_count(h.server, CLIENT_TYPE_SUBSCRIPTION), 0);
    EXPECT_EQ(h.log.count("announced mode 20001 on the subscription channel"), 1);
}

TEST_F(server_fixture, ShutdownClosesEveryClientAndListeningStartsAfresh) {
    pair_of p = connect_pair(h, true);
    std::vector<raw_peer> timesync = mass_connect(h.ts_name(), TRANSPORT_MODE_PRP_TIMESYNC, 1);
    ASSERT_TRUE(h.wait([&] { return table_count(h.server, CLIENT_TYPE_TIMESYNC) == 1; }));
    // Shutdown runs on the loop thread, like the other channel changes. It must close command,
    // subscription and timesync peers alike.
    h.on_thread([&] { server_shutdown(h.server); });
    EXPECT_TRUE(p.command.wait_closed());
    EXPECT_TRUE(p.subscription.wait_closed());
    EXPECT_TRUE(timesync[0].wait_closed());
    EXPECT_EQ(h.log.count("Server shut down"), 1);
    h.on_thread([&] { server_shutdown(h.server); });
    EXPECT_EQ(h.log.count("Server shut down"), 1) << "not listening: nothing";
    bool listening = false;
    // Listening again on the loop thread must succeed, and a new command client must be able to
    // connect.
    h.on_thread([&] { listening = server_listen(h.server); });
    ASSERT_TRUE(listening);
    EXPECT_EQ(mass_connect(h.command_name(), TRANSPORT_MODE_PRP_COMMAND, 1).size(), 1u);
}

TEST(Server, AFailingListenIsLoggedOnceAndLeavesNoChannel) {
    harness first;
    ASSERT_TRUE(first.listen());
    // The second harness reuses the first one's base, so its names collide with those the first is
    // already listening on. Both of its listen calls fail, but the timesync failure is logged only
    // once, and no channel keeps a transport.
    harness second(first.command_name().substr(std::string("ZAVIZUDU-").size()));
    ASSERT_TRUE(second.created());
    EXPECT_FALSE(second.listen());
    EXPECT_FALSE(second.listen());
    EXPECT_EQ(second.log.count("Failed to accept incoming timesync connections (reason: TRANSPORT_ERROR_INTERNAL)"), 1);
    for (server_channel_t &channel : second.server->channels) EXPECT_EQ(channel.transport, nullptr);
}

TEST(Server, CreationChecksItsArguments) {
    log_recorder log;
    zozo_log_t hooks = log.hooks();
    // The pointer starts as a non-null dummy, so the final check shows the failed calls leave it
    // null.
    server_t *server = reinterpret_cast<server_t *>(1);
    zozo_custom_alloc_t no_alloc = heap();
    no_alloc.alloc = nullptr;
    // Null hooks fail with nothing to record in the log. A null alloc is reported by name. A
    // 315-character subscription URL, 15 for the scheme plus 300, is rejected as too long.
    EXPECT_FALSE(server_create(&server, "a", "b", "c", nullptr, no_logging(), heap(), nullptr));
    EXPECT_FALSE(server_create(&server, "a", "b", "c", &hooks, no_logging(), no_alloc, nullptr));
    EXPECT_EQ(log.count("Invalid paramter (custom_alloc.malloc_func)"), 1);
    std::string long_url = "prp-internal://" + std::string(300, 'x');
    EXPECT_FALSE(server_create(&server, "a", long_url.c_str(), "c", &hooks, no_logging(), heap(), nullptr));
    EXPECT_EQ(log.count("Failed to create server, too long subscription URL"), 1);
    EXPECT_EQ(server, nullptr);
}

TEST(Server, DisconnectsAreQueuedOncePerIndexAndBounded) {
    log_recorder log;
    zozo_log_t hooks = log.hooks();
    server_t *server = nullptr;
    ASSERT_TRUE(server_create(&server, "prp-internal://a", "prp-internal://b", "prp-internal://c", &hooks, no_logging(),
                              heap(), nullptr));
    // Three queues of the same command index count once, and the same index on the subscription
    // channel counts separately. The out-of-range index and -1 leave the command count at one, and
    // only -1 is logged.
    for (int i = 0; i < 3; ++i) server_queue_disconnect_transport_client(server, CLIENT_TYPE_COMMAND, 1);
    server_queue_disconnect_transport_client(server, CLIENT_TYPE_SUBSCRIPTION, 1);
    server_queue_disconnect_transport_client(server, CLIENT_TYPE_COMMAND, server_max_clients); // no such slot
    server_queue_disconnect_transport_client(server, client_type_t(7), 0);
    server_queue_disconnect_transport_client(server, CLIENT_TYPE_COMMAND, -1);
    EXPECT_EQ(server->pending_disconnect_count[CLIENT_TYPE_COMMAND], 1);
    EXPECT_EQ(server->pending_disconnect_count[CLIENT_TYPE_SUBSCRIPTION], 1);
    EXPECT_EQ(log.count("Invalid parameter (client_id : -1)"), 1);
    for (int round = 0; round < 3; ++round) {
        // Queueing every index in three rounds keeps the timesync queue at server_max_clients,
        // because each index enters only once.
        for (int i = 0; i < server_max_clients; ++i) server_queue_disconnect_transport_client(server, CLIENT_TYPE_TIMESYNC, i);
        EXPECT_EQ(server->pending_disconnect_count[CLIENT_TYPE_TIMESYNC], server_max_clients);
    }
    // Cleanup empties the queue even though the server never listened, after which the same index
    // can be queued again.
    server_cleanup_pending_clients(server);
    EXPECT_EQ(server->pending_disconnect_count[CLIENT_TYPE_COMMAND], 0);
    server_queue_disconnect_transport_client(server, CLIENT_TYPE_COMMAND, 1);
    EXPECT_EQ(server->pending_disconnect_count[CLIENT_TYPE_COMMAND], 1) << "queued again after the cleanup";
    server_destroy(server);
}

// Handle managers under concurrent use (run under ThreadSanitizer): creators, acquirers and
// destroyers on several threads; a handle never reaches a context after its destruction.
TEST(HandleManager, ConcurrentCreateAcquireDestroy) {
    auto manager = std::make_unique<handle_manager_t>();
    ASSERT_TRUE(handle_manager_create(manager.get()));
    constexpr int threads = 4;
    constexpr int rounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Each thread alternates between two contexts of its own. A handle that resolves to
            // another thread's context, or to this thread's other one, shows up as a wrong
            // pointer.
            int mine[2] = {t, t};
            for (int i = 0; i < rounds; ++i) {
                handle_t handle{};
                // As elsewhere in this file, a created handle is released at once, so create
                // leaves it acquired. A failed create skips the round.
                if (!handle_manager_create_handle(manager.get(), &mine[i % 2], &handle)) continue;
                handle_manager_release(manager.get(), handle);
                void *context = handle_manager_acquire(manager.get(), handle);
                if (context != &mine[i % 2]) ++wrong;
                if (context != nullptr) handle_manager_release(manager.get(), handle);
                // Destroying must return this thread's context. Afterwards the handle must resolve
                // to nothing, even if another thread has already reused its slot.
                if (handle_manager_destroy_handle(manager.get(), handle) != &mine[i % 2]) ++wrong;
                if (handle_manager_acquire(manager.get(), handle) != nullptr) ++wrong;
            }
        });
    }
    for (std::thread &w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
    // All slots are free again.
    std::vector<handle_t> all;
    handle_t handle{};
    int dummy = 0;
    // Creating until failure counts the free slots. All server_max_clients must be available
    // again, showing that every destroy freed its slot.
    while (handle_manager_create_handle(manager.get(), &dummy, &handle)) {
        handle_manager_release(manager.get(), handle);
        all.push_back(handle);
    }
    EXPECT_EQ(int(all.size()), server_max_clients);
    handle_manager_destroy(manager.get());
}

} // namespace
