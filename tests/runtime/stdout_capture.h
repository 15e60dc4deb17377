// Test helper: sends the process's standard output (or another of its descriptors, such as
// standard error) to a file for a scope and reads it back.
#ifndef QIVRA_TESTS_RUNTIME_STDOUT_CAPTURE_H
#define QIVRA_TESTS_RUNTIME_STDOUT_CAPTURE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "scratch_dir.h"

namespace runtime_test {

class stdout_capture {
public:
    explicit stdout_capture(const std::string &path, int captured = STDOUT_FILENO) : path_(path), captured_(captured) {
        flush();
        saved_ = dup(captured_);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, captured_);
        close(fd);
    }
    ~stdout_capture() { restore(); }
    stdout_capture(const stdout_capture &) = delete;
    stdout_capture &operator=(const stdout_capture &) = delete;

    // Restores standard output and returns what was written meanwhile.
    std::string finish() {
        restore();
        return read_file(path_);
    }

private:
    void restore() {
        if (saved_ >= 0) {
            flush();
            dup2(saved_, captured_);
            close(saved_);
            saved_ = -1;
        }
    }
    static void flush() {
        std::fflush(stdout);
        std::fflush(stderr);
    }
    std::string path_;
    int captured_;
    int saved_ = -1;
};

} // namespace runtime_test

#endif
