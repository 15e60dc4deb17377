// TMQ post and retrieve: FIFO linking, flow control, filtered and timed retrieval.
#include "foundation/tmq/tmq_internal.h"

using namespace tmq_detail;

namespace {

bool wants(const tmq_queue *q, tmq_msg_header *h) {
    return q->match != nullptr && q->match(payload_of(h), q->match_user) != 0;
}

// Unlinks the first queued message that `match` accepts (any, when null). Queue lock held.
void *take_first(tmq_queue *q, tmq_match_func match, void *user) {
    tmq_msg_header *prev = nullptr;
    for (tmq_msg_header *h = q->first; h != nullptr; prev = h, h = h->next) {
        if (match != nullptr && match(payload_of(h), user) == 0) continue;
        (prev != nullptr ? prev->next : q->first) = h->next;
        if (q->last == h) q->last = prev;
        h->next = nullptr;
        h->flags.store(kAllocated);
        --q->queued;
        note_change(q->ctx);  // a poster may be waiting for this room
        return payload_of(h);
    }
    return nullptr;
}

enum class mode { wait_when_full, refuse_when_full };

int post(tmq_queue *sender, tmq_queue *target, void *msg, mode how) {
    if (target == nullptr || msg == nullptr) return TMQ_POST_REFUSED;
    tmq_msg_header *h = header_of(msg);
    tmq_ctx *ctx = h->pool->ctx;

    // Claim the message (allocated -> queued) before touching its links, so a second post or a
    // free of the same message racing with this one is refused instead of corrupting a list.
    uint8_t state = kAllocated;
    const bool claimed = guard_intact(h) && target->ctx == ctx &&
                         h->flags.compare_exchange_strong(state, kAllocated | kQueued);
    if (!claimed) {
        state = h->flags.load();
        char from[TMQ_QUEUE_NAME_SIZE], to[TMQ_QUEUE_NAME_SIZE];
        report_name(sender, from);
        report_name(target, to);
        if ((state & kAllocated) == 0)
            report(ctx, TMQ_LOG_ERROR, true, "Trying to post a message from %s to %s that is freed",
                   from, to);
        else if (state & kQueued)
            report(ctx, TMQ_LOG_ERROR, true,
                   "Trying to post a message from %s to %s that is already queued", from, to);
        else if (!guard_intact(h))
            report(ctx, TMQ_LOG_ERROR, true,
                   "tmq_msg_post() -> Pool memory at %p overwritten, from = %s, to = %s", msg, from,
                   to);
        else
            report(ctx, TMQ_LOG_ERROR, true,
                   "Trying to post a message to a queue from another context, to = %p",
                   static_cast<void *>(target));
        return TMQ_POST_REFUSED;
    }
    h->sender = sender;
    h->next = nullptr;

    sif_adv_event_lock(target->event);
    const uint32_t generation = target->generation;
    auto give_back = [&](int result) {
        sif_adv_event_unlock(target->event, 0);
        h->flags.store(kAllocated);
        if (result == TMQ_POST_REFUSED)
            report(ctx, TMQ_LOG_ERROR, true, "Trying to post a message to an invalid queue: %p",
                   static_cast<void *>(target));
        return result;
    };
    if (!target->active) return give_back(TMQ_POST_REFUSED);

    bool accepted = wants(target, h);
    const bool full = target->max_queued > 0 && target->queued >= target->max_queued;
    if (how == mode::refuse_when_full && full) return give_back(TMQ_POST_FULL);
    if (full && !accepted && sender != target) {
        const change_waiter waiter(ctx);
        while (target->queued >= target->max_queued) {
            // Read under the queue's lock: a message taken after it moves the count.
            const uint64_t seen = waiter.seen();
            sif_adv_event_unlock(target->event, 0);
            waiter.sleep(seen, 0);
            sif_adv_event_lock(target->event);
            // The queue may have been destroyed (and its slot reused) while we slept.
            if (!target->active || target->generation != generation)
                return give_back(TMQ_POST_REFUSED);
            if (wants(target, h)) break;
        }
        accepted = wants(target, h);
    }

    if (target->last != nullptr)
        target->last->next = h;
    else
        target->first = h;
    target->last = h;
    ++target->queued;

    const bool wake = target->match == nullptr || accepted;
    if (wake && target->hook.func != nullptr) target->hook.func(target, target->hook.user_data);
    // Under the lock: a retriever woken by its last message may destroy the queue's context.
    sif_adv_event_unlock(target->event, wake ? 1 : 0);
    return TMQ_POST_OK;
}

// Common part of both retrieves after the first search found nothing; queue lock held.
// `timeout_us` < 0 waits without limit.
void *wait_and_take(tmq_queue *q, tmq_match_func match, void *user, int64_t timeout_us) {
    const uint32_t generation = q->generation;
    q->match = match;
    q->match_user = user;
    // A poster held back by a full queue may carry what this retriever now asks for.
    if (match != nullptr) note_change(q->ctx);
    // Clearing the count first: a signal from before this wait belongs to a message the
    // search above has already seen.
    if (timeout_us < 0)
        sif_adv_event_wait(q->event, 1);
    else
        sif_adv_event_timedwait(q->event, 1, uint32_t(timeout_us));
    if (!q->active || q->generation != generation) return nullptr;  // destroyed meanwhile
    q->match = nullptr;
    q->match_user = nullptr;
    return take_first(q, match, user);
}

}  // namespace

