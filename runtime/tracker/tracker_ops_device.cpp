// Device operations: persistent files, diagnostics, configuration keys, custom command, power.
#include <cstring>

#include "runtime/tracker/tracker_ops.h"

namespace {

using ops = tracker_ops;

// Hands a blob field to the receiver with its size narrowed to 32 bits. The data belongs to the
// response, which the query frees once the take lambda returns, so receivers must copy it.
tracker_error_t deliver_blob(const zvp_field_t &f, tracker_data_receiver receiver, void *user) {
    receiver(f.value.blob.data, static_cast<uint32_t>(f.value.blob.size), user);
    return TRACKER_ERROR_NO_ERROR;
}

}  // namespace

tracker_error_t tracker_usb_zvp_t::persistent_file_read(const char *name, tracker_data_receiver receiver, void *user) {
    // The argument checks come before the version gate here, so null arguments are reported as
    // INTERNAL even on a device that would not support the call.
    if (!name || !receiver) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "persistent_file_read");
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    // The file's contents are the second field of the answer; the first field is not read.
    return ops::query(this, "persistent_file_read", timeouts_.request_us,
                      TRACKER_BUILD(zvp_persistent_file_read(tid, name, buf, size, nullptr)),
                      [&](const zvp_field_t *f) { return deliver_blob(f[1], receiver, user); });
}

tracker_error_t tracker_usb_zvp_t::persistent_file_write(const char *name, void *data, unsigned int data_size) {
    // An empty write is rejected here, unlike calibration_apply and send_custom_command, which
    // accept a size of 0.
    if (!name || !data || data_size == 0) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "persistent_file_write");
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    // One hold of the mutex covers growing the send buffer and building the request into it, which
    // is why command_locked follows instead of command.
    sif_mutex_guard hold(api_mutex_);
    const tracker_error_t e = ops::room_for(this, "persistent_file_write", data_size);
    if (e != TRACKER_ERROR_NO_ERROR) return e;
    // Without `reports`, a device refusal is returned unreported; only the argument checks above
    // and buffer or build failures report.
    return ops::command_locked(this, "persistent_file_write", timeouts_.request_us,
                               TRACKER_BUILD(zvp_persistent_file_write(tid, name, data, data_size, buf, size, nullptr)));
}

tracker_error_t tracker_usb_zvp_t::persistent_file_erase(const char *name) {
    if (!name) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "persistent_file_erase");
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    return ops::command(this, "persistent_file_erase", timeouts_.request_us,
                        TRACKER_BUILD(zvp_persistent_file_erase(tid, name, buf, size, nullptr)));
}

