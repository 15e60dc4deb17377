// The frame of the message handler: who may ask what, the response's envelope, the connection
// handshake; the property and command handlers behind it are reached through the dispatch seam.
#include "foundation/qivra_build.h"
#include "ipc/device.h"

#include <cstdio>
#include <cstring>

#include "ipc/device_dispatch.h"
#include "ipc/pr_ipc_util.h"

namespace {

// Commands whose response record starts with the request's id word (stream, property, custom
// stream, compound stream or custom command id).
bool echoes_first_word(prp_command_enum_t command) {
    // The listed commands each carry an id (stream, property, custom stream, compound stream or
    // custom command) as the leading word of their request. prefill copies that word into the
    // response, so even an answer that dispatch never touches names the stream or command it
    // belongs to. Any other command gets false, and its response record keeps only what
    // prp_init_message left in it.
    switch (command) {
    case PRP_COMMAND_ENUM_CUSTOM_COMMAND:
    case PRP_COMMAND_ENUM_STREAM_START:
    case PRP_COMMAND_ENUM_STREAM_STOP:
    case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START:
    case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP:
    case PRP_COMMAND_ENUM_CUSTOM_STREAM_START:
    case PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP:
    case PRP_COMMAND_ENUM_COMPOUND_STREAM_START:
    case PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP: return true;
    default: return false;
    }
}

// A refusal before dispatch: operation 0 whose one word is the error.
void refuse(prp_message_t *response, uint32_t transaction, prp_error_enum_t error) {
    // This is used for a client that has not finished its handshake and for an unknown operation.
    // The caller still returns true, so the refusal is sent. Only the transaction id is carried
    // over; the property or command of the request is not echoed.
    prp_init_message(response);
    response->transaction_id = transaction;
    response->operation = PRP_OPERATION_ENUM_INVALID_OPERATION;
    response->invalid_operation_id = uint32_t(error);
}

// Fills the response's envelope: transaction id, operation, id and (for some commands) the
// first word of the record.
void prefill(const prp_message_t *request, prp_message_t *response) {
    // prefill runs before any support check. Because of that, even a NOT_SUPPORTED answer carries
    // the matching response operation, the property or command it concerns, and the transaction id
    // the client is waiting on. An operation without a case keeps only its transaction id; the
    // handler then refuses it with refuse, which initializes the message again.
    prp_init_message(response);
    response->transaction_id = request->transaction_id;
    switch (request->operation) {
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
        response->operation = PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE;
        response->property_set_response.property = request->property_set_request.property;
        break;
    case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST:
        response->operation = PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE;
        response->property_get_response.property = request->property_get_request.property;
        break;
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST:
        response->operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE;
        response->property_enumeration_response.property = request->property_enumeration_request.property;
        break;
    case PRP_OPERATION_ENUM_COMMAND_REQUEST: {
        const prp_command_enum_t command = request->command_request.command;
        response->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
        response->command_response.command = command;
        if (echoes_first_word(command)) {
            // The word goes through memcpy because request and response are different union
            // members; memcpy reads the leading four bytes without punning types. Example:
            // STREAM_START for stream id 5 gives a response record that starts with 5.
            uint32_t word = 0;
            std::memcpy(&word, &request->command_request.request, sizeof word);
            std::memcpy(&response->command_response.response, &word, sizeof word);
        }
        break;
    }
    default: break;
    }
}

} // namespace

