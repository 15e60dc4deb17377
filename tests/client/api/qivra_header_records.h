/* The public records whose size the C and the C++ unit compare (X-macro list, no includes). */
#ifndef QIVRA_TESTS_CLIENT_API_QIVRA_HEADER_RECORDS_H
#define QIVRA_TESTS_CLIENT_API_QIVRA_HEADER_RECORDS_H

/* Expands X once per record, in this order; the C unit and the C++ test both expand it, so index i
   names the same record on both sides. A record added or moved here moves in both lists, and the C
   list's trailing 0 still marks the end. */
#define QIVRA_HEADER_RECORDS(X)                                                                     \
    X(qivra_version_t) X(qivra_custom_alloc_t) X(qivra_custom_log_t) X(qivra_device_info_t)         \
    X(qivra_track_box_t) X(qivra_gaze_point_t) X(qivra_gaze_origin_t) X(qivra_head_pose_t)           \
    X(qivra_notification_t) X(qivra_gaze_data_t) X(qivra_wearable_data_t)                           \
    X(qivra_wearable_foveated_gaze_t) X(qivra_image_collection_t) X(qivra_multiple_faces_position_t) \
    X(qivra_diagnostics_image_t) X(qivra_hardware_configuration_t) X(qivra_gaze_raw_t)              \
    X(qivra_calibration_point_data_t) X(qivra_geometry_mounting_t) X(qivra_timesync_data_t)

#endif
