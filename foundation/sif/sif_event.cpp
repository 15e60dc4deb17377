// Event slots: a signal count with a threshold, waited on through a monotonic condition variable.
#include "foundation/qivra_build.h"
#include "foundation/sif/sif_internal.h"

#include <cerrno>
#include <ctime>

namespace sif_detail {

timespec monotonic_deadline(uint32_t timeout_us) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ns = uint64_t(now.tv_nsec) + uint64_t(timeout_us) * 1000u;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + time_t(ns / 1000000000u);
    deadline.tv_nsec = long(ns % 1000000000u);
    return deadline;
}

}  // namespace sif_detail

namespace {

bool init_slot(sif_event &e) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(&e.cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!ok) return false;
    if (pthread_mutex_init(&e.mutex, nullptr) != 0) {
        pthread_cond_destroy(&e.cond);
        return false;
    }
    return true;
}

// Counts one signal (saturating, so a flood of signals can never wrap below the threshold);
// true when the count has just reached the threshold, so one waiter is to be woken.
bool count_reaches_threshold(sif_event *e) {
    if (e->count != UINT32_MAX) ++e->count;
    return e->count == e->threshold;
}

// The condition variable is signalled while the mutex is still held: a woken waiter may destroy
// the event at once, and signalling after the release could touch a destroyed condition variable.
void count_signal(sif_event *e) {
    if (count_reaches_threshold(e)) pthread_cond_signal(&e->cond);
}

}  // namespace

extern "C" {

sif_event *sif_event_create(sif_ctx *ctx, uint32_t threshold) {
    if (ctx == nullptr || threshold == 0) return nullptr;
    return sif_detail::take_slot(ctx, ctx->events, ctx->max_events, [threshold](sif_event &e) {
        if (!init_slot(e)) return false;
        e.threshold = threshold;
        e.count = 0;
        return true;
    });
}

int sif_event_destroy(sif_event *event) {
    return sif_detail::free_slot(event, [](sif_event &e) {
        pthread_mutex_destroy(&e.mutex);
        pthread_cond_destroy(&e.cond);
        e.count = 0;
    });
}

sif_ctx *sif_event_get_context(const sif_event *event) {
    return event != nullptr ? event->ctx : nullptr;
}

int sif_adv_event_lock(sif_event *event) {
    return event != nullptr ? pthread_mutex_lock(&event->mutex) : -1;
}

int sif_adv_event_unlock(sif_event *event, int signal) {
    if (event == nullptr) return -1;
    if (signal) count_signal(event);
    return pthread_mutex_unlock(&event->mutex);
}

int sif_adv_event_wait(sif_event *event, int reset_first) {
    if (event == nullptr) return -1;
    if (reset_first) event->count = 0;
    while (event->count < event->threshold) {
        if (pthread_cond_wait(&event->cond, &event->mutex) != 0) return -1;
    }
    event->count = 0;
    return 0;
}

int sif_adv_event_timedwait(sif_event *event, int reset_first, uint32_t timeout_us) {
    if (event == nullptr) return SIF_STATUS_FAILED;
    if (reset_first) event->count = 0;
    if (timeout_us == 0) {
        const bool fired = event->count >= event->threshold;
        event->count = 0;
        return fired ? SIF_STATUS_OK : SIF_STATUS_FAILED;
    }
    const timespec deadline = sif_detail::monotonic_deadline(timeout_us);
    bool timed_out = false;
    // A signal that arrives while the timed-out waiter re-takes the mutex is still counted
    // as in time: the count is checked once more before the time-out is reported, so no
    // signal given before the return is lost.
    for (;;) {
        if (event->count >= event->threshold) {
            event->count = 0;
            return SIF_STATUS_OK;
        }
        if (timed_out) break;
        const int rc = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
        if (rc == ETIMEDOUT)
            timed_out = true;
        else if (rc != 0)
            break;
    }
    event->count = 0;
    return SIF_STATUS_FAILED;
}

int sif_simp_event_signal(sif_event *event) {
    if (event == nullptr) return -1;
    pthread_mutex_lock(&event->mutex);
    return sif_adv_event_unlock(event, 1);
}

int sif_simp_event_signal_after_unlock(sif_event *event) {
    if (event == nullptr) return -1;
    pthread_mutex_lock(&event->mutex);
    const bool wake = count_reaches_threshold(event);
    const int rc = pthread_mutex_unlock(&event->mutex);
    if (wake) pthread_cond_signal(&event->cond);
    return rc;
}

int sif_simp_event_wait(sif_event *event, int reset_first) {
    if (event == nullptr) return -1;
    pthread_mutex_lock(&event->mutex);
    const int rc = sif_adv_event_wait(event, reset_first);
    pthread_mutex_unlock(&event->mutex);
    return rc;
}

int sif_simp_event_timedwait(sif_event *event, int reset_first, uint32_t timeout_us) {
    if (event == nullptr) return SIF_STATUS_FAILED;
    pthread_mutex_lock(&event->mutex);
    const int rc = sif_adv_event_timedwait(event, reset_first, timeout_us);
    pthread_mutex_unlock(&event->mutex);
    return rc;
}

}  // extern "C"
