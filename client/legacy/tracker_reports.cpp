// Custom command, diagnostics, pause and resume, the property and status reports, persistent
// files, power save and remote wake of the older-tracker client.
#include "foundation/qivra_build.h"

#include <cstdlib>

#include "client/legacy/tracker_internal.h"

using namespace tracker_internal;

namespace {

// Each threshold is passed to version_above; a tracker that fails the gate gets
// TRACKER_ERROR_NOT_SUPPORTED before any request is sent.
constexpr uint32_t k_custom_command_version = 0x10001;
constexpr uint32_t k_reports_version = 0x10003;
constexpr uint32_t k_files_version = 0x10003;
constexpr uint32_t k_power_version = 0x10002;

// Fifteen seconds in microseconds. wait_for_response applies a deadline only when the timeout is
// above zero, so this value bounds the custom command's wait.
constexpr int64_t k_custom_command_us = 15000000;
// The diagnostics requests take as long as the tracker needs to collect its images; only a
// destroy or reconnect that begins meanwhile ends their wait.
constexpr int64_t k_no_deadline = 0;

using blob_receiver = void (*)(const void *, unsigned, void *);

// Hands the field's blob pointer and size straight to the receiver, narrowing the size to unsigned
// on the way.
void deliver_blob(const zvp_field_t &f, blob_receiver receiver, void *user) {
    receiver(f.value.blob.data, unsigned(f.value.blob.size), user);
}

// A report's boolean is only ever one of the two exact texts.
enum class flag { no, yes, neither };
// The match is exact and case-sensitive, so "True" or " true" yields neither.
flag flag_of(const char *text) {
    if (std::strcmp(text, "true") == 0) return flag::yes;
    if (std::strcmp(text, "false") == 0) return flag::no;
    return flag::neither;
}

// Stores a boolean item; false (the field untouched) when the text is neither boolean.
bool store_flag(const char *text, uint32_t &value, uint32_t &valid) {
    // A refused text leaves both value and valid as they were, and the refusal ends the whole
    // report in decode_items.
    const flag f = flag_of(text);
    if (f == flag::neither) return false;
    value = f == flag::yes ? 1 : 0;
    valid = 1;
    return true;
}

// Never refuses a text: whatever copy_text stores in the fixed array is marked valid.
template <size_t N>
bool store_text(const char *text, char (&value)[N], uint32_t &valid) {
    copy_text(value, text);
    valid = 1;
    return true;
}

// Hands each key/value item to `take` in the order received, with its text NUL-terminated;
// the first item `take` refuses ends the report as an internal error, earlier items written.
template <class Take>
tracker_error_t decode_items(tracker_t *t, const zvp_field_t &list, const char *function, Take &&take) {
    // Items are taken by index up to the list's count, so an empty list decodes nothing and
    // succeeds.
    for (uint32_t i = 0; i < list.value.list.count; ++i) {
        const zvp_keyvalue_item_t &item = list.value.list.items.keyvalues[i];
        // One byte more than the item's value field leaves room for a terminator when the value
        // fills that whole field.
        char text[sizeof item.value + 1];
        copy_text(text, item.value, sizeof item.value);
        // Items taken before the refusal stay written in the record, so a failed report can leave
        // it partly filled.
        if (!take(item.key, text)) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, function);
    }
    return TRACKER_ERROR_NO_ERROR;
}

// Every valid flag is cleared first, so a key missing from the report reads as invalid rather than
// as stale.
tracker_error_t decode_properties(tracker_t *t, const zvp_field_t &list, tracker_device_properties_t &p) {
    p.integration_type_valid = p.power_save_supported_valid = p.platform_type_valid = 0;
    p.sub_platform_type_valid = p.gaze_hid_enabled_valid = p.remote_wake_supported_valid = 0;
    p.lot_id_valid = p.integration_id_valid = p.calibration_version_valid = p.calibration_date_valid = 0;
    // Keys 2 and 6, and any key above 11, reach the default and are skipped without error.
    return decode_items(t, list, "tracker_get_properties", [&](uint32_t key, const char *text) {
        switch (key) {
            case 0: return store_text(text, p.integration_type, p.integration_type_valid);
            // A text such as "yes" is refused here and turns the whole report into an internal
            // error.
            case 1: return store_flag(text, p.power_save_supported, p.power_save_supported_valid);
            case 3: return store_text(text, p.platform_type, p.platform_type_valid);
            case 4: return store_text(text, p.sub_platform_type, p.sub_platform_type_valid);
            case 5: return store_flag(text, p.gaze_hid_enabled, p.gaze_hid_enabled_valid);
            case 7: return store_flag(text, p.remote_wake_supported, p.remote_wake_supported_valid);
            case 8: return store_text(text, p.lot_id, p.lot_id_valid);
            case 9: return store_text(text, p.integration_id, p.integration_id_valid);
            case 10: return store_text(text, p.calibration_version, p.calibration_version_valid);
            case 11: return store_text(text, p.calibration_date, p.calibration_date_valid);
            default: return true;
        }
    });
}

