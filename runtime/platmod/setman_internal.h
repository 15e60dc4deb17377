// The settings store's writer's point where a test holds a write, to force commits into the
// time a write takes without timing. Inside the runtime only; without a hook, passing the point
// costs one atomic load.
#ifndef QIVRA_RUNTIME_PLATMOD_SETMAN_INTERNAL_H
#define QIVRA_RUNTIME_PLATMOD_SETMAN_INTERNAL_H

#include "foundation/pause_points.h"

#include <chrono>

namespace setman_internal {

enum class pause_point_t {
    write_begins, // a queued setting is about to be written: its device's disk lock is held and
                  // the value is not yet taken, so commits meanwhile coalesce into this write
};
using pause_hook_t = pause_points_t<pause_point_t>::hook_t;
// One hook for the process; null removes it. Set while no thread passes the point.
void set_pause_hook(pause_hook_t hook, void *user);
void pause_at(pause_point_t point);

// How long the writer waits before it tries again a write that failed; a test shortens or
// lengthens it to choose what makes the next try.
constexpr std::chrono::milliseconds default_retry_interval{5000};
void set_retry_interval(std::chrono::milliseconds interval);

} // namespace setman_internal

#endif
