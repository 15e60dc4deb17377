// The module's receivers and processing tick on a module that is created but not started: rows
// go straight into its receivers and the tick delivers them to subscribers set in its slots, so
// every table below runs without a tracker or a service.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "client/legacy/platmod_legacy_internal.h"
#include "tests/client/legacy/platmod_legacy_fixture.h"

namespace {

using namespace platmod_legacy;
using legacy_module_test::counting_allocator;
using legacy_test::collect;

// A created module set up as a start would leave it, minus tracker and service.
class offline_module {
public:
    // The block on the boundary the module announces: plain new promises only 8 bytes under ASan.
    explicit offline_module(counting_allocator *alloc = nullptr)
        : block_(static_cast<uint8_t *>(std::aligned_alloc(PLATMOD_LEGACY_ZVP_BLOCK_ALIGNMENT, block_size))) {
        platmod_legacy_create_config config{};
        config.alloc_user = alloc ? alloc : &own_;
        config.alloc = counting_allocator::malloc_func;
        config.free = counting_allocator::free_func;
        config.device_url = "qivra-zvp://offline";
        config.device_id = "offline";
        config.memory = block_.get();
        config.memory_size = sizeof(platmod_t);
        EXPECT_EQ(platmod_create(&m, &config), PLATMOD_ERROR_NO_ERROR);
        reset_filters(m);
        m->foveated_last[0] = m->foveated_last[1] = std::numeric_limits<float>::max();
        m->presence_source = SOURCE_NONE;
        m->sync_port_source = SOURCE_NONE;
        const tracker_display_area_t none{};
        display_area_to_transform(none, m->state.display_transform);
    }
    ~offline_module() {
        platmod_stop(m);
        platmod_destroy(m);
    }
    template <class Callback>
    void subscribe(stream_slot_t slot, Callback callback, void *user) {
        set_slot(m, m->streams[slot], reinterpret_cast<any_callback_t>(callback), user);
    }
    template <class Callback>
    void subscribe_property(property_slot_t slot, Callback callback, void *user) {
        set_slot(m, m->properties[slot], reinterpret_cast<any_callback_t>(callback), user);
    }
    // What a presence subscribe on a tracker without a presence stream does to the module.
    void subscribe_derived_presence(std::vector<platmod_stream_user_presence_t> *out) {
        m->presence_source = SOURCE_DERIVED;
        m->presence_countdown = 25;
        m->last_delivered_presence = UINT32_MAX;
        m->derived_presence_state = UINT32_MAX;
        subscribe(STREAM_USER_PRESENCE, collect<platmod_stream_user_presence_t>, out);
    }
    void tick(int64_t offset_us = 0) { ASSERT_EQ(platmod_process(m, offset_us), PLATMOD_ERROR_NO_ERROR); }

    platmod_t *m = nullptr;

private:
    static constexpr size_t block_size =
        (sizeof(platmod_t) + PLATMOD_LEGACY_ZVP_BLOCK_ALIGNMENT - 1) / PLATMOD_LEGACY_ZVP_BLOCK_ALIGNMENT *
        PLATMOD_LEGACY_ZVP_BLOCK_ALIGNMENT;
    std::unique_ptr<uint8_t, legacy_test::block_free> block_;
    counting_allocator own_;
};

tracker_gaze_data_t row(int64_t t, uint32_t left_validity, uint32_t right_validity, float lx = 0.5f, float ly = 0.5f,
                        float rx = 0.5f, float ry = 0.5f) {
    tracker_gaze_data_t g{};
    g.timestamp_us = t;
    g.left_validity = left_validity;
    g.right_validity = right_validity;
    g.left_gaze_point_2d[0] = lx;
    g.left_gaze_point_2d[1] = ly;
    g.right_gaze_point_2d[0] = rx;
    g.right_gaze_point_2d[1] = ry;
    return g;
}

constexpr uint32_t valid = 0, invalid = 4;

// ---- gaze point: One Euro filters ----

TEST(LegacyModuleTick, FirstSampleAfterResetPassesUnchangedAtTheDefaultRate) {
    offline_module o;
    std::vector<platmod_stream_gaze_point_t> points;
    o.subscribe(STREAM_GAZE_POINT, collect<platmod_stream_gaze_point_t>, &points);
    const tracker_gaze_data_t g = row(1000000, valid, valid, 0.25f, 0.75f, 0.25f, 0.75f);
    receive_gaze_tracker(o.m, &g);
    o.tick(5000);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].timestamp_us, 1000000) << "the gaze point carries tracker time";
    EXPECT_EQ(points[0].validity, 1u);
    EXPECT_FLOAT_EQ(points[0].x, 0.25f);
    EXPECT_FLOAT_EQ(points[0].y, 0.75f);
    for (const one_euro_t &f : o.m->filters) EXPECT_FLOAT_EQ(f.rate, 120.0f);
}

