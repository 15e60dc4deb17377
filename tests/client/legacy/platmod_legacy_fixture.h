// The older trackers' platform module in front of a simulated tracker (socket front end, a name
// per test) and, when a test wants one, the simulated lumora service under the service's fixed
// name. Each program using the fixture takes a network namespace of its own for that name (as
// root; otherwise the suite holds the CTest lock of that name); a test that finds the name taken
// by another process is skipped.
#ifndef QIVRA_TESTS_CLIENT_LEGACY_PLATMOD_LEGACY_FIXTURE_H
#define QIVRA_TESTS_CLIENT_LEGACY_PLATMOD_LEGACY_FIXTURE_H

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/context/api_context.h"
#include "client/legacy/platmod_legacy_internal.h"
#include "client/legacy/platmod_legacy_zvp.h"
#include "tests/client/api/api_test_support.h"
#include "tests/support/common/private_network.h"
#include "tests/support/lumorasim/lumora_sim.h"
#include "tests/support/simtracker/sim_rows.h"
#include "tests/client/legacy/tracker_fixture.h"
#include "tests/support/simtracker/sim_socket.h"

namespace legacy_module_test {

[[maybe_unused]] inline const bool private_network = qivra_test::enter_private_network();

// Counts what the module allocates (the application's allocator passed on); can refuse.
using ::counting_allocator;

// Lines the API context was asked to log.
class log_lines {
public:
    static void on_log(void *context, qivra_log_level_t level, const char *text) {
        auto *self = static_cast<log_lines *>(context);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({level, text ? text : ""});
    }
    size_t count(const std::string &part) const { return count_at_most(QIVRA_LOG_LEVEL_TRACE, part); }
    // Lines of `level` or more urgent (error is 0) that hold `part`.
    size_t count_at_most(qivra_log_level_t level, const std::string &part = "") const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto &l : lines_) n += l.level <= level && l.text.find(part) != std::string::npos;
        return n;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    struct line {
        qivra_log_level_t level;
        std::string text;
    };
    mutable std::mutex mutex_;
    std::vector<line> lines_;
};

inline constexpr std::initializer_list<services_feature_t> k_module_features = {
    SERVICES_FEATURE_HEADPOSE, SERVICES_FEATURE_DISPLAY_INFO, SERVICES_FEATURE_STREAM_STATUS,
    SERVICES_FEATURE_STATISTICS};

class module_fixture : public legacy_test::tracker_fixture {
protected:
    void SetUp() override {} // each test makes the tracker it needs
    void TearDown() override {
        if (started_) platmod_stop(module);
        if (module) platmod_destroy(module);
        module = nullptr;
        tracker_fixture::TearDown();
        service.reset();
        if (api) internal_api_context_destroy(api);
        EXPECT_EQ(alloc.live(), 0) << "every image slot and copy went back to the allocator";
    }

    // The simulated lumora service under its real name, offering `features`; false (and the test
    // should skip) when another process has the name.
    bool with_service(std::initializer_list<services_feature_t> features = k_module_features) {
        service = std::make_unique<lumorasim::service>("lumoraservices");
        if (!service->ok()) return false;
        service->configure([&](lumorasim::settings &s) { lumorasim::offer_only(s, features); });
        return true;
    }
    // Without a service: the name must be free, or the module would meet another process's.
    bool name_free() { return lumorasim::service("lumoraservices").ok(); }

    // The simulated tracker under a fresh name (the older-tracker client's own fixture makes it).
    void make_tracker(const std::function<void(sim_profile_t &)> &edit = {}) { start_simulator(edit); }
    void drop_tracker() {
        sim_socket_server_destroy(server);
        server = nullptr;
        sim_tracker_destroy(sim);
        sim = nullptr;
    }

