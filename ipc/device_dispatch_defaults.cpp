// Until the property and command handlers exist, the device answers every property and every
// command but the connection handshake with NOT_SUPPORTED, and holds no platform-module
// subscription to stop.
#include "foundation/qivra_build.h"
#include "ipc/device_dispatch.h"

#include <cstdio>

void device_dispatch_property_set(const device_call_t &call) {
    call.response->property_set_response.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
}

void device_dispatch_property_get(const device_call_t &call) {
    call.response->property_get_response.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
}

void device_dispatch_property_enumeration(const device_call_t &call) {
    call.response->property_enumeration_response.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
}

bool device_dispatch_command(const device_call_t &call) {
    call.response->command_response.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
    return true;
}

bool device_dispatch_release_subscription(device_t *, subscription_type_t, uint32_t) { return false; }

const char *device_dispatch_subscription_name(subscription_type_t type, uint32_t) {
    thread_local char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Undefined subscription (0x%x).", unsigned(type));
    return buffer;
}
