// The gates of rate-limited log lines.
#include "foundation/qivra_build.h"
#include "ipc/rate_limit.h"

#include <time.h>

uint64_t rate_monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000ull + uint64_t(now.tv_nsec) / 1000ull;
}

namespace {

uint64_t now_of(const rate_limiter_t &limiter) {
    return limiter.clock != nullptr ? limiter.clock(limiter.clock_user) : rate_monotonic_us();
}

// The gate of `kind`: its own once it has taken one, else the one the overflow shares.
rate_gate_t &gate_of(rate_limiter_t &limiter, uintptr_t kind) {
    // Open addressing from the kind's hash; an entry once taken is never given back, so a probe
    // that meets an empty entry knows the kind has none and may take it.
    const uint64_t hash = uint64_t(kind) * 0x9e3779b97f4a7c15ull;
    for (int probe = 0; probe < rate_limiter_kinds; ++probe) {
        const size_t at = size_t(((hash >> 32) + uint64_t(probe)) % uint64_t(rate_limiter_kinds));
        uintptr_t seen = limiter.kinds[at].load(std::memory_order_acquire);
        if (seen == kind) return limiter.gates[at];
        if (seen == 0) {
            if (limiter.kinds[at].compare_exchange_strong(seen, kind, std::memory_order_acq_rel)) return limiter.gates[at];
            if (seen == kind) return limiter.gates[at]; // another thread took it for the same kind
        }
    }
    return limiter.others;
}

} // namespace

bool rate_gate_open(rate_gate_t &gate, uint64_t now_us, uint64_t interval_us) {
    uint64_t said = gate.said_us.load(std::memory_order_relaxed);
    if (said != 0 && now_us + 1 < said + interval_us) return false;
    // Of callers racing for one opening, one wins; the others were too late for it.
    return gate.said_us.compare_exchange_strong(said, now_us + 1, std::memory_order_relaxed);
}

bool rate_gate_pass(rate_gate_t &gate, uint64_t now_us, uint64_t interval_us, uint64_t *held_back) {
    if (!rate_gate_open(gate, now_us, interval_us)) {
        gate.held.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const uint64_t held = gate.held.exchange(0, std::memory_order_relaxed);
    if (held_back != nullptr) *held_back = held;
    return true;
}

bool rate_limiter_pass(rate_limiter_t &limiter, uintptr_t kind, uint64_t *held_back) {
    if (held_back != nullptr) *held_back = 0;
    if (limiter.interval_us == 0) return true;
    return rate_gate_pass(gate_of(limiter, kind), now_of(limiter), limiter.interval_us, held_back);
}

bool rate_limiter_open(rate_limiter_t &limiter, uintptr_t kind) {
    if (limiter.interval_us == 0) return true;
    return rate_gate_open(gate_of(limiter, kind), now_of(limiter), limiter.interval_us);
}
