// Bytes per second from the simulated tracker's bulk IN pipe to a channel's data callback, through
// the USB manager and the reader thread. Run under umockdev: umockdev-wrapper ./bench_usb
#include "runtime/usb/usb_manager.h"
#include "tests/support/usbsim/usbsim.h"
#include "bench/common/interleave.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// State shared between the benchmark thread and the usbman and device callbacks: on_data adds to
// received, produce spends budget and reads transfer_size.
struct stream_env {
    std::unique_ptr<usbsim::testbed> tb;
    std::unique_ptr<usbsim::device> dev;
    uint32_t device_id = 0;
    uint32_t connection = 0;
    std::atomic<uint64_t> received{0};
    std::atomic<int64_t> budget{0};        // transfers the device may still send
    std::atomic<uint32_t> transfer_size{0};
    bool ok = false;
};

// The callbacks get no pointer to the env, so they reach it and the setup handshake through these
// globals; g_added and g_connection change only under g_lock.
stream_env *g_env = nullptr;
std::mutex g_lock;
std::condition_variable g_cv;
uint32_t g_added = 0, g_connection = 0;

void on_event(uint32_t kind, void *, const usbman_device_event_t *e) {
    std::lock_guard<std::mutex> g(g_lock);
    if (kind == USBMAN_EVENT_ADDED) g_added = e->device_id;
    g_cv.notify_all();
}
void on_completion(const usbman_completion_t *r) {
    std::lock_guard<std::mutex> g(g_lock);
    // Only a successful connect records its id; every completion wakes the waiters.
    if (r->kind == USBMAN_COMPLETION_CONNECT && r->status == 0) g_connection = r->connection_id;
    g_cv.notify_all();
}
void on_data(const usbman_completion_t *r) {
    // Relaxed suffices: received is only a count polled by BM_ChannelStream's yield loop.
    if (r->kind == USBMAN_COMPLETION_DATA) g_env->received.fetch_add(r->length, std::memory_order_relaxed);
}

// One frame per transfer for channel 0, filling the transfer.
size_t produce(uint8_t *buffer, size_t capacity) {
    // Decrement first, undo if nothing was left: with budget 1 this call sends and leaves 0, the
    // next sees 0, restores it to 0 and returns 0, meaning no data for that transfer.
    if (g_env->budget.fetch_sub(1) <= 0) {
        g_env->budget.fetch_add(1);
        return 0;
    }
    // The transfer is capped at capacity; the first 8 bytes hold the mask and total, which is why
    // BM_ChannelStream counts size - 8 bytes per transfer.
    uint32_t n = uint32_t(std::min<size_t>(capacity, g_env->transfer_size.load()));
    std::memset(buffer, 0x5A, n);
    uint32_t mask = 1, total = n;
    std::memcpy(buffer, &mask, 4);
    std::memcpy(buffer + 4, &total, 4);
    return n;
}

// Sets up once: later calls return the same env, or nullptr if the first attempt got past testbed
// creation but failed later.
stream_env *setup() {
    static stream_env env;
    if (env.tb || env.ok) return env.ok ? &env : nullptr;
    g_env = &env;
    env.tb = usbsim::testbed::create();
    if (!env.tb) return nullptr;
    usbman_device_type_t t{};
    t.vendor_id = 0x3A7C;
    t.match_kind = USBMAN_MATCH_PRODUCT_LIST;
    t.product_ids[0] = 0x0120;
    t.product_id_count = 1;
    std::strcpy(t.serial_pattern, "KX9Q1*");
    t.mode_kind = USBMAN_MODE_TRACKER_SERVER;
    usbman_type_table_t table{&t, 1};
    // The manager starts with on_event before the device is plugged, so its ADDED event is not
    // missed.
    if (!usbman_start(on_event, nullptr, nullptr, nullptr, nullptr, nullptr, &table)) return nullptr;
    env.tb->wait_monitor(3000);
    env.dev = std::make_unique<usbsim::device>(*env.tb, usbsim::device_config{});
    env.dev->plug();
    std::unique_lock<std::mutex> g(g_lock);
    if (!g_cv.wait_for(g, std::chrono::seconds(5), [] { return g_added != 0; })) return nullptr;
    env.device_id = g_added;
    // The lock is dropped across usbman_connect because on_completion takes g_lock.
    g.unlock();
    usbman_connect(env.device_id, nullptr, on_data, nullptr, on_completion);
    g.lock();
    if (!g_cv.wait_for(g, std::chrono::seconds(5), [] { return g_connection != 0; })) return nullptr;
    env.connection = g_connection;
    env.dev->set_in_source(produce);
    env.ok = true;
    return &env;
}

void BM_ChannelStream(benchmark::State &state) {
    stream_env *env = setup();
    if (!env) {
        state.SkipWithError("needs umockdev-wrapper");
        return;
    }
    const uint32_t size = uint32_t(state.range(0));
    constexpr int64_t k_transfers = 256;
    env->transfer_size = size;
    const uint64_t payload = uint64_t(k_transfers) * (size - 8);
    for (auto _ : state) {
        // Target is computed before the budget is refilled, so only this iteration's 256 transfers
        // are awaited.
        uint64_t target = env->received.load() + payload;
        env->budget.store(k_transfers);
        env->dev->set_in_source(produce);   // wakes the pipe for URBs that waited
        while (env->received.load() < target) std::this_thread::yield();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload));
    // kIsRate divides by elapsed time and kInvert flips the result, giving time per transfer.
    state.counters["us_per_transfer"] = benchmark::Counter(double(state.iterations() * k_transfers),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChannelStream)->Arg(512)->Arg(4096)->Arg(16384)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    bench_pair::answer_help(argc, argv, false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    usbman_stop();
    // g_env is null when setup never ran.
    if (g_env) g_env->dev.reset();
    return 0;
}
