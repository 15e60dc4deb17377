// Settings store: file bytes, reload, the committed/pending slots, handles, entries and the base.
#include "setman_fixture.h"
#include "tests/runtime/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

namespace {

using namespace setman_test;
using runtime_test::exists;
using runtime_test::is_directory;
using runtime_test::read_file;
using runtime_test::write_file;

std::string bytes_of(std::initializer_list<uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string text_of(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(SetmanTest, GoldenFilesAndModes) {
    mode_t previous = umask(0);
    int32_t handle = open("KX9Q1ABC");
    std::vector<uint8_t> data = pattern(100, 0);
    setman_value_t cal = calibration(7, data);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &cal), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    setman_value_t plane = screen_plane(1.0f);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_SCREEN_PLANE, &plane), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_SCREEN_PLANE), SETMAN_ERROR_NO_ERROR);
    // The writer makes the files; they must land while the umask still lets every bit through.
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    umask(previous);

    std::string calibration_file = read_file(base + "/KX9Q1ABC/calibration.setpm");
    EXPECT_EQ(calibration_file.size(), 116u);
    EXPECT_EQ(calibration_file, bytes_of({4, 0, 0, 0, 1, 0, 0, 0, 0x68, 0, 0, 0, 7, 0, 0, 0}) +
                                    text_of(data));

    std::string plane_file = read_file(base + "/KX9Q1ABC/screenplane.setpm");
    ASSERT_EQ(plane_file.size(), 48u);
    EXPECT_EQ(plane_file.substr(0, 12), bytes_of({4, 0, 0, 0, 1, 0, 0, 0, 36, 0, 0, 0}));
    EXPECT_EQ(std::memcmp(plane_file.data() + 12, plane.u.screen_plane, 36), 0);

    struct stat status {};
    ASSERT_EQ(lstat((base + "/KX9Q1ABC").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat((base + "/KX9Q1ABC/calibration.setpm").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_FALSE(exists(base + "/KX9Q1ABC/calibration.setpm.tmp"));
}

TEST_F(SetmanTest, ReloadInFreshStore) {
    int32_t handle = open("KX9Q1ABC");
    std::vector<uint8_t> data = pattern(3000, 9);
    setman_value_t cal = calibration(0xA1B2C3D4, data);
    setman_value_t plane = screen_plane(-4.5f);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &cal), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_SCREEN_PLANE, &plane), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_SCREEN_PLANE), SETMAN_ERROR_NO_ERROR);

    int32_t again = reopen("KX9Q1ABC");
    fetched_t got = fetch(again, SETMAN_HANDLER_CALIBRATION);
    ASSERT_EQ(got.error, SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(got.id, 0xA1B2C3D4u);
    EXPECT_EQ(got.data, data);
    EXPECT_TRUE(has_saved_nonzero_calibration_id(again));
    got = fetch(again, SETMAN_HANDLER_SCREEN_PLANE);
    ASSERT_EQ(got.error, SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(got.plane, plane_of(plane));

    // An empty calibration with id 0 round-trips too, and counts as no saved calibration.
    std::vector<uint8_t> none;
    setman_value_t cleared = calibration(0, none);
    ASSERT_EQ(setman_store(again, SETMAN_HANDLER_CALIBRATION, &cleared), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(again, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(read_file(file("KX9Q1ABC", SETMAN_HANDLER_CALIBRATION)).size(), 16u);
    int32_t third = reopen("KX9Q1ABC");
    got = fetch(third, SETMAN_HANDLER_CALIBRATION);
    ASSERT_EQ(got.error, SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(got.id, 0u);
    EXPECT_TRUE(got.data.empty());
    EXPECT_FALSE(has_saved_nonzero_calibration_id(third));
}

TEST_F(SetmanTest, StoreWithoutCommitKeepsTheCommittedValue) {
    int32_t handle = open("dev");
    std::vector<uint8_t> first = pattern(10, 1), second = pattern(20, 2);
    setman_value_t a = calibration(1, first), b = calibration(2, second);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &a), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &b), SETMAN_ERROR_NO_ERROR);

    fetched_t got = fetch(handle, SETMAN_HANDLER_CALIBRATION);
    EXPECT_EQ(got.id, 1u);
    EXPECT_EQ(got.data, first);
    EXPECT_EQ(fetch(reopen("dev"), SETMAN_HANDLER_CALIBRATION).id, 1u);

    // Nothing stored at all: not valid, in memory and after a reload.
    EXPECT_EQ(fetch(open("other"), SETMAN_HANDLER_SCREEN_PLANE).error, SETMAN_ERROR_NOT_VALID);
}

// A second commit with nothing stored in between must not bring back the value before the
// first commit (the pending slot holds it after the slots swapped).
TEST_F(SetmanTest, CommitWithNothingStoredChangesNothing) {
    int32_t handle = open("dev");
    EXPECT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(fetch(handle, SETMAN_HANDLER_CALIBRATION).error, SETMAN_ERROR_NOT_VALID);
    EXPECT_FALSE(exists(file("dev", SETMAN_HANDLER_CALIBRATION)));

    std::vector<uint8_t> first = pattern(10, 1), second = pattern(20, 2);
    setman_value_t a = calibration(1, first), b = calibration(2, second);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &a), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &b), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(fetch(handle, SETMAN_HANDLER_CALIBRATION).id, 2u);
    EXPECT_EQ(fetch(reopen("dev"), SETMAN_HANDLER_CALIBRATION).id, 2u);
}

