/* Firmware download to a tracker in upgrade mode, and the SCP metadata read of a tracker.
 *
 * A download request runs its own thread "dfu_transfer_thread"; its progress callback runs on
 * that thread. The package bytes belong to the caller and must outlive the request. Texts go to
 * the request's log function with a level (0 error, 1 warning, 2 info, 3 detail). Runtime only. */
#ifndef QIVRA_RUNTIME_USB_FW_UPGRADE_H
#define QIVRA_RUNTIME_USB_FW_UPGRADE_H

#include "runtime/usb/pul.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SCP_TEXT_SIZE 512

typedef struct scp_metadata_t {
    char upgrade_protocol_version[SCP_TEXT_SIZE];   /* "/fw/upgradeprotocolversion" */
    char platform_type[SCP_TEXT_SIZE];              /* "/hw/platformtype" */
    char m7_server_version[SCP_TEXT_SIZE];          /* "/fw/m7serverversion" */
    char fw_version[SCP_TEXT_SIZE];                 /* "/fw/fwversion" */
} scp_metadata_t;

/* Reads the tracker's metadata with the two SCP vendor requests; true when both succeeded. */
bool scp_read_metadata(pul_handle_t *device, scp_metadata_t *out);
/* Parses "key=value" lines from at most the first 512 bytes of `text` (`length` bytes). */
void scp_parse_metadata(const char *text, uint32_t length, scp_metadata_t *out);

typedef enum dfu_progress_kind_t {
    DFU_PROGRESS_NONE = 0,
    DFU_PROGRESS_STARTED = 1,
    DFU_PROGRESS_RUNNING = 2,
    DFU_PROGRESS_FINISHED = 3,
    DFU_PROGRESS_FAILED = 4,
} dfu_progress_kind_t;

typedef void (*dfu_progress_fn)(uint32_t kind, uint32_t value, void *user);
typedef void (*dfu_log_fn)(int level, void *user, const char *format, ...);

/* How the manifest phase is polled; the defaults are 500 ms and 300 polls. */
typedef struct dfu_timing_t {
    uint32_t poll_interval_ms;
    uint32_t max_polls;
} dfu_timing_t;

typedef struct dfu_transfer_request_t dfu_transfer_request_t;

/* kind 1: download type 8 (24-byte image header); any other kind: type 0 (64-byte header). */
dfu_transfer_request_t *dfu_transfer_request_create(uint32_t kind, pul_handle_t *device, dfu_log_fn log,
                                                    void *log_user, const uint8_t *package, uint64_t size);
void dfu_transfer_request_set_timing(dfu_transfer_request_t *request, const dfu_timing_t *timing);
/* Starts the download thread; false for null or an already started request. */
bool dfu_transfer_request_start(dfu_transfer_request_t *request, dfu_progress_fn progress, void *user);
/* The result (1 success, 0 failure) once the thread has ended; 0 when never started. */
int dfu_transfer_request_wait(dfu_transfer_request_t *request);
/* Asks the thread to stop (honoured in the manifest wait), joins it and frees the request. */
void dfu_transfer_request_destroy(dfu_transfer_request_t *request);
bool dfu_send_execute(pul_handle_t *device, dfu_log_fn log, void *log_user);

/* Download request and states of the protocol, as the tracker answers GETSTATUS. */
enum {
    DFU_STATE_IDLE = 2,
    DFU_STATE_DNLOAD_SYNC = 3,
    DFU_STATE_BUSY = 4,
    DFU_STATE_DNLOAD_IDLE = 5,
    DFU_STATE_MANIFEST_SYNC = 6,
    DFU_STATE_MANIFEST = 7,
};

#ifdef __cplusplus
}
#endif

#endif