tracker_error_t tracker_usb_zvp_t::persistent_file_enumerate(tracker_text_receiver receiver, void *user) {
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    // A null receiver is allowed: the request is still sent, the list is discarded and the call
    // returns NO_ERROR. Each text pointer lives only as long as the response.
    return ops::query(this, "persistent_file_enumerate", timeouts_.request_us,
                      TRACKER_BUILD(zvp_persistent_file_list(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          for (uint32_t i = 0; receiver && i < f[0].value.list.count; ++i)
                              receiver(f[0].value.list.items.texts[i], user);
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

// Negative arguments wrap when cast to uint32_t, so -1 is sent as 4294967295. With `reports` set,
// any failure status is also reported.
tracker_error_t tracker_usb_zvp_t::diagnostics_dump_images(int first, int second) {
    // No deadline: the tracker takes as long as the images take; a lost connection ends the wait.
    return ops::command(this, "diagnostics_dump_images", 0,
                        TRACKER_BUILD(zvp_diagnostics_dump_images(tid, static_cast<uint32_t>(first),
                                                                  static_cast<uint32_t>(second), buf, size)),
                        true);
}

tracker_error_t tracker_usb_zvp_t::diagnostics_get_data(int selector, tracker_data_receiver receiver, void *user) {
    if (!receiver) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "diagnostics_get_data");
    // The selector is sent cast to uint32_t as given, and the blob comes from the answer's first
    // field.
    return ops::query(this, "diagnostics_get_data", timeouts_.medium_us,
                      TRACKER_BUILD(zvp_diagnostics_get_diag(tid, static_cast<uint32_t>(selector), buf, size, nullptr)),
                      [&](const zvp_field_t *f) { return deliver_blob(f[0], receiver, user); });
}

tracker_error_t tracker_usb_zvp_t::get_configuration_key(unsigned char *record, const char *key) {
    // Null arguments are INVALID_PARAMETER here, where this file's other null checks report
    // INTERNAL.
    if (!record || !key) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "get_configuration_key");
    // refusal::mapped passes the device's refusal through the protocol-error table instead of
    // collapsing it to OPERATION_FAILED.
    return ops::query(
        this, "get_configuration_key", timeouts_.request_us, TRACKER_BUILD(zvp_config_get_key(tid, key, buf, size, nullptr)),
        [&](const zvp_field_t *f) {
            // Copies the whole fixed-size bytes field, so `record` must hold at least sizeof
            // f[0].value.bytes bytes. Nothing is written when the call fails.
            std::memcpy(record, f[0].value.bytes, sizeof f[0].value.bytes);
            return TRACKER_ERROR_NO_ERROR;
        },
        ops::refusal::mapped);
}

tracker_error_t tracker_usb_zvp_t::send_custom_command(void *data, unsigned int data_size, tracker_data_receiver receiver,
                                                       void *user) {
    // The gate is strictly above 1.1, so a device at 1.1 gets NOT_SUPPORTED. The gate also comes
    // before the null check.
    if (!ops::above(this, TRACKER_ZVP_1_1)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!data || !receiver) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "send_custom_command");
    sif_mutex_guard hold(api_mutex_);
    // data_size is not checked for zero; room_for only guards the 1024-byte headroom against
    // overflowing 32 bits.
    const tracker_error_t e = ops::room_for(this, "send_custom_command", data_size);
    if (e != TRACKER_ERROR_NO_ERROR) return e;
    // query_locked is used, not query, because the mutex taken above is still held. The receiver
    // gets the answer's first field.
    return ops::query_locked(this, "send_custom_command", timeouts_.long_us,
                             TRACKER_BUILD(zvp_custom_command(tid, data, data_size, buf, size, nullptr)),
                             [&](const zvp_field_t *f) { return deliver_blob(f[0], receiver, user); });
}

tracker_error_t tracker_usb_zvp_t::power_save_activate() {
    // The power and remote-wake calls need a version above 1.2 and report any failure status,
    // unlike the calibration commands.
    if (!ops::above(this, TRACKER_ZVP_1_2)) return TRACKER_ERROR_NOT_SUPPORTED;
    return ops::command(this, "power_save_activate", timeouts_.request_us,
                        TRACKER_BUILD(zvp_power_save_activate(tid, buf, size)), true);
}

tracker_error_t tracker_usb_zvp_t::power_save_deactivate() {
    if (!ops::above(this, TRACKER_ZVP_1_2)) return TRACKER_ERROR_NOT_SUPPORTED;
    return ops::command(this, "power_save_deactivate", timeouts_.request_us,
                        TRACKER_BUILD(zvp_power_save_deactivate(tid, buf, size)), true);
}

tracker_error_t tracker_usb_zvp_t::remote_wake_activate() {
    if (!ops::above(this, TRACKER_ZVP_1_2)) return TRACKER_ERROR_NOT_SUPPORTED;
    return ops::command(this, "remote_wake_activate", timeouts_.request_us,
                        TRACKER_BUILD(zvp_remote_wake_activate(tid, buf, size)), true);
}

tracker_error_t tracker_usb_zvp_t::remote_wake_deactivate() {
    if (!ops::above(this, TRACKER_ZVP_1_2)) return TRACKER_ERROR_NOT_SUPPORTED;
    return ops::command(this, "remote_wake_deactivate", timeouts_.request_us,
                        TRACKER_BUILD(zvp_remote_wake_deactivate(tid, buf, size)), true);
}

tracker_error_t tracker_usb_zvp_t::pause_device() {
    // Pause and resume share one builder and differ only in the state sent: 1 to pause, 0 to
    // resume.
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    return ops::command(this, "pause_device", timeouts_.request_us,
                        TRACKER_BUILD(zvp_set_tracker_pause_state(tid, 1, buf, size)), true);
}

tracker_error_t tracker_usb_zvp_t::resume_device() {
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    return ops::command(this, "resume_device", timeouts_.request_us,
                        TRACKER_BUILD(zvp_set_tracker_pause_state(tid, 0, buf, size)), true);
}
