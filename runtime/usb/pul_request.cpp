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
// How long a device that was ready with nothing of ours to reap rests before it is looked at again.
constexpr int k_device_rest_ms = 10;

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
    int device_at = -1;
    pul_request_t *timeout = nullptr;
    for (pul_request_t *r = handle->pending; r && n < k_max_poll; r = r->next) {
        if (r->kind == PUL_REQUEST_WAKEUP) {
            fds[n] = {r->pipe_fds[0], POLLIN, 0};
            owners[n++] = r;
        } else if (r->kind == PUL_REQUEST_BULK_IN && device_at < 0) {
            fds[n] = {handle->fd, POLLOUT, 0};
            owners[n] = nullptr;
            device_at = n++;
        } else if (r->kind == PUL_REQUEST_TIMEOUT) {
            timeout = r;
        }
    }
    // The device said it was ready, but nothing of ours was there to reap (a finished transfer of
    // another descriptor): it is looked at again after a pause, not at once, so a reader with
    // nothing to reap does not spin, and the wait meanwhile still sees its wake-up and time-out.
    bool device_resting = false;
    for (;;) {
        // The time-out counts from its submission, so steady traffic cannot hold it off.
        int wait_ms = -1;
        if (timeout) {
            uint64_t now = monotonic_ns();
            wait_ms = now >= timeout->deadline_ns ? 0 : int((timeout->deadline_ns - now + 999999) / 1000000);
        }
        if (device_resting) {
            fds[device_at].fd = -1;   // poll passes over it
            if (wait_ms < 0 || wait_ms > k_device_rest_ms) wait_ms = k_device_rest_ms;
        }
        for (int i = 0; i < n; ++i) fds[i].revents = 0;
        int ready = retry_eintr([&] { return ::poll(fds, nfds_t(n), wait_ms); });
        if (device_resting) fds[device_at].fd = handle->fd;
        device_resting = false;
        if (ready < 0) return nullptr;
        // A wake-up first, whatever the device says: a stream that never pauses cannot hold off a
        // stop.
        for (int i = 0; i < n && ready > 0; ++i) {
            if (!owners[i] || fds[i].revents == 0) continue;
            if (!(fds[i].revents & POLLIN)) return nullptr;   // an error or hang-up on the pipe
            uint8_t byte;
            if (retry_eintr([&] { return ::read(fds[i].fd, &byte, 1); }) != 1) return nullptr;
            unlink_request(owners[i]);
            return owners[i];
        }
        const short device_events = device_at >= 0 ? fds[device_at].revents : 0;
        // An error or hang-up with nothing to reap: the device is gone.
        if (device_events != 0 && !(device_events & POLLOUT)) return nullptr;
        const bool due = timeout && monotonic_ns() >= timeout->deadline_ns;
        // A time-out that is due is given only once nothing of ours is left to reap: a drain that
        // ends on it must not leave bytes behind for the reader (the device is asked once more,
        // also while it rests). Never the waiting reap: the only wait is the poll, which the
        // wake-up and the time-out end.
        if ((device_events & POLLOUT) || (due && device_at >= 0)) {
            usbdevfs_urb *urb = nullptr;
            if (retry_eintr([&] { return ::ioctl(handle->fd, USBDEVFS_REAPURBNDELAY, &urb); }) == 0) {
                pul_request_t *result = find_by_urb(handle, urb);
                // A URB of a request destroyed while pending: the system just let go of it.
                if (!result) continue;
                result->received = urb->actual_length < 0 ? 0u : uint32_t(urb->actual_length);
                if (result->received > result->length) result->received = result->length;
                result->status = urb->status != 0 ? uint32_t(PUL_CONTROL_FAILED) : 0u;
                unlink_request(result);
                return result;
            }
            if (errno != EAGAIN) return nullptr;
            if (device_events & POLLOUT) device_resting = true;
        }
        if (due) {
            unlink_request(timeout);
            return timeout;
        }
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
