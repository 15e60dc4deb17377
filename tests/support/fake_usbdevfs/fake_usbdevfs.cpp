// The ioctl wrapper behind fake_usbdevfs::install.
#include "tests/support/fake_usbdevfs/fake_usbdevfs.h"

#include <sys/ioctl.h>

#include <atomic>
#include <cstdarg>

namespace fake_usbdevfs {
namespace {
// Read on every wrapped ioctl and written by install, possibly from different threads, hence
// atomic.
std::atomic<device *> g_device{nullptr};
}  // namespace

void install(device *d) { g_device = d; }

}  // namespace fake_usbdevfs

extern "C" int __real_ioctl(int fd, unsigned long request, ...);
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    // The third argument is taken as one pointer for every request and passed on unchanged,
    // whether to the device or to the C library.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    fake_usbdevfs::device *d = fake_usbdevfs::g_device.load();
    // Only requests whose type field is 'U', the usbdevfs group, reach the installed device; with
    // none installed, every request goes to the real ioctl.
    if (!d || _IOC_TYPE(request) != 'U') return __real_ioctl(fd, request, arg);
    return d->handle(request, arg);
}
