// Stream rows and notifications to the owner's callback records, and the stream numbering maps.
#include "runtime/tracker/tracker_deliver.h"
#include "runtime/tracker/tracker_usb_zvp.h"

#include <cstring>

namespace {

// Column values by the type the parser gives them; a column of the record with another type
// refuses the whole row.
struct column_reader {
    // The reader refers to the parser's decoded value for one column and lives only for one visit
    // call.
    const zvp_field_t &v;
    // Starts true and is only ever cleared, so one mismatched read marks the column bad and makes
    // visit_columns refuse the whole row.
    bool ok = true;

    // Returns the accumulated flag rather than just this comparison, so after a mismatch every
    // later check on the same reader also fails.
    bool is(uint32_t type) {
        if (v.type != type) ok = false;
        return ok;
    }
    // On a type mismatch the target keeps its prior value, which in the converters is the zero of
    // a value-initialised record.
    void u32(uint32_t &out) {
        if (is(ZVP_FIELD_U32)) out = v.value.u32;
    }
    // Writes the presence flag together with the value, so an absent column leaves the flag at
    // zero and the callback can tell a missing value from a zero.
    void present(tracker_present_u32_t &out) {
        if (is(ZVP_FIELD_U32)) out = {1, v.value.u32};
    }
    void s64(int64_t &out) {
        if (is(ZVP_FIELD_S64)) out = v.value.s64;
    }
    void f32(float &out) {
        if (is(ZVP_FIELD_FLOAT)) out = v.value.f32;
    }
    void p2(tracker_point2_t &out) {
        if (is(ZVP_FIELD_POINT2)) out = {v.value.point2[0], v.value.point2[1]};
    }
    void p3(tracker_point3_t &out) {
        if (is(ZVP_FIELD_POINT3)) out = {v.value.point3[0], v.value.point3[1], v.value.point3[2]};
    }
    // Only the size and the pointer are stored; the bytes stay where the parser put them and reach
    // the callback through that pointer.
    void blob(uint64_t &size, const void *&data) {
        if (is(ZVP_FIELD_BLOB)) size = v.value.blob.size, data = v.value.blob.data;
    }
};

// Calls `visit(id, reader)` for every decoded column; false when one had the wrong type.
template <typename Visit>
bool visit_columns(uint32_t count, const zvp_column_t *columns, Visit visit) {
    // Columns are taken in row order, and a repeated column id overwrites what the earlier one
    // wrote. A count of zero returns true with the record untouched.
    for (uint32_t i = 0; i < count; ++i) {
        // A NONE column neither fills the record nor refuses the row, so optional columns may be
        // left out.
        if (columns[i].value.type == ZVP_FIELD_NONE) continue; // skipped by the parser
        column_reader r{columns[i].value};
        visit(columns[i].column_id, r);
        // Stops at the first mismatch; the record may be half filled, but every caller then
        // returns TRACKER_ERROR_INTERNAL and drops it.
        if (!r.ok) return false;
    }
    return true;
}

// Only a callback result of exactly 1 counts as accepted; 0, 2 or a negative value all become
// TRACKER_ERROR_OPERATION_FAILED.
tracker_error_t taken(int result) { return result == 1 ? TRACKER_ERROR_NO_ERROR : TRACKER_ERROR_OPERATION_FAILED; }

// `first` is the id of the eye's first column, so the difference is the slot among its six
// columns. For example, column 10 with first 8 gives slot 2, the right eye's gaze_point_3d. Slots
// past 5 match no case and are ignored.
void gaze_eye(uint32_t column, uint32_t first, column_reader &r, tracker_gaze_eye_t &eye) {
    switch (column - first) {
    case 0: r.p3(eye.gaze_origin); break;
    case 1: r.p3(eye.eye_position_norm); break;
    case 2: r.p3(eye.gaze_point_3d); break;
    case 3: r.p2(eye.gaze_point_display); break;
    case 4: r.f32(eye.pupil_diameter); break;
    case 5: r.u32(eye.validity); break;
    }
}

// Ids without a case, such as 15, 16, 18, 19, 25 and 26, are accepted and dropped; the record
// starts zeroed, so absent columns read as zero.
tracker_error_t gaze(uint32_t n, const zvp_column_t *c, const tracker_config_t &config) {
    tracker_gaze_data_t g{};
    bool ok = visit_columns(n, c, [&](uint32_t id, column_reader &r) {
        switch (id) {
        case 1: r.s64(g.timestamp_us); break;
        // Ids 2 to 7 fill the left eye and 8 to 13 the right eye, in the same slot order.
        case 2: case 3: case 4: case 5: case 6: case 7: gaze_eye(id, 2, r, g.left); break;
        case 8: case 9: case 10: case 11: case 12: case 13: gaze_eye(id, 8, r, g.right); break;
        case 14: r.present(g.sync_port_signal); break;
        case 17: r.present(g.value_17); break;
        case 20: r.present(g.value_20); break;
        case 21: r.present(g.value_21); break;
        case 22: r.present(g.value_22); break;
        // The type is checked before the flag is set, so a wrong-typed column never marks the
        // centre present. The comma keeps both assignments inside the if.
        case 23: if (r.is(ZVP_FIELD_POINT3)) g.left_eyeball_center.present = 1, r.p3(g.left_eyeball_center.value); break;
        case 24: if (r.is(ZVP_FIELD_POINT3)) g.right_eyeball_center.present = 1, r.p3(g.right_eyeball_center.value); break;
        case 27: r.u32(g.combined_gaze_point_validity); break;
        case 28: r.p2(g.combined_gaze_point_display); break;
        default: break;
        }
    });
    // A wrong-typed column anywhere in the row means no callback is made for that row.
    if (!ok) return TRACKER_ERROR_INTERNAL;
    // A missing on_gaze_data is reported as a failed delivery, not as success.
    return config.on_gaze_data ? taken(config.on_gaze_data(config.user, &g)) : TRACKER_ERROR_OPERATION_FAILED;
}

// Slots 0 to 5 come from consecutive columns, and slots 6 to 8 from scattered ones.
void wearable_eye(uint32_t slot, column_reader &r, tracker_wearable_eye_t &eye) {
    switch (slot) {
    case 0: r.p3(eye.gaze_origin); break;
    case 1: r.u32(eye.gaze_origin_validity); break;
    case 2: r.p3(eye.gaze_direction); break;
    case 3: r.u32(eye.gaze_direction_validity); break;
    case 4: r.f32(eye.pupil_diameter); break;
    case 5: r.f32(eye.eye_openness); break;
    case 6: r.p2(eye.pupil_position); break;
    case 7: r.u32(eye.position_guide_validity); break;
    case 8: r.p2(eye.position_guide); break;
    }
}

tracker_error_t wearable(uint32_t n, const zvp_column_t *c, const tracker_config_t &config) {
    tracker_wearable_data_t w{};
    bool ok = visit_columns(n, c, [&](uint32_t id, column_reader &r) {
        switch (id) {
        case 1: r.s64(w.timestamp_us); break;
        // Ids 2 to 7 give slots 0 to 5; for example, id 5 gives slot 3, gaze_direction_validity.
        case 2: case 3: case 4: case 5: case 6: case 7: wearable_eye(id - 2, r, w.left); break;
        case 8: case 9: case 10: case 11: case 12: case 13: wearable_eye(id - 8, r, w.right); break;
        // The left eye takes slots 6, 7 and 8 from ids 16, 22 and 23, and the right eye from 17,
        // 24 and 25, so the two eyes' ids are not adjacent.
        case 16: wearable_eye(6, r, w.left); break;
        case 22: wearable_eye(7, r, w.left); break;
        case 23: wearable_eye(8, r, w.left); break;
        case 17: wearable_eye(6, r, w.right); break;
        case 24: wearable_eye(7, r, w.right); break;
        case 25: wearable_eye(8, r, w.right); break;
        case 14: r.u32(w.led_mode); break;
        case 15: r.u32(w.frame_counter); break;
        // As with the eyeball centres in gaze, the present flag is set only when the column has
        // the POINT3 type.
        case 18: if (r.is(ZVP_FIELD_POINT3)) w.combined_direction_present = 1, r.p3(w.combined_direction); break;
        case 19: r.u32(w.combined_direction_validity); break;
        case 20: if (r.is(ZVP_FIELD_POINT3)) w.combined_origin_present = 1, r.p3(w.combined_origin); break;
        case 21: r.u32(w.combined_origin_validity); break;
        case 26: r.u32(w.convergence_validity); break;
        case 27: r.u32(w.improve_user_position); break;
        case 28: r.u32(w.increase_eye_relief); break;
        case 29: r.f32(w.convergence_distance); break;
        default: break;
        }
    });
    if (!ok) return TRACKER_ERROR_INTERNAL;
    return config.on_wearable ? taken(config.on_wearable(config.user, &w)) : TRACKER_ERROR_OPERATION_FAILED;
}

tracker_error_t foveated(uint32_t n, const zvp_column_t *c, const tracker_config_t &config) {
    tracker_wearable_foveated_t f{};
    bool ok = visit_columns(n, c, [&](uint32_t id, column_reader &r) {
        switch (id) {
        case 1: r.s64(f.timestamp_us); break;
        case 2: {
            uint32_t state = 0;
            r.u32(state);
            // States above 2 are stored as 0; for example, 5 becomes 0 while 2 stays 2. A wrong
            // type also leaves the state at 0, but that refuses the row anyway.
            f.tracking_state = state <= 2 ? state : 0;
            break;
        }
        // Ids 3, 4 and 5 fill points[0], points[1] and points[2].
        case 3: case 4: case 5: r.p3(f.points[id - 3]); break;
        case 6: r.f32(f.value); break;
        default: break;
        }
    });
    if (!ok) return TRACKER_ERROR_INTERNAL;
    return config.on_wearable_foveated ? taken(config.on_wearable_foveated(config.user, &f)) : TRACKER_ERROR_OPERATION_FAILED;
}

tracker_error_t presence(uint32_t n, const zvp_column_t *c, const tracker_config_t &config) {
    tracker_presence_t p{};
    bool ok = visit_columns(n, c, [&](uint32_t id, column_reader &r) {
        if (id == 1) r.s64(p.timestamp_us);
        // There is no s32 helper, so the value is read straight from the field once is() has
        // checked and recorded the type.
        if (id == 2 && r.is(ZVP_FIELD_S32)) p.presence = r.v.value.s32;
    });
    if (!ok) return TRACKER_ERROR_INTERNAL;
    return config.on_presence ? taken(config.on_presence(config.user, &p)) : TRACKER_ERROR_OPERATION_FAILED;
}

tracker_error_t syncport(uint32_t n, const zvp_column_t *c, const tracker_config_t &config) {
    tracker_digital_syncport_t s{};
    bool ok = visit_columns(n, c, [&](uint32_t id, column_reader &r) {
        if (id == 1) r.s64(s.timestamp_us);
        if (id == 3) r.u32(s.signal);
        if (id == 2) {
            uint32_t v = 0;
            // The u32 is read into a local first and then assigned, which converts it to value_2's
            // type.
            r.u32(v);
            s.value_2 = v;
        }
    });
    if (!ok) return TRACKER_ERROR_INTERNAL;
    return config.on_digital_syncport_data ? taken(config.on_digital_syncport_data(config.user, &s))
                                           : TRACKER_ERROR_OPERATION_FAILED;
}

tracker_error_t custom(uint32_t n, const zvp_column_t *c, const tracker_config_t &config) {
    tracker_custom_stream_t s{};
    bool ok = visit_columns(n, c, [&](uint32_t id, column_reader &r) {
        // Unlike the image converters, this one still calls back for a row without column 1,
        // passing size 0 and the null data pointer of the zeroed record.
        if (id == 1) r.blob(s.size, s.data);
    });
    if (!ok) return TRACKER_ERROR_INTERNAL;
    return config.on_custom_stream ? taken(config.on_custom_stream(config.user, &s)) : TRACKER_ERROR_OPERATION_FAILED;
}

// Shared by image and clean_ir, whose headers use these same field names. The blob's size goes
// into the header, and its pointer goes into `data`, which is passed to the callback separately.
template <typename Head>
bool image_columns(uint32_t n, const zvp_column_t *c, Head &h, const void *&data) {
    return visit_columns(n, c, [&](uint32_t id, column_reader &r) {
        switch (id) {
        case 1: r.s64(h.timestamp_us); break;
        case 2: r.u32(h.bits_per_pixel); break;
        case 3: r.u32(h.width); break;
        case 4: r.u32(h.height); break;
        case 5: r.blob(h.data_size, data); break;
        default: break;
        }
    });
}

tracker_error_t image(uint32_t n, const zvp_column_t *c, const tracker_config_t &config) {
    tracker_image_t h{};
    const void *data = nullptr;
    if (!image_columns(n, c, h, data)) return TRACKER_ERROR_INTERNAL;
    // A row without a pixel blob delivers nothing and still counts as success.
    if (!data) return TRACKER_ERROR_NO_ERROR;
    return config.on_image ? taken(config.on_image(config.user, &h, data)) : TRACKER_ERROR_OPERATION_FAILED;
}

tracker_error_t clean_ir(uint32_t n, const zvp_column_t *c, const tracker_config_t &config) {
    tracker_clean_ir_image_t h{};
    const void *data = nullptr;
    if (!image_columns(n, c, h, data)) return TRACKER_ERROR_INTERNAL;
    // Only the presence of column 6 is recorded, not its value. image_columns has no case for id
    // 6, so that column's type can never refuse the row.
    for (uint32_t i = 0; i < n; ++i)
        if (c[i].column_id == 6 && c[i].value.type != ZVP_FIELD_NONE) h.flag_6 = 1;
    if (!data) return TRACKER_ERROR_NO_ERROR;
    return config.on_clean_ir ? taken(config.on_clean_ir(config.user, &h, data)) : TRACKER_ERROR_OPERATION_FAILED;
}

tracker_error_t diagnostics_image(uint32_t n, const zvp_column_t *c, const tracker_config_t &config) {
    tracker_diagnostics_image_t h{};
    const void *data = nullptr;
    // This converter has its own visitor because image_type and value take ids 5 and 6, which
    // moves the blob to id 7.
    bool ok = visit_columns(n, c, [&](uint32_t id, column_reader &r) {
        switch (id) {
        case 1: r.s64(h.timestamp_us); break;
        case 2: r.u32(h.bits_per_pixel); break;
        case 3: r.u32(h.width); break;
        case 4: r.u32(h.height); break;
        case 5: r.u32(h.image_type); break;
        case 6: r.u32(h.value); break;
        case 7: r.blob(h.data_size, data); break;
        default: break;
        }
    });
    if (!ok) return TRACKER_ERROR_INTERNAL;
    if (!data) return TRACKER_ERROR_NO_ERROR;
    return config.on_diagnostics_image ? taken(config.on_diagnostics_image(config.user, &h, data))
                                       : TRACKER_ERROR_OPERATION_FAILED;
}

tracker_error_t image_collection(uint32_t n, const zvp_column_t *c, const tracker_config_t &config) {
    // Adapts the shared converter to the table's signature by taking the owner's pointer and
    // on_image_collection from the config.
    return deliver_image_collection(n, c, config.user, config.on_image_collection);
}

// One row per stream type: the tracker's id of it and the converter of its rows (none where
// nothing reads them; such a type cannot be started either). A new stream kind is one row here.
struct stream_row_t {
    // Raw stream type number as it arrives in stream-data messages.
    uint32_t xds;
    // Public id, mapped to and from xds by the functions at the end of the file.
    tracker_stream_id_t id;
    // Null where rows of the type are dropped; tracker_startable_xds also refuses such types.
    tracker_error_t (*convert)(uint32_t n, const zvp_column_t *c, const tracker_config_t &config);
};

// Lookups scan this table in order and take the first match, so each xds and each id must appear
// at most once. Two rows share image_collection and so deliver to the same callback.
constexpr stream_row_t k_stream_rows[] = {
    {ZVP_XDS_GAZE_DATA, TRACKER_STREAM_GAZE_DATA, gaze},
    {ZVP_XDS_IMAGE, TRACKER_STREAM_IMAGE, image},
    {ZVP_XDS_CLEAN_IR, TRACKER_STREAM_CLEAN_IR, clean_ir},
    {ZVP_XDS_PRESENCE, TRACKER_STREAM_PRESENCE, presence},
    {ZVP_XDS_WEARABLE, TRACKER_STREAM_WEARABLE, wearable},
    {ZVP_XDS_STREAM_1290, TRACKER_STREAM_XDS_7, nullptr},
    {ZVP_XDS_CUSTOM, TRACKER_STREAM_CUSTOM, custom},
    {ZVP_XDS_DIAGNOSTICS_IMAGE, TRACKER_STREAM_DIAGNOSTICS_IMAGE, diagnostics_image},
    {ZVP_XDS_DIGITAL_SYNCPORT, TRACKER_STREAM_DIGITAL_SYNCPORT, syncport},
    {ZVP_XDS_IMAGE_COLLECTION, TRACKER_STREAM_IMAGE_COLLECTION, image_collection},
    {ZVP_XDS_WEARABLE_FOVEATED, TRACKER_STREAM_WEARABLE_FOVEATED, foveated},
    {ZVP_XDS_WEARABLE_LIMITED_IMAGE, TRACKER_STREAM_WEARABLE_LIMITED_IMAGE, image_collection},
};

// Linear scan over the table; returns nullptr when no row matches.
template <typename Matches> const stream_row_t *find_row(Matches matches) {
    for (const stream_row_t &row : k_stream_rows)
        if (matches(row)) return &row;
    return nullptr;
}

const stream_row_t *row_of_xds(uint32_t xds) {
    return find_row([xds](const stream_row_t &row) { return row.xds == xds; });
}

const stream_row_t *row_of_id(uint32_t id) {
    // The id arrives as a raw number, so the row's enum is converted for the comparison.
    return find_row([id](const stream_row_t &row) { return uint32_t(row.id) == id; });
}

}  // namespace

