// Inside the settings store: the handler table, the file codec (which the fuzz target drives
// from memory) and the file system steps, each working on descriptors the caller owns.
#ifndef QIVRA_RUNTIME_PLATMOD_SETMAN_FILE_H
#define QIVRA_RUNTIME_PLATMOD_SETMAN_FILE_H

#include "runtime/platmod/setman.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

struct setman_handler_t {
    setman_handler_id_t id;
    const char *file_name;
    const char *temporary_name; // the file a commit writes before renaming it over file_name
    uint32_t min_payload;       // shorter payloads are not valid
    uint32_t version;
};

// The handler of `id`; null for an unknown id.
const setman_handler_t *setman_handler(setman_handler_id_t id);

// The length rules a file must meet before anything of its payload is read or allocated
// (64-bit, so no declared length can wrap): header 1..SETMAN_MAX_HEADER_BYTES, payload at most
// SETMAN_MAX_PAYLOAD_BYTES and at least the handler's minimum, file size exactly H + P + 8.
bool setman_file_lengths_ok(const setman_handler_t &handler, uint64_t header_length,
                            uint64_t payload_length, uint64_t file_size);

// Where a file is decoded from: `size` bytes, read piece by piece at offsets, so the loader reads
// a calibration straight into its buffer and the fuzz target decodes from memory through the
// same steps.
struct setman_source_t {
    uint64_t size;
    // Copies `length` bytes at `offset` into `out`; false when they cannot all be read.
    bool (*read)(void *context, uint64_t offset, uint8_t *out, size_t length);
    void *context;
};

enum class setman_decode_t { accepted, rejected, no_memory };

// Decodes a whole file. Accepted: `out` holds the value; its calibration data is a new
// allocation, made only after every length was checked against the size, and released with
// `setman_value_free`. Otherwise `out` is left holding nothing to free.
setman_decode_t setman_file_decode(const setman_handler_t &handler, const setman_source_t &source,
                                   setman_value_t &out);
setman_decode_t setman_file_decode(const setman_handler_t &handler, std::span<const uint8_t> file,
                                   setman_value_t &out);

// The file for `value` in two pieces written one after the other: the head (header length 4, the
// version as a u32, payload length, and a calibration's id) and the tail, which refers to the
// value's own bytes (calibration data, or the nine floats).
struct setman_file_pieces_t {
    std::array<uint8_t, 16> head;
    size_t head_size;
    std::span<const uint8_t> tail;
};
setman_file_pieces_t setman_file_encode(const setman_handler_t &handler,
                                        const setman_value_t &value);

// Copies `from` into `to`, the calibration data into a new allocation; false when it cannot be
// allocated (`to` is then left holding nothing to free).
bool setman_value_copy(const setman_value_t &from, setman_value_t &to);
// Replaces `to` (which owns its data) by a copy of `from`; a calibration buffer of the same size
// is reused. False when memory runs out (`to` is then unchanged).
bool setman_value_assign(setman_value_t &to, const setman_value_t &from);

// File system steps. Descriptors are the caller's; failures return an errno value (0 = done).

// Opens the base directory ("" = none: -1 with ENOENT), never following a symbolic link at its
// last component, and makes it again first (0755, the last component only) when `create` and it
// is missing: a descriptor, or -1 with errno set.
int setman_open_base_directory(std::string_view base, bool create);
// Opens the device directory `name` below `base_fd`, making it 0755 first when `create`; a
// symbolic link or a non-directory at the name is refused. A descriptor, or -1 with errno set.
int setman_open_device_directory(int base_fd, const char *name, bool create);

enum class setman_load_t { loaded, missing, invalid, no_memory };
// Loads the handler's file below `directory`: a regular file, opened without following a link or
// blocking on a FIFO, its lengths checked against its size before its bytes are read.
setman_load_t setman_load_file(int directory, const setman_handler_t &handler,
                               setman_value_t &out);
// Writes `pieces` as the handler's file: a new temporary file, synced, renamed over the file, the
// directory synced. A failure removes the temporary file and leaves the old file as it was.
int setman_write_file(int directory, const setman_handler_t &handler,
                      const setman_file_pieces_t &pieces);
// Removes the handler's file (none at all is success) and syncs the directory.
int setman_remove_file(int directory, const setman_handler_t &handler);
// Removes a temporary file a killed writer left behind.
void setman_remove_temporary_file(int directory, const setman_handler_t &handler);

#endif
