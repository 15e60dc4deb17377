// Hand-worked stream rows and notifications, from wire bytes through the parser to the records
// the tracker hands its owner: where each column lands and the record layouts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/zvp/zvp_parser.h"
#include "runtime/tracker/tracker_deliver.h"
#include "tests/protocol/zvp/hex_bytes.h"

namespace {

using bytes = std::vector<uint8_t>;

using hex_bytes::hex;

// A zvp message of `kind` and `id` around the hand-written fields.
bytes message(char kind, uint32_t id, const std::string &fields_hex) {
    // Builds a message as six big-endian 32-bit header words (kind, two zeros, id, a zero, then
    // the field length), followed by two zero bytes and the fields. For example, the 9-byte fields
    // "02 00000004 00000001" give a length word of 11 and 35 bytes in all.
    bytes fields = hex(fields_hex);
    bytes out;
    const uint32_t words[] = {static_cast<uint8_t>(kind), 0, 0, id, 0,
                              fields.empty() ? 0 : static_cast<uint32_t>(fields.size() + 2)};
    // Each word is written most significant byte first: shifts of 24, 16, 8 and then 0.
    for (uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
    // With no fields, the length word is 0 and neither the two zero bytes nor any field follow.
    // The notification cases with "" rely on this.
    if (!fields.empty()) {
        out.push_back(0), out.push_back(0);
        out.insert(out.end(), fields.begin(), fields.end());
    }
    return out;
}

// Gives the fragment that opens one column: a type-05 field with a fixed value, then a type-02
// field holding the column id given. The caller appends that column's value fields after it, and
// the trailing space separates them from this fragment.
std::string column(const char *id_hex) { return std::string("05 00000004 00020bb9 02 00000004 ") + id_hex + " "; }

// Parses one message in a tracker-sized block and hands it to the converters.
struct wire_fixture {
    // A vector of 3002 uint64_t gives exactly the 24016 bytes passed to zvp_parser_create, aligned
    // to 8.
    std::vector<uint64_t> block = std::vector<uint64_t>(24016 / 8);
    zvp_parser_t *p = nullptr;
    bytes input;
    zvp_message_t m{};

    wire_fixture() { EXPECT_EQ(zvp_parser_create(&p, block.data(), 24016, nullptr, nullptr, nullptr, nullptr, nullptr), 0); }
    ~wire_fixture() { zvp_parser_destroy(p); }

    // The input is kept in the fixture, so its bytes live as long as the fixture rather than
    // ending when parse returns.
    void parse(bytes in) {
        input = std::move(in);
        ASSERT_EQ(zvp_parser_add_data(p, input.data(), static_cast<uint32_t>(input.size())), 0);
        // A fatal assertion in this void helper returns only from parse. The calling test goes on
        // with whatever `m` holds.
        ASSERT_EQ(zvp_parser_parse(p, &m), 0);
    }
};

template <typename Record>
struct capture {
    Record record{};
    bytes data;
    int calls = 0;
    // Copies the last record into the capture and counts the call. Returning 1 takes the record;
    // the fixture's refusing gaze callback returns 0 instead.
    static int take(void *user, const Record *r) {
        auto *self = static_cast<capture *>(user);
        self->record = *r;
        ++self->calls;
        return 1;
    }
    // Copies r->data_size bytes of the blob before delegating to take, so each call is counted
    // once. It only compiles for records with a data_size member.
    static int take_with_data(void *user, const Record *r, const void *data) {
        auto *self = static_cast<capture *>(user);
        self->data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + r->data_size);
        return take(user, r);
    }
};

TEST(TrackerDeliverWire, WearableColumnsLandInTheirFields) {
    // Columns 15 and 14 swap places in the record, 16/22/23 and 17/24/25 close each eye group,
    // 20 and 18 carry a present flag before their companion u32 and point.
    const std::string row =
        "05 00000004 00110bb8" + column("0000000f") + "02 00000004 00000015" + column("0000000e") +
        "02 00000004 00000014" + column("00000010") +
        "05 00000004 00021f40 04 00000008 0000010000000000 04 00000008 0000020000000000" + column("00000016") +
        "02 00000004 00000001" + column("00000017") + "05 00000004 00021f43 03 00000004 0000c000 03 00000004 ffff8000" +
        column("00000011") + "05 00000004 00021f40 04 00000008 0000040000000000 04 00000008 0000080000000000" +
        column("00000018") + "02 00000004 00000002" + column("00000019") +
        "05 00000004 00021f43 03 00000004 ffff0000 03 00000004 00008000" + column("00000014") +
        "05 00000004 00031f42 03 00000004 00010000 03 00000004 00020000 03 00000004 00030000" + column("00000015") +
        "02 00000004 00000021" + column("00000013") + "02 00000004 00000019" + column("0000001d") +
        "03 00000004 003f8000" + column("00000003") + "02 00000004 00000003" + column("0000000b") +
        "02 00000004 0000000b" + column("0000000c") + "03 00000004 00028000" + column("0000000d") +
        "03 00000004 00008000" + column("00000008") +
        "05 00000004 00031f42 03 00000004 ffff0000 03 00000004 00000000 03 00000004 00008000";
    wire_fixture f;
    // The ASSERT below checks that the parser maps id 1285 to stream type 6 before the row is
    // handed to the converter.
    f.parse(message('S', 1285, row));
    ASSERT_EQ(f.m.stream_type, 6u);
    capture<tracker_wearable_data_t> c;
    tracker_config_t config{};
    config.user = &c;
    config.on_wearable = capture<tracker_wearable_data_t>::take;
    // Only on_wearable is set, so a record routed to any other callback would leave c.calls at 0.
    ASSERT_EQ(deliver_stream_data(f.m, config), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(c.calls, 1);
    const tracker_wearable_data_t &w = c.record;
    EXPECT_EQ(w.frame_counter, 0x15u);
    EXPECT_EQ(w.led_mode, 0x14u);
    // Type-04 eight-byte values scale so that 0x0000040000000000 lands as 1.0. That makes
    // 0x0000010000000000 0.25 and 0x0000020000000000 0.5.
    EXPECT_EQ(w.left.pupil_position.x, 0.25f);
    EXPECT_EQ(w.left.pupil_position.y, 0.5f);
    EXPECT_EQ(w.left.position_guide_validity, 1u);
    // Type-03 values are traced as 16.16: 0000c000 is 49152/65536 = 0.75, and ffff8000 is -0.5.
    EXPECT_EQ(w.left.position_guide.x, 0.75f);
    EXPECT_EQ(w.left.position_guide.y, -0.5f);
    // Column 3 fills the left group, while columns 8, 0x0b, 0x0c and 0x0d fill the right group.
    // For example, 00028000 from column 0x0c becomes pupil_diameter 2.5.
    EXPECT_EQ(w.left.gaze_origin_validity, 3u);
    EXPECT_EQ(w.right.pupil_position.x, 1.0f);
    EXPECT_EQ(w.right.pupil_position.y, 2.0f);
    EXPECT_EQ(w.right.position_guide_validity, 2u);
    EXPECT_EQ(w.right.position_guide.x, -1.0f);
    EXPECT_EQ(w.right.position_guide.y, 0.5f);
    EXPECT_EQ(w.right.gaze_direction_validity, 0xBu);
    EXPECT_EQ(w.right.pupil_diameter, 2.5f);
    EXPECT_EQ(w.right.eye_openness, 0.5f);
    // Column 8 carries -1, 0 and 0.5; only x and z are checked.
    EXPECT_EQ(w.right.gaze_origin.x, -1.0f);
    EXPECT_EQ(w.right.gaze_origin.z, 0.5f);
    // Columns 20 and 21 are the first combined block, the origin; 19 the direction's validity.
    EXPECT_EQ(w.combined_origin_present, 1u);
    // Column 20 carries 1, 2 and 3 in 16.16, so z is 3.0.
    EXPECT_EQ(w.combined_origin.z, 3.0f);
    EXPECT_EQ(w.combined_origin_validity, 0x21u);
    // The row has no combined-direction block, so its present flag stays 0 while column 19 still
    // sets its validity.
    EXPECT_EQ(w.combined_direction_present, 0u);
    EXPECT_EQ(w.combined_direction_validity, 0x19u);
    // Column 0x1d holds 003f8000, which is 63.5 × 65536.
    EXPECT_EQ(w.convergence_distance, 63.5f);
    // The row has no time-stamp column and nothing feeds the left origin, so both stay zero.
    EXPECT_EQ(w.timestamp_us, 0);
    EXPECT_EQ(w.left.gaze_origin.x, 0.0f);
}

TEST(TrackerDeliverWire, SmallRecordsFromWireBytes) {
    {
        wire_fixture f;
        f.parse(message('S', 1287,
                        "05 00000004 00030bb8" + column("00000002") + "02 00000004 fffffffe" + column("00000001") +
                            "06 00000008 8000000000000001" + column("00000003") + "02 00000004 00000007"));
        capture<tracker_digital_syncport_t> c;
        tracker_config_t config{};
        config.user = &c;
        config.on_digital_syncport_data = capture<tracker_digital_syncport_t>::take;
        ASSERT_EQ(deliver_stream_data(f.m, config), TRACKER_ERROR_NO_ERROR);
        // Column 2 is a type-02 u32 stored in a 64-bit field.
        EXPECT_EQ(c.record.value_2, 0xFFFFFFFEull);  // widened, not sign-extended
        EXPECT_EQ(c.record.signal, 7u);
        // The type-06 value 0x8000000000000001 is read as a signed 64-bit number, which is
        // INT64_MIN + 1.
        EXPECT_EQ(c.record.timestamp_us, INT64_MIN + 1);
    }
    {
        wire_fixture f;
        // The type-01 field is signed, so fffffffe reads as -2.
        f.parse(message('S', 1284, "05 00000004 00010bb8" + column("00000002") + "01 00000004 fffffffe"));
        capture<tracker_presence_t> c;
        tracker_config_t config{};
        config.user = &c;
        config.on_presence = capture<tracker_presence_t>::take;
        ASSERT_EQ(deliver_stream_data(f.m, config), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(c.record.presence, -2);  // passed on unchanged
    }
    {
        // Clean IR: column 6's wire value is not used, its presence is.
        wire_fixture f;
        f.parse(message('S', 1282,
                        "05 00000004 00030bb8" + column("00000006") + "02 00000004 00000000" + column("00000002") +
                            "02 00000004 00000010" + column("00000005") + "15 00000006 00000002 abcd"));
        capture<tracker_clean_ir_image_t> c;
        tracker_config_t config{};
        config.user = &c;
        config.on_clean_ir = capture<tracker_clean_ir_image_t>::take_with_data;
        ASSERT_EQ(deliver_stream_data(f.m, config), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(c.record.flag_6, 1);
        EXPECT_EQ(c.record.bits_per_pixel, 16u);
        EXPECT_EQ(c.data, hex("abcd"));
    }
    {
        // Custom stream: an unknown column 2 first, then the blob.
        wire_fixture f;
        f.parse(message('S', 6000,
                        "05 00000004 00020bb8" + column("00000002") + "02 00000004 00000001" + column("00000001") +
                            "15 00000007 00000003 010203"));
        capture<tracker_custom_stream_t> c;
        tracker_config_t config{};
        config.user = &c;
        config.on_custom_stream = capture<tracker_custom_stream_t>::take;
        ASSERT_EQ(deliver_stream_data(f.m, config), TRACKER_ERROR_NO_ERROR);
        // Column 2 is not one this stream maps, so its value 1 does not reach reserved.
        EXPECT_EQ(c.record.reserved, 0u);
        ASSERT_EQ(c.record.size, 3u);
        // Index 2 is the last blob byte, 03.
        EXPECT_EQ(static_cast<const uint8_t *>(c.record.data)[2], 3);
    }
}

TEST(TrackerDeliverWire, NotificationsFromWireBytes) {
    struct note_case {
        const char *what;
        uint32_t id;
        std::string fields;
        tracker_error_t result;
        uint32_t type, kind;
        float number;
    };
    // Each case gives the notification id, its fields, the expected result and, on success, the
    // record's type, value kind and number. 0x3c and 0x78 are 60 and 120, and 00788000 is 120.5 in
    // 16.16.
    const note_case cases[] = {
        {"frequencies changed: the pair's second member", 1680,
         "05 00000004 00022af8 02 00000004 0000003c 02 00000004 00000078", TRACKER_ERROR_NO_ERROR, 7, 1, 120.0f},
        {"output frequency", 1640, "03 00000004 00788000", TRACKER_ERROR_NO_ERROR, 7, 1, 120.5f},
        {"paused", 3110, "02 00000004 00000001", TRACKER_ERROR_NO_ERROR, 11, 2, 0},
        {"resumed", 3110, "02 00000004 00000000", TRACKER_ERROR_NO_ERROR, 10, 2, 0},
        {"pause state 2", 3110, "02 00000004 00000002", TRACKER_ERROR_INTERNAL, 0, 0, 0},
        {"pause state as s32", 3110, "01 00000004 00000001", TRACKER_ERROR_INTERNAL, 0, 0, 0},
        {"calibration id", 3220, "02 00000004 0000002a", TRACKER_ERROR_NO_ERROR, 13, 4, 0},
        {"exclusive mode off", 1272, "", TRACKER_ERROR_NO_ERROR, 4, 2, 0},
        {"power save on", 3020, "", TRACKER_ERROR_NO_ERROR, 8, 2, 0},
        {"track box changed", 1410, "", TRACKER_ERROR_NO_ERROR, 5, 0, 0},
        {"calibration id missing", 3220, "", TRACKER_ERROR_INTERNAL, 0, 0, 0},
    };
    for (const note_case &nc : cases) {
        // Each case gets a fresh parser, so no state carries from one message to the next.
        wire_fixture f;
        f.parse(message('N', nc.id, nc.fields));
        capture<tracker_notification_t> c;
        tracker_config_t config{};
        config.user = &c;
        config.on_notification = capture<tracker_notification_t>::take;
        ASSERT_EQ(deliver_notification(f.m, config), nc.result) << nc.what;
        // A refused notification must return its error without calling the owner.
        if (nc.result != TRACKER_ERROR_NO_ERROR) {
            EXPECT_EQ(c.calls, 0) << nc.what;
            continue;
        }
        ASSERT_EQ(c.calls, 1) << nc.what;
        EXPECT_EQ(c.record.type, nc.type) << nc.what;
        EXPECT_EQ(c.record.value_kind, nc.kind) << nc.what;
        // Only kind-1 cases carry a number, so only they compare value.number.
        if (nc.kind == 1) {
            EXPECT_EQ(c.record.value.number, nc.number) << nc.what;
        }
        if (nc.id == 3110) {
            // Pause cases that succeed have type 11 (paused, boolean 1) or 10 (resumed, boolean
            // 0), so the boolean is the type minus 10.
            EXPECT_EQ(c.record.value.boolean, nc.type - 10) << nc.what;
        }
        if (nc.id == 3220) {
            // 0x2a on the wire is 42.
            EXPECT_EQ(c.record.value.u32, 42u) << nc.what;
        }
    }
}

TEST(TrackerDeliverWire, RecordLayouts) {
    // Field order as the owner reads it; 8-byte members sit where an 8-byte aligned layout puts
    // them, so only checked where the target aligns them so.
    // Gaze: time stamp, two eye groups of 52 bytes, column 28 and 27, then the present pairs.
    EXPECT_EQ(sizeof(tracker_gaze_eye_t), 52u);
    // Left follows the 8-byte time stamp, right is at 8 + 52 = 60, and the combined gaze point is
    // at 60 + 52 = 112.
    EXPECT_EQ(offsetof(tracker_gaze_data_t, left), 8u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, right), 60u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, combined_gaze_point_display), 112u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, combined_gaze_point_validity), 120u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, sync_port_signal), 124u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, value_17), 148u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, value_20), 172u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, value_22), 180u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, value_21), 188u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, left_eyeball_center), 196u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, right_eyeball_center), 212u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, reserved_c), 228u);
    // Wearable: eye groups of 60 bytes after the time stamp and columns 15 and 14.
    EXPECT_EQ(sizeof(tracker_wearable_eye_t), 60u);
    EXPECT_EQ(offsetof(tracker_wearable_data_t, frame_counter), 8u);
    // Left sits at 16, after the 8-byte time stamp and two 4-byte columns; right is at 16 + 60 =
    // 76, and the combined origin at 76 + 60 = 136.
    EXPECT_EQ(offsetof(tracker_wearable_data_t, left), 16u);
    EXPECT_EQ(offsetof(tracker_wearable_data_t, right), 76u);
    EXPECT_EQ(offsetof(tracker_wearable_data_t, combined_origin_present), 136u);
    EXPECT_EQ(offsetof(tracker_wearable_data_t, combined_direction_present), 156u);
    EXPECT_EQ(offsetof(tracker_wearable_data_t, convergence_distance), 188u);
    EXPECT_EQ(offsetof(tracker_image_collection_t, region_groups), 36u);
    // These sums work out to 416 and 1444.
    EXPECT_EQ(offsetof(tracker_image_collection_t, led_count), 36u + 360 + 20);
    EXPECT_EQ(offsetof(tracker_image_collection_t, reserved), 420u + 1024);
    EXPECT_EQ(offsetof(tracker_notification_t, value), 8u);
    // Skipped where uint64_t aligns to less than 8, since these offsets depend on the padding
    // placed before 8-byte members.
    if (alignof(uint64_t) == 8) {
        EXPECT_EQ(offsetof(tracker_digital_syncport_t, value_2), 16u);
        EXPECT_EQ(offsetof(tracker_custom_stream_t, size), 8u);
        EXPECT_EQ(offsetof(tracker_image_t, data_size), 24u);
        EXPECT_EQ(offsetof(tracker_clean_ir_image_t, flag_6), 32u);
        EXPECT_EQ(offsetof(tracker_diagnostics_image_t, data_size), 32u);
        EXPECT_EQ(offsetof(tracker_image_collection_t, data_size), 1448u);
    }
}

}  // namespace
