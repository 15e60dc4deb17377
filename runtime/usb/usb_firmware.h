/* The firmware package this runtime carries, if the build was given one.
 *
 * The package is an optional build input (CMake cache variables QIVRA_FIRMWARE_PACKAGE, the file,
 * and QIVRA_FIRMWARE_VERSION, its version text). Without it the runtime carries no package and
 * no version: device-type entries then get neither, which skips the version check and the
 * download. The bytes are read-only and live for the whole process. Runtime only. */
#ifndef QIVRA_RUNTIME_USB_USB_FIRMWARE_H
#define QIVRA_RUNTIME_USB_USB_FIRMWARE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct usb_firmware_t {
    const uint8_t *package;   /* null when none was built in */
    uint32_t size;            /* 0 when none */
    const char *version;      /* "" when none */
} usb_firmware_t;

/* Fills `out`; true when a package was built in. */
bool usb_firmware_get(usb_firmware_t *out);

#ifdef __cplusplus
}
#endif

#endif
