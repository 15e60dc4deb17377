// A simulated older tracker behind its socket front end, and a tracker client in a block of its
// own, with the client's log lines kept for the tests to read.
#ifndef QIVRA_TESTS_CLIENT_LEGACY_TRACKER_FIXTURE_H
#define QIVRA_TESTS_CLIENT_LEGACY_TRACKER_FIXTURE_H

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/legacy/tracker.h"
#include "client/legacy/tracker_internal.h"
#include "tests/support/simtracker/sim_socket.h"
#include "tests/support/simtracker/sim_wire.h"

namespace legacy_test {

struct log_line {
    int level;
    std::string tag, text, first_tag, file, function;
};

// Keeps every line a log hook receives.
class log_sink {
public:
    logging_setup hook(const char *tag) { return logging_setup{&log_sink::on_log, 0, tag, this}; }
    std::vector<log_line> lines() const {
        std::lock_guard lk(mutex_);
        return lines_;
    }
    bool contains(const std::string &text) const {
        for (const auto &l : lines())
            if (l.text == text) return true;
        return false;
    }

private:
    static void on_log(logging_level level, void *user, const char *tag, const char *text, logging_tag_list tags,
                       const logging_metadata *attributes) {
        auto *self = static_cast<log_sink *>(user);
        log_line l{int(level), tag ? tag : "", text ? text : "", tags.count ? tags.tags[0] : "", "", ""};
        for (uint32_t i = 0; attributes && i < attributes->count; ++i) {
            if (std::strcmp(attributes->pairs[i].key, "FileName") == 0) l.file = attributes->pairs[i].value;
            if (std::strcmp(attributes->pairs[i].key, "Function") == 0) l.function = attributes->pairs[i].value;
        }
        std::lock_guard lk(self->mutex_);
        self->lines_.push_back(std::move(l));
    }
    mutable std::mutex mutex_;
    std::vector<log_line> lines_;
};

// Counts what the tracker allocates through a custom allocator.
struct counting_alloc {
    static constexpr size_t header = 16; // the block's size, kept as aligned as malloc's
    std::atomic<int> allocations{0};
    std::atomic<int> live{0};
    std::atomic<int64_t> bytes{0}; // held, as asked
    tracker_custom_alloc_t record() {
        return tracker_custom_alloc_t{this, &counting_alloc::alloc, &counting_alloc::release};
    }
    static void *alloc(void *user, unsigned size) {
        auto *self = static_cast<counting_alloc *>(user);
        auto *block = static_cast<uint8_t *>(std::malloc(size + header));
        if (!block) return nullptr;
        std::memcpy(block, &size, sizeof size);
        ++self->allocations;
        ++self->live;
        self->bytes += size;
        return block + header;
    }
    static void release(void *user, void *p) {
        if (!p) return;
        auto *self = static_cast<counting_alloc *>(user);
        auto *block = static_cast<uint8_t *>(p) - header;
        unsigned size = 0;
        std::memcpy(&size, block, sizeof size);
        --self->live;
        self->bytes -= size;
        std::free(block);
    }
};

inline std::string unique_name() {
    static std::atomic<int> counter{0};
    return "trk-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

struct block_free {
    void operator()(void *p) const { std::free(p); }
};

class tracker_fixture : public ::testing::Test {
protected:
    void SetUp() override { start_simulator(); }

    void TearDown() override {
        if (tracker) tracker_destroy(tracker);
        if (server) sim_socket_server_destroy(server);
        if (sim) sim_tracker_destroy(sim);
    }

    void start_simulator(const std::function<void(sim_profile_t &)> &edit = {}) {
        sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
        if (edit) edit(profile);
        name = unique_name();
        sim_block.reset(std::malloc(sim_tracker_size()));
        ASSERT_EQ(sim_tracker_create(sim_block.get(), sim_tracker_size(), &profile, nullptr, nullptr, &sim),
                  SIM_ERROR_NONE);
        server_block.reset(std::malloc(sim_socket_server_size()));
        ASSERT_EQ(
            sim_socket_server_create_named(server_block.get(), sim_socket_server_size(), sim, name.c_str(), &server),
            SIM_ERROR_NONE);
        std::memset(&config_record, 0, sizeof config_record);
        std::snprintf(config_record.url, sizeof config_record.url, "qivra-zvp://%s", name.c_str());
    }

    tracker_error_t create(tracker_after_connect_fn after = nullptr, void *user = nullptr,
                           const tracker_custom_alloc_t *alloc = nullptr) {
        memory.reset(std::malloc(sizeof(tracker_t)));
        return tracker_create(&tracker, &config_record, alloc, logs.hook("caller"), memory.get(), sizeof(tracker_t),
                              after, user);
    }

    void fault(sim_fault_kind_t kind, uint32_t id, uint32_t count, uint64_t value = 0, uint32_t messages = 0) {
        sim_fault_t f{kind, id, 0, messages, count, value};
        ASSERT_EQ(sim_tracker_add_fault(sim, &f, nullptr), SIM_ERROR_NONE);
    }

    // Raw bytes of the index-th request the simulator read.
    std::vector<uint8_t> logged_request(size_t index, sim_request_record_t *record = nullptr) {
        sim_request_record_t r{};
        if (sim_tracker_request_log_entry(sim, index, &r, nullptr, 0) != SIM_ERROR_NONE) return {};
        std::vector<uint8_t> bytes(r.size);
        sim_tracker_request_log_entry(sim, index, &r, bytes.data(), bytes.size());
        if (record) *record = r;
        return bytes;
    }

    sim_profile_t profile{};
    std::string name;
    std::unique_ptr<void, block_free> sim_block, server_block, memory;
    sim_tracker_t *sim = nullptr;
    sim_socket_server_t *server = nullptr;
    tracker_config_t config_record{};
    tracker_t *tracker = nullptr;
    log_sink logs;
};

// A fixture that starts the simulator and a connected tracker per case, at a chosen protocol
// version, and tells whether a call reached the tracker at all.
class versioned_fixture : public tracker_fixture {
protected:
    void SetUp() override {}
    void start(uint32_t version = 0x10008, sim_form_t form = SIM_FORM_SCREEN_BASED) {
        if (server) sim_socket_server_destroy(server);
        if (sim) sim_tracker_destroy(sim);
        if (tracker) tracker_destroy(tracker);
        server = nullptr;
        sim = nullptr;
        tracker = nullptr;
        start_simulator([&](sim_profile_t &p) {
            sim_profile_default(&p, form);
            p.version_max = version;
        });
        // Notifications that follow settings, calibration steps and pauses are taken: with an
        // empty slot, one that comes apart from its answer would fail the next request.
        config_record.notification_receiver = [](void *, const tracker_notification_t *) { return 1; };
        ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    }
    // Runs `call` and tells whether anything went to the tracker or used a request id.
    bool quiet(const std::function<tracker_error_t()> &call, tracker_error_t expected, const char *what) {
        const size_t sent = sim_tracker_request_log_count(sim);
        const uint32_t id = tracker->request_id;
        EXPECT_EQ(call(), expected) << what;
        return sim_tracker_request_log_count(sim) == sent && tracker->request_id == id;
    }
    uint32_t last_operation() {
        sim_request_record_t r{};
        logged_request(sim_tracker_request_log_count(sim) - 1, &r);
        return r.operation;
    }

    // An operation older trackers lack: a tracker of version `last_refused` refuses it without a
    // request or a log line (a refusal by version is no failure), the next version gets it as
    // `operation`.
    struct version_gate {
        const char *what;
        uint32_t last_refused;
        uint32_t operation;
        std::function<tracker_error_t(tracker_t *)> call;
    };
    void expect_gates(std::span<const version_gate> gates) {
        for (const version_gate &g : gates) {
            start(g.last_refused);
            const size_t lines = logs.lines().size();
            EXPECT_TRUE(quiet([&] { return g.call(tracker); }, TRACKER_ERROR_NOT_SUPPORTED, g.what)) << g.what;
            EXPECT_EQ(logs.lines().size(), lines) << g.what;
            start(g.last_refused + 1);
            g.call(tracker);
            EXPECT_EQ(last_operation(), g.operation) << g.what;
        }
    }
};

// A receiver that appends each record to the std::vector<T> behind `user`.
template <class T>
void collect(const T *record, void *user) {
    static_cast<std::vector<T> *>(user)->push_back(*record);
}

// One request of the name operation through the client's request cycle, as an operation makes it.
inline tracker_error_t name_request(tracker_t *t, int64_t timeout_us = tracker_internal::k_default_timeout) {
    tracker_internal::request_scope scope(t);
    return tracker_internal::request(t, "name_request", [](uint32_t tid, void *buffer, uint32_t capacity) {
        return zvp_name_get(tid, buffer, capacity, nullptr);
    }, timeout_us);
}

// A whole zvp message as the tracker sends it (kind letter, id, fields after the prefix).
inline std::vector<uint8_t> wire_message(char kind, uint32_t tid, uint32_t id, const sim::writer &fields = {}) {
    return sim::message(uint32_t(kind), tid, id, 0, fields.bytes);
}

// A gaze row with its time stamp column only.
inline std::vector<uint8_t> gaze_row(uint32_t tid, int64_t stamp) {
    sim::writer w;
    w.row(1);
    w.column(1);
    w.s64(stamp);
    return wire_message('S', tid, 1280, w);
}

}  // namespace legacy_test

#endif
