// Where the message handler's frame hands a request over to the handlers of properties and
// commands, and where the release of a departed client's subscriptions stops the platform
// module's subscriptions. The frame has already checked the client's handshake and that the
// device supports the property or command, and has prefilled the response.
#ifndef QIVRA_IPC_DEVICE_DISPATCH_H
#define QIVRA_IPC_DEVICE_DISPATCH_H

#include "foundation/qivra_build.h"

#include "foundation/prp/prp.h"
#include "ipc/circular_buffer.h"
#include "ipc/statistics.h"

struct device_t;

struct device_call_t {
    device_t *device;
    const prp_message_t *request;
    prp_message_t *response;      // transaction id, operation and id set; error NO_ERROR
    handle_t command_handle;      // the requesting command client
    handle_t subscription_handle; // its paired subscription client: subscriptions are keyed by it
    int client_id;                // the command client's transport index, for log lines
};

// PROPERTY_SET_REQUEST: fills the response's error.
void device_dispatch_property_set(const device_call_t &call);
// PROPERTY_GET_REQUEST: fills the response's error and value.
void device_dispatch_property_get(const device_call_t &call);
// PROPERTY_ENUMERATION_REQUEST: fills the response's error and values.
void device_dispatch_property_enumeration(const device_call_t &call);
// COMMAND_REQUEST for every command but device connect: fills the response's error and record.
// False drops the request and disconnects the client pair.
bool device_dispatch_command(const device_call_t &call);
// The last client holding (type, id) went away: stop the platform module's subscription. True
// when the module stopped it.
bool device_dispatch_release_subscription(device_t *device, subscription_type_t type, uint32_t id);
// The subscription's name in log lines.
const char *device_dispatch_subscription_name(subscription_type_t type, uint32_t id);

#endif
