// Rows and notifications from the command connection to the receivers of tracker_config_t.
//
// Every row kind is one table from column id to where its value goes in the record; a single
// walker checks each listed column's value type and copies it, so the kinds cannot drift apart.
#include "foundation/qivra_build.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>

#include "client/legacy/tracker_internal.h"

namespace tracker_internal {

namespace {

// Marks a missing present word or aux place. Offsets are never negative, so -1 cannot collide with
// a real one.
constexpr int16_t k_none = -1;

// Describes one column of one row kind. Offsets are byte positions inside the record type the
// table is written for.
struct column_spec {
    uint32_t id;
    uint32_t type;             // the value type the column must carry
    uint16_t offset;           // the value (a blob's size, a list's count) in the record
    int16_t present = k_none;  // a word set to 1 when the column came
    int16_t aux = k_none;      // a blob's pointer, or where a list's entries go
    uint16_t capacity = 0;     // a list's entries stored at most
    uint8_t width = 0;         // bytes kept of a 32-bit value (0: all four)
};

// AT yields an unsigned offset for the value. AUX yields a signed one, so it can sit beside k_none
// in present and aux.
#define AT(record, field) uint16_t(offsetof(record, field))
#define AUX(record, field) int16_t(offsetof(record, field))

using gaze_r = tracker_gaze_data_t;
// Ids missing from the list, such as 15, 16, 18 and 19, are skipped by decode_row. Columns with an
// AUX entry get a word set to 1 when they arrive, so a reader can tell a zero from an absent
// value.
constexpr column_spec gaze_columns[] = {
    {1, ZVP_FIELD_S64, AT(gaze_r, timestamp_us)},
    {2, ZVP_FIELD_POINT3, AT(gaze_r, left_gaze_origin)},
    {3, ZVP_FIELD_POINT3, AT(gaze_r, left_eye_position_normalized)},
    {4, ZVP_FIELD_POINT3, AT(gaze_r, left_gaze_point_3d)},
    {5, ZVP_FIELD_POINT2, AT(gaze_r, left_gaze_point_2d)},
    {6, ZVP_FIELD_FLOAT, AT(gaze_r, left_pupil_diameter)},
    {7, ZVP_FIELD_U32, AT(gaze_r, left_validity)},
    {8, ZVP_FIELD_POINT3, AT(gaze_r, right_gaze_origin)},
    {9, ZVP_FIELD_POINT3, AT(gaze_r, right_eye_position_normalized)},
    {10, ZVP_FIELD_POINT3, AT(gaze_r, right_gaze_point_3d)},
    {11, ZVP_FIELD_POINT2, AT(gaze_r, right_gaze_point_2d)},
    {12, ZVP_FIELD_FLOAT, AT(gaze_r, right_pupil_diameter)},
    {13, ZVP_FIELD_U32, AT(gaze_r, right_validity)},
    {14, ZVP_FIELD_U32, AT(gaze_r, sync_port_signal), AUX(gaze_r, sync_port_present)},
    {17, ZVP_FIELD_U32, AT(gaze_r, value_17), AUX(gaze_r, value_17_present)},
    {20, ZVP_FIELD_U32, AT(gaze_r, value_20), AUX(gaze_r, value_20_present)},
    {21, ZVP_FIELD_U32, AT(gaze_r, value_21), AUX(gaze_r, value_21_present)},
    {22, ZVP_FIELD_U32, AT(gaze_r, value_22), AUX(gaze_r, value_22_present)},
    {23, ZVP_FIELD_POINT3, AT(gaze_r, left_eyeball_center), AUX(gaze_r, left_eyeball_center_present)},
    {24, ZVP_FIELD_POINT3, AT(gaze_r, right_eyeball_center), AUX(gaze_r, right_eyeball_center_present)},
    {27, ZVP_FIELD_U32, AT(gaze_r, combined_gaze_point_validity)},
    {28, ZVP_FIELD_POINT2, AT(gaze_r, combined_gaze_point_display)},
};

using wearable_r = tracker_wearable_data_t;
// The left.* and right.* offsets reach into nested members. offsetof gives their position from the
// start of the whole record.
constexpr column_spec wearable_columns[] = {
    {1, ZVP_FIELD_S64, AT(wearable_r, timestamp_us)},
    {2, ZVP_FIELD_POINT3, AT(wearable_r, left.gaze_origin)},
    {3, ZVP_FIELD_U32, AT(wearable_r, left.gaze_origin_validity)},
    {4, ZVP_FIELD_POINT3, AT(wearable_r, left.gaze_direction)},
    {5, ZVP_FIELD_U32, AT(wearable_r, left.gaze_direction_validity)},
    {6, ZVP_FIELD_FLOAT, AT(wearable_r, left.pupil_diameter)},
    {7, ZVP_FIELD_FLOAT, AT(wearable_r, left.eye_openness)},
    {8, ZVP_FIELD_POINT3, AT(wearable_r, right.gaze_origin)},
    {9, ZVP_FIELD_U32, AT(wearable_r, right.gaze_origin_validity)},
    {10, ZVP_FIELD_POINT3, AT(wearable_r, right.gaze_direction)},
    {11, ZVP_FIELD_U32, AT(wearable_r, right.gaze_direction_validity)},
    {12, ZVP_FIELD_FLOAT, AT(wearable_r, right.pupil_diameter)},
    {13, ZVP_FIELD_FLOAT, AT(wearable_r, right.eye_openness)},
    {14, ZVP_FIELD_U32, AT(wearable_r, led_mode)},
    {15, ZVP_FIELD_U32, AT(wearable_r, frame_counter)},
    {16, ZVP_FIELD_POINT2, AT(wearable_r, left.pupil_position)},
    {17, ZVP_FIELD_POINT2, AT(wearable_r, right.pupil_position)},
    {18, ZVP_FIELD_POINT3, AT(wearable_r, combined_direction), AUX(wearable_r, combined_direction_present)},
    {19, ZVP_FIELD_U32, AT(wearable_r, combined_direction_validity)},
    {20, ZVP_FIELD_POINT3, AT(wearable_r, combined_origin), AUX(wearable_r, combined_origin_present)},
    {21, ZVP_FIELD_U32, AT(wearable_r, combined_origin_validity)},
};

using collection_r = tracker_image_collection_t;
// List columns give k_none for present, then the entry array and its capacity. The pixel blob at
// 15 has no aux, so decode_row hands its pointer back to the caller instead.
constexpr column_spec collection_columns[] = {
    {1, ZVP_FIELD_S64, AT(collection_r, timestamp_us)},
    {2, ZVP_FIELD_U32, AT(collection_r, header[0])},
    {3, ZVP_FIELD_U32, AT(collection_r, header[1])},
    {4, ZVP_FIELD_U32, AT(collection_r, header[2])},
    {5, ZVP_FIELD_U32, AT(collection_r, header[3])},
    {6, ZVP_FIELD_U32, AT(collection_r, header[4])},
    {7, ZVP_FIELD_U32, AT(collection_r, header[5])},
    {8, ZVP_FIELD_REGION_GROUP_CONFS, AT(collection_r, region_group_count), k_none, AUX(collection_r, region_groups),
     TRACKER_IMAGE_COLLECTION_REGION_GROUPS},
    {9, ZVP_FIELD_U32, AT(collection_r, trailer[0])},
    {10, ZVP_FIELD_U32, AT(collection_r, trailer[1])},
    {11, ZVP_FIELD_U32, AT(collection_r, trailer[2])},
    {12, ZVP_FIELD_U32, AT(collection_r, trailer[3])},
    {13, ZVP_FIELD_U32, AT(collection_r, trailer[4])},
    {14, ZVP_FIELD_LED_CONFS, AT(collection_r, led_count), k_none, AUX(collection_r, leds), TRACKER_IMAGE_COLLECTION_LEDS},
    {15, ZVP_FIELD_BLOB, AT(collection_r, image_size)},
};

using presence_r = tracker_presence_data_t;
constexpr column_spec presence_columns[] = {
    {1, ZVP_FIELD_S64, AT(presence_r, timestamp_us)},
    {2, ZVP_FIELD_S32, AT(presence_r, presence)},
};

using image_r = tracker_image_data_t;
// The blob has no aux place. Its size lands in image_size and its pointer goes out through
// decode_row's image argument.
constexpr column_spec image_columns[] = {
    {1, ZVP_FIELD_S64, AT(image_r, timestamp_us)}, {2, ZVP_FIELD_U32, AT(image_r, bits_per_pixel)},
    {3, ZVP_FIELD_U32, AT(image_r, width)},      {4, ZVP_FIELD_U32, AT(image_r, height)},
    {5, ZVP_FIELD_BLOB, AT(image_r, image_size)},
};

using clean_ir_r = tracker_clean_ir_data_t;
// The width of 1 on the flag keeps only the low byte of the S32 value. For example, 0x101 is
// stored as 0x01.
constexpr column_spec clean_ir_columns[] = {
    {1, ZVP_FIELD_S64, AT(clean_ir_r, timestamp_us)}, {2, ZVP_FIELD_U32, AT(clean_ir_r, bits_per_pixel)},
    {3, ZVP_FIELD_U32, AT(clean_ir_r, width)},      {4, ZVP_FIELD_U32, AT(clean_ir_r, height)},
    {5, ZVP_FIELD_BLOB, AT(clean_ir_r, image_size)},
    {6, ZVP_FIELD_S32, AT(clean_ir_r, flag), k_none, k_none, 0, 1},
};

using diagnostics_r = tracker_diagnostics_image_data_t;
constexpr column_spec diagnostics_columns[] = {
    {1, ZVP_FIELD_S64, AT(diagnostics_r, timestamp_us)}, {2, ZVP_FIELD_U32, AT(diagnostics_r, bits_per_pixel)},
    {3, ZVP_FIELD_U32, AT(diagnostics_r, width)},      {4, ZVP_FIELD_U32, AT(diagnostics_r, height)},
    {5, ZVP_FIELD_U32, AT(diagnostics_r, image_type)},      {6, ZVP_FIELD_U32, AT(diagnostics_r, value)},
    {7, ZVP_FIELD_BLOB, AT(diagnostics_r, image_size)},
};

using syncport_r = tracker_digital_syncport_data_t;
constexpr column_spec syncport_columns[] = {
    {1, ZVP_FIELD_S64, AT(syncport_r, timestamp_us)},
    {2, ZVP_FIELD_U32, AT(syncport_r, value_2)},
    {3, ZVP_FIELD_U32, AT(syncport_r, signal)},
};

using custom_r = tracker_custom_data_t;
// The blob's pointer is stored in the record's data field. So custom rows go through
// decode_and_deliver and are delivered even when no blob came, with size 0 and a null data from
// the zeroing.
constexpr column_spec custom_columns[] = {
    {1, ZVP_FIELD_BLOB, AT(custom_r, size), k_none, AUX(custom_r, data)},
};

#undef AT
#undef AUX

// Gives the byte count of values held directly in the field. Blob and list types give 0, which
// sends decode_row past its width switch.
constexpr uint8_t inline_width(uint32_t type) {
    switch (type) {
    case ZVP_FIELD_U32:
    case ZVP_FIELD_S32:
    case ZVP_FIELD_FLOAT: return 4;
    case ZVP_FIELD_S64:
    case ZVP_FIELD_POINT2: return 8;
    case ZVP_FIELD_POINT3: return 12;
    default: return 0;
    }
}

// Column id to its entry in a table, so a row's items are placed without a search.
constexpr uint32_t k_max_column = 32;
// index maps a column id below k_max_column to a slot in specs, or to -1 for an id the kind does
// not use. A table can therefore hold at most 32 entries.
struct column_table {
    std::array<column_spec, k_max_column> specs;
    std::array<int8_t, k_max_column> index;
};

// Runs at compile time for each kind. If two entries share an id, the later one wins the index
// slot and the earlier spec is never reached.
template <size_t N>
constexpr column_table table_of(const column_spec (&specs)[N]) {
    column_table t{{}, {}};
    // Value-initialised slots would be 0, which would point every id at the first entry. So every
    // slot is set to -1 before the listed ids are filled in.
    for (auto &i : t.index) i = -1;
    for (size_t i = 0; i < N; ++i) {
        t.index[specs[i].id] = int8_t(i);
        t.specs[i] = specs[i];
        // Inline values are copied by their width, worked out here once.
        if (!t.specs[i].width) t.specs[i].width = inline_width(specs[i].type);
    }
    return t;
}

// Built once at compile time. route_stream_data only passes these tables, never builds them per
// row.
constexpr column_table gaze_table = table_of(gaze_columns);
constexpr column_table wearable_table = table_of(wearable_columns);
constexpr column_table collection_table = table_of(collection_columns);
constexpr column_table presence_table = table_of(presence_columns);
constexpr column_table image_table = table_of(image_columns);
constexpr column_table clean_ir_table = table_of(clean_ir_columns);
constexpr column_table diagnostics_table = table_of(diagnostics_columns);
constexpr column_table syncport_table = table_of(syncport_columns);
constexpr column_table custom_table = table_of(custom_columns);

// Only the two list types appear in the tables. Any type other than LED_CONFS is sized as a region
// group entry.
size_t list_entry_size(uint32_t type) {
    return type == ZVP_FIELD_LED_CONFS ? sizeof(etp_led_conf_t) : sizeof(etp_region_group_conf_t);
}

// memcpy allows writing at any byte offset, whatever the record field's alignment.
void put_u32(uint8_t *record, size_t offset, uint32_t v) { std::memcpy(record + offset, &v, sizeof v); }

// Fills `record` (zeroed here) from the row of `message`; a blob without a place of its own in
// the record is handed back in `image`. INTERNAL, logged, for a malformed row.
tracker_error_t decode_row(tracker_t *t, const zvp_message_t &message, const column_table &columns,
                           void *record_memory, size_t record_size, const void **image, const char *function) {
    auto *record = static_cast<uint8_t *>(record_memory);
    // Zeroing means an absent column reads as 0 and its present word stays 0.
    std::memset(record, 0, record_size);
    // Reset first, so an image caller sees null whenever no unplaced blob came.
    if (image) *image = nullptr;
    // The count is tested before the first parameter is looked at.
    if (message.field_count != 1 || !message.fields || message.fields[0].type != ZVP_FIELD_ROW)
        return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, function);
    const zvp_field_t &row = message.fields[0];
    for (uint32_t i = 0; i < row.value.list.count; ++i) {
        const zvp_column_t &item = row.value.list.items.row[i];
        // Unknown or out-of-range ids are skipped, not errors. A column repeated in one row
        // overwrites its earlier value.
        if (item.column_id >= k_max_column || columns.index[item.column_id] < 0) continue;
        const column_spec *c = &columns.specs[size_t(columns.index[item.column_id])];
        const zvp_field_t &v = item.value;
        // A type mismatch stops decoding with a partly filled record. Both callers then return the
        // error without delivering.
        if (v.type != c->type) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, function);
        if (c->present != k_none) put_u32(record, size_t(c->present), 1);
        // Inline values are copied from the start of the value union by their width. Width 1
        // truncates, so a u32 of 0x1FF stores 0xFF.
        switch (c->width) {
        case 1: record[c->offset] = uint8_t(v.value.u32); continue;
        case 4: std::memcpy(record + c->offset, &v.value, 4); continue;
        case 8: std::memcpy(record + c->offset, &v.value, 8); continue;
        case 12: std::memcpy(record + c->offset, &v.value, 12); continue;
        default: break;
        }
        if (v.type == ZVP_FIELD_BLOB) {
            // Only the blob's pointer is placed, never its bytes. The size is narrowed to 32 bits.
            put_u32(record, c->offset, uint32_t(v.value.blob.size));
            if (c->aux != k_none)
                std::memcpy(record + c->aux, &v.value.blob.data, sizeof v.value.blob.data);
            else if (image)
                *image = v.value.blob.data;
        } else {  // a list: the count as received, at most `capacity` entries kept
            // The stored count is the received one even above capacity. For example, with capacity
            // 4 and 6 entries, the record says 6 but holds 4, so readers must clamp.
            const uint32_t count = v.value.list.count;
            put_u32(record, c->offset, count);
            const size_t entry = list_entry_size(v.type);
            // All capacity slots are cleared, so fewer entries than capacity, or a null item
            // array, leaves zeroed slots.
            std::memset(record + c->aux, 0, entry * c->capacity);
            if (count && v.value.list.items.any)
                std::memcpy(record + c->aux, v.value.list.items.any, entry * std::min<uint32_t>(count, c->capacity));
        }
    }
    return TRACKER_ERROR_NO_ERROR;
}