TEST_F(SetmanTest, FetchAfterRemove) {
    int32_t handle = open("dev");
    std::vector<uint8_t> data = pattern(10, 1);
    setman_value_t cal = calibration(5, data);
    setman_value_t plane = screen_plane(2.0f);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &cal), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_SCREEN_PLANE, &plane), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_SCREEN_PLANE), SETMAN_ERROR_NO_ERROR);

    EXPECT_EQ(setman_remove(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(fetch(handle, SETMAN_HANDLER_CALIBRATION).error, SETMAN_ERROR_NOT_VALID);
    EXPECT_FALSE(has_saved_nonzero_calibration_id(handle));
    EXPECT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_FALSE(exists(file("dev", SETMAN_HANDLER_CALIBRATION)));
    // The other setting is untouched; removing again (no file) is still success.
    EXPECT_EQ(fetch(handle, SETMAN_HANDLER_SCREEN_PLANE).error, SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(setman_remove(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);

    int32_t again = reopen("dev");
    EXPECT_EQ(fetch(again, SETMAN_HANDLER_CALIBRATION).error, SETMAN_ERROR_NOT_VALID);
    EXPECT_EQ(fetch(again, SETMAN_HANDLER_SCREEN_PLANE).plane, plane_of(plane));
}

// The fetched calibration is the caller's: the next store and commit free the slot's bytes,
// which the fetched value must not share (AddressSanitizer sees a shared pointer here).
TEST_F(SetmanTest, FetchHandsOutACopy) {
    int32_t handle = open("dev");
    std::vector<uint8_t> first = pattern(64, 1), second = pattern(64, 2), third = pattern(64, 3);
    setman_value_t a = calibration(1, first), b = calibration(2, second), c = calibration(3, third);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &a), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    setman_value_t out{};
    ASSERT_EQ(setman_fetch(handle, SETMAN_HANDLER_CALIBRATION, &out), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &b), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &c), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(out.u.calibration.size, 64u);
    EXPECT_EQ(std::vector<uint8_t>(out.u.calibration.data, out.u.calibration.data + 64), first);
    setman_value_free(&out);
    EXPECT_EQ(out.u.calibration.data, nullptr);
    setman_value_free(&out);
    // The store kept its own copy of what was handed in, too.
    std::fill(third.begin(), third.end(), 0);
    EXPECT_EQ(fetch(handle, SETMAN_HANDLER_CALIBRATION).data, pattern(64, 3));
}

TEST_F(SetmanTest, ArgumentsAndHandles) {
    int32_t handle = open("dev");
    std::vector<uint8_t> data = pattern(8, 0);
    setman_value_t cal = calibration(1, data);
    setman_value_t out{};
    for (int32_t bad : {SETMAN_INVALID_HANDLE, 1, SETMAN_MAX_DEVICES, 1000}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(setman_store(bad, SETMAN_HANDLER_CALIBRATION, &cal), SETMAN_ERROR_NOT_OPEN);
        EXPECT_EQ(setman_commit(bad, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NOT_OPEN);
        EXPECT_EQ(setman_fetch(bad, SETMAN_HANDLER_CALIBRATION, &out), SETMAN_ERROR_NOT_OPEN);
        EXPECT_EQ(setman_remove(bad, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NOT_OPEN);
        EXPECT_FALSE(has_saved_nonzero_calibration_id(bad));
    }

    auto unknown = static_cast<setman_handler_id_t>(SETMAN_HANDLER_COUNT);
    setman_value_t oversized = cal;
    oversized.u.calibration.size = SETMAN_MAX_CALIBRATION_BYTES + 1;
    setman_value_t missing_data = cal;
    missing_data.u.calibration.data = nullptr;
    setman_value_t plane = screen_plane(0.0f);
    struct row {
        const char *what;
        setman_handler_id_t handler;
        const setman_value_t *value;
    };
    const row rows[] = {
        {"unknown handler", unknown, &cal},
        {"null value", SETMAN_HANDLER_CALIBRATION, nullptr},
        {"value of the other handler", SETMAN_HANDLER_CALIBRATION, &plane},
        {"calibration that cannot be loaded again", SETMAN_HANDLER_CALIBRATION, &oversized},
        {"size without data", SETMAN_HANDLER_CALIBRATION, &missing_data},
    };
    for (const row &r : rows) {
        EXPECT_EQ(setman_store(handle, r.handler, r.value), SETMAN_ERROR_INVALID_ARGUMENT)
            << r.what;
    }
    EXPECT_EQ(setman_commit(handle, unknown), SETMAN_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(setman_fetch(handle, unknown, &out), SETMAN_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(setman_fetch(handle, SETMAN_HANDLER_CALIBRATION, nullptr),
              SETMAN_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(setman_remove(handle, unknown), SETMAN_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(setman_open("dev", nullptr), SETMAN_ERROR_INVALID_ARGUMENT);
    int32_t none = 0;
    EXPECT_EQ(setman_open(nullptr, &none), SETMAN_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(none, SETMAN_INVALID_HANDLE);
    // None of the refusals stored anything.
    EXPECT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(fetch(handle, SETMAN_HANDLER_CALIBRATION).error, SETMAN_ERROR_NOT_VALID);
}

TEST_F(SetmanTest, EntriesAreReusedByNameAndCut) {
    int32_t handle = open("SAME");
    std::vector<uint8_t> data = pattern(8, 0);
    setman_value_t cal = calibration(4, data);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &cal), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    // A second open finds the entry and keeps its memory; the file is not read again.
    std::remove(file("SAME", SETMAN_HANDLER_CALIBRATION).c_str());
    EXPECT_EQ(open("SAME"), handle);
    EXPECT_EQ(fetch(handle, SETMAN_HANDLER_CALIBRATION).id, 4u);

    // Names are cut to 19 characters for the entry and for its directory alike.
    int32_t long_name = open("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_NE(long_name, handle);
    EXPECT_EQ(open("ABCDEFGHIJKLMNOPQRS-other"), long_name);
    EXPECT_TRUE(is_directory(base + "/ABCDEFGHIJKLMNOPQRS"));
    EXPECT_FALSE(exists(base + "/ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
}

// Without storage, memory is the only copy of what a tracker was told: a tracker that leaves and
// comes back (a replug) finds its values again rather than an empty entry, whose "nothing stored"
// would make the set-up clear the calibration the tracker holds. Entries run out as with a disk:
// once all are taken, a new name takes the one given back first and the old values go.
TEST_F(SetmanTest, WithoutStorageAReturningDeviceKeepsItsValues) {
    std::vector<uint8_t> data = pattern(6, 3);
    setman_value_t cal = calibration(20896, data);
    const setman_value_t plane = screen_plane(5.0f);
    for (const char *no_base : {static_cast<const char *>(nullptr), ""}) {
        ASSERT_EQ(setman_init(no_base), SETMAN_ERROR_NO_ERROR);
        int32_t handle = open("KX9Q1-SIM-0001");
        ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &cal), SETMAN_ERROR_NO_ERROR);
        ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
        ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_SCREEN_PLANE, &plane), SETMAN_ERROR_NO_ERROR);
        ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_SCREEN_PLANE), SETMAN_ERROR_NO_ERROR);
        ASSERT_EQ(setman_close(handle), SETMAN_ERROR_NO_ERROR);
        // Another tracker arrives meanwhile: the free entries come first.
        const int32_t other = open("KX9Q1-SIM-0002");
        EXPECT_NE(other, handle);
        EXPECT_EQ(open("KX9Q1-SIM-0001"), handle);
        EXPECT_EQ(fetch(handle, SETMAN_HANDLER_CALIBRATION).data, data) << (no_base ? "empty base" : "no base");
        EXPECT_EQ(fetch(handle, SETMAN_HANDLER_SCREEN_PLANE).error, SETMAN_ERROR_NO_ERROR);
    }
}

TEST_F(SetmanTest, TwentyOneDevices) {
    std::vector<int32_t> handles;
    for (int i = 0; i < SETMAN_MAX_DEVICES; ++i) {
        handles.push_back(open("device" + std::to_string(i)));
        EXPECT_EQ(handles.back(), i);
    }
    int32_t handle = 5;
    EXPECT_EQ(setman_open("device20", &handle), SETMAN_ERROR_NO_FREE_ENTRY);
    EXPECT_EQ(handle, SETMAN_INVALID_HANDLE);
    EXPECT_FALSE(exists(base + "/device20"));
    EXPECT_TRUE(log.has(PLATMOD_LOG_LEVEL_ERROR, "device20"));
    // Known names still open; a new store has room again.
    EXPECT_EQ(open("device7"), 7);
    EXPECT_EQ(reopen("device20"), 0);
}

TEST_F(SetmanTest, BaseDirectory) {
    runtime_test::scratch_dir cwd;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);

    // No base, or an empty one (the runtime's when its storage cannot be used): values live in
    // memory, are set, fetched and removed there, and nothing is written anywhere, least of all
    // in the current directory.
    std::vector<uint8_t> data = pattern(4, 0);
    setman_value_t cal = calibration(3, data);
    int32_t handle = SETMAN_INVALID_HANDLE;
    for (const char *no_base : {static_cast<const char *>(nullptr), ""}) {
        const std::string name = no_base == nullptr ? "here" : "here-empty";
        EXPECT_EQ(setman_init(no_base), SETMAN_ERROR_NO_ERROR) << name;
        handle = open(name);
        ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &cal), SETMAN_ERROR_NO_ERROR) << name;
        EXPECT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR) << name;
        EXPECT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR) << name;
        EXPECT_EQ(fetch(handle, SETMAN_HANDLER_CALIBRATION).data, data) << name;
        EXPECT_TRUE(has_saved_nonzero_calibration_id(handle)) << name;
        const setman_value_t plane = screen_plane(2.0f);
        ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_SCREEN_PLANE, &plane), SETMAN_ERROR_NO_ERROR);
        EXPECT_EQ(setman_commit(handle, SETMAN_HANDLER_SCREEN_PLANE), SETMAN_ERROR_NO_ERROR);
        EXPECT_EQ(setman_remove(handle, SETMAN_HANDLER_SCREEN_PLANE), SETMAN_ERROR_NO_ERROR);
        EXPECT_EQ(fetch(handle, SETMAN_HANDLER_SCREEN_PLANE).error, SETMAN_ERROR_NOT_VALID);
        setman_stop();
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << name << ": written in the current directory";
        EXPECT_FALSE(exists(base + "/" + name)) << name;
    }

    // A trailing slash is kept single; a missing last component is made.
    EXPECT_EQ(setman_init((dir / "made/").c_str()), SETMAN_ERROR_NO_ERROR);
    handle = open("dev");
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &cal), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_TRUE(exists(dir / "made/dev/calibration.setpm"));

    // Neither a file, a link nor a missing parent serves as base; the entries are emptied anyway.
    write_file(dir / "plain", "x");
    ASSERT_EQ(symlink((dir / "made").c_str(), (dir / "link").c_str()), 0);
    for (const std::string &bad : {dir / "plain", dir / "link", dir / "missing/deeper"}) {
        EXPECT_EQ(setman_init(bad.c_str()), SETMAN_ERROR_DIRECTORY) << bad;
        EXPECT_EQ(fetch(handle, SETMAN_HANDLER_CALIBRATION).error, SETMAN_ERROR_NOT_OPEN);
    }

    // A base of 4095 characters or more is not used, and nothing takes its place.
    std::string deep = runtime_test::make_directory_of_length(dir / "deep", SETMAN_BASE_PATH_MAX);
    ASSERT_TRUE(is_directory(deep));
    EXPECT_EQ(setman_init(deep.c_str()), SETMAN_ERROR_DIRECTORY);
    handle = open("fallback");
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &cal), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    EXPECT_FALSE(exists(cwd / "fallback"));
    EXPECT_FALSE(exists(deep + "/fallback"));

    ASSERT_EQ(chdir(previous), 0);
}

