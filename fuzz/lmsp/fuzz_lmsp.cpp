// Fuzz target of the lmsp parser.
//
// Input: byte 0 seeds the chunk sizes the received bytes are fed in; the remaining bytes are the
// stream. Every delivered record is walked (texts, arrays, the profile) so that a pointer into
// freed or foreign memory shows, and every block the parser took from the allocator must be
// back once the context is gone.
#include "fuzz/fuzz_target.h"
#include "fuzz/lmsp/counted_allocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/lumora/lmsp.h"

namespace {

// Discards every log call, so parsing stays silent and logging adds nothing to the run.
void quiet_log(logging_level, void *, const char *, const char *, logging_tag_list, const logging_metadata *) {}

using fuzz_lmsp::counted_free;
using fuzz_lmsp::counted_malloc;
using fuzz_lmsp::live_blocks;

// Storing each record's sum in a volatile keeps the compiler from dropping the strlen calls and
// element reads, so every pointer the parser handed out is actually dereferenced.
volatile size_t sink;

// Called once per record the parser delivers, during lmsp_parse_message; it reads each text and
// array that the record's type carries, and records of any type not listed are not touched.
void walk(const lmsp_message_t *m, void *) {
    size_t sum = 0;
    switch (m->type) {
    case LMSP_MESSAGE_REQUEST_INITIALIZE:
        if (m->op.request_initialize.device_url != nullptr) sum += std::strlen(m->op.request_initialize.device_url);
        break;
    case LMSP_MESSAGE_RESPONSE_GET_DISPLAY_INFO:
        if (m->op.response_get_display_info.display_name != nullptr)
            sum += std::strlen(m->op.response_get_display_info.display_name);
        break;
    case LMSP_MESSAGE_RESPONSE_LIST_DEVICES:
        // A count of zero or below walks nothing; otherwise each entry's three texts are read.
        for (int i = 0; i < m->op.response_list_devices.count; ++i) {
            const lmsp_device_entry_t &d = m->op.response_list_devices.devices[i];
            sum += std::strlen(d.device_url) + std::strlen(d.text_5) + std::strlen(d.details.name);
        }
        break;
    case LMSP_MESSAGE_RESPONSE_LIST_PROFILES:
        for (int i = 0; i < m->op.response_list_profiles.count; ++i)
            sum += std::strlen(m->op.response_list_profiles.profiles[i].name);
        break;
    case LMSP_MESSAGE_RESPONSE_GET_CURRENT_PROFILE: sum += std::strlen(m->op.response_get_current_profile.profile->name); break;
    case LMSP_MESSAGE_REQUEST_SET_CURRENT_PROFILE: sum += std::strlen(m->op.request_set_current_profile.profile->name); break;
    case LMSP_MESSAGE_REQUEST_NOTIFY_STREAM_STATUS:
        // The started and stopped values are added as numbers only so that every element up to
        // each count is read.
        for (int i = 0; i < m->op.request_notify_stream_status.started_count; ++i)
            sum += size_t(m->op.request_notify_stream_status.started[i]);
        for (int i = 0; i < m->op.request_notify_stream_status.stopped_count; ++i)
            sum += size_t(m->op.request_notify_stream_status.stopped[i]);
        break;
    case LMSP_MESSAGE_SUBSCRIPTION_DEVICE_LIST_CHANGE: sum += std::strlen(m->op.subscription_device_list_change.device_url); break;
    case LMSP_MESSAGE_REQUEST_SEND_STATISTICS:
        sum += std::strlen(m->op.request_send_statistics.first_text) + std::strlen(m->op.request_send_statistics.second_text);
        break;
    case LMSP_MESSAGE_REQUEST_PROPERTY_SET:
        // The value's text is read only when the property says it holds text.
        if (m->op.request_property_set.property == LMSP_PROPERTY_TEXT_VALUE)
            sum += std::strlen(m->op.request_property_set.value.text_value.text);
        break;
    case LMSP_MESSAGE_RESPONSE_PROPERTY_GET:
        if (m->op.response_property_get.property == LMSP_PROPERTY_TEXT_VALUE)
            sum += std::strlen(m->op.response_property_get.value.text_value.text);
        break;
    default: break;
    }
    sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Byte 0 is needed for the seed, so an empty input does nothing.
    if (size < 1) return 0;
    const lmsp_allocator_t allocator{nullptr, &counted_malloc, &counted_free};
    // The context lives in this static buffer, reused for every input.
    alignas(16) static unsigned char storage[LMSP_CONTEXT_STORAGE];
    lmsp_context_t *context = nullptr;
    // Reset before the context is created, so blocks the context itself takes are counted and must
    // be freed by lmsp_context_destroy.
    live_blocks = 0;
    if (lmsp_context_create(&context, storage, sizeof storage, &allocator, {&quiet_log, 0, "fuzz", nullptr}) != 0)
        std::abort();
    // With byte 0 = 0 the seed is 1; the first step makes it 1103527590, whose top 16 bits are
    // 16838, and 16838 % 4096 = 454, so the first chunk is 455 bytes.
    uint32_t seed = data[0] * 2654435761u + 1;
    size_t at = 1;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        // Each chunk is 1 to 4096 bytes and is cut to what remains, so the stream is split at
        // varying points.
        size_t chunk = 1 + (seed >> 16) % 4096;
        if (chunk > size - at) chunk = size - at;
        const int result = lmsp_parse_message(context, data + at, chunk, &walk, nullptr);
        // Any result outside 0 to 3 counts as a failure of the parser.
        if (result < 0 || result > 3) std::abort();
        at += chunk;
    }
    lmsp_context_destroy(context);
    // Every block taken through counted_malloc must have been given back by now.
    if (live_blocks != 0) std::abort();
    return 0;
}
