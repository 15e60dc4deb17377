// The calibration and configuration functions against a scripted runtime: every row of the
// table through the shared steps, then what each has of its own (the calibration flag, the
// blob's point list, the display area calculation, value mappings and cuts).
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/client/api/family_rows.h"
#include "tests/support/common/pattern.h"

namespace {

using namespace family_test;

// Unit name given to every row and to failure_pattern, so each expected failure line names this
// unit.
const char *const unit = "qivra_config";

// The operation is checked first and the && stops there, so command_request.command is read only
// when the message is a command request.
bool is_command(const prp_message_t &m, prp_command_enum_t command) {
    return m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && m.command_request.command == command;
}

// Both wrap their call in ASSERT_EQ and return void, which ASSERT_ needs. Used as a prepare or
// between step, a refused start or stop fails the test where it happens.
void start(qivra_device_t *device) { ASSERT_EQ(qivra_calibration_start(device), QIVRA_ERROR_NO_ERROR); }
void stop(qivra_device_t *device) { ASSERT_EQ(qivra_calibration_stop(device), QIVRA_ERROR_NO_ERROR); }

// Builds a row's request check that expects the recorded message to be this command; the command
// is printed with the failure.
std::function<void(const prp_message_t &)> command_sent(prp_command_enum_t command) {
    return [command](const prp_message_t &m) { EXPECT_TRUE(is_command(m, command)) << command; };
}

// The ASSERT on the operation returns from the lambda before property_set_request is read, so a
// message of another kind never reaches `check`.
std::function<void(const prp_message_t &)> property_set(prp_property_enum_t property,
                                                        std::function<void(const prp_property_union_t &)> check) {
    return [property, check](const prp_message_t &m) {
        ASSERT_EQ(m.operation, PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST);
        EXPECT_EQ(m.property_set_request.property, property);
        check(m.property_set_request.value);
    };
}

// Same shape as property_set, for a get request that carries only the property.
std::function<void(const prp_message_t &)> property_get(prp_property_enum_t property) {
    return [property](const prp_message_t &m) {
        ASSERT_EQ(m.operation, PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST);
        EXPECT_EQ(m.property_get_request.property, property);
    };
}

// Shared fields for a calibration row that sends one command. Rows whose function is refused as
// "not started" without a running calibration (see CalibrationFlagFollowsWhatThisDeviceStarted)
// get `start` as their prepare step.
row_case calibration_row(std::string function, call_fn call, prp_command_enum_t command, bool needs_start) {
    row_case c;
    c.function = std::move(function);
    c.unit = unit;
    c.call = std::move(call);
    c.request = command_sent(command);
    if (needs_start)
        c.prepare = start;
    return c;
}

std::vector<row_case> rows() {
    std::vector<row_case> r;
    {
        // A second start without a stop is refused as already started, so the row runs `stop`
        // between calls to let the next start go through.
        auto c = calibration_row("qivra_calibration_start", qivra_calibration_start, PRP_COMMAND_ENUM_CALIBRATION_START,
                                 false);
        c.between = stop;
        r.push_back(c);
    }
    {
        // The mirror of the start row: after a stop, another stop is refused as not started, so
        // `start` runs between calls.
        auto c = calibration_row("qivra_calibration_stop", qivra_calibration_stop, PRP_COMMAND_ENUM_CALIBRATION_STOP,
                                 true);
        c.between = start;
        r.push_back(c);
    }
    {
        auto c = calibration_row(
            "qivra_calibration_collect_data_2d", [](qivra_device_t *d) { return qivra_calibration_collect_data_2d(d, 0.25f, 0.75f); },
            PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, true);
        // Replaces the plain command check so the coordinates are checked too; 0.25 and 0.75 are
        // exact in float, so EXPECT_EQ compares exactly.
        c.request = [](const prp_message_t &m) {
            ASSERT_TRUE(is_command(m, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D));
            EXPECT_EQ(m.command_request.request.calibration_collect_data_2d.x, 0.25f);
            EXPECT_EQ(m.command_request.request.calibration_collect_data_2d.y, 0.75f);
        };
        r.push_back(c);
    }
    {
        auto c = calibration_row(
            "qivra_calibration_collect_data_3d",
            [](qivra_device_t *d) { return qivra_calibration_collect_data_3d(d, 1.0f, 2.0f, 600.0f); },
            PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D, true);
        // Only z is checked; 600.0f is exact in float.
        c.request = [](const prp_message_t &m) {
            ASSERT_TRUE(is_command(m, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D));
            EXPECT_EQ(m.command_request.request.calibration_collect_data_3d.z, 600.0f);
        };
        r.push_back(c);
    }
    {
        auto c = calibration_row(
            "qivra_calibration_discard_data_2d", [](qivra_device_t *d) { return qivra_calibration_discard_data_2d(d, 0.5f, 0.125f); },
            PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D, true);
        // Checks only y, which holds 0.125, an exact float.
        c.request = [](const prp_message_t &m) {
            ASSERT_TRUE(is_command(m, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D));
            EXPECT_EQ(m.command_request.request.calibration_discard_data_2d.y, 0.125f);
        };
        r.push_back(c);
    }
    {
        auto c = calibration_row(
            "qivra_calibration_discard_data_3d",
            [](qivra_device_t *d) { return qivra_calibration_discard_data_3d(d, 3.0f, 4.0f, 5.0f); },
            PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D, true);
        // Checks only x; the command must match before the payload is read.
        c.request = [](const prp_message_t &m) {
            ASSERT_TRUE(is_command(m, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D));
            EXPECT_EQ(m.command_request.request.calibration_discard_data_3d.x, 3.0f);
        };
        r.push_back(c);
    }
    r.push_back(calibration_row("qivra_calibration_clear", qivra_calibration_clear, PRP_COMMAND_ENUM_CALIBRATION_CLEAR,
                                true));
    r.push_back(calibration_row("qivra_calibration_compute_and_apply", qivra_calibration_compute_and_apply,
                                PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY, true));
    {
        // Static storage lets the captureless lambdas below use `blob` without capturing it.
        static const uint8_t blob[] = {9, 8, 7, 6, 5};
        auto c = calibration_row(
            "qivra_calibration_apply", [](qivra_device_t *d) { return qivra_calibration_apply(d, blob, sizeof blob); },
            PRP_COMMAND_ENUM_CALIBRATION_APPLY, false);
        // A null data pointer with a nonzero size and a non-null pointer with size zero both sit
        // among the row's argument refusals.
        c.null_arguments = {[](qivra_device_t *d) { return qivra_calibration_apply(d, nullptr, 5); },
                            [](qivra_device_t *d) { return qivra_calibration_apply(d, blob, 0); }};
        // The size is asserted before memcmp, so memcmp never reads past what was sent.
        c.request = [](const prp_message_t &m) {
            ASSERT_TRUE(is_command(m, PRP_COMMAND_ENUM_CALIBRATION_APPLY));
            const prp_binary_t &sent = m.command_request.request.calibration_apply.data;
            ASSERT_EQ(sent.size, sizeof blob);
            EXPECT_EQ(std::memcmp(sent.data, blob, sizeof blob), 0);
        };
        r.push_back(c);
    }
    {
        // Row for retrieve: the receiver packs what it gets into the row's output buffer, the size
        // in the first 4 bytes and the data after it.
        row_case c;
        c.function = "qivra_calibration_retrieve";
        c.unit = unit;
        // `out` is taken from the row before the lambdas are built, so the call and the
        // null-argument call write into the buffer the output check reads.
        auto out = c.out;
        auto receiver = [](const void *data, uint32_t size, void *user) {
            auto *o = static_cast<output_t *>(user);
            std::memcpy(o->bytes.data(), &size, 4);
            std::memcpy(o->bytes.data() + 4, data, size);
        };
        c.call = [out, receiver](qivra_device_t *d) { return qivra_calibration_retrieve(d, receiver, out.get()); };
        c.null_arguments = {[out](qivra_device_t *d) { return qivra_calibration_retrieve(d, nullptr, out.get()); }};
        // With calibration {1, 2, 3} the receiver stores size 3 followed by bytes 1, 2 and 3.
        c.model = [](fakeprp::device_model &m) { m.calibration = {1, 2, 3}; };
        c.request = command_sent(PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE);
        // 3 is the stored size; 1 + 2 + 3 gives the 6 checked against the three data bytes.
        c.output = [](output_t &o) {
            EXPECT_EQ(*o.as<uint32_t>(), 3u);
            EXPECT_EQ(o.bytes[4] + o.bytes[5] + o.bytes[6], 6);
        };
        r.push_back(c);
    }
    // Per-eye functions are built with legacy_only_row; on this device one is refused as
    // NOT_SUPPORTED even after a start (see the flag test's "only older trackers" step).
    auto per_eye = [&](std::string function, call_fn call, std::vector<call_fn> nulls) {
        row_case c = legacy_only_row(unit, std::move(function), std::move(call), std::move(nulls));
        c.prepare = start; // the flag is tested before the module is looked for
        r.push_back(c);
    };
    per_eye(
        "qivra_calibration_collect_data_per_eye_2d",
        [](qivra_device_t *d) {
            // `got` only needs to be writable storage; the row checks the result code, not the eye
            // written.
            qivra_enabled_eye_t got;
            return qivra_calibration_collect_data_per_eye_2d(d, 0.5f, 0.5f, QIVRA_ENABLED_EYE_LEFT, &got);
        },
        {[](qivra_device_t *d) {
            return qivra_calibration_collect_data_per_eye_2d(d, 0.5f, 0.5f, QIVRA_ENABLED_EYE_LEFT, nullptr);
        }});
    // No null-argument calls: this function takes no pointer.
    per_eye(
        "qivra_calibration_discard_data_per_eye_2d",
        [](qivra_device_t *d) { return qivra_calibration_discard_data_per_eye_2d(d, 0.5f, 0.5f, QIVRA_ENABLED_EYE_BOTH); },
        {});
    per_eye(
        "qivra_calibration_compute_and_apply_per_eye",
        [](qivra_device_t *d) {
            qivra_enabled_eye_t got;
            return qivra_calibration_compute_and_apply_per_eye(d, &got);
        },
        {[](qivra_device_t *d) { return qivra_calibration_compute_and_apply_per_eye(d, nullptr); }});

    {
        row_case c;
        c.function = "qivra_set_enabled_eye";
        c.unit = unit;
        c.call = [](qivra_device_t *d) { return qivra_set_enabled_eye(d, QIVRA_ENABLED_EYE_RIGHT); };
        c.request = property_set(PRP_PROPERTY_ENUM_ENABLED_EYE,
                                 [](const prp_property_union_t &v) { EXPECT_EQ(v.enabled_eye, 2u) << "right travels as 2"; });
        r.push_back(c);
    }
    {
        row_case c;
        c.function = "qivra_get_enabled_eye";
        c.unit = unit;
        auto out = c.out;
        c.call = [out](qivra_device_t *d) { return qivra_get_enabled_eye(d, out->as<qivra_enabled_eye_t>()); };
        c.null_arguments = {[](qivra_device_t *d) { return qivra_get_enabled_eye(d, nullptr); }};
        // The device's value 1 must come back as QIVRA_ENABLED_EYE_LEFT.
        c.model = [](fakeprp::device_model &m) { m.properties[PRP_PROPERTY_ENUM_ENABLED_EYE].enabled_eye = 1; };
        c.request = property_get(PRP_PROPERTY_ENUM_ENABLED_EYE);
        c.output = [](output_t &o) { EXPECT_EQ(*o.as<qivra_enabled_eye_t>(), QIVRA_ENABLED_EYE_LEFT); };
        r.push_back(c);
    }
    {
        row_case c;
        c.function = "qivra_get_display_area";
        c.unit = unit;
        auto out = c.out;
        c.call = [out](qivra_device_t *d) { return qivra_get_display_area(d, out->as<qivra_display_area_t>()); };
        c.null_arguments = {[](qivra_device_t *d) { return qivra_get_display_area(d, nullptr); }};
        c.model = [](fakeprp::device_model &m) {
            // Three corners of three coordinates each; the output check reads one value from each
            // corner, e.g. bottom_left z = 7.
            m.properties[PRP_PROPERTY_ENUM_DISPLAY_AREA].display_area = {{-250, 300, 0}, {250, 300, 0}, {-250, 0, 7}};
        };
        c.request = property_get(PRP_PROPERTY_ENUM_DISPLAY_AREA);
        c.output = [](output_t &o) {
            const auto *a = o.as<qivra_display_area_t>();
            EXPECT_EQ(a->top_left_x, -250.0f);
            EXPECT_EQ(a->top_right_y, 300.0f);
            EXPECT_EQ(a->bottom_left_z, 7.0f);
        };
        r.push_back(c);
    }
    {
        row_case c;
        c.function = "qivra_set_display_area";
        c.unit = unit;
        // The nine values fill top_left, top_right and bottom_left in order, so top_right[1] is
        // the fifth value (5) and bottom_left[2] the ninth (9), as the request check expects.
        static const qivra_display_area_t area{1, 2, 3, 4, 5, 6, 7, 8, 9};
        c.call = [](qivra_device_t *d) { return qivra_set_display_area(d, &area); };
        c.null_arguments = {[](qivra_device_t *d) { return qivra_set_display_area(d, nullptr); }};
        c.request = property_set(PRP_PROPERTY_ENUM_DISPLAY_AREA, [](const prp_property_union_t &v) {
            EXPECT_EQ(v.display_area.top_left[0], 1.0f);
            EXPECT_EQ(v.display_area.top_right[1], 5.0f);
            EXPECT_EQ(v.display_area.bottom_left[2], 9.0f);
        });
        r.push_back(c);
    }
    {
        row_case c;
        c.function = "qivra_get_geometry_mounting";
        c.unit = unit;
        // No model and no request check: the values checked below come back without the runtime's
        // help, as GeometryMountingNeedsNoConnection shows with the server gone.
        c.gate = gate_kind::ungated;
        auto out = c.out;
        c.call = [out](qivra_device_t *d) { return qivra_get_geometry_mounting(d, out->as<qivra_geometry_mounting_t>()); };
        c.null_arguments = {[](qivra_device_t *d) { return qivra_get_geometry_mounting(d, nullptr); }};
        c.output = [](output_t &o) {
            const auto *g = o.as<qivra_geometry_mounting_t>();
            EXPECT_EQ(g->param0, 3u);
            EXPECT_EQ(g->param1, 1.5f);
            EXPECT_EQ(g->angle_deg, 20.0f);
            EXPECT_EQ(g->offset_before_rotation_xyz[2], 3.0f);
            EXPECT_EQ(g->offset_after_rotation_xyz[0], 4.0f);
        };
        r.push_back(c);
    }
    {
        row_case c;
        c.function = "qivra_get_device_name";
        c.unit = unit;
        auto out = c.out;
        c.call = [out](qivra_device_t *d) { return qivra_get_device_name(d, out->as<qivra_device_name_t>()); };
        c.null_arguments = {[](qivra_device_t *d) { return qivra_get_device_name(d, nullptr); }};
        c.model = [](fakeprp::device_model &m) {
            // strcpy writes "front tracker" into the model's fixed buffer; the output check
            // expects the same text back.
            std::strcpy(m.properties[PRP_PROPERTY_ENUM_DEVICE_NAME].device_name, "front tracker");
        };
        c.request = property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
        c.output = [](output_t &o) { EXPECT_STREQ(o.as<qivra_device_name_t>()->name, "front tracker"); };
        r.push_back(c);
    }
    {
        row_case c;
        c.function = "qivra_set_device_name";
        c.unit = unit;
        c.call = [](qivra_device_t *d) { return qivra_set_device_name(d, "desk"); };
        c.null_arguments = {[](qivra_device_t *d) { return qivra_set_device_name(d, nullptr); }};
        c.request = property_set(PRP_PROPERTY_ENUM_DEVICE_NAME,
                                 [](const prp_property_union_t &v) { EXPECT_STREQ(v.device_name, "desk"); });
        r.push_back(c);
    }
    {
        row_case c;
        c.function = "qivra_enumerate_output_frequencies";
        c.unit = unit;
        auto out = c.out;
        // The receiver keeps a count in the first word and stores each float at byte 4 + 4n. While
        // all four bytes of that word still hold output_t::mark (mark times 0x01010101 repeats the
        // byte), nothing has been stored yet, so the count starts at 0.
        auto receiver = [](float f, void *user) {
            auto *o = static_cast<output_t *>(user);
            uint32_t n = *o->as<uint32_t>();
            if (n == output_t::mark * 0x01010101u) // the first value
                n = 0;
            std::memcpy(o->bytes.data() + 4 + 4 * n, &f, 4);
            ++n;
            std::memcpy(o->bytes.data(), &n, 4);
        };
        c.call = [out, receiver](qivra_device_t *d) { return qivra_enumerate_output_frequencies(d, receiver, out.get()); };
        c.null_arguments = {[out](qivra_device_t *d) { return qivra_enumerate_output_frequencies(d, nullptr, out.get()); }};
        // Three values: after enumeration the count is 3 and the floats sit at indexes 1 to 3 of
        // the buffer read as floats.
        c.model = [](fakeprp::device_model &m) { m.frequencies = {30.0f, 60.0f, 120.0f}; };
        c.request = [](const prp_message_t &m) {
            ASSERT_EQ(m.operation, PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST);
            EXPECT_EQ(m.property_enumeration_request.property, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY);
        };
        c.output = [](output_t &o) {
            // Index 0 of the float view is the count word, so index 1 is the first value received
            // (30) and index 3 the last (120).
            ASSERT_EQ(*o.as<uint32_t>(), 3u);
            EXPECT_EQ(o.as<float>()[1], 30.0f);
            EXPECT_EQ(o.as<float>()[3], 120.0f) << "in the order received";
        };
        r.push_back(c);
    }
    {
        row_case c;
        c.function = "qivra_set_output_frequency";
        c.unit = unit;
        // 120.0f is exact, so the request check compares the sent value exactly.
        c.call = [](qivra_device_t *d) { return qivra_set_output_frequency(d, 120.0f); };
        c.request = property_set(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, [](const prp_property_union_t &v) {
            EXPECT_EQ(v.advanced_gaze_output_frequency, 120.0f);
        });
        r.push_back(c);
    }
    {
        row_case c;
        c.function = "qivra_get_output_frequency";
        c.unit = unit;
        auto out = c.out;
        // The output pointer aims into the row's buffer; the model sets 90.0f for the check to
        // read back.
        c.call = [out](qivra_device_t *d) { return qivra_get_output_frequency(d, out->as<float>()); };
        c.null_arguments = {[](qivra_device_t *d) { return qivra_get_output_frequency(d, nullptr); }};
        c.model = [](fakeprp::device_model &m) {
            m.properties[PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY].advanced_gaze_output_frequency = 90.0f;
        };
        c.request = property_get(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY);
        c.output = [](output_t &o) { EXPECT_EQ(*o.as<float>(), 90.0f); };
        r.push_back(c);
    }
    return r;
}

// Each row from rows() runs through run_row_case on the parameterized fixture, with the fixture's
// failure builder for the expected lines.
TEST_P(FamilyRows, FollowsThePattern) {
    run_row_case(d, GetParam(), [this](const char *e, unsigned code) { return failure(e, code); });
}

// rows() runs once at instantiation; row_name names each instance.
INSTANTIATE_TEST_SUITE_P(Config, FamilyRows, ::testing::ValuesIn(rows()), row_name);

// Opens a fresh device for each test and closes it after. failure() binds this unit to
// failure_pattern; sent() counts d.requests() so a test can compare the count before and after a
// call.
struct Config : ::testing::Test {
    family_device d;
    void SetUp() override { d.open(); }
    void TearDown() override { d.close(); }
    std::string failure(const char *error, unsigned code, const char *function) {
        return failure_pattern(unit, error, code, function);
    }
    size_t sent() { return d.requests().size(); }
};

// Walks the calibration flag through a fixed sequence; each step gives its expected result and how
// many requests it may send.
TEST_F(Config, CalibrationFlagFollowsWhatThisDeviceStarted) {
    struct step {
        const char *what;
        std::function<qivra_error_t(qivra_device_t *)> call;
        qivra_error_t result;
        bool sends;
        // A stop this object did not start first asks whether the device calibrates (here: no).
        bool reads_active = false;
    };
    // Seven steps fail (four before the start, the second start, per eye once started, the final
    // stop), which gives the 7 logged lines checked after the loop.
    const step steps[] = {
        {"collect before a start", [](qivra_device_t *x) { return qivra_calibration_collect_data_2d(x, 0, 0); },
         QIVRA_ERROR_CALIBRATION_NOT_STARTED, false},
        {"stop before a start", qivra_calibration_stop, QIVRA_ERROR_CALIBRATION_NOT_STARTED, false, true},
        {"compute before a start", qivra_calibration_compute_and_apply, QIVRA_ERROR_CALIBRATION_NOT_STARTED, false},
        {"per eye before a start",
         [](qivra_device_t *x) { return qivra_calibration_discard_data_per_eye_2d(x, 0, 0, QIVRA_ENABLED_EYE_LEFT); },
         QIVRA_ERROR_CALIBRATION_NOT_STARTED, false},
        {"retrieve needs no start", [](qivra_device_t *x) {
             // A no-op receiver and null user data: retrieve succeeds and sends one request with
             // no calibration running.
             return qivra_calibration_retrieve(x, [](const void *, uint32_t, void *) {}, nullptr);
         }, QIVRA_ERROR_NO_ERROR, true},
        {"start", qivra_calibration_start, QIVRA_ERROR_NO_ERROR, true},
        {"second start", qivra_calibration_start, QIVRA_ERROR_CALIBRATION_ALREADY_STARTED, false},
        {"per eye once started: only older trackers",
         [](qivra_device_t *x) { return qivra_calibration_discard_data_per_eye_2d(x, 0, 0, QIVRA_ENABLED_EYE_LEFT); },
         QIVRA_ERROR_NOT_SUPPORTED, false},
        {"compute keeps it", qivra_calibration_compute_and_apply, QIVRA_ERROR_NO_ERROR, true},
        {"clear keeps it", qivra_calibration_clear, QIVRA_ERROR_NO_ERROR, true},
        {"stop", qivra_calibration_stop, QIVRA_ERROR_NO_ERROR, true},
        {"stop again", qivra_calibration_stop, QIVRA_ERROR_CALIBRATION_NOT_STARTED, false, true},
    };
    for (const step &s : steps) {
        const size_t before = sent();
        EXPECT_EQ(s.call(d.device), s.result) << s.what;
        // A step that reads the flag sends that read first, so when both are expected the count is
        // 2 and requests()[before] is the read.
        ASSERT_EQ(sent() - before, (s.sends ? 1u : 0u) + (s.reads_active ? 1u : 0u)) << s.what;
        if (s.reads_active) {
            const prp_message_t read = d.requests()[before];
            EXPECT_EQ(read.operation, PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST) << s.what;
            EXPECT_EQ(read.property_get_request.property, PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE) << s.what;
        }
    }
    // logged[0] is the collect before the start (code 10); logged[4] is the second start (code 9),
    // the fifth failing step.
    const auto logged = d.lines();
    EXPECT_EQ(logged.size(), 7u);
    EXPECT_TRUE(qivra_test::full_match(logged[0], failure("QIVRA_ERROR_CALIBRATION_NOT_STARTED", 10,
                                                          "qivra_calibration_collect_data_2d")));
    EXPECT_TRUE(qivra_test::full_match(logged[4], failure("QIVRA_ERROR_CALIBRATION_ALREADY_STARTED", 9,
                                                          "qivra_calibration_start")));
}

// While the device says a calibration runs (another client's, or one this object's reconnect
// left), a stop this object did not start goes to the device, which answers it; the flag then
// reads stopped as after any stop.
TEST_F(Config, AStopNotStartedHereGoesToTheDeviceWhileItCalibrates) {
    // The server now reports a running calibration, so this object's stop, with no start of its
    // own, reads the flag and then sends the stop.
    d.server->edit([](fakeprp::device_model &m) { m.properties[PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE].calibration_active = true; });
    const size_t before = sent();
    EXPECT_EQ(qivra_calibration_stop(d.device), QIVRA_ERROR_NO_ERROR);
    // Two requests: the flag read, then the stop command at index before + 1.
    ASSERT_EQ(sent() - before, 2u);
    EXPECT_EQ(d.requests()[before + 1].command_request.command, PRP_COMMAND_ENUM_CALIBRATION_STOP);
    // Every request now gets the device's error, so the client passes the device's answer through.
    d.set_script([](const fakeprp::request_record &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED}; });
    EXPECT_EQ(qivra_calibration_stop(d.device), QIVRA_ERROR_CALIBRATION_NOT_STARTED) << "the device's answer";
    d.set_script(nullptr);
    // The flag reads stopped after the stop above, and other calibration calls are still refused
    // locally.
    EXPECT_EQ(qivra_calibration_collect_data_2d(d.device, 1, 1), QIVRA_ERROR_CALIBRATION_NOT_STARTED)
        << "only a stop goes to the device";
}

