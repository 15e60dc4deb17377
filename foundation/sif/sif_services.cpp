// Clocks, sleeping, random data and the status names of the system interface.
#include "foundation/qivra_build.h"
#include "foundation/sif/sif_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

uint64_t clock_us(clockid_t clock) {
    timespec ts{};
    // A failed clock read yields 0. Example: 2 s and 500000 ns give 2000500 us; any
    // sub-microsecond remainder is dropped.
    if (clock_gettime(clock, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

}  // namespace

extern "C" {

const char *sif_status_name(int status) {
    switch (status) {
    case SIF_STATUS_OK: return "SIF_STATUS_OK";
    case SIF_STATUS_FAILED: return "SIF_STATUS_FAILED";
    }
    return "Undefined sif status";
}

uint64_t sif_get_timestamp_us(sif_ctx *) { return clock_us(CLOCK_MONOTONIC); }

uint64_t sif_get_date_us(sif_ctx *) { return clock_us(CLOCK_REALTIME); }

void sif_msleep(uint32_t milliseconds) {
    // Example: 1500 ms becomes 1 s and 500000000 ns.
    timespec rest{time_t(milliseconds / 1000u), long(milliseconds % 1000u) * 1000000L};
    // nanosleep stores the time still left in rest, so a signal only shortens the current call and
    // the loop sleeps just the remainder; any other error ends the sleep.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

int sif_get_random_data(sif_ctx *, void *buffer, int32_t length) {
    // A length of zero or below reads nothing and succeeds once the device opens; a null buffer is
    // refused only when bytes are wanted.
    if (length > 0 && buffer == nullptr) return SIF_STATUS_FAILED;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SIF_STATUS_FAILED;
    auto *out = static_cast<unsigned char *>(buffer);
    int32_t got = 0;
    int status = SIF_STATUS_OK;
    while (got < length) {
        const ssize_t n = read(fd, out + got, std::size_t(length - got));
        // Short reads are normal: the loop resumes at got until length bytes are in, retrying on
        // EINTR and failing on end of file or any other error.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            status = SIF_STATUS_FAILED;
            break;
        }
        got += int32_t(n);
    }
    close(fd);
    return status;
}

}  // extern "C"
