// The rig program as end-to-end tests and people use it: the testbed's environment reaches the
// command, each tracker is announced, signals unplug, replug, report the trackers' pace and stop,
// the control FIFO changes trackers by their number, and the rig ends with the command's status.
#include "tests/runtime/child_process.h"
#include "tests/runtime/private_var_opt.h"
#include "tests/runtime/scratch_dir.h"
#include "tests/runtime/end_to_end/rig_start.h"
#include "tests/runtime/unprivileged_user.h"
#include "tests/support/common/wait.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runtime_test::child_options;
using runtime_test::child_process;

TEST(SimRig, RunsTheCommandInTheTestbedAndEndsWithItsStatus) {
    child_process rig;
    child_options options;
    options.program = QIVRA_SIM_RIG;
    // The command sees the testbed (its directory holds the simulated device nodes) and ends
    // with a status of its own choosing.
    options.arguments = {"--trackers", "2", "--", "/bin/sh", "-c",
                         "ls \"$UMOCKDEV_DIR/dev/bus/usb/001\" | wc -l; exit 7"};
    ASSERT_TRUE(rig.start(options));
    const std::optional<int> status = rig.wait_exit(30s);
    ASSERT_TRUE(status) << describe(rig);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << describe(rig);
    EXPECT_NE(rig.out().find("tracker KX9Q1-SIM-0001 plugged\ntracker KX9Q1-SIM-0002 plugged\n"), std::string::npos)
        << describe(rig);
    // One device node per tracker.
    EXPECT_NE(rig.out().find("\n2\n"), std::string::npos) << describe(rig);
}

TEST(SimRig, UnplugsOnUsr1PlugsBackOnUsr2ReportsOnHupAndPassesTermOn) {
    child_process rig;
    child_options options;
    options.program = QIVRA_SIM_RIG;
    options.arguments = {"--", "/bin/sh", "-c", "echo command started; while :; do sleep 0.05; done"};
    ASSERT_TRUE(rig.start(options));
    ASSERT_TRUE(rig.wait_for_output("command started\n", 30s)) << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGUSR1));
    ASSERT_TRUE(rig.wait_for_output("tracker KX9Q1-SIM-0001 unplugged\n", 30s)) << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGUSR2));
    ASSERT_TRUE(rig.wait_for_output("unplugged\ntracker KX9Q1-SIM-0001 plugged\n", 30s)) << describe(rig);
    // Nobody subscribed: the tracker made no row, so none was late and none was dropped.
    ASSERT_TRUE(rig.send_signal(SIGHUP));
    ASSERT_TRUE(rig.wait_for_output("tracker KX9Q1-SIM-0001: 0 rows sent, the latest 0 us late\n"
                                    "tracker KX9Q1-SIM-0001: 0 stream frames dropped unread, 0 of them images\n",
                                    30s))
        << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGTERM));
    const std::optional<int> status = rig.wait_exit(30s);
    ASSERT_TRUE(status) << describe(rig);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << describe(rig);
}

// The entries of `directory` whose names begin with `prefix`.
std::vector<std::string> entries_named(const std::string &directory, const std::string &prefix) {
    std::vector<std::string> found;
    if (DIR *dir = opendir(directory.c_str())) {
        while (dirent *e = readdir(dir))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found.emplace_back(e->d_name);
        closedir(dir);
    }
    return found;
}

