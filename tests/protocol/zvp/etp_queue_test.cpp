// etp output and input queues: buffer sizes, framing across blocks, large and hostile payloads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "protocol/zvp/etp_queue.h"
#include "tests/protocol/zvp/wire.h"

namespace {

using bytes = std::vector<uint8_t>;

// The cases checked accept a 24-byte buffer (header only) and a 26-byte one (header plus the
// two-byte prefix), and refuse 23 and 25 bytes.
TEST(EtpOpq, BufferSizes) {
    etp_opq_t q;
    uint8_t buf[64];
    EXPECT_EQ(etp_opq_init(&q, buf, 23), -1);
    EXPECT_EQ(etp_opq_init(&q, buf, 25), -1);
    // This write follows a refused init and must also be refused.
    EXPECT_EQ(etp_opq_write_u32(&q, 1), -1);
    EXPECT_EQ(etp_opq_init(&q, buf, 24), 0);
    // With room only for the 24-byte header there is nowhere to put the 9-byte u32 field.
    EXPECT_EQ(etp_opq_write_u32(&q, 1), -1);
    EXPECT_EQ(etp_opq_init(&q, buf, 26), 0);
    // 26 bytes is 24 for the header plus 2 for the prefix, which leaves zero payload capacity, so
    // the 9-byte field below cannot fit.
    EXPECT_EQ(q.payload.capacity, 0u);
    EXPECT_EQ(etp_opq_write_u32(&q, 1), -1);
}

// The payload length counts the two-byte prefix plus each field. One u32 field is a tag byte, a
// 4-byte length and a 4-byte value, so 2 + 9 = 11. The header may be written only once.
TEST(EtpOpq, PayloadLengthAndSingleHeader) {
    etp_opq_t q;
    uint8_t buf[64];
    // Prefilling with 0xEE makes any byte the queue leaves unwritten show up in the comparison.
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    ASSERT_EQ(etp_opq_init(&q, buf, sizeof buf), 0);
    uint32_t len = 99;
    EXPECT_EQ(etp_opq_payload_len(&q, &len), 0);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(etp_opq_write_u32(&q, 0x01020304), 0);
    EXPECT_EQ(etp_opq_payload_len(&q, &len), 0);
    EXPECT_EQ(len, 11u);
    // The header fields are kind, transaction id, reserved, id, status and payload length. Each is
    // written big-endian, so 81 becomes 0x51 and 1010 becomes 0x03F2.
    const etp_header_t h{81, 2, 0, 1010, 0, len};
    ASSERT_EQ(etp_opq_write_header(&q, &h), 0);
    // A second header write is refused once the header is in place.
    EXPECT_EQ(etp_opq_write_header(&q, &h), -1);
    const bytes expect{0, 0, 0, 0x51, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x03, 0xF2, 0, 0, 0, 0, 0, 0, 0, 11,
                       0, 0, 2, 0, 0, 0, 4, 1, 2, 3, 4};
    // 35 bytes are the 24-byte header plus the 11-byte payload.
    EXPECT_EQ(bytes(buf, buf + 35), expect);
}

// Records every block the queue takes, so a test can see what a declared length cost.
struct counting_allocator {
    // Every requested size is recorded, including requests that `fail` turns down.
    std::vector<size_t> sizes;
    size_t live = 0;
    // When set, alloc still records the size but returns null and leaves `live` unchanged.
    bool fail = false;
    static void *alloc(void *user, size_t n) {
        auto *self = static_cast<counting_allocator *>(user);
        self->sizes.push_back(n);
        if (self->fail) return nullptr;
        // `live` counts blocks handed out and not yet released; tests expect 0 once every payload
        // has been released.
        ++self->live;
        return std::malloc(n);
    }
    static void release(void *user, void *p) {
        --static_cast<counting_allocator *>(user)->live;
        std::free(p);
    }
};

// Owns a queue wired to a counting_allocator. The default maximum of 1 << 30 leaves room for the
// near-gigabyte declared length used below.
struct input_queue {
    etp_ipq_t q;
    counting_allocator counter;
    // Failures inside the constructor are reported with EXPECT rather than by throwing, so the
    // queue may be left half set up.
    explicit input_queue(uint32_t max = 1u << 30) {
        EXPECT_EQ(etp_ipq_init(&q, max), 0);
        EXPECT_EQ(etp_ipq_set_allocator(&q, counting_allocator::alloc, counting_allocator::release, &counter), 0);
    }
    ~input_queue() {
        q.state = ETP_IPQ_STATE_IDLE;  // also drop a payload still arriving
        etp_ipq_release(&q);
    }

