// The warning about a running USB service, over a fabricated process tree and the real one.
#include "runtime/runtime.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

namespace {

using runtime_test::read_file;
using runtime_test::scratch_dir;
using runtime_test::write_file;

// The scan compares this only with a process's first argument, so the last test can show it with
// any program started under this name.
const std::string service = "/usr/local/sbin/voviruvedodavuri";
// This is the exact text expected once per matching process, with the path in it twice. The first
// test compares the whole output against it, so any change to this wording fails that test.
const std::string warning =
    "Warning!!!!!!Warning!!!!!!!!!Warning!!!!!!!!!Warning!!!!!!!!\n" + service +
    " is running\nThis will cause a resource conflict for any connected trackers and is not a "
    "supported combination\nPlease stop " + service + " and restart this application.\n";

// The search resumes one character after each hit, so overlapping hits count: "aa" in "aaa" gives
// 2.
int count_of(const std::string &text, const std::string &part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(UsbServiceCheck, WarnsOncePerProcessWhoseFirstArgumentIsTheService) {
    scratch_dir dir;
    struct row {
        const char *entry;
        std::string cmdline; // empty: no cmdline file
        bool counts;
    };
    using namespace std::string_literals;
    // Each cmdline is NUL-separated arguments. Only "1" and "22" should count: "333" has a longer
    // first argument, "4" a shorter one, "5" has the path as its second argument, "6" has no
    // cmdline file, and "abc" and "7x" are not all digits.
    const row rows[] = {
        {"1", service + "\0--foreground\0"s, true},
        {"22", service + "\0"s, true},
        {"333", service + "2\0"s, false},
        {"4", "/usr/local/sbin/voviruvedodavur\0"s, false},
        {"5", "sleep\0"s + service + "\0"s, false},
        {"6", "", false},
        {"abc", service + "\0"s, false},
        {"7x", service + "\0"s, false},
    };
    // The scan is given this fabricated tree as its root in place of the real /proc.
    mkdir((dir / "proc").c_str(), 0755);
    for (const row &r : rows) {
        std::string process = dir / "proc/" + r.entry;
        mkdir(process.c_str(), 0755);
        if (!r.cmdline.empty()) {
            write_file(process + "/cmdline", r.cmdline);
        }
    }
    FILE *out = std::fopen((dir / "out").c_str(), "w");
    ASSERT_NE(out, nullptr);
    int matches = runtime_scan_for_usb_service((dir / "proc").c_str(), out);
    std::fclose(out);
    // The 2 comes from rows "1" and "22", and each of them writes one warning.
    EXPECT_EQ(matches, 2);
    EXPECT_EQ(read_file(dir / "out"), warning + warning);
}

TEST(UsbServiceCheck, MissingProcTreeIsReported) {
    scratch_dir dir;
    FILE *out = std::fopen((dir / "out").c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::string missing = dir / "no-proc";
    // The expected message ends without a newline.
    EXPECT_EQ(runtime_scan_for_usb_service(missing.c_str(), out), -1);
    std::fclose(out);
    EXPECT_EQ(read_file(dir / "out"), "can't open " + missing);
}

TEST(UsbServiceCheck, FindsARealProcessRunningUnderTheServicePath) {
    // Any program will do, as long as its first argument is the service's path.
    std::string first = service;
    std::string seconds = "30";
    char *argv[] = {first.data(), seconds.data(), nullptr};
    pid_t child = 0;
    // The child's first argument is the service path, and its 30-second sleep outlasts the polling
    // below.
    ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

    scratch_dir dir;
    int matches = 0;
    // The child's command line is visible once it has exec'd; give it a moment.
    for (int attempt = 0; attempt < 200 && matches == 0; ++attempt) {
        FILE *out = std::fopen((dir / "out").c_str(), "w");
        ASSERT_NE(out, nullptr);
        matches = runtime_scan_for_usb_service("/proc", out);
        std::fclose(out);
        if (matches == 0) {
            usleep(10000);
        }
    }
    // The child is killed and reaped before the checks, so a failed check leaves no stray process
    // behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // This is at least 1, not exactly 1, because the real /proc may hold other processes under
    // this path.
    EXPECT_GE(matches, 1);
    EXPECT_GE(count_of(read_file(dir / "out"), service + " is running\n"), 1);
}

} // namespace
