// The library's embedded server (API 33, no threads) stepped by its owner and reached by the
// library's own PRP client over "prp-embedded://": device connect, requests and answers as
// pointer records, timesync as serialized bytes, packages handed over to the one subscriber, and
// a peer of another process refused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/prp/prp_client.h"
#include "ipc/device_forwarding.h"
#include "tests/ipc/zozo_hostile_cases.h"
#include "tests/ipc/zozo_test_support.h"
#include "tests/support/transport/test_peers.h"

namespace {

using namespace zozo_test;

void *heap_alloc(void *, size_t size) { return std::malloc(size); }
void heap_free(void *, void *block) { std::free(block); }
void quiet(logging_level, void *, const char *, const char *, logging_tag_list, const logging_metadata *) {}

void step_server(void *server) { zozo_embedded_manually_receive_and_process_commands(static_cast<zozo_t *>(server)); }

struct stream_log {
    std::vector<uint32_t> streams;
    std::vector<int64_t> gaze_times;
    static void on_stream(uint32_t stream, const void *package, void *user) {
        auto *self = static_cast<stream_log *>(user);
        self->streams.push_back(stream);
        if (stream == PRP_STREAM_ENUM_GAZE_POINT)
            self->gaze_times.push_back(static_cast<const prp_stream_union_t *>(package)->gaze_point.timestamp_us);
    }
};

class ZozoEmbedded : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
        serial = unique_serial("legacy");
        url = s.add(serial, 7);
        ASSERT_NE(s.device(serial), nullptr);
    }
    void TearDown() override {
        if (client != nullptr) prp_client_destroy(client);
    }
    prp_error_enum_t connect() {
        prp_client_config_t config{};
        std::snprintf(config.url, sizeof config.url, "%s", url.c_str());
        config.wait_hook = step_server;
        config.wait_user = s.server();
        config.stream_callback = stream_log::on_stream;
        config.stream_user = &streams;
        storage = std::make_unique<uint8_t[]>(sizeof(prp_client_t) + alignof(prp_client_t));
        void *aligned = storage.get();
        size_t space = sizeof(prp_client_t) + alignof(prp_client_t);
        std::align(alignof(prp_client_t), sizeof(prp_client_t), aligned, space);
        return prp_client_create(&client, aligned, sizeof(prp_client_t), &config, {quiet, 0, "test", nullptr},
                                 {nullptr, heap_alloc, heap_free}, nullptr, nullptr);
    }
    // Enters the client's subscription connection for gaze points `times` times in the table.
    bool subscribe_gaze(device_t *device, int times = 1) {
        handle_t handle{};
        if (!server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, 0, &handle)) return false;
        sif_mutex_guard lock(device->subscription_mutex);
        for (int i = 0; i < times; ++i)
            device->subscriptions[device->subscription_count++] = {handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT};
        return true;
    }
    served s{false};
    std::string serial;
    std::string url;
    std::unique_ptr<uint8_t[]> storage;
    prp_client_t *client = nullptr;
    stream_log streams;
};

// The embedded server runs on its owner's processing calls: records it has no message for are
// dropped because the application's processing fell behind, and the line says so, naming the URL
// the owner gave the tracker (no runtime is involved).
TEST_F(ZozoEmbedded, DroppedRecordsAreSaidAsTheApplicationsProcessingFallingBehind) {
    zozo_embedded_name_tracker(s.server(), "qivra-zvp://named");
    device_t *device = s.device(serial);
    std::vector<prp_message_t *> taken;
    while (prp_message_t *m = device_take_message(device, "test", "test")) taken.push_back(m);
    const platmod_stream_gaze_point_t point{1, 1, 0.5f, 0.5f};
    gaze_point_callback(&point, device);
    for (prp_message_t *m : taken) device_return_message(device, m);
    const std::vector<std::string> lines = s.log.all();
    int said = 0;
    for (const std::string &l : lines) {
        if (l.find("Dropped 1 gaze_point records") == std::string::npos) continue;
        ++said;
        EXPECT_NE(l.find("\"qivra-zvp://named\""), std::string::npos) << l;
        EXPECT_NE(l.find("the application's processing fell behind the tracker"), std::string::npos) << l;
        EXPECT_EQ(l.find("runtime"), std::string::npos) << l;
    }
    EXPECT_EQ(said, 1);
}