// A directory the store may not write: the writer says so, a flush reports it and the value
// stays committed in memory. Root writes anywhere, so the store runs in a child as an
// unprivileged user.
TEST_F(SetmanTest, CommitInAReadOnlyDirectory) {
    std::vector<uint8_t> old_data = pattern(10, 1), new_data = pattern(30, 2);
    setman_value_t old_value = calibration(1, old_data), new_value = calibration(2, new_data);
    int32_t handle = open("dev");
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &old_value), SETMAN_ERROR_NO_ERROR);
    ASSERT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    // The child is forked without exec: the writer thread must not be running (nor holding a
    // lock) when it is.
    setman_stop();
    std::string stored = read_file(file("dev", SETMAN_HANDLER_CALIBRATION));
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    if (getuid() != 0) {
        ASSERT_EQ(chmod((base + "/dev").c_str(), 0555), 0);
    }

    runtime_test::child_process child;
    runtime_test::child_options options;
    options.program = "/bin/false"; // never reached: the check runs in the forked child
    options.stdin_from_pipe = false;
    options.prepare = [&]() -> bool {
        auto say = [](const std::string &text) {
            (void)!write(STDOUT_FILENO, text.data(), text.size());
        };
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            say("cannot drop privileges\n");
            _exit(2);
        }
        log_collector child_log;
        setman_set_log(&log_collector::hook, &child_log);
        int32_t child_handle = SETMAN_INVALID_HANDLE;
        setman_init(base.c_str());
        setman_open("dev", &child_handle);
        fetched_t loaded = fetch(child_handle, SETMAN_HANDLER_CALIBRATION);
        setman_store(child_handle, SETMAN_HANDLER_CALIBRATION, &new_value);
        setman_error_t commit = setman_commit(child_handle, SETMAN_HANDLER_CALIBRATION);
        setman_error_t flush = setman_flush();
        fetched_t after = fetch(child_handle, SETMAN_HANDLER_CALIBRATION);
        bool logged = child_log.has(PLATMOD_LOG_LEVEL_WARNING, "could not be written");
        say("loaded " + std::to_string(loaded.id) + " commit " + setman_error_name(commit) +
            " flush " + setman_error_name(flush) + " fetched " + std::to_string(after.id) +
            " logged " + std::to_string(logged) + "\n");
        _exit(loaded.id == 1 && commit == SETMAN_ERROR_NO_ERROR &&
                      flush == SETMAN_ERROR_WRITE_FAILED && after.id == 2 &&
                      after.data == new_data && logged
                  ? 0
                  : 1);
    };
    ASSERT_TRUE(child.start(options));
    std::optional<int> status = child.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.out();
    chmod((base + "/dev").c_str(), 0755);
    EXPECT_EQ(read_file(file("dev", SETMAN_HANDLER_CALIBRATION)), stored);
    EXPECT_FALSE(exists(file("dev", SETMAN_HANDLER_CALIBRATION) + ".tmp"));
}

