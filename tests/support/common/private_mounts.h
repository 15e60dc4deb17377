// A process that mounts things of its own (a scratch /var/opt for the daemon, an empty /usr/local
// for an install) enters a mount namespace of its own and first makes every mount in it private,
// so that nothing it mounts shows on the machine.
//
// Inside a plain chroot "/" is no mount point: the chroot's root is a directory of a mount whose
// own root lies outside the chroot, where no path of the process reaches it, so "/" cannot be made
// private by name. The namespace's own root can: the process climbs to it (a chroot into a
// directory below "/" leaves the working directory outside the new root, from where ".." climbs
// past it), makes everything below it private, and returns to its root and working directory.
// Outside a chroot the climb ends where it started.
#ifndef QIVRA_TESTS_SUPPORT_COMMON_PRIVATE_MOUNTS_H
#define QIVRA_TESTS_SUPPORT_COMMON_PRIVATE_MOUNTS_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qivra_test {

// The call that failed and its errno, when entering failed.
struct private_mounts_failure {
    const char *call = nullptr;
    int error = 0;
};

// Enters a mount namespace of its own with every mount private. `below_root` is any directory
// below "/" (the climb's first step). Makes no allocation, so a child forked from a threaded
// program may call it before exec. True on success; otherwise `failure` names the failing call.
inline bool enter_private_mounts(const char *below_root, private_mounts_failure *failure) {
    const auto failed = [failure](const char *call) {
        failure->call = call;
        failure->error = errno;
        return false;
    };
    if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return failed("open(\"/\")");
    const int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool ok = false;
    if (here < 0) {
        failed("open(\".\")");
    } else if (chdir("/") != 0) {
        failed("chdir(\"/\")");
    } else if (chroot(below_root) != 0) {
        failed("chroot(below the root)");
    } else {
        // Up until ".." is "." itself: the namespace's root. A path has fewer steps than this.
        struct stat at {}, up {};
        for (int step = 0; step < 4096; ++step) {
            if (stat(".", &at) != 0 || stat("..", &up) != 0) break;
            if (at.st_dev == up.st_dev && at.st_ino == up.st_ino) break;
            if (chdir("..") != 0) break;
        }
        if (chroot(".") != 0) {
            failed("chroot(the namespace's root)");
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failed("mount(\"/\", MS_REC | MS_PRIVATE)");
        } else {
            ok = true;
        }
    }
    // Back to the root and working directory the process had, also after a failure half-way.
    if (fchdir(root) != 0 || chroot(".") != 0) ok = ok && failed("chroot(back to the root)");
    if (here >= 0 && fchdir(here) != 0) ok = ok && failed("fchdir(back to the working directory)");
    close(root);
    if (here >= 0) close(here);
    return ok;
}

// "CALL: error text", for a skip's reason or a line on standard error; no allocation.
inline void describe_private_mounts_failure(const private_mounts_failure &failure, char *text, size_t size) {
    if (size == 0) return;
    const char *why = strerrordesc_np(failure.error);
    text[0] = '\0';
    std::strncat(text, failure.call ? failure.call : "(no call)", size - 1);
    std::strncat(text, ": ", size - 1 - std::strlen(text));
    std::strncat(text, why ? why : "unknown error", size - 1 - std::strlen(text));
}

} // namespace qivra_test

#endif
