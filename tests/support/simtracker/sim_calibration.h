// The calibration block a simulated tracker hands out and takes back, in the layout hosts read:
// all words little-endian; a u32 length L of the leading section, the leading section (its first
// word the format word 110, so at bytes 4 to 7 of the block, and the calibration id at bytes 20 to
// 23), then the s32 number of point records and the 40-byte records: point x and y, left-eye
// mapping x and y, left status code, 4 bytes of the tracker's own, right-eye mapping x and y,
// right status code, 4 bytes of the tracker's own. Blocks are at least 92 bytes long, padded
// after the records. Tests build blocks of their own with `sim::calibration_block`.
#ifndef QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_CALIBRATION_H
#define QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_CALIBRATION_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim {

constexpr uint32_t calibration_format = 110;
constexpr size_t calibration_format_offset = 4;
constexpr size_t calibration_id_offset = 20;
constexpr size_t calibration_min_bytes = 92;
constexpr uint32_t calibration_leading_bytes = 40;  // L of the blocks this tracker makes
constexpr size_t calibration_record_bytes = 40;
// Status codes of one eye in a point record: collected and used, or not collected.
constexpr int32_t calibration_eye_used = 1;
constexpr int32_t calibration_eye_missing = -1;
// How far each eye's mapping lies from the point: left to the left, right to the right.
constexpr float calibration_eye_offset = 0.005f;

struct calibration_point {
    double x, y, z;
    uint32_t eye;  // 1 left, 2 right, 3 both
};

std::vector<uint8_t> calibration_block(uint32_t id, const std::vector<calibration_point> &points);

// Whether a tracker can read `block`: long enough, the format word, an id inside the leading
// section, and a leading section and point records that end within the block.
bool calibration_block_readable(std::span<const uint8_t> block);

}  // namespace sim

#endif
