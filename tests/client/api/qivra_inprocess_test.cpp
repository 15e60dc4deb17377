// An older tracker opened by URL and served in-process: the module in a block from the
// application's allocator, the embedded server over it, the PRP client on its in-process
// channels; processing, waits, buffers, reconnect and destroy as the device drives the module.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/core/device_inprocess.h"
#include "foundation/transport/transport.h"
#include "tests/client/api/device_pause.h"
#include "tests/client/api/inprocess_fixture.h"

namespace {

using namespace std::chrono_literals;
using inprocess_test::inprocess_device;

struct gaze_log {
    std::vector<qivra_gaze_point_t> points;
    static void on_gaze(const qivra_gaze_point_t *point, void *user) {
        static_cast<gaze_log *>(user)->points.push_back(*point);
    }
};

// What the fake module hands a wait as the tracker's: a connection on a socket pair and a data
// signal, owned by the test so that they outlive the device.
struct tracker_objects {
    int pair[2] = {-1, -1};
    transport_client_t tracker{};
    alignas(16) uint8_t signal_memory[sizeof(transport_signal_t)];
    transport_signal_t *data_signal = nullptr;

    tracker_objects() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            return;
        tracker.base.socket = pair[0];
        tracker.wait_object = {TRANSPORT_WAIT_CLIENT, &tracker};
        transport_signal_create(&data_signal, signal_memory, sizeof signal_memory, {});
    }
    ~tracker_objects() {
        if (data_signal)
            transport_signal_destroy(data_signal);
        for (int fd : pair)
            if (fd >= 0)
                close(fd);
    }
    bool ok() const { return pair[0] >= 0 && data_signal; }
    platmod_transports_t transports() { return {&tracker, nullptr, data_signal, nullptr}; }
};

// An open in-process device whose fake module hands its waits the test's tracker objects.
struct watched_device {
    tracker_objects objects; // first: they outlive the device
    inprocess_device d;

    ::testing::AssertionResult open() {
        if (!objects.ok())
            return ::testing::AssertionFailure() << "no socket pair or signal";
        if (const qivra_error_t e = d.open(); e != QIVRA_ERROR_NO_ERROR)
            return ::testing::AssertionFailure() << "open gave " << e;
        d.fake().set_transports(objects.transports());
        return ::testing::AssertionSuccess();
    }
};

// Calls to the fake, by name, in order.
std::vector<std::string> call_names(fake_platmod::module &fake) {
    std::vector<std::string> out;
    for (const auto &c : fake.calls())
        out.push_back(c.name);
    return out;
}

int index_of_last(const std::vector<std::string> &names, const std::string &name) {
    for (int i = int(names.size()) - 1; i >= 0; --i)
        if (names[size_t(i)] == name)
            return i;
    return -1;
}

bool process_until(qivra_device_t *device, const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (qivra_device_process_callbacks(device) != QIVRA_ERROR_NO_ERROR)
            return false;
    }
    return true;
}