tracker_error_t deliver_image_collection(uint32_t n, const zvp_column_t *c, void *user, tracker_image_collection_fn callback) {
    tracker_image_collection_t h{};
    const void *data = nullptr;
    // Lists longer than the record holds refuse the row before anything is copied.
    for (uint32_t i = 0; i < n; ++i) {
        const zvp_field_t &v = c[i].value;
        // The type test rejects even a NONE column 8, which visit_columns would have skipped; the
        // same holds for column 14.
        if (c[i].column_id == 8 && (v.type != ZVP_FIELD_REGION_GROUP_CONFS || v.value.list.count > TRACKER_MAX_REGION_GROUPS))
            return TRACKER_ERROR_INTERNAL;
        if (c[i].column_id == 14 && (v.type != ZVP_FIELD_LED_CONFS || v.value.list.count > TRACKER_MAX_LEDS))
            return TRACKER_ERROR_INTERNAL;
    }
    bool ok = visit_columns(n, c, [&](uint32_t id, column_reader &r) {
        // Ids 2 to 7 fill header[0] to header[5], and ids 9 to 13 fill trailer[0] to trailer[4];
        // for example, id 11 lands in trailer[2].
        if (id == 1) r.s64(h.timestamp_us);
        else if (id >= 2 && id <= 7) r.u32(h.header[id - 2]);
        else if (id >= 9 && id <= 13) r.u32(h.trailer[id - 9]);
        else if (id == 15) r.blob(h.data_size, data);
        else if (id == 8) {
            // No is() call is made for the list columns, so they never clear ok; their type and
            // count were settled by the pass above.
            h.region_group_count = r.v.value.list.count;
            for (uint32_t k = 0; k < h.region_group_count; ++k) {
                const etp_region_group_conf_t &g = r.v.value.list.items.region_groups[k];
                h.region_groups[k].a = g.a;
                h.region_groups[k].b = g.b;
                h.region_groups[k].c = g.c;
                // d is copied using the size of the source's array.
                std::memcpy(h.region_groups[k].d, g.d, sizeof g.d);
            }
        } else if (id == 14) {
            h.led_count = r.v.value.list.count;
            for (uint32_t k = 0; k < h.led_count; ++k) {
                const etp_led_conf_t &l = r.v.value.list.items.leds[k];
                h.leds[k] = {l.a, l.b, l.c, l.d};
            }
        }
    });
    if (!ok) return TRACKER_ERROR_INTERNAL;
    // As with single images, a row without a blob delivers nothing and reports success.
    if (!data) return TRACKER_ERROR_NO_ERROR;
    return callback ? taken(callback(user, &h, data)) : TRACKER_ERROR_OPERATION_FAILED;
}

