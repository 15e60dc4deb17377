// Costs of a TMQ message round trip (alloc, post, retrieve, free), within one thread and handed
// between two, and of the sif mutex and event operations it is built on.
#include "foundation/sif/sif.h"
#include "foundation/tmq/tmq.h"
#include "bench/common/interleave.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

tmq_ctx *make_context() {
    const tmq_pool_entry entries[] = {{16, 128, 0, nullptr}, {64, 512, 0, nullptr},
                                      {4, 1024, 0, nullptr}};
    const tmq_pool_config config{entries, 3};
    return tmq_context_create(&config, nullptr, nullptr, 0, 4);
}

void BM_RoundTripOneThread(benchmark::State &state) {
    tmq_ctx *ctx = make_context();
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "usbman_queue", 0);
    const auto size = uint32_t(state.range(0));
    for (auto _ : state) {
        void *m = tmq_alloc_msg(ctx, size);
        tmq_msg_post(nullptr, q, m);
        tmq_free_msg(tmq_msg_retrieve(q, nullptr, nullptr));
    }
    tmq_queue_destroy(q);
    tmq_context_destroy(ctx);
}
BENCHMARK(BM_RoundTripOneThread)->Arg(64)->Arg(500)->Arg(1024);

// A poster thread feeds a consumer, which frees; measures messages per second across threads.
// With a bound of 32 the poster mostly sleeps in the 10 ms flow-control poll once the queue is
// full, so this shows the ceiling that poll puts on a bounded queue (about 32 per 10 ms).
void BM_HandOverBetweenThreads(benchmark::State &state) {
    tmq_ctx *ctx = make_context();
    tmq_queue *q = tmq_queue_create(ctx, nullptr, "tracker_queue", 32);
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed))
            if (void *m = tmq_msg_retrieve_tmo(q, nullptr, nullptr, 1000)) tmq_free_msg(m);
    });
    for (auto _ : state) tmq_msg_post(nullptr, q, tmq_alloc_msg(ctx, 100));
    stop = true;
    consumer.join();
    tmq_queue_destroy(q);
    tmq_context_destroy(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandOverBetweenThreads)->UseRealTime();

void BM_MutexLockUnlock(benchmark::State &state) {
    sif_ctx *ctx = sif_context_create(1, 0, 0, nullptr, 0);
    sif_mutex *m = sif_mutex_create(ctx);
    for (auto _ : state) {
        sif_mutex_lock(m);
        sif_mutex_unlock(m);
    }
    sif_context_destroy(ctx);
}
BENCHMARK(BM_MutexLockUnlock);

void BM_EventSignalThenPoll(benchmark::State &state) {
    sif_ctx *ctx = sif_context_create(0, 1, 0, nullptr, 0);
    sif_event *e = sif_event_create(ctx, 1);
    for (auto _ : state) {
        sif_simp_event_signal(e);
        benchmark::DoNotOptimize(sif_simp_event_timedwait(e, 0, 0));
    }
    sif_context_destroy(ctx);
}
BENCHMARK(BM_EventSignalThenPoll);

}  // namespace

int main(int argc, char **argv) {
    bench_pair::answer_help(argc, argv, false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
