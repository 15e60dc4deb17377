// The daemon and console programs run as child processes: start line, storage that cannot be used
// (served without storing, nothing in the working directory), stop signals (also one sent during
// start-up) and the console's ways to stop.

#include "child_process.h"
#include "private_var_opt.h"
#include "scratch_dir.h"
#include "tests/support/common/pattern.h"
#include "unprivileged_user.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

[[maybe_unused]] const bool private_network = runtime_test::enter_private_network();


using namespace std::chrono_literals;
using runtime_test::child_options;
using runtime_test::child_process;
using runtime_test::exists;
using runtime_test::make_directory_of_length;
using runtime_test::read_file;
using runtime_test::write_file;
using runtime_test::enter_private_var_opt;
using runtime_test::private_var_opt_available;
using runtime_test::become_unprivileged;
using runtime_test::home_is_unusable;
using runtime_test::reachable_copy;
using runtime_test::scratch_dir;
using runtime_test::unprivileged_id;

const std::string daemon_program = QIVRA_PLATFORM_RUNTIME;
const std::string console_program = QIVRA_PLATFORM_RUNTIME_CONSOLE;
const std::string start_line_prefix =
    "Starting KX9BROAD205 platform runtime with pids: (0x120), version: 1.13.15.0_e6a2c73, "
    "storage directory: ";
constexpr auto wait_limit = 30s;

bool exited_with(const std::optional<int> &status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// How a child ended, for failure messages.
std::string status_text(const std::optional<int> &status) {
    if (!status) return "the child did not end in time";
    if (WIFEXITED(*status)) {
        const int code = WEXITSTATUS(*status);
        std::string text = "exit status " + std::to_string(code);
        if (code == child_process::preparation_failed) text += " (could not switch to the unprivileged user)";
        if (code == 127) text += " (the program could not be started)";
        return text;
    }
    if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
    return "wait status " + std::to_string(*status);
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(mkdir((dir / "varopt").c_str(), 0755), 0);
        if (const std::string &why = runtime_test::private_var_opt_unavailable(); !why.empty()) {
            GTEST_SKIP() << "no /var/opt of the daemon's own: " << why;
        }
    }

    // Starts the daemon as root with the scratch /var/opt; `extra` runs after that.
    void start(child_process &child, std::function<bool()> extra = {}, std::vector<std::string> arguments = {}) {
        child_options options;
        options.program = daemon_program;
        options.arguments = std::move(arguments);
        options.directory = dir.path();
        std::string var_opt = dir / "varopt";
        options.prepare = [var_opt, extra] {
            return enter_private_var_opt(var_opt) && (!extra || extra());
        };
        ASSERT_TRUE(child.start(options));
    }

    std::string storage() const { return "/var/opt/reverere/KX9BROAD205/"; }
    std::string log_file() const { return dir / "varopt/reverere/KX9BROAD205/pr_log0.txt"; }

    scratch_dir dir;
};

TEST_F(DaemonTest, RootBaseStartLineGoesToStdoutAndLogFile) {
    child_process child;
    start(child);
    const std::string line = start_line_prefix + storage();
    ASSERT_TRUE(child.wait_for_output(line, wait_limit)) << describe(child);
    ASSERT_TRUE(child.send_signal(SIGTERM));
    EXPECT_TRUE(exited_with(child.wait_exit(wait_limit), 0)) << describe(child);
    EXPECT_NE(child.out().find("[I] " + line + "\n"), std::string::npos);
    EXPECT_NE(read_file(log_file()).find("[I] " + line + "\n"), std::string::npos);
}

// Under systemd the journal time-stamps every line of standard output itself: with --journal the
// daemon's lines carry their level as the journal's priority prefix instead of a second time
// stamp, while the log file keeps the full form.
TEST_F(DaemonTest, JournalOutputCarriesPriorityInsteadOfTimeStamp) {
    child_process child;
    start(child, {}, {"--journal"});
    const std::string line = start_line_prefix + storage();
    ASSERT_TRUE(child.wait_for_output(line, wait_limit)) << describe(child);
    ASSERT_TRUE(child.send_signal(SIGTERM));
    EXPECT_TRUE(exited_with(child.wait_exit(wait_limit), 0)) << describe(child);
    EXPECT_EQ(child.out().substr(0, 3 + line.size() + 1), "<6>" + line + "\n") << describe(child);
    EXPECT_FALSE(qivra_test::pattern("(^|\n)\\d{4}-\\d{2}-\\d{2} ").found_in(child.out())) << describe(child);
    EXPECT_TRUE(qivra_test::pattern("(^|\n)<[3467]>").found_in(child.out())) << describe(child);
    EXPECT_NE(read_file(log_file()).find("[I] " + line + "\n"), std::string::npos);
}

