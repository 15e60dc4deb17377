// Gaze rows through the older-tracker client's receive path (parse, route, decode, receiver) in
// 4 KiB reads, beside the zvp parser alone on the same reads: the client's decoding on top of
// parsing should keep at least 0.75 of the parser's row rate (a ratio of at most 1.33x).
//
// Then the whole in-process road of an older tracker's gaze sample: tracker bytes into the
// device's legacy module, its processing tick, the embedded server's package, the in-process
// subscription channel, the PRP client and the application's gaze point callback, beside the
// client alone on the same rows: at most 6 times its cost per sample. The device is opened by
// URL on a simulated tracker whose own stream messages are dropped, so only the rows fed here
// travel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/interleave.h"
#include "bench/common/zvp_rows.h"
#include "client/core/device.h"
#include "client/legacy/platmod_legacy_internal.h"
#include "client/legacy/tracker_internal.h"
#include "tests/support/simtracker/sim_socket.h"

namespace {

constexpr size_t rows_per_block = 256;
constexpr size_t read_size = 4096;

size_t delivered = 0;

int count_gaze(void *, const tracker_gaze_data_t *g) {
    benchmark::DoNotOptimize(g->timestamp_us);
    ++delivered;
    return 1;
}
int count_wearable(void *, const tracker_wearable_data_t *w) {
    benchmark::DoNotOptimize(w->timestamp_us);
    ++delivered;
    return 1;
}

// The parser alone, with the room the client gives its own.
struct parser_only {
    std::vector<uint64_t> block = std::vector<uint64_t>(TRACKER_PARSER_AREA_SIZE / 8);
    zvp_parser_t *p = nullptr;
    size_t rows = 0;
    parser_only() { zvp_parser_create(&p, block.data(), TRACKER_PARSER_AREA_SIZE, nullptr, nullptr, nullptr, nullptr, nullptr); }
    ~parser_only() { zvp_parser_destroy(p); }
    void feed(const uint8_t *data, size_t n) {
        zvp_parser_add_data(p, data, uint32_t(n));
        zvp_message_t m;
        while (zvp_parser_parse(p, &m) == ZVP_PARSER_ERROR_NO_ERROR) {
            benchmark::DoNotOptimize(m.fields[0].value.list.items.row[0].value.value.s64);
            ++rows;
        }
    }
};

template <class F>
void in_reads(const std::vector<uint8_t> &stream, F &&f) {
    for (size_t at = 0; at < stream.size(); at += read_size) f(stream.data() + at, std::min(read_size, stream.size() - at));
}

void interleaved(const char *name, const std::vector<uint8_t> &stream, int rounds) {
    alignas(tracker_t) static unsigned char memory[sizeof(tracker_t)];
    auto *t = reinterpret_cast<tracker_t *>(memory);
    tracker_config_t config{};
    config.gaze_data_receiver = count_gaze;
    config.wearable_receiver = count_wearable;
    if (tracker_internal::open_offline(t, config, logging_setup{}) != TRACKER_ERROR_NO_ERROR) {
        std::printf("%s: no tracker, not measured\n", name);
        return;
    }
    parser_only floor;
    delivered = 0;
    in_reads(stream, [&](const uint8_t *d, size_t n) { tracker_internal::receive_chunk(t, d, unsigned(n), 0, false, "bench"); });
    in_reads(stream, [&](const uint8_t *d, size_t n) { floor.feed(d, n); });
    if (delivered != rows_per_block || floor.rows != rows_per_block) {
        std::printf("%s: %zu delivered, %zu parsed of %zu rows, not measured\n", name, delivered, floor.rows,
                    rows_per_block);
        tracker_destroy(t);
        return;
    }
    char label[96];
    std::snprintf(label, sizeof label, "%s (%zu B per row)", name, stream.size() / rows_per_block);
    const auto f = bench_pair::run(
        label,
        [&](size_t n) {
            for (size_t i = 0; i < n; i += rows_per_block) in_reads(stream, [&](const uint8_t *d, size_t k) { floor.feed(d, k); });
        },
        [&](size_t n) {
            for (size_t i = 0; i < n; i += rows_per_block)
                in_reads(stream, [&](const uint8_t *d, size_t k) {
                    tracker_internal::receive_chunk(t, d, unsigned(k), 0, false, "bench");
                });
        },
        rows_per_block * 1000, rounds);
    std::printf("    client rows/s %.0f, parser rows/s %.0f: %.2f of the parser's rate (at least 0.75)\n",
                1e9 / f.subject_ns, 1e9 / f.floor_ns, f.floor_ns / f.subject_ns);
    tracker_destroy(t);
}

// Rows per processing turn: the module's gaze ring keeps 255, the server's package ring as many.
constexpr size_t rows_per_turn = 128;

size_t gaze_points = 0;

void count_point(const qivra_gaze_point_t *point, void *) {
    benchmark::DoNotOptimize(point->timestamp_us);
    ++gaze_points;
}

struct free_block {
    void operator()(void *p) const { std::free(p); }
};

// A device on a simulated tracker, opened through the public API and subscribed to gaze points.
struct inprocess_device {
    std::unique_ptr<void, free_block> sim_block, server_block;
    sim_tracker_t *sim = nullptr;
    sim_socket_server_t *server = nullptr;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;
    bool ok = false;

