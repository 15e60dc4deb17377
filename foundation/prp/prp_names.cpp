// Name and text functions of the PRP enumerations and the codec results.
#include "foundation/qivra_build.h"
#include <array>
#include <cstdio>

#include "foundation/prp/prp_types.h"

namespace {

// Each name function formats undefined values into its own per-thread buffer, so names may be
// asked for on any thread.
template <size_t N>
const char *lookup(const std::array<const char *, N> &table, uint32_t value, const char *format,
                   char (&buffer)[64]) {
    // A value inside the table whose row is non-null returns the static name. Anything else,
    // including null gap rows, is formatted into the caller's buffer, which the next call of the
    // same function on the same thread overwrites.
    if (value < N && table[value] != nullptr) return table[value];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Row k names result value k. If PRP_ERROR_COUNT exceeds the rows given, the remaining entries are
// value-initialised to null, and lookup prints them as undefined.
constexpr std::array<const char *, PRP_ERROR_COUNT> kErrorNames = {
    "PRP_ERROR_NO_ERROR",          "PRP_ERROR_INTERNAL",     "PRP_ERROR_NEED_MORE_DATA",
    "PRP_ERROR_INVALID_PARAMETER", "PRP_ERROR_INVALID_DATA", "PRP_ERROR_BUFFER_TOO_SMALL",
};

// Kept in the same order as kErrorNames, so a result's name and its text share an index.
constexpr std::array<const char *, PRP_ERROR_COUNT> kErrorTexts = {
    "success",
    "internal error (a value that cannot be encoded)",
    "the bytes do not yet hold a whole frame",
    "invalid parameter",
    "the bytes are not a valid PRP frame",
    "the buffer is too small for the frame",
};

// Row k names operation value k.
constexpr std::array<const char *, PRP_OPERATIONCOUNT> kOperationNames = {
    "PRP_OPERATION_ENUM_INVALID_OPERATION",
    "PRP_OPERATION_ENUM_STREAM_PACKAGE",
    "PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION",
    "PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST",
    "PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE",
    "PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST",
    "PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE",
    "PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST",
    "PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE",
    "PRP_OPERATION_ENUM_COMMAND_REQUEST",
    "PRP_OPERATION_ENUM_COMMAND_RESPONSE",
    "PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE",
};

// Each PRP_STREAM_LIST row (X, v) expands to the literal "PRP_STREAM_ENUM_X", placed at the row's
// position, not at v.
#define PRP_STREAM_NAME_ROW(name, value) "PRP_STREAM_ENUM_" #name,
constexpr std::array<const char *, PRP_STREAMCOUNT> kStreamNames = {PRP_STREAM_LIST(PRP_STREAM_NAME_ROW)};
#undef PRP_STREAM_NAME_ROW

// The name table is indexed by value: the rows must run 0, 1, 2, ... without a gap.
#define PRP_STREAM_VALUE_ROW(name, value) value,
// A second expansion of the same list collects only the values, so the check below sees exactly
// the order in which the names were laid out.
constexpr uint32_t kStreamValues[] = {PRP_STREAM_LIST(PRP_STREAM_VALUE_ROW)};
#undef PRP_STREAM_VALUE_ROW
// Returns false at the first row whose value differs from its position. For example, values 0, 1,
// 3 fail at index 2, where the name meant for 3 would otherwise be shown for 2.
constexpr bool in_value_order() {
    for (uint32_t i = 0; i < std::size(kStreamValues); ++i)
        if (kStreamValues[i] != i) return false;
    return true;
}
// A stream added out of order or with a gap, or a list whose length differs from PRP_STREAMCOUNT,
// stops the build here.
static_assert(in_value_order() && std::size(kStreamValues) == PRP_STREAMCOUNT);

// With PRP_CLIENT_MODEL set, the last two rows are compiled out. Any rows up to
// PRP_COMPOUNDSTREAMCOUNT that are not given are null and print as undefined.
constexpr std::array<const char *, PRP_COMPOUNDSTREAMCOUNT> kCompoundNames = {
    "PRP_COMPOUND_STREAM_ENUM_INVALID",
    "PRP_COMPOUND_STREAM_ENUM_WEARABLE",
    "PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ",
#if !PRP_CLIENT_MODEL
    "PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER",
    "PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED",
#endif
};

constexpr std::array<const char *, PRP_PROPERTYCOUNT> kPropertyNames = {
    "PRP_PROPERTY_ENUM_INVALID",
    "PRP_PROPERTY_ENUM_DISPLAY_AREA",
    "PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE",
    "PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE",
    "PRP_PROPERTY_ENUM_DEVICE_PAUSED",
    "PRP_PROPERTY_ENUM_EXCLUSIVE_MODE",
    "PRP_PROPERTY_ENUM_CALIBRATION_ID",
    "PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE",
    "PRP_PROPERTY_ENUM_DEVICE_NAME",
    "PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY",
    "PRP_PROPERTY_ENUM_LENS_CONFIGURATION",
    "PRP_PROPERTY_ENUM_USER_PRESENCE",
    "PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION",
    "PRP_PROPERTY_ENUM_FACE_ID_STATE",
    "PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS",
    "PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE",
    "PRP_PROPERTY_ENUM_ENABLED_EYE",
};

// The size is fixed at 20. Row 17 is null, so value 17 is formatted as undefined, while 18 and 19
// still map to their names.
constexpr std::array<const char *, 20> kResponseErrorNames = {
    "PRP_ERROR_ENUM_NO_ERROR",
    "PRP_ERROR_ENUM_INTERNAL",
    "PRP_ERROR_ENUM_NOT_SUPPORTED",
    "PRP_ERROR_ENUM_CONNECTION_FAILED",
    "PRP_ERROR_ENUM_ALREADY_SUBSCRIBED",
    "PRP_ERROR_ENUM_NOT_SUBSCRIBED",
    "PRP_ERROR_ENUM_UNKNOWN_OPERATION",
    "PRP_ERROR_ENUM_OPERATION_FAILED",
    "PRP_ERROR_ENUM_INVALID_PARAMETER",
    "PRP_ERROR_ENUM_VERSION_MISMATCH",
    "PRP_ERROR_ENUM_ALLOCATION_FAILED",
    "PRP_ERROR_ENUM_NOT_AVAILABLE",
    "PRP_ERROR_ENUM_UNKNOWN_DEVICE_URL",
    "PRP_ERROR_ENUM_ALREADY_CREATED",
    "PRP_ERROR_ENUM_CALIBRATION_INPROGRESS",
    "PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED",
    "PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS",
    nullptr,
    "PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER",
    "PRP_ERROR_ENUM_UNAUTHORIZED",
};

} // namespace

extern "C" {

const char *prp_error_name(prp_error_t error) {
    // Each function keeps its own thread_local buffer, so its undefined string is not overwritten
    // by the other name functions or by other threads.
    static thread_local char buffer[64];
    return lookup(kErrorNames, uint32_t(error), "Undefined prp error (0x%x).", buffer);
}

const char *prp_error_text(prp_error_t error) {
    static thread_local char buffer[64];
    // Uses the same fallback format as prp_error_name, so an undefined result reads the same from
    // both functions.
    return lookup(kErrorTexts, uint32_t(error), "Undefined prp error (0x%x).", buffer);
}

const char *prp_operation_enum_name(prp_operation_enum_t operation) {
    static thread_local char buffer[64];
    return lookup(kOperationNames, uint32_t(operation), "Undefined prp operation (0x%x).", buffer);
}

const char *prp_stream_enum_name(prp_stream_enum_t stream) {
    static thread_local char buffer[64];
    // Correct only because the static_assert above holds: stream value k is looked up at row k.
    return lookup(kStreamNames, uint32_t(stream), "Undefined prp stream (0x%x).", buffer);
}

const char *prp_compound_stream_enum_name(prp_compound_stream_enum_t compound_stream) {
    static thread_local char buffer[64];
    return lookup(kCompoundNames, uint32_t(compound_stream), "Undefined prp compound stream (0x%x).",
                  buffer);
}

const char *prp_property_enum_name(prp_property_enum_t property) {
    static thread_local char buffer[64];
    return lookup(kPropertyNames, uint32_t(property), "Undefined prp property (0x%x).", buffer);
}

const char *prp_error_enum_name(prp_error_enum_t error) {
    static thread_local char buffer[64];
    // The format differs from prp_error_name's, so the two undefined outputs can be told apart.
    // For example, 25 is past the 20 rows and prints "Undefined prp_enum error (0x19).".
    return lookup(kResponseErrorNames, uint32_t(error), "Undefined prp_enum error (0x%x).", buffer);
}

} // extern "C"
