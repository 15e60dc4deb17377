// services_init reaches the service under its fixed name, in a network namespace of this program's
// own (as root; otherwise the suite holds the CTest lock of that name and skips when another
// process listens there).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "client/lumora/services.h"
#include "tests/support/common/private_network.h"
#include "tests/support/lumorasim/lumora_sim.h"

namespace {

// The lumora service's name is fixed: this program takes a network namespace of its own, so
// no other test process meets its service or its module (see private_network.h).
[[maybe_unused]] const bool private_network = qivra_test::enter_private_network();

TEST(ServicesName, InitReachesLumoraservices) {
    lumorasim::service sim("lumoraservices");
    if (!sim.ok())
        GTEST_SKIP() << "another process serves the lumora service's name";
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
