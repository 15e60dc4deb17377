// Test helper: a TMQ log hook that records every report, usable from several threads.
#ifndef QIVRA_TESTS_FOUNDATION_TMQ_TMQ_LOG_CAPTURE_H
#define QIVRA_TESTS_FOUNDATION_TMQ_TMQ_LOG_CAPTURE_H

#include "foundation/tmq/tmq.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

class tmq_log_capture {
public:
    tmq_log_hook hook() { return tmq_log_hook{&tmq_log_capture::log, this}; }

    std::vector<std::pair<int, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // True when a report of this level starts with `prefix`.
    bool has(int level, const std::string &prefix) {
        for (const auto &[l, text] : lines())
            if (l == level && text.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // A context whose reports come here, with these pools and one queue slot.
    tmq_ctx *context(const tmq_pool_entry *entries, uint32_t count) {
        const tmq_pool_config config{entries, count};
        const tmq_log_hook h = hook();
        return tmq_context_create(&config, &h, nullptr, 0, 1);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void log(int level, const char *text, tmq_ctx *, void *user) {
        auto *self = static_cast<tmq_log_capture *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(level, text);
    }
    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

#endif
