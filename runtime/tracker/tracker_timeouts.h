/* Waits of the USB tracker: the defaults, and a process-wide override for tests.
 *
 * A tracker copies the current set when it is constructed; changing the set later does not
 * touch trackers that exist. All values are in microseconds. Runtime build only. */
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

/* The set trackers created from now on use; null restores the defaults. */
void tracker_timeouts_set(const tracker_timeouts_t *timeouts);
tracker_timeouts_t tracker_timeouts_get(void);
tracker_timeouts_t tracker_timeouts_default(void);

#ifdef __cplusplus
}
#endif

#endif
