// Settings of the older-tracker client: track box, device name, illumination mode, face type,
// geometry mounting, extensions and the low-blink mode.
#include "foundation/qivra_build.h"

#include "client/legacy/tracker_internal.h"

using namespace tracker_internal;

namespace {

// Threshold passed to version_above in tracker_get_geometry_mounting; when that check fails, no
// geometry request is sent.
constexpr uint32_t k_geometry_version = 0x10001;
// Reading or setting the low-blink mode needs this extension enabled.
constexpr unsigned k_low_blink_extension = 1;

using text_receiver = void (*)(const char *, void *);
using extension_receiver = void (*)(const tracker_extension_t *, void *);

// A null out is reported as INTERNAL. Otherwise the reply must carry one string field, and its
// text is copied into the caller's 64-char buffer.
template <class Build>
tracker_error_t get_text(tracker_t *t, const char *fn, char (*out)[64], Build &&build) {
    if (!out) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    return query(t, fn, build, {ZVP_FIELD_STRING}, [&](const zvp_field_t *f) { copy_text(*out, f[0].value.text); });
}

// The text reaches the request only through build, which names it. Here the pointer is only
// checked for null, so a null text never sends a command.
template <class Build>
tracker_error_t set_text(tracker_t *t, const char *fn, const char *text, Build &&build) {
    if (!text) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    return command(t, fn, build);
}

// A null receiver is INVALID_PARAMETER, while the other helpers here report INTERNAL for a null
// argument. The receiver is called once per string of the single string-vector field, in received
// order, with user passed through unchanged.
template <class Build>
tracker_error_t enumerate_texts(tracker_t *t, const char *fn, text_receiver receiver, void *user, Build &&build) {
    if (!receiver) return TRACKER_REPORT(t, TRACKER_ERROR_INVALID_PARAMETER, fn);
    return query(t, fn, build, {ZVP_FIELD_STRING_VECTOR}, [&](const zvp_field_t *f) {
        const uint32_t count = f[0].value.list.count;
        for (uint32_t i = 0; i < count; ++i) receiver(f[0].value.list.items.texts[i], user);
    });
}

// A null receiver is reported as INTERNAL before any request is made.
template <class Build>
tracker_error_t enumerate_extensions(tracker_t *t, const char *fn, extension_receiver receiver, void *user,
                                     Build &&build) {
    if (!receiver) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    return query(t, fn, build, {ZVP_FIELD_EXTENSIONS}, [&](const zvp_field_t *f) {
        const uint32_t count = f[0].value.list.count;
        for (uint32_t i = 0; i < count; ++i) {
            const zvp_extension_item_t &item = f[0].value.list.items.extensions[i];
            // Each item is copied into a fresh zeroed local, so the pointer handed to the receiver
            // is valid only during that call. Fields a, b and c map to first, second and third.
            tracker_extension_t copy{};
            copy.first = item.a;
            copy.second = item.b;
            copy_text(copy.name, item.name, sizeof item.name);
            copy.third = item.c;
            receiver(&copy, user);
        }
    });
}

// The extension request is one of its own, so another thread's request may run between it and
// the low-blink request; the extension stays enabled either way.
tracker_error_t enable_low_blink_extension(tracker_t *t, const char *fn) {
    const tracker_error_t e = tracker_enable_extension(t, k_low_blink_extension);
    // Success passes through unreported. A failure is reported under the caller's name, so the log
    // names the get or set that needed the extension.
    return e == TRACKER_ERROR_NO_ERROR ? e : TRACKER_REPORT(t, e, fn);
}

}  // namespace

