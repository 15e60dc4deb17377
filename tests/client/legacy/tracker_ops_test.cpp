// Device queries and settings against the simulated tracker: gates and null arguments (nothing
// sent, no id used), conversions, and the streams they start.
#include <string>

#include "tests/client/legacy/tracker_fixture.h"
#include "tests/support/common/wait.h"

namespace legacy_test {
namespace {

using ops_test = versioned_fixture;

// Each entry gives the operation's name, the hex number and request id that expect_gates checks,
// and the call to make; the outputs are shared locals because only the sending matters, not the
// values.
TEST_F(ops_test, OperationsForNewerTrackersSendNothingToOlderOnes) {
    tracker_capabilities_t caps{};
    tracker_enabled_eye_t eye{};
    tracker_lens_configuration_t lenses{};
    unsigned writable = 0;
    const version_gate gates[] = {
        {"capabilities", 0x10006, 1350, [&](tracker_t *t) { return tracker_get_capabilities(t, &caps); }},
        {"get enabled eye", 0x10006, 3170, [&](tracker_t *t) { return tracker_get_enabled_eye(t, &eye); }},
        {"set enabled eye", 0x10006, 3160, [&](tracker_t *t) { return tracker_set_enabled_eye(t, TRACKER_ENABLED_EYE_LEFT); }},
        {"display area writable", 0x10000, 1460, [&](tracker_t *t) { return tracker_display_area_writable(t, &writable); }},
        {"get lenses", 0x10003, 1480, [&](tracker_t *t) { return tracker_get_lens_configuration(t, &lenses); }},
        {"set lenses", 0x10003, 1470, [&](tracker_t *t) { return tracker_set_lens_configuration(t, &lenses); }},
        {"lenses writable", 0x10003, 1485, [&](tracker_t *t) { return tracker_lens_configuration_writable(t, &writable); }},
    };
    expect_gates(gates);
}

// The first eight calls reject a null argument with INVALID_PARAMETER, while the later ten report
// INTERNAL; the table keeps both groups so that a change in either code is caught.
TEST_F(ops_test, NullArgumentsSendNothing) {
    start();
    unsigned u = 0;
    const struct {
        const char *what;
        tracker_error_t expected;
        std::function<tracker_error_t()> call;
    } cases[] = {
        {"enumerate frequencies", TRACKER_ERROR_INVALID_PARAMETER, [&] { return tracker_enumerate_frequencies(tracker, nullptr, nullptr); }},
        {"get frequencies", TRACKER_ERROR_INVALID_PARAMETER, [&] { return tracker_get_frequencies(tracker, &u, nullptr); }},
        {"enumerate output frequencies", TRACKER_ERROR_INVALID_PARAMETER, [&] { return tracker_enumerate_output_frequencies(tracker, nullptr, nullptr); }},
        {"get output frequency", TRACKER_ERROR_INVALID_PARAMETER, [&] { return tracker_get_output_frequency(tracker, nullptr); }},
        {"configuration key out", TRACKER_ERROR_INVALID_PARAMETER, [&] { return tracker_get_configuration_key(tracker, nullptr, "k"); }},
        {"configuration key name", TRACKER_ERROR_INVALID_PARAMETER, [&] { unsigned char b[512]; return tracker_get_configuration_key(tracker, b, nullptr); }},
        {"capabilities", TRACKER_ERROR_INVALID_PARAMETER, [&] { return tracker_get_capabilities(tracker, nullptr); }},
        {"get enabled eye", TRACKER_ERROR_INVALID_PARAMETER, [&] { return tracker_get_enabled_eye(tracker, nullptr); }},
        {"stream types", TRACKER_ERROR_INTERNAL, [&] { return tracker_enumerate_stream_types(tracker, nullptr, nullptr); }},
        {"stream columns", TRACKER_ERROR_INTERNAL, [&] { return tracker_enumerate_stream_type_columns(tracker, 1, nullptr, nullptr); }},
        {"device info", TRACKER_ERROR_INTERNAL, [&] { return tracker_get_device_info(tracker, nullptr); }},
        {"protocol version", TRACKER_ERROR_INTERNAL, [&] { return tracker_get_protocol_version(tracker, nullptr); }},
        {"get display area", TRACKER_ERROR_INTERNAL, [&] { return tracker_get_display_area(tracker, nullptr); }},
        {"set display area", TRACKER_ERROR_INTERNAL, [&] { return tracker_set_display_area(tracker, nullptr); }},
        {"display area writable", TRACKER_ERROR_INTERNAL, [&] { return tracker_display_area_writable(tracker, nullptr); }},
        {"get lenses", TRACKER_ERROR_INTERNAL, [&] { return tracker_get_lens_configuration(tracker, nullptr); }},
        {"set lenses", TRACKER_ERROR_INTERNAL, [&] { return tracker_set_lens_configuration(tracker, nullptr); }},
        {"lenses writable", TRACKER_ERROR_INTERNAL, [&] { return tracker_lens_configuration_writable(tracker, nullptr); }},
    };
    // quiet runs each call and checks the expected code; the file's premise is that nothing
    // reaches the simulator and no request id is used. The name is streamed so that a failure
    // points at the row.
    for (const auto &c : cases) EXPECT_TRUE(quiet(c.call, c.expected, c.what)) << c.what;
}

TEST_F(ops_test, FrequenciesInTheOrderTheTrackerOffersThem) {
    // The profile's frequency table is the order the tracker lists frequency pairs in; the
    // enumeration must hand them back in that same order, with no sorting or deduplication.
    start();
    std::vector<std::pair<unsigned, unsigned>> pairs;
    // The callback is a captureless lambda, so it converts to a plain function pointer, and the
    // result vector travels through the user pointer instead.
    ASSERT_EQ(tracker_enumerate_frequencies(tracker, [](unsigned output, unsigned other, void *user) {
        static_cast<std::vector<std::pair<unsigned, unsigned>> *>(user)->emplace_back(output, other);
    }, &pairs), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(pairs.size(), profile.frequency_count);
    for (uint32_t i = 0; i < profile.frequency_count; ++i) {
        EXPECT_EQ(pairs[i].first, profile.frequencies[i].output);
        EXPECT_EQ(pairs[i].second, profile.frequencies[i].paired);
    }
    // What the enumeration hands out is what set takes.
    const auto &last = pairs.back();
    // The last enumerated pair is set and then read back, which shows that the enumeration's
    // values are ones the set call accepts unchanged.
    ASSERT_EQ(tracker_set_frequencies(tracker, last.first, last.second), TRACKER_ERROR_NO_ERROR);
    unsigned output = 0, other = 0;
    ASSERT_EQ(tracker_get_frequencies(tracker, &output, &other), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(output, last.first);
    EXPECT_EQ(other, last.second);

    std::vector<float> outputs;
    ASSERT_EQ(tracker_enumerate_output_frequencies(tracker, [](float hz, void *user) {
        static_cast<std::vector<float> *>(user)->push_back(hz);
    }, &outputs), TRACKER_ERROR_NO_ERROR);
    ASSERT_FALSE(outputs.empty());
    // The first offered output frequency is set and read back with exact float equality, so the
    // value must pass through unchanged both ways.
    ASSERT_EQ(tracker_set_output_frequency(tracker, outputs.front()), TRACKER_ERROR_NO_ERROR);
    float hz = 0;
    ASSERT_EQ(tracker_get_output_frequency(tracker, &hz), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(hz, outputs.front());
    // An empty list calls nobody.
    ASSERT_EQ(sim_tracker_set_answer(sim, 1630, 0, nullptr, 0, 0, 1), SIM_ERROR_NONE);
    outputs.clear();
    // An empty answer is an error rather than an empty list; the callback must not run, which is
    // why the vector is cleared first and checked afterwards.
    EXPECT_EQ(tracker_enumerate_output_frequencies(tracker, [](float hz2, void *user) {
        static_cast<std::vector<float> *>(user)->push_back(hz2);
    }, &outputs), TRACKER_ERROR_INTERNAL); // no parameter at all is the wrong shape
    EXPECT_TRUE(outputs.empty());
}

TEST_F(ops_test, CapabilitiesAreTrueOnlyForTheExactText) {
    start();
    // The answer is a four-entry list keyed 0, 3, 4 and 7. Key 3 holds the text in upper case, so
    // only keys 0 and 4 should come out as true.
    sim::writer w;
    w.list(4, 0);
    w.keyvaluepair(0, "true");
    w.keyvaluepair(3, "TRUE");
    w.keyvaluepair(4, "true");
    w.keyvaluepair(7, "true");
    ASSERT_EQ(sim_tracker_set_answer(sim, 1350, 0, w.bytes.data(), w.bytes.size(), 0, 1), SIM_ERROR_NONE);
    tracker_capabilities_t caps;
    // Filling every byte with 0xFF proves that the call writes each flag, including the false
    // ones, instead of leaving them as they were.
    std::memset(&caps, 0xFF, sizeof caps);
    ASSERT_EQ(tracker_get_capabilities(tracker, &caps), TRACKER_ERROR_NO_ERROR);
    // Worked result: flags[0]=1 from key 0, flags[3]=0 because "TRUE" is not the exact text,
    // flags[4]=1 from key 4; key 7 sets none of the six compared flags.
    const uint32_t expected[TRACKER_CAPABILITY_COUNT] = {1, 0, 0, 0, 1, 0};
    EXPECT_EQ(std::memcmp(caps.flags, expected, sizeof expected), 0);
}

TEST_F(ops_test, EnabledEye) {
    start();
    // The raw value 0 is cast in, so the conversion has to pick some eye for a value outside the
    // named ones.
    ASSERT_EQ(tracker_set_enabled_eye(tracker, tracker_enabled_eye_t(0)), TRACKER_ERROR_NO_ERROR);
    // The last logged request is the one just sent, and its final byte holds the eye value.
    const auto raw = logged_request(sim_tracker_request_log_count(sim) - 1);
    ASSERT_GE(raw.size(), 4u);
    EXPECT_EQ(raw.back(), 3); // any other value asks for both eyes
    tracker_enabled_eye_t eye{};
    ASSERT_EQ(tracker_get_enabled_eye(tracker, &eye), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(eye, TRACKER_ENABLED_EYE_BOTH);
    sim::writer zero;
    // The tracker is made to answer 0, and eye starts as LEFT, so the test sees that the out-value
    // is overwritten with BOTH and not left unchanged.
    zero.u32(0);
    ASSERT_EQ(sim_tracker_set_answer(sim, 3170, 0, zero.bytes.data(), zero.bytes.size(), 0, 1), SIM_ERROR_NONE);
    eye = TRACKER_ENABLED_EYE_LEFT;
    ASSERT_EQ(tracker_get_enabled_eye(tracker, &eye), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(eye, TRACKER_ENABLED_EYE_BOTH);
}

TEST_F(ops_test, ConfigurationKeyOfTheWrongShapeLeavesTheOutputAlone) {
    start();
    unsigned char key[TRACKER_CONFIGURATION_KEY_SIZE];
    // A normal lookup must succeed first, so that the later failure comes from the answer's shape
    // and not from the key name.
    ASSERT_EQ(tracker_get_configuration_key(tracker, key, "device.serial"), TRACKER_ERROR_NO_ERROR);
    sim::writer text;
    text.string("not a key");
    ASSERT_EQ(sim_tracker_set_answer(sim, 1310, 0, text.bytes.data(), text.bytes.size(), 0, 1), SIM_ERROR_NONE);
    // 0xAB in every byte marks the buffer; a failed call must write nothing. Index 511 assumes the
    // key size is 512, the same as the buffer in the null-argument case.
    std::memset(key, 0xAB, sizeof key);
    EXPECT_EQ(tracker_get_configuration_key(tracker, key, "device.serial"), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(key[0], 0xAB);
    EXPECT_EQ(key[511], 0xAB);
}

TEST_F(ops_test, StreamTypesAndColumns) {
    start();
    std::vector<tracker_stream_type_t> types;
    // collect is a generic callback that appends each stream type record to the vector passed as
    // the user pointer.
    ASSERT_EQ(tracker_enumerate_stream_types(tracker, collect<tracker_stream_type_t>, &types), TRACKER_ERROR_NO_ERROR);
    std::vector<uint32_t> ids;
    for (const auto &t : types) ids.push_back(t.id);
    EXPECT_NE(std::find(ids.begin(), ids.end(), 1u), ids.end());  // gaze
    EXPECT_NE(std::find(ids.begin(), ids.end(), 4u), ids.end());  // presence (protocol stream 1284)
    EXPECT_NE(std::find(ids.begin(), ids.end(), 9u), ids.end());  // sync port (1287)

    // Names longer than the record keep 63 characters; streams the parser does not know read 0;
    // the protocol's stream 1283, which no operation subscribes, and the runtime-only 1289 (the
    // parser names it, so it lands above 11) read 12.
    const std::string long_name(70, 'n');
    // Worked mapping for this five-entry answer: 1288 gives id 11 with a 70-character name cut to
    // 63, unknown 9999 gives 0, 1287 gives 9, and both 1283 and 1289 give 12.
    sim::writer w;
    w.list(5, 0);
    w.sttype(1288, long_name, "x", 1);
    w.sttype(9999, "unknown", "x", 1);
    w.sttype(1287, "sync", "x", 1);
    w.sttype(1283, "s1283", "x", 1);
    w.sttype(1289, "foveated", "x", 1);
    ASSERT_EQ(sim_tracker_set_answer(sim, 1200, 0, w.bytes.data(), w.bytes.size(), 0, 1), SIM_ERROR_NONE);
    types.clear();
    ASSERT_EQ(tracker_enumerate_stream_types(tracker, collect<tracker_stream_type_t>, &types), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(types.size(), 5u);
    EXPECT_EQ(types[0].id, 11u);
    EXPECT_EQ(std::string(types[0].name), long_name.substr(0, 63));
    EXPECT_EQ(types[1].id, 0u);
    EXPECT_EQ(types[2].id, 9u);
    EXPECT_EQ(types[3].id, 12u);
    EXPECT_EQ(types[4].id, 12u);

    std::vector<uint32_t> columns;
    // Asking for the columns of id 4 must yield exactly ids 1 and 2, in that order.
    ASSERT_EQ(tracker_enumerate_stream_type_columns(tracker, 4, [](const tracker_stream_type_column_t *c, void *user) {
        static_cast<std::vector<uint32_t> *>(user)->push_back(c->id);
    }, &columns), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(columns, (std::vector<uint32_t>{1, 2})); // presence: time stamp and presence
    // Id 10 names no stream: the request asks for stream 0 and the tracker's answer decides.
    const auto before = sim_tracker_request_log_count(sim);
    // The return value is ignored; only the outgoing request is checked. The last four bytes are
    // the stream number, which should be all zero for the unknown id.
    tracker_enumerate_stream_type_columns(tracker, 10, [](const tracker_stream_type_column_t *, void *) {}, nullptr);
    EXPECT_EQ(sim_tracker_request_log_count(sim), before + 1);
    const auto raw = logged_request(before);
    ASSERT_GE(raw.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(raw.end() - 4, raw.end()), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(ops_test, StartedGazeStreamReachesTheReceiverAndStops) {
    start();
    // The receiver is a captureless lambda and so can only touch statics; the counter is reset
    // because a static keeps its value across runs.
    static std::atomic<int> rows{0};
    rows = 0;
    // The tracker is destroyed and created again because the receiver is read from config_record
    // at creation.
    tracker_destroy(tracker);
    tracker = nullptr;
    config_record.gaze_data_receiver = [](void *, const tracker_gaze_data_t *g) {
        if (g->timestamp_us > 0) ++rows;
        return 1;
    };
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_gaze_start(tracker), TRACKER_ERROR_NO_ERROR);
    // wait_for repeatedly pumps tracker_process_data until ten rows with a positive timestamp have
    // reached the receiver; rows with a zero timestamp are not counted.
    ASSERT_TRUE(qivra_test::wait_for([&] {
        EXPECT_EQ(tracker_process_data(tracker), TRACKER_ERROR_NO_ERROR);
        return rows >= 10;
    }));
    ASSERT_EQ(tracker_gaze_stop(tracker), TRACKER_ERROR_NO_ERROR);
    // With the simulator set to refuse the next 1230 request, a second stop must report BAD_STATE.
    fault(SIM_FAULT_REFUSE, 1230, 1, 0x20000508);
    EXPECT_EQ(tracker_gaze_stop(tracker), TRACKER_ERROR_BAD_STATE);
}

TEST_F(ops_test, IdentityAndGeometry) {
    // The protocol version passed to start is the same one read back below as 0x10008.
    start(0x10008);
    tracker_device_info_t info{};
    ASSERT_EQ(tracker_get_device_info(tracker, &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.serial_number, profile.serial);
    EXPECT_STREQ(info.model, profile.model);
    EXPECT_STREQ(info.generation, profile.generation);
    EXPECT_STREQ(info.firmware_version, profile.firmware);
    unsigned version = 0;
    ASSERT_EQ(tracker_get_protocol_version(tracker, &version), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(version, 0x10008u);

    const tracker_display_area_t area{{-0.25f, 0.3f, 0.01f}, {0.25f, 0.3f, 0.01f}, {-0.25f, 0.05f, 0.1f}};
    ASSERT_EQ(tracker_set_display_area(tracker, &area), TRACKER_ERROR_NO_ERROR);
    tracker_display_area_t back{};
    ASSERT_EQ(tracker_get_display_area(tracker, &back), TRACKER_ERROR_NO_ERROR);
    for (int i = 0; i < 3; ++i) {
        // The comparison tolerance is 1e-4 rather than exact equality, because the coordinates are
        // converted on the way to the tracker and back.
        EXPECT_NEAR(back.top_left[i], area.top_left[i], 1e-4);
        EXPECT_NEAR(back.top_right[i], area.top_right[i], 1e-4);
        EXPECT_NEAR(back.bottom_left[i], area.bottom_left[i], 1e-4);
    }
    // 7 is neither 0 nor 1, so the check proves that the call wrote the flag.
    unsigned writable = 7;
    ASSERT_EQ(tracker_display_area_writable(tracker, &writable), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(writable, 1u);
    // Lenses are a head-mounted tracker's, whose display area is fixed.
    start(0x10008, SIM_FORM_HEAD_MOUNTED);
    EXPECT_EQ(tracker_set_display_area(tracker, &area), TRACKER_ERROR_OPERATION_FAILED);
    const tracker_lens_configuration_t lenses{{-0.03f, 0, 0.02f}, {0.03f, 0, 0.02f}};
    ASSERT_EQ(tracker_set_lens_configuration(tracker, &lenses), TRACKER_ERROR_NO_ERROR);
    tracker_lens_configuration_t lenses_back{};
    ASSERT_EQ(tracker_get_lens_configuration(tracker, &lenses_back), TRACKER_ERROR_NO_ERROR);
    EXPECT_NEAR(lenses_back.right[0], 0.03f, 1e-4);
    writable = 7;
    ASSERT_EQ(tracker_lens_configuration_writable(tracker, &writable), TRACKER_ERROR_NO_ERROR);
    // Whether lenses are writable comes from the profile and is not fixed at 1.
    EXPECT_EQ(writable, profile.lens_writable);
    ASSERT_EQ(tracker_display_area_writable(tracker, &writable), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(writable, 0u);
}

TEST_F(ops_test, UnitInformationCutOrRefused) {
    start();
    // The 200-character serial must come back cut to 127 characters, while the other three strings
    // are short enough to pass through untouched.
    const std::string serial(200, 's');
    sim::writer four;
    four.string(serial);
    four.string("m");
    four.string("g");
    four.string("f");
    ASSERT_EQ(sim_tracker_set_answer(sim, 1420, 0, four.bytes.data(), four.bytes.size(), 0, 1), SIM_ERROR_NONE);
    tracker_device_info_t info{};
    ASSERT_EQ(tracker_get_device_info(tracker, &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(info.serial_number), serial.substr(0, 127));

    sim::writer three;
    three.string("a");
    three.string("b");
    three.string("c");
    // An answer with only three strings is the wrong shape, so the call fails and, as the 0x11
    // fill shows, leaves info unwritten.
    ASSERT_EQ(sim_tracker_set_answer(sim, 1420, 0, three.bytes.data(), three.bytes.size(), 0, 1), SIM_ERROR_NONE);
    std::memset(&info, 0x11, sizeof info);
    EXPECT_EQ(tracker_get_device_info(tracker, &info), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(info.model[0], 0x11);
}

}  // namespace
}  // namespace legacy_test
