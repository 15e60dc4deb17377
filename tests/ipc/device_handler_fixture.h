// The device under test for the handler's tests: an IPC server over the fake platform module
// with one tracker that offers every property, enumeration and command, and one connected client.
#ifndef QIVRA_TESTS_IPC_DEVICE_HANDLER_FIXTURE_H
#define QIVRA_TESTS_IPC_DEVICE_HANDLER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/device_handlers.h"
#include "tests/ipc/zozo_test_support.h"

namespace device_handler_test {

using namespace zozo_test;
using prp_test::prp_client;
using prp_test::received;


using namespace zozo_test;
using prp_test::prp_client;
using prp_test::received;

class HandlerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(s.result(), ZOZO_ERROR_NO_ERROR);
        serial = unique_serial("KX9Q1TABLES");
        url = std::string(s.server()->url_base) + serial;
        const int before = s.applied();
        s.fake().announce(77, capable(serial));
        ASSERT_TRUE(qivra_test::wait_for([&] { return s.applied() > before && s.listening(url) > 0; }));
        device = s.device(serial);
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(a.connect(url));
    }

    received set(prp_property_enum_t property, const prp_property_union_t &value) {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST;
        m.property_set_request.property = property;
        m.property_set_request.value = value;
        auto answer = a.request(m);
        EXPECT_TRUE(answer);
        return answer ? *answer : received{};
    }
    received get(prp_property_enum_t property) {
        auto answer = a.property_get(property);
        EXPECT_TRUE(answer);
        return answer ? *answer : received{};
    }
    received run(prp_client &client, prp_command_enum_t command, const prp_command_request_union_t &request = {}) {
        prp_message_t m = prp_test::make_command(command);
        m.command_request.request = request;
        auto answer = client.request(m);
        EXPECT_TRUE(answer) << command;
        return answer ? *answer : received{};
    }
    static prp_error_enum_t error_of(const received &r) { return r.message.command_response.error; }
    received stream(prp_client &client, prp_command_enum_t command, prp_stream_enum_t id) {
        prp_command_request_union_t request{};
        request.stream = id;
        return run(client, command, request);
    }
    // The last call the module saw of `name`, or "" when none.
    std::string arguments_of(const std::string &name) {
        std::string out;
        for (const auto &c : s.fake().calls())
            if (c.name == name) out = c.arguments;
        return out;
    }

    // Puts client `c` in the subscription table for (type, id), as a start would, without the
    // module: the forwarding tests call the device's callbacks themselves.
    void listen(prp_client &c, subscription_type_t type, uint32_t id) {
        handle_t handle{};
        ASSERT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION,
                                                    int(c.subscriber_id()), &handle));
        sif_mutex_guard lock(device->subscription_mutex);
        device->subscriptions[device->subscription_count++] = {handle, type, id};
    }
    size_t pool() { return size_t(circular_buffer_count(&device->pool)); }
    // The blocks the server holds once every message is back in the pool. A request's copied
    // parts go back with its message after the answer has left, so a count taken as soon as the
    // client has its answer may still hold them, and a loaded machine makes that likely.
    size_t settled_blocks() {
        EXPECT_TRUE(s.pool_full(device));
        std::lock_guard<std::mutex> lock(s.allocator.mutex);
        return s.allocator.live.size();
    }

    // A short client poll: devices are served and servers stop without waiting out 200 ms.
    static zozo_limits_t quick() {
        zozo_limits_t limits;
        limits.poll_timeout_us = 20000;
        return limits;
    }
    served s{true, nullptr, quick()};
    std::string serial;
    std::string url;
    device_t *device = nullptr;
    prp_client a;
};

} // namespace device_handler_test

#endif
