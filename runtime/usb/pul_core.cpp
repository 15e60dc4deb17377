// USB access layer: start and stop, result names, device record comparison.
#include "runtime/usb/pul_internal.h"

#include <cstring>
#include <ctime>
#include <libudev.h>

namespace pul {
// Set by pul_start and cleared by pul_stop; it is atomic so callers on other threads see the
// current value.
std::atomic<bool> g_started{false};
pul_handle_t g_slots[PUL_MAX_OPEN];

// A monotonic clock, so readings do not jump when the wall clock is set.
uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
}  // namespace pul

using namespace pul;

namespace {
struct result_entry {
    int value;
    const char *name;
    const char *text;
};
constexpr result_entry k_results[] = {
    {PUL_OK, "PUL_OK", "success"},
    {PUL_BAD_ARGUMENT, "PUL_BAD_ARGUMENT", "bad argument"},
    {PUL_BUSY, "PUL_BUSY", "not started, no free slot or busy"},
    {PUL_SYSTEM_ERROR, "PUL_SYSTEM_ERROR", "a system call failed"},
    {PUL_NOT_CLAIMED, "PUL_NOT_CLAIMED", "interface not claimed"},
    {PUL_OPEN_FAILED, "PUL_OPEN_FAILED", "device node cannot be opened"},
    {PUL_CONTROL_FAILED, "PUL_CONTROL_FAILED", "control transfer failed"},
    {PUL_UDEV_FAILED, "PUL_UDEV_FAILED", "libudev failed to initialise"},
};

// Linear search; a value missing from k_results, such as 6, gives null, which the two callers turn
// into their unknown strings.
const result_entry *find_result(int r) {
    for (const auto &e : k_results)
        if (e.value == r) return &e;
    return nullptr;
}
}  // namespace

extern "C" const char *pul_result_name(int result) {
    const auto *e = find_result(result);
    return e ? e->name : "PUL_UNKNOWN";
}

extern "C" const char *pul_result_text(int result) {
    const auto *e = find_result(result);
    return e ? e->text : "unknown result";
}

extern "C" int pul_start(void) {
    // A second start without a stop returns PUL_BUSY and leaves the slots as they are.
    if (g_started.load()) return PUL_BUSY;
    // Fail early when libudev is unusable rather than on the first scan.
    udev *u = udev_new();
    if (!u) return PUL_UDEV_FAILED;
    udev_unref(u);
    // The slots are cleared before g_started is set, so no caller that sees the layer started
    // finds stale slots.
    for (auto &s : g_slots) clear_slot(s);
    g_started.store(true);
    return PUL_OK;
}

extern "C" int pul_stop(void) {
    // The exchange lets only one stop succeed; any other, or a stop without a start, gets
    // PUL_BUSY.
    if (!g_started.exchange(false)) return PUL_BUSY;
    return PUL_OK;
}

// Serial and class fields are ignored. The strncmp is bounded by the node buffer size, so an
// unterminated node is still compared safely.
extern "C" bool pul_device_equal(const pul_device_t *a, const pul_device_t *b) {
    if (!a || !b) return false;
    return a->vendor_id == b->vendor_id && a->product_id == b->product_id &&
           std::strncmp(a->devnode, b->devnode, sizeof a->devnode) == 0;
}

extern "C" int pul_device_find(const pul_device_list_t *list, const pul_device_t *device) {
    if (!list || !device) return -1;
    // A count above 50 is clamped so the loop stays inside the array.
    uint32_t n = list->count < PUL_MAX_DEVICES ? list->count : PUL_MAX_DEVICES;
    for (uint32_t i = 0; i < n; ++i)
        if (pul_device_equal(&list->devices[i], device)) return int(i);
    return -1;
}

extern "C" int pul_device_copy(const pul_device_t *from, pul_device_t *to) {
    if (!from || !to) return PUL_BAD_ARGUMENT;
    // Copying requires a started layer, even though the copy itself uses no layer state.
    if (!g_started.load()) return PUL_BUSY;
    *to = *from;
    return PUL_OK;
}
