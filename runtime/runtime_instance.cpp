// The name a running runtime holds, so that a second one refuses to start.
#include "runtime/runtime_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

extern "C" int runtime_claim_instance(const char *program) {
    // Kept for the life of the process: the descriptor is the claim.
    static int holder = -1;
    if (holder >= 0) {
        return 0;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "%s: not starting: cannot make a socket to claim @%s: %s\n", program,
                     RUNTIME_INSTANCE_NAME, std::strerror(errno));
        return 1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    constexpr size_t name_length = sizeof RUNTIME_INSTANCE_NAME - 1;
    static_assert(name_length + 1 <= sizeof address.sun_path);
    // sun_path[0] stays NUL: an abstract name, no file.
    std::memcpy(address.sun_path + 1, RUNTIME_INSTANCE_NAME, name_length);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_length);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        const int error = errno;
        close(fd);
        if (error == EADDRINUSE) {
            std::fprintf(stderr,
                         "%s: not starting: another platform runtime is running in this network "
                         "namespace (it holds @%s)\n",
                         program, RUNTIME_INSTANCE_NAME);
            return RUNTIME_EXIT_ALREADY_RUNNING;
        }
        std::fprintf(stderr, "%s: not starting: cannot claim @%s: %s\n", program, RUNTIME_INSTANCE_NAME,
                     std::strerror(error));
        return 1;
    }
    holder = fd;
    return 0;
}
