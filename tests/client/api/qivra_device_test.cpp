// The public device functions against a scripted runtime: create, the call pattern, callbacks
// on the application's clock, subscriptions while the connection is down and their return on
// reconnect.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/context/api_errors.h"
#include "client/core/device.h"
#include "foundation/transport/transport_trusted.h"
#include "tests/client/api/api_test_support.h"
#include "tests/client/api/device_pause.h"
#include "tests/client/api/inprocess_fixture.h"
#include "tests/client/api/tracker_roads.h"
#include "tests/client/api/wait_beside_caller.h"
#include "tests/support/common/wait.h"
#include "tests/support/fakeprp/fake_prp_server.h"
#include "tests/support/transport/test_peers.h"
#include "tests/support/common/pattern.h"

namespace {

using namespace std::chrono_literals;

// What the scripted runtime offers: gaze point and origin, presence, notifications of calibration
// id and calibration active, command 22.
void offer_everything(prp_message_t &response) {
    fakeprp::server::connect_response(response);
    auto &r = response.command_response.response.device_connect;
    r.stream_count = 4;
    r.streams[0] = PRP_STREAM_ENUM_GAZE_POINT;
    r.streams[1] = PRP_STREAM_ENUM_GAZE_ORIGIN;
    r.streams[2] = PRP_STREAM_ENUM_HEADPOSE;
    r.streams[3] = PRP_STREAM_ENUM_ADVANCED_GAZE;
    r.notification_properties.count = 3;
    r.notification_properties.ids[0] = PRP_PROPERTY_ENUM_CALIBRATION_ID;
    r.notification_properties.ids[1] = PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE;
    r.notification_properties.ids[2] = PRP_PROPERTY_ENUM_USER_PRESENCE;
    r.command_count = 1;
    r.commands[0] = PRP_COMMAND_ENUM_TIMESYNC;
    std::strcpy(r.device_info.integration_type, "integration-type");
    r.firmware_upgrading = true;
}

bool is_command(const fakeprp::request_record &r, prp_command_enum_t command) {
    return r.message().operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
           r.message().command_request.command == command;
}

struct Device : ::testing::Test {
    counting_allocator allocator;
    recording_log log;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;
    std::unique_ptr<fakeprp::server> server;
    // The reply to each request; tests replace it. Runs on the server's thread.
    std::function<fakeprp::reply(const fakeprp::request_record &)> script;
    std::mutex script_mutex;

    void SetUp() override {
        qivra_custom_alloc_t a = allocator.hook();
        qivra_custom_log_t l = log.hook();
        ASSERT_EQ(qivra_api_create(&api, &a, &l), QIVRA_ERROR_NO_ERROR);
    }
    void start_server(int64_t clock_offset_us = 0, const std::string &name = {}) {
        fakeprp::server::options o;
        o.clock_offset_us = clock_offset_us;
        o.name = name;
        server = std::make_unique<fakeprp::server>(o);
        ASSERT_TRUE(server->ok());
        server->on_request([this](const fakeprp::request_record &r) {
            std::lock_guard lock(script_mutex);
            if (script)
                return script(r);
            fakeprp::reply reply;
            if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
                reply.fill = offer_everything;
            return reply;
        });
    }
    void set_script(std::function<fakeprp::reply(const fakeprp::request_record &)> s) {
        std::lock_guard lock(script_mutex);
        script = std::move(s);
    }
    void open() {
        start_server();
        ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    }
    // Opens devices until there are `count`, 8 on each server in turn. A loaded machine may
    // delay a connect past its time-out: each is tried a few times.
    void open_more(std::vector<qivra_device_t *> &devices, size_t count, std::vector<fakeprp::server *> servers) {
        for (int tries = 0; devices.size() < count && tries < 3 * int(count); ++tries) {
            qivra_device_t *more = nullptr;
            if (qivra_device_create(api, servers[devices.size() / 8]->url().c_str(), &more) == QIVRA_ERROR_NO_ERROR)
                devices.push_back(more);
        }
    }
    // The devices past the fixture's own.
    static void destroy_all_but_first(std::vector<qivra_device_t *> &devices) {
        for (size_t i = 1; i < devices.size(); ++i)
            EXPECT_EQ(qivra_device_destroy(devices[i]), QIVRA_ERROR_NO_ERROR);
        devices.resize(1);
    }
    void TearDown() override {
        if (device) {
            EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        }
        server.reset();
        EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(allocator.live(), 0) << "everything allocated through the application is given back";
    }
    // Commands the server received after the first `skip` requests, as (command, argument).
    std::vector<std::pair<int, int>> commands_since(size_t skip) {
        std::vector<std::pair<int, int>> out;
        auto all = server->requests();
        for (size_t i = skip; i < all.size(); ++i) {
            const prp_message_t &m = all[i].message();
            if (m.operation != PRP_OPERATION_ENUM_COMMAND_REQUEST || m.command_request.command == PRP_COMMAND_ENUM_TIMESYNC)
                continue;
            uint32_t argument = 0;
            std::memcpy(&argument, &m.command_request.request, sizeof argument);
            out.push_back({m.command_request.command, int(argument)});
        }
        return out;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (auto &l : log.take())
            out.push_back(l.text);
        return out;
    }
    // Processes until `done` holds or 5 s pass.
    bool pump_until(const std::function<bool()> &done) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            qivra_error_t waited = qivra_wait_for_callbacks(1, &device);
            EXPECT_TRUE(waited == QIVRA_ERROR_NO_ERROR || waited == QIVRA_ERROR_TIMED_OUT) << waited;
            EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
        }
        return true;
    }
    void expect_records_between_send_and_delivery(int64_t device_ahead_us, int64_t margin_us);
    void start_late_clock(int delay_ms);
    struct seen_stamps stamps_through_the_api(int rounds);
};

prp_message_t gaze_package(int64_t device_time_us) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    m.stream_package.data.gaze_point = {device_time_us, true, {0.5f, 0.5f}};
    return m;
}

std::string device_url(const qivra_device_t *device) { return device->url; }

// The device's clock offset, once an exchange was quick enough to keep (a loaded machine may make
// those of the connect too slow); the quickest slow one's if none was in 50 tries.
int64_t chosen_offset(qivra_device_t *device) {
    for (int i = 0; i < 50 && !qivra_device::device_timesync_has_samples(&device->timesync); ++i)
        qivra_update_timesync(device);
    return qivra_device::device_timesync_offset(&device->timesync);
}

int64_t app_clock(qivra_api_t *api) {
    int64_t now = 0;
    qivra_system_clock(api, &now);
    return now;
}

TEST_F(Device, ConnectsAndAnswersQueriesFromTheConnectAnswer) {
    open();
    EXPECT_TRUE(log.count() >= 1);
    bool connected_line = false;
    for (auto &l : log.take())
        connected_line |= l.level == QIVRA_LOG_LEVEL_INFO &&
                          l.text == "Connected to platform module with build version \"1.13.15.0_e6a2c73\"";
    EXPECT_TRUE(connected_line);

    auto info = std::make_unique<qivra_device_info_t>();
    ASSERT_EQ(qivra_get_device_info(device, info.get()), QIVRA_ERROR_NO_ERROR);
    EXPECT_STREQ(info->serial_number, "KX9Q1-FAKE-0001");
    EXPECT_STREQ(info->integration_type, "integration-type");
    EXPECT_STREQ(info->runtime_build_version, "1.13.15.0_e6a2c73");
    int32_t upgrading = 0;
    ASSERT_EQ(qivra_get_firmware_upgrade_state(device, &upgrading), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(upgrading, 1);

    struct {
        int id;
        qivra_error_t result;
        qivra_supported_t supported;
    } streams[] = {{QIVRA_STREAM_GAZE_POINT, QIVRA_ERROR_NO_ERROR, QIVRA_SUPPORTED},
                   {QIVRA_STREAM_USER_PRESENCE, QIVRA_ERROR_NO_ERROR, QIVRA_SUPPORTED},
                   {QIVRA_STREAM_EYE_POSITION_NORMALIZED, QIVRA_ERROR_NO_ERROR, QIVRA_NOT_SUPPORTED},
                   {-1, QIVRA_ERROR_INVALID_PARAMETER, QIVRA_NOT_SUPPORTED}};
    for (const auto &s : streams) {
        qivra_supported_t supported = QIVRA_NOT_SUPPORTED;
        EXPECT_EQ(qivra_stream_supported(device, static_cast<qivra_stream_t>(s.id), &supported), s.result) << s.id;
        EXPECT_EQ(supported, s.supported) << s.id;
    }
    qivra_supported_t supported = QIVRA_SUPPORTED;
    EXPECT_EQ(qivra_capability_supported(device, static_cast<qivra_capability_t>(19), &supported),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QIVRA_NOT_SUPPORTED);
    EXPECT_EQ(qivra_capability_supported(device, static_cast<qivra_capability_t>(-1), &supported),
              QIVRA_ERROR_INVALID_PARAMETER);
    int32_t state = 0;
    EXPECT_EQ(qivra_get_state_bool(device, QIVRA_STATE_CALIBRATION_ID, &state), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qivra_get_state_bool(device, QIVRA_STATE_REMOTE_WAKE_ACTIVE, &state), QIVRA_ERROR_NOT_SUPPORTED);
    char text[QIVRA_STATE_STRING_SIZE];
    EXPECT_EQ(qivra_get_state_string(device, QIVRA_STATE_FAULT, text), QIVRA_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qivra_get_state_string(device, QIVRA_STATE_POWER_SAVE_ACTIVE, text), QIVRA_ERROR_INVALID_PARAMETER);
    qivra_track_box_t box;
    EXPECT_EQ(qivra_get_track_box(device, &box), QIVRA_ERROR_NOT_SUPPORTED);
}

// One of the *_supported family, asked with any int.
template <typename E, qivra_error_t (*Function)(qivra_device_t *, E, qivra_supported_t *)>
qivra_error_t ask_with_int(qivra_device_t *device, int id, qivra_supported_t *out) {
    return Function(device, static_cast<E>(id), out);
}

// Every one of the family answers a value its enumeration does not name by one rule, on both
// roads: one past the last (an application built against a newer header asks of something this
// library does not know) is a valid question answered "not supported" with NO_ERROR and no line;
// a negative one, which no header names, is a bad argument, said once at error as every refusal.
TEST_F(Device, ValuesTheEnumerationDoesNotNameGetTheHeadersAnswer) {
    const struct {
        const char *name;
        qivra_error_t (*ask)(qivra_device_t *, int, qivra_supported_t *);
        int past_last;
    } family[] = {
        {"qivra_capability_supported", ask_with_int<qivra_capability_t, qivra_capability_supported>,
         QIVRA_CAPABILITY_COMPOUND_STREAM_WEARABLE_INCREASE_EYE_RELIEF + 1},
        {"qivra_stream_supported", ask_with_int<qivra_stream_t, qivra_stream_supported>,
         QIVRA_STREAM_WEARABLE_FOVEATED_GAZE + 1},
        {"qivra_internal_capability_supported",
         ask_with_int<qivra_internal_capability_t, qivra_internal_capability_supported>,
         QIVRA_INTERNAL_CAPABILITY_LOGS_RETRIEVE + 1},
        {"qivra_internal_stream_supported", ask_with_int<qivra_internal_stream_t, qivra_internal_stream_supported>,
         QIVRA_INTERNAL_STREAM_SECONDARY_CAMERA_IMAGE + 1},
    };
    const auto ask_all = [&](qivra_device_t *d, recording_log &lines, const char *road) {
        for (const auto &f : family) {
            for (const int id : {f.past_last, f.past_last + 1, 999, std::numeric_limits<int>::max()}) {
                lines.take();
                qivra_supported_t supported = QIVRA_SUPPORTED;
                EXPECT_EQ(f.ask(d, id, &supported), QIVRA_ERROR_NO_ERROR) << road << " " << f.name << "(" << id << ")";
                EXPECT_EQ(supported, QIVRA_NOT_SUPPORTED) << road << " " << f.name << "(" << id << ")";
                for (const auto &l : lines.take())
                    EXPECT_GT(l.level, QIVRA_LOG_LEVEL_WARNING) << road << " " << f.name << "(" << id << "): " << l.text;
            }
            for (const int id : {-1, -5, std::numeric_limits<int>::min()}) {
                lines.take();
                qivra_supported_t supported = QIVRA_SUPPORTED;
                EXPECT_EQ(f.ask(d, id, &supported), QIVRA_ERROR_INVALID_PARAMETER)
                    << road << " " << f.name << "(" << id << ")";
                int errors = 0;
                for (const auto &l : lines.take())
                    errors += l.level == QIVRA_LOG_LEVEL_ERROR;
                EXPECT_EQ(errors, 1) << road << " " << f.name << "(" << id << ")";
            }
            // A null output is a bad argument, whatever the value.
            EXPECT_EQ(f.ask(d, f.past_last, nullptr), QIVRA_ERROR_INVALID_PARAMETER) << road << " " << f.name;
            EXPECT_EQ(f.ask(d, 0, nullptr), QIVRA_ERROR_INVALID_PARAMETER) << road << " " << f.name;
        }
    };
    open(); // a runtime device that offers everything it can name
    ask_all(device, log, "runtime");
    inprocess_test::inprocess_device in_process;
    ASSERT_EQ(in_process.open(), QIVRA_ERROR_NO_ERROR);
    ask_all(in_process.device, in_process.log, "in-process");
}

TEST_F(Device, CreateFailuresLeaveNothingAllocated) {
    start_server();
    const std::string long_url = "qivra-prp://" + std::string(256 - 12, 'x');
    const std::string longest_url = long_url.substr(0, 255);
    const std::string in_process = "no older tracker answered there (only URLs beginning with \"qivra-prp://\" reach "
                                   "a runtime; every other URL is served in-process)";
    // Each connect failure is logged with the URL and what was found there.
    struct {
        std::string url;
        qivra_error_t result;
        bool logged;
        std::string cause;
    } cases[] = {
        {long_url, QIVRA_ERROR_INVALID_PARAMETER, true, ""},
        {"", QIVRA_ERROR_INVALID_PARAMETER, true, ""},
        {longest_url, QIVRA_ERROR_CONNECTION_FAILED, true, "no runtime serves that name"}, // accepted, nobody there
        {"qprp-tcp://127.0.0.1:1", QIVRA_ERROR_CONNECTION_FAILED, true, "no transport serves that URL's scheme"},
        {"qivra-zvp://no-such-tracker", QIVRA_ERROR_CONNECTION_FAILED, true, in_process},
        {"vok-tcp://127.0.0.1", QIVRA_ERROR_CONNECTION_FAILED, true, in_process},
    };
    for (const auto &c : cases) {
        const int allocated_before = allocator.allocations;
        qivra_device_t *out = reinterpret_cast<qivra_device_t *>(&allocator);
        EXPECT_EQ(qivra_device_create(api, c.url.c_str(), &out), c.result) << c.url;
        EXPECT_EQ(allocator.live(), 1) << c.url << ": only the context is left";
        if (c.result == QIVRA_ERROR_INVALID_PARAMETER) {
            EXPECT_EQ(allocator.allocations, allocated_before) << "refused before anything is allocated";
        }
        auto logged = lines();
        if (c.result == QIVRA_ERROR_CONNECTION_FAILED) {
            bool device_line = false;
            for (auto &l : logged)
                device_line |= l.find("error \"DEVICE_ERROR_CONNECTION_FAILED\" (00000004) in function "
                                      "\"device_create\"") != std::string::npos;
            EXPECT_TRUE(device_line) << c.url;
            const std::string cause_line = "Could not connect to \"" + c.url + "\": " + c.cause;
            EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                                    [&](const std::string &l) { return l.ends_with(cause_line); }))
                << cause_line;
        }
        EXPECT_FALSE(logged.empty()) << c.url;
    }
    // The device's own block cannot be had.
    allocator.fail = true;
    qivra_device_t *out = nullptr;
    EXPECT_EQ(qivra_device_create(api, server->url().c_str(), &out), QIVRA_ERROR_ALLOCATION_FAILED);
    allocator.fail = false;
    bool allocation_line = false;
    for (auto &l : lines())
        allocation_line |= l.find("\"DEVICE_ERROR_ALLOCATION_FAILED\" (00000006) in function \"device_create\"") !=
                           std::string::npos;
    EXPECT_TRUE(allocation_line);
    EXPECT_EQ(out, nullptr);

    EXPECT_EQ(qivra_device_create(api, nullptr, &out), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qivra_device_create(api, server->url().c_str(), nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qivra_device_create(nullptr, server->url().c_str(), &out), QIVRA_ERROR_INVALID_PARAMETER);
}

