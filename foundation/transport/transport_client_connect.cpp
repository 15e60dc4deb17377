// Transport client: opening the socket a URL names and running the scheme's handshake.
#include "foundation/qivra_build.h"
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/transport/transport_client_internal.h"
#include "foundation/transport/transport_handshake.h"
#include "foundation/transport/transport_trusted.h"

#ifndef QIVRA_SERVICE_USER
#error "QIVRA_SERVICE_USER names the runtime's service user; the build defines it"
#endif

namespace transport_internal {

// Returns at once when no socket is open and leaves the field at -1 afterwards, so a second call
// does nothing.
void close_socket(transport_client_t *client) {
    if (client->base.socket < 0) return;
    // Shutting down both directions before closing ends the connection for the server even while
    // another descriptor to the same socket is still open.
    shutdown(client->base.socket, SHUT_WR);
    shutdown(client->base.socket, SHUT_RD);
    close_quietly(client->base.socket);
    client->base.socket = -1;
}

// Opens a non-blocking abstract unix socket to scheme.name_prefix + name and starts connecting;
// the connection is complete only once wait_connection sees it writable. On success the client
// owns the descriptor; on every failure it is closed here and the client's socket field is left
// untouched.
transport_error_t connect_unix_socket(transport_client_t *client, const scheme_info &scheme, std::string_view name) {
    sockaddr_un address;
    socklen_t length;
    // Names too long for sun_path or for built_name_limit fail here as INTERNAL, before any
    // descriptor exists.
    if (auto e = abstract_address(scheme.name_prefix, name, &address, &length); e != TRANSPORT_ERROR_NO_ERROR)
        return e;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return TRANSPORT_ERROR_INTERNAL;
    // The receive buffer is enlarged before connect, so it applies from the first byte the server
    // sends.
    const int size = client_receive_buffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        close_quietly(fd);
        return TRANSPORT_ERROR_INTERNAL;
    }
    int r;
    // connect is retried when a signal interrupts it.
    do {
        r = connect(fd, reinterpret_cast<sockaddr *>(&address), length);
    } while (r != 0 && errno == EINTR);
    // EINPROGRESS counts as success because the socket is non-blocking; any other error, such as
    // no listener on the name, is CONNECTION_FAILED.
    if (r != 0 && errno != EINPROGRESS) {
        close_quietly(fd);
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    client->base.socket = fd;
    return TRANSPORT_ERROR_NO_ERROR;
}

// Resolves host as IPv4 with the mode's port and starts a non-blocking connect to the first
// address getaddrinfo returns; no other address is tried. UDP modes get a datagram socket, whose
// connect only fixes the peer address. Every failure here, resolution included, is INTERNAL.
transport_error_t connect_ip_socket(transport_client_t *client, std::string_view host, const mode_info &mode) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = mode.udp ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo *found = nullptr;
    // getaddrinfo needs a NUL-terminated string, which a string_view does not promise.
    const std::string name(host);
    if (getaddrinfo(name.c_str(), mode.port, &hints, &found) != 0 || !found) return TRANSPORT_ERROR_INTERNAL;
    const int fd = socket(AF_INET, hints.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int r = -1;
    if (fd >= 0) {
        do {
            r = connect(fd, found->ai_addr, found->ai_addrlen);
        } while (r != 0 && errno == EINTR);
    }
    // The verdict is fixed before freeaddrinfo runs, so nothing it does to errno can change it.
    const bool ok = fd >= 0 && (r == 0 || errno == EINPROGRESS);
    freeaddrinfo(found);
    if (!ok) {
        close_quietly(fd);
        return TRANSPORT_ERROR_INTERNAL;
    }
    client->base.socket = fd;
    return TRANSPORT_ERROR_NO_ERROR;
}

// Waits for the connecting socket to turn writable, then reads SO_ERROR to learn whether the
// connect itself succeeded, since a refused or reset connect also ends the wait. A timeout of 0
// makes this a single non-blocking check, as advance_service_handshake uses it.
transport_error_t wait_connection(transport_client_t *client, int64_t timeout_ms, const connect_options &options) {
    const int fd = client->base.socket;
    switch (wait_fd(fd, POLLOUT, timeout_ms, options.wait_callback, options.wait_user)) {
    case wait_result::failed: return TRANSPORT_ERROR_INTERNAL;
    case wait_result::timed_out: return TRANSPORT_ERROR_TIMED_OUT;
    case wait_result::ready: break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return TRANSPORT_ERROR_INTERNAL;
    // A zero-timeout poll confirms the socket is really writable, since wait_fd also returns on a
    // hang-up.
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_INTERNAL;
}

namespace {

// Outcome of one non-blocking read: the message is complete, the socket holds nothing more yet, or
// the peer closed, erred or sent bytes that can never parse.
enum class read_step { done, waiting, failed };

// Reads what the socket holds of one handshake message into the receive buffer, without
// waiting. Bytes are peeked first and only the message's own bytes are taken, so whatever the
// server sends behind it stays in the socket for the owner's first receive (and keeps the wait
// object ready). `*have` counts the message's bytes taken so far, across calls.
template <typename Parse> read_step read_available(transport_client_t *client, size_t *have, Parse parse) {
    const int fd = client->base.socket;
    for (;;) {
        // A message that fills the whole receive buffer without completing can never finish; this
        // also keeps recv from being asked for zero bytes, which would look like a closed peer.
        if (*have >= sizeof client->base.buffer) return read_step::failed;
        uint8_t *at = client->base.buffer + *have;
        const ssize_t n = recv(fd, at, sizeof client->base.buffer - *have, MSG_PEEK | MSG_DONTWAIT);
        // Zero bytes from a stream socket means the server closed before the message was complete.
        if (n == 0) return read_step::failed;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? read_step::waiting : read_step::failed;
        }
        size_t used = 0;
        // parse sees every byte so far, earlier calls' included, so a word split across reads
        // still decodes whole, and used counts from the buffer's start.
        const parse_result r = parse(std::span<const uint8_t>(client->base.buffer, *have + static_cast<size_t>(n)), &used);
        if (r == parse_result::bad) return read_step::failed;
        // Example: with have 2 and 10 bytes peeked, a 4-byte word is done with used 4, so only 2
        // are taken and the other 8 stay queued; while incomplete, all peeked bytes are taken.
        const size_t take = r == parse_result::done ? used - *have : static_cast<size_t>(n);
        // The peek showed at least take bytes, so a shorter real read is treated as failure.
        if (recv(fd, at, take, MSG_DONTWAIT) != static_cast<ssize_t>(take)) return read_step::failed;
        *have += take;
        if (r == parse_result::done) return read_step::done;
    }
}

// Reads one handshake message within one time-out.
template <typename Parse>
bool read_message(transport_client_t *client, const connect_options &options, size_t *have, Parse parse) {
    const int fd = client->base.socket;
    // One deadline covers the whole message however many partial reads it takes; each wait gets
    // only what is left, in whole milliseconds.
    const uint64_t deadline = now_us() + static_cast<uint64_t>(options.timeout_ms) * 1000u;
    for (;;) {
        const uint64_t now = now_us();
        // Once the deadline has passed the wait still runs once with 0, so bytes already queued
        // can still finish the message.
        const int64_t left = now >= deadline ? 0 : static_cast<int64_t>((deadline - now) / 1000);
        if (wait_fd(fd, POLLIN, left, options.wait_callback, options.wait_user) != wait_result::ready) return false;
        switch (read_available(client, have, parse)) {
        case read_step::done: return true;
        case read_step::failed: return false;
        case read_step::waiting: break;
        }
    }
}

// Writes each word little-endian into a 16-byte scratch buffer, appends extra_zero_bytes zeros and
// sends all of it within options.timeout_ms. Words and extra bytes must fit in 16; the callers
// here send at most two words and one extra byte, 9 bytes.
bool send_words(transport_client_t *client, const connect_options &options, std::initializer_list<uint32_t> words,
                size_t extra_zero_bytes = 0) {
    uint8_t bytes[16] = {};
    size_t size = 0;
    for (uint32_t w : words) {
        store_u32(bytes + size, w);
        size += 4;
    }
    size += extra_zero_bytes;
    return send_all(client->base.socket, bytes, size, options.timeout_ms) == TRANSPORT_ERROR_NO_ERROR;
}

// The kind 1 hello: mode, then this process's id, 8 bytes in all.
bool send_service_hello(transport_client_t *client, const connect_options &options) {
    return send_words(client, options, {options.mode, static_cast<uint32_t>(getpid())});
}

// Hands the slot index the server assigned to the caller's callback as item 0, with no text.
void report_service_index(const connect_options &options, uint32_t index) {
    if (!options.handshake_callback) return;
    const transport_handshake_data_t item{0, index, nullptr};
    options.handshake_callback(&item, 1, options.handshake_user);
}

// Kind 1 handshake, blocking: hello out, then one 4-byte reply within options.timeout_ms; the
// reply's value is reported, not checked.
bool handshake_service(transport_client_t *client, const connect_options &options) {
    if (!send_service_hello(client, options)) return false;
    size_t have = 0;
    uint32_t index = 0;
    if (!read_message(client, options, &have, [&](auto b, size_t *used) { return parse_word(b, &index, used); }))
        return false;
    report_service_index(options, index);
    return true;
}

// Kind 2 handshake, blocking, in the four steps laid out in transport_handshake.h; the ack must be
// exactly 1, and anything else fails the connection.
bool handshake_prp(transport_client_t *client, const connect_options &options) {
    // Hello: a nonzero word, the mode and an empty name.
    if (!send_words(client, options, {1u, options.mode}, 1)) return false;
    size_t have = 0;
    uint32_t ack = 0;
    if (!read_message(client, options, &have, [&](auto b, size_t *used) { return parse_word(b, &ack, used); }) ||
        ack != 1)
        return false;
    if (!send_words(client, options, {static_cast<uint32_t>(getpid())})) return false;
    // The reply is parsed from the start of the receive buffer again, over the ack's bytes.
    have = 0;
    prp_reply reply{};
    if (!read_message(client, options, &have, [&](auto b, size_t *used) {
            // The reply may use up to TRANSPORT_RECEIVE_BUFFER_SIZE bytes before a missing NUL
            // makes it bad.
            return parse_prp_reply(b, TRANSPORT_RECEIVE_BUFFER_SIZE, &reply, used);
        }))
        return false;
    // The URLs point into client->base.buffer rather than owned storage, so a callback that keeps
    // them must copy them.
    if (options.handshake_callback) {
        const transport_handshake_data_t items[3] = {
            {0, reply.client_id, nullptr}, {1, 0, reply.subscription_url}, {2, 0, reply.timesync_url}};
        options.handshake_callback(items, 3, options.handshake_user);
    }
    return true;
}

// The kernel's credentials of the listening server, fixed when it called listen(), so a server of
// another user cannot pass them off as ours. The embedded channel carries pointers: its server
// must be this very process.
bool peer_accepted(const transport_client_t *client, bool same_process, const connect_options &options) {
    // With neither check asked for, no credentials are read at all.
    if (!same_process && !options.trusted_user_only) return true;
    ucred cred{};
    socklen_t length = sizeof cred;
    // A failed credential query refuses the server rather than letting it through.
    if (getsockopt(client->base.socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    // For a same-process scheme the listener's pid must equal this process's own.
    if (same_process && cred.pid != getpid()) return false;
    return !options.trusted_user_only || transport_trusted::trusted_uid(cred.uid);
}

} // namespace

// Non-blocking form of handshake_service for callers that poll: each call does what the socket
// allows and returns at once, setting *done only when the reply is in. State between calls lives
// in progress (phase and have), while the reply's partial bytes stay in the client's receive
// buffer. NO_ERROR with *done false means call again later.
transport_error_t advance_service_handshake(transport_client_t *client, transport_trusted::connect_progress *progress,
                                            bool *done) {
    *done = false;
    // Timeout 0 makes every wait and the hello's send non-blocking, no wait callback runs, and the
    // server's user is always checked.
    const connect_options options{progress->mode, 0, progress->handshake_callback, progress->handshake_user,
                                  nullptr, nullptr, true};
    if (progress->phase == transport_trusted::connect_progress::connecting) {
        // A unix socket is connected at once or refused; a server that has not taken it from its
        // backlog yet still has it, so the hello goes out now and waits there.
        const transport_error_t connected = wait_connection(client, 0, options);
        // Still connecting is not an error: the phase stays connecting for the next call.
        if (connected == TRANSPORT_ERROR_TIMED_OUT) return TRANSPORT_ERROR_NO_ERROR;
        if (connected != TRANSPORT_ERROR_NO_ERROR || !peer_accepted(client, false, options) ||
            !send_service_hello(client, options))
            return TRANSPORT_ERROR_CONNECTION_FAILED;
        // The phase moves on before reading, so a reply that is not there yet never causes the
        // hello to be sent twice.
        progress->phase = transport_trusted::connect_progress::awaiting_reply;
    }
    // index is fresh on each call, but parse reads the message from the buffer's start, so bytes
    // taken by earlier calls still count.
    uint32_t index = 0;
    size_t have = progress->have;
    const read_step r =
        read_available(client, &have, [&](auto b, size_t *used) { return parse_word(b, &index, used); });
    // have is written back even when waiting, so the next call resumes after the bytes already
    // taken.
    progress->have = static_cast<uint32_t>(have);
    if (r == read_step::failed) return TRANSPORT_ERROR_CONNECTION_FAILED;
    if (r == read_step::waiting) return TRANSPORT_ERROR_NO_ERROR;
    progress->phase = transport_trusted::connect_progress::established;
    report_service_index(options, index);
    *done = true;
    return TRANSPORT_ERROR_NO_ERROR;
}

// Finishes a connect started by connect_unix_socket or connect_ip_socket: waits for it, checks the
// server's credentials where asked, then runs the scheme's handshake. Every failure, a timeout
// included, comes back as CONNECTION_FAILED.
transport_error_t run_handshake(transport_client_t *client, const scheme_info &scheme, const connect_options &options) {
    constexpr int64_t zvp_timeout_ms = 3000;
    // The single-byte scheme waits a fixed 3000 ms for both the connect and its byte, whatever
    // options.timeout_ms says.
    const int64_t connect_ms = scheme.handshake == handshake_kind::single_byte ? zvp_timeout_ms : options.timeout_ms;
    if (wait_connection(client, connect_ms, options) != TRANSPORT_ERROR_NO_ERROR) return TRANSPORT_ERROR_CONNECTION_FAILED;
    // Checked before the first byte goes out: the hello names this process.
    if (!peer_accepted(client, scheme.same_process, options)) return TRANSPORT_ERROR_CONNECTION_FAILED;
    bool ok = false;
    switch (scheme.handshake) {
    case handshake_kind::single_byte: {
        // Only the low 8 bits of the mode go out.
        const uint8_t byte = static_cast<uint8_t>(options.mode & 0xff);
        ok = send_all(client->base.socket, &byte, 1, zvp_timeout_ms) == TRANSPORT_ERROR_NO_ERROR;
        break;
    }
    case handshake_kind::service: ok = handshake_service(client, options); break;
    case handshake_kind::prp: ok = handshake_prp(client, options); break;
    // Schemes without a handshake are ready once connected.
    case handshake_kind::none: ok = true; break;
    }
    return ok ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_CONNECTION_FAILED;
}

} // namespace transport_internal

// QIVRA_SERVICE_USER is a build-time string; the #error above stops any build that lacks it.
const char *transport_trusted::service_user() { return QIVRA_SERVICE_USER; }

// Reads the passwd entry with the reentrant getpwnam_r into a 4096-byte stack buffer; a null name,
// a missing user or any lookup error give an account with exists false. The home directory is cut
// to fit account.home.
transport_trusted::service_account transport_trusted::look_up_account(const char *name) {
    service_account account;
    if (name == nullptr) return account;
    passwd entry{};
    passwd *found = nullptr;
    std::array<char, 4096> text{}; // a longer entry (ERANGE) is taken as no such user
    if (getpwnam_r(name, &entry, text.data(), text.size(), &found) == 0 && found != nullptr) {
        account.exists = true;
        account.uid = found->pw_uid;
        account.gid = found->pw_gid;
        std::snprintf(account.home, sizeof account.home, "%s", found->pw_dir != nullptr ? found->pw_dir : "");
    }
    return account;
}

// Trusted means root, this process's effective user, or the service account when it exists.
bool transport_trusted::trusted_uid(uint32_t uid, const service_account &service) {
    return uid == 0 || uid == geteuid() || (service.exists && service.uid == uid);
}

// The cheap checks come first, so the passwd lookup runs only for other users.
bool transport_trusted::trusted_uid(uint32_t uid, const char *service_name) {
    if (uid == 0 || uid == geteuid()) return true;
    return trusted_uid(uid, look_up_account(service_name));
}

// A server whose credentials cannot be read counts as untrusted.
bool transport_trusted::server_trusted(transport_client_t *channel) {
    uint32_t uid = 0;
    return transport_client_get_peer_credentials(channel, nullptr, &uid) == TRANSPORT_ERROR_NO_ERROR &&
           trusted_uid(uid);
}
