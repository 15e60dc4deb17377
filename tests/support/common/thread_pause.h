// Holds a thread at one of a library's pause points, to force an interleaving of two threads
// without timing: the first thread to pass any of the held points stops there until the test lets
// it go, or until another thread passes the point named to let it go. The library side is one
// process-wide hook per point set (`set_hook`), called as each point is passed.
#ifndef QIVRA_TESTS_SUPPORT_COMMON_THREAD_PAUSE_H
#define QIVRA_TESTS_SUPPORT_COMMON_THREAD_PAUSE_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace qivra_test {

template <typename Point>
class thread_pause {
public:
    using point_t = Point;
    using set_hook_fn = void (*)(void (*hook)(Point point, void *user), void *user);

    thread_pause(set_hook_fn set_hook, std::initializer_list<Point> held,
                 std::optional<Point> released_by = std::nullopt)
        : set_hook_(set_hook), held_(held), released_by_(released_by) {
        set_hook_(hook, this);
    }
    // A thread woken by the release may still be inside the hook: this waits for it to leave, or
    // the hook would read a pause that is gone.
    ~thread_pause() {
        release();
        set_hook_(nullptr, nullptr);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return inside_ == 0; });
    }
    thread_pause(const thread_pause &) = delete;
    thread_pause &operator=(const thread_pause &) = delete;

    // The point a thread stopped at (none if none came in 30 s: the test fails, it does not
    // measure).
    std::optional<Point> arrived_at() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return at_.has_value(); });
        return at_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static void hook(Point point, void *user) {
        auto *self = static_cast<thread_pause *>(user);
        std::unique_lock lock(self->mutex_);
        ++self->inside_;
        struct leave_t {
            thread_pause *self;
            ~leave_t() {
                --self->inside_;
                self->changed_.notify_all();
            }
        } leave{self};
        if (self->released_by_ && point == *self->released_by_) {
            self->released_ = true;
            self->changed_.notify_all();
        }
        if (self->at_ || std::find(self->held_.begin(), self->held_.end(), point) == self->held_.end())
            return;
        self->at_ = point;
        self->changed_.notify_all();
        self->changed_.wait(lock, [self] { return self->released_; });
    }

    const set_hook_fn set_hook_;
    const std::vector<Point> held_;
    const std::optional<Point> released_by_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Point> at_;
    bool released_ = false;
    int inside_ = 0; // threads in the hook
};

} // namespace qivra_test

#endif
