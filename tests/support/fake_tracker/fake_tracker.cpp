// Fake tracker object: answers from its device's script, logs every call, fires callbacks on its
// own thread.
#include "tests/support/fake_tracker/fake_tracker.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <new>
#include <thread>

#include "runtime/tracker/tracker_class.h"

namespace fake_tracker {

namespace {

// The name of the C pair that starts or stops `stream`, as the script counts and fails calls.
const char *pair_name(tracker_stream_id_t stream, bool start) {
    // Each stream id is paired with the names its start and stop are logged and scripted under.
    // Tests pass these same strings to set_result, hold, count and similar calls.
    static constexpr struct {
        tracker_stream_id_t stream;
        const char *start;
        const char *stop;
    } pairs[] = {
        {TRACKER_STREAM_GAZE_DATA, "gaze_start", "gaze_stop"},
        {TRACKER_STREAM_PRESENCE, "presence_start", "presence_stop"},
        {TRACKER_STREAM_IMAGE, "image_start", "image_stop"},
        {TRACKER_STREAM_CLEAN_IR, "clean_ir_start", "clean_ir_stop"},
        {TRACKER_STREAM_WEARABLE, "wearable_start", "wearable_stop"},
        {TRACKER_STREAM_DIAGNOSTICS_IMAGE, "diagnostics_image_start", "diagnostics_image_stop"},
        {TRACKER_STREAM_DIGITAL_SYNCPORT, "digital_syncport_data_start", "digital_syncport_data_stop"},
        {TRACKER_STREAM_IMAGE_COLLECTION, "image_collection_start", "image_collection_stop"},
        {TRACKER_STREAM_WEARABLE_LIMITED_IMAGE, "wearable_limited_image_start", "wearable_limited_image_stop"},
        {TRACKER_STREAM_CUSTOM, "custom_stream_start", "custom_stream_stop"},
        {TRACKER_STREAM_WEARABLE_FOVEATED, "wearable_foveated_start", "wearable_foveated_stop"},
    };
    // The first entry whose stream matches wins. For example, TRACKER_STREAM_PRESENCE with start
    // false gives "presence_stop".
    for (const auto &p : pairs)
        if (p.stream == stream) return start ? p.start : p.stop;
    // A stream not in the table falls back to these generic names. A test scripting a result for
    // such a stream must use "stream_start" or "stream_stop".
    return start ? "stream_start" : "stream_stop";
}

// The registry keeps scripts by device URL and shares them with the objects built for that URL. A
// script therefore outlives any one object, and a second object for the same URL sees the same
// results, holds and log.
std::mutex g_registry_lock; // guards g_scripts
std::map<std::string, std::shared_ptr<device_script>> g_scripts;

// strncpy alone leaves no terminator when `from` fills the buffer, so the last byte is always
// forced to zero. A longer text is cut to size - 1 characters, and a shorter one is zero-padded.
void copy_text(char *to, size_t size, const char *from) {
    std::strncpy(to, from, size - 1);
    to[size - 1] = '\0';
}

}  // namespace

// Builds a desk-style profile from fixed texts, the given serial, gaze and presence streams, and
// computed geometry. Every field not set here keeps the profile's default.
profile desk_profile(const char *serial) {
    profile p;
    copy_text(p.info.serial_number, sizeof p.info.serial_number, serial);
    copy_text(p.info.model, sizeof p.info.model, "KX9");
    copy_text(p.info.generation, sizeof p.info.generation, "G5");
    copy_text(p.info.firmware_version, sizeof p.info.firmware_version, "2.41.0");
    copy_text(p.properties.integration_type, sizeof p.properties.integration_type, "IS");
    // Marks the integration type as present alongside its text.
    p.properties.integration_type_present = 1;
    p.stream_types = {TRACKER_STREAM_GAZE_DATA, TRACKER_STREAM_PRESENCE};
    // Each display corner is {i, i + 0.5, i + 0.25}, so corner 1 is {1, 1.5, 1.25}.
    for (int i = 0; i < 3; ++i) p.display_area.corner[i] = {float(i), float(i) + 0.5f, float(i) + 0.25f};
    // Each track box corner is {i, -i, 1}, so corner 3 is {3, -3, 1}.
    for (int i = 0; i < 8; ++i) p.track_box.corner[i] = {float(i), -float(i), 1.0f};
    return p;
}

// The tracker object built in the caller's memory.
class object final : public tracker_t {
public:
    // tracker_create builds this object by placement new in the caller's memory. It reaches its
    // device's shared script from then on.
    explicit object(std::shared_ptr<device_script> s) : script_(std::move(s)) {}
    // Stopping the thread here also covers objects that never reached terminate. A thread that
    // terminate already joined is skipped, because it is no longer joinable.
    ~object() override { stop_thread(); }

