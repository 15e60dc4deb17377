// Subject against floor, run interleaved in one program: each round times the floor and the
// subject over the same number of operations (in alternating order, so neither always runs
// first on a warm or a cold machine), and the report gives medians over the rounds and the
// median of the per-round ratios. On a shared machine a slow moment then hits both sides of a
// round instead of one benchmark of a pair.
#ifndef QIVRA_BENCH_COMMON_INTERLEAVE_H
#define QIVRA_BENCH_COMMON_INTERLEAVE_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace bench_pair {

struct figures {
    double floor_ns = 0;   // median time per operation of the floor
    double subject_ns = 0; // ... of the subject
    double ratio = 0;      // median of subject / floor over the rounds
    double ratio_low = 0, ratio_high = 0;
};

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds from "--rounds N" on the command line, else `fallback`.
inline int rounds_from(int argc, char **argv, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

// `floor(n)` and `subject(n)` each perform n operations.
inline figures run(const char *name, const std::function<void(size_t)> &floor,
                   const std::function<void(size_t)> &subject, size_t ops, int rounds) {
    using clock = std::chrono::steady_clock;
    auto time = [&](const std::function<void(size_t)> &f) {
        const auto start = clock::now();
        f(ops);
        return std::chrono::duration<double, std::nano>(clock::now() - start).count() / double(ops);
    };
    floor(ops / 10 + 1); // warm both up outside the measurement
    subject(ops / 10 + 1);
    std::vector<double> f, s, r;
    for (int i = 0; i < rounds; ++i) {
        double a, b;
        if (i % 2 == 0) {
            a = time(floor);
            b = time(subject);
        } else {
            b = time(subject);
            a = time(floor);
        }
        f.push_back(a);
        s.push_back(b);
        r.push_back(b / a);
    }
    figures out{median(f), median(s), median(r), *std::min_element(r.begin(), r.end()),
                *std::max_element(r.begin(), r.end())};
    std::printf("%-52s floor %11.1f ns  subject %11.1f ns  ratio %6.2fx  (rounds %d, ratio %.2f..%.2f)\n",
                name, out.floor_ns, out.subject_ns, out.ratio, rounds, out.ratio_low, out.ratio_high);
    std::fflush(stdout);
    return out;
}

// Hands the command line, without "--rounds N", to the program's Google Benchmarks and runs
// them; call it after the interleaved pairs.
inline void run_google_benchmarks(int argc, char **argv) {
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            ++i;
            continue;
        }
        rest.push_back(argv[i]);
    }
    int count = int(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

} // namespace bench_pair

#endif