// Fields whose keys do not arrive keep what the caller put there.
tracker_error_t decode_status(tracker_t *t, const zvp_field_t &list, tracker_device_status_t &s) {
    // Unlike decode_properties, no valid flag is cleared here, so the caller's initial record
    // decides what absent keys read as.
    return decode_items(t, list, "tracker_get_status", [&](uint32_t key, const char *text) {
        switch (key) {
            case 0: return store_flag(text, s.remote_wake_active, s.remote_wake_active_valid);
            case 1: return store_flag(text, s.power_save_active, s.power_save_active_valid);
            case 2: return store_flag(text, s.exclusive_mode, s.exclusive_mode_valid);
            case 3: return store_flag(text, s.device_paused, s.device_paused_valid);
            case 8: return store_flag(text, s.calibration_active, s.calibration_active_valid);
            // Key 4 carries nothing this record holds, but a boolean there means a report out of
            // step with this client.
            case 4: return flag_of(text) == flag::neither;
            case 5: return store_text(text, s.fault, s.fault_valid);
            case 6: return store_text(text, s.warning, s.warning_valid);
            case 7:
                // Base 0 lets strtoul read "0x1A" as 26, "017" as 15 and "26" as 26. A non-numeric
                // text gives 0 and is still marked valid.
                s.calibration_id = uint32_t(std::strtoul(text, nullptr, 0));
                s.calibration_id_valid = 1;
                return true;
            default: return true;
        }
    });
}

