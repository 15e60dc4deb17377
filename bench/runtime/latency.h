// Latency tally of one receiving process of the runtime benchmark: gaze records arriving, their
// age on arrival (receipt on the monotonic clock minus the sample's device time mapped onto it),
// and the samples missing between consecutive records. The tally travels to the orchestrator as
// one text line.
#ifndef QIVRA_BENCH_RUNTIME_LATENCY_H
#define QIVRA_BENCH_RUNTIME_LATENCY_H

#include <time.h>

#include <algorithm>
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

struct tally {
    int64_t period_us = 833;
    int64_t offset_us = 0;  // device clock minus monotonic clock
    int64_t start_us = 0;   // window on the monotonic clock
    int64_t end_us = 0;
    uint64_t count = 0;
    uint64_t missing = 0;   // samples that never arrived, from steps of the device clock
    int64_t last_device_us = 0;
    std::vector<uint32_t> buckets = std::vector<uint32_t>(bucket_count);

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
    }

    std::string line() const {
        std::ostringstream out;
        out << "tally " << count << ' ' << missing;
        for (size_t i = 0; i < buckets.size(); ++i)
            if (buckets[i] != 0) out << ' ' << i << ':' << buckets[i];
        return out.str();
    }

    // Adds a line written by `line`; false when it is not one.
    bool merge(const std::string &text) {
        std::istringstream in(text);
        std::string word;
        uint64_t c = 0, m = 0;
        if (!(in >> word >> c >> m) || word != "tally") return false;
        count += c;
        missing += m;
        while (in >> word) {
            const size_t colon = word.find(':');
            if (colon == std::string::npos) return false;
            const size_t index = std::stoul(word.substr(0, colon));
            if (index < buckets.size()) buckets[index] += uint32_t(std::stoul(word.substr(colon + 1)));
        }
        return true;
    }

    // Microseconds below which `fraction` of the records arrived.
    double percentile(double fraction) const {
        const double want = fraction * double(count);
        double seen = 0;
        for (size_t i = 0; i < buckets.size(); ++i) {
            seen += buckets[i];
            if (seen >= want && buckets[i] != 0) return double(i) * bucket_us + bucket_us / 2.0;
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
