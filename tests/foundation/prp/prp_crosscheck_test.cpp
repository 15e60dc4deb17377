// Second reading of the PRP wire format: frames whose every byte, length, offset and check word
// was worked out by hand from the record tables, checked in both directions, plus word-number
// maps that put a distinct value in each wire word and look for it in the decoded record.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "prp_test_util.h"

using prpt::deserialize_v;
using prpt::quiet;
using prpt::serialize_v;

namespace {

using Bytes = std::vector<uint8_t>;

// Literal frame text: little-endian words and raw bytes, nothing computed.
struct Lit {
    Bytes b;
    // Appends each word low byte first, so 0x2C becomes 2C 00 00 00; returning *this lets calls
    // chain as f.w({...}).w({...}).
    Lit &w(std::initializer_list<uint32_t> words) {
        for (uint32_t v : words)
            for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
        return *this;
    }
    // Appends bytes exactly as given, for texts and data whose NUL and padding the caller spells
    // out, e.g. 'a', 'b', 0, 0.
    Lit &raw(std::initializer_list<uint8_t> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
};

// IEEE 754 bit patterns written out by hand.
constexpr uint32_t kHalf = 0x3F000000, kOne = 0x3F800000, kMinusOne = 0xBF800000,
                   kTwo = 0x40000000, k30 = 0x41F00000, k90 = 0x42B40000;

// Starts from prp_init_message, so every field a test leaves alone has the library's initial
// value; both the expected frames and connect_response's memcmp reference depend on that.
prp_message_t blank(uint32_t id, prp_operation_enum_t op) {
    prp_message_t m;
    prp_init_message(&m);
    m.transaction_id = id;
    m.operation = op;
    return m;
}

Bytes encode(const prp_message_t &m, int32_t version = PRP_VERSION_NEWEST) {
    // The 16 KiB buffer is prefilled with 0xEE, so any byte inside the written length that the
    // writer skipped shows up as 0xEE against the literal's zero padding.
    Bytes out(1 << 14, 0xEE);
    uint32_t written = 0;
    prp_error_t e = serialize_v(version, &m, uint32_t(out.size()), out.data(), &written);
    EXPECT_EQ(e, PRP_ERROR_NO_ERROR);
    // On error the result is empty, so the caller's comparison with the expected frame fails
    // instead of comparing a partial buffer.
    out.resize(e == PRP_ERROR_NO_ERROR ? written : 0);
    return out;
}

// Decodes from an exact-size copy kept in `keep` (binary fields point into it).
prp_error_t decode(const Bytes &frame, prp_message_t &m, Bytes &keep,
                   int32_t version = PRP_VERSION_NEWEST) {
    // Decoded binary fields point into keep, so keep must outlive every use of m; tests compare
    // those pointers with keep.data() plus a byte offset.
    keep = frame;
    // The 0xA5 prefill means a field the reader leaves unset keeps that pattern rather than zero;
    // the zero checks below and the whole-struct memcmp rely on it.
    std::memset(static_cast<void *>(&m), 0xA5, sizeof m);
    uint32_t consumed = 0;
    prp_error_t e = deserialize_v(version, keep.data(), uint32_t(keep.size()), &m, &consumed);
    if (e == PRP_ERROR_NO_ERROR) {
        // A successful read must consume the whole frame, header and terminating zero word
        // included, so a length slip in a literal is caught here too.
        EXPECT_EQ(consumed, keep.size());
    }
    return e;
}

// The frame's header must agree with its length: catches slips in the hand arithmetic.
void self_check(const Bytes &f, uint32_t body, uint32_t check) {
    // The 12-byte header (magic, body length, check word) is not counted in the body length.
    ASSERT_EQ(f.size(), body + 12u);
    // The check word is the body length XORed with the magic word: for body 0x2C it is 0x5052507D.
    ASSERT_EQ(body ^ 0x50525051u, check);
}

// Frame layout used throughout: each record begins with its own byte length and is followed by an
// extension block whose first word is that block's total length (4 when empty), and the frame ends
// with a zero word that counts toward the body. Here the root is {12, id, operation 2}, then a
// property record {8, property word 4} and a value record {8, flag}, each with an empty extension:
// 16 + 12 + 12 + 4 = 44.
TEST(PrpCrosscheck, DevicePausedNotificationFromItsBytes) {
    const Bytes f = {
        0x51, 0x50, 0x52, 0x50, 0x2C, 0x00, 0x00, 0x00, 0x7D, 0x50, 0x52, 0x50, // QPRP, 44, check
        0x0C, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00, // root
        0x04, 0x00, 0x00, 0x00,                                                 // its extension
        0x08, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, // {8, 4} {4}
        0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, // {8, 1} {4}
        0x00, 0x00, 0x00, 0x00};
    self_check(f, 0x2C, 0x5052507D);
    prp_message_t m = blank(0x01020304, PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION);
    m.property_notification.property = PRP_PROPERTY_ENUM_DEVICE_PAUSED;
    m.property_notification.value.device_paused = true;
    // Writer direction: the encoded bytes must equal the hand-written frame exactly.
    EXPECT_EQ(encode(m), f);

    // A reader takes any nonzero flag word as true.
    for (uint32_t flag : {1u, 2u, 0x80000000u, 0xFFFFFFFFu}) {
        Bytes g = f;
        // Byte 44 is the flag word: 12 header + 16 root with extension + 12 property record with
        // extension + 4 for the value record's length word.
        for (int k = 0; k < 4; ++k) g[44 + k] = uint8_t(flag >> (8 * k));
        prp_message_t d;
        Bytes keep;
        ASSERT_EQ(decode(g, d, keep), PRP_ERROR_NO_ERROR) << flag;
        EXPECT_EQ(d.transaction_id, 0x01020304u);
        EXPECT_EQ(d.operation, PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION);
        EXPECT_EQ(d.property_notification.property, PRP_PROPERTY_ENUM_DEVICE_PAUSED);
        EXPECT_TRUE(d.property_notification.value.device_paused) << flag;
    }
}

TEST(PrpCrosscheck, DeviceNameTextPaddingAndTruncation) {
    // "Qivra": 5 bytes, a NUL and 2 padding bytes; offset 4 from the extension word (E = 12).
    Lit f;
    // Body 0x34 = 16 root + 12 property record + 8 value record + 12 extension + 4 terminator.
    f.w({0x50525051, 0x34, 0x50525065});
    // Transaction 9 and operation 3, property word 8; the value record {8, 4} points at offset 4,
    // and the extension length 12 covers its own word plus eight text bytes.
    f.w({12, 9, 3, 4}).w({8, 8, 4}).w({8, 4, 12}).raw({'Q', 'i', 'v', 'r', 'a', 0, 0, 0}).w({0});
    self_check(f.b, 0x34, 0x50525065);
    prp_message_t m = blank(9, PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST);
    m.property_set_request.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
    std::strcpy(m.property_set_request.value.device_name, "Qivra");
    EXPECT_EQ(encode(m), f.b);

    // Padding carries no meaning.
    Bytes g = f.b;
    // The two padding bytes after the NUL at text byte 5: header 12, root 16, property record 12,
    // value record 8, extension word 4, then text bytes 6 and 7.
    g[12 + 16 + 12 + 8 + 4 + 6] = 0xAB;
    g[12 + 16 + 12 + 8 + 4 + 7] = 0xCD;
    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(g, d, keep), PRP_ERROR_NO_ERROR);
    EXPECT_STREQ(d.property_set_request.value.device_name, "Qivra");

