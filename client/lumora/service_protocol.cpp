// The lmsp context: its buffers, the per-thread allocator and its wrappers, framing and the
// failure line.
#include "foundation/qivra_build.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/lumora/lmsp_internal.h"
#include "foundation/prp/prp_log.h"

// This guarantees that LMSP_CONTEXT_STORAGE bytes always pass the storage_size check in
// lmsp_context_create.
static_assert(sizeof(lmsp_context_t) <= LMSP_CONTEXT_STORAGE, "the services client gives each context 512 bytes");

namespace {

// Gives the name used in failure lines. A value outside the enum is logged as LMSP_ERROR_UNKNOWN.
const char *error_name(lmsp_error_t error) {
    switch (error) {
    case LMSP_ERROR_NO_ERROR: return "LMSP_ERROR_NO_ERROR";
    case LMSP_ERROR_NEED_MORE_DATA: return "LMSP_ERROR_NEED_MORE_DATA";
    case LMSP_ERROR_INVALID_PARAMETER: return "LMSP_ERROR_INVALID_PARAMETER";
    case LMSP_ERROR_INVALID_DATA: return "LMSP_ERROR_INVALID_DATA";
    }
    return "LMSP_ERROR_UNKNOWN";
}

// The defaults ignore the user pointer.
void *default_malloc(void *, size_t size) { return std::malloc(size); }
void default_free(void *, void *block) { std::free(block); }

// Not owned. It points at a context's allocator copy or at a struct passed to
// lmsp_flatcc_set_custom_alloc_tls, so that object must outlive this thread's use of the wrappers.
thread_local const lmsp_allocator_t *thread_allocator = nullptr;

// Every wrapper block carries its size in front, so realloc knows how much to keep.
constexpr size_t size_prefix = 4;

// No context exists yet here, so the caller's logging setup is used directly, always with code 2.
void log_create_failure(const logging_setup &log, int line) {
    prp_log::failure_line(log, error_name(LMSP_ERROR_INVALID_PARAMETER), LMSP_ERROR_INVALID_PARAMETER, "LMSP",
                          "service_protocol", line, "lmsp_context_create");
}

} // namespace