// Pushes five gaze packages stamped on a device clock `device_ahead_us` ahead of the
// application's and expects each stamp on the application's clock between its sending and its
// delivery, give or take `margin_us` (what the clock offset may be off by).
void Device::expect_records_between_send_and_delivery(int64_t device_ahead_us, int64_t margin_us) {
    struct delivery {
        int64_t timestamp, delivered;
    };
    struct sink {
        qivra_api_t *api;
        std::vector<delivery> got;
    } received{api, {}};
    auto callback = [](const qivra_gaze_point_t *p, void *user) {
        auto *s = static_cast<sink *>(user);
        s->got.push_back({p->timestamp_us, app_clock(s->api)});
    };
    ASSERT_EQ(qivra_gaze_point_subscribe(device, callback, &received), QIVRA_ERROR_NO_ERROR);
    std::vector<int64_t> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(app_clock(api));
        server->push({gaze_package(sent.back() + device_ahead_us)});
    }
    ASSERT_TRUE(pump_until([&] { return received.got.size() == 5; }));
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_GE(received.got[i].timestamp, sent[i] - margin_us) << i;
        EXPECT_LE(received.got[i].timestamp, received.got[i].delivered + margin_us) << i;
    }
    EXPECT_EQ(qivra_gaze_point_unsubscribe(device), QIVRA_ERROR_NO_ERROR);
}

TEST_F(Device, RecordsFallBetweenSendAndDeliveryOnTheApplicationClock) {
    start_server(5'000'000); // the device clock runs 5 s ahead of the monotonic clock
    ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    size_t exchanges = 0;
    for (auto &r : server->requests())
        exchanges += is_command(r, PRP_COMMAND_ENUM_TIMESYNC);
    EXPECT_EQ(exchanges, 4u) << "four clock exchanges at connect";
    // Once an exchange was quick enough to keep (a loaded machine may make every one of the
    // open's too slow; the device then maps by the quickest slow one).
    for (int i = 0; i < 50 && !qivra_device::device_timesync_has_samples(&device->timesync); ++i)
        qivra_update_timesync(device);
    ASSERT_TRUE(qivra_device::device_timesync_has_samples(&device->timesync)) << "no exchange in 54 was quick enough";
    // The offset is known to half the chosen exchange's round trip, at most 3 ms either way.
    expect_records_between_send_and_delivery(5'000'000, 3000);
}

// A runtime whose clock exchanges answer `delay_ms` late, the device's clock 5 s ahead.
void Device::start_late_clock(int delay_ms) {
    start_server(5'000'000);
    set_script([delay_ms](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
            reply.fill = offer_everything;
        if (is_command(r, PRP_COMMAND_ENUM_TIMESYNC))
            reply.delay_ms = delay_ms;
        return reply;
    });
}

// Lines at warning level that say the device's clock could not be synchronised.
size_t unsynchronised_lines(recording_log &log) {
    size_t n = 0;
    for (auto &l : log.take())
        n += l.level == QIVRA_LOG_LEVEL_WARNING && l.text.find("could not be synchronised") != std::string::npos;
    return n;
}

// What the application sees of gaze rows made now, pushed in `rounds` batches, with one clock
// exchange after each: per row when it was made, its stamp and its delivery (all on the
// application's clock), whether a stamp came earlier than the one before, and the exchanges'
// results.
struct seen_stamps {
    struct row {
        int64_t made, stamp, delivered;
    };
    std::vector<row> rows;
    bool went_back = false;
    std::vector<qivra_error_t> exchanges;
};

seen_stamps Device::stamps_through_the_api(int rounds) {
    struct sink {
        qivra_api_t *api;
        std::vector<seen_stamps::row> got;
    } received{api, {}};
    auto callback = [](const qivra_gaze_point_t *p, void *user) {
        auto *s = static_cast<sink *>(user);
        // The row's device time is its making on the application's clock plus 5 s (and its index).
        s->got.push_back({p->timestamp_us, p->timestamp_us, app_clock(s->api)});
    };
    std::vector<int64_t> made_at;
    seen_stamps seen;
    EXPECT_EQ(qivra_gaze_point_subscribe(device, callback, &received), QIVRA_ERROR_NO_ERROR);
    EXPECT_TRUE(server->wait_subscribers(1));
    constexpr size_t batch = 20;
    for (int round = 0; round < rounds; ++round) {
        std::vector<prp_message_t> rows;
        const int64_t made = app_clock(api);
        for (size_t i = 0; i < batch; ++i) {
            rows.push_back(gaze_package(made + 5'000'000 + int64_t(i)));
            made_at.push_back(made + int64_t(i));
        }
        server->push(rows);
        EXPECT_TRUE(pump_until([&] { return received.got.size() == batch * size_t(round + 1); }));
        seen.exchanges.push_back(qivra_update_timesync(device));
    }
    for (size_t i = 0; i < received.got.size() && i < made_at.size(); ++i) {
        seen.rows.push_back({made_at[i], received.got[i].stamp, received.got[i].delivered});
        seen.went_back |= i > 0 && received.got[i].stamp < received.got[i - 1].stamp;
    }
    EXPECT_EQ(qivra_gaze_point_unsubscribe(device), QIVRA_ERROR_NO_ERROR);
    return seen;
}