TEST_F(DaemonTest, EachStopSignalEndsWithExitZero) {
    for (int signal_number : {SIGTERM, SIGINT, SIGQUIT}) {
        child_process child;
        start(child);
        ASSERT_TRUE(child.wait_for_output(start_line_prefix, wait_limit)) << describe(child);
        ASSERT_TRUE(child.send_signal(signal_number));
        EXPECT_TRUE(exited_with(child.wait_exit(wait_limit), 0))
            << "signal " << signal_number << "\n" << describe(child);
    }
}

TEST_F(DaemonTest, StopSignalSentDuringStartUpIsNotLost) {
    // The signal is pending before the program even starts; the daemon must still see it once
    // start-up is done, and stop.
    child_process child;
    start(child, [] {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        return sigprocmask(SIG_BLOCK, &term, nullptr) == 0 && raise(SIGTERM) == 0;
    });
    EXPECT_TRUE(exited_with(child.wait_exit(wait_limit), 0)) << describe(child);
    EXPECT_NE(child.out().find(start_line_prefix + storage()), std::string::npos);
}

TEST_F(DaemonTest, WarnsAboutARunningUsbService) {
    std::string first = "/usr/local/sbin/voviruvedodavuri";
    std::string seconds = "60";
    char *argv[] = {first.data(), seconds.data(), nullptr};
    pid_t service = 0;
    ASSERT_EQ(posix_spawn(&service, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    usleep(100000); // until the service's command line shows in /proc

    child_process child;
    start(child);
    bool warned = child.wait_for_output(first + " is running\n", wait_limit);
    child.send_signal(SIGTERM);
    std::optional<int> status = child.wait_exit(wait_limit);
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    EXPECT_TRUE(warned) << describe(child);
    EXPECT_TRUE(exited_with(status, 0));
}

// A read-only /var/opt, with the runtime's directory there or not: the daemon starts and serves
// (it holds the instance name and runs until stopped), says once that nothing will be stored,
// and writes nothing, least of all in its working directory. It once refused to start over its
// lock file, or stored its log and settings under the directory it was started from.
TEST_F(DaemonTest, ReadOnlyStorageServesAndWritesNothing) {
    const struct {
        const char *what;
        bool runtime_directory;
    } rows[] = {{"runtime's directory present", true}, {"runtime's directory absent", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        scratch_dir var_opt;
        scratch_dir working;
        if (row.runtime_directory) {
            ASSERT_EQ(mkdir((var_opt / "reverere").c_str(), 0755), 0);
            ASSERT_EQ(mkdir((var_opt / "reverere/KX9BROAD205").c_str(), 0755), 0);
        }
        child_options options;
        options.program = daemon_program;
        options.directory = working.path();
        const std::string replacement = var_opt.path();
        options.prepare = [replacement] {
            return enter_private_var_opt(replacement) &&
                   mount(nullptr, "/var/opt", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        };
        child_process child;
        ASSERT_TRUE(child.start(options));
        const std::string line = start_line_prefix + "none\n";
        if (!child.wait_for_output("[W] Nothing will be stored (", wait_limit)) {
            FAIL() << "no warning; " << status_text(child.wait_exit(5s)) << "\n" << describe(child);
        }
        ASSERT_TRUE(child.send_signal(SIGTERM));
        const std::optional<int> status = child.wait_exit(wait_limit);
        EXPECT_TRUE(exited_with(status, 0)) << status_text(status) << "\n" << describe(child);
        EXPECT_NE(child.out().find(line), std::string::npos) << describe(child);
        EXPECT_NE(child.out().find("Read-only file system"), std::string::npos) << describe(child);
        EXPECT_TRUE(std::filesystem::is_empty(working.path())) << "wrote in its working directory";
        const std::string storage_files =
            row.runtime_directory ? var_opt / "reverere/KX9BROAD205" : var_opt.path();
        EXPECT_TRUE(std::filesystem::is_empty(storage_files));
    }
}

// A user without a usable home: the daemon serves and stores nothing, whatever its working
// directory allows (it once stored in "KX9BROAD205/" there, or in the directory itself).
TEST(UnprivilegedDaemon, WithoutAHomeStoresNothing) {
    if (getuid() != 0 || !home_is_unusable(unprivileged_id)) {
        GTEST_SKIP() << "needs root to run the daemon as a user without a usable home";
    }
    const mode_t working_directory_modes[] = {0777, 0555};
    scratch_dir bin;
    const std::string program = reachable_copy(bin, daemon_program);
    ASSERT_FALSE(program.empty()) << "could not copy " << daemon_program << " to " << bin.path();
    for (const mode_t mode : working_directory_modes) {
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), mode), 0);
        child_options options;
        options.program = program;
        options.directory = dir.path();
        options.prepare = become_unprivileged;
        child_process child;
        ASSERT_TRUE(child.start(options));
        const std::string line = start_line_prefix + "none";
        if (!child.wait_for_output("[W] Nothing will be stored (", wait_limit)) {
            const std::optional<int> status = child.wait_exit(5s);
            FAIL() << "no warning; " << status_text(status) << "\n" << describe(child);
        }
        child.send_signal(SIGINT);
        const std::optional<int> status = child.wait_exit(wait_limit);
        EXPECT_TRUE(exited_with(status, 0)) << status_text(status) << "\n" << describe(child);
        EXPECT_NE(child.out().find(line + "\n"), std::string::npos) << describe(child);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "mode " << mode << ": wrote in its working directory";
    }
}

// ---- Console build ----

struct console_run {
    std::string out;
    std::optional<int> status;
};

console_run run_console(const std::string &directory, std::vector<std::string> arguments,
                        std::function<bool()> prepare = {}, const std::string &program = console_program) {
    child_options options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.directory = directory;
    options.stdin_from_pipe = false;
    options.prepare = std::move(prepare);
    child_process child;
    if (!child.start(options)) {
        return {};
    }
    console_run run;
    run.status = child.wait_exit(wait_limit);
    run.out = describe(child);
    return run;
}

TEST(Console, CustomLocationRunsUntilEnter) {
    scratch_dir dir;
    const std::string base = dir / "x/";
    child_options options;
    options.program = console_program;
    options.arguments = {base};
    options.directory = dir.path();
    child_process child;
    ASSERT_TRUE(child.start(options));
    ASSERT_TRUE(child.wait_for_output("\n\nPress ENTER to quit!\n\n", wait_limit)) << describe(child);
    child.write_stdin("\n");
    EXPECT_TRUE(exited_with(child.wait_exit(wait_limit), 0)) << describe(child);

    const std::string banner = "Running Platform Runtime as console application...\n\n"
                               "Using custom storage location: " + base + "\n\n";
    EXPECT_EQ(child.out().substr(0, banner.size()), banner);
    const std::string line = start_line_prefix + base + "KX9BROAD205/";
    EXPECT_NE(child.out().find(line + "\n"), std::string::npos) << describe(child);
    EXPECT_NE(read_file(base + "KX9BROAD205/pr_log0.txt").find(line + "\n"), std::string::npos);
}

TEST(Console, EndOfInputStops) {
    scratch_dir dir;
    console_run run = run_console(dir.path(), {dir / "x/"});
    EXPECT_TRUE(exited_with(run.status, 0)) << run.out;
    EXPECT_NE(run.out.find(start_line_prefix + dir / "x/KX9BROAD205/"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Press ENTER to quit!"), std::string::npos);
}

// Each stop signal ends the console as ENTER does: its stop lines, status 0. One sent while it
// starts (pending before the program even runs) is not lost: the console stops once it is up.
TEST(Console, EachStopSignalStopsItInOrder) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGQUIT}) {
        for (const bool during_start_up : {false, true}) {
            SCOPED_TRACE(std::string("signal ") + strsignal(signal_number) +
                         (during_start_up ? ", sent during start-up" : ", sent once it waits"));
            scratch_dir dir;
            child_options options;
            options.program = console_program;
            options.arguments = {dir / "x/"};
            options.directory = dir.path();
            if (during_start_up) {
                options.prepare = [signal_number] {
                    sigset_t stop;
                    sigemptyset(&stop);
                    sigaddset(&stop, signal_number);
                    return sigprocmask(SIG_BLOCK, &stop, nullptr) == 0 && raise(signal_number) == 0;
                };
            }
            child_process child;
            ASSERT_TRUE(child.start(options));
            if (!during_start_up) {
                ASSERT_TRUE(child.wait_for_output("\n\nPress ENTER to quit!\n\n", wait_limit)) << describe(child);
                ASSERT_TRUE(child.send_signal(signal_number));
            }
            // Its standard input stays open: only the signal can have ended it.
            const std::optional<int> status = child.wait_exit(wait_limit);
            EXPECT_TRUE(exited_with(status, 0)) << status_text(status) << "\n" << describe(child);
            EXPECT_NE(child.out().find(start_line_prefix + dir / "x/KX9BROAD205/"), std::string::npos)
                << describe(child);
            EXPECT_NE(child.out().find("Device manager thread shutting down"), std::string::npos) << describe(child);
        }
    }
}

