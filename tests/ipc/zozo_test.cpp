// The IPC server over the fake platform module: creation checks, devices arriving, leaving and
// returning, the client handshake, requests framed every which way, the handler's gate and
// refusals, timesync, and shutting down with clients connected.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/ipc/zozo_test_support.h"
#include "tests/support/common/blocking_calls.h"
#include "tests/support/common/thread_pause.h"
#include "tests/support/transport/test_peers.h"

namespace {

using namespace zozo_test;
using prp_test::prp_client;

TEST(ZozoCreate, RefusesAModuleOfAnotherApiVersionBeforeAllocating) {
    fake_platmod::set_api_version(34);
    platmod_t *module = fake_platmod::create();
    ipc_test::log_recorder log;
    ipc_test::counting_allocator allocator;
    zozo_t *server = reinterpret_cast<zozo_t *>(&log);
    EXPECT_EQ(zozo_internal_create(&server, module, log.hooks(), allocator.hooks(), nullptr, true, "qivra-prp://"),
              ZOZO_ERROR_INTERNAL);
    fake_platmod::reset_api_version();
    EXPECT_EQ(allocator.allocations, 0);
    EXPECT_EQ(log.count("Incompatible platmod API versions, please update module implementation ( Service=35, Module=34 )"), 1);
    EXPECT_FALSE(fake_platmod::of(module).started());
    platmod_destroy(module);
}

TEST(ZozoCreate, UrlBaseMustLeaveRoomForItsTerminator) {
    struct row {
        size_t length;
        zozo_error_t expected;
    };
    for (row r : {row{63, ZOZO_ERROR_NO_ERROR}, row{64, ZOZO_ERROR_INTERNAL}}) {
        platmod_t *module = fake_platmod::create();
        ipc_test::log_recorder log;
        ipc_test::counting_allocator allocator;
        zozo_t *server = nullptr;
        const std::string base(r.length, 'x');
        EXPECT_EQ(zozo_internal_create(&server, module, log.hooks(), allocator.hooks(), nullptr, false, base.c_str()),
                  r.expected)
            << r.length;
        if (server != nullptr) zozo_destroy(server);
        platmod_destroy(module);
    }
}

TEST(ZozoCreate, NullArgumentsAndStartFailureOrder) {
    zozo_t *server = nullptr;
    EXPECT_EQ(zozo_create(nullptr, nullptr, {}, nullptr), ZOZO_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zozo_create(&server, nullptr, {}, nullptr), ZOZO_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zozo_start(nullptr), ZOZO_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zozo_stop(nullptr), ZOZO_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(zozo_destroy(nullptr), ZOZO_ERROR_INVALID_PARAMETER);
    // A module that will not start leaves nothing behind and is not stopped.
    platmod_t *module = fake_platmod::create();
    fake_platmod::of(module).set_result("start", PLATMOD_ERROR_INTERNAL);
    ipc_test::log_recorder log;
    ipc_test::counting_allocator allocator;
    EXPECT_EQ(zozo_internal_create(&server, module, log.hooks(), allocator.hooks(), nullptr, true, "qivra-prp://"),
              ZOZO_ERROR_INTERNAL);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(log.count("platmod_start with API version 35 failed (reason : PLATMOD_ERROR_INTERNAL)"), 1);
    EXPECT_EQ(fake_platmod::of(module).count("stop"), 0);
    EXPECT_TRUE(allocator.live.empty());
    platmod_destroy(module);
}

// A tracker is served at its URL, closed when it leaves, and served again when it returns.
TEST(ZozoDevices, AddHandshakeRemoveAndReAdd) {
    served s;
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string serial = unique_serial("KX9Q1TEST01");
    const std::string url = s.add(serial, 11);
    EXPECT_EQ(url, "qivra-prp://" + serial);

    // The abstract socket carries the transport's prefix.
    transport_test::raw_peer raw = transport_test::raw_peer::connect_abstract("ZAVIZUDU-" + serial);
    EXPECT_TRUE(raw.connected());
    raw.close();

    prp_client client;
    ASSERT_TRUE(client.open(url));
    EXPECT_EQ(client.subscription_url().rfind("prp-internal://", 0), 0u);
    EXPECT_EQ(client.timesync_url().rfind("prp-internal://", 0), 0u);
    auto answer = client.device_connect();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.operation, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    EXPECT_EQ(answer->message.command_response.command, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    EXPECT_EQ(answer->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_STREQ(answer->message.command_response.response.device_connect.build_version, "fake platform module 1.0");

    s.remove(serial, 11);
    EXPECT_TRUE(client.command_closed());
    EXPECT_TRUE(client.subscription_closed());
    EXPECT_EQ(s.log.count("Device '" + serial + "' removed"), 1);
    ASSERT_TRUE(qivra_test::wait_for([&] { return s.log.count("Server shut down") == 1; }));
    EXPECT_FALSE(transport_test::raw_peer::connect_abstract("ZAVIZUDU-" + serial).connected());

    // What it had was given back: it is built anew.
    s.add(serial, 12);
    EXPECT_EQ(s.log.count("Device '" + serial + "' added (fw_upgrading : false)"), 2);
    prp_client again;
    ASSERT_TRUE(again.connect(url));
    EXPECT_EQ(s.server()->device_count, 1);
}

// "Added" and "re-added" are said once the tracker's channels listen: an application that
// connects when it reads the line is served, whichever of the two threads runs first.
TEST(ZozoDevices, AddedIsSaidOnceClientsCanConnect) {
    served s;
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const auto line_of = [&s](const std::string &text) {
        const std::vector<std::string> all = s.log.all();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].find(text) != std::string::npos) return int(i);
        return -1;
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::string serial = unique_serial("KX9Q1SAID");
        const std::string url = std::string(s.server()->url_base) + serial;
        const std::string added = "Device '" + serial + "' added";
        s.fake().announce(uint64_t(40 + i), change(serial, PLATMOD_DEVICE_ADDED));
        ASSERT_TRUE(qivra_test::wait_for([&] { return line_of(added) >= 0; }));
        prp_client client;
        EXPECT_TRUE(client.open(url)) << "connected at the line that says it is added";
        const int listening = line_of("[" + url + "]");
        EXPECT_GE(listening, 0);
        EXPECT_LT(listening, line_of(added)) << "said before its channels listened\n" << [&s] {
            std::string all;
            for (const std::string &line : s.log.all()) all += line + "\n";
            return all;
        }();
    }
}

// The decision table of the device-list module, each row on a served device.
TEST(ZozoDevices, ChangesThatAreRefusedOrIgnored) {
    served s;
    const std::string serial = unique_serial("KX9Q1TEST02");
    s.add(serial, 21);
    s.announce(serial, 21, PLATMOD_DEVICE_ADDED);
    EXPECT_EQ(s.log.count("Failed to add device '" + serial + "', device with same unique identifier already exists"), 1);
    s.remove(serial, 22);
    EXPECT_EQ(s.log.count("Device '" + serial + "' removal failed, handle mismatch"), 1);
    const std::string stranger = unique_serial("KX9Q1TEST03");
    s.remove(stranger, 23);
    EXPECT_EQ(s.log.count("Device '" + stranger + "' removed, but device was unknown to the runtime."), 1);
    // The module's invalid handle is refused outright (nothing applied, so no wait).
    s.fake().announce(0, change(stranger, PLATMOD_DEVICE_ADDED));
    EXPECT_TRUE(qivra_test::wait_for([&] { return s.log.count("Bad device '" + stranger + "' change request, invalid handle") == 1; }));
    prp_client client;
    EXPECT_TRUE(client.connect(s.server()->url_base + serial));
}

// A removal that never arrived: the same tracker reported again with a new handle is reset and
// served anew, and its earlier clients are closed.
TEST(ZozoDevices, KnownDeviceAddedWithNewHandleIsResetAndReconnected) {
    served s;
    const std::string serial = unique_serial("KX9Q1TEST04");
    const std::string url = s.add(serial, 31);
    prp_client before;
    ASSERT_TRUE(before.connect(url));
    s.add(serial, 32);
    EXPECT_EQ(s.log.count("Device '" + serial + "' added with a new handle while still connected, resetting it"), 1);
    EXPECT_TRUE(before.command_closed());
    prp_client after;
    EXPECT_TRUE(after.connect(url));
    EXPECT_EQ(device_platmod_handle(s.device(serial)), 32u);
}

// The ninth device grows the table and the eight before it survive; the first and the ninth are
// served (the others leave again before the poll starts, which keeps the test quick).
TEST(ZozoDevices, NinthDeviceGrowsTheTable) {
    served s(true, nullptr, {}, false);
    std::vector<std::string> serials;
    for (int i = 0; i < 9; ++i) {
        serials.push_back(unique_serial("KX9Q1NINE"));
        s.add(serials.back(), uint64_t(100 + i));
    }
    EXPECT_EQ(s.log.count("Expanding device list due to its current capacity being reached (old capacity : 8, new capacity : 16)"), 1);
    ASSERT_EQ(s.server()->device_count, 9);
    for (int i = 0; i < 9; ++i) {
        device_t *device = s.device(serials[size_t(i)]);
        ASSERT_NE(device, nullptr) << i;
        EXPECT_EQ(device_platmod_handle(device), uint64_t(100 + i));
    }
    for (int i = 1; i < 8; ++i) s.remove(serials[size_t(i)], uint64_t(100 + i));
    s.start();
    for (int i : {0, 8}) {
        const std::string url = s.server()->url_base + serials[size_t(i)];
        ASSERT_TRUE(s.wait_listening(url));
        prp_client client;
        EXPECT_TRUE(client.connect(url)) << i;
    }
}

// Threads of this process.
int process_threads() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// Trackers come and go many times, most of them never seen before and one coming back each
// time, a client connected to it: once they have all left, the server holds what it held before
// the first came (no device's buffers, no device's threads), the client is closed, and the one
// that comes back is served again.
TEST(ZozoDevices, TrackersThatLeaveGiveBackTheirMemoryAndThreads) {
    served s;
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const size_t bytes_before = s.allocator.bytes();
    const int threads_before = process_threads();
    const std::string returning = unique_serial("KX9Q1CYCLE");
    uint64_t handle = 300;
    for (int cycle = 0; cycle < 4; ++cycle) {
        std::vector<std::pair<std::string, uint64_t>> trackers{{returning, handle++}};
        for (int i = 0; i < 3; ++i) trackers.emplace_back(unique_serial("KX9Q1CYCLE"), handle++);
        for (const auto &[serial, h] : trackers) s.add(serial, h);
        prp_client client;
        ASSERT_TRUE(client.connect(s.server()->url_base + returning)) << cycle;
        ASSERT_NE(client.send_timesync(), 0u);
        for (const auto &[serial, h] : trackers) s.remove(serial, h);
        EXPECT_TRUE(client.command_closed()) << cycle;
        EXPECT_TRUE(client.subscription_closed()) << cycle;
        EXPECT_TRUE(qivra_test::wait_for([&] { return s.allocator.bytes() == bytes_before; }))
            << cycle << ": " << s.allocator.bytes() - bytes_before << " bytes more than before any tracker";
        EXPECT_TRUE(qivra_test::wait_for([&] { return process_threads() == threads_before; }))
            << cycle << ": " << process_threads() - threads_before << " threads more than before any tracker";
    }
    EXPECT_EQ(s.log.count("Device '" + returning + "' removed"), 4);
}

// A tracker with a client leaves, again and again, while clients keep coming to and going from
// another: the sockets of the one that leaves are shut by the thread that serves them all (the
// one that opened them), so what each user's clients hold is counted by that thread alone.
TEST(ZozoDevices, ATrackerLeavesWhileClientsComeAndGoOnAnother) {
    served s;
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    const std::string stays = s.add(unique_serial("KX9Q1STAYS"), 350);
    std::atomic<bool> done{false};
    std::atomic<int> visits{0};
    std::thread visitor([&] {
        while (!done.load()) {
            prp_client client;
            if (client.connect(stays)) visits.fetch_add(1);
        }
    });
    const std::string leaves = unique_serial("KX9Q1LEAVES");
    for (int i = 0; i < 4; ++i) {
        s.add(leaves, uint64_t(360 + i));
        prp_client client;
        EXPECT_TRUE(client.connect(s.server()->url_base + leaves)) << i;
        s.remove(leaves, uint64_t(360 + i));
        EXPECT_TRUE(client.command_closed()) << i;
    }
    done.store(true);
    visitor.join();
    EXPECT_GT(visits.load(), 0);
    const std::string tag = "[" + std::string(s.server()->url_base) + leaves + "]";
    // The server says it is shut once its sockets are: the last client can see its close first.
    ASSERT_TRUE(qivra_test::wait_for([&] { return s.log.writers_of({tag, "Server shut down"}).size() == 4; }));
    const std::vector<std::thread::id> opened = s.log.writers_of({tag, "Server listening"});
    const std::vector<std::thread::id> shut = s.log.writers_of({tag, "Server shut down"});
    ASSERT_EQ(shut.size(), 4u);
    for (size_t i = 0; i < shut.size(); ++i) EXPECT_EQ(shut[i], opened[0]) << i;
}

// The ring holds 63 changes, more than eight trackers upgrading at once report (24): the 64th
// drops the oldest with its message; changes still queued when the server goes are each
// reported dropped. (Nothing is applied, so no device is built.)
TEST(ZozoDevices, AFullRingOfChangesKeepsTheNewestAndAnUpgradeOfEveryTrackerFits) {
    served s(false, "qivra-prp://");
    ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
    std::vector<std::string> serials;
    // Eight trackers, each added in upgrade mode, removed and added again: none is dropped.
    for (int i = 0; i < 24; ++i) {
        serials.push_back(unique_serial("KX9Q1QUEUE"));
        s.fake().announce(uint64_t(200 + i), change(serials.back(), PLATMOD_DEVICE_ADDED));
    }
    EXPECT_EQ(s.log.count("Dropped device change package regarding device"), 0);
    const int held = module_change_capacity - 1;
    for (int i = 24; i < module_change_capacity; ++i) {
        serials.push_back(unique_serial("KX9Q1QUEUE"));
        s.fake().announce(uint64_t(200 + i), change(serials.back(), PLATMOD_DEVICE_ADDED));
    }
    EXPECT_EQ(s.log.count("Dropped device change package regarding device '" + serials[0] + "'"), 1);
    module_t *module = s.server()->module;
    EXPECT_EQ((module->write_index - module->read_index + module_change_capacity) % module_change_capacity, held);
    EXPECT_STREQ(module->changes[module->read_index].data.device_serial_number, serials[1].c_str());
    s.destroy();
    EXPECT_EQ(s.log.count("Dropped device change package regarding device"), module_change_capacity);
    EXPECT_EQ(s.log.count("Dropped device change package regarding device '" + serials.back() + "'"), 1);
    // Those the stop left are no fault: said as information, with the reason.
    EXPECT_EQ(s.log.count("the server stops before it is applied"), held);
    int warnings = 0;
    for (const auto &[level, line] : s.log.lines_copy())
        warnings += level == ZOZO_LOG_LEVEL_WARNING && line.find("Dropped device change package") != std::string::npos;
    EXPECT_EQ(warnings, 1) << "only the one the full ring dropped";
}

// Shutting down with paired clients while the module reports another tracker: every client sees
// its connections close, nothing reaches the module after it stopped, nothing is left allocated.
TEST(ZozoDevices, DestroyWithThreePairsWhileADeviceIsAdded) {
    auto s = std::make_unique<served>();
    const std::string url = s->add(unique_serial("KX9Q1DESTROY"), 41);
    std::vector<std::unique_ptr<prp_client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<prp_client>());
        ASSERT_TRUE(clients.back()->connect(url));
        ASSERT_NE(clients.back()->send_timesync(), 0u);
    }
    s->fake().announce_from_thread(42, change(unique_serial("KX9Q1LATE"), PLATMOD_DEVICE_ADDED));
    s->destroy();
    for (auto &client : clients) {
        EXPECT_TRUE(client->command_closed());
        EXPECT_TRUE(client->subscription_closed());
    }
    for (const fake_platmod::call &call : s->fake().calls()) EXPECT_FALSE(call.after_stop) << call.name;
    EXPECT_EQ(s->fake().count("stop"), 1);
    EXPECT_TRUE(s->allocator.live.empty());
    EXPECT_EQ(s->allocator.foreign_frees, 0);
}

