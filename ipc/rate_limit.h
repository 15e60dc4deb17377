// At most one of a kind per interval: the gate each kind of log line passes, and a table of such
// gates by kind, so that nothing a peer repeats can fill the log.
#ifndef QIVRA_IPC_RATE_LIMIT_H
#define QIVRA_IPC_RATE_LIMIT_H

#include "foundation/qivra_build.h"

#include <atomic>
#include <cstdint>

// One kind's gate; zero-initialised it is open. Any thread may pass it at any time: it has no
// lock, and a refusal costs one load and one increment.
struct rate_gate_t {
    std::atomic<uint64_t> said_us{0}; // when the last one went through, plus one (0: none yet)
    std::atomic<uint64_t> held{0};     // refused since the last one let through
};

// True for the first caller `interval_us` or more after the last one let through (the interval
// counted as the caller gives it, so a changed interval holds at once); false for every other.
bool rate_gate_open(rate_gate_t &gate, uint64_t now_us, uint64_t interval_us);
// The same, and the refused are counted: a caller let through gets in `*held_back` how many were
// refused since the one before it.
bool rate_gate_pass(rate_gate_t &gate, uint64_t now_us, uint64_t interval_us, uint64_t *held_back);

// Microseconds of a monotonic clock; tests give their own.
using rate_clock_t = uint64_t (*)(void *user);
// The monotonic clock in microseconds: the limiters' own, and the IPC server's.
uint64_t rate_monotonic_us();

constexpr int rate_limiter_kinds = 128;

// Gates by kind: any nonzero word that names the kind, such as the address of a line's format.
// A kind takes a gate the first time it comes and keeps it; kinds beyond the table share one.
struct rate_limiter_t {
    rate_clock_t clock = nullptr; // null: the monotonic clock
    void *clock_user = nullptr;
    uint64_t interval_us = 1000000; // 0: everything passes
    std::atomic<uintptr_t> kinds[rate_limiter_kinds] = {};
    rate_gate_t gates[rate_limiter_kinds];
    rate_gate_t others;
};

// `rate_gate_pass` on the gate of `kind` at the limiter's clock.
bool rate_limiter_pass(rate_limiter_t &limiter, uintptr_t kind, uint64_t *held_back);
// `rate_gate_open` on the gate of `kind` at the limiter's clock: for a line that carries its own
// count of what it reports.
bool rate_limiter_open(rate_limiter_t &limiter, uintptr_t kind);

#endif