// A runtime that answers clock reads late (its command thread busy, the tracker's clock read over
// a slow road): no exchange is kept, but every stamp is still the row's time on the application's
// clock: not earlier than its making by more than a kept exchange may be off (3 ms), never later
// than its delivery, never earlier than the one before. The device said once, at warning, that
// its clock is not synchronised, and each exchange says it was not kept. Late or prompt, a stamp
// is no later after its row's making than the quickest row of the last two seconds took to be
// delivered (a row cannot arrive before it was made), unless it is held at the stamp before it:
// how near that is depends on this machine's transport, which the judge takes from the same run.
TEST_F(Device, StampsBehindALateClockAreAsNearAsTheQuickestRowAllows) {
    const struct {
        const char *name;
        int delay_ms;
        std::vector<qivra_error_t> results; // what an exchange may answer
    } cases[] = {
        // A loaded machine may make an exchange slower than 6 ms.
        {"prompt", 0, {QIVRA_ERROR_NO_ERROR, QIVRA_ERROR_TIMED_OUT}},
        {"200 ms late", 200, {QIVRA_ERROR_TIMED_OUT}},
        // The answer comes as the exchange gives up after 1 s: either is the truth.
        {"1 s late", 1000, {QIVRA_ERROR_CONNECTION_FAILED, QIVRA_ERROR_TIMED_OUT}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_late_clock(c.delay_ms);
        ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
        if (c.delay_ms > 0) {
            EXPECT_EQ(unsynchronised_lines(log), 1u) << log.all_text();
        }
        seen_stamps seen = stamps_through_the_api(3);
        EXPECT_FALSE(seen.went_back);
        for (const qivra_error_t result : seen.exchanges)
            EXPECT_NE(std::find(c.results.begin(), c.results.end(), result), c.results.end()) << result;
        ASSERT_EQ(seen.rows.size(), 60u);
        for (size_t j = 0; j < seen.rows.size(); ++j) {
            const seen_stamps::row &r = seen.rows[j];
            EXPECT_GE(r.stamp, r.made - 3000) << "row " << j << ": a stamp earlier than its row's making";
            EXPECT_LE(r.stamp, r.delivered) << "row " << j << ": a stamp later than its delivery";
            // The rows the device surely still counts: made (so arrived) within 2 s before this
            // row's delivery, itself included.
            int64_t quickest = r.delivered - r.made;
            for (size_t i = 0; i < j; ++i)
                if (seen.rows[i].made >= r.delivered - 2'000'000)
                    quickest = std::min(quickest, seen.rows[i].delivered - seen.rows[i].made);
            const int64_t held = j > 0 ? seen.rows[j - 1].stamp : std::numeric_limits<int64_t>::min();
            EXPECT_LE(r.stamp, std::max(r.made + quickest, held))
                << "row " << j << ": stamp " << r.stamp - r.made << " us after its making, the quickest row "
                << quickest << " us";
        }
        if (c.delay_ms > 0) {
            EXPECT_EQ(unsynchronised_lines(log), 0u) << "said once only";
        }
        EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        device = nullptr;
        server.reset();
    }
}

// A reconnect behind a late clock keeps the offset the device had: the exchanges of the reconnect
// fail as those of the create did, and says so once more.
TEST_F(Device, AReconnectBehindALateClockKeepsTheOffset) {
    start_late_clock(1000);
    ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(unsynchronised_lines(log), 1u) << log.all_text();
    const seen_stamps seen = stamps_through_the_api(1);
    ASSERT_FALSE(seen.rows.empty());
    // The rows bound the offset (the device runs 5 s ahead): above the truth by no more than the
    // quickest row took to be delivered in this run, below it by nothing a row could show.
    int64_t quickest = std::numeric_limits<int64_t>::max();
    for (const seen_stamps::row &r : seen.rows) quickest = std::min(quickest, r.delivered - r.made);
    const int64_t offset = qivra_device::device_timesync_offset(&device->timesync);
    EXPECT_LE(offset + 5'000'000, quickest) << "the rows bound the offset";
    EXPECT_GE(offset + 5'000'000, -3000) << "the rows bound the offset";
    ASSERT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(unsynchronised_lines(log), 1u) << log.all_text();
    EXPECT_EQ(qivra_device::device_timesync_offset(&device->timesync), offset);
}

// A clock exchange whose answer does not come within its 1 s, on a connection that stays up,
// gives CONNECTION_FAILED as every request unanswered in time does, with one line at error that
// says so, and changes nothing: the offset stays, the output is not written, the device is not
// lost, and the late answers, which arrive during the exchanges after, are not taken for theirs.
TEST_F(Device, AnExchangeUnansweredInTimeChangesNothing) {
    auto delay_ms = std::make_shared<std::atomic<int>>(0);
    start_server(5'000'000);
    set_script([delay_ms](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
            reply.fill = offer_everything;
        if (is_command(r, PRP_COMMAND_ENUM_TIMESYNC)) {
            reply.delay_ms = delay_ms->load();
            reply.apart = true;
        }
        return reply;
    });
    ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    const int64_t offset = chosen_offset(device);
    if (!qivra_device::device_timesync_has_samples(&device->timesync))
        GTEST_SKIP() << "this machine answered no exchange in 50 within 6 ms: nothing kept to compare with";
    log.take();
    delay_ms->store(1500);
    EXPECT_EQ(qivra_update_timesync(device), QIVRA_ERROR_CONNECTION_FAILED);
    qivra_timesync_data_t untouched{-1, -1, -1};
    EXPECT_EQ(qivra_timesync(device, &untouched), QIVRA_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(untouched.system_request_time_us, -1) << "no answer, no values";
    EXPECT_EQ(untouched.tracker_time_us, -1);
    EXPECT_EQ(qivra_device::device_timesync_offset(&device->timesync), offset);
    size_t errors = 0, said = 0;
    for (const auto &l : log.take()) {
        errors += l.level <= QIVRA_LOG_LEVEL_ERROR;
        said += l.level == QIVRA_LOG_LEVEL_ERROR && l.text.find("the clock exchange got no answer in time") != std::string::npos;
    }
    EXPECT_EQ(errors, 2u) << log.all_text();
    EXPECT_EQ(said, 2u) << log.all_text();
    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR) << "the connection is not lost";
    delay_ms->store(0);
    // The two late answers come during these exchanges: each takes its own answer only.
    for (int i = 0; i < 8; ++i) {
        const qivra_error_t result = qivra_update_timesync(device);
        EXPECT_TRUE(result == QIVRA_ERROR_NO_ERROR || result == QIVRA_ERROR_TIMED_OUT) << result;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_LE(std::abs(qivra_device::device_timesync_offset(&device->timesync) + 5'000'000), 3000)
        << "the device runs 5 s ahead; a late answer taken for a later exchange is off by its lateness";
}

// A runtime that answers every clock exchange too slowly to keep (a loaded machine, the
// tracker's clock read over USB): the device time stamps still reach the application on its
// clock, bounded by the rows' arrival, never as the device's own time.
TEST_F(Device, RecordsAreOnTheApplicationClockWhenEveryExchangeIsSlow) {
    start_late_clock(10); // a round trip above the 6 ms kept ones may have
    ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_update_timesync(device), QIVRA_ERROR_TIMED_OUT) << "the exchange was not kept";
    EXPECT_FALSE(qivra_device::device_timesync_has_samples(&device->timesync)) << "no exchange is kept";
    // No row arrives before it was made: a stamp is never later than its delivery.
    expect_records_between_send_and_delivery(5'000'000, 0);
}

// A runtime whose rows are stamped 20 ms ahead of the clock its exchanges read (a tracker that
// stamps its frames ahead of their sending): its rows seem to arrive before they were made, so
// they bound nothing, and the offset the exchanges give would stamp them after their delivery.
// Quick exchanges or slow, no record is stamped later than it reached the application.
TEST_F(Device, NoRecordIsStampedAfterItsDeliveryWhenRowsRunAheadOfTheClock) {
    for (const int late_ms : {0, 10}) {
        SCOPED_TRACE(late_ms);
        if (late_ms == 0)
            start_server(5'000'000);
        else
            start_late_clock(late_ms);
        ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
        if (late_ms == 0)
            chosen_offset(device);
        expect_records_between_send_and_delivery(5'020'000, 0);
        EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        device = nullptr;
    }
}

// A device time stamp at either end of 64 bits (a runtime sending nonsense) reaches the
// application held at the low end, or at its arrival (no stamp is later), not wrapped to the other
// (signed overflow under UBSan), with the clock offset of either sign.
TEST_F(Device, TimeStampsAtTheEndsOfTheirRangeSaturateOnTheApplicationClock) {
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    for (const int64_t device_ahead_us : {5'000'000, -5'000'000}) {
        SCOPED_TRACE(device_ahead_us);
        start_server(device_ahead_us);
        ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
        const int64_t offset = chosen_offset(device);
        ASSERT_NE(offset, 0);
        std::vector<int64_t> got;
        auto callback = [](const qivra_gaze_point_t *p, void *user) {
            static_cast<std::vector<int64_t> *>(user)->push_back(p->timestamp_us);
        };
        ASSERT_EQ(qivra_gaze_point_subscribe(device, callback, &got), QIVRA_ERROR_NO_ERROR);
        ASSERT_TRUE(server->wait_subscribers(1));
        int64_t pushed = 0, delivered = 0;
        ASSERT_EQ(qivra_system_clock(api, &pushed), QIVRA_ERROR_NO_ERROR);
        server->push({gaze_package(lowest), gaze_package(highest)});
        ASSERT_TRUE(pump_until([&] { return got.size() == 2; }));
        ASSERT_EQ(qivra_system_clock(api, &delivered), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(got[0], offset < 0 ? lowest : lowest + offset);
        EXPECT_GE(got[1], pushed) << "the far end is held at its arrival";
        EXPECT_LE(got[1], delivered) << "the far end is held at its arrival";
        EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        device = nullptr;
    }
}

TEST_F(Device, WithoutClockCommandNoExchangeAndNoOffset) {
    start_server(5'000'000);
    set_script([](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
            reply.fill = [](prp_message_t &m) {
                offer_everything(m);
                m.command_response.response.device_connect.command_count = 0;
            };
        return reply;
    });
    ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_update_timesync(device), QIVRA_ERROR_NOT_SUPPORTED);
    for (auto &r : server->requests())
        EXPECT_FALSE(is_command(r, PRP_COMMAND_ENUM_TIMESYNC));
    EXPECT_EQ(qivra_device::device_timesync_offset(&device->timesync), 0);
}

// The call pattern: output, callback guard, gate, mutexes, slot; each refusal with its line.
TEST_F(Device, CallPatternRefusesInOrderWithExactLines) {
    open();
    lines();
    auto cb = [](const qivra_gaze_point_t *, void *) {};
    auto origin_cb = [](const qivra_eye_position_normalized_t *, void *) {};
    EXPECT_EQ(qivra_gaze_point_subscribe(nullptr, cb, nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(lines().empty()) << "nothing to log through without a device";
    EXPECT_EQ(qivra_gaze_point_subscribe(device, nullptr, nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qivra_eye_position_normalized_subscribe(device, origin_cb, nullptr), QIVRA_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qivra_gaze_point_unsubscribe(device), QIVRA_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(qivra_gaze_point_subscribe(device, cb, nullptr), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_gaze_point_subscribe(device, cb, nullptr), QIVRA_ERROR_ALREADY_SUBSCRIBED);
    const std::string expected[] = {
        R"(qivra_streams\(\d+\): error "QIVRA_ERROR_INVALID_PARAMETER" \(00000008\) in function "qivra_gaze_point_subscribe")",
        R"(qivra_streams\(\d+\): error "QIVRA_ERROR_NOT_SUPPORTED" \(00000003\) in function "qivra_eye_position_normalized_subscribe": )"
        R"(the runtime does not offer it for this tracker)",
        R"(qivra_streams\(\d+\): error "QIVRA_ERROR_NOT_SUBSCRIBED" \(0000000c\) in function "qivra_gaze_point_unsubscribe")",
        R"(qivra_streams\(\d+\): error "QIVRA_ERROR_ALREADY_SUBSCRIBED" \(0000000b\) in function "qivra_gaze_point_subscribe")",
    };
    auto logged = lines();
    ASSERT_EQ(logged.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(qivra_test::full_match(logged[i], expected[i])) << logged[i];
}

struct in_callback_probe {
    qivra_device_t *device;
    std::atomic<int> calls{0};
    qivra_error_t same_thread = QIVRA_ERROR_NO_ERROR;
    qivra_error_t null_output_first = QIVRA_ERROR_NO_ERROR;
    qivra_error_t other_thread = QIVRA_ERROR_INTERNAL;
};

TEST_F(Device, ApiCallFromACallbackIsRefusedOnlyOnItsOwnThread) {
    open();
    in_callback_probe probe{device};
    auto callback = [](const qivra_gaze_point_t *, void *user) {
        auto *p = static_cast<in_callback_probe *>(user);
        if (p->calls++ > 0)
            return;
        p->same_thread = qivra_gaze_point_unsubscribe(p->device);
        p->null_output_first = qivra_get_firmware_upgrade_state(p->device, nullptr);
        int32_t state = 0;
        std::thread([&] { p->other_thread = qivra_get_firmware_upgrade_state(p->device, &state); }).join();
    };
    ASSERT_EQ(qivra_gaze_point_subscribe(device, callback, &probe), QIVRA_ERROR_NO_ERROR);
    lines();
    server->push({gaze_package(1)});
    ASSERT_TRUE(pump_until([&] { return probe.calls > 0; }));
    EXPECT_EQ(probe.same_thread, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(probe.null_output_first, QIVRA_ERROR_INVALID_PARAMETER) << "arguments are checked before the guard";
    EXPECT_EQ(probe.other_thread, QIVRA_ERROR_NO_ERROR);
    auto logged = lines();
    ASSERT_GE(logged.size(), 1u);
    EXPECT_TRUE(qivra_test::full_match(logged[0], R"(qivra_streams\(\d+\): error "QIVRA_ERROR_CALLBACK_IN_PROGRESS" )"
                                                  R"(\(00000010\) in function "qivra_gaze_point_unsubscribe")"))
        << logged[0];
    // After the callback the guard is gone again.
    EXPECT_EQ(qivra_gaze_point_unsubscribe(device), QIVRA_ERROR_NO_ERROR);
}

TEST_F(Device, SubscriptionsMadeWhileDownReturnOnReconnectInOrder) {
    open();
    auto gaze = [](const qivra_gaze_point_t *, void *) {};
    auto head = [](const qivra_head_pose_t *, void *) {};
    auto presence = [](qivra_user_presence_status_t, int64_t, void *) {};
    auto notifications = [](const qivra_notification_t *, void *) {};
    ASSERT_EQ(qivra_gaze_point_subscribe(device, gaze, nullptr), QIVRA_ERROR_NO_ERROR);

    server->drop_clients();
    // The lost connection is noticed by the next exchange; the subscription is kept for later.
    EXPECT_EQ(qivra_head_pose_subscribe(device, head, nullptr), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_user_presence_subscribe(device, presence, nullptr), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_notifications_subscribe(device, notifications, nullptr), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_CONNECTION_FAILED);

    // The runtime still runs gaze for this client after the restart: ALREADY_SUBSCRIBED is fine.
    set_script([](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
            reply.fill = offer_everything;
        if (is_command(r, PRP_COMMAND_ENUM_STREAM_START) &&
            r.message().command_request.request.stream == PRP_STREAM_ENUM_GAZE_POINT)
            reply.error = PRP_ERROR_ENUM_ALREADY_SUBSCRIBED;
        return reply;
    });
    const size_t before = server->requests().size();
    ASSERT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
    const std::vector<std::pair<int, int>> expected = {
        {PRP_COMMAND_ENUM_DEVICE_CONNECT, 0}, // argument: the request's first word, not checked
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, PRP_PROPERTY_ENUM_CALIBRATION_ID},
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE},
        {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, PRP_PROPERTY_ENUM_USER_PRESENCE},
        {PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_HEADPOSE},
        {PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_GAZE_POINT},
    };
    auto got = commands_since(before);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(got[0].first, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    for (size_t i = 1; i < expected.size(); ++i)
        EXPECT_EQ(got[i], expected[i]) << i;

    // A reconnect that the runtime refuses leaves every slot for the next one.
    set_script([](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
            reply.fill = offer_everything;
        if (is_command(r, PRP_COMMAND_ENUM_STREAM_START))
            reply.error = PRP_ERROR_ENUM_OPERATION_FAILED;
        return reply;
    });
    // The connection came back: the reconnect answers NO_ERROR, and says each refusal on its own.
    EXPECT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_TRUE(qivra_device::slot_taken(device, qivra_device::SLOT_GAZE_POINT));
    EXPECT_TRUE(qivra_device::slot_taken(device, qivra_device::SLOT_HEAD_POSE));
}

// What a reconnect meets once its connection came back: a subscription the runtime refuses to
// start again (face id subscribed while the runtime was away, which it does not offer; the image
// stream of a second client while another client's runs) fails no reconnect. The reconnect answers
// NO_ERROR, says the refusal once at warning level with the runtime's reason, and the other
// subscriptions come back; another reconnect meeting the same refusal says it at debug level only.
TEST_F(Device, AReconnectWhoseConnectionCameBackAnswersNoErrorWhateverTheRuntimeRefuses) {
    // Offers diagnostics images and the face id state's notifications besides the rest, not the
    // face id parameters'.
    static const auto offer_images_and_face_id = [](prp_message_t &response) {
        offer_everything(response);
        auto &r = response.command_response.response.device_connect;
        r.streams[r.stream_count++] = PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE;
        r.notification_properties.ids[r.notification_properties.count++] = PRP_PROPERTY_ENUM_FACE_ID_STATE;
    };
    const auto offering = [](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
            reply.fill = offer_images_and_face_id;
        return reply;
    };
    set_script(offering);
    open();
    const std::string name = server->url().substr(std::strlen("qivra-prp://"));
    std::atomic<int> got{0};
    auto callback = [](const qivra_gaze_point_t *, void *user) { ++*static_cast<std::atomic<int> *>(user); };
    ASSERT_EQ(qivra_gaze_point_subscribe(device, callback, &got), QIVRA_ERROR_NO_ERROR);
    qivra_device_t *second = nullptr;
    ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &second), QIVRA_ERROR_NO_ERROR);
    const auto on_image = [](const qivra_diagnostics_image_t *, void *) {};
    for (qivra_device_t *d : {device, second})
        ASSERT_EQ(qivra_diagnostics_image_subscribe(d, on_image, nullptr), QIVRA_ERROR_NO_ERROR);
    server.reset(); // the runtime is restarted
    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(qivra_face_id_state_subscribe(device, [](const qivra_face_id_state_t *, void *) {}, nullptr),
              QIVRA_ERROR_NO_ERROR)
        << "offered when last connected: kept for the next reconnect";
    EXPECT_EQ(qivra_face_id_parameters_subscribe(device, [](const uint32_t *, void *) {}, nullptr),
              QIVRA_ERROR_NOT_SUPPORTED)
        << "never offered: refused while lost as when connected";
    log.take();

    start_server(0, name);
    std::atomic<int> image_starts{0};
    set_script([&](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
            reply.fill = offer_images_and_face_id;
        if (is_command(r, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START) &&
            r.message().command_request.request.property == PRP_PROPERTY_ENUM_FACE_ID_STATE)
            reply.error = PRP_ERROR_ENUM_NOT_SUPPORTED;
        // One image stream at a time: the second client's start is refused while the first runs.
        if (is_command(r, PRP_COMMAND_ENUM_STREAM_START) &&
            r.message().command_request.request.stream == PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE &&
            image_starts++ > 0)
            reply.error = PRP_ERROR_ENUM_NOT_AVAILABLE;
        return reply;
    });
    EXPECT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_device_reconnect(second), QIVRA_ERROR_NO_ERROR) << "the second image client reconnects too";
    const auto said = log.take();
    int warnings = 0, errors = 0;
    for (const auto &l : said) {
        warnings += l.level == QIVRA_LOG_LEVEL_WARNING && l.text.find("refused to start it again") != std::string::npos;
        errors += l.level <= QIVRA_LOG_LEVEL_ERROR;
    }
    EXPECT_EQ(warnings, 2) << "the face id refusal and the second image stream's, each once";
    EXPECT_EQ(errors, 0);
    for (const auto &l : said) {
        if (l.text.find("refused to start it again") != std::string::npos) {
            EXPECT_TRUE(l.text.find("PRP_ERROR_ENUM_NOT_SUPPORTED") != std::string::npos ||
                        l.text.find("PRP_ERROR_ENUM_NOT_AVAILABLE") != std::string::npos)
                << l.text;
        }
    }
    ASSERT_TRUE(server->wait_subscribers(1));
    server->push({gaze_package(1)});
    EXPECT_TRUE(pump_until([&] { return got.load() >= 1; })) << "gaze came back with the reconnect";

    EXPECT_EQ(qivra_device_reconnect(second), QIVRA_ERROR_NO_ERROR) << "and so does every later reconnect";
    for (const auto &l : log.take()) {
        EXPECT_FALSE(l.level <= QIVRA_LOG_LEVEL_WARNING && l.text.find("refused") != std::string::npos)
            << "said once: " << l.text;
    }
    EXPECT_EQ(qivra_device_destroy(second), QIVRA_ERROR_NO_ERROR);
}

// A tracker runs one image stream at a time: image streams subscribed while the runtime was away
// come back in the order the application subscribed them, so the one it asked for first is the
// one that runs (the table lists image collections before diagnostics images).
TEST_F(Device, ImageStreamsSubscribedWhileDownComeBackInTheOrderSubscribed) {
    static const auto offer_images = [](prp_message_t &response) {
        offer_everything(response);
        auto &r = response.command_response.response.device_connect;
        r.streams[r.stream_count++] = PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE;
        r.streams[r.stream_count++] = PRP_STREAM_ENUM_IMAGE_COLLECTION;
    };
    const auto offering = [](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
            reply.fill = offer_images;
        return reply;
    };
    set_script(offering);
    open();
    server->drop_clients();
    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_CONNECTION_FAILED);
    ASSERT_EQ(qivra_diagnostics_image_subscribe(device, [](const qivra_diagnostics_image_t *, void *) {}, nullptr),
              QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_image_collection_subscribe(device, [](const qivra_image_collection_t *, void *) {}, nullptr),
              QIVRA_ERROR_NO_ERROR);
    set_script(offering);
    const size_t before = server->requests().size();
    ASSERT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
    std::vector<int> images;
    for (const auto &[command, argument] : commands_since(before))
        if (command == PRP_COMMAND_ENUM_STREAM_START &&
            (argument == PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE || argument == PRP_STREAM_ENUM_IMAGE_COLLECTION))
            images.push_back(argument);
    const std::vector<int> subscribed = {PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, PRP_STREAM_ENUM_IMAGE_COLLECTION};
    EXPECT_EQ(images, subscribed);
}

TEST_F(Device, ReconnectWithoutARuntimeFailsAndKeepsTheDevice) {
    open();
    auto gaze = [](const qivra_gaze_point_t *, void *) {};
    ASSERT_EQ(qivra_gaze_point_subscribe(device, gaze, nullptr), QIVRA_ERROR_NO_ERROR);
    server.reset(); // the runtime is gone
    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_CONNECTION_FAILED);
    bool reconnect_line = false;
    for (auto &l : lines())
        reconnect_line |= l.find("in function \"device_reconnect\"") != std::string::npos;
    EXPECT_TRUE(reconnect_line);
    // Still usable for local queries, and the slot waits for a later reconnect.
    int32_t upgrading = -1;
    EXPECT_EQ(qivra_get_firmware_upgrade_state(device, &upgrading), QIVRA_ERROR_NO_ERROR);
    EXPECT_TRUE(qivra_device::slot_taken(device, qivra_device::SLOT_GAZE_POINT));
}

TEST_F(Device, UnsubscribeWhileUnreachableSucceedsAndEmptiesTheSlot) {
    open();
    auto gaze = [](const qivra_gaze_point_t *, void *) {};
    ASSERT_EQ(qivra_gaze_point_subscribe(device, gaze, nullptr), QIVRA_ERROR_NO_ERROR);
    server->drop_clients();
    EXPECT_EQ(qivra_gaze_point_unsubscribe(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_gaze_point_unsubscribe(device), QIVRA_ERROR_NOT_SUBSCRIBED);
}

// The first presence after subscribing is the runtime's current one, delivered once before any
// change, on the application's clock: with the time of the last presence the runtime received,
// or, when it has received none yet (its record then carries no time: 0), with the time of the
// subscribe, and again so after a reconnect, not the device's time 0 moved by the clock offset.
TEST_F(Device, CurrentPresenceIsDeliveredOnceBeforeAnyChange) {
    const struct {
        const char *name;
        prp_type_user_presence_t current;
        qivra_user_presence_status_t status;
    } cases[] = {
        {"the runtime received a presence", {1000, 3}, QIVRA_USER_PRESENCE_STATUS_PRESENT},
        {"the runtime received none yet", {0, 1}, QIVRA_USER_PRESENCE_STATUS_UNKNOWN},
    };
    start_server(-5'000'000); // the device clock 5 s behind the application's
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
        set_script([&](const fakeprp::request_record &r) {
            fakeprp::reply reply;
            if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
                reply.fill = offer_everything;
            if (is_command(r, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START))
                reply.fill = [&](prp_message_t &m) {
                    auto &current = m.command_response.response.property_notifications_start;
                    current.property = PRP_PROPERTY_ENUM_USER_PRESENCE;
                    current.value.user_presence = c.current;
                };
            return reply;
        });
        struct presence_log {
            std::vector<std::pair<int, int64_t>> calls;
        } seen;
        auto presence = [](qivra_user_presence_status_t status, int64_t timestamp, void *user) {
            static_cast<presence_log *>(user)->calls.push_back({status, timestamp});
        };
        int64_t last_stamp = std::numeric_limits<int64_t>::min();
        // The time a first record without a time of its own must fall in.
        auto expect_first = [&](int64_t before, int64_t after) {
            EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_NO_ERROR) << "a buffered value is ready at once";
            ASSERT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
            ASSERT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
            ASSERT_EQ(seen.calls.size(), 1u);
            EXPECT_EQ(seen.calls[0].first, c.status);
            const int64_t offset = qivra_device::device_timesync_offset(&device->timesync);
            if (c.current.timestamp_us != 0) {
                // The same record after a reconnect: on the new offset, unless that would send the
                // stream back (a quicker exchange lowered it).
                EXPECT_EQ(seen.calls[0].second, std::max(c.current.timestamp_us + offset, last_stamp));
                last_stamp = seen.calls[0].second;
            } else {
                EXPECT_GE(seen.calls[0].second, before);
                EXPECT_LE(seen.calls[0].second, after);
            }
            seen.calls.clear();
        };
        int64_t before = app_clock(api);
        ASSERT_EQ(qivra_user_presence_subscribe(device, presence, &seen), QIVRA_ERROR_NO_ERROR);
        expect_first(before, app_clock(api));
        before = app_clock(api);
        ASSERT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
        expect_first(before, app_clock(api));
        EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        device = nullptr;
        set_script(nullptr);
    }
}

