// Test helper: runs a program as a child process with piped standard streams and bounded waits.
#ifndef QIVRA_TESTS_RUNTIME_CHILD_PROCESS_H
#define QIVRA_TESTS_RUNTIME_CHILD_PROCESS_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace runtime_test {

struct child_options {
    std::string program;
    std::vector<std::string> arguments; // after argv[0], which is the program
    std::string directory;              // working directory; empty keeps the current one
    bool stdin_from_pipe = true;        // false: /dev/null (end of input at once)
    // Runs in the child after fork, before exec; a false result ends the child with status 97
    // (preparation failed), which `wait_exit` reports as such.
    std::function<bool()> prepare;
};

class child_process {
public:
    static constexpr int preparation_failed = 97;

    child_process() = default;
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    bool start(const child_options &options);
    // Reads the child's output until standard output contains `text`; false on time-out or when
    // the child closed its output first.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);
    void write_stdin(std::string_view text);
    void close_stdin();
    bool send_signal(int signal_number);
    // The raw wait status, or nothing when the child did not end in time (it is then killed).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    pid_t pid() const { return pid_; }
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    void drain(int timeout_ms);
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string out_;
    std::string err_;
};

// Both captured streams, for failure messages.
inline std::string describe(const child_process &child) {
    return "stdout:\n" + child.out() + "\nstderr:\n" + child.err();
}

} // namespace runtime_test

#endif
