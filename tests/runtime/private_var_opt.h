// Test helper: runs the daemon as root without touching the machine's real storage. A child in
// a private mount namespace gets `replacement` mounted over /var/opt, so the daemon's root base
// /var/opt/reverere/ lands in the test's scratch directory.
#ifndef QIVRA_TESTS_RUNTIME_PRIVATE_VAR_OPT_H
#define QIVRA_TESTS_RUNTIME_PRIVATE_VAR_OPT_H

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "child_process.h"
#include "scratch_dir.h"
#include "tests/support/common/private_mounts.h"
#include "tests/support/common/private_network.h"

namespace runtime_test {

// For a child's `prepare`: its own mount namespace, every mount in it private (also inside a
// chroot, where "/" is no mount point), and `replacement` over /var/opt. A failure is said on the
// child's standard error as "private /var/opt: CALL: error text".
inline bool enter_private_var_opt(const std::string &replacement) {
    qivra_test::private_mounts_failure failure;
    bool ok = qivra_test::enter_private_mounts(replacement.c_str(), &failure);
    if (ok && mount(replacement.c_str(), "/var/opt", nullptr, MS_BIND, nullptr) != 0) {
        failure = {"mount(--bind, /var/opt)", errno};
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
