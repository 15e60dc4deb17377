// Holds a thread at one of the older-tracker client's pause points, to force an interleaving of
// an owner's wait and a call on another thread without timing: the first thread to pass any of
// the held points stops there until the test lets it go, and the test learns which point it was.
#ifndef QIVRA_TESTS_CLIENT_LEGACY_TRACKER_PAUSE_H
#define QIVRA_TESTS_CLIENT_LEGACY_TRACKER_PAUSE_H

#include <initializer_list>

#include "client/legacy/tracker_internal.h"
#include "tests/support/common/thread_pause.h"

class tracker_pause : public qivra_test::thread_pause<tracker_internal::pause_point_t> {
public:
    explicit tracker_pause(std::initializer_list<point_t> held)
        : thread_pause(tracker_internal::set_pause_hook, held) {}
};

#endif
