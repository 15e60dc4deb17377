// Device arrival, what a device offers, removal, the nine-device limit and the restore of the
// stored calibration and screen plane.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <iterator>
#include <limits>

#include "tests/runtime/platmod/platmod_fixture.h"

namespace platmod_test {
namespace {

using devices = platmod_fixture;
using fake_tracker::profile;

profile integrated_profile() {
    profile p = fake_tracker::desk_profile();
    for (int flag : {0, 1, 4, 6}) p.capabilities.flags[flag] = 1;
    for (auto *pair : {&p.status.power_save_active, &p.status.remote_wake_active, &p.status.device_paused,
                       &p.status.exclusive_mode, &p.status.calibration_active, &p.status.calibration_id})
        pair->valid = 1;
    p.display_area_writable = 1;
    p.frequencies_count = 2;
    p.stream_types = {TRACKER_STREAM_GAZE_DATA, TRACKER_STREAM_PRESENCE, TRACKER_STREAM_IMAGE_COLLECTION,
                      TRACKER_STREAM_DIAGNOSTICS_IMAGE};
    p.geometry_mounting.angle = 12.5f;
    std::strcpy(p.properties.platform_type, "desk");
    p.properties.platform_type_present = 1;
    std::strcpy(p.properties.lot_id, "L7");
    p.properties.lot_id_present = 1;
    return p;
}

using id_list = std::vector<uint32_t>;

TEST_F(devices, WhatAnIntegratedDeviceOffers) {
    start();
    attach(50, integrated_profile());
    const auto c = last_change();
    ASSERT_TRUE(c.data);
    const auto &d = *c.data;
    EXPECT_EQ(d.change, uint32_t(PLATMOD_DEVICE_ADDED));
    EXPECT_EQ(d.firmware_upgrading, 0u);
    EXPECT_STREQ(d.device_serial_number, "KX9Q1-0001");
    EXPECT_EQ(d.capabilities_valid, 1u);
    EXPECT_EQ(ids(d.commands), (id_list{0, 1, 2, 3, 4, 5, 6, 9, 10, 14, 15, 11}));
    EXPECT_EQ(ids(d.readable_properties), (id_list{3, 10, 0, 1, 9, 11, 2, 14, 5, 6}));
    EXPECT_EQ(ids(d.writable_properties), (id_list{0, 2, 9, 11}));
    EXPECT_EQ(ids(d.subscribable_properties), (id_list{0, 1, 11, 2, 14, 5, 6}));
    EXPECT_EQ(ids(d.enumerable_properties), (id_list{9}));
    EXPECT_EQ(ids(d.streams), (id_list{4, 5, 7, 8, 14, 19}));
    ASSERT_EQ(d.compound_stream_count, 1u);
    EXPECT_EQ(d.compound_streams[0].compound_stream, 3u);
    EXPECT_EQ(id_list(d.compound_streams[0].members, d.compound_streams[0].members + d.compound_streams[0].member_count),
              (id_list{16, 17}));
    EXPECT_EQ(d.device_info_valid, 1u);
    EXPECT_STREQ(d.serial_number, "KX9Q1-0001");
    EXPECT_STREQ(d.model, "KX9");
    EXPECT_STREQ(d.firmware_version, "2.41.0");
    EXPECT_STREQ(d.integration_type, "IS");
    EXPECT_STREQ(d.platform_type, "desk");
    EXPECT_STREQ(d.lot_id, "L7");
    EXPECT_STREQ(d.reserved, "");
    EXPECT_TRUE(host_.has_log("INFO \"Could not get integration id for device qivra-usbzvp://50\""));
    EXPECT_EQ(d.geometry_mounting_valid, 1u);
    EXPECT_EQ(d.geometry_mounting.angle, 12.5f);
    EXPECT_EQ(with_device(c.handle, [](platmod_device_t *dev) { EXPECT_TRUE(platmod::is_connected(dev)); }),
              PLATMOD_ERROR_NO_ERROR);
}

TEST_F(devices, HeadMountedDeviceAndTheWearableCompound) {
    start();
    profile p = integrated_profile();
    std::strcpy(p.properties.integration_type, "HMD");
    p.capabilities.flags[10] = 1;
    p.stream_types = {TRACKER_STREAM_GAZE_DATA, TRACKER_STREAM_WEARABLE, TRACKER_STREAM_WEARABLE,
                      TRACKER_STREAM_WEARABLE_FOVEATED, TRACKER_STREAM_IMAGE};
    p.properties.power_save_supported = p.properties.power_save_supported_present = 1;
    p.properties.remote_wake_supported = 1; // not present: not offered
    attach(50, p);
    const auto &d = *last_change().data;
    EXPECT_EQ(ids(d.commands), (id_list{0, 1, 2, 3, 4, 7, 8, 9, 10, 14, 15, 11}));
    EXPECT_EQ(ids(d.readable_properties), (id_list{3, 10, 4, 8, 9, 11, 2, 14, 5, 6}));
    EXPECT_EQ(ids(d.writable_properties), (id_list{4, 8, 2, 9, 11}));
    EXPECT_EQ(ids(d.subscribable_properties), (id_list{8, 11, 2, 14, 5, 6}));
    EXPECT_EQ(ids(d.streams), (id_list{4, 5, 7, 20, 23}));
    ASSERT_EQ(d.compound_stream_count, 1u) << "no user position guide, one wearable entry";
    EXPECT_EQ(d.compound_streams[0].compound_stream, 0u);
    EXPECT_EQ(id_list(d.compound_streams[0].members, d.compound_streams[0].members + d.compound_streams[0].member_count),
              (id_list{16, 9, 10, 11, 12, 13, 21, 22, 24}));
    EXPECT_EQ(d.geometry_mounting_valid, 0u);
    EXPECT_TRUE(host_.has_log("WARN \"Could not get geometry mounting for device qivra-usbzvp://50\""));
    EXPECT_EQ(fake_tracker::script(url_of(50))->count("get_geometry_mounting"), 0u);
}

TEST_F(devices, StatusRefusedAsNotSupportedStillConnects) {
    start();
    profile p = integrated_profile();
    auto script = fake_tracker::script(url_of(50));
    script->set_result("get_device_status", TRACKER_ERROR_NOT_SUPPORTED);
    attach(50, p);
    const auto &d = *last_change().data;
    EXPECT_EQ(ids(d.readable_properties), (id_list{3, 10, 0, 1, 9, 11}));
    EXPECT_EQ(ids(d.subscribable_properties), (id_list{0, 1, 11}));
    EXPECT_EQ(host_.log_level_of("Could not get Device status for device qivra-usbzvp://50"), PLATMOD_LOG_LEVEL_WARNING);
}

// A failure while the device is set up: nothing is announced, the tracker is ended, the slot stays
// free for the next tracker.
TEST_F(devices, SetupFailuresFreeTheSlot) {
    struct case_t {
        const char *op;
        tracker_error_t error;
        const char *log;
    } cases[] = {
        {"get_device_info", TRACKER_ERROR_OPERATION_FAILED, "Could not get device info for device"},
        {"get_device_properties", TRACKER_ERROR_CONNECTION_FAILED, "Could not get tracker properties for device"},
        {"get_capabilities_all", TRACKER_ERROR_OPERATION_FAILED, "Could not get tracker capabilities for device"},
        {"get_device_status", TRACKER_ERROR_CONNECTION_FAILED, "Error 4 when reading Device status for device"},
        {"enumerate_stream_types", TRACKER_ERROR_OPERATION_FAILED, "Could not get stream types for device"},
        {"get_display_area", TRACKER_ERROR_OPERATION_FAILED, "Could not get display area for device"},
        {"get_track_box", TRACKER_ERROR_OPERATION_FAILED, "Could not get track box for device"},
    };
    start();
    uint32_t id = 60;
    for (const auto &c : cases) {
        auto script = fake_tracker::script(url_of(id));
        script->set_result(c.op, c.error);
        attach(id, integrated_profile(), USBMAN_DEVICE_MODE_OPERATIONAL, "Failed to initialize connection to device");
        EXPECT_TRUE(host_.has_log(c.log)) << c.op;
        EXPECT_EQ(script->destroyed(), script->created()) << c.op;
        ++id;
    }
    profile p = integrated_profile();
    p.properties.integration_type_present = 0;
    attach(id++, p, USBMAN_DEVICE_MODE_OPERATIONAL, "Failed to initialize connection to device");
    EXPECT_TRUE(host_.has_log("Could not get integration type for device"));
    fake_tracker::script(url_of(id))->set_create_result(TRACKER_ERROR_CONNECTION_FAILED);
    attach(id++, integrated_profile(), USBMAN_DEVICE_MODE_OPERATIONAL, "Failed to initialize connection to device");
    EXPECT_TRUE(host_.changes().empty());

    attach(id, integrated_profile());
    EXPECT_EQ(last_change().handle & 0xff, 0u) << "slot 0 is free again";
}

TEST_F(devices, NineTrackersEightAnnounced) {
    start();
    // Nine trackers, each with a serial of its own.
    const auto serial = [](uint32_t id) { return "KX9Q1-" + std::to_string(id); };
    for (uint32_t id = 50; id < 58; ++id)
        attach(id, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL, nullptr, serial(id).c_str());
    attach(58, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL,
           "Device KX9Q1-58 could not be added since the maximum number of devices (8) is reached", serial(58).c_str());
    const auto changes = host_.changes();
    ASSERT_EQ(changes.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(changes[i].handle, (uint64_t(50 + i) << 32) | 0x65432100u | i);
    EXPECT_EQ(fake_tracker::script(url_of(58))->created(), 0u);
    // A removal frees a slot; past the limit it is kept for the tracker that left, which takes it
    // when it comes back (under a new USB id), before the one that waits.
    detach(53);
    attach(59, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL, nullptr, serial(53).c_str());
    EXPECT_EQ(last_change().handle, (uint64_t(59) << 32) | 0x65432103u);
}

// Past the limit: each tracker with a serial of its own, and the clock of the kept places.
std::string serial_of(uint32_t usb_id) { return "KX9Q1-" + std::to_string(usb_id); }
std::string refusal_of(uint32_t usb_id) {
    return "Device " + serial_of(usb_id) + " could not be added since the maximum number of devices (8) is reached";
}
std::atomic<uint64_t> place_now_us{1000000};
uint64_t place_clock() { return place_now_us.load(); }

class past_the_limit : public devices {
protected:
    static constexpr uint32_t served_first = 50, newcomers = 60;
    void start_with_place_clock() {
        place_now_us = 1000000;
        module_->place_clock_us = place_clock;
        start();
    }
    // Eight trackers served, then each in upgrade mode (its record under the USB id `upgrading`
    // on), every place held by an upgrade-mode record.
    static constexpr uint32_t upgrading = 70, upgraded = 80;
    void start_with_eight_in_upgrade_mode() {
        start_with_place_clock();
        for (uint32_t i = 0; i < 8; ++i) attach_served(served_first + i);
        for (uint32_t i = 0; i < 8; ++i) {
            detach(served_first + i);
            attach(upgrading + i, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_UPGRADE, nullptr,
                   serial_of(served_first + i).c_str());
        }
    }
    void attach_served(uint32_t id) {
        attach(id, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL, nullptr, serial_of(id).c_str());
    }
    void attach_refused(uint32_t id) {
        attach(id, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL, refusal_of(id).c_str(),
               serial_of(id).c_str());
    }
    // Refused while places are free but kept for trackers that left.
    void attach_waiting(uint32_t id) {
        attach(id, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL,
               ("Device " + serial_of(id) + " waits for a place").c_str(), serial_of(id).c_str());
    }
    // Serials announced as added from change `from` on.
    std::vector<std::string> added_since(size_t from) {
        std::vector<std::string> serials;
        const auto all = host_.changes();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].data->change == PLATMOD_DEVICE_ADDED) serials.push_back(all[i].data->device_serial_number);
        return serials;
    }
    // The same, in serial order: trackers given places at once are set up side by side, so their
    // announcements come in the order their set-ups end.
    std::vector<std::string> added_sorted_since(size_t from) {
        std::vector<std::string> serials = added_since(from);
        std::sort(serials.begin(), serials.end());
        return serials;
    }
    static std::vector<std::string> serials(uint32_t first, uint32_t count) {
        std::vector<std::string> out;
        for (uint32_t id = first; id < first + count; ++id) out.push_back(serial_of(id));
        return out;
    }
    // Every event posted before has been handled once this one has, and every set-up it started
    // has ended and been served or put off.
    void handled() {
        const size_t logs = host_.log_count();
        EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_REMOVED, fake_usbman::device_event(99, 2)));
        EXPECT_TRUE(host_.wait_log("Could not find device struct for removed device", logs));
        EXPECT_TRUE(settled());
    }
    // No set-up runs (one held at a gate never ends: false after 10 s).
    bool settled() {
        for (int i = 0; i < 1000; ++i) {
            if (std::atomic_ref(module_->connecting_count).load(std::memory_order_acquire) == 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// Sixteen trackers, eight served; all are unplugged and plugged again, the eight never served
// first: the eight served before take their places again, and the others are refused by serial.
TEST_F(past_the_limit, AReplugServesTheTrackersServedBefore) {
    start_with_place_clock();
    for (uint32_t i = 0; i < 8; ++i) attach_served(served_first + i);
    for (uint32_t i = 0; i < 8; ++i) attach_refused(newcomers + i);
    // Unplugged as a hub drops them, the two kinds in turn.
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_REMOVED, fake_usbman::device_event(newcomers + i, 2)));
        detach(served_first + i);
    }
    const size_t replug = host_.changes().size();
    for (uint32_t i = 0; i < 8; ++i) attach_waiting(newcomers + i);
    for (uint32_t i = 0; i < 8; ++i) attach_served(served_first + i);
    handled();
    EXPECT_EQ(added_since(replug), serials(served_first, 8));
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(fake_tracker::script(url_of(newcomers + i))->created(), 0u) << i;
}

