/* Uses the system interface from plain C, so the header stays valid C. */
#include "foundation/sif/sif.h"

#include <stddef.h>

/* Called from the C++ half of the test. */
int sif_c_api_round_trip(void);

static int c_thread(sif_thread *thread, const char *name, void *user_data) {
    (void)thread;
    (void)name;
    *(int *)user_data = 1;
    return 0;
}

/* 0 when every step behaved; otherwise the number of the first step that failed. */
int sif_c_api_round_trip(void) {
    unsigned char storage[2048];
    sif_ctx *ctx = sif_context_create(1, 1, 1, storage, sizeof storage);
    sif_mutex *mutex;
    sif_event *event;
    sif_thread *thread;
    int ran = 0;
    if (ctx == NULL) return 1;
    mutex = sif_mutex_create(ctx);
    if (mutex == NULL || sif_mutex_try_lock(mutex) != 1 || sif_mutex_unlock(mutex) != 0) return 2;
    event = sif_event_create(ctx, 1);
    if (event == NULL || sif_simp_event_signal(event) != 0) return 3;
    if (sif_simp_event_timedwait(event, 0, 0) != SIF_STATUS_OK) return 4;
    thread = sif_thread_create(ctx, c_thread, NULL, "c thread", &ran);
    if (thread == NULL || sif_thread_join(thread) != 0 || ran != 1) return 5;
    if (sif_get_timestamp_us(ctx) == 0) return 6;
    return sif_context_destroy(ctx) == 0 ? 0 : 7;
}
