// The log writer's point where a test holds a retrieval, to force a log line into its reading
// phase without timing. Inside the runtime only; without a hook, passing the point costs one
// atomic load.
#ifndef QIVRA_RUNTIME_RUNTIME_LOG_INTERNAL_H
#define QIVRA_RUNTIME_RUNTIME_LOG_INTERNAL_H

#include "foundation/pause_points.h"

namespace runtime_log_internal {

enum class pause_point_t {
    retrieval_reads, // a retrieval opened and sized its files and let go of the log mutex; nothing is read yet
};
using pause_hook_t = pause_points_t<pause_point_t>::hook_t;
// One hook for the process; null removes it. Set while no thread passes the point.
void set_pause_hook(pause_hook_t hook, void *user);

} // namespace runtime_log_internal

#endif
