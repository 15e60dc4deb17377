// The poll of a program that counts its threads' waits (see blocking_calls.h). It stands in front
// of the C library's (and a sanitizer's, which comes next) for every caller in the program, the
// shared libraries it loads included, and passes each call on unchanged.
#include "tests/support/common/blocking_calls.h"

#include <dlfcn.h>
#include <poll.h>

namespace {

thread_local long waits = 0;

using poll_fn = int (*)(pollfd *, nfds_t, int);

poll_fn next_poll() {
    static const poll_fn next = [] {
        poll_fn found = nullptr;
        void *symbol = dlsym(RTLD_NEXT, "poll");
        static_assert(sizeof found == sizeof symbol);
        __builtin_memcpy(&found, &symbol, sizeof found);
        return found;
    }();
    return next;
}

}  // namespace

extern "C" int poll(pollfd *fds, nfds_t count, int timeout_ms) {
    if (timeout_ms != 0) ++waits;
    return next_poll()(fds, count, timeout_ms);
}

namespace qivra_test {

long blocking_calls() { return waits; }

}  // namespace qivra_test
