// A race on purpose: two threads add to one counter with no lock. The check of the rig's
// ThreadSanitizer suppressions (tests/scripts/tsan_rig_check.sh) runs it under sim_rig with
// them and expects the race reported, so the suppressions hide no race of the project's own.
// Built in the ThreadSanitizer tree only; nothing ships it.
#include <thread>

namespace {

int counted = 0;

__attribute__((noinline)) void count_without_a_lock() {
    for (int i = 0; i < 1000; ++i) ++counted;
}

} // namespace

int main() {
    std::thread first(count_without_a_lock);
    std::thread second(count_without_a_lock);
    first.join();
    second.join();
    return counted > 0 ? 0 : 1;
}
