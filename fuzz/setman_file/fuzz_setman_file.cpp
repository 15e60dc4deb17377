// libFuzzer entry: arbitrary bytes as a settings file of each handler. An accepted file must
// re-encode to the payload it was read from.
#include "fuzz/fuzz_target.h"
#include "runtime/platmod/setman_file.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t length_word = 4;

uint32_t le32(const uint8_t *bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

void check(setman_handler_id_t id, std::span<const uint8_t> file) {
    const setman_handler_t &handler = *setman_handler(id);
    setman_value_t value{};
    if (setman_file_decode(handler, file, value) != setman_decode_t::accepted) {
        return;
    }
    setman_file_pieces_t encoded = setman_file_encode(handler, value);
    std::vector<uint8_t> again(encoded.head.begin() + 3 * length_word,
                               encoded.head.begin() + encoded.head_size);
    again.insert(again.end(), encoded.tail.begin(), encoded.tail.end());
    // The payload as read, and as written again (after its header length 4, version, length).
    uint32_t header_length = le32(file.data());
    std::span<const uint8_t> payload = file.subspan(2 * length_word + header_length);
    // A screen plane reads its 36 bytes and ignores any more; a calibration reads all of it.
    bool same_length = id == SETMAN_HANDLER_CALIBRATION ? again.size() == payload.size()
                                                         : again.size() <= payload.size();
    if (!same_length || std::memcmp(again.data(), payload.data(), again.size()) != 0 ||
        le32(encoded.head.data()) != 4 || le32(encoded.head.data() + 8) != again.size()) {
        std::abort();
    }
    setman_value_free(&value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::span<const uint8_t> file(data, size);
    check(SETMAN_HANDLER_CALIBRATION, file);
    check(SETMAN_HANDLER_SCREEN_PLANE, file);
    return 0;
}