// The property and status reports: one key-value list, decoded into the caller's record.
template <class Record, class Build>
tracker_error_t key_value_report(tracker_t *t, const char *fn, Record *out, Build &&build,
                                 tracker_error_t (*decode)(tracker_t *, const zvp_field_t &, Record &)) {
    // The version gate runs before the null check, so an old tracker answers NOT_SUPPORTED even
    // when out is null.
    if (!version_above(t, k_reports_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!out) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // The answer is described as one key-value field, and that first field goes to the record's
    // decoder.
    return query(t, fn, build, {ZVP_FIELD_KEYVALUES_TO_END},
                 [&](const zvp_field_t *f) { return decode(t, f[0], *out); });
}

// The callers pass state 1 to pause and 0 to resume.
tracker_error_t pause_state(tracker_t *t, const char *fn, uint32_t state) {
    if (!version_above(t, k_reports_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    return command(t, fn, TRACKER_BUILD(zvp_set_tracker_pause_state(tid, state, buf, size)));
}

// Power save and remote wake share one version gate and send plain commands without answer fields.
template <class Build>
tracker_error_t power_command(tracker_t *t, const char *fn, Build &&build) {
    if (!version_above(t, k_power_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    return command(t, fn, build);
}

}  // namespace

extern "C" {

// ---- Custom command, diagnostics, pause, reports ----

tracker_error_t tracker_send_custom_command(tracker_t *t, void *data, unsigned size_bytes, blob_receiver receiver,
                                            void *user) {
    const char *fn = "tracker_send_custom_command";
    // Here the version gate runs before the argument checks, the reverse of the persistent file
    // calls.
    if (!version_above(t, k_custom_command_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!data || !receiver) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // The second option is the payload size, which send_request_and_wait uses to grow the send
    // buffer to size_bytes plus the inline size. A size of zero is not refused.
    return query(t, fn, TRACKER_BUILD(zvp_custom_command(tid, data, size_bytes, buf, size, nullptr)), {ZVP_FIELD_BLOB},
                 [&](const zvp_field_t *f) { deliver_blob(f[0], receiver, user); },
                 request_options{k_custom_command_us, size_bytes});
}

// Raises the call signal only once it holds the API mutex: an owner holding the transports is
// left to let go by itself.
tracker_error_t tracker_diagnostics_dump_images(tracker_t *t, int first, int second) {
    // No version gate applies. A negative int wraps in the cast: -1 becomes 0xFFFFFFFF.
    return command(t, "tracker_diagnostics_dump_images",
                   TRACKER_BUILD(zvp_diagnostics_dump_images(tid, uint32_t(first), uint32_t(second), buf, size)),
                   request_options{k_no_deadline, 0, call_signal::after_lock});
}

// Like the image dump, this call has no version gate.
tracker_error_t tracker_diagnostics_get_data(tracker_t *t, int selector, blob_receiver receiver, void *user) {
    const char *fn = "tracker_diagnostics_get_data";
    if (!receiver) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // Only the receiver is checked, and a deadline of zero means only an interrupt or a connection
    // error ends the wait.
    return query(t, fn, TRACKER_BUILD(zvp_diagnostics_get_diag(tid, uint32_t(selector), buf, size, nullptr)),
                 {ZVP_FIELD_BLOB}, [&](const zvp_field_t *f) { deliver_blob(f[0], receiver, user); },
                 request_options{k_no_deadline});
}

// Sends pause state 1 through the shared gate.
tracker_error_t tracker_pause_device(tracker_t *t) { return pause_state(t, "tracker_pause_device", 1); }

// Sends pause state 0 through the shared gate.
tracker_error_t tracker_resume_device(tracker_t *t) { return pause_state(t, "tracker_resume_device", 0); }

tracker_error_t tracker_get_properties(tracker_t *t, tracker_device_properties_t *properties) {
    // A null properties pointer is reported as an internal error by key_value_report once the
    // version gate passes.
    return key_value_report(t, "tracker_get_properties", properties,
                            TRACKER_BUILD(zvp_config_get_properties(tid, buf, size, nullptr)), decode_properties);
}

tracker_error_t tracker_get_status(tracker_t *t, tracker_device_status_t *status) {
    // decode_status writes only the keys that arrive.
    return key_value_report(t, "tracker_get_status", status,
                            TRACKER_BUILD(zvp_info_get_status(tid, buf, size, nullptr)), decode_status);
}

// ---- Persistent files, power save, remote wake: argument checks come before the gate ----

tracker_error_t tracker_persistent_file_read(tracker_t *t, const char *name, blob_receiver receiver, void *user) {
    const char *fn = "tracker_persistent_file_read";
    // The arguments are checked first, so a null name reports INTERNAL even on a tracker too old
    // for files.
    if (!name || !receiver) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    if (!version_above(t, k_files_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    // The answer is a string followed by a blob, and only the blob at index 1 is delivered.
    return query(t, fn, TRACKER_BUILD(zvp_persistent_file_read(tid, name, buf, size, nullptr)),
                 {ZVP_FIELD_STRING, ZVP_FIELD_BLOB}, [&](const zvp_field_t *f) { deliver_blob(f[1], receiver, user); });
}

tracker_error_t tracker_persistent_file_write(tracker_t *t, const char *name, void *data, unsigned size_bytes) {
    const char *fn = "tracker_persistent_file_write";
    // A zero-length write is refused as an internal error, not sent.
    if (!name || !data || size_bytes == 0) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    if (!version_above(t, k_files_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    request_options options;
    // Only the payload is set, so the send buffer can hold the file data; the other options keep
    // their defaults.
    options.payload = size_bytes;
    return command(t, fn, TRACKER_BUILD(zvp_persistent_file_write(tid, name, data, size_bytes, buf, size, nullptr)),
                   options);
}

tracker_error_t tracker_persistent_file_erase(tracker_t *t, const char *name) {
    const char *fn = "tracker_persistent_file_erase";
    if (!name) return TRACKER_REPORT(t, TRACKER_ERROR_INTERNAL, fn);
    // The version gate runs after the name check, as in the other file calls.
    if (!version_above(t, k_files_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    return command(t, fn, TRACKER_BUILD(zvp_persistent_file_erase(tid, name, buf, size, nullptr)));
}

// A null receiver still asks: the result tells whether the tracker answered the list request.
tracker_error_t tracker_persistent_file_enumerate(tracker_t *t, void (*receiver)(const char *, void *), void *user) {
    // No argument is checked, so the version gate comes first here.
    if (!version_above(t, k_files_version)) return TRACKER_ERROR_NOT_SUPPORTED;
    return query(t, "tracker_persistent_file_enumerate", TRACKER_BUILD(zvp_persistent_file_list(tid, buf, size, nullptr)),
                 {ZVP_FIELD_STRING_VECTOR}, [&](const zvp_field_t *f) {
                     const uint32_t count = f[0].value.list.count;
                     // The receiver is tested on each pass, so a null receiver skips every name
                     // while the query still succeeds.
                     for (uint32_t i = 0; receiver && i < count; ++i) receiver(f[0].value.list.items.texts[i], user);
                 });
}

// Each of the four power calls differs only in its builder and function name.
tracker_error_t tracker_power_save_activate(tracker_t *t) {
    return power_command(t, "tracker_power_save_activate", TRACKER_BUILD(zvp_power_save_activate(tid, buf, size)));
}

tracker_error_t tracker_power_save_deactivate(tracker_t *t) {
    return power_command(t, "tracker_power_save_deactivate", TRACKER_BUILD(zvp_power_save_deactivate(tid, buf, size)));
}

// Remote wake uses the same gate threshold as power save.
tracker_error_t tracker_remote_wake_activate(tracker_t *t) {
    return power_command(t, "tracker_remote_wake_activate", TRACKER_BUILD(zvp_remote_wake_activate(tid, buf, size)));
}

tracker_error_t tracker_remote_wake_deactivate(tracker_t *t) {
    return power_command(t, "tracker_remote_wake_deactivate",
                         TRACKER_BUILD(zvp_remote_wake_deactivate(tid, buf, size)));
}

}  // extern "C"
