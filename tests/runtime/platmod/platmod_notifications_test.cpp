// Tracker notifications on the device's processing thread: cached values and property
// subscribers, the calibration-id synchronisation with the settings store, the track-box refresh.
#include <algorithm>

#include "tests/runtime/platmod/platmod_fixture.h"

namespace platmod_test {
namespace {

// Values the property subscribers received, by property name.
struct received {
    std::mutex lock; // guards everything below
    std::condition_variable cv;
    std::vector<std::pair<std::string, uint32_t>> values;
    platmod_display_area_t area{};
    platmod_track_box_t box{};

    void add(const char *name, uint32_t v) {
        std::lock_guard<std::mutex> g(lock);
        values.emplace_back(name, v);
        cv.notify_all();
    }
    bool wait(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, 10s, [&] { return values.size() >= n; });
    }
    size_t count(const std::string &name) {
        std::lock_guard<std::mutex> g(lock);
        return size_t(std::count_if(values.begin(), values.end(), [&](auto &v) { return v.first == name; }));
    }
    bool wait_count(const std::string &name, size_t n) {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, 10s, [&] {
            return size_t(std::count_if(values.begin(), values.end(), [&](auto &v) { return v.first == name; })) >= n;
        });
    }
    std::vector<std::pair<std::string, uint32_t>> all() {
        std::lock_guard<std::mutex> g(lock);
        return values;
    }
};

#define VALUE_SLOT(name)                                                                           \
    [](uint32_t v, void *user) { static_cast<received *>(user)->add(name, v); }

class notifications : public platmod_fixture {
protected:
    void SetUp() override {
        platmod_fixture::SetUp();
        start();
        fake_tracker::profile p = fake_tracker::desk_profile();
        p.status.calibration_id = {7, 1};
        script_ = attach(50, p);
        handle_ = last_change().handle;
        // Subscribers, set as the property operations set them.
        ASSERT_EQ(with_device(handle_,
                              [&](platmod_device_t *d) {
                                  sif_mutex_guard g(d->callback_mutex);
                                  d->on_calibration_active = {VALUE_SLOT("calibration active"), &got_};
                                  d->on_enabled_eye = {VALUE_SLOT("enabled eye"), &got_};
                                  d->on_exclusive_mode = {VALUE_SLOT("exclusive mode"), &got_};
                                  d->on_power_save_active = {VALUE_SLOT("power save"), &got_};
                                  d->on_device_paused = {VALUE_SLOT("device paused"), &got_};
                                  d->on_calibration_id = {VALUE_SLOT("calibration id"), &got_};
                                  d->on_display_area = {[](const platmod_display_area_t *a, void *user) {
                                                            auto *r = static_cast<received *>(user);
                                                            {
                                                                std::lock_guard<std::mutex> hold(r->lock);
                                                                r->area = *a;
                                                            }
                                                            r->add("display area", 0);
                                                        },
                                                        &got_};
                                  d->on_track_box = {[](const platmod_track_box_t *b, void *user) {
                                                         auto *r = static_cast<received *>(user);
                                                         {
                                                             std::lock_guard<std::mutex> hold(r->lock);
                                                             r->box = *b;
                                                         }
                                                         r->add("track box", 0);
                                                     },
                                                     &got_};
                              }),
                  PLATMOD_ERROR_NO_ERROR);
    }
    tracker_device_status_t status() {
        tracker_device_status_t s{};
        with_device(handle_, [&](platmod_device_t *d) {
            sif_mutex_guard g(d->connection_mutex);
            s = d->status;
        });
        return s;
    }
    // Waits until the processing thread handled everything posted so far, the synchronisation
    // step that follows each notification included: two changes of the calibration state are
    // posted (to the other value and back; a subscriber hears only changes), and the second
    // reaches its subscriber only after the first was handled in full (the queue keeps its order).
    void settle() {
        const size_t n = got_.count("calibration active");
        const bool active = status().calibration_active.value != 0;
        const auto other = active ? TRACKER_NOTIFICATION_CALIBRATION_STOPPED : TRACKER_NOTIFICATION_CALIBRATION_STARTED;
        const auto back = active ? TRACKER_NOTIFICATION_CALIBRATION_STARTED : TRACKER_NOTIFICATION_CALIBRATION_STOPPED;
        ASSERT_EQ(script_->notify(other), 1);
        ASSERT_EQ(script_->notify(back), 1);
        ASSERT_TRUE(got_.wait_count("calibration active", n + 2));
    }

