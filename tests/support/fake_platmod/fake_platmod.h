// A scriptable platform module for tests of the IPC server: every `platmod_*` function of the
// interface, in the API version of the build it is compiled for (35 runtime, 33 client).
//
// Tests create it through `platmod_create` (or `fake_platmod::create`) and steer it through
// `fake_platmod::of(module)`: per-function results and delays, the version texts, the invalid
// handle, device-list changes announced inline or from the fake's own thread, subscribers kept
// and fed records on demand or at a rate, answers handed to command receivers, and a log of
// every call with its arguments, thread and whether it came after `platmod_stop`.
#ifndef QIVRA_TESTS_SUPPORT_FAKE_PLATMOD_FAKE_PLATMOD_H
#define QIVRA_TESTS_SUPPORT_FAKE_PLATMOD_FAKE_PLATMOD_H

#include "foundation/qivra_build.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <array>
#include <vector>

#include "ipc/platmod.h"
#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
#include "client/legacy/platmod_legacy_zvp.h"
#endif

namespace fake_platmod {

struct call {
    std::string name;      // the function name without "platmod_"
    std::string arguments; // comma-separated, handle first
    std::thread::id thread;
    bool after_stop;       // made after platmod_stop returned
};

struct subscriber {
    void *callback = nullptr;
    void *user = nullptr;
};

// What a command hands its receiver.
enum class answer_kind {
    bytes,    // the configured bytes (or entries with them)
    empty,    // size 0 / an empty list
    nothing,  // the receiver is not called
    overflow, // more entries than a PRP response holds (lists, frequencies)
};

struct answer {
    // From an array, not an initializer list: g++ 12 at -O2 takes the list's constant for
    // uninitialized where the default is inlined into a test.
    static constexpr std::array<uint8_t, 4> default_bytes{1, 2, 3, 4};
    answer_kind kind = answer_kind::bytes;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(default_bytes.begin(), default_bytes.end());
    uint32_t entries = 2; // list length for bytes; overflow uses 40
};

// Sets the value platmod_get_api_version reports (default: the build's version).
void set_api_version(int version);
void reset_api_version();

#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
// Makes every later platmod_start announce one device, as the legacy module does: `record` with
// the module's device id as its URL, handle 0, from inside the start. Null: no announcement.
void announce_on_start(const platmod_device_list_changed_data_t *record);
// The result of every later platmod_start (NO_ERROR to undo); for modules a test cannot reach
// before they start.
void set_start_result(platmod_error_t result);
#endif

class module {
public:
    // ---- steering ----
    void set_result(const std::string &function, platmod_error_t result);
    void set_delay(const std::string &function, std::chrono::milliseconds delay);
    // Later calls of `function` wait inside it until `release(function)`: a test sees what the
    // host does meanwhile without guessing how long a call takes.
    void hold(const std::string &function);
    // Calls of `function` from its `call`th in the log on (the first is 1) wait inside it until
    // release, and the earlier ones held go on: the host is stopped again at a given later call,
    // with no race between letting one call go and holding the next.
    void hold_from(const std::string &function, int call);
    void release(const std::string &function);
    // What platmod_cancel_requests does to the fake, as the module cuts every tracker request in
    // flight: every held call goes on at once.
    void release_all();
    void set_build_version(std::string text);
    void set_invalid_handle(uint64_t handle);
    uint64_t invalid_handle();
    // Initial values: a property subscribe calls its subscriber at once with the stored value.
    void set_first_value(bool on);
    // Values gets return and first values carry, by property name ("calibration_id", ...).
    template <typename T> void set_value(const std::string &property, const T &value) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto &stored = values_[property];
        stored.assign(reinterpret_cast<const uint8_t *>(&value), reinterpret_cast<const uint8_t *>(&value) + sizeof value);
    }
    void set_answer(const std::string &command, answer a);
    void set_frequencies(std::vector<float> frequencies);
    void set_timestamp(int64_t timestamp_us);
#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
    // The legacy extras (`platmod_zvp_*`, logged as "zvp_<name>"): their results are public API
    // errors; outputs get the value stored under "zvp_<name>" on success; enumerations hand
    // their receiver one record of that value; subscribers are kept under "zvp_<stream>".
    void set_zvp_result(const std::string &function, qivra_error_t result) {
        set_result("zvp_" + function, static_cast<platmod_error_t>(result));
    }
    // Stream ids platmod_zvp_supports_stream answers true for (default: 1, gaze).
    void set_supported_streams(std::vector<uint32_t> ids);
    bool supports(uint32_t id);
    // What platmod_get_wait_objects hands out (default: nothing).
    void set_transports(const platmod_transports_t &transports);
    platmod_transports_t transports();
    std::string device_id();
    std::string device_url();
    void set_identity(std::string url, std::string id);
#endif

