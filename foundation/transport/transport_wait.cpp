// One wait over any set of signals, servers and clients, built on poll (no descriptor limit).
#include "foundation/qivra_build.h"
#include <poll.h>

#include <array>
#include <cerrno>
#include <climits>
#include <span>
#include <vector>

#include "foundation/transport/transport_internal.h"
#include "foundation/transport/transport_server_internal.h"

namespace {

// The one descriptor that makes an object readable: a signal's pipe, a server's poll set (which
// covers its listening socket and clients), a client's socket (-1: nothing to watch).
transport_error_t descriptor_of(const transport_wait_object_t *object, int *fd) {
    if (!object || !object->object) return TRANSPORT_ERROR_INVALID_PARAMETER;
    switch (object->kind) {
    case TRANSPORT_WAIT_SIGNAL: *fd = static_cast<transport_signal_t *>(object->object)->read_fd; return TRANSPORT_ERROR_NO_ERROR;
    case TRANSPORT_WAIT_SERVER: *fd = static_cast<transport_server_t *>(object->object)->poll_set; return TRANSPORT_ERROR_NO_ERROR;
    case TRANSPORT_WAIT_CLIENT: *fd = static_cast<transport_client_t *>(object->object)->base.socket; return TRANSPORT_ERROR_NO_ERROR;
    default: return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
}

// Whole milliseconds for poll and epoll_wait, rounded up so a wait of 1 µs still lets the kernel
// look once without returning early.
int timeout_ms_of(unsigned long long timeout_us) {
    const unsigned long long ms = (timeout_us + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// A server waited on alone: its poll set is asked directly with the caller's time-out, and what
// it reports is kept for the processing that follows, one call where a poll and a fetch were two.
transport_error_t wait_on_server(transport_server_t *server, unsigned long long timeout_us, int *ready) {
    if (server->poll_set < 0) return TRANSPORT_ERROR_INTERNAL;
    const int n = transport_internal::fetch_ready(server, timeout_ms_of(timeout_us));
    server->known_idle = n == 0 ? 1 : 0;
    if (n < 0) return errno == EINTR ? TRANSPORT_ERROR_TIMED_OUT : TRANSPORT_ERROR_INTERNAL;
    if (n == 0) return TRANSPORT_ERROR_TIMED_OUT;
    if (ready) *ready = 0;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t wait_on(std::span<transport_wait_object_t *> objects, std::span<pollfd> fds,
                          unsigned long long timeout_us, int *ready) {
    int watched = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        int fd = -1;
        if (auto e = descriptor_of(objects[i], &fd); e != TRANSPORT_ERROR_NO_ERROR) return e;
        fds[i] = {fd, POLLIN, 0}; // poll skips negative descriptors
        if (fd >= 0) ++watched;
    }
    if (watched == 0) return TRANSPORT_ERROR_INTERNAL;

    const int n = poll(fds.data(), fds.size(), timeout_ms_of(timeout_us));
    // A server whose poll set showed nothing needs no second look from the processing after
    // this wait: an owner that waits on several servers and processes each saves a call apiece.
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->kind == TRANSPORT_WAIT_SERVER)
            static_cast<transport_server_t *>(objects[i]->object)->known_idle = n >= 0 && fds[i].revents == 0 ? 1 : 0;
    }
    if (n < 0) return errno == EINTR ? TRANSPORT_ERROR_TIMED_OUT : TRANSPORT_ERROR_INTERNAL;
    if (n == 0) return TRANSPORT_ERROR_TIMED_OUT;
    if (!ready) return TRANSPORT_ERROR_NO_ERROR;
    for (size_t i = 0; i < objects.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        if (objects[i]->kind == TRANSPORT_WAIT_SIGNAL)
            transport_signal_reset(static_cast<transport_signal_t *>(objects[i]->object));
        *ready = static_cast<int>(i);
        return TRANSPORT_ERROR_NO_ERROR;
    }
    return TRANSPORT_ERROR_INTERNAL;
}

// Null entries: the function's own, on its stack up to 64 objects, else on the heap.
transport_error_t wait_any(transport_wait_object_t **objects, int count, unsigned long long timeout_us, int *ready,
                           pollfd *entries) {
    if (!objects) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (count <= 0) return TRANSPORT_ERROR_INTERNAL;
    std::span<transport_wait_object_t *> list(objects, static_cast<size_t>(count));
    if (count == 1 && list[0] && list[0]->object && list[0]->kind == TRANSPORT_WAIT_SERVER)
        return wait_on_server(static_cast<transport_server_t *>(list[0]->object), timeout_us, ready);
    if (entries) return wait_on(list, std::span(entries, list.size()), timeout_us, ready);
    // Owners wait on a handful of objects; only unusually long lists pay for a heap array.
    std::array<pollfd, 64> small;
    if (list.size() <= small.size()) return wait_on(list, std::span(small).first(list.size()), timeout_us, ready);
    std::vector<pollfd> large(list.size());
    return wait_on(list, large, timeout_us, ready);
}

} // namespace

extern "C" transport_error_t transport_wait(transport_wait_object_t **objects, int count,
                                            unsigned long long timeout_us, int *ready) {
    return wait_any(objects, count, timeout_us, ready, nullptr);
}

extern "C" transport_error_t transport_wait_with(transport_wait_object_t **objects, int count,
                                                 unsigned long long timeout_us, int *ready, pollfd *entries) {
    if (!entries) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return wait_any(objects, count, timeout_us, ready, entries);
}

extern "C" transport_error_t transport_wait_room(const int *descriptors, int count, transport_signal_t *wake,
                                                 unsigned long long timeout_us, pollfd *entries) {
    if (count < 0 || (descriptors == nullptr && count > 0) || entries == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    int used = 0;
    if (wake != nullptr) entries[used++] = {wake->read_fd, POLLIN, 0};
    for (const int fd : std::span(descriptors, size_t(count)))
        if (fd >= 0) entries[used++] = {fd, POLLOUT, 0};
    const int n = poll(entries, nfds_t(used), timeout_ms_of(timeout_us));
    if (n < 0) return errno == EINTR ? TRANSPORT_ERROR_TIMED_OUT : TRANSPORT_ERROR_INTERNAL;
    if (wake != nullptr && entries[0].revents != 0) transport_signal_reset(wake);
    return n == 0 ? TRANSPORT_ERROR_TIMED_OUT : TRANSPORT_ERROR_NO_ERROR;
}
