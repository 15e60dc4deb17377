/* An application's C99 translation unit: it includes the public header and nothing else. The
 * record sizes it sees are compared with the C++ view in qivra_header_test.cpp. */
#include "qivra/qivra.h"

#define RECORDS(X)                                                                                  \
    X(qivra_version_t) X(qivra_custom_alloc_t) X(qivra_custom_log_t) X(qivra_device_info_t)         \
    X(qivra_track_box_t) X(qivra_gaze_point_t) X(qivra_gaze_origin_t) X(qivra_head_pose_t)           \
    X(qivra_notification_t) X(qivra_gaze_data_t) X(qivra_wearable_data_t)                           \
    X(qivra_wearable_foveated_gaze_t) X(qivra_image_collection_t) X(qivra_multiple_faces_position_t) \
    X(qivra_diagnostics_image_t) X(qivra_hardware_configuration_t) X(qivra_gaze_raw_t)              \
    X(qivra_calibration_point_data_t) X(qivra_geometry_mounting_t) X(qivra_timesync_data_t)

#define SIZE_OF(t) sizeof(t),
static const size_t c_sizes[] = {RECORDS(SIZE_OF) 0};

size_t qivra_header_c_size(unsigned index);
size_t qivra_header_c_size(unsigned index) {
    return index < sizeof c_sizes / sizeof c_sizes[0] ? c_sizes[index] : 0;
}

/* Every callback type takes a plain C function. */
static void on_gaze_point(const qivra_gaze_point_t *gaze_point, void *user_data) {
    (void)gaze_point;
    (void)user_data;
}

qivra_gaze_point_callback_t qivra_header_c_callback(void);
qivra_gaze_point_callback_t qivra_header_c_callback(void) { return on_gaze_point; }