    platmod_error_t create() {
        if (!api) {
            const qivra_custom_log_t log{&api_logs, &log_lines::on_log};
            EXPECT_EQ(internal_api_context_create(&api, nullptr, &log), QIVRA_ERROR_NO_ERROR);
        }
        url = "qivra-zvp://" + name;
        block.reset(static_cast<uint8_t *>(std::aligned_alloc(64, PLATMOD_LEGACY_ZVP_BLOCK_SIZE)));
        platmod_legacy_create_config config{api, &alloc, counting_allocator::malloc_func, counting_allocator::free_func,
                                            url.c_str(), "device-7", block.get(), PLATMOD_LEGACY_ZVP_BLOCK_SIZE};
        return platmod_create(&module, &config);
    }

    // Creates and starts the module; the announcement is kept. A simulated service that a loaded
    // machine or an emulator held past the start's short bring-up is taken up by the tick before
    // the test goes on (10 s stop only a hang), and `service_late_at_start` says so; a test that
    // holds the service itself passes `take_up_service` false and finds the connect under way.
    platmod_error_t start(bool take_up_service = true) {
        const platmod_error_t created = create();
        if (created != PLATMOD_ERROR_NO_ERROR) return created;
        started_ = true;
        const platmod_log_t log{[](platmod_log_level_t, const char *, void *) {}, nullptr, nullptr};
        const platmod_error_t result = platmod_start(module, &module_fixture::on_device, this, log);
        service_late_at_start = result == PLATMOD_ERROR_NO_ERROR && service && !platmod_legacy::service_up(module);
        if (service_late_at_start && take_up_service) {
            // Up, with what the tick tells the service on its return told.
            EXPECT_TRUE(pump([&] { return platmod_legacy::service_up(module) && !module->service_settle_pending; },
                             10000))
                << "the tick takes up the service the start left under way";
        }
        return result;
    }
    bool service_late_at_start = false;

    static void on_device(platmod_t *, platmod_device_handle_t handle, const platmod_device_list_changed_data_t *data,
                          void *user) {
        auto *self = static_cast<module_fixture *>(user);
        ++self->announcements;
        self->announced_handle = handle;
        self->record = std::make_unique<platmod_device_list_changed_data_t>(*data);
    }

    static bool has(const platmod_id_list_t &list, uint32_t id) {
        for (uint32_t i = 0; i < list.count; ++i)
            if (list.ids[i] == id) return true;
        return false;
    }

    // Runs the module's tick until `done` or 5 s; the tick is what the application's thread does.
    bool pump(const std::function<bool()> &done, int timeout_ms = 30000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            platmod_process(module, offset_us);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The tracker's own gaze rows stay home: tests write the rows they need.
    void silence_gaze() {
        sim_fault_t f{SIM_FAULT_DROP, 1280, 0, SIM_MESSAGE_STREAM, 0, 0};
        ASSERT_EQ(sim_tracker_add_fault(sim, &f, nullptr), SIM_ERROR_NONE);
    }

    // One row to the module's command connection (the one that sent the last request).
    void send(const sim::gaze_sample &sample) {
        sim_request_record_t last{};
        const size_t n = sim_tracker_request_log_count(sim);
        ASSERT_GT(n, 0u);
        ASSERT_EQ(sim_tracker_request_log_entry(sim, n - 1, &last, nullptr, 0), SIM_ERROR_NONE);
        const auto bytes = sim::gaze_row(sample);
        ASSERT_EQ(sim_tracker_inject(sim, last.connection, bytes.data(), bytes.size(), 0), SIM_ERROR_NONE);
    }

    std::string url;
    std::unique_ptr<uint8_t, legacy_test::block_free> block;
    std::unique_ptr<lumorasim::service> service;
    qivra_api_t *api = nullptr;
    log_lines api_logs;
    counting_allocator alloc;
    platmod_t *module = nullptr;
    int announcements = 0;
    platmod_device_handle_t announced_handle = ~0ull;
    std::unique_ptr<platmod_device_list_changed_data_t> record;
    int64_t offset_us = 0;

private:
    bool started_ = false;
};

} // namespace legacy_module_test

#endif
