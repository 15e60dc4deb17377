// The receive accumulator: growth rules, refusal of unverified or oversized headers, and frames
// fed in pieces of every size.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "prp_test_util.h"

using namespace prpt;

namespace {

// Counts and checks the accumulator's allocations; can be told to fail.
struct Heap {
    // Every live block and its size; `release` must erase exactly one entry, so freeing twice or
    // freeing a pointer never handed out fails the test.
    std::map<void *, size_t> live;
    size_t allocations = 0;
    size_t last_size = 0;
    bool fail = false;
    static void *alloc(void *user, size_t size) {
        auto *h = static_cast<Heap *>(user);
        // With `fail` set every allocation returns nullptr, to test the accumulator's handling of
        // failed growth.
        if (h->fail) return nullptr;
        void *p = ::operator new(size);
        h->live[p] = size;
        h->allocations++;
        h->last_size = size;
        return p;
    }
    static void release(void *user, void *p) {
        auto *h = static_cast<Heap *>(user);
        EXPECT_EQ(h->live.erase(p), 1u);
        ::operator delete(p);
    }
    // The user pointer is this Heap, which both static functions cast back to.
    prp_accumulator_alloc_t allocator() { return {this, &alloc, &release}; }
};

Bytes frame_of_size(uint32_t size) {
    // A custom stream package padded to exactly `size` bytes.
    Rec custom{1, 0, 0};
    // 64 bytes of records around the padding; `size` must be at least this. E.g. size 5000 gives
    // 4936 bytes of padding.
    uint32_t overhead = 12 + 16 + 12 + 16 + 4 + 4;
    custom.ext.assign(size - overhead, 0x42);
    custom.words = {1, size - overhead, 4};
    Bytes f = frame({root(1, 1), Rec{1}, custom});
    // Checks the padding arithmetic gave exactly the size asked for.
    EXPECT_EQ(f.size(), size);
    return f;
}

TEST(PrpAccumulator, LifecycleAndArguments) {
    Heap heap;
    prp_accumulator_t acc;
    // Init rejects a null accumulator or either null allocator function.
    EXPECT_EQ(prp_accumulator_init(nullptr, heap.allocator()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_init(&acc, {&heap, nullptr, &Heap::release}), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_init(&acc, {&heap, &Heap::alloc, nullptr}), PRP_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(prp_accumulator_init(&acc, heap.allocator()), PRP_ERROR_NO_ERROR);
    // A fresh accumulator uses its 4096-byte inline buffer and allocates nothing.
    EXPECT_EQ(acc.capacity, 4096u);
    EXPECT_EQ(acc.size, 0u);
    EXPECT_EQ(acc.buffer, acc.inline_buffer);

    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(prp_accumulator_add_data(nullptr, bytes, 5), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_add_data(&acc, nullptr, 5), PRP_ERROR_INVALID_PARAMETER);
    // A zero-length add is rejected like a null pointer.
    EXPECT_EQ(prp_accumulator_add_data(&acc, bytes, 0), PRP_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(prp_accumulator_add_data(&acc, bytes, 5), PRP_ERROR_NO_ERROR);
    // Consuming 6 of 5 held bytes is rejected and changes nothing.
    EXPECT_EQ(prp_accumulator_consume_data(&acc, 6), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_consume_data(nullptr, 0), PRP_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(prp_accumulator_consume_data(&acc, 2), PRP_ERROR_NO_ERROR);
    ASSERT_EQ(acc.size, 3u);
    // Consuming moves the rest to the front: after taking 2 of {1,2,3,4,5} the buffer starts at 3.
    EXPECT_EQ(acc.buffer[0], 3);
    EXPECT_EQ(prp_accumulator_clear(nullptr), PRP_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(prp_accumulator_clear(&acc), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(acc.size, 0u);
    // Five bytes fit inline, so nothing was allocated.
    EXPECT_EQ(heap.allocations, 0u);

    EXPECT_EQ(prp_accumulator_term(nullptr), PRP_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(prp_accumulator_term(&acc), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(acc.capacity, 0u);
    // Terminating twice is rejected; the zero capacity marks the accumulator as terminated.
    EXPECT_EQ(prp_accumulator_term(&acc), PRP_ERROR_INVALID_PARAMETER);
    // After term, adding fails as internal while consuming zero bytes still succeeds.
    EXPECT_EQ(prp_accumulator_add_data(&acc, bytes, 5), PRP_ERROR_INTERNAL);
    EXPECT_EQ(prp_accumulator_consume_data(&acc, 0), PRP_ERROR_NO_ERROR);
}

TEST(PrpAccumulator, GrowsOnceToHoldTheWholeFrame) {
    struct Case {
        uint32_t frame_size, held, added, capacity;
    };
    // 100 bytes of a 5000-byte frame + 8000 more → 8192; 13 bytes of a 20000-byte frame + 5000
    // → 32768 (the peeked frame size wins); a header not yet complete sizes by the bytes only.
    for (Case c : {Case{5000, 100, 8000, 8192}, Case{20000, 13, 5000, 32768},
                   Case{20000, 12, 5000, 8192}, Case{4096, 4000, 96, 4096}}) {
        SCOPED_TRACE(c.frame_size);
        Heap heap;
        prp_accumulator_t acc;
        ASSERT_EQ(prp_accumulator_init(&acc, heap.allocator()), PRP_ERROR_NO_ERROR);
        Bytes f = frame_of_size(c.frame_size);
        // The frame is cut or padded to exactly held + added bytes, so the peeked length can
        // exceed the bytes given; e.g. 20000-byte frame, 13 + 5000 bytes given.
        f.resize(c.held + c.added, 0x42);
        ASSERT_EQ(prp_accumulator_add_data(&acc, f.data(), c.held), PRP_ERROR_NO_ERROR);
        // Growth happens on this second add: case 1 needs 8100 bytes and gets 8192; case 4 needs
        // exactly 4096 and stays inline.
        ASSERT_EQ(prp_accumulator_add_data(&acc, f.data() + c.held, c.added), PRP_ERROR_NO_ERROR);
        EXPECT_EQ(acc.capacity, c.capacity);
        // The held bytes survive the move to the grown buffer, in order.
        EXPECT_EQ(0, std::memcmp(acc.buffer, f.data(), c.held + c.added));
        ASSERT_EQ(prp_accumulator_term(&acc), PRP_ERROR_NO_ERROR);
        // After term no allocation is left outstanding.
        EXPECT_TRUE(heap.live.empty());
    }
}

// A buffer grown past the kept size goes back once what it holds fits the inline buffer, the
// held bytes moved with it; room up to the kept size stays for the frames that follow.
TEST(PrpAccumulator, AGrownBufferIsGivenBackOnceItsBytesAreTaken) {
    struct Case {
        const char *name;
        uint32_t grown_to; // bytes added first
        uint32_t left;     // bytes still held after the consume (the clear leaves none)
        bool by_clear;
        bool given_back;
    };
    // Four times the kept size, large enough that the buffer can be given back.
    const uint32_t large = 4 * PRP_ACCUMULATOR_KEEP_CAPACITY;
    for (Case c : {Case{"all taken", large, 0, false, true}, Case{"cleared", large, 0, true, true},
                   Case{"the next frame's start left", large, 100, false, true},
                   Case{"an inline buffer's worth left", large, PRP_ACCUMULATOR_INLINE_SIZE, false, true},
                   Case{"more than the inline buffer left", large, PRP_ACCUMULATOR_INLINE_SIZE + 1, false, false},
                   Case{"grown within the kept size", PRP_ACCUMULATOR_KEEP_CAPACITY, 0, false, false}}) {
        SCOPED_TRACE(c.name);
        Heap heap;
        prp_accumulator_t acc;
        ASSERT_EQ(prp_accumulator_init(&acc, heap.allocator()), PRP_ERROR_NO_ERROR);
        Bytes data(c.grown_to);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
        ASSERT_EQ(prp_accumulator_add_data(&acc, data.data(), uint32_t(data.size())), PRP_ERROR_NO_ERROR);
        // Every case must leave the inline buffer, including one grown only to the kept size.
        ASSERT_NE(acc.buffer, acc.inline_buffer);
        if (c.by_clear)
            ASSERT_EQ(prp_accumulator_clear(&acc), PRP_ERROR_NO_ERROR);
        else
            ASSERT_EQ(prp_accumulator_consume_data(&acc, c.grown_to - c.left), PRP_ERROR_NO_ERROR);
        EXPECT_EQ(acc.size, c.left);
        EXPECT_EQ(acc.buffer == acc.inline_buffer, c.given_back);
        // Given back means both the inline buffer in use again and no heap block left.
        EXPECT_EQ(heap.live.empty(), c.given_back);
        // What remains are the last `left` bytes added, now at the front of whichever buffer holds
        // them.
        EXPECT_EQ(0, std::memcmp(acc.buffer, data.data() + (c.grown_to - c.left), c.left));
        ASSERT_EQ(prp_accumulator_term(&acc), PRP_ERROR_NO_ERROR);
        EXPECT_TRUE(heap.live.empty());
    }
}

TEST(PrpAccumulator, HeadersAreVerifiedBeforeTheyAreTrusted) {
    struct Case {
        const char *what;
        uint32_t magic, length, check, expected_capacity;
    };
    // 3 MiB; when trusted it sizes the buffer to 4 MiB, which is what the verified case expects.
    const uint32_t big = 3u << 20; // under the pre-grow limit
    // The check word must equal length XOR magic; a wrong magic or check, or a length past the
    // pre-grow limit, leaves growth to the byte count, 5000 to 8192.
    for (Case c : {Case{"verified", PRP_FRAME_MAGIC, big, big ^ PRP_FRAME_MAGIC, 4u << 20},
                   Case{"wrong magic", 0x12345678, big, big ^ PRP_FRAME_MAGIC, 8192},
                   Case{"wrong check", PRP_FRAME_MAGIC, big, big, 8192},
                   Case{"beyond the pre-grow limit", PRP_FRAME_MAGIC, 0x7FFFFFF0,
                        0x7FFFFFF0 ^ PRP_FRAME_MAGIC, 8192}}) {
        SCOPED_TRACE(c.what);
        Heap heap;
        prp_accumulator_t acc;
        ASSERT_EQ(prp_accumulator_init(&acc, heap.allocator()), PRP_ERROR_NO_ERROR);
        Bytes head;
        put32(head, c.magic);
        put32(head, c.length);
        put32(head, c.check);
        head.resize(5000, 0);
        // The header is held before the second add, so that add can use the length it carries.
        ASSERT_EQ(prp_accumulator_add_data(&acc, head.data(), 100), PRP_ERROR_NO_ERROR);
        ASSERT_EQ(prp_accumulator_add_data(&acc, head.data() + 100, 4900), PRP_ERROR_NO_ERROR);
        EXPECT_EQ(acc.capacity, c.expected_capacity);
        prp_accumulator_term(&acc);
    }
}

TEST(PrpAccumulator, FailedGrowthChangesNothingAndCapacityIsBounded) {
    Heap heap;
    prp_accumulator_t acc;
    ASSERT_EQ(prp_accumulator_init(&acc, heap.allocator()), PRP_ERROR_NO_ERROR);
    Bytes data(5000, 7);
    ASSERT_EQ(prp_accumulator_add_data(&acc, data.data(), 10), PRP_ERROR_NO_ERROR);
    heap.fail = true;
    // The failed growth returns internal and leaves size, capacity and buffer as they were.
    EXPECT_EQ(prp_accumulator_add_data(&acc, data.data(), 5000), PRP_ERROR_INTERNAL);
    EXPECT_EQ(acc.size, 10u);
    EXPECT_EQ(acc.capacity, 4096u);
    EXPECT_EQ(acc.buffer, acc.inline_buffer);
    heap.fail = false;
    // Past the largest capacity the bytes are refused instead of held.
    acc.size = PRP_ACCUMULATOR_MAX_CAPACITY - 16; // pretend, without allocating
    acc.capacity = PRP_ACCUMULATOR_MAX_CAPACITY;
    EXPECT_EQ(prp_accumulator_add_data(&acc, data.data(), 32), PRP_ERROR_INVALID_DATA);
    // Put back to the inline buffer's values before term, since `buffer` never left the inline
    // buffer.
    acc.size = 0;
    acc.capacity = 4096;
    prp_accumulator_term(&acc);
}

// A stream of frames cut at every offset, and in random pieces, comes out whole and in order.
TEST(PrpAccumulator, FramesSplitAtEveryOffset) {
    std::vector<Bytes> frames;
    for (uint32_t id = 0; id < 3; ++id) {
        // Three gaze packages with transaction ids 0, 1 and 2, then the 9000-byte frame, which is
        // larger than the inline buffer and expected to decode with id 1.
        prp_message_t m = blank(id, PRP_OPERATION_ENUM_STREAM_PACKAGE);
        m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
        Bytes f;
        ASSERT_EQ(encode(m, f), PRP_ERROR_NO_ERROR);
        frames.push_back(f);
    }
    frames.push_back(frame_of_size(9000));
    Bytes stream;
    for (auto &f : frames) stream.insert(stream.end(), f.begin(), f.end());

    // Feeds the stream in the pieces between cuts and, after each piece, decodes and consumes
    // every whole frame held, stopping at need-more-data.
    auto run = [&](const std::vector<size_t> &cuts) {
        Heap heap;
        prp_accumulator_t acc;
        ASSERT_EQ(prp_accumulator_init(&acc, heap.allocator()), PRP_ERROR_NO_ERROR);
        size_t got = 0, from = 0;
        for (size_t k = 0; k <= cuts.size(); ++k) {
            size_t to = k < cuts.size() ? cuts[k] : stream.size();
            // An empty piece is skipped because a zero-length add is rejected.
            if (to > from) {
                ASSERT_EQ(prp_accumulator_add_data(&acc, stream.data() + from, uint32_t(to - from)),
                          PRP_ERROR_NO_ERROR);
            }
            from = to;
            for (;;) {
                prp_message_t m;
                uint32_t consumed = 0;
                prp_error_t e = prp_deserialize(acc.buffer, acc.size, &m, &consumed, quiet());
                if (e == PRP_ERROR_NEED_MORE_DATA) break;
                ASSERT_EQ(e, PRP_ERROR_NO_ERROR);
                ASSERT_LT(got, frames.size());
                // Each decode must consume exactly one frame, in the order built.
                EXPECT_EQ(consumed, frames[got].size());
                EXPECT_EQ(m.transaction_id, got < 3 ? got : 1);
                ++got;
                ASSERT_EQ(prp_accumulator_consume_data(&acc, consumed), PRP_ERROR_NO_ERROR);
            }
        }
        EXPECT_EQ(got, frames.size());
        // Nothing is left over, and term must release any grown buffer.
        EXPECT_EQ(acc.size, 0u);
        prp_accumulator_term(&acc);
        EXPECT_TRUE(heap.live.empty());
    };
    // Every two-piece split, so the cut lands once in each byte of each frame.
    for (size_t cut = 1; cut < stream.size(); ++cut) run({cut});
    // A fixed seed keeps the random pieces, each 1 to 700 bytes, the same on every run.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<size_t> cuts;
        for (size_t at = 0;;) {
            at += 1 + rng() % 700;
            if (at >= stream.size()) break;
            cuts.push_back(at);
        }
        run(cuts);
    }
}

} // namespace
