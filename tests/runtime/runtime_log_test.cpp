// The runtime's log writer: line format, level filter, rotation, unsafe log files, retrieval.
#include "runtime/runtime_log.h"
#include "runtime/runtime_log_internal.h"
#include "runtime/runtime_storage.h"

#include "scratch_dir.h"
#include "stdout_capture.h"

#include "protocol/zvp/etp.h"
#include "tests/support/common/pattern.h"
#include "tests/support/common/thread_pause.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using runtime_test::exists;
using runtime_test::read_file;
using runtime_test::scratch_dir;
using runtime_test::stdout_capture;
using runtime_test::write_file;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        runtime_select_storage_directory((scratch / "base").c_str());
        directory = runtime_storage_directory();
        ASSERT_EQ(directory, scratch / "base/KX9BROAD205/");
        ASSERT_TRUE(runtime_log_init());
    }
    void TearDown() override { runtime_log_shutdown(); }

    std::string log_path(int number) const {
        return directory + "pr_log" + std::to_string(number) + ".txt";
    }

    scratch_dir scratch;
    std::string directory;
};

const qivra_test::pattern line_pattern(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[([EWID])\] (.*))");

TEST_F(LogTest, LinesCarryTimestampAndLevelLetterInFileAndOnStdout) {
    stdout_capture out(scratch / "stdout");
    struct row {
        unsigned level;
        const char *letter;
    };
    const row rows[] = {{0, "E"}, {1, "W"}, {2, "I"}, {3, "D"}};
    for (const row &r : rows) {
        runtime_log_callback(nullptr, static_cast<zozo_log_level_t>(r.level), "some text");
    }
    std::string printed = out.finish();
    std::string logged = read_file(log_path(0));
    EXPECT_EQ(printed, logged);

    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = logged.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(logged.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> match;
        ASSERT_TRUE(line_pattern.matches(lines[i], &match)) << lines[i];
        EXPECT_EQ(match[1], rows[i].letter);
        EXPECT_EQ(match[2], "some text");
    }
}

// The tracker codec's decoders say a field they did not expect; in the runtime that line goes
// through the log, to the file and standard output alike, with its level and time stamp.
TEST_F(LogTest, TheTrackerCodecsLineGoesThroughTheLog) {
    stdout_capture out(scratch / "stdout");
    uint8_t field[] = {2, 0, 0, 0, 4, 0, 0, 0, 1}; // an unsigned field where a signed one belongs
    sbuff_t cursor{};
    ASSERT_EQ(sbuff_init_rd(&cursor, field, sizeof field), 0);
    int32_t value = 0;
    EXPECT_EQ(field_decode_s32(&cursor, &value), -1);
    const std::string printed = out.finish();
    const std::string logged = read_file(log_path(0));
    EXPECT_EQ(printed, logged);
    std::vector<std::string> match;
    ASSERT_TRUE(line_pattern.matches(logged.substr(0, logged.find('\n')), &match)) << logged;
    EXPECT_EQ(match[1], "E");
    EXPECT_EQ(match[2], "Expected field type 1, but got 2");
}

TEST_F(LogTest, LevelsAboveDebugAndNullTextAreDropped) {
    stdout_capture out(scratch / "stdout");
    runtime_log_callback(nullptr, static_cast<zozo_log_level_t>(4), "trace");
    runtime_log_callback(nullptr, static_cast<zozo_log_level_t>(0xffffffffu), "negative");
    runtime_log_callback(nullptr, ZOZO_LOG_LEVEL_ERROR, nullptr);
    EXPECT_EQ(out.finish(), "");
    EXPECT_FALSE(exists(log_path(0)));
}

TEST_F(LogTest, OverlongTextIsCutToTheLineBuffer) {
    stdout_capture out(scratch / "stdout");
    std::string text(5000, 'x');
    runtime_log_callback(nullptr, ZOZO_LOG_LEVEL_INFO, text.c_str());
    out.finish();
    std::string logged = read_file(log_path(0));
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.size(), RUNTIME_LOG_LINE_SIZE - 1 + 1u); // cut line plus its newline
    EXPECT_EQ(logged.back(), '\n');
}

