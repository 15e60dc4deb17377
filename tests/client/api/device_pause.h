// Holds a thread at one of the device layer's pause points, to force an interleaving of a wait
// and a destroy without timing: the first thread to pass the held point stops there until the
// test lets it go, or until another thread passes the point named to let it go.
#ifndef QIVRA_TESTS_CLIENT_API_DEVICE_PAUSE_H
#define QIVRA_TESTS_CLIENT_API_DEVICE_PAUSE_H

#include <optional>

#include "client/core/device.h"
#include "tests/support/common/thread_pause.h"

class device_pause : public qivra_test::thread_pause<qivra_device_internal::pause_point_t> {
public:
    explicit device_pause(point_t held, std::optional<point_t> released_by = std::nullopt)
        : thread_pause(qivra_device_internal::set_pause_hook, {held}, released_by) {}

    // A thread stopped at the held point (false if none came in 30 s).
    bool arrived() { return arrived_at().has_value(); }
};

#endif
