// The builders, read back through the test's own vtable reader: which fields each writes under
// which id, the value rules, defaults left out, and the refusals.
#include <functional>

#include "tests/client/lumora/lmsp_test_support.h"

namespace lmsp_test {
namespace {

// Each test builds one message through the fixture's `context`, with frames going to `sent`
// through `hook`. It then reads the newest frame back through the test's own table reader.
class LmspBuilders : public context_fixture {
protected:
    // Root table of the last frame; the member table through root field 2.
    wire_table root() const { return wire_table::root_of_frame(last_frame()); }
    // Reads root field 2 afresh on every call, so it always shows the member of whichever frame
    // was sent last, not the one present when a local copy was taken.
    wire_table member() const {
        const auto m = root().table(2);
        EXPECT_TRUE(m.has_value());
        return *m;
    }
    // Every builder in these tests is given this hook with `&sent`, so each successful build
    // appends exactly one frame that `last_frame()` returns.
    lmsp_send_hook_t hook = &frame_sink::hook;
};

// The root table carries the message id in field 0 and the member number in field 1, and an id of
// zero is not written at all.
TEST_F(LmspBuilders, RootTableIdAndMemberNumber) {
    // With id 0 the root has no field 0, because zero is the default. The member number is 4 and
    // the member table exists but holds no fields.
    ASSERT_EQ(lmsp_request_headpose_start(context, 0, hook, &sent), 0);
    EXPECT_FALSE(root().has(0)) << "id 0 is left out";
    EXPECT_EQ(root().u8(1), 4);
    EXPECT_EQ(member().field_count(), 0);
    // The same builder with id 5 now writes field 0, so its absence above came from the zero value
    // and not from the message kind.
    ASSERT_EQ(lmsp_request_headpose_start(context, 5, hook, &sent), 0);
    EXPECT_EQ(root().u32(0), 5u);

    // One row per builder: a name for the failure trace, a closure that builds with id 1, and the
    // member number the root must carry.
    struct numbered {
        const char *name;
        std::function<int()> build;
        uint8_t member;
    };
    // The first 16 rows take only an id. Every later row also takes a result, and each passes
    // `LMSP_OP_ERROR_3` so the member's field 0 can be checked for 3.
    const numbered members[] = {
        {"headpose stop", [&] { return lmsp_request_headpose_stop(context, 1, hook, &sent); }, 6},
        {"display info", [&] { return lmsp_request_get_display_info(context, 1, hook, &sent); }, 9},
        {"gaze start", [&] { return lmsp_request_gaze_point_start(context, 1, hook, &sent); }, 11},
        {"gaze stop", [&] { return lmsp_request_gaze_point_stop(context, 1, hook, &sent); }, 13},
        {"list devices", [&] { return lmsp_request_list_devices(context, 1, hook, &sent); }, 16},
        {"list profiles", [&] { return lmsp_request_list_profiles(context, 1, hook, &sent); }, 20},
        {"current profile", [&] { return lmsp_request_get_current_profile(context, 1, hook, &sent); }, 22},
        {"notify answer", [&] { return lmsp_response_notify_stream_status(context, 1, hook, &sent); }, 27},
        {"wearable start", [&] { return lmsp_request_wearable_start(context, 1, hook, &sent); }, 28},
        {"wearable stop", [&] { return lmsp_request_wearable_stop(context, 1, hook, &sent); }, 30},
        {"changes start", [&] { return lmsp_request_device_list_changes_start(context, 1, hook, &sent); }, 33},
        {"changes stop", [&] { return lmsp_request_device_list_changes_stop(context, 1, hook, &sent); }, 35},
        {"presence start", [&] { return lmsp_request_user_presence_start(context, 1, hook, &sent); }, 40},
        {"presence stop", [&] { return lmsp_request_user_presence_stop(context, 1, hook, &sent); }, 42},
        {"pose v2 start", [&] { return lmsp_request_head_pose_v2_start(context, 1, hook, &sent); }, 45},
        {"pose v2 stop", [&] { return lmsp_request_head_pose_v2_stop(context, 1, hook, &sent); }, 47},
        {"invalid op", [&] { return lmsp_signal_invalid_operation(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 1},
        {"pose answer", [&] { return lmsp_response_headpose_start(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 5},
        {"pose stop answer", [&] { return lmsp_response_headpose_stop(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 7},
        {"gaze answer", [&] { return lmsp_response_gaze_point_start(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 12},
        {"gaze stop answer", [&] { return lmsp_response_gaze_point_stop(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 14},
        {"tool answer", [&] { return lmsp_response_launch_config_tool(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 19},
        {"profile answer", [&] { return lmsp_response_set_current_profile(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 25},
        {"wearable answer", [&] { return lmsp_response_wearable_start(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 29},
        {"wearable stop answer", [&] { return lmsp_response_wearable_stop(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 31},
        {"changes answer", [&] { return lmsp_response_device_list_changes_start(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 34},
        {"changes stop answer", [&] { return lmsp_response_device_list_changes_stop(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 36},
        {"fw answer", [&] { return lmsp_response_set_fw_upgrade_allowed(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 39},
        {"presence answer", [&] { return lmsp_response_user_presence_start(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 41},
        {"presence stop answer", [&] { return lmsp_response_user_presence_stop(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 43},
        {"pose v2 answer", [&] { return lmsp_response_head_pose_v2_start(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 46},
        {"pose v2 stop answer", [&] { return lmsp_response_head_pose_v2_stop(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 48},
        {"statistics answer", [&] { return lmsp_response_send_statistics(context, 1, LMSP_OP_ERROR_3, hook, &sent); }, 51},
    };
    // Row position is the only thing that tells the two groups apart, so the table's order must
    // not change.
    int index = 0;
    for (const numbered &m : members) {
        SCOPED_TRACE(m.name);
        // Rows 0 to 15 are the empty members. From row 16 on (the first is "invalid op"),
        // `has_result` is true.
        const bool has_result = index++ >= 16; // the list holds the empty members first
        // ASSERT stops the test at the first builder that refuses, since the reads below would
        // otherwise look at an older frame.
        ASSERT_EQ(m.build(), 0);
        EXPECT_EQ(root().u8(1), m.member);
        // Every row passes id 1, so field 0 is present on every frame here.
        EXPECT_EQ(root().u32(0), 1u);
        // Empty members have no fields; result-only members carry the result in field 0.
        EXPECT_EQ(member().field_count(), has_result ? 1 : 0);
        if (has_result) {
            // The result enum passed in reaches the wire unchanged as 3, which is inside the
            // pass-through range shown in `ResultRule`.
            EXPECT_EQ(member().u32(0), 3u);
        }
    }
}

// Results 0 to 7 are written as they are, and any larger value is written as 1. A result of 0 is
// the default and is left out.
TEST_F(LmspBuilders, ResultRule) {
    // Worked cases: 7 stays 7, while 8, 9 and 0x7FFFFFFF all become 1. Only 0 is left absent.
    for (auto [in, wire] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {7, 7}, {8, 1}, {9, 1}, {0x7FFFFFFF, 1}}) {
        SCOPED_TRACE(in);
        ASSERT_EQ(lmsp_response_headpose_start(context, 2, lmsp_op_error_t(in), hook, &sent), 0);
        // Field 0 is absent exactly when the wire value is 0, so `u32(0)` reading 0 there comes
        // from the reader's default.
        EXPECT_EQ(member().has(0), wire != 0);
        EXPECT_EQ(member().u32(0), wire);
    }
}

// Head pose members: the 64-bit timestamp split into two words, floats equal to zero left out, and
// validity fields written only in the per-axis mode.
TEST_F(LmspBuilders, HeadPoseValidityDefaultsAndFloats) {
    // -0.0f compares equal to 0.0f, so the builder treats it as the default like plain zero.
    const float position[3] = {1.5f, -0.0f, 0.0f}, rotation[3] = {0.0f, 2.5f, -3.0f};
    const int all_valid[3] = {1, 1, 1}, some[3] = {0, 1, 2};
    // With the all-valid flag set to 1, none of the validity fields 8 to 11 appear in the member.
    ASSERT_EQ(lmsp_subscription_headpose(context, 0, -2, position, rotation, 1, all_valid, hook, &sent), 0);
    wire_table m = member();
    for (int id = 8; id <= 11; ++id) EXPECT_FALSE(m.has(id)) << id;
    // The timestamp -2 as 64 bits has its high word, all ones, in field 0 and its low word,
    // 0xFFFFFFFE, in field 1.
    EXPECT_EQ(m.u32(0), 0xFFFFFFFFu) << "timestamp high of -2";
    EXPECT_EQ(m.u32(1), 0xFFFFFFFEu);
    // Position goes to fields 2 to 4 and rotation to 5 to 7. The -0.0, 0.0 and rotation 0.0 are
    // absent, while 1.5 and -3.0 are present.
    EXPECT_EQ(m.f32(2), 1.5f);
    EXPECT_FALSE(m.has(3)) << "-0.0 is left out";
    EXPECT_FALSE(m.has(4));
    EXPECT_FALSE(m.has(5));
    EXPECT_EQ(m.f32(7), -3.0f);

    // The v2 builder with the all-valid flag at 0 writes per-axis validity and uses member number
    // 49.
    ASSERT_EQ(lmsp_subscription_head_pose_v2(context, 0, 1, position, rotation, 0, some, hook, &sent), 0);
    EXPECT_EQ(root().u8(1), 49);
    m = member();
    EXPECT_TRUE(m.has(8));
    // Field 8 is present even though it reads 0, so in this mode it is written without regard to
    // the default. Field 10, by contrast, is left out, and field 11 reads 2.
    EXPECT_EQ(m.u32(8), 0u);
    EXPECT_TRUE(m.has(9));
    EXPECT_FALSE(m.has(10));
    EXPECT_EQ(m.u32(11), 2u);
}

// Each enumeration is written through a mapping that keeps known values, sends unknown ones to a
// fixed fallback, and leaves out results equal to zero.
TEST_F(LmspBuilders, EnumerationRules) {
    struct rule {
        const char *name;
        std::function<int(uint32_t)> build;
        int field;
        // Pairs of the value passed in and the value expected in `field` of the member.
        std::vector<std::pair<uint32_t, uint32_t>> cases; // in, wire
    };
    // Worked cases from the rows below. Config tool keeps 0 to 7 and maps anything above to 3.
    // Change kind keeps 0 to 2 and maps higher values to 1. Readiness keeps 0 to 7 and maps higher
    // values to 7. Presence maps 3 to 0. Property ids map 1 to 0, 2 to 1, and anything else to
    // 0xFFFFFFFF. Gaze validity maps only 1 to 1.
    const rule rules[] = {
        {"config tool", [&](uint32_t v) { return lmsp_request_launch_config_tool(context, 1, v, hook, &sent); }, 0,
         {{0, 0}, {7, 7}, {8, 3}, {100, 3}}},
        {"change kind",
         [&](uint32_t v) { return lmsp_subscription_device_list_change(context, 0, 0, "u", v, 0, hook, &sent); }, 3,
         {{0, 0}, {2, 2}, {3, 1}, {9, 1}}},
        {"readiness",
         [&](uint32_t v) { return lmsp_subscription_device_list_change(context, 0, 0, "u", 0, v, hook, &sent); }, 4,
         {{0, 0}, {7, 7}, {8, 7}, {0xFFFFFFFF, 7}}},
        {"presence", [&](uint32_t v) { return lmsp_subscription_user_presence(context, 0, 0, v, hook, &sent); }, 2,
         {{0, 0}, {1, 1}, {2, 2}, {3, 0}}},
        {"property get", [&](uint32_t v) { return lmsp_request_property_get(context, 1, int(v), hook, &sent); }, 0,
         {{1, 0}, {2, 1}, {0, 0xFFFFFFFF}, {3, 0xFFFFFFFF}}},
        {"property set answer",
         [&](uint32_t v) { return lmsp_response_property_set(context, 1, LMSP_OP_ERROR_NO_ERROR, int(v), hook, &sent); },
         1, {{1, 0}, {2, 1}, {5, 0xFFFFFFFF}}},
        {"gaze validity",
         [&](uint32_t v) { return lmsp_subscription_gaze_point(context, 0, int(v), 0, 0, 0, hook, &sent); }, 0,
         {{1, 1}, {2, 0}, {0, 0}}},
    };
    // Each case rebuilds the message, so `member()` always reads the frame of that case.
    for (const rule &r : rules) {
        for (auto [in, wire] : r.cases) {
            SCOPED_TRACE(std::string(r.name) + " " + std::to_string(in));
            ASSERT_EQ(r.build(in), 0);
            EXPECT_EQ(member().u32(r.field), wire);
            // The 0xFFFFFFFF fallback is non-zero, so it is present on the wire. Only a zero
            // result is dropped.
            EXPECT_EQ(member().has(r.field), wire != 0) << "defaults are left out";
        }
    }
    // The conversion helpers called directly with 12 give the same fallbacks the builders wrote:
    // 7, 3 and 0.
    EXPECT_EQ(flatbuf_device_readiness_from_lmsp_device_readiness(12), 7u);
    EXPECT_EQ(flatbuf_config_tool_from_lmsp_config_tool(12), 3u);
    EXPECT_EQ(flatbuffer_user_presence_status_from_lmsp_user_presence_status(12), 0u);
}

// Stream commands put the stream in a nested table whose position depends on whether a result
// field comes first. Stream status lists are always written as vectors.
TEST_F(LmspBuilders, StreamCommandsAndStreamLists) {
    // Stream 1 is written as 0 and stream 8 as 7, one lower. Streams 9 and 0 fall outside that
    // range and become 0xFFFFFFFF.
    for (auto [stream, wire] : std::vector<std::pair<int, uint32_t>>{{1, 0}, {8, 7}, {9, 0xFFFFFFFF}, {0, 0xFFFFFFFF}}) {
        SCOPED_TRACE(stream);
        // The start request is member 62, with the command byte 3 in field 0 and the stream table
        // in field 1.
        ASSERT_EQ(lmsp_request_command_stream_start(context, 3, stream, hook, &sent), 0);
        EXPECT_EQ(root().u8(1), 62);
        EXPECT_EQ(member().u8(0), 3) << "start";
        EXPECT_EQ(member().table(1)->u32(0), wire);
        EXPECT_EQ(member().table(1)->has(0), wire != 0);
        // The stop response is member 63. The result occupies field 0, so the command byte 4 moves
        // to field 1 and the stream table to field 2.
        ASSERT_EQ(lmsp_response_command_stream_stop(context, 3, LMSP_OP_ERROR_2, stream, hook, &sent), 0);
        EXPECT_EQ(root().u8(1), 63);
        EXPECT_EQ(member().u32(0), 2u);
        EXPECT_EQ(member().u8(1), 4) << "stop";
        EXPECT_EQ(member().table(2)->u32(0), wire);
    }

    // Null arrays with zero counts are accepted, and both vectors are still written, each with no
    // elements.
    ASSERT_EQ(lmsp_request_notify_stream_status(context, 4, nullptr, 0, nullptr, 0, hook, &sent), 0);
    EXPECT_EQ(member().u32_vector(0), std::vector<uint32_t>{}) << "present though empty";
    EXPECT_EQ(member().u32_vector(1), std::vector<uint32_t>{});
    // `lmsp_stream_t(15)` is outside the known streams and is written as 0. The other entries keep
    // their order.
    const lmsp_stream_t started[] = {LMSP_STREAM_GAZE_POINT, lmsp_stream_t(15), LMSP_STREAM_14};
    const lmsp_stream_t stopped[] = {LMSP_STREAM_HEAD_POSE};
    ASSERT_EQ(lmsp_request_notify_stream_status(context, 4, started, 3, stopped, 1, hook, &sent), 0);
    EXPECT_EQ(member().u32_vector(0), (std::vector<uint32_t>{1, 0, 14}));
    EXPECT_EQ(member().u32_vector(1), (std::vector<uint32_t>{13}));
}

// Nested tables and vectors: each struct field is checked under the id it is written to, together
// with the value rules applied inside nested tables.
TEST_F(LmspBuilders, TablesUnderTheirIds) {
    lmsp_device_entry_t device{};
    std::strcpy(device.device_url, "qivra-zvp://one");
    std::strcpy(device.text_3, "third");
    // Kind 4 and readiness 9 are out of range. Kind is then absent, so it maps to 0, and readiness
    // falls back to 7 in field 8.
    device.kind = 4;
    device.readiness = 9;
    std::strcpy(device.details.name, "details");
    device.details.flag = 1;
    // `numbers` becomes a table nested in the details table under id 4, and element 3 is written
    // to field 3.
    device.details.numbers[3] = 44;
    ASSERT_EQ(lmsp_response_list_devices(context, 1, LMSP_OP_ERROR_NO_ERROR, &device, 1, hook, &sent), 0);
    const std::vector<wire_table> devices = member().table_vector(1);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].string(0), "qivra-zvp://one");
    EXPECT_EQ(devices[0].string(3), "third");
    EXPECT_FALSE(devices[0].has(6)) << "kind 4 is left out";
    EXPECT_EQ(devices[0].u32(8), 7u);
    EXPECT_EQ(devices[0].table(7)->string(0), "details");
    EXPECT_EQ(devices[0].table(7)->u32(3), 1u);
    EXPECT_EQ(devices[0].table(7)->table(4)->u32(3), 44u);

    // The profile's third value, 3, is converted to 0 and so is left out of the profile table.
    const lmsp_profile_t profile{"me", 2, 3};
    ASSERT_EQ(lmsp_request_set_current_profile(context, 1, &profile, hook, &sent), 0);
    EXPECT_EQ(member().table(0)->string(0), "me");
    EXPECT_EQ(member().table(0)->u32(1), 2u);
    EXPECT_FALSE(member().table(0)->has(2)) << "profile value 3 is written as 0";

    // Words map to member fields out of order: word 1 to field 1, word 2 to field 2, word 3 to
    // field 15, and word 6 to field 3. The last word keeps only its low byte, so 0x1FF becomes
    // 0xFF. The zero word 4 is absent.
    const uint32_t flags[15] = {1, 2, 3, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0x1FF};
    ASSERT_EQ(lmsp_response_initialize(context, 1, LMSP_OP_ERROR_NO_ERROR, flags, hook, &sent), 0);
    EXPECT_EQ(member().u8(1), 1);
    EXPECT_EQ(member().u8(2), 2);
    EXPECT_EQ(member().u8(15), 3) << "the third word is field 15";
    EXPECT_EQ(member().u8(3), 6) << "the sixth word is field 3";
    EXPECT_EQ(member().u8(14), 0xFF) << "the low byte";
    EXPECT_FALSE(member().has(4));

    // The nine area floats are written as three tables of three, with element i going to table
    // i/3, field i%3. For example, element 8 lands in table 2, field 2.
    lmsp_property_value_t area{};
    for (int i = 0; i < 9; ++i) area.display_area[i] = float(i);
    // Property id 2 is written as member field 1, using the same 2-to-1 mapping as in the
    // enumeration rules.
    ASSERT_EQ(lmsp_response_property_get(context, 1, LMSP_OP_ERROR_NO_ERROR, 2, &area, hook, &sent), 0);
    EXPECT_EQ(member().u8(1), 2);
    EXPECT_FALSE(member().table(2)->table(0)->has(0)) << "0.0 left out";
    EXPECT_EQ(member().table(2)->table(0)->f32(1), 1.0f);
    EXPECT_EQ(member().table(2)->table(2)->f32(2), 8.0f);

    lmsp_wearable_t w{};
    // 0x100000002 is split into high word 1 in field 0 and low word 2 in field 1 of the timestamp
    // table.
    w.first_timestamp = 0x100000002;
    // The second eye goes to table 5. Its validity byte is at field 8 and its pupil position
    // vector is at table 9.
    w.eyes[1].pupil_position_validity = true;
    w.eyes[1].pupil_position[1] = 4.0f;
    w.combined_direction_validity = true;
    ASSERT_EQ(lmsp_subscription_wearable(context, 0, &w, hook, &sent), 0);
    EXPECT_EQ(root().u8(1), 54);
    EXPECT_EQ(member().u8(0), 6);
    const wire_table wt = *member().table(1);
    EXPECT_EQ(wt.table(0)->u32(0), 1u);
    EXPECT_EQ(wt.table(0)->u32(1), 2u);
    EXPECT_EQ(wt.table(5)->u8(8), 1);
    EXPECT_EQ(wt.table(5)->table(9)->f32(1), 4.0f);
    // Field 6 is absent while the flag at field 8 reads 1.
    EXPECT_FALSE(wt.has(6)) << "invalid values are left out";
    EXPECT_EQ(wt.u8(8), 1);
}

// Every refusal returns 2, sends no frame, and logs one invalid-parameter line that names the
// refusing builder.
TEST_F(LmspBuilders, RefusalsSendNothing) {
    const float v[3] = {};
    const int valid[3] = {1, 1, 1};
    lmsp_property_value_t value{};
    struct refusal {
        const char *name;
        std::function<int()> build;
    };
    // The refused inputs: a null hook, a null URL, a null rotation, property id 3, null values,
    // null arrays with non-zero counts, and a null wearable record.
    const refusal refusals[] = {
        {"lmsp_request_headpose_start", [&] { return lmsp_request_headpose_start(context, 1, nullptr, &sent); }},
        {"lmsp_request_initialize", [&] { return lmsp_request_initialize(context, 1, nullptr, 0, hook, &sent); }},
        {"lmsp_subscription_headpose",
         [&] { return lmsp_subscription_headpose(context, 1, 0, v, nullptr, 1, valid, hook, &sent); }},
        {"lmsp_response_property_get",
         [&] { return lmsp_response_property_get(context, 1, LMSP_OP_ERROR_NO_ERROR, 3, &value, hook, &sent); }},
        {"lmsp_request_property_set", [&] { return lmsp_request_property_set(context, 1, 1, nullptr, hook, &sent); }},
        {"lmsp_response_list_devices",
         [&] { return lmsp_response_list_devices(context, 1, LMSP_OP_ERROR_NO_ERROR, nullptr, 2, hook, &sent); }},
        {"lmsp_request_notify_stream_status",
         [&] { return lmsp_request_notify_stream_status(context, 1, nullptr, 1, nullptr, 0, hook, &sent); }},
        {"lmsp_subscription_wearable", [&] { return lmsp_subscription_wearable(context, 1, nullptr, hook, &sent); }},
    };
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        // Cleared for each case so the single-line check counts only that builder's own log.
        log.lines.clear();
        EXPECT_EQ(r.build(), 2);
        EXPECT_TRUE(sent.frames.empty());
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].text, "LMSP_ERROR_INVALID_PARAMETER (00000002)");
        EXPECT_EQ(log.lines[0].function, r.name);
    }
    log.lines.clear();
    // With no context there is no logging setup to write to, so only the return code signals the
    // refusal.
    EXPECT_EQ(lmsp_request_headpose_start(nullptr, 1, hook, &sent), 2);
    EXPECT_TRUE(log.lines.empty()) << "no context, nowhere to log";
}

} // namespace
} // namespace lmsp_test
