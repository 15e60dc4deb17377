// PRP client lifetime: create, connect with device connect, reconnect and destroy.
#include <unistd.h>

#include <cstring>
#include <new>

#include "client/prp/prp_client_internal.h"
#include "foundation/transport/transport_trusted.h"

namespace prp_client_internal {

// Only a buffer grown through the allocator is freed, never send_inline. Afterwards sends start
// again from the inline capacity.
void reset_send_buffer(prp_client_t *client) {
    if (client->send_buffer != nullptr && client->send_buffer != client->send_inline)
        client->allocator.free(client->allocator.user, client->send_buffer);
    client->send_buffer = client->send_inline;
    client->send_capacity = sizeof client->send_inline;
}

namespace {

constexpr const char *kEmbeddedPrefix = "prp-embedded://";
// This is a sentinel for a subscription handshake that carried no type-0 item; in that case the
// connect fails.
constexpr uint32_t kNoSubscriberId = 0xFFFFFFFFu;
// The two arrays of this size in connect_steps take 2 KiB of stack each.
constexpr uint32_t kNameCapacity = 512; // characters, for the process name and its arguments

static_assert(sizeof(prp_client_t) <= PRP_CLIENT_STORAGE_SIZE, "the device layer's block must hold the client");
static_assert(sizeof(transport_client_t) <= PRP_CLIENT_CHANNEL_STORAGE, "a channel must fit its storage");
static_assert(sizeof(prp_client_record_t::bytes) == 3 * sizeof(void *), "a pointer record is three words");

void silent(logging_level, void *, const char *, const char *, logging_tag_list, const logging_metadata *) {}

// What the codec found in the server's bytes reaches the owner at debug level, as the client's
// own lines do: the operation's failure is the owner's to report.
void codec_log(logging_level level, void *user, const char *tag, const char *text, logging_tag_list tags,
               const logging_metadata *attributes) {
    const logging_setup &owner = static_cast<const prp_client_t *>(user)->logging;
    // Levels that compare below LOGGING_LEVEL_DEBUG are passed on as DEBUG; all other levels pass
    // unchanged.
    owner.log(level < LOGGING_LEVEL_DEBUG ? LOGGING_LEVEL_DEBUG : level, owner.user, tag, text, tags, attributes);
}

// The command channel's handshake carries the subscription and timesync URLs.
struct command_handshake {
    char subscription_url[PRP_CLIENT_HANDSHAKE_URL_SIZE];
    char timesync_url[PRP_CLIENT_HANDSHAKE_URL_SIZE];
    bool too_long; // a URL that does not fit: the connect fails rather than use a cut one
};

void prp_client_command_handshake_callback(const transport_handshake_data_t *items, int count, void *user) {
    auto *handshake = static_cast<command_handshake *>(user);
    for (int i = 0; i < count; ++i) {
        // Only item types 1 (subscription URL) and 2 (timesync URL) are used; any other item is
        // ignored.
        if (items[i].type != 1 && items[i].type != 2) continue;
        // A null text is taken as empty, which leaves an empty URL.
        const char *text = items[i].text != nullptr ? items[i].text : "";
        const size_t length = std::strlen(text);
        // A URL of PRP_CLIENT_HANDSHAKE_URL_SIZE - 1 characters still fits with its NUL. A longer
        // one sets the flag and leaves the field as it was.
        if (length >= PRP_CLIENT_HANDSHAKE_URL_SIZE) {
            handshake->too_long = true;
            continue;
        }
        char *into = items[i].type == 1 ? handshake->subscription_url : handshake->timesync_url;
        // length + 1 copies the terminating NUL as well.
        std::memcpy(into, text, length + 1);
    }
}

void prp_client_subscription_handshake_callback(const transport_handshake_data_t *items, int count, void *user) {
    auto *subscriber_id = static_cast<uint32_t *>(user);
    for (int i = 0; i < count; ++i)
        if (items[i].type == 0) *subscriber_id = items[i].value;
}

// This ties the caller's connect callback to its client for the response hook of the
// device-connect exchange. It lives on connect_steps' stack and is valid until exchange returns.
struct connect_record {
    prp_client_t *client;
    prp_client_connect_callback_t callback;
    void *user;
};

void prp_client_device_connect_response_callback(const prp_message_t &response, void *user) {
    auto *record = static_cast<connect_record *>(user);
    // With a null callback the response is dropped; the connect's result still comes from the
    // exchange.
    if (record->callback != nullptr)
        record->callback(record->client, &response.command_response.response.device_connect, record->user);
}

// Opens one channel; a failed handshake leaves a client behind that is destroyed here. The
// transport refuses a server of another user before the hello; its credentials name the cause.
prp_error_enum_t open_channel(prp_client_t *client, transport_client_t **channel, const char *url,
                              transport_mode_t mode, transport_handshake_callback_t handshake, void *handshake_user,
                              void *storage, uint32_t storage_size) {
    transport_client_t *opened = nullptr;
    const transport_error_t e =
        transport_trusted::client_create(&opened, url, mode, client->timeouts.channel_open_us, handshake, handshake_user,
                                client->config.wait_hook, client->config.wait_user, storage, storage_size,
                                client->logging);
    // Trust is checked only on a channel that was actually opened. trusted_peer passes every
    // channel of an embedded client.
    const bool untrusted = opened != nullptr && !trusted_peer(client, opened);
    if (e != TRANSPORT_ERROR_NO_ERROR || untrusted) {
        // Destroying the half-opened client leaves *channel as it was, so the caller's cleanup
        // sees no channel.
        if (opened != nullptr) transport_client_destroy(opened);
        // Without a client nothing answered the connect at all; with one the handshake failed.
        const bool first = channel == &client->command_channel && opened == nullptr;
        // The checks run in order: an untrusted server first; then any failure other than the
        // command channel getting no client is REFUSED; then an invalid parameter on the command
        // channel is UNKNOWN_SCHEME, and anything else is NO_SERVER.
        client->failure = untrusted                                ? PRP_CLIENT_FAILURE_UNTRUSTED_SERVER
                          : !first                                 ? PRP_CLIENT_FAILURE_REFUSED
                          : e == TRANSPORT_ERROR_INVALID_PARAMETER ? PRP_CLIENT_FAILURE_UNKNOWN_SCHEME
                                                                   : PRP_CLIENT_FAILURE_NO_SERVER;
        log_error(client->logging, PRP_ERROR_ENUM_CONNECTION_FAILED, __LINE__, "prp_client_connect");
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    *channel = opened;
    return PRP_ERROR_ENUM_NO_ERROR;
}

prp_error_enum_t connect_steps(prp_client_t *client, prp_client_connect_callback_t callback, void *user) {
    // Zero-initialized, so URLs the server did not send are empty strings and too_long starts
    // false.
    command_handshake handshake{};
    if (open_channel(client, &client->command_channel, client->config.url, TRANSPORT_MODE_PRP_COMMAND,
                     prp_client_command_handshake_callback, &handshake, client->command_storage,
                     sizeof client->command_storage) != PRP_ERROR_ENUM_NO_ERROR)
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    // The command channel is still open here; prp_client_connect closes it when this step fails.
    if (handshake.too_long) {
        log_error(client->logging, PRP_ERROR_ENUM_CONNECTION_FAILED, __LINE__, "prp_client_connect");
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }

    uint32_t subscriber_id = kNoSubscriberId;
    // An empty subscription URL, left when the server sent none, is handed to the transport as it
    // is.
    if (open_channel(client, &client->subscription_channel, handshake.subscription_url,
                     TRANSPORT_MODE_PRP_SUBSCRIPTION, prp_client_subscription_handshake_callback, &subscriber_id,
                     client->subscription_storage, sizeof client->subscription_storage) != PRP_ERROR_ENUM_NO_ERROR)
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    if (subscriber_id == kNoSubscriberId) {
        log_error(client->logging, PRP_ERROR_ENUM_CONNECTION_FAILED, __LINE__, "prp_client_connect");
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    // Only the timesync URL is kept; no timesync channel is opened during the connect.
    std::memcpy(client->timesync_url, handshake.timesync_url, sizeof client->timesync_url);

    uint32_t name[kNameCapacity];
    uint32_t arguments[kNameCapacity];
    uint32_t name_length = 0;
    uint32_t arguments_length = 0;
    // Without a process name the device connect is not sent, and the connect fails.
    if (!platform_get_process_name(name, kNameCapacity, &name_length, arguments, kNameCapacity,
                                   &arguments_length)) {
        log_error(client->logging, PRP_ERROR_ENUM_CONNECTION_FAILED, __LINE__, "prp_client_connect");
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }

    prp_message_t request;
    prp_init_message(&request);
    request.transaction_id = next_request_id(client);
    request.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    request.command_request.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    auto &body = request.command_request.request.device_connect;
    body.subscription_client_id = subscriber_id;
    body.version_major = client->config.version_major;
    body.version_minor = client->config.version_minor;
    body.version_revision = client->config.version_revision;
    body.version_build = client->config.version_build;
    body.process_id = platform_get_pid();
    // When there are no arguments, a null pointer with length 0 is sent rather than the unused
    // array.
    body.arguments = {arguments_length != 0 ? arguments : nullptr, arguments_length};
    // name_length is in bytes and counts the terminating 0, as platform_get_process_name reports
    // it.
    body.executable_path = {name, name_length};

    connect_record record{client, callback, user};
    return exchange(client, &request, prp_client_device_connect_response_callback, &record, "prp_client_connect");
}

prp_error_enum_t create(prp_client_t **out, void *storage, uint32_t storage_size, const prp_client_config_t *config,
                        logging_setup log, prp_accumulator_alloc_t alloc, prp_client_connect_callback_t callback,
                        void *user, const prp_client_timeouts_t &timeouts) {
    // The storage must be large enough and aligned for prp_client_t; otherwise nothing is written
    // and *out stays untouched.
    if (out == nullptr || storage == nullptr || config == nullptr || storage_size < sizeof(prp_client_t) ||
        reinterpret_cast<uintptr_t>(storage) % alignof(prp_client_t) != 0)
        return PRP_ERROR_ENUM_INVALID_PARAMETER;
    // The memory is zeroed first, then value-initialized by placement new, so every pointer and
    // fill count starts at null or 0.
    std::memset(storage, 0, sizeof(prp_client_t));
    auto *client = new (storage) prp_client_t{};
    client->config = *config;
    // This forces termination of a configured URL that fills the whole array.
    client->config.url[sizeof client->config.url - 1] = '\0';
    client->logging = log;
    client->logging.tag = "prp-client";
    // The codec refuses to work without a log function; a silent one keeps it working.
    client->codec_logging = client->logging;
    client->codec_logging.log = client->logging.log != nullptr ? codec_log : silent;
    client->codec_logging.user = client;
    client->allocator = alloc;
    client->timeouts = timeouts;
    // The prefix decides the embedded mode, which trusted_peer uses to skip the credential check.
    client->embedded = std::strncmp(client->config.url, kEmbeddedPrefix, std::strlen(kEmbeddedPrefix)) == 0;
    client->send_buffer = client->send_inline;
    client->send_capacity = sizeof client->send_inline;

    client->sif = sif_context_create(3, 0, 0, client->sif_storage, sizeof client->sif_storage);
    if (client->sif != nullptr) {
        client->command_mutex = sif_mutex_create(client->sif);
        client->subscription_mutex = sif_mutex_create(client->sif);
        client->timesync_mutex = sif_mutex_create(client->sif);
    }
    // The && chain stops at the first failure, so no later accumulator is initialized.
    const bool built = client->timesync_mutex != nullptr &&
                       prp_accumulator_init(&client->command_accumulator, alloc) == PRP_ERROR_NO_ERROR &&
                       prp_accumulator_init(&client->subscription_accumulator, alloc) == PRP_ERROR_NO_ERROR &&
                       prp_accumulator_init(&client->timesync_accumulator, alloc) == PRP_ERROR_NO_ERROR;
    if (!built) {
        // The logging setup is copied out because it lives in the client's storage, which destroy
        // tears down before the error is logged.
        const logging_setup logging = client->logging;
        prp_client_destroy(client);
        log_error(logging, PRP_ERROR_ENUM_INTERNAL, __LINE__, "prp_client_create");
        return PRP_ERROR_ENUM_INTERNAL;
    }
    // The first connect is part of creation: if it fails, the whole client is destroyed.
    if (prp_client_connect(client, callback, user) != PRP_ERROR_ENUM_NO_ERROR) {
        const logging_setup logging = client->logging;
        prp_client_destroy(client);
        log_error(logging, PRP_ERROR_ENUM_CONNECTION_FAILED, __LINE__, "prp_client_create");
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    *out = client;
    return PRP_ERROR_ENUM_NO_ERROR;
}

} // namespace

prp_client_timeouts_t default_timeouts() {
    // The values are given in the order of prp_client_timeouts_t's fields.
    return prp_client_timeouts_t{1'000'000, 1'000'000, 30'000'000, 50'000, 100'000, 1'000'000};
}

// The pointer is nulled after destroying, so a later close or destroy of the same channel does
// nothing.
void close_channel(transport_client_t **channel) {
    if (*channel == nullptr) return;
    transport_client_destroy(*channel);
    *channel = nullptr;
}

bool trusted_peer(prp_client_t *client, transport_client_t *channel) {
    // Pointer channels are checked by the transport (same process at both ends).
    return client->embedded || transport_trusted::server_trusted(channel);
}

prp_error_enum_t prp_client_connect(prp_client_t *client, prp_client_connect_callback_t callback, void *user) {
    // This releases a send buffer grown on the previous connection.
    reset_send_buffer(client);
    // A record half collected on an old channel must not prefix the new channel's bytes.
    client->response_record.fill = 0;
    client->subscription_record.fill = 0;
    client->failure = PRP_CLIENT_FAILURE_REFUSED; // unless a step finds a plainer cause
    const prp_error_enum_t e = connect_steps(client, callback, user);
    if (e == PRP_ERROR_ENUM_NO_ERROR) {
        client->failure = PRP_CLIENT_FAILURE_NONE;
        return e;
    }
    // Every CONNECTION_FAILED path has already logged at its own step; only other errors, such as
    // those from the exchange, are logged here.
    if (e != PRP_ERROR_ENUM_CONNECTION_FAILED) PRP_CLIENT_LOG(client->logging, e);
    // This records whether a command channel was opened before the channels are closed below.
    const bool had_command_channel = client->command_channel != nullptr;
    close_channel(&client->subscription_channel);
    close_channel(&client->command_channel);
    // The request counter restarts only when a command channel was opened, that is, when requests
    // may have been numbered on it. A connect that never reached the server keeps the counter.
    if (had_command_channel) client->request_counter = 0;
    return e;
}

prp_error_enum_t create_with_timeouts(prp_client_t **client, void *storage, uint32_t storage_size,
                                      const prp_client_config_t *config, logging_setup log,
                                      prp_accumulator_alloc_t alloc, prp_client_connect_callback_t connect_callback,
                                      void *user, const prp_client_timeouts_t &timeouts) {
    // This lets a caller give timeouts other than default_timeouts().
    return create(client, storage, storage_size, config, log, alloc, connect_callback, user, timeouts);
}

} // namespace prp_client_internal

using namespace prp_client_internal;

extern "C" {

prp_error_enum_t prp_client_create(prp_client_t **client, void *storage, uint32_t storage_size,
                                   const prp_client_config_t *config, logging_setup log,
                                   prp_accumulator_alloc_t alloc, prp_client_connect_callback_t connect_callback,
                                   void *user) {
    return create_with_timeouts(client, storage, storage_size, config, log, alloc, connect_callback, user,
                                default_timeouts());
}

prp_error_enum_t prp_client_reconnect(prp_client_t *client, prp_client_connect_callback_t connect_callback,
                                      void *user) {
    if (client == nullptr) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    // The guards are taken in the order command, subscription, timesync, so calls on other threads
    // finish first. Any path that holds more than one of these mutexes must keep this order.
    sif_mutex_guard command(client->command_mutex);
    sif_mutex_guard subscription(client->subscription_mutex);
    sif_mutex_guard timesync(client->timesync_mutex);
    // The accumulators are cleared before the channels are replaced, so nothing left over from the
    // old connection reaches a parser.
    prp_accumulator_clear(&client->command_accumulator);
    prp_accumulator_clear(&client->subscription_accumulator);
    // Bytes of an answer from the old channel must not prefix the next exchange's answer.
    prp_accumulator_clear(&client->timesync_accumulator);
    close_channel(&client->command_channel);
    close_channel(&client->subscription_channel);
    // prp_client_connect does not reopen the timesync channel; it stores only its URL.
    close_channel(&client->timesync_channel);
    // The three guards stay held until return, so the new connection is whole before another call
    // can use it.
    if (prp_client_connect(client, connect_callback, user) != PRP_ERROR_ENUM_NO_ERROR) {
        PRP_CLIENT_LOG(client->logging, PRP_ERROR_ENUM_CONNECTION_FAILED);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    return PRP_ERROR_ENUM_NO_ERROR;
}

prp_error_enum_t prp_client_destroy(prp_client_t *client) {
    // Destroying a null client is accepted as a no-op.
    if (client == nullptr) return PRP_ERROR_ENUM_NO_ERROR;
    // The channels are closed in the reverse of the order they are opened.
    close_channel(&client->timesync_channel);
    close_channel(&client->subscription_channel);
    close_channel(&client->command_channel);
    prp_accumulator_term(&client->command_accumulator);
    prp_accumulator_term(&client->subscription_accumulator);
    prp_accumulator_term(&client->timesync_accumulator);
    // Each mutex that was created is destroyed and its pointer nulled, so a partly built client
    // from create can go through here.
    for (sif_mutex **mutex : {&client->command_mutex, &client->subscription_mutex, &client->timesync_mutex}) {
        if (*mutex != nullptr) sif_mutex_destroy(*mutex);
        *mutex = nullptr;
    }
    if (client->sif != nullptr) sif_context_destroy(client->sif);
    client->sif = nullptr;
    // Returns a grown send buffer to the allocator.
    reset_send_buffer(client);
    return PRP_ERROR_ENUM_NO_ERROR;
}

} // extern "C"
