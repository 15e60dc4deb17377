// Device operations: identity, properties, status and capabilities.
#include <cstdlib>
#include <cstring>

#include "runtime/tracker/tracker_ops.h"

namespace {

using ops = tracker_ops;

// "true" -> 1, "false" -> 0, anything else -> -1.
int boolean_of(const char *text) {
    // The match is exact and case-sensitive: "TRUE" or " true" give -1, which callers treat as not
    // a boolean.
    if (std::strcmp(text, "true") == 0) return 1;
    if (std::strcmp(text, "false") == 0) return 0;
    return -1;
}

// Shorthand for a field's key-value list items; the count to walk them by is in the same field's
// value.list.count.
const zvp_keyvalue_item_t *items_of(const zvp_field_t &f) { return f.value.list.items.keyvalues; }

}  // namespace

// The four texts come from fields 0 to 3 in order, each copied with its destination size so an
// overlong device string is cut rather than overrunning.
tracker_error_t tracker_usb_zvp_t::get_device_info(tracker_device_info_t *info) {
    if (!info) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "get_device_info");
    return ops::query(this, "get_device_info", timeouts_.request_us,
                      TRACKER_BUILD(zvp_info_get_unit_information(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          copy_text_bounded(info->serial_number, f[0].value.text, sizeof info->serial_number);
                          copy_text_bounded(info->model, f[1].value.text, sizeof info->model);
                          copy_text_bounded(info->generation, f[2].value.text, sizeof info->generation);
                          copy_text_bounded(info->firmware_version, f[3].value.text, sizeof info->firmware_version);
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

tracker_error_t tracker_usb_zvp_t::get_device_properties(tracker_device_properties_t *p) {
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!p) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "get_device_properties");
    return ops::query(this, "get_device_properties", timeouts_.request_us,
                      TRACKER_BUILD(zvp_config_get_properties(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          // The present table is indexed by slot, not by key: slots 0 to 9 hold
                          // keys 0, 1, 3, 4, 5, 7, 8, 9, 10 and 11, which is why the cases below
                          // name slots that differ from their keys.
                          uint32_t *present[] = {&p->integration_type_present,    &p->power_save_supported_present,
                                                 &p->platform_type_present,       &p->sub_platform_type_present,
                                                 &p->property_5_present,          &p->remote_wake_supported_present,
                                                 &p->lot_id_present,              &p->integration_id_present,
                                                 &p->calibration_version_present, &p->calibration_date_present};
                          // Only the present flags are cleared; values from a previous call stay
                          // in the record, and the flags tell which ones this answer refreshed.
                          for (uint32_t *flag : present) *flag = 0;
                          for (uint32_t i = 0; i < f[0].value.list.count; ++i) {
                              const zvp_keyvalue_item_t &kv = items_of(f[0])[i];
                              // Computed for every key but used only by keys 1, 5 and 7.
                              int b = boolean_of(kv.value);
                              switch (kv.key) {
                              case 0: copy_text_bounded(p->integration_type, kv.value, sizeof p->integration_type); *present[0] = 1; break;
                              case 3: copy_text_bounded(p->platform_type, kv.value, sizeof p->platform_type); *present[2] = 1; break;
                              case 4: copy_text_bounded(p->sub_platform_type, kv.value, sizeof p->sub_platform_type); *present[3] = 1; break;
                              case 8: copy_text_bounded(p->lot_id, kv.value, sizeof p->lot_id); *present[6] = 1; break;
                              case 9: copy_text_bounded(p->integration_id, kv.value, sizeof p->integration_id); *present[7] = 1; break;
                              case 10: copy_text_bounded(p->calibration_version, kv.value, sizeof p->calibration_version); *present[8] = 1; break;
                              case 11: copy_text_bounded(p->calibration_date, kv.value, sizeof p->calibration_date); *present[9] = 1; break;
                              case 1:
                              case 5:
                              case 7: {
                                  // A boolean key whose text is neither "true" nor "false" ends
                                  // the query with INTERNAL; keys handled earlier in the list stay
                                  // written.
                                  if (b < 0) return TRACKER_ERROR_INTERNAL;
                                  // Key 1 uses slot 1, key 5 slot 4 and key 7 slot 5; for example
                                  // key 5 with "true" sets property_5 to 1 and property_5_present
                                  // to 1.
                                  const int slot = kv.key == 1 ? 1 : kv.key == 5 ? 4 : 5;
                                  uint32_t &value = kv.key == 1 ? p->power_save_supported
                                                    : kv.key == 5 ? p->property_5 : p->remote_wake_supported;
                                  value = static_cast<uint32_t>(b);
                                  *present[slot] = 1;
                                  break;
                              }
                              // Keys 2, 6 and any above 11 are skipped without error.
                              default: break;
                              }
                          }
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

tracker_error_t tracker_usb_zvp_t::get_device_status(tracker_device_status_t *s) {
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!s) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "get_device_status");
    // A tracker without the status request answers "unsupported operation": that maps to
    // NOT_SUPPORTED, which the connection set-up accepts.
    return ops::query(
        this, "get_device_status", timeouts_.request_us, TRACKER_BUILD(zvp_info_get_status(tid, buf, size, nullptr)),
        [&](const zvp_field_t *f) {
            // Indexed by key, not by field order in the record: key 0 is remote_wake_active, 1
            // power_save_active, 2 exclusive_mode, 3 device_paused and 8 calibration_active; keys
            // 4 to 7 are null here and handled or skipped by the branches below.
            tracker_status_value_t *booleans[] = {&s->remote_wake_active, &s->power_save_active, &s->exclusive_mode,
                                                  &s->device_paused, nullptr, nullptr, nullptr, nullptr,
                                                  &s->calibration_active};
            for (uint32_t i = 0; i < f[0].value.list.count; ++i) {
                const zvp_keyvalue_item_t &kv = items_of(f[0])[i];
                const int b = boolean_of(kv.value);
                // Key 7 is read as a number with strtoul base 0, so "26" gives 26, "0x1A" gives 26
                // and "017" gives 15; it is marked valid whatever its text.
                if (kv.key == 7) {
                    // "true" and "false" read as a number give 0, like any text without digits.
                    s->calibration_id = {b >= 0 ? 0u : static_cast<uint32_t>(std::strtoul(kv.value, nullptr, 0)), 1};
                } else if (kv.key == 4) {
                    // Key 4 is accepted only when its text is not a boolean; its value is
                    // otherwise dropped.
                    if (b >= 0) return TRACKER_ERROR_INTERNAL;
                } else if (kv.key <= 8 && booleans[kv.key]) {
                    // The key <= 8 test keeps the index inside the nine-entry table, and the null
                    // entries make keys 5 and 6 fall through; a listed key with non-boolean text
                    // fails with INTERNAL.
                    if (b < 0) return TRACKER_ERROR_INTERNAL;
                    *booleans[kv.key] = {static_cast<uint32_t>(b), 1};
                }
            }
            return TRACKER_ERROR_NO_ERROR;
        },
        ops::refusal::unsupported);
}

namespace {

// Capability keys 0-9 to flags; keys 4 and 5 land crosswise.
constexpr uint32_t k_capability_flag[] = {0, 1, 2, 3, 5, 4, 6, 7, 8, 9};

}  // namespace

// The null check comes before the version gate and returns INVALID_PARAMETER without a report,
// unlike most getters here.
tracker_error_t tracker_usb_zvp_t::get_capabilities(tracker_capabilities_t *c) {
    if (!c) return TRACKER_ERROR_INVALID_PARAMETER;
    if (!ops::above(this, TRACKER_ZVP_1_6)) return TRACKER_ERROR_NOT_SUPPORTED;
    return ops::query(this, "get_capabilities", timeouts_.request_us,
                      TRACKER_BUILD(zvp_get_capabilities(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          // All twelve flags are cleared, including flags 10 and 11 that only
                          // get_capabilities_all fills, so a plain call always leaves those two at
                          // 0.
                          std::memset(c->flags, 0, sizeof c->flags);
                          for (uint32_t i = 0; i < f[0].value.list.count; ++i) {
                              const zvp_keyvalue_item_t &kv = items_of(f[0])[i];
                              // Keys 0 to 9 pass through k_capability_flag, so key 4 sets flag 5
                              // and key 5 sets flag 4; a flag becomes 1 only for the exact text
                              // "true".
                              if (kv.key <= 9) c->flags[k_capability_flag[kv.key]] = std::strcmp(kv.value, "true") == 0;
                          }
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

// Two requests in sequence: get_capabilities first fills flags 0 to 9, and only then may the
// second request fill flags 10 and 11.
tracker_error_t tracker_usb_zvp_t::get_capabilities_all(tracker_capabilities_t *c) {
    if (!c) return TRACKER_ERROR_INVALID_PARAMETER;
    if (!ops::above(this, TRACKER_ZVP_1_7)) return TRACKER_ERROR_NOT_SUPPORTED;
    tracker_error_t e = get_capabilities(c);
    // An error from get_capabilities is reported again under this operation's name before it is
    // returned.
    if (e != TRACKER_ERROR_NO_ERROR) return TRACKER_REPORT(this, e, "get_capabilities_all");
    // Flag 9 (from key 9) gates the second request; without it the call succeeds with flags 10 and
    // 11 left at 0 by the memset.
    if (c->flags[9] != 1) return TRACKER_ERROR_NO_ERROR;
    return ops::query(this, "get_capabilities_all", timeouts_.request_us,
                      TRACKER_BUILD(zvp_get_capabilities_all(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          for (uint32_t i = 0; i < f[0].value.list.count; ++i) {
                              const zvp_keyvalue_item_t &kv = items_of(f[0])[i];
                              // Only keys 1000 and 1001 are read, to flags 10 and 11; every other
                              // key in this answer is ignored.
                              if (kv.key == 1000 || kv.key == 1001)
                                  c->flags[kv.key == 1000 ? 10 : 11] = std::strcmp(kv.value, "true") == 0;
                          }
                          return TRACKER_ERROR_NO_ERROR;
                      });
}