    // Queues a task for this object's thread. The lock is dropped before notifying, and run
    // executes tasks one at a time in the order posted.
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> g(tasks_lock_);
            tasks_.push_back(std::move(task));
        }
        tasks_cv_.notify_all();
    }

    // This is the config copied by initialize. fire reads the callback slots and their user
    // pointer from it on the object's thread.
    const tracker_config_t &config() const { return config_; }

    tracker_error_t initialize(const tracker_config_t *config, const tracker_custom_alloc_t *, const tracker_log_handler_t *,
                               tracker_after_connect_fn after_connect, void *after_connect_user) override;
    tracker_error_t terminate() override;
    // As the real tracker: a call held at a gate ends now, and later calls fail without waiting.
    tracker_error_t cancel() override;

    // Like every out-based getter, the scripted step runs with a profile snapshot. The output is
    // written only when the step succeeds, so on a failed or cancelled call it stays untouched.
    tracker_error_t get_device_info(tracker_device_info_t *info) override {
        return out("get_device_info", [&](const profile &p) { *info = p.info; });
    }
    tracker_error_t get_device_properties(tracker_device_properties_t *properties) override {
        return out("get_device_properties", [&](const profile &p) { *properties = p.properties; });
    }
    tracker_error_t get_device_status(tracker_device_status_t *status) override {
        return out("get_device_status", [&](const profile &p) { *status = p.status; });
    }
    tracker_error_t get_capabilities(tracker_capabilities_t *c) override {
        return out("get_capabilities", [&](const profile &p) { *c = p.capabilities; });
    }
    tracker_error_t get_capabilities_all(tracker_capabilities_t *c) override {
        return out("get_capabilities_all", [&](const profile &p) { *c = p.capabilities; });
    }
    tracker_error_t get_device_protocol_version(unsigned int *version) override {
        // The version is a constant here, not read from the profile, but the call is still logged
        // and can still be failed by the script.
        return out("get_device_protocol_version", [&](const profile &) { *version = 0x10008; });
    }
    // On success the receiver gets one zeroed record per stream id, in profile order, with only
    // the id set. A null receiver is skipped, but the call is still logged and its result
    // returned.
    tracker_error_t enumerate_stream_types(tracker_stream_type_receiver receiver, void *user) override {
        profile p;
        const tracker_error_t e = step("enumerate_stream_types", &p);
        if (e == TRACKER_ERROR_NO_ERROR && receiver)
            for (tracker_stream_id_t id : p.stream_types) {
                tracker_stream_type_t t{};
                t.id = id;
                receiver(&t, user);
            }
        return e;
    }
    tracker_error_t get_track_box(tracker_track_box_t *box) override {
        return out("get_track_box", [&](const profile &p) { *box = p.track_box; });
    }
    tracker_error_t get_display_area(tracker_display_area_t *area) override {
        return out("get_display_area", [&](const profile &p) { *area = p.display_area; });
    }
    tracker_error_t set_display_area(const tracker_display_area_t *area) override;
    tracker_error_t display_area_writable(unsigned int *writable) override {
        return out("display_area_writable", [&](const profile &p) { *writable = p.display_area_writable; });
    }
    tracker_error_t get_frequencies_count(unsigned int *count) override {
        return out("get_frequencies_count", [&](const profile &p) { *count = p.frequencies_count; });
    }
    tracker_error_t get_geometry_mounting(tracker_geometry_mounting_t *m) override {
        return out("get_geometry_mounting", [&](const profile &p) { *m = p.geometry_mounting; });
    }
    tracker_error_t calibration_apply(const void *data, unsigned int size) override;
    // The receiver gets the profile's calibration bytes in one call, even when they are empty, in
    // which case it is called with size 0.
    tracker_error_t calibration_retrieve(tracker_data_receiver receiver, void *user) override {
        profile p;
        const tracker_error_t e = step("calibration_retrieve", &p);
        if (e == TRACKER_ERROR_NO_ERROR && receiver)
            receiver(p.calibration.data(), static_cast<uint32_t>(p.calibration.size()), user);
        return e;
    }

    tracker_error_t get_lens_configuration(tracker_lens_configuration_t *lens) override {
        return out("get_lens_configuration", [&](const profile &p) { *lens = p.lens; });
    }
    // The first six floats from point[0].x on are recorded as this call's arguments, readable
    // through args("set_lens_configuration"). `lens` is read before the step, so it must point at
    // a configuration.
    tracker_error_t set_lens_configuration(const tracker_lens_configuration_t *lens) override {
        const auto *f = &lens->point[0].x;
        return step("set_lens_configuration", nullptr, {f[0], f[1], f[2], f[3], f[4], f[5]});
    }
    tracker_error_t get_frequencies(unsigned int *output, unsigned int *paired) override {
        return out("get_frequencies", [&](const profile &p) {
            *output = p.output_frequency;
            *paired = p.paired_frequency;
        });
    }
    // The output frequency is recorded as a double, so 120 is stored as {120.0}.
    tracker_error_t set_frequencies_output(unsigned int output) override {
        return step("set_frequencies_output", nullptr, {double(output)});
    }
    // On success each (output, paired) pair of the profile is handed to the receiver in stored
    // order.
    tracker_error_t enumerate_frequencies(tracker_frequency_pair_receiver receiver, void *user) override {
        return out("enumerate_frequencies", [&](const profile &p) {
            for (const auto &[output, paired] : p.frequencies) receiver(output, paired, user);
        });
    }
    // The 64-byte name is zero-filled first, then at most 64 bytes of the profile name are copied.
    // A shorter name therefore ends in zeros, and a longer one is cut to 64 bytes.
    tracker_error_t get_device_name(char (*name)[64]) override {
        return out("get_device_name", [&](const profile &p) {
            std::memset(*name, 0, sizeof *name);
            std::memcpy(*name, p.device_name.data(), std::min(p.device_name.size(), sizeof *name));
        });
    }
    tracker_error_t hardware_configuration_get(tracker_hardware_configuration_t *hw) override {
        return out("hardware_configuration_get", [&](const profile &p) { *hw = p.hardware; });
    }
    tracker_error_t get_enabled_eye(tracker_enabled_eye_t *eye) override {
        return out("get_enabled_eye", [&](const profile &p) { *eye = p.enabled_eye; });
    }
    tracker_error_t set_enabled_eye(tracker_enabled_eye_t eye) override {
        return step("set_enabled_eye", nullptr, {double(eye)});
    }
    tracker_error_t timestamp_get(uint64_t *us) override {
        return out("timestamp_get", [&](const profile &p) { *us = p.timestamp_us; });
    }
    tracker_error_t send_custom_command(void *data, unsigned int size, tracker_data_receiver receiver,
                                        void *user) override;
    tracker_error_t diagnostics_dump_images(int first, int second) override {
        return step("diagnostics_dump_images", nullptr, {double(first), double(second)});
    }
    // The selector is recorded as the call's argument. It picks that entry from the profile's
    // diagnostics map.
    tracker_error_t diagnostics_get_data(int selector, tracker_data_receiver receiver, void *user) override {
        profile p;
        const tracker_error_t e = step("diagnostics_get_data", &p, {double(selector)});
        if (e != TRACKER_ERROR_NO_ERROR || !receiver) return e;
        auto it = p.diagnostics.find(selector);
        // A selector with no entry hands the receiver this static empty vector, size 0, instead of
        // skipping the receiver. Being static, it stays valid for the reference below.
        static const std::vector<uint8_t> none;
        const auto &bytes = it == p.diagnostics.end() ? none : it->second;
        receiver(bytes.data(), uint32_t(bytes.size()), user);
        return e;
    }

    // The calibration state machine.
    tracker_error_t calibration_start() override { return calibration_step("calibration_start", {}, true); }
    // Each calibration operation is first logged and scripted through step, then checked and moved
    // by the state machine in access::calibration.
    tracker_error_t calibration_stop() override { return calibration_step("calibration_stop", {}); }
    // The point's coordinates are recorded as this call's arguments.
    tracker_error_t calibration_add_point(float x, float y) override {
        return calibration_step("calibration_add_point", {x, y});
    }
    tracker_error_t calibration_add_point_3d(float x, float y, float z) override {
        return calibration_step("calibration_add_point_3d", {x, y, z});
    }
    tracker_error_t calibration_remove_point(float x, float y) override {
        return calibration_step("calibration_remove_point", {x, y});
    }
    tracker_error_t calibration_remove_point_3d(float x, float y, float z) override {
        return calibration_step("calibration_remove_point_3d", {x, y, z});
    }
    tracker_error_t calibration_clear() override { return calibration_step("calibration_clear", {}); }
    tracker_error_t calibration_compute_and_apply() override {
        return calibration_step("calibration_compute_and_apply", {});
    }

    // Stream starts and stops are logged under the name of their C pair (gaze_start, ...).
    tracker_error_t stream_start(tracker_stream_id_t stream) override { return step(pair_name(stream, true)); }
    // Stops use the same table as starts. An unlisted stream logs "stream_stop".
    tracker_error_t stream_stop(tracker_stream_id_t stream) override { return step(pair_name(stream, false)); }

    // Operations the fake only logs and answers with the scripted result.
