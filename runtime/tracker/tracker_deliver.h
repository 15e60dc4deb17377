// Converters from decoded stream data and notifications to the owner's callback records, and the
// maps between the stream numberings. They run on the tracker thread.
#ifndef QIVRA_RUNTIME_TRACKER_TRACKER_DELIVER_H
#define QIVRA_RUNTIME_TRACKER_TRACKER_DELIVER_H

#include "protocol/zvp/zvp_parser.h"
#include "runtime/tracker/tracker.h"

// One stream-data message to its callback: 0, TRACKER_ERROR_INTERNAL for a malformed row,
// TRACKER_ERROR_OPERATION_FAILED when the callback is missing or did not take the record.
tracker_error_t deliver_stream_data(const zvp_message_t &message, const tracker_config_t &config);
// One notification to on_notification, with the same results.
tracker_error_t deliver_notification(const zvp_message_t &message, const tracker_config_t &config);
// Stream types 11 and 13.
tracker_error_t deliver_image_collection(uint32_t column_count, const zvp_column_t *columns, void *user,
                                         tracker_image_collection_fn callback);

// xds stream type -> tracker_stream_id_t (15 for types without an id) and back (0 for none).
uint32_t tracker_stream_id_from_xds(uint32_t stream_type);
uint32_t xds_from_tracker_stream_id(uint32_t stream_id);
// The stream type a start or stop of `stream_id` subscribes; 0 when the id has no stream to start.
uint32_t tracker_startable_xds(uint32_t stream_id);

#endif