tracker_error_t deliver_stream_data(const zvp_message_t &m, const tracker_config_t &config) {
    // Stream types without a converter (none, 4, 7 and unknown ones) pass without a look at the row.
    const stream_row_t *row = row_of_xds(m.stream_type);
    if (row == nullptr || row->convert == nullptr) return TRACKER_ERROR_NO_ERROR;
    // The message must carry exactly one field, and that field must be a row; anything else is
    // malformed.
    if (m.field_count != 1 || !m.fields || m.fields[0].type != ZVP_FIELD_ROW) return TRACKER_ERROR_INTERNAL;
    const uint32_t n = m.fields[0].value.list.count;
    const zvp_column_t *c = m.fields[0].value.list.items.row;
    // An empty row with a null pointer is allowed. The converter then sees n = 0 and delivers a
    // zeroed record, or nothing for the image types.
    if (n && !c) return TRACKER_ERROR_INTERNAL;
    return row->convert(n, c, config);
}

tracker_error_t deliver_notification(const zvp_message_t &m, const tracker_config_t &config) {
    tracker_notification_t n{};
    // f is null when the message has no fields, so the !f tests below reject payload-less messages
    // before f[0] is read.
    const zvp_field_t *f = m.field_count ? m.fields : nullptr;
    // Sets the type, marks the value as boolean and stores the flag in one place.
    auto boolean = [&](tracker_notification_type_t type, uint32_t value) {
        n.type = type;
        n.value_kind = TRACKER_VALUE_BOOLEAN;
        n.value.boolean = value;
    };
    switch (m.notification) {
    case ZVP_NOTIFICATION_CALIBRATION_STARTED: boolean(TRACKER_NOTIFICATION_CALIBRATION_STARTED, 1); break;
    case ZVP_NOTIFICATION_CALIBRATION_STOPPED: boolean(TRACKER_NOTIFICATION_CALIBRATION_STOPPED, 0); break;
    case ZVP_NOTIFICATION_EXCLUSIVE_MODE_ENTERED: boolean(TRACKER_NOTIFICATION_EXCLUSIVE_MODE_ON, 1); break;
    case ZVP_NOTIFICATION_EXCLUSIVE_MODE_LEFT: boolean(TRACKER_NOTIFICATION_EXCLUSIVE_MODE_OFF, 0); break;
    case ZVP_NOTIFICATION_TRACK_BOX_CHANGED:
        n.type = TRACKER_NOTIFICATION_TRACK_BOX_CHANGED;
        n.value_kind = TRACKER_VALUE_NONE;
        break;
    case ZVP_NOTIFICATION_DISPLAY_AREA_CHANGED:
        if (m.field_count < 3) return TRACKER_ERROR_INTERNAL;
        n.type = TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED;
        n.value_kind = TRACKER_VALUE_POINTS;
        // Field i fills points[3*i] to points[3*i+2], so field 2 lands in points[6..8]. A
        // non-POINT3 field stops the copy, and the partly filled record is not delivered.
        for (int i = 0; i < 3; ++i) {
            if (f[i].type != ZVP_FIELD_POINT3) return TRACKER_ERROR_INTERNAL;
            std::memcpy(&n.value.points[3 * i], f[i].value.point3, sizeof f[i].value.point3);
        }
        break;
    case ZVP_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED:
        if (!f || f[0].type != ZVP_FIELD_FLOAT) return TRACKER_ERROR_INTERNAL;
        n.type = TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED;
        n.value_kind = TRACKER_VALUE_NUMBER;
        n.value.number = f[0].value.f32;
        break;
    case ZVP_NOTIFICATION_FREQUENCIES_CHANGED:
        // Reported to the owner as an output frequency change, using only the pair's second
        // element; for example, a pair ending in 120 gives 120.0f.
        if (!f || f[0].type != ZVP_FIELD_U32_PAIR) return TRACKER_ERROR_INTERNAL;
        n.type = TRACKER_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED;
        n.value_kind = TRACKER_VALUE_NUMBER;
        n.value.number = static_cast<float>(f[0].value.pair[1]);
        break;
    case ZVP_NOTIFICATION_POWER_SAVE_ON: boolean(TRACKER_NOTIFICATION_POWER_SAVE_ON, 1); break;
    case ZVP_NOTIFICATION_POWER_SAVE_OFF: boolean(TRACKER_NOTIFICATION_POWER_SAVE_OFF, 0); break;
    case ZVP_NOTIFICATION_PAUSE_STATE: // 0 resumed, 1 paused
        if (!f || f[0].type != ZVP_FIELD_U32 || f[0].value.u32 > 1) return TRACKER_ERROR_INTERNAL;
        // A value of 1 yields DEVICE_PAUSED with boolean 1, and 0 yields DEVICE_RESUMED with
        // boolean 0.
        boolean(f[0].value.u32 ? TRACKER_NOTIFICATION_DEVICE_PAUSED : TRACKER_NOTIFICATION_DEVICE_RESUMED, f[0].value.u32);
        break;
    case ZVP_NOTIFICATION_CALIBRATION_ID:
        if (!f || f[0].type != ZVP_FIELD_U32) return TRACKER_ERROR_INTERNAL;
        n.type = TRACKER_NOTIFICATION_CALIBRATION_ID;
        n.value_kind = TRACKER_VALUE_U32;
        n.value.u32 = f[0].value.u32;
        break;
    case ZVP_NOTIFICATION_ENABLED_EYE:
        if (!f || f[0].type != ZVP_FIELD_U32) return TRACKER_ERROR_INTERNAL;
        n.type = TRACKER_NOTIFICATION_ENABLED_EYE_CHANGED;
        n.value_kind = TRACKER_VALUE_EYE;
        // Values 1 and 2 pass through; any other value, such as 0 or 7, is stored as 3.
        n.value.eye = f[0].value.u32 == 1 || f[0].value.u32 == 2 ? f[0].value.u32 : 3;
        break;
    case ZVP_NOTIFICATION_FAULT_TEXT:
    case ZVP_NOTIFICATION_WARNING_TEXT:
        if (!f || f[0].type != ZVP_FIELD_STRING || !f[0].value.text) return TRACKER_ERROR_INTERNAL;
        n.type = m.notification == ZVP_NOTIFICATION_FAULT_TEXT ? TRACKER_NOTIFICATION_FAULT_TEXT
                                                                : TRACKER_NOTIFICATION_WARNING_TEXT;
        n.value_kind = TRACKER_VALUE_TEXT;
        // The size of the record's text buffer bounds the copy.
        copy_text_bounded(n.value.text, f[0].value.text, sizeof n.value.text);
        break;
    // Notifications without a case are ignored without calling the owner and report success.
    default: return TRACKER_ERROR_NO_ERROR;
    }
    // The callback is checked only after the payload has parsed, so a malformed payload reports
    // TRACKER_ERROR_INTERNAL even when no callback is set.
    if (!config.on_notification) return TRACKER_ERROR_OPERATION_FAILED;
    return taken(config.on_notification(config.user, &n));
}

uint32_t tracker_stream_id_from_xds(uint32_t stream_type) {
    // Type 0 maps to 0 without a table lookup.
    if (stream_type == 0) return 0;
    const stream_row_t *row = row_of_xds(stream_type);
    return row != nullptr ? row->id : TRACKER_STREAM_NONE; // ZVP_XDS_STREAM_1283 and unknown types
}

uint32_t xds_from_tracker_stream_id(uint32_t stream_id) {
    const stream_row_t *row = row_of_id(stream_id);
    // Returns 0 for any id that is not in the table.
    return row != nullptr ? row->xds : 0;
}

uint32_t tracker_startable_xds(uint32_t stream_id) {
    const stream_row_t *row = row_of_id(stream_id);
    // The row with a null converter still maps in xds_from_tracker_stream_id but gives 0 here.
    return row != nullptr && row->convert != nullptr ? row->xds : 0;
}
