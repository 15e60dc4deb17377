// Capability gates answer from the stored connect answer: only what the lists hold, and only
// the first `count` values of each list.
#include <gtest/gtest.h>

#include "tests/client/core/bare_device.h"

namespace {

using namespace qivra_device;

// Each test edits the bare device's connect answer through a reference, so every gate reads
// exactly what the test wrote.
struct Gates : ::testing::Test {
    bare_device bare;
    qivra_device_t *device = bare.get();
    prp_command_device_connect_response_t &answer = device->connect_response;
};

// Only gaze point and advanced gaze fall within the count, so head pose at index 2 stays
// unsupported. Gaze data is supported through advanced gaze and wearable through the listed
// wearable compound stream. User presence needs a notification property, not a stream entry.
TEST_F(Gates, StreamsFollowTheirListsAndNeverTheOnesARuntimeLacks) {
    answer.streams[0] = PRP_STREAM_ENUM_GAZE_POINT;
    answer.streams[1] = PRP_STREAM_ENUM_ADVANCED_GAZE;
    answer.streams[2] = PRP_STREAM_ENUM_HEADPOSE; // beyond the count: not offered
    answer.stream_count = 2;
    answer.compound_streams[0].compound_stream = PRP_COMPOUND_STREAM_ENUM_WEARABLE;
    answer.compound_streams[0].streams[0] = PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER;
    answer.compound_streams[0].stream_count = 1;
    answer.compound_stream_count = 1;
    // Ids as an application may pass them, out-of-range ones included.
    struct {
        int stream;
        bool supported;
    } cases[] = {
        {QIVRA_STREAM_GAZE_POINT, true},        {QIVRA_STREAM_GAZE_DATA, true},
        {QIVRA_STREAM_HEAD_POSE, false},        {QIVRA_STREAM_USER_PRESENCE, false},
        {QIVRA_STREAM_WEARABLE, true},          {QIVRA_STREAM_USER_POSITION_GUIDE, false},
        {QIVRA_STREAM_DIGITAL_SYNCPORT, false}, {QIVRA_STREAM_WEARABLE_FOVEATED_GAZE, false},
        {11, false},                            {-1, false},
    };
    // Out-of-range ints such as 11 and -1 are cast to the enum as an application could pass them,
    // and they must answer false.
    for (const auto &c : cases)
        EXPECT_EQ(supports_stream(device, static_cast<qivra_stream_t>(c.stream)), c.supported) << c.stream;

    // Listing user presence as a notification property is what turns the user presence stream on.
    answer.notification_properties.ids[0] = PRP_PROPERTY_ENUM_USER_PRESENCE;
    answer.notification_properties.count = 1;
    EXPECT_TRUE(supports_stream(device, QIVRA_STREAM_USER_PRESENCE));
    // compound_stream_lists looks inside the wearable compound entry's own stream list: pupil
    // diameter is there, eye openness is not.
    EXPECT_TRUE(compound_stream_lists(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE, PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER));
    EXPECT_FALSE(compound_stream_lists(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE, PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS));
}

// Custom and secondary camera image are listed, so both are supported. Image collection is not
// listed. The internal image stream stays false, and the out-of-range 9 is refused.
TEST_F(Gates, InternalStreamsOfARuntimeDevice) {
    answer.streams[0] = PRP_STREAM_ENUM_CUSTOM;
    answer.streams[1] = PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE;
    answer.stream_count = 2;
    EXPECT_FALSE(supports_internal_stream(device, QIVRA_INTERNAL_STREAM_IMAGE)) << "older trackers only";
    EXPECT_TRUE(supports_internal_stream(device, QIVRA_INTERNAL_STREAM_CUSTOM));
    EXPECT_TRUE(supports_internal_stream(device, QIVRA_INTERNAL_STREAM_SECONDARY_CAMERA_IMAGE));
    EXPECT_FALSE(supports_internal_stream(device, QIVRA_INTERNAL_STREAM_IMAGE_COLLECTION));
    EXPECT_FALSE(supports_internal_stream(device, static_cast<qivra_internal_stream_t>(9)));
}

// Readable, writable and enumerable properties each use their own list. So calibration id can be
// read but not written, and display area can be written but not enumerated. The commands list
// holds timesync at index 1, but a count of 1 hides it.
TEST_F(Gates, PropertiesAndCommandsReadTheirOwnLists) {
    answer.readable_properties = {{PRP_PROPERTY_ENUM_CALIBRATION_ID}, 1};
    answer.writable_properties = {{PRP_PROPERTY_ENUM_DISPLAY_AREA}, 1};
    answer.enumerable_properties = {{PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY}, 1};
    answer.commands[0] = PRP_COMMAND_ENUM_CALIBRATION_START;
    answer.commands[1] = PRP_COMMAND_ENUM_TIMESYNC;
    answer.command_count = 1;
    EXPECT_TRUE(property_get_supported(device, PRP_PROPERTY_ENUM_CALIBRATION_ID));
    EXPECT_FALSE(property_set_supported(device, PRP_PROPERTY_ENUM_CALIBRATION_ID));
    EXPECT_TRUE(property_set_supported(device, PRP_PROPERTY_ENUM_DISPLAY_AREA));
    EXPECT_TRUE(property_enumerate_supported(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY));
    EXPECT_FALSE(property_enumerate_supported(device, PRP_PROPERTY_ENUM_DISPLAY_AREA));
    EXPECT_TRUE(command_supported(device, PRP_COMMAND_ENUM_CALIBRATION_START));
    EXPECT_FALSE(command_supported(device, PRP_COMMAND_ENUM_TIMESYNC)) << "beyond the count";
    // A count larger than the list's room reads the room only.
    answer.command_count = 1000;
    EXPECT_TRUE(command_supported(device, PRP_COMMAND_ENUM_TIMESYNC));
}

} // namespace
