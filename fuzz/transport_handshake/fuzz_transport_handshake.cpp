// Fuzzes the handshake checks of both transport ends: hellos the server reads, replies the client reads.
#include "fuzz/fuzz_target.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "foundation/transport/transport_handshake.h"

using namespace transport_internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The selector byte is left out of what the parsers see; the size check above keeps size - 1
    // from wrapping.
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    size_t consumed = 0;
    // The selector's value modulo 4 picks the parser: for example, 6 selects case 2, and any value
    // from 3 up to 255 that leaves 3 falls to the default.
    switch (data[0] % 4) {
    case 0: {
        prp_hello hello{};
        if (parse_prp_hello(bytes, bytes.size(), &hello, &consumed) == parse_result::done &&
            (consumed < 9 || consumed > bytes.size() || bytes[consumed - 1] != 0 || hello.flag == 0))
            std::abort();
        break;
    }
    case 1: {
        service_hello hello{};
        if (parse_service_hello(bytes, &hello, &consumed) == parse_result::done &&
            (consumed != 8 || hello.mode < 10001 || hello.mode > 10004))
            std::abort();
        break;
    }
    case 2: {
        prp_reply reply{};
        if (parse_prp_reply(bytes, 4096, &reply, &consumed) != parse_result::done) break;
        if (consumed > bytes.size() || bytes[consumed - 1] != 0) std::abort();
        // Both texts end inside the bytes; encoding them again gives the same frame when it fits.
        const size_t a = strlen(reply.subscription_url), b = strlen(reply.timesync_url);
        // The frame is 4 bytes followed by the two zero-terminated texts; for example, texts of 3
        // and 5 characters give 4 + 4 + 6 = 14 consumed bytes.
        if (4 + a + 1 + b + 1 != consumed) std::abort();
        uint8_t again[TRANSPORT_HANDSHAKE_REPLY_MAX];
        const size_t n = build_prp_reply(reply.client_id, reply.subscription_url, reply.timesync_url, again);
        // A zero length from the builder skips the comparison.
        if (n != 0 && (n != consumed || std::memcmp(again, bytes.data(), n) != 0)) std::abort();
        break;
    }
    default: {
        uint32_t value = 0;
        // A completed word must have consumed exactly 4 bytes.
        if (parse_word(bytes, &value, &consumed) == parse_result::done && consumed != 4) std::abort();
        break;
    }
    }
    return 0;
}
