// Helpers of the IPC server shared by the runtime and the client library's build.
#include "foundation/qivra_build.h"
#include "ipc/pr_ipc_util.h"

#include <libgen.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cwctype>

namespace {

// Used for both the readlink buffer and the copy in platform_get_process_name_utf8, so any path
// get_process_path accepts fits the latter.
constexpr unsigned process_path_size = 4096;

} // namespace

namespace pr_ipc_util {

unsigned long get_current_thread_id() { return static_cast<unsigned long>(pthread_self()); }

} // namespace pr_ipc_util

bool get_process_path(char *buffer, unsigned size, unsigned process_id) {
    if (buffer == nullptr || size == 0) return false;
    char link[64];
    // Even the largest unsigned pid, "/proc/4294967295/exe", fits in 64 bytes.
    std::snprintf(link, sizeof link, "/proc/%u/exe", process_id);
    std::array<char, process_path_size> path{};
    // At most 4,095 bytes, so the path stays NUL-terminated; a path that fills them all may have
    // been cut and is refused.
    ssize_t length = readlink(link, path.data(), path.size() - 1);
    // readlink returns -1 on failure and writes no NUL; the zeroed array supplies the terminator,
    // and a length of 4,095 is refused as possibly cut.
    if (length <= 0 || static_cast<size_t>(length) >= path.size() - 1) return false;
    // The caller's buffer needs length + 1 bytes: a 10-character path needs size 11 or more.
    if (static_cast<unsigned>(length) >= size) return false;
    std::memcpy(buffer, path.data(), static_cast<size_t>(length) + 1);
    return true;
}

unsigned platform_get_process_name_utf8(unsigned process_id, char *buffer, unsigned size) {
    if (buffer == nullptr || size == 0) return 0;
    std::array<char, process_path_size> path{};
    if (!get_process_path(path.data(), static_cast<unsigned>(path.size()), process_id)) return 0;
    // POSIX basename may modify its argument, so it runs on this local copy.
    const char *name = basename(path.data());
    std::strncpy(buffer, name, size);
    // strncpy leaves no terminator when the name is `size` or longer; with "server" and size 4 the
    // buffer holds "ser" and 3 is returned.
    buffer[size - 1] = '\0';
    return static_cast<unsigned>(std::strlen(buffer));
}

bool atomic_compare_and_swap_pointer(void **target, void *replacement, void *expected) {
    // `expected` is a local copy: on failure the builtin writes the current value into it and it
    // is discarded, so callers learn only success or failure.
    return __atomic_compare_exchange_n(target, &expected, replacement, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

void msleep(unsigned milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000u); }

int platform_string_compare(const wchar_t *first, const wchar_t *second, bool ignore_case) {
    // The sign of the result follows wcscmp; wcscasecmp folds case by the current locale.
    return ignore_case ? wcscasecmp(first, second) : wcscmp(first, second);
}
