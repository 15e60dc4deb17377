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

namespace runtime_test {

// For a child's `prepare`: its own mount namespace with `replacement` over /var/opt.
inline bool enter_private_var_opt(const std::string &replacement) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(replacement.c_str(), "/var/opt", nullptr, MS_BIND, nullptr) == 0;
}

// Abstract unix socket names belong to a network namespace, and the daemon's names are fixed (its
// service's, one per tracker serial): two test programs starting daemons on one machine at once
// (CTest runs in two build trees) would take each other's names. A program that starts daemons
// enters a network namespace of its own while it has only its main thread (a static initialiser),
// so it, its threads and every child it starts share one private set of names. Without root the
// daemon tests skip anyway.
inline bool enter_private_network() { return getuid() == 0 && unshare(CLONE_NEWNET) == 0; }

// Whether this machine lets a test do that (root and mount namespaces); asked once.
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
