// The platform-module and IPC-server headers: C and C++ agree, the API version follows the build,
// and every error and level has its name.
#include "ipc/platmod.h"
#include "ipc/zozo.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>

extern "C" {
// Defined in platmod_header_c.c, which compiles the same two headers as C. C linkage lets this C++
// test call them and compare the C view with its own.
int c_platmod_api_version(void);
size_t c_change_record_size(void);
size_t c_change_record_offset(int field);
const char *c_zozo_error_name(int error);
}

namespace {

// The module API version is fixed by the build kind: 33 when QIVRA_IS_CLIENT_BUILD is set, 35
// otherwise. The C compilation must see the same value through the same macro.
TEST(PlatmodHeader, ApiVersionFollowsTheBuild) {
#if QIVRA_IS_CLIENT_BUILD
    EXPECT_EQ(PLATMOD_API_VERSION, 33);
#else
    EXPECT_EQ(PLATMOD_API_VERSION, 35);
#endif
    EXPECT_EQ(c_platmod_api_version(), PLATMOD_API_VERSION);
}

// If the C and C++ compilations disagreed on the change record's size or on any of the six sampled
// offsets, the two halves would read the module's fields at different places.
TEST(PlatmodHeader, ChangeRecordLayoutIsTheSameInCAndCpp) {
    using record = platmod_device_list_changed_data_t;
    EXPECT_EQ(c_change_record_size(), sizeof(record));
    const size_t offsets[] = {offsetof(record, device_serial_number), offsetof(record, device_url),
                              offsetof(record, commands), offsetof(record, compound_stream_count),
                              offsetof(record, sub_platform_type),
                              offsetof(record, geometry_mounting)};
    // Field numbers 0 to 5 follow the switch in c_change_record_offset, which returns 0 for any
    // other number. This array must therefore keep the same order as that switch.
    for (int field = 0; field < 6; ++field) {
        EXPECT_EQ(c_change_record_offset(field), offsets[field]) << "field " << field;
    }
    // Both names of the identity field are one array.
    EXPECT_EQ(offsetof(record, device_serial_number), 8u);
    EXPECT_EQ(offsetof(record, device_url), 8u);
    // The 36-byte mounting record ends exactly at the record's size, so nothing follows it, not
    // even padding.
    EXPECT_EQ(offsetof(record, geometry_mounting) + 36, sizeof(record));
}

TEST(PlatmodHeader, EveryErrorHasItsNameAndText) {
    struct row {
        platmod_error_t error;
        const char *name;
    };
    const row rows[] = {
        {PLATMOD_ERROR_NO_ERROR, "PLATMOD_ERROR_NO_ERROR"},
        {PLATMOD_ERROR_INTERNAL, "PLATMOD_ERROR_INTERNAL"},
        {PLATMOD_ERROR_INVALID_PARAMETER, "PLATMOD_ERROR_INVALID_PARAMETER"},
        {PLATMOD_ERROR_NOT_SUPPORTED, "PLATMOD_ERROR_NOT_SUPPORTED"},
        {PLATMOD_ERROR_NOT_AVAILABLE, "PLATMOD_ERROR_NOT_AVAILABLE"},
        {PLATMOD_ERROR_ALREADY_SUBSCRIBED, "PLATMOD_ERROR_ALREADY_SUBSCRIBED"},
        {PLATMOD_ERROR_NOT_SUBSCRIBED, "PLATMOD_ERROR_NOT_SUBSCRIBED"},
        {PLATMOD_ERROR_CONNECTION_FAILED, "PLATMOD_ERROR_CONNECTION_FAILED"},
        {PLATMOD_ERROR_CALIBRATION_IN_PROGRESS, "PLATMOD_ERROR_CALIBRATION_IN_PROGRESS"},
        {PLATMOD_ERROR_CALIBRATION_NOT_STARTED, "PLATMOD_ERROR_CALIBRATION_NOT_STARTED"},
        {PLATMOD_ERROR_OPERATION_FAILED, "PLATMOD_ERROR_OPERATION_FAILED"},
        {PLATMOD_ERROR_UNAUTHORIZED, "PLATMOD_ERROR_UNAUTHORIZED"},
        {static_cast<platmod_error_t>(12), "Undefined platmod error (0xc)."},
        {static_cast<platmod_error_t>(0xdeadbeefu), "Undefined platmod error (0xdeadbeef)."},
    };
    for (const row &r : rows) {
        EXPECT_STREQ(platmod_error_name(r.error), r.name);
        std::string text = platmod_error_text(r.error);
        EXPECT_FALSE(text.empty());
        // rfind at position 0 is a prefix test. A value outside the enumeration, such as the 0xc
        // row, gets a formatted name, and its text is that same string. A defined value gets a
        // description that must not repeat its constant's name.
        if (std::string(r.name).rfind("Undefined", 0) == 0) {
            EXPECT_EQ(text, r.name);
        } else {
            EXPECT_EQ(text.find("PLATMOD_"), std::string::npos) << "a text, not the name";
        }
    }
}

TEST(PlatmodHeader, LevelWords) {
    const char *words[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE", "LOG"};
    for (unsigned level = 0; level < 6; ++level) {
        EXPECT_STREQ(platmod_log_level_word(static_cast<platmod_log_level_t>(level)), words[level]);
    }
    // A value far past the last level still yields LOG, the same word as level 5.
    EXPECT_STREQ(platmod_log_level_word(static_cast<platmod_log_level_t>(0xffffffffu)), "LOG");
}

TEST(ZozoHeader, EveryErrorHasItsNameAndText) {
    const char *names[] = {"ZOZO_ERROR_NO_ERROR", "ZOZO_ERROR_INVALID_PARAMETER",
                           "ZOZO_ERROR_ALLOCATION_FAILED", "ZOZO_ERROR_INTERNAL",
                           "Undefined zozo error (0x4)."};
    // Value 4 is one past the last defined zozo error, so its name comes back in the formatted
    // undefined form. The name is read through the C wrapper, so the C declaration is exercised as
    // well.
    for (int value = 0; value < 5; ++value) {
        EXPECT_STREQ(c_zozo_error_name(value), names[value]);
        EXPECT_NE(zozo_error_text(static_cast<zozo_error_t>(value)), nullptr);
    }
    EXPECT_STREQ(zozo_error_name(static_cast<zozo_error_t>(0xffffffffu)),
                 "Undefined zozo error (0xffffffff).");
}

TEST(ZozoHeader, UndefinedNamesArePerThread) {
    // A name taken on one thread is not overwritten by another thread's call.
    const char *mine = zozo_error_name(static_cast<zozo_error_t>(7));
    // The join makes the other thread's call finish before the check. If both calls wrote into one
    // shared buffer, mine would read 0x9 by then.
    std::thread other([] { zozo_error_name(static_cast<zozo_error_t>(9)); });
    other.join();
    EXPECT_STREQ(mine, "Undefined zozo error (0x7).");
}

} // namespace
