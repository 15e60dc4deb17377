// Log lines of the IPC server.
#include "foundation/qivra_build.h"
#include "ipc/zozo_log.h"

#include <cstdarg>
#include <cstdio>

#include "ipc/pr_ipc_util.h"

namespace {

// The runtime prints thread ids as long hex, the client library as int hex.
#if QIVRA_IS_CLIENT_BUILD
constexpr const char *line_format = "[%s] [ThreadID=%x] %s";
using thread_id_print_t = unsigned;
#else
constexpr const char *line_format = "[%s] [ThreadID=%lx] %s";
using thread_id_print_t = unsigned long;
#endif

void vlogf(const zozo_log_t *log, zozo_log_level_t level, const char *tag, const char *file,
           const char *function, int line, const char *format, va_list args) {
    if (log == nullptr || log->log == nullptr) return;
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    char located[1024];
    std::snprintf(located, sizeof located, "%s(%i): \"%s\" in function \"%s\"", file, line, message,
                  function);
    zozo_log_line(log, level, tag, located);
}

void device_vlog(const zozo_log_t *log, zozo_log_level_t level, const char *tag,
                 const char *function, int line, const char *format, va_list args) {
    if (log == nullptr || log->log == nullptr || function == nullptr) return;
    vlogf(log, level, tag, "device", function, line, format, args);
}

} // namespace

void zozo_log_line(const zozo_log_t *log, zozo_log_level_t level, const char *tag, const char *text) {
    if (log == nullptr || log->log == nullptr) return;
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, line_format, tag != nullptr ? tag : "",
                  static_cast<thread_id_print_t>(pr_ipc_util::get_current_thread_id()),
                  text != nullptr ? text : "");
    log->log(log->user, level, buffer);
}

void zozo_logf(const zozo_log_t *log, zozo_log_level_t level, const char *tag, const char *file,
               const char *function, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vlogf(log, level, tag, file, function, line, format, args);
    va_end(args);
}

#define QIVRA_DEVICE_LOG_HELPER(name, fixed_level)                                                 \
    void name(const zozo_log_t *log, int, const char *tag, const char *, const char *function,    \
              int line, const char *format, ...) {                                                \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        device_vlog(log, fixed_level, tag, function, line, format, args);                          \
        va_end(args);                                                                              \
    }

QIVRA_DEVICE_LOG_HELPER(device_log_warning, ZOZO_LOG_LEVEL_WARNING)
QIVRA_DEVICE_LOG_HELPER(device_log_info, ZOZO_LOG_LEVEL_INFO)
QIVRA_DEVICE_LOG_HELPER(device_log_error, ZOZO_LOG_LEVEL_ERROR)
