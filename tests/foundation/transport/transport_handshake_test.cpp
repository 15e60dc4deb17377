// Handshake byte checks: each message's accepted, incomplete and hostile forms.
#include <gtest/gtest.h>

#include "foundation/transport/transport_handshake.h"
#include "tests/support/transport/test_peers.h"

using namespace transport_internal;
using transport_test::bytes;
using transport_test::cat;
using transport_test::le32;
using transport_test::text0;

namespace {

// Each case feeds raw bytes to the parser, and consumed is checked only when the result is done.
// "empty name" takes 4 + 4 + 1 = 9 bytes. "name and more" takes 4 + 4 + 3 = 11 bytes and leaves
// the trailing {1, 2} unread. A flag of zero or a mode of 2 is bad at once, while a header with no
// NUL after it yet is need_more.
TEST(transport_handshake, prp_hello) {
    const struct {
        const char *what;
        bytes in;
        parse_result want;
        size_t consumed;
    } cases[] = {
        {"empty", {}, parse_result::need_more, 0},
        {"zero flag", le32(0), parse_result::bad, 0},
        {"exactly 8 bytes", cat({le32(1), le32(20001)}), parse_result::need_more, 0},
        {"unknown mode", cat({le32(1), le32(2)}), parse_result::bad, 0},
        {"empty name", cat({le32(1), le32(20001), text0("")}), parse_result::done, 9},
        {"name and more", cat({le32(5), le32(20003), text0("ab"), bytes{1, 2}}), parse_result::done, 11},
        {"name without NUL", cat({le32(1), le32(20001), bytes{'a', 'b'}}), parse_result::need_more, 0},
    };
    for (const auto &c : cases) {
        prp_hello hello{};
        size_t consumed = 0;
        EXPECT_EQ(parse_prp_hello(c.in, 4096, &hello, &consumed), c.want) << c.what;
        // On need_more or bad the parser's consumed output is not part of the expectation.
        if (c.want == parse_result::done) {
            EXPECT_EQ(consumed, c.consumed) << c.what;
        }
    }
    // These are 16 bytes: flag, mode and eight 'x' with no NUL anywhere.
    const bytes full = cat({le32(1), le32(20001), bytes(8, 'x')});
    prp_hello hello{};
    size_t consumed = 0;
    // With the second argument equal to the input length, a name still unterminated at that length
    // is bad rather than need_more.
    EXPECT_EQ(parse_prp_hello(full, full.size(), &hello, &consumed), parse_result::bad);
}

// Four bytes holding 10004 are not rejected yet, but 10005 and 10000 are. A full hello is mode
// plus pid, so 12 bytes in consume 8 and the trailing 9 is left.
TEST(transport_handshake, service_hello) {
    service_hello hello{};
    size_t consumed = 0;
    EXPECT_EQ(parse_service_hello(le32(10004), &hello, &consumed), parse_result::need_more);
    EXPECT_EQ(parse_service_hello(le32(10005), &hello, &consumed), parse_result::bad);
    EXPECT_EQ(parse_service_hello(le32(10000), &hello, &consumed), parse_result::bad);
    EXPECT_EQ(parse_service_hello(cat({le32(10001), le32(1234), bytes{9}}), &hello, &consumed), parse_result::done);
    EXPECT_EQ(hello.mode, 10001u);
    EXPECT_EQ(hello.pid, 1234u);
    EXPECT_EQ(consumed, 8u);
}

TEST(transport_handshake, prp_reply_round_trip_and_limits) {
    uint8_t out[300];
    // The 4-byte client id is followed by two NUL-terminated URLs of 16 characters each, so 4 + 17
    // + 17 = 38 bytes.
    const size_t size = build_prp_reply(77, "prp-internal://a", "prp-internal://b", out);
    ASSERT_EQ(size, 4u + 17 + 17);
    prp_reply reply{};
    size_t consumed = 0;
    ASSERT_EQ(parse_prp_reply(std::span<const uint8_t>(out, size), 4096, &reply, &consumed), parse_result::done);
    EXPECT_EQ(reply.client_id, 77u);
    EXPECT_STREQ(reply.subscription_url, "prp-internal://a");
    EXPECT_STREQ(reply.timesync_url, "prp-internal://b");
    EXPECT_EQ(consumed, size);
    // Every strict prefix of a valid reply, down to zero bytes, must ask for more rather than
    // fail.
    for (size_t cut = 0; cut < size; ++cut)
        EXPECT_EQ(parse_prp_reply(std::span<const uint8_t>(out, cut), 4096, &reply, &consumed), parse_result::need_more)
            << cut;
    // Once the limit equals the truncated length, the missing last NUL can no longer arrive, so
    // the result becomes bad.
    EXPECT_EQ(parse_prp_reply(std::span<const uint8_t>(out, size - 1), size - 1, &reply, &consumed), parse_result::bad);

    const std::string a(125, 'a'), b(125, 'b');
    // Two 125-character URLs give 4 + 126 + 126 = 256 bytes, and one more character makes the
    // build return 0.
    EXPECT_EQ(build_prp_reply(1, a.c_str(), b.c_str(), out), 256u);
    EXPECT_EQ(build_prp_reply(1, (a + "a").c_str(), b.c_str(), out), 0u);
    // Two empty URLs still need 4 + 1 + 1 = 6 bytes, one more than this 5-byte span.
    EXPECT_EQ(build_prp_reply(1, "", "", std::span<uint8_t>(out, 5)), 0u);
}

} // namespace
