// Fuzz target of the PRP decoder and accumulator.
//
// Input: byte 0 picks the mode (bit 0: direct decode or accumulator) and the layout version
// (the rest); byte 1 seeds the chunk sizes the accumulator is fed; the remaining bytes are the
// received stream. Every message that decodes must encode again, and encoding is stable:
// encode(decode(encode(m))) == encode(m).
#include "fuzz/fuzz_target.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/prp/prp.h"

namespace {

void quiet_log(logging_level, void *, const char *, const char *, logging_tag_list,
               const logging_metadata *) {}
const logging_setup kLog{&quiet_log, 0, "fuzz", nullptr};

prp_error_t ser(int32_t v, const prp_message_t *m, uint32_t n, void *b, uint32_t *w) {
#if PRP_CLIENT_MODEL
    return prp_serialize_version(m, n, b, w, v, kLog);
#else
    return prp_serialize_version(v, m, n, b, w, kLog);
#endif
}

prp_error_t des(int32_t v, const void *d, uint32_t n, prp_message_t *m, uint32_t *c) {
#if PRP_CLIENT_MODEL
    return prp_deserialize_version(d, n, m, c, v, kLog);
#else
    return prp_deserialize_version(v, d, n, m, c, kLog);
#endif
}

// A decoded message must encode, and its encoding must decode to the same encoding.
void check_round_trip(int32_t version, const prp_message_t &m, size_t input_size) {
    // Records may point several fields at one text or blob; the copy can be that much larger.
    std::vector<uint8_t> first(64 * input_size + 65536);
    uint32_t first_size = 0;
    prp_error_t e = ser(version, &m, uint32_t(first.size()), first.data(), &first_size);
    if (e == PRP_ERROR_BUFFER_TOO_SMALL) return;
    if (e != PRP_ERROR_NO_ERROR) std::abort();
    static prp_message_t again;
    uint32_t consumed = 0;
    if (des(version, first.data(), first_size, &again, &consumed) != PRP_ERROR_NO_ERROR ||
        consumed != first_size)
        std::abort();
    std::vector<uint8_t> second(first.size());
    uint32_t second_size = 0;
    if (ser(version, &again, uint32_t(second.size()), second.data(), &second_size) !=
            PRP_ERROR_NO_ERROR ||
        second_size != first_size || std::memcmp(first.data(), second.data(), first_size) != 0)
        std::abort();
}

void *fuzz_alloc(void *, size_t size) { return std::malloc(size); }
void fuzz_free(void *, void *p) { std::free(p); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > (1u << 24)) return 0;
    static const int32_t kVersions[] = {PRP_VERSION_NEWEST, 0, 1, 2, 3, -1};
    const bool accumulate = data[0] & 1;
    const int32_t version = kVersions[(data[0] >> 1) % 6];
    uint32_t seed = data[1];
    const uint8_t *bytes = data + 2;
    const uint32_t length = uint32_t(size - 2);
    static prp_message_t m;

    if (!accumulate) {
        uint32_t consumed = 0;
        if (des(version, bytes, length, &m, &consumed) == PRP_ERROR_NO_ERROR) {
            if (consumed == 0 || consumed > length) std::abort();
            check_round_trip(version, m, length);
        }
        uint32_t frame_size = 0;
        prp_peek_message_size(bytes, length, &frame_size);
        return 0;
    }

    prp_accumulator_t acc;
    if (prp_accumulator_init(&acc, {nullptr, &fuzz_alloc, &fuzz_free}) != PRP_ERROR_NO_ERROR)
        std::abort();
    uint32_t at = 0;
    bool broken = false;
    while (at < length && !broken) {
        seed = seed * 1103515245u + 12345u;
        uint32_t chunk = 1 + (seed >> 16) % 600;
        if (chunk > length - at) chunk = length - at;
        if (prp_accumulator_add_data(&acc, bytes + at, chunk) != PRP_ERROR_NO_ERROR) break;
        at += chunk;
        for (;;) {
            uint32_t consumed = 0;
            prp_error_t e = des(version, acc.buffer, acc.size, &m, &consumed);
            if (e == PRP_ERROR_NEED_MORE_DATA) break;
            if (e != PRP_ERROR_NO_ERROR) {
                broken = true; // a receiver drops such a connection
                break;
            }
            if (prp_accumulator_consume_data(&acc, consumed) != PRP_ERROR_NO_ERROR) std::abort();
        }
    }
    prp_accumulator_term(&acc);
    return 0;
}