TEST_F(Device, NotificationsStartTheirPropertiesAndUndoOnRefusal) {
    open();
    auto notifications = [](const qivra_notification_t *, void *) {};
    set_script([](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (is_command(r, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START) &&
            r.message().command_request.request.property == PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE)
            reply.error = PRP_ERROR_ENUM_OPERATION_FAILED;
        return reply;
    });
    size_t before = server->requests().size();
    EXPECT_EQ(qivra_notifications_subscribe(device, notifications, nullptr), QIVRA_ERROR_OPERATION_FAILED);
    EXPECT_EQ(commands_since(before),
              (std::vector<std::pair<int, int>>{
                  {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, PRP_PROPERTY_ENUM_CALIBRATION_ID},
                  {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START, PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE},
                  {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP, PRP_PROPERTY_ENUM_CALIBRATION_ID}}))
        << "presence has a slot of its own and is never started here";
    EXPECT_FALSE(qivra_device::slot_taken(device, qivra_device::SLOT_NOTIFICATIONS));
    EXPECT_EQ(qivra_notifications_subscribe(device, nullptr, nullptr), QIVRA_ERROR_INVALID_PARAMETER);
}

TEST_F(Device, NotificationsUnsubscribeKeepsBufferedPresence) {
    open();
    prp_property_union_t value{};
    value.user_presence = {1, 2};
    qivra_device::buffer_property_notification(device, PRP_PROPERTY_ENUM_DISPLAY_AREA, &value);
    qivra_device::buffer_property_notification(device, PRP_PROPERTY_ENUM_USER_PRESENCE, &value);
    qivra_device::buffer_property_notification(device, PRP_PROPERTY_ENUM_CALIBRATION_ID, &value);
    qivra_device::buffer_property_notification(device, PRP_PROPERTY_ENUM_FACE_ID_STATE, &value);
    auto notifications = [](const qivra_notification_t *, void *) {};
    ASSERT_EQ(qivra_notifications_subscribe(device, notifications, nullptr), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_notifications_unsubscribe(device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(device->notification_count, 2u);
    EXPECT_EQ(device->notifications[0].property, PRP_PROPERTY_ENUM_USER_PRESENCE);
    EXPECT_EQ(device->notifications[1].property, PRP_PROPERTY_ENUM_FACE_ID_STATE);
}

TEST_F(Device, WaitTimesOutRefusesMixedContextsAndClearKeepsSubscriptions) {
    open();
    EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_TIMED_OUT);
    EXPECT_EQ(qivra_wait_for_callbacks(0, &device), QIVRA_ERROR_INVALID_PARAMETER);
    qivra_device_t *none[2] = {device, nullptr};
    EXPECT_EQ(qivra_wait_for_callbacks(2, none), QIVRA_ERROR_INVALID_PARAMETER);
    // A second device of another context.
    qivra_api_t *other_api = nullptr;
    ASSERT_EQ(qivra_api_create(&other_api, nullptr, nullptr), QIVRA_ERROR_NO_ERROR);
    qivra_device_t *other = nullptr;
    ASSERT_EQ(qivra_device_create(other_api, server->url().c_str(), &other), QIVRA_ERROR_NO_ERROR);
    qivra_device_t *mixed[2] = {device, other};
    EXPECT_EQ(qivra_wait_for_callbacks(2, mixed), QIVRA_ERROR_CONFLICTING_API_INSTANCES);
    EXPECT_EQ(qivra_device_destroy(other), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_api_destroy(other_api), QIVRA_ERROR_NO_ERROR);
    std::vector<qivra_device_t *> many(129, device);
    EXPECT_EQ(qivra_wait_for_callbacks(129, many.data()), QIVRA_ERROR_INVALID_PARAMETER);

    std::atomic<int> got{0};
    auto callback = [](const qivra_gaze_point_t *, void *user) { ++*static_cast<std::atomic<int> *>(user); };
    ASSERT_EQ(qivra_gaze_point_subscribe(device, callback, &got), QIVRA_ERROR_NO_ERROR);
    server->push({gaze_package(1), gaze_package(2)}, fakeprp::push_shape::coalesced);
    // Dropped without delivery; the subscription stays for what comes next.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (qivra_wait_for_callbacks(1, &device) != QIVRA_ERROR_NO_ERROR && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(qivra_device_clear_callback_buffers(device), QIVRA_ERROR_NO_ERROR);
    server->push({gaze_package(3)});
    ASSERT_TRUE(pump_until([&] { return got.load() >= 1; }));
    EXPECT_EQ(got.load(), 1) << "the two cleared packages are never delivered";
}

// An application may wait on a thread of a small stack (32 KiB, as many embedded and audio
// threads have): a wait over a few devices needs little of it, whatever the most a wait holds.
TEST_F(Device, AWaitOverAFewDevicesRunsOnAThirtyTwoKiBStack) {
    open();
    std::vector<qivra_device_t *> devices{device};
    open_more(devices, 8, {server.get()});
    if (devices.size() < 8) {
        destroy_all_but_first(devices);
        FAIL() << "opened " << devices.size() << " devices of 8";
    }
    struct wait_job {
        std::vector<qivra_device_t *> *devices;
        int count;
        qivra_error_t result;
    };
    for (const int count : {1, 8}) {
        SCOPED_TRACE(testing::Message() << count << " devices");
        wait_job job{&devices, count, QIVRA_ERROR_INTERNAL};
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_attr_init(&attributes), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attributes, 32 * 1024), 0);
        pthread_t thread;
        ASSERT_EQ(pthread_create(
                      &thread, &attributes,
                      [](void *user) -> void * {
                          auto *j = static_cast<wait_job *>(user);
                          j->result = qivra_wait_for_callbacks(j->count, j->devices->data());
                          return nullptr;
                      },
                      &job),
                  0);
        pthread_attr_destroy(&attributes);
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        EXPECT_EQ(job.result, QIVRA_ERROR_TIMED_OUT);
    }
    destroy_all_but_first(devices);
}

