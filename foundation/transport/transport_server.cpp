// Transport server: creation in caller memory, sending, disconnecting and destruction.
#include "foundation/qivra_build.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "foundation/transport/transport_internal.h"
#include "foundation/transport/transport_server_internal.h"

namespace transport_internal {

// Checks only the index range; callers that need a live client check in_use themselves.
bool valid_client(const transport_server_t *server, int client) {
    return server && client >= 0 && client < server->capacity;
}

// Frees a slot for reuse whatever its state and resets its handshake record. A slot already free
// has socket -1, so for it only share_credit and the resets run.
void release_slot(transport_server_t *server, int client) {
    share_credit(server, client);
    transport_socket_slot_t &s = server->base.sockets[client];
    if (s.socket >= 0) {
        // Taken out of the poll set while the descriptor still names this socket, before it is
        // closed.
        epoll_ctl(server->poll_set, EPOLL_CTL_DEL, s.socket, nullptr);
        close_quietly(s.socket);
    }
    s.socket = -1;
    s.in_use = 0;
    s.closed = 0;
    server->handshakes[client] = {};
    // A freed descriptor may be what a paused accept was waiting for.
    if (server->accept_paused) resume_accept(server);
}

// Takes the listening socket out of the poll set; it is registered level-triggered, so a pending
// connection that cannot be accepted would otherwise wake every wait.
void pause_accept(transport_server_t *server) {
    if (server->accept_paused) return;
    epoll_ctl(server->poll_set, EPOLL_CTL_DEL, server->base.listen_socket, nullptr);
    server->accept_paused = 1;
}

void resume_accept(transport_server_t *server) {
    // The spare descriptor may have been spent shedding connections; it is opened again before
    // accepting resumes.
    if (server->spare_fd < 0) server->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = listen_marker;
    // EEXIST means the listen socket is already in the set, which counts as resumed too.
    if (epoll_ctl(server->poll_set, EPOLL_CTL_ADD, server->base.listen_socket, &ev) == 0 || errno == EEXIST)
        server->accept_paused = 0;
}

} // namespace transport_internal

using namespace transport_internal;