namespace lmsp_internal {

// Throwing on null means the flatbuffer builder never receives a null block.
uint8_t *builder_allocator::allocate(size_t size) {
    void *block = allocator_->malloc(allocator_->user, size);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t *>(block);
}

// The size is not needed, because lmsp_allocator_t's free takes none.
void builder_allocator::deallocate(uint8_t *block, size_t) {
    if (block != nullptr) allocator_->free(allocator_->user, block);
}

void log_error(const lmsp_context_t *context, lmsp_error_t error, const char *unit, int line, const char *function,
               logging_level level) {
    prp_log::failure_line(context->log, error_name(error), uint32_t(error), "LMSP", unit, line, function, level);
}

void use_context_allocator(const lmsp_context_t *context) { thread_allocator = &context->allocator; }

namespace {

// Grows to max(2 x capacity, need); the old bytes are kept only when asked.
bool grow(lmsp_context_t *context, byte_buffer &buffer, size_t need, bool keep) {
    // Example: with capacity 4096, a need of 5000 gives 8192 and a need of 10000 gives 10000. The
    // old block is freed only after the new one is obtained, so a failure leaves the buffer
    // unchanged.
    if (need <= buffer.capacity) return true;
    const size_t capacity = need > 2 * buffer.capacity ? need : 2 * buffer.capacity;
    auto *block = static_cast<uint8_t *>(context->allocator.malloc(context->allocator.user, capacity));
    if (block == nullptr) return false;
    // The send path passes keep false because the whole frame is rewritten. The receive path
    // passes true so a held partial frame survives.
    if (keep && buffer.fill > 0) std::memcpy(block, buffer.data, buffer.fill);
    context->allocator.free(context->allocator.user, buffer.data);
    buffer.data = block;
    buffer.capacity = capacity;
    return true;
}

// Writes low byte first, so 0x10 becomes 10 00 00 00 on any host.
void put_le32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

} // namespace

// The builder must already hold a finished buffer. GetSize and GetBufferPointer read it as is.
bool frame_and_send(lmsp_context_t *context, lmsp_send_hook_t send, void *user) {
    use_context_allocator(context);
    const size_t size = context->builder.GetSize();
    const size_t needed = size + LMSP_FRAME_HEADER_SIZE;
    if (!grow(context, context->send, needed, false)) return false;
    put_le32(context->send.data, LMSP_FRAME_MAGIC);
    put_le32(context->send.data + 4, uint32_t(size));
    // The check word lets a receiver reject a corrupted size word before trusting it.
    put_le32(context->send.data + 8, uint32_t(size) ^ LMSP_FRAME_MAGIC);
    std::memcpy(context->send.data + LMSP_FRAME_HEADER_SIZE, context->builder.GetBufferPointer(), size);
    // The hook gets a pointer into the send buffer, which the settle call below may free.
    send(context->send.data, needed, user);
    // Nothing sets send.fill, so it stays 0. Example: a 100000-byte body grows the buffer to
    // 100012 bytes, and after the hook returns it shrinks back to 4096.
    settle(context, context->send);
    return true;
}

void settle(lmsp_context_t *context, byte_buffer &buffer) {
    // A buffer of at most 64 KiB, or one still holding more than 4096 bytes, is left alone.
    if (buffer.capacity <= LMSP_BUFFER_KEPT || buffer.fill > LMSP_BUFFER_INITIAL) return;
    auto *block = static_cast<uint8_t *>(context->allocator.malloc(context->allocator.user, LMSP_BUFFER_INITIAL));
    if (block == nullptr) return;
    // Example: a receive buffer with capacity 200000 holding 3000 bytes moves them into a new
    // 4096-byte block.
    if (buffer.fill > 0) std::memcpy(block, buffer.data, buffer.fill);
    context->allocator.free(context->allocator.user, buffer.data);
    buffer.data = block;
    buffer.capacity = LMSP_BUFFER_INITIAL;
}

bool receive_append(lmsp_context_t *context, const void *data, size_t length) {
    byte_buffer &buffer = context->receive;
    // This prevents fill + length from wrapping around before the buffer is sized.
    if (length > SIZE_MAX - buffer.fill) return false;
    if (!grow(context, buffer, buffer.fill + length, true)) return false;
    std::memcpy(buffer.data + buffer.fill, data, length);
    buffer.fill += length;
    return true;
}

} // namespace lmsp_internal

