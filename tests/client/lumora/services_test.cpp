// The lumora service client against the simulated service: init and features, each request and
// its answer, the service's faults, pushed head poses and device-list changes, reconnect.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/lumora/services.h"
#include "tests/support/common/blocking_calls.h"
#include "tests/support/common/wait.h"
#include "tests/support/lumorasim/lumora_sim.h"
#include "tests/support/transport/test_peers.h"

namespace {

using lumorasim::fault;
using namespace std::chrono_literals;

constexpr uint32_t kStart = LMSP_MESSAGE_REQUEST_HEADPOSE_START;

struct pushes {
    std::vector<lmsp_op_subscription_headpose_t> poses;
    std::vector<lumora_device_list_change_t> changes;
    static void pose(void *user, const lmsp_op_subscription_headpose_t *p) {
        static_cast<pushes *>(user)->poses.push_back(*p);
    }
    static void change(void *user, const lumora_device_list_change_t *c) {
        static_cast<pushes *>(user)->changes.push_back(*c);
    }
};

// Lines the client's layers logged above debug level (the level's number is below debug's).
struct loud_lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void hook(void *self, qivra_log_level_t level, const char *text) {
        auto *l = static_cast<loud_lines *>(self);
        std::lock_guard<std::mutex> lock(l->mutex);
        if (level < QIVRA_LOG_LEVEL_DEBUG) l->lines.push_back(text);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(lines);
    }
};

class Services : public ::testing::Test {
protected:
    void SetUp() override {
        const qivra_custom_log_t log{&loud, &loud_lines::hook};
        ASSERT_EQ(internal_api_context_create(&api, nullptr, &log), QIVRA_ERROR_NO_ERROR);
        ASSERT_TRUE(sim.ok());
    }
    void TearDown() override {
        if (started) services_term(client.get());
        internal_api_context_destroy(api);
    }
    // The client connected to the simulated service (init), or standing without a connection
    // for the test to make the first (setup).
    int start() { return make(&services_internal::init_with_url); }
    int stand() { return make(&services_internal::setup_with_url); }
    template <class Make> int make(Make how) {
        client = std::make_unique<services_t>();
        std::memset(client.get(), 0, sizeof(services_t));
        const int r = how(api, client.get(), "qivra-zvp://tracker", sim.url().c_str(), &pushes::pose, &pushes::change);
        started = r == 0;
        return r;
    }
    // Processes subscriptions until `done` holds; every call's result must be 0.
    bool process_until(const std::function<bool()> &done) {
        return qivra_test::wait_for([&] {
            bool timed_out = false;
            EXPECT_EQ(services_wait_for_subscriptions(client.get(), 20000, &timed_out), 0);
            EXPECT_EQ(services_process_subscriptions(client.get(), &seen), 0);
            return done();
        });
    }

    loud_lines loud;
    qivra_api_t *api = nullptr;
    lumorasim::service sim{transport_test::unique_name("lumora")};
    std::unique_ptr<services_t> client;
    bool started = false;
    pushes seen;
};

TEST_F(Services, InitAnnouncesTheDeviceAndLearnsFeatures) {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(sim.log().size(), 1u);
    EXPECT_EQ(sim.log()[0].type, uint32_t(LMSP_MESSAGE_REQUEST_INITIALIZE));
    EXPECT_EQ(sim.log()[0].id, 1u);
    EXPECT_EQ(sim.last_device_url(), "qivra-zvp://tracker");
    for (int f = 0; f < SERVICES_FEATURE_COUNT; ++f) EXPECT_TRUE(services_supports_feature(client.get(), services_feature_t(f)));
    EXPECT_FALSE(services_supports_feature(client.get(), services_feature_t(8)));

    // The client id of the initialize request names the subscription channel: pushes arrive there.
    const float position[3] = {1, 2, 3}, rotation[3] = {4, 5, 6};
    ASSERT_TRUE(sim.push_headpose(1234567890123, position, rotation));
    ASSERT_TRUE(process_until([&] { return !seen.poses.empty(); }));
    EXPECT_EQ(seen.poses[0].timestamp, 1234567890123);
    EXPECT_EQ(seen.poses[0].rotation[2], 6.0f);
}

