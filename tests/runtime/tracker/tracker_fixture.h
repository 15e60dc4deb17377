// Test fixture for the USB tracker: a simulated tracker core behind the fake USB manager, a log
// recorder, callback counters, and a scripted device for hand-made answers.
#ifndef QIVRA_TESTS_RUNTIME_TRACKER_TRACKER_FIXTURE_H
#define QIVRA_TESTS_RUNTIME_TRACKER_TRACKER_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tracker/tracker_usb_zvp.h"
#include "tests/support/common/wait.h"
#include "tests/support/fake_usbman/fake_usbman.h"
#include "tests/support/simtracker/sim_tracker.h"
#include "tests/support/simtracker/sim_wire.h"

namespace trackertest {

constexpr uint32_t k_device_id = 7;

struct log_recorder {
    std::mutex lock;
    std::vector<std::string> lines;

    static void log(void *user, int, const char *text) {
        auto *self = static_cast<log_recorder *>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->lines.push_back(text);
    }
    size_t count(const std::string &needle) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto &l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return lines.size();
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        lines.clear();
    }
};

using qivra_test::wait_for;

inline int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// A call that must not wait is judged by the structural fact that it returned before the
// deadline it would otherwise have waited for, never by a bound a loaded machine can break. A
// wait never ends before its deadline, so the quickest of a few tries shows a call that does not
// wait even when the machine held some tries back; `call` checks its own result each time.
inline int64_t quickest_ms(int tries, const std::function<void()> &call) {
    int64_t best = INT64_MAX;
    for (int i = 0; i < tries; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call();
        best = std::min(best, elapsed_ms(start));
    }
    return best;
}

// Timeouts short enough for tests that wait them out.
inline tracker_timeouts_t short_timeouts(uint32_t us = 300000) { return {us, us, us, us, us}; }
// Timeouts for tests that never wait one out: an answer of the simulated tracker takes well over
// 300 ms under ThreadSanitizer on a loaded machine.
inline tracker_timeouts_t roomy_timeouts() { return short_timeouts(30000000); }

// A device answering each written request through `answer`; 1000 (the protocol upgrade) is
// answered with `version` unless `answer` takes it. Requests arrive whole, one per write.
class scripted_device : public fake_usbman::device {
public:
    using handler = std::function<bool(scripted_device &, const sim::header &, std::span<const uint8_t> payload)>;
    explicit scripted_device(uint32_t id) : device(id) {}
    void set_handler(handler h) {
        std::lock_guard<std::mutex> g(handler_lock_);
        handler_ = std::move(h);
    }
    void reply(uint32_t tid, uint32_t id, uint32_t status, const sim::writer &fields, uint32_t kind = sim::kind_response) {
        auto bytes = sim::message(kind, tid, id, status, fields.bytes);
        deliver(bytes.data(), bytes.size());
    }
    void on_write(const uint8_t *bytes, size_t length) override {
        if (length < sim::header_size) return;
        const sim::header h = sim::read_header(bytes);
        std::span<const uint8_t> payload(bytes + sim::header_size, length - sim::header_size);
        handler hd;
        {
            std::lock_guard<std::mutex> g(handler_lock_);
            hd = handler_;
        }
        if (hd && hd(*this, h, payload)) return;
        if (h.id == 1000) {
            sim::writer w;
            w.u32(version);
            reply(h.transaction, 1000, 0, w);
        }
    }
    std::atomic<uint32_t> version{0x10008};

private:
    std::mutex handler_lock_;
    handler handler_;
};

