// The allocator a fuzz rig hands the code under test: it knows every block it handed out, aborts
// when asked to free anything else (a pointer into a receive buffer, a block freed twice), and
// tells how many blocks are live, so a rig can check that each input gave back what it took.
// Safe from any thread.
#ifndef QIVRA_FUZZ_RIG_ALLOCATOR_H
#define QIVRA_FUZZ_RIG_ALLOCATOR_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace fuzz_rig {

class allocator {
public:
    static void *alloc(void *user, size_t size) {
        auto *self = static_cast<allocator *>(user);
        void *block = std::malloc(size == 0 ? 1 : size);
        if (block == nullptr) return nullptr;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->live_.insert(block);
        return block;
    }
    static void free(void *user, void *block) {
        if (block == nullptr) return;
        auto *self = static_cast<allocator *>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (self->live_.erase(block) == 0) {
                std::fprintf(stderr, "fuzz rig allocator: free of %p, a block it never handed out (or freed before)\n",
                             block);
                std::abort();
            }
        }
        std::free(block);
    }
    size_t live() {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.size();
    }

private:
    std::mutex mutex_;
    std::unordered_set<void *> live_;
};

} // namespace fuzz_rig

#endif
