// Device state: the tracker's capabilities translated to PRP ids, under the state's mutex.
#include "foundation/qivra_build.h"
#include "ipc/device_state.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "foundation/sif/sif.h"
#include "ipc/device_forwarding.h"

namespace {

// Indexed by module property id, with the PRP property id as the value; ids at or past the table's
// size translate to 0 through translate.
constexpr std::array<uint32_t, 15> property_table{1, 15, 4, 8, 10, 7, 6, 3, 2, 9, 12, 16, 13, 14, 5};
// load_capabilities and the compound member loop treat this module stream id as the user presence
// property, not as a stream.
constexpr uint32_t platmod_stream_user_presence = 8;
// Module command ids map to PRP command ids. A 0 entry means there is no PRP command, and
// load_capabilities skips it.
constexpr std::array<uint32_t, 18> command_table{17, 18, 15, 9, 10, 11, 13, 12, 14,
                                                 16, 2,  22, 0, 0, 21, 25, 26, 27};
#if PRP_CLIENT_MODEL
// The library's PRP model has no wearable consumer and advanced compounds.
constexpr std::array<uint32_t, 4> compound_table{1, 0, 0, 2};
#else
// Under PRP_CLIENT_MODEL, the 0 entries drop those compounds from what load_capabilities reports.
constexpr std::array<uint32_t, 4> compound_table{1, 3, 4, 2};
#endif

// Commands every connected device takes whatever the module lists: stream, notification and
// custom-stream start and stop, compound-stream start and stop.
constexpr std::array<prp_command_enum_t, 8> subscription_commands{
    PRP_COMMAND_ENUM_STREAM_START,           PRP_COMMAND_ENUM_STREAM_STOP,
    PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP,
    PRP_COMMAND_ENUM_CUSTOM_STREAM_START,    PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP,
    PRP_COMMAND_ENUM_COMPOUND_STREAM_START,  PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP};

// Example: on a 15-entry table, id 20 gives 0. Callers treat 0 as "no PRP counterpart" and skip
// the id.
template <size_t N>
uint32_t translate(const std::array<uint32_t, N> &table, uint32_t id) {
    return id < N ? table[id] : 0;
}

// A module stream's PRP stream: a routed stream's from its row; the custom stream and the
// members of compounds, which have no route of their own, from the pairs below; 0 otherwise
// (user presence is a property, not a stream).
uint32_t translate_stream(uint32_t id) {
// Each IPC_STREAM_ROUTES row expands to one pair built from its module and prp names; the other
// row arguments are ignored.
#define STREAM_PAIR_ROW(prp, operations, module, ...) {PLATMOD_STREAM_##module, PRP_STREAM_ENUM_##prp},
    static constexpr struct {
        uint32_t module;
        uint32_t prp;
    } pairs[] = {
        IPC_STREAM_ROUTES(STREAM_PAIR_ROW)
        {PLATMOD_STREAM_CUSTOM, PRP_STREAM_ENUM_CUSTOM},
        {PLATMOD_STREAM_WEARABLE_PUPIL_DIAMETER, PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER},
        {PLATMOD_STREAM_WEARABLE_PUPIL_POSITION, PRP_STREAM_ENUM_WEARABLE_PUPIL_POSITION},
        {PLATMOD_STREAM_WEARABLE_EYE_OPENNESS, PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS},
        {PLATMOD_STREAM_WEARABLE_3D_GAZE_PER_EYE, PRP_STREAM_ENUM_WEARABLE_3D_GAZE_PER_EYE},
        {PLATMOD_STREAM_WEARABLE_3D_GAZE_COMBINED, PRP_STREAM_ENUM_WEARABLE_3D_GAZE_COMBINED},
        {PLATMOD_STREAM_USER_POSITION_GUIDE_XY, PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY},
        {PLATMOD_STREAM_USER_POSITION_GUIDE_Z, PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z},
        {PLATMOD_STREAM_WEARABLE_TRACKING_IMPROVEMENTS, PRP_STREAM_ENUM_WEARABLE_TRACKING_IMPROVEMENTS},
        {PLATMOD_STREAM_WEARABLE_CONVERGENCE_DISTANCE, PRP_STREAM_ENUM_WEARABLE_CONVERGENCE_DISTANCE},
        {PLATMOD_STREAM_WEARABLE_IMPROVE_USER_POSITION_HMD, PRP_STREAM_ENUM_WEARABLE_IMPROVE_USER_POSITION_HMD},
        {PLATMOD_STREAM_WEARABLE_INCREASE_EYE_RELIEF, PRP_STREAM_ENUM_WEARABLE_INCREASE_EYE_RELIEF},
    };
#undef STREAM_PAIR_ROW
    // A linear search in which the first matching module id wins; an unknown id gives 0.
    for (const auto &pair : pairs)
        if (pair.module == id) return pair.prp;
    return 0;
}

// Appends `id` unless the list is full or already holds it; a module that repeats an id or
// lists more than PRP knows cannot overflow the answer's arrays.
template <typename T>
void append_unique(T *ids, uint32_t &count, uint32_t capacity, T id) {
    // When the list is full, the id is dropped whether or not it is already present.
    if (count >= capacity) return;
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] == id) return;
    }
    ids[count++] = id;
}