TEST_F(Services, FeatureGatesSendNothing) {
    // Field 3 (word 5) on, field 1 (word 0) off.
    sim.configure([](lumorasim::settings &s) {
        for (uint32_t &w : s.flags) w = 0;
        s.flags[5] = 1;
    });
    ASSERT_EQ(start(), 0);
    EXPECT_TRUE(services_supports_feature(client.get(), SERVICES_FEATURE_STREAM_STATUS));
    EXPECT_FALSE(services_supports_feature(client.get(), SERVICES_FEATURE_HEADPOSE));
    EXPECT_EQ(services_headpose_start(client.get()), 5);
    services_display_info_t info{};
    EXPECT_EQ(services_get_display_info(client.get(), &info), 5);
    const lmsp_stream_t started_streams[] = {LMSP_STREAM_GAZE_POINT};
    EXPECT_EQ(services_notify_stream_status(client.get(), started_streams, 1, nullptr, 0), 0);
    // The allowed request came right after the initialize: the refused ones sent nothing.
    const auto log = sim.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].type, uint32_t(LMSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS));
    EXPECT_EQ(log[1].id, 2u);
}

TEST_F(Services, RequestsAndTheirOutputs) {
    lmsp_device_entry_t device{};
    std::strcpy(device.device_url, "qivra-zvp://one");
    std::strcpy(device.text_2, "model");
    device.readiness = 9;
    sim.configure([&](lumorasim::settings &s) {
        s.display_name = std::string(63, 'n');
        s.devices = {device, device};
        s.profiles = {{"a", 1, 0}, {"b", 5, 0}, {"c", 2, 0}};
        s.current = {"cur", 2, 0};
    });
    ASSERT_EQ(start(), 0);

    services_display_info_t info{};
    EXPECT_EQ(services_get_display_info(client.get(), &info), 0);
    EXPECT_EQ(std::string(info.name), std::string(63, 'n'));
    EXPECT_EQ(info.first_number, 1920u);
    sim.configure([](lumorasim::settings &s) { s.display_name = std::string(64, 'n'); });
    EXPECT_EQ(services_get_display_info(client.get(), &info), 1) << "64 characters do not fit";

    std::vector<services_enumerated_device_t> devices;
    EXPECT_EQ(services_list_devices(
                  client.get(),
                  [](const services_enumerated_device_t *d, void *user) {
                      static_cast<std::vector<services_enumerated_device_t> *>(user)->push_back(*d);
                  },
                  &devices),
              0);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_STREQ(devices[1].device_url, "qivra-zvp://one");
    EXPECT_STREQ(devices[1].text_2, "model");
    EXPECT_EQ(devices[1].readiness, 7);

    services_profile_t profiles[4]{};
    int count = -1;
    EXPECT_EQ(services_profile_enumerate(client.get(), &count, profiles, 3), 1) << "as many as the capacity";
    EXPECT_EQ(count, -1);
    EXPECT_EQ(profiles[0].name[0], '\0') << "nothing copied";
    EXPECT_EQ(services_profile_enumerate(client.get(), &count, profiles, 4), 0);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(profiles[2].name, "c");
    EXPECT_EQ(profiles[1].kind, 0) << "kind 5 reads as 0";
    EXPECT_EQ(profiles[2].kind, 2);

    services_profile_t active{};
    EXPECT_EQ(services_profile_get_active(client.get(), &active), 0);
    EXPECT_STREQ(active.name, "cur");
    EXPECT_EQ(active.kind, 2);
    const services_profile_t chosen{"mine", 1};
    EXPECT_EQ(services_profile_set_active(client.get(), &chosen), 0);
    EXPECT_EQ(services_profile_get_active(client.get(), &active), 0);
    EXPECT_STREQ(active.name, "mine");
    EXPECT_EQ(active.kind, 1);

    EXPECT_EQ(services_send_statistics(client.get(), "usage", "gaze"), 0);
    EXPECT_EQ(services_set_fw_upgrade_allowed(client.get(), true), 0);
    EXPECT_EQ(services_device_list_change_start(client.get()), 0);
    EXPECT_EQ(services_device_list_change_stop(client.get()), 0);
    EXPECT_EQ(services_clear_callback_buffers(client.get()), 1);
    // Ids count up by one per request sent.
    const auto log = sim.log();
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].id, uint32_t(i + 1));
}

