// Fresh identifier texts: the kernel's random UUID, or one of the same shape made here.
#include "foundation/qivra_build.h"
#include "foundation/sif/sif.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kernel_uuid_path = "/proc/sys/kernel/random/uuid";

// Four draws for the fallback identifier. The process-wide rand() is left alone: other code
// may rely on its sequence, and reseeding it from two threads at once is a race.
void draw_four(std::array<uint32_t, 4> &out) {
    if (getrandom(out.data(), sizeof out, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof out)) {
        return;
    }
    // No entropy yet: mix the real-time clock with a process-wide counter (splitmix64), so two
    // identifiers made in the same instant still differ.
    static std::atomic<uint64_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t state = static_cast<uint64_t>(now.tv_sec) * 1000000000ull +
                     static_cast<uint64_t>(now.tv_nsec) +
                     counter.fetch_add(0x9e3779b97f4a7c15ull, std::memory_order_relaxed);
    for (uint32_t &value : out) {
        state += 0x9e3779b97f4a7c15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        value = static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
    }
}

} // namespace

bool sif_get_uuid_from(const char *path, char *buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return true;
    std::memset(buffer, 0, size);
    ssize_t got = 0;
    int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        got = read(fd, buffer, size - 1);
        close(fd);
    }
    if (got > 0) {
        // The kernel ends its line with a line feed; the text goes into URLs, so drop it.
        size_t length = static_cast<size_t>(got);
        while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) {
            buffer[--length] = '\0';
        }
        if (length > 0) return true;
    }
    std::array<uint32_t, 4> r{};
    draw_four(r);
    auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
    std::snprintf(buffer, size, "%08x-%04x-%04x-%04x-%08x%04x", r[3], tid & 0xffffu,
                  (r[2] & 0xfffu) | 0x4000u, (r[1] % 16383u) + 0x8000u,
                  static_cast<unsigned>(getpid()), r[0] % 65535u);
    return true;
}

bool sif_get_uuid(char *buffer, uint32_t size) { return sif_get_uuid_from(kernel_uuid_path, buffer, size); }
