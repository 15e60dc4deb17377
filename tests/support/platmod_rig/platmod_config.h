// The platform module's creation settings every test module uses: the desk tracker family
// (vendor 0x3A7C, product 0x0120, serials "KX9Q1*") with its storage in `storage_directory`.
#ifndef QIVRA_TESTS_SUPPORT_PLATMOD_RIG_PLATMOD_CONFIG_H
#define QIVRA_TESTS_SUPPORT_PLATMOD_RIG_PLATMOD_CONFIG_H

#include "ipc/platmod.h"

namespace platmod_rig {

inline platmod_create_config_t desk_family_config(const char *storage_directory) {
    platmod_create_config_t config{};
    config.model_name = "KX9BROAD205";
    config.serial_number_pattern = "KX9Q1*";
    config.usb_vendor_id = 0x3A7C;
    config.reserved_one = 1;
    config.product_id_count = 1;
    config.product_ids[0] = 0x0120;
    config.storage_directory = storage_directory;
    return config;
}

}  // namespace platmod_rig

#endif
