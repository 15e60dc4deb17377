/* Device-mode objects: what the USB manager asks of an opened device, whatever its mode.
 *
 * Every operation, creation and destruction included, runs on the device's worker thread and
 * answers through the given callback. Texts and progress reach the manager through the sink,
 * which only posts (any thread). Runtime only. */
#ifndef QIVRA_RUNTIME_USB_USBMAN_DMO_H
#define QIVRA_RUNTIME_USB_USBMAN_DMO_H

#include "runtime/usb/pul.h"
#include "runtime/usb/usb_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*usbman_sink_fn)(const usbman_completion_t *record);

typedef struct dmo_ops_t dmo_ops_t;
struct dmo_ops_t {
    uint32_t device_id;
    void (*destroy)(dmo_ops_t *object);
    /* Any of the four requests may be null: the manager then completes with status 5. */
    void (*connect)(dmo_ops_t *object, void *owner, usbman_completion_fn data_fn, void *user,
                    usbman_completion_fn completion);
    void (*disconnect)(dmo_ops_t *object, uint32_t connection_id, void *user, usbman_completion_fn completion);
    void (*write)(dmo_ops_t *object, uint32_t connection_id, const uint8_t *bytes, uint32_t length, void *user,
                  usbman_completion_fn completion);
    void (*timestamp)(dmo_ops_t *object, void *user, usbman_completion_fn completion);
    usbman_sink_fn sink;
    pul_handle_t *device;
};

typedef struct dmo_create_result_t {
    uint32_t mode;     /* usbman_device_mode_t */
    uint32_t report;   /* 1: report the device as added now */
} dmo_create_result_t;

/* Sends a text record (kind 5) through the object's sink; the text is cut to `limit` characters. */
void dmo_send_text(const dmo_ops_t *object, uint32_t limit, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Sends an upgrade-progress record (kind 6): u32 mode and one percentage byte. */
void dmo_send_progress(const dmo_ops_t *object, uint32_t mode, uint8_t percent);
/* Calls `completion` with a record built from the arguments. */
void dmo_complete(usbman_completion_fn completion, uint32_t kind, uint32_t status, uint32_t device_id,
                  uint32_t connection_id, void *user, const void *data, uint32_t length);

/* Tracker server connection (operational tracker). */
dmo_ops_t *dravel_m7srv_instance_create(pul_handle_t *device, uint32_t device_id, dmo_create_result_t *result,
                                        usbman_sink_fn sink, const usbman_device_type_t *type);
/* Loopback: the same operations with no USB traffic. */
dmo_ops_t *generic_dmo_create(pul_handle_t *device, uint32_t device_id, dmo_create_result_t *result);
/* Firmware upgrade (tracker in upgrade mode). */
dmo_ops_t *fw_upgrade_dmo_create(pul_handle_t *device, uint32_t device_id, dmo_create_result_t *result,
                                 usbman_sink_fn sink, const usbman_device_type_t *type);

/* The legacy pipe server is not offered over USB: a fixed handle, nothing else. */
void *legacy_zvp_pipe_server_create(pul_handle_t *device, uint32_t device_id, usbman_log_fn log);
void legacy_zvp_pipe_server_destroy(void *handle);

#ifdef __cplusplus
}
#endif

#endif
