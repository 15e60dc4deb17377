// Rows and notifications into their records: the decoders against hand-made parser output (every
// column rule), and rows the simulated tracker streams, through the socket and the parser.
#include <cmath>
#include <string>

#include "client/legacy/tracker_records.h"
#include "tests/client/legacy/tracker_fixture.h"
#include "tests/support/common/wait.h"

namespace legacy_test {
namespace {

using tracker_internal::dispatch_tracker_notification;
using tracker_internal::route_stream_data;

// What the receivers saw.
struct seen {
    // Counts deliveries to this slot; tests compare it before and after a call to tell whether a
    // receiver was reached at all.
    int calls = 0;
    // Returned to the client as the receiver's answer: a test sets it to 0 to make the receiver
    // refuse, which the client reports as TRACKER_ERROR_OPERATION_FAILED.
    int answer = 1;
    // A byte copy of the last record delivered, so a test can read it after the receiver has
    // returned without relying on the pointer it was handed.
    std::vector<uint8_t> record;
    // The pixel pointer exactly as handed over, not a copy; tests compare it with the address of
    // the source buffer.
    const void *image = nullptr;
    // Reads the kept bytes as record type R; call only after a delivery of that same R, which is
    // why tests assert on calls first.
    template <class R>
    const R &as() const {
        return *reinterpret_cast<const R *>(record.data());
    }
    template <class R>
    void keep(const R *r, const void *pixels = nullptr) {
        ++calls;
        record.assign(reinterpret_cast<const uint8_t *>(r), reinterpret_cast<const uint8_t *>(r) + sizeof *r);
        image = pixels;
    }
};

// One slot per receiver in the config; the whole struct is passed as the config's user pointer.
struct receivers {
    seen gaze, presence, image, clean_ir, wearable, diagnostics, syncport, notification, collection, custom;
};

// The member pointer picks which slot a receiver fills, so one template serves every record kind
// without pixels.
template <class R, seen receivers::*member>
int keep(void *user, const R *r) {
    seen &s = static_cast<receivers *>(user)->*member;
    s.keep(r);
    return s.answer;
}
// The same as keep, for the kinds whose receiver also gets a pixel pointer.
template <class R, seen receivers::*member>
int keep_image(void *user, const R *r, const void *pixels) {
    seen &s = static_cast<receivers *>(user)->*member;
    s.keep(r, pixels);
    return s.answer;
}

// Installs every receiver, all writing into r; r must outlive any delivery made through this
// config.
void set_receivers(tracker_config_t &c, receivers &r) {
    c.user = &r;
    c.gaze_data_receiver = keep<tracker_gaze_data_t, &receivers::gaze>;
    c.presence_receiver = keep<tracker_presence_data_t, &receivers::presence>;
    c.image_receiver = keep_image<tracker_image_data_t, &receivers::image>;
    c.clean_ir_receiver = keep_image<tracker_clean_ir_data_t, &receivers::clean_ir>;
    c.wearable_receiver = keep<tracker_wearable_data_t, &receivers::wearable>;
    c.diagnostics_image_receiver = keep_image<tracker_diagnostics_image_data_t, &receivers::diagnostics>;
    c.digital_syncport_receiver = keep<tracker_digital_syncport_data_t, &receivers::syncport>;
    c.notification_receiver = keep<tracker_notification_t, &receivers::notification>;
    c.image_collection_receiver = keep_image<tracker_image_collection_t, &receivers::collection>;
    c.custom_stream_receiver = keep<tracker_custom_data_t, &receivers::custom>;
}

// A row as the parser hands it over: one column-list parameter.
struct row_builder {
    // The row's columns in the order they were added; order matters because a repeated id is
    // decoded again and the later item wins.
    std::vector<zvp_column_t> columns;
    zvp_field_t field{};
    zvp_message_t message{};

