// What an application does with a simulated tracker through the public API, shared by both roads
// to it: the runtime over PRP with the simulated USB tracker, and an older tracker over sockets
// served in-process. Each check takes the open device and a way to read the lines logged since
// the last look.
#ifndef QIVRA_TESTS_CLIENT_API_TRACKER_ROADS_H
#define QIVRA_TESTS_CLIENT_API_TRACKER_ROADS_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qivra/qivra.h"
#include "tests/client/api/api_test_support.h"

namespace tracker_roads {

using lines_fn = std::function<std::vector<std::string>()>;

// The device's calibration blob; `result` is what the retrieve returned.
inline std::vector<uint8_t> retrieve(qivra_device_t *device, qivra_error_t *result) {
    std::vector<uint8_t> blob;
    *result = qivra_calibration_retrieve(
        device,
        [](const void *data, uint32_t size, void *user) {
            const auto *b = static_cast<const uint8_t *>(data);
            static_cast<std::vector<uint8_t> *>(user)->assign(b, b + size);
        },
        &blob);
    return blob;
}

inline std::vector<qivra_calibration_point_data_t> parse(qivra_api_t *api, const std::vector<uint8_t> &blob,
                                                         qivra_error_t *result) {
    std::vector<qivra_calibration_point_data_t> points;
    *result = qivra_calibration_parse(
        api, blob.data(), uint32_t(blob.size()),
        [](const qivra_calibration_point_data_t *p, void *user) {
            static_cast<std::vector<qivra_calibration_point_data_t> *>(user)->push_back(*p);
        },
        &points);
    return points;
}

// Whether the last line logged since the last look contains `text`.
inline ::testing::AssertionResult last_line_says(const lines_fn &lines, const std::string &text) {
    const auto got = lines();
    if (got.empty())
        return ::testing::AssertionFailure() << "no line, wanted one saying " << text;
    if (got.back().find(text) == std::string::npos)
        return ::testing::AssertionFailure() << "\"" << got.back() << "\" does not say " << text;
    return ::testing::AssertionSuccess();
}

// Points collected on the screen come back out of the blob the device hands out: same places, in
// the order collected, both eyes used, each eye's mapping near its point. The points are binary
// fractions, exact in the tracker's fixed-point numbers.
inline void collected_points_come_back_out_of_the_blob(qivra_api_t *api, qivra_device_t *device) {
    const float collected[][2] = {{0.125f, 0.125f}, {0.875f, 0.125f}, {0.5f, 0.5f}, {0.125f, 0.875f}, {0.875f, 0.875f}};
    ASSERT_EQ(qivra_calibration_start(device), QIVRA_ERROR_NO_ERROR);
    for (const auto &p : collected)
        ASSERT_EQ(qivra_calibration_collect_data_2d(device, p[0], p[1]), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_compute_and_apply(device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_stop(device), QIVRA_ERROR_NO_ERROR);
    qivra_error_t result = QIVRA_ERROR_INTERNAL;
    const std::vector<uint8_t> blob = retrieve(device, &result);
    ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR);
    const auto points = parse(api, blob, &result);
    ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR) << blob.size() << "-byte blob";
    ASSERT_EQ(points.size(), std::size(collected));
    for (size_t i = 0; i < points.size(); ++i) {
        const auto &p = points[i];
        EXPECT_EQ(p.point_xy[0], collected[i][0]) << i;
        EXPECT_EQ(p.point_xy[1], collected[i][1]) << i;
        EXPECT_EQ(p.left_status, QIVRA_CALIBRATION_POINT_STATUS_VALID_AND_USED_IN_CALIBRATION) << i;
        EXPECT_EQ(p.right_status, QIVRA_CALIBRATION_POINT_STATUS_VALID_AND_USED_IN_CALIBRATION) << i;
        EXPECT_NEAR(p.left_mapping_xy[0], collected[i][0], 0.01f) << i;
        EXPECT_NEAR(p.right_mapping_xy[1], collected[i][1], 0.01f) << i;
    }
}

