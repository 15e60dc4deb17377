// Subscription processing: what the server pushes, handed to the configuration's callbacks.
#include "client/prp/prp_client_internal.h"

namespace prp_client_internal {

namespace {

void dispatch(const prp_client_t *client, const prp_message_t &message) {
    const prp_client_config_t &c = client->config;
    switch (message.operation) {
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
        if (c.property_notification_callback != nullptr)
            c.property_notification_callback(&message.property_notification, c.property_notification_user);
        break;
    case PRP_OPERATION_ENUM_STREAM_PACKAGE:
        if (c.stream_callback != nullptr)
            c.stream_callback(message.stream_package.stream, &message.stream_package.data, c.stream_user);
        break;
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        if (c.compound_stream_callback != nullptr)
            c.compound_stream_callback(message.compound_stream_package.compound_stream,
                                       &message.compound_stream_package.data, c.compound_stream_user);
        break;
    default: break;
    }
}

// Every whole message that has arrived, to the callbacks; false when the bytes are no frames
// (logged as `function`'s).
bool dispatch_arrived(prp_client_t *client, const char *function) {
    return decode_messages(client, &client->subscription_accumulator, function, [&](const prp_message_t &message) {
               dispatch(client, message);
               return true;
           }) == decode_result::need_more;
}

bool prp_client_subscription_receive_callback(const void *data, unsigned size, void *user) {
    auto *client = static_cast<prp_client_t *>(user);
    prp_accumulator_t *accumulator = &client->subscription_accumulator;
    if (prp_accumulator_add_data(accumulator, data, size) != PRP_ERROR_NO_ERROR) {
        PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_INTERNAL);
        return false;
    }
    // Undecodable bytes stay until a reconnect clears them; the caller reports the failure.
    return dispatch_arrived(client, __func__);
}

bool prp_client_embedded_subscription_stream_callback(const void *data, unsigned size, void *user) {
    auto *client = static_cast<prp_client_t *>(user);
    const auto *bytes = static_cast<const uint8_t *>(data);
    embedded_record record;
    while (collect_record(client->subscription_record, bytes, size, &record)) {
        if (record.message == nullptr) continue;
        dispatch(client, *record.message);
        if (record.release != nullptr) record.release(record.message, record.release_user);
    }
    return true;
}

// What a wait's look at the channel left: the message it found wanted and those behind it.
bool dispatch_left(prp_client_t *client) {
    if (client->embedded || client->subscription_accumulator.size == 0) return true;
    return dispatch_arrived(client, __func__);
}

struct unwanted_drop {
    prp_client_t *client;
    prp_client_wanted_t wanted;
    void *user;
    int result;
};

// Drops the messages `wanted` declines from the front of what has arrived; the first it accepts
// stops the look and stays, with everything behind it.
decode_result drop_unwanted(unwanted_drop *drop) {
    const decode_result r = decode_messages(drop->client, &drop->client->subscription_accumulator,
                                            "prp_client_drop_unwanted_subscriptions", [&](const prp_message_t &message) {
                                                if (drop->wanted(&message, drop->user) == 0) return visit_next::go_on;
                                                drop->result = 1;
                                                return visit_next::keep;
                                            });
    if (r == decode_result::undecodable) drop->result = -1;
    return r;
}

bool drop_unwanted_receive_callback(const void *data, unsigned size, void *user) {
    auto *drop = static_cast<unwanted_drop *>(user);
    if (prp_accumulator_add_data(&drop->client->subscription_accumulator, data, size) != PRP_ERROR_NO_ERROR) {
        PRP_CLIENT_LOG(drop->client->logging, PRP_ERROR_ENUM_ALLOCATION_FAILED);
        drop->result = -2;
        return false;
    }
    return drop_unwanted(drop) == decode_result::need_more;
}

// The embedded server's records are its pool's messages, each held until it is read: they are
// bounded by that pool and read whole.
constexpr unsigned long long embedded_receive_bound = UINT64_MAX;

prp_error_enum_t process_held(prp_client_t *client, transport_receive_callback_t receiver, unsigned long long bound);

prp_error_enum_t process(prp_client_t *client, transport_receive_callback_t receiver, unsigned long long bound,
                         int *read = nullptr) {
    sif_mutex_try_guard lock(client->subscription_mutex);
    if (read != nullptr) *read = lock.held() ? 1 : 0;
    if (!lock.held()) return PRP_ERROR_ENUM_NO_ERROR;
    return process_held(client, receiver, bound);
}

// The subscription mutex held.
prp_error_enum_t process_held(prp_client_t *client, transport_receive_callback_t receiver, unsigned long long bound) {
    if (client->subscription_channel == nullptr) {
        PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    if (!dispatch_left(client) ||
        transport_client_receive_bounded(client->subscription_channel, receiver, client, bound) !=
            TRANSPORT_ERROR_NO_ERROR) {
        PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    return PRP_ERROR_ENUM_NO_ERROR;
}

} // namespace

} // namespace prp_client_internal

using namespace prp_client_internal;

extern "C" {

prp_error_enum_t prp_client_process_subscriptions(prp_client_t *client) {
    if (client == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    if (client->embedded) return prp_client_process_subscriptions_embedded(client);
    return process(client, prp_client_subscription_receive_callback, subscription_receive_bound);
}

prp_error_enum_t prp_client_process_subscriptions_read(prp_client_t *client, int *read) {
    if (read != nullptr) *read = 0;
    if (client == nullptr || read == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    if (client->embedded)
        return process(client, prp_client_embedded_subscription_stream_callback, embedded_receive_bound, read);
    return process(client, prp_client_subscription_receive_callback, subscription_receive_bound, read);
}

prp_error_enum_t prp_client_process_subscriptions_embedded(prp_client_t *client) {
    if (client == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    return process(client, prp_client_embedded_subscription_stream_callback, embedded_receive_bound);
}

prp_error_enum_t prp_client_read_subscriptions_embedded(prp_client_t *client, int wait_for_reader, int *read) {
    if (read != nullptr) *read = 0;
    if (client == nullptr || read == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    if (wait_for_reader == 0)
        return process(client, prp_client_embedded_subscription_stream_callback, embedded_receive_bound, read);
    sif_mutex_guard lock(client->subscription_mutex);
    *read = 1;
    return process_held(client, prp_client_embedded_subscription_stream_callback, embedded_receive_bound);
}

transport_wait_object_t *prp_client_acquire_wait_object(prp_client_t *client) {
    if (client == nullptr || sif_mutex_try_lock(client->subscription_mutex) == 0) return nullptr;
    if (client->subscription_channel == nullptr) {
        // Nothing to wait on: hand the mutex back rather than leave it held with nothing to release.
        sif_mutex_unlock(client->subscription_mutex);
        return nullptr;
    }
    return transport_client_get_wait_object(client->subscription_channel);
}

transport_wait_object_t *prp_client_watch_object(prp_client_t *client) {
    if (client == nullptr || client->subscription_channel == nullptr) return nullptr;
    return transport_client_get_wait_object(client->subscription_channel);
}

void prp_client_release_wait_object(prp_client_t *client) {
    if (client != nullptr) sif_mutex_unlock(client->subscription_mutex);
}

int prp_client_kept_subscription(prp_client_t *client, prp_client_wanted_t wanted, void *user) {
    if (client == nullptr || wanted == nullptr || client->subscription_channel == nullptr) return -1;
    if (client->embedded || client->subscription_accumulator.size == 0) return 0;
    // Looked at again rather than trusted: its slot may have been emptied since it was kept.
    unwanted_drop drop{client, wanted, user, 0};
    drop_unwanted(&drop);
    return drop.result;
}

int prp_client_drop_unwanted_subscriptions(prp_client_t *client, prp_client_wanted_t wanted, void *user) {
    if (client == nullptr || wanted == nullptr || client->subscription_channel == nullptr) return -1;
    // Pointer records are the server's until released: they are not held back here.
    if (client->embedded) return 1;
    // What an earlier look kept comes first.
    if (const int kept = prp_client_kept_subscription(client, wanted, user); kept != 0) return kept;
    unwanted_drop drop{client, wanted, user, 0};
    const transport_error_t e =
        transport_client_receive(client->subscription_channel, drop_unwanted_receive_callback, &drop);
    if (drop.result == -2) {
        // The bytes read are gone: what follows on the channel starts mid-frame. The channel
        // is closed, so that processing reports the failure instead of reading on.
        prp_accumulator_clear(&client->subscription_accumulator);
        close_channel(&client->subscription_channel);
    }
    if (drop.result != 0) return drop.result;
    return e == TRANSPORT_ERROR_NO_ERROR ? 0 : -1;
}

} // extern "C"
