// Calibration operations of the older-tracker client: each step carried to the tracker as one
// request; the platform module above decides when a calibration runs.
#include "foundation/qivra_build.h"

#include "client/legacy/tracker_internal.h"

using namespace tracker_internal;

namespace {

// version_above is strict, so a tracker that agreed exactly 0x10003 still gets
// TRACKER_ERROR_NOT_SUPPORTED for the 3D operations, and no request is sent.
constexpr uint32_t k_3d_version = 0x10003;
constexpr uint32_t k_per_eye_version = 0x10007;

// Adds wait for the tracker to collect samples at the point; computing and the data transfers
// take longer still.
constexpr int64_t k_add_point_us = 15000000;
// The per-eye add waits this long too, although it works in 2D coordinates.
constexpr int64_t k_add_point_3d_us = 10000000;
// This also covers the per-eye compute, which waits the same 30 s as the plain one.
constexpr int64_t k_compute_us = 30000000;
constexpr int64_t k_apply_us = 15000000;
constexpr int64_t k_retrieve_us = 45000000;

// The eye value sent by every add and remove that takes no eye argument.
constexpr uint32_t k_both_eyes = TRACKER_ENABLED_EYE_BOTH;

// Maps a caller's eye to the one sent. Values 1 to 3 pass through unchanged; any other value
// becomes both. For example, 2 stays 2, while 0 or 7 goes out as TRACKER_ENABLED_EYE_BOTH.
uint32_t eye_out(tracker_enabled_eye_t eye) {
    const uint32_t e = uint32_t(eye);
    return e >= 1 && e <= 3 ? e : k_both_eyes;
}

// Applies the same mapping to the tracker's answer, so an out-of-range eye it reports reads back
// as both.
tracker_enabled_eye_t eye_in(uint32_t e) { return e >= 1 && e <= 3 ? tracker_enabled_eye_t(e) : TRACKER_ENABLED_EYE_BOTH; }

// Sets only the time-out; payload stays 0 and the call signal goes up before the lock, as in the
// defaults.
request_options waits(int64_t timeout_us) { return request_options{timeout_us}; }

}  // namespace

