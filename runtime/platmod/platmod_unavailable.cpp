// TEMPORARY placeholder until the runtime's platform module lands: creation reports it unavailable.
#include "ipc/platmod.h"

#include <cstring>

extern "C" int platmod_get_api_version(void) { return PLATMOD_API_VERSION_RUNTIME; }

// Both pointers are checked before anything is written through `module`. With valid input,
// `*module` is set to null and the call reports the module not available, so a caller never
// receives a module.
extern "C" platmod_error_t platmod_create(platmod_t **module, const platmod_create_config_t *config) {
    if (module == nullptr || config == nullptr) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    *module = nullptr;
    return PLATMOD_ERROR_NOT_AVAILABLE;
}

extern "C" platmod_error_t platmod_start(platmod_t *module, platmod_device_list_change_callback_t,
                                         void *, platmod_log_t) {
    // Start, stop and destroy behave alike. A null module gives invalid parameter, and any other
    // pointer gives not available.
    return module == nullptr ? PLATMOD_ERROR_INVALID_PARAMETER : PLATMOD_ERROR_NOT_AVAILABLE;
}

extern "C" platmod_error_t platmod_stop(platmod_t *module) {
    return module == nullptr ? PLATMOD_ERROR_INVALID_PARAMETER : PLATMOD_ERROR_NOT_AVAILABLE;
}

extern "C" platmod_error_t platmod_destroy(platmod_t *module) {
    return module == nullptr ? PLATMOD_ERROR_INVALID_PARAMETER : PLATMOD_ERROR_NOT_AVAILABLE;
}

extern "C" platmod_error_t platmod_get_build_version(platmod_t *module, char *version) {
    if (module == nullptr || version == nullptr) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    // The fixed text is 18 characters plus its terminator, so `version` must have room for at
    // least 19 bytes.
    std::strcpy(version, "NO_RUNTIME_VERSION");
    return PLATMOD_ERROR_NO_ERROR;
}

// The invalid device handle is 0.
extern "C" platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t *) { return 0; }

// Every handle, 0 included, is reported as not valid.
extern "C" bool platmod_is_valid_device_handle(platmod_t *, platmod_device_handle_t) { return false; }
