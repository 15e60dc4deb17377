// The platform layer: process name from a command line, runtime discovery from a socket table.
#include "client/prp/platform_specific.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/prp/prp_client.h"

namespace {

// A file with the given bytes, removed when the test ends.
class temp_file {
public:
    // Uses mkstemp to create a unique file from the template and writes all the bytes; a short
    // write fails the running test, and the descriptor is closed at once so later reads reopen the
    // file by path.
    explicit temp_file(const std::string &bytes) {
        char name[] = "/tmp/prp_platform_XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
            close(fd);
        }
    }
    // Removes the file by path when the object goes, so each test leaves no file behind.
    ~temp_file() { unlink(path_.c_str()); }
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Result of one call on a command-line file; the two lengths start at 0xFFFF in name_from so a
// field the call never writes shows up as a mismatch.
struct name_result {
    bool ok;
    // Filled only when the call returns true, by copying entries up to the first zero.
    std::vector<uint32_t> characters; // without the terminating NUL
    uint32_t length;
    uint32_t arguments_length;
};

// Writes the command line to a temporary file and reads the name back through the path-taking
// seam. The output has capacity + 1 slots pre-filled with 0xEEEEEEEE, so any slot the call leaves
// alone is not mistaken for a terminator.
name_result name_from(const std::string &cmdline, uint32_t capacity = 512) {
    temp_file file(cmdline);
    std::vector<uint32_t> out(capacity + 1, 0xEEEEEEEEu);
    name_result r{false, {}, 0xFFFF, 0xFFFF};
    r.ok = platform_seam::get_process_name_from(file.path(), out.data(), capacity, &r.length, &r.arguments_length);
    for (uint32_t i = 0; r.ok && out[i] != 0; ++i) r.characters.push_back(out[i]);
    return r;
}

// Widens each byte to one 32-bit character, which gives the expected code points for ASCII text.
std::vector<uint32_t> ascii(const std::string &text) { return {text.begin(), text.end()}; }

TEST(ProcessName, BaseNameOfTheProgramPathAsCharactersWithLengthInBytes) {
    struct row {
        std::string cmdline;
        std::vector<uint32_t> expected;
    };
    // Each command line has NUL-separated arguments and only the base name of the first one
    // counts. The UTF-8 rows show that multibyte sequences decode to single code points (0xE9,
    // 0x20AC), while a sequence cut off at the end is dropped.
    const std::vector<row> rows = {
        {std::string("/usr/bin/gazeapp\0--verbose\0x\0", 29), ascii("gazeapp")},
        {std::string("/opt/tools/abcdefgh\0", 20), ascii("abcdefgh")},
        {std::string("relative/dir/\0", 14), ascii("dir")}, // trailing slash: the last component
        {std::string("plain\0", 6), ascii("plain")},
        {std::string("/a/caf\xC3\xA9\0", 10), {'c', 'a', 'f', 0xE9}},           // two-byte sequence
        {std::string("/a/\xE2\x82\xAC" "x\0", 8), {0x20AC, 'x'}},               // three-byte sequence
        {std::string("/a/b\xC3", 6), {'b'}},                                    // cut sequence at the end
        {std::string("/a/b\xE2\x82", 7), {'b'}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cmdline);
        const name_result got = name_from(r.cmdline);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.characters, r.expected);
        // The length is in bytes of 32-bit characters and includes the terminator. For example,
        // "gazeapp" has 7 characters, so it gives (7 + 1) * 4 = 32.
        EXPECT_EQ(got.length, (r.expected.size() + 1) * 4);
        // Even when arguments follow the program path, none are reported.
        EXPECT_EQ(got.arguments_length, 0u);
    }
}

TEST(ProcessName, EightAsciiCharactersGiveThirtySixBytes) {
    // Eight characters plus the terminator are 9 words of 4 bytes, so the length is 36. The
    // trailing "arg" does not change this.
    const name_result got = name_from(std::string("/x/abcdefgh\0arg\0", 16));
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.length, 36u);
}

TEST(ProcessName, CapacityKeepsRoomForTheTerminator) {
    // With capacity 4, one slot is kept for the terminator, so only "abc" fits, and the length is
    // (3 + 1) * 4 = 16.
    const name_result got = name_from(std::string("/x/abcdefgh\0", 12), 4);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.characters, ascii("abc"));
    EXPECT_EQ(got.length, 16u);
}

