// The rig program as end-to-end tests and people use it: the testbed's environment reaches the
// command, each tracker is announced, signals unplug, replug, report the trackers' pace and stop, and the rig ends with
// the command's status.
#include "tests/runtime/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
    // Nobody subscribed: the tracker made no row, so none was late.
    ASSERT_TRUE(rig.send_signal(SIGHUP));
    ASSERT_TRUE(rig.wait_for_output("tracker KX9Q1-SIM-0001: 0 rows sent, the latest 0 us late\n", 30s)) << describe(rig);
    ASSERT_TRUE(rig.send_signal(SIGTERM));
    const std::optional<int> status = rig.wait_exit(30s);
    ASSERT_TRUE(status) << describe(rig);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << describe(rig);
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
