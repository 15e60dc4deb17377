// Command lines of the daemon and console programs.
#include "runtime/runtime_options.h"
#include "runtime/runtime.h"

#include <cstring>

namespace {

// The daemon's --help text, written whole to `out`. Besides --help and --version, the loop below
// accepts only --journal from the daemon.
constexpr const char *daemon_usage =
    "usage: platform_runtime [--journal] | --help | --version\n"
    "\n"
    "Serves the USB eye trackers of the dravel platform (vendor 0x3A7C) to client processes over\n"
    "PRP on abstract unix sockets, one socket per tracker: qivra-prp://<serial>. Runs until\n"
    "SIGTERM, SIGINT or SIGQUIT. Keeps its log (pr_log0.txt .. pr_log4.txt) and each tracker's\n"
    "settings in /var/opt/reverere/KX9BROAD205/ when run as root, otherwise in the user's\n"
    "~/.reverere/KX9BROAD205/; log lines also go to standard output. Where that cannot be used\n"
    "(read-only, missing) it serves all the same and stores nothing: settings in memory, log on\n"
    "standard output only. One runtime runs at a time in a network namespace: a second one\n"
    "refuses to start.\n"
    "\n"
    "  --journal  write log lines to standard output without their time stamp, behind a syslog\n"
    "             priority prefix, for systemd's journal (the log files keep their time stamps)\n"
    "  --help     print this text and exit\n"
    "  --version  print the runtime's version and exit\n";

// The console's --help text. The loop below enforces what it says of STORAGE_BASE: at most one is
// taken, and none that begins with '-'.
constexpr const char *console_usage =
    "usage: platform_runtime_console [STORAGE_BASE]\n"
    "       platform_runtime_console --help | --version\n"
    "\n"
    "The platform runtime as a console program: serves the USB eye trackers of the dravel\n"
    "platform (vendor 0x3A7C) to client processes until ENTER is pressed, standard input ends,\n"
    "or SIGINT (Ctrl-C), SIGTERM or SIGQUIT comes; each stops it in order (settings the disk\n"
    "refused meanwhile are written once more) and it exits 0. Keeps its log and each tracker's\n"
    "settings in STORAGE_BASE/KX9BROAD205/ (default: the user's ~/.reverere/). A STORAGE_BASE\n"
    "that begins with '-' is refused: give such a directory as ./-name. A STORAGE_BASE that\n"
    "cannot be used (read-only, not a directory, not creatable) ends the program with status 1;\n"
    "an unusable default stores nothing (settings in memory, log on standard output only). One\n"
    "runtime runs at a time in a network namespace: a second one refuses to start.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the runtime's version and exit\n";

// Used in the --version line and in every refusal. Any value other than the daemon's is named as
// the console.
const char *program_name(runtime_program_t program) {
    return program == RUNTIME_PROGRAM_DAEMON ? "platform_runtime" : "platform_runtime_console";
}

} // namespace

extern "C" runtime_options_t runtime_parse_options(runtime_program_t program, int argc, char **argv,
                                                   FILE *out, FILE *err) {
    // The defaults: exit_code -1 starts the runtime, a null storage_base picks the default base,
    // and journal is off. With no arguments (argc 1) the loop never runs and these come back
    // unchanged.
    runtime_options_t options{-1, nullptr, false};
    const char *usage = program == RUNTIME_PROGRAM_DAEMON ? daemon_usage : console_usage;
    // Every argument is read: one the program does not take is refused, never ignored.
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        // --help and --version end the parse at once, wherever they stand, with status 0. For
        // "platform_runtime --journal --help", journal is already set, but the returned exit code
        // means nothing starts.
        if (std::strcmp(argument, "--help") == 0) {
            std::fputs(usage, out);
            options.exit_code = 0;
            return options;
        }
        if (std::strcmp(argument, "--version") == 0) {
            std::fprintf(out, "%s %s\n", program_name(program), RUNTIME_VERSION);
            options.exit_code = 0;
            return options;
        }
        // Only the daemon takes --journal, and repeating it changes nothing. For the console,
        // "--journal" falls through to the dash-leading refusal below.
        if (program == RUNTIME_PROGRAM_DAEMON && std::strcmp(argument, "--journal") == 0) {
            options.journal = true;
            continue;
        }
        // The first argument not beginning with '-' becomes the console's storage base, even an
        // empty string. The pointer aliases argv and is valid only as long as argv is.
        if (program == RUNTIME_PROGRAM_CONSOLE && argument[0] != '-' && options.storage_base == nullptr) {
            options.storage_base = argument;
            continue;
        }
        // There are three refusals: a second plain argument to the console (for
        // "platform_runtime_console a b", 'b' is refused), any dash-leading argument to the
        // console, and anything else given to the daemon.
        if (program == RUNTIME_PROGRAM_CONSOLE && argument[0] != '-') {
            std::fprintf(err, "%s: refusing extra argument '%s': only one storage location is taken\n",
                         program_name(program), argument);
        } else if (program == RUNTIME_PROGRAM_CONSOLE) {
            std::fprintf(err,
                         "%s: refusing storage location '%s': it begins with '-' and is no option "
                         "(a directory of that name can be given as ./%s)\n",
                         program_name(program), argument, argument);
        } else {
            std::fprintf(err, "%s: unknown argument '%s'\n", program_name(program), argument);
        }
        // Each refusal ends with the --help hint and RUNTIME_EXIT_USAGE. Later arguments are not
        // read, so only the first bad one is named.
        std::fprintf(err, "Try '%s --help'.\n", program_name(program));
        options.exit_code = RUNTIME_EXIT_USAGE;
        return options;
    }
    return options;
}
