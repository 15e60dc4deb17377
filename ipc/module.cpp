// The device-list module.
#include "foundation/qivra_build.h"
#include "ipc/module.h"

#include <cstring>
#include <new>

#include "ipc/device.h"
#include "ipc/zozo_internal.h"
#include "ipc/zozo_log.h"

namespace {

#define MODULE_LOG(module, level, tag, ...) \
    zozo_logf(&(module)->log, level, tag, "module", __func__, __LINE__, __VA_ARGS__)

void on_dropped_device_change(const device_list_change_data_t *change, module_t *module) {
    MODULE_LOG(module, ZOZO_LOG_LEVEL_WARNING, "MODULE", "Dropped device change package regarding device '%s'",
               change->data.device_serial_number);
}

// A change still queued when the server goes: nothing is lost that a running server would
// serve, so it is information, not a warning (a stop during start-up leaves the trackers' first
// announcements queued).
void on_change_left_at_stop(const device_list_change_data_t *change, module_t *module) {
    MODULE_LOG(module, ZOZO_LOG_LEVEL_INFO, "MODULE",
               "Dropped device change package regarding device '%s': the server stops before it is applied",
               change->data.device_serial_number);
}

int device_changes_processing_thread_proc(sif_thread *, const char *, void *user) {
    auto *module = static_cast<module_t *>(user);
    MODULE_LOG(module, ZOZO_LOG_LEVEL_INFO, "MODULE", "Device manager thread started");
    while (sif_simp_event_timedwait(module->stop_event, 0, 0) != SIF_STATUS_OK) {
        sif_simp_event_wait(module->work_event, 0);
        module_process_device_changes(module);
    }
    MODULE_LOG(module, ZOZO_LOG_LEVEL_INFO, "MODULE", "Device manager thread shutting down");
    return 0;
}

device_t *find_device(zozo_t *server, const char *id) {
    for (int i = 0; i < server->device_count; ++i) {
        device_t *device = server->device_table[i];
        if (std::strncmp(device->device_id, id, PLATMOD_DEVICE_ID_SIZE) == 0) return device;
    }
    return nullptr;
}

const char *yes_no(bool value) { return value ? "true" : "false"; }

// A device is said to be added once clients can connect to it: the client thread listens for
// a connected device at its next pass, so the device manager wakes it and waits until a pass
// begun after the change has ended (its channels then listen, or the pass said why not). An
// embedded server polls its clients right after the changes, in the same call; a server whose
// client thread does not run has nobody to connect meanwhile. A client thread that stops
// answering does not hold the device list for more than five seconds.
void wait_until_listened(module_t *module) {
    zozo_t *server = module->server;
    if (!server->threaded) return;
    constexpr uint64_t limit_us = 5000000;
    const uint64_t first = server->polls.load();
    const uint64_t start = sif_get_timestamp_us(nullptr);
    transport_signal_raise(module->wake_up);
    bool woken_again = false;
    while (server->client_polling.load() && server->polls.load() < first + 2 &&
           sif_get_timestamp_us(nullptr) - start < limit_us) {
        // The pass under way took the first wake-up; the next one, which listens, ends at once
        // with the second instead of waiting out its time.
        if (!woken_again && server->polls.load() >= first + 1) {
            transport_signal_raise(module->wake_up);
            woken_again = true;
        }
        sif_msleep(1);
    }
}

void apply(module_t *module, const device_list_change_data_t &entry) {
    zozo_t *server = module->server;
    const char *id = entry.data.device_serial_number;
    const uint64_t invalid = platmod_get_invalid_device_handle(server->platmod);
    if (entry.device_handle == invalid) {
        ZOZO_LOG(server, ZOZO_LOG_LEVEL_ERROR, "GENERAL", "Bad device '%s' change request, invalid handle", id);
        return;
    }
    const char *upgrading = yes_no(entry.data.firmware_upgrading == 1);
    device_t *device = find_device(server, id);
    if (device == nullptr) {
        switch (entry.data.change) {
        case PLATMOD_DEVICE_ADDED:
            if (device_create(server, &entry)) {
                wait_until_listened(module);
                ZOZO_LOG(server, ZOZO_LOG_LEVEL_INFO, "GENERAL", "Device '%s' added (fw_upgrading : %s)", id, upgrading);
            } else {
                ZOZO_LOG(server, ZOZO_LOG_LEVEL_ERROR, "GENERAL", "Failed to add device '%s'", id);
            }
            return;
        case PLATMOD_DEVICE_REMOVED:
            ZOZO_LOG(server, ZOZO_LOG_LEVEL_WARNING, "GENERAL", "Device '%s' removed, but device was unknown to the runtime.",
                     id);
            return;
        default:
            ZOZO_LOG(server, ZOZO_LOG_LEVEL_WARNING, "GENERAL", "Device '%s' reported unknown state (0x%x).", id,
                     entry.data.change);
            return;
        }
    }
    const uint64_t current = device_state_get_device_handle(&device->state);
    switch (entry.data.change) {
    case PLATMOD_DEVICE_ADDED:
        if (current != invalid) {
            if (current == entry.device_handle) {
                ZOZO_LOG(server, ZOZO_LOG_LEVEL_ERROR, "GENERAL",
                         "Failed to add device '%s', device with same unique identifier already exists", id);
                return;
            }
            // Its removal was lost: the old connection is dropped and the tracker served anew.
            ZOZO_LOG(server, ZOZO_LOG_LEVEL_WARNING, "GENERAL",
                     "Device '%s' added with a new handle while still connected, resetting it", id);
            device_reset(device);
        }
        {
            // The flag as the change found it; the line waits until the device listens again.
            const bool pending_shutdown = device_state_peek_pending_shutdown(&device->state);
            device_connected(device, &entry);
            wait_until_listened(module);
            ZOZO_LOG(server, ZOZO_LOG_LEVEL_INFO, "GENERAL", "Device '%s' re-added (fw_upgrading : %s, pending_shutdown %s)",
                     id, upgrading, yes_no(pending_shutdown));
        }
        return;
    case PLATMOD_DEVICE_REMOVED:
        if (entry.device_handle == current) {
            ZOZO_LOG(server, ZOZO_LOG_LEVEL_INFO, "GENERAL", "Device '%s' removed", id);
            device_reset(device);
            // What it keeps is its serial, in the module's places; its URL is made again from that
            // when it returns. The embedded server serves the one tracker of its module and keeps it.
            if (server->threaded) zozo_retire_device(server, device);
        } else {
            ZOZO_LOG(server, ZOZO_LOG_LEVEL_INFO, "GENERAL", "Device '%s' removal failed, handle mismatch", id);
        }
        return;
    default:
        ZOZO_LOG(server, ZOZO_LOG_LEVEL_WARNING, "GENERAL", "Device '%s' reported unknown state (0x%x).", id,
                 entry.data.change);
        return;
    }
}

} // namespace