TEST_F(Services, ServiceFaultsAndResults) {
    ASSERT_EQ(start(), 0);
    struct fault_case {
        const char *name;
        std::function<void(lumorasim::settings &)> set;
        int result;
    };
    const fault_case cases[] = {
        {"answer", [](lumorasim::settings &) {}, 0},
        {"result 4", [](lumorasim::settings &s) { s.results[kStart] = 4; }, 8},
        {"result 9", [](lumorasim::settings &s) { s.results[kStart] = 9; }, 7},
        {"result 7", [](lumorasim::settings &s) { s.results[kStart] = 7; }, 10},
        {"newer id", [](lumorasim::settings &s) { s.faults[kStart] = fault::wrong_id; }, 3},
        {"late answer first", [](lumorasim::settings &s) { s.faults[kStart] = fault::late_first; }, 0},
        {"other member", [](lumorasim::settings &s) { s.faults[kStart] = fault::wrong_member; }, 4},
        {"invalid operation", [](lumorasim::settings &s) { s.faults[kStart] = fault::invalid_op; }, 5},
        {"split answer", [](lumorasim::settings &s) { s.faults[kStart] = fault::split; }, 0},
        {"part of another frame behind", [](lumorasim::settings &s) { s.faults[kStart] = fault::part_behind; }, 0},
        {"no frame", [](lumorasim::settings &s) { s.faults[kStart] = fault::garbage; }, 6},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.configure([&](lumorasim::settings &s) {
            s.results.clear();
            s.faults.clear();
            c.set(s);
        });
        EXPECT_EQ(services_headpose_start(client.get()), c.result);
        EXPECT_EQ(client->headpose_on, c.result == 0);
        client->headpose_on = false;
    }
    // The service closes the channel: 2, and 2 again until a reconnect.
    sim.configure([&](lumorasim::settings &s) {
        s.faults.clear();
        s.faults[kStart] = fault::close;
    });
    EXPECT_EQ(services_headpose_start(client.get()), 2);
    EXPECT_EQ(services_headpose_stop(client.get()), 2);
    sim.configure([&](lumorasim::settings &s) { s.faults.clear(); });
    EXPECT_EQ(services_reconnect(client.get()), 0);
    EXPECT_EQ(services_headpose_start(client.get()), 0);
}

TEST_F(Services, SilenceTimesOut) {
    ASSERT_EQ(start(), 0);
    sim.configure([](lumorasim::settings &s) { s.faults[LMSP_MESSAGE_REQUEST_GET_DISPLAY_INFO] = fault::silent; });
    services_display_info_t info{};
    EXPECT_EQ(services_get_display_info(client.get(), &info), 11);
    // The client goes on with the next request.
    sim.configure([](lumorasim::settings &s) { s.faults.clear(); });
    EXPECT_EQ(services_send_statistics(client.get(), "a", "b"), 0);
}

TEST_F(Services, PushedMessagesAcrossProcessingCalls) {
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(sim.push_device_list_change(77, "qivra-zvp://new", 2, 3));
    ASSERT_TRUE(process_until([&] { return !seen.changes.empty(); }));
    EXPECT_EQ(seen.changes[0].timestamp, 77u);
    EXPECT_STREQ(seen.changes[0].device_url, "qivra-zvp://new");
    EXPECT_EQ(seen.changes[0].change, 2);
    EXPECT_EQ(seen.changes[0].readiness, 3);

    // A head pose split across two reads: nothing from the first part, then the whole pose.
    const std::vector<uint8_t> frame = sim.headpose_frame(5);
    ASSERT_TRUE(sim.push_raw(std::vector<uint8_t>(frame.begin(), frame.begin() + 30)));
    bool timed_out = false;
    ASSERT_EQ(services_wait_for_subscriptions(client.get(), 2000000, &timed_out), 0);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(services_process_subscriptions(client.get(), &seen), 0);
    EXPECT_TRUE(seen.poses.empty());
    ASSERT_TRUE(sim.push_raw(std::vector<uint8_t>(frame.begin() + 30, frame.end())));
    ASSERT_TRUE(process_until([&] { return !seen.poses.empty(); }));
    EXPECT_EQ(seen.poses[0].timestamp, 5);
    EXPECT_EQ(loud.take(), std::vector<std::string>{}) << "a frame gathered over two reads is no failure";

    // Bytes that are no frame give 6, told from a lost channel (2).
    ASSERT_TRUE(sim.push_raw(std::vector<uint8_t>(20, 0x33)));
    ASSERT_EQ(services_wait_for_subscriptions(client.get(), 2000000, &timed_out), 0);
    EXPECT_EQ(services_process_subscriptions(client.get(), &seen), 6);
    EXPECT_EQ(loud.take(), std::vector<std::string>{}) << "the protocol's own lines are at debug level; the owner says it";
}

