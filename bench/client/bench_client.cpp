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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The floor: the same records handed to the same callback through a function pointer.
double floor_round(const std::vector<qivra_gaze_point_t> &records, counter *c) {
    qivra_gaze_point_callback_t volatile callback = on_gaze;
    auto start = clock_type::now();
    for (const qivra_gaze_point_t &r : records)
        callback(&r, c);
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / records.size();
}

double decode_round(const std::vector<uint8_t> &frames, qivra_device_t *device, prp_message_t *message) {
    const logging_setup log{no_log, 0, "bench", nullptr};
    auto start = clock_type::now();
    uint32_t offset = 0;
    for (int i = 0; i < records_per_round; ++i) {
        uint32_t consumed = 0;
        prp_deserialize(frames.data() + offset, uint32_t(frames.size() - offset), message, &consumed, log);
        offset += consumed;
        qivra_device::device_stream_data_callback(message->stream_package.stream, &message->stream_package.data,
                                                  device);
    }
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / records_per_round;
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

int main() {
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

    std::vector<double> floor_ns, decode_ns, process_ns;
    for (int r = 0; r < rounds; ++r) {
        floor_ns.push_back(floor_round(records, &delivered));
        decode_ns.push_back(decode_round(frames, device, message.get()));
        process_ns.push_back(process_round(server, device, &delivered, batch));
    }
    const double f = median(floor_ns), d = median(decode_ns), p = median(process_ns);
    std::printf("floor: bare function-pointer call   %8.2f ns/record\n", f);
    std::printf("decode + dispatch from bytes held   %8.2f ns/record  %6.1fx floor (limit 50x)\n", d, d / f);
    std::printf("process_callbacks from socket bytes %8.2f ns/record  %6.1fx floor (limit 70x)\n", p, p / f);
    qivra_device_destroy(device);
    qivra_api_destroy(api);
    return 0;
}
