// The wearable family against a scripted runtime: every function through the shared steps, then
// the unsubscribe order (gate before the callback guard, both before the API mutex).
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "tests/client/api/subscription_rows.h"
#include "tests/client/api/callback_deadlock.h"
#include "tests/support/common/pattern.h"

namespace {

using namespace family_test;

const char *const unit = "qivra_wearable";

void wearable_cb(const qivra_wearable_data_t *, void *) {}
void foveated_cb(const qivra_wearable_foveated_gaze_t *, void *) {}

// The subscribe wrappers are shared by the rows and the direct tests below, so both exercise the
// same call; the callbacks do nothing because only a non-null function is needed, and the rows'
// null-callback variants pass nullptr instead.
call_fn subscribe_wearable = [](qivra_device_t *d) { return qivra_wearable_data_subscribe(d, wearable_cb, nullptr); };
call_fn subscribe_foveated = [](qivra_device_t *d) {
    return qivra_wearable_foveated_gaze_subscribe(d, foveated_cb, nullptr);
};

// Builds seven rows: two subscription pairs, each adding a subscribe row and then an unsubscribe
// row, plus three lens rows.
std::vector<row_case> rows() {
    std::vector<row_case> r;
    // r is captured by reference so every call appends to the same table; r.back() is the
    // unsubscribe row just pushed, so only that row gets gate_before_guard.
    auto stream_rows = [&](const char *name, call_fn subscribe, call_fn null_callback, call_fn unsubscribe,
                           prp_command_enum_t start, prp_command_enum_t stop, uint32_t id) {
        subscription_pair(r, unit, name, gate_kind::gated, subscribe, null_callback, unsubscribe, start, stop, id);
        r.back().gate_before_guard = true; // see WithoutWearableStreamsUnsubscribeAnswersNotSupportedEvenInsideACallback
    };
    // Wearable data goes through the compound-stream start and stop commands with a
    // compound-stream id, while foveated gaze below uses the plain stream commands; the id is the
    // first word the command_sent check reads from the record.
    stream_rows(
        "qivra_wearable_data", subscribe_wearable,
        [](qivra_device_t *d) { return qivra_wearable_data_subscribe(d, nullptr, nullptr); },
        qivra_wearable_data_unsubscribe, PRP_COMMAND_ENUM_COMPOUND_STREAM_START, PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP,
        PRP_COMPOUND_STREAM_ENUM_WEARABLE);
    stream_rows(
        "qivra_wearable_foveated_gaze", subscribe_foveated,
        [](qivra_device_t *d) { return qivra_wearable_foveated_gaze_subscribe(d, nullptr, nullptr); },
        qivra_wearable_foveated_gaze_unsubscribe, PRP_COMMAND_ENUM_STREAM_START, PRP_COMMAND_ENUM_STREAM_STOP,
        PRP_STREAM_ENUM_WEARABLE_FOVEATED);
    {
        row_case c;
        c.function = "qivra_get_lens_configuration";
        c.unit = unit;
        // out is copied out of c before the lambda is made, so the lambda does not refer to c
        // itself, which is copied into r at the end of the block.
        auto out = c.out;
        c.call = [out](qivra_device_t *d) { return qivra_get_lens_configuration(d, out->as<qivra_lens_configuration_t>()); };
        c.null_arguments = {[](qivra_device_t *d) { return qivra_get_lens_configuration(d, nullptr); }};
        c.model = [](fakeprp::device_model &m) {
            // Six distinct values let the output check tell left from right and x from z; for
            // example, right_xyz[0] must read 4, not 1.
            m.properties[PRP_PROPERTY_ENUM_LENS_CONFIGURATION].lens_configuration = {{1, 2, 3}, {4, 5, 6}};
        };
        c.request = [](const prp_message_t &m) {
            ASSERT_EQ(m.operation, PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST);
            EXPECT_EQ(m.property_get_request.property, PRP_PROPERTY_ENUM_LENS_CONFIGURATION);
        };
        c.output = [](output_t &o) {
            const auto *lens = o.as<qivra_lens_configuration_t>();
            EXPECT_EQ(lens->left_xyz[0], 1.0f);
            EXPECT_EQ(lens->left_xyz[2], 3.0f);
            EXPECT_EQ(lens->right_xyz[0], 4.0f) << "left first, then right";
            EXPECT_EQ(lens->right_xyz[2], 6.0f);
        };
        r.push_back(c);
    }
    {
        row_case c;
        c.function = "qivra_set_lens_configuration";
        c.unit = unit;
        c.call = [](qivra_device_t *d) {
            // Left is negative and right is 7 to 9, so the request check can see that left lands
            // in first (first[0] is -1) and right lands in second (second[2] is 9).
            const qivra_lens_configuration_t lens{{-1, -2, -3}, {7, 8, 9}};
            return qivra_set_lens_configuration(d, &lens);
        };
        c.null_arguments = {[](qivra_device_t *d) { return qivra_set_lens_configuration(d, nullptr); }};
        c.request = [](const prp_message_t &m) {
            ASSERT_EQ(m.operation, PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST);
            ASSERT_EQ(m.property_set_request.property, PRP_PROPERTY_ENUM_LENS_CONFIGURATION);
            const auto &lens = m.property_set_request.value.lens_configuration;
            EXPECT_EQ(lens.first[0], -1.0f);
            EXPECT_EQ(lens.second[2], 9.0f);
        };
        r.push_back(c);
    }
    {
        row_case c;
        c.function = "qivra_lens_configuration_writable";
        c.unit = unit;
        // An ungated row still answers when the feature is absent; the NOT_SUPPORTED test below
        // shows it returns NO_ERROR with QIVRA_NOT_SUPPORTED rather than an error code.
        c.gate = gate_kind::ungated;
        auto out = c.out;
        c.call = [out](qivra_device_t *d) { return qivra_lens_configuration_writable(d, out->as<qivra_supported_t>()); };
        c.null_arguments = {[](qivra_device_t *d) { return qivra_lens_configuration_writable(d, nullptr); }};
        c.output = [](output_t &o) { EXPECT_EQ(*o.as<qivra_supported_t>(), QIVRA_SUPPORTED); };
        r.push_back(c);
    }
    return r;
}

// Each row goes through the shared pattern; the lambda lets run_row_case report failures through
// the fixture's failure check.
TEST_P(FamilyRows, FollowsThePattern) { run_row_case(d, GetParam(), [this](const char *e, unsigned c) { return failure(e, c); }); }

// row_name gives each instance a readable name, so a failing row is identifiable by its function.
INSTANTIATE_TEST_SUITE_P(Wearable, FamilyRows, ::testing::ValuesIn(rows()), row_name);

struct Wearable : ::testing::Test {
    family_device d;
    // Closing in TearDown releases the device even when an ASSERT ends the test early.
    void TearDown() override { d.close(); }
};

TEST_F(Wearable, SlotsFollowSubscriptionsAndTheRuntimeNeverSeesARepeat) {
    d.open();
    EXPECT_EQ(qivra_wearable_data_unsubscribe(d.device), QIVRA_ERROR_NOT_SUBSCRIBED);
    EXPECT_TRUE(d.one_line(failure_pattern(unit, "QIVRA_ERROR_NOT_SUBSCRIBED", 12, "qivra_wearable_data_unsubscribe")));
    ASSERT_EQ(subscribe_wearable(d.device), QIVRA_ERROR_NO_ERROR);
    // Requests are cleared after the first subscribe, so the emptiness check only sees what the
    // repeated subscribe sent, which must be nothing.
    d.forget_requests();
    EXPECT_EQ(subscribe_wearable(d.device), QIVRA_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_TRUE(d.one_line(failure_pattern(unit, "QIVRA_ERROR_ALREADY_SUBSCRIBED", 11, "qivra_wearable_data_subscribe")));
    EXPECT_TRUE(d.requests().empty());

    // With the runtime gone the slot is still filled, and a stop that cannot be sent still
    // empties it.
    d.server->drop_clients();
    // After drop_clients there is no runtime, yet the subscribe still answers NO_ERROR and fills
    // its slot; the later unsubscribe of the other stream answers NO_ERROR and empties
    // SLOT_WEARABLE even though its stop cannot be sent.
    EXPECT_EQ(subscribe_foveated(d.device), QIVRA_ERROR_NO_ERROR);
    EXPECT_TRUE(qivra_device::slot_taken(d.device, qivra_device::SLOT_WEARABLE_FOVEATED_GAZE));
    EXPECT_EQ(qivra_wearable_data_unsubscribe(d.device), QIVRA_ERROR_NO_ERROR);
    EXPECT_FALSE(qivra_device::slot_taken(d.device, qivra_device::SLOT_WEARABLE));
}

TEST_F(Wearable, WithoutWearableStreamsUnsubscribeAnswersNotSupportedEvenInsideACallback) {
    d.open(offer_nothing);
    // The gate is checked before the callback guard, so NOT_SUPPORTED is returned here instead of
    // CALLBACK_IN_PROGRESS.
    set_callback_in_progress(d.api, true);
    EXPECT_EQ(qivra_wearable_data_unsubscribe(d.device), QIVRA_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qivra_wearable_foveated_gaze_unsubscribe(d.device), QIVRA_ERROR_NOT_SUPPORTED);
    // The flag is cleared before the writable call, so that call is not refused as coming from
    // inside a callback.
    set_callback_in_progress(d.api, false);
    const auto got = d.lines();
    // One line is expected per refused unsubscribe; only the first line is matched in full.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(qivra_test::full_match(got[0], failure_pattern(unit, "QIVRA_ERROR_NOT_SUPPORTED", 3,
                                                               "qivra_wearable_data_unsubscribe")));
    // writable starts as SUPPORTED so the check proves the call overwrote it.
    qivra_supported_t writable = QIVRA_SUPPORTED;
    EXPECT_EQ(qivra_lens_configuration_writable(d.device, &writable), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(writable, QIVRA_NOT_SUPPORTED) << "an empty property-set list";
}

