// Test helper: child processes with piped standard streams and bounded waits.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace runtime_test {

// stdin is closed first, and a child still running is killed and then reaped, so no zombie
// remains. Then the read ends of the output pipes are closed.
child_process::~child_process() {
    close_stdin();
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) {
        close(stdout_);
    }
    if (stderr_ >= 0) {
        close(stderr_);
    }
}

bool child_process::start(const child_options &options) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these pipe ends from leaking through exec. The ones the child needs are
    // duplicated onto 0–2 by dup2, and dup2 clears that flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return false;
    }
    // argv_text must outlive argv, because argv holds pointers into its strings. argv[0] is the
    // program path, and the array ends with the null pointer that execv requires.
    std::vector<std::string> argv_text{options.program};
    argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char *> argv;
    for (std::string &text : argv_text) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) {
        return false;
    }
    if (pid_ == 0) {
        // The test process is single-threaded, so the child may do ordinary work before exec.
        int null_fd = open("/dev/null", O_RDONLY);
        // When stdin is not piped, the child reads /dev/null and sees end of input at once.
        dup2(options.stdin_from_pipe ? in[0] : null_fd, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
            // _exit skips the atexit handlers and stdio buffers copied from the parent.
            // preparation_failed (97) tells this case apart from an exec failure.
            _exit(preparation_failed);
        }
        if (options.prepare && !options.prepare()) {
            _exit(preparation_failed);
        }
        execv(options.program.c_str(), argv.data());
        // Reached only when execv fails. 127 keeps that apart from a preparation failure.
        _exit(127);
    }
    // The parent must drop the child's ends. While it holds a write end, reading the matching pipe
    // never reaches end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    // Without a piped stdin the write end is useless, so it is closed at once.
    if (!options.stdin_from_pipe) {
        close_stdin();
    }
    return true;
}

// One poll over both streams, then at most one 4096-byte read from each ready stream. A time-out
// or poll error returns without reading anything.
void child_process::drain(int timeout_ms) {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) {
        return;
    }
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        // A reference, so that setting it to -1 at end of file marks the member itself closed.
        int &fd = i == 0 ? stdout_ : stderr_;
        // POLLHUP and POLLERR are included so that a closed pipe is read, and the read returns 0
        // and closes it.
        if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                close(fd);
                fd = -1;
            }
        }
    }
}

// Text already captured returns true without waiting. Each round drains for up to 50 ms. This
// returns false once stdout is closed, even while stderr is still open.
bool child_process::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(text) == std::string::npos) {
        if (stdout_ < 0 || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        drain(50);
    }
    return true;
}

void child_process::write_stdin(std::string_view text) {
    if (stdin_ >= 0) {
        (void)!write(stdin_, text.data(), text.size());
    }
}

void child_process::close_stdin() {
    if (stdin_ >= 0) {
        close(stdin_);
        stdin_ = -1;
    }
}

bool child_process::send_signal(int signal_number) {
    // Once the child has been reaped, pid_ is -1 and no signal is sent.
    return pid_ > 0 && kill(pid_, signal_number) == 0;
}

// Polls with WNOHANG and drains between checks, so the child is not blocked on full pipes while
// the test waits.
std::optional<int> child_process::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Clearing pid_ keeps the destructor from signalling a reaped process id.
            pid_ = -1;
            // Collect what is left; a descendant holding the pipes open must not hang the test.
            for (int round = 0; round < 50 && (stdout_ >= 0 || stderr_ >= 0); ++round) {
                drain(100);
            }
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // On time-out the child is killed and reaped before pid_ is cleared, so the wait that
            // follows does not block for long.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return std::nullopt;
        }
        drain(20);
    }
    return std::nullopt;
}

} // namespace runtime_test
