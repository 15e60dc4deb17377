// The advanced family against a scripted runtime: every row through the shared steps, the gaze
// data stream end to end, the explicit clock exchange, and calls made from inside receivers
// that run under the device's API mutex, with two threads at once.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "tests/client/api/family_rows.h"
#include "tests/support/common/deadlock.h"
#include "tests/support/common/pattern.h"

namespace {

using namespace family_test;

// Used as the unit name in every failure pattern and legacy row, so the expected lines start with
// "qivra_advanced(" followed by a source line number.
const char *const unit = "qivra_advanced";

// Counts records only when `user` points at an std::atomic<int>. The rows pass null, so their
// subscriptions count nothing.
void on_gaze_data(const qivra_gaze_data_t *, void *user) {
    if (user)
        ++*static_cast<std::atomic<int> *>(user);
}

// Builds a row's request check: the last request must be a command request carrying `command` for
// the advanced gaze stream. The ASSERT on the operation stops the check before it reads the
// command fields of a message of another kind.
std::function<void(const prp_message_t &)> stream_command(prp_command_enum_t command) {
    return [command](const prp_message_t &m) {
        ASSERT_EQ(m.operation, PRP_OPERATION_ENUM_COMMAND_REQUEST);
        EXPECT_EQ(m.command_request.command, command);
        EXPECT_EQ(m.command_request.request.stream, PRP_STREAM_ENUM_ADVANCED_GAZE);
    };
}

// Binds this file's unit, so each legacy row names only its function, its good call and its
// null-argument calls.
row_case legacy_row(std::string function, call_fn call, std::vector<call_fn> nulls) {
    return legacy_only_row(unit, std::move(function), std::move(call), std::move(nulls));
}

std::vector<row_case> rows() {
    std::vector<row_case> r;
    {
        // The unsubscribe in `between` is needed because the refusal step subscribes again. With
        // the first subscription still held, that call would answer ALREADY_SUBSCRIBED instead of
        // reaching the runtime and its CALIBRATION_BUSY.
        row_case c;
        c.function = "qivra_gaze_data_subscribe";
        c.unit = unit;
        c.call = [](qivra_device_t *d) { return qivra_gaze_data_subscribe(d, on_gaze_data, nullptr); };
        c.null_arguments = {[](qivra_device_t *d) { return qivra_gaze_data_subscribe(d, nullptr, nullptr); }};
        c.request = stream_command(PRP_COMMAND_ENUM_STREAM_START);
        c.between = [](qivra_device_t *d) { ASSERT_EQ(qivra_gaze_data_unsubscribe(d), QIVRA_ERROR_NO_ERROR); };
        r.push_back(c);
    }
    {
        row_case c;
        c.function = "qivra_gaze_data_unsubscribe";
        c.unit = unit;
        c.call = qivra_gaze_data_unsubscribe;
        // Subscribes before the requests are forgotten, so the first unsubscribe has something to
        // stop. The start request it sends is not counted.
        c.prepare = [](qivra_device_t *d) {
            ASSERT_EQ(qivra_gaze_data_subscribe(d, on_gaze_data, nullptr), QIVRA_ERROR_NO_ERROR);
        };
        // Subscribes again after the success, so the refused unsubscribe has a subscription to
        // stop.
        c.between = c.prepare;
        c.request = stream_command(PRP_COMMAND_ENUM_STREAM_STOP);
        r.push_back(c);
    }
    // The legacy rows set no request: run_row_case expects NOT_SUPPORTED on the scripted runtime,
    // then sends them to run_on_module.
    r.push_back(legacy_row(
        "qivra_digital_syncport_subscribe",
        [](qivra_device_t *d) {
            return qivra_digital_syncport_subscribe(d, [](uint32_t, int64_t, int64_t, void *) {}, nullptr);
        },
        {[](qivra_device_t *d) { return qivra_digital_syncport_subscribe(d, nullptr, nullptr); }}));
    // Has no null-argument calls, because the device is its only parameter.
    r.push_back(legacy_row("qivra_digital_syncport_unsubscribe", qivra_digital_syncport_unsubscribe, {}));
    {
        row_case c;
        c.function = "qivra_timesync";
        c.unit = unit;
        // Shares the row's output storage, so run_row_case can fill it with the mark and check
        // what the call wrote.
        auto out = c.out;
        // A loaded machine may make an exchange too slow to refine the offset (TIMED_OUT): the
        // success this row judges is one that was quick enough.
        c.call = [out](qivra_device_t *d) {
            qivra_error_t result = QIVRA_ERROR_TIMED_OUT;
            // Makes up to 50 tries while the exchange times out; each timeout is logged only at
            // debug level. If all 50 time out, the TIMED_OUT result fails the row's ASSERT on
            // success.
            for (int i = 0; i < 50 && result == QIVRA_ERROR_TIMED_OUT; ++i)
                result = qivra_timesync(d, out->as<qivra_timesync_data_t>());
            return result;
        };
        c.retries_at_debug = true;
        c.null_arguments = {[](qivra_device_t *d) { return qivra_timesync(d, nullptr); }};
        // A finished exchange has a request time before or equal to its response time, and both
        // clocks above zero.
        c.output = [](output_t &o) {
            const auto *t = o.as<qivra_timesync_data_t>();
            EXPECT_GT(t->system_request_time_us, 0);
            EXPECT_LE(t->system_request_time_us, t->system_response_time_us);
            EXPECT_GT(t->tracker_time_us, 0);
        };
        r.push_back(c);
    }
    // Ignores every name it is given, since the legacy rows judge only results and lines.
    auto receiver = [](const char *, void *) {};
    r.push_back(legacy_row(
        "qivra_enumerate_illumination_modes",
        [receiver](qivra_device_t *d) { return qivra_enumerate_illumination_modes(d, receiver, nullptr); },
        {[](qivra_device_t *d) { return qivra_enumerate_illumination_modes(d, nullptr, nullptr); }}));
    r.push_back(legacy_row(
        "qivra_set_illumination_mode", [](qivra_device_t *d) { return qivra_set_illumination_mode(d, "bright"); },
        {[](qivra_device_t *d) { return qivra_set_illumination_mode(d, nullptr); }}));
    r.push_back(legacy_row(
        "qivra_get_illumination_mode",
        [](qivra_device_t *d) {
            // A local buffer of the API's name size, so the good call passes real storage and only
            // the null row passes null.
            char mode[QIVRA_NAME_SIZE];
            return qivra_get_illumination_mode(d, mode);
        },
        {[](qivra_device_t *d) { return qivra_get_illumination_mode(d, nullptr); }}));
    r.push_back(legacy_row(
        "qivra_enumerate_face_types",
        [receiver](qivra_device_t *d) { return qivra_enumerate_face_types(d, receiver, nullptr); },
        {[](qivra_device_t *d) { return qivra_enumerate_face_types(d, nullptr, nullptr); }}));
    r.push_back(legacy_row(
        "qivra_set_face_type", [](qivra_device_t *d) { return qivra_set_face_type(d, "wide"); },
        {[](qivra_device_t *d) { return qivra_set_face_type(d, nullptr); }}));
    r.push_back(legacy_row(
        "qivra_get_face_type",
        [](qivra_device_t *d) {
            char type[QIVRA_NAME_SIZE];
            return qivra_get_face_type(d, type);
        },
        {[](qivra_device_t *d) { return qivra_get_face_type(d, nullptr); }}));
    return r;
}

// Each row runs the shared steps, with its failure lines built from the row's unit and function.
TEST_P(FamilyRows, FollowsThePattern) {
    run_row_case(d, GetParam(), [this](const char *e, unsigned code) { return failure(e, code); });
}

// Tests are named by row_name, so each instance carries the public function's name.
INSTANTIATE_TEST_SUITE_P(Advanced, FamilyRows, ::testing::ValuesIn(rows()), row_name);

// Holds one advanced gaze record stamped with `device_time_us` on the device clock; every other
// field is left as prp_init_message set it.
prp_message_t gaze_data_package(int64_t device_time_us) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.stream_package.stream = PRP_STREAM_ENUM_ADVANCED_GAZE;
    m.stream_package.data.advanced_gaze.timestamp_us = device_time_us;
    return m;
}

