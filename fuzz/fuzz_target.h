// The entry point every fuzz target defines and libFuzzer (or the corpus replayer) calls.
#ifndef QIVRA_FUZZ_FUZZ_TARGET_H
#define QIVRA_FUZZ_FUZZ_TARGET_H

#include <cstddef>
#include <cstdlib>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Optional hooks a target may define: set-up before the first input, and a mutator (with its
// cross-over) that knows the input's structure. The corpus replayer calls none of them.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed);
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t *data1, size_t size1, const uint8_t *data2, size_t size2,
                                            uint8_t *out, size_t max_out_size, unsigned int seed);

// For a target whose seed corpus it writes itself, from the encoders its inputs are made with:
// its `LLVMFuzzerInitialize` returns this, which writes the seeds into the directory
// QIVRA_WRITE_SEEDS names and exits when that is set, and otherwise lets the fuzzing start.
inline int fuzz_write_seeds_when_asked(void (*write_seeds)(const char *dir)) {
    if (const char *dir = std::getenv("QIVRA_WRITE_SEEDS")) {
        write_seeds(dir);
        std::exit(0);
    }
    return 0;
}

#endif
