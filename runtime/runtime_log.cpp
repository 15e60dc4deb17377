// The runtime's log writer: timestamped lines to standard output and rotating log files.
#include "runtime/runtime_log.h"
#include "protocol/zvp/etp.h"
#include "runtime/runtime_fd.h"
#include "runtime/runtime_log_internal.h"
#include "runtime/runtime_storage.h"

#include "foundation/sif/sif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// The log's own context and mutex; the mutex guards `log_file` and the files on disk (writes,
// rotation and retrieval).
std::atomic<sif_ctx *> log_context{nullptr};
std::atomic<sif_mutex *> log_mutex{nullptr};
FILE *log_file = nullptr;
// Standard output in the journal's form: each line's priority as a "<N>" prefix in place of its
// time stamp, which the journal gives every line itself. The log files keep their form.
std::atomic<bool> journal_output{false};

constexpr std::array<const char *, 4> level_letters{"E", "W", "I", "D"};

pause_points_t<runtime_log_internal::pause_point_t> pauses;

// Opens a log file without following a symbolic link and only when it is a regular file (a FIFO
// or device planted under the name must neither block nor receive the log). On failure errno
// tells why; it is 0 for a name that holds something other than a regular file.
int open_regular(const char *path, int flags) {
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    const bool examined = fstat(fd, &status) == 0;
    if (!examined || !S_ISREG(status.st_mode)) {
        const int error = examined ? 0 : errno;
        close(fd);
        errno = error;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Whether the current failure to open the log file has been reported; cleared once a log file
// opens, so that a later failure is reported again. Guarded by the log mutex, as `log_file`.
bool open_failure_reported = false;

// Said on standard error, once for each run of failed opens: the lines still reach standard
// output, but whoever reads only the file must learn why it stopped growing.
void report_open_failure(const char *path, int error) {
    if (open_failure_reported) {
        return;
    }
    open_failure_reported = true;
    std::fprintf(stderr, "Cannot open the log file %s: %s; log lines go to standard output only until it opens\n",
                 path, error == 0 ? "not a regular file" : std::strerror(error));
    std::fflush(stderr);
}

FILE *open_current_log_file() {
    char path[RUNTIME_LOG_LINE_SIZE];
    runtime_log_path(0, path, sizeof path);
    if (path[0] == '\0') {
        // No storage directory was said at start; one too long for a file name is said here.
        if (const char *directory = runtime_storage_directory(); directory[0] != '\0') {
            report_open_failure(directory, ENAMETOOLONG);
        }
        return nullptr;
    }
    int fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT);
    FILE *file = fd < 0 ? nullptr : fdopen(fd, "a");
    if (file == nullptr) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        report_open_failure(path, error);
        return nullptr;
    }
    open_failure_reported = false;
    std::fseek(file, 0, SEEK_END);
    return file;
}

// A log file opened under the log mutex with the size it had then. Lines are written whole and
// flushed under the same mutex, so that size ends on a line boundary; the descriptor keeps the
// file's contents reachable through a later rotation's renames and removal.
struct opened_log_file {
    runtime_fd fd;
    size_t size = 0;
    char path[RUNTIME_LOG_LINE_SIZE] = "";
};

// Opens log file `number` as a regular file and takes its size; false (nothing kept open) when it
// cannot be opened, or is empty or too large.
bool open_log_file(int number, opened_log_file &file) {
    runtime_log_path(number, file.path, sizeof file.path);
    if (file.path[0] == '\0') {
        return false;
    }
    runtime_fd fd(open_regular(file.path, O_RDONLY));
    if (fd.get() < 0) {
        return false;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || status.st_size <= 0 || status.st_size > INT32_MAX) {
        return false;
    }
    file.fd.reset(fd.release());
    file.size = static_cast<size_t>(status.st_size);
    return true;
}

// Reads the bytes the file had when it was opened into a new allocation named after the file's
// base name; false (nothing allocated) when they do not read whole.
bool read_log_file(const opened_log_file &file, platmod_log_file_t &entry) {
    auto *data = static_cast<char *>(std::malloc(file.size));
    if (data == nullptr || !runtime_read_at(file.fd.get(), data, file.size, 0)) {
        std::free(data);
        return false;
    }
    std::string_view name(file.path);
    auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    std::snprintf(entry.name, sizeof entry.name, "%.*s", static_cast<int>(name.size()), name.data());
    entry.data = data;
    entry.size = file.size;
    return true;
}

void rotate_log_files() {
    std::fclose(log_file);
    log_file = nullptr;
    char older[RUNTIME_LOG_LINE_SIZE];
    char newer[RUNTIME_LOG_LINE_SIZE];
    runtime_log_path(RUNTIME_LOG_FILE_COUNT - 1, older, sizeof older);
    std::remove(older);
    for (int number = RUNTIME_LOG_FILE_COUNT - 2; number >= 0; --number) {
        runtime_log_path(number, newer, sizeof newer);
        std::rename(newer, older);
        std::snprintf(older, sizeof older, "%s", newer);
    }
}

} // namespace

namespace {

// The tracker codec's line about a field it did not expect, in the log like every other line.
void log_wrong_tag(uint8_t expected, uint8_t got) {
    char text[64];
    std::snprintf(text, sizeof text, "Expected field type %d, but got %d", expected, got);
    runtime_log_line(ZOZO_LOG_LEVEL_ERROR, text);
}

} // namespace