namespace {

// Where the server record sits in caller memory and how many bytes the whole layout needs.
struct server_layout {
    size_t record_offset; // from the caller's pointer to the aligned record
    size_t total;         // bytes needed from the caller's pointer
};

// Rounds base up to the record's alignment, then adds the record and, per client, one handshake
// slot and one socket slot. Example: base 0x1003 with alignment 8 gives aligned 0x1008 and offset
// 5.
server_layout layout_for(uintptr_t base, int max_clients) {
    const uintptr_t aligned = (base + alignof(transport_server_t) - 1) & ~(uintptr_t{alignof(transport_server_t)} - 1);
    const size_t offset = aligned - base;
    const size_t per_client = sizeof(transport_handshake_slot_t) + sizeof(transport_socket_slot_t);
    return {offset, offset + sizeof(transport_server_t) + static_cast<size_t>(max_clients) * per_client};
}

// Closes every descriptor the server holds and resets all slots, calling share_credit first for
// slots in use. Every descriptor field ends at -1, so a second call finds nothing new to close.
void close_all(transport_server_t *server) {
    for (int i = 0; i < server->capacity; ++i) {
        if (server->base.sockets[i].in_use) share_credit(server, i);
        close_quietly(server->base.sockets[i].socket);
        server->base.sockets[i] = transport_socket_slot_t{0, 0, -1, {}};
        server->handshakes[i] = {};
    }
    close_quietly(server->base.listen_socket);
    close_quietly(server->poll_set);
    close_quietly(server->spare_fd);
    server->base.listen_socket = server->poll_set = server->spare_fd = -1;
    server->fetched_count = 0;
    server->known_idle = 0;
}

// Binds and listens on the abstract name, then registers the listen socket in a new epoll set
// under listen_marker. On failure some descriptors may already be open; the caller releases them
// with close_all.
transport_error_t listen_unix_socket(transport_server_t *server, const scheme_info &scheme, std::string_view name) {
    sockaddr_un address;
    socklen_t length;
    if (auto e = abstract_address(scheme.name_prefix, name, &address, &length); e != TRANSPORT_ERROR_NO_ERROR)
        return e;
    server->base.listen_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    server->poll_set = epoll_create1(EPOLL_CLOEXEC);
    // The kernel refuses a client's non-blocking connect at once while the backlog is full, before
    // the server can weigh its user: one user's burst of connects between two of the server's
    // passes must not do that to everyone else. The backlog holds as many as the server has slots.
    const int backlog = std::max(128, server->capacity);
    // Also catches a failed socket() or epoll_create1() above, before either is used.
    if (server->base.listen_socket < 0 || server->poll_set < 0 ||
        bind(server->base.listen_socket, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(server->base.listen_socket, backlog) != 0)
        return TRANSPORT_ERROR_INTERNAL;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = listen_marker;
    if (epoll_ctl(server->poll_set, EPOLL_CTL_ADD, server->base.listen_socket, &ev) != 0)
        return TRANSPORT_ERROR_INTERNAL;
    // Held in reserve so that running out of descriptors can still shed pending connections.
    server->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return TRANSPORT_ERROR_NO_ERROR;
}

} // namespace

// Non-positive counts give 0 instead of a size.
extern "C" size_t transport_server_memory_size(int max_clients) {
    return max_clients <= 0 ? 0 : TRANSPORT_SERVER_MEMORY_SIZE(max_clients);
}

// Lays the server out in caller memory: the record at the first aligned address, then max_clients
// handshake slots, then max_clients socket slots, in the order layout_for counts them.
extern "C" transport_error_t transport_server_create(transport_server_t **out, const char *url, transport_mode_t mode,
                                                     int max_clients, void *memory, unsigned memory_size,
                                                     logging_setup logging) {
    if (!out || !url || !memory || max_clients <= 0) return TRANSPORT_ERROR_INVALID_PARAMETER;
    const server_layout layout = layout_for(reinterpret_cast<uintptr_t>(memory), max_clients);
    // Checked before anything is written, so a buffer that is too small is left as it was.
    if (memory_size < layout.total) return TRANSPORT_ERROR_BUFFER_TOO_SMALL;

    auto *bytes = static_cast<uint8_t *>(memory) + layout.record_offset;
    auto *server = new (bytes) transport_server_t{};
    server->wait_object = {TRANSPORT_WAIT_SERVER, server};
    server->base.logging = logging;
    // Every descriptor starts at -1, the value the rest of the code reads as not open.
    server->base.listen_socket = server->poll_set = server->spare_fd = -1;
    server->handshake_timeout_us = TRANSPORT_HANDSHAKE_TIMEOUT_US;

    const std::string_view text(url);
    const scheme_info *scheme = scheme_find(text);
    if (!scheme || !scheme->server_side) return TRANSPORT_ERROR_INVALID_PARAMETER;
    server->handshake_kind = static_cast<uint32_t>(scheme->handshake);
    server->same_process = scheme->same_process;
    server->capacity = server->base.capacity = max_clients;
    // Handshake slots are value-initialized; socket slots are set by the loop below, socket -1
    // marking a free slot.
    server->handshakes = new (bytes + sizeof(transport_server_t)) transport_handshake_slot_t[max_clients]{};
    server->base.sockets = new (bytes + sizeof(transport_server_t) +
                                static_cast<size_t>(max_clients) * sizeof(transport_handshake_slot_t))
        transport_socket_slot_t[max_clients];
    for (int i = 0; i < max_clients; ++i) {
        server->base.sockets[i].in_use = 0;
        server->base.sockets[i].closed = 0;
        server->base.sockets[i].socket = -1;
    }
    // The mode must be known but is not kept in the record.
    if (!mode_lookup(mode).valid) return TRANSPORT_ERROR_INVALID_PARAMETER;

    const std::string_view name = text.substr(scheme->prefix.size());
    // A failed listen closes whatever was already opened before the error goes back, and *out
    // stays unset.
    if (auto e = listen_unix_socket(server, *scheme, name); e != TRANSPORT_ERROR_NO_ERROR) {
        close_all(server);
        return e;
    }
    *out = server;
    return TRANSPORT_ERROR_NO_ERROR;
}

// Closes the descriptors only; the memory stays the caller's and no destructor runs on it.
extern "C" transport_error_t transport_server_destroy(transport_server_t *server) {
    if (!server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    close_all(server);
    return TRANSPORT_ERROR_NO_ERROR;
}

extern "C" transport_wait_object_t *transport_server_get_wait_object(transport_server_t *server) {
    return server ? &server->wait_object : nullptr;
}

// Blocking send of every byte, each wait capped by timeout_us in whole milliseconds, so anything
// under 1000 us becomes 0.
extern "C" transport_error_t transport_server_send(transport_server_t *server, const void *data, unsigned size,
                                                   int client, long long timeout_us) {
    if (!valid_client(server, client) || (!data && size > 0)) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // A freed slot's socket is -1, which send_all answers with CONNECTION_FAILED.
    return send_all(server->base.sockets[client].socket, data, size, to_ms(timeout_us));
}

// 15 ms for the first 64 KiB plus 1 ms for each further 64 KiB or part of one. Example: 200000
// bytes leave 134464 beyond the first piece, rounded up to 3, giving 18000 us; 65537 bytes give
// 16000 us.
extern "C" long long transport_send_deadline_us(unsigned size) {
    constexpr unsigned piece = 64u * 1024u;
    const unsigned beyond = size > piece ? (size - piece + piece - 1) / piece : 0;
    return 15000LL + 1000LL * static_cast<long long>(beyond);
}

extern "C" transport_error_t transport_server_send_within(transport_server_t *server, const void *data, unsigned size,
                                                          int client, long long total_timeout_us) {
    if (!valid_client(server, client) || (!data && size > 0) || total_timeout_us < 0)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    // The total is enforced twice: as a deadline over the whole send and as the cap on each single
    // wait.
    const uint64_t deadline = now_us() + static_cast<uint64_t>(total_timeout_us);
    return send_all_by(server->base.sockets[client].socket, data, size, to_ms(total_timeout_us), deadline);
}

// Non-blocking: sends what the socket takes now and reports it in *sent. A full socket is NO_ERROR
// with 0 sent, so only a gone peer or another error fails.
extern "C" transport_error_t transport_server_send_some(transport_server_t *server, const void *data, unsigned size,
                                                        int client, unsigned *sent) {
    if (!valid_client(server, client) || (!data && size > 0) || sent == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    *sent = 0;
    const int fd = server->base.sockets[client].socket;
    if (fd < 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
    for (;;) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            *sent = static_cast<unsigned>(n);
            return TRANSPORT_ERROR_NO_ERROR;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return TRANSPORT_ERROR_NO_ERROR;
        // MSG_NOSIGNAL keeps SIGPIPE away, so a peer that has left shows up here as
        // CONNECTION_FAILED; other errors are INTERNAL.
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return TRANSPORT_ERROR_CONNECTION_FAILED;
        return TRANSPORT_ERROR_INTERNAL;
    }
}

// Gives -1 both for a bad index and for a free slot.
extern "C" int transport_server_client_descriptor(const transport_server_t *server, int client) {
    return valid_client(server, client) ? server->base.sockets[client].socket : -1;
}

// Like send_some, but gathers the pieces into one sendmsg per window of 128. *sent adds up bytes
// across windows and stops at the first window the socket takes only partly, from which the caller
// resumes.
extern "C" transport_error_t transport_server_send_pieces_some(transport_server_t *server, const transport_piece_t *pieces,
                                                               int count, int client, size_t *sent) {
    if (!valid_client(server, client) || count < 0 || (pieces == nullptr && count > 0) || sent == nullptr)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    for (int i = 0; i < count; ++i)
        if (pieces[i].data == nullptr && pieces[i].size > 0) return TRANSPORT_ERROR_INVALID_PARAMETER;
    *sent = 0;
    const int fd = server->base.sockets[client].socket;
    if (fd < 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
    constexpr int window = 128;
    iovec vector[window];
    // Longer lists go in windows, each gathered, as long as the socket takes whole windows.
    for (int first = 0; first < count;) {
        // Example: 300 pieces go as windows of 128, 128 and 44.
        const int used = std::min(window, count - first);
        size_t wanted = 0;
        for (int i = 0; i < used; ++i) {
            const transport_piece_t &piece = pieces[first + i];
            vector[i] = iovec{const_cast<void *>(piece.data), piece.size};
            wanted += piece.size;
        }
        msghdr message{};
        message.msg_iov = vector;
        message.msg_iovlen = static_cast<size_t>(used);
        const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // An interrupted sendmsg retries the same window, since first has not moved.
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return TRANSPORT_ERROR_NO_ERROR;
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return TRANSPORT_ERROR_CONNECTION_FAILED;
            return TRANSPORT_ERROR_INTERNAL;
        }
        *sent += static_cast<size_t>(n);
        // A short send means the socket is full; the rest is left for the caller.
        if (static_cast<size_t>(n) < wanted) return TRANSPORT_ERROR_NO_ERROR;
        first += used;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

// Also clears next_handshake_check_us, so the next check is not held to a time worked out under
// the old value.
extern "C" transport_error_t transport_server_set_handshake_timeout(transport_server_t *server, long long timeout_us) {
    if (!server || timeout_us < 0) return TRANSPORT_ERROR_INVALID_PARAMETER;
    server->handshake_timeout_us = static_cast<uint64_t>(timeout_us);
    server->next_handshake_check_us = 0;
    return TRANSPORT_ERROR_NO_ERROR;
}

// Only established clients can be paused. The wanted state is recorded before the socket is
// checked, so a peer already gone still keeps it, and repeating the current state does nothing.
extern "C" transport_error_t transport_server_pause_reading(transport_server_t *server, int client, int paused) {
    if (!valid_client(server, client) || !server->base.sockets[client].in_use ||
        server->handshakes[client].state != TRANSPORT_HANDSHAKE_ESTABLISHED)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    transport_handshake_slot_t &h = server->handshakes[client];
    const transport_socket_slot_t &s = server->base.sockets[client];
    const uint32_t want = paused != 0 ? 1u : 0u;
    if (h.paused == want) return TRANSPORT_ERROR_NO_ERROR;
    h.paused = want;
    // A peer that left is out of the poll set already.
    if (s.closed || s.socket < 0) return TRANSPORT_ERROR_NO_ERROR;
    // Level-triggered: a resumed socket with bytes waiting is ready at the next wait. A paused
    // one is still reported when its peer hangs up, which epoll always says.
    epoll_event ev{};
    // An empty event mask stops read events while keeping the socket registered under its slot
    // index.
    ev.events = want != 0 ? 0u : uint32_t(EPOLLIN);
    ev.data.u64 = static_cast<uint64_t>(client);
    if (epoll_ctl(server->poll_set, EPOLL_CTL_MOD, s.socket, &ev) != 0) return TRANSPORT_ERROR_INTERNAL;
    return TRANSPORT_ERROR_NO_ERROR;
}

// Any valid index can be released, even one not in use.
extern "C" transport_error_t transport_server_disconnect_client(transport_server_t *server, int client) {
    if (!valid_client(server, client)) return TRANSPORT_ERROR_INVALID_PARAMETER;
    release_slot(server, client);
    return TRANSPORT_ERROR_NO_ERROR;
}

// Gives the pid and uid recorded in the handshake slot rather than a fresh kernel query; either
// out pointer may be null.
extern "C" transport_error_t transport_server_get_client_credentials(transport_server_t *server, int client,
                                                                     int32_t *pid, uint32_t *uid) {
    if (!valid_client(server, client) || !server->base.sockets[client].in_use)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (pid) *pid = server->handshakes[client].pid;
    if (uid) *uid = server->handshakes[client].uid;
    return TRANSPORT_ERROR_NO_ERROR;
}
