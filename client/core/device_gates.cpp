// Capability gates: what the device offers, from the stored connect answer or the legacy module.
#include <span>

#include "client/core/device.h"
#include "client/core/device_inprocess.h"

namespace qivra_device {

namespace {

// Only the first `count` values of a list take part.
template <typename T> bool listed(const T *values, uint32_t count, uint32_t capacity, uint32_t wanted) {
    // The count comes from the device's answer and is clamped to `capacity`, so a count of 40 with
    // a capacity of 32 checks only the first 32 values, and a count of 0 finds nothing; each value
    // is compared after conversion to uint32_t.
    for (T value : std::span<const T>(values, count < capacity ? count : capacity))
        if (static_cast<uint32_t>(value) == wanted)
            return true;
    return false;
}

// The answer is replaced by a reconnect on another thread: read it under the buffer mutex.
template <typename F> bool read_answer(qivra_device_t *device, F &&test) {
    // The test runs with the mutex held, so it should only read the answer; its result is copied
    // out before the unlock, and nothing of the answer is used after it.
    sif_mutex_lock(device->buffer_mutex);
    bool result = test(device->connect_response);
    sif_mutex_unlock(device->buffer_mutex);
    return result;
}

} // namespace

bool stream_in_list(qivra_device_t *device, prp_stream_enum_t stream) {
    // Searches the answer's stream list, at most PRP_STREAMCOUNT entries, for the PRP stream.
    return read_answer(device, [&](const prp_command_device_connect_response_t &r) {
        return listed(r.streams, r.stream_count, PRP_STREAMCOUNT, stream);
    });
}

namespace {

bool compound_listed(qivra_device_t *device, prp_compound_stream_enum_t type) {
    return read_answer(device, [&](const prp_command_device_connect_response_t &r) {
        // Both the answer's count and PRP_COMPOUNDSTREAMCOUNT bound the loop, so a count larger
        // than the array stops at its end.
        for (uint32_t i = 0; i < r.compound_stream_count && i < PRP_COMPOUNDSTREAMCOUNT; ++i)
            if (r.compound_streams[i].compound_stream == type)
                return true;
        return false;
    });
}

// The pointer to member picks which of the answer's property id lists is searched, so one helper
// serves the readable, writable, enumerable and notification checks.
bool property_listed(qivra_device_t *device, prp_property_id_list_t prp_command_device_connect_response_t::*list,
                     prp_property_enum_t property) {
    return read_answer(device, [&](const prp_command_device_connect_response_t &r) {
        const prp_property_id_list_t &l = r.*list;
        return listed(l.ids, l.count, PRP_PROPERTYCOUNT, property);
    });
}

// Marks a slot with no legacy id; both tables test for it before asking the module, so 0 is never
// passed on as a legacy id.
constexpr uint32_t never = 0;

} // namespace

bool supports_stream(qivra_device_t *device, qivra_stream_t stream) {
    // Legacy stream ids of the module, per public stream; `never` where the module has none.
    static constexpr uint32_t legacy_ids[] = {1, 1, 1, 4, 10, 5, 1, 9, 8, never, never};
    // The public enum value indexes `legacy_ids` directly: for example a value of 4 asks the
    // module about legacy id 10, and a value of 9 hits `never` and yields false without calling
    // the module.
    const auto id = static_cast<uint32_t>(stream);
    if (device->module)
        return id < sizeof legacy_ids / sizeof legacy_ids[0] && legacy_ids[id] != never &&
               inprocess_supports_stream(device, legacy_ids[id]);
    // A stream of the device's rows is offered when the connect answer lists its PRP stream.
    for (const stream_row_t &row : stream_rows)
        if (row.public_stream == id)
            return stream_in_list(device, row.stream);
    // Reached only when no row names this public stream.
    switch (stream) {
    case QIVRA_STREAM_USER_PRESENCE:
        // User presence is offered when the device can notify about that property; it has no PRP
        // stream of its own.
        return property_listed(device, &prp_command_device_connect_response_t::notification_properties,
                               PRP_PROPERTY_ENUM_USER_PRESENCE);
    case QIVRA_STREAM_WEARABLE: return compound_listed(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
    case QIVRA_STREAM_USER_POSITION_GUIDE:
        return compound_listed(device, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ);
    default: return false; // the digital syncport, and ids the header does not have
    }
}

bool supports_internal_stream(qivra_device_t *device, qivra_internal_stream_t stream) {
    static constexpr struct {
        uint32_t prp_stream; // 0: never on a runtime device
        uint32_t legacy_id;
    } map[] = {
        {0, 2},
        {0, 3},
        {PRP_STREAM_ENUM_CUSTOM, 7},
        {PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION, never},
        {PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION, never},
        {PRP_STREAM_ENUM_MULTIPLE_FACES_POSITION, never},
        {PRP_STREAM_ENUM_IMAGE_COLLECTION, 11},
        {PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE, never},
        {PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE, never},
    };
    const auto id = static_cast<uint32_t>(stream);
    // Ids past the table's end are refused before `map` is indexed, on both paths.
    if (id >= sizeof map / sizeof map[0])
        return false;
    if (device->module) {
        if (map[id].legacy_id == never)
            return false;
        if (inprocess_supports_stream(device, map[id].legacy_id))
            return true;
        // Custom data arrives under either of the module's two custom stream ids.
        return stream == QIVRA_INTERNAL_STREAM_CUSTOM && inprocess_supports_stream(device, 12);
    }
    // A `prp_stream` of 0 stops here, so that value is never converted to a PRP stream enum.
    return map[id].prp_stream != 0 && stream_in_list(device, static_cast<prp_stream_enum_t>(map[id].prp_stream));
}

// This and the next three read the same answer and differ only in which property list they search.
bool property_get_supported(qivra_device_t *device, prp_property_enum_t property) {
    return property_listed(device, &prp_command_device_connect_response_t::readable_properties, property);
}

bool property_set_supported(qivra_device_t *device, prp_property_enum_t property) {
    return property_listed(device, &prp_command_device_connect_response_t::writable_properties, property);
}

bool property_enumerate_supported(qivra_device_t *device, prp_property_enum_t property) {
    return property_listed(device, &prp_command_device_connect_response_t::enumerable_properties, property);
}

bool property_notification_supported(qivra_device_t *device, prp_property_enum_t property) {
    return property_listed(device, &prp_command_device_connect_response_t::notification_properties, property);
}

// Searches at most PRP_COMMANDCOUNT entries of the answer's command list.
bool command_supported(qivra_device_t *device, prp_command_enum_t command) {
    return read_answer(device, [&](const prp_command_device_connect_response_t &r) {
        return listed(r.commands, r.command_count, PRP_COMMANDCOUNT, command);
    });
}

bool compound_stream_lists(qivra_device_t *device, prp_compound_stream_enum_t type, prp_stream_enum_t stream) {
    return read_answer(device, [&](const prp_command_device_connect_response_t &r) {
        for (uint32_t i = 0; i < r.compound_stream_count && i < PRP_COMPOUNDSTREAMCOUNT; ++i) {
            const prp_compound_stream_entry_t &e = r.compound_streams[i];
            // Type and stream must match in the same entry. If two entries share a type and only
            // the second lists the stream, the loop reaches the second and returns true.
            if (e.compound_stream == type && listed(e.streams, e.stream_count, PRP_STREAMCOUNT, stream))
                return true;
        }
        return false;
    });
}

} // namespace qivra_device