TEST_F(ZozoEmbedded, ServesTheLibraryClientInProcess) {
    EXPECT_EQ(url, "prp-embedded://" + serial);
    ASSERT_EQ(connect(), PRP_ERROR_ENUM_NO_ERROR);
    device_t *device = s.device(serial);
    // The embedded subscription channel carries pointers too: it is a same-process channel.
    EXPECT_EQ(std::string(device->subscription_url).rfind("prp-embedded://", 0), 0u);

    prp_client_timesync_data_t sync{};
    s.fake().set_timestamp(4242);
    ASSERT_EQ(prp_client_timesync(client, &sync), PRP_ERROR_ENUM_NO_ERROR);

    // A command the device does not offer is answered through the pointer record and released.
    EXPECT_EQ(prp_client_command(client, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
              PRP_ERROR_ENUM_NOT_SUPPORTED);

    ASSERT_TRUE(subscribe_gaze(device));
    for (int i = 0; i < 3; ++i) {
        prp_message_t *message = device_take_message(device, "gaze_point", "test");
        ASSERT_NE(message, nullptr);
        message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        message->stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
        ASSERT_TRUE(device_publish(device, message, "gaze_point", "test"));
    }
    zozo_embedded_manually_process_subscriptions(s.server());
    ASSERT_TRUE(qivra_test::wait_for([&] {
        prp_client_process_subscriptions_embedded(client);
        return streams.streams.size() == 3;
    }));
    // Every record handed over came back through its release function.
    EXPECT_EQ(circular_buffer_count(&device->pool), device_message_count);
}

// Packages queued between two steps travel to the subscriber together and arrive whole, in
// order; every record comes back. A subscriber whose connection is gone gets nothing and the
// packages go back to the pool at once.
TEST_F(ZozoEmbedded, QueuedPackagesArriveInOrderAndComeBack) {
    ASSERT_EQ(connect(), PRP_ERROR_ENUM_NO_ERROR);
    device_t *device = s.device(serial);
    ASSERT_TRUE(subscribe_gaze(device));
    auto publish = [&](int64_t first, int n) {
        for (int i = 0; i < n; ++i) {
            prp_message_t *message = device_take_message(device, "gaze_point", "test");
            ASSERT_NE(message, nullptr) << i;
            message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
            message->stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
            message->stream_package.data.gaze_point.timestamp_us = first + i;
            ASSERT_TRUE(device_publish(device, message, "gaze_point", "test"));
        }
    };
    // More than one step hands over (it takes at most 128 packages).
    publish(0, 90);
    zozo_embedded_manually_process_subscriptions(s.server());
    publish(90, 80);
    zozo_embedded_manually_process_subscriptions(s.server());
    zozo_embedded_manually_process_subscriptions(s.server());
    ASSERT_TRUE(qivra_test::wait_for([&] {
        prp_client_process_subscriptions_embedded(client);
        return streams.gaze_times.size() >= 170;
    }));
    ASSERT_EQ(streams.gaze_times.size(), 170u);
    for (size_t i = 0; i < streams.gaze_times.size(); ++i)
        ASSERT_EQ(streams.gaze_times[i], int64_t(i));
    EXPECT_EQ(circular_buffer_count(&device->pool), device_message_count);

    prp_client_destroy(client);
    client = nullptr;
    publish(1000, 20);
    zozo_embedded_manually_process_subscriptions(s.server());
    EXPECT_TRUE(s.pool_full(device)) << "packages for a connection that is gone are given back";
}

// A second subscriber of the same stream in the embedded server gets nothing: one subscriber only.
TEST_F(ZozoEmbedded, OneSubscriberPerStream) {
    ASSERT_EQ(connect(), PRP_ERROR_ENUM_NO_ERROR);
    device_t *device = s.device(serial);
    ASSERT_TRUE(subscribe_gaze(device, 2));
    prp_message_t *message = device_take_message(device, "gaze_point", "test");
    message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    message->stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    device_publish(device, message, "gaze_point", "test");
    zozo_embedded_manually_process_subscriptions(s.server());
    EXPECT_EQ(s.log.count("Embedded streams (PRP_STREAM_ENUM_GAZE_POINT) only supports 1 subscriber, dropping package"), 1);
    ASSERT_TRUE(qivra_test::wait_for([&] {
        prp_client_process_subscriptions_embedded(client);
        return streams.streams.size() == 1;
    }));
}

// A peer of the embedded channels that writes the records itself: the handshake, stepped by
// hand, and requests as records pointing at messages of the test's own.
class record_peer {
public:
    record_peer(served &s, const std::string &url, uint32_t mode) : s_(s) {
        peer_ = transport_test::raw_peer::connect_abstract(url.substr(std::strlen("prp-embedded://")));
        peer_.send(transport_test::prp_hello(mode));
        s_.step();
        if (peer_.read_exact(4).size() != 4) return;
        const uint32_t pid = uint32_t(getpid());
        peer_.send(std::span(reinterpret_cast<const uint8_t *>(&pid), sizeof pid));
        s_.step();
        const std::vector<uint8_t> reply = peer_.read_available();
        if (reply.size() >= 4) std::memcpy(&index_, reply.data(), 4);
    }
    uint32_t index() const { return index_; }
    bool send(const prp_message_t *message) {
        const record_t record{message, nullptr, nullptr};
        return peer_.send(std::span(reinterpret_cast<const uint8_t *>(&record), sizeof record));
    }
    // Steps the server until the answer's record arrives; a copy of the answer, which goes back
    // through the record's release function.
    std::optional<prp_message_t> answer() {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 20 && bytes.size() < sizeof(record_t); ++i) {
            s_.step();
            const std::vector<uint8_t> more = peer_.read_available(5);
            bytes.insert(bytes.end(), more.begin(), more.end());
        }
        if (bytes.size() != sizeof(record_t)) return std::nullopt;
        record_t record{};
        std::memcpy(&record, bytes.data(), sizeof record);
        const prp_message_t copy = *record.message;
        record.release(const_cast<prp_message_t *>(record.message), record.user);
        return copy;
    }

private:
    struct record_t {
        const prp_message_t *message;
        void (*release)(prp_message_t *, void *);
        void *user;
    };
    served &s_;
    transport_test::raw_peer peer_;
    uint32_t index_ = UINT32_MAX;
};

