// Device state: loading a device-list change into PRP ids, the support tests, reset and the
// pending-shutdown report.
#include "ipc/device_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct state_fixture : ::testing::Test {
    sif_ctx *context = sif_context_create(1, 0, 0, nullptr, 0);
    std::unique_ptr<device_state_t> state = std::make_unique<device_state_t>();
    std::unique_ptr<device_list_change_data_t> change = std::make_unique<device_list_change_data_t>();

    void SetUp() override {
        // Both the state and the change are cleared before use, so each test starts with no ids
        // and no flags; the change then carries only a device handle and valid capabilities, and
        // each test adds just the lists it checks.
        std::memset(state.get(), 0, sizeof *state);
        std::memset(change.get(), 0, sizeof *change);
        ASSERT_TRUE(device_state_create(context, state.get()));
        change->device_handle = 0x0100000000000003ull;
        // Without this flag, connect ignores every capability list and keeps only command 1 (see
        // CapabilitiesNotValidLeaveOnlyDeviceConnect).
        change->data.capabilities_valid = 1;
    }
    void TearDown() override {
        device_state_destroy(state.get());
        sif_context_destroy(context);
    }
    // Copies the ids into the list's fixed array and sets its count; the vector must fit in that
    // array, since no size is checked here.
    static void set(platmod_id_list_t &list, std::vector<uint32_t> ids) {
        list.count = uint32_t(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) list.ids[i] = ids[i];
    }
    // Copies the state's command ids, up to command_count, into a vector so a test can compare the
    // whole list at once.
    std::vector<uint32_t> commands() const {
        return {state->commands, state->commands + state->command_count};
    }
    std::vector<uint32_t> streams() const { return {state->streams, state->streams + state->stream_count}; }
};

// Command 1 comes first in every loaded list. Module commands 3 and 10 translate to 9 and 2 (see
// TranslationTables), and eight more ids (3 to 8, 23 and 24) come with them: 1 + 2 + 8 gives the
// 11 ids expected.
TEST_F(state_fixture, CommandsThreeAndTenGiveTheFullCommandList) {
    set(change->data.commands, {PLATMOD_COMMAND_CALIBRATION_START, PLATMOD_COMMAND_CUSTOM_COMMAND});
    device_state_connect(state.get(), change.get());
    EXPECT_EQ(commands(), (std::vector<uint32_t>{1, 9, 2, 3, 4, 5, 6, 7, 8, 23, 24}));
    EXPECT_TRUE(device_state_command_supported(state.get(), PRP_COMMAND_ENUM_CALIBRATION_START));
    EXPECT_FALSE(device_state_command_supported(state.get(), PRP_COMMAND_ENUM_CALIBRATION_STOP));
    EXPECT_EQ(device_state_get_device_handle(state.get()), 0x0100000000000003ull);
}

