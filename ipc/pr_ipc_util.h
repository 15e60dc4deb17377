// Small helpers of the IPC server: thread ids for log lines and process helpers.
#ifndef QIVRA_IPC_PR_IPC_UTIL_H
#define QIVRA_IPC_PR_IPC_UTIL_H

#include "foundation/qivra_build.h"

#include <cstdint>
#include <cwchar>

namespace pr_ipc_util {

// The calling thread's pthread id, as log lines print it.
unsigned long get_current_thread_id();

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
