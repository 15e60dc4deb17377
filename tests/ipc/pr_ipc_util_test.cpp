// IPC server helpers: process names and the log line format.
#include "ipc/pr_ipc_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc/zozo_log.h"
#include "tests/ipc/ipc_test_support.h"

namespace {

TEST(ProcessHelpers, NameAndPathOfThisProcess) {
    char path[4096];
    // get_process_path reports the full path of this process, and the expected name is everything
    // after its last '/'; the name function must return that name's length and write the same
    // text.
    ASSERT_TRUE(get_process_path(path, sizeof path, unsigned(getpid())));
    std::string full = path;
    std::string name = full.substr(full.rfind('/') + 1);
    char out[256];
    EXPECT_EQ(platform_get_process_name_utf8(unsigned(getpid()), out, sizeof out), name.size());
    EXPECT_EQ(out, name);
    // A 3-byte buffer holds two characters plus the terminator, so the return is 2: the count
    // actually written, not the full name's length.
    EXPECT_EQ(platform_get_process_name_utf8(unsigned(getpid()), out, 3), 2u);
    EXPECT_EQ(std::string(out), name.substr(0, 2));
    EXPECT_FALSE(get_process_path(path, unsigned(full.size()), unsigned(getpid())))
        << "a buffer of exactly the path's length has no room for the NUL";
    // With full.size() + 1 bytes the path and its NUL fit exactly, so this is the smallest size
    // that succeeds.
    EXPECT_TRUE(get_process_path(path, unsigned(full.size() + 1), unsigned(getpid())));
    EXPECT_EQ(platform_get_process_name_utf8(0x7ffffff0u, out, sizeof out), 0u) << "no such process";
    // A null output buffer yields 0 even though a nonzero size is given.
    EXPECT_EQ(platform_get_process_name_utf8(unsigned(getpid()), nullptr, 5), 0u);
}

TEST(ProcessHelpers, SmallOnes) {
    int a = 1;
    int b = 2;
    void *target = &a;
    // The third argument is the expected value and the second the replacement: target holds &a, so
    // expecting &b fails and leaves it alone, while expecting &a succeeds and stores &b.
    EXPECT_FALSE(atomic_compare_and_swap_pointer(&target, &b, &b));
    EXPECT_TRUE(atomic_compare_and_swap_pointer(&target, &b, &a));
    EXPECT_EQ(target, &b);
    // The third argument selects case-insensitive comparison, so "Abc" and "aBC" compare equal
    // only when it is true.
    EXPECT_EQ(platform_string_compare(L"Abc", L"aBC", true), 0);
    EXPECT_NE(platform_string_compare(L"Abc", L"aBC", false), 0);
}

TEST(ZozoLog, LineFormat) {
    ipc_test::log_recorder recorder;
    zozo_log_t hooks = recorder.hooks();
    // The level reaches the recorder as its own value, while the text is built from the tag,
    // module, line number, formatted message, function name and current thread id.
    zozo_logf(&hooks, ZOZO_LOG_LEVEL_INFO, "GENERAL", "server", "server_listen", 42, "Client %d of %s", 7, "x");
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_EQ(recorder.lines[0].first, ZOZO_LOG_LEVEL_INFO);
    // The expected thread id is lowercase hex of get_current_thread_id, narrowed to unsigned in
    // client builds and printed as a long otherwise.
    char thread[32];
#if QIVRA_IS_CLIENT_BUILD
    std::snprintf(thread, sizeof thread, "%x", unsigned(pr_ipc_util::get_current_thread_id()));
#else
    std::snprintf(thread, sizeof thread, "%lx", pr_ipc_util::get_current_thread_id());
#endif
    EXPECT_EQ(recorder.lines[0].second, std::string("[GENERAL] [ThreadID=") + thread +
                                            "] server(42): \"Client 7 of x\" in function \"server_listen\"");

    // The text "ignored" appears nowhere in the checked line: the module shows as "device", the
    // tag as KX9, and the level is warning.
    device_log_warning(&hooks, 99, "KX9", "ignored", "on_discarded_request", 3, "%s", "Dropped");
    ASSERT_EQ(recorder.lines.size(), 2u);
    EXPECT_EQ(recorder.lines[1].first, ZOZO_LOG_LEVEL_WARNING);
    EXPECT_NE(recorder.lines[1].second.find("[KX9]"), std::string::npos);
    EXPECT_NE(recorder.lines[1].second.find("device(3): \"Dropped\" in function \"on_discarded_request\""),
              std::string::npos);
    // The info and error variants map to their own levels, and a null fourth argument is accepted.
    device_log_info(&hooks, 0, "KX9", nullptr, "f", 1, "info");
    device_log_error(&hooks, 0, "KX9", nullptr, "f", 1, "error");
    EXPECT_EQ(recorder.lines[2].first, ZOZO_LOG_LEVEL_INFO);
    EXPECT_EQ(recorder.lines[3].first, ZOZO_LOG_LEVEL_ERROR);

    // Missing hooks, log function or function name: nothing.
    device_log_error(&hooks, 0, "KX9", nullptr, nullptr, 1, "x");
    device_log_error(nullptr, 0, "KX9", nullptr, "f", 1, "x");
    zozo_log_t silent{nullptr, nullptr, nullptr};
    zozo_logf(&silent, ZOZO_LOG_LEVEL_ERROR, "T", "f", "g", 1, "x");
    EXPECT_EQ(recorder.lines.size(), 4u);

    // A long message is cut, never overflowed.
    std::string long_text(3000, 'a');
    zozo_logf(&hooks, ZOZO_LOG_LEVEL_ERROR, "T", "server", "g", 1, "%s", long_text.c_str());
    // The check only requires the line to stay under 1024 bytes; it does not fix where the message
    // is cut.
    EXPECT_LT(recorder.lines.back().second.size(), 1024u);
}

} // namespace
