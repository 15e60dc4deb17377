/* Stop signals of both runtime builds: SIGTERM, SIGINT and SIGQUIT end their wait.
 *
 * The daemon's main thread blocks every signal before anything else, so every thread it starts
 * inherits a full mask; the console's blocks the stop signals alone (a terminal's Ctrl-Z still
 * suspends it). The stop signals stay blocked until `runtime_wait_for_stop_signal` (or, in the
 * console, `runtime_wait_for_stop_signal_or_input`) opens them atomically, so a signal sent
 * during start-up stays pending instead of being lost, and only the main thread takes it. */
#ifndef QIVRA_RUNTIME_RUNTIME_SIGNALS_H
#define QIVRA_RUNTIME_RUNTIME_SIGNALS_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks every signal in the calling thread; 0 or the system error number. */
int runtime_block_all_signals(void);
/* Blocks SIGTERM, SIGINT and SIGQUIT in the calling thread; 0 or the system error number. */
int runtime_block_stop_signals(void);
/* Empties `stop_set` and installs the handler (below) for SIGTERM, SIGINT and SIGQUIT into it.
 * 0, or -1 with errno set. */
int runtime_install_stop_handlers(sigset_t *stop_set);
/* Adds `signal_number` to `set` and installs `runtime_signal_handler` for it (empty handler mask,
 * SA_RESTART); the signal stays blocked. 0, or -1 with errno set. */
int install_signal_handler(sigset_t *set, int signal_number);
/* Stores the signal number for the waiting main thread. */
void runtime_signal_handler(int signal_number);
/* Sleeps with the signals of `stop_set` unblocked until a handler has run; returns the signal. */
int runtime_wait_for_stop_signal(const sigset_t *stop_set);
/* As `runtime_wait_for_stop_signal`, and also ends when `input` has a line (taken), its end or
 * an error: returns the signal, or 0 when the input ended the wait. */
int runtime_wait_for_stop_signal_or_input(const sigset_t *stop_set, int input);
/* 0 for SIGTERM, SIGINT and SIGQUIT, otherwise the signal number. */
int runtime_exit_code(int signal_number);

#ifdef __cplusplus
}
#endif

#endif
