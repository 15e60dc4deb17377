// The wake-up signal: a non-blocking pipe that any thread may raise.
#include "foundation/qivra_build.h"
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/transport/transport_internal.h"

using transport_internal::close_quietly;

// Builds the signal in caller-supplied memory: the caller owns that memory, and destroy only
// closes the pipe ends, never frees it.
extern "C" transport_error_t transport_signal_create(transport_signal_t **out, void *memory, unsigned size,
                                                     logging_setup logging) {
    // The memory must fit a transport_signal_t at its alignment, since placement new constructs
    // the signal right there.
    if (!out || !memory || size < sizeof(transport_signal_t) ||
        reinterpret_cast<uintptr_t>(memory) % alignof(transport_signal_t) != 0)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    auto *signal = new (memory) transport_signal_t{};
    // transport_wait reaches read_fd through this object, because descriptor_of maps
    // TRANSPORT_WAIT_SIGNAL to the pipe's read end.
    signal->wait_object = {TRANSPORT_WAIT_SIGNAL, signal};
    signal->logging = logging;
    int fds[2];
    // A non-blocking pipe keeps raise and reset from stalling; on failure both ends become -1 so a
    // later destroy closes nothing, and `out` is left untouched.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        signal->read_fd = signal->write_fd = -1;
        return TRANSPORT_ERROR_INTERNAL;
    }
    signal->read_fd = fds[0];
    signal->write_fd = fds[1];
    *out = signal;
    return TRANSPORT_ERROR_NO_ERROR;
}

extern "C" transport_error_t transport_signal_destroy(transport_signal_t *signal) {
    if (!signal) return TRANSPORT_ERROR_INVALID_PARAMETER;
    close_quietly(signal->read_fd);
    close_quietly(signal->write_fd);
    // With both ends at -1, a second destroy is harmless, as close_quietly skips negative
    // descriptors.
    signal->read_fd = signal->write_fd = -1;
    return TRANSPORT_ERROR_NO_ERROR;
}

extern "C" transport_wait_object_t *transport_signal_get_wait_object(transport_signal_t *signal) {
    return signal ? &signal->wait_object : nullptr;
}

extern "C" transport_error_t transport_signal_reset(transport_signal_t *signal) {
    if (!signal) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // Raise keeps at most one byte in the pipe, so one read of up to 32 bytes empties it.
    char drain[32];
    for (;;) {
        const ssize_t n = read(signal->read_fd, drain, sizeof drain);
        // Any read counts as drained, even 0 bytes from a closed write end; EAGAIN just means the
        // pipe was already empty.
        if (n >= 0) return TRANSPORT_ERROR_NO_ERROR;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return TRANSPORT_ERROR_NO_ERROR;
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
}

extern "C" transport_error_t transport_signal_raise(transport_signal_t *signal) {
    if (!signal) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // Draining before each write keeps the pipe at no more than one byte, so raises cannot pile
    // up.
    transport_signal_reset(signal);
    const char one = 1;
    for (;;) {
        const ssize_t n = write(signal->write_fd, &one, 1);
        if (n == 1) return TRANSPORT_ERROR_NO_ERROR;
        if (n < 0 && errno == EINTR) continue;
        // A full pipe already wakes the waiter; raises from many threads at once can get here.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TRANSPORT_ERROR_NO_ERROR;
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
}
