// The poll of a program that counts its threads' waits (see blocking_calls.h). It stands in front
// of the C library's (and a sanitizer's, which comes next) for every caller in the program, the
// shared libraries it loads included, and passes each call on unchanged.
#include "tests/support/common/blocking_calls.h"

#include <dlfcn.h>
#include <poll.h>
#include <time.h>

namespace {

thread_local long waits = 0;
thread_local long sleeps = 0;

// The next definition of `name` after this program's own: the C library's, or a sanitizer's.
template <class Fn> Fn next_definition(const char *name) {
    Fn found = nullptr;
    void *symbol = dlsym(RTLD_NEXT, name);
    static_assert(sizeof found == sizeof symbol);
    __builtin_memcpy(&found, &symbol, sizeof found);
    return found;
}

using poll_fn = int (*)(pollfd *, nfds_t, int);
using nanosleep_fn = int (*)(const timespec *, timespec *);

poll_fn next_poll() {
    static const poll_fn next = next_definition<poll_fn>("poll");
    return next;
}

}  // namespace

extern "C" int poll(pollfd *fds, nfds_t count, int timeout_ms) {
    if (timeout_ms != 0) ++waits;
    return next_poll()(fds, count, timeout_ms);
}

// A pause the code takes (a retry after a refusal) is a wait too, but not one on a file: counted
// apart, since a test's own pauses and the C library's sleeps come here as well.
extern "C" int nanosleep(const timespec *duration, timespec *rest) {
    static const nanosleep_fn next = next_definition<nanosleep_fn>("nanosleep");
    ++sleeps;
    return next(duration, rest);
}

namespace qivra_test {

long blocking_calls() { return waits; }

long sleeps_taken() { return sleeps; }

}  // namespace qivra_test
