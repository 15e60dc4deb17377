// Who holds a server's abstract socket name: the runtime names a squatter by its user.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/transport/transport_internal.h"
#include "foundation/transport/transport_trusted.h"

namespace {

// Connects without blocking and, once the listener has queued the connection, reads its uid and
// pid from SO_PEERCRED; a connect that does not succeed at once gives held false. The connection
// is closed straight away with no handshake.
transport_trusted::name_holder holder_at(const sockaddr_un &address, socklen_t length) {
    transport_trusted::name_holder holder{false, 0, 0};
    // Non-blocking: a holder that never accepts must not hold up the one asking.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return holder;
    ucred cred{};
    socklen_t cred_length = sizeof cred;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_length) == 0) {
        holder = {true, static_cast<uint32_t>(cred.uid), static_cast<int32_t>(cred.pid)};
    }
    close(fd);
    return holder;
}

} // namespace

// Looks the name up as given, with no scheme prefix added.
transport_trusted::name_holder transport_trusted::abstract_name_holder(std::string_view name) {
    sockaddr_un address;
    socklen_t length;
    if (transport_internal::abstract_address("", name, &address, &length) != TRANSPORT_ERROR_NO_ERROR)
        return {false, 0, 0};
    return holder_at(address, length);
}

// Builds the same abstract address the server of that URL would bind; a null or unknown URL, or an
// IPv4 scheme, gives held false.
transport_trusted::name_holder transport_trusted::server_name_holder(const char *url) {
    const std::string_view text(url != nullptr ? url : "");
    const transport_internal::scheme_info *scheme = transport_internal::scheme_find(text);
    sockaddr_un address;
    socklen_t length;
    if (scheme == nullptr || scheme->socket != transport_internal::socket_kind::abstract_unix ||
        transport_internal::abstract_address(scheme->name_prefix, text.substr(scheme->prefix.size()), &address,
                                             &length) != TRANSPORT_ERROR_NO_ERROR)
        return {false, 0, 0};
    return holder_at(address, length);
}
