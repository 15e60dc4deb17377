// What the context, the builders and the parser share: the context record, its allocator
// adapter for the flatbuffer builder, and the failure line.
#ifndef QIVRA_CLIENT_LUMORA_LMSP_INTERNAL_H
#define QIVRA_CLIENT_LUMORA_LMSP_INTERNAL_H

#include <flatbuffers/flatbuffers.h>

#include "client/lumora/lmsp.h"

namespace lmsp_internal {

// The builder's memory comes from the context's allocator. A failed allocation throws
// std::bad_alloc, which never leaves the module: the builder that met it reports 2.
class builder_allocator final : public flatbuffers::Allocator {
public:
    explicit builder_allocator(const lmsp_allocator_t *allocator) : allocator_(allocator) {}
    uint8_t *allocate(size_t size) override;
    void deallocate(uint8_t *block, size_t size) override;

private:
    const lmsp_allocator_t *allocator_;
};

struct byte_buffer {
    uint8_t *data;
    size_t capacity;
    size_t fill; // the receive buffer only
};

} // namespace lmsp_internal

struct lmsp_context_t {
    lmsp_allocator_t allocator; // the caller's, copied, or malloc/free
    logging_setup log;
    lmsp_internal::builder_allocator builder_memory;
    flatbuffers::FlatBufferBuilder builder;
    lmsp_internal::byte_buffer send;
    lmsp_internal::byte_buffer receive;
};

namespace lmsp_internal {

// "%s (%08x)" with the error's name, tag list {"LMSP"}, FileName "<unit>(<line>)".
void log_error(const lmsp_context_t *context, lmsp_error_t error, const char *unit, int line, const char *function,
               logging_level level = LOGGING_LEVEL_ERROR);

// Points the calling thread's allocator at the context's copy (every context operation does).
void use_context_allocator(const lmsp_context_t *context);

// Frames the builder's finished buffer into the send buffer and calls the hook; false when the
// send buffer could not grow (nothing sent).
bool frame_and_send(lmsp_context_t *context, lmsp_send_hook_t send, void *user);

// Gives back a buffer grown past the kept size once what it holds fits the initial size (the
// grown one stays when no small block can be had).
void settle(lmsp_context_t *context, byte_buffer &buffer);

// Appends received bytes; false when the buffer could not grow (nothing added).
bool receive_append(lmsp_context_t *context, const void *data, size_t length);

} // namespace lmsp_internal

#endif