extern "C" {

tracker_error_t tracker_get_track_box(tracker_t *t, tracker_track_box_t *box) {
    const char *fn = "tracker_get_track_box";
    if (!box) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    constexpr uint32_t p = ZVP_FIELD_POINT3;
    // The reply must hold eight 3D points, one per box corner, copied in the order received.
    return query(t, fn, TRACKER_BUILD(zvp_info_get_head_movement_box(tid, buf, size, nullptr)), {p, p, p, p, p, p, p, p},
                 [&](const zvp_field_t *f) {
                     for (int i = 0; i < 8; ++i) copy_point(box->corners[i], f[i]);
                 });
}

tracker_error_t tracker_get_device_name(tracker_t *t, char (*name)[64]) {
    return get_text(t, "tracker_get_device_name", name, TRACKER_BUILD(zvp_name_get(tid, buf, size, nullptr)));
}

tracker_error_t tracker_set_device_name(tracker_t *t, const char *name) {
    return set_text(t, "tracker_set_device_name", name, TRACKER_BUILD(zvp_name_set(tid, name, buf, size)));
}

// The illumination mode is read and written through the diode configuration requests.
tracker_error_t tracker_get_illumination_mode(tracker_t *t, char (*mode)[64]) {
    return get_text(t, "tracker_get_illumination_mode", mode,
                    TRACKER_BUILD(zvp_diode_config_get(tid, buf, size, nullptr)));
}

tracker_error_t tracker_set_illumination_mode(tracker_t *t, const char *mode) {
    return set_text(t, "tracker_set_illumination_mode", mode,
                    TRACKER_BUILD(zvp_diode_config_set(tid, mode, buf, size)));
}

tracker_error_t tracker_enumerate_illumination_modes(tracker_t *t, text_receiver receiver, void *user) {
    return enumerate_texts(t, "tracker_enumerate_illumination_modes", receiver, user,
                           TRACKER_BUILD(zvp_diode_config_enumerate(tid, buf, size, nullptr)));
}

tracker_error_t tracker_get_face_type(tracker_t *t, char (*face_type)[64]) {
    return get_text(t, "tracker_get_face_type", face_type, TRACKER_BUILD(zvp_face_type_get(tid, buf, size, nullptr)));
}

tracker_error_t tracker_set_face_type(tracker_t *t, const char *face_type) {
    return set_text(t, "tracker_set_face_type", face_type,
                    TRACKER_BUILD(zvp_face_type_set(tid, face_type, buf, size)));
}

tracker_error_t tracker_enumerate_face_types(tracker_t *t, text_receiver receiver, void *user) {
    return enumerate_texts(t, "tracker_enumerate_face_types", receiver, user,
                           TRACKER_BUILD(zvp_face_type_enumerate(tid, buf, size, nullptr)));
}

tracker_error_t tracker_get_geometry_mounting(tracker_t *t, tracker_geometry_mounting_t *mounting) {
    const char *fn = "tracker_get_geometry_mounting";
    // The version test comes before the null check. An older tracker therefore gets NOT_SUPPORTED,
    // unlogged, even when mounting is null.
    if (!version_above(t, k_geometry_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!mounting) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // Expected fields are the mounting kind, its value, an angle, and the offsets before and
    // after. The lambda reads f[0] to f[4] in that order.
    return query(t, fn, TRACKER_BUILD(zvp_geometry_mounting_get(tid, buf, size, nullptr)),
                 {ZVP_FIELD_U32, ZVP_FIELD_FLOAT, ZVP_FIELD_FLOAT, ZVP_FIELD_POINT3, ZVP_FIELD_POINT3},
                 [&](const zvp_field_t *f) {
                     mounting->mounting = f[0].value.u32;
                     mounting->mounting_value = f[1].value.f32;
                     mounting->angle_degrees = f[2].value.f32;
                     copy_point(mounting->offset_before, f[3]);
                     copy_point(mounting->offset_after, f[4]);
                 });
}

tracker_error_t tracker_enumerate_extensions(tracker_t *t, extension_receiver receiver, void *user) {
    return enumerate_extensions(t, "tracker_enumerate_extensions", receiver, user,
                                TRACKER_BUILD(zvp_extension_enumerate_available(tid, buf, size, nullptr)));
}

tracker_error_t tracker_enumerate_enabled_extensions(tracker_t *t, extension_receiver receiver, void *user) {
    return enumerate_extensions(t, "tracker_enumerate_enabled_extensions", receiver, user,
                                TRACKER_BUILD(zvp_extension_enumerate_enabled(tid, buf, size, nullptr)));
}

// This is a plain command with no local checks. Both low-blink calls go through it before their
// own request.
tracker_error_t tracker_enable_extension(tracker_t *t, unsigned extension) {
    return command(t, "tracker_enable_extension", TRACKER_BUILD(zvp_extension_enable(tid, extension, buf, size)));
}

tracker_error_t tracker_get_lowblinkmode(tracker_t *t, unsigned *mode) {
    const char *fn = "tracker_get_lowblinkmode";
    // The null check precedes enabling the extension, so a null mode sends no request at all.
    if (!mode) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    const tracker_error_t e = enable_low_blink_extension(t, fn);
    if (e != TRACKER_ERROR_NO_ERROR) return e;
    return query(t, fn, TRACKER_BUILD(zvp_lowblinkmode_get(tid, buf, size, nullptr)), {ZVP_FIELD_U32},
                 [&](const zvp_field_t *f) { *mode = f[0].value.u32; });
}

tracker_error_t tracker_set_lowblinkmode(tracker_t *t, unsigned mode) {
    const char *fn = "tracker_set_lowblinkmode";
    // The mode is not checked here; any value is passed to the tracker as given.
    const tracker_error_t e = enable_low_blink_extension(t, fn);
    if (e != TRACKER_ERROR_NO_ERROR) return e;
    return command(t, fn, TRACKER_BUILD(zvp_lowblinkmode_set(tid, mode, buf, size)));
}

}  // extern "C"
