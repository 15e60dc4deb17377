// The waits a thread asks the kernel for. Every wait of the client library, the transport and the
// service client goes through poll with a time-out; a program that links `blocking_calls` has a
// poll of its own in front of the C library's, which counts such calls per thread before passing
// them on. A test that a call never waits counts them around the call: a loaded machine may hold
// the thread for any time, but it cannot make the code ask for a wait, nor hide one it asked for.
#ifndef QIVRA_TESTS_SUPPORT_COMMON_BLOCKING_CALLS_H
#define QIVRA_TESTS_SUPPORT_COMMON_BLOCKING_CALLS_H

namespace qivra_test {

// The calling thread's polls with a time-out other than 0 so far (a poll with none only looks).
long blocking_calls();

// The calling thread's calls of nanosleep so far (the pauses the code takes itself).
long sleeps_taken();

// The blocking calls `call` made on the calling thread.
template <class F> long blocking_calls_of(F &&call) {
    const long before = blocking_calls();
    call();
    return blocking_calls() - before;
}

}  // namespace qivra_test

#endif
