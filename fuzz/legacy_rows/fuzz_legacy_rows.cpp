// Fuzzes what an older tracker can send the client: byte 0 picks the path.
// - Even: the rest goes through the command connection's receive path in chunks (byte 1 gives
//   the chunk size), with a request awaiting id 1, every receiver set and reading each record
//   and image it is given and every text and blob of the captured answer (from the response
//   area or, when it does not fit, the overflow buffer); then once more as the owner's read
//   path, with no request waiting.
//   Even inputs also go through the older trackers' platform module: its receivers take what the
//   client decodes and its tick delivers it to a subscriber of every stream. There byte 0's bits
//   1-3 pick the clock offset the owner's processing gives (from a table that holds the ends of
//   the range, so stamps moved by it saturate and the device time of now, taken back by it,
//   does too), and bit 4 gives the module a lumora service (a simulated one on its own thread,
//   for the whole campaign): its connect is begun as a reconnect of the tracker begins it, and
//   every tick takes it further. With the service, bit 5 closes the service's connections after
//   the first chunk (the tick finds it lost and, its retry time moved past, connects it anew),
//   bit 6 has the service push the input's bytes on its subscription channel (no lumora
//   messages: the service is lost as unreadable), and bit 7 has it push a head pose each chunk.
// - Odd: the rest goes through the timesync answer framing, as a byte stream (bit 1 clear, in
//   pieces of byte 1's size) or as datagrams.
#include "fuzz/fuzz_target.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/context/api_context.h"
#include "client/legacy/platmod_legacy_internal.h"
#include "client/legacy/tracker_internal.h"
#include "fuzz/lmsp/counted_allocator.h"
#include "tests/support/lumorasim/lumora_sim.h"

namespace {

void touch(const void *data, size_t size) {
    volatile uint8_t sum = 0;
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i) sum = sum + p[i];
}

template <class R>
int take(void *, const R *r) {
    touch(r, sizeof *r);
    return 1;
}
template <class R>
int take_image(void *, const R *r, const void *image) {
    touch(r, sizeof *r);
    touch(image, r->image_size);
    return 1;
}
int take_custom(void *, const tracker_custom_data_t *r) {
    touch(r->data, r->size);
    return 1;
}

tracker_config_t config() {
    tracker_config_t c{};
    c.gaze_data_receiver = take<tracker_gaze_data_t>;
    c.presence_receiver = take<tracker_presence_data_t>;
    c.image_receiver = take_image<tracker_image_data_t>;
    c.clean_ir_receiver = take_image<tracker_clean_ir_data_t>;
    c.wearable_receiver = take<tracker_wearable_data_t>;
    c.diagnostics_image_receiver = take_image<tracker_diagnostics_image_data_t>;
    c.digital_syncport_receiver = take<tracker_digital_syncport_data_t>;
    c.notification_receiver = take<tracker_notification_t>;
    c.image_collection_receiver = take_image<tracker_image_collection_t>;
    c.custom_stream_receiver = take_custom;
    return c;
}

void feed(tracker_t *t, const uint8_t *data, size_t size, size_t chunk, bool awaiting) {
    for (size_t at = 0; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        bool refused = false;
        tracker_internal::receive_chunk(t, data + at, unsigned(n), 1, awaiting, "fuzz", &refused);
        if (refused) return;
    }
    const tracker_response_t &r = t->response;
    if (!r.captured) return;
    // A captured answer is readable whole, wherever its fields point.
    for (uint32_t i = 0; i < r.message.field_count; ++i) {
        const zvp_field_t &f = r.message.fields[i];
        if (f.type == ZVP_FIELD_BLOB) touch(f.value.blob.data, size_t(f.value.blob.size));
        if (f.type == ZVP_FIELD_STRING && f.value.text) touch(f.value.text, std::strlen(f.value.text));
        if (f.type == ZVP_FIELD_STRING_VECTOR)
            for (uint32_t k = 0; k < f.value.list.count; ++k)
                touch(f.value.list.items.texts[k], std::strlen(f.value.list.items.texts[k]));
    }
}

// ---- the module on what the client decoded ----

void *module_alloc_fn(void *, size_t size) { return std::malloc(size); }
void module_free_fn(void *, void *block) { std::free(block); }

template <class R>
void sink(const R *r, void *) {
    touch(r, sizeof *r);
}
void sink_value(uint32_t, void *) {}
void sink_sync_port(uint32_t, int64_t, int64_t, void *) {}
void sink_collection(const platmod_stream_image_collection_t *r, void *) {
    touch(r, sizeof *r);
    touch(r->data, r->data ? r->data_size : 0);
}
void sink_custom(const platmod_stream_custom_t *r, void *) { touch(r->data, r->data ? r->size : 0); }

