// Mutex slots: plain (non-recursive) system mutexes taken from the context's pool.
#include "foundation/qivra_build.h"
#include "foundation/sif/sif_internal.h"

#include <cerrno>

extern "C" {

sif_mutex *sif_mutex_create(sif_ctx *ctx) {
    if (ctx == nullptr) return nullptr;
    // Null when every slot is in use or pthread_mutex_init fails; a slot whose init fails stays
    // free for the next create.
    return sif_detail::take_slot(ctx, ctx->mutexes, ctx->max_mutexes, [](sif_mutex &m) {
        return pthread_mutex_init(&m.mutex, nullptr) == 0;
    });
}

int sif_mutex_destroy(sif_mutex *mutex) {
    return sif_detail::free_slot(mutex, [](sif_mutex &m) { pthread_mutex_destroy(&m.mutex); });
}

int sif_mutex_lock(sif_mutex *mutex) {
    // The pthread error number is passed through unchanged, so a null mutex shows up as EINVAL.
    return mutex != nullptr ? pthread_mutex_lock(&mutex->mutex) : EINVAL;
}

int sif_mutex_unlock(sif_mutex *mutex) {
    return mutex != nullptr ? pthread_mutex_unlock(&mutex->mutex) : EINVAL;
}

int sif_mutex_try_lock(sif_mutex *mutex) {
    // Unlike lock and unlock, 1 means the lock was taken; 0 covers null, already locked and any
    // other trylock failure alike.
    return mutex != nullptr && pthread_mutex_trylock(&mutex->mutex) == 0 ? 1 : 0;
}

sif_ctx *sif_mutex_get_context(const sif_mutex *mutex) {
    return mutex != nullptr ? mutex->ctx : nullptr;
}

}  // extern "C"
