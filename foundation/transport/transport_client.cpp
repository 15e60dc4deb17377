// Transport client: creation, sending, receiving and closing.
#include "foundation/qivra_build.h"
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string_view>

#include "foundation/transport/transport_client_internal.h"
#include "foundation/transport/transport_internal.h"
#include "foundation/transport/transport_trusted.h"

using namespace transport_internal;

namespace {

// A client placed in its memory, with its scheme and mode found; the socket is not made yet.
struct placed {
    // Set before the scheme and mode are checked, so it points at the constructed record even when
    // place_client then reports an unknown scheme or mode.
    transport_client_t *client = nullptr;
    const scheme_info *scheme = nullptr;
    mode_info mode{};
};

// Checks run in order: null pointers and alignment (INVALID_PARAMETER), then size
// (BUFFER_TOO_SMALL), so a misaligned small block reports INVALID_PARAMETER. The record is built
// before the scheme and mode lookups, and `*out` is never written here.
transport_error_t place_client(placed *p, transport_client_t **out, const char *url, transport_mode_t mode,
                               void *memory, unsigned memory_size, logging_setup logging) {
    if (!out || !url || !memory || reinterpret_cast<uintptr_t>(memory) % alignof(transport_client_t) != 0)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (memory_size < sizeof(transport_client_t)) return TRANSPORT_ERROR_BUFFER_TOO_SMALL;
    // Value-initialisation zeroes the whole record, buffer included, before the fields below are
    // set.
    auto *client = new (memory) transport_client_t{};
    client->base.socket = -1;
    client->base.logging = logging;
    // The wait object points back at this record, so transport_wait can reach the client's socket
    // from it.
    client->wait_object = {TRANSPORT_WAIT_CLIENT, client};
    client->logging = logging;
    p->client = client;
    // The lookup gets the whole URL; the address handed to the connect steps is what follows the
    // scheme's prefix.
    p->scheme = scheme_find(std::string_view(url));
    p->mode = mode_lookup(mode);
    return p->scheme && p->mode.valid ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_INVALID_PARAMETER;
}

// Shared by the public and trusted creators, which differ only in `trusted_user_only`. IPv4
// schemes connect without any handshake; unix schemes connect and then run the scheme's handshake.
transport_error_t create_client(transport_client_t **out, const char *url, transport_mode_t mode,
                                unsigned long long timeout_us, transport_handshake_callback_t handshake_callback,
                                void *handshake_user, transport_wait_callback_t wait_callback, void *wait_user,
                                void *memory, unsigned memory_size, logging_setup logging, bool trusted_user_only) {
    placed p;
    if (auto e = place_client(&p, out, url, mode, memory, memory_size, logging); e != TRANSPORT_ERROR_NO_ERROR)
        return e;
    transport_client_t *client = p.client;
    const scheme_info *scheme = p.scheme;
    const mode_info &m = p.mode;
    const std::string_view name = std::string_view(url).substr(scheme->prefix.size());
    // Microseconds become whole milliseconds, rounded down and capped at INT32_MAX. For example,
    // 2,500,999 µs gives 2500 ms, and anything under 1000 µs gives 0.
    const int64_t timeout_ms = static_cast<int64_t>(std::min<unsigned long long>(timeout_us / 1000, INT32_MAX));
    const connect_options options{mode,          timeout_ms, handshake_callback, handshake_user, wait_callback,
                                  wait_user,     trusted_user_only};

    if (scheme->socket == socket_kind::ipv4) {
        // The port comes from the mode's table entry; a mode without one cannot be used over TCP.
        if (!m.port) return TRANSPORT_ERROR_INVALID_PARAMETER;
        if (trusted_user_only) return TRANSPORT_ERROR_CONNECTION_FAILED; // no user behind an IPv4 peer
        transport_error_t e = connect_ip_socket(client, name, m);
        if (e == TRANSPORT_ERROR_NO_ERROR) e = wait_connection(client, options.timeout_ms, options);
        // On the IPv4 path, a failure closes the socket and leaves `*out` untouched, unlike a
        // failed unix handshake below.
        if (e != TRANSPORT_ERROR_NO_ERROR) {
            close_socket(client);
            return e;
        }
        *out = client;
        return TRANSPORT_ERROR_NO_ERROR;
    }
    // If the unix connect fails, `*out` is not set.
    if (auto e = connect_unix_socket(client, *scheme, name); e != TRANSPORT_ERROR_NO_ERROR) return e;
    *out = client; // also when the handshake fails: the owner destroys the client
    // Whatever error the handshake returns is reported as CONNECTION_FAILED, so its specific cause
    // does not reach the caller.
    return run_handshake(client, *scheme, options) == TRANSPORT_ERROR_NO_ERROR ? TRANSPORT_ERROR_NO_ERROR
                                                                                : TRANSPORT_ERROR_CONNECTION_FAILED;
}

} // namespace

