// Settings store: the handler table and the settings file codec.
#include "runtime/platmod/setman_file.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t written_header_length = 4;
constexpr size_t length_word = 4;
constexpr uint32_t screen_plane_bytes = SETMAN_SCREEN_PLANE_FLOATS * sizeof(float);
static_assert(sizeof(float) == 4);

constexpr std::array<setman_handler_t, SETMAN_HANDLER_COUNT> handlers = {{
    {SETMAN_HANDLER_CALIBRATION, "calibration.setpm", "calibration.setpm.tmp", 4, SETMAN_VERSION},
    {SETMAN_HANDLER_SCREEN_PLANE, "screenplane.setpm", "screenplane.setpm.tmp",
     screen_plane_bytes, SETMAN_VERSION},
}};

uint32_t load_le32(const uint8_t *bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

void append_le32(std::vector<uint8_t> &out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Payload <-> value, one function per direction and handler; the payload layouts are those of the
// header comment of setman.h.
bool decode_payload(const setman_handler_t &handler, std::span<const uint8_t> payload,
                    setman_value_t &out) {
    out = setman_value_t{};
    out.handler_id = handler.id;
    if (handler.id == SETMAN_HANDLER_SCREEN_PLANE) {
        std::memcpy(out.u.screen_plane, payload.data(), screen_plane_bytes);
        return true;
    }
    setman_calibration_t &calibration = out.u.calibration;
    calibration.id = load_le32(payload.data());
    std::span<const uint8_t> data = payload.subspan(length_word);
    if (!data.empty()) {
        calibration.data = static_cast<uint8_t *>(std::malloc(data.size()));
        if (calibration.data == nullptr) {
            return false;
        }
        std::memcpy(calibration.data, data.data(), data.size());
    }
    calibration.size = static_cast<uint32_t>(data.size());
    return true;
}

void encode_payload(const setman_handler_t &handler, const setman_value_t &value,
                    std::vector<uint8_t> &out) {
    if (handler.id == SETMAN_HANDLER_SCREEN_PLANE) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(value.u.screen_plane);
        out.insert(out.end(), bytes, bytes + screen_plane_bytes);
        return;
    }
    const setman_calibration_t &calibration = value.u.calibration;
    append_le32(out, calibration.id);
    if (calibration.size > 0) {
        out.insert(out.end(), calibration.data, calibration.data + calibration.size);
    }
}

uint32_t payload_size(const setman_handler_t &handler, const setman_value_t &value) {
    return handler.id == SETMAN_HANDLER_SCREEN_PLANE ? screen_plane_bytes
                                                     : length_word + value.u.calibration.size;
}

} // namespace

const setman_handler_t *setman_handler(setman_handler_id_t id) {
    return id < handlers.size() ? &handlers[id] : nullptr;
}

bool setman_file_lengths_ok(const setman_handler_t &handler, uint64_t header_length,
                            uint64_t payload_length, uint64_t file_size) {
    return header_length >= 1 && header_length <= SETMAN_MAX_HEADER_BYTES &&
           payload_length <= SETMAN_MAX_PAYLOAD_BYTES && payload_length >= handler.min_payload &&
           file_size == header_length + payload_length + 2 * length_word;
}

setman_decode_t setman_file_decode(const setman_handler_t &handler, std::span<const uint8_t> file,
                                   setman_value_t &out) {
    out = setman_value_t{};
    out.handler_id = handler.id;
    if (file.size() < 2 * length_word) {
        return setman_decode_t::rejected;
    }
    uint64_t header_length = load_le32(file.data());
    if (header_length == 0 || header_length > file.size() - 2 * length_word) {
        return setman_decode_t::rejected;
    }
    uint64_t payload_length = load_le32(file.data() + length_word + header_length);
    if (!setman_file_lengths_ok(handler, header_length, payload_length, file.size())) {
        return setman_decode_t::rejected;
    }
    // A header that does not carry this handler's version holds a value this code cannot read.
    if (file[length_word] != handler.version) {
        return setman_decode_t::rejected;
    }
    std::span<const uint8_t> payload = file.subspan(2 * length_word + header_length);
    if (!decode_payload(handler, payload, out)) {
        setman_value_free(&out);
        return setman_decode_t::no_memory;
    }
    return setman_decode_t::accepted;
}

bool setman_file_encode(const setman_handler_t &handler, const setman_value_t &value,
                        std::vector<uint8_t> &file) {
    try {
        uint32_t payload_length = payload_size(handler, value);
        file.clear();
        file.reserve(2 * length_word + written_header_length + payload_length);
        append_le32(file, written_header_length);
        append_le32(file, handler.version);
        append_le32(file, payload_length);
        encode_payload(handler, value, file);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool setman_value_copy(const setman_value_t &from, setman_value_t &to) {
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
        to.u.calibration.size = 0;
        return false;
    }
    std::memcpy(to.u.calibration.data, from.u.calibration.data, from.u.calibration.size);
    return true;
}

extern "C" void setman_value_free(setman_value_t *value) {
    if (value == nullptr || value->handler_id != SETMAN_HANDLER_CALIBRATION) {
        return;
    }
    std::free(value->u.calibration.data);
    value->u.calibration.data = nullptr;
    value->u.calibration.size = 0;
}
