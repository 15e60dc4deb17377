// A served IPC server for tests: the fake platform module, a log recorder, a counting
// allocator, a statistics sink, and devices announced by serial numbers unique to the process.
#ifndef QIVRA_TESTS_IPC_ZOZO_TEST_SUPPORT_H
#define QIVRA_TESTS_IPC_ZOZO_TEST_SUPPORT_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/device.h"
#include "ipc/device_forwarding.h"
#include "ipc/module.h"
#include "ipc/server.h"
#include "ipc/zozo_internal.h"
#include "tests/ipc/ipc_test_support.h"
#include "tests/support/common/thread_pause.h"
#include "tests/support/common/wait.h"
#include "tests/support/fake_platmod/fake_platmod.h"
#include "tests/support/prp_client/prp_client.h"

namespace zozo_test {

inline std::string unique_serial(const std::string &base) {
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

inline platmod_device_list_changed_data_t change(const std::string &serial, platmod_device_list_change_t kind) {
    platmod_device_list_changed_data_t data{};
    data.change = kind;
    std::snprintf(data.device_serial_number, sizeof data.device_serial_number, "%s", serial.c_str());
    data.device_info_valid = 1;
    std::snprintf(data.serial_number, sizeof data.serial_number, "%s", serial.c_str());
    std::snprintf(data.model, sizeof data.model, "%s", "KX9Q1");
    return data;
}

// A tracker that offers every property, enumeration and command.
inline platmod_device_list_changed_data_t capable(const std::string &serial) {
    platmod_device_list_changed_data_t data = change(serial, PLATMOD_DEVICE_ADDED);
    data.capabilities_valid = 1;
    for (platmod_id_list_t *list : {&data.readable_properties, &data.writable_properties,
                                    &data.subscribable_properties, &data.enumerable_properties}) {
        for (uint32_t id = 0; id < PLATMOD_PROPERTY_COUNT; ++id) list->ids[list->count++] = id;
    }
    for (uint32_t id = 0; id < PLATMOD_STREAM_COUNT; ++id) data.streams.ids[data.streams.count++] = id;
    for (uint32_t id = 0; id <= PLATMOD_COMMAND_FACE_ID_ENROLL; ++id) data.commands.ids[data.commands.count++] = id;
    return data;
}

// Open descriptors of this process.
inline int open_descriptors() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// What the statistics sink saw: connected clients (the second text is the process name) and the
// names of the counters.
struct statistics_recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> connected;
    zozo_statistics_logger_t sink{this, &on_connected, &on_disconnected, &on_counter};
    static void on_connected(void *user, zozo_client_handle_t, const char *first, const char *second) {
        auto *self = static_cast<statistics_recorder *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->connected.emplace_back(first, second);
    }
    static void on_disconnected(void *, zozo_client_handle_t) {}
    static void on_counter(void *user, zozo_client_handle_t, const char *name, const char *) {
        auto *self = static_cast<statistics_recorder *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->counters.emplace_back(name);
    }
    int count(const std::string &counter) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const std::string &c : counters) n += c == counter;
        return n;
    }
    std::vector<std::string> counters;
};

// The clock of the deadline for pairing (`zozo_limits_t::pairing_clock_us = held_pairing_clock::now`)
// held by the test: while one of these lives, no connection's deadline passes but as the test
// lets time pass, however long a loaded machine takes between a handshake and its device
// connect. Without one, or after `run`, it is the machine's clock.
class held_pairing_clock {
public:
    held_pairing_clock() { hold(); }
    ~held_pairing_clock() { run(); }
    held_pairing_clock(const held_pairing_clock &) = delete;
    held_pairing_clock &operator=(const held_pairing_clock &) = delete;
    static uint64_t now() {
        const uint64_t held = held_us_.load();
        return held != 0 ? held : server_monotonic_us();
    }
    // Stands still from now on.
    void hold() { held_us_ = server_monotonic_us(); }
    // Lets `us` pass at once for every connection's deadline.
    void let_pass(uint64_t us) { held_us_ += us; }
    // Runs with the machine's clock.
    void run() { held_us_ = 0; }

private:
    static inline std::atomic<uint64_t> held_us_{0};
};

