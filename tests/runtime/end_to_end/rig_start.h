// Test helper: the rig program started for end-to-end tests, the daemon's storage its own.
#ifndef QIVRA_TESTS_RUNTIME_END_TO_END_RIG_START_H
#define QIVRA_TESTS_RUNTIME_END_TO_END_RIG_START_H

#include <stddef.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/runtime/child_process.h"
#include "tests/runtime/private_var_opt.h"
#include "tests/runtime/scratch_dir.h"

namespace runtime_test {

// Starts the rig in `dir` with `arguments` (its options, "--" and the command), the daemon's
// /var/opt its own ("varopt" in `dir`); a `tmp` not empty becomes the rig's TMPDIR.
inline bool start_rig_in_private_var_opt(child_process &rig, const scratch_dir &dir, std::vector<std::string> arguments,
                                         const std::string &tmp = "") {
    const std::string var_opt = dir / "varopt";
    if (mkdir(var_opt.c_str(), 0755) != 0) return false;
    child_options options;
    options.program = QIVRA_SIM_RIG;
    options.arguments = std::move(arguments);
    options.directory = dir.path();
    options.prepare = [var_opt, tmp] {
        if (!tmp.empty()) setenv("TMPDIR", tmp.c_str(), 1);
        return enter_private_var_opt(var_opt);
    };
    return rig.start(options);
}

// How many times `text` stands in `out` (a rig's output), counted without overlap.
inline size_t count_of(const std::string &out, const std::string &text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

// Writes one command line into the rig's control FIFO (see its --control).
inline bool rig_command(const std::string &fifo, const std::string &line) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = line + "\n";
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return written;
}

} // namespace runtime_test

#endif
