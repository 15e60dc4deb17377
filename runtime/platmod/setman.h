/* Settings store "setman": per tracker, the last calibration and screen plane the runtime set,
 * kept in memory and in two files of the tracker's directory under the storage base, so that a
 * tracker attached again gets them back.
 *
 * Conventions: every status-returning function returns a `setman_error_t`; outputs come last. One
 * store per process; every function may be called from any thread. An operation on a device
 * takes that device's locks alone and never waits for a disk: a commit or a removal only queues
 * its change, and the store's writer thread makes it on disk (a caller that must answer only once
 * its value is on disk waits for that with `setman_wait_stored`, a bounded wait). A value the same as the one stored writes nothing,
 * and values committed faster than the disk takes them coalesce, the latest written. No
 * function calls out while holding a lock except the log function set with `setman_set_log`.
 * Values handed in are copied; values handed out are copies the caller owns
 * (`setman_value_free`).
 *
 * Storage: the tracker's directory is the base followed by the device name (made 0755); its files
 * are "calibration.setpm" and "screenplane.setpm":
 *
 *   offset  size  field (little-endian)
 *   0       4     header length H, written as 4 (a file is loaded with 1 <= H <= 0x100000)
 *   4       H     header; first byte the handler's version (1), written as a u32
 *   4+H     4     payload length P (<= 0x1000000)
 *   8+H     P     payload: calibration = u32 id + data (P >= 4); screen plane = 9 floats (P >= 36)
 *
 * A file is loaded only when its size is exactly H + P + 8 and it is a regular file reached
 * without following a symbolic link. The writer writes a temporary file beside the old one, syncs
 * it, renames it over the old one and syncs the directory, so a kill at any instant leaves either
 * the old or the new file; temporary files a kill left behind are removed when the device is
 * opened, never loaded. */
#ifndef QIVRA_RUNTIME_PLATMOD_SETMAN_H
#define QIVRA_RUNTIME_PLATMOD_SETMAN_H

#include "ipc/platmod.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SETMAN_MAX_DEVICES 20
/* Device names are cut to this many characters, for the entry and its directory alike. */
#define SETMAN_DEVICE_NAME_MAX 19
/* No entry: what `setman_open` hands out when it fails. */
#define SETMAN_INVALID_HANDLE (-1)
/* Base directories of this many characters or more are not used (nothing is stored). */
#define SETMAN_BASE_PATH_MAX 4095
#define SETMAN_VERSION 1u
#define SETMAN_MAX_HEADER_BYTES 0x100000u
#define SETMAN_MAX_PAYLOAD_BYTES 0x1000000u
#define SETMAN_SCREEN_PLANE_FLOATS 9
/* The largest calibration data a file can carry (its payload also holds the u32 id). */
#define SETMAN_MAX_CALIBRATION_BYTES (SETMAN_MAX_PAYLOAD_BYTES - 4u)

typedef enum setman_error_t QIVRA_U32_ENUM {
    SETMAN_ERROR_NO_ERROR = 0,
    SETMAN_ERROR_DIRECTORY = 1,     /* setman_init: the base directory cannot be made */
    SETMAN_ERROR_NOT_OPEN = 2,      /* the handle names no open entry (such as -1) */
    SETMAN_ERROR_WRITE_FAILED = 5,  /* the file could not be written or removed (logged) */
    SETMAN_ERROR_NO_FREE_ENTRY = 7, /* every entry is held by a device present or by writes of
                                       a closed one that have not landed yet */
    SETMAN_ERROR_NOT_VALID = 8,     /* nothing stored for the device and setting */
    SETMAN_ERROR_NO_MEMORY = 12,    /* a copy of the value could not be allocated */
    SETMAN_ERROR_INVALID_ARGUMENT = 22, /* null pointer, unknown handler, value of another
                                           handler, oversized calibration, or a device name that
                                           is not plain */
} setman_error_t;

/* "SETMAN_ERROR_NO_ERROR" ... "SETMAN_ERROR_INVALID_ARGUMENT"; "SETMAN_ERROR_UNKNOWN" otherwise. */
const char *setman_error_name(setman_error_t error);

/* The settings, in the order of the store's handler table. */
typedef enum setman_handler_id_t QIVRA_U32_ENUM {
    SETMAN_HANDLER_CALIBRATION = 0,  /* "calibration.setpm" */
    SETMAN_HANDLER_SCREEN_PLANE = 1, /* "screenplane.setpm" */
} setman_handler_id_t;
#define SETMAN_HANDLER_COUNT 2

typedef struct setman_calibration_t {
    uint32_t size;
    uint8_t *data; /* `size` bytes; null when size is 0 */
    uint32_t id;
} setman_calibration_t;

/* The unit passed to `setman_store` and handed out by `setman_fetch`. The screen plane holds the
 * display area's third point (x, y, z), then its first, then its second. */
typedef struct setman_value_t {
    setman_handler_id_t handler_id;
    union {
        setman_calibration_t calibration;
        float screen_plane[SETMAN_SCREEN_PLANE_FLOATS];
    } u;
} setman_value_t;

/* Frees the calibration data of a value `setman_fetch` filled and clears the pointer and size;
 * nothing for a screen plane or a null value. Safe to call twice. */
void setman_value_free(setman_value_t *value);

/* Where the store logs (writes that start failing, refused names and files at warning level,
 * writes that work again at information level); null logs nothing, which is the start state. `text` is valid only during the call,
 * which may be made on the writer thread and with locks of the store held: the function must not
 * call the store. Once this returns, the previous function is not called any more. */