// Module lists are bounded by their own capacity even when a count claims more.
std::span<const uint32_t> ids_of(const platmod_id_list_t &list) {
    // Example: a count of 1000 reads only PLATMOD_MAX_LIST_IDS entries when that is smaller.
    return {list.ids, std::min<uint32_t>(list.count, PLATMOD_MAX_LIST_IDS)};
}

// Appends to `to` without clearing it, so callers set `to.count` to 0 first.
void translate_properties(const platmod_id_list_t &from, prp_property_id_list_t &to) {
    for (uint32_t id : ids_of(from)) {
        uint32_t prp = translate(property_table, id);
        if (prp != 0) {
            append_unique(to.ids, to.count, PRP_PROPERTYCOUNT, static_cast<prp_property_enum_t>(prp));
        }
    }
}

template <size_t N>
void copy_text(char (&to)[N], const char *from, size_t from_size) {
    // Copies up to the first NUL, reading no more than from_size bytes and writing no more than N
    // - 1, then zero-fills the rest. This way `to` ends with a NUL even when `from` has none.
    size_t length = strnlen(from, std::min(from_size, N - 1));
    std::memcpy(to, from, length);
    std::memset(to + length, 0, N - length);
}
// sizeof(from) is the buffer size only when `from` is an array, which every use below passes.
#define COPY_TEXT(to, from) copy_text(to, from, sizeof(from))

bool contains(std::span<const prp_property_enum_t> ids, prp_property_enum_t id) {
    for (prp_property_enum_t each : ids) {
        if (each == id) return true;
    }
    return false;
}

// Reads the list under the state's mutex, with its count clamped so a bad count cannot read past
// `ids`.
bool list_contains(const device_state_t *state, const prp_property_id_list_t &list, prp_property_enum_t id) {
    sif_mutex_guard lock(state->mutex);
    return contains({list.ids, std::min<uint32_t>(list.count, PRP_PROPERTYCOUNT)}, id);
}

// Runs under the state's mutex, which device_state_connect takes. The command list already holds
// DEVICE_CONNECT, and append_unique keeps that command listed once.
void load_capabilities(device_state_t *state, const platmod_device_list_changed_data_t &change) {
    for (uint32_t id : ids_of(change.commands)) {
        uint32_t prp = translate(command_table, id);
        if (prp != 0) {
            append_unique(state->commands, state->command_count, PRP_COMMANDCOUNT,
                          static_cast<prp_command_enum_t>(prp));
        }
    }
    // The subscription commands go after the module's own commands, without duplicates, and are
    // dropped once PRP_COMMANDCOUNT is reached.
    for (prp_command_enum_t command : subscription_commands) {
        append_unique(state->commands, state->command_count, PRP_COMMANDCOUNT, command);
    }

    // Set when the module lists the user presence stream; it adds the presence property to
    // notifications, not to streams.
    bool user_presence = false;
    state->stream_count = 0;
    for (uint32_t id : ids_of(change.streams)) {
        if (id == platmod_stream_user_presence) {
            user_presence = true;
            continue;
        }
        uint32_t prp = translate_stream(id);
        if (prp != 0) {
            append_unique(state->streams, state->stream_count, PRP_STREAMCOUNT,
                          static_cast<prp_stream_enum_t>(prp));
        }
    }

    state->enumerable_properties.count = 0;
    translate_properties(change.enumerable_properties, state->enumerable_properties);

    // This list is used as a table indexed by PRP id, not packed: slot prp holds prp, other slots
    // hold 0, and the count covers every slot.
    std::memset(&state->notification_properties, 0, sizeof state->notification_properties);
    for (uint32_t id : ids_of(change.subscribable_properties)) {
        uint32_t prp = translate(property_table, id);
        if (prp != 0) state->notification_properties.ids[prp] = static_cast<prp_property_enum_t>(prp);
    }
    if (user_presence) {
        state->notification_properties.ids[PRP_PROPERTY_ENUM_USER_PRESENCE] = PRP_PROPERTY_ENUM_USER_PRESENCE;
    }
    state->notification_properties.count = PRP_PROPERTYCOUNT;

    state->readable_properties.count = 0;
    translate_properties(change.readable_properties, state->readable_properties);
    state->writable_properties.count = 0;
    translate_properties(change.writable_properties, state->writable_properties);

    state->compound_stream_count = 0;
    // Both the entry count and each member count are clamped to the module's array sizes below.
    uint32_t entries = std::min<uint32_t>(change.compound_stream_count, PLATMOD_MAX_COMPOUND_STREAMS);
    for (const platmod_compound_stream_entry_t &entry : std::span(change.compound_streams, entries)) {
        uint32_t prp = translate(compound_table, entry.compound_stream);
        // Untranslated compounds are skipped, and so is every entry once the PRP array is full.
        if (prp == 0 || state->compound_stream_count >= PRP_COMPOUNDSTREAMCOUNT) continue;
        bool known = false;
        // A repeated compound is skipped, so the members of its first entry are the ones kept.
        for (uint32_t i = 0; i < state->compound_stream_count; ++i) {
            known = known || state->compound_streams[i].compound_stream == prp;
        }
        if (known) continue;
        prp_compound_stream_entry_t &out = state->compound_streams[state->compound_stream_count++];
        // Zeroed so the stream slots past stream_count read as 0 in the answer.
        std::memset(&out, 0, sizeof out);
        out.compound_stream = static_cast<prp_compound_stream_enum_t>(prp);
        uint32_t members = std::min<uint32_t>(entry.member_count, PLATMOD_MAX_COMPOUND_MEMBERS);
        for (uint32_t member : std::span(entry.members, members)) {
            // The user presence member and members with no PRP stream are left out of the
            // compound.
            uint32_t stream = member == platmod_stream_user_presence ? 0 : translate_stream(member);
            if (stream != 0) {
                append_unique(out.streams, out.stream_count, PRP_STREAMCOUNT,
                              static_cast<prp_stream_enum_t>(stream));
            }
        }
    }
}

} // namespace

