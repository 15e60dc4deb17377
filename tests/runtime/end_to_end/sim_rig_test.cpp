// The rig program as end-to-end tests and people use it: the testbed's environment reaches the
// command, each tracker is announced, signals unplug, replug, report the trackers' pace and stop, and the rig ends with
// the command's status.
#include "tests/runtime/child_process.h"
#include "tests/runtime/private_var_opt.h"
#include "tests/runtime/scratch_dir.h"
#include "tests/runtime/unprivileged_user.h"
#include "tests/support/common/wait.h"

#include <gtest/gtest.h>

#include <dirent.h>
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

// The process id of the `nth` line "runtime <pid>" the command said (from 1); 0 before it.
pid_t said_runtime(const std::string &out, size_t nth) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("runtime ", 0) == 0 && line.find_first_not_of("0123456789", 8) == std::string::npos &&
            --nth == 0)
            return pid_t(std::atol(line.c_str() + 8));
    return 0;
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

// Starts the rig in `dir` running `script` in a shell, with the runtime as its $0, the daemon's
// /var/opt its own ("varopt" in `dir`); a `tmp` not empty becomes the rig's TMPDIR.
bool start_rig_with_runtime(child_process &rig, const runtime_test::scratch_dir &dir, const std::string &script,
                            const std::string &tmp) {
    const std::string var_opt = dir / "varopt";
    if (mkdir(var_opt.c_str(), 0755) != 0) return false;
    child_options options;
    options.program = QIVRA_SIM_RIG;
    options.arguments = {"--", "/bin/sh", "-c", script, QIVRA_PLATFORM_RUNTIME};
    options.directory = dir.path();
    options.prepare = [var_opt, tmp] {
        if (!tmp.empty()) setenv("TMPDIR", tmp.c_str(), 1);
        return runtime_test::enter_private_var_opt(var_opt);
    };
    return rig.start(options);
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
    EXPECT_EQ(occurrences(out, "[W] "), 1u) << describe(rig);
    EXPECT_EQ(occurrences(out, "Failed to initialize connection to device qivra-usbzvp://"), 1u) << describe(rig);
    const size_t warning = out.find("[W] ");
    ASSERT_NE(warning, std::string::npos) << describe(rig);
    EXPECT_NE(out.substr(warning, out.find('\n', warning) - warning).find("TRACKER_ERROR_"), std::string::npos)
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
