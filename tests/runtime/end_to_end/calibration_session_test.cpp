// A calibration session is a client's, never the tracker's for good: a runtime stopped during a
// client's calibration, in order or killed, leaves the next runtime a tracker that any new client
// can calibrate at once, holding the calibration that was in force.
#include "tests/runtime/child_process.h"
#include "tests/runtime/end_to_end/rig_start.h"
#include "tests/runtime/private_var_opt.h"
#include "tests/runtime/scratch_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qivra/qivra.h"
#include "tests/client/api/api_test_support.h"
#include "tests/client/api/tracker_roads.h"
#include "tests/support/common/wait.h"

namespace {

using namespace std::chrono_literals;
using runtime_test::child_process;
using runtime_test::count_of;

const std::string session_url = "qivra-prp://KX9Q1-SIM-0001";

// An application of the public API on the rig's tracker.
struct calibrating_application {
    recording_log log;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;

    calibrating_application() {
        qivra_custom_log_t hook = log.hook();
        EXPECT_EQ(qivra_api_create(&api, nullptr, &hook), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(qivra_device_create(api, session_url.c_str(), &device), QIVRA_ERROR_NO_ERROR);
    }
    ~calibrating_application() {
        if (device) qivra_device_destroy(device);
        qivra_api_destroy(api);
    }
    std::string said() {
        std::string text;
        for (const auto &l : log.history) text += l.text + "\n";
        return text;
    }
};

// How many runtimes the rig's shell has started so far, by the lines it says ("runtime <pid>").
std::vector<pid_t> runtimes_said(const std::string &out) {
    std::vector<pid_t> pids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("runtime ", 0) == 0) pids.push_back(pid_t(std::atol(line.c_str() + 8)));
    return pids;
}

// Reads the rig's output until the runtime numbered `nth` (from 1) serves the tracker.
bool nth_runtime_serves(child_process &rig, size_t nth) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (count_of(rig.out(), "Server listening for incoming connections") < nth || runtimes_said(rig.out()).size() < nth) {
        if (std::chrono::steady_clock::now() >= end) return false;
        rig.wait_for_output("\x01", 100ms); // reads what arrived
    }
    return true;
}

// The runtime stopped during a client's calibration, by SIGTERM and then by SIGKILL: each next
// runtime lets a new client start a calibration at once (no CALIBRATION_BUSY) and finish it, and
// meanwhile the tracker holds the calibration that was in force before the cut session.
TEST(CalibrationSession, ARuntimeStoppedDuringACalibrationLeavesTheTrackerFreeAndItsCalibrationInForce) {
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    runtime_test::scratch_dir dir;
    child_process rig;
    ASSERT_TRUE(runtime_test::start_rig_in_private_var_opt(
        rig, dir,
        {"--", "/bin/sh", "-c", "for i in 1 2 3; do \"$0\" & echo \"runtime $!\"; wait $!; done",
         QIVRA_PLATFORM_RUNTIME}));
    ASSERT_TRUE(nth_runtime_serves(rig, 1)) << describe(rig);

    std::vector<uint8_t> in_force;
    {
        calibrating_application first;
        ASSERT_NE(first.device, nullptr) << describe(rig);
        tracker_roads::calibrate(first.device, {{0.25f, 0.25f}, {0.75f, 0.75f}}, true);
        qivra_error_t result = QIVRA_ERROR_INTERNAL;
        in_force = tracker_roads::retrieve(first.device, &result);
        ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR) << first.said();
    }
    // A runtime stopped in order ends the session itself; after a kill, the next runtime does.
    const struct {
        const char *name;
        int signal_number;
        size_t ended_at_setup;
    } stops[] = {{"SIGTERM", SIGTERM, 0}, {"SIGKILL", SIGKILL, 1}};
    const std::string ended_at_setup = "is calibrating for no client of this runtime, ending that calibration";
    size_t nth = 1;
    for (const auto &stop : stops) {
        SCOPED_TRACE(std::string("the runtime stopped by ") + stop.name);
        {
            calibrating_application cut;
            ASSERT_NE(cut.device, nullptr) << describe(rig);
            ASSERT_EQ(qivra_calibration_start(cut.device), QIVRA_ERROR_NO_ERROR) << cut.said() << describe(rig);
            ASSERT_EQ(qivra_calibration_collect_data_2d(cut.device, 0.5f, 0.5f), QIVRA_ERROR_NO_ERROR);
            ASSERT_EQ(qivra_calibration_collect_data_2d(cut.device, 0.125f, 0.5f), QIVRA_ERROR_NO_ERROR);
            const pid_t runtime = runtimes_said(rig.out()).at(nth - 1);
            ASSERT_EQ(kill(runtime, stop.signal_number), 0);
            ASSERT_TRUE(nth_runtime_serves(rig, ++nth)) << describe(rig);
        }
        EXPECT_EQ(count_of(rig.out(), ended_at_setup), stop.ended_at_setup) << describe(rig);
        calibrating_application next;
        ASSERT_NE(next.device, nullptr) << describe(rig);
        const uint32_t id = tracker_roads::blob_id(in_force);
        EXPECT_EQ(tracker_roads::calibration_id_once(next.device, id), id) << next.said() << describe(rig);
        qivra_error_t result = QIVRA_ERROR_INTERNAL;
        EXPECT_EQ(tracker_roads::retrieve(next.device, &result), in_force) << next.said() << describe(rig);
        // The first try of a new client: the tracker is no one's.
        ASSERT_EQ(qivra_calibration_start(next.device), QIVRA_ERROR_NO_ERROR) << next.said() << describe(rig);
        ASSERT_EQ(qivra_calibration_collect_data_2d(next.device, 0.875f, 0.875f), QIVRA_ERROR_NO_ERROR);
        ASSERT_EQ(qivra_calibration_compute_and_apply(next.device), QIVRA_ERROR_NO_ERROR);
        ASSERT_EQ(qivra_calibration_stop(next.device), QIVRA_ERROR_NO_ERROR);
        in_force = tracker_roads::retrieve(next.device, &result);
        ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR) << next.said();
    }
    // The last runtime is stopped in order; the rig then ends with the shell.
    const pid_t last = runtimes_said(rig.out()).at(nth - 1);
    ASSERT_EQ(kill(last, SIGTERM), 0);
    ASSERT_TRUE(rig.wait_exit(60s)) << describe(rig);
}

} // namespace
