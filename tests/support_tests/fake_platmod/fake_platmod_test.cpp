// The fake platform module behaves as the IPC server's tests rely on: subscribers kept and fed,
// results and delays per function, changes announced inline or from its thread, answers handed
// to command receivers, and every call logged.
#include "tests/support/fake_platmod/fake_platmod.h"
#include "tests/support/common/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every test gets a new module; `fake` refers into it and is valid until TearDown destroys it.
struct fake_fixture : ::testing::Test {
    platmod_t *module = fake_platmod::create();
    fake_platmod::module &fake = fake_platmod::of(module);
    void TearDown() override { platmod_destroy(module); }
};

// Collects what callbacks receive; `records` is atomic because EmitsAtARate counts it while the
// test polls the fake.
struct seen {
    std::vector<int64_t> timestamps;
    std::vector<uint32_t> values;
    std::atomic<int> records{0};
};

TEST_F(fake_fixture, ApiVersionFollowsTheBuildAndCanBeSet) {
    EXPECT_EQ(platmod_get_api_version(), PLATMOD_API_VERSION);
    fake_platmod::set_api_version(34);
    EXPECT_EQ(platmod_get_api_version(), 34);
    // The API version is global rather than per module, so it is reset before other checks and
    // later tests.
    fake_platmod::reset_api_version();
    // The expected invalid handle depends on which API the build targets: 0 for the runtime API,
    // all bits set otherwise.
    EXPECT_EQ(platmod_get_invalid_device_handle(module),
              PLATMOD_API_VERSION == PLATMOD_API_VERSION_RUNTIME ? 0u : ~0ull);
    fake.set_invalid_handle(5);
    EXPECT_FALSE(platmod_is_valid_device_handle(module, 5));
    EXPECT_TRUE(platmod_is_valid_device_handle(module, 6));
    char version[PLATMOD_BUILD_VERSION_SIZE];
    fake.set_build_version("9.9");
    ASSERT_EQ(platmod_get_build_version(module, version), PLATMOD_ERROR_NO_ERROR);
    EXPECT_STREQ(version, "9.9");
    // A forced result replaces the function's return even though the call could succeed.
    fake.set_result("get_build_version", PLATMOD_ERROR_INTERNAL);
    EXPECT_EQ(platmod_get_build_version(module, version), PLATMOD_ERROR_INTERNAL);
}

