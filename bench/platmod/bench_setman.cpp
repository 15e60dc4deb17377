// What the settings store costs the threads that use it, on the disk below --dir (default
// /var/tmp): a commit of the value already stored, against a fetch of it (an operation that
// never touches the disk); and a fetch of one device while another device commits a changed
// value without pause, against the same fetch with that device idle. The second pair also
// prints how many writes the busy device's commits cost.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/common/interleave.h"
#include "runtime/platmod/setman.h"
#include "runtime/platmod/setman_internal.h"

namespace {

setman_value_t plane(float first) {
    setman_value_t v{};
    v.handler_id = SETMAN_HANDLER_SCREEN_PLANE;
    for (int i = 0; i < SETMAN_SCREEN_PLANE_FLOATS; ++i) v.u.screen_plane[i] = first + float(i);
    return v;
}

void fetch_plane(int32_t handle) {
    setman_value_t out{};
    if (setman_fetch(handle, SETMAN_HANDLER_SCREEN_PLANE, &out) != SETMAN_ERROR_NO_ERROR) std::abort();
    benchmark::DoNotOptimize(out.u.screen_plane[0]);
}

void commit_plane(int32_t handle, const setman_value_t &value) {
    if (setman_store(handle, SETMAN_HANDLER_SCREEN_PLANE, &value) != SETMAN_ERROR_NO_ERROR ||
        setman_commit(handle, SETMAN_HANDLER_SCREEN_PLANE) != SETMAN_ERROR_NO_ERROR)
        std::abort();
}

std::string directory_from(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--dir") == 0) return argv[i + 1];
    return "/var/tmp";
}

std::atomic<uint64_t> writes{0};

} // namespace

int main(int argc, char **argv) {
    const int rounds = bench_pair::rounds_from(argc, argv, 21);
    char pattern[] = "qivra-bench-setman-XXXXXX";
    const std::filesystem::path base =
        std::filesystem::path(directory_from(argc, argv)) / mkdtemp(pattern);
    if (setman_init(base.c_str()) != SETMAN_ERROR_NO_ERROR) return 1;
    setman_internal::set_pause_hook([](setman_internal::pause_point_t, void *) { ++writes; }, nullptr);
    int32_t busy = SETMAN_INVALID_HANDLE, other = SETMAN_INVALID_HANDLE;
    if (setman_open("busy", &busy) != SETMAN_ERROR_NO_ERROR || setman_open("other", &other) != SETMAN_ERROR_NO_ERROR)
        return 1;
    const setman_value_t stored = plane(1.0f);
    commit_plane(busy, stored);
    commit_plane(other, stored);
    setman_flush();

    const uint64_t before_same = writes.load();
    bench_pair::run(
        "commit of the stored screen plane vs a fetch", [&](size_t n) { for (size_t i = 0; i < n; ++i) fetch_plane(busy); },
        [&](size_t n) { for (size_t i = 0; i < n; ++i) commit_plane(busy, stored); }, 2000, rounds);
    setman_flush();
    std::printf("  writes made by those commits: %llu\n", static_cast<unsigned long long>(writes.load() - before_same));

    // The busy device commits a changed plane without pause during the subject only.
    std::atomic<bool> committing{false}, quit{false};
    std::atomic<uint64_t> commits{0};
    std::thread setter([&] {
        float x = 2.0f;
        while (!quit.load()) {
            if (!committing.load()) {
                std::this_thread::yield();
                continue;
            }
            commit_plane(busy, plane(x));
            x = x == 2.0f ? 3.0f : 2.0f;
            ++commits;
        }
    });
    // Both sides read at the pace a client's reads come, so a read's wait shows against the pause.
    auto reads = [&](size_t n, bool busy_meanwhile) {
        committing = busy_meanwhile;
        for (size_t i = 0; i < n; ++i) {
            fetch_plane(other);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        committing = false;
    };
    const uint64_t before_changed = writes.load();
    bench_pair::run(
        "fetch of a device while another commits changes", [&](size_t n) { reads(n, false); },
        [&](size_t n) { reads(n, true); }, 2000, rounds);
    quit = true;
    setter.join();
    setman_flush();
    std::printf("  the busy device: %llu commits of changed values, %llu writes\n",
                static_cast<unsigned long long>(commits.load()),
                static_cast<unsigned long long>(writes.load() - before_changed));
    setman_stop();
    setman_internal::set_pause_hook(nullptr, nullptr);
    std::filesystem::remove_all(base);
    return 0;
}