TEST(InProcess, OpensByUrlAndDeliversTheModulesGazeOnTheApplicationClock) {
    inprocess_device d;
    ASSERT_EQ(d.open(), QIVRA_ERROR_NO_ERROR);
    fake_platmod::module &fake = d.fake();
    // The module got the application's URL, a fresh id without the kernel's line end, and the
    // whole block.
    EXPECT_EQ(fake.device_url(), "qivra-zvp://legacy-tracker");
    EXPECT_EQ(fake.device_id().find('\n'), std::string::npos);
    EXPECT_EQ(fake.device_id().rfind("fake-uuid-", 0), 0u);
    const auto create = fake.calls().front();
    EXPECT_EQ(create.name, "create");
    EXPECT_NE(create.arguments.find("245760"), std::string::npos) << create.arguments;

    qivra_device_info_t info{};
    ASSERT_EQ(qivra_get_device_info(d.device, &info), QIVRA_ERROR_NO_ERROR);
    EXPECT_STREQ(info.serial_number, "LEGACY-0001");
    EXPECT_STREQ(info.model, "KX8");

    gaze_log got;
    ASSERT_EQ(qivra_gaze_point_subscribe(d.device, gaze_log::on_gaze, &got), QIVRA_ERROR_NO_ERROR);
    ASSERT_TRUE(fake.subscribed("gaze_point"));
    for (int64_t t : {1000, 2000, 3000})
        ASSERT_TRUE(fake.emit("gaze_point", platmod_stream_gaze_point_t{t, 1, 0.25f, 0.75f}));
    ASSERT_TRUE(process_until(d.device, [&] { return got.points.size() == 3; }));
    // The offset the device hands the module is the one its records carry.
    const int64_t offset = got.points[0].timestamp_us - 1000;
    EXPECT_EQ(got.points[2].timestamp_us, 3000 + offset);
    EXPECT_EQ(got.points[1].validity, 1);
    EXPECT_FLOAT_EQ(got.points[1].position_xy[1], 0.75f);
    // The rows' arrival may have refined the offset after the module's last pass (a clock
    // exchange too slow to keep gives only a rough one); the next pass hands it the refined one.
    ASSERT_EQ(qivra_device_process_callbacks(d.device), QIVRA_ERROR_NO_ERROR);
    std::string process_argument;
    for (const auto &c : fake.calls())
        if (c.name == "process")
            process_argument = c.arguments;
    EXPECT_EQ(process_argument, std::to_string(offset));
    for (const auto &line : d.log.take())
        EXPECT_NE(line.level, QIVRA_LOG_LEVEL_ERROR) << line.text;
}

