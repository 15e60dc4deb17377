// Waiting on one socket and sending all bytes: the steps the server and the client share.
#include "foundation/qivra_build.h"
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "foundation/sif/sif.h"
#include "foundation/transport/transport_internal.h"

namespace transport_internal {

uint64_t now_us() { return sif_get_timestamp_us(nullptr); }

void close_quietly(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    close(fd);
    errno = saved;
}

namespace {

// One poll; EINTR counts as "nothing yet" so the caller's deadline decides.
wait_result poll_once(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, timeout_ms);
    if (n < 0) return errno == EINTR ? wait_result::timed_out : wait_result::failed;
    if (n == 0) return wait_result::timed_out;
    if (p.revents & POLLNVAL) return wait_result::failed;
    return wait_result::ready; // POLLHUP and POLLERR wake the caller, whose next call sees why
}

} // namespace

wait_result wait_fd(int fd, short events, int64_t timeout_ms, transport_wait_callback_t callback, void *user) {
    // Negative waits count as 0; longer than about 24 days counts as that long (no overflow below).
    timeout_ms = std::clamp<int64_t>(timeout_ms, 0, INT32_MAX);
    const uint64_t deadline = now_us() + static_cast<uint64_t>(timeout_ms) * 1000u;
    for (;;) {
        const uint64_t now = now_us();
        const int64_t left_ms = now >= deadline ? 0 : static_cast<int64_t>((deadline - now + 999) / 1000);
        int slice = static_cast<int>(std::min<int64_t>(left_ms, INT32_MAX));
        if (callback) {
            callback(user);
            slice = std::min(slice, 5);
        }
        const wait_result r = poll_once(fd, events, slice);
        if (r != wait_result::timed_out) return r;
        if (now_us() >= deadline) return wait_result::timed_out;
    }
}

transport_error_t send_all(int fd, const void *data, size_t size, int64_t timeout_ms) {
    return send_all_by(fd, data, size, timeout_ms, 0);
}

transport_error_t send_all_by(int fd, const void *data, size_t size, int64_t timeout_ms, uint64_t deadline_us) {
    const iovec piece{const_cast<void *>(data), size};
    return send_gathered(fd, &piece, 1, timeout_ms, deadline_us, nullptr);
}

transport_error_t send_gathered(int fd, const iovec *pieces, int count, int64_t timeout_ms, uint64_t deadline_us,
                                long long (*piece_deadline_us)(size_t size)) {
    if (fd < 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
    int piece = 0;       // the first piece not yet taken whole
    size_t taken = 0;    // its bytes already taken
    auto skip_taken = [&] {
        while (piece < count && taken >= pieces[piece].iov_len) {
            taken -= pieces[piece].iov_len;
            ++piece;
        }
    };
    auto restart_clock = [&] {
        if (piece_deadline_us == nullptr || piece >= count) return;
        const long long budget = piece_deadline_us(pieces[piece].iov_len);
        deadline_us = now_us() + static_cast<uint64_t>(budget);
        timeout_ms = to_ms(budget);
    };
    skip_taken();
    restart_clock();
    constexpr int window = 64; // pieces handed to one call; the kernel takes what fits anyway
    iovec vector[window];
    while (piece < count) {
        int used = 0;
        for (int i = piece; i < count && used < window; ++i) {
            vector[used] = pieces[i];
            if (i == piece) {
                vector[used].iov_base = static_cast<uint8_t *>(pieces[i].iov_base) + taken;
                vector[used].iov_len -= taken;
            }
            ++used;
        }
        msghdr message{};
        message.msg_iov = vector;
        message.msg_iovlen = static_cast<size_t>(used);
        const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n >= 0) {
            const int before = piece;
            taken += static_cast<size_t>(n);
            skip_taken();
            if (piece != before) restart_clock();
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // Each wait is granted the whole time-out anew, as long as the peer keeps taking bytes;
            // with a deadline, no wait reaches past it, whatever the peer takes.
            int64_t wait_ms = timeout_ms;
            if (deadline_us != 0) {
                const uint64_t now = now_us();
                if (now >= deadline_us) return TRANSPORT_ERROR_TIMED_OUT;
                wait_ms = std::min<int64_t>(wait_ms, static_cast<int64_t>((deadline_us - now + 999) / 1000));
            }
            switch (wait_fd(fd, POLLOUT, wait_ms, nullptr, nullptr)) {
            case wait_result::ready: continue;
            case wait_result::timed_out: return TRANSPORT_ERROR_TIMED_OUT;
            case wait_result::failed: return TRANSPORT_ERROR_INTERNAL;
            }
        }
        if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return TRANSPORT_ERROR_CONNECTION_FAILED;
        return TRANSPORT_ERROR_INTERNAL;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

} // namespace transport_internal
