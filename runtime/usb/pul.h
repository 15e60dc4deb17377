/* USB access layer: libudev enumeration and hot-plug, usbdevfs device I/O and asynchronous reads.
 *
 * Conventions: every function returns a `pul_result_t` (or a pointer that is null on failure);
 * outputs come last. The layer is a process-wide singleton: `pul_start` before use, `pul_stop`
 * after. Open devices are slots of the layer (`pul_handle_t*`), valid until `pul_device_close`.
 * A device's asynchronous requests are used by one thread at a time (its reader submits and
 * reaps); `pul_request_signal` is the only call another thread may make on them. Time-outs of
 * transfers count milliseconds. The hot-plug callback runs on the layer's monitor thread.
 * Runtime only. */
#ifndef QIVRA_RUNTIME_USB_PUL_H
#define QIVRA_RUNTIME_USB_PUL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum pul_result_t {
    PUL_OK = 0,
    PUL_BAD_ARGUMENT = 1,
    PUL_BUSY = 2,              /* not started, no free slot, or already in that state */
    PUL_SYSTEM_ERROR = 3,
    PUL_NOT_CLAIMED = 4,
    PUL_OPEN_FAILED = 5,
    PUL_CONTROL_FAILED = 7,
    PUL_UDEV_FAILED = 8,
} pul_result_t;

/* Name ("PUL_OK") and text of a result; unknown values give "PUL_UNKNOWN" / "unknown result". */
const char *pul_result_name(int result);
const char *pul_result_text(int result);

#define PUL_MAX_DEVICES 50        /* records of one enumeration */
#define PUL_MAX_OPEN 20           /* open-device slots */
#define PUL_MAX_INTERFACES 4      /* claimed interfaces per open device */
#define PUL_MAX_VENDORS 8
#define PUL_MAX_TRANSFER 16384    /* bulk piece and bulk-IN buffer limit */
#define PUL_MAX_TIMEOUT_MS 3600000u
#define PUL_CONTROL_TIMEOUT_MS 1000u
#define PUL_BULK_TIMEOUT_MS 3000u

typedef struct pul_device_t {
    uint16_t vendor_id;
    uint16_t product_id;
    uint8_t device_class;
    uint8_t device_protocol;
    uint8_t device_subclass;
    char serial[64];          /* NUL-terminated, at most 63 characters */
    char devnode[140];        /* NUL-terminated path */
} pul_device_t;

typedef struct pul_device_list_t {
    pul_device_t devices[PUL_MAX_DEVICES];
    uint32_t count;
} pul_device_list_t;

typedef struct pul_vendor_filter_t {
    uint16_t vendor_ids[PUL_MAX_VENDORS];
    uint32_t count;           /* only the first min(count, 8) ids count; 0 keeps nothing */
} pul_vendor_filter_t;

typedef struct pul_control_setup_t {
    uint8_t request_type;     /* bmRequestType */
    uint8_t request;          /* bRequest */
    uint16_t value;
    uint16_t index;
    uint16_t length;          /* wLength: bytes `data` holds (OUT) or can take (IN) */
    void *data;               /* may be null when length is 0 */
} pul_control_setup_t;

typedef enum pul_request_kind_t {
    PUL_REQUEST_BULK_IN = 1,
    PUL_REQUEST_TIMEOUT = 2,
    PUL_REQUEST_WAKEUP = 3,
} pul_request_kind_t;

typedef struct pul_bulk_result_t {
    uint8_t *buffer;
    uint32_t received;
    uint32_t status;          /* 0 success, PUL_CONTROL_FAILED (7) failed */
    uint8_t endpoint;
} pul_bulk_result_t;

typedef struct pul_handle_t pul_handle_t;     /* an open device (a slot of the layer) */
typedef struct pul_request_t pul_request_t;   /* an asynchronous request */

typedef void (*pul_hotplug_callback)(void);
typedef void (*pul_power_callback)(uint32_t event);

/* Lifecycle and enumeration. */
int pul_start(void);
int pul_stop(void);
/* Lists the "usb_device" entries whose vendor passes `filter` (at most 50); the list may be empty. */
int pul_enumerate_devices(const pul_vendor_filter_t *filter, pul_device_list_t *out);
/* Same vendor id, product id and device node. */
bool pul_device_equal(const pul_device_t *a, const pul_device_t *b);
int pul_device_find(const pul_device_list_t *list, const pul_device_t *device);  /* index or -1 */
int pul_device_copy(const pul_device_t *from, pul_device_t *to);

/* Devices. */
/* PUL_OPEN_FAILED leaves errno as the node's open(2) set it. */
int pul_device_open(const pul_device_t *device, pul_handle_t **out);
int pul_device_close(pul_handle_t *handle);
const pul_device_t *pul_device_info(const pul_handle_t *handle);   /* the record it was opened from */
int pul_interface_claim(pul_handle_t *handle, int interface_number);
int pul_interface_release(pul_handle_t *handle, int interface_number);
/* Synchronous control transfer (1000 ms); `transferred` may be null. */
int pul_device_control_transfer(pul_handle_t *handle, const pul_control_setup_t *setup, int *transferred);
/* Synchronous bulk OUT in pieces of at most 16384 bytes (3000 ms each); length <= 0 sends nothing. */
int pul_device_bulk_transfer(pul_handle_t *handle, uint8_t endpoint, const void *bytes, int length);
/* Reads the device clock: method 1 one vendor request, 0 the older two-request method.
 * Returns 1 on success, 0 on failure. */
int pul_ctrl1_timestamp_get(pul_handle_t *handle, uint32_t method, uint64_t *out);

/* Asynchronous requests. A bulk-IN buffer belongs to the caller and must outlive the request. */
pul_request_t *pul_request_create_bulk_in(pul_handle_t *handle, uint32_t user, uint8_t endpoint,
                                          uint8_t *buffer, uint32_t length);
/* A time-out request completes `milliseconds` after it was submitted unless reaped otherwise. */
pul_request_t *pul_request_create_timeout(pul_handle_t *handle, uint32_t user, uint32_t milliseconds);
pul_request_t *pul_request_create_wakeup(pul_handle_t *handle, uint32_t user);
int pul_request_submit(pul_request_t *request);
/* Waits for the next completed request of the device; null when nothing is pending or on failure. */
pul_request_t *pul_request_reap(pul_handle_t *handle);
int pul_request_signal(pul_request_t *wakeup);   /* any thread */
int pul_request_get_user(const pul_request_t *request, uint32_t *out);
int pul_request_get_kind(const pul_request_t *request, uint32_t *out);
int pul_request_get_result(const pul_request_t *request, pul_bulk_result_t *out);
int pul_request_destroy(pul_request_t *request);

/* Hot-plug monitor: `callback` runs on the monitor thread for every "usb_device" event. */
bool pul_monitor_start(pul_hotplug_callback callback);
int pul_monitor_stop(void);   /* 1 when a monitor was stopped, 0 when none ran */
/* Only the registration is recorded; no power event is ever delivered. */
int pul_register_power_callback(pul_power_callback callback);
int pul_unregister_power_callback(void);

#ifdef __cplusplus
}
#endif

#endif
