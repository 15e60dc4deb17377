// The public header as a C++ application sees it: the same record layout as in C, and every
// callback shape usable from C++.
#include "qivra/qivra.h"
#include "qivra_header_records.h"

#include <cstddef>

#include <gtest/gtest.h>

extern "C" size_t qivra_header_c_size(unsigned index);
extern "C" qivra_gaze_point_callback_t qivra_header_c_callback(void);

namespace {


struct record_size {
    const char *name;
    size_t size;
};
#define ENTRY(t) {#t, sizeof(t)},
constexpr record_size cpp_sizes[] = {QIVRA_HEADER_RECORDS(ENTRY)};

TEST(QivraHeader, CAndCppSeeTheSameRecordSizes) {
    unsigned i = 0;
    for (const record_size &r : cpp_sizes) {
        EXPECT_EQ(qivra_header_c_size(i), r.size) << r.name;
        ++i;
    }
    EXPECT_EQ(qivra_header_c_size(i), 0u);  // both lists end together
}

TEST(QivraHeader, FieldsHaveTheirStatedWidths) {
    static_assert(sizeof(qivra_gaze_point_t::timestamp_us) == 8);
    static_assert(sizeof(qivra_device_info_t) == 4 * 256 + 4 * 128 + 2 * 256);
    static_assert(sizeof(qivra_notification_value_t) == 512);
    static_assert(sizeof(qivra_track_box_t) == 24 * sizeof(float));
    static_assert(sizeof(qivra_geometry_mounting_t) == 9 * 4);
    static_assert(sizeof(qivra_gaze_data_eye_t) == 19 * 4);
    static_assert(sizeof(qivra_error_t) == 4 && sizeof(qivra_supported_t) == 4);
    EXPECT_NE(qivra_header_c_callback(), nullptr);
}

}  // namespace
