// The receive accumulator: gathers a connection's bytes until whole frames are present.
#include "foundation/qivra_build.h"
#include <bit>
#include <cstring>

#include "foundation/prp/prp.h"
#include "foundation/prp/prp_wire.h"

namespace {

// The size of the frame being assembled, when the held bytes start with a verified header
// small enough to size the buffer by; else 0 (the buffer then grows with the bytes).
uint64_t trusted_frame_size(const prp_accumulator_t &acc) {
    // Twelve bytes or fewer cannot hold a header plus any body byte, so no frame size is trusted
    // yet.
    if (acc.size <= PRP_FRAME_HEADER_SIZE) return 0;
    uint32_t length = 0;
    if (!prp_wire::header_body_length(acc.buffer, length)) return 0;
    // Summed in 64 bits so a body length near 2^32 cannot wrap; e.g. a 100000-byte body gives a
    // 100012-byte frame, under the 4 MiB limit, so it is used.
    uint64_t frame = uint64_t(length) + PRP_FRAME_HEADER_SIZE;
    return frame <= PRP_ACCUMULATOR_PREGROW_LIMIT ? frame : 0;
}

// Gives back a buffer grown past the kept size once what it holds fits the inline buffer.
void settle(prp_accumulator_t &acc) {
    // Nothing is given back while on the inline buffer, while the grown room is within the kept 64
    // KiB, or while the held bytes would not fit 4096.
    if (acc.buffer == acc.inline_buffer || acc.capacity <= PRP_ACCUMULATOR_KEEP_CAPACITY ||
        acc.size > PRP_ACCUMULATOR_INLINE_SIZE)
        return;
    // The bytes are copied out before the grown buffer is freed.
    if (acc.size != 0) std::memcpy(acc.inline_buffer, acc.buffer, acc.size);
    acc.allocator.free(acc.allocator.user, acc.buffer);
    acc.buffer = acc.inline_buffer;
    acc.capacity = PRP_ACCUMULATOR_INLINE_SIZE;
}

} // namespace

extern "C" {

prp_error_t prp_accumulator_init(prp_accumulator_t *acc, prp_accumulator_alloc_t allocator) {
    if (acc == nullptr || allocator.alloc == nullptr || allocator.free == nullptr)
        return PRP_ERROR_INVALID_PARAMETER;
    acc->buffer = acc->inline_buffer;
    acc->capacity = PRP_ACCUMULATOR_INLINE_SIZE;
    acc->size = 0;
    acc->allocator = allocator;
    return PRP_ERROR_NO_ERROR;
}

// A capacity of 0 marks a terminated accumulator, so a second term is refused.
prp_error_t prp_accumulator_term(prp_accumulator_t *acc) {
    if (acc == nullptr || acc->capacity == 0) return PRP_ERROR_INVALID_PARAMETER;
    if (acc->buffer != acc->inline_buffer) acc->allocator.free(acc->allocator.user, acc->buffer);
    // Zeroing sets capacity to 0, which makes later add_data calls return INTERNAL.
    std::memset(static_cast<void *>(acc), 0, sizeof *acc);
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_accumulator_add_data(prp_accumulator_t *acc, const void *data, uint32_t length) {
    if (acc == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (acc->capacity == 0) return PRP_ERROR_INTERNAL;
    if (data == nullptr || length == 0) return PRP_ERROR_INVALID_PARAMETER;
    // Summed in 64 bits so size plus length cannot overflow the capacity check.
    uint64_t needed = uint64_t(acc->size) + length;
    if (needed > acc->capacity) {
        uint64_t target = needed;
        uint64_t frame = trusted_frame_size(*acc);
        if (frame > target) target = frame;
        // E.g. 4000 held plus 200 new needs 4200, giving 8192; if the header announces a
        // 100012-byte frame, the target is 100012, giving 131072.
        uint64_t capacity = std::bit_ceil(target);
        if (capacity > PRP_ACCUMULATOR_MAX_CAPACITY) return PRP_ERROR_INVALID_DATA;
        auto *grown =
            static_cast<uint8_t *>(acc->allocator.alloc(acc->allocator.user, size_t(capacity)));
        // The allocation is tried before anything changes, so a failure leaves the held bytes and
        // buffer as they were.
        if (grown == nullptr) return PRP_ERROR_INTERNAL;
        if (acc->size != 0) std::memcpy(grown, acc->buffer, acc->size);
        if (acc->buffer != acc->inline_buffer) acc->allocator.free(acc->allocator.user, acc->buffer);
        acc->buffer = grown;
        acc->capacity = uint32_t(capacity);
    }
    std::memcpy(acc->buffer + acc->size, data, length);
    acc->size += length;
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_accumulator_consume_data(prp_accumulator_t *acc, uint32_t count) {
    if (acc == nullptr || count > acc->size) return PRP_ERROR_INVALID_PARAMETER;
    if (count == 0) return PRP_ERROR_NO_ERROR;
    // The source and destination overlap, so memmove is needed.
    std::memmove(acc->buffer, acc->buffer + count, acc->size - count);
    acc->size -= count;
    // Shrinking may let a large grown buffer be given back.
    settle(*acc);
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_accumulator_clear(prp_accumulator_t *acc) {
    if (acc == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    acc->size = 0;
    if (acc->capacity != 0) settle(*acc);
    return PRP_ERROR_NO_ERROR;
}

} // extern "C"