TEST_F(Services, ReconnectStartsWhatWasOn) {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(services_headpose_start(client.get()), 0);
    ASSERT_EQ(services_device_list_change_start(client.get()), 0);
    ASSERT_TRUE(sim.restart());
    EXPECT_EQ(services_headpose_stop(client.get()), 2) << "the channel was lost";
    EXPECT_EQ(services_reconnect(client.get()), 0);
    EXPECT_EQ(sim.count(LMSP_MESSAGE_REQUEST_INITIALIZE), 2u);
    EXPECT_EQ(sim.count(LMSP_MESSAGE_REQUEST_HEADPOSE_START), 2u);
    EXPECT_EQ(sim.count(LMSP_MESSAGE_REQUEST_DEVICE_LIST_CHANGES_START), 2u);
    const float position[3] = {1, 1, 1};
    ASSERT_TRUE(sim.push_headpose(9, position, position));
    ASSERT_TRUE(process_until([&] { return !seen.poses.empty(); }));

    // A restart whose head pose start fails leaves reconnect with 2.
    sim.configure([](lumorasim::settings &s) { s.results[LMSP_MESSAGE_REQUEST_HEADPOSE_START] = 1; });
    EXPECT_EQ(services_reconnect(client.get()), 2);
}

// A connect taken a step at a time never waits for the service: one that takes the connection
// and says nothing is given up at the deadline of the part it is in, one that closes in the
// middle of an answer at once, and the next step begins anew and takes a service that answers.
// No step asks the kernel for a wait (counted on this thread), however long a loaded machine
// holds one; the connect driven with waits allowed, as a control, asks for them.
TEST_F(Services, ConnectStepsNeverWaitAndGiveUpAServiceThatSaysNothing) {
    using clock = std::chrono::steady_clock;
    const struct {
        const char *name;
        std::function<void()> misbehave;
        std::function<void()> mend;
        int given_up_with;
        clock::duration not_before;
    } cases[] = {
        {"stopped before it takes the connection", [&] { sim.hold(); }, [&] { sim.release(); }, 11, 900ms},
        {"silent after the handshake",
         [&] { sim.configure([](lumorasim::settings &s) { s.faults[LMSP_MESSAGE_REQUEST_INITIALIZE] = fault::silent; }); },
         [&] { sim.configure([](lumorasim::settings &s) { s.faults.clear(); }); }, 11, 2900ms},
        {"closes in the middle of the initialize answer",
         [&] {
             sim.configure([](lumorasim::settings &s) { s.faults[LMSP_MESSAGE_REQUEST_INITIALIZE] = fault::half_close; });
         },
         [&] { sim.configure([](lumorasim::settings &s) { s.faults.clear(); }); }, 2, 0ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(stand(), 0);
        c.misbehave();
        // Step as a processing tick would, counting the waits the steps ask for.
        const auto step_until_done = [&](long *waits) {
            const auto deadline = clock::now() + 10s;
            for (;;) {
                int r = 0;
                *waits += qivra_test::blocking_calls_of([&] { r = services_connect_step(client.get()); });
                if (r != 13 || clock::now() > deadline) return r;
                std::this_thread::sleep_for(1ms);
            }
        };
        long waits = 0;
        const auto begun = clock::now();
        EXPECT_EQ(step_until_done(&waits), c.given_up_with);
        EXPECT_GE(clock::now() - begun, c.not_before);
        EXPECT_EQ(waits, 0) << "a step never waits for the service";
        c.mend();
        EXPECT_EQ(step_until_done(&waits), 0) << "begun anew, the connect reaches the service";
        EXPECT_EQ(waits, 0);
        services_display_info_t info{};
        EXPECT_EQ(services_get_display_info(client.get(), &info), 0);
        EXPECT_EQ(services_term(client.get()), 0);
        started = false;
    }
    // The control: the same connect to a stopped service, driven with waits allowed.
    ASSERT_EQ(stand(), 0);
    sim.hold();
    EXPECT_GT(qivra_test::blocking_calls_of([&] { EXPECT_EQ(services_connect_drive(client.get(), 100000), 13); }), 0)
        << "the waits of a connect that may wait are counted";
    sim.release();
}

// Posted requests go out without a wait: their answers are taken by subscription processing or
// passed over by the next request; a service that leaves one unanswered for 3 s is lost.
TEST_F(Services, PostedRequestsAreNotWaitedForAndAnUnansweredOneIsALoss) {
    ASSERT_EQ(start(), 0);
    const lmsp_stream_t gaze[] = {LMSP_STREAM_GAZE_POINT};
    EXPECT_EQ(services_post_stream_status(client.get(), gaze, 1, nullptr, 0, false), 0);
    ASSERT_TRUE(sim.wait_for_count(LMSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS, 1));
    ASSERT_TRUE(process_until([&] { return client->answered_through == client->posted_through; }));
    // An answer to a posted request ahead of a request's own is passed over by its wait.
    EXPECT_EQ(services_post_headpose(client.get(), true, true), 0);
    EXPECT_TRUE(services_headpose_on(client.get()));
    services_display_info_t info{};
    EXPECT_EQ(services_get_display_info(client.get(), &info), 0);
    EXPECT_EQ(client->answered_through, client->posted_through + 1);

    // Another thread's call has the client: a post that must not wait does not.
    sif_mutex_lock(client->request_mutex);
    EXPECT_EQ(services_post_stream_status(client.get(), gaze, 1, nullptr, 0, false), 13);
    sif_mutex_unlock(client->request_mutex);

    sim.configure([](lumorasim::settings &s) { s.faults[LMSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS] = fault::silent; });
    const auto posted = std::chrono::steady_clock::now();
    EXPECT_EQ(services_post_stream_status(client.get(), nullptr, 0, gaze, 1, false), 0);
    int r = 0;
    while (r == 0 && std::chrono::steady_clock::now() - posted < 10s) {
        bool timed_out = false;
        services_wait_for_subscriptions(client.get(), 20000, &timed_out);
        r = services_process_subscriptions(client.get(), &seen);
    }
    EXPECT_EQ(r, 11);
    EXPECT_GE(std::chrono::steady_clock::now() - posted, 2900ms);
}

TEST_F(Services, InitFailsWithoutAService) {
    client = std::make_unique<services_t>();
    std::memset(client.get(), 0, sizeof(services_t));
    const std::string nowhere = "qivra-lmsp://" + transport_test::unique_name("nobody");
    EXPECT_EQ(services_internal::init_with_url(api, client.get(), "u", nowhere.c_str(), nullptr, nullptr), 2);
    EXPECT_EQ(client->sif, nullptr) << "torn down";
    sim.configure([](lumorasim::settings &s) { s.results[LMSP_MESSAGE_REQUEST_INITIALIZE] = 3; });
    EXPECT_EQ(start(), 2) << "the service refused the device";
    sim.configure([](lumorasim::settings &s) { s.results.clear(); s.faults[LMSP_MESSAGE_REQUEST_INITIALIZE] = fault::close; });
    EXPECT_EQ(start(), 2);
}

// The service is trusted by its name only; whoever listens under it must be root or this user,
// and anyone else is told nothing, not even the hello that carries this process's id. The holder
// is said once, with its user, at warning level; the tries after it at debug level, as for a
// service that is not there.
TEST(ServicesTrust, ServiceOfAnotherUserIsRefusedAndSaidOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "running a service as another user needs root";
    const std::string name = transport_test::unique_name("lumoraother");
    const std::string url = "qivra-lmsp://" + name;
    transport_test::foreign_listener squatter(name);
    ASSERT_TRUE(squatter.ok());
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string said = "held by a process of user " + std::to_string(nobody->pw_uid);

    struct lines {
        std::vector<std::pair<qivra_log_level_t, std::string>> text;
        static void log(void *user, qivra_log_level_t level, const char *line) {
            static_cast<lines *>(user)->text.emplace_back(level, line);
        }
        size_t count(qivra_log_level_t level, const std::string &part) const {
            size_t n = 0;
            for (const auto &[l, t] : text) n += l == level && t.find(part) != std::string::npos;
            return n;
        }
    } logged;
    const qivra_custom_log_t hook{&logged, &lines::log};
    qivra_api_t *api = nullptr;
    ASSERT_EQ(internal_api_context_create(&api, nullptr, &hook), QIVRA_ERROR_NO_ERROR);
    auto client = std::make_unique<services_t>();
    std::memset(client.get(), 0, sizeof(services_t));
    ASSERT_EQ(services_internal::setup_with_url(api, client.get(), "u", url.c_str(), nullptr, nullptr), 0);
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(services_reconnect(client.get()), 2);
    EXPECT_EQ(logged.count(QIVRA_LOG_LEVEL_WARNING, said), 1u) << "said once, with its user";
    EXPECT_EQ(logged.count(QIVRA_LOG_LEVEL_DEBUG, said), 2u) << "the later tries at debug level";
    EXPECT_EQ(logged.count(QIVRA_LOG_LEVEL_ERROR, ""), 0u) << "no error line per try";
    EXPECT_EQ(services_term(client.get()), 0);
    internal_api_context_destroy(api);
    const transport_test::foreign_listener::heard heard = squatter.finish();
    EXPECT_EQ(heard.connections, 6) << "the client reached the squatter with both channels each time";
    EXPECT_EQ(heard.bytes, 0);
}

} // namespace
