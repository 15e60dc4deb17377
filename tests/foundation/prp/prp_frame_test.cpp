// Framing: buffer sizes, partial and split frames, malformed frames, encoding failures, logs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "prp_test_util.h"
#include "tests/support/common/pattern.h"

using namespace prpt;

namespace {

// Decodes from an exact-size heap copy so that any read past the frame is caught.
prp_error_t decode_exact(const Bytes &b, uint32_t size, uint32_t *consumed = nullptr,
                         logging_setup log = quiet(), int32_t version = PRP_VERSION_NEWEST) {
    // Allocates at least one byte so the pointer passed on is a real allocation even when size is
    // 0. The copy holds exactly size bytes, so any read past them leaves the allocation.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    std::memcpy(copy.get(), b.data(), size);
    prp_message_t m;
    // Starts at 77, a value no decode path is expected to leave behind, so a caller that checks
    // consumed sees what deserialize_v stored. The partial-frame and malformed-frame tests expect
    // it to be reset to 0.
    uint32_t used = 77;
    prp_error_t e = deserialize_v(version, copy.get(), size, &m, &used, log);
    if (consumed) *consumed = used;
    return e;
}

// Builds a gaze-point stream message whose timestamp is 1000 plus the id, so frames built from
// different ids differ in both the transaction id and the payload.
prp_message_t gaze(uint32_t id) {
    prp_message_t m = blank(id, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    m.stream_package.data.gaze_point.timestamp_us = 1000 + id;
    m.stream_package.data.gaze_point.valid = true;
    return m;
}

// A golden encoding fixes the frame size. Every smaller room is refused, room of size + 4 succeeds
// with exactly the golden bytes, and each null argument or missing log sink is refused for both
// directions.
TEST(PrpFrame, BufferRoomAndArguments) {
    prp_message_t m = gaze(1);
    Bytes golden;
    ASSERT_EQ(encode(m, golden), PRP_ERROR_NO_ERROR);
    const uint32_t size = uint32_t(golden.size());
    // Every buffer below frame + 4 is refused; the writer never touches bytes past its room.
    for (uint32_t n = 0; n < size + 4; ++n) {
        // Each trial buffer is exactly n bytes long (one byte for n = 0), so a write beyond the
        // room it was given would leave the allocation.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
        uint32_t written = 0;
        EXPECT_EQ(serialize_v(PRP_VERSION_NEWEST, &m, n, buf.get(), &written),
                  PRP_ERROR_BUFFER_TOO_SMALL)
            << n;
    }
    // With size + 4 bytes of room the write succeeds, yet written reports only the frame itself,
    // and memcmp checks those bytes against the golden frame.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size + 4]);
    uint32_t written = 0;
    ASSERT_EQ(prp_serialize(&m, size + 4, buf.get(), &written, quiet()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(written, size);
    EXPECT_EQ(0, std::memcmp(buf.get(), golden.data(), size));

    LogCapture log;
    // A logging setup whose first member is null is refused as an invalid parameter. Those two
    // calls cannot log, so only the six calls given log.setup() add lines, which is the count
    // checked below.
    logging_setup none{nullptr, 0, "x", nullptr};
    EXPECT_EQ(prp_serialize(&m, size + 4, buf.get(), &written, none), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_serialize(nullptr, size + 4, buf.get(), &written, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_serialize(&m, size + 4, nullptr, &written, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_serialize(&m, size + 4, buf.get(), nullptr, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    prp_message_t d;
    uint32_t consumed = 0;
    EXPECT_EQ(prp_deserialize(golden.data(), size, &d, &consumed, none), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_deserialize(nullptr, size, &d, &consumed, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_deserialize(golden.data(), size, nullptr, &consumed, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_deserialize(golden.data(), size, &d, nullptr, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(log.lines.size(), 6u);
    EXPECT_EQ(prp_init_message(nullptr), PRP_ERROR_INVALID_PARAMETER);
}

// Peek needs 13 bytes before it answers; with 12, both peek and a full decode ask for more. Peek
// reports the whole frame length, header included: the printed get-request frame, whose body word
// is 32, is 44 bytes.
TEST(PrpFrame, PeekAndPartialFrames) {
    Bytes f;
    ASSERT_EQ(encode(gaze(2), f), PRP_ERROR_NO_ERROR);
    uint32_t frame_size = 0;
    EXPECT_EQ(prp_peek_message_size(f.data(), 12, &frame_size), PRP_ERROR_NEED_MORE_DATA);
    EXPECT_EQ(decode_exact(f, 12), PRP_ERROR_NEED_MORE_DATA);
    EXPECT_EQ(prp_peek_message_size(f.data(), 13, &frame_size), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(frame_size, f.size());
    EXPECT_EQ(prp_peek_message_size(nullptr, 13, &frame_size), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_peek_message_size(f.data(), 13, nullptr), PRP_ERROR_INVALID_PARAMETER);
    // Only the size word is replaced and the check word is left as it was, so peek refuses the
    // header as invalid data instead of asking for more.
    Bytes huge = f;
    set_word(huge, 4, 0xFFFFFFFF);
    EXPECT_EQ(prp_peek_message_size(huge.data(), 13, &frame_size), PRP_ERROR_INVALID_DATA);

    // Cut anywhere before its end, a frame asks for more bytes and consumes nothing.
    for (uint32_t n = 0; n < f.size(); ++n) {
        // Starting consumed at 1 shows that the decoder resets it to 0 on every short prefix, the
        // empty one included.
        uint32_t consumed = 1;
        EXPECT_EQ(decode_exact(f, n, &consumed), PRP_ERROR_NEED_MORE_DATA) << n;
        EXPECT_EQ(consumed, 0u);
    }
    uint32_t consumed = 0;
    EXPECT_EQ(decode_exact(f, uint32_t(f.size()), &consumed), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(consumed, f.size());
}

// A stream frame and a property get request are concatenated. The first decode stops at the end of
// the first frame and reports its length, and decoding again from both.data() + consumed yields
// the second, so a reader can walk a buffer one frame at a time.
TEST(PrpFrame, TwoFramesInOneBuffer) {
    Bytes a, b;
    ASSERT_EQ(encode(gaze(3), a), PRP_ERROR_NO_ERROR);
    prp_message_t get = blank(4, PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST);
    ASSERT_EQ(encode(get, b), PRP_ERROR_NO_ERROR);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    prp_message_t m;
    uint32_t consumed = 0;
    ASSERT_EQ(deserialize_v(PRP_VERSION_NEWEST, both.data(), uint32_t(both.size()), &m, &consumed),
              PRP_ERROR_NO_ERROR);
    EXPECT_EQ(consumed, a.size());
    EXPECT_EQ(m.transaction_id, 3u);
    // The second call overwrites both m and consumed, and both.size() - consumed bounds it to the
    // bytes of the second frame.
    ASSERT_EQ(deserialize_v(PRP_VERSION_NEWEST, both.data() + consumed,
                            uint32_t(both.size() - consumed), &m, &consumed),
              PRP_ERROR_NO_ERROR);
    EXPECT_EQ(m.transaction_id, 4u);
    EXPECT_EQ(m.operation, PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST);
}

// The frame helper adds a length word that counts itself, so these five data words make the
// 24-byte fixed part that the record size table lists for stream 3.
Rec gaze_record() { return Rec{0, 1, 1, F(0.5f), F(0.5f)}; }

// Frames that are not valid PRP, each with the reason it must be refused.
TEST(PrpFrame, MalformedFramesAreInvalidData) {
    struct Case {
        const char *what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    // good is a complete gaze frame: a 12-byte header (magic, body length, check word), the root
    // record, the stream record, the gaze record and a zero terminator word. Most cases derive
    // from it by overwriting one word through with().
    Bytes good = frame({root(1, 1), Rec{3}, gaze_record()});
    auto with = [&](size_t offset, uint32_t v) {
        Bytes b = good;
        set_word(b, offset, v);
        return b;
    };
    cases.push_back({"wrong magic", with(0, 0x50525052)});
    // The check word must be the body length XORed with PRP_FRAME_MAGIC, as the last case builds
    // it. Copying the plain length into it breaks that rule.
    cases.push_back({"check word", with(8, word_at(good, 4))});
    {
        // Hand-built bytes with a body length of 0, so the word at 8 repeats the word at 0, plus
        // one zero byte so that the header can be read. A body of zero length is refused.
        Bytes b = {0x51, 0x50, 0x52, 0x50, 0, 0, 0, 0, 0x51, 0x50, 0x52, 0x50, 0};
        cases.push_back({"empty body", b});
    }
    // Bytes after the zero terminator are refused rather than left for a following frame.
    cases.push_back({"terminator then 4 bytes", frame({root(1, 1), Rec{3}, gaze_record()}, {0, 0, 0, 0})});
    // Offset 36 is header 12 + root 12 + root extension word 4 + stream record 8, which is the
    // stream record's extension length word. Setting it to 4000 makes the walk from record to
    // record step beyond the body.
    cases.push_back({"chain steps past the body", with(12 + 12 + 4 + 8, 4000)});
    cases.push_back({"no terminator at the end", frame({root(1, 5), Rec{2}}, {7, 0, 0, 0})});
    {
        // A root with one data word has an 8-byte fixed part, too short for the length word, id
        // and operation that a 12-byte root holds.
        Rec short_root{1};
        cases.push_back({"root shorter than 12", frame({short_root, Rec{3}})});
    }
    // Four data words make a 20-byte gaze record, one word short of the 24 bytes the table
    // requires for stream 3.
    cases.push_back({"record shorter than its table", frame({root(1, 1), Rec{3}, Rec{0, 1, 1, F(1)}})});
    cases.push_back({"operation record missing", frame({root(1, 1)})});
    cases.push_back({"stream record missing", frame({root(1, 1), Rec{3}})});
    // The root's second word is the operation, and 0 to 11 are the operations these tests frame;
    // 12 is past them.
    cases.push_back({"unknown operation", frame({root(1, 12), Rec{3}})});
    // Stream 12 has no row in the record size table, and the writer also refuses it among the
    // encoding failures.
    cases.push_back({"stream without package", frame({root(1, 1), Rec{12}, Rec{}})});
    cases.push_back({"stream 26", frame({root(1, 1), Rec{26}, Rec{}})});
    // The property ids 0 to 16 have rows in the size table, so 17, 99 and the command ids 28 and
    // 40 all lie past the known ranges.
    cases.push_back({"property 17", frame({root(1, 2), Rec{17}, Rec{0}})});
    cases.push_back({"get request property 17", frame({root(1, 5), Rec{17}})});
    cases.push_back({"set response property 99", frame({root(1, 4), Rec{0, 99}})});
    cases.push_back({"command 28", frame({root(1, 9), Rec{28}, Rec{}})});
    cases.push_back({"response command 40", frame({root(1, 10), Rec{0, 40}, Rec{}})});
    cases.push_back({"compound 5", frame({root(1, 11), Rec{5}, Rec{}})});
#if PRP_CLIENT_MODEL
    {
        // 24 data words plus the length word make 100 bytes, the length the size table gives
        // compound 3 outside the client build. Only the id's absence from the client build can
        // therefore refuse it.
        Rec consumer;
        consumer.words.assign(24, 0);
        cases.push_back({"compound 3 in the client build", frame({root(1, 11), Rec{3}, consumer})});
    }
#endif
    // Rec{0, 1, 1} holds the enumeration response's error, property and count. Property 1 is not
    // enumerable here, so a single value record for it is refused.
    cases.push_back({"enumeration values of property 1", frame({root(1, 8), Rec{0, 1, 1}, Rec{5}})});
    // Three values are announced, but only one value record follows.
    cases.push_back({"fewer enumeration values than counted", frame({root(1, 8), Rec{0, 9, 3}, Rec{F(1)}})});
    {
        // Text fields hold an offset into the extension. Offsets count from the extension's length
        // word, so the data starts at 4, and offset 0 points at that word itself.
        Rec name{64};
        name.text("abc");
        cases.push_back({"text offset past extension", frame({root(1, 2), Rec{8}, name})});
        Rec zero{0};
        zero.text("abc");
        cases.push_back({"text offset 0", frame({root(1, 2), Rec{8}, zero})});
        // Four text bytes with no zero byte among them, so no terminator exists within the
        // extension.
        Rec unterminated{4};
        unterminated.ext = {'a', 'b', 'c', 'd'};
        cases.push_back({"text without terminator", frame({root(1, 2), Rec{8}, unterminated})});
    }
    {
        // Custom data is {id, size, offset}. Nine bytes read from offset 4 would need data up to
        // 13, but bytes() appended only 4 bytes.
        Rec custom{1, 9, 4};
        custom.bytes("abcd", 4);
        cases.push_back({"data past extension", frame({root(1, 1), Rec{1}, custom})});
        // A size close to 2^32 must be refused rather than pass the bound check through 32-bit
        // arithmetic.
        Rec wrap{1, 0xFFFFFFF0u, 8};
        wrap.bytes("abcd", 4);
        cases.push_back({"data size wraps 32 bits", frame({root(1, 1), Rec{1}, wrap})});
    }
    {
        // Words 3 and 4 are the face count and the array offset, at 12 bytes per face. Two faces
        // from offset 4 need 24 bytes, but only three floats (12 bytes) are present.
        Rec faces{0, 1, 2, 4};
        faces.list({F(1), F(2), F(3)});
        cases.push_back({"array past extension", frame({root(1, 1), Rec{10}, faces})});
        // 0x40000000 faces of 12 bytes each come to 3 * 2^32 bytes, which is 0 in 32-bit
        // arithmetic. The reader must still refuse the count.
        Rec many{0, 1, 0x40000000u, 4};
        many.list({F(1), F(2), F(3)});
        cases.push_back({"array count wraps 32 bits", frame({root(1, 1), Rec{10}, many})});
    }
    {
        // In a frame of a root and Rec{2}, offset 24 is the root's extension length word, just
        // past the 12-byte header and the 12-byte root.
        Bytes b = frame({root(1, 5), Rec{2}});
        set_word(b, 12 + 12, 2); // extension length below 4
        cases.push_back({"extension shorter than its word", b});
    }
    {
        Bytes b = good;
        // The check word is rebuilt to match, so the header is consistent and only the size limit
        // refuses a body length equal to PRP_MAX_FRAME_SIZE.
        set_word(b, 4, PRP_MAX_FRAME_SIZE);
        set_word(b, 8, PRP_MAX_FRAME_SIZE ^ PRP_FRAME_MAGIC);
        cases.push_back({"frame larger than the limit", b});
    }

    for (const Case &c : cases) {
        dump_seed(c.bytes, PRP_VERSION_NEWEST);
        LogCapture log;
        // Every refusal leaves consumed at 0 and logs exactly one line attributed to
        // prp_deserialize_version, whichever check failed.
        uint32_t consumed = 1;
        EXPECT_EQ(decode_exact(c.bytes, uint32_t(c.bytes.size()), &consumed, log.setup()),
                  PRP_ERROR_INVALID_DATA)
            << c.what;
        EXPECT_EQ(consumed, 0u) << c.what;
        ASSERT_EQ(log.lines.size(), 1u) << c.what;
        EXPECT_EQ(log.lines[0].function, "prp_deserialize_version");
    }
    // The unmodified frame decodes, so each case above fails only because of its own change.
    EXPECT_EQ(decode_exact(good, uint32_t(good.size())), PRP_ERROR_NO_ERROR);
}

// Variable data that ends exactly at its record's extension end is read; one byte or one
// element more is refused, even though the bytes after it belong to the frame.
TEST(PrpFrame, VariableDataBoundsAreExact) {
    struct Case {
        const char *what;
        uint32_t stream;
        std::vector<uint32_t> words;
        prp_error_t expected;
    };
    // Each case is a record of the given words plus an 8-byte extension of 0x41 bytes, so data may
    // span offsets 4 to 12. {1, 8, 4} ends at 12 and is read, {1, 9, 4} ends at 13, {1, 1, 11}
    // covers the last byte, and {1, 1, 12} starts at the end.
    for (Case c : {Case{"data ends at extension end", 1, {1, 8, 4}, PRP_ERROR_NO_ERROR},
                   Case{"data one byte past", 1, {1, 9, 4}, PRP_ERROR_INVALID_DATA},
                   Case{"data from the last byte", 1, {1, 1, 11}, PRP_ERROR_NO_ERROR},
                   Case{"data offset at extension end", 1, {1, 1, 12}, PRP_ERROR_INVALID_DATA},
                   Case{"faces fill the extension", 10, {0, 1, 0, 4}, PRP_ERROR_NO_ERROR},
                   Case{"one face past", 10, {0, 1, 1, 4}, PRP_ERROR_INVALID_DATA}}) {
        Rec rec;
        rec.words = c.words;
        rec.ext.assign(8, 0x41);
        // Face cases replace the extension with 12 bytes, room for exactly one face at offset 4.
        // The count word is then set to 1 when success is expected and to 2 otherwise.
        if (c.stream == 10) {
            rec.ext.assign(12 * 1, 0); // one face exactly
            rec.words[2] = c.expected == PRP_ERROR_NO_ERROR ? 1 : 2;
        }
        Bytes b = frame({root(1, 1), Rec{c.stream}, rec});
        EXPECT_EQ(decode_exact(b, uint32_t(b.size())), c.expected) << c.what;
    }
    // A text whose terminator is the extension's last byte.
    Rec name{4};
    // Offset 4 with the bytes 'a', 'b', 'c', 0 puts the text at the first extension byte and its
    // terminator at the last, which is still inside the bounds.
    name.ext = {'a', 'b', 'c', 0};
    prp_message_t d;
    ASSERT_EQ(decode(frame({root(1, 2), Rec{8}, name}), d), PRP_ERROR_NO_ERROR);
    EXPECT_STREQ(d.property_notification.value.device_name, "abc");
}

TEST(PrpFrame, LongerRecordsAndExtraRecordsAreAccepted) {
    // A newer writer's longer fixed part: the extra words are ignored.
    prp_message_t d;
    // Words 1 and 2 are the timestamp's high and low halves, as 64-bit values are split elsewhere,
    // so {0, 5} yields 5. Word 5 is the second coordinate, and the trailing 77 and 78 leave no
    // trace.
    ASSERT_EQ(decode(frame({root(1, 1), Rec{3}, Rec{0, 5, 1, F(0.5f), F(0.25f), 77, 78}}), d),
              PRP_ERROR_NO_ERROR);
    EXPECT_EQ(d.stream_package.data.gaze_point.timestamp_us, 5);
    EXPECT_EQ(d.stream_package.data.gaze_point.position_xy[1], 0.25f);
}

TEST(PrpFrame, BinaryFieldsNeverNullWithSize) {
    // A non-null pointer with size 0 is written as no data.
    static const char byte = 'x';
    prp_message_t m = blank(1, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    m.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
    m.stream_package.data.custom.data = {&byte, 0};
    Bytes b;
    ASSERT_EQ(encode(m, b), PRP_ERROR_NO_ERROR);
    // Custom words are {id, size, offset}, so no data is written as size 0 and offset 0 with no
    // extension bytes.
    EXPECT_EQ(b, frame({root(1, 1), Rec{1}, Rec{0, 0, 0}}));
    prp_message_t d;
    ASSERT_EQ(decode(b, d), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(d.stream_package.data.custom.data.data, nullptr);

    // Size without offset, or offset without size, decode as no data at all.
    for (Rec custom : {Rec{1, 8, 0}, Rec{1, 0, 4}}) {
        // Both records carry 8 extension bytes at offset 4, so only the zero size or the zero
        // offset keeps them from being read.
        custom.bytes("abcdefgh", 8);
        ASSERT_EQ(decode(frame({root(1, 1), Rec{1}, custom}), d), PRP_ERROR_NO_ERROR);
        EXPECT_EQ(d.stream_package.data.custom.data.data, nullptr);
        EXPECT_EQ(d.stream_package.data.custom.data.size, 0u);
    }
    // An image collection whose image size is 0 has no image pointer, whatever the offset.
    Rec image;
    // 19 data words make an 80-byte fixed part, the size-table length for stream 7. The size word
    // beside the offset stays 0, so the 4 bytes at offset 4 are present and still ignored.
    image.words.assign(19, 0);
    image.words[18] = 4; // w19: the offset, beside a size of 0
    image.bytes("zzzz", 4);
    ASSERT_EQ(image.words.size(), 19u);
    ASSERT_EQ(decode(frame({root(1, 1), Rec{7}, image}), d), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(d.stream_package.data.image_collection.data.data, nullptr);
    EXPECT_EQ(d.stream_package.data.image_collection.data.size, 0u);
}

TEST(PrpFrame, ReaderCutsListsAndTextsToCapacity) {
    prp_message_t d;
    // 70 faces: 64 kept.
    Rec faces{0, 1};
    // 70 faces of three floats each. faces.list appends them and returns the array offset, which
    // becomes the fourth word after the count of 70.
    std::vector<uint32_t> coords(70 * 3, F(1.5f));
    faces.add({70, faces.list(coords)});
    ASSERT_EQ(decode(frame({root(1, 1), Rec{10}, faces}), d), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(d.stream_package.data.multiple_faces_position.face_count, 64u);

    // A 300-character device name keeps its first 255.
    std::string long_name(300, 'n');
    // Position 254 is the last character a 255-character cut keeps, so marking it checks that the
    // cut lands exactly there.
    long_name[254] = 'e';
    Rec name;
    // The device-name record's only word is the offset that text() returns for the appended name.
    name.words = {name.text(long_name)};
    ASSERT_EQ(decode(frame({root(1, 2), Rec{8}, name}), d), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(d.property_notification.value.device_name), long_name.substr(0, 255));

    // 40 diagnostic images: 32 kept; a 20-character name keeps 9.
    Rec images;
    // The element array (name offset, size and data offset for each image) is appended before the
    // shared name, so its offset is known first. Every element then points at the same
    // 20-character name, and every size stays 0.
    uint32_t array_at = images.list(std::vector<uint32_t>(40 * 3, 0));
    uint32_t name_at = images.text("abcdefghijklmnopqrst");
    // An ext index is the offset minus 4, because offsets count from the extension's length word
    // and ext holds only the bytes after it.
    for (int k = 0; k < 40; ++k) set_word(images.ext, array_at - 4 + 12 * k, name_at);
    images.words = {40, array_at};
    // Rec{0, 21} holds error 0 and command 21, the diagnostic-images response that the golden
    // tests frame the same way.
    ASSERT_EQ(decode(frame({root(1, 10), Rec{0, 21}, images}), d), PRP_ERROR_NO_ERROR);
    auto &im = d.command_response.response.diagnostic_images_retrieve;
    EXPECT_EQ(im.image_count, 32u);
    // Nine characters of the 20-character name survive, and size 0 leaves the data pointer null,
    // as in the binary-field test.
    EXPECT_STREQ(im.images[31].name, "abcdefghi");
    EXPECT_EQ(im.images[31].data.data, nullptr);

    // Three cameras: two kept; a value list of 70: 64 kept.
    Rec hw;
    // Each camera element is 58 words (232 bytes). Words 42 and 43 of an element are its value
    // count and its value-list offset, patched here for the first camera only.
    uint32_t cameras_at = hw.list(std::vector<uint32_t>(3 * 58, 0));
    uint32_t values_at = hw.list(std::vector<uint32_t>(70 * 2, 0));
    set_word(hw.ext, cameras_at - 4 + 42 * 4, 70);
    set_word(hw.ext, cameras_at - 4 + 43 * 4, values_at);
    // The words are camera count 3, camera array offset, point count 0, point offset 0 and last
    // value 5. The second camera's zero words give it an empty list, and the third camera is cut.
    hw.words = {3, cameras_at, 0, 0, 5};
    ASSERT_EQ(decode(frame({root(1, 2), Rec{12}, hw}), d), PRP_ERROR_NO_ERROR);
    auto &h = d.property_notification.value.hardware_configuration;
    EXPECT_EQ(h.camera_count, 2u);
    EXPECT_EQ(h.cameras[0].value_count, 64u);
    EXPECT_EQ(h.cameras[1].value_count, 0u);
    EXPECT_EQ(h.last_value, 5);
}

TEST(PrpFrame, WearableWrittenNewerReadOlder) {
    // Written with version 2 (212 bytes), read with version 1: the version-1 words are taken,
    // the rest stays empty.
    prp_message_t m = blank(1, PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE);
    m.compound_stream_package.compound_stream = PRP_COMPOUND_STREAM_ENUM_WEARABLE;
    auto &w = m.compound_stream_package.data.wearable;
    w.left.position_guide_valid = true;
    w.left.position_guide[1] = 0.5f;
    w.tracking_improvement_count = 2;
    w.tracking_improvements[0] = 3;
    w.convergence_valid = true;
    w.convergence_distance = 2;
    w.improve_user_position = true;
    Bytes b;
    ASSERT_EQ(encode(m, b, 2), PRP_ERROR_NO_ERROR);
    // The compound record's length word sits at 40: 12 header + 16 root + 12 for the operation
    // record (length, id, extension word). Version 2 writes 212 bytes, its column in the size
    // table.
    EXPECT_EQ(word_at(b, 12 + 16 + 12), 212u);
    prp_message_t d;
    ASSERT_EQ(decode(b, d, 1), PRP_ERROR_NO_ERROR);
    auto &r = d.compound_stream_package.data.wearable;
    EXPECT_TRUE(r.left.position_guide_valid);
    EXPECT_EQ(r.left.position_guide[1], 0.5f);
    // Fields past the 172 bytes that version 1 reads come back empty, even though the record holds
    // them.
    EXPECT_EQ(r.tracking_improvement_count, 0u);
    EXPECT_FALSE(r.convergence_valid);
    EXPECT_FALSE(r.improve_user_position);
    // Decoding the same bytes with version 3 takes everything in the 212-byte record.
    // improve_user_position belongs to the 220-byte layout, so it stays false.
    ASSERT_EQ(decode(b, d, 3), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(r.tracking_improvement_count, 2u);
    EXPECT_TRUE(r.convergence_valid);
    EXPECT_FALSE(r.improve_user_position); // not in a version-2 record

    // A record below 172 bytes is refused.
    Rec short_rec;
    // 41 data words plus the length word make 168 bytes, one word under 172, the oldest wearable
    // length.
    short_rec.words.assign(41, 0);
    EXPECT_EQ(decode(frame({root(1, 11), Rec{1}, short_rec}), d), PRP_ERROR_INVALID_DATA);
}

// Fixed-part length written for each record by version: [oldest, 1, 2, newest].
TEST(PrpFrame, RecordSizeTable) {
    struct Row {
        prp_operation_enum_t op;
        uint32_t id;
        // Lengths are in bytes and include the length word, one for each entry of the versions
        // array below.
        uint32_t sizes[4];
    };
    std::vector<Row> rows = {
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 0, {4, 4, 4, 4}},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 1, {16, 16, 16, 16}},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 2, {52, 52, 52, 52}},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 3, {24, 24, 24, 24}},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 4, {44, 44, 44, 44}},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 5, {44, 44, 44, 44}},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 6, {164, 164, 164, 164}},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 7, {80, 80, 80, 80}},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 8, {28, 28, 28, 28}},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 9, {28, 28, 28, 28}},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 10, {20, 20, 20, 20}},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 11, {48, 48, 48, 48}},
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 19, {56, 56, 56, 56}},
#if PRP_CLIENT_MODEL
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 22, {40, 40, 40, 40}},
#else
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 22, {40, 52, 52, 52}},
#endif
        {PRP_OPERATION_ENUM_STREAM_PACKAGE, 23, {36, 36, 36, 36}},
        {PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE, 0, {4, 4, 4, 4}},
        {PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE, 1, {172, 196, 212, 220}},
        {PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE, 2, {44, 44, 44, 44}},
#if !PRP_CLIENT_MODEL
        {PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE, 3, {100, 100, 100, 100}},
        {PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE, 4, {204, 204, 204, 204}},
#endif
        {PRP_OPERATION_ENUM_COMMAND_RESPONSE, 1, {152, 168, 168, 168}},
    };
    // Indexed by property id 0 to 16. The loop adds a row for each property, with the same length
    // in every version.
    const uint32_t property_sizes[] = {4, 40, 8, 8, 8, 8, 8, 8, 8, 8, 28, 16, 24, 12, 8, 100, 8};
    for (uint32_t p = 0; p < 17; ++p)
        rows.push_back({PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION, p,
                        {property_sizes[p], property_sizes[p], property_sizes[p], property_sizes[p]}});
    const uint32_t request_sizes[] = {4, 60, 16, 8, 8, 8, 8, 8, 8, 4, 4, 12, 16, 12,
                                      16, 4, 4, 4, 12, 4, 4, 4, 4, 8, 8, 4, 8, 8};
    // Entry 1 is a placeholder: command response 1 changes length between versions, so the loop
    // skips it in favour of its own row above.
    const uint32_t response_sizes[] = {4, 0, 16, 8, 8, 8, 8, 8, 8, 4, 4, 4, 4, 4,
                                       4, 4, 4, 12, 4, 4, 4, 12, 12, 8, 8, 12, 4, 8};
    for (uint32_t c = 0; c < 28; ++c) {
        rows.push_back({PRP_OPERATION_ENUM_COMMAND_REQUEST, c, {request_sizes[c], request_sizes[c], request_sizes[c], request_sizes[c]}});
        if (c != 1)
            rows.push_back({PRP_OPERATION_ENUM_COMMAND_RESPONSE, c, {response_sizes[c], response_sizes[c], response_sizes[c], response_sizes[c]}});
    }
    // The negative version stands for the oldest column, and each version must both encode and
    // decode every row without error.
    const int32_t versions[] = {-5, 1, 2, PRP_VERSION_NEWEST};
    for (const Row &row : rows) {
        // Command responses carry both error and command in their operation record, others only
        // the id, which moves where the value record starts.
        uint32_t id_words = row.op == PRP_OPERATION_ENUM_COMMAND_RESPONSE ? 2 : 1;
        for (int v = 0; v < 4; ++v) {
            SCOPED_TRACE(testing::Message() << "op " << row.op << " id " << row.id << " version " << versions[v]);
            prp_message_t m = blank(1, row.op);
            switch (row.op) {
            case PRP_OPERATION_ENUM_STREAM_PACKAGE: m.stream_package.stream = prp_stream_enum_t(row.id); break;
            case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
                m.compound_stream_package.compound_stream = prp_compound_stream_enum_t(row.id);
                break;
            case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
                m.property_notification.property = prp_property_enum_t(row.id);
                break;
            case PRP_OPERATION_ENUM_COMMAND_REQUEST: m.command_request.command = prp_command_enum_t(row.id); break;
            default:
                m.command_response.command = prp_command_enum_t(row.id);
                break;
            }
            Bytes b;
            ASSERT_EQ(encode(m, b, versions[v]), PRP_ERROR_NO_ERROR);
            // Offset of the value record's length word: 12 header + 16 root (12 plus its extension
            // word) + the operation record's length and extension words (8) + its id words.
            size_t record = 12 + 16 + 8 + 4 * id_words;
            EXPECT_EQ(word_at(b, record), row.sizes[v]);
            prp_message_t d;
            EXPECT_EQ(decode(b, d, versions[v]), PRP_ERROR_NO_ERROR);
        }
        // A record one word shorter than the least length is refused.
        uint32_t least = row.sizes[0];
        // A record of only the length word cannot be shortened any further.
        if (least <= 4) continue;
        Rec op = id_words == 2 ? Rec{0, row.id} : Rec{row.id};
        Rec short_record;
        // least / 4 counts the length word, so subtracting 2 leaves one data word fewer than
        // required. For example, 24 bytes gives 4 data words, a 20-byte record.
        short_record.words.assign(least / 4 - 2, 0);
        prp_message_t d;
        EXPECT_EQ(decode(frame({root(1, uint32_t(row.op)), op, short_record}), d), PRP_ERROR_INVALID_DATA)
            << "op " << row.op << " id " << row.id;
    }
}

// Each case is a message the writer cannot lay out. prp_serialize must return PRP_ERROR_INTERNAL
// with exactly one error line naming the inner function that detected it.
TEST(PrpFrame, EncodingFailuresAreLoggedInternal) {
    struct Case {
        prp_message_t m;
        const char *function;
    };
    std::vector<Case> cases;
    // Builds a blank message for op, lets fill adjust it, and records the function name expected
    // in the log.
    auto add = [&](prp_operation_enum_t op, auto fill, const char *function) {
        prp_message_t m = blank(1, op);
        fill(m);
        cases.push_back({m, function});
    };
    add(prp_operation_enum_t(12), [](prp_message_t &) {}, "serialize_operation");
    // Stream ids with no row in the size table, from gaps in it to a value far beyond it.
    for (uint32_t s : {12u, 18u, 20u, 21u, 24u, 25u, 26u, 1000u})
        add(PRP_OPERATION_ENUM_STREAM_PACKAGE,
            [s](prp_message_t &m) { m.stream_package.stream = prp_stream_enum_t(s); },
            "serialize_stream_package");
    add(PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION,
        [](prp_message_t &m) { m.property_notification.property = prp_property_enum_t(17); },
        "serialize_property");
    add(PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE,
        [](prp_message_t &m) { m.property_set_response.property = prp_property_enum_t(17); },
        "serialize_property");
    // The device name cannot be enumerated. The next case exceeds the 32 values that a decoded
    // enumeration response keeps.
    add(PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE,
        [](prp_message_t &m) {
            m.property_enumeration_response.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
            m.property_enumeration_response.value_count = 1;
        },
        "serialize_enumerable_property");
    add(PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE,
        [](prp_message_t &m) {
            m.property_enumeration_response.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
            m.property_enumeration_response.value_count = 33;
        },
        "serialize_enumerable_property");
    add(PRP_OPERATION_ENUM_COMMAND_REQUEST,
        [](prp_message_t &m) { m.command_request.command = prp_command_enum_t(28); },
        "serialize_command_request");
    add(PRP_OPERATION_ENUM_COMMAND_RESPONSE,
        [](prp_message_t &m) { m.command_response.command = prp_command_enum_t(28); },
        "serialize_command_response");
    add(PRP_OPERATION_ENUM_COMMAND_RESPONSE,
        [](prp_message_t &m) {
            m.command_response.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
            m.command_response.response.logs_retrieve.file_count = 17;
        },
        "serialize_command_response");
    add(PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE,
        [](prp_message_t &m) {
            m.compound_stream_package.compound_stream = prp_compound_stream_enum_t(PRP_COMPOUNDSTREAMCOUNT);
        },
        "serialize_compound_stream_package");
    add(PRP_OPERATION_ENUM_STREAM_PACKAGE,
        [](prp_message_t &m) {
            m.stream_package.stream = PRP_STREAM_ENUM_MULTIPLE_FACES_POSITION;
            // 65 faces, one more than the 64 that the reader keeps.
            m.stream_package.data.multiple_faces_position.face_count = 65;
        },
        "serialize_stream_package");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        LogCapture log;
        // 4096 bytes is ample room, so none of these failures can come from the buffer size.
        Bytes buf(4096);
        uint32_t written = 0;
        EXPECT_EQ(prp_serialize(&c.m, 4096, buf.data(), &written, log.setup()), PRP_ERROR_INTERNAL);
        ASSERT_EQ(log.lines.size(), 1u);
        const LogLine &line = log.lines[0];
        EXPECT_EQ(line.level, LOGGING_LEVEL_ERROR);
        EXPECT_EQ(line.tag, "prp-test");
        // The text is the error name with its code in eight hex digits, and the file name is
        // prp_serialize followed by a number in parentheses.
        EXPECT_EQ(line.text, "PRP_ERROR_INTERNAL (00000001)");
        EXPECT_EQ(line.tags, std::vector<std::string>{"PRP"});
        EXPECT_TRUE(qivra_test::full_match(line.file_name, "prp_serialize\\([0-9]+\\)")) << line.file_name;
        EXPECT_EQ(line.function, c.function);
    }
}

// A 600-byte custom payload that does not fit in 256 bytes is refused without a log line. So is a
// size of 2^32, which cannot fit at all.
TEST(PrpFrame, RunningOutOfRoomIsQuietExceptForFoveated) {
    static const uint8_t big[600] = {};
    LogCapture log;
    Bytes buf(256);
    uint32_t written = 0;
    prp_message_t m = blank(1, PRP_OPERATION_ENUM_STREAM_PACKAGE);
    m.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
    m.stream_package.data.custom.data = {big, sizeof big};
    EXPECT_EQ(prp_serialize(&m, 256, buf.data(), &written, log.setup()), PRP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(log.lines.empty());
    m.stream_package.data.custom.data = {big, uint64_t(1) << 32}; // never read: cannot fit
    EXPECT_EQ(prp_serialize(&m, 256, buf.data(), &written, log.setup()), PRP_ERROR_BUFFER_TOO_SMALL);
    // The same message relabelled as the foveated wearable stream with 64 bytes of room is the one
    // case that logs, attributed to serialize_stream_package.
    m.stream_package.stream = PRP_STREAM_ENUM_WEARABLE_FOVEATED;
    EXPECT_EQ(prp_serialize(&m, 64, buf.data(), &written, log.setup()), PRP_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "PRP_ERROR_BUFFER_TOO_SMALL (00000005)");
    EXPECT_EQ(log.lines[0].function, "serialize_stream_package");
}

TEST(PrpFrame, DecodeFailureLogLine) {
    LogCapture log;
    Bytes b = frame({root(1, 1), Rec{3}, gaze_record()});
    // Flipping the lowest bit of the first magic byte invalidates the frame. The single log line
    // has the same text form as the encoding failures, with prp_deserialize in its file name.
    b[0] ^= 1;
    EXPECT_EQ(decode_exact(b, uint32_t(b.size()), nullptr, log.setup()), PRP_ERROR_INVALID_DATA);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "PRP_ERROR_INVALID_DATA (00000004)");
    EXPECT_TRUE(qivra_test::full_match(log.lines[0].file_name, "prp_deserialize\\([0-9]+\\)"));
    EXPECT_EQ(log.lines[0].tags, std::vector<std::string>{"PRP"});
}

} // namespace