extern "C" bool runtime_log_init(void) {
    tzset();
    sif_ctx *context = sif_context_create(4, 0, 0, nullptr, 0);
    if (context == nullptr) {
        return false;
    }
    sif_mutex *mutex = sif_mutex_create(context);
    if (mutex == nullptr) {
        sif_context_destroy(context);
        return false;
    }
    log_context.store(context);
    log_mutex.store(mutex);
    etp_set_wrong_tag_reporter(log_wrong_tag);
    return true;
}

extern "C" void runtime_log_shutdown(void) {
    etp_set_wrong_tag_reporter(nullptr);
    {
        sif_mutex_guard lock(log_mutex.load());
        if (log_file != nullptr) {
            std::fclose(log_file);
            log_file = nullptr;
        }
    }
    if (sif_mutex *mutex = log_mutex.exchange(nullptr)) {
        sif_mutex_destroy(mutex);
    }
    if (sif_ctx *context = log_context.exchange(nullptr)) {
        sif_context_destroy(context);
    }
}

extern "C" int runtime_log_timestamp(char *buffer, size_t size) {
    uint64_t now_us = sif_get_date_us(log_context.load());
    time_t seconds = static_cast<time_t>(now_us / 1000000);
    struct tm local {};
    if (buffer == nullptr || localtime_r(&seconds, &local) == nullptr) {
        return -1;
    }
    char text[RUNTIME_LOG_TIMESTAMP_SIZE];
    size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    if (length == 0) {
        return -1;
    }
    int milliseconds = static_cast<int>((now_us % 1000000) / 1000);
    int written = std::snprintf(text + length, sizeof text - length, ".%03d", milliseconds);
    if (written < 0 || length + static_cast<size_t>(written) >= size) {
        return -1;
    }
    std::snprintf(buffer, size, "%s", text);
    return 0;
}

extern "C" void runtime_log_path(int number, char *buffer, size_t size) {
    // Log paths are kept within 512 bytes: a storage directory that leaves no room for the file
    // name (it may hold up to 511 characters) keeps no log file, as no storage directory does.
    const char *directory = runtime_storage_directory();
    if (directory[0] != '\0' && std::strlen(directory) + 14 < RUNTIME_LOG_PATH_LIMIT) {
        std::snprintf(buffer, size, "%spr_log%d.txt", directory, number);
    } else if (size > 0) {
        buffer[0] = '\0';
    }
}

namespace {

// One line to the log file (rotating past its limit) and its standard output form to stdout.
void write_line(const char *file_line, const char *output_line) {
    sif_mutex_guard lock(log_mutex.load());
    if (log_file == nullptr) {
        log_file = open_current_log_file();
    }
    if (log_file != nullptr) {
        std::fprintf(log_file, "%s\n", file_line);
        std::fflush(log_file);
    }
    std::fprintf(stdout, "%s\n", output_line);
    std::fflush(stdout);
    if (log_file != nullptr && std::ftell(log_file) > RUNTIME_LOG_ROTATE_BYTES) {
        rotate_log_files();
    }
}

} // namespace

extern "C" void runtime_log_set_journal_output(bool journal) { journal_output.store(journal); }

extern "C" void runtime_log_write(const char *line) {
    if (line == nullptr) {
        return;
    }
    write_line(line, line);
}

extern "C" void runtime_log_line(zozo_log_level_t level, const char *text) {
    char timestamp[RUNTIME_LOG_TIMESTAMP_SIZE] = "";
    runtime_log_timestamp(timestamp, sizeof timestamp);
    auto index = static_cast<unsigned>(level);
    const char *letter = index < level_letters.size() ? level_letters[index] : "D";
    char line[RUNTIME_LOG_LINE_SIZE];
    std::snprintf(line, sizeof line, "%s [%s] %s", timestamp, letter, text);
    if (!journal_output.load()) {
        write_line(line, line);
        return;
    }
    // syslog priorities: error 3, warning 4, information 6, debug 7.
    constexpr std::array<int, 4> priorities{3, 4, 6, 7};
    char output[RUNTIME_LOG_LINE_SIZE];
    std::snprintf(output, sizeof output, "<%d>%s", index < priorities.size() ? priorities[index] : 7, text);
    write_line(line, output);
}

extern "C" void runtime_log_callback(void *user, zozo_log_level_t level, const char *text) {
    if (text == nullptr || static_cast<unsigned>(level) > ZOZO_LOG_LEVEL_DEBUG) {
        return;
    }
    runtime_log_line(level, text);
}

extern "C" void runtime_log_retrieve(const zozo_log_t *log, platmod_log_files_receiver_t receiver,
                                     void *context) {
    if (log == nullptr || receiver == nullptr) {
        return;
    }
    // Only the opening is done under the lock: rotation happens under it too, so the set opened is
    // never half-rotated, while the reading, however long, keeps no writer waiting.
    std::array<opened_log_file, RUNTIME_LOG_FILE_COUNT> files;
    {
        sif_mutex_guard lock(log_mutex.load());
        for (int number = 0; number < RUNTIME_LOG_FILE_COUNT; ++number) {
            open_log_file(number, files[static_cast<size_t>(number)]);
        }
    }
    pauses.at(runtime_log_internal::pause_point_t::retrieval_reads);
    std::array<platmod_log_file_t, RUNTIME_LOG_FILE_COUNT> entries{};
    platmod_log_file_list_t list{0, entries.data()};
    for (const opened_log_file &file : files) {
        if (file.fd.get() >= 0 && read_log_file(file, entries[list.count])) {
            ++list.count;
        }
    }
    receiver(&list, context);
    for (uint32_t i = 0; i < list.count; ++i) {
        std::free(entries[i].data);
    }
}

namespace runtime_log_internal {

void set_pause_hook(pause_hook_t hook, void *user) { pauses.set(hook, user); }

} // namespace runtime_log_internal
