// Test fixture for the USB manager against simulated trackers: event, log and data recorders.
#ifndef QIVRA_TESTS_RUNTIME_USB_USBMAN_FIXTURE_H
#define QIVRA_TESTS_RUNTIME_USB_USBMAN_FIXTURE_H

#include "runtime/usb/usb_manager.h"
#include "tests/support/common/wait.h"
#include "tests/support/usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbtest {

// Pairs the kind passed to the event callback with a copy of the event itself.
struct event_record {
    uint32_t kind;
    usbman_device_event_t event;
};

// Collects what the manager reports; every member is guarded by `lock`.
struct recorder {
    std::mutex lock;
    std::vector<event_record> events;
    std::vector<std::string> logs;
    std::vector<usbman_completion_t> completions;
    std::vector<usbman_completion_t> closes;   // data callback kind 1
    std::string data;                          // data callback kind 3, in arrival order
    uint64_t last_time = 0;                    // device time of the last time-stamp completion

    // The helpers take `lock` themselves, since the callbacks append from the manager's side while
    // the test polls.
    size_t count_events(uint32_t kind) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto &e : events) n += e.kind == kind;
        return n;
    }
    bool has_log(const std::string &needle) {
        std::lock_guard<std::mutex> g(lock);
        for (auto &l : logs)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    // Joins every log line, for printing when a wait fails.
    std::string all_logs() {
        std::lock_guard<std::mutex> g(lock);
        std::string text;
        for (auto &l : logs) text += l + "\n";
        return text;
    }
    size_t count_completions() {
        std::lock_guard<std::mutex> g(lock);
        return completions.size();
    }
    size_t data_size() {
        std::lock_guard<std::mutex> g(lock);
        return data.size();
    }
};

// The callbacks ignore their user pointers and reach the recorder through this global; SetUp sets
// it before any start, and TearDown clears it only after usbman_stop has returned.
inline recorder *g_rec = nullptr;

inline void on_event(uint32_t kind, void *, const usbman_device_event_t *e) {
    std::lock_guard<std::mutex> g(g_rec->lock);
    g_rec->events.push_back({kind, *e});
}
inline void on_log(int, const char *text, void *) {
    std::lock_guard<std::mutex> g(g_rec->lock);
    g_rec->logs.push_back(text);
}
inline void on_completion(const usbman_completion_t *r) {
    std::lock_guard<std::mutex> g(g_rec->lock);
    g_rec->completions.push_back(*r);
    g_rec->completions.back().data = nullptr;   // valid only during the call
    // A timestamp completion with an 8-byte payload has its raw bytes copied into last_time; any
    // other length leaves last_time as it was.
    if (r->kind == USBMAN_COMPLETION_TIMESTAMP && r->length == 8 && r->data) std::memcpy(&g_rec->last_time, r->data, 8);
}
// Data completions are appended in order and disconnections are kept; any other kind is dropped.
inline void on_data(const usbman_completion_t *r) {
    std::lock_guard<std::mutex> g(g_rec->lock);
    if (r->kind == USBMAN_COMPLETION_DATA)
        g_rec->data.append(static_cast<const char *>(r->data), r->length);
    else if (r->kind == USBMAN_COMPLETION_DISCONNECTED)
        g_rec->closes.push_back(*r);
}

// One type-table entry: vendor 0x3A7C, a single product id, the "KX9Q1*" serial glob and the given
// mode kind.
inline usbman_device_type_t tracker_type(uint32_t mode_kind, uint16_t product) {
    usbman_device_type_t t{};
    t.vendor_id = 0x3A7C;
    t.match_kind = USBMAN_MATCH_PRODUCT_LIST;
    t.product_ids[0] = product;
    t.product_id_count = 1;
    std::strcpy(t.serial_pattern, "KX9Q1*");
    t.mode_kind = mode_kind;
    t.reserved = 2;
    return t;
}

using qivra_test::wait_for;

class UsbmanTest : public ::testing::Test {
protected:
    void SetUp() override {
        tb = usbsim::testbed::create();
        // A null test bed ends the test here, before the recorder is hooked up.
        ASSERT_NE(tb, nullptr) << "run under umockdev-wrapper";
        g_rec = &rec;
    }
    void TearDown() override {
        // Stop comes first, so the simulated devices are destroyed only after the manager is done
        // with them.
        usbman_stop();
        devices.clear();   // after the manager let go of their nodes
        g_rec = nullptr;
    }
    // A simulated tracker that lives until the manager has stopped.
    usbsim::device &add_device(usbsim::device_config config = {}, usbsim::channel_backend *backend = nullptr) {
        // Each device is held by a unique_ptr, so the reference returned stays valid when the
        // vector grows.
        devices.push_back(std::make_unique<usbsim::device>(*tb, std::move(config), backend));
        return *devices.back();
    }
    // Starts the manager and waits until its monitor listens.
    void start(std::vector<usbman_device_type_t> types) {
        // The entries live in the fixture, so the pointer in the table stays valid after start
        // returns; with no entries, a default entry is passed with a count of 0, so the pointer is
        // never null.
        table_entries = std::move(types);
        static const usbman_device_type_t k_none{};
        usbman_type_table_t table{table_entries.empty() ? &k_none : table_entries.data(),
                                  uint32_t(table_entries.size())};
        ASSERT_TRUE(usbman_start(on_event, nullptr, nullptr, on_log, nullptr, nullptr, &table));
        ASSERT_TRUE(tb->wait_monitor(3000));
    }
    void start_operational() {
        start({tracker_type(USBMAN_MODE_FIRMWARE_UPGRADE, 0x0102), tracker_type(USBMAN_MODE_TRACKER_SERVER, 0x0120)});
    }
    event_record event_at(size_t i) {
        std::lock_guard<std::mutex> g(rec.lock);
        return rec.events.at(i);
    }
    usbman_completion_t completion_at(size_t i) {
        std::lock_guard<std::mutex> g(rec.lock);
        return rec.completions.at(i);
    }
    // Connects and returns the connection id (0 on failure).
    uint32_t connect(uint32_t device_id) {
        size_t before = rec.count_completions();
        EXPECT_EQ(usbman_connect(device_id, this, on_data, nullptr, on_completion), USBMAN_REQUEST_POSTED);
        EXPECT_TRUE(wait_for([&] { return rec.count_completions() > before; }));
        auto c = completion_at(before);
        return c.kind == USBMAN_COMPLETION_CONNECT && c.status == USBMAN_STATUS_OK ? c.connection_id : 0;
    }
    // Waits up to 10000 for a completion past index `before` and returns it; at() throws if the
    // wait timed out.
    usbman_completion_t request_done(size_t before) {
        EXPECT_TRUE(wait_for([&] { return rec.count_completions() > before; }, 10000));
        return completion_at(before);
    }

    std::unique_ptr<usbsim::testbed> tb;
    recorder rec;
    std::vector<std::unique_ptr<usbsim::device>> devices;
    std::vector<usbman_device_type_t> table_entries;
};

}  // namespace usbtest

#endif
