// USB access layer: opening devices, interfaces, control and bulk OUT transfers, device clock.
#include "runtime/usb/pul_internal.h"
#include "runtime/usb/usb_bytes.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace pul;

// Takes the first slot not marked open and hands back a pointer into g_slots, the address that
// handle_usable checks; no free slot or an unstarted layer gives PUL_BUSY.
extern "C" int pul_device_open(const pul_device_t *device, pul_handle_t **out) {
    if (!device || !out) return PUL_BAD_ARGUMENT;
    if (!g_started.load()) return PUL_BUSY;
    for (auto &s : g_slots) {
        if (s.open) continue;
        // Clearing also drops interfaces claimed before a previous close; after a failed open the
        // slot stays free for the next call.
        clear_slot(s);
        char node[sizeof device->devnode];
        std::memcpy(node, device->devnode, sizeof node);
        // Forcing a terminator keeps open from reading past a devnode that fills its whole array.
        node[sizeof node - 1] = '\0';
        int fd = retry_eintr([&] { return ::open(node, O_RDWR | O_CLOEXEC); });
        if (fd < 0) return PUL_OPEN_FAILED;
        s.device = *device;
        s.fd = fd;
        s.open = 1;
        *out = &s;
        return PUL_OK;
    }
    return PUL_BUSY;
}

extern "C" int pul_device_close(pul_handle_t *handle) {
    if (!handle_usable(handle)) return PUL_BUSY;
    // Requests still pending lose their place: the slot may soon hold another device.
    for (pul_request_t *r = handle->pending; r;) {
        pul_request_t *next = r->next;
        r->queued = false;
        r->prev = r->next = nullptr;
        // A detached request fails handle_usable from now on, so destroying it skips the discard.
        r->handle = nullptr;
        r = next;
    }
    ::close(handle->fd);
    handle->fd = -1;
    handle->open = 0;
    handle->pending = nullptr;
    return PUL_OK;
}

extern "C" const pul_device_t *pul_device_info(const pul_handle_t *handle) {
    return handle_usable(handle) ? &handle->device : nullptr;
}

extern "C" int pul_interface_claim(pul_handle_t *handle, int interface_number) {
    if (!handle_usable(handle)) return PUL_BUSY;
    if (interface_number < 0) return PUL_BAD_ARGUMENT;
    int *free_slot = nullptr;
    for (int &c : handle->claimed) {
        // A second claim of the same interface succeeds without an ioctl; -1 marks free entries,
        // hence the refusal of negative numbers above.
        if (c == interface_number) return PUL_OK;
        if (c < 0 && !free_slot) free_slot = &c;
    }
    if (!free_slot) return PUL_BUSY;
    unsigned int iface = unsigned(interface_number);
    if (retry_eintr([&] { return ::ioctl(handle->fd, USBDEVFS_CLAIMINTERFACE, &iface); }) < 0)
        return PUL_SYSTEM_ERROR;
    *free_slot = interface_number;
    return PUL_OK;
}

extern "C" int pul_interface_release(pul_handle_t *handle, int interface_number) {
    if (!handle_usable(handle)) return PUL_BUSY;
    for (int &c : handle->claimed) {
        // Since free entries hold -1, releasing a negative number matches nothing and ends in
        // PUL_NOT_CLAIMED.
        if (c != interface_number || c < 0) continue;
        unsigned int iface = unsigned(interface_number);
        if (retry_eintr([&] { return ::ioctl(handle->fd, USBDEVFS_RELEASEINTERFACE, &iface); }) < 0)
            return PUL_SYSTEM_ERROR;
        c = -1;
        return PUL_OK;
    }
    return PUL_NOT_CLAIMED;
}

