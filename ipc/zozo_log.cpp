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

// The peer whose doing this thread's lines are now (a null limiter: none).
thread_local zozo_peer_t peer{nullptr, 0};

using line_note_t = char[128];

// Whether a line of `kind` is said; `note` gets what it says of the lines held back before it,
// its own kind's and those of a kind whose gate it took.
bool peer_line_passes(uintptr_t kind, line_note_t &note) {
    note[0] = '\0';
    if (peer.limiter == nullptr) return true;
    uint64_t held = 0;
    rate_handover_t other{};
    if (!rate_limiter_pass(*peer.limiter, peer.user, kind, &held, &other)) return false;
    int used = 0;
    if (held > 0)
        used = std::snprintf(note, sizeof note, " (%llu more like it held back)", static_cast<unsigned long long>(held));
    if (used >= 0 && size_t(used) < sizeof note) rate_handover_note(other, note + used, sizeof note - size_t(used));
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void write_line(const zozo_log_t *log, zozo_log_level_t level, const char *tag, const char *text) {
    char buffer[1024];
    // A line longer than the buffer is cut: the log keeps its start, which names where it came from.
    if (std::snprintf(buffer, sizeof buffer, line_format, tag != nullptr ? tag : "",
                      static_cast<thread_id_print_t>(pr_ipc_util::get_current_thread_id()),
                      text != nullptr ? text : "") < 0)
        return;
    log->log(log->user, level, buffer);
}

void vlogf(const zozo_log_t *log, zozo_log_level_t level, const char *tag, const char *file,
           const char *function, int line, const char *format, va_list args) {
    if (log == nullptr || log->log == nullptr) return;
    line_note_t note;
    if (!peer_line_passes(reinterpret_cast<uintptr_t>(format), note)) return;
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    char located[1024];
    if (std::snprintf(located, sizeof located, "%s(%i): \"%s\"%s in function \"%s\"", file, line, message, note,
                      function) < 0)
        return;
    write_line(log, level, tag, located);
}

void device_vlog(const zozo_log_t *log, zozo_log_level_t level, const char *tag,
                 const char *function, int line, const char *format, va_list args) {
    if (log == nullptr || log->log == nullptr || function == nullptr) return;
    vlogf(log, level, tag, "device", function, line, format, args);
}

} // namespace

void zozo_log_line(const zozo_log_t *log, zozo_log_level_t level, const char *tag, const char *text) {
    if (log == nullptr || log->log == nullptr) return;
    line_note_t note;
    if (!peer_line_passes(zozo_log_text_kind(text), note)) return;
    if (note[0] == '\0') {
        write_line(log, level, tag, text);
        return;
    }
    char noted[1024];
    if (std::snprintf(noted, sizeof noted, "%s%s", text != nullptr ? text : "", note) < 0) return;
    write_line(log, level, tag, noted);
}

// FNV-1a of the text without the digits of its numbers.
uintptr_t zozo_log_text_kind(const char *text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char *c = text; c != nullptr && *c != '\0'; ++c) {
        if (c[0] == '0' && (c[1] == 'x' || c[1] == 'X')) {
            ++c;
            while (is_hex_digit(c[1])) ++c;
            continue;
        }
        // A sign before a number and a point inside one are part of the number.
        const bool in_number = is_digit(*c) || (*c == '-' && is_digit(c[1])) ||
                               (*c == '.' && c > text && is_digit(c[-1]) && is_digit(c[1]));
        if (!in_number) hash = (hash ^ uint8_t(*c)) * 0x100000001b3ull;
    }
    return uintptr_t(hash) | 1u;
}

zozo_peer_log_scope::zozo_peer_log_scope(rate_limiter_t *limiter, uint32_t user) : outer_(peer) {
    peer = {limiter, user};
}

zozo_peer_log_scope::zozo_peer_log_scope(zozo_peer_t inner) : outer_(peer) { peer = inner; }

zozo_peer_log_scope::~zozo_peer_log_scope() { peer = outer_; }

zozo_peer_t zozo_peer_log_current() { return peer; }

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
