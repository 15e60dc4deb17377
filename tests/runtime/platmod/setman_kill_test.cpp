// Settings store under SIGKILL: a writer process (setman_kill_writer) commits calibrations
// without pause and is killed at seeded random moments; every reload finds the last commit the
// writer reported or the one it was making, whole, and no temporary files pile up.
#include "setman_fixture.h"
#include "setman_kill_calibration.h"
#include "tests/runtime/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace setman_test;
using namespace std::chrono_literals;

constexpr int rounds = 200;
constexpr int seed = 1213;

using setman_kill::self_describing;
using setman_kill::stamp;

bool is_self_describing(uint32_t id, const std::vector<uint8_t> &data) {
    static const std::vector<uint8_t> shapes[2] = {self_describing(0), self_describing(1)};
    std::vector<uint8_t> want = shapes[id % 2];
    stamp(want, id);
    return data == want;
}

// What the writer reported before the kill: the last id it finished (or started from), the id it
// had begun and not finished (0 when none), and how long its last large commit took.
struct report_t {
    uint32_t finished = 0;
    uint32_t begun = 0;
    long large_commit_us = 0;
};

report_t read_report(const std::string &out) {
    report_t report;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::istringstream line(out.substr(start, end - start));
        std::string word;
        uint32_t id = 0;
        line >> word >> id;
        if (word == "begin") {
            report.begun = id;
        } else {
            report.finished = id;
            report.begun = 0;
            long took = 0;
            if (word == "committed" && line >> took && id % 2 == 0) {
                report.large_commit_us = took;
            }
        }
    }
    return report;
}

// A scratch directory in memory-backed storage when there is one: a kill tests what the rename
// guarantees, which a disk's sync speed only slows down.
class memory_scratch_dir {
public:
    memory_scratch_dir() {
        for (const char *root : {"/dev/shm", "/tmp"}) {
            std::string pattern = std::string(root) + "/qivra-setman-XXXXXX";
            if (mkdtemp(pattern.data()) != nullptr) {
                path_ = pattern;
                return;
            }
        }
    }
    ~memory_scratch_dir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    memory_scratch_dir(const memory_scratch_dir &) = delete;
    memory_scratch_dir &operator=(const memory_scratch_dir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The median of the last few large commits: the writer's occasional stalls must not stretch the
// kill moments far past the commits.
long typical(std::vector<long> durations) {
    if (durations.size() > 9) {
        durations.erase(durations.begin(), durations.end() - 9);
    }
    std::nth_element(durations.begin(), durations.begin() + durations.size() / 2, durations.end());
    return durations[durations.size() / 2];
}

std::set<std::string> directory_entries(const std::string &path) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(SetmanKill, EveryKillLeavesTheLastOrTheNextCommitWhole) {
    memory_scratch_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string base = dir.path() + "/base";
    std::mt19937 random(seed);
    const std::set<std::string> settled = {"calibration.setpm"};
    const std::set<std::string> mid_commit = {"calibration.setpm", "calibration.setpm.tmp"};
    // Kill moments spread over one and a half large commits (the small ones fall between); how
    // long one takes depends on the machine's load, so the writer's own timing keeps the spread.
    std::vector<long> large_commits_us = {20000};
    int killed_in_large_commit = 0;
    uint32_t stored = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        runtime_test::child_process writer;
        runtime_test::child_options options;
        options.program = QIVRA_SETMAN_KILL_WRITER;
        options.arguments = {base, "dev"};
        options.stdin_from_pipe = false;
        ASSERT_TRUE(writer.start(options));
        ASSERT_TRUE(writer.wait_for_output("ready " + std::to_string(stored) + "\n", 20s))
            << writer.out();
        // The kill moment itself; the assertions below hold wherever it lands.
        std::uniform_int_distribution<long> delay_us(0, 3 * typical(large_commits_us) / 2);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_TRUE(writer.send_signal(SIGKILL));
        std::optional<int> status = writer.wait_exit(20s);
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFSIGNALED(*status)) << writer.out();

        report_t report = read_report(writer.out());
        bool in_large_commit = report.begun != 0 && report.begun % 2 == 0;
        if (report.large_commit_us > 0) {
            large_commits_us.push_back(report.large_commit_us);
        } else if (in_large_commit) {
            // None finished: they take longer on this machine than thought.
            large_commits_us.push_back(typical(large_commits_us) * 3 / 2);
        }
        killed_in_large_commit += in_large_commit;
        // At most the one temporary file of the commit the kill interrupted.
        std::set<std::string> left = directory_entries(base + "/dev");
        EXPECT_TRUE(left == settled || left == mid_commit || (stored == 0 && left.size() <= 1));

        ASSERT_EQ(setman_init(base.c_str()), SETMAN_ERROR_NO_ERROR);
        int32_t handle = SETMAN_INVALID_HANDLE;
        ASSERT_EQ(setman_open("dev", &handle), SETMAN_ERROR_NO_ERROR);
        fetched_t got = fetch(handle, SETMAN_HANDLER_CALIBRATION);
        uint32_t id = got.error == SETMAN_ERROR_NO_ERROR ? got.id : 0;
        // A kill inside commit N leaves N - 1 or N; anywhere else the last reported commit.
        if (report.begun != 0) {
            ASSERT_TRUE(id == report.begun - 1 || id == report.begun)
                << "reloaded " << id << " after a kill inside commit " << report.begun;
        } else {
            ASSERT_EQ(id, report.finished) << "after the writer reported " << report.finished;
        }
        if (id != 0) {
            ASSERT_TRUE(is_self_describing(id, got.data)) << "torn calibration " << id;
        }
        EXPECT_EQ(directory_entries(base + "/dev"), id != 0 ? settled : std::set<std::string>{});
        stored = id;
    }
    setman_init(nullptr);
    // The seeded moments must have hit the large commits often, not only the gaps between them.
    EXPECT_GT(killed_in_large_commit, rounds / 8);
    EXPECT_GT(stored, 20u);
}

} // namespace
