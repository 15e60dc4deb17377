// Test fixture of the settings store: a fresh store over a scratch base, value builders and a
// log collector.
#ifndef QIVRA_TESTS_RUNTIME_PLATMOD_SETMAN_FIXTURE_H
#define QIVRA_TESTS_RUNTIME_PLATMOD_SETMAN_FIXTURE_H

#include "runtime/platmod/setman.h"
#include "tests/runtime/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace setman_test {

// A calibration value that refers to bytes the test keeps alive.
inline setman_value_t calibration(uint32_t id, std::vector<uint8_t> &data) {
    setman_value_t value{};
    value.handler_id = SETMAN_HANDLER_CALIBRATION;
    value.u.calibration.id = id;
    value.u.calibration.size = static_cast<uint32_t>(data.size());
    value.u.calibration.data = data.empty() ? nullptr : data.data();
    return value;
}

inline setman_value_t screen_plane(float first) {
    setman_value_t value{};
    value.handler_id = SETMAN_HANDLER_SCREEN_PLANE;
    for (int i = 0; i < SETMAN_SCREEN_PLANE_FLOATS; ++i) {
        value.u.screen_plane[i] = first + static_cast<float>(i);
    }
    return value;
}

// Bytes 0, 1, 2, ... (mod 256) after a one-byte tag, so two calibrations of one size differ.
inline std::vector<uint8_t> pattern(size_t size, uint8_t tag) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i + tag);
    }
    return bytes;
}

// What a fetch gave, in plain containers (the fetched copy itself is freed).
struct fetched_t {
    setman_error_t error = SETMAN_ERROR_NO_ERROR;
    uint32_t id = 0;
    std::vector<uint8_t> data;
    std::vector<float> plane;
};

inline fetched_t fetch(int32_t handle, setman_handler_id_t handler) {
    fetched_t result;
    setman_value_t out{};
    result.error = setman_fetch(handle, handler, &out);
    if (result.error == SETMAN_ERROR_NO_ERROR) {
        if (handler == SETMAN_HANDLER_CALIBRATION) {
            result.id = out.u.calibration.id;
            result.data.assign(out.u.calibration.data,
                               out.u.calibration.data + out.u.calibration.size);
        } else {
            result.plane.assign(out.u.screen_plane,
                                out.u.screen_plane + SETMAN_SCREEN_PLANE_FLOATS);
        }
        setman_value_free(&out);
    }
    return result;
}

inline std::vector<float> plane_of(const setman_value_t &value) {
    return {value.u.screen_plane, value.u.screen_plane + SETMAN_SCREEN_PLANE_FLOATS};
}

class log_collector {
public:
    static void hook(platmod_log_level_t level, const char *text, void *user) {
        auto *self = static_cast<log_collector *>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.emplace_back(level, text);
    }
    std::vector<std::pair<platmod_log_level_t, std::string>> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    bool has(platmod_log_level_t level, const std::string &part) {
        for (const auto &[l, text] : lines()) {
            if (l == level && text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<platmod_log_level_t, std::string>> lines_;
};

// A directory (a device's, or the storage directory itself) the store cannot write for a while: a
// plain file stands at its name, so every write and removal there fails (for root too), while the
// directory waits aside untouched.
class unusable_directory {
public:
    explicit unusable_directory(std::string path) : path_(std::move(path)) {
        EXPECT_EQ(std::rename(path_.c_str(), (path_ + ".aside").c_str()), 0) << path_;
        runtime_test::write_file(path_, "in the way");
    }
    ~unusable_directory() { mend(); }
    // The directory and the file trade places in one step: a retry between an unlink and a
    // rename would make a fresh directory at the name.
    void mend() {
        if (!mended_) {
            mended_ = true;
            const std::string aside = path_ + ".aside";
            EXPECT_EQ(renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE), 0);
            EXPECT_EQ(unlink(aside.c_str()), 0);
        }
    }

private:
    std::string path_;
    bool mended_ = false;
};

class SetmanTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        base = dir / "base";
        setman_set_log(&log_collector::hook, &log);
        ASSERT_EQ(setman_init(base.c_str()), SETMAN_ERROR_NO_ERROR);
    }
    void TearDown() override {
        setman_init(nullptr);
        setman_set_log(nullptr, nullptr);
    }

    int32_t open(const std::string &name) {
        int32_t handle = SETMAN_INVALID_HANDLE;
        EXPECT_EQ(setman_open(name.c_str(), &handle), SETMAN_ERROR_NO_ERROR) << name;
        return handle;
    }
    // A new store over the same base, as a new process would see it.
    int32_t reopen(const std::string &name) {
        EXPECT_EQ(setman_init(base.c_str()), SETMAN_ERROR_NO_ERROR);
        return open(name);
    }
    std::string file(const std::string &device, setman_handler_id_t handler) const {
        return base + "/" + device + "/" +
               (handler == SETMAN_HANDLER_CALIBRATION ? "calibration.setpm" : "screenplane.setpm");
    }

    runtime_test::scratch_dir dir;
    std::string base;
    log_collector log;
};

} // namespace setman_test

#endif
