// Settings store: the handler table and the settings file codec.
#include "runtime/platmod/setman_file.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// Every encoded file declares a 4-byte header holding the version as a little-endian u32. The
// decoder compares only the header's first byte, which is the version's low byte.
constexpr uint32_t written_header_length = 4;
constexpr size_t length_word = 4;
constexpr uint32_t screen_plane_bytes = SETMAN_SCREEN_PLANE_FLOATS * sizeof(float);
static_assert(sizeof(float) == 4);

// setman_handler indexes this table by id, so each entry must sit at the position of its own id.
// The calibration minimum of 4 covers its id word; the screen plane's minimum is the whole plane.
constexpr std::array<setman_handler_t, SETMAN_HANDLER_COUNT> handlers = {{
    {SETMAN_HANDLER_CALIBRATION, "calibration.setpm", "calibration.setpm.tmp", 4, SETMAN_VERSION},
    {SETMAN_HANDLER_SCREEN_PLANE, "screenplane.setpm", "screenplane.setpm.tmp",
     screen_plane_bytes, SETMAN_VERSION},
}};

// Little-endian whatever the host order: bytes 01 02 00 00 give 0x0201, or 513.
uint32_t load_le32(const uint8_t *bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

void store_le32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The result is widened to 64 bits so that later sums of declared lengths cannot wrap.
bool read_le32(const setman_source_t &source, uint64_t offset, uint64_t &value) {
    uint8_t bytes[length_word];
    if (!source.read(source.context, offset, bytes, sizeof bytes)) {
        return false;
    }
    value = load_le32(bytes);
    return true;
}

// Checking the offset first keeps `size - offset` from underflowing. With size 10, offset 8 and
// length 4: 4 > 2, so the read is refused.
bool read_memory(void *context, uint64_t offset, uint8_t *out, size_t length) {
    auto *file = static_cast<std::span<const uint8_t> *>(context);
    if (offset > file->size() || length > file->size() - offset) {
        return false;
    }
    std::memcpy(out, file->data() + offset, length);
    return true;
}

// Payload -> value: a screen plane's nine floats, or a calibration's id and then its data, read
// straight into the value's own buffer.
setman_decode_t decode_payload(const setman_handler_t &handler, const setman_source_t &source,
                               uint64_t offset, uint64_t payload_length, setman_value_t &out) {
    // Only the plane's bytes are read. Any longer payload that setman_file_lengths_ok let through
    // is left unread.
    if (handler.id == SETMAN_HANDLER_SCREEN_PLANE) {
        return source.read(source.context, offset, reinterpret_cast<uint8_t *>(out.u.screen_plane),
                           screen_plane_bytes)
                   ? setman_decode_t::accepted
                   : setman_decode_t::rejected;
    }
    setman_calibration_t &calibration = out.u.calibration;
    uint64_t id = 0;
    if (!read_le32(source, offset, id)) {
        return setman_decode_t::rejected;
    }
    calibration.id = static_cast<uint32_t>(id);
    // min_payload guarantees at least the 4-byte id, so this subtraction cannot underflow. A
    // payload of 14 gives 10 data bytes.
    size_t size = static_cast<size_t>(payload_length - length_word);
    // With no data bytes, data stays null and size stays 0, as the reset in setman_file_decode
    // left them.
    if (size == 0) {
        return setman_decode_t::accepted;
    }
    calibration.data = static_cast<uint8_t *>(std::malloc(size));
    if (calibration.data == nullptr) {
        return setman_decode_t::no_memory;
    }
    calibration.size = static_cast<uint32_t>(size);
    if (!source.read(source.context, offset + length_word, calibration.data, size)) {
        // Because handler_id was set before decoding, this releases the buffer and zeroes the
        // value, so the caller holds nothing to free.
        setman_value_free(&out);
        return setman_decode_t::rejected;
    }
    return setman_decode_t::accepted;
}

} // namespace

const setman_handler_t *setman_handler(setman_handler_id_t id) {
    return id < handlers.size() ? &handlers[id] : nullptr;
}

bool setman_file_lengths_ok(const setman_handler_t &handler, uint64_t header_length,
                            uint64_t payload_length, uint64_t file_size) {
    // The file must hold exactly two length words plus the header and payload. A calibration with
    // header 4 and payload 14 must be 4 + 14 + 8 = 26 bytes.
    return header_length >= 1 && header_length <= SETMAN_MAX_HEADER_BYTES &&
           payload_length <= SETMAN_MAX_PAYLOAD_BYTES && payload_length >= handler.min_payload &&
           file_size == header_length + payload_length + 2 * length_word;
}

