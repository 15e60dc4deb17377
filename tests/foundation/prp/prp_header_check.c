/* The codec's public header used from plain C. */
#include "foundation/prp/prp.h"

/* Called from the C++ half of the test. */
int prp_c_header_check(void);

int prp_c_header_check(void) {
    prp_message_t m;
    if (prp_init_message(&m) != PRP_ERROR_NO_ERROR) return 1;
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    m.stream_package.data.gaze_point.valid = true;
    /* Enumerations and records have the same sizes in C as in C++. */
    if (sizeof(prp_error_enum_t) != 4 || sizeof(prp_stream_enum_t) != 4) return 2;
    if (sizeof(prp_frame_header) != PRP_FRAME_HEADER_SIZE) return 3;
    return 0;
}
