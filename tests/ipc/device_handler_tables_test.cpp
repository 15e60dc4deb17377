// The message handler's tables against the fake platform module, through real PRP connections:
// property writes, reads and enumerations with their conversions, the error table, stream,
// compound and notification subscriptions with first and last subscriber, calibration
// ownership, the custom command, log and image lists, and the usage counters.
#include "tests/ipc/device_handler_fixture.h"

namespace {

using namespace device_handler_test;
using HandlerTables = HandlerFixture;

TEST_F(HandlerTables, PropertyWritesReachTheModuleConverted) {
    // Each row names a property, a function that sets one field of the property union, the module
    // setter the handler must call, and the text the fake records after the device handle. A null
    // `arguments_end` stands for the quoted long name built below.
    struct row {
        prp_property_enum_t property;
        void (*fill)(prp_property_union_t &);
        const char *function;
        const char *arguments_end; // what the module was given after the device handle
    };
    // The enabled-eye rows show the conversion is not the identity: client value 1 reaches the
    // module as 0, 2 as 1, and 0 as 2. Booleans arrive as 1 or 0 and the frequency 600 arrives as
    // its number.
    const row rows[] = {
        {PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, [](prp_property_union_t &v) { v.power_save_active = true; },
         "property_power_save_active_set", ",1"},
        {PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, [](prp_property_union_t &v) { v.remote_wake_active = false; },
         "property_remote_wake_active_set", ",0"},
        {PRP_PROPERTY_ENUM_DEVICE_PAUSED, [](prp_property_union_t &v) { v.device_paused = true; },
         "property_device_paused_set", ",1"},
        {PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
         [](prp_property_union_t &v) { v.advanced_gaze_output_frequency = 600; },
         "property_advanced_gaze_output_frequency_set", ",600"},
        {PRP_PROPERTY_ENUM_DEVICE_NAME, [](prp_property_union_t &v) { std::memset(v.device_name, 'n', 100); },
         "property_device_name_set", nullptr},
        {PRP_PROPERTY_ENUM_ENABLED_EYE, [](prp_property_union_t &v) { v.enabled_eye = 1; },
         "property_enabled_eye_set", ",0"},
        {PRP_PROPERTY_ENUM_ENABLED_EYE, [](prp_property_union_t &v) { v.enabled_eye = 2; },
         "property_enabled_eye_set", ",1"},
        {PRP_PROPERTY_ENUM_ENABLED_EYE, [](prp_property_union_t &v) { v.enabled_eye = 0; },
         "property_enabled_eye_set", ",2"},
    };
    // The name row fills 100 bytes of 'n', but the module is expected to receive a quoted run of
    // only 63 of them, so the name is cut before the setter is called.
    const std::string long_name = ",\"" + std::string(63, 'n') + "\"";
    for (const row &r : rows) {
        // The union is zeroed for each row so a field set by an earlier row cannot leak into this
        // one.
        prp_property_union_t value{};
        r.fill(value);
        const received answer = set(r.property, value);
        EXPECT_EQ(answer.message.operation, PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE);
        EXPECT_EQ(answer.message.property_set_response.error, PRP_ERROR_ENUM_NO_ERROR) << r.function;
        // Rows with a null suffix use `long_name`. Every other row gives its own suffix, for
        // example ",1" for enabled eye 2.
        const std::string expected = r.arguments_end != nullptr ? r.arguments_end : long_name;
        // The recorded arguments start with the device handle, which the fake writes as 77.
        // Enabled eye 2 therefore must record "77,1".
        EXPECT_EQ(arguments_of(r.function), "77" + expected) << r.function;
    }
    // Structured values arrive whole.
    prp_property_union_t area{};
    // Three points of three floats each. The check below reads 9, the last value of the third
    // triple, through the module's `bottom_left`, which shows that the struct arrives field by
    // field in order.
    area.display_area = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    EXPECT_EQ(set(PRP_PROPERTY_ENUM_DISPLAY_AREA, area).message.property_set_response.error, PRP_ERROR_ENUM_NO_ERROR);
    // `value_of` returns the bytes the fake stored for the module call, sized as the module's
    // struct. `memcpy` moves them into a typed value without reinterpreting the buffer.
    const auto stored = s.fake().value_of("display_area", sizeof(platmod_display_area_t));
    platmod_display_area_t got{};
    std::memcpy(&got, stored.data(), sizeof got);
    EXPECT_EQ(got.bottom_left[2], 9.0f);
    // Properties the handler does not write.
    for (prp_property_enum_t p : {PRP_PROPERTY_ENUM_EXCLUSIVE_MODE, PRP_PROPERTY_ENUM_CALIBRATION_ID,
                                  PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION, PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE})
        EXPECT_EQ(set(p, {}).message.property_set_response.error, PRP_ERROR_ENUM_NOT_SUPPORTED) << p;
}

// Module results 0 to 12 reach the client through one table.
TEST_F(HandlerTables, ModuleResultsMapToPrpErrors) {
    // Indexed by module result. Results 0, 5 and 6 all give NO_ERROR, and 1 and 12 both give
    // INTERNAL. Every other result has its own PRP error.
    const prp_error_enum_t expected[] = {
        PRP_ERROR_ENUM_NO_ERROR,         PRP_ERROR_ENUM_INTERNAL,          PRP_ERROR_ENUM_INVALID_PARAMETER,
        PRP_ERROR_ENUM_NOT_SUPPORTED,    PRP_ERROR_ENUM_NOT_AVAILABLE,     PRP_ERROR_ENUM_NO_ERROR,
        PRP_ERROR_ENUM_NO_ERROR,         PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER, PRP_ERROR_ENUM_CALIBRATION_INPROGRESS,
        PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED, PRP_ERROR_ENUM_OPERATION_FAILED, PRP_ERROR_ENUM_UNAUTHORIZED,
        PRP_ERROR_ENUM_INTERNAL};
    // Each result is checked on a property set and on a command, which shows both paths share the
    // same table. `set_result` replaces the previous iteration's result for that module function.
    for (int result = 0; result <= 12; ++result) {
        s.fake().set_result("property_power_save_active_set", platmod_error_t(result));
        prp_property_union_t on{};
        on.power_save_active = true;
        EXPECT_EQ(set(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, on).message.property_set_response.error, expected[result])
            << "module result " << result;
        s.fake().set_result("command_calibration_collect_data_2d", platmod_error_t(result));
        // `run` with no request union sends the command with an empty request.
        EXPECT_EQ(error_of(run(a, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D)), expected[result])
            << "module result " << result;
    }
}

// The fake returns the seeded values, and each `get` shows how the handler turns a module value
// into the client's field.
TEST_F(HandlerTables, PropertyReadsConvertTheModuleValues) {
    s.fake().set_value("power_save_active", uint32_t(1));
    s.fake().set_value("device_paused", uint32_t(2)); // only 1 is on
    s.fake().set_value("calibration_id", uint32_t(4242));
    s.fake().set_value("advanced_gaze_output_frequency", 1200.0f);
    // Face-id state combines two module reads. Status 3 comes back as state 4 and parameters 99 as
    // the value, as the checks below show.
    s.fake().set_value("face_id_status", uint32_t(3));
    s.fake().set_value("face_id_parameters", uint32_t(99));
    // The buffer has the module's full name size, so `set_value` stores the whole record and not
    // only the text.
    char name[PLATMOD_DEVICE_NAME_SIZE] = "desk tracker";
    s.fake().set_value("device_name", name);
    EXPECT_TRUE(get(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE).message.property_get_response.value.power_save_active);
    EXPECT_FALSE(get(PRP_PROPERTY_ENUM_DEVICE_PAUSED).message.property_get_response.value.device_paused);
    EXPECT_EQ(get(PRP_PROPERTY_ENUM_CALIBRATION_ID).message.property_get_response.value.calibration_id, 4242u);
    EXPECT_EQ(get(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY)
                  .message.property_get_response.value.advanced_gaze_output_frequency,
              1200.0f);
    EXPECT_STREQ(get(PRP_PROPERTY_ENUM_DEVICE_NAME).message.property_get_response.value.device_name, "desk tracker");
    const prp_type_face_id_state_t face = get(PRP_PROPERTY_ENUM_FACE_ID_STATE).message.property_get_response.value.face_id_state;
    EXPECT_EQ(face.state, 4u);
    EXPECT_EQ(face.value, 99u);
    // Reads use the reverse of the write table: module 0 reads as 1, 1 as 2, and 2 as 0.
    for (auto [module, prp] : {std::pair{0u, 1u}, std::pair{1u, 2u}, std::pair{2u, 0u}}) {
        s.fake().set_value("enabled_eye", module);
        EXPECT_EQ(get(PRP_PROPERTY_ENUM_ENABLED_EYE).message.property_get_response.value.enabled_eye, prp) << module;
    }
    // The second face-id call's result is the answer's.
    s.fake().set_result("property_face_id_parameters_get", PLATMOD_ERROR_NOT_SUPPORTED);
    // The status read still succeeds here. Only the parameters read fails, and its NOT_SUPPORTED
    // becomes the answer's error.
    EXPECT_EQ(get(PRP_PROPERTY_ENUM_FACE_ID_STATE).message.property_get_response.error, PRP_ERROR_ENUM_NOT_SUPPORTED);
    // User presence is a notification, not a readable property.
    EXPECT_EQ(get(PRP_PROPERTY_ENUM_USER_PRESENCE).message.property_get_response.error, PRP_ERROR_ENUM_NOT_SUPPORTED);
}

// The record is a static and is reset with `= {}` at the start, so every field the test does not
// set is zero.
TEST_F(HandlerTables, HardwareConfigurationIsCopiedWithinItsCounts) {
    static platmod_hardware_configuration_t hw;
    hw = {};
    hw.camera_count = 2;
    hw.cameras[1].value_count = 3;
    hw.cameras[1].values[2] = 2.5;
    hw.cameras[1].values[3] = 9.0; // beyond the camera's own count
    hw.cameras[1].k = 7.0;
    hw.point_count = 1;
    hw.points[0][2] = 3.0;
    hw.last_value = 2;
    s.fake().set_value("hardware_configuration", hw);
    const received ok = get(PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION);
    ASSERT_EQ(ok.message.property_get_response.error, PRP_ERROR_ENUM_NO_ERROR);
    const prp_type_hardware_configuration_t &out = ok.message.property_get_response.value.hardware_configuration;
    EXPECT_EQ(out.camera_count, 2u);
    EXPECT_EQ(out.cameras[1].value_count, 3u);
    EXPECT_EQ(out.cameras[1].values[2], 2.5);
    EXPECT_EQ(out.cameras[1].k, 7.0);
    EXPECT_EQ(out.points[0][2], 3.0);
    // The module record said 2, yet the client receives 3. `last_value` is therefore not passed
    // through unchanged.
    EXPECT_EQ(out.last_value, 3);
    // A count the record cannot carry is refused, not copied past its end.
    hw.cameras[0].value_count = PLATMOD_MAX_HW_CAMERA_VALUES + 1;
    s.fake().set_value("hardware_configuration", hw);
    // The whole read fails with INTERNAL. No partial record is returned for the oversized camera
    // count.
    EXPECT_EQ(get(PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION).message.property_get_response.error,
              PRP_ERROR_ENUM_INTERNAL);
}

TEST_F(HandlerTables, OnlyTheOutputFrequencyEnumerates) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST;
    m.property_enumeration_request.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    // `request` returns an empty result when no answer arrives, so the ASSERT stops the test
    // before it dereferences one.
    auto frequencies = a.request(m);
    ASSERT_TRUE(frequencies);
    const auto &r = frequencies->message.property_enumeration_response;
    EXPECT_EQ(r.error, PRP_ERROR_ENUM_NO_ERROR);
    // The handler answers three frequencies, and the third of them is 90.
    ASSERT_EQ(r.value_count, 3);
    EXPECT_EQ(r.values[2].advanced_gaze_output_frequency, 90.0f);
    m.property_enumeration_request.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
    auto other = a.request(m);
    ASSERT_TRUE(other);
    // Any other property is refused with NOT_SUPPORTED and lists no values.
    EXPECT_EQ(other->message.property_enumeration_response.error, PRP_ERROR_ENUM_NOT_SUPPORTED);
    EXPECT_EQ(other->message.property_enumeration_response.value_count, 0);
}

