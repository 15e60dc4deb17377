// The runtime's platform module: life cycle, the USB manager's device types and callbacks, device
// handles, the log hook, the tracker error map and the steps every device operation takes first.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime/platmod/platmod_internal.h"
#include "ipc/zozo_log.h"
#include "runtime/platmod/setman.h"
#include "runtime/usb/usb_firmware.h"

namespace platmod {

namespace {

constexpr uint16_t k_upgrade_product_id = 0x0102;
constexpr uint32_t k_type_reserved_word = 2;
constexpr int32_t k_module_mutexes = 10, k_module_events = 16, k_module_threads = 16;

constexpr std::array<platmod_error_t, 12> k_error_map = {
    PLATMOD_ERROR_NO_ERROR,          PLATMOD_ERROR_INTERNAL,          PLATMOD_ERROR_NOT_SUPPORTED,
    PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_INTERNAL,
    PLATMOD_ERROR_INTERNAL,          PLATMOD_ERROR_OPERATION_FAILED,  PLATMOD_ERROR_CONNECTION_FAILED,
    PLATMOD_ERROR_NOT_AVAILABLE,     PLATMOD_ERROR_INTERNAL,          PLATMOD_ERROR_UNAUTHORIZED,
};
static_assert(k_error_map.size() == TRACKER_ERROR_UNAUTHORIZED + 1, "one entry per tracker error");

void copy_text(char *to, size_t size, const char *from) {
    if (!from) from = "";
    const size_t n = strnlen(from, size - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

bool handle_has_form(platmod_device_handle_t handle) {
    return (handle & k_handle_tag_mask) == k_handle_tag && (handle & 0xffu) < k_slot_count;
}

// Takes a USB manager device event to the USB event thread; runs on the USB manager's thread.
void usb_device_event(uint32_t kind, void *user, const usbman_device_event_t *event) {
    auto *module = static_cast<platmod_t *>(user);
    if (!module || !event || (kind != USBMAN_EVENT_ADDED && kind != USBMAN_EVENT_REMOVED)) return;
    auto *m = static_cast<usb_event_message *>(tmq_alloc_msg(module->tmq, sizeof(usb_event_message)));
    if (!m) {
        PLATMOD_LOG(module, ERROR, "USB event %u of device %u lost: no free message", kind, event->device_id);
        return;
    }
    std::memset(m, 0, sizeof *m);
    m->kind = kind == USBMAN_EVENT_ADDED ? usb_event_arrival : usb_event_removal;
    std::snprintf(m->url, sizeof m->url, "%s%u", TRACKER_USB_URL_PREFIX, event->device_id);
    copy_text(m->serial, sizeof m->serial, event->serial);
    m->event = *event;
    m->event.serial[sizeof m->event.serial - 1] = '\0';
    if (tmq_msg_post(nullptr, module->usb_event_queue, m) != 0) {
        tmq_free_msg(m);
        PLATMOD_LOG(module, ERROR, "USB event %u of device %u lost: it could not be queued", kind, event->device_id);
    }
}

// Whether a device wants the display woken when a user is present. The USB manager keeps it and
// never calls it; it reads the device records directly, since the property getter takes the
// slot mutex itself.
int wake_display_query(void *user) {
    auto *module = static_cast<platmod_t *>(user);
    if (!module) return 0;
    for (auto &slot : module->slots) {
        sif_mutex_guard g(slot.mutex);
        platmod_device_t *d = slot.device;
        if (!d || d->wake_display_on_presence != 1) continue;
        bool subscribed;
        {
            sif_mutex_guard c(d->callback_mutex);
            subscribed = d->on_user_presence.callback != nullptr;
        }
        if (subscribed) return 1;
    }
    return 0;
}

// A device taken out of its slot at the stop, and the thread that ends it.
struct ending_device_t {
    platmod_device_t *device;
    sif_thread *thread;
};

int end_device_thread(sif_thread *, const char *, void *user) {
    auto *d = static_cast<platmod_device_t *>(user);
    stop_device(d);
    set_connected(d, false);
    free_device(d);
    return 0;
}

// Releases what a start made, in reverse order; also the second half of a stop. Safe on a
// partly made start: every member it looks at is null when not made.
void release_started(platmod_t *module) {
    // A set-up waiting for the USB manager's answer waits behind a takeover the manager runs.
    if (module->started) usbman_stop_soon();
    cancel_requests(module);
    if (module->usb_event_thread) {
        auto *quit = static_cast<usb_event_message *>(module->usb_event_quit);
        quit->kind = usb_event_quit;
        module->usb_event_quit = nullptr;
        if (tmq_msg_post(nullptr, module->usb_event_queue, quit) != 0) tmq_free_msg(quit);
        sif_thread_join(module->usb_event_thread);
        module->usb_event_thread = nullptr;
    }
    // Each device is taken out of its slot under the slot's mutex, which a command holds until it
    // returns, so no command still uses it. Each tracker's end waits for its own answers (its
    // channels closed on a slow tracker take a control round trip each): the devices end side by
    // side, so the stop takes the slowest one's time, not the sum of them all.
    std::array<ending_device_t, platmod::k_slot_count> ending{};
    size_t ending_count = 0;
    for (auto &slot : module->slots) {
        if (!slot.mutex) continue;
        {
            sif_mutex_guard g(slot.mutex);
            if (platmod_device_t *d = slot.device) {
                set_slot_device(module, slot, nullptr);
                slot.usb_device_id = 0;
                ending[ending_count++].device = d;
            }
        }
        sif_mutex_destroy(slot.mutex);
        slot.mutex = nullptr;
    }
    for (size_t i = 0; i < ending_count; ++i)
        ending[i].thread = sif_thread_create(module->sif, end_device_thread, nullptr, "platmod_device_end", ending[i].device);
    for (size_t i = 0; i < ending_count; ++i) {
        if (ending[i].thread)
            sif_thread_join(ending[i].thread);
        else
            end_device_thread(nullptr, nullptr, ending[i].device);   // no thread to spare: in turn
    }
    if (module->started) usbman_stop();
    if (module->usb_event_quit) tmq_free_msg(module->usb_event_quit);
    if (module->usb_event_queue) tmq_queue_destroy(module->usb_event_queue);
    if (module->tmq) tmq_context_destroy(module->tmq);
    if (module->cancel_mutex) sif_mutex_destroy(module->cancel_mutex);
    if (module->sif) sif_context_destroy(module->sif);
    // No device commits any more: what they committed lands before the stop returns, and a
    // failed write is still logged through this module.
    setman_stop();
    setman_set_log(nullptr, nullptr);
    const platmod_create_config_t config = module->config;
    uint64_t (*const place_clock_us)() = module->place_clock_us;
    std::memset(static_cast<void *>(module), 0, sizeof *module);
    module->config = config;
    module->place_clock_us = place_clock_us;
}

void setman_log_forward(platmod_log_level_t level, const char *text, void *user) {
    auto *module = static_cast<platmod_t *>(user);
    log_to(module->log, level, "platmod_dravel_settings", "setman", 0, "%s", text);
}

}  // namespace

namespace {

void vlog_to(const platmod_log_t &log, platmod_log_level_t level, const char *unit, const char *function, int line,
             const char *format, va_list args) {
    if (!log.log || !function) return;
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    char text[1024];
    std::snprintf(text, sizeof text, "%s(%i): %s \"%s\" in function \"%s\"", unit, line,
                  platmod_log_level_word(level), message, function);
    log.log(level, text, log.user);
}

// A library's line names its own source, line and function already: quoted inside the module's
// form it would carry two of each.
void hand_on(const platmod_log_t &log, platmod_log_level_t level, const char *text) {
    if (log.log) log.log(level, text ? text : "", log.user);
}

}  // namespace

void log_to(const platmod_log_t &log, platmod_log_level_t level, const char *unit, const char *function, int line,
            const char *format, ...) {
    va_list args;
    va_start(args, format);
    vlog_to(log, level, unit, function, line, format, args);
    va_end(args);
}

void log_site::log(int line, platmod_log_level_t level, const char *format, ...) const {
    if (quiet || !module) return;
    va_list args;
    va_start(args, format);
    vlog_to(module->log, level, unit, function, line, format, args);
    va_end(args);
}

void tracker_log_forward(void *user, int level, const char *text) {
    auto *d = static_cast<platmod_device_t *>(user);
    auto l = level >= 1 && level <= 4 ? platmod_log_level_t(level) : PLATMOD_LOG_LEVEL_ERROR;
    if (std::atomic_ref(d->quiet_setup).load(std::memory_order_relaxed) && l < PLATMOD_LOG_LEVEL_INFO)
        l = PLATMOD_LOG_LEVEL_DEBUG;
    // On the tracker's own thread no request is in scope; the one the device serves is.
    const zozo_peer_t request{std::atomic_ref(d->request_log_limiter).load(std::memory_order_acquire),
                              std::atomic_ref(d->request_log_user).load(std::memory_order_acquire)};
    const zozo_peer_log_scope scope(request.limiter != nullptr ? request : zozo_peer_log_current());
    hand_on(d->module->log, l, text);
}

void usbman_log_forward(int level, const char *text, void *user) {
    auto *module = static_cast<platmod_t *>(user);
    const auto l = level >= 1 && level <= 3 ? platmod_log_level_t(level) : PLATMOD_LOG_LEVEL_ERROR;
    hand_on(module->log, l, text);
}

platmod_log_level_t tracker_failure_level(tracker_error_t error) {
    return error == TRACKER_ERROR_INVALID_PARAMETER ? PLATMOD_LOG_LEVEL_WARNING : PLATMOD_LOG_LEVEL_ERROR;
}

platmod_error_t map_tracker_error(int error) {
    return error >= 0 && size_t(error) < k_error_map.size() ? k_error_map[size_t(error)] : PLATMOD_ERROR_INTERNAL;
}

platmod_error_t map_tracker_error_with_loss(platmod_device_t *device, int error) {
    if (error == TRACKER_ERROR_CONNECTION_FAILED) {
        set_connected(device, false);
        return PLATMOD_ERROR_CONNECTION_FAILED;
    }
    return map_tracker_error(error);
}

void set_connected(platmod_device_t *device, bool connected) {
    sif_mutex_guard g(device->connection_mutex);
    device->connected = connected;
}

bool is_connected(platmod_device_t *device) {
    sif_mutex_guard g(device->connection_mutex);
    return device->connected;
}

void cancel_requests(platmod_t *module) {
    if (!module->cancel_mutex) return;
    sif_mutex_guard g(module->cancel_mutex);
    module->cancelling = true;
    for (auto &slot : module->slots) {
        if (slot.device && slot.device->tracker) tracker_cancel(slot.device->tracker);
        if (platmod_device_t *d = slot.connecting) {
            d->setup_cut = true;
            if (d->setup_tracker) tracker_cancel(d->setup_tracker);
        }
    }
}

void set_slot_device(platmod_t *module, platmod_t::slot_t &slot, platmod_device_t *device) {
    sif_mutex_guard g(module->cancel_mutex);
    slot.device = device;
    if (device && device->tracker && module->cancelling) tracker_cancel(device->tracker);
}

void set_slot_connecting(platmod_t *module, platmod_t::slot_t &slot, platmod_device_t *device) {
    sif_mutex_guard g(module->cancel_mutex);
    slot.connecting = device;
    if (device && module->cancelling) device->setup_cut = true;
}

void cut_setup(platmod_t *module, platmod_device_t *device) {
    sif_mutex_guard g(module->cancel_mutex);
    device->setup_cut = true;
    if (device->setup_tracker) tracker_cancel(device->setup_tracker);
}

device_access::device_access(platmod_t *module, platmod_device_handle_t handle, const char *function, bool quiet,
                             platmod_log_level_t gone_level)
    : module_(module), function_(function), quiet_(quiet) {
    if (!module || !handle_has_form(handle)) return; // INVALID_PARAMETER, not logged
    auto &slot = module->slots[handle & 0xffu];
    if (!slot.mutex) {
        result_ = PLATMOD_ERROR_CONNECTION_FAILED; // not started: no slot holds a device
        if (!quiet_) log_to(module->log, PLATMOD_LOG_LEVEL_ERROR, k_unit_core, function_, __LINE__, "Device is not connected");
        return;
    }
    sif_mutex_lock(slot.mutex);
    locked_ = slot.mutex;
    if (!slot.device || slot.usb_device_id != uint32_t(handle >> 32)) {
        result_ = PLATMOD_ERROR_CONNECTION_FAILED;
        // The handle's tracker left its slot: the line names it, and why a handle goes stale.
        if (!quiet_)
            log_to(module->log, gone_level, k_unit_core, function_, __LINE__,
                   "Device is not connected: %s%u has left (unplugged, or removed to be added again)",
                   TRACKER_USB_URL_PREFIX, unsigned(handle >> 32));
        return;
    }
    device_ = slot.device;
    result_ = PLATMOD_ERROR_NO_ERROR;
    const zozo_peer_t peer = zozo_peer_log_current();
    outer_peer_.user = std::atomic_ref(device_->request_log_user).exchange(peer.user, std::memory_order_acq_rel);
    outer_peer_.limiter =
        std::atomic_ref(device_->request_log_limiter).exchange(peer.limiter, std::memory_order_acq_rel);
}

device_access::~device_access() {
    if (device_) {
        std::atomic_ref(device_->request_log_user).store(outer_peer_.user, std::memory_order_release);
        std::atomic_ref(device_->request_log_limiter).store(outer_peer_.limiter, std::memory_order_release);
    }
    if (locked_) sif_mutex_unlock(locked_);
}

platmod_error_t device_access::require_connected() {
    if (result_ != PLATMOD_ERROR_NO_ERROR) return result_;
    if (is_connected(device_)) return PLATMOD_ERROR_NO_ERROR;
    if (!quiet_) log_to(module_->log, PLATMOD_LOG_LEVEL_ERROR, k_unit_core, function_, __LINE__, "Device has not connected");
    return PLATMOD_ERROR_CONNECTION_FAILED;
}

}  // namespace platmod

using namespace platmod;

extern "C" {

int platmod_get_api_version(void) { return PLATMOD_API_VERSION_RUNTIME; }

platmod_error_t platmod_create(platmod_t **module, const platmod_create_config_t *config) {
    if (!module || !config) return PLATMOD_ERROR_INVALID_PARAMETER;
    auto *m = static_cast<platmod_t *>(std::calloc(1, sizeof(platmod_t)));
    if (!m) return PLATMOD_ERROR_INTERNAL;
    m->config = *config;
    *module = m;
    return setman_init(config->storage_directory) == SETMAN_ERROR_NO_ERROR ? PLATMOD_ERROR_NO_ERROR
                                                                          : PLATMOD_ERROR_INTERNAL;
}

platmod_error_t platmod_start(platmod_t *module, platmod_device_list_change_callback_t callback, void *user,
                              platmod_log_t log) {
    if (!module) {
        log_to(log, PLATMOD_LOG_LEVEL_ERROR, k_unit_core, "platmod_start", __LINE__, "[FATAL] platmod is null");
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    if (module->started) {
        log_to(log, PLATMOD_LOG_LEVEL_ERROR, k_unit_core, "platmod_start", __LINE__,
               "Calling platmod_start() on already started platmod");
        return PLATMOD_ERROR_INTERNAL;
    }
    // The USB manager's device types: the tracker in firmware-upgrade mode and in normal mode,
    // both carrying the firmware package this runtime was built with, if any.
    usb_firmware_t firmware{};
    usb_firmware_get(&firmware);
    std::array<usbman_device_type_t, 2> types{};
    for (auto &t : types) {
        t.vendor_id = module->config.usb_vendor_id;
        t.match_kind = USBMAN_MATCH_PRODUCT_LIST;
        copy_text(t.serial_pattern, sizeof t.serial_pattern, module->config.serial_number_pattern);
        t.reserved = k_type_reserved_word;
        t.package = firmware.package;
        t.package_size = firmware.size;
        copy_text(t.embedded_version, sizeof t.embedded_version, firmware.version);
    }
    types[0].product_ids[0] = k_upgrade_product_id;
    types[0].product_id_count = 1;
    types[0].mode_kind = USBMAN_MODE_FIRMWARE_UPGRADE;
    const uint32_t pids = std::min<uint32_t>(module->config.product_id_count, PLATMOD_MAX_PRODUCT_IDS);
    std::copy_n(module->config.product_ids, pids, types[1].product_ids);
    types[1].product_id_count = pids;
    types[1].mode_kind = USBMAN_MODE_TRACKER_SERVER;
    const usbman_type_table_t table{types.data(), uint32_t(types.size())};

    module->log = log;
    PLATMOD_LOG(module, INFO, "Target Serial pattern: '%s' and PIDs: (%s)",
                module->config.serial_number_pattern ? module->config.serial_number_pattern : "", "0x0120");
    module->callback = callback;
    module->callback_user = user;
    setman_set_log(setman_log_forward, module);

    // A failed start releases what it made: the host then destroys a module no thread runs on.
    auto fail = [&](platmod_error_t e) {
        release_started(module);
        return e;
    };
    module->sif = sif_context_create(k_module_mutexes, k_module_events, k_module_threads, nullptr, 0);
    if (!module->sif) {
        PLATMOD_LOG(module, ERROR,
                    "[FATAL] sif context could not created! max_mutexes = %d max_events = %d  max_threads = %d",
                    k_module_mutexes, k_module_events, k_module_threads);
        return fail(PLATMOD_ERROR_INTERNAL);
    }
    module->cancel_mutex = sif_mutex_create(module->sif);
    if (!module->cancel_mutex) {
        PLATMOD_LOG(module, ERROR, "[FATAL] device table mutex could not be created!");
        return fail(PLATMOD_ERROR_INTERNAL);
    }
    for (auto &slot : module->slots) {
        slot.mutex = sif_mutex_create(module->sif);
        if (!slot.mutex) {
            PLATMOD_LOG(module, ERROR, "[FATAL] device table mutex could not be created!");
            return fail(PLATMOD_ERROR_INTERNAL);
        }
    }
    // Blocks beyond what the events need: the quit message, taken now, and a reattach and a "set
    // up" message for each device slot, taken when the device is made.
    const tmq_pool_entry pool{k_usb_event_pool + 1 + 2 * k_slot_count, k_usb_event_block, 0, nullptr};
    const tmq_pool_config pools{&pool, 1};
    module->tmq = tmq_context_create(&pools, nullptr, nullptr, 0, 1);
    if (!module->tmq) {
        PLATMOD_LOG(module, ERROR, "[FATAL] platmod tmq context could not be created!");
        return fail(PLATMOD_ERROR_INTERNAL);
    }
    module->usb_event_queue = tmq_queue_create(module->tmq, nullptr, "usb_event_queue", 0);
    module->usb_event_quit = module->usb_event_queue ? tmq_alloc_msg(module->tmq, sizeof(usb_event_message)) : nullptr;
    if (!module->usb_event_quit) {
        PLATMOD_LOG(module, ERROR, "[FATAL] platmod usb event queue could not be created!");
        return fail(PLATMOD_ERROR_INTERNAL);
    }
    module->usb_event_thread =
        sif_thread_create(module->sif, usb_event_thread_func, nullptr, "platmod_usb_event_thread", module);
    if (!module->usb_event_thread) {
        PLATMOD_LOG(module, ERROR, "[FATAL] platmod usb event thread could not be created!");
        return fail(PLATMOD_ERROR_INTERNAL);
    }
    if (!usbman_start(usb_device_event, wake_display_query, module, usbman_log_forward, module, module, &table)) {
        PLATMOD_LOG(module, ERROR, "[FATAL] failed to start USB manager");
        return fail(PLATMOD_ERROR_INTERNAL);
    }
    module->started = true;
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_stop(platmod_t *module) {
    if (!module) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (!module->started) return PLATMOD_ERROR_INTERNAL;
    release_started(module);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_cancel_requests(platmod_t *module) {
    if (!module) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (!module->started) return PLATMOD_ERROR_INTERNAL;
    cancel_requests(module);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_destroy(platmod_t *module) {
    if (!module) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (module->started) platmod_stop(module);
    std::free(module);
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_get_build_version(platmod_t *module, char version[PLATMOD_BUILD_VERSION_SIZE]) {
    if (!module || !version) return PLATMOD_ERROR_INVALID_PARAMETER;
    copy_text(version, PLATMOD_BUILD_VERSION_SIZE,
              module->config.runtime_version ? module->config.runtime_version : "NO_RUNTIME_VERSION");
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t *) { return 0; }

bool platmod_is_valid_device_handle(platmod_t *, platmod_device_handle_t handle) { return handle_has_form(handle); }

void *platmod_get_log_user(platmod_t *module) { return module ? module->log.user : nullptr; }

}  // extern "C"