// Public entry: no trusted-user requirement is placed on the peer.
extern "C" transport_error_t transport_client_create(transport_client_t **out, const char *url, transport_mode_t mode,
                                                     unsigned long long timeout_us,
                                                     transport_handshake_callback_t handshake_callback,
                                                     void *handshake_user, transport_wait_callback_t wait_callback,
                                                     void *wait_user, void *memory, unsigned memory_size,
                                                     logging_setup logging) {
    return create_client(out, url, mode, timeout_us, handshake_callback, handshake_user, wait_callback, wait_user,
                         memory, memory_size, logging, false);
}

// Same as the public creator, but asks the connect and handshake steps for a trusted peer. Because
// of this, every IPv4 scheme fails with CONNECTION_FAILED.
transport_error_t transport_trusted::client_create(transport_client_t **out, const char *url, transport_mode_t mode,
                                                   unsigned long long timeout_us,
                                                   transport_handshake_callback_t handshake_callback,
                                                   void *handshake_user, transport_wait_callback_t wait_callback,
                                                   void *wait_user, void *memory, unsigned memory_size,
                                                   logging_setup logging) {
    return create_client(out, url, mode, timeout_us, handshake_callback, handshake_user, wait_callback, wait_user,
                         memory, memory_size, logging, true);
}

// Starts a step-by-step connect: only service-handshake schemes on abstract unix sockets are
// accepted. The function connects but sends nothing. It takes no time-out or wait callback; the
// caller then drives the handshake with client_advance.
transport_error_t transport_trusted::client_begin(transport_client_t **out, connect_progress *progress, const char *url,
                                                  transport_mode_t mode,
                                                  transport_handshake_callback_t handshake_callback,
                                                  void *handshake_user, void *memory, unsigned memory_size,
                                                  logging_setup logging) {
    // The progress record is checked first, so a null one leaves the caller's memory untouched.
    if (!progress) return TRANSPORT_ERROR_INVALID_PARAMETER;
    placed p;
    if (auto e = place_client(&p, out, url, mode, memory, memory_size, logging); e != TRANSPORT_ERROR_NO_ERROR)
        return e;
    transport_client_t *client = p.client;
    const scheme_info *scheme = p.scheme;
    // When this check fails, the record is already built in memory, but `*out` is not set.
    if (scheme->handshake != handshake_kind::service || scheme->socket != socket_kind::abstract_unix)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    *progress = connect_progress{};
    progress->mode = mode;
    progress->handshake_callback = handshake_callback;
    progress->handshake_user = handshake_user;
    if (auto e = connect_unix_socket(client, *scheme, std::string_view(url).substr(scheme->prefix.size()));
        e != TRANSPORT_ERROR_NO_ERROR)
        return e;
    *out = client;
    return TRANSPORT_ERROR_NO_ERROR;
}

