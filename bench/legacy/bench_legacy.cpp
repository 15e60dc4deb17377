// Gaze rows through the older-tracker client's receive path (parse, route, decode, receiver) in
// 4 KiB reads, beside the zvp parser alone on the same reads: the client's decoding on top of
// parsing should keep at least 0.75 of the parser's row rate (a ratio of at most 1.33x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/common/interleave.h"
#include "bench/common/zvp_rows.h"
#include "client/legacy/tracker_internal.h"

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

}  // namespace

int main(int argc, char **argv) {
    const int rounds = bench_pair::rounds_from(argc, argv, 21);
    std::printf("older-tracker client receive path against the zvp parser alone, per row, 4 KiB reads\n");
    interleaved("13-column gaze rows", bench_zvp_rows::row_stream(rows_per_block, bench_zvp_rows::gaze_message), rounds);
    interleaved("29-column wearable gaze rows",
                bench_zvp_rows::row_stream(rows_per_block, bench_zvp_rows::wearable_message), rounds);
    return 0;
}
