// Device operations: output frequencies, device name, illumination and low-blink modes, enabled eye.
#include "runtime/tracker/tracker_ops.h"

namespace {

using ops = tracker_ops;

// On the wire a pair is (paired, output); callers see (output, paired).
uint32_t output_of(const etp_u32_pair_t &p) { return p.second; }
// With output_of, every frequency pair read from the wire is turned around once, so callers never
// handle the wire order.
uint32_t paired_of(const etp_u32_pair_t &p) { return p.first; }

// Always returns NO_ERROR so a getter's parse lambda can return its result directly; the copy is
// bounded by the 64-char array.
tracker_error_t text_of(const zvp_field_t &f, char (*out)[64]) {
    copy_text_bounded(*out, f.value.text, sizeof *out);
    return TRACKER_ERROR_NO_ERROR;
}

}  // namespace

// A null receiver is rejected before any request is sent.
tracker_error_t tracker_usb_zvp_t::enumerate_output_frequencies(tracker_float_receiver receiver, void *user) {
    if (!receiver) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "enumerate_output_frequencies");
    return ops::query(this, "enumerate_output_frequencies", timeouts_.request_us,
                      TRACKER_BUILD(zvp_framerate_enumerate(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          // The receiver runs synchronously inside the parse callback, once per
                          // float in list order; an empty list makes no calls and still succeeds.
                          for (uint32_t i = 0; i < f[0].value.list.count; ++i) receiver(f[0].value.list.items.floats[i], user);
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

// The frequency is sent unchecked; whether it is acceptable is left to the device's answer.
tracker_error_t tracker_usb_zvp_t::set_output_frequency(float frequency) {
    return ops::command(this, "set_output_frequency", timeouts_.request_us,
                        TRACKER_BUILD(zvp_framerate_set(tid, frequency, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::get_output_frequency(float *frequency) {
    if (!frequency) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "get_output_frequency");
    return ops::query(this, "get_output_frequency", timeouts_.request_us,
                      TRACKER_BUILD(zvp_framerate_get(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          *frequency = f[0].value.f32;
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

// Each pair is handed to the receiver as (output, paired), the reverse of its wire order.
tracker_error_t tracker_usb_zvp_t::enumerate_frequencies(tracker_frequency_pair_receiver receiver, void *user) {
    if (!receiver) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "enumerate_frequencies");
    return ops::query(this, "enumerate_frequencies", timeouts_.request_us,
                      TRACKER_BUILD(zvp_frequencies_enumerate(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          for (uint32_t i = 0; i < f[0].value.list.count; ++i) {
                              const etp_u32_pair_t &p = f[0].value.list.items.pairs[i];
                              receiver(output_of(p), paired_of(p), user);
                          }
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

// Sends the same enumerate request as enumerate_frequencies but only keeps the list count.
tracker_error_t tracker_usb_zvp_t::get_frequencies_count(unsigned int *count) {
    if (!count) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "get_frequencies_count");
    return ops::query(this, "get_frequencies_count", timeouts_.request_us,
                      TRACKER_BUILD(zvp_frequencies_enumerate(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          *count = f[0].value.list.count;
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

// pair[0] is paired and pair[1] output, the same wire order that paired_of and output_of read.
tracker_error_t tracker_usb_zvp_t::get_frequencies(unsigned int *output, unsigned int *paired) {
    if (!output || !paired) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "get_frequencies");
    return ops::query(this, "get_frequencies", timeouts_.request_us,
                      TRACKER_BUILD(zvp_frequencies_get(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          *paired = f[0].value.pair[0];
                          *output = f[0].value.pair[1];
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

// The builder takes output then paired; no lookup is made, unlike set_frequencies_output.
tracker_error_t tracker_usb_zvp_t::set_frequencies(unsigned int output, unsigned int paired) {
    return ops::command(this, "set_frequencies", timeouts_.request_us,
                        TRACKER_BUILD(zvp_frequencies_set(tid, output, paired, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::set_frequencies_output(unsigned int output) {
    // The guard holds api_mutex_ across both the enumeration and the set, and the calls below are
    // the _locked variants of query and command.
    sif_mutex_guard hold(api_mutex_);
    uint32_t paired = 0;
    bool found = false;
    tracker_error_t e = ops::query_locked(this, "set_frequencies_output", timeouts_.request_us,
                                          TRACKER_BUILD(zvp_frequencies_enumerate(tid, buf, size, nullptr)),
                                          [&](const zvp_field_t *f) {
                                              // The loop stops at the first pair whose output
                                              // matches. Example: wire pairs (30, 120) and (0,
                                              // 60): output 120 finds paired 30 and sends set(120,
                                              // 30); output 60 finds paired 0 and is refused
                                              // below; output 90 finds nothing.
                                              for (uint32_t i = 0; i < f[0].value.list.count && !found; ++i) {
                                                  const etp_u32_pair_t &p = f[0].value.list.items.pairs[i];
                                                  if (output_of(p) != output) continue;
                                                  found = true;
                                                  paired = paired_of(p);
                                              }
                                              return TRACKER_ERROR_NO_ERROR;
                                          });
    // A failed enumeration is returned as is, without a further report.
    if (e != TRACKER_ERROR_NO_ERROR) return e;
    // A missing output and a paired value of 0 both give INVALID_PARAMETER, and no set request is
    // sent.
    if (!found || paired == 0) return TRACKER_ERROR_INVALID_PARAMETER;
    return ops::command_locked(this, "set_frequencies_output", timeouts_.request_us,
                               TRACKER_BUILD(zvp_frequencies_set(tid, output, paired, buf, size)));
}

// The caller's array has a fixed 64 chars, so text_of can bound the copy by its size.
tracker_error_t tracker_usb_zvp_t::get_device_name(char (*name)[64]) {
    if (!name) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "get_device_name");
    return ops::query(this, "get_device_name", timeouts_.request_us, TRACKER_BUILD(zvp_name_get(tid, buf, size, nullptr)),
                      [&](const zvp_field_t *f) { return text_of(f[0], name); });
}

tracker_error_t tracker_usb_zvp_t::set_device_name(const char *name) {
    if (!name) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "set_device_name");
    return ops::command(this, "set_device_name", timeouts_.request_us, TRACKER_BUILD(zvp_name_set(tid, name, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::get_lowblinkmode(unsigned int *mode) {
    if (!mode) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "get_lowblinkmode");
    // Extension 1 is enabled on every call before the query; if that fails, its error is reported
    // under this operation's name and no query is sent.
    const tracker_error_t e = enable_extension(1);
    if (e != TRACKER_ERROR_NO_ERROR) return TRACKER_REPORT(this, e, "get_lowblinkmode");
    return ops::query(this, "get_lowblinkmode", timeouts_.request_us,
                      TRACKER_BUILD(zvp_lowblinkmode_get(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          *mode = f[0].value.u32;
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

tracker_error_t tracker_usb_zvp_t::set_lowblinkmode(unsigned int mode) {
    // Same step as in get_lowblinkmode: the extension is enabled before each set.
    const tracker_error_t e = enable_extension(1);
    if (e != TRACKER_ERROR_NO_ERROR) return TRACKER_REPORT(this, e, "set_lowblinkmode");
    return ops::command(this, "set_lowblinkmode", timeouts_.request_us, TRACKER_BUILD(zvp_lowblinkmode_set(tid, mode, buf, size)));
}

// Read as text into the caller's 64-char array, like the device name.
tracker_error_t tracker_usb_zvp_t::get_illumination_mode(char (*mode)[64]) {
    if (!mode) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "get_illumination_mode");
    return ops::query(this, "get_illumination_mode", timeouts_.request_us,
                      TRACKER_BUILD(zvp_diode_config_get(tid, buf, size, nullptr)),
                      [&](const zvp_field_t *f) { return text_of(f[0], mode); });
}

tracker_error_t tracker_usb_zvp_t::set_illumination_mode(const char *mode) {
    if (!mode) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "set_illumination_mode");
    return ops::command(this, "set_illumination_mode", timeouts_.request_us,
                        TRACKER_BUILD(zvp_diode_config_set(tid, mode, buf, size)));
}

// Each mode text is handed to the receiver in list order during the parse callback.
tracker_error_t tracker_usb_zvp_t::enumerate_illumination_modes(tracker_text_receiver receiver, void *user) {
    if (!receiver) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "enumerate_illumination_modes");
    return ops::query(this, "enumerate_illumination_modes", timeouts_.request_us,
                      TRACKER_BUILD(zvp_diode_config_enumerate(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          for (uint32_t i = 0; i < f[0].value.list.count; ++i) receiver(f[0].value.list.items.texts[i], user);
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

tracker_error_t tracker_usb_zvp_t::get_enabled_eye(tracker_enabled_eye_t *eye) {
    // Here the null check precedes the version gate and returns INVALID_PARAMETER, so a null eye
    // is reported even on a tracker that fails the TRACKER_ZVP_1_6 test.
    if (!eye) return TRACKER_REPORT(this, TRACKER_ERROR_INVALID_PARAMETER, "get_enabled_eye");
    if (!ops::above(this, TRACKER_ZVP_1_6)) return TRACKER_ERROR_NOT_SUPPORTED;
    return ops::query(this, "get_enabled_eye", timeouts_.request_us,
                      TRACKER_BUILD(zvp_combined_gaze_eye_selection_get(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          *eye = ops::eye_out(f[0].value.u32);
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

tracker_error_t tracker_usb_zvp_t::set_enabled_eye(tracker_enabled_eye_t eye) {
    if (!ops::above(this, TRACKER_ZVP_1_6)) return TRACKER_ERROR_NOT_SUPPORTED;
    // The caller's value goes through ops::eye_out before it is sent, the same conversion the
    // getter applies.
    return ops::command(this, "set_enabled_eye", timeouts_.request_us,
                        TRACKER_BUILD(zvp_combined_gaze_eye_selection_set(tid, ops::eye_out(eye), buf, size)));
}
