// Waiting on something a test can observe: a counter, a log line, an event. Tests never sleep
// to synchronise; the deadline is generous so that a loaded machine only makes a wait longer (a
// sanitizer build on a machine running several times as many threads as it has cores takes
// seconds for what takes milliseconds idle; no test expects a wait to run out).
#ifndef QIVRA_TESTS_SUPPORT_COMMON_WAIT_H
#define QIVRA_TESTS_SUPPORT_COMMON_WAIT_H

#include <chrono>
#include <functional>
#include <thread>

namespace qivra_test {

// Polls `condition` until it holds (true) or `timeout_ms` pass (false).
inline bool wait_for(const std::function<bool()> &condition, int timeout_ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qivra_test

#endif