    std::shared_ptr<fake_tracker::device_script> script_;
    platmod_device_handle_t handle_ = 0;
    received got_;
};

TEST_F(notifications, EachTypeReachesItsSubscriber) {
    struct case_t {
        uint32_t type;
        uint32_t value;
        const char *name; // null: no subscriber call
        uint32_t delivered;
    } cases[] = {
        // A repeated calibration state is no change: its subscriber hears nothing.
        {0, 0, "calibration active", 1}, {1, 0, "calibration active", 0}, {1, 0, nullptr, 0}, {2, 0, nullptr, 0},
        {3, 1, "exclusive mode", 1},     {4, 0, "exclusive mode", 0},     {7, 0, nullptr, 0},
        {8, 1, "power save", 1},         {9, 0, "power save", 0},         {10, 0, "device paused", 0},
        {11, 1, "device paused", 1},     {12, 1, "enabled eye", 0},       {12, 3, "enabled eye", 2},
        {12, 4, nullptr, 0},             {14, 0, nullptr, 0},             {15, 0, nullptr, 0},
        {16, 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value);
        const size_t before = got_.all().size();
        tracker_notification_t n{};
        n.type = c.type;
        n.value.u32 = c.value;
        ASSERT_EQ(script_->notify(n), 1);
        if (c.name) {
            ASSERT_TRUE(got_.wait(before + 1));
        } else {
            settle(); // only the markers arrive
        }
        const auto all = got_.all();
        ASSERT_EQ(all.size(), before + (c.name ? 1 : 2));
        if (c.name) {
            EXPECT_EQ(all[before].first, c.name);
            EXPECT_EQ(all[before].second, c.delivered);
        }
        if (c.type <= 1) {
            EXPECT_EQ(status().calibration_active.value, c.type == 0 ? 1u : 0u);
        }
    }
    EXPECT_TRUE(host_.has_log("ERROR \"Invalid Notification type 16\""));
    const auto s = status();
    EXPECT_EQ(s.device_paused.value, 1u);
    EXPECT_EQ(s.power_save_active.value, 0u);
    EXPECT_EQ(s.calibration_active.value, 0u);
}

TEST_F(notifications, DisplayAreaIsCachedAndTrackBoxReadAgain) {
    tracker_notification_t n{};
    n.type = TRACKER_NOTIFICATION_DISPLAY_AREA_CHANGED;
    n.value_kind = TRACKER_VALUE_POINTS;
    for (int i = 0; i < 9; ++i) n.value.points[i] = float(i) * 1.5f;
    ASSERT_EQ(script_->notify(n), 1);
    fake_tracker::profile p = script_->get_profile();
    p.track_box.corner[7] = {4, 5, 6};
    script_->set_profile(p);
    const size_t reads = script_->count("get_track_box");
    ASSERT_EQ(script_->notify(TRACKER_NOTIFICATION_TRACK_BOX_CHANGED), 1);
    settle();
    EXPECT_EQ(script_->count("get_track_box"), reads + 1);
    const auto all = got_.all();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].first, "display area");
    EXPECT_EQ(all[1].first, "track box");
    {
        std::lock_guard<std::mutex> g(got_.lock);
        EXPECT_EQ(got_.area.bottom_left[2], 12.0f);
        EXPECT_EQ(got_.box.corners[7][1], 5.0f);
    }
    with_device(handle_, [](platmod_device_t *d) {
        sif_mutex_guard g(d->connection_mutex);
        EXPECT_TRUE(d->display_area_valid);
        EXPECT_EQ(d->display_area.corner[1].x, 4.5f);
        EXPECT_EQ(d->track_box.corner[7].z, 6.0f);
    });

    // A track box that cannot be read is no longer valid, and nobody is told.
    script_->set_result("get_track_box", TRACKER_ERROR_CONNECTION_FAILED);
    ASSERT_EQ(script_->notify(TRACKER_NOTIFICATION_TRACK_BOX_CHANGED), 1);
    settle();
    with_device(handle_, [](platmod_device_t *d) {
        sif_mutex_guard g(d->connection_mutex);
        EXPECT_FALSE(d->track_box_valid);
    });
    EXPECT_EQ(got_.all().size(), all.size() + 2);
}