// The client cases share one server and device; each leaves them as it found them.
class ZozoClient : public shared_device_test<ZozoClient> {
public:
    static constexpr const char *serial_base = "KX9Q1CLIENT";
    static constexpr uint64_t module_handle = 51;

protected:
    void SetUp() override { ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR); }
    void TearDown() override {
        device_t *device = s.device(serial);
        EXPECT_TRUE(qivra_test::wait_for([&] {
            return server_client_count(device->prp_server, CLIENT_TYPE_COMMAND) == 0 && s.subscriptions(device) == 0;
        }));
        EXPECT_TRUE(s.pool_full(device));
    }
};

// One frame cut into pieces that arrive apart, then two frames in one write: every request is
// answered once, in order.
TEST_F(ZozoClient, SplitAndCoalescedFrames) {
    prp_client client;
    ASSERT_TRUE(client.connect(url));
    prp_message_t get = prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
    get.transaction_id = 500;
    const std::vector<uint8_t> frame = prp_test::frame_of(get);
    for (size_t cut : {size_t(1), size_t(7), size_t(13), frame.size() - 1}) {
        ASSERT_TRUE(client.send_command_bytes({frame.begin(), frame.begin() + long(cut)}));
        // The timesync answer shows the server read the piece sent before it.
        ASSERT_TRUE(client.timesync());
        ASSERT_TRUE(client.send_command_bytes({frame.begin() + long(cut), frame.end()}));
        auto answer = client.wait_response(500);
        ASSERT_TRUE(answer) << cut;
        EXPECT_EQ(answer->message.operation, PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE);
        EXPECT_EQ(answer->message.property_get_response.property, PRP_PROPERTY_ENUM_DEVICE_NAME);
    }
    get.transaction_id = 601;
    std::vector<uint8_t> both = prp_test::frame_of(get);
    get.transaction_id = 602;
    const std::vector<uint8_t> second = prp_test::frame_of(get);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(client.send_command_bytes(both));
    EXPECT_TRUE(client.wait_response(601));
    EXPECT_TRUE(client.wait_response(602));
}

// Device connect naming a subscription index nobody has fails and leaves the client unpaired;
// the gate refuses its next request with operation 0 carrying OPERATION_FAILED; a retry with the
// right index pairs it. The process is named from the kernel's pid.
TEST_F(ZozoClient, DeviceConnectGateAndRetry) {
    prp_client client;
    ASSERT_TRUE(client.open(url));
    const std::string unmatched =
        "Connection request from client " + std::to_string(client.client_id()) + " failed, unable to find matching subscription client";
    const int before = s.log.count(unmatched);
    size_t connected_before = 0;
    {
        std::lock_guard<std::mutex> lock(s.statistics.mutex);
        connected_before = s.statistics.connected.size();
    }
    auto refused = client.device_connect(999);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message.command_response.error, PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(s.log.count(unmatched), before + 1);
    auto gated = client.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
    ASSERT_TRUE(gated);
    EXPECT_EQ(gated->message.operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
    EXPECT_EQ(gated->message.invalid_operation_id, uint32_t(PRP_ERROR_ENUM_OPERATION_FAILED));

    // A build version the module cannot give leaves the client unpaired too.
    s.fake().set_result("get_build_version", PLATMOD_ERROR_INTERNAL);
    auto unversioned = client.device_connect();
    ASSERT_TRUE(unversioned);
    EXPECT_EQ(unversioned->message.command_response.error, PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(client.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)->message.operation, PRP_OPERATION_ENUM_INVALID_OPERATION);

    s.fake().set_result("get_build_version", PLATMOD_ERROR_NO_ERROR);
    auto paired = client.device_connect();
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
    auto answered = client.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->message.operation, PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE);
    EXPECT_EQ(answered->message.property_get_response.error, PRP_ERROR_ENUM_NOT_SUPPORTED);

    char own[256] = {};
    ASSERT_GT(readlink("/proc/self/exe", own, sizeof own - 1), 0);
    const std::string name = std::string(own).substr(std::string(own).rfind('/') + 1);
    std::lock_guard<std::mutex> lock(s.statistics.mutex);
    ASSERT_EQ(s.statistics.connected.size(), connected_before + 1);
    EXPECT_EQ(s.statistics.connected.back().first, url);
    EXPECT_EQ(s.statistics.connected.back().second, name);
}

// Operations a client must not send are refused with operation 0 carrying UNKNOWN_OPERATION;
// commands the device does not offer answer NOT_SUPPORTED; the client stays served.
TEST_F(ZozoClient, RefusalsCarryTheirErrorWord) {
    prp_client client;
    ASSERT_TRUE(client.connect(url));
    for (prp_operation_enum_t op : {PRP_OPERATION_ENUM_COMMAND_RESPONSE, PRP_OPERATION_ENUM_STREAM_PACKAGE,
                                    PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION}) {
        prp_message_t message;
        prp_init_message(&message);
        message.operation = op;
        auto answer = client.request(message);
        ASSERT_TRUE(answer) << op;
        EXPECT_EQ(answer->message.operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
        EXPECT_EQ(answer->message.invalid_operation_id, uint32_t(PRP_ERROR_ENUM_UNKNOWN_OPERATION));
    }
    auto calibration = client.command(PRP_COMMAND_ENUM_CALIBRATION_START);
    ASSERT_TRUE(calibration);
    EXPECT_EQ(calibration->message.command_response.error, PRP_ERROR_ENUM_NOT_SUPPORTED);
    EXPECT_TRUE(client.timesync());
}

// Timesync answers carry the module's clock, its errors mapped; the channel needs no handshake.
TEST_F(ZozoClient, TimesyncAnswersWithTheTrackerClock) {
    prp_client client;
    ASSERT_TRUE(client.open_command(url));
    s.fake().set_timestamp(987654321);
    auto answer = client.timesync();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.operation, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    EXPECT_EQ(answer->message.command_response.command, PRP_COMMAND_ENUM_TIMESYNC);
    EXPECT_EQ(answer->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(answer->message.command_response.response.timesync.timestamp_us, 987654321);
    s.fake().set_result("command_timestamp_get", PLATMOD_ERROR_CONNECTION_FAILED);
    auto failed = client.timesync();
    s.fake().set_result("command_timestamp_get", PLATMOD_ERROR_NO_ERROR);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message.command_response.error, PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER);
}

// Packages reach the clients subscribed to their stream, and no one else.
TEST_F(ZozoClient, PackagesGoToTheirSubscribers) {
    prp_client gaze;
    prp_client other;
    ASSERT_TRUE(gaze.connect(url));
    ASSERT_TRUE(other.connect(url));
    device_t *device = s.device(serial);
    handle_t handle{};
    ASSERT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION,
                                                int(gaze.subscriber_id()), &handle));
    {
        sif_mutex_guard lock(device->subscription_mutex);
        device->subscriptions[device->subscription_count++] = {handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT};
    }
    for (prp_stream_enum_t stream : {PRP_STREAM_ENUM_GAZE_POINT, PRP_STREAM_ENUM_GAZE_ORIGIN, PRP_STREAM_ENUM_GAZE_POINT}) {
        prp_message_t *message = device_take_message(device, "gaze_point", "test");
        ASSERT_NE(message, nullptr);
        message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        message->stream_package.stream = stream;
        ASSERT_TRUE(device_publish(device, message, "gaze_point", "test"));
    }
    auto packages = gaze.packages(2);
    ASSERT_EQ(packages.size(), 2u);
    for (const auto &package : packages) EXPECT_EQ(package.message.stream_package.stream, PRP_STREAM_ENUM_GAZE_POINT);
    EXPECT_TRUE(other.timesync());
    EXPECT_TRUE(other.packages().empty());
    EXPECT_TRUE(s.pool_full(device));
    // The subscriber leaving releases its entry.
    gaze.close();
    EXPECT_TRUE(qivra_test::wait_for([&] { return s.subscriptions(device) == 0; }));
}