// A false return means nothing is to be sent: the device, message or response is missing, or the
// client is gone. True means the response holds an answer, which may be an error. The client's
// state is copied out under a short scoped hold, and that hold is dropped before dispatch runs.
bool device_message_handler(const prp_message_t *request, device_t *device, handle_t command_handle,
                            prp_message_t *response) {
    if (device == nullptr) return false;
    if (request == nullptr) {
        DEVICE_ERROR(device, "Invalid message message");
        return false;
    }
    if (response == nullptr) {
        DEVICE_ERROR(device, "Invalid response parameter");
        return false;
    }
    // These defaults matter only if the block below returns early. Once the block completes, they
    // hold copies, so the rest of the handler reads no client fields without a hold.
    int client_id = -1;
    bool valid = false;
    handle_t paired = invalid_handle;
    {
        scoped_client_t<command_client_t> client(device, CLIENT_TYPE_COMMAND, command_handle);
        if (!client) {
            DEVICE_INFO(device,
                        "Failed to acquire handle to client, possibly due to disconnect. Dropping message and cleaning up "
                        "connection.");
            // Releasing first means server_destroy_handle acts on a client that this scope no
            // longer holds.
            client.release();
            server_destroy_handle(device->prp_server, command_handle, CLIENT_TYPE_COMMAND);
            return false;
        }
        client_id = client->client_index;
        valid = client->connection_valid;
        paired = client->matching_subscription;
    }
    // DEVICE_CONNECT is the only request allowed on a connection whose handshake has not finished.
    // Everything else is refused with OPERATION_FAILED and still answered.
    const bool connect = request->operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
                         request->command_request.command == PRP_COMMAND_ENUM_DEVICE_CONNECT;
    if (!valid && !connect) {
        refuse(response, request->transaction_id, PRP_ERROR_ENUM_OPERATION_FAILED);
        DEVICE_WARNING(device, "Received message with op %s from client %d before finalizing handshake",
                       prp_operation_enum_name(request->operation), client_id);
        return true;
    }
    prefill(request, response);
    // Each property operation first checks the device state's support table. An unsupported
    // property is answered with NOT_SUPPORTED inside the envelope that prefill built; a supported
    // one goes to its dispatch function.
    const device_call_t call{device, request, response, command_handle, paired, client_id};
    switch (request->operation) {
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
        if (!device_state_property_set_supported(&device->state, request->property_set_request.property)) {
            response->property_set_response.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
        } else {
            device_dispatch_property_set(call);
        }
        return true;
    case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST:
        if (!device_state_property_get_supported(&device->state, request->property_get_request.property)) {
            response->property_get_response.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
        } else {
            device_dispatch_property_get(call);
        }
        return true;
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST:
        if (!device_state_property_enumeration_supported(&device->state,
                                                         request->property_enumeration_request.property)) {
            response->property_enumeration_response.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
        } else {
            device_dispatch_property_enumeration(call);
        }
        return true;
    case PRP_OPERATION_ENUM_COMMAND_REQUEST:
        break;
    default:
        refuse(response, request->transaction_id, PRP_ERROR_ENUM_UNKNOWN_OPERATION);
        DEVICE_WARNING(device, "Unexpected incoming packet from client_id %d with op %s", client_id,
                       prp_operation_enum_name(request->operation));
        return true;
    }

    // Only command requests reach this point; the three property cases and the default all
    // returned above.
    const prp_command_enum_t command = request->command_request.command;
    prp_command_response_t &answer = response->command_response;
    if (!device_state_command_supported(&device->state, command)) {
        answer.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
        return true;
    }
    // A retrieval that found no place when it arrived (its user had its share waiting, or every
    // place was taken) is not run; the client may ask again once its earlier ones are answered.
    if (device_is_bulky(request) && !device_bulky_holds(&device->bulky, request)) {
        answer.error = PRP_ERROR_ENUM_NOT_AVAILABLE;
        return true;
    }
    {
        // The client is looked up again because it may have disconnected after the first hold was
        // dropped. A vanished client means no response is sent, signalled by returning false.
        scoped_client_t<command_client_t> client(device, CLIENT_TYPE_COMMAND, command_handle);
        if (!client) {
            DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_INFO, "command_handler_device",
                          "Command from client failed, client has disconnected");
            return false;
        }
        client_id = client->client_index;
        paired = client->matching_subscription;
        if (command == PRP_COMMAND_ENUM_DEVICE_CONNECT) {
            // Answered now: should it fail, the deadline for pairing holds for the client again.
            client->connect_arrived = false;
            client->connect_answered = true;
            // Named from the kernel's process id of the connection, never from the one claimed.
            client->process_name_result = platform_get_process_name_utf8(
                unsigned(client->process_id), client->process_name, sizeof client->process_name);
        }
    }
    // DEVICE_CONNECT is handled here rather than through dispatch, because it pairs the command
    // client with its subscription client and makes the connection valid. False from either path
    // means the client disappeared and nothing is sent.
    if (command == PRP_COMMAND_ENUM_DEVICE_CONNECT) {
        if (!commands_device_connect(device, client_id, command_handle, &request->command_request.request.device_connect,
                                     &answer.response.device_connect, &answer.error))
            return false;
    } else {
        const device_call_t command_call{device, request, response, command_handle, paired, client_id};
        if (!device_dispatch_command(command_call)) return false;
    }
    // Only commands that succeed are counted in statistics. A failing command still returns true,
    // so its error reaches the client.
    if (answer.error == PRP_ERROR_ENUM_NO_ERROR)
        statistics_log_commands(device->server->statistics, command_handle, command);
    return true;
}

