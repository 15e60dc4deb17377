// libFuzzer entry: arbitrary bytes through the zvp parser, delivered whole and then in pieces;
// every decoded field is also copied out with allocators that run dry part-way.
#include "fuzz/fuzz_target.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/zvp/zvp_parser.h"

namespace {

void *hook_alloc(void *, size_t n) { return std::malloc(n); }
void hook_free(void *, void *p) { std::free(p); }

// Reads every decoded value so that a field pointing somewhere wrong is touched under ASan.
void touch(const zvp_field_t &f, unsigned depth);

void touch_texts(const char *const *texts, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) (void)std::strlen(texts[i]);
}

void touch(const zvp_field_t &f, unsigned depth) {
    volatile uint8_t sink = 0;
    switch (f.type) {
    case ZVP_FIELD_STRING: (void)std::strlen(f.value.text); break;
    case ZVP_FIELD_STRING_VECTOR: touch_texts(f.value.list.items.texts, f.value.list.count); break;
    case ZVP_FIELD_BLOB:
        if (f.value.blob.size) sink = static_cast<const uint8_t *>(f.value.blob.data)[f.value.blob.size - 1];
        break;
    case ZVP_FIELD_ROW:
        if (depth == 0)
            for (uint32_t i = 0; i < f.value.list.count; ++i) touch(f.value.list.items.row[i].value, depth + 1);
        break;
    case ZVP_FIELD_FLOAT_VECTOR:
    case ZVP_FIELD_POINT3_LIST:
    case ZVP_FIELD_STREAM_TYPES:
    case ZVP_FIELD_STREAM_COLUMNS:
    case ZVP_FIELD_EXTENSIONS:
    case ZVP_FIELD_KEYVALUES_TO_END:
    case ZVP_FIELD_KEYVALUES:
    case ZVP_FIELD_U32_PAIRS:
    case ZVP_FIELD_LED_CONFS:
    case ZVP_FIELD_REGION_GROUP_CONFS:
    case ZVP_FIELD_CAMERA_MAPPINGS:
        if (f.value.list.count) sink = *static_cast<const uint8_t *>(f.value.list.items.any);
        break;
    default: break;
    }
    (void)sink;
}

// Refuses its `fail_at`-th allocation over one message's copies and counts the blocks it lent.
struct failing_hook {
    unsigned fail_at;
    unsigned calls = 0;
    long live = 0;
    static void *alloc(void *user, size_t n) {
        auto *h = static_cast<failing_hook *>(user);
        if (h->calls++ == h->fail_at) return nullptr;
        ++h->live;
        return std::malloc(n);
    }
    static void release(void *user, void *p) {
        --static_cast<failing_hook *>(user)->live;
        std::free(p);
    }
};

// Hands out pieces of a fixed area and takes nothing back, the way an older tracker's response
// area is filled.
struct arena_hook {
    alignas(8) uint8_t area[4096];
    size_t capacity;
    size_t used = 0;
    static void *alloc(void *user, size_t n) {
        auto *a = static_cast<arena_hook *>(user);
        const size_t start = (a->used + 7) & ~size_t(7);
        if (start > a->capacity || n > a->capacity - start) return nullptr;
        a->used = start + n;
        return a->area + start;
    }
};

// Copies every field of a message twice: with a hook that refuses its k-th allocation (a field
// whose copy fails must have given back every block it had) and into an area of k * 256 bytes
// with no free hook (a failed copy must not hand a piece of the area to free()).
void copy_all(const zvp_message_t &m, unsigned k) {
    failing_hook h{k};
    for (uint32_t i = 0; i < m.field_count; ++i) {
        const long before = h.live;
        zvp_field_t copy;
        if (copy_response_field(&copy, &m.fields[i], failing_hook::alloc, failing_hook::release, &h) ==
            ZVP_PARSER_ERROR_NO_ERROR) {
            touch(copy, 0);
            free_response_field(&copy, failing_hook::release, &h);
        }
        if (h.live != before) std::abort();
    }
    arena_hook a;
    a.capacity = k * 256 < sizeof a.area ? k * 256 : sizeof a.area;
    for (uint32_t i = 0; i < m.field_count; ++i) {
        zvp_field_t copy;
        if (copy_response_field(&copy, &m.fields[i], arena_hook::alloc, nullptr, &a) == ZVP_PARSER_ERROR_NO_ERROR)
            touch(copy, 0);
    }
}

void run(const uint8_t *data, size_t size, size_t step, unsigned k) {
    std::vector<uint64_t> block(24016 / 8);
    zvp_parser_t *p = nullptr;
    if (zvp_parser_create(&p, block.data(), 24016, nullptr, nullptr, hook_alloc, hook_free, nullptr)) std::abort();
    for (size_t at = 0; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        if (zvp_parser_add_data(p, data + at, static_cast<uint32_t>(n))) std::abort();
        for (int guard = 0;; ++guard) {
            zvp_message_t m{};
            int r = zvp_parser_parse(p, &m);
            if (r == ZVP_PARSER_ERROR_NEED_MORE_DATA) break;
            if (r == 0) {
                for (uint32_t i = 0; i < m.field_count; ++i) touch(m.fields[i], 0);
                copy_all(m, k);
            }
            if (guard > 1000000) std::abort();  // every call must consume input or end it
        }
    }
    zvp_parser_destroy(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks a second delivery's block size, so splits are explored too.
    // The last byte picks the allocation the copies' hook refuses.
    size_t step = 1 + data[0] % 64;
    unsigned k = data[size - 1] % 32;
    run(data, size, size, k);
    run(data, size, step, k);
    return 0;
}