// Each call reports in `*done` whether the phase has reached established. Once it has, the call
// returns at once without touching the socket. A closed socket gives CONNECTION_FAILED before any
// handshake step runs.
transport_error_t transport_trusted::client_advance(transport_client_t *client, connect_progress *progress, bool *done) {
    if (!client || !progress || !done) return TRANSPORT_ERROR_INVALID_PARAMETER;
    *done = progress->phase == connect_progress::established;
    if (*done) return TRANSPORT_ERROR_NO_ERROR;
    if (client->base.socket < 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
    return advance_service_handshake(client, progress, done);
}

// A null client is INVALID_PARAMETER; otherwise the socket is closed and the record stays in the
// caller's memory.
extern "C" transport_error_t transport_client_destroy(transport_client_t *client) {
    if (!client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    close_socket(client);
    return TRANSPORT_ERROR_NO_ERROR;
}

extern "C" transport_wait_object_t *transport_client_get_wait_object(transport_client_t *client) {
    return client ? &client->wait_object : nullptr;
}

extern "C" transport_error_t transport_client_send(transport_client_t *client, const void *data, unsigned size,
                                                   long long timeout_us) {
    // Null data is accepted only with a size of 0.
    if (!client || (!data && size > 0)) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return send_all(client->base.socket, data, size, to_ms(timeout_us));
}

extern "C" transport_error_t transport_client_receive(transport_client_t *client, transport_receive_callback_t callback,
                                                      void *user) {
    // With UINT64_MAX as the bound, the loop ends only on a short read, EAGAIN, a close, an error
    // or an aborting callback.
    return transport_client_receive_bounded(client, callback, user, UINT64_MAX);
}

extern "C" transport_error_t transport_client_receive_bounded(transport_client_t *client,
                                                              transport_receive_callback_t callback, void *user,
                                                              unsigned long long max_bytes) {
    if (!client || !callback) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (client->base.socket < 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
    // A peer that writes as fast as it is read would keep an unbounded receive going for ever:
    // what is left past the bound stays queued in the socket, which stays ready for the next wait.
    unsigned long long taken = 0;
    while (taken < max_bytes) {
        // Each read is capped at what the bound still allows. For example, with max_bytes 10000
        // and 8192 already taken, want is min(4096, 1808) = 1808.
        const size_t want = size_t(std::min<unsigned long long>(sizeof client->base.buffer, max_bytes - taken));
        const ssize_t n = recv(client->base.socket, client->base.buffer, want, 0);
        if (n > 0) {
            taken += static_cast<unsigned long long>(n);
            // Bytes are counted before the callback runs, and a false return leaves whatever is
            // still queued in the socket.
            if (!callback(client->base.buffer, static_cast<unsigned>(n), user)) return TRANSPORT_ERROR_OPERATION_ABORTED;
            // A stream socket's read stops short only when nothing more is queued: asking again
            // would cost a call just to hear EAGAIN. A close behind the bytes keeps the socket
            // ready, so the owner's next wait and receive report it.
            if (static_cast<size_t>(n) < want) return TRANSPORT_ERROR_NO_ERROR;
            continue;
        }
        // A read of 0 bytes is the peer's orderly close; any bytes before it have already been
        // handed to the callback.
        if (n == 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
        // An interrupted read is simply retried.
        if (errno == EINTR) continue;
        // Nothing queued: success, with every available byte already delivered.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return TRANSPORT_ERROR_NO_ERROR;
        if (errno == ECONNRESET) return TRANSPORT_ERROR_CONNECTION_FAILED;
        return TRANSPORT_ERROR_INTERNAL;
    }
    // The bound was reached; more may still be queued, and the socket stays ready for the next
    // wait.
    return TRANSPORT_ERROR_NO_ERROR;
}

extern "C" transport_error_t transport_client_get_peer_credentials(transport_client_t *client, int32_t *pid,
                                                                   uint32_t *uid) {
    if (!client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // Both a failing getsockopt and a pid of 0 or below count as having no credentials.
    ucred cred{};
    socklen_t length = sizeof cred;
    if (client->base.socket < 0 || getsockopt(client->base.socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        cred.pid <= 0)
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    // Each output is written only when its pointer is non-null.
    if (pid) *pid = cred.pid;
    if (uid) *uid = cred.uid;
    return TRANSPORT_ERROR_NO_ERROR;
}
