// Trackers arriving at the daemon under the rig: a new tracker is served as soon as it is set up,
// whatever other trackers do meanwhile (replaced by new serials round after round, upgraded all
// at once, taken over slowly from a killed runtime). Each wait is judged against a control of the
// same run, with a generous bound beside it, so that a loaded machine only makes both longer.
#include "tests/runtime/child_process.h"
#include "tests/runtime/end_to_end/rig_start.h"
#include "tests/runtime/private_var_opt.h"
#include "tests/runtime/scratch_dir.h"
#include "tests/support/common/wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qivra/qivra.h"

// A namespace of its own: the end-to-end files are built as one unit, and their helpers in the
// anonymous namespace would meet.
namespace arrivals_test {
namespace {

using namespace std::chrono_literals;
using runtime_test::child_options;
using runtime_test::child_process;
using runtime_test::count_of;
using runtime_test::describe;
using runtime_test::rig_command;
using clock_type = std::chrono::steady_clock;

std::string serial_of(unsigned n) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "KX9Q1-SIM-%04u", n);
    return serial;
}

std::string added(const std::string &serial) { return "Device '" + serial + "' added"; }

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

std::string list(const std::map<std::string, double> &times) {
    std::string said;
    for (const auto &[serial, t] : times) said += " " + serial + " " + std::to_string(t) + " s;";
    return said;
}

// Reads the rig's output until `text` came `count` times; false after `timeout`.
bool said_times(child_process &rig, const std::string &text, size_t count, std::chrono::milliseconds timeout) {
    const auto end = clock_type::now() + timeout;
    while (count_of(rig.out(), text) < count) {
        if (clock_type::now() >= end) return false;
        rig.wait_for_output("\x01", 50ms); // reads what arrived
    }
    return true;
}

// A client of the test's own process: a tracker is served when a create on its URL succeeds.
struct client {
    qivra_api_t *api = nullptr;
    client() { qivra_api_create(&api, nullptr, nullptr); }
    ~client() {
        if (api) qivra_api_destroy(api);
    }
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    qivra_error_t connect(const std::string &serial) const {
        qivra_device_t *device = nullptr;
        const qivra_error_t e = qivra_device_create(api, ("qivra-prp://" + serial).c_str(), &device);
        if (device) qivra_device_destroy(device);
        return e;
    }
};

// Follows the arrivals of `serials` in the rig's output after its first `from` bytes: for each,
// the time from the test's reading the rig's "plugged" line to a client's connect, made as soon
// as the test reads the "added" line (which comes once clients can connect). A connect refused
// there is said in `refused`. False when not all were served within `guard`.
bool follow_arrivals(child_process &rig, const client &c, size_t from, const std::vector<std::string> &serials,
                     std::map<std::string, double> &served, std::string &refused, std::chrono::milliseconds guard) {
    std::map<std::string, clock_type::time_point> plugged;
    const auto end = clock_type::now() + guard;
    while (served.size() < serials.size()) {
        if (clock_type::now() >= end) return false;
        rig.wait_for_output("\x01", 10ms);
        const auto now = clock_type::now();
        for (const std::string &serial : serials) {
            if (served.count(serial)) continue;
            if (!plugged.count(serial) && rig.out().find("tracker " + serial + " plugged\n", from) != std::string::npos)
                plugged[serial] = now;
            if (!plugged.count(serial) || rig.out().find(added(serial), from) == std::string::npos) continue;
            const qivra_error_t e = c.connect(serial);
            if (e != QIVRA_ERROR_NO_ERROR) refused += " " + serial + " (" + std::to_string(int(e)) + ")";
            served[serial] = seconds(clock_type::now() - plugged[serial]);
        }
    }
    return true;
}

// The lines a tracker refused for want of a place leaves in the runtime's log.
constexpr const char *k_no_place[] = {"could not be added since the maximum number of devices", "waits for a place"};

// The daemon under the rig, its /var/opt its own; the rig's control FIFO in the case's directory.
class Arrivals : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
            GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    }
    bool start(std::vector<std::string> arguments) {
        return runtime_test::start_rig_in_private_var_opt(rig, dir, std::move(arguments));
    }
    runtime_test::scratch_dir dir;
    const std::string fifo = dir / "control";
    child_process rig;
};

