// Settings store's writes: a value the same as the stored one writes nothing; a changed one is
// written by the store's writer, never on the committing thread, coalesced with the commits made
// while a write is held; another device's operations never wait for it; a stop writes what is
// pending; a write that fails is made again until it lands. A gate at the writer's pause point
// holds a write, so none of this depends on timing.
#include "runtime/platmod/setman_file.h"
#include "runtime/platmod/setman_internal.h"
#include "setman_fixture.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using namespace setman_test;
using namespace std::chrono_literals;
using runtime_test::exists;
using runtime_test::read_file;
using runtime_test::write_file;

// Counts the writes that begin and where; closed, holds the next write that does not run on the
// test's own thread until opened. The waits below are bounds against a hang, never the verdict.
class write_gate {
public:
    write_gate() : test_thread_(std::this_thread::get_id()) {
        setman_internal::set_pause_hook(&hook, this);
    }
    ~write_gate() {
        open();
        setman_stop(); // no write passes the point once the hook is gone
        setman_internal::set_pause_hook(nullptr, nullptr);
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void open() {
        std::lock_guard lock(mutex_);
        closed_ = false;
        changed_.notify_all();
    }
    // True once a write is held at the gate; false when one ran on the test's thread instead.
    bool wait_held() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [&] { return held_ || on_test_thread_ > 0; });
        return held_;
    }
    int writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    int writes_on_test_thread() {
        std::lock_guard lock(mutex_);
        return on_test_thread_;
    }

private:
    static void hook(setman_internal::pause_point_t, void *user) {
        auto *self = static_cast<write_gate *>(user);
        std::unique_lock lock(self->mutex_);
        ++self->writes_;
        if (std::this_thread::get_id() == self->test_thread_) {
            ++self->on_test_thread_;
            self->changed_.notify_all();
            return;
        }
        if (self->closed_) {
            self->held_ = true;
            self->changed_.notify_all();
            self->changed_.wait(lock, [&] { return !self->closed_; });
            self->held_ = false;
        }
    }

    const std::thread::id test_thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool held_ = false;
    int writes_ = 0;
    int on_test_thread_ = 0;
};

