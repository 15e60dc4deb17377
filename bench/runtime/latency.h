// Latency tally of one receiving process of the runtime benchmark: gaze records arriving, their
// age on arrival (receipt on the monotonic clock minus the sample's device time mapped onto it),
// their age since the simulated device handed them over (receipt minus the monotonic time its
// thread queued the row for the USB pipe, read from the hand-over ring), and the samples missing
// between consecutive records. The tally travels to the orchestrator as one text line.
#ifndef QIVRA_BENCH_RUNTIME_LATENCY_H
#define QIVRA_BENCH_RUNTIME_LATENCY_H

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace bench_runtime {

inline int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

constexpr int64_t bucket_us = 5;
constexpr size_t bucket_count = 40000; // 200 ms; later arrivals land in the last bucket
// Ages since the hand-over are a few hundred microseconds at rest: counted to the microsecond.
constexpr int64_t handover_bucket_us = 1;
constexpr size_t handover_bucket_count = 200000;

// When each row left the simulated device, written by the benchmark's process (which hosts the
// device) as the row is queued, read by the receivers in theirs: slots in shared memory, keyed by
// the row's device time stamp. Rows are at least a period apart, so a slot per half period never
// holds two live rows; 65,536 slots outlast a phase's reads by many seconds.
struct handover_ring {
    struct slot {
        std::atomic<int64_t> device_us;
        std::atomic<int64_t> left_us; // monotonic
    };
    static constexpr size_t slots = 65536;
    static_assert(std::atomic<int64_t>::is_always_lock_free, "slots are shared between processes");

    slot *base = nullptr;
    int64_t half_period_us = 416;

    static std::string name(pid_t owner) { return "/qivra-bench-runtime-" + std::to_string(owner); }
    // The owner creates it (and unlinks it when done); receivers open it read-only.
    bool map(const std::string &shm_name, bool create, int64_t period_us) {
        half_period_us = std::max<int64_t>(1, period_us / 2);
        const int fd = create ? shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)
                              : shm_open(shm_name.c_str(), O_RDONLY, 0);
        if (fd < 0) return false;
        const size_t size = slots * sizeof(slot);
        if (create && ftruncate(fd, off_t(size)) != 0) {
            close(fd);
            return false;
        }
        void *p = mmap(nullptr, size, create ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) return false;
        base = static_cast<slot *>(p);
        return true;
    }
    slot &at(int64_t device_us) const { return base[size_t(device_us / half_period_us) % slots]; }
    void left(int64_t device_us, int64_t now_us) const {
        slot &s = at(device_us);
        s.left_us.store(now_us, std::memory_order_relaxed);
        s.device_us.store(device_us, std::memory_order_release);
    }
    // The monotonic time the row stamped `device_us` left the device; 0 when not known.
    int64_t left_at(int64_t device_us) const {
        if (base == nullptr) return 0;
        const slot &s = at(device_us);
        if (s.device_us.load(std::memory_order_acquire) != device_us) return 0;
        return s.left_us.load(std::memory_order_relaxed);
    }
};

struct tally {
    int64_t period_us = 833;
    int64_t offset_us = 0;  // device clock minus monotonic clock
    int64_t start_us = 0;   // window on the monotonic clock
    int64_t end_us = 0;
    uint64_t count = 0;
    uint64_t missing = 0;   // samples that never arrived, from steps of the device clock
    int64_t last_device_us = 0;
    std::vector<uint32_t> buckets = std::vector<uint32_t>(bucket_count);
    const handover_ring *handovers = nullptr;
    uint64_t handover_count = 0; // records whose hand-over was found in the ring
    std::vector<uint32_t> handover_buckets = std::vector<uint32_t>(handover_bucket_count);

    // One record received now; records outside the window only keep the gap count honest.
    void add(int64_t device_us) {
        const int64_t now = monotonic_us();
        const bool inside = start_us != 0 && now >= start_us && now < end_us;
        if (inside && last_device_us != 0) {
            const int64_t step = device_us - last_device_us;
            if (step > period_us + period_us / 2) missing += uint64_t((step + period_us / 2) / period_us - 1);
        }
        last_device_us = device_us;
        if (!inside) return;
        ++count;
        const int64_t age = std::max<int64_t>(0, now - (device_us - offset_us));
        ++buckets[std::min<size_t>(size_t(age / bucket_us), bucket_count - 1)];
        if (const int64_t left = handovers != nullptr ? handovers->left_at(device_us) : 0) {
            ++handover_count;
            const int64_t since = std::max<int64_t>(0, now - left);
            ++handover_buckets[std::min<size_t>(size_t(since / handover_bucket_us), handover_bucket_count - 1)];
        }
    }

    // "tally COUNT MISSING HANDOVER_COUNT index:n ... | index:n ...": device-time buckets, then
    // hand-over buckets.
    std::string line() const {
        std::ostringstream out;
        out << "tally " << count << ' ' << missing << ' ' << handover_count;
        for (size_t i = 0; i < buckets.size(); ++i)
            if (buckets[i] != 0) out << ' ' << i << ':' << buckets[i];
        out << " |";
        for (size_t i = 0; i < handover_buckets.size(); ++i)
            if (handover_buckets[i] != 0) out << ' ' << i << ':' << handover_buckets[i];
        return out.str();
    }

    // Adds a line written by `line`; false when it is not one.
    bool merge(const std::string &text) {
        std::istringstream in(text);
        std::string word;
        uint64_t c = 0, m = 0, h = 0;
        if (!(in >> word >> c >> m >> h) || word != "tally") return false;
        count += c;
        missing += m;
        handover_count += h;
        std::vector<uint32_t> *into = &buckets;
        while (in >> word) {
            if (word == "|") {
                into = &handover_buckets;
                continue;
            }
            const size_t colon = word.find(':');
            if (colon == std::string::npos) return false;
            const size_t index = std::stoul(word.substr(0, colon));
            if (index < into->size()) (*into)[index] += uint32_t(std::stoul(word.substr(colon + 1)));
        }
        return true;
    }

    // Microseconds below which `fraction` of the records arrived, by device time.
    double percentile(double fraction) const { return percentile_of(buckets, count, bucket_us, fraction); }
    // The same since the device handed the rows over.
    double handover_percentile(double fraction) const {
        return percentile_of(handover_buckets, handover_count, handover_bucket_us, fraction);
    }

private:
    static double percentile_of(const std::vector<uint32_t> &of, uint64_t total, int64_t width, double fraction) {
        const double want = fraction * double(total);
        double seen = 0;
        for (size_t i = 0; i < of.size(); ++i) {
            seen += of[i];
            if (seen >= want && of[i] != 0) return double(i) * double(width) + double(width) / 2.0;
        }
        return 0;
    }
};

// Reads "start end" (monotonic microseconds) from the orchestrator; false when the line is bad.
inline bool parse_window(const std::string &text, tally *t) {
    long long start = 0, end = 0;
    if (std::sscanf(text.c_str(), "%lld %lld", &start, &end) != 2 || end <= start) return false;
    t->start_us = start;
    t->end_us = end;
    return true;
}

} // namespace bench_runtime

#endif