// One server over the fake module. Threaded servers are started; others are stepped by `step`.
class served {
public:
    explicit served(bool threaded = true, const char *url_base = nullptr, zozo_limits_t limits = {}, bool start = true) {
        module_ = fake_platmod::create();
        const char *base = url_base != nullptr ? url_base : threaded ? "qivra-prp://" : "prp-embedded://";
        result_ = zozo_internal_create_with_limits(&server_, module_, log.hooks(), allocator.hooks(), &statistics.sink,
                                                   threaded, base, limits);
        if (result_ == ZOZO_ERROR_NO_ERROR && threaded && start) result_ = zozo_start(server_);
        if (result_ != ZOZO_ERROR_NO_ERROR) server_ = nullptr;
    }
    ~served() {
        destroy();
        if (module_ != nullptr) platmod_destroy(module_);
    }
    void destroy() {
        if (server_ == nullptr) return;
        zozo_stop(server_);
        zozo_destroy(server_);
        server_ = nullptr;
    }
    zozo_error_t result() const { return result_; }
    zozo_t *server() { return server_; }
    fake_platmod::module &fake() { return fake_platmod::of(module_); }

    // Announces a tracker from the fake's own thread (as the USB layer does) and waits until the
    // device manager applied it; the device's URL.
    std::string add(const std::string &serial, uint64_t handle) {
        const std::string url = std::string(server_->url_base) + serial;
        const int before = listening(url);
        announce(serial, handle, PLATMOD_DEVICE_ADDED);
        // Served once the client poll has opened its sockets.
        if (server_->threaded && server_->client_thread != nullptr)
            qivra_test::wait_for([&] { return listening(url) > before; });
        return url;
    }
    // The same for a tracker that offers every property, enumeration and command (`capable`);
    // the URL once it listens, or "" when it does not.
    std::string add_capable(const std::string &serial, uint64_t handle) {
        const std::string url = std::string(server_->url_base) + serial;
        fake().announce(handle, capable(serial));
        return wait_listening(url) ? url : std::string();
    }
    // Starts a server made with `start` false; its devices listen from the first poll on.
    void start() { result_ = zozo_start(server_); }
    bool wait_listening(const std::string &url) { return qivra_test::wait_for([&] { return listening(url) > 0; }); }
    int listening(const std::string &url) {
        int n = 0;
        for (const std::string &line : log.all())
            n += line.find("[" + url + "]") != std::string::npos && line.find("Server listening") != std::string::npos;
        return n;
    }
    void remove(const std::string &serial, uint64_t handle) { announce(serial, handle, PLATMOD_DEVICE_REMOVED); }
    void announce(const std::string &serial, uint64_t handle, platmod_device_list_change_t kind) {
        const int before = applied();
        fake().announce(handle, change(serial, kind));
        if (server_->threaded) {
            qivra_test::wait_for([&] { return applied() > before; });
        } else {
            zozo_embedded_manually_receive_and_process_commands(server_);
        }
    }
    // Lines the device-list module writes after applying a change.
    int applied() {
        return log.count("added (fw_upgrading") + log.count("re-added") + log.count("removed") +
               log.count("Failed to add device") + log.count("removal failed");
    }
    device_t *device(const std::string &serial) {
        for (int i = 0; i < server_->device_count; ++i)
            if (serial == server_->device_table[i]->device_id) return server_->device_table[i];
        return nullptr;
    }
    // Waits until every message of the device is back in its pool.
    bool pool_full(device_t *device) {
        return qivra_test::wait_for([&] { return circular_buffer_count(&device->pool) == device_message_count; });
    }
    int subscriptions(device_t *device) {
        sif_mutex_guard lock(device->subscription_mutex);
        return device->subscription_count;
    }
    void step() { zozo_embedded_manually_receive_and_process_commands(server_); }
    // A table entry for a subscription connection, as a subscribe command makes.
    static void subscribe(device_t *device, handle_t handle, subscription_type_t type, uint32_t id) {
        sif_mutex_guard lock(device->subscription_mutex);
        device->subscriptions[device->subscription_count++] = {handle, type, id};
    }
    // A custom stream package of `size` bytes, as the module's callback queues one; its frame is
    // given in `frame` when asked for.
    bool publish(device_t *device, uint32_t id, size_t size, std::vector<uint8_t> *frame = nullptr) {
        prp_message_t *message = device_take_message(device, "custom", "test");
        if (message == nullptr) return false;
        message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        message->stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
        message->stream_package.data.custom.custom_stream_id = id;
        if (size > 0) {
            // The server frees it with its allocator when the message goes back to the pool.
            void *block = allocator.hooks().alloc(&allocator, size);
            std::memset(block, int(0x5a + size + id), size);
            message->stream_package.data.custom.data = {block, size};
        }
        if (frame != nullptr) *frame = prp_test::frame_of(*message);
        return device_publish(device, message, "custom", "test");
    }