// A runtime the rig's command started: the process itself, not whatever takes its number once it
// is gone; however the test ends, the runtime does not outlive it.
struct runtime_handle {
    int fd;
    explicit runtime_handle(pid_t pid) : fd(int(syscall(SYS_pidfd_open, pid, 0))) {}
    ~runtime_handle() {
        if (fd < 0) return;
        syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        close(fd);
    }
    runtime_handle(const runtime_handle &) = delete;
    runtime_handle &operator=(const runtime_handle &) = delete;
    bool ended() const {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    bool stop() const { return syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0; }
};

// How often `text` occurs in `out`.
size_t occurrences(const std::string &out, const std::string &text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

// Where the `nth` line "runtime <pid>" the command said begins (from 1); npos before it.
size_t runtime_said_at(const std::string &out, size_t nth) {
    for (size_t line = 0; line < out.size();) {
        const size_t end = out.find('\n', line);
        if (end == std::string::npos) break;
        if (out.compare(line, 8, "runtime ") == 0 && end > line + 8 &&
            out.find_first_not_of("0123456789", line + 8) == end && --nth == 0)
            return line;
        line = end + 1;
    }
    return std::string::npos;
}

// The process id of the `nth` line "runtime <pid>" the command said (from 1); 0 before it.
pid_t said_runtime(const std::string &out, size_t nth) {
    const size_t at = runtime_said_at(out, nth);
    return at == std::string::npos ? 0 : pid_t(std::atol(out.c_str() + at + 8));
}

// Reads the child's output until `text` has occurred `count` times; false after `timeout`.
bool wait_for_count(child_process &child, const std::string &text, size_t count, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (occurrences(child.out(), text) < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        child.wait_for_output("\x01", 100ms); // reads what arrived
    }
    return true;
}

using runtime_test::start_rig_in_private_var_opt;

// The rig running `script` in a shell, with the runtime as its $0 (see above).
bool start_rig_with_runtime(child_process &rig, const runtime_test::scratch_dir &dir, const std::string &script,
                            const std::string &tmp) {
    return start_rig_in_private_var_opt(rig, dir, {"--", "/bin/sh", "-c", script, QIVRA_PLATFORM_RUNTIME}, tmp);
}

// A command that ends before the runtime it started (a shell that forked it, and leaves on the
// stop with status 0): the stop reaches the runtime too, the rig keeps its trackers until the
// runtime has ended, and then exits with the command's status, its testbed directory gone.
TEST(SimRig, KeepsItsTrackersUntilWhatTheCommandStartedHasEnded) {
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    runtime_test::scratch_dir dir;
    const std::string tmp = dir / "tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    child_process rig;
    // The testbed's directory is made in `tmp`, where the test can look for it afterwards.
    ASSERT_TRUE(start_rig_with_runtime(rig, dir, "trap 'exit 0' TERM; \"$0\" & echo \"runtime $!\"; wait", tmp));
    ASSERT_TRUE(rig.wait_for_output("Server listening for incoming connections", 60s)) << describe(rig);
    const size_t said = rig.out().find("runtime ");
    ASSERT_NE(said, std::string::npos) << describe(rig);
    const pid_t runtime = pid_t(std::atol(rig.out().c_str() + said + 8));
    ASSERT_GT(runtime, 0) << describe(rig);
    runtime_handle handle(runtime);
    ASSERT_GE(handle.fd, 0) << std::strerror(errno);
    EXPECT_EQ(entries_named(tmp, "umockdev.").size(), 1u);

    ASSERT_TRUE(rig.send_signal(SIGTERM));
    const std::optional<int> status = rig.wait_exit(60s);
    ASSERT_TRUE(status) << describe(rig);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(rig);
    EXPECT_TRUE(handle.ended()) << "the runtime outlived the rig\n" << describe(rig);
    EXPECT_NE(rig.out().find("Device manager thread shutting down"), std::string::npos) << "an orderly stop\n" << describe(rig);
    EXPECT_TRUE(entries_named(tmp, "umockdev.").empty()) << describe(rig);
}

// What an operator's restart does: a runtime stopped and another started under the same rig. The
// second reaches the tracker as the first did (a client gets its gaze), follows an unplug and a
// replug, and stops about as quickly as the first, which is the control of the same run.
TEST(SimRig, ARuntimeStartedAgainServesTheTrackerFollowsItsUnplugAndStops) {
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    runtime_test::scratch_dir dir;
    child_process rig;
    ASSERT_TRUE(start_rig_with_runtime(rig, dir, "for i in 1 2; do \"$0\" & echo \"runtime $!\"; wait $!; done", ""));
    const std::string url = "qivra-prp://KX9Q1-SIM-0001";
    // A client that gets gaze from the runtime: it reached the tracker.
    const auto gaze_flows = [&url](const std::string &name) {
        child_process client;
        child_options c;
        c.program = QIVRA_PRP_GAZE_CLIENT;
        c.arguments = {"--name", name, "--wait", "30", "--seconds", "2", url};
        if (!client.start(c)) return std::string("cannot start the client");
        client.wait_exit(60s);
        const bool flowed = client.out().find(" records in the last second") != std::string::npos &&
                            client.out().find("gaze: 0 records") == std::string::npos;
        return flowed ? std::string() : describe(client);
    };
    std::chrono::steady_clock::duration stop_took[2] = {};
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "the first runtime" : "the runtime started again");
        ASSERT_TRUE(wait_for_count(rig, "Server listening for incoming connections", round, 60s)) << describe(rig);
        const pid_t pid = said_runtime(rig.out(), round);
        ASSERT_GT(pid, 0) << describe(rig);
        runtime_handle runtime(pid);
        ASSERT_GE(runtime.fd, 0) << std::strerror(errno);
        const std::string first = gaze_flows("before");
        ASSERT_EQ(first, "") << describe(rig);
        if (round == 2) {
            ASSERT_TRUE(rig.send_signal(SIGUSR1));
            ASSERT_TRUE(wait_for_count(rig, "Device 'KX9Q1-SIM-0001' removed", 1, 60s)) << describe(rig);
            ASSERT_TRUE(rig.send_signal(SIGUSR2));
            const std::string again = gaze_flows("replugged");
            ASSERT_EQ(again, "") << describe(rig);
        }
        const auto stopping = std::chrono::steady_clock::now();
        ASSERT_TRUE(runtime.stop());
        // Only a hang's guard: the stop's time is judged against the first runtime's below.
        ASSERT_TRUE(qivra_test::wait_for([&] { return runtime.ended(); }, 120000)) << describe(rig);
        stop_took[round - 1] = std::chrono::steady_clock::now() - stopping;
    }
    const std::optional<int> status = rig.wait_exit(60s);
    ASSERT_TRUE(status) << describe(rig);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(rig);
    EXPECT_LT(stop_took[1], 3 * stop_took[0] + 2s)
        << "the first runtime stopped in " << std::chrono::duration<double>(stop_took[0]).count() << " s, the second in "
        << std::chrono::duration<double>(stop_took[1]).count() << " s\n"
        << describe(rig);
}

// Reads the child's output until `text` has come in its standard output or, `on_error`, in its
// standard error, after the first `from` bytes of that stream; false after `timeout`.
bool wait_for_said(child_process &child, const std::string &text, bool on_error, size_t from,
                   std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string &said = on_error ? child.err() : child.out();
        if (said.size() > from && said.find(text, from) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        child.wait_for_output("\x01", 100ms); // reads what arrived on both streams
    }
}

// Writes one command line into the rig's control FIFO.
bool command(const std::string &fifo, const std::string &line) { return runtime_test::rig_command(fifo, line); }

