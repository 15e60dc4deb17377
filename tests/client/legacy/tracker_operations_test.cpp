// Calibration, settings, custom command, diagnostics, reports, persistent files, power save and
// remote wake against the simulated tracker: the bytes each request puts on the wire, the version
// gates and argument checks (nothing sent, no id used), the answers' shapes and decoding, the send
// buffer's growth through the tracker's allocator, and the waits that are longer than usual.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "tests/client/legacy/tracker_fixture.h"
#include "tests/support/simtracker/sim_calibration.h"
#include "tests/support/common/wait.h"

namespace legacy_test {
namespace {

void keep_blob(const void *data, unsigned size, void *user) {
    auto *out = static_cast<std::vector<std::vector<uint8_t>> *>(user);
    const auto *bytes = static_cast<const uint8_t *>(data);
    out->emplace_back(bytes, bytes + size);
}

void keep_text(const char *text, void *user) { static_cast<std::vector<std::string> *>(user)->emplace_back(text); }

std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

class operations_test : public versioned_fixture {
protected:
    void answer(uint32_t operation, const sim::writer &fields, uint32_t count = 1) {
        ASSERT_EQ(sim_tracker_set_answer(sim, operation, 0, fields.bytes.data(), fields.bytes.size(), 0, count),
                  SIM_ERROR_NONE);
    }
    // Operations logged from `first` on.
    std::vector<uint32_t> operations_since(size_t first) {
        std::vector<uint32_t> ops;
        for (size_t i = first; i < sim_tracker_request_log_count(sim); ++i) {
            sim_request_record_t r{};
            logged_request(i, &r);
            ops.push_back(r.operation);
        }
        return ops;
    }
    sim_state_t state() {
        sim_state_t s{};
        EXPECT_EQ(sim_tracker_get_state(sim, &s), SIM_ERROR_NONE);
        return s;
    }
};

// ---- The wire ----

TEST_F(operations_test, EveryRequestByteForByte) {
    start();
    const float x = 0.25f, y = -0.75f, z = 1.5f;
    uint8_t blob5[5] = {1, 2, 3, 4, 5};
    tracker_enabled_eye_t eye{};
    tracker_track_box_t box{};
    char text[64];
    tracker_geometry_mounting_t mounting{};
    unsigned mode = 0;
    tracker_device_properties_t properties{};
    tracker_device_status_t status{};
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<std::string> texts;
    std::vector<tracker_extension_t> extensions;
    const auto point = [&](sim::writer &w, uint32_t eye_sent, bool three_d = false) {
        w.fixed22(x);
        w.fixed22(y);
        if (three_d) w.fixed22(z);
        w.u32(eye_sent);
    };
    struct request_case {
        const char *what;
        uint32_t operation;
        std::function<void(sim::writer &)> fields;
        std::function<tracker_error_t(tracker_t *)> call;
    };
    const auto none = [](sim::writer &) {};
    const auto u32 = [](uint32_t v) { return [v](sim::writer &w) { w.u32(v); }; };
    const auto str = [](const char *s) { return [s](sim::writer &w) { w.string(s); }; };
    const request_case cases[] = {
        {"calibration start", 1010, none, [&](tracker_t *t) { return tracker_calibration_start(t); }},
        {"start for eye 0", 1011, u32(3), [&](tracker_t *t) { return tracker_calibration_start_ex(t, tracker_enabled_eye_t(0)); }},
        {"start for eye 7", 1011, u32(3), [&](tracker_t *t) { return tracker_calibration_start_ex(t, tracker_enabled_eye_t(7)); }},
        {"start for eye 1", 1011, u32(1), [&](tracker_t *t) { return tracker_calibration_start_ex(t, TRACKER_ENABLED_EYE_LEFT); }},
        {"start for eye 2", 1011, u32(2), [&](tracker_t *t) { return tracker_calibration_start_ex(t, TRACKER_ENABLED_EYE_RIGHT); }},
        {"add point", 1030, [&](sim::writer &w) { point(w, 3); }, [&](tracker_t *t) { return tracker_calibration_add_point(t, x, y); }},
        {"add point 3d", 1031, [&](sim::writer &w) { point(w, 3, true); }, [&](tracker_t *t) { return tracker_calibration_add_point_3d(t, x, y, z); }},
        {"add point for eye 5", 1032, [&](sim::writer &w) { point(w, 3); }, [&](tracker_t *t) { return tracker_calibration_add_point_per_eye(t, x, y, tracker_enabled_eye_t(5), &eye); }},
        {"add point for eye 2", 1032, [&](sim::writer &w) { point(w, 2); }, [&](tracker_t *t) { return tracker_calibration_add_point_per_eye(t, x, y, TRACKER_ENABLED_EYE_RIGHT, &eye); }},
        {"remove point", 1080, [&](sim::writer &w) { point(w, 3); }, [&](tracker_t *t) { return tracker_calibration_remove_point(t, x, y); }},
        {"remove point 3d", 1081, [&](sim::writer &w) { point(w, 3, true); }, [&](tracker_t *t) { return tracker_calibration_remove_point_3d(t, x, y, z); }},
        {"remove point for eye 2", 1080, [&](sim::writer &w) { point(w, 2); }, [&](tracker_t *t) { return tracker_calibration_remove_point_per_eye(t, x, y, TRACKER_ENABLED_EYE_RIGHT); }},
        {"remove point for eye 0", 1080, [&](sim::writer &w) { point(w, 3); }, [&](tracker_t *t) { return tracker_calibration_remove_point_per_eye(t, x, y, tracker_enabled_eye_t(0)); }},
        {"clear", 1060, none, [&](tracker_t *t) { return tracker_calibration_clear(t); }},
        {"compute and apply", 1070, none, [&](tracker_t *t) { return tracker_calibration_compute_and_apply(t); }},
        {"compute and apply per eye", 1071, none, [&](tracker_t *t) { return tracker_calibration_compute_and_apply_per_eye(t, &eye); }},
        {"calibration stop", 1020, none, [&](tracker_t *t) { return tracker_calibration_stop(t); }},
        {"apply", 1110, [&](sim::writer &w) { w.blob(blob5); }, [&](tracker_t *t) { return tracker_calibration_apply(t, blob5, sizeof blob5); }},
        {"apply of nothing", 1110, [&](sim::writer &w) { w.blob({}); }, [&](tracker_t *t) { return tracker_calibration_apply(t, blob5, 0); }},
        {"retrieve", 1100, none, [&](tracker_t *t) { return tracker_calibration_retrieve(t, keep_blob, &blobs); }},
        {"track box", 1400, none, [&](tracker_t *t) { return tracker_get_track_box(t, &box); }},
        {"get name", 1700, none, [&](tracker_t *t) { return tracker_get_device_name(t, &text); }},
        {"set name", 1710, str("lab seven"), [&](tracker_t *t) { return tracker_set_device_name(t, "lab seven"); }},
        {"get illumination", 2010, none, [&](tracker_t *t) { return tracker_get_illumination_mode(t, &text); }},
        {"set illumination", 2020, str("dark"), [&](tracker_t *t) { return tracker_set_illumination_mode(t, "dark"); }},
        {"illumination modes", 2030, none, [&](tracker_t *t) { return tracker_enumerate_illumination_modes(t, keep_text, &texts); }},
        {"get face type", 3300, none, [&](tracker_t *t) { return tracker_get_face_type(t, &text); }},
        {"set face type", 3310, str("masked"), [&](tracker_t *t) { return tracker_set_face_type(t, "masked"); }},
        {"face types", 3320, none, [&](tracker_t *t) { return tracker_enumerate_face_types(t, keep_text, &texts); }},
        {"geometry mounting", 2110, none, [&](tracker_t *t) { return tracker_get_geometry_mounting(t, &mounting); }},
        {"extensions", 1810, none, [&](tracker_t *t) { return tracker_enumerate_extensions(t, collect<tracker_extension_t>, &extensions); }},
        {"enabled extensions", 1820, none, [&](tracker_t *t) { return tracker_enumerate_enabled_extensions(t, collect<tracker_extension_t>, &extensions); }},
        {"enable extension", 1800, u32(4), [&](tracker_t *t) { return tracker_enable_extension(t, 4); }},
        {"get low-blink", 1920, none, [&](tracker_t *t) { return tracker_get_lowblinkmode(t, &mode); }},
        {"set low-blink", 1930, u32(2), [&](tracker_t *t) { return tracker_set_lowblinkmode(t, 2); }},
        {"custom command", 5000, [&](sim::writer &w) { w.blob(blob5); }, [&](tracker_t *t) { return tracker_send_custom_command(t, blob5, sizeof blob5, keep_blob, &blobs); }},
        {"dump images", 1500, [](sim::writer &w) { w.u32(3); w.u32(9); }, [&](tracker_t *t) { return tracker_diagnostics_dump_images(t, 3, 9); }},
        {"diagnostics data", 1510, u32(0), [&](tracker_t *t) { return tracker_diagnostics_get_data(t, 0, keep_blob, &blobs); }},
        {"pause", 3100, u32(1), [&](tracker_t *t) { return tracker_pause_device(t); }},
        {"resume", 3100, u32(0), [&](tracker_t *t) { return tracker_resume_device(t); }},
        {"properties", 1330, none, [&](tracker_t *t) { return tracker_get_properties(t, &properties); }},
        {"status", 1490, none, [&](tracker_t *t) { return tracker_get_status(t, &status); }},
        {"file read", 3080, str("cfg"), [&](tracker_t *t) { return tracker_persistent_file_read(t, "cfg", keep_blob, &blobs); }},
        {"file write", 3070, [&](sim::writer &w) { w.string("cfg"); w.blob(blob5); }, [&](tracker_t *t) { return tracker_persistent_file_write(t, "cfg", blob5, sizeof blob5); }},
        {"file erase", 3090, str("cfg"), [&](tracker_t *t) { return tracker_persistent_file_erase(t, "cfg"); }},
        {"file list", 3060, none, [&](tracker_t *t) { return tracker_persistent_file_enumerate(t, keep_text, &texts); }},
        {"power save on", 3000, none, [&](tracker_t *t) { return tracker_power_save_activate(t); }},
        {"power save off", 3010, none, [&](tracker_t *t) { return tracker_power_save_deactivate(t); }},
        {"remote wake on", 3040, none, [&](tracker_t *t) { return tracker_remote_wake_activate(t); }},
        {"remote wake off", 3050, none, [&](tracker_t *t) { return tracker_remote_wake_deactivate(t); }},
    };
    for (const auto &c : cases) {
        const size_t before = sim_tracker_request_log_count(sim);
        c.call(tracker); // the tracker's answer does not matter here, only what was sent
        ASSERT_GT(sim_tracker_request_log_count(sim), before) << c.what;
        sim_request_record_t r{};
        const auto raw = logged_request(sim_tracker_request_log_count(sim) - 1, &r);
        EXPECT_EQ(r.transaction, tracker->request_id) << c.what;
        sim::writer fields;
        c.fields(fields);
        EXPECT_EQ(raw, sim::message('Q', r.transaction, c.operation, 0, fields.bytes)) << c.what;
    }
}

TEST_F(operations_test, GatesRefuseAtTheirThresholdWithoutTraffic) {
    uint8_t data[4] = {};
    tracker_enabled_eye_t eye{};
    tracker_geometry_mounting_t mounting{};
    tracker_device_properties_t properties{};
    tracker_device_status_t status{};
    const auto drop_blob = [](const void *, unsigned, void *) {};
    const version_gate gates[] = {
        {"add point 3d", 0x10003, 1031, [&](tracker_t *t) { return tracker_calibration_add_point_3d(t, 0, 0, 0); }},
        {"remove point 3d", 0x10003, 1081, [&](tracker_t *t) { return tracker_calibration_remove_point_3d(t, 0, 0, 0); }},
        {"add point per eye", 0x10007, 1032, [&](tracker_t *t) { return tracker_calibration_add_point_per_eye(t, 0, 0, TRACKER_ENABLED_EYE_LEFT, &eye); }},
        {"remove point per eye", 0x10007, 1080, [&](tracker_t *t) { return tracker_calibration_remove_point_per_eye(t, 0, 0, TRACKER_ENABLED_EYE_LEFT); }},
        {"compute per eye", 0x10007, 1071, [&](tracker_t *t) { return tracker_calibration_compute_and_apply_per_eye(t, &eye); }},
        {"geometry mounting", 0x10001, 2110, [&](tracker_t *t) { return tracker_get_geometry_mounting(t, &mounting); }},
        {"custom command", 0x10001, 5000, [&](tracker_t *t) { return tracker_send_custom_command(t, data, sizeof data, drop_blob, nullptr); }},
        {"pause", 0x10003, 3100, [&](tracker_t *t) { return tracker_pause_device(t); }},
        {"resume", 0x10003, 3100, [&](tracker_t *t) { return tracker_resume_device(t); }},
        {"properties", 0x10003, 1330, [&](tracker_t *t) { return tracker_get_properties(t, &properties); }},
        {"status", 0x10003, 1490, [&](tracker_t *t) { return tracker_get_status(t, &status); }},
        {"file read", 0x10003, 3080, [&](tracker_t *t) { return tracker_persistent_file_read(t, "f", drop_blob, nullptr); }},
        {"file write", 0x10003, 3070, [&](tracker_t *t) { return tracker_persistent_file_write(t, "f", data, sizeof data); }},
        {"file erase", 0x10003, 3090, [&](tracker_t *t) { return tracker_persistent_file_erase(t, "f"); }},
        {"file list", 0x10003, 3060, [&](tracker_t *t) { return tracker_persistent_file_enumerate(t, nullptr, nullptr); }},
        {"power save on", 0x10002, 3000, [&](tracker_t *t) { return tracker_power_save_activate(t); }},
        {"power save off", 0x10002, 3010, [&](tracker_t *t) { return tracker_power_save_deactivate(t); }},
        {"remote wake on", 0x10002, 3040, [&](tracker_t *t) { return tracker_remote_wake_activate(t); }},
        {"remote wake off", 0x10002, 3050, [&](tracker_t *t) { return tracker_remote_wake_deactivate(t); }},
    };
    expect_gates(gates);
}

// Which comes first, the version or the arguments, and which code a missing argument gets.
TEST_F(operations_test, ArgumentChecksInTheirPlaceAndSendNothing) {
    const auto drop_blob = [](const void *, unsigned, void *) {};
    uint8_t data[4] = {};
    const struct {
        const char *what;
        uint32_t version;
        tracker_error_t expected;
        std::function<tracker_error_t(tracker_t *)> call;
    } cases[] = {
        // The version first.
        {"per-eye add, no output, old", 0x10007, TRACKER_ERROR_NOT_SUPPORTED, [](tracker_t *t) { return tracker_calibration_add_point_per_eye(t, 0, 0, TRACKER_ENABLED_EYE_LEFT, nullptr); }},
        {"per-eye compute, no output, old", 0x10007, TRACKER_ERROR_NOT_SUPPORTED, [](tracker_t *t) { return tracker_calibration_compute_and_apply_per_eye(t, nullptr); }},
        {"geometry, no output, old", 0x10001, TRACKER_ERROR_NOT_SUPPORTED, [](tracker_t *t) { return tracker_get_geometry_mounting(t, nullptr); }},
        {"custom command, no data, old", 0x10001, TRACKER_ERROR_NOT_SUPPORTED, [&](tracker_t *t) { return tracker_send_custom_command(t, nullptr, 4, drop_blob, nullptr); }},
        {"properties, no record, old", 0x10003, TRACKER_ERROR_NOT_SUPPORTED, [](tracker_t *t) { return tracker_get_properties(t, nullptr); }},
        {"status, no record, old", 0x10003, TRACKER_ERROR_NOT_SUPPORTED, [](tracker_t *t) { return tracker_get_status(t, nullptr); }},
        // The arguments first.
        {"file read, no name, old", 0x10002, TRACKER_ERROR_INTERNAL, [&](tracker_t *t) { return tracker_persistent_file_read(t, nullptr, drop_blob, nullptr); }},
        {"file read, no receiver, old", 0x10002, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_persistent_file_read(t, "f", nullptr, nullptr); }},
        {"file write, size 0, old", 0x10002, TRACKER_ERROR_INTERNAL, [&](tracker_t *t) { return tracker_persistent_file_write(t, "f", data, 0); }},
        {"file write, no data, old", 0x10002, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_persistent_file_write(t, "f", nullptr, 4); }},
        {"file erase, no name, old", 0x10002, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_persistent_file_erase(t, nullptr); }},
        // On a tracker new enough for everything.
        {"per-eye add, no output", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_calibration_add_point_per_eye(t, 0, 0, TRACKER_ENABLED_EYE_LEFT, nullptr); }},
        {"per-eye compute, no output", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_calibration_compute_and_apply_per_eye(t, nullptr); }},
        {"apply, no data", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_calibration_apply(t, nullptr, 4); }},
        {"retrieve, no receiver", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_calibration_retrieve(t, nullptr, nullptr); }},
        {"track box, no output", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_get_track_box(t, nullptr); }},
        {"get name, no output", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_get_device_name(t, nullptr); }},
        {"set name, no text", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_set_device_name(t, nullptr); }},
        {"get illumination, no output", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_get_illumination_mode(t, nullptr); }},
        {"set illumination, no text", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_set_illumination_mode(t, nullptr); }},
        {"illumination modes, no receiver", 0x10008, TRACKER_ERROR_INVALID_PARAMETER, [](tracker_t *t) { return tracker_enumerate_illumination_modes(t, nullptr, nullptr); }},
        {"get face type, no output", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_get_face_type(t, nullptr); }},
        {"set face type, no text", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_set_face_type(t, nullptr); }},
        {"face types, no receiver", 0x10008, TRACKER_ERROR_INVALID_PARAMETER, [](tracker_t *t) { return tracker_enumerate_face_types(t, nullptr, nullptr); }},
        {"geometry, no output", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_get_geometry_mounting(t, nullptr); }},
        {"extensions, no receiver", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_enumerate_extensions(t, nullptr, nullptr); }},
        {"enabled extensions, no receiver", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_enumerate_enabled_extensions(t, nullptr, nullptr); }},
        {"low-blink, no output", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_get_lowblinkmode(t, nullptr); }},
        {"custom command, no data", 0x10008, TRACKER_ERROR_INTERNAL, [&](tracker_t *t) { return tracker_send_custom_command(t, nullptr, 4, drop_blob, nullptr); }},
        {"custom command, no receiver", 0x10008, TRACKER_ERROR_INTERNAL, [&](tracker_t *t) { return tracker_send_custom_command(t, data, 4, nullptr, nullptr); }},
        {"diagnostics data, no receiver", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_diagnostics_get_data(t, 0, nullptr, nullptr); }},
        {"properties, no record", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_get_properties(t, nullptr); }},
        {"status, no record", 0x10008, TRACKER_ERROR_INTERNAL, [](tracker_t *t) { return tracker_get_status(t, nullptr); }},
    };
    uint32_t version = 0;
    for (const auto &c : cases) {
        if (c.version != version) start(version = c.version);
        const size_t lines = logs.lines().size();
        EXPECT_TRUE(quiet([&] { return c.call(tracker); }, c.expected, c.what)) << c.what;
        // Refused for its version: silent; refused for an argument: logged.
        EXPECT_EQ(logs.lines().size() > lines, c.expected != TRACKER_ERROR_NOT_SUPPORTED) << c.what;
    }
}

