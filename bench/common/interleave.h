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

// With --help or -h on the command line, says how the program is run and ends it with status 0
// before anything is measured. `pairs`: the program times subjects beside floors (--rounds).
inline void answer_help(int argc, char **argv, bool pairs) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") != 0 && std::strcmp(argv[i], "-h") != 0) continue;
        const char *name = std::strrchr(argv[0], '/');
        name = name ? name + 1 : argv[0];
        if (pairs)
            std::printf("usage: %s [--rounds N] [--benchmark_filter=REGEX] [other --benchmark_* options]\n"
                        "Times each subject beside its floor in N interleaved rounds (by default the\n"
                        "program's own number) and prints the medians and their ratio; then runs the\n"
                        "program's Google Benchmarks, if it has any, which take Google Benchmark's\n"
                        "--benchmark_* options (--benchmark_list_tests=true lists them).\n",
                        name);
        else
            std::printf("usage: %s [--benchmark_filter=REGEX] [other --benchmark_* options]\n"
                        "Runs the program's Google Benchmarks, which take Google Benchmark's\n"
                        "--benchmark_* options (--benchmark_list_tests=true lists them).\n",
                        name);
        std::exit(0);
    }
}

// Rounds from "--rounds N" on the command line, else `fallback`. Answers --help first.
inline int rounds_from(int argc, char **argv, int fallback) {
    answer_help(argc, argv, true);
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
