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

/* Chooses the storage directory for `base` (may be null or empty) and creates it: the base, a
 * "/" unless it ends with one, the model name and "/"; the relative model-name directory when the
 * base is missing or cannot be made; the current directory (empty text) when the base is too long
 * or the chosen directory cannot be made. */
void runtime_select_storage_directory(const char *base);

/* The chosen directory: empty for the current directory, otherwise ending with "/". */
const char *runtime_storage_directory(void);

#ifdef __cplusplus
}
#endif

#endif