// ---- Answers ----

TEST_F(operations_test, CalibrationRoundTrip) {
    start();
    ASSERT_EQ(tracker_calibration_start(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state().calibrating, 1u);
    const float points[][2] = {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.5f, 0.5f}, {0.1f, 0.9f}, {0.9f, 0.9f}, {0.3f, 0.3f}};
    for (const auto &p : points) ASSERT_EQ(tracker_calibration_add_point(tracker, p[0], p[1]), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_remove_point(tracker, 0.3f, 0.3f), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state().calibration_points, 5u);
    ASSERT_EQ(tracker_calibration_compute_and_apply(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_stop(tracker), TRACKER_ERROR_NO_ERROR);
    const uint32_t id = state().calibration_id;
    ASSERT_NE(id, 0u);

    std::vector<std::vector<uint8_t>> blobs;
    ASSERT_EQ(tracker_calibration_retrieve(tracker, keep_blob, &blobs), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(blobs.size(), 1u);
    ASSERT_GE(blobs[0].size(), 24u);
    EXPECT_EQ(blobs[0][20], uint8_t(id)); // the id the tracker keeps in its block
    // Clear the tracker's calibration, then give it back what was retrieved.
    ASSERT_EQ(tracker_calibration_start(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_stop(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state().calibration_id, 0u);
    ASSERT_EQ(tracker_calibration_apply(tracker, blobs[0].data(), unsigned(blobs[0].size())), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state().calibration_id, id);
    // Refused by the tracker: its error comes back.
    EXPECT_EQ(tracker_calibration_clear(tracker), TRACKER_ERROR_BAD_STATE); // not calibrating
}

TEST_F(operations_test, PerEyeAnswersKeepOneTwoOrBoth) {
    start();
    const struct { uint32_t answered; tracker_enabled_eye_t kept; } cases[] = {
        {1, TRACKER_ENABLED_EYE_LEFT}, {2, TRACKER_ENABLED_EYE_RIGHT}, {3, TRACKER_ENABLED_EYE_BOTH},
        {0, TRACKER_ENABLED_EYE_BOTH}, {9, TRACKER_ENABLED_EYE_BOTH},
    };
    for (const auto &c : cases) {
        sim::writer w;
        w.u32(c.answered);
        answer(1032, w);
        answer(1071, w);
        tracker_enabled_eye_t collected = tracker_enabled_eye_t(77), applied = tracker_enabled_eye_t(77);
        ASSERT_EQ(tracker_calibration_add_point_per_eye(tracker, 0.5f, 0.5f, TRACKER_ENABLED_EYE_LEFT, &collected),
                  TRACKER_ERROR_NO_ERROR);
        ASSERT_EQ(tracker_calibration_compute_and_apply_per_eye(tracker, &applied), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(collected, c.kept) << c.answered;
        EXPECT_EQ(applied, c.kept) << c.answered;
    }
}

// An answer of another shape than the operation's is an internal error: outputs keep what they
// held and no receiver runs.
TEST_F(operations_test, AnswersOfTheWrongShape) {
    start();
    int calls = 0;
    const auto count_blob = [](const void *, unsigned, void *user) { ++*static_cast<int *>(user); };
    const auto count_text = [](const char *, void *user) { ++*static_cast<int *>(user); };
    uint8_t data[4] = {1, 2, 3, 4};
    tracker_track_box_t box;
    std::memset(&box, 0x5A, sizeof box);
    const tracker_track_box_t box_before = box;
    tracker_geometry_mounting_t mounting;
    std::memset(&mounting, 0x5A, sizeof mounting);
    const tracker_geometry_mounting_t mounting_before = mounting;
    tracker_enabled_eye_t applied = tracker_enabled_eye_t(77);
    tracker_device_properties_t properties;
    std::memset(&properties, 0x5A, sizeof properties);
    const tracker_device_properties_t properties_before = properties;
    char device_name[64] = "before";
    const struct {
        const char *what;
        uint32_t operation;
        std::function<void(sim::writer &)> fields;
        std::function<tracker_error_t()> call;
        std::function<bool()> untouched;
    } cases[] = {
        {"retrieve answered with a text", 1100, [](sim::writer &w) { w.string("calibration"); },
         [&] { return tracker_calibration_retrieve(tracker, count_blob, &calls); }, [&] { return calls == 0; }},
        {"file read answered blob then text", 3080, [&](sim::writer &w) { w.blob(data); w.string("f"); },
         [&] { return tracker_persistent_file_read(tracker, "f", count_blob, &calls); }, [&] { return calls == 0; }},
        {"custom command answered with nothing", 5000, [](sim::writer &) {},
         [&] { return tracker_send_custom_command(tracker, data, sizeof data, count_blob, &calls); }, [&] { return calls == 0; }},
        {"track box of seven points", 1400, [](sim::writer &w) { for (int i = 0; i < 7; ++i) w.point3d(i, i, i); },
         [&] { return tracker_get_track_box(tracker, &box); }, [&] { return std::memcmp(&box, &box_before, sizeof box) == 0; }},
        {"track box with a text fifth", 1400, [](sim::writer &w) { for (int i = 0; i < 8; ++i) { if (i == 4) w.string("x"); else w.point3d(i, i, i); } },
         [&] { return tracker_get_track_box(tracker, &box); }, [&] { return std::memcmp(&box, &box_before, sizeof box) == 0; }},
        {"geometry 1, 5, 5, 10, 5", 2110, [](sim::writer &w) { w.u32(1); w.fixed16(2); w.fixed16(3); w.point3d(1, 2, 3); w.fixed16(4); },
         [&] { return tracker_get_geometry_mounting(tracker, &mounting); }, [&] { return std::memcmp(&mounting, &mounting_before, sizeof mounting) == 0; }},
        {"per-eye compute answered with a text", 1071, [](sim::writer &w) { w.string("2"); },
         [&] { return tracker_calibration_compute_and_apply_per_eye(tracker, &applied); }, [&] { return applied == tracker_enabled_eye_t(77); }},
        {"name answered with a number", 1700, [](sim::writer &w) { w.u32(7); },
         [&] { return tracker_get_device_name(tracker, &device_name); }, [&] { return std::string(device_name) == "before"; }},
        {"face types answered with one text", 3320, [](sim::writer &w) { w.string("one"); },
         [&] { return tracker_enumerate_face_types(tracker, count_text, &calls); }, [&] { return calls == 0; }},
        {"properties answered with a text", 1330, [](sim::writer &w) { w.string("x"); },
         [&] { return tracker_get_properties(tracker, &properties); }, [&] { return std::memcmp(&properties, &properties_before, sizeof properties) == 0; }},
    };
    for (const auto &c : cases) {
        sim::writer w;
        c.fields(w);
        answer(c.operation, w);
        calls = 0;
        EXPECT_EQ(c.call(), TRACKER_ERROR_INTERNAL) << c.what;
        EXPECT_TRUE(c.untouched()) << c.what;
    }
}

TEST_F(operations_test, SettingsFromTheTracker) {
    start();
    tracker_track_box_t box{};
    ASSERT_EQ(tracker_get_track_box(tracker, &box), TRACKER_ERROR_NO_ERROR);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(box.corners[i][0], profile.track_box[i].x, 1e-4) << i;
        EXPECT_NEAR(box.corners[i][1], profile.track_box[i].y, 1e-4) << i;
        EXPECT_NEAR(box.corners[i][2], profile.track_box[i].z, 1e-4) << i;
    }
    tracker_geometry_mounting_t m{};
    ASSERT_EQ(tracker_get_geometry_mounting(tracker, &m), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(m.mounting, profile.mounting_first);
    EXPECT_NEAR(m.mounting_value, profile.mounting_second, 1e-4);
    EXPECT_NEAR(m.angle_degrees, profile.mounting_angle, 1e-4);
    EXPECT_NEAR(m.offset_before[1], profile.mounting_offset_before.y, 1e-4);
    EXPECT_NEAR(m.offset_after[2], profile.mounting_offset_after.z, 1e-4);

    char text[64];
    ASSERT_EQ(tracker_set_device_name(tracker, "lab seven"), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_device_name(tracker, &text), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(text, "lab seven");
    const std::string long_name(70, 'n');
    sim::writer w;
    w.string(long_name);
    answer(1700, w);
    ASSERT_EQ(tracker_get_device_name(tracker, &text), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(text), long_name.substr(0, 63));

    // The lists in the tracker's order; what they offer is what set takes.
    std::vector<std::string> modes, faces;
    ASSERT_EQ(tracker_enumerate_illumination_modes(tracker, keep_text, &modes), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(modes.size(), profile.illumination_mode_count);
    for (uint32_t i = 0; i < profile.illumination_mode_count; ++i) EXPECT_EQ(modes[i], profile.illumination_modes[i]);
    ASSERT_EQ(tracker_set_illumination_mode(tracker, modes.back().c_str()), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_illumination_mode(tracker, &text), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(modes.back(), text);
    ASSERT_EQ(tracker_enumerate_face_types(tracker, keep_text, &faces), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(faces.size(), profile.face_type_count);
    ASSERT_EQ(tracker_set_face_type(tracker, faces.back().c_str()), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_face_type(tracker, &text), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(faces.back(), text);
    // No texts, no call.
    sim::writer empty;
    empty.string_vec({});
    answer(2030, empty);
    modes.clear();
    ASSERT_EQ(tracker_enumerate_illumination_modes(tracker, keep_text, &modes), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(modes.empty());

    std::vector<tracker_extension_t> extensions;
    ASSERT_EQ(tracker_enumerate_extensions(tracker, collect<tracker_extension_t>, &extensions), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(extensions.size(), 1u);
    EXPECT_EQ(extensions[0].first, 1u);
    EXPECT_STREQ(extensions[0].name, "lowblinkmode");
    const std::string long_extension(80, 'e');
    sim::writer two;
    two.list(2, 0);
    two.extension(7, 8, long_extension, 9);
    two.extension(1, 1, "lowblinkmode", 0);
    answer(1820, two);
    extensions.clear();
    ASSERT_EQ(tracker_enumerate_enabled_extensions(tracker, collect<tracker_extension_t>, &extensions), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(extensions.size(), 2u);
    EXPECT_EQ(extensions[0].first, 7u);
    EXPECT_EQ(extensions[0].second, 8u);
    EXPECT_EQ(extensions[0].third, 9u);
    EXPECT_EQ(std::string(extensions[0].name), long_extension.substr(0, 63));
}

TEST_F(operations_test, LowBlinkEnablesItsExtensionFirst) {
    start();
    size_t first = sim_tracker_request_log_count(sim);
    ASSERT_EQ(tracker_set_lowblinkmode(tracker, 1), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(operations_since(first), (std::vector<uint32_t>{1800, 1930}));
    sim_request_record_t enable{}, set{};
    const auto raw = logged_request(first, &enable);
    logged_request(first + 1, &set);
    EXPECT_EQ(set.transaction, enable.transaction + 1);
    ASSERT_GE(raw.size(), 4u);
    EXPECT_EQ(raw.back(), 1); // extension 1
    unsigned mode = 0;
    ASSERT_EQ(tracker_get_lowblinkmode(tracker, &mode), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(mode, 1u);

    // The tracker refuses the extension: no low-blink request follows.
    fault(SIM_FAULT_REFUSE, 1800, 2, 0x20000504);
    first = sim_tracker_request_log_count(sim);
    EXPECT_NE(tracker_set_lowblinkmode(tracker, 0), TRACKER_ERROR_NO_ERROR);
    mode = 7;
    EXPECT_NE(tracker_get_lowblinkmode(tracker, &mode), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(mode, 7u);
    EXPECT_EQ(operations_since(first), (std::vector<uint32_t>{1800, 1800}));
}

TEST_F(operations_test, CustomCommandDiagnosticsAndPause) {
    start();
    std::vector<std::vector<uint8_t>> blobs;
    auto command = bytes_of("ping the tracker");
    ASSERT_EQ(tracker_send_custom_command(tracker, command.data(), unsigned(command.size()), keep_blob, &blobs),
              TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0], command); // echoed

    ASSERT_EQ(tracker_diagnostics_dump_images(tracker, 2, 1), TRACKER_ERROR_NO_ERROR);
    blobs.clear();
    ASSERT_EQ(tracker_diagnostics_get_data(tracker, 0, keep_blob, &blobs), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_FALSE(blobs[0].empty());
    EXPECT_EQ(tracker_diagnostics_get_data(tracker, 5, keep_blob, &blobs), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(blobs.size(), 1u);

    ASSERT_EQ(tracker_pause_device(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state().paused, 1u);
    ASSERT_EQ(tracker_resume_device(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state().paused, 0u);
    ASSERT_EQ(tracker_power_save_activate(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state().power_save, 1u);
    ASSERT_EQ(tracker_power_save_deactivate(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state().power_save, 0u);
    ASSERT_EQ(tracker_remote_wake_activate(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state().remote_wake, 1u);
    ASSERT_EQ(tracker_remote_wake_deactivate(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state().remote_wake, 0u);
}

TEST_F(operations_test, PersistentFiles) {
    start();
    std::vector<uint8_t> contents(4000);
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i * 7);
    ASSERT_EQ(tracker_persistent_file_write(tracker, "a.cfg", contents.data(), unsigned(contents.size())),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker->send_capacity, 5024u);
    uint8_t small[3] = {9, 8, 7};
    ASSERT_EQ(tracker_persistent_file_write(tracker, "b.cfg", small, sizeof small), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_persistent_file_write(tracker, "c.cfg", small, sizeof small), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker->send_capacity, 5024u);
    std::vector<std::vector<uint8_t>> blobs;
    ASSERT_EQ(tracker_persistent_file_read(tracker, "a.cfg", keep_blob, &blobs), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0], contents);
    std::vector<std::string> names;
    ASSERT_EQ(tracker_persistent_file_enumerate(tracker, keep_text, &names), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(names, (std::vector<std::string>{"a.cfg", "b.cfg", "c.cfg"}));
    // Without a receiver the list is asked for and dropped.
    const size_t before = sim_tracker_request_log_count(sim);
    ASSERT_EQ(tracker_persistent_file_enumerate(tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sim_tracker_request_log_count(sim), before + 1);
    ASSERT_EQ(tracker_persistent_file_erase(tracker, "b.cfg"), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(state().file_count, 2u);
    EXPECT_EQ(tracker_persistent_file_read(tracker, "b.cfg", keep_blob, &blobs), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(blobs.size(), 1u);
}

// Ten names of 1,300 bytes do not fit the response area: the answer moves to the overflow buffer
// and every name arrives, for each list of names a tracker sends.
TEST_F(operations_test, NameListsLargerThanTheResponseAreaArriveWhole) {
    start();
    std::vector<std::string> long_names;
    for (int i = 0; i < 10; ++i) long_names.push_back(std::to_string(i) + std::string(1300, char('a' + i)));
    sim::writer list;
    list.string_vec(long_names);
    ASSERT_GT(list.bytes.size(), size_t(TRACKER_RESPONSE_AREA_SIZE));
    const struct {
        const char *what;
        uint32_t operation;
        std::function<tracker_error_t(std::vector<std::string> *)> call;
    } cases[] = {
        {"files", 3060, [&](auto *out) { return tracker_persistent_file_enumerate(tracker, keep_text, out); }},
        {"illumination modes", 2030, [&](auto *out) { return tracker_enumerate_illumination_modes(tracker, keep_text, out); }},
        {"face types", 3320, [&](auto *out) { return tracker_enumerate_face_types(tracker, keep_text, out); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.operation, list);
        std::vector<std::string> names;
        ASSERT_EQ(c.call(&names), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(names, long_names);
        EXPECT_GE(tracker->response_overflow_capacity, list.bytes.size());
    }
    // A short list afterwards is read from the response area again.
    const std::vector<std::string> short_names = {"one", "two"};
    sim::writer small;
    small.string_vec(short_names);
    answer(3060, small);
    std::vector<std::string> names;
    ASSERT_EQ(tracker_persistent_file_enumerate(tracker, keep_text, &names), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(names, short_names);
}

// ---- The two reports ----

// Both reports are key/value items back to back up to the end of the answer.
sim::writer key_values(std::initializer_list<std::pair<uint32_t, std::string>> items) {
    sim::writer w;
    for (const auto &[key, text] : items) w.keyvaluepair(key, text);
    return w;
}

TEST_F(operations_test, PropertiesReport) {
    start();
    tracker_device_properties_t p{};
    ASSERT_EQ(tracker_get_properties(tracker, &p), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(p.integration_type, profile.integration_type);
    EXPECT_EQ(p.integration_type_valid, 1u);
    EXPECT_STREQ(p.lot_id, profile.lot_id);
    EXPECT_EQ(p.power_save_supported, profile.power_save_supported);
    EXPECT_EQ(p.power_save_supported_valid, 1u);

    // Every flag is cleared first; keys 2 and others out of the table are passed over.
    std::memset(&p, 0x01, sizeof p);
    answer(1330, key_values({{0, "desk"}, {3, "pc"}, {5, "true"}, {2, "anything"}, {12, "x"}}));
    ASSERT_EQ(tracker_get_properties(tracker, &p), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(p.integration_type, "desk");
    EXPECT_STREQ(p.platform_type, "pc");
    EXPECT_EQ(p.gaze_hid_enabled, 1u);
    const uint32_t valid[] = {p.integration_type_valid, p.power_save_supported_valid, p.platform_type_valid,
                              p.sub_platform_type_valid, p.gaze_hid_enabled_valid, p.remote_wake_supported_valid,
                              p.lot_id_valid, p.integration_id_valid, p.calibration_version_valid,
                              p.calibration_date_valid};
    EXPECT_EQ(std::vector<uint32_t>(std::begin(valid), std::end(valid)),
              (std::vector<uint32_t>{1, 0, 1, 0, 1, 0, 0, 0, 0, 0}));

    // A boolean that is neither text: the report ends there.
    answer(1330, key_values({{0, "first"}, {1, "yes"}, {3, "never read"}}));
    EXPECT_EQ(tracker_get_properties(tracker, &p), TRACKER_ERROR_INTERNAL);
    EXPECT_STREQ(p.integration_type, "first");
    EXPECT_EQ(p.power_save_supported_valid, 0u);
    EXPECT_EQ(p.platform_type_valid, 0u);

    const std::string lot(100, 'L');
    answer(1330, key_values({{8, lot}, {10, lot}}));
    ASSERT_EQ(tracker_get_properties(tracker, &p), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(p.lot_id), lot.substr(0, 64));
    EXPECT_EQ(std::string(p.calibration_version), lot);
}

TEST_F(operations_test, StatusReport) {
    start();
    // What the callee does not write keeps the caller's values: fill the record with marks.
    const auto marked = [] {
        tracker_device_status_t s;
        std::memset(&s, 0x7B, sizeof s);
        return s;
    };
    tracker_device_status_t s{};
    ASSERT_EQ(tracker_pause_device(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_status(tracker, &s), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(s.device_paused, 1u);
    EXPECT_EQ(s.device_paused_valid, 1u);

    s = marked();
    answer(1490, key_values({{1, "true"}, {7, "0x20"}, {5, "fan stalled"}}));
    ASSERT_EQ(tracker_get_status(tracker, &s), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(s.power_save_active, 1u);
    EXPECT_EQ(s.power_save_active_valid, 1u);
    EXPECT_EQ(s.calibration_id, 32u);
    EXPECT_EQ(s.calibration_id_valid, 1u);
    EXPECT_STREQ(s.fault, "fan stalled");
    EXPECT_EQ(s.fault_valid, 1u);
    EXPECT_EQ(s.remote_wake_active_valid, 0x7B7B7B7Bu);
    EXPECT_EQ(s.warning_valid, 0x7B7B7B7Bu);

    const struct {
        const char *what;
        sim::writer fields;
        tracker_error_t expected;
        uint32_t calibration_id;
    } cases[] = {
        {"7 12abc", key_values({{7, "12abc"}}), TRACKER_ERROR_NO_ERROR, 12},
        {"7 true", key_values({{7, "true"}}), TRACKER_ERROR_NO_ERROR, 0},
        {"4 true", key_values({{4, "true"}}), TRACKER_ERROR_INTERNAL, 0x7B7B7B7Bu},
        {"4 17", key_values({{4, "17"}}), TRACKER_ERROR_NO_ERROR, 0x7B7B7B7Bu},
        {"0 1", key_values({{0, "1"}}), TRACKER_ERROR_INTERNAL, 0x7B7B7B7Bu},
        {"0 TRUE", key_values({{0, "TRUE"}}), TRACKER_ERROR_INTERNAL, 0x7B7B7B7Bu},
        {"7 9, then 3 x", key_values({{7, "9"}, {3, "x"}, {8, "true"}}), TRACKER_ERROR_INTERNAL, 9},
    };
    for (const auto &c : cases) {
        s = marked();
        answer(1490, c.fields);
        EXPECT_EQ(tracker_get_status(tracker, &s), c.expected) << c.what;
        EXPECT_EQ(s.calibration_id, c.calibration_id) << c.what;
        EXPECT_EQ(s.calibration_active_valid, 0x7B7B7B7Bu) << c.what; // never reached
    }

    s = marked();
    answer(1490, key_values({{1, "false"}, {9, "ignored"}}));
    ASSERT_EQ(tracker_get_status(tracker, &s), TRACKER_ERROR_NO_ERROR);
    tracker_device_status_t expected = marked();
    expected.power_save_active = 0;
    expected.power_save_active_valid = 1;
    EXPECT_EQ(std::memcmp(&s, &expected, sizeof s), 0);
}

// ---- The send buffer ----

// Records each allocation's and release's size; can be told to refuse.
struct sized_alloc {
    std::mutex mutex;
    std::map<void *, unsigned> sizes;
    std::vector<long> events; // +size allocated, -size released
    bool refuse = false;
    tracker_custom_alloc_t record() { return {this, &sized_alloc::alloc, &sized_alloc::release}; }
    std::vector<long> take() {
        std::lock_guard lk(mutex);
        return std::exchange(events, {});
    }
    static void *alloc(void *user, unsigned size) {
        auto *self = static_cast<sized_alloc *>(user);
        std::lock_guard lk(self->mutex);
        if (self->refuse) return nullptr;
        void *p = std::malloc(size);
        self->sizes[p] = size;
        self->events.push_back(long(size));
        return p;
    }
    static void release(void *user, void *p) {
        if (!p) return;
        auto *self = static_cast<sized_alloc *>(user);
        std::lock_guard lk(self->mutex);
        self->events.push_back(-long(self->sizes[p]));
        self->sizes.erase(p);
        std::free(p);
    }
};

TEST_F(operations_test, SendBufferGrowsThroughTheTrackersAllocator) {
    start();
    tracker_destroy(tracker);
    tracker = nullptr;
    sized_alloc heap;
    // The tracker goes before the allocator it uses, whichever way the test ends.
    struct destroy_first {
        tracker_t *&t;
        ~destroy_first() {
            if (t) tracker_destroy(t);
            t = nullptr;
        }
    } guard{tracker};
    const tracker_custom_alloc_t record = heap.record();
    ASSERT_EQ(create(nullptr, nullptr, &record), TRACKER_ERROR_NO_ERROR);
    heap.take();
    // A block the tracker reads, whatever part of it is sent: its records end well before 3000.
    std::vector<uint8_t> block = sim::calibration_block(1, {{0.5, 0.5, 0, 3}});
    block.resize(6000, 0x42);
    ASSERT_EQ(tracker_calibration_apply(tracker, block.data(), 5000), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(heap.take(), (std::vector<long>{6024}));
    ASSERT_EQ(tracker_calibration_apply(tracker, block.data(), 3000), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(heap.take(), (std::vector<long>{}));
    ASSERT_EQ(tracker_calibration_apply(tracker, block.data(), 6000), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(heap.take(), (std::vector<long>{7024, -6024}));
    EXPECT_EQ(tracker->send_capacity, 7024u);
    tracker_destroy(tracker);
    tracker = nullptr;
    EXPECT_EQ(heap.take(), (std::vector<long>{-7024}));

    // A custom command grows it likewise, before the request is built; a smaller one later
    // leaves it alone. (The echoed answer is the parser's to allocate: only the send buffer's
    // sizes are looked for here.)
    ASSERT_EQ(create(nullptr, nullptr, &record), TRACKER_ERROR_NO_ERROR);
    heap.take();
    std::vector<std::vector<uint8_t>> blobs;
    ASSERT_EQ(tracker_send_custom_command(tracker, block.data(), 2000, keep_blob, &blobs), TRACKER_ERROR_NO_ERROR);
    std::vector<long> events = heap.take();
    EXPECT_EQ(std::count(events.begin(), events.end(), 3024), 1);
    EXPECT_EQ(tracker->send_capacity, 3024u);
    ASSERT_EQ(tracker_send_custom_command(tracker, block.data(), 100, keep_blob, &blobs), TRACKER_ERROR_NO_ERROR);
    events = heap.take();
    EXPECT_EQ(std::count(events.begin(), events.end(), -3024), 0);
    EXPECT_EQ(tracker->send_capacity, 3024u);
    ASSERT_EQ(blobs.size(), 2u);
    EXPECT_EQ(blobs[0].size(), 2000u);

    // A growth that fails keeps the buffer in use, sends nothing and leaves the tracker working.
    heap.refuse = true;
    const size_t before = sim_tracker_request_log_count(sim);
    EXPECT_EQ(tracker_calibration_apply(tracker, block.data(), 4000), TRACKER_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(sim_tracker_request_log_count(sim), before);
    EXPECT_EQ(tracker->send_capacity, 3024u);
    EXPECT_TRUE(logs.contains("TRACKER_ERROR_ALLOCATION_FAILED (00000006)"));
    heap.refuse = false;
    ASSERT_EQ(tracker_calibration_apply(tracker, block.data(), 1000), TRACKER_ERROR_NO_ERROR);
}

// ---- Waits longer than a request's usual three seconds ----

// Three trackers on one simulated tracker at once, so the long waits overlap: an add point
// answered after 10 s (inside its 15 s, with room for a simulated tracker a loaded machine holds
// back), one answered after 16 s (too late; given up no earlier than its 15 s), and a dump of
// images answered after 5 s (no deadline at all).
TEST_F(operations_test, LongWaitsEndAtTheirOwnDeadlines) {
    start();
    struct client {
        std::unique_ptr<void, block_free> memory{std::malloc(sizeof(tracker_t))};
        tracker_t *tracker = nullptr;
        uint32_t connection = 0;
        tracker_error_t result = TRACKER_ERROR_INTERNAL;
        double seconds = 0;
    };
    client clients[3];
    for (auto &c : clients) {
        ASSERT_EQ(tracker_create(&c.tracker, &config_record, nullptr, logs.hook("caller"), c.memory.get(),
                                 sizeof(tracker_t), nullptr, nullptr),
                  TRACKER_ERROR_NO_ERROR);
        sim_request_record_t r{};
        logged_request(sim_tracker_request_log_count(sim) - 1, &r);
        c.connection = r.connection;
    }
    const struct { uint32_t operation; uint64_t delay_us; } delays[] = {{1030, 10000000}, {1030, 16000000}, {1500, 5000000}};
    for (int i = 0; i < 3; ++i) {
        sim_fault_t f{SIM_FAULT_DELAY, delays[i].operation, clients[i].connection, 0, 1, delays[i].delay_us};
        ASSERT_EQ(sim_tracker_add_fault(sim, &f, nullptr), SIM_ERROR_NONE);
    }
    ASSERT_EQ(tracker_calibration_start(tracker), TRACKER_ERROR_NO_ERROR); // the add points need a calibration
    const std::function<tracker_error_t(tracker_t *)> calls[] = {
        [](tracker_t *t) { return tracker_calibration_add_point(t, 0.5f, 0.5f); },
        [](tracker_t *t) { return tracker_calibration_add_point(t, 0.25f, 0.5f); },
        [](tracker_t *t) { return tracker_diagnostics_dump_images(t, 1, 0); },
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            const auto begin = std::chrono::steady_clock::now();
            clients[i].result = calls[i](clients[i].tracker);
            clients[i].seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        });
    for (auto &t : threads) t.join();
    for (auto &c : clients) tracker_destroy(c.tracker);
    EXPECT_EQ(clients[0].result, TRACKER_ERROR_NO_ERROR) << clients[0].seconds << " s";
    EXPECT_EQ(clients[1].result, TRACKER_ERROR_FIRMWARE_NO_RESPONSE) << clients[1].seconds << " s";
    EXPECT_GE(clients[1].seconds, 14.9);
    EXPECT_EQ(clients[2].result, TRACKER_ERROR_NO_ERROR) << clients[2].seconds << " s";
}

// A dump of images the tracker never answers holds the API mutex without a deadline; destroying
// the tracker ends that wait instead of hanging on it: the dump returns, failed for the lost
// connection, once the destroy has closed it (10 s stop only a hang; a wait slice is 50 ms).
TEST_F(operations_test, DestroyEndsADumpTheTrackerNeverAnswers) {
    start();
    fault(SIM_FAULT_DROP, 1500, 1);
    std::atomic<bool> returned{false};
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    std::thread dump([&] {
        result = tracker_diagnostics_dump_images(tracker, 1, 0);
        returned = true;
    });
    ASSERT_TRUE(qivra_test::wait_for([&] { return sim_tracker_request_count(sim, 1500) == 1; }));
    EXPECT_FALSE(returned) << "the dump waits for its answer";
    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
    tracker = nullptr;
    EXPECT_TRUE(qivra_test::wait_for([&] { return returned.load(); }, 10000)) << "the destroy ended the dump's wait";
    dump.join();
    EXPECT_EQ(result, TRACKER_ERROR_CONNECTION_FAILED);
}

}  // namespace
}  // namespace legacy_test
