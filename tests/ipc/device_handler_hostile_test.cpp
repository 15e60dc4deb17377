// The handler under clients that misbehave: large answers pipelined to a client that never reads
// them, and subscriptions churning while the command thread is held by a slow command.
#include "tests/ipc/device_handler_fixture.h"

namespace {

using namespace device_handler_test;
using HandlerHostile = HandlerFixture;

size_t live_blocks(served &s) {
    std::lock_guard<std::mutex> lock(s.allocator.mutex);
    return s.allocator.live.size();
}

// Sixteen files of 64 KiB per answer, asked for again and again by a client that reads nothing:
// it is dropped, everyone else is served meanwhile, and every copy and message comes back.
TEST_F(HandlerHostile, LogsPipelinedToANonReader) {
    const size_t before = settled_blocks();
    fake_platmod::answer big;
    big.bytes.assign(64 * 1024, 0x5A);
    big.entries = 16;
    s.fake().set_answer("log_files_retrieve", big);
    prp_client b;
    ASSERT_TRUE(b.connect(url));
    for (int i = 0; i < 24; ++i) ASSERT_NE(a.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE)), 0u);
    for (int i = 0; i < 10; ++i) {
        auto answer = b.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
        ASSERT_TRUE(answer) << "the other client waited behind the non-reader, round " << i;
        EXPECT_EQ(answer->message.property_get_response.error, PRP_ERROR_ENUM_NO_ERROR);
    }
    b.set_timeout(30000);
    EXPECT_TRUE(qivra_test::wait_for([&] { return server_client_count(device->prp_server, CLIENT_TYPE_COMMAND) == 1; },
                                     30000))
        << "the non-reader is still connected";
    EXPECT_TRUE(s.pool_full(device));
    EXPECT_TRUE(qivra_test::wait_for([&] { return live_blocks(s) == before; }, 60000)); // a slow sanitizer build on two cores needs more than the default
    EXPECT_TRUE(b.timesync());
}

// While one client's command holds the command thread for two seconds, others start and stop
// streams and one leaves holding them. Throughout, one client keeps each stream, so the module
// is subscribed once and unsubscribed once per stream, when that client finally stops.
TEST_F(HandlerHostile, SubscriptionChurnDuringASlowCommand) {
    const prp_stream_enum_t streams[] = {PRP_STREAM_ENUM_GAZE_POINT, PRP_STREAM_ENUM_GAZE_ORIGIN};
    for (prp_stream_enum_t id : streams)
        ASSERT_EQ(error_of(stream(a, PRP_COMMAND_ENUM_STREAM_START, id)), PRP_ERROR_ENUM_NO_ERROR);
    prp_client slow, churn, leaver;
    ASSERT_TRUE(slow.connect(url));
    ASSERT_TRUE(churn.connect(url));
    ASSERT_TRUE(leaver.connect(url));
    s.fake().set_delay("command_calibration_compute_and_apply", std::chrono::milliseconds(2000));
    slow.set_timeout(20000);
    churn.set_timeout(20000);
    leaver.set_timeout(20000);
    const uint32_t held = slow.send(prp_test::make_command(PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY));
    ASSERT_TRUE(s.fake().wait_called("command_calibration_compute_and_apply"));
    std::vector<uint32_t> sent;
    for (int round = 0; round < 3; ++round) {
        for (prp_stream_enum_t id : streams) {
            for (prp_command_enum_t command : {PRP_COMMAND_ENUM_STREAM_START, PRP_COMMAND_ENUM_STREAM_STOP}) {
                prp_message_t m = prp_test::make_command(command);
                m.command_request.request.stream = id;
                sent.push_back(churn.send(m));
            }
        }
    }
    for (prp_stream_enum_t id : streams) {
        prp_message_t m = prp_test::make_command(PRP_COMMAND_ENUM_STREAM_START);
        m.command_request.request.stream = id;
        leaver.send(m);
    }
    leaver.close();
    ASSERT_TRUE(slow.wait_response(held));
    for (uint32_t id : sent) {
        auto answer = churn.wait_response(id);
        ASSERT_TRUE(answer) << id;
        EXPECT_EQ(answer->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR) << id;
    }
    EXPECT_EQ(s.fake().count("stream_gaze_point_unsubscribe"), 0);
    for (prp_stream_enum_t id : streams)
        EXPECT_EQ(error_of(stream(a, PRP_COMMAND_ENUM_STREAM_STOP, id)), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(s.fake().count("stream_gaze_point_subscribe"), 1);
    EXPECT_EQ(s.fake().count("stream_gaze_origin_subscribe"), 1);
    EXPECT_EQ(s.fake().count("stream_gaze_point_unsubscribe"), 1);
    EXPECT_EQ(s.fake().count("stream_gaze_origin_unsubscribe"), 1);
    EXPECT_EQ(s.subscriptions(device), 0);
}

} // namespace
