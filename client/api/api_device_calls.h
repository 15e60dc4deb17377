/* The shared steps of the public device functions: argument and callback-guard checks, the two
 * device mutexes, and the subscribe and unsubscribe pattern of the stream slots.
 * Every refusal is written as the failure line of the public function `function` in `unit`. */
#ifndef QIVRA_CLIENT_API_API_DEVICE_CALLS_H
#define QIVRA_CLIENT_API_API_DEVICE_CALLS_H

#include <functional>

#include "client/context/api_errors.h"
#include "client/core/device.h"

namespace qivra_api {

/* Holds a device's API mutex for a scope and records, per thread, which API mutexes the thread
 * holds. Receivers that run inside an operation (output frequencies, custom command) run with
 * the mutex held and are not marked as callbacks, so that they may use other devices; a call on
 * the same device from inside them is found here and refused instead of deadlocking on the
 * mutex, which is not recursive. */
class api_lock {
public:
    explicit api_lock(qivra_device_t *device);
    ~api_lock();
    api_lock(const api_lock &) = delete;
    api_lock &operator=(const api_lock &) = delete;
    static bool held_by_this_thread(const qivra_device_t *device);

private:
    qivra_device_t *device_;
    const api_lock *outer_;
};

/* A call from inside a callback of the device's context, or from inside a receiver that runs
 * under this device's API mutex. */
bool callback_in_progress(const qivra_device_t *device);

/* Device-layer results of a clock exchange as the application sees them. */
qivra_error_t timesync_error(qivra_device::device_error_t error);

/* The cause of a NOT_SUPPORTED from a function only an older tracker served in-process has. */
extern const char *const cause_older_trackers_only;
/* The cause of a NOT_SUPPORTED from what only a runtime serves, asked of a tracker served
 * in-process. */
extern const char *const cause_runtime_only;

/* What a function asks of the tracker: the words in which a refusal of it is named. */
enum class ask_t : uint8_t { other, get, start };

/* The public function being run: where its failure lines go.
 *
 * Locks: the API mutex for the whole call; the callback mutex only around slot reads and
 * writes, never across a PRP operation. Delivery holds the PRP client's subscription mutex and
 * then takes the callback mutex, while PRP operations take the client's command mutex (and a
 * reconnect its subscription mutex): holding the callback mutex across them would close a
 * cycle. The API mutex keeps every other slot writer out in between. */
struct call_t {
    qivra_device_t *device;
    const char *unit;
    const char *function;
    ask_t ask = ask_t::other;

    /* The failure line, with the cause one rule finds for every function: a lost connection's
     * as the device layer knows it, else what the code means on this device's road (a runtime
     * answering for its tracker, or a tracker served in-process), from one table. */
    qivra_error_t fail(qivra_error_t error, int line) const;
    /* That rule's cause of `error` on this device (null where the code says all it knows). */
    const char *cause(qivra_error_t error) const;
    /* The failure of a clock exchange: the connection's cause when the device knows one, else
     * what became of the exchange itself. */
    qivra_error_t timesync_failed(qivra_error_t error, int line) const;
    /* The result of a platmod_zvp_* operation, which logs what it saw at debug level only: a
     * failure gets the public function's line here. */
    qivra_error_t module_result(qivra_error_t error, int line) const {
        return error == QIVRA_ERROR_NO_ERROR ? error : fail(error, line);
    }
    /* The failure line with the cause the function itself found. */
    qivra_error_t fail_because(qivra_error_t error, int line, const char *cause) const {
        return internal_log_qivra_error(device->api, unit, line, error, function, QIVRA_LOG_LEVEL_ERROR, cause);
    }
    /* CALLBACK_IN_PROGRESS (logged) when called from inside a callback of this context or a
     * receiver running under this device's API mutex. */
    bool in_callback(qivra_error_t *error, int line) const;
    /* A PRP result as the application sees it, logged when it is a failure. */
    qivra_error_t prp_result(prp_error_enum_t result, int line) const;
    /* A PRP result as the application sees it, not logged. For a tracker served in-process no
     * runtime driver stands between the library and the tracker: the driver's connection
     * failure is the device's own, CONNECTION_FAILED. */
    qivra_error_t mapped(prp_error_enum_t result) const;
};
/* A start that failed only because the connection is down: kept, the next reconnect starts it.
 * In-process a lost tracker is the device's own lost connection, whatever the server called it. */
bool lost_start(const qivra_device_t *device, prp_error_enum_t result);

#define CALL_FAIL(call, error) (call).fail((error), __LINE__)
#define CALL_FAIL_BECAUSE(call, error, cause) (call).fail_because((error), __LINE__, (cause))
#define CALL_MODULE(call, error) (call).module_result((error), __LINE__)

using prp_operation_t = std::function<prp_error_enum_t(prp_client_t *)>;

/* Subscribe: null callback, callback guard, gate, API then callback mutex, taken slot, one PRP
 * start. A start that succeeds or fails only for a lost connection stores the callback (a
 * reconnect starts it again). */
qivra_error_t subscribe_slot(const call_t &call, qivra_device::slot_t slot, qivra_device::any_callback_t callback,
                             void *user_data, bool supported, const prp_operation_t &start);
/* With the API mutex held: a taken slot is ALREADY_SUBSCRIBED (logged); else one PRP start, and
 * a start that succeeds or fails only for a lost connection stores the callback. */
qivra_error_t store_after_start(const call_t &call, qivra_device::slot_t slot, qivra_device::any_callback_t callback,
                                void *user_data, const prp_operation_t &start);
/* Unsubscribe: callback guard, gate, API then callback mutex, empty slot, the slot is cleared,
 * `after_clear` (may be empty) runs, one PRP stop; a lost connection counts as success. */
qivra_error_t unsubscribe_slot(const call_t &call, qivra_device::slot_t slot, bool supported,
                               const prp_operation_t &stop,
                               const std::function<void()> &after_clear = std::function<void()>());

/* Starts the notifications of `property`. A runtime's start answer carries the current value,
 * which is buffered for delivery at the next processing call; a device served in-process has
 * none to give. */
prp_error_enum_t start_property_notification(qivra_device_t *device, prp_property_enum_t property);

template <typename Callback> qivra_device::any_callback_t as_any(Callback callback) {
    return reinterpret_cast<qivra_device::any_callback_t>(callback);
}

} // namespace qivra_api

#endif