TEST(SetmanErrors, EveryErrorHasItsName) {
    struct row {
        setman_error_t error;
        const char *name;
    };
    const row rows[] = {
        {SETMAN_ERROR_NO_ERROR, "SETMAN_ERROR_NO_ERROR"},
        {SETMAN_ERROR_DIRECTORY, "SETMAN_ERROR_DIRECTORY"},
        {SETMAN_ERROR_NOT_OPEN, "SETMAN_ERROR_NOT_OPEN"},
        {SETMAN_ERROR_WRITE_FAILED, "SETMAN_ERROR_WRITE_FAILED"},
        {SETMAN_ERROR_NO_FREE_ENTRY, "SETMAN_ERROR_NO_FREE_ENTRY"},
        {SETMAN_ERROR_NOT_VALID, "SETMAN_ERROR_NOT_VALID"},
        {SETMAN_ERROR_NO_MEMORY, "SETMAN_ERROR_NO_MEMORY"},
        {SETMAN_ERROR_INVALID_ARGUMENT, "SETMAN_ERROR_INVALID_ARGUMENT"},
        {static_cast<setman_error_t>(3), "SETMAN_ERROR_UNKNOWN"},
    };
    for (const row &r : rows) {
        EXPECT_STREQ(setman_error_name(r.error), r.name);
    }
    EXPECT_EQ(SETMAN_ERROR_NOT_OPEN, 2);
    EXPECT_EQ(SETMAN_ERROR_NO_FREE_ENTRY, 7);
    EXPECT_EQ(SETMAN_ERROR_NOT_VALID, 8);
    EXPECT_EQ(SETMAN_ERROR_NO_MEMORY, 12);
}

} // namespace
