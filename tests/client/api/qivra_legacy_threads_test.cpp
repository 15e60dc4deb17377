// An older tracker opened through the public API with the lumora service up, used from three
// threads at once: one waits for callbacks, one processes them and one reconnects. The waits take
// the service's subscription channel when they find it free, beside processing and reconnects
// that take it too. The program has a network namespace of its own for the service's fixed name
// (as root; otherwise the suite holds the CTest lock of that name).
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/client/api/api_test_support.h"
#include "tests/support/common/private_network.h"
#include "tests/support/common/wait.h"
#include "tests/support/lumorasim/lumora_sim.h"
#include "tests/support/simtracker/sim_socket.h"

namespace {

[[maybe_unused]] const bool private_network = qivra_test::enter_private_network();

struct block_free {
    void operator()(void *p) const { std::free(p); }
};

TEST(LegacyDeviceThreads, WaitBesideProcessingAndReconnects) {
    lumorasim::service service("lumoraservices");
    if (!service.ok())
        GTEST_SKIP() << "another process serves the lumora service's name";
    sim_profile_t profile{};
    sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    std::unique_ptr<void, block_free> sim_block(std::malloc(sim_tracker_size()));
    std::unique_ptr<void, block_free> server_block(std::malloc(sim_socket_server_size()));
    sim_tracker_t *sim = nullptr;
    ASSERT_EQ(sim_tracker_create(sim_block.get(), sim_tracker_size(), &profile, nullptr, nullptr, &sim),
              SIM_ERROR_NONE);
    const std::string name = "threads-" + std::to_string(getpid());
    sim_socket_server_t *server = nullptr;
    ASSERT_EQ(sim_socket_server_create_named(server_block.get(), sim_socket_server_size(), sim, name.c_str(), &server),
              SIM_ERROR_NONE);
    counting_allocator allocator;
    recording_log log;
    qivra_custom_alloc_t a = allocator.hook();
    qivra_custom_log_t l = log.hook();
    qivra_api_t *api = nullptr;
    ASSERT_EQ(qivra_api_create(&api, &a, &l), QIVRA_ERROR_NO_ERROR);
    qivra_device_t *device = nullptr;
    ASSERT_EQ(qivra_device_create(api, ("qivra-zvp://" + name).c_str(), &device), QIVRA_ERROR_NO_ERROR);
    ASSERT_NE(service.last_client_id(), 0u) << "the module met the service";

    std::atomic<bool> stop{false};
    std::atomic<int> waits{0}, rounds{0};
    std::thread waiter([&] {
        while (!stop) {
            (void)qivra_wait_for_callbacks(1, &device);
            ++waits;
        }
    });
    std::thread processor([&] {
        while (!stop) {
            (void)qivra_device_process_callbacks(device);
            ++rounds;
            std::this_thread::yield();
        }
    });
    // Stopped and joined however the test ends, so that a failed assertion is reported.
    struct joiner {
        std::atomic<bool> &stop;
        std::thread &waiter, &processor;
        ~joiner() {
            stop = true;
            for (std::thread *t : {&waiter, &processor})
                if (t->joinable())
                    t->join();
        }
    } joined{stop, waiter, processor};

    for (int i = 0; i < 5; ++i) {
        const int waited = waits, processed = rounds;
        EXPECT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR) << i;
        // The next reconnect comes when both other threads have gone round again.
        ASSERT_TRUE(qivra_test::wait_for([&] { return waits > waited + 2 && rounds > processed + 2; })) << i;
    }
    stop = true;
    waiter.join();
    processor.join();
    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
    sim_socket_server_destroy(server);
    sim_tracker_destroy(sim);
    EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(allocator.live(), 0);
}

} // namespace
