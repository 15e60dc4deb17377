// The client against an in-process server at a "prp-embedded://" URL: pointer records both ways,
// the server pumped from the wait hook, every record released exactly once.
#include "tests/client/prp/prp_client_fixture.h"

namespace {

using namespace prp_client_test;

// Collects the gaze time stamp of each package the client hands to the stream callback, in arrival
// order. The stream id argument is ignored and every package is read as a gaze point, so the tests
// here push only gaze packages.
struct timestamps {
    std::vector<int64_t> seen;
    static void stream(uint32_t, const void *package, void *user) {
        static_cast<timestamps *>(user)->seen.push_back(
            static_cast<const prp_stream_union_t *>(package)->gaze_point.timestamp_us);
    }
};

class PrpClientEmbedded : public ::testing::Test {
protected:
    // The server pointer passed to config_for installs the wait hook that pumps this in-process
    // server while the client waits. Waiting for one subscriber means the client's package channel
    // is attached before any test pushes packages.
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        prp_client_config_t config = config_for(server.url(), &server);
        config.stream_callback = timestamps::stream;
        config.stream_user = &t;
        ASSERT_EQ(h.create(config, logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_NO_ERROR);
        ASSERT_TRUE(server.wait_subscribers(1));
    }
    // The client is destroyed here, and h.client cleared, so the holder's destructor does not
    // destroy it a second time. The double-release check comes after the destroy so that it also
    // covers any records released while the client shuts down.
    void TearDown() override {
        prp_client_destroy(h.client);
        h.client = nullptr;
        EXPECT_EQ(server.double_releases(), 0);
    }
    // The server must be pumped first: it moves pushed records onto the channel, and only then can
    // the client's pass over its subscriptions find them.
    void process() {
        server.pump();
        ASSERT_EQ(prp_client_process_subscriptions(h.client), PRP_ERROR_ENUM_NO_ERROR);
    }

    // Members are destroyed in reverse order, so the server outlives the client holder, and every
    // record the client still holds at destruction goes back to a live server.
    fakeprp::server server{{.embedded = true}};
    counting_allocator alloc;
    log_capture logs;
    client_holder h;
    timestamps t;
};

// One request is sent while the client is created, with transaction id 1. The get and the stream
// start here are therefore requests two and three, and the start carries id 3.
TEST_F(PrpClientEmbedded, RequestsTravelAsPointersAndEveryAnswerIsReleasedOnce) {
    EXPECT_TRUE(h.client->embedded);
    std::string name;
    server.on_request([](auto &) {
        fakeprp::reply reply;
        // Only the get answer gets a device name; the stream-start answer keeps the server's
        // default content.
        reply.fill = [](prp_message_t &response) {
            if (response.operation == PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE)
                std::strcpy(response.property_get_response.value.device_name, "embedded");
        };
        return reply;
    });
    EXPECT_EQ(prp_client_property_get(h.client, PRP_PROPERTY_ENUM_DEVICE_NAME,
                                      [](const prp_property_union_t *v, void *u) {
                                          *static_cast<std::string *>(u) = v->device_name;
                                      },
                                      &name),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(name, "embedded");
    EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].message().command_request.command, PRP_COMMAND_ENUM_STREAM_START);
    EXPECT_EQ(requests[2].message().transaction_id, 3u);
    // Three records went out, one per request, and all three came back.
    EXPECT_EQ(server.records_sent(), 3);
    EXPECT_EQ(server.records_released(), 3);
}

