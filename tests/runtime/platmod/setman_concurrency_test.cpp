// Settings store from several threads at once, as the USB event thread, the devices' processing
// threads and command callers reach it: every value fetched is whole, and the files end equal to
// the values committed last.
#include "setman_fixture.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using namespace setman_test;

constexpr int writers_per_device = 2;
constexpr int commits_per_writer = 40;

// The calibration data of `id` derives from the id alone, in a size that varies with it.
std::vector<uint8_t> data_of(uint32_t id) {
    std::vector<uint8_t> data(64 + id % 7 * 100);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(id * 31 + i);
    }
    return data;
}

bool whole(const fetched_t &got) { return got.data == data_of(got.id); }

TEST_F(SetmanTest, ConcurrentStoreCommitFetch) {
    const std::vector<std::string> devices = {"KX9Q1-one", "KX9Q1-two"};
    std::atomic<int> torn{0};
    std::atomic<int> failed{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (size_t d = 0; d < devices.size(); ++d) {
        for (int w = 0; w < writers_per_device; ++w) {
            threads.emplace_back([&, d, w] {
                int32_t handle = SETMAN_INVALID_HANDLE;
                if (setman_open(devices[d].c_str(), &handle) != SETMAN_ERROR_NO_ERROR) {
                    ++failed;
                    return;
                }
                for (int i = 1; i <= commits_per_writer; ++i) {
                    uint32_t id = static_cast<uint32_t>((d * 10 + w) * 1000 + i);
                    std::vector<uint8_t> data = data_of(id);
                    setman_value_t value = calibration(id, data);
                    setman_value_t plane = screen_plane(static_cast<float>(id));
                    // Another writer may commit between this store and commit: the value
                    // committed is then that writer's, which is still whole.
                    if (setman_store(handle, SETMAN_HANDLER_CALIBRATION, &value) != 0 ||
                        setman_commit(handle, SETMAN_HANDLER_CALIBRATION) != 0 ||
                        setman_store(handle, SETMAN_HANDLER_SCREEN_PLANE, &plane) != 0 ||
                        setman_commit(handle, SETMAN_HANDLER_SCREEN_PLANE) != 0) {
                        ++failed;
                    }
                }
            });
        }
    }
    // Readers fetch both devices meanwhile, as restores and property reads do.
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            do {
                for (const std::string &device : devices) {
                    int32_t handle = SETMAN_INVALID_HANDLE;
                    if (setman_open(device.c_str(), &handle) != SETMAN_ERROR_NO_ERROR) {
                        ++failed;
                        return;
                    }
                    fetched_t got = fetch(handle, SETMAN_HANDLER_CALIBRATION);
                    if (got.error == SETMAN_ERROR_NO_ERROR && !whole(got)) {
                        ++torn;
                    }
                    (void)has_saved_nonzero_calibration_id(handle);
                    fetched_t plane = fetch(handle, SETMAN_HANDLER_SCREEN_PLANE);
                    if (plane.error == SETMAN_ERROR_NO_ERROR &&
                        plane.plane != plane_of(screen_plane(plane.plane[0]))) {
                        ++torn;
                    }
                }
            } while (writing.load());
        });
    }
    for (size_t i = 0; i < devices.size() * writers_per_device; ++i) {
        threads[i].join();
    }
    writing = false;
    for (std::thread &thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(torn.load(), 0);

    // Memory and files agree at the end: a fresh store loads what the old one hands out.
    std::vector<fetched_t> in_memory;
    for (const std::string &device : devices) {
        int32_t handle = open(device);
        in_memory.push_back(fetch(handle, SETMAN_HANDLER_CALIBRATION));
        EXPECT_TRUE(whole(in_memory.back()));
    }
    for (size_t d = 0; d < devices.size(); ++d) {
        fetched_t loaded = fetch(reopen(devices[d]), SETMAN_HANDLER_CALIBRATION);
        EXPECT_EQ(loaded.id, in_memory[d].id);
        EXPECT_EQ(loaded.data, in_memory[d].data);
    }
}

} // namespace
