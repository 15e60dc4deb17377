// name_holder: binds and listens on socket names a runtime wants, before it does, as any local
// process may. Used to show that such a squatter is named and passed by, never obeyed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/transport/transport.h"
#include "foundation/transport/transport_internal.h"

namespace {

// Shown on standard output for --help, and on standard error after a bad option.
const char *const usage_text =
    "usage: name_holder [--url URL]... [--name NAME]...\n"
    "Listens on the socket name of each server URL (qivra-prp://<serial>: the name the runtime\n"
    "serves that tracker's commands on) and on each abstract unix socket name (without the\n"
    "leading @), prints \"holding\" once all are taken, and keeps them until standard input\n"
    "ends or a signal ends it.\n"
    "Exit status: 0 after standard input ended, 1 when a name could not be taken, 2 for a\n"
    "usage error.\n";

// Takes the abstract name with an empty prefix and rejects an empty name. The listening descriptor
// is kept in held and never closed, so the name stays taken until the process exits.
bool hold_abstract(const std::string &name, std::vector<int> &held) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (name.empty() ||
        transport_internal::abstract_address("", name, &address, &length) != TRANSPORT_ERROR_NO_ERROR) {
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failure in any of the three steps closes the socket, so a name that cannot be bound leaves
    // no descriptor behind.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0 || listen(fd, 8) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    held.push_back(fd);
    return true;
}

// Storage for one transport server, aligned for any type, handed to transport_server_create in
// place of allocation.
struct server_memory {
    alignas(std::max_align_t) unsigned char bytes[TRANSPORT_SERVER_MEMORY_SIZE(1)];
};

// Each buffer is heap-allocated and pushed before the create, so its address stays fixed while the
// vector grows. The server is never destroyed, and the buffer lives until exit.
bool hold_url(const std::string &url, std::vector<std::unique_ptr<server_memory>> &memory) {
    memory.push_back(std::make_unique<server_memory>());
    transport_server_t *server = nullptr;
    return transport_server_create(&server, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, 1, memory.back()->bytes,
                                   sizeof memory.back()->bytes, logging_setup{}) == TRANSPORT_ERROR_NO_ERROR;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<int> held;
    std::vector<std::unique_ptr<server_memory>> servers;
    if (argc < 2) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        // Every option other than help needs a value. A trailing --url or --name with none is a
        // usage error.
        if ((arg != "--url" && arg != "--name") || i + 1 >= argc) {
            std::fprintf(stderr, "name_holder: bad option: %s\n%s", arg.c_str(), usage_text);
            return 2;
        }
        const std::string value = argv[++i];
        // Names are taken in argument order. The first one that fails ends the run with status 1,
        // and the names already held are released as the process exits.
        const bool taken = arg == "--url" ? hold_url(value, servers) : hold_abstract(value, held);
        if (!taken) {
            std::fprintf(stderr, "name_holder: cannot take %s: %s\n", value.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // Printed only once every name is held, and flushed, so a watching process can rely on the
    // squat being in place.
    std::printf("holding\n");
    std::fflush(stdout);
    // Reads one byte at a time only to detect the end of input. Interrupted reads are retried, and
    // end of input or any other read error ends with status 0.
    for (;;) {
        char byte;
        const ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) return 0;
    }
}
