// Speed of the PRP codec: a gaze-point stream package, large command responses, and the
// accumulator over a stream of frames cut into random chunks, each beside a plain memcpy of
// the same bytes as the floor. The messages run interleaved with their floor and print the
// ratio; the accumulator runs as a Google Benchmark pair after them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/common/interleave.h"
#include "foundation/prp/prp.h"

namespace {

void no_log(logging_level, void *, const char *, const char *, logging_tag_list,
            const logging_metadata *) {}
const logging_setup kLog{&no_log, 0, "bench", nullptr};

// A one-sample gaze-point stream package with transaction id 1; it is the smallest message of the
// three and runs the most times in main.
prp_message_t gaze_package() {
    prp_message_t m;
    prp_init_message(&m);
    m.transaction_id = 1;
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    m.stream_package.data.gaze_point = {123456789, true, {0.25f, 0.75f}};
    return m;
}

// Fills every list of the device-connect response to its full count, with ids 0 to count-1, and
// every text field with the same string, so the frame comes out large.
prp_message_t connect_response() {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    m.command_response.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    auto &r = m.command_response.response.device_connect;
    std::strcpy(r.build_version, "1.13.15.0_e6a2c73");
    for (prp_property_id_list_t *l : {&r.readable_properties, &r.writable_properties,
                                      &r.notification_properties, &r.enumerable_properties}) {
        l->count = PRP_PROPERTYCOUNT;
        for (uint32_t k = 0; k < l->count; ++k) l->ids[k] = prp_property_enum_t(k);
    }
    r.stream_count = PRP_STREAMCOUNT;
    for (uint32_t k = 0; k < r.stream_count; ++k) r.streams[k] = prp_stream_enum_t(k);
    r.command_count = PRP_COMMANDCOUNT;
    for (uint32_t k = 0; k < r.command_count; ++k) r.commands[k] = prp_command_enum_t(k);
    r.compound_stream_count = 3;
    // Three compound streams of eight stream ids each, ids 12 to 19.
    for (uint32_t k = 0; k < 3; ++k) {
        r.compound_streams[k].compound_stream = prp_compound_stream_enum_t(k);
        r.compound_streams[k].stream_count = 8;
        for (uint32_t j = 0; j < 8; ++j) r.compound_streams[k].streams[j] = prp_stream_enum_t(12 + j);
    }
    for (char *t : {r.device_info.serial_number, r.device_info.model, r.device_info.generation,
                    r.device_info.firmware_version, r.device_info.integration_type,
                    r.device_info.integration_id, r.device_info.calibration_version,
                    r.device_info.calibration_date, r.device_info.lot_id,
                    r.device_info_internal.platform_type, r.device_info_internal.sub_platform_type})
        std::strcpy(t, "KX9Q1-0123456789-some-device-text");
    return m;
}

// Logs retrieve: 16 files of 64 KiB.
prp_message_t logs_response(const std::vector<uint8_t> &blob) {
    // Precondition: `blob` holds at least PRP_MAX_LOG_FILES × 65536 bytes, since file k points at
    // offset k × 65536; log_blob's 16 × 65536 bytes meet this for 16 files.
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    m.command_response.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
    auto &r = m.command_response.response.logs_retrieve;
    r.file_count = PRP_MAX_LOG_FILES;
    for (uint32_t k = 0; k < r.file_count; ++k) {
        std::snprintf(r.files[k].name, sizeof r.files[k].name, "pr_log%u.txt", k);
        r.files[k].data = {blob.data() + k * 65536, 65536};
    }
    return m;
}

std::vector<uint8_t> encoded(const prp_message_t &m) {
    // A 2 MiB scratch buffer covers the largest frame here, the 1 MiB logs response plus its
    // headers; any serialize failure aborts, and the vector is then cut to the bytes written.
    std::vector<uint8_t> out(2 << 20);
    uint32_t written = 0;
    if (prp_serialize(&m, uint32_t(out.size()), out.data(), &written, kLog) != PRP_ERROR_NO_ERROR)
        std::abort();
    out.resize(written);
    return out;
}

// Serialize then deserialize, `n` times: what one message costs its sender and its receiver.
struct codec_pair {
    prp_message_t message;
    // Relies on declaration order: `message` is set by the constructor before `frame` encodes it,
    // and `buffer` and `copy` are sized from `frame` after that.
    std::vector<uint8_t> frame = encoded(message);
    std::vector<uint8_t> buffer = std::vector<uint8_t>(frame.size() + 64);
    std::vector<uint8_t> copy = std::vector<uint8_t>(frame.size());
    prp_message_t decoded{};

