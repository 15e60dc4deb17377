// Name and text tables of every enumeration, including values outside them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/prp/prp.h"

// The function is defined in the C translation unit; extern "C" keeps its name unmangled so the
// link finds it.
extern "C" int prp_c_header_check(void);

namespace {

// Every value below count is checked: values in holes must give a name starting with "Undefined",
// and all others a name starting with prefix that no earlier value produced.
template <class F> void expect_table(F name, uint32_t count, const std::string &prefix,
                                     const std::set<uint32_t> &holes = {}) {
    std::set<std::string> seen;
    for (uint32_t v = 0; v < count; ++v) {
        std::string n = name(v);
        if (holes.count(v)) {
            // rfind(x, 0) == 0 holds only when the name starts with x.
            EXPECT_EQ(n.rfind("Undefined", 0), 0u) << v;
            continue;
        }
        EXPECT_EQ(n.rfind(prefix, 0), 0u) << n;
        EXPECT_TRUE(seen.insert(n).second) << n;
    }
}

TEST(PrpNames, EveryValueHasItsName) {
    expect_table([](uint32_t v) { return prp_error_name(prp_error_t(v)); }, PRP_ERROR_COUNT, "PRP_ERROR_");
    expect_table([](uint32_t v) { return prp_operation_enum_name(prp_operation_enum_t(v)); },
                 PRP_OPERATIONCOUNT, "PRP_OPERATION_ENUM_");
    expect_table([](uint32_t v) { return prp_stream_enum_name(prp_stream_enum_t(v)); },
                 PRP_STREAMCOUNT, "PRP_STREAM_ENUM_");
    expect_table([](uint32_t v) { return prp_compound_stream_enum_name(prp_compound_stream_enum_t(v)); },
                 PRP_COMPOUNDSTREAMCOUNT, "PRP_COMPOUND_STREAM_ENUM_");
    expect_table([](uint32_t v) { return prp_property_enum_name(prp_property_enum_t(v)); },
                 PRP_PROPERTYCOUNT, "PRP_PROPERTY_ENUM_");
    // The error enumeration is checked up to 20 with 17 as a gap; both 17 and 20 fall back to the
    // undefined text tested below.
    expect_table([](uint32_t v) { return prp_error_enum_name(prp_error_enum_t(v)); }, 20,
                 "PRP_ERROR_ENUM_", {17});
    for (uint32_t v = 0; v < PRP_ERROR_COUNT; ++v)
        EXPECT_STRNE(prp_error_text(prp_error_t(v)), "");
}

TEST(PrpNames, SpotValuesAndUndefinedValues) {
    EXPECT_STREQ(prp_error_name(PRP_ERROR_INVALID_DATA), "PRP_ERROR_INVALID_DATA");
    EXPECT_STREQ(prp_stream_enum_name(PRP_STREAM_ENUM_GAZE_POINT), "PRP_STREAM_ENUM_GAZE_POINT");
    EXPECT_STREQ(prp_stream_enum_name(PRP_STREAM_ENUM_WEARABLE_INCREASE_EYE_RELIEF),
                 "PRP_STREAM_ENUM_WEARABLE_INCREASE_EYE_RELIEF");
    EXPECT_STREQ(prp_property_enum_name(PRP_PROPERTY_ENUM_ENABLED_EYE), "PRP_PROPERTY_ENUM_ENABLED_EYE");
    EXPECT_STREQ(prp_error_enum_name(PRP_ERROR_ENUM_UNAUTHORIZED), "PRP_ERROR_ENUM_UNAUTHORIZED");
    // Undefined values print their number in lowercase hex, e.g. 12 as 0xc and 26 as 0x1a, and for
    // errors the name and the text are the same string.
    EXPECT_STREQ(prp_error_name(prp_error_t(6)), "Undefined prp error (0x6).");
    EXPECT_STREQ(prp_error_text(prp_error_t(6)), "Undefined prp error (0x6).");
    EXPECT_STREQ(prp_operation_enum_name(prp_operation_enum_t(12)), "Undefined prp operation (0xc).");
    EXPECT_STREQ(prp_stream_enum_name(prp_stream_enum_t(26)), "Undefined prp stream (0x1a).");
    EXPECT_STREQ(prp_property_enum_name(prp_property_enum_t(0xFFFFFFFF)),
                 "Undefined prp property (0xffffffff).");
    EXPECT_STREQ(prp_error_enum_name(prp_error_enum_t(20)), "Undefined prp_enum error (0x14).");
    EXPECT_STREQ(prp_error_enum_name(prp_error_enum_t(17)), "Undefined prp_enum error (0x11).");
#if PRP_CLIENT_MODEL
    EXPECT_STREQ(prp_compound_stream_enum_name(prp_compound_stream_enum_t(3)),
                 "Undefined prp compound stream (0x3).");
#else
    EXPECT_STREQ(prp_compound_stream_enum_name(prp_compound_stream_enum_t(4)),
                 "PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED");
#endif
}

// prp_c_header_check returns 1 if init fails and 2 or 3 on a size mismatch, so 0 means every check
// passed.
TEST(PrpNames, HeaderCompilesAsC) { EXPECT_EQ(prp_c_header_check(), 0); }

} // namespace