TEST(LegacyModuleTick, OnlyTheValidEyesFiltersAdvance) {
    struct gaze_case {
        uint32_t left, right;
        bool left_moves, right_moves;
        uint32_t validity;
    };
    const gaze_case cases[] = {
        {valid, valid, true, true, 1},
        {valid, invalid, true, false, 1},
        {invalid, valid, false, true, 1},
        {invalid, invalid, false, false, 0},
    };
    for (const gaze_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "left " << c.left << " right " << c.right);
        offline_module o;
        std::vector<platmod_stream_gaze_point_t> points;
        o.subscribe(STREAM_GAZE_POINT, collect<platmod_stream_gaze_point_t>, &points);
        const tracker_gaze_data_t first = row(1000000, valid, valid, 0.2f, 0.2f, 0.6f, 0.6f);
        receive_gaze_tracker(o.m, &first);
        o.tick();
        const tracker_gaze_data_t second = row(1010000, c.left, c.right, 0.3f, 0.3f, 0.7f, 0.7f);
        receive_gaze_tracker(o.m, &second);
        o.tick();
        ASSERT_EQ(points.size(), 2u);
        EXPECT_EQ(points[1].validity, c.validity);
        EXPECT_EQ(o.m->filters[FILTER_LEFT_X].last_timestamp_us == 1010000, c.left_moves);
        EXPECT_EQ(o.m->filters[FILTER_RIGHT_Y].last_timestamp_us == 1010000, c.right_moves);
        if (c.validity == 0) {
            EXPECT_EQ(points[1].x, 0.0f);
            EXPECT_EQ(points[1].y, 0.0f);
        } else if (!c.right_moves) {
            // One eye alone: its own filtered point, not half of it.
            EXPECT_GT(points[1].x, 0.2f);
            EXPECT_LT(points[1].x, 0.3f);
        }
    }
}

TEST(LegacyModuleTick, FilterFollowsAStepSmoothlyAndSurvivesBadTimeAndValues) {
    offline_module o;
    one_euro_t &f = o.m->filters[FILTER_LEFT_X];
    float last = 0;
    for (int i = 0; i < 3; ++i) {
        advance_filter_time(f, 1000000 + i * 8333);
        last = one_euro_filter_apply(f, 0.0f);
        EXPECT_EQ(last, 0.0f) << "a constant input stays where it is";
    }
    for (int i = 3; i < 40; ++i) {
        advance_filter_time(f, 1000000 + i * 8333);
        const float out = one_euro_filter_apply(f, 1.0f);
        EXPECT_GT(out, last) << "step " << i << " moves toward the new value";
        EXPECT_LE(out, 1.0f) << "and never beyond it";
        last = out;
    }
    EXPECT_NEAR(f.rate, 120.0f, 0.1f);

    // Two samples with one time stamp, or one from the past, keep the rate it had.
    advance_filter_time(f, 1000000 + 39 * 8333);
    EXPECT_NEAR(f.rate, 120.0f, 0.1f);
    advance_filter_time(f, 1000000);
    EXPECT_NEAR(f.rate, 120.0f, 0.1f);
    EXPECT_TRUE(std::isfinite(one_euro_filter_apply(f, 1.0f)));

    // A value that is not a number is not kept: the next sample is filtered as before.
    const float before = f.value;
    advance_filter_time(f, 1000000 + 40 * 8333);
    one_euro_filter_apply(f, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(f.value, before);
    advance_filter_time(f, 1000000 + 41 * 8333);
    EXPECT_TRUE(std::isfinite(one_euro_filter_apply(f, 1.0f)));
}

// A tracker's stamps are its own: two in a row may lie further apart than a signed 64-bit
// difference holds. The rate comes out tiny and finite, and the filter goes on.
TEST(LegacyModuleTick, FilterTakesStampsFromTheEndsOfTheRange) {
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    for (const auto &[first, second] : {std::pair{lowest + 1, highest}, std::pair{-9214046936449875968, int64_t(9325100404899840)},
                                       std::pair{lowest, int64_t(1)}}) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
        offline_module o;
        one_euro_t &f = o.m->filters[FILTER_LEFT_X];
        advance_filter_time(f, first);
        EXPECT_TRUE(std::isfinite(one_euro_filter_apply(f, 0.5f)));
        advance_filter_time(f, second);
        EXPECT_GT(f.rate, 0.0f);
        EXPECT_LT(f.rate, 1.0f);
        EXPECT_EQ(f.last_timestamp_us, second);
        EXPECT_TRUE(std::isfinite(one_euro_filter_apply(f, 1.0f)));
    }
}

// ---- gaze origin and eye position: 50 ms means ----

TEST(LegacyModuleTick, GazeOriginAndEyePositionAverageTheLast50ms) {
    offline_module o;
    std::vector<platmod_stream_gaze_origin_t> origins, positions;
    o.subscribe(STREAM_GAZE_ORIGIN, collect<platmod_stream_gaze_origin_t>, &origins);
    o.subscribe(STREAM_EYE_POSITION_NORMALIZED, collect<platmod_stream_gaze_origin_t>, &positions);
    // A display whose centre is at (1, 0.5, 0): origins come out shifted by it.
    const tracker_display_area_t area{{0, 1, 0}, {2, 1, 0}, {0, 0, 0}};
    display_area_to_transform(area, o.m->state.display_transform);
    const float values[4][3] = {{100, 100, 100}, {1, 2, 3}, {3, 4, 5}, {5, 6, 7}};
    const int64_t stamps[4] = {1000000, 1100000, 1120000, 1140000}; // the first is 140 ms older
    for (int i = 0; i < 4; ++i) {
        tracker_gaze_data_t g = row(stamps[i], valid, invalid);
        std::memcpy(g.left_gaze_origin, values[i], sizeof g.left_gaze_origin);
        std::memcpy(g.left_eye_position_normalized, values[i], sizeof g.left_eye_position_normalized);
        std::memcpy(g.right_gaze_origin, values[0], sizeof g.right_gaze_origin);
        receive_gaze_tracker(o.m, &g);
    }
    o.tick();
    ASSERT_EQ(origins.size(), 4u);
    ASSERT_EQ(positions.size(), 4u);
    const platmod_stream_gaze_origin_t &origin = origins[3], &position = positions[3];
    EXPECT_EQ(origin.timestamp_us, 1140000);
    EXPECT_EQ(origin.left_validity, 1u);
    EXPECT_FLOAT_EQ(origin.left_xyz[0], 3 - 1.0f);
    EXPECT_FLOAT_EQ(origin.left_xyz[1], 4 - 0.5f);
    EXPECT_FLOAT_EQ(origin.left_xyz[2], 5);
    EXPECT_EQ(origin.right_validity, 0u) << "an eye never valid in the window";
    EXPECT_EQ(origin.right_xyz[0], 0.0f);
    EXPECT_EQ(position.left_validity, 1u);
    EXPECT_FLOAT_EQ(position.left_xyz[0], 3) << "eye positions are not transformed";
    EXPECT_FLOAT_EQ(position.left_xyz[2], 5);
}

