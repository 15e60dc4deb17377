// The kill test's calibrations, shared by the writer program and the test that checks its files.
#ifndef QIVRA_TESTS_RUNTIME_PLATMOD_SETMAN_KILL_CALIBRATION_H
#define QIVRA_TESTS_RUNTIME_PLATMOD_SETMAN_KILL_CALIBRATION_H

#include <cstdint>
#include <cstring>
#include <vector>

namespace setman_kill {

constexpr size_t small_bytes = 1024;
constexpr size_t large_bytes = 4 * 1024 * 1024;
constexpr size_t stamp_every = 64 * 1024;

// Calibration `id` describes itself: odd ids are small, even ones large; every 32-bit word derives
// from its index, and every 64 KiB and the last word carry the id, so a file mixed from two
// commits or cut short cannot pass for a whole one.
inline void stamp(std::vector<uint8_t> &data, uint32_t id) {
    for (size_t at = 0; at < data.size(); at += stamp_every) {
        uint32_t value = id ^ static_cast<uint32_t>(at);
        std::memcpy(data.data() + at, &value, 4);
    }
    if (data.size() >= 4) std::memcpy(data.data() + data.size() - 4, &id, 4);
}

inline std::vector<uint8_t> self_describing(uint32_t id) {
    std::vector<uint8_t> data(id % 2 == 1 ? small_bytes : large_bytes);
    for (size_t word = 0; word < data.size() / 4; ++word) {
        uint32_t value = static_cast<uint32_t>(word) * 2654435761u;
        std::memcpy(data.data() + word * 4, &value, 4);
    }
    stamp(data, id);
    return data;
}

} // namespace setman_kill

#endif
