// zvp parser error names, the tracker's status words, and the parser's log lines.
#include "foundation/qivra_build.h"
#include <cstdio>
#include <cstring>
#include <iterator>

#include "protocol/zvp/zvp_parser_internal.h"

namespace {

// Indexed directly by the error's numeric value, so entry k must name enum value k. A new error
// needs its name appended at the matching place.
constexpr const char *names[] = {
    "ZVP_PARSER_ERROR_NO_ERROR",
    "ZVP_PARSER_ERROR_NEED_MORE_DATA",
    "ZVP_PARSER_ERROR_UNKNOWN",
    "ZVP_PARSER_ERROR_BUFFER_TOO_SMALL",
    "ZVP_PARSER_ERROR_MESSAGE_TOO_BIG",
    "ZVP_PARSER_ERROR_PROTOCOL",
    "ZVP_PARSER_ERROR_INVALID_PARAMETER",
    "ZVP_PARSER_ERROR_PROTOCOL_LEGACY_BAD_FORMAT",
    "ZVP_PARSER_ERROR_PROTOCOL_LEGACY_MISSING_UPGRADE",
    "ZVP_PARSER_ERROR_PROTOCOL_UNKNOWN_OPERATION",
    "ZVP_PARSER_ERROR_PROTOCOL_UNSUPPORTED_OPERATION",
    "ZVP_PARSER_ERROR_PROTOCOL_OPERATION_FAILED",
    "ZVP_PARSER_ERROR_PROTOCOL_INVALID_PAYLOAD",
    "ZVP_PARSER_ERROR_PROTOCOL_UNKNOWN_ID",
    "ZVP_PARSER_ERROR_PROTOCOL_UNAUTHORIZED",
    "ZVP_PARSER_ERROR_PROTOCOL_EXTENSION_REQUIRED",
    "ZVP_PARSER_ERROR_PROTOCOL_INTERNAL_ERROR",
    "ZVP_PARSER_ERROR_PROTOCOL_STATE_ERROR",
    "ZVP_PARSER_ERROR_PROTOCOL_INVALID_PARAMETER",
    "ZVP_PARSER_ERROR_PROTOCOL_OPERATION_ABORTED",
    "ZVP_PARSER_ERROR_PROTOCOL_NOT_ENABLED",
    "ZVP_PARSER_ERROR_PROTOCOL_TOO_MANY_SUBSCRIBERS",
};
// Catches a count mismatch when a value is added at the end of the enum, but not two names in the
// wrong order.
static_assert(std::size(names) == ZVP_PARSER_ERROR_PROTOCOL_TOO_MANY_SUBSCRIBERS + 1, "one name per parser error");

// One tracker status word and the parser error it stands for.
struct status_map {
    uint32_t status;
    zvp_parser_error_t error;
};

// Several status words share one error (six give OPERATION_FAILED), so an error cannot be turned
// back into its status.
constexpr status_map statuses[] = {
    {0, ZVP_PARSER_ERROR_NO_ERROR},
    {0x20000402, ZVP_PARSER_ERROR_PROTOCOL_LEGACY_BAD_FORMAT},
    {0x2000040A, ZVP_PARSER_ERROR_PROTOCOL_LEGACY_MISSING_UPGRADE},
    {0x20000500, ZVP_PARSER_ERROR_PROTOCOL_UNKNOWN_OPERATION},
    {0x20000501, ZVP_PARSER_ERROR_PROTOCOL_UNSUPPORTED_OPERATION},
    {0x20000407, ZVP_PARSER_ERROR_PROTOCOL_OPERATION_FAILED},
    {0x20000502, ZVP_PARSER_ERROR_PROTOCOL_OPERATION_FAILED},
    {0x20000511, ZVP_PARSER_ERROR_PROTOCOL_OPERATION_FAILED},
    {0x20000512, ZVP_PARSER_ERROR_PROTOCOL_OPERATION_FAILED},
    {0x20000513, ZVP_PARSER_ERROR_PROTOCOL_OPERATION_FAILED},
    {0x20000514, ZVP_PARSER_ERROR_PROTOCOL_OPERATION_FAILED},
    {0x20000503, ZVP_PARSER_ERROR_PROTOCOL_INVALID_PAYLOAD},
    {0x20000504, ZVP_PARSER_ERROR_PROTOCOL_UNKNOWN_ID},
    {0x20000505, ZVP_PARSER_ERROR_PROTOCOL_UNAUTHORIZED},
    {0x20000506, ZVP_PARSER_ERROR_PROTOCOL_EXTENSION_REQUIRED},
    {0x20000507, ZVP_PARSER_ERROR_PROTOCOL_INTERNAL_ERROR},
    {0x20000508, ZVP_PARSER_ERROR_PROTOCOL_STATE_ERROR},
    {0x20000509, ZVP_PARSER_ERROR_PROTOCOL_INVALID_PARAMETER},
    {0x20000510, ZVP_PARSER_ERROR_PROTOCOL_OPERATION_ABORTED},
    {0x20000515, ZVP_PARSER_ERROR_PROTOCOL_NOT_ENABLED},
    {0x20000516, ZVP_PARSER_ERROR_PROTOCOL_TOO_MANY_SUBSCRIBERS},
};

// Only '/' counts as a separator, e.g. "protocol/zvp/zvp_parser.cpp" gives "zvp_parser.cpp". A
// path without one is returned whole.
const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

extern "C" {

// Any value outside the table, such as -1 or 22, gets the fallback text instead of a read past the
// end.
const char *zvp_parser_error_name(int error) {
    if (error < 0 || static_cast<size_t>(error) >= std::size(names)) return "Unknown zvp_parser error";
    return names[error];
}

// Linear scan where the first match wins. A status of 0 gives NO_ERROR, and a status not in the
// table gives ZVP_PARSER_ERROR_UNKNOWN.
zvp_parser_error_t zvp_parser_error_from_protocol_error(uint32_t status) {
    for (const status_map &m : statuses)
        if (m.status == status) return m.error;
    return ZVP_PARSER_ERROR_UNKNOWN;
}

// With a null log nothing is formatted. The value prints as eight hex digits, e.g. error 3 as
// 00000003.
void zvp_parser_log(zvp_parser_log_fn log, void *user, const char *file, int line, const char *text,
                    uint32_t value, const char *function) {
    if (!log) return;
    char buffer[256];
    // snprintf returns the length the whole line would have had, and the check below compares that
    // with the buffer. A negative result means formatting failed.
    int n = std::snprintf(buffer, sizeof buffer, "%s(%i): error \"%s\" (%08x) in function \"%s\"", base_name(file),
                          line, text, value, function);
    // A line that had to be cut is not delivered.
    if (n >= 1 && n <= 255) log(user, 0, buffer);
}

// Logs an error as its enum name plus its number. A null parser drops the report.
void zvp_parser_log_error(const zvp_parser_t *parser, const char *file, int line, int error, const char *function) {
    if (!parser) return;
    zvp_parser_log(parser->log, parser->log_user, file, line, zvp_parser_error_name(error),
                   static_cast<uint32_t>(error), function);
}

}  // extern "C"

// A null src gives an empty string. cap must be at least 1, because the terminator always goes at
// dst[n]; e.g. cap 4 with "abcdef" gives "abc".
void zvp_detail::copy_text(char *dst, size_t cap, const char *src) {
    size_t n = src ? std::strlen(src) : 0;
    if (n >= cap) n = cap - 1;
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
}
