// Latency tally of one receiving process of the runtime benchmark: gaze records arriving, their
// age on arrival (receipt on the monotonic clock minus the sample's device time mapped onto it),
// their age since the simulated device queued the row for the USB pipe and since the host reaped
// the transfer that completed it (receipt minus the monotonic times in the two rings the
// benchmark's process writes), and the samples missing between consecutive records. The tally
// travels to the orchestrator as one text line.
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
// Ages since the queueing or the reap of a row are a few hundred microseconds at rest: counted to
// the microsecond.
constexpr int64_t handover_bucket_us = 1;
constexpr size_t handover_bucket_count = 200000;

// A moment in each row's way on the monotonic clock, written by the benchmark's process (which
// hosts the device and its usbdevfs answers), read by the receivers in theirs: slots in shared
// memory, keyed by the row's device time stamp. Rows are at least a period apart, so a slot per
// half period never holds two live rows; 65,536 slots outlast a phase's reads by many seconds.
struct handover_ring {
    struct slot {
        std::atomic<int64_t> device_us;
        std::atomic<int64_t> left_us; // monotonic
    };
    static constexpr size_t slots = 65536;
    static_assert(std::atomic<int64_t>::is_always_lock_free, "slots are shared between processes");

    slot *base = nullptr;
    int64_t half_period_us = 416;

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
    // The monotonic time written for the row stamped `device_us`; 0 when not known.
    int64_t left_at(int64_t device_us) const {
        if (base == nullptr) return 0;
        const slot &s = at(device_us);
        if (s.device_us.load(std::memory_order_acquire) != device_us) return 0;
        return s.left_us.load(std::memory_order_relaxed);
    }
};

// The two moments the benchmark reads on both sides. Queued: the simulated device's thread queued
// the row for the USB pipe. Reaped: the host reaped the bulk IN transfer that completed the row;
// from there on the runtime and the relay run the same USB reader and tracker object, and
// umockdev's ioctl round trips in between, which both sides share, are behind it.
enum since_enum : size_t { SINCE_QUEUED, SINCE_REAPED, SINCE_COUNT };

struct handover_rings {
    handover_ring of[SINCE_COUNT];

    static std::string name(pid_t owner) { return "/qivra-bench-runtime-" + std::to_string(owner); }
    bool map(const std::string &base_name, bool create, int64_t period_us) {
        return of[SINCE_QUEUED].map(base_name + "-queued", create, period_us) &&
               of[SINCE_REAPED].map(base_name + "-reaped", create, period_us);
    }
    static void unlink(const std::string &base_name) {
        shm_unlink((base_name + "-queued").c_str());
        shm_unlink((base_name + "-reaped").c_str());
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
    const handover_rings *rings = nullptr;
    // Per moment: records whose time was found in its ring, and their ages since it.
    struct since_tally {
        uint64_t count = 0;
        std::vector<uint32_t> buckets = std::vector<uint32_t>(handover_bucket_count);
    } since[SINCE_COUNT];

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
        if (rings == nullptr) return;
        for (size_t k = 0; k < SINCE_COUNT; ++k)
            if (const int64_t left = rings->of[k].left_at(device_us)) {
                since_tally &t = since[k];
                ++t.count;
                const int64_t after = std::max<int64_t>(0, now - left);
                ++t.buckets[std::min<size_t>(size_t(after / handover_bucket_us), handover_bucket_count - 1)];
            }
    }

    // "tally COUNT MISSING QUEUED_COUNT REAPED_COUNT index:n ... | index:n ... | index:n ...":
    // device-time buckets, then the buckets since each moment.
    std::string line() const {
        std::ostringstream out;
        out << "tally " << count << ' ' << missing;
        for (const since_tally &t : since) out << ' ' << t.count;
        put(out, buckets);
        for (const since_tally &t : since) {
            out << " |";
            put(out, t.buckets);
        }
        return out.str();
    }

    // Adds a line written by `line`; false when it is not one.
    bool merge(const std::string &text) {
        std::istringstream in(text);
        std::string word;
        uint64_t c = 0, m = 0, h[SINCE_COUNT] = {};
        if (!(in >> word >> c >> m) || word != "tally") return false;
        for (uint64_t &n : h)
            if (!(in >> n)) return false;
        count += c;
        missing += m;
        for (size_t k = 0; k < SINCE_COUNT; ++k) since[k].count += h[k];
        std::vector<uint32_t> *into = &buckets;
        size_t section = 0;
        while (in >> word) {
            if (word == "|") {
                if (section == SINCE_COUNT) return false;
                into = &since[section++].buckets;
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
    // The same since a moment of the rows' way.
    double since_percentile(since_enum k, double fraction) const {
        return percentile_of(since[k].buckets, since[k].count, handover_bucket_us, fraction);
    }

    static double percentile_of(const std::vector<uint32_t> &of, uint64_t total, int64_t width, double fraction) {
        const double want = fraction * double(total);
        double seen = 0;
        for (size_t i = 0; i < of.size(); ++i) {
            seen += of[i];
            if (seen >= want && of[i] != 0) return double(i) * double(width) + double(width) / 2.0;
        }
        return 0;
    }

private:
    static void put(std::ostringstream &out, const std::vector<uint32_t> &of) {
        for (size_t i = 0; i < of.size(); ++i)
            if (of[i] != 0) out << ' ' << i << ':' << of[i];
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
