// USB manager: serial-number glob and device-type matching, and the names of its enumerations.
#include "runtime/usb/usb_manager.h"

#include <cstring>

extern "C" bool usbman_match_serial(const char *pattern, const char *serial) {
    if (!pattern || !serial) return false;
    // Iterative glob with one back-tracking point per '*': linear in practice, never recursive,
    // so no pattern can exhaust the stack or take exponential time.
    const char *p = pattern, *s = serial;
    const char *star = nullptr, *resume = nullptr;
    // A star records itself and the serial position it would start absorbing from; a later
    // mismatch makes it absorb one more character and retries from just past it. Only the latest
    // star is kept. Example: "A*C" against "ABBC" matches A, fails C against B twice, moving
    // `resume` each time, then matches C.
    while (*s) {
        if (*p == '*') {
            star = p++;
            resume = s;
        } else if (*p == '?' || *p == *s) {
            ++p;
            ++s;
        } else if (star) {
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0';
}

extern "C" bool usbman_type_matches(const usbman_device_type_t *entry, uint16_t vendor, uint16_t product,
                                    const char *serial) {
    // The vendor must be equal; a match_kind other than the two known values leaves product_ok
    // false, so the entry accepts nothing.
    if (!entry || entry->vendor_id != vendor) return false;
    bool product_ok = false;
    if (entry->match_kind == USBMAN_MATCH_PRODUCT_RANGE) {
        // Inclusive range over the first two ids; when ids[0] is above ids[1], no product passes.
        product_ok = entry->product_ids[0] <= product && product <= entry->product_ids[1];
    } else if (entry->match_kind == USBMAN_MATCH_PRODUCT_LIST) {
        // The count is clamped to the array size, so a count of 20 checks only 8 ids.
        uint32_t n = entry->product_id_count < USBMAN_MAX_PRODUCT_IDS ? entry->product_id_count
                                                                      : USBMAN_MAX_PRODUCT_IDS;
        for (uint32_t i = 0; i < n && !product_ok; ++i) product_ok = entry->product_ids[i] == product;
    }
    if (!product_ok) return false;
    // The table's pattern may lack a terminator: the local copy forces one, so a 64-character
    // pattern is cut to 63.
    char pattern[USBMAN_TEXT_SIZE];
    std::memcpy(pattern, entry->serial_pattern, sizeof pattern);
    pattern[sizeof pattern - 1] = '\0';
    return usbman_match_serial(pattern, serial);
}

namespace {
struct name_entry {
    int value;
    const char *name;
};
template <size_t N>
const char *lookup(const name_entry (&table)[N], int value) {
    for (const auto &e : table)
        if (e.value == value) return e.name;
    return "UNKNOWN";
}
constexpr name_entry k_status[] = {
    {USBMAN_STATUS_OK, "USBMAN_STATUS_OK"},
    {USBMAN_STATUS_NO_DEVICE, "USBMAN_STATUS_NO_DEVICE"},
    {USBMAN_STATUS_NO_CONNECTION, "USBMAN_STATUS_NO_CONNECTION"},
    {USBMAN_STATUS_FAILED, "USBMAN_STATUS_FAILED"},
};
constexpr name_entry k_request[] = {
    {USBMAN_REQUEST_POSTED, "USBMAN_REQUEST_POSTED"},
    {USBMAN_REQUEST_BAD_ARGUMENT, "USBMAN_REQUEST_BAD_ARGUMENT"},
    {USBMAN_REQUEST_NOT_RUNNING, "USBMAN_REQUEST_NOT_RUNNING"},
    {USBMAN_REQUEST_POST_FAILED, "USBMAN_REQUEST_POST_FAILED"},
};
constexpr name_entry k_kind[] = {
    {USBMAN_COMPLETION_CONNECT, "USBMAN_COMPLETION_CONNECT"},
    {USBMAN_COMPLETION_DISCONNECTED, "USBMAN_COMPLETION_DISCONNECTED"},
    {USBMAN_COMPLETION_WRITE, "USBMAN_COMPLETION_WRITE"},
    {USBMAN_COMPLETION_DATA, "USBMAN_COMPLETION_DATA"},
    {USBMAN_COMPLETION_TIMESTAMP, "USBMAN_COMPLETION_TIMESTAMP"},
    {USBMAN_COMPLETION_TEXT, "USBMAN_COMPLETION_TEXT"},
    {USBMAN_COMPLETION_PROGRESS, "USBMAN_COMPLETION_PROGRESS"},
};
}  // namespace

extern "C" const char *usbman_status_name(int status) { return lookup(k_status, status); }
extern "C" const char *usbman_request_result_name(int result) { return lookup(k_request, result); }
extern "C" const char *usbman_completion_kind_name(int kind) { return lookup(k_kind, kind); }