bool module_create(zozo_t *server, module_t **out, bool threaded) {
    if (server == nullptr) return false;
    if (out == nullptr) {
        ZOZO_LOG(server, ZOZO_LOG_LEVEL_ERROR, "GENERAL", "Invalid parameter (module)");
        return false;
    }
    *out = nullptr;
    void *block = server->allocator.alloc(server->allocator.user, sizeof(module_t));
    if (block == nullptr) {
        ZOZO_LOG(server, ZOZO_LOG_LEVEL_ERROR, "GENERAL", "Failed to allocate data for module! (size : %d)",
                 int(sizeof(module_t)));
        return false;
    }
    std::memset(block, 0, sizeof(module_t));
    auto *module = static_cast<module_t *>(block);
    module->server = server;
    module->log = server->log;
    module->logging = server->common_logging;
    auto fail = [module](const char *text) {
        MODULE_LOG(module, ZOZO_LOG_LEVEL_ERROR, "MODULE", "%s", text);
        module_destroy(module);
        return false;
    };
    module->context = sif_context_create(1, 2, 1, module->sif_storage, sizeof module->sif_storage);
    if (module->context == nullptr) return fail("Failed to create sif context");
    module->work_event = sif_event_create(module->context, 1);
    module->stop_event = sif_event_create(module->context, 1);
    if (module->work_event == nullptr || module->stop_event == nullptr)
        return fail("Failed to create sif_event when creating module");
    module->capacity = module_change_capacity;
    module->ring_context = sif_context_create(1, 0, 0, module->ring_sif_storage, sizeof module->ring_sif_storage);
    module->ring_mutex = module->ring_context != nullptr ? sif_mutex_create(module->ring_context) : nullptr;
    if (module->ring_mutex == nullptr) return fail("Failed to create device_list_change buffer");
    if (transport_signal_create(&module->wake_up, module->signal_memory, sizeof module->signal_memory,
                                module->logging) != TRANSPORT_ERROR_NO_ERROR) {
        module->wake_up = nullptr;
        return fail("Failed to create device_list_change event");
    }
    if (threaded) {
        module->thread = sif_thread_create(module->context, device_changes_processing_thread_proc, nullptr,
                                           "device manager thread", module);
        if (module->thread == nullptr) return fail("Failed to create device manager thread");
    }
    *out = module;
    return true;
}

