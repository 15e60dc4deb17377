// What the PRP client tests share: a counting allocator, a log capture and a client in storage.
#ifndef QIVRA_TESTS_CLIENT_PRP_PRP_CLIENT_FIXTURE_H
#define QIVRA_TESTS_CLIENT_PRP_PRP_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/prp/prp_client.h"
#include "client/prp/prp_client_internal.h"
#include "tests/support/fakeprp/fake_prp_server.h"

namespace prp_client_test {

// Counts what the client allocates, by size, and what it gives back.
struct counting_allocator {
    std::mutex mutex;
    std::map<void *, size_t> live;
    std::vector<size_t> sizes; // every allocation, in order
    bool refuse = false;

    static void *alloc(void *user, size_t size) {
        auto *self = static_cast<counting_allocator *>(user);
        std::lock_guard lock(self->mutex);
        if (self->refuse) return nullptr;
        void *p = std::malloc(size);
        self->live[p] = size;
        self->sizes.push_back(size);
        return p;
    }
    static void release(void *user, void *pointer) {
        auto *self = static_cast<counting_allocator *>(user);
        std::lock_guard lock(self->mutex);
        EXPECT_EQ(self->live.erase(pointer), 1u) << "freed a block that was not allocated";
        std::free(pointer);
    }
    prp_accumulator_alloc_t hooks() { return prp_accumulator_alloc_t{this, alloc, release}; }
    size_t outstanding() {
        std::lock_guard lock(mutex);
        return live.size();
    }
};

// Every line the client logs, with its attributes.
struct log_line {
    std::string tag;
    std::string text;
    std::vector<std::string> tags;
    std::string file;
    std::string function;
};

struct log_capture {
    std::mutex mutex;
    std::vector<log_line> lines;
    static void log(logging_level level, void *user, const char *tag, const char *text, logging_tag_list tags,
                    const logging_metadata *attributes) {
        auto *self = static_cast<log_capture *>(user);
        log_line line{tag ? tag : "", text, {}, {}, {}};
        for (uint32_t i = 0; i < tags.count; ++i) line.tags.emplace_back(tags.tags[i]);
        for (uint32_t i = 0; attributes && i < attributes->count; ++i) {
            if (std::strcmp(attributes->pairs[i].key, "FileName") == 0) line.file = attributes->pairs[i].value;
            if (std::strcmp(attributes->pairs[i].key, "Function") == 0) line.function = attributes->pairs[i].value;
        }
        // What the client and its codec find is said at debug level: the owner reports the failure.
        EXPECT_EQ(level, LOGGING_LEVEL_DEBUG);
        std::lock_guard lock(self->mutex);
        self->lines.push_back(std::move(line));
    }
    logging_setup setup() { return logging_setup{log, 0, "owner", this}; }
    bool has(const std::string &text) {
        std::lock_guard lock(mutex);
        for (const auto &l : lines)
            if (l.text == text) return true;
        return false;
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
};

// Time-outs long enough for a loaded machine under a sanitizer; tests that wait one out shorten
// it on the client itself.
inline prp_client_timeouts_t test_timeouts() {
    prp_client_timeouts_t t = prp_client_internal::default_timeouts();
    // Opening the channels and sending a request only stop a hang here: under the emulator on a
    // loaded machine the scripted runtime's handshake took more than the shipping second.
    t.channel_open_us = 10'000'000;
    t.send_us = 10'000'000;
    t.response_us = 3'000'000;
    t.timesync_open_us = 2'000'000;
    t.timesync_answer_us = 2'000'000;
    return t;
}

// The configuration the device layer would give, with a wait hook that pumps an embedded server.
inline prp_client_config_t config_for(const std::string &url, fakeprp::server *pump = nullptr) {
    prp_client_config_t c{};
    std::strncpy(c.url, url.c_str(), sizeof c.url - 1);
    c.version_major = 3;
    c.version_minor = 2;
    c.version_revision = 0;
    c.version_build = 8784;
    if (pump) {
        c.wait_hook = fakeprp::server::pump_hook;
        c.wait_user = pump;
    }
    return c;
}

// A client in the device layer's 32 KiB block; destroyed with the holder.
struct client_holder {
    alignas(prp_client_t) uint8_t storage[PRP_CLIENT_STORAGE_SIZE];
    prp_client_t *client = nullptr;
    prp_error_enum_t created = PRP_ERROR_ENUM_INTERNAL;

    prp_error_enum_t create(const prp_client_config_t &config, logging_setup log, prp_accumulator_alloc_t alloc,
                            prp_client_connect_callback_t callback = nullptr, void *user = nullptr,
                            prp_client_timeouts_t timeouts = test_timeouts()) {
        created = prp_client_internal::create_with_timeouts(&client, storage, sizeof storage, &config, log, alloc,
                                                            callback, user, timeouts);
        return created;
    }
    ~client_holder() {
        if (client) prp_client_destroy(client);
    }
};

// A gaze-point package with the given time stamp.
inline prp_message_t gaze(int64_t timestamp) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    m.stream_package.data.gaze_point.timestamp_us = timestamp;
    m.stream_package.data.gaze_point.valid = true;
    return m;
}

// A server script: the device connect is answered, every later request meets silence.
inline fakeprp::reply silent_after_connect(const fakeprp::request_record &r) {
    return r.message().command_request.command == PRP_COMMAND_ENUM_DEVICE_CONNECT
               ? fakeprp::reply{}
               : fakeprp::reply{.kind = fakeprp::reply::silence};
}

} // namespace prp_client_test

#endif