// A storage location given that cannot be used ends the console with status 1 and one line
// naming it and why, before anything starts; nothing is made in the working directory (it once
// stored in "KX9BROAD205/" there, or in the directory itself, and said nothing).
TEST(Console, AStorageBaseThatCannotBeUsedIsRefused) {
    struct row {
        const char *name;
        std::function<std::string(const scratch_dir &)> base; // prepares and returns the base
        std::string why;
    };
    const row rows[] = {
        {"cannot be created", [](const scratch_dir &d) { return d / "missing/deeper/"; },
         "No such file or directory"},
        {"too long",
         [](const scratch_dir &d) { return make_directory_of_length(d / "long", 499); },
         "File name too long"},
        {"symlink",
         [](const scratch_dir &d) {
             mkdir((d / "target").c_str(), 0755);
             symlink((d / "target").c_str(), (d / "link").c_str());
             return d / "link/";
         },
         "not a directory"},
        {"a file", [](const scratch_dir &d) { write_file(d / "plain", "x"); return d / "plain"; },
         "not a directory"},
    };
    for (const row &r : rows) {
        scratch_dir dir;
        scratch_dir working;
        const std::string base = r.base(dir);
        console_run run = run_console(working.path(), {base});
        EXPECT_TRUE(exited_with(run.status, 1)) << r.name << "\n" << run.out;
        EXPECT_NE(run.out.find("platform_runtime_console: not starting: cannot use storage location "),
                  std::string::npos)
            << r.name << "\n" << run.out;
        EXPECT_NE(run.out.find(r.why), std::string::npos) << r.name << "\n" << run.out;
        EXPECT_EQ(run.out.find("Starting KX9BROAD205"), std::string::npos) << r.name;
        EXPECT_TRUE(std::filesystem::is_empty(working.path())) << r.name << ": wrote in its working directory";
        EXPECT_FALSE(exists(dir / "target/KX9BROAD205")) << "followed the symlink";
    }
    // A base its user may not write (a directory of root's, for nobody).
    if (getuid() == 0 && home_is_unusable(unprivileged_id)) {
        scratch_dir dir;
        scratch_dir working;
        ASSERT_EQ(mkdir((dir / "roots").c_str(), 0755), 0);
        ASSERT_EQ(chmod(working.path().c_str(), 0777), 0);
        scratch_dir bin;
        const std::string program = reachable_copy(bin, console_program);
        ASSERT_FALSE(program.empty());
        console_run run = run_console(working.path(), {dir / "roots"}, become_unprivileged, program);
        EXPECT_TRUE(exited_with(run.status, 1)) << status_text(run.status) << "\n" << run.out;
        EXPECT_NE(run.out.find("Permission denied"), std::string::npos) << run.out;
        EXPECT_TRUE(std::filesystem::is_empty(working.path())) << "wrote in its working directory";
    }
}