class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
        std::memset(&config, 0, sizeof config);
        std::snprintf(config.url, sizeof config.url, "qivra-usbzvp://%u", k_device_id);
        config.user = this;
        config.on_gaze_data = on_gaze;
        config.on_notification = on_notification;
        config.on_image = on_image;
        config.on_presence = on_presence;
        log.user = &logs;
        log.log = log_recorder::log;
    }
    void TearDown() override {
        if (tracker) {
            EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
        }
        tracker = nullptr;
        fake_usbman::flush();
        device.reset();
        scripted.reset();
        if (core) sim_tracker_destroy(core);
        core = nullptr;
    }
    // Starts a simulated tracker behind the fake manager.
    void start_sim() {
        core_memory.reset(new max_align_t[sim_tracker_size() / sizeof(max_align_t) + 1]);
        ASSERT_EQ(sim_tracker_create(core_memory.get(), sim_tracker_size(), &profile, nullptr, nullptr, &core), SIM_ERROR_NONE);
        device = std::make_unique<fake_usbman::sim_device>(k_device_id, core);
    }
    void start_scripted() { scripted = std::make_unique<scripted_device>(k_device_id); }
    tracker_error_t create(tracker_after_connect_fn after = nullptr, void *after_user = nullptr,
                           const tracker_custom_alloc_t *alloc = nullptr) {
        if (tracker) tracker_destroy(tracker);
        tracker = nullptr;
        memory.reset(new max_align_t[tracker_object_size() / sizeof(max_align_t) + 1]);
        return tracker_create(&tracker, &config, alloc, &log, memory.get(), tracker_object_size(), after, after_user,
                              &waits);
    }
    tracker_usb_zvp_t *object() { return static_cast<tracker_usb_zvp_t *>(tracker); }
    void add_fault(sim_fault_kind_t kind, uint32_t id, uint64_t value = 0, uint32_t count = 1, uint32_t messages = 0) {
        sim_fault_t f{kind, id, 0, messages, count, value};
        ASSERT_EQ(sim_tracker_add_fault(core, &f, nullptr), SIM_ERROR_NONE);
    }
    uint64_t requests(uint32_t op) { return sim_tracker_request_count(core, op); }

    static int on_gaze(void *user, const tracker_gaze_data_t *g) {
        auto *self = static_cast<TrackerTest *>(user);
        std::lock_guard<std::mutex> hold(self->record_lock);
        if (!self->gaze.empty() && g->timestamp_us <= self->gaze.back()) ++self->gaze_out_of_order;
        self->gaze.push_back(g->timestamp_us);
        return 1;
    }
    static int on_presence(void *user, const tracker_presence_t *) {
        ++static_cast<TrackerTest *>(user)->presence_count;
        return 1;
    }
    static int on_image(void *user, const tracker_image_t *head, const void *data) {
        auto *self = static_cast<TrackerTest *>(user);
        std::lock_guard<std::mutex> hold(self->record_lock);
        self->images.push_back(*head);
        const auto *p = static_cast<const uint8_t *>(data);
        uint64_t sum = 0;
        for (uint64_t i = 0; i < head->data_size; ++i) sum += p[i];
        self->image_sums.push_back(sum);
        return 1;
    }
    static int on_notification(void *user, const tracker_notification_t *n) {
        auto *self = static_cast<TrackerTest *>(user);
        std::lock_guard<std::mutex> hold(self->record_lock);
        self->notifications.push_back(*n);
        return 1;
    }
    size_t gaze_count() {
        std::lock_guard<std::mutex> hold(record_lock);
        return gaze.size();
    }
    size_t notification_count() {
        std::lock_guard<std::mutex> hold(record_lock);
        return notifications.size();
    }

    sim_profile_t profile{};
    std::unique_ptr<max_align_t[]> core_memory;
    sim_tracker_t *core = nullptr;
    std::unique_ptr<fake_usbman::sim_device> device;
    std::unique_ptr<scripted_device> scripted;
    tracker_config_t config{};
    tracker_timeouts_t waits = short_timeouts(); // what create() gives the tracker
    tracker_log_handler_t log{};
    log_recorder logs;
    std::unique_ptr<max_align_t[]> memory;
    tracker_t *tracker = nullptr;

    std::mutex record_lock; // guards the records below
    std::vector<int64_t> gaze;
    size_t gaze_out_of_order = 0;
    std::vector<tracker_image_t> images;
    std::vector<uint64_t> image_sums;
    std::vector<tracker_notification_t> notifications;
    std::atomic<int> presence_count{0};
};

}  // namespace trackertest

#endif