// An empty slot, or an answer other than 1, is a delivery that failed.
template <class Receiver, class... Args>
tracker_error_t deliver(const tracker_t *t, Receiver receiver, Args... args) {
    // A kind streamed with no receiver set fails without a log entry. Otherwise the receiver gets
    // config.user first, and only a return of exactly 1 counts as success.
    if (!receiver) return TRACKER_ERROR_OPERATION_FAILED;
    return receiver(t->config.user, args...) == 1 ? TRACKER_ERROR_NO_ERROR : TRACKER_ERROR_OPERATION_FAILED;
}

template <class Record, class Receiver>
tracker_error_t decode_and_deliver(tracker_t *t, const zvp_message_t &m, const column_table &columns,
                                   Receiver receiver, const char *function) {
    // Left uninitialised here because decode_row zeroes all of it before filling.
    Record record;
    // These kinds pass no image slot. A blob with no aux place would be dropped, but the non-image
    // tables here give their blobs an aux place.
    if (tracker_error_t e = decode_row(t, m, columns, &record, sizeof record, nullptr, function)) return e;
    return deliver(t, receiver, &record);
}

// Image kinds: a row that brought no image delivers nothing and is no failure.
template <class Record, class Receiver>
tracker_error_t decode_and_deliver_image(tracker_t *t, const zvp_message_t &m, const column_table &columns,
                                         Receiver receiver, const char *function) {
    Record record;
    const void *pixels = nullptr;
    if (tracker_error_t e = decode_row(t, m, columns, &record, sizeof record, &pixels, function)) return e;
    // Returns before deliver, so even a missing receiver is no error when the row carried no
    // pixels.
    if (!pixels) return TRACKER_ERROR_NO_ERROR;
    return deliver(t, receiver, &record, pixels);
}