// A request the command thread cannot answer for want of a response message stays queued and is
// answered once messages come back. The command thread is stopped so each pass is the test's.
TEST(ZozoDevice, RequestWaitsForAResponseMessage) {
    served s;
    const std::string serial = unique_serial("KX9Q1WAIT");
    const std::string url = s.add(serial, 52);
    prp_client client;
    ASSERT_TRUE(client.connect(url));
    device_t *device = s.device(serial);
    device_stop_thread(device);
    const uint32_t pending = client.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    ASSERT_TRUE(qivra_test::wait_for([&] { return circular_buffer_count(&device->command_requests) == 1; }));
    std::vector<prp_message_t *> taken;
    while (prp_message_t *message = device_take_message(device, "test", "test")) taken.push_back(message);
    device_process_commands(device);
    EXPECT_EQ(circular_buffer_count(&device->command_requests) + device_requests_waiting(device), 1);
    EXPECT_EQ(s.fake().count("property_device_name_get"), 0);
    for (prp_message_t *message : taken) device_return_message(device, message);
    device_process_commands(device);
    auto answer = client.wait_response(pending);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.operation, PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE);
    EXPECT_TRUE(s.pool_full(device));
}

// Requests queued on a device whose command thread is stopped, so each pass is the test's, and
// the command handles of the clients that sent them.
struct stepped_device {
    served s;
    std::string url;
    device_t *device = nullptr;

    explicit stepped_device(const char *serial_base, uint64_t module_handle, zozo_limits_t limits = {})
        : s(true, nullptr, limits) {
        const std::string serial = unique_serial(serial_base);
        url = std::string(s.server()->url_base) + serial;
        const int before = s.applied();
        s.fake().announce(module_handle, capable(serial));
        if (qivra_test::wait_for([&] { return s.applied() > before && s.listening(url) > 0; }))
            device = s.device(serial);
    }
    bool stop_thread() {
        if (device == nullptr) return false;
        device_stop_thread(device);
        return true;
    }
    // Sends and waits until the request is queued, so requests queue in the order sent.
    uint32_t queue(prp_client &client, prp_message_t request) {
        const int before = circular_buffer_count(&device->command_requests);
        const uint32_t id = client.send(request);
        if (!qivra_test::wait_for([&] { return circular_buffer_count(&device->command_requests) == before + 1; }))
            return 0;
        return id;
    }
    handle_t command_handle(const prp_client &client) {
        handle_t handle = invalid_handle;
        server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_COMMAND, int(client.client_id()), &handle);
        return handle;
    }
    // Requests the command thread took and has not run: set aside, or waiting their turn.
    int set_aside() { return device_requests_waiting(device); }
};

// A pair whose subscriber is dropped (as the subscription sender drops one that lags: the
// subscriber first, its release queued, the command client after it) may still have a request
// run between the two. Once the release has run, a subscribe or a calibration start of that pair
// makes nothing: an entry or an owner made then would outlive the pair, since nothing releases
// that subscriber again. The command thread is stopped, so each pass is the test's.
TEST(ZozoDevice, APairWhoseSubscriberWasReleasedMakesNoEntryAndOwnsNoCalibration) {
    struct request_case {
        const char *name;
        prp_message_t request;
    };
    prp_message_t gaze = prp_test::make_command(PRP_COMMAND_ENUM_STREAM_START);
    gaze.command_request.request.stream = PRP_STREAM_ENUM_GAZE_POINT;
    const request_case cases[] = {
        {"gaze start", gaze},
        {"calibration start", prp_test::make_command(PRP_COMMAND_ENUM_CALIBRATION_START)},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.name);
        stepped_device d("KX9Q1DEPART", 60);
        ASSERT_NE(d.device, nullptr);
        prp_client client;
        ASSERT_TRUE(client.connect(d.url));
        ASSERT_TRUE(d.stop_thread());
        device_t *device = d.device;
        handle_t subscriber{};
        ASSERT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION,
                                                    int(client.subscriber_id()), &subscriber));
        const handle_t command = d.command_handle(client);
        {
            scoped_client_t<subscription_client_t> dropped(device, CLIENT_TYPE_SUBSCRIPTION, subscriber);
            ASSERT_TRUE(dropped);
            server_destroy_acquired_subscription_handle(device->prp_server, subscriber, dropped.get());
            dropped.destroy();
        }
        device_unsubscribe_all(device, subscriber);
        device_process_commands(device); // the release runs
        const uint32_t id = d.queue(client, c.request);
        ASSERT_NE(id, 0u);
        device_process_commands(device);
        // Then the command client goes too, whose pair needs no release any more.
        server_destroy_handle(device->prp_server, command, CLIENT_TYPE_COMMAND);
        device_process_commands(device);
        EXPECT_EQ(d.s.subscriptions(device), 0);
        {
            sif_mutex_guard lock(device->calibration_mutex);
            EXPECT_FALSE(device->calibration_in_progress);
        }
        EXPECT_EQ(d.s.fake().count("stream_gaze_point_subscribe"), 0);
        EXPECT_EQ(d.s.fake().count("command_calibration_start"), 0);
    }
}

// A client that leaves with requests still queued: they go back to the pool with its departure,
// before the next request runs, instead of each waiting its turn to be found gone. The command
// thread is stopped, so each pass is the test's.
TEST(ZozoDevice, ADepartedClientsWaitingRequestsGoBackBeforeTheNextRequestRuns) {
    stepped_device d("KX9Q1QUEUED", 61);
    ASSERT_NE(d.device, nullptr);
    device_t *device = d.device;
    auto leaving = std::make_unique<prp_client>();
    prp_client staying;
    ASSERT_TRUE(leaving->connect(d.url));
    ASSERT_TRUE(staying.connect(d.url));
    ASSERT_TRUE(d.stop_thread());
    for (int i = 0; i < int(device_requests_per_client); ++i)
        ASSERT_NE(d.queue(*leaving, prp_test::make_property_get(PRP_PROPERTY_ENUM_DISPLAY_AREA)), 0u);
    const uint32_t read = d.queue(staying, prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    ASSERT_NE(read, 0u);
    leaving.reset();
    ASSERT_TRUE(qivra_test::wait_for([&] {
        sif_mutex_guard lock(device->releases.mutex);
        return device->releases.count == 1;
    }));
    device_process_commands(device);
    ASSERT_TRUE(staying.wait_response(read).has_value());
    EXPECT_EQ(d.s.log.count("Failed to acquire handle to client"), 0) << "a departed client's request waited its turn";
    EXPECT_EQ(d.s.fake().count("property_display_area_get"), 0);
    EXPECT_EQ(device_requests_waiting(device), 0);
    EXPECT_TRUE(d.s.pool_full(device));
}

// A client's request is not set aside because the command sender is about to write an earlier
// answer of it: the sender takes the client's slot only for a write of what the socket takes now,
// so the command thread runs the request meanwhile, and the answers still reach the client in
// order. The sender is held at that point until the test lets it go.
TEST(ZozoDevice, ARequestRunsWhileAnEarlierAnswerOfItsClientIsBeingWritten) {
    stepped_device d("KX9Q1WRITE", 53);
    ASSERT_NE(d.device, nullptr);
    prp_client reader;
    ASSERT_TRUE(reader.connect(d.url));
    using point = device_internal::pause_point_t;
    qivra_test::thread_pause<point> pause(device_internal::set_pause_hook, {point::answer_write_begins});
    const uint32_t first = reader.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    ASSERT_EQ(pause.arrived_at(), point::answer_write_begins);
    const uint32_t second = reader.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DISPLAY_AREA));
    ASSERT_NE(second, 0u);
    EXPECT_TRUE(qivra_test::wait_for([&] { return d.s.fake().count("property_display_area_get") == 1; }))
        << d.set_aside() << " set aside";
    pause.release();
    auto answer = reader.wait_response(first);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.property_get_response.property, PRP_PROPERTY_ENUM_DEVICE_NAME);
    answer = reader.wait_response(second);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.property_get_response.property, PRP_PROPERTY_ENUM_DISPLAY_AREA);
    EXPECT_EQ(d.set_aside(), 0);
    EXPECT_TRUE(d.s.pool_full(d.device));
}

// Clients that keep `in_flight` property reads each in flight from `start` until told to stop,
// each on a thread of its own: the command ring is never empty for long.
class pipelining_clients {
public:
    pipelining_clients(const std::string &url, int clients) {
        for (int i = 0; i < clients; ++i) {
            clients_.push_back(std::make_unique<prp_client>(30000));
            connected_ = clients_.back()->connect(url) && connected_;
        }
    }
    void start(int in_flight) {
        for (auto &client : clients_) {
            threads_.emplace_back([this, in_flight, c = client.get()] {
                std::vector<uint32_t> sent;
                auto send = [&] {
                    sent.push_back(c->send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)));
                    sent_.fetch_add(1);
                };
                for (int k = 0; k < in_flight; ++k) send();
                for (size_t next = 0; next < sent.size() && c->wait_response(sent[next]); ++next) {
                    answered_.fetch_add(1);
                    if (!stop_.load()) send();
                }
            });
        }
    }
    ~pipelining_clients() { stop(); }
    bool connected() const { return connected_; }
    void stop() {
        stop_.store(true);
        for (std::thread &thread : threads_)
            if (thread.joinable()) thread.join();
    }
    long answered() const { return answered_.load(); }
    long sent() const { return sent_.load(); }

private:
    std::vector<std::unique_ptr<prp_client>> clients_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<long> answered_{0};
    std::atomic<long> sent_{0};
    bool connected_ = true;
};

