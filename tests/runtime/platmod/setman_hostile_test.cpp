// Settings store against planted files, links and device names: nothing invalid is loaded, and
// nothing is read or written outside the device directory.
#include "setman_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace {

using namespace setman_test;
using runtime_test::exists;
using runtime_test::read_file;
using runtime_test::write_file;

// Plants settings files, links, other file types and device names under a scratch base, then opens
// a fresh store over it and checks what loads, what is logged and what the filesystem holds
// afterwards. Files are built field by field with little-endian four-byte lengths, so each row
// breaks one rule of the format and nothing else. Each test clears what the previous row planted
// before planting its own, because load() reinitialises the store over the same base and would
// otherwise see leftovers.
std::string le32(uint32_t value) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) {
        // Lowest byte first: le32(0x0102) gives the bytes 02 01 00 00, and the cast keeps only the
        // low eight bits of each shifted value.
        out.push_back(static_cast<char>(value >> shift));
    }
    return out;
}

// A settings file built field by field: header length, header, payload length, payload.
std::string settings_file(const std::string &header, const std::string &payload) {
    // For valid_calibration this gives 4 + 4 + 4 + 24 = 36 bytes: header length 4, the version
    // header, payload length 24, then the payload.
    return le32(static_cast<uint32_t>(header.size())) + header +
           le32(static_cast<uint32_t>(payload.size())) + payload;
}

// The rows below expect only the first header byte to act as the version: a five-byte header
// starting with byte 1 still loads.
const std::string version1 = le32(1);

std::string calibration_payload(size_t data_bytes) {
    // A four-byte id of 42 comes before the data, so a calibration payload under four bytes cannot
    // hold the id and is refused.
    return le32(42) + std::string(data_bytes, 'c');
}

const std::string valid_calibration = settings_file(version1, calibration_payload(20));
// A screen plane payload is expected to be exactly 36 bytes; the row with 35 is refused.
const std::string valid_plane = settings_file(version1, std::string(36, '\x01'));

class SetmanHostileTest : public SetmanTest {
protected:
    std::string device_dir() const { return base + "/dev"; }
    std::string calibration_path() const { return file("dev", SETMAN_HANDLER_CALIBRATION); }
    std::string plane_path() const { return file("dev", SETMAN_HANDLER_SCREEN_PLANE); }
    void plant_device_dir() const { ASSERT_EQ(mkdir(device_dir().c_str(), 0755), 0); }
    // Removes whatever a row planted at the device directory (a link itself, not its target).
    void clear_device_dir() const { std::filesystem::remove_all(device_dir()); }

    // A fresh store opens "dev" and reports whether each setting was loaded.
    std::pair<bool, bool> load() {
        // Reinitialising drops what the store held in memory, so only what is on disk can be
        // fetched.
        int32_t handle = reopen("dev");
        return {fetch(handle, SETMAN_HANDLER_CALIBRATION).error == SETMAN_ERROR_NO_ERROR,
                fetch(handle, SETMAN_HANDLER_SCREEN_PLANE).error == SETMAN_ERROR_NO_ERROR};
    }
};