// A blob the tracker cannot read is refused, and the tracker keeps the calibration it had; its
// own blob applies. Compute with no point collected says why it failed.
inline void the_tracker_refuses_what_it_cannot_read(qivra_device_t *device, const lines_fn &lines) {
    ASSERT_EQ(qivra_calibration_start(device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_collect_data_2d(device, 0.5f, 0.5f), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_compute_and_apply(device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_stop(device), QIVRA_ERROR_NO_ERROR);
    qivra_error_t result = QIVRA_ERROR_INTERNAL;
    const std::vector<uint8_t> held = retrieve(device, &result);
    ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR);
    ASSERT_GE(held.size(), 92u);
    std::vector<uint8_t> other_format = held;
    other_format[4] = 111;
    const std::pair<const char *, std::vector<uint8_t>> unreadable[] = {
        {"seven bytes of garbage", {'g', 'a', 'r', 'b', 'a', 'g', 'e'}},
        {"one byte", {1}},
        {"another format word", other_format},
    };
    for (const auto &[what, blob] : unreadable) {
        lines();
        EXPECT_NE(qivra_calibration_apply(device, blob.data(), uint32_t(blob.size())), QIVRA_ERROR_NO_ERROR) << what;
        EXPECT_TRUE(last_line_says(lines, "qivra_calibration_apply\": the tracker refused the blob")) << what;
        EXPECT_EQ(retrieve(device, &result), held) << what << ": the calibration is unchanged";
    }
    lines();
    EXPECT_EQ(qivra_calibration_apply(device, held.data(), uint32_t(held.size())), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(retrieve(device, &result), held);

    ASSERT_EQ(qivra_calibration_start(device), QIVRA_ERROR_NO_ERROR);
    lines();
    EXPECT_EQ(qivra_calibration_compute_and_apply(device), QIVRA_ERROR_OPERATION_FAILED);
    EXPECT_TRUE(last_line_says(lines, "qivra_calibration_compute_and_apply\": the tracker computed no calibration from "
                                      "the points collected (none, or too few)"));
    EXPECT_EQ(qivra_calibration_stop(device), QIVRA_ERROR_NO_ERROR);
}

// The device's calibration id once it reads `wanted`, processing callbacks meanwhile (a tracker
// says its id in a notification of its own, which a runtime may take after the call's answer);
// what it read last when 10 s pass first (a hang's guard only).
inline uint32_t calibration_id_once(qivra_device_t *device, uint32_t wanted) {
    uint32_t id = ~wanted;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        qivra_device_process_callbacks(device);
        if (qivra_get_state_uint32(device, QIVRA_STATE_CALIBRATION_ID, &id) != QIVRA_ERROR_NO_ERROR) id = ~wanted;
        if (id == wanted || std::chrono::steady_clock::now() >= until) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// One session: start, the points given, a compute when asked, stop; each answered NO_ERROR.
inline void calibrate(qivra_device_t *device, const std::vector<std::pair<float, float>> &points, bool compute) {
    ASSERT_EQ(qivra_calibration_start(device), QIVRA_ERROR_NO_ERROR);
    for (const auto &[x, y] : points) {
        ASSERT_EQ(qivra_calibration_collect_data_2d(device, x, y), QIVRA_ERROR_NO_ERROR);
    }
    if (compute) {
        ASSERT_EQ(qivra_calibration_compute_and_apply(device), QIVRA_ERROR_NO_ERROR);
    }
    ASSERT_EQ(qivra_calibration_stop(device), QIVRA_ERROR_NO_ERROR);
}

// The calibration id a blob carries (bytes 20 to 23, little-endian).
inline uint32_t blob_id(const std::vector<uint8_t> &blob) {
    if (blob.size() < 24) return 0;
    return uint32_t(blob[20]) | uint32_t(blob[21]) << 8 | uint32_t(blob[22]) << 16 | uint32_t(blob[23]) << 24;
}

// A clear forgets the calibration in force and the points collected, on both roads alike: the id
// reads 0 and nothing is handed out, also after the stop that follows; the next session's points
// and compute make a new calibration, and points collected before a clear are not in it.
inline void a_clear_forgets_the_calibration_in_force(qivra_api_t *api, qivra_device_t *device) {
    calibrate(device, {{0.25f, 0.25f}, {0.75f, 0.75f}}, true);
    qivra_error_t result = QIVRA_ERROR_INTERNAL;
    const std::vector<uint8_t> kept = retrieve(device, &result);
    ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR);
    ASSERT_NE(blob_id(kept), 0u);
    ASSERT_EQ(calibration_id_once(device, blob_id(kept)), blob_id(kept));

    ASSERT_EQ(qivra_calibration_start(device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_collect_data_2d(device, 0.5f, 0.5f), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_clear(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(calibration_id_once(device, 0), 0u) << "after the clear";
    retrieve(device, &result);
    EXPECT_EQ(result, QIVRA_ERROR_OPERATION_FAILED) << "after the clear";
    ASSERT_EQ(qivra_calibration_stop(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(calibration_id_once(device, 0), 0u) << "after the stop that followed the clear";
    retrieve(device, &result);
    EXPECT_EQ(result, QIVRA_ERROR_OPERATION_FAILED) << "after the stop that followed the clear";

    ASSERT_EQ(qivra_calibration_start(device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_collect_data_2d(device, 0.125f, 0.125f), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_clear(device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_collect_data_2d(device, 0.875f, 0.875f), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_compute_and_apply(device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_stop(device), QIVRA_ERROR_NO_ERROR);
    const std::vector<uint8_t> made = retrieve(device, &result);
    ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR) << "a compute after a clear makes a calibration";
    EXPECT_EQ(calibration_id_once(device, blob_id(made)), blob_id(made));
    const auto points = parse(api, made, &result);
    ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(points.size(), 1u) << "only the point collected after the clear";
    EXPECT_EQ(points[0].point_xy[0], 0.875f);
}

// CALIBRATION_STATE_CHANGED comes once per start and once per stop: counted up to the id change
// of an apply made after the session, which the device says after everything the session said.
// `initial`: the subscriber first gets the current value (a runtime device sends it).
inline void the_calibration_state_changes_once_per_start_and_stop(qivra_device_t *device, bool initial) {
    struct seen_t {
        std::vector<int32_t> states;
        std::vector<uint32_t> ids;
    } seen;
    ASSERT_EQ(qivra_notifications_subscribe(
                  device,
                  [](const qivra_notification_t *n, void *user) {
                      auto *s = static_cast<seen_t *>(user);
                      if (n->type == QIVRA_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED)
                          s->states.push_back(n->value.state);
                      if (n->type == QIVRA_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED) s->ids.push_back(n->value.uint_value);
                  },
                  &seen),
              QIVRA_ERROR_NO_ERROR);
    const auto until = [&](const std::function<bool()> &done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end) {
            qivra_device_process_callbacks(device);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    };
    // Whether the ids said hold `a` and, after it, `b`.
    const auto said_in_turn = [&seen](uint32_t a, uint32_t b) {
        const auto at = std::find(seen.ids.begin(), seen.ids.end(), a);
        return at != seen.ids.end() && std::find(at, seen.ids.end(), b) != seen.ids.end();
    };
    if (initial) {
        ASSERT_TRUE(until([&] { return !seen.states.empty(); }));
    }
    // A first calibration, the one applied after the session below.
    calibrate(device, {{0.25f, 0.25f}}, true);
    qivra_error_t result = QIVRA_ERROR_INTERNAL;
    const std::vector<uint8_t> first = retrieve(device, &result);
    ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR);
    ASSERT_TRUE(until([&] { return std::count(seen.ids.begin(), seen.ids.end(), blob_id(first)) > 0; }));
    const std::vector<int32_t> before = seen.states;

    calibrate(device, {{0.75f, 0.75f}}, true);
    const uint32_t computed = blob_id(retrieve(device, &result));
    ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_calibration_apply(device, first.data(), uint32_t(first.size())), QIVRA_ERROR_NO_ERROR);
    ASSERT_TRUE(until([&] { return said_in_turn(computed, blob_id(first)); }))
        << "the ids of the session's calibration and of the one applied after it";
    std::vector<int32_t> expected = before;
    expected.insert(expected.end(), {1, 0});
    EXPECT_EQ(seen.states, expected);
    EXPECT_EQ(qivra_notifications_unsubscribe(device), QIVRA_ERROR_NO_ERROR);
}

// Every output frequency the device lists can be set, and reads back; a value it does not list
// is refused with a line that names the value and the list.
inline void every_listed_frequency_can_be_set(qivra_device_t *device, const lines_fn &lines) {
    std::vector<float> listed;
    ASSERT_EQ(qivra_enumerate_output_frequencies(
                  device, [](float f, void *user) { static_cast<std::vector<float> *>(user)->push_back(f); }, &listed),
              QIVRA_ERROR_NO_ERROR);
    ASSERT_GE(listed.size(), 2u);
    std::string list;
    for (float f : listed) {
        list += (list.empty() ? "" : ", ") + std::to_string(int(f));
        EXPECT_EQ(qivra_set_output_frequency(device, f), QIVRA_ERROR_NO_ERROR) << f << " Hz";
        float now = 0;
        EXPECT_EQ(qivra_get_output_frequency(device, &now), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(now, f);
    }
    lines();
    EXPECT_EQ(qivra_set_output_frequency(device, 12345.0f), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(last_line_says(lines, "qivra_set_output_frequency\": 12345 Hz is not one of the device's output "
                                      "frequencies (" + list + " Hz)"));
    // A value between two whole hertz is refused on either side of a listed one, and the device
    // keeps the frequency it had.
    const float kept = listed.back();
    for (const float between : {listed.front() + 0.5f, listed.front() - 0.4f}) {
        SCOPED_TRACE(testing::Message() << between << " Hz");
        lines();
        EXPECT_EQ(qivra_set_output_frequency(device, between), QIVRA_ERROR_INVALID_PARAMETER);
        char said[64];
        std::snprintf(said, sizeof said, "%g Hz is not one of", static_cast<double>(between));
        EXPECT_TRUE(last_line_says(lines, said));
        float now = 0;
        EXPECT_EQ(qivra_get_output_frequency(device, &now), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(now, kept);
    }
}

// A failure the application meets: the call, the code it gives and the cause its line ends with.
struct failure_case {
    const char *function;
    std::function<qivra_error_t()> call;
    qivra_error_t code;
    const char *cause;
};

// Each failure gives exactly one line above debug, at error, naming the function and ending with
// its cause; no layer below adds a line of its own.
inline void each_failure_is_one_error_line_with_its_cause(recording_log &log,
                                                          const std::vector<failure_case> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        log.take();
        EXPECT_EQ(c.call(), c.code);
        std::vector<std::string> shown;
        for (const auto &l : log.take())
            if (l.level <= QIVRA_LOG_LEVEL_WARNING)
                shown.push_back((l.level == QIVRA_LOG_LEVEL_ERROR ? "error: " : "warning: ") + l.text);
        ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(shown);
        const std::string ending = std::string("in function \"") + c.function + "\": " + c.cause;
        EXPECT_EQ(shown[0].rfind("error: ", 0), 0u) << shown[0];
        EXPECT_TRUE(shown[0].size() >= ending.size() &&
                    shown[0].compare(shown[0].size() - ending.size(), ending.size(), ending) == 0)
            << shown[0] << "\n  does not end with: " << ending;
    }
}

// What a head-mounted tracker has no part of: screen gaze and presence.
inline std::vector<failure_case> what_a_head_mounted_tracker_lacks(qivra_device_t *device, const char *cause) {
    return {
        {"qivra_gaze_point_subscribe",
         [device] { return qivra_gaze_point_subscribe(device, [](const qivra_gaze_point_t *, void *) {}, nullptr); },
         QIVRA_ERROR_NOT_SUPPORTED, cause},
        {"qivra_user_presence_subscribe",
         [device] {
             return qivra_user_presence_subscribe(
                 device, [](qivra_user_presence_status_t, int64_t, void *) {}, nullptr);
         },
         QIVRA_ERROR_NOT_SUPPORTED, cause},
    };
}

// The roads to a tracker.
enum class road { runtime, inprocess };

// What the simulated head-mounted tracker is said to offer, on the road the header names for
// each line: the same on both but for the wearable record's later members and foveated gaze,
// which only a runtime serves.
inline void a_head_mounted_tracker_offers_what_the_header_says(qivra_device_t *device, road by) {
    const bool runtime = by == road::runtime;
    // One line of the table: what is asked (a capability or a stream) and whether it is offered.
    struct line {
        const char *name;
        std::function<qivra_error_t(qivra_supported_t *)> ask;
        bool offered;
    };
    const auto capability = [device](qivra_capability_t c) {
        return [device, c](qivra_supported_t *s) { return qivra_capability_supported(device, c, s); };
    };
    const auto stream = [device](qivra_stream_t st) {
        return [device, st](qivra_supported_t *s) { return qivra_stream_supported(device, st, s); };
    };
    const line lines[] = {
        {"calibration 2D", capability(QIVRA_CAPABILITY_CALIBRATION_2D), false},
        {"calibration 3D", capability(QIVRA_CAPABILITY_CALIBRATION_3D), true},
        {"display area writable", capability(QIVRA_CAPABILITY_DISPLAY_AREA_WRITABLE), false},
        {"combined gaze VR", capability(QIVRA_CAPABILITY_COMBINED_GAZE_VR), true},
        {"wearable pupil diameter", capability(QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_PUPIL_DIAMETER), true},
        {"wearable pupil position", capability(QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_PUPIL_POSITION), true},
        {"wearable eye openness", capability(QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_EYE_OPENNESS), true},
        {"wearable 3D gaze per eye", capability(QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_3D_GAZE_PER_EYE), true},
        {"wearable position guide", capability(QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_USER_POSITION_GUIDE_XY),
         runtime},
        {"wearable tracking improvements",
         capability(QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_TRACKING_IMPROVEMENTS), runtime},
        {"wearable convergence distance", capability(QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_CONVERGENCE_DISTANCE),
         runtime},
        {"wearable improve user position",
         capability(QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_IMPROVE_USER_POSITION_HMD), runtime},
        {"wearable increase eye relief", capability(QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_INCREASE_EYE_RELIEF),
         runtime},
        {"user position guide XY", capability(QIVRA_CAPABILITY_COMPOUND_STREAM_USER_POSITION_GUIDE_XY), false},
        {"wearable stream", stream(QIVRA_STREAM_WEARABLE), true},
        {"wearable foveated gaze stream", stream(QIVRA_STREAM_WEARABLE_FOVEATED_GAZE), runtime},
        {"gaze point stream", stream(QIVRA_STREAM_GAZE_POINT), false},
    };
    for (const auto &l : lines) {
        qivra_supported_t supported = l.offered ? QIVRA_NOT_SUPPORTED : QIVRA_SUPPORTED;
        EXPECT_EQ(l.ask(&supported), QIVRA_ERROR_NO_ERROR) << l.name;
        EXPECT_EQ(supported, l.offered ? QIVRA_SUPPORTED : QIVRA_NOT_SUPPORTED) << l.name;
    }
    // The lens configuration on both roads: read, written and read back.
    qivra_supported_t writable = QIVRA_NOT_SUPPORTED;
    EXPECT_EQ(qivra_lens_configuration_writable(device, &writable), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(writable, QIVRA_SUPPORTED);
    qivra_lens_configuration_t lens{};
    ASSERT_EQ(qivra_get_lens_configuration(device, &lens), QIVRA_ERROR_NO_ERROR);
    lens.left_xyz[0] = -30.0f;
    EXPECT_EQ(qivra_set_lens_configuration(device, &lens), QIVRA_ERROR_NO_ERROR);
    qivra_lens_configuration_t again{};
    EXPECT_EQ(qivra_get_lens_configuration(device, &again), QIVRA_ERROR_NO_ERROR);
    EXPECT_NEAR(again.left_xyz[0], -30.0f, 1e-3f);
    EXPECT_NEAR(again.right_xyz[0], lens.right_xyz[0], 1e-3f);
}

// The calibration a tracker hands out before it has one.
inline failure_case no_calibration_yet(qivra_device_t *device) {
    return {"qivra_calibration_retrieve",
            [device] {
                return qivra_calibration_retrieve(device, [](const void *, uint32_t, void *) {}, nullptr);
            },
            QIVRA_ERROR_OPERATION_FAILED, "the tracker has no calibration to hand out"};
}

} // namespace tracker_roads

#endif