TEST(InProcess, ModuleThatCannotStartGivesConnectionFailedAndLeavesNothing) {
    inprocess_device d;
    fake_platmod::set_start_result(PLATMOD_ERROR_CONNECTION_FAILED);
    const qivra_error_t opened = d.open();
    fake_platmod::set_start_result(PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(opened, QIVRA_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(d.device, nullptr);
    const auto lines = d.log.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().text.find("platmod_start"), std::string::npos)
        << "what the server saw reaches the application";
    EXPECT_EQ(lines.front().level, QIVRA_LOG_LEVEL_DEBUG);
    std::vector<std::string> errors;
    for (const auto &l : lines)
        if (l.level == QIVRA_LOG_LEVEL_ERROR)
            errors.push_back(l.text);
    ASSERT_EQ(errors.size(), 1u) << "one failure, one line";
    EXPECT_TRUE(errors[0].ends_with(
        "in function \"qivra_device_create\": Could not connect to \"qivra-zvp://legacy-tracker\": no older tracker "
        "answered there (only URLs beginning with \"qivra-prp://\" reach a runtime; every other URL is served "
        "in-process)"))
        << errors[0];
    EXPECT_EQ(d.allocator.live(), d.context_allocations) << "module block and server given back";
}

TEST(InProcess, ModuleThatAnnouncesNothingGivesConnectionFailed) {
    inprocess_device d;
    fake_platmod::announce_on_start(nullptr);
    EXPECT_EQ(qivra_device_create(d.api, "vok-tcp://127.0.0.1", &d.device), QIVRA_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(d.device, nullptr);
    EXPECT_EQ(d.allocator.live(), d.context_allocations);
}

// The server's infos and debug lines stay out of the application's log; its warnings arrive as
// warnings, its errors (and levels it does not know) at debug level: the public function whose
// request failed reports the failure in its own line.
TEST(InProcess, EmbeddedServerLogPassesErrorsAndWarnings) {
    inprocess_device d;
    const struct {
        uint32_t level;
        bool passed;
        qivra_log_level_t as;
    } cases[] = {{0, true, QIVRA_LOG_LEVEL_DEBUG},   {1, true, QIVRA_LOG_LEVEL_WARNING},
                 {2, false, QIVRA_LOG_LEVEL_ERROR},  {3, false, QIVRA_LOG_LEVEL_ERROR},
                 {4, true, QIVRA_LOG_LEVEL_DEBUG},   {77, true, QIVRA_LOG_LEVEL_DEBUG}};
    for (const auto &c : cases) {
        qivra_device::embedded_server_log(d.api, static_cast<zozo_log_level_t>(c.level), "server line");
        const auto lines = d.log.take();
        ASSERT_EQ(lines.size(), c.passed ? 1u : 0u) << "level " << c.level;
        if (c.passed) {
            EXPECT_EQ(lines[0].level, c.as) << "level " << c.level;
            EXPECT_EQ(lines[0].text, "server line");
        }
    }
}

TEST(InProcess, ProcessingFailureOfTheModuleIsConnectionFailed) {
    inprocess_device d;
    ASSERT_EQ(d.open(), QIVRA_ERROR_NO_ERROR);
    d.lines();
    d.fake().set_result("process", PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(qivra_device_process_callbacks(d.device), QIVRA_ERROR_CONNECTION_FAILED);
    const auto lines = d.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("in function \"process_callbacks\""), std::string::npos) << lines.front();
}

TEST(InProcess, ReconnectAsksTheModuleFirstAndRestartsWhatWasOn) {
    inprocess_device d;
    ASSERT_EQ(d.open(), QIVRA_ERROR_NO_ERROR);
    fake_platmod::module &fake = d.fake();
    gaze_log got;
    ASSERT_EQ(qivra_gaze_point_subscribe(d.device, gaze_log::on_gaze, &got), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_notifications_subscribe(d.device, [](const qivra_notification_t *, void *) {}, nullptr),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_TRUE(fake.subscribed("zvp_notifications"));

    // A module that cannot reconnect ends it before anything reaches the server.
    fake.set_result("reconnect", PLATMOD_ERROR_CONNECTION_FAILED);
    const size_t before = fake.calls().size();
    EXPECT_EQ(qivra_device_reconnect(d.device), QIVRA_ERROR_CONNECTION_FAILED);
    const auto failed = call_names(fake);
    ASSERT_EQ(failed.size(), before + 1);
    EXPECT_EQ(failed.back(), "reconnect");

    // The module keeps its own notifications subscriber across a reconnect: ALREADY_SUBSCRIBED
    // is what it answers, and the reconnect goes on.
    fake.set_result("reconnect", PLATMOD_ERROR_NO_ERROR);
    fake.set_zvp_result("notifications_subscribe", QIVRA_ERROR_ALREADY_SUBSCRIBED);
    ASSERT_EQ(qivra_device_reconnect(d.device), QIVRA_ERROR_NO_ERROR);
    const auto names = call_names(fake);
    const int reconnect = index_of_last(names, "reconnect");
    EXPECT_GT(index_of_last(names, "zvp_notifications_subscribe"), reconnect);
    EXPECT_GT(index_of_last(names, "stream_gaze_point_subscribe"), reconnect);
    ASSERT_TRUE(fake.emit("gaze_point", platmod_stream_gaze_point_t{5000, 1, 0.5f, 0.5f}));
    ASSERT_TRUE(process_until(d.device, [&] { return got.points.size() == 1; }));
}

// A notification start the device refuses is the device's refusal: its own code (NOT_SUPPORTED
// stays NOT_SUPPORTED, the device will never start it, not INTERNAL), one line naming the property
// and why where the code says it, and nothing of the subscription stays.
TEST(InProcess, ANotificationStartTheDeviceRefusesGivesItsOwnCodeAndNamesTheProperty) {
    const struct {
        platmod_error_t refusal;
        qivra_error_t seen;
        const char *why; // the cause after the property, where the code says one
    } cases[] = {{PLATMOD_ERROR_NOT_SUPPORTED, QIVRA_ERROR_NOT_SUPPORTED, nullptr},
                 {PLATMOD_ERROR_OPERATION_FAILED, QIVRA_ERROR_OPERATION_FAILED, ": the tracker could not start it"}};
    platmod_device_list_changed_data_t notifying = inprocess_test::legacy_announcement();
    platmod_id_list_t &notified = notifying.subscribable_properties;
    notified.ids[notified.count++] = PLATMOD_PROPERTY_CALIBRATION_ACTIVE;
    const std::string said = "in function \"qivra_notifications_subscribe\": the notifications of " +
                             std::string(prp_property_enum_name(PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE)) +
                             " could not be started";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refusal);
        inprocess_device d;
        ASSERT_EQ(d.open(notifying), QIVRA_ERROR_NO_ERROR);
        d.fake().set_result("property_calibration_active_subscribe", c.refusal);
        d.lines();
        EXPECT_EQ(qivra_notifications_subscribe(d.device, [](const qivra_notification_t *, void *) {}, nullptr), c.seen);
        std::vector<std::string> shown;
        for (const auto &l : d.log.take())
            if (l.level <= QIVRA_LOG_LEVEL_WARNING)
                shown.push_back(l.text);
        ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(shown);
        EXPECT_NE(shown[0].find(said + (c.why ? c.why : "")), std::string::npos) << shown[0];
        EXPECT_FALSE(d.fake().subscribed("zvp_notifications")) << "the module's own notifications were given back";
    }
}

// A notifications subscribe made while the tracker is gone (the module answers its property
// start with a connection failure) succeeds, as the gaze subscribes do, and the next reconnect
// starts it: the notifications come after it.
TEST(InProcess, ANotificationsSubscribeMadeWhileLostIsStartedByTheReconnect) {
    platmod_device_list_changed_data_t notifying = inprocess_test::legacy_announcement();
    platmod_id_list_t &notified = notifying.subscribable_properties;
    notified.ids[notified.count++] = PLATMOD_PROPERTY_CALIBRATION_ACTIVE;
    inprocess_device d;
    ASSERT_EQ(d.open(notifying), QIVRA_ERROR_NO_ERROR);
    fake_platmod::module &fake = d.fake();
    fake.set_first_value(true); // the module tells the current value at the start, as the tracker's does
    fake.set_result("property_calibration_active_subscribe", PLATMOD_ERROR_CONNECTION_FAILED);
    std::vector<qivra_notification_t> got;
    const auto on_notification = [](const qivra_notification_t *n, void *user) {
        static_cast<std::vector<qivra_notification_t> *>(user)->push_back(*n);
    };
    EXPECT_EQ(qivra_notifications_subscribe(d.device, on_notification, &got), QIVRA_ERROR_NO_ERROR);

    fake.set_result("property_calibration_active_subscribe", PLATMOD_ERROR_NO_ERROR);
    const size_t before = fake.calls().size();
    ASSERT_EQ(qivra_device_reconnect(d.device), QIVRA_ERROR_NO_ERROR);
    const auto names = call_names(fake);
    EXPECT_GT(index_of_last(names, "property_calibration_active_subscribe"), int(before) - 1)
        << "the reconnect started the notifications";
    ASSERT_TRUE(fake.emit_value("calibration_active", 1)) << ::testing::PrintToString(names);
    ASSERT_TRUE(process_until(d.device, [&] { return !got.empty(); }));
    EXPECT_EQ(got.back().type, QIVRA_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED);
    EXPECT_EQ(qivra_notifications_unsubscribe(d.device), QIVRA_ERROR_NO_ERROR);
}

TEST(InProcess, ClearBuffersEmptiesModuleAndServerButKeepsSubscriptions) {
    inprocess_device d;
    ASSERT_EQ(d.open(), QIVRA_ERROR_NO_ERROR);
    fake_platmod::module &fake = d.fake();
    gaze_log got;
    ASSERT_EQ(qivra_gaze_point_subscribe(d.device, gaze_log::on_gaze, &got), QIVRA_ERROR_NO_ERROR);
    ASSERT_TRUE(fake.emit("gaze_point", platmod_stream_gaze_point_t{1000, 1, 0.125f, 0.5f}));
    ASSERT_EQ(qivra_device_clear_callback_buffers(d.device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(fake.count("clear_buffers"), 1);
    ASSERT_TRUE(fake.emit("gaze_point", platmod_stream_gaze_point_t{2000, 1, 0.875f, 0.5f}));
    ASSERT_TRUE(process_until(d.device, [&] { return !got.points.empty(); }));
    ASSERT_EQ(got.points.size(), 1u) << "the sample queued before the clear is gone";
    EXPECT_FLOAT_EQ(got.points[0].position_xy[0], 0.875f);
}

// Data the module holds ends a wait before it begins, once: until more comes in, the same
// thread's next wait is not ended by it again (a thread that only waits, beside the one about to
// process, would spin on it). That wait still watches the tracker and the service, where what
// comes next arrives: the thread that processes would otherwise sleep out its wait beside rows
// that nobody reads.
TEST(InProcess, WaitReturnsAtOnceWhenTheModuleHoldsData) {
    inprocess_device d;
    ASSERT_EQ(d.open(), QIVRA_ERROR_NO_ERROR);
    fake_platmod::module &fake = d.fake();
    fake.set_result("data_in_buffer", PLATMOD_ERROR_INTERNAL); // the fake's way of saying "yes"
    EXPECT_EQ(qivra_wait_for_callbacks(1, &d.device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(fake.count("watch_tracker"), 0);
    EXPECT_EQ(fake.count("watch_service"), 0);
    EXPECT_EQ(qivra_wait_for_callbacks(1, &d.device), QIVRA_ERROR_TIMED_OUT) << "told of the same data again";
    EXPECT_GE(fake.count("watch_tracker"), 1);
    EXPECT_EQ(fake.count("watch_service"), 1);
    fake.set_result("data_in_buffer", PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_device_process_callbacks(d.device), QIVRA_ERROR_NO_ERROR);
    const int looks = fake.count("watch_tracker");
    EXPECT_EQ(qivra_wait_for_callbacks(1, &d.device), QIVRA_ERROR_TIMED_OUT);
    EXPECT_GE(fake.count("watch_tracker"), looks + 1);
    EXPECT_EQ(fake.count("watch_service"), 2);
    EXPECT_EQ(fake.count("unwatch_service"), 2);
    EXPECT_EQ(fake.count("get_wait_objects"), 0) << "a wait takes none of the tracker's locks";
}

// A wait holds nothing of the tracker: rows another thread's call delivers raise the data
// signal, and the wait returns when they are buffered; a signal with nothing buffered behind it
// (rows already moved on) has the wait look again and watch the tracker until its time is up.
TEST(InProcess, RowsAnotherThreadDeliversEndAWaitThatHoldsNothing) {
    watched_device w;
    ASSERT_TRUE(w.open());
    inprocess_device &d = w.d;
    fake_platmod::module &fake = d.fake();
    transport_signal_t *data_signal = w.objects.data_signal;

    std::thread caller([&] {
        ASSERT_TRUE(fake.wait_called("watch_tracker"));
        fake.set_result("data_in_buffer", PLATMOD_ERROR_INTERNAL);
        transport_signal_raise(data_signal);
    });
    EXPECT_EQ(qivra_wait_for_callbacks(1, &d.device), QIVRA_ERROR_NO_ERROR);
    caller.join();
    EXPECT_EQ(fake.count("unwatch_service"), 1);

    fake.set_result("data_in_buffer", PLATMOD_ERROR_NO_ERROR);
    const int looks = fake.count("watch_tracker");
    std::thread again([&] {
        ASSERT_TRUE(fake.wait_called("watch_tracker", looks + 1));
        transport_signal_raise(data_signal);
    });
    EXPECT_EQ(qivra_wait_for_callbacks(1, &d.device), QIVRA_ERROR_TIMED_OUT);
    again.join();
    EXPECT_GE(fake.count("watch_tracker"), looks + 2) << "the wait looked again after the signal";
    // The service channel is held for one look at a time: each look gives back what it took.
    EXPECT_EQ(fake.count("unwatch_service"), fake.count("watch_service"));
    EXPECT_EQ(fake.count("get_wait_objects"), 0);
}

// The gates of an in-process device ask the module with its own stream ids.
TEST(InProcess, StreamGatesAskTheModuleByItsStreamIds) {
    inprocess_device d;
    ASSERT_EQ(d.open(), QIVRA_ERROR_NO_ERROR);
    fake_platmod::module &fake = d.fake();
    const struct {
        qivra_stream_t stream;
        int legacy_id; // -1: the module is never asked
    } cases[] = {
        {QIVRA_STREAM_GAZE_POINT, 1},        {QIVRA_STREAM_GAZE_ORIGIN, 1},       {QIVRA_STREAM_USER_PRESENCE, 4},
        {QIVRA_STREAM_HEAD_POSE, 10},        {QIVRA_STREAM_WEARABLE, 5},          {QIVRA_STREAM_GAZE_DATA, 1},
        {QIVRA_STREAM_DIGITAL_SYNCPORT, 9},  {QIVRA_STREAM_DIAGNOSTICS_IMAGE, 8}, {QIVRA_STREAM_USER_POSITION_GUIDE, -1},
        {QIVRA_STREAM_WEARABLE_FOVEATED_GAZE, -1},
    };
    for (const auto &c : cases) {
        for (bool offered : {false, true}) {
            fake.set_supported_streams(offered && c.legacy_id >= 0 ? std::vector<uint32_t>{uint32_t(c.legacy_id)}
                                                                   : std::vector<uint32_t>{});
            qivra_supported_t supported = QIVRA_SUPPORTED;
            ASSERT_EQ(qivra_stream_supported(d.device, c.stream, &supported), QIVRA_ERROR_NO_ERROR);
            EXPECT_EQ(supported, offered && c.legacy_id >= 0 ? QIVRA_SUPPORTED : QIVRA_NOT_SUPPORTED)
                << "stream " << c.stream << " offered " << offered;
        }
    }
    // Custom data arrives under either of two module ids.
    for (uint32_t id : {7u, 12u}) {
        fake.set_supported_streams({id});
        qivra_supported_t supported = QIVRA_NOT_SUPPORTED;
        ASSERT_EQ(qivra_internal_stream_supported(d.device, QIVRA_INTERNAL_STREAM_CUSTOM, &supported),
                  QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(supported, QIVRA_SUPPORTED) << id;
    }
}

// Rows waiting on the tracker's connection are the processing thread's to read: a thread that
// only waits is told of them once, and not again until someone processed (a loop of waits would
// spin on them otherwise, beside the thread about to read them); after a processing call it is
// told at once again.
TEST(InProcess, AThreadIsToldOfRowsOnTheConnectionOnceUntilSomeoneProcesses) {
    watched_device w;
    ASSERT_TRUE(w.open());
    qivra_device_t *device = w.d.device;
    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_TIMED_OUT) << "quiet before the rows";
    const char row = 1;
    ASSERT_EQ(write(w.objects.pair[1], &row, 1), 1); // stays unread: the fake's tick reads nothing
    EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_TIMED_OUT) << "told twice of the same rows";
    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_NO_ERROR) << "not told after processing";
    // Another thread was told of nothing yet.
    qivra_error_t other = QIVRA_ERROR_INTERNAL;
    std::thread([&] { other = qivra_wait_for_callbacks(1, &device); }).join();
    EXPECT_EQ(other, QIVRA_ERROR_NO_ERROR);
}

// Rows a thread was told of as bytes on the connection are not told again once a call buffers
// them (a thread that only waits would return twice for each), unless the thread processed the
// device meanwhile: its tick gave way to the call, and the rows the call buffered are its to take.
TEST(InProcess, RowsToldOfOnTheConnectionAreNewsOnceBufferedOnlyToAThreadThatProcessed) {
    for (const bool processed : {false, true}) {
        SCOPED_TRACE(processed ? "the thread processed meanwhile" : "the thread only waits");
        watched_device w;
        ASSERT_TRUE(w.open());
        qivra_device_t *device = w.d.device;
        fake_platmod::module &fake = w.d.fake();
        EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
        char row = 1;
        ASSERT_EQ(write(w.objects.pair[1], &row, 1), 1);
        EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_NO_ERROR) << "not told of the rows";
        if (processed) {
            EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
        }
        // A call reads the rows off the connection and buffers them.
        ASSERT_EQ(read(w.objects.pair[0], &row, 1), 1);
        fake.set_value("pieces_read", uint32_t(1));
        fake.set_result("data_in_buffer", PLATMOD_ERROR_INTERNAL); // the fake's way of saying "yes"
        EXPECT_EQ(qivra_wait_for_callbacks(1, &device), processed ? QIVRA_ERROR_NO_ERROR : QIVRA_ERROR_TIMED_OUT);
        fake.set_result("data_in_buffer", PLATMOD_ERROR_NO_ERROR);
    }
}

// Rows another thread's call buffers while a thread that processes the device (it processed
// since its last wait) waits are that thread's to take, as the rows its own tick reads are: a
// thread that only waits beside it is not told of them, so it returns no more often beside a
// caller than beside the processing alone. With no such thread waiting, it is told of them.
TEST(InProcess, RowsACallBuffersWhileAProcessingThreadWaitsAreThatThreadsToTake) {
    for (const bool processed : {false, true}) {
        SCOPED_TRACE(processed ? "the other thread processed before its wait" : "the other thread only waits");
        watched_device w;
        ASSERT_TRUE(w.open());
        qivra_device_t *device = w.d.device;
        fake_platmod::module &fake = w.d.fake();
        qivra_error_t other = QIVRA_ERROR_INTERNAL;
        {
            device_pause pause(device_pause::point_t::wait_sleeps);
            std::thread loop([&] {
                if (processed) {
                    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
                }
                other = qivra_wait_for_callbacks(1, &device);
            });
            ASSERT_TRUE(pause.arrived()) << "the other thread's wait never went to sleep";
            fake.set_result("data_in_buffer", PLATMOD_ERROR_INTERNAL); // a call buffered rows
            EXPECT_EQ(qivra_wait_for_callbacks(1, &device), processed ? QIVRA_ERROR_TIMED_OUT : QIVRA_ERROR_NO_ERROR);
            pause.release();
            loop.join();
        }
        EXPECT_EQ(other, QIVRA_ERROR_TIMED_OUT) << "it looked before the rows came and nobody raised the signal";
        // The mark is the wait's: this thread, which never processed, is told once the other left.
        if (processed) {
            EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_NO_ERROR);
        }
        fake.set_result("data_in_buffer", PLATMOD_ERROR_NO_ERROR);
    }
}

// Bytes on the tracker's connection while a thread that waits and processes the device in turn
// is in its wait are that thread's to read, as the rows its tick reads are: a thread that only
// waits beside it is not told of them (it would be told of whatever it happened to see before the
// processing thread read it, as often as the two threads' turns fall). Once that thread's loop
// stopped, the thread that only waits is told of them.
TEST(InProcess, BytesOnTheConnectionWhileAProcessingThreadWaitsAreThatThreadsToRead) {
    watched_device w;
    ASSERT_TRUE(w.open());
    qivra_device_t *device = w.d.device;
    qivra_error_t other = QIVRA_ERROR_INTERNAL;
    {
        device_pause pause(device_pause::point_t::wait_woken);
        std::thread loop([&] {
            EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
            other = qivra_wait_for_callbacks(1, &device);
        });
        const char row = 1;
        ASSERT_EQ(write(w.objects.pair[1], &row, 1), 1); // stays unread: the fake's tick reads nothing
        ASSERT_TRUE(pause.arrived()) << "the processing thread's wait was never woken";
        EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_TIMED_OUT) << "told of the processing thread's rows";
        pause.release();
        loop.join();
    }
    EXPECT_EQ(other, QIVRA_ERROR_NO_ERROR) << "the processing thread was not told of its rows";
    EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_NO_ERROR)
        << "not told of the rows once the processing thread stopped";
}

