// USB access layer: asynchronous bulk-IN, time-out and wake-up requests; submit, reap, discard.
#include "runtime/usb/pul_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace pul;

namespace {

constexpr int k_max_poll = 16;

pul_request_t *new_request(pul_handle_t *handle, uint32_t kind, uint32_t user) {
    auto *r = static_cast<pul_request_t *>(std::calloc(1, sizeof(pul_request_t)));
    if (!r) return nullptr;
    r->kind = kind;
    r->user = user;
    r->handle = handle;
    r->pipe_fds[0] = r->pipe_fds[1] = -1;
    return r;
}

void unlink_request(pul_request_t *r) {
    if (!r->queued) return;
    if (r->prev) r->prev->next = r->next;
    else r->handle->pending = r->next;
    if (r->next) r->next->prev = r->prev;
    r->prev = r->next = nullptr;
    r->queued = false;
}

void append_request(pul_request_t *r) {
    pul_request_t **tail = &r->handle->pending;
    pul_request_t *last = nullptr;
    while (*tail) {
        last = *tail;
        tail = &(*tail)->next;
    }
    *tail = r;
    r->prev = last;
    r->next = nullptr;
    r->queued = true;
}

// The system hands back a URB address; only one of our own pending requests may be trusted.
pul_request_t *find_by_urb(pul_handle_t *h, const usbdevfs_urb *urb) {
    for (pul_request_t *r = h->pending; r; r = r->next)
        if (r->kind == PUL_REQUEST_BULK_IN && &r->urb == urb) return r;
    return nullptr;
}

}  // namespace

extern "C" pul_request_t *pul_request_create_bulk_in(pul_handle_t *handle, uint32_t user, uint8_t endpoint,
                                                     uint8_t *buffer, uint32_t length) {
    if (!g_started.load() || !handle_usable(handle) || !buffer || !(endpoint & 0x80)) return nullptr;
    pul_request_t *r = new_request(handle, PUL_REQUEST_BULK_IN, user);
    if (!r) return nullptr;
    r->endpoint = endpoint;
    r->buffer = buffer;
    r->length = length > PUL_MAX_TRANSFER ? PUL_MAX_TRANSFER : length;
    return r;
}

extern "C" pul_request_t *pul_request_create_timeout(pul_handle_t *handle, uint32_t user, uint32_t milliseconds) {
    if (!handle || milliseconds > PUL_MAX_TIMEOUT_MS) return nullptr;
    pul_request_t *r = new_request(handle, PUL_REQUEST_TIMEOUT, user);
    if (r) r->milliseconds = milliseconds;
    return r;
}

extern "C" pul_request_t *pul_request_create_wakeup(pul_handle_t *handle, uint32_t user) {
    if (!g_started.load() || !handle_usable(handle)) return nullptr;
    pul_request_t *r = new_request(handle, PUL_REQUEST_WAKEUP, user);
    if (!r) return nullptr;
    if (::pipe2(r->pipe_fds, O_CLOEXEC) != 0) {
        std::free(r);
        return nullptr;
    }
    return r;
}

extern "C" int pul_request_submit(pul_request_t *request) {
    if (!request) return PUL_BAD_ARGUMENT;
    if (!g_started.load()) return PUL_BUSY;
    pul_handle_t *h = request->handle;
    if (!handle_usable(h) || request->queued) return PUL_SYSTEM_ERROR;
    if (request->kind == PUL_REQUEST_TIMEOUT) {
        for (pul_request_t *r = h->pending; r; r = r->next)
            if (r->kind == PUL_REQUEST_TIMEOUT) return PUL_SYSTEM_ERROR;
        request->deadline_ns = monotonic_ns() + uint64_t(request->milliseconds) * 1000000u;
    }
    append_request(request);
    if (request->kind != PUL_REQUEST_BULK_IN) return PUL_OK;
    std::memset(&request->urb, 0, sizeof request->urb);
    request->urb.type = USBDEVFS_URB_TYPE_BULK;
    request->urb.endpoint = request->endpoint;
    request->urb.buffer = request->buffer;
    request->urb.buffer_length = int(request->length);
    request->urb.usercontext = request;
    request->received = 0;
    request->status = 0;
    if (retry_eintr([&] { return ::ioctl(h->fd, USBDEVFS_SUBMITURB, &request->urb); }) < 0) {
        unlink_request(request);
        return PUL_SYSTEM_ERROR;
    }
    return PUL_OK;
}