void module_stop_thread(module_t *module) {
    if (module == nullptr || module->thread == nullptr) return;
    // After the unlock: this thread joins the waiter and alone destroys both events later.
    sif_simp_event_signal_after_unlock(module->stop_event);
    sif_simp_event_signal_after_unlock(module->work_event);
    sif_thread_join(module->thread);
    module->thread = nullptr;
}

void module_destroy(module_t *module) {
    if (module == nullptr) return;
    module_stop_thread(module);
    if (module->ring_mutex != nullptr) {
        while (module->read_index != module->write_index) {
            on_change_left_at_stop(&module->changes[module->read_index], module);
            module->read_index = (module->read_index + 1) % module_change_capacity;
        }
    }
    if (module->context != nullptr) sif_context_destroy(module->context);
    if (module->ring_context != nullptr) sif_context_destroy(module->ring_context);
    if (module->wake_up != nullptr) transport_signal_destroy(module->wake_up);
    zozo_custom_alloc_t allocator = module->server->allocator;
    allocator.free(allocator.user, module);
}

void platmod_device_list_change_callback(platmod_t *, platmod_device_handle_t device_handle,
                                         const platmod_device_list_changed_data_t *change, void *user) {
    auto *module = static_cast<module_t *>(user);
    if (module == nullptr || change == nullptr) return;
    device_list_change_data_t dropped{};
    bool overflow = false;
    {
        sif_mutex_guard lock(module->ring_mutex);
        device_list_change_data_t &slot = module->changes[module->write_index];
        slot.device_handle = device_handle;
        slot.data = *change;
        // The id is the module's text: it is cut where the record ends, whatever the module wrote.
        slot.data.device_serial_number[PLATMOD_DEVICE_ID_SIZE - 1] = '\0';
        module->write_index = (module->write_index + 1) % module_change_capacity;
        if (module->write_index == module->read_index) {
            dropped = module->changes[module->read_index];
            module->read_index = (module->read_index + 1) % module_change_capacity;
            overflow = true;
        }
    }
    if (overflow) on_dropped_device_change(&dropped, module);
    // After the unlock: the module outlives its thread, so no waiter can free the event.
    sif_simp_event_signal_after_unlock(module->work_event);
}

void module_process_device_changes(module_t *module) {
    if (module == nullptr) return;
    for (;;) {
        device_list_change_data_t entry;
        {
            sif_mutex_guard lock(module->ring_mutex);
            if (module->read_index == module->write_index) return;
            entry = module->changes[module->read_index];
            std::memset(&module->changes[module->read_index], 0, sizeof entry);
            module->read_index = (module->read_index + 1) % module_change_capacity;
        }
        if (module->server != nullptr) apply(module, entry);
        transport_signal_raise(module->wake_up);
    }
}
