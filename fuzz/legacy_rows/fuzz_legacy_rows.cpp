// Fuzzes what an older tracker can send the client: byte 0 picks the path.
// - Even: the rest goes through the command connection's receive path in chunks (byte 1 gives
//   the chunk size), with a request awaiting id 1, every receiver set and reading each record
//   and image it is given and every text and blob of the captured answer (from the response
//   area or, when it does not fit, the overflow buffer); then once more as the owner's read
//   path, with no request waiting.
//   Even inputs also go through the older trackers' platform module: its receivers take what the
//   client decodes and its tick delivers it to a subscriber of every stream.
// - Odd: the rest goes through the timesync answer framing, as a byte stream (bit 1 clear, in
//   pieces of byte 1's size) or as datagrams.
#include "fuzz/fuzz_target.h"

#include <cstdlib>
#include <cstring>

#include "client/legacy/platmod_legacy_internal.h"
#include "client/legacy/tracker_internal.h"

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

void drive_module(const uint8_t *data, size_t size, size_t chunk) {
    using namespace platmod_legacy;
    alignas(platmod_t) static unsigned char block[sizeof(platmod_t)];
    platmod_legacy_create_config create{nullptr, nullptr, module_alloc_fn, module_free_fn, "qivra-zvp://fuzz", "fuzz",
                                        block, sizeof block};
    platmod_t *m = nullptr;
    if (platmod_create(&m, &create) != PLATMOD_ERROR_NO_ERROR) std::abort();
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
    for (size_t at = 0; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        bool refused = false;
        tracker_internal::receive_chunk(t, data + at, unsigned(n), 1, false, "fuzz", &refused);
        if (refused) break;
        platmod_process(m, 1000);
    }
    tracker_destroy(t);
    platmod_stop(m);
    platmod_destroy(m);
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
        drive_module(data + 2, size - 2, chunk);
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
