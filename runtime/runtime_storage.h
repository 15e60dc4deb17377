/* The runtime's storage directory: where its log files and per-device settings live.
 *
 * The directory is process-wide state, chosen once by the main thread during start-up before any
 * other thread runs, and read afterwards. */
#ifndef QIVRA_RUNTIME_RUNTIME_STORAGE_H
#define QIVRA_RUNTIME_RUNTIME_STORAGE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RUNTIME_STORAGE_DIRECTORY_SIZE 512

/* True when `path` was created (mode 0755, last component only) or already is a directory.
 * A symbolic link is never taken for a directory, even when it leads to one. */
bool ensure_directory(const char *path);

/* Chooses the storage directory for `base` and creates it: the base (made when only its last
 * component is missing), a "/" unless it ends with one, the model name and "/". True when that
 * directory is there and this process may write in it. Otherwise there is no storage directory
 * (empty text) and `runtime_storage_problem` says why: a null or empty base, a base that cannot be
 * made or is no directory (a symbolic link is never taken for one), a base too long, a read-only
 * or unwritable directory. Nothing is ever chosen outside the base: without one the runtime keeps
 * its settings in memory and its log on standard output. */
bool runtime_select_storage_directory(const char *base);

/* The chosen directory, ending with "/"; empty when there is none. */
const char *runtime_storage_directory(void);

/* Why there is no storage directory ("<path>: <reason>"); empty when there is one. */
const char *runtime_storage_problem(void);

#ifdef __cplusplus
}
#endif

#endif