// A place is kept for a while, longer for a tracker some client subscribed to; the trackers that
// wait for a place take those that lapse, first come first, without being plugged again.
TEST_F(past_the_limit, KeptPlacesLapseThoseOfSubscribedTrackersLast) {
    start_with_place_clock();
    for (uint32_t i = 0; i < 8; ++i) {
        attach_served(served_first + i);
        if (i >= 4) continue;
        ASSERT_EQ(platmod_stream_gaze_point_subscribe(module_, last_change().handle,
                                                      [](const platmod_stream_gaze_point_t *, void *) {}, nullptr),
                  PLATMOD_ERROR_NO_ERROR);
    }
    for (uint32_t i = 0; i < 8; ++i) attach_refused(newcomers + i);
    for (uint32_t i = 0; i < 8; ++i) detach(served_first + i);
    const size_t unplugged = host_.changes().size();
    handled();
    EXPECT_TRUE(added_since(unplugged).empty()) << "every place is kept";

    place_now_us += platmod::k_place_hold_us + 1;
    ASSERT_TRUE(host_.wait_changes(unplugged + 4));
    handled();
    EXPECT_EQ(added_sorted_since(unplugged), serials(newcomers, 4)) << "the places of the unsubscribed trackers";

    const size_t returned = host_.changes().size();
    attach_served(served_first);
    EXPECT_EQ(added_since(returned), serials(served_first, 1)) << "its place was still kept";

    place_now_us += platmod::k_place_hold_subscribed_us;
    ASSERT_TRUE(host_.wait_changes(returned + 4));
    handled();
    EXPECT_EQ(added_sorted_since(returned), (std::vector<std::string>{serial_of(served_first), serial_of(newcomers + 4),
                                                               serial_of(newcomers + 5), serial_of(newcomers + 6)}));
}

