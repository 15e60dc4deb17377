// USB manager: follows each tracker's firmware upgrade until the tracker is back operational.
//
// A tracker told to leave upgrade mode re-enumerates, so the manager sees a new device: the
// upgrade is followed by serial number across those comings and goings. An upgrade ends well
// when the tracker comes back operational with the carried version. Otherwise (the download or
// the leave request failed, the tracker came back in upgrade mode or with other firmware, or it
// did not come back within the entry's limit) an error line says so, and the tracker gets one
// more download; after that it is no longer listed while in upgrade mode, and is served with the
// firmware it has when it comes back operational. Unplugging it ends what is followed.
#include "runtime/usb/fw_upgrade.h"
#include "runtime/usb/usbman_internal.h"

#include <cstdio>
#include <cstring>

namespace usbman {
namespace {

uint64_t now_us() { return sif_get_timestamp_us(g.sif); }

bool same_tracker(const upgrade_watch &w, const pul_device_t &d) {
    return w.used && w.vendor_id == d.vendor_id && std::strncmp(w.serial, d.serial, sizeof w.serial) == 0;
}

upgrade_watch *find_watch(const pul_device_t &d) {
    for (auto &w : g.watches)
        if (same_tracker(w, d)) return &w;
    return nullptr;
}

bool carries_package(const usbman_device_type_t &t) { return t.package && t.package_size > 0; }

upgrade_watch *add_watch(const slot &s) {
    for (auto &w : g.watches) {
        if (w.used) continue;
        w = {};
        w.used = true;
        w.vendor_id = s.device.vendor_id;
        std::memcpy(w.serial, s.device.serial, sizeof w.serial);
        w.serial[sizeof w.serial - 1] = '\0';
        std::memcpy(w.version, s.type->embedded_version, sizeof w.version);
        w.version[sizeof w.version - 1] = '\0';
        w.limit_ms = s.type->return_limit_ms ? s.type->return_limit_ms : USBMAN_RETURN_LIMIT_MS;
        return &w;
    }
    return nullptr;
}

void start_clock(upgrade_watch &w) { w.deadline_us = now_us() + uint64_t(w.limit_ms) * 1000u; }

// The error line of a failed upgrade: the tracker, the version it was to get, what failed and
// what follows.
void say_failed(const char *serial, const char *version, const char *what, const char *next) {
    USBMAN_LOG(0, "Firmware upgrade of tracker %s to %s failed: %s; %s", serial, version[0] ? version : "(none)", what,
               next);
}

void say_failed(const upgrade_watch &w, const char *what, const char *next) {
    say_failed(w.serial, w.version, what, next);
}

constexpr const char *k_once_more = "trying once more";
constexpr const char *k_give_up = "giving up: not listed until plugged in again";

// The tracker is present in upgrade mode and its upgrade failed: its slot is no longer reported.
void give_up(slot &s) {
    // Should the message not go, the object stays until the tracker goes: only unreported.
    post_to_worker(s, MSG_DROP);
    s.given_up = true;
    if (s.result.report == 1) report(USBMAN_EVENT_REMOVED, s.device_id, s.device, s.result.mode);
    s.result.report = 0;
}

// The upgrade of the tracker in slot `s` (upgrade mode, present) failed for the reason `what`.
void failed_in_place(slot &s, upgrade_watch &w, const char *what) {
    w.deadline_us = 0;
    if (w.attempts >= USBMAN_UPGRADE_ATTEMPTS) {
        say_failed(w, what, k_give_up);
        give_up(s);
        return;
    }
    say_failed(w, what, k_once_more);
    ++w.attempts;
    s.left = false;
    // The worker answers the new creation as it did the first (a failed one gives the slot up).
    if (!post_to_worker(s, MSG_RECREATE)) upgrade_not_made_again(s);
}

// Whether an operational form of the tracker still awaits its creation's answer: that creation
// read the version and sent the tracker into upgrade mode again, which a scan may show first.
// The form is marked: its answer then leaves the watch as the return in upgrade mode set it.
bool return_pending(const upgrade_watch &w) {
    for (auto &r : g.records) {
        if (!r.used || r.created || !r.check.wanted || !same_tracker(w, r.device)) continue;
        r.sent_back_seen = true;
        return true;
    }
    return false;
}

slot *upgrade_slot_of(const upgrade_watch &w) {
    for (uint32_t i = 0; i < g.slot_count; ++i) {
        slot &s = *g.slots[i];
        if (!s.given_up && s.type->mode_kind == USBMAN_MODE_FIRMWARE_UPGRADE && same_tracker(w, s.device)) return &s;
    }
    return nullptr;
}

}  // namespace

bool upgrade_prepare(slot &s) {
    s.check = {};
    upgrade_watch *w = find_watch(s.device);
    if (s.type->mode_kind == USBMAN_MODE_FIRMWARE_UPGRADE && carries_package(*s.type)) {
        if (!w) w = add_watch(s);
        if (w && w->attempts > 0 && !w->sent_back && !return_pending(*w)) {
            // Told to leave upgrade mode, or gone during the download, it is back in upgrade mode.
            if (w->attempts >= USBMAN_UPGRADE_ATTEMPTS) {
                say_failed(*w, "it came back in upgrade mode", k_give_up);
                w->deadline_us = 0;
                s.result = {USBMAN_DEVICE_MODE_UPGRADE, 0};
                s.given_up = true;
                return false;
            }
            say_failed(*w, "it came back in upgrade mode", k_once_more);
        }
        if (w) {
            ++w->attempts;
            w->deadline_us = 0;
            w->sent_back = false;
        }
        return true;
    }
    if (!w || s.type->mode_kind != USBMAN_MODE_TRACKER_SERVER || !carries_package(*s.type) || w->attempts == 0)
        return true;
    // Back operational after a download: the version decides whether the upgrade worked, which
    // the worker reads. It is back in time: its creation's answer says what follows.
    s.check.wanted = true;
    s.check.attempts = w->attempts;
    std::memcpy(s.check.version, w->version, sizeof s.check.version);
    w->deadline_us = 0;
    return true;
}

dmo_ops_t *upgrade_create(slot &s) {
    s.check.found[0] = '\0';
    if (!s.check.wanted) return create_object(s, s.type);
    scp_metadata_t meta;
    if (!scp_read_metadata(s.handle, &meta) || std::strcmp(meta.fw_version, s.check.version) == 0)
        return create_object(s, s.type);
    std::memcpy(s.check.found, meta.fw_version, sizeof s.check.found);
    s.check.found[sizeof s.check.found - 1] = '\0';
    // Once more: the object sends it into upgrade mode again.
    if (s.check.attempts < USBMAN_UPGRADE_ATTEMPTS) return create_object(s, s.type);
    // Without a package the connection does no version check and so no upgrade.
    usbman_device_type_t plain = *s.type;
    plain.package = nullptr;
    plain.package_size = 0;
    return create_object(s, &plain);
}

void upgrade_added(const slot &s, uint32_t report) {
    upgrade_watch *w = find_watch(s.device);
    if (!w || s.type->mode_kind != USBMAN_MODE_TRACKER_SERVER) return;
    if (s.check.found[0]) {
        char what[SCP_TEXT_SIZE + 64];
        std::snprintf(what, sizeof what, "it came back operational with firmware %s", s.check.found);
        say_failed(s.device.serial, s.check.version, what,
                   s.check.attempts < USBMAN_UPGRADE_ATTEMPTS ? k_once_more : "serving it with the firmware it has");
    }
    if (s.sent_back_seen) return;
    if (report == 1) {
        *w = {};   // served: the upgrade is over, one way or the other
        return;
    }
    // Sent into upgrade mode again: it has the limit to get there.
    w->sent_back = true;
    start_clock(*w);
}

void upgrade_not_made_again(slot &s) {
    USBMAN_LOG(0, "Failed to create device mode object for %.4X:%.4X, %s", s.device.vendor_id, s.device.product_id,
               s.device.serial);
    if (!s.given_up) give_up(s);
}

void upgrade_not_served(const slot &s) {
    upgrade_watch *w = find_watch(s.device);
    // Its return was seen, but it is not served: the clock runs again.
    if (w && s.check.wanted && !s.sent_back_seen && w->deadline_us == 0) start_clock(*w);
}

void upgrade_leaving(const slot &s) {
    if (s.type->mode_kind != USBMAN_MODE_FIRMWARE_UPGRADE) return;
    upgrade_watch *w = find_watch(s.device);
    if (!w) return;
    if (s.given_up) *w = {};
    else if (w->deadline_us == 0) start_clock(*w);
}

void upgrade_progress(uint32_t device_id, uint32_t mode) {
    slot *s = find_slot(device_id);
    if (!s || s->given_up || s->type->mode_kind != USBMAN_MODE_FIRMWARE_UPGRADE || !carries_package(*s->type))
        return;
    upgrade_watch *w = find_watch(s->device);
    if (!w) return;
    if (mode == DFU_PROGRESS_FINISHED) {
        s->left = true;   // the leave request follows
        start_clock(*w);
    } else if (mode == DFU_PROGRESS_FAILED) {
        failed_in_place(*s, *w, s->left ? "the leave request failed" : "the download failed");
    }
}

uint64_t upgrade_next_deadline_us() {
    uint64_t next = 0;
    for (auto &w : g.watches)
        if (w.used && w.deadline_us && (next == 0 || w.deadline_us < next)) next = w.deadline_us;
    return next;
}

void upgrade_check_deadlines() {
    const uint64_t now = now_us();
    for (auto &w : g.watches) {
        if (!w.used || w.deadline_us == 0 || now < w.deadline_us) continue;
        char what[96];
        std::snprintf(what, sizeof what, "it did not come back in operational mode within %g s", w.limit_ms / 1000.0);
        if (slot *s = upgrade_slot_of(w)) {
            failed_in_place(*s, w, what);
        } else {
            // Gone, or left operational without coming back in upgrade mode.
            say_failed(w, what, k_give_up);
            w = {};
        }
    }
}

}  // namespace usbman
