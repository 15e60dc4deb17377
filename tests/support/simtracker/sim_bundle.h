// File bundles as a tracker sends its log files and diagnostic images (both scrambled layouts).
#ifndef QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_BUNDLE_H
#define QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_BUNDLE_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/support/simtracker/sim_tracker.h"

namespace sim {

struct bundle_entry {
    std::string name;  // at most 254 bytes are kept
    std::vector<uint8_t> data;
    uint32_t error = 0;
};

// Layout 1: names and data XORed with the fixed masks. Layout 2: tag, big-endian seed, then every
// byte XORed with the low byte of successive xorshift32 states (seed 0 = the fallback seed).
std::vector<uint8_t> bundle_build(uint32_t layout, uint32_t seed,
                                  std::span<const bundle_entry> entries);

// What the tracker answers to a data request with `selector` from now on (0 its log files, 1 the
// images of its last dump) in place of the files it makes itself; no entries returns to those.
sim_error_t bundle_set(sim_tracker_t *tracker, uint32_t selector, std::vector<bundle_entry> entries);

// The inverse, for tests: entries of a well-formed bundle; false on a truncated one.
bool bundle_read(std::span<const uint8_t> bytes, std::vector<bundle_entry> &out);

}  // namespace sim

#endif
