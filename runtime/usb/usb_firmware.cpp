// The firmware package built into the runtime (an optional build input), or none.
#include "runtime/usb/usb_firmware.h"

#if defined(QIVRA_FIRMWARE_PACKAGE_PATH) && defined(QIVRA_FIRMWARE_VERSION)
// The file goes into read-only data as it is; the runtime never interprets it.
__asm__(".pushsection .rodata\n"
        ".balign 16\n"
        ".globl qivra_firmware_package_begin\n"
        "qivra_firmware_package_begin:\n"
        ".incbin \"" QIVRA_FIRMWARE_PACKAGE_PATH "\"\n"
        ".globl qivra_firmware_package_end\n"
        "qivra_firmware_package_end:\n"
        ".popsection\n");
extern "C" const uint8_t qivra_firmware_package_begin[];
extern "C" const uint8_t qivra_firmware_package_end[];

extern "C" bool usb_firmware_get(usb_firmware_t *out) {
    if (!out) return false;
    out->package = qivra_firmware_package_begin;
    out->size = uint32_t(qivra_firmware_package_end - qivra_firmware_package_begin);
    out->version = QIVRA_FIRMWARE_VERSION;
    return out->size > 0;
}
#else
extern "C" bool usb_firmware_get(usb_firmware_t *out) {
    if (!out) return false;
    out->package = nullptr;
    out->size = 0;
    out->version = "";
    return false;
}
#endif