int32_t store_of(const char *serial) {
    int32_t h = -1;
    EXPECT_EQ(setman_open(serial, &h), SETMAN_ERROR_NO_ERROR);
    return h;
}

uint32_t stored_id(int32_t h) {
    setman_value_t v{};
    if (setman_fetch(h, SETMAN_HANDLER_CALIBRATION, &v) != SETMAN_ERROR_NO_ERROR) return 0;
    const uint32_t id = v.u.calibration.id;
    setman_value_free(&v);
    return id;
}

TEST_F(notifications, NewCalibrationIdIsCopiedIntoTheStoreOnce) {
    const int32_t h = store_of("KX9Q1-0001");
    fake_tracker::profile p = script_->get_profile();
    p.calibration = {9, 9, 9, 9};
    script_->set_profile(p);

    ASSERT_EQ(script_->notify(TRACKER_NOTIFICATION_CALIBRATION_ID, 9), 1);
    settle();
    EXPECT_EQ(script_->count("calibration_retrieve"), 1u);
    EXPECT_EQ(stored_id(h), 9u);
    EXPECT_TRUE(host_.has_log("Commited new calibration with ID 9, size 4"));
    const auto all = got_.all();
    ASSERT_GE(all.size(), 1u);
    EXPECT_EQ(all[0], (std::pair<std::string, uint32_t>{"calibration id", 9}));
    struct stat st;
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(stat((storage_.path() + "/KX9Q1-0001/calibration.setpm").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8 + 4 + 4 + 4);

    // The same id again: a calibration is known by its bytes too, so the tracker's is read; the
    // store holds those bytes, so nothing is committed or told again.
    const auto ids_told = [&] {
        size_t n = 0;
        for (const auto &entry : got_.all()) n += entry.first == "calibration id";
        return n;
    };
    const size_t told = ids_told();
    ASSERT_EQ(script_->notify(TRACKER_NOTIFICATION_CALIBRATION_ID, 9), 1);
    settle();
    EXPECT_EQ(script_->count("calibration_retrieve"), 2u);
    EXPECT_EQ(ids_told(), told);
    size_t commits = 0;
    for (const std::string &line : host_.logs()) commits += line.find("Commited new calibration") != std::string::npos;
    EXPECT_EQ(commits, 1u);
    // Id 0 clears nothing and reads nothing.
    ASSERT_EQ(script_->notify(TRACKER_NOTIFICATION_CALIBRATION_ID, 0), 1);
    settle();
    EXPECT_EQ(script_->count("calibration_retrieve"), 2u);
    EXPECT_EQ(stored_id(h), 9u);
}

TEST_F(notifications, FailedRetrieveIsTriedAgainAtTheNextNotification) {
    const int32_t h = store_of("KX9Q1-0001");
    script_->fail_call("calibration_retrieve", 1, TRACKER_ERROR_OPERATION_FAILED);
    ASSERT_EQ(script_->notify(TRACKER_NOTIFICATION_CALIBRATION_ID, 11), 1);
    // Nothing else is queued: once the failure is logged the thread waits for the next one.
    ASSERT_TRUE(host_.wait_log(
        "ERROR \"Tracker error TRACKER_ERROR_OPERATION_FAILED with device qivra-usbzvp://50 during calibration_retrieve\""));
    EXPECT_EQ(stored_id(h), 0u);
    EXPECT_EQ(script_->count("calibration_retrieve"), 1u);
    // Any next notification runs the pending synchronisation again.
    settle();
    EXPECT_EQ(script_->count("calibration_retrieve"), 2u);
    EXPECT_EQ(stored_id(h), 11u);
}

// Notifications that arrive while the device is still being set up wait in its queue and are
// applied once the processing thread runs: a restore alone can queue several.
TEST_F(notifications, NotificationsDuringSetupAreKept) {
    auto script = fake_tracker::script(url_of(60));
    script->set_profile(fake_tracker::desk_profile("KX9Q1-0060"));
    script->hold("get_track_box");
    const size_t changes = host_.changes().size();
    ASSERT_TRUE(fake_usbman::post_event(USBMAN_EVENT_ADDED, fake_usbman::device_event(60, 2)));
    ASSERT_TRUE(script->wait_held("get_track_box"));
    for (uint32_t i = 0; i < platmod::k_notification_pool; ++i)
        ASSERT_EQ(script->notify(i % 2 ? TRACKER_NOTIFICATION_DEVICE_PAUSED : TRACKER_NOTIFICATION_DEVICE_RESUMED), 1)
            << i;
    script->release("get_track_box");
    ASSERT_TRUE(host_.wait_changes(changes + 1));
    const platmod_device_handle_t handle = last_change().handle;
    // A notification posted now is handled after the queued ones.
    received later;
    with_device(handle, [&](platmod_device_t *d) {
        sif_mutex_guard g(d->callback_mutex);
        d->on_calibration_active = {VALUE_SLOT("calibration active"), &later};
    });
    ASSERT_EQ(script->notify(TRACKER_NOTIFICATION_CALIBRATION_STARTED), 1);
    ASSERT_TRUE(later.wait(1));
    with_device(handle, [&](platmod_device_t *d) {
        sif_mutex_guard g(d->connection_mutex);
        EXPECT_EQ(d->status.device_paused.value, 1u) << "the last one queued was applied last";
    });
    EXPECT_FALSE(host_.has_log("lost"));
}

}  // namespace
}  // namespace platmod_test