// While a call has the tracker, what arrives on its connection is the call's to read, its answer
// among it, and no news for a wait: a thread that only waits, beside threads that call the
// tracker one after another, would return at every answer. The rows the call buffers reach the
// wait through the data signal; bytes the call left on the connection are told of once it is over.
TEST(InProcess, AWaitIsNotToldOfTheConnectionWhileACallHasTheTracker) {
    watched_device w;
    ASSERT_TRUE(w.open());
    qivra_device_t *device = w.d.device;
    fake_platmod::module &fake = w.d.fake();
    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
    fake.set_result("tracker_called", PLATMOD_ERROR_INTERNAL); // the fake's way of saying "yes"
    const char answer = 1;
    ASSERT_EQ(write(w.objects.pair[1], &answer, 1), 1); // stays unread: the call stands still
    EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_TIMED_OUT) << "told of the call's answer";

    const int looks = fake.count("watch_tracker");
    std::thread call([&] {
        ASSERT_TRUE(fake.wait_called("watch_tracker", looks + 1));
        fake.set_result("data_in_buffer", PLATMOD_ERROR_INTERNAL);
        transport_signal_raise(w.objects.data_signal);
    });
    EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_NO_ERROR) << "not told of the rows the call buffered";
    call.join();
    fake.set_result("data_in_buffer", PLATMOD_ERROR_NO_ERROR);

    fake.set_result("tracker_called", PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_NO_ERROR) << "not told of what the call left";
    EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_TIMED_OUT) << "told twice of what the call left";
}

