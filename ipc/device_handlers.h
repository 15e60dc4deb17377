// The handlers behind the message handler's dispatch: subscriptions over the platform module,
// property reads and the commands. All run on the device's command thread, one request at a
// time, so the first-subscriber and last-subscriber decisions need no further lock.
#ifndef QIVRA_IPC_DEVICE_HANDLERS_H
#define QIVRA_IPC_DEVICE_HANDLERS_H

#include "foundation/qivra_build.h"

#include <cstdint>

#include "foundation/prp/prp.h"
#include "ipc/circular_buffer.h"
#include "ipc/statistics.h"

struct device_t;

using subscription_id_t = uint32_t;

// The first client of a stream, compound stream, custom stream or property notification starts
// it in the platform module, the last one to leave stops it; everyone in between only gets a
// table entry. `handle` is the subscription client's: packages go to that connection.
prp_error_enum_t subscribe(device_t *device, handle_t handle, subscription_type_t type, subscription_id_t id);
prp_error_enum_t unsubscribe(device_t *device, handle_t handle, subscription_type_t type, subscription_id_t id);

void property_get_handler(device_t *device, prp_property_enum_t property, prp_property_get_response_t *response);

// ---- commands; each answers the mapped platform-module result ----
prp_error_enum_t commands_calibration_start(device_t *device, handle_t command_handle, handle_t subscription_handle);
prp_error_enum_t commands_calibration_stop(device_t *device);
prp_error_enum_t commands_calibration_collect_data_2d(device_t *device,
                                                      const prp_command_calibration_collect_data_2d_request_t *request);
prp_error_enum_t commands_calibration_collect_data_3d(device_t *device,
                                                      const prp_command_calibration_collect_data_3d_request_t *request);
prp_error_enum_t commands_calibration_discard_data_2d(device_t *device,
                                                      const prp_command_calibration_discard_data_2d_request_t *request);
prp_error_enum_t commands_calibration_discard_data_3d(device_t *device,
                                                      const prp_command_calibration_discard_data_3d_request_t *request);
prp_error_enum_t commands_calibration_clear(device_t *device);
prp_error_enum_t commands_calibration_compute_and_apply(device_t *device);
prp_error_enum_t commands_calibration_retrieve(device_t *device, prp_command_calibration_retrieve_response_t *response);
prp_error_enum_t commands_calibration_apply(device_t *device, const prp_command_calibration_apply_request_t *request);
prp_error_enum_t commands_face_id_enroll_clear(device_t *device,
                                               const prp_command_face_id_enroll_clear_request_t *request);
prp_error_enum_t commands_face_id_enroll(device_t *device, const prp_command_face_id_enroll_request_t *request,
                                         prp_command_face_id_enroll_response_t *response);

// Names for log lines; values without a name are formatted into a buffer of the calling thread.
const char *string_from_prp_stream_enum(prp_stream_enum_t stream);
const char *string_from_prp_property_enum(prp_property_enum_t property);
const char *string_from_prp_compound_stream_enum(prp_compound_stream_enum_t compound_stream);
const char *string_from_subscription(subscription_type_t type, subscription_id_t id);

#endif
