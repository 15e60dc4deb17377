// Log retrieval when a signal cuts a read of a log file short: the read goes on and the file is
// still retrieved. The test binary stands in for the C library's pread so that it can report
// the interruption a signal would cause at the moment the test chooses.
#include "runtime/runtime_log.h"
#include "runtime/runtime_storage.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// Reads still to fail with EINTR before any reads through.
std::atomic<int> interruptions{0};

template <typename read_function> ssize_t interrupted_or(const char *name, int fd, void *buffer, size_t size,
                                                         off_t offset) {
    if (int left = interruptions.load(); left > 0 && interruptions.compare_exchange_strong(left, left - 1)) {
        errno = EINTR;
        return -1;
    }
    static const auto next = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, name));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, buffer, size, offset);
}

} // namespace

extern "C" ssize_t pread(int fd, void *buffer, size_t size, off_t offset) {
    return interrupted_or<ssize_t (*)(int, void *, size_t, off_t)>("pread", fd, buffer, size, offset);
}

extern "C" ssize_t pread64(int fd, void *buffer, size_t size, off64_t offset) {
    return interrupted_or<ssize_t (*)(int, void *, size_t, off64_t)>("pread64", fd, buffer, size, offset);
}

namespace {

using runtime_test::scratch_dir;
using runtime_test::write_file;

void collect(const platmod_log_file_list_t *list, void *context) {
    auto *files = static_cast<std::vector<std::string> *>(context);
    for (uint32_t i = 0; i < list->count; ++i) {
        files->emplace_back(static_cast<const char *>(list->entries[i].data), list->entries[i].size);
    }
}

TEST(LogRetrievalInterrupted, FileIsStillRetrievedWhole) {
    scratch_dir scratch;
    ASSERT_FALSE(scratch.path().empty());
    runtime_select_storage_directory((scratch / "base").c_str());
    ASSERT_TRUE(runtime_log_init());
    char path[RUNTIME_LOG_LINE_SIZE];
    runtime_log_path(0, path, sizeof path);
    write_file(path, "zero\n");

    const zozo_log_t hooks{runtime_log_callback, runtime_log_retrieve, nullptr};
    std::vector<std::string> files;
    interruptions = 2;
    runtime_log_retrieve(&hooks, collect, &files);
    const int left = interruptions.exchange(0);
    runtime_log_shutdown();

    EXPECT_EQ(left, 0) << "the retrieval never read the file";
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "zero\n");
}

} // namespace