// Checks that the first count fields all have one type. Extra fields after them are allowed.
bool has(const zvp_message_t &m, uint32_t count, uint32_t type) {
    if (m.field_count < count || !m.fields) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (m.fields[i].type != type) return false;
    return true;
}

// strncpy leaves no terminator on a long text, so the last byte is forced to zero. A null text
// leaves the buffer as the caller zeroed it.
void copy_text(tracker_notification_t &n, const char *text) {
    n.value_kind = TRACKER_NOTIFICATION_VALUE_TEXT;
    if (text) std::strncpy(n.value.text, text, sizeof n.value.text - 1);
    n.value.text[sizeof n.value.text - 1] = '\0';
}

}  // namespace

// Chooses the decoder, table and receiver by stream type. Kinds 2, 3, 9 and 11 deliver only with
// an image, and the others deliver every decoded row.
tracker_error_t route_stream_data(tracker_t *t, const zvp_message_t &m) {
    const tracker_config_t &c = t->config;
    switch (m.stream_type) {
    case 1: return decode_and_deliver<tracker_gaze_data_t>(t, m, gaze_table, c.gaze_data_receiver, "decode_gaze_row");
    case 2:
        return decode_and_deliver_image<tracker_image_data_t>(t, m, image_table, c.image_receiver, "decode_image_row");
    case 3:
        return decode_and_deliver_image<tracker_clean_ir_data_t>(t, m, clean_ir_table, c.clean_ir_receiver,
                                                                 "decode_clean_ir_row");
    case 5:
        return decode_and_deliver<tracker_presence_data_t>(t, m, presence_table, c.presence_receiver,
                                                           "decode_presence_row");
    case 6:
        return decode_and_deliver<tracker_wearable_data_t>(t, m, wearable_table, c.wearable_receiver,
                                                           "decode_wearable_row");
    case 8:
        return decode_and_deliver<tracker_custom_data_t>(t, m, custom_table, c.custom_stream_receiver,
                                                         "decode_custom_row");
    case 9:
        return decode_and_deliver_image<tracker_diagnostics_image_data_t>(
            t, m, diagnostics_table, c.diagnostics_image_receiver, "decode_diagnostics_image_row");
    case 10:
        return decode_and_deliver<tracker_digital_syncport_data_t>(t, m, syncport_table, c.digital_syncport_receiver,
                                                                   "decode_digital_syncport_row");
    case 11:
        return decode_and_deliver_image<tracker_image_collection_t>(t, m, collection_table,
                                                                    c.image_collection_receiver,
                                                                    "decode_image_collection_row");
    default: return TRACKER_ERROR_NO_ERROR;  // kinds this client does not stream
    }
}

