// The client library's receive path from a runtime: a scripted runtime (the fake PRP server)
// offers every stream, an application's device subscribes to every stream family through the
// public interface, and each input is bytes the runtime sends on the subscription channel
// (fuzz/prp_records.h: one record per write, read boundaries where the records' cuts say). The
// application's processing decodes them and hands each record to its callback, which reads it
// whole (and the bytes it points to). The flags byte is the application allocator's budget for
// the input: 0 never fails, n fails every allocation after the first n - 1.
//
// What every input must keep, or the rig aborts:
// - whole delivery decides: bytes that decode frame by frame to the end deliver the rig's closing
//   package (a custom stream package with the input's number) without a processing failure,
//   unless an allocation failed; bytes that are no frames end in a processing failure, never in
//   the closing package; a frame cut short at the end stays held, and nothing fails for it;
// - the allocator frees only blocks it handed out, and a device closed after a failure or a
//   held frame leaves it holding what it held before the device was opened.
//
// Seeds: QIVRA_WRITE_SEEDS=<dir> makes the libFuzzer build write its seed inputs there and exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "client/prp/prp_client.h"
#include "client/core/device.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/prp_records.h"
#include "fuzz/rig_allocator.h"
#include "qivra/qivra.h"
#include "tests/support/fakeprp/fake_prp_server.h"

namespace {

constexpr uint32_t k_closing_stream = 0x5e71u;
// Processing rounds one input may take before the rig calls it hung (each waits at most 100 ms,
// and returns at once when bytes are there).
constexpr int k_rounds = 600;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_client_receive: %s\n", what);
    std::abort();
}

// The application's allocator: the rig's, failing past a budget.
struct budget_allocator {
    fuzz_rig::allocator heap;
    long left = -1; // allocations still allowed; -1: no limit
    bool failed = false;

    static void *alloc(void *user, size_t size) {
        auto *self = static_cast<budget_allocator *>(user);
        if (self->left == 0) {
            self->failed = true;
            return nullptr;
        }
        if (self->left > 0) --self->left;
        return fuzz_rig::allocator::alloc(&self->heap, size);
    }
    static void free(void *user, void *block) { fuzz_rig::allocator::free(&static_cast<budget_allocator *>(user)->heap, block); }
};

volatile uint64_t sink;

uint64_t touch(const void *data, size_t size) {
    uint64_t sum = 0;
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; p != nullptr && i < size; ++i) sum += p[i];
    return sum;
}

// Every family's callback reads its record whole.
template <typename Record> void read_record(const Record *record, void *) { sink = sink + touch(record, sizeof *record); }

struct rig;
rig *the;

struct rig {
    budget_allocator allocator;
    std::unique_ptr<fakeprp::server> server;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;
    uint64_t input_number = 0;
    bool closed_seen = false;
    size_t baseline = 0; // blocks of the context alone

    rig() {
        fakeprp::server::options o;
        server = std::make_unique<fakeprp::server>(o);
        if (!server->ok()) fail("the scripted runtime did not start");
        server->edit([](fakeprp::device_model &m) { fakeprp::server::offer_all(m.connect); });
        const qivra_custom_alloc_t a{&allocator, budget_allocator::alloc, budget_allocator::free};
        if (qivra_api_create(&api, &a, nullptr) != QIVRA_ERROR_NO_ERROR) fail("no context");
        baseline = allocator.heap.live();
        open();
    }