// A request set aside runs as soon as the reason ends, ahead of the requests other clients keep
// queued: the victim's read waits behind its own retrieval, whose thread is held right after it
// queued its answer, while other clients keep the ring full. The command thread is held inside
// one of their reads meanwhile, so that every one of their requests queued then is still waiting
// when the retrieval's thread goes on; the victim's read is the next to run after that read.
TEST(ZozoDevice, ARequestSetAsideRunsAsSoonAsItMayAheadOfOtherClientsQueues) {
    stepped_device d("KX9Q1TURNS", 65);
    ASSERT_NE(d.device, nullptr);
    prp_client victim;
    ASSERT_TRUE(victim.connect(d.url));
    read_behind_retrieval victim_asks(d.device, victim);
    ASSERT_TRUE(victim_asks.aside());

    constexpr int hogs = 3, in_flight = int(device_requests_per_client);
    pipelining_clients others(d.url, hogs);
    ASSERT_TRUE(others.connected());
    held_call held(d.s, "property_device_name_get");
    others.start(in_flight);
    // One of their reads runs (held), every other one waits, beside the victim's read.
    ASSERT_TRUE(qivra_test::wait_for([&] {
        return d.s.fake().count("property_device_name_get") == 1 &&
               circular_buffer_count(&d.device->command_requests) + d.set_aside() == hogs * in_flight;
    }));
    ASSERT_TRUE(victim_asks.let_go(held));
    EXPECT_TRUE(victim_asks.answered());
    // The held read, and not one of the others' queued requests, before the victim's read.
    EXPECT_EQ(calls_before(d.s.fake(), "property_device_name_get", "property_display_area_get"), 1);
    // Every request of the others is answered too.
    others.stop();
    EXPECT_EQ(others.answered(), others.sent());
    EXPECT_GE(others.answered(), hogs * in_flight);
    EXPECT_TRUE(d.s.pool_full(d.device));
}

// Bulky answers (logs, diagnostic images) go one at a time per device: while one is out, the
// next bulky request and its client's later requests wait aside, other clients are answered,
// and the answer's return to the pool lets the next one run.
TEST(ZozoDevice, OneBulkyAnswerAtATimeAndTheOthersGoFirst) {
    stepped_device d("KX9Q1BULKY", 54);
    prp_client hog;
    prp_client imager;
    prp_client witness;
    ASSERT_TRUE(hog.connect(d.url));
    ASSERT_TRUE(imager.connect(d.url));
    ASSERT_TRUE(witness.connect(d.url));
    ASSERT_TRUE(d.stop_thread());
    // A bulky answer is out, as when its write has not ended yet.
    prp_message_t *out = device_take_message(d.device, "test", "test");
    ASSERT_NE(out, nullptr);
    d.device->bulky_answer_out.store(out);
    const uint32_t logs = d.queue(hog, prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE));
    const uint32_t images = d.queue(imager, prp_test::make_command(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE));
    const uint32_t after = d.queue(hog, prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    const uint32_t read = d.queue(witness, prp_test::make_property_get(PRP_PROPERTY_ENUM_DISPLAY_AREA));
    ASSERT_TRUE(logs != 0 && images != 0 && after != 0 && read != 0);

    // Both bulky requests wait, and the hog's read waits behind its retrieval; the witness goes.
    device_process_commands(d.device);
    EXPECT_TRUE(witness.wait_response(read));
    EXPECT_EQ(d.set_aside(), 3);
    EXPECT_EQ(d.s.fake().count("command_log_files_retrieve"), 0);
    EXPECT_EQ(d.s.fake().count("command_diagnostic_images_retrieve"), 0);

    // Back in the pool: the hog's retrieval runs and its read after it; the images wait for the
    // hog's answer now. The send threads are held at the start of their device walk meanwhile,
    // so that answer stays out.
    {
        sif_mutex_guard senders_wait(d.s.server()->mutex);
        device_return_message(d.device, out);
        EXPECT_EQ(d.device->bulky_answer_out.load(), nullptr);
        device_process_commands(d.device);
        EXPECT_EQ(d.s.fake().count("command_log_files_retrieve"), 1);
        EXPECT_EQ(d.s.fake().count("command_diagnostic_images_retrieve"), 0);
        EXPECT_EQ(d.set_aside(), 1);
    }
    auto answer = hog.wait_response(logs);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.command_response.response.logs_retrieve.file_count, 2u);
    EXPECT_TRUE(hog.wait_response(after));

    // Once the sender gave the hog's answer back, the images run.
    ASSERT_TRUE(qivra_test::wait_for([&] { return d.device->bulky_answer_out.load() == nullptr; }));
    device_process_commands(d.device);
    EXPECT_EQ(d.s.fake().count("command_diagnostic_images_retrieve"), 1);
    EXPECT_TRUE(imager.wait_response(images));
    EXPECT_EQ(d.set_aside(), 0);
    EXPECT_TRUE(d.s.pool_full(d.device));
}

int bulky_places_taken(device_t *device) {
    sif_mutex_guard lock(device->bulky.mutex);
    return int(std::count(std::begin(device->bulky.taken), std::end(device->bulky.taken), true));
}

// One user's flood of retrievals (32 clients with 4 each, as many as a client may have in
// flight) while a bulky answer is out: the user's share waits in places of its own, the rest is
// refused at once as not available, and the pool keeps every message for the others, so a
// witness's read is decoded and answered meanwhile. Once the answer is back the share runs.
TEST(ZozoDevice, OneUsersRetrievalsHoldNothingAnotherClientsRequestNeeds) {
    stepped_device d("KX9Q1FLOOD", 59);
    ASSERT_NE(d.device, nullptr);
    constexpr int hogs = 32, each = int(device_requests_per_client);
    std::vector<std::unique_ptr<prp_client>> clients;
    for (int i = 0; i < hogs; ++i) {
        clients.push_back(std::make_unique<prp_client>());
        ASSERT_TRUE(clients.back()->connect(d.url)) << "hog " << i;
    }
    prp_client witness;
    ASSERT_TRUE(witness.connect(d.url));
    prp_message_t *out = device_take_message(d.device, "test", "test");
    ASSERT_NE(out, nullptr);
    d.device->bulky_answer_out.store(out);
    std::vector<uint32_t> sent[hogs];
    for (int i = 0; i < hogs; ++i)
        for (int k = 0; k < each; ++k) sent[i].push_back(clients[i]->send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE)));
    const uint32_t read = witness.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    auto answer = witness.wait_response(read);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.property_get_response.property, PRP_PROPERTY_ENUM_DEVICE_NAME);
    // The share waits aside, outside the pool: every message but the one out comes back.
    EXPECT_TRUE(qivra_test::wait_for([&] {
        return circular_buffer_count(&d.device->pool) == device_message_count - 1 &&
               d.set_aside() == device_bulky_per_user;
    })) << circular_buffer_count(&d.device->pool) << " in the pool, " << d.set_aside() << " set aside";
    EXPECT_EQ(bulky_places_taken(d.device), device_bulky_per_user);
    EXPECT_EQ(d.s.fake().count("command_log_files_retrieve"), 0);

    device_return_message(d.device, out);
    int refused = 0, retrieved = 0;
    for (int i = 0; i < hogs; ++i) {
        for (uint32_t id : sent[i]) {
            auto got = clients[i]->wait_response(id);
            ASSERT_TRUE(got) << "hog " << i << " request " << id;
            const prp_error_enum_t error = got->message.command_response.error;
            refused += error == PRP_ERROR_ENUM_NOT_AVAILABLE;
            retrieved += error == PRP_ERROR_ENUM_NO_ERROR;
        }
    }
    EXPECT_EQ(retrieved, device_bulky_per_user);
    EXPECT_EQ(refused, hogs * each - device_bulky_per_user);
    EXPECT_EQ(d.s.fake().count("command_log_files_retrieve"), device_bulky_per_user);
    EXPECT_TRUE(d.s.pool_full(d.device));
    EXPECT_EQ(bulky_places_taken(d.device), 0);
}

// A retrieval's place is the user's again before its answer can reach the client: a client that
// asks again as soon as it has its answer, while the user's three other retrievals hold places,
// gets the fourth place and its logs, not a refusal. The bulky thread is held right after it
// queued the first answer, so the second request is decoded before that thread goes on.
TEST(ZozoDevice, ARetrievalAskedAgainAtOnceFindsItsPlaceFree) {
    stepped_device d("KX9Q1AGAIN", 64);
    ASSERT_NE(d.device, nullptr);
    prp_client asker;
    ASSERT_TRUE(asker.connect(d.url));
    prp_client others[device_bulky_per_user - 1];
    for (prp_client &other : others) ASSERT_TRUE(other.connect(d.url));
    using point = device_internal::pause_point_t;
    qivra_test::thread_pause<point> pause(device_internal::set_pause_hook, {point::bulky_answer_queued});
    const uint32_t first = asker.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE));
    ASSERT_EQ(pause.arrived_at(), point::bulky_answer_queued);
    // The others' retrievals take places and wait aside while the bulky thread is held.
    std::vector<uint32_t> waiting;
    for (prp_client &other : others) waiting.push_back(other.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE)));
    ASSERT_TRUE(qivra_test::wait_for([&] { return d.set_aside() == device_bulky_per_user - 1; }));
    auto answer = asker.wait_response(first);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
    const uint32_t again = asker.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE));
    ASSERT_TRUE(qivra_test::wait_for([&] { return bulky_places_taken(d.device) == device_bulky_per_user; }))
        << bulky_places_taken(d.device) << " places taken";
    pause.release();
    answer = asker.wait_response(again);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
    for (size_t i = 0; i < waiting.size(); ++i) {
        auto got = others[i].wait_response(waiting[i]);
        ASSERT_TRUE(got) << "other " << i;
        EXPECT_EQ(got->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR) << "other " << i;
    }
    EXPECT_TRUE(qivra_test::wait_for([&] { return d.s.pool_full(d.device) && bulky_places_taken(d.device) == 0; }));
}

// A retrieval takes as long as reading megabytes of logs and serializing them does; meanwhile the
// device's other clients are answered, while the retrieving client's own later request waits for
// its answer. Each case holds one step of the retrieval until the test lets it go: the module's
// call, or the allocation of the answer's frame (the answer is some 12 MB).
TEST(ZozoDevice, ARetrievalInProgressLeavesTheOtherClientsAnswered) {
    constexpr size_t file_bytes = 3u << 20;
    struct held_step {
        const char *name;
        void (*hold)(served &);
        bool (*holding)(served &);
        void (*let_go)(served &);
    };
    const held_step steps[] = {
        {"the module reading the logs", [](served &s) { s.fake().hold("command_log_files_retrieve"); },
         [](served &s) { return s.fake().count("command_log_files_retrieve") == 1; },
         [](served &s) { s.fake().release("command_log_files_retrieve"); }},
        {"the answer being serialized", [](served &s) { s.allocator.hold_large(4 * file_bytes); },
         [](served &s) { return s.allocator.holding() == 1; }, [](served &s) { s.allocator.let_go(); }},
    };
    for (const held_step &step : steps) {
        SCOPED_TRACE(step.name);
        stepped_device d("KX9Q1BESIDE", 62);
        ASSERT_NE(d.device, nullptr);
        d.s.fake().set_answer("log_files_retrieve", {fake_platmod::answer_kind::bytes,
                                                     std::vector<uint8_t>(file_bytes, 0x5a), 4});
        prp_client hog;
        prp_client witness;
        ASSERT_TRUE(hog.connect(d.url));
        ASSERT_TRUE(witness.connect(d.url));
        step.hold(d.s);
        // Lets the step go however the test ends, so the device's threads can be joined.
        struct let_go_at_end {
            const held_step &step;
            served &s;
            ~let_go_at_end() { step.let_go(s); }
        } at_end{step, d.s};
        const uint32_t logs = hog.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE));
        ASSERT_NE(logs, 0u);
        ASSERT_TRUE(qivra_test::wait_for([&] { return step.holding(d.s); }));
        const uint32_t after = hog.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
        for (int round = 0; round < 3; ++round) {
            auto read = witness.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
            ASSERT_TRUE(read) << "round " << round;
            EXPECT_EQ(read->message.property_get_response.error, PRP_ERROR_ENUM_NO_ERROR);
        }
        // The hog's read is not answered before its retrieval.
        hog.set_timeout(200);
        EXPECT_FALSE(hog.wait_response(after));
        hog.set_timeout(30000); // what follows comes, however long a loaded machine takes
        ASSERT_TRUE(step.holding(d.s));

        step.let_go(d.s);
        auto answer = hog.wait_response(logs);
        ASSERT_TRUE(answer);
        const auto &files = answer->message.command_response.response.logs_retrieve;
        ASSERT_EQ(files.file_count, 4u);
        for (const prp_log_file_t &file : std::span(files.files, files.file_count)) {
            ASSERT_EQ(file.data.size, file_bytes);
            EXPECT_EQ(static_cast<const uint8_t *>(file.data.data)[file_bytes - 1], 0x5a);
        }
        EXPECT_TRUE(hog.wait_response(after));
        EXPECT_TRUE(qivra_test::wait_for([&] { return d.s.pool_full(d.device); }));
    }
}

