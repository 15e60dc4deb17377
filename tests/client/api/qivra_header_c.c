/* An application's C99 translation unit: it includes the public header and nothing else. The
 * record sizes it sees are compared with the C++ view in qivra_header_test.cpp. */
#include "qivra/qivra.h"
#include "qivra_header_records.h"


#define SIZE_OF(t) sizeof(t),
static const size_t c_sizes[] = {QIVRA_HEADER_RECORDS(SIZE_OF) 0};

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