TEST_F(fake_fixture, SubscribersAreKeptFedAndDropped) {
    seen s;
    auto on_gaze = [](const platmod_stream_gaze_point_t *r, void *user) {
        static_cast<seen *>(user)->timestamps.push_back(r->timestamp_us);
    };
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module, 1, on_gaze, &s), PLATMOD_ERROR_NO_ERROR);
    platmod_stream_gaze_point_t record{};
    record.timestamp_us = 77;
    // emit reports whether a subscriber took the record, so after the unsubscribe it is false.
    EXPECT_TRUE(fake.emit("gaze_point", record));
    EXPECT_EQ(s.timestamps, (std::vector<int64_t>{77}));
    ASSERT_EQ(platmod_stream_gaze_point_unsubscribe(module, 1), PLATMOD_ERROR_NO_ERROR);
    EXPECT_FALSE(fake.emit("gaze_point", record));

    // Forces the subscribe to fail, which must leave no subscriber behind, even with a null
    // callback.
    fake.set_result("stream_gaze_origin_subscribe", PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_stream_gaze_origin_subscribe(module, 1, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(fake.subscribed("gaze_origin")) << "a failed subscribe keeps nothing";

    auto on_custom = [](const platmod_stream_custom_t *r, void *user) {
        static_cast<seen *>(user)->values.push_back(r->size);
    };
    platmod_stream_custom_subscribe(module, 1, 42, on_custom, &s);
    platmod_stream_custom_t custom{42, 3, "abc"};
    // Custom streams are keyed by id: "custom:42" reaches the subscriber for 42, "custom:41" has
    // none, and only the first delivery's size 3 is recorded.
    EXPECT_TRUE(fake.emit("custom:42", custom));
    EXPECT_FALSE(fake.emit("custom:41", custom));
    EXPECT_EQ(s.values, (std::vector<uint32_t>{3}));
}

TEST_F(fake_fixture, FirstValuesGoToPropertySubscribersAtOnce) {
    seen s;
    auto on_value = [](uint32_t value, void *user) { static_cast<seen *>(user)->values.push_back(value); };
    // Without first-value mode a subscribe delivers nothing, so the later 17 comes from
    // set_first_value alone.
    platmod_property_calibration_id_subscribe(module, 1, on_value, &s);
    EXPECT_TRUE(s.values.empty()) << "off by default";
    platmod_property_calibration_id_unsubscribe(module, 1);
    fake.set_first_value(true);
    fake.set_value<uint32_t>("calibration_id", 17);
    platmod_property_calibration_id_subscribe(module, 1, on_value, &s);
    EXPECT_EQ(s.values, (std::vector<uint32_t>{17}));
    // emit_value reaches the subscriber but leaves the stored value, so the get below still
    // returns 17.
    EXPECT_TRUE(fake.emit_value("calibration_id", 18));
    EXPECT_EQ(s.values.back(), 18u);
    uint32_t id = 0;
    EXPECT_EQ(platmod_property_calibration_id_get(module, 1, &id), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(id, 17u);
}

TEST_F(fake_fixture, ChangesInlineAndFromItsThread) {
    struct host {
        std::vector<std::pair<uint64_t, std::string>> changes;
        std::thread::id thread;
    } h;
    auto on_change = [](platmod_t *, platmod_device_handle_t handle, const platmod_device_list_changed_data_t *data,
                        void *user) {
        auto *self = static_cast<host *>(user);
        self->changes.emplace_back(handle, data->device_serial_number);
        self->thread = std::this_thread::get_id();
    };
    auto log = [](platmod_log_level_t, const char *, void *) {};
    // The fake keeps the log hook, whose user pointer is read back below.
    ASSERT_EQ(platmod_start(module, on_change, &h, {log, nullptr, &h}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(fake.log_hook().user, &h);
    auto record = std::make_unique<platmod_device_list_changed_data_t>();
    std::strcpy(record->device_serial_number, "KX9Q1-1");
    // announce runs the callback inline on the test thread, while announce_from_thread runs it on
    // the fake's own thread, which wait_announced waits for.
    fake.announce(9, *record);
    EXPECT_EQ(h.thread, std::this_thread::get_id());
    std::strcpy(record->device_serial_number, "KX9Q1-2");
    fake.announce_from_thread(10, *record);
    ASSERT_TRUE(fake.wait_announced());
    EXPECT_NE(h.thread, std::this_thread::get_id());
    ASSERT_EQ(h.changes.size(), 2u);
    // The second change carries its own handle and serial.
    EXPECT_EQ(h.changes[1], (std::pair<uint64_t, std::string>{10, "KX9Q1-2"}));
}

// As a real module: stop returns only once a change being delivered has left the host's
// callback, and nothing reaches the host after stop returns (it may free what the callback
// writes to at once).
TEST_F(fake_fixture, StopWaitsForAChangeInFlightAndDropsTheRest) {
    // Atomics, since the callback runs on the fake's thread while the test thread reads them.
    struct host {
        std::atomic<int> entered{0};
        std::atomic<bool> release{false};
        std::atomic<int> left{0};
    } h;
    auto on_change = [](platmod_t *, platmod_device_handle_t, const platmod_device_list_changed_data_t *, void *user) {
        auto *self = static_cast<host *>(user);
        ++self->entered;
        while (!self->release) std::this_thread::yield();
        ++self->left;
    };
    auto log = [](platmod_log_level_t, const char *, void *) {};
    ASSERT_EQ(platmod_start(module, on_change, &h, {log, nullptr, &h}), PLATMOD_ERROR_NO_ERROR);
    auto record = std::make_unique<platmod_device_list_changed_data_t>();
    fake.announce_from_thread(1, *record);
    fake.announce_from_thread(2, *record); // queued behind the one held in the callback
    // Stop must be called only once change 1 is inside the callback.
    ASSERT_TRUE(qivra_test::wait_for([&] { return h.entered == 1; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        platmod_stop(module);
        stopped = true;
    });
    // stop is blocked on the held change; give it a real chance to return too early.
    ASSERT_TRUE(qivra_test::wait_for([&] { return fake.count("stop") == 1; }));
    // A count of 1 shows stop was entered; the yields give it time to return wrongly before the
    // check.
    for (int i = 0; i < 1000 && !stopped; ++i) std::this_thread::yield();
    EXPECT_FALSE(stopped);
    // Letting the callback leave is what lets stop return, so the join cannot hang.
    h.release = true;
    stopper.join();
    // The queued change may have gone out before stop took hold; none is inside the callback now,
    // and none arrives from here on.
    const int delivered = h.entered;
    EXPECT_EQ(h.left, delivered);
    // This announcement completes, yet nothing may reach the callback after stop.
    fake.announce_from_thread(3, *record);
    ASSERT_TRUE(fake.wait_announced());
    EXPECT_EQ(h.entered, delivered);
}

TEST_F(fake_fixture, CommandReceiversGetTheConfiguredAnswer) {
    struct got {
        int calls = 0;
        uint32_t size = 0;
    };
    auto receiver = [](const void *, uint32_t size, void *user) {
        auto *g = static_cast<got *>(user);
        ++g->calls;
        g->size = size;
    };
    // Each answer kind against the receiver calls and size it must give: bytes once with 4, empty
    // once with 0, nothing no call.
    const std::pair<fake_platmod::answer_kind, got> rows[] = {
        {fake_platmod::answer_kind::bytes, {1, 4}},
        {fake_platmod::answer_kind::empty, {1, 0}},
        {fake_platmod::answer_kind::nothing, {0, 0}},
    };
    for (const auto &[kind, expected] : rows) {
        got g;
        fake.set_answer("custom_command", {kind, {1, 2, 3, 4}, 1});
        EXPECT_EQ(platmod_command_custom_command(module, 1, 0, "x", 1, receiver, &g), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(g.calls, expected.calls);
        EXPECT_EQ(g.size, expected.size);
    }
    uint32_t listed = 0;
    fake.set_answer("log_files_retrieve", {fake_platmod::answer_kind::overflow, {9}, 0});
    platmod_command_log_files_retrieve(
        module, 1, [](const platmod_log_file_list_t *list, void *user) { *static_cast<uint32_t *>(user) = list->count; },
        &listed);
    // The overflow answer yields a list of 40 entries.
    EXPECT_EQ(listed, 40u) << "more than a PRP response holds";
    std::vector<float> frequencies;
    // Each of the 40 frequencies set must be enumerated once.
    fake.set_frequencies(std::vector<float>(40, 60.0f));
    platmod_property_advanced_gaze_output_frequency_enumerate(
        module, 1, [](float f, void *user) { static_cast<std::vector<float> *>(user)->push_back(f); }, &frequencies);
    EXPECT_EQ(frequencies.size(), 40u);
}

TEST_F(fake_fixture, CallLogRecordsArgumentsThreadAndCallsAfterStop) {
    // Start accepts a null change callback and an empty log hook.
    platmod_start(module, nullptr, nullptr, {});
    platmod_command_calibration_collect_data_2d(module, 3, 0.5f, 0.25f);
    platmod_stop(module);
    platmod_command_calibration_stop(module, 3);
    std::vector<fake_platmod::call> calls = fake.calls();
    ASSERT_GE(calls.size(), 4u);
    // The log ends with collect, stop, then calibration_stop, so collect is third from the end;
    // start makes at least four calls.
    const fake_platmod::call &collect = calls[calls.size() - 3];
    EXPECT_EQ(collect.name, "command_calibration_collect_data_2d");
    // Arguments are logged as comma-joined text, floats in short form.
    EXPECT_EQ(collect.arguments, "3,0.5,0.25");
    EXPECT_EQ(collect.thread, std::this_thread::get_id());
    EXPECT_FALSE(collect.after_stop);
    EXPECT_EQ(calls.back().name, "command_calibration_stop");
    // Only calls made after stop are flagged.
    EXPECT_TRUE(calls.back().after_stop);
    EXPECT_EQ(fake.count("stop"), 1);
}

TEST_F(fake_fixture, EmitsAtARate) {
    seen s;
    platmod_stream_gaze_point_subscribe(
        module, 1, [](const platmod_stream_gaze_point_t *, void *user) { ++static_cast<seen *>(user)->records; }, &s);
    // 60 records at 1200 per second take about 50 ms; after stop_emitting the count must have
    // stopped exactly at 60.
    fake.emit_at_rate("gaze_point", platmod_stream_gaze_point_t{}, 1200.0, 60);
    EXPECT_TRUE(qivra_test::wait_for([&] { return fake.emitted() >= 60; }));
    fake.stop_emitting();
    EXPECT_EQ(fake.emitted(), 60u);
    EXPECT_EQ(s.records.load(), 60);
}

TEST_F(fake_fixture, DelaysAFunction) {
    // Any call to the named function then takes at least 30 ms.
    fake.set_delay("property_device_paused_get", std::chrono::milliseconds(30));
    platmod_bool_t paused = 0;
    auto started = std::chrono::steady_clock::now();
    platmod_property_device_paused_get(module, 1, &paused);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));
}

} // namespace