// A retrieval whose client leaves before its answer is written: the answer's frame (12 MB here)
// goes with the answer, not with the next retrieval.
TEST(ZozoDevice, TheFrameOfAnAnswerWhoseClientLeftIsFreed) {
    stepped_device d("KX9Q1LEAVER", 63);
    ASSERT_NE(d.device, nullptr);
    d.s.fake().set_answer("log_files_retrieve", {fake_platmod::answer_kind::bytes, std::vector<uint8_t>(6u << 20, 7), 2});
    prp_client hog;
    ASSERT_TRUE(hog.connect(d.url));
    const handle_t handle = d.command_handle(hog);
    d.s.fake().hold("command_log_files_retrieve");
    struct let_go_at_end {
        served &s;
        ~let_go_at_end() { s.fake().release("command_log_files_retrieve"); }
    } at_end{d.s};
    ASSERT_NE(hog.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE)), 0u);
    ASSERT_TRUE(qivra_test::wait_for([&] { return d.s.fake().count("command_log_files_retrieve") == 1; }));
    {
        // The senders wait at the start of their device walk: the frame is made and the answer
        // queued while its client is still there, and the client is gone before the write.
        sif_mutex_guard senders_wait(d.s.server()->mutex);
        d.s.fake().release("command_log_files_retrieve");
        ASSERT_TRUE(qivra_test::wait_for([&] { return d.device->bulky_frame_for.load() != nullptr; }));
        server_destroy_handle(d.device->prp_server, handle, CLIENT_TYPE_COMMAND);
    }
    EXPECT_TRUE(d.s.pool_full(d.device));
    EXPECT_TRUE(qivra_test::wait_for([&] { return d.device->bulky_frame_for.load() == nullptr; }));
    sif_mutex_guard lock(d.device->bulky.mutex);
    EXPECT_EQ(d.device->bulky_frame, nullptr);
}

// A client that leaves with a request still queued ends its connection as clients do: its
// request is dropped with one line at info that names it, not a warning of an error.
TEST(ZozoDevice, AClientThatLeavesWithARequestQueuedIsSaidAtInfo) {
    stepped_device d("KX9Q1LEFT", 64);
    ASSERT_NE(d.device, nullptr);
    prp_client leaver;
    ASSERT_TRUE(leaver.connect(d.url));
    ASSERT_TRUE(d.stop_thread());
    ASSERT_NE(d.queue(leaver, prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)), 0u);
    const int index = int(leaver.client_id());
    const handle_t handle = d.command_handle(leaver);
    leaver.close();
    // Gone once its handle is: the entry by index goes a moment before, and a request run in
    // between still finds its client and is answered.
    handle_manager_t *commands = &d.device->prp_server->handle_managers[CLIENT_TYPE_COMMAND];
    ASSERT_TRUE(qivra_test::wait_for([&] {
        if (handle_manager_acquire(commands, handle) == nullptr) return true;
        handle_manager_release(commands, handle);
        return false;
    }));
    device_process_commands(d.device);
    const std::string left = "Client " + std::to_string(index) + " left (uid ";
    int said = 0;
    for (const auto &[level, text] : d.s.log.lines_copy()) {
        if (text.find(left) == std::string::npos) continue;
        ++said;
        EXPECT_EQ(level, ZOZO_LOG_LEVEL_INFO) << text;
        EXPECT_NE(text.find("its request with op PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST is dropped"), std::string::npos)
            << text;
    }
    EXPECT_EQ(said, 1);
    EXPECT_EQ(d.s.log.count("Error occured while executing"), 0);
    EXPECT_TRUE(d.s.pool_full(d.device));
}

// A tracker reported again with a new handle while its clients are still connected: the
// requests and timesyncs they had queued are given back and counted done at once, not left
// raised until the client thread closes those clients (held at the start of its pass here).
TEST(ZozoDevice, RequestsQueuedWhenTheTrackerIsAddedAgainAreCountedDone) {
    stepped_device d("KX9Q1READD", 65);
    ASSERT_NE(d.device, nullptr);
    prp_client client;
    ASSERT_TRUE(client.connect(d.url));
    ASSERT_TRUE(d.stop_thread());
    const handle_t handle = d.command_handle(client);
    for (int i = 0; i < 2; ++i) ASSERT_NE(d.queue(client, prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)), 0u);
    ASSERT_NE(client.send_timesync(), 0u);
    ASSERT_TRUE(qivra_test::wait_for([&] { return circular_buffer_count(&d.device->timesync_requests) == 1; }));
    auto in_flight = [&] {
        scoped_client_t<command_client_t> command(d.device, CLIENT_TYPE_COMMAND, handle);
        return command ? int(command->in_flight) : -1;
    };
    ASSERT_EQ(in_flight(), 2);

    using point = device_internal::pause_point_t;
    qivra_test::thread_pause<point> pause(device_internal::set_pause_hook, {point::client_pass_begins});
    ASSERT_EQ(pause.arrived_at(), point::client_pass_begins);
    const std::string serial = d.url.substr(std::string(d.s.server()->url_base).size());
    const int before = d.s.applied();
    d.s.fake().announce(66, capable(serial));
    ASSERT_TRUE(qivra_test::wait_for([&] { return d.s.applied() > before; }));
    EXPECT_EQ(d.s.log.count("Device '" + serial + "' added with a new handle while still connected, resetting it"), 1);
    EXPECT_EQ(in_flight(), 0) << "the client is still there, its requests are not";
    int timesyncs_in_flight = -1;
    for (int index = 0; index < server_max_clients && timesyncs_in_flight < 0; ++index) {
        handle_t timesync{};
        if (!server_find_client_handle_by_id(d.device->prp_server, CLIENT_TYPE_TIMESYNC, index, &timesync)) continue;
        scoped_client_t<timesync_client_t> record(d.device, CLIENT_TYPE_TIMESYNC, timesync);
        if (record) timesyncs_in_flight = int(record->in_flight);
    }
    EXPECT_EQ(timesyncs_in_flight, 0);
    EXPECT_TRUE(d.s.pool_full(d.device));
    pause.release();
    EXPECT_TRUE(client.command_closed());
}

// A device connect that arrived but waits unanswered behind the client's earlier requests, in
// the ring or still in its bytes (the client has as many requests in flight as it may), ends
// the client's deadline for pairing: neither of its connections is closed as unpaired, while a
// client that opened later and sends nothing is. The command thread is stopped, so nothing is
// answered until the test runs a pass; then the client is paired. The pairing clock stands
// still until both clients are there, and then lets both deadlines pass at once.
TEST(ZozoDevice, ADeviceConnectWaitingBehindRequestsEndsTheDeadlineForPairing) {
    struct waiting_case {
        const char *name;
        int requests_before; // property reads sent before the device connect
    };
    const waiting_case cases[] = {
        {"the connect queued, unanswered", 0},
        {"the connect still in the bytes", int(device_requests_per_client)},
    };
    for (const waiting_case &c : cases) {
        SCOPED_TRACE(c.name);
        zozo_limits_t limits;
        limits.unpaired_timeout_us = 300000;
        limits.pairing_clock_us = held_pairing_clock::now;
        held_pairing_clock pairing;
        stepped_device d("KX9Q1UNPAIRED", 60, limits);
        ASSERT_TRUE(d.stop_thread());
        prp_client client;
        ASSERT_TRUE(client.open(d.url));
        std::vector<uint32_t> reads;
        for (int i = 0; i < c.requests_before; ++i)
            reads.push_back(client.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)));
        prp_message_t connect = prp_test::make_command(PRP_COMMAND_ENUM_DEVICE_CONNECT);
        connect.command_request.request.device_connect.subscription_client_id = client.subscriber_id();
        const uint32_t connecting = client.send(connect);
        ASSERT_NE(connecting, 0u);
        // The late client's handshake comes after the client thread took what the client had sent.
        prp_client late;
        ASSERT_TRUE(late.open(d.url));
        pairing.let_pass(300000);
        EXPECT_TRUE(late.command_closed());
        EXPECT_EQ(d.s.log.count("Command client " + std::to_string(client.client_id()) + " not paired"), 0);
        EXPECT_EQ(d.s.log.count("Subscription client " + std::to_string(client.subscriber_id()) + " not paired"), 0);
        // Passes until the connect, decoded once the reads before it are answered, has run.
        const std::string paired = "Command client " + std::to_string(client.client_id()) + " finished handshake";
        EXPECT_TRUE(qivra_test::wait_for([&] {
            device_process_commands(d.device);
            return d.s.log.count(paired) == 1;
        }));
        for (uint32_t id : reads) EXPECT_TRUE(client.wait_response(id));
        auto answer = client.wait_response(connecting);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
    }
}

// The command sender holds a client's slot for as long as a large answer to it waits for its
// reader. Meanwhile that client's bytes wait to be decoded (it has as many requests in flight
// as it may), and the client thread, looking at held bytes after each pass, must not wait for
// the slot with every other client behind it: a new client's handshake still goes through.
// The test holds the slot as such a write does; the command thread is stopped.
TEST(ZozoDevice, TheClientThreadDoesNotWaitForASlotTheSenderHolds) {
    stepped_device d("KX9Q1HELD", 62);
    prp_client hog;
    ASSERT_TRUE(hog.connect(d.url));
    ASSERT_TRUE(d.stop_thread());
    for (uint32_t i = 0; i < device_requests_per_client; ++i)
        ASSERT_NE(d.queue(hog, prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)), 0u);
    const uint32_t waiting = hog.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DISPLAY_AREA));
    ASSERT_NE(waiting, 0u);
    ASSERT_TRUE(qivra_test::wait_for([&] { return d.device->bytes_held.load(); }));
    {
        scoped_client_t<command_client_t> writing(d.device, CLIENT_TYPE_COMMAND, d.command_handle(hog));
        ASSERT_TRUE(writing);
        prp_client late;
        EXPECT_TRUE(late.open(d.url));
    }
    // Passes until the held request is answered: the client thread clears the held mark before
    // it decodes the bytes, so an empty ring and no mark do not yet mean that it was decoded.
    hog.set_timeout(20);
    EXPECT_TRUE(qivra_test::wait_for([&] {
        device_process_commands(d.device);
        return hog.wait_response(waiting).has_value();
    }));
    EXPECT_EQ(d.set_aside(), 0);
    EXPECT_FALSE(d.device->bytes_held.load());
}

