// Encoding and checking of the handshake bytes of both ends.
#include "foundation/qivra_build.h"
#include "foundation/transport/transport_handshake.h"

#include <algorithm>
#include <cstring>

#include "foundation/transport/transport_internal.h"

namespace transport_internal {

// Little-endian whatever the host order: bytes 01 02 03 04 load as 0x04030201.
uint32_t load_u32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Inverse of load_u32: lowest byte first.
void store_u32(uint8_t *p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

namespace {

// Range of kind 1 hello modes, both bounds included.
bool is_service_mode(uint32_t mode) {
    return mode >= TRANSPORT_MODE_SERVICE_1 && mode <= TRANSPORT_MODE_SERVICE_4;
}

// Offset of the first NUL at or after `from`, or -1.
ptrdiff_t find_nul(std::span<const uint8_t> bytes, size_t from) {
    // A start at or past the end finds nothing, which keeps the iterator arithmetic in range.
    if (from >= bytes.size()) return -1;
    const auto it = std::find(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(), uint8_t{0});
    return it == bytes.end() ? -1 : it - bytes.begin();
}

} // namespace

// Rejects as soon as the first word is there and is no service mode, so a wrong client fails after
// 4 bytes rather than 8. The pid is taken unchecked.
parse_result parse_service_hello(std::span<const uint8_t> bytes, service_hello *hello, size_t *consumed) {
    if (bytes.size() >= 4 && !is_service_mode(load_u32(bytes.data()))) return parse_result::bad;
    if (bytes.size() < 8) return parse_result::need_more;
    *hello = {load_u32(bytes.data()), load_u32(bytes.data() + 4)};
    *consumed = 8;
    return parse_result::done;
}

// Each field is checked as soon as its bytes arrive: a zero first word, then an unknown mode. The
// name runs from offset 8 to its NUL, and the NUL is consumed too, so the smallest hello is 9
// bytes.
parse_result parse_prp_hello(std::span<const uint8_t> bytes, size_t capacity, prp_hello *hello, size_t *consumed) {
    if (bytes.size() >= 4 && load_u32(bytes.data()) == 0) return parse_result::bad;
    if (bytes.size() >= 8 && !mode_lookup(load_u32(bytes.data() + 4)).valid) return parse_result::bad;
    const ptrdiff_t nul = find_nul(bytes, 8);
    // Without a NUL, bytes that already fill capacity can never complete.
    if (nul < 0) return bytes.size() >= capacity ? parse_result::bad : parse_result::need_more;
    *hello = {load_u32(bytes.data()), load_u32(bytes.data() + 4)};
    *consumed = static_cast<size_t>(nul) + 1;
    return parse_result::done;
}

parse_result parse_word(std::span<const uint8_t> bytes, uint32_t *value, size_t *consumed) {
    if (bytes.size() < 4) return parse_result::need_more;
    *value = load_u32(bytes.data());
    *consumed = 4;
    return parse_result::done;
}

// Example: client 7 with "ab" and "c" gives total 4 + 2 + 1 + 1 + 1 = 9 bytes.
size_t build_prp_reply(uint32_t client_id, const char *subscription_url, const char *timesync_url,
                       std::span<uint8_t> out) {
    const size_t limit = std::min<size_t>(out.size(), TRANSPORT_HANDSHAKE_REPLY_MAX);
    // strnlen bounds the look at the owner's texts to what could possibly fit.
    const size_t a = strnlen(subscription_url, limit);
    const size_t b = strnlen(timesync_url, limit);
    const size_t total = 4 + a + 1 + b + 1;
    // Nothing is written when the reply does not fit, which includes any out shorter than 6 bytes.
    if (total > limit) return 0;
    store_u32(out.data(), client_id);
    std::memcpy(out.data() + 4, subscription_url, a);
    out[4 + a] = 0;
    std::memcpy(out.data() + 5 + a, timesync_url, b);
    out[5 + a + b] = 0;
    return total;
}

// The URLs come back as pointers into bytes, valid only while that storage holds them. The first
// NUL is searched from offset 4, so a zero byte inside the id is not taken for a terminator.
parse_result parse_prp_reply(std::span<const uint8_t> bytes, size_t capacity, prp_reply *reply, size_t *consumed) {
    const auto full = [&] { return bytes.size() >= capacity ? parse_result::bad : parse_result::need_more; };
    if (bytes.size() < 4) return parse_result::need_more;
    const ptrdiff_t first = find_nul(bytes, 4);
    if (first < 0) return full();
    const ptrdiff_t second = find_nul(bytes, static_cast<size_t>(first) + 1);
    if (second < 0) return full();
    reply->client_id = load_u32(bytes.data());
    reply->subscription_url = reinterpret_cast<const char *>(bytes.data() + 4);
    reply->timesync_url = reinterpret_cast<const char *>(bytes.data() + first + 1);
    *consumed = static_cast<size_t>(second) + 1;
    return parse_result::done;
}

} // namespace transport_internal
