// Device queries and settings of the older-tracker client: frequencies, configuration key,
// capabilities, enabled eye, streams and stream types, identity, display area and lenses.
#include "foundation/qivra_build.h"

#include <cstring>

#include "client/legacy/tracker_internal.h"

using namespace tracker_internal;

namespace {

// The stream-type numbering callers see, from the parser's.
constexpr uint32_t k_stream_id_of_type[] = {0, 1, 2, 3, 12, 4, 5, 6, 7, 8, 9, 11};
// The inverse of the table above, so a caller id maps back to the parser type. For example, id 4
// gives type 5 and id 9 gives type 10. Id 10 is never produced by stream_id_of and gives type 0,
// the same as an unknown stream.
constexpr uint32_t k_type_of_stream_id[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 0, 11};

// Types 0 to 11 go through the table; for example, type 5 becomes id 4 and type 4 becomes id 12.
// Any type of 12 or more also becomes 12, so newer types share that id.
uint32_t stream_id_of(uint32_t type) { return type < 12 ? k_stream_id_of_type[type] : 12; }
// Ids of 12 or more fall outside the table and give type 0.
uint32_t stream_type_of(uint32_t id) { return id < 12 ? k_type_of_stream_id[id] : 0; }

// Thresholds passed to version_above; an operation gated by one returns
// TRACKER_ERROR_NOT_SUPPORTED without a request when the check fails.
constexpr uint32_t k_capabilities_version = 0x10006;
constexpr uint32_t k_display_writable_version = 0x10000;
constexpr uint32_t k_lens_version = 0x10003;

// Subscribes to a parser stream type with no extra argument (nullptr, length 0); `function` is the
// name passed to command with the request.
tracker_error_t stream_start(tracker_t *t, uint32_t type, const char *function) {
    return command(t, function, TRACKER_BUILD(zvp_xds_subscribe(tid, type, nullptr, 0, buf, size)));
}
// The counterpart of stream_start; it names the same parser type to unsubscribe.
tracker_error_t stream_stop(tracker_t *t, uint32_t type, const char *function) {
    return command(t, function, TRACKER_BUILD(zvp_xds_unsubscribe(tid, type, buf, size)));
}

}  // namespace