// A start succeeds, then the device fails the stop: the local flag stays set until a reconnect.
TEST_F(Config, FailedStopKeepsTheFlagAndReconnectClearsIt) {
    ASSERT_EQ(qivra_calibration_start(d.device), QIVRA_ERROR_NO_ERROR);
    d.set_script([](const fakeprp::request_record &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_OPERATION_FAILED}; });
    EXPECT_EQ(qivra_calibration_stop(d.device), QIVRA_ERROR_OPERATION_FAILED);
    d.set_script(nullptr);
    EXPECT_EQ(qivra_calibration_collect_data_2d(d.device, 1, 1), QIVRA_ERROR_NO_ERROR) << "still started";
    ASSERT_EQ(qivra_device_reconnect(d.device), QIVRA_ERROR_NO_ERROR);
    const size_t before = sent();
    // After the reconnect the collect is refused before anything is sent, so the request count is
    // unchanged.
    EXPECT_EQ(qivra_calibration_collect_data_2d(d.device, 1, 1), QIVRA_ERROR_CALIBRATION_NOT_STARTED);
    EXPECT_EQ(sent(), before);
    EXPECT_EQ(qivra_calibration_start(d.device), QIVRA_ERROR_NO_ERROR) << "a new start is allowed";
}

// While the receiver runs, a call back into the library on the same device is refused as
// CALLBACK_IN_PROGRESS.
TEST_F(Config, RetrieveReceiverRunsMarkedAsACallback) {
    // A 4-byte calibration, so the receiver expects size 4.
    d.server->edit([](fakeprp::device_model &m) { m.calibration = {4, 0, 0, 0}; });
    struct seen_t {
        qivra_device_t *device;
        int calls = 0;
        qivra_error_t inner = QIVRA_ERROR_NO_ERROR;
    } seen{d.device};
    ASSERT_EQ(qivra_calibration_retrieve(
                  d.device,
                  [](const void *, uint32_t size, void *user) {
                      auto *s = static_cast<seen_t *>(user);
                      ++s->calls;
                      EXPECT_EQ(size, 4u);
                      s->inner = qivra_calibration_start(s->device);
                  },
                  &seen),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.inner, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    // The refused inner start has logged a line; the lines are read here without being checked.
    d.lines();
    EXPECT_EQ(qivra_calibration_start(d.device), QIVRA_ERROR_NO_ERROR) << "the mark is gone after the call";

    // With every request refused, retrieve returns the device's error and the receiver is never
    // called.
    d.set_script([](const fakeprp::request_record &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_NOT_AVAILABLE}; });
    seen.calls = 0;
    EXPECT_EQ(qivra_calibration_retrieve(
                  d.device, [](const void *, uint32_t, void *user) { ++static_cast<seen_t *>(user)->calls; }, &seen),
              QIVRA_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(seen.calls, 0) << "no receiver on a failure";
}

// A runtime that cannot keep a tracker's settings for now (its settings store has no room until
// its disk takes what it holds) refuses what it would have to keep as not available: the line of
// each such call says the refusal is for now and why. What keeps nothing says what it always
// said of a refusal.
TEST_F(Config, WhatTheRuntimeCannotKeepForNowSaysSoAndWhy) {
    // The start comes first so compute_and_apply passes the local calibration check and reaches
    // the scripted refusal.
    ASSERT_EQ(qivra_calibration_start(d.device), QIVRA_ERROR_NO_ERROR);
    d.set_script([](const fakeprp::request_record &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_NOT_AVAILABLE}; });
    // Zero-filled arguments: their content does not matter, since every request is refused.
    const qivra_display_area_t area{};
    const uint8_t blob[8] = {};
    const char *const kept_for_now = "the runtime cannot keep the tracker's settings for now (its settings store "
                                     "has no room until the disk takes what it holds), or the tracker was not ready; "
                                     "try again later";
    const struct {
        const char *function;
        std::function<qivra_error_t()> call;
        const char *cause;
    } cases[] = {
        {"qivra_set_display_area", [&] { return qivra_set_display_area(d.device, &area); }, kept_for_now},
        {"qivra_calibration_apply", [&] { return qivra_calibration_apply(d.device, blob, sizeof blob); }, kept_for_now},
        {"qivra_calibration_compute_and_apply", [&] { return qivra_calibration_compute_and_apply(d.device); },
         kept_for_now},
        {"qivra_get_device_name",
         [&] {
             qivra_device_name_t name{};
             return qivra_get_device_name(d.device, &name);
         },
         "the runtime could not get it from the tracker"},
    };
    // For each call, earlier lines are read off, then exactly one error line must end with the
    // function's name and its cause.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        d.lines();
        EXPECT_EQ(c.call(), QIVRA_ERROR_NOT_AVAILABLE);
        const auto got = d.error_lines();
        ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
        const std::string ending = std::string("in function \"") + c.function + "\": " + c.cause;
        // Checks the suffix by length first; compare() on the tail then makes an ends-with match.
        EXPECT_TRUE(got[0].size() >= ending.size() &&
                    got[0].compare(got[0].size() - ending.size(), ending.size(), ending) == 0)
            << got[0] << "\n  does not end with: " << ending;
    }
    d.set_script(nullptr);
}