// The control FIFO, as a person at a shell uses it: each command changes the tracker it names by
// its number (or every one), says what it did, and a command it cannot carry out is refused on
// standard error with the reason, the trackers left as they were. The FIFO goes with the rig.
TEST(SimRig, TheControlFifoChangesTrackersByTheirNumber) {
    runtime_test::scratch_dir dir;
    const std::string fifo = dir / "control";
    child_process rig;
    child_options options;
    options.program = QIVRA_SIM_RIG;
    options.arguments = {"--trackers", "2", "--control", fifo, "--", "/bin/sh", "-c",
                         "echo \"control at $SIM_RIG_CONTROL\"; while :; do sleep 0.05; done"};
    ASSERT_TRUE(rig.start(options));
    ASSERT_TRUE(rig.wait_for_output("control at " + fifo + "\n", 30s)) << describe(rig);
    const struct {
        std::string line;
        bool refused;        // said on standard error
        const char *said;    // what comes of it
    } steps[] = {
        {"unplug 2", false, "tracker KX9Q1-SIM-0002 unplugged\n"},
        {"unplug 2", true, "sim_rig: control: tracker KX9Q1-SIM-0002 is unplugged already\n"},
        {"plug 2", false, "tracker KX9Q1-SIM-0002 plugged\n"},
        {"replace 1", false, "tracker KX9Q1-SIM-0001 unplugged\ntracker KX9Q1-SIM-0003 plugged\n"},
        {"firmware 2 3.1.4-sim", false,
         "tracker KX9Q1-SIM-0002 has firmware 3.1.4-sim\ntracker KX9Q1-SIM-0002 unplugged\n"
         "tracker KX9Q1-SIM-0002 plugged\n"},
        {"refuse 2", false, "tracker KX9Q1-SIM-0002 refuses firmware images, then stay\n"},
        {"refuse 2 later", true, "sim_rig: control: refuse takes stay, upgrade or return after the number, not later\n"},
        {"list", false,
         "tracker 1: KX9Q1-SIM-0003, plugged, firmware 2.13.7-sim\n"
         "tracker 2: KX9Q1-SIM-0002, plugged, firmware 3.1.4-sim, refuses firmware images\n"},
        {"accept 2", false, "tracker KX9Q1-SIM-0002 accepts firmware images\n"},
        {"replace", false,
         "tracker KX9Q1-SIM-0003 unplugged\ntracker KX9Q1-SIM-0004 plugged\n"
         "tracker KX9Q1-SIM-0002 unplugged\ntracker KX9Q1-SIM-0005 plugged\n"},
        {"plug", true,
         "sim_rig: control: tracker KX9Q1-SIM-0004 is plugged in already\n"
         "sim_rig: control: tracker KX9Q1-SIM-0005 is plugged in already\n"},
        {"unplug 3", true, "sim_rig: control: no tracker numbered 3 (the rig has 1 to 2)\n"},
        {"refuse", true, "sim_rig: control: refuse wants a tracker's number\n"},
        {"firmware 1", true, "sim_rig: control: firmware wants a version"},
        {"plug 1 2", true, "sim_rig: control: too many words for plug: plug 1 2\n"},
        {"eject 1", true, "sim_rig: control: unknown command eject"},
        {"unplug", false, "tracker KX9Q1-SIM-0004 unplugged\ntracker KX9Q1-SIM-0005 unplugged\n"},
        {"list", false,
         "tracker 1: KX9Q1-SIM-0004, unplugged, firmware 2.13.7-sim\n"
         "tracker 2: KX9Q1-SIM-0005, unplugged, firmware 2.13.7-sim\n"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.line.substr(0, 40));
        const size_t out_before = rig.out().size(), err_before = rig.err().size();
        ASSERT_TRUE(command(fifo, step.line)) << std::strerror(errno);
        ASSERT_TRUE(wait_for_said(rig, step.said, step.refused, step.refused ? err_before : out_before, 30s))
            << describe(rig);
        if (step.refused) {
            // A refusal changes nothing: the next command's answer is all that comes out.
            ASSERT_TRUE(command(fifo, "list"));
            ASSERT_TRUE(wait_for_said(rig, "tracker 2: ", false, out_before, 30s)) << describe(rig);
            EXPECT_EQ(rig.out().substr(out_before).rfind("tracker 1: ", 0), 0u) << describe(rig);
        }
    }
    // A writer that leaves without ending its line: the line is its own, not the head of the next
    // writer's.
    const size_t out_before = rig.out().size(), err_before = rig.err().size();
    const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(write(writer, "list", 4), 4);
    close(writer);
    EXPECT_TRUE(wait_for_said(rig, "tracker 2: ", false, out_before, 30s)) << describe(rig);
    ASSERT_TRUE(command(fifo, "eject 2"));
    EXPECT_TRUE(wait_for_said(rig, "sim_rig: control: unknown command eject", true, err_before, 30s)) << describe(rig);
    EXPECT_EQ(rig.err().find("listeject", err_before), std::string::npos) << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGTERM));
    const std::optional<int> status = rig.wait_exit(30s);
    ASSERT_TRUE(status) << describe(rig);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << describe(rig);
    EXPECT_NE(access(fifo.c_str(), F_OK), 0) << "the FIFO outlived the rig";
}

// What a client reads of the tracker `serial`: its device line, once gaze came; otherwise what
// the client said.
std::string device_line(const std::string &serial) {
    child_process client;
    child_options c;
    c.program = QIVRA_PRP_GAZE_CLIENT;
    c.arguments = {"--name", "reader", "--wait", "30", "--seconds", "1", "qivra-prp://" + serial};
    if (!client.start(c)) return std::string("cannot start the client");
    client.wait_exit(60s);
    const std::string &out = client.out();
    const size_t at = out.find("device " + serial + ":");
    if (at == std::string::npos || out.find(" records in the last second") == std::string::npos ||
        out.find("gaze: 0 records") != std::string::npos)
        return describe(client);
    return out.substr(at, out.find('\n', at) - at);
}

// The runtime under the rig follows what the control FIFO does: one tracker unplugged and plugged
// by its number (the other stays served), every tracker replaced by new serials, which it then
// serves, and a tracker given another firmware, which its clients then read.
TEST(SimRig, TheRuntimeFollowsTrackersChangedByTheControlFifo) {
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    runtime_test::scratch_dir dir;
    const std::string fifo = dir / "control";
    child_process rig;
    ASSERT_TRUE(start_rig_in_private_var_opt(rig, dir, {"--trackers", "2", "--control", fifo, "--", QIVRA_PLATFORM_RUNTIME}));
    const auto added = [](const char *serial) { return std::string("Device '") + serial + "' added"; };
    const auto removed = [](const char *serial) { return std::string("Device '") + serial + "' removed"; };
    ASSERT_TRUE(wait_for_count(rig, added("KX9Q1-SIM-0001"), 1, 60s)) << describe(rig);
    ASSERT_TRUE(wait_for_count(rig, added("KX9Q1-SIM-0002"), 1, 60s)) << describe(rig);

    ASSERT_TRUE(command(fifo, "unplug 2"));
    ASSERT_TRUE(wait_for_count(rig, removed("KX9Q1-SIM-0002"), 1, 60s)) << describe(rig);
    ASSERT_TRUE(command(fifo, "plug 2"));
    ASSERT_TRUE(wait_for_count(rig, added("KX9Q1-SIM-0002"), 2, 60s)) << describe(rig);
    EXPECT_EQ(rig.out().find(removed("KX9Q1-SIM-0001")), std::string::npos) << describe(rig);

    ASSERT_TRUE(command(fifo, "replace"));
    for (const char *serial : {"KX9Q1-SIM-0003", "KX9Q1-SIM-0004"})
        ASSERT_TRUE(wait_for_count(rig, added(serial), 1, 60s)) << serial << "\n" << describe(rig);
    // Tracker 2 was removed once before.
    EXPECT_TRUE(wait_for_count(rig, removed("KX9Q1-SIM-0001"), 1, 60s)) << describe(rig);
    EXPECT_TRUE(wait_for_count(rig, removed("KX9Q1-SIM-0002"), 2, 60s)) << describe(rig);
    for (const char *serial : {"KX9Q1-SIM-0003", "KX9Q1-SIM-0004"})
        EXPECT_NE(device_line(serial).find(", firmware 2.13.7-sim,"), std::string::npos) << serial;

    ASSERT_TRUE(command(fifo, "firmware 1 3.1.4-sim"));
    ASSERT_TRUE(wait_for_count(rig, added("KX9Q1-SIM-0003"), 2, 60s)) << describe(rig);
    const std::string upgraded = device_line("KX9Q1-SIM-0003");
    EXPECT_NE(upgraded.find(", firmware 3.1.4-sim,"), std::string::npos) << upgraded;

    ASSERT_TRUE(rig.send_signal(SIGTERM));
    const std::optional<int> status = rig.wait_exit(60s);
    ASSERT_TRUE(status) << describe(rig);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(rig);
}