// The clock offsets byte 0's bits 1-3 pick: the first is the one every older input had.
constexpr int64_t k_offsets[8] = {1000, INT64_MAX, INT64_MIN, -1000, INT64_MAX - 1000000, INT64_MIN + 1000000,
                                  int64_t(1) << 62, 0};
constexpr uint8_t with_service = 0x10, service_closes = 0x20, service_pushes_input = 0x40, service_pushes_poses = 0x80;
// Pushes of the service per input: each is a round trip to the service's thread.
constexpr int k_service_pushes = 16;
// Tries the ticks make of a service that is away, before the chunks and after them.
constexpr int k_service_retries = 2;
// Ticks (each with a short pause for the service's thread) that give the service its chance to
// come before the chunks, and to go and come back after them.
constexpr int k_settle_ticks = 256;

// The application's context the service client allocates through, and the simulated service:
// both live for the campaign.
struct service_rig {
    qivra_api_t *api = nullptr;
    long context_blocks = 0;
    std::unique_ptr<lumorasim::service> sim;

    service_rig() {
        static const qivra_custom_alloc_t alloc{nullptr, &fuzz_lmsp::counted_malloc, &fuzz_lmsp::counted_free};
        if (internal_api_context_create(&api, &alloc, nullptr) != QIVRA_ERROR_NO_ERROR) std::abort();
        context_blocks = fuzz_lmsp::live_blocks;
        sim = std::make_unique<lumorasim::service>("qivra-fuzz-legacy-service-" + std::to_string(getpid()));
        if (!sim->ok()) std::abort();
    }
};

service_rig &the_service() {
    static service_rig *r = new service_rig;
    return *r;
}

// The module's service client stands against the simulated service, as a start makes it, and
// its first connect is begun as a reconnect of the tracker begins one (the tick takes it on).
void give_service(platmod_t *m, service_rig &r) {
    using namespace platmod_legacy;
    m->api = r.api;
    m->sif = sif_context_create(4, 0, 0, m->sif_storage, sizeof m->sif_storage);
    if (m->sif == nullptr || (m->service_mutex = sif_mutex_create(m->sif)) == nullptr) std::abort();
    m->service_retry_interval_us = 1000000;
    if (services_internal::setup_with_url(r.api, &m->service, m->url, r.sim->url().c_str(), receive_headpose_service,
                                          nullptr) != 0)
        std::abort();
    m->service_ready = true;
    service_reconnect(m);
}