TEST(Console, DefaultLocationWithoutArgument) {
    if (getuid() != 0 || !home_is_unusable(unprivileged_id)) {
        GTEST_SKIP() << "needs root to run the console as a user without a usable home";
    }
    scratch_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const passwd *entry = getpwuid(unprivileged_id);
    const std::string base = entry != nullptr ? std::string(entry->pw_dir) + "/.reverere/" : "";
    scratch_dir bin;
    const std::string program = reachable_copy(bin, console_program);
    ASSERT_FALSE(program.empty()) << "could not copy " << console_program << " to " << bin.path();
    console_run run = run_console(dir.path(), {}, become_unprivileged, program);
    EXPECT_TRUE(exited_with(run.status, 0)) << status_text(run.status) << "\n" << run.out;
    EXPECT_NE(run.out.find("Using default storage location: " + base +
                           "\n[Optionally provide a custom location as argument when starting "
                           "the runtime]\n\n"),
              std::string::npos)
        << run.out;
    // No home to store in: served, nothing stored, said once, nothing in the working directory.
    EXPECT_NE(run.out.find(start_line_prefix + "none\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[W] Nothing will be stored ("), std::string::npos) << run.out;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "wrote in its working directory";
}

// ---- Command lines of both programs ----

// --help and --version answer and end the program before it starts anything; the console's
// storage argument may not look like an option. Nothing is created in the working directory
// (once, `--help` made a storage directory of that name).
TEST(CommandLine, HelpVersionAndRefusedArgumentsEndBeforeStartUp) {
    struct row {
        bool daemon;
        std::vector<std::string> arguments;
        int exit_code;
        std::string out; // expected on standard output
        std::string err; // expected on standard error
    };
    const std::string version = "1.13.15.0_e6a2c73\n";
    const row rows[] = {
        {true, {"--help"}, 0, "usage: platform_runtime [", ""},
        {true, {"--version"}, 0, "platform_runtime " + version, ""},
        {true, {"--verbose"}, 2, "", "platform_runtime: unknown argument '--verbose'\n"},
        {true, {"--journal", "--help"}, 0, "  --journal ", ""},
        {false, {"--help"}, 0, "usage: platform_runtime_console [STORAGE_BASE]\n", ""},
        {false, {"--version", "ignored"}, 0, "platform_runtime_console " + version, ""},
        {false, {"-x"}, 2, "", "refusing storage location '-x': it begins with '-'"},
        {false, {"-"}, 2, "", "refusing storage location '-': it begins with '-'"},
        {false, {"a", "b"}, 2, "", "platform_runtime_console: refusing extra argument 'b'"},
        {true, {"--journal", "b"}, 2, "", "platform_runtime: unknown argument 'b'\n"},
    };
    for (const row &r : rows) {
        if (r.daemon && !private_var_opt_available()) {
            // A daemon that did start would use the machine's own storage.
            std::printf("skipped part: platform_runtime %s: no /var/opt of the daemon's own: %s\n",
                        r.arguments[0].c_str(), runtime_test::private_var_opt_unavailable().c_str());
            continue;
        }
        scratch_dir dir;
        scratch_dir var_opt;
        child_options options;
        options.program = r.daemon ? daemon_program : console_program;
        options.arguments = r.arguments;
        options.directory = dir.path();
        options.stdin_from_pipe = false;
        const std::string replacement = var_opt.path();
        if (r.daemon) options.prepare = [replacement] { return enter_private_var_opt(replacement); };
        child_process child;
        ASSERT_TRUE(child.start(options));
        const std::optional<int> status = child.wait_exit(wait_limit);
        const std::string name = options.program + " " + r.arguments[0];
        EXPECT_TRUE(exited_with(status, r.exit_code)) << name << ": " << status_text(status) << "\n" << describe(child);
        EXPECT_NE(child.out().find(r.out), std::string::npos) << name << "\n" << describe(child);
        EXPECT_NE(child.err().find(r.err), std::string::npos) << name << "\n" << describe(child);
        EXPECT_EQ(child.out().find("Starting KX9BROAD205"), std::string::npos) << name;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << name << " created files in its working directory";
        EXPECT_TRUE(std::filesystem::is_empty(var_opt.path())) << name << " created its storage";
    }
}

} // namespace
