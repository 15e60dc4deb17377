// Clock exchanges on the timesync channel: the readings, the channel's life, and each failure.
#include "tests/client/prp/prp_client_fixture.h"

namespace {

using namespace prp_client_test;

// Passed to the server below as clock_offset_us, so the readings must bracket the server's time
// shifted by this much.
constexpr int64_t kServerAhead = 5'000'000'000; // the server's clock runs 5000 s ahead

class PrpClientTimesync : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        ASSERT_EQ(h.create(config_for(server.url()), logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_NO_ERROR);
    }
    prp_error_enum_t exchange(prp_client_timesync_data_t *data) { return prp_client_timesync(h.client, data); }
    // Transaction ids of the requests recorded on the timesync channel, in the order the server
    // kept them.
    std::vector<uint32_t> sequence_numbers() {
        std::vector<uint32_t> out;
        for (const auto &r : server.requests())
            if (r.channel == TRANSPORT_MODE_PRP_TIMESYNC) out.push_back(r.message().transaction_id);
        return out;
    }
    // The answer to timesync request `n` (counted from 1) gets `reply`; the others the default.
    void on_exchange(uint32_t n, fakeprp::reply reply) {
        // Replaces the server's whole handler: only the timesync request with transaction id `n`
        // gets `reply`, every other request the default reply.
        server.on_request([n, reply](const fakeprp::request_record &r) {
            return r.channel == TRANSPORT_MODE_PRP_TIMESYNC && r.message().transaction_id == n ? reply : fakeprp::reply{};
        });
    }

    fakeprp::server server{{.clock_offset_us = kServerAhead}};
    counting_allocator alloc;
    log_capture logs;
    client_holder h;
};

