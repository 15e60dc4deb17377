// One client process of the runtime benchmark: a PRP client of the device subscribed to gaze
// points, tallying each record's age on arrival within the window the orchestrator sends on
// standard input, then reporting the tally on standard output.
//   bench_runtime_client URL OFFSET_US PERIOD_US [TICK_MS [RINGS]]
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/runtime/latency.h"
#include "client/prp/prp_client.h"

namespace {

bench_runtime::tally tally;

void on_stream(uint32_t stream, const void *package, void *) {
    if (stream == PRP_STREAM_ENUM_GAZE_POINT)
        tally.add(static_cast<const prp_stream_gaze_point_t *>(package)->timestamp_us);
}

// The window line, once it has arrived whole.
bool read_window(std::string &pending) {
    char buffer[128];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) pending.append(buffer, size_t(n));
    return pending.find('\n') != std::string::npos && bench_runtime::parse_window(pending, &tally);
}

} // namespace

int main(int argc, char **argv) {
    const bool help = argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    if (help || argc < 4 || argc > 6) {
        std::fprintf(help ? stdout : stderr,
                     "usage: bench_runtime_client URL OFFSET_US PERIOD_US [TICK_MS [RINGS]] (started by bench_runtime)\n");
        return help ? 0 : 2;
    }
    tally.offset_us = std::atoll(argv[2]);
    tally.period_us = std::atoll(argv[3]);
    const int64_t tick_us = argc >= 5 ? std::atoll(argv[4]) * 1000 : 0;
    static bench_runtime::handover_rings rings;
    if (argc == 6 && rings.map(argv[5], false, tally.period_us)) tally.rings = &rings;
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

    alignas(max_align_t) static uint8_t storage[PRP_CLIENT_STORAGE_SIZE];
    prp_client_config_t config{};
    std::snprintf(config.url, sizeof config.url, "%s", argv[1]);
    config.stream_callback = on_stream;
    prp_accumulator_alloc_t heap{nullptr, [](void *, size_t n) { return std::malloc(n); },
                                 [](void *, void *p) { std::free(p); }};
    prp_client_t *client = nullptr;
    prp_error_enum_t e = PRP_ERROR_ENUM_CONNECTION_FAILED;
    // Many clients start at once; the runtime's listen backlog may turn some away for a moment.
    for (int attempt = 0; attempt < 100 && e != PRP_ERROR_ENUM_NO_ERROR; ++attempt) {
        e = prp_client_create(&client, storage, sizeof storage, &config, logging_setup{}, heap, nullptr, nullptr);
        if (e != PRP_ERROR_ENUM_NO_ERROR) usleep(100000);
    }
    if (e != PRP_ERROR_ENUM_NO_ERROR || prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT) != PRP_ERROR_ENUM_NO_ERROR) {
        std::printf("failed %s\n", string_from_prp_error_enum(e));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string pending;
    bool windowed = false;
    while (!windowed || bench_runtime::monotonic_us() < tally.end_us) {
        if (tick_us > 0) usleep(useconds_t(tick_us - bench_runtime::monotonic_us() % tick_us));
        if (transport_wait_object_t *object = prp_client_acquire_wait_object(client)) {
            int ready = 0;
            transport_wait(&object, 1, 10000, &ready);
            prp_client_release_wait_object(client);
        }
        if (prp_client_process_subscriptions(client) != PRP_ERROR_ENUM_NO_ERROR) break;
        if (!windowed) windowed = read_window(pending);
    }
    std::printf("%s\n", tally.line().c_str());
    std::fflush(stdout);
    prp_client_destroy(client);
    return 0;
}