    explicit codec_pair(const prp_message_t &m) : message(m) {}
    void subject(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            uint32_t written = 0, consumed = 0;
            // Return values are not checked here: encoded() has already proved this message
            // serializes into `frame.size()` bytes, and `buffer` is 64 bytes larger than that.
            prp_serialize(&message, uint32_t(buffer.size()), buffer.data(), &written, kLog);
            // Makes the compiler treat the serialized bytes as written to memory, so the
            // deserialize that follows cannot be folded away.
            benchmark::ClobberMemory();
            prp_deserialize(buffer.data(), written, &decoded, &consumed, kLog);
            benchmark::DoNotOptimize(&decoded);
            benchmark::ClobberMemory();
        }
    }
    // The floor: the frame's bytes copied once.
    void floor(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(copy.data(), frame.data(), frame.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
    }
    void run(const char *name, size_t ops, int rounds) {
        char label[96];
        // The label carries the encoded size, for example "gaze-point package (N B)", with N being
        // `frame.size()`.
        std::snprintf(label, sizeof label, "%s (%zu B)", name, frame.size());
        bench_pair::run(label, [this](size_t k) { floor(k); }, [this](size_t k) { subject(k); }, ops, rounds);
    }
};

const std::vector<uint8_t> &log_blob() {
    // A single 1 MiB blob of one repeated byte, built on first use and shared by every logs
    // message.
    static std::vector<uint8_t> blob(16 * 65536, 0x5A);
    return blob;
}

// 1000 gaze frames and one 1 MiB logs frame, cut into chunks of 1 to 4096 bytes.
struct ChunkedStream {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> chunks;
    ChunkedStream() {
        std::vector<uint8_t> gaze = encoded(gaze_package());
        for (int k = 0; k < 1000; ++k) bytes.insert(bytes.end(), gaze.begin(), gaze.end());
        std::vector<uint8_t> logs = encoded(logs_response(log_blob()));
        bytes.insert(bytes.end(), logs.begin(), logs.end());
        // Seed 1 gives the same cut on every run, so results compare across runs.
        std::mt19937 rng(1);
        for (size_t at = 0; at < bytes.size();) {
            uint32_t n = 1 + rng() % 4096;
            // The last chunk is clipped to what remains: with 10 bytes left and a draw of 3000,
            // the chunk is 10 bytes and `at` reaches the end.
            if (n > bytes.size() - at) n = uint32_t(bytes.size() - at);
            chunks.push_back(n);
            at += n;
        }
    }
};

const ChunkedStream &chunked() {
    static ChunkedStream s;
    return s;
}

void *bench_alloc(void *, size_t n) { return std::malloc(n); }
void bench_free(void *, void *p) { std::free(p); }

void BM_AccumulatorStream(benchmark::State &state) {
    const ChunkedStream &s = chunked();
    static prp_message_t m;
    for (auto _ : state) {
        prp_accumulator_t acc;
        // A fresh accumulator for each iteration, using malloc and free through the two hooks
        // above, so each pass starts empty.
        prp_accumulator_init(&acc, {nullptr, &bench_alloc, &bench_free});
        size_t at = 0;
        for (uint32_t n : s.chunks) {
            prp_accumulator_add_data(&acc, s.bytes.data() + at, n);
            at += n;
            uint32_t consumed = 0;
            // After each chunk, it decodes and consumes whole messages from the front of the
            // accumulator until deserialize no longer succeeds; the bytes left stay for the next
            // chunk to complete.
            while (prp_deserialize(acc.buffer, acc.size, &m, &consumed, kLog) == PRP_ERROR_NO_ERROR)
                prp_accumulator_consume_data(&acc, consumed);
        }
        // Releases the accumulator's buffer before the next iteration creates another.
        prp_accumulator_term(&acc);
        benchmark::DoNotOptimize(&m);
    }
    // Throughput counts the whole stream once per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.bytes.size()));
}

void BM_AccumulatorMemcpyFloor(benchmark::State &state) {
    const ChunkedStream &s = chunked();
    std::vector<uint8_t> sink(2 << 20);
    for (auto _ : state) {
        size_t at = 0, held = 0;
        for (uint32_t n : s.chunks) {
            // Each chunk is copied once into a bounded 2 MiB sink. `held` goes back to 0 when the
            // next chunk would run past the end, so the floor never grows a buffer the way an
            // accumulator might.
            if (held + n > sink.size()) held = 0;
            std::memcpy(sink.data() + held, s.bytes.data() + at, n);
            held += n;
            at += n;
        }
        benchmark::DoNotOptimize(sink.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.bytes.size()));
}

} // namespace

BENCHMARK(BM_AccumulatorStream);
BENCHMARK(BM_AccumulatorMemcpyFloor);

int main(int argc, char **argv) {
    // The default is 21 rounds, unless the arguments give another count.
    const int rounds = bench_pair::rounds_from(argc, argv, 21);
    std::printf("PRP serialize + deserialize against a memcpy of the frame (medians of interleaved rounds)\n");
    // Operation counts fall as frames grow, so each pair runs for a comparable time.
    codec_pair(gaze_package()).run("gaze-point package", 2000000, rounds);
    codec_pair(connect_response()).run("device-connect response", 100000, rounds);
    // Logs: the serializer copies the files into the frame and the decoder points into it, so
    // the pair copies the bytes once, as the memcpy does.
    codec_pair(logs_response(log_blob())).run("logs response, 16 files of 64 KiB", 200, rounds);
    // Runs after the interleaved pairs, so the Google Benchmark accumulator pair prints last.
    bench_pair::run_google_benchmarks(argc, argv);
    return 0;
}
