// Stream subscriptions (shared tracker streams, one image stream at a time, the IPD monitor, the
// first presence record) and the records the tracker's rows become.
#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>

#include "tests/runtime/platmod/platmod_fixture.h"

namespace platmod_test {
namespace {

// Collects every record the module hands to the callbacks below, one list per record type;
// callbacks and the checks both take `lock` before touching the lists, because in the last test
// rows arrive on a second thread.
struct sink {
    std::mutex lock; // guards the records below
    std::vector<platmod_stream_gaze_point_t> points;
    std::vector<platmod_stream_gaze_origin_t> origins;
    std::vector<platmod_stream_advanced_gaze_t> advanced;
    std::vector<platmod_compound_stream_user_position_guide_t> guides;
    std::vector<platmod_stream_user_presence_t> presence;
    // Secondary camera images are only counted; their pixels are not kept.
    size_t images = 0;
};

// One callback per record type, picked by the pointer-to-member `list`; it copies `*r` so the
// checks can read the values after the callback has returned.
template <class R, std::vector<R> sink::*list>
void record_to(const R *r, void *user) {
    auto *s = static_cast<sink *>(user);
    std::lock_guard<std::mutex> g(s->lock);
    (s->*list).push_back(*r);
}
// The image callback takes an extra data pointer and size beyond the record, and ignores both.
void count_image(const platmod_stream_secondary_camera_image_t *, void *user, const void *, uint64_t) {
    auto *s = static_cast<sink *>(user);
    std::lock_guard<std::mutex> g(s->lock);
    ++s->images;
}
// These callbacks exist only to hold a subscription open; the tests check tracker calls and return
// codes, not these records.
void ignore_collection(const platmod_stream_image_collection_t *, void *) {}
void ignore_diagnostics(const platmod_stream_diagnostics_image_t *, void *) {}
void ignore_wearable(const platmod_compound_stream_wearable_t *, void *) {}
// `keep_wearable` is subscribed with a null user pointer, so its records go to this global, which
// persists across tests and must be cleared before use.
std::mutex g_wearable_lock; // guards g_wearable
std::vector<platmod_compound_stream_wearable_t> g_wearable;
void keep_wearable(const platmod_compound_stream_wearable_t *r, void *) {
    std::lock_guard<std::mutex> g(g_wearable_lock);
    g_wearable.push_back(*r);
}

// Instantiations of `record_to` named as plain function pointers, so they can be passed where the
// module takes a C callback.
constexpr auto on_point = record_to<platmod_stream_gaze_point_t, &sink::points>;
constexpr auto on_origin = record_to<platmod_stream_gaze_origin_t, &sink::origins>;
constexpr auto on_advanced = record_to<platmod_stream_advanced_gaze_t, &sink::advanced>;
constexpr auto on_guide = record_to<platmod_compound_stream_user_position_guide_t, &sink::guides>;
constexpr auto on_presence = record_to<platmod_stream_user_presence_t, &sink::presence>;

// Starts the module in SetUp, so each test begins with a running module and attaches its own fake
// tracker.
class streams : public platmod_fixture {
protected:
    void SetUp() override {
        platmod_fixture::SetUp();
        start();
    }
    // Attaches a fake tracker under `usb_id` and returns the handle from the latest device change;
    // `script_` is overwritten, so it always refers to the last device attached.
    platmod_device_handle_t add(uint32_t usb_id, const fake_tracker::profile &p) {
        script_ = attach(usb_id, p);
        return last_change().handle;
    }
    // The desk profile offering gaze, presence and the three image streams but no wearable stream,
    // so the user position guide has to ride on the gaze stream.
    fake_tracker::profile desk() {
        fake_tracker::profile p = fake_tracker::desk_profile();
        p.stream_types = {TRACKER_STREAM_GAZE_DATA, TRACKER_STREAM_PRESENCE, TRACKER_STREAM_IMAGE,
                          TRACKER_STREAM_DIAGNOSTICS_IMAGE, TRACKER_STREAM_IMAGE_COLLECTION};
        return p;
    }
    // Reads the IPD monitor's flag under the device's connection mutex, the same lock the module
    // holds when it changes its connection state.
    bool ipd_started(platmod_device_handle_t h) {
        bool started = false;
        with_device(h, [&](platmod_device_t *d) {
            sif_mutex_guard g(d->connection_mutex);
            started = d->ipd->started;
        });
        return started;
    }
    std::shared_ptr<fake_tracker::device_script> script_;
    sink sink_;
};

// Gaze point, gaze origin and the guide share one tracker gaze stream: the first subscriber starts
// it and the IPD monitor, and only the last unsubscribe stops both.
TEST_F(streams, GazeFamilySharesOneTrackerStreamAndTheIpdMonitorFollows) {
    const auto h = add(50, desk());
    EXPECT_FALSE(ipd_started(h));
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module_, h, on_point, &sink_), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(ipd_started(h));
    ASSERT_EQ(platmod_stream_gaze_origin_subscribe(module_, h, on_origin, &sink_), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_compound_stream_user_position_guide_subscribe(module_, h, on_guide, &sink_),
              PLATMOD_ERROR_NO_ERROR)
        << "without the wearable compound the guide rides on the gaze stream";
    // Three subscribers, yet only one `gaze_start` reached the tracker.
    EXPECT_EQ(script_->count("gaze_start"), 1u);
    EXPECT_EQ(script_->count("wearable_start"), 0u);
    // A duplicate subscribe is refused before any tracker call, so the start count stays at 1.
    EXPECT_EQ(platmod_stream_gaze_point_subscribe(module_, h, on_point, &sink_), PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_TRUE(host_.has_log("\"Client is already subscribed to Gaze Point\""));
    EXPECT_EQ(script_->count("gaze_start"), 1u);

    ASSERT_EQ(platmod_stream_gaze_point_unsubscribe(module_, h), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_compound_stream_user_position_guide_unsubscribe(module_, h), PLATMOD_ERROR_NO_ERROR);
    // Two of the three have left; origin still holds the stream, so neither the stream nor the IPD
    // monitor has stopped.
    EXPECT_EQ(script_->count("gaze_stop"), 0u);
    EXPECT_TRUE(ipd_started(h));
    ASSERT_EQ(platmod_stream_gaze_origin_unsubscribe(module_, h), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(script_->count("gaze_stop"), 1u);
    EXPECT_FALSE(ipd_started(h));
    // A second unsubscribe finds an empty slot and sends no second `gaze_stop`.
    EXPECT_EQ(platmod_stream_gaze_origin_unsubscribe(module_, h), PLATMOD_ERROR_NOT_SUBSCRIBED);
    EXPECT_TRUE(host_.has_log("\"Client is not subscribed to  Gaze Origin\""));
    EXPECT_EQ(script_->count("gaze_stop"), 1u);
}

// With only the wearable stream offered, the guide rides on the wearable compound: the tracker
// sees `wearable_start` once and never `gaze_start`, and the stream stops only after both
// subscribers have left.
TEST_F(streams, WearableCompoundCarriesTheGuide) {
    fake_tracker::profile p = fake_tracker::desk_profile();
    p.stream_types = {TRACKER_STREAM_WEARABLE};
    const auto h = add(50, p);
    ASSERT_EQ(platmod_compound_stream_wearable_subscribe(module_, h, ignore_wearable, nullptr), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_compound_stream_user_position_guide_subscribe(module_, h, on_guide, &sink_),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(script_->count("wearable_start"), 1u);
    EXPECT_EQ(script_->count("gaze_start"), 0u);
    ASSERT_EQ(platmod_compound_stream_wearable_unsubscribe(module_, h), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(script_->count("wearable_stop"), 0u);
    ASSERT_EQ(platmod_compound_stream_user_position_guide_unsubscribe(module_, h), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(script_->count("wearable_stop"), 1u);
    // Not offered on this device: 3, no tracker call.
    EXPECT_EQ(platmod_stream_gaze_point_subscribe(module_, h, on_point, &sink_), PLATMOD_ERROR_NOT_SUPPORTED);
    // Offering the wearable stream does not make the wearable limited image stream available.
    EXPECT_EQ(platmod_stream_wearable_limited_image_subscribe(
                  module_, h, [](const platmod_stream_wearable_limited_image_t *, void *) {}, nullptr),
              PLATMOD_ERROR_NOT_SUPPORTED);
}

// Only one image stream may run at a time: while the image collection holds it, diagnostics and
// secondary camera subscribes fail with NOT_AVAILABLE, and once it is released diagnostics
// succeeds.
TEST_F(streams, OneImageStreamAtATime) {
    const auto h = add(50, desk());
    ASSERT_EQ(platmod_stream_image_collection_subscribe(module_, h, ignore_collection, nullptr), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_stream_diagnostics_image_subscribe(module_, h, ignore_diagnostics, nullptr),
              PLATMOD_ERROR_NOT_AVAILABLE);
    EXPECT_TRUE(host_.has_log("\"Diagnostics Image should not run together with other image stream\""));
    EXPECT_EQ(platmod_stream_secondary_camera_image_subscribe(module_, h, count_image, &sink_),
              PLATMOD_ERROR_NOT_AVAILABLE);
    // The refused subscribes reached no image start on the tracker.
    EXPECT_EQ(script_->count("diagnostics_image_start") + script_->count("image_start"), 0u);
    ASSERT_EQ(platmod_stream_image_collection_unsubscribe(module_, h), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_stream_diagnostics_image_subscribe(module_, h, ignore_diagnostics, nullptr),
              PLATMOD_ERROR_NO_ERROR);
}

// A subscribe that fails, whether on a null callback or on a failed tracker start, leaves no slot
// filled, no stream counted and no IPD monitor running.
TEST_F(streams, FailedStartsLeaveNothingSubscribed) {
    const auto h = add(50, desk());
    EXPECT_EQ(platmod_stream_gaze_point_subscribe(module_, h, nullptr, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(host_.has_log("\"callback for Gaze Point subscription is null\""));
    script_->fail_call("gaze_start", 1, TRACKER_ERROR_BAD_STATE);
    EXPECT_EQ(platmod_stream_gaze_point_subscribe(module_, h, on_point, &sink_), PLATMOD_ERROR_NOT_AVAILABLE);
    EXPECT_FALSE(ipd_started(h));
    // The slot stayed empty and the family count at 0: the next subscribe starts the stream.
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module_, h, on_point, &sink_), PLATMOD_ERROR_NO_ERROR);
    // Two starts: the one made to fail and the successful retry; the null-callback subscribe never
    // reached the tracker.
    EXPECT_EQ(script_->count("gaze_start"), 2u);

    // A start failing with a connection error marks the device disconnected, which changes how the
    // calls after it behave.
    script_->fail_call("presence_start", 1, TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(platmod_stream_user_presence_subscribe(module_, h, on_presence, &sink_), PLATMOD_ERROR_CONNECTION_FAILED);
    with_device(h, [](platmod_device_t *d) { EXPECT_FALSE(platmod::is_connected(d)); });
    // Not connected: subscribing fails after the slot checks, unsubscribing keeps the subscription.
    EXPECT_EQ(platmod_stream_gaze_origin_subscribe(module_, h, on_origin, &sink_), PLATMOD_ERROR_CONNECTION_FAILED);
    // The gaze point subscription made earlier survives a refused unsubscribe, and no `gaze_stop`
    // is sent.
    EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(module_, h), PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(script_->count("gaze_stop"), 0u);
}

// The presence record arrives inside the subscribe call itself, since no row is fired before the
// check.
TEST_F(streams, PresenceSubscriberGetsAnEmptyRecordFirst) {
    const auto h = add(50, desk());
    ASSERT_EQ(platmod_stream_user_presence_subscribe(module_, h, on_presence, &sink_), PLATMOD_ERROR_NO_ERROR);
    std::lock_guard<std::mutex> g(sink_.lock);
    ASSERT_EQ(sink_.presence.size(), 1u);
    EXPECT_EQ(sink_.presence[0].timestamp_us, 0);
    EXPECT_EQ(sink_.presence[0].status, 0u);
}

// Entry points this module does not offer return NOT_SUPPORTED even with a null module and handle
// 0, so they check no argument.
TEST_F(streams, EntryPointsThisModuleDoesNotOffer) {
    EXPECT_EQ(platmod_stream_head_pose_subscribe(nullptr, 0, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_stream_head_pose_unsubscribe(nullptr, 0), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_stream_custom_subscribe(nullptr, 0, 0, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_stream_low_freq_head_position_subscribe(nullptr, 0, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_stream_low_freq_head_rotation_unsubscribe(nullptr, 0), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_stream_multiple_faces_position_subscribe(nullptr, 0, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_stream_eye_position_normalized_subscribe(nullptr, 0, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_compound_stream_wearable_consumer_subscribe(nullptr, 0, nullptr, nullptr),
              PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_compound_stream_wearable_advanced_unsubscribe(nullptr, 0), PLATMOD_ERROR_NOT_SUPPORTED);
    // The offered ones check the module and the handle first.
    EXPECT_EQ(platmod_stream_gaze_point_subscribe(nullptr, 0x3265432100ull, on_point, nullptr),
              PLATMOD_ERROR_INVALID_PARAMETER);
    // A handle that no attached device holds is reported as a connection failure, and the log
    // names the calling function.
    EXPECT_EQ(platmod_stream_gaze_point_subscribe(module_, 0x3265432100ull, on_point, nullptr),
              PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(host_.has_log("\"Device is not connected: qivra-usbzvp://50 has left (unplugged, or removed to be added again)\" in function "
                              "\"platmod_stream_gaze_point_subscribe\""));
}

// One gaze row fans out to the point, origin, advanced and guide records. Validity 2 maps to 0 and
// validity 1 to 1, and the guide clamps the normalized eye position, so the right eye's {-0.2,
// 1.3, 0.5} becomes {0, 1, 0.5}.
TEST_F(streams, GazeRowBecomesFourRecords) {
    const auto h = add(50, desk());
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module_, h, on_point, &sink_), 0u);
    ASSERT_EQ(platmod_stream_gaze_origin_subscribe(module_, h, on_origin, &sink_), 0u);
    ASSERT_EQ(platmod_stream_advanced_gaze_subscribe(module_, h, on_advanced, &sink_), 0u);
    ASSERT_EQ(platmod_compound_stream_user_position_guide_subscribe(module_, h, on_guide, &sink_), 0u);
    tracker_gaze_data_t g{};
    g.timestamp_us = 1234;
    g.left.validity = 2; // not valid
    g.right.validity = 1;
    g.left.gaze_origin = {1, 2, 3};
    g.right.eye_position_norm = {-0.2f, 1.3f, 0.5f};
    g.right.pupil_diameter = 3.5f;
    g.right_eyeball_center = {1, {7, 8, 9}};
    g.combined_gaze_point_validity = 1;
    g.combined_gaze_point_display = {0.25f, 0.75f};
    // `fire_record` returns 1 when the module takes a row and 0 when it refuses one, as the image
    // cases further down show.
    ASSERT_EQ(script_->fire_record(g), 1);
    std::lock_guard<std::mutex> lk(sink_.lock);
    ASSERT_EQ(sink_.points.size(), 1u);
    EXPECT_EQ(sink_.points[0].timestamp_us, 1234);
    // The point record's validity comes from `combined_gaze_point_validity`, not from either eye.
    EXPECT_EQ(sink_.points[0].validity, 1u) << "the combined flag decides";
    EXPECT_EQ(sink_.points[0].y, 0.75f);
    ASSERT_EQ(sink_.origins.size(), 1u);
    EXPECT_EQ(sink_.origins[0].left_validity, 0u);
    EXPECT_EQ(sink_.origins[0].left_xyz[2], 3.0f);
    EXPECT_EQ(sink_.origins[0].right_validity, 1u);
    ASSERT_EQ(sink_.advanced.size(), 1u);
    EXPECT_EQ(sink_.advanced[0].left.origin_validity, 0u);
    // The left eyeball centre was never set, so it stays invalid, while the right one was given
    // validity 1 with {7, 8, 9}.
    EXPECT_EQ(sink_.advanced[0].left.eyeball_center_validity, 0u);
    EXPECT_EQ(sink_.advanced[0].right.eyeball_center_validity, 1u);
    EXPECT_EQ(sink_.advanced[0].right.eyeball_center[1], 8.0f);
    EXPECT_EQ(sink_.advanced[0].right.pupil_diameter, 3.5f);
    ASSERT_EQ(sink_.guides.size(), 1u);
    EXPECT_EQ(sink_.guides[0].left_validity, 0u);
    EXPECT_EQ(sink_.guides[0].right_xyz[0], 0.0f);
    EXPECT_EQ(sink_.guides[0].right_xyz[1], 1.0f);
    EXPECT_EQ(sink_.guides[0].right_xyz[2], 0.5f);
}

// Presence 2 passes through as status 2, while 5 is unknown: it is logged and delivered as status
// 0. Together with the empty first record, that makes three.
TEST_F(streams, PresenceAndImageRecords) {
    const auto h = add(50, desk());
    ASSERT_EQ(platmod_stream_user_presence_subscribe(module_, h, on_presence, &sink_), 0u);
    ASSERT_EQ(platmod_stream_secondary_camera_image_subscribe(module_, h, count_image, &sink_), 0u);
    for (int32_t presence : {2, 5}) {
        tracker_presence_t p{99, presence};
        ASSERT_EQ(script_->fire_record(p), 1);
    }
    EXPECT_TRUE(host_.has_log("WARN \"Unknown presence : 5\""));
    std::vector<uint8_t> pixels(6);
    tracker_image_t eight{1, 8, 3, 2, 0, 6};
    tracker_image_t sixteen{2, 16, 3, 2, 0, 6};
    tracker_image_t wrapping{3, 8, 0x10000, 0x10000, 0, 0}; // 2^32 pixels would wrap to 0 in 32 bits
    // An 8-bit 3 x 2 frame with 6 bytes is delivered. A 16-bit frame, the wrapping size, and a
    // null pixel pointer are all refused, so only one image is counted.
    EXPECT_EQ(script_->fire_record(eight, pixels.data()), 1);
    EXPECT_EQ(script_->fire_record(sixteen, pixels.data()), 0);
    EXPECT_EQ(script_->fire_record(wrapping, pixels.data()), 0);
    EXPECT_EQ(script_->fire_record(eight, nullptr), 0);
    EXPECT_TRUE(host_.has_log("Unsupported image format: bits_per_pixel = 16 data_size = 6 width = 3 height = 2"));
    EXPECT_TRUE(host_.has_log("Invalid parameter : frame = "));
    std::lock_guard<std::mutex> g(sink_.lock);
    ASSERT_EQ(sink_.presence.size(), 3u);
    EXPECT_EQ(sink_.presence[1].status, 2u);
    EXPECT_EQ(sink_.presence[2].status, 0u);
    EXPECT_EQ(sink_.images, 1u);
}

// Overwrites the record the user pointer names with the latest one, so the test sees only the last
// delivery.
template <class Record>
void keep_last(const Record *r, void *user) {
    *static_cast<Record *>(user) = *r;
}

TEST_F(streams, DiagnosticsImageAndFoveatedRecords) {
    fake_tracker::profile p = desk();
    p.stream_types.push_back(TRACKER_STREAM_WEARABLE_FOVEATED);
    const auto h = add(50, p);
    platmod_stream_diagnostics_image_t diagnostics;
    // Filling the record with 0xee first means that any word the module leaves unwritten shows up
    // as 0xee rather than passing as 0.
    std::memset(&diagnostics, 0xee, sizeof diagnostics);
    platmod_stream_wearable_foveated_gaze_t foveated{};
    ASSERT_EQ(platmod_stream_diagnostics_image_subscribe(module_, h, keep_last<platmod_stream_diagnostics_image_t>,
                                                         &diagnostics),
              0u);
    ASSERT_EQ(platmod_stream_wearable_foveated_gaze_subscribe(
                  module_, h, keep_last<platmod_stream_wearable_foveated_gaze_t>, &foveated),
              0u);

    // The five description words land at their places in the 152-byte record, every other word 0.
    static_assert(sizeof(platmod_stream_diagnostics_image_t) == 152, "record size");
    const uint8_t pixels[4] = {1, 2, 3, 4};
    const tracker_diagnostics_image_t frame{5, 11, 22, 33, 7, 55, 0, sizeof pixels};
    ASSERT_EQ(script_->fire_record(frame, pixels), 1);
    // (152 - 24) / 4 gives 32 words starting at byte 8. The expected table lists the five nonzero
    // words by index, so a field written at the wrong offset fails with that index.
    uint32_t words[(152 - 8 - 8 - 8) / 4];
    std::memcpy(words, reinterpret_cast<const uint8_t *>(&diagnostics) + 8, sizeof words);
    for (uint32_t i = 0; i < std::size(words); ++i) {
        const uint32_t expected = i == 0 ? 11 : i == 3 ? 55 : i == 6 ? 22 : i == 7 ? 33 : i == 31 ? 1 : 0;
        EXPECT_EQ(words[i], expected) << "word " << i;
    }
    EXPECT_EQ(diagnostics.timestamp_us, 5);
    EXPECT_EQ(diagnostics.data_size, 4u);
    EXPECT_EQ(diagnostics.data, static_cast<const void *>(pixels));
    // An empty frame declares no data, so the record's data pointer is null even though pixels
    // were passed.
    const tracker_diagnostics_image_t empty{6, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(script_->fire_record(empty, pixels), 1);
    EXPECT_EQ(diagnostics.image_type, 0u);
    EXPECT_EQ(diagnostics.data, nullptr) << "no data pointer without data";
    // A frame that declares 4 bytes but arrives with no pixels is refused and logged.
    EXPECT_EQ(script_->fire_record(frame, nullptr), 0);
    EXPECT_TRUE(host_.has_log("Invalid paramter : frame = "));

    // The foveated points are copied row by row, so [1][2] holds 6 and [2][0] holds 7.
    const tracker_wearable_foveated_t f{9, 2, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 0.5f, 0};
    ASSERT_EQ(script_->fire_record(f), 1);
    EXPECT_EQ(foveated.timestamp_us, 9);
    EXPECT_EQ(foveated.tracking_state, 2u);
    EXPECT_EQ(foveated.points[1][2], 6.0f);
    EXPECT_EQ(foveated.points[2][0], 7.0f);
    EXPECT_EQ(foveated.value, 0.5f);
}

// The two wearable flags become the tracking-improvement list: (1, 1) gives {0, 4}, (0, 1) gives
// {4} and (0, 0) gives an empty list. The position guide {-0.2, 1.3} is clamped to {0, 1}.
TEST_F(streams, WearableRowBecomesCompoundAndGuideRecords) {
    fake_tracker::profile p = fake_tracker::desk_profile();
    p.stream_types = {TRACKER_STREAM_WEARABLE};
    const auto h = add(50, p);
    {
        std::lock_guard<std::mutex> g(g_wearable_lock);
        // Cleared here because the global keeps records from any earlier test in the same process.
        g_wearable.clear();
    }
    ASSERT_EQ(platmod_compound_stream_wearable_subscribe(module_, h, keep_wearable, nullptr), 0u);
    ASSERT_EQ(platmod_compound_stream_user_position_guide_subscribe(module_, h, on_guide, &sink_), 0u);
    struct case_t {
        uint32_t improve, relief;
        std::vector<uint32_t> list;
    } cases[] = {{1, 1, {0, 4}}, {0, 1, {4}}, {0, 0, {}}};
    for (const auto &c : cases) {
        tracker_wearable_data_t w{};
        w.timestamp_us = 77;
        w.frame_counter = 0xabc;
        w.left.position_guide_validity = 1;
        w.left.position_guide = {-0.2f, 1.3f};
        w.left.pupil_diameter = -1;
        w.right.pupil_position = {0.5f, 0.25f};
        w.right.eye_openness = 0.75f;
        w.improve_user_position = c.improve;
        w.increase_eye_relief = c.relief;
        ASSERT_EQ(script_->fire_record(w), 1);
    }
    std::lock_guard<std::mutex> g(g_wearable_lock);
    ASSERT_EQ(g_wearable.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const auto &r = g_wearable[i];
        EXPECT_EQ(std::vector<uint32_t>(r.tracking_improvements, r.tracking_improvements + r.tracking_improvement_count),
                  cases[i].list);
        EXPECT_EQ(r.improve_user_position, cases[i].improve);
        EXPECT_EQ(r.increase_eye_relief, cases[i].relief);
    }
    const auto &r = g_wearable[0];
    EXPECT_EQ(r.frame_counter, 0xabcu);
    EXPECT_EQ(r.left.position_guide_validity, 1u);
    EXPECT_EQ(r.left.position_guide[0], 0.0f);
    EXPECT_EQ(r.left.position_guide[1], 1.0f);
    // A pupil diameter of -1 yields validity 0, while the right pupil position and eye openness
    // that were set yield validity 1.
    EXPECT_EQ(r.left.pupil_diameter_validity, 0u);
    EXPECT_EQ(r.right.pupil_position_validity, 1u);
    EXPECT_EQ(r.right.eye_openness_validity, 1u);
    std::lock_guard<std::mutex> lk(sink_.lock);
    ASSERT_EQ(sink_.guides.size(), 3u);
    EXPECT_EQ(sink_.guides[0].left_validity, 1u);
    // The valid left eye's guide gets a z of 0.5, and the invalid right eye's guide gets 0.
    EXPECT_EQ(sink_.guides[0].left_xyz[2], 0.5f);
    EXPECT_EQ(sink_.guides[0].right_validity, 0u);
    EXPECT_EQ(sink_.guides[0].right_xyz[2], 0.0f);
}

// Records stream from the tracker's thread while the host subscribes and unsubscribes: once an
// unsubscribe has returned, its subscriber gets nothing more.
TEST_F(streams, NothingReachesASubscriberAfterItsUnsubscribeReturned) {
    // Rows of an empty gaze record fire nonstop from a second thread while the host subscribes and
    // unsubscribes 200 times; `gone` turns true only after an unsubscribe has returned, so any row
    // counted late broke the rule.
    const auto h = add(50, desk());
    struct guard_t {
        std::atomic<bool> gone{false};
        std::atomic<int> late{0};
        std::atomic<int> calls{0};
    } guard;
    std::atomic<bool> stop{false};
    std::thread rows([&] {
        tracker_gaze_data_t g{};
        while (!stop.load()) script_->fire_record(g);
    });
    auto on_row = [](const platmod_stream_gaze_point_t *, void *user) {
        auto *s = static_cast<guard_t *>(user);
        s->calls.fetch_add(1);
        if (s->gone.load()) s->late.fetch_add(1);
    };
    for (int i = 0; i < 200; ++i) {
        guard.gone = false;
        ASSERT_EQ(platmod_stream_gaze_point_subscribe(module_, h, on_row, &guard), PLATMOD_ERROR_NO_ERROR);
        ASSERT_EQ(platmod_stream_gaze_point_unsubscribe(module_, h), PLATMOD_ERROR_NO_ERROR);
        guard.gone = true;
    }
    stop = true;
    rows.join();
    EXPECT_EQ(guard.late.load(), 0);
    // Each cycle's subscriber is the only gaze subscriber, so every cycle starts and stops the
    // tracker stream once: 200 of each.
    EXPECT_EQ(script_->count("gaze_start"), 200u);
    EXPECT_EQ(script_->count("gaze_stop"), 200u);
}

}  // namespace
}  // namespace platmod_test