// A daemon built with the package `sim_rig --write-package` makes: the tracker plugged with older
// firmware is upgraded to the package's and served; given its old firmware again through the
// control FIFO, while it refuses every image and comes back with the firmware it had, the daemon
// tries twice, says each failure at once, and serves it with the firmware it has.
TEST(SimRig, ADaemonCarryingAPackageUpgradesATrackerAndServesOneThatRefusesIt) {
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    runtime_test::scratch_dir dir;
    const std::string fifo = dir / "control";
    child_process rig;
    ASSERT_TRUE(start_rig_in_private_var_opt(rig, dir, {"--control", fifo, "--", QIVRA_PLATFORM_RUNTIME_SIM_PACKAGE}));
    const std::string package = QIVRA_SIM_PACKAGE_VERSION;
    const std::string versions = "Embedded version: " + package + ", device version: ";
    ASSERT_TRUE(wait_for_count(rig, versions + "2.13.7-sim", 1, 60s)) << describe(rig);
    ASSERT_TRUE(wait_for_count(rig, "FW Upgrade mode: 3 Progress :100 percent", 1, 60s)) << describe(rig);
    ASSERT_TRUE(wait_for_count(rig, versions + package, 1, 60s)) << describe(rig);
    ASSERT_TRUE(wait_for_count(rig, "Device 'KX9Q1-SIM-0001' added (fw_upgrading : false)", 1, 60s)) << describe(rig);
    size_t from = rig.out().size();
    ASSERT_TRUE(command(fifo, "list"));
    EXPECT_TRUE(wait_for_said(rig, "tracker 1: KX9Q1-SIM-0001, plugged, firmware " + package + "\n", false, from, 30s))
        << describe(rig);
    // A client is told the firmware the tracker now runs, as the rig and the runtime's log say.
    const std::string upgraded = device_line("KX9Q1-SIM-0001");
    EXPECT_NE(upgraded.find(", firmware " + package + ","), std::string::npos) << upgraded;

    ASSERT_TRUE(command(fifo, "refuse 1 return"));
    ASSERT_TRUE(command(fifo, "firmware 1 2.13.7-sim"));
    const std::string failed = "Firmware upgrade of tracker KX9Q1-SIM-0001 to " + package +
                               " failed: it came back operational with firmware 2.13.7-sim; ";
    ASSERT_TRUE(wait_for_count(rig, failed + "trying once more", 1, 60s)) << describe(rig);
    ASSERT_TRUE(wait_for_count(rig, failed + "serving it with the firmware it has", 1, 60s)) << describe(rig);
    EXPECT_EQ(occurrences(rig.out(), "FW Upgrade mode: 3 Progress :100 percent"), 3u) << describe(rig);
    ASSERT_TRUE(wait_for_count(rig, "Device 'KX9Q1-SIM-0001' added (fw_upgrading : false)", 2, 60s)) << describe(rig);
    from = rig.out().size();
    ASSERT_TRUE(command(fifo, "list"));
    EXPECT_TRUE(wait_for_said(rig, "tracker 1: KX9Q1-SIM-0001, plugged, firmware 2.13.7-sim, refuses firmware images\n",
                              false, from, 30s))
        << describe(rig);

    ASSERT_TRUE(rig.send_signal(SIGTERM));
    const std::optional<int> status = rig.wait_exit(60s);
    ASSERT_TRUE(status) << describe(rig);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(rig);
}

// True once the client said a second of gaze with records in it.
bool gaze_said(const std::string &out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("gaze: ") != std::string::npos && line.find(" records in the last second") != std::string::npos &&
            line.find("gaze: 0 records") == std::string::npos)
            return true;
    return false;
}

