// services_init reaches the service under its fixed name (this suite holds the CTest lock of
// that name, so no other test process listens there meanwhile).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "client/lumora/services.h"
#include "tests/support/lumorasim/lumora_sim.h"

namespace {

TEST(ServicesName, InitReachesLumoraservices) {
    lumorasim::service sim("lumoraservices");
    ASSERT_TRUE(sim.ok());
    EXPECT_EQ(sim.url(), SERVICES_URL);
    qivra_api_t *api = nullptr;
    ASSERT_EQ(internal_api_context_create(&api, nullptr, nullptr), QIVRA_ERROR_NO_ERROR);
    auto client = std::make_unique<services_t>();
    std::memset(client.get(), 0, sizeof(services_t));
    ASSERT_EQ(services_init(api, client.get(), "qivra-zvp://tracker", nullptr, nullptr), 0);
    EXPECT_EQ(sim.last_device_url(), "qivra-zvp://tracker");
    EXPECT_EQ(services_term(client.get()), 0);
    internal_api_context_destroy(api);
}

} // namespace
