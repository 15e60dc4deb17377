// The request operations: what each sends, what reaches the caller, refusals and odd answers.
#include "tests/client/prp/prp_client_fixture.h"
#include "tests/support/common/blocking_calls.h"

namespace {

using namespace prp_client_test;

// The fixture runs against a socket server with no wait hook. SetUp's create sends the first
// request, id 1, so each test's requests start at id 2.
class PrpClientOperations : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        ASSERT_EQ(h.create(config_for(server.url()), logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_NO_ERROR);
    }
    // The request the server received last.
    prp_message_t last() {
        const auto requests = server.requests();
        return requests.back().message();
    }
    size_t sent() { return server.requests().size(); }

    // Declared before the holder, so the server is destroyed after the client.
    fakeprp::server server;
    counting_allocator alloc;
    log_capture logs;
    client_holder h;
};

// Each row makes one call and checks the operation, the id and the first request word the server
// received. The transaction ids must rise by exactly one per call.
TEST_F(PrpClientOperations, EachOperationSendsItsRequest) {
    struct row {
        const char *what;
        std::function<prp_error_enum_t(prp_client_t *)> call;
        prp_operation_enum_t operation;
        uint32_t id;   // command or property id
        uint32_t word; // the request's first word (commands)
    };
    // Property get refuses a null callback with an invalid-parameter error, so a no-op callback is
    // passed.
    auto ignore_property = [](const prp_property_union_t *, void *) {};
    const std::vector<row> rows = {
        {"stream start", [](auto c) { return prp_client_stream_start(c, PRP_STREAM_ENUM_GAZE_ORIGIN); },
         PRP_OPERATION_ENUM_COMMAND_REQUEST, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_GAZE_ORIGIN},
        {"stream stop", [](auto c) { return prp_client_stream_stop(c, PRP_STREAM_ENUM_HEADPOSE); },
         PRP_OPERATION_ENUM_COMMAND_REQUEST, PRP_COMMAND_ENUM_STREAM_STOP, PRP_STREAM_ENUM_HEADPOSE},
        {"custom stream start", [](auto c) { return prp_client_custom_stream_start(c, 0xC0FFEE); },
         PRP_OPERATION_ENUM_COMMAND_REQUEST, PRP_COMMAND_ENUM_CUSTOM_STREAM_START, 0xC0FFEE},
        {"custom stream stop", [](auto c) { return prp_client_custom_stream_stop(c, 12); },
         PRP_OPERATION_ENUM_COMMAND_REQUEST, PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP, 12},
        {"compound start",
         [](auto c) { return prp_client_compound_stream_start(c, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ); },
         PRP_OPERATION_ENUM_COMMAND_REQUEST, PRP_COMMAND_ENUM_COMPOUND_STREAM_START,
         PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ},
        {"compound stop", [](auto c) { return prp_client_compound_stream_stop(c, PRP_COMPOUND_STREAM_ENUM_WEARABLE); },
         PRP_OPERATION_ENUM_COMMAND_REQUEST, PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP, PRP_COMPOUND_STREAM_ENUM_WEARABLE},
        {"notification start",
         [](auto c) { return prp_client_property_notification_start(c, PRP_PROPERTY_ENUM_USER_PRESENCE, nullptr, nullptr); },
         PRP_OPERATION_ENUM_COMMAND_REQUEST, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START,
         PRP_PROPERTY_ENUM_USER_PRESENCE},
        {"notification stop",
         [](auto c) { return prp_client_property_notification_stop(c, PRP_PROPERTY_ENUM_CALIBRATION_ID); },
         PRP_OPERATION_ENUM_COMMAND_REQUEST, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP,
         PRP_PROPERTY_ENUM_CALIBRATION_ID},
        {"command with no request",
         [](auto c) { return prp_client_command(c, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr); },
         PRP_OPERATION_ENUM_COMMAND_REQUEST, PRP_COMMAND_ENUM_CALIBRATION_START, 0},
        {"property get",
         [&](auto c) { return prp_client_property_get(c, PRP_PROPERTY_ENUM_DEVICE_NAME, ignore_property, nullptr); },
         PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST, PRP_PROPERTY_ENUM_DEVICE_NAME, 0},
        {"property enumerate",
         [](auto c) {
             // Enumerate with a null callback returns an internal error, so this row also passes a
             // no-op.
             return prp_client_property_enumerate(c, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                                  [](const prp_enumerable_property_union_t *, void *) {}, nullptr);
         },
         PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, 0},
    };
    // Creation used id 1. With the pre-increment, the first row expects 2 and the eleventh row
    // expects 12.
    uint32_t expected_id = 1;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(h.client), PRP_ERROR_ENUM_NO_ERROR);
        const prp_message_t m = last();
        EXPECT_EQ(m.transaction_id, ++expected_id);
        EXPECT_EQ(m.operation, r.operation);
        if (r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST) {
            EXPECT_EQ(uint32_t(m.command_request.command), r.id);
            uint32_t word = 0;
            // Copying four bytes reads the start of the request union whatever member was set. For
            // example, the custom stream start must show 0xC0FFEE, and a command with no request
            // must show 0 because the request stays zeroed.
            std::memcpy(&word, &m.command_request.request, sizeof word);
            EXPECT_EQ(word, r.word);
        } else {
            EXPECT_EQ(uint32_t(m.property_get_request.property), r.id); // get and enumerate share the layout
        }
    }
    // Successful operations log nothing at all.
    EXPECT_EQ(logs.size(), 0u);
}