TEST_F(LogTest, RotationShiftsAllFiveFiles) {
    // A write that leaves the file above 6 MiB rotates; one that lands exactly on it does not.
    struct row {
        off_t prefill;
        bool rotates;
    };
    const std::string line_text = "0123456789";     // the text of the line logged below
    const off_t line_bytes = 24 + 4 + 10 + 1;        // timestamp, " [I] ", text, newline
    const row rows[] = {
        {RUNTIME_LOG_ROTATE_BYTES - line_bytes, false},
        {RUNTIME_LOG_ROTATE_BYTES - line_bytes + 1, true},
    };
    for (const row &r : rows) {
        stdout_capture out(scratch / "stdout");
        for (int n = 1; n < RUNTIME_LOG_FILE_COUNT; ++n) {
            write_file(log_path(n), "file " + std::to_string(n));
        }
        // A sparse current file just below the limit stands in for 6 MiB of lines.
        write_file(log_path(0), "");
        ASSERT_EQ(truncate(log_path(0).c_str(), r.prefill), 0);

        runtime_log_line(ZOZO_LOG_LEVEL_INFO, line_text.c_str());
        std::string printed = out.finish();
        ASSERT_EQ(static_cast<off_t>(printed.size()), line_bytes) << printed;

        if (!r.rotates) {
            struct stat status {};
            ASSERT_EQ(stat(log_path(0).c_str(), &status), 0);
            EXPECT_EQ(status.st_size, RUNTIME_LOG_ROTATE_BYTES);
            EXPECT_EQ(read_file(log_path(4)), "file 4");
        } else {
            EXPECT_FALSE(exists(log_path(0)));
            std::string rotated = read_file(log_path(1));
            EXPECT_EQ(static_cast<off_t>(rotated.size()), r.prefill + line_bytes);
            EXPECT_EQ(rotated.substr(rotated.size() - line_bytes), printed);
            EXPECT_EQ(read_file(log_path(2)), "file 1");
            EXPECT_EQ(read_file(log_path(3)), "file 2");
            EXPECT_EQ(read_file(log_path(4)), "file 3");

            // The next line starts a fresh current file.
            stdout_capture again(scratch / "stdout2");
            runtime_log_line(ZOZO_LOG_LEVEL_INFO, "next");
            EXPECT_EQ(read_file(log_path(0)), again.finish());
        }
        runtime_log_shutdown();
        ASSERT_TRUE(runtime_log_init());
    }
}

// A name that is not a regular file, or a directory the file cannot be made in, leaves the lines
// on standard output and says why on standard error, once until a log file opens again.
TEST_F(LogTest, LogFileThatCannotBeOpenedIsLeftAloneAndReportedOnce) {
    const std::string outside = scratch / "outside";
    struct row {
        const char *name;
        std::function<void()> plant;
        std::function<void()> clear;
        const char *reason;
    };
    const auto remove_log = [&] { std::remove(log_path(0).c_str()); };
    // Opening never blocks: a FIFO without a reader gives ENXIO. Root writes into a read-only
    // directory anyway, so a directory that went away stands for one the runtime cannot write.
    const std::string moved = scratch / "moved";
    const row rows[] = {
        {"symlink", [&] { symlink(outside.c_str(), log_path(0).c_str()); }, remove_log, "Too many levels of symbolic links"},
        {"fifo", [&] { mkfifo(log_path(0).c_str(), 0644); }, remove_log, "No such device or address"},
        {"directory", [&] { mkdir(log_path(0).c_str(), 0755); }, remove_log, "Is a directory"},
        {"storage directory gone", [&] { rename(directory.c_str(), moved.c_str()); },
         [&] { rename(moved.c_str(), directory.c_str()); }, "No such file or directory"},
    };
    for (const row &r : rows) {
        write_file(outside, "untouched");
        r.plant();
        stdout_capture out(scratch / "stdout");
        stdout_capture err(scratch / "stderr", STDERR_FILENO);
        runtime_log_line(ZOZO_LOG_LEVEL_WARNING, "still printed");
        runtime_log_line(ZOZO_LOG_LEVEL_WARNING, "and retried");
        std::string printed = out.finish();
        std::string complained = err.finish();
        EXPECT_NE(printed.find("[W] still printed"), std::string::npos) << r.name;
        EXPECT_NE(printed.find("[W] and retried"), std::string::npos) << r.name;
        EXPECT_EQ(read_file(outside), "untouched") << r.name;
        EXPECT_EQ(complained, "Cannot open the log file " + log_path(0) + ": " + r.reason +
                                  "; log lines go to standard output only until it opens\n")
            << r.name;
        // Once the file opens again, a later failure is reported anew.
        r.clear();
        stdout_capture quiet(scratch / "stdout");
        runtime_log_line(ZOZO_LOG_LEVEL_WARNING, "back in the file");
        quiet.finish();
        EXPECT_NE(read_file(log_path(0)).find("[W] back in the file"), std::string::npos) << r.name;
        runtime_log_shutdown();
        ASSERT_TRUE(runtime_log_init());
        remove_log();
    }
}