struct Advanced : ::testing::Test {
    family_device d;
    void SetUp() override { d.open(); }
    void TearDown() override { d.close(); }
    // Runs at most 500 rounds of waiting on the one device and then processing it. The result is
    // judged by a final call to done(), so success on the last round still counts.
    bool pump_until(const std::function<bool()> &done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            qivra_wait_for_callbacks(1, &d.device);
            EXPECT_EQ(qivra_device_process_callbacks(d.device), QIVRA_ERROR_NO_ERROR);
        }
        return done();
    }
};

// wait_subscribers(1) holds the push until the runtime has seen the subscription, so the record is
// not sent before the stream starts. Of the two lines, the first is the ALREADY_SUBSCRIBED failure
// and the second the NOT_SUBSCRIBED one checked here.
TEST_F(Advanced, GazeDataArrivesUntilUnsubscribed) {
    std::atomic<int> records{0};
    ASSERT_EQ(qivra_gaze_data_subscribe(d.device, on_gaze_data, &records), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_gaze_data_subscribe(d.device, on_gaze_data, &records), QIVRA_ERROR_ALREADY_SUBSCRIBED);
    ASSERT_TRUE(d.server->wait_subscribers(1));
    d.server->push({gaze_data_package(1000)});
    EXPECT_TRUE(pump_until([&] { return records == 1; }));
    ASSERT_EQ(qivra_gaze_data_unsubscribe(d.device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_gaze_data_unsubscribe(d.device), QIVRA_ERROR_NOT_SUBSCRIBED);
    const auto lines = d.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(qivra_test::full_match(lines[1], failure_pattern(unit, "QIVRA_ERROR_NOT_SUBSCRIBED", 12,
                                                                 "qivra_gaze_data_unsubscribe")));
}

TEST_F(Advanced, SubscriptionSurvivesALostConnection) {
    // Fails every request with a lost connection. The subscription must still succeed and log no
    // line from this unit, though lines from other units may appear.
    d.set_script([](const fakeprp::request_record &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_CONNECTION_FAILED}; });
    EXPECT_EQ(qivra_gaze_data_subscribe(d.device, on_gaze_data, nullptr), QIVRA_ERROR_NO_ERROR)
        << "stored, started again by the next reconnect";
    EXPECT_EQ(qivra_gaze_data_unsubscribe(d.device), QIVRA_ERROR_NO_ERROR);
    for (const auto &line : d.lines())
        EXPECT_EQ(line.find("qivra_advanced("), std::string::npos) << "no failure of the API: " << line;
}

