// A device record without a connection, for the parts of the device layer that work on its
// fields alone: record building, buffers, gates. The PRP client stays null.
#ifndef QIVRA_TESTS_CLIENT_CORE_BARE_DEVICE_H
#define QIVRA_TESTS_CLIENT_CORE_BARE_DEVICE_H

#include <memory>

#include <gtest/gtest.h>

#include "client/core/device.h"
#include "tests/client/api/api_test_support.h"

struct bare_device {
    recording_log log;
    qivra_api_t *api = nullptr;
    std::unique_ptr<qivra_device_t> device;

    bare_device() {
        qivra_custom_log_t hook = log.hook();
        EXPECT_EQ(qivra_api_create(&api, nullptr, &hook), QIVRA_ERROR_NO_ERROR);
        device = std::make_unique<qivra_device_t>();
        device->api = api;
        device->sif = sif_context_create(3, 2, 0, device->sif_storage, sizeof device->sif_storage);
        EXPECT_NE(device->sif, nullptr);
        device->callback_mutex = sif_mutex_create(device->sif);
        device->api_mutex = sif_mutex_create(device->sif);
        device->buffer_mutex = sif_mutex_create(device->sif);
        qivra_device::device_timesync_reset(&device->timesync);
    }
    ~bare_device() {
        sif_context_destroy(device->sif);
        qivra_api_destroy(api);
    }
    qivra_device_t *get() { return device.get(); }
    template <typename Callback> void subscribe(qivra_device::slot_t slot, Callback callback, void *user) {
        device->slots[slot] = {reinterpret_cast<qivra_device::any_callback_t>(callback), user};
    }
};

#endif