// What a crash, the OOM killer or an operator's kill -9 leaves: a runtime killed while a client
// streams gaze, the tracker still streaming to it, and another runtime started under the same
// rig. Each new runtime reads past what the tracker kept for the dead one and serves the tracker
// again, every time. The first runtime's own start is the control of the takeover's time.
TEST(SimRig, ARuntimeStartedAfterAKillTakesTheTrackerOver) {
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    constexpr size_t kills = 10;
    runtime_test::scratch_dir dir;
    child_process rig;
    const std::string script = "i=0; while [ $i -le " + std::to_string(kills) +
                               " ]; do i=$((i+1)); \"$0\" & echo \"runtime $!\"; wait $!; done";
    ASSERT_TRUE(start_rig_with_runtime(rig, dir, script, ""));
    const std::string added = "Device 'KX9Q1-SIM-0001' added";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_count(rig, added, 1, 120s)) << describe(rig);
    const auto control = std::chrono::steady_clock::now() - started;
    std::vector<double> took;
    // The runtime of this round; however the test ends, it does not outlive it.
    std::unique_ptr<runtime_handle> runtime;
    for (size_t round = 1; round <= kills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        ASSERT_TRUE(wait_for_count(rig, "Server listening for incoming connections", round, 60s)) << describe(rig);
        if (!runtime) {
            const pid_t pid = said_runtime(rig.out(), round);
            ASSERT_GT(pid, 0) << describe(rig);
            runtime = std::make_unique<runtime_handle>(pid);
        }
        ASSERT_GE(runtime->fd, 0) << std::strerror(errno);
        child_process client;
        child_options c;
        c.program = QIVRA_PRP_GAZE_CLIENT;
        c.arguments = {"--name", "killed", "--wait", "30", "--seconds", "120", "qivra-prp://KX9Q1-SIM-0001"};
        ASSERT_TRUE(client.start(c));
        ASSERT_TRUE(qivra_test::wait_for(
            [&] {
                client.wait_for_output("\x01", 50ms);
                return gaze_said(client.out());
            },
            60000))
            << describe(client) << describe(rig);
        ASSERT_EQ(syscall(SYS_pidfd_send_signal, runtime->fd, SIGKILL, nullptr, 0), 0) << std::strerror(errno);
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_TRUE(qivra_test::wait_for([&] { return runtime->ended(); }, 60000)) << describe(rig);
        ASSERT_TRUE(wait_for_count(rig, "\nruntime ", round + 1, 60s)) << describe(rig);
        const pid_t next = said_runtime(rig.out(), round + 1);
        ASSERT_GT(next, 0) << describe(rig);
        runtime = std::make_unique<runtime_handle>(next);
        // Never served is the fault: only a hang's guard here, the time is judged below.
        ASSERT_TRUE(wait_for_count(rig, added, round + 1, 120s))
            << "the runtime started after the kill does not serve the tracker\n" << describe(rig);
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    }
    std::string times;
    for (double t : took) times += " " + std::to_string(t);
    const double limit = 5.0 + 2 * std::chrono::duration<double>(control).count();
    for (double t : took)
        EXPECT_LT(t, limit) << "takeover times (s):" << times << "; the first start took "
                            << std::chrono::duration<double>(control).count() << " s\n"
                            << describe(rig);
    RecordProperty("takeover_seconds", times);
    // The last runtime is stopped in order; the rig then ends with the shell.
    ASSERT_TRUE(runtime->stop());
    const std::optional<int> status = rig.wait_exit(60s);
    ASSERT_TRUE(status) << describe(rig);
}

// Several trackers under one rig whose command starts runtimes one after another, each once the
// one before has ended, as a supervisor does, with a gaze client on each tracker that connects
// again whenever it lost its runtime, as applications keep them.
class restart_bed {
public:
    static constexpr size_t trackers = 3;
    runtime_test::scratch_dir dir;
    child_process rig;
    std::vector<std::unique_ptr<child_process>> clients;
    std::mt19937 random{std::random_device{}()};

    // However a case ends, the command's loop ends with the rig: the stop reaches the shell and
    // the runtime it runs, and the rig waits for both, so no runtime outlives the testbed.
    ~restart_bed() {
        rig.send_signal(SIGTERM);
        rig.wait_exit(60s);
    }

    bool start(size_t runtimes) {
        const std::string script = "i=0; while [ $i -lt " + std::to_string(runtimes) +
                                   " ]; do i=$((i+1)); \"$0\" & echo \"runtime $!\"; wait $!; done";
        if (!start_rig_in_private_var_opt(rig, dir, {"--trackers", std::to_string(trackers), "--", "/bin/sh", "-c",
                                                     script, QIVRA_PLATFORM_RUNTIME}))
            return false;
        for (size_t k = 1; k <= trackers; ++k) {
            auto client = std::make_unique<child_process>();
            child_options c;
            c.program = QIVRA_PRP_GAZE_CLIENT;
            c.arguments = {"--name", "app" + std::to_string(k), "--reconnect", "--wait", "600", "--seconds", "600",
                           "qivra-prp://" + serial(k)};
            if (!client->start(c)) return false;
            clients.push_back(std::move(client));
        }
        return true;
    }
    static std::string serial(size_t k) { return "KX9Q1-SIM-000" + std::to_string(k); }
    // Reads what the rig and the clients said for a while.
    void read(std::chrono::milliseconds wait) {
        rig.wait_for_output("\x01", wait);
        for (auto &c : clients) c->wait_for_output("\x01", 0ms);
    }
    // The `nth` runtime (from 1) once the command said it started, and when the test saw that.
    std::unique_ptr<runtime_handle> wait_runtime(size_t nth, std::chrono::steady_clock::time_point *seen) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (runtime_said_at(rig.out(), nth) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return nullptr;
            read(5ms);
        }
        *seen = std::chrono::steady_clock::now();
        const pid_t pid = said_runtime(rig.out(), nth);
        return pid > 0 ? std::make_unique<runtime_handle>(pid) : nullptr;
    }
    // How many trackers the `nth` runtime (or one after it) said it added.
    size_t added_since(size_t nth) const {
        const size_t from = runtime_said_at(rig.out(), nth);
        if (from == std::string::npos) return 0;
        size_t added = 0;
        for (size_t k = 1; k <= trackers; ++k)
            if (rig.out().find("Device '" + serial(k) + "' added", from) != std::string::npos) ++added;
        return added;
    }
    // Seconds from `since` until the `nth` runtime served every tracker; a negative number when
    // it did not within `limit`.
    double served_all(size_t nth, std::chrono::steady_clock::time_point since, std::chrono::seconds limit) {
        while (added_since(nth) < trackers) {
            if (std::chrono::steady_clock::now() - since >= limit) return -1;
            read(5ms);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    }
    // Waits `how_long`, reading meanwhile.
    void pause(std::chrono::steady_clock::duration how_long) {
        const auto end = std::chrono::steady_clock::now() + how_long;
        while (std::chrono::steady_clock::now() < end) read(5ms);
    }
    std::chrono::milliseconds between(int low_ms, int high_ms) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(low_ms, high_ms)(random));
    }
    std::string what_was_said() const {
        std::string said = describe(rig);
        for (const auto &c : clients) said += "\n" + describe(*c);
        return said;
    }
};

