// Transport server: how much a client has not read yet, asked of the kernel's socket diagnostics.
#include "foundation/qivra_build.h"
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "foundation/transport/transport_internal.h"
#include "foundation/transport/transport_server_internal.h"

namespace {

// One exact lookup of the unix socket `inode`; calls `take` for each attribute of the answer.
template <typename Take> bool ask_unix_diag(int netlink, uint32_t inode, uint32_t show, Take take) {
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_ino = inode;
    message.request.udiag_show = show;
    message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u; // no cookie to match
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink, &message, sizeof message, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) !=
        ssize_t(sizeof message))
        return false;
    alignas(nlmsghdr) char answer[1024];
    const ssize_t got = recv(netlink, answer, sizeof answer, 0);
    if (got <= 0) return false;
    const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
    if (!NLMSG_OK(header, uint32_t(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
        return false;
    const auto *found = static_cast<const unix_diag_msg *>(NLMSG_DATA(header));
    if (found->udiag_ino != inode) return false;
    int left = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    const auto *attribute = reinterpret_cast<const nlattr *>(reinterpret_cast<const char *>(found) +
                                                             NLMSG_ALIGN(sizeof(unix_diag_msg)));
    while (left >= int(sizeof(nlattr)) && attribute->nla_len >= sizeof(nlattr) && attribute->nla_len <= left) {
        take(attribute->nla_type, reinterpret_cast<const char *>(attribute) + NLA_HDRLEN,
             size_t(attribute->nla_len - NLA_HDRLEN));
        const int step = NLA_ALIGN(attribute->nla_len);
        left -= step;
        attribute = reinterpret_cast<const nlattr *>(reinterpret_cast<const char *>(attribute) + step);
    }
    return true;
}

} // namespace

// The peer's receive queue holds what was written to it and not read: its bytes are the client's
// backlog (the sender's own count is of kernel memory, overhead included). Two lookups: the peer
// of this socket, then that peer's queue.
extern "C" transport_error_t transport_server_get_client_unread(transport_server_t *server, int client,
                                                               uint64_t *bytes) {
    if (!transport_internal::valid_client(server, client) || !server->base.sockets[client].in_use || bytes == nullptr)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    struct stat status {};
    if (fstat(server->base.sockets[client].socket, &status) != 0) return TRANSPORT_ERROR_INTERNAL;
    const int netlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink < 0) return TRANSPORT_ERROR_INTERNAL;
    const timeval patience{0, 100000}; // the kernel answers at once; never hold the sender long
    setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    uint32_t peer = 0;
    bool have_queue = false;
    unix_diag_rqlen queue{};
    const bool asked =
        ask_unix_diag(netlink, uint32_t(status.st_ino), UDIAG_SHOW_PEER,
                      [&](int type, const char *value, size_t size) {
                          if (type == UNIX_DIAG_PEER && size >= sizeof peer) std::memcpy(&peer, value, sizeof peer);
                      }) &&
        peer != 0 && ask_unix_diag(netlink, peer, UDIAG_SHOW_RQLEN, [&](int type, const char *value, size_t size) {
            if (type != UNIX_DIAG_RQLEN || size < sizeof queue) return;
            std::memcpy(&queue, value, sizeof queue);
            have_queue = true;
        });
    close(netlink);
    if (!asked || !have_queue) return TRANSPORT_ERROR_CONNECTION_FAILED;
    *bytes = queue.udiag_rqueue;
    return TRANSPORT_ERROR_NO_ERROR;
}
