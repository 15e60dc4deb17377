// Descriptor handling shared by the runtime's file users: the instance claim, the log and the
// settings store.
#ifndef QIVRA_RUNTIME_RUNTIME_FD_H
#define QIVRA_RUNTIME_RUNTIME_FD_H

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Closes the descriptor it holds on every path out of a scope.
class runtime_fd {
public:
    explicit runtime_fd(int fd = -1) : fd_(fd) {}
    ~runtime_fd() { reset(); }
    runtime_fd(const runtime_fd &) = delete;
    runtime_fd &operator=(const runtime_fd &) = delete;
    int get() const { return fd_; }
    // Hands the descriptor on; nothing is closed here any more.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held and takes `fd` in its place.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }
    // Closes now and reports the error a deferred write may only show here (0 when none).
    int close_checked() {
        const int result = close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Reads exactly `size` bytes at `offset`, going on after a signal cut a read short; false on an
// error or a file that ended first.
inline bool runtime_read_at(int fd, void *out, size_t size, off_t offset) {
    auto *at = static_cast<unsigned char *>(out);
    while (size > 0) {
        const ssize_t n = pread(fd, at, size, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

#endif