// Runs `work` on a thread of its own and reports whether it finished while the caller waited
// (bounded against a hang: a call blocked behind a held write never finishes there).
class side_call {
public:
    explicit side_call(std::function<void()> work)
        : thread_([this, work = std::move(work)] {
              work();
              std::lock_guard lock(mutex_);
              done_ = true;
              finished_.notify_all();
          }) {}
    ~side_call() { thread_.join(); }
    bool finished() {
        std::unique_lock lock(mutex_);
        return finished_.wait_for(lock, 20s, [&] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread thread_;
};

struct file_identity {
    ino_t inode = 0;
    struct timespec changed {};
};

file_identity identity_of(const std::string &path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return {status.st_ino, status.st_ctim};
}

bool same_file(const file_identity &a, const file_identity &b) {
    return a.inode == b.inode && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
}

void commit(int32_t handle, const setman_value_t &value) {
    ASSERT_EQ(setman_store(handle, value.handler_id, &value), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, value.handler_id), SETMAN_ERROR_NO_ERROR);
}

// Waits for `done`, bounded against a hang; the bound is never the verdict's measure.
bool eventually(const std::function<bool()> &done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Sets the writer's retry interval for one test and puts the default back.
class retry_interval {
public:
    explicit retry_interval(std::chrono::milliseconds interval) {
        setman_internal::set_retry_interval(interval);
    }
    ~retry_interval() { setman_internal::set_retry_interval(setman_internal::default_retry_interval); }
};

size_t lines_with(log_collector &log, platmod_log_level_t level, const std::string &part) {
    size_t count = 0;
    for (const auto &[l, text] : log.lines()) {
        count += l == level && text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

// What was answered as stored is what a restart reads: writes that fail (the disk full, the
// directory gone) stay pending and are made again, the latest value, once the disk takes them:
// on the writer's timer, at its next pass for any device, or at the stop. Failing and working
// again are one line each, however many tries fail.
TEST_F(SetmanTest, AWriteThatFailedLandsOnceTheDiskTakesItAgain) {
    enum class then { timer, other_write, stop };
    const struct {
        const char *what;
        then retry;
        bool removal;
    } rows[] = {
        {"retried on the timer", then::timer, false},
        {"retried at another device's write", then::other_write, false},
        {"retried at the stop", then::stop, false},
        {"removal retried at another device's write", then::other_write, true},
    };
    int row_number = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string device = "retry" + std::to_string(row_number++);
        // Only the timer's row lets the timer retry; the others would see it as a lucky pass.
        retry_interval interval(row.retry == then::timer ? 1ms : std::chrono::milliseconds(3600000));
        write_gate gate;
        int32_t handle = open(device);
        commit(handle, screen_plane(100.0f));
        ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
        log.clear();

        unusable_directory broken(base + "/" + device);
        if (row.removal) {
            ASSERT_EQ(setman_remove(handle, SETMAN_HANDLER_SCREEN_PLANE), SETMAN_ERROR_NO_ERROR);
        } else {
            commit(handle, screen_plane(200.0f));
            ASSERT_EQ(setman_flush(), SETMAN_ERROR_WRITE_FAILED);
            commit(handle, screen_plane(301.0f));
        }
        EXPECT_EQ(setman_flush(), SETMAN_ERROR_WRITE_FAILED);
        if (row.retry == then::timer) {
            EXPECT_TRUE(eventually([&] { return gate.writes() >= 6; }))
                << "a failed write was not tried again: " << gate.writes() << " tries";
        }
        EXPECT_EQ(lines_with(log, PLATMOD_LOG_LEVEL_WARNING, "could not be"), 1u);
        EXPECT_EQ(lines_with(log, PLATMOD_LOG_LEVEL_ERROR, ""), 0u);

        broken.mend();
        const std::string path = file(device, SETMAN_HANDLER_SCREEN_PLANE);
        switch (row.retry) {
        case then::timer:
            EXPECT_TRUE(eventually([&] {
                setman_value_t loaded{};
                const std::string bytes = exists(path) ? read_file(path) : std::string();
                return setman_file_decode(*setman_handler(SETMAN_HANDLER_SCREEN_PLANE),
                                          {reinterpret_cast<const uint8_t *>(bytes.data()),
                                           bytes.size()},
                                          loaded) == setman_decode_t::accepted &&
                       plane_of(loaded) == plane_of(screen_plane(301.0f));
            })) << "the timer never wrote the value";
            break;
        case then::other_write: commit(open("other"), screen_plane(5.0f + row_number)); break;
        case then::stop: setman_stop(); break;
        }
        // The timer's pass is no flush's to wait for: its line ends it, after the file.
        EXPECT_TRUE(eventually([&] {
            return lines_with(log, PLATMOD_LOG_LEVEL_INFO, "stored again") > 0;
        }));
        EXPECT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
        EXPECT_EQ(lines_with(log, PLATMOD_LOG_LEVEL_WARNING, "could not be"), 1u);
        EXPECT_EQ(lines_with(log, PLATMOD_LOG_LEVEL_INFO, "stored again"), 1u);
        const fetched_t restarted = fetch(reopen(device), SETMAN_HANDLER_SCREEN_PLANE);
        if (row.removal) {
            EXPECT_EQ(restarted.error, SETMAN_ERROR_NOT_VALID);
        } else {
            EXPECT_EQ(restarted.plane, plane_of(screen_plane(301.0f)));
        }
        EXPECT_EQ(gate.writes_on_test_thread(), 0);
    }
}

// Both settings take the same rule: the display area's screen plane and the calibration.
TEST_F(SetmanTest, AValueAlreadyStoredWritesNothing) {
    std::vector<uint8_t> data = pattern(300, 4), other_data = pattern(300, 5);
    const struct {
        const char *what;
        setman_value_t value;
        setman_value_t changed;
    } rows[] = {
        {"screen plane", screen_plane(3.0f), screen_plane(4.0f)},
        {"calibration", calibration(11, data), calibration(11, other_data)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string device = std::string("same-") + (row.value.handler_id == 0 ? "c" : "p");
        const std::string path = file(device, row.value.handler_id);
        write_gate gate;
        int32_t handle = open(device);
        commit(handle, row.value);
        ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
        ASSERT_EQ(gate.writes(), 1);
        const file_identity first = identity_of(path);

        for (int i = 0; i < 50; ++i) {
            commit(handle, row.value);
        }
        ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
        EXPECT_EQ(gate.writes(), 1) << "sets of the stored value wrote the file again";
        EXPECT_TRUE(same_file(first, identity_of(path)));

        // Loaded by a new store, the value is as stored as one this store wrote.
        handle = reopen(device);
        commit(handle, row.value);
        ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
        EXPECT_EQ(gate.writes(), 1);
        EXPECT_TRUE(same_file(first, identity_of(path)));

        // A change is written, and so is the first value again after it.
        commit(handle, row.changed);
        ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
        commit(handle, row.value);
        ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
        EXPECT_EQ(gate.writes(), 3);
        EXPECT_EQ(fetch(reopen(device), row.value.handler_id).error, SETMAN_ERROR_NO_ERROR);
        const setman_file_pieces_t want =
            setman_file_encode(*setman_handler(row.value.handler_id), row.value);
        EXPECT_EQ(read_file(path).size(), want.head_size + want.tail.size());
        EXPECT_EQ(gate.writes_on_test_thread(), 0);
    }
}

// A removed value is stored no more: the same value committed after the removal is written.
TEST_F(SetmanTest, AValueCommittedAfterItsRemovalIsWrittenAgain) {
    write_gate gate;
    int32_t handle = open("dev");
    const setman_value_t plane = screen_plane(1.0f);
    commit(handle, plane);
    ASSERT_EQ(setman_remove(handle, SETMAN_HANDLER_SCREEN_PLANE), SETMAN_ERROR_NO_ERROR);
    commit(handle, plane);
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_TRUE(exists(file("dev", SETMAN_HANDLER_SCREEN_PLANE)));
    EXPECT_EQ(fetch(reopen("dev"), SETMAN_HANDLER_SCREEN_PLANE).plane, plane_of(plane));
}

// Commits made while the writer is held coalesce: one write, of the last value, and the
// process reads the last value from the first commit on.
TEST_F(SetmanTest, CommitsFasterThanTheDiskCoalesceIntoOneWriteOfTheLast) {
    write_gate gate;
    int32_t handle = open("dev");
    gate.close();
    commit(handle, screen_plane(1.0f));
    ASSERT_TRUE(gate.wait_held()) << "the commit wrote on the committing thread";
    for (int i = 2; i <= 20; ++i) {
        commit(handle, screen_plane(static_cast<float>(i)));
        EXPECT_EQ(fetch(handle, SETMAN_HANDLER_SCREEN_PLANE).plane, plane_of(screen_plane(i)));
    }
    EXPECT_FALSE(exists(file("dev", SETMAN_HANDLER_SCREEN_PLANE)));
    gate.open();
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(gate.writes(), 1);
    EXPECT_EQ(gate.writes_on_test_thread(), 0);
    EXPECT_EQ(fetch(reopen("dev"), SETMAN_HANDLER_SCREEN_PLANE).plane,
              plane_of(screen_plane(20.0f)));
}

// A caller that answers a value as kept waits for the writer's try of it: a write held keeps the
// wait from saying stored (bounded by its limit, the value still pending), commits made meanwhile
// coalesce into that one write, whose landing ends a second wait; a disk that refuses ends a wait
// at the first try, said as not stored.
TEST_F(SetmanTest, AWaitForTheStoredValueEndsWithItsWritersTry) {
    int32_t handle = open("dev");
    {
        write_gate gate;
        gate.close();
        commit(handle, screen_plane(1.0f));
        ASSERT_TRUE(gate.wait_held());
        EXPECT_EQ(setman_wait_stored(handle, SETMAN_HANDLER_SCREEN_PLANE, 50), SETMAN_ERROR_WRITE_FAILED)
            << "said stored while its write was held";
        for (int i = 2; i <= 5; ++i) commit(handle, screen_plane(static_cast<float>(i)));
        side_call waiter([&] {
            EXPECT_EQ(setman_wait_stored(handle, SETMAN_HANDLER_SCREEN_PLANE, 20000), SETMAN_ERROR_NO_ERROR);
        });
        gate.open();
        ASSERT_TRUE(waiter.finished());
        // The held write had not taken its value yet: it writes the last one, and nothing more.
        EXPECT_EQ(gate.writes(), 1) << "the commits made while the write was held were not coalesced";
    }
    EXPECT_EQ(fetch(reopen("dev"), SETMAN_HANDLER_SCREEN_PLANE).plane, plane_of(screen_plane(5.0f)));

    handle = open("dev");
    unusable_directory blocked(base);
    commit(handle, screen_plane(6.0f));
    EXPECT_EQ(setman_wait_stored(handle, SETMAN_HANDLER_SCREEN_PLANE, 20000), SETMAN_ERROR_WRITE_FAILED);
    // Nothing stored and nothing to store: no wait at all.
    EXPECT_EQ(setman_wait_stored(handle, SETMAN_HANDLER_CALIBRATION, 20000), SETMAN_ERROR_NO_ERROR);
    blocked.mend();
}

// One device's write held: the other device's open, store, commit and fetch, and this device's
// own reads and commits, all finish meanwhile.
TEST_F(SetmanTest, AWriteHeldCostsNoOtherOperationAWait) {
    write_gate gate;
    int32_t slow = open("slow");
    int32_t other = open("other");
    std::vector<uint8_t> data = pattern(64, 7);
    gate.close();
    // The committing thread stands for the slow tracker's command thread.
    side_call slow_set([&] { commit(slow, screen_plane(1.0f)); });
    ASSERT_TRUE(gate.wait_held()) << "no write was held";
    side_call others([&] {
        commit(other, screen_plane(5.0f));
        commit(other, calibration(3, data));
        EXPECT_EQ(fetch(other, SETMAN_HANDLER_SCREEN_PLANE).plane, plane_of(screen_plane(5.0f)));
        EXPECT_TRUE(has_saved_nonzero_calibration_id(other));
        int32_t third = SETMAN_INVALID_HANDLE;
        EXPECT_EQ(setman_open("third", &third), SETMAN_ERROR_NO_ERROR);
        commit(slow, screen_plane(2.0f));
        EXPECT_EQ(fetch(slow, SETMAN_HANDLER_SCREEN_PLANE).plane, plane_of(screen_plane(2.0f)));
    });
    const bool finished_while_held = others.finished();
    gate.open();
    EXPECT_TRUE(finished_while_held) << "an operation waited for the held write";
    EXPECT_TRUE(slow_set.finished());
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(fetch(reopen("slow"), SETMAN_HANDLER_SCREEN_PLANE).plane,
              plane_of(screen_plane(2.0f)));
    EXPECT_EQ(fetch(open("other"), SETMAN_HANDLER_CALIBRATION).data, data);
}

// A removal is the latest change too: made while a write of the same setting is held, it
// returns at once and wins; the file is gone afterwards, not brought back by the write, and a
// removal of what is not stored touches nothing.
TEST_F(SetmanTest, ARemovalIsQueuedLikeAWriteAndTheLatestWins) {
    write_gate gate;
    int32_t handle = open("dev");
    gate.close();
    side_call set([&] { commit(handle, screen_plane(1.0f)); });
    ASSERT_TRUE(gate.wait_held());
    side_call remove([&] {
        EXPECT_EQ(setman_remove(handle, SETMAN_HANDLER_SCREEN_PLANE), SETMAN_ERROR_NO_ERROR);
        EXPECT_EQ(fetch(handle, SETMAN_HANDLER_SCREEN_PLANE).error, SETMAN_ERROR_NOT_VALID);
    });
    const bool finished_while_held = remove.finished();
    gate.open();
    EXPECT_TRUE(finished_while_held) << "the removal waited for the held write";
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(gate.writes(), 1);
    EXPECT_FALSE(exists(file("dev", SETMAN_HANDLER_SCREEN_PLANE)));
    EXPECT_EQ(fetch(reopen("dev"), SETMAN_HANDLER_SCREEN_PLANE).error, SETMAN_ERROR_NOT_VALID);

    // Nothing stored and no file, in this store or the one before.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(setman_remove(open("dev"), SETMAN_HANDLER_SCREEN_PLANE), SETMAN_ERROR_NO_ERROR);
    }
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(gate.writes(), 1);
    EXPECT_EQ(gate.writes_on_test_thread(), 0);
}

// A stop returns only once what was pending is on disk: a new store over the same directory
// reads the last value set.
TEST_F(SetmanTest, AStopWritesWhatIsPending) {
    write_gate gate;
    int32_t handle = open("dev");
    std::vector<uint8_t> data = pattern(2000, 3);
    gate.close();
    side_call set([&] { commit(handle, screen_plane(1.0f)); });
    ASSERT_TRUE(gate.wait_held());
    side_call more([&] {
        commit(handle, screen_plane(9.0f));
        commit(handle, calibration(77, data));
    });
    EXPECT_TRUE(more.finished()) << "a commit waited for the held write";
    side_call stop([] { setman_stop(); });
    gate.open();
    ASSERT_TRUE(stop.finished());
    // Read straight from the files: the stop, not a later flush or init, put them there.
    setman_value_t loaded{};
    const setman_handler_t &plane_handler = *setman_handler(SETMAN_HANDLER_SCREEN_PLANE);
    const std::string plane_file = read_file(file("dev", SETMAN_HANDLER_SCREEN_PLANE));
    ASSERT_EQ(setman_file_decode(plane_handler,
                                 {reinterpret_cast<const uint8_t *>(plane_file.data()),
                                  plane_file.size()},
                                 loaded),
              setman_decode_t::accepted);
    EXPECT_EQ(plane_of(loaded), plane_of(screen_plane(9.0f)));
    EXPECT_EQ(read_file(file("dev", SETMAN_HANDLER_CALIBRATION)).size(), 16u + data.size());

    int32_t again = reopen("dev");
    EXPECT_EQ(fetch(again, SETMAN_HANDLER_SCREEN_PLANE).plane, plane_of(screen_plane(9.0f)));
    EXPECT_EQ(fetch(again, SETMAN_HANDLER_CALIBRATION).data, data);
}

// The daemon's stop signals go to its main thread: the writer, started here by a thread that
// takes them, blocks them, and says what it is in the thread list.
TEST_F(SetmanTest, TheWriterBlocksTheStopSignals) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &previous), 0);
    setman_stop();
    commit(open("dev"), screen_plane(1.0f));
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    int writers = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (read_file(task.path() / "comm") != "setman_writer\n") {
            continue;
        }
        ++writers;
        const std::string status = read_file(task.path() / "status");
        const size_t at = status.find("SigBlk:");
        ASSERT_NE(at, std::string::npos);
        const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
        for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
            EXPECT_NE(blocked & (1ull << (signal - 1)), 0u) << "signal " << signal;
        }
    }
    EXPECT_EQ(writers, 1);
}

