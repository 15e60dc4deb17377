// Small helpers of the IPC server: thread ids for log lines, a two-mutex guard, random
// identifiers for a device's internal channel URLs, and process helpers.
#ifndef QIVRA_IPC_PR_IPC_UTIL_H
#define QIVRA_IPC_PR_IPC_UTIL_H

#include "foundation/qivra_build.h"

#include <cstdint>
#include <cwchar>

#include "foundation/sif/sif.h"

namespace pr_ipc_util {

// The calling thread's pthread id, as log lines print it.
unsigned long get_current_thread_id();

// Locks `first`, then `second`; unlocks in the reverse order. Either may be null (skipped).
class scoped_multilock_t {
public:
    scoped_multilock_t(sif_mutex *first, sif_mutex *second);
    ~scoped_multilock_t();
    scoped_multilock_t(const scoped_multilock_t &) = delete;
    scoped_multilock_t &operator=(const scoped_multilock_t &) = delete;

private:
    sif_mutex *first_;
    sif_mutex *second_;
};

// Holds one mutex for a scope; a null mutex is skipped (a record whose mutex could not be made
// runs unlocked).
class scoped_lock_t {
public:
    explicit scoped_lock_t(sif_mutex *mutex) : mutex_(mutex) {
        if (mutex_ != nullptr) sif_mutex_lock(mutex_);
    }
    ~scoped_lock_t() {
        if (mutex_ != nullptr) sif_mutex_unlock(mutex_);
    }
    scoped_lock_t(const scoped_lock_t &) = delete;
    scoped_lock_t &operator=(const scoped_lock_t &) = delete;

private:
    sif_mutex *mutex_;
};

// A fresh identifier text, NUL-terminated within `size` bytes: the kernel's random UUID without
// its line feed, or a formatted fallback of the same shape. Always true.
bool get_uuid(char *buffer, unsigned size);

// `get_uuid` reading the kernel's text from `path` (the fixed kernel file in `get_uuid`).
bool get_uuid_from(const char *path, char *buffer, unsigned size);

} // namespace pr_ipc_util

// The executable path of a process ("/proc/<pid>/exe"); false when unreadable or when it needs
// `size` bytes or more.
bool get_process_path(char *buffer, unsigned size, unsigned process_id);
// The executable's file name, cut to `size` - 1 characters; its length, 0 on failure.
unsigned platform_get_process_name_utf8(unsigned process_id, char *buffer, unsigned size);
bool atomic_compare_and_swap_pointer(void **target, void *replacement, void *expected);
void msleep(unsigned milliseconds);
int platform_string_compare(const wchar_t *first, const wchar_t *second, bool ignore_case);

#endif
