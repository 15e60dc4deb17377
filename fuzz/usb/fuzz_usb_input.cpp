// The tracker's bytes as the USB stack reads them: channel frames cut into transfers at points the
// input chooses, and the SCP metadata text. First byte: transfer length step; the rest: the bytes.
#include "fuzz/fuzz_target.h"
#include "runtime/usb/fw_upgrade.h"
#include "runtime/usb/m7srv_framing.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
struct bounds {
    const uint8_t *begin;
    const uint8_t *end;
};

void check_piece(void *user, uint32_t mask, const uint8_t *piece, uint32_t length) {
    auto *b = static_cast<bounds *>(user);
    // Every delivered piece lies inside the transfer it came from.
    if (piece < b->begin || piece + length > b->end) std::abort();
    (void)mask;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint32_t step = uint32_t(data[0]) * 64 + 1;
    std::vector<uint8_t> bytes(data + 1, data + size);   // exact size: overreads are caught
    m7_input_t in;
    m7_input_reset(&in);
    for (size_t at = 0; at < bytes.size();) {
        size_t n = std::min<size_t>(step, bytes.size() - at);
        std::vector<uint8_t> transfer(bytes.begin() + long(at), bytes.begin() + long(at + n));
        bounds b{transfer.data(), transfer.data() + transfer.size()};
        m7_input_consume(&in, transfer.data(), uint32_t(transfer.size()), check_piece, &b);
        if (in.remaining < 0 || in.header_bytes > 8) std::abort();
        at += n;
    }
    std::vector<char> text(bytes.begin(), bytes.end());
    scp_metadata_t meta;
    scp_parse_metadata(text.data(), uint32_t(text.size()), &meta);
    for (const char *f : {meta.upgrade_protocol_version, meta.platform_type, meta.m7_server_version, meta.fw_version})
        if (std::strlen(f) >= SCP_TEXT_SIZE) std::abort();
    return 0;
}