// The command client is paired with the subscription client named by index. On success, the
// module's build version and the device state are written into the response and the connection is
// marked valid. The function returns true whenever the response and error describe an answer,
// including CONNECTION_FAILED. It returns false only when the command client itself is gone, so
// the caller sends nothing.
bool commands_device_connect(device_t *device, int client_id, handle_t command_handle,
                             const prp_command_device_connect_request_t *request,
                             prp_command_device_connect_response_t *response, prp_error_enum_t *error) {
#define CONNECT_LOG(level, ...) \
    zozo_logf(&device->log, level, device->device_id, "device_commands", "commands_device_connect", __LINE__, __VA_ARGS__)
    server_t *server = device->prp_server;
    // The word from the request is read as an int, so a large value such as 4294967295 becomes -1
    // and is rejected before any lookup.
    const int subscription_index = int(request->subscription_client_id);
    handle_t subscription_handle{};
    if (subscription_index < 0 ||
        !server_find_client_handle_by_id(server, CLIENT_TYPE_SUBSCRIPTION, subscription_index, &subscription_handle)) {
        CONNECT_LOG(ZOZO_LOG_LEVEL_ERROR, "Connection request from client %d failed, unable to find matching subscription client", client_id);
        *error = PRP_ERROR_ENUM_CONNECTION_FAILED;
        return true;
    }
    // The version is read before anything is paired: a client the module cannot describe stays
    // unpaired and not valid.
    char version[PLATMOD_BUILD_VERSION_SIZE] = {};
    if (platmod_get_build_version(device->server->platmod, version) != PLATMOD_ERROR_NO_ERROR) {
        *error = PRP_ERROR_ENUM_CONNECTION_FAILED;
        return true;
    }
    handle_t paired{};
    // The subscription can vanish or be taken between the lookup above and this pairing. That is
    // why a missing subscription is handled here again, next to one that has gone and one that
    // belongs to another connection.
    switch (server_pair_clients(server, command_handle, subscription_index, &paired)) {
    case SERVER_PAIR_OK: break;
    case SERVER_PAIR_NO_SUBSCRIPTION:
        CONNECT_LOG(ZOZO_LOG_LEVEL_ERROR, "Connection request from client %d failed, unable to find matching subscription client", client_id);
        *error = PRP_ERROR_ENUM_CONNECTION_FAILED;
        return true;
    case SERVER_PAIR_SUBSCRIPTION_GONE:
        CONNECT_LOG(ZOZO_LOG_LEVEL_INFO, "Connection request from client %d failed, matching subscription client has disconnected", client_id);
        *error = PRP_ERROR_ENUM_CONNECTION_FAILED;
        return true;
    case SERVER_PAIR_REFUSED:
        CONNECT_LOG(ZOZO_LOG_LEVEL_ERROR, "Connection request from client %d failed, subscription client belongs to another connection", client_id);
        *error = PRP_ERROR_ENUM_CONNECTION_FAILED;
        return true;
    // The error is left unset and false is returned, because with the command client gone no
    // response will be sent.
    case SERVER_PAIR_COMMAND_GONE:
        CONNECT_LOG(ZOZO_LOG_LEVEL_INFO, "Connection request from client %d failed, client has disconnected", client_id);
        return false;
    }
    // The forced terminator keeps the copy below inside the array, whatever the module wrote.
    version[PLATMOD_BUILD_VERSION_SIZE - 1] = '\0';
    // Zeroing the field first means no bytes beyond the copied text are left undefined in the
    // response.
    std::memset(response->build_version, 0, sizeof response->build_version);
    // Cut to the response's field, terminated (strncpy's possible cut drew a warning here).
    std::snprintf(response->build_version, sizeof response->build_version, "%.*s",
                  static_cast<int>(sizeof response->build_version - 1), version);
    device_state_copy_state(&device->state, response);
    *error = PRP_ERROR_ENUM_NO_ERROR;

    // The client is held a third time to record what the handshake settled. The response is
    // already filled, but returning false here still drops it.
    scoped_client_t<command_client_t> client(device, CLIENT_TYPE_COMMAND, command_handle);
    if (!client) {
        CONNECT_LOG(ZOZO_LOG_LEVEL_INFO, "Connection request from client %d failed, client has disconnected", client_id);
        return false;
    }
    // The four version words are stored exactly as the client sent them; nothing here checks them.
    client->version[0] = request->version_major;
    client->version[1] = request->version_minor;
    client->version[2] = request->version_revision;
    client->version[3] = request->version_build;
    // The paired subscription and the valid flag are set together, and only after every step above
    // succeeded. Any earlier failure therefore leaves the client unpaired, and the message handler
    // keeps refusing its other requests.
    client->matching_subscription = paired;
    client->connection_valid = true;
    CONNECT_LOG(ZOZO_LOG_LEVEL_INFO,
                "Command client %d finished handshake, connection now valid (paired up with subscription client %d)",
                client_id, subscription_index);
    statistics_client_connected(device->server->statistics, command_handle, device->command_url, client->process_name);
    return true;
#undef CONNECT_LOG
}