namespace platmod_test {
namespace {

// The pool holds 16 notifications per device; with the processing thread held, the next one is
// lost, and the loss is logged as an error.
TEST_F(notifications, LostNotificationIsLoggedAsError) {
    script_->hold("calibration_retrieve");
    ASSERT_EQ(script_->notify(TRACKER_NOTIFICATION_CALIBRATION_ID, 21), 1);
    ASSERT_TRUE(script_->wait_held("calibration_retrieve"));
    int taken = 0;
    for (uint32_t i = 0; i < platmod::k_notification_pool; ++i) taken += script_->notify(TRACKER_NOTIFICATION_DEVICE_PAUSED);
    EXPECT_EQ(taken, int(platmod::k_notification_pool) - 1) << "one block is the message being handled";
    EXPECT_EQ(host_.log_level_of("Notification 11 of device qivra-usbzvp://50 lost: no free message"),
              PLATMOD_LOG_LEVEL_ERROR);
    script_->release("calibration_retrieve");
    settle();
}

// The USB manager's wake-display query: a device that wants the display woken on presence and
// has a presence subscriber answers yes.
TEST_F(notifications, WakeDisplayQuery) {
    const auto record = fake_usbman::last_start();
    ASSERT_NE(record.query, nullptr);
    EXPECT_EQ(record.query(record.query_user), 0);
    with_device(handle_, [](platmod_device_t *d) { d->wake_display_on_presence = 1; });
    EXPECT_EQ(record.query(record.query_user), 0) << "no presence subscriber";
    with_device(handle_, [](platmod_device_t *d) {
        sif_mutex_guard g(d->callback_mutex);
        d->on_user_presence = {[](const platmod_stream_user_presence_t *, void *) {}, nullptr};
    });
    EXPECT_EQ(record.query(record.query_user), 1);
}

}  // namespace
}  // namespace platmod_test