struct retrieved_file {
    std::string name;
    std::string data;
};

void collect(const platmod_log_file_list_t *list, void *context) {
    auto *files = static_cast<std::vector<std::vector<retrieved_file>> *>(context);
    files->emplace_back();
    for (uint32_t i = 0; i < list->count; ++i) {
        const platmod_log_file_t &entry = list->entries[i];
        files->back().push_back(
            {entry.name, std::string(static_cast<const char *>(entry.data), entry.size)});
    }
}

TEST_F(LogTest, RetrievalListsReadableFilesByBaseName) {
    const zozo_log_t hooks{runtime_log_callback, runtime_log_retrieve, nullptr};
    std::vector<std::vector<retrieved_file>> calls;

    runtime_log_retrieve(&hooks, collect, &calls);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].empty()) << "no files: called once with none";

    write_file(log_path(0), "zero\n");
    write_file(log_path(1), "");
    write_file(log_path(2), "two\n");
    write_file(scratch / "secret", "not a log");
    symlink((scratch / "secret").c_str(), log_path(3).c_str());
    write_file(log_path(4), std::string(70000, 'z'));

    calls.clear();
    runtime_log_retrieve(&hooks, collect, &calls);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 3u);
    EXPECT_EQ(calls[0][0].name, "pr_log0.txt");
    EXPECT_EQ(calls[0][0].data, "zero\n");
    EXPECT_EQ(calls[0][1].name, "pr_log2.txt");
    EXPECT_EQ(calls[0][1].data, "two\n");
    EXPECT_EQ(calls[0][2].name, "pr_log4.txt");
    EXPECT_EQ(calls[0][2].data.size(), 70000u);

    calls.clear();
    runtime_log_retrieve(nullptr, collect, &calls);
    runtime_log_retrieve(&hooks, nullptr, &calls);
    EXPECT_TRUE(calls.empty());
}

TEST_F(LogTest, ConcurrentWritersRotationAndRetrievalKeepEveryLineWhole) {
    constexpr int writers = 4;
    constexpr int lines_each = 300;
    // Close to the limit, so that the run rotates once while it writes and retrieves.
    write_file(log_path(0), "");
    ASSERT_EQ(truncate(log_path(0).c_str(), RUNTIME_LOG_ROTATE_BYTES - 20000), 0);

    stdout_capture out(scratch / "stdout");
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([w] {
            for (int i = 0; i < lines_each; ++i) {
                std::string text = "writer " + std::to_string(w) + " line " + std::to_string(i) +
                                   " " + std::string(40, 'a' + w);
                runtime_log_callback(nullptr, ZOZO_LOG_LEVEL_DEBUG, text.c_str());
            }
        });
    }
    threads.emplace_back([] {
        const zozo_log_t hooks{runtime_log_callback, runtime_log_retrieve, nullptr};
        for (int i = 0; i < 5; ++i) {
            std::vector<std::vector<retrieved_file>> calls;
            runtime_log_retrieve(&hooks, collect, &calls);
        }
    });
    for (std::thread &t : threads) {
        t.join();
    }
    std::string printed = out.finish();

    ASSERT_TRUE(exists(log_path(1))) << "the run rotated";
    std::string all = read_file(log_path(1)) + read_file(log_path(0));
    int whole_lines = 0;
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string line = all.substr(start, end - start);
        line.erase(0, line.find_first_not_of('\0')); // the sparse filler before the first line
        ASSERT_TRUE(line_pattern.matches(line)) << line;
        ++whole_lines;
    }
    EXPECT_EQ(whole_lines, writers * lines_each);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), writers * lines_each);
}

