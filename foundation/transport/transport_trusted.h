// Channels to servers the client trusts by their user: the runtime and the services it finds by
// name only. Trusted are root, this process's user and the project's service user, the one the
// runtime's unit runs as (a build option, "qivra" by default). C++ only and not exported.
#ifndef QIVRA_FOUNDATION_TRANSPORT_TRUSTED_H
#define QIVRA_FOUNDATION_TRANSPORT_TRUSTED_H

#include <climits>
#include <cstdint>
#include <string_view>

#include "foundation/transport/transport.h"

namespace transport_trusted {

// The service user's name, as the build gave it.
const char *service_user();

// The user database's entry for the user named `name`, looked up at each call. `exists` is false
// for a name the database does not know (or whose entry is too long to read).
struct service_account {
    bool exists = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
    char home[PATH_MAX] = "";
};
service_account look_up_account(const char *name = service_user());

// Whether a server running as `uid` is trusted: root, this process's user, or the user named
// `service_name`, looked up at each call so that a user added or removed meanwhile counts as it
// is now. A name the user database does not know adds nobody.
bool trusted_uid(uint32_t uid, const char *service_name = service_user());
// As above, with the service user's entry already in hand.
bool trusted_uid(uint32_t uid, const service_account &service);

// Whether the server behind a connected channel is trusted (false when its credentials cannot
// be read).
bool server_trusted(transport_client_t *channel);

// As transport_client_create, but a server that runs as none of the trusted users is
// refused as soon as the connection is made, before the handshake's first byte, which would tell
// it this process's id: CONNECTION_FAILED, with the client stored in `out` as for any failed
// handshake (its peer credentials say why).
transport_error_t client_create(transport_client_t **out, const char *url, transport_mode_t mode,
                                unsigned long long timeout_us, transport_handshake_callback_t handshake_callback,
                                void *handshake_user, transport_wait_callback_t wait_callback, void *wait_user,
                                void *memory, unsigned memory_size, logging_setup logging);

// A connect that never waits, for an owner whose loop must not stall on a server that takes the
// connection and then says nothing (stopped, in a debugger, deadlocked): begin opens the socket
// (no server, a refusal or a full backlog fail at once), and each advance does what can be done
// now. Service schemes ("qivra-lmsp://", "qivra-mwsp://") only, other schemes INVALID_PARAMETER;
// the server must run as a trusted user, checked before the hello as client_create does. The
// owner keeps `progress` beside the client and gives up at a deadline of its own by destroying
// the client.
// (A plain record: its owners live in memory the application zeroes.)
struct connect_progress {
    enum phase_t : uint32_t { connecting, awaiting_reply, established };
    uint32_t phase;
    uint32_t mode;
    uint32_t have; // bytes of the server's reply taken so far
    transport_handshake_callback_t handshake_callback;
    void *handshake_user;
};
// As client_create up to the connect: NO_ERROR with the handshake still to run, the client in
// `out`. On failure nothing is left to destroy.
transport_error_t client_begin(transport_client_t **out, connect_progress *progress, const char *url,
                               transport_mode_t mode, transport_handshake_callback_t handshake_callback,
                               void *handshake_user, void *memory, unsigned memory_size, logging_setup logging);
// NO_ERROR with `done` true once the handshake is complete (the callback has run), NO_ERROR with
// `done` false while it waits for the server; CONNECTION_FAILED when the server refused, closed,
// runs as an untrusted user (its peer credentials say so) or answered what is no reply.
transport_error_t client_advance(transport_client_t *client, connect_progress *progress, bool *done);

// Who holds an abstract socket name another process may have taken first: the listener's user
// and process as the kernel gives them to a connection (SO_PEERCRED). `listening` is false when
// no connection could be made (nothing bound, bound without listening, or a full backlog); the
// ids are then unknown. The connection is closed at once, without a byte either way.
struct name_holder {
    bool listening;
    uint32_t uid;
    int32_t pid;
};
// The abstract name itself, without the leading NUL.
name_holder abstract_name_holder(std::string_view name);
// The name a server for `url` listens on; not listening for a URL without such a name.
name_holder server_name_holder(const char *url);

} // namespace transport_trusted

#endif
