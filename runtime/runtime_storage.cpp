// Choosing and creating the runtime's storage directory, and the default storage base.
#include "runtime/runtime.h"
#include "runtime/runtime_storage.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

char storage_directory[RUNTIME_STORAGE_DIRECTORY_SIZE];
char storage_problem[RUNTIME_STORAGE_DIRECTORY_SIZE + 128];

constexpr std::string_view default_base_suffix = "/.reverere/";
constexpr std::string_view model_directory = RUNTIME_MODEL_NAME "/";

// Why `path` cannot serve as a directory to keep files in, from the errno of a failed
// ensure_directory or access check.
void set_problem(std::string_view path, int error) {
    const char *why = error == EEXIST ? "not a directory" : std::strerror(error);
    std::snprintf(storage_problem, sizeof storage_problem, "%.*s: %s", int(path.size()), path.data(), why);
}

// The directory is made or there, and files can be made in it (a read-only file system, or a
// directory of another user, is no place to keep anything).
bool usable_directory(const char *path) {
    if (!ensure_directory(path)) {
        set_problem(path, errno);
        return false;
    }
    if (faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) != 0) {
        set_problem(path, errno);
        return false;
    }
    return true;
}

} // namespace

extern "C" bool runtime_select_storage_directory(const char *base) {
    storage_directory[0] = '\0';
    storage_problem[0] = '\0';
    if (base == nullptr || base[0] == '\0') {
        std::snprintf(storage_problem, sizeof storage_problem, "no storage base (the user has no home directory)");
        return false;
    }
    const std::string_view text(base);
    // Base, "/", model name, "/" must fit with its terminator.
    if (text.size() + 1 + model_directory.size() > RUNTIME_STORAGE_DIRECTORY_SIZE - 1) {
        set_problem(text, ENAMETOOLONG);
        return false;
    }
    if (!usable_directory(base)) {
        return false;
    }
    char chosen[RUNTIME_STORAGE_DIRECTORY_SIZE];
    std::snprintf(chosen, sizeof chosen, "%s%s%s", base, text.back() == '/' ? "" : "/", model_directory.data());
    if (!usable_directory(chosen)) {
        return false;
    }
    std::memcpy(storage_directory, chosen, sizeof storage_directory);
    return true;
}

extern "C" const char *runtime_storage_directory(void) { return storage_directory; }

extern "C" const char *runtime_storage_problem(void) { return storage_problem; }

extern "C" const char *get_default_storage_base(void) {
    // Looked up once; later calls reuse the text. A user without a password entry (or with an
    // empty home) gets the empty base: nothing is stored.
    static const char *const base = [] {
        static char text[RUNTIME_STORAGE_DIRECTORY_SIZE];
        long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
        struct passwd entry {};
        struct passwd *found = nullptr;
        while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
               buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
        }
        if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0' &&
            std::strlen(found->pw_dir) + default_base_suffix.size() <= sizeof text - 1) {
            std::snprintf(text, sizeof text, "%s%s", found->pw_dir, default_base_suffix.data());
        }
        return text;
    }();
    return base;
}
