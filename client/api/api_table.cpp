// The steps the table rows share.
#include "client/api/api_table.h"

using namespace qivra_device;

namespace qivra_api {

// Each gate asks its own capability query of the device, with `id` cast to the type that query
// takes; gate_t::none opens for every device, so rows without a gate are refused only later, if at
// all.
bool gate_open(qivra_device_t *device, gate_t gate, uint32_t id) {
    switch (gate) {
    case gate_t::none: return true;
    case gate_t::stream: return supports_stream(device, static_cast<qivra_stream_t>(id));
    case gate_t::command: return command_supported(device, static_cast<prp_command_enum_t>(id));
    case gate_t::property_get: return property_get_supported(device, static_cast<prp_property_enum_t>(id));
    case gate_t::property_set: return property_set_supported(device, static_cast<prp_property_enum_t>(id));
    case gate_t::property_enumerate:
        return property_enumerate_supported(device, static_cast<prp_property_enum_t>(id));
    }
    // Reached only by a value outside gate_t's enumerators, which keeps the gate shut.
    return false;
}

namespace {

// The receiver for prp_client_property_get: `user` is the caller's output pointer, and the whole
// union is copied into it.
void copy_value(const prp_property_union_t *value, void *user) { *static_cast<prp_property_union_t *>(user) = *value; }

} // namespace

// The value reaches the caller only through copy_value; the PRP result is mapped, and a failure is
// logged with the row's function.
qivra_error_t property_read(const call_t &call, prp_property_enum_t property, prp_property_union_t *value) {
    return call.prp_result(prp_client_property_get(call.device->client, property, copy_value, value), __LINE__);
}

qivra_error_t property_write(const call_t &call, prp_property_enum_t property, const prp_property_union_t &value) {
    return call.prp_result(prp_client_property_set(call.device->client, property, &value), __LINE__);
}

} // namespace qivra_api