extern "C" {

int lmsp_context_create(lmsp_context_t **out, void *storage, size_t storage_size, const lmsp_allocator_t *allocator,
                        logging_setup log) {
    // Without a log hook there is nothing to report through, so this check returns without a
    // failure line.
    if (log.log == nullptr) return LMSP_ERROR_INVALID_PARAMETER;
    if (out == nullptr || storage == nullptr || storage_size < sizeof(lmsp_context_t) ||
        reinterpret_cast<uintptr_t>(storage) % alignof(lmsp_context_t) != 0 ||
        (allocator != nullptr && (allocator->malloc == nullptr || allocator->free == nullptr))) {
        log_create_failure(log, __LINE__);
        return LMSP_ERROR_INVALID_PARAMETER;
    }
    const lmsp_allocator_t chosen = allocator != nullptr ? *allocator : lmsp_allocator_t{nullptr, default_malloc, default_free};
    // The buffers come first, so that a failure leaves the storage untouched.
    auto *send = static_cast<uint8_t *>(chosen.malloc(chosen.user, LMSP_BUFFER_INITIAL));
    // receive is attempted only if send succeeded, so a single null check covers both allocations.
    auto *receive = send == nullptr ? nullptr : static_cast<uint8_t *>(chosen.malloc(chosen.user, LMSP_BUFFER_INITIAL));
    if (receive == nullptr) {
        if (send != nullptr) chosen.free(chosen.user, send);
        log_create_failure(log, __LINE__);
        return LMSP_ERROR_INVALID_PARAMETER;
    }
    // The storage is written only after both buffers exist.
    std::memset(storage, 0, sizeof(lmsp_context_t));
    auto *context = static_cast<lmsp_context_t *>(storage);
    context->allocator = chosen;
    context->log = log;
    // The builder allocator points at the context's copy, not the caller's struct, so the caller's
    // struct may go away after this call.
    new (&context->builder_memory) lmsp_internal::builder_allocator(&context->allocator);
    // Starts with 1024 bytes and does not own builder_memory (false), so the builder never deletes
    // an object placed in the caller's storage.
    new (&context->builder) flatbuffers::FlatBufferBuilder(1024, &context->builder_memory, false);
    context->send = {send, LMSP_BUFFER_INITIAL, 0};
    context->receive = {receive, LMSP_BUFFER_INITIAL, 0};
    // With the default allocator the thread pointer is left null, and the wrappers then return
    // null until lmsp_flatcc_set_custom_alloc_tls sets one.
    thread_allocator = allocator != nullptr ? &context->allocator : nullptr;
    *out = context;
    return LMSP_ERROR_NO_ERROR;
}

int lmsp_context_destroy(lmsp_context_t *context) {
    if (context == nullptr) return LMSP_ERROR_INVALID_PARAMETER;
    lmsp_internal::use_context_allocator(context);
    // The builder goes first because it frees its blocks through builder_memory.
    context->builder.~FlatBufferBuilder();
    context->builder_memory.~builder_allocator();
    context->allocator.free(context->allocator.user, context->send.data);
    context->allocator.free(context->allocator.user, context->receive.data);
    context->send = {};
    context->receive = {};
    // The copy dies with the context: the thread must not keep pointing at it.
    thread_allocator = nullptr;
    return LMSP_ERROR_NO_ERROR;
}

// Stores the pointer itself, not a copy, and always reports true.
bool lmsp_flatcc_set_custom_alloc_tls(const lmsp_allocator_t *allocator) {
    thread_allocator = allocator;
    return true;
}

void *lmsp_flatcc_malloc_wrapper(size_t size) {
    const lmsp_allocator_t *allocator = thread_allocator;
    // The limit keeps size + 4 within uint32 range, so the stored size fits the prefix.
    if (allocator == nullptr || size > UINT32_MAX - size_prefix) return nullptr;
    auto *block = static_cast<uint8_t *>(allocator->malloc(allocator->user, size + size_prefix));
    if (block == nullptr) return nullptr;
    const uint32_t stored = uint32_t(size);
    std::memcpy(block, &stored, size_prefix);
    // The caller's pointer is 4 bytes past the allocator's block, and the free wrapper steps back
    // by the same amount.
    return block + size_prefix;
}

void lmsp_flatcc_free_wrapper(void *block) {
    const lmsp_allocator_t *allocator = thread_allocator;
    if (allocator == nullptr || block == nullptr) return;
    allocator->free(allocator->user, static_cast<uint8_t *>(block) - size_prefix);
}

void *lmsp_flatcc_realloc_wrapper(void *block, size_t size) {
    if (block == nullptr) return lmsp_flatcc_malloc_wrapper(size);
    uint32_t old_size = 0;
    // Reads the size that the malloc wrapper stored just before the block.
    std::memcpy(&old_size, static_cast<uint8_t *>(block) - size_prefix, size_prefix);
    void *fresh = lmsp_flatcc_malloc_wrapper(size);
    if (fresh == nullptr) return nullptr; // the old block stays the caller's, as with realloc
    // Copies the smaller of the two sizes: shrinking a 10-byte block to 4 keeps 4 bytes.
    std::memcpy(fresh, block, old_size < size ? old_size : size);
    lmsp_flatcc_free_wrapper(block);
    return fresh;
}

void *lmsp_flatcc_calloc_wrapper(size_t count, size_t size) {
    // Rejects a count * size product that would wrap. A zero size still returns a block holding
    // only its 4-byte prefix.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void *block = lmsp_flatcc_malloc_wrapper(count * size);
    if (block != nullptr) std::memset(block, 0, count * size);
    return block;
}

} // extern "C"