// Each row scripts the answer to one stream start and names the result the client must return.
// After each row, the equality of released and sent records shows that split, stale, refused,
// mismatched and unreadable records are all given back.
TEST_F(PrpClientEmbedded, SplitStaleAndRefusedAnswers) {
    struct row {
        const char *what;
        fakeprp::reply reply;
        prp_error_enum_t result;
    };
    const std::vector<row> rows = {
        {"record in two reads", {.split = true}, PRP_ERROR_ENUM_NO_ERROR},
        {"late answer first", {.stale_first = true}, PRP_ERROR_ENUM_NO_ERROR},
        {"refusal", {.kind = fakeprp::reply::refuse, .error = PRP_ERROR_ENUM_OPERATION_FAILED},
         PRP_ERROR_ENUM_OPERATION_FAILED},
        {"newer id", {.transaction_offset = 2}, PRP_ERROR_ENUM_INTERNAL},
        {"record without a message", {.kind = fakeprp::reply::garbage}, PRP_ERROR_ENUM_CONNECTION_FAILED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.reply.kind == fakeprp::reply::garbage) {
            // Nothing usable comes: the wait runs to its (short) deadline.
            prp_client_t *client = h.client;
            // The fixture's three-second answer deadline is cut to 0.3 s, so this row fails with a
            // connection error after a short wait.
            client->timeouts.response_us = 300'000;
        }
        // Capturing the row by reference is sound because the script is replaced before the loop
        // moves to the next row.
        server.on_request([&](auto &) { return r.reply; });
        EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), r.result);
        // Timeouts are restored on every row so the following stop uses the normal deadline.
        h.client->timeouts = test_timeouts();
        server.on_request(nullptr);
        // A plain stop succeeding after each row shows the client recovers from every one of these
        // answers.
        EXPECT_EQ(prp_client_stream_stop(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(server.records_released(), server.records_sent());
    }
}

TEST_F(PrpClientEmbedded, PackagesAreDispatchedAndReleasedWhetherOrNotAnyoneListens) {
    server.push({gaze(1), gaze(2)});
    process();
    EXPECT_EQ(t.seen, (std::vector<int64_t>{1, 2}));
    // A record split across reads is completed by the next read.
    server.push({gaze(3), gaze(4)}, fakeprp::push_shape::split);
    ASSERT_EQ(prp_client_process_subscriptions(h.client), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(t.seen, (std::vector<int64_t>{1, 2, 3}));
    process();
    EXPECT_EQ(t.seen, (std::vector<int64_t>{1, 2, 3, 4}));
    // Operations without a callback: still released.
    prp_message_t notification;
    prp_init_message(&notification);
    notification.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
    prp_message_t odd;
    prp_init_message(&odd);
    odd.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    server.push({notification, odd});
    process();
    EXPECT_EQ(server.records_released(), server.records_sent());
    // With nothing pending, the embedded pass called directly also reports no error.
    EXPECT_EQ(prp_client_process_subscriptions_embedded(h.client), PRP_ERROR_ENUM_NO_ERROR);
}

TEST_F(PrpClientEmbedded, ReconnectStartsWithEmptyRecords) {
    // Half a package record is held when the channels are replaced.
    server.push({gaze(5)}, fakeprp::push_shape::split);
    ASSERT_EQ(prp_client_process_subscriptions(h.client), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_NE(h.client->subscription_record.fill, 0u);
    // Reconnect empties the record. Gaze 5 is never dispatched, and only 6 appears afterwards.
    ASSERT_EQ(prp_client_reconnect(h.client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(h.client->subscription_record.fill, 0u);
    // The new channel subscribes again, and pushes must wait for it.
    ASSERT_TRUE(server.wait_subscribers(1));
    server.push({gaze(6)});
    process();
    EXPECT_EQ(t.seen, std::vector<int64_t>{6});
    // The record the old channel never finished is the server's to reclaim; the rest came back.
    EXPECT_EQ(server.records_released(), server.records_sent() - 1);
}

TEST_F(PrpClientEmbedded, TimesyncTravelsAsBytes) {
    prp_client_timesync_data_t data{};
    EXPECT_EQ(prp_client_timesync(h.client, &data), PRP_ERROR_ENUM_NO_ERROR);
    // Timesync opens one connection of the timesync transport mode, even with an embedded URL.
    EXPECT_EQ(server.connections(TRANSPORT_MODE_PRP_TIMESYNC), 1);
}

} // namespace
