// Choosing and creating the runtime's storage directory, and the default storage base.
#include "runtime/runtime.h"
#include "runtime/runtime_storage.h"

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

constexpr std::string_view default_base_suffix = "/.reverere/";
constexpr std::string_view model_directory = RUNTIME_MODEL_NAME "/";

} // namespace

extern "C" void runtime_select_storage_directory(const char *base) {
    storage_directory[0] = '\0';
    if (base != nullptr && base[0] != '\0' && ensure_directory(base)) {
        std::string_view text(base);
        // Base, "/", model name, "/" must fit with its terminator; a longer base leaves the
        // directory empty, which is the current directory.
        if (text.size() + 13 <= RUNTIME_STORAGE_DIRECTORY_SIZE - 1) {
            std::snprintf(storage_directory, sizeof storage_directory, "%s%s%s", base,
                          text.back() == '/' ? "" : "/", model_directory.data());
        }
    } else {
        std::snprintf(storage_directory, sizeof storage_directory, "%s", model_directory.data());
    }
    if (!ensure_directory(storage_directory)) {
        storage_directory[0] = '\0';
    }
}

extern "C" const char *runtime_storage_directory(void) { return storage_directory; }

extern "C" const char *get_default_storage_base(void) {
    // Looked up once; later calls reuse the text. A user without a password entry (or with an
    // empty home) gets the empty base, which leads to the relative model-name directory.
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
