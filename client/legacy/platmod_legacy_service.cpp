// The older trackers' platform module and the lumora service: the service is optional. Its
// absence at start, its loss and its return never stop the tracker side; while it is down the
// module hands no wait object of it to the owner's wait (a dead channel would wake every wait at
// once), and the tick tries it again at a modest pace. One line when it is lost, one when it is
// back; the streams the module's subscribers hold are started again when it answers.
//
// Nothing here waits for the service on the tick: a connect is taken a step at a time, as far as
// the service has come, and what the tick asks of it goes out without waiting for the answer. A
// service that took the connection and says nothing (stopped, in a debugger, deadlocked) is given
// up at the connect's deadline and tried again later, like one that refuses. A start or a
// reconnect of the tracker gives the service what three quick tries of an absent one take, and
// leaves a connect that is still under way to the tick.
#include "foundation/qivra_build.h"

#include <algorithm>

#include "client/legacy/platmod_legacy_internal.h"

namespace platmod_legacy {

namespace {

constexpr int64_t k_default_retry_interval_us = 1000000;
constexpr int64_t k_bring_up_budget_us = 150000;
constexpr int64_t k_refused_pause_us = 50000;
constexpr int k_not_yet = 13; // the service client's "under way"

constexpr const char *k_provides = "head pose, display information and statistics";

int64_t now_us(const platmod_t *m) { return int64_t(sif_get_timestamp_us(m->sif)); }

void set_up(platmod_t *m, bool up) { __atomic_store_n(&m->service_up, up, __ATOMIC_RELEASE); }

// The service mutex held: the next try after a failed one.
void try_later(platmod_t *m) {
    const int64_t interval = m->service_retry_interval_us > 0 ? m->service_retry_interval_us : 0;
    m->service_retry_at_us = now_us(m) + interval;
}

// The service mutex held: the service went down (nothing when it was down already).
void mark_lost(platmod_t *m) {
    if (!service_up(m)) return;
    set_up(m, false);
    try_later(m);
    if (m->service_lost_said) return;
    m->service_lost_said = true;
    internal_logf(m->api, QIVRA_LOG_LEVEL_WARNING,
                  "The lumora service was lost: %s are not available until it is back", k_provides);
}

// The service mutex held (or the tick's own): tells the service what the subscribers hold,
// without waiting for it. False when the service client was busy: the next tick tries again.
bool settle(platmod_t *m) {
    // The connect asked again for head poses when they were on; a subscription made or ended
    // while the service was down is settled here.
    const bool wanted = slot_set(m, m->streams[STREAM_HEAD_POSE]);
    const bool on = services_headpose_on(&m->service);
    if (wanted != on && services_supports_feature(&m->service, SERVICES_FEATURE_HEADPOSE) &&
        services_post_headpose(&m->service, wanted, false) == k_not_yet)
        return false;
    return notify_current_streams_status(m, true, false) != k_not_yet;
}

// The service mutex held, the service just connected. `restart` when nobody else will start
// what the subscribers hold (the tick's return, not a reconnect of the tracker, after which the
// owner subscribes again).
void mark_up(platmod_t *m, bool restart) {
    set_up(m, true);
    if (m->service_lost_said)
        internal_logf(m->api, QIVRA_LOG_LEVEL_WARNING, "The lumora service is back: %s are available again",
                      k_provides);
    else if (restart)
        internal_logf(m->api, QIVRA_LOG_LEVEL_INFO, "The lumora service is reachable: %s are available", k_provides);
    m->service_lost_said = false;
    __atomic_store_n(&m->service_settle_pending, restart, __ATOMIC_RELAXED);
    if (!restart) notify_current_streams_status(m, true, true);
}

// The service mutex held: what the service client said of the connect under way.
void connect_result(platmod_t *m, int r, bool restart) {
    m->service_connecting = r == k_not_yet;
    if (r == 0)
        mark_up(m, restart);
    else if (r != k_not_yet)
        try_later(m);
}

// The service mutex held: the first connect of a start or of a tracker reconnect, on the
// owner's call. A refusing service is tried again after short pauses within the budget.
int bring_up(platmod_t *m) {
    const int64_t end = now_us(m) + k_bring_up_budget_us;
    for (;;) {
        const int r = services_connect_drive(&m->service, uint64_t(std::max<int64_t>(end - now_us(m), 0)));
        const int64_t left = end - now_us(m);
        if (r == 0 || r == k_not_yet || left <= 0) return r;
        sif_msleep(uint32_t((std::min(left, k_refused_pause_us) + 999) / 1000));
    }
}

} // namespace

void set_service_retry_interval(platmod_t *m, int64_t interval_us) {
    if (!m || !m->service_mutex) return;
    sif_mutex_guard service(m->service_mutex);
    m->service_retry_interval_us = interval_us;
    if (!service_up(m)) try_later(m);
}

void service_start(platmod_t *m) {
    m->service_retry_interval_us = k_default_retry_interval_us;
    if (services_setup(m->api, &m->service, m->url, receive_headpose_service, nullptr) != 0) {
        // Without its locks the client cannot stand; the module runs without the service.
        PLATMOD_FAIL(m, PLATMOD_ERROR_INTERNAL, "platmod_start");
        return;
    }
    m->service_ready = true;
    sif_mutex_guard service(m->service_mutex);
    const int r = bring_up(m);
    m->service_connecting = r == k_not_yet;
    if (r == 0) {
        set_up(m, true);
        return;
    }
    // The service is optional: its absence is no error, and the tick keeps looking for it.
    internal_logf(m->api, QIVRA_LOG_LEVEL_DEBUG,
                  r == k_not_yet ? "The lumora service has not answered yet: %s wait for it"
                                 : "The lumora service is not reachable: %s wait for it",
                  k_provides);
    if (r != k_not_yet) try_later(m);
}

void service_reconnect(platmod_t *m) {
    if (!m->service_ready) return;
    sif_mutex_guard service(m->service_mutex);
    const bool was_up = service_up(m);
    set_up(m, false);
    const int r = bring_up(m);
    if (r == 0) {
        m->service_connecting = false;
        mark_up(m, false);
        return;
    }
    internal_logf(m->api, QIVRA_LOG_LEVEL_DEBUG, "The lumora service did not answer the reconnect");
    if (was_up && !m->service_lost_said) {
        m->service_lost_said = true;
        internal_logf(m->api, QIVRA_LOG_LEVEL_WARNING,
                      "The lumora service was lost: %s are not available until it is back", k_provides);
    }
    connect_result(m, r, true);
}

void service_lost(platmod_t *m) {
    if (!m->service_ready) return;
    sif_mutex_guard service(m->service_mutex);
    mark_lost(m);
}

bool service_keeps_head_pose(platmod_t *m, any_callback_t callback, void *user) {
    if (!m->service_ready) return false;
    // Under the service's lock: a tick that finds the service back meanwhile starts what is set.
    sif_mutex_guard service(m->service_mutex);
    if (service_up(m) || !services_supports_feature(&m->service, SERVICES_FEATURE_HEADPOSE)) return false;
    set_slot(m, m->streams[STREAM_HEAD_POSE], callback, user);
    internal_logf(m->api, QIVRA_LOG_LEVEL_WARNING,
                  "Head pose stays subscribed while the lumora service is away: it resumes when the service is back");
    return true;
}

void service_tick(platmod_t *m) {
    if (!m->service_ready) return;
    if (service_up(m)) {
        // Any failure of the pump (a lost channel, bytes that make no sense, a request the service
        // left unanswered) ends the connection.
        if (services_process_subscriptions(&m->service, m) != 0) {
            // A reconnect on another thread that has the service in hand settles it; the next
            // tick finds the loss again otherwise.
            if (sif_mutex_try_lock(m->service_mutex) != 1) return;
            mark_lost(m);
            sif_mutex_unlock(m->service_mutex);
        } else if (__atomic_load_n(&m->service_settle_pending, __ATOMIC_RELAXED) && settle(m))
            __atomic_store_n(&m->service_settle_pending, false, __ATOMIC_RELAXED);
        return;
    }
    // A reconnect on another thread has the service in hand: this tick does not wait for it.
    if (sif_mutex_try_lock(m->service_mutex) != 1) return;
    if (!service_up(m) && (m->service_connecting || now_us(m) >= m->service_retry_at_us))
        connect_result(m, services_connect_step(&m->service), true);
    sif_mutex_unlock(m->service_mutex);
}

} // namespace platmod_legacy
