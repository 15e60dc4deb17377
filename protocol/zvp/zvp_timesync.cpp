// Timesync packets of the client library's tracker clock connection (host byte order, 18 bytes).
#include "foundation/qivra_build.h"
#include <cstring>

#include "protocol/zvp/zvp_parser.h"

#if QIVRA_IS_CLIENT_BUILD

namespace {

// Writes nothing and returns 0 when the buffer is null or shorter than 18 bytes. Otherwise the
// four words are copied with memcpy, so the buffer need not be aligned, and the two trailing zero
// bytes leave all 18 bytes defined.
int write_packet(uint32_t kind, uint32_t sequence, void *buffer, uint32_t size) {
    if (!buffer || size < ZVP_TIMESYNC_PACKET_SIZE) return 0;
    auto *p = static_cast<uint8_t *>(buffer);
    const uint32_t words[4] = {kind, sequence, 0, 0};
    std::memcpy(p, words, sizeof words);
    std::memset(p + sizeof words, 0, 2);
    return ZVP_TIMESYNC_PACKET_SIZE;
}

}  // namespace

extern "C" {

int zvp_timesync_timestamp(uint32_t sequence, void *buffer, uint32_t size) {
    return write_packet(ZVP_TIMESYNC_TIMESTAMP, sequence, buffer, size);
}

int zvp_timesync_version(uint32_t sequence, void *buffer, uint32_t size) {
    return write_packet(ZVP_TIMESYNC_VERSION, sequence, buffer, size);
}

int zvp_timesync_parse(const void *data, uint32_t size, zvp_timesync_packet_t *out) {
    if (!data || !out) return ZVP_PARSER_ERROR_INVALID_PARAMETER;
    uint32_t words[4];
    // The null check comes first, so null data gives 6 even when the size is also wrong. After
    // this length check only the first 16 bytes are read, and any value in the two trailing bytes
    // is accepted.
    if (size != ZVP_TIMESYNC_PACKET_SIZE) return ZVP_PARSER_ERROR_PROTOCOL;
    std::memcpy(words, data, sizeof words);
    if (words[0] != ZVP_TIMESYNC_TIMESTAMP && words[0] != ZVP_TIMESYNC_VERSION) return ZVP_PARSER_ERROR_PROTOCOL;
    out->kind = words[0];
    out->sequence = words[1];
    out->first = words[2];
    if (words[0] == ZVP_TIMESYNC_TIMESTAMP) out->second = words[3];
    return ZVP_PARSER_ERROR_NO_ERROR;
}

}  // extern "C"

#endif
