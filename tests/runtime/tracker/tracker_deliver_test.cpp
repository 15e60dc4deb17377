// Stream rows and notifications to callback records: column placement, type checks, the cases
// that deliver nothing, list bounds, notification values and the stream numbering maps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/tracker/tracker_deliver.h"

namespace {

zvp_column_t column(uint32_t id, uint32_t type) {
    zvp_column_t c{};
    c.column_id = id;
    c.value.type = type;
    return c;
}
zvp_column_t u32_col(uint32_t id, uint32_t v) {
    auto c = column(id, ZVP_FIELD_U32);
    c.value.value.u32 = v;
    return c;
}
zvp_column_t s64_col(uint32_t id, int64_t v) {
    auto c = column(id, ZVP_FIELD_S64);
    c.value.value.s64 = v;
    return c;
}
zvp_column_t float_col(uint32_t id, float v) {
    auto c = column(id, ZVP_FIELD_FLOAT);
    c.value.value.f32 = v;
    return c;
}
zvp_column_t p3_col(uint32_t id, float x, float y, float z) {
    auto c = column(id, ZVP_FIELD_POINT3);
    c.value.value.point3[0] = x, c.value.value.point3[1] = y, c.value.value.point3[2] = z;
    return c;
}
zvp_column_t blob_col(uint32_t id, const void *data, uint64_t size) {
    auto c = column(id, ZVP_FIELD_BLOB);
    c.value.value.blob.data = data;
    c.value.value.blob.size = size;
    return c;
}

// A decoded stream message over `columns` (which must outlive it).
struct row_message {
    zvp_field_t row{};
    zvp_message_t message{};
    row_message(uint32_t stream_type, std::vector<zvp_column_t> &columns) {
        row.type = ZVP_FIELD_ROW;
        row.value.list.count = uint32_t(columns.size());
        row.value.list.items.row = columns.data();
        message.kind = ZVP_PACKET_STREAM_DATA;
        message.stream_type = stream_type;
        message.field_count = 1;
        message.fields = &row;
    }
};

struct sink {
    int calls = 0;
    tracker_gaze_data_t gaze{};
    tracker_wearable_foveated_t foveated{};
    tracker_image_collection_t collection{};
    tracker_notification_t note{};
    int result = 1;
};

tracker_config_t config_for(sink &target) {
    tracker_config_t c{};
    c.user = &target;
    c.on_gaze_data = [](void *u, const tracker_gaze_data_t *g) {
        auto *s = static_cast<sink *>(u);
        ++s->calls;
        s->gaze = *g;
        return s->result;
    };
    c.on_wearable_foveated = [](void *u, const tracker_wearable_foveated_t *f) {
        auto *s = static_cast<sink *>(u);
        ++s->calls;
        s->foveated = *f;
        return 1;
    };
    c.on_image = [](void *u, const tracker_image_t *, const void *) { return ++static_cast<sink *>(u)->calls, 1; };
    c.on_image_collection = [](void *u, const tracker_image_collection_t *h, const void *) {
        auto *s = static_cast<sink *>(u);
        ++s->calls;
        s->collection = *h;
        return 1;
    };
    c.on_notification = [](void *u, const tracker_notification_t *n) {
        auto *s = static_cast<sink *>(u);
        ++s->calls;
        s->note = *n;
        return 1;
    };
    return c;
}

TEST(TrackerDeliver, GazeColumnsLandInTheirFields) {
    sink s;
    auto config = config_for(s);
    std::vector<zvp_column_t> cols = {s64_col(1, 1234), u32_col(7, 1)};
    row_message m(1, cols);
    ASSERT_EQ(deliver_stream_data(m.message, config), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(s.gaze.timestamp_us, 1234);
    EXPECT_EQ(s.gaze.left.validity, 1u);
    tracker_gaze_data_t expected{};
    expected.timestamp_us = 1234;
    expected.left.validity = 1;
    EXPECT_EQ(std::memcmp(&s.gaze, &expected, sizeof expected), 0);

    // Column 21 fills the pair after column 22's; 23 carries its own present flag; 100 is passed over.
    cols = {u32_col(21, 5), u32_col(22, 6), p3_col(23, 1, 2, 3), p3_col(100, 9, 9, 9), float_col(12, 2.5f),
            p3_col(8, 4, 5, 6)};
    row_message m2(1, cols);
    ASSERT_EQ(deliver_stream_data(m2.message, config), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(s.gaze.value_22.present, 1u);
    EXPECT_EQ(s.gaze.value_22.value, 6u);
    EXPECT_EQ(s.gaze.value_21.present, 1u);
    EXPECT_EQ(s.gaze.value_21.value, 5u);
    EXPECT_EQ(s.gaze.value_20.present, 0u);
    EXPECT_EQ(s.gaze.left_eyeball_center.present, 1u);
    EXPECT_FLOAT_EQ(s.gaze.left_eyeball_center.value.z, 3);
    EXPECT_FLOAT_EQ(s.gaze.right.pupil_diameter, 2.5f);
    EXPECT_FLOAT_EQ(s.gaze.right.gaze_origin.y, 5);
    EXPECT_EQ(s.gaze.right_eyeball_center.present, 0u);
}

TEST(TrackerDeliver, RefusedRowsAndEmptyDeliveries) {
    sink s;
    auto config = config_for(s);
    struct row_case {
        const char *what;
        uint32_t stream_type;
        std::vector<zvp_column_t> columns;
        tracker_error_t result;
        int calls;
    };
    static const uint8_t pixels[4] = {1, 2, 3, 4};
    std::vector<row_case> cases = {
        {"gaze validity as a float", 1, {float_col(7, 1)}, TRACKER_ERROR_INTERNAL, 0},
        {"gaze without columns", 1, {}, TRACKER_ERROR_NO_ERROR, 1},
        {"image without pixels", 2, {s64_col(1, 5), u32_col(3, 2)}, TRACKER_ERROR_NO_ERROR, 0},
        {"image with pixels", 2, {blob_col(5, pixels, 4)}, TRACKER_ERROR_NO_ERROR, 1},
        {"presence without a callback", 5, {s64_col(1, 5)}, TRACKER_ERROR_OPERATION_FAILED, 0},
        {"stream type 4", 4, {}, TRACKER_ERROR_NO_ERROR, 0},
        {"stream type 7", 7, {}, TRACKER_ERROR_NO_ERROR, 0},
        {"stream type 14", 14, {}, TRACKER_ERROR_NO_ERROR, 0},
    };
    for (auto &c : cases) {
        s.calls = 0;
        row_message m(c.stream_type, c.columns);
        EXPECT_EQ(deliver_stream_data(m.message, config), c.result) << c.what;
        EXPECT_EQ(s.calls, c.calls) << c.what;
    }
    // A callback that does not take its record.
    s.result = 0;
    std::vector<zvp_column_t> none;
    row_message m(1, none);
    EXPECT_EQ(deliver_stream_data(m.message, config), TRACKER_ERROR_OPERATION_FAILED);
    // A stream message without its row field.
    m.message.field_count = 0;
    EXPECT_EQ(deliver_stream_data(m.message, config), TRACKER_ERROR_INTERNAL);
}

TEST(TrackerDeliver, FoveatedTrackingState) {
    sink s;
    auto config = config_for(s);
    for (uint32_t state : {0u, 1u, 2u, 3u, 99u}) {
        std::vector<zvp_column_t> cols = {u32_col(2, state)};
        row_message m(12, cols);
        ASSERT_EQ(deliver_stream_data(m.message, config), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(s.foveated.tracking_state, state <= 2 ? state : 0u) << state;
    }
}

TEST(TrackerDeliver, ImageCollectionListBounds) {
    sink s;
    auto config = config_for(s);
    static const uint8_t pixels[2] = {7, 8};
    std::vector<etp_region_group_conf_t> regions(11);
    std::vector<etp_led_conf_t> leds(65);
    for (uint32_t i = 0; i < 65; ++i) leds[i] = {i, i + 1, i + 2, float(i)};
    struct bound_case {
        uint32_t region_count, led_count;
        tracker_error_t result;
    } cases[] = {{10, 0, TRACKER_ERROR_NO_ERROR},
                 {11, 0, TRACKER_ERROR_INTERNAL},
                 {0, 64, TRACKER_ERROR_NO_ERROR},
                 {0, 65, TRACKER_ERROR_INTERNAL}};
    for (const bound_case &c : cases) {
        auto r = column(8, ZVP_FIELD_REGION_GROUP_CONFS);
        r.value.value.list.count = c.region_count;
        r.value.value.list.items.region_groups = regions.data();
        auto l = column(14, ZVP_FIELD_LED_CONFS);
        l.value.value.list.count = c.led_count;
        l.value.value.list.items.leds = leds.data();
        std::vector<zvp_column_t> cols = {r, l, blob_col(15, pixels, 2), u32_col(9, 42)};
        row_message m(11, cols);
        s.calls = 0;
        EXPECT_EQ(deliver_stream_data(m.message, config), c.result) << c.region_count << " " << c.led_count;
        EXPECT_EQ(s.calls, c.result == TRACKER_ERROR_NO_ERROR ? 1 : 0);
        if (c.result == TRACKER_ERROR_NO_ERROR) {
            EXPECT_EQ(s.collection.region_group_count, c.region_count);
            EXPECT_EQ(s.collection.led_count, c.led_count);
            EXPECT_EQ(s.collection.trailer[0], 42u);
            EXPECT_EQ(s.collection.data_size, 2u);
            if (c.led_count) {
                EXPECT_EQ(s.collection.leds[63].c, 65u);
            }
        }
    }
}

TEST(TrackerDeliver, Notifications) {
    sink s;
    auto config = config_for(s);
    struct note_case {
        uint32_t number;
        std::vector<zvp_field_t> fields;
        tracker_error_t result;
        uint32_t type, kind;
        uint32_t word; // boolean, u32 or eye
        float number_value;
    };
    auto u32f = [](uint32_t v) {
        zvp_field_t f{};
        f.type = ZVP_FIELD_U32;
        f.value.u32 = v;
        return f;
    };
    zvp_field_t pair{};
    pair.type = ZVP_FIELD_U32_PAIR;
    pair.value.pair[0] = 60;
    pair.value.pair[1] = 120;
    std::vector<note_case> cases = {
        {1, {}, TRACKER_ERROR_NO_ERROR, 0, TRACKER_VALUE_BOOLEAN, 1, 0},
        {2, {}, TRACKER_ERROR_NO_ERROR, 1, TRACKER_VALUE_BOOLEAN, 0, 0},
        {10, {}, TRACKER_ERROR_NO_ERROR, 5, TRACKER_VALUE_NONE, 0, 0},
        {14, {}, TRACKER_ERROR_NO_ERROR, 9, TRACKER_VALUE_BOOLEAN, 0, 0},
        {15, {u32f(1)}, TRACKER_ERROR_NO_ERROR, 11, TRACKER_VALUE_BOOLEAN, 1, 0},
        {15, {u32f(0)}, TRACKER_ERROR_NO_ERROR, 10, TRACKER_VALUE_BOOLEAN, 0, 0},
        {15, {u32f(2)}, TRACKER_ERROR_INTERNAL, 0, 0, 0, 0},
        {15, {}, TRACKER_ERROR_INTERNAL, 0, 0, 0, 0},
        {16, {pair}, TRACKER_ERROR_NO_ERROR, 7, TRACKER_VALUE_NUMBER, 0, 120.0f},
        {17, {u32f(77)}, TRACKER_ERROR_NO_ERROR, 13, TRACKER_VALUE_U32, 77, 0},
        {18, {u32f(7)}, TRACKER_ERROR_NO_ERROR, 12, TRACKER_VALUE_EYE, 3, 0},
        {18, {u32f(2)}, TRACKER_ERROR_NO_ERROR, 12, TRACKER_VALUE_EYE, 2, 0},
    };
    for (auto &c : cases) {
        s.calls = 0;
        s.note = {};
        zvp_message_t m{};
        m.kind = ZVP_PACKET_NOTIFICATION;
        m.notification = c.number;
        m.field_count = uint32_t(c.fields.size());
        m.fields = c.fields.data();
        EXPECT_EQ(deliver_notification(m, config), c.result) << c.number;
        if (c.result != TRACKER_ERROR_NO_ERROR) {
            EXPECT_EQ(s.calls, 0);
            continue;
        }
        EXPECT_EQ(s.note.type, c.type) << c.number;
        EXPECT_EQ(s.note.value_kind, c.kind) << c.number;
        if (c.kind == TRACKER_VALUE_NUMBER) {
            EXPECT_FLOAT_EQ(s.note.value.number, c.number_value);
        } else if (c.kind != TRACKER_VALUE_NONE) {
            EXPECT_EQ(s.note.value.u32, c.word) << c.number;
        }
    }
    // Texts are cut to 511 characters; numbers without a mapping deliver nothing.
    std::string long_text(600, 'w');
    zvp_field_t text{};
    text.type = ZVP_FIELD_STRING;
    text.value.text = long_text.c_str();
    zvp_message_t m{};
    m.notification = 20;
    m.field_count = 1;
    m.fields = &text;
    ASSERT_EQ(deliver_notification(m, config), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(s.note.type, 15u);
    EXPECT_EQ(std::strlen(s.note.value.text), 511u);
    s.calls = 0;
    for (uint32_t number : {0u, 3u, 4u, 5u, 6u, 7u, 21u}) {
        m.notification = number;
        EXPECT_EQ(deliver_notification(m, config), TRACKER_ERROR_NO_ERROR);
    }
    EXPECT_EQ(s.calls, 0);
}

TEST(TrackerDeliver, StreamNumberingMaps) {
    const uint32_t to_id[] = {0, 1, 2, 3, 15, 4, 5, 6, 7, 8, 9, 11, 13, 14, 15, 15};
    for (uint32_t x = 0; x < std::size(to_id); ++x) EXPECT_EQ(tracker_stream_id_from_xds(x), to_id[x]) << x;
    const uint32_t to_xds[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 0, 11, 0, 12, 13, 0, 0};
    for (uint32_t i = 0; i < std::size(to_xds); ++i) EXPECT_EQ(xds_from_tracker_stream_id(i), to_xds[i]) << i;
}

}  // namespace
