// Parsing streams of gaze rows beside a plain copy of the same bytes: 13-column gaze rows and
// 29-column wearable gaze rows run interleaved with their memcpy floor and print the ratio; the
// 13-column stream also runs as Google Benchmarks (whole and in 512-byte reads) for rates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/common/interleave.h"
#include "bench/common/zvp_rows.h"
#include "protocol/zvp/etp_queue.h"
#include "protocol/zvp/zvp_parser.h"

namespace {

using bench_zvp_rows::gaze_message;
using bench_zvp_rows::row_stream;
using bench_zvp_rows::wearable_message;

std::vector<uint8_t> gaze_stream(size_t rows) { return row_stream(rows, gaze_message); }

constexpr size_t rows_per_block = 256;

// A parser with the room a tracker gives it, and the stream it parses.
struct fixture {
    std::vector<uint8_t> stream;
    std::vector<uint64_t> block = std::vector<uint64_t>(24016 / 8);
    zvp_parser_t *p = nullptr;
    size_t rows = 0;

    explicit fixture(std::vector<uint8_t> bytes = gaze_stream(rows_per_block)) : stream(std::move(bytes)) {
        zvp_parser_create(&p, block.data(), 24016, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    void feed(const uint8_t *data, size_t n) {
        zvp_parser_add_data(p, data, static_cast<uint32_t>(n));
        zvp_message_t m;
        while (zvp_parser_parse(p, &m) == ZVP_PARSER_ERROR_NO_ERROR) {
            benchmark::DoNotOptimize(m.fields[0].value.list.items.row[0].value.value.s64);
            ++rows;
        }
    }
    void report(benchmark::State &state) {
        zvp_parser_destroy(p);
        state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    }
};

void BM_ParseGazeRows(benchmark::State &state) {
    fixture f;
    for (auto _ : state) f.feed(f.stream.data(), f.stream.size());
    f.report(state);
}
BENCHMARK(BM_ParseGazeRows);

// The same stream handed over in 512-byte reads, as a USB channel delivers it.
void BM_ParseGazeRowsInChunks(benchmark::State &state) {
    fixture f;
    for (auto _ : state)
        for (size_t at = 0; at < f.stream.size(); at += 512) f.feed(f.stream.data() + at, std::min<size_t>(512, f.stream.size() - at));
    f.report(state);
}
BENCHMARK(BM_ParseGazeRowsInChunks);

void BM_MemcpyGazeRows(benchmark::State &state) {
    const auto stream = gaze_stream(rows_per_block);
    std::vector<uint8_t> dst(stream.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), stream.data(), stream.size());
        benchmark::ClobberMemory();
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * rows_per_block),
                                                  benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpyGazeRows);

// Parsing `rows_per_block` rows against copying their bytes, per row.
void interleaved(const char *name, std::vector<uint8_t> stream, int rounds) {
    fixture f(std::move(stream));
    f.feed(f.stream.data(), f.stream.size());
    if (f.rows != rows_per_block) {
        std::printf("%s: %zu of %zu rows parsed, not measured\n", name, f.rows, rows_per_block);
        zvp_parser_destroy(f.p);
        return;
    }
    std::vector<uint8_t> copy(f.stream.size());
    char label[96];
    std::snprintf(label, sizeof label, "%s (%zu B per row)", name, f.stream.size() / rows_per_block);
    bench_pair::run(
        label,
        [&](size_t n) {
            for (size_t i = 0; i < n; i += rows_per_block) {
                std::memcpy(copy.data(), f.stream.data(), f.stream.size());
                benchmark::ClobberMemory();
            }
        },
        [&](size_t n) {
            for (size_t i = 0; i < n; i += rows_per_block) f.feed(f.stream.data(), f.stream.size());
        },
        rows_per_block * 2000, rounds);
    zvp_parser_destroy(f.p);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = bench_pair::rounds_from(argc, argv, 21);
    std::printf("zvp row parsing against a memcpy of the same bytes, per row (medians of interleaved rounds)\n");
    interleaved("13-column gaze rows", gaze_stream(rows_per_block), rounds);
    interleaved("29-column wearable gaze rows", row_stream(rows_per_block, wearable_message), rounds);
    bench_pair::run_google_benchmarks(argc, argv);
    return 0;
}
