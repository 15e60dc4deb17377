// Request dispatcher of the simulated tracker: a table from operation id to handler.
#include <algorithm>
#include <iterator>

#include "tests/support/simtracker/sim_call.h"

namespace sim {
namespace {

using handler = void (*)(call &);

// Pairs an operation id from the request header with the handler that answers it.
struct entry {
    uint32_t operation;
    handler fn;
};

// Searched linearly with find_if, so order does not matter, but on a duplicated id only the first
// entry would ever run.
constexpr entry table[] = {
    {1000, op_upgrade},
    {1010, op_calibration_start},
    {1011, op_calibration_start_eye},
    {1020, op_calibration_stop},
    {1030, op_add_point},
    {1031, op_add_point_3d},
    {1032, op_add_point_per_eye},
    {1060, op_calibration_clear},
    {1070, op_compute},
    {1071, op_compute_per_eye},
    {1080, op_remove_point},
    {1081, op_remove_point_3d},
    {1100, op_calibration_get},
    {1110, op_calibration_set},
    {1200, op_stream_types},
    {1210, op_stream_columns},
    {1220, op_subscribe},
    {1230, op_unsubscribe},
    {1310, op_config_key},
    {1330, op_properties},
    {1350, op_capabilities},
    {1351, op_capabilities_all},
    {1400, op_track_box},
    {1420, op_unit_information},
    {1430, op_display_area_get},
    {1440, op_display_area_set},
    {1460, op_display_area_writable},
    {1470, op_lens_set},
    {1480, op_lens_get},
    {1485, op_lens_writable},
    {1490, op_status},
    {1500, op_dump_images},
    {1510, op_get_diagnostics},
    {1610, op_framerate_get},
    {1620, op_framerate_set},
    {1630, op_framerate_enumerate},
    {1650, op_frequencies_get},
    {1660, op_frequencies_set},
    {1670, op_frequencies_enumerate},
    {1700, op_name_get},
    {1710, op_name_set},
    {1800, op_extension_enable},
    {1810, op_extensions_available},
    {1820, op_extensions_enabled},
    {1920, op_lowblink_get},
    {1930, op_lowblink_set},
    {2010, op_illumination_get},
    {2020, op_illumination_set},
    {2030, op_illumination_enumerate},
    {2110, op_geometry_mounting},
    {2120, op_hardware_configuration},
    {3000, op_power_save_on},
    {3010, op_power_save_off},
    {3040, op_remote_wake_on},
    {3050, op_remote_wake_off},
    {3060, op_file_list},
    {3070, op_file_write},
    {3080, op_file_read},
    {3090, op_file_erase},
    {3100, op_pause},
    {3160, op_eye_set},
    {3170, op_eye_get},
    {3300, op_face_type_get},
    {3310, op_face_type_set},
    {3320, op_face_type_enumerate},
    {5000, op_custom_command},
};

}  // namespace

void dispatch(sim_tracker &t, connection &c, const framer::message &r) {
    const header &h = r.head;
    // Every incoming message is counted by its header id, including non-requests and refused ones.
    ++t.request_counts[h.id];
    // The log keeps its own copy of the raw header, prefix and payload, so it does not point into
    // the framer's message.
    std::vector<uint8_t> raw(r.head_raw, r.head_raw + header_size);
    raw.insert(raw.end(), r.prefix, r.prefix + r.prefix_size);
    raw.insert(raw.end(), r.payload.begin(), r.payload.end());
    t.request_log.push_back({c.id, h.transaction, h.id, std::move(raw)});
    call x{t, c, reader(r.payload), writer{}, status::ok, {}};
    const entry *e = std::find_if(std::begin(table), std::end(table),
                                  [&](const entry &en) { return en.operation == h.id; });
    // A canned answer replaces the handler for requests only. It is queued straight onto the
    // connection without passing through emit, so fault switches and the connection's closing flag
    // do not affect it.
    if (auto a = t.answers.find(h.id); a != t.answers.end() && h.kind == kind_request) {
        // Copied before the possible erase, which would otherwise invalidate `a`. A count of 0
        // keeps the answer until it is removed; count 2 serves two requests and is then erased.
        const auto answer = a->second;
        if (answer.count && --a->second.count == 0) t.answers.erase(a);
        auto bytes = message(kind_response, h.transaction, h.id, answer.status, answer.fields);
        // Puts a response with the previous transaction id ahead of the real one in the same
        // chunk; transaction 5 yields 4, then 5.
        if (answer.flags & SIM_ANSWER_OLD_TID_FIRST) {
            auto early = message(kind_response, h.transaction - 1, h.id, answer.status, answer.fields);
            early.insert(early.end(), bytes.begin(), bytes.end());
            bytes = std::move(early);
        }
        outgoing m;
        m.bytes = std::move(bytes);
        c.ready.push_back(std::move(m));
        t.wake.notify_all();
        return;
    }
    // Refusals are checked in this order: a malformed or non-request message, then a missing
    // upgrade (on a profile that requires one, a connection still at version 0 may send only
    // operation 1000), then an unknown id.
    if (h.kind != kind_request || r.oversize || r.bad_prefix)
        x.refuse(status::invalid_payload);
    else if (t.profile.require_upgrade && c.version == 0 && h.id != 1000)
        x.refuse(status::missing_upgrade);
    else if (e == std::end(table))
        x.refuse(status::unsupported);
    else
        e->fn(x);
    // Refused responses carry no fields, even if the handler wrote some before refusing.
    std::span<const uint8_t> fields;
    if (x.status == status::ok) fields = x.out.bytes;
    // The response goes through emit, so fault switches apply to it.
    emit(t, c, SIM_MESSAGE_RESPONSE, message(kind_response, h.transaction, h.id, x.status, fields));
    // Notifications are emitted after the response, so they follow it on this connection unless a
    // fault delays or reorders it.
    for (const auto &[id, w] : x.notes) notify_all(t, id, w);
}

}  // namespace sim