    // ---- what the host gave ----
    bool started();
    platmod_device_list_change_callback_t change_callback();
    void *change_user();
    platmod_log_t log_hook();

    // ---- device-list changes ----
    // Calls the change callback on this thread.
    void announce(uint64_t handle, const platmod_device_list_changed_data_t &data);
    // Queues the change for the fake's own thread; `wait_announced` waits until it ran.
    void announce_from_thread(uint64_t handle, const platmod_device_list_changed_data_t &data);
    bool wait_announced(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    // ---- subscribers ----
    // Keys: the function's name part ("gaze_point", "display_area", "custom:<id>", ...).
    subscriber subscriber_of(const std::string &key);
    bool subscribed(const std::string &key);
    // Calls the subscriber of `key` with `record`; false when there is none.
    template <typename R> bool emit(const std::string &key, const R &record) {
        subscriber s = subscriber_of(key);
        if (s.callback == nullptr) return false;
        reinterpret_cast<void (*)(const R *, void *)>(s.callback)(&record, s.user);
        return true;
    }
    bool emit_value(const std::string &key, uint32_t value);
    bool emit_secondary_camera_image(const platmod_stream_secondary_camera_image_t &record, const void *data,
                                     uint64_t size);
    // Emits `record` to `key` from a thread at `hz` until `count` records went out or `stop_emitting`.
    template <typename R> void emit_at_rate(const std::string &key, const R &record, double hz, uint64_t count) {
        start_rate([this, key, record] { return emit(key, record); }, hz, count);
    }
    void stop_emitting();
    uint64_t emitted();

    // ---- call log ----
    std::vector<call> calls();
    int count(const std::string &name);
    // Waits until `name` was called at least `times` times.
    bool wait_called(const std::string &name, int times = 1,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Empties the log, for hosts that run for long (a fuzz rig) and read none of it.
    void forget_calls();

    ~module();

    // ---- used by the fake's functions ----
    platmod_error_t enter(const std::string &name, const std::string &arguments);
    void store(const std::string &key, void *callback, void *user);
    void clear(const std::string &key);
    std::vector<uint8_t> value_of(const std::string &property, size_t size);
    answer answer_for(const std::string &command);
    std::vector<float> frequencies();
    int64_t timestamp();
    bool first_value();
    void start(platmod_device_list_change_callback_t callback, void *user, platmod_log_t log);
    void stop();
    std::string build_version();
    platmod_t *self = nullptr;

private:
    void start_rate(std::function<bool()> emit_one, double hz, uint64_t count);
    void change_thread();
    int count_locked(const std::string &name); // calls of `name` in the log; the caller holds mutex_

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, platmod_error_t> results_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::map<std::string, bool> held_;
    std::map<std::string, int> held_from_; // the first call held; none held when absent
    std::map<std::string, subscriber> subscribers_;
    std::map<std::string, std::vector<uint8_t>> values_;
    std::map<std::string, answer> answers_;
    std::vector<float> frequencies_{30.0f, 60.0f, 90.0f};
    int64_t timestamp_us_ = 123456789;
    std::vector<call> calls_;
    std::string build_version_ = "fake platform module 1.0";
    uint64_t invalid_handle_ = PLATMOD_API_VERSION == PLATMOD_API_VERSION_RUNTIME ? 0 : ~0ull;
    bool first_value_ = false;
    bool started_ = false;
    bool stopped_ = false;
    platmod_device_list_change_callback_t change_callback_ = nullptr;
    void *change_user_ = nullptr;
    platmod_log_t log_{};
    std::deque<std::pair<uint64_t, std::vector<uint8_t>>> pending_changes_;
    uint64_t changes_posted_ = 0;
    uint64_t changes_done_ = 0;
    bool announcing_ = false; // the change thread is inside the host's callback
    bool quit_ = false;
    std::thread change_thread_;
    std::atomic<bool> emitting_{false};
    std::atomic<uint64_t> emitted_{0};
    std::thread rate_thread_;
#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
    std::vector<uint32_t> supported_streams_{1};
    platmod_transports_t transports_{};
    std::string device_id_;
    std::string device_url_;
#endif
};

module &of(platmod_t *platform_module);
// platmod_create with a minimal configuration of the build's version; null on failure.
platmod_t *create();

} // namespace fake_platmod

#endif
