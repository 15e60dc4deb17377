/* Waits of the USB tracker. tracker_create takes a set (null: the defaults) and keeps a copy for
 * the tracker's life. All values are in microseconds. Runtime build only. */
#ifndef QIVRA_RUNTIME_TRACKER_TRACKER_TIMEOUTS_H
#define QIVRA_RUNTIME_TRACKER_TRACKER_TIMEOUTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tracker_timeouts_t {
    uint32_t usb_us;     /* connect, disconnect, write, time stamp: 3,000,000 */
    uint32_t request_us; /* most requests: 3,000,000 */
    uint32_t medium_us;  /* 3D and per-eye points, diagnostics data: 10,000,000 */
    uint32_t long_us;    /* 2D points, calibration blocks, custom command: 15,000,000 */
    uint32_t compute_us; /* calibration compute: 30,000,000 */
} tracker_timeouts_t;

/* The set a tracker created with null time-outs uses. */
tracker_timeouts_t tracker_timeouts_default(void);

#ifdef __cplusplus
}
#endif

#endif