bool kill_now(const runtime_handle &runtime) {
    return syscall(SYS_pidfd_send_signal, runtime.fd, SIGKILL, nullptr, 0) == 0;
}

// A restart loop's cases: the bed, the runtime the case holds now and when the test saw it start.
class SimRigRestarts : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
            GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    }
    // Starts the rig for `runtimes` runtimes in turn and waits until the first serves every
    // tracker: `control` then holds how long its start took, against which a case judges later
    // runtimes. False when it did not.
    bool first_serving(size_t runtimes) {
        if (!bed.start(runtimes)) return false;
        runtime = bed.wait_runtime(1, &started);
        if (!runtime || runtime->fd < 0) return false;
        control = bed.served_all(1, started, 120s);
        return control > 0;
    }
    restart_bed bed;
    std::unique_ptr<runtime_handle> runtime;
    std::chrono::steady_clock::time_point started;
    double control = 0;
};

// A supervisor that restarts the runtime and kills it again at any moment: during its start-up,
// while it takes one tracker over after another, while it streams. The runtime that then lives
// serves every tracker within seconds, as the first one did: nothing a killed runtime left
// behind keeps a tracker silent. The first runtime's start is the control of the time.
TEST_F(SimRigRestarts, ARuntimeThatLivesAfterKillsAtAnyMomentServesEveryTracker) {
    constexpr size_t kills = 10;
    ASSERT_TRUE(first_serving(kills + 1)) << "the first runtime does not serve every tracker\n" << bed.what_was_said();
    std::string moments;
    for (size_t round = 1; round <= kills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        // Where the kill falls: in the start-up, while the trackers are taken over (as long after
        // the start as the first runtime took to serve them), or once it serves them all.
        const int where = std::uniform_int_distribution<int>(0, 3)(bed.random);
        if (where == 0) {
            const auto after = bed.between(50, 600);
            bed.pause(started + after - std::chrono::steady_clock::now());
            moments += " start+" + std::to_string(after.count()) + "ms";
        } else if (where <= 2) {
            // The first runtime's start shows how long this build takes to reach the trackers.
            const auto after = std::chrono::milliseconds(
                int(1000 * control * std::uniform_real_distribution<double>(0.2, 1.1)(bed.random)));
            bed.pause(started + after - std::chrono::steady_clock::now());
            moments += " takeover+" + std::to_string(after.count()) + "ms";
        } else {
            ASSERT_GT(bed.served_all(round, started, 60s), 0) << bed.what_was_said();
            const auto after = bed.between(100, 1000);
            bed.pause(after);
            moments += " streaming+" + std::to_string(after.count()) + "ms";
        }
        ASSERT_TRUE(kill_now(*runtime)) << std::strerror(errno);
        ASSERT_TRUE(qivra_test::wait_for([&] { return runtime->ended(); }, 60000)) << bed.what_was_said();
        runtime = bed.wait_runtime(round + 1, &started);
        ASSERT_TRUE(runtime && runtime->fd >= 0) << bed.what_was_said();
    }
    const double took = bed.served_all(kills + 1, started, 120s);
    const double limit = 5.0 + 2 * control;
    EXPECT_TRUE(took > 0 && took < limit)
        << "the runtime that lives served " << bed.added_since(kills + 1) << " of " << restart_bed::trackers
        << " trackers" << (took > 0 ? " after " + std::to_string(took) + " s" : std::string(" in 120 s"))
        << "; the first runtime served them all in " << control << " s; the kills fell at" << moments << "\n"
        << bed.what_was_said();
    // Nor did it take a retry: every tracker answered its first handshake.
    const size_t last = runtime_said_at(bed.rig.out(), kills + 1);
    EXPECT_EQ(bed.rig.out().find("Failed to initialize connection to device", last), std::string::npos)
        << "the kills fell at" << moments << "\n" << bed.what_was_said();
    RecordProperty("served_seconds", std::to_string(took));
    ASSERT_TRUE(runtime->stop());
    EXPECT_TRUE(qivra_test::wait_for([&] { return runtime->ended(); }, 60000)) << bed.what_was_said();
}

// Runtime A is killed while it streams, B 0.1 to 0.9 s into its start, as a supervisor's restart
// loop does; C serves every tracker within seconds, and streams until it is the next round's A.
// The first runtime's start is the control of the time.
TEST_F(SimRigRestarts, ARuntimeAfterOneKilledInItsStartServesEveryTracker) {
    constexpr size_t rounds = 4;
    ASSERT_TRUE(first_serving(2 * rounds + 1)) << "the first runtime does not serve every tracker\n" << bed.what_was_said();
    const double limit = 5.0 + 2 * control;
    std::string times;
    for (size_t round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t a = 2 * round - 1;
        bed.pause(bed.between(300, 1000));
        ASSERT_TRUE(kill_now(*runtime)) << std::strerror(errno);
        ASSERT_TRUE(qivra_test::wait_for([&] { return runtime->ended(); }, 60000)) << bed.what_was_said();
        runtime = bed.wait_runtime(a + 1, &started);
        ASSERT_TRUE(runtime && runtime->fd >= 0) << bed.what_was_said();
        const auto b_lived = bed.between(100, 900);
        bed.pause(started + b_lived - std::chrono::steady_clock::now());
        ASSERT_TRUE(kill_now(*runtime)) << std::strerror(errno);
        ASSERT_TRUE(qivra_test::wait_for([&] { return runtime->ended(); }, 60000)) << bed.what_was_said();
        runtime = bed.wait_runtime(a + 2, &started);
        ASSERT_TRUE(runtime && runtime->fd >= 0) << bed.what_was_said();
        const double took = bed.served_all(a + 2, started, 120s);
        times += " " + std::to_string(took) + " (B killed at " + std::to_string(b_lived.count()) + " ms)";
        ASSERT_TRUE(took > 0 && took < limit)
            << "runtime C served " << bed.added_since(a + 2) << " of " << restart_bed::trackers << " trackers"
            << (took > 0 ? " after " + std::to_string(took) + " s" : std::string(" in 120 s"))
            << "; the first runtime served them all in " << control << " s; rounds:" << times << "\n"
            << bed.what_was_said();
    }
    RecordProperty("served_seconds", times);
    ASSERT_TRUE(runtime->stop());
    EXPECT_TRUE(qivra_test::wait_for([&] { return runtime->ended(); }, 60000)) << bed.what_was_said();
}

