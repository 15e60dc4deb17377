// A device open on a scripted runtime that offers everything (or nothing), with the log lines it
// wrote and the requests the runtime saw, for the tests of the public function families.
#ifndef QIVRA_TESTS_CLIENT_API_FAMILY_FIXTURE_H
#define QIVRA_TESTS_CLIENT_API_FAMILY_FIXTURE_H

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/core/device.h"
#include "tests/client/api/api_test_support.h"
#include "tests/support/fakeprp/fake_prp_server.h"
#include "tests/support/common/pattern.h"

namespace family_test {

// The failure line of `function` in `unit` with `error`, any source line. A function the device
// does not support says why.
inline std::string failure_pattern(const std::string &unit, const char *error, unsigned code,
                                   const std::string &function) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", code);
    const bool has_cause = std::string(error) == "QIVRA_ERROR_NOT_SUPPORTED";
    return unit + R"(\(\d+\): error ")" + error + R"(" \()" + hex + R"(\) in function ")" + function + "\"" +
           (has_cause ? ": .+" : "");
}

struct family_device {
    counting_allocator allocator;
    recording_log log;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;
    std::unique_ptr<fakeprp::server> server;
    std::mutex script_mutex;
    std::function<fakeprp::reply(const fakeprp::request_record &)> script;
    size_t after_open = 0;

    // `offer` shapes the connect answer (default: everything).
    void open(const std::function<void(prp_command_device_connect_response_t &)> &offer = fakeprp::server::offer_all) {
        qivra_custom_alloc_t a = allocator.hook();
        qivra_custom_log_t l = log.hook();
        ASSERT_EQ(qivra_api_create(&api, &a, &l), QIVRA_ERROR_NO_ERROR);
        server = std::make_unique<fakeprp::server>();
        ASSERT_TRUE(server->ok());
        server->edit([&](fakeprp::device_model &m) { offer(m.connect); });
        server->on_request([this](const fakeprp::request_record &r) {
            std::lock_guard lock(script_mutex);
            return script ? script(r) : fakeprp::reply{};
        });
        ASSERT_EQ(qivra_device_create(api, server->url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
        after_open = server->requests().size();
        log.take();
    }
    void close() {
        if (device) {
            EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        }
        device = nullptr;
        server.reset();
        if (api) {
            EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
        }
        api = nullptr;
        EXPECT_EQ(allocator.live(), 0);
    }
    void set_script(std::function<fakeprp::reply(const fakeprp::request_record &)> s) {
        std::lock_guard lock(script_mutex);
        script = std::move(s);
    }
    // Requests other than clock exchanges since the device was opened.
    std::vector<prp_message_t> requests() {
        std::vector<prp_message_t> out;
        auto all = server->requests();
        for (size_t i = after_open; i < all.size(); ++i) {
            const prp_message_t &m = all[i].message();
            if (m.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && m.command_request.command == PRP_COMMAND_ENUM_TIMESYNC)
                continue;
            out.push_back(m);
        }
        return out;
    }
    void forget_requests() { after_open = server->requests().size(); }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (auto &l : log.take())
            out.push_back(l.text);
        return out;
    }
    // The lines above debug level since the last look.
    std::vector<std::string> lines_above_debug() {
        std::vector<std::string> out;
        for (auto &l : log.take())
            if (l.level < QIVRA_LOG_LEVEL_DEBUG)
                out.push_back(l.text);
        return out;
    }
    // The lines at error level since the last look.
    std::vector<std::string> error_lines() {
        std::vector<std::string> out;
        for (auto &l : log.take())
            if (l.level == QIVRA_LOG_LEVEL_ERROR)
                out.push_back(l.text);
        return out;
    }
    // Exactly one line was logged since the last look, and it matches `pattern`.
    ::testing::AssertionResult one_line(const std::string &pattern) {
        const auto got = lines();
        if (got.size() != 1) {
            std::string all;
            for (const auto &l : got)
                all += "\n  " + l;
            return ::testing::AssertionFailure() << got.size() << " lines, wanted one matching " << pattern << all;
        }
        if (!qivra_test::full_match(got[0], pattern))
            return ::testing::AssertionFailure() << "\"" << got[0] << "\" does not match " << pattern;
        return ::testing::AssertionSuccess();
    }
    // The last line matches `pattern` (a refusal from the runtime is also logged by the PRP
    // client before the API's own line).
    ::testing::AssertionResult last_line(const std::string &pattern) {
        const auto got = lines();
        if (got.empty())
            return ::testing::AssertionFailure() << "no line, wanted one matching " << pattern;
        if (!qivra_test::full_match(got.back(), pattern))
            return ::testing::AssertionFailure() << "\"" << got.back() << "\" does not match " << pattern;
        return ::testing::AssertionSuccess();
    }
};

// A connect answer that offers nothing at all.
inline void offer_nothing(prp_command_device_connect_response_t &r) {
    prp_command_device_connect_response_t empty{};
    std::strcpy(empty.build_version, r.build_version);
    r = empty;
}

} // namespace family_test

#endif