// Two clients on gaze: the module is subscribed once, both get the same packages, the first
// stop leaves the stream running and the last stops it.
TEST_F(HandlerTables, FirstSubscriberStartsAndLastStopsAStream) {
    prp_client b;
    ASSERT_TRUE(b.connect(url));
    EXPECT_EQ(error_of(stream(a, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_GAZE_POINT)), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(error_of(stream(b, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_GAZE_POINT)), PRP_ERROR_ENUM_NO_ERROR);
    // The fake counts module calls. Two client starts produce only one module subscription.
    EXPECT_EQ(s.fake().count("stream_gaze_point_subscribe"), 1);
    // A repeat start from the same client is refused and makes no further module call.
    EXPECT_EQ(error_of(stream(a, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_GAZE_POINT)),
              PRP_ERROR_ENUM_ALREADY_SUBSCRIBED);
    // Every client's subscription is counted, not only the one that reached the module.
    EXPECT_EQ(s.statistics.count("lumora.usages.client.gazepoint_subscribed"), 2);

    // The fields are timestamp, validity, x and y, as the checks on `point` below confirm.
    const platmod_stream_gaze_point_t record{123456, 1, 0.25f, 0.75f};
    ASSERT_TRUE(s.fake().emit("gaze_point", record));
    const auto first = a.packages(1);
    const auto second = b.packages(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // The two clients' frames are compared byte for byte, showing that one serialized package went
    // to both.
    EXPECT_EQ(*first[0].frame, *second[0].frame) << "the same bytes to both";
    const prp_stream_gaze_point_t &point = first[0].message.stream_package.data.gaze_point;
    EXPECT_EQ(point.timestamp_us, 123456);
    EXPECT_TRUE(point.valid);
    EXPECT_EQ(point.position_xy[1], 0.75f);

    EXPECT_EQ(error_of(stream(a, PRP_COMMAND_ENUM_STREAM_STOP, PRP_STREAM_ENUM_GAZE_POINT)), PRP_ERROR_ENUM_NO_ERROR);
    // Client `b` still holds the stream, so `a`'s stop does not reach the module.
    EXPECT_EQ(s.fake().count("stream_gaze_point_unsubscribe"), 0);
    // A second stop from `a` finds no entry and answers NOT_SUBSCRIBED.
    EXPECT_EQ(error_of(stream(a, PRP_COMMAND_ENUM_STREAM_STOP, PRP_STREAM_ENUM_GAZE_POINT)),
              PRP_ERROR_ENUM_NOT_SUBSCRIBED);
    EXPECT_EQ(error_of(stream(b, PRP_COMMAND_ENUM_STREAM_STOP, PRP_STREAM_ENUM_GAZE_POINT)), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(s.fake().count("stream_gaze_point_unsubscribe"), 1);
    // The log records only the module-level subscribe and unsubscribe, once each. The statistics
    // counters count every client's start and stop, twice each.
    EXPECT_EQ(s.log.count("Device subscribed to PRP_STREAM_ENUM_GAZE_POINT"), 1);
    EXPECT_EQ(s.statistics.count("lumora.usages.client.gazepoint_unsubscribed"), 2);
    EXPECT_EQ(s.log.count("Device unsubscribed to PRP_STREAM_ENUM_GAZE_POINT"), 1);
}

TEST_F(HandlerTables, RefusedStartsLeaveNoEntry) {
    struct row {
        prp_command_enum_t command;
        uint32_t id;
        prp_error_enum_t expected;
    };
    // A stream the module has no call for, a custom stream started as a plain stream, a module
    // refusal, a compound stream the module refuses.
    s.fake().set_result("stream_gaze_origin_subscribe", PLATMOD_ERROR_NOT_AVAILABLE);
    s.fake().set_result("compound_stream_wearable_subscribe", PLATMOD_ERROR_NOT_SUPPORTED);
    // Each row is a command, a stream or compound id, and the error expected every time it is
    // sent.
    for (const row &r : {row{PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER,
                             PRP_ERROR_ENUM_NOT_SUPPORTED},
                         row{PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_CUSTOM, PRP_ERROR_ENUM_INTERNAL},
                         row{PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_GAZE_ORIGIN, PRP_ERROR_ENUM_NOT_AVAILABLE},
                         row{PRP_COMMAND_ENUM_COMPOUND_STREAM_START, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
                             PRP_ERROR_ENUM_NOT_SUPPORTED}}) {
        prp_command_request_union_t request{};
        request.stream = prp_stream_enum_t(r.id);
        // Each refused start is sent twice. If the first attempt had left an entry, the second
        // would answer ALREADY_SUBSCRIBED instead of the same error.
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_EQ(error_of(run(a, r.command, request)), r.expected) << r.id << " attempt " << attempt;
    }
    // `subscriptions` counts the handler's entries for the device. After all eight refusals it is
    // still zero.
    EXPECT_EQ(s.subscriptions(device), 0);
    // The module already having the subscriber counts as success, and the entry stays.
    s.fake().set_result("stream_gaze_point_subscribe", PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(error_of(stream(a, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_GAZE_POINT)), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(s.subscriptions(device), 1);
    // A failed stop still removes the entry, so it never blocks a later start.
    s.fake().set_result("stream_gaze_point_unsubscribe", PLATMOD_ERROR_CONNECTION_FAILED);
    // The module's CONNECTION_FAILED reaches the client as CONNECTION_FAILED_DRIVER.
    EXPECT_EQ(error_of(stream(a, PRP_COMMAND_ENUM_STREAM_STOP, PRP_STREAM_ENUM_GAZE_POINT)),
              PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER);
    EXPECT_EQ(s.subscriptions(device), 0);
}

TEST_F(HandlerTables, NotificationStartAnswersTheCachedValue) {
    prp_command_request_union_t request{};
    request.property = PRP_PROPERTY_ENUM_CALIBRATION_ID;
    // No first value from the module: nothing cached, the start fails and leaves nothing.
    EXPECT_EQ(error_of(run(a, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, request)), PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(s.subscriptions(device), 0);
    // The module subscription is undone with one unsubscribe call when no first value arrives.
    EXPECT_EQ(s.fake().count("property_calibration_id_unsubscribe"), 1);
    // With one, the answer carries it.
    s.fake().set_first_value(true);
    s.fake().set_value("calibration_id", uint32_t(31));
    const received started = run(a, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, request);
    EXPECT_EQ(error_of(started), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(started.message.command_response.response.property_notifications_start.value.calibration_id, 31u);
    // Property 0 is accepted and changes nothing.
    request.property = PRP_PROPERTY_ENUM_INVALID;
    // INVALID is accepted by both start and stop without touching any entry. The count stays at 1,
    // the calibration-id subscription.
    EXPECT_EQ(error_of(run(a, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, request)), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(error_of(run(a, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP, request)), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(s.subscriptions(device), 1);
}

// The first value of a property is only cached; the next one is sent.
TEST_F(HandlerTables, PropertyNotificationsAfterTheFirstValue) {
    // The fake sends 1 as the first value on subscribe. The handler caches it and does not send
    // it.
    s.fake().set_first_value(true);
    s.fake().set_value("calibration_active", uint32_t(1));
    prp_command_request_union_t request{};
    request.property = PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE;
    ASSERT_EQ(error_of(run(a, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, request)), PRP_ERROR_ENUM_NO_ERROR);
    // A later value of 0 differs from the cached 1 and is sent as a notification.
    ASSERT_TRUE(s.fake().emit_value("calibration_active", 0));
    // `packages(1)` waits for one package on `a`'s subscription connection.
    const auto packages = a.packages(1);
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].message.operation, PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION);
    EXPECT_FALSE(packages[0].message.property_notification.value.calibration_active);
}

// The calibration belongs to the pair that started it: another client may stop it, and then the
// starter's departure stops nothing.
TEST_F(HandlerTables, CalibrationOwnerIsThePairThatStartedIt) {
    prp_client b;
    ASSERT_TRUE(b.connect(url));
    // `a` starts the calibration and `b`, a different client, stops it successfully.
    EXPECT_EQ(error_of(run(a, PRP_COMMAND_ENUM_CALIBRATION_START)), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(error_of(run(b, PRP_COMMAND_ENUM_CALIBRATION_STOP)), PRP_ERROR_ENUM_NO_ERROR);
    // a's subscription shows when its departure is handled; the calibration check comes with it.
    ASSERT_EQ(error_of(stream(a, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_GAZE_POINT)), PRP_ERROR_ENUM_NO_ERROR);
    // Closing `a` makes the handler process its departure. Waiting for the gaze unsubscribe shows
    // that the departure has been handled.
    a.close();
    ASSERT_TRUE(s.fake().wait_called("stream_gaze_point_unsubscribe", 1));
    // This round trip through `b` makes sure the command thread has finished before the stop count
    // is read.
    EXPECT_EQ(error_of(run(b, PRP_COMMAND_ENUM_CALIBRATION_CLEAR)), PRP_ERROR_ENUM_NO_ERROR);
    // Only `b`'s explicit stop reached the module. `a`'s departure found the calibration no longer
    // running and added no stop.
    EXPECT_EQ(s.fake().count("command_calibration_stop"), 1);
}

// A pair leaving its own calibration stops it once, whichever connection goes first, also when
// its command and subscription handles differ.
TEST_F(HandlerTables, APairLeavingItsCalibrationStopsItOnce) {
    prp_client spare; // takes a command slot, so the next pair's indices differ
    ASSERT_TRUE(spare.open_command(url));
    prp_client b;
    ASSERT_TRUE(b.connect(url));
    // Because of `spare`, `b`'s command and subscriber ids differ. The test thus checks that
    // ownership is matched for the pair and not by one equal index.
    ASSERT_NE(b.client_id(), b.subscriber_id());
    EXPECT_EQ(error_of(run(b, PRP_COMMAND_ENUM_CALIBRATION_START)), PRP_ERROR_ENUM_NO_ERROR);
    // Closing only the subscription side already stops the calibration `b` owns.
    b.close_subscription();
    ASSERT_TRUE(s.fake().wait_called("command_calibration_stop", 1));
    // Closing the command side afterwards must not stop the calibration a second time.
    b.close();
    // Two command clients remain, `a` and `spare`, once `b`'s command connection is gone.
    EXPECT_TRUE(qivra_test::wait_for([&] { return server_client_count(device->prp_server, CLIENT_TYPE_COMMAND) == 2; }));
    // Two passes of the command thread: whatever the pair's departure queued has been handled.
    EXPECT_EQ(error_of(run(a, PRP_COMMAND_ENUM_CALIBRATION_CLEAR)), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(error_of(run(a, PRP_COMMAND_ENUM_CALIBRATION_CLEAR)), PRP_ERROR_ENUM_NO_ERROR);
    // One stop in total, from the first connection to leave.
    EXPECT_EQ(s.fake().count("command_calibration_stop"), 1);
}

TEST_F(HandlerTables, ListsStopAtTheirCapacityAndFailWhole) {
    // Counts the allocator's live blocks under its mutex, because the handler's threads allocate
    // and free concurrently.
    auto live = [&] {
        std::lock_guard<std::mutex> lock(s.allocator.mutex);
        return s.allocator.live.size();
    };
    // The baseline of live blocks before the lists are requested. Every copy must be gone again by
    // the end.
    const size_t before = settled_blocks();
    fake_platmod::answer many;
    many.kind = fake_platmod::answer_kind::overflow; // 40 entries
    s.fake().set_answer("log_files_retrieve", many);
    s.fake().set_answer("diagnostic_images_retrieve", many);
    const received logs = run(a, PRP_COMMAND_ENUM_LOGS_RETRIEVE);
    EXPECT_EQ(error_of(logs), PRP_ERROR_ENUM_NO_ERROR);
    // The 40 entries are cut to 16 logs, and the last kept entry is "log15.txt".
    EXPECT_EQ(logs.message.command_response.response.logs_retrieve.file_count, 16u);
    EXPECT_STREQ(logs.message.command_response.response.logs_retrieve.files[15].name, "log15.txt");
    const received images = run(a, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE);
    EXPECT_EQ(error_of(images), PRP_ERROR_ENUM_NO_ERROR);
    // The same 40 entries give 32 images, a different cap from the logs.
    EXPECT_EQ(images.message.command_response.response.diagnostic_images_retrieve.image_count, 32u);
    // Every message is back in the device pool once the responses are sent.
    ASSERT_TRUE(s.pool_full(device));
    // The file copies are freed once their response is sent, so the live count returns to the
    // baseline. The wait allows up to 60 seconds.
    EXPECT_TRUE(qivra_test::wait_for([&] { return live() == before; }, 60000)) << "the copies go with the sent response";

    // A copy that cannot be made: INTERNAL with nothing listed, nothing left allocated.
    for (prp_command_enum_t command : {PRP_COMMAND_ENUM_LOGS_RETRIEVE, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE}) {
        {
            std::lock_guard<std::mutex> lock(s.allocator.mutex);
            // Three allocations succeed and the fourth fails, so a copy fails part way through the
            // list.
            s.allocator.fail_after = 3;
        }
        const received failed = run(a, command);
        {
            std::lock_guard<std::mutex> lock(s.allocator.mutex);
            // -1 turns the forced failure off again before the next command.
            s.allocator.fail_after = -1;
        }
        EXPECT_EQ(error_of(failed), PRP_ERROR_ENUM_INTERNAL) << command;
        const auto &response = failed.message.command_response.response;
        // The failed list reports no entries at all, not the ones copied before the failure.
        EXPECT_EQ(command == PRP_COMMAND_ENUM_LOGS_RETRIEVE ? response.logs_retrieve.file_count
                                                            : response.diagnostic_images_retrieve.image_count,
                  0u);
    }
    // The copies made before the failure are freed too.
    EXPECT_TRUE(qivra_test::wait_for([&] { return live() == before; }, 60000));
}

TEST_F(HandlerTables, CustomCommandAndCalibrationAnswers) {
    const uint8_t input[] = {9, 8, 7};
    prp_command_request_union_t request{};
    request.custom_command.custom_command_id = 0;
    request.custom_command.data = {input, sizeof input};
    // The input is three bytes and the custom command id is 0.
    const received answered = run(a, PRP_COMMAND_ENUM_CUSTOM_COMMAND, request);
    EXPECT_EQ(error_of(answered), PRP_ERROR_ENUM_NO_ERROR);
    const prp_binary_t &out = answered.message.command_response.response.custom_command.data;
    // The fake's answer comes back as 4 bytes whose last byte is 4, so the reply is the module's
    // and not an echo of the input.
    ASSERT_EQ(out.size, 4u);
    EXPECT_EQ(static_cast<const uint8_t *>(out.data)[3], 4);
    // A module that reports success without answering.
    fake_platmod::answer none;
    none.kind = fake_platmod::answer_kind::nothing;
    s.fake().set_answer("custom_command", none);
    // Success without a response callback is turned into INTERNAL and logged with the command id.
    // The log text is matched as the handler writes it.
    EXPECT_EQ(error_of(run(a, PRP_COMMAND_ENUM_CUSTOM_COMMAND, request)), PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(s.log.count("Plaform module failed to call response receive callback for custom command 0"), 1);
    // An empty calibration answers success with nothing.
    fake_platmod::answer empty;
    empty.kind = fake_platmod::answer_kind::empty;
    s.fake().set_answer("calibration_retrieve", empty);
    const received calibration = run(a, PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE);
    EXPECT_EQ(error_of(calibration), PRP_ERROR_ENUM_NO_ERROR);
    // An empty calibration is a success with zero bytes of data.
    EXPECT_EQ(calibration.message.command_response.response.calibration_retrieve.data.size, 0u);
    // Face id is the module's to refuse.
    s.fake().set_result("command_face_id_enroll", PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(error_of(run(a, PRP_COMMAND_ENUM_FACE_ID_ENROLL)), PRP_ERROR_ENUM_NOT_SUPPORTED);
}

TEST_F(HandlerTables, ClientsHoldAtMostFiftySevenSubscriptions) {
    // Custom ids 1 through 57 all succeed for client `a`.
    for (uint32_t id = 1; id <= 57; ++id) {
        prp_command_request_union_t request{};
        request.custom_stream_id = id;
        ASSERT_EQ(error_of(run(a, PRP_COMMAND_ENUM_CUSTOM_STREAM_START, request)), PRP_ERROR_ENUM_NO_ERROR) << id;
    }
    prp_command_request_union_t one_more{};
    one_more.custom_stream_id = 58;
    // The 58th start exceeds the per-client limit and fails with INTERNAL and the log line below.
    EXPECT_EQ(error_of(run(a, PRP_COMMAND_ENUM_CUSTOM_STREAM_START, one_more)), PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(s.log.count("Failed to subscribe to stream/property, too many subscribers"), 1);
    // Another client is not held back by the first one's.
    prp_client b;
    ASSERT_TRUE(b.connect(url));
    // Client `b` subscribes to id 58 successfully while `a` holds 57, so the limit is counted per
    // client.
    EXPECT_EQ(error_of(run(b, PRP_COMMAND_ENUM_CUSTOM_STREAM_START, one_more)), PRP_ERROR_ENUM_NO_ERROR);
    // Leaving releases every one of them in the module.
    a.close();
    // `a`'s departure unsubscribes each of its 57 custom streams in the module. `b`'s id 58
    // remains.
    EXPECT_TRUE(s.fake().wait_called("stream_custom_unsubscribe", 57));
}

} // namespace
