// Link-time fake of the tracker object for tests of the code above the tracker library.
//
// Link `fake_tracker` together with `tracker_entries_rt` (the C entries) in place of `tracker_rt`:
// its tracker_create and tracker_object_size build a `fake_tracker::object` in the caller's
// memory (tracker_destroy, shared by every object, comes from the entries). A test scripts a
// device before the code under test creates its tracker, by URL ("qivra-usbzvp://50"): what each operation answers (a result for every call, or an error
// on the nth call only), what the queries report (a profile of records), and gates that hold a
// call until the test releases it. Every call is logged by operation name. The object runs one
// thread of its own ("the tracker thread") on which the test fires the owner's callbacks, as the
// real tracker calls them from its threads. A device's script outlives the tracker objects made
// for it, so a test can inspect it after the tracker is gone.
#ifndef QIVRA_TESTS_SUPPORT_FAKE_TRACKER_FAKE_TRACKER_H
#define QIVRA_TESTS_SUPPORT_FAKE_TRACKER_FAKE_TRACKER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/tracker/tracker.h"

namespace fake_tracker {

using namespace std::chrono_literals;

// What the queries of a fake device report when their result is success.
struct profile {
    tracker_device_info_t info{};
    tracker_device_properties_t properties{};
    tracker_device_status_t status{};
    tracker_capabilities_t capabilities{};
    std::vector<tracker_stream_id_t> stream_types;
    tracker_display_area_t display_area{};
    unsigned int display_area_writable = 0;
    tracker_track_box_t track_box{};
    tracker_geometry_mounting_t geometry_mounting{};
    unsigned int frequencies_count = 1;
    std::vector<uint8_t> calibration; // handed to calibration_retrieve's receiver
    // Values the property reads answer with.
    tracker_lens_configuration_t lens{};
    std::vector<std::pair<uint32_t, uint32_t>> frequencies{{60, 60}}; // enumerated pairs
    uint32_t output_frequency = 60, paired_frequency = 60;
    std::string device_name = "KX9 desk tracker";
    tracker_hardware_configuration_t hardware{};
    tracker_enabled_eye_t enabled_eye = TRACKER_ENABLED_EYE_BOTH;
    uint64_t timestamp_us = 0;
    std::vector<uint8_t> custom_answer;            // handed to send_custom_command's receiver
    std::map<int, std::vector<uint8_t>> diagnostics; // diagnostics_get_data's bytes by selector
};

// A plain desk tracker: device information, the integration type "IS", gaze and presence streams.
profile desk_profile(const char *serial = "KX9Q1-0001");

class object;

class device_script {
public:
    // Before creation (or between calls): what the device reports.
    void set_profile(const profile &p);
    profile get_profile();
    // Result of tracker_create before the after-connect function runs (a connect failure).
    void set_create_result(tracker_error_t e);
    // Every call of `op` answers `e` (success answers fill outputs from the profile).
    void set_result(const std::string &op, tracker_error_t e);
    // Only the nth call (1-based, counted from now on) of `op` answers `e`.
    void fail_call(const std::string &op, int nth, tracker_error_t e);
    // The next call of `op` waits until release(op); wait_held tells when it is waiting. A
    // cancel ends such a wait, but for "destroy", which holds an object's end as a tracker's end
    // waits for its own answers, whatever its owner cancelled.
    void hold(const std::string &op);
    bool wait_held(const std::string &op, std::chrono::milliseconds deadline = 10s);
    void release(const std::string &op);
    // tracker_cancel calls on this device's objects so far. A cancelled object's held call ends
    // and its later calls fail with TRACKER_ERROR_OPERATION_FAILED, as the real tracker's do.
    size_t cancels();

    // Calls so far, in order, by operation name ("get_device_info", "calibration_apply", ...).
    std::vector<std::string> calls();
    size_t count(const std::string &op);
    bool wait_count(const std::string &op, size_t n, std::chrono::milliseconds deadline = 10s);
    // Bytes of the last calibration_apply, the last display area set.
    std::vector<uint8_t> applied_calibration();
    // Numbers the last call of `op` was given (frequencies, eyes, points, selectors...), and the
    // bytes it was given (calibration_apply, send_custom_command); empty when it was not called.
    std::vector<double> args(const std::string &op);
    std::vector<uint8_t> bytes(const std::string &op);
    // Calibration state of the device: calibration_start while calibrating, and the other
    // calibration operations while not, answer TRACKER_ERROR_BAD_STATE (a scripted error comes
    // first). Starts not calibrating.
    bool calibrating();
    tracker_display_area_t set_display_area_value();
    size_t created();   // tracker objects made successfully for this device
    size_t destroyed(); // tracker objects ended
    bool wait_destroyed(size_t n, std::chrono::milliseconds deadline = 10s);

    // Runs `call` with the live object's configuration on the object's own thread and returns
    // its result; -1 when no object is alive. Waits for the call to end.
    int fire(const std::function<int(const tracker_config_t &)> &call);
    int notify(const tracker_notification_t &n);
    int notify(uint32_t type, uint32_t value = 0);
    // One record of each kind to the owner's callback for it, as the tracker's threads hand them
    // over: the callback's answer, or -1 when no object is alive or the owner set no callback.
    int fire_record(const tracker_gaze_data_t &record);
    int fire_record(const tracker_presence_t &record);
    int fire_record(const tracker_wearable_data_t &record);
    int fire_record(const tracker_wearable_foveated_t &record);
    int fire_record(const tracker_diagnostics_image_t &frame, const void *data);
    int fire_record(const tracker_image_t &frame, const void *data);
    int fire_record(const tracker_image_collection_t &frame, const void *data);

    // Used by the object.
    struct access;

private:
    std::mutex lock_; // guards everything below
    std::condition_variable changed_;
    profile profile_;
    tracker_error_t create_result_ = TRACKER_ERROR_NO_ERROR;
    std::map<std::string, tracker_error_t> results_;
    std::map<std::string, std::map<size_t, tracker_error_t>> nth_; // absolute call number → error
    std::map<std::string, int> holds_;     // 1 armed, 2 a call waits in it
    std::vector<std::string> calls_;
    std::map<std::string, size_t> counts_;
    std::map<std::string, std::vector<double>> args_;
    std::map<std::string, std::vector<uint8_t>> bytes_;
    bool calibrating_ = false;
    bool cancelled_ = false; // the live object was cancelled
    size_t cancels_ = 0;
    tracker_display_area_t set_area_{};
    size_t created_ = 0, destroyed_ = 0;
    object *live_ = nullptr;
};

// A collection frame (8 bits per pixel, frame counter `counter`) whose region 0 comes from camera
// `camera`: `side` x `side` pixels, `stride` bytes a row, starting `offset` bytes into
// `data_size` bytes of data. Nothing is checked, so hostile frames are made the same way.
tracker_image_collection_t collection_frame(uint32_t counter, uint32_t camera, uint32_t side, uint32_t stride,
                                            uint32_t offset, uint64_t data_size);

// The script of the device with this URL, made on first use.
std::shared_ptr<device_script> script(const std::string &url);
// Forgets every script (the next test starts clean). No tracker object may be alive.
void reset();

}  // namespace fake_tracker

#endif
