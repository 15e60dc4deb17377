// At most one of a kind per interval: the gate each kind of log line passes, and a table of such
// gates by user and kind, so that nothing a peer repeats can fill the log and no user's lines
// hold back another user's.
#ifndef QIVRA_IPC_RATE_LIMIT_H
#define QIVRA_IPC_RATE_LIMIT_H

#include "foundation/qivra_build.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

// Gates by (user, kind), in a fixed table: 64 KiB whatever peers do.
constexpr int rate_limiter_gates = 2048;
// The entries a (user, kind) may take, from its hash on: a lookup never walks the table.
constexpr int rate_limiter_probe = 16;
// Users that may have added kinds in the current interval; one beyond them shares a last gate.
constexpr int rate_limiter_users = 64;
// Live kinds (said within the interval) a user other than root and the trusted user may hold;
// its further kinds share that user's own gate. A user who makes up kinds (a text that varies
// beyond its numbers) so says a bounded number of lines and holds a bounded part of the table.
constexpr int rate_limiter_kinds_per_user = 64;
// The user of the server's own lines (for instance a count of refused connections): kept like root's.
constexpr uint32_t rate_limiter_server_user = 0;

// A kind's gate in the table: whose lines, which kind (0: a free entry), and the gate.
struct rate_limiter_entry_t {
    uint32_t user;
    uintptr_t kind;
    rate_gate_t gate;
};

// A user that found no room for a kind in the current interval, and the gate its further kinds
// share until the interval ends.
struct rate_limiter_user_t {
    bool used;
    uint32_t user;
    uint64_t since_us; // when the user ran out of room
    rate_gate_t others;
};

// Gates by user and kind: a kind is any nonzero word that names it, such as the address of a
// line's format. A user's kind takes a gate the first time it comes; the entry goes to another
// kind once its gate is open again (a quiet interval), so the table never fills for good. Root's
// and the trusted user's kinds are not counted, and where their probe has no entry free they take
// the place of another user's, so no flood of other users' kinds holds back their lines. Every
// other user holds at most `rate_limiter_kinds_per_user` live kinds, so the table keeps room for
// each user's lines until more than about `rate_limiter_gates / (2 * rate_limiter_kinds_per_user)`
// users flood it with made-up kinds at once. Any thread may pass; one mutex guards the table
// (held for one probe, never while a line is written).
struct rate_limiter_t {
    rate_clock_t clock = nullptr; // null: the monotonic clock
    void *clock_user = nullptr;
    uint64_t interval_us = 1000000; // 0: everything passes
    uint32_t trusted_user = 0;      // kept like root (the service user)
    std::mutex mutex;               // guards the entries and users
    rate_limiter_entry_t entries[rate_limiter_gates] = {};
    rate_limiter_user_t users[rate_limiter_users] = {};
    rate_gate_t others; // the lines of users out of room when the user table had none either
};

// A gate that went to another kind or user while it still held lines back: whose lines they
// were and how many (0: none). The line that took the gate says them, so no count is lost.
struct rate_handover_t {
    uint32_t user;
    uint64_t held;
};

// What a line that took such a gate adds to its text: " (N earlier lines of uid U held back)", or
// nothing; cut to `size` and terminated.
void rate_handover_note(const rate_handover_t &handed_over, char *note, size_t size);

// `rate_gate_pass` on the gate of (`user`, `kind`) at the limiter's clock; `handed_over` (may be
// null) gets the count of the gate this line took from another kind.
bool rate_limiter_pass(rate_limiter_t &limiter, uint32_t user, uintptr_t kind, uint64_t *held_back,
                       rate_handover_t *handed_over = nullptr);
// `rate_gate_open` on that gate: for a line that carries its own count of what it reports.
bool rate_limiter_open(rate_limiter_t &limiter, uint32_t user, uintptr_t kind, rate_handover_t *handed_over = nullptr);

#endif
