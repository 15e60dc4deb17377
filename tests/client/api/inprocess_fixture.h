// A device served in-process over the scriptable platform module: opened by an older tracker's
// URL through the public API, with the module announcing one device from inside its start the
// way the legacy module does. Test programs using it link fake_platmod_cl before the library's
// modules, so the fake stands in for the legacy module.
#ifndef QIVRA_TESTS_CLIENT_API_INPROCESS_FIXTURE_H
#define QIVRA_TESTS_CLIENT_API_INPROCESS_FIXTURE_H

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/core/device.h"
#include "tests/client/api/api_test_support.h"
#include "tests/support/fake_platmod/fake_platmod.h"

namespace inprocess_test {

// What the fake announces: a tracker with gaze point and advanced gaze, the clock and
// calibration start and stop commands, and the device information the application reads back.
inline platmod_device_list_changed_data_t legacy_announcement() {
    platmod_device_list_changed_data_t r{};
    r.change = PLATMOD_DEVICE_ADDED;
    r.capabilities_valid = 1;
    r.streams.ids[r.streams.count++] = PLATMOD_STREAM_GAZE_POINT;
    r.streams.ids[r.streams.count++] = PLATMOD_STREAM_ADVANCED_GAZE;
    r.commands.ids[r.commands.count++] = PLATMOD_COMMAND_TIMESTAMP_GET;
    r.commands.ids[r.commands.count++] = PLATMOD_COMMAND_CALIBRATION_START;
    r.commands.ids[r.commands.count++] = PLATMOD_COMMAND_CALIBRATION_STOP;
    r.device_info_valid = 1;
    std::snprintf(r.serial_number, sizeof r.serial_number, "%s", "LEGACY-0001");
    std::snprintf(r.model, sizeof r.model, "%s", "KX8");
    std::snprintf(r.generation, sizeof r.generation, "%s", "KX8");
    std::snprintf(r.firmware_version, sizeof r.firmware_version, "%s", "2.1.0");
    return r;
}

struct inprocess_device {
    counting_allocator allocator;
    recording_log log;
    qivra_api_t *api = nullptr;
    qivra_device_t *device = nullptr;
    int context_allocations = 0; // what the API context itself holds

    inprocess_device() {
        qivra_custom_alloc_t a = allocator.hook();
        qivra_custom_log_t l = log.hook();
        EXPECT_EQ(qivra_api_create(&api, &a, &l), QIVRA_ERROR_NO_ERROR);
        context_allocations = allocator.live();
    }
    ~inprocess_device() {
        close();
        fake_platmod::announce_on_start(nullptr);
        EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(allocator.live(), 0);
    }
    qivra_error_t open(const platmod_device_list_changed_data_t &announced = legacy_announcement(),
                       const char *url = "qivra-zvp://legacy-tracker") {
        fake_platmod::announce_on_start(&announced);
        return qivra_device_create(api, url, &device);
    }
    void close() {
        if (device) {
            EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        }
        device = nullptr;
    }
    fake_platmod::module &fake() { return fake_platmod::of(device->module); }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (auto &l : log.take())
            out.push_back(l.text);
        return out;
    }
};

} // namespace inprocess_test

#endif
