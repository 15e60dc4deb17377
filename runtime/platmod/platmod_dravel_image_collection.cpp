// Image-collection frames from the tracker's thread: passed on whole to the image-collection
// subscriber, and cut down to the wearable limited image, two 100 x 100 eye images paired by the
// frames' counter.
#include <cstring>

#include "runtime/platmod/platmod_internal.h"

namespace platmod {

namespace {

// The region must be twice the limited image's side in each direction, because only every second
// pixel of every second row is kept; with a side of 100, only a 200 x 200 region is accepted.
constexpr uint32_t k_region_side = 2 * k_limited_image_side;

// Both helpers read fixed words of the frame header; the bits-per-pixel word is later handed to
// save_image, which accepts only 8.
uint32_t frame_counter(const tracker_image_collection_t &f) { return f.header[TRACKER_IMAGE_HEADER_FRAME_COUNTER]; }
uint32_t bits_per_pixel(const tracker_image_collection_t &f) { return f.header[TRACKER_IMAGE_HEADER_BITS_PER_PIXEL]; }

// Region words after the camera index and the two floats: two words, width, height, row
// stride, data offset.
struct region_view {
    uint32_t width, height, stride, offset;
    explicit region_view(const tracker_region_group_configuration_t &r)
        : width(r.d[2]), height(r.d[3]), stride(r.d[4]), offset(r.d[5]) {}
};

// Fills one eye image from region 0 of the frame. The frame comes from the device, so every
// bound is checked in 64 bits, and a row stride below the width is refused: with it a region's
// rows would overlap and the offsets below would run past the data.
void save_image(platmod_t *module, image_slot &slot, const tracker_image_collection_t &frame, const uint8_t *data,
                uint32_t bpp) {
    // The slot is marked empty before any check, so a frame that fails a check also drops this
    // eye's earlier image, and the pair must wait for a new one.
    slot.ready = 0;
    slot.width = 0;
    slot.height = 0;
    slot.size = 0;
    if (bpp != 8) {
        PLATMOD_LOG_UNIT(module, k_unit_image_collection, ERROR, "No appropriate image in the frame, bits_per_pixel = %d",
                         int(bpp));
        return;
    }
    if (frame.region_group_count == 0) {
        PLATMOD_LOG_UNIT(module, k_unit_image_collection, ERROR,
                         "No appropriate image in the frame, region_config_count = %u data_size = %d",
                         frame.region_group_count, int(frame.data_size));
        return;
    }
    const region_view r(frame.region_groups[0]);
    // The product is taken in 64 bits because a device height and stride such as 65536 * 65536
    // would wrap to 0 in 32 bits and pass the size check.
    const uint64_t rows = uint64_t(r.height) * r.stride;
    if (r.stride < r.width || rows > frame.data_size || uint64_t(r.offset) + rows > frame.data_size) {
        PLATMOD_LOG_UNIT(module, k_unit_image_collection, ERROR, "No appropriate image in the frame, data_size = %d",
                         int(frame.data_size));
        return;
    }
    if (r.height != k_region_side || r.width != k_region_side) {
        PLATMOD_LOG_UNIT(module, k_unit_image_collection, ERROR,
                         "No appropriate image in the frame, height = %d, width = %d", int(r.height), int(r.width));
        return;
    }
    const uint8_t *src = data + r.offset;
    uint8_t *out = slot.buffer;
    // Output pixel (row, k) is source byte offset + 2*row*stride + 2*k. The last one read, at row
    // 99 and k 99, is offset + 198*stride + 198. That stays below offset + 200*stride because the
    // stride is at least the width of 200, so the bound checked above covers every read.
    for (uint32_t row = 0; row < k_limited_image_side; ++row, src += 2 * size_t(r.stride))
        for (uint32_t k = 0; k < k_limited_image_side; ++k) *out++ = src[2 * k];
    slot.width = k_limited_image_side;
    slot.height = k_limited_image_side;
    slot.size = k_limited_image_size;
    slot.ready = 1;
}

// Callback mutex held.
void collect_limited_image(platmod_device_t *d, const tracker_image_collection_t &frame, const uint8_t *data) {
    // A reference to the device's two slots, so what is written here persists between frames and
    // across calls.
    image_slot(&slots)[2] = d->limited_images;
    const uint32_t counter = frame_counter(frame);
    // Pairing by counter, with the pair counter at 10: a frame 10 goes on. A frame 11 goes on only
    // if a slot is already filled, and the counter stays 10. A frame 11 arriving with both slots
    // empty is dropped without changing the counter. Any other counter, such as 12, becomes the
    // new pair counter without emptying the slots.
    if (counter == d->limited_pair_counter + 1) {
        // The next frame continues only a pair already begun.
        if (!slots[0].ready && !slots[1].ready) return;
    } else if (counter != d->limited_pair_counter) {
        d->limited_pair_counter = counter;
    }
    // Timestamp and bit depth come from the latest frame taken, so the record carries those of the
    // frame that completed the pair.
    d->limited_timestamp_us = frame.timestamp_us;
    d->limited_bits_per_pixel = bits_per_pixel(frame);
    if (frame.region_group_count > 0) {
        // The first word of region 0 picks the slot; a value of 2 or more, or a frame with no
        // regions, fills nothing.
        const uint32_t camera = frame.region_groups[0].a;
        if (camera < 2) save_image(d->module, slots[camera], frame, data, d->limited_bits_per_pixel);
    }
    if (!slots[0].ready || !slots[1].ready) return;
    const auto eye = [](const image_slot &s) {
        return platmod_limited_image_t{s.width, s.height, s.size, s.buffer};
    };
    // The record points into the slots' own buffers, which the next frame for that camera
    // rewrites.
    const platmod_stream_wearable_limited_image_t record{d->limited_timestamp_us, d->limited_bits_per_pixel, 0,
                                                         eye(slots[0]), eye(slots[1])};
    const auto &sub = d->on_wearable_limited_image;
    sub.callback(&record, sub.user);
    // Cleared after the callback returns, so the next pair starts empty.
    slots[0].ready = 0;
    slots[1].ready = 0;
}

// Callback mutex held.
void pass_collection(platmod_device_t *d, const tracker_image_collection_t &frame, const void *data) {
    // Zero-initialised, so entries past the clamped counts read as 0.
    platmod_stream_image_collection_t record{};
    static_assert(sizeof record.regions[0] == sizeof frame.region_groups[0], "36-byte region configurations");
    static_assert(sizeof record.leds[0] == sizeof frame.leds[0], "16-byte LED configurations");
    record.timestamp_us = frame.timestamp_us;
    static_assert(sizeof record.header == sizeof frame.header && sizeof record.trailer == sizeof frame.trailer);
    std::memcpy(record.header, frame.header, sizeof record.header);
    std::memcpy(record.trailer, frame.trailer, sizeof record.trailer);
    record.led_count = frame.led_count;
    // A count above the record's capacity is cut to it and logged; the frame's extra entries are
    // not copied.
    if (record.led_count > PLATMOD_MAX_IMAGE_LEDS) {
        PLATMOD_LOG_UNIT(d->module, k_unit_image_collection, ERROR, "Invalid frame data: too many led configurations");
        record.led_count = PLATMOD_MAX_IMAGE_LEDS;
    }
    record.region_count = frame.region_group_count;
    if (record.region_count > PLATMOD_MAX_IMAGE_REGIONS) {
        PLATMOD_LOG_UNIT(d->module, k_unit_image_collection, ERROR,
                         "Invalid frame data: too many region configurations");
        record.region_count = PLATMOD_MAX_IMAGE_REGIONS;
    }
    for (uint32_t i = 0; i < record.region_count; ++i) {
        const tracker_region_group_configuration_t &g = frame.region_groups[i];
        record.regions[i] = {g.a, {g.b, g.c}, {g.d[0], g.d[1]}, g.d[2], g.d[3], g.d[4], g.d[5]};
    }
    for (uint32_t i = 0; i < record.led_count; ++i) {
        const tracker_led_configuration_t &l = frame.leds[i];
        record.leds[i] = {{l.a, l.b, l.c}, l.d};
    }
    record.data_size = frame.data_size;
    // A frame with no data gives a null pointer, whatever pointer the tracker passed.
    record.data = frame.data_size ? data : nullptr;
    const auto &sub = d->on_image_collection;
    sub.callback(&record, sub.user);
}

}  // namespace

int image_collection_receive(void *user, const tracker_image_collection_t *frame, const void *data) {
    // A null user gives 0 with nothing logged, since there is no device to log through.
    auto *d = static_cast<platmod_device_t *>(user);
    if (!d) return 0;
    // The data pointer may be null only when data_size is 0; a null frame is refused too.
    if (!frame || (!data && frame->data_size != 0)) {
        PLATMOD_LOG_UNIT(d->module, k_unit_image_collection, ERROR,
                         "Invalid parameter: frame = %p data = %p data_size = %d", static_cast<const void *>(frame),
                         data, frame ? int(frame->data_size) : 0);
        return 0;
    }
    {
        // Each subscriber is checked and served under its own hold of the callback mutex, which is
        // released in between. The limited image goes first, and a callback missing at check time
        // is skipped for this frame.
        sif_mutex_guard g(d->callback_mutex);
        if (d->on_wearable_limited_image.callback)
            collect_limited_image(d, *frame, static_cast<const uint8_t *>(data));
    }
    {
        sif_mutex_guard g(d->callback_mutex);
        if (d->on_image_collection.callback) pass_collection(d, *frame, data);
    }
    // Returns 1 for every accepted frame, whether or not any subscriber was called.
    return 1;
}

}  // namespace platmod
