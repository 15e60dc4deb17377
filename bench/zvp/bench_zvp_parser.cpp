// Parsing streams of gaze rows beside a plain copy of the same bytes: 13-column gaze rows and
// 29-column wearable gaze rows run interleaved with their memcpy floor and print the ratio; the
// 13-column stream also runs as Google Benchmarks (whole and in 512-byte reads) for rates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/common/interleave.h"
#include "protocol/zvp/etp_queue.h"
#include "protocol/zvp/zvp_parser.h"

namespace {

// A typical gaze row: time stamp, both eyes' origin, position, gaze point 3D and 2D, pupil and
// validity, built with the codec's own writers (the bytes themselves are tested elsewhere).
std::vector<uint8_t> gaze_message(uint32_t seq) {
    std::vector<uint8_t> buf(2048);
    etp_opq_t q;
    etp_opq_init(&q, buf.data(), static_cast<uint32_t>(buf.size()));
    etp_opq_write_xds_row(&q, 13);
    etp_opq_write_xds_column(&q, 1);
    etp_opq_write_s64(&q, 1000000 + seq);
    for (uint32_t eye = 0; eye < 2; ++eye) {
        uint32_t base = eye ? 8 : 2;
        for (uint32_t c = 0; c < 3; ++c) {
            etp_point3d_t p{10.0 + c, -20.5, 600.25};
            etp_opq_write_xds_column(&q, base + c);
            etp_opq_write_point3d(&q, &p);
        }
        etp_point2d_t g{0.5, 0.25};
        etp_opq_write_xds_column(&q, base + 3);
        etp_opq_write_point2d(&q, &g);
        etp_opq_write_xds_column(&q, base + 4);
        etp_opq_write_f16x16(&q, 3.5f);
        etp_opq_write_xds_column(&q, base + 5);
        etp_opq_write_u32(&q, 0);
    }
    uint32_t len = 0;
    etp_opq_payload_len(&q, &len);
    const etp_header_t h{'S', 0, 0, 1280, 0, len};
    etp_opq_write_header(&q, &h);
    buf.resize(24 + len);
    return buf;
}

// A wearable gaze row with all 29 of its columns: time stamp, flags and counters, the eyes'
// origins and directions, pupil sizes and positions.
std::vector<uint8_t> wearable_message(uint32_t seq) {
    std::vector<uint8_t> buf(4096);
    etp_opq_t q;
    etp_opq_init(&q, buf.data(), static_cast<uint32_t>(buf.size()));
    etp_opq_write_xds_row(&q, 29);
    etp_opq_write_xds_column(&q, 1);
    etp_opq_write_s64(&q, 1000000 + seq);
    for (uint32_t c : {3u, 5u, 9u, 11u, 14u, 15u, 19u, 21u, 22u, 24u, 26u, 27u, 28u}) {
        etp_opq_write_xds_column(&q, c);
        etp_opq_write_u32(&q, c);
    }
    for (uint32_t c : {2u, 4u, 8u, 10u, 18u, 20u}) {
        const etp_point3d_f_t p{1.5f, -2.25f, 30.0f};
        etp_opq_write_xds_column(&q, c);
        etp_opq_write_point3d_f(&q, &p);
    }
    for (uint32_t c : {6u, 7u, 12u, 13u, 29u}) {
        etp_opq_write_xds_column(&q, c);
        etp_opq_write_f16x16(&q, 3.5f);
    }
    for (uint32_t c : {16u, 17u}) {
        const etp_point2d_t p{0.5, 0.25};
        etp_opq_write_xds_column(&q, c);
        etp_opq_write_point2d(&q, &p);
    }
    for (uint32_t c : {23u, 25u}) {
        const etp_point2d_f_t p{0.5f, 0.25f};
        etp_opq_write_xds_column(&q, c);
        etp_opq_write_point2d_f(&q, &p);
    }
    uint32_t len = 0;
    etp_opq_payload_len(&q, &len);
    const etp_header_t h{'S', 0, 0, 1285, 0, len};
    etp_opq_write_header(&q, &h);
    buf.resize(24 + len);
    return buf;
}

template <typename Message> std::vector<uint8_t> row_stream(size_t rows, Message message) {
    std::vector<uint8_t> s;
    for (size_t i = 0; i < rows; ++i) {
        auto m = message(static_cast<uint32_t>(i));
        s.insert(s.end(), m.begin(), m.end());
    }
    return s;
}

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