// Stamps at the low end of the range (a tracker's clock mapped far back saturates there): the
// window reaches past the end and takes every row.
TEST(LegacyModuleTick, GazeOriginAveragesRowsAtTheLowestStamps) {
    offline_module o;
    std::vector<platmod_stream_gaze_origin_t> origins;
    o.subscribe(STREAM_GAZE_ORIGIN, collect<platmod_stream_gaze_origin_t>, &origins);
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    const float values[3][3] = {{1, 2, 3}, {3, 4, 5}, {5, 6, 7}};
    const int64_t stamps[3] = {lowest, lowest + 20000, lowest + 40000};
    for (int i = 0; i < 3; ++i) {
        tracker_gaze_data_t g = row(stamps[i], valid, invalid);
        std::memcpy(g.left_gaze_origin, values[i], sizeof g.left_gaze_origin);
        receive_gaze_tracker(o.m, &g);
    }
    o.tick();
    ASSERT_EQ(origins.size(), 3u);
    EXPECT_EQ(origins[2].timestamp_us, lowest + 40000);
    EXPECT_EQ(origins[2].left_validity, 1u);
    EXPECT_FLOAT_EQ(origins[2].left_xyz[0], 3);
    EXPECT_FLOAT_EQ(origins[2].left_xyz[2], 5);
}

// ---- display transform ----

TEST(LegacyModuleTick, DisplayTransformTable) {
    struct transform_case {
        tracker_display_area_t area;
        float in[3], out[3];
    };
    const transform_case cases[] = {
        // Upright display at z = 0: a pure translation by minus its centre.
        {{{0, 1, 0}, {2, 1, 0}, {0, 0, 0}}, {1, 0.5f, 0}, {0, 0, 0}},
        {{{0, 1, 0}, {2, 1, 0}, {0, 0, 0}}, {3, 4, 5}, {2, 3.5f, 5}},
        // A display lying flat (its top edge along +z): rotated a quarter turn about x.
        {{{0, 0, 1}, {2, 0, 1}, {0, 0, 0}}, {1, 0, 0.5f}, {0, 0.5f, -0.5f}},
        {{{0, 0, 1}, {2, 0, 1}, {0, 0, 0}}, {1, 1, 0.5f}, {0, 0.5f, -1.5f}},
    };
    for (const transform_case &c : cases) {
        float m[4][4];
        display_area_to_transform(c.area, m);
        float out[3];
        transform_position(m, c.in, out);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.out[i], 1e-5f) << "coordinate " << i;
    }
}

// ---- foveated gaze point: a dead zone of 0.02 ----

TEST(LegacyModuleTick, FoveatedPointMovesOnlyBeyondTheDeadZone) {
    struct step {
        uint32_t left, right;
        float lx, ly, rx, ry;
        uint32_t validity;
        float x, y;
    };
    const step steps[] = {
        {valid, valid, 0.5f, 0.5f, 0.5f, 0.5f, 1, 0.5f, 0.5f},          // the first valid point always moves it
        {valid, valid, 0.515f, 0.5f, 0.515f, 0.5f, 1, 0.5f, 0.5f},      // 0.015: stays
        {valid, valid, 0.521f, 0.5f, 0.521f, 0.5f, 1, 0.521f, 0.5f},    // 0.021 from the last output: moves
        {invalid, invalid, 0.9f, 0.9f, 0.9f, 0.9f, 0, 0.521f, 0.5f},    // nobody: the last output, invalid
        {valid, invalid, 0.3f, 0.3f, 0.9f, 0.9f, 1, 0.3f, 0.3f},        // one eye: its own point
        {valid, valid, 0.2f, 0.2f, 0.4f, 0.4f, 1, 0.3f, 0.3f},          // both: their mean, here no move
    };
    offline_module o;
    std::vector<qivra_foveated_rendering_gaze_point_t> out;
    o.subscribe(STREAM_FOVEATED_GAZE_POINT, collect<qivra_foveated_rendering_gaze_point_t>, &out);
    int64_t t = 1000000;
    for (const step &s : steps) {
        const tracker_gaze_data_t g = row(t += 1000, s.left, s.right, s.lx, s.ly, s.rx, s.ry);
        receive_gaze_tracker(o.m, &g);
    }
    o.tick(250);
    ASSERT_EQ(out.size(), std::size(steps));
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        EXPECT_EQ(out[i].timestamp_us, 1000000 + 1000 * int64_t(i + 1) + 250) << "system time: the offset added";
        EXPECT_EQ(out[i].validity, steps[i].validity);
        EXPECT_FLOAT_EQ(out[i].position_xy[0], steps[i].x);
        EXPECT_FLOAT_EQ(out[i].position_xy[1], steps[i].y);
    }
}