// With the runtime 5,000,000 µs ahead, a request at 100, a response at 200 and a tracker time of
// 5,000,150 give 4,999,950 and 5,000,050. Both fall inside the ±1,000,000 µs margins checked
// below.
TEST_F(Advanced, TimesyncCopiesTheExchangeOnTheDeviceClock) {
    // A second device on a runtime whose clock runs 5 s ahead.
    fakeprp::server::options o;
    o.clock_offset_us = 5000000;
    fakeprp::server ahead(o);
    ASSERT_TRUE(ahead.ok());
    ahead.edit([](fakeprp::device_model &m) { fakeprp::server::offer_all(m.connect); });
    qivra_device_t *device = nullptr;
    ASSERT_EQ(qivra_device_create(d.api, ahead.url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    qivra_timesync_data_t t{};
    // TIMED_OUT: answered too slowly to refine the offset (a loaded machine); the values are there.
    const qivra_error_t exchanged = qivra_timesync(device, &t);
    EXPECT_TRUE(exchanged == QIVRA_ERROR_NO_ERROR || exchanged == QIVRA_ERROR_TIMED_OUT) << exchanged;
    EXPECT_GE(t.tracker_time_us - t.system_response_time_us, 5000000 - 1000000);
    EXPECT_LE(t.tracker_time_us - t.system_request_time_us, 5000000 + 1000000);
    EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
}

// The output-frequency receiver runs under the device's API mutex without the callback mark: a
// call on the same device from inside it is refused (it would wait on that mutex forever), a
// call on another device proceeds, and a second thread's calls go on meanwhile.
TEST_F(Advanced, ReceiverUnderTheApiMutexIsRefusedOnlyOnItsOwnDevice) {
    // The second device runs on a runtime of its own, so its calls take only its own API mutex.
    family_device other;
    other.open();
    // With two frequencies, each enumeration runs the receiver twice; over two rounds that makes
    // four results per device.
    d.server->edit([](fakeprp::device_model &m) { m.frequencies = {30.0f, 60.0f}; });
    struct seen_t {
        qivra_device_t *same, *other;
        std::vector<qivra_error_t> same_results, other_results;
    } seen{d.device, other.device, {}, {}};
    std::atomic<bool> done{false};
    std::atomic<int> records{0};
    qivra_test::run_both_or_exit(
        [&] {
            for (int round = 0; round < 2; ++round)
                EXPECT_EQ(qivra_enumerate_output_frequencies(
                              d.device,
                              [](float, void *user) {
                                  auto *s = static_cast<seen_t *>(user);
                                  float f = 0;
                                  s->same_results.push_back(qivra_get_output_frequency(s->same, &f));
                                  s->other_results.push_back(qivra_get_output_frequency(s->other, &f));
                              },
                              &seen),
                          QIVRA_ERROR_NO_ERROR);
            // Ends the second thread's loop; run_both_or_exit exits the process if either side
            // does not end.
            done = true;
        },
        [&] {
            // Subscriptions and processing on the same device from another thread.
            while (!done) {
                // Each pass subscribes, processes and unsubscribes on the device whose receiver is
                // running. These calls must keep succeeding while the first thread enumerates.
                EXPECT_EQ(qivra_gaze_data_subscribe(d.device, on_gaze_data, &records), QIVRA_ERROR_NO_ERROR);
                EXPECT_EQ(qivra_device_process_callbacks(d.device), QIVRA_ERROR_NO_ERROR);
                EXPECT_EQ(qivra_gaze_data_unsubscribe(d.device), QIVRA_ERROR_NO_ERROR);
            }
        },
        "output frequencies receiver against subscriptions on another thread");
    // Two rounds times two frequencies give the four entries, each pairing a refusal on the same
    // device with a success on the other.
    ASSERT_EQ(seen.same_results.size(), 4u);
    for (size_t i = 0; i < seen.same_results.size(); ++i) {
        EXPECT_EQ(seen.same_results[i], QIVRA_ERROR_CALLBACK_IN_PROGRESS);
        EXPECT_EQ(seen.other_results[i], QIVRA_ERROR_NO_ERROR);
    }
    // Only the extra device is closed here; TearDown closes `d`.
    other.close();
}

} // namespace