// Waits over more devices than a wait keeps on its stack share the context's room one at a time;
// two at once both wait their time, and what the second took for itself is given back.
TEST_F(Device, TwoWaitsOverManyDevicesAtOnceBothWait) {
    open();
    std::vector<qivra_device_t *> devices{device};
    auto second = std::make_unique<fakeprp::server>(); // a scripted runtime serves 8 clients
    open_more(devices, 12, {server.get(), second.get()});
    if (devices.size() < 12) {
        destroy_all_but_first(devices);
        FAIL() << "opened " << devices.size() << " devices of 12";
    }
    const int before = allocator.live();
    qivra_error_t results[2] = {QIVRA_ERROR_INTERNAL, QIVRA_ERROR_INTERNAL};
    std::thread other([&] { results[1] = qivra_wait_for_callbacks(int(devices.size()), devices.data()); });
    results[0] = qivra_wait_for_callbacks(int(devices.size()), devices.data());
    other.join();
    EXPECT_EQ(results[0], QIVRA_ERROR_TIMED_OUT);
    EXPECT_EQ(results[1], QIVRA_ERROR_TIMED_OUT);
    EXPECT_EQ(allocator.live(), before);
    destroy_all_but_first(devices);
}

// A runtime name taken by another user's process is refused, and the application is told why.
TEST_F(Device, ServerOfAnotherUserIsNamedAsTheCause) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    const std::string name = transport_test::unique_name("squatted");
    transport_test::foreign_listener squatter("ZAVIZUDU-" + name);
    ASSERT_TRUE(squatter.ok());
    const std::string url = "qivra-prp://" + name;
    qivra_device_t *out = nullptr;
    EXPECT_EQ(qivra_device_create(api, url.c_str(), &out), QIVRA_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(out, nullptr);
    const auto logged = lines();
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [&](const std::string &l) {
                                return l.ends_with("Could not connect to \"" + url +
                                                   "\": the server belongs to another user");
                            }),
              1);
    EXPECT_EQ(squatter.finish().bytes, 0) << "it heard nothing";
}