TEST_F(SetmanHostileTest, PlantedFilesAreNotLoaded) {
    // One version byte and 0x100000 zeros make 0x100001 bytes, so the whole string is one over the
    // header limit and substr(0, 0x100000) sits exactly at it.
    std::string big_header = std::string(1, '\x01') + std::string(0x100000, '\0');
    struct row {
        const char *what;
        setman_handler_id_t handler;
        std::string bytes;
        bool loaded;
    };
    // In "declared lengths of a huge file" the payload length says 0xffffffff while 8 bytes
    // follow, and in "header length past the end" the header length says 0xfffffff0 while 8 bytes
    // follow.
    const row rows[] = {
        {"valid calibration", SETMAN_HANDLER_CALIBRATION, valid_calibration, true},
        {"valid screen plane", SETMAN_HANDLER_SCREEN_PLANE, valid_plane, true},
        {"longer header with version byte 1", SETMAN_HANDLER_CALIBRATION,
         settings_file("\x01xyzw", calibration_payload(3)), true},
        {"header at the limit", SETMAN_HANDLER_CALIBRATION,
         settings_file(big_header.substr(0, 0x100000), calibration_payload(0)), true},
        {"one byte more than H + P + 8", SETMAN_HANDLER_CALIBRATION, valid_calibration + "x",
         false},
        {"header length 0x100001", SETMAN_HANDLER_CALIBRATION,
         settings_file(big_header, calibration_payload(0)), false},
        {"payload length 0x1000001", SETMAN_HANDLER_CALIBRATION,
         settings_file(version1, calibration_payload(0x1000001 - 4)), false},
        {"header length 0", SETMAN_HANDLER_CALIBRATION,
         settings_file("", calibration_payload(8)), false},
        {"version 2", SETMAN_HANDLER_CALIBRATION, settings_file(le32(2), calibration_payload(8)),
         false},
        {"calibration payload of 3 bytes", SETMAN_HANDLER_CALIBRATION,
         settings_file(version1, "abc"), false},
        {"screen plane payload of 35 bytes", SETMAN_HANDLER_SCREEN_PLANE,
         settings_file(version1, std::string(35, '\x01')), false},
        {"declared lengths of a huge file", SETMAN_HANDLER_CALIBRATION,
         le32(4) + version1 + le32(0xffffffff) + calibration_payload(4), false},
        {"header length past the end", SETMAN_HANDLER_CALIBRATION,
         le32(0xfffffff0) + version1 + le32(4), false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Both files go and the directory is made again (mkdir fails harmlessly once it exists),
        // so only this row's file is on disk.
        std::remove(calibration_path().c_str());
        std::remove(plane_path().c_str());
        mkdir(device_dir().c_str(), 0755);
        write_file(file("dev", r.handler), r.bytes);
        auto [calibration_loaded, plane_loaded] = load();
        EXPECT_EQ(r.handler == SETMAN_HANDLER_CALIBRATION ? calibration_loaded : plane_loaded,
                  r.loaded);
        // Refused files log a "not valid" warning and loaded ones log none; clearing the log keeps
        // the next row's check to its own lines.
        EXPECT_EQ(log.has(PLATMOD_LOG_LEVEL_WARNING, "not valid"), !r.loaded);
        log.clear();
    }
}

TEST_F(SetmanHostileTest, EveryCutOfAValidFileIsRefused) {
    for (setman_handler_id_t handler : {SETMAN_HANDLER_CALIBRATION, SETMAN_HANDLER_SCREEN_PLANE}) {
        const std::string &whole =
            handler == SETMAN_HANDLER_CALIBRATION ? valid_calibration : valid_plane;
        mkdir(device_dir().c_str(), 0755);
        // Every prefix, from the empty file up to one byte short, is tried; for the calibration
        // that is lengths 0 to 35.
        for (size_t length = 0; length < whole.size(); ++length) {
            write_file(file("dev", handler), whole.substr(0, length));
            auto [calibration_loaded, plane_loaded] = load();
            // The other handler's file is never present here, so neither setting may load.
            EXPECT_FALSE(calibration_loaded || plane_loaded) << handler << " cut at " << length;
        }
        // Removing the file keeps a valid calibration from being seen during the screen plane
        // round.
        std::remove(file("dev", handler).c_str());
    }
}

TEST_F(SetmanHostileTest, OnlyRegularFilesInARealDirectoryAreRead) {
    // A valid pair elsewhere, for links to point at.
    std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    write_file(elsewhere + "/calibration.setpm", valid_calibration);
    write_file(elsewhere + "/screenplane.setpm", valid_plane);

    struct row {
        const char *what;
        std::function<void()> plant;
    };
    const row rows[] = {
        {"FIFO",
         [&] {
             plant_device_dir();
             ASSERT_EQ(mkfifo(calibration_path().c_str(), 0644), 0);
         }},
        {"directory",
         [&] {
             plant_device_dir();
             ASSERT_EQ(mkdir(calibration_path().c_str(), 0755), 0);
         }},
        {"link at the file",
         [&] {
             plant_device_dir();
             std::string target = elsewhere + "/calibration.setpm";
             ASSERT_EQ(symlink(target.c_str(), calibration_path().c_str()), 0);
         }},
        {"link at the device directory",
         [&] { ASSERT_EQ(symlink(elsewhere.c_str(), device_dir().c_str()), 0); }},
        {"temporary file a killed writer left",
         [&] {
             plant_device_dir();
             write_file(calibration_path() + ".tmp", valid_calibration);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The link itself is removed, not its target, so elsewhere keeps its valid pair for later
        // rows.
        clear_device_dir();
        r.plant();
        auto [calibration_loaded, plane_loaded] = load();
        EXPECT_FALSE(calibration_loaded);
        EXPECT_FALSE(plane_loaded);
        // A temporary file left at the calibration's name is expected to be gone after loading;
        // through a linked directory this name points into elsewhere, where no such file is made.
        EXPECT_FALSE(exists(calibration_path() + ".tmp"));
    }

    // Through a linked device directory nothing is written or removed either.
    clear_device_dir();
    ASSERT_EQ(symlink(elsewhere.c_str(), device_dir().c_str()), 0);
    int32_t handle = reopen("dev");
    std::vector<uint8_t> data = pattern(10, 0);
    setman_value_t cal = calibration(9, data);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &cal), SETMAN_ERROR_NO_ERROR);
    // The commit succeeds in memory; the failure only shows when the files are written.
    EXPECT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    // The device directory is a link, so writing is refused and flush reports it.
    EXPECT_EQ(setman_flush(), SETMAN_ERROR_WRITE_FAILED);
    // Removal is recorded in memory and fails the same way when flushed.
    EXPECT_EQ(setman_remove(handle, SETMAN_HANDLER_SCREEN_PLANE), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(setman_flush(), SETMAN_ERROR_WRITE_FAILED);
    // Failing writes are one line, said when they begin: the calibration's, first to fail.
    EXPECT_TRUE(log.has(PLATMOD_LOG_LEVEL_WARNING, "calibration.setpm of device dev could not be written"));
    // Neither file behind the link was touched, byte for byte.
    EXPECT_EQ(read_file(elsewhere + "/calibration.setpm"), valid_calibration);
    EXPECT_EQ(read_file(elsewhere + "/screenplane.setpm"), valid_plane);
    EXPECT_FALSE(exists(elsewhere + "/calibration.setpm.tmp"));
}

// Links planted where a commit writes are replaced, never written through.
TEST_F(SetmanHostileTest, CommitsReplaceLinksInsteadOfFollowingThem) {
    std::string outside = dir / "outside";
    write_file(outside, "keep");
    int32_t handle = open("dev");
    ASSERT_EQ(symlink(outside.c_str(), calibration_path().c_str()), 0);
    // Both the final name and the temporary name point outside, so writing through either one
    // would change outside.
    ASSERT_EQ(symlink(outside.c_str(), (calibration_path() + ".tmp").c_str()), 0);

    std::vector<uint8_t> data = pattern(10, 0);
    setman_value_t cal = calibration(9, data);
    ASSERT_EQ(setman_store(handle, SETMAN_HANDLER_CALIBRATION, &cal), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(setman_commit(handle, SETMAN_HANDLER_CALIBRATION), SETMAN_ERROR_NO_ERROR);
    EXPECT_EQ(setman_flush(), SETMAN_ERROR_NO_ERROR);
    // The link target keeps its contents.
    EXPECT_EQ(read_file(outside), "keep");
    struct stat status {};
    ASSERT_EQ(lstat(calibration_path().c_str(), &status), 0);
    // lstat does not follow links, so a regular file here shows the link was replaced by the
    // written file.
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(fetch(reopen("dev"), SETMAN_HANDLER_CALIBRATION).id, 9u);
}

TEST_F(SetmanHostileTest, OnlyPlainNamesOpenAnEntry) {
    // Traversal, separators, the empty name, an absolute path, a control character, a space and
    // bytes outside ASCII are all refused.
    const char *names[] = {"../x", "a/b", "..", ".", "", "/abs", "dev\n", "dev name", "d\xc3\xa9v"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        // Starting from a valid-looking handle shows that a refused open resets it to
        // SETMAN_INVALID_HANDLE.
        int32_t handle = 3;
        EXPECT_EQ(setman_open(name, &handle), SETMAN_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(handle, SETMAN_INVALID_HANDLE);
        EXPECT_TRUE(log.has(PLATMOD_LOG_LEVEL_WARNING, "not a plain name"));
    }
    // Nothing was made, neither in the base nor beside it.
    EXPECT_FALSE(exists(dir / "x"));
    EXPECT_FALSE(exists(base + "/a"));
    // An empty base shows that no refused name created a device directory.
    EXPECT_TRUE(std::filesystem::is_empty(base));
    // The logged name carries no control characters.
    for (const auto &[level, text] : log.lines()) {
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    // Plain names with dots, dashes and underscores are fine.
    EXPECT_EQ(open("KX9Q1-a_b.c"), 0);
    // A name made only of dots is plain as long as it is neither "." nor "..".
    EXPECT_EQ(open("..."), 1);
}

} // namespace
