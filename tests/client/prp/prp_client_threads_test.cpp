// Commands, subscription processing, timesync and reconnect on four threads at once.
#include <thread>

#include "tests/client/prp/prp_client_fixture.h"

namespace {

using namespace prp_client_test;

// Four threads share one client; each counts its successes in an atomic and checks every result
// against `allowed`.
TEST(PrpClientThreads, CommandsProcessingTimesyncAndReconnectTogether) {
    fakeprp::server server;
    ASSERT_TRUE(server.ok());
    std::atomic<int> packages{0};
    prp_client_config_t config = config_for(server.url());
    // The counter is atomic because the callback runs on the processing thread.
    config.stream_callback = [](uint32_t, const void *, void *u) { ++*static_cast<std::atomic<int> *>(u); };
    config.stream_user = &packages;
    counting_allocator alloc;
    log_capture logs;
    client_holder h;
    ASSERT_EQ(h.create(config, logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_t *client = h.client;

    constexpr int kRounds = 40;
    std::atomic<int> commands_ok{0}, timesyncs_ok{0}, reconnects_ok{0};
    std::atomic<bool> stop{false};
    // A result a call may give while another thread reconnects.
    auto allowed = [](prp_error_enum_t e) {
        // Any of these four results is accepted while another thread reconnects; anything else
        // fails the test.
        return e == PRP_ERROR_ENUM_NO_ERROR || e == PRP_ERROR_ENUM_CONNECTION_FAILED || e == PRP_ERROR_ENUM_INTERNAL ||
               e == PRP_ERROR_ENUM_OPERATION_FAILED;
    };
    std::thread commands([&] {
        for (int i = 0; i < kRounds; ++i) {
            const prp_error_enum_t e = prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT);
            EXPECT_TRUE(allowed(e)) << e;
            commands_ok += e == PRP_ERROR_ENUM_NO_ERROR;
        }
    });
    std::thread processing([&] {
        while (!stop) {
            transport_wait_object_t *object = prp_client_acquire_wait_object(client);
            if (object) {
                // A nullptr wait object, which a reconnect can leave for a moment, skips the wait
                // but still processes.
                transport_wait(&object, 1, 2000, nullptr);
                prp_client_release_wait_object(client);
            }
            EXPECT_TRUE(allowed(prp_client_process_subscriptions(client)));
        }
    });
    std::thread timesync([&] {
        for (int i = 0; i < kRounds; ++i) {
            prp_client_timesync_data_t data{};
            const prp_error_enum_t e = prp_client_timesync(client, &data);
            EXPECT_TRUE(allowed(e)) << e;
            timesyncs_ok += e == PRP_ERROR_ENUM_NO_ERROR;
        }
    });
    std::thread reconnect([&] {
        // Five reconnects (40 / 8), each followed by a push of a bare gaze package so processing
        // has something to read.
        for (int i = 0; i < kRounds / 8; ++i) {
            reconnects_ok += prp_client_reconnect(client, nullptr, nullptr) == PRP_ERROR_ENUM_NO_ERROR;
            server.push({[] {
                prp_message_t m;
                prp_init_message(&m);
                m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
                m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
                return m;
            }()});
        }
    });
    commands.join();
    timesync.join();
    reconnect.join();
    // Stop is raised only after the other three threads end, so processing runs for as long as any
    // of them does.
    stop = true;
    processing.join();
    // Every reconnect must succeed, even with commands, timesync and processing running beside it.
    EXPECT_EQ(reconnects_ok, kRounds / 8);
    EXPECT_GT(commands_ok, 0);
    EXPECT_GT(timesyncs_ok, 0);
    // Afterwards the client is whole: a command and a timesync on one thread.
    EXPECT_EQ(prp_client_stream_stop(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_timesync_data_t data{};
    EXPECT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_NO_ERROR);
}

} // namespace