// The whole notification is zeroed first, so unused value bytes and value_kind default to 0 for
// every kind.
tracker_error_t dispatch_tracker_notification(tracker_t *t, const zvp_message_t &m) {
    const char *fn = "dispatch_tracker_notification";
    tracker_notification_t n;
    std::memset(&n, 0, sizeof n);
    // Sets the type and a flag value. Start and enter events carry 1, stop and leave events carry
    // 0.
    const auto flag = [&](uint32_t type, uint32_t value) {
        n.type = type;
        n.value_kind = TRACKER_NOTIFICATION_VALUE_FLAG;
        n.value.u32 = value;
    };
    // Parameters are checked before they are read: a short or mistyped notification is
    // malformed and delivers nothing.
    const auto malformed = [&] { return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn); };
    switch (m.notification) {
    case ZVP_NOTIFICATION_CALIBRATION_STARTED: flag(0, 1); break;
    case ZVP_NOTIFICATION_CALIBRATION_STOPPED: flag(1, 0); break;
    case ZVP_NOTIFICATION_EXCLUSIVE_MODE_ENTERED: flag(3, 1); break;
    case ZVP_NOTIFICATION_EXCLUSIVE_MODE_LEFT: flag(4, 0); break;
    // The track box change carries no value, so value_kind stays at its zeroed value.
    case ZVP_NOTIFICATION_TRACK_BOX_CHANGED: n.type = 5; break;
    case ZVP_NOTIFICATION_DISPLAY_AREA_CHANGED:
        if (!has(m, 3, ZVP_FIELD_POINT3)) return malformed();
        n.type = 6;
        n.value_kind = TRACKER_NOTIFICATION_VALUE_POINTS;
        // Three points fill nine floats, with point i at indices 3i to 3i+2.
        for (int i = 0; i < 3; ++i) std::memcpy(&n.value.points[3 * i], m.fields[i].value.point3, 3 * sizeof(float));
        break;
    case ZVP_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED:
        if (!has(m, 1, ZVP_FIELD_FLOAT)) return malformed();
        n.type = 7;
        n.value_kind = TRACKER_NOTIFICATION_VALUE_FLOAT;
        n.value.f = m.fields[0].value.f32;
        break;
    case ZVP_NOTIFICATION_POWER_SAVE_ON: flag(8, 1); break;
    case ZVP_NOTIFICATION_POWER_SAVE_OFF: flag(9, 0); break;
    case ZVP_NOTIFICATION_PAUSE_STATE:
        // Only 0 and 1 are accepted. 0 becomes type 10 and 1 becomes type 11, with the received
        // value kept as the flag.
        if (!has(m, 1, ZVP_FIELD_U32) || m.fields[0].value.u32 > 1) return malformed();
        flag(m.fields[0].value.u32 == 0 ? 10 : 11, m.fields[0].value.u32);
        break;
    case ZVP_NOTIFICATION_FREQUENCIES_CHANGED:
        if (!has(m, 1, ZVP_FIELD_U32_PAIR)) return malformed();
        n.type = 7;
        n.value_kind = TRACKER_NOTIFICATION_VALUE_FLOAT;
        // Only the second element of the pair is used, delivered as the same type 7 as an output
        // frequency change. For example, a pair whose second element is 120 yields 120.0f.
        n.value.f = float(m.fields[0].value.pair[1]);
        break;
    case ZVP_NOTIFICATION_CALIBRATION_ID:
        if (!has(m, 1, ZVP_FIELD_U32)) return malformed();
        n.type = 13;
        n.value_kind = TRACKER_NOTIFICATION_VALUE_U32;
        n.value.u32 = m.fields[0].value.u32;
        break;
    case ZVP_NOTIFICATION_ENABLED_EYE: {
        if (!has(m, 1, ZVP_FIELD_U32)) return malformed();
        const uint32_t eye = m.fields[0].value.u32;
        n.type = 12;
        n.value_kind = TRACKER_NOTIFICATION_VALUE_EYE;
        // Out-of-range values fall back to 3. For example, 0 or 5 becomes 3, while 2 stays 2.
        n.value.u32 = eye >= 1 && eye <= 3 ? eye : 3;
        break;
    }
    case ZVP_NOTIFICATION_FAULT_TEXT:
    case ZVP_NOTIFICATION_WARNING_TEXT:
    case ZVP_NOTIFICATION_FACE_TYPE:
        if (!has(m, 1, ZVP_FIELD_STRING)) return malformed();
        // Fault text maps to 14, warning text to 15 and face type to 16. All three share the
        // string check above.
        n.type = m.notification == ZVP_NOTIFICATION_FAULT_TEXT    ? 14
                 : m.notification == ZVP_NOTIFICATION_WARNING_TEXT ? 15
                                                                   : 16;
        copy_text(n, m.fields[0].value.text);
        break;
    // Returns success without calling the receiver.
    default: return TRACKER_ERROR_NO_ERROR;  // notifications without a conversion
    }
    // The cast makes Args deduce a const pointer for the receiver call.
    return deliver(t, t->config.notification_receiver, static_cast<const tracker_notification_t *>(&n));
}

}  // namespace tracker_internal
