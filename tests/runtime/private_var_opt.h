// Test helper: runs the daemon as root without touching the machine's real storage. A child in
// a private mount namespace gets `replacement` mounted over /var/opt, so the daemon's root base
// /var/opt/reverere/ lands in the test's scratch directory.
#ifndef QIVRA_TESTS_RUNTIME_PRIVATE_VAR_OPT_H
#define QIVRA_TESTS_RUNTIME_PRIVATE_VAR_OPT_H

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "child_process.h"
#include "foundation/transport/transport_trusted.h"
#include "scratch_dir.h"
#include "tests/support/common/private_mounts.h"
#include "tests/support/common/private_network.h"

namespace runtime_test {

// Where the runtime is installed, the service user's home exists, and root's runtime keeps its
// one-runtime lock there instead of in its storage base. The tests' daemons run as on a machine
// without it, and leave no lock in the real home, when that home's parent directory is hidden
// behind an empty tmpfs in their namespace. Looked up once, at start, before any child is forked
// (the user database is no place for a forked child of a threaded program).
inline const std::string service_home_parent = [] {
    const transport_trusted::service_account service = transport_trusted::look_up_account();
    struct stat status {};
    if (!service.exists || service.home[0] != '/' || lstat(service.home, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::string();
    }
    std::string parent(service.home);
    parent.resize(parent.find_last_of('/'));
    // Never "/" itself, nor a directory that holds /var/opt.
    if (parent.empty() || std::string("/var/opt/").rfind(parent + "/", 0) == 0) return std::string();
    return parent;
}();

// For a child's `prepare`: its own mount namespace, every mount in it private (also inside a
// chroot, where "/" is no mount point), `replacement` over /var/opt, and the service user's home
// hidden (above). A failure is said on the child's standard error as "private /var/opt: CALL:
// error text".
inline bool enter_private_var_opt(const std::string &replacement) {
    qivra_test::private_mounts_failure failure;
    bool ok = qivra_test::enter_private_mounts(replacement.c_str(), &failure);
    if (ok && mount(replacement.c_str(), "/var/opt", nullptr, MS_BIND, nullptr) != 0) {
        failure = {"mount(--bind, /var/opt)", errno};
        ok = false;
    }
    if (ok && !service_home_parent.empty() &&
        mount("tmpfs", service_home_parent.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        failure = {"mount(tmpfs, the service user's home's parent)", errno};
        ok = false;
    }
    if (!ok) {
        char line[256] = "private /var/opt: ";
        const size_t used = std::strlen(line);
        qivra_test::describe_private_mounts_failure(failure, line + used, sizeof line - used - 1);
        std::strcat(line, "\n");
        (void)!write(STDERR_FILENO, line, std::strlen(line));
    }
    return ok;
}

// The daemon's names are fixed: a program that starts daemons takes a network namespace of its own.
using qivra_test::enter_private_network;

// Why this machine does not let a test give the daemon its own /var/opt (not root, or the call
// that failed and its error), empty when it does; asked once.
inline const std::string &private_var_opt_unavailable() {
    static const std::string why = [] () -> std::string {
        if (getuid() != 0) return "needs root to run the daemon with a /var/opt of its own";
        scratch_dir probe;
        child_options options;
        options.program = "/bin/true";
        options.prepare = [&] { return enter_private_var_opt(probe.path()); };
        child_process child;
        if (!child.start(options)) return "could not start a child to try a private /var/opt";
        const std::optional<int> status = child.wait_exit(std::chrono::seconds(30));
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return "";
        std::string said = child.err();
        while (!said.empty() && said.back() == '\n') said.pop_back();
        return said.empty() ? "a child trying a private /var/opt did not end with status 0" : said;
    }();
    return why;
}

inline bool private_var_opt_available() { return private_var_opt_unavailable().empty(); }

} // namespace runtime_test

#endif
