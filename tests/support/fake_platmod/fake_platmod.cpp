// The scriptable platform module: state, steering and every interface function.
#include "tests/support/fake_platmod/fake_platmod.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <type_traits>

#include "foundation/transport/transport.h"

struct platmod_t {
    fake_platmod::module state;
};

namespace {

std::atomic<int> api_version{PLATMOD_API_VERSION};

template <typename T> std::string describe(T value) {
    if constexpr (std::is_same_v<T, const char *> || std::is_same_v<T, char *>) {
        return value != nullptr ? std::string("\"") + value + "\"" : "null";
    } else if constexpr (std::is_pointer_v<T>) {
        return value != nullptr ? "ptr" : "null";
    } else if constexpr (std::is_floating_point_v<T>) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", double(value));
        return text;
    } else {
        return std::to_string(value);
    }
}

template <typename... A> std::string describe_all(A... values) {
    std::string out;
    ((out += (out.empty() ? "" : ",") + describe(values)), ...);
    return out;
}

constexpr size_t prefix_length = sizeof "platmod_" - 1;

void call_value(void *callback, uint32_t value, void *user) {
    reinterpret_cast<platmod_value_callback_t>(callback)(value, user);
}

uint32_t u32_of(const std::vector<uint8_t> &bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

} // namespace

namespace fake_platmod {

void set_api_version(int version) { api_version = version; }
void reset_api_version() { api_version = PLATMOD_API_VERSION; }

#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
namespace {
std::mutex announcement_mutex;
std::unique_ptr<platmod_device_list_changed_data_t> announcement;
std::atomic<platmod_error_t> start_result{PLATMOD_ERROR_NO_ERROR};
} // namespace

void set_start_result(platmod_error_t result) { start_result = result; }

void module::set_transports(const platmod_transports_t &transports) {
    std::lock_guard<std::mutex> lock(mutex_);
    transports_ = transports;
}
platmod_transports_t module::transports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return transports_;
}

void announce_on_start(const platmod_device_list_changed_data_t *record) {
    std::lock_guard<std::mutex> lock(announcement_mutex);
    announcement = record ? std::make_unique<platmod_device_list_changed_data_t>(*record) : nullptr;
}

void module::set_supported_streams(std::vector<uint32_t> ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    supported_streams_ = std::move(ids);
}
bool module::supports(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(supported_streams_.begin(), supported_streams_.end(), id) != supported_streams_.end();
}
std::string module::device_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_id_;
}
std::string module::device_url() {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_url_;
}
void module::set_identity(std::string url, std::string id) {
    std::lock_guard<std::mutex> lock(mutex_);
    device_url_ = std::move(url);
    device_id_ = std::move(id);
}
#endif

module &of(platmod_t *platform_module) { return platform_module->state; }

void module::set_result(const std::string &function, platmod_error_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[function] = result;
}
void module::set_delay(const std::string &function, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[function] = delay;
}
void module::set_build_version(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    build_version_ = std::move(text);
}
std::string module::build_version() {
    std::lock_guard<std::mutex> lock(mutex_);
    return build_version_;
}
void module::set_invalid_handle(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    invalid_handle_ = handle;
}
uint64_t module::invalid_handle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return invalid_handle_;
}
void module::set_first_value(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    first_value_ = on;
}
bool module::first_value() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_value_;
}
void module::set_answer(const std::string &command, answer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[command] = std::move(a);
}
answer module::answer_for(const std::string &command) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = answers_.find(command);
    return found != answers_.end() ? found->second : answer{};
}
void module::set_frequencies(std::vector<float> frequencies) {
    std::lock_guard<std::mutex> lock(mutex_);
    frequencies_ = std::move(frequencies);
}
std::vector<float> module::frequencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frequencies_;
}
void module::set_timestamp(int64_t timestamp_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    timestamp_us_ = timestamp_us;
}
int64_t module::timestamp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timestamp_us_;
}
std::vector<uint8_t> module::value_of(const std::string &property, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> out(size, 0);
    auto found = values_.find(property);
    if (found != values_.end()) std::memcpy(out.data(), found->second.data(), std::min(size, found->second.size()));
    return out;
}

bool module::started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}
platmod_device_list_change_callback_t module::change_callback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return change_callback_;
}
void *module::change_user() {
    std::lock_guard<std::mutex> lock(mutex_);
    return change_user_;
}
platmod_log_t module::log_hook() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void module::start(platmod_device_list_change_callback_t callback, void *user, platmod_log_t log) {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    stopped_ = false;
    change_callback_ = callback;
    change_user_ = user;
    log_ = log;
    if (!change_thread_.joinable()) change_thread_ = std::thread([this] { change_thread(); });
}

// As a real module: once stop returns, no device-list change reaches the host, neither one the
// change thread is delivering nor one still queued (the host frees what the callback writes to).
void module::stop() {
    stop_emitting();
    std::unique_lock<std::mutex> lock(mutex_);
    started_ = false;
    stopped_ = true;
    changes_done_ += pending_changes_.size();
    pending_changes_.clear();
    changed_.notify_all();
    if (change_thread_.get_id() != std::this_thread::get_id())
        changed_.wait(lock, [this] { return !announcing_; });
}

void module::announce(uint64_t handle, const platmod_device_list_changed_data_t &data) {
    platmod_device_list_change_callback_t callback = change_callback();
    if (callback != nullptr) callback(self, handle, &data, change_user());
}

void module::announce_from_thread(uint64_t handle, const platmod_device_list_changed_data_t &data) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&data);
    pending_changes_.emplace_back(handle, std::vector<uint8_t>(bytes, bytes + sizeof data));
    ++changes_posted_;
    changed_.notify_all();
}

bool module::wait_announced(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return changes_done_ == changes_posted_; });
}

