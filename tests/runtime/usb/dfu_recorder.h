// Records what a firmware download reports: its log lines and its progress calls (any thread).
#ifndef QIVRA_TESTS_RUNTIME_USB_DFU_RECORDER_H
#define QIVRA_TESTS_RUNTIME_USB_DFU_RECORDER_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace usbtest {

struct dfu_log {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::pair<uint32_t, uint32_t>> progress;
};
// The recorder the two callbacks below write to; set by the test around each download.
inline dfu_log *g_dfu = nullptr;

inline void log_fn(int, void *, const char *format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_dfu->lock);
    g_dfu->lines.push_back(text);
}

inline void progress_fn(uint32_t kind, uint32_t value, void *) {
    std::lock_guard<std::mutex> g(g_dfu->lock);
    g_dfu->progress.push_back({kind, value});
}

}  // namespace usbtest

#endif
