// The device-connect response: golden frames per layout version and the reader's list rules.
#include <gtest/gtest.h>

#include <cstring>

#include "prp_test_util.h"

using namespace prpt;

namespace {

// Fills every list with fewer ids than it holds and sets each count to match. connect_frame writes
// the same values as raw numbers, so the two must change together.
prp_message_t connect_response() {
    prp_message_t m = blank(1, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    m.command_response.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    auto &r = m.command_response.response.device_connect;
    std::strcpy(r.build_version, "1.13.15.0_e6a2c73");
    r.firmware_upgrading = true;
    r.readable_properties.count = 2;
    r.readable_properties.ids[0] = PRP_PROPERTY_ENUM_DISPLAY_AREA;
    r.readable_properties.ids[1] = PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE;
    r.writable_properties.count = 1;
    r.writable_properties.ids[0] = PRP_PROPERTY_ENUM_DISPLAY_AREA;
    r.notification_properties.count = 2;
    r.notification_properties.ids[0] = PRP_PROPERTY_ENUM_DEVICE_PAUSED;
    r.notification_properties.ids[1] = PRP_PROPERTY_ENUM_USER_PRESENCE;
    r.enumerable_properties.count = 1;
    r.enumerable_properties.ids[0] = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    r.stream_count = 3;
    r.streams[0] = PRP_STREAM_ENUM_GAZE_POINT;
    r.streams[1] = PRP_STREAM_ENUM_GAZE_ORIGIN;
    r.streams[2] = PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE;
    r.command_count = 4;
    // Gives command ids 1, 2 and 3, then 22 for k = 3: the same four numbers as the commands list
    // in connect_frame.
    for (uint32_t k = 0; k < 4; ++k) r.commands[k] = prp_command_enum_t(k == 3 ? 22 : k + 1);
    r.compound_stream_count = 2;
    r.compound_streams[0].compound_stream = PRP_COMPOUND_STREAM_ENUM_WEARABLE;
    r.compound_streams[0].stream_count = 3;
    // Member streams 12, 13 and 14, matching the list {12, 13, 14} that the frame's first compound
    // entry points at.
    for (uint32_t k = 0; k < 3; ++k) r.compound_streams[0].streams[k] = prp_stream_enum_t(12 + k);
    r.compound_streams[1].compound_stream = PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
    r.compound_streams[1].stream_count = 2;
    r.compound_streams[1].streams[0] = PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY;
    r.compound_streams[1].streams[1] = PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z;
    std::strcpy(r.device_info.serial_number, "KX9Q1-0001");
    std::strcpy(r.device_info.model, "KX9BROAD205");
    std::strcpy(r.device_info.generation, "G5");
    std::strcpy(r.device_info.firmware_version, "2.4.1");
    std::strcpy(r.device_info.integration_type, "usb");
    std::strcpy(r.device_info_internal.platform_type, "dravel");
    // An empty sub-platform text still gets a text of its own in the frame, the r.text("") behind
    // the word sub.
    std::strcpy(r.device_info_internal.sub_platform_type, "");
    r.geometry_mounting.first_value = -3;
    r.geometry_mounting.second_value = 1.25f;
    r.geometry_mounting.angle_deg = 20;
    for (int k = 0; k < 3; ++k) {
        r.geometry_mounting.offset_before[k] = float(k);
        r.geometry_mounting.offset_after[k] = float(-k);
    }
    return m;
}

// Sets only the four texts that connect_frame appends when newer is true; a message without them
// matches the older layout.
void add_newer_texts(prp_message_t &m) {
    auto &info = m.command_response.response.device_connect.device_info;
    std::strcpy(info.integration_id, "integ-7");
    std::strcpy(info.calibration_version, "cv3");
    std::strcpy(info.calibration_date, "2026-01-02");
    std::strcpy(info.lot_id, "LOT42");
}

// Written from the word table: variable data in word order, compound members after the
// element array.
Bytes connect_frame(bool newer) {
    Rec r;
    // Each text or list call returns the offset it was written at, counted from the extension's
    // length word, so the first one is 4.
    uint32_t build = r.text("1.13.15.0_e6a2c73");
    uint32_t readable = r.list({1, 2}), writable = r.list({1}), notified = r.list({4, 11}),
             enumerable = r.list({9});
    uint32_t streams = r.list({3, 4, 22}), commands = r.list({1, 2, 3, 22});
    // Each compound entry is three words (id, member count, member list offset), so six zero words
    // reserve room for two entries before the member lists are written after them.
    uint32_t compounds = r.here();
    r.list({0, 0, 0, 0, 0, 0});
    uint32_t members0 = r.list({12, 13, 14}), members1 = r.list({17, 18});
    uint32_t entries[] = {1, 3, members0, 2, 2, members1};
    // here() counts the 4-byte length word, so the ext index is the offset minus 4. k walks 24
    // bytes, taking byte k % 4 of entries[k / 4] in little-endian order; for example, k = 5 writes
    // the second byte of 3, which is 0.
    for (int k = 0; k < 24; ++k) r.ext[compounds - 4 + k] = uint8_t(entries[k / 4] >> (8 * (k % 4)));
    uint32_t serial = r.text("KX9Q1-0001"), model = r.text("KX9BROAD205"), gen = r.text("G5"),
             fw = r.text("2.4.1"), integ = r.text("usb"), platform = r.text("dravel"),
             sub = r.text("");
    // Thirty-seven words: the build text, the upgrading flag, four count-and-offset pairs for the
    // property lists, the same pairs for streams, commands and compounds, seven device texts, the
    // mounting values as raw bits, and five trailing zeros.
    r.words = {build, 1, 2, readable, 1, writable, 2, notified, 1, enumerable, 3, streams, 4,
               commands, 2, compounds, serial, model, gen, fw, integ, platform, sub,
               uint32_t(-3), F(1.25f), F(20), F(0), F(1), F(2), F(0), F(-1), F(-2),
               0, 0, 0, 0, 0};
    // The newer layout adds four text offsets after the 37 words, with their texts at the end of
    // the extension.
    if (newer) {
        uint32_t a = r.text("integ-7"), b = r.text("cv3"), c = r.text("2026-01-02"),
                 d = r.text("LOT42");
        r.add({a, b, c, d});
    }
    // The response record follows the root record (transaction 1, operation 10) and Rec{0, 1}.
    return frame({root(1, 10), Rec{0, 1}, r});
}

TEST(PrpDeviceConnect, GoldenPerVersion) {
    prp_message_t m = connect_response();
    Bytes old = connect_frame(false);
    // The 12-byte header and two 16-byte records put the response's length word at byte 44, and
    // that word is 4 + 4 * 37 = 152.
    EXPECT_EQ(word_at(old, 44), 152u);
    // The message has no newer texts yet, so at version 0 it must match the 37-word record.
    expect_golden(m, old, {}, 0);

    add_newer_texts(m);
    Bytes newer = connect_frame(true);
    // Four more words: 152 + 16 = 168.
    EXPECT_EQ(word_at(newer, 44), 168u);
    // The newer frame is expected at version 1 and at the newest version alike.
    expect_golden(m, newer, {}, 1);
    expect_golden(m, newer, {}, PRP_VERSION_NEWEST);
}

TEST(PrpDeviceConnect, OlderRecordOrOlderReaderLeavesNewerTextsEmpty) {
    // Whatever version reads the 37-word record, including -1 and 3, the texts the record lacks
    // come out empty while the older texts still decode.
    for (int32_t version : {-1, 0, 1, 3, PRP_VERSION_NEWEST}) {
        prp_message_t d;
        ASSERT_EQ(decode(connect_frame(false), d, version), PRP_ERROR_NO_ERROR);
        EXPECT_STREQ(d.command_response.response.device_connect.device_info.lot_id, "");
        EXPECT_STREQ(d.command_response.response.device_connect.device_info.model, "KX9BROAD205");
    }
    prp_message_t d;
    // A version-0 reader skips the four extra words of the newer record, and a version-1 reader
    // reads them.
    ASSERT_EQ(decode(connect_frame(true), d, 0), PRP_ERROR_NO_ERROR);
    EXPECT_STREQ(d.command_response.response.device_connect.device_info.integration_id, "");
    ASSERT_EQ(decode(connect_frame(true), d, 1), PRP_ERROR_NO_ERROR);
    EXPECT_STREQ(d.command_response.response.device_connect.device_info.integration_id, "integ-7");
}

TEST(PrpDeviceConnect, ReaderDropsOutOfRangeIdsAndKeepsCapacity) {
    prp_message_t m = connect_response();
    auto &r = m.command_response.response.device_connect;
    Bytes bytes;
    // Values out of range are sent by a writer that knows more than this reader.
    r.stream_count = 3;
    r.streams[0] = PRP_STREAM_ENUM_GAZE_POINT;
    r.streams[1] = prp_stream_enum_t(30);
    r.streams[2] = PRP_STREAM_ENUM_GAZE_ORIGIN;
    r.command_count = 2;
    r.commands[0] = prp_command_enum_t(28);
    r.commands[1] = PRP_COMMAND_ENUM_TIMESYNC;
    r.readable_properties.count = 2;
    r.readable_properties.ids[0] = prp_property_enum_t(17);
    r.readable_properties.ids[1] = PRP_PROPERTY_ENUM_ENABLED_EYE;
    r.compound_streams[0].stream_count = 2;
    r.compound_streams[0].streams[0] = prp_stream_enum_t(99);
    r.compound_streams[0].streams[1] = PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS;
    ASSERT_EQ(encode(m, bytes), PRP_ERROR_NO_ERROR);
    prp_message_t d;
    ASSERT_EQ(decode(bytes, d), PRP_ERROR_NO_ERROR);
    auto &out = d.command_response.response.device_connect;
    // Each list keeps its in-range ids in their sent order, and its count drops by the number
    // removed: 3 to 2, then 2 to 1 for the other three lists.
    ASSERT_EQ(out.stream_count, 2u);
    EXPECT_EQ(out.streams[0], PRP_STREAM_ENUM_GAZE_POINT);
    EXPECT_EQ(out.streams[1], PRP_STREAM_ENUM_GAZE_ORIGIN);
    ASSERT_EQ(out.command_count, 1u);
    EXPECT_EQ(out.commands[0], PRP_COMMAND_ENUM_TIMESYNC);
    ASSERT_EQ(out.readable_properties.count, 1u);
    EXPECT_EQ(out.readable_properties.ids[0], PRP_PROPERTY_ENUM_ENABLED_EYE);
    ASSERT_EQ(out.compound_streams[0].stream_count, 1u);
    EXPECT_EQ(out.compound_streams[0].streams[0], PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS);

    // A list longer than the reader's capacity keeps the first values.
    Rec rec;
    std::vector<uint32_t> many;
    // Forty values cycling from 0 to 25; the reader is expected to keep the first 26 of them.
    for (uint32_t k = 0; k < 40; ++k) many.push_back(k % 26);
    uint32_t at = rec.list(many);
    // Uses the same 37-word layout as connect_frame, all zero except the words set below; index 10
    // is the stream count and 11 its offset.
    uint32_t words[37] = {};
    words[10] = 40, words[11] = at;
    uint32_t empty = rec.text("");
    // Word 0 (the build) and words 16 to 22 (the seven device texts) all point at the one empty
    // text.
    for (int k : {0, 16, 17, 18, 19, 20, 21, 22}) words[k] = empty;
    rec.words.assign(words, words + 37);
    ASSERT_EQ(decode(frame({root(1, 10), Rec{0, 1}, rec}), d), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(d.command_response.response.device_connect.stream_count, 26u);
}

TEST(PrpDeviceConnect, CompoundTableOfTheBuild) {
    // A runtime lists all five compounds, the newer ones first.
    Rec rec;
    // Fifteen zero words reserve five three-word compound entries; the single member list {12}
    // written after them is shared by the first four entries.
    uint32_t array_at = rec.list(std::vector<uint32_t>(15, 0));
    uint32_t members = rec.list({12});
    // Ids 3, 4, 1, 2 and 0 in that order, each with one member except the last, which has none.
    uint32_t entries[] = {3, 1, members, 4, 1, members, 1, 1, members, 2, 1, members, 0, 0, 0};
    // Uses the same little-endian fill as connect_frame: 60 bytes for 15 words, with each ext
    // index being the offset minus 4.
    for (int k = 0; k < 60; ++k) rec.ext[array_at - 4 + k] = uint8_t(entries[k / 4] >> (8 * (k % 4)));
    uint32_t empty = rec.text("");
    uint32_t words[37] = {};
    // Index 14 is the compound count and 15 its offset, as in the 37-word table of connect_frame.
    words[14] = 5, words[15] = array_at;
    for (int k : {0, 16, 17, 18, 19, 20, 21, 22}) words[k] = empty;
    rec.words.assign(words, words + 37);
    prp_message_t d;
    ASSERT_EQ(decode(frame({root(1, 10), Rec{0, 1}, rec}), d), PRP_ERROR_NO_ERROR);
    auto &out = d.command_response.response.device_connect;
#if PRP_CLIENT_MODEL
    // This build's reader drops ids 3 and 4 and keeps the other three in the order sent.
    ASSERT_EQ(out.compound_stream_count, 3u);
    EXPECT_EQ(uint32_t(out.compound_streams[0].compound_stream), 1u);
    EXPECT_EQ(uint32_t(out.compound_streams[1].compound_stream), 2u);
    EXPECT_EQ(uint32_t(out.compound_streams[2].compound_stream), 0u);
#else
    // Here all five are kept in frame order, from 3 first to 0 last.
    ASSERT_EQ(out.compound_stream_count, 5u);
    EXPECT_EQ(uint32_t(out.compound_streams[0].compound_stream), 3u);
    EXPECT_EQ(uint32_t(out.compound_streams[4].compound_stream), 0u);
#endif
    // Either way, the first kept entry has the shared one-member list.
    EXPECT_EQ(out.compound_streams[0].stream_count, 1u);
}

} // namespace