    // An empty name is one NUL padded to 4 bytes; a name of exactly 4 characters takes 8.
    m.property_set_request.value.device_name[0] = '\0';
    Lit e;
    // Body 0x30 = 16 + 12 + 8 + 8 + 4; the extension holds its length word and four zero bytes
    // carrying the lone NUL.
    e.w({0x50525051, 0x30, 0x50525061}).w({12, 9, 3, 4}).w({8, 8, 4}).w({8, 4, 8, 0}).w({0});
    self_check(e.b, 0x30, 0x50525061);
    EXPECT_EQ(encode(m), e.b);
    std::strcpy(m.property_set_request.value.device_name, "abcd");
    // "abcd" plus its NUL is five bytes, which rounds up to eight: the NUL is always stored, even
    // when the characters fill a word.
    Lit four;
    four.w({0x50525051, 0x34, 0x50525065}).w({12, 9, 3, 4}).w({8, 8, 4}).w({8, 4, 12});
    four.raw({'a', 'b', 'c', 'd', 0, 0, 0, 0}).w({0});
    EXPECT_EQ(encode(m), four.b);

    // A 300-character name read from the wire keeps its first 255 characters.
    Lit big;
    // Operation 2, so the text lands in property_notification. Body 348 = 16 + 12 + 8 + 308
    // extension + 4, and the extension holds 300 characters plus a NUL and three pad bytes.
    big.w({0x50525051, 348, 348u ^ 0x50525051u}).w({12, 9, 2, 4}).w({8, 8, 4});
    big.w({8, 4, 4 + 304});
    // Letters cycle A to Z, so a character's value gives its index modulo 26.
    for (int k = 0; k < 300; ++k) big.b.push_back(uint8_t('A' + k % 26));
    big.raw({0, 0, 0, 0}).w({0});
    self_check(big.b, 348, 348u ^ 0x50525051u);
    ASSERT_EQ(decode(big.b, d, keep), PRP_ERROR_NO_ERROR);
    // The reader cuts the text at 255 characters and terminates it; character 254 is 'A' + 254 %
    // 26 = 'A' + 20.
    EXPECT_EQ(std::strlen(d.property_notification.value.device_name), 255u);
    EXPECT_EQ(d.property_notification.value.device_name[254], char('A' + 254 % 26));
}

TEST(PrpCrosscheck, GazePointWithNegativeTimeStamp) {
    // ts -2 travels high word first: 0xFFFFFFFF, 0xFFFFFFFE.
    Lit f;
    // Transaction 0xFFFFFFFF, operation 1 for a stream package, stream record {8, 3}; the gaze
    // record is 24 bytes: length, timestamp high and low words, valid flag, x, y.
    f.w({0x50525051, 0x3C, 0x5052506D}).w({12, 0xFFFFFFFF, 1, 4}).w({8, 3, 4});
    // The gaze record has no variable data, so its extension is just the length word 4.
    f.w({24, 0xFFFFFFFF, 0xFFFFFFFE, 1, kHalf, kMinusOne, 4}).w({0});
    self_check(f.b, 0x3C, 0x5052506D);
    prp_message_t m = blank(0xFFFFFFFF, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    auto &g = m.stream_package.data.gaze_point;
    // -2 as a 64-bit two's-complement value is 0xFFFFFFFFFFFFFFFE, split into the two words above.
    g.timestamp_us = -2;
    g.valid = true;
    g.position_xy[0] = 0.5f;
    g.position_xy[1] = -1.0f;
    EXPECT_EQ(encode(m), f.b);
    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(f.b, d, keep), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(d.stream_package.data.gaze_point.timestamp_us, -2);
    EXPECT_TRUE(d.stream_package.data.gaze_point.valid);
    EXPECT_EQ(d.stream_package.data.gaze_point.position_xy[1], -1.0f);
}

TEST(PrpCrosscheck, CustomStreamDataPointsIntoTheFrame) {
    static const uint8_t payload[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};
    Lit f;
    // Stream 1 is the custom stream; its record holds id 0x77, data size 5 and data offset 4, and
    // the extension length 12 covers the five bytes plus three padding bytes.
    f.w({0x50525051, 0x3C, 0x5052506D}).w({12, 1, 1, 4}).w({8, 1, 4});
    f.w({16, 0x77, 5, 4, 12}).raw({0xDE, 0xAD, 0xBE, 0xEF, 0x42, 0, 0, 0}).w({0});
    self_check(f.b, 0x3C, 0x5052506D);
    prp_message_t m = blank(1, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    m.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
    m.stream_package.data.custom.custom_stream_id = 0x77;
    // The record only points at payload; the writer places the five bytes in the extension.
    m.stream_package.data.custom.data = {payload, 5};
    EXPECT_EQ(encode(m), f.b);
    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(f.b, d, keep), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(d.stream_package.data.custom.custom_stream_id, 0x77u);
    EXPECT_EQ(d.stream_package.data.custom.data.size, 5u);
    // Extension word at frame byte 56; the data at offset 4 from it.
    EXPECT_EQ(d.stream_package.data.custom.data.data, keep.data() + 60);
}

TEST(PrpCrosscheck, TimesyncAndEnumerationResponses) {
    // -1,000,000 us: 0xFFFFFFFF, 0xFFF0BDC0.
    Lit t;
    // Operation 10 for a command response; the response record is {12, error 0, command 22} and
    // the timesync record holds the timestamp high word first.
    t.w({0x50525051, 0x34, 0x50525065}).w({12, 5, 10, 4}).w({12, 0, 22, 4});
    t.w({12, 0xFFFFFFFF, 0xFFF0BDC0, 4}).w({0});
    self_check(t.b, 0x34, 0x50525065);
    prp_message_t m = blank(5, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    m.command_response.command = PRP_COMMAND_ENUM_TIMESYNC;
    m.command_response.response.timesync.timestamp_us = -1000000;
    EXPECT_EQ(encode(m), t.b);
    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(t.b, d, keep), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(d.command_response.response.timesync.timestamp_us, -1000000);

    // Two frequencies, 30 and 90 Hz, under error 2: {16, error, property, count} then {8, f}s.
    Lit e;
    // Operation 8. The 16-byte enumeration record {length, error, property, count} has an empty
    // extension, and the values follow as separate 8-byte records, each with its own empty
    // extension. Body 0x40 = 16 + 20 + 12 + 12 + 4.
    e.w({0x50525051, 0x40, 0x50525011}).w({12, 0x10, 8, 4}).w({16, 2, 9, 2, 4});
    e.w({8, k30, 4}).w({8, k90, 4}).w({0});
    self_check(e.b, 0x40, 0x50525011);
    m = blank(0x10, PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE);
    auto &r = m.property_enumeration_response;
    // The error travels as word 2, and the values are still written alongside it.
    r.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
    r.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    r.value_count = 2;
    r.values[0].advanced_gaze_output_frequency = 30;
    r.values[1].advanced_gaze_output_frequency = 90;
    EXPECT_EQ(encode(m), e.b);
    ASSERT_EQ(decode(e.b, d, keep), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(d.property_enumeration_response.error, PRP_ERROR_ENUM_NOT_SUPPORTED);
    EXPECT_EQ(d.property_enumeration_response.value_count, 2);
    EXPECT_EQ(d.property_enumeration_response.values[1].advanced_gaze_output_frequency, 90.0f);
}

TEST(PrpCrosscheck, DeviceConnectRequestFromItsBytes) {
    static const char args[] = "ab", exe[] = "/x";
    Lit f;
    // Operation 9 for a command request, command 1. The connect record is 60 bytes: w1 client id,
    // w2-w5 reserved zeros, w6-w9 version numbers, w10/w11 argument size and offset, w12/w13 path
    // size and offset, w14 process id.
    f.w({0x50525051, 0x68, 0x50525039}).w({12, 0x2A, 9, 4}).w({8, 1, 4});
    f.w({60, 7, 0, 0, 0, 0, 2, 0, 1, 99, 2, 4, 2, 8, 0x1234});
    // Extension 12: "ab" at offset 4 and "/x" at offset 8; the size words say 2, so the two zero
    // bytes after each are padding.
    f.w({12}).raw({'a', 'b', 0, 0, '/', 'x', 0, 0}).w({0});
    self_check(f.b, 0x68, 0x50525039);
    prp_message_t m = blank(0x2A, PRP_OPERATION_ENUM_COMMAND_REQUEST);
    m.command_request.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    auto &r = m.command_request.request.device_connect;
    r.subscription_client_id = 7;
    r.version_major = 2, r.version_minor = 0, r.version_revision = 1, r.version_build = 99;
    r.process_id = 0x1234;
    // Sizes exclude the terminators of args and exe, so only two bytes of each are sent.
    r.arguments = {args, 2};
    r.executable_path = {exe, 2};
    EXPECT_EQ(encode(m), f.b);

    // Reserved words w2-w5 are ignored by a reader.
    Bytes g = f.b;
    // Bytes 48 to 63: the connect record starts at 12 + 28 = 40, so w2 is at 48 and w6 at 64.
    for (size_t at = 12 + 28 + 8; at < 12 + 28 + 24; ++at) g[at] = 0x99;
    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(g, d, keep), PRP_ERROR_NO_ERROR);
    auto &o = d.command_request.request.device_connect;
    EXPECT_EQ(o.subscription_client_id, 7u);
    EXPECT_EQ(o.version_build, 99u);
    EXPECT_EQ(o.process_id, 0x1234u);
    ASSERT_EQ(o.arguments.size, 2u);
    // These fields carry a size rather than a terminator, so they are compared over their size.
    EXPECT_EQ(0, std::memcmp(o.arguments.data, "ab", 2));
    ASSERT_EQ(o.executable_path.size, 2u);
    EXPECT_EQ(0, std::memcmp(o.executable_path.data, "/x", 2));
}

// Device-connect response: the 152-byte record and its extension of 92 bytes (offsets in the
// comments), then the 168-byte record that adds four texts.
Lit connect_response_frame(bool newer) {
    Lit f;
    // Body 0x118 = 16 + 16 + 152 + 92 + 4 for the older record, and 0x13C = 16 + 16 + 168 + 112 +
    // 4 for the newer one.
    if (newer) f.w({0x50525051, 0x13C, 0x5052516D});
    else f.w({0x50525051, 0x118, 0x50525149});
    // Root {12, transaction 1, operation 10} and the response record {12, error 0, command 1}.
    f.w({12, 1, 10, 4}).w({12, 0, 1, 4});
    // w1 is the build-version text offset 4; w2 is a flag left at 0, which the empty-lists test
    // sets to get firmware_upgrading.
    f.w({newer ? 168u : 152u, 4, 0});
    // Each list is a {count, offset} pair into the extension; the seven pairs on this line and the
    // next fill w3-w16.
    f.w({1, 8, 1, 12, 2, 16, 1, 24});    // readable, writable, notified, enumerable
    f.w({1, 28, 2, 32, 1, 40});          // streams, commands, compounds
    // w17-w23 are text offsets, two of which (68 and 88) point at texts the record leaves empty.
    f.w({60, 64, 68, 72, 80, 84, 88});   // seven texts
    // first_value -1 is an integer word; second value 2.0, angle 0.5, offset_before {1, 0, 0} and
    // offset_after {0, 0, -1} follow as floats.
    f.w({0xFFFFFFFF, kTwo, kHalf, kOne, 0, 0, 0, 0, kMinusOne});
    // Five zero words complete the 38-word, 152-byte record.
    f.w({0, 0, 0, 0, 0});
    // Newer record only: offsets of the four added texts, making 42 words, or 168 bytes.
    if (newer) f.w({92, 96, 100, 108});
    // Extension length: 92 bytes, or 112 when the four added texts follow offset 92.
    f.w({newer ? 112u : 92u});
    f.raw({'1', '.', '0', 0}); //  4 build version
    f.w({1, 2, 4, 11, 9, 3});  //  8 readable, 12 writable, 16 notified, 24 enumerable, 28 streams
    f.w({1, 22});              // 32 commands
    // A compound element is {compound id, member count, member offset}; its members are stored
    // separately at 52.
    f.w({2, 2, 52});           // 40 compound element: USER_POSITION_GUIDE_XYZ, 2 members at 52
    f.w({17, 18});             // 52 members
    // An empty text still takes a NUL padded to four bytes.
    f.raw({'S', '1', 0, 0, 'M', 0, 0, 0, 0, 0, 0, 0});          // 60 serial, 64 model, 68 ""
    f.raw({'1', '.', '2', '.', '3', 0, 0, 0, 'u', 's', 'b', 0}); // 72 firmware, 80 type
    f.raw({'p', 0, 0, 0, 0, 0, 0, 0});                           // 84 platform, 88 ""
    if (newer) {
        f.raw({'I', 0, 0, 0, 'c', 'v', 0, 0});                   // 92, 96
        f.raw({'2', '0', '2', '6', 0, 0, 0, 0, 'L', 0, 0, 0});   // 100, 108
    }
    // The frame's terminating zero word.
    f.w({0});
    return f;
}

// Builds the record the frame should encode to; the four newer texts are set only when newer is
// true, which is also what a version-0 reader must produce from the newer frame.
prp_message_t connect_response(bool newer) {
    prp_message_t m = blank(1, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    m.command_response.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    auto &r = m.command_response.response.device_connect;
    std::strcpy(r.build_version, "1.0");
    // Each list is brace-initialised as {entries, count}, and only count entries appear in the
    // frame.
    r.readable_properties = {{PRP_PROPERTY_ENUM_DISPLAY_AREA}, 1};
    r.writable_properties = {{PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE}, 1};
    r.notification_properties = {{PRP_PROPERTY_ENUM_DEVICE_PAUSED, PRP_PROPERTY_ENUM_USER_PRESENCE}, 2};
    r.enumerable_properties = {{PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY}, 1};
    r.streams[0] = PRP_STREAM_ENUM_GAZE_POINT;
    r.stream_count = 1;
    r.commands[0] = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    r.commands[1] = PRP_COMMAND_ENUM_TIMESYNC;
    r.command_count = 2;
    r.compound_streams[0].compound_stream = PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
    r.compound_streams[0].streams[0] = PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY;
    r.compound_streams[0].streams[1] = PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z;
    r.compound_streams[0].stream_count = 2;
    r.compound_stream_count = 1;
    std::strcpy(r.device_info.serial_number, "S1");
    std::strcpy(r.device_info.model, "M");
    std::strcpy(r.device_info.firmware_version, "1.2.3");
    std::strcpy(r.device_info.integration_type, "usb");
    std::strcpy(r.device_info_internal.platform_type, "p");
    r.geometry_mounting.first_value = -1;
    r.geometry_mounting.second_value = 2;
    r.geometry_mounting.angle_deg = 0.5f;
    r.geometry_mounting.offset_before[0] = 1;
    r.geometry_mounting.offset_after[2] = -1;
    if (newer) {
        std::strcpy(r.device_info.integration_id, "I");
        std::strcpy(r.device_info.calibration_version, "cv");
        std::strcpy(r.device_info.calibration_date, "2026");
        std::strcpy(r.device_info.lot_id, "L");
    }
    return m;
}

TEST(PrpCrosscheck, DeviceConnectResponseFromItsBytes) {
    const Lit old = connect_response_frame(false), newer = connect_response_frame(true);
    self_check(old.b, 0x118, 0x50525149);
    self_check(newer.b, 0x13C, 0x5052516D);
    // Version 0 writes the 152-byte record without the four added texts; version 1 and the newest
    // write 168 bytes.
    EXPECT_EQ(encode(connect_response(false), 0), old.b);
    EXPECT_EQ(encode(connect_response(true), 1), newer.b);
    EXPECT_EQ(encode(connect_response(true)), newer.b);

    struct Read {
        const Bytes *frame;
        int32_t version;
        bool newer_texts;
    };
    // Cases: the older frame read by the newest reader; the newer frame read by a version-0
    // reader, which must drop the four added texts; and the newer frame read by version 1 and the
    // newest, which keep them.
    for (Read c : {Read{&old.b, PRP_VERSION_NEWEST, false}, Read{&newer.b, 0, false},
                   Read{&newer.b, 1, true}, Read{&newer.b, PRP_VERSION_NEWEST, true}}) {
        SCOPED_TRACE(c.version);
        prp_message_t d;
        Bytes keep;
        ASSERT_EQ(decode(*c.frame, d, keep, c.version), PRP_ERROR_NO_ERROR);
        const prp_message_t want = connect_response(c.newer_texts);
        // The whole response struct is compared byte for byte; given decode's 0xA5 prefill, a
        // match means the reader set every byte of it, including the added texts it leaves empty.
        EXPECT_EQ(0, std::memcmp(&d.command_response.response.device_connect,
                                 &want.command_response.response.device_connect,
                                 sizeof want.command_response.response.device_connect));
    }
}

TEST(PrpCrosscheck, EmptyListsDecodeWhateverTheirOffset) {
    // Count 0 with offset 0 (or any offset) is an empty list; the texts may share one NUL.
    Lit f;
    // Body 196 = 16 root + 16 response record + 152 connect record + 8 extension + 4 terminator.
    f.w({0x50525051, 16 + 16 + 152 + 8 + 4, (16u + 16u + 152u + 8u + 4u) ^ 0x50525051u});
    f.w({12, 1, 10, 4}).w({12, 0, 1, 4});
    // w2 = 1 sets firmware_upgrading. Every list count is 0, and the writable list's offset 0xFFFF
    // lies past the extension's end yet must still decode as empty.
    f.w({152, 4, 1, 0, 0, 0, 0xFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // All seven texts point at offset 4, the single zero word in the extension.
    f.w({4, 4, 4, 4, 4, 4, 4});
    f.w({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // An extension of 8 bytes, its length word and one zero word; the build-version offset 4 in w1
    // also lands there.
    f.w({8, 0}).w({0});
    self_check(f.b, 196, 196u ^ 0x50525051u);
    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(f.b, d, keep), PRP_ERROR_NO_ERROR);
    const auto &r = d.command_response.response.device_connect;
    EXPECT_TRUE(r.firmware_upgrading);
    EXPECT_EQ(r.readable_properties.count, 0u);
    EXPECT_EQ(r.writable_properties.count, 0u);
    EXPECT_EQ(r.compound_stream_count, 0u);
    EXPECT_STREQ(r.build_version, "");
    EXPECT_STREQ(r.device_info_internal.sub_platform_type, "");
}

#if !PRP_CLIENT_MODEL
TEST(PrpCrosscheck, DiagnosticsImageBothLayoutsFromTheirBytes) {
    static const uint8_t pix[3] = {1, 2, 3};
    prp_message_t m = blank(3, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    m.stream_package.stream = PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE;
    auto &r = m.stream_package.data.diagnostics_image;
    r.timestamp_us = 0x0000000A0000000B;
    r.bits_per_pixel = 8;
    r.reserved = 0x55;
    r.region_count = 2;
    // Each region is seven words; region 0's words 3 and 4 (640, 480) and word 0 (1) are the
    // values the 40-byte layout carries.
    r.regions[0] = {{1, 2, 3, 640, 480, 6, 7}};
    r.regions[1] = {{10, 11, 12, 13, 14, 15, 16}};
    r.image_type = 2;
    r.data = {pix, 3};

    // Version 1: image data at 4, region array (28-byte elements) at 8 after it; E = 64.
    Lit v1;
    // Stream 22 is the diagnostics image. Body 0x94 = 16 + 12 + 52 + 64 + 4.
    v1.w({0x50525051, 0x94, 0x505250C5}).w({12, 3, 1, 4}).w({8, 22, 4});
    // w1/w2 timestamp high then low, w3 bits per pixel, w4-w6 from region 0, w7 image type, w8/w9
    // data size and offset, w10 reserved, w11/w12 region count and array offset.
    v1.w({52, 0xA, 0xB, 8, 640, 480, 1, 2, 3, 4, 0x55, 2, 8});
    // Extension 64 = 4 length word + 4 for three pixels and a pad + 56 for two 28-byte regions.
    v1.w({64}).raw({1, 2, 3, 0});
    v1.w({1, 2, 3, 640, 480, 6, 7, 10, 11, 12, 13, 14, 15, 16}).w({0});
    self_check(v1.b, 0x94, 0x505250C5);
    EXPECT_EQ(encode(m, 1), v1.b);
    // The newest writer produces the 52-byte layout.
    EXPECT_EQ(encode(m), v1.b);

    // Version 0: w4 = region 0 word 3, w5 = word 4, w6 = word 0; E = 8.
    Lit v0;
    v0.w({0x50525051, 0x50, 0x50525001}).w({12, 3, 1, 4}).w({8, 22, 4});
    // Body 0x50 = 16 + 12 + 40 + 8 + 4; the 40-byte record stops after the data offset, so it has
    // no reserved word and no region array.
    v0.w({40, 0xA, 0xB, 8, 640, 480, 1, 2, 3, 4}).w({8}).raw({1, 2, 3, 0}).w({0});
    self_check(v0.b, 0x50, 0x50525001);
    EXPECT_EQ(encode(m, 0), v0.b);

    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(v1.b, d, keep), PRP_ERROR_NO_ERROR);
    auto &o = d.stream_package.data.diagnostics_image;
    EXPECT_EQ(o.reserved, 0x55u);
    ASSERT_EQ(o.region_count, 2u);
    EXPECT_EQ(o.regions[1].words[6], 16u);
    // 12 header + 28 for the root and stream records with extensions + 52 record, then 4 to step
    // past the extension word.
    EXPECT_EQ(o.data.data, keep.data() + 12 + 28 + 52 + 4);

    // The old record read by the newest reader: one region {w6, 0, 0, w4, w5, 0, 0}.
    ASSERT_EQ(decode(v0.b, d, keep), PRP_ERROR_NO_ERROR);
    // Fields absent from the 40-byte record come out zero, not the 0xA5 fill.
    EXPECT_EQ(o.reserved, 0u);
    ASSERT_EQ(o.region_count, 1u);
    // The rebuilt region takes word 0 from w6 and words 3 and 4 from w4 and w5; the rest are zero.
    const uint32_t want[7] = {1, 0, 0, 640, 480, 0, 0};
    EXPECT_EQ(0, std::memcmp(o.regions[0].words, want, sizeof want));
    // The newer record read by a version-0 reader: the same, from w4-w6.
    ASSERT_EQ(decode(v1.b, d, keep, 0), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(o.region_count, 1u);
    EXPECT_EQ(0, std::memcmp(o.regions[0].words, want, sizeof want));
}
#else
TEST(PrpCrosscheck, DiagnosticsImageOldestLayoutInTheClient) {
    static const uint8_t pix[3] = {1, 2, 3};
    Lit v0;
    v0.w({0x50525051, 0x50, 0x50525001}).w({12, 3, 1, 4}).w({8, 22, 4});
    v0.w({40, 0xA, 0xB, 8, 640, 480, 1, 2, 3, 4}).w({8}).raw({1, 2, 3, 0}).w({0});
    self_check(v0.b, 0x50, 0x50525001);
    prp_message_t m = blank(3, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    m.stream_package.stream = PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE;
    auto &r = m.stream_package.data.diagnostics_image;
    r.timestamp_us = 0x0000000A0000000B;
    // The client's record has width, height and value fields where the runtime has regions; they
    // travel in w4-w6.
    r.bits_per_pixel = 8, r.width = 640, r.height = 480, r.value = 1, r.image_type = 2;
    r.data = {pix, 3};
    // Every writer version produces the 40-byte layout in the client.
    for (int32_t version : {0, 1, PRP_VERSION_NEWEST}) EXPECT_EQ(encode(m, version), v0.b);

    // A runtime's 52-byte record: the client takes w3-w7 and the data.
    Lit v1;
    v1.w({0x50525051, 0x94, 0x505250C5}).w({12, 3, 1, 4}).w({8, 22, 4});
    v1.w({52, 0xA, 0xB, 8, 640, 480, 1, 2, 3, 4, 0x55, 2, 8});
    v1.w({64}).raw({1, 2, 3, 0});
    v1.w({1, 2, 3, 640, 480, 6, 7, 10, 11, 12, 13, 14, 15, 16}).w({0});
    prp_message_t d;
    Bytes keep;
    // Reading steps over w10-w12 and the region array by length and offsets; the checked fields
    // come from w1-w9 and the data.
    ASSERT_EQ(decode(v1.b, d, keep), PRP_ERROR_NO_ERROR);
    auto &o = d.stream_package.data.diagnostics_image;
    EXPECT_EQ(o.timestamp_us, 0x0000000A0000000B);
    EXPECT_EQ(o.bits_per_pixel, 8u);
    EXPECT_EQ(o.width, 640u);
    EXPECT_EQ(o.height, 480u);
    EXPECT_EQ(o.value, 1u);
    EXPECT_EQ(o.image_type, 2u);
    EXPECT_EQ(o.data.size, 3u);
}
#endif

// Float word k of a map: k as a float, so a decoded field names the word it came from.
uint32_t fw(int k) {
    // float(k) is exact for these small k, so decoded values compare with == against float(k);
    // memcpy copies the bit pattern.
    float f = float(k);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A record of `n` words (w0 = 4n) where word k holds `fw(k)`, except the flag words, which hold
// k itself (nonzero: true). Decoded, re-encoded, it comes back with the flags as 1.
struct WordMap {
    std::vector<uint32_t> words;
    // Word k holds fw(k) by default; flag and plain words hold k as an integer, and w0 = 4n is the
    // record length. Indices must be below n and above 0, and only flag_words are remembered, for
    // frame().
    WordMap(int n, std::initializer_list<int> flag_words, std::initializer_list<int> plain = {}) {
        words.resize(size_t(n));
        for (int k = 1; k < n; ++k) words[size_t(k)] = fw(k);
        words[0] = uint32_t(4 * n);
        for (int k : flag_words) words[size_t(k)] = uint32_t(k);
        for (int k : plain) words[size_t(k)] = uint32_t(k);
        flags = flag_words;
    }
    std::vector<int> flags;
    // Wraps the words as a frame: transaction 0x31, operation op, an 8-byte stream or compound
    // record naming id, the word record, its empty extension and the terminating zero. With
    // normalised_flags each flag word is written as 1, the form the writer emits for true.
    Bytes frame(uint32_t op, uint32_t id, bool normalised_flags) const {
        Lit f;
        // Body = 16 root + 12 stream record + the word record + 4 extension + 4 terminator.
        uint32_t body = 16 + 12 + 4 * uint32_t(words.size()) + 4 + 4;
        f.w({0x50525051, body, body ^ 0x50525051u}).w({12, 0x31, op, 4}).w({8, id, 4});
        for (size_t k = 0; k < words.size(); ++k) {
            bool is_flag = false;
            for (int x : flags) is_flag |= size_t(x) == k;
            f.w({is_flag && normalised_flags ? 1u : words[k]});
        }
        f.w({4, 0});
        return f.b;
    }
};

#if !PRP_CLIENT_MODEL
TEST(PrpCrosscheck, WearableAdvancedWordMap) {
    // Eye blocks of 18 words at w3 and w21, the combined block at w39-w50.
    WordMap map(51, {3, 7, 11, 13, 16, 19, 20, 21, 25, 29, 31, 34, 37, 38, 39, 43, 47, 49, 50},
                {1, 2});
    // Timestamp high word 0 and low word 77.
    map.words[1] = 0, map.words[2] = 77;
    prp_message_t d;
    Bytes keep;
    // Operation 11, compound stream 4.
    ASSERT_EQ(decode(map.frame(11, 4, false), d, keep), PRP_ERROR_NO_ERROR);
    const auto &a = d.compound_stream_package.data.wearable_advanced;
    EXPECT_EQ(a.timestamp_us, 77);
    // Checks one 18-word eye block starting at word i: flags at i, i+4, i+8, i+10, i+13, i+16 and
    // i+17, with the float values between them named by their word numbers.
    auto eye = [](const prp_wearable_advanced_eye_t &e, int i) {
        EXPECT_TRUE(e.gaze_origin_valid && e.gaze_direction_valid && e.pupil_diameter_valid &&
                    e.pupil_position_valid && e.position_guide_valid && e.flag_a && e.flag_b);
        EXPECT_EQ(e.gaze_origin[0], float(i + 1));
        EXPECT_EQ(e.gaze_origin[2], float(i + 3));
        EXPECT_EQ(e.gaze_direction[0], float(i + 5));
        EXPECT_EQ(e.gaze_direction[2], float(i + 7));
        EXPECT_EQ(e.pupil_diameter, float(i + 9));
        EXPECT_EQ(e.pupil_position[0], float(i + 11));
        EXPECT_EQ(e.pupil_position[1], float(i + 12));
        EXPECT_EQ(e.position_guide[0], float(i + 14));
        EXPECT_EQ(e.position_guide[1], float(i + 15));
    };
    eye(a.left, 3);
    eye(a.right, 21);
    // Combined block: flag 39, origin 40-42, flag 43, direction 44-46, flag 47, value 48, flags 49
    // and 50.
    EXPECT_EQ(a.combined_origin[0], 40.0f);
    EXPECT_EQ(a.combined_direction[2], 46.0f);
    EXPECT_EQ(a.combined_value, 48.0f);
    EXPECT_TRUE(a.combined_value_valid && a.combined_flag_a && a.combined_flag_b);
    // Re-encoding the decoded record gives the map back with each flag word as 1.
    EXPECT_EQ(encode(d), map.frame(11, 4, true));
}

TEST(PrpCrosscheck, WearableConsumerWordMap) {
    WordMap map(25, {3, 6, 7, 8, 11, 12, 13, 17, 21, 23, 24}, {1, 2});
    // Timestamp words 1 and 2 give 0x0000000100000002; compound stream 3.
    map.words[1] = 1, map.words[2] = 2;
    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(map.frame(11, 3, false), d, keep), PRP_ERROR_NO_ERROR);
    const auto &c = d.compound_stream_package.data.wearable_consumer;
    EXPECT_EQ(c.timestamp_us, 0x0000000100000002);
    // Left eye values sit at w4-w5, right eye values at w9-w10, and the combined fields follow
    // from w13.
    EXPECT_EQ(c.left.values[0], 4.0f);
    EXPECT_EQ(c.left.values[1], 5.0f);
    EXPECT_EQ(c.right.values[0], 9.0f);
    EXPECT_EQ(c.right.values[1], 10.0f);
    EXPECT_TRUE(c.left.valid_a && c.left.flag_b && c.left.flag_c && c.right.flag_c);
    EXPECT_EQ(c.combined_a[0], 14.0f);
    EXPECT_EQ(c.combined_b[2], 20.0f);
    EXPECT_EQ(c.combined_c, 22.0f);
    EXPECT_TRUE(c.combined_valid_c && c.combined_flag_d && c.combined_flag_e);
    EXPECT_EQ(encode(d), map.frame(11, 3, true));
}
#endif

TEST(PrpCrosscheck, AdvancedGazeAndHeadposeWordMaps) {
    // Eye block of 19 words: flag, origin xyz, track box xyz; flag, 3D point, display xy;
    // flag, second point; flag, pupil diameter.
    WordMap gaze(41, {3, 10, 16, 20, 22, 29, 35, 39}, {1, 2});
    // w1 and w2 are plain words set to 0 and 5; stream 6 is advanced gaze.
    gaze.words[1] = 0, gaze.words[2] = 5;
    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(gaze.frame(1, 6, false), d, keep), PRP_ERROR_NO_ERROR);
    const auto &g = d.stream_package.data.advanced_gaze;
    for (const prp_advanced_gaze_eye_t *e : {&g.left, &g.right}) {
        // The left block starts at w3 and the right at w22 = 3 + 19.
        int i = e == &g.left ? 3 : 22;
        EXPECT_TRUE(e->origin_valid && e->gaze_point_valid && e->eyeball_center_valid && e->pupil_valid);
        EXPECT_EQ(e->gaze_origin[0], float(i + 1));
        EXPECT_EQ(e->eye_position_in_track_box[2], float(i + 6));
        EXPECT_EQ(e->gaze_point_3d[0], float(i + 8));
        EXPECT_EQ(e->gaze_point_on_display[1], float(i + 12));
        EXPECT_EQ(e->eyeball_center[2], float(i + 16));
        EXPECT_EQ(e->pupil_diameter, float(i + 18));
    }
    EXPECT_EQ(encode(d), gaze.frame(1, 6, true));

    // Headpose: position flag w3, three rotation flags w7-w9.
    WordMap head(13, {3, 7, 8, 9}, {1, 2});
    head.words[1] = 0, head.words[2] = 6;
    // Stream 2; the rotation flags are three separate words, one per axis.
    ASSERT_EQ(decode(head.frame(1, 2, false), d, keep), PRP_ERROR_NO_ERROR);
    const auto &h = d.stream_package.data.headpose;
    EXPECT_EQ(h.position[0], 4.0f);
    EXPECT_EQ(h.rotation[0], 10.0f);
    EXPECT_EQ(h.rotation[2], 12.0f);
    EXPECT_TRUE(h.position_valid && h.rotation_valid[0] && h.rotation_valid[2]);
    EXPECT_EQ(encode(d), head.frame(1, 2, true));

    // Foveated: tracking state w3 (a plain word), three points w4-w12, one value w13.
    WordMap fov(14, {}, {1, 2, 3});
    ASSERT_EQ(decode(fov.frame(1, 19, false), d, keep), PRP_ERROR_NO_ERROR);
    const auto &v = d.stream_package.data.wearable_foveated;
    EXPECT_EQ(v.tracking_state, 3u);
    EXPECT_EQ(v.points[1][0], 7.0f);
    EXPECT_EQ(v.points[2][2], 12.0f);
    EXPECT_EQ(v.value, 13.0f);
    EXPECT_EQ(encode(d), fov.frame(1, 19, false));
}

TEST(PrpCrosscheck, WearableVersion3AndItsOlderForms) {
    // 220 bytes: tracking-improvement list {3, 5} at offset 4 (E = 12).
    WordMap map(55, {5, 9, 13, 15, 17, 20, 24, 28, 30, 32, 35, 39, 43, 46, 51, 53, 54},
                {1, 2, 3, 4, 49, 50});
    // Timestamp words give 0x1122334455667788; w3 = 0xFFFFFFFB is frame counter -5 as a signed
    // word, and w4 is LED mode 6.
    map.words[1] = 0x11223344, map.words[2] = 0x55667788;
    map.words[3] = 0xFFFFFFFB, map.words[4] = 6;
    // w49/w50 are the tracking-improvement count and its offset in the extension.
    map.words[49] = 2, map.words[50] = 4;
    // One flag word is zero so the map also covers a false flag; the re-encode below leaves zero
    // flags untouched.
    map.words[54] = 0; // increase-eye-relief false
    Lit f;
    // Body 0x108 = 16 + 12 + 220 + 12 + 4; compound stream 1.
    f.w({0x50525051, 0x108, 0x50525159}).w({12, 0x31, 11, 4}).w({8, 1, 4});
    for (uint32_t w : map.words) f.w({w});
    // Extension 12: its length word and the list {3, 5} at offset 4.
    f.w({12, 3, 5}).w({0});
    self_check(f.b, 0x108, 0x50525159);

    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(f.b, d, keep), PRP_ERROR_NO_ERROR);
    const auto &r = d.compound_stream_package.data.wearable;
    EXPECT_EQ(r.timestamp_us, 0x1122334455667788);
    EXPECT_EQ(r.frame_counter, -5);
    EXPECT_EQ(r.led_mode, 6);
    EXPECT_EQ(r.left.gaze_origin[0], 6.0f);
    EXPECT_EQ(r.left.gaze_direction[2], 12.0f);
    EXPECT_EQ(r.left.pupil_diameter, 14.0f);
    EXPECT_EQ(r.left.eye_openness, 16.0f);
    EXPECT_EQ(r.left.pupil_position[1], 19.0f);
    EXPECT_EQ(r.right.gaze_origin[0], 21.0f);
    EXPECT_EQ(r.right.pupil_position[1], 34.0f);
    EXPECT_EQ(r.combined.gaze_origin[0], 36.0f);
    EXPECT_EQ(r.combined.gaze_direction[2], 42.0f);
    EXPECT_EQ(r.left.position_guide[0], 44.0f);
    EXPECT_EQ(r.right.position_guide[1], 48.0f);
    EXPECT_TRUE(r.left.position_guide_valid && r.right.position_guide_valid);
    ASSERT_EQ(r.tracking_improvement_count, 2u);
    EXPECT_EQ(r.tracking_improvements[0], 3u);
    EXPECT_EQ(r.tracking_improvements[1], 5u);
    EXPECT_TRUE(r.convergence_valid);
    EXPECT_EQ(r.convergence_distance, 52.0f);
    EXPECT_TRUE(r.improve_user_position);
    EXPECT_FALSE(r.increase_eye_relief);

    // Re-encoded at version 3 it is the same record with the flags as 1.
    Bytes v3 = f.b;
    // Each nonzero flag word becomes 1: byte 0 set to 1 and bytes 1-3 cleared, at 12 + 28 + 4k
    // (header, root and compound record with their extensions, then word k).
    for (int k : map.flags)
        if (map.words[size_t(k)] != 0)
            for (int b = 0; b < 4; ++b) v3[12 + 28 + 4 * size_t(k) + size_t(b)] = b == 0 ? 1 : 0;
    EXPECT_EQ(encode(d, 3), v3);

    // Version 1: the first 49 words with w0 = 196 and an empty extension.
    Lit v1;
    v1.w({0x50525051, 0xE8, 0x505250B9}).w({12, 0x31, 11, 4}).w({8, 1, 4});
    // Byte 40 is the record's w0; the first 49 words are copied with their flags already
    // normalised.
    v1.b.insert(v1.b.end(), v3.begin() + 40, v3.begin() + 40 + 49 * 4);
    // Words 49 onward, the tracking list included, are absent, so the extension is empty.
    v1.w({4, 0});
    // w0 becomes 196 = 49 * 4; the old length 220 also fits the low byte, so only byte 40 changes.
    v1.b[40] = 196;
    // Body 0xE8 = 16 + 12 + 196 + 4 + 4.
    self_check(v1.b, 0xE8, 0x505250B9);
    EXPECT_EQ(encode(d, 1), v1.b);

    // A version-2 reader leaves the version-3 flags; a version-0 reader all the newer words.
    ASSERT_EQ(decode(f.b, d, keep, 2), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(r.tracking_improvement_count, 2u);
    EXPECT_FALSE(r.improve_user_position);
    // Version 0 leaves the position guides (w43-w48), the tracking list and convergence unset, yet
    // still reads the combined direction at w40-w42.
    ASSERT_EQ(decode(f.b, d, keep, 0), PRP_ERROR_NO_ERROR);
    EXPECT_FALSE(r.left.position_guide_valid);
    // Unset fields come out zero, not the 0xA5 fill.
    EXPECT_EQ(r.left.position_guide[0], 0.0f);
    EXPECT_EQ(r.tracking_improvement_count, 0u);
    EXPECT_FALSE(r.convergence_valid);
    EXPECT_EQ(r.combined.gaze_direction[2], 42.0f);
}

TEST(PrpCrosscheck, ImageCollectionOffsetsFromItsBytes) {
    static const uint8_t pix[2] = {0x11, 0x22};
    // Region array at 4 (36 bytes), LED array at 40 (16 bytes), image data at 56; E = 60.
    Lit f;
    // Body 172 = 16 root + 12 stream record + 80 image-collection record + 60 extension + 4
    // terminator; stream 7.
    uint32_t body = 16 + 12 + 80 + 60 + 4;
    f.w({0x50525051, body, body ^ 0x50525051u}).w({12, 2, 1, 4}).w({8, 7, 4});
    // 20 words: length, timestamp high and low (100), six header words, region count 1 and offset
    // 4, five trailer words, LED count 1 and offset 40, data size 2 and offset 56.
    f.w({80, 0, 100, 8, 2, 3, 4, 5, 6, 1, 4, 21, 22, 23, 24, 25, 1, 40, 2, 56});
    f.w({60});
    f.w({1, kHalf, kOne, 10, 11, 640, 480, 640, 0}); // region: camera, two f, six u32
    f.w({7, 8, 9, kTwo});                             // LED: three u32, f
    f.raw({0x11, 0x22, 0, 0}).w({0});
    self_check(f.b, 172, 172u ^ 0x50525051u);

    prp_message_t m = blank(2, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    m.stream_package.stream = PRP_STREAM_ENUM_IMAGE_COLLECTION;
    auto &r = m.stream_package.data.image_collection;
    r.timestamp_us = 100;
    const uint32_t header[6] = {8, 2, 3, 4, 5, 6};
    std::memcpy(r.header, header, sizeof header);
    r.region_count = 1;
    // The brace order follows the wire: camera word, two floats, six integer words.
    r.regions[0] = {1, {0.5f, 1.0f}, {10, 11, 640, 480, 640, 0}};
    const uint32_t trailer[5] = {21, 22, 23, 24, 25};
    std::memcpy(r.trailer, trailer, sizeof trailer);
    r.led_count = 1;
    r.leds[0] = {{7, 8, 9}, 2.0f};
    r.data = {pix, 2};
    EXPECT_EQ(encode(m), f.b);
    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(f.b, d, keep), PRP_ERROR_NO_ERROR);
    const auto &o = d.stream_package.data.image_collection;
    EXPECT_EQ(o.regions[0].values[1], 1.0f);
    EXPECT_EQ(o.regions[0].words[3], 480u);
    EXPECT_EQ(o.trailer[4], 25u);
    EXPECT_EQ(o.leds[0].value, 2.0f);
    // 12 header + 28 for root and stream records + 80 record reach the extension word; the data
    // sits 56 bytes past it.
    EXPECT_EQ(o.data.data, keep.data() + 12 + 28 + 80 + 56);
    EXPECT_EQ(o.data.size, 2u);
}

TEST(PrpCrosscheck, LogFilesWithAndWithoutData) {
    static const uint8_t content[3] = {'x', 'y', 'z'};
    // Elements {name offset, size, data offset} at 4; then "a.txt" at 28, its data at 36,
    // "b" at 40; the second file has no data (0, 0). E = 44.
    Lit f;
    uint32_t body = 16 + 16 + 12 + 44 + 4;
    // Operation 10 with response record {12, error 7, command 25}; body 92 = 16 + 16 + 12 + 44 +
    // 4.
    f.w({0x50525051, body, body ^ 0x50525051u}).w({12, 6, 10, 4}).w({12, 7, 25, 4});
    // Logs record {12, file count 2, array offset 4}; extension 44 with two 12-byte elements at
    // bytes 4-27.
    f.w({12, 2, 4}).w({44}).w({28, 3, 36, 40, 0, 0});
    // "a.txt" takes five bytes, a NUL and two pad; "xyz" three and one pad; "b" one, a NUL and two
    // pad.
    f.raw({'a', '.', 't', 'x', 't', 0, 0, 0, 'x', 'y', 'z', 0, 'b', 0, 0, 0}).w({0});
    self_check(f.b, 92, 92u ^ 0x50525051u);
    prp_message_t m = blank(6, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    // A failed response still carries its payload: error 7 is sent together with both files.
    m.command_response.error = PRP_ERROR_ENUM_OPERATION_FAILED;
    m.command_response.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
    auto &r = m.command_response.response.logs_retrieve;
    r.file_count = 2;
    std::strcpy(r.files[0].name, "a.txt");
    r.files[0].data = {content, 3};
    std::strcpy(r.files[1].name, "b");
    EXPECT_EQ(encode(m), f.b);
    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(f.b, d, keep), PRP_ERROR_NO_ERROR);
    const auto &o = d.command_response.response.logs_retrieve;
    ASSERT_EQ(o.file_count, 2u);
    EXPECT_STREQ(o.files[0].name, "a.txt");
    EXPECT_EQ(o.files[0].data.data, keep.data() + 12 + 32 + 12 + 36);
    EXPECT_STREQ(o.files[1].name, "b");
    // A data offset and size of 0 decode to a null pointer with size 0, not to a pointer at the
    // extension word.
    EXPECT_EQ(o.files[1].data.data, nullptr);
    EXPECT_EQ(o.files[1].data.size, 0u);
}

TEST(PrpCrosscheck, HardwareConfigurationCameraWordMap) {
    // One camera of 58 words: word k holds k (as an i32, a float or the high/low halves of
    // a double whose bits are 0xk:0xk+1); its value list of one double follows the camera.
    Lit f;
    // Extension: 4 length word + 232 for the 58-word camera + 8 for the value list + 24 for the
    // point array.
    uint32_t ext = 4 + 232 + 8 + 24;
    uint32_t body = 16 + 12 + 24 + ext + 4;
    // Transaction 8, operation 2 (notification), property 12.
    f.w({0x50525051, body, body ^ 0x50525051u}).w({12, 8, 2, 4}).w({8, 12, 4});
    // Record: length 24, camera count 1 at offset 4, point count 1 at offset 244, then 0xFFFFFFF9,
    // which is -7 as last_value.
    f.w({24, 1, 4, 1, 244, 0xFFFFFFF9}).w({ext});
    // Word 42 is the camera's value count and word 43 its value-list offset; every other word
    // holds its own index.
    for (uint32_t k = 0; k < 58; ++k) f.w({k == 42 ? 1u : k == 43 ? 236u : k});
    // The double travels high word first, like the 64-bit timestamps, giving bits
    // 0x4000000000000001.
    f.w({0x40000000, 0x00000001});     // value list at 236: one double
    // One point of three doubles, each built from a word pair.
    f.w({100, 101, 102, 103, 104, 105}); // point array at 244
    f.w({0});
    self_check(f.b, body, body ^ 0x50525051u);
    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(f.b, d, keep), PRP_ERROR_NO_ERROR);
    const auto &h = d.property_notification.value.hardware_configuration;
    ASSERT_EQ(h.camera_count, 1u);
    ASSERT_EQ(h.point_count, 1u);
    EXPECT_EQ(h.last_value, -7);
    const auto &c = h.cameras[0];
    auto bits = [](double v) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        return u;
    };
    // Bits of the double formed by word k (high) and word k + 1 (low): pair(3) =
    // 0x0000000300000004.
    auto pair = [](uint32_t k) { return uint64_t(k) << 32 | (k + 1); };
    EXPECT_EQ(c.a, 0);
    float b;
    uint32_t one = 1;
    // Word 1 holds the integer 1, so b is the float whose bit pattern is 1.
    std::memcpy(&b, &one, 4);
    EXPECT_EQ(c.b, b);
    // d spans words 3-8, e words 9-38, i words 44-49, j words 50-55 and k words 56-57.
    EXPECT_EQ(bits(c.d[0]), pair(3));
    EXPECT_EQ(bits(c.d[2]), pair(7));
    EXPECT_EQ(bits(c.e[0]), pair(9));
    EXPECT_EQ(bits(c.e[14]), pair(37));
    EXPECT_EQ(c.f, 39);
    EXPECT_EQ(c.h, 41);
    ASSERT_EQ(c.value_count, 1u);
    EXPECT_EQ(bits(c.values[0]), 0x4000000000000001u);
    EXPECT_EQ(bits(c.i[0]), pair(44));
    EXPECT_EQ(bits(c.j[2]), pair(54));
    EXPECT_EQ(bits(c.k), pair(56));
    EXPECT_EQ(bits(h.points[0][0]), pair(100));
    EXPECT_EQ(bits(h.points[0][2]), pair(104));
    // Re-encoding gives back the exact frame, since this record has no flag words to normalise.
    EXPECT_EQ(encode(d), f.b);
}

TEST(PrpCrosscheck, ExtensionsOfFixedOnlyRecordsMayCarryBytes) {
    // A writer that leaves bytes in extensions of records without variable data, and a root
    // record longer than 12 bytes: readers use only lengths and offsets.
    Lit f;
    // Body 68 = 24 for the root and its 8-byte extension + 12 stream record + 28 gaze record + 4
    // terminator.
    uint32_t body = 24 + 12 + 28 + 4;
    f.w({0x50525051, body, body ^ 0x50525051u});
    // The root record is 16 bytes with an extra fourth word, and its extension is 8 bytes holding
    // 0xBEEF; the reader takes id and operation from w1 and w2 and steps over the rest by length.
    f.w({16, 77, 1, 0xDEAD}).w({8, 0xBEEF});
    f.w({8, 3, 4});
    // Gaze record {24, timestamp 0:9, valid 1, 1.0, 2.0} with an empty extension.
    f.w({24, 0, 9, 1, kOne, kTwo}).w({4}).w({0});
    self_check(f.b, body, body ^ 0x50525051u);
    prp_message_t d;
    Bytes keep;
    ASSERT_EQ(decode(f.b, d, keep), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(d.transaction_id, 77u);
    EXPECT_EQ(d.stream_package.data.gaze_point.timestamp_us, 9);
    EXPECT_EQ(d.stream_package.data.gaze_point.position_xy[1], 2.0f);
}

} // namespace
