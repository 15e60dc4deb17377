// A callback that calls its device while another thread holds the device's API mutex and waits
// for the callback mutex that delivery holds. The callback's call must be refused, not wait for
// the API mutex: otherwise the two threads wait for each other. Both sides end, or the process
// exits naming the case (qivra_test::run_both_or_exit).
#ifndef QIVRA_TESTS_CLIENT_API_CALLBACK_DEADLOCK_H
#define QIVRA_TESTS_CLIENT_API_CALLBACK_DEADLOCK_H

#include <atomic>
#include <functional>
#include <thread>

#include "client/core/device.h"
#include "tests/support/common/deadlock.h"

namespace callback_deadlock {

// In the callback: waits until another thread holds the API mutex (and so waits for delivery).
inline void wait_for_api_mutex_holder(const qivra_device_t *device) {
    while (sif_mutex_try_lock(device->api_mutex)) {
        sif_mutex_unlock(device->api_mutex);
        std::this_thread::yield();
    }
}

// One thread pumps the device until `entered` is set by the callback; the other runs `holder`
// (a call that takes the API mutex and then the callback mutex) once it is.
inline void pump_beside(qivra_device_t *device, const std::atomic<bool> &entered, const std::function<void()> &holder,
                        const char *what) {
    qivra_test::run_both_or_exit(
        [&] {
            while (!entered) {
                qivra_wait_for_callbacks(1, &device);
                qivra_device_process_callbacks(device);
            }
        },
        [&] {
            while (!entered)
                std::this_thread::yield();
            holder();
        },
        what);
}

// A package of `stream` with an all-zero record.
inline prp_message_t package_of(prp_stream_enum_t stream) {
    prp_message_t package;
    prp_init_message(&package);
    package.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    package.stream_package.stream = stream;
    return package;
}

} // namespace callback_deadlock

#endif
