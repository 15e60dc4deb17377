// The umockdev testbed of the USB simulations: creation, plain devices, monitor readiness.
#include "tests/support/usbsim/usbsim.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <cstring>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

namespace usbsim {

std::unique_ptr<testbed> testbed::create() {
    // The testbed must exist before anything asks whether we run in a mock environment.
    UMockdevTestbed *tb = umockdev_testbed_new();
    if (!tb) return nullptr;
    if (!umockdev_in_mock_environment()) {
        g_object_unref(tb);
        return nullptr;
    }
    std::unique_ptr<testbed> t(new testbed());
    t->tb_ = tb;
    gchar *root = umockdev_testbed_get_root_dir(tb);
    t->root_ = root;
    g_free(root);
    t->hub_ = t->add_usb(0x1D6B, 0x0002, "0000:00:14.0", 1);
    return t;
}

testbed::~testbed() {
    if (tb_) g_object_unref(tb_);
}

bool testbed::wait_monitor(int timeout_ms, int count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        int found = 0;
        if (DIR *d = opendir(root_.c_str())) {
            while (dirent *e = readdir(d))
                if (std::strncmp(e->d_name, "event", 5) == 0) ++found;
            closedir(d);
        }
        if (found >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool testbed::give_nodes_to(gid_t group) {
    node_group_ = group;
    // The preload makes a process's hot-plug event socket in the testbed's root, where the system
    // gives every process its own: the group may create there (and, sticky, remove only its own).
    return ::chown(root_.c_str(), uid_t(-1), group) == 0 && ::chmod(root_.c_str(), 01775) == 0;
}

void testbed::node_made(const std::string &devnode) {
    if (node_group_ == gid_t(-1)) return;
    for (const std::string &path : {root_ + devnode, root_ + "/ioctl" + devnode}) {
        if (::chown(path.c_str(), uid_t(-1), node_group_) != 0 || ::chmod(path.c_str(), 0660) != 0) {
            std::fprintf(stderr, "usbsim: cannot give %s to group %u: %s\n", path.c_str(), unsigned(node_group_),
                         std::strerror(errno));
        }
    }
}

int testbed::next_devnum() {
    return ++devnum_;
}

std::string testbed::add_usb(uint16_t vendor, uint16_t product, const char *serial, int devnum) {
    char name[32], vid[8], pid[8], node[64], busnum[8], devn[8], majmin[16];
    std::snprintf(name, sizeof name, "usb1/1-%d", devnum);
    std::snprintf(vid, sizeof vid, "%04x", vendor);
    std::snprintf(pid, sizeof pid, "%04x", product);
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    std::snprintf(busnum, sizeof busnum, "1");
    std::snprintf(devn, sizeof devn, "%d", devnum);
    std::snprintf(majmin, sizeof majmin, "189:%d", devnum - 1);
    gchar *sys;
    if (serial)
        sys = umockdev_testbed_add_device(tb_, "usb", name, nullptr, "idVendor", vid, "idProduct", pid, "serial",
                                          serial, "bDeviceClass", "ff", "bDeviceSubClass", "00", "bDeviceProtocol",
                                          "00", "busnum", busnum, "devnum", devn, "dev", majmin, nullptr, "DEVTYPE",
                                          "usb_device", "DEVNAME", node, "BUSNUM", busnum, "DEVNUM", devn, nullptr);
    else
        sys = umockdev_testbed_add_device(tb_, "usb", name, nullptr, "idVendor", vid, "idProduct", pid,
                                          "bDeviceClass", "ff", "bDeviceSubClass", "00", "bDeviceProtocol", "00",
                                          "busnum", busnum, "devnum", devn, "dev", majmin, nullptr, "DEVTYPE",
                                          "usb_device", "DEVNAME", node, "BUSNUM", busnum, "DEVNUM", devn, nullptr);
    std::string path = sys ? sys : "";
    g_free(sys);
    return path;
}

std::string testbed::add_plain(uint16_t vendor, uint16_t product, const char *serial) {
    std::lock_guard<std::mutex> g(lock_);
    return add_usb(vendor, product, serial, next_devnum());
}

void testbed::remove(const std::string &syspath) {
    std::lock_guard<std::mutex> g(lock_);
    // The sender reads the device through sysfs, so the uevent goes before the removal.
    umockdev_testbed_uevent(tb_, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(tb_, syspath.c_str());
    // The kernel announces a removal after the device is gone; here the "remove" event has to come
    // first, so a listener may still find the device. A hub event afterwards stands in for that.
    umockdev_testbed_uevent(tb_, hub_.c_str(), "change");
}

}  // namespace usbsim
