// Clock exchanges on the tracker's timesync connection: a unix socket stream (replies framed by
// 18 bytes) and, for trackers on TCP, UDP datagrams.
#include <chrono>

#include "tests/client/legacy/tracker_fixture.h"

namespace legacy_test {
namespace {

class timesync_test : public tracker_fixture {
protected:
    void SetUp() override {
        tracker_fixture::SetUp();
        ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    }
    void answers(sim_timesync_fault_kind_t kind, uint32_t count) {
        ASSERT_EQ(sim_socket_server_timesync_fault(server, kind, count), SIM_ERROR_NONE);
    }
    unsigned timesync_accepts() const { return sim_socket_server_accept_count(server, 3); }
};

TEST_F(timesync_test, ExchangeGivesTheTrackerClockBetweenTheHostTimes) {
    tracker_timesync_t out{};
    ASSERT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_NO_ERROR);
    EXPECT_LE(out.system_request_time_us, out.system_response_time_us);
    const auto device_now = int64_t(sim_tracker_clock_us(sim));
    EXPECT_GT(out.tracker_time_us, int64_t(profile.clock_start_us));
    EXPECT_LE(out.tracker_time_us, device_now);
    EXPECT_EQ(timesync_accepts(), 1u);
    // The second exchange reuses the connection, also with a stale answer waiting on it.
    answers(SIM_TIMESYNC_TWICE, 1);
    ASSERT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(timesync_accepts(), 1u);
    EXPECT_EQ(tracker->timesync_id, 3u);
}

TEST_F(timesync_test, ASplitAnswerIsJoined) {
    answers(SIM_TIMESYNC_SPLIT, 1);
    tracker_timesync_t out{};
    EXPECT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_NO_ERROR);
    EXPECT_GT(out.tracker_time_us, 0);
}

// Two sends go unanswered; the third is answered within the same call (about 2 s).
TEST_F(timesync_test, TwoDroppedSendsThenAnAnswer) {
    answers(SIM_TIMESYNC_DROP, 2);
    tracker_timesync_t out{};
    const int64_t before = int64_t(sif_get_timestamp_us(nullptr));
    ASSERT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_NO_ERROR);
    // Taken in this call, before the first send: two unanswered seconds lie between it and the
    // answer (a loaded machine may only make them longer).
    EXPECT_GE(out.system_request_time_us, before);
    EXPECT_GE(out.system_response_time_us - out.system_request_time_us, 1900000);
    EXPECT_EQ(tracker->timesync_id, 1u); // every attempt of one call sends the same id
}

TEST_F(timesync_test, BadAnswersFailAndCloseTheConnection) {
    const struct {
        sim_timesync_fault_kind_t kind;
        const char *what;
    } cases[] = {
        {SIM_TIMESYNC_WRONG_ID, "another id"},
        {SIM_TIMESYNC_KIND_2, "a version answer"},
        {SIM_TIMESYNC_SHORT, "17 bytes, never completed (one second)"},
    };
    unsigned accepts = 0;
    for (const auto &c : cases) {
        answers(c.kind, 1);
        tracker_timesync_t out{};
        EXPECT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_OPERATION_FAILED) << c.what;
        EXPECT_EQ(tracker->timesync_client, nullptr) << c.what;
        EXPECT_EQ(timesync_accepts(), ++accepts) << c.what;
    }
    // A 19-byte answer on a stream is a whole answer and one stray byte: the answer counts, and
    // the byte is read away before the next exchange.
    answers(SIM_TIMESYNC_LONG, 1);
    tracker_timesync_t out{};
    EXPECT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_timesync(tracker, nullptr), TRACKER_ERROR_INTERNAL);
}

// Three unanswered sends: the one multi-second wait of this suite (3 s).
TEST_F(timesync_test, SilentTrackerFailsAfterThreeSendsAndTheNextCallReconnects) {
    answers(SIM_TIMESYNC_DROP, 3);
    tracker_timesync_t out{};
    EXPECT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(tracker->timesync_client, nullptr);
    EXPECT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(timesync_accepts(), 2u);
}

TEST_F(timesync_test, DisconnectClosesTheTimesyncConnection) {
    tracker_timesync_t out{};
    ASSERT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_NO_ERROR);
    ASSERT_NE(tracker->timesync_client, nullptr);
    ASSERT_EQ(tracker_reconnect(tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker->timesync_client, nullptr);
    ASSERT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(timesync_accepts(), 2u);
}

// A tracker on TCP: commands on port 4455, clock exchanges as UDP datagrams to port 4457, here
// on a loopback address of this process's own.
class udp_timesync_test : public tracker_fixture {
protected:
    void SetUp() override {
        const unsigned pid = unsigned(getpid());
        address = "127." + std::to_string(1 + pid % 250) + "." + std::to_string((pid / 250) % 250) + ".9";
        profile_address = address;
        sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
        sim_block.reset(std::malloc(sim_tracker_size()));
        ASSERT_EQ(sim_tracker_create(sim_block.get(), sim_tracker_size(), &profile, nullptr, nullptr, &sim),
                  SIM_ERROR_NONE);
        sim_socket_config_t config;
        sim_socket_config_default(&config, nullptr);
        config.name = nullptr;
        config.address = profile_address.c_str();
        server_block.reset(std::malloc(sim_socket_server_size()));
        ASSERT_EQ(sim_socket_server_create(server_block.get(), sim_socket_server_size(), sim, &config, &server),
                  SIM_ERROR_NONE);
        std::snprintf(config_record.url, sizeof config_record.url, "vok-tcp://%s", address.c_str());
        ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    }
    std::string address, profile_address;
};

TEST_F(udp_timesync_test, ExchangesAsDatagrams) {
    tracker_timesync_t out{};
    ASSERT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_NO_ERROR);
    EXPECT_GT(out.tracker_time_us, 0);
    // A datagram of another size is no answer.
    ASSERT_EQ(sim_socket_server_timesync_fault(server, SIM_TIMESYNC_LONG, 1), SIM_ERROR_NONE);
    EXPECT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(tracker_timesync(tracker, &out), TRACKER_ERROR_NO_ERROR);
}

}  // namespace
}  // namespace legacy_test