// The clock of the large answers' progress deadline, moved by the test alone.
std::atomic<uint64_t> answer_clock_us{1};
uint64_t answer_clock() { return answer_clock_us.load(); }

// A stepped device whose large answers' progress deadline runs on the test's clock, with a logs
// answer of one file of `bytes`.
struct clocked_device : stepped_device {
    clocked_device(const char *serial_base, uint64_t module_handle, size_t bytes)
        : stepped_device(serial_base, module_handle, clocked_limits()) {
        fake_platmod::answer logs;
        logs.bytes.assign(bytes, 0x4c);
        logs.entries = 1;
        s.fake().set_answer("log_files_retrieve", logs);
    }
    static zozo_limits_t clocked_limits() {
        zozo_limits_t limits;
        limits.answer_clock_us = answer_clock;
        return limits;
    }
    int gave_up() { return s.log.count("failed while trying to send response with op"); }
    // Lets the stall limit pass at each look until a large answer's write gives its reader up
    // (the write may have found room for what the reader freed after the clock last moved).
    bool give_up_stalled_reader() {
        return qivra_test::wait_for([&] {
            answer_clock_us += zozo_answer_stall_us;
            return gave_up() == 1;
        });
    }
};

// A large answer to a peer that does not read is written as the peer makes room, until its
// deadline; meanwhile the command sender answers the other clients instead of waiting with them,
// and the client thread takes the peer's further bytes without waiting for the write to end. The
// deadline runs on the test's clock, which stands still until the witness has its answer: on
// the machine's clock a loaded machine let the half second pass before the witness was answered.
TEST(ZozoDevice, OthersAreAnsweredWhileALargeAnswerWaitsForItsReader) {
    // Two files of 16 MiB: far more than the socket takes before its reader makes room.
    clocked_device d("KX9Q1LARGE", 55, 16u << 20);
    fake_platmod::answer logs;
    logs.bytes.assign(16u << 20, 0x4c);
    logs.entries = 2;
    d.s.fake().set_answer("log_files_retrieve", logs);
    prp_client hog;
    // The sender serializes the hog's answer before its write begins, and the witness waits
    // meanwhile: idle that takes milliseconds, but seconds under ThreadSanitizer on a loaded
    // machine. Whether the witness was answered during the write is what the log tells below.
    prp_client witness(30000);
    ASSERT_TRUE(hog.connect(d.url));
    ASSERT_TRUE(witness.connect(d.url));
    ASSERT_NE(hog.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE)), 0u);
    // Serializing 32 MiB under ThreadSanitizer on a loaded machine takes tens of seconds.
    ASSERT_TRUE(qivra_test::wait_for([&] { return d.device->answers_waiting.load() == 1; }, 120000));
    // The hog asks again while its answer waits; the request waits aside behind that answer.
    ASSERT_NE(hog.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)), 0u);
    auto answer = witness.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.property_get_response.property, PRP_PROPERTY_ENUM_DEVICE_NAME);
    // The hog's write was still waiting for it when the witness had its answer; the hog, which
    // reads nothing, is given up once its stall outlasts the limit.
    EXPECT_EQ(d.gave_up(), 0);
    EXPECT_TRUE(d.give_up_stalled_reader());
    EXPECT_TRUE(hog.subscription_closed());
    EXPECT_TRUE(witness.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    EXPECT_TRUE(d.s.pool_full(d.device));
}

// A large answer goes to a reader however slowly it reads, and is given up only once the reader
// takes nothing for the stall limit. The write's clock is the test's: the slow reader lets 5 ms
// pass for each chunk of at most 4 KiB it takes, some 5 s over the whole answer where a deadline
// on its size would give 78 ms, and less than the limit over all the socket holds at once; the
// stalled reader takes a chunk and then lets the limit pass without reading further.
TEST(ZozoDevice, ALargeAnswerReachesASlowReaderAndIsGivenUpOnlyWhenItsReaderStops) {
    clocked_device d("KX9Q1SLOW", 58, 4u << 20);
    // The reader waits for each chunk as long as a loaded machine may take to write it: the
    // answer's deadline is the test's clock, not the reader's patience.
    prp_client slow(30000);
    ASSERT_TRUE(slow.connect(d.url));
    const uint32_t wanted = slow.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE));
    auto answer = slow.read_response_chunkwise(wanted, [] {
        answer_clock_us += 5000;
        return true;
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(answer->message.command_response.response.logs_retrieve.file_count, 1u);
    EXPECT_EQ(answer->message.command_response.response.logs_retrieve.files[0].data.size, uint64_t(4u << 20));
    EXPECT_EQ(d.gave_up(), 0);

    prp_client stalled;
    ASSERT_TRUE(stalled.connect(d.url));
    const uint32_t stalled_wants = stalled.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE));
    EXPECT_FALSE(stalled.read_response_chunkwise(stalled_wants, [] { return false; }));
    EXPECT_TRUE(d.give_up_stalled_reader());
    EXPECT_TRUE(stalled.command_closed());
    EXPECT_TRUE(slow.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    EXPECT_TRUE(d.s.pool_full(d.device));
}

// While a large answer waits for a reader that takes nothing, more answers than one pass of the
// sender holds go out to another client, one after another: each is answered and its message
// comes back, none is left in the ring until the large write ends. The write's clock stands
// still until the test gives the hog up.
TEST(ZozoDevice, AnswersBeyondABatchGoOutWhileALargeAnswerWaits) {
    clocked_device d("KX9Q1BATCH", 61, 16u << 20);
    prp_client hog;
    prp_client witness;
    ASSERT_TRUE(hog.connect(d.url));
    ASSERT_TRUE(witness.connect(d.url));
    ASSERT_NE(hog.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE)), 0u);
    ASSERT_TRUE(qivra_test::wait_for([&] { return d.device->answers_waiting.load() == 1; }));
    for (int i = 0; i < device_send_batch + 8; ++i)
        ASSERT_TRUE(witness.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)) << "read " << i;
    EXPECT_EQ(d.device->answers_waiting.load(), 1);
    EXPECT_TRUE(d.give_up_stalled_reader());
    EXPECT_TRUE(d.s.pool_full(d.device));
}

// A reader that takes nothing of its large answer costs only itself: while its write waits (the
// answer clock stands still, so it is never given up on its own), another tracker's client is
// paired and answered, another client's retrieval on the same tracker arrives whole, and a stop
// ends without waiting for it.
TEST(ZozoDevice, AReaderThatTakesNothingHoldsNoOtherAnswerNorTheStop) {
    constexpr size_t file_bytes = 8u << 20;
    clocked_device d("KX9Q1HELD", 65, file_bytes);
    ASSERT_NE(d.device, nullptr);
    device_t *device = d.device;
    const std::string &url = d.url;
    // Another tracker of the same server.
    const std::string other = unique_serial("KX9Q1OTHER");
    const std::string other_url = std::string(d.s.server()->url_base) + other;
    const int before = d.s.applied();
    d.s.fake().announce(66, capable(other));
    ASSERT_TRUE(qivra_test::wait_for([&] { return d.s.applied() > before && d.s.listening(other_url) > 0; }));
    served *s = &d.s;
    prp_client hog;
    ASSERT_TRUE(hog.connect(url));
    ASSERT_NE(hog.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE)), 0u);
    ASSERT_TRUE(qivra_test::wait_for([&] { return device->answers_waiting.load() == 1; }));

    prp_client elsewhere;
    ASSERT_TRUE(elsewhere.connect(other_url)) << "device connect on another tracker";
    auto read = elsewhere.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->message.property_get_response.error, PRP_ERROR_ENUM_NO_ERROR);

    prp_client second(30000);
    ASSERT_TRUE(second.connect(url));
    auto answer = second.command(PRP_COMMAND_ENUM_LOGS_RETRIEVE);
    ASSERT_TRUE(answer) << "a second retrieval on the same tracker";
    const auto &files = answer->message.command_response.response.logs_retrieve;
    ASSERT_EQ(files.file_count, 1u);
    ASSERT_EQ(files.files[0].data.size, file_bytes);
    EXPECT_EQ(static_cast<const uint8_t *>(files.files[0].data.data)[file_bytes - 1], 0x4c);
    EXPECT_EQ(device->answers_waiting.load(), 1);
    EXPECT_EQ(s->log.count("failed while trying to send response with op"), 0);

    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        s->destroy();
        stopped = true;
    });
    // The answer clock stands still: a stop held by the write could never end while it does, so
    // the stop ending at all is the fact; the deadline only ends the wait for one that was held.
    const bool at_once = qivra_test::wait_for([&] { return stopped.load(); }, 60000);
    // Were the stop held by the write, the clock lets the reader go so that the test can end.
    while (!stopped.load()) {
        answer_clock_us += zozo_answer_stall_us;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.join();
    EXPECT_TRUE(at_once) << "the stop waited for the reader";
}

// Clients that stopped reading both their channels, with answers waiting for them at the command
// sender (a large answer their readers take nothing of, and their later answers behind it), keep
// those answers' bytes, never the pool's messages: every message is back in the pool while the
// answers wait (the answer clock stands still, so they are never given up), and a burst of the
// pool's size of gaze records, queued while the subscription sender is held, reaches another
// client whole.
TEST(ZozoDevice, ClientsWhoseReadersStoppedKeepNoPoolMessage) {
    clocked_device d("KX9Q1STOPPED", 68, 4u << 20);
    ASSERT_NE(d.device, nullptr);
    device_t *device = d.device;
    // As many as one user may have large answers at the sender together.
    prp_client hogs[device_bulky_writing_per_user];
    for (prp_client &hog : hogs) {
        ASSERT_TRUE(hog.connect(d.url));
        ASSERT_NE(hog.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE)), 0u);
        for (uint32_t i = 1; i < device_requests_per_client; ++i)
            ASSERT_NE(hog.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)), 0u);
    }
    ASSERT_TRUE(qivra_test::wait_for(
        [&] { return device->answers_waiting.load() == int(device_bulky_writing_per_user); }));
    prp_client witness;
    ASSERT_TRUE(witness.connect(d.url));
    prp_message_t start = prp_test::make_command(PRP_COMMAND_ENUM_STREAM_START);
    start.command_request.request.stream = PRP_STREAM_ENUM_GAZE_POINT;
    auto started = witness.request(start);
    ASSERT_TRUE(started);
    ASSERT_EQ(started->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(d.s.pool_full(device)) << circular_buffer_count(&device->pool) << " of " << device_message_count;

    const uint64_t dropped_before = device->records_dropped.load();
    {
        using point = device_internal::pause_point_t;
        qivra_test::thread_pause<point> held(device_internal::set_pause_hook, {point::subscription_pass_begins});
        for (int i = 0; i < device_message_count; ++i) {
            const platmod_stream_gaze_point_t record{1000 + int64_t(i), 1, 0.5f, 0.5f};
            d.s.fake().emit("gaze_point", record);
            if (i == 0) {
                ASSERT_TRUE(held.arrived_at());
            }
        }
    }
    EXPECT_EQ(device->records_dropped.load() - dropped_before, 0u) << "rows the other client missed";
    EXPECT_EQ(witness.packages(device_message_count).size(), size_t(device_message_count));
    EXPECT_EQ(device->answers_waiting.load(), int(device_bulky_writing_per_user));
}

