// The lmsp parser: reassembles frames in the context's receive buffer, verifies each body
// against the schema and hands one message record per frame to the caller's callback.
#include "foundation/qivra_build.h"

#include <cstring>

#include "client/lumora/lmsp_fields.h"
#include "client/lumora/lmsp_generated.h"
#include "client/lumora/lmsp_internal.h"

namespace {

using lmsp_fields::slot;

// Unit and function names that every error this parser logs carries along with the source line.
constexpr const char *parser_unit = "service_protocol_parser";
constexpr const char *parse_function = "lmsp_parse_message";

// Reads a verified table by field id; an absent table reads every field as its default, so a
// message whose nested table is missing is delivered with default values.
class reader {
public:
    // A null table is allowed: every getter then returns its default, so absent nested tables and
    // absent members read as zeros without any check at the call site.
    explicit reader(const flatbuffers::Table *table) : table_(table) {}
    // Fields are addressed by schema field id; slot() turns the id into the table's field offset,
    // and `fallback` is what an absent scalar reads as (the headpose validities pass 1).
    uint32_t u32(int id, uint32_t fallback = 0) const {
        return table_ != nullptr ? table_->GetField<uint32_t>(slot(id), fallback) : fallback;
    }
    uint8_t u8(int id) const { return table_ != nullptr ? table_->GetField<uint8_t>(slot(id), 0) : 0; }
    bool flag(int id) const { return u8(id) != 0; }
    float f32(int id) const { return table_ != nullptr ? table_->GetField<float>(slot(id), 0.0f) : 0.0f; }
    // Joins two 32-bit fields into one 64-bit value, high word first: high 0x1 and low 0x2 give
    // 0x100000002.
    int64_t timestamp(int high_id, int low_id) const {
        return int64_t((uint64_t(u32(high_id)) << 32) | u32(low_id));
    }
    // sub() on an absent table yields another absent table, so a missing branch anywhere along a
    // chain reads down to defaults.
    reader sub(int id) const { return reader(pointer<flatbuffers::Table>(id)); }
    const flatbuffers::String *string(int id) const { return pointer<flatbuffers::String>(id); }
    // The pointer points into the verified frame in the receive buffer, so it is readable only
    // until the frame is moved out after the callback returns.
    const char *c_str(int id) const {
        const flatbuffers::String *s = string(id);
        return s != nullptr ? s->c_str() : nullptr;
    }
    template <class T> const flatbuffers::Vector<T> *vector(int id) const {
        return pointer<flatbuffers::Vector<T>>(id);
    }
    // Reads fields 0 to count - 1 of this table as floats: vectors of coordinates are nested
    // tables of float fields, not flatbuffers vectors.
    void floats(float *out, int count) const {
        for (int i = 0; i < count; ++i) out[i] = f32(i);
    }
    // Copies a string into a fixed array: at most size - 1 characters, always terminated.
    void text(int id, char *out, size_t size) const {
        const flatbuffers::String *s = string(id);
        // Example: size 8 and a 20-character string copy 7 characters and put the terminator at
        // index 7; an absent string leaves an empty text.
        const size_t length = s == nullptr ? 0 : (s->size() < size - 1 ? s->size() : size - 1);
        if (length > 0) std::memcpy(out, s->data(), length);
        out[length] = '\0';
    }

private:
    template <class T> const T *pointer(int id) const {
        return table_ != nullptr ? table_->GetPointer<const T *>(slot(id)) : nullptr;
    }
    const flatbuffers::Table *table_;
};

// Enumeration rules of the reader.
lmsp_op_error_t result_of(const reader &r) {
    const uint32_t value = r.u32(0);
    // Values 0 to 7 pass through; any other value reads as 1, so an unknown result from the
    // service never reads as 0.
    return lmsp_op_error_t(value <= 7 ? value : 1);
}
// Unknown readiness values clamp to 7 rather than fall to 0.
int readiness_of(uint32_t value) { return int(value <= 7 ? value : 7); }
// Only 1 and 2 survive; anything else becomes 0.
uint32_t profile_value_of(uint32_t value) { return value == 1 || value == 2 ? value : 0; }
// Shifts the numbering by one: wire 0 is property 1, wire 1 is property 2, and every other value
// is 0.
int property_of(uint32_t value) { return value == 0 ? 1 : value == 1 ? 2 : 0; }
int property_kind_of(uint8_t type) { return type == 1 || type == 2 ? type : 0; }
// Also shifted: wire streams 0 to 7 become 1 to 8, and out-of-range values become 0.
int stream_command_stream_of(uint32_t value) { return value <= 7 ? int(value) + 1 : 0; }
// Only the two stream commands are known; any other union type gives 0, and the callers then leave
// the stream field at 0.
int command_of(uint8_t type) {
    if (type == lmsp_fields::command_stream_start) return LMSP_COMMAND_STREAM_START;
    if (type == lmsp_fields::command_stream_stop) return LMSP_COMMAND_STREAM_STOP;
    return 0;
}

// Union members 1 to 44 share their numbers with the record types; higher members are mapped case
// by case, and members without a case (52, 53, 55, 60, 61, or above 63) become LMSP_MESSAGE_NONE,
// which convert() fills with nothing.
uint32_t record_type_of(uint8_t member) {
    if (member >= 1 && member <= 44) return member;
    switch (member) {
    case 45: return LMSP_MESSAGE_REQUEST_HEADPOSE_START;
    case 46: return LMSP_MESSAGE_RESPONSE_HEADPOSE_START;
    case 47: return LMSP_MESSAGE_REQUEST_HEADPOSE_STOP;
    case 48: return LMSP_MESSAGE_RESPONSE_HEADPOSE_STOP;
    case 49: return LMSP_MESSAGE_SUBSCRIPTION_HEADPOSE;
    case 50: return LMSP_MESSAGE_REQUEST_SEND_STATISTICS;
    case 51: return LMSP_MESSAGE_RESPONSE_SEND_STATISTICS;
    case 54: return LMSP_MESSAGE_STREAM_DATA;
    case 56: return LMSP_MESSAGE_REQUEST_PROPERTY_SET;
    case 57: return LMSP_MESSAGE_RESPONSE_PROPERTY_SET;
    case 58: return LMSP_MESSAGE_REQUEST_PROPERTY_GET;
    case 59: return LMSP_MESSAGE_RESPONSE_PROPERTY_GET;
    case 62: return LMSP_MESSAGE_REQUEST_COMMAND_STREAM;
    case 63: return LMSP_MESSAGE_RESPONSE_COMMAND_STREAM;
    default: return LMSP_MESSAGE_NONE;
    }
}

// Fills only the union member chosen by kind; kind 0 leaves the zeroed value as it is.
void property_value(const reader &value, int kind, lmsp_property_value_t &out) {
    if (kind == LMSP_PROPERTY_TEXT_VALUE) {
        value.text(0, out.text_value.text, sizeof out.text_value.text);
        out.text_value.first_value = value.u32(1);
        out.text_value.second_value = value.u32(2);
    } else if (kind == LMSP_PROPERTY_DISPLAY_AREA) {
        // The area is three corners of three floats each, stored as tables 0, 1 and 2, filling
        // display_area[0] to display_area[8] in order.
        for (int corner = 0; corner < 3; ++corner) value.sub(corner).floats(out.display_area + 3 * corner, 3);
    }
}

// Field ids alternate between a validity flag and its value; each coordinate vector is a nested
// table read through floats().
void wearable_eye(const reader &r, lmsp_wearable_eye_t &eye) {
    eye.gaze_origin_validity = r.flag(0);
    r.sub(1).floats(eye.gaze_origin, 3);
    eye.gaze_direction_validity = r.flag(2);
    r.sub(3).floats(eye.gaze_direction, 3);
    eye.pupil_diameter_validity = r.flag(4);
    eye.pupil_diameter = r.f32(5);
    eye.eye_openness_validity = r.flag(6);
    eye.eye_openness = r.f32(7);
    eye.pupil_position_validity = r.flag(8);
    r.sub(9).floats(eye.pupil_position, 2);
}

// Each timestamp is its own nested table of high and low words; eye tables 4 and 5 fill eyes[0]
// and eyes[1].
void wearable(const reader &r, lmsp_wearable_t &w) {
    w.first_timestamp = r.sub(0).timestamp(0, 1);
    w.second_timestamp = r.sub(1).timestamp(0, 1);
    w.first_counter = r.u32(2);
    w.second_counter = r.u32(3);
    wearable_eye(r.sub(4), w.eyes[0]);
    wearable_eye(r.sub(5), w.eyes[1]);
    w.combined_origin_validity = r.flag(6);
    r.sub(7).floats(w.combined_origin, 3);
    w.combined_direction_validity = r.flag(8);
    r.sub(9).floats(w.combined_direction, 3);
}

void advanced_gaze_eye(const reader &r, lmsp_advanced_gaze_eye_t &eye) {
    eye.gaze_validity = r.flag(0);
    r.sub(1).floats(eye.gaze_origin, 3);
    r.sub(2).floats(eye.gaze_direction, 3);
    eye.position_validity = r.flag(3);
    r.sub(4).floats(eye.position, 3);
    r.sub(5).floats(eye.position_2d, 2);
    eye.point_validity = r.flag(6);
    r.sub(7).floats(eye.point, 3);
    eye.pupil_validity = r.flag(8);
    eye.pupil_diameter = r.f32(9);
}

// Same layout as wearable(): timestamps in tables 0 and 1, then one table per eye.
void advanced_gaze(const reader &r, lmsp_advanced_gaze_t &g) {
    g.first_timestamp = r.sub(0).timestamp(0, 1);
    g.second_timestamp = r.sub(1).timestamp(0, 1);
    advanced_gaze_eye(r.sub(2), g.eyes[0]);
    advanced_gaze_eye(r.sub(3), g.eyes[1]);
}

// Over-long strings are cut, not refused; a kind outside 1 to 3 becomes 0, and the details flag is
// 1 only for wire value exactly 1.
void device_entry(const reader &r, lmsp_device_entry_t &entry) {
    r.text(0, entry.device_url, sizeof entry.device_url);
    r.text(1, entry.text_1, sizeof entry.text_1);
    r.text(2, entry.text_2, sizeof entry.text_2);
    r.text(3, entry.text_3, sizeof entry.text_3);
    r.text(4, entry.text_4, sizeof entry.text_4);
    r.text(5, entry.text_5, sizeof entry.text_5);
    const uint32_t kind = r.u32(6);
    entry.kind = kind >= 1 && kind <= 3 ? int(kind) : 0;
    const reader details = r.sub(7);
    details.text(0, entry.details.name, sizeof entry.details.name);
    entry.details.first_number = details.u32(1);
    entry.details.second_number = details.u32(2);
    entry.details.flag = details.u32(3) == 1 ? 1 : 0;
    // The four numbers are fields 0 to 3 of a table nested in the details table; when that table
    // is absent, all four read as 0.
    const reader numbers = details.sub(4);
    for (int i = 0; i < 4; ++i) entry.details.numbers[i] = numbers.u32(i);
    entry.readiness = readiness_of(r.u32(8));
}

// map_values is true for the single current profile and false for list entries, whose raw values
// the services layer maps itself.
void profile_entry(const reader &r, lmsp_profile_t &entry, bool map_values) {
    r.text(0, entry.name, sizeof entry.name);
    entry.first_value = map_values ? profile_value_of(r.u32(1)) : r.u32(1);
    entry.second_value = map_values ? profile_value_of(r.u32(2)) : r.u32(2);
}

// Arrays handed to the callback come from the context's allocator and go back after it.
class arrays {
public:
    // blocks_ holds two pointers, so at most two successful get() calls fit one instance; the
    // stream-status request is the record that uses both.
    explicit arrays(lmsp_context_t *context) : context_(context) {}
    ~arrays() {
        for (int i = 0; i < count_; ++i) context_->allocator.free(context_->allocator.user, blocks_[i]);
    }
    arrays(const arrays &) = delete;
    arrays &operator=(const arrays &) = delete;

