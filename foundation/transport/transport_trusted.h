// Channels to servers the client trusts by their user: the runtime and the services it finds by
// name only. C++ only and not exported.
#ifndef QIVRA_FOUNDATION_TRANSPORT_TRUSTED_H
#define QIVRA_FOUNDATION_TRANSPORT_TRUSTED_H

#include "foundation/transport/transport.h"

namespace transport_trusted {

// As transport_client_create, but a server that runs as neither root nor this process's user is
// refused as soon as the connection is made, before the handshake's first byte, which would tell
// it this process's id: CONNECTION_FAILED, with the client stored in `out` as for any failed
// handshake (its peer credentials say why).
transport_error_t client_create(transport_client_t **out, const char *url, transport_mode_t mode,
                                unsigned long long timeout_us, transport_handshake_callback_t handshake_callback,
                                void *handshake_user, transport_wait_callback_t wait_callback, void *wait_user,
                                void *memory, unsigned memory_size, logging_setup logging);

} // namespace transport_trusted

#endif
