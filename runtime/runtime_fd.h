// The descriptor owner shared by the runtime's file users: the instance claim, the log and the
// settings store.
#ifndef QIVRA_RUNTIME_RUNTIME_FD_H
#define QIVRA_RUNTIME_RUNTIME_FD_H

#include <unistd.h>

#include <cerrno>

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

#endif
