// The older trackers' platform module and the lumora service: the service is optional. Its
// absence at start, its loss and its return never stop the tracker side; while it is down the
// module hands no wait object of it to the owner's wait (a dead channel would wake every wait at
// once), and the tick tries it again at a modest pace. One line when it is lost, one when it is
// back; the streams the module's subscribers hold are started again when it answers.
#include "foundation/qivra_build.h"

#include "client/legacy/platmod_legacy_internal.h"

namespace platmod_legacy {

namespace {

constexpr int64_t k_default_retry_interval_us = 1000000;
constexpr int k_start_attempts = 3;
constexpr uint32_t k_start_attempt_pause_ms = 50;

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
    if (restart) {
        // The connect asked again for head poses when they were on; a subscription made or ended
        // while the service was down is settled here.
        const bool wanted = slot_set(m, m->streams[STREAM_HEAD_POSE]);
        const bool on = services_headpose_on(&m->service);
        if (wanted && !on)
            services_headpose_start(&m->service);
        else if (!wanted && on)
            services_headpose_stop(&m->service);
    }
    notify_current_streams_status(m, true);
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
    for (int attempt = 0; attempt < k_start_attempts; ++attempt) {
        if (services_reconnect(&m->service) == 0) {
            set_up(m, true);
            return;
        }
        sif_msleep(k_start_attempt_pause_ms);
    }
    // The service is optional: its absence is no error, and the tick keeps looking for it.
    internal_logf(m->api, QIVRA_LOG_LEVEL_DEBUG, "The lumora service is not reachable: %s wait for it",
                  k_provides);
    try_later(m);
}

void service_reconnect(platmod_t *m) {
    if (!m->service_ready) return;
    sif_mutex_guard service(m->service_mutex);
    if (services_reconnect(&m->service) == 0) {
        mark_up(m, false);
        return;
    }
    internal_logf(m->api, QIVRA_LOG_LEVEL_DEBUG, "The lumora service did not answer the reconnect");
    mark_lost(m);
    try_later(m);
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
        // Any failure of the pump (a lost channel, bytes that make no sense) ends the connection.
        if (services_process_subscriptions(&m->service, m) != 0) service_lost(m);
        return;
    }
    // A reconnect on another thread has the service in hand: this tick does not wait for it.
    if (sif_mutex_try_lock(m->service_mutex) != 1) return;
    if (!service_up(m) && now_us(m) >= m->service_retry_at_us) {
        if (services_reconnect(&m->service) == 0)
            mark_up(m, true);
        else
            try_later(m);
    }
    sif_mutex_unlock(m->service_mutex);
}

} // namespace platmod_legacy