// A blob: leading section of `leading` bytes, then the count and the records.
std::vector<uint8_t> blob(uint32_t leading, int32_t count, const std::vector<std::array<int32_t, 10>> &records) {
    // Layout: a 4-byte length L, L leading bytes, a 4-byte count, then 40-byte records; blob(3, 2,
    // {a, b}) is 4 + 3 + 4 + 80 = 91 bytes.
    std::vector<uint8_t> out(4 + leading + 4);
    std::memcpy(out.data(), &leading, 4);
    // The count goes right after the leading section; the leading bytes stay zero.
    std::memcpy(out.data() + 4 + leading, &count, 4);
    for (const auto &r : records) {
        const size_t at = out.size();
        // Each record is ten 32-bit words, 40 bytes, added after the current end.
        out.resize(at + 40);
        std::memcpy(out.data() + at, r.data(), 40);
    }
    return out;
}

// The float's bit pattern as int32, so floats can sit among the integer words of a record.
int32_t f(float v) { return std::bit_cast<int32_t>(v); }

// `text` as a pattern that matches only itself.
std::string literal(const std::string &text) {
    // Puts a backslash before every regex metacharacter, so the cause text inside a failure
    // pattern matches only itself.
    std::string out;
    for (char ch : text) {
        if (std::strchr("\\^$.|?*+()[]{}", ch))
            out += '\\';
        out += ch;
    }
    return out;
}