// Below the limit no place is kept: four trackers served, all four replaced by new ones twice,
// each newcomer is served at once; the clock of the places never moves, so a kept place would
// never lapse.
TEST_F(past_the_limit, BelowTheLimitEveryNewTrackerIsServedAtOnce) {
    start_with_place_clock();
    for (uint32_t i = 0; i < 4; ++i) attach_served(served_first + i);
    for (uint32_t round : {1u, 2u}) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint32_t leaving = round == 1 ? served_first : newcomers, coming = newcomers + 10 * (round - 1);
        for (uint32_t i = 0; i < 4; ++i) detach(leaving + i);
        const size_t before = host_.changes().size();
        for (uint32_t i = 0; i < 4; ++i) attach_served(coming + i);
        handled();
        EXPECT_EQ(added_since(before), serials(coming, 4));
    }
    EXPECT_FALSE(host_.has_log("could not be added")) << "no newcomer was refused";
}

// Eight trackers upgrade at once: each comes back from its upgrade while the upgrade-mode
// records still fill the places, and takes its place again the moment its own upgrade-mode
// record leaves, however many places the others keep.
TEST_F(past_the_limit, ATrackerBackFromItsUpgradeTakesItsOwnPlace) {
    start_with_eight_in_upgrade_mode();
    // Back on the new firmware before the upgrade-mode records are gone: the places are full, but
    // each holds the returning tracker's own record, which is what the wait says, not a limit.
    for (uint32_t i = 0; i < 8; ++i)
        attach(upgraded + i, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL,
               ("Device " + serial_of(served_first + i) +
                " is back before its earlier connection was removed: it takes that place once it goes")
                   .c_str(),
               serial_of(served_first + i).c_str());
    EXPECT_FALSE(host_.has_log("maximum number of devices")) << "no returning tracker is refused for the limit";
    // The records leave from the last to the first, so that each returning tracker's place is
    // not the first kept one.
    for (uint32_t n = 8; n-- > 0;) {
        SCOPED_TRACE("tracker " + std::to_string(n));
        const size_t before = host_.changes().size();
        EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_REMOVED, fake_usbman::device_event(upgrading + n, 1)));
        ASSERT_TRUE(host_.wait_changes(before + 2));
        handled();
        EXPECT_EQ(added_since(before), std::vector<std::string>{serial_of(served_first + n)});
    }
}

