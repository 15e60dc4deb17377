// Two bodies on two threads at once, ended within a time-out, for tests that look for lock
// cycles (a call made from inside a callback while another thread calls the same device).
// A deadlocked thread cannot be freed from outside, so when the time runs out the process says
// which case hung and exits at once: a hang would otherwise last until the ctest time-out and
// name nothing. The time-out tells a hang from a slow machine, not a slow call from a fast one: a
// cycle never ends, while a sanitized build beside busy work may take seconds for what takes
// milliseconds alone; it stays below the shortest program's CTest time-out (120 s natively).
#ifndef QIVRA_TESTS_SUPPORT_COMMON_DEADLOCK_H
#define QIVRA_TESTS_SUPPORT_COMMON_DEADLOCK_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace qivra_test {

inline constexpr int hang_timeout_ms = 60000;

// Starts `first` and `second` together (each waits for the other to be running) and waits for
// both. Returns when both ended; exits the process with status 3 when they have not ended
// within `hang_timeout_ms`.
inline void run_both_or_exit(const std::function<void()> &first, const std::function<void()> &second,
                             const char *what) {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0, ended = 0;
    auto body = [&](const std::function<void()> &work) {
        {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait(lock, [&] { return started == 2; });
        }
        work();
        std::lock_guard lock(mutex);
        ++ended;
        changed.notify_all();
    };
    std::thread a(body, std::cref(first));
    std::thread b(body, std::cref(second));
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::milliseconds(hang_timeout_ms), [&] { return ended == 2; })) {
        std::fprintf(stderr, "deadlock: \"%s\" did not end within %d ms\n", what, hang_timeout_ms);
        std::fflush(stderr);
        std::_Exit(3);
    }
    lock.unlock();
    a.join();
    b.join();
}

} // namespace qivra_test

#endif