    ipc_test::log_recorder log;
    ipc_test::counting_allocator allocator;
    statistics_recorder statistics;

private:
    platmod_t *module_ = nullptr;
    zozo_t *server_ = nullptr;
    zozo_error_t result_ = ZOZO_ERROR_INTERNAL;
};

// A subscriber of a stream of its own by which a test knows that the subscription sender's passes
// begun so far are over: they run in order, so once a package published after others arrived,
// the pass that took the others has written them; and once one published after that arrived, the
// pass has also ended (what it does after its writes done).
class pass_marker {
public:
    pass_marker(served &s, device_t *device, const std::string &url, uint32_t stream)
        : s_(s), device_(device), stream_(stream) {
        EXPECT_TRUE(client_.connect(url));
        handle_t handle = invalid_handle;
        EXPECT_TRUE(server_find_client_handle_by_id(device->prp_server, CLIENT_TYPE_SUBSCRIPTION,
                                                    int(client_.subscriber_id()), &handle));
        served::subscribe(device, handle, SUBSCRIPTION_TYPE_CUSTOM_STREAM, stream);
    }
    bool passes_done() { return mark() && mark(); }

private:
    bool mark() {
        EXPECT_TRUE(s_.publish(device_, stream_, 4));
        ++marked_;
        return client_.packages(marked_).size() == marked_;
    }
    served &s_;
    device_t *device_;
    uint32_t stream_;
    prp_test::prp_client client_;
    size_t marked_ = 0;
};

// One image of the tracker's image-collection stream, stamped `stamp`.
inline void send_image(device_t *device, const std::vector<uint8_t> &pixels, int64_t stamp) {
    platmod_stream_image_collection_t frame{};
    frame.timestamp_us = stamp;
    frame.data_size = pixels.size();
    frame.data = pixels.data();
    image_collection_callback(&frame, device);
}

// A tracker's gaze rows, stamped 0 on, at `hertz` at most, each followed by `after_row(stamp)`:
// a late step is not made up in a burst. Gives back how late the latest step ran, which tells
// whether the machine kept the pace.
// `before_row()` is called before each row is made.
template <typename AfterRow, typename BeforeRow = void (*)()>
std::chrono::microseconds paced_gaze_rows(device_t *device, int64_t rows, int hertz, AfterRow &&after_row,
                                          BeforeRow &&before_row = [] {}) {
    const auto period = std::chrono::microseconds(1000000 / hertz);
    std::chrono::microseconds latest{0};
    auto next = std::chrono::steady_clock::now();
    for (int64_t stamp = 0; stamp < rows; ++stamp) {
        before_row();
        const platmod_stream_gaze_point_t row{stamp, 1, 0.25f, 0.75f};
        gaze_point_callback(&row, device);
        after_row(stamp);
        next += period;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) {
            latest = std::max(latest, std::chrono::duration_cast<std::chrono::microseconds>(now - next));
            next = now;
        }
        std::this_thread::sleep_until(next);
    }
    return latest;
}

// Nanoseconds thread `tid` of this process has run and waited on a run queue so far (the time the
// machine gave its cores to other threads while this one could have run); zeros where the kernel
// does not say.
struct thread_times_t {
    uint64_t ran_ns = 0;
    uint64_t queued_ns = 0;
};
inline thread_times_t thread_times(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return {};
    unsigned long long ran = 0, queued = 0;
    const bool read = std::fscanf(file, "%llu %llu", &ran, &queued) == 2;
    std::fclose(file);
    return read ? thread_times_t{ran, queued} : thread_times_t{};
}

// Holds the subscription sender `ms` milliseconds at every subscriber it is about to write to,
// for the scope: as a loaded machine holds a thread that serves many subscribers. It notes the
// sender's thread at its first pass, whose pace a `sender_watch` follows.
class held_subscriber_writes {
public:
    explicit held_subscriber_writes(int ms) {
        pause_ms().store(ms);
        device_internal::set_pause_hook(
            [](device_internal::pause_point_t point, void *) {
                using device_internal::pause_point_t;
                if (point == pause_point_t::subscription_pass_begins) sender().store(pid_t(gettid()));
                if (point == pause_point_t::subscriber_write_begins)
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms().load()));
            },
            nullptr);
    }
    ~held_subscriber_writes() {
        pause_ms().store(0);
        device_internal::set_pause_hook(nullptr, nullptr);
    }
    held_subscriber_writes(const held_subscriber_writes &) = delete;
    held_subscriber_writes &operator=(const held_subscriber_writes &) = delete;
    // The subscription sender's thread, once it began a pass in the scope (0 before).
    static pid_t sender_thread() { return sender().load(); }
    // Wakes the sender of `server` and waits until its thread is known.
    static bool find_sender(zozo_t *server) {
        sender().store(0);
        zozo_signal_subscription_work(server);
        return qivra_test::wait_for([] { return sender_thread() != 0; });
    }