// An application started before the runtime retries its create: the first failure is said at
// error, the same one again at debug; another failure, or one after a create that succeeded, is
// news again.
TEST_F(Device, ACreateRetriedUntilARuntimeServesSaysItsFailureOnce) {
    const std::string name = transport_test::unique_name("later");
    const std::string url = "qivra-prp://" + name, other = "qivra-prp://" + transport_test::unique_name("other");
    const auto errors_after = [&](const std::string &create_url) {
        qivra_device_t *out = nullptr;
        log.take();
        EXPECT_EQ(qivra_device_create(api, create_url.c_str(), &out), QIVRA_ERROR_CONNECTION_FAILED);
        size_t errors = 0, debug = 0;
        for (const auto &l : log.take()) {
            const bool failure = l.text.find("in function \"qivra_device_create\"") != std::string::npos;
            errors += l.level <= QIVRA_LOG_LEVEL_WARNING;
            debug += failure && l.level == QIVRA_LOG_LEVEL_DEBUG;
        }
        EXPECT_EQ(errors + debug, 1u) << "one failure line";
        return errors;
    };
    EXPECT_EQ(errors_after(url), 1u) << "the first failure";
    EXPECT_EQ(errors_after(url), 0u) << "the same again";
    EXPECT_EQ(errors_after(url), 0u) << "and again";
    EXPECT_EQ(errors_after(other), 1u) << "another URL";
    EXPECT_EQ(errors_after(url), 1u) << "the first URL once more, after another failure";
    start_server(0, name);
    ASSERT_EQ(qivra_device_create(api, url.c_str(), &device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(errors_after(other), 1u) << "after a create that succeeded";
}

// Each failure the application meets is one line at error level, the public function's, naming
// the function, the code and the cause; what the layers below saw goes at debug level or below
// warning at most.
TEST_F(Device, EveryFailureIsOneErrorLineWithItsCause) {
    const std::string nobody = "qivra-prp://" + transport_test::unique_name("mistyped");
    const std::string squatted = transport_test::unique_name("squatted");
    std::unique_ptr<transport_test::foreign_listener> squatter;
    if (geteuid() == 0)
        squatter = std::make_unique<transport_test::foreign_listener>("ZAVIZUDU-" + squatted);
    const std::string lost_device = "a lost device";
    const struct {
        std::string url;
        const char *function;
        qivra_error_t code;
        std::string cause;
    } cases[] = {
        {nobody, "qivra_device_create", QIVRA_ERROR_CONNECTION_FAILED,
         "Could not connect to \"" + nobody + "\": no runtime serves that name"},
        {"qivra-prp://" + squatted, "qivra_device_create", QIVRA_ERROR_CONNECTION_FAILED,
         "Could not connect to \"qivra-prp://" + squatted + "\": the server belongs to another user"},
        {"", "qivra_device_create", QIVRA_ERROR_INVALID_PARAMETER, "the URL is empty"},
        {"qivra-prp://" + std::string(244, 'x'), "qivra_device_create", QIVRA_ERROR_INVALID_PARAMETER,
         "the URL is longer than 255 characters"},
        {"qprp-tcp://127.0.0.1:1", "qivra_device_create", QIVRA_ERROR_CONNECTION_FAILED,
         "Could not connect to \"qprp-tcp://127.0.0.1:1\": no transport serves that URL's scheme"},
        {"no-such-scheme://x", "qivra_device_create", QIVRA_ERROR_CONNECTION_FAILED,
         "Could not connect to \"no-such-scheme://x\": no older tracker answered there"},
        {lost_device, "qivra_device_process_callbacks", QIVRA_ERROR_CONNECTION_FAILED, "the connection was lost"},
        {lost_device, "qivra_update_timesync", QIVRA_ERROR_CONNECTION_FAILED, "the connection was lost"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url + " in " + c.function);
        if (c.url.find("squatted") != std::string::npos && !squatter) {
            continue; // needs root to listen as another user
        }
        qivra_error_t result = QIVRA_ERROR_NO_ERROR;
        if (c.url == lost_device) {
            if (!device) {
                open();
                server.reset();
                log.take();
            }
            result = c.function == std::string("qivra_device_process_callbacks") ? qivra_device_process_callbacks(device)
                                                                                  : qivra_update_timesync(device);
        } else {
            qivra_device_t *out = nullptr;
            result = qivra_device_create(api, c.url.c_str(), &out);
        }
        EXPECT_EQ(result, c.code);
        std::vector<std::string> errors, all;
        for (const auto &l : log.take()) {
            all.push_back(std::to_string(l.level) + " " + l.text);
            if (l.level == QIVRA_LOG_LEVEL_ERROR)
                errors.push_back(l.text);
        }
        EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(all);
        if (errors.empty())
            continue;
        const std::string named = std::string("error \"") + qivra_error_name(c.code) + "\" (0000000" +
                                  std::to_string(int(c.code)) + ") in function \"" + c.function + "\"";
        EXPECT_NE(errors[0].find(named), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(c.cause), std::string::npos) << errors[0];
    }
}

// A runtime answers for the tracker it serves: when the tracker failed it or did not answer it in
// time, each function's one error line says so in the words of what was asked, and a refused
// notification names its property.
TEST_F(Device, ARuntimesAnswerForItsTrackerIsNamedInTheFailureLine) {
    start_server();
    set_script([](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
            reply.fill = [](prp_message_t &m) {
                offer_everything(m);
                auto &offered = m.command_response.response.device_connect;
                offered.readable_properties.ids[offered.readable_properties.count++] =
                    PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
                offered.enumerable_properties.ids[offered.enumerable_properties.count++] =
                    PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
                for (const prp_property_enum_t state : {PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, PRP_PROPERTY_ENUM_CALIBRATION_ID})
                    offered.readable_properties.ids[offered.readable_properties.count++] = state;
            };
        return reply;
    });
    ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    const std::string refused_notification =
        std::string("the notifications of ") + prp_property_enum_name(PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE) +
        " could not be started: ";
    const struct {
        prp_error_enum_t answer;
        qivra_error_t code;
        std::string got, started;
    } answers[] = {
        {PRP_ERROR_ENUM_OPERATION_FAILED, QIVRA_ERROR_OPERATION_FAILED, "the runtime could not get it from the tracker",
         "the runtime could not start it on the tracker"},
        {PRP_ERROR_ENUM_NOT_AVAILABLE, QIVRA_ERROR_NOT_AVAILABLE, "the runtime could not get it from the tracker",
         "the runtime could not start it on the tracker"},
        {PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER, QIVRA_ERROR_CONNECTION_FAILED_DRIVER, "the tracker did not answer",
         "the tracker did not answer"},
    };
    for (const auto &a : answers) {
        SCOPED_TRACE(prp_error_enum_name(a.answer));
        // Every request fails but the clock's and the notification starts the subscribes need
        // before the refused one.
        set_script([&a](const fakeprp::request_record &r) {
            fakeprp::reply reply;
            const bool other_notification =
                is_command(r, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START) &&
                r.message().command_request.request.property != PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE &&
                r.message().command_request.request.property != PRP_PROPERTY_ENUM_USER_PRESENCE;
            if (!is_command(r, PRP_COMMAND_ENUM_TIMESYNC) && !other_notification)
                reply.error = a.answer;
            return reply;
        });
        float frequency = 0;
        qivra_device_name_t name{};
        const std::string notification_cause = refused_notification + a.started;
        tracker_roads::each_failure_is_one_error_line_with_its_cause(
            log,
            {
                {"qivra_get_output_frequency", [&] { return qivra_get_output_frequency(device, &frequency); }, a.code,
                 a.got.c_str()},
                {"qivra_get_device_name", [&] { return qivra_get_device_name(device, &name); }, a.code, a.got.c_str()},
                {"qivra_get_state_bool",
                 [&] {
                     int32_t active = 0;
                     return qivra_get_state_bool(device, QIVRA_STATE_CALIBRATION_ACTIVE, &active);
                 },
                 a.code, a.got.c_str()},
                {"qivra_get_state_uint32",
                 [&] {
                     uint32_t id = 0;
                     return qivra_get_state_uint32(device, QIVRA_STATE_CALIBRATION_ID, &id);
                 },
                 a.code, a.got.c_str()},
                {"qivra_enumerate_output_frequencies",
                 [&] { return qivra_enumerate_output_frequencies(device, [](float, void *) {}, nullptr); }, a.code,
                 a.got.c_str()},
                {"qivra_gaze_point_subscribe",
                 [&] { return qivra_gaze_point_subscribe(device, [](const qivra_gaze_point_t *, void *) {}, nullptr); },
                 a.code, a.started.c_str()},
                {"qivra_user_presence_subscribe",
                 [&] {
                     return qivra_user_presence_subscribe(
                         device, [](qivra_user_presence_status_t, int64_t, void *) {}, nullptr);
                 },
                 a.code, a.started.c_str()},
                {"qivra_gaze_origin_subscribe",
                 [&] {
                     return qivra_gaze_origin_subscribe(device, [](const qivra_gaze_origin_t *, void *) {}, nullptr);
                 },
                 a.code, a.started.c_str()},
                {"qivra_notifications_subscribe",
                 [&] {
                     return qivra_notifications_subscribe(device, [](const qivra_notification_t *, void *) {}, nullptr);
                 },
                 a.code, notification_cause.c_str()},
            });
        // Either answer is the tracker's for now, not the connection's: the device is not lost,
        // the refused subscribe kept nothing, and the same calls succeed once the tracker answers.
        set_script(nullptr);
        EXPECT_FALSE(device->lost.load());
        EXPECT_EQ(qivra_notifications_unsubscribe(device), QIVRA_ERROR_NOT_SUBSCRIBED);
        EXPECT_EQ(qivra_get_device_name(device, &name), QIVRA_ERROR_NO_ERROR);
        int32_t active = 0;
        EXPECT_EQ(qivra_get_state_bool(device, QIVRA_STATE_CALIBRATION_ACTIVE, &active), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
    }
}

// A runtime that does not answer a request in time: the call's line says so (its 30 s shortened
// here).
TEST_F(Device, ARuntimeThatDoesNotAnswerInTimeIsNamed) {
    start_server();
    set_script([](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
            reply.fill = offer_everything;
        else if (r.message().operation == PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST)
            reply.kind = fakeprp::reply::silence;
        return reply;
    });
    ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    device->client->timeouts.response_us = 200'000;
    qivra_device_name_t name{};
    tracker_roads::each_failure_is_one_error_line_with_its_cause(
        log, {{"qivra_get_device_name", [&] { return qivra_get_device_name(device, &name); },
               QIVRA_ERROR_CONNECTION_FAILED, "the runtime did not answer in time"}});
}

// A clock exchange with a runtime that has gone is a connection failure, as every request's is,
// both before and after processing has found the connection lost.
TEST_F(Device, ClockExchangesWithoutTheRuntimeGiveConnectionFailed) {
    open();
    server.reset();
    for (const bool known_lost : {false, true}) {
        SCOPED_TRACE(known_lost ? "known lost" : "not yet known lost");
        if (known_lost) {
            EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_CONNECTION_FAILED);
        }
        EXPECT_EQ(qivra_update_timesync(device), QIVRA_ERROR_CONNECTION_FAILED);
        qivra_timesync_data_t data{};
        EXPECT_EQ(qivra_timesync(device, &data), QIVRA_ERROR_CONNECTION_FAILED);
    }
}

// A wait gives NO_ERROR only for what a callback will get: packages and notifications no slot
// takes are dropped by the wait, which waits on; one a slot takes wakes it and is delivered by
// the next processing, also when the wait has read it already. A thread is told of it once: its
// second wait before that processing is not ended by it again (a thread that only waits would
// spin on it beside the thread about to process).
TEST_F(Device, WaitWakesOnlyForWhatReachesACallback) {
    open();
    std::atomic<int> got{0};
    auto callback = [](const qivra_gaze_point_t *, void *user) { ++*static_cast<std::atomic<int> *>(user); };
    ASSERT_EQ(qivra_gaze_point_subscribe(device, callback, &got), QIVRA_ERROR_NO_ERROR);
    prp_message_t origin;
    prp_init_message(&origin);
    origin.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    origin.stream_package.stream = PRP_STREAM_ENUM_GAZE_ORIGIN;
    prp_message_t calibration_id;
    prp_init_message(&calibration_id);
    calibration_id.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
    calibration_id.property_notification.property = PRP_PROPERTY_ENUM_CALIBRATION_ID;
    const prp_message_t point = gaze_package(1);
    const struct {
        const char *what;
        std::vector<prp_message_t> pushed;
        qivra_error_t waited;
        int delivered;
        int waits = 1;
    } cases[] = {
        {"a stream no slot takes", {origin, origin}, QIVRA_ERROR_TIMED_OUT, 0},
        {"a notification no slot takes", {calibration_id}, QIVRA_ERROR_TIMED_OUT, 0},
        {"a subscribed stream", {point}, QIVRA_ERROR_NO_ERROR, 1},
        {"after what no slot takes", {origin, calibration_id, point}, QIVRA_ERROR_NO_ERROR, 1},
        {"before what no slot takes", {point, origin, point}, QIVRA_ERROR_NO_ERROR, 2},
        {"a second wait before processing", {point}, QIVRA_ERROR_NO_ERROR, 1, 2},
        {"a second wait, kept behind what no slot takes", {origin, point}, QIVRA_ERROR_NO_ERROR, 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        got = 0;
        server->push(c.pushed, fakeprp::push_shape::coalesced);
        for (int w = 0; w < c.waits; ++w)
            EXPECT_EQ(qivra_wait_for_callbacks(1, &device), w == 0 ? c.waited : QIVRA_ERROR_TIMED_OUT)
                << "wait " << w + 1;
        EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(got.load(), c.delivered);
    }
}

// A thread that only waits, beside one that waits and processes gaze, is told once of what a
// callback takes, whatever a third thread calls: notification subscribes (whose answers buffer
// the current values) and unsubscribes, or clears of the callback buffers. Neither the buffered
// values nor a package a wait read and kept for the processing thread makes the waiting thread
// return at once, again and again, until the processing thread took them. The control is the same
// threads without the third; phases without and with it alternate twice in the same run, so that
// a machine's slower spell hits each.
TEST_F(Device, AThreadThatOnlyWaitsReturnsAsOftenBesideAThirdCallerAsWithout) {
    open();
    std::atomic<long> points{0};
    auto on_gaze = [](const qivra_gaze_point_t *, void *user) { ++*static_cast<std::atomic<long> *>(user); };
    ASSERT_EQ(qivra_gaze_point_subscribe(device, on_gaze, &points), QIVRA_ERROR_NO_ERROR);
    ASSERT_TRUE(server->wait_subscribers(1));
    const auto on_notification = [](const qivra_notification_t *, void *) {};
    const struct {
        const char *name;
        std::function<qivra_error_t(qivra_device_t *)> call;
        std::chrono::milliseconds pause;
    } callers[] = {
        {"notification subscribe pairs",
         [&](qivra_device_t *d) {
             const qivra_error_t e = qivra_notifications_subscribe(d, on_notification, nullptr);
             return e != QIVRA_ERROR_NO_ERROR ? e : qivra_notifications_unsubscribe(d);
         },
         20ms},
        {"buffer clears", [](qivra_device_t *d) { return qivra_device_clear_callback_buffers(d); }, 1ms},
    };
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        for (int64_t n = 1; !stop; ++n) {
            server->push({gaze_package(n * 1000)});
            std::this_thread::sleep_for(1ms);
        }
    });
    struct joiner {
        std::atomic<bool> &stop;
        std::thread &thread;
        ~joiner() {
            stop = true;
            thread.join();
        }
    } joined{stop, pusher};
    for (const auto &c : callers) {
        SCOPED_TRACE(c.name);
        long points_before = points;
        const auto r = wait_beside_caller::run(
            device, c.name, [&] { return c.call(device); }, c.pause, 500ms, 0, [&] {
                const long now = points;
                return ", " + std::to_string(now - std::exchange(points_before, now)) + " gaze points";
            });
        EXPECT_EQ(r.failures, 0);
        // Two phases of each kind summed; a waiting thread's own time-outs alone return it ten
        // times a second, so the constant is a few of those.
        EXPECT_LE(r.beside, 3 * r.control + 20) << "control " << r.control << " a second, summed";
    }
}

// A wait that reads a package larger than the connection's own room while the application's
// allocator refuses cannot keep what it read: it says so (CONNECTION_FAILED, one line with the
// cause) and the device is lost, so processing never reads on from the middle of a frame. A
// reconnect brings the device back, and the package after it arrives whole.
TEST_F(Device, AWaitThatCannotKeepWhatItReadFailsAndTheDeviceReconnects) {
    set_script([](const fakeprp::request_record &r) {
        fakeprp::reply reply;
        if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT))
            reply.fill = [](prp_message_t &response) {
                offer_everything(response);
                auto &offered = response.command_response.response.device_connect;
                offered.streams[offered.stream_count++] = PRP_STREAM_ENUM_CUSTOM;
            };
        return reply;
    });
    open();
    struct custom_log {
        std::vector<std::vector<uint8_t>> got;
        static void on_data(const qivra_custom_stream_data_t *data, void *user) {
            const auto *bytes = static_cast<const uint8_t *>(data->data);
            static_cast<custom_log *>(user)->got.emplace_back(bytes, bytes + data->size);
        }
    } custom;
    ASSERT_EQ(qivra_custom_stream_subscribe(device, custom_log::on_data, 7, &custom), QIVRA_ERROR_NO_ERROR);
    static uint8_t blob[12 * 1024];
    for (size_t i = 0; i < sizeof blob; ++i)
        blob[i] = uint8_t(i * 7);
    prp_message_t large;
    prp_init_message(&large);
    large.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    large.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
    large.stream_package.data.custom = {7, {blob, sizeof blob}};
    server->push({large}, fakeprp::push_shape::whole);
    log.take();
    allocator.fail = true;
    EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_CONNECTION_FAILED);
    allocator.fail = false;
    std::vector<std::string> errors;
    for (const auto &l : log.take())
        if (l.level == QIVRA_LOG_LEVEL_ERROR)
            errors.push_back(l.text);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("qivra_wait_for_callbacks"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("could not be kept"), std::string::npos) << errors[0];
    EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(custom.got.empty());

    ASSERT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
    ASSERT_TRUE(server->wait_subscribers(1));
    server->push({large}, fakeprp::push_shape::whole);
    ASSERT_TRUE(qivra_test::wait_for([&] {
        EXPECT_EQ(qivra_device_process_callbacks(device), QIVRA_ERROR_NO_ERROR);
        return !custom.got.empty();
    }));
    ASSERT_EQ(custom.got.size(), 1u);
    EXPECT_EQ(custom.got[0], std::vector<uint8_t>(blob, blob + sizeof blob));
}

