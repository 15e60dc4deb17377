// Stop signals of the daemon, kept blocked until the main thread waits for them.
#include "runtime/runtime_signals.h"

#include <pthread.h>

#include <cerrno>

namespace {

volatile sig_atomic_t last_signal = 0;

} // namespace

extern "C" int runtime_block_all_signals(void) {
    sigset_t all;
    sigfillset(&all);
    return pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

extern "C" int install_signal_handler(sigset_t *set, int signal_number) {
    if (set == nullptr || sigaddset(set, signal_number) != 0) {
        errno = EINVAL;
        return -1;
    }
    struct sigaction action {};
    action.sa_handler = runtime_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signal_number, &action, nullptr);
}

extern "C" void runtime_signal_handler(int signal_number) { last_signal = signal_number; }

extern "C" int runtime_wait_for_stop_signal(const sigset_t *stop_set) {
    sigset_t waiting;
    pthread_sigmask(SIG_BLOCK, nullptr, &waiting);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(stop_set, signal_number) == 1) {
            sigdelset(&waiting, signal_number);
        }
    }
    // The stop signals are blocked everywhere else, so one sent at any earlier moment is still
    // pending here and sigsuspend returns at once after its handler.
    while (last_signal == 0) {
        sigsuspend(&waiting);
    }
    return last_signal;
}

extern "C" int runtime_exit_code(int signal_number) {
    switch (signal_number) {
    case SIGTERM:
    case SIGINT:
    case SIGQUIT:
        return 0;
    default:
        return signal_number;
    }
}
