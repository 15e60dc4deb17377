// One device used from three threads: one waits and processes, one only waits, a third calls the
// device while told to. How often the waiting thread returns, in phases without and with the
// calling thread that alternate twice in the same run, so that a machine's slower spell hits each.
#ifndef QIVRA_TESTS_CLIENT_API_WAIT_BESIDE_CALLER_H
#define QIVRA_TESTS_CLIENT_API_WAIT_BESIDE_CALLER_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "qivra/qivra.h"

namespace wait_beside_caller {

struct result_t {
    long control = 0, beside = 0; // the waiting thread's returns a second, the phases of a kind summed
    int failures = 0;             // calls that failed (a wait's TIMED_OUT is no failure)
    std::string held;             // phases in which the processing loop went round fewer than `min_rounds`
                                  // times a second, or the waiting thread returned fewer than 5 times
};

// `call` runs on the third thread while its phases last, with `pause` after each call (none: one
// after another). `note` adds to each phase's printed line.
inline result_t run(qivra_device_t *device, const char *name, const std::function<qivra_error_t()> &call,
                    std::chrono::milliseconds pause, std::chrono::milliseconds phase_length, long min_rounds,
                    const std::function<std::string()> &note = {}) {
    std::atomic<bool> stop{false}, calling{false};
    std::atomic<long> returns{0}, processed{0}, calls{0};
    std::atomic<int> failures{0};
    const auto waited = [&] {
        const qivra_error_t e = qivra_wait_for_callbacks(1, &device);
        failures += e != QIVRA_ERROR_NO_ERROR && e != QIVRA_ERROR_TIMED_OUT;
    };
    std::thread application([&] {
        while (!stop) {
            waited();
            failures += qivra_device_process_callbacks(device) != QIVRA_ERROR_NO_ERROR;
            ++processed;
        }
    });
    std::thread waiter([&] {
        while (!stop) {
            waited();
            ++returns;
        }
    });
    std::thread caller([&] {
        while (!stop) {
            if (calling) {
                failures += call() != QIVRA_ERROR_NO_ERROR;
                ++calls;
                if (pause.count() == 0)
                    continue;
            }
            std::this_thread::sleep_for(calling ? pause : std::chrono::milliseconds(1));
        }
    });
    // The phases begin once the processing loop goes round.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         processed < 20 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    result_t result;
    const auto phase = [&](const char *kind, long &sum) {
        const long returns_before = returns, rounds_before = processed, calls_before = calls;
        const auto begun = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(phase_length);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        const long got = long(double(returns - returns_before) / seconds);
        const long rounds = long(double(processed - rounds_before) / seconds);
        std::printf("%s, %s: the waiting thread returned %ld times a second over %.1f s, the processing loop went "
                    "round %ld times a second, %ld calls%s\n",
                    name, kind, got, seconds, rounds, long(calls - calls_before), note ? note().c_str() : "");
        if (got < 5 || rounds < min_rounds)
            result.held += std::string(kind) + " (" + std::to_string(got) + " returns and " + std::to_string(rounds) +
                           " processing rounds a second); ";
        sum += got;
    };
    for (int round = 0; round < 2; ++round) {
        calling = false;
        phase("without the caller", result.control);
        calling = true;
        phase("with the caller", result.beside);
    }
    stop = true;
    for (std::thread *t : {&application, &waiter, &caller})
        t->join();
    result.failures = failures;
    return result;
}

} // namespace wait_beside_caller

#endif