// An older tracker's device destroyed while another thread waits on it watching the module's
// objects (a tracker connection and data signal that outlive the device): the wait is woken and
// gives back what it took before the module and the device are freed.
TEST(InProcess, DestroyBesideAWaitHoldingTheModuleFreesAfterTheWaitLeft) {
    tracker_objects objects;
    ASSERT_TRUE(objects.ok());

    inprocess_device d;
    ASSERT_EQ(d.open(), QIVRA_ERROR_NO_ERROR);
    fake_platmod::module &fake = d.fake();
    fake.set_transports(objects.transports());
    // Quiet first, so that the wait below blocks until something wakes it.
    EXPECT_EQ(qivra_device_process_callbacks(d.device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_wait_for_callbacks(1, &d.device), QIVRA_ERROR_TIMED_OUT);
    std::atomic<qivra_error_t> waited{QIVRA_ERROR_INTERNAL};
    std::atomic<std::chrono::steady_clock::time_point> wait_began{};
    std::thread waiter([&] {
        wait_began = std::chrono::steady_clock::now();
        waited = qivra_wait_for_callbacks(1, &d.device);
    });
    ASSERT_TRUE(fake.wait_called("watch_service", 2));
    // A destroy begun within the wait's 100 ms finds it waiting and must wake it; one a loaded
    // machine began later may find it timed out, which is then the truth.
    const auto held = std::chrono::steady_clock::now() - wait_began.load();
    d.close();
    waiter.join();
    if (held < std::chrono::milliseconds(100)) {
        EXPECT_EQ(waited.load(), QIVRA_ERROR_NO_ERROR) << "woken, not timed out";
    } else {
        EXPECT_TRUE(waited.load() == QIVRA_ERROR_NO_ERROR || waited.load() == QIVRA_ERROR_TIMED_OUT) << waited.load();
    }
}

// A wait watches an older tracker's connection holding none of its locks, so a reconnect, which
// replaces the connection, runs only once the waits that watch it have left: it wakes them (the
// wait held before its sleep is let go only when the reconnect waits for it) and lowers the wake
// again afterwards, so a wait after it takes its time as before.
TEST(InProcess, AReconnectRunsOnlyOnceTheWaitsWatchingTheTrackerLeft) {
    watched_device w;
    ASSERT_TRUE(w.open());
    inprocess_device &d = w.d;
    fake_platmod::module &fake = d.fake();
    EXPECT_EQ(qivra_device_process_callbacks(d.device), QIVRA_ERROR_NO_ERROR);

    std::atomic<qivra_error_t> waited{QIVRA_ERROR_INTERNAL}, reconnected{QIVRA_ERROR_INTERNAL};
    std::vector<std::string> names_when_reconnect_done;
    {
        device_pause pause(device_pause::point_t::wait_sleeps, device_pause::point_t::reconnect_awaits_watches);
        std::thread waiter([&] { waited = qivra_wait_for_callbacks(1, &d.device); });
        ASSERT_TRUE(pause.arrived()) << "the wait never went to sleep";
        std::thread reconnect([&] { reconnected = qivra_device_reconnect(d.device); });
        reconnect.join();
        names_when_reconnect_done = call_names(fake);
        pause.release(); // a reconnect that did not wait leaves the wait held until here
        waiter.join();
    }
    EXPECT_EQ(reconnected.load(), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(waited.load(), QIVRA_ERROR_NO_ERROR) << "woken by the reconnect, not timed out";
    const int left = index_of_last(names_when_reconnect_done, "unwatch_service");
    const int reconnect_at = index_of_last(names_when_reconnect_done, "reconnect");
    EXPECT_GE(left, 0) << "the wait had not left when the reconnect was over";
    EXPECT_GT(reconnect_at, left) << "the module reconnected while the wait watched its tracker";
    EXPECT_EQ(qivra_wait_for_callbacks(1, &d.device), QIVRA_ERROR_TIMED_OUT) << "the wake stayed up";
}

} // namespace