// A tracker back from its upgrade takes the place another tracker's upgrade-mode record left
// (its own record still holds one); once its own record goes, no place is kept for it, since it
// is served already: a tracker that waits meanwhile takes that place at once.
TEST_F(past_the_limit, NoPlaceIsKeptForATrackerServedAlready) {
    start_with_eight_in_upgrade_mode();
    // The first record goes; the second tracker is back first and takes that place.
    detach(upgrading);
    attach(upgraded + 1, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL, nullptr,
           serial_of(served_first + 1).c_str());
    // The first tracker, back now, finds every place taken and waits.
    attach(upgraded, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL, refusal_of(served_first).c_str(),
           serial_of(served_first).c_str());
    const size_t before = host_.changes().size();
    EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_REMOVED, fake_usbman::device_event(upgrading + 1, 1)));
    ASSERT_TRUE(host_.wait_changes(before + 2));
    handled();
    EXPECT_EQ(added_since(before), std::vector<std::string>{serial_of(served_first)});
}

// A refusal says why: the places are all taken, or some are kept for trackers that left.
TEST_F(past_the_limit, ARefusalNamesItsReason) {
    start_with_place_clock();
    for (uint32_t i = 0; i < 8; ++i) attach_served(served_first + i);
    attach_refused(newcomers);
    detach(served_first); // past the limit: its place is kept, and the waiting tracker waits on
    handled();
    const size_t logs = host_.log_count();
    attach(newcomers + 1, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL,
           ("Device " + serial_of(newcomers + 1) + " waits for a place").c_str(), serial_of(newcomers + 1).c_str());
    const auto lines = host_.logs();
    const auto said = std::find_if(lines.begin() + std::ptrdiff_t(logs), lines.end(), [](const std::string &l) {
        return l.find("waits for a place") != std::string::npos;
    });
    ASSERT_NE(said, lines.end());
    EXPECT_NE(said->find("7 of the 8 places are served, 1 is kept for a tracker that left"), std::string::npos) << *said;
    EXPECT_EQ(std::count_if(lines.begin() + std::ptrdiff_t(logs), lines.end(),
                            [](const std::string &l) { return l.find("maximum number of devices") != std::string::npos; }),
              0);
}

TEST_F(devices, RemovalRepeatsTheOfferThenTheHandleIsGone) {
    start();
    attach(50, integrated_profile());
    const auto added = last_change();
    detach(50);
    const auto removed = last_change();
    EXPECT_EQ(removed.handle, added.handle);
    EXPECT_EQ(removed.data->change, uint32_t(PLATMOD_DEVICE_REMOVED));
    EXPECT_EQ(ids(removed.data->readable_properties), ids(added.data->readable_properties));
    EXPECT_EQ(ids(removed.data->commands), ids(added.data->commands));
    EXPECT_EQ(removed.data->device_info_valid, 1u);
    EXPECT_TRUE(fake_tracker::script(url_of(50))->wait_destroyed(1));
    const size_t logs = host_.log_count();
    EXPECT_EQ(with_device(added.handle, [](platmod_device_t *) {}), PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(host_.wait_log("\"Device is not connected: qivra-usbzvp://50 has left (unplugged, or removed to be added again)\"", logs));

    EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_REMOVED, fake_usbman::device_event(77, 2)));
    EXPECT_TRUE(host_.wait_log("Could not find device struct for removed device"));
    EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_OPEN_FAILED, fake_usbman::device_event(78, 0)));
    attach(51, fake_tracker::desk_profile()); // handled after the ignored event
    EXPECT_EQ(host_.changes().size(), 3u);
}

// The host gives back what its subscribers point to once it hears of a removal: by then no
// subscriber is left to be called.
TEST_F(devices, ARemovalIsAnnouncedOnceNoSubscriberIsLeft) {
    int subscribed_at_removal = -1;
    host_.during_change = [&](platmod_device_handle_t handle, const platmod_device_list_changed_data_t &data) {
        if (data.change != PLATMOD_DEVICE_REMOVED) return;
        platmod_device_t *d = module_->slots[handle & 0xffu].device;
        sif_mutex_guard g(d->callback_mutex);
        subscribed_at_removal = (d->on_gaze_point.callback != nullptr) + (d->on_display_area.callback != nullptr);
    };
    start();
    attach(50, integrated_profile());
    const platmod_device_handle_t handle = last_change().handle;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(module_, handle, [](const platmod_stream_gaze_point_t *, void *) {},
                                                  nullptr),
              PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_property_display_area_subscribe(module_, handle, [](const platmod_display_area_t *, void *) {},
                                                      nullptr),
              PLATMOD_ERROR_NO_ERROR);
    detach(50);
    EXPECT_EQ(subscribed_at_removal, 0);
}

