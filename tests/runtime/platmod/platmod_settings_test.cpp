// The settings every tracker is told to keep, however many trackers the runtime met before it:
// display areas and calibrations set through the module land in the real store on a real
// directory and come back after a restart; a tracker the store truly has no room for is refused,
// never answered as kept; a storage directory removed while the module runs is made again.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

    // With the disk refusing writes: trackers 0 to 19 are told a display area and unplugged, a
    // few at a time as on a bench, so their entries hold what is still to be written.
    void hold_every_entry() {
        for (int first = 0; first < SETMAN_MAX_DEVICES; first += 4) {
            for (int n = first; n < first + 4; ++n) {
                const platmod_display_area_t area = area_of(n);
                EXPECT_EQ(platmod_property_display_area_set(module_, plug(n, uint32_t(100 + n)), &area),
                          PLATMOD_ERROR_NO_ERROR);
            }
            for (int n = first; n < first + 4; ++n) unplug(uint32_t(100 + n));
        }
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
        hold_every_entry();
        const int late = SETMAN_MAX_DEVICES;
        const platmod_device_handle_t handle = plug(late, 200);
        EXPECT_EQ(host_.log_level_of("No free settings entry for device " + serial_of(late)), PLATMOD_LOG_LEVEL_ERROR);
        const platmod_display_area_t area = area_of(late);
        // Not available, for now: no internal failure, and the line says why and until when.
        EXPECT_EQ(platmod_property_display_area_set(module_, handle, &area), PLATMOD_ERROR_NOT_AVAILABLE);
        EXPECT_EQ(scripts_[200]->count("set_display_area"), 0u) << "the tracker was changed all the same";
        EXPECT_EQ(host_.log_level_of("Settings of device qivra-usbzvp://200 cannot be stored for now: every settings "
                                     "entry holds writes the disk has not yet taken; refused until one is given back"),
                  PLATMOD_LOG_LEVEL_ERROR);
        EXPECT_EQ(platmod_command_calibration_compute_and_apply(module_, handle), PLATMOD_ERROR_NOT_AVAILABLE);
        EXPECT_EQ(scripts_[200]->count("calibration_compute_and_apply"), 0u);
        EXPECT_EQ(platmod_command_calibration_apply(module_, handle, "x", 1), PLATMOD_ERROR_NOT_AVAILABLE);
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

// How often `text` occurs in the module's log lines.
size_t lines_with(recording_host &host, const std::string &text) {
    size_t n = 0;
    for (const std::string &line : host.logs()) n += line.find(text) != std::string::npos;
    return n;
}

// A tracker made anew numbers its calibrations from the start again: calibration A, the tracker
// made anew (A put back, its id with it), calibration B with A's id, the tracker made anew again:
// B is in force, and it is B a runtime started again reads from the disk.
TEST_F(settings, ANewCalibrationWithTheStoredOnesIdIsStored) {
    constexpr uint32_t id = 20896;
    const auto calibration = [](uint8_t mark) {
        std::vector<uint8_t> blob = calibration_of(1);
        blob[20] = uint8_t(id);
        blob[21] = uint8_t(id >> 8);
        blob[40] = mark;
        return blob;
    };
    const std::vector<uint8_t> a = calibration(0xA), b = calibration(0xB);
    // The tracker as it comes back made anew: no calibration, and it hands out `blob` once one is
    // put in force (the fake keeps what it hands out apart from what it is given).
    const auto made_anew = [&](uint32_t usb, const std::vector<uint8_t> &blob) {
        profile p = tracker_profile(1);
        p.status.calibration_id = {0, 1};
        p.calibration = blob;
        scripts_[usb] = attach(usb, p, USBMAN_DEVICE_MODE_OPERATIONAL, nullptr, serial_of(1).c_str());
        return scripts_[usb];
    };
    // The tracker reports the id of the calibration now in force; true once the store took it.
    const auto computed = [&](uint32_t usb, const std::vector<uint8_t> &blob, size_t commits) {
        profile p = scripts_[usb]->get_profile();
        p.calibration = blob;
        scripts_[usb]->set_profile(p);
        EXPECT_EQ(scripts_[usb]->notify(TRACKER_NOTIFICATION_CALIBRATION_ID, id), 1);
        const std::string kept = "Commited new calibration with ID " + std::to_string(id);
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (lines_with(host_, kept) < commits && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        return lines_with(host_, kept) == commits;
    };
    start_module();
    made_anew(100, a);
    EXPECT_TRUE(computed(100, a, 1));
    unplug(100);
    auto anew = made_anew(101, a);
    ASSERT_EQ(anew->count("calibration_apply"), 1u) << "A was not put back";
    EXPECT_EQ(anew->applied_calibration(), a);
    EXPECT_TRUE(computed(101, b, 2)) << "B, with A's id, was not taken into the store";
    unplug(101);
    anew = made_anew(102, b);
    ASSERT_EQ(anew->count("calibration_apply"), 1u);
    EXPECT_EQ(anew->applied_calibration(), b) << "the tracker made anew got A back, not B";
    unplug(102);

    restart();
    anew = made_anew(103, b);
    ASSERT_EQ(anew->count("calibration_apply"), 1u);
    EXPECT_EQ(anew->applied_calibration(), b) << "B is not on disk";
}

// A tracker that arrived while every entry was held (the disk refusing writes) is served without
// its stored settings; once the disk took the writes, its next set gets it an entry, and its stored
// calibration and display area are put back as at an arrival before the set goes over the area.
// A refusing disk is one line for all the trackers that arrive meanwhile, not one each.
TEST_F(settings, ATrackerThatGetsItsEntryLateGetsItsStoredSettingsBack) {
    const int late = SETMAN_MAX_DEVICES;
    start_module();
    // What the late tracker was told in an earlier session.
    {
        const platmod_display_area_t area = area_of(late);
        EXPECT_EQ(platmod_property_display_area_set(module_, plug(late, 90), &area), PLATMOD_ERROR_NO_ERROR);
        EXPECT_TRUE(calibrate(late, 90));
        unplug(90);
        ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR); // on disk, and its entry free again
    }
    setman_test::unusable_directory blocked(storage_.path());
    hold_every_entry();
    const platmod_device_handle_t handle = plug(late, 200);
    ASSERT_TRUE(host_.has_log("No free settings entry for device " + serial_of(late)));
    const auto &script = scripts_[200];
    EXPECT_EQ(script->count("calibration_apply") + script->count("set_display_area"), 0u);
    EXPECT_LE(lines_with(host_, "could not be opened"), 1u) << "one line per tracker for one refusing disk";

    blocked.mend();
    setman_stop(); // the writer's last try lands what was pending, and the entries go back
    platmod_display_area_t area = area_of(late);
    area.top_left[0] = 1.25f;
    ASSERT_EQ(platmod_property_display_area_set(module_, handle, &area), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(script->count("calibration_apply"), 1u) << "the stored calibration was not put back";
    EXPECT_EQ(script->applied_calibration(), calibration_of(late));
    std::vector<std::string> areas;
    for (const std::string &call : script->calls())
        if (call == "set_display_area") areas.push_back(call);
    EXPECT_EQ(areas.size(), 2u) << "the stored display area was not put back before the set";
    const tracker_display_area_t last = script->set_display_area_value();
    EXPECT_EQ(std::memcmp(&last, &area, sizeof area), 0) << "the set's area is not the last one";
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