// The whole display area, all nine floats, must reach the server. The check compares bytes rather
// than single fields.
TEST_F(PrpClientOperations, PropertySetSendsTheWholeValue) {
    prp_property_union_t value{};
    value.display_area = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    EXPECT_EQ(prp_client_property_set(h.client, PRP_PROPERTY_ENUM_DISPLAY_AREA, &value), PRP_ERROR_ENUM_NO_ERROR);
    const prp_message_t m = last();
    EXPECT_EQ(m.operation, PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST);
    EXPECT_EQ(m.property_set_request.property, PRP_PROPERTY_ENUM_DISPLAY_AREA);
    EXPECT_EQ(std::memcmp(&m.property_set_request.value.display_area, &value.display_area, sizeof value.display_area),
              0);
}

// Four calls fail before sending. A get without a callback and a set without a value give an
// invalid-parameter error. An enumerate without a callback gives an internal error. An enumerate
// of a property the client cannot enumerate gives not-supported.
TEST_F(PrpClientOperations, ArgumentChecksSendNothingAndLogNothing) {
    const size_t before = sent();
    auto ignore = [](const prp_enumerable_property_union_t *, void *) {};
    EXPECT_EQ(prp_client_property_get(h.client, PRP_PROPERTY_ENUM_DEVICE_NAME, nullptr, nullptr),
              PRP_ERROR_ENUM_INVALID_PARAMETER);
    EXPECT_EQ(prp_client_property_set(h.client, PRP_PROPERTY_ENUM_DEVICE_NAME, nullptr), PRP_ERROR_ENUM_INVALID_PARAMETER);
    EXPECT_EQ(prp_client_property_enumerate(h.client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, nullptr, nullptr),
              PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(prp_client_property_enumerate(h.client, PRP_PROPERTY_ENUM_DISPLAY_AREA, ignore, nullptr),
              PRP_ERROR_ENUM_NOT_SUPPORTED);
    // The next request shows nothing went before it.
    EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(sent(), before + 1);
    // Id 2 on the next request proves that none of the rejected calls used up a transaction id.
    EXPECT_EQ(last().transaction_id, 2u);
    EXPECT_EQ(logs.size(), 0u);
}

TEST_F(PrpClientOperations, OutputsReachTheCallerOnlyOnSuccess) {
    server.on_request([](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        const prp_message_t &m = r.message();
        // The fill runs after this script has returned its reply, so it captures the operation and
        // command by value instead of holding the request record.
        reply.fill = [op = m.operation, command = m.command_request.command](prp_message_t &response) {
            if (op == PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST)
                std::strcpy(response.property_get_response.value.device_name, "front tracker");
            if (op == PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST) {
                auto &e = response.property_enumeration_response;
                // Three values mean the enumerate callback runs three times, in list order.
                e.value_count = 3;
                e.values[0].advanced_gaze_output_frequency = 30;
                e.values[1].advanced_gaze_output_frequency = 60;
                e.values[2].advanced_gaze_output_frequency = 120;
            }
            if (op == PRP_OPERATION_ENUM_COMMAND_REQUEST && command == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START) {
                // A notification start's answer carries the current value, and the client hands it
                // to the callback at once. The test checks this with 4242.
                auto &n = response.command_response.response.property_notifications_start;
                n.property = PRP_PROPERTY_ENUM_CALIBRATION_ID;
                n.value.calibration_id = 4242;
            }
            if (op == PRP_OPERATION_ENUM_COMMAND_REQUEST && command == PRP_COMMAND_ENUM_FACE_ID_ENROLL)
                response.command_response.response.face_id_enroll.status = 9;
        };
        return reply;
    });
    std::string name;
    EXPECT_EQ(prp_client_property_get(h.client, PRP_PROPERTY_ENUM_DEVICE_NAME,
                                      [](const prp_property_union_t *v, void *u) {
                                          *static_cast<std::string *>(u) = v->device_name;
                                      },
                                      &name),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(name, "front tracker");

    std::vector<float> frequencies;
    auto collect = [](const prp_enumerable_property_union_t *v, void *u) {
        static_cast<std::vector<float> *>(u)->push_back(v->advanced_gaze_output_frequency);
    };
    EXPECT_EQ(prp_client_property_enumerate(h.client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, collect,
                                            &frequencies),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(frequencies, (std::vector<float>{30, 60, 120}));

    uint32_t calibration = 0;
    EXPECT_EQ(prp_client_property_notification_start(
                  h.client, PRP_PROPERTY_ENUM_CALIBRATION_ID,
                  [](const prp_property_union_t *v, void *u) { *static_cast<uint32_t *>(u) = v->calibration_id; },
                  &calibration),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(calibration, 4242u);

    uint32_t status = 0;
    // The enroll value must travel in the request, and the status 9 must come back through the
    // callback.
    prp_command_request_union_t request{};
    request.face_id_enroll.value = 5;
    EXPECT_EQ(prp_client_command(h.client, PRP_COMMAND_ENUM_FACE_ID_ENROLL, &request,
                                 [](const prp_command_response_union_t *r, void *u) {
                                     *static_cast<uint32_t *>(u) = r->face_id_enroll.status;
                                 },
                                 &status),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(status, 9u);
    EXPECT_EQ(last().command_request.request.face_id_enroll.value, 5u);

    // An enumeration with no values calls nothing; a refusal calls no output at all.
    server.on_request(nullptr);
    frequencies.clear();
    EXPECT_EQ(prp_client_property_enumerate(h.client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, collect,
                                            &frequencies),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(frequencies.empty());
    // The answer is a normal reply carrying an error, not a refusal. The client returns that error
    // and leaves the caller's output untouched.
    server.on_request([](auto &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_NOT_AVAILABLE}; });
    name = "untouched";
    EXPECT_EQ(prp_client_property_get(h.client, PRP_PROPERTY_ENUM_DEVICE_NAME,
                                      [](const prp_property_union_t *, void *u) {
                                          *static_cast<std::string *>(u) = "called";
                                      },
                                      &name),
              PRP_ERROR_ENUM_NOT_AVAILABLE);
    EXPECT_EQ(name, "untouched");
}

// Each row scripts the stream-start answer, the client's result and the text logged, which is the
// error name followed by its code in eight hex digits. A refusal claiming success becomes an
// internal error. A stale answer is skipped and logged, but the real answer still succeeds. A
// newer id or bytes that form no frame fail as internal errors.
TEST_F(PrpClientOperations, AnswersAndFaultsOfTheServer) {
    struct row {
        const char *what;
        fakeprp::reply reply;
        prp_error_enum_t result;
        const char *logged; // null: nothing logged
    };
    const std::vector<row> rows = {
        {"already subscribed", {.error = PRP_ERROR_ENUM_ALREADY_SUBSCRIBED}, PRP_ERROR_ENUM_ALREADY_SUBSCRIBED,
         "PRP_ERROR_ENUM_ALREADY_SUBSCRIBED (00000004)"},
        {"refused as unknown", {.kind = fakeprp::reply::refuse, .error = PRP_ERROR_ENUM_UNKNOWN_OPERATION},
         PRP_ERROR_ENUM_UNKNOWN_OPERATION, "PRP_ERROR_ENUM_UNKNOWN_OPERATION (00000006)"},
        {"refusal that claims success", {.kind = fakeprp::reply::refuse, .error = PRP_ERROR_ENUM_NO_ERROR},
         PRP_ERROR_ENUM_INTERNAL, "PRP_ERROR_ENUM_INTERNAL (00000001)"},
        {"answer in pieces", {.split = true}, PRP_ERROR_ENUM_NO_ERROR, nullptr},
        {"late answer of an earlier request first", {.stale_first = true}, PRP_ERROR_ENUM_NO_ERROR,
         "PRP_ERROR_ENUM_INTERNAL (00000001)"},
        {"answer with a newer id", {.transaction_offset = 5}, PRP_ERROR_ENUM_INTERNAL,
         "PRP_ERROR_ENUM_INTERNAL (00000001)"},
        {"bytes that are no frame", {.kind = fakeprp::reply::garbage}, PRP_ERROR_ENUM_INTERNAL,
         "PRP_ERROR_ENUM_INTERNAL (00000001)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The reference capture holds because the script is reset within the same iteration.
        server.on_request([&](auto &) { return r.reply; });
        // Clearing the lines lets each row's check see only what its own call logged.
        logs.lines.clear();
        EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), r.result);
        if (r.logged) EXPECT_TRUE(logs.has(r.logged));
        else EXPECT_EQ(logs.size(), 0u);
        // The client is usable again at once.
        server.on_request(nullptr);
        EXPECT_EQ(prp_client_stream_stop(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    }
}

TEST_F(PrpClientOperations, AnAnswerOfAnotherCommandIsNeverReadAsThisOne) {
    // A custom-command answer where a calibration record is awaited: its words would be read as
    // a data pointer.
    server.on_request([](auto &) {
        fakeprp::reply reply;
        // The command field is set to a custom command while calibration retrieve is awaited. The
        // client must reject the mismatch with an internal error and never call the callback.
        reply.fill = [](prp_message_t &response) {
            response.command_response.command = PRP_COMMAND_ENUM_CUSTOM_COMMAND;
            response.command_response.response.custom_command.custom_command_id = 0xDEAD;
        };
        return reply;
    });
    int called = 0;
    EXPECT_EQ(prp_client_command(h.client, PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, nullptr,
                                 [](const prp_command_response_union_t *, void *u) { ++*static_cast<int *>(u); },
                                 &called),
              PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(called, 0);
    // A get answered for another property likewise.
    server.on_request([](auto &) {
        fakeprp::reply reply;
        // Only the property id is changed, to display area. The get for device name must fail the
        // same way, with no callback.
        reply.fill = [](prp_message_t &response) { response.property_get_response.property = PRP_PROPERTY_ENUM_DISPLAY_AREA; };
        return reply;
    });
    EXPECT_EQ(prp_client_property_get(
                  h.client, PRP_PROPERTY_ENUM_DEVICE_NAME,
                  [](const prp_property_union_t *, void *u) { ++*static_cast<int *>(u); }, &called),
              PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(called, 0);
}

TEST_F(PrpClientOperations, ClosedConnectionFailsUntilReconnect) {
    server.on_request([](auto &) { return fakeprp::reply{.kind = fakeprp::reply::close}; });
    // After the server closes the connection, the next request fails as well, even with the normal
    // script. The connection is not reopened until reconnect is called.
    EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    server.on_request(nullptr);
    EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    ASSERT_EQ(prp_client_reconnect(h.client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
}

TEST_F(PrpClientOperations, SilenceEndsAtTheDeadlineWithTheHookCalledOnEveryTurn) {
    fakeprp::server quiet;
    quiet.on_request(silent_after_connect);
    int turns = 0;
    prp_client_config_t config = config_for(quiet.url());
    // Counts each call of the wait hook. The connect during create also turns the hook, so the
    // count is reset afterwards.
    config.wait_hook = [](void *u) { ++*static_cast<int *>(u); };
    config.wait_user = &turns;
    prp_client_timeouts_t timeouts = test_timeouts();
    // A 0.4 s deadline in 20 ms turns allows about twenty turns before the silent request fails.
    timeouts.response_us = 400'000;
    timeouts.turn_us = 20'000;
    client_holder c;
    ASSERT_EQ(c.create(config, logs.setup(), alloc.hooks(), nullptr, nullptr, timeouts), PRP_ERROR_ENUM_NO_ERROR);
    turns = 0;
    // Each turn is one wait the client asks the kernel for, of a turn at most: counted, they
    // tell the turns however long a loaded machine makes each.
    const long waits = qivra_test::blocking_calls_of([&] {
        EXPECT_EQ(prp_client_stream_start(c.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    });
    // Each turn makes one blocking call and one hook call, so the two counts must match whatever
    // the machine's speed.
    EXPECT_EQ(turns, waits) << "the hook runs on each turn of the wait";
    EXPECT_GE(turns, 2) << "the wait turns rather than waiting out the deadline at once";
    // The normal deadlines are restored before the stop, which the server then answers.
    c.client->timeouts = test_timeouts();
    // Its late answer, had it come, would be skipped: the next request still works.
    quiet.on_request(nullptr);
    EXPECT_EQ(prp_client_stream_stop(c.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
}

TEST_F(PrpClientOperations, LateAnswerOfATimedOutRequestIsSkipped) {
    fakeprp::server slow;
    slow.on_request([](const fakeprp::request_record &r) {
        // Id 2 is the first request after the connect. Its answer is held 0.6 s, past the 0.3 s
        // deadline set below.
        return r.message().transaction_id == 2 ? fakeprp::reply{.delay_ms = 600} : fakeprp::reply{};
    });
    prp_client_timeouts_t timeouts = test_timeouts();
    timeouts.response_us = 300'000;
    client_holder c;
    ASSERT_EQ(c.create(config_for(slow.url()), logs.setup(), alloc.hooks(), nullptr, nullptr, timeouts),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_stream_start(c.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    c.client->timeouts = test_timeouts();
    // Waiting for the second answer to be sent ensures the late answer is already on the way
    // before the stop is sent.
    ASSERT_TRUE(slow.wait_answers(2)); // the late answer is on its way
    logs.lines.clear();
    // The stop, id 3, first meets the late answer of id 2. It skips that answer, logs it, and
    // still succeeds on its own answer.
    EXPECT_EQ(prp_client_stream_stop(c.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(logs.has("PRP_ERROR_ENUM_INTERNAL (00000001)")) << "the skipped answer is logged";
}

} // namespace

namespace {

// The scripted device's own answers, which the API tests build on: what is set or applied is
// what comes back, and the lists it holds arrive whole.
TEST_F(PrpClientOperations, TheScriptedDeviceAnswersFromWhatItHolds) {
    // Setting the area and reading it back must return the same nine floats from the scripted
    // device's model.
    prp_property_union_t area{};
    area.display_area = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    ASSERT_EQ(prp_client_property_set(h.client, PRP_PROPERTY_ENUM_DISPLAY_AREA, &area), PRP_ERROR_ENUM_NO_ERROR);
    prp_type_display_area_t read{};
    auto copy_area = [](const prp_property_union_t *v, void *u) {
        *static_cast<prp_type_display_area_t *>(u) = v->display_area;
    };
    ASSERT_EQ(prp_client_property_get(h.client, PRP_PROPERTY_ENUM_DISPLAY_AREA, copy_area, &read),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(std::memcmp(&read, &area.display_area, sizeof read), 0);
    // A notification start delivers the stored area. The third float of bottom_left is the 9 set
    // above.
    read = {};
    ASSERT_EQ(prp_client_property_notification_start(h.client, PRP_PROPERTY_ENUM_DISPLAY_AREA, copy_area, &read),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(read.bottom_left[2], 9.0f) << "a notification starts with the stored value";

    // A refused set stores nothing.
    server.on_request([](auto &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_INVALID_PARAMETER}; });
    prp_property_union_t other{};
    EXPECT_EQ(prp_client_property_set(h.client, PRP_PROPERTY_ENUM_DISPLAY_AREA, &other),
              PRP_ERROR_ENUM_INVALID_PARAMETER);
    server.on_request(nullptr);
    EXPECT_EQ(server.model().properties[PRP_PROPERTY_ENUM_DISPLAY_AREA].display_area.top_left[0], 1.0f);

    // A nine-byte blob applied as calibration comes back byte for byte from retrieve. The callback
    // copies it into a vector.
    const std::vector<uint8_t> blob{1, 2, 3, 4, 5, 6, 7, 8, 9};
    prp_command_request_union_t apply{};
    apply.calibration_apply.data = {blob.data(), blob.size()};
    ASSERT_EQ(prp_client_command(h.client, PRP_COMMAND_ENUM_CALIBRATION_APPLY, &apply, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    std::vector<uint8_t> retrieved;
    ASSERT_EQ(prp_client_command(h.client, PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, nullptr,
                                 [](const prp_command_response_union_t *r, void *u) {
                                     const auto *p = static_cast<const uint8_t *>(r->calibration_retrieve.data.data);
                                     static_cast<std::vector<uint8_t> *>(u)->assign(
                                         p, p + r->calibration_retrieve.data.size);
                                 },
                                 &retrieved),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(retrieved, blob);

    // The model edit replaces the frequencies, log files, images, custom answer bytes and enroll
    // status that the following calls must return.
    server.edit([](fakeprp::device_model &m) {
        m.frequencies = {33.0f, 90.0f};
        m.logs = {{"pr_log0.txt", {'a', 'b'}}, {"pr_log1.txt", {}}};
        m.images = {{"eye-left-0123", {7, 7, 7}}};
        m.custom_answer = {0xCA, 0xFE};
        m.face_id_enroll_status = 3;
    });
    std::vector<float> frequencies;
    ASSERT_EQ(prp_client_property_enumerate(
                  h.client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                  [](const prp_enumerable_property_union_t *v, void *u) {
                      static_cast<std::vector<float> *>(u)->push_back(v->advanced_gaze_output_frequency);
                  },
                  &frequencies),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(frequencies, (std::vector<float>{33.0f, 90.0f}));

    std::vector<std::string> seen;
    auto record = [](const prp_command_response_union_t *r, void *u) {
        auto &out = *static_cast<std::vector<std::string> *>(u);
        // Each log file is reported as its name and byte count. The empty file shows 0.
        for (uint32_t i = 0; i < r->logs_retrieve.file_count; ++i)
            out.push_back(std::string(r->logs_retrieve.files[i].name) + ":" +
                          std::to_string(r->logs_retrieve.files[i].data.size));
    };
    ASSERT_EQ(prp_client_command(h.client, PRP_COMMAND_ENUM_LOGS_RETRIEVE, nullptr, record, &seen),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(seen, (std::vector<std::string>{"pr_log0.txt:2", "pr_log1.txt:0"}));
    seen.clear();
    ASSERT_EQ(prp_client_command(h.client, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE, nullptr,
                                 [](const prp_command_response_union_t *r, void *u) {
                                     const auto &images = r->diagnostic_images_retrieve;
                                     for (uint32_t i = 0; i < images.image_count; ++i)
                                         static_cast<std::vector<std::string> *>(u)->push_back(
                                             std::string(images.images[i].name) + ":" +
                                             std::to_string(images.images[i].data.size));
                                 },
                                 &seen),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(seen, (std::vector<std::string>{"eye-left-:3"})) << "image names hold 9 characters";

    // The custom command id 41 is echoed back with the model's two answer bytes.
    prp_command_request_union_t custom{};
    custom.custom_command.custom_command_id = 41;
    std::pair<uint32_t, std::vector<uint8_t>> answer;
    ASSERT_EQ(prp_client_command(h.client, PRP_COMMAND_ENUM_CUSTOM_COMMAND, &custom,
                                 [](const prp_command_response_union_t *r, void *u) {
                                     auto &a = *static_cast<std::pair<uint32_t, std::vector<uint8_t>> *>(u);
                                     const auto *p = static_cast<const uint8_t *>(r->custom_command.data.data);
                                     a = {r->custom_command.custom_command_id,
                                          std::vector<uint8_t>(p, p + r->custom_command.data.size)};
                                 },
                                 &answer),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(answer.first, 41u);
    EXPECT_EQ(answer.second, (std::vector<uint8_t>{0xCA, 0xFE}));
    uint32_t status = 0;
    // With no request given, the enroll answer still carries the model's status, 3.
    ASSERT_EQ(prp_client_command(h.client, PRP_COMMAND_ENUM_FACE_ID_ENROLL, nullptr,
                                 [](const prp_command_response_union_t *r, void *u) {
                                     *static_cast<uint32_t *>(u) = r->face_id_enroll.status;
                                 },
                                 &status),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(status, 3u);
}

} // namespace
