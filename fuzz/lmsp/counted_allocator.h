// A malloc/free pair that counts live blocks, so a fuzz target can check that everything taken
// was given back.
#ifndef QIVRA_FUZZ_LMSP_COUNTED_ALLOCATOR_H
#define QIVRA_FUZZ_LMSP_COUNTED_ALLOCATOR_H

#include <cstddef>
#include <cstdlib>

namespace fuzz_lmsp {

inline long live_blocks = 0;

inline void *counted_malloc(void *, size_t size) {
    ++live_blocks;
    return std::malloc(size == 0 ? 1 : size);
}

inline void counted_free(void *, void *block) {
    if (block != nullptr) --live_blocks;
    std::free(block);
}

} // namespace fuzz_lmsp

#endif
