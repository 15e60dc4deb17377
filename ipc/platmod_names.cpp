// Names and texts of the platform-module errors and log levels.
#include "foundation/qivra_build.h"
#include "ipc/platmod.h"

#include <array>
#include <cstdio>

namespace {

// Pairs an error's identifier-style name with its readable text; the table is indexed by the
// error's numeric value, so row order must follow the enum's values.
struct error_entry {
    const char *name;
    const char *text;
};

// Values of 12 or more fall through to the formatted undefined text, so a new error value needs
// its own row here.
constexpr std::array<error_entry, 12> error_table{{
    {"PLATMOD_ERROR_NO_ERROR", "success"},
    {"PLATMOD_ERROR_INTERNAL", "resource or internal failure"},
    {"PLATMOD_ERROR_INVALID_PARAMETER", "invalid parameter"},
    {"PLATMOD_ERROR_NOT_SUPPORTED", "operation not supported"},
    {"PLATMOD_ERROR_NOT_AVAILABLE", "tracker not available"},
    {"PLATMOD_ERROR_ALREADY_SUBSCRIBED", "already subscribed"},
    {"PLATMOD_ERROR_NOT_SUBSCRIBED", "not subscribed"},
    {"PLATMOD_ERROR_CONNECTION_FAILED", "connection failed"},
    {"PLATMOD_ERROR_CALIBRATION_IN_PROGRESS", "calibration in progress"},
    {"PLATMOD_ERROR_CALIBRATION_NOT_STARTED", "calibration not started"},
    {"PLATMOD_ERROR_OPERATION_FAILED", "operation failed"},
    {"PLATMOD_ERROR_UNAUTHORIZED", "unauthorized"},
}};

// The undefined text is formatted per thread: callers log from many threads at once.
const char *undefined_error(unsigned value) {
    // Each thread has its own buffer, but a later call on the same thread overwrites text an
    // earlier caller still holds.
    thread_local char buffer[64];
    // For example, value 20 gives "Undefined platmod error (0x14).", well within 64 bytes.
    std::snprintf(buffer, sizeof buffer, "Undefined platmod error (0x%x).", value);
    return buffer;
}

constexpr std::array<const char *, 5> level_words{"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

} // namespace

extern "C" const char *platmod_error_name(platmod_error_t error) {
    auto value = static_cast<unsigned>(error);
    // The unsigned cast turns a negative value into a large one, e.g. -1 into 0xffffffff, which
    // fails the bound and gets the undefined text.
    return value < error_table.size() ? error_table[value].name : undefined_error(value);
}

extern "C" const char *platmod_error_text(platmod_error_t error) {
    auto value = static_cast<unsigned>(error);
    return value < error_table.size() ? error_table[value].text : undefined_error(value);
}

extern "C" const char *platmod_log_level_word(platmod_log_level_t level) {
    auto value = static_cast<unsigned>(level);
    // Levels outside 0 to 4 get the fixed word "LOG", so no buffer is involved.
    return value < level_words.size() ? level_words[value] : "LOG";
}
