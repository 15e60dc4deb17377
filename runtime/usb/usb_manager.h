/* USB manager: owns every attached tracker, reports arrivals and removals, runs device requests.
 *
 * Conventions: a process-wide singleton. `usbman_start` copies the device-type table; the
 * firmware package a type entry points to must stay valid until `usbman_stop` returns. Requests
 * return a `usbman_request_result_t` at once; a posted request ends in exactly one call of its
 * completion callback (unless it is still queued when the manager stops): on the device's worker
 * thread, which runs the device's requests in order, or on the manager thread "usbman_thread"
 * for a device that is gone. Data callbacks get received bytes (kind 3) on the device's reader
 * thread and the closing of a connection (kind 1) on its worker thread. Device events come on
 * the manager thread: a device's "added" once its worker set it up, its "removed" once its
 * worker let go of it. Records handed to callbacks are valid only during the call. Callbacks
 * must not block, and must not call `usbman_start` or `usbman_stop` (stop joins those threads).
 * Runtime only. */
#ifndef QIVRA_RUNTIME_USB_USB_MANAGER_H
#define QIVRA_RUNTIME_USB_USB_MANAGER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USBMAN_MAX_TYPES 8
#define USBMAN_MAX_PRODUCT_IDS 8
#define USBMAN_MAX_DEVICES 16
#define USBMAN_FIRST_DEVICE_ID 50u
#define USBMAN_TEXT_SIZE 64

typedef enum usbman_match_kind_t {
    USBMAN_MATCH_PRODUCT_RANGE = 0,   /* product_ids[0] <= id <= product_ids[1] */
    USBMAN_MATCH_PRODUCT_LIST = 1,    /* one of the first min(count, 8) ids */
} usbman_match_kind_t;

typedef enum usbman_mode_kind_t {
    USBMAN_MODE_FIRMWARE_UPGRADE = 0,
    USBMAN_MODE_TRACKER_SERVER = 1,
    USBMAN_MODE_LOOPBACK = 2,
} usbman_mode_kind_t;

typedef struct usbman_device_type_t {
    uint16_t vendor_id;
    uint32_t match_kind;                       /* usbman_match_kind_t */
    uint16_t product_ids[USBMAN_MAX_PRODUCT_IDS];
    uint32_t product_id_count;
    char serial_pattern[USBMAN_TEXT_SIZE];     /* glob: '*' any run, '?' one character */
    uint32_t mode_kind;                        /* usbman_mode_kind_t */
    uint32_t reserved;
    const uint8_t *package;                    /* firmware package, may be null */
    uint32_t package_size;                     /* 0: no package */
    char embedded_version[USBMAN_TEXT_SIZE];   /* empty: no version check */
    /* Firmware-upgrade entries: how long a tracker told to leave upgrade mode (or gone during
     * its download) has to come back operational; 0: USBMAN_RETURN_LIMIT_MS. */
    uint32_t return_limit_ms;
} usbman_device_type_t;

/* The time a tracker gets to come back operational after an upgrade: as long as the download
 * grants the tracker for its manifest phase (300 polls of 500 ms). */
#define USBMAN_RETURN_LIMIT_MS 150000u
/* Downloads a tracker gets per plug: the first and one more after a failure. */
#define USBMAN_UPGRADE_ATTEMPTS 2u

typedef struct usbman_type_table_t {
    const usbman_device_type_t *entries;
    uint32_t count;                            /* 0 to 8 */
} usbman_type_table_t;

typedef enum usbman_device_mode_t {
    USBMAN_DEVICE_MODE_NONE = 0,               /* open failure */
    USBMAN_DEVICE_MODE_UPGRADE = 1,
    USBMAN_DEVICE_MODE_OPERATIONAL = 2,
} usbman_device_mode_t;

typedef struct usbman_device_event_t {
    uint32_t device_id;
    uint16_t vendor_id;
    uint16_t product_id;
    uint32_t mode;                             /* usbman_device_mode_t */
    char serial[64];
} usbman_device_event_t;