// The screen plane a fresh store over the same base reads for `device` (empty when none).
std::vector<float> plane_on_disk(const std::string &base, const std::string &device) {
    const std::string path = base + "/" + device + "/screenplane.setpm";
    if (!exists(path)) {
        return {};
    }
    const std::string bytes = read_file(path);
    setman_value_t loaded{};
    if (setman_file_decode(*setman_handler(SETMAN_HANDLER_SCREEN_PLANE),
                           {reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()},
                           loaded) != setman_decode_t::accepted) {
        return {};
    }
    return plane_of(loaded);
}

// An entry goes back to the store once its device closed it and what it had pending landed, so
// the store serves any number of devices one after another. A device that comes back reads its
// files again; one that comes back while its write still fails gets its entry, with the value
// it was answered, again. Entries kept for writes not landed are not given to others: past them
// an open is refused, never served with a value that would not be kept.
TEST_F(SetmanTest, AClosedEntryIsGivenBackOnceItsWritesLanded) {
    retry_interval interval(3600000ms); // only the passes the test asks for
    for (int i = 0; i < 3 * SETMAN_MAX_DEVICES; ++i) {
        const int32_t handle = open("serial" + std::to_string(i));
        commit(handle, screen_plane(float(i)));
        ASSERT_EQ(setman_close(handle), SETMAN_ERROR_NO_ERROR);
        EXPECT_EQ(fetch(handle, SETMAN_HANDLER_SCREEN_PLANE).error, SETMAN_ERROR_NOT_OPEN);
        EXPECT_EQ(setman_close(handle), SETMAN_ERROR_NOT_OPEN) << "closed twice";
    }
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_FALSE(log.has(PLATMOD_LOG_LEVEL_ERROR, "No free settings entry"));
    for (int i = 0; i < 3 * SETMAN_MAX_DEVICES; ++i) {
        const std::string device = "serial" + std::to_string(i);
        EXPECT_EQ(plane_on_disk(base, device), plane_of(screen_plane(float(i)))) << device;
    }
    // Back after its entry went to others: what its files hold now, not what memory once held.
    write_file(file("serial0", SETMAN_HANDLER_SCREEN_PLANE), [] {
        const setman_value_t value = screen_plane(777.0f);
        const setman_file_pieces_t pieces =
            setman_file_encode(*setman_handler(SETMAN_HANDLER_SCREEN_PLANE), value);
        std::string bytes(reinterpret_cast<const char *>(pieces.head.data()), pieces.head_size);
        bytes.append(reinterpret_cast<const char *>(pieces.tail.data()), pieces.tail.size());
        return bytes;
    }());
    int32_t back = open("serial0");
    EXPECT_EQ(fetch(back, SETMAN_HANDLER_SCREEN_PLANE).plane, plane_of(screen_plane(777.0f)));
    // Two holders of one name (a device set up again before the old one closed): the entry
    // stays until both closed.
    EXPECT_EQ(open("serial0"), back);
    ASSERT_EQ(setman_close(back), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(fetch(back, SETMAN_HANDLER_SCREEN_PLANE).error, SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_close(back), SETMAN_ERROR_NO_ERROR);

    const int32_t stuck = open("stuck");
    commit(stuck, screen_plane(1.0f));
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    {
        unusable_directory broken(base + "/stuck");
        commit(stuck, screen_plane(2.0f));
        ASSERT_EQ(setman_flush(), SETMAN_ERROR_WRITE_FAILED);
        ASSERT_EQ(setman_close(stuck), SETMAN_ERROR_NO_ERROR);
        std::vector<int32_t> held;
        for (int i = 0; i < SETMAN_MAX_DEVICES - 1; ++i) {
            held.push_back(open("held" + std::to_string(i)));
            EXPECT_NE(held.back(), stuck) << "an entry with a write pending was given away";
        }
        int32_t handle = 5;
        EXPECT_EQ(setman_open("late", &handle), SETMAN_ERROR_NO_FREE_ENTRY);
        EXPECT_EQ(handle, SETMAN_INVALID_HANDLE);
        EXPECT_TRUE(log.has(PLATMOD_LOG_LEVEL_ERROR, "No free settings entry for device late"));
        EXPECT_EQ(setman_flush(), SETMAN_ERROR_WRITE_FAILED)
            << "a closed entry's failure is still told";
        // Back while the write still fails: the value it was answered, not the file's.
        EXPECT_EQ(open("stuck"), stuck);
        EXPECT_EQ(fetch(stuck, SETMAN_HANDLER_SCREEN_PLANE).plane, plane_of(screen_plane(2.0f)));
        ASSERT_EQ(setman_close(stuck), SETMAN_ERROR_NO_ERROR);
        for (int32_t h : held) {
            ASSERT_EQ(setman_close(h), SETMAN_ERROR_NO_ERROR);
        }
        broken.mend();
    }
    setman_stop(); // the last try lands the pending write
    EXPECT_EQ(plane_on_disk(base, "stuck"), plane_of(screen_plane(2.0f)));
    // Every entry was given back: a whole table of new names opens.
    for (int i = 0; i < SETMAN_MAX_DEVICES; ++i) {
        open("new" + std::to_string(i));
    }
}

// The storage directory removed while the store runs is made again (0755) by the next write, as
// a device directory is; a link put at its name is never followed, so nothing lands where it
// leads.
TEST_F(SetmanTest, AStorageDirectoryRemovedIsMadeAgainByTheNextWrite) {
    retry_interval interval(3600000ms);
    const int32_t handle = open("device");
    commit(handle, screen_plane(1.0f));
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);

    std::filesystem::remove_all(base);
    commit(handle, screen_plane(2.0f));
    EXPECT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR) << "one pass did not land it";
    struct stat status {};
    ASSERT_EQ(lstat(base.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0755u & ~mask);
    EXPECT_EQ(plane_on_disk(base, "device"), plane_of(screen_plane(2.0f)));

    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    std::filesystem::remove_all(base);
    ASSERT_EQ(symlink(elsewhere.c_str(), base.c_str()), 0);
    commit(handle, screen_plane(3.0f));
    EXPECT_EQ(setman_flush(), SETMAN_ERROR_WRITE_FAILED);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // The link gone, the value answered lands all the same.
    ASSERT_EQ(unlink(base.c_str()), 0);
    setman_stop();
    EXPECT_EQ(plane_on_disk(base, "device"), plane_of(screen_plane(3.0f)));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

} // namespace
