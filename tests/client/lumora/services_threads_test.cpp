// The lumora service client across threads: requests one after another on one thread, head
// poses pushed at 100 Hz and processed on another, and a reconnect in the middle; a wait that
// finds the subscription channel taken by another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "client/lumora/services.h"
#include "tests/support/common/wait.h"
#include "tests/support/lumorasim/lumora_sim.h"
#include "tests/support/transport/test_peers.h"

namespace {

std::atomic<int> poses{0};
void count_pose(void *, const lmsp_op_subscription_headpose_t *) { ++poses; }

// A client initialized with the simulated service under a name of this process, in an API
// context of its own; the test's threads are joined before it goes.
class ServicesThreads : public ::testing::Test {
protected:
    qivra_api_t *api = nullptr;
    std::unique_ptr<lumorasim::service> sim;
    std::unique_ptr<services_t> client = std::make_unique<services_t>();
    bool initialized = false;

    void start(const char *name, services_headpose_callback_t on_pose) {
        ASSERT_EQ(internal_api_context_create(&api, nullptr, nullptr), QIVRA_ERROR_NO_ERROR);
        sim = std::make_unique<lumorasim::service>(transport_test::unique_name(name));
        ASSERT_TRUE(sim->ok());
        std::memset(client.get(), 0, sizeof(services_t));
        ASSERT_EQ(services_internal::init_with_url(api, client.get(), "qivra-zvp://t", sim->url().c_str(), on_pose,
                                                   nullptr),
                  0);
        initialized = true;
    }
    void TearDown() override {
        if (initialized) services_term(client.get());
        sim.reset();
        if (api != nullptr) internal_api_context_destroy(api);
    }
};

TEST_F(ServicesThreads, RequestsBesideHeadPoseProcessingAndAReconnect) {
    ASSERT_NO_FATAL_FAILURE(start("lumorathreads", &count_pose));
    ASSERT_EQ(services_headpose_start(client.get()), 0);

    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        const float v[3] = {1, 2, 3};
        for (int64_t t = 0; !stop; ++t) {
            sim->push_headpose(t, v, v);
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the service's pace, 100 Hz
        }
    });
    std::atomic<int> processing_failures{0};
    std::thread processor([&] {
        while (!stop) {
            bool timed_out = false;
            services_wait_for_subscriptions(client.get(), 20000, &timed_out);
            // Processing never meets the client half rebuilt: it only try-locks.
            if (services_process_subscriptions(client.get(), nullptr) != 0) ++processing_failures;
        }
    });
    // A failed assertion returns with both threads running: they are stopped and joined however
    // the test ends, so that it reports its failure instead of ending the program.
    struct joiner {
        std::atomic<bool> &stop;
        std::thread &pusher, &processor;
        ~joiner() {
            stop = true;
            for (std::thread *t : {&pusher, &processor})
                if (t->joinable()) t->join();
        }
    } joined{stop, pusher, processor};

    services_display_info_t info{};
    for (int i = 0; i < 40; ++i) ASSERT_EQ(services_get_display_info(client.get(), &info), 0) << i;
    ASSERT_TRUE(qivra_test::wait_for([] { return poses.load() > 0; }));
    ASSERT_EQ(services_reconnect(client.get()), 0);
    const int before = poses.load();
    for (int i = 0; i < 40; ++i) ASSERT_EQ(services_send_statistics(client.get(), "a", "b"), 0) << i;
    EXPECT_TRUE(qivra_test::wait_for([&] { return poses.load() > before; })) << "head poses come back";

    stop = true;
    pusher.join();
    processor.join();
    EXPECT_EQ(processing_failures.load(), 0);
    EXPECT_EQ(sim->count(LMSP_MESSAGE_REQUEST_HEADPOSE_START), 2u);
}

// A wait whose acquire found the subscription mutex busy took nothing: its release leaves the
// mutex with the thread that holds it.
TEST_F(ServicesThreads, ReleaseAfterABusyAcquireUnlocksNothing) {
    ASSERT_NO_FATAL_FAILURE(start("lumorabusy", nullptr));
    std::promise<bool> holding;
    std::promise<void> done;
    std::thread holder([&] {
        bool held = false;
        const bool object = services_acquire_subscription_transport(client.get(), &held) != nullptr;
        holding.set_value(held && object);
        done.get_future().wait();
        services_release_subscription_transport(client.get());
    });
    struct joiner {
        std::promise<void> &done;
        std::thread &t;
        bool released = false;
        void release() {
            if (!released) done.set_value();
            released = true;
            if (t.joinable()) t.join();
        }
        ~joiner() { release(); }
    } joined{done, holder};
    ASSERT_TRUE(holding.get_future().get()) << "the first acquire holds the mutex and gives the channel";

    bool held = true;
    EXPECT_EQ(services_acquire_subscription_transport(client.get(), &held), nullptr);
    EXPECT_FALSE(held);
    services_release_subscription_transport(client.get());
    EXPECT_EQ(sif_mutex_try_lock(client->subscription_mutex), 0) << "still the holder's";
    EXPECT_EQ(services_process_subscriptions(client.get(), nullptr), 0) << "processing passes while it is held";

    joined.release();
    ASSERT_EQ(sif_mutex_try_lock(client->subscription_mutex), 1) << "the holder's release gave it back";
    sif_mutex_unlock(client->subscription_mutex);
}

} // namespace