// Responses, packages and notifications handed over on the command channel are refused as
// operations the server does not know, before device connect and after it; the server never
// frees their binary data (it is the sender's), every message comes back to the pool, and the
// library's client beside them is served throughout.
TEST_F(ZozoEmbedded, OperationsAClientMayNotSendAreRefused) {
    ASSERT_EQ(connect(), PRP_ERROR_ENUM_NO_ERROR);
    device_t *device = s.device(serial);
    prp_client_timesync_data_t sync{};
    // The client's timesync connection (opened on first use) is there before the count.
    ASSERT_EQ(prp_client_timesync(client, &sync), PRP_ERROR_ENUM_NO_ERROR);
    size_t blocks = 0;
    {
        std::lock_guard<std::mutex> lock(s.allocator.mutex);
        blocks = s.allocator.live.size();
    }
    auto sender_peer = std::make_unique<record_peer>(s, url, TRANSPORT_MODE_PRP_COMMAND);
    auto subscriber_peer = std::make_unique<record_peer>(s, device->subscription_url, TRANSPORT_MODE_PRP_SUBSCRIPTION);
    record_peer &sender = *sender_peer;
    record_peer &subscriber = *subscriber_peer;
    ASSERT_NE(sender.index(), UINT32_MAX);
    ASSERT_NE(subscriber.index(), UINT32_MAX);
    uint32_t transaction = 100;
    for (bool connected : {false, true}) {
        if (connected) {
            prp_message_t connect_request = prp_test::make_command(PRP_COMMAND_ENUM_DEVICE_CONNECT);
            connect_request.transaction_id = ++transaction;
            connect_request.command_request.request.device_connect.subscription_client_id = subscriber.index();
            ASSERT_TRUE(sender.send(&connect_request));
            auto paired = sender.answer();
            ASSERT_TRUE(paired);
            ASSERT_EQ(paired->operation, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
            ASSERT_EQ(paired->command_response.error, PRP_ERROR_ENUM_NO_ERROR);
        }
        for (hostile_cases::named_message sent : hostile_cases::operations_no_client_sends()) {
            SCOPED_TRACE(sent.name + (connected ? ", connected" : ", before device connect"));
            sent.message.transaction_id = ++transaction;
            ASSERT_TRUE(sender.send(&sent.message));
            auto refusal = sender.answer();
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->transaction_id, transaction);
            EXPECT_EQ(refusal->operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
            EXPECT_EQ(refusal->invalid_operation_id,
                      uint32_t(connected ? PRP_ERROR_ENUM_UNKNOWN_OPERATION : PRP_ERROR_ENUM_OPERATION_FAILED));
            EXPECT_EQ(prp_client_timesync(client, &sync), PRP_ERROR_ENUM_NO_ERROR);
            EXPECT_EQ(circular_buffer_count(&device->pool), device_message_count);
        }
    }
    // Once the two have left, the server holds what it held before them.
    sender_peer.reset();
    subscriber_peer.reset();
    auto live = [&] {
        std::lock_guard<std::mutex> lock(s.allocator.mutex);
        return s.allocator.live.size();
    };
    EXPECT_TRUE(qivra_test::wait_for([&] {
        s.step();
        return live() == blocks;
    })) << live() << " blocks, " << blocks << " before";
    std::lock_guard<std::mutex> lock(s.allocator.mutex);
    EXPECT_EQ(s.allocator.foreign_frees, 0);
}

// Pointer channels accept peers of this process only: a child process cannot connect.
TEST_F(ZozoEmbedded, AnotherProcessIsRefused) {
    const pid_t child = fork();
    if (child == 0) {
        alignas(16) uint8_t memory[sizeof(transport_client_t)];
        transport_client_t *peer = nullptr;
        const transport_error_t e = transport_client_create(&peer, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, 500000,
                                                            nullptr, nullptr, nullptr, nullptr, memory, sizeof memory,
                                                            {quiet, 0, "child", nullptr});
        _exit(e == TRANSPORT_ERROR_NO_ERROR ? 1 : 0);
    }
    int status = -1;
    // The server is stepped meanwhile, so a handshake would be answered if it were accepted.
    ASSERT_TRUE(qivra_test::wait_for([&] {
        s.step();
        return waitpid(child, &status, WNOHANG) == child;
    }));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(server_client_count(s.device(serial)->prp_server, CLIENT_TYPE_COMMAND), 0);
}

// Writes over the stack below the caller, where a returned call's locals were.
__attribute__((noinline)) void scribble_stack() {
    volatile uint8_t area[256 * 1024];
    for (size_t i = 0; i < sizeof area; ++i)
        area[i] = 0x5a;
}

// A request whose record waits in the server's bytes (no pool message for it) past the client's
// wait: when the pool has room again the server still serves the request the caller made, not
// whatever the caller's stack holds by then.
TEST_F(ZozoEmbedded, ARequestHeldPastTheCallersWaitIsServedAsMade) {
    // A second device that offers everything, so that a property read reaches the module.
    const std::string capable_serial = unique_serial("capable");
    s.fake().announce(9, capable(capable_serial));
    zozo_embedded_manually_receive_and_process_commands(s.server());
    device_t *device = s.device(capable_serial);
    ASSERT_NE(device, nullptr);
    url = std::string(s.server()->url_base) + capable_serial;
    ASSERT_EQ(connect(), PRP_ERROR_ENUM_NO_ERROR);
    client->timeouts.response_us = 200'000;

    // The request path is held: the pool has no message left for requests.
    std::vector<prp_message_t *> taken;
    while (circular_buffer_count(&device->pool) > device_message_count - device_request_share)
        taken.push_back(device_take_message(device, "hold", "test"));
    ASSERT_NE(taken.back(), nullptr);
    const int reads_before = s.fake().count("property_display_area_get");
    const auto keep = [](const prp_property_union_t *value, void *user) {
        *static_cast<prp_property_union_t *>(user) = *value;
    };
    prp_property_union_t read{};
    EXPECT_EQ(prp_client_property_get(client, PRP_PROPERTY_ENUM_DISPLAY_AREA, keep, &read),
              PRP_ERROR_ENUM_CONNECTION_FAILED)
        << "the wait ends with nothing served";
    scribble_stack();

    for (prp_message_t *message : taken)
        device_return_message(device, message);
    ASSERT_TRUE(qivra_test::wait_for([&] {
        zozo_embedded_manually_receive_and_process_commands(s.server());
        return s.fake().count("property_display_area_get") > reads_before;
    })) << "the held request reached the module as it was made";
    // The late answer is passed over; the next request gets its own.
    client->timeouts.response_us = 5'000'000;
    platmod_display_area_t area{};
    area.top_left[0] = 3;
    s.fake().set_value("display_area", area);
    ASSERT_EQ(prp_client_property_get(client, PRP_PROPERTY_ENUM_DISPLAY_AREA, keep, &read), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_FLOAT_EQ(read.display_area.top_left[0], 3);
}

} // namespace