// The log hook runs as inside a callback: a device call from it is refused, whatever the line.
TEST(LogHook, RunsAsInsideACallback) {
    struct hook_state {
        qivra_api_t *api = nullptr;
        bool inside = false;
        std::vector<qivra_error_t> from_hook;
    } state;
    const qivra_custom_log_t hook{&state, [](void *user, qivra_log_level_t, const char *) {
                                      auto *s = static_cast<hook_state *>(user);
                                      if (s->inside) return; // the refusal's own line
                                      s->inside = true;
                                      qivra_device_t *opened = nullptr;
                                      s->from_hook.push_back(qivra_device_create(s->api, "qivra-prp://", &opened));
                                      s->inside = false;
                                  }};
    ASSERT_EQ(qivra_api_create(&state.api, nullptr, &hook), QIVRA_ERROR_NO_ERROR);
    qivra_device_t *device = nullptr;
    const std::string nobody = "qivra-prp://" + transport_test::unique_name("nobody");
    EXPECT_EQ(qivra_device_create(state.api, nobody.c_str(), &device), QIVRA_ERROR_CONNECTION_FAILED);
    ASSERT_FALSE(state.from_hook.empty());
    for (const qivra_error_t e : state.from_hook) EXPECT_EQ(e, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    // Outside the hook the context is usable as before.
    EXPECT_EQ(qivra_device_create(state.api, nobody.c_str(), &device), QIVRA_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(qivra_api_destroy(state.api), QIVRA_ERROR_NO_ERROR);
}

// A hook that asks a device for context on every error line, as an application's might. The
// refusal of that call is itself an error line of the same context.
struct asking_hook {
    qivra_device_t *device = nullptr;
    qivra_device_t *other_device = nullptr; // of another context, asked with a null output
    std::vector<std::string> lines;
    std::vector<qivra_error_t> answers;

    static void log_func(void *user, qivra_log_level_t level, const char *text) {
        auto *hook = static_cast<asking_hook *>(user);
        hook->lines.emplace_back(text);
        if (level != QIVRA_LOG_LEVEL_ERROR || !hook->device)
            return;
        int32_t upgrading = 0;
        hook->answers.push_back(qivra_get_firmware_upgrade_state(hook->device, &upgrading));
        if (hook->other_device)
            hook->answers.push_back(qivra_get_firmware_upgrade_state(hook->other_device, nullptr));
    }
};

// The hook is never handed a line while it runs: the refusal of its own call is dropped and
// counted on the next line it gets, and the application goes on after its first error. Two
// contexts whose hooks ask each other's devices end the same way.
TEST_F(Device, LogHookIsNeverReenteredAndCountsWhatItDropped) {
    start_server();
    asking_hook first, second;
    const qivra_custom_log_t first_log{&first, asking_hook::log_func};
    const qivra_custom_log_t second_log{&second, asking_hook::log_func};
    qivra_api_t *first_api = nullptr, *second_api = nullptr;
    ASSERT_EQ(qivra_api_create(&first_api, nullptr, &first_log), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_api_create(&second_api, nullptr, &second_log), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_device_create(first_api, server->url().c_str(), &first.device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_device_create(second_api, server->url().c_str(), &second.device), QIVRA_ERROR_NO_ERROR);
    first.lines.clear();
    second.lines.clear();

    // The application's first error: one hook call, the hook's own call refused.
    EXPECT_EQ(qivra_get_device_info(first.device, nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(first.lines.size(), 1u);
    EXPECT_NE(first.lines[0].find("in function \"qivra_get_device_info\""), std::string::npos) << first.lines[0];
    EXPECT_EQ(first.answers, std::vector<qivra_error_t>{QIVRA_ERROR_CALLBACK_IN_PROGRESS});
    // The next line says how many were dropped meanwhile.
    EXPECT_EQ(qivra_get_device_info(first.device, nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(first.lines.size(), 2u);
    EXPECT_TRUE(first.lines[1].ends_with("\"qivra_get_device_info\" (lines logged inside the log hook and dropped: 1)"))
        << first.lines[1];

    // Each hook asks the other context's device too; that context's hook then asks back.
    first.other_device = second.device;
    second.other_device = first.device;
    first.lines.clear();
    first.answers.clear();
    EXPECT_EQ(qivra_get_device_info(first.device, nullptr), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(first.lines.size(), 1u);
    EXPECT_EQ(second.lines.size(), 1u) << "the other context's refusal reaches its own hook";
    EXPECT_EQ(first.answers, (std::vector<qivra_error_t>{QIVRA_ERROR_CALLBACK_IN_PROGRESS,
                                                          QIVRA_ERROR_INVALID_PARAMETER}));

    first.other_device = second.other_device = nullptr;
    EXPECT_EQ(qivra_device_destroy(first.device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_device_destroy(second.device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_api_destroy(first_api), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_api_destroy(second_api), QIVRA_ERROR_NO_ERROR);
}

// The user the library is built to trust besides root and the application's own, for the length
// of a test: made, and removed afterwards, when the machine has none. Tests of other build trees
// take turns through a lock file, so that none removes the user while another one uses it.
class service_account {
public:
    service_account() {
        lock_ = ::open("/tmp/qivra-service-user-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) {
            why_ = "cannot take /tmp/qivra-service-user-test.lock";
            return;
        }
        const std::string name = transport_trusted::service_user();
        if (getpwnam(name.c_str()) == nullptr) {
            const std::string add = "useradd --system --user-group --no-create-home --home-dir /nonexistent "
                                    "--shell /usr/sbin/nologin " + name + " >/dev/null 2>&1";
            created_ = std::system(add.c_str()) == 0;
        }
        const passwd *entry = getpwnam(name.c_str());
        if (entry == nullptr) {
            why_ = "no user " + name + " and useradd could not make it";
            return;
        }
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
    }
    ~service_account() {
        if (created_) (void)!std::system(("userdel " + std::string(transport_trusted::service_user())).c_str());
        if (lock_ >= 0) ::close(lock_);
    }
    service_account(const service_account &) = delete;
    service_account &operator=(const service_account &) = delete;
    const std::string &why_not() const { return why_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    int lock_ = -1;
    bool created_ = false;
    std::string why_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

bool become(uid_t uid, gid_t gid) {
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

// A scripted runtime in a child process of another user, streaming gaze points to whoever
// subscribes until the test ends it.
class runtime_of_user {
public:
    runtime_of_user(uid_t uid, gid_t gid, const std::string &name)
        : link_(transport_test::fork_linked([&](int ready, int hold) { serve(uid, gid, name, ready, hold); })) {
        char ok = 0;
        pollfd p{link_.report, POLLIN, 0};
        ok_ = link_.pid > 0 && poll(&p, 1, 10000) == 1 && read(link_.report, &ok, 1) == 1 && ok == 1;
    }
    ~runtime_of_user() {
        if (link_.pid <= 0) return;
        ::close(link_.hold); // the child ends when it sees the pipe closed
        ::close(link_.report);
        waitpid(link_.pid, nullptr, 0);
    }
    runtime_of_user(const runtime_of_user &) = delete;
    runtime_of_user &operator=(const runtime_of_user &) = delete;
    bool ok() const { return ok_; }

private:
    [[noreturn]] static void serve(uid_t uid, gid_t gid, const std::string &name, int ready, int hold) {
        if (!become(uid, gid)) _exit(2);
        {
            fakeprp::server server({.name = name});
            server.on_request([](const fakeprp::request_record &r) {
                fakeprp::reply reply;
                if (is_command(r, PRP_COMMAND_ENUM_DEVICE_CONNECT)) reply.fill = offer_everything;
                return reply;
            });
            const char ok = server.ok() ? 1 : 0;
            (void)!write(ready, &ok, 1);
            pollfd p{hold, POLLIN, 0};
            while (ok && poll(&p, 1, 5) == 0)
                if (server.subscribers() > 0) server.push({gaze_package(int64_t(sif_get_timestamp_us(nullptr)))});
        }
        _exit(0);
    }
    transport_test::child_link link_;
    bool ok_ = false;
};

// An application in a child process of the given user: opens `url`, subscribes to gaze points
// and processes until one arrives. Its exit status is the first failing call's code, 100 when no
// gaze point came within 10 s, 0 when one did; -1 when it could not be run.
int application_of_user(uid_t uid, gid_t gid, const std::string &url) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (uid != 0 && !become(uid, gid)) _exit(99);
        qivra_api_t *api = nullptr;
        if (qivra_api_create(&api, nullptr, nullptr) != QIVRA_ERROR_NO_ERROR) _exit(98);
        qivra_device_t *device = nullptr;
        int result = qivra_device_create(api, url.c_str(), &device);
        if (result == QIVRA_ERROR_NO_ERROR) {
            int got = 0;
            auto callback = [](const qivra_gaze_point_t *, void *user) { ++*static_cast<int *>(user); };
            result = qivra_gaze_point_subscribe(device, callback, &got);
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (result == QIVRA_ERROR_NO_ERROR && got == 0 && std::chrono::steady_clock::now() < deadline)
                if (qivra_wait_for_callbacks(1, &device) == QIVRA_ERROR_NO_ERROR)
                    result = qivra_device_process_callbacks(device);
            if (result == QIVRA_ERROR_NO_ERROR && got == 0) result = 100;
            qivra_device_destroy(device);
        }
        qivra_api_destroy(api);
        _exit(result);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The shipped unit runs the runtime as the service user: applications of root and of any other
// user get their gaze from it, while a listener of yet another user on a runtime's name still
// hears nothing from either.
TEST(DeviceTrust, RuntimeOfTheServiceUserServesEveryoneAndAStrangerHearsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a runtime and applications as other users";
    service_account service;
    if (!service.why_not().empty()) GTEST_SKIP() << service.why_not();
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t stranger = nobody->pw_uid; // the foreign listener's user
    ASSERT_NE(stranger, service.uid());
    uid_t other = 61000; // an application's user of its own, neither root nor the service user
    while (getpwuid(other) != nullptr) ++other;

    const std::string served = transport_test::unique_name("served");
    runtime_of_user runtime(service.uid(), service.gid(), served);
    ASSERT_TRUE(runtime.ok());
    const std::string squatted = transport_test::unique_name("squatted");
    transport_test::foreign_listener squatter("ZAVIZUDU-" + squatted);
    ASSERT_TRUE(squatter.ok());

    const struct {
        const char *who;
        uid_t uid;
        const std::string &name;
        int expected;
    } cases[] = {
        {"root, the service user's runtime", 0, served, QIVRA_ERROR_NO_ERROR},
        {"another user, the service user's runtime", other, served, QIVRA_ERROR_NO_ERROR},
        {"root, a stranger's listener", 0, squatted, QIVRA_ERROR_CONNECTION_FAILED},
        {"another user, a stranger's listener", other, squatted, QIVRA_ERROR_CONNECTION_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.who);
        EXPECT_EQ(application_of_user(c.uid, gid_t(c.uid), "qivra-prp://" + c.name), c.expected);
    }
    const transport_test::foreign_listener::heard heard = squatter.finish();
    EXPECT_EQ(heard.connections, 2) << "both applications reached the stranger's listener";
    EXPECT_EQ(heard.bytes, 0) << "and told it nothing";
}

// An application loop as the header advises it (wait, process, on a lost connection a reconnect
// every 500 ms) through two seconds without the runtime: it idles instead of spinning, and the
// log says once that the device is gone, once why the reconnects fail and once that it is back.
TEST_F(Device, LoopThroughALostRuntimeIdlesAndLogsEachChangeOnce) {
    open();
    const std::string name = server->url().substr(std::strlen("qivra-prp://"));
    std::atomic<int> got{0};
    auto callback = [](const qivra_gaze_point_t *, void *user) { ++*static_cast<std::atomic<int> *>(user); };
    ASSERT_EQ(qivra_gaze_point_subscribe(device, callback, &got), QIVRA_ERROR_NO_ERROR);
    log.take();
    server.reset(); // unplugged: the runtime's name for the device is gone

    int wakeups = 0, reconnects = 0, timeouts = 0;
    int64_t last_attempt = 0;
    bool connected = true;
    auto turn = [&] {
        qivra_error_t error = qivra_wait_for_callbacks(1, &device);
        ++wakeups;
        timeouts += error == QIVRA_ERROR_TIMED_OUT;
        if (error == QIVRA_ERROR_NO_ERROR || error == QIVRA_ERROR_TIMED_OUT)
            error = qivra_device_process_callbacks(device);
        const int64_t now = app_clock(api);
        if (error == QIVRA_ERROR_CONNECTION_FAILED && (connected || now - last_attempt >= 500000)) {
            connected = false;
            last_attempt = now;
            ++reconnects;
            connected = qivra_device_reconnect(device) == QIVRA_ERROR_NO_ERROR;
        }
    };
    const int64_t start = app_clock(api);
    while (app_clock(api) - start < 2000000)
        turn();
    // 2 s of 100 ms waits, and a reconnect each 500 ms, with room for the first turns.
    EXPECT_LE(wakeups, 22) << "the wait takes its time while nothing can arrive";
    EXPECT_GE(timeouts, wakeups - 2) << "and says so";
    EXPECT_LE(reconnects, 6);
    const auto lost = log.take();
    auto count = [&](const std::vector<recording_log::line> &lines, const std::string &text) {
        int n = 0;
        for (const auto &l : lines)
            n += l.text.find(text) != std::string::npos;
        return n;
    };
    EXPECT_EQ(count(lost, "Connection to \"" + device_url(device) + "\" lost: the connection was lost"), 1);
    EXPECT_EQ(count(lost, "Could not reconnect to \"" + device_url(device) + "\": no runtime serves that name"), 1);
    int loud = 0;
    for (const auto &l : lost)
        loud += l.level < QIVRA_LOG_LEVEL_DEBUG;
    EXPECT_LE(loud, 6) << "the call that found the loss and the first failed reconnect; later retries only debug";

    start_server(0, name); // plugged back
    const int64_t back = app_clock(api);
    while (!connected && app_clock(api) - back < 5000000)
        turn();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(server->wait_subscribers(1));
    server->push({gaze_package(1)});
    ASSERT_TRUE(pump_until([&] { return got.load() >= 1; })) << "the subscription came back with the device";
    EXPECT_EQ(count(log.take(), "Connection to \"" + device_url(device) + "\" is back"), 1);
}

// Under ThreadSanitizer: one thread pumps callbacks while another subscribes, exchanges clocks
// and reconnects on the same device.
TEST_F(Device, PumpThreadBesideSubscribeReconnectAndTimesync) {
    open();
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::thread pump([&] {
        while (!stop) {
            if (qivra_wait_for_callbacks(1, &device) == QIVRA_ERROR_NO_ERROR)
                qivra_device_process_callbacks(device);
        }
    });
    auto callback = [](const qivra_gaze_point_t *, void *user) { ++*static_cast<std::atomic<int> *>(user); };
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(qivra_gaze_point_subscribe(device, callback, &delivered), QIVRA_ERROR_NO_ERROR);
        server->push({gaze_package(round)});
        const qivra_error_t exchanged = qivra_update_timesync(device);
        EXPECT_TRUE(exchanged == QIVRA_ERROR_NO_ERROR || exchanged == QIVRA_ERROR_TIMED_OUT) << exchanged;
        EXPECT_EQ(qivra_device_reconnect(device), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(qivra_gaze_point_unsubscribe(device), QIVRA_ERROR_NO_ERROR);
    }
    EXPECT_EQ(qivra_gaze_point_subscribe(device, callback, &delivered), QIVRA_ERROR_NO_ERROR);
    ASSERT_TRUE(server->wait_subscribers(1));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (delivered.load() == 0 && std::chrono::steady_clock::now() < deadline)
        server->push({gaze_package(99)}), std::this_thread::yield();
    stop = true;
    pump.join();
    EXPECT_GT(delivered.load(), 0);
}

// A context with a device still open refuses to go, logged, and frees nothing: the device keeps
// working and is destroyed as usual, and then the context goes.
TEST_F(Device, ContextDestroyWithADeviceOpenIsRefusedAndFreesNothing) {
    open();
    const int live = allocator.live();
    log.take();
    EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(allocator.live(), live);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u) << "one failure, one line";
    EXPECT_TRUE(qivra_test::full_match(logged.back(), R"(qivra\(\d+\): error "QIVRA_ERROR_INVALID_PARAMETER" \(00000008\) )"
                                                      R"(in function "qivra_api_destroy": 1 device\(s\) still open; )"
                                                      R"(destroy them first)"))
        << logged.back();
    qivra_device_info_t info{};
    EXPECT_EQ(qivra_get_device_info(device, &info), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_wait_for_callbacks(1, &device), QIVRA_ERROR_TIMED_OUT);
}

// A destroy on one thread while another waits on that device and an older tracker's: the wait
// is woken and the device freed only after the wait has left it (a touch after the free is a
// use after free under ASan, a race under TSan); the other device waits on as before. The
// older tracker shows when the wait has taken what it watches of both; the woken wait is held before
// it looks at why it woke until the destroy waits for it (or, were it not to, has freed).
TEST_F(Device, DestroyWakesAWaitInProgressAndFreesOnlyAfterItLeft) {
    open();
    const platmod_device_list_changed_data_t announced = inprocess_test::legacy_announcement();
    fake_platmod::announce_on_start(&announced);
    qivra_device_t *legacy = nullptr;
    ASSERT_EQ(qivra_device_create(api, "qivra-zvp://legacy-tracker", &legacy), QIVRA_ERROR_NO_ERROR);
    fake_platmod::announce_on_start(nullptr);
    fake_platmod::module &fake = fake_platmod::of(legacy->module);

    qivra_device_t *both[2] = {device, legacy};
    // Quiet first, so that the wait below blocks until something wakes it.
    EXPECT_EQ(qivra_device_process_callbacks(legacy), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(qivra_wait_for_callbacks(2, both), QIVRA_ERROR_TIMED_OUT);
    device_pause pause(device_pause::point_t::wait_woken, device_pause::point_t::destroy_awaits_waits);
    std::atomic<qivra_error_t> waited{QIVRA_ERROR_INTERNAL};
    std::thread waiter([&] { waited = qivra_wait_for_callbacks(2, both); });
    ASSERT_TRUE(fake.wait_called("watch_service", 2));
    EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
    device = nullptr;
    pause.release();
    waiter.join();
    EXPECT_EQ(waited.load(), QIVRA_ERROR_NO_ERROR) << "woken, not timed out";
    EXPECT_EQ(fake.count("unwatch_service"), 2);
    EXPECT_EQ(qivra_wait_for_callbacks(1, &legacy), QIVRA_ERROR_TIMED_OUT);
    EXPECT_EQ(qivra_device_destroy(legacy), QIVRA_ERROR_NO_ERROR);
}

// A wait that has only just begun (its arguments checked, nothing of the device read) while a
// destroy on another thread runs to its end: the wait reads nothing of the freed device (a use
// after free under ASan) and answers as for any pointer that is no device.
TEST_F(Device, AWaitJustBegunBesideADestroyThatEndedReadsNothingOfTheDevice) {
    open();
    qivra_device_t *destroyed = device;
    std::atomic<qivra_error_t> waited{QIVRA_ERROR_INTERNAL};
    {
        device_pause pause(device_pause::point_t::wait_begun);
        std::jthread waiter([&] { waited = qivra_wait_for_callbacks(1, &destroyed); });
        ASSERT_TRUE(pause.arrived());
        EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        device = nullptr;
        pause.release();
    }
    EXPECT_EQ(waited.load(), QIVRA_ERROR_INVALID_PARAMETER);
}

// Holds every wait at the point where it is about to sleep, and lets them sleep one at a time;
// notes when a destroy has raised its wake and waits for the waits to leave.
class wait_gate {
public:
    using point_t = qivra_device_internal::pause_point_t;
    wait_gate() { qivra_device_internal::set_pause_hook(hook, this); }
    ~wait_gate() {
        open_all();
        qivra_device_internal::set_pause_hook(nullptr, nullptr);
    }
    // Waits held at the gate (false if fewer came in 30 s).
    bool held(int count) { return await([&] { return arrived_ - admitted_ >= count; }); }
    bool destroy_waits() { return await([&] { return destroy_waiting_; }); }
    void admit_one() {
        std::lock_guard lock(mutex_);
        ++admitted_;
        changed_.notify_all();
    }
    void open_all() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

private:
    static void hook(point_t point, void *user) {
        auto *self = static_cast<wait_gate *>(user);
        std::unique_lock lock(self->mutex_);
        if (point == point_t::destroy_awaits_waits) { // the wait mutex is held: note it, hold nothing
            self->destroy_waiting_ = true;
            self->changed_.notify_all();
            return;
        }
        if (point != point_t::wait_sleeps || !self->holding_)
            return;
        const int ticket = self->arrived_++;
        self->changed_.notify_all();
        self->changed_.wait(lock, [&] { return !self->holding_ || self->admitted_ > ticket; });
    }
    bool await(const std::function<bool()> &done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, done);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = true;
    bool destroy_waiting_ = false;
    int arrived_ = 0;
    int admitted_ = 0;
};

// A destroy wakes every wait on the device, however many threads wait on it and whatever else
// each waits on: the waits are held just before they sleep until the destroy has raised its
// wake, then sleep one at a time, so that each comes after the others have taken the wake.
TEST_F(Device, DestroyWakesEveryWaitOnTheDeviceAtOnce) {
    enum which { D, E };
    const struct {
        const char *name;
        std::vector<std::vector<which>> waits;
    } cases[] = {
        {"two waits on D", {{D}, {D}}},
        {"three waits on D", {{D}, {D}, {D}}},
        {"a wait on D and E beside one on D", {{D, E}, {D}}},
        {"a wait on D beside one on D and E", {{D}, {D, E}}},
    };
    start_server();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qivra_device_t *d = nullptr, *e = nullptr;
        ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &d), QIVRA_ERROR_NO_ERROR);
        ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &e), QIVRA_ERROR_NO_ERROR);
        const int count = int(c.waits.size());
        std::vector<std::vector<qivra_device_t *>> sets;
        for (const auto &w : c.waits) {
            sets.emplace_back();
            for (which x : w)
                sets.back().push_back(x == D ? d : e);
        }
        std::mutex results_mutex;
        std::vector<qivra_error_t> results;
        std::vector<std::jthread> waiters;
        {
            wait_gate gate;
            for (auto &set : sets)
                waiters.emplace_back([&, set] {
                    const qivra_error_t r = qivra_wait_for_callbacks(int(set.size()), set.data());
                    std::lock_guard lock(results_mutex);
                    results.push_back(r);
                });
            ASSERT_TRUE(gate.held(count));
            std::jthread destroyer([&] { EXPECT_EQ(qivra_device_destroy(d), QIVRA_ERROR_NO_ERROR); });
            ASSERT_TRUE(gate.destroy_waits());
            for (int i = 0; i < count; ++i) {
                gate.admit_one();
                auto deadline = std::chrono::steady_clock::now() + 30s;
                for (;;) {
                    {
                        std::lock_guard lock(results_mutex);
                        if (int(results.size()) > i)
                            break;
                    }
                    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                    std::this_thread::sleep_for(1ms);
                }
            }
            destroyer.join();
        }
        for (auto &t : waiters)
            t.join();
        EXPECT_EQ(results, std::vector<qivra_error_t>(size_t(count), QIVRA_ERROR_NO_ERROR))
            << "every wait woken by the destroy, none sleeping out its slice";
        EXPECT_EQ(qivra_wait_for_callbacks(1, &e), QIVRA_ERROR_TIMED_OUT) << "the other device waits on as before";
        EXPECT_EQ(qivra_device_destroy(e), QIVRA_ERROR_NO_ERROR);
    }
}

} // namespace
