// Speed of the tracker's receive path: a full gaze row converted to its record, and gaze rows
// carried as bytes through the tracker object's queues, parser and converter to the callback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/tracker/tracker_deliver.h"
#include "runtime/tracker/tracker_usb_zvp.h"
#include "tests/support/fake_usbman/fake_usbman.h"
#include "tests/support/simtracker/sim_wire.h"

namespace {

// A gaze row with every column the record uses.
std::vector<zvp_column_t> full_gaze_row() {
    std::vector<zvp_column_t> row;
    auto add = [&](uint32_t id, uint32_t type) {
        zvp_column_t c{};
        c.column_id = id;
        c.value.type = type;
        row.push_back(c);
    };
    add(1, ZVP_FIELD_S64);
    for (uint32_t eye : {2u, 8u}) {
        add(eye, ZVP_FIELD_POINT3);
        add(eye + 1, ZVP_FIELD_POINT3);
        add(eye + 2, ZVP_FIELD_POINT3);
        add(eye + 3, ZVP_FIELD_POINT2);
        add(eye + 4, ZVP_FIELD_FLOAT);
        add(eye + 5, ZVP_FIELD_U32);
    }
    for (uint32_t id : {14u, 17u, 20u, 21u, 22u, 27u}) add(id, ZVP_FIELD_U32);
    add(23, ZVP_FIELD_POINT3);
    add(24, ZVP_FIELD_POINT3);
    add(28, ZVP_FIELD_POINT2);
    return row;
}

int take_gaze(void *user, const tracker_gaze_data_t *g) {
    benchmark::DoNotOptimize(g->timestamp_us);
    ++*static_cast<std::atomic<uint64_t> *>(user);
    return 1;
}

void BM_ConvertGazeRow(benchmark::State &state) {
    auto columns = full_gaze_row();
    zvp_field_t row{};
    row.type = ZVP_FIELD_ROW;
    row.value.list.count = uint32_t(columns.size());
    row.value.list.items.row = columns.data();
    zvp_message_t m{};
    m.kind = ZVP_PACKET_STREAM_DATA;
    m.stream_type = 1;
    m.field_count = 1;
    m.fields = &row;
    std::atomic<uint64_t> delivered{0};
    tracker_config_t config{};
    config.user = &delivered;
    config.on_gaze_data = take_gaze;
    for (auto _ : state) benchmark::DoNotOptimize(deliver_stream_data(m, config));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ConvertGazeRow);

// Encoded gaze rows handed to the tracker as received USB data, `batch` rows per record.
void BM_GazeRowsThroughTheTracker(benchmark::State &state) {
    const size_t batch = size_t(state.range(0));
    sim::writer fields;
    fields.row(13);
    fields.column(1);
    fields.s64(1);
    for (uint32_t eye : {2u, 8u}) {
        for (uint32_t k = 0; k < 3; ++k) {
            fields.column(eye + k);
            fields.point3d(1, 2, 3);
        }
        fields.column(eye + 3);
        fields.point2d(.5, .5);
        fields.column(eye + 4);
        fields.fixed16(3.5f);
        fields.column(eye + 5);
        fields.u32(0);
    }
    auto one = sim::message(sim::kind_stream, 0, 1280, 0, fields.bytes);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < batch; ++i) bytes.insert(bytes.end(), one.begin(), one.end());

    struct device : fake_usbman::device {
        using fake_usbman::device::device;
        void on_write(const uint8_t *b, size_t n) override {
            const sim::header h = sim::read_header(b);
            sim::writer w;
            if (h.id == 1000) w.u32(0x10008);
            auto reply = sim::message(sim::kind_response, h.transaction, h.id, 0, w.bytes);
            deliver(reply.data(), reply.size());
        }
    } dev(9);
    std::atomic<uint64_t> delivered{0};
    tracker_config_t config{};
    std::snprintf(config.url, sizeof config.url, "qivra-usbzvp://9");
    config.user = &delivered;
    config.on_gaze_data = take_gaze;
    std::unique_ptr<max_align_t[]> memory(new max_align_t[tracker_object_size() / sizeof(max_align_t) + 1]);
    tracker_t *tracker = nullptr;
    if (tracker_create(&tracker, &config, nullptr, nullptr, memory.get(), tracker_object_size(), nullptr, nullptr, nullptr)) {
        state.SkipWithError("no tracker");
        return;
    }
    uint64_t sent = 0;
    for (auto _ : state) {
        dev.deliver(bytes.data(), bytes.size());
        sent += batch;
    }
    while (delivered.load() < sent) std::this_thread::yield();
    state.SetItemsProcessed(int64_t(sent));
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
    tracker_destroy(tracker);
    fake_usbman::flush();
}
// Wall time: the reader side waits for free queue blocks while the tracker thread catches up.
BENCHMARK(BM_GazeRowsThroughTheTracker)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
