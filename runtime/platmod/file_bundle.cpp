// Unpacking the file bundles a tracker sends, in both scrambled layouts.
#include "runtime/platmod/file_bundle.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

namespace {

// A buffer that starts with these four bytes is read as layout 2. Any other buffer is read as
// layout 1 from its first byte.
constexpr std::array<uint8_t, 4> layout2_tag = {QIVRA_BUNDLE_TAG_0, QIVRA_BUNDLE_TAG_1,
                                                QIVRA_BUNDLE_TAG_2, QIVRA_BUNDLE_TAG_3};
// The tag is followed by a big-endian 32-bit seed. Both are skipped before the first entry header.
constexpr size_t layout2_prefix_bytes = 8; // tag, seed
constexpr size_t first_capacity = 10;

// Keeps the copied name bytes inside entry.name.
static_assert(QIVRA_BUNDLE_NAME_BYTES < FILE_BUNDLE_NAME_SIZE);

// Descrambles one byte at a time, in stream order. Layout 1 masks name and data bytes with their
// fixed masks and leaves the size and error fields plain; layout 2 XORs every byte after the
// prefix with the next xorshift32 state.
class descrambler {
public:
    // A zero seed is replaced because xorshift32 never leaves state 0, so every layout-2 byte
    // would pass through unchanged.
    descrambler(uint32_t layout, uint32_t seed)
        : layout_(layout), state_(seed != 0 ? seed : QIVRA_BUNDLE_FALLBACK_SEED) {}

    enum class field { name, word, data };

    // In layout 2 the state advances once per byte across all fields and entries. Calls must
    // follow the buffer's byte order: a skipped or reordered call corrupts every later byte.
    // Layout 1 keeps no state, and word fields (mask 0) pass through unchanged.
    void apply(std::span<const uint8_t> in, uint8_t *out, field kind) {
        if (layout_ == 2) {
            for (size_t i = 0; i < in.size(); ++i) {
                state_ ^= state_ << 13;
                state_ ^= state_ >> 17;
                state_ ^= state_ << 5;
                out[i] = static_cast<uint8_t>(in[i] ^ static_cast<uint8_t>(state_));
            }
            return;
        }
        uint8_t mask = kind == field::name ? QIVRA_BUNDLE_NAME_MASK
                       : kind == field::data ? QIVRA_BUNDLE_DATA_MASK
                                             : 0;
        for (size_t i = 0; i < in.size(); ++i) {
            out[i] = static_cast<uint8_t>(in[i] ^ mask);
        }
    }

    // Reads the first four bytes as a big-endian value after descrambling them. In layout 2 this
    // consumes four states.
    uint32_t be32(std::span<const uint8_t> in) {
        uint8_t plain[4];
        apply(in.first(4), plain, field::word);
        return uint32_t{plain[0]} << 24 | uint32_t{plain[1]} << 16 | uint32_t{plain[2]} << 8 |
               uint32_t{plain[3]};
    }

private:
    uint32_t layout_;
    uint32_t state_;
};

// Grows the list geometrically so a bundle of many small files costs few reallocations.
bool reserve_entry(file_bundle_t &bundle) {
    if (bundle.count < bundle.capacity) {
        return true;
    }
    // Capacity goes 0, 10, 20, 40 and so on. The UINT32_MAX check keeps the cast below from
    // truncating. If realloc fails, the old array stays with the bundle.
    size_t capacity = bundle.capacity == 0 ? first_capacity : size_t{bundle.capacity} * 2;
    if (capacity > UINT32_MAX) {
        return false;
    }
    void *grown = std::realloc(bundle.entries, capacity * sizeof(file_bundle_entry_t));
    if (grown == nullptr) {
        return false;
    }
    bundle.entries = static_cast<file_bundle_entry_t *>(grown);
    bundle.capacity = static_cast<uint32_t>(capacity);
    return true;
}

} // namespace

extern "C" void file_bundle_init(file_bundle_t *bundle) {
    if (bundle != nullptr) {
        *bundle = file_bundle_t{1, 0, nullptr, 0};
    }
}

extern "C" file_bundle_result_t file_bundle_parse(file_bundle_t *bundle, const uint8_t *buffer,
                                                  size_t length) {
    if (bundle == nullptr) {
        return FILE_BUNDLE_INVALID_ARGUMENT;
    }
    // This drops the entry pointers without freeing them, so a bundle that already holds entries
    // must go through file_bundle_free first.
    file_bundle_init(bundle);
    if (buffer == nullptr) {
        return length == 0 ? FILE_BUNDLE_OK : FILE_BUNDLE_INVALID_ARGUMENT;
    }
    std::span<const uint8_t> rest(buffer, length);
    // A buffer shorter than one header gives OK with no entries.
    if (rest.size() < QIVRA_BUNDLE_HEADER_BYTES) {
        return FILE_BUNDLE_OK;
    }
    uint32_t seed = 0;
    if (std::memcmp(rest.data(), layout2_tag.data(), layout2_tag.size()) == 0) {
        bundle->layout = 2;
        seed = uint32_t{rest[4]} << 24 | uint32_t{rest[5]} << 16 | uint32_t{rest[6]} << 8 |
               uint32_t{rest[7]};
        rest = rest.subspan(layout2_prefix_bytes);
    }
    // One descrambler serves every entry, so the layout-2 state carries from one entry to the
    // next.
    descrambler plain(bundle->layout, seed);

    while (rest.size() >= QIVRA_BUNDLE_HEADER_BYTES) {
        if (!reserve_entry(*bundle)) {
            return FILE_BUNDLE_NO_MEMORY;
        }
        file_bundle_entry_t &entry = bundle->entries[bundle->count];
        std::memset(&entry, 0, sizeof entry);
        plain.apply(rest.first(QIVRA_BUNDLE_NAME_BYTES), reinterpret_cast<uint8_t *>(entry.name),
                    descrambler::field::name);
        entry.name[FILE_BUNDLE_NAME_SIZE - 2] = '\0';
        uint32_t size = plain.be32(rest.subspan(QIVRA_BUNDLE_NAME_BYTES));
        entry.error = plain.be32(rest.subspan(QIVRA_BUNDLE_NAME_BYTES + 4));
        rest = rest.subspan(QIVRA_BUNDLE_HEADER_BYTES);
        // An oversized declared size keeps the entry with a truncation error and no data, then
        // ends parsing with OK. Callers must check each entry's error.
        if (size > rest.size()) {
            entry.error = FILE_BUNDLE_ERROR_TRUNCATED;
            ++bundle->count;
            return FILE_BUNDLE_OK;
        }
        if (size > 0) {
            entry.data = static_cast<uint8_t *>(std::malloc(size));
            // The failed entry is not counted, but earlier entries stay allocated until
            // file_bundle_free releases them.
            if (entry.data == nullptr) {
                return FILE_BUNDLE_NO_MEMORY;
            }
            plain.apply(rest.first(size), entry.data, descrambler::field::data);
            entry.size = size;
        }
        ++bundle->count;
        // Trailing bytes shorter than a header are ignored.
        rest = rest.subspan(size);
    }
    return FILE_BUNDLE_OK;
}

// Frees the data of each counted entry, then resets the bundle to its initial state.
extern "C" void file_bundle_free(file_bundle_t *bundle) {
    if (bundle == nullptr) {
        return;
    }
    if (bundle->entries != nullptr) {
        for (uint32_t i = 0; i < bundle->count; ++i) {
            std::free(bundle->entries[i].data);
        }
        std::free(bundle->entries);
    }
    file_bundle_init(bundle);
}
