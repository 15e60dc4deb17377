// The kill test's writer: commits self-describing calibrations to one device's settings without
// pause until it is killed, reporting "begin N" before each commit and "committed N T" once it is
// on disk (flushed; T in microseconds). Built without sanitizers so that a few hundred of them start and die quickly.
#include "runtime/platmod/setman.h"
#include "setman_kill_calibration.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const std::string &line) { (void)!write(STDOUT_FILENO, line.data(), line.size()); }

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: %s BASE DEVICE\n"
                             "Commits calibrations to DEVICE's settings under BASE until killed.\n",
                     argv[0]);
        return argc == 2 ? 0 : 2;
    }
    int32_t handle = SETMAN_INVALID_HANDLE;
    if (setman_init(argv[1]) != SETMAN_ERROR_NO_ERROR ||
        setman_open(argv[2], &handle) != SETMAN_ERROR_NO_ERROR) {
        say("setup failed\n");
        return 3;
    }
    setman_value_t stored{};
    uint32_t id = 0;
    if (setman_fetch(handle, SETMAN_HANDLER_CALIBRATION, &stored) == SETMAN_ERROR_NO_ERROR) {
        id = stored.u.calibration.id;
        setman_value_free(&stored);
    }
    // Both sizes are made before "ready" and each commit only stamps its id, so the kill moments
    // fall among the commits.
    std::vector<uint8_t> data[2] = {setman_kill::self_describing(0),
                                    setman_kill::self_describing(1)};
    say("ready " + std::to_string(id) + "\n");
    for (;;) {
        ++id;
        std::vector<uint8_t> &bytes = data[id % 2];
        setman_kill::stamp(bytes, id);
        setman_value_t value{};
        value.handler_id = SETMAN_HANDLER_CALIBRATION;
        value.u.calibration = {static_cast<uint32_t>(bytes.size()), bytes.data(), id};
        say("begin " + std::to_string(id) + "\n");
        auto started = std::chrono::steady_clock::now();
        if (setman_store(handle, SETMAN_HANDLER_CALIBRATION, &value) != SETMAN_ERROR_NO_ERROR ||
            setman_commit(handle, SETMAN_HANDLER_CALIBRATION) != SETMAN_ERROR_NO_ERROR ||
            setman_flush() != SETMAN_ERROR_NO_ERROR) {
            say("commit failed\n");
            return 4;
        }
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - started);
        say("committed " + std::to_string(id) + " " + std::to_string(took.count()) + "\n");
    }
}
