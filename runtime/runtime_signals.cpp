// Stop signals of both runtime builds, kept blocked until the main thread waits for them.
#include "runtime/runtime_signals.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace {

volatile sig_atomic_t last_signal = 0;

constexpr int stop_signal_numbers[] = {SIGTERM, SIGINT, SIGQUIT};

// The calling thread's mask with the signals of `stop_set` taken out: what a wait opens.
sigset_t mask_open_to(const sigset_t *stop_set) {
    sigset_t waiting;
    pthread_sigmask(SIG_BLOCK, nullptr, &waiting);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(stop_set, signal_number) == 1) {
            sigdelset(&waiting, signal_number);
        }
    }
    return waiting;
}

} // namespace

extern "C" int runtime_block_all_signals(void) {
    sigset_t all;
    sigfillset(&all);
    return pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

extern "C" int runtime_block_stop_signals(void) {
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal_number : stop_signal_numbers) {
        sigaddset(&stop, signal_number);
    }
    return pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

extern "C" int runtime_install_stop_handlers(sigset_t *stop_set) {
    if (stop_set == nullptr) {
        errno = EINVAL;
        return -1;
    }
    sigemptyset(stop_set);
    for (int signal_number : stop_signal_numbers) {
        if (install_signal_handler(stop_set, signal_number) != 0) {
            return -1;
        }
    }
    return 0;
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
    const sigset_t waiting = mask_open_to(stop_set);
    // The stop signals are blocked everywhere else, so one sent at any earlier moment is still
    // pending here and sigsuspend returns at once after its handler.
    while (last_signal == 0) {
        sigsuspend(&waiting);
    }
    return last_signal;
}

extern "C" int runtime_wait_for_stop_signal_or_input(const sigset_t *stop_set, int input) {
    const sigset_t waiting = mask_open_to(stop_set);
    pollfd ready{input, POLLIN, 0};
    // ppoll opens the stop signals only while it sleeps, as sigsuspend does: one sent earlier
    // is still pending and ends the first ppoll at once.
    while (last_signal == 0) {
        ready.revents = 0;
        if (ppoll(&ready, 1, nullptr, &waiting) <= 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
            return 0; // no input to wait on: as its end
        }
        // A line (or what is there), its end, or an input that cannot be read: the wait is over.
        // The whole line is taken, as a buffered read of one character would, so nothing typed
        // before ENTER is left for the shell that gets the terminal back.
        char line[4096];
        const ssize_t got = read(input, line, sizeof line);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return 0;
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
