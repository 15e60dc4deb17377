// The rig program as end-to-end tests and people use it: the testbed's environment reaches the
// command, each tracker is announced, signals unplug, replug, report the trackers' pace and stop, and the rig ends with
// the command's status.
#include "tests/runtime/child_process.h"
#include "tests/runtime/private_var_opt.h"
#include "tests/runtime/scratch_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
                                    "tracker KX9Q1-SIM-0001: 0 stream frames dropped unread\n",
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

// A command that ends before the runtime it started (a shell that forked it, and leaves on the
// stop with status 0): the stop reaches the runtime too, the rig keeps its trackers until the
// runtime has ended, and then exits with the command's status, its testbed directory gone.
TEST(SimRig, KeepsItsTrackersUntilWhatTheCommandStartedHasEnded) {
    if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty())
        GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
    runtime_test::scratch_dir dir;
    const std::string var_opt = dir / "varopt";
    const std::string tmp = dir / "tmp";
    ASSERT_EQ(mkdir(var_opt.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    child_process rig;
    child_options options;
    options.program = QIVRA_SIM_RIG;
    options.arguments = {"--", "/bin/sh", "-c", "trap 'exit 0' TERM; \"$0\" & echo \"runtime $!\"; wait",
                         QIVRA_PLATFORM_RUNTIME};
    options.directory = dir.path();
    options.prepare = [var_opt, tmp] {
        // The testbed's directory is made here, where the test can look for it afterwards.
        setenv("TMPDIR", tmp.c_str(), 1);
        return runtime_test::enter_private_var_opt(var_opt);
    };
    ASSERT_TRUE(rig.start(options));
    ASSERT_TRUE(rig.wait_for_output("Server listening for incoming connections", 60s)) << describe(rig);
    const size_t said = rig.out().find("runtime ");
    ASSERT_NE(said, std::string::npos) << describe(rig);
    const pid_t runtime = pid_t(std::atol(rig.out().c_str() + said + 8));
    ASSERT_GT(runtime, 0) << describe(rig);
    // The runtime itself, not whatever takes its number once it is gone; however the test ends,
    // the runtime does not outlive it.
    struct runtime_handle {
        int fd;
        ~runtime_handle() {
            if (fd < 0) return;
            syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            close(fd);
        }
        bool ended() const {
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        }
    } handle{int(syscall(SYS_pidfd_open, runtime, 0))};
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

} // namespace
