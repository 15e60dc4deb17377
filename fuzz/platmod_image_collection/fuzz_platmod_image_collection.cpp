// libFuzzer entry: collection frames through the platform module's image-collection callback.
// Input: one control byte (bit 0: a limited-image subscriber, bit 1: an image-collection
// subscriber, bit 2: frames without data are handed a null pointer), then frames, each the raw
// tracker record (its data size is replaced) and a little-endian u32 data length; the data are the
// input bytes that follow, as many as there are, then zeros, in a heap block of exactly that
// length, so a read past a frame's data shows under ASan.
#include "fuzz/fuzz_target.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/platmod/platmod_internal.h"

namespace {

constexpr uint32_t k_max_data = 1u << 18;
static_assert(sizeof(tracker_image_collection_t) == 1456, "the seeds' record layout");

void touch(const void *data, uint64_t size) {
    if (!size) return;
    if (!data) std::abort();
    const auto *p = static_cast<const uint8_t *>(data);
    volatile uint8_t sum = p[0];
    sum = sum + p[size - 1];
    (void)sum;
}

void on_limited(const platmod_stream_wearable_limited_image_t *r, void *) {
    for (const platmod_limited_image_t *e : {&r->first, &r->second}) {
        if (e->width != 100 || e->height != 100 || e->size != 10000) std::abort();
        const auto *p = static_cast<const uint8_t *>(e->data);
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < e->size; ++i) sum = sum + p[i];
    }
    if (r->bits_per_pixel != 8) std::abort();
}

void on_collection(const platmod_stream_image_collection_t *r, void *) {
    if (r->region_count > PLATMOD_MAX_IMAGE_REGIONS || r->led_count > PLATMOD_MAX_IMAGE_LEDS) std::abort();
    if ((r->data == nullptr) != (r->data_size == 0)) std::abort();
    touch(r->data, r->data_size);
}

void discard_log(platmod_log_level_t, const char *text, void *) {
    volatile size_t n = std::strlen(text);
    (void)n;
}

struct device_rig {
    platmod_t module{};
    platmod_device_t *device = static_cast<platmod_device_t *>(std::calloc(1, sizeof(platmod_device_t)));
    device_rig() {
        module.log = {discard_log, nullptr, nullptr};
        device->module = &module;
        device->sif = sif_context_create(2, 0, 0, nullptr, 0);
        device->callback_mutex = sif_mutex_create(device->sif);
    }
    ~device_rig() {
        sif_mutex_destroy(device->callback_mutex);
        sif_context_destroy(device->sif);
        std::free(device);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    device_rig rig;
    platmod_device_t *d = rig.device;
    if (control & 1) d->on_wearable_limited_image = {on_limited, nullptr};
    if (control & 2) d->on_image_collection = {on_collection, nullptr};
    size_t at = 1;
    while (size - at >= sizeof(tracker_image_collection_t) + 4) {
        tracker_image_collection_t frame;
        std::memcpy(&frame, data + at, sizeof frame);
        at += sizeof frame;
        uint32_t length;
        std::memcpy(&length, data + at, 4);
        at += 4;
        length = std::min(length, k_max_data);
        std::vector<uint8_t> bytes(length);
        const size_t given = std::min<size_t>(length, size - at);
        if (given) std::memcpy(bytes.data(), data + at, given);
        at += given;
        frame.data_size = length;
        const void *pixels = length || !(control & 4) ? static_cast<const void *>(bytes.data()) : nullptr;
        if (platmod::image_collection_receive(d, &frame, pixels) != 1) std::abort();
    }
    // Refused whole: no frame, or a size without data.
    tracker_image_collection_t frame{};
    frame.data_size = 1;
    if (platmod::image_collection_receive(d, nullptr, nullptr) != 0) std::abort();
    if (platmod::image_collection_receive(d, &frame, nullptr) != 0) std::abort();
    return 0;
}
