// The older-tracker client's object: creation, the channel upgrade, the post-connect callback,
// reconnection and destruction, against the simulated tracker's socket front end.
#include <chrono>

#include "tests/client/legacy/tracker_fixture.h"

namespace legacy_test {
namespace {

using connect_test = tracker_fixture;

// The upgrade request as a tracker reads it: header {'Q', tid 1, 0, operation 1000, 0, length},
// prefix, then one u32-vector field with the nine versions 0x10000..0x10008.
std::vector<uint8_t> golden_upgrade() {
    std::vector<uint8_t> b = {0, 0, 0, 0x51, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0x2F,
                              0, 0, 0x17, 0, 0, 0, 0x28, 0, 0, 0, 9};
    for (uint8_t minor = 0; minor <= 8; ++minor) b.insert(b.end(), {0, 1, 0, minor});
    return b;
}

TEST_F(connect_test, UpgradeSendsTheGoldenBytesAndKeepsTheChosenVersion) {
    // The fixture's simulator is swapped for one whose highest version is 0x10005, below the
    // client's highest offer. Each pointer is nulled after its destroy call so no stale handle is
    // left behind.
    sim_socket_server_destroy(server);
    server = nullptr;
    sim_tracker_destroy(sim);
    sim = nullptr;
    start_simulator([](sim_profile_t &p) { p.version_max = 0x10005; });
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->protocol_version, 0x10005u);
    sim_request_record_t record{};
    // Request 0 in the simulator's log is the upgrade. It is compared byte for byte, so any change
    // to field order or encoding in the client fails here.
    EXPECT_EQ(logged_request(0, &record), golden_upgrade());
    EXPECT_EQ(record.operation, 1000u);
    EXPECT_EQ(record.transaction, 1u);
}

TEST_F(connect_test, ArgumentChecksLogThroughTheCallersHook) {
    // Each call below breaks exactly one argument. out starts as a non-null dummy, so the final
    // check proves the create call wrote null into it.
    std::unique_ptr<void, block_free> block(std::malloc(sizeof(tracker_t)));
    tracker_t *out = reinterpret_cast<tracker_t *>(0x1);
    const logging_setup hook = logs.hook("caller");
    EXPECT_EQ(tracker_create(nullptr, &config_record, nullptr, hook, block.get(), sizeof(tracker_t), nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_create(&out, nullptr, nullptr, hook, block.get(), sizeof(tracker_t), nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_create(&out, &config_record, nullptr, hook, nullptr, sizeof(tracker_t), nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_create(&out, &config_record, nullptr, hook, block.get(), sizeof(tracker_t) - 1, nullptr, nullptr),
              TRACKER_ERROR_BUFFER_TOO_SMALL);
    // Only the allocation slot is filled. A partly supplied allocator set is refused rather than
    // mixed with the default.
    const tracker_custom_alloc_t half{nullptr, counting_alloc::alloc, nullptr};
    EXPECT_EQ(tracker_create(&out, &config_record, &half, hook, block.get(), sizeof(tracker_t), nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr); // set to null once the arguments were usable
    // All five failures must report through the hook passed in, never through another logger.
    for (const auto &l : logs.lines()) EXPECT_EQ(l.tag, "caller");
    EXPECT_TRUE(logs.contains("TRACKER_ERROR_BUFFER_TOO_SMALL (00000005)"));
    EXPECT_EQ(sim_tracker_request_log_count(sim), 0u); // nothing reached the tracker
}

TEST_F(connect_test, NoTrackerListeningFailsToConnectAndLeavesNothing) {
    // The "-absent" suffix gives an address where nothing listens, so the connect step itself
    // fails.
    std::snprintf(config_record.url, sizeof config_record.url, "qivra-zvp://%s-absent", name.c_str());
    EXPECT_EQ(create(), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(tracker, nullptr);
    // One connection failure is expected to produce two lines with the same text. One comes from
    // tracker_create under the caller's tag and one from tracker_connect under the tracker's tag.
    // Both flags must end up true.
    bool caller_line = false, tracker_line = false;
    for (const auto &l : logs.lines()) {
        if (l.text != "TRACKER_ERROR_CONNECTION_FAILED (00000004)") continue;
        EXPECT_EQ(l.level, 0);
        EXPECT_EQ(l.first_tag, "tracker");
        // rfind with position 0 only matches at the start, so this is a prefix test on the
        // recorded file name.
        EXPECT_EQ(l.file.rfind("tracker(", 0), 0u) << l.file;
        if (l.tag == "caller" && l.function == "tracker_create") caller_line = true;
        if (l.tag == "tracker" && l.function == "tracker_connect") tracker_line = true;
    }
    EXPECT_TRUE(caller_line);
    EXPECT_TRUE(tracker_line);
}

// The one real wait of the default 3 s time-out.
TEST_F(connect_test, SilentTrackerGivesFirmwareNoResponseAfterTheDefaultTimeout) {
    fault(SIM_FAULT_DROP, 1000, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(create(), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 50 ms of slack under 3 s. The upper bound only guards against a hang
    // on a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(2950));
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(tracker, nullptr);
}

// Each shape is installed as the answer to operation 1000 and followed by a fresh create. Both a
// text field and an empty body must be refused as internal errors, with no object produced.
TEST_F(connect_test, UpgradeAnswersOfTheWrongShapeAreRefused) {
    struct shape {
        const char *what;
        std::function<void(sim::writer &)> fields;
    } shapes[] = {
        {"a text", [](sim::writer &w) { w.string("0x10008"); }},
        {"nothing", [](sim::writer &) {}},
    };
    for (const auto &s : shapes) {
        sim::writer w;
        s.fields(w);
        ASSERT_EQ(sim_tracker_set_answer(sim, 1000, 0, w.bytes.data(), w.bytes.size(), 0, 1), SIM_ERROR_NONE);
        EXPECT_EQ(create(), TRACKER_ERROR_INTERNAL) << s.what;
        EXPECT_EQ(tracker, nullptr);
    }
}

// The probe is passed as the callback's user pointer. It counts calls and records what requests
// made from inside the callback returned.
struct callback_probe {
    tracker_error_t answer = TRACKER_ERROR_NO_ERROR;
    bool make_request = false;
    int calls = 0;
    // These results start as internal errors, so they can only read as success if the callback
    // really made the call.
    tracker_error_t request_result = TRACKER_ERROR_INTERNAL;
    tracker_error_t process_result = TRACKER_ERROR_INTERNAL;
    tracker_error_t acquire_result = TRACKER_ERROR_INTERNAL;

    // The static function is the plain callback. It recovers the probe from the user pointer
    // before doing anything.
    static tracker_error_t run(tracker_t *t, void *user) {
        auto *self = static_cast<callback_probe *>(user);
        ++self->calls;
        if (self->make_request) {
            self->request_result = name_request(t);
            self->process_result = tracker_process_data(t);
            tracker_transports_t transports{};
            self->acquire_result = tracker_acquire_transports(t, &transports);
            tracker_release_transports(t);
        }
        return self->answer;
    }
};

// The callback runs while the connect is still in progress. Requests, processing and transport
// access made from inside it must all succeed rather than block.
TEST_F(connect_test, PostConnectCallbackMayMakeRequestsWithoutDeadlock) {
    callback_probe probe;
    probe.make_request = true;
    ASSERT_EQ(create(&callback_probe::run, &probe), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.request_result, TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(probe.process_result, TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(probe.acquire_result, TRACKER_ERROR_NO_ERROR);
    // Exactly one operation-1700 request shows that the name request made inside the callback
    // reached the simulator.
    EXPECT_EQ(sim_tracker_request_count(sim, 1700), 1u);
    // The marker is gone once the callback returned: this request takes the mutex again.
    EXPECT_EQ(name_request(tracker), TRACKER_ERROR_NO_ERROR);
}

TEST_F(connect_test, FailingPostConnectCallback) {
    callback_probe refuse;
    refuse.answer = TRACKER_ERROR_NOT_SUPPORTED;
    // A failing callback's own error is what create returns, and no object is handed out.
    EXPECT_EQ(create(&callback_probe::run, &refuse), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker, nullptr);

    // Given to reconnect, the object stays, disconnected, until a reconnect succeeds.
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_reconnect(tracker, &callback_probe::run, &refuse), TRACKER_ERROR_NOT_SUPPORTED);
    const size_t before = sim_tracker_request_log_count(sim);
    EXPECT_EQ(name_request(tracker), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(tracker_process_data(tracker), TRACKER_ERROR_CONNECTION_FAILED);
    // An unchanged log count shows the disconnected object refused locally without sending
    // anything.
    EXPECT_EQ(sim_tracker_request_log_count(sim), before);
    callback_probe fine;
    // A later reconnect with a callback that succeeds brings the same object back into use.
    EXPECT_EQ(tracker_reconnect(tracker, &callback_probe::run, &fine), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(fine.calls, 1);
    EXPECT_EQ(name_request(tracker), TRACKER_ERROR_NO_ERROR);
}

TEST_F(connect_test, TransactionIdsGoOnAcrossReconnect) {
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(name_request(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_reconnect(tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(name_request(tracker), TRACKER_ERROR_NO_ERROR);
    std::vector<uint32_t> tids, ops, connections;
    for (size_t i = 0; i < sim_tracker_request_log_count(sim); ++i) {
        sim_request_record_t r{};
        logged_request(i, &r);
        tids.push_back(r.transaction);
        ops.push_back(r.operation);
        connections.push_back(r.connection);
    }
    EXPECT_EQ(ops, (std::vector<uint32_t>{1000, 1700, 1000, 1700}));
    // The second upgrade gets id 3, not 1, so transaction numbering belongs to the object rather
    // than to the connection.
    EXPECT_EQ(tids, (std::vector<uint32_t>{1, 2, 3, 4}));
    // Entry 1 is the first name request and entry 2 is the second upgrade, so they must come from
    // different connections.
    EXPECT_NE(connections[1], connections[2]); // a new connection after the reconnect
}

TEST(tracker_errors, NamesAndTheUndefinedText) {
    EXPECT_STREQ(string_from_tracker_error(TRACKER_ERROR_NO_ERROR), "TRACKER_ERROR_NO_ERROR");
    EXPECT_STREQ(string_from_tracker_error(TRACKER_ERROR_TOO_MANY_SUBSCRIBERS), "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS");
    // A value with no name is printed in hexadecimal inside the undefined text, so 11 shows as
    // 0xb.
    EXPECT_STREQ(string_from_tracker_error(tracker_error_t(11)), "Undefined tracker error (0xb).");
}

// A null object is reported as an internal error rather than as an invalid parameter.
TEST(tracker_errors, DestroyOfNullIsInternal) { EXPECT_EQ(tracker_destroy(nullptr), TRACKER_ERROR_INTERNAL); }

}  // namespace
}  // namespace legacy_test