// A tracker that lost received data answers nothing more, and the device stays attached: it goes
// and comes back as on an unplug and a plug, with a new tracker, and serves again.
TEST_F(devices, TrackerOutOfStepIsRemovedAndAddedAgain) {
    start();
    auto script = attach(50, integrated_profile());
    const auto added = last_change();
    const size_t changes = host_.changes().size();
    EXPECT_EQ(script->fire([](const tracker_config_t &c) {
        if (c.on_connection_lost == nullptr) return -1;
        c.on_connection_lost(c.user);
        return 0;
    }),
              0);
    ASSERT_TRUE(host_.wait_changes(changes + 2));
    const auto all = host_.changes();
    EXPECT_EQ(all[changes].handle, added.handle);
    EXPECT_EQ(all[changes].data->change, uint32_t(PLATMOD_DEVICE_REMOVED));
    EXPECT_EQ(all[changes + 1].handle, added.handle);
    EXPECT_EQ(all[changes + 1].data->change, uint32_t(PLATMOD_DEVICE_ADDED));
    EXPECT_EQ(ids(all[changes + 1].data->commands), ids(added.data->commands));
    EXPECT_TRUE(host_.has_log("Device qivra-usbzvp://50 lost received data: it is removed and added again"));
    EXPECT_TRUE(script->wait_destroyed(1));
    EXPECT_EQ(script->created(), 2u);
    EXPECT_EQ(with_device(added.handle, [](platmod_device_t *d) { EXPECT_TRUE(platmod::is_connected(d)); }),
              PLATMOD_ERROR_NO_ERROR);
    // The new tracker reports a loss of its own the same way; a removal afterwards ends the device.
    EXPECT_EQ(script->fire([](const tracker_config_t &c) {
        c.on_connection_lost(c.user);
        return 0;
    }),
              0);
    ASSERT_TRUE(host_.wait_changes(changes + 4));
    EXPECT_EQ(script->created(), 3u);
    detach(50);
    EXPECT_TRUE(script->wait_destroyed(3));
    EXPECT_EQ(host_.changes().size(), changes + 5);
}

TEST_F(devices, FirmwareUpgradeModeIsAnnouncedAndRemoved) {
    start();
    attach(50, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_UPGRADE);
    const auto added = last_change();
    EXPECT_EQ(added.data->firmware_upgrading, 1u);
    EXPECT_EQ(added.data->capabilities_valid, 0u);
    EXPECT_EQ(added.data->device_info_valid, 0u);
    EXPECT_EQ(added.data->commands.count + added.data->readable_properties.count + added.data->streams.count, 0u);
    EXPECT_STREQ(added.data->device_serial_number, "KX9Q1-0001");
    EXPECT_TRUE(host_.wait_log("Uploading new firmware to device qivra-usbzvp://50")); // logged after the announcement
    EXPECT_EQ(fake_tracker::script(url_of(50))->created(), 0u) << "no tracker is opened";
    const size_t logs = host_.log_count();
    EXPECT_EQ(with_device(added.handle, [](platmod_device_t *) {}), PLATMOD_ERROR_NO_ERROR);
    {
        platmod::device_access access(module_, added.handle, "test_operation");
        EXPECT_EQ(access.require_connected(), PLATMOD_ERROR_CONNECTION_FAILED);
    }
    EXPECT_TRUE(host_.wait_log("\"Device has not connected\"", logs));
    detach(50, USBMAN_DEVICE_MODE_UPGRADE);
    EXPECT_EQ(last_change().data->change, uint32_t(PLATMOD_DEVICE_REMOVED));
    EXPECT_EQ(last_change().data->firmware_upgrading, 1u);
}

TEST_F(devices, UnknownModeIsNotAnnounced) {
    start();
    attach(50, fake_tracker::desk_profile(), 3, "Unknown device mode for device qivra-usbzvp://50");
    attach(51, fake_tracker::desk_profile());
    EXPECT_EQ(host_.changes().size(), 1u);
    EXPECT_EQ(last_change().handle & 0xff, 0u);
}

// The settings store of a device serial, as a previous run left it.
void store_calibration(const char *serial, uint32_t id, std::vector<uint8_t> bytes) {
    int32_t h = -1;
    ASSERT_EQ(setman_open(serial, &h), SETMAN_ERROR_NO_ERROR);
    setman_value_t v{};
    v.handler_id = SETMAN_HANDLER_CALIBRATION;
    v.u.calibration = {uint32_t(bytes.size()), bytes.data(), id};
    ASSERT_EQ(setman_store(h, SETMAN_HANDLER_CALIBRATION, &v), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(h, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
}

void store_screen_plane(const char *serial, const float (&plane)[9]) {
    int32_t h = -1;
    ASSERT_EQ(setman_open(serial, &h), SETMAN_ERROR_NO_ERROR);
    setman_value_t v{};
    v.handler_id = SETMAN_HANDLER_SCREEN_PLANE;
    std::memcpy(v.u.screen_plane, plane, sizeof plane);
    ASSERT_EQ(setman_store(h, SETMAN_HANDLER_SCREEN_PLANE, &v), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(h, SETMAN_HANDLER_SCREEN_PLANE), SETMAN_ERROR_NO_ERROR);
}

// A stored calibration in a tracker's layout as far as the module reads it: 92 bytes, the format
// word 110 at bytes 4 to 7.
std::vector<uint8_t> readable_calibration() {
    std::vector<uint8_t> blob(92, 0);
    blob[4] = 110;
    return blob;
}

// A calibration is known by its id and its bytes: the tracker's own is read (where it reports
// one) and the stored one put back only when the two differ, the same id with other bytes too (a
// tracker made anew numbers its calibrations from the start again).
TEST_F(devices, CalibrationRestore) {
    const std::vector<std::string> restore = {"calibration_retrieve", "calibration_apply"};
    struct case_t {
        const char *name;
        int stored; // -1: nothing stored
        uint32_t device;
        bool status_valid;
        std::vector<std::string> calls;
        const char *log;
        bool other_bytes = false; // the tracker hands out other bytes than the stored ones
    } cases[] = {
        {"stored 7, device 5", 7, 5, true, restore, "Restoring calibration from disk, ID: 7, size: 92"},
        {"none, device 5", -1, 5, true, {"calibration_start", "calibration_stop"},
         "No local calibration found, but on device calibration found, clearing device"},
        {"equal", 5, 5, true, {"calibration_retrieve"}, "Device and local device in sync, doing nothing (0x5)"},
        {"the same id, other bytes", 5, 5, true, restore, "Restoring calibration from disk, ID: 5, size: 92", true},
        {"none, device 0", -1, 0, true, {}, "Device and local device in sync, doing nothing (0x0)"},
        {"stored 7, status unknown", 7, 9, false, {"calibration_apply"}, "Restoring calibration from disk, ID: 7"},
        // Bytes no tracker made (an earlier simulated tracker took any) are not pushed back.
        {"stored 7 not in a tracker's format", 7, 5, true, {}, "Stored calibration ID 7 (3 bytes) of device"},
    };
    start();
    uint32_t usb = 50;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string serial = "KX9Q1-" + std::to_string(usb);
        const bool garbage = std::strstr(c.name, "not in a tracker's format") != nullptr;
        const std::vector<uint8_t> blob = garbage ? std::vector<uint8_t>{1, 2, 3} : readable_calibration();
        if (c.stored >= 0) store_calibration(serial.c_str(), uint32_t(c.stored), blob);
        profile p = integrated_profile();
        std::strcpy(p.info.serial_number, serial.c_str());
        p.status.calibration_id = {c.device, c.status_valid ? 1u : 0u};
        p.calibration = blob;
        if (c.other_bytes) p.calibration[90] = 1;
        const size_t logs = host_.log_count();
        auto script = attach(usb, p);
        EXPECT_TRUE(host_.wait_log(c.log, logs, 0ms)) << c.log;
        std::vector<std::string> calibration_calls;
        for (const auto &call : script->calls())
            if (call.rfind("calibration_", 0) == 0) calibration_calls.push_back(call);
        EXPECT_EQ(calibration_calls, c.calls);
        if (c.calls.size() > 0 && c.calls.back() == "calibration_apply") {
            EXPECT_EQ(script->applied_calibration(), blob);
        }
        ++usb;
    }
}

// A store that read nothing of a tracker knows nothing of its calibration: where its directory
// could not be opened (a file stands in its place) or where nothing is stored at all (no storage
// directory), the calibration on the tracker stays in force; it is not cleared as one the store
// says the tracker should not have.
TEST_F(devices, ACalibrationTheStoreReadNothingOfStaysOnTheTracker) {
    const auto arrives = [&](uint32_t usb, const std::string &serial) {
        profile p = integrated_profile();
        std::strcpy(p.info.serial_number, serial.c_str());
        p.status.calibration_id = {5, 1};
        p.calibration = readable_calibration();
        const size_t logs = host_.log_count();
        auto script = attach(usb, p);
        EXPECT_TRUE(host_.wait_log("Nothing was read from disk for device " + url_of(usb), logs));
        EXPECT_EQ(script->count("calibration_start"), 0u);
        EXPECT_EQ(script->count("calibration_stop"), 0u);
    };
    {
        SCOPED_TRACE("its directory cannot be opened");
        const std::string serial = "KX9Q1-0070";
        FILE *in_its_place = std::fopen((storage_.path() + "/" + serial).c_str(), "w");
        ASSERT_NE(in_its_place, nullptr);
        std::fclose(in_its_place);
        start();
        arrives(70, serial);
    }
    {
        SCOPED_TRACE("no storage directory");
        ASSERT_EQ(platmod_destroy(module_), PLATMOD_ERROR_NO_ERROR);
        module_ = nullptr;
        fake_tracker::reset();
        config_ = platmod_rig::desk_family_config("");
        ASSERT_EQ(platmod_create(&module_, &config_), PLATMOD_ERROR_NO_ERROR);
        start();
        arrives(71, "KX9Q1-0071");
    }
}

TEST_F(devices, ScreenPlaneRestoreOnlyWhereWritable) {
    const float plane[9] = {7, 8, 9, 1, 2, 3, 4, 5, 6}; // third corner first
    store_screen_plane("KX9Q1-0001", plane);
    store_screen_plane("KX9Q1-0002", plane);
    start();
    auto writable = attach(50, integrated_profile());
    EXPECT_EQ(writable->count("set_display_area"), 1u);
    const tracker_display_area_t area = writable->set_display_area_value();
    EXPECT_EQ(area.corner[0].x, 1);
    EXPECT_EQ(area.corner[1].y, 5);
    EXPECT_EQ(area.corner[2].z, 9);
    EXPECT_TRUE(host_.has_log("Restoring screen plane from disk and applying to tracker"));

    profile fixed = integrated_profile();
    fixed.display_area_writable = 0;
    std::strcpy(fixed.info.serial_number, "KX9Q1-0002");
    auto read_only = attach(51, fixed);
    EXPECT_EQ(read_only->count("set_display_area"), 0u);

    auto failing = fake_tracker::script(url_of(52));
    failing->set_result("set_display_area", TRACKER_ERROR_OPERATION_FAILED);
    attach(52, integrated_profile());
    EXPECT_EQ(host_.log_level_of("Failed screen plane apply during startup"), PLATMOD_LOG_LEVEL_ERROR);
    EXPECT_EQ(last_change().data->change, uint32_t(PLATMOD_DEVICE_ADDED)) << "a failed restore keeps the device";

    // A plane stored with a corner that is no finite number (by a runtime that took one) is not
    // given to the tracker.
    float not_finite[9];
    std::copy(std::begin(plane), std::end(plane), not_finite);
    not_finite[4] = std::numeric_limits<float>::quiet_NaN();
    store_screen_plane("KX9Q1-0004", not_finite);
    profile stored_nan = integrated_profile();
    std::strcpy(stored_nan.info.serial_number, "KX9Q1-0004");
    auto refused = attach(53, stored_nan);
    EXPECT_EQ(refused->count("set_display_area"), 0u);
    EXPECT_EQ(host_.log_level_of("Stored screen plane has a corner that is not a finite number; not applied"),
              PLATMOD_LOG_LEVEL_WARNING);
    EXPECT_EQ(last_change().data->change, uint32_t(PLATMOD_DEVICE_ADDED));
}

// A connection lost while the stored settings go back: announced, but not connected.
TEST_F(devices, ConnectionLostDuringRestore) {
    struct case_t {
        const char *op;
        const char *log;
    } cases[] = {
        {"calibration_apply", "Connection lost with device qivra-usbzvp://50 during calibration_apply"},
        {"set_display_area", "Connection lost with device qivra-usbzvp://51 during screen plane apply"},
        {"calibration_start", "Connection lost with device qivra-usbzvp://52 during calibration_clear"},
    };
    const float plane[9] = {};
    store_calibration("KX9Q1-0001", 7, readable_calibration());
    store_screen_plane("KX9Q1-0001", plane);
    start();
    uint32_t usb = 50;
    for (const auto &c : cases) {
        auto script = fake_tracker::script(url_of(usb));
        script->set_result(c.op, TRACKER_ERROR_CONNECTION_FAILED);
        profile p = integrated_profile();
        p.status.calibration_id = {5, 1};
        if (std::string(c.op) == "calibration_start") std::strcpy(p.info.serial_number, "KX9Q1-0099");
        attach(usb, p);
        EXPECT_TRUE(host_.has_log(c.log)) << c.op;
        const auto added = last_change();
        EXPECT_EQ(added.data->change, uint32_t(PLATMOD_DEVICE_ADDED));
        EXPECT_EQ(with_device(added.handle, [](platmod_device_t *d) { EXPECT_FALSE(platmod::is_connected(d)); }),
                  PLATMOD_ERROR_NO_ERROR);
        ++usb;
    }
}

TEST_F(devices, SerialThatIsNoPlainNameGetsNoStoreEntry) {
    start();
    profile p = integrated_profile();
    std::strcpy(p.info.serial_number, "../evil");
    auto script = attach(50, p);
    EXPECT_EQ(host_.log_level_of("Serial number of device qivra-usbzvp://50 is not a plain name"),
              PLATMOD_LOG_LEVEL_WARNING);
    EXPECT_FALSE(host_.has_log("No local calibration found"));
    EXPECT_EQ(script->count("calibration_apply") + script->count("calibration_start"), 0u);
    EXPECT_EQ(last_change().data->change, uint32_t(PLATMOD_DEVICE_ADDED));
    struct stat st;
    EXPECT_NE(stat((storage_.path() + "/evil").c_str(), &st), 0);
}

}  // namespace
}  // namespace platmod_test

namespace platmod_test {
namespace {

// A tracker whose connection fails at arrival, on the module's place clock.
class retried : public past_the_limit {
protected:
    static constexpr uint32_t id = 70;
    // Lines that say the connection failed.
    size_t failure_lines() {
        size_t n = 0;
        for (const std::string &line : host_.logs()) n += line.find("Failed to initialize connection to device") != std::string::npos;
        return n;
    }
};

// The connection is tried again after 0.5, 1, 2 and 4 s, then every 10 s, not before; the failure
// is said once, as a warning with its cause, and the tracker's being served once, as information.
TEST_F(retried, AFailedConnectionIsTriedAgainWithGrowingPausesUntilServed) {
    start_with_place_clock();
    auto script = fake_tracker::script(url_of(id));
    script->set_result("get_device_info", TRACKER_ERROR_OPERATION_FAILED);
    attach(id, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL, "Failed to initialize connection to device",
           serial_of(id).c_str());
    EXPECT_EQ(host_.log_level_of("Failed to initialize connection to device qivra-usbzvp://70"),
              PLATMOD_LOG_LEVEL_WARNING);
    EXPECT_TRUE(host_.has_log("(TRACKER_ERROR_OPERATION_FAILED)"));
    size_t tries = 1;
    for (uint64_t pause : {500000ull, 1000000ull, 2000000ull, 4000000ull, 10000000ull, 10000000ull}) {
        SCOPED_TRACE("try " + std::to_string(tries + 1));
        place_now_us += pause - 1;
        handled();
        EXPECT_EQ(script->count("get_device_info"), tries) << "not before its pause has run out";
        place_now_us += 1;
        ASSERT_TRUE(script->wait_count("get_device_info", ++tries)) << [this] {
            std::string all;
            for (const std::string &line : host_.logs()) all += line + "\n";
            return all;
        }();
        handled(); // the try has ended: its next pause counts from here
    }
    handled();
    EXPECT_TRUE(host_.changes().empty());
    EXPECT_EQ(failure_lines(), 1u);

    script->set_result("get_device_info", TRACKER_ERROR_NO_ERROR);
    place_now_us += 10000000;
    ASSERT_TRUE(host_.wait_changes(1));
    EXPECT_EQ(last_change().data->change, PLATMOD_DEVICE_ADDED);
    EXPECT_EQ(host_.log_level_of("Device qivra-usbzvp://70 is served: its connection failed 7 times before"),
              PLATMOD_LOG_LEVEL_INFO);
    EXPECT_EQ(failure_lines(), 1u);
    // Served, it is not tried again.
    place_now_us += 20000000;
    handled();
    EXPECT_EQ(script->count("get_device_info"), tries + 1);
}

// A tracker removed while it waits for its next try is not tried again, and its removal is no
// error; a stop does not wait for a pause to run out.
TEST_F(retried, RemovalOrAStopEndsTheTries) {
    start_with_place_clock();
    auto script = fake_tracker::script(url_of(id));
    script->set_result("get_device_info", TRACKER_ERROR_OPERATION_FAILED);
    attach(id, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL, "Failed to initialize connection to device",
           serial_of(id).c_str());
    const auto unknown_removals = [this] {
        size_t n = 0;
        for (const std::string &line : host_.logs()) n += line.find("Could not find device struct") != std::string::npos;
        return n;
    };
    const size_t before = unknown_removals();
    EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_REMOVED, fake_usbman::device_event(id, 2)));
    handled();
    EXPECT_EQ(unknown_removals(), before + 1) << "only the probe's removal is of no device";
    place_now_us += 60000000;
    handled();
    EXPECT_EQ(script->count("get_device_info"), 1u);

    // Another one waits for its try when the module stops.
    auto other = fake_tracker::script(url_of(id + 1));
    other->set_result("get_device_info", TRACKER_ERROR_OPERATION_FAILED);
    attach(id + 1, fake_tracker::desk_profile(), USBMAN_DEVICE_MODE_OPERATIONAL,
           "Failed to initialize connection to device qivra-usbzvp://71", serial_of(id + 1).c_str());
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(platmod_destroy(module_), PLATMOD_ERROR_NO_ERROR);
    module_ = nullptr;
    // The pause was the place clock's; a stop that waited for it would wait for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 60s);
    EXPECT_EQ(other->count("get_device_info"), 1u);
}

}  // namespace
}  // namespace platmod_test

namespace platmod_test {
namespace {

// One tracker's connection held in its set-up (its answers slow or missing): the others, the
// removals and the stop go on without it.
class held_connection : public past_the_limit {
protected:
    static constexpr uint32_t slow = 90;
    // A failed case lets the held call go, so that the module's destroy ends.
    void TearDown() override {
        fake_tracker::script(url_of(slow))->release("get_device_info");
        past_the_limit::TearDown();
    }
    // The slow tracker's arrival, its set-up held at its first question.
    std::shared_ptr<fake_tracker::device_script> arrive_held() {
        auto script = fake_tracker::script(url_of(slow));
        script->set_profile(fake_tracker::desk_profile());
        script->hold("get_device_info");
        EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_ADDED, fake_usbman::device_event(slow, 2, "KX9Q1-SLOW")));
        EXPECT_TRUE(script->wait_held("get_device_info"));
        return script;
    }
    // The module's destroy on another thread: true when it returned within `deadline`. When it
    // did not, the held call is let go so that the test ends.
    bool destroy_within(fake_tracker::device_script &held, std::chrono::milliseconds deadline) {
        std::promise<void> done;
        auto ended = done.get_future();
        std::thread stopper([&] {
            EXPECT_EQ(platmod_destroy(module_), PLATMOD_ERROR_NO_ERROR);
            done.set_value();
        });
        const bool in_time = ended.wait_for(deadline) == std::future_status::ready;
        if (!in_time) held.release("get_device_info");
        stopper.join();
        module_ = nullptr;
        return in_time;
    }
};

// Other trackers arrive, are served and leave while the slow one's set-up waits; it is served
// once its answer comes.
TEST_F(held_connection, OtherTrackersAreServedMeanwhile) {
    start_with_place_clock();
    auto held = arrive_held();
    for (uint32_t id : {50u, 51u}) attach_served(id);
    detach(50);
    const auto changes = host_.changes();
    ASSERT_EQ(changes.size(), 3u);
    for (const change &c : changes) EXPECT_STRNE(c.data->device_serial_number, "KX9Q1-SLOW");
    held->release("get_device_info");
    ASSERT_TRUE(host_.wait_changes(4));
    EXPECT_STREQ(last_change().data->device_serial_number, "KX9Q1-SLOW");
    EXPECT_EQ(last_change().data->change, uint32_t(PLATMOD_DEVICE_ADDED));
}

// Unplugged while its set-up waits: the set-up is cut, nothing is announced, and its slot is free
// for the next tracker.
TEST_F(held_connection, ARemovalCutsItsSetUp) {
    start_with_place_clock();
    auto held = arrive_held();
    EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_REMOVED, fake_usbman::device_event(slow, 2)));
    const bool cut = held->wait_destroyed(1, 5s);
    if (!cut) held->release("get_device_info");
    EXPECT_TRUE(cut) << "the set-up went on after the unplug";
    EXPECT_GE(held->cancels(), 1u);
    EXPECT_FALSE(host_.has_log("Could not find device struct")) << "its removal found it";
    handled();
    EXPECT_TRUE(host_.changes().empty()) << "a tracker that left during its set-up is not announced";
    for (uint32_t i = 0; i < 8; ++i) attach_served(served_first + i);
}

// A client's request that waits for one served tracker's answer holds that tracker's slot; the
// arrival and the removal of others do not wait for it.
TEST_F(held_connection, ARequestInFlightHoldsNoOtherTrackersArrivalOrRemoval) {
    start_with_place_clock();
    attach_served(50);
    const platmod_device_handle_t busy = last_change().handle;
    auto script = fake_tracker::script(url_of(50));
    script->hold("send_custom_command");
    std::thread request([&] {
        const uint8_t bytes[] = {1, 2, 3, 4};
        platmod_command_custom_command(module_, busy, 0, bytes, sizeof bytes,
                                       [](const void *, uint32_t, void *) {}, nullptr);
    });
    const bool held = script->wait_held("send_custom_command");
    EXPECT_TRUE(held);
    const size_t before = host_.changes().size();
    fake_tracker::script(url_of(51))->set_profile(fake_tracker::desk_profile());
    EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_ADDED, fake_usbman::device_event(51, 2, serial_of(51).c_str())));
    EXPECT_TRUE(host_.wait_changes(before + 1, 5s)) << "the arrival waited for another tracker's request";
    EXPECT_TRUE(fake_usbman::post_event(USBMAN_EVENT_REMOVED, fake_usbman::device_event(51, 2)));
    EXPECT_TRUE(host_.wait_changes(before + 2, 5s)) << "the removal waited for another tracker's request";
    script->release("send_custom_command");
    request.join();
}

// A stop cuts a set-up that waits for its answer, as it cuts a served tracker's request.
TEST_F(held_connection, AStopCutsASetUpThatWaits) {
    start_with_place_clock();
    auto held = arrive_held();
    attach_served(50);
    EXPECT_TRUE(destroy_within(*held, 10s)) << "the stop waited for the set-up";
    EXPECT_GE(held->cancels(), 1u);
    EXPECT_EQ(held->destroyed(), held->created());
}

}  // namespace
}  // namespace platmod_test