    // Zeroed room for `count` entries; null when the allocator fails (an absent list still
    // asks for its zero bytes, and a null answer is then no failure).
    template <class T> T *get(size_t count, bool &failed) {
        // A byte count that would overflow size_t is refused before the allocator sees it.
        if (count > SIZE_MAX / sizeof(T)) {
            failed = true;
            return nullptr;
        }
        void *block = context_->allocator.malloc(context_->allocator.user, count * sizeof(T));
        if (block == nullptr) {
            failed = failed || count > 0;
            return nullptr;
        }
        blocks_[count_++] = block;
        std::memset(block, 0, count * sizeof(T));
        return static_cast<T *>(block);
    }

private:
    lmsp_context_t *context_;
    void *blocks_[2] = {};
    int count_ = 0;
};

// Keeps stream ids 1 to 14 and turns others into 0 at the same position; count stays 0 when no
// array could be had, so the loop never writes through a null pointer.
int *stream_list(const flatbuffers::Vector<uint32_t> *wire, arrays &memory, int &count, bool &failed) {
    const size_t n = wire == nullptr ? 0 : wire->size();
    int *out = memory.get<int>(n, failed);
    count = out == nullptr ? 0 : int(n);
    for (int i = 0; i < count; ++i) {
        const uint32_t id = wire->Get(flatbuffers::uoffset_t(i));
        out[i] = id >= 1 && id <= 14 ? int(id) : 0;
    }
    return out;
}

// A list of tables in field 1 of a response, converted entry by entry into lent memory.
template <class Entry, class Convert>
Entry *table_list(const reader &member, arrays &memory, int &count, bool &failed, Convert convert) {
    // Field 1 holds the list in both the device-list and the profile-list responses.
    const auto *list = member.vector<flatbuffers::Offset<flatbuffers::Table>>(1);
    const size_t n = list == nullptr ? 0 : list->size();
    Entry *entries = memory.get<Entry>(n, failed);
    count = entries == nullptr ? 0 : int(n);
    for (int i = 0; i < count; ++i) convert(reader(list->Get(flatbuffers::uoffset_t(i))), entries[i]);
    return entries;
}

// Fills the record from a verified message; false only when an array could not be had.
bool convert(const lmsp::wire::Message &message, lmsp_message_t &out, arrays &memory, lmsp_profile_t &profile) {
    // Message is a flatbuffers table, so its root is read with the same field-id reader as nested
    // tables: field 0 is the id, 1 the union type, 2 the union member.
    const reader root(reinterpret_cast<const flatbuffers::Table *>(&message));
    out.id = root.u32(0);
    out.type = record_type_of(root.u8(1));
    const reader m = root.sub(2);
    // Shared by both stream lists, so one failed list fails the whole record.
    bool failed = false;
    switch (out.type) {
    case LMSP_MESSAGE_SIGNAL_INVALID_OPERATION:
    case LMSP_MESSAGE_RESPONSE_HEADPOSE_START:
    case LMSP_MESSAGE_RESPONSE_HEADPOSE_STOP:
    case LMSP_MESSAGE_RESPONSE_GAZE_POINT_START:
    case LMSP_MESSAGE_RESPONSE_GAZE_POINT_STOP:
    case LMSP_MESSAGE_RESPONSE_LAUNCH_CONFIG_TOOL:
    case LMSP_MESSAGE_RESPONSE_WEARABLE_START:
    case LMSP_MESSAGE_RESPONSE_WEARABLE_STOP:
    case LMSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_START:
    case LMSP_MESSAGE_RESPONSE_DEVICE_LIST_CHANGES_STOP:
    case LMSP_MESSAGE_RESPONSE_SET_FW_UPGRADE_ALLOWED:
    case LMSP_MESSAGE_RESPONSE_USER_PRESENCE_START:
    case LMSP_MESSAGE_RESPONSE_USER_PRESENCE_STOP:
    // These answers carry nothing but the result in field 0.
    case LMSP_MESSAGE_RESPONSE_SEND_STATISTICS: out.op.result.result = result_of(m); break;
    case LMSP_MESSAGE_REQUEST_INITIALIZE:
        // Borrowed pointer into the frame; null when the field is absent.
        out.op.request_initialize.device_url = m.c_str(0);
        out.op.request_initialize.client_id = m.u32(1);
        break;
    case LMSP_MESSAGE_RESPONSE_INITIALIZE: {
        auto &r = out.op.response_initialize;
        r.result = result_of(m);
        // feature_flag_fields names, for each flags[] slot, the response field that carries it.
        for (int i = 0; i < LMSP_FEATURE_FLAG_COUNT; ++i) {
            const int field = lmsp_fields::feature_flag_fields[i];
            // Fields 4, 5, 6 and 14 mean nothing to this library: they stay 0.
            if (field == 4 || field == 5 || field == 6 || field == 14) continue;
            r.flags[i] = m.u8(field) != 0 ? 1 : 0;
        }
        break;
    }
    case LMSP_MESSAGE_SUBSCRIPTION_HEADPOSE: {
        auto &r = out.op.subscription_headpose;
        r.timestamp = m.timestamp(0, 1);
        for (int i = 0; i < 3; ++i) {
            r.position[i] = m.f32(2 + i);
            r.rotation[i] = m.f32(5 + i);
            // Absent validity fields read as 1, while absent positions and rotations read as 0.
            r.rotation_validity[i] = int(m.u32(9 + i, 1));
        }
        r.position_validity = int(m.u32(8, 1));
        break;
    }
    case LMSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO: {
        auto &r = out.op.response_get_display_info;
        r.result = result_of(m);
        r.display_name = m.c_str(1);
        r.first_number = m.u32(2);
        r.second_number = m.u32(3);
        break;
    }
    case LMSP_MESSAGE_SUBSCRIPTION_GAZE_POINT: {
        auto &r = out.op.subscription_gaze_point;
        // Validity is 1 only for wire value 1.
        r.validity = m.u32(0) == 1 ? 1 : 0;
        r.timestamp = m.timestamp(1, 2);
        r.x = m.f32(3);
        r.y = m.f32(4);
        break;
    }
    case LMSP_MESSAGE_RESPONSE_LIST_DEVICES: {
        auto &r = out.op.response_list_devices;
        r.result = result_of(m);
        r.devices = table_list<lmsp_device_entry_t>(m, memory, r.count, failed,
                                                    [](const reader &e, lmsp_device_entry_t &d) { device_entry(e, d); });
        break;
    }
    case LMSP_MESSAGE_REQUEST_LAUNCH_CONFIG_TOOL: {
        const uint32_t tool = m.u32(0);
        // Out-of-range tool values become 3, not 0.
        out.op.request_launch_config_tool.tool = int(tool <= 7 ? tool : 3);
        break;
    }
    case LMSP_MESSAGE_RESPONSE_LIST_PROFILES: {
        auto &r = out.op.response_list_profiles;
        r.result = result_of(m);
        r.profiles = table_list<lmsp_profile_t>(m, memory, r.count, failed,
                                                [](const reader &e, lmsp_profile_t &p) { profile_entry(e, p, false); });
        break;
    }
    case LMSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE:
        out.op.response_get_current_profile.result = result_of(m);
        // The single profile goes into the caller's `profile`, a local of the frame loop, and the
        // record points to it, so it lives through the callback only.
        profile_entry(m.sub(1), profile, true);
        out.op.response_get_current_profile.profile = &profile;
        break;
    case LMSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE:
        profile_entry(m.sub(0), profile, true);
        out.op.request_set_current_profile.profile = &profile;
        break;
    // No field is read for this answer: it is always reported as success.
    case LMSP_MESSAGE_RESPONSE_SET_CURRENT_PROFILE: out.op.result.result = LMSP_OP_ERROR_NO_ERROR; break;
    case LMSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS: {
        auto &r = out.op.request_notify_stream_status;
        // Two lists mean two blocks: this is the case that fills both slots of arrays.
        r.started = stream_list(m.vector<uint32_t>(0), memory, r.started_count, failed);
        r.stopped = stream_list(m.vector<uint32_t>(1), memory, r.stopped_count, failed);
        break;
    }
    case LMSP_MESSAGE_LEGACY_SUBSCRIPTION_WEARABLE: {
        auto &r = out.op.legacy_subscription_wearable;
        r.timestamp = m.timestamp(0, 1);
        r.first_validity = m.u32(2) == 1 ? 1 : 0;
        r.second_validity = m.u32(6) == 1 ? 1 : 0;
        for (int i = 0; i < 3; ++i) {
            r.first[i] = m.f32(3 + i);
            r.second[i] = m.f32(7 + i);
        }
        break;
    }
    case LMSP_MESSAGE_SUBSCRIPTION_DEVICE_LIST_CHANGE: {
        auto &r = out.op.subscription_device_list_change;
        r.timestamp = m.timestamp(0, 1);
        m.text(2, r.device_url, sizeof r.device_url);
        const uint32_t change = m.u32(3);
        // Change values above 2 clamp to 2.
        r.change = int(change <= 2 ? change : 2);
        r.readiness = readiness_of(m.u32(4));
        break;
    }
    case LMSP_MESSAGE_REQUEST_SET_FW_UPGRADE_ALLOWED:
        out.op.request_set_fw_upgrade_allowed.allowed = m.flag(0) ? 1 : 0;
        break;
    case LMSP_MESSAGE_SUBSCRIPTION_USER_PRESENCE: {
        auto &r = out.op.subscription_user_presence;
        r.timestamp = m.timestamp(0, 1);
        const uint32_t status = m.u32(2);
        // Only 1 and 2 survive; other statuses become 0.
        r.status = status == 1 || status == 2 ? int(status) : 0;
        break;
    }
    case LMSP_MESSAGE_REQUEST_SEND_STATISTICS:
        m.text(0, out.op.request_send_statistics.first_text, sizeof out.op.request_send_statistics.first_text);
        m.text(1, out.op.request_send_statistics.second_text, sizeof out.op.request_send_statistics.second_text);
        break;
    case LMSP_MESSAGE_STREAM_DATA: {
        const uint8_t kind = m.u8(0);
        auto &r = out.op.stream_data;
        if (kind == lmsp_fields::stream_data_wearable) {
            // kind is set only for the two known kinds, so the data union always matches kind.
            r.kind = kind;
            wearable(m.sub(1), r.data.wearable);
        } else if (kind == lmsp_fields::stream_data_advanced_gaze) {
            r.kind = kind;
            advanced_gaze(m.sub(1), r.data.advanced_gaze);
        } else {
            // Stream data this library does not use reads as an invalid-operation signal.
            out.type = LMSP_MESSAGE_SIGNAL_INVALID_OPERATION;
            out.op.result.result = LMSP_OP_ERROR_NO_ERROR;
        }
        break;
    }
    case LMSP_MESSAGE_REQUEST_PROPERTY_SET: {
        auto &r = out.op.request_property_set;
        r.property = property_kind_of(m.u8(0));
        // An unknown property kind (0) leaves the zeroed value.
        property_value(m.sub(1), r.property, r.value);
        break;
    }
    case LMSP_MESSAGE_RESPONSE_PROPERTY_SET:
        out.op.response_property_set.result = result_of(m);
        out.op.response_property_set.property = property_of(m.u32(1));
        break;
    case LMSP_MESSAGE_REQUEST_PROPERTY_GET: out.op.request_property_get.property = property_of(m.u32(0)); break;
    case LMSP_MESSAGE_RESPONSE_PROPERTY_GET: {
        auto &r = out.op.response_property_get;
        r.result = result_of(m);
        r.property = property_kind_of(m.u8(1));
        property_value(m.sub(2), r.property, r.value);
        break;
    }
    case LMSP_MESSAGE_REQUEST_COMMAND_STREAM: {
        auto &r = out.op.request_command_stream;
        r.command = command_of(m.u8(0));
        // The stream is read only for a known command; for an unknown one it stays 0.
        if (r.command != 0) r.stream = stream_command_stream_of(m.sub(1).u32(0));
        break;
    }
    case LMSP_MESSAGE_RESPONSE_COMMAND_STREAM: {
        auto &r = out.op.response_command_stream;
        r.result = result_of(m);
        r.command = command_of(m.u8(1));
        if (r.command != 0) r.stream = stream_command_stream_of(m.sub(2).u32(0));
        break;
    }
    default: break; // empty members and members this library does not read
    }
    // Absent lists are no failure: only an allocation that had entries to hold returns false.
    return !failed;
}

// Little-endian read byte by byte, so host byte order and alignment do not matter.
uint32_t le32(const uint8_t *at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Drops every buffered byte, not just the bad frame, because after a broken header no later frame
// boundary can be found; `line` tells the three checks apart in the log.
int invalid_data(lmsp_context_t *context, int line) {
    lmsp_internal::log_error(context, LMSP_ERROR_INVALID_DATA, parser_unit, line, parse_function);
    std::memset(context->receive.data, 0, context->receive.capacity);
    context->receive.fill = 0;
    lmsp_internal::settle(context, context->receive);
    return LMSP_ERROR_INVALID_DATA;
}

} // namespace

extern "C" int lmsp_parse_message(lmsp_context_t *context, const void *data, size_t length,
                                  lmsp_message_callback_t callback, void *user) {
    // Without a context there is nowhere to log, so this one failure is silent.
    if (context == nullptr) return LMSP_ERROR_INVALID_PARAMETER;
    if (data == nullptr || length == 0 || callback == nullptr) {
        lmsp_internal::log_error(context, LMSP_ERROR_INVALID_PARAMETER, parser_unit, __LINE__, parse_function);
        return LMSP_ERROR_INVALID_PARAMETER;
    }
    lmsp_internal::use_context_allocator(context);
    // New bytes go after any partial frame kept from earlier calls.
    if (!lmsp_internal::receive_append(context, data, length)) {
        lmsp_internal::log_error(context, LMSP_ERROR_INVALID_PARAMETER, parser_unit, __LINE__, parse_function);
        return LMSP_ERROR_INVALID_PARAMETER;
    }
    lmsp_internal::byte_buffer &buffer = context->receive;
    // Becomes NO_ERROR only when a frame leaves the buffer empty: two whole frames in one call
    // give NO_ERROR, while one whole frame plus half a header deliver the first message and still
    // return NEED_MORE_DATA.
    int result = LMSP_ERROR_NEED_MORE_DATA;
    for (;;) {
        // Nothing is parsed until the buffer holds more than a header: three little-endian words
        // for the magic, the body size, and size XOR magic.
        if (buffer.fill <= LMSP_FRAME_HEADER_SIZE) return result;
        const uint32_t magic = le32(buffer.data), size = le32(buffer.data + 4), check = le32(buffer.data + 8);
        // The third word must equal size XOR magic, so a damaged size is caught before any length
        // is trusted.
        if (magic != LMSP_FRAME_MAGIC || check != (size ^ LMSP_FRAME_MAGIC)) return invalid_data(context, __LINE__);
        // No frame may make the buffer grow without bound.
        if (size > LMSP_MAX_FRAME_BODY) return invalid_data(context, __LINE__);
        // Computed in 64 bits so that size plus header cannot wrap.
        const uint64_t frame = uint64_t(size) + LMSP_FRAME_HEADER_SIZE;
        // No failure and no line: a frame split across reads is gathered over the next calls.
        if (frame > buffer.fill) return LMSP_ERROR_NEED_MORE_DATA;
        const uint8_t *body = buffer.data + LMSP_FRAME_HEADER_SIZE;
        // The verifier bounds every offset to this body, which is what lets reader follow pointers
        // without further checks.
        flatbuffers::Verifier verifier(body, size);
        if (!lmsp::wire::VerifyMessageBuffer(verifier)) return invalid_data(context, __LINE__);

        bool converted = false;
        {
            // Record, single profile and arrays live in this block, so everything handed to the
            // callback is gone before the frame bytes are moved.
            lmsp_message_t message;
            std::memset(&message, 0, sizeof message);
            lmsp_profile_t profile;
            std::memset(&profile, 0, sizeof profile);
            arrays memory(context);
            converted = convert(*lmsp::wire::GetMessage(body), message, memory, profile);
            // The callback may only keep copies: strings point into the buffer, and lists go back
            // to the allocator when the block ends.
            if (converted) callback(&message, user);
        }
        // Shifts the rest to the front, so the next frame always starts at offset 0.
        std::memmove(buffer.data, buffer.data + frame, buffer.fill - frame);
        buffer.fill -= size_t(frame);
        lmsp_internal::settle(context, buffer);
        if (!converted) {
            // The message could not be delivered whole; it is dropped, the rest stays buffered.
            lmsp_internal::log_error(context, LMSP_ERROR_INVALID_PARAMETER, parser_unit, __LINE__, parse_function);
            return LMSP_ERROR_INVALID_PARAMETER;
        }
        if (buffer.fill == 0) result = LMSP_ERROR_NO_ERROR;
    }
}
