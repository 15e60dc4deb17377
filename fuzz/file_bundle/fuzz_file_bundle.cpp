// libFuzzer entry: arbitrary blocks through the file-bundle unpacker. Every entry's name is
// terminated within its field, no more file bytes come out than went in, and freeing the bundle
// releases everything (the leak checker sees the rest).
#include "fuzz/fuzz_target.h"
#include "runtime/platmod/file_bundle.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    file_bundle_t bundle;
    if (file_bundle_parse(&bundle, data, size) != FILE_BUNDLE_OK) {
        std::abort(); // neither argument is null, and the fuzzer's inputs fit in memory
    }
    uint64_t copied = 0;
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < bundle.count; ++i) {
        const file_bundle_entry_t &entry = bundle.entries[i];
        if (std::memchr(entry.name, '\0', FILE_BUNDLE_NAME_SIZE - 1) == nullptr) {
            std::abort();
        }
        if (entry.size > 0) {
            sink = sink ^ entry.data[0] ^ entry.data[entry.size - 1];
        }
        copied += entry.size;
    }
    if (copied > size) {
        std::abort();
    }
    file_bundle_free(&bundle);
    return 0;
}