extern "C" pul_request_t *pul_request_reap(pul_handle_t *handle) {
    if (!g_started.load() || !handle_usable(handle) || !handle->pending) return nullptr;
    pollfd fds[k_max_poll];
    pul_request_t *owners[k_max_poll];
    int n = 0;
    bool device_added = false;
    pul_request_t *timeout = nullptr;
    for (pul_request_t *r = handle->pending; r && n < k_max_poll; r = r->next) {
        if (r->kind == PUL_REQUEST_WAKEUP) {
            fds[n] = {r->pipe_fds[0], POLLIN, 0};
            owners[n++] = r;
        } else if (r->kind == PUL_REQUEST_BULK_IN && !device_added) {
            fds[n] = {handle->fd, POLLOUT, 0};
            owners[n++] = nullptr;
            device_added = true;
        } else if (r->kind == PUL_REQUEST_TIMEOUT) {
            timeout = r;
        }
    }
    for (;;) {
        // The time-out counts from its submission, so steady traffic cannot hold it off.
        int wait_ms = -1;
        if (timeout) {
            uint64_t now = monotonic_ns();
            wait_ms = now >= timeout->deadline_ns ? 0 : int((timeout->deadline_ns - now + 999999) / 1000000);
        }
        for (int i = 0; i < n; ++i) fds[i].revents = 0;
        int ready = retry_eintr([&] { return ::poll(fds, nfds_t(n), wait_ms); });
        if (ready < 0) return nullptr;
        pul_request_t *result = nullptr;
        if (ready == 0) {
            if (!timeout) return nullptr;
            result = timeout;
        }
        for (int i = 0; i < n && !result; ++i) {
            if (fds[i].revents == 0) continue;
            if (owners[i] && (fds[i].revents & POLLIN)) {
                uint8_t byte;
                if (retry_eintr([&] { return ::read(fds[i].fd, &byte, 1); }) != 1) return nullptr;
                result = owners[i];
            } else if (!owners[i] && (fds[i].revents & POLLOUT)) {
                // Never the waiting reap: the only wait is the poll, which the wake-up and the
                // time-out end. A readiness with nothing of ours to reap sends us back to it, or
                // gives the time-out once it is due.
                usbdevfs_urb *urb = nullptr;
                if (retry_eintr([&] { return ::ioctl(handle->fd, USBDEVFS_REAPURBNDELAY, &urb); }) < 0) {
                    if (errno != EAGAIN) return nullptr;
                    if (timeout && monotonic_ns() >= timeout->deadline_ns) result = timeout;
                    break;
                }
                result = find_by_urb(handle, urb);
                // A URB of a request destroyed while pending: the system just let go of it.
                if (!result) break;
                result->received = urb->actual_length < 0 ? 0u : uint32_t(urb->actual_length);
                if (result->received > result->length) result->received = result->length;
                result->status = urb->status != 0 ? uint32_t(PUL_CONTROL_FAILED) : 0u;
            } else {
                return nullptr;   // an error or hang-up on the descriptor
            }
        }
        if (!result) continue;
        unlink_request(result);
        return result;
    }
}

extern "C" int pul_request_signal(pul_request_t *wakeup) {
    if (!wakeup || wakeup->kind != PUL_REQUEST_WAKEUP) return PUL_BAD_ARGUMENT;
    const uint8_t zero = 0;
    for (;;) {
        ssize_t w = ::write(wakeup->pipe_fds[1], &zero, 1);
        if (w == 1) return PUL_OK;
        if (w < 0 && errno != EINTR && errno != EAGAIN) return PUL_SYSTEM_ERROR;
    }
}

extern "C" int pul_request_get_user(const pul_request_t *request, uint32_t *out) {
    if (!request || !out) return PUL_BAD_ARGUMENT;
    *out = request->user;
    return PUL_OK;
}

extern "C" int pul_request_get_kind(const pul_request_t *request, uint32_t *out) {
    if (!request || !out) return PUL_BAD_ARGUMENT;
    *out = request->kind;
    return PUL_OK;
}

extern "C" int pul_request_get_result(const pul_request_t *request, pul_bulk_result_t *out) {
    if (!request || !out) return PUL_BAD_ARGUMENT;
    if (request->queued) return PUL_BUSY;
    out->buffer = request->buffer;
    out->received = request->received;
    out->status = request->status;
    out->endpoint = request->endpoint;
    return PUL_OK;
}

extern "C" int pul_request_destroy(pul_request_t *request) {
    if (!request) return PUL_BAD_ARGUMENT;
    int result = PUL_OK;
    if (request->kind == PUL_REQUEST_WAKEUP) {
        if (request->pipe_fds[0] >= 0) ::close(request->pipe_fds[0]);
        if (request->pipe_fds[1] >= 0) ::close(request->pipe_fds[1]);
    }
    if (request->kind == PUL_REQUEST_BULK_IN && request->queued && handle_usable(request->handle)) {
        pul_handle_t *h = request->handle;
        // A URB the device already gave up (unplug) cannot be discarded; that is not a failure of ours.
        if (retry_eintr([&] { return ::ioctl(h->fd, USBDEVFS_DISCARDURB, &request->urb); }) < 0 &&
            errno != EINVAL && errno != ENODEV)
            result = PUL_SYSTEM_ERROR;
    }
    unlink_request(request);
    std::free(request);
    return result;
}
