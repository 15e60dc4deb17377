// USB access layer: enumeration of the "usb" subsystem through libudev.
#include "runtime/usb/pul_internal.h"

#include <cstdlib>
#include <cstring>
#include <libudev.h>

using namespace pul;

namespace {

// Attributes are hexadecimal texts; anything that is not a whole hex number counts as missing.
bool read_hex(udev_device *dev, const char *name, unsigned long max, unsigned long *out) {
    const char *text = udev_device_get_sysattr_value(dev, name);
    if (!text || !*text) return false;
    char *end = nullptr;
    // strtoul reports overflow only through errno, so it is cleared first.
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 16);
    while (end && (*end == '\n' || *end == ' ')) ++end;
    // The range check rejects, for example, 10000 for idVendor, since it exceeds 0xFFFF.
    if (errno != 0 || !end || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

bool vendor_passes(const pul_vendor_filter_t *filter, uint16_t vendor) {
    // The count is capped at PUL_MAX_VENDORS; an empty filter lets no device through.
    uint32_t n = filter->count < PUL_MAX_VENDORS ? filter->count : PUL_MAX_VENDORS;
    for (uint32_t i = 0; i < n; ++i)
        if (filter->vendor_ids[i] == vendor) return true;
    return false;
}

// Fills `rec` from one udev device; false when it is not a complete "usb_device".
bool read_device(udev_device *dev, pul_device_t *rec) {
    const char *type = udev_device_get_devtype(dev);
    if (!type || std::strcmp(type, "usb_device") != 0) return false;
    // Zeroing first means the strncpy calls below, which write at most size − 1 bytes, always
    // leave a terminator.
    std::memset(rec, 0, sizeof *rec);
    const char *node = udev_device_get_devnode(dev);
    const char *serial = udev_device_get_sysattr_value(dev, "serial");
    if (!node || !serial) return false;
    // Longer texts than the record holds would be cut into another device's name: skip them.
    if (std::strlen(node) >= sizeof rec->devnode) return false;
    unsigned long vid, pid, cls, proto, sub;
    if (!read_hex(dev, "idVendor", 0xFFFF, &vid) || !read_hex(dev, "idProduct", 0xFFFF, &pid) ||
        !read_hex(dev, "bDeviceClass", 0xFF, &cls) || !read_hex(dev, "bDeviceProtocol", 0xFF, &proto) ||
        !read_hex(dev, "bDeviceSubClass", 0xFF, &sub))
        return false;
    std::strncpy(rec->devnode, node, sizeof rec->devnode - 1);
    // A serial longer than its field is cut, unlike the devnode, which is refused above.
    std::strncpy(rec->serial, serial, sizeof rec->serial - 1);
    rec->vendor_id = uint16_t(vid);
    rec->product_id = uint16_t(pid);
    rec->device_class = uint8_t(cls);
    rec->device_protocol = uint8_t(proto);
    rec->device_subclass = uint8_t(sub);
    return true;
}

}  // namespace

extern "C" int pul_enumerate_devices(const pul_vendor_filter_t *filter, pul_device_list_t *out) {
    if (!filter || !out) return PUL_BAD_ARGUMENT;
    if (!g_started.load()) return PUL_BUSY;
    // The list is emptied first, so every early return below hands back an empty list; udev
    // failures are not reported as errors.
    out->count = 0;
    udev *u = udev_new();
    if (!u) return PUL_OK;
    udev_enumerate *en = udev_enumerate_new(u);
    if (!en || udev_enumerate_add_match_subsystem(en, "usb") < 0 || udev_enumerate_scan_devices(en) < 0) {
        if (en) udev_enumerate_unref(en);
        udev_unref(u);
        return PUL_OK;
    }
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
        // Once PUL_MAX_DEVICES records are kept, further devices are dropped.
        if (out->count >= PUL_MAX_DEVICES) break;
        udev_device *dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        if (!dev) continue;
        // Each candidate is written at the next free index; a rejected device is overwritten by
        // the next one, since the count does not move.
        pul_device_t *rec = &out->devices[out->count];
        if (read_device(dev, rec) && vendor_passes(filter, rec->vendor_id)) out->count++;
        udev_device_unref(dev);
    }
    udev_enumerate_unref(en);
    udev_unref(u);
    return PUL_OK;
}