TEST_F(PrpClientTimesync, ReadingsBracketTheServersClockOnOneChannel) {
    // Request and response times are the client's; the server time must fall between them shifted
    // by the offset.
    for (int i = 0; i < 3; ++i) {
        prp_client_timesync_data_t data{};
        ASSERT_EQ(exchange(&data), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_LE(data.request_time_us, data.response_time_us);
        EXPECT_GE(int64_t(data.server_time_us), int64_t(data.request_time_us) + kServerAhead);
        EXPECT_LE(int64_t(data.server_time_us), int64_t(data.response_time_us) + kServerAhead);
    }
    EXPECT_EQ(server.connections(TRANSPORT_MODE_PRP_TIMESYNC), 1) << "opened once, on first use";
    // Transaction ids start at 1 and rise by one for each exchange.
    EXPECT_EQ(sequence_numbers(), (std::vector<uint32_t>{1, 2, 3}));
    const auto requests = server.requests();
    const prp_message_t &first = requests[1].message();
    EXPECT_EQ(first.operation, PRP_OPERATION_ENUM_COMMAND_REQUEST);
    EXPECT_EQ(first.command_request.command, PRP_COMMAND_ENUM_TIMESYNC);
    EXPECT_EQ(logs.size(), 0u);
}

TEST_F(PrpClientTimesync, LateAnswerIsDiscardedAndOnlyTheNextSequenceCounts) {
    // The first answer is sent 500 ms late while the client waits only 200 ms for it.
    on_exchange(1, fakeprp::reply{.delay_ms = 500});
    // Writes the client's time-out directly and puts the test value back right after the failed
    // exchange.
    h.client->timeouts.timesync_answer_us = 200'000;
    // Marker values show the output is left alone on failure.
    prp_client_timesync_data_t data{1, 2, 3};
    EXPECT_EQ(exchange(&data), PRP_ERROR_ENUM_OPERATION_FAILED);
    h.client->timeouts.timesync_answer_us = test_timeouts().timesync_answer_us;
    EXPECT_EQ(data.server_time_us, 3u) << "the output is written only on success";
    // The late answer must have reached the client before the next exchange, so that exchange has
    // to pass over it.
    ASSERT_TRUE(server.wait_answers(2)); // the late answer has gone out
    ASSERT_EQ(exchange(&data), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_GE(int64_t(data.server_time_us), int64_t(data.request_time_us) + kServerAhead);
    // The failed exchange was not retried: only ids 1 and 2 went out.
    EXPECT_EQ(sequence_numbers(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(server.connections(TRANSPORT_MODE_PRP_TIMESYNC), 1) << "a time-out leaves the channel open";
}

TEST_F(PrpClientTimesync, StaleAnswerInFrontOfTheRightOneIsSkipped) {
    // Before the answer to exchange 2 the server sends a stale one, which the client must skip.
    on_exchange(2, fakeprp::reply{.stale_first = true});
    prp_client_timesync_data_t data{};
    ASSERT_EQ(exchange(&data), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(exchange(&data), PRP_ERROR_ENUM_NO_ERROR);
}

TEST_F(PrpClientTimesync, ClosedChannelIsReopenedWithinTheExchange) {
    prp_client_timesync_data_t data{};
    ASSERT_EQ(exchange(&data), PRP_ERROR_ENUM_NO_ERROR);
    server.drop_clients();
    // The channel dropped after the first exchange is reopened inside the second call, which still
    // succeeds.
    ASSERT_EQ(exchange(&data), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(server.connections(TRANSPORT_MODE_PRP_TIMESYNC), 2);
}

TEST_F(PrpClientTimesync, UnusableAnswersFailAndTheNextExchangeStartsClean) {
    struct row {
        const char *what;
        fakeprp::reply reply;
        const char *logged;
    };
    const std::vector<row> rows = {
        {"error answer", {.error = PRP_ERROR_ENUM_NOT_SUPPORTED}, "PRP_ERROR_ENUM_NOT_SUPPORTED (00000002)"},
        {"refusal", {.kind = fakeprp::reply::refuse, .error = PRP_ERROR_ENUM_OPERATION_FAILED},
         "PRP_ERROR_ENUM_OPERATION_FAILED (00000007)"},
        {"newer sequence number", {.transaction_offset = 3}, "PRP_ERROR_ENUM_INTERNAL (00000001)"},
        {"bytes that are no frame", {.kind = fakeprp::reply::garbage}, "PRP_ERROR_ENUM_INTERNAL (00000001)"},
        {"closed instead", {.kind = fakeprp::reply::close}, "PRP_ERROR_ENUM_OPERATION_FAILED (00000007)"},
    };
    // `n` goes up twice per row: once for the bad exchange, then once for the good one after it,
    // so each row targets the next id to be sent; e.g. row 1 uses 1 and 2, row 2 uses 3 and 4.
    uint32_t n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Cleared per row so each row's log checks see only its own lines.
        logs.lines.clear();
        on_exchange(++n, r.reply);
        prp_client_timesync_data_t data{7, 7, 7};
        // Every kind of unusable answer is reported as operation failed, with the row's specific
        // error logged first.
        EXPECT_EQ(exchange(&data), PRP_ERROR_ENUM_OPERATION_FAILED);
        EXPECT_EQ(data.server_time_us, 7u);
        EXPECT_TRUE(logs.has(r.logged));
        EXPECT_TRUE(logs.has("PRP_ERROR_ENUM_OPERATION_FAILED (00000007)"));
        ++n;
        // The exchange right after a bad answer must succeed on its own.
        ASSERT_EQ(exchange(&data), PRP_ERROR_ENUM_NO_ERROR) << "nothing of the bad answer is left";
    }
}

TEST(PrpClientTimesyncOpen, NoTimesyncServerIsOperationFailedAfterConnectionFailed) {
    fakeprp::server server({.timesync_url = "prp-internal://nobody-keeps-time-here"});
    counting_allocator alloc;
    log_capture logs;
    client_holder h;
    // Create succeeds though the timesync server cannot be reached, since the channel opens only
    // on first use.
    ASSERT_EQ(h.create(config_for(server.url()), logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_timesync_data_t data{};
    EXPECT_EQ(prp_client_timesync(h.client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);
    ASSERT_GE(logs.lines.size(), 2u);
    // The open failure is logged as connection failed, followed by the operation failed that the
    // call returns.
    EXPECT_EQ(logs.lines[logs.lines.size() - 2].text, "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)");
    EXPECT_EQ(logs.lines.back().text, "PRP_ERROR_ENUM_OPERATION_FAILED (00000007)");
    EXPECT_EQ(logs.lines.back().function, "prp_client_timesync");
}

} // namespace
