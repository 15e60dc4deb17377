// Log lines of the IPC server: one format for every source, handed to the owner's log hook.
#ifndef QIVRA_IPC_ZOZO_LOG_H
#define QIVRA_IPC_ZOZO_LOG_H

#include "foundation/qivra_build.h"

#include "foundation/logging.h"
#include "ipc/rate_limit.h"
#include "ipc/zozo.h"

// The tag of the lines that belong to the server or a device as a whole rather than to a channel.
inline constexpr const char *zozo_general_tag = "GENERAL";

// "[tag] [ThreadID=<id>] <text>" to the log function; nothing without hooks or function.
void zozo_log_line(const zozo_log_t *log, zozo_log_level_t level, const char *tag, const char *text);

// The server's line: the message formatted into 512 bytes, then
// "<file>(<line>): \"<message>\" in function \"<function>\"", then `zozo_log_line`.
void zozo_logf(const zozo_log_t *log, zozo_log_level_t level, const char *tag, const char *file,
               const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 7, 8)));

// Lines written on this thread while a scope lives are caused by a peer (its bytes, its
// connect or its disconnect) of the user `user`. With a limiter, each kind of line of each user
// (the format of a formatted line; the text of another, its numbers left out) is said at most
// once per the limiter's interval, and the line that is said tells how many of its kind were
// held back before it; one user's lines never hold back another's. Without a limiter (the
// server's own doing inside a peer's scope) every line is said. Scopes nest: the innermost holds.
struct zozo_peer_t {
    rate_limiter_t *limiter;
    uint32_t user;
};

class zozo_peer_log_scope {
public:
    zozo_peer_log_scope(rate_limiter_t *limiter, uint32_t user);
    explicit zozo_peer_log_scope(zozo_peer_t peer);
    ~zozo_peer_log_scope();
    zozo_peer_log_scope(const zozo_peer_log_scope &) = delete;
    zozo_peer_log_scope &operator=(const zozo_peer_log_scope &) = delete;

private:
    zozo_peer_t outer_;
};

// The peer of the innermost scope on this thread (a null limiter: none, or one without). Work
// that a peer's request hands to another thread takes it along, so that the lines written there
// are limited as the request's own.
zozo_peer_t zozo_peer_log_current();

// The kind of a line that comes formatted already: its text with its numbers (decimal with their
// sign and point, and hexadecimal after "0x") left out, so lines that differ only in their values
// are one kind. Never 0.
uintptr_t zozo_log_text_kind(const char *text);

// The device code's helpers: each logs at its fixed level with the source name "device", and
// nothing when the hooks, their function or the function name is missing. The level and file
// arguments are not used.
void device_log_warning(const zozo_log_t *log, int level, const char *tag, const char *file,
                        const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 7, 8)));
void device_log_info(const zozo_log_t *log, int level, const char *tag, const char *file,
                     const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 7, 8)));
void device_log_error(const zozo_log_t *log, int level, const char *tag, const char *file,
                      const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 7, 8)));

#endif