    void open() {
        if (qivra_device_create(api, server->url().c_str(), &device) != QIVRA_ERROR_NO_ERROR) fail("no device");
        int refused = 0, made = 0;
        auto must = [&](qivra_error_t e) {
            ++made;
            if (e != QIVRA_ERROR_NO_ERROR && refused == 0) refused = made;
        };
        must(qivra_gaze_point_subscribe(device, read_record<qivra_gaze_point_t>, nullptr));
        must(qivra_gaze_origin_subscribe(device, read_record<qivra_gaze_origin_t>, nullptr));
        must(qivra_eye_position_normalized_subscribe(device, read_record<qivra_eye_position_normalized_t>, nullptr));
        must(qivra_head_pose_subscribe(device, read_record<qivra_head_pose_t>, nullptr));
        must(qivra_user_position_guide_subscribe(device, read_record<qivra_user_position_guide_t>, nullptr));
        must(qivra_secondary_camera_image_subscribe(
            device,
            [](const qivra_secondary_camera_image_t *image, void *) {
                sink = sink + touch(image, sizeof *image) + touch(image->data, image->data_size);
            },
            nullptr));
        must(qivra_user_presence_subscribe(
            device, [](qivra_user_presence_status_t status, int64_t at, void *) { sink = sink + uint64_t(status) + uint64_t(at); },
            nullptr));
        must(qivra_notifications_subscribe(device, read_record<qivra_notification_t>, nullptr));
        must(qivra_gaze_data_subscribe(device, read_record<qivra_gaze_data_t>, nullptr));
        must(qivra_wearable_data_subscribe(device, read_record<qivra_wearable_data_t>, nullptr));
        must(qivra_wearable_foveated_gaze_subscribe(device, read_record<qivra_wearable_foveated_gaze_t>, nullptr));
        must(qivra_image_collection_subscribe(
            device,
            [](const qivra_image_collection_t *images, void *) {
                sink = sink + touch(images, sizeof *images) + touch(images->data, images->data_size);
            },
            nullptr));
        must(qivra_low_frequency_head_position_subscribe(device, read_record<qivra_low_frequency_head_t>, nullptr));
        must(qivra_low_frequency_head_rotation_subscribe(device, read_record<qivra_low_frequency_head_t>, nullptr));
        must(qivra_multiple_faces_position_subscribe(device, read_record<qivra_multiple_faces_position_t>, nullptr));
        must(qivra_wearable_limited_image_subscribe(
            device,
            [](const qivra_wearable_limited_image_t *image, void *) {
                sink = sink + touch(image, sizeof *image) + touch(image->first_data, image->first_size) +
                       touch(image->second_data, image->second_size);
            },
            nullptr));
        for (uint32_t id : {0u, 1u, 7u})
            must(qivra_custom_stream_subscribe(device, custom, id, nullptr));
        must(qivra_custom_stream_subscribe(device, closing, k_closing_stream, nullptr));
        if (refused != 0) {
            std::fprintf(stderr, "subscription %d of %d\n", refused, made);
            fail("a subscription was refused");
        }
        if (!server->wait_subscribers(1)) fail("the device's subscription channel never reached the runtime");
    }

    // The device destroyed, the context holds what it held before the device, and the runtime
    // has let go of the device's subscription channel (its bytes go to every one it holds).
    void close() {
        if (qivra_device_destroy(device) != QIVRA_ERROR_NO_ERROR) fail("the device did not close");
        device = nullptr;
        if (allocator.heap.live() != baseline) {
            std::fprintf(stderr, "blocks %zu (before the device: %zu)\n", allocator.heap.live(), baseline);
            fail("the device left blocks of the application's allocator behind");
        }
        for (int round = 0; server->subscribers() != 0; ++round) {
            if (round == 20000) fail("the runtime kept the closed device's subscription channel");
            usleep(1000);
        }
    }

    static void custom(const qivra_custom_stream_data_t *data, void *) {
        sink = sink + touch(data, sizeof *data) + touch(data->data, data->size);
    }
    static void closing(const qivra_custom_stream_data_t *data, void *) {
        uint64_t number = 0;
        if (data->size == sizeof number) std::memcpy(&number, data->data, sizeof number);
        if (number == the->input_number) the->closed_seen = true;
    }
};

std::vector<uint8_t> closing_frame(uint64_t number) {
    static uint8_t bytes[8];
    std::memcpy(bytes, &number, sizeof bytes);
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
    m.stream_package.data.custom = {k_closing_stream, {bytes, sizeof bytes}};
    return fuzz_prp::frame_of(m);
}

enum class outcome { delivered, refused, held };

// What a decoder that gets every byte at once makes of the stream, and the bytes a cut-short
// last frame leaves held.
outcome judge(const std::vector<uint8_t> &stream, size_t *held) {
    static prp_message_t message;
    static const logging_setup quiet{[](logging_level, void *, const char *, const char *, logging_tag_list,
                                        const logging_metadata *) {},
                                     0, "fuzz", nullptr};
    size_t at = 0;
    while (at < stream.size()) {
        uint32_t consumed = 0;
        const prp_error_t e = prp_deserialize(&stream[at], uint32_t(stream.size() - at), &message, &consumed, quiet);
        if (e == PRP_ERROR_NEED_MORE_DATA) {
            *held = stream.size() - at;
            return outcome::held;
        }
        if (e != PRP_ERROR_NO_ERROR) return outcome::refused;
        at += consumed;
    }
    *held = 0;
    return outcome::delivered;
}

rig &the_rig() {
    static rig *r = the = new rig;
    return *r;
}

