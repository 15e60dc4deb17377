// The lmsp builders: one per message, each building with the context's flatbuffer builder and
// handing one frame to the send hook. Values that equal their field's default are left out, as
// readers take an absent field as its default.
#include "foundation/qivra_build.h"

#include <cstring>
#include <new>
#include <vector>

#include "client/lumora/lmsp_fields.h"
#include "client/lumora/lmsp_internal.h"

namespace {

using lmsp_fields::slot;
using fbb = flatbuffers::FlatBufferBuilder;
using table_offset = flatbuffers::Offset<void>;

// Passed as the unit name to every log_error call this file makes, alongside the caller's function
// name and line.
constexpr const char *unit = "service_protocol";

// One table under construction; children (strings, vectors, tables) are made before it starts.
class table {
public:
    // Starting the table in the constructor keeps it open from construction until end(). The
    // flatbuffers builder does not allow a string, vector or other table to be created while a
    // table is open, so every child offset must be made before a table object is constructed, as
    // all the helpers below do.
    explicit table(fbb &builder) : b_(builder), start_(builder.StartTable()) {}
    // AddElement writes nothing when the value equals the fallback. With the usual fallback 0, a
    // zero stays off the wire and reads back as the default. Callers pass another fallback where
    // the reader's default differs, as the head pose validity fields do with 1.
    table &u32(int id, uint32_t value, uint32_t fallback = 0) {
        b_.AddElement<uint32_t>(slot(id), value, fallback);
        return *this;
    }
    // Compared against 0, so a zero byte is left out.
    table &u8(int id, uint8_t value) {
        b_.AddElement<uint8_t>(slot(id), value, 0);
        return *this;
    }
    // True goes out as the byte 1; false matches the default and adds nothing.
    table &flag(int id, bool set) { return u8(id, set ? 1 : 0); }
    // 0.0 and -0.0 both compare equal to the default, so neither is written.
    table &f32(int id, float value) {
        b_.AddElement<float>(slot(id), value, 0.0f);
        return *this;
    }
    // The child must already be finished, and it must come from the same builder as this table.
    table &ref(int id, table_offset child) {
        b_.AddOffset(slot(id), child);
        return *this;
    }
    // Casting through uint64_t keeps the bit pattern of negative values. For example, -1 gives
    // 0xFFFFFFFF in both halves, while 5 gives high 0 (omitted) and low 5. A timestamp of 0 adds
    // no fields at all.
    table &timestamp(int high_id, int low_id, int64_t value) {
        const uint64_t bits = uint64_t(value);
        return u32(high_id, uint32_t(bits >> 32)).u32(low_id, uint32_t(bits));
    }
    // EndTable closes the table opened in the constructor, using the start_ recorded there. The
    // returned offset is what a parent passes to ref.
    table_offset end() { return table_offset(b_.EndTable(start_)); }

private:
    // Held by reference: the table does not own the builder, which belongs to the context.
    fbb &b_;
    // The position StartTable returned; EndTable needs it to lay out the vtable.
    flatbuffers::uoffset_t start_;
};

// strnlen stops at limit, so a fixed-size char array with no terminating NUL yields at most limit
// bytes instead of being read past its end. For example, a 32-byte field holding "abc" followed by
// NULs gives a 3-byte string.
table_offset text(fbb &b, const char *value, size_t limit) {
    return table_offset(b.CreateString(value, strnlen(value, limit)).o);
}
// Needs a NUL-terminated value; the public builders refuse a null pointer through
// arguments_present before this runs.
table_offset text(fbb &b, const char *value) { return table_offset(b.CreateString(value).o); }

// Element i goes to field i of a fresh table, not into a flatbuffers vector. A zero element is
// omitted and reads back as 0.0. A count of 0 or less gives an empty table.
table_offset floats(fbb &b, const float *values, int count) {
    table t(b);
    for (int i = 0; i < count; ++i) t.f32(i, values[i]);
    return t.end();
}
// Reads exactly three floats (vec3) or two floats (vec2) from the pointer.
table_offset vec3(fbb &b, const float value[3]) { return floats(b, value, 3); }
table_offset vec2(fbb &b, const float value[2]) { return floats(b, value, 2); }

// Puts the two halves at fields 0 and 1 of a table of their own, for messages that hold a
// timestamp as a child rather than as inline fields.
table_offset timestamp64(fbb &b, int64_t value) { return table(b).timestamp(0, 1, value).end(); }

// Writes a vector of offsets in the given order; every table in items must be finished before this
// call.
table_offset table_vector(fbb &b, const std::vector<table_offset> &items) {
    return table_offset(b.CreateVector(items).o);
}

// Enumeration rules of the writer.
uint32_t result_to_wire(lmsp_op_error_t result) { return uint32_t(result) <= 7 ? uint32_t(result) : 1; }
// kind_to_wire passes 1 to 3 through and turns anything else, negatives included, into 0, which is
// then omitted. result_to_wire above works the same way: 0 to 7 pass through, and anything larger
// becomes 1, including a negative result that wraps when cast.
uint32_t kind_to_wire(int kind) { return kind >= 1 && kind <= 3 ? uint32_t(kind) : 0; }
// 0 to 2 pass through; anything larger becomes 1.
uint32_t change_to_wire(uint32_t change) { return change <= 2 ? change : 1; }
// Only 1 and 2 are kept. Any other value becomes 0 and is therefore omitted.
uint32_t profile_value_to_wire(uint32_t value) { return value == 1 || value == 2 ? value : 0; }
// 1 to 14 pass through; anything else becomes 0.
uint32_t stream_to_wire(int stream) { return stream >= 1 && stream <= 14 ? uint32_t(stream) : 0; }
// Shifts 1 to 8 down by one, so stream 1 goes out as 0 (omitted, reads back as the default) and
// stream 8 goes out as 7. Any other stream becomes 0xFFFFFFFF, which differs from the default and
// so is written.
uint32_t stream_command_to_wire(int stream) { return stream >= 1 && stream <= 8 ? uint32_t(stream - 1) : 0xFFFFFFFFu; }
// Property 1 becomes 0 and is omitted; property 2 becomes 1. Any other value is written as
// 0xFFFFFFFF.
uint32_t property_to_wire(int property) {
    if (property == 1) return 0;
    if (property == 2) return 1;
    return 0xFFFFFFFFu;
}

// The steps every builder shares: refusals, the root table, framing and the reset. A builder's
// own part makes the member table and returns it.
template <class MakeMember>
int build(lmsp_context_t *context, const char *function, int line, uint32_t id, bool arguments_present,
          lmsp_send_hook_t send, void *user, uint8_t member, MakeMember &&make_member) {
    // A null context is refused before anything else, with no log entry.
    if (context == nullptr) return LMSP_ERROR_INVALID_PARAMETER;
    // A missing hook or missing pointer arguments are logged under the caller's function name and
    // line. In that case the builder is not touched.
    if (send == nullptr || !arguments_present) {
        lmsp_internal::log_error(context, LMSP_ERROR_INVALID_PARAMETER, unit, line, function);
        return LMSP_ERROR_INVALID_PARAMETER;
    }
    // Called before the builder is used, so every allocation in this build comes after it.
    lmsp_internal::use_context_allocator(context);
    // The builder belongs to the context and is reused by every message built on it. A build that
    // finishes, or that fails with bad_alloc, leaves it cleared or reset.
    fbb &b = context->builder;
    // Stays false if anything below throws, so a failed allocation ends in the same logged error
    // as a failed send.
    bool sent = false;
    try {
        // The member body comes first because the root table may not be open while its children
        // are built.
        const table_offset body = make_member(b);
        table root(b);
        // The root holds the request id at field 0, the member's union type at field 1 and the
        // body at field 2. An id of 0 is omitted as a default.
        root.u32(0, id).u8(1, member).ref(2, body);
        b.Finish(root.end());
        // Its bool result is the only success signal. Either way, the builder is emptied right
        // after.
        sent = lmsp_internal::frame_and_send(context, send, user);
        // A large message's room goes with it; the builder's first block comes again on demand.
        if (b.GetSize() > LMSP_BUFFER_KEPT)
            b.Reset();
        else
            b.Clear();
    } catch (const std::bad_alloc &) {
        // The builder may be half way through a table: drop its memory and start clean.
        b.Reset();
    }
    // Reached both when the hook reports a failed send and after bad_alloc; both are reported as
    // an invalid parameter.
    if (!sent) {
        lmsp_internal::log_error(context, LMSP_ERROR_INVALID_PARAMETER, unit, line, function);
        return LMSP_ERROR_INVALID_PARAMETER;
    }
    return LMSP_ERROR_NO_ERROR;
}

// The body is an empty table, so the frame carries only the id, the member type and an empty body.
int build_empty(lmsp_context_t *context, const char *function, int line, uint32_t id, uint8_t member,
                lmsp_send_hook_t send, void *user) {
    return build(context, function, line, id, true, send, user, member, [](fbb &b) { return table(b).end(); });
}

// A single-field body; a result of 0 is omitted like any default.
int build_result(lmsp_context_t *context, const char *function, int line, uint32_t id, uint8_t member,
                 lmsp_op_error_t result, lmsp_send_hook_t send, void *user) {
    return build(context, function, line, id, true, send, user, member,
                 [&](fbb &b) { return table(b).u32(0, result_to_wire(result)).end(); });
}

// Shared by both head pose subscriptions, which differ only in the member number they pass.
int build_headpose(lmsp_context_t *context, const char *function, int line, uint32_t id, uint8_t member,
                   int64_t timestamp, const float position[3], const float rotation[3], int position_validity,
                   const int rotation_validity[3], lmsp_send_hook_t send, void *user) {
    // All three arrays are required, and each is read for exactly three elements.
    const bool present = position != nullptr && rotation != nullptr && rotation_validity != nullptr;
    return build(context, function, line, id, present, send, user, member, [&](fbb &b) {
        table t(b);
        // Field layout: 0 and 1 hold the timestamp halves, 2 to 4 the position, 5 to 7 the
        // rotation, 8 the position validity and 9 to 11 the rotation validities.
        t.timestamp(0, 1, timestamp);
        for (int i = 0; i < 3; ++i) t.f32(2 + i, position[i]).f32(5 + i, rotation[i]);
        // Fallback 1 here: a validity of 1 is omitted and reads back as 1, while 0 or any other
        // value is written. A negative validity is written as its uint32_t bit pattern.
        t.u32(8, uint32_t(position_validity), 1);
        for (int i = 0; i < 3; ++i) t.u32(9 + i, uint32_t(rotation_validity[i]), 1);
        return t.end();
    });
}

// The name string is bounded by the size of the text array and is built before the table that
// refers to it.
table_offset text_value(fbb &b, const lmsp_text_value_t &value) {
    const table_offset name = text(b, value.text, sizeof value.text);
    return table(b).ref(0, name).u32(1, value.first_value).u32(2, value.second_value).end();
}

// The nine floats are read as three points starting at indices 0, 3 and 6, each in its own
// three-field table.
table_offset display_area(fbb &b, const float corners[9]) {
    const table_offset first = vec3(b, corners), second = vec3(b, corners + 3), third = vec3(b, corners + 6);
    return table(b).ref(0, first).ref(1, second).ref(2, third).end();
}

// A property value: its union type (0 for a property no member stands for) and its table.
struct property_member {
    // Holds LMSP_PROPERTY_* constants, used directly as the union type on the wire.
    uint8_t type;
    table_offset value;
};
// Any property other than the text value is built as a display area, so callers must first check
// known_property. Both builders that call this do that through arguments_present.
property_member property_value(fbb &b, int property, const lmsp_property_value_t &value) {
    if (property == LMSP_PROPERTY_TEXT_VALUE) return {LMSP_PROPERTY_TEXT_VALUE, text_value(b, value.text_value)};
    return {LMSP_PROPERTY_DISPLAY_AREA, display_area(b, value.display_area)};
}
bool known_property(int property) {
    return property == LMSP_PROPERTY_TEXT_VALUE || property == LMSP_PROPERTY_DISPLAY_AREA;
}

// The name is bounded by its array. Both values are reduced to 0, 1 or 2 by profile_value_to_wire.
table_offset profile(fbb &b, const lmsp_profile_t &entry) {
    const table_offset name = text(b, entry.name, sizeof entry.name);
    return table(b)
        .ref(0, name)
        .u32(1, profile_value_to_wire(entry.first_value))
        .u32(2, profile_value_to_wire(entry.second_value))
        .end();
}

// Builds from the deepest child up: the numbers table, the name string, the details table, the url
// and five text strings, then the entry table that refers to them.
table_offset device_info(fbb &b, const lmsp_device_entry_t &entry) {
    const lmsp_device_details_t &details = entry.details;
    // The four numbers go to fields 0 to 3 of their own table; zeros are omitted.
    const table_offset numbers = table(b)
                                     .u32(0, details.numbers[0])
                                     .u32(1, details.numbers[1])
                                     .u32(2, details.numbers[2])
                                     .u32(3, details.numbers[3])
                                     .end();
    const table_offset name = text(b, details.name, sizeof details.name);
    // The flag is written as 1 only when it is exactly 1; any other value becomes 0 and is
    // omitted.
    const table_offset details_table = table(b)
                                           .ref(0, name)
                                           .u32(1, details.first_number)
                                           .u32(2, details.second_number)
                                           .u32(3, details.flag == 1 ? 1 : 0)
                                           .ref(4, numbers)
                                           .end();
    const table_offset url = text(b, entry.device_url, sizeof entry.device_url);
    // Each string is bounded by the size of its own array.
    const table_offset t1 = text(b, entry.text_1, sizeof entry.text_1), t2 = text(b, entry.text_2, sizeof entry.text_2),
                       t3 = text(b, entry.text_3, sizeof entry.text_3), t4 = text(b, entry.text_4, sizeof entry.text_4),
                       t5 = text(b, entry.text_5, sizeof entry.text_5);
    // Kind is reduced to 0 to 3, and readiness is capped at 7 by the exported conversion below.
    return table(b)
        .ref(0, url)
        .ref(1, t1)
        .ref(2, t2)
        .ref(3, t3)
        .ref(4, t4)
        .ref(5, t5)
        .u32(6, kind_to_wire(entry.kind))
        .ref(7, details_table)
        .u32(8, flatbuf_device_readiness_from_lmsp_device_readiness(uint32_t(entry.readiness)))
        .end();
}

// The three vectors are made before the eye table. Each validity is a bool flag, omitted when
// false.
table_offset wearable_eye(fbb &b, const lmsp_wearable_eye_t &eye) {
    const table_offset origin = vec3(b, eye.gaze_origin), direction = vec3(b, eye.gaze_direction),
                       pupil = vec2(b, eye.pupil_position);
    return table(b)
        .flag(0, eye.gaze_origin_validity)
        .ref(1, origin)
        .flag(2, eye.gaze_direction_validity)
        .ref(3, direction)
        .flag(4, eye.pupil_diameter_validity)
        .f32(5, eye.pupil_diameter)
        .flag(6, eye.eye_openness_validity)
        .f32(7, eye.eye_openness)
        .flag(8, eye.pupil_position_validity)
        .ref(9, pupil)
        .end();
}

// Builds two timestamp tables, two eye tables (eyes[0] and eyes[1]) and the combined origin and
// direction vectors before opening the record table.
table_offset wearable(fbb &b, const lmsp_wearable_t &w) {
    const table_offset first = timestamp64(b, w.first_timestamp), second = timestamp64(b, w.second_timestamp);
    const table_offset eye0 = wearable_eye(b, w.eyes[0]), eye1 = wearable_eye(b, w.eyes[1]);
    const table_offset origin = vec3(b, w.combined_origin), direction = vec3(b, w.combined_direction);
    return table(b)
        .ref(0, first)
        .ref(1, second)
        .u32(2, w.first_counter)
        .u32(3, w.second_counter)
        .ref(4, eye0)
        .ref(5, eye1)
        .flag(6, w.combined_origin_validity)
        .ref(7, origin)
        .flag(8, w.combined_direction_validity)
        .ref(9, direction)
        .end();
}

// Five vectors are made first. Here gaze_validity is the one flag covering both origin and
// direction.
table_offset advanced_gaze_eye(fbb &b, const lmsp_advanced_gaze_eye_t &eye) {
    const table_offset origin = vec3(b, eye.gaze_origin), direction = vec3(b, eye.gaze_direction),
                       position = vec3(b, eye.position), position_2d = vec2(b, eye.position_2d),
                       point = vec3(b, eye.point);
    return table(b)
        .flag(0, eye.gaze_validity)
        .ref(1, origin)
        .ref(2, direction)
        .flag(3, eye.position_validity)
        .ref(4, position)
        .ref(5, position_2d)
        .flag(6, eye.point_validity)
        .ref(7, point)
        .flag(8, eye.pupil_validity)
        .f32(9, eye.pupil_diameter)
        .end();
}

// Two timestamp tables and two eye tables are finished before the record table is opened.
table_offset advanced_gaze(fbb &b, const lmsp_advanced_gaze_t &g) {
    const table_offset first = timestamp64(b, g.first_timestamp), second = timestamp64(b, g.second_timestamp);
    const table_offset eye0 = advanced_gaze_eye(b, g.eyes[0]), eye1 = advanced_gaze_eye(b, g.eyes[1]);
    return table(b).ref(0, first).ref(1, second).ref(2, eye0).ref(3, eye1).end();
}

// A count of 0 or less gives an empty vector, and streams is not read. This matches the presence
// check in lmsp_request_notify_stream_status.
table_offset stream_ids(fbb &b, const lmsp_stream_t *streams, int count) {
    std::vector<uint32_t> ids(size_t(count > 0 ? count : 0));
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = stream_to_wire(streams[i]);
    return table_offset(b.CreateVector(ids).o);
}

// Requests and responses differ in layout. A response puts the result at field 0, the command at 1
// and the stream table at 2; a request puts the command at 0 and the stream table at 1.
int build_command_stream(lmsp_context_t *context, const char *function, int line, uint32_t id, bool response,
                         lmsp_op_error_t result, uint8_t command, int stream, lmsp_send_hook_t send, void *user) {
    const uint8_t member = response ? lmsp_fields::response_command_stream : lmsp_fields::request_command_stream;
    return build(context, function, line, id, true, send, user, member, [&](fbb &b) {
        // The stream table is finished before t is opened.
        const table_offset value = table(b).u32(0, stream_command_to_wire(stream)).end();
        table t(b);
        // Only responses write the result; the request wrappers pass LMSP_OP_ERROR_NO_ERROR, which
        // is not read.
        if (response) return t.u32(0, result_to_wire(result)).u8(1, command).ref(2, value).end();
        return t.u8(0, command).ref(1, value).end();
    });
}

} // namespace

