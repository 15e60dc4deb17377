// Daemon entry of the platform runtime: runs until SIGTERM, SIGINT or SIGQUIT.
#include "runtime/runtime.h"
#include "runtime/runtime_instance.h"
#include "runtime/runtime_log.h"
#include "runtime/runtime_options.h"
#include "runtime/runtime_signals.h"

#include <cstdio>

#include <unistd.h>

int main(int argc, char **argv) {
    // Before anything else, so every thread started later inherits the full mask and only the
    // main thread ever takes the stop signals.
    runtime_block_all_signals();
    const runtime_options_t options = runtime_parse_options(RUNTIME_PROGRAM_DAEMON, argc, argv, stdout, stderr);
    if (options.exit_code >= 0) {
        return options.exit_code;
    }
    // Before the log or USB is touched: they may belong to a runtime that is already running.
    if (int refused = runtime_claim_instance("platform_runtime"); refused != 0) {
        return refused;
    }
    runtime_log_set_journal_output(options.journal);
    sigset_t stop_signals;
    runtime_install_stop_handlers(&stop_signals);

    const char *base = getuid() == 0 ? RUNTIME_ROOT_STORAGE_BASE : get_default_storage_base();
    runtime_t runtime = runtime_start(base);
    int signal_number = runtime_wait_for_stop_signal(&stop_signals);
    // A stop that leaves answered settings off the disk ends with a status that says so.
    const int stored = runtime_stop(runtime);
    const int code = runtime_exit_code(signal_number);
    return code != 0 ? code : stored;
}
