// Usage counters reported to an optional statistics sink: client connections, subscriptions and
// commands. Without a sink, or with one that lacks any callback, nothing is reported.
#ifndef QIVRA_IPC_STATISTICS_H
#define QIVRA_IPC_STATISTICS_H

#include "foundation/qivra_build.h"

#include <cstdint>

#include "foundation/prp/prp.h"
#include "ipc/zozo.h"

enum subscription_type_t : uint32_t {
    SUBSCRIPTION_TYPE_PROPERTY_NOTIFICATION = 0,
    SUBSCRIPTION_TYPE_STREAM = 1,
    SUBSCRIPTION_TYPE_CUSTOM_STREAM = 2,
    SUBSCRIPTION_TYPE_COMPOUND_STREAM = 3,
};

void statistics_client_connected(const zozo_statistics_logger_t *sink, zozo_client_handle_t client,
                                 const char *first, const char *second);
void statistics_client_disconnected(const zozo_statistics_logger_t *sink, zozo_client_handle_t client);
void statistics_log_subscription(const zozo_statistics_logger_t *sink, zozo_client_handle_t client,
                                 subscription_type_t type, uint32_t id, bool subscribed);
void statistics_log_commands(const zozo_statistics_logger_t *sink, zozo_client_handle_t client,
                             prp_command_enum_t command);

// The event name of a subscription or a command; null when it has none.
const char *statistics_subscription_event(subscription_type_t type, uint32_t id);
const char *statistics_command_event(prp_command_enum_t command);

#endif
