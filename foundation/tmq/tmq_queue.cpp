// TMQ queue slots: creation, destruction (handing queued messages back), lookup and names.
#include "foundation/tmq/tmq_internal.h"

#include <cstring>

using namespace tmq_detail;

namespace {

// Copies at most TMQ_QUEUE_NAME_SIZE - 1 characters and always terminates, so a longer name is cut
// short instead of overflowing the slot.
void copy_name(char (&out)[TMQ_QUEUE_NAME_SIZE], const char *name) {
    std::strncpy(out, name, TMQ_QUEUE_NAME_SIZE - 1);
    out[TMQ_QUEUE_NAME_SIZE - 1] = '\0';
}

}  // namespace

namespace tmq_detail {

void report_name(const tmq_queue *q, char (&out)[TMQ_QUEUE_NAME_SIZE]) {
    if (q == nullptr) {
        copy_name(out, "<NULL>");
        return;
    }
    // The whole buffer is copied under the queue's lock, so a create racing on the same slot
    // cannot yield a half-written name; the active flag is not checked, so a destroyed slot still
    // reports its last name.
    sif_adv_event_lock(q->event);
    std::memcpy(out, q->name, sizeof out);
    sif_adv_event_unlock(q->event, 0);
}

}  // namespace tmq_detail

extern "C" {

tmq_queue *tmq_queue_create(tmq_ctx *ctx, const tmq_post_hook *post_hook, const char *name,
                            int32_t max_queued) {
    if (ctx == nullptr) return nullptr;
    tmq_queue *taken = nullptr;
    // Slots are tried in order and the first inactive one is taken, each under its own lock; a
    // null name skips the loop and fails as if all slots were busy. Duplicate names are not
    // refused.
    for (uint32_t i = 0; i < ctx->queue_count && name != nullptr && taken == nullptr; ++i) {
        tmq_queue &q = ctx->queues[i];
        sif_adv_event_lock(q.event);
        if (!q.active) {
            q.hook = post_hook != nullptr ? *post_hook : tmq_post_hook{};
            copy_name(q.name, name);
            q.first = q.last = nullptr;
            q.max_queued = max_queued;
            q.match = nullptr;
            q.match_user = nullptr;
            q.queued = 0;
            q.active = 1;
            // A retriever or poster that slept on this slot's earlier owner compares generations
            // and so cannot mistake the new queue for its old one.
            ++q.generation;
            taken = &q;
        }
        sif_adv_event_unlock(q.event, 0);
    }
    if (taken == nullptr) {
        report(ctx, TMQ_LOG_ERROR, true, "Failed to create message queue");
        return nullptr;
    }
    char shown[TMQ_QUEUE_NAME_SIZE];
    // The report uses the caller's string, cut as in the slot, rather than reading the slot, which
    // may already be destroyed or reused once unlocked.
    copy_name(shown, name);
    report(ctx, TMQ_LOG_INFO, false, "Created message queue '%s' with p = %p", shown,
           static_cast<void *>(taken));
    return taken;
}

int tmq_queue_destroy(tmq_queue *queue) {
    if (queue == nullptr) return -1;
    sif_adv_event_lock(queue->event);
    if (!queue->active) {
        sif_adv_event_unlock(queue->event, 0);
        report(queue->ctx, TMQ_LOG_ERROR, true, "Bad queue passed to tmq_queue_destroy()");
        return -1;
    }
    // Only the list head is kept: the messages are detached here and freed after the unlock, since
    // freeing takes the pool mutex and naming senders takes other queues' locks.
    tmq_msg_header *pending = queue->first;
    char name[TMQ_QUEUE_NAME_SIZE];
    // Saved while locked because the slot may be re-created under another name before the loop
    // below runs.
    std::memcpy(name, queue->name, sizeof name);
    queue->first = queue->last = nullptr;
    queue->queued = 0;
    queue->match = nullptr;
    queue->match_user = nullptr;
    queue->active = 0;
    ++queue->generation;
    // Wake a retriever still blocked here: it sees the new generation and returns null rather
    // than sleeping for ever on a queue that no longer exists; posters waiting for room see it too.
    note_change(queue->ctx);
    // Under the lock: the retriever woken here may destroy the context as soon as it returns.
    sif_adv_event_unlock(queue->event, 1);

    while (pending != nullptr) {
        tmq_msg_header *h = pending;
        pending = h->next;
        char sender[TMQ_QUEUE_NAME_SIZE];
        if (h->sender == nullptr)
            std::strcpy(sender, "NULL");
        else if (h->sender == queue)
            std::memcpy(sender, name, sizeof sender);
        else
            report_name(h->sender, sender);
        // The first four payload bytes are shown as an id only when the payload has at least four.
        if (h->pool->msg_size > 3) {
            uint32_t id;
            std::memcpy(&id, payload_of(h), sizeof id);
            report(queue->ctx, TMQ_LOG_WARNING, false,
                   "Freeing queued message for '%s', sender = %s, msgid = %d", name, sender,
                   int(id));
        } else {
            report(queue->ctx, TMQ_LOG_WARNING, false,
                   "Freeing queued message for '%s', sender = %s", name, sender);
        }
        // return_to_pool expects cleared flags; these messages were still marked queued.
        h->flags.store(0);
        return_to_pool(h);
    }
    return 0;
}

tmq_queue *tmq_queue_find(tmq_ctx *ctx, const char *name) {
    if (ctx == nullptr || name == nullptr) return nullptr;
    for (uint32_t i = 0; i < ctx->queue_count; ++i) {
        tmq_queue &q = ctx->queues[i];
        sif_adv_event_lock(q.event);
        const bool match = q.active && std::strcmp(q.name, name) == 0;
        sif_adv_event_unlock(q.event, 0);
        // The slot is unlocked before returning, so another thread may destroy the queue as soon
        // as the pointer is used.
        if (match) return &q;
    }
    return nullptr;
}

char *tmq_queue_get_name(const tmq_queue *queue, char *out) {
    if (out == nullptr) return nullptr;
    // The caller's buffer must hold TMQ_QUEUE_NAME_SIZE bytes; the full size is written.
    auto &buffer = *reinterpret_cast<char(*)[TMQ_QUEUE_NAME_SIZE]>(out);
    if (queue == nullptr) {
        copy_name(buffer, "<NULL>");
        return out;
    }
    sif_adv_event_lock(queue->event);
    if (queue->active)
        std::memcpy(buffer, queue->name, sizeof buffer);
    else
        copy_name(buffer, "<NOT VALID>");
    sif_adv_event_unlock(queue->event, 0);
    return out;
}

tmq_ctx *tmq_queue_get_context(const tmq_queue *queue) {
    if (queue == nullptr) return nullptr;
    sif_adv_event_lock(queue->event);
    // An inactive slot yields null rather than the context it still points to.
    tmq_ctx *ctx = queue->active ? queue->ctx : nullptr;
    sif_adv_event_unlock(queue->event, 0);
    return ctx;
}

}  // extern "C"
