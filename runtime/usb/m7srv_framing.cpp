// Channel framing of the tracker server connection: output chunking and the input frame reader.
#include "runtime/usb/m7srv_framing.h"
#include "runtime/usb/usb_bytes.h"

#include <cstring>

using usb_bytes::get_le32;
using usb_bytes::put_le32;

// Takes at most M7_MAX_PAYLOAD bytes, then trims a multiple of 512 by one byte: remaining 1024
// gives 1023, leaving 1 byte for the next frame. Remaining must be above zero, as the header
// states.
extern "C" uint32_t m7_output_chunk(uint32_t remaining) {
    uint32_t chunk = remaining < M7_MAX_PAYLOAD ? remaining : M7_MAX_PAYLOAD;
    // A transfer of a whole number of 512-byte packets would need a zero-length packet to end.
    if (chunk % 512 == 0) chunk -= 1;
    return chunk;
}

extern "C" void m7_output_header(uint8_t header[8], uint32_t channel, uint32_t payload_length) {
    put_le32(header, channel);
    put_le32(header + 4, payload_length);
}

// Zeroing puts the reader in state 0 with no header bytes held, so the next byte read starts a new
// frame.
extern "C" void m7_input_reset(m7_input_t *input) {
    std::memset(input, 0, sizeof *input);
}

// One transfer may end partway through a header, hold several frames, or carry only part of a
// payload. Delivered pieces point into `bytes` and are valid only during the callback.
extern "C" uint32_t m7_input_consume(m7_input_t *in, const uint8_t *bytes, uint32_t length, m7_deliver_fn deliver,
                                     void *user) {
    uint32_t dropped = 0;
    uint32_t at = 0;
    while (at < length) {
        if (in->state == 0) {
            uint32_t take = M7_FRAME_HEADER - in->header_bytes;
            if (take > length - at) take = length - at;
            std::memcpy(in->header + in->header_bytes, bytes + at, take);
            in->header_bytes += take;
            at += take;
            // A partial header is kept in in->header and completed by the next call.
            if (in->header_bytes < M7_FRAME_HEADER) break;
            in->mask = get_le32(in->header);
            in->total = get_le32(in->header + 4);
            in->header_bytes = 0;
            // The call returns at once with state 0 and no header bytes, so it never reports more
            // than one dropped header.
            if (in->total < M7_FRAME_HEADER) {
                ++dropped;
                return dropped;   // the rest of this transfer cannot be trusted
            }
            // A total of 20 leaves 12 payload bytes to deliver.
            in->remaining = int64_t(in->total) - M7_FRAME_HEADER;
            in->state = 1;
            if (in->remaining == 0) {
                deliver(user, in->mask, bytes + at, 0);
                in->state = 0;
            }
            continue;
        }
        uint32_t piece = length - at;
        // With 12 bytes remaining and 30 left in the transfer, 12 are delivered and the loop reads
        // the next header from the other 18.
        if (int64_t(piece) > in->remaining) piece = uint32_t(in->remaining);
        deliver(user, in->mask, bytes + at, piece);
        at += piece;
        in->remaining -= piece;
        if (in->remaining == 0) in->state = 0;
    }
    return dropped;
}