// A request in flight to a tracker that never answers (the module holds the call) holds its
// device's command thread; the stop cuts it through the module rather than wait for it. The call
// stays held until the module is told to cancel, so the stop ending at all is the fact; the
// deadline only ends the wait for a stop that was held.
TEST(ZozoDevice, AStopCutsARequestTheTrackerNeverAnswers) {
    stepped_device d("KX9Q1MUTE", 67);
    ASSERT_NE(d.device, nullptr);
    held_call mute(d.s, "property_device_name_get");
    prp_client asker;
    ASSERT_TRUE(asker.connect(d.url));
    ASSERT_NE(asker.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)), 0u);
    ASSERT_TRUE(qivra_test::wait_for([&] { return d.s.fake().count("property_device_name_get") == 1; }));

    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        d.s.destroy();
        stopped = true;
    });
    const bool at_once = qivra_test::wait_for([&] { return stopped.load(); }, 20000);
    // Were the stop held by the call, letting it go lets the test end.
    mute.release();
    stop.join();
    EXPECT_TRUE(at_once) << "the stop waited for the tracker's answer";
    EXPECT_EQ(calls_before(d.s.fake(), "cancel_requests", "stop"), 1) << "cut before the module stops";
}

// The stop ends a calibration a client opened, as the client's departure would, before it cuts
// the tracker requests: after the cut the tracker could not be told, and would stay calibrating
// for no one. A tracker that never answers that stop holds it a short grace only, then the cut
// ends it too (the deadline is a hang's guard; the order of the calls is the fact).
TEST(ZozoDevice, AStopEndsAClientsCalibrationBeforeItCutsTheTrackerRequests) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the tracker answers" : "the tracker never answers the stop");
        stepped_device d("KX9Q1CALSTOP", 67);
        ASSERT_NE(d.device, nullptr);
        prp_client owner;
        ASSERT_TRUE(owner.connect(d.url));
        auto started = owner.command(PRP_COMMAND_ENUM_CALIBRATION_START);
        ASSERT_TRUE(started);
        ASSERT_EQ(started->message.command_response.error, PRP_ERROR_ENUM_NO_ERROR);
        std::unique_ptr<held_call> mute;
        if (!answers) mute = std::make_unique<held_call>(d.s, "command_calibration_stop");
        std::atomic<bool> stopped{false};
        std::thread stop([&] {
            d.s.destroy();
            stopped = true;
        });
        const bool ended = qivra_test::wait_for([&] { return stopped.load(); }, 20000);
        if (mute) mute->release();
        stop.join();
        EXPECT_TRUE(ended) << "the stop waited for the tracker's answer";
        EXPECT_EQ(d.s.fake().count("command_calibration_stop"), 1);
        EXPECT_EQ(calls_before(d.s.fake(), "command_calibration_stop", "cancel_requests"), 1)
            << "ended before the tracker requests were cut";
    }
}

// A large answer whose reader keeps taking bytes, but less than 256 KiB/s over 10 s, is given up
// with one line, though the reader never stops long enough for the stall limit. The reader lets
// 100 ms of the answer clock pass per chunk of at most 4 KiB it takes: some 40 KiB/s.
TEST(ZozoDevice, ALargeAnswerWhoseReaderTakesTooLittleIsGivenUp) {
    clocked_device d("KX9Q1TRICKLE", 67, 8u << 20);
    prp_client trickle(30000);
    prp_client witness;
    ASSERT_TRUE(trickle.connect(d.url));
    ASSERT_TRUE(witness.connect(d.url));
    const uint32_t wanted = trickle.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE));
    size_t chunks = 0;
    EXPECT_FALSE(trickle.read_response_chunkwise(wanted, [&] {
        answer_clock_us += 100000;
        return ++chunks < 4096; // 16 MiB at most: the test ends whatever the server does
    }));
    EXPECT_LT(chunks, 4096u) << "the reader was not given up";
    EXPECT_EQ(d.gave_up(), 1);
    EXPECT_TRUE(trickle.command_closed());
    EXPECT_TRUE(witness.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    EXPECT_TRUE(d.s.pool_full(d.device));
}

// A custom stream package owning a copy of `bytes` in the server's allocator, as the module's
// records become, queued for the subscribers; false when no message or ring room was had.
bool publish_custom(device_t *device, uint32_t stream_id, std::span<const uint8_t> bytes) {
    prp_message_t *message = device_take_message(device, "custom", "test");
    if (message == nullptr) return false;
    message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    message->stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
    message->stream_package.data.custom = {
        stream_id, {device_copy_block(&device->server->allocator, bytes.data(), bytes.size()), bytes.size()}};
    return device_publish(device, message, "custom", "test");
}

// Subscribes a client's subscription connection to the custom stream `stream_id`, as the
// module's subscribe does; false when the server does not know that connection.
bool subscribe_custom(device_t *device, const prp_client &client, uint32_t stream_id, handle_t *handle) {
    if (!server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, int(client.subscriber_id()),
                                         handle))
        return false;
    sif_mutex_guard lock(device->subscription_mutex);
    device->subscriptions[device->subscription_count++] = {*handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, stream_id};
    return true;
}

// The blocks of the server's allocator in use now.
size_t live_blocks(served &s) {
    std::lock_guard<std::mutex> lock(s.allocator.mutex);
    return s.allocator.live.size();
}

// Packages the module hands over while the subscription sender is busy with earlier ones wait in
// its ring, more of them than one pass of the sender takes. Every one still goes out, or back to
// the pool with the bytes it owns once its subscriber has left, though nothing more is published
// after them. The test holds the subscriber's slot as a slow write does, keeping the sender in
// its pass while the packages queue.
TEST(ZozoDevice, PackagesQueuedBeyondOneSenderPassAllComeBackWhenTheirSubscriberLeaves) {
    stepped_device d("KX9Q1QUEUED", 56);
    ASSERT_NE(d.device, nullptr);
    auto blocks = [&] { return live_blocks(d.s); };
    const size_t blocks_before = blocks();
    prp_client client;
    ASSERT_TRUE(client.connect(d.url));
    handle_t subscriber{};
    constexpr uint32_t stream_id = 7;
    ASSERT_TRUE(subscribe_custom(d.device, client, stream_id, &subscriber));
    auto publish = [&] {
        static const uint8_t bytes[16] = {1, 2, 3, 4};
        return publish_custom(d.device, stream_id, bytes);
    };
    {
        scoped_client_t<subscription_client_t> writing(d.device, CLIENT_TYPE_SUBSCRIPTION, subscriber);
        ASSERT_TRUE(writing);
        ASSERT_TRUE(publish());
        // Given back once serialized: the sender has spent its wake-up and waits for the slot.
        ASSERT_TRUE(d.s.pool_full(d.device));
        for (int i = 0; i < device_send_batch + 2; ++i) ASSERT_TRUE(publish());
    }
    client.close();
    EXPECT_TRUE(qivra_test::wait_for([&] { return d.s.subscriptions(d.device) == 0; }));
    EXPECT_TRUE(d.s.pool_full(d.device));
    // The departed client's own records are freed by the client thread, in its own time.
    EXPECT_TRUE(qivra_test::wait_for([&] { return blocks() == blocks_before; }))
        << blocks() << " blocks, " << blocks_before << " before";
}

// Stops one of the server's send threads, so that the test's thread takes its passes.
void stop_sender(sif_event *stop, void (*signal_work)(zozo_t *), sif_thread **thread, zozo_t *server) {
    sif_simp_event_signal_after_unlock(stop);
    signal_work(server);
    sif_thread_join(*thread);
    *thread = nullptr;
}

// A pass of the subscription sender never waits on a socket: over a subscriber whose socket is
// full it asks for no wait at all, writes the reading subscriber's packages and keeps the full
// one's for it, which stays subscribed. The server's own subscription sender is stopped, so the
// pass runs, and its waits are counted, on the test's thread.
TEST(ZozoDevice, ASubscriptionPassAsksForNoWaitOverAFullSocket) {
    stepped_device d("KX9Q1NOWAIT", 58);
    ASSERT_NE(d.device, nullptr);
    zozo_t *server = d.s.server();
    stop_sender(server->subscription_stop, zozo_signal_subscription_work, &server->subscription_thread, server);
    prp_client full;
    prp_client reading;
    ASSERT_TRUE(full.connect(d.url));
    ASSERT_TRUE(reading.connect(d.url));
    constexpr uint32_t stream_id = 11;
    for (const prp_client *client : {&full, &reading}) {
        handle_t handle{};
        ASSERT_TRUE(subscribe_custom(d.device, *client, stream_id, &handle));
    }
    // The full one's socket takes a few KiB, far less than the packages of the pass.
    const int small = 4096;
    const int socket =
        d.device->prp_server->channels[CLIENT_TYPE_SUBSCRIPTION].transport->base.sockets[full.subscriber_id()].socket;
    ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    constexpr int count = 64;
    static const uint8_t bytes[1000] = {7};
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(publish_custom(d.device, stream_id, bytes));
    }
    EXPECT_EQ(qivra_test::blocking_calls_of([&] { device_serialize_and_send_subscriptions(d.device); }), 0);
    EXPECT_EQ(reading.packages(count).size(), size_t(count));
    full.set_timeout(0);
    EXPECT_FALSE(full.command_closed());
    EXPECT_TRUE(d.s.pool_full(d.device));
    device_drop_subscriber_backlogs(d.device);
}

// Whether a thread of this process named `name` sleeps in a poll of `count` descriptors (the
// kernel's word for the thread's call, from /proc): once it sleeps there, the poll holds each of
// those sockets until it wakes, closed by another thread or not.
bool asleep_in_poll(std::string_view name, unsigned long count) {
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool found = false;
    while (dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.' || found) continue;
        const std::string dir = std::string("/proc/self/task/") + task->d_name;
        char comm[32] = {};
        char call[256] = {};
        FILE *file = std::fopen((dir + "/comm").c_str(), "r");
        if (file == nullptr) continue;
        const bool named =
            std::fgets(comm, sizeof comm, file) != nullptr && std::string_view(comm) == std::string(name) + "\n";
        std::fclose(file);
        if (!named || (file = std::fopen((dir + "/syscall").c_str(), "r")) == nullptr) continue;
        const bool read = std::fgets(call, sizeof call, file) != nullptr;
        std::fclose(file);
        long number = -1;
        unsigned long fds = 0, nfds = 0;
        if (!read || std::sscanf(call, "%ld %lx %lx", &number, &fds, &nfds) != 3) continue;
        found = (number == SYS_poll || number == SYS_ppoll) && nfds == count;
    }
    closedir(tasks);
    return found;
}

