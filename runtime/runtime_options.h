/* Command lines of the daemon and console programs: --help and --version answer and end the
 * program before anything starts; the console's one other argument is its storage base, which may
 * not begin with '-' (it would be an option the program does not know). Any further argument is
 * refused, by either program. */
#ifndef QIVRA_RUNTIME_RUNTIME_OPTIONS_H
#define QIVRA_RUNTIME_RUNTIME_OPTIONS_H

#include <stdbool.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit status of a program whose command line was refused. */
#define RUNTIME_EXIT_USAGE 2

typedef enum runtime_program_t {
    RUNTIME_PROGRAM_DAEMON = 0,  /* platform_runtime: takes no argument but the options */
    RUNTIME_PROGRAM_CONSOLE = 1, /* platform_runtime_console: [storage base] */
} runtime_program_t;

typedef struct runtime_options_t {
    /* -1: start the runtime; otherwise end the program with this status at once. */
    int exit_code;
    /* Console: the storage base given, or null for the default. */
    const char *storage_base;
    /* Daemon, --journal: standard output in the form systemd's journal reads (runtime_log.h). */
    bool journal;
} runtime_options_t;

/* Reads the command line. Usage and version go to `out`, a refusal (one line naming the
 * argument, then a pointer to --help) to `err`. */
runtime_options_t runtime_parse_options(runtime_program_t program, int argc, char **argv, FILE *out,
                                        FILE *err);

#ifdef __cplusplus
}
#endif

#endif
