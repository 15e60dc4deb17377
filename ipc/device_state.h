// What the IPC server knows about one tracker: its capabilities and information in PRP ids,
// its platform-module handle and whether its servers must be shut.
#ifndef QIVRA_IPC_DEVICE_STATE_H
#define QIVRA_IPC_DEVICE_STATE_H

#include "foundation/qivra_build.h"

#include <cstdint>

#include "foundation/prp/prp.h"
#include "foundation/sif/sif.h"
#include "ipc/platmod.h"

// One device-list change as the server queues it: the module's handle and a copy of its record.
struct device_list_change_data_t {
    uint64_t device_handle;
    platmod_device_list_changed_data_t data;
};

// Lists keep the order in which they were filled, stop at their capacity and hold each id once.
struct device_state_t {
    sif_mutex *mutex;
    bool firmware_upgrading;
    prp_type_geometry_mounting_t geometry_mounting;
    prp_type_device_info_t device_info;
    prp_type_device_info_internal_t device_info_internal;
    // Copied unchanged into the device-connect answer.
    prp_property_id_list_t readable_properties;
    prp_property_id_list_t writable_properties;
    // Indexed by property: slot p holds p when p notifies, else 0; the count is always 17.
    prp_property_id_list_t notification_properties;
    prp_property_id_list_t enumerable_properties;
    prp_stream_enum_t streams[PRP_STREAMCOUNT];
    uint32_t stream_count;
    prp_command_enum_t commands[PRP_COMMANDCOUNT];
    uint32_t command_count;
    prp_compound_stream_entry_t compound_streams[PRP_COMPOUNDSTREAMCOUNT];
    uint32_t compound_stream_count;
    uint64_t device_handle;
    bool pending_shutdown;
};

// Platform-module id to PRP id; 0 when the id has no PRP counterpart. User presence (stream 8)
// has none as a stream: it makes the user-presence property notifiable instead.
uint32_t device_state_prp_property(uint32_t platmod_property);
uint32_t device_state_prp_stream(uint32_t platmod_stream);
uint32_t device_state_prp_command(uint32_t platmod_command);
uint32_t device_state_prp_compound_stream(uint32_t platmod_compound_stream);

// Takes the mutex from `context`; the record must be zeroed by its owner. False when none is left.
bool device_state_create(sif_ctx *context, device_state_t *state);
void device_state_destroy(device_state_t *state);
void device_state_connect(device_state_t *state, const device_list_change_data_t *change);
// The tracker is gone: every list, the information and the mounting cleared, the invalid handle
// stored, pending shutdown set. The internal information stays.
void device_state_reset(device_state_t *state, uint64_t unset_handle);
void device_state_reset_pending_shutdown(device_state_t *state);
// Reports and clears pending shutdown, so each is reported once.
void device_state_check_states(device_state_t *state, uint64_t unset_handle, bool *connected,
                               bool *pending_shutdown);
// Reads pending shutdown without clearing it.
bool device_state_peek_pending_shutdown(device_state_t *state);
void device_state_copy_state(const device_state_t *state, prp_command_device_connect_response_t *answer);
void device_state_get_device_info(const device_state_t *state, prp_type_device_info_t *info,
                                  prp_type_device_info_internal_t *internal);
uint64_t device_state_get_device_handle(const device_state_t *state);
bool device_state_command_supported(device_state_t *state, prp_command_enum_t command);
bool device_state_property_set_supported(device_state_t *state, prp_property_enum_t property);
bool device_state_property_get_supported(device_state_t *state, prp_property_enum_t property);
bool device_state_property_enumeration_supported(device_state_t *state, prp_property_enum_t property);

#endif
