// The older trackers' platform module and the lumora service: the service is optional. Its
// absence at start, its loss and its return never stop the tracker side; while it is down the
// module hands no wait object of it to the owner's wait (a dead channel would wake every wait at
// once), and the tick tries it again at a modest pace. Its trouble is said once: one line when it
// is lost (with what it did: unreadable bytes), one when it is back, and a service that keeps
// dropping is said at debug level within a minute of the last warning; the streams the module's
// subscribers hold are started again when it answers.
//
// A service may send no head pose for as long as it likes (one that sees no head has none to
// send), so its silence says nothing of its health: a service that stopped answering is found by
// the next request the module makes of it, which goes unanswered.
//
// Nothing here waits for the service on the tick: a connect is taken a step at a time, as far as
// the service has come, and what the tick asks of it goes out without waiting for the answer. A
// service that took the connection and says nothing (stopped, in a debugger, deadlocked) is given
// up at the connect's deadline and tried again later, like one that refuses. A start gives the
// service what three quick tries of an absent one take; a reconnect of the tracker only begins
// the service's connect, so that the tracker's streams are back first, and leaves it to the tick.
#include "foundation/qivra_build.h"

#include <algorithm>
#include <utility>

#include "client/legacy/platmod_legacy_internal.h"

namespace platmod_legacy {

namespace {

constexpr int64_t k_default_retry_interval_us = 1000000;
constexpr int64_t k_bring_up_budget_us = 150000;
constexpr int64_t k_refused_pause_us = 50000;
// A loss within this time of one said at warning level is said at debug level (and counted in
// the next warning): a service that keeps dropping is said a bounded number of times.
constexpr int64_t k_loss_window_us = 60000000;
constexpr int k_not_yet = 13;     // the service client's "under way"
constexpr int k_unreadable = 6;   // ... and "bytes that are no message"

constexpr const char *k_provides = "head pose, display information and statistics";

int64_t now_us(const platmod_t *m) {
    return int64_t(sif_get_timestamp_us(m->sif)) + __atomic_load_n(&m->service_clock_shift_us, __ATOMIC_RELAXED);
}

void set_up(platmod_t *m, bool up) { __atomic_store_n(&m->service_up, up, __ATOMIC_RELEASE); }

// The service mutex held: the next try after a failed one.
void try_later(platmod_t *m) {
    const int64_t interval = m->service_retry_interval_us > 0 ? m->service_retry_interval_us : 0;
    m->service_retry_at_us = now_us(m) + interval;
}

// Why the service went (or never came): what the application is told of the outage.
enum class loss_cause { lost, unreadable, answers_unreadable };

const char *cause_text(loss_cause cause) {
    switch (cause) {
    case loss_cause::unreadable: return "The lumora service was lost (it sent bytes that are no lumora service messages)";
    case loss_cause::answers_unreadable: return "The lumora service answers with bytes that are no lumora service messages";
    default: return "The lumora service was lost";
    }
}

// The service mutex held: the outage that begins now is said once. A loss soon after one said
// at warning level is said at debug level and counted into the next warning.
void say_lost(platmod_t *m, loss_cause cause) {
    if (m->service_lost_said) return;
    m->service_lost_said = true;
    const int64_t now = now_us(m);
    const bool recent = m->service_lost_warned_us != 0 && now - m->service_lost_warned_us < k_loss_window_us;
    m->service_loss_quiet = recent;
    if (recent) {
        ++m->service_quiet_losses;
        internal_logf(m->api, QIVRA_LOG_LEVEL_DEBUG, "%s again", cause_text(cause));
        return;
    }
    const uint32_t before = m->service_quiet_losses;
    m->service_quiet_losses = 0;
    m->service_lost_warned_us = now;
    if (before == 0)
        internal_logf(m->api, QIVRA_LOG_LEVEL_WARNING, "%s: %s are not available until it is back", cause_text(cause),
                      k_provides);
    else
        internal_logf(m->api, QIVRA_LOG_LEVEL_WARNING,
                      "%s: %s are not available until it is back (it was lost %u more times in the minute before, "
                      "said at debug level)",
                      cause_text(cause), k_provides, unsigned(before));
}

// The service mutex held: the service went down (nothing when it was down already).
void mark_lost(platmod_t *m, loss_cause cause) {
    if (!service_up(m)) return;
    set_up(m, false);
    try_later(m);
    say_lost(m, cause);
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
// what the subscribers hold (the tick's connect, not a start, after which the owner subscribes).
// `quiet` when its coming is no news (the connect a reconnect of the tracker left to the tick).
void mark_up(platmod_t *m, bool restart, bool quiet) {
    set_up(m, true);
    if (m->service_lost_said)
        internal_logf(m->api, m->service_loss_quiet ? QIVRA_LOG_LEVEL_DEBUG : QIVRA_LOG_LEVEL_WARNING,
                      "The lumora service is back: %s are available again", k_provides);
    else if (restart && !quiet)
        internal_logf(m->api, QIVRA_LOG_LEVEL_INFO, "The lumora service is reachable: %s are available", k_provides);
    m->service_lost_said = false;
    m->service_loss_quiet = false;
    __atomic_store_n(&m->service_settle_pending, restart, __ATOMIC_RELAXED);
    if (!restart) notify_current_streams_status(m, true, true);
}

// The service mutex held: what the service client said of the connect under way.
void connect_result(platmod_t *m, int r) {
    m->service_connecting = r == k_not_yet;
    const bool after_reconnect = m->service_reconnect_found_up;
    if (r != k_not_yet) m->service_reconnect_found_up = false;
    if (r == 0) {
        mark_up(m, true, after_reconnect);
        return;
    }
    if (r == k_not_yet) return;
    try_later(m);
    // A service there but unreadable is trouble to say (once an outage); one that is away is
    // no news unless it was up until the tracker's reconnect.
    if (r == k_unreadable)
        say_lost(m, loss_cause::answers_unreadable);
    else if (after_reconnect)
        say_lost(m, loss_cause::lost);
}

// The service mutex held: the first connect of a start, on the owner's call. A refusing service
// is tried again after short pauses within the budget.
int bring_up(platmod_t *m) {
    const int64_t end = now_us(m) + k_bring_up_budget_us;
    for (;;) {
        const int r = services_connect_drive(&m->service, uint64_t(std::max<int64_t>(end - now_us(m), 0)));
        const int64_t left = end - now_us(m);
        if (r == 0 || r == k_not_yet || left <= 0) return r;
        sif_msleep(uint32_t((std::min(left, k_refused_pause_us) + 999) / 1000));
    }
}

bool head_pose_ring_empty(platmod_t *m) {
    sif_mutex_guard rings(m->ring_mutex);
    return m->head_pose.empty();
}

} // namespace

void set_service_retry_interval(platmod_t *m, int64_t interval_us) {
    if (!m || !m->service_mutex) return;
    sif_mutex_guard service(m->service_mutex);
    m->service_retry_interval_us = interval_us;
    if (!service_up(m)) try_later(m);
}

void advance_service_clock(platmod_t *m, int64_t us) {
    if (m) __atomic_add_fetch(&m->service_clock_shift_us, us, __ATOMIC_RELAXED);
}

namespace {

constexpr uint32_t k_head_poses_per_window = uint32_t(k_head_poses_per_second * k_head_pose_window_us / 1000000);

// The ring mutex held: a window that has passed gives way to one starting now.
bool budget_left_now(platmod_t *m, int64_t now) {
    if (now - m->head_pose_window_us >= k_head_pose_window_us || now < m->head_pose_window_us) {
        m->head_pose_window_us = now;
        m->head_poses_in_window = 0;
    }
    return m->head_poses_in_window < k_head_poses_per_window;
}

// The poses dropped since the last such line, once a second at most.
void say_dropped_head_poses(platmod_t *m) {
    uint64_t dropped = 0;
    {
        sif_mutex_guard rings(m->ring_mutex);
        if (m->head_poses_dropped == 0 ||
            !rate_gate_open(m->head_poses_dropped_said, uint64_t(now_us(m)), QIVRA_API_LINE_INTERVAL_US))
            return;
        dropped = std::exchange(m->head_poses_dropped, 0);
    }
    internal_logf(m->api, QIVRA_LOG_LEVEL_DEBUG,
                  "The lumora service sends head poses faster than %u a second: %llu dropped", k_head_poses_per_second,
                  static_cast<unsigned long long>(dropped));
}

} // namespace

bool head_pose_budget_left(platmod_t *m) {
    sif_mutex_guard rings(m->ring_mutex);
    return budget_left_now(m, now_us(m));
}

bool take_head_pose(platmod_t *m) {
    if (!budget_left_now(m, now_us(m))) {
        ++m->head_poses_dropped;
        return false;
    }
    ++m->head_poses_in_window;
    return true;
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
    if (r == k_unreadable) say_lost(m, loss_cause::answers_unreadable);
    if (r != k_not_yet) try_later(m);
}

// The tracker's streams come first: the owner starts them again as soon as this returns, so the
// service is only asked to connect here (without waiting) and the tick takes it from there.
void service_reconnect(platmod_t *m) {
    if (!m->service_ready) return;
    sif_mutex_guard service(m->service_mutex);
    const bool was_up = service_up(m);
    set_up(m, false);
    m->service_reconnect_found_up = was_up || m->service_reconnect_found_up;
    const int r = services_connect_drive(&m->service, 0);
    internal_logf(m->api, QIVRA_LOG_LEVEL_DEBUG,
                  r == k_not_yet ? "The lumora service is connected anew by the processing that follows"
                                 : "The lumora service did not take the reconnect");
    connect_result(m, r);
}

void service_lost(platmod_t *m) {
    if (!m->service_ready) return;
    sif_mutex_guard service(m->service_mutex);
    mark_lost(m, loss_cause::lost);
}

bool service_keeps_head_pose(platmod_t *m, any_callback_t callback, void *user) {
    if (!m->service_ready) return false;
    // Under the service's lock: a tick that finds the service back meanwhile starts what is set.
    sif_mutex_guard service(m->service_mutex);
    if (service_up(m) || !services_supports_feature(&m->service, SERVICES_FEATURE_HEADPOSE)) return false;
    set_slot(m, m->streams[STREAM_HEAD_POSE], callback, user);
    // A service being connected anew after a reconnect of the tracker is not away.
    internal_logf(m->api, m->service_connecting && !m->service_lost_said ? QIVRA_LOG_LEVEL_DEBUG : QIVRA_LOG_LEVEL_WARNING,
                  "Head pose stays subscribed while the lumora service is away: it resumes when the service is back");
    return true;
}

void service_tick(platmod_t *m) {
    if (!m->service_ready) return;
    if (service_up(m)) {
        // A bounded read, and only once the poses of the last one are handed on (see
        // k_tick_head_poses) and the window's head poses are not all taken. Any failure of the pump (a lost channel, bytes that make no sense,
        // a request the service left unanswered) ends the connection.
        const int r = head_pose_ring_empty(m) && head_pose_budget_left(m) ? services_process_subscriptions(&m->service, m) : 0;
        say_dropped_head_poses(m);
        if (r != 0) {
            // A reconnect on another thread that has the service in hand settles it; the next
            // tick finds the loss again otherwise.
            if (sif_mutex_try_lock(m->service_mutex) != 1) return;
            mark_lost(m, r == k_unreadable ? loss_cause::unreadable : loss_cause::lost);
            sif_mutex_unlock(m->service_mutex);
        } else if (__atomic_load_n(&m->service_settle_pending, __ATOMIC_RELAXED) && settle(m))
            __atomic_store_n(&m->service_settle_pending, false, __ATOMIC_RELAXED);
        return;
    }
    // A reconnect on another thread has the service in hand: this tick does not wait for it.
    if (sif_mutex_try_lock(m->service_mutex) != 1) return;
    if (!service_up(m) && (m->service_connecting || now_us(m) >= m->service_retry_at_us))
        connect_result(m, services_connect_step(&m->service));
    sif_mutex_unlock(m->service_mutex);
}

} // namespace platmod_legacy
