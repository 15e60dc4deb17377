// The tracker's input ring: records written by the reader thread, parsed in place by the tracker
// thread. Positions only grow; a record never straddles the end (a wrap mark skips the rest).
//
// Waking without a shared lock on the path of a row: each side publishes its position, then
// reads the other side's flag; a side about to sleep sets its flag, then reads the other side's
// position again, under its own event's lock. With both orders sequentially consistent, either
// the sleeper sees the new position or the publisher sees the flag, and then its signal can only
// come once the sleeper is waiting (or has gone by), since the sleeper holds the event's lock
// from setting the flag until its wait releases it.
#include "runtime/tracker/tracker_input_ring.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// How long the consumer looks for a next record before it sleeps. On an idle machine a thread
// that slept takes tens of microseconds to run again, longer than the rows of one USB transfer
// take to follow each other; a few microseconds of looking, once per drained burst, keep such a
// burst on one wake-up at a cost of well under 1% of a core at the tracker's rates.
constexpr auto k_look_before_sleeping = std::chrono::microseconds(5);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void store_u32(uint8_t *at, uint32_t v) { std::memcpy(at, &v, sizeof v); }
uint32_t load_u32(const uint8_t *at) {
    uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

} // namespace

tracker_input_ring::~tracker_input_ring() { std::free(bytes_); }

bool tracker_input_ring::init(sif_event *bytes_event, sif_event *room_event) {
    bytes_event_ = bytes_event;
    room_event_ = room_event;
    if (!bytes_) bytes_ = static_cast<uint8_t *>(std::malloc(k_capacity));
    return bytes_ != nullptr && bytes_event_ != nullptr && room_event_ != nullptr;
}

bool tracker_input_ring::push(const uint8_t *bytes, uint32_t n, uint64_t wait_us) {
    if (n == 0 || n > k_max_record) return false;
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint32_t at = static_cast<uint32_t>(head % k_capacity);
    const uint32_t size = record_size(n);
    // A record that would cross the end starts at the beginning instead.
    const uint32_t skip = at + size > k_capacity ? k_capacity - at : 0;
    if (!has_room(head, skip + size)) {
        const uint64_t deadline = sif_get_timestamp_us(nullptr) + wait_us;
        sif_adv_event_lock(room_event_);
        room_wanted_.store(std::max(skip + size, k_capacity / 4));
        producer_waiting_.store(true);
        while (!has_room(head, skip + size)) {
            const uint64_t now = sif_get_timestamp_us(nullptr);
            if (now >= deadline) break;
            sif_adv_event_timedwait(room_event_, 0, static_cast<uint32_t>(std::min<uint64_t>(deadline - now, UINT32_MAX)));
        }
        producer_waiting_.store(false);
        sif_adv_event_unlock(room_event_, 0);
        if (!has_room(head, skip + size)) return false;
    }
    if (skip) store_u32(bytes_ + at, k_wrap); // skip is a multiple of 8, so the mark fits
    uint8_t *record = bytes_ + (head + skip) % k_capacity;
    store_u32(record, n);
    std::memcpy(record + k_header, bytes, n);
    head_.store(head + skip + size);
    // After the unlock: closing the connection waits for this call, and precedes the event's end.
    if (consumer_sleeping_.load()) sif_simp_event_signal_after_unlock(bytes_event_);
    return true;
}

bool tracker_input_ring::front(const uint8_t **bytes, uint32_t *n) {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    for (;;) {
        if (tail == seen_head_ && tail == (seen_head_ = head_.load())) return false;
        const uint32_t at = static_cast<uint32_t>(tail % k_capacity);
        const uint32_t length = load_u32(bytes_ + at);
        if (length != k_wrap) {
            *bytes = bytes_ + at + k_header;
            *n = length;
            return true;
        }
        // Past a wrap mark: the record is at the beginning. Only the consumer moves the tail.
        tail += k_capacity - at;
        tail_.store(tail);
    }
}

void tracker_input_ring::pop() {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t next = tail + record_size(load_u32(bytes_ + tail % k_capacity));
    tail_.store(next);
    if (producer_waiting_.load() && k_capacity - (head_.load() - next) >= room_wanted_.load())
        sif_simp_event_signal_after_unlock(room_event_); // the owner joins this thread first
}

bool tracker_input_ring::nothing_to_do(const std::atomic<int32_t> &other_work) {
    seen_head_ = head_.load();
    return seen_head_ == tail_.load(std::memory_order_relaxed) && other_work.load() <= 0;
}

void tracker_input_ring::wait_for_work(const std::atomic<int32_t> &other_work) {
    const auto until = std::chrono::steady_clock::now() + k_look_before_sleeping;
    for (int i = 1;; ++i) {
        if (!nothing_to_do(other_work)) return;
        relax();
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    sif_adv_event_lock(bytes_event_);
    consumer_sleeping_.store(true);
    if (nothing_to_do(other_work)) sif_adv_event_wait(bytes_event_, 0);
    consumer_sleeping_.store(false, std::memory_order_relaxed);
    sif_adv_event_unlock(bytes_event_, 0);
}

void tracker_input_ring::wake() {
    if (consumer_sleeping_.load()) sif_simp_event_signal(bytes_event_); // under the lock: see the header
}

void tracker_input_ring::clear() {
    seen_head_ = head_.load();
    tail_.store(seen_head_);
}