    // The type parameter lets a test tag a 32-bit value as another field type, as the presence and
    // clean IR rows do with ZVP_FIELD_S32.
    row_builder &u32(uint32_t id, uint32_t v, uint32_t type = ZVP_FIELD_U32) {
        auto &c = add(id, type);
        c.value.value.u32 = v;
        return *this;
    }
    row_builder &s64(uint32_t id, int64_t v) {
        add(id, ZVP_FIELD_S64).value.value.s64 = v;
        return *this;
    }
    row_builder &point3(uint32_t id, float x, float y, float z) {
        auto &c = add(id, ZVP_FIELD_POINT3);
        c.value.value.point3[0] = x;
        c.value.value.point3[1] = y;
        c.value.value.point3[2] = z;
        return *this;
    }
    // Stores the pointer, not the bytes, so the data must stay alive until the row has been
    // routed.
    row_builder &blob(uint32_t id, const void *data, uint64_t size) {
        auto &c = add(id, ZVP_FIELD_BLOB);
        c.value.value.blob.size = size;
        c.value.value.blob.data = data;
        return *this;
    }
    // Stores only count and pointer; the malformed cases pass nullptr with count 0, since only the
    // field type is under test there.
    row_builder &list(uint32_t id, uint32_t type, const void *items, uint32_t count) {
        auto &c = add(id, type);
        c.value.value.list.count = count;
        c.value.value.list.items.any = items;
        return *this;
    }
    // Rebuilds the single row field from columns.data() on each call, so it must be called after
    // the last column is added; the returned message points into this builder and lives only as
    // long as it does.
    const zvp_message_t &of(uint32_t stream_type) {
        field = zvp_field_t{};
        field.type = ZVP_FIELD_ROW;
        field.value.list.count = uint32_t(columns.size());
        field.value.list.items.row = columns.data();
        message = zvp_message_t{0, ZVP_PACKET_STREAM_DATA, stream_type, 0, 1, &field};
        return message;
    }

private:
    // The reference returned goes stale at the next push_back, so callers fill the column before
    // adding another.
    zvp_column_t &add(uint32_t id, uint32_t type) {
        columns.push_back(zvp_column_t{});
        columns.back().column_id = id;
        columns.back().value.type = type;
        return columns.back();
    }
};

// Compares bytes against a zeroed copy, padding included, which fits because the receivers keep a
// byte copy of the record.
template <class R>
bool all_zero(const R &r) {
    R zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&zero, &r, sizeof r) == 0;
}

// A tracker record with receivers and no connection: the decoders need nothing more.
class decoder_test : public ::testing::Test {
protected:
    // Allocates a raw zeroed tracker_t instead of creating a tracker: the decoders need only the
    // receivers and the logging hook, not a connection.
    void SetUp() override {
        memory.reset(std::malloc(sizeof(tracker_t)));
        t = static_cast<tracker_t *>(memory.get());
        std::memset(static_cast<void *>(t), 0, sizeof *t);
        // Routes the tracker's log into logs so a test can check what a failure wrote.
        t->logging = logs.hook("tracker");
        set_receivers(t->config, r);
    }
    std::unique_ptr<void, block_free> memory;
    tracker_t *t = nullptr;
    receivers r;
    log_sink logs;
};

TEST_F(decoder_test, GazeColumnsLandInTheirFields) {
    row_builder b;
    // Column 2 is given twice to show the later item overwrites the earlier; 22 is added before 21
    // to show order does not matter between ids.
    b.s64(1, 123456789).point3(2, 1, 2, 3).point3(2, 4, 5, 6).u32(7, 1).u32(13, 3).u32(14, 9).u32(22, 22).u32(21, 21)
        .point3(24, 7, 8, 9);
    // Skipped whatever they carry.
    for (uint32_t id : {0u, 15u, 16u, 18u, 19u, 25u, 26u, 29u, 0xFFFFFFFFu}) b.s64(id, -1);
    // Stream type 1 is the gaze kind: the row reaches the gaze receiver alone.
    ASSERT_EQ(route_stream_data(t, b.of(1)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(r.gaze.calls, 1);
    const auto &g = r.gaze.as<tracker_gaze_data_t>();
    EXPECT_EQ(g.timestamp_us, 123456789);
    EXPECT_EQ(g.left_gaze_origin[0], 4); // the later item wins
    EXPECT_EQ(g.left_gaze_origin[2], 6);
    EXPECT_EQ(g.left_validity, 1u);
    EXPECT_EQ(g.right_validity, 3u);
    EXPECT_EQ(g.sync_port_present, 1u);
    EXPECT_EQ(g.sync_port_signal, 9u);
    EXPECT_EQ(g.value_22_present, 1u);
    EXPECT_EQ(g.value_22, 22u);
    EXPECT_EQ(g.value_21, 21u);
    // Nothing was sent for this value, so its present word stays zero.
    EXPECT_EQ(g.value_17_present, 0u);
    // Column 24 fills the right eyeball centre; for example its y of 8 lands in index 1.
    EXPECT_EQ(g.right_eyeball_center_present, 1u);
    EXPECT_EQ(g.right_eyeball_center[1], 8);
    EXPECT_EQ(g.left_eyeball_center_present, 0u);
    EXPECT_EQ(g.unfilled_a_present + g.unfilled_b_present + g.unfilled_c_present + g.unfilled_d_present, 0u);
}

// Rows with no columns still call their receiver, with a record that is entirely zero.
TEST_F(decoder_test, EmptyRowsDeliverZeroedRecords) {
    row_builder b;
    EXPECT_EQ(route_stream_data(t, b.of(1)), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(route_stream_data(t, b.of(6)), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(route_stream_data(t, b.of(8)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(r.gaze.calls, 1);
    EXPECT_TRUE(all_zero(r.gaze.as<tracker_gaze_data_t>()));
    ASSERT_EQ(r.wearable.calls, 1);
    EXPECT_TRUE(all_zero(r.wearable.as<tracker_wearable_data_t>()));
    ASSERT_EQ(r.custom.calls, 1); // no column 1: size 0, no data
    EXPECT_EQ(r.custom.as<tracker_custom_data_t>().size, 0u);
    EXPECT_EQ(r.custom.as<tracker_custom_data_t>().data, nullptr);
    // Image kinds without their image deliver nothing, and that is no failure.
    row_builder no_image;
    // Columns 1 to 4 but no pixel blob; the image kinds 2, 3, 9 and 11 then call no receiver and
    // still return success.
    no_image.s64(1, 5).u32(2, 1).u32(3, 2).u32(4, 3);
    for (uint32_t type : {2u, 3u, 9u, 11u}) EXPECT_EQ(route_stream_data(t, no_image.of(type)), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(r.image.calls + r.clean_ir.calls + r.diagnostics.calls + r.collection.calls, 0);
    // Kinds this client does not stream are dropped without a word.
    for (uint32_t type : {0u, 4u, 7u, 12u, 99u}) EXPECT_EQ(route_stream_data(t, b.of(type)), TRACKER_ERROR_NO_ERROR);
}

// Each case sends a known column with the wrong field type; the row is rejected as a whole with
// TRACKER_ERROR_INTERNAL.
TEST_F(decoder_test, MalformedRowsCallNoReceiver) {
    const struct {
        const char *what;
        uint32_t stream_type;
        std::function<void(row_builder &)> columns;
    } cases[] = {
        {"gaze validity as s64", 1, [](row_builder &b) { b.s64(1, 1).s64(7, 1); }},
        {"wearable origin as u32", 6, [](row_builder &b) { b.u32(2, 1); }},
        {"collection regions as leds", 11, [](row_builder &b) { b.list(8, ZVP_FIELD_LED_CONFS, nullptr, 0); }},
        {"collection leds as regions", 11, [](row_builder &b) { b.list(14, ZVP_FIELD_REGION_GROUP_CONFS, nullptr, 0); }},
        {"presence as u32", 5, [](row_builder &b) { b.u32(2, 1); }},
        {"image size as u32", 2, [](row_builder &b) { b.u32(5, 1); }},
        {"custom blob as u32", 8, [](row_builder &b) { b.u32(1, 1); }},
    };
    for (const auto &c : cases) {
        row_builder b;
        c.columns(b);
        EXPECT_EQ(route_stream_data(t, b.of(c.stream_type)), TRACKER_ERROR_INTERNAL) << c.what;
    }
    // Rows without exactly one column list.
    row_builder b;
    // A message whose parameter count is not exactly one is rejected before its row is read.
    zvp_message_t m = b.of(1);
    m.field_count = 0;
    EXPECT_EQ(route_stream_data(t, m), TRACKER_ERROR_INTERNAL);
    m = b.of(1);
    m.field_count = 2;  // the count is checked before the second parameter would be read
    EXPECT_EQ(route_stream_data(t, m), TRACKER_ERROR_INTERNAL);
    // m points at b.field, so changing the field's type after building the message makes the one
    // parameter something other than a column list.
    m = b.of(1);
    b.field.type = ZVP_FIELD_U32;
    EXPECT_EQ(route_stream_data(t, m), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(r.gaze.calls + r.wearable.calls + r.collection.calls + r.presence.calls + r.image.calls + r.custom.calls,
              0);
    // The rejection is logged with the error name and its numeric code.
    EXPECT_TRUE(logs.contains("TRACKER_ERROR_INTERNAL (00000001)"));
}

// A refusal (answer 0) and an empty slot both fail the delivery with
// TRACKER_ERROR_OPERATION_FAILED; a refusal still counts as a call.
TEST_F(decoder_test, EmptySlotsAndRefusingReceiversFailTheDelivery) {
    row_builder b;
    r.gaze.answer = 0;
    EXPECT_EQ(route_stream_data(t, b.of(1)), TRACKER_ERROR_OPERATION_FAILED);
    r.gaze.answer = 1;
    EXPECT_EQ(route_stream_data(t, b.of(1)), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(r.gaze.calls, 2);
    t->config.gaze_data_receiver = nullptr;
    t->config.wearable_receiver = nullptr;
    EXPECT_EQ(route_stream_data(t, b.of(1)), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(route_stream_data(t, b.of(6)), TRACKER_ERROR_OPERATION_FAILED);
}

// Column 18 sets the combined direction and its present word; column 21 sets only the origin's
// validity, which leaves the origin's present word at 0.
TEST_F(decoder_test, WearablePresentWordsFollowTheXyzColumnsOnly) {
    row_builder b;
    b.point3(18, 1, 2, 3).u32(19, 1).u32(21, 1);
    ASSERT_EQ(route_stream_data(t, b.of(6)), TRACKER_ERROR_NO_ERROR);
    const auto &w = r.wearable.as<tracker_wearable_data_t>();
    EXPECT_EQ(w.combined_direction_present, 1u);
    EXPECT_EQ(w.combined_direction[2], 3);
    EXPECT_EQ(w.combined_direction_validity, 1u);
    EXPECT_EQ(w.combined_origin_present, 0u);
    EXPECT_EQ(w.combined_origin_validity, 1u);
}

// More items than the record may hold: the counts keep the sent numbers, 12 and 70, while entries
// are copied in order, so region 9 reads 109 and led 63 reads 263.
TEST_F(decoder_test, ImageCollectionListsKeepTheirCountsAndAtMostTheirCapacity) {
    std::vector<etp_region_group_conf_t> regions(12);
    std::vector<etp_led_conf_t> leds(70);
    for (uint32_t i = 0; i < regions.size(); ++i) regions[i].a = 100 + i;
    for (uint32_t i = 0; i < leds.size(); ++i) leds[i].a = 200 + i;
    const uint8_t pixels[4] = {1, 2, 3, 4};
    row_builder b;
    b.s64(1, 77).u32(7, 7).list(8, ZVP_FIELD_REGION_GROUP_CONFS, regions.data(), 12).u32(13, 13)
        .list(14, ZVP_FIELD_LED_CONFS, leds.data(), 70).blob(15, pixels, sizeof pixels);
    ASSERT_EQ(route_stream_data(t, b.of(11)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(r.collection.calls, 1);
    const auto &c = r.collection.as<tracker_image_collection_t>();
    EXPECT_EQ(c.timestamp_us, 77);
    // Column 7 lands in header[5] and column 13 in trailer[4].
    EXPECT_EQ(c.header[5], 7u);
    EXPECT_EQ(c.trailer[4], 13u);
    EXPECT_EQ(c.region_group_count, 12u);
    EXPECT_EQ(c.region_groups[9].a, 109u);
    EXPECT_EQ(c.led_count, 70u);
    EXPECT_EQ(c.leds[63].a, 263u);
    EXPECT_EQ(c.image_size, 4u);
    EXPECT_EQ(r.collection.image, pixels);

    // A row with only the blob gives a record that is zero except image_size, here 2.
    row_builder only_image;
    only_image.blob(15, pixels, 2);
    ASSERT_EQ(route_stream_data(t, only_image.of(11)), TRACKER_ERROR_NO_ERROR);
    auto expected = tracker_image_collection_t{};
    expected.image_size = 2;
    EXPECT_EQ(std::memcmp(&r.collection.as<tracker_image_collection_t>(), &expected, sizeof expected), 0);
}

// Stream types 5, 3, 10, 8 and 9 go to presence, clean IR, syncport, custom and diagnostics.
TEST_F(decoder_test, SmallRecords) {
    const uint8_t pixels[3] = {9, 8, 7};
    row_builder presence, clean, syncport, custom, diagnostics;
    presence.s64(1, 10).u32(2, 1, ZVP_FIELD_S32);
    clean.s64(1, 11).u32(2, 2).u32(3, 3).u32(4, 4).blob(5, pixels, 3).u32(6, 1, ZVP_FIELD_S32);
    syncport.s64(1, 12).u32(2, 5).u32(3, 9);
    custom.blob(1, pixels, 3);
    diagnostics.s64(1, 13).u32(6, 6).blob(7, pixels, 3);
    ASSERT_EQ(route_stream_data(t, presence.of(5)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(route_stream_data(t, clean.of(3)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(route_stream_data(t, syncport.of(10)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(route_stream_data(t, custom.of(8)), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(route_stream_data(t, diagnostics.of(9)), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(r.presence.as<tracker_presence_data_t>().presence, 1u);
    const auto &ir = r.clean_ir.as<tracker_clean_ir_data_t>();
    EXPECT_EQ(ir.height, 4u);
    EXPECT_EQ(ir.image_size, 3u);
    EXPECT_EQ(ir.flag, 1u);
    EXPECT_EQ(r.clean_ir.image, pixels);
    // Column 3 comes first in the record.
    const auto &sp = r.syncport.as<tracker_digital_syncport_data_t>();
    // Reads the two 32-bit words after the 64-bit timestamp as raw bytes, which shows column 3's
    // value, 9, stored ahead of column 2's value, 5.
    uint32_t words[2];
    std::memcpy(words, reinterpret_cast<const uint8_t *>(&sp) + sizeof(int64_t), sizeof words);
    EXPECT_EQ(words[0], 9u);
    EXPECT_EQ(words[1], 5u);
    EXPECT_EQ(r.custom.as<tracker_custom_data_t>().size, 3u);
    EXPECT_EQ(r.custom.as<tracker_custom_data_t>().data, pixels);
    EXPECT_EQ(r.diagnostics.as<tracker_diagnostics_image_data_t>().value, 6u);
    EXPECT_EQ(r.diagnostics.as<tracker_diagnostics_image_data_t>().image_size, 3u);
}

// A notification as the parser hands it over.
struct note_builder {
    // Notification parameters in order; of() points the message at this vector, so it must come
    // after the last add.
    std::vector<zvp_field_t> fields;
    zvp_message_t message{};
    note_builder &u32(uint32_t v) {
        fields.push_back(zvp_field_t{});
        fields.back().type = ZVP_FIELD_U32;
        fields.back().value.u32 = v;
        return *this;
    }
    note_builder &f32(float v) {
        fields.push_back(zvp_field_t{});
        fields.back().type = ZVP_FIELD_FLOAT;
        fields.back().value.f32 = v;
        return *this;
    }
    note_builder &pair(uint32_t a, uint32_t b) {
        fields.push_back(zvp_field_t{});
        fields.back().type = ZVP_FIELD_U32_PAIR;
        fields.back().value.pair[0] = a;
        fields.back().value.pair[1] = b;
        return *this;
    }
    note_builder &point3(float x, float y, float z) {
        fields.push_back(zvp_field_t{});
        fields.back().type = ZVP_FIELD_POINT3;
        fields.back().value.point3[0] = x;
        fields.back().value.point3[1] = y;
        fields.back().value.point3[2] = z;
        return *this;
    }
    note_builder &text(const char *v) {
        fields.push_back(zvp_field_t{});
        fields.back().type = ZVP_FIELD_STRING;
        fields.back().value.text = v;
        return *this;
    }
    // number picks the conversion; the stream type is left at 0 because notifications carry none.
    const zvp_message_t &of(uint32_t number) {
        message = zvp_message_t{0, ZVP_PACKET_NOTIFICATION, 0, number, uint32_t(fields.size()), fields.data()};
        return message;
    }
};

// Each case maps a notification number and its parameters to the record's type, value kind and
// value; for example number 16 with the pair (600, 120) becomes type 7 with the float 120, the
// second item, the same type as number 12 with 60.5.
TEST_F(decoder_test, NotificationsConvert) {
    const struct {
        uint32_t number;
        std::function<void(note_builder &)> params;
        uint32_t type, kind, u32;
        float f;
    } cases[] = {
        {1, {}, 0, 2, 1, 0},   {2, {}, 1, 2, 0, 0},  {8, {}, 3, 2, 1, 0},   {9, {}, 4, 2, 0, 0},
        {10, {}, 5, 0, 0, 0},  {13, {}, 8, 2, 1, 0}, {14, {}, 9, 2, 0, 0},
        {12, [](note_builder &n) { n.f32(60.5f); }, 7, 1, 0, 60.5f},
        {15, [](note_builder &n) { n.u32(0); }, 10, 2, 0, 0},
        {15, [](note_builder &n) { n.u32(1); }, 11, 2, 1, 0},
        {16, [](note_builder &n) { n.pair(600, 120); }, 7, 1, 0, 120.0f},
        {17, [](note_builder &n) { n.u32(0x51A1); }, 13, 4, 0x51A1, 0},
        {18, [](note_builder &n) { n.u32(2); }, 12, 5, 2, 0},
        {18, [](note_builder &n) { n.u32(7); }, 12, 5, 3, 0},
    };
    // The u32 value is checked only for kinds that carry one, and the float only for the float
    // kind.
    for (const auto &c : cases) {
        note_builder n;
        if (c.params) c.params(n);
        const int before = r.notification.calls;
        ASSERT_EQ(dispatch_tracker_notification(t, n.of(c.number)), TRACKER_ERROR_NO_ERROR) << c.number;
        ASSERT_EQ(r.notification.calls, before + 1) << c.number;
        const auto &got = r.notification.as<tracker_notification_t>();
        EXPECT_EQ(got.type, c.type) << c.number;
        EXPECT_EQ(got.value_kind, c.kind) << c.number;
        if (c.kind == TRACKER_NOTIFICATION_VALUE_FLOAT) {
            EXPECT_EQ(got.value.f, c.f) << c.number;
        } else if (c.kind != TRACKER_NOTIFICATION_VALUE_NONE) {
            EXPECT_EQ(got.value.u32, c.u32) << c.number;
        }
    }
}

// A 600-character fault text arrives cut to its first 511 characters.
TEST_F(decoder_test, NotificationTextsPointsAndRefusals) {
    const std::string long_text(600, 'x');
    note_builder fault;
    fault.text(long_text.c_str());
    ASSERT_EQ(dispatch_tracker_notification(t, fault.of(19)), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(r.notification.as<tracker_notification_t>().type, 14u);
    EXPECT_EQ(std::string(r.notification.as<tracker_notification_t>().value.text), long_text.substr(0, 511));

    note_builder area;
    // Three points fill the record's nine floats in order, 1 through 9.
    area.point3(1, 2, 3).point3(4, 5, 6).point3(7, 8, 9);
    ASSERT_EQ(dispatch_tracker_notification(t, area.of(11)), TRACKER_ERROR_NO_ERROR);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r.notification.as<tracker_notification_t>().value.points[i], float(i + 1));

    // Each of these has a parameter the conversion cannot take: a value of 2 for number 15, two
    // points where three are needed, no parameter for 12, and a number where 20 wants text.
    const int delivered = r.notification.calls;
    note_builder pause_two, short_area, none, wrong_text;
    pause_two.u32(2);
    short_area.point3(1, 2, 3).point3(4, 5, 6);
    wrong_text.u32(1);
    EXPECT_EQ(dispatch_tracker_notification(t, pause_two.of(15)), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(dispatch_tracker_notification(t, short_area.of(11)), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(dispatch_tracker_notification(t, none.of(12)), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(dispatch_tracker_notification(t, wrong_text.of(20)), TRACKER_ERROR_INTERNAL);
    // Numbers without a conversion are no failure and reach nobody.
    for (uint32_t number : {0u, 3u, 4u, 7u, 22u}) EXPECT_EQ(dispatch_tracker_notification(t, none.of(number)), 0);
    EXPECT_EQ(r.notification.calls, delivered);

    // With no notification receiver, a number that converts fails with
    // TRACKER_ERROR_OPERATION_FAILED.
    t->config.notification_receiver = nullptr;
    EXPECT_EQ(dispatch_tracker_notification(t, none.of(1)), TRACKER_ERROR_OPERATION_FAILED);
}

// Rows as the simulated tracker streams them, through the socket, the parser and the decoders.
class stream_test : public tracker_fixture {
protected:
    // Empty so each test starts the simulator itself with the form it needs, through start().
    void SetUp() override {}
    // Resets the profile to the form's defaults, then adds the extra gaze columns; receivers go
    // into config_record before create() so the tracker is built with them.
    void start(sim_form_t form) {
        start_simulator([form](sim_profile_t &p) {
            sim_profile_t fresh;
            sim_profile_default(&fresh, form);
            p = fresh;
            p.gaze_extra_columns = 1;
        });
        set_receivers(config_record, r);
        ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    }
    void inject_row(uint32_t stream_type) {
        // The first call, with no buffer, gives the row's size; the second must write exactly that
        // many bytes.
        std::vector<uint8_t> bytes(sim_tracker_build_row(sim, stream_type, 3, nullptr, 0));
        ASSERT_FALSE(bytes.empty());
        ASSERT_EQ(sim_tracker_build_row(sim, stream_type, 3, bytes.data(), bytes.size()), bytes.size());
        ASSERT_EQ(sim_tracker_inject(sim, 0, bytes.data(), bytes.size(), 0), SIM_ERROR_NONE);
    }
    // Reads until `done` holds, as an owner does.
    bool process_until(const std::function<bool()> &done) {
        return qivra_test::wait_for([&] {
            EXPECT_EQ(tracker_process_data(tracker), TRACKER_ERROR_NO_ERROR);
            return done();
        });
    }
    receivers r;
};

TEST_F(stream_test, ScreenTrackerRowsReachTheirReceivers) {
    start(SIM_FORM_SCREEN_BASED);
    for (uint32_t type : {1u, 2u, 3u, 5u, 8u, 9u, 10u}) inject_row(type);
    // Syncport is the last row injected, so its arrival means the earlier rows have been
    // processed.
    ASSERT_TRUE(process_until([&] { return r.syncport.calls == 1; }));
    EXPECT_EQ(r.gaze.calls, 1);
    const auto &g = r.gaze.as<tracker_gaze_data_t>();
    EXPECT_GT(g.timestamp_us, 0);
    EXPECT_LT(g.left_validity, 2u);
    EXPECT_GT(std::fabs(g.left_gaze_origin[2]), 0.0f);
    // The extra gaze columns from start() make a wide row, and the eyeball centre from it still
    // decodes.
    EXPECT_EQ(g.left_eyeball_center_present, 1u); // the wide row decoded whole in the parser area
    EXPECT_EQ(r.presence.calls, 1);
    EXPECT_EQ(r.image.calls, 1);
    // The image size equals the profile's width times height.
    EXPECT_EQ(r.image.as<tracker_image_data_t>().image_size, profile.image_width * profile.image_height);
    EXPECT_EQ(r.clean_ir.calls, 1);
    EXPECT_EQ(r.custom.calls, 1);
    EXPECT_EQ(r.diagnostics.calls, 1);
    // Something was delivered: the owner's data signal is up.
    tracker_transports_t transports{};
    ASSERT_EQ(tracker_acquire_transports(tracker, &transports), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(transport_wait(&transports.data_signal, 1, 0, nullptr), TRANSPORT_ERROR_NO_ERROR);
    tracker_release_transports(tracker);
    // The wait drained it; the next delivery after the release raises it again.
    inject_row(5);
    ASSERT_TRUE(process_until([&] { return r.presence.calls == 2; }));
    ASSERT_EQ(tracker_acquire_transports(tracker, &transports), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(transport_wait(&transports.data_signal, 1, 0, nullptr), TRANSPORT_ERROR_NO_ERROR);
    tracker_release_transports(tracker);
}

// Head-mounted rows of kinds 6 and 11 reach the wearable and collection receivers.
TEST_F(stream_test, WearableRowsOfEveryColumnDecode) {
    start(SIM_FORM_HEAD_MOUNTED);
    inject_row(6);
    inject_row(11);
    ASSERT_TRUE(process_until([&] { return r.wearable.calls == 1 && r.collection.calls == 1; }));
    const auto &w = r.wearable.as<tracker_wearable_data_t>();
    EXPECT_GT(w.timestamp_us, 0);
    EXPECT_EQ(w.combined_direction_present, 1u);
    EXPECT_EQ(w.combined_origin_present, 1u);
    EXPECT_GT(w.left.eye_openness, 0.0f);
    EXPECT_GT(r.collection.as<tracker_image_collection_t>().image_size, 0u);
    EXPECT_NE(r.collection.image, nullptr);
}

TEST_F(stream_test, NotificationsFromTheTracker) {
    start(SIM_FORM_SCREEN_BASED);
    // A text notification from the simulator arrives as record type 15, its text kept whole.
    ASSERT_EQ(sim_tracker_notify_text(sim, 3210, "lens dusty"), SIM_ERROR_NONE);
    ASSERT_TRUE(process_until([&] { return r.notification.calls == 1; }));
    EXPECT_EQ(r.notification.as<tracker_notification_t>().type, 15u);
    EXPECT_STREQ(r.notification.as<tracker_notification_t>().value.text, "lens dusty");
}

}  // namespace
}  // namespace legacy_test
