// The platform module with the real tracker object streaming gaze from a simulated tracker
// (threaded): while rows arrive on the tracker's thread, subscribers come and go, and none gets a
// row after its unsubscribe returned; a tracker that lost received rows comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tests/support/common/wait.h"
#include "tests/support/platmod_rig/platmod_rig.h"

namespace {

struct guard_t {
    std::atomic<bool> gone{false};
    std::atomic<uint64_t> rows{0};
    std::atomic<uint64_t> late{0};
};

template <class Record>
void on_row(const Record *, void *user) {
    auto *g = static_cast<guard_t *>(user);
    if (g->gone.load()) g->late.fetch_add(1);
    g->rows.fetch_add(1);
}

sim_profile_t screen_at_1200_hz() {
    sim_profile_t profile{};
    sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    profile.frequency_index = 4; // 1,200 Hz
    return profile;
}

// The module with one screen tracker streaming gaze at 1,200 Hz, announced.
class platmod_streaming : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.ready()); }

    platmod_rig::sim_module rig{screen_at_1200_hz()};
    platmod_t *m = rig.module();
    const platmod_device_handle_t h = rig.handle();
};

TEST_F(platmod_streaming, NoRowReachesASubscriberAfterItsUnsubscribeReturned) {
    // Gaze origin holds the tracker stream while gaze point comes and goes, and once in a while
    // both go, so the tracker stream itself stops and starts beside the rows.
    const uint64_t starts = sim_tracker_request_count(rig.core(), 1220);
    guard_t holder, point;
    for (int cycle = 0; cycle < 4; ++cycle) {
        holder.gone = false;
        ASSERT_EQ(platmod_stream_gaze_origin_subscribe(m, h, on_row<platmod_stream_gaze_origin_t>, &holder),
                  PLATMOD_ERROR_NO_ERROR);
        for (int i = 0; i < 25; ++i) {
            point.gone = false;
            const uint64_t before = point.rows.load();
            ASSERT_EQ(platmod_stream_gaze_point_subscribe(m, h, on_row<platmod_stream_gaze_point_t>, &point),
                      PLATMOD_ERROR_NO_ERROR);
            ASSERT_TRUE(qivra_test::wait_for([&] { return point.rows.load() > before; }, 30000));
            ASSERT_EQ(platmod_stream_gaze_point_unsubscribe(m, h), PLATMOD_ERROR_NO_ERROR);
            point.gone = true;
        }
        // Rows that would have reached gaze point late have reached the holder by now.
        const uint64_t held = holder.rows.load();
        ASSERT_TRUE(qivra_test::wait_for([&] { return holder.rows.load() > held + 10; }, 30000));
        ASSERT_EQ(platmod_stream_gaze_origin_unsubscribe(m, h), PLATMOD_ERROR_NO_ERROR);
        holder.gone = true;
    }
    EXPECT_EQ(point.late.load(), 0u);
    EXPECT_EQ(holder.late.load(), 0u);
    EXPECT_EQ(sim_tracker_request_count(rig.core(), 1220) - starts, 4u) << "one tracker start a cycle";
}

// A subscriber that holds the tracker's thread lets the rows fill the tracker's queue until a
// received chunk is lost. The tracker answers nothing after that, but the device is still
// attached: the module removes it and adds it again, and its gaze flows again.
TEST_F(platmod_streaming, DeviceThatLostReceivedRowsComesBackAndStreams) {
    // The first row parks the tracker's thread until the test lets it go; the test never holds
    // the parking lock while it calls the module.
    struct parking {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        std::atomic<int> calls{0};
        void release() {
            {
                std::lock_guard<std::mutex> g(lock);
                released = true;
            }
            changed.notify_all();
        }
    } parked;
    auto park = [](const platmod_stream_gaze_point_t *, void *user) {
        auto *p = static_cast<parking *>(user);
        if (p->calls.fetch_add(1) != 0) return;
        std::unique_lock<std::mutex> g(p->lock);
        p->changed.wait(g, [&] { return p->released; });
    };
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(m, h, park, &parked), PLATMOD_ERROR_NO_ERROR);
    const bool lost = rig.wait_log("in function \"on_usb_data\"");
    parked.release();
    ASSERT_TRUE(lost);
    ASSERT_TRUE(rig.wait_changes(3)) << "removed and added again";
    EXPECT_TRUE(rig.wait_log("lost received data: it is removed and added again"));
    ASSERT_TRUE(rig.ready());
    EXPECT_EQ(rig.handle(), h);

    guard_t again;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(m, h, on_row<platmod_stream_gaze_point_t>, &again),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(qivra_test::wait_for([&] { return again.rows.load() > 10; }, 30000));
    EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(m, h), PLATMOD_ERROR_NO_ERROR);
}

}  // namespace