setman_decode_t setman_file_decode(const setman_handler_t &handler, const setman_source_t &source,
                                   setman_value_t &out) {
    // Resetting first means every early rejection leaves nothing to free. The handler id tells
    // setman_value_free which union member is live.
    out = setman_value_t{};
    out.handler_id = handler.id;
    // Every length is checked against the size before anything of the declared size is read or
    // allocated; 64-bit sums cannot wrap.
    uint64_t header_length = 0;
    uint64_t payload_length = 0;
    // The short-circuit order matters: the size ≥ 8 test keeps `source.size - 8` from
    // underflowing, and the header length is bounded before the payload length is read at offset 4
    // + H. For the 26-byte file above, the payload length sits at offset 8 and the payload runs
    // from 12 to 26.
    if (source.size < 2 * length_word || !read_le32(source, 0, header_length) ||
        header_length == 0 || header_length > source.size - 2 * length_word ||
        !read_le32(source, length_word + header_length, payload_length) ||
        !setman_file_lengths_ok(handler, header_length, payload_length, source.size)) {
        return setman_decode_t::rejected;
    }
    // A header that does not carry this handler's version holds a value this code cannot read.
    uint8_t version = 0;
    if (!source.read(source.context, length_word, &version, 1) || version != handler.version) {
        return setman_decode_t::rejected;
    }
    // The payload starts after the header length word, the header and the payload length word: 8 +
    // H.
    return decode_payload(handler, source, 2 * length_word + header_length, payload_length, out);
}

setman_decode_t setman_file_decode(const setman_handler_t &handler, std::span<const uint8_t> file,
                                   setman_value_t &out) {
    // The source points at the local `file` span, so it is valid only for this call.
    setman_source_t source{file.size(), &read_memory, &file};
    return setman_file_decode(handler, source, out);
}

setman_file_pieces_t setman_file_encode(const setman_handler_t &handler,
                                        const setman_value_t &value) {
    // The head starts zeroed. The screen plane uses 12 of its bytes and a calibration 16.
    setman_file_pieces_t pieces{};
    uint8_t *head = pieces.head.data();
    store_le32(head, written_header_length);
    store_le32(head + length_word, handler.version);
    if (handler.id == SETMAN_HANDLER_SCREEN_PLANE) {
        store_le32(head + 2 * length_word, screen_plane_bytes);
        pieces.head_size = 3 * length_word;
        // The tail refers into `value`, so the pieces are usable only while that value lives and
        // stays unchanged.
        pieces.tail = {reinterpret_cast<const uint8_t *>(value.u.screen_plane), screen_plane_bytes};
        return pieces;
    }
    const setman_calibration_t &calibration = value.u.calibration;
    // The payload is the 4-byte id plus the data: 10 data bytes give a payload length of 14.
    store_le32(head + 2 * length_word, static_cast<uint32_t>(length_word + calibration.size));
    store_le32(head + 3 * length_word, calibration.id);
    pieces.head_size = 4 * length_word;
    if (calibration.size > 0) {
        pieces.tail = {calibration.data, calibration.size};
    }
    return pieces;
}

bool setman_value_copy(const setman_value_t &from, setman_value_t &to) {
    // The whole-value copy covers every inline field. For a calibration, the data pointer is then
    // replaced so the two values never share a buffer.
    to = from;
    if (from.handler_id != SETMAN_HANDLER_CALIBRATION) {
        return true;
    }
    if (from.u.calibration.size == 0) {
        to.u.calibration.data = nullptr;
        return true;
    }
    to.u.calibration.data = static_cast<uint8_t *>(std::malloc(from.u.calibration.size));
    if (to.u.calibration.data == nullptr) {
        // On failure, `to` is left with null data and size 0, which owns nothing.
        to.u.calibration.size = 0;
        return false;
    }
    std::memcpy(to.u.calibration.data, from.u.calibration.data, from.u.calibration.size);
    return true;
}

bool setman_value_assign(setman_value_t &to, const setman_value_t &from) {
    // The fast path reuses `to`'s existing buffer. The size must be nonzero, so both buffers
    // exist.
    if (from.handler_id == SETMAN_HANDLER_CALIBRATION &&
        to.handler_id == SETMAN_HANDLER_CALIBRATION &&
        from.u.calibration.size > 0 && to.u.calibration.size == from.u.calibration.size) {
        // Same size: the bytes go into the buffer the slot has, so alternating commits of large
        // calibrations do not allocate each time.
        std::memcpy(to.u.calibration.data, from.u.calibration.data, from.u.calibration.size);
        to.u.calibration.id = from.u.calibration.id;
        return true;
    }
    // Copying before freeing means that when allocation fails, `to` keeps its old value untouched.
    setman_value_t copy{};
    if (!setman_value_copy(from, copy)) {
        return false;
    }
    setman_value_free(&to);
    to = copy;
    return true;
}

// Only a calibration owns memory. Zeroing the pointer and size afterwards makes a second call
// harmless.
extern "C" void setman_value_free(setman_value_t *value) {
    if (value == nullptr || value->handler_id != SETMAN_HANDLER_CALIBRATION) {
        return;
    }
    std::free(value->u.calibration.data);
    value->u.calibration.data = nullptr;
    value->u.calibration.size = 0;
}
