// Field access by id number, shared by the builders and the parser: on the wire only field ids
// count, so both sides name fields by the same numbers the schema declares them in.
#ifndef QIVRA_CLIENT_LUMORA_LMSP_FIELDS_H
#define QIVRA_CLIENT_LUMORA_LMSP_FIELDS_H

#include <flatbuffers/flatbuffers.h>

#include <cstdint>

namespace lmsp_fields {

constexpr flatbuffers::voffset_t slot(int id) { return flatbuffers::voffset_t(4 + 2 * id); }

// Union member numbers of the root table's message union that the module builds or reads.
enum member : uint8_t {
    signal_invalid_operation = 1,
    request_initialize = 2,
    response_initialize = 3,
    subscription_headpose = 8,
    response_get_display_info = 10,
    subscription_gaze_point = 15,
    response_list_devices = 17,
    request_launch_config_tool = 18,
    response_list_profiles = 21,
    response_get_current_profile = 23,
    request_set_current_profile = 24,
    response_set_current_profile = 25,
    request_notify_stream_status = 26,
    legacy_subscription_wearable = 32,
    subscription_device_list_change = 37,
    request_set_fw_upgrade_allowed = 38,
    subscription_user_presence = 44,
    subscription_head_pose_v2 = 49,
    request_send_statistics = 50,
    stream_data = 54,
    request_property_set = 56,
    response_property_set = 57,
    request_property_get = 58,
    response_property_get = 59,
    request_command_stream = 62,
    response_command_stream = 63,
};

// Members of the inner unions.
constexpr uint8_t stream_data_wearable = 6;
constexpr uint8_t stream_data_advanced_gaze = 8;
constexpr uint8_t command_stream_start = 3;
constexpr uint8_t command_stream_stop = 4;

// The response_initialize member field of each word of the flags record, in word order.
constexpr int feature_flag_fields[15] = {1, 2, 15, 4, 5, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14};

} // namespace lmsp_fields

#endif
