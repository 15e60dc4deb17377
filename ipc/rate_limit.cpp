// The gates of rate-limited log lines.
#include "foundation/qivra_build.h"
#include "ipc/rate_limit.h"

#include <time.h>

#include <cstdio>

uint64_t rate_monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000ull + uint64_t(now.tv_nsec) / 1000ull;
}

namespace {

uint64_t now_of(const rate_limiter_t &limiter) {
    return limiter.clock != nullptr ? limiter.clock(limiter.clock_user) : rate_monotonic_us();
}

bool gate_is_open(const rate_gate_t &gate, uint64_t now_us, uint64_t interval_us) {
    const uint64_t said = gate.said_us.load(std::memory_order_relaxed);
    return said == 0 || now_us + 1 >= said + interval_us;
}

void reset(rate_gate_t &gate) {
    gate.said_us.store(0, std::memory_order_relaxed);
    gate.held.store(0, std::memory_order_relaxed);
}

// Resets a gate that goes from the lines of `owner` to others; what it still held back goes to
// the line that takes it. The mutex held, so no pass of the old kind counts on it meanwhile.
void hand_over(rate_gate_t &gate, uint32_t owner, rate_handover_t &handed_over) {
    const uint64_t held = gate.held.exchange(0, std::memory_order_relaxed);
    if (held > 0) {
        handed_over.user = owner;
        handed_over.held += held;
    }
    reset(gate);
}

// Root's and the trusted user's lines are never counted against a share of the table.
bool kept_user(const rate_limiter_t &limiter, uint32_t user) { return user == 0 || user == limiter.trusted_user; }

size_t entry_at(uint32_t user, uintptr_t kind, int probe) {
    uint64_t hash = uint64_t(kind) * 0x9e3779b97f4a7c15ull ^ (uint64_t(user) + 1) * 0xc2b2ae3d27d4eb4full;
    hash ^= hash >> 29;
    return size_t(((hash >> 16) + uint64_t(probe)) % uint64_t(rate_limiter_gates));
}

// The kinds of `user` said within the interval.
int live_kinds(const rate_limiter_t &limiter, uint32_t user, uint64_t now_us) {
    int live = 0;
    for (const rate_limiter_entry_t &entry : limiter.entries)
        live += entry.kind != 0 && entry.user == user && !gate_is_open(entry.gate, now_us, limiter.interval_us);
    return live;
}

// The record of a user out of room in this interval, or null.
rate_limiter_user_t *out_of_room(rate_limiter_t &limiter, uint32_t user, uint64_t now_us) {
    for (rate_limiter_user_t &record : limiter.users)
        if (record.used && record.user == user && now_us < record.since_us + limiter.interval_us) return &record;
    return nullptr;
}

// Marks `user` out of room until the interval ends; null when every record is another user's
// in this interval.
rate_limiter_user_t *run_out_of_room(rate_limiter_t &limiter, uint32_t user, uint64_t now_us,
                                     rate_handover_t &handed_over) {
    for (rate_limiter_user_t &record : limiter.users) {
        const bool free = !record.used || (now_us >= record.since_us + limiter.interval_us &&
                                           gate_is_open(record.others, now_us, limiter.interval_us));
        if (!free) continue;
        if (!record.used || record.user != user) hand_over(record.others, record.user, handed_over);
        record.used = true;
        record.user = user;
        record.since_us = now_us;
        return &record;
    }
    return nullptr;
}

// The gate of (`user`, `kind`), the mutex held.
rate_gate_t &gate_of(rate_limiter_t &limiter, uint32_t user, uintptr_t kind, uint64_t now_us,
                     rate_handover_t &handed_over) {
    if (kind == 0) kind = 1; // 0 marks a free entry
    rate_limiter_entry_t *free = nullptr;  // the first entry no kind holds, or whose gate is open
    rate_limiter_entry_t *oldest = nullptr; // the entry another user said least lately
    for (int probe = 0; probe < rate_limiter_probe; ++probe) {
        rate_limiter_entry_t &entry = limiter.entries[entry_at(user, kind, probe)];
        if (entry.kind == kind && entry.user == user) return entry.gate;
        if (free == nullptr && (entry.kind == 0 || gate_is_open(entry.gate, now_us, limiter.interval_us)))
            free = &entry;
        if (entry.kind != 0 && !kept_user(limiter, entry.user) &&
            (oldest == nullptr || entry.gate.said_us.load(std::memory_order_relaxed) <
                                      oldest->gate.said_us.load(std::memory_order_relaxed)))
            oldest = &entry;
    }
    rate_limiter_entry_t *take = free;
    if (kept_user(limiter, user)) {
        if (take == nullptr) take = oldest;
    } else if (rate_limiter_user_t *record = out_of_room(limiter, user, now_us)) {
        return record->others;
    } else if (take == nullptr || live_kinds(limiter, user, now_us) >= rate_limiter_kinds_per_user) {
        record = run_out_of_room(limiter, user, now_us, handed_over);
        return record != nullptr ? record->others : limiter.others;
    }
    if (take == nullptr) return limiter.others;
    hand_over(take->gate, take->user, handed_over);
    take->user = user;
    take->kind = kind;
    return take->gate;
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

bool rate_limiter_pass(rate_limiter_t &limiter, uint32_t user, uintptr_t kind, uint64_t *held_back,
                       rate_handover_t *handed_over) {
    if (held_back != nullptr) *held_back = 0;
    rate_handover_t handover{};
    bool passed = true;
    if (limiter.interval_us != 0) {
        const uint64_t now = now_of(limiter);
        const std::lock_guard lock(limiter.mutex);
        passed = rate_gate_pass(gate_of(limiter, user, kind, now, handover), now, limiter.interval_us, held_back);
    }
    if (handed_over != nullptr) *handed_over = handover;
    return passed;
}

bool rate_limiter_open(rate_limiter_t &limiter, uint32_t user, uintptr_t kind, rate_handover_t *handed_over) {
    rate_handover_t handover{};
    bool opened = true;
    if (limiter.interval_us != 0) {
        const uint64_t now = now_of(limiter);
        const std::lock_guard lock(limiter.mutex);
        opened = rate_gate_open(gate_of(limiter, user, kind, now, handover), now, limiter.interval_us);
    }
    if (handed_over != nullptr) *handed_over = handover;
    return opened;
}

void rate_handover_note(const rate_handover_t &handed_over, char *note, size_t size) {
    if (note == nullptr || size == 0) return;
    note[0] = '\0';
    if (handed_over.held > 0)
        std::snprintf(note, size, " (%llu earlier lines of uid %u held back)",
                      static_cast<unsigned long long>(handed_over.held), unsigned(handed_over.user));
}