typedef enum usbman_event_kind_t {
    USBMAN_EVENT_ADDED = 0,
    USBMAN_EVENT_REMOVED = 1,
    USBMAN_EVENT_OPEN_FAILED = 2,
} usbman_event_kind_t;

typedef enum usbman_completion_kind_t {
    USBMAN_COMPLETION_CONNECT = 0,
    USBMAN_COMPLETION_DISCONNECTED = 1,
    USBMAN_COMPLETION_WRITE = 2,
    USBMAN_COMPLETION_DATA = 3,
    USBMAN_COMPLETION_TIMESTAMP = 4,
    USBMAN_COMPLETION_TEXT = 5,
    USBMAN_COMPLETION_PROGRESS = 6,
} usbman_completion_kind_t;

typedef enum usbman_status_t {
    USBMAN_STATUS_OK = 0,
    USBMAN_STATUS_NO_DEVICE = 2,
    USBMAN_STATUS_NO_CONNECTION = 3,
    USBMAN_STATUS_FAILED = 5,                  /* failed, or not offered by the device's mode */
} usbman_status_t;

typedef enum usbman_request_result_t {
    USBMAN_REQUEST_POSTED = 0,
    USBMAN_REQUEST_BAD_ARGUMENT = 1,
    USBMAN_REQUEST_NOT_RUNNING = 4,
    USBMAN_REQUEST_POST_FAILED = 5,
} usbman_request_result_t;

typedef struct usbman_completion_t {
    uint32_t kind;                             /* usbman_completion_kind_t */
    uint32_t status;                           /* usbman_status_t */
    uint32_t device_id;
    uint32_t connection_id;
    void *user_data;                           /* the requester's, or the owner for data records */
    const void *data;                          /* kind 4: the u64 device time */
    uint32_t length;
} usbman_completion_t;

typedef void (*usbman_event_fn)(uint32_t kind, void *user, const usbman_device_event_t *event);
typedef int (*usbman_query_fn)(void *user);   /* kept, never called */
typedef void (*usbman_log_fn)(int level, const char *text, void *user);
typedef void (*usbman_completion_fn)(const usbman_completion_t *record);

/* Names and texts of the enumerations ("USBMAN_STATUS_OK"); unknown values give "UNKNOWN". */
const char *usbman_status_name(int status);
const char *usbman_request_result_name(int result);
const char *usbman_completion_kind_name(int kind);

bool usbman_start(usbman_event_fn on_event, usbman_query_fn query, void *query_user, usbman_log_fn log,
                  void *log_user, void *event_user, const usbman_type_table_t *table);
int usbman_stop(void);   /* 1 when it stopped a running manager, 0 when none ran */
/* Says that a stop follows (any thread, also before the stop's joins): a tracker's takeover still
 * reading past what an earlier host left ends at once, so no stop waits for it. `usbman_start`
 * clears it. `usbman_stop_asked` is read by the device objects on their workers. */
void usbman_stop_soon(void);
bool usbman_stop_asked(void);

/* `data_fn` receives the connection's bytes and its closing, with `owner` as user data. */
int usbman_connect(uint32_t device_id, void *owner, usbman_completion_fn data_fn, void *user,
                   usbman_completion_fn completion);
int usbman_disconnect(uint32_t device_id, uint32_t connection_id, void *user, usbman_completion_fn completion);
/* `bytes` must stay valid until the completion callback has run. */
int usbman_write(uint32_t device_id, uint32_t connection_id, const uint8_t *bytes, uint32_t length, void *user,
                 usbman_completion_fn completion);
int usbman_timestamp(uint32_t device_id, void *user, usbman_completion_fn completion);

/* Whole-text glob match of a serial number (bounded work for any pattern). */
bool usbman_match_serial(const char *pattern, const char *serial);
/* Whether `entry` accepts the vendor, product and serial of a device. */
bool usbman_type_matches(const usbman_device_type_t *entry, uint16_t vendor, uint16_t product, const char *serial);

#ifdef __cplusplus
}
#endif

#endif