// A stop soon after a takeover: runtime A is killed while it streams, B gets SIGTERM 0.1 to 0.6 s
// into its start (in a slower build, as far into it as the first runtime took to serve the
// trackers), while it takes them over; every such stop ends within seconds, as a stop after a
// runtime's whole start does: the last runtime's is the control.
TEST_F(SimRigRestarts, AStopSoonAfterATakeoverEnds) {
    constexpr size_t rounds = 4;
    ASSERT_TRUE(first_serving(2 * rounds + 1)) << "the first runtime does not serve every tracker\n" << bed.what_was_said();
    const int latest_ms = std::max(600, int(1000 * control));
    // How long `stopped` took to end after a SIGTERM; a negative number when it did not in 60 s.
    const auto stop = [this](const runtime_handle &stopped) {
        const auto stopping = std::chrono::steady_clock::now();
        if (!stopped.stop()) return -1.0;
        const auto end = stopping + 60s;
        while (!stopped.ended()) {
            if (std::chrono::steady_clock::now() >= end) return -1.0;
            bed.read(2ms);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    };
    std::vector<double> took;
    std::string times;
    for (size_t round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t a = 2 * round - 1;
        if (round > 1) {
            ASSERT_GT(bed.served_all(a, started, 120s), 0) << bed.what_was_said();
        }
        bed.pause(bed.between(300, 1000));
        ASSERT_TRUE(kill_now(*runtime)) << std::strerror(errno);
        ASSERT_TRUE(qivra_test::wait_for([&] { return runtime->ended(); }, 60000)) << bed.what_was_said();
        runtime = bed.wait_runtime(a + 1, &started);
        ASSERT_TRUE(runtime && runtime->fd >= 0) << bed.what_was_said();
        const auto after = bed.between(100, latest_ms);
        bed.pause(started + after - std::chrono::steady_clock::now());
        took.push_back(stop(*runtime));
        times += " " + std::to_string(took.back()) + " (SIGTERM at " + std::to_string(after.count()) + " ms)";
        ASSERT_GT(took.back(), 0) << "the stop did not end in 60 s; stops:" << times << "\n" << bed.what_was_said();
        runtime = bed.wait_runtime(a + 2, &started);
        ASSERT_TRUE(runtime && runtime->fd >= 0) << bed.what_was_said();
    }
    ASSERT_GT(bed.served_all(2 * rounds + 1, started, 120s), 0) << bed.what_was_said();
    bed.pause(500ms);
    const double settled = stop(*runtime);
    ASSERT_GT(settled, 0) << "the last runtime's stop did not end in 60 s\n" << bed.what_was_said();
    RecordProperty("stop_seconds", times);
    for (double t : took)
        EXPECT_LT(t, 2.0 + 3 * settled) << "stops soon after a takeover (s):" << times
                                        << "; the stop of a runtime that had served took " << settled << " s\n"
                                        << bed.what_was_said();
}

// A tracker whose connection fails at its arrival (it refuses the first channel open, as one not
// ready yet does) is tried again and served, without a replug; the failure is said once, as a
// warning with its cause, and the tracker's being served once, as information.
TEST(SimRig, ATrackerWhoseConnectionFailsAtArrivalIsServedOnARetry) {
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    runtime_test::scratch_dir dir;
    const std::string var_opt = dir / "varopt";
    ASSERT_EQ(mkdir(var_opt.c_str(), 0755), 0);
    child_process rig;
    child_options options;
    options.program = QIVRA_SIM_RIG;
    options.arguments = {"--refuse-connects", "1", "--", QIVRA_PLATFORM_RUNTIME};
    options.directory = dir.path();
    options.prepare = [var_opt] { return runtime_test::enter_private_var_opt(var_opt); };
    ASSERT_TRUE(rig.start(options));
    ASSERT_TRUE(rig.wait_for_output("Device 'KX9Q1-SIM-0001' added", 60s)) << describe(rig);
    ASSERT_TRUE(rig.wait_for_output("Server listening for incoming connections", 60s)) << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGTERM));
    const std::optional<int> status = rig.wait_exit(60s);
    ASSERT_TRUE(status) << describe(rig);
    const std::string &out = rig.out();
    // One failure, one line: the warning, with no error lines of the connect before it.
    EXPECT_EQ(occurrences(out, "[W] "), 1u) << describe(rig);
    EXPECT_EQ(occurrences(out, "[E] "), 0u) << describe(rig);
    EXPECT_EQ(occurrences(out, "Failed to initialize connection to device qivra-usbzvp://"), 1u) << describe(rig);
    const size_t warning = out.find("[W] ");
    ASSERT_NE(warning, std::string::npos) << describe(rig);
    // The cause is the refused channel open: the connection failed, nothing internal.
    EXPECT_NE(out.substr(warning, out.find('\n', warning) - warning).find("(TRACKER_ERROR_CONNECTION_FAILED)"),
              std::string::npos)
        << "the warning names its cause\n" << describe(rig);
    EXPECT_EQ(occurrences(out, "is served: its connection failed 1 time before"), 1u) << describe(rig);
}

TEST(SimRig, RefusesARateTheProfileDoesNotOffer) {
    child_process rig;
    child_options options;
    options.program = QIVRA_SIM_RIG;
    options.arguments = {"--profile", "hmd", "--rate", "1200", "--", "/bin/true"};
    ASSERT_TRUE(rig.start(options));
    const std::optional<int> status = rig.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << describe(rig);
    EXPECT_NE(rig.err().find("does not offer 1200 Hz"), std::string::npos) << describe(rig);
}

