// Names of the transport's error codes.
#include "foundation/qivra_build.h"
#include <array>
#include <cstdio>

#include "foundation/transport/transport.h"

namespace {

// Indexed by error value, so the order follows transport_error_t's numbering from NO_ERROR at 0.
constexpr std::array<const char *, 7> names{
    "TRANSPORT_ERROR_NO_ERROR",          "TRANSPORT_ERROR_INTERNAL",
    "TRANSPORT_ERROR_TIMED_OUT",         "TRANSPORT_ERROR_INVALID_PARAMETER",
    "TRANSPORT_ERROR_CONNECTION_FAILED", "TRANSPORT_ERROR_BUFFER_TOO_SMALL",
    "TRANSPORT_ERROR_OPERATION_ABORTED",
};

} // namespace

extern "C" const char *transport_error_name(transport_error_t error) {
    const auto value = static_cast<unsigned>(error);
    if (value < names.size()) return names[value];
    // Values past the table are formatted into a per-thread buffer, so the text stays valid until
    // the same thread formats another unknown value.
    thread_local char text[48];
    std::snprintf(text, sizeof text, "Undefined transport error (0x%x).", value);
    return text;
}
