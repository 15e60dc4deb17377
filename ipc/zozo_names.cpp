// Names and texts of the IPC server's errors.
#include "foundation/qivra_build.h"
#include "ipc/zozo.h"

#include <array>
#include <cstdio>

namespace {

struct zozo_error_entry {
    const char *name;
    const char *text;
};

// Entry i answers the error whose numeric value is i, so the order here must follow the values of
// zozo_error_t.
constexpr std::array<zozo_error_entry, 4> zozo_errors{{
    {"ZOZO_ERROR_NO_ERROR", "success"},
    {"ZOZO_ERROR_INVALID_PARAMETER", "invalid parameter"},
    {"ZOZO_ERROR_ALLOCATION_FAILED", "allocation failed"},
    {"ZOZO_ERROR_INTERNAL", "internal error"},
}};

// Formatted per thread: the server logs from several threads at once.
const char *undefined_zozo_error(unsigned value) {
    // Each thread has its own buffer, so a returned text stays intact until that same thread
    // formats another undefined value.
    thread_local char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Undefined zozo error (0x%x).", value);
    return buffer;
}

} // namespace

extern "C" const char *zozo_error_name(zozo_error_t error) {
    auto value = static_cast<unsigned>(error);
    // The unsigned cast turns a negative value into a large one, which takes the undefined branch
    // too; value 7, for example, gives "Undefined zozo error (0x7).".
    return value < zozo_errors.size() ? zozo_errors[value].name : undefined_zozo_error(value);
}

extern "C" const char *zozo_error_text(zozo_error_t error) {
    auto value = static_cast<unsigned>(error);
    return value < zozo_errors.size() ? zozo_errors[value].text : undefined_zozo_error(value);
}