extern "C" {

// ---- Frequencies, configuration key, capabilities, enabled eye ----

tracker_error_t tracker_enumerate_frequencies(tracker_t *t, void (*receiver)(unsigned, unsigned, void *), void *user) {
    const char *fn = "tracker_enumerate_frequencies";
    // A null receiver is reported before any request is sent.
    if (!receiver) return TRACKER_REPORT(t, TRACKER_ERROR_INVALID_PARAMETER, fn);
    // The reply must be one list of u32 pairs. The receiver gets each pair's second element first,
    // as the output frequency, then the first.
    return query(t, fn, TRACKER_BUILD(zvp_frequencies_enumerate(tid, buf, size, nullptr)), {ZVP_FIELD_U32_PAIRS},
                 [&](const zvp_field_t *f) {
                     for (uint32_t i = 0; i < f[0].value.list.count; ++i)
                         receiver(f[0].value.list.items.pairs[i].second, f[0].value.list.items.pairs[i].first, user);
                 });
}

// Both pointers are required, and the reply pair is read in swapped order: element 1 is the output
// frequency, element 0 the other, as in the enumeration.
tracker_error_t tracker_get_frequencies(tracker_t *t, unsigned *output, unsigned *other) {
    const char *fn = "tracker_get_frequencies";
    if (!output || !other) return TRACKER_REPORT(t, TRACKER_ERROR_INVALID_PARAMETER, fn);
    return query(t, fn, TRACKER_BUILD(zvp_frequencies_get(tid, buf, size, nullptr)), {ZVP_FIELD_U32_PAIR},
                 [&](const zvp_field_t *f) {
                     *output = f[0].value.pair[1];
                     *other = f[0].value.pair[0];
                 });
}

// The same order as the enumeration hands the pairs out: output frequency, then the other.
tracker_error_t tracker_set_frequencies(tracker_t *t, unsigned output, unsigned other) {
    // No swap happens here; the builder takes the output frequency first.
    return command(t, "tracker_set_frequencies", TRACKER_BUILD(zvp_frequencies_set(tid, output, other, buf, size)));
}

tracker_error_t tracker_enumerate_output_frequencies(tracker_t *t, void (*receiver)(float, void *), void *user) {
    const char *fn = "tracker_enumerate_output_frequencies";
    if (!receiver) return TRACKER_REPORT(t, TRACKER_ERROR_INVALID_PARAMETER, fn);
    // The reply is one float vector, and each element is handed to the receiver in order; an empty
    // list calls it zero times.
    return query(t, fn, TRACKER_BUILD(zvp_framerate_enumerate(tid, buf, size, nullptr)), {ZVP_FIELD_FLOAT_VECTOR},
                 [&](const zvp_field_t *f) {
                     for (uint32_t i = 0; i < f[0].value.list.count; ++i) receiver(f[0].value.list.items.floats[i], user);
                 });
}

tracker_error_t tracker_set_output_frequency(tracker_t *t, float frequency) {
    return command(t, "tracker_set_output_frequency", TRACKER_BUILD(zvp_framerate_set(tid, frequency, buf, size)));
}

tracker_error_t tracker_get_output_frequency(tracker_t *t, float *out) {
    const char *fn = "tracker_get_output_frequency";
    if (!out) return TRACKER_REPORT(t, TRACKER_ERROR_INVALID_PARAMETER, fn);
    // The single float field is written to *out only through the query callback.
    return query(t, fn, TRACKER_BUILD(zvp_framerate_get(tid, buf, size, nullptr)), {ZVP_FIELD_FLOAT},
                 [&](const zvp_field_t *f) { *out = f[0].value.f32; });
}

tracker_error_t tracker_get_configuration_key(tracker_t *t, unsigned char *out, const char *key) {
    const char *fn = "tracker_get_configuration_key";
    // Both the buffer and the key name are required.
    if (!out || !key) return TRACKER_REPORT(t, TRACKER_ERROR_INVALID_PARAMETER, fn);
    // Exactly TRACKER_CONFIGURATION_KEY_SIZE (512) bytes are copied, so `out` must hold at least
    // that many.
    return query(t, fn, TRACKER_BUILD(zvp_config_get_key(tid, key, buf, size, nullptr)), {ZVP_FIELD_CONFKEY},
                 [&](const zvp_field_t *f) { std::memcpy(out, f[0].value.bytes, TRACKER_CONFIGURATION_KEY_SIZE); });
}

tracker_error_t tracker_get_capabilities(tracker_t *t, tracker_capabilities_t *out) {
    // Unlike the other operations, a null `out` returns the error here without TRACKER_REPORT.
    if (!out) return TRACKER_ERROR_INVALID_PARAMETER;
    if (!version_above(t, k_capabilities_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    return query(t, "tracker_get_capabilities", TRACKER_BUILD(zvp_get_capabilities(tid, buf, size, nullptr)),
                 {ZVP_FIELD_KEYVALUES}, [&](const zvp_field_t *f) {
                     // Clearing first leaves every capability the tracker does not list at 0.
                     std::memset(out, 0, sizeof *out);
                     for (uint32_t i = 0; i < f[0].value.list.count; ++i) {
                         const zvp_keyvalue_item_t &kv = f[0].value.list.items.keyvalues[i];
                         // Keys of TRACKER_CAPABILITY_COUNT or more are skipped. A key listed
                         // twice keeps its last value. For example, key 2 with "true" sets
                         // flags[2] to 1, while "True" or "1" sets it to 0.
                         if (kv.key < TRACKER_CAPABILITY_COUNT)
                             out->flags[kv.key] = std::strcmp(kv.value, "true") == 0 ? 1 : 0;
                     }
                 });
}

tracker_error_t tracker_get_enabled_eye(tracker_t *t, tracker_enabled_eye_t *out) {
    const char *fn = "tracker_get_enabled_eye";
    if (!out) return TRACKER_REPORT(t, TRACKER_ERROR_INVALID_PARAMETER, fn);
    // Here the null check comes before the version check. The capability and display operations
    // check the version first.
    if (!version_above(t, k_capabilities_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    return query(t, fn, TRACKER_BUILD(zvp_combined_gaze_eye_selection_get(tid, buf, size, nullptr)), {ZVP_FIELD_U32},
                 [&](const zvp_field_t *f) {
                     // Values 1 to 3 pass as they are; any other value, such as 0 or 7, is handed
                     // out as TRACKER_ENABLED_EYE_BOTH.
                     const uint32_t eye = f[0].value.u32;
                     *out = eye >= 1 && eye <= 3 ? tracker_enabled_eye_t(eye) : TRACKER_ENABLED_EYE_BOTH;
                 });
}

tracker_error_t tracker_set_enabled_eye(tracker_t *t, tracker_enabled_eye_t eye) {
    if (!version_above(t, k_capabilities_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    // Only left (1) and right (2) are sent as they are. Every other value, including
    // TRACKER_ENABLED_EYE_ANY_VALUE, is sent as 3.
    const uint32_t value = eye == TRACKER_ENABLED_EYE_LEFT || eye == TRACKER_ENABLED_EYE_RIGHT ? uint32_t(eye) : 3u;
    return command(t, "tracker_set_enabled_eye", TRACKER_BUILD(zvp_combined_gaze_eye_selection_set(tid, value, buf, size)));
}

// ---- Streams ----

#define STREAM_PAIR(name, type)                                                                      \
    tracker_error_t tracker_##name##_start(tracker_t *t) { return stream_start(t, type, "tracker_" #name "_start"); } \
    tracker_error_t tracker_##name##_stop(tracker_t *t) { return stream_stop(t, type, "tracker_" #name "_stop"); }
// The numbers are parser stream types, sent as they are, not the caller ids. For example, presence
// is type 5 but caller id 4, and wearable is type 6 but id 5.
STREAM_PAIR(gaze, 1)
STREAM_PAIR(presence, 5)
STREAM_PAIR(image, 2)
STREAM_PAIR(clean_ir, 3)
STREAM_PAIR(wearable, 6)
STREAM_PAIR(image_collection, 11)
STREAM_PAIR(custom_stream, 8)
STREAM_PAIR(diagnostics_image, 9)
STREAM_PAIR(digital_syncport_data, 10)
#undef STREAM_PAIR

tracker_error_t tracker_enumerate_stream_types(tracker_t *t, void (*receiver)(const tracker_stream_type_t *, void *),
                                               void *user) {
    const char *fn = "tracker_enumerate_stream_types";
    // A null receiver here is reported as TRACKER_ERROR_INTERNAL, not INVALID_PARAMETER.
    if (!receiver) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    return query(t, fn, TRACKER_BUILD(zvp_xds_enumerate_stream_types(tid, buf, size, nullptr)), {ZVP_FIELD_STREAM_TYPES},
                 [&](const zvp_field_t *f) {
                     for (uint32_t i = 0; i < f[0].value.list.count; ++i) {
                         const zvp_stream_type_item_t &item = f[0].value.list.items.stream_types[i];
                         // Each record is zeroed before it is filled and passed by address. The
                         // receiver must copy what it keeps, since `out` ends with the iteration.
                         tracker_stream_type_t out{};
                         // The parser's type becomes the caller-facing id through the table; type
                         // 4, for example, comes out as 12.
                         out.id = stream_id_of(item.stream_type);
                         out.value = item.value;
                         copy_text(out.name, item.name);
                         copy_text(out.text2, item.text2);
                         receiver(&out, user);
                     }
                 });
}

tracker_error_t tracker_enumerate_stream_type_columns(tracker_t *t, uint32_t stream_id,
                                                      void (*receiver)(const tracker_stream_type_column_t *, void *),
                                                      void *user) {
    const char *fn = "tracker_enumerate_stream_type_columns";
    if (!receiver) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // The caller's id is turned back into the parser type before the request. For example, id 8
    // asks for type 9.
    const uint32_t type = stream_type_of(stream_id);
    return query(t, fn, TRACKER_BUILD(zvp_xds_enumerate_stream_type_columns(tid, type, buf, size, nullptr)),
                 {ZVP_FIELD_STREAM_COLUMNS}, [&](const zvp_field_t *f) {
                     for (uint32_t i = 0; i < f[0].value.list.count; ++i) {
                         const zvp_stream_column_item_t &item = f[0].value.list.items.columns[i];
                         tracker_stream_type_column_t out{};
                         // The three numbers go to the caller unchanged.
                         out.id = item.a;
                         out.value_type = item.b;
                         out.flags = item.c;
                         copy_text(out.name, item.name);
                         copy_text(out.text2, item.text2);
                         receiver(&out, user);
                     }
                 });
}

// ---- Identity, protocol version, display area, lens configuration ----

tracker_error_t tracker_get_device_info(tracker_t *t, tracker_device_info_t *out) {
    const char *fn = "tracker_get_device_info";
    if (!out) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // The reply must be four strings: serial number, model, generation and firmware version, in
    // that order.
    return query(t, fn, TRACKER_BUILD(zvp_info_get_unit_information(tid, buf, size, nullptr)),
                 {ZVP_FIELD_STRING, ZVP_FIELD_STRING, ZVP_FIELD_STRING, ZVP_FIELD_STRING}, [&](const zvp_field_t *f) {
                     copy_text(out->serial_number, f[0].value.text);
                     copy_text(out->model, f[1].value.text);
                     copy_text(out->generation, f[2].value.text);
                     copy_text(out->firmware_version, f[3].value.text);
                 });
}

// No request is sent; the function reads the protocol_version field kept in `t`.
tracker_error_t tracker_get_protocol_version(tracker_t *t, unsigned *out) {
    if (!out) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, "tracker_get_protocol_version");
    *out = t->protocol_version;
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_get_display_area(tracker_t *t, tracker_display_area_t *out) {
    const char *fn = "tracker_get_display_area";
    if (!out) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // The reply must be three points: top-left, top-right, then bottom-left corner.
    return query(t, fn, TRACKER_BUILD(zvp_xconfig_get(tid, buf, size, nullptr)),
                 {ZVP_FIELD_POINT3, ZVP_FIELD_POINT3, ZVP_FIELD_POINT3}, [&](const zvp_field_t *f) {
                     copy_point(out->top_left, f[0]);
                     copy_point(out->top_right, f[1]);
                     copy_point(out->bottom_left, f[2]);
                 });
}

tracker_error_t tracker_set_display_area(tracker_t *t, const tracker_display_area_t *area) {
    const char *fn = "tracker_set_display_area";
    if (!area) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // The three corners are sent with two trailing zero arguments.
    return command(t, fn, TRACKER_BUILD(zvp_xconfig_set(tid, area->top_left, area->top_right, area->bottom_left, 0, 0, buf, size)));
}

tracker_error_t tracker_display_area_writable(tracker_t *t, unsigned *out) {
    const char *fn = "tracker_display_area_writable";
    // The version check comes before the null check, so on an older tracker a null `out` returns
    // NOT_SUPPORTED unreported.
    if (!version_above(t, k_display_writable_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!out) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // *out receives the tracker's u32 as sent, not reduced to 0 or 1.
    return query(t, fn, TRACKER_BUILD(zvp_info_xconfig_get_writable(tid, buf, size, nullptr)), {ZVP_FIELD_U32},
                 [&](const zvp_field_t *f) { *out = f[0].value.u32; });
}

tracker_error_t tracker_get_lens_configuration(tracker_t *t, tracker_lens_configuration_t *out) {
    const char *fn = "tracker_get_lens_configuration";
    // The lens operations are gated on a higher threshold than the display-area writable check.
    if (!version_above(t, k_lens_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!out) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // The reply must be two points: left lens, then right lens.
    return query(t, fn, TRACKER_BUILD(zvp_lens_configuration_get(tid, buf, size, nullptr)), {ZVP_FIELD_POINT3, ZVP_FIELD_POINT3},
                 [&](const zvp_field_t *f) {
                     copy_point(out->left, f[0]);
                     copy_point(out->right, f[1]);
                 });
}

tracker_error_t tracker_set_lens_configuration(tracker_t *t, const tracker_lens_configuration_t *lenses) {
    const char *fn = "tracker_set_lens_configuration";
    if (!version_above(t, k_lens_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!lenses) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // The null check follows the version check, as in the getter.
    return command(t, fn, TRACKER_BUILD(zvp_lens_configuration_set(tid, lenses->left, lenses->right, buf, size)));
}

tracker_error_t tracker_lens_configuration_writable(tracker_t *t, unsigned *out) {
    const char *fn = "tracker_lens_configuration_writable";
    if (!version_above(t, k_lens_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!out) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // *out receives the tracker's u32 as sent.
    return query(t, fn, TRACKER_BUILD(zvp_info_lens_configuration_get_writable(tid, buf, size, nullptr)), {ZVP_FIELD_U32},
                 [&](const zvp_field_t *f) { *out = f[0].value.u32; });
}

}  // extern "C"
