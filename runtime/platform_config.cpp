// The configuration record the runtime hands to its platform module.
#include "runtime/runtime.h"

#include <cstdlib>

extern "C" void runtime_create_platform_config(platmod_create_config_t **config,
                                               const char *storage_directory) {
    if (config == nullptr) {
        return;
    }
    auto *record = static_cast<platmod_create_config_t *>(std::calloc(1, sizeof **config));
    if (record != nullptr) {
        // Literals and the static storage-directory buffer outlive the module that keeps them.
        record->model_name = RUNTIME_MODEL_NAME;
        record->serial_number_pattern = RUNTIME_SERIAL_NUMBER_PATTERN;
        record->usb_vendor_id = RUNTIME_USB_VENDOR_ID;
        record->reserved_one = 1;
        record->product_id_count = 1;
        record->product_ids[0] = RUNTIME_USB_PRODUCT_ID;
        record->storage_directory = storage_directory;
        record->runtime_version = RUNTIME_VERSION;
    }
    *config = record;
}

extern "C" void runtime_free_platform_config(platmod_create_config_t **config) {
    if (config == nullptr) {
        return;
    }
    std::free(*config);
    *config = nullptr;
}
