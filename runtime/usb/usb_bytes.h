// Little-endian 32-bit words as the tracker's USB requests and frames carry them.
#ifndef QIVRA_RUNTIME_USB_USB_BYTES_H
#define QIVRA_RUNTIME_USB_USB_BYTES_H

#include <cstdint>

namespace usb_bytes {

inline uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace usb_bytes

#endif