extern "C" {

// Values above 7 are capped to 7 rather than set to 0.
uint32_t flatbuf_device_readiness_from_lmsp_device_readiness(uint32_t readiness) {
    return readiness <= 7 ? readiness : 7;
}
// Values above 7 become 3.
uint32_t flatbuf_config_tool_from_lmsp_config_tool(uint32_t tool) { return tool <= 7 ? tool : 3; }
// Only 1 and 2 pass through; anything else becomes 0 and is omitted.
uint32_t flatbuffer_user_presence_status_from_lmsp_user_presence_status(uint32_t status) {
    return status == 1 || status == 2 ? status : 0;
}

// #name gives log_error the exported function's own name, and __LINE__ gives the line where the
// macro is expanded. number becomes the root's member union type.
#define EMPTY_BUILDER(name, number)                                                                                \
    int name(lmsp_context_t *context, uint32_t id, lmsp_send_hook_t send, void *user) {                            \
        return build_empty(context, #name, __LINE__, id, number, send, user);                                      \
    }
// Same as EMPTY_BUILDER, except the body carries the result converted by result_to_wire.
#define RESULT_BUILDER(name, number)                                                                               \
    int name(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result, lmsp_send_hook_t send, void *user) {    \
        return build_result(context, #name, __LINE__, id, number, result, send, user);                             \
    }

// Each line defines one exported function. The number is the member union type written at root
// field 1, so it must match what the reader expects.
EMPTY_BUILDER(lmsp_request_headpose_start, 4)
EMPTY_BUILDER(lmsp_request_headpose_stop, 6)
EMPTY_BUILDER(lmsp_request_get_display_info, 9)
EMPTY_BUILDER(lmsp_request_gaze_point_start, 11)
EMPTY_BUILDER(lmsp_request_gaze_point_stop, 13)
EMPTY_BUILDER(lmsp_request_list_devices, 16)
EMPTY_BUILDER(lmsp_request_list_profiles, 20)
EMPTY_BUILDER(lmsp_request_get_current_profile, 22)
EMPTY_BUILDER(lmsp_response_notify_stream_status, 27)
EMPTY_BUILDER(lmsp_request_wearable_start, 28)
EMPTY_BUILDER(lmsp_request_wearable_stop, 30)
EMPTY_BUILDER(lmsp_request_device_list_changes_start, 33)
EMPTY_BUILDER(lmsp_request_device_list_changes_stop, 35)
EMPTY_BUILDER(lmsp_request_user_presence_start, 40)
EMPTY_BUILDER(lmsp_request_user_presence_stop, 42)
EMPTY_BUILDER(lmsp_request_head_pose_v2_start, 45)
EMPTY_BUILDER(lmsp_request_head_pose_v2_stop, 47)

RESULT_BUILDER(lmsp_signal_invalid_operation, 1)
RESULT_BUILDER(lmsp_response_headpose_start, 5)
RESULT_BUILDER(lmsp_response_headpose_stop, 7)
RESULT_BUILDER(lmsp_response_gaze_point_start, 12)
RESULT_BUILDER(lmsp_response_gaze_point_stop, 14)
RESULT_BUILDER(lmsp_response_launch_config_tool, 19)
RESULT_BUILDER(lmsp_response_set_current_profile, 25)
RESULT_BUILDER(lmsp_response_wearable_start, 29)
RESULT_BUILDER(lmsp_response_wearable_stop, 31)
RESULT_BUILDER(lmsp_response_device_list_changes_start, 34)
RESULT_BUILDER(lmsp_response_device_list_changes_stop, 36)
RESULT_BUILDER(lmsp_response_set_fw_upgrade_allowed, 39)
RESULT_BUILDER(lmsp_response_user_presence_start, 41)
RESULT_BUILDER(lmsp_response_user_presence_stop, 43)
RESULT_BUILDER(lmsp_response_head_pose_v2_start, 46)
RESULT_BUILDER(lmsp_response_head_pose_v2_stop, 48)
RESULT_BUILDER(lmsp_response_send_statistics, 51)

#undef EMPTY_BUILDER
#undef RESULT_BUILDER

int lmsp_request_initialize(lmsp_context_t *context, uint32_t id, const char *device_url, uint32_t client_id,
                            lmsp_send_hook_t send, void *user) {
    // device_url is required and is read up to its terminating NUL, with no length limit.
    return build(context, __func__, __LINE__, id, device_url != nullptr, send, user, lmsp_fields::request_initialize,
                 [&](fbb &b) {
                     const table_offset url = text(b, device_url);
                     return table(b).ref(0, url).u32(1, client_id).end();
                 });
}

int lmsp_response_initialize(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result,
                             const uint32_t flags[LMSP_FEATURE_FLAG_COUNT], lmsp_send_hook_t send, void *user) {
    return build(context, __func__, __LINE__, id, flags != nullptr, send, user, lmsp_fields::response_initialize,
                 [&](fbb &b) {
                     table t(b);
                     t.u32(0, result_to_wire(result));
                     // Flag i goes to the field listed at feature_flag_fields[i]. Only the low
                     // eight bits of each value are kept, and a 0 byte is omitted.
                     for (int i = 0; i < LMSP_FEATURE_FLAG_COUNT; ++i)
                         t.u8(lmsp_fields::feature_flag_fields[i], uint8_t(flags[i]));
                     return t.end();
                 });
}

int lmsp_subscription_headpose(lmsp_context_t *context, uint32_t id, int64_t timestamp, const float position[3],
                               const float rotation[3], int position_validity, const int rotation_validity[3],
                               lmsp_send_hook_t send, void *user) {
    // Same layout as lmsp_subscription_head_pose_v2; only the member differs.
    return build_headpose(context, __func__, __LINE__, id, lmsp_fields::subscription_headpose, timestamp, position,
                          rotation, position_validity, rotation_validity, send, user);
}

int lmsp_subscription_head_pose_v2(lmsp_context_t *context, uint32_t id, int64_t timestamp, const float position[3],
                                   const float rotation[3], int position_validity, const int rotation_validity[3],
                                   lmsp_send_hook_t send, void *user) {
    return build_headpose(context, __func__, __LINE__, id, lmsp_fields::subscription_head_pose_v2, timestamp,
                          position, rotation, position_validity, rotation_validity, send, user);
}

int lmsp_response_get_display_info(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result,
                                   const char *display_name, uint32_t first_number, uint32_t second_number,
                                   lmsp_send_hook_t send, void *user) {
    // The name is read up to its NUL. Both numbers are written as given, with 0 omitted.
    return build(context, __func__, __LINE__, id, display_name != nullptr, send, user,
                 lmsp_fields::response_get_display_info, [&](fbb &b) {
                     const table_offset name = text(b, display_name);
                     return table(b)
                         .u32(0, result_to_wire(result))
                         .ref(1, name)
                         .u32(2, first_number)
                         .u32(3, second_number)
                         .end();
                 });
}

int lmsp_subscription_gaze_point(lmsp_context_t *context, uint32_t id, int validity, int64_t timestamp, float x,
                                 float y, lmsp_send_hook_t send, void *user) {
    // Takes no pointer arguments, so only a null context or a missing hook is refused.
    return build(context, __func__, __LINE__, id, true, send, user, lmsp_fields::subscription_gaze_point,
                 [&](fbb &b) {
                     // A validity of exactly 1 is written; anything else becomes 0 and is omitted.
                     // The coordinates go to fields 3 and 4.
                     return table(b).u32(0, validity == 1 ? 1 : 0).timestamp(1, 2, timestamp).f32(3, x).f32(4, y).end();
                 });
}

int lmsp_legacy_subscription_wearable(lmsp_context_t *context, uint32_t id, int64_t timestamp, int first_validity,
                                      const float first[3], int second_validity, const float second[3],
                                      lmsp_send_hook_t send, void *user) {
    return build(context, __func__, __LINE__, id, first != nullptr && second != nullptr, send, user,
                 lmsp_fields::legacy_subscription_wearable, [&](fbb &b) {
                     table t(b);
                     // Field 2 holds the first validity and field 6 the second; each is 1 only
                     // when the input is exactly 1.
                     t.timestamp(0, 1, timestamp).u32(2, first_validity == 1 ? 1 : 0);
                     t.u32(6, second_validity == 1 ? 1 : 0);
                     // The first vector goes to fields 3 to 5 and the second to fields 7 to 9.
                     for (int i = 0; i < 3; ++i) t.f32(3 + i, first[i]).f32(7 + i, second[i]);
                     return t.end();
                 });
}

int lmsp_response_list_devices(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result,
                               const lmsp_device_entry_t *devices, int count, lmsp_send_hook_t send, void *user) {
    // devices may be null when count is 0 or less. In that case the list is still written, as an
    // empty vector.
    return build(context, __func__, __LINE__, id, count <= 0 || devices != nullptr, send, user,
                 lmsp_fields::response_list_devices, [&](fbb &b) {
                     std::vector<table_offset> items;
                     // Each entry's subtree is finished before the next one starts, and the vector
                     // keeps their offsets in input order.
                     for (int i = 0; i < count; ++i) items.push_back(device_info(b, devices[i]));
                     const table_offset list = table_vector(b, items);
                     return table(b).u32(0, result_to_wire(result)).ref(1, list).end();
                 });
}

int lmsp_request_launch_config_tool(lmsp_context_t *context, uint32_t id, uint32_t tool, lmsp_send_hook_t send,
                                    void *user) {
    return build(context, __func__, __LINE__, id, true, send, user, lmsp_fields::request_launch_config_tool,
                 [&](fbb &b) { return table(b).u32(0, flatbuf_config_tool_from_lmsp_config_tool(tool)).end(); });
}

int lmsp_response_list_profiles(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result,
                                const lmsp_profile_t *profiles, int count, lmsp_send_hook_t send, void *user) {
    // Same shape as the device list: profiles may be null only when count is 0 or less.
    return build(context, __func__, __LINE__, id, count <= 0 || profiles != nullptr, send, user,
                 lmsp_fields::response_list_profiles, [&](fbb &b) {
                     std::vector<table_offset> items;
                     for (int i = 0; i < count; ++i) items.push_back(profile(b, profiles[i]));
                     const table_offset list = table_vector(b, items);
                     return table(b).u32(0, result_to_wire(result)).ref(1, list).end();
                 });
}

int lmsp_response_get_current_profile(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result,
                                      const lmsp_profile_t *entry, lmsp_send_hook_t send, void *user) {
    // entry must be non-null, because it is dereferenced inside the lambda.
    return build(context, __func__, __LINE__, id, entry != nullptr, send, user,
                 lmsp_fields::response_get_current_profile, [&](fbb &b) {
                     const table_offset value = profile(b, *entry);
                     return table(b).u32(0, result_to_wire(result)).ref(1, value).end();
                 });
}

int lmsp_request_set_current_profile(lmsp_context_t *context, uint32_t id, const lmsp_profile_t *entry,
                                     lmsp_send_hook_t send, void *user) {
    return build(context, __func__, __LINE__, id, entry != nullptr, send, user,
                 lmsp_fields::request_set_current_profile, [&](fbb &b) {
                     const table_offset value = profile(b, *entry);
                     return table(b).ref(0, value).end();
                 });
}

int lmsp_request_notify_stream_status(lmsp_context_t *context, uint32_t id, const lmsp_stream_t *started,
                                      int started_count, const lmsp_stream_t *stopped, int stopped_count,
                                      lmsp_send_hook_t send, void *user) {
    // Each list pointer may be null only when its own count is 0 or less.
    const bool present = (started_count <= 0 || started != nullptr) && (stopped_count <= 0 || stopped != nullptr);
    return build(context, __func__, __LINE__, id, present, send, user, lmsp_fields::request_notify_stream_status,
                 [&](fbb &b) {
                     // Both lists go out even when empty, so the service always sees both.
                     const table_offset on = stream_ids(b, started, started_count);
                     const table_offset off = stream_ids(b, stopped, stopped_count);
                     return table(b).ref(0, on).ref(1, off).end();
                 });
}

// Takes the timestamp before the id, unlike the other builders.
int lmsp_subscription_device_list_change(lmsp_context_t *context, int64_t timestamp, uint32_t id,
                                         const char *device_url, uint32_t change, uint32_t readiness,
                                         lmsp_send_hook_t send, void *user) {
    return build(context, __func__, __LINE__, id, device_url != nullptr, send, user,
                 lmsp_fields::subscription_device_list_change, [&](fbb &b) {
                     const table_offset url = text(b, device_url);
                     // Field layout: 0 and 1 hold the timestamp halves, 2 the url, 3 the change
                     // kind and 4 the capped readiness.
                     return table(b)
                         .timestamp(0, 1, timestamp)
                         .ref(2, url)
                         .u32(3, change_to_wire(change))
                         .u32(4, flatbuf_device_readiness_from_lmsp_device_readiness(readiness))
                         .end();
                 });
}

int lmsp_request_set_fw_upgrade_allowed(lmsp_context_t *context, uint32_t id, bool allowed, lmsp_send_hook_t send,
                                        void *user) {
    // false is omitted and reads back as the default.
    return build(context, __func__, __LINE__, id, true, send, user, lmsp_fields::request_set_fw_upgrade_allowed,
                 [&](fbb &b) { return table(b).flag(0, allowed).end(); });
}

int lmsp_subscription_user_presence(lmsp_context_t *context, uint32_t id, int64_t timestamp, uint32_t status,
                                    lmsp_send_hook_t send, void *user) {
    return build(context, __func__, __LINE__, id, true, send, user, lmsp_fields::subscription_user_presence,
                 [&](fbb &b) {
                     // Status values other than 1 and 2 become 0 and are omitted.
                     return table(b)
                         .timestamp(0, 1, timestamp)
                         .u32(2, flatbuffer_user_presence_status_from_lmsp_user_presence_status(status))
                         .end();
                 });
}

int lmsp_request_send_statistics(lmsp_context_t *context, uint32_t id, const char *first_text,
                                 const char *second_text, lmsp_send_hook_t send, void *user) {
    // Both strings are required, and each is read up to its NUL.
    return build(context, __func__, __LINE__, id, first_text != nullptr && second_text != nullptr, send, user,
                 lmsp_fields::request_send_statistics, [&](fbb &b) {
                     const table_offset first = text(b, first_text), second = text(b, second_text);
                     return table(b).ref(0, first).ref(1, second).end();
                 });
}

int lmsp_subscription_wearable(lmsp_context_t *context, uint32_t id, const lmsp_wearable_t *record,
                               lmsp_send_hook_t send, void *user) {
    // This and the advanced gaze builder share the stream_data member. Inner field 0 holds the
    // record's type and field 1 holds the record table.
    return build(context, __func__, __LINE__, id, record != nullptr, send, user, lmsp_fields::stream_data,
                 [&](fbb &b) {
                     const table_offset value = wearable(b, *record);
                     return table(b).u8(0, lmsp_fields::stream_data_wearable).ref(1, value).end();
                 });
}

int lmsp_subscription_advanced_gaze(lmsp_context_t *context, uint32_t id, const lmsp_advanced_gaze_t *record,
                                    lmsp_send_hook_t send, void *user) {
    return build(context, __func__, __LINE__, id, record != nullptr, send, user, lmsp_fields::stream_data,
                 [&](fbb &b) {
                     const table_offset value = advanced_gaze(b, *record);
                     return table(b).u8(0, lmsp_fields::stream_data_advanced_gaze).ref(1, value).end();
                 });
}

int lmsp_request_property_set(lmsp_context_t *context, uint32_t id, int property, const lmsp_property_value_t *value,
                              lmsp_send_hook_t send, void *user) {
    // An unknown property is refused up front, so property_value is never asked to build one.
    return build(context, __func__, __LINE__, id, value != nullptr && known_property(property), send, user,
                 lmsp_fields::request_property_set, [&](fbb &b) {
                     const property_member member = property_value(b, property, *value);
                     return table(b).u8(0, member.type).ref(1, member.value).end();
                 });
}

int lmsp_response_property_set(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result, int property,
                               lmsp_send_hook_t send, void *user) {
    // Builds the result and the mapped property, with no value table.
    return build(context, __func__, __LINE__, id, true, send, user, lmsp_fields::response_property_set,
                 [&](fbb &b) { return table(b).u32(0, result_to_wire(result)).u32(1, property_to_wire(property)).end(); });
}

int lmsp_request_property_get(lmsp_context_t *context, uint32_t id, int property, lmsp_send_hook_t send, void *user) {
    // An unknown property is still sent, as 0xFFFFFFFF.
    return build(context, __func__, __LINE__, id, true, send, user, lmsp_fields::request_property_get,
                 [&](fbb &b) { return table(b).u32(0, property_to_wire(property)).end(); });
}

int lmsp_response_property_get(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result, int property,
                               const lmsp_property_value_t *value, lmsp_send_hook_t send, void *user) {
    // Same check as the property set builder: both a value and a known property are required.
    return build(context, __func__, __LINE__, id, value != nullptr && known_property(property), send, user,
                 lmsp_fields::response_property_get, [&](fbb &b) {
                     const property_member member = property_value(b, property, *value);
                     return table(b).u32(0, result_to_wire(result)).u8(1, member.type).ref(2, member.value).end();
                 });
}

int lmsp_response_property_get_display_area(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result,
                                            const float corners[9], lmsp_send_hook_t send, void *user) {
    // Writes the display area type directly, so no property argument is needed. corners is read
    // for nine floats.
    return build(context, __func__, __LINE__, id, corners != nullptr, send, user, lmsp_fields::response_property_get,
                 [&](fbb &b) {
                     const table_offset value = display_area(b, corners);
                     return table(b).u32(0, result_to_wire(result)).u8(1, LMSP_PROPERTY_DISPLAY_AREA).ref(2, value).end();
                 });
}

int lmsp_request_command_stream_start(lmsp_context_t *context, uint32_t id, int stream, lmsp_send_hook_t send,
                                      void *user) {
    // The request variants pass LMSP_OP_ERROR_NO_ERROR, since a request's layout has no result
    // field.
    return build_command_stream(context, __func__, __LINE__, id, false, LMSP_OP_ERROR_NO_ERROR,
                                lmsp_fields::command_stream_start, stream, send, user);
}

int lmsp_request_command_stream_stop(lmsp_context_t *context, uint32_t id, int stream, lmsp_send_hook_t send,
                                     void *user) {
    return build_command_stream(context, __func__, __LINE__, id, false, LMSP_OP_ERROR_NO_ERROR,
                                lmsp_fields::command_stream_stop, stream, send, user);
}

int lmsp_response_command_stream_start(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result, int stream,
                                       lmsp_send_hook_t send, void *user) {
    // Response variants write the given result ahead of the command and the stream table.
    return build_command_stream(context, __func__, __LINE__, id, true, result, lmsp_fields::command_stream_start,
                                stream, send, user);
}

int lmsp_response_command_stream_stop(lmsp_context_t *context, uint32_t id, lmsp_op_error_t result, int stream,
                                      lmsp_send_hook_t send, void *user) {
    return build_command_stream(context, __func__, __LINE__, id, true, result, lmsp_fields::command_stream_stop,
                                stream, send, user);
}

} // extern "C"
