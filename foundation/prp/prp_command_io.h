// Wire layouts of property values and command records, written once for both directions.
#ifndef QIVRA_FOUNDATION_PRP_COMMAND_IO_H
#define QIVRA_FOUNDATION_PRP_COMMAND_IO_H

#include "foundation/prp/prp_wire.h"

namespace prp_io {

// Writes or reads an 8-byte record. Word 0 holds the record's length and word 1 the value, so both
// lengths are 8. The codec decides which direction: property values, request ids and the ids
// echoed in responses all use this layout.
template <class C, class T> constexpr void one_word(C &c, T &value) {
    auto w = c.record(8, 8);
    w.id(1, value);
}

// Same 8-byte layout as one_word, but word 1 carries a flag; the boolean properties in
// property_value use it.
template <class C, class B> constexpr void one_flag(C &c, B &value) {
    auto w = c.record(8, 8);
    w.flag(1, value);
}

// {id, data}: the custom command's request and response.
template <class C, class R> constexpr void id_and_data(C &c, R &r) {
    // 16 bytes traced: the length word, the id in word 1 and the data reference in words 2 and 3.
    // A data field takes two words of the fixed part, and the data's bytes are not counted in the
    // 16.
    auto w = c.record(16, 16);
    w.u32(1, r.custom_command_id);
    w.data(2, r.data);
}

// {data}: calibration apply request and calibration retrieve response.
template <class C, class D> constexpr void data_only(C &c, D &data) {
    // 12 bytes: the length word, then the two words of the data reference at 1 and 2.
    auto w = c.record(12, 12);
    w.data(1, data);
}

// One camera as an array element of 232 bytes. Elements have no length word, so indexes start at
// 0. Traced: words 0 to 2 are single, the three doubles from 3 take 3 to 8, the fifteen from 9
// take 9 to 38, then 39 to 41. The values list is a two-word reference at 42 and 43, the doubles
// from 44 and 50 take 44 to 55, and the last double takes 56 and 57: 58 words, 232 bytes.
template <class W, class R> constexpr void hw_camera(W &e, R &r) {
    e.i32(0, r.a);
    e.f32(1, r.b);
    e.f32(2, r.c);
    e.doubles(3, r.d);
    e.doubles(9, r.e);
    e.i32(39, r.f);
    e.i32(40, r.g);
    e.i32(41, r.h);
    // At most PRP_MAX_HW_CAMERA_VALUES entries of 8 bytes each, counted by value_count. The
    // callback returns true because a double has nothing to check.
    e.array(42, r.value_count, PRP_MAX_HW_CAMERA_VALUES, 8, [&](auto &v, uint32_t k) {
        v.f64(0, r.values[k]);
        return true;
    });
    e.doubles(44, r.i);
    e.doubles(50, r.j);
    e.f64(56, r.k);
}

template <class C, class R> constexpr void hardware_configuration(C &c, R &r) {
    // 24 bytes: the camera array reference in words 1 and 2, the point array in 3 and 4, and
    // last_value in word 5.
    auto w = c.record(24, 24);
    // The camera elements take their value lists along, so all lists follow the camera array.
    w.array(1, r.camera_count, PRP_MAX_HW_CAMERAS, 232, [&](auto &e, uint32_t k) {
        hw_camera(e, r.cameras[k]);
        return true;
    });
    // Each point element is three doubles, 24 bytes; there are at most PRP_MAX_HW_POINTS of them.
    w.array(3, r.point_count, PRP_MAX_HW_POINTS, 24, [&](auto &e, uint32_t k) {
        e.doubles(0, r.points[k]);
        return true;
    });
    w.i32(5, r.last_value);
}

// Returns false for a property id outside the table.
template <class C, class U> constexpr bool property_value(C &c, prp_property_enum_t property, U &u) {
    // The id chooses both the record layout and the union member. prp_fixed runs this switch at
    // compile time for every property id. Each case that makes one record with no text, data or
    // array gets a fixed-layout table entry; here that is every case but the device name and the
    // hardware configuration.
    switch (property) {
    case PRP_PROPERTY_ENUM_INVALID:
        // The invalid id carries an empty record: only its 4-byte length word.
        c.record(4, 4);
        return true;
    case PRP_PROPERTY_ENUM_DISPLAY_AREA: {
        // c.fresh gives the member this id selects. An encoder passes it through as it is; a
        // decoder clears only that member, not the whole union.
        auto &r = c.fresh(u.display_area);
        // 40 bytes traced: the length word, then three points of three floats at words 1-3, 4-6
        // and 7-9, ten words in all.
        auto w = c.record(40, 40);
        w.floats(1, r.top_left);
        w.floats(4, r.top_right);
        w.floats(7, r.bottom_left);
        return true;
    }
    case PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE: one_flag(c, c.fresh(u.power_save_active)); return true;
    case PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE: one_flag(c, c.fresh(u.remote_wake_active)); return true;
    case PRP_PROPERTY_ENUM_DEVICE_PAUSED: one_flag(c, c.fresh(u.device_paused)); return true;
    case PRP_PROPERTY_ENUM_EXCLUSIVE_MODE: one_flag(c, c.fresh(u.exclusive_mode)); return true;
    case PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE: one_flag(c, c.fresh(u.calibration_active)); return true;
    case PRP_PROPERTY_ENUM_CALIBRATION_ID: one_word(c, c.fresh(u.calibration_id)); return true;
    case PRP_PROPERTY_ENUM_DEVICE_NAME: {
        // The name is a text, so this property is never served by the fixed-layout table.
        auto w = c.record(8, 8);
        w.text(1, c.fresh(u.device_name));
        return true;
    }
    case PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY: {
        auto w = c.record(8, 8);
        w.f32(1, c.fresh(u.advanced_gaze_output_frequency));
        return true;
    }
    case PRP_PROPERTY_ENUM_LENS_CONFIGURATION: {
        auto &r = c.fresh(u.lens_configuration);
        // 28 bytes: the length word plus two points of three floats at words 1-3 and 4-6.
        auto w = c.record(28, 28);
        w.floats(1, r.first);
        w.floats(4, r.second);
        return true;
    }
    case PRP_PROPERTY_ENUM_USER_PRESENCE: {
        auto &r = c.fresh(u.user_presence);
        // 16 bytes: the 64-bit timestamp fills words 1 and 2, and the status takes word 3.
        auto w = c.record(16, 16);
        w.i64(1, r.timestamp_us);
        w.u32(3, r.status);
        return true;
    }
    case PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION:
        // Its arrays keep this property off the fixed-layout table, so it always goes through the
        // generic chain.
        hardware_configuration(c, c.fresh(u.hardware_configuration));
        return true;
    case PRP_PROPERTY_ENUM_FACE_ID_STATE: {
        auto &r = c.fresh(u.face_id_state);
        auto w = c.record(12, 12);
        w.u32(1, r.state);
        w.u32(2, r.value);
        return true;
    }
    case PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS: one_word(c, c.fresh(u.face_id_parameters)); return true;
    case PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE: {
        auto &r = c.fresh(u.track_box_combined_gaze);
        // 100 bytes: eight corners of three floats from word 1. Corner k starts at 1 + 3k, so the
        // last (k = 7) takes words 22 to 24; with the length word that is 25 words.
        auto w = c.record(100, 100);
        for (int k = 0; k < 8; ++k) w.floats(1 + 3 * k, r.corners[k]);
        return true;
    }
    case PRP_PROPERTY_ENUM_ENABLED_EYE: one_word(c, c.fresh(u.enabled_eye)); return true;
    default:
        return false;
    }
}

// Returns false for a property that has no enumerable values.
template <class C, class V>
constexpr bool enumerable_value(C &c, prp_property_enum_t property, V &value) {
    // The invalid id has an empty 4-byte record. Of the real ids, only the gaze output frequency
    // has enumerable values.
    if (property == PRP_PROPERTY_ENUM_INVALID) {
        c.record(4, 4);
        return true;
    }
    if (property != PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) return false;
    // 8 bytes: the frequency as a float in word 1.
    auto w = c.record(8, 8);
    w.f32(1, value.advanced_gaze_output_frequency);
    return true;
}

template <class C, class U> constexpr bool command_request(C &c, prp_command_enum_t command, U &u) {
    switch (command) {
    case PRP_COMMAND_ENUM_DEVICE_CONNECT: {
        auto &r = u.device_connect;
        // 60 bytes traced: word 1 the client id, words 2 to 5 reserved, the version parts in 6 to
        // 9, the two data references at 10-11 and 12-13, and the process id at 14, fifteen words
        // in all.
        auto w = c.record(60, 60);
        w.u32(1, r.subscription_client_id);
        w.reserved(2, 4);
        w.u32(6, r.version_major);
        w.u32(7, r.version_minor);
        w.u32(8, r.version_revision);
        w.u32(9, r.version_build);
        w.data(10, r.arguments);
        w.data(12, r.executable_path);
        w.u32(14, r.process_id);
        return true;
    }
    case PRP_COMMAND_ENUM_CUSTOM_COMMAND: id_and_data(c, u.custom_command); return true;
    case PRP_COMMAND_ENUM_STREAM_START:
    case PRP_COMMAND_ENUM_STREAM_STOP: one_word(c, u.stream); return true;
    case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START:
    case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP: one_word(c, u.property); return true;
    case PRP_COMMAND_ENUM_CUSTOM_STREAM_START:
    case PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP: one_word(c, u.custom_stream_id); return true;
    case PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D:
    case PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D: {
        // Collect and discard share one struct type, so one reference binds either union member;
        // the command chooses which member is named.
        auto &r = command == PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D
                      ? u.calibration_collect_data_2d
                      : u.calibration_discard_data_2d;
        // 12 bytes: x and y in words 1 and 2.
        auto w = c.record(12, 12);
        w.f32(1, r.x);
        w.f32(2, r.y);
        return true;
    }
    case PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D:
    case PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D: {
        auto &r = command == PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D
                      ? u.calibration_collect_data_3d
                      : u.calibration_discard_data_3d;
        // 16 bytes: x, y and z in words 1 to 3.
        auto w = c.record(16, 16);
        w.f32(1, r.x);
        w.f32(2, r.y);
        w.f32(3, r.z);
        return true;
    }
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY: data_only(c, u.calibration_apply.data); return true;
    case PRP_COMMAND_ENUM_COMPOUND_STREAM_START:
    case PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP: one_word(c, u.compound_stream); return true;
    case PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR: one_word(c, u.face_id_enroll_clear.value); return true;
    case PRP_COMMAND_ENUM_FACE_ID_ENROLL: one_word(c, u.face_id_enroll.value); return true;
    default:
        // Commands below PRP_COMMANDCOUNT without a case still carry an empty 4-byte record. Only
        // ids at or past the count return false.
        if (uint32_t(command) >= PRP_COMMANDCOUNT) return false;
        c.record(4, 4); // commands without a request record
        return true;
    }
}

// Visits an id list as a two-word array reference at word i. It holds at most PRP_PROPERTYCOUNT
// elements of one 4-byte id each. The callback returns id_below's check that the id is below
// PRP_PROPERTYCOUNT, passing its result on to the array.
template <class W, class L> constexpr void property_list(W &w, int i, L &list) {
    w.array(i, list.count, PRP_PROPERTYCOUNT, 4, [&](auto &e, uint32_t k) {
        return e.id_below(0, list.ids[k], PRP_PROPERTYCOUNT);
    });
}

template <class C, class R> constexpr void device_connect_response(C &c, R &r) {
    // Length traced: texts and the flag take one word each and each array two, so words 0 to 37
    // make 38 words (152 bytes). From version 1 on, four more texts at 38 to 41 make 42 words (168
    // bytes).
    auto w = c.record(c.version() >= 1 ? 168 : 152, 152);
    w.text(1, r.build_version);
    w.flag(2, r.firmware_upgrading);
    property_list(w, 3, r.readable_properties);
    property_list(w, 5, r.writable_properties);
    property_list(w, 7, r.notification_properties);
    property_list(w, 9, r.enumerable_properties);
    w.array(11, r.stream_count, PRP_STREAMCOUNT, 4, [&](auto &e, uint32_t k) {
        return e.id_below(0, r.streams[k], PRP_STREAMCOUNT);
    });
    w.array(13, r.command_count, PRP_COMMANDCOUNT, 4, [&](auto &e, uint32_t k) {
        return e.id_below(0, r.commands[k], PRP_COMMANDCOUNT);
    });
    // Each compound element is 12 bytes: its id at word 0 and a nested stream array at words 1 and
    // 2. A failed compound id returns before the nested array is visited.
    w.array(15, r.compound_stream_count, PRP_COMPOUNDSTREAMCOUNT, 12, [&](auto &e, uint32_t k) {
        auto &entry = r.compound_streams[k];
        if (!e.id_below(0, entry.compound_stream, PRP_COMPOUNDSTREAMCOUNT)) return false;
        e.array(1, entry.stream_count, PRP_STREAMCOUNT, 4, [&](auto &m, uint32_t j) {
            return m.id_below(0, entry.streams[j], PRP_STREAMCOUNT);
        });
        return true;
    });
    w.text(17, r.device_info.serial_number);
    w.text(18, r.device_info.model);
    w.text(19, r.device_info.generation);
    w.text(20, r.device_info.firmware_version);
    w.text(21, r.device_info.integration_type);
    w.text(22, r.device_info_internal.platform_type);
    w.text(23, r.device_info_internal.sub_platform_type);
    w.i32(24, r.geometry_mounting.first_value);
    w.f32(25, r.geometry_mounting.second_value);
    w.f32(26, r.geometry_mounting.angle_deg);
    w.floats(27, r.geometry_mounting.offset_before);
    w.floats(30, r.geometry_mounting.offset_after);
    // Five reserved words, 33 to 37, close the 152-byte part.
    w.reserved(33, 5);
    // The four later texts are visited only when w.present holds for version 1 and the 168-byte
    // length. Otherwise they are neither written nor read.
    if (w.present(1, 168)) {
        w.text(38, r.device_info.integration_id);
        w.text(39, r.device_info.calibration_version);
        w.text(40, r.device_info.calibration_date);
        w.text(41, r.device_info.lot_id);
    }
}

// Named blobs (diagnostic images, log files): element array, then each name and its data.
template <class W, class N, class D> constexpr void named_blob(W &e, N &name, D &data) {
    e.text(0, name);
    e.data(1, data);
}

template <class C, class U> constexpr bool command_response(C &c, prp_command_enum_t command, U &u) {
    // Responses take their member through c.fresh, as property values do, so a decoder clears only
    // the member for the command it reads.
    switch (command) {
    case PRP_COMMAND_ENUM_DEVICE_CONNECT:
        device_connect_response(c, c.fresh(u.device_connect));
        return true;
    case PRP_COMMAND_ENUM_CUSTOM_COMMAND: id_and_data(c, c.fresh(u.custom_command)); return true;
    case PRP_COMMAND_ENUM_STREAM_START:
    case PRP_COMMAND_ENUM_STREAM_STOP: one_word(c, c.fresh(u.stream)); return true;
    case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START: {
        auto &r = u.property_notifications_start;
        // This response is two records: the property id, then the value's own record in
        // property_value's layout. fresh_head covers r apart from r.value, which is left to
        // property_value's c.fresh for the selected member.
        c.fresh_head(r, r.value);
        auto w = c.record(8, 8);
        w.id(1, r.property);
        // If the id record failed, stop before dispatching on an unread id. Returning true leaves
        // the failure in the codec's error, which the caller checks.
        if (!w.ok()) return true;
        // An id that property_value has no case for makes the whole response unknown.
        return property_value(c, r.property, r.value);
    }
    case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP: one_word(c, c.fresh(u.property)); return true;
    case PRP_COMMAND_ENUM_CUSTOM_STREAM_START:
    case PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP: one_word(c, c.fresh(u.custom_stream_id)); return true;
    case PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE: data_only(c, c.fresh(u.calibration_retrieve).data); return true;
    case PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE: {
        auto &r = c.fresh(u.diagnostic_images_retrieve);
        auto w = c.record(12, 12);
        // A 12-byte record with the array reference in words 1 and 2. Each image element is 12
        // bytes: the name text at word 0 and the data reference at 1 and 2. There are at most
        // PRP_MAX_DIAGNOSTIC_IMAGES images.
        w.array(1, r.image_count, PRP_MAX_DIAGNOSTIC_IMAGES, 12, [&](auto &e, uint32_t k) {
            named_blob(e, r.images[k].name, r.images[k].data);
            return true;
        });
        return true;
    }
    case PRP_COMMAND_ENUM_TIMESYNC: {
        auto &r = c.fresh(u.timesync);
        // 12 bytes: the 64-bit tracker timestamp fills words 1 and 2.
        auto w = c.record(12, 12);
        w.i64(1, r.timestamp_us);
        return true;
    }
    case PRP_COMMAND_ENUM_COMPOUND_STREAM_START:
    case PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP: one_word(c, c.fresh(u.compound_stream)); return true;
    case PRP_COMMAND_ENUM_LOGS_RETRIEVE: {
        auto &r = c.fresh(u.logs_retrieve);
        auto w = c.record(12, 12);
        // Same layout as the diagnostic images, bounded by PRP_MAX_LOG_FILES.
        w.array(1, r.file_count, PRP_MAX_LOG_FILES, 12, [&](auto &e, uint32_t k) {
            named_blob(e, r.files[k].name, r.files[k].data);
            return true;
        });
        return true;
    }
    // Only the status travels, as word 1 of an 8-byte record.
    case PRP_COMMAND_ENUM_FACE_ID_ENROLL: one_word(c, c.fresh(u.face_id_enroll).status); return true;
    default:
        // As with requests, commands below the count without a case carry an empty 4-byte record.
        if (uint32_t(command) >= PRP_COMMANDCOUNT) return false;
        c.record(4, 4); // commands without a response record
        return true;
    }
}

} // namespace prp_io

#endif