// A lens position that is no finite number, or one too far out for the tracker's fixed-point
// coordinates (which would set a lens clipped to their limit, answered NO_ERROR), is refused
// before anything is sent, whichever of the six coordinates it is, with a line saying why.
TEST_F(Wearable, ALensConfigurationWithACoordinateNotFiniteIsRefusedUnsent) {
    d.open();
    const char *not_finite = "a coordinate is not a finite number";
    // 2097152 is 2^21, the first magnitude refused; the largest accepted value, 2097151.75, is
    // checked after the loop.
    const char *too_far = "a coordinate is 2097152 mm or more from the origin, beyond what the tracker holds";
    // Each case carries an accessor to one coordinate, so a single loop covers both eyes and every
    // axis used.
    const struct {
        const char *name;
        float *(*coordinate)(qivra_lens_configuration_t &);
        float value;
        const char *why;
    } cases[] = {
        {"NaN left x", [](qivra_lens_configuration_t &l) { return &l.left_xyz[0]; }, std::nanf(""), not_finite},
        {"infinite right z", [](qivra_lens_configuration_t &l) { return &l.right_xyz[2]; }, HUGE_VALF, not_finite},
        {"minus infinite left y", [](qivra_lens_configuration_t &l) { return &l.left_xyz[1]; }, -HUGE_VALF,
         not_finite},
        {"1e30 left x", [](qivra_lens_configuration_t &l) { return &l.left_xyz[0]; }, 1e30f, too_far},
        {"-3e9 right y", [](qivra_lens_configuration_t &l) { return &l.right_xyz[1]; }, -3e9f, too_far},
        {"2^21 right x, the first value past the limit", [](qivra_lens_configuration_t &l) { return &l.right_xyz[0]; },
         2097152.0f, too_far},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh in-range lens on each pass leaves exactly one bad coordinate, the one being
        // tested.
        qivra_lens_configuration_t lens{{-1, -2, -3}, {7, 8, 9}};
        *c.coordinate(lens) = c.value;
        // Stale requests and log lines are dropped, so each pass's one_line and empty-request
        // checks see only this call.
        d.forget_requests();
        d.lines();
        EXPECT_EQ(qivra_set_lens_configuration(d.device, &lens), QIVRA_ERROR_INVALID_PARAMETER);
        // The pattern allows any number in the parentheses after the unit, then requires the code,
        // the function and the reason for this case.
        EXPECT_TRUE(d.one_line(unit + std::string(R"(\(\d+\): error "QIVRA_ERROR_INVALID_PARAMETER" \(00000008\) )") +
                               R"(in function "qivra_set_lens_configuration": )" + c.why));
        EXPECT_TRUE(d.requests().empty()) << "nothing is sent";
    }
    // The largest coordinates the tracker holds are still sent.
    qivra_lens_configuration_t lens{{-2097151.75f, 0, 0}, {2097151.75f, 0, 0}};
    d.forget_requests();
    EXPECT_EQ(qivra_set_lens_configuration(d.device, &lens), QIVRA_ERROR_NO_ERROR);
    EXPECT_FALSE(d.requests().empty());
}