#define FAKE_OP(name, params) \
    tracker_error_t name params override { return step(#name); }
    // Each generated override ignores its parameters. It returns only the scripted result and
    // writes no output, even on success.
    FAKE_OP(enumerate_stream_type_columns, (tracker_stream_id_t, tracker_stream_column_receiver, void *))
    FAKE_OP(lens_configuration_writable, (unsigned int *))
    FAKE_OP(calibration_start_ex, (tracker_enabled_eye_t))
    FAKE_OP(calibration_add_point_per_eye, (float, float, tracker_enabled_eye_t, tracker_enabled_eye_t *))
    FAKE_OP(calibration_remove_point_per_eye, (float, float, tracker_enabled_eye_t))
    FAKE_OP(calibration_compute_and_apply_per_eye, (tracker_enabled_eye_t *))
    FAKE_OP(timesync, (tracker_timesync_t *))
    FAKE_OP(enumerate_output_frequencies, (tracker_float_receiver, void *))
    FAKE_OP(set_output_frequency, (float))
    FAKE_OP(get_output_frequency, (float *))
    FAKE_OP(set_frequencies, (unsigned int, unsigned int))
    FAKE_OP(set_device_name, (const char *))
    FAKE_OP(get_lowblinkmode, (unsigned int *))
    FAKE_OP(set_lowblinkmode, (unsigned int))
    FAKE_OP(get_illumination_mode, (char (*)[64]))
    FAKE_OP(set_illumination_mode, (const char *))
    FAKE_OP(enumerate_illumination_modes, (tracker_text_receiver, void *))
    FAKE_OP(enumerate_extensions, (tracker_extension_receiver, void *))
    FAKE_OP(enumerate_enabled_extensions, (tracker_extension_receiver, void *))
    FAKE_OP(enable_extension, (unsigned int))
    FAKE_OP(reserved_operation_1, ())
    FAKE_OP(reserved_operation_2, ())
    FAKE_OP(reserved_operation_3, ())
    FAKE_OP(reserved_operation_4, ())
    FAKE_OP(reserved_operation_5, ())
    FAKE_OP(power_save_activate, ())
    FAKE_OP(power_save_deactivate, ())
    FAKE_OP(remote_wake_activate, ())
    FAKE_OP(remote_wake_deactivate, ())
    FAKE_OP(pause_device, ())
    FAKE_OP(resume_device, ())
    FAKE_OP(persistent_file_read, (const char *, tracker_data_receiver, void *))
    FAKE_OP(persistent_file_write, (const char *, void *, unsigned int))
    FAKE_OP(persistent_file_erase, (const char *))
    FAKE_OP(persistent_file_enumerate, (tracker_text_receiver, void *))
    FAKE_OP(get_configuration_key, (unsigned char *, const char *))
#undef FAKE_OP

private:
    // Defaults give no snapshot and no arguments. The arguments replace any recorded for `op`
    // earlier, so args() holds only the latest call's.
    tracker_error_t step(const char *op, profile *snapshot = nullptr, std::vector<double> args = {});
    // `starts` is true only for calibration_start. It tells the state machine which direction the
    // call moves.
    tracker_error_t calibration_step(const char *op, std::vector<double> args, bool starts = false);
    template <class Fill>
    tracker_error_t out(const char *op, Fill fill) {
        profile p;
        const tracker_error_t e = step(op, &p);
        if (e == TRACKER_ERROR_NO_ERROR) fill(p);
        return e;
    }
    void run();
    void stop_thread();

    // The script is shared with the registry and with any other object for the same URL.
    std::shared_ptr<device_script> script_;
    // Zeroed until initialize copies the caller's config, so before that every callback slot is
    // null.
    tracker_config_t config_{};
    std::mutex tasks_lock_; // guards tasks_ and stopping_
    std::condition_variable tasks_cv_;
    std::deque<std::function<void()>> tasks_;
    // Once set, run drains every queued task and then returns.
    bool stopping_ = false;
    std::thread thread_;
    // Makes terminate act once, whether it is reached from a failed initialize or from the owner.
    bool terminated_ = false;
};

// The object changes the script's private state only through these helpers. Each one takes the
// script's lock_.
struct device_script::access {
    // A new object replaces any previous live one and clears cancellation, so an earlier cancel
    // does not fail the new object's calls. Every creation is counted, including ones whose
    // initialize fails.
    static void attach(device_script &s, object *o) {
        std::lock_guard<std::mutex> g(s.lock_);
        s.live_ = o;
        s.cancelled_ = false;
        ++s.created_;
    }
    // Cancellation wakes calls held at a gate and stays in force until the next attach. It applies
    // to the script, not to one object.
    static void cancel(device_script &s) {
        std::lock_guard<std::mutex> g(s.lock_);
        s.cancelled_ = true;
        ++s.cancels_;
        s.changed_.notify_all();
    }
    // hold("destroy") holds an object's end until release("destroy"), cancelled or not: a real
    // tracker's end waits for its own answers (its channels closed) whatever its owner cancelled.
    static void end_gate(device_script &s) {
        // Hold states: 1 means armed, 2 means a call is waiting at the gate, and an absent entry
        // means released or never held.
        std::unique_lock<std::mutex> g(s.lock_);
        auto h = s.holds_.find("destroy");
        // Only an armed "destroy" gate stops the end. With no hold, or with a call already
        // waiting, the end goes straight on.
        if (h == s.holds_.end() || h->second != 1) return;
        // Moving the gate to 2 lets wait_held("destroy") see that the end is parked.
        h->second = 2;
        s.changed_.notify_all();
        // Unlike step, this wait ignores cancellation. Only release("destroy") ends it.
        s.changed_.wait(g, [&] { return s.holds_.find("destroy") == s.holds_.end(); });
    }
    static void detach(device_script &s, object *o) {
        std::lock_guard<std::mutex> g(s.lock_);
        // live_ is cleared only if it still points at this object, so an object attached since
        // then stays reachable by fire. destroyed_ counts every end either way.
        if (s.live_ == o) s.live_ = nullptr;
        ++s.destroyed_;
        s.changed_.notify_all();
    }
    static tracker_error_t create_result(device_script &s) {
        std::lock_guard<std::mutex> g(s.lock_);
        return s.create_result_;
    }
    // The order is: log the call, keep its arguments, count it, pass the gate, check cancellation,
    // take the snapshot, then pick the nth result, the standing result, or NO_ERROR.
    static tracker_error_t step(device_script &s, const std::string &op, profile *snapshot,
                                std::vector<double> args) {
        std::unique_lock<std::mutex> g(s.lock_);
        s.calls_.push_back(op);
        s.args_[op] = std::move(args);
        // n is this call's 1-based number for `op`, matched against the keys that fail_call
        // stored.
        const size_t n = ++s.counts_[op];
        s.changed_.notify_all();
        auto h = s.holds_.find(op);
        // Only an armed gate holds a call, and a call made after a cancel never waits.
        if (h != s.holds_.end() && h->second == 1 && !s.cancelled_) {
            h->second = 2;
            s.changed_.notify_all();
            // The held call wakes either on release, which erases the gate, or on cancel.
            s.changed_.wait(g, [&] { return s.cancelled_ || s.holds_.find(op) == s.holds_.end(); });
            // A cancelled call leaves the gate armed for the next object's call.
            if (s.cancelled_ && s.holds_.count(op) != 0) s.holds_[op] = 1;
        }
        // After a cancel every call fails, even one with a scripted result. No snapshot is taken,
        // so out's fill never runs.
        if (s.cancelled_) return TRACKER_ERROR_OPERATION_FAILED;
        if (snapshot) *snapshot = s.profile_;
        // A per-call failure takes precedence over the standing result for the same operation.
        auto nth = s.nth_.find(op);
        if (nth != s.nth_.end()) {
            auto hit = nth->second.find(n);
            if (hit != nth->second.end()) return hit->second;
        }
        auto r = s.results_.find(op);
        return r == s.results_.end() ? TRACKER_ERROR_NO_ERROR : r->second;
    }
    // A null `data` stores an empty vector whatever `size` says. Otherwise `size` bytes are
    // copied.
    static void keep_bytes(device_script &s, const std::string &op, const void *data, unsigned size) {
        std::lock_guard<std::mutex> g(s.lock_);
        const auto *b = static_cast<const uint8_t *>(data);
        s.bytes_[op].assign(b, b ? b + size : b);
    }
    // Start refuses while calibrating, every other calibration operation while not; start and
    // stop move the state.
    static tracker_error_t calibration(device_script &s, const std::string &op, bool starts) {
        // This runs after step, so a refused call is still logged and counted, and a scripted
        // failure returns before this check. For example, calibration_add_point while not
        // calibrating compares false with false and gives BAD_STATE. calibration_start while
        // calibrating compares true with true and gives BAD_STATE as well.
        std::lock_guard<std::mutex> g(s.lock_);
        if (s.calibrating_ == starts) return TRACKER_ERROR_BAD_STATE;
        if (starts) s.calibrating_ = true;
        if (op == "calibration_stop") s.calibrating_ = false;
        return TRACKER_ERROR_NO_ERROR;
    }
    static void area(device_script &s, const tracker_display_area_t &a) {
        std::lock_guard<std::mutex> g(s.lock_);
        s.set_area_ = a;
    }
};

// Only the shared script is marked. The object's thread and queued tasks are untouched.
tracker_error_t object::cancel() {
    device_script::access::cancel(*script_);
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t object::step(const char *op, profile *snapshot, std::vector<double> args) {
    return device_script::access::step(*script_, op, snapshot, std::move(args));
}

// The thread starts first, so once attach makes the object live, fire can post to it, even during
// after_connect.
tracker_error_t object::initialize(const tracker_config_t *config, const tracker_custom_alloc_t *, const tracker_log_handler_t *,
                                   tracker_after_connect_fn after_connect, void *after_connect_user) {
    config_ = *config;
    thread_ = std::thread([this] { run(); });
    // The scripted creation result is read before attach, and attach runs even when it is a
    // failure. A failed creation therefore counts in both created() and destroyed().
    tracker_error_t e = device_script::access::create_result(*script_);
    device_script::access::attach(*script_, this);
    // after_connect runs only when the scripted creation succeeded. Its failure also fails the
    // whole creation.
    if (e == TRACKER_ERROR_NO_ERROR && after_connect) e = after_connect(this, after_connect_user);
    // On failure terminate runs the destroy gate, detaches and joins the thread before
    // tracker_create destroys the object.
    if (e != TRACKER_ERROR_NO_ERROR) terminate();
    return e;
}

tracker_error_t object::terminate() {
    if (terminated_) return TRACKER_ERROR_NO_ERROR;
    terminated_ = true;
    // The end gate runs before detach, so a held end leaves the object live and still reachable by
    // fire.
    device_script::access::end_gate(*script_);
    device_script::access::detach(*script_, this);
    // Tasks already posted still run before the join.
    stop_thread();
    return TRACKER_ERROR_NO_ERROR;
}

// The command bytes are kept before the step, so they are recorded even when the call is failed or
// cancelled. On success the receiver gets the profile's custom answer.
tracker_error_t object::send_custom_command(void *data, unsigned int size, tracker_data_receiver receiver,
                                            void *user) {
    device_script::access::keep_bytes(*script_, "send_custom_command", data, size);
    return out("send_custom_command", [&](const profile &p) {
        if (receiver) receiver(p.custom_answer.data(), uint32_t(p.custom_answer.size()), user);
    });
}

// A scripted failure or a cancel returns here, before the calibration state can move.
tracker_error_t object::calibration_step(const char *op, std::vector<double> args, bool starts) {
    const tracker_error_t e = step(op, nullptr, std::move(args));
    if (e != TRACKER_ERROR_NO_ERROR) return e;
    return device_script::access::calibration(*script_, op, starts);
}

// The area is stored only when the step succeeds and `area` is non-null.
tracker_error_t object::set_display_area(const tracker_display_area_t *area) {
    const tracker_error_t e = step("set_display_area");
    if (e == TRACKER_ERROR_NO_ERROR && area) device_script::access::area(*script_, *area);
    return e;
}

// Unlike send_custom_command, bytes are kept only when the step succeeds. A failed apply leaves
// the previously applied calibration in place.
tracker_error_t object::calibration_apply(const void *data, unsigned int size) {
    const tracker_error_t e = step("calibration_apply");
    if (e == TRACKER_ERROR_NO_ERROR) device_script::access::keep_bytes(*script_, "calibration_apply", data, size);
    return e;
}

// The lock is dropped while a task runs, so tasks may post more tasks, and other threads may post
// or stop meanwhile.
void object::run() {
    std::unique_lock<std::mutex> g(tasks_lock_);
    for (;;) {
        tasks_cv_.wait(g, [&] { return stopping_ || !tasks_.empty(); });
        // The wait ends only when there is work or stopping_ is set, so an empty queue here means
        // the thread is stopping.
        if (tasks_.empty()) return; // stopping, and every posted task has run
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        g.unlock();
        task();
        g.lock();
    }
}

// Called by both terminate and the destructor. The second call finds the thread joined and does
// nothing more.
void object::stop_thread() {
    {
        std::lock_guard<std::mutex> g(tasks_lock_);
        stopping_ = true;
    }
    tasks_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void device_script::set_profile(const profile &p) {
    std::lock_guard<std::mutex> g(lock_);
    profile_ = p;
}
profile device_script::get_profile() {
    std::lock_guard<std::mutex> g(lock_);
    return profile_;
}
void device_script::set_create_result(tracker_error_t e) {
    std::lock_guard<std::mutex> g(lock_);
    create_result_ = e;
}
void device_script::set_result(const std::string &op, tracker_error_t e) {
    std::lock_guard<std::mutex> g(lock_);
    results_[op] = e;
}
// `nth` counts from the calls made so far, so 1 means the next call. With 3 calls already made,
// fail_call(op, 1, e) stores e under key 4. The 4th call returns e, and the 5th falls back to the
// standing result.
void device_script::fail_call(const std::string &op, int nth, tracker_error_t e) {
    std::lock_guard<std::mutex> g(lock_);
    nth_[op][counts_[op] + size_t(nth)] = e;
}
// Arms the gate (state 1). The next call of `op` parks at it, and arming again after a release
// holds a later call.
void device_script::hold(const std::string &op) {
    std::lock_guard<std::mutex> g(lock_);
    holds_[op] = 1;
}
// True once a call is parked at the gate (state 2). False when the deadline passes first.
bool device_script::wait_held(const std::string &op, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, deadline, [&] {
        auto h = holds_.find(op);
        return h != holds_.end() && h->second == 2;
    });
}
size_t device_script::cancels() {
    std::lock_guard<std::mutex> g(lock_);
    return cancels_;
}
// Erasing the gate wakes the parked call. Later calls of `op` pass freely until hold arms it
// again.
void device_script::release(const std::string &op) {
    std::lock_guard<std::mutex> g(lock_);
    holds_.erase(op);
    changed_.notify_all();
}
std::vector<std::string> device_script::calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
}
size_t device_script::count(const std::string &op) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
}
// True as soon as `op` has been called `n` times or more; false on timeout. An op never called
// reads as 0.
bool device_script::wait_count(const std::string &op, size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, deadline, [&] { return counts_[op] >= n; });
}
std::vector<uint8_t> device_script::applied_calibration() { return bytes("calibration_apply"); }
std::vector<double> device_script::args(const std::string &op) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = args_.find(op);
    return it == args_.end() ? std::vector<double>{} : it->second;
}
std::vector<uint8_t> device_script::bytes(const std::string &op) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = bytes_.find(op);
    return it == bytes_.end() ? std::vector<uint8_t>{} : it->second;
}
bool device_script::calibrating() {
    std::lock_guard<std::mutex> g(lock_);
    return calibrating_;
}
tracker_display_area_t device_script::set_display_area_value() {
    std::lock_guard<std::mutex> g(lock_);
    return set_area_;
}
size_t device_script::created() {
    std::lock_guard<std::mutex> g(lock_);
    return created_;
}
size_t device_script::destroyed() {
    std::lock_guard<std::mutex> g(lock_);
    return destroyed_;
}

