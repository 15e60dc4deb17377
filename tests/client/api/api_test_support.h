// A counting allocator and a recording log hook for API contexts under test.
#ifndef QIVRA_TESTS_CLIENT_API_API_TEST_SUPPORT_H
#define QIVRA_TESTS_CLIENT_API_API_TEST_SUPPORT_H

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "qivra/qivra.h"

struct counting_allocator {
    std::atomic<int> allocations{0};
    std::atomic<int> frees{0};
    std::atomic<bool> fail{false};

    static void *malloc_func(void *self, size_t size) {
        auto *a = static_cast<counting_allocator *>(self);
        if (a->fail)
            return nullptr;
        ++a->allocations;
        return std::malloc(size);
    }
    static void free_func(void *self, void *pointer) {
        auto *a = static_cast<counting_allocator *>(self);
        if (pointer)
            ++a->frees;
        std::free(pointer);
    }
    qivra_custom_alloc_t hook() { return {this, malloc_func, free_func}; }
    int live() const { return allocations - frees; }
};

struct recording_log {
    struct line {
        qivra_log_level_t level;
        std::string text;
    };
    std::mutex mutex;
    std::vector<line> lines;
    // Every line since the start, whatever take() took: what a failed test shows.
    std::vector<line> history;

    static void log_func(void *self, qivra_log_level_t level, const char *text) {
        auto *r = static_cast<recording_log *>(self);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->lines.push_back({level, text});
        r->history.push_back({level, text});
    }
    qivra_custom_log_t hook() { return {this, log_func}; }
    std::vector<line> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(lines);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    }
    // Lines of `level` or more urgent containing `part`. Without a part, the lines a loaded machine
    // may add whatever the case does are not counted: the device's clock exchanges too slow to
    // keep, rows lost to a ring while the test was held off the processor.
    size_t at_most(qivra_log_level_t level, const std::string &part = "") {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const line &l : lines) {
            const bool machine = l.text.find("could not be synchronised") != std::string::npos ||
                                 l.text.find("gaze rows of") != std::string::npos;
            n += l.level <= level && l.text.find(part) != std::string::npos && (!part.empty() || !machine);
        }
        return n;
    }
    // Every line logged, one a line with its level: a test that failed prints them, so that its
    // output says what the library saw.
    std::string all_text() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const line &l : history) out += "  [" + std::to_string(int(l.level)) + "] " + l.text + "\n";
        return out;
    }
};

#endif