void drive_module(const uint8_t *data, size_t size, size_t chunk, uint8_t mode) {
    using namespace platmod_legacy;
    alignas(platmod_t) static unsigned char block[sizeof(platmod_t)];
    platmod_legacy_create_config create{nullptr, nullptr, module_alloc_fn, module_free_fn, "qivra-zvp://fuzz", "fuzz",
                                        block, sizeof block};
    platmod_t *m = nullptr;
    if (platmod_create(&m, &create) != PLATMOD_ERROR_NO_ERROR) std::abort();
    const int64_t offset_us = k_offsets[(mode >> 1) & 7];
    service_rig *service = (mode & with_service) != 0 ? &the_service() : nullptr;
    // The service's connect and loss take their course: until it is up (and, when the input
    // troubled it, lost and back), a lost one tried again at once a few times.
    const bool troubled = (mode & (service_closes | service_pushes_input)) != 0;
    auto settle_service = [&](bool after_trouble) {
        bool lost_seen = false;
        for (int tick = 0, retries = 0; service != nullptr && tick < k_settle_ticks; ++tick) {
            const bool up = service_up(m);
            lost_seen = lost_seen || !up;
            if (up && (lost_seen || !after_trouble)) return;
            if (!up && !m->service_connecting && retries++ < k_service_retries)
                advance_service_clock(m, m->service_retry_interval_us);
            platmod_process(m, offset_us);
            usleep(50);
        }
    };
    if (service != nullptr) {
        give_service(m, *service);
        settle_service(false);
    }
    reset_filters(m);
    const tracker_display_area_t area{{0, 1, 0}, {2, 1, 0}, {0, 0, 0}};
    display_area_to_transform(area, m->state.display_transform);
    m->presence_source = SOURCE_DERIVED;
    m->sync_port_source = SOURCE_DERIVED;
    const auto any = [](auto f) { return reinterpret_cast<any_callback_t>(f); };
    const any_callback_t streams[STREAM_COUNT] = {
        any(sink<platmod_stream_head_pose_t>),          any(sink<platmod_stream_gaze_point_t>),
        any(sink<platmod_stream_advanced_gaze_t>),      any(sink<platmod_stream_gaze_origin_t>),
        any(sink<platmod_stream_gaze_origin_t>),        any(sink<platmod_stream_user_presence_t>),
        any(sink<platmod_compound_stream_wearable_t>),  any(sink_custom),
        any(sink_collection),                           any(sink<platmod_stream_diagnostics_image_t>),
        any(sink_sync_port),                            any(sink<qivra_gaze_raw_t>),
        any(sink<qivra_foveated_rendering_gaze_point_t>), any(sink<qivra_image_t>),
        any(sink<qivra_clean_ir_image_t>),              any(sink<qivra_notification_t>)};
    for (uint32_t i = 0; i < STREAM_COUNT; ++i) set_slot(m, m->streams[i], streams[i], nullptr);
    for (slot_t &p : m->properties) set_slot(m, p, any(sink_value), nullptr);
    set_slot(m, m->properties[PROP_DISPLAY_AREA], any(sink<platmod_display_area_t>), nullptr);
    set_slot(m, m->properties[PROP_TRACK_BOX], any(sink<platmod_track_box_t>), nullptr);

    tracker_config_t c{};
    c.user = m;
    c.gaze_data_receiver = receive_gaze_tracker;
    c.presence_receiver = receive_presence_tracker;
    c.image_receiver = receive_image_tracker;
    c.clean_ir_receiver = receive_clean_ir_tracker;
    c.wearable_receiver = receive_wearable_tracker;
    c.diagnostics_image_receiver = receive_diagnostics_image_tracker;
    c.digital_syncport_receiver = receive_digital_syncport_tracker;
    c.notification_receiver = receive_notification_tracker;
    c.image_collection_receiver = receive_image_collection_tracker;
    c.custom_stream_receiver = receive_custom_data_tracker;
    alignas(tracker_t) static unsigned char memory[sizeof(tracker_t)];
    auto *t = reinterpret_cast<tracker_t *>(memory);
    if (tracker_internal::open_offline(t, c, logging_setup{}) != TRACKER_ERROR_NO_ERROR) std::abort();
    bool closed = false;
    int pushes = 0;
    for (size_t at = 0; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        bool refused = false;
        tracker_internal::receive_chunk(t, data + at, unsigned(n), 1, false, "fuzz", &refused);
        if (refused) break;
        if (service != nullptr && service_up(m) && pushes++ < k_service_pushes) {
            if ((mode & service_pushes_input) != 0) service->sim->push_raw(std::vector<uint8_t>(data + at, data + at + n));
            if ((mode & service_pushes_poses) != 0) {
                const float position[3] = {0, 0, 600}, rotation[3] = {0, 0.5f, 0};
                service->sim->push_headpose(lumorasim::service::clock_us(), position, rotation);
            }
            if ((mode & service_closes) != 0 && !closed) {
                service->sim->close_clients();
                closed = true;
            }
        }
        platmod_process(m, offset_us);
    }
    settle_service(troubled);
    tracker_destroy(t);
    platmod_stop(m);
    platmod_destroy(m);
    // The service client gave back every block it took of the application's allocator.
    if (service != nullptr && fuzz_lmsp::live_blocks != service->context_blocks) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    alignas(tracker_t) static unsigned char memory[sizeof(tracker_t)];
    auto *t = reinterpret_cast<tracker_t *>(memory);
    if (tracker_internal::open_offline(t, config(), logging_setup{}) != TRACKER_ERROR_NO_ERROR) std::abort();
    const size_t chunk = data[1] ? data[1] * 16u : 4096u;
    if (data[0] % 2 == 0) {
        feed(t, data + 2, size - 2, chunk, true);
        tracker_destroy(t);
        if (tracker_internal::open_offline(t, config(), logging_setup{}) != TRACKER_ERROR_NO_ERROR) std::abort();
        feed(t, data + 2, size - 2, chunk, false);
        drive_module(data + 2, size - 2, chunk, data[0]);
    } else {
        t->timesync_id = 1;
        tracker_internal::timesync_exchange x{t, (data[0] & 2) != 0};
        const size_t piece = x.datagram ? 18 : (data[1] % 32) + 1;
        for (size_t at = 2; at < size; at += piece) {
            const size_t n = size - at < piece ? size - at : piece;
            if (!tracker_internal::timesync_receive_callback(data + at, unsigned(n), &x)) break;
        }
    }
    tracker_destroy(t);
    return 0;
}
