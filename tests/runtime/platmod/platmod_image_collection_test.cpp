// Collection frames from the tracker: the wearable limited image (two eye images cut down from
// 200 x 200 regions and paired by frame counter) and the image-collection record, hostile frames
// included. The module never lists the limited-image stream, so its tests set the slot directly.
#include "tests/runtime/platmod/platmod_fixture.h"

namespace platmod_test {
namespace {

using fake_tracker::collection_frame;

// Keeps every wearable limited image the module delivers, with both eye images copied into owned
// vectors so the pixels can still be compared after the callback has returned; the lock lets
// count() run on the test thread while images are still being added.
struct limited_sink {
    std::mutex lock; // guards the images
    struct image {
        int64_t timestamp_us;
        uint32_t bits_per_pixel;
        std::vector<uint8_t> first, second;
    };
    std::vector<image> images;
    static void on_image(const platmod_stream_wearable_limited_image_t *r, void *user) {
        auto *s = static_cast<limited_sink *>(user);
        // Every eye image must be 100 x 100 at one byte per pixel (100 * 100 = 10000 bytes). That
        // is half of the 200 x 200 source region on each side.
        auto pixels = [](const platmod_limited_image_t &e) {
            EXPECT_EQ(e.width, 100u);
            EXPECT_EQ(e.height, 100u);
            EXPECT_EQ(e.size, 10000u);
            const auto *p = static_cast<const uint8_t *>(e.data);
            return std::vector<uint8_t>(p, p + e.size);
        };
        std::lock_guard<std::mutex> g(s->lock);
        s->images.push_back({r->timestamp_us, r->bits_per_pixel, pixels(r->first), pixels(r->second)});
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return images.size();
    }
};

// Data of exactly `size` bytes on the heap, so a read past it shows under ASan.
std::vector<uint8_t> frame_data(size_t size, uint8_t seed) {
    // Byte i is i * 31 + i / 200 + seed, truncated to 8 bits, so neighbouring bytes and rows
    // differ; with seed 1, bytes 0 and 1 are 1 and 32. A cut taken at the wrong offset or stride
    // therefore reads different values.
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = uint8_t(i * 31 + i / 200 + seed);
    return v;
}

// Starts the module and attaches a tracker at USB id 50 that lists the gaze and image-collection
// streams. It keeps the script, which fires frames, and the handle announced for the arrival.
class image_collection : public platmod_fixture {
protected:
    void SetUp() override {
        platmod_fixture::SetUp();
        start();
        fake_tracker::profile p = fake_tracker::desk_profile();
        p.stream_types = {TRACKER_STREAM_GAZE_DATA, TRACKER_STREAM_IMAGE_COLLECTION};
        script_ = attach(50, p);
        handle_ = last_change().handle;
    }
    void set_limited_image_slot() {
        // callback_mutex is held while the slot is written, the same way a device operation writes
        // it, so the module never sees a half-set callback.
        ASSERT_EQ(with_device(handle_,
                              [&](platmod_device_t *d) {
                                  sif_mutex_guard g(d->callback_mutex);
                                  d->on_wearable_limited_image = {limited_sink::on_image, &limited_};
                              }),
                  PLATMOD_ERROR_NO_ERROR);
    }
    // Returns the tracker callback's answer: 1 when the module takes the frame, even if it pairs
    // nothing, and 0 when it refuses the frame.
    int fire(const tracker_image_collection_t &f, const std::vector<uint8_t> &data) {
        return script_->fire_record(f, data.data());
    }
    std::shared_ptr<fake_tracker::device_script> script_;
    platmod_device_handle_t handle_ = 0;
    limited_sink limited_;
};

TEST_F(image_collection, LimitedImagePairsFramesByCounter) {
    set_limited_image_slot();
    // Region 0 of both cameras: 200 x 200 at a row stride of 200, 64 bytes into the data.
    const auto left = frame_data(64 + 200 * 200, 1), right = frame_data(64 + 200 * 200, 7);
    struct step {
        uint32_t counter, camera;
        size_t images_after;
    } steps[] = {
        {7, 0, 0}, {7, 1, 1}, // one pair
        {8, 0, 1}, {8, 1, 1}, // the next counter only continues a pair begun: both ignored
        {9, 0, 1}, {9, 1, 2}, // any other counter starts a new pair
        {12, 1, 2}, {13, 0, 3}, // counter + 1 completes a pair begun
    };
    // Each step fires one camera's frame and checks the number of completed pairs straight after,
    // so pairing happens inside the fire call.
    for (const step &s : steps) {
        const auto &data = s.camera == 0 ? left : right;
        // The collection_frame arguments are counter, camera, region side, row stride, data offset
        // and data size. Here region 0 starts 64 bytes into the data.
        ASSERT_EQ(fire(collection_frame(s.counter, s.camera, 200, 200, 64, data.size()), data), 1);
        EXPECT_EQ(limited_.count(), s.images_after) << "after counter " << s.counter << " camera " << s.camera;
    }
    std::lock_guard<std::mutex> g(limited_.lock);
    ASSERT_EQ(limited_.images.size(), 3u);
    const auto &first = limited_.images[0];
    // The pair takes its time from its completing frame: counter 7 gives 7000 us, and counter 13
    // gives 13000 us at the end.
    EXPECT_EQ(first.timestamp_us, 7000) << "the frame that completed the pair";
    EXPECT_EQ(first.bits_per_pixel, 8u);
    for (uint32_t r = 0; r < 100; ++r)
        for (uint32_t k = 0; k < 100; ++k) {
            // Eye pixel (r, k) is source byte 64 + 400 r + 2 k, so every second column of every
            // second row; two rows at stride 200 are 400 bytes. For example, r = 1 and k = 3 give
            // byte 470.
            ASSERT_EQ(first.first[100 * r + k], left[64 + 400 * r + 2 * k]) << r << "," << k;
            ASSERT_EQ(first.second[100 * r + k], right[64 + 400 * r + 2 * k]) << r << "," << k;
        }
    EXPECT_EQ(limited_.images[2].timestamp_us, 13000);
}

// Frames whose region 0 cannot give an eye image leave the slot empty and say why; the bounds
// are checked in 64 bits, so none of them reads outside its data (ASan).
TEST_F(image_collection, FramesThatCannotFillAnEyeImage) {
    set_limited_image_slot();
    const auto good = frame_data(200 * 200, 3);
    struct hostile {
        const char *what;
        tracker_image_collection_t frame;
        size_t data_size;
        const char *log;
    };
    // Always camera 0, so each hostile frame stands for the first eye image of its counter.
    auto frame = [](uint32_t counter, uint32_t side, uint32_t stride, uint32_t offset, uint64_t size) {
        return collection_frame(counter, 0, side, stride, offset, size);
    };
    tracker_image_collection_t sixteen_bit = frame(20, 200, 200, 0, 40000);
    sixteen_bit.header[TRACKER_IMAGE_HEADER_BITS_PER_PIXEL] = 16;
    // Each case fails a different check. A 400 region is too large. A stride of 0, or under the
    // width, is refused. An offset of 0xffffff00 plus 40000 wraps to 39744 in 32 bits, which would
    // pass against 40000 bytes. Offset 1 plus 200 * 200 needs 40001 bytes.
    const hostile cases[] = {
        {"16 bits per pixel", sixteen_bit, 40000, "No appropriate image in the frame, bits_per_pixel = 16"},
        {"400 x 400 region", frame(22, 400, 400, 0, 160000), 160000,
         "No appropriate image in the frame, height = 400, width = 400"},
        {"row stride 0", frame(23, 200, 0, 100, 40000), 40000, "No appropriate image in the frame, data_size = 40000"},
        {"row stride under the width", frame(24, 200, 100, 0, 40000), 40000,
         "No appropriate image in the frame, data_size = 40000"},
        {"offset near 2^32", frame(25, 200, 200, 0xffffff00u, 40000), 40000,
         "No appropriate image in the frame, data_size = 40000"},
        {"data one byte short", frame(26, 200, 200, 1, 40000), 40000,
         "No appropriate image in the frame, data_size = 40000"},
    };
    for (const hostile &c : cases) {
        const size_t logs = host_.log_count();
        const auto data = frame_data(c.data_size, 5);
        ASSERT_EQ(fire(c.frame, data), 1) << c.what;
        // The partner frame of the same counter: without the first eye image nothing is paired.
        const uint32_t counter = c.frame.header[TRACKER_IMAGE_HEADER_FRAME_COUNTER];
        // A good camera-1 frame of the same counter must still give no pair, because the refused
        // first eye image left nothing to complete.
        ASSERT_EQ(fire(collection_frame(counter, 1, 200, 200, 0, good.size()), good), 1) << c.what;
        // A 0ms deadline only searches the lines added since `logs`, so the reason must already
        // have been logged during the two fire calls.
        EXPECT_TRUE(host_.wait_log(c.log, logs, 0ms)) << c.what;
        EXPECT_TRUE(host_.has_log("in function \"save_image\"")) << c.what;
        EXPECT_EQ(limited_.count(), 0u) << c.what;
    }
    // A usable first eye image completes the pair the last case left waiting.
    ASSERT_EQ(fire(collection_frame(26, 0, 200, 200, 0, good.size()), good), 1);
    EXPECT_EQ(limited_.count(), 1u);
}

// Records are copied by value, so their data pointer still points into the test's buffer; `data`
// has to outlive the checks.
struct collection_sink {
    std::mutex lock; // guards the records
    std::vector<platmod_stream_image_collection_t> records;
    static void on_record(const platmod_stream_image_collection_t *r, void *user) {
        auto *s = static_cast<collection_sink *>(user);
        std::lock_guard<std::mutex> g(s->lock);
        s->records.push_back(*r);
    }
};

TEST_F(image_collection, RecordPassesTheFrameOnWithItsListsCut) {
    collection_sink sink;
    ASSERT_EQ(platmod_stream_image_collection_subscribe(module_, handle_, collection_sink::on_record, &sink),
              PLATMOD_ERROR_NO_ERROR);
    const auto data = frame_data(40000, 9);
    tracker_image_collection_t f = collection_frame(42, 1, 200, 200, 0, data.size());
    // These fields are outside what a plain frame sets, to show they are passed through unchanged.
    f.header[5] = 6;
    f.trailer[4] = 13;
    f.region_groups[0].b = 1.5f;
    // region_groups[9].d[5] reaches the record as regions[9].data_offset, checked as 99 below.
    f.region_groups[9].d[5] = 99;
    f.leds[63] = {1, 2, 3, 4.5f};
    // 70 LEDs and 12 region groups are more than the record holds. The record is cut to 64 and 10,
    // each overflow logs an error, and the frame is still accepted.
    f.led_count = 70;
    f.region_group_count = 12;
    ASSERT_EQ(fire(f, data), 1);
    EXPECT_TRUE(host_.has_log("ERROR \"Invalid frame data: too many led configurations\""));
    EXPECT_TRUE(host_.has_log("ERROR \"Invalid frame data: too many region configurations\""));
    tracker_image_collection_t empty = collection_frame(43, 0, 0, 0, 0, 0);
    // A frame with size 0 and no data is still passed on, as the second record with a null pointer
    // and size 0.
    EXPECT_EQ(script_->fire_record(empty, nullptr), 1) << "no data is fine when the size is 0";

    std::lock_guard<std::mutex> g(sink.lock);
    ASSERT_EQ(sink.records.size(), 2u);
    const auto &r = sink.records[0];
    EXPECT_EQ(r.timestamp_us, 42000);
    EXPECT_EQ(r.header[0], 8u);
    EXPECT_EQ(r.header[2], 42u);
    EXPECT_EQ(r.header[5], 6u);
    EXPECT_EQ(r.trailer[4], 13u);
    EXPECT_EQ(r.led_count, 64u);
    EXPECT_EQ(r.leds[63].words[2], 3u);
    EXPECT_EQ(r.leds[63].value, 4.5f);
    EXPECT_EQ(r.region_count, 10u);
    EXPECT_EQ(r.regions[0].camera_index, 1u);
    EXPECT_EQ(r.regions[0].values[0], 1.5f);
    EXPECT_EQ(r.regions[0].width, 200u);
    EXPECT_EQ(r.regions[0].row_stride, 200u);
    EXPECT_EQ(r.regions[9].data_offset, 99u);
    EXPECT_EQ(r.data_size, 40000u);
    EXPECT_EQ(r.data, static_cast<const void *>(data.data()));
    EXPECT_EQ(sink.records[1].data, nullptr);
    EXPECT_EQ(sink.records[1].data_size, 0u);
}

TEST_F(image_collection, MissingFrameOrDataIsRefused) {
    collection_sink sink;
    ASSERT_EQ(platmod_stream_image_collection_subscribe(module_, handle_, collection_sink::on_record, &sink),
              PLATMOD_ERROR_NO_ERROR);
    const tracker_image_collection_t f = collection_frame(1, 0, 200, 200, 0, 40000);
    // A null data pointer with a nonzero size is refused: the callback returns 0, the values are
    // logged, and no record reaches the subscriber.
    EXPECT_EQ(script_->fire_record(f, nullptr), 0);
    EXPECT_TRUE(host_.has_log("data = (nil) data_size = 40000"));
    EXPECT_EQ(platmod::image_collection_receive(nullptr, &f, nullptr), 0);
    // Calls the tracker's image-collection callback directly with a null frame and null data. This
    // is the path that logs the frame = (nil) line checked next.
    EXPECT_EQ(script_->fire([](const tracker_config_t &c) { return c.on_image_collection(c.user, nullptr, nullptr); }),
              0);
    EXPECT_TRUE(host_.has_log("ERROR \"Invalid parameter: frame = (nil) data = (nil) data_size = 0\""));
    std::lock_guard<std::mutex> g(sink.lock);
    EXPECT_TRUE(sink.records.empty());
}

}  // namespace
}  // namespace platmod_test