TEST(ProcessName, UnreadableOrEmptyCommandLineWritesNothing) {
    uint32_t name[8] = {7, 7};
    uint32_t length = 99, arguments = 99;
    // A missing file and an empty one both return false and leave the name buffer and the length
    // exactly as they were.
    EXPECT_FALSE(platform_seam::get_process_name_from("/nonexistent/cmdline", name, 8, &length, &arguments));
    temp_file empty("");
    EXPECT_FALSE(platform_seam::get_process_name_from(empty.path(), name, 8, &length, &arguments));
    EXPECT_EQ(name[0], 7u);
    EXPECT_EQ(length, 99u);
}

TEST(ProcessName, ThisProcessReportsItsOwnProgramName) {
    uint32_t name[512];
    uint32_t arguments[4] = {0xAB, 0xAB, 0xAB, 0xAB};
    uint32_t length = 0, arguments_length = 99;
    // Reads this process's own command line. program_invocation_short_name holds the base name of
    // argv[0], so the decoded result must match it.
    ASSERT_TRUE(platform_get_process_name(name, 512, &length, arguments, 4, &arguments_length));
    std::string decoded;
    for (uint32_t i = 0; name[i] != 0; ++i) decoded.push_back(char(name[i]));
    EXPECT_EQ(decoded, program_invocation_short_name);
    EXPECT_EQ(arguments_length, 0u);
    EXPECT_EQ(arguments[0], 0xABu); // the argument buffer is not touched
    EXPECT_EQ(platform_get_pid(), uint32_t(getpid()));
}

// ---- discovery ----

struct found {
    std::vector<std::string> urls;
    // Enumeration callback: the user pointer is the found object, and each reported URL is
    // appended to it in call order.
    static void add(const char *url, void *user) { static_cast<found *>(user)->urls.emplace_back(url); }
};

// Keeps every logged text and the first tag of each line, or an empty string when the line has no
// tags.
struct log_capture {
    std::vector<std::string> texts;
    std::vector<std::string> tags;
    static void log(logging_level, void *user, const char *, const char *text, logging_tag_list tags,
                    const logging_metadata *) {
        auto *self = static_cast<log_capture *>(user);
        self->texts.emplace_back(text);
        self->tags.emplace_back(tags.count > 0 ? tags.tags[0] : "");
    }
    // Passes this object as the user pointer, which the static log function gets back.
    logging_setup setup() { return logging_setup{log, 0, "test", this}; }
};

// Header row of the socket table; socket_line fills every other column with fixed values.
const std::string kHeader = "Num       RefCount Protocol Flags    Type St Inode Path\n";
std::string socket_line(const std::string &flags, const std::string &path) {
    // The path goes last. A leading "@" marks an abstract socket name, and only the flags differ
    // between rows.
    return "0000000000000000: 00000002 00000000 " + flags + " 0001 01 12345 " + path + "\n";
}

TEST(Discovery, ListeningRuntimeSocketsBecomeUrlsInTableOrder) {
    // Rows with flags 00010000 are the listening ones. A bound-only row, a name without the
    // ZAVIZUDU- prefix, and a row with too few fields are all skipped. Duplicates are reported
    // each time they appear, so dev0 comes twice.
    temp_file table(kHeader + socket_line("00010000", "@ZAVIZUDU-dev0") + socket_line("00000000", "@ZAVIZUDU-bound") +
                    socket_line("00010000", "@QIVRA-other") + socket_line("00010000", "@ZAVIZUDU-dev1") +
                    socket_line("00010000", "@ZAVIZUDU-dev0") + "ZAVIZUDU-few fields\n");
    found f;
    log_capture logs;
    EXPECT_EQ(platform_seam::enumerate_devices_from(table.path(), logs.setup(), found::add, &f), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(f.urls, (std::vector<std::string>{"qivra-prp://dev0", "qivra-prp://dev1", "qivra-prp://dev0"}));
    EXPECT_TRUE(logs.texts.empty());
}

TEST(Discovery, NameOf243CharactersFillsTheUrlAnd244IsInternal) {
    const std::string fits(243, 'n');
    const std::string over(244, 'o');
    {
        temp_file table(kHeader + socket_line("00010000", "@ZAVIZUDU-" + fits));
        found f;
        EXPECT_EQ(platform_seam::enumerate_devices_from(table.path(), logging_setup{}, found::add, &f),
                  PRP_ERROR_NO_ERROR);
        ASSERT_EQ(f.urls.size(), 1u);
        EXPECT_EQ(f.urls[0].size(), 255u);
        EXPECT_EQ(f.urls[0], "qivra-prp://" + fits);
    }
    // The enumeration stops at the long name; the calls made before it stand.
    temp_file table(kHeader + socket_line("00010000", "@ZAVIZUDU-first") + socket_line("00000000", "@ZAVIZUDU-" + over) +
                    socket_line("00010000", "@ZAVIZUDU-after"));
    found f;
    log_capture logs;
    EXPECT_EQ(platform_seam::enumerate_devices_from(table.path(), logs.setup(), found::add, &f), PRP_ERROR_INTERNAL);
    EXPECT_EQ(f.urls, std::vector<std::string>{"qivra-prp://first"});
    ASSERT_EQ(logs.texts.size(), 1u);
    // The failure is logged once, with the error name and its value in eight hex digits, under the
    // "prp" tag.
    EXPECT_EQ(logs.texts[0], "PRP_ERROR_INTERNAL (00000001)");
    EXPECT_EQ(logs.tags[0], "prp");
}

TEST(Discovery, UnreadableTableIsNoDevices) {
    found f;
    // A table that cannot be opened counts as no devices, not as an error.
    EXPECT_EQ(platform_seam::enumerate_devices_from("/nonexistent/unix", logging_setup{}, found::add, &f),
              PRP_ERROR_NO_ERROR);
    EXPECT_TRUE(f.urls.empty());
}

// Binds (and maybe listens on) an abstract socket for the length of a test.
class abstract_socket {
public:
    // Creates an abstract socket. sun_path[0] stays zero from the value-initialization, the name
    // is copied after it, and the address length counts only the name bytes, with no terminator.
    abstract_socket(const std::string &name, bool listening) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), length), 0) << std::strerror(errno);
        // Only a listening socket carries the listening flag in the system table; a socket that is
        // merely bound does not.
        if (listening) {
            EXPECT_EQ(listen(fd_, 4), 0);
        }
    }
    ~abstract_socket() { close(fd_); }