uint32_t device_state_prp_property(uint32_t id) { return translate(property_table, id); }
uint32_t device_state_prp_stream(uint32_t id) { return translate_stream(id); }
uint32_t device_state_prp_command(uint32_t id) { return translate(command_table, id); }
uint32_t device_state_prp_compound_stream(uint32_t id) { return translate(compound_table, id); }

// Only the mutex is created here; the lists and device info are filled by connect and cleared by
// reset. Returns false on a null argument or when the mutex cannot be created.
bool device_state_create(sif_ctx *context, device_state_t *state) {
    if (context == nullptr || state == nullptr) return false;
    state->mutex = sif_mutex_create(context);
    return state->mutex != nullptr;
}

// Clearing the pointer makes a second destroy do nothing.
void device_state_destroy(device_state_t *state) {
    if (state == nullptr || state->mutex == nullptr) return;
    sif_mutex_destroy(state->mutex);
    state->mutex = nullptr;
}

void device_state_connect(device_state_t *state, const device_list_change_data_t *change) {
    if (state == nullptr || change == nullptr) return;
    const platmod_device_list_changed_data_t &data = change->data;
    sif_mutex_guard lock(state->mutex);
    // DEVICE_CONNECT is always first, and the command list is rebuilt on each connect.
    state->commands[0] = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    state->command_count = 1;
    // When capabilities_valid is not 1, the stream and property lists keep the values they held
    // before.
    if (data.capabilities_valid == 1) load_capabilities(state, data);
    if (data.geometry_mounting_valid == 1) {
        const platmod_geometry_mounting_t &from = data.geometry_mounting;
        prp_type_geometry_mounting_t &to = state->geometry_mounting;
        // The first value is narrowed to int32_t for the PRP type.
        to.first_value = static_cast<int32_t>(from.first_value);
        to.second_value = from.second_value;
        to.angle_deg = from.angle;
        std::memcpy(to.offset_before, from.offset_before_rotation, sizeof to.offset_before);
        std::memcpy(to.offset_after, from.offset_after_rotation, sizeof to.offset_after);
    }
    if (data.device_info_valid != 0) {
        prp_type_device_info_t &info = state->device_info;
        COPY_TEXT(info.serial_number, data.serial_number);
        COPY_TEXT(info.model, data.model);
        COPY_TEXT(info.generation, data.generation);
        COPY_TEXT(info.firmware_version, data.firmware_version);
        COPY_TEXT(info.integration_type, data.integration_type);
        COPY_TEXT(info.integration_id, data.integration_id);
        COPY_TEXT(info.calibration_version, data.calibration_version);
        COPY_TEXT(info.calibration_date, data.calibration_date);
        COPY_TEXT(info.lot_id, data.lot_id);
        COPY_TEXT(state->device_info_internal.platform_type, data.platform_type);
        COPY_TEXT(state->device_info_internal.sub_platform_type, data.sub_platform_type);
    }
    // The handle and the firmware flag are set whatever the validity flags say.
    state->device_handle = change->device_handle;
    state->firmware_upgrading = data.firmware_upgrading == 1;
}