void module::change_thread() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || !pending_changes_.empty(); });
        if (quit_) return;
        auto [handle, bytes] = std::move(pending_changes_.front());
        pending_changes_.pop_front();
        if (stopped_) { // posted after stop: a stopped module reports nothing
            ++changes_done_;
            changed_.notify_all();
            continue;
        }
        announcing_ = true;
        lock.unlock();
        // A copy in aligned memory: the host reads the record as its type.
        auto record = std::make_unique<platmod_device_list_changed_data_t>();
        std::memcpy(record.get(), bytes.data(), sizeof *record);
        announce(handle, *record);
        lock.lock();
        announcing_ = false;
        ++changes_done_;
        changed_.notify_all();
    }
}

subscriber module::subscriber_of(const std::string &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = subscribers_.find(key);
    return found != subscribers_.end() ? found->second : subscriber{};
}
bool module::subscribed(const std::string &key) { return subscriber_of(key).callback != nullptr; }
void module::store(const std::string &key, void *callback, void *user) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_[key] = {callback, user};
}
void module::clear(const std::string &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.erase(key);
}

bool module::emit_value(const std::string &key, uint32_t value) {
    subscriber s = subscriber_of(key);
    if (s.callback == nullptr) return false;
    call_value(s.callback, value, s.user);
    return true;
}

bool module::emit_secondary_camera_image(const platmod_stream_secondary_camera_image_t &record, const void *data,
                                         uint64_t size) {
    subscriber s = subscriber_of("secondary_camera_image");
    if (s.callback == nullptr) return false;
    reinterpret_cast<platmod_stream_secondary_camera_image_callback_t>(s.callback)(&record, s.user, data, size);
    return true;
}

void module::start_rate(std::function<bool()> emit_one, double hz, uint64_t count) {
    stop_emitting();
    emitting_ = true;
    emitted_ = 0;
    rate_thread_ = std::thread([this, emit_one, hz, count] {
        auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / hz));
        auto next = std::chrono::steady_clock::now();
        while (emitting_.load() && emitted_.load() < count) {
            if (emit_one()) ++emitted_;
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
}

void module::stop_emitting() {
    emitting_ = false;
    if (rate_thread_.joinable() && rate_thread_.get_id() != std::this_thread::get_id()) rate_thread_.join();
}

uint64_t module::emitted() { return emitted_.load(); }

platmod_error_t module::enter(const std::string &name, const std::string &arguments) {
    std::chrono::milliseconds delay{0};
    platmod_error_t result = PLATMOD_ERROR_NO_ERROR;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        calls_.push_back({name, arguments, std::this_thread::get_id(), stopped_});
        auto found = results_.find(name);
        if (found != results_.end()) result = found->second;
        auto wait = delays_.find(name);
        if (wait != delays_.end()) delay = wait->second;
        const int ordinal = held_from_.count(name) != 0 ? count_locked(name) : 0;
        changed_.notify_all();
        changed_.wait(lock, [&] {
            const auto from = held_from_.find(name);
            return !held_[name] && (from == held_from_.end() || ordinal < from->second);
        });
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return result;
}

void module::hold(const std::string &function) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_[function] = true;
}

void module::hold_from(const std::string &function, int call) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_[function] = false;
    held_from_[function] = call;
    changed_.notify_all();
}

void module::release(const std::string &function) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_[function] = false;
    held_from_.erase(function);
    changed_.notify_all();
}

void module::release_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &held : held_) held.second = false;
    held_from_.clear();
    changed_.notify_all();
}

std::vector<call> module::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void module::forget_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    calls_.shrink_to_fit();
}

int module::count_locked(const std::string &name) {
    int n = 0;
    for (const call &c : calls_) n += c.name == name;
    return n;
}

int module::count(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked(name);
}

bool module::wait_called(const std::string &name, int times, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return count_locked(name) >= times;
    });
}

module::~module() {
    stop_emitting();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        changed_.notify_all();
    }
    if (change_thread_.joinable()) change_thread_.join();
}

platmod_t *create() {
    platmod_t *out = nullptr;
#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_RUNTIME
    platmod_create_config_t config{};
    config.model_name = "KX9BROAD205";
    config.serial_number_pattern = "KX9Q1*";
    platmod_create(&out, &config);
#else
    platmod_legacy_create_config config{};
    config.device_url = "qivra-zvp://fake";
    config.device_id = "fake-device";
    platmod_create(&out, &config);
#endif
    return out;
}

} // namespace fake_platmod

// ==== Lifecycle ====

extern "C" int platmod_get_api_version(void) { return api_version.load(); }

