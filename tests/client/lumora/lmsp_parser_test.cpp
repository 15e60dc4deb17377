// The parser: reassembly across calls, header and verification failures, the record of each
// member (built by the library's builders, by hand with missing fields, and by flatc from JSON),
// and the arrays it lends to the callback.
#include <flatbuffers/flatbuffers.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "tests/client/lumora/lmsp_test_support.h"

namespace lmsp_test {
namespace {

// Writes flatbuffers by field id, apart from the library's builders.
struct hand_built {
    // One builder serves every message of this writer. Strings made through it before message() is
    // called (as with the URL further down) land in the same buffer as the next message, and
    // message() clears it after each frame. The 256 is only the starting size; the builder grows
    // as needed.
    flatbuffers::FlatBufferBuilder b{256};
    // FlatBuffers vtable offset of a field: the vtable opens with two 16-bit words (vtable size,
    // table size), so field id 0 sits at offset 4, id 1 at 6 and id 2 at 8.
    static flatbuffers::voffset_t slot(int id) { return flatbuffers::voffset_t(4 + 2 * id); }
    // A root Message {id, member number, member table}; `fill` writes the member table's fields.
    bytes message(uint32_t id, uint8_t member, const std::function<void(flatbuffers::FlatBufferBuilder &)> &fill,
                  bool with_member_table = true) {
        // Stays 0 when no member table is wanted; in that case no offset is added to the root
        // either.
        flatbuffers::uoffset_t table = 0;
        if (with_member_table) {
            // The member table is finished before the root table is started, because FlatBuffers
            // builds bottom-up and allows only one open table at a time; the parent can only refer
            // to a table that is already ended.
            const auto start = b.StartTable();
            fill(b);
            table = b.EndTable(start);
        }
        const auto start = b.StartTable();
        // AddElement leaves a scalar out when it equals the given default, so an id or member
        // number of 0 is not written at all. message(0, 8, ...) therefore produces a root with no
        // id field.
        b.AddElement<uint32_t>(slot(0), id, 0);
        b.AddElement<uint8_t>(slot(1), member, 0);
        // Slot 1 holds the member number, which acts as the union type. Slot 2 holds the offset of
        // the member table, which acts as the union value.
        if (with_member_table) b.AddOffset(slot(2), flatbuffers::Offset<void>(table));
        // Finish writes the root offset at the start of the body. That is the word the
        // verification case below overwrites.
        b.Finish(flatbuffers::Offset<void>(b.EndTable(start)));
        // The finished body is wrapped by the support helper into a frame, so the parser sees it
        // like a built frame. Clear then resets the builder for the next message.
        bytes out = framed(b.GetBufferPointer(), b.GetSize());
        b.Clear();
        return out;
    }
};

// Reads a binary body that flatc produced from JSON and frames it. If the file is missing, the
// EXPECT fails and an empty body is framed. The parser rejects that frame (see the empty body
// case), so the caller's ASSERT on 0 stops the case.
bytes golden(const char *name) {
    std::ifstream in(std::string(LMSP_GOLDEN_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    // istreambuf_iterator copies every byte as is, without the whitespace skipping of formatted
    // input, which is needed for binary data.
    const bytes body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return framed(body.data(), body.size());
}

class LmspParser : public context_fixture {
protected:
    // Runs one builder call, expects 0, and returns the frame the sink captured through the hook.
    // Because this is an EXPECT, not an ASSERT, a failing build still returns whatever frame was
    // captured last.
    bytes frame_of(const std::function<int()> &build) {
        EXPECT_EQ(build(), 0);
        return last_frame();
    }
    // Counts log lines whose text matches exactly and whose level is at most the bound. The
    // default bound is LOGGING_LEVEL_TRACE.
    size_t lines_named(const char *text, int at_most_level = LOGGING_LEVEL_TRACE) const {
        size_t n = 0;
        for (const log_line &l : log.lines) n += l.text == text && l.level <= at_most_level ? 1 : 0;
        return n;
    }
    // Handed to every builder together with &sent, so each built frame is stored where
    // last_frame() finds it.
    lmsp_send_hook_t hook = &frame_sink::hook;
};

TEST_F(LmspParser, ReassemblyAcrossCalls) {
    const bytes one = frame_of([&] { return lmsp_response_headpose_start(context, 1, LMSP_OP_ERROR_2, hook, &sent); });
    const bytes two = frame_of([&] { return lmsp_request_initialize(context, 2, "url", 9, hook, &sent); });
    // The split points below run up to byte 20. A frame longer than 20 bytes keeps both halves of
    // every split non-empty.
    ASSERT_GT(one.size(), 20u);

    // Two frames in one call: both, in order, and 0.
    EXPECT_EQ(parse(qivra_test::cat({one, two})), 0);
    // Both frames are delivered from one buffer, in the order they were sent.
    ASSERT_EQ(out.messages.size(), 2u);
    EXPECT_EQ(out.messages[0].id, 1u);
    EXPECT_EQ(out.messages[1].id, 2u);

    // A frame being gathered is no failure, and no line: a peer whose reads split its frames
    // (every one, when they are sent flat out) decides no log rate.
    for (const size_t at : {size_t{10}, size_t{12}, size_t{13}, size_t{20}}) {
        SCOPED_TRACE(at);
        out.messages.clear();
        log.lines.clear();
        // An incomplete frame returns 1, the code named by LMSP_ERROR_NEED_MORE_DATA (00000001),
        // yet nothing is logged under that name.
        EXPECT_EQ(parse(bytes(one.begin(), one.begin() + long(at))), 1);
        EXPECT_EQ(lines_named("LMSP_ERROR_NEED_MORE_DATA (00000001)"), 0u);
        EXPECT_TRUE(out.messages.empty());
        // The second half completes the gathered frame: 0, and exactly one message.
        EXPECT_EQ(parse(bytes(one.begin() + long(at), one.end())), 0);
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(out.messages[0].op.result.result, LMSP_OP_ERROR_2);
        // Across the whole split, not a single log line of any kind is written.
        EXPECT_TRUE(log.lines.empty());
    }

    // A whole frame and 5 bytes of the next: delivered, 1; the rest completes it.
    out.messages.clear();
    // The return value describes what is left in the buffer: the first frame is delivered, but the
    // 5 trailing bytes are still short, so the call returns 1.
    EXPECT_EQ(parse(qivra_test::cat({one, bytes(two.begin(), two.begin() + 5)})), 1);
    EXPECT_EQ(out.messages.size(), 1u);
    // The remaining bytes of the second frame complete it, and it becomes the second delivered
    // message.
    EXPECT_EQ(parse(bytes(two.begin() + 5, two.end())), 0);
    ASSERT_EQ(out.messages.size(), 2u);
    EXPECT_EQ(out.messages[1].op.request_initialize.client_id, 9u);

    // Byte by byte.
    out.messages.clear();
    // Order two then one, so the first delivered record must carry client_id 9.
    const bytes both = qivra_test::cat({two, one});
    int last = -1;
    // Each one-byte call returns 1 until a frame completes. Only the very last byte completes the
    // second frame, so the final return value is 0.
    for (uint8_t byte : both) last = lmsp_parse_message(context, &byte, 1, &parsed::hook, &out);
    EXPECT_EQ(last, 0);
    ASSERT_EQ(out.messages.size(), 2u);
    EXPECT_EQ(out.messages[0].op.request_initialize.client_id, 9u);
}

// The room one large message took, sent or received, goes back once the message is done: what
// the context keeps does not depend on the largest message it ever saw.
TEST_F(LmspParser, ALargeMessageGivesItsRoomBack) {
    // Sums the sizes of the blocks the memory tracker still counts as live, which is what the
    // context holds right now.
    auto held = [&] {
        size_t total = 0;
        for (const auto &block : memory.live) total += block.second;
        return total;
    };
    // Measured before any large message, as the baseline the two bounds below are compared with.
    const size_t idle = held();
    // 1 << 20 = 1048576 bytes of text, far above any buffer the context keeps between messages.
    const std::string text(1u << 20, 's');
    const bytes large = frame_of([&] { return lmsp_request_send_statistics(context, 3, text.c_str(), "b", hook, &sent); });
    // The frame is larger than the text, which shows that the whole string went into the body.
    ASSERT_GT(large.size(), text.size());
    // Once the send is done, at most two kept buffers may remain above the idle amount. The
    // megabyte used to build the frame must be gone.
    EXPECT_LE(held(), idle + 2 * LMSP_BUFFER_KEPT) << "kept after sending";
    const bytes next = frame_of([&] { return lmsp_request_list_devices(context, 4, hook, &sent); });
    // Received in pieces, with the start of the next frame behind it.
    EXPECT_EQ(parse(bytes(large.begin(), large.begin() + 1000)), 1);
    // The rest completes the large frame, but the 7 bytes of the next frame are less than a
    // 12-byte header. So the call delivers one message and still returns 1.
    EXPECT_EQ(parse(qivra_test::cat({bytes(large.begin() + 1000, large.end()), bytes(next.begin(), next.begin() + 7)})), 1);
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0].id, 3u);
    // Even with those 7 bytes still held, the receive side has given back the large frame's room.
    EXPECT_LE(held(), idle + 2 * LMSP_BUFFER_KEPT) << "kept after receiving";
    // Completing the next frame shows the 7 held bytes were kept, not dropped along with the large
    // buffer.
    EXPECT_EQ(parse(bytes(next.begin() + 7, next.end())), 0);
    ASSERT_EQ(out.messages.size(), 2u);
}

TEST_F(LmspParser, InvalidDataEmptiesTheBuffer) {
    // A request with no payload gives a short, valid frame. It is placed around each bad frame.
    const bytes good = frame_of([&] { return lmsp_request_list_devices(context, 4, hook, &sent); });
    struct bad_case {
        const char *name;
        std::function<bytes()> make;
    };
    const bad_case cases[] = {
        {"wrong magic", [&] { bytes f = good; f[0] ^= 1; return f; }},
        {"wrong check", [&] { bytes f = good; f[8] ^= 1; return f; }},
        {"over 16 MiB", [&] {
             // Size word 16 MiB + 1 = 16777217, with a check word that matches it. Only the size
             // limit can reject this header. With 28 body bytes present, a parser that had no
             // limit would keep waiting (1) instead of returning 3.
             bytes f = qivra_test::cat({qivra_test::le32(LMSP_FRAME_MAGIC), qivra_test::le32(16u * 1024 * 1024 + 1),
                                        qivra_test::le32((16u * 1024 * 1024 + 1) ^ LMSP_FRAME_MAGIC)});
             // 40 bytes means a header plus 28 zero bytes, far short of the size claimed.
             f.resize(40, 0);
             return f;
         }},
        {"largest size word", [&] {
             // The largest value a size word can hold, again with a matching check word and 4 body
             // bytes. It must be rejected like any other oversize frame.
             bytes f = qivra_test::cat({qivra_test::le32(LMSP_FRAME_MAGIC), qivra_test::le32(0xFFFFFFFF),
                                        qivra_test::le32(0xFFFFFFFF ^ LMSP_FRAME_MAGIC), bytes(4, 0)});
             return f;
         }},
        {"body fails verification", [&] {
             bytes f = good;
             // Byte 12 is the first body word, the FlatBuffers root offset. Pointing it far beyond
             // the body leaves the header valid, so only buffer verification can catch it.
             qivra_test::put_le32(f.data() + 12, 0x7FFFFFF0); // root offset far outside
             return f;
         }},
        {"empty body", [&] { return framed(nullptr, 0); }},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        out.messages.clear();
        log.lines.clear();
        // A valid frame before the bad one is delivered; a valid one after it in the same buffer is lost.
        EXPECT_EQ(parse(qivra_test::cat({good, c.make(), good})), 3);
        EXPECT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(lines_named("LMSP_ERROR_INVALID_DATA (00000003)"), 1u);
        // Nothing of the bad frame is left: the next good frame parses alone.
        EXPECT_EQ(parse(good), 0);
        EXPECT_EQ(out.messages.size(), 2u);
    }
    log.lines.clear();
    // A null context returns 2, and no log line at all is written.
    EXPECT_EQ(lmsp_parse_message(nullptr, good.data(), good.size(), &parsed::hook, &out), 2);
    EXPECT_TRUE(log.lines.empty());
    // Null data, zero length and a null callback each return 2. With a context present, each one
    // is logged once as an invalid parameter, hence the count of 3 below.
    EXPECT_EQ(lmsp_parse_message(context, nullptr, 3, &parsed::hook, &out), 2);
    EXPECT_EQ(lmsp_parse_message(context, good.data(), 0, &parsed::hook, &out), 2);
    EXPECT_EQ(lmsp_parse_message(context, good.data(), good.size(), nullptr, &out), 2);
    EXPECT_EQ(lines_named("LMSP_ERROR_INVALID_PARAMETER (00000002)"), 3u);
}

TEST_F(LmspParser, BuiltMessagesReadBack) {
    const float position[3] = {1, 2, 3}, rotation[3] = {4, 5, 6};
    const int rotation_validity[3] = {0, 1, 0};
    // Zero-initialized, so every field not set here reads back as an empty string or 0.
    lmsp_device_entry_t devices[2]{};
    std::strcpy(devices[0].device_url, "qivra-zvp://a");
    std::strcpy(devices[1].text_5, "five");
    devices[1].kind = 3;
    devices[1].readiness = 5;
    devices[1].details.numbers[0] = 10;
    const lmsp_profile_t profiles[2] = {{"p1", 1, 2}, {"p2", 2, 1}};
    lmsp_advanced_gaze_t gaze{};
    // A negative value, to check that the sign survives the round trip. The eyes[1] gaze validity
    // is left false and is checked as false.
    gaze.second_timestamp = -5;
    gaze.eyes[0].point_validity = true;
    gaze.eyes[0].point[2] = 7.5f;
    gaze.eyes[1].pupil_diameter = 3.25f;
    lmsp_property_value_t text{};
    std::strcpy(text.text_value.text, "name");
    text.text_value.first_value = 11;
    // Handed in as LMSP_STREAM_WEARABLE; the record gives it back as 10.
    const lmsp_stream_t started[] = {LMSP_STREAM_WEARABLE};

    // Each case pairs one builder call with the record type and fields it must read back as.
    struct round_trip {
        const char *name;
        std::function<int()> build;
        uint32_t type;
        std::function<void(const lmsp_message_t &)> check;
    };
    const round_trip cases[] = {
        {"initialize", [&] { return lmsp_request_initialize(context, 1, "qivra-zvp://x", 77, hook, &sent); },
         LMSP_MESSAGE_REQUEST_INITIALIZE,
         [](const lmsp_message_t &m) {
             EXPECT_STREQ(m.op.request_initialize.device_url, "qivra-zvp://x");
             EXPECT_EQ(m.op.request_initialize.client_id, 77u);
         }},
        {"initialize answer",
         [&] {
             // The words sent as 0 (7, 9, 11 and 13) read back as 0. The zeros expected at other
             // indices therefore come from fields the parser leaves out, not from the values sent.
             const uint32_t flags[15] = {1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1};
             return lmsp_response_initialize(context, 1, LMSP_OP_ERROR_4, flags, hook, &sent);
         },
         LMSP_MESSAGE_RESPONSE_INITIALIZE,
         [](const lmsp_message_t &m) {
             EXPECT_EQ(m.op.response_initialize.result, LMSP_OP_ERROR_4);
             // Fields 4, 5, 6 and 14 (words 3, 4, 6 and 14) are not read.
             const int expected[15] = {1, 1, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0};
             for (int i = 0; i < 15; ++i) EXPECT_EQ(m.op.response_initialize.flags[i], expected[i]) << i;
         }},
        {"head pose v2",
         [&] {
             // -123456789012 is both below zero and too large for 32 bits. It can only come back
             // whole if both halves of the timestamp are written and joined again.
             return lmsp_subscription_head_pose_v2(context, 0, -123456789012, position, rotation, 0, rotation_validity,
                                                   hook, &sent);
         },
         LMSP_MESSAGE_SUBSCRIPTION_HEADPOSE,
         [](const lmsp_message_t &m) {
             const auto &h = m.op.subscription_headpose;
             EXPECT_EQ(h.timestamp, -123456789012);
             EXPECT_EQ(h.position[2], 3.0f);
             EXPECT_EQ(h.rotation[0], 4.0f);
             EXPECT_EQ(h.position_validity, 0);
             // A position validity of 0 and rotation validity words {0, 1, 0} are expected to come
             // back unchanged.
             EXPECT_EQ(h.rotation_validity[0], 0);
             EXPECT_EQ(h.rotation_validity[1], 1);
         }},
        {"display info", [&] { return lmsp_response_get_display_info(context, 3, LMSP_OP_ERROR_NO_ERROR, "screen", 5, 6, hook, &sent); },
         LMSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO,
         [](const lmsp_message_t &m) {
             EXPECT_STREQ(m.op.response_get_display_info.display_name, "screen");
             EXPECT_EQ(m.op.response_get_display_info.second_number, 6u);
         }},
        {"gaze point", [&] { return lmsp_subscription_gaze_point(context, 0, 1, 99, 0.25f, -0.5f, hook, &sent); },
         LMSP_MESSAGE_SUBSCRIPTION_GAZE_POINT,
         [](const lmsp_message_t &m) {
             EXPECT_EQ(m.op.subscription_gaze_point.validity, 1);
             EXPECT_EQ(m.op.subscription_gaze_point.timestamp, 99);
             EXPECT_EQ(m.op.subscription_gaze_point.y, -0.5f);
         }},
        {"devices", [&] { return lmsp_response_list_devices(context, 1, LMSP_OP_ERROR_NO_ERROR, devices, 2, hook, &sent); },
         LMSP_MESSAGE_RESPONSE_LIST_DEVICES,
         [](const lmsp_message_t &m) {
             const auto &l = m.op.response_list_devices;
             // ASSERT instead of EXPECT, because the device checks below index the array and need
             // both entries.
             ASSERT_EQ(l.count, 2);
             EXPECT_STREQ(l.devices[0].device_url, "qivra-zvp://a");
             EXPECT_STREQ(l.devices[1].text_5, "five");
             EXPECT_EQ(l.devices[1].kind, 3);
             EXPECT_EQ(l.devices[1].readiness, 5);
             EXPECT_EQ(l.devices[1].details.numbers[0], 10u);
         }},
        {"profiles", [&] { return lmsp_response_list_profiles(context, 1, LMSP_OP_ERROR_NO_ERROR, profiles, 2, hook, &sent); },
         LMSP_MESSAGE_RESPONSE_LIST_PROFILES,
         [](const lmsp_message_t &m) {
             ASSERT_EQ(m.op.response_list_profiles.count, 2);
             EXPECT_STREQ(m.op.response_list_profiles.profiles[1].name, "p2");
             EXPECT_EQ(m.op.response_list_profiles.profiles[1].first_value, 2u);
         }},
        {"current profile", [&] { return lmsp_response_get_current_profile(context, 1, LMSP_OP_ERROR_NO_ERROR, &profiles[0], hook, &sent); },
         LMSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE,
         [](const lmsp_message_t &m) {
             // The record lends a pointer to the profile here, not a copy, so it must be non-null
             // before it is dereferenced.
             ASSERT_NE(m.op.response_get_current_profile.profile, nullptr);
             EXPECT_STREQ(m.op.response_get_current_profile.profile->name, "p1");
             EXPECT_EQ(m.op.response_get_current_profile.profile->second_value, 2u);
         }},
        {"stream status", [&] { return lmsp_request_notify_stream_status(context, 1, started, 1, nullptr, 0, hook, &sent); },
         LMSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS,
         [](const lmsp_message_t &m) {
             // One stream started and none stopped: the empty stopped list reads back as count 0.
             ASSERT_EQ(m.op.request_notify_stream_status.started_count, 1);
             EXPECT_EQ(m.op.request_notify_stream_status.started[0], 10);
             EXPECT_EQ(m.op.request_notify_stream_status.stopped_count, 0);
         }},
        {"legacy wearable", [&] { return lmsp_legacy_subscription_wearable(context, 0, 8, 1, position, 2, rotation, hook, &sent); },
         LMSP_MESSAGE_LEGACY_SUBSCRIPTION_WEARABLE,
         [](const lmsp_message_t &m) {
             // The first validity was sent as 1 and the second as 2, and only 1 counts as valid.
             // The second therefore reads as 0.
             EXPECT_EQ(m.op.legacy_subscription_wearable.first_validity, 1);
             EXPECT_EQ(m.op.legacy_subscription_wearable.second_validity, 0);
             EXPECT_EQ(m.op.legacy_subscription_wearable.second[2], 6.0f);
         }},
        {"device change", [&] { return lmsp_subscription_device_list_change(context, 1LL << 40, 0, "qivra-zvp://c", 2, 6, hook, &sent); },
         LMSP_MESSAGE_SUBSCRIPTION_DEVICE_LIST_CHANGE,
         [](const lmsp_message_t &m) {
             // 1 << 40 needs the high half of the timestamp, so this catches a value cut to 32
             // bits.
             EXPECT_EQ(m.op.subscription_device_list_change.timestamp, 1LL << 40);
             EXPECT_STREQ(m.op.subscription_device_list_change.device_url, "qivra-zvp://c");
             EXPECT_EQ(m.op.subscription_device_list_change.change, 2);
             EXPECT_EQ(m.op.subscription_device_list_change.readiness, 6);
         }},
        {"fw allowed", [&] { return lmsp_request_set_fw_upgrade_allowed(context, 1, true, hook, &sent); },
         LMSP_MESSAGE_REQUEST_SET_FW_UPGRADE_ALLOWED,
         [](const lmsp_message_t &m) { EXPECT_EQ(m.op.request_set_fw_upgrade_allowed.allowed, 1); }},
        {"presence", [&] { return lmsp_subscription_user_presence(context, 0, 5, 2, hook, &sent); },
         LMSP_MESSAGE_SUBSCRIPTION_USER_PRESENCE,
         [](const lmsp_message_t &m) { EXPECT_EQ(m.op.subscription_user_presence.status, 2); }},
        {"advanced gaze", [&] { return lmsp_subscription_advanced_gaze(context, 0, &gaze, hook, &sent); },
         LMSP_MESSAGE_STREAM_DATA,
         [](const lmsp_message_t &m) {
             // Kind 8 selects the advanced gaze member of the stream data union. ASSERT, because
             // reading the wrong member would check meaningless fields.
             ASSERT_EQ(m.op.stream_data.kind, 8);
             const auto &g = m.op.stream_data.data.advanced_gaze;
             EXPECT_EQ(g.second_timestamp, -5);
             EXPECT_TRUE(g.eyes[0].point_validity);
             EXPECT_EQ(g.eyes[0].point[2], 7.5f);
             // Never set before building, so it must read back as false, not as some default of
             // true.
             EXPECT_FALSE(g.eyes[1].gaze_validity);
             EXPECT_EQ(g.eyes[1].pupil_diameter, 3.25f);
         }},
        {"property set", [&] { return lmsp_request_property_set(context, 1, 1, &text, hook, &sent); },
         LMSP_MESSAGE_REQUEST_PROPERTY_SET,
         [](const lmsp_message_t &m) {
             EXPECT_EQ(m.op.request_property_set.property, 1);
             EXPECT_STREQ(m.op.request_property_set.value.text_value.text, "name");
             EXPECT_EQ(m.op.request_property_set.value.text_value.first_value, 11u);
         }},
        {"property set answer", [&] { return lmsp_response_property_set(context, 1, LMSP_OP_ERROR_NO_ERROR, 2, hook, &sent); },
         LMSP_MESSAGE_RESPONSE_PROPERTY_SET,
         [](const lmsp_message_t &m) { EXPECT_EQ(m.op.response_property_set.property, 2); }},
        {"property get", [&] { return lmsp_request_property_get(context, 1, 1, hook, &sent); },
         LMSP_MESSAGE_REQUEST_PROPERTY_GET,
         [](const lmsp_message_t &m) { EXPECT_EQ(m.op.request_property_get.property, 1) << "absent reads as 1"; }},
        {"display area answer",
         [&] {
             const float corners[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
             return lmsp_response_property_get_display_area(context, 1, LMSP_OP_ERROR_NO_ERROR, corners, hook, &sent);
         },
         LMSP_MESSAGE_RESPONSE_PROPERTY_GET,
         [](const lmsp_message_t &m) {
             // The display area answer is tagged with property 2. Nine corners round-trip, checked
             // at the last index and a middle one.
             EXPECT_EQ(m.op.response_property_get.property, 2);
             EXPECT_EQ(m.op.response_property_get.value.display_area[8], 9.0f);
             EXPECT_EQ(m.op.response_property_get.value.display_area[3], 4.0f);
         }},
        {"stream start", [&] { return lmsp_request_command_stream_start(context, 1, 8, hook, &sent); },
         LMSP_MESSAGE_REQUEST_COMMAND_STREAM,
         [](const lmsp_message_t &m) {
             // Start is carried as command 1 and stop, in the stop answer below, as command 2. The
             // stream number 8 passes through unchanged.
             EXPECT_EQ(m.op.request_command_stream.command, 1);
             EXPECT_EQ(m.op.request_command_stream.stream, 8);
         }},
        {"stream stop answer", [&] { return lmsp_response_command_stream_stop(context, 1, LMSP_OP_ERROR_5, 9, hook, &sent); },
         LMSP_MESSAGE_RESPONSE_COMMAND_STREAM,
         [](const lmsp_message_t &m) {
             EXPECT_EQ(m.op.response_command_stream.result, LMSP_OP_ERROR_5);
             EXPECT_EQ(m.op.response_command_stream.command, 2);
             EXPECT_EQ(m.op.response_command_stream.stream, 0) << "0xFFFFFFFF reads as 0";
         }},
        {"statistics", [&] { return lmsp_request_send_statistics(context, 1, "first", "second", hook, &sent); },
         LMSP_MESSAGE_REQUEST_SEND_STATISTICS,
         [](const lmsp_message_t &m) { EXPECT_STREQ(m.op.request_send_statistics.second_text, "second"); }},
        {"set profile answer", [&] { return lmsp_response_set_current_profile(context, 1, LMSP_OP_ERROR_6, hook, &sent); },
         LMSP_MESSAGE_RESPONSE_SET_CURRENT_PROFILE,
         [](const lmsp_message_t &m) { EXPECT_EQ(m.op.result.result, LMSP_OP_ERROR_NO_ERROR) << "not read"; }},
        {"tool", [&] { return lmsp_request_launch_config_tool(context, 1, 6, hook, &sent); },
         LMSP_MESSAGE_REQUEST_LAUNCH_CONFIG_TOOL,
         [](const lmsp_message_t &m) { EXPECT_EQ(m.op.request_launch_config_tool.tool, 6); }},
    };
    // Each case first parses a freshly built frame into the fixture's stored records and checks
    // the record type.
    for (const round_trip &c : cases) {
        SCOPED_TRACE(c.name);
        out.messages.clear();
        ASSERT_EQ(parse(frame_of(c.build)), 0);
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(out.messages[0].type, c.type);
        // Pointers in the record are valid only in the callback: check a copy made there.
        if (c.type == LMSP_MESSAGE_REQUEST_INITIALIZE || c.type == LMSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO ||
            c.type == LMSP_MESSAGE_RESPONSE_LIST_DEVICES || c.type == LMSP_MESSAGE_RESPONSE_LIST_PROFILES ||
            c.type == LMSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE || c.type == LMSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS) {
            // Runs the check inside the callback, where the strings and arrays the record points
            // to are still valid. It also counts calls, so that exactly one delivery is confirmed.
            struct checker {
                const round_trip *c;
                int calls = 0;
                static void hook(const lmsp_message_t *m, void *user) {
                    auto *self = static_cast<checker *>(user);
                    ++self->calls;
                    self->c->check(*m);
                }
            } in_callback{&c};
            // The case is built again, because the earlier frame was already used up by the first
            // parse.
            const bytes frame = frame_of(c.build);
            ASSERT_EQ(lmsp_parse_message(context, frame.data(), frame.size(), &checker::hook, &in_callback), 0);
            EXPECT_EQ(in_callback.calls, 1);
        } else {
            // Cases without lent pointers are checked on the copy the fixture stored.
            c.check(out.messages[0]);
        }
    }
}

TEST_F(LmspParser, HandBuiltWireCases) {
    hand_built w;
    // Parses one frame and expects exactly one message. It returns an empty record when nothing
    // arrived, so a failing case does not index an empty vector.
    auto one = [&](const bytes &frame) {
        out.messages.clear();
        EXPECT_EQ(parse(frame), 0);
        EXPECT_EQ(out.messages.size(), 1u);
        return out.messages.empty() ? lmsp_message_t{} : out.messages[0];
    };
    const auto slot = &hand_built::slot;

    // Member number 70 is not known: the record has type 0 but still carries the id.
    lmsp_message_t m = one(w.message(3, 70, [](auto &) {}));
    EXPECT_EQ(m.type, 0u) << "unknown member";
    EXPECT_EQ(m.id, 3u);
    // Member 0 with no member table at all still yields one record, again with type 0 and the id
    // kept.
    m = one(w.message(4, 0, [](auto &) {}, false));
    EXPECT_EQ(m.type, 0u);
    EXPECT_EQ(m.id, 4u);
    m = one(w.message(5, 60, [&](auto &b) { b.template AddElement<uint32_t>(slot(0), 1, 0); }));
    EXPECT_EQ(m.type, 0u) << "member 60 is not read";

    // Member 8 with an empty table reads as head pose, and every validity field that is absent
    // reads as 1.
    m = one(w.message(0, 8, [](auto &) {}));
    EXPECT_EQ(m.type, uint32_t(LMSP_MESSAGE_SUBSCRIPTION_HEADPOSE));
    EXPECT_EQ(m.op.subscription_headpose.position_validity, 1) << "absent validity is 1";
    EXPECT_EQ(m.op.subscription_headpose.rotation_validity[2], 1);

    // A validity word of 2 is not 1, so the gaze point reads as not valid.
    m = one(w.message(0, 15, [&](auto &b) { b.template AddElement<uint32_t>(slot(0), 2, 0); }));
    EXPECT_EQ(m.op.subscription_gaze_point.validity, 0) << "only 1 is valid";

    m = one(w.message(6, 12, [&](auto &b) { b.template AddElement<uint32_t>(slot(0), 12, 0); }));
    EXPECT_EQ(m.op.result.result, LMSP_OP_ERROR_INTERNAL) << "a wire result of 12 reads as 1";

    // Member 54 is stream data. Slot 0 holds the data kind, and kind 3 is not handled, so the
    // record becomes a signal of an invalid operation with no error result.
    m = one(w.message(0, 54, [&](auto &b) { b.template AddElement<uint8_t>(slot(0), 3, 0); }));
    EXPECT_EQ(m.type, uint32_t(LMSP_MESSAGE_SIGNAL_INVALID_OPERATION)) << "stream data of another kind";
    EXPECT_EQ(m.op.result.result, LMSP_OP_ERROR_NO_ERROR);

    // Absent nested tables read as defaults, never through a null table.
    m = one(w.message(0, 54, [&](auto &b) { b.template AddElement<uint8_t>(slot(0), 6, 0); }));
    EXPECT_EQ(m.op.stream_data.kind, 6);
    EXPECT_EQ(m.op.stream_data.data.wearable.eyes[1].pupil_position[1], 0.0f);
    // Slot 1 here is the value type 2 (display area) with no value table: all nine corners read as
    // 0.
    m = one(w.message(0, 59, [&](auto &b) { b.template AddElement<uint8_t>(slot(1), 2, 0); }));
    EXPECT_EQ(m.op.response_property_get.property, 2);
    EXPECT_EQ(m.op.response_property_get.value.display_area[4], 0.0f);
    // Even with no profile table, the record's profile pointer is set.
    m = one(w.message(0, 23, [](auto &) {}));
    ASSERT_NE(m.op.response_get_current_profile.profile, nullptr);
    // A command word of 3 with no stream field: the stream reads as 1.
    m = one(w.message(0, 62, [&](auto &b) { b.template AddElement<uint8_t>(slot(0), 3, 0); }));
    EXPECT_EQ(m.op.request_command_stream.stream, 1) << "absent stream reads as 1";
    // A command word of 5 is out of range: both command and stream read as 0.
    m = one(w.message(0, 62, [&](auto &b) { b.template AddElement<uint8_t>(slot(0), 5, 0); }));
    EXPECT_EQ(m.op.request_command_stream.command, 0);
    EXPECT_EQ(m.op.request_command_stream.stream, 0);

    // A list without its vector: count 0, and the zero-size block is asked for and given back.
    memory.sizes.clear();
    m = one(w.message(0, 17, [](auto &) {}));
    EXPECT_EQ(m.op.response_list_devices.count, 0);
    EXPECT_EQ(memory.sizes, std::vector<size_t>{0});

    // Device change with a 300-character URL, and readiness and change beyond their ranges.
    const std::string url(300, 'u');
    // Made before message() opens a table, because FlatBuffers does not allow creating a string
    // while a table is being built. The member table then refers to it through its offset.
    const auto text = w.b.CreateString(url);
    m = one(w.message(0, 37, [&](auto &b) {
        b.AddOffset(slot(2), text);
        // Slot 3 gets change 9 and slot 4 gets readiness 8, both beyond their ranges. They read as
        // 2 and 7, in that order.
        b.template AddElement<uint32_t>(slot(3), 9, 0);
        b.template AddElement<uint32_t>(slot(4), 8, 0);
    }));
    // Only the first 255 characters of the URL are kept.
    EXPECT_EQ(std::string(m.op.subscription_device_list_change.device_url), url.substr(0, 255));
    EXPECT_EQ(m.op.subscription_device_list_change.change, 2);
    EXPECT_EQ(m.op.subscription_device_list_change.readiness, 7);
}

TEST_F(LmspParser, ArrayMemoryFailureDropsOnlyThatMessage) {
    const lmsp_profile_t profiles[1] = {{"p", 1, 1}};
    const bytes list = frame_of([&] { return lmsp_response_list_profiles(context, 1, LMSP_OP_ERROR_NO_ERROR, profiles, 1, hook, &sent); });
    const bytes next = frame_of([&] { return lmsp_request_list_devices(context, 2, hook, &sent); });
    // While allocation fails, the list frame's profile array cannot be obtained. The call returns
    // 2 and delivers nothing, not even the valid frame behind it.
    memory.fail = true;
    EXPECT_EQ(parse(qivra_test::cat({list, next})), 2);
    memory.fail = false;
    EXPECT_TRUE(out.messages.empty());
    // The frame behind the dropped one stayed buffered and arrives with the next bytes.
    EXPECT_EQ(parse(next), 0);
    ASSERT_EQ(out.messages.size(), 2u);
    EXPECT_EQ(out.messages[0].id, 2u);
    EXPECT_EQ(out.messages[1].id, 2u);
}

TEST_F(LmspParser, GoldenFramesFromFlatc) {
    struct golden_case {
        const char *name;
        uint32_t type;
        std::function<void(const lmsp_message_t &)> check;
    };
    // Each golden body was produced by flatc from JSON, so these are read from bytes the library's
    // own builders never wrote.
    const golden_case cases[] = {
        {"head_pose_v2_start_answer", LMSP_MESSAGE_RESPONSE_HEADPOSE_START,
         [](const lmsp_message_t &m) {
             EXPECT_EQ(m.id, 41u);
             EXPECT_EQ(m.op.result.result, LMSP_OP_ERROR_2);
         }},
        {"send_statistics", LMSP_MESSAGE_REQUEST_SEND_STATISTICS,
         [](const lmsp_message_t &m) {
             EXPECT_STREQ(m.op.request_send_statistics.first_text, "usage");
             EXPECT_STREQ(m.op.request_send_statistics.second_text, "gaze:12");
         }},
        {"initialize_answer", LMSP_MESSAGE_RESPONSE_INITIALIZE,
         [](const lmsp_message_t &m) {
             EXPECT_EQ(m.op.response_initialize.result, LMSP_OP_ERROR_NO_ERROR);
             const int expected[15] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0};
             for (int i = 0; i < 15; ++i) EXPECT_EQ(m.op.response_initialize.flags[i], expected[i]) << i;
         }},
        {"wearable", LMSP_MESSAGE_STREAM_DATA,
         [](const lmsp_message_t &m) {
             ASSERT_EQ(m.op.stream_data.kind, 6);
             const lmsp_wearable_t &w = m.op.stream_data.data.wearable;
             // 0x100000005 joins a low half of 5 and a high half of 1.
             EXPECT_EQ(w.first_timestamp, 0x100000005LL);
             EXPECT_EQ(w.second_counter, 3u);
             EXPECT_TRUE(w.eyes[0].gaze_direction_validity);
             EXPECT_EQ(w.eyes[0].gaze_direction[1], -1.0f);
             EXPECT_TRUE(w.combined_origin_validity);
             EXPECT_EQ(w.combined_origin[2], 600.0f);
         }},
    };
    for (const golden_case &c : cases) {
        SCOPED_TRACE(c.name);
        out.messages.clear();
        // golden() reads the body file and frames it before it is parsed, and a clean parse must
        // return 0.
        ASSERT_EQ(parse(golden(c.name)), 0);
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(out.messages[0].type, c.type);
        c.check(out.messages[0]);
    }
}

} // namespace
} // namespace lmsp_test
