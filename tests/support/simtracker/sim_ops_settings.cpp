// Simulated tracker operations: streams, extensions, frequencies, name and modes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "tests/support/simtracker/sim_call.h"

namespace sim {

// ---- streams and extensions ------------------------------------------------------------------

static const char *stream_name(uint32_t type) {
    // Indexed by stream type; type 0 and out-of-range types get the empty name.
    static const char *const names[max_stream_types] = {
        "",         "gaze",   "image",       "clean ir image",        "stream 4",
        "presence", "wearable", "stream 7",  "custom",                "diagnostics image",
        "digital sync port", "image collection", "wearable foveated", "wearable limited image"};
    return type < max_stream_types ? names[type] : "";
}

// A type counts only when it is nonzero, inside the table and has its bit set in the profile's
// stream_types. Since stream_type_of returns 0 for an unknown id, unknown ids are never offered.
static bool offered(call &x, uint32_t type) {
    return type && type < max_stream_types && (x.p().stream_types & SIM_STREAM_BIT(type));
}

void op_stream_types(call &x) {
    if (!x.done()) return;
    uint32_t n = 0;
    // Offered types are counted first because the list header carrying the total, extras included,
    // precedes the entries.
    for (uint32_t type = 1; type < max_stream_types; ++type) n += offered(x, type);
    x.out.list(n + x.p().extra_stream_types, 0);
    for (uint32_t type = 1; type < max_stream_types; ++type)
        if (offered(x, type))
            x.out.sttype(stream_id_of(type), stream_name(type), "1.0", stream_rate(x.t, type));
    // Extra types get ids from 1300 upward, the name "extra" and rate 0.
    for (uint32_t i = 0; i < x.p().extra_stream_types; ++i) x.out.sttype(1300 + i, "extra", "1.0", 0);
}

void op_stream_columns(call &x) {
    uint32_t id = 0;
    x.in.u32(id);
    if (!x.done()) return;
    uint32_t type = stream_type_of(id);
    if (!offered(x, type)) return x.refuse(status::unknown_id);
    stream_columns(type, x.p(), x.out);
}

void op_subscribe(call &x) {
    uint32_t id = 0;
    std::vector<uint32_t> options;
    x.in.u32(id);
    x.in.u32_vec(options, 1024);
    if (!x.done()) return;
    uint32_t type = stream_type_of(id);
    if (!offered(x, type)) return x.refuse(status::unknown_id);
    // Subscriptions live in the connection's subs, so each connection streams independently.
    start_stream(x.t, x.c, type);
}

void op_unsubscribe(call &x) {
    uint32_t id = 0;
    x.in.u32(id);
    if (!x.done()) return;
    uint32_t type = stream_type_of(id);
    if (!offered(x, type)) return x.refuse(status::unknown_id);
    // Only the on flag is cleared: rate, start and index stay. Unsubscribing a stream never
    // subscribed still succeeds.
    x.c.subs[type].on = false;
}

void op_extension_enable(call &x) {
    uint32_t id = 0;
    x.in.u32(id);
    if (!x.done()) return;
    // Only extension id 1 exists. The flag lives in the device model, so it is shared by every
    // connection and repeat enables are harmless.
    if (id != 1) return x.refuse(status::unknown_id);
    x.m().low_blink_extension = true;
}

void op_extensions_available(call &x) {
    if (!x.done()) return;
    x.out.list(1, 0);
    x.out.extension(1, 1, "lowblinkmode", 0);
}

void op_extensions_enabled(call &x) {
    if (!x.done()) return;
    bool on = x.m().low_blink_extension;
    x.out.list(on ? 1 : 0, 0);
    if (on) x.out.extension(1, 1, "lowblinkmode", 0);
}

void op_lowblink_get(call &x) {
    if (!x.done()) return;
    // The mode can be read or set only after the extension is enabled; the value lives in the
    // profile.
    if (!x.m().low_blink_extension) return x.refuse(status::extension_required);
    x.out.u32(x.p().low_blink_mode);
}

void op_lowblink_set(call &x) {
    uint32_t mode = 0;
    x.in.u32(mode);
    if (!x.done()) return;
    if (!x.m().low_blink_extension) return x.refuse(status::extension_required);
    if (mode > 1) return x.refuse(status::invalid_parameter);
    x.p().low_blink_mode = mode;
}

// ---- frequencies, name, modes ----------------------------------------------------------------

// Each protocol generation announces the change in its own form: 1640 after a single output
// frequency was set, 1680 after a frequency pair was set.
static void set_frequency_index(call &x, uint32_t index, uint32_t notification) {
    sim_profile_t &p = x.p();
    // Choosing the current entry again neither restarts streams nor notifies.
    if (index == p.frequency_index) return;
    p.frequency_index = index;
    // Rates are restarted before the notification is queued, so rows follow the new frequency.
    restart_rates(x.t);
    writer w;
    if (notification == 1640)
        w.fixed16(float(p.frequencies[index].output));
    else
        w.u32_pair(p.frequencies[index].paired, p.frequencies[index].output);
    x.note(notification, std::move(w));
}

void op_framerate_get(call &x) {
    if (!x.done()) return;
    x.out.fixed16(float(x.p().frequencies[x.p().frequency_index].output));
}

void op_framerate_set(call &x) {
    float f = 0;
    x.in.fixed16(f);
    if (!x.done()) return;
    // The first entry whose output lies within 0.5 wins. With outputs 60 and 120, 119.7 selects
    // the 120 entry; of two entries sharing an output, the earlier one is taken.
    for (uint32_t i = 0; i < x.p().frequency_count; ++i)
        if (std::fabs(float(x.p().frequencies[i].output) - f) < 0.5f) return set_frequency_index(x, i, 1640);
    x.refuse(status::invalid_parameter);
}

void op_framerate_enumerate(call &x) {
    if (!x.done()) return;
    // Entries sharing an output but differing in paired are listed once, in order of first
    // appearance.
    std::vector<float> outputs;
    for (uint32_t i = 0; i < x.p().frequency_count; ++i) {
        float f = float(x.p().frequencies[i].output);
        if (std::find(outputs.begin(), outputs.end(), f) == outputs.end()) outputs.push_back(f);
    }
    x.out.fixed16_vec(outputs);
}

void op_frequencies_get(call &x) {
    if (!x.done()) return;
    const auto &f = x.p().frequencies[x.p().frequency_index];
    x.out.u32_pair(f.paired, f.output);  // the wire pair is (paired, output)
}

void op_frequencies_set(call &x) {
    uint32_t paired = 0, output = 0;
    x.in.u32_pair(paired, output);
    if (!x.done()) return;
    // Unlike the single-rate set, the match here must be exact on both numbers.
    for (uint32_t i = 0; i < x.p().frequency_count; ++i)
        if (x.p().frequencies[i].output == output && x.p().frequencies[i].paired == paired)
            return set_frequency_index(x, i, 1680);
    x.refuse(status::invalid_parameter);
}

void op_frequencies_enumerate(call &x) {
    if (!x.done()) return;
    x.out.list(x.p().frequency_count, 0);
    for (uint32_t i = 0; i < x.p().frequency_count; ++i)
        x.out.u32_pair(x.p().frequencies[i].paired, x.p().frequencies[i].output);
}

void op_name_get(call &x) {
    if (x.done()) x.out.string(x.p().name);
}

void op_name_set(call &x) {
    std::string name;
    x.in.string(name);
    if (!x.done()) return;
    // A size of sizeof name or more is rejected, because the name must fit in the fixed profile
    // array with its terminating NUL.
    if (name.empty() || name.size() >= sizeof x.p().name || name.find('\0') != std::string::npos)
        return x.refuse(status::invalid_parameter);
    std::memcpy(x.p().name, name.c_str(), name.size() + 1);
}

// Shared by the illumination and face-type settings: a current entry of a fixed list.
static void mode_get(call &x, const char (*modes)[SIM_MODE_TEXT], uint32_t count, uint32_t index) {
    if (!x.done()) return;
    if (!count) return x.refuse(status::unsupported);
    // A stored index out of range falls back to the first entry.
    x.out.string(modes[index < count ? index : 0]);
}

// Returns true only when a valid mode different from the current one was chosen. Refusals and an
// unchanged mode return false, so callers can skip a notification.
static bool mode_set(call &x, const char (*modes)[SIM_MODE_TEXT], uint32_t count, uint32_t &index) {
    std::string mode;
    x.in.string(mode);
    if (!x.done()) return false;
    if (!count) {
        x.refuse(status::unsupported);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (mode == modes[i]) {
            bool changed = index != i;
            index = i;
            return changed;
        }
    x.refuse(status::invalid_parameter);
    return false;
}

static void mode_enumerate(call &x, const char (*modes)[SIM_MODE_TEXT], uint32_t count) {
    if (!x.done()) return;
    if (!count) return x.refuse(status::unsupported);
    // Each fixed-size entry becomes a std::string ending at its NUL.
    std::vector<std::string> texts(modes, modes + count);
    x.out.string_vec(texts);
}

void op_illumination_get(call &x) {
    mode_get(x, x.p().illumination_modes, x.p().illumination_mode_count, x.p().illumination_index);
}
void op_illumination_set(call &x) {
    // The illumination set sends no notification, even on a change.
    mode_set(x, x.p().illumination_modes, x.p().illumination_mode_count, x.p().illumination_index);
}
void op_illumination_enumerate(call &x) {
    mode_enumerate(x, x.p().illumination_modes, x.p().illumination_mode_count);
}
void op_face_type_get(call &x) {
    mode_get(x, x.p().face_types, x.p().face_type_count, x.p().face_type_index);
}
void op_face_type_set(call &x) {
    // Face type announces 3330 with the new name only when mode_set reports a change.
    if (!mode_set(x, x.p().face_types, x.p().face_type_count, x.p().face_type_index)) return;
    writer w;
    w.string(x.p().face_types[x.p().face_type_index]);
    x.note(3330, std::move(w));
}
void op_face_type_enumerate(call &x) { mode_enumerate(x, x.p().face_types, x.p().face_type_count); }

void op_eye_set(call &x) {
    uint32_t eye = 0;
    x.in.u32(eye);
    if (!x.done()) return;
    // Support is checked before the eye range, and an unchanged eye is accepted without
    // notification 3180.
    if (!x.p().capabilities[0]) return x.refuse(status::unsupported);
    if (eye < 1 || eye > 3) return x.refuse(status::invalid_parameter);
    if (x.p().enabled_eye == eye) return;
    x.p().enabled_eye = eye;
    writer w;
    w.u32(eye);
    x.note(3180, std::move(w));
}

void op_eye_get(call &x) {
    if (x.done()) x.out.u32(x.p().enabled_eye);
}

}  // namespace sim