#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_RUNTIME
extern "C" platmod_error_t platmod_create(platmod_t **module, const platmod_create_config_t *config) {
#else
extern "C" platmod_error_t platmod_create(platmod_t **module, const platmod_legacy_create_config *config) {
#endif
    if (module == nullptr || config == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    *module = new platmod_t;
    (*module)->state.self = *module;
#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
    (*module)->state.set_identity(config->device_url ? config->device_url : "",
                                  config->device_id ? config->device_id : "");
    (*module)->state.enter("create", describe_all(config->device_url, config->device_id, config->memory_size));
#else
    (*module)->state.enter("create", "");
#endif
    return PLATMOD_ERROR_NO_ERROR;
}

extern "C" platmod_error_t platmod_start(platmod_t *module, platmod_device_list_change_callback_t callback,
                                         void *user, platmod_log_t log) {
    if (module == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    platmod_error_t result = module->state.enter("start", describe_all(reinterpret_cast<void *>(callback), user));
#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
    if (result == PLATMOD_ERROR_NO_ERROR) result = fake_platmod::start_result.load();
#endif
    if (result == PLATMOD_ERROR_NO_ERROR) module->state.start(callback, user, log);
#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
    std::unique_ptr<platmod_device_list_changed_data_t> record;
    {
        std::lock_guard<std::mutex> lock(fake_platmod::announcement_mutex);
        if (fake_platmod::announcement) record = std::make_unique<platmod_device_list_changed_data_t>(*fake_platmod::announcement);
    }
    if (result == PLATMOD_ERROR_NO_ERROR && record) {
        std::snprintf(record->device_url, sizeof record->device_url, "%s", module->state.device_id().c_str());
        module->state.announce(0, *record);
    }
#endif
    return result;
}

extern "C" platmod_error_t platmod_stop(platmod_t *module) {
    if (module == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    platmod_error_t result = module->state.enter("stop", "");
    module->state.stop();
    return result;
}

extern "C" platmod_error_t platmod_cancel_requests(platmod_t *module) {
    if (module == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    platmod_error_t result = module->state.enter("cancel_requests", "");
    module->state.release_all();
    return result;
}

extern "C" platmod_error_t platmod_destroy(platmod_t *module) {
    if (module == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    delete module;
    return PLATMOD_ERROR_NO_ERROR;
}

extern "C" platmod_error_t platmod_get_build_version(platmod_t *module, char version[PLATMOD_BUILD_VERSION_SIZE]) {
    if (module == nullptr || version == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    platmod_error_t result = module->state.enter("get_build_version", "");
    if (result == PLATMOD_ERROR_NO_ERROR) {
        std::snprintf(version, PLATMOD_BUILD_VERSION_SIZE, "%s", module->state.build_version().c_str());
    }
    return result;
}

extern "C" platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t *module) {
    if (module == nullptr) return PLATMOD_API_VERSION == PLATMOD_API_VERSION_RUNTIME ? 0 : ~0ull;
    return module->state.invalid_handle();
}

extern "C" bool platmod_is_valid_device_handle(platmod_t *module, platmod_device_handle_t handle) {
    return module != nullptr && handle != module->state.invalid_handle();
}

extern "C" void *platmod_get_log_user(platmod_t *module) {
    return module != nullptr ? module->state.log_hook().user : nullptr;
}

#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
extern "C" int platmod_get_uuid(char *buffer, uint32_t size) {
    // Unique in the process and across processes: it names the device's in-process sockets.
    static std::atomic<unsigned> counter{0};
    if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "fake-uuid-%d-%u\n", int(getpid()), counter++);
    return 1;
}
extern "C" platmod_error_t platmod_reconnect(platmod_t *module) {
    return module == nullptr ? PLATMOD_ERROR_INVALID_PARAMETER : module->state.enter("reconnect", "");
}
extern "C" platmod_error_t platmod_process(platmod_t *module, int64_t timesync_offset_us) {
    return module == nullptr ? PLATMOD_ERROR_INVALID_PARAMETER
                             : module->state.enter("process", describe_all(timesync_offset_us));
}
extern "C" bool platmod_data_in_buffer(platmod_t *module) {
    return module != nullptr && module->state.enter("data_in_buffer", "") != PLATMOD_ERROR_NO_ERROR;
}
extern "C" int platmod_clear_buffers(platmod_t *module) {
    if (module != nullptr) module->state.enter("clear_buffers", "");
    return 0;
}
extern "C" platmod_error_t platmod_get_wait_objects(platmod_t *module, platmod_transports_t *transports) {
    if (module == nullptr || transports == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    const platmod_error_t result = module->state.enter("get_wait_objects", "");
    *transports = result == PLATMOD_ERROR_NO_ERROR ? module->state.transports() : platmod_transports_t{};
    return result;
}
extern "C" void platmod_release_wait_objects(platmod_t *module) {
    if (module != nullptr) module->state.enter("release_wait_objects", "");
}
// A wait that holds nothing: the connection and data signal of the transports set, each look.
extern "C" bool platmod_zvp_watch_tracker(platmod_t *module, platmod_transports_t *transports) {
    *transports = {};
    if (module == nullptr || module->state.enter("watch_tracker", "") != PLATMOD_ERROR_NO_ERROR) return false;
    const platmod_transports_t set = module->state.transports();
    transports->tracker_client = set.tracker_client;
    transports->packet_signal = set.packet_signal;
    return set.tracker_client != nullptr;
}
extern "C" transport_wait_object_t *platmod_zvp_watch_service(platmod_t *module) {
    if (module == nullptr || module->state.enter("watch_service", "") != PLATMOD_ERROR_NO_ERROR) return nullptr;
    return module->state.transports().service_wait_object;
}
extern "C" void platmod_zvp_unwatch_service(platmod_t *module) {
    if (module != nullptr) module->state.enter("unwatch_service", "");
}
// The fake answers every clock read it answers at all: none goes unanswered behind a held
// connection.
extern "C" bool platmod_zvp_take_timesync_unanswered(platmod_t *) { return false; }

// The fake's rings are its test's: each processing call stands for records taken in.
extern "C" uint32_t platmod_zvp_inflow(platmod_t *module) {
    return module == nullptr ? 0 : uint32_t(module->state.count("process"));
}

// The fake reads no connection of its own: the count is what its test stored as "pieces_read".
extern "C" uint32_t platmod_zvp_pieces_read(platmod_t *module) {
    if (module == nullptr) return 0;
    uint32_t pieces = 0;
    const std::vector<uint8_t> stored = module->state.value_of("pieces_read", sizeof pieces);
    std::memcpy(&pieces, stored.data(), sizeof pieces);
    return pieces;
}

// A call on the tracker, while the test sets a failure for "tracker_called".
extern "C" bool platmod_zvp_tracker_called(platmod_t *module) {
    return module != nullptr && module->state.enter("tracker_called", "") != PLATMOD_ERROR_NO_ERROR;
}

// The fake's waits have the test's data signal alone.
extern "C" bool platmod_zvp_watch_data(platmod_t *, transport_signal_t *) { return false; }
extern "C" void platmod_zvp_unwatch_data(platmod_t *, transport_signal_t *) {}

extern "C" void platmod_zvp_raise_data_signal(platmod_t *module) {
    if (module == nullptr || module->state.enter("raise_data_signal", "") != PLATMOD_ERROR_NO_ERROR) return;
    if (transport_signal_t *signal = module->state.transports().packet_signal) transport_signal_raise(signal);
}
#endif

// ==== Device operations ====

#define FAKE_ENTER(function, ...)                                                                  \
    if (module == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;                                 \
    fake_platmod::module &fake = module->state;                                                    \
    platmod_error_t result = fake.enter(std::string(#function).substr(prefix_length), describe_all(__VA_ARGS__))

// A subscribe stores its subscriber when its result is success; an unsubscribe drops it.
#define FAKE_SUBSCRIPTION(function, key, callback_type, first)                                     \
    extern "C" platmod_error_t function##_subscribe(platmod_t *module, platmod_device_handle_t device, \
                                                    callback_type callback, void *user) {         \
        FAKE_ENTER(function##_subscribe, device, reinterpret_cast<void *>(callback), user);        \
        if (result != PLATMOD_ERROR_NO_ERROR) return result;                                       \
        fake.store(key, reinterpret_cast<void *>(callback), user);                                  \
        if (callback != nullptr && fake.first_value()) first;                                      \
        return result;                                                                              \
    }                                                                                               \
    extern "C" platmod_error_t function##_unsubscribe(platmod_t *module, platmod_device_handle_t device) { \
        FAKE_ENTER(function##_unsubscribe, device);                                                 \
        if (result == PLATMOD_ERROR_NO_ERROR) fake.clear(key);                                      \
        return result;                                                                              \
    }

#define FIRST_VALUE(key) call_value(reinterpret_cast<void *>(callback), u32_of(fake.value_of(key, 4)), user)
#define FIRST_RECORD(key, type)                                                                    \
    do {                                                                                            \
        type record{};                                                                              \
        std::vector<uint8_t> bytes = fake.value_of(key, sizeof record);                            \
        std::memcpy(&record, bytes.data(), sizeof record);                                          \
        callback(&record, user);                                                                    \
    } while (0)
#define NO_FIRST (void)0

FAKE_SUBSCRIPTION(platmod_property_display_area, "display_area", platmod_display_area_callback_t,
                  FIRST_RECORD("display_area", platmod_display_area_t))
FAKE_SUBSCRIPTION(platmod_property_track_box, "track_box", platmod_track_box_callback_t,
                  FIRST_RECORD("track_box", platmod_track_box_t))
FAKE_SUBSCRIPTION(platmod_property_device_paused, "device_paused", platmod_value_callback_t, FIRST_VALUE("device_paused"))
FAKE_SUBSCRIPTION(platmod_property_calibration_active, "calibration_active", platmod_value_callback_t,
                  FIRST_VALUE("calibration_active"))
FAKE_SUBSCRIPTION(platmod_property_calibration_id, "calibration_id", platmod_value_callback_t,
                  FIRST_VALUE("calibration_id"))
FAKE_SUBSCRIPTION(platmod_property_power_save_active, "power_save_active", platmod_value_callback_t,
                  FIRST_VALUE("power_save_active"))
FAKE_SUBSCRIPTION(platmod_property_enabled_eye, "enabled_eye", platmod_value_callback_t, FIRST_VALUE("enabled_eye"))
FAKE_SUBSCRIPTION(platmod_property_exclusive_mode, "exclusive_mode", platmod_value_callback_t,
                  FIRST_VALUE("exclusive_mode"))
FAKE_SUBSCRIPTION(platmod_property_face_id_status, "face_id_status", platmod_face_id_state_callback_t,
                  do {
                      uint32_t value = u32_of(fake.value_of("face_id_parameters", 4));
                      callback(u32_of(fake.value_of("face_id_status", 4)), &value, user);
                  } while (0))
FAKE_SUBSCRIPTION(platmod_property_face_id_parameters, "face_id_parameters", platmod_face_id_parameters_callback_t,
                  do {
                      uint32_t value = u32_of(fake.value_of("face_id_parameters", 4));
                      callback(&value, user);
                  } while (0))

FAKE_SUBSCRIPTION(platmod_stream_gaze_point, "gaze_point", platmod_stream_gaze_point_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_stream_gaze_origin, "gaze_origin", platmod_stream_gaze_origin_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_stream_eye_position_normalized, "eye_position_normalized",
                  platmod_stream_eye_position_normalized_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_stream_advanced_gaze, "advanced_gaze", platmod_stream_advanced_gaze_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_stream_user_presence, "user_presence", platmod_stream_user_presence_callback_t,
                  FIRST_RECORD("user_presence", platmod_stream_user_presence_t))
FAKE_SUBSCRIPTION(platmod_stream_head_pose, "head_pose", platmod_stream_head_pose_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_stream_low_freq_head_position, "low_freq_head_position",
                  platmod_stream_low_frequency_head_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_stream_low_freq_head_rotation, "low_freq_head_rotation",
                  platmod_stream_low_frequency_head_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_stream_multiple_faces_position, "multiple_faces_position",
                  platmod_stream_multiple_faces_position_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_stream_image_collection, "image_collection", platmod_stream_image_collection_callback_t,
                  NO_FIRST)
FAKE_SUBSCRIPTION(platmod_stream_wearable_limited_image, "wearable_limited_image",
                  platmod_stream_wearable_limited_image_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_stream_diagnostics_image, "diagnostics_image", platmod_stream_diagnostics_image_callback_t,
                  NO_FIRST)
FAKE_SUBSCRIPTION(platmod_stream_secondary_camera_image, "secondary_camera_image",
                  platmod_stream_secondary_camera_image_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_stream_wearable_foveated_gaze, "wearable_foveated_gaze",
                  platmod_stream_wearable_foveated_gaze_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_compound_stream_wearable, "wearable", platmod_compound_stream_wearable_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_compound_stream_user_position_guide, "user_position_guide",
                  platmod_compound_stream_user_position_guide_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_compound_stream_wearable_consumer, "wearable_consumer",
                  platmod_compound_stream_wearable_consumer_callback_t, NO_FIRST)
FAKE_SUBSCRIPTION(platmod_compound_stream_wearable_advanced, "wearable_advanced",
                  platmod_compound_stream_wearable_advanced_callback_t, NO_FIRST)

extern "C" platmod_error_t platmod_stream_custom_subscribe(platmod_t *module, platmod_device_handle_t device,
                                                           uint32_t custom_stream_id,
                                                           platmod_stream_custom_callback_t callback, void *user) {
    FAKE_ENTER(platmod_stream_custom_subscribe, device, custom_stream_id, reinterpret_cast<void *>(callback), user);
    if (result == PLATMOD_ERROR_NO_ERROR) {
        fake.store("custom:" + std::to_string(custom_stream_id), reinterpret_cast<void *>(callback), user);
    }
    return result;
}

extern "C" platmod_error_t platmod_stream_custom_unsubscribe(platmod_t *module, platmod_device_handle_t device,
                                                             uint32_t custom_stream_id) {
    FAKE_ENTER(platmod_stream_custom_unsubscribe, device, custom_stream_id);
    if (result == PLATMOD_ERROR_NO_ERROR) fake.clear("custom:" + std::to_string(custom_stream_id));
    return result;
}

// Gets write the stored value (zero when none) on success; sets store what they were given.
#define FAKE_GET(function, key, out_type)                                                          \
    extern "C" platmod_error_t function(platmod_t *module, platmod_device_handle_t device, out_type *out) { \
        FAKE_ENTER(function, device, static_cast<void *>(out));                                    \
        if (out == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;                                 \
        if (result == PLATMOD_ERROR_NO_ERROR) {                                                     \
            std::vector<uint8_t> bytes = fake.value_of(key, sizeof *out);                          \
            std::memcpy(static_cast<void *>(out), bytes.data(), sizeof *out);                      \
        }                                                                                           \
        return result;                                                                              \
    }
#define FAKE_SET(function, key, value_type)                                                        \
    extern "C" platmod_error_t function(platmod_t *module, platmod_device_handle_t device, value_type value) { \
        FAKE_ENTER(function, device, value);                                                        \
        if (result == PLATMOD_ERROR_NO_ERROR) fake.set_value(key, value);                           \
        return result;                                                                              \
    }
#define FAKE_SET_RECORD(function, key, record_type)                                                \
    extern "C" platmod_error_t function(platmod_t *module, platmod_device_handle_t device, const record_type *value) { \
        FAKE_ENTER(function, device, static_cast<const void *>(value));                            \
        if (value == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;                               \
        if (result == PLATMOD_ERROR_NO_ERROR) fake.set_value(key, *value);                          \
        return result;                                                                              \
    }

FAKE_GET(platmod_property_display_area_get, "display_area", platmod_display_area_t)
FAKE_SET_RECORD(platmod_property_display_area_set, "display_area", platmod_display_area_t)
FAKE_GET(platmod_property_track_box_get, "track_box", platmod_track_box_t)
FAKE_GET(platmod_property_device_paused_get, "device_paused", platmod_bool_t)
FAKE_SET(platmod_property_device_paused_set, "device_paused", int)
FAKE_GET(platmod_property_lens_configuration_get, "lens_configuration", platmod_lens_configuration_t)
FAKE_SET_RECORD(platmod_property_lens_configuration_set, "lens_configuration", platmod_lens_configuration_t)
FAKE_GET(platmod_property_calibration_active_get, "calibration_active", platmod_bool_t)
FAKE_GET(platmod_property_calibration_id_get, "calibration_id", uint32_t)
FAKE_GET(platmod_property_remote_wake_active_get, "remote_wake_active", int)
FAKE_SET(platmod_property_remote_wake_active_set, "remote_wake_active", int)
FAKE_GET(platmod_property_power_save_active_get, "power_save_active", platmod_bool_t)
FAKE_SET(platmod_property_power_save_active_set, "power_save_active", int)
FAKE_GET(platmod_property_advanced_gaze_output_frequency_get, "advanced_gaze_output_frequency", float)
FAKE_SET(platmod_property_advanced_gaze_output_frequency_set, "advanced_gaze_output_frequency", float)
FAKE_GET(platmod_property_hardware_configuration_get, "hardware_configuration", platmod_hardware_configuration_t)
FAKE_GET(platmod_property_enabled_eye_get, "enabled_eye", platmod_enabled_eye_t)
FAKE_SET(platmod_property_enabled_eye_set, "enabled_eye", platmod_enabled_eye_t)
FAKE_GET(platmod_property_exclusive_mode_get, "exclusive_mode", platmod_bool_t)
FAKE_GET(platmod_property_wake_display_on_presence_get, "wake_display_on_presence", int)
FAKE_SET(platmod_property_wake_display_on_presence_set, "wake_display_on_presence", int)
FAKE_GET(platmod_property_face_id_status_get, "face_id_status", uint32_t)
FAKE_GET(platmod_property_face_id_parameters_get, "face_id_parameters", uint32_t)
FAKE_SET_RECORD(platmod_property_face_id_parameters_set, "face_id_parameters", uint32_t)

extern "C" platmod_error_t platmod_property_device_name_get(platmod_t *module, platmod_device_handle_t device,
                                                            char name[PLATMOD_DEVICE_NAME_SIZE]) {
    FAKE_ENTER(platmod_property_device_name_get, device, static_cast<void *>(name));
    if (name == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (result == PLATMOD_ERROR_NO_ERROR) {
        std::vector<uint8_t> bytes = fake.value_of("device_name", PLATMOD_DEVICE_NAME_SIZE);
        std::memcpy(name, bytes.data(), PLATMOD_DEVICE_NAME_SIZE);
        name[PLATMOD_DEVICE_NAME_SIZE - 1] = '\0';
    }
    return result;
}

extern "C" platmod_error_t platmod_property_device_name_set(platmod_t *module, platmod_device_handle_t device,
                                                            const char *name) {
    FAKE_ENTER(platmod_property_device_name_set, device, name);
    return result;
}

extern "C" platmod_error_t platmod_property_advanced_gaze_output_frequency_enumerate(
    platmod_t *module, platmod_device_handle_t device, platmod_frequency_receiver_t receiver, void *user) {
    FAKE_ENTER(platmod_property_advanced_gaze_output_frequency_enumerate, device,
               reinterpret_cast<void *>(receiver), user);
    if (receiver == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (result == PLATMOD_ERROR_NO_ERROR) {
        for (float frequency : fake.frequencies()) receiver(frequency, user);
    }
    return result;
}

// ==== Commands ====

#define FAKE_COMMAND(function, ...)                                                                \
    {                                                                                               \
        FAKE_ENTER(function, device, ##__VA_ARGS__);                                                \
        return result;                                                                              \
    }

extern "C" platmod_error_t platmod_command_calibration_start(platmod_t *module, platmod_device_handle_t device)
    FAKE_COMMAND(platmod_command_calibration_start)
extern "C" platmod_error_t platmod_command_calibration_stop(platmod_t *module, platmod_device_handle_t device)
    FAKE_COMMAND(platmod_command_calibration_stop)
extern "C" platmod_error_t platmod_command_calibration_clear(platmod_t *module, platmod_device_handle_t device)
    FAKE_COMMAND(platmod_command_calibration_clear)
extern "C" platmod_error_t platmod_command_calibration_compute_and_apply(platmod_t *module,
                                                                         platmod_device_handle_t device)
    FAKE_COMMAND(platmod_command_calibration_compute_and_apply)
extern "C" platmod_error_t platmod_command_calibration_collect_data_2d(platmod_t *module,
                                                                       platmod_device_handle_t device, float x, float y)
    FAKE_COMMAND(platmod_command_calibration_collect_data_2d, x, y)
extern "C" platmod_error_t platmod_command_calibration_discard_data_2d(platmod_t *module,
                                                                       platmod_device_handle_t device, float x, float y)
    FAKE_COMMAND(platmod_command_calibration_discard_data_2d, x, y)
extern "C" platmod_error_t platmod_command_calibration_collect_data_3d(platmod_t *module,
                                                                       platmod_device_handle_t device, float x,
                                                                       float y, float z)
    FAKE_COMMAND(platmod_command_calibration_collect_data_3d, x, y, z)
extern "C" platmod_error_t platmod_command_calibration_discard_data_3d(platmod_t *module,
                                                                       platmod_device_handle_t device, float x,
                                                                       float y, float z)
    FAKE_COMMAND(platmod_command_calibration_discard_data_3d, x, y, z)
extern "C" platmod_error_t platmod_command_calibration_apply(platmod_t *module, platmod_device_handle_t device,
                                                             const void *data, uint32_t size)
    FAKE_COMMAND(platmod_command_calibration_apply, data, size)
extern "C" platmod_error_t platmod_command_face_id_enroll_clear(platmod_t *module, platmod_device_handle_t device,
                                                                const uint32_t *value)
    FAKE_COMMAND(platmod_command_face_id_enroll_clear, value)

extern "C" platmod_error_t platmod_command_face_id_enroll(platmod_t *module, platmod_device_handle_t device,
                                                          const uint32_t *value, uint32_t *status) {
    FAKE_ENTER(platmod_command_face_id_enroll, device, value, static_cast<void *>(status));
    if (result == PLATMOD_ERROR_NO_ERROR && status != nullptr) *status = u32_of(fake.value_of("face_id_enroll", 4));
    return result;
}

namespace {

// Bytes, nothing (size 0) or no call at all, as the command's answer says.
template <typename Receiver>
void feed_bytes(fake_platmod::module &fake, const std::string &command, Receiver receiver, void *user) {
    fake_platmod::answer a = fake.answer_for(command);
    switch (a.kind) {
    case fake_platmod::answer_kind::nothing:
        return;
    case fake_platmod::answer_kind::empty:
        receiver(nullptr, 0, user);
        return;
    default:
        receiver(a.bytes.data(), uint32_t(a.bytes.size()), user);
    }
}

uint32_t entries_of(const fake_platmod::answer &a) {
    switch (a.kind) {
    case fake_platmod::answer_kind::empty: return 0;
    case fake_platmod::answer_kind::overflow: return 40;
    default: return a.entries;
    }
}

} // namespace

extern "C" platmod_error_t platmod_command_calibration_retrieve(platmod_t *module, platmod_device_handle_t device,
                                                                platmod_calibration_data_receiver_t receiver,
                                                                void *user) {
    FAKE_ENTER(platmod_command_calibration_retrieve, device, reinterpret_cast<void *>(receiver), user);
    if (receiver == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (result == PLATMOD_ERROR_NO_ERROR) feed_bytes(fake, "calibration_retrieve", receiver, user);
    return result;
}

extern "C" platmod_error_t platmod_command_custom_command(platmod_t *module, platmod_device_handle_t device,
                                                          uint32_t custom_command_id, const void *data, uint32_t size,
                                                          platmod_custom_command_receiver_t receiver, void *user) {
    FAKE_ENTER(platmod_command_custom_command, device, custom_command_id, data, size,
               reinterpret_cast<void *>(receiver), user);
    if (receiver == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (result == PLATMOD_ERROR_NO_ERROR) feed_bytes(fake, "custom_command", receiver, user);
    return result;
}

extern "C" platmod_error_t platmod_command_timestamp_get(platmod_t *module, platmod_device_handle_t device,
                                                         int64_t *timestamp_us) {
    FAKE_ENTER(platmod_command_timestamp_get, device, static_cast<void *>(timestamp_us));
    if (timestamp_us == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (result == PLATMOD_ERROR_NO_ERROR) *timestamp_us = fake.timestamp();
    return result;
}

extern "C" platmod_error_t platmod_command_log_files_retrieve(platmod_t *module, platmod_device_handle_t device,
                                                              platmod_log_files_receiver_t receiver, void *user) {
    FAKE_ENTER(platmod_command_log_files_retrieve, device, reinterpret_cast<void *>(receiver), user);
    if (receiver == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (result != PLATMOD_ERROR_NO_ERROR) return result;
    fake_platmod::answer a = fake.answer_for("log_files_retrieve");
    if (a.kind == fake_platmod::answer_kind::nothing) return result;
    std::vector<platmod_log_file_t> files(entries_of(a));
    for (size_t i = 0; i < files.size(); ++i) {
        std::snprintf(files[i].name, sizeof files[i].name, "log%zu.txt", i);
        files[i].data = a.bytes.data();
        files[i].size = a.bytes.size();
    }
    platmod_log_file_list_t list{uint32_t(files.size()), files.data()};
    receiver(&list, user);
    return result;
}

extern "C" platmod_error_t platmod_command_diagnostic_images_retrieve(platmod_t *module,
                                                                      platmod_device_handle_t device,
                                                                      platmod_diagnostic_images_receiver_t receiver,
                                                                      void *user) {
    FAKE_ENTER(platmod_command_diagnostic_images_retrieve, device, reinterpret_cast<void *>(receiver), user);
    if (receiver == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (result != PLATMOD_ERROR_NO_ERROR) return result;
    fake_platmod::answer a = fake.answer_for("diagnostic_images_retrieve");
    if (a.kind == fake_platmod::answer_kind::nothing) return result;
    std::vector<platmod_diagnostic_image_t> images(entries_of(a));
    for (size_t i = 0; i < images.size(); ++i) {
        images[i].size = uint32_t(a.bytes.size());
        images[i].data = a.bytes.data();
        std::snprintf(images[i].type, sizeof images[i].type, "raw");
    }
    platmod_diagnostic_image_list_t list{uint32_t(images.size()), images.data()};
    receiver(&list, user);
    return result;
}

#if PLATMOD_API_VERSION == PLATMOD_API_VERSION_CLIENT
// ==== Legacy extras ====

namespace {

constexpr size_t zvp_prefix_length = sizeof "platmod_" - 1;

#define ZVP_ENTER(function, ...)                                                                   \
    if (module == nullptr) return QIVRA_ERROR_INVALID_PARAMETER;                                   \
    fake_platmod::module &fake = module->state;                                                    \
    const auto result = static_cast<qivra_error_t>(                                                \
        fake.enter(std::string(#function).substr(zvp_prefix_length), describe_all(__VA_ARGS__)));  \
    const std::string key = std::string(#function).substr(zvp_prefix_length)

// Writes `size` bytes of the stored value of `key` to `out` on success.
void fill(fake_platmod::module &fake, const std::string &key, qivra_error_t result, void *out, size_t size) {
    if (result != QIVRA_ERROR_NO_ERROR || out == nullptr) return;
    std::vector<uint8_t> bytes = fake.value_of(key, size);
    std::memcpy(out, bytes.data(), size);
}

// Hands the receiver one record of the stored value on success.
template <typename R, typename Receiver>
void hand(fake_platmod::module &fake, const std::string &key, qivra_error_t result, Receiver receiver, void *user) {
    if (result != QIVRA_ERROR_NO_ERROR || receiver == nullptr) return;
    R record{};
    fill(fake, key, result, &record, sizeof record);
    receiver(&record, user);
}

} // namespace

#define ZVP_SUBSCRIPTION(stream, callback_type)                                                    \
    extern "C" qivra_error_t platmod_zvp_##stream##_subscribe(platmod_t *module, callback_type callback, \
                                                              void *user_data) {                  \
        ZVP_ENTER(platmod_zvp_##stream##_subscribe, reinterpret_cast<void *>(callback), user_data); \
        (void)key;                                                                                  \
        if (result == QIVRA_ERROR_NO_ERROR) fake.store("zvp_" #stream, reinterpret_cast<void *>(callback), user_data); \
        return result;                                                                              \
    }                                                                                               \
    extern "C" qivra_error_t platmod_zvp_##stream##_unsubscribe(platmod_t *module) {                \
        ZVP_ENTER(platmod_zvp_##stream##_unsubscribe);                                              \
        (void)key;                                                                                  \
        if (result == QIVRA_ERROR_NO_ERROR) fake.clear("zvp_" #stream);                             \
        return result;                                                                              \
    }

ZVP_SUBSCRIPTION(digital_syncport, qivra_digital_syncport_callback_t)
ZVP_SUBSCRIPTION(gaze_raw, qivra_gaze_raw_callback_t)
ZVP_SUBSCRIPTION(foveated_rendering_gaze_point, qivra_foveated_rendering_gaze_point_callback_t)
ZVP_SUBSCRIPTION(image, qivra_image_callback_t)
ZVP_SUBSCRIPTION(clean_ir, qivra_clean_ir_image_callback_t)
ZVP_SUBSCRIPTION(notifications, qivra_notifications_callback_t)

// One output of `size` bytes filled from the stored value.
#define ZVP_OUTPUT(name, type, size)                                                               \
    extern "C" qivra_error_t platmod_zvp_##name(platmod_t *module, type out) {                     \
        ZVP_ENTER(platmod_zvp_##name, static_cast<const void *>(out));                             \
        fill(fake, key, result, out, size);                                                        \
        return result;                                                                              \
    }

ZVP_OUTPUT(get_track_box, qivra_track_box_t *, sizeof(qivra_track_box_t))
ZVP_OUTPUT(get_state_fault, char *, PLATMOD_ZVP_STATE_TEXT_SIZE)
ZVP_OUTPUT(get_state_warning, char *, PLATMOD_ZVP_STATE_TEXT_SIZE)
ZVP_OUTPUT(capability_supported_calibration_per_eye, qivra_supported_t *, sizeof(qivra_supported_t))
ZVP_OUTPUT(capability_supported_face_type, qivra_supported_t *, sizeof(qivra_supported_t))
ZVP_OUTPUT(capability_supported_combined_gaze_vr, qivra_supported_t *, sizeof(qivra_supported_t))
ZVP_OUTPUT(internal_capability_supported_eyeball_center, qivra_supported_t *, sizeof(qivra_supported_t))
ZVP_OUTPUT(stream_supported_digital_syncport, qivra_supported_t *, sizeof(qivra_supported_t))
ZVP_OUTPUT(calibration_compute_and_apply_per_eye, qivra_enabled_eye_t *, sizeof(qivra_enabled_eye_t))
ZVP_OUTPUT(get_illumination_mode, char *, PLATMOD_ZVP_NAME_SIZE)
ZVP_OUTPUT(get_face_type, char *, PLATMOD_ZVP_NAME_SIZE)
ZVP_OUTPUT(get_gaze_hid_enabled, qivra_gaze_hid_t *, sizeof(qivra_gaze_hid_t))
ZVP_OUTPUT(get_display_info, qivra_display_info_t *, sizeof(qivra_display_info_t))

// One input, only recorded.
#define ZVP_INPUT(name, type)                                                                      \
    extern "C" qivra_error_t platmod_zvp_##name(platmod_t *module, type value) {                    \
        ZVP_ENTER(platmod_zvp_##name, value);                                                      \
        return result;                                                                              \
    }

ZVP_INPUT(set_illumination_mode, const char *)
ZVP_INPUT(set_face_type, const char *)
ZVP_INPUT(enable_extension, int32_t)

// A list of names: "Default" alone on success.
#define ZVP_NAMES(name)                                                                            \
    extern "C" qivra_error_t platmod_zvp_##name(platmod_t *module, qivra_name_receiver_t receiver,  \
                                                void *user_data) {                                 \
        ZVP_ENTER(platmod_zvp_##name, reinterpret_cast<void *>(receiver), user_data);              \
        if (result == QIVRA_ERROR_NO_ERROR && receiver) receiver("Default", user_data);            \
        return result;                                                                              \
    }

ZVP_NAMES(enumerate_illumination_modes)
ZVP_NAMES(enumerate_face_types)

// A list of records: one record, filled from the stored value, on success.
#define ZVP_RECORDS(name, receiver_type, record_type)                                              \
    extern "C" qivra_error_t platmod_zvp_##name(platmod_t *module, receiver_type receiver, void *user_data) { \
        ZVP_ENTER(platmod_zvp_##name, reinterpret_cast<void *>(receiver), user_data);              \
        hand<record_type>(fake, key, result, receiver, user_data);                                 \
        return result;                                                                              \
    }

ZVP_RECORDS(enumerate_stream_types, qivra_stream_type_receiver_t, qivra_stream_type_t)
ZVP_RECORDS(enumerate_extensions, qivra_extension_receiver_t, qivra_extension_t)
ZVP_RECORDS(enumerate_enabled_extensions, qivra_extension_receiver_t, qivra_extension_t)

extern "C" bool platmod_zvp_supports_stream(platmod_t *module, uint32_t stream_id) {
    if (module == nullptr) return false;
    module->state.enter("zvp_supports_stream", describe_all(stream_id));
    return module->state.supports(stream_id);
}

extern "C" qivra_error_t platmod_zvp_calibration_collect_data_per_eye_2d(platmod_t *module, float x, float y,
                                                                         qivra_enabled_eye_t eye,
                                                                         qivra_enabled_eye_t *collected_eyes) {
    ZVP_ENTER(platmod_zvp_calibration_collect_data_per_eye_2d, x, y, int(eye), static_cast<void *>(collected_eyes));
    fill(fake, key, result, collected_eyes, sizeof *collected_eyes);
    return result;
}

extern "C" qivra_error_t platmod_zvp_calibration_discard_data_per_eye_2d(platmod_t *module, float x, float y,
                                                                         qivra_enabled_eye_t eye) {
    ZVP_ENTER(platmod_zvp_calibration_discard_data_per_eye_2d, x, y, int(eye));
    return result;
}

extern "C" qivra_error_t platmod_zvp_enumerate_stream_type_columns(platmod_t *module, qivra_stream_id_t stream,
                                                                   qivra_stream_type_column_receiver_t receiver,
                                                                   void *user_data) {
    ZVP_ENTER(platmod_zvp_enumerate_stream_type_columns, int(stream), reinterpret_cast<void *>(receiver), user_data);
    hand<qivra_stream_type_column_t>(fake, key, result, receiver, user_data);
    return result;
}

extern "C" qivra_error_t platmod_zvp_diagnostics_dump_images(platmod_t *module, int32_t image_count,
                                                             int32_t delay_ms) {
    ZVP_ENTER(platmod_zvp_diagnostics_dump_images, image_count, delay_ms);
    return result;
}

extern "C" qivra_error_t platmod_zvp_diagnostics_get_data(platmod_t *module, int32_t data_id,
                                                          qivra_data_receiver_t receiver, void *user_data) {
    ZVP_ENTER(platmod_zvp_diagnostics_get_data, data_id, reinterpret_cast<void *>(receiver), user_data);
    if (result == QIVRA_ERROR_NO_ERROR && receiver) {
        std::vector<uint8_t> bytes = fake.value_of(key, 4);
        receiver(bytes.data(), uint32_t(bytes.size()), user_data);
    }
    return result;
}

extern "C" qivra_error_t platmod_zvp_get_configuration_key(platmod_t *module, unsigned char *configuration_key,
                                                           const char *key_name) {
    ZVP_ENTER(platmod_zvp_get_configuration_key, static_cast<void *>(configuration_key), key_name);
    fill(fake, key, result, configuration_key, PLATMOD_ZVP_CONFIGURATION_KEY_SIZE);
    return result;
}

extern "C" qivra_error_t platmod_zvp_send_statistics(platmod_t *module, const char *first, const char *second) {
    ZVP_ENTER(platmod_zvp_send_statistics, first, second);
    return result;
}
#endif
