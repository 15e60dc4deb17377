// Abstract unix socket names belong to a network namespace, and some names are fixed by the
// product (the daemon's service, one per tracker serial; the lumora service's): two test programs
// on one machine using such a name at once (parallel CTest jobs, or CTest in two build trees)
// would take each other's. A program that uses a fixed name enters a network namespace of its
// own while it has only its main thread (a static initialiser), so it, its threads and every
// child it starts share one private set of names; the namespace's loopback is brought up, so
// tests on 127.0.0.1 keep working. Entering takes root; without it the programs take turns
// through CTest's RESOURCE_LOCK within a tree.
#ifndef QIVRA_TESTS_SUPPORT_COMMON_PRIVATE_NETWORK_H
#define QIVRA_TESTS_SUPPORT_COMMON_PRIVATE_NETWORK_H

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qivra_test {

inline bool enter_private_network() {
    if (getuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        (void)ioctl(fd, SIOCSIFFLAGS, &request);
    }
    close(fd);
    return true;
}

} // namespace qivra_test

#endif
