// The library's embedded server (API 33, no threads) stepped by its owner and reached by the
// library's own PRP client over "prp-embedded://": device connect, requests and answers as
// pointer records, timesync as serialized bytes, packages handed over to the one subscriber, and
// a peer of another process refused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "client/prp/prp_client.h"
#include "tests/ipc/zozo_test_support.h"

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
        pr_ipc_util::scoped_lock_t lock(device->subscription_mutex);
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

} // namespace