void setman_set_log(platmod_log_func_t log, void *user);

/* Writes what the entries have pending (as `setman_stop`), then empties every entry and sets the
 * base directory. Null or empty base: no base. A base that is neither a directory nor can be
 * made (0755, last component, never through a symbolic link), or of SETMAN_BASE_PATH_MAX
 * characters or more: SETMAN_ERROR_DIRECTORY, no base. Otherwise the base, with "/" added when
 * it lacks one. Without a base, entries open with nothing loaded and their values live in
 * memory only: nothing is written anywhere (never in the current directory). */
setman_error_t setman_init(const char *base);

/* Opens the entry of device `name` (a serial number) into `handle`. Only a plain name opens an
 * entry: letters, digits, '.', '_', '-', neither empty nor "." nor ".."; anything else gives
 * SETMAN_INVALID_HANDLE and SETMAN_ERROR_INVALID_ARGUMENT, logged, with nothing made. An entry
 * under the same (cut) name that is open, or closed with writes still pending, is handed out
 * again without reloading (its values are newer than its files) and counts one more holder.
 * Else a free entry is taken (one never used, or one closed whose writes all landed), the device
 * directory made or accepted and both files loaded: a missing or invalid file leaves that setting
 * not valid; a directory that cannot be made loads nothing but still opens the entry. So a device
 * that comes back after its entry was given back reads its files again. When every entry is
 * held, the open first waits for the writes already on their way (as `setman_flush`); no free
 * entry then (every one held by a device present or by writes that failed and wait for their
 * retry): SETMAN_INVALID_HANDLE, SETMAN_ERROR_NO_FREE_ENTRY, logged. */
setman_error_t setman_open(const char *name, int32_t *handle);

/* The device of `handle` is gone: one holder less. The entry's pending writes still land (the
 * writer keeps trying them, as for an open entry); once the last holder closed it and they all
 * landed, the entry is free for any device. Operations on the handle give SETMAN_ERROR_NOT_OPEN
 * once no holder is left. SETMAN_ERROR_NOT_OPEN when the handle names no open entry. */
setman_error_t setman_close(int32_t handle);

/* Copies `value` (whose handler_id must equal `handler_id`) into the entry's pending slot; the
 * committed value, which fetch hands out, is unchanged until `setman_commit`. A calibration
 * above SETMAN_MAX_CALIBRATION_BYTES is refused (SETMAN_ERROR_INVALID_ARGUMENT): it could never
 * be loaded again. */
setman_error_t setman_store(int32_t handle, setman_handler_id_t handler_id,
                            const setman_value_t *value);

/* Makes the pending value the committed one, which fetch hands out from now on, and queues its
 * file for the writer; returns without waiting for the disk. A commit with nothing stored since
 * the last commit, or of the value already committed, writes nothing (a value whose last write
 * failed is queued again). A write that fails stays pending: the value stays committed in memory,
 * so the running tracker keeps it, and the writer tries its file again (its latest value) at every
 * pass, on a timer and at the stop until it lands; `setman_flush` reports the failure meanwhile.
 * Writes that start failing are logged once at warning level, and once more when they work
 * again. */
setman_error_t setman_commit(int32_t handle, setman_handler_id_t handler_id);

/* Waits until every write and removal queued before the call has landed or failed (failed ones
 * are tried again later all the same):
 * SETMAN_ERROR_WRITE_FAILED when the last try for some file failed (and none is queued since),
 * else SETMAN_ERROR_NO_ERROR. */
setman_error_t setman_flush(void);

/* Waits until the committed value of the setting (or its removal) has been tried on disk by the
 * writer, for at most `timeout_ms` milliseconds, so that a caller can answer a value as kept only
 * once a crash can no longer take it back. SETMAN_ERROR_NO_ERROR when the file is as memory says
 * (and for an entry without files, whose values live in memory only); SETMAN_ERROR_WRITE_FAILED
 * when the try failed or has not ended in time: the value stays committed and pending, and the
 * writer goes on trying it. The write itself is still the writer's, so values committed by
 * several callers meanwhile still coalesce into one write. */
setman_error_t setman_wait_stored(int32_t handle, setman_handler_id_t handler_id, uint32_t timeout_ms);

/* Writes what is pending, then ends the writer thread (a later commit starts it again). Called
 * when the platform module stops, and before a process forks a child that uses the store.
 * Settings the disk still refuses then are logged at warning level, one line per device naming
 * what it loses, and counted for `setman_unstored_at_stop`. */
void setman_stop(void);

/* How many settings the last stop (or init) left unstored on disk: values a restart will not
 * read. 0 when everything landed. */
uint32_t setman_unstored_at_stop(void);

/* Copies the committed value into `out`; the caller frees it with `setman_value_free`.
 * SETMAN_ERROR_NOT_VALID when nothing is committed (or it was removed). */
setman_error_t setman_fetch(int32_t handle, setman_handler_id_t handler_id, setman_value_t *out);

/* Marks the setting not valid and queues the removal of its file for the writer; returns without
 * waiting for the disk. Nothing stored and no file: nothing is queued. A removal that fails is
 * tried again as a failed write is; `setman_flush` reports it. */
setman_error_t setman_remove(int32_t handle, setman_handler_id_t handler_id);

/* True when the entry's directory was read as it was opened. False for a store without a base
 * (values in memory only) and for a directory that could not be opened: there a setting that is
 * not committed says nothing of what the disk holds. */
bool setman_read_from_disk(int32_t handle);

/* True when a calibration with a nonzero id is committed for the entry. */
bool has_saved_nonzero_calibration_id(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif
