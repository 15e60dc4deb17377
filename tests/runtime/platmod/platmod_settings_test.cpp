// The settings every tracker is told to keep, however many trackers the runtime met before it:
// display areas and calibrations set through the module land in the real store on a real
// directory and come back after a restart; a tracker the store truly has no room for is refused,
// never answered as kept; a storage directory removed while the module runs is made again.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platmod/setman_internal.h"
#include "tests/runtime/platmod/platmod_fixture.h"
#include "tests/runtime/platmod/setman_fixture.h"

namespace platmod_test {
namespace stored_settings {
namespace {

using fake_tracker::profile;

std::atomic<uint64_t> place_now_us{1000000};
uint64_t place_clock() { return place_now_us.load(); }

std::string serial_of(int n) {
    char text[32];
    std::snprintf(text, sizeof text, "KX9Q1-SIM-%04d", n);
    return text;
}

// What tracker `n` is told: a display area and a calibration of its own.
platmod_display_area_t area_of(int n) {
    platmod_display_area_t area{};
    float *f = &area.top_left[0];
    for (int i = 0; i < 9; ++i) f[i] = float(100 * n + i) + 0.5f;
    return area;
}
uint32_t calibration_id_of(int n) { return uint32_t(1000 + n); }
// In a tracker's layout as far as the module reads it (92 bytes, format word 110 at byte 4), so
// the restore gives it back to the tracker; the tracker's number in bytes 8 and 9.
std::vector<uint8_t> calibration_of(int n) {
    std::vector<uint8_t> blob(92, 0);
    blob[4] = 110;
    blob[8] = uint8_t(n);
    blob[9] = uint8_t(n >> 8);
    return blob;
}

profile tracker_profile(int n) {
    profile p = fake_tracker::desk_profile(serial_of(n).c_str());
    p.display_area_writable = 1;
    p.status.calibration_id = {0, 1};
    p.calibration = calibration_of(n);
    return p;
}

class settings : public platmod_fixture {
protected:
    void start_module() {
        module_->place_clock_us = place_clock;
        start();
    }
    // A new module over the same storage directory, as a runtime started again.
    void restart() {
        ASSERT_EQ(platmod_destroy(module_), PLATMOD_ERROR_NO_ERROR);
        module_ = nullptr;
        fake_tracker::reset();
        ASSERT_EQ(platmod_create(&module_, &config_), PLATMOD_ERROR_NO_ERROR);
        start_module();
    }
    // Tracker `n` plugged in behind USB id `usb`: its handle.
    platmod_device_handle_t plug(int n, uint32_t usb) {
        scripts_[usb] = attach(usb, tracker_profile(n), USBMAN_DEVICE_MODE_OPERATIONAL, nullptr, serial_of(n).c_str());
        return last_change().handle;
    }
    // Unplugged; the place kept for it lapses, as it would after a while.
    void unplug(uint32_t usb) {
        detach(usb);
        place_now_us += platmod::k_place_hold_subscribed_us + 1;
    }
    // The tracker reports the calibration a client computed; true once the module took it into
    // the store (false when it could not).
    bool calibrate(int n, uint32_t usb) {
        const size_t logs = host_.log_count();
        EXPECT_EQ(scripts_[usb]->notify(TRACKER_NOTIFICATION_CALIBRATION_ID, calibration_id_of(n)), 1);
        // The line that says the module took the calibration into the store, or that it could not.
        const std::string kept = "Commited new calibration with ID " + std::to_string(calibration_id_of(n));
        const auto said = [&](const std::string &text) { return host_.wait_log(text, logs, 0ms); };
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!said(kept) && !said("Could not keep calibration") && !said("setman_fetch() failed") &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        return said(kept);
    }

    std::map<uint32_t, std::shared_ptr<fake_tracker::device_script>> scripts_;
};

// More trackers than the store has entries, a few at a time as on a bench, each set and
// unplugged: after a restart every one of them gets back what it was told, the 21st and later
// ones as the first.
TEST_F(settings, EveryTrackerMetKeepsItsSettingsAcrossARestart) {
    constexpr int trackers = SETMAN_MAX_DEVICES + 8, at_once = 4;
    start_module();
    for (int first = 0; first < trackers; first += at_once) {
        for (int n = first; n < first + at_once; ++n) {
            const uint32_t usb = uint32_t(100 + n);
            const platmod_device_handle_t handle = plug(n, usb);
            const platmod_display_area_t area = area_of(n);
            EXPECT_EQ(platmod_property_display_area_set(module_, handle, &area), PLATMOD_ERROR_NO_ERROR)
                << serial_of(n);
            EXPECT_TRUE(calibrate(n, usb)) << serial_of(n);
        }
        for (int n = first; n < first + at_once; ++n) unplug(uint32_t(100 + n));
    }
    EXPECT_FALSE(host_.has_log("No free settings entry"));

    restart();
    for (int first = 0; first < trackers; first += at_once) {
        for (int n = first; n < first + at_once; ++n) {
            SCOPED_TRACE(serial_of(n));
            const uint32_t usb = uint32_t(300 + n);
            plug(n, usb);
            const auto &script = scripts_[usb];
            ASSERT_EQ(script->count("set_display_area"), 1u) << "no display area restored";
            const tracker_display_area_t restored = script->set_display_area_value();
            const platmod_display_area_t area = area_of(n);
            EXPECT_EQ(std::memcmp(&restored, &area, sizeof area), 0);
            ASSERT_EQ(script->count("calibration_apply"), 1u) << "no calibration restored";
            EXPECT_EQ(script->applied_calibration(), calibration_of(n));
        }
        for (int n = first; n < first + at_once; ++n) unplug(uint32_t(300 + n));
    }
}

// While the disk refuses writes, an unplugged tracker's entry holds what is still to be written,
// so the store fills up: a tracker it has no entry for is refused what it would be told to keep
// (an error the header names, and the tracker is not changed), never answered as kept. Once the
// writes land, the entries go back and that tracker is served without a replug; nothing
// answered as kept was lost.
TEST_F(settings, ATrackerTheStoreHasNoRoomForIsRefusedNotAnsweredAsKept) {
    start_module();
    {
        setman_test::unusable_directory blocked(storage_.path());
        for (int first = 0; first < SETMAN_MAX_DEVICES; first += 4) {
            for (int n = first; n < first + 4; ++n) {
                const platmod_display_area_t area = area_of(n);
                EXPECT_EQ(platmod_property_display_area_set(module_, plug(n, uint32_t(100 + n)), &area),
                          PLATMOD_ERROR_NO_ERROR);
            }
            for (int n = first; n < first + 4; ++n) unplug(uint32_t(100 + n));
        }
        const int late = SETMAN_MAX_DEVICES;
        const platmod_device_handle_t handle = plug(late, 200);
        EXPECT_EQ(host_.log_level_of("No free settings entry for device " + serial_of(late)), PLATMOD_LOG_LEVEL_ERROR);
        const platmod_display_area_t area = area_of(late);
        EXPECT_EQ(platmod_property_display_area_set(module_, handle, &area), PLATMOD_ERROR_INTERNAL);
        EXPECT_EQ(scripts_[200]->count("set_display_area"), 0u) << "the tracker was changed all the same";
        EXPECT_EQ(platmod_command_calibration_compute_and_apply(module_, handle), PLATMOD_ERROR_INTERNAL);
        EXPECT_EQ(scripts_[200]->count("calibration_compute_and_apply"), 0u);
        EXPECT_EQ(platmod_command_calibration_apply(module_, handle, "x", 1), PLATMOD_ERROR_INTERNAL);
        EXPECT_EQ(scripts_[200]->count("calibration_apply"), 0u);
        blocked.mend();
        setman_stop(); // the writer's last try lands what was pending
        // The entries went back as their writes landed: the tracker, still plugged, is served.
        EXPECT_EQ(platmod_property_display_area_set(module_, handle, &area), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(scripts_[200]->count("set_display_area"), 1u);
    }
    const int late = SETMAN_MAX_DEVICES;

    ASSERT_EQ(platmod_destroy(module_), PLATMOD_ERROR_NO_ERROR);
    module_ = nullptr;
    // What a runtime started again reads.
    ASSERT_EQ(setman_init(storage_.path().c_str()), SETMAN_ERROR_NO_ERROR);
    for (int n = 0; n <= late; ++n) {
        SCOPED_TRACE(serial_of(n));
        int32_t h = SETMAN_INVALID_HANDLE;
        ASSERT_EQ(setman_open(serial_of(n).c_str(), &h), SETMAN_ERROR_NO_ERROR);
        setman_value_t plane{};
        ASSERT_EQ(setman_fetch(h, SETMAN_HANDLER_SCREEN_PLANE, &plane), SETMAN_ERROR_NO_ERROR);
        const platmod_display_area_t set = area_of(n);
        EXPECT_EQ(plane.u.screen_plane[3], set.top_left[0]);
        EXPECT_EQ(plane.u.screen_plane[0], set.bottom_left[0]);
        ASSERT_EQ(setman_close(h), SETMAN_ERROR_NO_ERROR);
    }
    setman_init(nullptr);
}

// The storage directory removed while the module runs: a display area set then lands at the
// writer's next pass, in a directory made again 0755.
TEST_F(settings, ARemovedStorageDirectoryIsMadeAgainAtTheNextWrite) {
    start_module();
    const platmod_device_handle_t handle = plug(1, 100);
    std::filesystem::remove_all(storage_.path());
    const platmod_display_area_t area = area_of(1);
    ASSERT_EQ(platmod_property_display_area_set(module_, handle, &area), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR) << "the first pass did not land it";
    struct stat st {};
    ASSERT_EQ(lstat(storage_.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
    EXPECT_TRUE(std::filesystem::is_regular_file(storage_.path() + "/" + serial_of(1) + "/screenplane.setpm"));
    EXPECT_FALSE(host_.has_log("could not be written"));
}

}  // namespace
}  // namespace stored_settings
}  // namespace platmod_test