// Four trackers served (four of the eight places), all four replaced by new serials, round after
// round: every new tracker is served at once, none waits for a place, since no more than four are
// ever attached. The first round is the control: the places of the four that left and the four
// new trackers fit in eight even where every removal kept a place; from the second round on,
// such kept places would fill every place and the new trackers would wait until they lapse.
TEST_F(Arrivals, TrackersReplacedBelowTheLimitAreServedAtOnceRoundAfterRound) {
    ASSERT_TRUE(start({"--trackers", "4", "--control", fifo, "--", QIVRA_PLATFORM_RUNTIME}));
    for (unsigned n = 1; n <= 4; ++n) ASSERT_TRUE(said_times(rig, added(serial_of(n)), 1, 60s)) << describe(rig);
    const client c;
    ASSERT_NE(c.api, nullptr);

    constexpr unsigned rounds = 3;
    std::map<std::string, double> took[rounds];
    for (unsigned round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        std::vector<std::string> serials;
        for (unsigned n = 1; n <= 4; ++n) serials.push_back(serial_of(4 * (round + 1) + n));
        const size_t from = rig.out().size();
        ASSERT_TRUE(rig_command(fifo, "replace"));
        std::string refused;
        // Only a hang's guard: the times are judged below.
        ASSERT_TRUE(follow_arrivals(rig, c, from, serials, took[round], refused, 60s)) << describe(rig);
        EXPECT_EQ(refused, "") << "a client could not connect once the tracker was said added\n" << describe(rig);
    }
    for (const char *line : k_no_place) EXPECT_EQ(count_of(rig.out(), line), 0u) << line << "\n" << describe(rig);
    double control = 0;
    for (const auto &[serial, t] : took[0]) control = std::max(control, t);
    // Generous beside a loaded machine, yet well below the time a kept place takes to lapse.
    const double limit = std::min(10.0, std::max(2.0, 2 * control + 1.0));
    std::string times;
    for (unsigned round = 0; round < rounds; ++round) times += "\nround " + std::to_string(round + 1) + ":" + list(took[round]);
    for (unsigned round = 1; round < rounds; ++round)
        for (const auto &[serial, t] : took[round])
            EXPECT_LT(t, limit) << serial << " was served " << t << " s after its arrival; the first round's slowest took "
                                << control << " s" << times << "\n"
                                << describe(rig);
    RecordProperty("served_seconds", times);

    ASSERT_TRUE(rig.send_signal(SIGTERM));
    const std::optional<int> status = rig.wait_exit(60s);
    ASSERT_TRUE(status) << describe(rig);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(rig);
}

// The time of day, in seconds, of the runtime's log line that holds `at`.
double log_time(const std::string &out, size_t at) {
    const size_t line = out.rfind('\n', at);
    const size_t begin = line == std::string::npos ? 0 : line + 1;
    unsigned year = 0, month = 0, day = 0, hours = 0, minutes = 0, secs = 0, millis = 0;
    if (std::sscanf(out.c_str() + begin, "%u-%u-%u %u:%u:%u.%u", &year, &month, &day, &hours, &minutes, &secs,
                    &millis) != 7)
        return -1;
    return hours * 3600.0 + minutes * 60.0 + secs + millis / 1000.0;
}

