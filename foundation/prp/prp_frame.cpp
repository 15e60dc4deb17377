// Message initialisation and the frame-size peek.
#include "foundation/qivra_build.h"
#include <cstring>

#include "foundation/prp/prp.h"
#include "foundation/prp/prp_wire.h"

extern "C" {

// Zeroes every byte of the message; a null pointer is the only input that fails.
prp_error_t prp_init_message(prp_message_t *message) {
    if (message == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    std::memset(static_cast<void *>(message), 0, sizeof *message);
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_peek_message_size(const void *data, uint32_t size, uint32_t *frame_size) {
    if (data == nullptr || frame_size == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    // A buffer of exactly PRP_FRAME_HEADER_SIZE bytes still reports need-more-data, so the header
    // must be followed by at least one byte.
    if (size <= PRP_FRAME_HEADER_SIZE) return PRP_ERROR_NEED_MORE_DATA;
    // The frame size is the 32-bit length field at byte offset 4 plus the header. The sum is taken
    // in 64 bits, so a field of 0xFFFFFFFF cannot wrap around to a small size.
    uint64_t frame = uint64_t(prp_wire::load_u32(static_cast<const uint8_t *>(data) + 4)) +
                     PRP_FRAME_HEADER_SIZE;
    if (frame > UINT32_MAX) return PRP_ERROR_INVALID_DATA; // no 32-bit size describes it
    *frame_size = uint32_t(frame);
    return PRP_ERROR_NO_ERROR;
}

} // extern "C"