extern "C" {

int tmq_msg_post(tmq_queue *sender, tmq_queue *target, void *msg) {
    return post(sender, target, msg, mode::wait_when_full);
}

int tmq_msg_post_ex(tmq_queue *sender, tmq_queue *target, void *msg) {
    return post(sender, target, msg, mode::refuse_when_full);
}

void *tmq_msg_retrieve(tmq_queue *queue, tmq_match_func predicate, void *user) {
    if (queue == nullptr) return nullptr;
    sif_adv_event_lock(queue->event);
    if (!queue->active) {
        sif_adv_event_unlock(queue->event, 0);
        report(queue->ctx, TMQ_LOG_ERROR, true,
               "Trying to retrieve message from illegal queue: %p", static_cast<void *>(queue));
        return nullptr;
    }
    void *msg = take_first(queue, predicate, user);
    if (msg != nullptr) {
        sif_adv_event_unlock(queue->event, 0);
        return msg;
    }
    const uint32_t generation = queue->generation;
    msg = wait_and_take(queue, predicate, user, -1);
    const bool destroyed = !queue->active || queue->generation != generation;
    tmq_msg_header *first = queue->first, *last = queue->last;
    sif_adv_event_unlock(queue->event, 0);
    if (msg == nullptr && !destroyed) {
        char name[TMQ_QUEUE_NAME_SIZE];
        report_name(queue, name);
        report(queue->ctx, TMQ_LOG_ERROR, false, "Oops, '%s' woke up with NULL msg", name);
        report(queue->ctx, TMQ_LOG_ERROR, true, "first = %p, last = %p",
               static_cast<void *>(first), static_cast<void *>(last));
    }
    return msg;
}

void *tmq_msg_retrieve_tmo(tmq_queue *queue, tmq_match_func predicate, void *user,
                           uint32_t timeout_us) {
    if (queue == nullptr) return nullptr;
    sif_adv_event_lock(queue->event);
    if (!queue->active) {
        sif_adv_event_unlock(queue->event, 0);
        report(queue->ctx, TMQ_LOG_ERROR, true,
               "Trying to retrieve message (tmo) from illegal queue: %p",
               static_cast<void *>(queue));
        return nullptr;
    }
    void *msg = take_first(queue, predicate, user);
    if (msg == nullptr && timeout_us > 0) msg = wait_and_take(queue, predicate, user, timeout_us);
    sif_adv_event_unlock(queue->event, 0);
    return msg;
}

}  // extern "C"