private:
    // Static: a sender still inside the hook when the scope ends reads it, not the object.
    static std::atomic<int> &pause_ms() {
        static std::atomic<int> ms{0};
        return ms;
    }
    static std::atomic<pid_t> &sender() {
        static std::atomic<pid_t> tid{0};
        return tid;
    }
};

// How long the device's pool of messages lasts a tracker that sends 1,200 rows a second while
// the subscription sender takes none (160 ms).
constexpr std::chrono::milliseconds pool_lasts_at_1200_hz{device_message_count * 1000 / 1200};

// Follows, row by row on the tracker's thread, whether the device had a message for the row and
// how the subscription sender's thread went: a row it had none for is missed by every
// subscriber, and whether the machine or the sender kept the pool's messages is told by how long
// the machine kept the sender waiting on a run queue over the time the pool lasts before it.
class sender_watch {
public:
    sender_watch(device_t *device, std::chrono::milliseconds pool_lasts) : device_(device), pool_lasts_(pool_lasts) {}
    // Before a row is made.
    void before_row() {
        dropped_ = device_->records_dropped.load();
        samples_.push_back({std::chrono::steady_clock::now(), circular_buffer_count(&device_->pool) == 0,
                            thread_times(held_subscriber_writes::sender_thread())});
    }
    // After it was made.
    void after_row() {
        if (!samples_.empty() && device_->records_dropped.load() > dropped_) samples_.back().dry = true;
    }
    // The rows got are gaze rows in the order of their stamps, each once, with rows the sender
    // was never given left out.
    static void expect_rising(const std::vector<prp_test::received> &got) {
        for (size_t i = 1; i < got.size(); ++i)
            ASSERT_GT(got[i].message.stream_package.data.gaze_point.timestamp_us,
                      got[i - 1].message.stream_package.data.gaze_point.timestamp_us)
                << "in order, each once";
    }
    // Rows the device had no message for.
    int dry() const {
        return int(std::count_if(samples_.begin(), samples_.end(), [](const row_sample &r) { return r.dry; }));
    }
    // How long the machine kept the sender waiting on a run queue, and how long it ran, from the
    // time the pool lasts before a row the device had no message for (or the first row) up to
    // the sender's next run after it: for the such row where the wait was the least part.
    std::string least_held() const {
        if (dry() == 0) return "the device had a message for every row";
        const held_t least = least_held_row();
        return "the sender waited on a run queue " + std::to_string(least.queued_ns / 1000000) + " ms and ran " +
               std::to_string(least.ran_ns / 1000000) + " ms of the " + std::to_string(least.window_ns / 1000000) +
               " ms up to a row the device had no message for and its next run, the least of the " + std::to_string(dry()) + " such rows";
    }
    // Why rows were missed by every subscriber when, around each of them, the machine kept the
    // sender waiting on a run queue more than half of the time: empty when it did not around one
    // of them, or the kernel does not say; then the sender's own pace is to blame.
    std::string machine_held_sender() const {
        if (dry() == 0 || least_held_row().part * 2 < 1) return {};
        return "the machine held the subscription sender back: " + least_held();
    }

private:
    struct held_t {
        double part = 1;
        uint64_t window_ns = 0, queued_ns = 0, ran_ns = 0;
    };
    // A wait on a run queue is counted once the thread runs again: a dry row's time is followed
    // up to the sample where the sender has run since, so that the wait the row fell in counts.
    held_t least_held_row() const {
        held_t least;
        size_t from = 0, to = 0;
        for (size_t i = 0; i < samples_.size(); ++i) {
            const row_sample &row = samples_[i];
            while (samples_[from].at + pool_lasts_ < row.at) ++from;
            if (!row.dry) continue;
            to = std::max(to, i);
            while (to + 1 < samples_.size() && samples_[to].times.ran_ns <= row.times.ran_ns) ++to;
            const row_sample &end = samples_[to];
            const uint64_t window = uint64_t(std::chrono::nanoseconds(end.at - samples_[from].at).count());
            const uint64_t queued = end.times.queued_ns - samples_[from].times.queued_ns;
            const double part = window == 0 ? 0 : double(queued) / double(window);
            if (part < least.part) least = {part, window, queued, end.times.ran_ns - samples_[from].times.ran_ns};
        }
        return least;
    }
    struct row_sample {
        std::chrono::steady_clock::time_point at;
        bool dry;
        thread_times_t times;
    };
    device_t *device_;
    std::chrono::milliseconds pool_lasts_;
    std::vector<row_sample> samples_;
    uint64_t dropped_ = 0;
};

