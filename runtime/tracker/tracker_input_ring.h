// Received bytes on their way from the USB reader thread to the tracker thread: a single-producer
// single-consumer byte ring. A chunk is copied in once as one record and parsed in place, so a row
// takes no pool block, no queue lock and no lock shared by both threads. A side that must wait
// (the tracker thread for bytes, the reader for room) says so in a flag and sleeps on its own
// event; the other side looks at the flag after publishing and signals that event only then,
// after the event's unlock, so the woken thread finds its mutex free.
#ifndef QIVRA_RUNTIME_TRACKER_TRACKER_INPUT_RING_H
#define QIVRA_RUNTIME_TRACKER_TRACKER_INPUT_RING_H

#include <atomic>
#include <cstdint>

#include "foundation/sif/sif.h"

class tracker_input_ring {
public:
    // Room for several of the largest chunks, or a few hundred gaze rows: enough to ride out a late
    // transfer's burst, and no more, since under overload every byte held is a row delivered late.
    static constexpr uint32_t k_capacity = 128 * 1024;
    static constexpr uint32_t k_max_record = 16384;

    tracker_input_ring() = default;
    ~tracker_input_ring();
    tracker_input_ring(const tracker_input_ring &) = delete;
    tracker_input_ring &operator=(const tracker_input_ring &) = delete;

    // Takes the ring's memory (once, at the owner's construction, like a message pool's) and the
    // events (threshold 1) from the owner's context; false when the memory cannot be had. Pushes
    // and pops signal after the unlock: the owner outlives both threads (it joins the consumer,
    // and closes the producer's connection, which waits for the producer's call, before it
    // destroys the events), so no waiter can free them.
    bool init(sif_event *bytes_event, sif_event *room_event);

    // Producer, one thread at a time: copies `n` bytes (1 to k_max_record) in as one record,
    // waiting at most `wait_us` for the consumer to make room (woken by it, never polling).
    // False when no room came in time; the ring is then unchanged.
    bool push(const uint8_t *bytes, uint32_t n, uint64_t wait_us);

    // Consumer: the oldest record, left in place until pop(); false when there is none.
    bool front(const uint8_t **bytes, uint32_t *n);
    void pop();
    // Consumer: sleeps until a record is pushed or wake() is called, unless `other_work` is above
    // zero (read after the sleeping flag is set, so a wake-up for it cannot be missed). It looks
    // for either for a few microseconds first, so that a burst's next record needs no wake-up.
    void wait_for_work(const std::atomic<int32_t> &other_work);
    // Any thread, after making other work visible: wakes the consumer if it sleeps. Signalled
    // under the lock: such a thread is not one the owner waits for, and the consumer it wakes may
    // let the owner destroy the event at once.
    void wake();
    // Drops every record; neither side may run.
    void clear();
    // True while the producer waits for room (for tests).
    bool producer_waiting() const { return producer_waiting_.load(); }

private:
    static constexpr uint32_t k_header = 8;               // record length, padding to 8 bytes
    static constexpr uint32_t k_wrap = UINT32_MAX;        // the rest of the ring up to its end is unused
    static uint32_t record_size(uint32_t n) { return k_header + ((n + 7u) & ~7u); }
    // Consumer: no record and no other work (the head as seen is kept in `seen_head_`).
    bool nothing_to_do(const std::atomic<int32_t> &other_work);
    // Room for `need` bytes behind `head`: judged first by the consumer's position as the producer
    // last saw it, which is read again only when that is not enough, so a row does not fetch the
    // consumer's cache line every time.
    bool has_room(uint64_t head, uint32_t need) {
        if (k_capacity - (head - seen_tail_) >= need) return true;
        seen_tail_ = tail_.load();
        return k_capacity - (head - seen_tail_) >= need;
    }

    // Each side's words on cache lines of their own (by padding: the object's memory is only
    // aligned as its owner's allocator aligns), the flags apart from the positions, since they
    // are read by the other side on every record and written rarely.
    [[maybe_unused]] uint8_t pad0_[64];
    std::atomic<uint64_t> head_{0}; // bytes ever published; written by the producer
    uint64_t seen_tail_ = 0;        // the producer's copy of the tail
    [[maybe_unused]] uint8_t pad1_[64];
    std::atomic<bool> producer_waiting_{false};
    // Free bytes after which a waiting producer is woken: a quarter of the ring at least, so a
    // producer held up by a slower consumer goes on in bursts, not one wake-up per record.
    std::atomic<uint32_t> room_wanted_{0};
    [[maybe_unused]] uint8_t pad2_[64];
    std::atomic<uint64_t> tail_{0}; // bytes ever consumed; written by the consumer
    uint64_t seen_head_ = 0;        // the consumer's copy of the head
    [[maybe_unused]] uint8_t pad3_[64];
    std::atomic<bool> consumer_sleeping_{false};
    [[maybe_unused]] uint8_t pad4_[64];
    sif_event *bytes_event_ = nullptr;
    sif_event *room_event_ = nullptr;
    uint8_t *bytes_ = nullptr; // k_capacity bytes, 8-byte aligned
};

#endif
