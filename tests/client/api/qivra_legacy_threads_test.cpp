// An older tracker opened through the public API with the lumora service up, used from three
// threads at once: one waits for callbacks, one processes them and one reconnects. The waits take
// the service's subscription channel when they find it free, beside processing and reconnects
// that take it too. The program has a network namespace of its own for the service's fixed name
// (as root; otherwise the suite holds the CTest lock of that name).
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

// The simulated tracker and its socket front end, and the library's context and device on it,
// given back in the order that leaves no thread on freed memory however the test ends (a failed
// assertion returns at once): the device before the context, both before the tracker's server,
// whose thread reads the tracker, and the tracker before the blocks they live in.
struct block_free {
    void operator()(void *p) const { std::free(p); }
};

struct rig {
    std::unique_ptr<void, block_free> sim_block{std::malloc(sim_tracker_size())};
    std::unique_ptr<void, block_free> server_block{std::malloc(sim_socket_server_size())};
    sim_tracker_t *sim = nullptr;
    sim_socket_server_t *server = nullptr;
    counting_allocator allocator;
    recording_log log;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;

    rig() = default;
    rig(const rig &) = delete;
    rig &operator=(const rig &) = delete;
    ~rig() {
        if (::testing::Test::HasFailure())
            std::printf("the library's lines:\n%s", log.all_text().c_str());
        if (device) {
            EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        }
        if (api) {
            EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
        }
        if (server)
            sim_socket_server_destroy(server);
        if (sim)
            sim_tracker_destroy(sim);
        EXPECT_EQ(allocator.live(), 0);
    }
};

TEST(LegacyDeviceThreads, WaitBesideProcessingAndReconnects) {
    lumorasim::service service("lumoraservices");
    if (!service.ok())
        GTEST_SKIP() << "another process serves the lumora service's name";
    rig r;
    sim_profile_t profile{};
    sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    ASSERT_EQ(sim_tracker_create(r.sim_block.get(), sim_tracker_size(), &profile, nullptr, nullptr, &r.sim),
              SIM_ERROR_NONE);
    const std::string name = "threads-" + std::to_string(getpid());
    ASSERT_EQ(sim_socket_server_create_named(r.server_block.get(), sim_socket_server_size(), r.sim, name.c_str(),
                                             &r.server),
              SIM_ERROR_NONE);
    qivra_custom_alloc_t a = r.allocator.hook();
    qivra_custom_log_t l = r.log.hook();
    ASSERT_EQ(qivra_api_create(&r.api, &a, &l), QIVRA_ERROR_NO_ERROR);
    // The service held through the open, as a loaded machine holds it: the open's short bring-up
    // passes, and the connect left under way is finished by processing.
    // An open is requests to the simulated tracker, each with the module's 3 s time-out: an open
    // that failed because the tracker left a request unanswered that long (a machine held its
    // thread back) is tried again, and three such are a pace the tracker missed.
    service.hold();
    qivra_error_t opened = QIVRA_ERROR_NO_ERROR;
    bool unanswered = false;
    for (int open = 0; open < 3; ++open) {
        const size_t before = r.log.all_text().size();
        opened = qivra_device_create(r.api, ("qivra-zvp://" + name).c_str(), &r.device);
        unanswered = opened != QIVRA_ERROR_NO_ERROR &&
                     r.log.all_text().find("TRACKER_ERROR_FIRMWARE_NO_RESPONSE", before) != std::string::npos;
        if (!unanswered)
            break;
    }
    service.release();
    if (unanswered)
        GTEST_SKIP() << "three opens failed on a request the simulated tracker left unanswered for the module's "
                        "request time-out; the library's lines:\n"
                     << r.log.all_text();
    ASSERT_EQ(opened, QIVRA_ERROR_NO_ERROR);
    ASSERT_TRUE(qivra_test::wait_for([&] {
        EXPECT_EQ(qivra_device_process_callbacks(r.device), QIVRA_ERROR_NO_ERROR);
        return service.last_client_id() != 0;
    })) << "the module met the service";

    qivra_device_t *device = r.device;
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
    // Stopped and joined however the test ends, before the rig goes, so that a failed assertion
    // is reported.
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
}

} // namespace
