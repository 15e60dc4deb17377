// Usage counters of the IPC server.
#include "foundation/qivra_build.h"
#include "ipc/statistics.h"

#include <cstdio>

#include "ipc/device_forwarding.h"

namespace {

// Each counter name is this prefix, the event and any suffix; the command event "custom_command"
// with no suffix gives "lumora.usages.client.custom_command".
constexpr const char *prefix = "lumora.usages.client.";

// A sink is used only with all three callbacks the reports call, so one missing callback silences
// every report, not just the one it serves.
bool complete(const zozo_statistics_logger_t *sink) {
    return sink != nullptr && sink->client_connected != nullptr &&
           sink->client_disconnected != nullptr && sink->counter != nullptr;
}

// The name is built in a 512-byte buffer, where snprintf cuts a longer name short. The counter
// callback gets the sink's own user pointer and an empty last argument.
void count(const zozo_statistics_logger_t *sink, zozo_client_handle_t client, const char *event,
           const char *suffix) {
    char name[512];
    std::snprintf(name, sizeof name, "%s%s%s", prefix, event, suffix);
    sink->counter(sink->user, client, name, "");
}

// A stream id without an entry in the stream words, or with no statistics name in it, gives null,
// and so no counter.
const char *stream_event(uint32_t id) {
    const ipc_stream_words_t *words = ipc_stream_words(id);
    return words != nullptr ? words->statistics : nullptr;
}

// The consumer and advanced wearable kinds exist only when PRP_CLIENT_MODEL is off; in a
// client-model build they fall to the default and are not counted.
const char *compound_event(uint32_t id) {
    switch (id) {
    case PRP_COMPOUND_STREAM_ENUM_WEARABLE: return "compound_wearable";
    case PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ: return "compound_user_position_guide";
#if !PRP_CLIENT_MODEL
    case PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER: return "compound_wearable_consumer";
    case PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED: return "compound_wearable_advanced";
#endif
    default: return nullptr;
    }
}

// Only these three properties have event names; a notification for any other property gives null
// and is not counted.
const char *property_event(uint32_t id) {
    switch (id) {
    case PRP_PROPERTY_ENUM_USER_PRESENCE: return "user_presence";
    case PRP_PROPERTY_ENUM_FACE_ID_STATE: return "face_id_state_notification";
    case PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS: return "face_id_parameters_notification";
    default: return nullptr;
    }
}

} // namespace

// Every custom stream shares one event, whatever its id; an unknown subscription type gives null.
const char *statistics_subscription_event(subscription_type_t type, uint32_t id) {
    switch (type) {
    case SUBSCRIPTION_TYPE_STREAM: return stream_event(id);
    case SUBSCRIPTION_TYPE_CUSTOM_STREAM: return "custom_stream";
    case SUBSCRIPTION_TYPE_COMPOUND_STREAM: return compound_event(id);
    case SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION: return property_event(id);
    default: return nullptr;
    }
}

// A command not listed here gives null, so statistics_log_commands counts nothing for it.
const char *statistics_command_event(prp_command_enum_t command) {
    switch (command) {
    case PRP_COMMAND_ENUM_CUSTOM_COMMAND: return "custom_command";
    case PRP_COMMAND_ENUM_CALIBRATION_START: return "calibration_start";
    case PRP_COMMAND_ENUM_CALIBRATION_STOP: return "calibration_stop";
    case PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D: return "calibration_collect_data_2d";
    case PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D: return "calibration_collect_data_3d";
    case PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D: return "calibration_discard_data_2d";
    case PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D: return "calibration_discard_data_3d";
    case PRP_COMMAND_ENUM_CALIBRATION_CLEAR: return "calibration_clear";
    case PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY: return "calibration_compute_and_apply";
    case PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE: return "calibration_retrieve";
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY: return "calibration_apply";
    case PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE: return "diagnostic_images_retrieve";
    case PRP_COMMAND_ENUM_LOGS_RETRIEVE: return "logs_retrieve";
    case PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR: return "face_id_enroll_clear";
    case PRP_COMMAND_ENUM_FACE_ID_ENROLL: return "face_id_enroll";
    default: return nullptr;
    }
}

// A null name reaches the sink as an empty string. The connection is reported before its
// "connected" counter.
void statistics_client_connected(const zozo_statistics_logger_t *sink, zozo_client_handle_t client,
                                 const char *first, const char *second) {
    if (!complete(sink)) return;
    sink->client_connected(sink->user, client, first != nullptr ? first : "", second != nullptr ? second : "");
    count(sink, client, "connected", "");
}

// The counter goes first, while the sink has not yet been told the client left.
void statistics_client_disconnected(const zozo_statistics_logger_t *sink, zozo_client_handle_t client) {
    if (!complete(sink)) return;
    count(sink, client, "disconnected", "");
    sink->client_disconnected(sink->user, client);
}

// The suffix follows the event: subscribing to the compound wearable stream counts
// "lumora.usages.client.compound_wearable_subscribed", and leaving it counts the "_unsubscribed"
// name.
void statistics_log_subscription(const zozo_statistics_logger_t *sink, zozo_client_handle_t client,
                                 subscription_type_t type, uint32_t id, bool subscribed) {
    if (!complete(sink)) return;
    const char *event = statistics_subscription_event(type, id);
    if (event != nullptr) count(sink, client, event, subscribed ? "_subscribed" : "_unsubscribed");
}

void statistics_log_commands(const zozo_statistics_logger_t *sink, zozo_client_handle_t client,
                             prp_command_enum_t command) {
    if (!complete(sink)) return;
    const char *event = statistics_command_event(command);
    if (event != nullptr) count(sink, client, event, "");
}
