// An older tracker served in-process: the legacy platform module in a block the device owns, the
// embedded server in front of it, stepped only from the application's calls.
#include "client/core/device_inprocess.h"

#include <cstdio>
#include <cstring>

#include "client/legacy/platmod_legacy_zvp.h"
#include "ipc/zozo.h"

namespace qivra_device {

namespace {

static_assert(QIVRA_DEVICE_LEGACY_MODULE_SIZE == PLATMOD_LEGACY_ZVP_BLOCK_SIZE,
              "the device provides the block the module is built to fit");
static_assert(QIVRA_API_BLOCK_ALIGNMENT % PLATMOD_LEGACY_ZVP_BLOCK_ALIGNMENT == 0,
              "the context's blocks start where the module may");

constexpr const char *embedded_scheme = "prp-embedded://";
constexpr size_t uuid_size = 128;

void *module_alloc(void *api, size_t size) { return internal_api_alloc(static_cast<const qivra_api_t *>(api), size); }
void module_free(void *api, void *block) { internal_api_free(static_cast<const qivra_api_t *>(api), block); }

} // namespace

// The server's infos and debug lines are its own business. Its warnings reach the application
// (among them packages it had no message for, which the application never gets); its errors are
// what it saw of a failure that the public function reports in its own line, so they come at
// debug level.
void embedded_server_log(void *user, zozo_log_level_t level, const char *line) {
    if (level == ZOZO_LOG_LEVEL_INFO || level == ZOZO_LOG_LEVEL_DEBUG)
        return;
    internal_api_log(static_cast<const qivra_api_t *>(user),
                     level == ZOZO_LOG_LEVEL_WARNING ? QIVRA_LOG_LEVEL_WARNING : QIVRA_LOG_LEVEL_DEBUG, line);
}

device_error_t inprocess_open(qivra_device_t *device, char *prp_url, size_t prp_url_size) {
    qivra_api_t *api = device->api;
    char uuid[uuid_size] = {};
    if (platmod_get_uuid(uuid, sizeof uuid) != 1 || uuid[0] == '\0')
        return DEVICE_ERROR_INTERNAL;
    // The id names a socket: a line end read with it would become part of the name.
    for (size_t n = strnlen(uuid, sizeof uuid); n > 0 && (uuid[n - 1] == '\n' || uuid[n - 1] == '\r');)
        uuid[--n] = '\0';
    const int written = std::snprintf(prp_url, prp_url_size, "%s%s", embedded_scheme, uuid);
    if (written < 0 || static_cast<size_t>(written) >= prp_url_size)
        return DEVICE_ERROR_INTERNAL;

    device->module_memory = internal_api_alloc(api, QIVRA_DEVICE_LEGACY_MODULE_SIZE);
    if (!device->module_memory)
        return DEVICE_ERROR_ALLOCATION_FAILED;
    const platmod_legacy_create_config config{api,         api,  module_alloc, module_free, device->url,
                                              uuid,        device->module_memory,
                                              QIVRA_DEVICE_LEGACY_MODULE_SIZE};
    if (platmod_create(&device->module, &config) != PLATMOD_ERROR_NO_ERROR || !device->module) {
        device->module = nullptr;
        inprocess_close(device);
        return DEVICE_ERROR_INTERNAL;
    }
    const zozo_log_t log{embedded_server_log, nullptr, api};
    const zozo_custom_alloc_t allocator{api, module_alloc, module_free};
    if (zozo_embedded_create(&device->server, device->module, log, allocator) != ZOZO_ERROR_NO_ERROR) {
        device->server = nullptr;
        // A start that failed half-way leaves the tracker connection or the service open; the
        // server does not stop a module it could not start.
        platmod_stop(device->module);
        inprocess_close(device);
        return DEVICE_ERROR_CONNECTION_FAILED;
    }
    zozo_embedded_name_tracker(device->server, device->url);
    // The module announced its device while starting; the server opens its channels now.
    zozo_embedded_manually_receive_and_process_commands(device->server);
    return DEVICE_ERROR_NO_ERROR;
}

void inprocess_close(qivra_device_t *device) {
    if (device->server) {
        zozo_destroy(device->server); // stops the module
        device->server = nullptr;
    }
    if (device->module) {
        platmod_destroy(device->module);
        device->module = nullptr;
    }
    if (device->module_memory) {
        internal_api_free(device->api, device->module_memory);
        device->module_memory = nullptr;
    }
}

void inprocess_pump(void *device) {
    zozo_embedded_manually_receive_and_process_commands(static_cast<qivra_device_t *>(device)->server);
}

void inprocess_process_subscriptions(qivra_device_t *device) {
    zozo_embedded_manually_process_subscriptions(device->server);
}

uint32_t inprocess_packages_out(qivra_device_t *device) { return zozo_embedded_packages_out(device->server); }

bool inprocess_process(qivra_device_t *device, int64_t offset_us) {
    return platmod_process(device->module, offset_us) == PLATMOD_ERROR_NO_ERROR;
}

bool inprocess_reconnect(qivra_device_t *device) { return platmod_reconnect(device->module) == PLATMOD_ERROR_NO_ERROR; }

bool inprocess_supports_stream(qivra_device_t *device, uint32_t legacy_stream_id) {
    return platmod_zvp_supports_stream(device->module, legacy_stream_id);
}

qivra_error_t inprocess_notifications_subscribe(qivra_device_t *device, qivra_notifications_callback_t callback,
                                                void *user_data) {
    return platmod_zvp_notifications_subscribe(device->module, callback, user_data);
}

void inprocess_notifications_unsubscribe(qivra_device_t *device) {
    (void)platmod_zvp_notifications_unsubscribe(device->module);
}

bool inprocess_data_in_buffer(qivra_device_t *device) { return platmod_data_in_buffer(device->module); }

bool inprocess_take_timesync_unanswered(qivra_device_t *device) {
    return platmod_zvp_take_timesync_unanswered(device->module);
}

void inprocess_clear_buffers(qivra_device_t *device) { (void)platmod_clear_buffers(device->module); }

bool inprocess_watch_tracker(qivra_device_t *device, platmod_transports_t *transports) {
    return platmod_zvp_watch_tracker(device->module, transports);
}

transport_wait_object_t *inprocess_watch_service(qivra_device_t *device) {
    return platmod_zvp_watch_service(device->module);
}

void inprocess_unwatch_service(qivra_device_t *device) { platmod_zvp_unwatch_service(device->module); }

uint32_t inprocess_inflow(qivra_device_t *device) { return platmod_zvp_inflow(device->module); }

uint32_t inprocess_pieces_read(qivra_device_t *device) { return platmod_zvp_pieces_read(device->module); }

bool inprocess_tracker_called(qivra_device_t *device) { return platmod_zvp_tracker_called(device->module); }

void inprocess_raise_data_signal(qivra_device_t *device) { platmod_zvp_raise_data_signal(device->module); }

bool inprocess_watch_data(qivra_device_t *device, transport_signal_t *signal) {
    return platmod_zvp_watch_data(device->module, signal);
}

void inprocess_unwatch_data(qivra_device_t *device, transport_signal_t *signal) {
    platmod_zvp_unwatch_data(device->module, signal);
}

} // namespace qivra_device
