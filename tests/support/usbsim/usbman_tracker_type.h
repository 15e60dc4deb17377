// The USB manager's type entry for a tracker in operational mode with the given ids and serial
// pattern: what rigs and benchmarks that drive the manager themselves hand to `usbman_start`.
#ifndef QIVRA_TESTS_SUPPORT_USBSIM_USBMAN_TRACKER_TYPE_H
#define QIVRA_TESTS_SUPPORT_USBSIM_USBMAN_TRACKER_TYPE_H

#include <cstdio>

#include "runtime/usb/usb_manager.h"

namespace usbsim {

inline usbman_device_type_t tracker_server_type(uint16_t vendor, uint16_t product, const char *serial_pattern) {
    usbman_device_type_t type{};
    type.vendor_id = vendor;
    type.match_kind = USBMAN_MATCH_PRODUCT_LIST;
    type.product_ids[0] = product;
    type.product_id_count = 1;
    std::snprintf(type.serial_pattern, sizeof type.serial_pattern, "%s", serial_pattern);
    type.mode_kind = USBMAN_MODE_TRACKER_SERVER;
    return type;
}

} // namespace usbsim

#endif