// Waits until at least `n` objects of this script have ended, counting failed creations.
bool device_script::wait_destroyed(size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, deadline, [&] { return destroyed_ >= n; });
}

// Runs `call` on the live object's own thread with its config, blocks until the task has run, and
// returns its int. It returns -1 when no object is live.
int device_script::fire(const std::function<int(const tracker_config_t &)> &call) {
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    {
        std::lock_guard<std::mutex> g(lock_);
        // live_ is read and the task posted under lock_, so detach cannot clear live_ between the
        // check and the post. The lock is released before waiting, so the task itself can reach
        // the script.
        if (!live_) return -1;
        object *o = live_;
        o->post([o, call, done] { done->set_value(call(o->config())); });
    }
    return result.get();
}

// Returns 0 when the config has no notification callback, and -1 when no object is live.
int device_script::notify(const tracker_notification_t &n) {
    return fire([n](const tracker_config_t &c) { return c.on_notification ? c.on_notification(c.user, &n) : 0; });
}

// Builds a notification whose value is the given u32, with every other field zeroed.
int device_script::notify(uint32_t type, uint32_t value) {
    tracker_notification_t n{};
    n.type = type;
    n.value_kind = TRACKER_VALUE_U32;
    n.value.u32 = value;
    return notify(n);
}

