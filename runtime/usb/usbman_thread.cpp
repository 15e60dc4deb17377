// USB manager thread: the message loop, device scans against the type table, and removal.
#include "runtime/usb/usbman_internal.h"

#include <cerrno>
#include <cstring>

namespace usbman {

void report(uint32_t kind, uint32_t device_id, const pul_device_t &d, uint32_t mode) {
    usbman_device_event_t e{};
    e.device_id = device_id;
    e.vendor_id = d.vendor_id;
    e.product_id = d.product_id;
    e.mode = mode;
    std::memcpy(e.serial, d.serial, sizeof e.serial);
    e.serial[sizeof e.serial - 1] = '\0';
    g.on_event(kind, g.event_user, &e);
}

slot *find_slot(uint32_t device_id) {
    for (uint32_t i = 0; i < g.slot_count; ++i)
        if (g.slots[i]->device_id == device_id) return g.slots[i];
    return nullptr;
}

namespace {

// Takes the slot at `index` out of the table and tells its worker to end; the slot is reported
// removed once the worker has ended (after its object went), never before it was reported added.
void retire_slot(uint32_t index) {
    slot &s = *g.slots[index];
    s.retired = true;
    *static_cast<uint32_t *>(s.leave_msg) = MSG_QUIT;
    tmq_msg_post(nullptr, s.queue, s.leave_msg);
    s.leave_msg = nullptr;
    for (uint32_t i = index + 1; i < g.slot_count; ++i) g.slots[i - 1] = g.slots[i];
    --g.slot_count;
}

void handle_device_removed(const pul_device_list_t &present) {
    for (;;) {
        uint32_t i = 0;
        while (i < g.slot_count && pul_device_find(&present, &g.slots[i]->device) >= 0) ++i;
        if (i == g.slot_count) return;
        retire_slot(i);
    }
}

uint32_t index_of(const slot &s) {
    uint32_t i = 0;
    while (i < g.slot_count && g.slots[i] != &s) ++i;
    return i;
}

void handle_created(const msg_slot &m) {
    slot &s = *m.s;
    if (s.created) {   // made anew for one more download
        if (!m.made && !s.retired) upgrade_not_made_again(s);
        return;
    }
    s.created = true;
    if (s.given_up) return;   // kept unreported
    if (!m.made) {
        USBMAN_LOG(0, "Failed to create device mode object for %.4X:%.4X, %s", s.device.vendor_id, s.device.product_id,
                   s.device.serial);
        upgrade_not_served(s);
        // Out of the table: the next scan that finds it tries again.
        if (!s.retired) retire_slot(index_of(s));
        return;
    }
    // One that went meanwhile is not reported; what its creation found still counts for its upgrade.
    if (!s.retired) {
        s.result = m.result;
        if (s.result.report == 1) report(USBMAN_EVENT_ADDED, s.device_id, s.device, s.result.mode);
    }
    upgrade_added(s, m.result.report);
}

void handle_ended(const msg_slot &m) {
    slot &s = *m.s;
    sif_thread_join(s.thread);
    if (pul_device_close(s.handle) != PUL_OK) USBMAN_LOG(0, "pul_device_close() failed");
    if (s.result.report == 1) report(USBMAN_EVENT_REMOVED, s.device_id, s.device, s.result.mode);
    worker_free(s);
}

const usbman_device_type_t *match_type(const pul_device_t &d) {
    for (uint32_t i = 0; i < g.type_count; ++i)
        if (usbman_type_matches(&g.types[i], d.vendor_id, d.product_id, d.serial)) return &g.types[i];
    return nullptr;
}

void handle_device_added() {
    static pul_device_list_t list;   // only the manager thread scans
    if (pul_enumerate_devices(&g.vendors, &list) != PUL_OK) return;
    // Before the arrivals: a tracker pulled and plugged again between two scans is a new plug.
    for (uint32_t i = 0; i < g.slot_count; ++i)
        if (pul_device_find(&list, &g.slots[i]->device) < 0) upgrade_leaving(*g.slots[i]);
    // A tracker plugged once the stop was asked is left for the next start: opening it would
    // hold the stop for its takeover, and no one would be served by it.
    for (uint32_t k = 0; k < list.count && !g.stop_asked.load(); ++k) {
        const pul_device_t &d = list.devices[k];
        bool known = false;
        for (uint32_t i = 0; i < g.slot_count && !known; ++i) known = pul_device_equal(&g.slots[i]->device, &d);
        if (known) continue;
        const usbman_device_type_t *type = match_type(d);
        if (!type) continue;
        // The records also hold removed trackers whose workers still end.
        if (g.slot_count >= USBMAN_MAX_DEVICES || g.workers >= k_max_workers) {
            USBMAN_LOG(0, "Maximum number of devices reached");
            continue;
        }
        pul_handle_t *handle = nullptr;
        if (const int opened = pul_device_open(&d, &handle); opened != PUL_OK) {
            // Taken before anything else can change it: an operator needs the cause (a missing
            // udev rule gives EACCES) and the node it concerns.
            const int error = errno;
            report(USBMAN_EVENT_OPEN_FAILED, 0, d, USBMAN_DEVICE_MODE_NONE);
            if (opened == PUL_OPEN_FAILED) {
                USBMAN_LOG(0, "pul_device_open() failed for %.4X:%.4X, %s: cannot open %.*s: %s (errno %d)", d.vendor_id,
                           d.product_id, d.serial, int(sizeof d.devnode) - 1, d.devnode, std::strerror(error), error);
            } else {
                USBMAN_LOG(0, "pul_device_open() failed for %.4X:%.4X, %s: %s", d.vendor_id, d.product_id, d.serial,
                           pul_result_text(opened));
            }
            continue;
        }
        slot &s = *worker_take_record();
        s.device = d;
        s.type = type;
        s.handle = handle;
        s.device_id = g.next_device_id++;
        s.create = upgrade_prepare(s);
        if (!worker_start(s)) {
            pul_device_close(s.handle);
            USBMAN_LOG(0, "Failed to create device mode object for %.4X:%.4X, %s", d.vendor_id, d.product_id,
                       d.serial);
            upgrade_not_served(s);
            worker_free(s);
            continue;
        }
        // Reported added once its worker made the object.
        g.slots[g.slot_count++] = &s;
    }
    handle_device_removed(list);
}

bool is_worker_answer(const void *message, void *) {
    return msg_type_of(message) == MSG_CREATED || msg_type_of(message) == MSG_ENDED;
}

// What a worker said of its slot; false for any other message.
bool handle_worker_answer(void *message) {
    if (!is_worker_answer(message, nullptr)) return false;
    const auto &m = *static_cast<const msg_slot *>(message);
    if (m.type == MSG_CREATED) handle_created(m);
    else handle_ended(m);
    return true;
}

// Hands a request to its device's worker; true when it did (the message is the worker's then).
// A device that is gone, its worker ended, or no longer listed answers here.
bool dispatch_request(void *raw) {
    const auto &m = *static_cast<const msg_request *>(raw);
    slot *s = find_slot(m.device_id);
    // A device taken out of the table whose worker still ends its object: the worker answers, once
    // the object's end has reached the request's owner (a connection's last data), never before.
    if (!s)
        for (auto &r : g.records)
            if (r.used && r.retired && r.device_id == m.device_id) s = &r;
    if (s && !s->given_up && tmq_msg_post(nullptr, s->queue, raw) == 0) return true;
    complete_request(m, USBMAN_STATUS_NO_DEVICE);
    return false;
}

void log_event_text(const msg_text &m) {
    char text[256];
    uint32_t n = m.length < 255 ? m.length : 255;
    std::memcpy(text, m.text, n);
    text[n] = '\0';
    log_line(2, __LINE__, "log_event", "Device ID: %d Message: %s", int(m.device_id), text);
}

// Logged, then followed up: a finished or failed download moves the tracker's upgrade on.
void handle_progress(const msg_text &m) {
    uint32_t mode;
    std::memcpy(&mode, m.text, 4);
    log_line(2, __LINE__, "log_event", "Device ID: %d Message: FW Upgrade mode: %d Progress :%d percent",
             int(m.device_id), int(mode), int(uint8_t(m.text[4])));
    upgrade_progress(m.device_id, mode);
}

// What the devices' threads post, which a worker may need taken to end: its answers, and texts
// and progress, whose pools it (or its download) may otherwise wait for.
int is_from_devices(const void *message, void *) {
    const uint32_t type = msg_type_of(message);
    return is_worker_answer(message, nullptr) || type == MSG_TEXT || type == MSG_PROGRESS;
}

// Every device goes, as at a stop: each worker is told to end, and waited for (each one's drain
// and waits end at a stop), while requests, scans and the rest wait their turn.
void remove_all() {
    static const pul_device_list_t empty{};
    handle_device_removed(empty);
    while (g.workers > 0) {
        void *raw = tmq_msg_retrieve(g.queue, is_from_devices, nullptr);
        if (!raw) return;
        if (!handle_worker_answer(raw)) {
            if (msg_type_of(raw) == MSG_TEXT) log_event_text(*static_cast<msg_text *>(raw));
            else handle_progress(*static_cast<msg_text *>(raw));
        }
        tmq_free_msg(raw);
    }
}

void power_callback(uint32_t event) {
    auto *m = static_cast<msg_power *>(tmq_alloc_msg(g.tmq, sizeof(msg_power)));
    if (!m) return;
    m->type = MSG_POWER;
    m->event = event;
    if (tmq_msg_post(nullptr, g.queue, m) != 0) {
        tmq_free_msg(m);
        return;
    }
    if (event == 0) sif_simp_event_timedwait(g.power_event, 0, 1000000);
}

void handle_power(uint32_t event) {
    if (event == 0 && !g.asleep) {
        USBMAN_LOG(2, "Handling sleep event");
        remove_all();
        // Under the lock: once a sleep, not worth the care of the other form.
        sif_simp_event_signal(g.power_event);
        g.asleep = true;
    } else if (event == 1 && g.asleep) {
        USBMAN_LOG(2, "Handling resume event");
        handle_device_added();
        g.asleep = false;
    }
}

}  // namespace

int manager_thread_func(sif_thread *, const char *, void *) {
    pul_register_power_callback(power_callback);
    if (!pul_monitor_start(hotplug))
        USBMAN_LOG(0, "Can't create udev monitor: trackers plugged in or out later are not seen");
    handle_device_added();
    for (bool running = true; running;) {
        upgrade_check_deadlines();
        void *raw;
        if (const uint64_t deadline = upgrade_next_deadline_us(); deadline == 0) {
            raw = tmq_msg_retrieve(g.queue, nullptr, nullptr);
        } else {
            const uint64_t now = sif_get_timestamp_us(g.sif);
            const uint64_t wait = deadline > now ? deadline - now : 0;
            raw = tmq_msg_retrieve_tmo(g.queue, nullptr, nullptr, uint32_t(wait < 60000000u ? wait : 60000000u));
            if (!raw && tmq_queue_get_context(g.queue)) continue;   // a deadline came, not a message
        }
        // Null from an active queue only after a timed wait; otherwise the queue is inactive or
        // gone, and nothing will ever come: asking again would only spin.
        if (!raw) break;
        if (handle_worker_answer(raw)) {
            tmq_free_msg(raw);
            continue;
        }
        const uint32_t type = msg_type_of(raw);
        switch (type) {
        case MSG_QUIT: running = false; break;
        case MSG_RESCAN:
            g.rescan_pending = false;   // events after this point queue a new scan
            handle_device_added();
            break;
        case MSG_POWER: handle_power(static_cast<msg_power *>(raw)->event); break;
        case MSG_CONNECT:
        case MSG_DISCONNECT:
        case MSG_WRITE:
        case MSG_TIMESTAMP:
            if (dispatch_request(raw)) continue;
            break;
        case MSG_TEXT: log_event_text(*static_cast<msg_text *>(raw)); break;
        case MSG_PROGRESS: handle_progress(*static_cast<msg_text *>(raw)); break;
        default: USBMAN_LOG(0, "Got unknown thread message: %d", int(type)); break;
        }
        tmq_free_msg(raw);
    }
    remove_all();
    pul_unregister_power_callback();
    pul_monitor_stop();
    while (void *raw = tmq_msg_retrieve_tmo(g.queue, nullptr, nullptr, 0)) {
        if (msg_type_of(raw) == MSG_TEXT) log_event_text(*static_cast<msg_text *>(raw));
        tmq_free_msg(raw);
    }
    return 0;
}

}  // namespace usbman