    // Feeds `input` in blocks of `step` bytes and collects each non-zero result.
    std::vector<int> feed(const bytes &input, size_t step) {
        std::vector<int> results;
        for (size_t at = 0; at < input.size(); at += step) {
            size_t n = std::min(step, input.size() - at);
            // A block of `step` bytes may end inside a header or a payload, or hold several whole
            // messages.
            etp_ipq_append(&q, input.data() + at, static_cast<uint32_t>(n));
            // Processing repeats until the queue asks for input, so one appended block can yield
            // several results (message, skipped or malformed).
            for (int r; (r = etp_ipq_process(&q)) != ETP_IPQ_NEED_INPUT;) {
                results.push_back(r);
                // Only a delivered message records its header id; skipped and malformed results do
                // not.
                if (r == ETP_IPQ_MESSAGE) last_ids.push_back(q.header.id);
                // Releasing after every result lets the next message start, and it returns any
                // large-payload block, which the `live == 0` checks rely on.
                etp_ipq_release(&q);
            }
        }
        return results;
    }
    std::vector<uint32_t> last_ids;
};

// A maximum of 511 is refused and 512 accepted. The allocator hooks need both functions and can be
// installed only once.
TEST(EtpIpq, InitAndHooks) {
    etp_ipq_t q;
    q.max_message_size = 7;
    // A refused init must not write into the queue, which the check on the preset 7 relies on.
    EXPECT_EQ(etp_ipq_init(&q, 511), -1);
    EXPECT_EQ(q.max_message_size, 7u);  // untouched
    EXPECT_EQ(etp_ipq_init(&q, 512), 0);
    counting_allocator c;
    // A null release hook is refused.
    EXPECT_EQ(etp_ipq_set_allocator(&q, counting_allocator::alloc, nullptr, &c), -1);
    EXPECT_EQ(etp_ipq_set_allocator(&q, counting_allocator::alloc, counting_allocator::release, &c), 0);
    // Installing the hooks a second time is refused, even with the same functions.
    EXPECT_EQ(etp_ipq_set_allocator(&q, counting_allocator::alloc, counting_allocator::release, &c), -1);
}

// The payload length must be 0, or at least 2 with a zero prefix. A length of 1 cannot hold the
// prefix, and a non-zero prefix is refused.
TEST(EtpIpq, PayloadLengthEdges) {
    struct edge {
        const char *what;
        bytes input;
        int result;
    };
    wire::writer len1, len2, prefix1;
    // The six header words are kind 'R', transaction id 1, reserved 0, id 5, status 0 and the
    // payload length, followed by the payload bytes.
    len1.raw32('R').raw32(1).raw32(0).raw32(5).raw32(0).raw32(1).raw8(0);
    len2.raw32('R').raw32(1).raw32(0).raw32(5).raw32(0).raw32(2).raw8(0).raw8(0);
    prefix1.raw32('R').raw32(1).raw32(0).raw32(5).raw32(0).raw32(2).raw8(0).raw8(1);
    const edge cases[] = {
        {"no payload", wire::message('R', 1, 5, 0, {}), ETP_IPQ_MESSAGE},
        {"length 1", len1.b, ETP_IPQ_MALFORMED},
        {"length 2, prefix 0", len2.b, ETP_IPQ_MESSAGE},
        {"non-zero prefix", prefix1.b, ETP_IPQ_MALFORMED},
    };
    for (const edge &e : cases) {
        input_queue iq;
        etp_ipq_append(&iq.q, e.input.data(), static_cast<uint32_t>(e.input.size()));
        EXPECT_EQ(etp_ipq_process(&iq.q), e.result) << e.what;
        EXPECT_EQ(iq.q.payload.available, 0u) << e.what;  // nothing to read
        // After any of these results the queue holds nothing further and waits for input.
        EXPECT_EQ(etp_ipq_process(&iq.q), ETP_IPQ_NEED_INPUT) << e.what;
    }
}

// The blob field takes 9 bytes (tag, length, count) plus its data, and the prefix adds 2. So a
// blob of len - 11 bytes makes the payload exactly `len`. A 1024-byte payload needs no allocation,
// while a 1025-byte one takes one block of exactly 1025.
TEST(EtpIpq, InlineAndLargePayloads) {
    for (uint32_t len : {1024u, 1025u}) {
        input_queue iq;
        wire::writer fields;
        // For len 1025 this is 1014 bytes of data: 1014 + 9 + 2 = 1025.
        fields.blob(bytes(len - 2 - 9, 0x5A));
        bytes msg = wire::message('R', 3, 5000, 0, fields.b);
        ASSERT_EQ(iq.feed(msg, msg.size()), std::vector<int>{ETP_IPQ_MESSAGE});
        if (len == 1024)
            EXPECT_TRUE(iq.counter.sizes.empty());
        else
            EXPECT_EQ(iq.counter.sizes, std::vector<size_t>{1025});
        // The large block is returned by the release in feed.
        EXPECT_EQ(iq.counter.live, 0u);
    }
}

// Five messages with payloads of 20, 720, 1420, 2120 and 2820 bytes (9 for the u32, 9 for the blob
// head, i * 700 of data, 2 prefix) cross the 1024-byte inline limit, followed by one empty
// message. Each block size must give the same results and ids.
TEST(EtpIpq, ByteAtATimeEqualsAllAtOnce) {
    bytes stream;
    for (uint32_t i = 0; i < 5; ++i) {
        wire::writer f;
        f.u32(i).blob(bytes(i * 700, static_cast<uint8_t>(i)));  // inline and large payloads
        bytes m = wire::message('R', i, 100 + i, 0, f.b);
        stream.insert(stream.end(), m.begin(), m.end());
    }
    bytes empty = wire::message('N', 9, 1040, 0, {});
    stream.insert(stream.end(), empty.begin(), empty.end());
    std::vector<uint32_t> ids{100, 101, 102, 103, 104, 1040};
    // Steps of 1, 7 and 1000 split headers, prefixes and payloads at different places; the first
    // step feeds the whole stream at once.
    for (size_t step : {stream.size(), size_t{1}, size_t{7}, size_t{1000}}) {
        input_queue iq;
        EXPECT_EQ(iq.feed(stream, step), std::vector<int>(6, ETP_IPQ_MESSAGE)) << step;
        EXPECT_EQ(iq.last_ids, ids) << step;
        EXPECT_EQ(iq.counter.live, 0u);
    }
}

// The 611-byte payload (600 + 9 + 2) exceeds the maximum of 512. It is skipped without allocating,
// and the following message is still read from the right place.
TEST(EtpIpq, OversizeIsSkippedInStep) {
    input_queue iq(512);
    wire::writer big;
    big.blob(bytes(600, 1));
    bytes stream = wire::message('R', 1, 7, 0, big.b);
    bytes next = wire::message('R', 2, 8, 0, wire::writer().u32(1).b);
    stream.insert(stream.end(), next.begin(), next.end());
    // Blocks of 13 bytes mean the skip has to span many appends.
    EXPECT_EQ(iq.feed(stream, 13), (std::vector<int>{ETP_IPQ_SKIPPED, ETP_IPQ_MESSAGE}));
    EXPECT_EQ(iq.last_ids, std::vector<uint32_t>{8});
    EXPECT_TRUE(iq.counter.sizes.empty());
}

// The header declares 0x3FFFFFFF bytes, just under the 1 << 30 maximum, so the message is
// accepted. Only the prefix and one byte follow.
TEST(EtpIpq, DeclaredLengthAloneNeverReservesItsSize) {
    input_queue iq;
    wire::writer h;
    h.raw32('R').raw32(1).raw32(0).raw32(5).raw32(0).raw32(0x3FFFFFFF).raw8(0).raw8(0).raw8(1);
    EXPECT_TRUE(iq.feed(h.b, h.b.size()).empty());
    // One block is taken for the first byte, and it must be far smaller than the declared length.
    ASSERT_EQ(iq.counter.sizes.size(), 1u);
    EXPECT_LE(iq.counter.sizes[0], 64u * 1024);
    // 200 KiB more: the buffer grows with the bytes, not to the declared gigabyte.
    EXPECT_TRUE(iq.feed(bytes(200 * 1024, 0), 4096).empty());
    // Every growth step stays at or below 512 KiB, although the declared length is near 1 GiB.
    for (size_t s : iq.counter.sizes) EXPECT_LE(s, 512u * 1024);
    // The one block held for the unfinished payload is freed by the destructor after it forces the
    // idle state.
    EXPECT_EQ(iq.counter.live, 1u);
}

// The 3011-byte payload needs a block. When the allocation fails, the message is reported as
// skipped and its bytes are dropped, so the next message is still found.
TEST(EtpIpq, AllocationFailureSkipsTheMessageAndStaysInStep) {
    input_queue iq;
    iq.counter.fail = true;
    wire::writer big;
    big.blob(bytes(3000, 1));
    bytes stream = wire::message('R', 1, 7, 0, big.b);
    bytes next = wire::message('R', 2, 8, 0, wire::writer().u32(1).b);
    stream.insert(stream.end(), next.begin(), next.end());
    EXPECT_EQ(iq.feed(stream, 100), (std::vector<int>{ETP_IPQ_SKIPPED, ETP_IPQ_MESSAGE}));
    EXPECT_EQ(iq.last_ids, std::vector<uint32_t>{8});
}

// Fields are read in order from the message just returned by process.
TEST(EtpIpq, FieldsAreReadFromTheCurrentMessage) {
    input_queue iq;
    wire::writer f;
    f.u32(5).str("abc").point3d(1, 2, 3);
    bytes msg = wire::message('R', 1, 1, 0, f.b);
    etp_ipq_append(&iq.q, msg.data(), static_cast<uint32_t>(msg.size()));
    ASSERT_EQ(etp_ipq_process(&iq.q), ETP_IPQ_MESSAGE);
    etp_field_info_t info;
    // Peeking reports the tag of the next field (2, the u32) without consuming it, so read_u32
    // still gets it.
    ASSERT_EQ(etp_ipq_peek_next(&iq.q, &info), 0);
    EXPECT_EQ(info.tag, 2);
    uint32_t u;
    const char *s;
    ASSERT_EQ(etp_ipq_read_u32(&iq.q, &u), 0);
    ASSERT_EQ(etp_ipq_read_string(&iq.q, &s), 0);
    EXPECT_STREQ(s, "abc");
    // Skipping takes the whole point3d node: its prolog and three values. That is why no field
    // remains afterwards.
    ASSERT_EQ(etp_ipq_skip_next(&iq.q), 0);
    EXPECT_EQ(etp_ipq_read_u32(&iq.q, &u), -1);  // payload used up
}

}  // namespace
