// Console entry of the platform runtime: runs until ENTER, the end of standard input, or SIGINT,
// SIGTERM or SIGQUIT, and stops in order on each (what the disk refused meanwhile lands then).
#include "runtime/runtime.h"
#include "runtime/runtime_instance.h"
#include "runtime/runtime_options.h"
#include "runtime/runtime_signals.h"
#include "runtime/runtime_storage.h"

#include <cstdio>

#include <unistd.h>

int main(int argc, char **argv) {
    // Before anything else, so every thread started later inherits them blocked and only the
    // main thread's wait takes a stop; a stop sent during start-up stays pending until then.
    runtime_block_stop_signals();
    const runtime_options_t options = runtime_parse_options(RUNTIME_PROGRAM_CONSOLE, argc, argv, stdout, stderr);
    if (options.exit_code >= 0) {
        return options.exit_code;
    }
    // Before the log or USB is touched: they may belong to a runtime that is already running.
    if (int refused = runtime_claim_instance("platform_runtime_console"); refused != 0) {
        return refused;
    }
    std::printf("Running Platform Runtime as console application...\n\n");
    const char *base = options.storage_base;
    if (base == nullptr) {
        base = get_default_storage_base();
        std::printf("Using default storage location: %s\n", base);
        std::printf("[Optionally provide a custom location as argument when starting the runtime]\n\n");
    } else {
        std::printf("Using custom storage location: %s\n\n", base);
        std::fflush(stdout);
        // A location asked for and not usable is no place to pretend to store in: the console
        // says so and ends, where an unusable default serves and stores nothing.
        if (!runtime_select_storage_directory(base)) {
            std::fprintf(stderr, "platform_runtime_console: not starting: cannot use storage location %s\n",
                         runtime_storage_problem());
            return 1;
        }
    }
    std::fflush(stdout);

    runtime_t runtime = runtime_start(base);

    sigset_t stop_signals;
    runtime_install_stop_handlers(&stop_signals);
    std::printf("\n\nPress ENTER to quit!\n\n");
    std::fflush(stdout);
    const int signal_number = runtime_wait_for_stop_signal_or_input(&stop_signals, STDIN_FILENO);

    // A stop that leaves answered settings off the disk ends with a status that says so.
    const int stored = runtime_stop(runtime);
    const int code = runtime_exit_code(signal_number);
    return code != 0 ? code : stored;
}
