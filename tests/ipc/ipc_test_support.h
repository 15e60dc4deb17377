// Shared pieces of the IPC server's unit tests: a counting allocator and a log recorder.
#ifndef QIVRA_TESTS_IPC_IPC_TEST_SUPPORT_H
#define QIVRA_TESTS_IPC_IPC_TEST_SUPPORT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ipc/zozo.h"

namespace ipc_test {

// Counts blocks handed out and freed; refuses allocations once `fail_after` more have been made
// (negative: never). Frees of blocks it never handed out are counted apart.
struct counting_allocator {
    std::mutex mutex;
    std::set<void *> live;
    std::unordered_map<void *, size_t> sizes; // of the live blocks
    size_t live_bytes = 0;
    int allocations = 0;
    int frees = 0;
    int foreign_frees = 0;
    int fail_after = -1;
    // Allocations of at least `hold_from` bytes wait until `let_go` (those waiting are counted).
    size_t hold_from = SIZE_MAX;
    int held = 0;
    std::condition_variable changed;

    zozo_custom_alloc_t hooks() { return {this, &alloc, &release}; }

    void hold_large(size_t from) {
        std::lock_guard<std::mutex> lock(mutex);
        hold_from = from;
    }
    void let_go() {
        std::lock_guard<std::mutex> lock(mutex);
        hold_from = SIZE_MAX;
        changed.notify_all();
    }
    size_t bytes() {
        std::lock_guard<std::mutex> lock(mutex);
        return live_bytes;
    }
    int holding() {
        std::lock_guard<std::mutex> lock(mutex);
        return held;
    }

    static void *alloc(void *user, size_t size) {
        auto *self = static_cast<counting_allocator *>(user);
        std::unique_lock<std::mutex> lock(self->mutex);
        if (size >= self->hold_from) {
            ++self->held;
            self->changed.wait(lock, [&] { return size < self->hold_from; });
            --self->held;
        }
        if (self->fail_after == 0) return nullptr;
        if (self->fail_after > 0) --self->fail_after;
        void *block = std::malloc(size == 0 ? 1 : size);
        self->live.insert(block);
        self->sizes[block] = size;
        self->live_bytes += size;
        ++self->allocations;
        return block;
    }
    static void release(void *user, void *block) {
        auto *self = static_cast<counting_allocator *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->live.erase(block) == 0) {
            ++self->foreign_frees;
            return;
        }
        self->live_bytes -= self->sizes[block];
        self->sizes.erase(block);
        ++self->frees;
        std::free(block);
    }
    ~counting_allocator() {
        for (void *block : live) std::free(block);
    }
};

// Collects log lines with their levels.
struct log_recorder {
    std::mutex mutex;
    std::vector<std::pair<zozo_log_level_t, std::string>> lines;
    std::vector<std::thread::id> writers; // the thread that wrote each line

    zozo_log_t hooks() { return {&record, nullptr, this}; }

    static void record(void *user, zozo_log_level_t level, const char *line) {
        auto *self = static_cast<log_recorder *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(level, line);
        self->writers.push_back(std::this_thread::get_id());
    }
    // The threads that wrote the lines containing every one of `texts`, in order.
    std::vector<std::thread::id> writers_of(std::initializer_list<std::string> texts) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::thread::id> out;
        for (size_t i = 0; i < lines.size(); ++i) {
            bool all = true;
            for (const std::string &text : texts) all = all && lines[i].second.find(text) != std::string::npos;
            if (all) out.push_back(writers[i]);
        }
        return out;
    }
    // Lines containing `text`.
    int count(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto &line : lines) n += line.second.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::pair<zozo_log_level_t, std::string>> lines_copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto &line : lines) out.push_back(line.second);
        return out;
    }
};

} // namespace ipc_test

#endif
