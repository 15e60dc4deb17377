// Pieces shared by the transport's objects: scheme and mode tables, socket addresses, waits, sends.
#ifndef QIVRA_FOUNDATION_TRANSPORT_INTERNAL_H
#define QIVRA_FOUNDATION_TRANSPORT_INTERNAL_H

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/transport/transport.h"

namespace transport_internal {

enum class socket_kind { abstract_unix, ipv4 };

// No handshake (vok-tcp), one byte (qivra-zvp), kind 1 (service) or kind 2 (PRP).
enum class handshake_kind : uint32_t { none = 0, service = 1, prp = 2, single_byte = 3 };

struct scheme_info {
    std::string_view prefix;
    socket_kind socket;
    handshake_kind handshake;
    std::string_view name_prefix; // put in front of the URL's name to form the socket name
    transport_visibility_t visibility;
    bool server_side;
    bool same_process; // pointers travel on it: both ends must be one process
};

// The scheme whose prefix starts `url` (exact prefix match, in table order), or null.
const scheme_info *scheme_find(std::string_view url);

struct mode_info {
    bool valid;
    const char *port; // null: the mode has no port
    bool udp;
};
mode_info mode_lookup(uint32_t mode);

// Longest abstract name that fits beside the leading NUL in sun_path.
constexpr size_t abstract_name_max = sizeof(sockaddr_un::sun_path) - 1;
// Names built from a URL must stay below this length at all.
constexpr size_t built_name_limit = 256;

// The abstract address of `prefix` + `name`: family, a leading NUL and the name with no trailing
// NUL, so the length is the family field + 1 + the name. Too long: INTERNAL.
transport_error_t abstract_address(std::string_view prefix, std::string_view name, sockaddr_un *address,
                                   socklen_t *length);

// Microseconds of the monotonic clock.
uint64_t now_us();

enum class wait_result { ready, timed_out, failed };
// Waits until `fd` shows `events` (POLLIN or POLLOUT) or hangs up, for at most timeout_ms. With
// a callback the wait is cut into slices of at most 5 ms and the callback runs before each.
wait_result wait_fd(int fd, short events, int64_t timeout_ms, transport_wait_callback_t callback, void *user);

// Sends every byte with MSG_NOSIGNAL, waiting at most timeout_ms whenever the socket is full.
transport_error_t send_all(int fd, const void *data, size_t size, int64_t timeout_ms);
// The same, and TIMED_OUT once the monotonic clock passes deadline_us (0: no deadline).
transport_error_t send_all_by(int fd, const void *data, size_t size, int64_t timeout_ms, uint64_t deadline_us);
// Sends the pieces in order, as few calls as the socket allows. With `piece_deadline_us` each
// piece gets its own deadline (and wait), counted from when the piece before it was taken whole;
// without, `timeout_ms` and `deadline_us` are those of send_all_by for all of them.
transport_error_t send_gathered(int fd, const iovec *pieces, int count, int64_t timeout_ms, uint64_t deadline_us,
                                long long (*piece_deadline_us)(size_t size));

// Closes a descriptor without disturbing errno.
void close_quietly(int fd);

// Microseconds given at the interface, as the whole milliseconds the waits count in.
constexpr int64_t to_ms(long long timeout_us) { return timeout_us / 1000; }

} // namespace transport_internal

#endif