// The records the module stamps itself, on the application's clock: a clock offset that shrank
// between two ticks (here by 2 ms, more than the 100 us between the rows) must not send a
// stream's stamps back, nor hold another stream; a nonsense tracker time far ahead is stamped no
// later than the tick that drained it (every row it drains arrived before it).
TEST(LegacyModuleTick, SelfStampedStreamsNeverGoBackWhenTheOffsetShrinks) {
    using stamps = std::vector<int64_t>;
    static uint8_t pixels[8];
    struct stream_case {
        const char *name;
        stream_slot_t slot;
        any_callback_t callback;
        void (*feed)(platmod_t *m, int64_t tracker_us);
    };
    const stream_case cases[] = {
        {"foveated gaze", STREAM_FOVEATED_GAZE_POINT,
         reinterpret_cast<any_callback_t>(+[](const qivra_foveated_rendering_gaze_point_t *r, void *user) {
             static_cast<stamps *>(user)->push_back(r->timestamp_us);
         }),
         [](platmod_t *m, int64_t t) {
             const tracker_gaze_data_t g = row(t, valid, valid);
             receive_gaze_tracker(m, &g);
         }},
        {"image", STREAM_IMAGE, reinterpret_cast<any_callback_t>(+[](const qivra_image_t *r, void *user) {
             static_cast<stamps *>(user)->push_back(r->timestamp_us);
         }),
         [](platmod_t *m, int64_t t) {
             const tracker_image_data_t image{t, 8, 4, 2, sizeof pixels};
             ASSERT_EQ(receive_image_tracker(m, &image, pixels), 1);
         }},
        {"clean IR", STREAM_CLEAN_IR, reinterpret_cast<any_callback_t>(+[](const qivra_clean_ir_image_t *r, void *user) {
             static_cast<stamps *>(user)->push_back(r->timestamp_us);
         }),
         [](platmod_t *m, int64_t t) {
             const tracker_clean_ir_data_t image{t, 8, 4, 2, sizeof pixels, 1};
             ASSERT_EQ(receive_clean_ir_tracker(m, &image, pixels), 1);
         }},
        {"sync port", STREAM_DIGITAL_SYNCPORT,
         reinterpret_cast<any_callback_t>(+[](uint32_t, int64_t, int64_t system_us, void *user) {
             static_cast<stamps *>(user)->push_back(system_us);
         }),
         [](platmod_t *m, int64_t t) {
             const tracker_digital_syncport_data_t port{t, 1, 0};
             ASSERT_EQ(receive_digital_syncport_tracker(m, &port), 1);
         }},
    };
    constexpr int64_t t = 1000000, far_future = int64_t(1) << 60;
    for (const stream_case &c : cases) {
        SCOPED_TRACE(c.name);
        offline_module o;
        stamps got, other;
        o.subscribe(c.slot, c.callback, &got);
        c.feed(o.m, t);
        o.tick(3000);
        c.feed(o.m, t + 100);
        o.tick(1000);
        // Another stream's first record, after the shrink: its own stamp.
        const stream_case &next = &c == &cases[0] ? cases[1] : cases[0];
        o.subscribe(next.slot, next.callback, &other);
        next.feed(o.m, t + 200);
        o.tick(1000);
        c.feed(o.m, t + 5000);
        o.tick(1000);
        c.feed(o.m, far_future);
        const int64_t before_far = system_now_us(o.m);
        o.tick(1000);
        const int64_t after_far = system_now_us(o.m);
        c.feed(o.m, t + 6000);
        o.tick(1000);
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[0], t + 3000);
        EXPECT_EQ(got[1], t + 3000) << "held, not sent back by the shrunk offset";
        EXPECT_EQ(got[2], t + 6000) << "on again once the stream passed the held stamp";
        EXPECT_GE(got[3], before_far) << "the far row is stamped at its tick";
        EXPECT_LE(got[3], after_far) << "the far row is stamped at its tick";
        EXPECT_EQ(got[4], got[3]) << "held, not sent back from the far row's tick";
        ASSERT_EQ(other.size(), 1u);
        EXPECT_EQ(other[0], t + 1200) << "another stream is not held by this one";
    }
}

// ---- presence derived from the gaze rows ----

TEST(LegacyModuleTick, DerivedPresenceTable) {
    struct run {
        int rows;
        uint32_t left, right;
    };
    struct presence_case {
        const char *name;
        std::vector<run> runs;
        std::vector<uint32_t> delivered;
    };
    // Rows 10 ms apart; the first 25 after a start never change the state.
    const presence_case cases[] = {
        {"present once the window is covered", {{60, valid, valid}}, {0, 2}},
        {"away after 300 ms of both eyes lost", {{60, valid, valid}, {40, invalid, invalid}}, {0, 2, 1}},
        {"one eye lost is not away", {{60, valid, valid}, {40, valid, invalid}}, {0, 2}},
        {"back after 50 ms of both eyes", {{60, valid, valid}, {40, invalid, invalid}, {10, valid, valid}}, {0, 2, 1, 2}},
        {"the countdown holds the first 25 rows", {{25, valid, valid}}, {}},
    };
    for (const presence_case &c : cases) {
        SCOPED_TRACE(c.name);
        offline_module o;
        std::vector<platmod_stream_user_presence_t> out;
        o.subscribe_derived_presence(&out);
        int64_t t = 1000000;
        for (const run &r : c.runs)
            for (int i = 0; i < r.rows; ++i) {
                const tracker_gaze_data_t g = row(t += 10000, r.left, r.right);
                receive_gaze_tracker(o.m, &g);
                o.tick();
            }
        std::vector<uint32_t> statuses;
        for (const auto &p : out) statuses.push_back(p.status);
        EXPECT_EQ(statuses, c.delivered);
    }
}

