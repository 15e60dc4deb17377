// Usage counters: what reaches a complete sink, and nothing without one.
#include "ipc/statistics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each sink call is kept as one line in arrival order, so the tests can check order and absence as
// well as content.
struct recorded {
    std::vector<std::string> calls;
};

zozo_statistics_logger_t sink_for(recorded &r) {
    // Value-initialised, so any callback not set below stays null.
    zozo_statistics_logger_t sink{};
    sink.user = &r;
    sink.client_connected = [](void *user, zozo_client_handle_t c, const char *a, const char *b) {
        // Only the handle's index is recorded; its other field never shows up in the expectations.
        static_cast<recorded *>(user)->calls.push_back("connected " + std::to_string(c.index) + " " + a + " " + b);
    };
    sink.client_disconnected = [](void *user, zozo_client_handle_t c) {
        static_cast<recorded *>(user)->calls.push_back("disconnected " + std::to_string(c.index));
    };
    sink.counter = [](void *user, zozo_client_handle_t, const char *name, const char *text) {
        static_cast<recorded *>(user)->calls.push_back(std::string("counter ") + name + "|" + text);
    };
    return sink;
}

// The index 5 here is the number that appears in the recorded connect and disconnect lines.
constexpr zozo_client_handle_t client{1, 5};

TEST(Statistics, ConnectAndDisconnectOrder) {
    recorded r;
    zozo_statistics_logger_t sink = sink_for(r);
    statistics_client_connected(&sink, client, "qivra-prp://KX9", "demo");
    statistics_client_disconnected(&sink, client);
    // The connect line comes before its counter, while the disconnect counter comes before the
    // disconnected line, so the whole vector is compared to pin that order.
    EXPECT_EQ(r.calls, (std::vector<std::string>{
                           "connected 5 qivra-prp://KX9 demo",
                           "counter lumora.usages.client.connected|",
                           "counter lumora.usages.client.disconnected|",
                           "disconnected 5",
                       }));
}

TEST(Statistics, SubscriptionAndCommandEvents) {
    struct row {
        subscription_type_t type;
        uint32_t id;
        bool subscribed;
        const char *counter; // null: no event
    };
    const row rows[] = {
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT, true, "gazepoint_subscribed"},
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT, false, "gazepoint_unsubscribed"},
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION, true, "low_frequency_headpose_subscribed"},
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_CUSTOM, true, nullptr},
        {SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER, true, nullptr},
        {SUBSCRIPTION_TYPE_CUSTOM_STREAM, 99, true, "custom_stream_subscribed"},
        {SUBSCRIPTION_TYPE_COMPOUND_STREAM, PRP_COMPOUND_STREAM_ENUM_WEARABLE, false, "compound_wearable_unsubscribed"},
#if !PRP_CLIENT_MODEL
        {SUBSCRIPTION_TYPE_COMPOUND_STREAM, 4, true, "compound_wearable_advanced_subscribed"},
#else
        {SUBSCRIPTION_TYPE_COMPOUND_STREAM, 4, true, nullptr},
#endif
        {SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_USER_PRESENCE, true, "user_presence_subscribed"},
        {SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_FACE_ID_STATE, true, "face_id_state_notification_subscribed"},
        {SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION, PRP_PROPERTY_ENUM_CALIBRATION_ID, true, nullptr},
        {subscription_type_t(9), 1, true, nullptr},
    };
    // Every row gets a fresh record and sink, so one row's calls cannot leak into the next row's
    // check.
    for (const row &x : rows) {
        recorded r;
        zozo_statistics_logger_t sink = sink_for(r);
        statistics_log_subscription(&sink, client, x.type, x.id, x.subscribed);
        if (x.counter == nullptr) {
            // Streaming the type and id names the row that failed.
            EXPECT_TRUE(r.calls.empty()) << x.type << "/" << x.id;
        } else {
            EXPECT_EQ(r.calls, (std::vector<std::string>{std::string("counter lumora.usages.client.") + x.counter + "|"}));
        }
    }
    recorded r;
    zozo_statistics_logger_t sink = sink_for(r);
    // Three commands are logged but only two counters are expected: the stream start produces
    // none.
    statistics_log_commands(&sink, client, PRP_COMMAND_ENUM_CALIBRATION_START);
    statistics_log_commands(&sink, client, PRP_COMMAND_ENUM_STREAM_START);
    statistics_log_commands(&sink, client, PRP_COMMAND_ENUM_FACE_ID_ENROLL);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"counter lumora.usages.client.calibration_start|",
                                                 "counter lumora.usages.client.face_id_enroll|"}));
}

TEST(Statistics, AnIncompleteOrMissingSinkGetsNothing) {
    recorded r;
    zozo_statistics_logger_t full = sink_for(r);
    // Each pass nulls one of the three callbacks in a copy of the full sink. All four statistics
    // calls must then record nothing, not even through the two callbacks still set. `r` is shared
    // across the passes, so a call in any pass shows up in the final check.
    for (int missing = 0; missing < 3; ++missing) {
        zozo_statistics_logger_t sink = full;
        if (missing == 0) sink.client_connected = nullptr;
        if (missing == 1) sink.client_disconnected = nullptr;
        if (missing == 2) sink.counter = nullptr;
        statistics_client_connected(&sink, client, "a", "b");
        statistics_client_disconnected(&sink, client);
        statistics_log_subscription(&sink, client, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT, true);
        statistics_log_commands(&sink, client, PRP_COMMAND_ENUM_CALIBRATION_START);
    }
    // A null sink pointer must also produce no callback, which the single check of `r` below
    // covers.
    statistics_client_connected(nullptr, client, "a", "b");
    statistics_log_commands(nullptr, client, PRP_COMMAND_ENUM_CALIBRATION_START);
    EXPECT_TRUE(r.calls.empty());
}

} // namespace