// Eight trackers (every place) on older firmware, the daemon carrying a newer package: all eight
// go into upgrade mode at once and come back on the new firmware. Each is served once it is back,
// none refused for want of a place: a tracker back from its upgrade takes its own place at once.
// The time runs, by the runtime's own log, from the removal of its upgrade-mode record to its
// being said added on the new firmware.
// The server's ring of device changes holds the 24 they report at once (eight added, removed
// and added again): before it did, a change dropped there lost a tracker for good.
TEST_F(Arrivals, EightTrackersBackFromTheirUpgradeAreEachServedAtOnce) {
    ASSERT_TRUE(start({"--trackers", "8", "--", QIVRA_PLATFORM_RUNTIME_SIM_PACKAGE}));
    const std::string upgraded = "' added (fw_upgrading : false)";
    // Only a hang's guard: the times are judged below.
    ASSERT_TRUE(said_times(rig, upgraded, 8, 90s)) << describe(rig);
    const std::string out = rig.out();
    std::map<std::string, double> took;
    for (unsigned n = 1; n <= 8; ++n) {
        const std::string serial = serial_of(n);
        const size_t left = out.find("Device '" + serial + "' removed");
        const size_t back = out.find("Device '" + serial + upgraded);
        ASSERT_NE(left, std::string::npos) << serial << " was never in upgrade mode\n" << describe(rig);
        ASSERT_NE(back, std::string::npos) << describe(rig);
        const double from = log_time(out, left), to = log_time(out, back);
        ASSERT_TRUE(from >= 0 && to >= 0) << "log lines without their time\n" << describe(rig);
        took[serial] = to < from ? to + 86400 - from : to - from;
    }
    EXPECT_EQ(count_of(out, "device version: " QIVRA_SIM_PACKAGE_VERSION), 8u) << describe(rig);
    for (const char *line : k_no_place) EXPECT_EQ(count_of(out, line), 0u) << line << "\n" << describe(rig);
    // The control: the eight announced one after another at the start, in upgrade mode, by the
    // same thread that announces them on the new firmware.
    const size_t start = out.find("Uploading new firmware to device");
    size_t eighth = std::string::npos;
    for (unsigned n = 0; n < 8; ++n)
        eighth = out.find("' added (fw_upgrading : true)", eighth == std::string::npos ? 0 : eighth + 1);
    ASSERT_TRUE(start != std::string::npos && eighth != std::string::npos) << describe(rig);
    const double control = log_time(out, eighth) - log_time(out, start);
    // Generous beside a loaded machine, yet well below the time a kept place takes to lapse.
    const double limit = std::min(10.0, std::max(2.0, 2 * control + 1.0));
    for (const auto &[serial, t] : took)
        EXPECT_LT(t, limit) << serial << " was served " << t << " s after it left upgrade mode; announcing the eight "
                            << "in upgrade mode took " << control << " s;" << list(took) << "\n"
                            << describe(rig);
    RecordProperty("served_seconds", list(took));
    // Served: a client reaches each of them.
    const client c;
    ASSERT_NE(c.api, nullptr);
    for (unsigned n = 1; n <= 8; ++n) EXPECT_EQ(c.connect(serial_of(n)), QIVRA_ERROR_NO_ERROR) << serial_of(n);

    ASSERT_TRUE(rig.send_signal(SIGTERM));
    const std::optional<int> status = rig.wait_exit(60s);
    ASSERT_TRUE(status) << describe(rig);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(rig);
}

// The process id of the `nth` line "runtime <pid>" the rig's command said (from 1); 0 before it.
pid_t runtime_pid(const std::string &out, size_t nth) {
    for (size_t at = out.find("runtime "); at != std::string::npos; at = out.find("runtime ", at + 1))
        if ((at == 0 || out[at - 1] == '\n') && out.find('\n', at) != std::string::npos && --nth == 0)
            return pid_t(std::atol(out.c_str() + at + 8));
    return 0;
}

// A runtime the rig's shell started, held by a pidfd so that no other process that takes its
// number is signalled; however the test ends, it does not outlive it.
struct held_runtime {
    int fd;
    explicit held_runtime(pid_t pid) : fd(pid > 0 ? int(syscall(SYS_pidfd_open, pid, 0)) : -1) {}
    ~held_runtime() {
        if (fd < 0) return;
        signal(SIGKILL);
        close(fd);
    }
    held_runtime(const held_runtime &) = delete;
    held_runtime &operator=(const held_runtime &) = delete;
    bool signal(int number) const { return syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0) == 0; }
};