// A tracker's stamps may lie anywhere in the range: rows from its low end, then one far ahead and
// one far back again. The window's arithmetic stays defined, and presence is still derived: the
// rows from the low end cover no window yet (unknown), the jumps leave it unknown.
TEST(LegacyModuleTick, DerivedPresenceTakesStampsFromTheEndsOfTheRange) {
    offline_module o;
    std::vector<platmod_stream_user_presence_t> out;
    o.subscribe_derived_presence(&out);
    int64_t t = std::numeric_limits<int64_t>::min();
    for (int i = 0; i < 30; ++i, t += 10000) {
        const tracker_gaze_data_t g = row(t, valid, valid);
        receive_gaze_tracker(o.m, &g);
        o.tick();
    }
    for (const int64_t stamp : {int64_t(9325100413353984), int64_t(-9214046936449875968)}) {
        const tracker_gaze_data_t g = row(stamp, valid, valid);
        receive_gaze_tracker(o.m, &g);
        o.tick();
    }
    std::vector<uint32_t> statuses;
    for (const auto &p : out) statuses.push_back(p.status);
    EXPECT_EQ(statuses, (std::vector<uint32_t>{0}));
}

// Exclusive mode stamps the presence it makes unknown with the device's time of now: an offset
// from either end of the range holds that stamp at the end it runs past.
TEST(LegacyModuleTick, ExclusiveModeStampsItsPresenceWithAnyClockOffset) {
    for (const int64_t offset : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
        SCOPED_TRACE(offset);
        offline_module o;
        std::vector<platmod_stream_user_presence_t> presence;
        o.subscribe(STREAM_USER_PRESENCE, collect<platmod_stream_user_presence_t>, &presence);
        o.m->last_delivered_presence = 2;
        o.m->timesync_offset_us = offset;
        tracker_notification_t n{};
        n.type = 3;
        receive_notification_tracker(o.m, &n);
        o.tick();
        ASSERT_EQ(presence.size(), 1u);
        EXPECT_EQ(presence[0].status, 0u);
    }
}

TEST(LegacyModuleTick, PresenceEntriesEqualToTheLastDeliveredAreDropped) {
    offline_module o;
    std::vector<platmod_stream_user_presence_t> out;
    o.subscribe(STREAM_USER_PRESENCE, collect<platmod_stream_user_presence_t>, &out);
    o.m->last_delivered_presence = 0;
    for (uint32_t status : {1u, 1u, 2u, 7u}) {
        const tracker_presence_data_t p{int64_t(status) * 1000, status};
        receive_presence_tracker(o.m, &p);
    }
    o.tick();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].status, 1u);
    EXPECT_EQ(out[1].status, 2u);
    EXPECT_EQ(out[2].status, 0u) << "a status the tracker does not define is unknown";
}

// ---- notifications: device state, property subscribers and the notifications slot ----