private:
    int fd_ = -1;
};

// Uses the pid in the names so runs at the same time do not collide. The real table on this
// machine is read, so other sockets may show up; only exact matches are counted.
TEST(Discovery, FindsThisMachinesListeningSocketsButNotBoundOnes) {
    const std::string base = "prp-discovery-" + std::to_string(getpid());
    abstract_socket listening("ZAVIZUDU-" + base + "-listening", true);
    abstract_socket bound("ZAVIZUDU-" + base + "-bound", false);
    found f;
    log_capture logs;
    EXPECT_EQ(prp_client_enumerate_devices(logs.setup(), found::add, &f), PRP_ERROR_NO_ERROR);
    int listening_seen = 0, bound_seen = 0;
    for (const auto &url : f.urls) {
        listening_seen += url == "qivra-prp://" + base + "-listening";
        bound_seen += url == "qivra-prp://" + base + "-bound";
    }
    EXPECT_EQ(listening_seen, 1);
    EXPECT_EQ(bound_seen, 0);
}

TEST(ErrorNames, EveryValueAndTheUndefinedForm) {
    const char *names[] = {"NO_ERROR",       "INTERNAL",          "NOT_SUPPORTED",       "CONNECTION_FAILED",
                           "ALREADY_SUBSCRIBED", "NOT_SUBSCRIBED", "UNKNOWN_OPERATION",   "OPERATION_FAILED",
                           "INVALID_PARAMETER", "VERSION_MISMATCH", "ALLOCATION_FAILED", "NOT_AVAILABLE",
                           "UNKNOWN_DEVICE_URL", "ALREADY_CREATED", "CALIBRATION_INPROGRESS",
                           "CALIBRATION_NOT_STARTED", "TOO_MANY_SUBSCRIBERS"};
    // Values 0 to 16 map, in order, to the listed names with the PRP_ERROR_ENUM_ prefix.
    for (uint32_t v = 0; v < 17; ++v) {
        EXPECT_EQ(std::string(string_from_prp_error_enum(prp_error_enum_t(v))), std::string("PRP_ERROR_ENUM_") + names[v]);
    }
    // Value 18 has a name while 17 sits between named values, so the table has a gap. Unnamed
    // values print their number in hex, as 0x11 does for 17.
    EXPECT_STREQ(string_from_prp_error_enum(prp_error_enum_t(18)), "PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER");
    EXPECT_STREQ(string_from_prp_error_enum(prp_error_enum_t(17)), "Undefined prp_enum error (0x11).");
    EXPECT_STREQ(string_from_prp_error_enum(prp_error_enum_t(19)), "Undefined prp_enum error (0x13).");
    EXPECT_STREQ(string_from_prp_error_enum(prp_error_enum_t(20)), "Undefined prp_enum error (0x14).");
}

} // namespace
