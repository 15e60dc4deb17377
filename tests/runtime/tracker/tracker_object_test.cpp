// The USB tracker object: factory, connection, negotiation, request matching, time-outs, loss,
// streaming and shut-down, against the simulated tracker behind the fake USB manager.
#include "runtime/tracker/tracker_ops.h"
#include "tests/runtime/tracker/tracker_fixture.h"

#include <chrono>
#include <thread>

namespace trackertest {
namespace {

TEST(TrackerErrors, EveryValueHasItsName) {
    const char *names[] = {"TRACKER_ERROR_NO_ERROR",          "TRACKER_ERROR_INTERNAL",
                           "TRACKER_ERROR_NOT_SUPPORTED",     "TRACKER_ERROR_INVALID_PARAMETER",
                           "TRACKER_ERROR_CONNECTION_FAILED", "TRACKER_ERROR_BUFFER_TOO_SMALL",
                           "TRACKER_ERROR_ALLOCATION_FAILED", "TRACKER_ERROR_OPERATION_FAILED",
                           "TRACKER_ERROR_FIRMWARE_NO_RESPONSE", "TRACKER_ERROR_BAD_STATE",
                           "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS", "TRACKER_ERROR_UNAUTHORIZED"};
    char buffer[64];
    for (int i = 0; i < 12; ++i) EXPECT_STREQ(tracker_error_name(i, buffer), names[i]);
    EXPECT_STREQ(tracker_error_name(12, buffer), "Undefined tracker error (0xc).");
    EXPECT_STREQ(tracker_error_name(0x7fffffff, buffer), "Undefined tracker error (0x7fffffff).");
    EXPECT_STREQ(tracker_error_name(-1, buffer), "Undefined tracker error (0xffffffff).");
}

TEST(TrackerErrors, ProtocolErrorsMapByTheTable) {
    const tracker_error_t expected[] = {
        TRACKER_ERROR_NO_ERROR, TRACKER_ERROR_INTERNAL, TRACKER_ERROR_INTERNAL, TRACKER_ERROR_INTERNAL,
        TRACKER_ERROR_INTERNAL, TRACKER_ERROR_INTERNAL, TRACKER_ERROR_INTERNAL, TRACKER_ERROR_INTERNAL,
        TRACKER_ERROR_INTERNAL, TRACKER_ERROR_NOT_SUPPORTED, TRACKER_ERROR_NOT_SUPPORTED,
        TRACKER_ERROR_OPERATION_FAILED, TRACKER_ERROR_INTERNAL, TRACKER_ERROR_NOT_SUPPORTED,
        TRACKER_ERROR_UNAUTHORIZED, TRACKER_ERROR_NOT_SUPPORTED, TRACKER_ERROR_INTERNAL, TRACKER_ERROR_BAD_STATE,
        TRACKER_ERROR_INVALID_PARAMETER, TRACKER_ERROR_INTERNAL, TRACKER_ERROR_INTERNAL,
        TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, TRACKER_ERROR_INTERNAL};
    for (uint32_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(tracker_error_from_parse_result(i), expected[i]) << i;
}

TEST(TrackerErrors, ReporterLineFormat) {
    log_recorder logs;
    tracker_log_handler_t log{&logs, log_recorder::log};
    EXPECT_EQ(tracker_report_error(&log, TRACKER_ERROR_NO_ERROR, "/a/b/file.cpp", "f", 1), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(logs.size(), 0u);
    EXPECT_EQ(tracker_report_error(&log, TRACKER_ERROR_BAD_STATE, "/a/b/file.cpp", "tracker_create", 42),
              TRACKER_ERROR_BAD_STATE);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.lines[0], "file.cpp(42): error \"TRACKER_ERROR_BAD_STATE\" (00000009) in function \"tracker_create\"");
    EXPECT_EQ(tracker_report_error(nullptr, TRACKER_ERROR_INTERNAL, "x", "y", 1), TRACKER_ERROR_INTERNAL);
}

class TrackerFactory : public TrackerTest {};

TEST_F(TrackerFactory, ArgumentsAndUrls) {
    start_sim();
    memory.reset(new max_align_t[tracker_object_size() / sizeof(max_align_t) + 1]);
    tracker_t *out = reinterpret_cast<tracker_t *>(0x1);
    const size_t size = tracker_object_size();
    EXPECT_EQ(tracker_create(nullptr, &config, nullptr, &log, memory.get(), size, nullptr, nullptr, nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_create(&out, nullptr, nullptr, &log, memory.get(), size, nullptr, nullptr, nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_create(&out, &config, nullptr, &log, nullptr, size, nullptr, nullptr, nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.count("in function \"tracker_create\""), 3u);
    EXPECT_EQ(tracker_create(&out, &config, nullptr, &log, memory.get(), size - 1, nullptr, nullptr, nullptr),
              TRACKER_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(logs.count("TRACKER_ERROR_BUFFER_TOO_SMALL"), 1u);

    struct url_case {
        const char *url;
        tracker_error_t result;
        size_t lines;
    } cases[] = {
        {"QIVRA-USBZVP://7", TRACKER_ERROR_INVALID_PARAMETER, 0},
        {"qivra-usb7", TRACKER_ERROR_INVALID_PARAMETER, 0},
        {"http://7", TRACKER_ERROR_INVALID_PARAMETER, 0},
        {"qivra-usbzvp://", TRACKER_ERROR_INVALID_PARAMETER, 1},
        {"qivra-usbzvp://x7", TRACKER_ERROR_INVALID_PARAMETER, 1},
        {"qivra-zvp://7", TRACKER_ERROR_NOT_SUPPORTED, 1},
        {"vok-tcp://7", TRACKER_ERROR_NOT_SUPPORTED, 1},
        {"qivra-custom://7", TRACKER_ERROR_NOT_SUPPORTED, 1},
    };
    for (const url_case &c : cases) {
        logs.clear();
        tracker_config_t cfg = config;
        std::snprintf(cfg.url, sizeof cfg.url, "%s", c.url);
        EXPECT_EQ(tracker_create(&out, &cfg, nullptr, &log, memory.get(), size, nullptr, nullptr, nullptr), c.result) << c.url;
        EXPECT_EQ(logs.size(), c.lines) << c.url;
    }
    // A URL filling the whole field without a terminator is read within its 256 bytes.
    tracker_config_t full = config;
    std::memset(full.url, '7', sizeof full.url);
    std::memcpy(full.url, "qivra-usbzvp://", 15);
    // (No device has that id: its connection fails.)
    EXPECT_EQ(tracker_create(&out, &full, nullptr, &log, memory.get(), size, nullptr, nullptr, nullptr),
              TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(out, reinterpret_cast<tracker_t *>(0x1));

    // Half an allocator or a log handler without a function.
    tracker_custom_alloc_t half{nullptr, [](void *, size_t n) { return malloc(n); }, nullptr};
    EXPECT_EQ(tracker_create(&out, &config, &half, &log, memory.get(), size, nullptr, nullptr, nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    tracker_log_handler_t mute{nullptr, nullptr};
    EXPECT_EQ(tracker_create(&out, &config, nullptr, &mute, memory.get(), size, nullptr, nullptr, nullptr),
              TRACKER_ERROR_INVALID_PARAMETER);

    EXPECT_EQ(tracker_destroy(nullptr), TRACKER_ERROR_INTERNAL);
    tracker_device_info_t info;
    EXPECT_EQ(tracker_get_device_info(nullptr, &info), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_gaze_start(nullptr), TRACKER_ERROR_INVALID_PARAMETER);
}

TEST_F(TrackerFactory, ExactSizeConnectsAndNegotiates) {
    waits = roomy_timeouts(); // nothing here waits one out; a loaded ThreadSanitizer run took longer than 300 ms
    start_sim();
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    unsigned int version = 0;
    EXPECT_EQ(tracker_get_protocol_version(tracker, &version), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(version, 0x10008u);
    EXPECT_EQ(tracker_get_protocol_version(tracker, nullptr), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(object()->device_id(), k_device_id);
    EXPECT_LE(tracker_object_size(), 70000u);
    for (auto op : {tracker_reserved_stream_start, tracker_reserved_stream_stop, tracker_reserved_operation_1,
                    tracker_reserved_operation_2, tracker_reserved_operation_3, tracker_reserved_operation_4,
                    tracker_reserved_operation_5})
        EXPECT_EQ(op(tracker), TRACKER_ERROR_NOT_SUPPORTED);
    tracker_timesync_t ts;
    EXPECT_EQ(tracker_timesync(tracker, &ts), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_timesync(tracker, nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    uint64_t before = sim_tracker_clock_us(core), time = 0;
    EXPECT_EQ(tracker_timestamp_get(tracker, &time), TRACKER_ERROR_NO_ERROR);
    EXPECT_GE(time, before);
    EXPECT_LE(time, sim_tracker_clock_us(core));
    EXPECT_EQ(tracker_timestamp_get(tracker, nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    device->set_timestamp({false, USBMAN_STATUS_FAILED, 0}, 0);
    EXPECT_EQ(tracker_timestamp_get(tracker, &time), TRACKER_ERROR_OPERATION_FAILED);
    // A tracker that left while its clock was read (unplugged) is a lost connection.
    device->set_timestamp({false, USBMAN_STATUS_NO_DEVICE, 0}, 0);
    EXPECT_EQ(tracker_timestamp_get(tracker, &time), TRACKER_ERROR_CONNECTION_FAILED);
    device->set_timestamp({true, 0, 0}, 0);
    EXPECT_EQ(tracker_timestamp_get(tracker, &time), TRACKER_ERROR_OPERATION_FAILED);
    // terminate twice: the second does nothing.
    EXPECT_EQ(object()->terminate(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(object()->terminate(), TRACKER_ERROR_NO_ERROR);
    EXPECT_FALSE(device->is_open());
}

// Each tracker keeps the waits it was created with; null gives the defaults. Two trackers of one
// process can wait differently.
TEST_F(TrackerFactory, WaitsComeWithCreation) {
    start_sim();
    waits = {1000001, 1000002, 1000003, 1000004, 1000005};
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    const tracker_timeouts_t &kept = tracker_ops::waits(object());
    EXPECT_EQ(kept.usb_us, 1000001u);
    EXPECT_EQ(kept.request_us, 1000002u);
    EXPECT_EQ(kept.medium_us, 1000003u);
    EXPECT_EQ(kept.long_us, 1000004u);
    EXPECT_EQ(kept.compute_us, 1000005u);
    waits = {}; // the tracker holds a copy
    EXPECT_EQ(tracker_ops::waits(object()).compute_us, 1000005u);
    ASSERT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
    tracker = nullptr;
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, &log, memory.get(), tracker_object_size(), nullptr, nullptr,
                             nullptr),
              TRACKER_ERROR_NO_ERROR);
    const tracker_timeouts_t defaults = tracker_timeouts_default();
    EXPECT_EQ(std::memcmp(&tracker_ops::waits(object()), &defaults, sizeof defaults), 0);
}

TEST_F(TrackerFactory, ConnectFailures) {
    // No device with that id: the connect completion reports the failure, and it is the cause.
    EXPECT_EQ(create(), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(logs.count("TRACKER_ERROR_CONNECTION_FAILED\" (00000004) in function \"connect\""), 1u);
    EXPECT_EQ(logs.count("in function \"tracker_create\""), 1u);
    // The connect completes only after the wait gave up: the connection it opened is closed again.
    start_sim();
    device->set_connect({false, USBMAN_STATUS_OK, 600});
    logs.clear();
    EXPECT_EQ(create(), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(logs.count("in function \"connect\""), 1u);
    fake_usbman::flush();
    EXPECT_EQ(device->connect_count(), 1u);
    EXPECT_FALSE(device->is_open());
    // A refused connect request.
    device->set_connect({true, 0, 0});
    EXPECT_EQ(create(), TRACKER_ERROR_CONNECTION_FAILED);
}

TEST_F(TrackerFactory, NegotiationAndAfterConnect) {
    start_scripted();
    scripted->set_handler([](scripted_device &d, const sim::header &h, std::span<const uint8_t>) {
        sim::writer w;
        d.reply(h.transaction, h.id, 0x20000501, w); // unsupported operation
        return true;
    });
    EXPECT_EQ(create(), TRACKER_ERROR_OPERATION_FAILED);
    scripted->set_handler([](scripted_device &d, const sim::header &h, std::span<const uint8_t>) {
        sim::writer w;
        w.string("0x10008");
        d.reply(h.transaction, h.id, 0, w);
        return true;
    });
    // The parser decodes by the operation's definition: a wrong field type is an unusable answer.
    EXPECT_EQ(create(), TRACKER_ERROR_OPERATION_FAILED);
    scripted->set_handler(nullptr);
    scripted->version = 0x10004;
    struct seen {
        tracker_t *tracker = nullptr;
        unsigned version = 0;
    } s;
    auto after = [](tracker_t *t, void *user) {
        auto *into = static_cast<seen *>(user);
        into->tracker = t;
        tracker_get_protocol_version(t, &into->version);
        return TRACKER_ERROR_OPERATION_FAILED;
    };
    EXPECT_EQ(create(after, &s), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(s.version, 0x10004u);
    EXPECT_EQ(tracker, nullptr);
    fake_usbman::flush();
    EXPECT_FALSE(scripted->is_open());
}

// A tracker that never answers its handshake holds tracker_create for the whole wait, and no
// owner can cancel a tracker it does not hold yet: a stop of the USB manager meanwhile ends that
// wait. A wait never ends before its deadline, so a creation that returns before it was ended by
// the stop; the same creation without the stop is the control.
TEST_F(TrackerFactory, AStopOfTheUsbManagerEndsTheWaitForASilentHandshake) {
    start_scripted();
    scripted->set_handler([](scripted_device &, const sim::header &h, std::span<const uint8_t>) { return h.id == 1000; });
    constexpr uint32_t wait_us = 1500000;
    waits = short_timeouts(wait_us);
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(create(), TRACKER_ERROR_OPERATION_FAILED);
    const int64_t control_ms = elapsed_ms(begun);
    EXPECT_GE(control_ms, int64_t(wait_us / 1000));
    fake_usbman::flush();
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        usbman_stop_soon();
    });
    begun = std::chrono::steady_clock::now();
    EXPECT_EQ(create(), TRACKER_ERROR_OPERATION_FAILED);
    const int64_t stopped_ms = elapsed_ms(begun);
    stopper.join();
    fake_usbman::g_stop_asked = false;
    EXPECT_EQ(tracker, nullptr);
    EXPECT_LT(stopped_ms, int64_t(wait_us / 1000)) << "the creation waited out the silent handshake (control "
                                                    << control_ms << " ms)";
    fake_usbman::flush();
    EXPECT_FALSE(scripted->is_open());
}

// A tracker that went has no connection left to close: its end, answered "no device", is no
// failure and says none; a disconnect the manager could not make is one.
TEST_F(TrackerFactory, TheEndOfATrackerThatWentSaysNoFailure) {
    const struct {
        uint32_t status;
        size_t lines;
    } cases[] = {{USBMAN_STATUS_NO_DEVICE, 0}, {USBMAN_STATUS_FAILED, 1}};
    start_sim();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        device->set_disconnect({});
        ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
        device->set_disconnect({false, c.status, 0});
        logs.clear();
        EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
        tracker = nullptr;
        EXPECT_EQ(logs.count("in function \"disconnect\""), c.lines);
        fake_usbman::flush();
    }
}

class TrackerRequests : public TrackerTest {};

// A late answer is dropped by the next request; the next request gets its own answer.
TEST_F(TrackerRequests, LateAnswerIsNotTakenForTheNextOne) {
    start_sim();
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    add_fault(SIM_FAULT_DELAY, 1700, 500000);
    char name[64];
    const size_t delivered = device->delivered_count();
    EXPECT_EQ(tracker_get_device_name(tracker, &name), TRACKER_ERROR_OPERATION_FAILED);
    // The late answer has reached the tracker once the device has handed it over.
    ASSERT_TRUE(wait_for([&] { return device->delivered_count() > delivered; }));
    logs.clear();
    tracker_device_info_t info{};
    EXPECT_EQ(tracker_get_device_info(tracker, &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.serial_number, profile.serial);
    EXPECT_EQ(logs.count("in function \"send_and_retrieve_response\""), 1u);
}

TEST_F(TrackerRequests, AnswerOneBehindIsDroppedAndTheAwaitedOneReturned) {
    start_scripted();
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    scripted->set_handler([](scripted_device &d, const sim::header &h, std::span<const uint8_t>) {
        sim::writer w;
        w.string("stale");
        d.reply(h.transaction - 1, h.id, 0, w);
        sim::writer v;
        v.string("fresh");
        d.reply(h.transaction, h.id, 0, v);
        return true;
    });
    char name[64] = {};
    EXPECT_EQ(tracker_get_device_name(tracker, &name), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(name, "fresh");
    EXPECT_EQ(logs.count("in function \"send_and_retrieve_response\""), 1u);
}

// Answers that cannot be decoded end the request at once instead of after its wait: each
// returns before the deadline it would have waited for.
TEST_F(TrackerRequests, UndecodableAnswersEndTheWaitAtOnce) {
    waits = short_timeouts(10000000);
    const int64_t deadline_ms = waits.request_us / 1000;
    start_sim();
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    struct fault_case {
        sim_fault_kind_t kind;
        uint64_t value;
    } cases[] = {{SIM_FAULT_REFUSE, 0x2DEAD}, {SIM_FAULT_MALFORMED, SIM_MALFORMED_FIELD_TAG},
                 {SIM_FAULT_MALFORMED, SIM_MALFORMED_SHORT_FIELD}};
    for (const fault_case &c : cases) {
        add_fault(c.kind, 1700, c.value);
        char name[64];
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(tracker_get_device_name(tracker, &name), TRACKER_ERROR_OPERATION_FAILED);
        EXPECT_LT(elapsed_ms(start), deadline_ms);
    }
    // An unknown status word ends a command too; the command form maps it to the internal error.
    add_fault(SIM_FAULT_REFUSE, 1710, 0x2DEAD);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tracker_set_device_name(tracker, "x"), TRACKER_ERROR_INTERNAL);
    EXPECT_LT(elapsed_ms(start), deadline_ms);
    char name[64];
    EXPECT_EQ(tracker_get_device_name(tracker, &name), TRACKER_ERROR_NO_ERROR);
}

// Quickly: before the deadline the request would have waited for.
TEST_F(TrackerRequests, ConnectionLossEndsALongRequestQuickly) {
    waits = short_timeouts(30000000);
    const int64_t deadline_ms = waits.compute_us / 1000;
    start_sim();
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    add_fault(SIM_FAULT_DROP, 1070);
    std::thread unplug([&] {
        // Once the tracker has the request, the loss ends it whether its write completed or not.
        wait_for([&] { return requests(1070) == 1; });
        sim_tracker_unplug(core);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tracker_calibration_compute_and_apply(tracker), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_LT(elapsed_ms(start), deadline_ms);
    unplug.join();
    // Later requests fail at once.
    char name[64];
    EXPECT_LT(quickest_ms(3, [&] { EXPECT_EQ(tracker_get_device_name(tracker, &name), TRACKER_ERROR_OPERATION_FAILED); }),
              int64_t(waits.request_us / 1000));
}

// A cancel ends the request in flight rather than let it wait out its time-out (long here, so
// only the cancel can end it), and later requests fail without writing. The held answer that
// comes after the cancel stays queued until the tracker is destroyed, which frees it.
TEST_F(TrackerRequests, CancelEndsTheRequestInFlightAndRefusesLaterOnes) {
    waits = roomy_timeouts();
    start_scripted();
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    std::atomic<uint32_t> held{0};
    scripted->set_handler([&](scripted_device &, const sim::header &h, std::span<const uint8_t>) {
        if (h.id != 1700) return false;
        held = h.transaction;
        return true;
    });
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    int64_t took_ms = -1;
    std::thread request([&] {
        char name[64];
        const auto start = std::chrono::steady_clock::now();
        result = tracker_get_device_name(tracker, &name);
        took_ms = elapsed_ms(start);
    });
    const bool in_flight = wait_for([&] { return held.load() != 0; });
    EXPECT_TRUE(in_flight);
    EXPECT_EQ(tracker_cancel(tracker), TRACKER_ERROR_NO_ERROR);
    request.join();
    EXPECT_EQ(result, TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_LT(took_ms, int64_t(waits.request_us / 1000)) << "the request waited out its time-out";
    // The answer the tracker gives after all.
    const size_t delivered = scripted->delivered_count();
    sim::writer late;
    late.string("late");
    scripted->reply(held.load(), 1700, 0, late);
    ASSERT_TRUE(wait_for([&] { return scripted->delivered_count() > delivered; }));
    const size_t writes = scripted->write_count();
    char name[64];
    EXPECT_EQ(tracker_get_device_name(tracker, &name), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(tracker_cancel(tracker), TRACKER_ERROR_NO_ERROR) << "a second cancel is harmless";
    EXPECT_EQ(tracker_set_device_name(tracker, "x"), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(scripted->write_count(), writes) << "a request after the cancel reached the tracker";
    EXPECT_EQ(tracker_cancel(nullptr), TRACKER_ERROR_INVALID_PARAMETER);
}

TEST_F(TrackerRequests, RefusedAndTimedOutWrites) {
    // A refused write has nothing to wait for: the request fails before the write's deadline, a
    // long one, so that only a wait for it (and no loaded machine) passes it.
    waits = short_timeouts(10000000);
    start_sim();
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    char name[64];
    device->set_write({true, 0, 0});
    EXPECT_LT(quickest_ms(3, [&] { EXPECT_EQ(tracker_get_device_name(tracker, &name), TRACKER_ERROR_OPERATION_FAILED); }),
              int64_t(waits.usb_us / 1000));
    // A write that completes after its wait: the next request waits for the manager to let go
    // of the buffer and then gets its own answer.
    device->set_write({});
    waits = short_timeouts(200000);
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    device->set_write({false, 0, 300});
    EXPECT_EQ(tracker_get_device_name(tracker, &name), TRACKER_ERROR_OPERATION_FAILED);
    device->set_write({});
    fake_usbman::flush();
    // The next request gets its own answer, never the one that came late. Its wait is the short
    // one this part needs: a machine that holds the simulated tracker past it makes the request
    // fail as a time-out, which is tried again, where a stale answer would be a wrong model.
    tracker_device_info_t info{};
    tracker_error_t got = TRACKER_ERROR_OPERATION_FAILED;
    for (int tries = 0; tries < 5 && got == TRACKER_ERROR_OPERATION_FAILED; ++tries)
        got = tracker_get_device_info(tracker, &info);
    EXPECT_EQ(got, TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.model, profile.model);
}

TEST_F(TrackerRequests, LargeAnswerSplitOverTransfersAndChunks) {
    waits = short_timeouts(10000000); // many small transfers: room for a loaded machine
    start_sim();
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    sim_tracker_set_custom_command(
        core,
        [](void *, const uint8_t *data, size_t size, uint8_t *reply, size_t capacity) -> long {
            const size_t n = 40000 < capacity ? 40000 : capacity;
            for (size_t i = 0; i < n; ++i) reply[i] = uint8_t(i * 7 + data[0]);
            return long(n);
        },
        nullptr);
    add_fault(SIM_FAULT_SPLIT, 5000, 1500);
    uint8_t seed = 3;
    std::vector<uint8_t> got;
    auto receiver = [](const void *data, uint32_t size, void *user) {
        auto *out = static_cast<std::vector<uint8_t> *>(user);
        out->assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    };
    ASSERT_EQ(tracker_send_custom_command(tracker, &seed, 1, receiver, &got), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(got.size(), 40000u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], uint8_t(i * 7 + 3)) << i;
    // The same answer in one 40,000-byte record crosses as three chunks.
    got.clear();
    ASSERT_EQ(tracker_send_custom_command(tracker, &seed, 1, receiver, &got), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(got.size(), 40000u);
}

class TrackerStreams : public TrackerTest {};

TEST_F(TrackerStreams, GazeAt1200HzWithoutLoss) {
    // Answers queue behind the rows; slow sanitizer builds need room for that.
    waits = short_timeouts(3000000);
    start_sim();
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_set_frequencies_output(tracker, 1200), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_gaze_start(tracker), TRACKER_ERROR_NO_ERROR);
    // A second's worth of rows by the simulator's own count, however long a loaded machine takes.
    sim_state_t state{};
    EXPECT_TRUE(wait_for([&] {
        sim_tracker_get_state(core, &state);
        return state.rows_sent >= 1200;
    }, 60000));
    ASSERT_EQ(tracker_gaze_stop(tracker), TRACKER_ERROR_NO_ERROR);
    sim_tracker_get_state(core, &state);
    ASSERT_TRUE(wait_for([&] { return gaze_count() == state.rows_sent; }, 30000));
    EXPECT_GE(state.rows_sent, 1200u);
    std::lock_guard<std::mutex> hold(record_lock);
    EXPECT_EQ(gaze_out_of_order, 0u);
}

TEST_F(TrackerStreams, LargeImagesSplitIntoSmallTransfers) {
    profile.image_width = 200;
    profile.image_height = 100;
    profile.image_bits = 8;
    profile.image_rate_hz = 30;
    waits = short_timeouts(3000000);
    start_sim();
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    add_fault(SIM_FAULT_SPLIT, 0, 4000, 0, SIM_MESSAGE_STREAM);
    ASSERT_EQ(tracker_image_start(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> hold(record_lock);
        return images.size() >= 3;
    }));
    ASSERT_EQ(tracker_image_stop(tracker), TRACKER_ERROR_NO_ERROR);
    std::lock_guard<std::mutex> hold(record_lock);
    for (const tracker_image_t &h : images) {
        EXPECT_EQ(h.width, 200u);
        EXPECT_EQ(h.height, 100u);
        EXPECT_EQ(h.data_size, uint64_t(200) * 100 * h.bits_per_pixel / 8);
    }
}

TEST_F(TrackerStreams, NotificationsAndRefusedRecords) {
    start_sim();
    config.on_gaze_data = [](void *, const tracker_gaze_data_t *) { return 0; };
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    sim_tracker_notify_text(core, 3200, "overheated");
    sim_tracker_set_exclusive_mode(core, 1);
    ASSERT_TRUE(wait_for([&] { return notification_count() >= 2; }));
    {
        std::lock_guard<std::mutex> hold(record_lock);
        EXPECT_EQ(notifications[0].type, 14u);
        EXPECT_EQ(notifications[0].value_kind, uint32_t(TRACKER_VALUE_TEXT));
        EXPECT_STREQ(notifications[0].value.text, "overheated");
        EXPECT_EQ(notifications[1].type, 3u);
        EXPECT_EQ(notifications[1].value.boolean, 1u);
    }
    // A callback that does not take its record costs one line per record; the stream goes on.
    ASSERT_EQ(tracker_gaze_start(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return logs.count("TRACKER_ERROR_OPERATION_FAILED") >= 3; }));
    EXPECT_EQ(tracker_gaze_stop(tracker), TRACKER_ERROR_NO_ERROR);
}

// A received chunk that cannot be queued breaks the stream: the connection counts as lost, the
// owner hears so once (the device stays attached, so no removal would tell it), requests fail at
// once, and destroy still closes the connection.
TEST_F(TrackerStreams, LostChunkEndsTheConnection) {
    // A request's deadline long enough that only a wait for it, not a loaded machine, passes it.
    waits = short_timeouts(10000000);
    start_scripted();
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    struct ctx {
        std::mutex *gate;
        std::atomic<int> calls{0};
        std::atomic<int> lost{0};
    } c{&gate};
    config.user = &c;
    config.on_notification = [](void *user, const tracker_notification_t *) {
        auto *parked = static_cast<ctx *>(user);
        ++parked->calls;
        std::lock_guard<std::mutex> wait(*parked->gate);
        return 1;
    };
    config.on_connection_lost = [](void *user) { ++static_cast<ctx *>(user)->lost; };
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    // The first notification parks the tracker thread; the chunks after it fill the pools.
    auto note = sim::message(sim::kind_notification, 0, 1040, 0, {});
    ASSERT_TRUE(scripted->deliver(note.data(), note.size()));
    ASSERT_TRUE(wait_for([&] { return c.calls == 1; }));
    std::vector<uint8_t> junk(16000, 0);
    for (int i = 0; i < 24 && !logs.count("on_usb_data"); ++i) scripted->deliver(junk.data(), junk.size());
    EXPECT_EQ(logs.count("TRACKER_ERROR_ALLOCATION_FAILED\" (00000006) in function \"on_usb_data\""), 1u);
    EXPECT_EQ(c.lost, 0);
    hold.unlock();
    EXPECT_TRUE(wait_for([&] { return c.lost == 1; }));
    char name[64];
    EXPECT_LT(quickest_ms(3, [&] { EXPECT_EQ(tracker_get_device_name(tracker, &name), TRACKER_ERROR_OPERATION_FAILED); }),
              int64_t(waits.request_us / 1000));
    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
    tracker = nullptr;
    EXPECT_FALSE(scripted->is_open());
    EXPECT_EQ(c.lost, 1);
}

TEST_F(TrackerStreams, SendBufferGrowsAndIsKept) {
    start_sim();
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(object()->ensure_send_buffer_size(1000), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(object()->send_buffer_is_inline());
    EXPECT_EQ(object()->ensure_send_buffer_size(5000), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(object()->send_buffer_capacity(), 5000u);
    EXPECT_EQ(object()->ensure_send_buffer_size(4000), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(object()->send_buffer_capacity(), 5000u);
}

// With the owner's allocator, a steady image stream reuses one cached block.
TEST_F(TrackerStreams, ImageStreamReusesTheCachedBlock) {
    profile.image_width = 320;
    profile.image_height = 200;
    profile.image_bits = 8;
    profile.image_rate_hz = 60;
    waits = short_timeouts(3000000);
    start_sim();
    struct counter {
        std::atomic<int> allocs{0}, frees{0};
    } count;
    tracker_custom_alloc_t alloc{&count,
                                 [](void *u, size_t n) {
                                     ++static_cast<counter *>(u)->allocs;
                                     return malloc(n);
                                 },
                                 [](void *u, void *p) {
                                     ++static_cast<counter *>(u)->frees;
                                     free(p);
                                 }};
    ASSERT_EQ(create(nullptr, nullptr, &alloc), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_image_start(tracker), TRACKER_ERROR_NO_ERROR);
    auto frames = [&] {
        std::lock_guard<std::mutex> hold(record_lock);
        return images.size();
    };
    ASSERT_TRUE(wait_for([&] { return frames() >= 3; }));
    const int allocs = count.allocs;
    ASSERT_TRUE(wait_for([&] { return frames() >= 10; }));
    EXPECT_EQ(count.allocs, allocs);
    ASSERT_EQ(tracker_image_stop(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
    tracker = nullptr;
    EXPECT_EQ(count.allocs, count.frees);
}

}  // namespace
}  // namespace trackertest