// A retrieval reads its files without the log mutex: a writer's lines, a rotation among them,
// go on while it reads, and it still hands on the set it opened, each file as it was then.
TEST_F(LogTest, LinesAreWrittenWhileARetrievalReadsAndItKeepsTheSetItOpened) {
    stdout_capture out(scratch / "stdout");
    for (int n = 1; n < RUNTIME_LOG_FILE_COUNT; ++n) {
        write_file(log_path(n), "file " + std::to_string(n) + "\n");
    }
    // Close to the limit, so that the first line written during the read rotates the files.
    write_file(log_path(0), "");
    ASSERT_EQ(truncate(log_path(0).c_str(), RUNTIME_LOG_ROTATE_BYTES - 100), 0);
    runtime_log_line(ZOZO_LOG_LEVEL_INFO, "before the retrieval");
    std::vector<retrieved_file> opened;
    for (int n = 0; n < RUNTIME_LOG_FILE_COUNT; ++n) {
        opened.push_back({"pr_log" + std::to_string(n) + ".txt", read_file(log_path(n))});
    }

    using point = runtime_log_internal::pause_point_t;
    qivra_test::thread_pause<point> pause(runtime_log_internal::set_pause_hook, {point::retrieval_reads});
    std::vector<std::vector<retrieved_file>> calls;
    std::thread reader([&calls] {
        const zozo_log_t hooks{runtime_log_callback, runtime_log_retrieve, nullptr};
        runtime_log_retrieve(&hooks, collect, &calls);
    });
    ASSERT_EQ(pause.arrived_at(), point::retrieval_reads);
    auto writer = std::async(std::launch::async, [] {
        runtime_log_line(ZOZO_LOG_LEVEL_INFO, (std::string("during the retrieval ") + std::string(100, 'd')).c_str());
        runtime_log_line(ZOZO_LOG_LEVEL_INFO, "after the rotation");
    });
    // Not a measure of speed: the bound only keeps a writer that waits for the reader from
    // hanging the test, and the reader is held all along.
    const bool written = writer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    pause.release();
    reader.join();
    writer.get();
    out.finish();
    EXPECT_TRUE(written) << "a log line waited for the retrieval's reading";
    EXPECT_NE(read_file(log_path(1)).find("during the retrieval"), std::string::npos) << "the files rotated";
    EXPECT_NE(read_file(log_path(0)).find("after the rotation"), std::string::npos);

    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), opened.size());
    for (size_t i = 0; i < opened.size(); ++i) {
        EXPECT_EQ(calls[0][i].name, opened[i].name);
        EXPECT_TRUE(calls[0][i].data == opened[i].data) << opened[i].name << " is not the file as it was opened";
    }
}

TEST(LogTimestamp, RefusesATooSmallBufferAndLeavesItAlone) {
    char small[8] = "keep";
    EXPECT_EQ(runtime_log_timestamp(small, sizeof small), -1);
    EXPECT_STREQ(small, "keep");
    char enough[RUNTIME_LOG_TIMESTAMP_SIZE];
    EXPECT_EQ(runtime_log_timestamp(enough, sizeof enough), 0);
    EXPECT_EQ(std::string(enough).size(), 23u);
}

} // namespace
