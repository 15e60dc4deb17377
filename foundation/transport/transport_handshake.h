// Encoding and checking of the handshake bytes, apart from the sockets so they can be fuzzed.
//
// Kind 1 (service schemes), client -> server, then a 4-byte reply (the client's slot index):
//   +--------+--------+
//   | mode   | pid    |   two little-endian u32; mode 10001..10004
//   +--------+--------+
// Kind 2 (PRP schemes):
//   hello   client -> server  | u32 nonzero | u32 mode | name ... NUL |   (at least 9 bytes)
//   ack     server -> client  | u32 1 |
//   pid     client -> server  | u32 process id |
//   reply   server -> client  | u32 client id | subscription URL NUL | timesync URL NUL |  (<= 256)
#ifndef QIVRA_FOUNDATION_TRANSPORT_HANDSHAKE_H
#define QIVRA_FOUNDATION_TRANSPORT_HANDSHAKE_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/transport/transport.h"

namespace transport_internal {

// need_more: the bytes so far are a valid start; bad: they can never become a valid message.
enum class parse_result { need_more, bad, done };

uint32_t load_u32(const uint8_t *p);
void store_u32(uint8_t *p, uint32_t value);

struct service_hello {
    uint32_t mode;
    uint32_t pid;
};
parse_result parse_service_hello(std::span<const uint8_t> bytes, service_hello *hello, size_t *consumed);

struct prp_hello {
    uint32_t flag;
    uint32_t mode;
};
// The name may fill the rest of `capacity` bytes; a hello with no NUL within them is bad.
parse_result parse_prp_hello(std::span<const uint8_t> bytes, size_t capacity, prp_hello *hello, size_t *consumed);

// A bare little-endian u32 (the PRP ack and the client's process id).
parse_result parse_word(std::span<const uint8_t> bytes, uint32_t *value, size_t *consumed);

// The kind 2 reply into `out`; 0 when it would exceed TRANSPORT_HANDSHAKE_REPLY_MAX or `out`.
size_t build_prp_reply(uint32_t client_id, const char *subscription_url, const char *timesync_url,
                       std::span<uint8_t> out);

struct prp_reply {
    uint32_t client_id;
    const char *subscription_url; // point into the parsed bytes
    const char *timesync_url;
};
parse_result parse_prp_reply(std::span<const uint8_t> bytes, size_t capacity, prp_reply *reply, size_t *consumed);

} // namespace transport_internal

#endif
