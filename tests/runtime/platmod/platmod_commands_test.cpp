// Device commands over the fake tracker: the checks and tracker answers of every command (one
// table row each), the calibration family with the settings store behind it, custom command,
// the tracker's clock, log files and diagnostic images.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "tests/runtime/platmod/platmod_operations.h"
#include "tests/support/common/wait.h"
#include "tests/support/simtracker/sim_bundle.h"

namespace platmod_test {
namespace {


// Receivers that drop whatever they get. A table row passes one of these where the command needs a
// non-null receiver, so the call gets past its argument check and on to the tracker.
void ignore_data(const void *, uint32_t, void *) {}
void ignore_logs(const platmod_log_file_list_t *, void *) {}
void ignore_images(const platmod_diagnostic_image_list_t *, void *) {}

std::string lost(const char *url, const char *operation) {
    return std::string("INFO \"Connection lost with device ") + url + " during " + operation + "\"";
}
// Builds the ERROR line for a tracker answer of TRACKER_ERROR_OPERATION_FAILED, in the same exact
// form as lost().
std::string failed(const char *url, const char *operation) {
    return std::string("ERROR \"Tracker error TRACKER_ERROR_OPERATION_FAILED with device ") + url + " during " +
           operation + "\"";
}

// A calibration blob as the tracker makes it: the format word 110 at bytes 4 to 7, the id at 20
// to 23.
std::vector<uint8_t> blob(uint32_t id, size_t size = 100, uint32_t format = 110) {
    // Every byte starts as 0x5a, and the format and id words are then written over it. A blob
    // shorter than 8 bytes gets no format word, and one shorter than 24 gets no id.
    std::vector<uint8_t> b(size, 0x5a);
    // Writes the low byte first. For example, id 7 gives bytes 20 to 23 of 07 00 00 00, and format
    // 110 gives byte 4 = 110 and bytes 5 to 7 = 0.
    for (int i = 0; i < 4; ++i) {
        if (size >= 8) b[size_t(4 + i)] = uint8_t(format >> (8 * i));
        if (size >= 24) b[size_t(20 + i)] = uint8_t(id >> (8 * i));
    }
    return b;
}

// Adds to the operations fixture the helpers these tests need. They read and write the calibration
// held in the settings store for the desk device, and they set fields of that device's state under
// its own mutex.
class commands : public operations_fixture {
protected:
    // The settings-store entry the module uses for the desk device.
    int32_t store() {
        // Opens the entry again on each call. If the open fails, the expectation fails and -1 is
        // handed on, so every setman call that follows fails too.
        int32_t h = -1;
        EXPECT_EQ(setman_open("KX9Q1-0001", &h), SETMAN_ERROR_NO_ERROR);
        return h;
    }
    // The store, the commit and the flush run in that order. A stored value that is not committed
    // is not what a fetch sees, and one that is not flushed is not yet the file that
    // calibration_file() names.
    void store_calibration(uint32_t id, std::vector<uint8_t> data) {
        setman_value_t v{};
        v.handler_id = SETMAN_HANDLER_CALIBRATION;
        // The pointer refers to the by-value parameter `data`, which lives only until this
        // function returns.
        v.u.calibration = {uint32_t(data.size()), data.data(), id};
        ASSERT_EQ(setman_store(store(), SETMAN_HANDLER_CALIBRATION, &v), SETMAN_ERROR_NO_ERROR);
        ASSERT_EQ(setman_commit(store(), SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
        ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR); // on disk, as the tests look there
    }
    // 0 when nothing is stored.
    uint32_t stored_id() {
        // Returns 0 when the fetch fails, so "nothing stored" and "id 0 stored" look the same
        // here. The fetched value is freed once its id has been copied out.
        setman_value_t v{};
        if (setman_fetch(store(), SETMAN_HANDLER_CALIBRATION, &v) != SETMAN_ERROR_NO_ERROR) return 0;
        const uint32_t id = v.u.calibration.id;
        setman_value_free(&v);
        return id;
    }
    // The file the store writes for the desk device. Tests check that it exists only after a
    // flush, since the store may hold changes in memory before that.
    std::filesystem::path calibration_file() {
        return std::filesystem::path(storage_.path()) / "KX9Q1-0001" / "calibration.setpm";
    }
    // Writes the tracker's last reported calibration id and the pending flag under
    // connection_mutex, the lock the module's own code takes for these fields. update_pending =
    // true stands for a new id whose copy into the store has not happened yet.
    void set_device_calibration_id(uint32_t id, bool update_pending = false) {
        with_device(desk_, [&](platmod_device_t *d) {
            sif_mutex_guard g(d->connection_mutex);
            d->status.calibration_id.value = id;
            d->calibration_id_updated = update_pending;
        });
    }
    // A non-zero count makes log and image retrieval behave as while streaming: the tracker's logs
    // are skipped and images are refused.
    void set_subscriptions(int32_t n) {
        with_device(desk_, [&](platmod_device_t *d) {
            sif_mutex_guard g(d->connection_mutex);
            d->subscription_count = n;
        });
    }
};

// One row per command for run_operation_table. Each row names the command, the tracker call it
// makes, the results and exact log lines expected when the connection is lost or the tracker
// fails, the call itself, and, where the command has one, its bad-state log line and error.
std::vector<op_row> command_rows() {
    const char *desk = "qivra-usbzvp://50", *head = "qivra-usbzvp://51";
    // The rows hold const char pointers, so the built strings must outlive the returned vector.
    // Each call clears them, which leaves the rows from an earlier call dangling.
    static std::vector<std::string> texts; // keeps the built texts alive for the rows
    texts.clear();
    // The reserve keeps emplace_back from reallocating. A reallocation moves short strings stored
    // inline, which would leave earlier c_str() pointers dangling, so the number of keep() calls
    // must stay within 64.
    texts.reserve(64);
    // Stores the string and returns a pointer into the stored copy, which stays valid until the
    // next command_rows call.
    auto keep = [](std::string s) { return texts.emplace_back(std::move(s)).c_str(); };
    auto cannot = [&](const char *what, const char *url, const char *tail) {
        return keep(std::string("INFO \"Cannot ") + what + " on device " + url + tail + "\"");
    };
    // The tail shared by every command that needs a calibration session already running.
    const char *not_started = " when calibration has not been started";
    return {
        {"calibration_start", false, list_kind::none, 0, "", nullptr, k_has_not, "calibration_start",
         PLATMOD_ERROR_CONNECTION_FAILED, keep(lost(desk, "calibration_start")), true, PLATMOD_ERROR_OPERATION_FAILED,
         keep(failed(desk, "calibration_start")), OP_CALL(platmod_command_calibration_start(m, h)),
         cannot("start calibration", desk, " because device is already calibrating"),
         PLATMOD_ERROR_CALIBRATION_IN_PROGRESS},
        {"calibration_stop", false, list_kind::none, 0, "", nullptr, k_has_not, "calibration_stop",
         PLATMOD_ERROR_CONNECTION_FAILED, keep(lost(desk, "calibration_stop")), true, PLATMOD_ERROR_OPERATION_FAILED,
         keep(failed(desk, "calibration_stop")), OP_CALL(platmod_command_calibration_stop(m, h)),
         cannot("stop calibration", desk, not_started), PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
        {"calibration_clear", false, list_kind::none, 0, "", nullptr, k_has_not, "calibration_clear",
         PLATMOD_ERROR_CONNECTION_FAILED, keep("INFO \"Clearing calibration\"\n" + lost(desk, "calibration_clear")),
         true, PLATMOD_ERROR_OPERATION_FAILED,
         keep("INFO \"Clearing calibration\"\n" + failed(desk, "calibration_clear")),
         OP_CALL(platmod_command_calibration_clear(m, h)),
         keep(std::string("INFO \"Clearing calibration\"\n") + cannot("clear calibration", desk, not_started)),
         PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
        {"calibration_compute_and_apply", false, list_kind::none, 0, "", nullptr, k_has_not,
         "calibration_compute_and_apply", PLATMOD_ERROR_CONNECTION_FAILED,
         keep(lost(desk, "calibration_compute_and_apply")), true, PLATMOD_ERROR_OPERATION_FAILED,
         keep(failed(desk, "calibration_compute_and_apply")), OP_CALL(platmod_command_calibration_compute_and_apply(m, h)),
         cannot("compute calibration", desk, not_started), PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
        {"calibration_collect_data_2d", false, list_kind::commands, PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_2D, "",
         nullptr, k_has_not, "calibration_add_point", PLATMOD_ERROR_CONNECTION_FAILED,
         keep(lost(desk, "calibration_collect_data_2d")), true, PLATMOD_ERROR_OPERATION_FAILED,
         keep(failed(desk, "calibration_collect_data_2d")),
         OP_CALL(platmod_command_calibration_collect_data_2d(m, h, 0.5f, 0.5f)), cannot("collect data", desk, not_started),
         PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
        {"calibration_discard_data_2d", false, list_kind::commands, PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_2D, "",
         nullptr, k_has_not, "calibration_remove_point", PLATMOD_ERROR_CONNECTION_FAILED,
         keep(lost(desk, "calibration_discard_data_2d")), true, PLATMOD_ERROR_OPERATION_FAILED,
         keep(failed(desk, "calibration_discard_data_2d")),
         OP_CALL(platmod_command_calibration_discard_data_2d(m, h, 0.5f, 0.5f)), cannot("discard data", desk, not_started),
         PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
        {"calibration_collect_data_3d", true, list_kind::commands, PLATMOD_COMMAND_CALIBRATION_COLLECT_DATA_3D, "",
         nullptr, k_has_not, "calibration_add_point_3d", PLATMOD_ERROR_CONNECTION_FAILED,
         keep(lost(head, "calibration_collect_data_3d")), true, PLATMOD_ERROR_OPERATION_FAILED,
         keep(failed(head, "calibration_collect_data_3d")),
         OP_CALL(platmod_command_calibration_collect_data_3d(m, h, 1, 2, 3)), cannot("collect data", head, not_started),
         PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
        {"calibration_discard_data_3d", true, list_kind::commands, PLATMOD_COMMAND_CALIBRATION_DISCARD_DATA_3D, "",
         nullptr, k_has_not, "calibration_remove_point_3d", PLATMOD_ERROR_CONNECTION_FAILED,
         keep(lost(head, "calibration_discard_data_3d")), true, PLATMOD_ERROR_OPERATION_FAILED,
         keep(failed(head, "calibration_discard_data_3d")),
         OP_CALL(platmod_command_calibration_discard_data_3d(m, h, 1, 2, 3)), cannot("discard data", head, not_started),
         PLATMOD_ERROR_CALIBRATION_NOT_STARTED},
        // Retrieve, apply and the custom command know no bad state of their own.
        {"calibration_retrieve", false, list_kind::none, 0, "", "ERROR \"receiver is null\"", k_has_not,
         "calibration_retrieve", PLATMOD_ERROR_CONNECTION_FAILED, keep(lost(desk, "calibration_retrieve")), true,
         PLATMOD_ERROR_OPERATION_FAILED, keep(failed(desk, "calibration_retrieve")),
         OP_CALL(platmod_command_calibration_retrieve(m, h, null_argument ? nullptr : ignore_data, nullptr)),
         "ERROR \"Tracker error TRACKER_ERROR_BAD_STATE with device qivra-usbzvp://50 during calibration_retrieve\"",
         PLATMOD_ERROR_NOT_AVAILABLE},
        {"calibration_apply", false, list_kind::none, 0, "", "WARN \"data is null\"", k_has_not, "calibration_apply",
         PLATMOD_ERROR_CONNECTION_FAILED, keep(lost(desk, "calibration_apply")), true, PLATMOD_ERROR_OPERATION_FAILED,
         keep(failed(desk, "calibration_apply")), OP_CALL([&] {
             // The blob lives inside the lambda that is called at once, so its bytes stay valid
             // until apply has returned. With null_argument set, the call gets nullptr and must
             // log the row's "data is null" warning.
             const auto b = blob(3);
             return platmod_command_calibration_apply(m, h, null_argument ? nullptr : b.data(), uint32_t(b.size()));
         }())},
        {"custom_command", false, list_kind::none, 0, "", "WARN \"data is null\"", k_has_not, "send_custom_command",
         PLATMOD_ERROR_CONNECTION_FAILED, keep(lost(desk, "custom_command")), true, PLATMOD_ERROR_OPERATION_FAILED,
         keep(failed(desk, "custom_command")),
         OP_CALL(platmod_command_custom_command(m, h, 0, null_argument ? nullptr : "ab", 2, ignore_data, nullptr))},
        // The clock and the log files are read without looking at the connection. A clock read
        // that finds the tracker gone (unplugged) is the unplug again: a debug line.
        {"timestamp_get", false, list_kind::commands, PLATMOD_COMMAND_TIMESTAMP_GET, "", "", nullptr, "timestamp_get",
         PLATMOD_ERROR_CONNECTION_FAILED, "DEBUG \"No timestamp: the tracker is gone\"",
         false, PLATMOD_ERROR_OPERATION_FAILED,
         "ERROR \"Tracker error TRACKER_ERROR_OPERATION_FAILED when getting timestamp\"", OP_CALL([&] {
             // A local timestamp to write into, so the pointer the call gets is valid for as long
             // as the call runs.
             int64_t t = 0;
             return platmod_command_timestamp_get(m, h, null_argument ? nullptr : &t);
         }())},
        {"log_files_retrieve", false, list_kind::commands, PLATMOD_COMMAND_LOG_FILES_RETRIEVE, "", "", nullptr,
         "diagnostics_get_data", PLATMOD_ERROR_NO_ERROR,
         "ERROR \"Tracker error TRACKER_ERROR_CONNECTION_FAILED when getting logs from device qivra-usbzvp://50\"",
         false, PLATMOD_ERROR_NO_ERROR,
         "ERROR \"Tracker error TRACKER_ERROR_OPERATION_FAILED when getting logs from device qivra-usbzvp://50\"",
         OP_CALL(platmod_command_log_files_retrieve(m, h, null_argument ? nullptr : ignore_logs, nullptr))},
        {"diagnostic_images_retrieve", false, list_kind::commands, PLATMOD_COMMAND_DIAGNOSTIC_IMAGES_RETRIEVE, "",
         "ERROR \"receiver is null\"", k_has_not, "diagnostics_dump_images", PLATMOD_ERROR_CONNECTION_FAILED,
         keep(lost(desk, "diagnostic_images_retrieve")), true, PLATMOD_ERROR_OPERATION_FAILED,
         keep(failed(desk, "diagnostic_images_retrieve")),
         OP_CALL(platmod_command_diagnostic_images_retrieve(m, h, null_argument ? nullptr : ignore_images, nullptr))},
    };
}

// Runs every row through the shared table driver, which checks each failure path's result and log
// lines against the row.
TEST_F(commands, EveryCommandChecksInItsOrderAndLogsExactly) { run_operation_table(command_rows()); }

// With null receivers, each call logs an argument error, and expect_source checks which source and
// function that line names.
TEST_F(commands, LogLinesNameTheirSourceAndFunction) {
    expect_source("platmod_dravel_commands", "platmod_command_calibration_retrieve",
                  [&] { platmod_command_calibration_retrieve(module_, desk_, nullptr, nullptr); });
    expect_source("platmod_dravel_diagnostics", "platmod_command_diagnostic_images_retrieve",
                  [&] { platmod_command_diagnostic_images_retrieve(module_, desk_, nullptr, nullptr); });
    // Diagnostics slot 1 becomes a layout-1 bundle holding one entry, "image0", with a single
    // byte. That lets the retrieval get far enough to log from its data receiver and from its
    // file-type step.
    fake_tracker::profile p = desk_script_->get_profile();
    p.diagnostics[1] = sim::bundle_build(1, 0, std::vector<sim::bundle_entry>{{"image0", {1}, 0}});
    desk_script_->set_profile(p);
    // Counted before the call, so only the lines this retrieval adds are looked at.
    const size_t before = host_.log_count();
    EXPECT_EQ(platmod_command_diagnostic_images_retrieve(module_, desk_, ignore_images, nullptr), 0u);
    const auto logs = host_.logs();
    ASSERT_EQ(logs.size(), before + 3); // the data request, the file, its type
    // rfind with position 0 succeeds only at the start, so this checks that the line begins with
    // the source name.
    EXPECT_EQ(logs[before + 1].rfind("platmod_dravel_diagnostics(", 0), 0u) << logs[before + 1];
    EXPECT_NE(logs[before + 1].find("in function \"internal_diag_data_receiver\""), std::string::npos);
    EXPECT_NE(logs[before + 2].find("in function \"extract_file_type\""), std::string::npos) << logs[before + 2];
}

// Commands a device does not offer are rejected with NOT_SUPPORTED. The count of calls on the
// head-mounted tracker is taken first, to show that its two 2D calls reach no tracker call at all.
TEST_F(commands, CommandsADeviceDoesNotOffer) {
    // A head-mounted device collects points in 3D only; face id is no command of this module.
    const size_t calls = hmd_script_->calls().size();
    EXPECT_EQ(platmod_command_calibration_collect_data_2d(module_, hmd_, 1, 1), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_command_calibration_discard_data_2d(module_, hmd_, 1, 1), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_command_calibration_collect_data_3d(module_, desk_, 1, 1, 1), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(hmd_script_->calls().size(), calls);
    uint32_t status = 0;
    // Face id is rejected even with a null module and null pointers, so the rejection comes before
    // any argument check.
    EXPECT_EQ(platmod_command_face_id_enroll_clear(nullptr, 0, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_command_face_id_enroll(module_, desk_, &status, &status), PLATMOD_ERROR_NOT_SUPPORTED);
    // Only custom command 0 exists.
    expect_logged("WARN \"Unknown custom command id 1\"", [&] {
        // Custom command id 1 is rejected as an invalid parameter with a warning. The check after
        // it shows that the tracker never got a send_custom_command call.
        EXPECT_EQ(platmod_command_custom_command(module_, desk_, 1, "x", 1, ignore_data, nullptr),
                  PLATMOD_ERROR_INVALID_PARAMETER);
    });
    EXPECT_EQ(desk_script_->count("send_custom_command"), 0u);
}

// Receiver that copies each buffer it gets into its own vector, so tests can check both how many
// times it was called and the bytes of each call.
struct bytes_log {
    std::vector<std::vector<uint8_t>> got;
    static void add(const void *data, uint32_t size, void *user) {
        const auto *b = static_cast<const uint8_t *>(data);
        static_cast<bytes_log *>(user)->got.emplace_back(b, b + size);
    }
};

TEST_F(commands, CalibrationRunsThroughTheTrackerAndTellsItsSubscriber) {
    // Subscribes to calibration-active changes under callback_mutex. Each value is pushed in
    // order, so the list shows the full sequence of changes.
    std::vector<uint32_t> active;
    with_device(desk_, [&](platmod_device_t *d) {
        sif_mutex_guard g(d->callback_mutex);
        d->on_calibration_active = {[](uint32_t v, void *u) { static_cast<std::vector<uint32_t> *>(u)->push_back(v); },
                                    &active};
    });
    // A calibration is stored first, so the stop later in this test has a stored one to compare
    // with.
    store_calibration(7, blob(7));
    EXPECT_EQ(platmod_command_calibration_start(module_, desk_), 0u);
    // A second start while the session runs is refused, and the active list gets no extra entry
    // from it.
    EXPECT_EQ(platmod_command_calibration_start(module_, desk_), PLATMOD_ERROR_CALIBRATION_IN_PROGRESS);
    EXPECT_EQ(platmod_command_calibration_collect_data_2d(module_, desk_, 0.25f, 0.75f), 0u);
    // The fake records numeric arguments as doubles, so 0.25f and 0.75f compare equal after
    // widening because both are exact in binary.
    EXPECT_EQ(desk_script_->args("calibration_add_point"), (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(platmod_command_calibration_discard_data_2d(module_, desk_, 0.25f, 0.75f), 0u);
    EXPECT_EQ(platmod_command_calibration_compute_and_apply(module_, desk_), 0u);
    EXPECT_EQ(platmod_command_calibration_stop(module_, desk_), 0u);
    EXPECT_EQ(platmod_command_calibration_stop(module_, desk_), PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
    EXPECT_EQ(platmod_command_calibration_collect_data_2d(module_, desk_, 0, 0), PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
    // Start reported 1 and the first stop reported 0. The refused second stop and the refused
    // collect added nothing.
    EXPECT_EQ(active, (std::vector<uint32_t>{1, 0}));

    // Retrieve hands the tracker's bytes to the caller's receiver before it returns.
    fake_tracker::profile p = desk_script_->get_profile();
    // The tracker now answers calibration_retrieve with a 120-byte blob that carries id 7.
    p.calibration = blob(7, 120);
    desk_script_->set_profile(p);
    bytes_log got;
    EXPECT_EQ(platmod_command_calibration_retrieve(module_, desk_, bytes_log::add, &got), 0u);
    ASSERT_EQ(got.got.size(), 1u);
    // Exactly one receiver call, holding the tracker's bytes unchanged, and it had happened by the
    // time retrieve returned.
    EXPECT_EQ(got.got[0], blob(7, 120));

    // The custom command passes its bytes and the tracker's answer.
    p.custom_answer = {9, 8, 7};
    desk_script_->set_profile(p);
    got.got.clear();
    // Custom command 0 forwards the three request bytes as they are, and the tracker's answer
    // reaches the receiver in a single call.
    EXPECT_EQ(platmod_command_custom_command(module_, desk_, 0, "req", 3, bytes_log::add, &got), 0u);
    EXPECT_EQ(desk_script_->bytes("send_custom_command"), (std::vector<uint8_t>{'r', 'e', 'q'}));
    ASSERT_EQ(got.got.size(), 1u);
    EXPECT_EQ(got.got[0], (std::vector<uint8_t>{9, 8, 7}));
}

// After a session that computed a calibration, the stop puts the stored one back only when the
// tracker holds another that is not on its way to the store. After a session that computed
// nothing the tracker has cleared its calibration, whatever id it reported last: the stored one
// goes back whenever there is one.
TEST_F(commands, StopPutsTheStoredCalibrationBackOnlyWhenTheTrackerHoldsAnother) {
    // One stop scenario. A stored value of -1 means the store is emptied and left empty. device
    // and pending are the tracker id and update flag seen by the stop, apply_result is what the
    // fake answers to calibration_apply, and applies says whether the stop calls it.
    struct case_t {
        const char *name;
        int stored; // -1: nothing stored
        uint32_t device;
        bool pending; // a new calibration id is on its way to the store
        tracker_error_t apply_result;
        platmod_error_t result;
        bool applies;
        const char *log; // the lines after "Checking if calibration needs to be restored"
        bool computed = true; // the session computed a calibration before its stop
    } const cases[] = {
        {"stored 7, device 5", 7, 5, false, TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR, true,
         "INFO \"Restoring calibration from disk, ID: 7, size: 100\""},
        {"equal ids", 7, 7, false, TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR, false,
         "DEBUG \"No calibration update needed\""},
        {"both 0", 0, 0, false, TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR, false,
         "DEBUG \"No calibrations found\"\nDEBUG \"No calibration update needed\""},
        {"stored 0, device 5", 0, 5, false, TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR, false,
         "DEBUG \"No local calibrations found\""},
        {"nothing stored", -1, 5, false, TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR, false,
         "INFO \"Failed getting local calib 8\""},
        {"stored 7, device 9 being stored", 7, 9, true, TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR, false,
         "DEBUG \"Calibration 9 of the device is being stored, nothing restored\""},
        {"restore loses the connection", 7, 5, false, TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED,
         true,
         "INFO \"Restoring calibration from disk, ID: 7, size: 100\"\nINFO \"Connection lost with device "
         "qivra-usbzvp://50 during calibration_apply\""},
        {"restore refused as not calibrating", 7, 5, false, TRACKER_ERROR_BAD_STATE,
         PLATMOD_ERROR_CALIBRATION_NOT_STARTED, true,
         "INFO \"Restoring calibration from disk, ID: 7, size: 100\"\nINFO \"Cannot stop calibration on device "
         "qivra-usbzvp://50 when calibration has not been started\""},
        {"restore fails", 7, 5, false, TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED, true,
         "INFO \"Restoring calibration from disk, ID: 7, size: 100\"\nERROR \"Tracker error "
         "TRACKER_ERROR_OPERATION_FAILED with device qivra-usbzvp://50 during calibration_stop\""},
        {"equal ids, nothing computed", 7, 7, false, TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR, true,
         "INFO \"Restoring calibration from disk, ID: 7, size: 100\"", false},
        {"stored 7, device 9 being stored, nothing computed", 7, 9, true, TRACKER_ERROR_NO_ERROR,
         PLATMOD_ERROR_NO_ERROR, true, "INFO \"Restoring calibration from disk, ID: 7, size: 100\"", false},
        {"stored 0, device 5, nothing computed", 0, 5, false, TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR, false,
         "DEBUG \"No local calibrations found\"", false},
        {"nothing stored, nothing computed", -1, 5, false, TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR, false,
         "INFO \"Failed getting local calib 8\"", false},
    };
    // Each case empties the store, stores the case's calibration if any, reconnects, starts a
    // session and computes in it when asked. It then sets the id and the flag the stop will see,
    // and finally stops.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setman_remove(store(), SETMAN_HANDLER_CALIBRATION);
        if (c.stored >= 0) store_calibration(uint32_t(c.stored), blob(uint32_t(c.stored)));
        // Reconnects so that each case starts connected, whatever the case before it left behind.
        set_connected(desk_, true);
        ASSERT_EQ(platmod_command_calibration_start(module_, desk_), 0u);
        if (c.computed) {
            ASSERT_EQ(platmod_command_calibration_compute_and_apply(module_, desk_), 0u);
        }
        // Set after the start and the compute, so the values the stop reads are the case's own and
        // not whatever those calls may have written.
        set_device_calibration_id(c.device, c.pending);
        desk_script_->set_result("calibration_apply", c.apply_result);
        // The baseline for counting whether this stop itself called calibration_apply.
        const size_t applies = desk_script_->count("calibration_apply");
        expect_logged(std::string("DEBUG \"Checking if calibration needs to be restored\"\n") + c.log,
                      [&] { EXPECT_EQ(platmod_command_calibration_stop(module_, desk_), c.result); });
        EXPECT_EQ(desk_script_->count("calibration_apply"), applies + (c.applies ? 1 : 0));
        if (c.applies && c.result == PLATMOD_ERROR_NO_ERROR) {
            // Every case that applies has calibration 7 stored, so a successful restore must put
            // exactly blob(7) on the tracker.
            EXPECT_EQ(desk_script_->applied_calibration(), blob(7));
        }
        // Puts the fake's apply result back to success before the next case uses it.
        desk_script_->set_result("calibration_apply", TRACKER_ERROR_NO_ERROR);
        // A stop that failed can leave the fake still calibrating, and the next case's start would
        // then be refused as already in progress. A clean stop ends that session first.
        if (c.result != PLATMOD_ERROR_NO_ERROR && desk_script_->calibrating()) {
            set_connected(desk_, true);
            EXPECT_EQ(platmod_command_calibration_stop(module_, desk_), 0u);
        }
    }
    // Leaves the device reporting id 7 with no update pending once all the cases have run.
    set_device_calibration_id(7, false);
}

TEST_F(commands, ApplyAndClearKeepTheStoreInStep) {
    std::vector<uint32_t> ids;
    // Records every calibration id the module announces, to check that only a cleared calibration
    // reaches the subscriber.
    with_device(desk_, [&](platmod_device_t *d) {
        sif_mutex_guard g(d->callback_mutex);
        d->on_calibration_id = {[](uint32_t v, void *u) { static_cast<std::vector<uint32_t> *>(u)->push_back(v); },
                                &ids};
    });
    auto apply = [&](const std::vector<uint8_t> &b) {
        return platmod_command_calibration_apply(module_, desk_, b.data(), uint32_t(b.size()));
    };
    // Nothing stored: nothing to compare with.
    setman_remove(store(), SETMAN_HANDLER_CALIBRATION);
    // With nothing stored there is nothing to compare with, so the apply succeeds and logs only
    // that fact.
    expect_logged("INFO \"No previous calibration setting saved\"", [&] { EXPECT_EQ(apply(blob(0)), 0u); });
    store_calibration(7, blob(7));
    // Blobs the module cannot read are passed on and leave the store alone.
    for (const auto &b : {blob(0, 80), blob(0, 91), blob(0, 100, 111)}) {
        SCOPED_TRACE(b.size());
        expect_logged("ERROR \"Failed to parse calibration blob\"", [&] { EXPECT_EQ(apply(b), 0u); });
        EXPECT_EQ(desk_script_->applied_calibration(), b);
    }
    // A readable blob with id 9 logs nothing, leaves the stored id at 7 and announces nothing.
    expect_logged("", [&] { EXPECT_EQ(apply(blob(9, 92)), 0u); });
    EXPECT_EQ(stored_id(), 7u);
    EXPECT_TRUE(ids.empty());
    // A cleared calibration clears the stored one.
    expect_logged("WARN \"Applied a cleared calibration to device qivra-usbzvp://50\"",
                  [&] { EXPECT_EQ(apply(blob(0)), 0u); });
    EXPECT_EQ(stored_id(), 0u);
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_FALSE(std::filesystem::exists(calibration_file()));
    EXPECT_EQ(ids, std::vector<uint32_t>{0});

    // Clear: the subscriber hears 0 only when a calibration was stored; the file goes in any case.
    ASSERT_EQ(platmod_command_calibration_start(module_, desk_), 0u);
    store_calibration(7, blob(7));
    ASSERT_TRUE(std::filesystem::exists(calibration_file()));
    EXPECT_EQ(platmod_command_calibration_clear(module_, desk_), 0u);
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_FALSE(std::filesystem::exists(calibration_file()));
    // The second clear finds nothing stored, so it still succeeds but adds no second announcement.
    // That is why the list ends as {0, 0} and not {0, 0, 0}.
    EXPECT_EQ(platmod_command_calibration_clear(module_, desk_), 0u);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 0}));
}

TEST_F(commands, TimestampIsTheTrackersClockEvenWhileNotConnected) {
    fake_tracker::profile p = desk_script_->get_profile();
    // A value wider than 32 bits, so a clock that was cut down to 32 bits along the way would fail
    // the comparison.
    p.timestamp_us = 0x123456789abcull;
    desk_script_->set_profile(p);
    // The read goes to the tracker even while the device is marked disconnected.
    set_connected(desk_, false);
    int64_t t = 0;
    EXPECT_EQ(platmod_command_timestamp_get(module_, desk_, &t), 0u);
    EXPECT_EQ(t, 0x123456789abcll);
}

// The log files the receiver got, copied.
struct log_files_seen {
    // Counts receiver calls, which shows that the tracker's files and the host's come in one list.
    int calls = 0;
    std::vector<std::pair<std::string, std::string>> files;
    static void receive(const platmod_log_file_list_t *list, void *user) {
        auto *self = static_cast<log_files_seen *>(user);
        ++self->calls;
        for (uint32_t i = 0; i < list->count; ++i) {
            const auto &e = list->entries[i];
            // The string is built with an explicit size, so embedded NULs and any byte after them
            // are kept.
            self->files.emplace_back(e.name, std::string(static_cast<const char *>(e.data), size_t(e.size)));
        }
    }
};

// Host provider that hands over one file, pr_log0.txt. The file and its text are locals, so the
// list is valid only for the duration of the append call.
void host_log_files(platmod_t *, platmod_log_files_receiver_t append, void *context) {
    platmod_log_file_t file{};
    std::strcpy(file.name, "pr_log0.txt");
    std::string text = "runtime log\n";
    file.data = text.data();
    file.size = text.size();
    const platmod_log_file_list_t list{1, &file};
    append(&list, context);
}

TEST_F(commands, LogFilesAreTheTrackersKnownFilesAndTheHosts) {
    // Installs the host's provider, so a retrieval can add the host's files after the tracker's.
    module_->log.log_files_provider = host_log_files;
    // Of these three entries only m7srv.txt comes through, and under the name tracker_m7srv.txt.
    // The entry with error 3 and the unlisted name are both left out.
    const std::vector<sim::bundle_entry> entries = {
        {"m7srv.txt", {'s', 'r', 'v', 0, 1}, 0},
        {"backtrace.txt", {'b', 't'}, 3},
        {"other.txt", {'o'}, 0},
    };
    fake_tracker::profile p = desk_script_->get_profile();
    p.diagnostics[0] = sim::bundle_build(2, 0, entries);
    desk_script_->set_profile(p);

    log_files_seen seen;
    EXPECT_EQ(platmod_command_log_files_retrieve(module_, desk_, log_files_seen::receive, &seen), 0u);
    // Log files are read from diagnostics slot 0.
    EXPECT_EQ(desk_script_->args("diagnostics_get_data"), std::vector<double>{0});
    EXPECT_EQ(seen.calls, 1);
    using files = std::vector<std::pair<std::string, std::string>>;
    // The tracker's bytes, with their NUL and 0x01, arrive unchanged, and the host's file follows
    // them in the same list.
    EXPECT_EQ(seen.files, (files{{"tracker_m7srv.txt", std::string("srv\0\1", 5)}, {"pr_log0.txt", "runtime log\n"}}));

    // While streaming the tracker is left alone; the host's files still come.
    set_subscriptions(1);
    const size_t asked = desk_script_->count("diagnostics_get_data");
    log_files_seen streaming;
    expect_logged("INFO \"Will not retrieve device logs while streaming\"", [&] {
        EXPECT_EQ(platmod_command_log_files_retrieve(module_, desk_, log_files_seen::receive, &streaming), 0u);
    });
    EXPECT_EQ(desk_script_->count("diagnostics_get_data"), asked);
    EXPECT_EQ(streaming.files, (files{{"pr_log0.txt", "runtime log\n"}}));
    set_subscriptions(0);
}

// The host's log files held back until the test lets them go: the provider says it has been
// called, then waits.
struct held_host_files {
    std::mutex mutex;
    std::condition_variable changed;
    bool called = false, released = false;

    // The provider's signature has no slot for this object, since its context argument belongs to
    // the append call. That leaves the static pointer as the way in, and it must be set before the
    // provider runs.
    static held_host_files *current;
    static void provide(platmod_t *module, platmod_log_files_receiver_t append, void *context) {
        {
            // The lock is scoped to this block, so it is released before the host's files are
            // handed on. The flag is set and announced before the wait, so wait_called() wakes.
            std::unique_lock lock(current->mutex);
            current->called = true;
            current->changed.notify_all();
            current->changed.wait(lock, [] { return current->released; });
        }
        host_log_files(module, append, context);
    }
    bool wait_called() {
        std::unique_lock lock(mutex);
        // Gives up after 30 seconds and returns false, so a provider that is never called fails
        // the test instead of hanging it.
        return changed.wait_for(lock, 30s, [this] { return called; });
    }
    // Sets the flag under the lock before notifying, so the provider's wait cannot miss it.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};
held_host_files *held_host_files::current = nullptr;

// Reading the host's files, however large, holds the device for no one: only the tracker's part
// of a retrieval does.
TEST_F(commands, OtherCallsOnTheDeviceGoOnWhileTheHostsLogFilesAreRead) {
    const std::vector<sim::bundle_entry> entries = {{"m7srv.txt", {'s'}, 0}};
    fake_tracker::profile p = desk_script_->get_profile();
    p.diagnostics[0] = sim::bundle_build(2, 0, entries);
    desk_script_->set_profile(p);
    held_host_files held;
    // Set before the provider is installed, since the provider reads current as soon as it runs.
    held_host_files::current = &held;
    module_->log.log_files_provider = held_host_files::provide;

    log_files_seen seen;
    // This thread stays inside the provider until release(), so the device is in the middle of a
    // retrieval for as long as the test checks.
    std::thread retrieval([&] {
        EXPECT_EQ(platmod_command_log_files_retrieve(module_, desk_, log_files_seen::receive, &seen), 0u);
    });
    const bool called = held.wait_called();
    std::future<platmod_error_t> other;
    // The timestamp call starts only once the provider is reached. Otherwise `other` stays without
    // a shared state and is never waited on.
    if (called) {
        other = std::async(std::launch::async, [&] {
            int64_t t = 0;
            return platmod_command_timestamp_get(module_, desk_, &t);
        });
    }
    // Not a measure of speed: the bound only keeps a call that waits for the retrieval from
    // hanging the test, and the provider is held all along.
    const bool answered = called && other.wait_for(30s) == std::future_status::ready;
    // Released only after the timestamp has answered or timed out, so the provider was held the
    // whole time.
    held.release();
    retrieval.join();
    // The provider is removed before the assertions, because a failing ASSERT returns and would
    // otherwise leave it installed.
    module_->log.log_files_provider = nullptr;
    ASSERT_TRUE(called) << "the provider was not called";
    EXPECT_TRUE(answered) << "the timestamp waited for the host's log files";
    // Reached only when `called` is true, since the ASSERT above returns otherwise, so `other` is
    // valid here.
    EXPECT_EQ(other.get(), 0u);
    using files = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(seen.files, (files{{"tracker_m7srv.txt", "s"}, {"pr_log0.txt", "runtime log\n"}}));
}

// Copies each image's type and bytes, because the list is valid only inside the receiver call.
struct images_seen {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> images; // type, bytes
    static void receive(const platmod_diagnostic_image_list_t *list, void *user) {
        auto *self = static_cast<images_seen *>(user);
        for (uint32_t i = 0; i < list->count; ++i) {
            const auto &e = list->entries[i];
            const auto *b = static_cast<const uint8_t *>(e.data);
            self->images.emplace_back(e.type, std::vector<uint8_t>(b, b + e.size));
        }
    }
};

TEST_F(commands, DiagnosticImagesAreTheFirstFourGoodImageFiles) {
    // readme.txt is passed over without being logged. image1.raw carries error 5 and is logged and
    // skipped. The names with no extension or an over-long extension are logged and delivered as
    // "unknown". image9.raw comes after the fourth delivered image and is never looked at.
    const std::vector<sim::bundle_entry> entries = {
        {"readme.txt", {1}, 0},       {"image0.raw", {2, 2}, 0},     {"image_noext", {3}, 0},
        {"image1.raw", {4}, 5},       {"image.verylongext", {5}, 0}, {"image.12345678", {6}, 0},
        {"image9.raw", {7}, 0},
    };
    fake_tracker::profile p = desk_script_->get_profile();
    p.diagnostics[1] = sim::bundle_build(1, 0, entries);
    desk_script_->set_profile(p);
    images_seen seen;
    const size_t before = host_.log_count();
    EXPECT_EQ(platmod_command_diagnostic_images_retrieve(module_, desk_, images_seen::receive, &seen), 0u);
    // The fake recorded 4 and 60 as the arguments of the image dump.
    EXPECT_EQ(desk_script_->args("diagnostics_dump_images"), (std::vector<double>{4, 60}));
    // Images are read from diagnostics slot 1, where log files come from slot 0.
    EXPECT_EQ(desk_script_->args("diagnostics_get_data"), std::vector<double>{1});
    using images = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
    EXPECT_EQ(seen.images, (images{{"raw", {2, 2}}, {"unknown", {3}}, {"unknown", {5}}, {"12345678", {6}}}));
    const auto logs = host_.logs();
    // Joins only the lines this retrieval added, so the searches below cannot match older lines.
    const std::string all = [&] {
        std::string s;
        for (size_t i = before; i < logs.size(); ++i) s += logs[i] + "\n";
        return s;
    }();
    EXPECT_NE(all.find("ERROR \"Received diagnostic image file image1.raw with error 5\""), std::string::npos) << all;
    EXPECT_NE(all.find("ERROR \"Received image with unknown file type image_noext\""), std::string::npos);
    EXPECT_NE(all.find("ERROR \"Received image with unknown file type image.verylongext\""), std::string::npos);
    EXPECT_EQ(all.find("readme"), std::string::npos);
    EXPECT_EQ(all.find("image9"), std::string::npos) << "no entry looked at after the fourth";

    // While streaming: refused before the tracker is asked.
    set_subscriptions(2);
    const size_t dumps = desk_script_->count("diagnostics_dump_images");
    expect_logged("INFO \"Cannot get diagnostic images while subscribing to a stream\"", [&] {
        EXPECT_EQ(platmod_command_diagnostic_images_retrieve(module_, desk_, images_seen::receive, &seen),
                  PLATMOD_ERROR_NOT_AVAILABLE);
    });
    EXPECT_EQ(desk_script_->count("diagnostics_dump_images"), dumps);
    set_subscriptions(0);
}

// The tracker reports the session's new calibration id while a stop is in the tracker, and the
// copy of the new calibration into the store has not happened yet: the stop must not put the
// older stored calibration over the new one, which reaches the store and its file once it can be
// read.
TEST_F(commands, NewCalibrationDuringAStopIsKept) {
    // Store and tracker both start at id 5, while the tracker's own calibration is a 96-byte blob
    // with id 9 for when it is read back.
    store_calibration(5, blob(5));
    set_device_calibration_id(5);
    fake_tracker::profile p = desk_script_->get_profile();
    p.calibration = blob(9, 96);
    desk_script_->set_profile(p);
    ASSERT_EQ(platmod_command_calibration_start(module_, desk_), 0u);
    ASSERT_EQ(platmod_command_calibration_compute_and_apply(module_, desk_), 0u);
    const size_t applies = desk_script_->count("calibration_apply");
    // The fake blocks calibration_stop once it is called, so the new id can arrive while the stop
    // is inside the tracker.
    desk_script_->hold("calibration_stop");
    std::thread stopper([&] { EXPECT_EQ(platmod_command_calibration_stop(module_, desk_), 0u); });
    ASSERT_TRUE(desk_script_->wait_held("calibration_stop"));
    // The new id arrives; its calibration cannot be read this time.
    desk_script_->fail_call("calibration_retrieve", 1, TRACKER_ERROR_OPERATION_FAILED);
    const size_t logs = host_.log_count();
    ASSERT_EQ(desk_script_->notify(TRACKER_NOTIFICATION_CALIBRATION_ID, 9), 1);
    // Waits for the failed read's log line, counted from before the notification, so the release
    // below comes after the module has handled the new id.
    ASSERT_TRUE(host_.wait_log("during calibration_retrieve", logs));
    desk_script_->release("calibration_stop");
    stopper.join();
    // Though the stored 5 differs from the tracker's 9, the stop must not apply it, because id 9
    // is still waiting to be stored.
    EXPECT_EQ(desk_script_->count("calibration_apply"), applies) << "the old calibration went back on the tracker";
    // The next notification copies it.
    ASSERT_EQ(desk_script_->notify(TRACKER_NOTIFICATION_EXCLUSIVE_MODE_OFF), 1);
    ASSERT_TRUE(host_.wait_log("Commited new calibration with ID 9"));
    EXPECT_EQ(stored_id(), 9u);
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    std::ifstream in(calibration_file(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file holds 16 bytes ahead of the calibration, followed by the 96 bytes of blob(9, 96)
    // unchanged.
    ASSERT_EQ(bytes.size(), 16u + 96u);
    const auto expected = blob(9, 96);
    EXPECT_TRUE(std::equal(bytes.begin() + 16, bytes.end(), expected.begin()));
}

}  // namespace
}  // namespace platmod_test