// A subscriber whose socket is full goes while the subscription sender waits for room in it, and
// nothing more is published: the sender still lets go of it, so its client sees the connection
// close and what was kept for it is freed. The close raises nothing the sender's wait watches,
// and the wait holds the socket open meanwhile. The subscriber goes (its command connection
// closes) once the sender sleeps in its poll over the wake-up and that socket; the client looks
// for the close without reading, which would make room and wake the sender.
TEST(ZozoDevice, ASubscriberGoneWhileTheSenderWaitsForRoomIsClosedWithoutOtherWork) {
    stepped_device d("KX9Q1GONE", 67);
    ASSERT_NE(d.device, nullptr);
    const size_t blocks_before = live_blocks(d.s);
    prp_client client;
    ASSERT_TRUE(client.connect(d.url));
    handle_t subscriber{};
    ASSERT_TRUE(subscribe_custom(d.device, client, 13, &subscriber));
    const int small = 4096;
    const int socket =
        d.device->prp_server->channels[CLIENT_TYPE_SUBSCRIPTION].transport->base.sockets[client.subscriber_id()].socket;
    ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    static const uint8_t bytes[1000] = {7};
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(publish_custom(d.device, 13, bytes));
    // Every package serialized (its message back in the pool), the rest kept for the subscriber.
    ASSERT_TRUE(qivra_test::wait_for([&] { return d.s.pool_full(d.device) && asleep_in_poll("zozo serialize_", 2); }))
        << "the subscription sender never slept waiting for room in the subscriber's socket";
    client.close_command();
    EXPECT_TRUE(client.subscription_hung_up());
    EXPECT_TRUE(qivra_test::wait_for([&] { return live_blocks(d.s) == blocks_before; }))
        << live_blocks(d.s) << " blocks, " << blocks_before << " before";
}

// Nor does the timesync sender, which serves every tracker's timesync clients: a client that asks
// for clocks without end and never reads the answers fills its socket and is dropped when an
// answer no longer fits, with no wait asked for, while another client's clock is answered. The
// server's own timesync sender is stopped, so its passes, and their waits, are the test's.
TEST(ZozoDevice, ATimesyncPassAsksForNoWaitOverAFullSocket) {
    stepped_device d("KX9Q1TSFULL", 59);
    ASSERT_NE(d.device, nullptr);
    zozo_t *server = d.s.server();
    stop_sender(server->timesync_stop, zozo_signal_timesync_work, &server->timesync_thread, server);
    server_t *prp = d.device->prp_server;
    prp_client full;
    ASSERT_TRUE(full.open_command(d.url));
    ASSERT_TRUE(full.open_timesync());
    ASSERT_TRUE(qivra_test::wait_for([&] { return server_client_count(prp, CLIENT_TYPE_TIMESYNC) == 1; }));
    int socket = -1;
    {
        handle_t handle{};
        {
            sif_mutex_guard lock(prp->handles_by_ids_mutex);
            handle = prp->handles_by_ids[CLIENT_TYPE_TIMESYNC][0].handle;
        }
        scoped_client_t<timesync_client_t> client(d.device, CLIENT_TYPE_TIMESYNC, handle);
        ASSERT_TRUE(client);
        socket = prp->channels[CLIENT_TYPE_TIMESYNC].transport->base.sockets[client->client_index].socket;
    }
    const int small = 4096;
    ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    constexpr int asked = 3000; // far more answers than its socket holds
    std::vector<uint8_t> requests;
    for (int i = 0; i < asked; ++i) {
        prp_message_t m = prp_test::make_command(PRP_COMMAND_ENUM_TIMESYNC);
        m.transaction_id = uint32_t(i + 1);
        const std::vector<uint8_t> frame = prp_test::frame_of(m);
        requests.insert(requests.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(full.send_timesync_bytes(requests));
    long waits = 0;
    auto pass = [&] { waits += qivra_test::blocking_calls_of([&] { device_serialize_and_send_timesync_responses(d.device); }); };
    for (int i = 0; i < asked && server_client_count(prp, CLIENT_TYPE_TIMESYNC) > 0; ++i) {
        qivra_test::wait_for([&] {
            return circular_buffer_count(&d.device->timesync_responses) > 0 ||
                   server_client_count(prp, CLIENT_TYPE_TIMESYNC) == 0;
        });
        pass();
    }
    EXPECT_EQ(server_client_count(prp, CLIENT_TYPE_TIMESYNC), 0) << "the client that reads no answer stays";
    prp_client other;
    ASSERT_TRUE(other.open_command(d.url));
    const uint32_t id = other.send_timesync();
    ASSERT_NE(id, 0u);
    // Behind answers for the dropped client that were queued before it went, if any.
    other.set_timeout(100);
    ASSERT_TRUE(qivra_test::wait_for([&] {
        while (circular_buffer_count(&d.device->timesync_responses) > 0) pass();
        return other.wait_timesync(id).has_value();
    }));
    EXPECT_EQ(waits, 0);
    EXPECT_TRUE(d.s.pool_full(d.device));
}

// The command thread can answer faster than the sender wakes: a burst of answers then comes with
// one wake-up, and the sender takes at most a batch a pass. Queued here without a wake-up each,
// the answers beyond the first pass must still reach their client, not wait for a next answer
// that may never come while the client waits for these.
TEST(ZozoDevice, AnswersQueuedBeyondOneSenderPassAllReachTheirClient) {
    stepped_device d("KX9Q1ANSWERS", 57);
    ASSERT_NE(d.device, nullptr);
    prp_client client;
    ASSERT_TRUE(client.connect(d.url));
    const handle_t handle = d.command_handle(client);
    ASSERT_NE(handle.index, invalid_handle.index);
    constexpr uint32_t first = 1000, answers = device_send_batch + 2;
    for (uint32_t i = 0; i < answers; ++i) {
        prp_message_t *message = device_take_message(d.device, "answer", "test");
        ASSERT_NE(message, nullptr);
        message->operation = PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE;
        message->transaction_id = first + i;
        message->property_get_response.error = PRP_ERROR_ENUM_NO_ERROR;
        message->property_get_response.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
        client_message_t entry{handle, message};
        ASSERT_TRUE(circular_buffer_write(&d.device->command_responses, &entry));
    }
    zozo_signal_command_work(d.device->server);
    for (uint32_t i = 0; i < answers; ++i) ASSERT_TRUE(client.wait_response(first + i)) << "answer " << i;
    EXPECT_TRUE(d.s.pool_full(d.device));
}

// A client holding more subscriptions than one release round takes is released whole.
TEST_F(ZozoClient, EveryOneOfManySubscriptionsIsReleased) {
    prp_client client;
    ASSERT_TRUE(client.connect(url));
    prp_client other;
    ASSERT_TRUE(other.connect(url));
    device_t *device = s.device(serial);
    handle_t mine{};
    handle_t theirs{};
    ASSERT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, int(client.subscriber_id()), &mine));
    ASSERT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION, int(other.subscriber_id()), &theirs));
    {
        sif_mutex_guard lock(device->subscription_mutex);
        for (uint32_t id = 0; id < 130; ++id)
            device->subscriptions[device->subscription_count++] = {mine, SUBSCRIPTION_TYPE_CUSTOM_STREAM, id};
        device->subscriptions[device->subscription_count++] = {theirs, SUBSCRIPTION_TYPE_CUSTOM_STREAM, 7};
    }
    client.close();
    ASSERT_TRUE(qivra_test::wait_for([&] { return s.subscriptions(device) == 1; }));
    sif_mutex_guard lock(device->subscription_mutex);
    EXPECT_TRUE(handle_equal(device->subscriptions[0].handle, theirs));
}

// The module's log lines and its request for the owner's log files go through the server's
// hooks: lines tagged "PLATMOD", files copied into a list the module's receiver gets.
TEST(ZozoBridges, ModuleLogAndLogFiles) {
    struct owner_files {
        static void retrieve(const zozo_log_t *, platmod_log_files_receiver_t receiver, void *context) {
            platmod_log_file_t entry{};
            std::snprintf(entry.name, sizeof entry.name, "%s", "pr_log0.txt");
            static const char text[] = "hello";
            entry.data = const_cast<char *>(text);
            entry.size = 5;
            const platmod_log_file_list_t list{1, &entry};
            receiver(&list, context);
        }
    };
    served s;
    platmod_log_t hook = s.fake().log_hook();
    ASSERT_NE(hook.log, nullptr);
    hook.log(PLATMOD_LOG_LEVEL_WARNING, "module speaking", hook.user);
    EXPECT_EQ(s.log.count("[PLATMOD] [ThreadID="), 1);
    EXPECT_EQ(s.log.count("module speaking"), 1);

    struct received_t {
        uint32_t count = 99;
        std::string name;
    } got;
    auto receiver = [](const platmod_log_file_list_t *list, void *user) {
        auto *out = static_cast<received_t *>(user);
        out->count = list->count;
        if (list->count > 0) out->name = list->entries[0].name;
    };
    ASSERT_NE(hook.log_files_provider, nullptr);
    // Without an owner's retrieval function the module gets an empty list.
    hook.log_files_provider(s.server()->platmod, receiver, &got);
    EXPECT_EQ(got.count, 0u);
    s.server()->log.retrieve = owner_files::retrieve;
    hook.log_files_provider(s.server()->platmod, receiver, &got);
    EXPECT_EQ(got.count, 1u);
    EXPECT_EQ(got.name, "pr_log0.txt");
}

// However many servers a process holds (seventeen here, one more than a table of sixteen would
// keep), each module's request for the owner's log files reaches the server that started the
// module, and the list the module's receiver gets is made with that server's allocator.
TEST(ZozoBridges, EveryServerAnswersItsOwnModulesLogFiles) {
    struct owner_files {
        // One file named after the owner whose hooks the server holds.
        static void retrieve(const zozo_log_t *log, platmod_log_files_receiver_t receiver, void *context) {
            platmod_log_file_t entry{};
            std::snprintf(entry.name, sizeof entry.name, "%p", log->user);
            const platmod_log_file_list_t list{1, &entry};
            receiver(&list, context);
        }
    };
    struct received_t {
        ipc_test::counting_allocator *allocator = nullptr;
        uint32_t count = 0;
        std::string name;
        bool from_allocator = false;
    };
    auto receiver = [](const platmod_log_file_list_t *list, void *user) {
        auto *out = static_cast<received_t *>(user);
        out->count = list->count;
        if (list->count > 0) out->name = list->entries[0].name;
        std::lock_guard<std::mutex> lock(out->allocator->mutex);
        out->from_allocator = out->allocator->live.count(list->entries) == 1;
    };
    constexpr int server_count = 17;
    std::vector<std::unique_ptr<served>> servers;
    for (int i = 0; i < server_count; ++i) {
        servers.push_back(std::make_unique<served>(false));
        ASSERT_EQ(servers.back()->result(), ZOZO_ERROR_NO_ERROR);
        servers.back()->server()->log.retrieve = owner_files::retrieve;
    }
    for (int i = 0; i < server_count; ++i) {
        served &s = *servers[i];
        char owner[32];
        std::snprintf(owner, sizeof owner, "%p", static_cast<void *>(&s.log));
        const int allocations = s.allocator.allocations;
        const int frees = s.allocator.frees;
        received_t got;
        got.allocator = &s.allocator;
        s.fake().log_hook().log_files_provider(s.server()->platmod, receiver, &got);
        EXPECT_EQ(got.count, 1u) << "server " << i;
        EXPECT_EQ(got.name, owner) << "server " << i;
        EXPECT_TRUE(got.from_allocator) << "server " << i;
        EXPECT_EQ(s.allocator.allocations, allocations + 1) << "server " << i;
        EXPECT_EQ(s.allocator.frees, frees + 1) << "server " << i;
    }
}

} // namespace
