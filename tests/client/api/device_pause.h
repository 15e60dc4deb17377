// Holds a thread at one of the device layer's pause points, to force an interleaving of a wait
// and a destroy without timing: the first thread to pass the held point stops there until the
// test lets it go, or until another thread passes the point named to let it go.
#ifndef QIVRA_TESTS_CLIENT_API_DEVICE_PAUSE_H
#define QIVRA_TESTS_CLIENT_API_DEVICE_PAUSE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "client/core/device.h"

class device_pause {
public:
    using point_t = qivra_device_internal::pause_point_t;

    explicit device_pause(point_t held, std::optional<point_t> released_by = std::nullopt)
        : held_(held), released_by_(released_by) {
        qivra_device_internal::set_pause_hook(hook, this);
    }
    ~device_pause() {
        release();
        qivra_device_internal::set_pause_hook(nullptr, nullptr);
    }
    device_pause(const device_pause &) = delete;
    device_pause &operator=(const device_pause &) = delete;

    // A thread stopped at the held point (false if none came in 30 s: the test fails, it does
    // not measure).
    bool arrived() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return arrived_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static void hook(point_t point, void *user) {
        auto *self = static_cast<device_pause *>(user);
        std::unique_lock lock(self->mutex_);
        if (self->released_by_ && point == *self->released_by_) {
            self->released_ = true;
            self->changed_.notify_all();
        }
        if (point != self->held_ || self->arrived_)
            return;
        self->arrived_ = true;
        self->changed_.notify_all();
        self->changed_.wait(lock, [self] { return self->released_; });
    }

    const point_t held_;
    const std::optional<point_t> released_by_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool released_ = false;
};

#endif