// Clears what connect fills in and sets pending_shutdown, so the next device_state_check_states
// reports the shutdown once.
void device_state_reset(device_state_t *state, uint64_t unset_handle) {
    if (state == nullptr) return;
    sif_mutex_guard lock(state->mutex);
    std::memset(&state->readable_properties, 0, sizeof state->readable_properties);
    std::memset(&state->writable_properties, 0, sizeof state->writable_properties);
    std::memset(&state->notification_properties, 0, sizeof state->notification_properties);
    std::memset(&state->enumerable_properties, 0, sizeof state->enumerable_properties);
    std::memset(state->streams, 0, sizeof state->streams);
    state->stream_count = 0;
    std::memset(state->commands, 0, sizeof state->commands);
    state->command_count = 0;
    std::memset(state->compound_streams, 0, sizeof state->compound_streams);
    state->compound_stream_count = 0;
    std::memset(&state->device_info, 0, sizeof state->device_info);
    std::memset(&state->geometry_mounting, 0, sizeof state->geometry_mounting);
    state->firmware_upgrading = false;
    // With the handle equal to `unset_handle`, device_state_check_states reports the device as not
    // connected.
    state->device_handle = unset_handle;
    state->pending_shutdown = true;
}

void device_state_reset_pending_shutdown(device_state_t *state) {
    if (state == nullptr) return;
    sif_mutex_guard lock(state->mutex);
    state->pending_shutdown = false;
}

// Reads and clears pending_shutdown under one lock, so each reset is reported to one caller only.
void device_state_check_states(device_state_t *state, uint64_t unset_handle, bool *connected,
                               bool *pending_shutdown) {
    if (state == nullptr) return;
    sif_mutex_guard lock(state->mutex);
    if (connected != nullptr) *connected = state->device_handle != unset_handle;
    if (pending_shutdown != nullptr) *pending_shutdown = state->pending_shutdown;
    state->pending_shutdown = false;
}

// Reads pending_shutdown without clearing it, unlike device_state_check_states.
bool device_state_peek_pending_shutdown(device_state_t *state) {
    if (state == nullptr) return false;
    sif_mutex_guard lock(state->mutex);
    return state->pending_shutdown;
}

// Copies every list whole under one lock, so the answer never mixes two connects.
void device_state_copy_state(const device_state_t *state, prp_command_device_connect_response_t *answer) {
    if (state == nullptr || answer == nullptr) return;
    sif_mutex_guard lock(state->mutex);
    answer->firmware_upgrading = state->firmware_upgrading;
    answer->readable_properties = state->readable_properties;
    answer->writable_properties = state->writable_properties;
    answer->notification_properties = state->notification_properties;
    answer->enumerable_properties = state->enumerable_properties;
    std::memcpy(answer->streams, state->streams, sizeof answer->streams);
    answer->stream_count = state->stream_count;
    std::memcpy(answer->commands, state->commands, sizeof answer->commands);
    answer->command_count = state->command_count;
    std::memcpy(answer->compound_streams, state->compound_streams, sizeof answer->compound_streams);
    answer->compound_stream_count = state->compound_stream_count;
    answer->device_info = state->device_info;
    answer->device_info_internal = state->device_info_internal;
    answer->geometry_mounting = state->geometry_mounting;
}

void device_state_get_device_info(const device_state_t *state, prp_type_device_info_t *info,
                                  prp_type_device_info_internal_t *internal) {
    if (state == nullptr) return;
    sif_mutex_guard lock(state->mutex);
    if (info != nullptr) *info = state->device_info;
    if (internal != nullptr) *internal = state->device_info_internal;
}

// Returns 0 for a null state.
uint64_t device_state_get_device_handle(const device_state_t *state) {
    if (state == nullptr) return 0;
    sif_mutex_guard lock(state->mutex);
    return state->device_handle;
}

bool device_state_command_supported(device_state_t *state, prp_command_enum_t command) {
    if (state == nullptr) return false;
    sif_mutex_guard lock(state->mutex);
    // The count is clamped so a bad count cannot read past `commands`.
    for (uint32_t i = 0; i < std::min<uint32_t>(state->command_count, PRP_COMMANDCOUNT); ++i) {
        if (state->commands[i] == command) return true;
    }
    return false;
}

// The lock is taken inside list_contains.
bool device_state_property_set_supported(device_state_t *state, prp_property_enum_t property) {
    return state != nullptr && list_contains(state, state->writable_properties, property);
}

bool device_state_property_get_supported(device_state_t *state, prp_property_enum_t property) {
    return state != nullptr && list_contains(state, state->readable_properties, property);
}

bool device_state_property_enumeration_supported(device_state_t *state, prp_property_enum_t property) {
    return state != nullptr && list_contains(state, state->enumerable_properties, property);
}
