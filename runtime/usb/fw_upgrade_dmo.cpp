// Firmware-upgrade device-mode object: claims the tracker in upgrade mode and runs the download.
#include "runtime/usb/fw_upgrade.h"
#include "runtime/usb/usbman_dmo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t k_upgrade_text_limit = 127;

struct fw_dmo {
    dmo_ops_t ops;
    dfu_transfer_request_t *request;
    bool claimed;   // changed by the download thread only while it runs; destroy joins it first
};

// The download thread's own texts stay inside it; the object reports through progress events.
void quiet_log(int, void *, const char *, ...) {}

void release_interface(fw_dmo *f) {
    if (!f->claimed) return;
    if (pul_interface_release(f->ops.device, 0) != PUL_OK)
        dmo_send_text(&f->ops, k_upgrade_text_limit, "pul_interface_release() failed in fw upg dmo");
    f->claimed = false;
}

void on_progress(uint32_t kind, uint32_t value, void *user) {
    auto *f = static_cast<fw_dmo *>(user);
    switch (kind) {
    case DFU_PROGRESS_STARTED:
    case DFU_PROGRESS_RUNNING:
    case DFU_PROGRESS_FAILED: dmo_send_progress(&f->ops, kind, uint8_t(value)); break;
    case DFU_PROGRESS_FINISHED: {
        dmo_send_progress(&f->ops, DFU_PROGRESS_FINISHED, 100);
        release_interface(f);
        pul_control_setup_t leave{0x41, 0x10, 4, 0, 0, nullptr};
        // A tracker that restarts at once may drop off before it answers: gone is not failed,
        // and the manager waits for its return either way. Any other failure keeps it here.
        if (pul_device_control_transfer(f->ops.device, &leave, nullptr) != PUL_OK) {
            const int error = errno;
            if (error == ENODEV) break;
            dmo_send_text(&f->ops, k_upgrade_text_limit, "Leave upgrade mode request failed: %s", std::strerror(error));
            dmo_send_progress(&f->ops, DFU_PROGRESS_FAILED, 0);
        }
        break;
    }
    default: break;
    }
}

void upgrade_op_destroy(dmo_ops_t *o) {
    auto *f = reinterpret_cast<fw_dmo *>(o);
    dfu_transfer_request_destroy(f->request);
    release_interface(f);
    dmo_send_text(o, k_upgrade_text_limit, "FW upgrade dmo destroyed");
    f->~fw_dmo();
    std::free(f);
}

}  // namespace

extern "C" dmo_ops_t *fw_upgrade_dmo_create(pul_handle_t *device, uint32_t device_id, dmo_create_result_t *result,
                                            usbman_sink_fn sink, const usbman_device_type_t *type) {
    if (!device || !result || !type) return nullptr;
    void *memory = std::calloc(1, sizeof(fw_dmo));
    if (!memory) return nullptr;
    auto *f = new (memory) fw_dmo();
    f->ops = {device_id, upgrade_op_destroy, nullptr, nullptr, nullptr, nullptr, sink, device};
    *result = {USBMAN_DEVICE_MODE_UPGRADE, 1};
    if (!type->package || type->package_size == 0) {
        dmo_send_text(&f->ops, k_upgrade_text_limit, "FW upgrade device mode init failed");
        dmo_send_progress(&f->ops, DFU_PROGRESS_FAILED, 0);
        return &f->ops;
    }
    if (pul_interface_claim(device, 0) != PUL_OK) {
        std::free(f);
        return nullptr;
    }
    f->claimed = true;
    f->request = dfu_transfer_request_create(1, device, quiet_log, nullptr, type->package, type->package_size);
    if (f->request && dfu_transfer_request_start(f->request, on_progress, f)) {
        dmo_send_text(&f->ops, k_upgrade_text_limit, "FW upgrade device mode init done");
        return &f->ops;
    }
    dmo_send_text(&f->ops, k_upgrade_text_limit, "dfu_transfer_request_start() failed");
    upgrade_op_destroy(&f->ops);
    return nullptr;
}
