/* Uses TMQ from plain C, so the header stays valid C. */
#include "foundation/tmq/tmq.h"

#include <stddef.h>
#include <stdint.h>

/* Called from the C++ half of the test. */
int tmq_c_api_round_trip(void);

/* 0 when every step behaved; otherwise the number of the first step that failed. */
int tmq_c_api_round_trip(void) {
    tmq_pool_entry entry = {4, 64, 0, NULL};
    tmq_pool_config config = {&entry, 1};
    tmq_ctx *ctx = tmq_context_create(&config, NULL, NULL, 0, 2);
    tmq_queue *queue;
    uint32_t *msg;
    if (ctx == NULL) return 1;
    queue = tmq_queue_create(ctx, NULL, "c_queue", 0);
    if (queue == NULL) return 2;
    msg = (uint32_t *)tmq_alloc_msg(ctx, sizeof *msg);
    if (msg == NULL) return 3;
    *msg = 7;
    if (tmq_msg_post(NULL, queue, msg) != 0) return 4;
    msg = (uint32_t *)tmq_msg_retrieve_tmo(queue, NULL, NULL, 0);
    if (msg == NULL || *msg != 7 || tmq_free_msg(msg) != 0) return 5;
    if (tmq_queue_destroy(queue) != 0) return 6;
    return tmq_context_destroy(ctx) == 0 ? 0 : 7;
}
