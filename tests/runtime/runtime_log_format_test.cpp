// The log writer's exact formats: the local-time stamp with milliseconds, whole lines of every
// level, and where the log files go when the storage directory leaves no room for their names.
#include "runtime/runtime_log.h"
#include "runtime/runtime_storage.h"

#include "foundation/sif/sif.h"

#include "scratch_dir.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using runtime_test::exists;
using runtime_test::make_directory_of_length;
using runtime_test::read_file;
using runtime_test::scratch_dir;
using runtime_test::stdout_capture;

// Sets TZ for a scope and restores the previous value.
class time_zone {
public:
    explicit time_zone(const char *zone) {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) {
            previous_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~time_zone() {
        if (had_) {
            setenv("TZ", previous_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    time_zone(const time_zone &) = delete;
    time_zone &operator=(const time_zone &) = delete;

private:
    bool had_ = false;
    std::string previous_;
};

// "YYYY-MM-DD HH:MM:SS.mmm" read back as milliseconds since the epoch, taking the text as the
// wall clock of a zone `east_seconds` east of UTC; -1 when the text has another shape.
int64_t stamp_to_epoch_ms(const std::string &text, int64_t east_seconds) {
    if (text.size() != 23) {
        return -1;
    }
    struct tm fields {};
    int milliseconds = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d%c", &fields.tm_year, &fields.tm_mon,
                    &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec,
                    &milliseconds, &tail) != 7 ||
        text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.') {
        return -1;
    }
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    return (int64_t(timegm(&fields)) - east_seconds) * 1000 + milliseconds;
}

TEST(LogFormat, TimestampIsLocalWallClockWithMilliseconds) {
    struct row {
        const char *zone;
        int64_t east_seconds;
    };
    // POSIX zone texts count west as positive: "QST-05:30" is five and a half hours east.
    const row rows[] = {{"UTC0", 0}, {"QST-05:30", 19800}, {"QWT+07", -25200}};
    for (const row &r : rows) {
        time_zone zone(r.zone);
        // The stamp is cut to the millisecond, so it falls between the two readings.
        const uint64_t before_us = sif_get_date_us(nullptr);
        char stamp[RUNTIME_LOG_TIMESTAMP_SIZE] = "";
        ASSERT_EQ(runtime_log_timestamp(stamp, sizeof stamp), 0);
        const uint64_t after_us = sif_get_date_us(nullptr);
        const int64_t at_ms = stamp_to_epoch_ms(stamp, r.east_seconds);
        ASSERT_NE(at_ms, -1) << stamp;
        EXPECT_GE(at_ms, int64_t(before_us / 1000)) << r.zone << " " << stamp;
        EXPECT_LE(at_ms, int64_t(after_us / 1000)) << r.zone << " " << stamp;
    }
}

// Runs each case with a scratch directory as the current directory, where nothing may land.
class LogPlacement : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override {
        runtime_log_shutdown();
        runtime_select_storage_directory(nullptr);
        EXPECT_EQ(chdir(previous), 0);
    }

    scratch_dir dir;
    char previous[4096];
};

// The log file's path is the storage directory and "pr_logN.txt" while the directory's length
// plus 14 stays below 512; a longer directory (it may hold up to 511 characters), like none at
// all, keeps no log file: its lines go to standard output only, never to a file in the current
// directory, and a retrieval finds no file.
TEST_F(LogPlacement, WithoutRoomForALogFileLinesGoToStandardOutputOnly) {
    struct row {
        size_t base_length; // without a trailing slash: the directory is 13 longer; 0: no storage
        bool in_directory;
    };
    const row rows[] = {{484, true}, {485, false}, {498, false}, {0, false}};
    for (const row &r : rows) {
        std::string directory;
        if (r.base_length > 0) {
            const std::string base =
                make_directory_of_length(dir / ("b" + std::to_string(r.base_length)), r.base_length);
            ASSERT_EQ(base.size(), r.base_length);
            ASSERT_TRUE(runtime_select_storage_directory(base.c_str()));
            directory = runtime_storage_directory();
            ASSERT_EQ(directory, base + "/KX9BROAD205/");
        } else {
            ASSERT_FALSE(runtime_select_storage_directory(nullptr));
        }

        char path[RUNTIME_LOG_LINE_SIZE];
        runtime_log_path(3, path, sizeof path);
        const std::string expected = r.in_directory ? directory + "pr_log3.txt" : "";
        EXPECT_EQ(path, expected) << "directory of " << directory.size() << " characters";

        ASSERT_TRUE(runtime_log_init());
        {
            stdout_capture out(dir / "stdout");
            runtime_log_line(ZOZO_LOG_LEVEL_WARNING, "placed");
        }
        EXPECT_NE(read_file(dir / "stdout").find(" [W] placed\n"), std::string::npos);
        EXPECT_EQ(exists(directory + "pr_log0.txt"), r.in_directory) << directory.size();
        EXPECT_FALSE(exists("pr_log0.txt")) << "a log file in the current directory";
        if (r.in_directory) {
            EXPECT_NE(read_file(directory + "pr_log0.txt").find(" [W] placed\n"), std::string::npos);
        }

        std::vector<std::string> names;
        const zozo_log_t hooks{runtime_log_callback, runtime_log_retrieve, nullptr};
        runtime_log_retrieve(
            &hooks,
            [](const platmod_log_file_list_t *list, void *context) {
                for (uint32_t i = 0; i < list->count; ++i) {
                    static_cast<std::vector<std::string> *>(context)->push_back(
                        list->entries[i].name);
                }
            },
            &names);
        EXPECT_EQ(names, r.in_directory ? std::vector<std::string>{"pr_log0.txt"} : std::vector<std::string>{});
        runtime_log_shutdown();
        std::remove((directory + "pr_log0.txt").c_str());
    }
}

// Whole lines byte by byte: stamp, blank, the level letter in brackets, blank, text, newline;
// identical on standard output and in the file.
TEST_F(LogPlacement, WholeLinesOfEveryLevel) {
    runtime_select_storage_directory((dir / "base").c_str());
    ASSERT_TRUE(runtime_log_init());
    const std::string directory = runtime_storage_directory();
    struct row {
        zozo_log_level_t level;
        const char *text;
        const char *tail;
    };
    const row rows[] = {
        {ZOZO_LOG_LEVEL_ERROR, "Error creating platmod", " [E] Error creating platmod\n"},
        {ZOZO_LOG_LEVEL_WARNING, "", " [W] \n"},
        {ZOZO_LOG_LEVEL_INFO, "100% [x] %s", " [I] 100% [x] %s\n"},
        {ZOZO_LOG_LEVEL_DEBUG, " two  blanks ", " [D]  two  blanks \n"},
    };
    for (const row &r : rows) {
        stdout_capture out(dir / "stdout");
        runtime_log_callback(nullptr, r.level, r.text);
        const std::string printed = out.finish();
        ASSERT_EQ(printed.size(), 23 + std::string(r.tail).size()) << printed;
        EXPECT_NE(stamp_to_epoch_ms(printed.substr(0, 23), 0), -1) << printed;
        EXPECT_EQ(printed.substr(23), r.tail);
        const std::string logged = read_file(directory + "pr_log0.txt");
        EXPECT_EQ(logged.substr(logged.size() - printed.size()), printed);
    }
}

} // namespace
