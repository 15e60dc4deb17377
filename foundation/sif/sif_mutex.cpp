// Mutex slots: plain (non-recursive) system mutexes taken from the context's pool.
#include "foundation/sif/sif_internal.h"

#include <cerrno>

using sif_detail::context_lock;

extern "C" {

sif_mutex *sif_mutex_create(sif_ctx *ctx) {
    if (ctx == nullptr) return nullptr;
    context_lock lock(ctx);
    for (int32_t i = 0; i < ctx->max_mutexes; ++i) {
        sif_mutex &m = ctx->mutexes[i];
        if (m.in_use) continue;
        if (pthread_mutex_init(&m.mutex, nullptr) != 0) return nullptr;
        m.ctx = ctx;
        m.in_use = 1;
        return &m;
    }
    return nullptr;
}

int sif_mutex_destroy(sif_mutex *mutex) {
    if (mutex == nullptr || mutex->ctx == nullptr) return -1;
    context_lock lock(mutex->ctx);
    if (!mutex->in_use) return -1;
    pthread_mutex_destroy(&mutex->mutex);
    mutex->in_use = 0;
    return 0;
}

int sif_mutex_lock(sif_mutex *mutex) {
    return mutex != nullptr ? pthread_mutex_lock(&mutex->mutex) : EINVAL;
}

int sif_mutex_unlock(sif_mutex *mutex) {
    return mutex != nullptr ? pthread_mutex_unlock(&mutex->mutex) : EINVAL;
}

int sif_mutex_try_lock(sif_mutex *mutex) {
    return mutex != nullptr && pthread_mutex_trylock(&mutex->mutex) == 0 ? 1 : 0;
}

sif_ctx *sif_mutex_get_context(const sif_mutex *mutex) {
    return mutex != nullptr ? mutex->ctx : nullptr;
}

}  // extern "C"
