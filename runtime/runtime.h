/* The runtime's start-up and shut-down, shared by the daemon and the console entries.
 *
 * Conventions: called from the main thread only. Failures during start-up are logged and leave
 * null members in the returned handle; `runtime_stop` skips them. Texts returned here live in
 * static buffers owned by this module. */
#ifndef QIVRA_RUNTIME_RUNTIME_H
#define QIVRA_RUNTIME_RUNTIME_H

#include "ipc/platmod.h"
#include "ipc/zozo.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Compiled-in configuration of the dravel platform. */
#define RUNTIME_MODEL_NAME "KX9BROAD205"
#define RUNTIME_SERIAL_NUMBER_PATTERN "KX9Q1*"
#define RUNTIME_USB_VENDOR_ID 0x3A7C
#define RUNTIME_USB_PRODUCT_ID 0x0120
#define RUNTIME_USB_PRODUCT_IDS_TEXT "0x120"
#define RUNTIME_VERSION "1.13.15.0_e6a2c73"
/* Storage base of the daemon when it runs as root. */
#define RUNTIME_ROOT_STORAGE_BASE "/var/opt/reverere/"

/* What start-up created; each member is null when it was not created. */
typedef struct runtime_t {
    platmod_t *platmod;
    zozo_t *zozo;
} runtime_t;

/* Chooses and creates the storage directory under `storage_base` (may be null or empty), starts
 * the log, warns about a conflicting USB service, creates the platform module and the IPC server
 * and starts the server. */
runtime_t runtime_start(const char *storage_base);
/* Exit status of a stop that left settings the disk refused unstored (each named in the log). */
#define RUNTIME_EXIT_UNSTORED 4

/* Stops and destroys in reverse order what `runtime_start` created, then the log. 0 when every
 * setting a client was answered for is on disk; RUNTIME_EXIT_UNSTORED when the disk still refused
 * some at the stop, so a restart reads older ones. */
int runtime_stop(runtime_t runtime);

/* The real user's home directory followed by "/.reverere/", looked up once; empty when the user
 * has no password entry or the text would not fit in 512 bytes. */
const char *get_default_storage_base(void);

/* Allocates the platform module's configuration (NULL stored on allocation failure).
 * `storage_directory` must outlive the module. */
void runtime_create_platform_config(platmod_create_config_t **config,
                                    const char *storage_directory);
/* Frees the record and sets `*config` to null; null and a null record are accepted. */
void runtime_free_platform_config(platmod_create_config_t **config);

/* Prints a warning on standard output for every process whose first argument is the USB service
 * "/usr/local/sbin/voviruvedodavuri"; advisory only. */
void warn_if_usb_service_running(void);
/* The same scan over `proc_root` (a "/proc"-like tree), printing to `out`; returns the number of
 * matching processes, or -1 when `proc_root` cannot be opened. */
int runtime_scan_for_usb_service(const char *proc_root, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
