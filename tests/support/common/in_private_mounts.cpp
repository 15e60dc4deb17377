// Runs a command in a mount namespace of its own whose mounts are all private, and with --net in
// a network namespace of its own too (its loopback up): what util-linux's `unshare --mount` does,
// also inside a plain chroot, where that fails because "/" is no mount point there. The scripts
// that mount a scratch /var/opt or /usr/local for the command run it under this.
// Usage: in_private_mounts [--net] COMMAND [ARGUMENT]...
// Exit status: the command's; 125 with the line "in_private_mounts: CALL: error text" when the
// namespaces cannot be had (a script's skip gives that line as its reason), 127 when the command
// cannot be run.
#include "tests/support/common/private_mounts.h"
#include "tests/support/common/private_network.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    int first = 1;
    const bool net = argc > 1 && std::strcmp(argv[1], "--net") == 0;
    if (net) ++first;
    if (first >= argc) {
        std::fprintf(stderr, "usage: in_private_mounts [--net] COMMAND [ARGUMENT]...\n");
        return 2;
    }
    // The climb out of a chroot starts from any directory below "/".
    const char *below_root = "/tmp";
    for (const char *candidate : std::array{"/tmp", "/dev", "/proc", "/etc", "/usr"}) {
        struct stat status {};
        if (stat(candidate, &status) == 0 && S_ISDIR(status.st_mode)) {
            below_root = candidate;
            break;
        }
    }
    qivra_test::private_mounts_failure failure;
    bool ok = qivra_test::enter_private_mounts(below_root, &failure);
    if (ok && net && !qivra_test::enter_private_network()) {
        failure = {"unshare(CLONE_NEWNET)", errno}; // as root, which the mount namespace took already
        ok = false;
    }
    if (!ok) {
        char text[256];
        qivra_test::describe_private_mounts_failure(failure, text, sizeof text);
        std::fprintf(stderr, "in_private_mounts: %s\n", text);
        return 125;
    }
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "in_private_mounts: %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
