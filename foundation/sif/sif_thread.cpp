// Thread slots: named threads with optional priority class, affinity and realtime scheduling.
#include "foundation/qivra_build.h"
#include "foundation/sif/sif_internal.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using sif_detail::context_lock;

namespace {

// The stop signals belong to the main thread, which the daemon leaves waiting for them.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    return set;
}

// The thread names itself and takes its batch policy before its function runs, so the function
// never runs unnamed or at the wrong policy (done by the creator after the start, both would
// race with the thread's first steps). Naming failures leave the thread unnamed.
void *trampoline(void *arg) {
    auto *slot = static_cast<sif_thread *>(arg);
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    char system_name[16];
    std::strncpy(system_name, slot->name, 15);
    system_name[15] = '\0';
    (void)pthread_setname_np(pthread_self(), system_name);
    if (slot->batch) {
        sched_param param{};
        (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);  // best effort
    }
    slot->function(slot, slot->name, slot->user_data);
    return nullptr;
}

bool attributes_valid(const sif_ctx *ctx, const sif_thread_attributes *a) {
    if (a->priority_class > SIF_PRIORITY_CLASS_MAX) return false;
    if (a->affinity_mask == SIF_AFFINITY_ANY) return true;
    for (int32_t i = 0; i < ctx->cpu_count; ++i)
        if (a->affinity_mask & (1u << (i % 32))) return true;
    return false;
}

// Starts the thread with the given attributes; false with nothing started on any failure.
bool start_with_attributes(sif_ctx *ctx, sif_thread *slot, const sif_thread_attributes *a) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = true;
    if (a->stack_size != 0) ok = pthread_attr_setstacksize(&attr, a->stack_size) == 0;
    if (ok && a->affinity_mask != SIF_AFFINITY_ANY) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        for (int32_t i = 0; i < ctx->cpu_count && i < CPU_SETSIZE; ++i)
            if (a->affinity_mask & (1u << (i % 32))) CPU_SET(i, &cpus);
        ok = pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus) == 0;
    }
    const bool realtime = a->realtime == 1 && getuid() == 0;
    if (ok && realtime) {
        sched_param param{};
        param.sched_priority = ctx->priority_levels[a->priority_class];
        ok = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
             pthread_attr_setschedpolicy(&attr, SCHED_FIFO) == 0 &&
             pthread_attr_setschedparam(&attr, &param) == 0;
    }
    slot->batch = !realtime && a->priority_class <= 2;
    if (ok) ok = pthread_create(&slot->id, &attr, trampoline, slot) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

}  // namespace

extern "C" {

sif_thread *sif_thread_create(sif_ctx *ctx, sif_thread_func thread_function,
                              const sif_thread_attributes *attributes, const char *name,
                              void *user_data) {
    if (ctx == nullptr || thread_function == nullptr || name == nullptr) return nullptr;
    if (attributes != nullptr && !attributes_valid(ctx, attributes)) return nullptr;

    context_lock lock(ctx);
    sif_thread *slot = nullptr;
    for (int32_t i = 0; i < ctx->max_threads && slot == nullptr; ++i)
        if (!ctx->threads[i].in_use) slot = &ctx->threads[i];
    if (slot == nullptr) return nullptr;
    slot->ctx = ctx;
    slot->user_data = user_data;
    slot->function = thread_function;
    std::strncpy(slot->name, name, SIF_THREAD_NAME_MAX);
    slot->name[SIF_THREAD_NAME_MAX] = '\0';

    // The new thread inherits the creator's mask, so the stop signals are blocked from its
    // first instruction on; blocking them only in the trampoline leaves a window in which a
    // stop signal could land on the new thread and never reach the main thread.
    const sigset_t set = stop_signals();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    const bool started = attributes == nullptr
                             ? pthread_create(&slot->id, nullptr, trampoline, slot) == 0
                             : start_with_attributes(ctx, slot, attributes);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        *slot = sif_thread{};
        return nullptr;
    }

    slot->in_use = 1;
    return slot;
}

int sif_thread_join(sif_thread *thread) {
    if (thread == nullptr || thread->ctx == nullptr) return -1;
    sif_ctx *ctx = thread->ctx;
    pthread_t id;
    {
        context_lock lock(ctx);
        if (!thread->in_use || thread->joining || pthread_equal(thread->id, pthread_self()))
            return -1;
        thread->joining = 1;
        id = thread->id;
    }
    const int rc = pthread_join(id, nullptr);
    context_lock lock(ctx);
    if (rc != 0) {
        thread->joining = 0;
        return -1;
    }
    *thread = sif_thread{};
    return 0;
}

sif_thread *sif_thread_get(sif_ctx *ctx, const char *name) {
    if (ctx == nullptr || name == nullptr) return nullptr;
    context_lock lock(ctx);
    for (int32_t i = 0; i < ctx->max_threads; ++i) {
        sif_thread &t = ctx->threads[i];
        if (t.in_use && std::strcmp(t.name, name) == 0) return &t;
    }
    return nullptr;
}

sif_ctx *sif_thread_get_context(const sif_thread *thread) {
    return thread != nullptr ? thread->ctx : nullptr;
}

}  // extern "C"
