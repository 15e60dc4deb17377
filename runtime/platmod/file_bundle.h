/* File bundles: the one byte block in which a tracker sends several named files (its log files
 * or its diagnostic images), unpacked into a list of entries that own copies of the files.
 *
 * Entry on the wire, entries back to back:
 *
 *   offset  size  field
 *   0       255   file name, NUL-padded (scrambled)
 *   255     4     u32 size of the file's bytes, big-endian
 *   259     4     u32 error, big-endian (0 = the file is good)
 *   263     size  the file's bytes (scrambled)
 *
 * Layout 1 starts with the first entry; name bytes and file bytes are XORed with fixed one-byte
 * masks. Layout 2 starts with a four-byte tag and a big-endian u32 seed (0: a fixed fallback
 * seed); every byte after it is XORed with the low byte of successive xorshift32 (13, 17, 5)
 * states. The constants are in file_bundle_constants.h.
 *
 * The functions are reentrant; a bundle belongs to one thread at a time. */
#ifndef QIVRA_RUNTIME_PLATMOD_FILE_BUNDLE_H
#define QIVRA_RUNTIME_PLATMOD_FILE_BUNDLE_H

#include "runtime/platmod/file_bundle_constants.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FILE_BUNDLE_NAME_SIZE 256
/* The error of an entry whose announced size ran past the end of the block. */
#define FILE_BUNDLE_ERROR_TRUNCATED 0xffffu

typedef enum file_bundle_result_t {
    FILE_BUNDLE_OK = 0,
    FILE_BUNDLE_INVALID_ARGUMENT = 1, /* null bundle, or null buffer with a nonzero length */
    FILE_BUNDLE_NO_MEMORY = 2,        /* the list holds the entries unpacked before it */
} file_bundle_result_t;

typedef struct file_bundle_entry_t {
    char name[FILE_BUNDLE_NAME_SIZE]; /* at most 254 characters, always NUL-terminated */
    uint32_t size;
    uint32_t error; /* 0 good; FILE_BUNDLE_ERROR_TRUNCATED with size 0 for a cut last entry */
    uint8_t *data;  /* `size` bytes, the entry's own allocation; null when size is 0 */
} file_bundle_entry_t;

typedef struct file_bundle_t {
    uint32_t layout; /* 1 or 2 */
    uint32_t count;
    file_bundle_entry_t *entries; /* `count` entries, the bundle's own allocation */
    uint32_t capacity;            /* entries allocated */
} file_bundle_t;

/* Layout 1, no entries. */
void file_bundle_init(file_bundle_t *bundle);

/* Unpacks `length` bytes at `buffer` into `bundle`, which it first sets up as `file_bundle_init`
 * does, without freeing what the bundle held (free it first to reuse one). A block too short for
 * one entry gives no entries; trailing bytes shorter than an entry header are ignored; a last
 * entry announcing more bytes than remain is kept with size 0 and FILE_BUNDLE_ERROR_TRUNCATED.
 * FILE_BUNDLE_NO_MEMORY ends the unpacking with the entries so far. Whatever the result, the
 * bundle is to be released with `file_bundle_free`. */
file_bundle_result_t file_bundle_parse(file_bundle_t *bundle, const uint8_t *buffer, size_t length);

/* Frees every entry's bytes and the list and leaves the bundle as `file_bundle_init` does; takes
 * a bundle in any state those functions leave it (also one freed before) and a null bundle. */
void file_bundle_free(file_bundle_t *bundle);

#ifdef __cplusplus
}
#endif

#endif
