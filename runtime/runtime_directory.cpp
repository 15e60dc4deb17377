// Making a directory the runtime keeps files in, without ever taking a symbolic link for one.
#include "runtime/runtime_storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

extern "C" bool ensure_directory(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    // Trailing slashes would make lstat follow a symbolic link; strip them (but keep "/").
    std::string_view text(path);
    while (text.size() > 1 && text.back() == '/') {
        text.remove_suffix(1);
    }
    if (text.size() >= PATH_MAX) {
        return false;
    }
    char plain[PATH_MAX];
    std::memcpy(plain, text.data(), text.size());
    plain[text.size()] = '\0';

    if (mkdir(plain, 0755) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    struct stat status {};
    return lstat(plain, &status) == 0 && S_ISDIR(status.st_mode);
}