namespace {

// `slot` points at one callback member of the config. An empty slot gives -1, the same as no live
// object. Captured pointers to the caller's records stay valid because fire blocks until the task
// has run.
template <class Fn, class... Args>
int fire_slot(device_script &s, Fn tracker_config_t::*slot, Args... args) {
    return s.fire([=](const tracker_config_t &c) { return c.*slot ? (c.*slot)(c.user, args...) : -1; });
}

}  // namespace

int device_script::fire_record(const tracker_gaze_data_t &r) { return fire_slot(*this, &tracker_config_t::on_gaze_data, &r); }
int device_script::fire_record(const tracker_presence_t &r) { return fire_slot(*this, &tracker_config_t::on_presence, &r); }
int device_script::fire_record(const tracker_wearable_data_t &r) {
    return fire_slot(*this, &tracker_config_t::on_wearable, &r);
}
int device_script::fire_record(const tracker_wearable_foveated_t &r) {
    return fire_slot(*this, &tracker_config_t::on_wearable_foveated, &r);
}
int device_script::fire_record(const tracker_diagnostics_image_t &frame, const void *data) {
    return fire_slot(*this, &tracker_config_t::on_diagnostics_image, &frame, data);
}
int device_script::fire_record(const tracker_image_t &frame, const void *data) {
    return fire_slot(*this, &tracker_config_t::on_image, &frame, data);
}
int device_script::fire_record(const tracker_image_collection_t &frame, const void *data) {
    return fire_slot(*this, &tracker_config_t::on_image_collection, &frame, data);
}

