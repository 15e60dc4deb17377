// The platform module's stop with the real tracker object and a simulated tracker (threaded): a
// request the tracker never answers does not hold the stop for its time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "runtime/tracker/tracker_timeouts.h"
#include "tests/support/common/wait.h"
#include "tests/support/platmod_rig/platmod_rig.h"

namespace {

constexpr uint32_t k_custom_command = 5000;

void ignore_answer(const void *, uint32_t, void *) {}

// The stop cuts a custom command in flight to a tracker that drops its answer: the command
// fails before its own time-out (the long one, 15 s), where it used to hold its device until
// then, and the stop with it. Judged against that time-out, never against a pace.
TEST(platmod_stop, CutsTheRequestInFlightRatherThanWaitItOut) {
    sim_profile_t profile{};
    sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    platmod_rig::sim_module rig(profile);
    ASSERT_TRUE(rig.ready());
    const sim_fault_t drop{SIM_FAULT_DROP, k_custom_command, 0, 0, 0, 0};
    ASSERT_EQ(sim_tracker_add_fault(rig.core(), &drop, nullptr), SIM_ERROR_NONE);
    const uint64_t sent = sim_tracker_request_count(rig.core(), k_custom_command);

    using clock = std::chrono::steady_clock;
    std::atomic<platmod_error_t> result{PLATMOD_ERROR_NO_ERROR};
    std::atomic<int64_t> took_ms{-1};
    std::thread request([&] {
        const uint8_t bytes[] = {1, 2, 3, 4};
        const clock::time_point start = clock::now();
        result = platmod_command_custom_command(rig.module(), rig.handle(), 0, bytes, sizeof bytes, ignore_answer,
                                                nullptr);
        took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    });
    // The tracker has the request (and will never answer it) before the stop begins.
    const bool in_flight =
        qivra_test::wait_for([&] { return sim_tracker_request_count(rig.core(), k_custom_command) > sent; });
    EXPECT_TRUE(in_flight);
    EXPECT_EQ(platmod_stop(rig.module()), PLATMOD_ERROR_NO_ERROR);
    request.join();
    EXPECT_NE(result.load(), PLATMOD_ERROR_NO_ERROR);
    const int64_t time_out_ms = tracker_timeouts_default().long_us / 1000;
    EXPECT_LT(took_ms.load(), time_out_ms) << "the stop waited out the request's time-out";
}

}  // namespace
