// Device URLs on this machine: older trackers found by discovery, then the platform runtimes.
// An older tracker that a runtime already serves under the same name is listed once, as the
// runtime's URL.
#include <cstring>
#include <string_view>

#include "client/context/api_context.h"
#include "client/context/api_errors.h"
#include "client/core/discovery.h"
#include "client/prp/prp_client.h"

namespace {

constexpr const char *discovery_unit = "qivra";
constexpr std::string_view legacy_scheme = "qivra-zvp://";
constexpr size_t scheme_size = 12; // "qivra-zvp://" and "qivra-prp://" alike
constexpr uint32_t all_but_first_two = ~uint32_t{3};

void internal_api_log_from_discovery(void *context, discovery_log_level_t level, const char *text) {
    qivra_log_level_t mapped = QIVRA_LOG_LEVEL_ERROR;
    if (level >= DISCOVERY_LOG_LEVEL_ERROR && level <= DISCOVERY_LOG_LEVEL_DEBUG)
        mapped = QIVRA_LOG_LEVEL_DEBUG;
    else if (level == DISCOVERY_LOG_LEVEL_TRACE)
        mapped = QIVRA_LOG_LEVEL_TRACE;
    internal_api_log(static_cast<const qivra_api_t *>(context), mapped, text);
}

// The application's receiver runs marked as inside a callback: a legacy URL must not be opened
// from inside the enumeration.
discovery_error_t internal_enumerate_devices(qivra_api_t *api, discovery_receiver_t receiver, void *user_data,
                                             uint32_t flags) {
    const discovery_custom_log_t log{api, internal_api_log_from_discovery};
    // Restored rather than cleared: an enumeration made from inside another callback must not
    // unmark that callback.
    const bool outer = is_callback_in_progress(api);
    set_callback_in_progress(api, true);
    const discovery_error_t error = discovery_enumerate_devices(&log, receiver, user_data, flags);
    set_callback_in_progress(api, outer);
    return error;
}

logging_setup runtime_log(qivra_api_t *api) { return logging_setup{internal_log, 0, "LMC", api}; }

struct enumeration_t {
    qivra_api_t *api;
    qivra_device_url_receiver_t receiver;
    void *user_data;
};

struct served_name_t {
    std::string_view name;
    bool served;
};

void match_runtime(const char *url, void *user) {
    auto *wanted = static_cast<served_name_t *>(user);
    if (std::strlen(url) >= scheme_size && wanted->name == std::string_view(url + scheme_size))
        wanted->served = true;
}

void legacy_url(const char *url, void *user) {
    const auto *e = static_cast<const enumeration_t *>(user);
    const std::string_view text(url);
    if (text.substr(0, scheme_size) == legacy_scheme) {
        served_name_t wanted{text.substr(scheme_size), false};
        prp_client_enumerate_devices(runtime_log(e->api), match_runtime, &wanted);
        if (wanted.served)
            return;
    }
    e->receiver(url, e->user_data);
}

} // namespace

qivra_error_t qivra_enumerate_local_device_urls_ex(qivra_api_t *api, qivra_device_url_receiver_t receiver,
                                                   void *user_data, uint32_t device_url_flags) {
    if (!api)
        return QIVRA_ERROR_INVALID_PARAMETER;
    if (!receiver || device_url_flags == 0)
        return QIVRA_FAIL(api, discovery_unit, QIVRA_ERROR_INVALID_PARAMETER);
    enumeration_t enumeration{api, receiver, user_data};
    if (internal_enumerate_devices(api, legacy_url, &enumeration, device_url_flags) != DISCOVERY_ERROR_NO_ERROR)
        return QIVRA_FAIL(api, discovery_unit, QIVRA_ERROR_INTERNAL);
    const prp_error_t listed = prp_client_enumerate_devices(runtime_log(api), receiver, user_data);
    return listed >= PRP_ERROR_INTERNAL && listed <= PRP_ERROR_BUFFER_TOO_SMALL ? QIVRA_ERROR_INTERNAL
                                                                                : QIVRA_ERROR_NO_ERROR;
}

qivra_error_t qivra_enumerate_local_device_urls(qivra_api_t *api, qivra_device_url_receiver_t receiver,
                                                void *user_data) {
    return qivra_enumerate_local_device_urls_ex(api, receiver, user_data, all_but_first_two);
}