TEST_F(Config, ParseChecksEveryDeclaredLengthAgainstTheSize) {
    // Record words checked below: 0 to 1 the point, 2 to 3 the left mapping, 4 the left status
    // code, 6 to 7 the right mapping, 8 the right status code. a's codes 0 and 1 and b's 2 and 7
    // cover each status mapping.
    const std::array<int32_t, 10> a{f(0.1f), f(0.2f), f(1.5f), f(2.5f), 0, 99, f(3.5f), f(4.5f), 1, 99};
    const std::array<int32_t, 10> b{f(0.9f), f(0.8f), 0, 0, 2, 0, 0, 0, 7, 0};
    std::vector<uint8_t> overlong_leading = blob(0, 0, {});
    const uint32_t near_wrap = 0xFFFFFFFCu; // 8 + L wraps to 4 in 32 bits
    // Only the first word changes; the blob stays 8 bytes with a zero count.
    std::memcpy(overlong_leading.data(), &near_wrap, 4);
    // blob(3, 2, {a, b}) is 91 bytes; pop_back leaves 90, the size named in that case's cause.
    std::vector<uint8_t> one_short = blob(3, 2, {a, b});
    one_short.pop_back();
    struct row {
        const char *what;
        std::vector<uint8_t> data;
        uint32_t size;
        qivra_error_t result;
        size_t points;
        const char *cause; // what the one failure line says after the function's name
    } cases[] = {
        {"size 7", std::vector<uint8_t>(8), 7, QIVRA_ERROR_INVALID_PARAMETER, 0,
         "a blob of 7 bytes is shorter than its two length words (8 bytes)"},
        {"eight zero bytes", std::vector<uint8_t>(8), 8, QIVRA_ERROR_NO_ERROR, 0, ""},
        {"count -1", blob(0, -1, {}), 8, QIVRA_ERROR_OPERATION_FAILED, 0, "the blob's point count -1 is negative"},
        {"leading section past the end", overlong_leading, 8, QIVRA_ERROR_OPERATION_FAILED, 0,
         "the leading section of 4294967292 bytes and the point count run past the end of the 8-byte blob"},
        {"count far past the end", blob(0, 0x7FFFFFFF, {a}), 48, QIVRA_ERROR_OPERATION_FAILED, 0,
         "2147483647 point records of 40 bytes after a 0-byte leading section run past the end of the 48-byte blob"},
        {"records one byte short", one_short, uint32_t(one_short.size()), QIVRA_ERROR_OPERATION_FAILED, 0,
         "2 point records of 40 bytes after a 3-byte leading section run past the end of the 90-byte blob"},
        {"two points after a leading section", blob(3, 2, {a, b}), uint32_t(blob(3, 2, {a, b}).size()),
         QIVRA_ERROR_NO_ERROR, 2, ""},
        {"bytes after the records are not read", blob(0, 1, {a}), 48 + 5, QIVRA_ERROR_NO_ERROR, 1, ""},
    };
    // Each case runs parse over `size` bytes and collects every point the callback receives.
    for (auto &c : cases) {
        // The buffer is padded with zeros up to `size` so parse never reads past the vector;
        // "bytes after the records" gets 5 zero bytes after 48. The "size 7" case keeps its 8
        // bytes and passes 7.
        if (c.data.size() < c.size)
            c.data.resize(c.size);
        std::vector<qivra_calibration_point_data_t> points;
        d.lines();
        EXPECT_EQ(qivra_calibration_parse(
                      d.api, c.data.data(), c.size,
                      [](const qivra_calibration_point_data_t *p, void *u) {
                          static_cast<std::vector<qivra_calibration_point_data_t> *>(u)->push_back(*p);
                      },
                      &points),
                  c.result)
            << c.what;
        EXPECT_EQ(points.size(), c.points) << c.what;
        // A success logs nothing; a failure logs one line made of the failure pattern, ": " and
        // the escaped cause.
        if (c.result == QIVRA_ERROR_NO_ERROR)
            EXPECT_TRUE(d.lines().empty()) << c.what;
        else
            EXPECT_TRUE(d.one_line(failure_pattern(unit,
                                                   c.result == QIVRA_ERROR_INVALID_PARAMETER ? "QIVRA_ERROR_INVALID_PARAMETER"
                                                                                             : "QIVRA_ERROR_OPERATION_FAILED",
                                                   c.result, "qivra_calibration_parse") +
                                   ": " + literal(c.cause)))
                << c.what;
        // Only the two-point case is checked field by field, against the words of records a and b.
        if (c.points == 2) {
            EXPECT_EQ(points[0].point_xy[0], 0.1f);
            EXPECT_EQ(points[0].left_mapping_xy[1], 2.5f);
            EXPECT_EQ(points[0].right_mapping_xy[0], 3.5f);
            EXPECT_EQ(points[0].left_status, QIVRA_CALIBRATION_POINT_STATUS_VALID_BUT_NOT_USED_IN_CALIBRATION) << "code 0";
            EXPECT_EQ(points[0].right_status, QIVRA_CALIBRATION_POINT_STATUS_VALID_AND_USED_IN_CALIBRATION) << "code 1";
            EXPECT_EQ(points[1].left_status, QIVRA_CALIBRATION_POINT_STATUS_FAILED_OR_INVALID) << "code 2";
            EXPECT_EQ(points[1].right_status, QIVRA_CALIBRATION_POINT_STATUS_FAILED_OR_INVALID) << "code 7";
        }
    }
    const uint8_t eight[8] = {};
    auto none = [](const qivra_calibration_point_data_t *, void *) {};
    // With a null api there is nothing to log through, so no line is expected.
    EXPECT_EQ(qivra_calibration_parse(nullptr, eight, 8, none, nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(d.lines().empty());
    EXPECT_EQ(qivra_calibration_parse(d.api, nullptr, 8, none, nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(d.one_line(failure("QIVRA_ERROR_INVALID_PARAMETER", 8, "qivra_calibration_parse")));
    EXPECT_EQ(qivra_calibration_parse(d.api, eight, 8, nullptr, nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(d.one_line(failure("QIVRA_ERROR_INVALID_PARAMETER", 8, "qivra_calibration_parse")));
    // With the callback mark set on the api, parse is refused before it reads anything; the mark
    // is cleared before the line is checked.
    set_callback_in_progress(d.api, true);
    EXPECT_EQ(qivra_calibration_parse(d.api, eight, 8, none, nullptr), QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    set_callback_in_progress(d.api, false);
    EXPECT_TRUE(d.one_line(failure("QIVRA_ERROR_CALLBACK_IN_PROGRESS", 16, "qivra_calibration_parse")));
}

// Width 500 and height 300 put the top corners at x = -250 and +250 and y = 300, the bottom left
// at y = 0. offset_x moves x down, e.g. 10 gives -260 and 240.
TEST_F(Config, DisplayAreaFromScreenSizeAndMounting) {
    struct row {
        const char *what;
        qivra_geometry_mounting_t mounting;
        float offset_x;
        qivra_display_area_t want;
        float tolerance;
    } cases[] = {
        {"level, no offsets", {0, 0, 0, {0, 0, 0}, {0, 0, 0}}, 0, {-250, 300, 0, 250, 300, 0, -250, 0, 0}, 0},
        {"shifted sideways", {0, 0, 0, {0, 0, 0}, {0, 0, 0}}, 10, {-260, 300, 0, 240, 300, 0, -260, 0, 0}, 0},
        {"offsets before and after", {0, 0, 0, {5, 10, 20}, {1, 2, 3}}, 0,
         {-254, 292, -17, 246, 292, -17, -254, -8, -17}, 0},
        {"tilted 90 degrees", {0, 0, 90, {0, 0, 0}, {0, 0, 0}}, 0, {-250, 0, 300, 250, 0, 300, -250, 0, 0}, 1e-4f},
    };
    for (const auto &c : cases) {
        qivra_display_area_t got{};
        ASSERT_EQ(qivra_calculate_display_area_basic(d.api, 500, 300, c.offset_x, &c.mounting, &got),
                  QIVRA_ERROR_NO_ERROR)
            << c.what;
        // The nine floats of the display area are read in order through a pointer to its first
        // field, matching the order of `want`.
        const float *g = &got.top_left_x;
        const float *w = &c.want.top_left_x;
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(g[i], w[i], c.tolerance) << c.what << " value " << i;
    }
    // The sine and cosine are rounded to float before use: at 90 degrees the cosine is a tiny
    // float, so the top corners keep a tiny y, not exactly 0.
    const qivra_geometry_mounting_t upright{0, 0, 90, {0, 0, 0}, {0, 0, 0}};
    qivra_display_area_t got{};
    ASSERT_EQ(qivra_calculate_display_area_basic(d.api, 500, 300, 0, &upright, &got), QIVRA_ERROR_NO_ERROR);
    // 0.017453292519943295 is pi/180, so the expected y is 300 times the float cosine of 90
    // degrees, compared exactly.
    EXPECT_EQ(got.top_left_y, 300.0f * static_cast<float>(std::cos(90.0 * 0.017453292519943295)));
    EXPECT_EQ(got.top_left_z, 300.0f);

    qivra_display_area_t untouched{};
    // A null api logs nothing; a null mounting or output pointer each logs one line with code 8.
    EXPECT_EQ(qivra_calculate_display_area_basic(nullptr, 1, 1, 0, &upright, &untouched), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(d.lines().empty());
    EXPECT_EQ(qivra_calculate_display_area_basic(d.api, 1, 1, 0, nullptr, &untouched), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(d.one_line(failure("QIVRA_ERROR_INVALID_PARAMETER", 8, "qivra_calculate_display_area_basic")));
    EXPECT_EQ(qivra_calculate_display_area_basic(d.api, 1, 1, 0, &upright, nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(d.one_line(failure("QIVRA_ERROR_INVALID_PARAMETER", 8, "qivra_calculate_display_area_basic")));
}

TEST_F(Config, ValueMappingsCutsAndLocalRefusals) {
    // Enabled eye: the device's 0 and any unknown value read as both eyes.
    for (uint32_t reported : {0u, 7u}) {
        d.server->edit([&](fakeprp::device_model &m) { m.properties[PRP_PROPERTY_ENUM_ENABLED_EYE].enabled_eye = reported; });
        // `eye` starts as LEFT, so a value left unwritten would fail the BOTH check.
        qivra_enabled_eye_t eye = QIVRA_ENABLED_EYE_LEFT;
        ASSERT_EQ(qivra_get_enabled_eye(d.device, &eye), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(eye, QIVRA_ENABLED_EYE_BOTH) << reported;
    }
    // LEFT goes out as 1 and BOTH as 0, as read back from the server's model.
    for (auto [eye, wire] : {std::pair{QIVRA_ENABLED_EYE_LEFT, 1u}, {QIVRA_ENABLED_EYE_BOTH, 0u}}) {
        ASSERT_EQ(qivra_set_enabled_eye(d.device, eye), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(d.server->model().properties[PRP_PROPERTY_ENUM_ENABLED_EYE].enabled_eye, wire) << eye;
    }
    const size_t before = sent();
    // 3 and -1 are refused before sending: no request, one line each.
    EXPECT_EQ(qivra_set_enabled_eye(d.device, static_cast<qivra_enabled_eye_t>(3)), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qivra_set_enabled_eye(d.device, static_cast<qivra_enabled_eye_t>(-1)), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sent(), before) << "an unknown eye is not sent";
    EXPECT_EQ(d.lines().size(), 2u);

    // Output frequency: below zero refused before it is sent, with its one failure line as every
    // refusal has (a null device has nothing to log through); zero and NaN are sent, and the
    // device's refusal of them is logged alike.
    EXPECT_EQ(qivra_set_output_frequency(d.device, -1.0f), QIVRA_ERROR_INVALID_PARAMETER);
    // Refused without a line, since a null device has nothing to log through; the one line read is
    // the below-zero refusal.
    EXPECT_EQ(qivra_set_output_frequency(nullptr, 60.0f), QIVRA_ERROR_INVALID_PARAMETER);
    const auto refused = d.lines();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].ends_with("error \"QIVRA_ERROR_INVALID_PARAMETER\" (00000008) in function "
                                     "\"qivra_set_output_frequency\": the frequency is below zero"))
        << refused[0];
    EXPECT_EQ(sent(), before);
    // Zero and NaN are sent: two more requests than before.
    EXPECT_EQ(qivra_set_output_frequency(d.device, 0.0f), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_set_output_frequency(d.device, std::numeric_limits<float>::quiet_NaN()), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(sent(), before + 2);
    // Only set requests are refused with INVALID_PARAMETER; other requests get the default reply.
    d.set_script([](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (r.message().operation == PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST)
            reply.error = PRP_ERROR_ENUM_INVALID_PARAMETER;
        return reply;
    });
    for (const float refused_by_device : {0.0f, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_EQ(qivra_set_output_frequency(d.device, refused_by_device), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.error_lines().size(), 2u);
    d.set_script(nullptr);

    // Names: 255 characters go out, 63 come back.
    const std::string long_name(300, 'n');
    // 300 characters are given; the server's model holds only the first 255.
    ASSERT_EQ(qivra_set_device_name(d.device, long_name.c_str()), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(d.server->model().properties[PRP_PROPERTY_ENUM_DEVICE_NAME].device_name), long_name.substr(0, 255));
    // The server now holds 100 'k' characters; `name` is filled with 'x' beforehand, so a missing
    // terminator would show in the string read back.
    d.server->edit([](fakeprp::device_model &m) {
        std::memset(m.properties[PRP_PROPERTY_ENUM_DEVICE_NAME].device_name, 'k', 100);
        m.properties[PRP_PROPERTY_ENUM_DEVICE_NAME].device_name[100] = '\0';
    });
    qivra_device_name_t name;
    std::memset(&name, 'x', sizeof name);
    ASSERT_EQ(qivra_get_device_name(d.device, &name), QIVRA_ERROR_NO_ERROR);
    // Exactly 63 'k' characters come back from the 100 the server holds.
    EXPECT_EQ(std::string(name.name), std::string(63, 'k'));
}

// The clients are dropped and the server destroyed, yet the mounting values still come back.
TEST_F(Config, GeometryMountingNeedsNoConnection) {
    d.server->drop_clients();
    d.server.reset();
    qivra_geometry_mounting_t g{};
    ASSERT_EQ(qivra_get_geometry_mounting(d.device, &g), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(g.angle_deg, 20.0f);
    EXPECT_EQ(g.offset_after_rotation_xyz[2], 6.0f);
}

} // namespace