TEST_F(state_fixture, CapabilitiesNotValidLeaveOnlyDeviceConnect) {
    set(change->data.commands, {PLATMOD_COMMAND_CALIBRATION_START});
    set(change->data.streams, {PLATMOD_STREAM_GAZE_POINT});
    change->data.capabilities_valid = 2; // only 1 counts
    // The value 2 counts as not valid, so connect skips the command and stream lists.
    device_state_connect(state.get(), change.get());
    EXPECT_EQ(commands(), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(streams().empty());
}

// Module streams 26 and 999 have no PRP counterpart and are dropped, and user presence never
// becomes a stream. Instead it marks a property as notifiable, together with the subscribable
// properties.
TEST_F(state_fixture, UserPresenceMakesAPropertyNotifiableNotAStream) {
    set(change->data.streams, {PLATMOD_STREAM_GAZE_POINT, PLATMOD_STREAM_USER_PRESENCE,
                               PLATMOD_STREAM_DIAGNOSTICS_IMAGE, 26, 999});
    set(change->data.subscribable_properties, {PLATMOD_PROPERTY_CALIBRATION_ACTIVE, PLATMOD_PROPERTY_ENABLED_EYE,
                                               PLATMOD_PROPERTY_WAKE_DISPLAY_ON_PRESENCE});
    device_state_connect(state.get(), change.get());
    EXPECT_EQ(streams(), (std::vector<uint32_t>{PRP_STREAM_ENUM_GAZE_POINT, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE}));
    const prp_property_id_list_t &notify = state->notification_properties;
    // The notification list is laid out by PRP property id. Each of its 17 slots holds its own id
    // when that property can notify, and 0 otherwise. Here only slots 7, 11 and 16 are set.
    EXPECT_EQ(notify.count, 17u);
    for (uint32_t p = 0; p < 17; ++p) {
        uint32_t expected = (p == 7 || p == 11 || p == 16) ? p : 0;
        EXPECT_EQ(uint32_t(notify.ids[p]), expected) << "slot " << p;
    }
}

TEST_F(state_fixture, RepeatedAndSurplusIdsNeverOverflowTheLists) {
    // 30 copies of stream 4, every stream id and 256 commands: each list holds an id once and
    // never more than it has room for.
    std::vector<uint32_t> many(30, PLATMOD_STREAM_GAZE_POINT);
    for (uint32_t s = 0; s < 26; ++s) many.push_back(s);
    set(change->data.streams, many);
    std::vector<uint32_t> all_commands;
    for (uint32_t i = 0; i < 256; ++i) all_commands.push_back(i % 18);
    set(change->data.commands, all_commands);
    std::vector<uint32_t> properties;
    for (uint32_t i = 0; i < 200; ++i) properties.push_back(i % 16);
    set(change->data.readable_properties, properties);
    change->data.writable_properties.count = 5000; // a count beyond the module's own array
    // Worked counts. Streams: ids 0 to 25 are 26 ids, and module stream 8 translates to 0, so 25
    // remain. Gaze point is first because it appeared first, and it is kept once. Commands: ids 0
    // to 17 minus two that translate to 0 leave 16, plus command 1, plus the eight that came along
    // in the first test, which gives 25.
    device_state_connect(state.get(), change.get());
    std::vector<uint32_t> s = streams();
    EXPECT_EQ(std::count(s.begin(), s.end(), uint32_t(PRP_STREAM_ENUM_GAZE_POINT)), 1);
    EXPECT_EQ(s.size(), 25u) << "every stream but user presence";
    EXPECT_EQ(s.front(), uint32_t(PRP_STREAM_ENUM_GAZE_POINT));
    EXPECT_LE(state->command_count, uint32_t(PRP_COMMANDCOUNT));
    EXPECT_EQ(state->command_count, 1u + 16u + 8u);
    EXPECT_EQ(state->readable_properties.count, 15u) << "ids 0 to 14 translate, 15 does not";
    // Even with a count of 5000 in the change, the writable list stays within the PRP property
    // count.
    EXPECT_LE(state->writable_properties.count, uint32_t(PRP_PROPERTYCOUNT));
}

// Each table maps a module id to a PRP id, and 0 means the id has no counterpart. The last index
// each loop checks yields 0.
TEST_F(state_fixture, TranslationTables) {
    const uint32_t properties[] = {1, 15, 4, 8, 10, 7, 6, 3, 2, 9, 12, 16, 13, 14, 5, 0, 0};
    for (uint32_t id = 0; id < 17; ++id) EXPECT_EQ(device_state_prp_property(id), properties[id]) << id;
    const uint32_t streams[] = {1,  2,  8,  9,  3,  4,  5,  6,  0,  12, 13, 14, 15, 16,
                                7,  10, 17, 18, 11, 22, 19, 20, 21, 23, 24, 25, 0};
    for (uint32_t id = 0; id < 27; ++id) EXPECT_EQ(device_state_prp_stream(id), streams[id]) << id;
    const uint32_t commands[] = {17, 18, 15, 9, 10, 11, 13, 12, 14, 16, 2, 22, 0, 0, 21, 25, 26, 27, 0};
    for (uint32_t id = 0; id < 19; ++id) EXPECT_EQ(device_state_prp_command(id), commands[id]) << id;
#if PRP_CLIENT_MODEL
    // When PRP_CLIENT_MODEL is set, module compound streams 1 and 2 translate to 0 and are
    // dropped.
    const uint32_t compounds[] = {1, 0, 0, 2, 0};
#else
    const uint32_t compounds[] = {1, 3, 4, 2, 0};
#endif
    for (uint32_t id = 0; id < 5; ++id) EXPECT_EQ(device_state_prp_compound_stream(id), compounds[id]) << id;
}

TEST_F(state_fixture, CompoundStreamsAndInformationReachTheConnectAnswer) {
    auto &data = change->data;
    data.compound_stream_count = 2;
    data.compound_streams[0].compound_stream = PLATMOD_COMPOUND_STREAM_USER_POSITION_GUIDE;
    data.compound_streams[0].member_count = 3;
    data.compound_streams[0].members[0] = PLATMOD_STREAM_USER_POSITION_GUIDE_XY;
    data.compound_streams[0].members[1] = PLATMOD_STREAM_USER_PRESENCE; // left out
    data.compound_streams[0].members[2] = PLATMOD_STREAM_USER_POSITION_GUIDE_Z;
    // A compound with no PRP counterpart is left out whole, and a member that is not a stream
    // (user presence) is left out of its compound. So 2 compounds become 1, and 3 members become
    // 2.
    data.compound_streams[1].compound_stream = 77; // no PRP counterpart
    data.device_info_valid = 1;
    std::strcpy(data.serial_number, "KX9Q1-0042");
    std::strcpy(data.lot_id, "lot");
    std::strcpy(data.sub_platform_type, "sub");
    std::strcpy(data.reserved, "never kept");
    data.geometry_mounting_valid = 1;
    data.geometry_mounting.angle = 12.5f;
    data.geometry_mounting.offset_after_rotation[2] = 3.0f;
    data.firmware_upgrading = 1;
    set(data.readable_properties, {PLATMOD_PROPERTY_DISPLAY_AREA});
    device_state_connect(state.get(), change.get());

    auto answer = std::make_unique<prp_command_device_connect_response_t>();
    std::memset(answer.get(), 0, sizeof *answer);
    // Fills the connect answer from what connect stored. Module field names are mapped here, for
    // example offset_after_rotation to offset_after.
    device_state_copy_state(state.get(), answer.get());
    ASSERT_EQ(answer->compound_stream_count, 1u);
    EXPECT_EQ(answer->compound_streams[0].compound_stream, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ);
    ASSERT_EQ(answer->compound_streams[0].stream_count, 2u);
    EXPECT_EQ(answer->compound_streams[0].streams[1], PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z);
    EXPECT_STREQ(answer->device_info.serial_number, "KX9Q1-0042");
    EXPECT_STREQ(answer->device_info.lot_id, "lot");
    EXPECT_STREQ(answer->device_info_internal.sub_platform_type, "sub");
    EXPECT_FLOAT_EQ(answer->geometry_mounting.angle_deg, 12.5f);
    EXPECT_FLOAT_EQ(answer->geometry_mounting.offset_after[2], 3.0f);
    EXPECT_TRUE(answer->firmware_upgrading);
    EXPECT_EQ(answer->readable_properties.count, 1u);
    EXPECT_TRUE(device_state_property_get_supported(state.get(), PRP_PROPERTY_ENUM_DISPLAY_AREA));
    // Display area arrived only among the readable properties, so getting it is supported while
    // setting and enumerating it are not.
    EXPECT_FALSE(device_state_property_set_supported(state.get(), PRP_PROPERTY_ENUM_DISPLAY_AREA));
    EXPECT_FALSE(device_state_property_enumeration_supported(state.get(), PRP_PROPERTY_ENUM_DISPLAY_AREA));
}

TEST_F(state_fixture, ResetReportsPendingShutdownOnceAndForgetsTheDevice) {
    set(change->data.commands, {PLATMOD_COMMAND_CALIBRATION_START});
    change->data.device_info_valid = 1;
    std::strcpy(change->data.model, "model");
    std::strcpy(change->data.platform_type, "platform");
    device_state_connect(state.get(), change.get());
    bool connected = false;
    // Each flag starts opposite to the value expected, so the checks show that check_states writes
    // both of them.
    bool pending = true;
    device_state_check_states(state.get(), 0, &connected, &pending);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(pending);

    device_state_reset(state.get(), 0);
    EXPECT_TRUE(device_state_peek_pending_shutdown(state.get()));
    EXPECT_TRUE(device_state_peek_pending_shutdown(state.get())) << "peeking does not clear";
    // Unlike peek, check_states reports the pending shutdown and clears it, so the next call
    // reports false.
    device_state_check_states(state.get(), 0, &connected, &pending);
    EXPECT_FALSE(connected);
    EXPECT_TRUE(pending);
    device_state_check_states(state.get(), 0, &connected, &pending);
    EXPECT_FALSE(pending) << "reported once";
    for (uint32_t c = 0; c < PRP_COMMANDCOUNT; ++c) {
        EXPECT_FALSE(device_state_command_supported(state.get(), prp_command_enum_t(c))) << c;
    }
    prp_type_device_info_t info{};
    prp_type_device_info_internal_t internal{};
    device_state_get_device_info(state.get(), &info, &internal);
    EXPECT_STREQ(info.model, "");
    // Reset clears the public device information and every command, but it keeps the internal
    // information.
    EXPECT_STREQ(internal.platform_type, "platform") << "the internal information stays";

    device_state_reset(state.get(), 0);
    // A second reset raises the flag again, and only reset_pending_shutdown clears it without
    // reporting.
    device_state_reset_pending_shutdown(state.get());
    EXPECT_FALSE(device_state_peek_pending_shutdown(state.get()));
}

} // namespace
