// The warning about a running USB service that would compete for the trackers.
#include "runtime/runtime.h"
#include "runtime/runtime_log.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *usb_service_path = "/usr/local/sbin/voviruvedodavuri";

// True when the whole name is a decimal process id.
bool parse_pid(const char *name, long &pid) {
    if (name[0] < '0' || name[0] > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    pid = std::strtol(name, &end, 10);
    return errno == 0 && *end == '\0';
}

// True when the process's first argument is exactly the USB service's path.
bool runs_usb_service(const char *proc_root, long pid) {
    char path[512];
    std::snprintf(path, sizeof path, "%s/%ld/cmdline", proc_root, pid);
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    char line[512] = "";
    bool match = false;
    if (std::fgets(line, sizeof line, file) != nullptr) {
        // The first argument ends at its NUL, so the C string is the first argument.
        char *rest = nullptr;
        const char *first = strtok_r(line, " \t\n", &rest);
        match = first != nullptr && std::strcmp(first, usb_service_path) == 0;
    }
    std::fclose(file);
    return match;
}

} // namespace

extern "C" int runtime_scan_for_usb_service(const char *proc_root, FILE *out) {
    DIR *directory = opendir(proc_root);
    if (directory == nullptr) {
        std::fprintf(out, "can't open %s", proc_root);
        std::fflush(out);
        return -1;
    }
    int matches = 0;
    while (const dirent *entry = readdir(directory)) {
        long pid = 0;
        if (!parse_pid(entry->d_name, pid) || !runs_usb_service(proc_root, pid)) {
            continue;
        }
        ++matches;
        std::fprintf(out,
                     "Warning!!!!!!Warning!!!!!!!!!Warning!!!!!!!!!Warning!!!!!!!!\n%s is running\n"
                     "This will cause a resource conflict for any connected trackers and is not a "
                     "supported combination\nPlease stop %s and restart this application.\n",
                     usb_service_path, usb_service_path);
    }
    closedir(directory);
    std::fflush(out);
    return matches;
}

extern "C" void warn_if_usb_service_running(void) {
    // Each line of the warning goes through the log, with its level, into the log file and the
    // journal like every other line; the scan writes it to a stream of its own first.
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (out == nullptr) return;
    runtime_scan_for_usb_service("/proc", out);
    std::fclose(out);
    char *rest = nullptr;
    for (char *line = strtok_r(text, "\n", &rest); line != nullptr; line = strtok_r(nullptr, "\n", &rest))
        runtime_log_line(ZOZO_LOG_LEVEL_WARNING, line);
    std::free(text);
}
