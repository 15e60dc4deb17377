// Cost of one gaze record on its way to the application's callback, against the floor of a bare
// call through a function pointer over the same records, measured in alternating rounds:
//   decode + dispatch  - a serialized gaze package held in memory is decoded and turned into the
//                        public record on the application's clock, then the callback runs;
//   process_callbacks  - qivra_device_process_callbacks reads a batch of packages from the
//                        subscription socket (a scripted runtime sent them) and delivers them.
// Prints the medians and the ratios to the floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/common/interleave.h"
#include "client/core/device.h"
#include "tests/support/fakeprp/fake_prp_server.h"

namespace {

constexpr int records_per_round = 256;
constexpr int rounds = 41;

using clock_type = std::chrono::steady_clock;

void no_log(logging_level, void *, const char *, const char *, logging_tag_list, const logging_metadata *) {}

struct counter {
    int64_t records = 0;
    float sum = 0;
};

void on_gaze(const qivra_gaze_point_t *point, void *user) {
    auto *c = static_cast<counter *>(user);
    ++c->records;
    c->sum += point->position_xy[0];
}

prp_message_t gaze_package(int64_t time_us) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    m.stream_package.data.gaze_point = {time_us, true, {0.25f, 0.75f}};
    return m;
}

// The floor: the same records handed to the same callback through a function pointer.
void floor_calls(const std::vector<qivra_gaze_point_t> &records, counter *c, size_t n) {
    qivra_gaze_point_callback_t volatile callback = on_gaze;
    for (size_t i = 0; i < n; ++i)
        callback(&records[i % records.size()], c);
}

double floor_round(const std::vector<qivra_gaze_point_t> &records, counter *c) {
    auto start = clock_type::now();
    floor_calls(records, c, records.size());
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / records.size();
}

// Decodes the held frames in turn (starting over at the end) and dispatches each record.
void decode_and_dispatch(const std::vector<uint8_t> &frames, qivra_device_t *device, prp_message_t *message,
                         size_t n) {
    const logging_setup log{no_log, 0, "bench", nullptr};
    uint32_t offset = 0;
    for (size_t i = 0; i < n; ++i) {
        if (offset >= frames.size())
            offset = 0;
        uint32_t consumed = 0;
        prp_deserialize(frames.data() + offset, uint32_t(frames.size() - offset), message, &consumed, log);
        offset += consumed;
        qivra_device::device_stream_data_callback(message->stream_package.stream, &message->stream_package.data,
                                                  device);
    }
}

double process_round(fakeprp::server &server, qivra_device_t *device, counter *c,
                     const std::vector<prp_message_t> &batch) {
    const int64_t target = c->records + records_per_round;
    server.push(batch, fakeprp::push_shape::coalesced);
    // Untimed: wait until the batch's first bytes are readable.
    while (qivra_wait_for_callbacks(1, &device) != QIVRA_ERROR_NO_ERROR) {
    }
    auto start = clock_type::now();
    while (c->records < target)
        qivra_device_process_callbacks(device);
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / records_per_round;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds_wanted = bench_pair::rounds_from(argc, argv, rounds);
    fakeprp::server server;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;
    if (!server.ok() || qivra_api_create(&api, nullptr, nullptr) != QIVRA_ERROR_NO_ERROR ||
        qivra_device_create(api, server.url().c_str(), &device) != QIVRA_ERROR_NO_ERROR) {
        std::fprintf(stderr, "bench_client: no scripted runtime\n");
        return 1;
    }
    counter delivered;
    if (qivra_gaze_point_subscribe(device, on_gaze, &delivered) != QIVRA_ERROR_NO_ERROR) {
        std::fprintf(stderr, "bench_client: subscribe failed\n");
        return 1;
    }

    std::vector<prp_message_t> batch;
    std::vector<uint8_t> frames;
    std::vector<qivra_gaze_point_t> records;
    const logging_setup log{no_log, 0, "bench", nullptr};
    for (int i = 0; i < records_per_round; ++i) {
        batch.push_back(gaze_package(1000 + i));
        uint8_t frame[256];
        uint32_t written = 0;
        prp_serialize(&batch.back(), sizeof frame, frame, &written, log);
        frames.insert(frames.end(), frame, frame + written);
        records.push_back({1000 + i, 1, {0.25f, 0.75f}});
    }
    auto message = std::make_unique<prp_message_t>();

    std::printf("a gaze record to the application's callback against a bare function-pointer call\n");
    bench_pair::run(
        "decode + dispatch from bytes held (limit 50x)",
        [&](size_t n) { floor_calls(records, &delivered, n); },
        [&](size_t n) { decode_and_dispatch(frames, device, message.get(), n); }, 64 * records_per_round,
        rounds_wanted);

    // The batch is sent before the timed part, so this pair keeps its own rounds.
    std::vector<double> floor_ns, process_ns, ratios;
    for (int r = 0; r < rounds_wanted; ++r) {
        floor_ns.push_back(floor_round(records, &delivered));
        process_ns.push_back(process_round(server, device, &delivered, batch));
        ratios.push_back(process_ns.back() / floor_ns.back());
    }
    std::printf("%-52s floor %11.1f ns  subject %11.1f ns  ratio %6.2fx  (rounds %d)\n",
                "process_callbacks from socket bytes (limit 70x)", bench_pair::median(floor_ns),
                bench_pair::median(process_ns), bench_pair::median(ratios), rounds_wanted);
    qivra_device_destroy(device);
    qivra_api_destroy(api);
    return 0;
}
