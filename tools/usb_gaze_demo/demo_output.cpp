// Line output of the demo, serialised across the manager, tracker and main threads.
#include "tools/usb_gaze_demo/demo_output.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace gaze_demo {

void say(const char *format, ...) {
    static std::mutex lock;
    char line[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> hold(lock);
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace gaze_demo