    inprocess_device() {
        sim_profile_t profile;
        sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
        sim_block.reset(std::malloc(sim_tracker_size()));
        if (sim_tracker_create(sim_block.get(), sim_tracker_size(), &profile, nullptr, nullptr, &sim) != SIM_ERROR_NONE)
            return;
        // The simulated tracker's own rows would interleave with the ones fed below.
        const sim_fault_t silent{SIM_FAULT_DROP, 0, 0, SIM_MESSAGE_STREAM, 0, 0};
        sim_tracker_add_fault(sim, &silent, nullptr);
        const std::string name = "bench-legacy-" + std::to_string(getpid());
        server_block.reset(std::malloc(sim_socket_server_size()));
        if (sim_socket_server_create_named(server_block.get(), sim_socket_server_size(), sim, name.c_str(), &server) !=
            SIM_ERROR_NONE)
            return;
        if (qivra_api_create(&api, nullptr, nullptr) != QIVRA_ERROR_NO_ERROR)
            return;
        const std::string url = "qivra-zvp://" + name;
        if (qivra_device_create(api, url.c_str(), &device) != QIVRA_ERROR_NO_ERROR)
            return;
        ok = qivra_gaze_point_subscribe(device, count_point, nullptr) == QIVRA_ERROR_NO_ERROR;
    }
    ~inprocess_device() {
        if (device) qivra_device_destroy(device);
        if (api) qivra_api_destroy(api);
        if (server) sim_socket_server_destroy(server);
        if (sim) sim_tracker_destroy(sim);
    }
    tracker_t *tracker() { return device->module->tracker; }
    // One turn of the application: the rows arrive, then one processing call delivers them.
    void turn(const std::vector<uint8_t> &rows) {
        in_reads(rows, [&](const uint8_t *d, size_t k) { tracker_internal::receive_chunk(tracker(), d, unsigned(k), 0, false, "bench"); });
        qivra_device_process_callbacks(device);
    }
};

void device_road(int rounds) {
    inprocess_device d;
    if (!d.ok) {
        std::printf("in-process device: not opened, not measured\n");
        return;
    }
    alignas(tracker_t) static unsigned char memory[sizeof(tracker_t)];
    auto *alone = reinterpret_cast<tracker_t *>(memory);
    tracker_config_t config{};
    config.gaze_data_receiver = count_gaze;
    if (tracker_internal::open_offline(alone, config, logging_setup{}) != TRACKER_ERROR_NO_ERROR) {
        std::printf("in-process device: no tracker, not measured\n");
        return;
    }
    const std::vector<uint8_t> rows = bench_zvp_rows::row_stream(rows_per_turn, bench_zvp_rows::gaze_message);
    auto client_alone = [&] {
        in_reads(rows, [&](const uint8_t *p, size_t k) { tracker_internal::receive_chunk(alone, p, unsigned(k), 0, false, "bench"); });
    };
    gaze_points = 0;
    d.turn(rows);
    d.turn(rows);
    delivered = 0;
    client_alone();
    if (gaze_points != 2 * rows_per_turn || delivered != rows_per_turn) {
        std::printf("in-process device: %zu gaze points of %zu rows, client alone %zu, not measured\n", gaze_points,
                    2 * rows_per_turn, delivered);
        tracker_destroy(alone);
        return;
    }
    const auto f = bench_pair::run(
        "13-column gaze rows to the application's callback",
        [&](size_t n) {
            for (size_t i = 0; i < n; i += rows_per_turn) client_alone();
        },
        [&](size_t n) {
            for (size_t i = 0; i < n; i += rows_per_turn) d.turn(rows);
        },
        rows_per_turn * 200, rounds);
    std::printf("    device %.0f samples/s, client alone %.0f rows/s: %.2fx its cost per sample (at most 6x)\n",
                1e9 / f.subject_ns, 1e9 / f.floor_ns, f.ratio);
    tracker_destroy(alone);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = bench_pair::rounds_from(argc, argv, 21);
    std::printf("older-tracker client receive path against the zvp parser alone, per row, 4 KiB reads\n");
    interleaved("13-column gaze rows", bench_zvp_rows::row_stream(rows_per_block, bench_zvp_rows::gaze_message), rounds);
    interleaved("29-column wearable gaze rows",
                bench_zvp_rows::row_stream(rows_per_block, bench_zvp_rows::wearable_message), rounds);
    std::printf("older tracker in-process, tracker bytes to the application's gaze callback, against the client "
                "alone on the same rows (%zu rows a turn, 4 KiB reads)\n",
                rows_per_turn);
    device_road(rounds);
    return 0;
}