// The timestamp is counter × 1000 µs, so counter 5 gives 5000. There is one 8-bit region group
// carrying `camera`, `side` twice, `stride` and `offset`.
tracker_image_collection_t collection_frame(uint32_t counter, uint32_t camera, uint32_t side, uint32_t stride,
                                            uint32_t offset, uint64_t data_size) {
    tracker_image_collection_t f{};
    f.timestamp_us = int64_t(counter) * 1000;
    f.header[TRACKER_IMAGE_HEADER_BITS_PER_PIXEL] = 8;
    f.header[TRACKER_IMAGE_HEADER_FRAME_COUNTER] = counter;
    f.region_group_count = 1;
    f.region_groups[0].a = camera;
    f.region_groups[0].d[2] = side;
    f.region_groups[0].d[3] = side;
    f.region_groups[0].d[4] = stride;
    f.region_groups[0].d[5] = offset;
    f.data_size = data_size;
    return f;
}

// A URL's script is created on first use. Every later object or test for that URL gets the same
// one until reset.
std::shared_ptr<device_script> script(const std::string &url) {
    std::lock_guard<std::mutex> g(g_registry_lock);
    auto &s = g_scripts[url];
    if (!s) s = std::make_shared<device_script>();
    return s;
}

// Drops only the registry's references. Objects still alive keep their scripts, and the next
// script(url) makes a new one.
void reset() {
    std::lock_guard<std::mutex> g(g_registry_lock);
    g_scripts.clear();
}

}  // namespace fake_tracker

