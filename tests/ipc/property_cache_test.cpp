// Property cache: first value versus change, removal rules and ids outside the table.
#include "ipc/property_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Each test gets a new sif context, created before SetUp runs, and a heap cache that is zeroed and
// then set up by property_cache_create. TearDown destroys the cache before the context it was
// created with.
struct cache_fixture : ::testing::Test {
    sif_ctx *context = sif_context_create(1, 0, 0, nullptr, 0);
    std::unique_ptr<property_cache_t> cache = std::make_unique<property_cache_t>();
    void SetUp() override {
        std::memset(cache.get(), 0, sizeof *cache);
        ASSERT_TRUE(property_cache_create(context, cache.get()));
    }
    void TearDown() override {
        property_cache_destroy(cache.get());
        sif_context_destroy(context);
    }
    static prp_property_notification_t calibration_id(uint32_t value) {
        prp_property_notification_t n{};
        n.property = PRP_PROPERTY_ENUM_CALIBRATION_ID;
        n.value.calibration_id = value;
        return n;
    }
    // Only the property field is filled in. property_cache_get copies a cached value into out and
    // returns whether one was found.
    bool get(prp_property_enum_t property, prp_command_property_notifications_start_response_t &out) {
        out.property = property;
        return property_cache_get(cache.get(), &out);
    }
};

// Update returns true only when the property had no value: 5 is new (true), and 6 replaces it
// (false) while get still returns 6. After removal, 7 counts as new again.
TEST_F(cache_fixture, FirstUpdateIsNewThenChangesUntilRemoved) {
    prp_property_notification_t n = calibration_id(5);
    EXPECT_TRUE(property_cache_update(cache.get(), &n));
    n = calibration_id(6);
    EXPECT_FALSE(property_cache_update(cache.get(), &n));
    prp_command_property_notifications_start_response_t out{};
    ASSERT_TRUE(get(PRP_PROPERTY_ENUM_CALIBRATION_ID, out));
    EXPECT_EQ(out.value.calibration_id, 6u);
    property_cache_remove(cache.get(), PRP_PROPERTY_ENUM_CALIBRATION_ID);
    EXPECT_FALSE(get(PRP_PROPERTY_ENUM_CALIBRATION_ID, out));
    n = calibration_id(7);
    EXPECT_TRUE(property_cache_update(cache.get(), &n));
}

// On a miss, get leaves out's value exactly as it was, so callers must check the return before
// reading it.
TEST_F(cache_fixture, NeverReportedLeavesTheResponseUntouched) {
    prp_command_property_notifications_start_response_t out{};
    out.value.calibration_id = 0xabcd;
    EXPECT_FALSE(get(PRP_PROPERTY_ENUM_CALIBRATION_ID, out));
    EXPECT_EQ(out.value.calibration_id, 0xabcdu);
}

// The device name is kept by property_cache_remove but cleared by property_cache_remove_all.
TEST_F(cache_fixture, DeviceNameSurvivesRemoveButNotRemoveAll) {
    prp_property_notification_t n{};
    n.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
    std::strcpy(n.value.device_name, "tracker one");
    EXPECT_TRUE(property_cache_update(cache.get(), &n));
    property_cache_remove(cache.get(), PRP_PROPERTY_ENUM_DEVICE_NAME);
    prp_command_property_notifications_start_response_t out{};
    ASSERT_TRUE(get(PRP_PROPERTY_ENUM_DEVICE_NAME, out)) << "not a property clients subscribe to";
    EXPECT_STREQ(out.value.device_name, "tracker one");
    property_cache_remove_all(cache.get());
    EXPECT_FALSE(get(PRP_PROPERTY_ENUM_DEVICE_NAME, out));
}

TEST_F(cache_fixture, IdsOutsideTheTableStoreNothing) {
    // The ids 0, 17 and 0xffffffff all lie outside the table: update stores nothing and returns
    // false, get misses, and remove is still called on each one.
    for (uint32_t id : {0u, 17u, 0xffffffffu}) {
        prp_property_notification_t n{};
        n.property = prp_property_enum_t(id);
        EXPECT_FALSE(property_cache_update(cache.get(), &n)) << id;
        prp_command_property_notifications_start_response_t out{};
        EXPECT_FALSE(get(prp_property_enum_t(id), out)) << id;
        property_cache_remove(cache.get(), prp_property_enum_t(id));
    }
}

// Three properties with differently shaped payloads are set at distinct elements, for example the
// z of the last box corner. Reading each one back shows that no property's slot overwrote
// another's.
TEST_F(cache_fixture, EachPropertyKeepsItsOwnValue) {
    prp_property_notification_t area{};
    area.property = PRP_PROPERTY_ENUM_DISPLAY_AREA;
    area.value.display_area.bottom_left[2] = 9.5f;
    prp_property_notification_t presence{};
    presence.property = PRP_PROPERTY_ENUM_USER_PRESENCE;
    presence.value.user_presence = {123, 2};
    prp_property_notification_t box{};
    box.property = PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE;
    box.value.track_box_combined_gaze.corners[7][2] = -4.0f;
    EXPECT_TRUE(property_cache_update(cache.get(), &area));
    EXPECT_TRUE(property_cache_update(cache.get(), &presence));
    EXPECT_TRUE(property_cache_update(cache.get(), &box));
    prp_command_property_notifications_start_response_t out{};
    ASSERT_TRUE(get(PRP_PROPERTY_ENUM_DISPLAY_AREA, out));
    EXPECT_FLOAT_EQ(out.value.display_area.bottom_left[2], 9.5f);
    ASSERT_TRUE(get(PRP_PROPERTY_ENUM_USER_PRESENCE, out));
    EXPECT_EQ(out.value.user_presence.timestamp_us, 123);
    EXPECT_EQ(out.value.user_presence.status, 2u);
    ASSERT_TRUE(get(PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE, out));
    EXPECT_FLOAT_EQ(out.value.track_box_combined_gaze.corners[7][2], -4.0f);
}

// A cache that is only zeroed and never passed to property_cache_create still takes an update.
// Destroy accepts both that cache and a null pointer.
TEST(PropertyCache, WorksWithoutAMutex) {
    auto cache = std::make_unique<property_cache_t>();
    std::memset(cache.get(), 0, sizeof *cache);
    prp_property_notification_t n{};
    n.property = PRP_PROPERTY_ENUM_ENABLED_EYE;
    n.value.enabled_eye = 2;
    EXPECT_TRUE(property_cache_update(cache.get(), &n));
    property_cache_destroy(cache.get());
    property_cache_destroy(nullptr);
}

} // namespace