extern "C" int pul_device_control_transfer(pul_handle_t *handle, const pul_control_setup_t *setup,
                                           int *transferred) {
    if (!setup) return PUL_BAD_ARGUMENT;
    // An unusable handle counts as a failed transfer here, not PUL_BUSY as in the other calls.
    if (!handle_usable(handle)) return PUL_CONTROL_FAILED;
    if (setup->length > 0 && !setup->data) return PUL_BAD_ARGUMENT;
    usbdevfs_ctrltransfer ct{};
    ct.bRequestType = setup->request_type;
    ct.bRequest = setup->request;
    ct.wValue = setup->value;
    ct.wIndex = setup->index;
    ct.wLength = setup->length;
    ct.timeout = PUL_CONTROL_TIMEOUT_MS;
    ct.data = setup->data;
    // On success the ioctl returns the number of bytes moved in the data stage.
    int r = retry_eintr([&] { return ::ioctl(handle->fd, USBDEVFS_CONTROL, &ct); });
    if (r < 0) return PUL_CONTROL_FAILED;
    if (transferred) *transferred = r;
    return PUL_OK;
}

extern "C" int pul_device_bulk_transfer(pul_handle_t *handle, uint8_t endpoint, const void *bytes, int length) {
    // Only OUT endpoints pass: 0 and any address with the top bit set are refused.
    if (!bytes || endpoint == 0 || (endpoint & 0x80)) return PUL_BAD_ARGUMENT;
    if (!handle_usable(handle)) return PUL_BUSY;
    const auto *p = static_cast<const uint8_t *>(bytes);
    int left = length;
    // Pieces are at most PUL_MAX_TRANSFER bytes, and a short piece resumes at the first unsent
    // byte; with a limit of L, 2L+5 bytes go as L, L and 5. A length of zero or less sends nothing
    // and returns PUL_OK.
    while (left > 0) {
        usbdevfs_bulktransfer bt{};
        bt.ep = endpoint;
        bt.len = unsigned(std::min(left, int(PUL_MAX_TRANSFER)));
        bt.timeout = PUL_BULK_TIMEOUT_MS;
        bt.data = const_cast<uint8_t *>(p);
        int r = retry_eintr([&] { return ::ioctl(handle->fd, USBDEVFS_BULK, &bt); });
        // A piece reported as empty would repeat forever: treat it as a failed transfer.
        if (r <= 0 || r > int(bt.len)) return PUL_SYSTEM_ERROR;
        p += r;
        left -= r;
    }
    return PUL_OK;
}

// Returns 1 with the clock in out, or 0 on any failure, an unusable handle or an unknown method.
extern "C" int pul_ctrl1_timestamp_get(pul_handle_t *handle, uint32_t method, uint64_t *out) {
    if (!out || !handle_usable(handle)) return 0;
    int n = 0;
    if (method == 1) {
        uint8_t raw[8] = {};
        pul_control_setup_t s{0xC1, 0x46, 1, 0, 8, raw};
        if (pul_device_control_transfer(handle, &s, &n) != PUL_OK || n < 8) return 0;
        uint64_t t = 0;
        // raw[0] is the lowest byte: raw[0] = 1 gives 1, raw[1] = 1 gives 256.
        for (int i = 7; i >= 0; --i) t = (t << 8) | raw[i];
        *out = t;
        return 1;
    }
    if (method == 0) {
        uint8_t raw[22] = {};
        raw[4] = 1;
        pul_control_setup_t step1{0x41, 0x45, 1, 0, 22, raw};
        if (pul_device_control_transfer(handle, &step1, &n) != PUL_OK) return 0;
        // The buffer is zeroed so that bytes the device does not return stay 0.
        std::memset(raw, 0, sizeof raw);
        pul_control_setup_t step2{0xC1, 0x45, 1, 0, 22, raw};
        if (pul_device_control_transfer(handle, &step2, &n) != PUL_OK || n < 20) return 0;
        *out = uint64_t(usb_bytes::get_le32(raw + 12)) * 1000000u + usb_bytes::get_le32(raw + 16);
        return 1;
    }
    return 0;
}