extern "C" {

// The caller hands tracker_create memory of at least this size.
size_t tracker_object_size(void) { return sizeof(fake_tracker::object); }

tracker_error_t tracker_create(tracker_t **out, const tracker_config_t *config, const tracker_custom_alloc_t *alloc,
                               const tracker_log_handler_t *log, void *memory, size_t memory_size,
                               tracker_after_connect_fn after_connect, void *after_connect_user,
                               const tracker_timeouts_t *) {
    if (!out || !config || !memory) return TRACKER_ERROR_INVALID_PARAMETER;
    if (memory_size < sizeof(fake_tracker::object)) return TRACKER_ERROR_BUFFER_TOO_SMALL;
    // The URL ends at its first zero byte, or at the end of the fixed field when it has none.
    const std::string url(config->url, strnlen(config->url, sizeof config->url));
    // Objects made for the same URL get the same script.
    auto *o = new (memory) fake_tracker::object(fake_tracker::script(url));
    const tracker_error_t e = o->initialize(config, alloc, log, after_connect, after_connect_user);
    if (e != TRACKER_ERROR_NO_ERROR) {
        // initialize has already terminated the object, so the destructor only finds the thread
        // joined. The caller's memory is not freed here, and *out is left unset.
        o->~object();
        return e;
    }
    *out = o;
    return TRACKER_ERROR_NO_ERROR;
}

}  // extern "C"
