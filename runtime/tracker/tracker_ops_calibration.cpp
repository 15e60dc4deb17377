// Device operations: the calibration procedure and the calibration block.
#include "runtime/tracker/tracker_ops.h"

namespace {
using ops = tracker_ops;
}  // namespace

// Like every calibration command, this passes no `reports` flag. A refusal or a missing answer is
// therefore returned to the caller unreported; only a failed build reports, inside
// tracker_ops::build.
tracker_error_t tracker_usb_zvp_t::calibration_start() {
    return ops::command(this, "calibration_start", timeouts_.request_us, TRACKER_BUILD(zvp_calibration_start(tid, buf, size)));
}

// eye_out passes 1 and 2 through and sends 3 for any other value, so an eye such as 0 or 7 goes
// out as 3 instead of being rejected.
tracker_error_t tracker_usb_zvp_t::calibration_start_ex(tracker_enabled_eye_t eye) {
    return ops::command(this, "calibration_start_ex", timeouts_.request_us,
                        TRACKER_BUILD(zvp_calibration_start_enabled_eye(tid, ops::eye_out(eye), buf, size)));
}

// Sends the fixed 3 in the eye position, the same value eye_out gives for any eye other than 1 or
// 2, and waits the long timeout.
tracker_error_t tracker_usb_zvp_t::calibration_add_point(float x, float y) {
    return ops::command(this, "calibration_add_point", timeouts_.long_us,
                        TRACKER_BUILD(zvp_calibration_add_point(tid, x, y, 3, buf, size)));
}

// above() compares strictly, so the 3D point needs a version newer than 1.3. On older devices
// NOT_SUPPORTED comes back with no report and no request sent.
tracker_error_t tracker_usb_zvp_t::calibration_add_point_3d(float x, float y, float z) {
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    return ops::command(this, "calibration_add_point_3d", timeouts_.medium_us,
                        TRACKER_BUILD(zvp_calibration_add_point_3d(tid, x, y, z, 3, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::calibration_add_point_per_eye(float x, float y, tracker_enabled_eye_t eye,
                                                                 tracker_enabled_eye_t *taken) {
    // The version gate runs before the null check, so on a device at 1.7 or older a null `taken`
    // gives NOT_SUPPORTED, not a reported INVALID_PARAMETER.
    if (!ops::above(this, TRACKER_ZVP_1_7)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!taken) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "calibration_add_point_per_eye");
    // Any refusal becomes OPERATION_FAILED, and fields that do not match the operation's
    // definition become INTERNAL; both are reported. `taken` is written only on a match, with the
    // device's eye folded through eye_out.
    return ops::query(this, "calibration_add_point_per_eye", timeouts_.medium_us,
                      TRACKER_BUILD(zvp_calibration_add_point_per_eye(tid, x, y, ops::eye_out(eye), buf, size)),
                      [&](const zvp_field_t *f) {
                          *taken = ops::eye_out(f[0].value.u32);
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

tracker_error_t tracker_usb_zvp_t::calibration_remove_point(float x, float y) {
    return ops::command(this, "calibration_remove_point", timeouts_.request_us,
                        TRACKER_BUILD(zvp_calibration_remove_point(tid, x, y, 3, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::calibration_remove_point_3d(float x, float y, float z) {
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    return ops::command(this, "calibration_remove_point_3d", timeouts_.request_us,
                        TRACKER_BUILD(zvp_calibration_remove_point_3d(tid, x, y, z, 3, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::calibration_remove_point_per_eye(float x, float y, tracker_enabled_eye_t eye) {
    if (!ops::above(this, TRACKER_ZVP_1_7)) return TRACKER_ERROR_NOT_SUPPORTED;
    // Reuses the plain remove-point builder, putting the mapped eye where calibration_remove_point
    // sends 3.
    return ops::command(this, "calibration_remove_point_per_eye", timeouts_.request_us,
                        TRACKER_BUILD(zvp_calibration_remove_point(tid, x, y, ops::eye_out(eye), buf, size)));
}

tracker_error_t tracker_usb_zvp_t::calibration_clear() {
    return ops::command(this, "calibration_clear", timeouts_.request_us, TRACKER_BUILD(zvp_calibration_clear(tid, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::calibration_compute_and_apply() {
    // Waits the compute timeout, which only this call and its per-eye form use.
    return ops::command(this, "calibration_compute_and_apply", timeouts_.compute_us,
                        TRACKER_BUILD(zvp_calibration_calculate_and_set(tid, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::calibration_compute_and_apply_per_eye(tracker_enabled_eye_t *eye) {
    if (!ops::above(this, TRACKER_ZVP_1_7)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!eye) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "calibration_compute_and_apply_per_eye");
    return ops::query(this, "calibration_compute_and_apply_per_eye", timeouts_.compute_us,
                      TRACKER_BUILD(zvp_calibration_calculate_and_set_per_eye(tid, buf, size)), [&](const zvp_field_t *f) {
                          *eye = ops::eye_out(f[0].value.u32);
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

tracker_error_t tracker_usb_zvp_t::calibration_stop() {
    return ops::command(this, "calibration_stop", timeouts_.request_us, TRACKER_BUILD(zvp_calibration_stop(tid, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::calibration_apply(const void *data, unsigned int block_size) {
    if (!data) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "calibration_apply");
    // One hold of the mutex covers both growing the buffer and building into it. command_locked
    // follows instead of command because the lock is already held.
    sif_mutex_guard hold(api_mutex_);
    // room_for adds 1024 bytes of request room and fails with ALLOCATION_FAILED when that passes
    // UINT32_MAX, e.g. a block_size of 4294966272 gives 4294967296. A block_size of 0 is not
    // rejected.
    tracker_error_t e = ops::room_for(this, "calibration_apply", block_size);
    if (e != TRACKER_ERROR_NO_ERROR) return e;
    return ops::command_locked(this, "calibration_apply", timeouts_.long_us,
                               TRACKER_BUILD(zvp_calibration_set_data(tid, data, block_size, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::calibration_retrieve(tracker_data_receiver receiver, void *user) {
    if (!receiver) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "calibration_retrieve");
    return ops::query(this, "calibration_retrieve", timeouts_.long_us,
                      TRACKER_BUILD(zvp_calibration_get_data(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          // The blob points into the response, which query_locked frees right
                          // after this lambda returns, so the receiver has to copy whatever it
                          // keeps.
                          receiver(f[0].value.blob.data, static_cast<uint32_t>(f[0].value.blob.size), user);
                          return TRACKER_ERROR_NO_ERROR;
                      });
}