void write_seeds(const char *dir);

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_write_seeds_when_asked(write_seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rig &r = the_rig();
    const fuzz_prp::input in = fuzz_prp::parse(data, size);
    ++r.input_number;
    r.closed_seen = false;

    // The bytes as the runtime writes them: each record's bytes up to its cut end a write.
    std::vector<std::vector<uint8_t>> writes;
    std::vector<uint8_t> stream, pending;
    const size_t count = std::min(in.records.size(), fuzz_prp::max_records);
    for (size_t i = 0; i < count; ++i) {
        const fuzz_prp::record &rec = in.records[i];
        const size_t cut = fuzz_prp::cut_offset(rec);
        pending.insert(pending.end(), rec.bytes.begin(), rec.bytes.begin() + long(cut));
        writes.push_back(pending);
        pending.assign(rec.bytes.begin() + long(cut), rec.bytes.end());
        stream.insert(stream.end(), rec.bytes.begin(), rec.bytes.end());
    }
    size_t held = 0;
    outcome expected = judge(stream, &held);
    // Bytes that decode to their end close with the rig's package.
    if (expected == outcome::delivered) {
        const std::vector<uint8_t> closing = closing_frame(r.input_number);
        pending.insert(pending.end(), closing.begin(), closing.end());
    }
    writes.push_back(pending);

    r.allocator.left = in.flags == 0 ? -1 : long(in.flags) - 1;
    r.allocator.failed = false;
    for (const std::vector<uint8_t> &w : writes)
        if (!w.empty()) r.server->push_bytes(w);
    bool failed = false;
    for (int round = 0;; ++round) {
        if (round == k_rounds) fail("processing neither delivered the closing package, nor failed, nor held the cut frame");
        qivra_wait_for_callbacks(1, &r.device);
        if (qivra_device_process_callbacks(r.device) != QIVRA_ERROR_NO_ERROR) {
            failed = true;
            break;
        }
        if (r.closed_seen) break;
        // Processing runs on this thread: the held bytes are read between its calls.
        if (expected == outcome::held && r.device->client->subscription_accumulator.size == held) break;
    }
    r.allocator.left = -1;
    if (!r.allocator.failed) {
        if (expected == outcome::delivered && failed) fail("bytes that decode to their end failed processing");
        if (expected == outcome::refused && !failed) fail("bytes that are no frames were taken");
        if (expected == outcome::held && failed) fail("a frame cut short at the end failed processing");
    }
    if (r.closed_seen && expected != outcome::delivered) fail("the closing package came through bytes that are no frames");
    // A failed processing leaves the device lost; a cut frame leaves bytes held. Both start over.
    if (failed || expected == outcome::held) {
        r.close();
        r.open();
    }
    return 0;
}

FUZZ_PRP_MUTATORS(1)

// ---- seeds ----

namespace {

void write_seeds(const char *dir) {
    auto write = [dir](const std::string &name, const fuzz_prp::input &in) { fuzz_prp::write_seed(dir, name, in); };
    auto record = [](const prp_message_t &m, uint16_t cut = 0) {
        fuzz_prp::record r;
        r.cut = cut;
        r.bytes = fuzz_prp::frame_of(m);
        if (r.bytes.empty()) fail("a seed message does not encode");
        return r;
    };
    static const uint8_t blob[64] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8};
    // One package of every stream, whole and read 12 bytes in; then all of them with the
    // allocator failing at a few points.
    fuzz_prp::input all{0, {}};
    for (uint32_t s = 0; s < PRP_STREAMCOUNT; ++s) {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        m.stream_package.stream = prp_stream_enum_t(s);
        prp_stream_union_t &d = m.stream_package.data;
        switch (m.stream_package.stream) {
        case PRP_STREAM_ENUM_CUSTOM: d.custom = {7, {blob, sizeof blob}}; break;
        case PRP_STREAM_ENUM_IMAGE_COLLECTION: d.image_collection.data = {blob, sizeof blob}; break;
        case PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE:
            d.wearable_limited_image.first = {blob, sizeof blob};
            d.wearable_limited_image.second = {blob, 16};
            break;
        case PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE: d.secondary_camera_image.data = {blob, sizeof blob}; break;
        default: break;
        }
        if (fuzz_prp::frame_of(m).empty()) continue;
        const std::string name = "stream-" + std::to_string(s);
        write(name, {0, {record(m)}});
        write(name + "-cut-12", {0, {record(m, 12)}});
        all.records.push_back(record(m));
    }
    for (uint32_t c = 0; c < PRP_COMPOUNDSTREAMCOUNT; ++c) {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
        m.compound_stream_package.compound_stream = prp_compound_stream_enum_t(c);
        if (fuzz_prp::frame_of(m).empty()) continue;
        write("compound-" + std::to_string(c), {0, {record(m)}});
        all.records.push_back(record(m));
    }
    {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
        m.property_notification.property = PRP_PROPERTY_ENUM_CALIBRATION_ID;
        write("notification", {0, {record(m)}});
        all.records.push_back(record(m));
    }
    write("every-package", all);
    for (uint8_t budget : {1, 2, 5})
        write("every-package-allocations-" + std::to_string(budget), {budget, all.records});
    fuzz_prp::record junk;
    const char garbage[] = "GET / HTTP/1.0\r\n\r\n";
    junk.bytes.assign(garbage, garbage + sizeof garbage - 1);
    write("garbage", {0, {junk}});
}

} // namespace
