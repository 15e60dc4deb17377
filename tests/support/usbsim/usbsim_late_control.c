/* Preloaded (before umockdev's preload) into the command `sim_rig --control-delay` runs: each
 * control request on a device node returns USBSIM_CONTROL_DELAY_MS milliseconds after the
 * device answered it, on the calling thread only, as a slow tracker's control pipe does. Where
 * USBSIM_CONTROL_DELAY_FILE names a file, the delay is the number it holds as each request
 * comes, so that the rig can change it while the command runs. The
 * delay cannot be made at the simulated device: umockdev answers one descriptor's requests in
 * turn, so a late answer there would hold the stream's reaps on the same descriptor too, which
 * no real tracker's IN pipe does. The device reads its clock as the request comes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

/* The delay as a request comes: the file's number where there is a file, else `fixed_ms`. A file
 * that cannot be read leaves no delay rather than a guess. */
static long delay_now(long fixed_ms) {
    const char *path = getenv("USBSIM_CONTROL_DELAY_FILE");
    if (path == NULL)
        return fixed_ms;
    const int saved = errno;
    char text[16] = {0};
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t got = file >= 0 ? read(file, text, sizeof text - 1) : -1;
    if (file >= 0)
        close(file);
    errno = saved;
    return got > 0 ? strtol(text, NULL, 10) : 0;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    /* Both found again by any thread that races here: the same values. */
    static ioctl_fn next;
    static long delay_ms = -1;
    if (next == NULL)
        next = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    if (delay_ms < 0) {
        const char *text = getenv("USBSIM_CONTROL_DELAY_MS");
        delay_ms = text != NULL ? strtol(text, NULL, 10) : 0;
    }
    const int result = next(fd, request, argument);
    const long delay = request == USBDEVFS_CONTROL ? delay_now(delay_ms) : 0;
    if (delay > 0) {
        const int saved = errno;
        struct timespec left = {delay / 1000, (delay % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        errno = saved;
    }
    return result;
}
