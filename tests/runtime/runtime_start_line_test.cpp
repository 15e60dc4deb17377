// The console program's start line for long storage directories: the message is cut at 255
// characters, and a directory too long for log-file names keeps no log file (standard output only,
// said on standard error), never one in the working directory.

#include "child_process.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using runtime_test::child_options;
using runtime_test::child_process;
using runtime_test::exists;
using runtime_test::make_directory_of_length;
using runtime_test::read_file;
using runtime_test::scratch_dir;

TEST(ConsoleStartLine, LongStorageDirectories) {
    struct row {
        size_t base_length; // the base has no trailing slash
        bool log_in_storage_directory;
    };
    const row rows[] = {{300, true}, {490, false}};
    for (const row &r : rows) {
        scratch_dir dir;
        const std::string base = make_directory_of_length(dir / "long", r.base_length);
        ASSERT_EQ(base.size(), r.base_length);
        const std::string directory = base + "/KX9BROAD205/";

        child_options options;
        options.program = QIVRA_PLATFORM_RUNTIME_CONSOLE;
        options.arguments = {base};
        options.directory = dir.path();
        options.stdin_from_pipe = false;
        child_process child;
        ASSERT_TRUE(child.start(options));
        const std::optional<int> status = child.wait_exit(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.out();

        const std::string message =
            "Starting KX9BROAD205 platform runtime with pids: (0x120), version: "
            "1.13.15.0_e6a2c73, storage directory: " + directory;
        ASSERT_GT(message.size(), 255u);
        const std::string line_tail = " [I] " + message.substr(0, 255) + "\n";
        EXPECT_NE(child.out().find(line_tail), std::string::npos) << child.out();

        if (r.log_in_storage_directory) {
            EXPECT_NE(read_file(directory + "pr_log0.txt").find(line_tail), std::string::npos);
        } else {
            EXPECT_FALSE(exists(directory + "pr_log0.txt"));
            EXPECT_NE(child.err().find("Cannot open the log file " + directory + ": File name too long"),
                      std::string::npos)
                << child.err();
        }
        EXPECT_FALSE(exists(dir / "pr_log0.txt")) << "a log file in the working directory";
    }
}

} // namespace
