// Test helper: runs the daemon as root without touching the machine's real storage. A child in
// a private mount namespace gets `replacement` mounted over /var/opt, so the daemon's root base
// /var/opt/reverere/ lands in the test's scratch directory.
#ifndef QIVRA_TESTS_RUNTIME_PRIVATE_VAR_OPT_H
#define QIVRA_TESTS_RUNTIME_PRIVATE_VAR_OPT_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "child_process.h"
#include "scratch_dir.h"
#include "tests/support/common/private_network.h"

namespace runtime_test {

// For a child's `prepare`: its own mount namespace with `replacement` over /var/opt.
inline bool enter_private_var_opt(const std::string &replacement) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(replacement.c_str(), "/var/opt", nullptr, MS_BIND, nullptr) == 0;
}

// The daemon's names are fixed: a program that starts daemons takes a network namespace of its own.
using qivra_test::enter_private_network;

// Whether this machine lets a test have its own /var/opt (root and mount namespaces); asked once.
inline bool private_var_opt_available() {
    static const bool available = [] {
        scratch_dir probe;
        child_options options;
        options.program = "/bin/true";
        options.prepare = [&] { return enter_private_var_opt(probe.path()); };
        child_process child;
        if (getuid() != 0 || !child.start(options)) return false;
        const std::optional<int> status = child.wait_exit(std::chrono::seconds(30));
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }();
    return available;
}

} // namespace runtime_test

#endif