extern "C" {

tracker_error_t tracker_calibration_start(tracker_t *t) {
    return command(t, "tracker_calibration_start", TRACKER_BUILD(zvp_calibration_start(tid, buf, size)));
}

tracker_error_t tracker_calibration_start_ex(tracker_t *t, tracker_enabled_eye_t eye) {
    return command(t, "tracker_calibration_start_ex",
                   TRACKER_BUILD(zvp_calibration_start_enabled_eye(tid, eye_out(eye), buf, size)));
}

tracker_error_t tracker_calibration_add_point(tracker_t *t, float x, float y) {
    return command(t, "tracker_calibration_add_point",
                   TRACKER_BUILD(zvp_calibration_add_point(tid, x, y, k_both_eyes, buf, size)), waits(k_add_point_us));
}

tracker_error_t tracker_calibration_add_point_3d(tracker_t *t, float x, float y, float z) {
    // The version check comes before command builds its request_scope, so an unsupported call
    // neither takes the API mutex nor raises the call signal.
    if (!version_above(t, k_3d_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    return command(t, "tracker_calibration_add_point_3d",
                   TRACKER_BUILD(zvp_calibration_add_point_3d(tid, x, y, z, k_both_eyes, buf, size)),
                   waits(k_add_point_3d_us));
}

tracker_error_t tracker_calibration_add_point_per_eye(tracker_t *t, float x, float y, tracker_enabled_eye_t eye,
                                                      tracker_enabled_eye_t *collected) {
    const char *fn = "tracker_calibration_add_point_per_eye";
    if (!version_above(t, k_per_eye_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    // The output is checked only after the version, so an old tracker answers NOT_SUPPORTED even
    // when `collected` is null. Only the null case is logged.
    if (!collected) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // query writes `collected` only after the request succeeded and the answer held exactly one
    // U32 field. It does this still under the lock, before the next request reuses the response
    // area.
    return query(t, fn, TRACKER_BUILD(zvp_calibration_add_point_per_eye(tid, x, y, eye_out(eye), buf, size)),
                 {ZVP_FIELD_U32}, [&](const zvp_field_t *f) { *collected = eye_in(f[0].value.u32); },
                 waits(k_add_point_3d_us));
}

tracker_error_t tracker_calibration_remove_point(tracker_t *t, float x, float y) {
    return command(t, "tracker_calibration_remove_point",
                   TRACKER_BUILD(zvp_calibration_remove_point(tid, x, y, k_both_eyes, buf, size)));
}

tracker_error_t tracker_calibration_remove_point_3d(tracker_t *t, float x, float y, float z) {
    if (!version_above(t, k_3d_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    return command(t, "tracker_calibration_remove_point_3d",
                   TRACKER_BUILD(zvp_calibration_remove_point_3d(tid, x, y, z, k_both_eyes, buf, size)));
}

// The tracker has no remove request of its own for one eye: the ordinary one carries the eye.
tracker_error_t tracker_calibration_remove_point_per_eye(tracker_t *t, float x, float y, tracker_enabled_eye_t eye) {
    // This uses the ordinary remove builder with the mapped eye, but it is gated on the per-eye
    // version.
    if (!version_above(t, k_per_eye_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    return command(t, "tracker_calibration_remove_point_per_eye",
                   TRACKER_BUILD(zvp_calibration_remove_point(tid, x, y, eye_out(eye), buf, size)));
}

tracker_error_t tracker_calibration_clear(tracker_t *t) {
    return command(t, "tracker_calibration_clear", TRACKER_BUILD(zvp_calibration_clear(tid, buf, size)));
}

tracker_error_t tracker_calibration_compute_and_apply(tracker_t *t) {
    return command(t, "tracker_calibration_compute_and_apply",
                   TRACKER_BUILD(zvp_calibration_calculate_and_set(tid, buf, size)), waits(k_compute_us));
}

tracker_error_t tracker_calibration_compute_and_apply_per_eye(tracker_t *t, tracker_enabled_eye_t *applied) {
    const char *fn = "tracker_calibration_compute_and_apply_per_eye";
    if (!version_above(t, k_per_eye_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    // As with the add, the version is checked first, and `applied` is touched only on success.
    if (!applied) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    return query(t, fn, TRACKER_BUILD(zvp_calibration_calculate_and_set_per_eye(tid, buf, size)), {ZVP_FIELD_U32},
                 [&](const zvp_field_t *f) { *applied = eye_in(f[0].value.u32); }, waits(k_compute_us));
}

tracker_error_t tracker_calibration_stop(tracker_t *t) {
    return command(t, "tracker_calibration_stop", TRACKER_BUILD(zvp_calibration_stop(tid, buf, size)));
}

tracker_error_t tracker_calibration_apply(tracker_t *t, const void *data, unsigned size_bytes) {
    const char *fn = "tracker_calibration_apply";
    // Only a null pointer is refused here; a non-null `data` with size 0 is still sent.
    if (!data) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // The payload lets the send buffer grow by size_bytes beside the framing. Room grown past 64
    // KiB is given back when the scope ends.
    return command(t, fn, TRACKER_BUILD(zvp_calibration_set_data(tid, data, size_bytes, buf, size)),
                   request_options{k_apply_us, size_bytes});
}

tracker_error_t tracker_calibration_retrieve(tracker_t *t, void (*receiver)(const void *, unsigned, void *),
                                             void *user) {
    const char *fn = "tracker_calibration_retrieve";
    // A null receiver fails before any request, so the 45 s wait never starts.
    if (!receiver) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // The receiver runs inside query with the API mutex held. The blob points into the response
    // area or the overflow buffer, so it is valid only until the call returns.
    return query(t, fn, TRACKER_BUILD(zvp_calibration_get_data(tid, buf, size, nullptr)), {ZVP_FIELD_BLOB},
                 [&](const zvp_field_t *f) { receiver(f[0].value.blob.data, unsigned(f[0].value.blob.size), user); },
                 waits(k_retrieve_us));
}

}  // extern "C"
