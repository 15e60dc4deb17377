// Fuzzes what an older tracker can send the client: byte 0 picks the path.
// - Even: the rest goes through the command connection's receive path in chunks (byte 1 gives
//   the chunk size), with a request awaiting id 1, every receiver set and reading each record
//   and image it is given; then once more as the owner's read path, with no request waiting.
// - Odd: the rest goes through the timesync answer framing, as a byte stream (bit 1 clear, in
//   pieces of byte 1's size) or as datagrams.
#include "fuzz/fuzz_target.h"

#include <cstdlib>
#include <cstring>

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
    }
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
