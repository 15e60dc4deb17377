// Fuzz target of the lumora service client's answer and push handling.
//
// Input: byte 0 seeds the chunk sizes; byte 1 picks the path (bit 0: answers or pushes) and,
// for answers, the request whose answer is awaited (the rest); the remaining bytes are what the
// channel delivers. Results must stay in the client's range, and all memory taken from the API
// context's allocator must be back once the contexts are gone.
#include "fuzz/fuzz_target.h"
#include "fuzz/lmsp/counted_allocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/lumora/services.h"

namespace {

using fuzz_lmsp::counted_free;
using fuzz_lmsp::counted_malloc;
using fuzz_lmsp::live_blocks;

constexpr uint32_t kAnswers[] = {
    LMSP_MESSAGE_RESPONSE_INITIALIZE,         LMSP_MESSAGE_RESPONSE_HEADPOSE_START,
    LMSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO,   LMSP_MESSAGE_RESPONSE_LIST_DEVICES,
    LMSP_MESSAGE_RESPONSE_LIST_PROFILES,      LMSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE,
    LMSP_MESSAGE_RESPONSE_SET_CURRENT_PROFILE, LMSP_MESSAGE_RESPONSE_NOTIFY_STREAM_STATUS,
};

void ignore_pose(void *, const lmsp_op_subscription_headpose_t *) {}
void ignore_change(void *, const lumora_device_list_change_t *change) { (void)strnlen(change->device_url, 256); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const qivra_custom_alloc_t alloc{nullptr, &counted_malloc, &counted_free};
    qivra_api_t *api = nullptr;
    if (internal_api_context_create(&api, &alloc, nullptr) != QIVRA_ERROR_NO_ERROR) std::abort();
    live_blocks = 0;
    auto services = std::make_unique<services_t>();
    std::memset(services.get(), 0, sizeof(services_t));
    services->headpose_callback = &ignore_pose;
    services->device_list_change_callback = &ignore_change;
    if (services_internal::prepare(api, services.get()) != 0) std::abort();
    const bool pushes = (data[1] & 1) != 0;
    const uint32_t expected = kAnswers[(data[1] >> 1) % (sizeof kAnswers / sizeof kAnswers[0])];
    uint32_t seed = data[0] * 2654435761u + 1;
    for (size_t at = 2; at < size;) {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = 1 + (seed >> 16) % 4096;
        if (chunk > size - at) chunk = size - at;
        const int r = pushes ? services_internal::feed_pushes(services.get(), data + at, chunk, nullptr)
                             : services_internal::feed_answer(services.get(), 7, expected, data + at, chunk);
        if (r < 0 || r > 12) std::abort();
        at += chunk;
    }
    services_internal::release(services.get());
    if (live_blocks != 0) std::abort();
    internal_api_context_destroy(api);
    return 0;
}