// While one tracker's takeover is slow (a runtime was killed while the tracker streamed to it;
// the next one reads past what the tracker kept, against control answers made slow by the rig),
// another tracker plugged meanwhile is served about as fast as when it was plugged with nothing
// else going on, earlier in the same run; a stop sent meanwhile ends the runtime within seconds.
TEST_F(Arrivals, ATrackerPluggedDuringAnotherOnesSlowTakeoverIsServedAsFastAsAlone) {
    ASSERT_TRUE(start({"--trackers", "2", "--control-delay", "500", "--control", fifo, "--", "/bin/sh", "-c",
                       "for i in 1 2; do \"$0\" & echo \"runtime $!\"; wait $!; done", QIVRA_PLATFORM_RUNTIME}));
    const std::string first = serial_of(1), second = serial_of(2);
    ASSERT_TRUE(said_times(rig, added(first), 1, 60s)) << describe(rig);
    ASSERT_TRUE(said_times(rig, added(second), 1, 60s)) << describe(rig);
    held_runtime killed(runtime_pid(rig.out(), 1));
    ASSERT_GE(killed.fd, 0) << describe(rig);
    const client c;
    ASSERT_NE(c.api, nullptr);

    // The control: the second tracker replugged with nothing else going on.
    ASSERT_TRUE(rig_command(fifo, "unplug 2"));
    ASSERT_TRUE(said_times(rig, "Device '" + second + "' removed", 1, 60s)) << describe(rig);
    std::map<std::string, double> alone, beside;
    std::string refused;
    size_t from = rig.out().size();
    ASSERT_TRUE(rig_command(fifo, "plug 2"));
    ASSERT_TRUE(follow_arrivals(rig, c, from, {second}, alone, refused, 60s)) << describe(rig);

    // The first tracker streams to a client; the runtime is killed, the second tracker unplugged.
    child_process gaze;
    child_options g;
    g.program = QIVRA_PRP_GAZE_CLIENT;
    g.arguments = {"--name", "streaming", "--wait", "30", "--seconds", "120", "qivra-prp://" + first};
    ASSERT_TRUE(gaze.start(g));
    ASSERT_TRUE(qivra_test::wait_for(
        [&] {
            gaze.wait_for_output("\x01", 50ms);
            return gaze.out().find(" records in the last second") != std::string::npos &&
                   gaze.out().find("gaze: 0 records") == std::string::npos;
        },
        60000))
        << describe(gaze) << describe(rig);
    ASSERT_TRUE(rig_command(fifo, "unplug 2"));
    ASSERT_TRUE(said_times(rig, "Device '" + second + "' removed", 2, 60s)) << describe(rig);
    ASSERT_TRUE(killed.signal(SIGKILL));
    ASSERT_TRUE(qivra_test::wait_for(
        [&] {
            rig.wait_for_output("\x01", 10ms);
            return runtime_pid(rig.out(), 2) != 0;
        },
        60000))
        << describe(rig);
    held_runtime next(runtime_pid(rig.out(), 2));
    ASSERT_GE(next.fd, 0) << describe(rig);
    // The next runtime takes the first tracker over, slowly; the second is plugged meanwhile.
    from = rig.out().size();
    ASSERT_TRUE(rig_command(fifo, "plug 2"));
    refused.clear();
    ASSERT_TRUE(follow_arrivals(rig, c, from, {second}, beside, refused, 60s)) << describe(rig);
    EXPECT_EQ(refused, "") << describe(rig);
    // Only then is the stop sent: the first tracker's takeover must still be running, or this
    // run shows nothing.
    const bool first_taken_over = rig.out().find(added(first), from) != std::string::npos;
    const auto stopping = clock_type::now();
    ASSERT_TRUE(next.signal(SIGTERM));
    const std::optional<int> status = rig.wait_exit(60s);
    const double stop_took = seconds(clock_type::now() - stopping);
    ASSERT_TRUE(status) << describe(rig);
    EXPECT_FALSE(first_taken_over) << "the first tracker's takeover ended before the second was served\n"
                                   << describe(rig);

    const double control = alone[second];
    EXPECT_LT(beside[second], std::max(2.0, 2 * control + 1.0))
        << "beside the slow takeover the tracker was served after " << beside[second] << " s, alone after " << control
        << " s\n"
        << describe(rig);
    EXPECT_LT(stop_took, 5.0) << "the stop during the takeover took " << stop_took << " s\n" << describe(rig);
    RecordProperty("served_seconds", "alone " + std::to_string(control) + ", beside " + std::to_string(beside[second]));
}

} // namespace
} // namespace arrivals_test
