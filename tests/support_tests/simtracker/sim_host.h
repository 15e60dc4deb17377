// Test harness: a simulated tracker in caller memory and a host end that collects its output.
#ifndef QIVRA_TESTS_SUPPORT_TESTS_SIMTRACKER_SIM_HOST_H
#define QIVRA_TESTS_SUPPORT_TESTS_SIMTRACKER_SIM_HOST_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/simtracker/sim_tracker.h"
#include "tests/support/simtracker/sim_wire.h"

namespace simtest {

using namespace std::chrono_literals;

// Owns the block a tracker lives in.
class tracker {
public:
    explicit tracker(sim_form_t form = SIM_FORM_SCREEN_BASED,
                     const std::function<void(sim_profile_t &)> &edit = {}) {
        sim_profile_default(&profile, form);
        if (edit) edit(profile);
        memory_.reset(static_cast<std::max_align_t *>(std::malloc(sim_tracker_size())));
        ok = sim_tracker_create(memory_.get(), sim_tracker_size(), &profile, nullptr, nullptr, &t) ==
             SIM_ERROR_NONE;
    }
    explicit tracker(const std::function<void(sim_profile_t &)> &edit)
        : tracker(SIM_FORM_SCREEN_BASED, edit) {}
    ~tracker() {
        if (ok) sim_tracker_destroy(t);
    }
    sim_tracker_t *get() const { return t; }

    sim_profile_t profile{};
    sim_tracker_t *t = nullptr;
    bool ok = false;

private:
    struct freer {
        void operator()(void *p) const { std::free(p); }
    };
    std::unique_ptr<std::max_align_t, freer> memory_;
};

// One connection seen from the host: sends requests, collects and frames what comes back.
class host {
public:
    explicit host(sim_tracker_t *t) : t_(t) { opened = sim_tracker_open(t, &host::output, this, &id) == SIM_ERROR_NONE; }
    ~host() {
        if (opened) sim_tracker_close(t_, id);
    }

    void send(const std::vector<uint8_t> &bytes) { sim_tracker_input(t_, id, bytes.data(), bytes.size()); }

    // Sends a request and waits for the response with its transaction id.
    bool call(uint32_t op, const sim::writer &fields, sim::framer::message &response,
              std::chrono::milliseconds wait = 30000ms) {
        uint32_t tx = ++tx_;
        send(sim::message(sim::kind_request, tx, op, 0, fields.bytes));
        return wait_for([&](const sim::framer::message &m) {
            return m.head.kind == sim::kind_response && m.head.transaction == tx;
        }, response, wait);
    }
    bool call(uint32_t op, sim::framer::message &response) { return call(op, sim::writer{}, response); }

    bool upgrade() {
        sim::writer w;
        const uint32_t versions[] = {0x10000, 0x10001, 0x10002, 0x10003, 0x10004,
                                     0x10005, 0x10006, 0x10007, 0x10008};
        w.u32_vec(versions);
        sim::framer::message r;
        return call(1000, w, r) && r.head.status == 0;
    }

    // Waits for (and removes) the first framed message that matches.
    bool wait_for(const std::function<bool(const sim::framer::message &)> &match,
                  sim::framer::message &out, std::chrono::milliseconds wait = 30000ms) {
        std::unique_lock lk(m_);
        auto first = [&] { return std::find_if(messages_.begin(), messages_.end(), match); };
        if (!cv_.wait_for(lk, wait, [&] { return first() != messages_.end(); })) return false;
        auto it = first();
        out = std::move(*it);
        messages_.erase(it);
        return true;
    }

    // Waits until some framed message matches; nothing is removed. Each message is looked at
    // once: while a stream runs, a wake-up comes with every row, and looking at every message
    // again each time would hold the lock the tracker's output waits for ever longer.
    bool wait_seen(const std::function<bool(const sim::framer::message &)> &match,
                   std::chrono::milliseconds wait = 30000ms) {
        std::unique_lock lk(m_);
        // Only this thread removes messages, and not while it waits here: the index stays valid.
        size_t looked = 0;
        return cv_.wait_for(lk, wait, [&] {
            for (; looked < messages_.size(); ++looked)
                if (match(messages_[looked])) return true;
            return false;
        });
    }

    // Every message framed so far (and forgets them).
    std::vector<sim::framer::message> take() {
        std::lock_guard lk(m_);
        return std::exchange(messages_, {});
    }
    std::vector<uint8_t> raw() {
        std::lock_guard lk(m_);
        return raw_;
    }
    std::vector<size_t> chunk_sizes() {
        std::lock_guard lk(m_);
        return chunks_;
    }
    bool closed() {
        std::lock_guard lk(m_);
        return closed_;
    }
    bool wait_closed(std::chrono::milliseconds wait = 30000ms) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, wait, [&] { return closed_; });
    }
    // Waits until at least `size` raw bytes arrived.
    bool wait_raw(size_t size, std::chrono::milliseconds wait = 30000ms) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, wait, [&] { return raw_.size() >= size; });
    }
    // Waits until nothing new arrived for `quiet`.
    void settle(std::chrono::milliseconds quiet = 100ms) {
        std::unique_lock lk(m_);
        size_t seen = raw_.size();
        while (cv_.wait_for(lk, quiet) != std::cv_status::timeout || raw_.size() != seen)
            seen = raw_.size();
    }

    uint32_t id = 0;
    bool opened = false;

private:
    static void output(void *user, sim_output_kind_t kind, const uint8_t *data, size_t size) {
        auto *h = static_cast<host *>(user);
        std::lock_guard lk(h->m_);
        if (kind == SIM_OUTPUT_CLOSED) {
            h->closed_ = true;
        } else {
            h->raw_.insert(h->raw_.end(), data, data + size);
            h->chunks_.push_back(size);
            h->framer_.feed({data, size}, h->messages_);
        }
        h->cv_.notify_all();
    }

    sim_tracker_t *t_;
    uint32_t tx_ = 100;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<uint8_t> raw_;
    std::vector<size_t> chunks_;
    sim::framer framer_{1u << 30};
    std::vector<sim::framer::message> messages_;
    bool closed_ = false;
};

inline std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(uint8_t(b));
    return out;
}

}  // namespace simtest

#endif
