// Places in a module where a test may hold a thread, to force an interleaving it could otherwise
// only hope for. Without a hook a pause point costs one load.
#ifndef QIVRA_FOUNDATION_PAUSE_POINTS_H
#define QIVRA_FOUNDATION_PAUSE_POINTS_H

#include <atomic>

template <class Point> class pause_points_t {
public:
    using hook_t = void (*)(Point point, void *user);

    // Null: none. The user is stored first, so a hook seen is seen with its user.
    void set(hook_t hook, void *user) {
        user_.store(user, std::memory_order_relaxed);
        hook_.store(hook, std::memory_order_release);
    }
    void at(Point point) const {
        if (const hook_t hook = hook_.load(std::memory_order_acquire)) hook(point, user_.load(std::memory_order_relaxed));
    }

private:
    std::atomic<hook_t> hook_{nullptr};
    std::atomic<void *> user_{nullptr};
};

#endif