// --write-package writes only a package whose version a tracker can report: an empty one and
// one far past the profile's text are refused, and no file is left.
TEST(SimRig, WritesAPackageOnlyOfAVersionATrackerCanReport) {
    runtime_test::scratch_dir dir;
    const struct {
        std::string version;
        bool written;
    } cases[] = {{"2.41.0-sim", true}, {"", false}, {std::string(5000, '7'), false}, {"2.41 sim", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version.substr(0, 20));
        const std::string file = dir / "package";
        unlink(file.c_str());
        child_process rig;
        child_options options;
        options.program = QIVRA_SIM_RIG;
        options.arguments = {"--write-package", c.version, file};
        ASSERT_TRUE(rig.start(options));
        const std::optional<int> status = rig.wait_exit(30s);
        ASSERT_TRUE(status && WIFEXITED(*status)) << describe(rig);
        EXPECT_EQ(WEXITSTATUS(*status), c.written ? 0 : 2) << describe(rig);
        EXPECT_EQ(access(file.c_str(), F_OK) == 0, c.written) << describe(rig);
        if (!c.written) {
            EXPECT_NE(rig.err().find("--write-package wants a version"), std::string::npos) << describe(rig);
        }
    }
}

// What --help says each profile plugs is what the rig plugs with that profile.
TEST(SimRig, HelpNamesTheSerialEachProfilePlugs) {
    child_process help;
    child_options help_options;
    help_options.program = QIVRA_SIM_RIG;
    help_options.arguments = {"--help"};
    ASSERT_TRUE(help.start(help_options));
    const std::optional<int> help_status = help.wait_exit(30s);
    ASSERT_TRUE(help_status && WIFEXITED(*help_status) && WEXITSTATUS(*help_status) == 0) << describe(help);
    for (const char *profile : {"screen", "hmd"}) {
        SCOPED_TRACE(profile);
        child_process rig;
        child_options options;
        options.program = QIVRA_SIM_RIG;
        options.arguments = {"--profile", profile, "--", "/bin/true"};
        ASSERT_TRUE(rig.start(options));
        const std::optional<int> status = rig.wait_exit(30s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(rig);
        const std::string text = rig.out();
        const std::string before = "tracker ";
        const size_t at = text.find(before);
        const size_t end = text.find(" plugged\n", at);
        ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << describe(rig);
        const std::string serial = text.substr(at + before.size(), end - at - before.size());
        const std::string said = std::string(profile) + " (";
        const size_t line = help.out().find(said);
        ASSERT_NE(line, std::string::npos) << help.out();
        EXPECT_NE(help.out().substr(line, help.out().find(')', line) - line).find("plugs " + serial), std::string::npos)
            << help.out();
    }
}

// A runtime run as the service user reaches the trackers only through the group the installed
// udev rule gives them: with --device-group the rig does the same, for the node it plugs at the
// start and for the new node of a replug; without it a user other than root reaches none.
TEST(SimRig, GivesTheTrackersNodesToTheDeviceGroupAsTheUdevRuleDoes) {
    if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    // As uid and gid 65534 with no other group: open the node read and write through the
    // preload, as the runtime does, and look at the node's ioctl socket, which it connects to.
    const auto open_as_nobody = [](const std::string &node) {
        return "setpriv --reuid 65534 --regid 65534 --clear-groups sh -c 'exec 3<>/dev/bus/usb/001/" + node +
               " && test -w \"$UMOCKDEV_DIR/ioctl/dev/bus/usb/001/" + node + "\"' 2>/dev/null; echo status $?";
    };
    // A replug makes the tracker's node again under the next number.
    const std::string replug = "kill -USR1 $PPID; sleep 1; kill -USR2 $PPID; sleep 1; ";
    const struct {
        bool given;
        std::string command;
        bool reached;
    } cases[] = {
        {true, open_as_nobody("002"), true},
        {true, replug + open_as_nobody("003"), true},
        {false, open_as_nobody("002"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        child_process rig;
        child_options options;
        options.program = QIVRA_SIM_RIG;
        if (c.given) options.arguments = {"--device-group", "nogroup"};
        options.arguments.insert(options.arguments.end(), {"--", "/bin/sh", "-c", c.command});
        ASSERT_TRUE(rig.start(options));
        const std::optional<int> status = rig.wait_exit(30s);
        ASSERT_TRUE(status && WIFEXITED(*status)) << describe(rig);
        ASSERT_NE(rig.out().find("status "), std::string::npos) << describe(rig);
        EXPECT_EQ(rig.out().find("status 0\n") != std::string::npos, c.reached) << describe(rig);
    }
}

// The service-user block of the README: the runtime as a user that reaches the trackers only
// through their group (here nobody, in nogroup, with no other group) follows an unplug and a
// replug as root's does: the rig gives it what the installed udev rule and the system would,
// its hot-plug events included.
TEST(SimRig, ARuntimeOfTheDeviceGroupFollowsUnplugAndReplug) {
    if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    runtime_test::scratch_dir bin;
    const std::string runtime_copy = runtime_test::reachable_copy(bin, QIVRA_PLATFORM_RUNTIME);
    ASSERT_FALSE(runtime_copy.empty()) << "could not copy the runtime to " << bin.path();
    runtime_test::scratch_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    child_process rig;
    child_options options;
    options.program = QIVRA_SIM_RIG;
    options.arguments = {"--device-group", "nogroup", "--",   "setpriv",   "--reuid", "65534", "--regid",
                         "65534",          "--clear-groups", runtime_copy};
    options.directory = dir.path();
    ASSERT_TRUE(rig.start(options));
    ASSERT_TRUE(rig.wait_for_output("Device 'KX9Q1-SIM-0001' added", 60s)) << describe(rig);
    ASSERT_TRUE(rig.wait_for_output("Server listening for incoming connections", 60s)) << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGUSR1));
    EXPECT_TRUE(rig.wait_for_output("Device 'KX9Q1-SIM-0001' removed", 30s)) << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGUSR2));
    // A tracker that came back is added anew (its device was given back at the removal).
    EXPECT_TRUE(wait_for_count(rig, "Device 'KX9Q1-SIM-0001' added", 2, 30s)) << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGTERM));
    const std::optional<int> status = rig.wait_exit(60s);
    ASSERT_TRUE(status) << describe(rig);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(rig);
    // Neither the start nor the cable nor the stop is an error.
    EXPECT_EQ(rig.out().find(" [E] "), std::string::npos) << describe(rig);
}

} // namespace