TEST(LegacyModuleTick, NotificationsReachTheirSubscribers) {
    offline_module o;
    struct values {
        std::vector<uint32_t> calibration_active, exclusive, paused, calibration_id;
        std::vector<platmod_display_area_t> areas;
        std::vector<qivra_notification_t> notifications;
    } v;
    const auto value = [](uint32_t x, void *user) { static_cast<std::vector<uint32_t> *>(user)->push_back(x); };
    platmod_value_callback_t value_fn = value;
    o.subscribe_property(PROP_CALIBRATION_ACTIVE, value_fn, &v.calibration_active);
    o.subscribe_property(PROP_EXCLUSIVE_MODE, value_fn, &v.exclusive);
    o.subscribe_property(PROP_DEVICE_PAUSED, value_fn, &v.paused);
    o.subscribe_property(PROP_CALIBRATION_ID, value_fn, &v.calibration_id);
    o.subscribe_property(PROP_DISPLAY_AREA, collect<platmod_display_area_t>, &v.areas);
    o.subscribe(STREAM_NOTIFICATIONS, collect<qivra_notification_t>, &v.notifications);
    std::vector<platmod_stream_user_presence_t> presence;
    o.subscribe(STREAM_USER_PRESENCE, collect<platmod_stream_user_presence_t>, &presence);
    o.m->last_delivered_presence = 2;

    const auto notify = [&](uint32_t type, uint32_t word = 0, const char *text = nullptr) {
        tracker_notification_t n{};
        n.type = type;
        n.value.u32 = word;
        if (type == 6)
            for (int i = 0; i < 9; ++i) n.value.points[i] = float(i);
        if (text) std::strcpy(n.value.text, text);
        receive_notification_tracker(o.m, &n);
    };
    notify(0);
    notify(1);
    notify(3);
    notify(11);
    notify(13, 42);
    notify(6);
    float rate = 90.0f;
    uint32_t rate_word;
    std::memcpy(&rate_word, &rate, 4);
    notify(7, rate_word);
    notify(8);
    notify(12, 2);
    notify(14, 0, "lens dirty");
    notify(99);
    o.tick();

    EXPECT_EQ(v.calibration_active, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(v.exclusive, (std::vector<uint32_t>{1}));
    EXPECT_EQ(v.paused, (std::vector<uint32_t>{1}));
    EXPECT_EQ(v.calibration_id, (std::vector<uint32_t>{42}));
    ASSERT_EQ(v.areas.size(), 1u);
    EXPECT_EQ(v.areas[0].bottom_left[2], 8.0f);
    ASSERT_EQ(presence.size(), 1u) << "exclusive mode makes the user's presence unknown";
    EXPECT_EQ(presence[0].status, 0u);

    ASSERT_EQ(v.notifications.size(), 4u);
    EXPECT_EQ(v.notifications[0].type, QIVRA_NOTIFICATION_TYPE_FRAMERATE_CHANGED);
    EXPECT_EQ(v.notifications[0].value.float_value, 90.0f);
    EXPECT_EQ(v.notifications[1].type, QIVRA_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED);
    EXPECT_EQ(v.notifications[1].value.state, 1);
    EXPECT_EQ(v.notifications[2].type, QIVRA_NOTIFICATION_TYPE_COMBINED_GAZE_EYE_SELECTION_CHANGED);
    EXPECT_EQ(v.notifications[2].value.enabled_eye, QIVRA_ENABLED_EYE_RIGHT);
    EXPECT_EQ(v.notifications[3].type, QIVRA_NOTIFICATION_TYPE_FAULTS_CHANGED);
    EXPECT_STREQ(v.notifications[3].value.string_value, "lens dirty");

    // The device state followed them.
    EXPECT_TRUE(o.m->state.calibration_id.valid);
    EXPECT_EQ(o.m->state.calibration_id.value, 42u);
    EXPECT_TRUE(o.m->state.device_paused.value);
    EXPECT_STREQ(o.m->state.fault, "lens dirty");
    EXPECT_EQ(o.m->state.display_area.bottom_left[2], 8.0f);
}

// ---- rings ----

TEST(LegacyModuleTick, AFullGazeRingDropsItsOldestRow) {
    offline_module o;
    for (int i = 0; i < 256; ++i) {
        const tracker_gaze_data_t g = row(1000000 + i, valid, valid);
        receive_gaze_tracker(o.m, &g);
    }
    EXPECT_TRUE(platmod_data_in_buffer(o.m));
    EXPECT_EQ(o.m->gaze_rows_lost, 1u) << "the dropped row is counted for the tick that catches up to report";
    std::vector<qivra_gaze_raw_t> raw;
    o.subscribe(STREAM_GAZE_RAW, collect<qivra_gaze_raw_t>, &raw);
    o.tick();
    EXPECT_EQ(raw.size(), 48u) << "one tick hands over what the embedded server's pool takes at once";
    for (int ticks = 1; ticks < 10 && platmod_data_in_buffer(o.m); ++ticks)
        o.tick();
    EXPECT_EQ(o.m->gaze_rows_lost, 0u);
    ASSERT_EQ(raw.size(), 255u);
    EXPECT_EQ(raw.front().timestamp_us, 1000001);
    for (size_t i = 1; i < raw.size(); ++i)
        ASSERT_EQ(raw[i].timestamp_us, raw[i - 1].timestamp_us + 1) << "in order across ticks";
    EXPECT_FALSE(platmod_data_in_buffer(o.m));
}

// An offline module whose lines go to a context's log, which the test reads.
struct logged_module {
    offline_module o;
    legacy_module_test::log_lines logs;
    qivra_api_t *api = nullptr;
    logged_module() {
        const qivra_custom_log_t hook{&logs, &legacy_module_test::log_lines::on_log};
        EXPECT_EQ(internal_api_context_create(&api, nullptr, &hook), QIVRA_ERROR_NO_ERROR);
        o.m->api = api;
    }
    ~logged_module() {
        o.m->api = nullptr;
        EXPECT_EQ(internal_api_context_destroy(api), QIVRA_ERROR_NO_ERROR);
    }
};

// Rows lost to a full ring are told once per stall, through the application's log, when the
// ticks have caught up: rows that overflow the ring again while they catch up count in that line.
TEST(LegacyModuleTick, RowsAFullRingDroppedAreLoggedOnceWhenTheTicksCatchUp) {
    logged_module logged;
    ASSERT_NE(logged.api, nullptr);
    offline_module &o = logged.o;
    legacy_module_test::log_lines &logs = logged.logs;
    std::vector<qivra_gaze_raw_t> raw; // a subscriber: a tick hands over 48 rows
    o.subscribe(STREAM_GAZE_RAW, collect<qivra_gaze_raw_t>, &raw);
    for (int i = 0; i < 300; ++i) {
        const tracker_gaze_data_t g = row(1000000 + i, valid, valid);
        receive_gaze_tracker(o.m, &g);
    }
    o.tick();
    // What piled up behind the stall arrives while the ring still holds 207 rows: 52 more are lost.
    for (int i = 300; i < 400; ++i) {
        const tracker_gaze_data_t g = row(1000000 + i, valid, valid);
        receive_gaze_tracker(o.m, &g);
    }
    while (platmod_data_in_buffer(o.m))
        o.tick();
    EXPECT_EQ(logs.count("were lost"), 1u) << "one stall, one line";
    EXPECT_EQ(logs.count("97 gaze rows of \"qivra-zvp://offline\" were lost"), 1u);
    const tracker_gaze_data_t g = row(2000000, valid, valid);
    receive_gaze_tracker(o.m, &g);
    o.tick();
    EXPECT_EQ(logs.count("were lost"), 1u) << "nothing more was lost";
}

// A long stall's backlog comes in over many ticks, each reading more rows than it hands over (the
// tracker's socket gives its backlog a read at a time), so the ring overflows on every tick of
// the catch-up, however many ticks it takes: still one stall, one line, with every row it lost.
TEST(LegacyModuleTick, ALongStallCaughtUpOverManyTicksIsOneLine) {
    logged_module logged;
    ASSERT_NE(logged.api, nullptr);
    offline_module &o = logged.o;
    legacy_module_test::log_lines &logs = logged.logs;
    std::vector<qivra_gaze_raw_t> raw;
    o.subscribe(STREAM_GAZE_RAW, collect<qivra_gaze_raw_t>, &raw);
    int64_t stamp = 1000000;
    const auto receive = [&](int rows) {
        for (int i = 0; i < rows; ++i) {
            const tracker_gaze_data_t g = row(stamp++, valid, valid);
            receive_gaze_tracker(o.m, &g);
        }
    };
    receive(255); // the ring full when the stall ends
    // Three processing calls' worth of ticks, each after another read of the backlog.
    for (int tick = 0; tick < 200; ++tick) {
        receive(96);
        o.tick();
    }
    while (platmod_data_in_buffer(o.m))
        o.tick();
    const uint64_t lost = uint64_t(stamp - 1000000) - raw.size();
    EXPECT_EQ(logs.count("were lost"), 1u) << "one stall, one line";
    EXPECT_EQ(logs.count(std::to_string(lost) + " gaze rows of \"qivra-zvp://offline\" were lost"), 1u);
}

TEST(LegacyModuleTick, ImageSlotsFollowTheImageSize) {
    counting_allocator alloc;
    {
        offline_module o(&alloc);
        std::vector<qivra_image_t> images;
        std::vector<std::vector<uint8_t>> pixels;
        struct sink {
            std::vector<qivra_image_t> *images;
            std::vector<std::vector<uint8_t>> *pixels;
        } s{&images, &pixels};
        const auto keep = [](const qivra_image_t *image, void *user) {
            auto *k = static_cast<sink *>(user);
            k->images->push_back(*image);
            const auto *p = static_cast<const uint8_t *>(image->data);
            const size_t size = image->width * image->height * 2;
            k->pixels->push_back(p ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>{});
        };
        o.subscribe(STREAM_IMAGE, static_cast<qivra_image_callback_t>(keep), &s);
        uint8_t small[16], large[32];
        std::memset(small, 1, sizeof small);
        std::memset(large, 2, sizeof large);
        // 8 significant bits in 16 bits per pixel: 8 bits of padding.
        const tracker_image_data_t a{1000, 8, 4, 2, sizeof small};
        ASSERT_EQ(receive_image_tracker(o.m, &a, small), 1);
        ASSERT_EQ(receive_image_tracker(o.m, &a, small), 1);
        EXPECT_EQ(alloc.allocations, 1) << "one buffer of five slots for images of one size";
        const tracker_image_data_t b{2000, 8, 4, 4, sizeof large};
        ASSERT_EQ(receive_image_tracker(o.m, &b, large), 1);
        EXPECT_EQ(alloc.allocations, 2);
        EXPECT_EQ(alloc.live(), 1) << "the old slots went with the size change";
        o.tick(7);
        ASSERT_EQ(images.size(), 1u) << "images of the old size were dropped";
        EXPECT_EQ(images[0].timestamp_us, 2007);
        EXPECT_EQ(images[0].bits_per_pixel, 8u);
        EXPECT_EQ(images[0].padding_per_pixel, 8u);
        EXPECT_EQ(pixels[0], std::vector<uint8_t>(large, large + sizeof large));

        // An empty image allocates nothing and has no bits per pixel without width or height.
        const tracker_image_data_t empty{3000, 8, 0, 0, 0};
        ASSERT_EQ(receive_image_tracker(o.m, &empty, nullptr), 1);
        EXPECT_EQ(alloc.live(), 0);
        o.tick();
        ASSERT_EQ(images.size(), 2u);
        EXPECT_EQ(images[1].data, nullptr);
        EXPECT_EQ(images[1].bits_per_pixel, 0u);
        EXPECT_EQ(images[1].padding_per_pixel, 0u);

        // The slots are the stream's room while it is taken: once no one takes it, they go
        // with the last image in them.
        ASSERT_EQ(receive_image_tracker(o.m, &b, large), 1);
        EXPECT_EQ(alloc.live(), 1);
        o.subscribe(STREAM_IMAGE, static_cast<qivra_image_callback_t>(nullptr), nullptr);
        o.tick();
        EXPECT_EQ(alloc.live(), 0) << "the slots of an image stream no one takes";

        alloc.fail = true;
        EXPECT_EQ(receive_image_tracker(o.m, &a, small), 0) << "no slots, no image";
        alloc.fail = false;
    }
    EXPECT_EQ(alloc.live(), 0);
}

TEST(LegacyModuleTick, CopiesOfDroppedAndDeliveredEntriesAreFreed) {
    counting_allocator alloc;
    {
        offline_module o(&alloc);
        static uint8_t image[64];
        tracker_image_collection_t record{};
        record.image_size = sizeof image;
        record.region_group_count = 200; // more than the record holds
        record.led_count = 65;
        for (int i = 0; i < 25; ++i) {
            record.timestamp_us = i;
            ASSERT_EQ(receive_image_collection_tracker(o.m, &record, image), 1);
        }
        EXPECT_EQ(alloc.live(), 19) << "a ring of 20 holds 19 entries, each with its copy";
        const uint8_t data[3] = {1, 2, 3};
        for (int i = 0; i < 7; ++i) {
            const tracker_custom_data_t custom{0, sizeof data, data};
            ASSERT_EQ(receive_custom_data_tracker(o.m, &custom), 1);
        }
        EXPECT_EQ(alloc.live(), 19 + 4);

        std::vector<platmod_stream_image_collection_t> collections;
        o.subscribe(STREAM_IMAGE_COLLECTION, collect<platmod_stream_image_collection_t>, &collections);
        o.tick();
        ASSERT_EQ(collections.size(), 19u);
        EXPECT_EQ(collections.front().timestamp_us, 6);
        EXPECT_EQ(collections.front().region_count, 10u);
        EXPECT_EQ(collections.front().led_count, 64u);
        EXPECT_EQ(alloc.live(), 0) << "delivered images and undelivered custom data are given back";

        alloc.fail = true;
        EXPECT_EQ(receive_image_collection_tracker(o.m, &record, image), 0);
        const tracker_custom_data_t custom{0, sizeof data, data};
        EXPECT_EQ(receive_custom_data_tracker(o.m, &custom), 0);
        EXPECT_FALSE(platmod_data_in_buffer(o.m)) << "a failed copy leaves its ring as it was";
        alloc.fail = false;
    }
    EXPECT_EQ(alloc.live(), 0);
}

TEST(LegacyModuleTick, ClearingBuffersGivesBackEveryCopy) {
    counting_allocator alloc;
    offline_module o(&alloc);
    static uint8_t image[8];
    tracker_image_collection_t record{};
    record.image_size = sizeof image;
    ASSERT_EQ(receive_image_collection_tracker(o.m, &record, image), 1);
    const tracker_custom_data_t custom{0, sizeof image, image};
    ASSERT_EQ(receive_custom_data_tracker(o.m, &custom), 1);
    const tracker_gaze_data_t g = row(1, valid, valid);
    receive_gaze_tracker(o.m, &g);
    EXPECT_EQ(alloc.live(), 2);
    EXPECT_TRUE(platmod_data_in_buffer(o.m));
    platmod_clear_buffers(o.m);
    EXPECT_FALSE(platmod_data_in_buffer(o.m));
    EXPECT_EQ(alloc.live(), 0);
}

// Property subscribers get a first value before the subscribe returns.
TEST(LegacyModuleTick, PropertySubscribersHearAFirstValueAtOnce) {
    struct first_value_case {
        const char *name;
        platmod_error_t (*subscribe)(platmod_t *, platmod_device_handle_t, platmod_value_callback_t, void *);
        bool cached_paused;
        uint32_t first;
    };
    const first_value_case cases[] = {
        {"calibration active", platmod_property_calibration_active_subscribe, false, 0},
        {"calibration id", platmod_property_calibration_id_subscribe, false, 0},
        {"power save", platmod_property_power_save_active_subscribe, false, 0},
        {"exclusive mode", platmod_property_exclusive_mode_subscribe, false, 0},
        {"device paused, state unknown", platmod_property_device_paused_subscribe, false, 1},
        {"device paused, known to run", platmod_property_device_paused_subscribe, true, 0},
    };
    for (const first_value_case &c : cases) {
        SCOPED_TRACE(c.name);
        offline_module o;
        if (c.cached_paused) {
            o.m->state.status_valid = true;
            o.m->state.device_paused = {false, true};
        }
        std::vector<uint32_t> values;
        const auto keep = [](uint32_t v, void *user) { static_cast<std::vector<uint32_t> *>(user)->push_back(v); };
        ASSERT_EQ(c.subscribe(o.m, 0, keep, &values), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(values, std::vector<uint32_t>{c.first});
        EXPECT_EQ(c.subscribe(o.m, 0, keep, &values), PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    }
    offline_module o;
    std::vector<platmod_display_area_t> areas;
    ASSERT_EQ(platmod_property_display_area_subscribe(o.m, 0, collect<platmod_display_area_t>, &areas),
              PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0].top_right[0], 0.0f);
    std::vector<platmod_track_box_t> boxes;
    ASSERT_EQ(platmod_property_track_box_subscribe(o.m, 0, collect<platmod_track_box_t>, &boxes),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(platmod_property_track_box_subscribe(o.m, 0, collect<platmod_track_box_t>, &boxes),
              PLATMOD_ERROR_ALREADY_SUBSCRIBED);
}

TEST(LegacyModuleTick, SyncPortDerivedFromGazeQueuesChangesOnly) {
    offline_module o;
    o.m->sync_port_source = SOURCE_DERIVED;
    struct port {
        uint32_t signal;
        int64_t tracker_us, system_us;
    };
    std::vector<port> out;
    const auto keep = [](uint32_t signal, int64_t tracker_us, int64_t system_us, void *user) {
        static_cast<std::vector<port> *>(user)->push_back({signal, tracker_us, system_us});
    };
    o.subscribe(STREAM_DIGITAL_SYNCPORT, static_cast<qivra_digital_syncport_callback_t>(keep), &out);
    const uint32_t signals[] = {0, 0, 1, 1, 1, 0};
    for (int i = 0; i < 6; ++i) {
        tracker_gaze_data_t g = row(100 + i, valid, valid);
        g.sync_port_present = 1;
        g.sync_port_signal = signals[i];
        receive_gaze_tracker(o.m, &g);
    }
    o.tick(1000);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].signal, 0u);
    EXPECT_EQ(out[1].signal, 1u);
    EXPECT_EQ(out[1].tracker_us, 102);
    EXPECT_EQ(out[1].system_us, 1102);
    EXPECT_EQ(out[2].signal, 0u);
}

} // namespace