// Holds the module's `function` (its later calls wait inside it) until `release`, or the end of
// the scope, so that a test that ends midway still lets the device's threads be joined.
class held_call {
public:
    held_call(served &s, std::string function) : s_(s), function_(std::move(function)) { s_.fake().hold(function_); }
    ~held_call() { release(); }
    held_call(const held_call &) = delete;
    held_call &operator=(const held_call &) = delete;
    void release() { s_.fake().release(function_); }

private:
    served &s_;
    std::string function_;
};

// Calls of `name` in the module's log before the first call of `before` (all of them when none).
inline int calls_before(fake_platmod::module &module, const std::string &name, const std::string &before) {
    int count = 0;
    for (const fake_platmod::call &call : module.calls()) {
        if (call.name == before) break;
        count += call.name == name;
    }
    return count;
}

// A client's log retrieval and a property read (display area) sent together; the retrieval's
// thread is held right after it queued its answer, so the read waits aside behind it until
// `let_go`.
class read_behind_retrieval {
public:
    using point = device_internal::pause_point_t;
    read_behind_retrieval(device_t *device, prp_test::prp_client &client)
        : device_(device), client_(client), pause_(device_internal::set_pause_hook, {point::bulky_answer_queued}) {
        logs_ = client.send(prp_test::make_command(PRP_COMMAND_ENUM_LOGS_RETRIEVE));
        read_ = client.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DISPLAY_AREA));
        aside_ = logs_ != 0 && read_ != 0 && pause_.arrived_at() == point::bulky_answer_queued &&
                 qivra_test::wait_for([&] { return device_requests_waiting(device_) == 1; });
    }
    bool aside() const { return aside_; }
    // Lets the retrieval's thread go, and once the read may run, `then`.
    bool let_go(held_call &then) {
        pause_.release();
        const bool cleared = qivra_test::wait_for([&] { return !device_->bulky_busy.load(); });
        then.release();
        return cleared;
    }
    // Both answers came, the retrieval's whole and first.
    bool answered() {
        const auto logs = client_.wait_response(logs_);
        const auto read = client_.wait_response(read_);
        return logs && logs->message.command_response.error == PRP_ERROR_ENUM_NO_ERROR && read &&
               read->message.property_get_response.property == PRP_PROPERTY_ENUM_DISPLAY_AREA;
    }

private:
    device_t *device_;
    prp_test::prp_client &client_;
    qivra_test::thread_pause<point> pause_;
    uint32_t logs_ = 0;
    uint32_t read_ = 0;
    bool aside_ = false;
};

// Limits under which every line a peer causes is said: for suites that count the lines of single
// events following each other closely. The test's own clients are root's, whose lines are limited
// as any other's; the limit itself is tested where it is the point.
inline zozo_limits_t every_peer_line_said(zozo_limits_t limits = {}) {
    limits.peer_log_interval_us = 0;
    return limits;
}

// A suite whose cases share one server and one served device (creating a device costs more than
// most cases); `Suite` names the serial's base and the module handle, and may give the server's
// limits (`Suite::limits()`). Each case must leave the server as it found it.
template <typename Suite> class shared_device_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if constexpr (requires { Suite::limits(); }) {
            server_ = new served(true, nullptr, Suite::limits());
        } else {
            server_ = new served;
        }
        serial_ = new std::string(unique_serial(Suite::serial_base));
        server_->add(*serial_, Suite::module_handle);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete serial_;
        server_ = nullptr;
        serial_ = nullptr;
    }
    served &s = *server_;
    const std::string serial = *serial_;
    const std::string url = std::string(server_->server()->url_base) + *serial_;

private:
    static inline served *server_ = nullptr;
    static inline std::string *serial_ = nullptr;
};

} // namespace zozo_test

#endif
