// The entry point every fuzz target defines and libFuzzer (or the corpus replayer) calls.
#ifndef QIVRA_FUZZ_FUZZ_TARGET_H
#define QIVRA_FUZZ_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#endif