// A wearable callback unsubscribes while another thread, holding the API mutex, subscribes and so
// waits for the callback mutex that delivery holds. The callback must be refused at once.
TEST_F(Wearable, UnsubscribeFromACallbackDoesNotWaitForTheApiMutex) {
    d.open();
    // The probe reaches the callback through the user pointer; in_callback is atomic because
    // another thread reads it while delivery runs.
    struct probe_t {
        qivra_device_t *device;
        std::atomic<bool> in_callback{false};
        qivra_error_t unsubscribe = QIVRA_ERROR_NO_ERROR;
    } probe{d.device};
    auto callback = [](const qivra_wearable_foveated_gaze_t *, void *user) {
        auto *p = static_cast<probe_t *>(user);
        p->in_callback = true;
        // Waiting until the other thread holds the API mutex makes the unsubscribe run while that
        // mutex is taken.
        callback_deadlock::wait_for_api_mutex_holder(p->device);
        p->unsubscribe = qivra_wearable_foveated_gaze_unsubscribe(p->device);
    };
    ASSERT_EQ(qivra_wearable_foveated_gaze_subscribe(d.device, callback, &probe), QIVRA_ERROR_NO_ERROR);
    // A single foveated package is pushed so that delivery enters the callback once.
    d.server->push({callback_deadlock::package_of(PRP_STREAM_ENUM_WEARABLE_FOVEATED)});
    // The subscribe runs beside callback delivery; the label names the scenario if pump_beside
    // reports a hang.
    callback_deadlock::pump_beside(
        d.device, probe.in_callback, [&] { EXPECT_EQ(subscribe_wearable(d.device), QIVRA_ERROR_NO_ERROR); },
        "wearable unsubscribe from a callback beside a subscribe");
    // The unsubscribe inside the callback must be refused with CALLBACK_IN_PROGRESS rather than
    // waiting on the API mutex held by the subscribing thread.
    EXPECT_EQ(probe.unsubscribe, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
}

} // namespace
