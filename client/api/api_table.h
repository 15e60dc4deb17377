/* Table rows for the public device functions that share one pattern. A row says where the
 * function's failure lines go, which capability gate it passes and whether only a device served
 * through the legacy module has it; `run_row` runs the steps in their fixed order:
 *
 *   1. each required argument non-null, in the order given (INVALID_PARAMETER, logged);
 *   2. the callback guard (CALLBACK_IN_PROGRESS, logged);
 *   3. the gate (NOT_SUPPORTED, logged), from the stored connect answer;
 *   4. the API mutex, held to the end;
 *   5. legacy-only rows: a runtime device is NOT_SUPPORTED (logged);
 *   6. the body: one backend operation, its output conversion and result.
 *
 * A null device is refused by the public function itself, without a line (there is nothing to
 * log through). */
#ifndef QIVRA_CLIENT_API_API_TABLE_H
#define QIVRA_CLIENT_API_API_TABLE_H

#include <initializer_list>

#include "client/api/api_device_calls.h"

namespace qivra_api {

enum class gate_t : uint8_t { none, stream, command, property_get, property_set, property_enumerate };

struct row_t {
    const char *function;
    gate_t gate;
    uint32_t id; // the qivra_stream_t, PRP command or PRP property the gate asks about
    bool legacy_only;
};

bool gate_open(qivra_device_t *device, gate_t gate, uint32_t id);

/* A row reads or does something; a start is the subscribe pattern's own. */
constexpr ask_t ask_of(gate_t gate) {
    return gate == gate_t::property_get || gate == gate_t::property_enumerate ? ask_t::get : ask_t::other;
}

template <typename Body>
qivra_error_t run_row(qivra_device_t *device, const char *unit, const row_t &row,
                      std::initializer_list<const void *> required, Body &&body) {
    const call_t call{device, unit, row.function, ask_of(row.gate)};
    for (const void *argument : required)
        if (!argument)
            return CALL_FAIL(call, QIVRA_ERROR_INVALID_PARAMETER);
    qivra_error_t error = QIVRA_ERROR_NO_ERROR;
    if (call.in_callback(&error, __LINE__))
        return error;
    if (!gate_open(device, row.gate, row.id))
        return CALL_FAIL(call, QIVRA_ERROR_NOT_SUPPORTED);
    api_lock held(device);
    if (row.legacy_only && !device->module)
        return CALL_FAIL(call, QIVRA_ERROR_NOT_SUPPORTED);
    return body(call);
}

/* Property operations of a row under the API mutex; the PRP result mapped and logged. */
qivra_error_t property_read(const call_t &call, prp_property_enum_t property, prp_property_union_t *value);
qivra_error_t property_write(const call_t &call, prp_property_enum_t property, const prp_property_union_t &value);

} // namespace qivra_api

#endif
