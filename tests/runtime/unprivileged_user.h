// Test helpers: running the runtime's programs as an unprivileged user whose home the test cannot
// control, from copies that user can reach.
#ifndef QIVRA_TESTS_RUNTIME_UNPRIVILEGED_USER_H
#define QIVRA_TESTS_RUNTIME_UNPRIVILEGED_USER_H

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/runtime/scratch_dir.h"

namespace runtime_test {

constexpr uid_t unprivileged_id = 65534;

// For a child's `prepare`: drops every group and takes the unprivileged user's ids.
inline bool become_unprivileged() {
    return setgroups(0, nullptr) == 0 && setresgid(unprivileged_id, unprivileged_id, unprivileged_id) == 0 &&
           setresuid(unprivileged_id, unprivileged_id, unprivileged_id) == 0;
}

// The cases that use the unprivileged user need a home (from the password database) it cannot
// use, so that the storage falls back whatever the machine.
inline bool home_is_unusable(uid_t uid) {
    const passwd *entry = getpwuid(uid);
    return entry == nullptr || !is_directory(entry->pw_dir);
}

// A copy of `program` in `bin`, which any user can read and search: the build tree may lie in a
// directory the unprivileged user cannot reach (a clone in root's 0700 home). Empty on failure.
inline std::string reachable_copy(const scratch_dir &bin, const std::string &program) {
    if (bin.path().empty() || chmod(bin.path().c_str(), 0755) != 0) return {};
    const std::string copy = bin / std::filesystem::path(program).filename().string();
    std::error_code error;
    if (!std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, error) ||
        chmod(copy.c_str(), 0755) != 0)
        return {};
    return copy;
}

} // namespace runtime_test

#endif
